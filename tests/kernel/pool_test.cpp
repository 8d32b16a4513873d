/*
 * Checks a kernel's pool by its counters: blocks are taken through AllocateBytes or Pool::New,
 * then Outstanding and Allocations are read back, by tag or in total. Owning pointers return the
 * blocks, so a count falls when a pointer is reset or leaves scope. Each test that allocates
 * builds its own Kernel, so counts, limits and planned failures do not carry over.
 */
#include "kernel/pool.h"

#include <gtest/gtest.h>

#include "kernel/kernel.h"

namespace tarnoset::kernel {
namespace {

constexpr uint32_t kTag = MakeTag("Wdm ");

TEST(Pool, TagIsFourCharactersLowByteFirst) { EXPECT_EQ(kTag, 0x206D6457u); }

TEST(Pool, CountsBlocksPerTagUntilFreedAndZeroFillsThem) {
  Kernel kernel;
  PoolBytes a = AllocateBytes(kernel, NonPagedPool, 16, kTag);
  // A request for zero bytes must still yield a counted block with an address of its own.
  PoolBytes b = AllocateBytes(kernel, PagedPool, 0, kTag);
  PoolBytes c = AllocateBytes(kernel, NonPagedPool, 8, MakeTag("Othr"));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a.get(), b.get());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.get()[i], 0);
  EXPECT_EQ(kernel.pool().Outstanding(kTag), 2u);
  EXPECT_EQ(kernel.pool().Outstanding(), 3u);
  a.reset();
  EXPECT_EQ(kernel.pool().Outstanding(kTag), 1u);
  // A running total: freeing a took Outstanding from 2 to 1, but both requests under kTag still
  // count here.
  EXPECT_EQ(kernel.pool().Allocations(kTag), 2u);
}

TEST(Pool, PlannedFailuresHitOnlyTheirTagSizeAndCount) {
  Kernel kernel;
  Pool& pool = kernel.pool();
  // Let one matching request through, then fail two, counting only 80-byte requests under kTag.
  pool.FailAllocations(kTag, 1, 2, 80);
  EXPECT_NE(AllocateBytes(kernel, NonPagedPool, 80, MakeTag("Othr")), nullptr);  // other tag
  EXPECT_NE(AllocateBytes(kernel, NonPagedPool, 24, kTag), nullptr);             // other size
  EXPECT_NE(AllocateBytes(kernel, NonPagedPool, 80, kTag), nullptr);             // skipped
  EXPECT_EQ(AllocateBytes(kernel, NonPagedPool, 80, kTag), nullptr);
  EXPECT_EQ(AllocateBytes(kernel, NonPagedPool, 80, kTag), nullptr);
  EXPECT_NE(AllocateBytes(kernel, NonPagedPool, 80, kTag), nullptr);  // plan used up
  // Each successful block above was a temporary, freed at the end of its own statement.
  EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST(Pool, RequestsAboveTheLimitFail) {
  Kernel kernel;
  EXPECT_EQ(AllocateBytes(kernel, NonPagedPool, Pool::kDefaultLimit + 1, kTag), nullptr);
  EXPECT_EQ(AllocateBytes(kernel, NonPagedPool, SIZE_MAX, kTag), nullptr);
  kernel.pool().SetLimit(100);
  EXPECT_EQ(AllocateBytes(kernel, NonPagedPool, 101, kTag), nullptr);
  EXPECT_NE(AllocateBytes(kernel, NonPagedPool, 100, kTag), nullptr);
}

TEST(Pool, ObjectsAreConstructedAndDestroyedInPoolMemory) {
  Kernel kernel;
  struct Counted {
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() { --*alive_; }
    int* alive_;
  };
  int alive = 0;
  {
    PoolPtr<Counted> object(kernel.pool().New<Counted>(kTag, &alive));
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(kernel.pool().Outstanding(kTag), 1u);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(kernel.pool().Outstanding(kTag), 0u);
}

}  // namespace
}  // namespace tarnoset::kernel
