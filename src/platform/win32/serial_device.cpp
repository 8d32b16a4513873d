#include "platform/serial_device.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "platform/win32/serial_line.h"
#include "platform/win32/wide.h"

namespace tarnoset::platform {
namespace {

HANDLE Handle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Comm time-outs in the one form that behaves on every driver we met,
// Wine's pseudo-terminals included: a read returns what arrived once the
// line has been quiet for 20 ms, or fails with ERROR_TIMEOUT after
// `constantMs` with nothing. Writes have no time-out of the driver's: their
// limit is our wait.
COMMTIMEOUTS ReadTimeouts(DWORD constantMs) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 20;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = constantMs;
  return t;
}

// The longest a single read waits before it is asked again; a longer wait
// is several of them.
constexpr DWORD kLongestReadMs = 60 * 60 * 1000;
// A read of bytes the driver already holds; it is cancelled if it takes
// longer, rather than holding the run.
constexpr DWORD kImmediateReadMs = 2000;

// Waits for an overlapped transfer until `limitMs`, ending early on `stop`;
// one that is still running then is cancelled. The bytes it moved, or -1
// when it failed (`error` then says how).
long Finish(HANDLE device, OVERLAPPED& o, DWORD limitMs, Waitable stop, DWORD& error) {
  WaitItem items[2] = {{reinterpret_cast<Waitable>(o.hEvent), WaitItem::kReadable, 0}, {stop, WaitItem::kReadable, 0}};
  const int limit = limitMs == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(limitMs, 0x7FFFFFFF));
  if (WaitForItems(items, 2, limit) <= 0 || items[0].got == 0) CancelIoEx(device, &o);
  DWORD moved = 0;
  if (GetOverlappedResult(device, &o, &moved, TRUE)) {
    error = 0;
    return static_cast<long>(moved);
  }
  error = GetLastError();
  // A cancelled or timed-out read may still have moved bytes before it
  // ended; they count.
  if (error == ERROR_OPERATION_ABORTED || error == ERROR_TIMEOUT) return static_cast<long>(moved);
  return -1;
}

}  // namespace

namespace win32 {

DCB LineDcb(const SerialLine& line, bool withParity) {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = line.speed;
  d.ByteSize = line.dataBits;
  d.Parity = withParity && line.evenParity ? EVENPARITY : NOPARITY;
  d.fParity = withParity && line.evenParity ? TRUE : FALSE;
  d.StopBits = line.twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
  d.fBinary = TRUE;
  // No flow control of either kind, DTR and RTS held inactive.
  d.fDtrControl = DTR_CONTROL_DISABLE;
  d.fRtsControl = RTS_CONTROL_DISABLE;
  return d;
}

}  // namespace win32

using win32::LineDcb;

std::string ComPortDevice(uint32_t number) { return "\\\\.\\COM" + std::to_string(number); }

bool SerialDevice::Open(const std::string& path) {
  Close();
  const HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = static_cast<int>(GetLastError());
    return false;
  }
  // Only a serial device is a port: a mistyped path (a file) must never
  // receive the loader's bytes.
  DCB probe{};
  probe.DCBlength = sizeof probe;
  if (!GetCommState(h, &probe)) {
    CloseHandle(h);
    error_ = ERROR_NOT_SUPPORTED;
    return false;
  }
  // A real COM port's driver refuses a second opener by itself; Wine's
  // serial layer does not, so our own programs also keep a mutex named
  // after the device while they hold it.
  std::string lockName = "Tarnoset serial port ";
  for (char c : path) lockName += c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool held = false;
  if (!lock_.Create(lockName, &held) || held || !lock_.Held()) {
    lock_.Close();
    CloseHandle(h);
    error_ = ERROR_BUSY;
    return false;
  }
  readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  native_ = reinterpret_cast<intptr_t>(h);
  if (readEvent_ == nullptr || writeEvent_ == nullptr) {
    Close();
    error_ = static_cast<int>(GetLastError());
    return false;
  }
  error_ = 0;
  lookaheadFull_ = false;
  errorsSeen_ = 0;
  COMMTIMEOUTS t = ReadTimeouts(kLongestReadMs);
  SetCommTimeouts(h, &t);
  readConstantMs_ = kLongestReadMs;
  return true;
}

void SerialDevice::Close() {
  if (IsOpen()) {
    // Nothing of ours may still be running when the handle goes.
    CancelIoEx(Handle(native_), nullptr);
    CloseHandle(Handle(native_));
    native_ = kClosed;
  }
  if (readEvent_ != nullptr) CloseHandle(readEvent_);
  if (writeEvent_ != nullptr) CloseHandle(writeEvent_);
  readEvent_ = writeEvent_ = nullptr;
  lock_.Close();
  lookaheadFull_ = false;
}

void SerialDevice::Apply(const SerialLine& line) {
  if (!IsOpen()) return;
  DCB d = LineDcb(line, true);
  // A driver that refuses part of the request applies none of it: then
  // everything but the parity, so that speed and framing still hold.
  if (!SetCommState(Handle(native_), &d) && line.evenParity) {
    d = LineDcb(line, false);
    SetCommState(Handle(native_), &d);
  }
  // Where the driver has modem lines; Wine's pseudo-terminals have none.
  EscapeCommFunction(Handle(native_), CLRDTR);
  EscapeCommFunction(Handle(native_), CLRRTS);
}

void SerialDevice::SetQueueSizes(uint32_t input, uint32_t output) {
  if (IsOpen()) SetupComm(Handle(native_), input, output);
}

