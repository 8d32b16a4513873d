#include "usb/backends/backend.h"

#include <condition_variable>
#include <mutex>

#include "common/wait_helper.h"

namespace tarnoset::usb {

const char* TransferStatusName(TransferStatus status) {
  switch (status) {
    case TransferStatus::kCompleted: return "completed";
    case TransferStatus::kStalled: return "stalled";
    case TransferStatus::kTimedOut: return "timed out";
    case TransferStatus::kCancelled: return "cancelled";
    case TransferStatus::kNoDevice: return "no device";
    case TransferStatus::kFailed: break;
  }
  return "failed";
}

namespace {

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  TransferResult result;

  TransferCallback Callback() {
    return [this](const TransferResult& r) {
      std::lock_guard lock(mutex);
      result = r;
      done = true;
      cv.notify_all();
    };
  }
  TransferResult Wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
    return result;
  }
};

}  // namespace

TransferResult ControlTransferSync(BackendDevice& device, const SetupPacket& setup, uint8_t* data, uint32_t limitMs) {
  Waiter waiter;
  const NotWaitedHere plainWait;
  auto transfer = device.SubmitControl(setup, data, limitMs, waiter.Callback());
  return waiter.Wait();
}

TransferResult BulkTransferSync(BackendDevice& device, uint8_t endpoint, uint8_t* data, uint32_t length,
                                uint32_t limitMs) {
  Waiter waiter;
  const NotWaitedHere plainWait;
  auto transfer = device.SubmitBulk(endpoint, data, length, limitMs, waiter.Callback());
  return waiter.Wait();
}

}  // namespace tarnoset::usb
