// The C interface of the directory classes and the rebind callback, against
// two private slapd instances: A holds referrals to B and back to itself.
#include "setup/ldapapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "setup/ldapconn.h"
#include "setup/ldapentry.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::Directory;

// Advances by one character per hit, so overlapping occurrences count too: "aa" in "aaa" gives 2.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until the log from `from` on holds text at least n times.
bool LogShows(const Directory& d, const std::string& text, int n = 1, std::size_t from = 0) {
  // Polls 50 times with pauses of 100 ms, about 5 seconds in all, because a log line may appear
  // after the client already has its answer.
  for (int i = 0; i < 50; ++i) {
    if (Count(d.Log(from), text) >= n) return true;
    usleep(100000);
  }
  return false;
}

// Shares two servers across the tests of the suite. Start order matters: B comes first because its
// port goes into A's referral entries. The tests also share the servers' logs and data, so log
// checks need a baseline or a distinctive text, and inserted entries have to be dropped again.
class LdapApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string base = ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif";
    tmp_ = ks::testing::MakeTempDir("ks-setup-api");
    const std::string remote = tmp_ + "/remote.ldif";
    // B gets a child below ou=Remote that A lacks, so finding ou=r1 proves that a referral was
    // followed.
    std::ofstream(remote) << "dn: ou=Remote, @SUFFIX@\nobjectClass: organizationalUnit\nou: Remote\n\n"
                          << "dn: ou=r1, ou=Remote, @SUFFIX@\nobjectClass: organizationalUnit\nou: r1\n";
    b_ = Directory::Start({base, remote}).release();
    // a_ stays null as well, and SetUp() then fails each test before its body can dereference a
    // null server.
    if (b_ == nullptr) return;
    // A's port has to be chosen before A starts, since ou=Back refers to A itself.
    const int aport = ks::testing::FreePort();
    const std::string refs = tmp_ + "/refs.ldif";
    std::ofstream(refs) << "dn: ou=Remote, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\n"
                        << "ou: Remote\nref: ldap://127.0.0.1:" << b_->port << "/ou=Remote,o=KestraneRoot\n\n"
                        << "dn: ou=Back, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\n"
                        << "ou: Back\nref: ldap://127.0.0.1:" << aport << "/ou=People,o=KestraneRoot\n";
    a_ = Directory::Start({"--port", std::to_string(aport), base, refs}).release();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(tmp_));
  }
  void SetUp() override {
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  static std::string Url() { return a_->uri + "/" + a_->suffix; }
  // The spaces after the commas tell this text apart from the form the server returns,
  // "uid=jdoe,ou=People,...", so a check of userDN() shows which of the two was kept.
  static std::string Jdoe() { return "uid=jdoe, ou=People, " + a_->suffix; }

  static Directory* a_;
  static Directory* b_;
  static std::string tmp_;
};
Directory* LdapApiTest::a_ = nullptr;
Directory* LdapApiTest::b_ = nullptr;
std::string LdapApiTest::tmp_;

