#pragma once
// DfuClient: the application's side of Orvask. It finds the driver's devices
// by their interface class, opens one through the kernel's I/O manager, keeps
// the descriptors every DFU request needs, and wraps each control code the
// boot uses into one call with fixed buffers and a fixed success test.
//
// Every request is synchronous: it returns when the driver has completed it
// (at most the driver's read time limit, 5.1 s by default). Used only by the
// run's worker thread. The requests are virtual so that a test or a fuzz
// target can stand in for the driver.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/control_interface.h"
#include "kernel/io_manager.h"
#include "platform/waits.h"

namespace tarnoset {

// The last GETSTATUS answer, widened.
struct DfuStatusRecord {
  uint8_t bStatus = 0;
  uint32_t bwPollTimeout = 0;  // ms, three bytes little-endian on the wire
  uint8_t bState = 0;
  uint8_t iString = 0;
};

class DfuClient {
 public:
  // Upload requests ask for at most this many bytes.
  static constexpr uint32_t kMaxTransfer = 4096;
  // The longest bwPollTimeout waited for.
  static constexpr uint32_t kMaxPollTimeoutMs = 5000;

  // `io` may be null only for a stand-in that overrides every request.
  // `stop`: ready when the run is stopped (ends WaitPollTimeout early).
  explicit DfuClient(kernel::IoManager* io, platform::Waitable stop = platform::kNoWaitable);
  virtual ~DfuClient();
  DfuClient(const DfuClient&) = delete;
  DfuClient& operator=(const DfuClient&) = delete;

  // The interface at `index` of the present Orvask devices: its path, and a
  // name for the log. False when there is none.
  virtual bool FindDfuDevice(size_t index, std::string* path, std::string* name);
  virtual bool OpenDevicePath(const std::string& path);
  // Frees the configuration copy and closes the handle, if open.
  virtual void CloseDeviceHandle();
  virtual bool IsOpen() const { return handle_.IsOpen(); }

  // `tenths` of a second for the driver's later USB requests; 0 its default.
  virtual bool SetReadTimeout(uint8_t tenths);
  virtual bool ReadDeviceDescriptor();
  // Keeps the configuration copy. `interfaceString` gets the iInterface of
  // the interface descriptor that follows the header (0 when none).
  virtual bool ReadConfiguration(uint8_t index, uint8_t* interfaceString);
  virtual bool ReadStringDescriptor(uint8_t index, uint16_t language, uint32_t* bytes);
  virtual bool ResetPort();
  virtual bool ReadFunctionalInfo();
  virtual bool Detach();
  // Sends the block at `*position` of `data` (`total` bytes): `*size` holds
  // the wanted size on entry and the bytes the device accepted on return
  // (never more than were sent); position and block number advance.
  virtual bool DownloadBlock(const uint8_t* data, uint32_t total, uint16_t* block, uint32_t* position, uint32_t* size);
  // Asks for UploadSize() bytes into `buffer` (room for that many); `*size`
  // gets the bytes received.
  virtual bool UploadBlock(uint8_t* buffer, uint32_t* size);
  virtual bool ReadStatus();
  virtual bool ClearStatus();
  virtual bool ReadState();
  virtual bool AbortTransfer();
  // Waits the last status's bwPollTimeout, at most kMaxPollTimeoutMs; a
  // stop ends it early. Returns 1.
  virtual int32_t WaitPollTimeout();

  // min(wTransferSize, 4096).
  uint32_t UploadSize() const;
  const std::array<uint8_t, 18>& DeviceDescriptor() const { return deviceDescriptor_; }
  const orvask::DfuFunctionalInfo& FunctionalInfo() const { return functional_; }
  const std::vector<uint8_t>& Configuration() const { return configuration_; }
  const DfuStatusRecord& LastStatus() const { return status_; }
  uint8_t LastState() const { return state_; }
  uint16_t LastBlockNumber() const { return lastBlock_; }
  const std::array<uint8_t, 256>& StringBuffer() const { return string_; }

 protected:
  // For stand-ins: what a real answer would have left behind.
  std::array<uint8_t, 18> deviceDescriptor_{};
  orvask::DfuFunctionalInfo functional_;
  std::vector<uint8_t> configuration_;
  DfuStatusRecord status_;
  uint8_t state_ = 0;
  uint16_t lastBlock_ = 0;
  std::array<uint8_t, 256> string_{};
  platform::Waitable stop_ = platform::kNoWaitable;

 private:
  kernel::IoResult Control(uint32_t code, const std::vector<uint8_t>& input, uint8_t* output, size_t outputSize);

  kernel::IoManager* io_;
  kernel::FileHandle handle_;
};

}  // namespace tarnoset
