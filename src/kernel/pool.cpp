/*
 * Each block is preceded by a hidden header that records its pool, size and tag, so a bare pointer
 * is enough to free it. Allocation tests the size limit, then the failure plan, then counts the
 * block and takes the memory from the C heap. One mutex per pool guards the counters, the plan and
 * the limit.
 */
#include "kernel/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"

namespace tarnoset::kernel {

namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr uint32_t kFreedMagic = 0x44454546;

// The alignment also rounds up the header's size, so the caller's block right behind it is aligned
// for any ordinary type.
struct alignas(std::max_align_t) BlockHeader {
  Pool* pool;
  size_t size;
  uint32_t tag;
  uint32_t magic;
};

}  // namespace

void* Pool::Allocate(PoolType, size_t size, uint32_t tag) {
  {
    std::lock_guard lock(mutex_);
    if (size > limit_) return nullptr;
    // With skip 1 and count 2, the first matching request succeeds, the next two fail, and the
    // plan is then spent. Requests over the limit return earlier and do not use it up.
    if (plan_.count > 0 && plan_.tag == tag && (plan_.size == 0 || plan_.size == size)) {
      if (plan_.skip > 0) {
        --plan_.skip;
      } else {
        --plan_.count;
        return nullptr;
      }
    }
    // Counted before the memory is taken, so that the lock is not held during calloc; a failure
    // there takes both counts back.
    ++outstanding_[tag];
    ++allocations_[tag];
  }
  auto* header = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (header == nullptr) {
    std::lock_guard lock(mutex_);
    --outstanding_[tag];
    --allocations_[tag];
    return nullptr;
  }
  header->pool = this;
  header->size = size;
  header->tag = tag;
  header->magic = kLiveMagic;
  return header + 1;
}

void Pool::Free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    std::fprintf(stderr, "kernel: pool block %p freed twice or never allocated\n", block);
    std::abort();
  }
  header->magic = kFreedMagic;
  // The pool must outlive its blocks, because its counters are updated here.
  Pool* pool = header->pool;
  {
    std::lock_guard lock(pool->mutex_);
    --pool->outstanding_[header->tag];
  }
  std::free(header);
}

size_t Pool::Outstanding() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const auto& [tag, count] : outstanding_) total += count;
  return total;
}

size_t Pool::Outstanding(uint32_t tag) const {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(tag);
  return it == outstanding_.end() ? 0 : it->second;
}

uint64_t Pool::Allocations(uint32_t tag) const {
  std::lock_guard lock(mutex_);
  auto it = allocations_.find(tag);
  return it == allocations_.end() ? 0 : it->second;
}

void Pool::FailAllocations(uint32_t tag, uint32_t skip, uint32_t count, size_t size) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier plan whole; a count of 0 switches planned failures off.
  plan_ = Plan{tag, size, skip, count};
}

void Pool::SetLimit(size_t bytes) {
  std::lock_guard lock(mutex_);
  // Applies to the size of each later request, not to the total in use.
  limit_ = bytes;
}

void* ExAllocatePoolWithTag(Kernel& kernel, PoolType type, size_t size, uint32_t tag) {
  return kernel.pool().Allocate(type, size, tag);
}

void ExFreePool(void* block) { Pool::Free(block); }

PoolBytes AllocateBytes(Kernel& kernel, PoolType type, size_t size, uint32_t tag) {
  return PoolBytes(static_cast<uint8_t*>(kernel.pool().Allocate(type, size, tag)));
}

}  // namespace tarnoset::kernel
