/*
 * Checks arena pools through the public macros and functions and by reading pool and chunk fields
 * directly. The fixture supplies a pool of 256-byte chunks aligned to 8, which makes the chunk
 * counts below predictable. Tests that need another chunk size or alignment build a local pool and
 * finish it themselves.
 */
#include "platform/runtime/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/runtime/errors.h"

namespace {

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { PL_InitArenaPool(&pool_, "test", 256, 8); }
  void TearDown() override { PL_FinishArenaPool(&pool_); }

  // Wraps the statement macro so that an allocation can stand inside an expression.
  void* Alloc(PRUword n) {
    void* p;
    PL_ARENA_ALLOCATE(p, &pool_, n);
    return p;
  }

  // Counts from the link after the anchor, so an unused pool gives 0.
  int ChunkCount() const {
    int n = 0;
    for (PLArena* a = pool_.first.next; a != nullptr; a = a->next) ++n;
    return n;
  }

  PLArenaPool pool_;
};

TEST_F(ArenaTest, AllocationsAreAlignedAndAdvanceTheFreePointer) {
  for (PRUint32 align : {1u, 4u, 8u, 16u, 64u}) {
    PLArenaPool pool;
    PL_InitArenaPool(&pool, "align", 512, align);
    EXPECT_EQ(pool.mask, align - 1);
    for (PRUword size : {1, 3, 5, 8, 13, 100}) {
      void* p;
      PL_ARENA_ALLOCATE(p, &pool, size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << "align " << align << " size " << size;
      std::memset(p, 0xab, size);
      // 13 bytes at alignment 8 move the pointer by 16; at alignment 1 the mask is 0 and they move
      // it by 13.
      EXPECT_EQ(pool.current->avail, reinterpret_cast<PRUword>(p) + PL_ARENA_ALIGN(&pool, size));
    }
    PL_FinishArenaPool(&pool);
  }
  // Alignment 0 (and a non-power of two) mean 8.
  PLArenaPool pool;
  PL_InitArenaPool(&pool, "default", 512, 0);
  EXPECT_EQ(pool.mask, 7u);
  PL_FinishArenaPool(&pool);
}

TEST_F(ArenaTest, GrowsAcrossChunksAndKeepsEarlierData) {
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 40; ++i) {
    auto* p = static_cast<unsigned char*>(Alloc(40));
    ASSERT_NE(p, nullptr);
    std::memset(p, i, 40);
    blocks.push_back(p);
  }
  // Six 40-byte blocks fill 240 of 256 bytes, so 40 blocks take 7 chunks; the bound computes to 6.
  EXPECT_GE(ChunkCount(), 40 * 40 / 256);
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) ASSERT_EQ(blocks[i][j], i);
  }
  // A request above the chunk size gets a chunk of its own.
  auto* big = static_cast<unsigned char*>(Alloc(10000));
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 10000);
  EXPECT_GE(pool_.current->limit - pool_.current->base, 10000u);
}

TEST_F(ArenaTest, ReleaseToMarkInTheSameChunkReusesTheAddress) {
  Alloc(16);
  void* mark = PL_ARENA_MARK(&pool_);
  void* first = Alloc(8);
  Alloc(8);
  Alloc(8);
  EXPECT_EQ(first, mark);
  PL_ARENA_RELEASE(&pool_, mark);
  EXPECT_EQ(Alloc(8), first);
}

TEST_F(ArenaTest, ReleaseToMarkAcrossChunksFreesLaterChunks) {
  Alloc(100);
  int chunksAtMark = ChunkCount();
  void* mark = PL_ARENA_MARK(&pool_);
  // 100 rounds to 104, two to a chunk: with the block before the mark, 21 blocks spread over 11
  // chunks.
  for (int i = 0; i < 20; ++i) Alloc(100);
  EXPECT_GT(ChunkCount(), chunksAtMark);
  PL_ARENA_RELEASE(&pool_, mark);
  EXPECT_EQ(ChunkCount(), chunksAtMark);
  EXPECT_EQ(reinterpret_cast<void*>(pool_.current->avail), mark);
  // A mark of the empty pool releases everything.
  PLArenaPool pool;
  PL_InitArenaPool(&pool, "empty", 64, 8);
  // This mark equals the anchor's base and limit, so the release below depends on the inclusive
  // range test.
  void* start = PL_ARENA_MARK(&pool);
  for (int i = 0; i < 10; ++i) {
    void* p;
    PL_ARENA_ALLOCATE(p, &pool, 50);
    ASSERT_NE(p, nullptr);
  }
  PL_ARENA_RELEASE(&pool, start);
  EXPECT_EQ(pool.first.next, nullptr);
  EXPECT_EQ(pool.current, &pool.first);
  PL_FinishArenaPool(&pool);
  // A mark from elsewhere changes nothing.
  int before = ChunkCount();
  int outside = 0;
  PL_ArenaRelease(&pool_, reinterpret_cast<char*>(&outside));
  EXPECT_EQ(ChunkCount(), before);
}

TEST_F(ArenaTest, GrowInPlaceOrByCopy) {
  auto* p = static_cast<char*>(Alloc(10));
  std::memcpy(p, "abcdefghij", 10);
  // Last block with room: grows in place.
  char* q = static_cast<char*>(PL_ArenaGrow(&pool_, p, 10, 20));
  EXPECT_EQ(q, p);
  // Sizes are rounded before comparing: 10 occupies 16 bytes, and 30 occupies 32.
  EXPECT_EQ(pool_.current->avail, reinterpret_cast<PRUword>(p) + 32);
  // Not the last block any more: moved, contents kept.
  Alloc(8);
  char* r = static_cast<char*>(PL_ArenaGrow(&pool_, q, 30, 10));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, q);
  EXPECT_EQ(std::memcmp(r, "abcdefghij", 10), 0);
  // Growing beyond the chunk moves it into a new chunk.
  char* s = static_cast<char*>(PL_ArenaGrow(&pool_, r, 40, 1000));
  // r was the last block, but 1040 bytes exceed the room left from its start, so it had to be
  // copied.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::memcmp(s, "abcdefghij", 10), 0);
}

TEST_F(ArenaTest, AbsurdSizesFailWithoutWrapping) {
  PR_SetError(0, 0);
  // Adding the mask wraps this to a rounded size of 0; the macro's first comparison catches that
  // and leaves the refusal to PL_ArenaAllocate.
  EXPECT_EQ(Alloc(~static_cast<PRUword>(0) - 3), nullptr);
  EXPECT_EQ(PR_GetError(), PR_OUT_OF_MEMORY_ERROR);
  EXPECT_EQ(Alloc(~static_cast<PRUword>(0) / 2), nullptr);
  // A refused request leaves the pool untouched, so a normal one still succeeds.
  EXPECT_NE(Alloc(8), nullptr);
}

TEST_F(ArenaTest, FreeEmptiesThePoolForReuse) {
  // A 200-byte block leaves 56 bytes in its chunk, so each pass opens a new one.
  for (int i = 0; i < 10; ++i) Alloc(200);
  PL_ClearArenaPool(&pool_, 0);
  PL_FreeArenaPool(&pool_);
  EXPECT_EQ(ChunkCount(), 0);
  EXPECT_NE(Alloc(8), nullptr);
}

}  // namespace
