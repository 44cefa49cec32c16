// The module-list lock and the slot lists under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"

namespace {

int State(SECMODListLock* lock) {
  PR_Lock(lock->mutex);
  const int state = lock->state;
  PR_Unlock(lock->mutex);
  return state;
}

// A writer that arrives while a reader holds the lock waits; a reader
// arriving meanwhile is not held back by it; the writer gets the lock when
// the last reader leaves.
TEST(ListLockThreads, WaitingWriterDoesNotBlockReaders) {
  SECMODListLock* lock = SECMOD_NewListLock();
  ASSERT_NE(lock, nullptr);
  SECMOD_GetReadLock(lock);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    SECMOD_GetWriteLock(lock);
    written = true;
    SECMOD_ReleaseWriteLock(lock);
  });
  while ((State(lock) & 4) == 0) std::this_thread::yield();
  EXPECT_FALSE(written);

  std::atomic<bool> read{false};
  std::thread reader([&] {
    SECMOD_GetReadLock(lock);
    read = true;
    SECMOD_ReleaseReadLock(lock);
  });
  reader.join();  // would hang if the waiting writer held readers back
  EXPECT_TRUE(read);
  EXPECT_FALSE(written);

  SECMOD_ReleaseReadLock(lock);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(State(lock), 0);
  SECMOD_DestroyListLock(lock);
}

// Readers see a consistent pair of values that writers change together.
TEST(ListLockThreads, ReadersAndWritersShareTheLock) {
  SECMODListLock* lock = SECMOD_NewListLock();
  ASSERT_NE(lock, nullptr);
  long a = 0, b = 0;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SECMOD_GetWriteLock(lock);
        ++a;
        ++b;
        SECMOD_ReleaseWriteLock(lock);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SECMOD_GetReadLock(lock);
        if (a != b) ++mismatches;
        SECMOD_ReleaseReadLock(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, 4000);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(State(lock), 0);
  SECMOD_DestroyListLock(lock);
}

// Walkers go over a list with PK11_GetNextSafe while deleters take every
// element out; every slot ends with only its own reference.
TEST(SlotListThreads, WalkWhileOthersDelete) {
  constexpr int kSlots = 120;
  PK11SlotList* list = PK11_NewSlotList();
  ASSERT_NE(list, nullptr);
  std::vector<PK11SlotInfo*> slots;
  for (int i = 0; i < kSlots; ++i) {
    slots.push_back(PK11_NewSlotInfo());
    slots.back()->slotID = static_cast<CK_SLOT_ID>(i);
    ASSERT_EQ(PK11_AddSlotToList(list, slots.back()), SEC_SUCCESS);
  }
  std::atomic<bool> done{false};
  std::atomic<long> visited{0};
  std::atomic<int> walking{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      bool first = true;
      while (first || !done) {
        for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_TRUE)) {
          if (le->slot->slotID < kSlots) ++visited;
          // The deleters start once every walker stands in the list.
          if (first) {
            first = false;
            ++walking;
          }
        }
        if (first) {
          first = false;
          ++walking;
        }
      }
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      while (walking < 3) std::this_thread::yield();
      for (int i = d; i < kSlots; i += 2) {
        PK11SlotListElement* le = PK11_FindSlotElement(list, slots[i]);
        if (le == nullptr) continue;
        PK11_DeleteSlotFromList(list, le);
        PK11_FreeSlotListElement(list, le);
      }
    });
  }
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  done = true;
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(list->head, nullptr);
  EXPECT_GT(visited, 0);
  for (PK11SlotInfo* slot : slots) {
    EXPECT_EQ(slot->refCount, 1);
    PK11_FreeSlot(slot);
  }
  PK11_FreeSlotList(list);
}

}  // namespace
