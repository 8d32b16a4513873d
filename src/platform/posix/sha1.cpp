#include <openssl/evp.h>

#include <algorithm>

#include "platform/sha1.h"

namespace tarnoset {

struct Sha1::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  ok_ = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha1(), nullptr) == 1;
}

Sha1::~Sha1() = default;

void Sha1::Update(std::span<const uint8_t> data) {
  if (!ok_ || data.empty()) return;
  ok_ = EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
}

bool Sha1::Finish(Sha1Digest& digest) {
  digest.fill(0);
  if (!ok_) return false;
  ok_ = false;
  unsigned int size = 0;
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &size) != 1 || size != digest.size()) return false;
  std::copy(out.begin(), out.begin() + digest.size(), digest.begin());
  return true;
}

}  // namespace tarnoset
