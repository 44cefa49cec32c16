// Malformed and truncated responses from a scripted server
// (testdata/fake_server.py): each gives its error code, nothing hangs.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ldap/test_lock_order.h"
#include "tests/support/directory.h"

namespace {

class FakeServer {
 public:
  explicit FakeServer(const std::string& scenario, const std::string& env = "") {
    std::string cmd = env + " python3 " +
                      ks::testing::ShellQuote(std::string(KS_TESTDATA_DIR) + "/fake_server.py") + " " + scenario;
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = {};
    if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
    EXPECT_GT(port_, 0) << "fake server did not start";
  }
  ~FakeServer() {
    if (pipe_) pclose(pipe_);
  }
  LDAP* Session() const {
    LDAP* ld = ldap_init("127.0.0.1", port_);
    int v3 = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    return ld;
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

int Search(LDAP* ld, LDAPMessage** res, timeval* tv = nullptr) {
  return ldap_search_st(ld, "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, tv, res);
}

// A broken reply from the server and what the search makes of it.
struct BrokenReply {
  const char* name;      // the test's name
  const char* scenario;  // what testdata/fake_server.py sends
  int code;              // the search's result
  bool timed;            // searched with a 1 s limit, which must end the wait
};

class FakeServerReply : public ::testing::TestWithParam<BrokenReply> {};

TEST_P(FakeServerReply, GivesItsErrorCode) {
  const BrokenReply& c = GetParam();
  FakeServer s(c.scenario);
  LDAP* ld = s.Session();
  LDAPMessage* res = nullptr;
  timeval tv{1, 0};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Search(ld, &res, c.timed ? &tv : nullptr), c.code);
  if (c.timed) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  ldap_msgfree(res);
  ldap_unbind(ld);
}

INSTANTIATE_TEST_SUITE_P(
    FakeServer, FakeServerReply,
    ::testing::Values(BrokenReply{"WrongOuterTagIsALocalError", "wrong-tag", LDAP_LOCAL_ERROR, false},
                      BrokenReply{"UndecodableMessageIdIsADecodingError", "bad-msgid", LDAP_DECODING_ERROR, false},
                      BrokenReply{"StallMidMessageTimesOut", "stall", LDAP_TIMEOUT, true},
                      BrokenReply{"EndOfStreamMidMessageLosesTheConnection", "eof", LDAP_SERVER_DOWN, false},
                      BrokenReply{"OversizedMessageIsRefused", "huge", LDAP_SERVER_DOWN, false}),
    [](const ::testing::TestParamInfo<BrokenReply>& info) { return std::string(info.param.name); });

TEST(FakeServer, SecondResultForACompletedSearchIsDropped) {
  FakeServer s("two-results");
  LDAP* ld = s.Session();
  LDAPMessage* res = nullptr;
  ASSERT_EQ(Search(ld, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  EXPECT_EQ(ldap_count_messages(ld, res), 2);
  ldap_msgfree(res);
  timeval zero{0, 200000};
  EXPECT_EQ(ldap_result(ld, LDAP_MSGID_ANY, 1, &zero, &res), 0);
  ldap_unbind(ld);
}

TEST(FakeServer, UnfollowableV2ReferralKeepsTheText) {
  // On a version-2 connection, an ldaps URL without a secure layer is not
  // followed: code 9 and the unfollowed URL in the text.
  FakeServer s("v2-referral", "KS_FAKE_REFS='ldaps://127.0.0.1:1/o=x'");
  LDAP* ld = ldap_init("127.0.0.1", s.port());
  LDAPMessage* res = nullptr;
  EXPECT_EQ(Search(ld, &res), LDAP_PARTIAL_RESULTS);
  char* text = nullptr;
  int code = -1;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_PARTIAL_RESULTS);
  EXPECT_STREQ(text, "Referral:\nldaps://127.0.0.1:1/o=x");
  ldap_memfree(text);
  ldap_unbind(ld);
}

// The value of entry i of the many-entries scenario (as fake_server.py makes it).
std::string ManyValue(int i) {
  size_t size = static_cast<size_t>(i) * 997 % 6000;
  std::string unit = std::to_string(i) + ":", v;
  while (v.size() < size) v += unit;
  return v.substr(0, size);
}

// Whether an entry of the many-entries scenario reads back byte-exact.
void ExpectManyEntry(LDAP* ld, LDAPMessage* e, int i) {
  char* dn = ldap_get_dn(ld, e);
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(std::string(dn), "cn=e" + std::to_string(i));
  ldap_memfree(dn);
  berval** v = ldap_get_values_len(ld, e, "v");
  ASSERT_NE(v, nullptr) << i;
  ASSERT_EQ(ldap_count_values_len(v), 1);
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), ManyValue(i)) << i;
  ldap_value_free_len(v);
}

// Received messages share blocks: each stays intact whatever was freed
// before it, in any order, before or after the session is gone, and
// whatever its size (some are too large to share a block).
TEST(FakeServer, EntriesOutliveEachOtherAndTheSession) {
  FakeServer s("many-entries");
  LDAP* ld = s.Session();
  // A whole chain, freed at once.
  LDAPMessage* res = nullptr;
  ASSERT_EQ(Search(ld, &res), LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(ld, res), 300);
  int i = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) ExpectManyEntry(ld, e, i++);
  ldap_msgfree(res);
  // One message at a time, kept, then freed out of order.
  int id = ldap_search(ld, "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  std::vector<LDAPMessage*> kept;
  for (;;) {
    LDAPMessage* m = nullptr;
    int type = ldap_result(ld, id, 0, nullptr, &m);
    ASSERT_GT(type, 0);
    kept.push_back(m);
    if (type == LDAP_RES_SEARCH_RESULT) break;
  }
  ASSERT_EQ(kept.size(), 301U);
  for (size_t k = 1; k < 300; k += 2) {
    ldap_msgfree(kept[k]);
    kept[k] = nullptr;
  }
  for (size_t k = 0; k < 300; k += 2) ExpectManyEntry(ld, kept[k], static_cast<int>(k));
  ldap_unbind(ld);
  // The session and its connection are gone; the messages are not.
  LDAP* reader = ldap_init("127.0.0.1", 1);
  for (size_t k = 298;; k -= 2) {
    ExpectManyEntry(reader, kept[k], static_cast<int>(k));
    ldap_msgfree(kept[k]);
    if (k == 0) break;
  }
  ldap_msgfree(kept[300]);
  ldap_unbind(reader);
}

// A server that takes the connection and closes it at once: writing to it
// again fails with EPIPE. That must be an error of the call, not a SIGPIPE
// that ends the process.
TEST(FakeServer, WritingToAClosedConnectionIsAnErrorNotASignal) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  LDAP* ld = ldap_init("127.0.0.1", ntohs(addr.sin_port));
  int id = ldap_search(ld, "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  int cfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  // Unread data makes the close a reset: the next write sees EPIPE.
  close(cfd);
  usleep(100000);
  int failed = 0;
  for (int i = 0; i < 3; ++i) failed += ldap_abandon(ld, id) != 0 || ldap_search(ld, "o=x", 0, "(a=b)", nullptr, 0) < 0;
  EXPECT_GT(failed, 0);
  ldap_unbind(ld);
  close(lfd);
}

}  // namespace
