#pragma once
// A serial device as the system offers it: open by name, line settings, raw
// bytes in and out, purge, line errors, and the waits that also end on the
// run's stop. The port's own logic (its input queue, the limits, the texts
// and result codes) lives above this, in link/uart; this is the system's
// side alone.
//
// POSIX: a terminal opened non-blocking, termios raw mode, TIOCGICOUNT for
// line errors, flock against a second opener, poll() for the waits.
// Windows: the COM device opened for overlapped I/O, a DCB, COMMTIMEOUTS
// interval 20 / multiplier 0 / constant N (a read that times out with
// ERROR_TIMEOUT found no bytes), ReadFile/WriteFile waited for together
// with the stop event and cancelled with CancelIoEx, PurgeComm, and
// ClearCommError for line errors and queue status. No comm events and no
// modem lines are relied on: a pseudo-terminal under Wine offers neither.
//
// One thread uses a device at a time; only the stop is set from elsewhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/waits.h"

namespace tarnoset::platform {

// The device of port "COMn": /dev/ttyS(n-1) on POSIX, \\.\COMn on Windows.
std::string ComPortDevice(uint32_t number);

// Line settings: speed in bits/s, data bits, even parity or none, one or
// two stop bits. Flow control is always off, DTR and RTS inactive.
struct SerialLine {
  uint32_t speed = 115200;
  uint8_t dataBits = 8;
  bool evenParity = false;
  bool twoStopBits = false;
};

// What came of the device's low-latency mode (the driver then passes
// arriving bytes on at once instead of collecting them).
enum class LowLatencyOutcome { kSwitchedOn, kAlreadyOn, kUnsupported, kRefused };

// What a wait for input found.
enum class InputWait {
  kReady,  // bytes are waiting, or the wait ended for another reason (stop, limit)
  kGone,   // the device went (far end closed, adapter unplugged): nothing more will come
};

class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice() { Close(); }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens `path` for reading and writing, for this program alone: false,
  // with Error() the system's code, when it is absent, refused, held by
  // another program or no serial device. Nothing is written to a path that
  // is no serial device.
  bool Open(const std::string& path);
  int Error() const { return error_; }
  bool IsOpen() const { return native_ != kClosed; }
  // Leaves the device as it was found (low-latency mode) and closes it.
  void Close();

  // Raw mode with these settings; what the device refuses of them (a
  // pseudo-terminal takes no parity) leaves the rest applied.
  void Apply(const SerialLine& line);
  // The sizes the driver's own queues should have (Windows); nothing on POSIX.
  void SetQueueSizes(uint32_t input, uint32_t output);
  void PurgeInput();
  void PurgeOutput();

  // Switches the driver's low-latency mode on where it has one, and says
  // what came of it in `what` ("switched on", "not offered by the driver").
  LowLatencyOutcome SwitchLowLatencyOn(std::string& what);
  // The adapter's latency timer in ms where its driver shows one, or -1.
  int LatencyTimerMs(const std::string& path) const;

  // Line errors (framing, parity, overrun, break) counted so far; false
  // when the device keeps no such count (then it never will).
  bool LineErrorCount(uint64_t& total);

  // Bytes the device holds for reading now; -1 when it cannot say.
  long Waiting();
  // Takes up to `room` bytes without waiting: their count, 0 when there
  // were none, -1 when the device has gone.
  long Read(uint8_t* buffer, size_t room);
  // Waits until bytes are waiting, `stop` is signalled or `timeoutMs`
  // passed (any of them gives kReady), or the device is seen gone.
  InputWait WaitReadable(uint32_t timeoutMs, Waitable stop);
  // Writes as much of `bytes` as the device takes within `limitMs`, ending
  // early on `stop`: the count written. What was not taken is not sent.
  size_t Write(const uint8_t* bytes, size_t n, uint32_t limitMs, Waitable stop);
  // One character ahead of any output still queued, without waiting; true
  // when the device took it.
  bool SendImmediate(uint8_t character);

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t native_ = kClosed;  // the descriptor, or the handle
  int error_ = 0;
  bool lowLatencyOurs_ = false;  // we switched it on and switch it off again
#ifdef _WIN32
  NamedMutex lock_;  // against a second opener where the driver allows one (Wine)
  void* readEvent_ = nullptr;
  void* writeEvent_ = nullptr;
  uint32_t readConstantMs_ = 0;  // COMMTIMEOUTS as last set
  bool lookaheadFull_ = false;   // a byte a wait's read took
  uint8_t lookahead_ = 0;
  uint32_t errorsSeen_ = 0;  // ClearCommError's reports that named errors
  bool ClearErrors(unsigned long* inQueue);
#endif
};

// Sleeps `nanos` (to the nanosecond where the system can) unless `stop`
// is signalled first: false when it was.
bool SleepUnlessStopped(int64_t nanos, Waitable stop);

// The serial devices the system knows of, whether or not they open now.
// POSIX: every tty of `listFolder` (/sys/class/tty) that has a device behind
// it, as `deviceFolder`/name (/dev). Windows: the COM ports of the registry's
// HARDWARE\DEVICEMAP\SERIALCOMM and of the DOS device names, and COM1 to
// COM127 (the numbers the port search has always tried), as "COMn"; the
// folders are not used.
std::vector<std::string> SerialPortCandidates(const std::string& listFolder = "/sys/class/tty",
                                              const std::string& deviceFolder = "/dev");
// True when `name` (a device path, or "COMn" on Windows) is a serial device
// that opens for reading and writing now and nobody holds; closed at once.
bool SerialPortOpens(const std::string& name);

// The advice for a name that names no port ("COM0", "").
std::string BadPortNameAdvice(const std::string& name);
// What a person can do about a port that would not open, for the device
// `path` and the system's code `error`: one or two sentences that follow
// "cannot open serial port PATH: ", without a line break.
std::string SerialOpenAdvice(const std::string& path, int error);
// The processes that have `path` open, as "PID (name)" joined by ", ";
// "" when none is visible (or the system does not tell).
std::string ProcessesHolding(const std::string& path);

}  // namespace tarnoset::platform
