// Many session threads authenticate and check tasks at once against a
// private configuration directory: the login cache, the task cache and the
// server records are shared under one lock, never held across a directory
// operation; the instance password is set in the server's record
// meanwhile, as the password change does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admserv/admauth.h"
#include "admserv/admserv.h"
#include "admserv/admtask.h"
#include "admserv/server.h"
#include "ldap/ldap.h"
#include "lib/safs/auth.h"
#include "lib/safs/pcheck.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

const std::string kAdminDn = "uid=admin, ou=Administrators, ou=TopologyManagement, o=KestraneRoot";

TEST(AuthThreads, ConcurrentLoginsAndTaskChecks) {
  std::string suite = ks::testing::MakeTempDir("admauth-threads");
  std::string root = suite + "/root";
  std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
  std::string ldif = suite + "/admin-server.ldif";
  RunCommand(script + " ldif " + ShellQuote(root) + " 1 " + ShellQuote(ldif));
  auto dir = ks::testing::Directory::Start(
      {ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif, std::string(KS_TESTDATA_DIR) + "/functions.ldif"});
  ASSERT_NE(dir, nullptr);
  int status = -1;
  RunCommand(script + " root " + ShellQuote(root) + " 1 " + ShellQuote(dir->dir + "/env") + " x >/dev/null 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  FuncStruct funcs[] = {{"require-auth", pcheck_require_auth, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  func_init(funcs);
  ASSERT_EQ(task_eval_init(root.c_str(), 600), 1);
  {
    auto server = ks::admserv::Server();
    ASSERT_TRUE(server->config_directory.has_value());
    ASSERT_STREQ(server->config_directory->BindPassword(), dir->sie_password.c_str());
  }

  std::string good = "Basic " + RunCommand("printf '%s' " + ShellQuote("admin:" + dir->admin_password) + " | base64 -w0");
  std::string colon = "Basic " + RunCommand("printf '%s' 'colon:pa:ss:word' | base64 -w0");
  std::string bad = "Basic " + RunCommand("printf '%s' 'admin:wrong' | base64 -w0");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string& h = (t + i) % 3 == 0 ? good : (t + i) % 3 == 1 ? colon : bad;
        int want = (t + i) % 3 == 2 ? -2 : 0;
        Session* sn = session_create(nullptr, nullptr);
        Request* rq = request_create();
        pblock_nvinsert("authorization", h.c_str(), rq->headers);
        pblock* pb = pblock_create(1);
        if (admin40_authenticate(pb, sn, rq) != want) ++wrong;
        pblock_free(pb);
        request_free(rq);
        // A task check as the administrator.
        rq = request_create();
        pblock_nvinsert("uri", i % 2 ? "/vevad-izav/tasks/operation/StopServer" : "/vevad-izav/tasks/operation/Env",
                        rq->reqpb);
        pblock_nvinsert("userdn", kAdminDn.c_str(), rq->vars);
        pblock_nvinsert("auth-password", dir->admin_password.c_str(), rq->vars);
        pblock* out = pblock_create(2);
        if (admin40_task_access_eval(out, sn, rq) != 0 || !pblock_findval("execRef", out)) ++wrong;
        pblock_free(out);
        request_free(rq);
        session_free(sn);
      }
    });
  }
  // The password change replaces the record (the same password here, so
  // that every bind above still holds).
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ks::admserv::SetSnapshotSiePassword(dir->sie_password);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ks::admserv::ResetAuthState();
  dir.reset();
  RunCommand("rm -rf " + ShellQuote(suite));
}

// Many more logins than the directories take at once, against a directory
// that answers each at once (told as the login would tell it, without a
// directory): every login gets its turn, none is refused, and the turns and
// the queue of those waiting stay consistent (a further visit is admitted
// at once when they are all done).
TEST(AuthThreads, LoginsBeyondTheBoundTakeTurns) {
  ks::admserv::Directory dir;
  dir.host = "turns.invalid";
  dir.port = 389;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4 * ks::admserv::kMaxDirectoryWaiters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ks::admserv::DirectoryVisit visit(dir);
        if (!visit.admitted()) {
          ++refused;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        visit.Answered(LDAP_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  ks::admserv::DirectoryVisit after(dir);
  EXPECT_TRUE(after.admitted());
}

}  // namespace
