#pragma once
// A real pseudo-terminal: the code under test opens the slave by its path,
// the test plays the device on the master side.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset::test {

class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Path() const { return path_; }
  int Slave() const { return slave_; }

  void Write(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  // What arrived at the device within `ms` (at most `n` bytes, fewer when
  // the line went quiet).
  std::vector<uint8_t> Read(size_t n, int ms = 2000) const {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      uint8_t chunk[4096];
      const ssize_t r = read(master_, chunk, std::min(sizeof chunk, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), chunk, chunk + r);
    }
    return out;
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace tarnoset::test
