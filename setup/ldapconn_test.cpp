// Opening and authenticating directory connections against private slapd
// instances (their statistics logs show what reached the server).
#include "setup/ldapconn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "setup/ldapentry.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::Directory;

std::string TestData(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/directory/" + name; }
std::string Base() { return ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif"; }

// Waits until the server's log from `from` on holds text (slapd writes it
// asynchronously).
bool LogShows(const Directory& d, const std::string& text, std::size_t from = 0) {
  // Fifty tries with 100000 microseconds between them give the server about five seconds. The
  // first look comes before any sleep, so text already logged costs no wait.
  for (int i = 0; i < 50; ++i) {
    if (d.Log(from).find(text) != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

// A DN without the blanks after its commas, as the server returns it.
std::string Norm(std::string dn) {
  // Each pass removes one blank after a comma and searches again from the start, so two blanks
  // after one comma both go. "uid=x, ou=People" becomes "uid=x,ou=People".
  for (std::size_t p; (p = dn.find(", ")) != std::string::npos;) dn.erase(p + 1, 1);
  return dn;
}

// Number of connections the server has accepted so far.
int Accepted(const Directory& d) {
  const std::string log = d.Log();
  int n = 0;
  for (std::size_t p = log.find(" ACCEPT "); p != std::string::npos; p = log.find(" ACCEPT ", p + 1)) ++n;
  return n;
}

// One directory serves the whole suite, so its log and its accepted connections add up across
// tests. A test that looks at either must first take a mark or a baseline count.
class LdapConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = Directory::Start({Base(), TestData("users.ldif")}).release(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Start may hand back null; a fatal failure here makes the framework skip the test body, which
  // would otherwise dereference dir_.
  void SetUp() override { ASSERT_NE(dir_, nullptr); }
  static std::string Url(const std::string& base) { return dir_->uri + "/" + base; }
  static std::string Dn(const std::string& rdns) { return rdns + ", " + dir_->suffix; }

  static Directory* dir_;
};
Directory* LdapConnectionTest::dir_ = nullptr;

struct AuthCase {
  const char* what;
  std::string base;      // URL base DN below the suffix ("" for the suffix)
  std::string user;
  const char* password;  // "admin", "user", "wrong", "" or null
  int code;
  std::string userDN;    // expected user DN ("" for none)
};

TEST_F(LdapConnectionTest, Authentication) {
  const std::string twins = "ou=Twins";
  // 146 is the refusal of a password or a DN; 153 means the uid search found no entry to log in
  // as. The twins share one uid and differ in password, so the expected DN shows which of the two
  // candidates accepted it. A null password leaves the connection open without a user, while an
  // empty one is refused.
  const AuthCase cases[] = {
      {"DN, right password", "", Dn("uid=jdoe, ou=People"), "user", 0, Dn("uid=jdoe, ou=People")},
      {"DN, wrong password", "", Dn("uid=jdoe, ou=People"), "wrong", 146, ""},
      {"DN that does not exist", "", Dn("uid=nobody, ou=People"), "user", 146, ""},
      {"uid", "", "jdoe", "user", 0, Dn("uid=jdoe, ou=People")},
      {"uid, wrong password", "", "jdoe", "wrong", 146, ""},
      {"uid of two entries, second takes it", "", "twin", "user", 0, Dn("cn=Second Twin, ou=Twins")},
      {"uid of two entries, first takes it", "", "twin", "admin", 0, Dn("cn=First Twin, ou=Twins")},
      {"asterisk matches itself", "", "a*b", "admin", 0, Dn("cn=Star, ou=Twins")},
      {"asterisk is no wildcard", "", "a*b", "user", 146, ""},
      {"parentheses and backslash", "", "x)(y*\\", "user", 153, ""},
      {"unknown uid below another base", twins, "jdoe", "user", 153, ""},
      {"no user", "", "", "user", 0, ""},
      {"null password", "", Dn("uid=jdoe, ou=People"), nullptr, 0, ""},
      {"empty password, DN", "", Dn("uid=jdoe, ou=People"), "", 146, ""},
      {"empty password, uid", "", "jdoe", "", 146, ""},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string password;
    if (c.password != nullptr) {
      // Two words in the table are replaced by the passwords this directory was started with;
      // other texts, the empty one included, are passed as written. Null is kept apart through
      // c.password below.
      password = std::string(c.password) == "admin" ? dir_->admin_password
                 : std::string(c.password) == "user" ? dir_->user_password
                                                      : c.password;
    }
    const std::string url = Url(c.base.empty() ? dir_->suffix : Dn(c.base));
    LdapError error;
    Ldap ldap(error, url.c_str(), c.user.empty() ? nullptr : c.user.c_str(),
              c.password != nullptr ? password.c_str() : nullptr);
    EXPECT_EQ(error.code(), c.code) << error.message().data();
    if (c.code == 0) {
      EXPECT_NE(ldap.handle(), nullptr);
      EXPECT_EQ(Norm(ldap.userDN() ? ldap.userDN() : ""), Norm(c.userDN));
      if (!c.userDN.empty()) {
        EXPECT_EQ(Norm(ldap.rebindDN()), Norm(c.userDN));
        EXPECT_EQ(std::string(ldap.userPassword()), password);
      }
      EXPECT_STREQ(ldap.version(), "3");
    } else {
      EXPECT_EQ(ldap.handle(), nullptr);  // closed
      EXPECT_EQ(ldap.userDN(), nullptr);
      // After a refused login the object reports nothing of the URL it was given: no host, and the
      // standard LDAP port 389 instead of the directory's own.
      EXPECT_EQ(ldap.host(), nullptr);
      EXPECT_EQ(ldap.port(), 389);
    }
  }
}

// The log read by the tests below begins at a mark made at their start:
// earlier tests bind as the same users.
TEST_F(LdapConnectionTest, EmptyPasswordNeverReachesTheServer) {
  const std::size_t from = dir_->LogMark();
  ASSERT_NE(from, std::string::npos);
  const std::string dn = Dn("uid=jdoe, ou=People");
  LdapError error;
  Ldap ldap(error, Url(dir_->suffix).c_str(), dn.c_str(), "");
  EXPECT_EQ(error.code(), 146);
  // A later bind shows the log is current; the empty-password one is absent.
  LdapError again;
  Ldap marker(again, Url(dir_->suffix).c_str(), "uid=marker-empty", "x");
  ASSERT_TRUE(LogShows(*dir_, "uid=marker-empty", from));
  const std::string log = dir_->Log(from);
  // The DN is looked for in both spellings, as sent with blanks after the commas and as the server
  // may normalise it. One check alone could pass merely because the log used the other form.
  EXPECT_EQ(log.find("BIND dn=\"" + dn + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"uid=jdoe,ou=People"), std::string::npos) << log;
}

TEST_F(LdapConnectionTest, UnknownUidLooksNoFurther) {
  const std::size_t from = dir_->LogMark();
  ASSERT_NE(from, std::string::npos);
  LdapError error;
  Ldap ldap(error, Url(Dn("ou=Twins")).c_str(), "nosuchuser", "pw");
  EXPECT_EQ(error.code(), 153);
  LdapError again;
  Ldap marker(again, Url(dir_->suffix).c_str(), "uid=marker-unknown", "x");
  ASSERT_TRUE(LogShows(*dir_, "uid=marker-unknown", from));
  const std::string log = dir_->Log(from);
  // Seeing the uid search first proves that this stretch of log covers the login; without it the
  // absence checks below would pass on an empty log. They come in two spellings because find is
  // case-sensitive.
  EXPECT_NE(log.find("(uid=nosuchuser)"), std::string::npos) << log;
  EXPECT_EQ(log.find("ksAdminDomain"), std::string::npos) << log;
  EXPECT_EQ(log.find("ksadmindomain"), std::string::npos) << log;
}

TEST_F(LdapConnectionTest, UrlsThatOpenNothing) {
  // This count is the baseline: the 145 cases must fail on the URL itself, and the 151 case aims
  // at a port other than the directory's, so none may add an ACCEPT line.
  const int accepted = Accepted(*dir_);
  struct {
    std::string url;
    int code;
  } cases[] = {
      {"ldap://127.0.0.1/" + dir_->suffix, 145},  // no port
      {"http://127.0.0.1:" + std::to_string(dir_->port) + "/", 145},
      {"not a url", 145},
      {"ldap://127.0.0.1:" + std::to_string(ks::testing::FreePort()) + "/" + dir_->suffix, 151},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LdapError error;
    Ldap ldap(error, c.url.c_str(), "jdoe", "x");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(ldap.handle(), nullptr);
  }
  LdapError error;
  Ldap none(error, nullptr, nullptr, nullptr);
  EXPECT_EQ(error.code(), 145);
  // Log lines are written with a delay, so an unwanted connection gets 300 ms to show up before
  // the counts are compared.
  usleep(300000);
  EXPECT_EQ(Accepted(*dir_), accepted);
}

TEST_F(LdapConnectionTest, ClosedConnectionFailsLaterOperations) {
  LdapError error;
  Ldap ldap(error, Url(dir_->suffix).c_str(), Dn("uid=jdoe, ou=People").c_str(), "wrong");
  ASSERT_EQ(error.code(), 146);
  LdapEntry e(&ldap);
  EXPECT_NE(e.retrieve(dir_->suffix.c_str()).code(), 0);
  // retrieve clears the attributes even when it fails, so the value is added after it. Without
  // one, insert would return 148 before touching the connection, and the check would prove nothing
  // about a closed handle.
  e.addAttribute("objectclass", "organizationalUnit");
  EXPECT_NE(e.insert(Dn("ou=closed").c_str()).code(), 0);
  EXPECT_NE(e.drop(Dn("ou=closed").c_str()).code(), 0);
  EXPECT_NE(e.dropAll(Dn("ou=closed").c_str()).code(), 0);
  EXPECT_NE(e.rename(Dn("ou=closed").c_str(), "ou=x").code(), 0);
  EXPECT_NE(ldap.authenticate("jdoe", dir_->user_password.c_str()).code(), 0);
  EXPECT_EQ(ldap.userDN(), nullptr);
}

TEST_F(LdapConnectionTest, UrlParts) {
  LdapError error;
  Ldap ldap(error, Url(dir_->suffix).c_str(), nullptr, nullptr);
  ASSERT_EQ(error.code(), 0);
  EXPECT_STREQ(ldap.host(), "127.0.0.1");
  EXPECT_EQ(ldap.port(), dir_->port);
  EXPECT_STREQ(ldap.baseSuffix(), dir_->suffix.c_str());
  EXPECT_EQ(ldap.userDN(), nullptr);
}

TEST(LdapServerVersion, FromTheRootDse) {
  const std::string base = Base();
  const std::string rootdse = TestData("rootdse.ldif");
  struct {
    const char* what;
    std::vector<std::string> args;
    const char* version;
  } cases[] = {
      {"kestranemdsuffix", {"--rootdse", rootdse, base}, "4"},
      {"plain root DSE", {base}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Directory::Start(c.args);
    ASSERT_NE(d, nullptr);
    LdapError error;
    Ldap ldap(error, (d->uri + "/" + d->suffix).c_str(), nullptr, nullptr);
    EXPECT_EQ(error.code(), 0);
    EXPECT_STREQ(ldap.version(), c.version);
  }
}

TEST(LdapErrorTest, MessagesAndPrint) {
  std::ostringstream none;
  LdapError().print(none);
  LdapError(0, "").print(none);
  EXPECT_EQ(none.str(), "");

  LdapError refused(146, "");
  EXPECT_STREQ(refused.message().data(), "Unknown error.");
  std::ostringstream out;
  refused.print(out);
  EXPECT_EQ(out.str(),
            "-------- Ldap Error Information --------\n"
            " Error Code:       146\n"
            " Error Message:    Unknown error.\n");

  LdapError e(LDAP_NO_SUCH_OBJECT, "detail");
  EXPECT_EQ(std::string(e.message().data()), std::string(ldap_err2string(LDAP_NO_SUCH_OBJECT)) + ".detail");
  // Assigning a bare code replaces the whole error: the "detail" text is gone from the message,
  // and the code stays 49 instead of being mapped to 146.
  e = LDAP_INVALID_CREDENTIALS;
  EXPECT_EQ(e.code(), LDAP_INVALID_CREDENTIALS);
  EXPECT_STREQ(e.message().data(), ldap_err2string(LDAP_INVALID_CREDENTIALS));
}

TEST(LdapErrorTest, Mapping) {
  // Several library codes fold into one: 8, 48, 49 and 50 give 146, and 80, 81, 91 and 95 give
  // 151. The neighbours 79 and 96 must come back unchanged, so the mapping may not widen into a
  // range. Here 32 gives 147, whereas LdapEntry::retrieve turns it into 153 itself.
  const std::pair<int, int> cases[] = {{0, 0},     {8, 146},  {48, 146}, {49, 146}, {50, 146}, {32, 147},
                                       {9, 150},   {80, 151}, {81, 151}, {91, 151}, {95, 151}, {96, 96},
                                       {79, 79},   {153, 153}, {68, 68}};
  for (auto [in, out] : cases) {
    EXPECT_EQ(Ldap::mapLdapError(in).code(), out) << in;
  }
}

}  // namespace
