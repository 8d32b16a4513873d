/*
 * Runs a test body in a forked child without root rights, so that permission checks apply to it,
 * and brings its text back over a pipe. Failures have to travel in that text: what the body
 * changes in memory, test results included, stays in the child.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnoset::test {
namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the rest is sent in further rounds.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string DropRoot() {
  if (geteuid() != 0) return "";
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (setgid(kUnprivilegedId) != 0) return std::string("setgid: ") + std::strerror(errno);
  if (setuid(kUnprivilegedId) != 0) return std::string("setuid: ") + std::strerror(errno);
  if (geteuid() == 0) return "still root after setuid";
  return "";
}

}  // namespace

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    close(fds[0]);
    std::string text = DropRoot();
    if (text.empty()) {
      text = body();
    } else {
      text = "could not give up root: " + text;
    }
    WriteAll(fds[1], text);
    close(fds[1]);
    // Skips the exit handlers and buffered output inherited from the test process.
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    // Reading to end of file comes before waitpid, since a child with more text than the pipe
    // holds would otherwise block forever.
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return text + (text.empty() ? "" : "; ") + "the unprivileged child did not end normally (status " +
           std::to_string(status) + ")";
  }
  return text;
}

// A folder made by mkdtemp has mode 0700, which keeps the unprivileged user out.
void OpenForOthers(const std::string& folder, bool readOnly) { chmod(folder.c_str(), readOnly ? 0555 : 0755); }

}  // namespace tarnoset::test
