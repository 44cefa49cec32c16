// Referral chasing between two private slapd instances: A holds referral
// objects pointing at B (and one pointing back at A itself).
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::FreePort;
using ks::testing::Directory;

// Exercises referral chasing end to end through the public LDAP calls. The suite starts server B
// first, writes an LDIF whose referral objects carry B's port and the port reserved for A, then
// starts A from it; both servers are shared by the tests until the suite ends. Each test opens its
// own bound session to A, runs searches that meet a referral or go to B by URL, and compares the
// uids or result codes with what the two servers should yield together. Where chasing is switched
// off, the raw URLs are inspected instead.
class ReferralTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // B has to be running before the LDIF for A is written, because its port goes into the
    // referral URLs. release() turns the result into a plain pointer that TearDownTestSuite
    // deletes.
    b_ = Directory::Start({SourceLdif("tests/fixtures/directory/base.ldif"), SourceLdif("ldap/testdata/remote.ldif")})
             .release();
    ASSERT_NE(b_, nullptr);
    // The port of A is chosen before A starts, since the Loop entry must name A's own port.
    int aport = FreePort();
    tmp_ = ks::testing::MakeTempDir("ks-ref");
    std::string refs = tmp_ + "/refs.ldif";
    std::ofstream f(refs);
    // Remote has one URL, to B. Loop names itself on A. Twice lists port 1 before the working URL.
    // Mixed is an ordinary entry holding the local person m1 beside a nested referral, so a
    // subtree search there meets both an entry and a reference.
    f << "dn: ou=Remote, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\nou: Remote\n"
      << "ref: ldap://127.0.0.1:" << b_->port << "/ou=Remote,o=KestraneRoot\n\n"
      << "dn: ou=Loop, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\nou: Loop\n"
      << "ref: ldap://127.0.0.1:" << aport << "/ou=Loop,o=KestraneRoot\n\n"
      << "dn: ou=Twice, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\nou: Twice\n"
      << "ref: ldap://127.0.0.1:1/ou=Remote,o=KestraneRoot\n"
      << "ref: ldap://127.0.0.1:" << b_->port << "/ou=Remote,o=KestraneRoot\n\n"
      << "dn: ou=Mixed, @SUFFIX@\nobjectClass: organizationalUnit\nou: Mixed\n\n"
      << "dn: uid=m1, ou=Mixed, @SUFFIX@\nobjectClass: inetOrgPerson\nuid: m1\ncn: Local One\nsn: One\n\n"
      << "dn: ou=Remote, ou=Mixed, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\nou: Remote\n"
      << "ref: ldap://127.0.0.1:" << b_->port << "/ou=Remote,o=KestraneRoot\n";
    // Closing flushes the stream, so the whole file is on disk when A loads it.
    f.close();
    a_ = Directory::Start({"--port", std::to_string(aport), SourceLdif("tests/fixtures/directory/base.ldif"), refs})
             .release();
    ASSERT_NE(a_, nullptr);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(tmp_));
  }
  static std::string SourceLdif(const std::string& rel) { return ks::testing::SourceDir() + "/" + rel; }

  // The caller owns the session and ends it with ldap_unbind. The bind uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  static LDAP* SessionA(int version) {
    LDAP* ld = ldap_init(a_->host.c_str(), a_->port);
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(ldap_simple_bind_s(ld, a_->admin_dn.c_str(), a_->admin_password.c_str()), LDAP_SUCCESS);
    return ld;
  }

  // Takes the first uid of each entry and skips entries without one. A set hides order and
  // duplicates, so the comparisons do not depend on which server answered first.
  static std::set<std::string> Uids(LDAP* ld, LDAPMessage* res) {
    std::set<std::string> out;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char** v = ldap_get_values(ld, e, "uid");
      if (v) out.insert(v[0]);
      ldap_value_free(v);
    }
    return out;
  }

  // Searches A below "ou=<ou>,<suffix>", which must succeed, and gives the
  // uids of the entries found there or through referrals.
  static std::set<std::string> UidsBelow(LDAP* ld, const std::string& ou, int scope, const char* filter) {
    LDAPMessage* res = nullptr;
    std::string base = "ou=" + ou + "," + a_->suffix;
    EXPECT_EQ(ldap_search_s(ld, base.c_str(), scope, filter, nullptr, 0, &res), LDAP_SUCCESS) << base << " " << filter;
    std::set<std::string> uids = Uids(ld, res);
    ldap_msgfree(res);
    return uids;
  }

  static Directory* a_;
  static Directory* b_;
  static std::string tmp_;
};
Directory* ReferralTest::a_ = nullptr;
Directory* ReferralTest::b_ = nullptr;
std::string ReferralTest::tmp_;

