/*
 * Exercises property lists, the registries and getter chains, the database map, and the definition
 * and evaluation of named ACLs, with small getters defined here in place of a directory server. An
 * evaluation test defines rules in a root list, references the ACL from a second list, and hands
 * that list with a subject and a resource to an evaluation handle; the getters then read the
 * subject and write their answers back into it. The registries are process-wide and keep their
 * entries after a test, so the tests use attribute, type and database names of their own.
 */
#include "platform/servercore/acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/servercore/ksadb.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/plist.h"
#include "tests/support/directory.h"

namespace {

// Indexes 1 to 44 are reserved and can be filled by number; index 0 asks the list to choose. Both
// the index and the name must be unused, so a second property at 7 and a second "user" at 9 are
// each refused with ERRPLEXIST.
TEST(PList, ReservedIndexesNamesAndEnumeration) {
  PList_t pl = PListCreate(nullptr, 44, 0, 0);
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(PListInitProp(pl, 7, "user", "alice", nullptr), 7);
  EXPECT_EQ(PListInitProp(pl, 7, "other", "x", nullptr), ERRPLEXIST);
  EXPECT_EQ(PListInitProp(pl, 9, "user", "x", nullptr), ERRPLEXIST);
  EXPECT_EQ(PListInitProp(pl, 0, "extra", "e", nullptr), 45);  // above the reserved ones
  void* v = nullptr;
  EXPECT_EQ(PListFindValue(pl, "user", &v, nullptr), 7);
  EXPECT_STREQ(static_cast<char*>(v), "alice");
  EXPECT_EQ(PListSetValue(pl, 7, "bob", nullptr), 7);
  EXPECT_EQ(PListGetValue(pl, 7, &v, nullptr), 7);
  EXPECT_STREQ(static_cast<char*>(v), "bob");
  // PListSetValue changes existing properties only; index 8 is reserved but was never initialised.
  EXPECT_EQ(PListSetValue(pl, 8, "x", nullptr), ERRPLUNDEF);
  // With index 0 the property is found by its name, and the answer is the index it had.
  EXPECT_EQ(PListDeleteProp(pl, 0, "user"), 7);
  EXPECT_EQ(PListFindValue(pl, "user", &v, nullptr), ERRPLUNDEF);
  std::vector<std::string> names;
  // The lambda captures nothing, so that it converts to a plain function pointer; the vector
  // travels through the last argument. Only "extra" is left, which shows that neither the deleted
  // property nor empty reserved slots are visited.
  PListEnumerate(pl, [](char* name, const void*, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->push_back(name);
  }, &names);
  EXPECT_EQ(names, std::vector<std::string>{"extra"});
  PListDestroy(pl);

  // With nothing reserved the chosen indexes start at 1, and the limit of 2 makes the third
  // property fail. A property with a null value still takes up a place.
  PList_t small = PListCreate(nullptr, 0, 2, 0);
  EXPECT_EQ(PListInitProp(small, 0, "a", nullptr, nullptr), 1);
  EXPECT_EQ(PListInitProp(small, 0, "b", nullptr, nullptr), 2);
  EXPECT_EQ(PListInitProp(small, 0, "c", nullptr, nullptr), ERRPLFULL);
  PListDestroy(small);
}

// Getters that record their calls.
std::vector<std::string> g_calls;
// ACL_ATTR_FALSE passes the question on to the next getter of the chain.
int getter_front(KSErr_s*, PList_t, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("front");
  return ACL_ATTR_FALSE;
}
int getter_end(KSErr_s*, PList_t subject, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("end");
  // The value must be in the subject before the getter answers ACL_ATTR_FOUND, because
  // ACL_GetAttribute takes its result from the subject's property of that name.
  PListInitProp(subject, 0, "chain-attr", "value", nullptr);
  return ACL_ATTR_FOUND;
}
// Stores nothing and ends the chain with ACL_ATTR_NEED_MORE. It is registered first for one method
// only, later for any method as a replacement.
int getter_basic_only(KSErr_s*, PList_t, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("basic");
  return ACL_ATTR_NEED_MORE;
}

TEST(Acl, RegistriesAndGetterChains) {
  EXPECT_EQ(ACL_Init(), 0);
  ACLMethod_t basic, ssl, again;
  ASSERT_EQ(ACL_MethodRegister(nullptr, "basic", &basic), 0);
  ASSERT_EQ(ACL_MethodRegister(nullptr, "ssl", &ssl), 0);
  ASSERT_EQ(ACL_MethodRegister(nullptr, "basic", &again), 0);
  EXPECT_EQ(again, basic);
  EXPECT_NE(basic, ssl);
  ACLMethod_t found;
  EXPECT_EQ(ACL_MethodFind(nullptr, "ssl", &found), 0);
  EXPECT_EQ(found, ssl);
  EXPECT_EQ(ACL_MethodFind(nullptr, "digest", &found), -1);
  ACLDbType_t ldap;
  EXPECT_EQ(ACL_DbTypeFind(nullptr, "ldap", &ldap), 0);
  EXPECT_EQ(ldap, ACL_DbTypeLdap);

  // The getter for the end is registered before the one for the front, so the order of calls
  // checked below can come only from the positions and not from the order of registration.
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_end, ACL_METHOD_ANY, ACL_DBTYPE_ANY,
                                   ACL_AT_END, nullptr), 0);
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_front, ACL_METHOD_ANY, ACL_DBTYPE_ANY,
                                   ACL_AT_FRONT, nullptr), 0);
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "basic-attr", getter_basic_only, basic, ACL_DBTYPE_ANY,
                                   ACL_AT_END, nullptr), 0);
  // 3 is none of the four chain positions, so the registration is refused.
  EXPECT_EQ(ACL_AttrGetterRegister(nullptr, "x", getter_end, basic, ACL_DBTYPE_ANY, 3, nullptr), -1);

  PList_t subject = PListCreate(nullptr, 44, 0, 0);
  PList_t auth = PListNew(nullptr);
  // The handle itself is stored in the pointer, not its address. The cast through intptr_t widens
  // the int to the size of a pointer first.
  PListInitProp(auth, 0, "method", reinterpret_cast<void*>(static_cast<intptr_t>(ssl)), nullptr);
  void* v = nullptr;
  g_calls.clear();
  // Both getters are registered for any method and any database type, so they run although the
  // list names "ssl" and gives no "dbtype".
  EXPECT_EQ(ACL_GetAttribute(nullptr, "chain-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_FOUND);
  EXPECT_STREQ(static_cast<char*>(v), "value");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"front", "end"}));
  // The value is in the subject now: no getter runs again.
  g_calls.clear();
  EXPECT_EQ(ACL_GetAttribute(nullptr, "chain-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_FOUND);
  EXPECT_TRUE(g_calls.empty());
  // A getter of another method does not run.
  EXPECT_EQ(ACL_GetAttribute(nullptr, "basic-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_FALSE);
  EXPECT_TRUE(g_calls.empty());
  // Only the method changes, from ssl to basic, and the getter that was skipped a moment ago now
  // runs.
  PListSetValue(auth, PListFindValue(auth, "method", nullptr, nullptr),
                reinterpret_cast<void*>(static_cast<intptr_t>(basic)), nullptr);
  EXPECT_EQ(ACL_GetAttribute(nullptr, "basic-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_NEED_MORE);
  // Replacing every getter of an attribute.
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_basic_only, ACL_METHOD_ANY,
                                   ACL_DBTYPE_ANY, ACL_REPLACE_ALL, nullptr), 0);
  // Without this the value stored by getter_end would answer at once and the replaced chain would
  // never be reached.
  PListDeleteProp(subject, 0, "chain-attr");
  g_calls.clear();
  EXPECT_EQ(ACL_GetAttribute(nullptr, "chain-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_NEED_MORE);
  EXPECT_EQ(g_calls, std::vector<std::string>{"basic"});
  PListDestroy(subject);
  PListDestroy(auth);
}

TEST(Acl, DatabaseMapAndDefaults) {
  std::string dir = ks::testing::MakeTempDir("acl");
  std::string path = dir + "/dbswitch.conf";
  // The temporary stream closes the file at the end of the statement, so the map is complete
  // before it is read.
  std::ofstream(path) << "directory default ldaps://ldap.example.com:636/o=Users\n"
                         "default:binddn cn=reader\n";
  KSErr_s err{};
  ASSERT_EQ(ACL_ReadDbMapFile(&err, path.c_str(), 1), 0);
  // No default was set by a call: the database gets that role from its name "default", and the
  // default type follows from its "ldaps" URL.
  EXPECT_EQ(ACL_DbTypeGetDefault(&err), ACL_DbTypeLdap);
  EXPECT_STREQ(ACL_DatabaseGetDefault(&err), "default");
  EXPECT_EQ(ACL_NeedLDAPOverSSL(), 1);
  ACLDbType_t t;
  void* db = nullptr;
  // The LDAP database comes back as its property list, hence the cast below; the "default:binddn"
  // line of the map is one of its properties.
  ASSERT_EQ(ACL_DatabaseFind(&err, "default", &t, &db), 0);
  void* binddn = nullptr;
  EXPECT_GE(PListFindValue(static_cast<PList_t>(db), "binddn", &binddn, nullptr), 0);
  EXPECT_STREQ(static_cast<char*>(binddn), "cn=reader");

  // Opening the file again truncates it, so the second map holds this one line. Its scheme names
  // no registered type, which makes the whole read fail.
  std::ofstream(path) << "directory odd nosuch://x/\n";
  EXPECT_EQ(ACL_ReadDbMapFile(&err, path.c_str(), 1), -1);
  EXPECT_EQ(ACL_ReadDbMapFile(&err, (dir + "/missing").c_str(), 1), -1);
  char text[1024];
  // The frame gathers the texts of both failed reads, so a depth above 1 is needed to find both
  // messages in one formatted text.
  EXPECT_GT(aclErrorFmt(&err, text, sizeof text, 6), 0);
  EXPECT_NE(std::string(text).find("reading the database map"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("names no known database type"), std::string::npos) << text;
  kserrDispose(&err);
  // Disposing also clears the head of the frame, which lets a caller use the same frame again.
  EXPECT_EQ(err.first, nullptr);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

TEST(Acl, EmptyListsAllowAndListsWithAnAclEvaluateIt) {
  KSErr_s err{};
  ACLEvalHandle_t* eval = ACL_EvalNew(&err, nullptr);
  const char* rights[] = {"http_get", nullptr};
  // No list has been set yet, and an absent list allows just as the empty one does below.
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_ALLOW);
  ACLListHandle_t* list = ACL_ListNew(&err);
  EXPECT_EQ(ACL_ListFind(&err, list, "any", 1), nullptr);
  ACL_EvalSetACL(&err, eval, list);
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_ALLOW);
  ACLListHandle_t* root = ACL_ListNew(&err);
  // Zeroed, the rule has allow 0 and no conditions: it denies every right to everyone.
  ACLRule deny_all{};
  ASSERT_EQ(ACL_ListDefine(&err, root, "closed", &deny_all, 1), 0);
  // The list only references the ACL; root owns it and has to outlive the list.
  ACL_ListAppend(&err, list, ACL_ListFind(&err, root, "closed", 0), 0);
  PList_t subject = PListCreate(nullptr, 44, 0, 0);
  ACL_EvalSetSubject(&err, eval, subject);
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_DENY);
  // Released from the user to the owner: the handle uses list, and list refers to an ACL inside
  // root, so root goes after both.
  ACL_EvalDestroyNoDecrement(&err, nullptr, eval);
  ACL_ListDestroy(&err, list);
  ACL_ListDestroy(&err, root);
  PListDestroy(subject);
  kserrDispose(&err);
  // Preset to 5 so that the 0 checked below must have been written by the call.
  int dirno = 5;
  EXPECT_EQ(aclEvaluate(nullptr, nullptr, nullptr, &dirno), 0);
  EXPECT_EQ(dirno, 0);
}

// Getters of a test database type: the user is the subject's "test-user"
// (none: credentials needed; "fail": a failure), its groups the subject's
// "test-groups" (comma-separated).
int test_user_getter(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info, PList_t, void*) {
  void* user = nullptr;
  if (PListFindValue(subject, "test-user", &user, nullptr) < 0) {
    // Carries the rule's realm from index 31 of the authentication information to index 39 of the
    // resource, where the caller looks for the prompt. PListInitProp fails if 39 is already
    // defined, and PListSetValue then replaces the value.
    void* realm = nullptr;
    PListGetValue(auth_info, 31, &realm, nullptr);
    if (PListInitProp(resource, 39, "www-auth-prompt", realm, nullptr) < 0) PListSetValue(resource, 39, realm, nullptr);
    return ACL_ATTR_NEED_MORE;
  }
  if (std::string(static_cast<char*>(user)) == "fail") {
    kserr_add(errp, "the user directory did not answer");
    return ACL_ATTR_FAIL;
  }
  // The engine matches the rule's user expression against this property, so it is stored before
  // the answer.
  PListInitProp(subject, 7, "user", user, nullptr);
  return ACL_ATTR_FOUND;
}
int test_group_getter(KSErr_s*, PList_t subject, PList_t, PList_t auth_info, PList_t, void*) {
  void* groups = nullptr;
  void* group = nullptr;
  if (PListFindValue(subject, "test-groups", &groups, nullptr) < 0 ||
      PListFindValue(auth_info, "group", &group, nullptr) < 0) {
    return ACL_ATTR_FALSE;
  }
  // Commas at both ends make the search match whole names: "users,staff" becomes ",users,staff,",
  // which contains ",staff," but not ",user,". Case counts, and a space after a comma would become
  // part of the name.
  std::string list = "," + std::string(static_cast<char*>(groups)) + ",";
  if (list.find("," + std::string(static_cast<char*>(group)) + ",") == std::string::npos) return ACL_ATTR_FALSE;
  PListInitProp(subject, 0, "user-ismember", group, nullptr);
  return ACL_ATTR_FOUND;
}

// Registers a database type with its own database and getters once for the suite. The getters are
// bound to "basic" and to this type, so they answer only for rules whose clause names such a
// database.
class AclEval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ACLMethod_t basic;
    ACLDbType_t type;
    ASSERT_EQ(ACL_MethodRegister(nullptr, "basic", &basic), 0);
    ASSERT_EQ(ACL_DbTypeRegister(nullptr, "evaltest", nullptr, &type), 0);
    ASSERT_EQ(ACL_DatabaseRegister(nullptr, type, "evaldb", "evaltest://users", nullptr), 0);
    ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "user", test_user_getter, basic, type, ACL_AT_END, nullptr), 0);
    ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "user-ismember", test_group_getter, basic, type, ACL_AT_END, nullptr),
              0);
  }
};

