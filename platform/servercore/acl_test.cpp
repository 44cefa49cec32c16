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
  EXPECT_EQ(PListSetValue(pl, 8, "x", nullptr), ERRPLUNDEF);
  EXPECT_EQ(PListDeleteProp(pl, 0, "user"), 7);
  EXPECT_EQ(PListFindValue(pl, "user", &v, nullptr), ERRPLUNDEF);
  std::vector<std::string> names;
  PListEnumerate(pl, [](char* name, const void*, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->push_back(name);
  }, &names);
  EXPECT_EQ(names, std::vector<std::string>{"extra"});
  PListDestroy(pl);

  PList_t small = PListCreate(nullptr, 0, 2, 0);
  EXPECT_EQ(PListInitProp(small, 0, "a", nullptr, nullptr), 1);
  EXPECT_EQ(PListInitProp(small, 0, "b", nullptr, nullptr), 2);
  EXPECT_EQ(PListInitProp(small, 0, "c", nullptr, nullptr), ERRPLFULL);
  PListDestroy(small);
}

// Getters that record their calls.
std::vector<std::string> g_calls;
int getter_front(KSErr_s*, PList_t, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("front");
  return ACL_ATTR_FALSE;
}
int getter_end(KSErr_s*, PList_t subject, PList_t, PList_t, PList_t, void*) {
  g_calls.push_back("end");
  PListInitProp(subject, 0, "chain-attr", "value", nullptr);
  return ACL_ATTR_FOUND;
}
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

  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_end, ACL_METHOD_ANY, ACL_DBTYPE_ANY,
                                   ACL_AT_END, nullptr), 0);
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_front, ACL_METHOD_ANY, ACL_DBTYPE_ANY,
                                   ACL_AT_FRONT, nullptr), 0);
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "basic-attr", getter_basic_only, basic, ACL_DBTYPE_ANY,
                                   ACL_AT_END, nullptr), 0);
  EXPECT_EQ(ACL_AttrGetterRegister(nullptr, "x", getter_end, basic, ACL_DBTYPE_ANY, 3, nullptr), -1);

  PList_t subject = PListCreate(nullptr, 44, 0, 0);
  PList_t auth = PListNew(nullptr);
  PListInitProp(auth, 0, "method", reinterpret_cast<void*>(static_cast<intptr_t>(ssl)), nullptr);
  void* v = nullptr;
  g_calls.clear();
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
  PListSetValue(auth, PListFindValue(auth, "method", nullptr, nullptr),
                reinterpret_cast<void*>(static_cast<intptr_t>(basic)), nullptr);
  EXPECT_EQ(ACL_GetAttribute(nullptr, "basic-attr", &v, subject, nullptr, auth, nullptr), ACL_ATTR_NEED_MORE);
  // Replacing every getter of an attribute.
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "chain-attr", getter_basic_only, ACL_METHOD_ANY,
                                   ACL_DBTYPE_ANY, ACL_REPLACE_ALL, nullptr), 0);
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
  std::ofstream(path) << "directory default ldaps://ldap.example.com:636/o=Users\n"
                         "default:binddn cn=reader\n";
  KSErr_s err{};
  ASSERT_EQ(ACL_ReadDbMapFile(&err, path.c_str(), 1), 0);
  EXPECT_EQ(ACL_DbTypeGetDefault(&err), ACL_DbTypeLdap);
  EXPECT_STREQ(ACL_DatabaseGetDefault(&err), "default");
  EXPECT_EQ(ACL_NeedLDAPOverSSL(), 1);
  ACLDbType_t t;
  void* db = nullptr;
  ASSERT_EQ(ACL_DatabaseFind(&err, "default", &t, &db), 0);
  void* binddn = nullptr;
  EXPECT_GE(PListFindValue(static_cast<PList_t>(db), "binddn", &binddn, nullptr), 0);
  EXPECT_STREQ(static_cast<char*>(binddn), "cn=reader");

  std::ofstream(path) << "directory odd nosuch://x/\n";
  EXPECT_EQ(ACL_ReadDbMapFile(&err, path.c_str(), 1), -1);
  EXPECT_EQ(ACL_ReadDbMapFile(&err, (dir + "/missing").c_str(), 1), -1);
  char text[1024];
  EXPECT_GT(aclErrorFmt(&err, text, sizeof text, 6), 0);
  EXPECT_NE(std::string(text).find("reading the database map"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("names no known database type"), std::string::npos) << text;
  kserrDispose(&err);
  EXPECT_EQ(err.first, nullptr);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

TEST(Acl, EmptyListsAllowAndNonEmptyListsRefuse) {
  KSErr_s err{};
  ACLEvalHandle_t* eval = ACL_EvalNew(&err, nullptr);
  const char* rights[] = {"http_get", nullptr};
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_ALLOW);
  ACLListHandle_t* list = ACL_ListNew(&err);
  EXPECT_EQ(ACL_ListFind(&err, list, "any", 1), nullptr);
  ACL_EvalSetACL(&err, eval, list);
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_ALLOW);
  ACL_ListAppend(&err, list, reinterpret_cast<ACLHandle_t*>(list), 0);  // any ACL at all
  EXPECT_EQ(ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr),
            ACL_RES_DENY);
  ACL_EvalDestroyNoDecrement(&err, nullptr, eval);
  ACL_ListDestroy(&err, list);
  kserrDispose(&err);
  int dirno = 5;
  EXPECT_EQ(aclEvaluate(nullptr, nullptr, nullptr, &dirno), 0);
  EXPECT_EQ(dirno, 0);
}

TEST(Ksadb, OpenFailsWithAClearError) {
  KSErr_s err{};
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
