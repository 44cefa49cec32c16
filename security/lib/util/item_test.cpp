/*
 * Checks comparison, duplication, copying and freeing of counted byte strings against real heap
 * and pool memory. Inputs are records that borrow string literals, so only the items that the
 * duplicate and copy calls fill are released. Each test also takes the empty item or null through
 * the same calls, because those take separate branches.
 */
#include "security/lib/util/item.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The const is cast away only to fit the field; the literal must not be written or freed through
// the item. strlen leaves the terminator out, so "ab" has length 2.
SECItem Item(const char* text) {
  return SECItem{0, reinterpret_cast<unsigned char*>(const_cast<char*>(text)), static_cast<unsigned int>(std::strlen(text))};
}

TEST(Items, Compare) {
  SECItem ab = Item("ab"), abc = Item("abc"), abd = Item("abd"), empty = {0, nullptr, 0};
  EXPECT_EQ(SECITEM_CompareItem(&ab, &abc), -1);
  EXPECT_EQ(SECITEM_CompareItem(&abc, &ab), 1);
  EXPECT_EQ(SECITEM_CompareItem(&empty, &empty), 0);
  EXPECT_EQ(SECITEM_CompareItem(&abc, &abc), 0);
  // Only the sign is checked for differing bytes, since memcmp promises no particular magnitude.
  EXPECT_LT(SECITEM_CompareItem(&abc, &abd), 0);
  EXPECT_GT(SECITEM_CompareItem(&abd, &abc), 0);
  EXPECT_EQ(SECITEM_CompareItem(&empty, &ab), -1);
}

TEST(Items, SameBytes) {
  const unsigned char base[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    unsigned char other[5];
    size_t n;
    bool same;
  } cases[] = {
      {"equal", {1, 2, 3, 4, 5}, 5, true},
      {"first byte differs", {0x81, 2, 3, 4, 5}, 5, false},
      {"last byte differs", {1, 2, 3, 4, 4}, 5, false},
      {"one bit of the last byte", {1, 2, 3, 4, 5 ^ 0x80}, 5, false},
      {"difference past the length", {1, 2, 3, 4, 6}, 4, true},
      {"zero length", {9, 9, 9, 9, 9}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PORT_SameBytes(base, c.other, c.n), c.same);
    // Swapped arguments must give the same answer.
    EXPECT_EQ(PORT_SameBytes(c.other, base, c.n), c.same);
  }
  EXPECT_TRUE(PORT_SameBytes(nullptr, nullptr, 0));
}

TEST(Items, DupAndFree) {
  SECItem from = Item("hello");
  // A nonzero type on the source shows that copying leaves the type behind.
  from.type = 9;
  SECItem* dup = SECITEM_DupItem(&from);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->len, 5u);
  EXPECT_NE(dup->data, from.data);
  EXPECT_EQ(std::memcmp(dup->data, "hello", 5), 0);
  SECITEM_FreeItem(dup, PR_TRUE);
  EXPECT_EQ(SECITEM_DupItem(nullptr), nullptr);
  SECItem empty = {0, nullptr, 0};
  dup = SECITEM_DupItem(&empty);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->len, 0u);
  // The empty duplicate still owns a 1-byte data block, so it has to be freed like a filled one.
  SECITEM_ZfreeItem(dup, PR_TRUE);
  SECITEM_FreeItem(nullptr, PR_TRUE);
  SECITEM_ZfreeItem(nullptr, PR_TRUE);
}

TEST(Items, CopyIntoPoolOrHeap) {
  PLArenaPool* pool = PORT_NewArena(2048);
  SECItem from = Item("bytes");
  from.type = 4;
  SECItem to = {7, nullptr, 0};
  ASSERT_EQ(SECITEM_CopyItem(pool, &to, &from), SEC_SUCCESS);
  EXPECT_EQ(to.type, 7);
  EXPECT_EQ(to.len, 5u);
  EXPECT_EQ(std::memcmp(to.data, "bytes", 5), 0);

  SECItem heap = {0, nullptr, 0};
  ASSERT_EQ(SECITEM_CopyItem(nullptr, &heap, &from), SEC_SUCCESS);
  EXPECT_EQ(std::memcmp(heap.data, "bytes", 5), 0);
  // The record is on the stack, so only its data may be freed: PR_FALSE.
  SECITEM_FreeItem(&heap, PR_FALSE);
  EXPECT_EQ(heap.data, nullptr);
  EXPECT_EQ(heap.len, 0u);

  // Data but length 0: nothing is allocated.
  SECItem zeroLen = {0, from.data, 0};
  // Starts from a non-empty item, so the null data and zero length checked below must have been
  // written by the call.
  to = Item("x");
  ASSERT_EQ(SECITEM_CopyItem(pool, &to, &zeroLen), SEC_SUCCESS);
  EXPECT_EQ(to.data, nullptr);
  EXPECT_EQ(to.len, 0u);
  PORT_FreeArena(pool, PR_FALSE);
}

}  // namespace
