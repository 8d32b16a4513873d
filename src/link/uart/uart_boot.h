#pragma once
// The serial boot: opening the port, catching the handset's boot ROM,
// preparing it, and copying the RAM loader into it with the ROM's
// single-letter requests (BootRomRequest: one ASCII letter and its argument
// bytes, written as one piece, answered by 'O' or by raw bytes).
//
// All steps run on the run's worker thread on a port whose stop descriptor
// is set; every wait ends at once on a stop and then fails its step.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "link/boot_rom_request.h"
#include "link/loader_image.h"
#include "link/uart/serial_port.h"

namespace tarnoset {

inline constexpr size_t kLoadPieceBytes = 256;  // 64 words per 'L'

using StatusSink = std::function<void(const std::string& text)>;

// Opens the named port ("COMn" or a device path) at 115200 8N1, then sets
// the boot ROM's 115200 8E1, purges the input and enlarges both queues to
// 64 KB. 0; -3001 with the status "Open COMPort Fail" when the name is out
// of range or the device cannot be opened (absent, not a terminal, in use);
// -3003 with "Set CommState Error!" when no handle is left.
int32_t OpenPort(SerialPort& port, const std::string& portName, const StatusSink& showStatus);

// Purges the input and closes the port. 0.
int32_t ClosePort(SerialPort& port);

// ConnectBootRom: no 0x81 came within its limit.
inline constexpr int32_t kBootRomSilent = 2;

// Waits for the ROM's 0x81 among the arriving bytes (taken in groups of up
// to 9, the rest dropped), answers 'D' ahead of any output and waits
// 1000 ms for its echo. 0 when echoed, 1 when not, 1 (the stop flag) when
// stopped, kBootRomSilent when `limitMs` (0: no limit) passed first.
int32_t ConnectBootRom(SerialPort& port, uint32_t limitMs = 0);

// The eight preparation requests in order; 0, or 2001/2002/2003 for the
// first that went unanswered. Answers are read and dropped.
int32_t PrepareBootRom(SerialPort& port);

// Address 0, the image in loads of up to 256 bytes (count byte n/4 - 1),
// address 0 again, then 'J' without waiting. 0; 2002 an address request,
// 2003 a load unacknowledged within 1000 ms.
int32_t SendRamLoaderImage(SerialPort& port, std::span<const uint8_t> image);

// LoadRamLoaderImage(152, `folder`) then SendRamLoaderImage: 0, 1001..1003,
// 2002, 2003.
int32_t SendRamLoader(SerialPort& port, const std::string& folder);

}  // namespace tarnoset
