// The administration functions against private slapd instances: a
// configuration directory with the administration server's entries (and
// access rules that keep an operator away from the tasks) and a separate
// user directory. The functions are called on requests outside any
// connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admserv/admauth.h"
#include "admserv/admfuncs.h"
#include "admserv/admserv.h"
#include "admserv/admtask.h"
#include "admserv/server.h"
#include "admserv/siepassword.h"
#include "ldap/ldap.h"
#include "lib/safs/auth.h"
#include "lib/safs/ntrans.h"
#include "lib/safs/pcheck.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The spacing after each comma matters: the value is compared as it stands with the "sie" entry of
// adm.conf, and BuildTaskDn keeps the spaces that TaskKey later drops.
const std::string kSie =
    "cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, ou=kestrane.test, "
    "o=KestraneRoot";
// Written with a space after each comma, unlike the form a search of the directory gives back. A
// login by this DN keeps the text as typed in "userdn", while a login by the id "admin" gives
// "uid=admin,ou=Administrators,..." without spaces, so the expected values of the tests are not
// interchangeable.
const std::string kAdminDn = "uid=admin, ou=Administrators, ou=TopologyManagement, o=KestraneRoot";

// Base64 with padding, taking three bytes as one 24-bit number and cutting it into four 6-bit
// indexes. "a:b" is 0x613a62, which splits into 24, 19, 41 and 34 and gives "YTpi".
std::string B64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, because size() - 2 would wrap round to a huge number for strings of
  // fewer than two bytes. The loop ends with zero, one or two bytes left for the branches below.
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts a byte above 127 could be sign-extended, and the index into the table
    // would run past its end.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left fills the first index and two bits of the second; two '=' complete the group.
  // With two bytes left the third index is filled as well and one '=' is enough. With nothing left
  // no padding is added, so an empty string stays empty.
  if (s.size() - i == 1) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The search goes on one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A request outside any connection.
struct Req {
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  std::vector<pblock*> blocks;
  explicit Req(const std::string& uri = "/", const char* authorization = nullptr) {
    // The URI goes in twice: as "uri" of the request line, and below as "ppath", the variable that
    // the URI map replaces with a file path when it succeeds and leaves alone when it refuses.
    pblock_nvinsert("uri", uri.c_str(), rq->reqpb);
    pblock_nvinsert("method", "GET", rq->reqpb);
    pblock_nvinsert("ppath", uri.c_str(), rq->vars);
    // A null authorization leaves the header out altogether, which is a different case from a
    // header that is present but blank.
    if (authorization) pblock_nvinsert("authorization", authorization, rq->headers);
  }
  ~Req() {
    for (pblock* pb : blocks) pblock_free(pb);
    request_free(rq);
    session_free(sn);
  }
  // The destructor frees raw pointers, so a copy would free them twice. Declaring this also leaves
  // the type without a move, which is why Login hands requests out through a unique_ptr.
  Req(const Req&) = delete;
  // Takes names and values in turn, so the list must have an even length: the loop steps by two
  // and reads it[1]. The block stays owned by the Req and is freed with it; callers must not free
  // it or use it afterwards.
  pblock* Params(std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    blocks.push_back(pb);
    return pb;
  }
  // A missing variable reads as "(none)", so the tables can tell it from one that is set but
  // empty, and can compare both as plain strings.
  std::string Var(const char* name) const {
    const char* v = pblock_findval(name, rq->vars);
    return v ? v : "(none)";
  }
  std::string Hdr(const char* name) const {
    const char* v = pblock_findval(name, rq->srvhdrs);
    return v ? v : "(none)";
  }
};