TEST_F(LdapApiTest, MissingArguments) {
  // Never dereferenced; a value other than null shows that the refused call did not write to out.
  Ldap* sentinel = reinterpret_cast<Ldap*>(0x1);
  Ldap* out = sentinel;
  EXPECT_EQ(createLdap(nullptr, Url().c_str(), nullptr, nullptr, nullptr, nullptr), 144);
  EXPECT_EQ(createLdap(&out, nullptr, nullptr, nullptr, nullptr, nullptr), 144);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(userDN(nullptr), nullptr);
  EXPECT_EQ(ldapServerVersion(nullptr), nullptr);
  EXPECT_EQ(createLdapEntry(nullptr), nullptr);
  EXPECT_EQ(entryDN(nullptr), nullptr);
  EXPECT_EQ(entryExists(nullptr, "o=x"), 0);
  EXPECT_EQ(retrieveLdapEntry(nullptr, "o=x"), 144);
  EXPECT_EQ(retrieveLdapEntries(nullptr, "(cn=*)", 2, "o=x"), 144);
  EXPECT_EQ(nextLdapEntry(nullptr), 144);
  EXPECT_EQ(getLdapAttributeNames(nullptr), nullptr);
  EXPECT_EQ(getLdapAttributes(nullptr, "cn"), nullptr);
  EXPECT_EQ(renameLdapEntry(nullptr, "cn=a", "cn=b"), 144);
  EXPECT_EQ(replaceLdapEntry(nullptr, "cn=a"), 144);
  EXPECT_EQ(insertLdapEntry(nullptr, "cn=a"), 144);
  EXPECT_EQ(updateLdapEntry(nullptr, "cn=a"), 144);
  EXPECT_EQ(dropLdapEntry(nullptr, "cn=a"), 144);
  EXPECT_EQ(dropAllLdapEntries(nullptr, "cn=a"), 144);
  EXPECT_EQ(verifyLdapUrl(nullptr, nullptr, nullptr), 144);
  // These calls return nothing; they pass by not crashing on null.
  destroyLdap(nullptr);
  destroyLdapEntry(nullptr);
  printLdapEntry(nullptr, nullptr);
  setLdapAttribute(nullptr, "cn", "x");
  addLdapAttribute(nullptr, "cn", "x");
  addLdapAttributes(nullptr, "cn", nullptr);
  freeLdapAttributes(nullptr, nullptr);
  freeLdapAttributeNames(nullptr, nullptr);

  Ldap* ldap = nullptr;
  // With a live connection and entry, only the other argument is missing below, so its own check
  // is what gives 144.
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  LdapEntry* e = createLdapEntry(ldap);
  ASSERT_NE(e, nullptr);
  // No search reaches the server for a null filter.
  const int searches = Count(a_->Log(), " SRCH base=");
  EXPECT_EQ(retrieveLdapEntries(e, nullptr, 2, a_->suffix.c_str()), 144);
  EXPECT_EQ(retrieveLdapEntry(e, nullptr), 144);
  EXPECT_EQ(entryExists(e, nullptr), 0);
  EXPECT_EQ(insertLdapEntry(e, nullptr), 144);
  EXPECT_EQ(renameLdapEntry(e, "cn=a", nullptr), 144);
  EXPECT_EQ(dropLdapEntry(ldap, nullptr), 144);
  ASSERT_EQ(retrieveLdapEntry(e, a_->suffix.c_str()), 0);  // a marker search
  // The log can lag, so the test waits for the marker before counting. The exact count then shows
  // that the refused calls sent no search: one stray search would make it searches + 2.
  ASSERT_TRUE(LogShows(*a_, " SRCH base=", searches + 1));
  EXPECT_EQ(Count(a_->Log(), " SRCH base="), searches + 1);
  destroyLdapEntry(e);
  destroyLdap(ldap);
}

TEST_F(LdapApiTest, Connections) {
  Ldap* ldap = reinterpret_cast<Ldap*>(0x1);
  EXPECT_EQ(createLdap(&ldap, Url().c_str(), Jdoe().c_str(), "wrong", nullptr, nullptr), 146);
  EXPECT_EQ(ldap, nullptr);
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), Jdoe().c_str(), a_->user_password.c_str(), nullptr, nullptr), 0);
  ASSERT_NE(ldap, nullptr);
  EXPECT_STREQ(userDN(ldap), Jdoe().c_str());
  EXPECT_STREQ(ldapServerVersion(ldap), "3");
  destroyLdap(ldap);
  EXPECT_EQ(verifyLdapUrl(Url().c_str(), "jdoe", a_->user_password.c_str()), 0);
  EXPECT_EQ(verifyLdapUrl(Url().c_str(), "jdoe", "wrong"), 146);
  EXPECT_EQ(authLdapUser(Url().c_str(), "jdoe", a_->user_password.c_str(), a_->admin_dn.c_str(),
                         a_->admin_password.c_str()),
            0);
  // The wrong password belongs to the look-up identity: the bind for the search fails, so jdoe's
  // correct password is never tried.
  EXPECT_EQ(authLdapUser(Url().c_str(), "jdoe", a_->user_password.c_str(), a_->admin_dn.c_str(), "wrong"), 146);
}

