// The CGI watcher while serving threads add and remove runs at once and
// clients leave in the middle of theirs.
#include <atomic>
#include <thread>

#include "lib/safs/cgi.h"
#include "lib/safs/cgiwatch.h"
#include "lib/safs/safs_fixture.h"

namespace {

using namespace safs_fixture;

const FuncStruct kFuncs[] = {
    {"send-cgi", cgi_send, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

class CgiWatchThreadsTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-cgiwatch-threads");
    WriteFile(g_root + "/cgi/echo.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s' \"$QUERY_STRING\"\n",
              0755);
    WriteFile(g_root + "/cgi/slow.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nstart\\n'\nsleep 20\n", 0755);
  }
  static void TearDownTestSuite() { RemoveRoot(); }
  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    conf_globals.cgi_waitpid = 1;
    add(obj, "AuthTrans", {"fn", "t-auth"});
    AddDocroot(obj);
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-cgi", "type", "tessel-internal/cgi"});
  }
  void SetUp() override {
    SafsServer::SetUp();
    conf_globals.cgi_watch_timeout = 200;
    cgiwatch_internal_init();
  }
  void TearDown() override {
    SafsServer::TearDown();
    cgiwatch_terminate();
  }
};

TEST_F(CgiWatchThreadsTest, RunsComeAndGoWhileClientsLeave) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 4; ++i) {
        std::string id = std::to_string(c) + "-" + std::to_string(i);
        if (Curl("'" + Url("/cgi/echo.cgi?" + id) + "'") != id) ++wrong;
        // This client leaves; the watcher ends its program.
        Curl("--max-time 0.5 " + Url("/cgi/slow.cgi"));
      }
    });
  }
  for (auto& t : clients) t.join();
  // Two serving threads: had the slow programs run their twenty seconds,
  // the quick requests behind them would have timed out.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
