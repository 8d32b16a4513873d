#pragma once
// The steps of orvask-ctl: parsing a step's words and running it against a
// hosted driver. One result per step, printed as one JSON object.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/host.h"
#include "kernel/io_manager.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset::orvask::ctl {

struct Step {
  std::string text;  // as given, for the output
  bool background = false;
  std::string verb;
  std::vector<std::string> words;              // after the verb
  std::map<std::string, std::string> options;  // key=value words
};

struct StepResult {
  int32_t status = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> out;
  std::vector<std::string> paths;  // for `list`
};

// Splits a step into words (spaces, tabs or commas) and checks its verb and
// arguments. Returns nullopt with `error` set for a step that cannot run.
std::optional<Step> ParseStep(const std::string& text, std::string* error);

// "0x%08X" and lowercase hex, as printed.
std::string StatusText(int32_t status);
std::string HexText(const std::vector<uint8_t>& bytes);
std::string ResultJson(const Step& step, const StepResult& result);

class Session {
 public:
  // `plug` makes the device model for `plug` steps (nullptr: no simulator).
  Session(DriverHost& host, usb::InProcessBackend* sim, std::function<std::shared_ptr<sim::UsbDeviceModel>()> plug);
  ~Session();

  // Runs the step (a background step on a thread of its own) and prints its
  // result line through `print`.
  void Run(const Step& step, const std::function<void(const std::string&)>& print);
  // Waits for the background steps.
  void Join();
  // A simulated device plugged before the first step (for `unplug`).
  void AddPort(uint32_t port) { ports_.push_back(port); }
  // How many requests the simulated devices have left unanswered so far
  // (for `unanswered`).
  void SetUnansweredCounter(std::function<uint64_t()> counter) { unanswered_ = std::move(counter); }

 private:
  StepResult Execute(const Step& step);
  StepResult Ioctl(const Step& step, uint32_t code, const std::string& input, size_t outLength);
  StepResult Pnp(const Step& step);
  kernel::FileHandle* Handle(const Step& step);
  // Expands "@config" in a hex input with the configuration descriptor.
  bool Expand(const std::string& text, kernel::FileHandle* handle, std::vector<uint8_t>* bytes);

  DriverHost& host_;
  usb::InProcessBackend* sim_;
  std::function<std::shared_ptr<sim::UsbDeviceModel>()> plug_;
  std::function<uint64_t()> unanswered_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<kernel::FileHandle>> handles_;
  // The configuration descriptor read once per handle, for "@config".
  std::map<kernel::FileHandle*, std::vector<uint8_t>> configs_;
  std::vector<uint32_t> ports_;
  std::vector<std::thread> background_;
};

}  // namespace tarnoset::orvask::ctl
