/*
 * Replaces the device calls of a DFU client with in-memory answers, so code that drives a transfer
 * can run with no hardware. A test sets the queues and switches first, runs the code, then reads
 * the log of calls and download sizes. Status and state answers are stored in the inherited
 * status_ and state_. Finding, opening, closing and the open check leave no entry in the log.
 */
#pragma once
// A DfuClient that answers from a script instead of Orvask: what the state
// and status requests report, what uploads return, how many bytes downloads
// take. For the DFU machines' answers to devices that misbehave.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/usb/dfu_client.h"

namespace tarnoset::test {

class FakeDfuClient : public DfuClient {
 public:
  struct Status {
    uint8_t bStatus = 0;
    uint32_t poll = 0;
    uint8_t bState = 2;
  };

  // The functional values are set here because ReadFunctionalInfo only logs its call and fills in
  // nothing.
  FakeDfuClient() : DfuClient(nullptr) {
    functional_.bmAttributes = 0x07;
    functional_.wTransferSize = 4096;
  }

  // Answers: taken from the front; the last one repeats.
  std::deque<uint8_t> states{2};
  std::deque<Status> statuses{Status{}};
  std::deque<std::vector<uint8_t>> uploads{{}};
  // Bytes a download is said to have taken; nullptr: all of them.
  std::function<uint32_t(uint32_t sent)> accepted;
  // Makes DownloadBlock return false, but only after the position, size and block number have
  // moved on.
  bool failDownloads = false;
  void SetTransferSize(uint16_t size) { functional_.wTransferSize = size; }
  void SetAttributes(uint8_t attributes) { functional_.bmAttributes = attributes; }

  std::vector<std::string> calls;
  std::vector<uint32_t> downloadSizes;

  bool FindDfuDevice(size_t, std::string* path, std::string*) override {
    *path = "fake";
    return true;
  }
  bool OpenDevicePath(const std::string&) override { return open_ = true; }
  void CloseDeviceHandle() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool SetReadTimeout(uint8_t) override { return Note("SetReadTimeout"); }
  bool ReadDeviceDescriptor() override { return Note("ReadDeviceDescriptor"); }
  bool ReadConfiguration(uint8_t, uint8_t* interfaceString) override {
    *interfaceString = 0;
    return Note("ReadConfiguration");
  }
  bool ReadStringDescriptor(uint8_t, uint16_t, uint32_t* bytes) override {
    if (bytes != nullptr) *bytes = 4;
    return Note("ReadStringDescriptor");
  }
  bool ResetPort() override { return Note("ResetPort"); }
  bool ReadFunctionalInfo() override { return Note("ReadFunctionalInfo"); }
  bool Detach() override { return Note("Detach"); }
  // Clamps the offer to what is left, then lets accepted shorten it. With total 10000, position
  // 8192 and size 4096, the offer is 1808; if accepted returns 1000, size becomes 1000 and
  // position 9192.
  bool DownloadBlock(const uint8_t*, uint32_t total, uint16_t* block, uint32_t* position, uint32_t* size) override {
    Note("DownloadBlock");
    if (*position > total) *position = total;
    *size = std::min(*size, total - *position);
    // Logs the offered size, before accepted cuts it down.
    downloadSizes.push_back(*size);
    const uint32_t took = accepted ? std::min(accepted(*size), *size) : *size;
    *size = took;
    *position += took;
    ++*block;
    return !failDownloads;
  }
  bool UploadBlock(uint8_t* buffer, uint32_t* size) override {
    Note("UploadBlock");
    const std::vector<uint8_t> bytes = Take(uploads);
    *size = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UploadSize()));
    std::copy_n(bytes.begin(), *size, buffer);
    return true;
  }
  bool ReadStatus() override {
    Note("ReadStatus");
    const Status s = Take(statuses);
    status_ = DfuStatusRecord{s.bStatus, s.poll, s.bState, 0};
    return true;
  }
  bool ClearStatus() override { return Note("ClearStatus"); }
  bool ReadState() override {
    Note("ReadState");
    state_ = Take(states);
    return true;
  }
  bool AbortTransfer() override { return Note("AbortTransfer"); }
  // Returns at once, so scripted poll times cost a test no real waiting.
  int32_t WaitPollTimeout() override {
    Note("WaitPollTimeout");
    return 1;
  }

  size_t Count(const std::string& name) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
  }

 private:
  bool Note(const char* name) {
    calls.emplace_back(name);
    return true;
  }
  // The queue must hold at least one answer. States {5, 2} give 5, then 2 for every later call,
  // because the last one is not popped.
  template <class T>
  static T Take(std::deque<T>& answers) {
    T value = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return value;
  }
  bool open_ = false;
};

}  // namespace tarnoset::test
