// The session threads in one process under load: many clients with
// keep-alive, closes, silent and half-sent requests, a small keep-alive
// list that keeps flushing, the fast path and the full pipeline, requests
// that wait and requests that stay away untold (the standby takes their
// places); then the termination, after which every session thread has
// left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/session.h"
#include "lib/httpdaemon/testing.h"
#include "lib/safs/clf.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

std::string g_root;

// Paths under /nocache/, /wait/ and /stall/ are never cached; the file is
// the one of the path's last part. A /wait/ request first sleeps 50 ms as
// the server's functions wait (PR_Sleep, which hands the accept place
// back), a /stall/ one 50 ms where no wait hook runs (it keeps the place
// until the standby takes it).
const char* UncachedPart(const char* path) {
  for (const char* prefix : {"/nocache/", "/wait/", "/stall/"}) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(path, prefix, n) == 0) return path + n - 1;
  }
  return nullptr;
}

int t_auth(pblock*, Session*, Request* rq) {
  if (!UncachedPart(pblock_findval("uri", rq->reqpb))) rq->directive_is_cacheable = 1;
  return KS_NOACTION;
}

int t_docroot(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = pblock_findval("ppath", rq->vars);
  const char* part = UncachedPart(ppath);
  std::string path = g_root + (part ? part : ppath);
  pblock_replace("ppath", path.c_str(), rq->vars);
  return KS_PROCEED;
}

