#pragma once
// The I/O manager: user code (and a driver's own threads) open devices by
// path, send requests and close. Every call but StartWrite is synchronous: it
// returns when the driver has completed the request, however long the
// request pended.
//
// Buffers. Device controls are buffered: the input is copied into a system
// buffer, the output copied back at completion. Reads and writes are
// buffered the same way, unless the device asks for direct I/O
// (DO_DIRECT_IO): then the caller's buffer itself is lent to the driver
// (the request's MdlAddress), nothing is copied, and the buffer stays lent
// until the request has completed. For the synchronous calls that is the
// call; for StartWrite it is until its PendingIo is done.
//
// Paths: "\Device\Name" opens a named device; "\\?\..." (or "\??\...") opens
// an enabled device interface. Whatever follows the device's name is the
// file name that the driver sees at create.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/irp.h"
#include "kernel/ntstatus.h"
#include "kernel/strings.h"

namespace tarnoset::kernel {

class DeviceNode;
class DeviceObject;
class IoManager;
class Kernel;

class FileObject {
 public:
  std::shared_ptr<DeviceObject> device;
  std::shared_ptr<DeviceNode> node;
  UnicodeString FileName;
  void* FsContext = nullptr;
};

// An open handle; closes itself when it goes. One handle may carry requests
// from several threads at once; closing it while a request on it is being
// sent is the caller's error.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  void Close();

 private:
  friend class IoManager;
  IoManager* io_ = nullptr;
  std::shared_ptr<FileObject> file_;
};

struct IoResult {
  NTSTATUS status = STATUS_SUCCESS;
  // The request's Information: bytes returned.
  uint64_t bytes = 0;
};

// A request sent without waiting for it (overlapped I/O). Its final step
// runs on the thread that sent it, when that thread waits, so the sender is
// the one that waits for it. It must not go before its request has
// completed: the destructor waits for that (cancel it first through its
// driver).
class PendingIo {
 public:
  explicit PendingIo(Kernel& kernel);
  ~PendingIo();
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;

  // Waits at most `limitMs` (kWaitForever: no limit); true once the request
  // has completed.
  bool Wait(uint32_t limitMs);
  bool Done() const { return done_.Read(); }
  // Once Done.
  IoResult Result() const { return {status_.Status, status_.Information}; }

  static constexpr uint32_t kWaitForever = 0xFFFFFFFF;

 private:
  friend class IoManager;
  Event done_;
  IoStatusBlock status_;
};

class IoManager {
 public:
  explicit IoManager(Kernel& kernel) : kernel_(kernel) {}

  // STATUS_OBJECT_NAME_NOT_FOUND when nothing answers to the path; else the
  // status of the driver's create.
  NTSTATUS OpenDevice(std::string_view path, FileHandle* handle);
  // A buffered request's input is copied in, and when the status is not an
  // error, min(bytes returned, output size) bytes are copied out (a direct
  // read is filled in place). STATUS_INVALID_PARAMETER for a closed handle or buffers above 4 GiB.
  IoResult DeviceIoControl(FileHandle& handle, uint32_t code, std::span<const uint8_t> input,
                           std::span<uint8_t> output);
  IoResult Read(FileHandle& handle, std::span<uint8_t> buffer);
  IoResult Write(FileHandle& handle, std::span<const uint8_t> buffer);
  // The same write, overlapped: sent, and returned without waiting. A
  // request that could not be sent is returned done, with its status.
  // The bytes are lent, not copied, on a direct-I/O device: the caller keeps
  // them alive and unchanged until the PendingIo is done (Wait returned
  // true, or Done; destroying the PendingIo waits for that). Cancel a write
  // through its driver to take the buffer back early; that too ends only
  // when the PendingIo is done.
  std::unique_ptr<PendingIo> StartWrite(FileHandle& handle, std::span<const uint8_t> buffer);
  // Sends the close request; the handle is closed whatever the driver says.
  NTSTATUS Close(FileHandle& handle);

  // The paths of the enabled interfaces of a class (the device setup
  // service's list).
  std::vector<std::string> EnumerateInterfaces(const Guid& interfaceClass);

 private:
  IoResult Send(FileObject& file, uint8_t major, uint32_t code, std::span<const uint8_t> input,
                std::span<uint8_t> output);
  // Builds the request and hands it to the driver; `pending` learns its end.
  void Start(FileObject& file, uint8_t major, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
             PendingIo& pending);
  Kernel& kernel_;
};

}  // namespace tarnoset::kernel
