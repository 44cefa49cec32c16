// The server functions' serving tests: a directory served by the shared test
// server (tests/support/serving.h) through an object set each test builds
// from the functions under test, the directory-serving functions
// (t-docroot root=..., t-type, t-record) and an AuthTrans of its own that
// stands for the administration server's authentication.
#ifndef LIB_SAFS_SAFS_FIXTURE_H
#define LIB_SAFS_SAFS_FIXTURE_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/serving_test_fixture.h"

namespace safs_fixture {

inline std::string g_root;

// AuthTrans: a request with "X-Test-User: user|password|dn" counts as
// authenticated as that user (what the administration server's
// authentication leaves in the request).
inline int t_auth(pblock*, Session*, Request* rq) {
  const char* who = pblock_findval("x-test-user", rq->headers);
  if (!who) {
    rq->directive_is_cacheable = 1;
    return KS_NOACTION;
  }
  std::string s = who;
  size_t a = s.find('|'), b = a == std::string::npos ? a : s.find('|', a + 1);
  pblock_nvinsert("auth-type", "basic", rq->vars);
  pblock_nvinsert("auth-user", s.substr(0, a).c_str(), rq->vars);
  if (a != std::string::npos) pblock_nvinsert("auth-password", s.substr(a + 1, b - a - 1).c_str(), rq->vars);
  if (b != std::string::npos) pblock_nvinsert("userdn", s.substr(b + 1).c_str(), rq->vars);
  return KS_NOACTION;
}

// Answers 200 with "name=value" lines of the request variables named, each
// "(unset)" when absent: what a page or CGI program would learn of the user.
inline int WriteVars(Session* sn, Request* rq, std::initializer_list<const char*> names) {
  std::string body;
  for (const char* name : names) {
    const char* v = pblock_findval(name, rq->vars);
    body += std::string(name) + "=" + (v ? v : "(unset)") + "\n";
  }
  pblock_replace("content-type", "text/plain", rq->srvhdrs);
  pblock_replace("content-length", std::to_string(body.size()).c_str(), rq->srvhdrs);
  http_status(sn, rq, 200, nullptr);
  if (http_start_response(sn, rq) == -1) return KS_EXIT;
  net_write(sn->csd, body.data(), static_cast<int>(body.size()));
  return KS_PROCEED;
}

inline const FuncStruct kFixtureFuncs[] = {
    {"t-auth", t_auth, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

inline void add(httpd_object* obj, const char* stage, std::initializer_list<const char*> kv) {
  ks::testing::AddDirective(obj, stage, kv);
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string Body(const std::string& answer) { return ks::testing::AnswerBody(answer); }

// The server, with two serving threads; BuildObject (the test's) fills the
// object "default".
class SafsServer : public ks::testing::ServingTest {
 protected:
  static void MakeRoot(const char* prefix) {
    g_root = ks::testing::MakeTempDir(prefix);
    ks::testing::RunCommand("mkdir -p " + g_root + "/cgi");
  }
  static void RemoveRoot() { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root)); }

  // Programs run under the keeper built beside ks-admin.
  void SetUp() override {
    ks::testing::ServingTest::SetUp();
    conf_setGlobal("CgiKeeper", ks::testing::AdminServer::KeeperBinary().c_str());
  }

  const FuncStruct* Functions() override { return kFixtureFuncs; }
  // The NameTrans that maps every URI under the test's directory.
  static void AddDocroot(httpd_object* obj) {
    ks::testing::AddDirective(obj, "NameTrans", {"fn", "t-docroot", "root", g_root.c_str()});
  }
};

}  // namespace safs_fixture

#endif
