/*
 * Exercises the heap wrappers, the allocation-failure switch, the per-thread error code, pools and
 * the conversion hooks. Pool tests reason from addresses: where the next block lands shows
 * rounding, release and growth in place. The failure switch and the hooks are process-wide, so the
 * tests that set them also leave them off again. Most pool tests hold the pool in a unique_ptr,
 * which clears and frees it at the end of the test.
 */
#include "security/lib/util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "security/lib/util/errors.h"

namespace {

// The test switch fails exactly the n-th heap or pool allocation, as a real
// shortage would, and is off again afterwards.
TEST(Heap, FailAllocationAfterFailsTheNthAllocationOnly) {
  using Alloc = void* (*)(PLArenaPool*);
  // The order matters to the cleanup below: indexes 0 to 2 return heap blocks, 3 to 5 pool blocks
  // and 6 a whole pool.
  const Alloc kinds[] = {
      [](PLArenaPool*) { return PORT_Alloc(8); },
      [](PLArenaPool*) { return PORT_ZAlloc(8); },
      [](PLArenaPool*) { return PORT_Realloc(nullptr, 8); },
      [](PLArenaPool* pool) { return PORT_ArenaAlloc(pool, 8); },
      [](PLArenaPool* pool) { return PORT_ArenaZAlloc(pool, 8); },
      [](PLArenaPool* pool) { return static_cast<void*>(PORT_ArenaStrdup(pool, "abc")); },
      [](PLArenaPool*) { return static_cast<void*>(PORT_NewArena(2048)); },
  };
  for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
    PLArenaPool* pool = PORT_NewArena(2048);
    ASSERT_NE(pool, nullptr);
    // The pool is made before arming, so it takes no step. The two allocations that follow use
    // steps one and two, and the kind under test is the third.
    PORT_FailAllocationAfter(3);
    void* first = PORT_Alloc(4);
    void* second = PORT_ArenaAlloc(pool, 4);  // from the current chunk: counted too
    const int32_t before = port_allocFailures.load();
    // Clears the code, so that SECERR_NO_MEMORY below can only come from the failing call.
    PORT_SetError(0);
    EXPECT_EQ(kinds[k](pool), nullptr) << k;
    EXPECT_EQ(PORT_GetError(), SECERR_NO_MEMORY) << k;
    EXPECT_EQ(port_allocFailures.load(), before + 1) << k;
    // The same call again must work, as the switch went off with the one failure.
    void* after = kinds[k](pool);
    EXPECT_NE(after, nullptr) << k;
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    PORT_Free(first);
    // Pool blocks need no release of their own; they go with the pool.
    if (k < 3) PORT_Free(after);
    if (k == 6) PORT_FreeArena(static_cast<PLArenaPool*>(after), PR_FALSE);
    PORT_FreeArena(pool, PR_FALSE);
  }
  // Growing a pool block counts as an allocation; 0 turns the switch off.
  PLArenaPool* pool = PORT_NewArena(2048);
  void* block = PORT_ArenaAlloc(pool, 16);
  // Armed after the block exists, so that the growth is the very next allocation.
  PORT_FailAllocationAfter(1);
  EXPECT_EQ(PORT_ArenaGrow(pool, block, 16, 32), nullptr);
  PORT_FailAllocationAfter(2);
  // Cancels the count of 2. Had it stayed armed, the second PORT_Alloc below would return null.
  PORT_FailAllocationAfter(0);
  void* a = PORT_Alloc(1);
  void* b = PORT_Alloc(1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  PORT_Free(a);
  PORT_Free(b);
  PORT_FreeArena(pool, PR_FALSE);
}

TEST(Heap, ZeroByteRequestsGiveUsableBlocks) {
  void* a = PORT_Alloc(0);
  void* b = PORT_ZAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Writing one byte is allowed because a request for 0 is served as 1; a sanitizer build would
  // report it otherwise.
  static_cast<char*>(a)[0] = 1;
  EXPECT_EQ(static_cast<char*>(b)[0], 0);
  PORT_Free(a);
  // Length 1 matches the byte really behind the zero-size request.
  PORT_ZFree(b, 1);
  PORT_Free(nullptr);
  PORT_ZFree(nullptr, 10);
  void* c = PORT_Realloc(nullptr, 10);
  ASSERT_NE(c, nullptr);
  c = PORT_Realloc(c, 100);
  ASSERT_NE(c, nullptr);
  PORT_Free(c);
}

// The holder frees what it holds when replaced or at its end (the leak
// checker of the sanitizer build sees a text it lost) and hands a released
// text to the caller untouched.
TEST(Heap, HeapStringOwnsItsText) {
  auto copy = [](const char* text) {
    char* out = static_cast<char*>(PORT_Alloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
  };
  ks::sec::HeapString absent;
  EXPECT_EQ(absent.get(), nullptr);
  EXPECT_TRUE(absent.view().empty());
  ks::sec::HeapString text(copy("first"));
  EXPECT_EQ(text.view(), "first");
  text.reset(copy("second"));
  EXPECT_EQ(text.view(), "second");
  char* mine = text.release();
  EXPECT_EQ(text.get(), nullptr);
  EXPECT_STREQ(mine, "second");
  PORT_Free(mine);
  // Left in the holder on purpose, so that its destructor has a text to free.
  text.reset(copy("third"));
}

TEST(Errors, PerThreadCode) {
  PORT_SetError(SECERR_BAD_DER);
  // Pins the numeric value, not just the name.
  EXPECT_EQ(PORT_GetError(), -8183);
  // The new thread has its own code, so it does not see the one set here; join ends it before the
  // last check.
  std::thread([] { EXPECT_NE(PORT_GetError(), SECERR_BAD_DER); }).join();
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
}

struct PoolDeleter {
  // PR_TRUE sends these tests through the clearing branch of PORT_FreeArena as well.
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_TRUE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;

TEST(Pools, AllocationsAreRoundedToEight) {
  Pool pool(PORT_NewArena(2048));
  ASSERT_NE(pool, nullptr);
  auto* a = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 1));
  auto* b = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // 9 bytes take 16, which is why d starts 16 after c. The request for 0 still gives an address.
  auto* c = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 9));
  auto* d = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 0));
  EXPECT_EQ(c - b, 8);
  EXPECT_EQ(d - c, 16);
}