// Each case runs one ACL through a complete evaluation and compares both the result and the number
// of the deciding rule.
TEST_F(AclEval, FirstMatchingRuleDecides) {
  // The authentication clause is the same in every rule made here, and it matters only when users
  // or group is set.
  auto r = [](int allow, const char* rights, const char* users, const char* group, const char* ip) {
    return ACLRule{allow, rights, users, group, ip, "basic", "evaldb", "Staff only"};
  };
  struct Case {
    const char* what;
    std::vector<ACLRule> rules;
    const char* ip;
    const char* user;  // null: no credentials
    const char* groups;
    const char* right;
    int result;
    // A rule that ends the evaluation through a getter failure or missing credentials is reported
    // too, as the failing directory shows with rule 1. 0 goes with a denial because no rule
    // applied.
    int rule;  // the deciding rule (0: none)
  } cases[] = {
      {"an address denied", {r(0, nullptr, nullptr, nullptr, "127.*"), r(1, nullptr, nullptr, nullptr, nullptr)},
       "127.0.0.1", nullptr, nullptr, "http_get", ACL_RES_DENY, 1},
      {"another address passes", {r(0, nullptr, nullptr, nullptr, "127.*"), r(1, nullptr, nullptr, nullptr, nullptr)},
       "10.1.2.3", nullptr, nullptr, "http_get", ACL_RES_ALLOW, 2},
      {"the first rule decides", {r(1, "*", nullptr, nullptr, nullptr), r(0, nullptr, nullptr, nullptr, nullptr)},
       "10.1.2.3", nullptr, nullptr, "http_get", ACL_RES_ALLOW, 1},
      {"a rule of other rights is passed", {r(0, "http_post, http_put", nullptr, nullptr, nullptr),
                                            r(1, nullptr, nullptr, nullptr, nullptr)},
       "10.1.2.3", nullptr, nullptr, "http_get", ACL_RES_ALLOW, 2},
      {"a rule of the right asked", {r(0, "http_post,http_put", nullptr, nullptr, nullptr),
                                     r(1, nullptr, nullptr, nullptr, nullptr)},
       "10.1.2.3", nullptr, nullptr, "http_post", ACL_RES_DENY, 1},
      {"a user expression matches", {r(1, nullptr, "(admin|root)", nullptr, nullptr)},
       "10.1.2.3", "admin", nullptr, "http_get", ACL_RES_ALLOW, 1},
      {"a user expression does not", {r(1, nullptr, "(admin|root)", nullptr, nullptr)},
       "10.1.2.3", "bob", nullptr, "http_get", ACL_RES_DENY, 0},
      {"no credentials", {r(0, nullptr, nullptr, nullptr, "192.168.*"), r(1, nullptr, "*", nullptr, nullptr)},
       "10.1.2.3", nullptr, nullptr, "http_get", ACL_RES_AUTH, 2},
      {"a member of the group", {r(1, nullptr, nullptr, "staff", nullptr)},
       "10.1.2.3", "bob", "users,staff", "http_get", ACL_RES_ALLOW, 1},
      {"not a member", {r(1, nullptr, nullptr, "staff", nullptr)},
       "10.1.2.3", "bob", "users", "http_get", ACL_RES_DENY, 0},
      {"one group's answer is not another's", {r(0, nullptr, nullptr, "ops", nullptr),
                                               r(1, nullptr, nullptr, "staff", nullptr)},
       "10.1.2.3", "bob", "staff", "http_get", ACL_RES_ALLOW, 2},
      {"a getter failure denies", {r(1, nullptr, "*", nullptr, nullptr)},
       "10.1.2.3", "fail", nullptr, "http_get", ACL_RES_DENY, 1},
      {"no rule at all", {}, "10.1.2.3", "bob", nullptr, "http_get", ACL_RES_DENY, 0},
      {"an unknown database cannot be judged", {ACLRule{1, nullptr, "*", nullptr, nullptr, "basic", "nosuchdb", "R"}},
       "10.1.2.3", "bob", nullptr, "http_get", ACL_RES_DENY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSErr_s err{};
    // A new root for each case lets the name "test" be used again; within one list a second
    // definition would be refused.
    ACLListHandle_t* root = ACL_ListNew(&err);
    ASSERT_EQ(ACL_ListDefine(&err, root, "test", c.rules.data(), static_cast<int>(c.rules.size())), 0);
    ACLListHandle_t* list = ACL_ListNew(&err);
    ACL_ListAppend(&err, list, ACL_ListFind(&err, root, "TEST", ACL_FIND_CASE_INSENSITIVE), 0);
    PList_t subject = PListCreate(nullptr, 44, 0, 0);
    PList_t resource = PListCreate(nullptr, 44, 0, 0);
    PListInitProp(subject, 23, "ip", c.ip, nullptr);
    // A missing property is what test_user_getter takes for missing credentials, so null users
    // must not be stored at all.
    if (c.user) PListInitProp(subject, 0, "test-user", c.user, nullptr);
    if (c.groups) PListInitProp(subject, 0, "test-groups", c.groups, nullptr);
    ACLEvalHandle_t* eval = ACL_EvalNew(&err, nullptr);
    ACL_EvalSetACL(&err, eval, list);
    ACL_EvalSetSubject(&err, eval, subject);
    ACL_EvalSetResource(&err, eval, resource);
    const char* rights[] = {c.right, nullptr};
    const char* tag = nullptr;
    // Starts at -1 so that an expected 0 proves the call writes the number even when no rule
    // decides.
    int rule = -1;
    EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, &tag, &rule), c.result);
    EXPECT_EQ(rule, c.rule);
    if (c.rule) {
      EXPECT_STREQ(tag, "test");
    }
    char text[512];
    aclErrorFmt(&err, text, sizeof text, 6);
    // A denial caused by a failure looks like any other in the result; only the text in the frame
    // tells them apart.
    if (c.user && std::string(c.user) == "fail") {
      EXPECT_NE(std::string(text).find("the user directory did not answer"), std::string::npos) << text;
    }
    if (c.rules.size() == 1 && c.rules[0].dbname && std::string(c.rules[0].dbname) == "nosuchdb") {
      EXPECT_NE(std::string(text).find("the database nosuchdb is not registered"), std::string::npos) << text;
    }
    // The realm of the rule must arrive at index 39 unchanged, after passing through the
    // authentication information and the getter.
    if (c.result == ACL_RES_AUTH) {
      void* prompt = nullptr;
      EXPECT_EQ(PListGetValue(resource, 39, &prompt, nullptr), 39);
      EXPECT_STREQ(static_cast<char*>(prompt), "Staff only");
    }
    ACL_EvalDestroyNoDecrement(&err, nullptr, eval);
    ACL_ListDestroy(&err, list);
    ACL_ListDestroy(&err, root);
    PListDestroy(subject);
    PListDestroy(resource);
    kserrDispose(&err);
  }
}

