#pragma once
// The boot ROM's DFU face: a USB device with one DFU interface (class 0xFE,
// subclass 0x01, no endpoints) that runs the DFU 1.1 state machine for
// DETACH, DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE and ABORT, plus the
// standard requests a host sends while enumerating and configuring it.
//
// What the downloads mean is up to a payload (the boot ROM's letters come
// with a payload of their own); the default one records the blocks and
// answers uploads from a buffer. Options add a busy phase with a poll
// timeout, stalls, DFU errors, and slow or missing answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/dfu_protocol.h"
#include "sim/dfu/usb_device_model.h"

namespace tarnoset::sim {

using tarnoset::DfuState;
using tarnoset::DfuStatus;

// What the downloads and uploads carry.
class DfuPayload {
 public:
  virtual ~DfuPayload() = default;
  // A DNLOAD block with data; returns the status the next GETSTATUS reports.
  virtual DfuStatus Download(uint16_t block, std::span<const uint8_t> data) = 0;
  // The zero-length DNLOAD that ends a download.
  virtual DfuStatus Manifest() = 0;
  // An UPLOAD of up to `length` bytes; `first` for the first of a transfer.
  virtual std::vector<uint8_t> Upload(bool first, uint16_t block, uint16_t length) = 0;
  // An ABORT ended the transfer in progress.
  virtual void Aborted() {}
};

// Records every download; uploads read `uploadData` from its start at each
// new transfer.
class DfuMemory : public DfuPayload {
 public:
  struct Block {
    uint16_t number;
    std::vector<uint8_t> data;
  };

  DfuStatus Download(uint16_t block, std::span<const uint8_t> data) override;
  DfuStatus Manifest() override;
  std::vector<uint8_t> Upload(bool first, uint16_t block, uint16_t length) override;

  std::vector<Block> blocks;
  int manifests = 0;
  std::vector<uint8_t> uploadData;

 private:
  size_t uploadOffset_ = 0;
};

// A fault that hits chosen requests. A request matches by its bRequest and
// whether it is a DFU class request (else a standard one).
struct DfuFault {
  enum class Action {
    kStall,        // the request is stalled; the state does not change
    kNoAnswer,     // the device never answers; the state does not change
    kDelay,        // handled normally, the answer comes `delayMs` late
    kShortAnswer,  // handled normally, only `length` bytes of an IN answer
    kDfuError,     // a DNLOAD, UPLOAD or manifestation fails with `status`
  };
  Action action = Action::kStall;
  uint8_t bRequest = 0;
  bool classRequest = true;
  uint32_t skip = 0;   // matching requests let through first
  uint32_t count = 1;  // requests hit; 0: every one after `skip`
  uint32_t delayMs = 0;
  uint16_t length = 0;
  DfuStatus status = DfuStatus::errWRITE;
};

struct DfuDeviceOptions {
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0x0001;
  uint16_t bcdDevice = 0x0100;
  // Starts in appIDLE: the host must DETACH and reset the port first.
  bool applicationMode = false;
  uint8_t attributes = 0x07;  // bitCanDnload | bitCanUpload | bitManifestationTolerant
  uint16_t detachTimeout = 1000;
  uint16_t transferSize = 4096;
  uint16_t dfuVersion = 0x0110;
  // After each block, the first GETSTATUS reports dfuDNBUSY with
  // `pollTimeoutMs`; the device is busy for that long.
  bool busyPhase = false;
  // After the zero-length block, the first GETSTATUS reports dfuMANIFEST.
  bool manifestPhase = false;
  uint32_t pollTimeoutMs = 0;
  uint16_t deviceStatus = 0x0000;
  std::string manufacturer = "Tarnoset";
  std::string product = "Handset boot ROM";
  std::string serialNumber = "0001";
  std::string interfaceName = "DFU";
  std::vector<DfuFault> faults;
};

class DfuDevice : public UsbDeviceModel {
 public:
  explicit DfuDevice(DfuDeviceOptions options = {});

  uint16_t VendorId() const override { return options_.vendorId; }
  uint16_t ProductId() const override { return options_.productId; }
  uint8_t InterfaceClass() const override { return 0xFE; }
  uint8_t InterfaceSubClass() const override { return 0x01; }
  uint8_t InterfaceProtocol() const override;
  ControlAnswer Control(const UsbSetup& setup, std::span<const uint8_t> out, uint64_t nowMs) override;
  void BusReset(uint64_t nowMs) override;

  // Replaces the payload (the default is a DfuMemory).
  void SetPayload(std::shared_ptr<DfuPayload> payload);
  std::shared_ptr<DfuMemory> Memory() const { return memory_; }
  void AddFault(const DfuFault& fault);

  DfuState State() const;
  // Control requests received so far.
  uint64_t Requests() const;
  // Of those, the requests a kNoAnswer fault holds unanswered.
  uint64_t UnansweredRequests() const;
  DfuStatus Status() const;
  uint8_t Configuration() const;
  // The device's descriptors as it sends them.
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;

 private:
  struct ActiveFault {
    DfuFault fault;
    uint32_t seen = 0;
    uint32_t hit = 0;
  };

  const DfuFault* TakeFault(const UsbSetup& setup);
  void Elapse();
  ControlAnswer Standard(const UsbSetup& setup, std::span<const uint8_t> out);
  ControlAnswer GetDescriptor(const UsbSetup& setup) const;
  ControlAnswer StallToError();
  ControlAnswer Detach(const UsbSetup& setup);
  ControlAnswer Dnload(const UsbSetup& setup, std::span<const uint8_t> out, const DfuFault* fault);
  ControlAnswer Upload(const UsbSetup& setup, const DfuFault* fault);
  ControlAnswer GetStatus(const UsbSetup& setup);
  ControlAnswer ClrStatus();
  ControlAnswer GetState(const UsbSetup& setup);
  ControlAnswer Abort();

  DfuDeviceOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<DfuMemory> memory_;
  std::shared_ptr<DfuPayload> payload_;
  std::vector<ActiveFault> faults_;
  DfuState state_;
  DfuStatus status_ = DfuStatus::OK;
  // A failure that the next GETSTATUS of a download or manifestation reports.
  DfuStatus pending_ = DfuStatus::OK;
  bool dfuMode_;
  bool blockDone_ = false;
  bool manifestDone_ = false;
  uint64_t now_ = 0;
  uint64_t busyUntil_ = 0;
  uint64_t detachUntil_ = 0;
  uint8_t configuration_ = 0;
  uint64_t requests_ = 0;
  uint64_t unanswered_ = 0;
};

}  // namespace tarnoset::sim
