// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "platform/sha1.h"

namespace tarnoset {

// BCrypt keeps the hash object in memory the caller gives; the algorithm
// handle is opened per digest (digests are few: one per image file).
struct Sha1::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::unique_ptr<UCHAR[]> object;

  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

namespace {
bool Succeeded(NTSTATUS status) { return status >= 0; }
}  // namespace

Sha1::Sha1() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&s.alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return;
  DWORD object_size = 0;
  ULONG got = 0;
  if (!Succeeded(BCryptGetProperty(s.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                   sizeof object_size, &got, 0))) {
    return;
  }
  s.object = std::make_unique<UCHAR[]>(object_size);
  ok_ = Succeeded(BCryptCreateHash(s.alg, &s.hash, s.object.get(), object_size, nullptr, 0, 0));
}

Sha1::~Sha1() = default;

void Sha1::Update(std::span<const uint8_t> data) {
  // BCryptHashData takes a ULONG length: feed larger spans in pieces.
  constexpr size_t kMost = std::numeric_limits<ULONG>::max();
  while (ok_ && !data.empty()) {
    const size_t n = data.size() < kMost ? data.size() : kMost;
    ok_ = Succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0));
    data = data.subspan(n);
  }
}

bool Sha1::Finish(Sha1Digest& digest) {
  digest.fill(0);
  if (!ok_) return false;
  ok_ = false;
  if (!Succeeded(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    digest.fill(0);
    return false;
  }
  return true;
}

}  // namespace tarnoset