// Names are compared without case when an ACL is defined, so "admin" collides with "Admin",
// whereas ACL_ListFind ignores case only when its flag asks for it.
TEST(Acl, DefinitionsAreCheckedAndFoundByName) {
  KSErr_s err{};
  ACLListHandle_t* root = ACL_ListNew(&err);
  ACLRule ok{1, "http_get,http_head", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(ACL_ListDefine(&err, root, "Admin", &ok, 1), 0);
  struct Case {
    const char* name;
    ACLRule rule;
    const char* reason;
  } cases[] = {
      {"admin", ok, "ACL admin is already defined"},
      {"r", {1, "http_get,http_fly", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, "unknown right \"http_fly\""},
      {"m", {1, nullptr, "*", nullptr, nullptr, "digest", nullptr, nullptr}, "unknown authentication method"},
      {"e", {1, nullptr, nullptr, nullptr, "(10.*", nullptr, nullptr, nullptr}, "is not a valid expression"},
      {"", ok, "needs a list, a name"},
  };
  for (const Case& c : cases) {
    // A frame for each case, together with depth 1 below, makes sure the text found belongs to
    // this refusal.
    KSErr_s e{};
    EXPECT_EQ(ACL_ListDefine(&e, root, c.name, &c.rule, 1), -1) << c.name;
    char text[512];
    aclErrorFmt(&e, text, sizeof text, 1);
    EXPECT_NE(std::string(text).find(c.reason), std::string::npos) << text;
    kserrDispose(&e);
  }
  // A refused definition must leave nothing behind: only "Admin" is counted, and "r" cannot be
  // found afterwards.
  EXPECT_EQ(ACL_ListCount(root), 1);
  EXPECT_NE(ACL_ListFind(&err, root, "Admin", 0), nullptr);
  EXPECT_EQ(ACL_ListFind(&err, root, "admin", 0), nullptr);
  EXPECT_EQ(ACL_ListFind(&err, root, "admin", ACL_FIND_CASE_INSENSITIVE), ACL_ListFind(&err, root, "Admin", 0));
  EXPECT_EQ(ACL_ListFind(&err, root, "r", ACL_FIND_CASE_INSENSITIVE), nullptr);
  ACL_ListDestroy(&err, root);
  kserrDispose(&err);
}

TEST(Ksadb, OpenFailsWithAClearError) {
  KSErr_s err{};
  // Starts as a non-null value, so the null checked after the failed open must come from
  // ksadbOpen.
  void* db = reinterpret_cast<void*>(1);
  EXPECT_EQ(ksadbOpen(&err, "/nonexistent/users.db", 0, &db), -1);
  EXPECT_EQ(db, nullptr);
  char text[256];
  aclErrorFmt(&err, text, sizeof text, 1);
  EXPECT_NE(std::string(text).find("cannot open user database /nonexistent/users.db"), std::string::npos) << text;
  kserrDispose(&err);
  EXPECT_STREQ(ldapu_err2string(LDAPU_ERR_NO_USER), "no entry matches the user id");
  EXPECT_EQ(ldaputil_init(nullptr, "x", "/", "admin", "id"), 0);
}

}  // namespace
