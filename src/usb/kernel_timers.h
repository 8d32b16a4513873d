#pragma once
// Backend timers on the kernel's clock: one thread waits for the earliest
// deadline in a timed wait of the driver model, so a ManualClock moves them
// and a test sees each pending deadline among the kernel's blocked waits.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"
#include "usb/backends/backend.h"

namespace tarnoset::usb {

class KernelTimers final : public BackendTimers {
 public:
  explicit KernelTimers(kernel::Kernel& kernel);
  // Calls not yet made are dropped.
  ~KernelTimers() override;
  KernelTimers(const KernelTimers&) = delete;
  KernelTimers& operator=(const KernelTimers&) = delete;

  uint64_t NowMs() const override;
  uint64_t Schedule(uint32_t delayMs, std::function<void()> fire) override;
  bool Cancel(uint64_t id) override;

 private:
  struct Call {
    int64_t deadline;
    std::function<void()> fire;
  };
  void Run();

  kernel::Kernel& kernel_;
  kernel::Event wake_;
  std::mutex mutex_;
  std::map<uint64_t, Call> calls_;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnoset::usb