TEST(Pools, ZAllocClearsExactlyTheRequestedBytes) {
  Pool pool(PORT_NewArena(2048));
  PORT_ArenaAlloc(pool.get(), 8);  // the pool's first chunk
  void* mark = PORT_ArenaMark(pool.get());
  auto* first = static_cast<unsigned char*>(PORT_ArenaAlloc(pool.get(), 8));
  // Marks the block with a pattern that survives the release, since releasing only moves the
  // pool's position back.
  std::memset(first, 0xaa, 8);
  PORT_ArenaRelease(pool.get(), mark);
  auto* again = static_cast<unsigned char*>(PORT_ArenaZAlloc(pool.get(), 5));
  // The new block must be the old one, or the bytes checked below would prove nothing.
  ASSERT_EQ(again, first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], 0);
  // 5 is rounded up to 8, and the 3 padding bytes must still hold the pattern.
  for (int i = 5; i < 8; ++i) EXPECT_EQ(again[i], 0xaa);
}

TEST(Pools, ReleaseToMark) {
  Pool pool(PORT_NewArena(2048));
  PORT_ArenaAlloc(pool.get(), 24);
  void* mark = PORT_ArenaMark(pool.get());
  void* first = PORT_ArenaAlloc(pool.get(), 16);
  PORT_ArenaAlloc(pool.get(), 100);
  PORT_ArenaAlloc(pool.get(), 3);
  PORT_ArenaRelease(pool.get(), mark);
  // The three released blocks took 16, 104 and 8 bytes. The next block, though of another size,
  // starts where the first of them did.
  EXPECT_EQ(PORT_ArenaAlloc(pool.get(), 40), first);
  // A mark in an earlier chunk releases the later chunks.
  void* early = PORT_ArenaMark(pool.get());
  // Each 500 takes 504 bytes, 10080 in all, far beyond one 2048-byte chunk, so the mark no longer
  // lies in the current chunk and the release takes its slower path.
  for (int i = 0; i < 20; ++i) ASSERT_NE(PORT_ArenaAlloc(pool.get(), 500), nullptr);
  PORT_ArenaRelease(pool.get(), early);
  EXPECT_EQ(PORT_ArenaAlloc(pool.get(), 8), early);
  // Allocations larger than a chunk work.
  auto* big = static_cast<char*>(PORT_ArenaZAlloc(pool.get(), 10000));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big[9999], 0);
}