TEST_F(LdapApiTest, Entries) {
  Ldap* ldap = nullptr;
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), a_->root_dn.c_str(), a_->root_password.c_str(), nullptr, nullptr), 0);
  LdapEntry* e = createLdapEntry(ldap);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back("value " + std::to_string(i));
  std::vector<char*> values;
  // These pointers refer into texts, which must not change until the values have been added.
  for (auto& t : texts) values.push_back(t.data());
  values.push_back(nullptr);
  addLdapAttributes(e, "description", values.data());
  char** got = getLdapAttributes(e, "description");
  int n = 0;
  while (got != nullptr && got[n] != nullptr) ++n;
  EXPECT_EQ(n, 500);
  // With 600 values offered, "value 499" in the last slot shows that the first 500 were kept and
  // the cut fell at the end.
  EXPECT_STREQ(got[499], "value 499");
  freeLdapAttributes(e, got);

  addLdapAttribute(e, "objectclass", "organizationalUnit");
  const std::string dn = "ou=capi, " + a_->suffix;
  ASSERT_EQ(insertLdapEntry(e, dn.c_str()), 0);
  EXPECT_STREQ(entryDN(e), dn.c_str());
  LdapEntry* r = createLdapEntry(ldap);
  // r is a fresh entry, so what it holds comes from the server, not from e. entryExists() also
  // loads the entry it finds: the attributes are read below without a retrieve.
  EXPECT_EQ(entryExists(r, dn.c_str()), 1);
  got = getLdapAttributes(r, "description");
  n = 0;
  while (got != nullptr && got[n] != nullptr) ++n;
  EXPECT_EQ(n, 500);
  freeLdapAttributes(r, got);
  char** names = getLdapAttributeNames(r);
  ASSERT_NE(names, nullptr);
  freeLdapAttributeNames(r, names);

  setLdapAttribute(r, "description", "only");
  EXPECT_EQ(replaceLdapEntry(r, dn.c_str()), 0);
  EXPECT_EQ(retrieveLdapEntries(r, "(description=only)", 2, a_->suffix.c_str()), 0);
  EXPECT_EQ(nextLdapEntry(r), 153);
  EXPECT_EQ(renameLdapEntry(r, dn.c_str(), "ou=capi2"), 0);
  EXPECT_EQ(dropAllLdapEntries(ldap, ("ou=capi2, " + a_->suffix).c_str()), 0);
  // Entry operations pass LDAP codes through, so a missing entry gives 32 here, not the 147 of
  // authentication.
  EXPECT_EQ(dropLdapEntry(ldap, ("ou=capi2, " + a_->suffix).c_str()), LDAP_NO_SUCH_OBJECT);
  destroyLdapEntry(r);
  destroyLdapEntry(e);
  destroyLdap(ldap);
}

// A referral to another server is followed without the user's credentials.
// B's log is read from a mark made first: other tests' searches for jdoe
// reach B through the same referral.
TEST_F(LdapApiTest, ReferralToAnotherServerIsFollowedAnonymously) {
  const std::size_t from = b_->LogMark();
  ASSERT_NE(from, std::string::npos);
  Ldap* ldap = nullptr;
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), Jdoe().c_str(), a_->user_password.c_str(), nullptr, nullptr), 0);
  LdapEntry* e = createLdapEntry(ldap);
  ASSERT_EQ(retrieveLdapEntries(e, "(objectclass=*)", 1, ("ou=Remote, " + a_->suffix).c_str()), 0);
  EXPECT_STREQ(entryDN(e), ("ou=r1,ou=Remote," + a_->suffix).c_str());
  destroyLdapEntry(e);
  destroyLdap(ldap);
  // Once the referral's connection has ended (the mark's own unbinds after
  // the mark too).
  const std::string log = b_->LogOnceUnbound(from);
  EXPECT_NE(log.find("BIND dn=\"\" method=128"), std::string::npos) << log;
  // The search filter does not name jdoe, so a hit in this part of the log would point to the
  // user's credentials having been sent.
  EXPECT_EQ(log.find("jdoe"), std::string::npos) << log;
}

