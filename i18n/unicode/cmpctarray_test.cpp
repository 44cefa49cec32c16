/*
 * Checks that a compact array answers the same for each code unit whichever form it is in. The
 * tests fill a table through set(), compact or expand it, and then read back all 65,536 units,
 * comparing with a known formula or an untouched reference table. They also pin down the resulting
 * sizes, the inclusive range of set(), copying, and taking over arrays supplied by the caller.
 */
#include "i18n/unicode/cmpctarray.h"

#include <gtest/gtest.h>

namespace {

TEST(CompactArray, DefaultArrayCompactsIntoOneBlock) {
  CompactByteArray a(5);
  EXPECT_EQ(a.getCount(), 65536);
  a.compact(1);
  EXPECT_TRUE(a.isCompacted());
  // All 512 blocks are equal, so each one fits at position 0 and just the first is stored.
  EXPECT_EQ(a.getCount(), 128);
  for (int c = 0; c < 65536; ++c) ASSERT_EQ(a.get(static_cast<unsigned short>(c)), 5);
}

TEST(CompactArray, SetOnCompactedArrayExpandsFirst) {
  CompactByteArray a(0);
  a.compact(1);
  a.set(0x41, 0x5A, 1);
  EXPECT_EQ(a.getCount(), 65536);
  EXPECT_FALSE(a.isCompacted());
  int ones = 0;
  for (int c = 0; c < 65536; ++c) ones += a.get(static_cast<unsigned short>(c));
  EXPECT_EQ(ones, 26);
  EXPECT_EQ(a.get(0x41), 1);
  EXPECT_EQ(a.get(0x5A), 1);
  EXPECT_EQ(a.get(0x5B), 0);
  a.set(0x5A, 0x41, 7);  // start > end: nothing
  EXPECT_EQ(a.get(0x41), 1);
}

TEST(CompactArray, CopyOfCompactedThenExpandedArrayAnswersTheSame) {
  CompactShortArray a(-1);
  for (int c = 0; c < 65536; c += 37) a.set(static_cast<unsigned short>(c), static_cast<short>(c));
  // 3 does not divide 128, so candidate positions need not fall on block boundaries.
  a.compact(3);
  a.expand();
  CompactShortArray b(a);
  CompactShortArray d(0);
  d = a;
  d = d;  // self-assignment does nothing
  for (int c = 0; c < 65536; ++c) {
    ASSERT_EQ(b.get(static_cast<unsigned short>(c)), a.get(static_cast<unsigned short>(c)));
    ASSERT_EQ(d.get(static_cast<unsigned short>(c)), a.get(static_cast<unsigned short>(c)));
  }
}

// A table of varied, partly repeating blocks: compaction keeps every value
// and shares storage; tighter cycles never give a larger array.
TEST(CompactArray, CompactionKeepsValuesForEveryCycle) {
  CompactShortArray reference(0);
  unsigned seed = 12345;
  for (int block = 0; block < 512; ++block) {
    int kind = block % 7;
    for (int k = 0; k < 128; ++k) {
      seed = seed * 1103515245u + 12345u;
      // Kind 0 blocks are pseudo-random; the others hold two runs of 64, so kind 2 is 64 sixes and
      // then 64 sevens, and they recur every seven blocks.
      short v = kind == 0 ? static_cast<short>(seed >> 16) : static_cast<short>(kind * 3 + (k >= 64));
      reference.set(static_cast<unsigned short>(block * 128 + k), v);
    }
  }
  // One more than the largest possible count, so the first comparison cannot fail by itself.
  int previous = 65537;
  for (unsigned cycle : {128u, 16u, 1u}) {
    CompactShortArray a(reference);
    a.compact(cycle);
    EXPECT_TRUE(a.isCompacted());
    EXPECT_LE(a.getCount(), 65536);
    EXPECT_LE(a.getCount(), previous) << cycle;
    previous = a.getCount();
    for (int c = 0; c < 65536; ++c) {
      ASSERT_EQ(a.get(static_cast<unsigned short>(c)), reference.get(static_cast<unsigned short>(c)))
          << "cycle " << cycle << " unit " << c;
    }
  }
}

TEST(CompactArray, AllDifferentBlocksStayWithinBounds) {
  CompactShortArray a(0);
  for (int c = 0; c < 65536; ++c) a.set(static_cast<unsigned short>(c), static_cast<short>(c));
  a.compact(1);
  EXPECT_LE(a.getCount(), 65536);
  // Units from 0x8000 up are stored as negative shorts; the cast back restores the unit.
  for (int c = 0; c < 65536; ++c) ASSERT_EQ(static_cast<unsigned short>(a.get(static_cast<unsigned short>(c))), c);
}

TEST(CompactArray, AdoptsArraysInPlace) {
  // The array's destructor frees both with delete[], so they must come from new[] and are not
  // freed here.
  auto* index = new unsigned short[512];
  auto* values = new signed char[128];
  for (int i = 0; i < 512; ++i) index[i] = 0;
  for (int k = 0; k < 128; ++k) values[k] = static_cast<signed char>(k);
  CompactByteArray a(index, values, 128);
  EXPECT_TRUE(a.isCompacted());
  EXPECT_EQ(a.getArray(), values);
  // 0x1234 is in block 36, whose index entry is 0, so the low seven bits, 0x34, select the value.
  EXPECT_EQ(a.get(0x1234), 0x34);
}

}  // namespace
