// Flexible access logs: formats split into tokens, the header line of a log
// file, the fast and the generic line builders, and the fast form of the
// daemon's cached-file answers.
#include "lib/safs/flexlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/servercore/http.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;

TEST(FlexOffsets, Table) {
  struct Case {
    const char* format;
    std::vector<std::string> pieces;  // "L:text" or "V:name"
  } cases[] = {
      {"%SYSDATE%", {"L:", "V:SYSDATE"}},
      {"a %b% c", {"L:a ", "V:b", "L: c"}},
      {"100\\% %x%", {"L:100\\% ", "V:x"}},
      {"%open", {"L:", "V:open"}},
      {"plain", {"L:plain"}},
  };
  for (const Case& c : cases) {
    flex_tokens t[FLEX_MAX_TOKENS + 1];
    int n = flexOffsets(c.format, t, '%');
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      got.push_back(std::string(t[i].variable ? "V:" : "L:") + std::string(c.format + t[i].offset, t[i].length));
    }
    EXPECT_EQ(got, c.pieces) << c.format;
    EXPECT_EQ(t[n].offset, -1);
  }
  std::string many;
  for (int i = 0; i < 200; ++i) many += "x%v%";
  flex_tokens t[FLEX_MAX_TOKENS + 1];
  EXPECT_EQ(flexOffsets(many.c_str(), t, '%'), FLEX_MAX_TOKENS);
}

class FlexLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("flexlog"); }
  void TearDown() override {
    flexTerminate(nullptr);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  std::string dir_;
};

struct Direct {
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  Direct() {
    pblock_nvinsert("clf-request", "GET /a?b HTTP/1.0", rq->reqpb);
    pblock_nvinsert("method", "GET", rq->reqpb);
    pblock_nvinsert("uri", "/a", rq->reqpb);
    pblock_nvinsert("status", "200 OK", rq->srvhdrs);
    pblock_nvinsert("content-length", "42", rq->srvhdrs);
    pblock_nvinsert("user-agent", "tester/1", rq->headers);
  }
  ~Direct() {
    request_free(rq);
    session_free(sn);
  }
};

TEST_F(FlexLogTest, HeadersFastAndGenericLines) {
  std::string fast = dir_ + "/fast.log", generic = dir_ + "/generic.log";
  pblock* init = pblock_create(8);
  pblock_nvinsert("fast", fast.c_str(), init);
  pblock_nvinsert("format.fast", "%Ses->client.ip% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status% "
                                 "%Req->srvhdrs.content-length% %Req->headers.referer% %Req->headers.user-agent%",
                  init);
  pblock_nvinsert("generic", generic.c_str(), init);
  pblock_nvinsert("format.generic", "%pblock.tag% %Req->vars.auth-user% %Ses->client.nothing% %Other%", init);
  pblock_nvinsert("delimit.generic", "", init);
  ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
  EXPECT_EQ(pblock_findval("error", init), nullptr);
  EXPECT_EQ(flex_log_tokens("fast"), 1);
  EXPECT_EQ(flex_log_tokens("generic"), 0);
  Direct d;
  pblock* pb = pblock_create(4);
  pblock_nvinsert("name", "fast", pb);
  pblock_nvinsert("iponly", "", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_replace("name", "generic", pb);
  pblock_nvinsert("tag", "T1", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_replace("name", "missing", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), -1);
  EXPECT_EQ(flex_log_accel("fast", "304 Not Modified", nullptr, "h.example", "GET /c HTTP/1.1", "GET", "HTTP/1.1",
                           nullptr, "/c", "http://r/", nullptr, nullptr, "u"),
            0);
  EXPECT_EQ(flex_log_accel("nosuch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr),
            -1);
  pblock_free(pb);
  flexTerminate(nullptr);
  EXPECT_EQ(ReadFile(fast),
            "format=%Ses->client.ip% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status% "
            "%Req->srvhdrs.content-length% %Req->headers.referer% %Req->headers.user-agent%\n"
            "0.0.0.0 \"GET /a?b HTTP/1.0\" 200 42 - tester/1\n"
            "h.example \"GET /c HTTP/1.1\" 304 - http://r/ -\n");
  EXPECT_EQ(ReadFile(generic), "format=%pblock.tag% %Req->vars.auth-user% %Ses->client.nothing% %Other%\n"
                               "%T1% %-% %-% %-%\n");

  // Opened again with the same format: accepted; with another: used, but
  // the error asks for the file to be cycled.
  pblock* again = pblock_create(4);
  pblock_nvinsert("fast", fast.c_str(), again);
  pblock_nvinsert("format.fast", "%Ses->client.ip% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status% "
                                 "%Req->srvhdrs.content-length% %Req->headers.referer% %Req->headers.user-agent%",
                  again);
  EXPECT_EQ(flex_init(again, nullptr, nullptr), 0);
  EXPECT_EQ(pblock_findval("error", again), nullptr);
  flexTerminate(nullptr);
  pblock_replace("format.fast", "%SYSDATE%", again);
  EXPECT_EQ(flex_init(again, nullptr, nullptr), 0);
  EXPECT_STREQ(pblock_findval("error", again), ("must cycle logfile " + fast + " before changing format").c_str());
  EXPECT_EQ(flex_log_tokens("fast"), 1);
  pblock_free(again);
  pblock_free(init);
}

TEST_F(FlexLogTest, ALongLineIsCutBeforeTheFieldThatDoesNotFit) {
  std::string path = dir_ + "/long.log";
  pblock* init = pblock_create(4);
  pblock_nvinsert("long", path.c_str(), init);
  pblock_nvinsert("format.long", "%Req->reqpb.uri% %Req->headers.user-agent%", init);
  ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
  Direct d;
  pblock_replace("uri", std::string(3000, 'u').c_str(), d.rq->reqpb);
  pblock_replace("user-agent", std::string(2000, 'a').c_str(), d.rq->headers);
  pblock* pb = pblock_create(1);
  pblock_nvinsert("name", "long", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_free(pb);
  flexTerminate(nullptr);
  EXPECT_EQ(ReadFile(path), "format=%Req->reqpb.uri% %Req->headers.user-agent%\n" + std::string(3000, 'u') + " ");
  pblock_free(init);
}

}  // namespace
