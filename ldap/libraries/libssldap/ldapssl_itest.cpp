// Sessions made by ldapssl_init against slapd: with the secure flag off the
// whole LDAP traffic runs through the hooks in the clear; with it on, a
// server that does not speak SSL is refused and never sees a request.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

TEST(LdapSslSessions, ThePlainFlagRunsTheSessionThroughTheHooks) {
  const Directory& d = Directory::Shared();
  LDAP* ld = ldapssl_init("localhost", d.port, 0);
  ASSERT_NE(ld, nullptr);
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res), LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(ld, res), 1);
  char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
  EXPECT_EQ(std::string(dn).rfind("uid=jdoe,", 0), 0u) << dn;
  ldap_memfree(dn);
  ldap_msgfree(res);
  // The session's descriptor is one of the hooks' socket numbers.
  int desc = -1;
  ldap_get_option(ld, LDAP_OPT_DESC, &desc);
  EXPECT_EQ(desc, 1);
  EXPECT_EQ(ldap_unbind(ld), 0);
  // Closed through the hook: the number is free again.
  int s = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(s, 1);
  ldapssl_close(s);
}

TEST(LdapSslSessions, ASecureSessionToAPlainServerSendsNothingInTheClear) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(set_ssl_strength(LDAPSSL_AUTH_WEAK), 0);  // whatever the peer shows, no request may go
  LDAP* ld = ldapssl_init("localhost", d->port, 1);
  ASSERT_NE(ld, nullptr);
  int ms = 5000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms);
  int rc = ldap_simple_bind_s(ld, d->admin_dn.c_str(), d->admin_password.c_str());
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR) << ldap_err2string(rc);
  ldap_unbind(ld);
  set_ssl_strength(LDAPSSL_AUTH_CNCHECK);
  // The server saw our connection (after its start-up probe) and no
  // operation on it.
  const std::string log = d->Log();
  size_t ours = log.rfind(" ACCEPT from ");
  ASSERT_NE(ours, std::string::npos) << log;
  std::string conn = log.substr(log.rfind(" conn=", ours) + 1);
  conn = conn.substr(0, conn.find(' '));  // "conn=NNNN"
  EXPECT_EQ(log.find(conn + " op="), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"" + d->admin_dn), std::string::npos) << log;
}

}  // namespace
