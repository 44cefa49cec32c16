#include "platform/servercore/dnscache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/servercore/accel.h"
#include "platform/servercore/net.h"

namespace {

using ks::core::DnsCached;

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ks::core::DnsCacheConfigure(true, 4, 120); }
  void TearDown() override { ks::core::DnsCacheConfigure(false, 0, 0); }

  static std::string Name(const char* ip, int verify) {
    char* host = net_ip2host(ip, verify);
    std::string out = host ? host : "(none)";
    std::free(host);
    return out;
  }
};

TEST_F(DnsCacheTest, AnswersAreKeptPerAddressAndKindOfLookup) {
  std::string name;
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kUnknown);
  ks::core::DnsCachePut("192.0.2.1", false, "plain.example");
  ks::core::DnsCachePut("192.0.2.2", true, "");
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kName);
  EXPECT_EQ(name, "plain.example");
  // A plain lookup's name is not a confirmed one.
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", true, &name), DnsCached::kUnknown);
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.2", true, &name), DnsCached::kNoName);
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.2", false, &name), DnsCached::kUnknown);

  // net_ip2host answers from the cache without asking the resolver, for a
  // name and for an address known to have none.
  EXPECT_EQ(Name("192.0.2.1", 0), "plain.example");
  EXPECT_EQ(Name("192.0.2.2", 1), "(none)");
  char* host = reinterpret_cast<char*>(1);
  EXPECT_EQ(net_ip2host_cached("192.0.2.1", 0, &host), 1);
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "plain.example");
  std::free(host);
  EXPECT_EQ(net_ip2host_cached("192.0.2.9", 0, &host), 0);
  EXPECT_EQ(host, nullptr);

  dns_cache_info info{};
  ASSERT_EQ(GetDNSCacheInfo(&info), 1);
  EXPECT_EQ(info.enabled, 1);
  EXPECT_EQ(info.entries, 2);
  EXPECT_EQ(info.max_entries, 4);
  EXPECT_EQ(info.hits, 5);
  EXPECT_EQ(info.misses, 4);
}

TEST_F(DnsCacheTest, ALookupIsMadeOnceAndGivesWhatTheResolverSays) {
  // 127.0.0.1 has a name in every hosts file; the second answer is the
  // cache's and the same.
  char* direct = nullptr;
  EXPECT_EQ(net_ip2host_cached("127.0.0.1", 0, &direct), 0);
  std::string first = Name("127.0.0.1", 0);
  EXPECT_EQ(net_ip2host_cached("127.0.0.1", 0, &direct), 1);
  EXPECT_EQ(std::string(direct ? direct : "(none)"), first);
  std::free(direct);
  EXPECT_EQ(Name("127.0.0.1", 0), first);
  // Nothing is kept for what is not an address.
  EXPECT_EQ(Name("not-an-address", 0), "(none)");
  EXPECT_EQ(net_ip2host_cached("not-an-address", 0, &direct), 0);
}

// A resolver that cannot answer now (one that times out, or cannot be
// reached): each question counted, none answered.
std::atomic<int> g_asked{0};
ks::core::NameLookup FailingResolver(const sockaddr_in&, bool, std::string*) {
  ++g_asked;
  return ks::core::NameLookup::kFailed;
}

// A failed lookup is not asked again for every request: the address counts
// as one without a name for a while (at most the cache's lifetime), then
// the resolver is asked again.
TEST_F(DnsCacheTest, AFailedLookupIsRememberedForAWhile) {
  ks::core::NameResolver system = ks::core::SetNameResolver(FailingResolver);
  ASSERT_NE(system, nullptr);
  g_asked = 0;
  for (int verify : {0, 1}) {
    SCOPED_TRACE(verify ? "confirmed" : "plain");
    int before = g_asked;
    EXPECT_EQ(Name("192.0.2.60", verify), "(none)");
    EXPECT_EQ(Name("192.0.2.60", verify), "(none)");
    EXPECT_EQ(Name("192.0.2.60", verify), "(none)");
    EXPECT_EQ(g_asked - before, 1);
    char* host = reinterpret_cast<char*>(1);
    EXPECT_EQ(net_ip2host_cached("192.0.2.60", verify, &host), 1);
    EXPECT_EQ(host, nullptr);
  }

  // With a lifetime of one second the failure goes with it, and the next
  // lookup asks again.
  ks::core::DnsCacheConfigure(true, 4, 1);
  g_asked = 0;
  EXPECT_EQ(Name("192.0.2.61", 0), "(none)");
  EXPECT_EQ(g_asked, 1);
  char* host = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (net_ip2host_cached("192.0.2.61", 0, &host) == 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Name("192.0.2.61", 0), "(none)");
  EXPECT_EQ(g_asked, 2);
  EXPECT_EQ(ks::core::SetNameResolver(system), FailingResolver);
}

TEST_F(DnsCacheTest, OldestAddressesGoAndAnswersExpire) {
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
    ks::core::DnsCachePut(ip, false, ip);
  }
  std::string name;
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kUnknown);
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.5", false, &name), DnsCached::kName);
  EXPECT_EQ(ks::core::DnsCacheStatus().entries, 4);

  // Off: nothing is kept or answered.
  ks::core::DnsCacheConfigure(false, 4, 120);
  ks::core::DnsCachePut("192.0.2.1", false, "x");
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kUnknown);
  dns_cache_info info{};
  GetDNSCacheInfo(&info);
  EXPECT_EQ(info.enabled, 0);

  // A lifetime of one second: the answer goes once it has passed.
  ks::core::DnsCacheConfigure(true, 4, 1);
  ks::core::DnsCachePut("192.0.2.1", false, "short.example");
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kName);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ks::core::DnsCacheFind("192.0.2.1", false, &name) != DnsCached::kUnknown &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ks::core::DnsCacheFind("192.0.2.1", false, &name), DnsCached::kUnknown);
}

}  // namespace
