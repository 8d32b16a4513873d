#pragma once
// A handset served on a pty by a thread of this process: for tests and
// benchmarks that want to change faults in the middle of a session.
//
//   sim::ServedHandset handset(*sim::FindBuiltInChip(0xEC, 0xA1));
//   OpenMyPort(handset.PtyPath());
//   handset.WithHandset([](sim::Handset& h) { h.Flash().FailEraseOf(12); });

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "sim/pty_server.h"

namespace tarnoset::sim {

class ServedHandset {
 public:
  explicit ServedHandset(const ChipModel& chip, const std::vector<uint32_t>& badBlocks = {}, ServeOptions options = {});
  // Stops the thread and joins it.
  ~ServedHandset();
  ServedHandset(const ServedHandset&) = delete;
  ServedHandset& operator=(const ServedHandset&) = delete;

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  // Empty when not started.
  const std::string& PtyPath() const { return started_ ? server_->SlavePath() : none_; }

  // Runs `fn` on the handset between two turns of the serving loop.
  void WithHandset(const std::function<void(Handset&)>& fn) {
    if (started_) server_->WithHandset(fn);
  }

 private:
  StopSignal stop_;
  std::unique_ptr<Handset> handset_;
  std::unique_ptr<PtyServer> server_;
  std::thread thread_;
  bool started_ = false;
  std::string error_;
  const std::string none_;
};

}  // namespace tarnoset::sim
