#include "link/uart/serial_port.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "common/tick.h"

namespace tarnoset {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

platform::SerialLine DeviceLine(const LineSettings& line) {
  return platform::SerialLine{line.speed, line.dataBits, line.parity == kEvenParity, line.stopBits != kOneStopBit};
}

}  // namespace

CommPort::~CommPort() = default;

void CommPort::CloseDevice() { device_.Close(); }

SerialPort::~SerialPort() { SerialPort::CloseDevice(); }

bool SerialPort::OpenDevice() {
  if (IsOpen()) CloseDevice();
  if (!device_.Open(devicePath_)) {
    openError_ = device_.Error();
    return false;
  }
  openError_ = 0;
  hungUp_ = false;
  outrunsLine_ = false;
  lastWriteEnd_ = MonotonicNanos();
  lineFreeAt_ = 0;
  arrivedSinceWrite_ = 0;
  longWaitEnd_ = 0;
  countersRefused_ = false;
  errorCount_ = 0;
  queue_.clear();
  LineErrorsPending();  // take the device's error counters as they are now
  ApplyLowLatency();
  device_.SetQueueSizes(inputQueueSize_, outputQueueSize_);
  ApplyLine();
  PurgeInput();
  PurgeOutput();
  return true;
}

void SerialPort::CloseDevice() {
  CommPort::CloseDevice();
  queue_.clear();
}

int32_t SerialPort::SetLine(uint32_t speed, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
  line_ = LineSettings{speed, dataBits, parity, stopBits};
  if (!IsOpen()) return -2;
  ApplyLine();
  return 1;
}

void SerialPort::ApplyLine() {
  if (IsOpen()) device_.Apply(DeviceLine(line_));
}

void SerialPort::ApplyLowLatency() {
  std::string what;
  const platform::LowLatencyOutcome outcome = device_.SwitchLowLatencyOn(what);
  switch (outcome) {
    case platform::LowLatencyOutcome::kSwitchedOn: lowLatency_ = LowLatency::kSwitchedOn; break;
    case platform::LowLatencyOutcome::kAlreadyOn: lowLatency_ = LowLatency::kAlreadyOn; break;
    case platform::LowLatencyOutcome::kUnsupported: lowLatency_ = LowLatency::kUnsupported; break;
    case platform::LowLatencyOutcome::kRefused: lowLatency_ = LowLatency::kRefused; break;
  }
  latencyReport_ = "Serial port " + devicePath_ + ": low-latency mode " + what;
  if (const int ms = device_.LatencyTimerMs(devicePath_); ms >= 0) {
    latencyReport_ += ", adapter latency timer " + std::to_string(ms) + " ms";
    if (ms > 1) latencyReport_ += " (1 ms is best; see the udev rule for serial adapters)";
  }
}

void SerialPort::SetQueueSizes(uint32_t input, uint32_t output) {
  inputQueueSize_ = std::max<uint32_t>(input, 1);
  outputQueueSize_ = output;
  if (IsOpen()) device_.SetQueueSizes(inputQueueSize_, outputQueueSize_);
}

void SerialPort::PurgeInput() {
  queue_.clear();
  device_.PurgeInput();
}

void SerialPort::PurgeOutput() {
  device_.PurgeOutput();
  // What was still waiting to go out is gone.
  lineFreeAt_ = std::min(lineFreeAt_, MonotonicNanos());
}

bool SerialPort::StopRequested() const { return platform::IsReady(stop_); }

uint32_t SerialPort::BitsPerCharacter() const {
  return 1u + line_.dataBits + (line_.parity != kNoParity ? 1u : 0u) + (line_.stopBits != kOneStopBit ? 2u : 1u);
}

int64_t SerialPort::LineNanos(size_t n) const {
  const uint64_t speed = line_.speed != 0 ? line_.speed : 115200;
  return static_cast<int64_t>(static_cast<uint64_t>(n) * BitsPerCharacter() * 1000000000u / speed);
}

uint32_t SerialPort::AnswerLimitMs(uint32_t limitMs) const {
  const int64_t ahead = lineFreeAt_ - MonotonicNanos();
  if (ahead <= 0) return limitMs;
  const uint64_t extra = (static_cast<uint64_t>(ahead) + 999999) / 1000000;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{limitMs} + extra, UINT32_MAX / 2));
}

