#pragma once
// Serves a Handset on a pseudo-terminal: the host opens the slave side as
// its serial port, the emulator holds the master. One thread, one poll()
// loop, large reads and writes.
//
// With pacing, every byte occupies the wire for its bit time at the
// handset's current line setting, separately in each direction: a byte is
// not taken from the host before it could have arrived, and answers leave no
// faster than the line carries them. The wire clocks run on, so a late
// wake-up takes several bytes at once instead of slowing the line.
//
// A burst size hands the paced answers over in groups, as USB serial
// adapters do (some pass on 3 bytes a wake-up, others up to a packet): a
// group leaves once its last byte has crossed the wire, and the end of an
// answer leaves with its last byte, so the line keeps its pace.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/stop_signal.h"
#include "sim/handset.h"

#include "common/unique_fd.h"

namespace tarnoset::sim {

struct ServeOptions {
  bool pace = false;
  uint32_t powerOnDelayMs = 0;
  uint32_t idleExitMs = 0;  // 0: no idle limit
  uint32_t burst = 0;       // paced bytes to the host N at a time; 0 or 1: as they cross the wire
};

enum class ServeEnd { kStopped, kIdle, kFailed };

class PtyServer {
 public:
  PtyServer(Handset& handset, ServeOptions options) : handset_(handset), options_(options) {}
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Creates the pty pair (raw mode, so nothing is echoed before the host
  // sets up its side).
  bool Open(std::string& error);
  const std::string& SlavePath() const { return slavePath_; }

  // Runs until `stopFd` becomes readable or the line has been idle for the
  // idle limit. The master stays open while no host holds the slave, so a
  // host may close and reopen the port; what the handset sends meanwhile is
  // lost. A host that opens the port again finds the handset switched on
  // anew (Handset::PowerCycle), as a technician does between two runs.
  ServeEnd Run(int stopFd, std::string& error);

  // Switches the handset off and on at the next turn of the loop. Safe from
  // any thread and from a signal handler.
  void RequestPowerCycle() { powerCycle_.Request(); }

  // Runs `fn` on the handset between two turns of the loop (any thread).
  void WithHandset(const std::function<void(Handset&)>& fn);

  // Called whenever the loop is about to sleep (flush logs here).
  std::function<void()> onIdle;

 private:
  bool WriteOutput(Nanos now, Nanos& next, bool& wantWritable);
  bool ReadInput(Nanos now);
  void PowerCycle(Nanos now);
  void TakeOpenEvents(Nanos now);

  Handset& handset_;
  ServeOptions options_;
  std::mutex mutex_;
  UniqueFd master_;
  std::string slavePath_;
  bool hostGone_ = false;
  // Wire clocks: when the last byte taken / sent finished on the wire.
  Nanos rxWire_ = 0;
  Nanos txWire_ = 0;
  bool rxPending_ = false;
  bool txStalled_ = false;
  // Bytes of the current delivery group already passed on (with a burst).
  size_t burstCarry_ = 0;
  Nanos lastInput_ = 0;
  std::vector<uint8_t> buffer_;
  StopSignal powerCycle_;
  UniqueFd opens_;     // inotify on the slave's opens and closes; none when it could not be had
  int hostOpens_ = 0;  // the slave's open descriptors as the events count them
};

Nanos SteadyNow();

}  // namespace tarnoset::sim
