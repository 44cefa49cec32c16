// The engine's LDAP getters against a private slapd.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/plist.h"
#include "tests/support/directory.h"

namespace {

// Calls the getters directly, without the getter chains, against one directory server that the
// whole suite shares. The database map is registered once, while each test gets its own subject
// list, authentication list and error frame. A test picks its database through the "dbname" in
// auth_.
class LdapGetters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string src = ks::testing::SourceDir();
    dir_ = ks::testing::Directory::Start({src + "/tests/fixtures/directory/base.ldif",
                                          std::string(KS_TESTDATA_DIR) + "/ldapu_users.ldif",
                                          std::string(KS_TESTDATA_DIR) + "/acl_groups.ldif"})
               .release();
    ASSERT_NE(dir_, nullptr);
    tmp_ = new std::string(ks::testing::MakeTempDir("acl-ldap"));
    std::string map = *tmp_ + "/dbswitch.conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ACL_ReadDbMapFile opens it. The map holds a plain database, an ldaps one whose
    // URL gives host and port, and an ldaps one that leaves both out so that the defaults apply.
    std::ofstream(map) << "directory getters " << dir_->uri << "/" << dir_->suffix << "\n"
                       << "getters:binddn " << dir_->root_dn << "\n"
                       << "getters:bindpw " << dir_->root_password << "\n"
                       << "directory getters-ssl ldaps://127.0.0.1:1/" << dir_->suffix << "\n"
                       << "directory getters-secure ldaps:///" << dir_->suffix << "\n"
                       << "getters-secure:binddn " << dir_->root_dn << "\n"
                       << "getters-secure:bindpw " << dir_->root_password << "\n";
    KSErr_s err{};
    ASSERT_EQ(ACL_ReadDbMapFile(&err, map.c_str(), 1), 0);
    kserrDispose(&err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    if (tmp_) ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(*tmp_));
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    pool_ = pool_create();  // the getters' values live in the subject's pool
    subject_ = PListCreate(pool_, 44, 0, 0);
    auth_ = PListCreate(nullptr, 44, 0, 0);
    PListInitProp(auth_, 0, "dbname", "getters", nullptr);
  }
  // Test bodies also call this, followed by SetUp, to start a case afresh, so err_ must be usable
  // again after kserrDispose. The lists go before the pool because subject_ was made from it.
  void TearDown() override {
    PListDestroy(subject_);
    PListDestroy(auth_);
    pool_destroy(pool_);
    kserrDispose(&err_);
  }
  // A missing property and a null value both read as an empty text, so a comparison with "" covers
  // either. Only for text properties: the value is cast to a C string.
  std::string Value(const char* name) {
    void* v = nullptr;
    if (PListFindValue(subject_, name, &v, nullptr) < 0 || !v) return "";
    return static_cast<const char*>(v);
  }
  std::string Errors() {
    char text[1024];
    aclErrorFmt(&err_, text, sizeof text, 6);
    return text;
  }

  static ks::testing::Directory* dir_;
  static std::string* tmp_;
  pool_handle_t* pool_ = nullptr;
  PList_t subject_ = nullptr;
  PList_t auth_ = nullptr;
  KSErr_s err_{};
};
ks::testing::Directory* LdapGetters::dir_ = nullptr;
std::string* LdapGetters::tmp_ = nullptr;

// The names with asterisks and parentheses are LDAP filter syntax: unless the getter takes them
// literally, "*" with a valid password could match entries it does not name. A refused login is
// ACL_ATTR_FALSE, which is an answer, and not ACL_ATTR_FAIL.
TEST_F(LdapGetters, ValidPassword) {
  struct Case {
    std::string user, password;
    int result;
    std::string dn_prefix;
  } cases[] = {
      {"admin", dir_->admin_password, ACL_ATTR_FOUND, "uid=admin,"},
      {"jdoe", dir_->user_password, ACL_ATTR_FOUND, "uid=jdoe,"},
      {"admin", dir_->admin_password + "x", ACL_ATTR_FALSE, ""},
      {"admin", "", ACL_ATTR_FALSE, ""},  // no anonymous bind in disguise
      {"nobody", dir_->admin_password, ACL_ATTR_FALSE, ""},
      {"twin", "x", ACL_ATTR_FALSE, ""},  // ambiguous
      {"*)(uid=*", dir_->admin_password, ACL_ATTR_FALSE, ""},
      {"admin)(|(uid=*", dir_->admin_password, ACL_ATTR_FALSE, ""},
      {"*", dir_->user_password, ACL_ATTR_FALSE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    // Each case needs fresh lists: PListInitProp refuses an index that is already taken, and its
    // result is ignored here, so the previous case's user and password would stay in place.
    TearDown();
    SetUp();
    PListInitProp(subject_, 10, "raw-user", c.user.c_str(), nullptr);
    PListInitProp(subject_, 11, "raw-pw", c.password.c_str(), nullptr);
    EXPECT_EQ(get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), c.result)
        << Errors();
    if (c.result == ACL_ATTR_FOUND) {
      // The property holds the accepted user's name, not a flag.
      EXPECT_EQ(Value("isvalid-password"), c.user);
      void* v = nullptr;
      EXPECT_EQ(PListGetValue(subject_, 28, &v, nullptr), 28);
      std::string dn = Value("userdn");
      EXPECT_EQ(dn.substr(0, c.dn_prefix.size()), c.dn_prefix) << dn;
      EXPECT_EQ(PListGetValue(subject_, 9, &v, nullptr), 9);
    } else {
      // A refusal leaves neither a value, which ACL_GetAttribute would later take for the answer,
      // nor a text in the frame.
      EXPECT_EQ(Value("isvalid-password"), "");
      EXPECT_EQ(Errors(), "");
    }
  }
}