void SerialDevice::PurgeInput() {
  lookaheadFull_ = false;
  if (IsOpen()) PurgeComm(Handle(native_), PURGE_RXABORT | PURGE_RXCLEAR);
}

void SerialDevice::PurgeOutput() {
  if (IsOpen()) PurgeComm(Handle(native_), PURGE_TXABORT | PURGE_TXCLEAR);
}

LowLatencyOutcome SerialDevice::SwitchLowLatencyOn(std::string& what) {
  // The adapters' drivers keep their latency in their own settings.
  what = "not offered by the driver";
  return LowLatencyOutcome::kUnsupported;
}

int SerialDevice::LatencyTimerMs(const std::string&) const { return -1; }

bool SerialDevice::ClearErrors(unsigned long* inQueue) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!IsOpen() || !ClearCommError(Handle(native_), &errors, &status)) return false;
  // ClearCommError clears what it reports: count each report, so that the
  // errors it showed to a queue query are not lost to the next look.
  if ((errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK)) != 0) ++errorsSeen_;
  if (inQueue) *inQueue = status.cbInQue;
  return true;
}

bool SerialDevice::LineErrorCount(uint64_t& total) {
  if (!ClearErrors(nullptr)) return false;
  total = errorsSeen_;
  return true;
}

long SerialDevice::Waiting() {
  unsigned long queued = 0;
  if (!ClearErrors(&queued)) return lookaheadFull_ ? 1 : -1;
  return static_cast<long>(queued) + (lookaheadFull_ ? 1 : 0);
}

long SerialDevice::Read(uint8_t* buffer, size_t room) {
  if (!IsOpen()) return -1;
  if (room == 0) return 0;
  long taken = 0;
  if (lookaheadFull_) {
    buffer[taken++] = lookahead_;
    lookaheadFull_ = false;
  }
  unsigned long queued = 0;
  if (!ClearErrors(&queued)) return taken > 0 ? taken : -1;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(queued, room - static_cast<size_t>(taken)));
  if (want == 0) return taken;
  // What the driver holds is there: this read completes at once.
  OVERLAPPED o{};
  o.hEvent = readEvent_;
  ResetEvent(readEvent_);
  DWORD error = 0;
  long got = 0;
  if (ReadFile(Handle(native_), buffer + taken, want, nullptr, &o) || GetLastError() == ERROR_IO_PENDING) {
    got = Finish(Handle(native_), o, kImmediateReadMs, kNoWaitable, error);
  } else {
    error = GetLastError();
    got = error == ERROR_TIMEOUT ? 0 : -1;
  }
  if (got < 0) return taken > 0 ? taken : -1;
  return taken + got;
}

InputWait SerialDevice::WaitReadable(uint32_t timeoutMs, Waitable stop) {
  if (!IsOpen()) return InputWait::kGone;
  if (Waiting() > 0) return InputWait::kReady;
  if (timeoutMs == 0) return InputWait::kReady;
  // A read of one byte is the wait: it ends as that byte arrives, which
  // the next Read hands out first. Nothing else tells of arriving bytes on
  // every driver (Wine ends WaitCommEvent at once).
  const DWORD limit = std::min<DWORD>(timeoutMs, kLongestReadMs);
  if (limit != readConstantMs_) {
    COMMTIMEOUTS t = ReadTimeouts(limit);
    SetCommTimeouts(Handle(native_), &t);
    readConstantMs_ = limit;
  }
  OVERLAPPED o{};
  o.hEvent = readEvent_;
  ResetEvent(readEvent_);
  DWORD error = 0;
  long got = 0;
  if (ReadFile(Handle(native_), &lookahead_, 1, nullptr, &o) || GetLastError() == ERROR_IO_PENDING) {
    // A little beyond the driver's own limit: its ERROR_TIMEOUT is the
    // usual end; the cancel only covers a driver that never gives one.
    got = Finish(Handle(native_), o, limit + 1000, stop, error);
  } else {
    error = GetLastError();
    got = error == ERROR_TIMEOUT ? 0 : -1;
  }
  if (got > 0) lookaheadFull_ = true;
  if (got < 0) return InputWait::kGone;
  return InputWait::kReady;
}

size_t SerialDevice::Write(const uint8_t* bytes, size_t n, uint32_t limitMs, Waitable stop) {
  if (!IsOpen() || n == 0) return 0;
  OVERLAPPED o{};
  o.hEvent = writeEvent_;
  ResetEvent(writeEvent_);
  const DWORD count = static_cast<DWORD>(std::min<size_t>(n, 0x7FFFFFFF));
  DWORD error = 0;
  long done = 0;
  if (WriteFile(Handle(native_), bytes, count, nullptr, &o) || GetLastError() == ERROR_IO_PENDING) {
    done = Finish(Handle(native_), o, limitMs, stop, error);
  }
  return done > 0 ? static_cast<size_t>(done) : 0;
}

bool SerialDevice::SendImmediate(uint8_t character) {
  return IsOpen() && TransmitCommChar(Handle(native_), static_cast<char>(character)) != FALSE;
}

bool SleepUnlessStopped(int64_t nanos, Waitable stop) {
  // Rounded up: waking before the time would only find less than it should.
  const DWORD ms = static_cast<DWORD>((nanos + 999999) / 1000000);
  if (stop == kNoWaitable) {
    Sleep(ms);
    return true;
  }
  return WaitForSingleObject(Handle(stop), ms) != WAIT_OBJECT_0;
}

}  // namespace tarnoset::platform
