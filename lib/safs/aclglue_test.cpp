// The access-control glue called directly: the Init functions' checks and
// texts, acting on an older evaluation state stored in the request, and
// "cache-control".
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lib/safs/aclglue.h"
#include "lib/safs/auth.h"
#include "lib/safs/pcheck.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/plist.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;

// Calls the glue directly, without a server or a client. The engine, its log and the function
// table are set up once for the suite, so registrations made by one test remain for the next,
// while each test gets its own session and request. The request tests store a state by hand and
// let pcheck_acl_state act on it; this needs conf_globals.acl_root to be null, and the one test
// that sets it resets it. g_calls records the order in which the test getters run.
std::vector<std::string> g_calls;
// Answers ACL_ATTR_FALSE so that ACL_GetAttribute goes on to the next getter, which lets g_calls
// show the whole chain.
int t_getter_a(KSErr_s*, PList_t, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("a");
  return ACL_ATTR_FALSE;
}
int t_getter_b(KSErr_s*, PList_t, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("b");
  return ACL_ATTR_FALSE;
}
// Registered by name in two roles: as a module initialiser and, in OtherInitFunctions, as the
// parse function of "t-type".
int t_module_init(KSErr_s*) { return 0; }

// Getters and initialisers are registered by name in the function table.
FuncPtr as_func(ACLAttrGetterFn_t fn) { return reinterpret_cast<FuncPtr>(reinterpret_cast<void (*)()>(fn)); }

class AclGlue : public ::testing::Test {
 protected:
  // The log is opened first, so that messages from the engine's start-up land in it, and the
  // function table is in place before a test looks up a getter by name.
  static void SetUpTestSuite() {
    dir_ = new std::string(ks::testing::MakeTempDir("aclglue"));
    ASSERT_EQ(ereport_init((*dir_ + "/errors").c_str(), nullptr, nullptr, nullptr), nullptr);
    // "dbm-userdb" must be in the table because pcheck_acl_state names it as the "userfn" for
    // auth_basic. The array is static, so its entries stay valid for the whole suite.
    static const FuncStruct funcs[] = {
        {"t-getter-a", as_func(t_getter_a), nullptr, 0},
        {"t-getter-b", as_func(t_getter_b), nullptr, 0},
        {"t-module-init", reinterpret_cast<FuncPtr>(reinterpret_cast<void (*)()>(t_module_init)), nullptr, 0},
        {"dbm-userdb", dbm_user, nullptr, 0},
        {nullptr, nullptr, nullptr, 0},
    };
    func_init(funcs);
    ASSERT_EQ(ACL_InitHttp(), 0);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(*dir_));
    delete dir_;
  }
  void SetUp() override {
    sn_ = session_create(nullptr, nullptr);
    rq_ = request_create();
  }
  // Some tests call this and SetUp by hand to start each case with a fresh request. That works
  // because blocks_ is emptied and the pointers are replaced, so the framework's own last call
  // frees only the final case.
  void TearDown() override {
    // The blocks belong to the fixture. A request's aclpb only borrows one of them, so the request
    // must not free it as well.
    for (pblock* pb : blocks_) pblock_free(pb);
    blocks_.clear();
    request_free(rq_);
    session_free(sn_);
    rq_ = nullptr;
    sn_ = nullptr;
  }
  // Takes names and values in turn. The count must be even: the loop steps by two and would run
  // past the end otherwise. An empty list gives an empty block.
  pblock* Params(std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    blocks_.push_back(pb);
    return pb;
  }
  // The log is shared by the suite and only grows, so a search also sees lines written by earlier
  // cases and tests.
  static std::string Log() { return ReadFile(*dir_ + "/errors"); }

  static std::string* dir_;
  Session* sn_ = nullptr;
  Request* rq_ = nullptr;
  std::vector<pblock*> blocks_;
};
std::string* AclGlue::dir_ = nullptr;

