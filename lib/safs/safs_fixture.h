// A test server for the server functions: a directory served through the
// core's pipeline by serving threads working as the daemon's session
// threads do, with an object set the test builds from the functions under
// test and a few small helpers of its own. Shared by the serving tests.
#ifndef LIB_SAFS_SAFS_FIXTURE_H
#define LIB_SAFS_SAFS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"
#include "tests/support/directory.h"

namespace safs_fixture {

inline std::string g_root;
inline std::mutex g_log_lock;
// One entry per request: "status content-length clf-request".
inline std::vector<std::string> g_log;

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

// NameTrans: the URI under the root directory.
inline int t_docroot(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = pblock_findval("ppath", rq->vars);
  pblock_replace("ppath", (g_root + ppath).c_str(), rq->vars);
  return KS_PROCEED;
}

// ObjectType: files under /cgi/ are programs; .html and .txt have types.
inline int t_type(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* path = pblock_findval("path", rq->vars);
  std::string p = path ? path : "";
  const char* type = "application/octet-stream";
  if (p.find("/cgi/") != std::string::npos) {
    type = "tessel-internal/cgi";
  } else if (p.size() > 5 && p.compare(p.size() - 5, 5, ".html") == 0) {
    type = "text/html";
  } else if (p.size() > 4 && p.compare(p.size() - 4, 4, ".txt") == 0) {
    type = "text/plain";
  }
  if (!pblock_find("content-type", rq->srvhdrs)) pblock_nvinsert("content-type", type, rq->srvhdrs);
  return KS_PROCEED;
}

inline int t_log(pblock*, Session*, Request* rq) {
  std::lock_guard<std::mutex> g(g_log_lock);
  const char* line = pblock_findval("clf-request", rq->reqpb);
  const char* len = pblock_findval("content-length", rq->srvhdrs);
  g_log.push_back(std::to_string(rq->status_num) + " " + (len ? len : "-") + " " + (line ? line : "-"));
  return KS_PROCEED;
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
    {"t-auth", t_auth, nullptr, 0}, {"t-docroot", t_docroot, nullptr, 0},
    {"t-type", t_type, nullptr, 0}, {"t-log", t_log, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

inline void add(httpd_object* obj, const char* stage, std::initializer_list<const char*> kv) {
  pblock* pb = pblock_create(4);
  for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
  object_add_directive(directive_name2num(stage), pb, nullptr, obj);
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// The server: SetUp registers the fixture's functions, builds the object set
// through BuildObject (override it), listens on a free loopback port and
// starts the serving threads.
class SafsServer : public ::testing::Test {
 protected:
  static void MakeRoot(const char* prefix) {
    g_root = ks::testing::MakeTempDir(prefix);
    ks::testing::RunCommand("mkdir -p " + g_root + "/cgi");
  }
  static void RemoveRoot() { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root)); }

  virtual void BuildObject(httpd_object* obj) = 0;

  void SetUp() override {
    _conf_setdefaults();
    conf_setGlobal("AcceptTimeout", "10");
    conf_globals.port = 0;
    accel_file_cache_internal_init();
    accel_file_cache_destroy(0);
    func_init(kFixtureFuncs);
    os_ = objset_create();
    pblock* name = pblock_create(1);
    pblock_nvinsert("name", "default", name);
    BuildObject(objset_new_object(name, os_));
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
    conf_globals.port = port_;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { Serve(); });
  }

  void TearDown() override {
    stop_ = true;
    for (auto& t : threads_) t.join();
    net_close(listener_);
    conf_globals.objset = nullptr;
    objset_free(os_);
    accel_file_cache_destroy(0);
  }

  void Serve() {
    while (!stop_) {
      PRNetAddr peer;
      PRFileDesc* c = PR_Accept(listener_, &peer, PR_MillisecondsToInterval(50));
      if (!c) continue;
      file_setinherit(c, 0);
      while (true) {
        Session* sn = session_create(c, reinterpret_cast<sockaddr_in*>(&peer));
        if (!sn) {
          PR_Close(c);
          break;
        }
        http_handle_session(sn);
        bool keep = sn->csd_open;
        session_free(sn);
        if (!keep) break;
      }
    }
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Curl(const std::string& args, int* status = nullptr) {
    return ks::testing::RunCommand("curl -s --max-time 20 " + args, status);
  }
  // Sends raw bytes and reads until the server closes (at most 20 seconds).
  std::string Raw(const std::string& bytes, bool half_close = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(g_log_lock);
    return g_log;
  }

  httpd_objset* os_ = nullptr;
  SYS_NETFD listener_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The body of a raw HTTP answer (after the blank line).
inline std::string Body(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

}  // namespace safs_fixture

#endif
