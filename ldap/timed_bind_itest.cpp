// The bind that gives up after a time-out, against a real slapd: the shared
// fixture for its answers, a private one paused for a server that never
// answers, and a closed port for one that is not there.
#include "ldap/timed_bind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "ldap/test_pause.h"
#include "tests/support/directory.h"

namespace {

using ks::ldap::SimpleBindWithTimeout;
using ks::testing::Directory;

LDAP* Connect(const Directory& d) {
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  EXPECT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

TEST(TimedBind, AnswersOfTheServer) {
  const Directory& d = Directory::Shared();
  const std::string jdoe = "uid=jdoe, ou=People, " + d.suffix;
  const std::string nobody = "uid=nobody-here, ou=People, " + d.suffix;
  struct Case {
    const char* what;
    const char* dn;
    const char* password;
    int expected;
  } cases[] = {
      {"right password", jdoe.c_str(), d.user_password.c_str(), LDAP_SUCCESS},
      {"directory manager", d.root_dn.c_str(), d.root_password.c_str(), LDAP_SUCCESS},
      {"wrong password", jdoe.c_str(), "not-the-password", LDAP_INVALID_CREDENTIALS},
      {"no such entry", nobody.c_str(), "whatever", LDAP_INVALID_CREDENTIALS},
      {"anonymous (null DN and password)", nullptr, nullptr, LDAP_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LDAP* ld = Connect(d);
    EXPECT_EQ(SimpleBindWithTimeout(ld, c.dn, c.password, 10), c.expected);
    // The caller that keeps the answer gets it with the same code.
    LDAPMessage* res = nullptr;
    EXPECT_EQ(SimpleBindWithTimeout(ld, c.dn, c.password, 10, &res), c.expected);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_msgtype(res), LDAP_RES_BIND);
    int code = -1;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, c.expected);
    ldap_unbind(ld);
  }
}

TEST(TimedBind, SilentServerTimesOutAndTheBindIsAbandoned) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  const std::string jdoe = "uid=jdoe, ou=People, " + d->suffix;
  LDAP* ld = Connect(*d);
  d->Pause();
  // A wrong password: should its late answer be taken for the next bind's,
  // that bind would fail.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(&res);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SimpleBindWithTimeout(ld, jdoe.c_str(), "not-the-password", 1, &res), LDAP_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The server, resumed, finds the bind and its abandon waiting. Let it
  // reach the abandon before the next bind: a bind received while another
  // is in progress makes it drop what it has not started yet.
  d->Resume();
  const std::string log = ks::ldaptest::LogOnceItHolds(*d, "ABANDON");
  EXPECT_NE(log.find("ABANDON msg=1"), std::string::npos) << log;
  EXPECT_EQ(SimpleBindWithTimeout(ld, jdoe.c_str(), d->user_password.c_str(), 10), LDAP_SUCCESS);
  ldap_unbind(ld);
}

TEST(TimedBind, ServerNotThereIsAnErrorNotATimeOut) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  LDAP* ld = Connect(*d);
  d->Stop();
  const int rc = SimpleBindWithTimeout(ld, d->root_dn.c_str(), d->root_password.c_str(), 5);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << ldap_err2string(rc);
  ldap_unbind(ld);
  // No session at all.
  EXPECT_EQ(SimpleBindWithTimeout(nullptr, "cn=x", "y", 1), LDAP_PARAM_ERROR);
}

}  // namespace
