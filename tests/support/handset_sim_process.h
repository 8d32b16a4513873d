#pragma once
// A real handset-sim process for tests: started with the given arguments,
// its pty path taken from the first line it prints, stopped (SIGTERM, then
// wait) when the object goes. If the test process dies, the emulator gets
// SIGTERM too.
//
//   test::HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--image", dir.File("flash.img")});
//   ASSERT_TRUE(sim.Started()) << sim.Error();
//   OpenMyPort(sim.PtyPath());

#include <sys/types.h>
#include <string>
#include <vector>

namespace tarnoset::test {

class HandsetSimProcess {
 public:
  // `args` follow the program name; without a leading subcommand
  // ("serial", ...) "serial" is put in front. Waits up to `startLimitMs` for
  // the pty path.
  explicit HandsetSimProcess(std::vector<std::string> args, int startLimitMs = 10000);
  ~HandsetSimProcess();
  HandsetSimProcess(const HandsetSimProcess&) = delete;
  HandsetSimProcess& operator=(const HandsetSimProcess&) = delete;

  bool Started() const { return !ptyPath_.empty(); }
  const std::string& PtyPath() const { return ptyPath_; }
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // SIGTERM and wait. Returns the exit status (0..255), 128 + signal when
  // it was killed, or -1 when it was not running. Idempotent.
  int Stop();
  // Waits for the process to end on its own (e.g. --idle-exit) within
  // `limitMs`; returns like Stop, or -2 when it is still running.
  int Wait(int limitMs);

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int status_ = -1;
  std::string ptyPath_;
  std::string error_;
};

struct CommandResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not run
  std::string out;
  std::string err;
};

// Runs handset-sim to its end (e.g. {"inspect", "--image", f, "--json"}),
// collecting stdout and stderr; killed after `limitMs`.
CommandResult RunHandsetSim(const std::vector<std::string>& args, int limitMs = 30000);

}  // namespace tarnoset::test
