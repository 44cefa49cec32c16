// Access control through the pipeline: the start-up of the engine from a
// database map naming a private slapd, ACLs defined by the test, "check-acl"
// in PathCheck, and curl as the client.
#include <gtest/gtest.h>

#include <string>

#include "lib/safs/aclglue.h"
#include "lib/safs/fileservice.h"
#include "lib/safs/safs_fixture.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/ldapu_find.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using namespace safs_fixture;

// Service: what a page or CGI program learns about the user.
int t_whoami(pblock*, Session* sn, Request* rq) { return WriteVars(sn, rq, {"auth-user", "userdn"}); }

const FuncStruct kFuncs[] = {
    {"check-acl", pcheck_check_acl, nullptr, 0},
    {"send-file", service_plain_file, nullptr, 0},
    {"t-whoami", t_whoami, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

ks::testing::Directory* g_dir = nullptr;
std::string g_errlog;
ACLListHandle_t* g_acls = nullptr;  // the settings' ACLs
char* g_server_root = nullptr;

class AclPipelineTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-acl");
    std::string src = ks::testing::SourceDir();
    g_dir = ks::testing::Directory::Start({src + "/tests/fixtures/directory/base.ldif",
                                           src + "/platform/servercore/testdata/acl_groups.ldif"})
                .release();
    ASSERT_NE(g_dir, nullptr);
    g_errlog = g_root + "/errors";
    ASSERT_EQ(ereport_init(g_errlog.c_str(), nullptr, nullptr, nullptr), nullptr);
    ks::testing::RunCommand("mkdir -p " + g_root + "/server/shared/config " + g_root + "/admin " + g_root +
                            "/open");
    WriteFile(g_root + "/server/shared/config/dbswitch.conf",
              "directory default " + g_dir->uri + "/" + g_dir->suffix + "\n" + "default:binddn " + g_dir->root_dn +
                  "\n" + "default:bindpw " + g_dir->root_password + "\n",
              0600);
    WriteFile(g_root + "/admin/page.txt", "administrators only\n");
    WriteFile(g_root + "/open/page.txt", "for everyone\n");
    g_server_root = strdup((g_root + "/server").c_str());
    g_acls = ACL_ListNew(nullptr);
    conf_globals.server_root = g_server_root;
    conf_globals.acl_root = g_acls;
    ASSERT_EQ(ACL_InitHttp(), 0);
    ASSERT_EQ(ACL_InitHttpPostTessel(), 0);
    KSErr_s err{};
    ACLRule staff{1, nullptr, nullptr, "Staff", nullptr, "basic", nullptr, "Admin \"Area\""};
    ASSERT_EQ(ACL_ListDefine(&err, conf_globals.acl_root, "staff-only", &staff, 1), 0);
    ACLRule no_local{0, nullptr, nullptr, nullptr, "127.0.0.*", nullptr, nullptr, nullptr};
    ACLRule rest{1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ACLRule local_rules[] = {no_local, rest};
    ASSERT_EQ(ACL_ListDefine(&err, conf_globals.acl_root, "no-local", local_rules, 2), 0);
    kserrDispose(&err);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    conf_globals.acl_root = nullptr;
    conf_globals.server_root = nullptr;
    ACL_ListDestroy(nullptr, g_acls);
    std::free(g_server_root);
    delete g_dir;
    g_dir = nullptr;
    RemoveRoot();
  }
  void BuildObject(httpd_object* obj) override {
    // The server's settings were reset to their defaults for this test.
    conf_globals.server_root = g_server_root;
    conf_globals.acl_root = g_acls;
    func_init(kFuncs);
    AddDocroot(obj);
    add(obj, "PathCheck", {"fn", "check-acl", "acl", "staff-only", "path", "*/admin/*"});
    add(obj, "PathCheck", {"fn", "check-acl", "acl", "no-local", "path", "*/local/*"});
    add(obj, "PathCheck", {"fn", "check-acl", "acl", "nowhere", "path", "*/undefined/*"});
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-file", "type", "text/plain"});
    add(obj, "Service", {"fn", "t-whoami"});
  }
  std::string Code(const std::string& args) { return Curl("-o /dev/null -w '%{http_code}' " + args); }
  std::string Admin() { return "-u " + ks::testing::ShellQuote("admin:" + g_dir->admin_password) + " "; }
  // The entries of the fast path's cache, once there are at least want of
  // them or after two seconds (a file enters after its answer is sent).
  static int CacheEntries(int want) {
    accel_cache_info info{};
    for (int i = 0; i < 200; ++i) {
      GetCacheInfo(&info);
      if (info.entries >= want) break;
      ::usleep(10000);
    }
    return info.entries;
  }
};

TEST_F(AclPipelineTest, CredentialsGroupsAndAddresses) {
  std::string head = Curl("-D - -o /dev/null " + Url("/admin/x"));
  EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
  EXPECT_NE(head.find("WWW-Authenticate: Basic realm=\"Admin \\\"Area\\\"\"\r\n"), std::string::npos) << head;

  std::string body = Curl(Admin() + Url("/admin/x"));
  EXPECT_EQ(body, "auth-user=admin\nuserdn=uid=admin,ou=Administrators,ou=TopologyManagement," + g_dir->suffix + "\n")
      << body;

  struct Case {
    std::string args;
    const char* code;
  } cases[] = {
      {"-u " + ks::testing::ShellQuote("admin:" + g_dir->admin_password + "x") + " " + Url("/admin/x"), "401"},
      {"-u " + ks::testing::ShellQuote("jdoe:" + g_dir->user_password) + " " + Url("/admin/x"), "403"},
      {"-u " + ks::testing::ShellQuote("*)(uid=*:" + g_dir->admin_password) + " " + Url("/admin/x"), "401"},
      {Url("/local/x"), "403"},
      {Admin() + Url("/local/x"), "403"},
      {Url("/undefined/x"), "500"},
      {Url("/elsewhere/x"), "200"},  // no ACL applies
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.args), c.code) << c.args;
  EXPECT_EQ(Curl(Url("/elsewhere/x")), "auth-user=(unset)\nuserdn=(unset)\n");
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("ACL name nowhere not defined"), std::string::npos) << log;
  EXPECT_EQ(log.find(g_dir->admin_password), std::string::npos) << "a password in the error log";
}

// A directory that stops answering: the request fails with 500 within the
// getters' time-out and the reason is in the error log.
TEST_F(AclPipelineTest, AGetterFailureIsAServerError) {
  ks::core::set_ldap_getter_timeout(1);
  g_dir->Pause();
  std::string code = Code(Admin() + Url("/admin/x"));
  g_dir->Resume();
  ks::core::set_ldap_getter_timeout(30);
  EXPECT_EQ(code, "500");
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("access control failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("isvalid-password: binding to " + g_dir->uri), std::string::npos) << log;
}

// Answers that needed the ACLs never enter the fast path's file cache: a
// request without credentials after an allowed one is asked for them again.
TEST_F(AclPipelineTest, ProtectedFilesStayOutOfTheFastPathCache) {
  EXPECT_EQ(Curl(Url("/open/page.txt")), "for everyone\n");
  EXPECT_EQ(CacheEntries(1), 1);  // an open file enters the cache
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Curl(Admin() + Url("/admin/page.txt")), "administrators only\n");
  }
  EXPECT_EQ(CacheEntries(2), 1);
  EXPECT_EQ(Code(Url("/admin/page.txt")), "401");
}

}  // namespace
