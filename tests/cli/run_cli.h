#pragma once
// Runs the real tarnoset-cli in a folder and collects what it printed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnoset::test {

struct CliRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// How a program is started: its environment changes ("NAME=value" sets,
// "-NAME" removes) and, when not -1, the user (and group) it runs as.
struct RunAs {
  std::vector<std::string> env;
  int uid = -1;
  int gid = -1;
};

// Runs `program` (a path) with `args` in `folder` to its end.
inline CliRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                         const RunAs& as = {}) {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  CliRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Never the test's own terminal: a question would wait for a person.
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0) _exit(126);
    for (const std::string& e : as.env) {
      if (!e.empty() && e[0] == '-') {
        unsetenv(e.c_str() + 1);
      } else if (const size_t eq = e.find('='); eq != std::string::npos) {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    if (as.gid >= 0 && setgid(static_cast<gid_t>(as.gid)) != 0) _exit(125);
    if (as.uid >= 0 && setuid(static_cast<uid_t>(as.uid)) != 0) _exit(125);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = capture.Read("out");
  run.err = capture.Read("err");
  return run;
}

inline CliRun RunCli(const std::vector<std::string>& args, const std::string& folder, const RunAs& as = {}) {
  return RunProgram(BinDir() + "tarnoset-cli", args, folder, as);
}

}  // namespace tarnoset::test
