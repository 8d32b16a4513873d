#pragma once
// The serial port through which the serial engine talks first to the
// handset's boot ROM (115200 8E1) and then to the RAM loader (8N1 at 115200,
// 460800 or 921600). A port is named by its device path; "COMn" stands for
// /dev/ttyS(n-1) on Linux and is the port itself on Windows. What the
// system does is platform::SerialDevice's; the queue, the limits and the
// results are this class's.
//
// The port keeps its own input queue of the configured size, filled from the
// device as the waits and queries look at it: the kernel's tty buffer holds
// only about 4 KB, so a 4108-byte answer could never be "queued" there whole.
// Queue status, purge and the waits work on that queue. No read ever blocks
// on the line: the waits block on the device and on the run's stop wake-up
// together, so an arriving byte or a stop ends them at once and an idle
// wait costs no CPU.
//
// A wait for more than one frame's bytes does not wake on every arrival (a
// USB adapter may hand over 3 bytes at a time): once some of them are
// queued it sleeps for the time the missing ones need on the line, which
// they cannot beat, and looks again. A stop still ends that sleep at once.
// A far end that outruns its line (a pseudo-terminal has no line) is
// noticed and then waited for byte by byte again.
//
// A write returns once the device has taken its bytes, which may be long
// before the last of them is on the line (an adapter or a pseudo-terminal
// buffers them). The port keeps when its line will have carried everything
// written, and the waits' limits count from then: an answer cannot come
// before its request has crossed the line.
//
// The line-error counters are asked for once per exchange (at the write
// that starts it), and never again on a device that refused them once.
//
// Only the run's worker thread calls these; RequestStop on another thread
// only signals the stop wake-up.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "platform/serial_device.h"

namespace tarnoset {

// Line settings as the system uses them: speed, data bits, parity (0 none,
// 2 even) and stop bits (0 = one). Flow control off, DTR and RTS inactive.
struct LineSettings {
  uint32_t speed = 115200;
  uint8_t dataBits = 8;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
};
inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kOneStopBit = 0;

// Time-outs in milliseconds, as the port keeps them. The write constant is
// the least any data write may wait (see SerialWrite).
struct PortTimeouts {
  uint32_t readInterval = 0xFFFFFFFF;
  uint32_t readTotalPerByte = 10;
  uint32_t readTotalConstant = 10;
  uint32_t writeTotalPerByte = 0;
  uint32_t writeTotalConstant = 5000;
};

inline constexpr uint32_t kDefaultQueueBytes = 8192;
inline constexpr uint32_t kRunQueueBytes = 65536;
// The shortest wait of any write; longer writes get time for their bytes.
inline constexpr uint32_t kMinWriteWaitMs = 2000;

// The abstract port: a device number or name and an open handle.
class CommPort {
 public:
  CommPort() = default;
  virtual bool OpenDevice() = 0;
  virtual ~CommPort();
  virtual void CloseDevice();
  CommPort(const CommPort&) = delete;
  CommPort& operator=(const CommPort&) = delete;

  bool IsOpen() const { return device_.IsOpen(); }

  // The device OpenDevice opens, and the number of its "COMn" name (0 for
  // a name given as a path).
  void SetDevice(std::string path, uint32_t portNumber) {
    devicePath_ = std::move(path);
    portNumber_ = portNumber;
  }
  const std::string& DevicePath() const { return devicePath_; }
  uint32_t PortNumber() const { return portNumber_; }

 protected:
  platform::SerialDevice device_;
  std::string devicePath_;
  uint32_t portNumber_ = 0;
};

class SerialPort : public CommPort {
 public:
  SerialPort() = default;
  ~SerialPort() override;

  // Opens DevicePath() for reading and writing, locked for this process
  // alone, applies queue sizes, line settings and time-outs and purges both
  // directions. False when the device cannot be opened, is no serial
  // device, or another program holds it; OpenError() then tells why.
  bool OpenDevice() override;
  // Why the last OpenDevice failed, as the system's code (errno on POSIX:
  // ENOTTY for a device that is no terminal, EBUSY when another of our
  // programs holds it; GetLastError()'s on Windows); 0 after a success.
  int OpenError() const { return openError_; }
  void CloseDevice() override;

