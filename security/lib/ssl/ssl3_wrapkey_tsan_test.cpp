// The session wrap key under threads: connections finishing at once on a
// slot that has no wrapping key yet each make one; the slot keeps the first
// installed, every connection wraps its master secret under that one, and
// every session resumes with its own secret afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl3_handshake.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "tests/support/temp_dir.h"

namespace {

// Sessions open on the slot's token, less those the slot keeps free for
// the next operations (they hold nothing).
CK_ULONG OpenSessions(PK11SlotInfo* slot) {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(slot->cryptoki->C_GetTokenInfo(slot->slotID, &info), static_cast<CK_RV>(CKR_OK));
  PR_Lock(slot->freeLock);
  const CK_ULONG kept = static_cast<CK_ULONG>(slot->freeCount);
  PR_Unlock(slot->freeLock);
  return info.ulSessionCount - kept;
}

TEST(SessionWrapKeyThreads, TheFirstWrapKeyOfASlotIsMadeByManyConnectionsAtOnce) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  const int series = PK11_GetSlotSeries(slot);
  ASSERT_EQ(PK11_GetWrapKey(slot, 0, 0, series, nullptr), nullptr) << "the slot already has a wrapping key";
  const CK_ULONG sessionsBefore = OpenSessions(slot);

  constexpr int kThreads = 8;
  constexpr unsigned kLength = SSL3_MASTER_SECRET_LENGTH;
  std::vector<std::vector<unsigned char>> secrets(kThreads, std::vector<unsigned char>(kLength));
  std::vector<SSLSessionID*> sids(kThreads, nullptr);
  std::atomic<int> wrapFailures{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    for (unsigned i = 0; i < kLength; ++i) secrets[t][i] = static_cast<unsigned char>(t * 31 + i * 7 + 1);
    sids[t] = ssl_NewSID(SSL_LIBRARY_VERSION_3_0);
    threads.emplace_back([&, t] {
      SECItem value{0, secrets[t].data(), kLength};
      PK11SymKey* master =
          PK11_ImportSymKey(slot, CKM_SSL3_KEY_AND_MAC_DERIVE, 0, CKA_DERIVE, &value, nullptr);
      start.arrive_and_wait();  // all at once, on a slot without a wrapping key
      if (master == nullptr ||
          ssl3_WrapMasterSecret(master, sids[t], ssl3WrappedLength::full, nullptr) != SEC_SUCCESS) {
        ++wrapFailures;
      }
      PK11_FreeSymKey(master);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(wrapFailures, 0);

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(sids[t]->u.ssl3.masterWrapSeries, series);
    PK11SymKey* master = ssl3_UnwrapMasterSecret(sids[t], nullptr);
    ASSERT_NE(master, nullptr) << PORT_GetError();
    ASSERT_EQ(PK11_ExtractKeyValue(master), SEC_SUCCESS) << PORT_GetError();
    ASSERT_EQ(master->keyData.len, kLength);
    EXPECT_EQ(std::memcmp(master->keyData.data, secrets[t].data(), kLength), 0);
    PK11_FreeSymKey(master);
    ssl_FreeSID(sids[t]);
  }
  // The keys that lost closed their sessions with them: only the one the
  // slot keeps for its wrapping key stays open.
  EXPECT_EQ(OpenSessions(slot), sessionsBefore + 1);
  PK11_FreeSlot(slot);
  SECMOD_Shutdown();
}

}  // namespace
