#pragma once
// SHA-1 over pieces of data: OpenSSL's EVP on Linux, Windows CNG (BCrypt) on
// Windows. One digest at a time per object; not copyable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnoset {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // False once anything failed (the library refused a step); the object
  // then stays failed and Finish gives false.
  bool Ok() const { return ok_; }
  void Update(std::span<const uint8_t> data);
  // Ends the digest. False when any step failed; the digest is then zero.
  bool Finish(Sha1Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

}  // namespace tarnoset
