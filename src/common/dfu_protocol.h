#pragma once
// The DFU 1.1 class requests, device states and status codes, in the
// document's own words. The driver, the emulator's DFU device and the DFU
// client all use these, so one name means one value everywhere.

#include <cstdint>

namespace tarnoset {

enum class DfuState : uint8_t {
  appIDLE = 0,
  appDETACH = 1,
  dfuIDLE = 2,
  dfuDNLOAD_SYNC = 3,
  dfuDNBUSY = 4,
  dfuDNLOAD_IDLE = 5,
  dfuMANIFEST_SYNC = 6,
  dfuMANIFEST = 7,
  dfuMANIFEST_WAIT_RESET = 8,
  dfuUPLOAD_IDLE = 9,
  dfuERROR = 10,
};

enum class DfuStatus : uint8_t {
  OK = 0x00,
  errTARGET = 0x01,
  errFILE = 0x02,
  errWRITE = 0x03,
  errERASE = 0x04,
  errCHECK_ERASED = 0x05,
  errPROG = 0x06,
  errVERIFY = 0x07,
  errADDRESS = 0x08,
  errNOTDONE = 0x09,
  errFIRMWARE = 0x0A,
  errVENDOR = 0x0B,
  errUSBR = 0x0C,
  errPOR = 0x0D,
  errUNKNOWN = 0x0E,
  errSTALLEDPKT = 0x0F,
};

// Class requests (bRequest of a class request to the DFU interface).
enum DfuRequest : uint8_t {
  DFU_DETACH = 0,
  DFU_DNLOAD = 1,
  DFU_UPLOAD = 2,
  DFU_GETSTATUS = 3,
  DFU_CLRSTATUS = 4,
  DFU_GETSTATE = 5,
  DFU_ABORT = 6,
};

// UPLOAD, GETSTATUS and GETSTATE carry data from the device to the host.
constexpr bool DfuRequestIsIn(uint8_t request) {
  return request == DFU_UPLOAD || request == DFU_GETSTATUS || request == DFU_GETSTATE;
}

// Bytes of the GETSTATUS answer: bStatus, bwPollTimeout (3 bytes, little
// endian), bState, iString.
inline constexpr uint32_t kDfuStatusBytes = 6;

}  // namespace tarnoset
