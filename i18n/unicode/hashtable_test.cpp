/*
 * Exercises the key table through its public calls, covering growth, replacement, removal, mixed
 * key kinds, enumeration and long runs of inserts and removals. Where a table owns its keys, put
 * receives keys made with new, and the table frees them unless an enumeration hands one back.
 * Lookups use temporaries. Values are addresses of local or static ints, so the value deleter is
 * either absent or merely counts.
 */
#include "i18n/unicode/hashtable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace {

UnicodeStringKey* key(const char* s) { return new UnicodeStringKey(UnicodeString(s)); }

// Shared by the whole process, so a test resets it to 0 before it counts.
int deleted = 0;
void countingDeleter(void* value) {
  if (value != nullptr) ++deleted;
}

// 66 entries are already more than half of 131 (65.5), yet the size holds; the rebuild comes with
// the 67th put and moves to 257. The lookups afterwards show that no entry was lost on the way.
TEST(Hashtable, GrowsAtTheHighWaterMark) {
  Hashtable table(true, nullptr);
  static int values[200];
  for (int i = 0; i < 66; ++i) table.put(new LongKey(i), &values[i]);
  EXPECT_EQ(table.capacity(), 131);
  table.put(new LongKey(66), &values[66]);
  EXPECT_EQ(table.capacity(), 257);
  for (int i = 0; i < 67; ++i) EXPECT_EQ(table.get(LongKey(i)), &values[i]) << i;
  EXPECT_EQ(table.count(), 67);
}

// A requested size is rounded down to a prime of the series: 100 gives 67, and 10 gives 17, the
// entry at index 0 that serves anything below 37.
TEST(Hashtable, InitialSizes) {
  EXPECT_EQ(Hashtable().capacity(), 131);
  EXPECT_EQ(Hashtable(100).capacity(), 67);
  EXPECT_EQ(Hashtable(10).capacity(), 17);
  EXPECT_EQ(Hashtable::leastGreaterPrimeIndex(36), 0);
  EXPECT_EQ(Hashtable::leastGreaterPrimeIndex(37), 1);
  EXPECT_EQ(Hashtable::leastGreaterPrimeIndex(99), 2);
}

TEST(Hashtable, ReplacingKeepsTheFirstKeyAndAnswersTheOldValue) {
  int a = 1, b = 2;
  Hashtable table(true, nullptr);
  UnicodeStringKey* first = key("k");
  EXPECT_EQ(table.put(first, &a), nullptr);
  EXPECT_EQ(table.put(key("k"), &b), &a);  // the second key is deleted by the table
  Hashtable::Enumeration e(table);
  Hashkey* k = nullptr;
  void* v = nullptr;
  ASSERT_TRUE(e.nextElement(k, v));
  EXPECT_EQ(k, first);
  EXPECT_EQ(v, &b);

  deleted = 0;
  // This table must not own its keys, because k1 lives on the stack and is put twice.
  Hashtable consuming(false, &countingDeleter);
  LongKey k1(1);
  consuming.put(&k1, &a);
  EXPECT_EQ(consuming.put(&k1, &b), nullptr);  // the deleter took the old value
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(consuming.remove(k1), nullptr);
  EXPECT_EQ(deleted, 2);
}

TEST(Hashtable, RemoveAndReuse) {
  int a = 1, b = 2;
  Hashtable table(true, nullptr);
  EXPECT_EQ(table.remove(LongKey(9)), nullptr);
  table.put(new LongKey(5), &a);
  EXPECT_EQ(table.remove(LongKey(5)), &a);
  EXPECT_EQ(table.get(LongKey(5)), nullptr);
  EXPECT_EQ(table.count(), 0);
  table.put(new LongKey(5), &b);
  EXPECT_EQ(table.get(LongKey(5)), &b);
  EXPECT_EQ(table.count(), 1);
}

TEST(Hashtable, KeysOfDifferentKindsNeverMatch) {
  // A string key whose hash is 5: one unit of value 5.
  const unsigned short five[] = {5};
  UnicodeStringKey s{UnicodeString(five, 1)};
  LongKey l(5);
  // Equal hashes send both keys to the same slots, so only operator== can keep them apart in the
  // lookups below.
  ASSERT_EQ(s.hashCode(), l.hashCode());
  EXPECT_FALSE(s.operator==(l));
  EXPECT_FALSE(l.operator==(s));
  int a = 1;
  Hashtable table;
  table.put(&l, &a);
  EXPECT_EQ(table.get(s), nullptr);
  EXPECT_EQ(table.get(LongKey(5)), &a);
}

TEST(Hashtable, EnumerationVisitsEveryEntryOnce) {
  Hashtable table(true, nullptr);
  static int values[50];
  for (int i = 0; i < 50; ++i) table.put(new LongKey(i * 7919), &values[i]);
  Hashtable::Enumeration* e = table.createEnumeration();
  std::set<int> seen;
  Hashkey* k = nullptr;
  void* v = nullptr;
  int calls = 0;
  while (e->hasMoreElements()) {
    ASSERT_TRUE(e->nextElement(k, v));
    // An entry visited twice would raise calls above seen.size(); a skipped one would leave both
    // below 50.
    ++calls;
    seen.insert(static_cast<LongKey*>(k)->value());
  }
  EXPECT_FALSE(e->nextElement(k, v));
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(seen.size(), 50u);
  delete e;

  Hashtable::Enumeration remover(table);
  ASSERT_TRUE(remover.nextElement(k, v));
  Hashkey* removedKey = k;
  EXPECT_EQ(remover.removeElement(), v);
  EXPECT_EQ(remover.removeElement(), nullptr);  // already removed
  EXPECT_EQ(table.count(), 49);
  delete removedKey;  // removeElement hands the key back to the caller
}

// Removed slots never turn back into EMPTY ones without a rebuild; a long
// churn must neither hang a search for a missing key nor lose entries.
TEST(Hashtable, LongChurnTerminatesAndKeepsContents) {
  Hashtable table(true, nullptr);
  std::map<int, int*> model;
  static int values[64];
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 100000);
  for (int round = 0; round < 200000; ++round) {
    int k = pick(rng);
    // The table fills to 60 entries, then removals and insertions roughly alternate, so removed
    // slots pile up while the live count stays near 60. That is why the capacity must not pass 257
    // at the end.
    if (model.size() < 60) {
      int* v = &values[round % 64];
      table.put(new LongKey(k), v);
      model[k] = v;
    } else {
      auto it = model.begin();
      std::advance(it, round % model.size());
      EXPECT_EQ(table.remove(LongKey(it->first)), it->second);
      model.erase(it);
    }
    if (round % 997 == 0) {
      // Inserted keys lie in 0 to 100000, so a negative key is certain to be missing.
      EXPECT_EQ(table.get(LongKey(-1 - round)), nullptr);  // a missing key
    }
  }
  EXPECT_EQ(table.count(), static_cast<int>(model.size()));
  for (const auto& [k, v] : model) EXPECT_EQ(table.get(LongKey(k)), v);
  EXPECT_LE(table.capacity(), 257);
}

TEST(Hashtable, NullValuesAreRefused) {
  Hashtable table(true, nullptr);
  EXPECT_EQ(table.put(key("k"), nullptr), nullptr);
  EXPECT_EQ(table.count(), 0);
}

}  // namespace
