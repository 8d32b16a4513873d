/*
 * Starts the handset-sim program as a child with its output on pipes, and turns its end into a
 * single status number. The class keeps one child alive and reads just its first line;
 * RunHandsetSim collects both streams until they close. Both go through Spawn, and both reap the
 * child so that no zombie stays behind.
 */
#include "support/handset_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/tick.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

std::vector<std::string> WithSubcommand(std::vector<std::string> args) {
  // {"--image", "f"} becomes {"serial", "--image", "f"}, and an empty list becomes {"serial"};
  // {"inspect", ...} stays as it is.
  if (args.empty() || args[0].rfind("-", 0) == 0) args.insert(args.begin(), "serial");
  return args;
}

// fork + exec with stdout (and optionally stderr) on pipes. Between fork and
// exec only async-signal-safe calls: the test process has threads.
pid_t Spawn(const std::vector<std::string>& args, int* outFd, int* errFd, std::string& error) {
  const std::string program = BinDir() + "handset-sim";
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change from here on. The list is
  // built before fork because allocating in the child could deadlock.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (errFd != nullptr && pipe2(err, O_CLOEXEC) != 0)) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The death signal covers only a parent that dies after this call. If it died earlier, getppid
    // no longer matches and the child leaves by itself.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copy, so the new program keeps its standard streams while
    // the pipe's own descriptors close.
    dup2(out[1], STDOUT_FILENO);
    if (errFd != nullptr) dup2(err[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // With a write end still open here, the reader would never see end of file.
  close(out[1]);
  *outFd = out[0];
  if (errFd != nullptr) {
    close(err[1]);
    *errFd = err[0];
  }
  return pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

HandsetSimProcess::HandsetSimProcess(std::vector<std::string> args, int startLimitMs) {
  pid_ = Spawn(WithSubcommand(std::move(args)), &stdoutFd_, nullptr, error_);
  if (pid_ < 0) return;
  std::string line;
  const uint32_t start = TickCount();
  // The line may arrive in pieces, so reading goes on until a newline, with each poll given only
  // what is left of the limit.
  while (line.find('\n') == std::string::npos) {
    const int left = startLimitMs - static_cast<int>(TicksSince(start));
    pollfd p{stdoutFd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      error_ = "handset-sim printed no pty path within the start limit";
      Stop();
      return;
    }
    char buf[256];
    const ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) {
      error_ = "handset-sim ended before printing its pty path (status " + std::to_string(Stop()) + ")";
      return;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ptyPath_ = line.substr(0, line.find('\n'));
}

HandsetSimProcess::~HandsetSimProcess() { Stop(); }

int HandsetSimProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(status);
    // Forgetting the reaped pid keeps a later call from signalling a process that has since taken
    // the same number. The pipe is closed separately because Wait clears the pid but leaves the
    // pipe open.
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
  return status_;
}

int HandsetSimProcess::Wait(int limitMs) {
  if (pid_ <= 0) return status_;
  const uint32_t start = TickCount();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      pid_ = -1;
      return status_;
    }
    // On -2 the pid is kept, so Wait or Stop can be called again.
    if (static_cast<int>(TicksSince(start)) >= limitMs) return -2;
    SleepMs(10);
  }
}

CommandResult RunHandsetSim(const std::vector<std::string>& args, int limitMs) {
  CommandResult result;
  int outFd = -1, errFd = -1;
  std::string error;
  const pid_t pid = Spawn(args, &outFd, &errFd, error);
  if (pid < 0) {
    result.err = error;
    return result;
  }
  const uint32_t start = TickCount();
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    // Both pipes are drained together, since a child blocked on one full pipe would never finish
    // the other. poll skips an entry whose descriptor is -1, which is how a closed stream drops
    // out.
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int left = limitMs - static_cast<int>(TicksSince(start));
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(p, 2, left) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(p[k].fd);
        (k == 0 ? outFd : errFd) = -1;
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGKILL would decode to 137; a run over the limit reports -1 instead.
  result.status = killed ? -1 : DecodeStatus(status);
  return result;
}

}  // namespace tarnoset::test
