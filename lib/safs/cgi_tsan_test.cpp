// Several serving threads run CGI programs and send files at once: each run
// keeps to its own descriptors and buffers, and the process-wide settings
// are only read.
#include <atomic>
#include <thread>

#include "lib/safs/cgi.h"
#include "lib/safs/fileservice.h"
#include "lib/safs/safs_fixture.h"

namespace {

using namespace safs_fixture;

// Four client threads work against one server, each alternating a POST to a shell CGI program with
// a ranged fetch of a static file. Each POST carries its own id in both query and body, so output
// mixed up between concurrent runs shows as a mismatch. The threads only count mismatches, and the
// count is judged after they are joined.
const FuncStruct kFuncs[] = {
    {"send-cgi", cgi_send, nullptr, 0},
    {"send-file", service_plain_file, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

class CgiThreadsTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-cgi-threads");
    WriteFile(g_root + "/cgi/echo.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s:' \"$QUERY_STRING\"\ncat\n",
              0755);
    WriteFile(g_root + "/file.txt", std::string(20000, 'f'));
  }
  static void TearDownTestSuite() { RemoveRoot(); }
  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    conf_globals.cgi_waitpid = 1;
    add(obj, "AuthTrans", {"fn", "t-auth"});
    AddDocroot(obj);
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-cgi", "type", "tessel-internal/cgi"});
    add(obj, "Service", {"fn", "send-file", "method", "GET"});
  }
};

TEST_F(CgiThreadsTest, ConcurrentProgramsAndFiles) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    // The thread number is copied because the loop changes it while earlier threads run.
    clients.emplace_back([&, c] {
      for (int i = 0; i < 6; ++i) {
        std::string id = std::to_string(c) + "-" + std::to_string(i);
        std::string out = Curl("-H 'Content-Type: text/plain' --data-binary body" + id + " '" +
                               Url("/cgi/echo.cgi?" + id) + "'");
        // Thread 2 in round 3 must get exactly "2-3:body2-3": the query, the script's colon, then
        // the body through cat.
        if (out != id + ":body" + id) ++wrong;
        // Both ends of a byte range are included, so 10-19 is ten bytes.
        if (Curl("-r 10-19 " + Url("/file.txt")) != std::string(10, 'f')) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
