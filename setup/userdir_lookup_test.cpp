// The look-up of a user id in the administration domains' user directories:
// a configuration directory and a user directory, two private slapd
// instances; the user directory's statistics log shows who bound there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "setup/ldapconn.h"
#include "setup/seedtree_test.h"
#include "tests/support/directory.h"

namespace {

using ks::setup::testing::LoadLdif;
using ks::setup::testing::SeedFile;
using ks::testing::Directory;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// slapd writes its log asynchronously: the count once it has settled.
int Settled(const Directory& d, const std::string& what) {
  int last = -1;
  for (int i = 0; i < 20; ++i) {
    const int n = Count(d.Log(), what);
    if (n == last) return n;
    last = n;
    usleep(100000);
  }
  return last;
}

class UserDirectoryLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    users_ = Directory::Start({"--suffix", "o=Remote", SeedFile("remote-users.ldif")}).release();
    config_ = Directory::Start().release();
    // Domain one points at the user directory; domain two back at the
    // configuration directory itself.
    LoadLdif(*config_, SeedFile("seed.ldif"),
             {{"@DOMAIN@", "one.example.com"}, {"@SERVER_ROOT@", "/opt/one"}, {"@USER_URL@", users_->uri + "/o=Remote"}});
    LoadLdif(*config_, SeedFile("seed.ldif"),
             {{"@DOMAIN@", "two.example.com"}, {"@SERVER_ROOT@", "/opt/two"},
              {"@USER_URL@", config_->uri + "/o=KestraneRoot"}});
  }
  static void TearDownTestSuite() {
    delete users_;
    delete config_;
    users_ = config_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(users_, nullptr);
    ASSERT_NE(config_, nullptr);
  }

  static Directory* users_;
  static Directory* config_;
};
Directory* UserDirectoryLookupTest::users_ = nullptr;
Directory* UserDirectoryLookupTest::config_ = nullptr;

// Whether the log from `from` on holds text within 5 seconds.
bool LogShows(const Directory& d, const std::string& text, std::size_t from) {
  for (int i = 0; i < 50; ++i) {
    if (d.Log(from).find(text) != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

TEST_F(UserDirectoryLookupTest, AnIdUnknownToTheConfigurationTreeAuthenticatesInAUserDirectory) {
  // Other tests bind as carol too: the user directory's log from a mark.
  const std::size_t from = users_->LogMark();
  ASSERT_NE(from, std::string::npos);
  LdapError error;
  Ldap ldap(error, (config_->uri + "/o=KestraneRoot").c_str(), "carol", users_->user_password.c_str());
  ASSERT_EQ(error.code(), 0) << error.message().data();
  EXPECT_STREQ(ldap.userDN(), "uid=carol,o=Remote");
  EXPECT_TRUE(LogShows(*users_, "BIND dn=\"uid=carol,o=Remote\" method=128", from)) << users_->Log(from);
  // This connection stays bound as before (anonymously) and is usable.
  EXPECT_EQ(ldap.rebindDN(), nullptr);
  EXPECT_NE(ldap.handle(), nullptr);
}

TEST_F(UserDirectoryLookupTest, FailuresAndBasesOutsideTheConfigurationRoot) {
  struct Row {
    const char* name;
    std::string base, user, password;
    int code;
    bool asksUserDirectory;
  };
  const Row rows[] = {
      // The result is the last domain's failure: domain two, which does
      // not know carol.
      {"wrong password", "o=KestraneRoot", "carol", "not-the-password", 153, true},
      {"nobody has the id", "o=KestraneRoot", "nobody", "x", 153, true},
      {"another base", "ou=People, o=KestraneRoot", "carol", users_->user_password, 153, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = Settled(*users_, " ACCEPT ");
    LdapError error;
    Ldap ldap(error, (config_->uri + "/" + r.base).c_str(), r.user.c_str(), r.password.c_str());
    EXPECT_EQ(error.code(), r.code);
    EXPECT_EQ(ldap.userDN(), nullptr);
    EXPECT_EQ(Settled(*users_, " ACCEPT ") > before, r.asksUserDirectory);
  }
}

TEST_F(UserDirectoryLookupTest, AUserDirectoryNamingTheConfigurationTreeIsAskedOnce) {
  // "nobody" is in neither directory: the look-up asks domain one's user
  // directory and, for domain two, opens one connection back to the
  // configuration directory, which does not look any further.
  const int before = Settled(*config_, " ACCEPT ");
  LdapError error;
  Ldap ldap(error, (config_->uri + "/o=KestraneRoot").c_str(), "nobody", "x");
  EXPECT_EQ(error.code(), 153);
  EXPECT_EQ(Settled(*config_, " ACCEPT ") - before, 2);
}

}  // namespace
