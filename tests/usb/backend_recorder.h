#pragma once
// A backend listener that keeps what it hears: the devices that arrived and
// the ports that went, with waits for them. A backend in front of another
// that keeps the control transfers its devices start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/backends/backend.h"

namespace tarnoset::usb::test {

class Recorder final : public BackendListener {
 public:
  // Also hands every report on (to a bus).
  BackendListener* forward = nullptr;

  void OnArrival(std::shared_ptr<BackendDevice> device) override {
    if (forward != nullptr) forward->OnArrival(device);
    std::lock_guard lock(mutex_);
    arrived_.push_back(std::move(device));
    cv_.notify_all();
  }
  void OnRemoval(uint32_t port) override {
    if (forward != nullptr) forward->OnRemoval(port);
    std::lock_guard lock(mutex_);
    removed_.push_back(port);
    cv_.notify_all();
  }
  // The `n`th arrival (from 1), waited for up to 5 s.
  std::shared_ptr<BackendDevice> Arrival(size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_.size() >= n; })) {
      ADD_FAILURE() << "no arrival #" << n << " within 5 s";
      return nullptr;
    }
    return arrived_[n - 1];
  }
  bool WaitRemovals(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return removed_.size() >= n; });
  }
  size_t Arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_.size();
  }
  std::vector<uint32_t> Removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<BackendDevice>> arrived_;
  std::vector<uint32_t> removed_;
};

// Hands the devices of `inner` on, each noting every control transfer
// started on it: its setup packet and the thread that started it.
class ControlTap final : public UsbBackend, private BackendListener {
 public:
  struct Control {
    SetupPacket setup;
    std::thread::id thread;
  };

  explicit ControlTap(UsbBackend& inner) : inner_(inner) {}
  ~ControlTap() override { inner_.SetListener(nullptr); }

  void SetListener(BackendListener* listener) override {
    listener_ = listener;
    inner_.SetListener(listener != nullptr ? this : nullptr);
  }
  // Runs in each SubmitControl, on the starting thread, after the transfer
  // is noted and before it goes to the device.
  void BeforeEachControl(std::function<void(const SetupPacket&)> hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  std::vector<Control> Controls() {
    std::lock_guard lock(mutex_);
    return controls_;
  }

 private:
  class Device final : public BackendDevice {
   public:
    Device(ControlTap& tap, std::shared_ptr<BackendDevice> inner) : tap_(tap), inner_(std::move(inner)) {}
    DeviceInfo Info() const override { return inner_->Info(); }
    std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                   TransferCallback done) override {
      std::function<void(const SetupPacket&)> before;
      {
        std::lock_guard lock(tap_.mutex_);
        tap_.controls_.push_back({setup, std::this_thread::get_id()});
        before = tap_.before_;
      }
      if (before) before(setup);
      return inner_->SubmitControl(setup, data, limitMs, std::move(done));
    }
    std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                                TransferCallback done) override {
      return inner_->SubmitBulk(endpoint, data, length, limitMs, std::move(done));
    }
    uint32_t PortStatus() override { return inner_->PortStatus(); }
    bool ResetPort() override { return inner_->ResetPort(); }
    void CyclePort() override { inner_->CyclePort(); }

   private:
    ControlTap& tap_;
    std::shared_ptr<BackendDevice> inner_;
  };

  void OnArrival(std::shared_ptr<BackendDevice> device) override {
    if (BackendListener* listener = listener_) listener->OnArrival(std::make_shared<Device>(*this, std::move(device)));
  }
  void OnRemoval(uint32_t port) override {
    if (BackendListener* listener = listener_) listener->OnRemoval(port);
  }

  UsbBackend& inner_;
  std::atomic<BackendListener*> listener_{nullptr};
  std::mutex mutex_;
  std::function<void(const SetupPacket&)> before_;
  std::vector<Control> controls_;
};

}  // namespace tarnoset::usb::test
