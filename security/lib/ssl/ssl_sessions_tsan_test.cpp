// The client session cache under threads: connections storing, finding,
// removing and releasing sessions at once, while the cache drops expired
// entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/ssl/ssl_sessions.h"

namespace {

TEST(ClientCacheThreads, ConcurrentLookupsAndStores) {
  PR_SetNowForTesting(1'800'000'000LL * 1000000);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &found] {
      for (int i = 0; i < kRounds; ++i) {
        const uint16_t port = static_cast<uint16_t>(1000 + i % 8);
        SSLSessionID* sid = ssl_LookupSID(0x0100007f, port, nullptr);
        if (sid != nullptr) {
          ++found;
          EXPECT_EQ(sid->port, port);
          if (i % 3 == 0) LockAndUncacheSID(sid);  // a renegotiation throws it away
          ssl_FreeSID(sid);
          continue;
        }
        sid = ssl_NewSID(SSL_LIBRARY_VERSION_3_0);
        sid->addr = 0x0100007f;
        sid->port = port;
        sid->u.ssl3.sessionIDLength = 32;
        std::memset(sid->u.ssl3.sessionID, t, 32);
        CacheSID(sid);
        ssl_FreeSID(sid);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(found.load(), 0);
  SSL_ClearSessionCache();
  PR_SetNowForTesting(0);
}

}  // namespace