TEST(Pools, GrowInPlaceOrMove) {
  Pool pool(PORT_NewArena(2048));
  auto* p = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 10));
  std::memcpy(p, "0123456789", 10);
  // 10 bytes occupy 16 and 30 need 32, so the block grows by 16 at the same address.
  auto* grown = static_cast<char*>(PORT_ArenaGrow(pool.get(), p, 10, 30));
  EXPECT_EQ(grown, p);  // the last block of the chunk grows in place
  // Lands at p + 32, which proves the growth was reserved. It also makes p no longer the last
  // block, so the next growth has to move.
  auto* next = static_cast<char*>(PORT_ArenaAlloc(pool.get(), 8));
  EXPECT_EQ(next - p, 32);
  auto* moved = static_cast<char*>(PORT_ArenaGrow(pool.get(), p, 30, 60));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, p);
  // The move must carry the old contents along; only the first 10 bytes were ever written.
  EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
}

TEST(Pools, Strdup) {
  Pool pool(PORT_NewArena(2048));
  char* s = PORT_ArenaStrdup(pool.get(), "security");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "security");
  // Freeing a null pool is accepted and does nothing.
  PORT_FreeArena(nullptr, PR_FALSE);
}

PRBool FakeConversion(PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int max,
                      unsigned int* outLen) {
  if (!toUnicode || inLen > max) return PR_FALSE;
  std::memcpy(out, in, inLen);
  *outLen = inLen;
  return PR_TRUE;
}

TEST(ConversionHooks, CalledOnlyWhenInstalled) {
  unsigned char in[3] = {'a', 'b', 'c'}, out[8];
  // 77 is a marker: if a call without a hook wrote the length, the check after the three calls
  // would see it.
  unsigned int outLen = 77;
  EXPECT_FALSE(PORT_UCS4_UTF8Conversion(PR_TRUE, in, 3, out, sizeof out, &outLen));
  EXPECT_FALSE(PORT_UCS2_UTF8Conversion(PR_TRUE, in, 3, out, sizeof out, &outLen));
  EXPECT_FALSE(PORT_UCS2_ASCIIConversion(PR_TRUE, in, 3, out, sizeof out, &outLen, PR_FALSE));
  EXPECT_EQ(outLen, 77u);
  PORT_SetUCS4_UTF8ConversionFunction(FakeConversion);
  EXPECT_TRUE(PORT_UCS4_UTF8Conversion(PR_TRUE, in, 3, out, sizeof out, &outLen));
  EXPECT_EQ(outLen, 3u);
  // The hook is installed and refuses; its false result must come through.
  EXPECT_FALSE(PORT_UCS4_UTF8Conversion(PR_FALSE, in, 3, out, sizeof out, &outLen));
  // Removing the hook restores the state other tests in the process start from, and shows that
  // null uninstalls.
  PORT_SetUCS4_UTF8ConversionFunction(nullptr);
  EXPECT_FALSE(PORT_UCS4_UTF8Conversion(PR_TRUE, in, 3, out, sizeof out, &outLen));
}

}  // namespace