  // Stores the settings; -2 when the port is not open, otherwise applies
  // them and returns 1 whatever the device made of them. A device that
  // refuses part of them (a pseudo-terminal takes no parity) keeps the rest.
  int32_t SetLine(uint32_t speed, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
  void SetLineSettings(const LineSettings& line) { line_ = line; }
  const LineSettings& Line() const { return line_; }
  // Applies the stored settings (outcome not examined).
  void ApplyLine();

  // Queue sizes: the input queue holds at most `input` bytes.
  void SetQueueSizes(uint32_t input, uint32_t output);
  uint32_t InputQueueSize() const { return inputQueueSize_; }
  const PortTimeouts& Timeouts() const { return timeouts_; }

  // Purge: abort pending transfers and empty the queues of that direction.
  void PurgeInput();
  void PurgeOutput();

  // The run's stop wake-up (signalled once a stop is requested);
  // platform::kNoWaitable: none.
  void SetStop(platform::Waitable stop) { stop_ = stop; }
  void SetStopFd(platform::Waitable stop) { SetStop(stop); }
  bool StopRequested() const;

  // Writes all bytes, waiting at most WriteLimitMs(n) (at least
  // `minimumMs`). It starts an exchange (a boot ROM request, a command
  // frame): line errors since the last look purge both directions first.
  // Nothing is reported: a write that fails or does not finish shows only
  // through the missing answer. An unfinished write is cancelled (the rest
  // dropped and the output emptied), so the next write starts clean; a stop
  // cancels it. Returns true when every byte went out.
  bool SerialWrite(const uint8_t* bytes, size_t n, uint32_t minimumMs = kMinWriteWaitMs);
  // The same for bytes that continue the exchange of the last SerialWrite
  // (the data after a frame): the line errors are not asked for again.
  bool SerialWriteMore(const uint8_t* bytes, size_t n, uint32_t minimumMs = kMinWriteWaitMs);
  // What a write of `n` bytes may take: twice their time on the line at the
  // current speed and framing plus one second, at least `minimumMs`.
  uint32_t WriteLimitMs(size_t n, uint32_t minimumMs = kMinWriteWaitMs) const;
  // A wait's limit from now: `limitMs` plus the time the line still needs
  // for the bytes written.
  uint32_t AnswerLimitMs(uint32_t limitMs) const;

  // Bytes queued now (after taking what the device has). Line errors purge
  // the input and count as nothing queued.
  size_t QueuedBytes();
  // Takes up to `maximum` queued bytes without waiting; 0 on line errors.
  size_t ReadQueued(uint8_t* buffer, size_t maximum);
  // The waits below count their limit from the moment the line has carried
  // the last byte written (at once when it has).
  // 1 when `value` arrived within `limitMs` (bytes before it are dropped,
  // bytes after it stay queued); 0 at the limit or on a stop.
  int32_t WaitForByte(uint8_t value, uint32_t limitMs);
  // 1 when `count` bytes were queued within `limitMs` and copied to the
  // buffer; 0 otherwise, leaving what arrived queued. Up to one frame's
  // bytes it wakes on every arrival; longer waits sleep for the missing
  // bytes' line time between looks (see above).
  int32_t ReadExact(uint8_t* buffer, size_t count, uint32_t limitMs);
  // Waits until at least one byte is queued (true), or the limit passed or
  // a stop came (false).
  bool WaitForInput(uint32_t limitMs);
  // Sends one character ahead of any queued output, without waiting.
  void SendImmediate(uint8_t character);

  // True once the device has gone (a pty whose far end closed, an adapter
  // that was unplugged): nothing more will arrive, and the waits only wait
  // for their limit or a stop. Cleared when the port is opened.
  bool LineGone() const { return hungUp_; }

  // Bits one character takes on the line with the current framing.
  uint32_t BitsPerCharacter() const;
  // Nanoseconds `n` characters take on the line at the current settings.
  int64_t LineNanos(size_t n) const;

  // What OpenDevice made of the driver's low-latency mode (the driver then
  // passes arriving bytes on at once instead of collecting them).
  enum class LowLatency {
    kNotAsked,     // port not opened yet
    kSwitchedOn,   // we switched it on; closing switches it off again
    kAlreadyOn,    // it was on before
    kUnsupported,  // the driver has no such setting (a pseudo-terminal)
    kRefused,      // the driver would not change it
  };
  LowLatency LowLatencyMode() const { return lowLatency_; }
  // One line for the debug log (no line break): the low-latency outcome,
  // and the adapter's latency timer where its driver shows one in sysfs.
  const std::string& LatencyReport() const { return latencyReport_; }

 private:
  // Moves what the device has into the queue, up to its size. `known`:
  // bytes are sure to be waiting (a sleep on their line time just ended),
  // so the device is read without asking how much it holds first.
  void Fill(bool known = false);
  // True when the device counted line errors since the last look. Asked of
  // the device only while it has not refused the counters.
  bool LineErrorsPending();
  bool WriteAll(const uint8_t* bytes, size_t n, uint32_t minimumMs);
  // Waits until the device is readable, a stop, or `timeoutMs` passed.
  void WaitReadable(uint32_t timeoutMs);
  // Sleeps for `nanos` unless a stop comes; arriving bytes do not wake it.
  // False when a stop ended the sleep.
  bool SleepUnlessStopped(int64_t nanos);
  void TakeFront(uint8_t* buffer, size_t n);
  void ApplyLowLatency();

  LineSettings line_;
  PortTimeouts timeouts_;
  uint32_t inputQueueSize_ = kDefaultQueueBytes;
  uint32_t outputQueueSize_ = kDefaultQueueBytes;
  std::deque<uint8_t> queue_;
  platform::Waitable stop_ = platform::kNoWaitable;
  bool hungUp_ = false;
  int openError_ = 0;
  // Error counters at the last look (framing, parity, overrun, break).
  uint64_t errorCount_ = 0;
  bool countersRefused_ = false;
  // The far end has been seen to deliver faster than the line could carry.
  bool outrunsLine_ = false;
  int64_t lastWriteEnd_ = 0;  // monotonic ns
  int64_t lineFreeAt_ = 0;    // monotonic ns: the line has carried every byte written
  uint64_t arrivedSinceWrite_ = 0;
  int64_t longWaitEnd_ = 0;  // when the last wait above a frame's bytes ended
  LowLatency lowLatency_ = LowLatency::kNotAsked;
  std::string latencyReport_;
};

// Waits longer than this many bytes sleep between looks; shorter ones (a
// response frame, the boot ROM's answers) wake on every arrival.
inline constexpr size_t kBatchedWaitAbove = 64;

// The device path of a port name: "COMn" (n 1..1024, "COM" in any case)
// gives the system's device of that port (/dev/ttyS(n-1) on Linux, \\.\COMn
// on Windows); any other name is taken as a path. False for a COM name out of range or
// an empty name.
bool PortDevicePath(const std::string& name, std::string& path, uint32_t& number);

}  // namespace tarnoset