TEST_F(AclGlue, RegisterAttributeGetterPositions) {
  struct Case {
    const char* position;  // null: none given
    int rv;
    const char* error;
  } cases[] = {
      {nullptr, 0, nullptr},
      {"ACL_AT_END", 0, nullptr},
      {"ACL_REPLACE_MATCHING", 0, nullptr},
      {"ACL_REPLACE_ALL", 0, nullptr},
      {"ACL_AT_FRONT", 0, nullptr},
      {"acl_at_front", -1, "Position attribute \"acl_at_front\" is not valid"},
      {"ACL_At_End", -1, "Position attribute \"ACL_At_End\" is not valid"},
      {"FRONT", -1, "Position attribute \"FRONT\" is not valid"},
  };
  // The cases share one attribute, so their order matters. The first two build the chain a, a;
  // ACL_REPLACE_ALL cuts it to a single a; ACL_AT_FRONT adds another. The three rejected positions
  // leave it alone, so two entries remain.
  for (const Case& c : cases) {
    pblock* pb = c.position ? Params({"attr", "t-attr", "getterfunc", "t-getter-a", "position", c.position})
                            : Params({"attr", "t-attr", "getterfunc", "t-getter-a"});
    EXPECT_EQ(register_attribute_getter(pb, nullptr, nullptr), c.rv) << (c.position ? c.position : "(none)");
    const char* error = pblock_findval("error", pb);
    // Accepted cases expect a null pointer, that is, no "error" parameter at all; EXPECT_STREQ
    // treats two nulls as equal.
    EXPECT_STREQ(error, c.error);
  }
  // The chain now: a (what ACL_REPLACE_ALL left), then a again at the
  // front; b registered at the front runs before both.
  ASSERT_EQ(register_attribute_getter(
                Params({"attr", "t-attr", "getterfunc", "t-getter-b", "position", "ACL_AT_FRONT"}), nullptr, nullptr),
            0);
  PList_t subject = PListCreate(nullptr, 44, 0, 0);
  g_calls.clear();
  EXPECT_EQ(ACL_GetAttribute(nullptr, "t-attr", nullptr, subject, nullptr, nullptr, nullptr), ACL_ATTR_FALSE);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b", "a", "a"}));
  PListDestroy(subject);

  struct Bad {
    std::initializer_list<const char*> params;
    const char* error;
  } bad[] = {
      {{"getterfunc", "t-getter-a"}, "Attribute name is missing"},
      {{"attr", "t-attr"}, "Attribute getter function name is missing"},
      {{"attr", "t-attr", "getterfunc", "no-such-fn"}, "Could not map \"no-such-fn\" to a function"},
  };
  for (const Bad& b : bad) {
    pblock* pb = Params(b.params);
    EXPECT_EQ(register_attribute_getter(pb, nullptr, nullptr), -1);
    EXPECT_STREQ(pblock_findval("error", pb), b.error);
  }
  // An unregistered method is reported in the log, not through "error", so this case is checked
  // apart from the table above.
  EXPECT_EQ(register_attribute_getter(Params({"attr", "t", "getterfunc", "t-getter-a", "method", "digest"}), nullptr,
                                      nullptr),
            -1);
  EXPECT_NE(Log().find("Method \"digest\" is not registered"), std::string::npos) << Log();
}

// The successful calls build on each other: "t-method" is registered before it becomes the
// default, and "t-type" before "t-db" uses it.
TEST_F(AclGlue, OtherInitFunctions) {
  EXPECT_EQ(register_method(Params({"method", "t-method"}), nullptr, nullptr), 0);
  EXPECT_EQ(set_default_method(Params({"method", "t-method"}), nullptr, nullptr), 0);
  // Puts the default back to basic, since the engine's settings outlast this test.
  EXPECT_EQ(set_default_method(Params({"method", "basic"}), nullptr, nullptr), 0);
  EXPECT_EQ(register_module(Params({"module", "t-module", "func", "t-module-init"}), nullptr, nullptr), 0);
  EXPECT_EQ(register_database_type(Params({"dbtype", "t-type", "parsefn", "t-module-init"}), nullptr, nullptr), 0);
  EXPECT_EQ(register_database_name(Params({"dbtype", "t-type", "dbname", "t-db", "url", "t-type://x"}), nullptr,
                                   nullptr),
            0);
  ACLDbType_t t;
  // Asks the engine itself, which shows that the database was really registered and that the
  // result 0 was not empty.
  EXPECT_EQ(ACL_DatabaseFind(nullptr, "t-db", &t, nullptr), 0);

  struct Logged {
    int (*fn)(pblock*, Session*, Request*);
    std::initializer_list<const char*> params;
    const char* text;
  } logged[] = {
      {register_method, {}, "Failed to register method \"\""},
      {set_default_method, {"method", "nosuch"}, "Method \"nosuch\" is not registered"},
      {set_default_database, {"dbname", "nosuch"}, "Failed to set default method \"nosuch\""},
      {register_module, {"module", "m"}, "register_module: module init function is missing"},
      {register_module, {"module", "m", "func", "nosuch"}, "register_module: could find module init function"},
      {register_database_name, {"dbtype", "nosuch", "dbname", "d", "url", "u"},
       "Database type \"nosuch\" is not registered"},
  };
  // These failures leave their text in the log; those in the next table leave it in the block's
  // "error" parameter.
  for (const Logged& l : logged) {
    EXPECT_EQ(l.fn(Params(l.params), nullptr, nullptr), -1) << l.text;
    EXPECT_NE(Log().find(l.text), std::string::npos) << l.text << "\n" << Log();
  }
  struct Error {
    int (*fn)(pblock*, Session*, Request*);
    std::initializer_list<const char*> params;
    const char* error;
  } errors[] = {
      {register_database_type, {"parsefn", "x"}, "dbtype is missing"},
      {register_database_type, {"dbtype", "x"}, "parse function is missing"},
      {register_database_type, {"dbtype", "x", "parsefn", "nosuch"}, "Could map \"nosuch\" to a function"},
      {register_database_name, {"dbname", "d", "url", "u"}, "dbtype is missing"},
      {register_database_name, {"dbtype", "t-type", "url", "u"}, "database name is missing"},
      {register_database_name, {"dbtype", "t-type", "dbname", "d"}, "database url is missing"},
  };
  for (const Error& e : errors) {
    pblock* pb = Params(e.params);
    EXPECT_EQ(e.fn(pb, nullptr, nullptr), -1) << e.error;
    EXPECT_STREQ(pblock_findval("error", pb), e.error);
  }
}

