#pragma once
// The RAM loader as it runs in the handset after 'J'. Serial flavour: it
// greets with 0xBE, then takes one 64-byte command frame at a time (with
// its data for the write commands) and answers with 'O', a response frame,
// raw data, or nothing, in the order each command fixes. USB flavour (over
// the second-stage device's bulk pipes): no greeting; response frames where
// the serial one acknowledges parameters and erases, an erase of a block
// range, ECC codes after a multi-page write instead of its CRC, and
// CMD_INIT_SDI.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/handset_io.h"
#include "sim/nand_flash.h"

namespace tarnoset::sim {

inline constexpr uint16_t kFrameMagic = 0xAA55;
inline constexpr size_t kFrameBytes = 64;
inline constexpr size_t kManagerBlockBytes = 4108;
inline constexpr uint32_t kManagerBlockMagic = 0x01020304;
// A frame announcing more data than this is taken as garbage: no host
// sends more than one raw block of the largest chip in one command.
inline constexpr uint32_t kMaxPayload = 1u << 20;
inline constexpr Nanos kStartSignalDelay = 50 * kNanosPerMs;

// Command codes the loader knows.
enum LoaderCommand : uint16_t {
  CMD_SET_BAUD_RATE = 4,
  CMD_READ_NAND_ID = 5,
  CMD_SET_NAND_PARAM = 6,
  CMD_GET_IBT = 7,
  CMD_WRITE_MULTI_PAGE = 8,
  CMD_WRITE_BLOCK_SP = 9,
  CMD_ERASE_BLOCK = 10,
  CMD_READ_BLOCK = 11,
  CMD_READ_PAGE = 13,
  CMD_INIT_SDI = 14,
  CMD_GET_MANAGER_BLOCK = 20,
};

// Status words of the loader's response frames.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusFlashFailed = 1;
inline constexpr uint32_t kStatusBadParameters = 2;
inline constexpr uint32_t kStatusUnknownCommand = 0xE0;
inline constexpr uint32_t kStatusNoManagerBlock = 0xFF;

const char* LoaderCommandName(uint32_t code);

enum class LoaderFlavour { kSerial, kUsb };

// The 22-bit Hamming code of 256 bytes that NAND controllers compute while
// programming (SmartMedia layout, nothing inverted).
uint32_t NandEcc256(const uint8_t* data);

class RamLoader {
 public:
  RamLoader(HandsetIo& io, NandFlash& flash) : io_(io), flash_(flash) {}

  // The jump arrived at `at`. Serial: the line turns 8N1 and 0xBE follows.
  void Start(Nanos at, LoaderFlavour flavour = LoaderFlavour::kSerial);
  LoaderFlavour Flavour() const { return flavour_; }
  bool Running() const { return running_; }

  // Consumes all `n` bytes; byte i finished arriving at first + i x step.
  void Feed(const uint8_t* data, size_t n, Nanos first, Nanos step);

 private:
  enum class State { kHunt, kFrame, kData };

  void FrameComplete(Nanos at);
  void Execute(Nanos at);
  uint32_t P(int k) const;  // parameter word k (1..7)
  void Answer(nlohmann::json& event, std::vector<uint8_t> bytes, Nanos ready, bool drop);
  std::vector<uint8_t> ResponseFrame(uint32_t r1, uint32_t r2, uint32_t r3, uint32_t r4, uint32_t crc,
                                     uint32_t status) const;
  uint32_t ReadCrc(uint32_t crc);

  void DoWriteMultiPage(nlohmann::json& event, Nanos at, bool drop);
  void DoWriteBlockSp(nlohmann::json& event, Nanos at, bool drop);
  void DoReadBlock(nlohmann::json& event, Nanos at, bool drop);
  void DoReadPage(nlohmann::json& event, Nanos at, bool drop);
  void DoGetManagerBlock(nlohmann::json& event, Nanos at, bool drop);
  void DoEraseRange(nlohmann::json& event, Nanos at, bool drop);
  void DoInitSdi(nlohmann::json& event, Nanos at, bool drop);

  HandsetIo& io_;
  NandFlash& flash_;
  bool running_ = false;
  LoaderFlavour flavour_ = LoaderFlavour::kSerial;
  State state_ = State::kHunt;
  uint8_t frame_[kFrameBytes] = {};
  size_t frameFill_ = 0;
  std::vector<uint8_t> data_;
  size_t dataNeed_ = 0;
  uint32_t skipped_ = 0;
  Nanos lastByte_ = 0;
  Nanos commandAt_ = 0;
};

}  // namespace tarnoset::sim