// The functions are found by these names, so the spelling is part of the contract; the redirects
// for "/" and "/user" need the "redirect" entry. The entry of nulls ends the table.
const FuncStruct kFuncs[] = {
    {"require-auth", pcheck_require_auth, nullptr, 0},
    {"basic-auth", auth_basic1, nullptr, 0},
    {"simple-userdb", simple_user, nullptr, 0},
    {"redirect", ntrans_redirect, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Both directories run for the whole suite. Start's owning pointers are released into these
// globals, and TearDownTestSuite deletes them.
Directory* g_dir = nullptr;
Directory* g_users = nullptr;
std::string g_suite;
std::string g_root;

// All tests share one pair of directories, one server root and the process-wide server state. A
// test that changes a password, a file, the login lifetime or the LDAP time-out therefore has to
// put it back before it ends, or the tests after it see the change.
class AdmFunctionsTest : public ::testing::Test {
 protected:
  // The order of the steps is fixed: the script first writes the administration server's entries,
  // the directory starts with them, and only then can the server root be made, from the env file
  // in the running directory's own folder.
  static void SetUpTestSuite() {
    g_suite = ks::testing::MakeTempDir("admfuncs");
    g_root = g_suite + "/root";
    std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
    std::string ldif = g_suite + "/admin-server.ldif";
    RunCommand(script + " ldif " + ShellQuote(g_root) + " 1 " + ShellQuote(ldif));
    std::string data = KS_TESTDATA_DIR;
    g_users = Directory::Start({"--suffix", "o=Users", data + "/users.ldif"}).release();
    g_dir = Directory::Start({"--access", data + "/access.conf",
                              ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                              data + "/functions.ldif"})
                .release();
    ASSERT_NE(g_dir, nullptr);
    ASSERT_NE(g_users, nullptr);
    int status = -1;
    std::string out = RunCommand(script + " root " + ShellQuote(g_root) + " 1 " + ShellQuote(g_dir->dir + "/env") +
                                     " secret-admpw 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    // Appended before Init runs, because the start-up reads adm.conf and later requests work from
    // what it read. Without this line the login "ugonly", whose entry is under o=Users, could not
    // be found.
    std::ofstream(g_root + "/vevad-izav/config/adm.conf", std::ios::app)
        << "userDirectory: ldap://127.0.0.1:" << g_users->port << "/o=Users\n";
    // The two roots differ: ksroot is the server root, admroot the configuration directory below
    // it. They are plain C pointers, so they get copies that outlive the temporary strings.
    ksroot = system_strdup(g_root.c_str());
    admroot = system_strdup((g_root + "/vevad-izav/config").c_str());
    XP_InitStringDatabase((ks::testing::SourceDir() + "/admserv/property").c_str(), "ks-admin");
    func_init(kFuncs);
    ks::admserv::SetLdapTimeout(5);
    Init(600);
  }
  static void TearDownTestSuite() {
    ks::admserv::ResetAuthState();
    delete g_dir;
    delete g_users;
    RunCommand("rm -rf " + ShellQuote(g_suite));
  }

  // Starts the login and task caches afresh with the given lifetime in seconds. Tests call it to
  // be sure that nothing is cached, and again at their end to return to 600. The runtime commands
  // are set up anew as well, so a command a test needs beyond "sync-task-sie-data" is registered
  // by that test. A failed ASSERT here leaves only Init, not the calling test.
  static void Init(long lifetime) {
    ASSERT_EQ(task_eval_init(g_root.c_str(), lifetime), 1);
    admin40_runtime_command_init();
    admin40_register_runtime_command("sync-task-sie-data", sync_task_sie_data, admroot);
  }

  // The first ':' separates user and password, so the password may contain colons but a plain user
  // id may not.
  static std::string Basic(const std::string& user, const std::string& pw) { return "Basic " + B64(user + ":" + pw); }

  // Authenticates; the result, with the request kept in *out when given.
  static int Login(const std::string& user, const std::string& pw, std::unique_ptr<Req>* out = nullptr) {
    std::string h = Basic(user, pw);
    auto r = std::make_unique<Req>("/vevad-izav/tasks/x", h.c_str());
    int rv = admin40_authenticate(r->Params({}), r->sn, r->rq);
    // Without out, the request and its variables are freed on return and only the result code is
    // left to check.
    if (out) *out = std::move(r);
    return rv;
  }

  // Counts the simple binds (method 128) that slapd logged for the DN, refused ones included. The
  // log covers the whole suite, so a test takes the count first and compares differences. The DN
  // must be spelled as the log spells it.
  static int Binds(const std::string& dn) { return Count(g_dir->Log(), "BIND dn=\"" + dn + "\" method=128"); }

  int Modify(const std::string& ldif) {
    std::string file = g_suite + "/change.ldif";
    // The temporary stream is closed at the end of this statement, so the whole change is on disk
    // before ldapmodify opens the file. The file is overwritten by each call.
    std::ofstream(file) << ldif;
    int status = -1;
    RunCommand("ldapmodify -x -H " + g_dir->uri + " -D " + ShellQuote(g_dir->root_dn) + " -w " +
                   ShellQuote(g_dir->root_password) + " -f " + ShellQuote(file) + " >/dev/null 2>&1",
               &status);
    return status;
  }
};

TEST_F(AdmFunctionsTest, AuthenticationTable) {
  // The ports are chosen at run time, so the URLs are built here. They tell the two directories
  // apart: a login reports the URL of the one that proved it.
  const std::string url = "ldap://127.0.0.1:" + std::to_string(g_dir->port) + "/o=KestraneRoot";
  const std::string ug_url = "ldap://127.0.0.1:" + std::to_string(g_users->port) + "/o=Users";
  // A result of 0 is a login and -2 a refusal that leaves the decision to the next function.
  // "auth-user" is set only when the user gave an id; a login by DN leaves it out. A refused login
  // must leave none of the three variables behind. The empty passwords are there because an LDAP
  // simple bind with a DN and no password can succeed as an anonymous one and prove nothing.
  struct Case {
    std::string user, pw;
    int rv;
    std::string userdn, auth_user, ldap_url;
  } cases[] = {
      {"admin", g_dir->admin_password, 0, "uid=admin,ou=Administrators,ou=TopologyManagement,o=KestraneRoot",
       "admin", url},
      {kAdminDn, g_dir->admin_password, 0, kAdminDn, "(none)", url},
      // A user given as "ldap:///<DN>" ends at the first ':' after the
      // prefix and binds as the DN; the password keeps its colons.
      {"ldap:///" + kAdminDn, g_dir->admin_password, 0, kAdminDn, "(none)", url},
      {"LDAP:///uid=colon,ou=People,o=KestraneRoot", "pa:ss:word", 0, "uid=colon,ou=People,o=KestraneRoot",
       "(none)", url},
      {"ldap:///uid=jdoe,ou=People,o=KestraneRoot", "wrong", -2, "(none)", "(none)", "(none)"},
      {"jdoe", g_dir->user_password, 0, "uid=jdoe,ou=People,o=KestraneRoot", "jdoe", url},
      {"colon", "pa:ss:word", 0, "uid=colon,ou=People,o=KestraneRoot", "colon", url},
      {"ugonly", "ug-secret", 0, "uid=ugonly,ou=People,o=Users", "ugonly", ug_url},
      {"admin", "wrong", -2, "(none)", "(none)", "(none)"},
      {"admin", "", -2, "(none)", "(none)", "(none)"},
      {kAdminDn, "", -2, "(none)", "(none)", "(none)"},
      // Filter characters in a user id match only themselves.
      {"adm*", g_dir->admin_password, -2, "(none)", "(none)", "(none)"},
      {"*", g_dir->admin_password, -2, "(none)", "(none)", "(none)"},
      {"admin)(uid=*", g_dir->admin_password, -2, "(none)", "(none)", "(none)"},
      {"nobody", "x", -2, "(none)", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Req> r;
    EXPECT_EQ(Login(c.user, c.pw, &r), c.rv) << c.user;
    EXPECT_EQ(r->Var("userdn"), c.userdn) << c.user;
    EXPECT_EQ(r->Var("auth-user"), c.auth_user) << c.user;
    EXPECT_EQ(r->Var("AuthenticationLdapURL"), c.ldap_url) << c.user;
    if (c.rv == 0) {
      EXPECT_EQ(r->Var("auth-type"), "basic");
      EXPECT_EQ(r->Var("auth-password"), c.pw);
      EXPECT_EQ(r->Var("auth-password-expire"), "(none)");
      // Must stay 0 after a login: the decision holds for this request's credentials and must not
      // be reused for the next request.
      EXPECT_EQ(r->rq->directive_is_cacheable, 0);
    }
  }
}

TEST_F(AdmFunctionsTest, AUserDnBehindTheLdapPrefixBindsAsTheDn) {
  // Kept in a variable for the whole test, because the directory pointer passed below points into
  // this record.
  auto server = ks::admserv::Server();
  ASSERT_TRUE(server->config_directory.has_value());
  Req r("/x");
  // Calls the step behind admin40_authenticate directly, so the prefix is handled here without the
  // header parsing. The capitals show that its case does not matter, and "userdn" must come back
  // without it.
  EXPECT_EQ(authenticate_user(&*server->config_directory, "o=KestraneRoot", ("LDAP:///" + kAdminDn).c_str(),
                              g_dir->admin_password.c_str(), r.sn, r.rq),
            0);
  EXPECT_EQ(r.Var("userdn"), kAdminDn);
  EXPECT_EQ(r.Var("auth-user"), "(none)");
}

// Credentials that give no usable user and password end the request at once with -1, status 401
// and a challenge, so the browser asks for them. A complete but wrong pair gives -2 instead, as in
// the table above, and is left to the next function.
TEST_F(AdmFunctionsTest, MissingOrMalformedCredentialsArePrompted) {
  for (const char* h : {static_cast<const char*>(nullptr), "Basic", "basic    ", "Bearer abc", "Basic OngK",
                        "Basic YWRtaW4="}) {
    Req r("/vevad-izav/tasks/x", h);
    EXPECT_EQ(admin40_authenticate(r.Params({}), r.sn, r.rq), -1) << (h ? h : "(none)");
    EXPECT_EQ(r.rq->status_num, 401) << (h ? h : "(none)");
    EXPECT_EQ(r.Hdr("www-authenticate"), "basic realm=\"Kestrane Lantern Quarry\"");
  }
}

TEST_F(AdmFunctionsTest, CachedLoginsMakeNoBindAndNeverMatchAnotherPassword) {
  Init(600);
  const std::string dn = "uid=operator,ou=People,o=KestraneRoot";
  // Expected binds after each login: one for the first, still one for the repeat from the cache,
  // two after the wrong password, and still two at the end, since a refused attempt must not push
  // the good login out of the cache.
  int before = Binds(dn);
  EXPECT_EQ(Login("operator", "operator-secret"), 0);
  EXPECT_EQ(Binds(dn), before + 1);
  EXPECT_EQ(Login("operator", "operator-secret"), 0);
  EXPECT_EQ(Binds(dn), before + 1);
  EXPECT_EQ(Login("operator", "operator-secreT"), -2);  // not from the cache: a bind, refused
  EXPECT_EQ(Binds(dn), before + 2);
  EXPECT_EQ(Login("operator", "operator-secret"), 0);
  EXPECT_EQ(Binds(dn), before + 2);
}

TEST_F(AdmFunctionsTest, APasswordChangeTakesEffectAfterTheLifetime) {
  Init(1);
  // Ends after the "replace" line on purpose; each Modify call adds the line with the new value.
  const std::string entry = "dn: uid=colon,ou=People,o=KestraneRoot\nchangetype: modify\nreplace: userPassword\n";
  EXPECT_EQ(Login("colon", "pa:ss:word"), 0);
  ASSERT_EQ(Modify(entry + "userPassword: changed\n"), 0);
  EXPECT_EQ(Login("colon", "pa:ss:word"), 0);  // from the cache, within the lifetime
  ::usleep(2200 * 1000);
  // The sleep of 2.2 seconds is well past the lifetime of one second, so the login goes to the
  // directory again, which now refuses the old password and takes the new one.
  EXPECT_EQ(Login("colon", "pa:ss:word"), -2);
  EXPECT_EQ(Login("colon", "changed"), 0);
  // Other tests log in as "colon" with the old password, so it is put back, and the Init below
  // drops the cached "changed" login and restores the long lifetime.
  ASSERT_EQ(Modify(entry + "userPassword: pa:ss:word\n"), 0);
  Init(600);
}

// Puts in place what a login would have left for the task check, without running one. The password
// need not be right: the check proves it with a bind of its own, which is how the table below
// reaches its 401 case.
void SetUser(Req* r, const std::string& dn, const std::string& pw) {
  pblock_replace("userdn", dn.c_str(), r->rq->vars);
  pblock_replace("auth-password", pw.c_str(), r->rq->vars);
}

TEST_F(AdmFunctionsTest, TaskAccess) {
  Init(600);
  struct Case {
    const char* uri;
    std::string userdn, pw;
    const char* level;
    int rv;
    // Zero means that the function set no status. The statuses tell the refusals apart: 401 for a
    // password the directory rejects, 403 for a task the user may not see or that does not exist,
    // 400 for an unknown server id. A path that cannot form a task DN, or a task without a
    // program, fails with no status.
    int status;
    std::string exec_ref, exec_args;
  } cases[] = {
      {"/vevad-izav/tasks/configuration/ServerSetup", kAdminDn, g_dir->admin_password, nullptr, 0, 0, "admconfig",
       "op=serverSetup"},
      {"/vevad-izav/tasks/operation/StopServer", kAdminDn, g_dir->admin_password, nullptr, 0, 0, "stop-srv", "(none)"},
      {"/vevad-izav/tasks/Operation/ENV", kAdminDn, g_dir->admin_password, nullptr, 0, 0, "env.cgi", "fixed=1"},
      {"/vevad-izav/tasks/operation/StopServer", "uid=operator, ou=People, o=KestraneRoot", "operator-secret",
       nullptr, -1, 403, "(none)", "(none)"},
      {"/vevad-izav/tasks/operation/StopServer", "uid=operator, ou=People, o=KestraneRoot", "wrong", nullptr, -1,
       401, "(none)", "(none)"},
      {"/vevad-izav/tasks/operation/NoProgram", kAdminDn, g_dir->admin_password, nullptr, -1, 0, "(none)", "(none)"},
      {"/vevad-izav/tasks/operation/Missing", kAdminDn, g_dir->admin_password, nullptr, -1, 403, "(none)", "(none)"},
      {"/vevad-izav/tasks/a,cn=x", kAdminDn, g_dir->admin_password, nullptr, -1, 0, "(none)", "(none)"},
      {"/vevad-izav/tasks/a\\2c", kAdminDn, g_dir->admin_password, nullptr, -1, 0, "(none)", "(none)"},
      {"/vevad-izav/tasks/a\x01", kAdminDn, g_dir->admin_password, nullptr, -1, 0, "(none)", "(none)"},
      {"/nosuchserver/tasks/x", kAdminDn, g_dir->admin_password, nullptr, -1, 400, "(none)", "(none)"},
      {"/vevad-izav", kAdminDn, g_dir->admin_password, nullptr, -1, 0, "(none)", "(none)"},
      {"/vevad-izav/tasks/operation/StopServer", "", "", "LocalSuper", 0, 0, "stop-srv", "(none)"},
      {"/vevad-izav/tasks/operation/Missing", "", "", "LocalSuper", -1, 0, "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    Req r(c.uri);
    // The superuser rows leave the variables unset instead of empty. With "ADM_UserLevel" at
    // LocalSuper the check needs no user DN or password.
    if (!c.userdn.empty()) SetUser(&r, c.userdn, c.pw);
    if (c.level) pblock_nvinsert("ADM_UserLevel", c.level, r.rq->vars);
    // This block is an output here: a granted task leaves its program in "execRef" and its fixed
    // arguments, if it has some, in "execRefArgs".
    pblock* out = r.Params({});
    EXPECT_EQ(admin40_task_access_eval(out, r.sn, r.rq), c.rv) << c.uri << " " << c.userdn;
    EXPECT_EQ(r.rq->status_num, c.status) << c.uri << " " << c.userdn;
    const char* ref = pblock_findval("execRef", out);
    const char* args = pblock_findval("execRefArgs", out);
    EXPECT_EQ(std::string(ref ? ref : "(none)"), c.exec_ref) << c.uri;
    EXPECT_EQ(std::string(args ? args : "(none)"), c.exec_args) << c.uri;
  }
  // A quiet task keeps its requests out of the access log.
  Req q("/vevad-izav/tasks/operation/Quiet");
  SetUser(&q, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin40_task_access_eval(q.Params({}), q.sn, q.rq), 0);
  EXPECT_STREQ(pblock_findval("logSuppress", q.rq->reqpb), "true");
}

TEST_F(AdmFunctionsTest, GrantsAreCachedPerUser) {
  Init(600);
  // Spelled without spaces because that is how the log shows the bind, although the requests carry
  // kAdminDn with spaces.
  const std::string dn = "uid=admin,ou=Administrators,ou=TopologyManagement,o=KestraneRoot";
  int before = Binds(dn);
  for (const char* uri : {"/vevad-izav/tasks/operation/StopServer", "/vevad-izav/tasks/configuration/ServerSetup",
                          "/vevad-izav/tasks/operation/Env"}) {
    Req r(uri);
    SetUser(&r, kAdminDn, g_dir->admin_password);
    EXPECT_EQ(admin40_task_access_eval(r.Params({}), r.sn, r.rq), 0) << uri;
  }
  // One live check fills every task of the administrator.
  EXPECT_EQ(Binds(dn), before + 1);
}

TEST_F(AdmFunctionsTest, ARequestForAnUnknownServerDoesNotReadAdmConf) {
  Init(600);
  const std::string path = std::string(admroot) + "/adm.conf";
  // With the file moved away, anything that needed to read it again would fail, so the checks
  // below pass only if the values come from the record in memory.
  ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
  // The servers are synchronised from adm.conf as the start-up read it.
  EXPECT_EQ(admin40_runtime_command_exec("sync-task-sie-data", nullptr, nullptr), 1);
  Req unknown("/nosuchserver/tasks/x");
  SetUser(&unknown, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin40_task_access_eval(unknown.Params({}), unknown.sn, unknown.rq), -1);
  EXPECT_EQ(unknown.rq->status_num, 400);
  Req known("/vevad-izav/tasks/operation/StopServer");
  SetUser(&known, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin40_task_access_eval(known.Params({}), known.sn, known.rq), 0);
  EXPECT_EQ(Login("jdoe", g_dir->user_password), 0);
  auto server = ks::admserv::Server();
  ASSERT_NE(server->adm_conf, nullptr);
  EXPECT_EQ(server->adm_conf->Get("sie").value_or(""), kSie);
  ASSERT_TRUE(server->config_directory.has_value());
  EXPECT_EQ(server->config_directory->port, g_dir->port);
  ASSERT_TRUE(server->user_directory.has_value());
  EXPECT_EQ(server->user_directory->port, g_users->port);
  EXPECT_EQ(server->user_directory->base_dn, "o=Users");
  // Later tests read and rewrite adm.conf under its own name, so it must be back before this test
  // ends.
  ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
}

TEST_F(AdmFunctionsTest, HelpersOfTheTaskCheck) {
  std::string dn;
  // The path is turned round, as the innermost entry comes first in a DN:
  // tasks/configuration/ServerSetup becomes cn=serversetup, cn=configuration, cn=tasks, followed
  // by the server's own DN, all in lower case. TaskKey then removes the spaces after the commas
  // but keeps those inside a value such as "kestrane administration server".
  ASSERT_TRUE(ks::admserv::BuildTaskDn("tasks/configuration/ServerSetup", kSie, &dn));
  EXPECT_EQ(dn, "cn=serversetup, cn=configuration, cn=tasks, cn=admin-serv-localhost, cn=kestrane administration "
                "server, cn=server group, cn=localhost, ou=kestrane.test, o=kestraneroot");
  EXPECT_EQ(ks::admserv::TaskKey(dn), "cn=serversetup,cn=configuration,cn=tasks,cn=admin-serv-localhost,cn=kestrane "
                                      "administration server,cn=server group,cn=localhost,ou=kestrane.test,o=kestraneroot");
  // An empty path component is not skipped: it becomes an empty "cn=", so "tasks//x" does not name
  // the same task as "tasks/x".
  ASSERT_TRUE(ks::admserv::BuildTaskDn("tasks//x", "o=R", &dn));
  EXPECT_EQ(dn, "cn=x, cn=, cn=tasks, o=r");
  // Characters with a meaning in a DN are refused, not escaped; otherwise a URI could add
  // components of its own and name an entry outside the tasks.
  for (const char* bad : {"tasks/a+b", "tasks/#a", "tasks/a;b", "tasks/a=b", "tasks/a\"", "tasks/<a>", "tasks/ a",
                          "tasks/a\n"}) {
    EXPECT_FALSE(ks::admserv::BuildTaskDn(bad, "o=R", &dn)) << bad;
  }
  // An overlong path is refused as a whole and not cut short, since a shortened DN would name a
  // different entry.
  EXPECT_FALSE(ks::admserv::BuildTaskDn("tasks/" + std::string(1100, 'a'), "o=R", &dn));
  EXPECT_EQ(ks::admserv::ProductOf("vevad-izav"), "admin");
  EXPECT_EQ(ks::admserv::ProductOf("slapd-localhost"), "slapd");
  EXPECT_EQ(ks::admserv::ProgramPermissions("|a|b|c"), "(a|b|c)");
  EXPECT_EQ(ks::admserv::ProgramPermissions("|a"), "a");
  // Init has already registered this name, and a second registration is refused with 0 and does
  // not replace the first. Running a command reports success as 1, so the 0 for an unknown name
  // below is a failure.
  EXPECT_EQ(admin40_register_runtime_command("sync-task-sie-data", sync_task_sie_data, nullptr), 0);
  EXPECT_EQ(admin40_runtime_command_exec("no-such-command", nullptr, nullptr), 0);
}

TEST_F(AdmFunctionsTest, OpenAreasAndTheHostCheck) {
  // An area opens only with its closing slash: "/dist/" does, "/dist" and "/distribution/a" do
  // not. Case is ignored, and "/" counts only as the whole URI. An open URI gives 0 and sets
  // "ADM_AuthNotRequired"; the others give -2 and leave it unset.
  struct Open {
    const char* uri;
    int rv;
  } opens[] = {{"/", 0},       {"/pelk/x", 0},  {"/JAVA/x", 0},    {"/manual/x", 0}, {"/dist/", 0},
               {"/dist/a", 0}, {"/dist", -2},   {"/distx", -2},    {"/distribution/a", -2},
               {"/vevad-izav/tasks/x", -2},     {"/robots.txt", -2}};
  for (const Open& o : opens) {
    Req r(o.uri);
    EXPECT_EQ(admin40_isdiropen(r.Params({}), r.sn, r.rq), o.rv) << o.uri;
    EXPECT_EQ(r.Var("ADM_AuthNotRequired"), o.rv == 0 ? "true" : "(none)") << o.uri;
  }
  // The request comes from 0.0.0.0 (no connection).
  struct Host {
    const char* admdns;
    const char* admip;
    int rv;
  } hosts[] = {{nullptr, "0.0.0.0", -2}, {nullptr, "0.0.0.*", -2}, {nullptr, "127.0.0.1", -1},
               {nullptr, nullptr, -1},   {"nohost.example", nullptr, -1}};
  for (const Host& h : hosts) {
    Req r("/x");
    pblock* pb = r.Params({});
    if (h.admdns) pblock_nvinsert("admdns", h.admdns, pb);
    if (h.admip) pblock_nvinsert("admip", h.admip, pb);
    EXPECT_EQ(admin40_host_ip_check(pb, r.sn, r.rq), h.rv);
    if (h.rv == -1) {
      EXPECT_EQ(r.Var("admin-error"), XP_GetStringFromDatabase("admserv", "en", 1));
    }
  }
  // A client on 127.0.0.1, whose name (from /etc/hosts) is "localhost": the
  // name is looked up only when the address alone does not let it in.
  int dns_was = net_enabledns;
  // This switch is global to the process, so the old value is kept and put back at the end of the
  // test.
  net_enabledns = 1;
  struct Named {
    const char* admdns;
    const char* admip;
    int rv;
    bool looked_up;
  } named[] = {{"localhost", "127.0.0.1", -2, false}, {"localhost", "10.*", -2, true},
               {"nohost.example", "127.0.0.*", -2, false}, {"nohost.example", "10.*", -1, true},
               {"localhost", nullptr, -2, true}};
  for (const Named& n : named) {
    Req r("/x");
    pblock_replace("ip", "127.0.0.1", r.sn->client);
    pblock* pb = r.Params({"admdns", n.admdns});
    if (n.admip) pblock_nvinsert("admip", n.admip, pb);
    EXPECT_EQ(admin40_host_ip_check(pb, r.sn, r.rq), n.rv) << n.admdns << " " << (n.admip ? n.admip : "-");
    // The "dns" entry appears in the client block only after a lookup, so its presence is the
    // evidence that one was made.
    const char* dns = pblock_findval("dns", r.sn->client);
    EXPECT_EQ(dns != nullptr, n.looked_up) << n.admdns << " " << (n.admip ? n.admip : "-");
    if (dns) {
      EXPECT_STREQ(dns, "localhost");
    }
  }
  net_enabledns = dns_was;
}

TEST_F(AdmFunctionsTest, TheUriMap) {
  const std::string t2 = XP_GetStringFromDatabase("admserv", "en", 2);
  ::mkdir((g_root + "/pelk").c_str(), 0755);
  // This file is made executable and page.html is not; the first must map to a program to run, the
  // second to a plain file.
  std::ofstream(g_root + "/pelk/prog") << "#!/bin/sh\n";
  ::chmod((g_root + "/pelk/prog").c_str(), 0755);
  std::ofstream(g_root + "/pelk/page.html") << "x";
  struct Case {
    const char* uri;
    // Extra parameters as names and values in turn. An empty value for "pelk" or "enduser"
    // switches that area off, and each has its own error text.
    std::initializer_list<const char*> params;
    // On success "ppath" becomes a path below the server root, with the letters of the URI kept as
    // they were; a runtime command is the exception and keeps its URI. On -1 "ppath" stays as it
    // was, no type is set, and "admin-error" holds the text for the error page.
    int rv;
    std::string ppath, type, error;
  } cases[] = {
      {"/robots.txt", {}, -1, "/robots.txt", "(none)", "robots.txt"},
      {"/Robots.TXT.bak", {}, -1, "/Robots.TXT.bak", "(none)", "robots.txt"},
      {"/java/", {}, -1, "/java/", "(none)", t2},
      {"/java/a.jar", {}, 0, g_root + "/java/a.jar", "(none)", "(none)"},
      {"/dist", {}, -1, "/dist", "(none)", t2},
      {"/dist/download", {}, 0, g_root + "/dist/download", "tessel-internal/cgi", "(none)"},
      {"/DIST/Download", {}, 0, g_root + "/DIST/Download", "tessel-internal/cgi", "(none)"},
      {"/dist/kit.zip", {}, 0, g_root + "/dist/kit.zip", "application/octet-stream", "(none)"},
      {"/pelk/prog", {}, 0, g_root + "/pelk/prog", "tessel-internal/cgi", "(none)"},
      {"/pelk/page.html", {}, 0, g_root + "/pelk/page.html", "(none)", "(none)"},
      {"/pelk/prog", {"pelk", ""}, -1, "/pelk/prog", "(none)", XP_GetStringFromDatabase("admserv", "en", 8)},
      {"/manual/", {}, -1, "/manual/", "(none)", t2},
      {"/manual/help/help", {}, 0, g_root + "/manual/help/help", "tessel-internal/cgi", "(none)"},
      {"/manual/x.html", {}, 0, g_root + "/manual/x.html", "(none)", "(none)"},
      {"/user", {"enduser", ""}, -1, "/user", "(none)", XP_GetStringFromDatabase("admserv", "en", 7)},
      {"/bin/user/admin/bin/enduser", {}, 0, g_root + "/bin/user/admin/bin/enduser", "tessel-internal/cgi", "(none)"},
      {"/bin/user/admin/html/a.html", {}, 0, g_root + "/bin/user/admin/html/a.html", "(none)", "(none)"},
      {"/bin/user/admin/other", {}, -1, "/bin/user/admin/other", "(none)", t2},
      {"/vevad-izav/authenticate", {}, 0, g_root + "/bin/admin/admin/bin/userauth", "tessel-internal/cgi", "(none)"},
      {"/vevad-izav/tasks/operation/Env", {}, 0, g_root + "/bin/admin/admin/bin/env.cgi", "tessel-internal/cgi",
       "(none)"},
      {"/vevad-izav/commands/sync-task-sie-data", {}, 0, "/vevad-izav/commands/sync-task-sie-data",
       "admin-internal/command", "(none)"},
      {"/vevad-izav/tasks/operation/NoProgram", {}, -1, "/vevad-izav/tasks/operation/NoProgram", "(none)", t2},
      {"/vevad-izav/other", {}, -1, "/vevad-izav/other", "(none)", t2},
      {"/distx", {}, 0, g_root + "/distx", "application/octet-stream", "(none)"},
      {"/dist.txt", {}, 0, g_root + "/dist.txt", "application/octet-stream", "(none)"},
      {"/DISTfoo/download", {}, 0, g_root + "/DISTfoo/download", "application/octet-stream", "(none)"},
  };
  for (const Case& c : cases) {
    Req r(c.uri);
    // Each case carries the administrator, because the task and command URIs run the task-access
    // check inside the map and would be refused without it.
    SetUser(&r, kAdminDn, g_dir->admin_password);
    pblock* pb = r.Params({"fn", "admin-uri2path", "root", admroot});
    for (auto it = c.params.begin(); it != c.params.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    EXPECT_EQ(admin_uri2path(pb, r.sn, r.rq), c.rv) << c.uri;
    EXPECT_EQ(r.Var("ppath"), c.ppath) << c.uri;
    EXPECT_EQ(r.Hdr("content-type"), c.type) << c.uri;
    EXPECT_EQ(r.Var("admin-error"), c.error) << c.uri;
  }
  // Redirects for "/" and "/user".
  for (auto [uri, url] : {std::pair{"/", "/dist/download"}, std::pair{"/user", "/bin/user/admin/bin/enduser"}}) {
    Req r(uri);
    // A redirect ends the request, so it returns -1 like a refusal; only the status 302 and the
    // "url" variable tell the two apart.
    EXPECT_EQ(admin_uri2path(r.Params({}), r.sn, r.rq), -1);
    EXPECT_EQ(r.rq->status_num, 302);
    EXPECT_EQ(r.Var("url"), url);
  }
  // The task's fixed arguments come before the request's own query.
  Req r("/vevad-izav/tasks/operation/Env");
  SetUser(&r, kAdminDn, g_dir->admin_password);
  pblock_nvinsert("query", "a=b", r.rq->reqpb);
  EXPECT_EQ(admin_uri2path(r.Params({}), r.sn, r.rq), 0);
  EXPECT_STREQ(pblock_findval("query", r.rq->reqpb), "fixed=1&a=b");
  // This is the whole server id from the URI, not the shorter name that ProductOf makes of it.
  EXPECT_EQ(r.Var("product"), "vevad-izav");
  Req c("/vevad-izav/commands/sync-task-sie-data");
  SetUser(&c, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin_uri2path(c.Params({}), c.sn, c.rq), 0);
  // The path of a command names no file, so its name is handed on separately, in the request
  // block.
  EXPECT_STREQ(pblock_findval("command-name", c.rq->reqpb), "sync-task-sie-data");
}

TEST_F(AdmFunctionsTest, FileTypes) {
  struct Case {
    const char* path;
    // A type set by an earlier step. A known extension replaces text/plain, but
    // application/octet-stream and the internal types survive: a /dist file ending in .html is
    // still sent as a download. With an unknown extension or none the earlier type stands, and
    // without one the result is -1. The extension is sought after the last slash, so "/a.b/noext"
    // has none.
    const char* preset;
    int rv;
    std::string type;
  } cases[] = {
      {"/a/b.HTM", nullptr, 0, "text/html"},
      {"/a/b.cgi", "text/plain", 0, "tessel-internal/cgi"},
      {"/a/b.jpeg", nullptr, 0, "image/jpeg"},
      {"/a/b.map", nullptr, 0, "tessel-internal/imagemap"},
      {"/a/b.Jar", nullptr, 0, "application/java-archive"},
      {"/a/b.ser", nullptr, 0, "application/java-serialized-object"},
      {"/a/b.properties", nullptr, 0, "application/java-vm"},
      {"/a/b.xyz", "text/plain", 0, "text/plain"},
      {"/a/b.xyz", nullptr, -1, "(none)"},
      {"/a/noext", nullptr, -1, "(none)"},
      {"/a.b/noext", nullptr, -1, "(none)"},
      {"/a/noext", "tessel-internal/cgi", 0, "tessel-internal/cgi"},
      {"/a/b.html", "application/octet-stream", 0, "application/octet-stream"},
      {"/a/b.html", "admin-internal/command", 0, "admin-internal/command"},
  };
  for (const Case& c : cases) {
    Req r("/x");
    pblock_nvinsert("path", c.path, r.rq->vars);
    if (c.preset) pblock_nvinsert("content-type", c.preset, r.rq->srvhdrs);
    EXPECT_EQ(admin_ftype(r.Params({}), r.sn, r.rq), c.rv) << c.path;
    EXPECT_EQ(r.Hdr("content-type"), c.type) << c.path;
  }
}

TEST_F(AdmFunctionsTest, LocalSuperuserFallback) {
  // The file was written when the server root was made, with the superuser password given there;
  // it is not the directory administrator's password.
  std::string file = g_root + "/vevad-izav/config/admpw";
  struct Case {
    const char* auth;
    int rv;
    int status;
    // A match sets this level, which the task check accepts in place of a directory login. A
    // mismatch or a blank header prompts again with 401.
    const char* level;
  } cases[] = {
      {"Basic YWRtaW46c2VjcmV0LWFkbXB3", 0, 0, "LocalSuper"},  // admin:secret-admpw
      {"Basic YWRtaW46d3Jvbmc=", -1, 401, "(none)"},             // admin:wrong
      {"   ", -1, 401, "(none)"},
  };
  for (const Case& c : cases) {
    Req r("/vevad-izav/tasks/x", c.auth);
    EXPECT_EQ(admin_check_admpw(r.Params({"admpwfile", file.c_str()}), r.sn, r.rq), c.rv) << c.auth;
    EXPECT_EQ(r.rq->status_num, c.status) << c.auth;
    EXPECT_EQ(r.Var("ADM_UserLevel"), c.level) << c.auth;
  }
  // The credentials are right, but with no "admpwfile" parameter there is nothing to check them
  // against, so the request is refused.
  Req none("/x", "Basic YWRtaW46c2VjcmV0LWFkbXB3");
  EXPECT_EQ(admin_check_admpw(none.Params({}), none.sn, none.rq), -1);
}

TEST_F(AdmFunctionsTest, TheTaskProgramsVariables) {
  Req r("/vevad-izav/tasks/x");
  pblock_nvinsert("path", "/srv/bin/prog", r.rq->vars);
  pblock_nvinsert("AuthenticationLdapURL", "ldap://h:1/o=R", r.rq->vars);
  pblock_nvinsert("auth-password-expire", "86400", r.rq->vars);
  pblock_nvinsert("ADM_Programs", "|a|b", r.rq->vars);
  // With no credential pipe, PASSWORD_PIPE is still set, to "-1", so a task program can tell that
  // there is no password to read.
  PRFileDesc* none = nullptr;
  // A null environment starts a new one. The array that comes back belongs to the caller, who
  // frees it with util_env_free.
  char** env = admin_cgivars(r.sn, r.rq, 4242, none, nullptr);
  ASSERT_NE(env, nullptr);
  auto var = [&](const char* n) {
    const char* v = util_env_find(env, n);
    return std::string(v ? v : "(none)");
  };
  EXPECT_EQ(var("ADMSERV_PID"), "4242");
  EXPECT_EQ(var("ADMSERV_ROOT"), admroot);
  EXPECT_EQ(var("HALCYTE_ROOT"), g_root);
  EXPECT_EQ(var("COMMIT_LOG"), std::string(admroot) + "/commit");
  EXPECT_EQ(var("PASSWORD_PIPE"), "-1");
  EXPECT_EQ(var("PROGRAM_PERMISSIONS"), "(a|b)");
  EXPECT_EQ(var("AUTH_USERTYPE"), "admin");
  EXPECT_EQ(var("SCRIPT_PATH"), "/srv/bin/prog");
  EXPECT_EQ(var("AuthenticationLdapURL"), "ldap://h:1/o=R");
  EXPECT_EQ(var("PASSWORD_EXPIRING"), "86400");
  // Nothing has set admlog, and a null value leaves the variable out instead of passing an empty
  // one.
  EXPECT_EQ(var("ADMIN_LOG"), "(none)");
  EXPECT_EQ(var("ClientLanguage"), GetClientLanguage());
  util_env_free(env);
}

TEST_F(AdmFunctionsTest, TheInstancePasswordChange) {
  const std::string conf = admroot;
  // Both files are kept byte for byte, since the test damages and restores them several times and
  // later compares against the old text.
  const std::string adm_conf = ReadFile(conf + "/adm.conf"), admpw = ReadFile(conf + "/admpw");
  // Asks the directory itself by a real bind with the given password, so the result does not
  // depend on the server's own record or cache.
  auto sie_binds_with = [&](const std::string& pw) {
    int status = -1;
    RunCommand("ldapwhoami -x -H " + g_dir->uri + " -D " + ShellQuote(kSie) + " -w " + ShellQuote(pw) +
                   " >/dev/null 2>&1",
               &status);
    return status == 0;
  };
  ASSERT_TRUE(sie_binds_with(g_dir->sie_password));
  admin40_register_runtime_command("change-sie-password", change_sie_password, admroot);
  auto change = [&](const char* pw) {
    Req r("/vevad-izav/commands/change-sie-password");
    // The command runs here with the local superuser's level, so no directory login is needed.
    pblock_nvinsert("ADM_UserLevel", "LocalSuper", r.rq->vars);
    return admin40_runtime_command_exec("change-sie-password", pw, r.rq);
  };
  // Refusals change nothing, the directory included.
  EXPECT_EQ(change(nullptr), 0);
  EXPECT_EQ(change(std::string(71, 'p').c_str()), 0);
  // Each damaged file must stop the change before the directory is touched; otherwise the
  // directory would hold a password that adm.conf does not know, and the server could no longer
  // bind.
  std::ofstream(conf + "/admpw") << "no colon here\n";
  EXPECT_EQ(change("new-sie-secret"), 0);
  std::ofstream(conf + "/admpw") << admpw;
  // Joins the text before "siepid:" to the text after that line's newline, which takes out just
  // that one line.
  std::string without = adm_conf.substr(0, adm_conf.find("siepid:")) +
                        adm_conf.substr(adm_conf.find('\n', adm_conf.find("siepid:")) + 1);
  std::ofstream(conf + "/adm.conf") << without;
  EXPECT_EQ(change("new-sie-secret"), 0);
  EXPECT_TRUE(sie_binds_with(g_dir->sie_password));
  std::ofstream(conf + "/adm.conf") << adm_conf;

  EXPECT_EQ(change("new-sie-secret"), 1);
  EXPECT_TRUE(sie_binds_with("new-sie-secret"));
  // Only the siepid line may differ; the lines before and after it must stay as they were, in the
  // same order.
  std::string expected = adm_conf.substr(0, adm_conf.find("siepid:")) + "siepid: new-sie-secret\n" +
                         adm_conf.substr(adm_conf.find('\n', adm_conf.find("siepid:")) + 1);
  EXPECT_EQ(ReadFile(conf + "/adm.conf"), expected);
  struct stat st;
  ASSERT_EQ(::stat((conf + "/adm.conf").c_str(), &st), 0);
  // The file holds the password in clear text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string newpw = ReadFile(conf + "/admpw");
  // The change also resets the superuser's password, stored as a SHA-512 crypt hash ("$6$") on a
  // single line without a newline at the end. The login below proves that the hash matches the new
  // password.
  EXPECT_EQ(newpw.rfind("admin:$6$", 0), 0u) << newpw;
  EXPECT_EQ(newpw.find('\n'), std::string::npos);
  Req r("/x", ("Basic " + B64("admin:new-sie-secret")).c_str());
  EXPECT_EQ(admin_check_admpw(r.Params({"admpwfile", (conf + "/admpw").c_str()}), r.sn, r.rq), 0);
  // The record took the new password: the server's own binds use it at once.
  {
    auto server = ks::admserv::Server();
    ASSERT_TRUE(server->config_directory.has_value());
    EXPECT_STREQ(server->config_directory->BindPassword(), "new-sie-secret");
    EXPECT_EQ(server->adm_conf->Get("siepid").value_or(""), "new-sie-secret");
    ks::admserv::LdapSession session(openLDAPConnection(&*server->config_directory));
    ASSERT_TRUE(session);
    EXPECT_EQ(admin40_ldap_auth_server(session.get(), &*server->config_directory), 0);
  }
  // The server's own binds use the new password: the start-up fill works.
  Init(600);
  Req su("/vevad-izav/tasks/operation/StopServer");
  pblock_nvinsert("ADM_UserLevel", "LocalSuper", su.rq->vars);
  EXPECT_EQ(admin40_task_access_eval(su.Params({}), su.sn, su.rq), 0);
  // Back to the old password for the tests after this one.
  admin40_register_runtime_command("change-sie-password", change_sie_password, admroot);
  // The way back goes through the command too, because the directory, adm.conf and the record must
  // all change together.
  EXPECT_EQ(change(g_dir->sie_password.c_str()), 1);
  // The command has just written a hash of the instance password here, while the other tests
  // expect the superuser's own password, so the saved file is put back by hand.
  std::ofstream(conf + "/admpw") << admpw;
  Init(600);
}

// The password-expiry controls of a bind answer, from a scripted directory.
TEST(PasswordExpiry, ControlsOfTheBindAnswer) {
  struct Case {
    const char* controls;
    // Minus one means that the answer had no expiry control, 0 that the password has expired, and
    // another number the seconds left. When both controls come, the later one decides:
    // "expiring:86400 expired" gives 0, "expired expiring:120" gives 120.
    int expire;
  } cases[] = {{"none", -1}, {"expired", 0}, {"expiring:86400", 86400}, {"expiring:86400 expired", 0},
               {"expired expiring:120", 120}};
  for (const Case& c : cases) {
    // With "exec" the shell is replaced by the script, so no shell is left between the test and
    // the process it has to stop.
    FILE* server = popen(("exec python3 " + ShellQuote(std::string(KS_TESTDATA_DIR) + "/bind_controls.py") + " " +
                          c.controls)
                             .c_str(),
                         "r");
    ASSERT_NE(server, nullptr);
    char line[32] = {};
    // Blocks until the script prints its port and process id, so the connection below is not tried
    // before the port is known.
    ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
    int port = 0, pid = 0;
    ASSERT_EQ(std::sscanf(line, "%d %d", &port, &pid), 2);
    LDAP* ld = ldap_init("127.0.0.1", port);
    // Starts at a value no case expects, so a call that leaves it unwritten fails the check, also
    // in the case without controls.
    int expire = 7;
    EXPECT_EQ(admin40_ldap_auth_userdn_password(ld, "cn=x", "pw", &expire), 0) << c.controls;
    EXPECT_EQ(expire, c.expire) << c.controls;
    closeLDAPConnection(ld);
    ::kill(pid, SIGTERM);
    // Waits for the script to end, so the signal has to be sent first.
    pclose(server);
  }
}

// A login the local superuser file proves as well as the directory: the
// directory decides it when it answers in time (the directory's user, not
// the local superuser, is logged in); frozen, it holds the login for moments
// only, well within its time-out, and the login is left to the superuser
// file (admin-check-admpw), which the request's marks let through.
TEST_F(AdmFunctionsTest, TheSuperuserFileGivesTheDirectoryAShortWhile) {
  const std::string file = g_suite + "/admpw-same-as-directory";
  int status = -1;
  std::string hash = RunCommand("printf '%s\\n' " + ShellQuote(g_dir->admin_password) + " | openssl passwd -6 -stdin",
                                &status);
  ASSERT_EQ(status, 0);
  std::ofstream(file) << "admin:" << hash;
  // The update function takes a plain function with an argument pointer, so the inner lambda can
  // capture nothing and gets the path through arg.
  auto use_file = [](const std::string& path) {
    ks::admserv::UpdateServer(
        [](ks::admserv::AdminServer& s, const void* arg) {
          s.local_superuser_file = *static_cast<const std::string*>(arg);
        },
        &path);
  };
  const std::string before = ks::admserv::Server()->local_superuser_file;
  Init(600);
  use_file(file);
  std::unique_ptr<Req> r;
  ASSERT_EQ(Login("admin", g_dir->admin_password, &r), 0);
  // The superuser file would accept this password as well; a "userdn" shows that the directory
  // made the decision.
  EXPECT_EQ(r->Var("userdn"), "uid=admin,ou=Administrators,ou=TopologyManagement,o=KestraneRoot");

  Init(600);  // nothing cached
  // The file is named again after each Init, so that the start-up cannot leave the earlier setting
  // in force.
  use_file(file);
  g_dir->Pause();
  auto start = std::chrono::steady_clock::now();
  int rv = Login("admin", g_dir->admin_password, &r);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The directory runs again before the checks, so a failing check cannot leave it frozen for the
  // tests that follow.
  g_dir->Resume();
  EXPECT_EQ(rv, -2);
  // The bound lies well below the LDAP time-out of five seconds, so a login that waited for the
  // full time-out would fail here.
  EXPECT_LT(took, 2.0) << "the time-out is " << ks::admserv::LdapTimeout() << " s";
  // Either mark will do: a frozen directory can show up as not answering or as still busy with the
  // request, and both hand the login to the superuser file.
  EXPECT_TRUE(r->Var(ks::admserv::kDirectoryUnreachable) == "true" || r->Var(ks::admserv::kDirectoryBusy) == "true");
  // The short wait did not mark the directory down.
  EXPECT_EQ(Login("admin", g_dir->admin_password), 0);
  use_file(before);
  Init(600);
}

// Last: the directory goes away.
TEST_F(AdmFunctionsTest, ZZWhileTheDirectoryIsUnreachable) {
  // An expired login is not honoured while the directory does not answer.
  Init(1);
  // Shortens the wait for the frozen directory below; the value is global, so the last line of the
  // test sets it back to five seconds.
  ks::admserv::SetLdapTimeout(1);
  EXPECT_EQ(Login("admin", g_dir->admin_password), 0);
  ::usleep(2200 * 1000);
  g_dir->Pause();
  // This login has outlived its one-second lifetime, so the cache may not vouch for it, and with
  // no answer from the directory it is refused.
  EXPECT_EQ(Login("admin", g_dir->admin_password), -2);
  g_dir->Resume();

  Init(600);
  // This login and the task check below fill the caches while the directory still runs; everything
  // after Stop depends on them.
  EXPECT_EQ(Login("admin", g_dir->admin_password), 0);
  Req granted("/vevad-izav/tasks/operation/StopServer");
  SetUser(&granted, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin40_task_access_eval(granted.Params({}), granted.sn, granted.rq), 0);
  // Ends the directory for good, so no test that needs it can follow this one.
  g_dir->Stop();
  EXPECT_EQ(Login("admin", g_dir->admin_password), 0);
  // A cached login holds for its exact password only, so the wrong one gets no help from it.
  // "jdoe" is refused below with the right password, because nothing was cached for that user
  // since the last Init.
  EXPECT_EQ(Login("admin", "wrong"), -2);
  EXPECT_EQ(Login("jdoe", g_dir->user_password), -2);
  // A different task from the one checked before: the earlier check cached every task the
  // administrator may run, so this one is granted without the directory.
  Req again("/vevad-izav/tasks/configuration/ServerSetup");
  SetUser(&again, kAdminDn, g_dir->admin_password);
  EXPECT_EQ(admin40_task_access_eval(again.Params({}), again.sn, again.rq), 0);
  Req other("/vevad-izav/tasks/operation/StopServer");
  SetUser(&other, "uid=operator, ou=People, o=KestraneRoot", "operator-secret");
  // The operator has no cached grants, and those of the administrator must not serve another user.
  EXPECT_EQ(admin40_task_access_eval(other.Params({}), other.sn, other.rq), -1);
  ks::admserv::SetLdapTimeout(5);
}

}  // namespace
