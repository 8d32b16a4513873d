#pragma once
// A backend listener that keeps what it hears: the devices that arrived and
// the ports that went, with waits for them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

}  // namespace tarnoset::usb::test
