// Basic authentication against the local user database ("basic-auth" with
// a dbm file, "dbm-userdb"), through the core's pipeline with curl as the
// client.
#include <gtest/gtest.h>

#include <string>

#include "lib/safs/auth.h"
#include "lib/safs/pcheck.h"
#include "lib/safs/safs_fixture.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/ksadb.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using namespace safs_fixture;

// Service: the authentication variables as the body.
int t_whoami(pblock*, Session* sn, Request* rq) {
  // The body shows which user and which database the login left in the request, so a test can
  // compare it whole.
  return WriteVars(sn, rq, {"auth-type", "auth-user", "auth-db"});
}

// Ties the names used in BuildObject to the functions; the row of nulls ends the table.
const FuncStruct kFuncs[] = {
    {"basic-auth", auth_basic1, nullptr, 0},
    {"dbm-userdb", dbm_user, nullptr, 0},
    {"require-auth", pcheck_require_auth, nullptr, 0},
    {"t-whoami", t_whoami, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

std::string g_errlog, g_db;

class DbmAuthTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-dbm");
    g_errlog = g_root + "/errors";
    g_db = g_root + "/users.db";
    ASSERT_EQ(ereport_init(g_errlog.c_str(), nullptr, nullptr, nullptr), nullptr);
    KSErr_s err{};
    void* db = nullptr;
    ASSERT_EQ(ksadbOpen(&err, g_db.c_str(), KSADB_OPEN_CREATE, &db), 0);
    // Basic credentials are split at the first colon only, so "alice:wonder:land" has to yield the
    // user alice and the password "wonder:land".
    ASSERT_EQ(ksadbAddUser(&err, db, "alice", "wonder:land"), 0);
    ASSERT_EQ(ksadbAddUser(&err, db, "bob", "builder"), 0);
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    RemoveRoot();
  }
  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    // This step looks the user up; it is require-auth further down that insists on a user, so a
    // request without credentials gets past here and is refused there.
    add(obj, "AuthTrans", {"fn", "basic-auth", "auth-type", "basic", "dbm", db_.c_str()});
    AddDocroot(obj);
    add(obj, "PathCheck", {"fn", "require-auth", "auth-type", "basic", "realm", "users"});
    add(obj, "Service", {"fn", "t-whoami"});
  }
  std::string Code(const std::string& args) { return Curl("-o /dev/null -w '%{http_code}' " + args); }
  // Copied when the test object is built, after SetUpTestSuite has set g_db. A derived fixture can
  // replace it in its constructor, before BuildObject reads it.
  std::string db_ = g_db;
};

TEST_F(DbmAuthTest, UsersOfTheDatabaseGetInOthersAreAskedAgain) {
  EXPECT_EQ(Curl("-u 'alice:wonder:land' " + Url("/page")),
            "auth-type=basic\nauth-user=alice\nauth-db=" + g_db + "\n");
  EXPECT_EQ(Curl("-u 'bob:builder' " + Url("/page")), "auth-type=basic\nauth-user=bob\nauth-db=" + g_db + "\n");
  // bob with alice's password and an unknown user with bob's show that a password counts only for
  // its own user.
  struct Case {
    const char* credentials;
    const char* code;
  } cases[] = {{"-u 'alice:wrong' ", "401"}, {"-u 'alice:' ", "401"},     {"-u 'nobody:builder' ", "401"},
               {"-u 'bob:wonder:land' ", "401"}, {"", "401"}};
  for (const Case& c : cases) EXPECT_EQ(Code(c.credentials + Url("/page")), c.code) << c.credentials;
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("user alice password did not match database " + g_db), std::string::npos) << log;
  EXPECT_EQ(log.find("wonder"), std::string::npos) << "a password in the error log";
}

// The suite functions are inherited and run again for this class, so it has its own root and log.
class MissingDbmTest : public DbmAuthTest {
 protected:
  MissingDbmTest() { db_ = g_root + "/missing.db"; }
};

// A database that cannot be opened says nothing about the password, so the client gets 500 and is
// not asked again with 401.
TEST_F(MissingDbmTest, AMissingDatabaseIsAServerError) {
  EXPECT_EQ(Code("-u 'alice:wonder:land' " + Url("/page")), "500");
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("cannot open database " + g_root + "/missing.db"), std::string::npos) << log;
}

}  // namespace
