/*
 * Checks the escaping of filter values from a plain table, and the look-up of a user's DN over
 * real LDAP connections. The FindUserDn fixture starts a directory from two LDIF files and binds
 * as its root for each test, so a test may stop its directory without touching another's. The
 * time-out test uses a directory that takes the bind and then stays silent, and searches on a
 * second thread so that a hang shows up as a failure.
 */
#include "platform/servercore/ldapu_find.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "tests/support/directory.h"
#include "tests/support/silent_directory.h"

namespace {

TEST(LdapFilterEscape, Table) {
  struct Case {
    // Held as std::string because one case contains a NUL: built with its length of 5, the text
    // keeps the byte and the x after it, where a plain C string would end at "nul".
    std::string in, out;
  } cases[] = {
      {"jdoe", "jdoe"},
      {"*", "\\2a"},
      {"a)(uid=*", "a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"ünï", "ünï"},
  };
  for (const Case& c : cases) EXPECT_EQ(ks::core::ldap_filter_escape(c.in), c.out) << c.in;
}

class FindUserDn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = ks::testing::SourceDir();
    dir_ = ks::testing::Directory::Start({src + "/tests/fixtures/directory/base.ldif",
                                          std::string(KS_TESTDATA_DIR) + "/ldapu_users.ldif"});
    ASSERT_NE(dir_, nullptr);
    ld_ = ldap_init(dir_->host.c_str(), dir_->port);
    ASSERT_NE(ld_, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld_, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  }
  // Runs even when an ASSERT in SetUp failed, so ld_ may still be null here. The directory itself
  // goes later, with dir_, after the session is unbound.
  void TearDown() override {
    if (ld_) ldap_unbind_s(ld_);
  }
  // An empty base stands for the directory's whole suffix. When no DN comes back, *dn is cleared,
  // so a result left from an earlier call cannot pass for a new one.
  int Find(const std::string& uid, std::string* dn, const std::string& base = "") {
    char* out = nullptr;
    int rv = ldapu_find_userdn(ld_, uid.c_str(), (base.empty() ? dir_->suffix : base).c_str(), &out);
    if (out) {
      *dn = out;
      std::free(out);
    } else {
      dn->clear();
    }
    return rv;
  }
  std::unique_ptr<ks::testing::Directory> dir_;
  LDAP* ld_ = nullptr;
};

TEST_F(FindUserDn, ExactlyOneEntryAndEscapedUserIds) {
  std::string dn;
  ASSERT_EQ(Find("jdoe", &dn), LDAPU_SUCCESS);
  EXPECT_EQ(dn.rfind("uid=jdoe", 0), 0u) << dn;
  EXPECT_EQ(Find("twin", &dn), LDAPU_ERR_MULTIPLE_MATCHES);
  EXPECT_EQ(Find("nobody", &dn), LDAPU_ERR_NO_USER);
  EXPECT_TRUE(dn.empty());
  // Filter characters in the user id are only ever values.
  ASSERT_EQ(Find("star*", &dn), LDAPU_SUCCESS);
  EXPECT_EQ(dn.rfind("uid=star*", 0), 0u) << dn;
  // Escaped, this asks for a user id that is literally an asterisk; unescaped, (uid=*) would match
  // any entry that has a uid.
  EXPECT_EQ(Find("*", &dn), LDAPU_ERR_NO_USER);
  EXPECT_EQ(Find("jdoe)(uid=*", &dn), LDAPU_ERR_NO_USER);
  EXPECT_EQ(Find("x)(|(uid=jdoe)", &dn), LDAPU_ERR_NO_USER);
  // A failing search passes its LDAP result through.
  EXPECT_EQ(Find("jdoe", &dn, "ou=Nowhere, " + dir_->suffix), LDAP_NO_SUCH_OBJECT);
  char* out = nullptr;
  EXPECT_EQ(ldapu_find_userdn(ld_, "", dir_->suffix.c_str(), &out), LDAPU_ERR_WRONG_ARGS);
  EXPECT_EQ(ldapu_find_userdn(nullptr, "jdoe", "o=x", &out), LDAPU_ERR_WRONG_ARGS);
}

TEST_F(FindUserDn, AServerThatWentAwayGivesTheLdapCode) {
  // Stopped only after SetUp has bound, so the error comes from the search on an established
  // session.
  dir_->Stop();
  std::string dn;
  int rv = Find("jdoe", &dn);
  EXPECT_TRUE(rv == LDAP_SERVER_DOWN || rv == LDAP_CONNECT_ERROR) << rv;
}

// A directory that takes the bind and then never answers: the look-up gives
// up after its time-out with LDAP_TIMEOUT instead of holding the caller.
TEST(FindUserDnTimeout, ASilentDirectoryTimesOut) {
  auto silent = std::make_unique<ks::testing::SilentDirectory>();
  ASSERT_NE(silent->port(), 0);
  LDAP* ld = ldap_init("127.0.0.1", silent->port());
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_simple_bind_s(ld, "cn=x", "pw"), LDAP_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  auto search = std::async(std::launch::async, [ld] {
    char* out = nullptr;
    int rv = ldapu_find_userdn(ld, "jdoe", "o=KestraneRoot", &out, 1);
    std::free(out);
    return rv;
  });
  // Ten seconds leave ample room above the one-second time-out passed to the look-up.
  bool answered = search.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the look-up waited for a directory that never answers";
  if (!answered) silent.reset();  // closing the connections ends the search
  EXPECT_EQ(search.get(), LDAP_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Null when the directory had to be torn down above; otherwise the one request left unanswered
  // is the search.
  if (silent) {
    EXPECT_EQ(silent->unanswered(), 1);
  }
  ldap_unbind_s(ld);
}

}  // namespace