// Not reset between tests; V3ReferralIsChasedWithAnAnonymousBind is the one test that installs the
// callback.
int g_rebind_calls = 0;
int CountingRebind(LDAP*, char** dn, char** pw, int* method, int freeit, void*) {
  // The library calls back with freeit set to release the credentials. They are string literals,
  // so there is nothing to free and that call is not counted.
  if (!freeit) {
    ++g_rebind_calls;
    *dn = const_cast<char*>("cn=leak");
    *pw = const_cast<char*>("secret");
    *method = LDAP_AUTH_SIMPLE;
  }
  return 0;
}

TEST_F(ReferralTest, V3ReferralIsChasedWithAnAnonymousBind) {
  LDAP* ld = SessionA(3);
  ldap_set_rebind_proc(ld, CountingRebind, nullptr);
  EXPECT_EQ(UidsBelow(ld, "Remote", LDAP_SCOPE_ONELEVEL, "(objectClass=person)"), (std::set<std::string>{"r1", "r2"}));
  ldap_unbind(ld);
  // The callback's credentials were not offered to another server.
  EXPECT_EQ(g_rebind_calls, 0);
  std::string log;
  // The server may log the UNBIND a little after the client has closed, so the log is polled 30
  // times at 100 ms, about 3 seconds at most.
  for (int i = 0; i < 30; ++i) {
    log = b_->Log();
    if (log.find("UNBIND") != std::string::npos) break;
    usleep(100000);
  }
  // Method 128 is a simple bind (0x80), and the empty DN makes it anonymous. The admin DN of the
  // session must not show up at B either.
  EXPECT_NE(log.find("BIND dn=\"\" method=128"), std::string::npos) << log;
  EXPECT_EQ(log.find("cn=leak"), std::string::npos);
  EXPECT_EQ(log.find("uid=admin"), std::string::npos);
}

