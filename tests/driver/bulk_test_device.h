#pragma once
// A tiny second-stage device for the bulk driver's tests: one vendor
// interface with bulk IN 0x81 and bulk OUT 0x02 (64-byte packets). What goes
// out comes back in, unless a responder answers it instead; an IN transfer
// with nothing to send waits for the next OUT.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "sim/dfu/usb_device_model.h"

namespace tarnoset::test {

class BulkTestDevice final : public sim::UsbDeviceModel {
 public:
  // Answers one OUT transfer; the bytes it returns are what IN gives next.
  using Responder = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

  uint16_t VendorId() const override { return 0x1209; }
  uint16_t ProductId() const override { return productId; }
  uint8_t InterfaceClass() const override { return 0xFF; }
  uint8_t InterfaceSubClass() const override { return 0; }
  uint8_t InterfaceProtocol() const override { return 0; }

  sim::ControlAnswer Control(const sim::UsbSetup& setup, std::span<const uint8_t>, uint64_t) override {
    if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
      std::vector<uint8_t> d;
      if ((setup.wValue >> 8) == 1) {
        d = {18,
             1,
             0x00,
             0x02,
             0,
             0,
             0,
             64,
             0x09,
             0x12,
             static_cast<uint8_t>(productId),
             static_cast<uint8_t>(productId >> 8),
             0,
             1,
             0,
             0,
             0,
             1};
      } else if ((setup.wValue >> 8) == 2) {
        d = {9, 2, 32,         0, 1,  1,    0, 0x80, 50,  // configuration
             9, 4, 0,          0, 2,  0xFF, 0, 0,    0,   // the vendor interface, two endpoints
             7, 5, inEndpoint, 2, 64, 0,    0,            // bulk IN
             7, 5, 0x02,       2, 64, 0,    0};           // bulk OUT
      } else {
        return sim::ControlAnswer::Stall();
      }
      if (d.size() > setup.wLength) d.resize(setup.wLength);
      return sim::ControlAnswer::Ack(d);
    }
    if (setup.bmRequestType == 0x00 && setup.bRequest == 9) return sim::ControlAnswer::Ack();
    return sim::ControlAnswer::Stall();
  }
  void BusReset(uint64_t) override {}

  sim::BulkAnswer BulkOut(uint8_t endpoint, std::span<const uint8_t> data, int64_t, int64_t) override {
    std::lock_guard lock(mutex_);
    if (endpoint != 0x02) return sim::BulkAnswer::Stall();
    const OutEnd end = outEnd ? outEnd(out_.size()) : OutEnd{};
    out_.emplace_back(data.begin(), data.end());
    if (end.stall) {
      sim::BulkAnswer stall = sim::BulkAnswer::Stall();
      stall.delayMs = end.delayMs;
      return stall;
    }
    const std::vector<uint8_t> answer = responder ? responder(data) : std::vector<uint8_t>(data.begin(), data.end());
    pending_.insert(pending_.end(), answer.begin(), answer.end());
    cv_.notify_all();
    return sim::BulkAnswer::Done({}, end.delayMs);
  }
  sim::BulkAnswer BulkIn(uint8_t endpoint, uint32_t length, int64_t) override {
    std::lock_guard lock(mutex_);
    if (endpoint != inEndpoint) return sim::BulkAnswer::Stall();
    ++inRequests_;
    cv_.notify_all();
    if (pending_.empty()) return sim::BulkAnswer::Later();
    const size_t n = std::min<size_t>({length, pending_.size(), packetsPerTransfer * 64});
    std::vector<uint8_t> bytes(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return sim::BulkAnswer::Done(std::move(bytes));
  }

  // Blocks until the device has been asked for IN data `count` times in all.
  void WaitForInRequests(uint64_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inRequests_ >= count; }))
        << "the device was not asked for data " << count << " times within 5 s";
  }
  uint64_t InRequests() {
    std::lock_guard lock(mutex_);
    return inRequests_;
  }
  std::vector<std::vector<uint8_t>> Out() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  uint16_t productId = 0x0002;
  uint8_t inEndpoint = 0x81;
  // An IN transfer ends after this many packets (a short transfer when the
  // host asked for more).
  size_t packetsPerTransfer = 1u << 20;
  Responder responder;
  // How the Nth OUT transfer (from 0) ends: after `delayMs`, stalled or not.
  struct OutEnd {
    uint32_t delayMs = 0;
    bool stall = false;
  };
  std::function<OutEnd(size_t)> outEnd;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> out_;
  std::deque<uint8_t> pending_;
  uint64_t inRequests_ = 0;
};

}  // namespace tarnoset::test
