/*
 * Builds an in-memory flash, a handset on it and a pty server, in that order, then runs the
 * server's loop on a thread that must be joined before the objects it uses are destroyed.
 */
#include "sim/served_handset.h"

namespace tarnoset::sim {

ServedHandset::ServedHandset(const ChipModel& chip, const std::vector<uint32_t>& badBlocks, ServeOptions options) {
  std::unique_ptr<FlashImage> image = FlashImage::CreateInMemory(chip, badBlocks, error_);
  if (!image) return;
  handset_ = std::make_unique<Handset>(std::make_unique<NandFlash>(std::move(image)));
  server_ = std::make_unique<PtyServer>(*handset_, options);
  if (!server_->Open(error_)) return;
  started_ = true;
  thread_ = std::thread([this] {
    std::string error;
    server_->Run(stop_.Fd(), error);
  });
}

ServedHandset::~ServedHandset() {
  stop_.Request();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnoset::sim
