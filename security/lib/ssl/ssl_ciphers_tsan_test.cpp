// Presence is per connection: a server that holds an RSA key and chain, a
// server that holds none and a client build their lists at the same time,
// and each always gets its own list.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_sockets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vectors.h"

namespace {

using ks::ssl::testing::TestSocket;

TEST(CipherPresenceThreads, EachSocketKeepsItsOwnList) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  // Set at start-up, before any socket is used.
  for (long code : {0xFF01L, 0xFF03L, 0x0004L, 0x000AL, 0x0003L}) SSL_SetPolicy(code, SSL_ALLOWED);

  struct Run {
    TestSocket::Kind kind;
    std::string want;  // the list, hex
    int failures = 0;
  };
  std::vector<Run> runs = {
      {TestSocket::kServerWithRSA, "01008003008000000400000a000003"},
      {TestSocket::kServerWithoutKey, "010080030080"},
      {TestSocket::kClient, "01008003008000000400000a000003"},
  };
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&run] {
      TestSocket s(run.kind);
      for (int i = 0; i < kRounds; ++i) {
        if (ConstructCipherSpecs(s.get()) != SEC_SUCCESS ||
            ks::testing::ToHex(s->cipherSpecs, s->sizeCipherSpecs) != run.want) {
          ++run.failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Run& run : runs) EXPECT_EQ(run.failures, 0) << "socket kind " << run.kind;
  ssl_ResetCipherPolicyForTesting();
  SECMOD_Shutdown();
}

}  // namespace
