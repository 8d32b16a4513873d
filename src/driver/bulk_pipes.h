#pragma once
// The second-stage device's driver: a small function driver beside Orvask
// for the device the handset becomes once its RAM loader runs (one vendor
// interface with a bulk IN and a bulk OUT endpoint; 1209:0002 by default).
// It registers the second-stage interface class and serves two files below
// the interface path:
//
//   <path>\PIPE00   bulk IN  (handset to host): read
//   <path>\PIPE01   bulk OUT (host to handset): write
//
// Bytes pass unchanged. Each pipe opens once at a time (not shared); the
// interface path itself opens too (to see that the device answers) and moves
// no data. A read or write is one bulk transfer and completes when the
// transfer ends: STATUS_SUCCESS with the bytes moved (a read may be short),
// STATUS_IO_TIMEOUT when the read's time limit passed first,
// STATUS_CANCELLED when it was cancelled, STATUS_DEVICE_NOT_CONNECTED when
// the device went, STATUS_UNSUCCESSFUL when the endpoint stalled.
//
// The read pipe carries one read at a time (a second one meanwhile:
// STATUS_DEVICE_BUSY). The write pipe takes up to four writes under way: a
// write pends, its transfer sent at once behind those still going, and the
// transfers go on the bus in the order the writes came. A write has no time
// limit of the driver's: its sender (sending overlapped) waits for it within
// its own and cancels. A write that ends early, failed, cancelled or cut off
// by the removal, is withdrawn from the device before its request completes,
// and the writes behind it end as cancelled (their bytes must not follow a
// gap): nothing of them is left pending.
//
// Reads and writes are direct I/O: a write's transfer carries the writer's
// own bytes and a read is filled in place, so a writer sending overlapped
// keeps its bytes alive and unchanged until its write has completed (see
// IoManager::StartWrite). Whatever ends a write, the transfer below is over
// before the write completes.
//
// The read pipe can keep reads posted ahead: the sender of a command
// announces the reads its answer comes in (IOCTL_PIPE_READ_AHEAD, before the
// command goes out); the first of them are posted behind the next write on
// the write pipe (the command, while it is on the bus) and the reads keep up
// to eight posted, so that the bus carries the next piece while the host
// takes the last. Their bytes are kept, in the order they came, and handed
// to the reads that follow; a read that finds nothing kept waits for the
// oldest transfer, or posts one of its own length. A read that ends early
// (its time limit, a cancel, the device going) withdraws every transfer
// still under way on the file before it completes; bytes that came before a
// transfer ended stay for the next read (at the time limit, they are this
// read's). A cancel returns once everything is withdrawn; closing the file
// drops what is kept.

#include <cstdint>

#include "kernel/kernel.h"

namespace tarnoset::bulkpipes {

using kernel::NTSTATUS;

// {8e120c45-4968-4188-ba19-9a82361c8fa8}
inline const kernel::Guid kSecondStageInterfaceClass{
    0x8e120c45, 0x4968, 0x4188, {0xba, 0x19, 0x9a, 0x82, 0x36, 0x1c, 0x8f, 0xa8}};

inline constexpr const char* kDriverName = "\\Driver\\BulkPipes";
inline constexpr const char* kRegistryPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\BulkPipes";
inline constexpr const char* kDefaultHardwareId = "USB\\VID_1209&PID_0002";
inline constexpr const char* kReadPipeName = "PIPE00";
inline constexpr const char* kWritePipeName = "PIPE01";

constexpr uint32_t PipeCode(uint32_t function) {
  return kernel::CTL_CODE(kernel::FILE_DEVICE_UNKNOWN, function, kernel::METHOD_BUFFERED, kernel::FILE_ANY_ACCESS);
}
// Read pipe only. Input: 4 bytes, little-endian: the time limit in ms of
// each later read on this file; 0 ends a read that does not complete at
// once; 0xFFFFFFFF waits without limit (the default).
constexpr uint32_t IOCTL_PIPE_SET_TIMEOUT = PipeCode(0x900);
// Ends the transfers in progress on this file, if any, and returns once they
// have ended; no lasting effect.
constexpr uint32_t IOCTL_PIPE_CANCEL = PipeCode(0x901);
// Ends the transfers in progress and every later one on this file, at once,
// until the file is closed (a run that stops).
constexpr uint32_t IOCTL_PIPE_ABORT = PipeCode(0x902);
// Read pipe only, before a command goes out. Input: 0 to 16 steps of 8
// bytes, little-endian: a count and a length (1..65536): the command's answer
// comes as `count` reads of `length` bytes, step after step. Reads still
// posted for an earlier answer are withdrawn first (what they brought stays
// for the next read). STATUS_DEVICE_BUSY (nothing posted) while bytes of an
// earlier answer are still kept.
constexpr uint32_t IOCTL_PIPE_READ_AHEAD = PipeCode(0x903);

inline constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

constexpr NTSTATUS STATUS_IO_TIMEOUT = kernel::MakeStatus(0xC00000B5);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = kernel::MakeStatus(0xC0000043);
constexpr NTSTATUS STATUS_DEVICE_BUSY = kernel::MakeStatus(0x80000011);

NTSTATUS DriverEntry(kernel::DriverObject* driver, const kernel::UnicodeString& registryPath);

}  // namespace tarnoset::bulkpipes
