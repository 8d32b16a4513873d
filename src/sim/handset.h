#pragma once
// One emulated handset: NAND flash, boot ROM and RAM loader behind one
// serial line. Byte-driven and clock-driven only: whoever owns the line
// (a pty server, or a test) feeds what arrived, runs the timers, and takes
// what is ready to go out. Not thread-safe; one owner at a time.

#include <cstdint>
#include <memory>

#include "sim/boot_rom.h"
#include "sim/handset_io.h"
#include "sim/nand_flash.h"
#include "sim/ram_loader.h"

namespace tarnoset::sim {

class Handset {
 public:
  explicit Handset(std::unique_ptr<NandFlash> flash)
      : flash_(std::move(flash)),
        rom_(std::make_unique<BootRom>(io_)),
        loader_(std::make_unique<RamLoader>(io_, *flash_)) {}

  // Switches the handset on at `at`; it announces itself `delayMs` later.
  void PowerOn(Nanos at, uint32_t delayMs = 0) { rom_->PowerOn(at, delayMs); }
  // Switches it off and on again: the boot ROM starts afresh (nothing
  // loaded, 115200 8E1, announcing), the loader is gone, what was waiting
  // to go out is lost and the request counts start again; the flash keeps
  // what it holds and the injected faults stay.
  void PowerCycle(Nanos at, uint32_t delayMs = 0);

  // Hands over bytes from the host. Byte i finished arriving at
  // first + i x step (step 0: all at once).
  void Feed(const uint8_t* data, size_t n, Nanos first, Nanos step);

  // The next moment Tick has something to do (INT64_MAX: none).
  Nanos NextTimer() const { return rom_->NextTimer(); }
  void Tick(Nanos now) { rom_->Tick(now); }

  // Bytes for the host, in order, each chunk not before its `ready` time.
  std::deque<TxChunk>& Output() { return io_.tx; }
  // Drops everything waiting to go out (the host has gone away).
  void DiscardOutput() { io_.tx.clear(); }

  const LineSetting& Line() const { return io_.line; }
  bool LoaderRunning() const { return loader_->Running(); }
  bool RomConnected() const { return rom_->Connected(); }
  bool Silent() const { return io_.silent; }

  NandFlash& Flash() { return *flash_; }
  const BootRom& Rom() const { return *rom_; }

  // In-process control.
  HandsetFaults& Faults() { return io_.faults; }
  void SetEventSink(EventSink sink) { io_.events = std::move(sink); }
  void SetWarningSink(std::function<void(const std::string&)> sink) { io_.warn = std::move(sink); }
  // The handset is pulled off the line: nothing more goes out or is taken.
  void Unplug() { io_.silent = true; }

 private:
  HandsetIo io_;
  std::unique_ptr<NandFlash> flash_;
  std::unique_ptr<BootRom> rom_;
  std::unique_ptr<RamLoader> loader_;
};

}  // namespace tarnoset::sim
