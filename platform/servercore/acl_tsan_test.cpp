// Evaluations of the settings' ACLs from several serving threads at once,
// each with its own subject, through the default database.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/servercore/acl.h"
#include "platform/servercore/plist.h"

namespace {

// Takes the name from the subject's "tsan-user" property and files it under "user" in the same
// subject. Without that property it answers ACL_ATTR_NEED_MORE, which the test expects to surface
// as ACL_RES_AUTH.
int tsan_user_getter(KSErr_s*, PList_t subject, PList_t, PList_t, PList_t, void*) {
  void* user = nullptr;
  if (PListFindValue(subject, "tsan-user", &user, nullptr) < 0) return ACL_ATTR_NEED_MORE;
  PListInitProp(subject, 7, "user", user, nullptr);
  return ACL_ATTR_FOUND;
}

TEST(AclThreads, ConcurrentEvaluationsOfSharedAcls) {
  ACLMethod_t basic;
  ACLDbType_t type;
  ASSERT_EQ(ACL_MethodRegister(nullptr, "basic", &basic), 0);
  ASSERT_EQ(ACL_DbTypeRegister(nullptr, "tsantest", nullptr, &type), 0);
  ASSERT_EQ(ACL_DatabaseRegister(nullptr, type, "tsandb", "tsantest://users", nullptr), 0);
  ASSERT_EQ(ACL_DatabaseSetDefault(nullptr, "tsandb"), 0);
  ASSERT_EQ(ACL_AttrGetterRegister(nullptr, "user", tsan_user_getter, basic, type, ACL_AT_END, nullptr), 0);
  ACLListHandle_t* root = ACL_ListNew(nullptr);
  // The first rule settles addresses in 10.*; the second admits names matching user-* to http_get.
  ACLRule rules[] = {{0, nullptr, nullptr, nullptr, "10.*", nullptr, nullptr, nullptr},
                     {1, "http_get", "user-*", nullptr, nullptr, nullptr, nullptr, "R"}};
  ASSERT_EQ(ACL_ListDefine(nullptr, root, "shared", rules, 2), 0);
  ACLHandle_t* acl = ACL_ListFind(nullptr, root, "shared", 0);
  // The threads only count mismatches; the one check follows the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        KSErr_s err{};
        ACLListHandle_t* list = ACL_ListNew(&err);
        // The ACL found in root is shared by all four threads, while list, subject, resource and
        // evaluation are made anew in each round.
        ACL_ListAppend(&err, list, acl, 0);
        PList_t subject = PListCreate(nullptr, 44, 0, 0);
        PList_t resource = PListCreate(nullptr, 44, 0, 0);
        std::string user = (i % 3 == 0 ? "other-" : "user-") + std::to_string(t);
        PListInitProp(subject, 23, "ip", i % 5 == 0 ? "10.0.0.1" : "192.168.0.1", nullptr);
        if (i % 7 != 0) PListInitProp(subject, 0, "tsan-user", user.c_str(), nullptr);
        ACLEvalHandle_t* eval = ACL_EvalNew(&err, nullptr);
        ACL_EvalSetACL(&err, eval, list);
        ACL_EvalSetSubject(&err, eval, subject);
        ACL_EvalSetResource(&err, eval, resource);
        const char* rights[] = {"http_get", nullptr};
        // The order of the tests matters: i = 35 has no user but a 10.* address, so it is denied;
        // i = 21 lacks a user and asks for authentication; i = 3 is "other-" and denied; i = 1 is
        // allowed.
        int want = i % 5 == 0 ? ACL_RES_DENY : i % 7 == 0 ? ACL_RES_AUTH : i % 3 == 0 ? ACL_RES_DENY : ACL_RES_ALLOW;
        if (ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr) != want) ++wrong;
        ACL_EvalDestroyNoDecrement(&err, nullptr, eval);
        ACL_ListDestroy(&err, list);
        PListDestroy(subject);
        PListDestroy(resource);
        kserrDispose(&err);
      }
    });
  }
  // The threads use root's ACL and this function's locals by reference, so they must end before
  // root is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ACL_ListDestroy(nullptr, root);
}

}  // namespace