uint32_t SerialPort::WriteLimitMs(size_t n, uint32_t minimumMs) const {
  const uint64_t speed = line_.speed != 0 ? line_.speed : 115200;
  const uint64_t lineMs = (static_cast<uint64_t>(n) * BitsPerCharacter() * 1000 + speed - 1) / speed;
  const uint64_t limit = 2 * lineMs + 1000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(limit, minimumMs, UINT32_MAX / 2));
}

bool SerialPort::SerialWrite(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  if (!IsOpen() || bytes == nullptr || n == 0) return false;
  if (LineErrorsPending()) {
    // Whatever came in since the last look may be damaged, and the answer
    // to this request comes after it: drop both.
    PurgeOutput();
    PurgeInput();
  }
  return WriteAll(bytes, n, minimumMs);
}

bool SerialPort::SerialWriteMore(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  if (!IsOpen() || bytes == nullptr || n == 0) return false;
  return WriteAll(bytes, n, minimumMs);
}

bool SerialPort::WriteAll(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  const uint32_t limit = WriteLimitMs(n, minimumMs);
  // The bytes start on the line once it has carried what went before.
  const int64_t lineStart = std::max(MonotonicNanos(), lineFreeAt_);
  const size_t done = device_.Write(bytes, n, limit, stop_);
  lastWriteEnd_ = MonotonicNanos();
  arrivedSinceWrite_ = 0;
  lineFreeAt_ = std::max(lineFreeAt_, lineStart + LineNanos(done));
  if (done < n) {
    // Cancel what is left, so that the tail of an abandoned write never
    // reaches the loader in front of the next command.
    PurgeOutput();
    return false;
  }
  return true;
}

bool SerialPort::LineErrorsPending() {
  if (!IsOpen() || countersRefused_) return false;
  uint64_t total = 0;
  // Pseudo-terminals and some adapters keep no counters: no errors then,
  // and no point in asking again.
  if (!device_.LineErrorCount(total)) {
    countersRefused_ = true;
    return false;
  }
  const bool fresh = total != errorCount_;
  errorCount_ = total;
  return fresh;
}

void SerialPort::Fill(bool known) {
  if (!IsOpen() || hungUp_) return;
  // Read only what the device says it holds: a read that finds a terminal
  // empty first waits for the kernel's pending input work, which costs far
  // more than the look itself while bytes arrive a few at a time. A failed
  // query reads anyway, to learn why.
  if (!known && device_.Waiting() == 0) return;
  uint8_t chunk[4096];
  while (!hungUp_ && queue_.size() < inputQueueSize_) {
    const size_t room = std::min(sizeof chunk, inputQueueSize_ - queue_.size());
    const long r = device_.Read(chunk, room);
    if (r > 0) {
      queue_.insert(queue_.end(), chunk, chunk + r);
      arrivedSinceWrite_ += static_cast<uint64_t>(r);
      // A short read emptied the device; asking again would only cost a
      // system call.
      if (static_cast<size_t>(r) < room) break;
      continue;
    }
    if (r == 0) break;
    hungUp_ = true;  // the far end of a pseudo-terminal closed, or the adapter left
  }
}

void SerialPort::WaitReadable(uint32_t timeoutMs) {
  const bool watchDevice = IsOpen() && !hungUp_ && queue_.size() < inputQueueSize_;
  if (watchDevice) {
    // A device that has gone is always ready: wait on the stop alone from
    // now on, instead of spinning on it.
    if (device_.WaitReadable(timeoutMs, stop_) == platform::InputWait::kGone) hungUp_ = true;
    return;
  }
  bool ready = false;
  platform::WaitForAny(&stop_, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)), &ready);
}

bool SerialPort::SleepUnlessStopped(int64_t nanos) {
  // The device is not watched: polling a terminal makes the kernel finish
  // its pending input work first, which with bytes arriving every few tens
  // of microseconds costs more than the whole wait should. A hang-up shows
  // at the next look, one sleep later.
  return platform::SleepUnlessStopped(nanos, stop_);
}

size_t SerialPort::QueuedBytes() {
  if (!IsOpen()) return 0;
  Fill();
  return queue_.size();
}

void SerialPort::TakeFront(uint8_t* buffer, size_t n) {
  std::copy_n(queue_.begin(), n, buffer);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t SerialPort::ReadQueued(uint8_t* buffer, size_t maximum) {
  const size_t n = std::min(QueuedBytes(), maximum);
  TakeFront(buffer, n);
  return n;
}

int32_t SerialPort::WaitForByte(uint8_t value, uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  for (;;) {
    if (QueuedBytes() > 0) {
      while (!queue_.empty()) {
        const uint8_t b = queue_.front();
        queue_.pop_front();
        if (b == value) return 1;
      }
    }
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || StopRequested()) return 0;
    WaitReadable(limitMs - elapsed);
  }
}

