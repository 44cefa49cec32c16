// The client session cache: time-outs on the runtime's test clock, peer
// matching, references of sessions in use.
#include "security/lib/ssl/ssl_sessions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/runtime/calendar.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace {

constexpr PRTime kSecond = 1000000;
constexpr PRTime kStart = 1'800'000'000LL * kSecond;

class ClientCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { PR_SetNowForTesting(kStart); }
  void TearDown() override {
    SSL_ClearSessionCache();
    PR_SetNowForTesting(0);
  }
  static void At(PRTime seconds) { PR_SetNowForTesting(kStart + seconds * kSecond); }

  // A finished session to (addr, port), as a handshake leaves it.
  static SSLSessionID* Session(uint16_t version, uint32_t addr, uint16_t port, const char* peerID = nullptr,
                               uint8_t idLen = 32) {
    SSLSessionID* sid = ssl_NewSID(version);
    sid->addr = addr;
    sid->port = port;
    if (peerID != nullptr) {
      sid->peerID = static_cast<char*>(PORT_Alloc(std::strlen(peerID) + 1));
      std::strcpy(sid->peerID, peerID);
    }
    if (version == SSL_LIBRARY_VERSION_2) {
      std::memset(sid->u.ssl2.sessionID, 0x22, sizeof sid->u.ssl2.sessionID);
    } else {
      sid->u.ssl3.sessionIDLength = idLen;
      std::memset(sid->u.ssl3.sessionID, 0x33, idLen);
    }
    return sid;
  }
  // Looks up and releases at once; whether a session was found.
  static SSLSessionID* Find(uint32_t addr, uint16_t port, const char* peerID = nullptr) {
    SSLSessionID* sid = ssl_LookupSID(addr, port, peerID);
    if (sid != nullptr) ssl_FreeSID(sid);
    return sid;
  }
};

TEST_F(ClientCacheTest, TimeoutsFollowTheClock) {
  struct Case {
    uint16_t version;
    PRTime lastFound;  // seconds after storing
  };
  const Case cases[] = {{SSL_LIBRARY_VERSION_2, 100}, {SSL_LIBRARY_VERSION_3_0, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    At(0);
    SSLSessionID* sid = Session(c.version, 0x0100007f, 443);
    CacheSID(sid);
    EXPECT_EQ(sid->cached, sid_in_client_cache);
    EXPECT_EQ(sid->time, ssl_Time());
    ssl_FreeSID(sid);  // the connection is done; the cache holds it
    At(c.lastFound);
    EXPECT_EQ(Find(0x0100007f, 443), sid);
    At(c.lastFound + 1);
    EXPECT_EQ(Find(0x0100007f, 443), nullptr);
    // Gone for good, even when the clock goes back.
    At(0);
    EXPECT_EQ(Find(0x0100007f, 443), nullptr);
  }
}

TEST_F(ClientCacheTest, PeerMatching) {
  SSLSessionID* a = Session(SSL_LIBRARY_VERSION_3_0, 0x0100007f, 443, "ldap-a");
  SSLSessionID* b = Session(SSL_LIBRARY_VERSION_3_0, 0x0100007f, 443, "ldap-b");
  SSLSessionID* none = Session(SSL_LIBRARY_VERSION_3_0, 0x0200007f, 443);
  for (SSLSessionID* s : {a, b, none}) {
    CacheSID(s);
    ssl_FreeSID(s);
  }
  struct Case {
    uint32_t addr;
    uint16_t port;
    const char* peerID;
    SSLSessionID* want;
  };
  const Case cases[] = {
      {0x0100007f, 443, "ldap-a", a},   {0x0100007f, 443, "ldap-b", b},  {0x0100007f, 443, nullptr, nullptr},
      {0x0100007f, 443, "ldap-c", nullptr}, {0x0100007f, 444, "ldap-a", nullptr}, {0x0200007f, 443, nullptr, none},
      {0x0200007f, 443, "ldap-a", nullptr}, {0x0300007f, 443, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " " << std::dec << c.port << " "
                                    << (c.peerID ? c.peerID : "(none)"));
    EXPECT_EQ(Find(c.addr, c.port, c.peerID), c.want);
  }
  // A session marked not resumable is hidden from look-ups.
  a->u.ssl3.resumable = PR_FALSE;
  EXPECT_EQ(Find(0x0100007f, 443, "ldap-a"), nullptr);
}

TEST_F(ClientCacheTest, SessionInUseOutlivesItsRemoval) {
  SSLSessionID* sid = Session(SSL_LIBRARY_VERSION_3_0, 0x0100007f, 443, "peer");
  CacheSID(sid);
  EXPECT_EQ(sid->references, 2);
  LockAndUncacheSID(sid);  // e.g. a fatal alert
  EXPECT_EQ(sid->cached, sid_invalid_cache);
  EXPECT_EQ(sid->references, 1);
  EXPECT_EQ(Find(0x0100007f, 443, "peer"), nullptr);
  // Still whole for the connection that holds it (ASan checks the reads).
  EXPECT_STREQ(sid->peerID, "peer");
  EXPECT_EQ(sid->u.ssl3.sessionID[31], 0x33);
  ssl_FreeSID(sid);

  // An expired entry a connection still holds leaves the list but not memory.
  SSLSessionID* held = Session(SSL_LIBRARY_VERSION_2, 0x0100007f, 80);
  CacheSID(held);
  At(101);
  EXPECT_EQ(Find(0x0100007f, 80), nullptr);
  EXPECT_EQ(held->cached, sid_invalid_cache);
  EXPECT_EQ(held->references, 1);
  ssl_FreeSID(held);
}

TEST_F(ClientCacheTest, WhatIsNotStored) {
  SSLSessionID* empty = Session(SSL_LIBRARY_VERSION_3_0, 0x0100007f, 443, nullptr, 0);
  CacheSID(empty);
  EXPECT_EQ(empty->cached, sid_never_cached);
  EXPECT_EQ(empty->references, 1);
  EXPECT_EQ(Find(0x0100007f, 443), nullptr);
  ssl_FreeSID(empty);

  // Storing twice lists once.
  SSLSessionID* sid = Session(SSL_LIBRARY_VERSION_3_0, 0x0100007f, 443);
  CacheSID(sid);
  CacheSID(sid);
  EXPECT_EQ(sid->references, 2);
  ssl_FreeSID(sid);
  SSL_ClearSessionCache();
  EXPECT_EQ(Find(0x0100007f, 443), nullptr);
}

TEST(SessionProcsTest, ClientAndServerProcedures) {
  sslSessionIDCacheFunc cache = nullptr;
  sslSessionIDUncacheFunc uncache = nullptr;
  ssl_SessionIDProcsFor(PR_FALSE, &cache, &uncache);
  EXPECT_EQ(cache, &CacheSID);
  EXPECT_EQ(uncache, &LockAndUncacheSID);
  ssl_SessionIDProcsFor(PR_TRUE, &cache, &uncache);
  EXPECT_EQ(cache, ssl_sid_cache.load());
  EXPECT_EQ(uncache, ssl_sid_uncache.load());
  sslSecurityInfo sec{};
  ssl_ChooseSessionIDProcs(&sec);
  EXPECT_EQ(sec.cache, &CacheSID);
  EXPECT_EQ(sec.uncache, &LockAndUncacheSID);
}

}  // namespace
