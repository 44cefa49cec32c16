// The core's serving tests: a directory served by the shared test server
// (tests/support/serving.h) through an object set with a few routes of its
// own (a redirect, a URI redirect, internal restarts, an unmapped prefix).
#ifndef PLATFORM_SERVERCORE_SERVE_FIXTURE_H
#define PLATFORM_SERVERCORE_SERVE_FIXTURE_H

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/servercore/accel.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "tests/support/directory.h"
#include "tests/support/serving_test_fixture.h"

namespace serve_fixture {

inline std::string g_root;

// NameTrans: a redirect, a URI redirect, an internal restart, a restart
// loop, a prefix no function maps (the core answers 404), and otherwise the
// URI under the root directory.
inline int t_routes(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = pblock_findval("ppath", rq->vars);
  if (std::strcmp(ppath, "/moved") == 0) {
    pblock_nvinsert("url", "http://elsewhere.example/new", rq->vars);
    http_status(sn, rq, 302, nullptr);
    return KS_ABORTED;
  }
  if (std::strncmp(ppath, "/redir", 6) == 0) {
    // Like a directory redirect: the URI goes into the Location header.
    char* url = http_uri2url_dynamic(ppath, "/", sn, rq);
    pblock_nvinsert("url", url, rq->vars);
    std::free(url);
    http_status(sn, rq, 302, nullptr);
    return KS_ABORTED;
  }
  if (std::strcmp(ppath, "/restart") == 0) {
    request_restart_internal("/index.html?from=restart", nullptr);
    return KS_RESTART;
  }
  if (std::strcmp(ppath, "/loop") == 0) {
    request_restart_internal("/loop", nullptr);
    return KS_RESTART;
  }
  if (std::strncmp(ppath, "/unmapped", 9) == 0) return KS_NOACTION;
  pblock_replace("ppath", (g_root + ppath).c_str(), rq->vars);
  return KS_PROCEED;
}

inline const FuncStruct kFuncs[] = {
    {"t-routes", t_routes, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Everything is open and cacheable except /nocache/, whose requests run a
// function that does not mark itself cacheable (as the host check does).
class ServeTest : public ks::testing::ServingTest {
 protected:
  static void SetUpTestSuite() {
    g_root = ks::testing::MakeTempDir("serve");
    std::ofstream(g_root + "/index.html") << "<p>hello</p>\n";
    ks::testing::RunCommand("mkdir -p " + g_root + "/nocache " + g_root + "/dir");
    std::ofstream(g_root + "/nocache/page.html") << "not for the cache\n";
    std::ofstream(g_root + "/big.txt") << std::string(300000, 'z');
  }
  static void TearDownTestSuite() { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root)); }

  const FuncStruct* Functions() override { return kFuncs; }
  int ServerThreads() override { return 1; }
  void BuildObject(httpd_object* obj) override {
    using ks::testing::AddDirective;
    AddDirective(obj, "AuthTrans", {"fn", "t-open"});
    AddDirective(obj, "NameTrans", {"fn", "t-routes"});
    AddDirective(obj, "PathCheck", {"fn", "t-clean"});
    AddDirective(obj, "ObjectType", {"fn", "t-type"});
    AddDirective(obj, "Service", {"fn", "t-send", "method", "GET"});
    AddDirective(obj, "AddLog", {"fn", "t-record"});
  }
};

}  // namespace serve_fixture

#endif
