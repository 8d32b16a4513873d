#pragma once
// Pool memory with allocation tags. Every block is counted per tag, so a test
// can tell at its end that nothing leaked, and allocations can be made to fail
// on purpose to exercise the "no memory" paths.
//
// Only this allocator creates and destroys objects with raw storage; code
// above it holds pool memory in PoolPtr / PoolBytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace tarnoset::kernel {

class Kernel;

enum PoolType { NonPagedPool, PagedPool };

// A tag as the kernel shows it: four characters, the first in the low byte.
constexpr uint32_t MakeTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

class Pool {
 public:
  // Requests above this size fail, as an exhausted pool would.
  static constexpr size_t kDefaultLimit = 64u << 20;

  Pool() = default;
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Zero-filled block of `size` bytes (a unique block even for 0), or nullptr
  // when the pool is out of memory (a planned failure or above the limit).
  void* Allocate(PoolType type, size_t size, uint32_t tag);
  // Frees a block of any pool (the block records its pool). nullptr is ignored.
  static void Free(void* block);

  template <class T, class... Args>
  T* New(uint32_t tag, Args&&... args) {
    void* block = Allocate(NonPagedPool, sizeof(T), tag);
    if (block == nullptr) return nullptr;
    return ::new (block) T(std::forward<Args>(args)...);
  }
  template <class T>
  static void Delete(T* object) {
    if (object == nullptr) return;
    object->~T();
    Free(object);
  }

  // Blocks not yet freed, in all or with one tag.
  size_t Outstanding() const;
  size_t Outstanding(uint32_t tag) const;
  // Allocations made so far with `tag` (failed ones not counted).
  uint64_t Allocations(uint32_t tag) const;

  // Makes `count` allocations with `tag` fail after `skip` more succeed. A
  // `size` other than 0 restricts the plan to requests of that size.
  void FailAllocations(uint32_t tag, uint32_t skip, uint32_t count = 1, size_t size = 0);
  void SetLimit(size_t bytes);

 private:
  struct Plan {
    uint32_t tag = 0;
    size_t size = 0;
    uint32_t skip = 0;
    uint32_t count = 0;
  };
  mutable std::mutex mutex_;
  std::map<uint32_t, size_t> outstanding_;
  std::map<uint32_t, uint64_t> allocations_;
  Plan plan_;
  size_t limit_ = kDefaultLimit;
};

// The kernel's pool services.
void* ExAllocatePoolWithTag(Kernel& kernel, PoolType type, size_t size, uint32_t tag);
void ExFreePool(void* block);

struct PoolDeleter {
  template <class T>
  void operator()(T* object) const {
    Pool::Delete(object);
  }
};
struct PoolBytesDeleter {
  void operator()(uint8_t* block) const { Pool::Free(block); }
};
template <class T>
using PoolPtr = std::unique_ptr<T, PoolDeleter>;
using PoolBytes = std::unique_ptr<uint8_t, PoolBytesDeleter>;

// Raw pool bytes owned by the caller; empty on no memory.
PoolBytes AllocateBytes(Kernel& kernel, PoolType type, size_t size, uint32_t tag);

}  // namespace tarnoset::kernel
