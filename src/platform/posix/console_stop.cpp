/*
 * Blocks SIGINT and SIGTERM for the object's lifetime and makes them readable through a signalfd
 * instead.
 */
#include "platform/console_stop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>

namespace tarnoset::platform {

ConsoleStop::ConsoleStop() {
  static_assert(sizeof(sigset_t) <= sizeof saved_ && alignof(sigset_t) <= 8);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  // Without the block, a signal would still take its normal action and end the process instead of
  // waiting for the descriptor.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::memcpy(saved_, &previous, sizeof previous);
  const int fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd >= 0) native_ = fd;
}

ConsoleStop::~ConsoleStop() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
  sigset_t previous;
  std::memcpy(&previous, saved_, sizeof previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ConsoleStop::Take() {
  if (native_ == kNone) return;
  signalfd_siginfo info{};
  // The descriptor is blocking: with no request pending, this read waits for the next one.
  [[maybe_unused]] const ssize_t n = read(static_cast<int>(native_), &info, sizeof info);
}

}  // namespace tarnoset::platform
