// A test server over the core: an object set that serves a directory, a
// listener, and serving threads working as the daemon's session threads do.
// Shared by the serving tests.
#ifndef PLATFORM_SERVERCORE_SERVE_FIXTURE_H
#define PLATFORM_SERVERCORE_SERVE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"
#include "tests/support/directory.h"

namespace serve_fixture {

inline std::string g_root;
inline std::mutex g_log_lock;
inline std::vector<std::string> g_log;

// AuthTrans: everything is open except /nocache/, whose requests run a
// function that does not mark itself cacheable (as the host check does).
inline int t_auth(pblock*, Session*, Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  if (std::strncmp(uri, "/nocache/", 9) != 0) rq->directive_is_cacheable = 1;
  return KS_NOACTION;
}

// NameTrans: a document root, a redirect and an internal restart.
inline int t_docroot(pblock*, Session* sn, Request* rq) {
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
  if (std::strncmp(ppath, "/unmapped", 9) == 0) return KS_NOACTION;  // core default: 404
  pblock_replace("ppath", (g_root + ppath).c_str(), rq->vars);
  return KS_PROCEED;
}

inline int t_clean(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (util_uri_is_evil(pblock_findval("path", rq->vars))) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  return KS_PROCEED;
}

inline int t_type(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* path = pblock_findval("path", rq->vars);
  const char* dot = std::strrchr(path, '.');
  pblock_replace("content-type", dot && std::strcmp(dot, ".html") == 0 ? "text/html" : "text/plain",
                 rq->srvhdrs);
  return KS_PROCEED;
}

// Service: a small send-file.
inline int t_send(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  struct stat* st = request_stat_path(nullptr, rq);
  if (!st) {
    http_status(sn, rq, file_notfound() ? 404 : 403, nullptr);
    return KS_ABORTED;
  }
  if (!S_ISREG(st->st_mode)) {
    http_status(sn, rq, 403, nullptr);
    return KS_ABORTED;
  }
  if (http_set_finfo(sn, rq, st) == -1) return KS_ABORTED;
  const char* path = pblock_findval("path", rq->vars);
  SYS_FILE fd = system_fopenRO(path);
  if (fd < 0) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  filebuf* fb = filebuf_open_nostat(fd, 4096, st);
  if (rq->status_num == 0) http_status(sn, rq, 200, nullptr);
  int rv = http_start_response(sn, rq);
  if (rv == 0 && filebuf_buf2sd(fb, sn->csd) == IO_ERROR) {
    filebuf_close(fb);
    return KS_EXIT;
  }
  filebuf_close(fb);
  if (rq->request_is_cacheable && rq->cached_headers && rq->status_num == 200) {
    const char* uri = pblock_findval("uri", rq->reqpb);
    const char* host = pblock_findval("host", rq->headers);
    accel_file_cache_entry_t* e = accel_file_cache_lookup_uri(uri, host, &sn->local_addr);
    if (!e) e = accel_file_cache_insert(uri, host, &sn->local_addr, path, rq);
    accel_file_cache_use_decrement(e);
  }
  return KS_PROCEED;
}

inline int t_log(pblock*, Session*, Request* rq) {
  std::lock_guard<std::mutex> g(g_log_lock);
  const char* line = pblock_findval("clf-request", rq->reqpb);
  g_log.push_back(std::to_string(rq->status_num) + " " + (line ? line : "-"));
  return KS_PROCEED;
}

inline const FuncStruct kFuncs[] = {
    {"t-auth", t_auth, nullptr, 0},   {"t-docroot", t_docroot, nullptr, 0},
    {"t-clean", t_clean, nullptr, 0}, {"t-type", t_type, nullptr, 0},
    {"t-send", t_send, nullptr, 0},   {"t-log", t_log, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

inline void add(httpd_object* obj, const char* stage, std::initializer_list<const char*> kv) {
  pblock* pb = pblock_create(4);
  for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
  object_add_directive(directive_name2num(stage), pb, nullptr, obj);
}

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_root = ks::testing::MakeTempDir("serve");
    std::ofstream(g_root + "/index.html") << "<p>hello</p>\n";
    ks::testing::RunCommand("mkdir -p " + g_root + "/nocache " + g_root + "/dir");
    std::ofstream(g_root + "/nocache/page.html") << "not for the cache\n";
    std::ofstream(g_root + "/big.txt") << std::string(300000, 'z');
  }
  static void TearDownTestSuite() { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root)); }

  void SetUp() override {
    _conf_setdefaults();
    conf_setGlobal("AcceptTimeout", "5");
    accel_file_cache_internal_init();
    accel_file_cache_destroy(0);
    func_init(kFuncs);
    os_ = objset_create();
    pblock* name = pblock_create(1);
    pblock_nvinsert("name", "default", name);
    httpd_object* obj = objset_new_object(name, os_);
    add(obj, "AuthTrans", {"fn", "t-auth"});
    add(obj, "NameTrans", {"fn", "t-docroot"});
    add(obj, "PathCheck", {"fn", "t-clean"});
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "t-send", "method", "GET"});
    add(obj, "AddLog", {"fn", "t-log"});
    conf_globals.objset = os_;
    conf_globals.default_objname = const_cast<char*>("default");
    {
      std::lock_guard<std::mutex> g(g_log_lock);
      g_log.clear();
    }
    listener_ = net_create_listener("127.0.0.1", 0);
    ASSERT_NE(listener_, nullptr);
    PRNetAddr addr;
    ASSERT_EQ(PR_GetSockName(listener_, &addr), PR_SUCCESS);
    port_ = ntohs(addr.inet.port);
    for (int i = 0; i < ServerThreads(); ++i) threads_.emplace_back([this] { Serve(); });
  }

  void TearDown() override {
    stop_ = true;
    for (auto& t : threads_) t.join();
    net_close(listener_);
    conf_globals.objset = nullptr;
    objset_free(os_);
    accel_file_cache_destroy(0);
  }

  virtual int ServerThreads() { return 1; }

  // One connection after another; requests of a kept connection in turn,
  // as the daemon's session threads do.
  void Serve() {
    while (!stop_) {
      PRNetAddr peer;
      PRFileDesc* c = PR_Accept(listener_, &peer, PR_MillisecondsToInterval(50));
      if (!c) continue;
      ++connections_;
      while (true) {
        Session* sn = session_create(c, reinterpret_cast<sockaddr_in*>(&peer));
        http_handle_session(sn);
        bool keep = sn->csd_open;
        session_free(sn);
        if (!keep) break;
      }
    }
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Curl(const std::string& args, int* status = nullptr) {
    return ks::testing::RunCommand("curl -s --max-time 10 " + args, status);
  }
  // Sends raw bytes and reads until the server closes.
  std::string Raw(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  std::string HostHeader() { return "127.0.0.1:" + std::to_string(port_); }
  sockaddr_in ListenAddr() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }

  httpd_objset* os_ = nullptr;
  SYS_NETFD listener_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

}  // namespace serve_fixture

#endif