int32_t SerialPort::ReadExact(uint8_t* buffer, size_t count, uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  // After a sleep that brought nothing (the far end paused), wait for the
  // next arrival instead of sleeping again.
  size_t queuedBeforeSleep = 0;
  bool slept = false;
  // The answer is streaming: a long wait ended a moment ago and nothing was
  // written since (the units of one block, taken one by one). Its next
  // bytes are on the line already, so even with none of them queued yet the
  // wait can sleep for their line time instead of waking on the first.
  const bool streaming = count > kBatchedWaitAbove && lastWriteEnd_ < longWaitEnd_ &&
                         MonotonicNanos() - longWaitEnd_ < LineNanos(kBatchedWaitAbove);
  // While an answer streams, each wake costs as few system calls as it
  // can: the device was emptied a moment ago (so it is not asked again
  // before the first sleep), a sleep on the line's time leaves bytes waiting
  // (so they are read without asking how many), and a sleep that no stop
  // ended needs no second look at the stop. Every wait below watches the
  // stop as well, so a stop that came before this call ends the first one
  // at once.
  bool look = !(streaming && !outrunsLine_ && queue_.size() < count);
  bool known = false;
  bool stopSeen = false;
  // Bytes already queued are taken without a look at the device.
  if (queue_.size() >= count) look = false;
  for (;;) {
    if (look) Fill(known);
    look = true;
    const size_t queued = queue_.size();
    if (queued >= count) {
      TakeFront(buffer, count);
      if (count > kBatchedWaitAbove) longWaitEnd_ = MonotonicNanos();
      return 1;
    }
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || (stopSeen && StopRequested())) return 0;
    known = false;
    stopSeen = true;
    // Far more arrived since our last write than the line could have
    // carried (an adapter may release a few dozen bytes it held back): the
    // far end is not held to a line, and sleeping on the line's time would
    // only delay the wait.
    if (!outrunsLine_) {
      const int64_t couldCarry = (MonotonicNanos() - lastWriteEnd_) / std::max<int64_t>(LineNanos(1), 1);
      if (static_cast<int64_t>(arrivedSinceWrite_) > 2 * couldCarry + 512) outrunsLine_ = true;
    }
    const bool batch = count > kBatchedWaitAbove && (queued > 0 || streaming) && !outrunsLine_ && !hungUp_ &&
                       !(slept && queued == queuedBeforeSleep);
    if (!batch) {
      slept = false;
      WaitReadable(limitMs - elapsed);
      continue;
    }
    const int64_t limitLeft = static_cast<int64_t>(limitMs - elapsed) * 1000000;
    const int64_t missing = LineNanos(count - queued);
    const bool timedOut = SleepUnlessStopped(std::min(missing, limitLeft));
    // A sleep cut short by its limit may find nothing new; only a sleep
    // that lasted the missing bytes' line time is sure to find some.
    known = timedOut && missing <= limitLeft;
    stopSeen = !timedOut;
    slept = true;
    queuedBeforeSleep = queued;
  }
}

bool SerialPort::WaitForInput(uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  for (;;) {
    if (QueuedBytes() > 0) return true;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || StopRequested()) return false;
    WaitReadable(limitMs - elapsed);
  }
}

void SerialPort::SendImmediate(uint8_t character) {
  if (!IsOpen()) return;
  if (device_.SendImmediate(character)) {
    lineFreeAt_ = std::max(lineFreeAt_, MonotonicNanos()) + LineNanos(1);
  }
}

bool PortDevicePath(const std::string& name, std::string& path, uint32_t& number) {
  number = 0;
  if (name.empty()) return false;
  // Device names are not case-sensitive where COM ports come from: "com3"
  // is COM3 there, so it is here.
  if (name.size() >= 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
    // The decimal number after the first three characters, as the window
    // takes it; "COM" alone or "COMx" gives 0.
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    if (n < 1 || n > 1024) return false;
    number = static_cast<uint32_t>(n);
    path = platform::ComPortDevice(static_cast<uint32_t>(n));
    return true;
  }
  path = name;
  return true;
}

}  // namespace tarnoset