int t_send(pblock*, Session* sn, Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  if (std::strncmp(uri, "/wait/", 6) == 0) PR_Sleep(PR_MillisecondsToInterval(50));
  if (std::strncmp(uri, "/stall/", 7) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rq->directive_is_cacheable = 1;
  struct stat* st = request_stat_path(nullptr, rq);
  if (!st || !S_ISREG(st->st_mode)) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  if (http_set_finfo(sn, rq, st) == -1) return KS_ABORTED;
  const char* path = pblock_findval("path", rq->vars);
  SYS_FILE fd = system_fopenRO(path);
  if (fd < 0) return KS_ABORTED;
  filebuf* fb = filebuf_open_nostat(fd, 8192, st);
  pblock_replace("content-type", "text/plain", rq->srvhdrs);
  http_status(sn, rq, 200, nullptr);
  int rv = http_start_response(sn, rq);
  if (rv == 0 && filebuf_buf2sd(fb, sn->csd) == IO_ERROR) {
    filebuf_close(fb);
    return KS_EXIT;
  }
  filebuf_close(fb);
  if (rq->request_is_cacheable && rq->cached_headers) {
    const char* uri = pblock_findval("uri", rq->reqpb);
    const char* host = pblock_findval("host", rq->headers);
    accel_file_cache_entry_t* e = accel_file_cache_lookup_uri(uri, host, &sn->local_addr);
    if (!e) e = accel_file_cache_insert(uri, host, &sn->local_addr, path, rq);
    if (e) accel_file_cache_use_decrement(e);
  }
  return KS_PROCEED;
}

const FuncStruct kFuncs[] = {
    {"t-auth", t_auth, nullptr, 0},
    {"t-docroot", t_docroot, nullptr, 0},
    {"t-send", t_send, nullptr, 0},
    {"common-log", clf_record, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

int Connect(int port) { return ks::testing::ConnectLoopback(port, 10); }

// Reads one response (Content-Length framed); false when the connection
// ended first.
bool ReadResponse(int fd, std::string* out) {
  out->clear();
  char buf[4096];
  for (;;) {
    size_t end = out->find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = out->find("Content-Length: ");
      size_t want = cl == std::string::npos ? end + 4 : end + 4 + std::strtoul(out->c_str() + cl + 16, nullptr, 10);
      if (out->size() >= want) return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Starts the daemon's sessions in this process over a document root with
// a.txt and b.txt, with these settings on top of the ones every test here
// uses; the port.
int StartServer(std::initializer_list<std::pair<const char*, const char*>> settings, std::string* logdir) {
  g_root = ks::testing::MakeTempDir("sessions");
  std::ofstream(g_root + "/a.txt") << "aaaa\n";
  std::ofstream(g_root + "/b.txt") << std::string(40000, 'b');
  *logdir = ks::testing::MakeTempDir("sessions-logs");

  _conf_setdefaults();
  for (const auto& [name, value] : settings) conf_setGlobal(name, value);
  accel_file_cache_internal_init();
  func_init(kFuncs);
  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  auto add = [obj](const char* stage, std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    object_add_directive(directive_name2num(stage), pb, nullptr, obj);
  };
  add("AuthTrans", {"fn", "t-auth"});
  add("NameTrans", {"fn", "t-docroot"});
  add("Service", {"fn", "t-send", "method", "GET"});
  add("AddLog", {"fn", "common-log", "iponly", "1"});
  conf_globals.objset = os;
  conf_globals.default_objname = const_cast<char*>("default");
  conf_globals.address = const_cast<char*>("127.0.0.1");
  conf_globals.port = 0;
  pblock* logs = pblock_create(1);
  pblock_nvinsert("global", (*logdir + "/access").c_str(), logs);
  EXPECT_EQ(clf_init(logs, nullptr, nullptr), 0);
  pblock_free(logs);

  return ks::httpdaemon::testing::StartSessionsInProcess();
}

// Waits (at most the given seconds) until cond holds; whether it does.
template <typename Cond>
bool WaitUntil(Cond cond, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Terminates and waits for every session thread to leave (at most 20 s);
// whether they all did.
bool TerminateAndWait() {
  globalDaemonProcessor->Terminate();
  ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
  return DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock, std::chrono::seconds(20), [] {
    return DaemonProcessor::cSessionInProgress.load() == 0;
  });
}

// Undoes StartServer after the termination: the next test of the process
// starts as the first.
void Cleanup(const std::string& logdir) {
  const bool stopped = ks::httpdaemon::testing::StopSessionsInProcess();
  EXPECT_TRUE(stopped) << DaemonProcessor::cSessionInProgress.load() << " sessions in progress";
  if (stopped) {
    objset_free(conf_globals.objset);
    conf_globals.objset = nullptr;
  }
  logbuf_cleanup_all();
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root) + " " + ks::testing::ShellQuote(logdir));
}

TEST(SessionThreads, ManyClientsThenTermination) {
  std::string logdir;
  int port = StartServer({{"KeepAliveTimeout", "1"},
                          {"AcceptTimeout", "2"},
                          {"MaxKeepAliveConnections", "6"},
                          {"RqThrottle", "64"},
                          {"RqThrottleMinPerSocket", "6"}},
                         &logdir);
  ASSERT_GT(port, 0);

  std::atomic<int> ok{0}, failed{0};
  std::atomic<bool> stop_stats{false};
  std::thread stats([&] {
    while (!stop_stats.load()) {
      keepAliveInfo ka;
      GetKeepAliveInfo(&ka);
      int n = 0;
      listenSocketInfo* info = nullptr;
      if (GetListenSocketInfo(&n, &info)) system_free(info);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&, t] {
      std::string resp;
      for (int round = 0; round < 15; ++round) {
        int fd = Connect(port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        switch ((t + round) % 5) {
          case 0:
          case 1: {
            // Several requests on one connection, fast path and full path.
            for (int i = 0; i < 4; ++i) {
              std::string req = std::string("GET ") + (i % 2 ? "/nocache/a.txt" : "/b.txt") +
                                " HTTP/1.1\r\nHost: h\r\n\r\n";
              ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
              if (!ReadResponse(fd, &resp)) break;  // flushed by the keep-alive list
              if (resp.compare(0, 15, "HTTP/1.1 200 OK") == 0) ++ok;
              else ++failed;
              if (resp.find("\r\nConnection: close\r\n") != std::string::npos && i < 3) {
                // No room in the keep-alive list: the rest on a new connection.
                ::close(fd);
                if ((fd = Connect(port)) < 0) {
                  ++failed;
                  break;
                }
              }
            }
            break;
          }
          case 2: {
            std::string req = "GET /a.txt HTTP/1.0\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            if (ReadResponse(fd, &resp) && resp.find(" 200 OK") != std::string::npos) ++ok;
            else ++failed;
            break;
          }
          case 3: {
            // Half a request, then gone.
            std::string req = "GET /a.txt HTTP/1.1\r\nHo";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            break;
          }
          default:
            break;  // connects and leaves at once
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  stop_stats.store(true);
  stats.join();
  EXPECT_GT(ok.load(), 200);
  EXPECT_EQ(failed.load(), 0);
  keepAliveInfo ka{};
  ASSERT_EQ(GetKeepAliveInfo(&ka), 1);
  EXPECT_GT(ka.hits, 0);

  // Some connections still wait in keep-alive or in their first read; the
  // termination wakes them all, and every session thread leaves.
  int lingering = Connect(port);
  std::string req = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(lingering, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  EXPECT_TRUE(ReadResponse(lingering, &resp));
  // The kernel hands a connection that sends nothing over after a second.
  int silent = Connect(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_GT(DaemonProcessor::cSessionInProgress.load(), 0);
  globalDaemonProcessor->Terminate();
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock, std::chrono::seconds(20), [] {
      return DaemonProcessor::cSessionInProgress.load() == 0;
    });
  }
  EXPECT_EQ(DaemonProcessor::cSessionInProgress.load(), 0);
  EXPECT_EQ(DaemonProcessor::cTotalBusyThreads.load(), 0);
  char c;
  EXPECT_EQ(::recv(lingering, &c, 1, 0), 0);
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  ::close(lingering);
  ::close(silent);
  Cleanup(logdir);
}

// Requests that wait (the thread hands its accept place back at the wait)
// and requests that stay away untold (the standby takes the place), among
// quick ones, on kept and new connections, few places (one processor's):
// all are answered, and once they are the busy count is back at zero, as
// every thread counted busy, by itself or by the standby, counted itself
// back.
TEST(SessionThreads, PlacesKeptThroughRequestsAreHandedBackOrTakenOver) {
  // One place: the session threads start on one processor (they inherit
  // this thread's mask, which is given back afterwards).
  cpu_set_t mask, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::string logdir;
  int port = StartServer({{"KeepAliveTimeout", "5"}, {"RqThrottle", "64"}, {"RqThrottleMinPerSocket", "4"}},
                         &logdir);
  ::sched_setaffinity(0, sizeof mask, &mask);
  ASSERT_GT(port, 0);
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t) {
    clients.emplace_back([&, t] {
      const char* paths[] = {"/a.txt", "/nocache/a.txt", "/wait/a.txt", "/stall/a.txt"};
      std::string resp;
      for (int round = 0; round < 8; ++round) {
        int fd = Connect(port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        bool keep = (t + round) % 2 == 0;
        for (int i = 0; i < (keep ? 4 : 1); ++i) {
          std::string req = std::string("GET ") + paths[(t + round + i) % 4] +
                            (keep ? " HTTP/1.1\r\nHost: h\r\n\r\n" : " HTTP/1.0\r\n\r\n");
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          if (ReadResponse(fd, &resp) && resp.find(" 200 OK") != std::string::npos) ++ok;
          else ++failed;
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 5 * 8 * 4 + 5 * 8);
  EXPECT_TRUE(WaitUntil([] { return DaemonProcessor::cTotalBusyThreads.load() == 0; }))
      << DaemonProcessor::cTotalBusyThreads.load() << " busy";
  listenSocketState& pool = DaemonProcessor::vpSocketListen[0];
  EXPECT_TRUE(WaitUntil([&] { return pool.busy.load() == 0 && pool.waiting.load() == pool.active.load(); }))
      << pool.busy.load() << " busy, " << pool.waiting.load() << " waiting, " << pool.active.load() << " active";
  EXPECT_TRUE(TerminateAndWait());
  Cleanup(logdir);
}

// Connections that have sent nothing, and kept ones that wait for their
// next request, hold no thread: with 200 of the first kind and 50 of the
// second the server still runs only its minimum of threads, answers every
// real client, comes back to the minimum afterwards, and closes the silent
// ones after AcceptTimeout.
TEST(SessionThreads, IdleConnectionsHoldNoThreads) {
  std::string logdir;
  int port = StartServer({{"KeepAliveTimeout", "60"},
                          {"AcceptTimeout", "3"},
                          {"MaxKeepAliveConnections", "400"},
                          {"RqThrottle", "64"},
                          {"RqThrottleMinPerSocket", "4"}},
                         &logdir);
  ASSERT_GT(port, 0);
  listenSocketState& pool = DaemonProcessor::vpSocketListen[0];
  const int minimum = pool.minimum;
  ASSERT_EQ(minimum, 4);
  ASSERT_TRUE(WaitUntil([&] { return DaemonProcessor::cSessionInProgress.load() == minimum; }));

  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Not one thread was started for them.
  ASSERT_TRUE(WaitUntil([&] { return pool.kept.load() == 200; })) << pool.kept.load();
  EXPECT_EQ(DaemonProcessor::cSessionInProgress.load(), minimum);
  std::vector<int> kept;
  std::string resp;
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(ReadResponse(fd, &resp));
    kept.push_back(fd);
  }
  // The threads added while those were answered park again: none waits
  // for a kept connection.
  ASSERT_TRUE(WaitUntil([&] { return pool.kept.load() == 250; })) << pool.kept.load();
  EXPECT_TRUE(WaitUntil([&] { return pool.active.load() == minimum && pool.busy.load() == 0; }))
      << pool.active.load() << " active, " << pool.busy.load() << " busy";

  // Real clients meanwhile: every request answered.
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      std::string r;
      for (int round = 0; round < 25; ++round) {
        int fd = Connect(port);
        for (const char* path : {"/a.txt", "/nocache/a.txt"}) {
          std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          if (ReadResponse(fd, &r) && r.compare(0, 15, "HTTP/1.1 200 OK") == 0) ++ok;
          else ++failed;
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(failed.load(), 0);
  // A kept connection's next request is answered too.
  std::string req = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(kept[7], req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadResponse(kept[7], &resp));
  EXPECT_EQ(resp.compare(0, 15, "HTTP/1.1 200 OK"), 0) << resp;

  // Threads added for the clients park again.
  EXPECT_TRUE(WaitUntil([&] { return pool.active.load() == minimum && pool.busy.load() == 0; }))
      << pool.active.load() << " active, " << pool.busy.load() << " busy";

  // The silent connections end after AcceptTimeout (the kept ones wait on).
  int closed = 0;
  for (int fd : silent) {
    char c;
    if (::recv(fd, &c, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 200);
  EXPECT_TRUE(WaitUntil([&] { return pool.kept.load() == 50; })) << pool.kept.load();

  EXPECT_TRUE(TerminateAndWait());
  for (int fd : kept) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  Cleanup(logdir);
}

// A termination that comes while a thread is on its way to park (its wake-up
// walks the free list before the thread is on it) still ends every thread.
TEST(SessionThreads, ATerminationWhileAThreadParksEndsEveryThread) {
  std::string logdir;
  int port = StartServer({{"RqThrottle", "8"}, {"RqThrottleMinPerSocket", "1"}}, &logdir);
  ASSERT_GT(port, 0);
  listenSocketState& pool = DaemonProcessor::vpSocketListen[0];
  static std::atomic<int> parks{0};
  DaemonSession::parkHook = [] {
    if (parks.fetch_add(1) == 0) globalDaemonProcessor->Terminate();
  };
  // Two requests whose heads come slowly take two threads; the pool adds
  // one to accept, so the first to finish has a thread too many and parks.
  int a = Connect(port);
  int b = Connect(port);
  std::string start = "GET /a.txt HTTP/1.1\r\n";
  ::send(a, start.data(), start.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(WaitUntil([&] { return pool.busy.load() == 1; }));
  ::send(b, start.data(), start.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(WaitUntil([&] { return pool.busy.load() == 2; }));
  std::string rest = "Host: h\r\n\r\n";
  ::send(a, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string resp;
  EXPECT_TRUE(ReadResponse(a, &resp));
  ASSERT_TRUE(WaitUntil([] { return parks.load() > 0; }));
  ::send(b, rest.data(), rest.size(), MSG_NOSIGNAL);
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    EXPECT_TRUE(DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock, std::chrono::seconds(20), [] {
      return DaemonProcessor::cSessionInProgress.load() == 0;
    })) << DaemonProcessor::cSessionInProgress.load() << " threads left";
  }
  DaemonSession::parkHook = nullptr;
  ::close(a);
  ::close(b);
  Cleanup(logdir);
}

// The server core's thread that ends the waits of clients behind outlives a
// server's stop in the process, and keeps asking how short of threads the
// server is: a start that follows reads the thread settings again beside it.
TEST(SessionThreads, AServerStartsAgainWhileTheCoreStillAsksAboutThreads) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string logdir;
    // One thread busy leaves fewer than the spare ones free (at least one).
    int port = StartServer({{"RqThrottle", "2"}, {"RqThrottleMinPerSocket", "1"}}, &logdir);
    ASSERT_GT(port, 0);
    listenSocketState& pool = DaemonProcessor::vpSocketListen[0];
    int fd = Connect(port);
    std::string start = "GET /a.txt HTTP/1.1\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitUntil([&] { return pool.busy.load() == 1; }));
    // A few of the core thread's looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string rest = "Host: h\r\nConnection: close\r\n\r\n";
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string resp;
    ReadResponse(fd, &resp);  // answered, or ended as a client behind
    ::close(fd);
    EXPECT_TRUE(TerminateAndWait());
    Cleanup(logdir);
    // The core's thread looks again (every quarter second at most) before
    // the next start, which nothing orders after that look.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// A server whose poll never times out, because requests keep coming, still
// closes the silent connections after AcceptTimeout.
TEST(SessionThreads, SilentConnectionsEndOnTimeWhileRequestsKeepComing) {
  std::string logdir;
  int port = StartServer({{"AcceptTimeout", "1"}, {"RqThrottle", "16"}, {"RqThrottleMinPerSocket", "2"}}, &logdir);
  ASSERT_GT(port, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // A connection per request: each wakes the accepting thread's poll.
  std::thread client([&] {
    std::string req = "GET /a.txt HTTP/1.0\r\n\r\n";
    std::string r;
    while (!stop.load()) {
      int fd = Connect(port);
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      bool ok = ReadResponse(fd, &r);
      ::close(fd);
      if (!ok) break;
      ++answered;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return answered.load() > 10; }));
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(Connect(port));
  auto start = std::chrono::steady_clock::now();
  int closed = 0;
  for (int fd : silent) {
    char c;
    if (::recv(fd, &c, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int before = answered.load();
  EXPECT_TRUE(WaitUntil([&] { return answered.load() > before; })) << "the requests stopped";
  stop.store(true);
  client.join();
  EXPECT_EQ(closed, 20);
  EXPECT_LT(waited, 5);
  EXPECT_TRUE(TerminateAndWait());
  Cleanup(logdir);
}

// Threads added for a burst (requests whose heads come slowly) park when
// it ends and, after IdleThreadTimeout, end: the threads in progress come
// back to the pool's minimum. A second burst gets threads again (new ones
// for the sessions whose threads ended), and the termination ends them all.
TEST(SessionThreads, ThreadsMadeForABurstEndAfterTheirIdleTime) {
  constexpr int kSlow = 8;
  // The burst leaves more threads free than the spare ones (at least one
  // per processor the process may run on): its slow heads are not given
  // up as threads run short.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const std::string throttle = std::to_string(std::max(16, 2 * (kSlow + CPU_COUNT(&cpus))));
  std::string logdir;
  int port = StartServer(
      {{"IdleThreadTimeout", "1"}, {"RqThrottle", throttle.c_str()}, {"RqThrottleMinPerSocket", "2"}}, &logdir);
  ASSERT_GT(port, 0);
  listenSocketState& pool = DaemonProcessor::vpSocketListen[0];
  const int minimum = pool.minimum;
  ASSERT_TRUE(WaitUntil([&] { return DaemonProcessor::cSessionInProgress.load() == minimum; }));
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    std::vector<int> slow;
    std::string start = "GET /a.txt HTTP/1.1\r\n";
    for (int i = 0; i < kSlow; ++i) {
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.busy.load() == kSlow; })) << pool.busy.load() << " busy";
    EXPECT_GE(DaemonProcessor::cSessionInProgress.load(), kSlow);
    std::string rest = "Host: h\r\nConnection: close\r\n\r\n";
    std::string resp;
    for (int fd : slow) {
      ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      EXPECT_TRUE(ReadResponse(fd, &resp));
      EXPECT_EQ(resp.compare(0, 15, "HTTP/1.1 200 OK"), 0) << resp;
      ::close(fd);
    }
    // A second to park, a second parked: the threads in progress are back
    // at the minimum.
    EXPECT_TRUE(WaitUntil([&] { return DaemonProcessor::cSessionInProgress.load() == minimum; }, 10))
        << DaemonProcessor::cSessionInProgress.load() << " threads in progress";
  }
  EXPECT_TRUE(TerminateAndWait());
  Cleanup(logdir);
}

// Session threads are joinable: the exit of the server joins them. Each
// test here ends by terminating its server, so once the last session has
// left its threads are joined, as the server's own exit does.
class JoinSessionThreadsAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (DaemonProcessor::cSessionInProgress.load() == 0) {
      EXPECT_TRUE(DaemonSession::JoinSessionThreads());
    }
  }
};
const auto* const g_join_at_end = ::testing::AddGlobalTestEnvironment(new JoinSessionThreadsAtTheEnd);

}  // namespace