TEST_F(LdapGetters, MembershipAndExistence) {
  struct Case {
    const char* user;
    const char* group;
    int result;
  } cases[] = {
      {"jdoe", "Ops", ACL_ATTR_FOUND},   {"jdoe", "ops", ACL_ATTR_FOUND},  // cn compares without case
      {"jdoe", "Staff", ACL_ATTR_FALSE}, {"admin", "Staff", ACL_ATTR_FOUND},
      {"admin", "Ops", ACL_ATTR_FALSE},  {"jdoe", "*", ACL_ATTR_FALSE},
      {"jdoe", "x)(cn=*", ACL_ATTR_FALSE}, {"nobody", "Ops", ACL_ATTR_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " in " + c.group);
    TearDown();
    SetUp();
    PListInitProp(subject_, 7, "user", c.user, nullptr);
    PListInitProp(auth_, 0, "group", c.group, nullptr);
    EXPECT_EQ(get_user_ismember_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), c.result) << Errors();
    // The value stored is the group as it was asked for, not as the directory spells it: asking
    // for "ops" stores "ops", although "Ops" matches as well.
    EXPECT_EQ(Value("user-ismember"), c.result == ACL_ATTR_FOUND ? c.group : "");
  }
  for (auto [user, result] : {std::pair{"jdoe", ACL_ATTR_FOUND}, {"nobody", ACL_ATTR_FALSE}, {"*", ACL_ATTR_FALSE}}) {
    TearDown();
    SetUp();
    PListInitProp(subject_, 7, "user", user, nullptr);
    EXPECT_EQ(get_user_exists_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), result) << user;
  }
}

TEST_F(LdapGetters, SecureDatabasesAndUnknownDatabasesFail) {
  PListInitProp(subject_, 10, "raw-user", "admin", nullptr);
  PListInitProp(subject_, 11, "raw-pw", dir_->admin_password.c_str(), nullptr);
  // PListFindValue serves here only to get the index of "dbname". PListInitProp would refuse the
  // name, since SetUp has already defined it.
  PListSetValue(auth_, PListFindValue(auth_, "dbname", nullptr, nullptr), "getters-ssl", nullptr);
  EXPECT_EQ(get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), ACL_ATTR_FAIL);
  EXPECT_NE(Errors().find("LDAP over SSL"), std::string::npos) << Errors();
  // Emptied so that the next search sees only the second failure's text.
  kserrDispose(&err_);
  PListSetValue(auth_, PListFindValue(auth_, "dbname", nullptr, nullptr), "nosuchdb", nullptr);
  EXPECT_EQ(get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), ACL_ATTR_FAIL);
  EXPECT_NE(Errors().find("database nosuchdb is not registered"), std::string::npos) << Errors();
}

// With a secure opener installed an "ldaps" database is opened through it,
// with the URL's host (by default "localhost", the name a certificate can
// carry) and port 636; the stand-in opener here reaches the private
// directory in the clear, which the real one never does.
std::string g_opened_host;
int g_opened_port = 0;
std::string g_real_host;
int g_real_port = 0;
// Records what the getter asked for, then connects to the private directory instead. Assigning a
// null pointer to a std::string is undefined, hence the substitute text.
LDAP* RecordingOpener(const char* host, int port) {
  g_opened_host = host ? host : "(null)";
  g_opened_port = port;
  return ldap_init(g_real_host.c_str(), g_real_port);
}

TEST_F(LdapGetters, SecureDatabasesOpenThroughTheInstalledOpener) {
  g_real_host = dir_->host;
  g_real_port = dir_->port;
  ks::core::set_secure_ldap_opener(RecordingOpener);
  PListSetValue(auth_, PListFindValue(auth_, "dbname", nullptr, nullptr), "getters-secure", nullptr);
  PListInitProp(subject_, 10, "raw-user", "admin", nullptr);
  PListInitProp(subject_, 11, "raw-pw", dir_->admin_password.c_str(), nullptr);
  EXPECT_EQ(get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), ACL_ATTR_FOUND)
      << Errors();
  EXPECT_EQ(g_opened_host, "localhost");
  EXPECT_EQ(g_opened_port, 636);
  // An opener that cannot open is a failure, never a plain connection.
  ks::core::set_secure_ldap_opener([](const char*, int) -> LDAP* { return nullptr; });
  // The subject still holds the first call's result, but this call bypasses the lookup in
  // ACL_GetAttribute, so the directory has to be opened again and the failure shows.
  EXPECT_EQ(get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr), ACL_ATTR_FAIL);
  // The opener outlives the test, and SecureDatabasesAndUnknownDatabasesFail expects none to be
  // installed.
  ks::core::set_secure_ldap_opener(nullptr);
}

// A directory that stops answering: the getter fails within its time-out
// instead of holding the request.
TEST_F(LdapGetters, AStoppedDirectoryFailsWithinTheTimeOut) {
  ks::core::set_ldap_getter_timeout(2);
  PListInitProp(subject_, 10, "raw-user", "admin", nullptr);
  PListInitProp(subject_, 11, "raw-pw", dir_->admin_password.c_str(), nullptr);
  dir_->Pause();
  auto start = std::chrono::steady_clock::now();
  int rv = get_is_valid_password_basic_ldap(&err_, subject_, nullptr, auth_, nullptr, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // The directory and the time-out are shared with the other tests, so both are put back before
  // anything is checked.
  dir_->Resume();
  ks::core::set_ldap_getter_timeout(30);
  EXPECT_EQ(rv, ACL_ATTR_FAIL);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(Errors().find("isvalid-password"), std::string::npos) << Errors();
}

}  // namespace