// The connection number of the last log line holding text; -1 when none.
int ConnOf(const std::string& log, const std::string& text) {
  // Finds the text, then goes back to the nearest "conn=" before it; + 5 skips that word and atoi
  // stops at the first character that is no digit, so "conn=12 op=3 SRCH" gives 12.
  const std::size_t p = log.rfind(text);
  if (p == std::string::npos) return -1;
  const std::size_t c = log.rfind("conn=", p);
  return c == std::string::npos ? -1 : std::atoi(log.c_str() + c + 5);
}

// A referral back to the same server is followed as the rebind DN (the
// client library reuses the session's own connection, bound as that DN).
TEST_F(LdapApiTest, ReferralToTheSameServerKeepsTheRebindDN) {
  Ldap* ldap = nullptr;
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), "jdoe", a_->user_password.c_str(), nullptr, nullptr), 0);
  LdapEntry* e = createLdapEntry(ldap);
  ASSERT_EQ(retrieveLdapEntries(e, "(cn=Jane Doe)", 1, ("ou=Back, " + a_->suffix).c_str()), 0);
  EXPECT_STREQ(entryDN(e), "uid=jdoe,ou=People,o=KestraneRoot");
  destroyLdapEntry(e);
  destroyLdap(ldap);
  // The server logs the filter in lower case, and the base comes from the referral, not from the
  // ou=Back asked for.
  const std::string followed = "SRCH base=\"ou=People,o=KestraneRoot\" scope=1 deref=0 filter=\"(cn=jane doe)\"";
  ASSERT_TRUE(LogShows(*a_, followed)) << a_->Log();
  const std::string log = a_->Log();
  const int conn = ConnOf(log, followed);
  // Without this check two missing lines would both give -1 and compare equal.
  EXPECT_GE(conn, 0);
  // Cutting the log at the followed search makes this the last bind as jdoe before it; equal
  // numbers mean that the search ran on the connection jdoe had bound.
  EXPECT_EQ(ConnOf(log.substr(0, log.rfind(followed)), "BIND dn=\"uid=jdoe,ou=People,o=KestraneRoot\" method=128"),
            conn)
      << log;
}

TEST_F(LdapApiTest, RebindCallback) {
  Ldap* ldap = nullptr;
  ASSERT_EQ(createLdap(&ldap, Url().c_str(), "jdoe", a_->user_password.c_str(), nullptr, nullptr), 0);
  char marker[] = "untouched";
  char* dn = marker;
  char* password = marker;
  int method = -7;
  // With freeit set the outputs must keep their starting values. A null handle will do because the
  // callback does not read it.
  EXPECT_EQ(ldapRebindProc(nullptr, &dn, &password, &method, 1, ldap), 0);
  EXPECT_EQ(dn, marker);
  EXPECT_EQ(password, marker);
  EXPECT_EQ(method, -7);
  EXPECT_EQ(ldapRebindProc(nullptr, &dn, &password, &method, 0, ldap), 0);
  // The caller gave only the id "jdoe"; the full DN was set by the look-up.
  EXPECT_STREQ(dn, "uid=jdoe,ou=People,o=KestraneRoot");
  EXPECT_EQ(std::string(password), a_->user_password);
  EXPECT_EQ(method, LDAP_AUTH_SIMPLE);
  destroyLdap(ldap);
}

}  // namespace