TEST_F(ReferralTest, ContinuationReferencesMergeIntoOneChain) {
  LDAP* ld = SessionA(3);
  LDAPMessage* res = nullptr;
  std::string mixed = "ou=Mixed," + a_->suffix;
  EXPECT_EQ(ldap_search_s(ld, mixed.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(Uids(ld, res), (std::set<std::string>{"m1", "r1", "r2"}));
  // Starting from -1 makes the check below fail if the code is not filled in.
  int code = -1;
  // The last argument 0 keeps res alive for ldap_msgfree; the later call passes 1 and so frees the
  // result itself.
  EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 0), LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  ldap_msgfree(res);

  // The result rebuilt after the references were followed keeps the
  // controls of the server's own final response: a paged search gets its
  // cookie back.
  BerElement* ber = ber_alloc_t(LBER_OPT_USE_DER);
  // A page size of 10 and an empty cookie, which asks for the first page. DER gives 7 bytes: a
  // 2-byte sequence header, 3 for the integer and 2 for the empty string.
  ASSERT_NE(ber_printf(ber, "{is}", 10, ""), -1);
  berval* value = nullptr;
  ASSERT_EQ(ber_flatten(ber, &value), 0);
  ber_free(ber, 1);
  char paged_oid[] = "1.2.840.113556.1.4.319";
  LDAPControl paged{paged_oid, *value, 0};
  LDAPControl* sctrls[] = {&paged, nullptr};
  ASSERT_EQ(ldap_search_ext_s(ld, mixed.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 0, sctrls,
                              nullptr, nullptr, -1, &res),
            LDAP_SUCCESS);
  // The control only borrowed the bytes of value, so they are freed after the search has returned.
  ber_bvfree(value);
  EXPECT_EQ(Uids(ld, res), (std::set<std::string>{"m1", "r1", "r2"}));
  LDAPControl** rctrls = nullptr;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &rctrls, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  ASSERT_NE(rctrls, nullptr);
  EXPECT_STREQ(rctrls[0]->ldctl_oid, paged_oid);
  ldap_controls_free(rctrls);

  // With chasing off the references come back to the caller.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  EXPECT_EQ(ldap_search_s(ld, mixed.c_str(), LDAP_SCOPE_SUBTREE, "(uid=r1)", nullptr, 0, &res), LDAP_SUCCESS);
  // r1 lives on B, so with chasing off A has no entry to offer, only the reference.
  EXPECT_EQ(ldap_count_entries(ld, res), 0);
  EXPECT_GE(ldap_count_references(ld, res), 1);
  char** urls = nullptr;
  ASSERT_EQ(ldap_parse_reference(ld, ldap_first_reference(ld, res), &urls, nullptr, 0), LDAP_SUCCESS);
  ASSERT_NE(urls, nullptr);
  EXPECT_NE(std::string(urls[0]).find(std::to_string(b_->port)), std::string::npos);
  ldap_value_free(urls);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(ReferralTest, SecondUrlIsTriedWhenTheFirstIsUnreachable) {
  LDAP* ld = SessionA(3);
  // The URLs of one referral are alternatives: failing on port 1 must not end the search, and r1
  // can only come from the second URL.
  EXPECT_EQ(UidsBelow(ld, "Twice", LDAP_SCOPE_ONELEVEL, "(uid=r1)"), std::set<std::string>{"r1"});
  ldap_unbind(ld);
}

TEST_F(ReferralTest, LoopStopsAtTheHopLimit) {
  LDAP* ld = SessionA(3);
  LDAPMessage* res = nullptr;
  std::string base = "ou=Loop," + a_->suffix;
  // The referral leads back to the same entry on A, so every hop earns the same answer until the
  // limit ends it.
  EXPECT_EQ(ldap_search_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_REFERRAL_LIMIT_EXCEEDED);
  ldap_msgfree(res);
  // With chasing off the caller gets the referral itself.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  EXPECT_EQ(ldap_search_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), LDAP_REFERRAL);
  char** refs = nullptr;
  int code = 0;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, &refs, nullptr, 1), LDAP_SUCCESS);
  ASSERT_NE(refs, nullptr);
  EXPECT_NE(std::string(refs[0]).find("ou=Loop"), std::string::npos);
  ldap_value_free(refs);
  ldap_unbind(ld);
}

TEST_F(ReferralTest, V2ReferralTextIsChased) {
  LDAP* ld = SessionA(2);
  // A version 2 answer has no referral field; the URL arrives in the error text and takes the
  // ksldapi_chase_v2_referrals path.
  EXPECT_EQ(UidsBelow(ld, "Remote", LDAP_SCOPE_ONELEVEL, "(objectClass=person)"), (std::set<std::string>{"r1", "r2"}));
  ldap_unbind(ld);
}

TEST_F(ReferralTest, UrlSearchAgainstTheOtherServer) {
  LDAP* ld = SessionA(3);
  std::string url = "ldap://127.0.0.1:" + std::to_string(b_->port) + "/ou=Remote,o=KestraneRoot?uid?one?(uid=r2)";
  LDAPMessage* res = nullptr;
  // The session belongs to A, yet the URL names B, so the search has to go to the server in the
  // URL.
  EXPECT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(Uids(ld, res), std::set<std::string>{"r2"});
  ldap_msgfree(res);
  // A URL that is not LDAP yields -1 in place of a message id, with the reason left in the
  // session.
  EXPECT_EQ(ldap_url_search(ld, "http://x/", 0), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  ldap_unbind(ld);
}

}  // namespace
