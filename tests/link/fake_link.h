#pragma once
// A TargetLink whose far end is a byte queue the test fills before the
// exchange: an answer that is not there counts as missing at once (with the
// limit recorded), so failure points need no waiting. Stale bytes stand for
// what a serial port held before the command. Every operation is
// logged in order ("purge", "command 8", "data 65536", "read 64 3000",
// "wait 79 1000"), with the frames and data kept for checks. Of kind serial
// or USB, for the exchanges' two branches. A hook sees each command as it
// is sent, and the reads can be made to see a stop.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/target_protocol.h"

namespace tarnoset::test {

class FakeLink : public TargetLink {
 public:
  explicit FakeLink(LinkKind kind) : kind_(kind) {}

  LinkKind Kind() const override { return kind_; }

  void ExpectAnswer(std::span<const AnswerStep> shape) override { expected_.assign(shape.begin(), shape.end()); }
  int32_t SendCommand(const FrameBytes& frame) override {
    answers.push_back(expected_);
    expected_.clear();
    frames.push_back(frame);
    log.push_back("command " + std::to_string(CommandFrame::Unpack(frame).code));
    if (onCommand) onCommand(CommandFrame::Unpack(frame));
    return failCommand ? failCode : kLinkDone;
  }
  int32_t WriteData(const uint8_t* bytes, size_t n) override {
    data.emplace_back(bytes, bytes + n);
    log.push_back("data " + std::to_string(n));
    if (failDataPiece >= 0 && static_cast<int>(data.size()) - 1 == failDataPiece) return failCode;
    return kLinkDone;
  }
  // Pieces posted are held until they are waited for: only then do they go
  // (as data); a drop withdraws those still held.
  void PostData(const uint8_t* bytes, size_t n) override {
    posted.emplace_back(bytes, bytes + n);
    log.push_back("post " + std::to_string(n));
  }
  int32_t WaitData() override {
    if (posted.empty()) return kLinkNotDone;
    const std::vector<uint8_t> piece = std::move(posted.front());
    posted.pop_front();
    return WriteData(piece.data(), piece.size());
  }
  void DropData() override {
    log.push_back("drop " + std::to_string(posted.size()));
    posted.clear();
  }
  int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) override {
    log.push_back("read " + std::to_string(n) + " " + std::to_string(limitMs));
    if (stopped && stopped()) return kLinkNotDone;
    TakeStale();
    if (input.size() < n) return kLinkNotDone;
    for (size_t i = 0; i < n; ++i) {
      buffer[i] = input.front();
      input.pop_front();
    }
    return kLinkDone;
  }
  int32_t WaitForByte(uint8_t value, uint32_t limitMs) override {
    log.push_back("wait " + std::to_string(value) + " " + std::to_string(limitMs));
    if (stopped && stopped()) return kLinkNotDone;
    TakeStale();
    while (!input.empty()) {
      const uint8_t b = input.front();
      input.pop_front();
      if (b == value) return kLinkDone;
      if (kind_ == LinkKind::kUsb) return kLinkNotDone;  // one byte, and it must match
    }
    return kLinkNotDone;
  }
  void PurgeInput() override {
    log.push_back("purge");
    if (kind_ == LinkKind::kSerial) stale.clear();
  }
  void CancelPending() override { ++cancels; }

  void Answer(const ResponseFrame& frame) {
    const FrameBytes b = frame.Pack();
    input.insert(input.end(), b.begin(), b.end());
  }
  void Answer(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  void Answer(std::initializer_list<uint8_t> bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  // Bytes that were already queued before the exchange (a purge drops
  // them), then the answers that come after the command.
  std::deque<uint8_t> stale;
  std::deque<uint8_t> input;
  std::vector<std::string> log;
  // The answer each command was sent expecting (empty: none fixed).
  std::vector<std::vector<AnswerStep>> answers;
  std::vector<FrameBytes> frames;
  std::vector<std::vector<uint8_t>> data;  // what went, in order
  std::deque<std::vector<uint8_t>> posted;
  // Called with each command as it is sent (to answer it, or to stop the
  // run at that moment).
  std::function<void(const CommandFrame&)> onCommand;
  // When it returns true, reads and waits end at once without taking any
  // answer, as the serial port's waits do once the run is stopped.
  std::function<bool()> stopped;
  bool failCommand = false;
  int failDataPiece = -1;
  int32_t failCode = 1;
  int cancels = 0;

 private:
  void TakeStale() {
    input.insert(input.begin(), stale.begin(), stale.end());
    stale.clear();
  }
  LinkKind kind_;
  std::vector<AnswerStep> expected_;
};

// A response frame with the magic, a status and a CRC word.
inline ResponseFrame Response(uint32_t status = 0, uint32_t crc = kNoCrc, uint16_t magic = FrameMagic) {
  ResponseFrame r;
  r.magic = magic;
  r.status = status;
  r.crc = crc;
  return r;
}

}  // namespace tarnoset::test
