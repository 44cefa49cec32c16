// A small static-file server over the server core, for servercore_bench.py:
//   servercore_bench_server DOCROOT THREADS
// prints "port N" once it listens and serves until killed. Every request
// runs the full pipeline (AuthTrans, NameTrans, PathCheck, ObjectType,
// Service, AddLog) on one of THREADS threads, keep-alive included.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

std::string g_root;

int b_auth(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  return KS_NOACTION;
}

int b_docroot(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = pblock_findval("ppath", rq->vars);
  pblock_replace("ppath", (g_root + ppath).c_str(), rq->vars);
  return KS_PROCEED;
}

int b_clean(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (util_uri_is_evil(pblock_findval("path", rq->vars))) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  return KS_PROCEED;
}

int b_type(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  pblock_replace("content-type", "text/html", rq->srvhdrs);
  return KS_PROCEED;
}

int b_send(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  struct stat* st = request_stat_path(nullptr, rq);
  if (!st || !S_ISREG(st->st_mode)) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  if (http_set_finfo(sn, rq, st) == -1) return KS_ABORTED;
  SYS_FILE fd = system_fopenRO(pblock_findval("path", rq->vars));
  if (fd < 0) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  filebuf* fb = filebuf_open_nostat(fd, 16384, st);
  http_status(sn, rq, 200, nullptr);
  int rv = http_start_response(sn, rq);
  if (rv == 0 && filebuf_buf2sd(fb, sn->csd) == IO_ERROR) {
    filebuf_close(fb);
    return KS_EXIT;
  }
  filebuf_close(fb);
  return KS_PROCEED;
}

int b_log(pblock*, Session*, Request*) { return KS_PROCEED; }

const FuncStruct kFuncs[] = {
    {"b-auth", b_auth, nullptr, 0},   {"b-docroot", b_docroot, nullptr, 0},
    {"b-clean", b_clean, nullptr, 0}, {"b-type", b_type, nullptr, 0},
    {"b-send", b_send, nullptr, 0},   {"b-log", b_log, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

void add(httpd_object* obj, const char* stage, const char* fn, const char* method = nullptr) {
  pblock* pb = pblock_create(2);
  pblock_nvinsert("fn", fn, pb);
  if (method) pblock_nvinsert("method", method, pb);
  object_add_directive(directive_name2num(stage), pb, nullptr, obj);
}

void serve(SYS_NETFD listener) {
  while (true) {
    PRNetAddr peer;
    PRFileDesc* c = PR_Accept(listener, &peer, PR_INTERVAL_NO_TIMEOUT);
    if (!c) continue;
    while (true) {
      Session* sn = session_create(c, reinterpret_cast<sockaddr_in*>(&peer));
      if (!sn) {
        net_close(c);
        break;
      }
      http_handle_session(sn);
      bool keep = sn->csd_open;
      session_free(sn);
      if (!keep) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DOCROOT THREADS\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  int threads = std::atoi(argv[2]);
  if (threads < 1) threads = 1;
  func_init(kFuncs);
  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  add(obj, "AuthTrans", "b-auth");
  add(obj, "NameTrans", "b-docroot");
  add(obj, "PathCheck", "b-clean");
  add(obj, "ObjectType", "b-type");
  add(obj, "Service", "b-send", "GET");
  add(obj, "AddLog", "b-log");
  conf_globals.objset = os;
  conf_globals.default_objname = const_cast<char*>("default");
  net_init(0);
  SYS_NETFD listener = net_create_listener("127.0.0.1", 0);
  if (!listener) {
    std::perror("listen");
    return 1;
  }
  PRNetAddr addr;
  PR_GetSockName(listener, &addr);
  std::printf("port %d\n", ntohs(addr.inet.port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(serve, listener);
  for (auto& t : pool) t.join();
  return 0;
}
