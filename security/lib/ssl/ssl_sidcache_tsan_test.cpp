// The server session cache under threads of one process: stores, look-ups
// and removals of sessions that share slots, each restored session whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/util/item.h"
#include "tests/support/temp_dir.h"

namespace {

// Four threads each store a session, look it up at once and sometimes remove it, while the others
// do the same in a 16-entry cache. The key is derived from the session ID, so a mixed-up entry
// shows.
TEST(ServerCacheThreads, StoresAndLookupsShareSlots) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SSL_ConfigServerSessionIDCache(16, 0, 0, dir.File("cache").c_str()), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  std::atomic<int> found{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &found, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread has its own 64 IDs, so none is shared: thread 2 at round 70 uses 2 * 64 + 6
        // = 134.
        const unsigned char id = static_cast<unsigned char>(t * 64 + i % 64);
        SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
        sid->addr = 0x0100007f;
        std::memset(sid->u.ssl2.sessionID, id, SSL2_SESSIONID_BYTES);
        sid->u.ssl2.cipherType = 1;
        unsigned char key[16];
        std::memset(key, id ^ 0x5a, sizeof key);
        SECItem item{0, key, sizeof key};
        SECITEM_CopyItem(nullptr, &sid->u.ssl2.masterKey, &item);
        ssl_sid_cache.load()(sid);
        // A miss is not an error, since another thread's store may have taken the slot.
        if (SSLSessionID* got = ssl_sid_lookup.load()(0x0100007f, sid->u.ssl2.sessionID, SSL2_SESSIONID_BYTES)) {
          ++found;
          // The length is tested first, so byte 15 is read only from a 16-byte key.
          if (got->u.ssl2.masterKey.len != 16 || got->u.ssl2.masterKey.data[15] != (id ^ 0x5a)) ++wrong;
          ssl_FreeSID(got);
        }
        if (i % 5 == 0) ssl_sid_uncache.load()(sid);
        ssl_FreeSID(sid);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Without a hit, the zero count of wrong keys would prove nothing.
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  ssl_ResetServerSIDCacheForTesting();
}

}  // namespace
