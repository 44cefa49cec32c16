// The SOCKS routing list under threads: lookups that build the default list
// on first use race each other and a rereading of the routing file.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/file.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_socks.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(SocksRoutingThreadsTest, LookupsRaceTheFirstBuildAndARereading) {
  ssl_SocksResetRouting();
  ks::testing::TempDir dir;
  // The file routes loopback direct as the default list does, and 10.x too.
  const std::string text = "direct 127.0.0.0 255.0.0.0\ndirect 10.0.0.0 255.0.0.0\n";
  dir.Write("socks.conf", std::vector<uint8_t>(text.begin(), text.end()));
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads + 1) {
      }
      for (int n = 0; n < 200; ++n) {
        // Loopback is direct under both lists; 10.x only under the file's.
        if (ssl_SocksChooseAddress(inet_addr("127.0.0.1"), 80) != 1) ++wrong;
        int ten = ssl_SocksChooseAddress(inet_addr("10.1.1.1"), 80);
        if (ten != 0 && ten != 1) ++wrong;
      }
    });
  }
  ++ready;
  while (ready.load() < kThreads + 1) {
  }
  for (int n = 0; n < 5; ++n) {
    PRFileDesc* fp = PR_Open(dir.File("socks.conf").c_str(), PR_RDONLY, 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(SSL_ReadSocksConfFile(fp), 0);
    PR_Close(fp);
    EXPECT_EQ(SSL_ReadSocksConfFile(nullptr), 0);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ssl_SocksResetRouting();
}

}  // namespace
