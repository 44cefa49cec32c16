// The configuration directory's connection, bound as the server's instance
// entry, against a private slapd holding a small configuration tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/pset.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::Directory;

const std::string kSuffix = "o=KestraneRoot";
// Built from kSuffix, which must stay defined above it: namespace-scope strings in one file are
// initialised in order of definition.
const std::string kSie =
    "cn=admin-serv-host, cn=Kestrane Administration Server, cn=Server Group, cn=host.example.com, ou=example.com, " +
    kSuffix;

// One slapd serves the whole suite, while each test gets its own configuration directory.
class BuildInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw static pointer takes over ownership here and TearDownTestSuite deletes it. A start
    // that yields null is caught by the assertion in SetUp.
    dir_ = Directory::StartConfigTree().release();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    config_ = ks::testing::MakeTempDir("admsslutil-info");
  }
  void TearDown() override { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(config_)); }

  // Rewrites adm.conf on each call and reads it back at once. The deleter also releases a session
  // that admldapBuildInfoSSL has stored in the info, so a handle taken from it must not be used
  // after the info is gone.
  std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> Info(const std::string& adm_conf) {
    std::ofstream(config_ + "/adm.conf") << adm_conf;
    int err = 0;
    return {admldapBuildInfo(config_.c_str(), &err), destroyAdmldap};
  }

  static Directory* dir_;
  std::string config_;
};
Directory* BuildInfoTest::dir_ = nullptr;

// The entry below the instance entry is readable only by a bound user.
int CountConfigurationEntries(LDAP* ld) {
  LDAPMessage* res = nullptr;
  const std::string base = "cn=configuration, " + kSie;
  int rc = ldap_search_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
  // A failed search gives -1, which keeps it apart from a search that succeeds with no entry.
  int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
  if (res) ldap_msgfree(res);
  return n;
}

TEST_F(BuildInfoTest, BindsAsTheInstanceEntryOrFails) {
  const std::string plain = "ldapurl: ldap://127.0.0.1:" + std::to_string(dir_->port) + "/" + kSuffix + "\n";
  const std::string sie = "sie: " + kSie + "\n";
  struct Case {
    std::string conf;
    int result;
    const char* why;
  } cases[] = {
      {plain + sie + "siepid: " + dir_->user_password + "\n", 1, "right password"},
      {plain + sie + "siepid: wrong\n", 0, "wrong password"},
      {plain + sie, 0, "no password: never an anonymous bind"},
      {plain + "siepid: " + dir_->user_password + "\n", 0, "no instance entry"},
      {plain + "sie: cn=no-such-server, " + kSuffix + "\nsiepid: x\n", 0, "missing entry"},
      {"ldapurl: ldap://127.0.0.1:" + std::to_string(ks::testing::FreePort()) + "/" + kSuffix + "\n" + sie +
           "siepid: " + dir_->user_password + "\n",
       0, "nothing listening"},
      // Over SSL only through the secure opener, never in the clear.
      {"ldapurl: ldaps://127.0.0.1:" + std::to_string(dir_->port) + "/" + kSuffix + "\n" + sie + "siepid: " +
           dir_->user_password + "\n",
       0, "ldaps without an opener"},
      {sie + "siepid: x\n", 0, "no directory"},
  };
  // The ldaps case depends on this. The opener is process-wide, and with one installed that case
  // would try a connection instead of being refused at once.
  ASSERT_EQ(ks::adminutil::GetSecureLdapOpener(), nullptr);
  for (const Case& c : cases) {
    auto info = Info(c.conf);
    ASSERT_NE(info, nullptr) << c.why;
    // Starts at a value the call never stores, so the check below proves that *error is written
    // both on success (0) and on failure (4).
    int err = -1;
    EXPECT_EQ(admldapBuildInfoSSL(info.get(), &err), c.result) << c.why;
    EXPECT_EQ(err, c.result ? 0 : 4) << c.why;
    LDAP* ld = admldapGetLDAPHndl(info.get());
    if (c.result) {
      ASSERT_NE(ld, nullptr) << c.why;
      // A non-null handle alone would not prove the bind; reading an entry closed to anonymous
      // users does.
      EXPECT_EQ(CountConfigurationEntries(ld), 1) << c.why;
    } else {
      // After a refused bind the connection is closed and not stored, so the info must hold no
      // handle.
      EXPECT_EQ(ld, nullptr) << c.why;
    }
  }
}

}  // namespace