TEST_F(AclGlue, ActingOnAStoredState) {
  // The final bit 0x10 plus 3, authentication needed. Without the bit, missing credentials would
  // give KS_NOACTION and no 401.
  constexpr int kAuthNeededFinal = 0x13;
  constexpr int kDenied = 18;
  pblock_nvinsert("path", "/docs/secret.html", rq_->vars);
  // A newer ACL list in the settings: the older states are not acted on.
  ACLListHandle_t* root = ACL_ListNew(nullptr);
  conf_globals.acl_root = root;
  rq_->aclstate = kDenied;
  EXPECT_EQ(pcheck_acl_state(nullptr, sn_, rq_), KS_NOACTION);
  // Reset before the list is destroyed, so the settings never point at a freed list, and so that
  // the calls below reach the handling of the older states.
  conf_globals.acl_root = nullptr;
  ACL_ListDestroy(nullptr, root);
  // The two spaces are deliberate: aclname is null and is printed as an empty string between them.
  EXPECT_NE(Log().find("3.0 error, ACL  directive 0"), std::string::npos) << Log();

  struct Other {
    int state;
    int rv;
  } others[] = {{0, KS_NOACTION}, {0x11, KS_PROCEED}, {0x01, KS_NOACTION}, {0x14, KS_PROCEED}};
  // None of these is 18 or has 3 in its low four bits, so only the 0x10 bit counts: 0x11 and 0x14
  // have it and proceed, 0x01 does not. The status stays 0 because no answer is set.
  for (const Other& o : others) {
    rq_->aclstate = o.state;
    EXPECT_EQ(pcheck_acl_state(nullptr, sn_, rq_), o.rv) << o.state;
    EXPECT_EQ(rq_->status_num, 0);
  }

  // Authentication needed, no credentials: 401 with the directive's realm.
  rq_->aclstate = kAuthNeededFinal;
  // Only a realm is given. Without "method" the directive counts as basic, and without "userdb" no
  // database is passed on.
  rq_->aclpb = Params({"realm", "Older \"R\""});
  EXPECT_EQ(pcheck_acl_state(nullptr, sn_, rq_), KS_ABORTED);
  EXPECT_EQ(rq_->status_num, 401);
  EXPECT_STREQ(pblock_findval("www-authenticate", rq_->srvhdrs), "basic realm=\"Older \\\"R\\\"\"");
}

