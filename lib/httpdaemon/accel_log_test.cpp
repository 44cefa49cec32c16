// The access-log lines of the daemon's fast path and the client's name:
// the daemon's sessions in this process serve a cached file, the resolver
// counts its questions, and only a log that prints the name asks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/session.h"
#include "lib/httpdaemon/testing.h"
#include "lib/safs/clf.h"
#include "lib/safs/flexlog.h"
#include "lib/safs/logbuf.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"
#include "tests/support/serving.h"

namespace {

// Answers the pipeline gave: the fast path answers without it.
std::atomic<int> g_pipeline_answers{0};

int t_count_send(pblock* pb, Session* sn, Request* rq) {
  ++g_pipeline_answers;
  return ks::testing::ServeFile(pb, sn, rq);
}

const FuncStruct kFuncs[] = {
    {"t-count-send", t_count_send, nullptr, 0},
    {"common-log", clf_record, nullptr, 0},
    {"flex-log", flex_log, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// A resolver that names every address, counting the questions (asked from
// the session threads).
std::atomic<int> g_asked{0};
ks::core::NameLookup CountingResolver(const sockaddr_in&, bool, std::string* name) {
  ++g_asked;
  *name = "client.example";
  return ks::core::NameLookup::kName;
}

// An object "default" serving root, whose one AddLog has these parameters.
httpd_objset* ObjectSet(const std::string& root, std::initializer_list<const char*> addlog) {
  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  using ks::testing::AddDirective;
  AddDirective(obj, "AuthTrans", {"fn", "t-open"});
  AddDirective(obj, "NameTrans", {"fn", "t-docroot", "root", root.c_str()});
  AddDirective(obj, "PathCheck", {"fn", "t-clean"});
  AddDirective(obj, "ObjectType", {"fn", "t-type"});
  AddDirective(obj, "Service", {"fn", "t-count-send", "method", "GET"});
  AddDirective(obj, "AddLog", addlog);
  return os;
}

// Starts the daemon's sessions in this process (no object set yet); the
// port.
int StartDaemon() {
  _conf_setdefaults();
  accel_file_cache_internal_init();
  ks::testing::RegisterServingFunctions();
  func_init(kFuncs);
  conf_globals.default_objname = const_cast<char*>("default");
  conf_globals.address = const_cast<char*>("127.0.0.1");
  conf_globals.port = 0;
  return ks::httpdaemon::testing::StartSessionsInProcess();
}

// Terminates the daemon's sessions and joins their threads (as the exit
// does); whether all were joined.
bool TerminateAndJoin() {
  globalDaemonProcessor->Terminate();
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock, std::chrono::seconds(20),
                                                   [] { return DaemonProcessor::cSessionInProgress.load() == 0; });
  }
  return DaemonSession::JoinSessionThreads();
}

// Waits (at most 20 s) until no session thread is answering: the fast
// path may close the connection before it writes the answer's log lines.
bool WaitAnswered() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DaemonProcessor::cAnswering.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A log that does not print the client's name costs no lookup on the fast
// path either; one that prints it still asks (the name cache is off here,
// so every line that wants the name asks again).
TEST(FastPathLog, OnlyALogThatPrintsTheClientsNameAsksTheResolver) {
  constexpr int kRequests = 6;  // the first enters the cache, the others are answered from it
  const std::string root = ks::testing::MakeTempDir("accel-log");
  std::ofstream(root + "/a.txt") << "aaaa\n";
  const std::string logs = ks::testing::MakeTempDir("accel-log-logs");
  ks::core::DnsCacheConfigure(false, 0, 0);
  ks::core::NameResolver system = ks::core::SetNameResolver(CountingResolver);
  int port = StartDaemon();
  ASSERT_GT(port, 0);

  struct Case {
    const char* what;
    const char* format;  // the flexible log's format; null: the common log
    bool iponly;
    bool asks;           // every answer asks the resolver (else none does)
    const char* line;    // what every line holds
  } cases[] = {
      {"no client field", "%Req->reqpb.uri% %Req->srvhdrs.clf-status%", false, false, "/a.txt 200\n"},
      {"no client field, every other fast variable",
       "[%SYSDATE%] %Req->vars.auth-user% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.content-length% "
       "%Req->reqpb.method% %Req->reqpb.protocol% %Req->reqpb.query% %Req->headers.referer% "
       "%Req->headers.user-agent% %Req->headers.authorization%",
       false, false, "\"GET /a.txt HTTP/1.0\" 5 GET HTTP/1.0 - - - -\n"},
      {"prints the name", "%Ses->client.ip% %Req->reqpb.uri%", false, true, "client.example /a.txt\n"},
      {"prints the address: iponly", "%Ses->client.ip% %Req->reqpb.uri%", true, false, "127.0.0.1 /a.txt\n"},
      // The common log always prints the client: it keeps asking.
      {"common log", nullptr, false, true, "client.example - - ["},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = logs + "/log" + std::to_string(round++);
    pblock* init = pblock_create(4);
    pblock_nvinsert("test", path.c_str(), init);
    if (c.format) pblock_nvinsert("format.test", c.format, init);
    ASSERT_EQ(c.format ? flex_init(init, nullptr, nullptr) : clf_init(init, nullptr, nullptr), 0)
        << pblock_findval("error", init);
    pblock_free(init);
    std::initializer_list<const char*> addlog = {"fn", c.format ? "flex-log" : "common-log", "name", "test"};
    std::initializer_list<const char*> addlog_iponly = {"fn", "flex-log", "name", "test", "iponly", "1"};
    httpd_objset* os = ObjectSet(root, c.iponly ? addlog_iponly : addlog);
    conf_globals.objset = os;
    accel_file_cache_destroy(0);
    g_pipeline_answers = 0;
    g_asked = 0;

    for (int i = 0; i < kRequests; ++i) {
      // One connection per request (HTTP/1.0), each answered and logged
      // before the next.
      std::string answer = ks::testing::RawExchange(port, "GET /a.txt HTTP/1.0\r\n\r\n", false, 10);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_EQ(ks::testing::AnswerBody(answer), "aaaa\n");
      ASSERT_TRUE(WaitAnswered());
    }
    // Only the first answer came from the pipeline.
    EXPECT_EQ(g_pipeline_answers.load(), 1);
    EXPECT_EQ(g_asked.load(), c.asks ? kRequests : 0);

    if (c.format) {
      flexTerminate(nullptr);
    } else {
      clf_terminate(nullptr);
    }
    std::string text = ks::testing::ReadFile(path);
    EXPECT_EQ(Count(text, c.line), kRequests) << text;
    conf_globals.objset = nullptr;
    objset_free(os);
  }
  accel_file_cache_destroy(0);
  EXPECT_TRUE(TerminateAndJoin());
  ks::core::SetNameResolver(system);
  ks::core::DnsCacheConfigure(true, 1024, 120);
  logbuf_cleanup_all();
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(root) + " " + ks::testing::ShellQuote(logs));
}

}  // namespace
