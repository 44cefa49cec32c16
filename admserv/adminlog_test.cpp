// The access-log function of the administration server: the query of a
// runtime command never reaches the log, however the path is written.
#include <gtest/gtest.h>

#include <string>

#include "admserv/admserv.h"
#include "lib/safs/clf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/pblock.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;

TEST(AdminLog, ACommandsQueryStaysOutWhateverFormItsPathTakes) {
  const std::string dir = ks::testing::MakeTempDir("adminlog");
  const std::string path = dir + "/access";
  pblock* init = pblock_create(2);
  pblock_nvinsert("global", path.c_str(), init);
  ASSERT_EQ(clf_init(init, nullptr, nullptr), 0);
  pblock_free(init);
  Session sn{};
  sn.client = pblock_create(2);
  pblock_nvinsert("ip", "192.0.2.7", sn.client);

  struct Case {
    const char* path;  // as the request line and the request's URI give it
    bool query_logged;
  } cases[] = {
      {"/vevad-izav/commands/change-sie-password", false},
      // Written otherwise, the same command: the server serves it (or asks
      // for a login) under the path it normalises to.
      {"/vevad-izav//commands/change-sie-password", false},
      {"//vevad-izav/commands/change-sie-password", false},
      {"/vevad-izav/./commands/change-sie-password", false},
      {"/other/../vevad-izav/commands/change-sie-password", false},
      {"/vevad-izav/commands//change-sie-password", false},
      // Not commands: the query is logged.
      {"/vevad-izav/tasks/operation/StopServer", true},
      {"/vevad-izav/command/change-sie-password", true},
      {"/commands/change-sie-password", true},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    Request* rq = request_create();
    const std::string line = std::string("GET ") + c.path + "?new-secret HTTP/1.1";
    pblock_nvinsert("clf-request", line.c_str(), rq->reqpb);
    pblock_nvinsert("uri", c.path, rq->reqpb);
    pblock_nvinsert("query", "new-secret", rq->reqpb);
    pblock_nvinsert("status", "401 Unauthorized", rq->srvhdrs);
    EXPECT_EQ(admin40_log_record(nullptr, &sn, rq), KS_PROCEED) << c.path;
    // The request keeps its line for what comes after the log.
    EXPECT_EQ(std::string(pblock_findval("clf-request", rq->reqpb)), line) << c.path;
    request_free(rq);
    logbuf_flush_all();
    std::string logged = ReadFile(path).substr(before);
    before += logged.size();
    const std::string shown = std::string("\"GET ") + c.path + (c.query_logged ? "?new-secret" : "") + " HTTP/1.1\"";
    EXPECT_NE(logged.find(shown), std::string::npos) << c.path << "\n" << logged;
    EXPECT_EQ(logged.find("new-secret") != std::string::npos, c.query_logged) << c.path << "\n" << logged;
  }
  pblock_free(sn.client);
  clf_terminate(nullptr);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
