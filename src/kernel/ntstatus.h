/*
 * Defines status values and the constexpr tests that sort them by severity, which callers use to
 * branch on a result without knowing each code.
 */
#pragma once
// NTSTATUS: the signed 32-bit result of every kernel service and driver
// routine. Severity is in the top two bits: 00 success, 01 information,
// 10 warning, 11 error.

#include <cstdint>

namespace tarnoset::kernel {

using NTSTATUS = int32_t;

// Codes with the top bit set do not fit a signed literal; the cast makes them negative, so
// 0xC0000001 becomes -1073741823.
constexpr NTSTATUS MakeStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_WAIT_0 = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// Positive, so NT_SUCCESS accepts it: a caller that must know whether a request has finished has
// to compare with this value.
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = MakeStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeStatus(0xC0000016);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = MakeStatus(0xC000009D);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = MakeStatus(0xC0000182);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = MakeStatus(0xC00002B6);

// Covers success and information. A warning fails this test and NT_ERROR too, so the two are not
// opposites.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The shift is done unsigned; a signed one would extend the sign, giving -2 for a warning instead
// of 2.
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

}  // namespace tarnoset::kernel