// The password contains a colon itself, so the accepted case also shows that only the first colon
// of the decoded credentials separates user and password.
TEST_F(AclGlue, AuthenticationNeededPassesALocalUserThroughTheUserDatabase) {
  std::string db = *dir_ + "/users.db";
  KSErr_s err{};
  void* h = nullptr;
  ASSERT_EQ(ksadbOpen(&err, db.c_str(), KSADB_OPEN_CREATE, &h), 0);
  ASSERT_EQ(ksadbAddUser(&err, h, "alice", "in:wonderland"), 0);
  // Closed before the cases run, in which the user function opens the same file by its path.
  ksadbClose(h, 0);
  kserrDispose(&err);
  struct Case {
    const char* authorization;  // null: none
    int rv;
    int status;
  } cases[] = {
      {"Basic YWxpY2U6aW46d29uZGVybGFuZA==", KS_PROCEED, 0},  // alice:in:wonderland
      {"Basic YWxpY2U6d3Jvbmc=", KS_ABORTED, 401},             // alice:wrong
      {nullptr, KS_ABORTED, 401},
  };
  // Each case begins with a leftover "auth-user" but no "auth-db" or "auth-type", so the shortcut
  // for an already authenticated user does not apply and the credentials are really checked.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (c.authorization) pblock_nvinsert("authorization", c.authorization, rq_->headers);
    // Left over from an earlier round: removed before authenticating again.
    pblock_nvinsert("auth-user", "mallory", rq_->vars);
    rq_->aclstate = 0x13;
    rq_->aclpb = Params({"realm", "local", "userdb", db.c_str()});
    EXPECT_EQ(pcheck_acl_state(nullptr, sn_, rq_), c.rv) << (c.authorization ? c.authorization : "(none)");
    EXPECT_EQ(rq_->status_num, c.status);
    const char* user = pblock_findval("auth-user", rq_->vars);
    // On failure the variable must be gone altogether: "mallory" may not survive a refused login.
    EXPECT_STREQ(user, c.rv == KS_PROCEED ? "alice" : nullptr);
    if (c.rv == KS_PROCEED) {
      // The database is recorded with the user; a later check compares it with its own "userdb"
      // before accepting that user.
      EXPECT_STREQ(pblock_findval("auth-db", rq_->vars), db.c_str());
    }
  }
}

TEST_F(AclGlue, DeniedAnswersNotFoundOrTheBongFile) {
  std::string bong = *dir_ + "/denied.html";
  ks::testing::RunCommand("echo denied > " + ks::testing::ShellQuote(bong));
  struct Case {
    std::string bong;  // empty: none
    int rv;
    int status;
    const char* path;
  } cases[] = {
      {"", KS_ABORTED, 404, "/docs/secret.html"},
      {bong, KS_PROCEED, 0, bong.c_str()},
      {*dir_ + "/missing.html", KS_ABORTED, 404, "/docs/secret.html"},
  };
  // The three cases are no response file, an existing one and a missing one. Only the existing one
  // replaces the path and lets the request proceed; a missing one ends like none, with 404 and the
  // original path.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    pblock_nvinsert("path", "/docs/secret.html", rq_->vars);
    rq_->aclstate = 18;
    rq_->acldirno = 3;
    // Must come from malloc, because the request owns the name and clear_acl_state releases it
    // with std::free.
    rq_->aclname = strdup("private");
    rq_->aclpb = c.bong.empty() ? Params({}) : Params({"bong-file", c.bong.c_str()});
    EXPECT_EQ(pcheck_acl_state(nullptr, sn_, rq_), c.rv) << c.bong;
    EXPECT_EQ(rq_->status_num, c.status) << c.bong;
    EXPECT_STREQ(pblock_findval("path", rq_->vars), c.path);
    // Switching to the response file clears the state; a refusal leaves 18 in place.
    EXPECT_EQ(rq_->aclstate, c.rv == KS_PROCEED ? 0 : 18);
  }
  std::string log = Log();
  EXPECT_NE(log.find("access of /docs/secret.html denied by ACL private directive 3"), std::string::npos) << log;
  EXPECT_NE(log.find("access denied response file " + *dir_ + "/missing.html is unreadable"), std::string::npos)
      << log;
}

// Protocol numbers are version times a hundred: 101 is HTTP/1.1 and 100 is HTTP/1.0, where no
// header may appear and the result is KS_NOACTION.
TEST_F(AclGlue, CacheControlIsWrittenAsGivenOnHttp11Only) {
  struct Case {
    int protocol;
    const char* value;  // null: no header
  } cases[] = {{101, "no-store"}, {100, nullptr}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    rq_->protocol_num = c.protocol;
    pblock_nvinsert("path", "/docs/a.html", rq_->vars);
    EXPECT_EQ(pcheck_set_cache_control(Params({"control", "no-store"}), sn_, rq_),
              c.value ? KS_PROCEED : KS_NOACTION);
    EXPECT_STREQ(pblock_findval("cache-control", rq_->srvhdrs), c.value) << c.protocol;
  }
  // The last case left 100 in this request. It goes back to 101 so that the missing parameter, not
  // the protocol, decides the result.
  rq_->protocol_num = 101;
  EXPECT_EQ(pcheck_set_cache_control(Params({}), sn_, rq_), KS_ABORTED);
  EXPECT_NE(Log().find("missing parameter (need a cache-control value)"), std::string::npos);
}

}  // namespace
