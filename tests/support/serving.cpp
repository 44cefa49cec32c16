/*
 * Runs a web server on loopback inside the test process, and gives tests the means to talk to it
 * raw. Start fills the process-wide configuration, registers the request functions, builds one
 * object of directives and starts threads that accept connections; Stop undoes this in the reverse
 * sense, threads first. Since conf_globals and the list of recorded requests are shared by the
 * whole process, only one server can run at a time.
 */
#include "tests/support/serving.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"
#include "tests/support/net.h"

namespace ks::testing {
namespace {

std::mutex g_record_lock;
std::vector<std::string> g_records;

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Marks the request's directive cacheable unless the URI starts with the "nocache" parameter,
// "/nocache/" by default; for those URIs the flag is left as it was.
int Open(pblock* pb, Session*, Request* rq) {
  const char* nocache = pblock_findval("nocache", pb);
  if (!StartsWith(pblock_findval("uri", rq->reqpb), nocache ? nocache : "/nocache/")) rq->directive_is_cacheable = 1;
  return KS_NOACTION;
}

int Docroot(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* root = pblock_findval("root", pb);
  if (!root) {
    http_status(sn, rq, 500, "t-docroot without root");
    return KS_ABORTED;
  }
  // Plain joining, with no separator added: root "/srv/t" and ppath "/a.txt" give "/srv/t/a.txt".
  std::string path = std::string(root) + pblock_findval("ppath", rq->vars);
  pblock_replace("ppath", path.c_str(), rq->vars);
  return KS_PROCEED;
}

int Clean(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (util_uri_is_evil(pblock_findval("path", rq->vars))) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  return KS_PROCEED;
}

// A content type set earlier wins. The "/cgi/" test comes before the suffixes, so "/x/cgi/a.html"
// is typed as CGI, not as HTML.
int Type(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (pblock_find("content-type", rq->srvhdrs)) return KS_PROCEED;
  const char* path = pblock_findval("path", rq->vars);
  std::string p = path ? path : "";
  const char* type = "application/octet-stream";
  if (p.find("/cgi/") != std::string::npos) {
    type = "tessel-internal/cgi";
  } else if (EndsWith(p, ".html")) {
    type = "text/html";
  } else if (EndsWith(p, ".txt")) {
    type = "text/plain";
  }
  pblock_nvinsert("content-type", type, rq->srvhdrs);
  return KS_PROCEED;
}

// Makes one line of status, length and request, such as "200 5 GET /a.txt HTTP/1.1", with "-" for
// a missing part. The length is the header's value, not a count of bytes sent. The text is built
// before the lock is taken, so threads hold it only for the push.
int Record(pblock*, Session*, Request* rq) {
  const char* line = pblock_findval("clf-request", rq->reqpb);
  const char* len = pblock_findval("content-length", rq->srvhdrs);
  std::string entry = std::to_string(rq->status_num) + " " + (len ? len : "-") + " " + (line ? line : "-");
  std::lock_guard<std::mutex> g(g_record_lock);
  g_records.push_back(std::move(entry));
  return KS_PROCEED;
}

const FuncStruct kServingFuncs[] = {
    {"t-open", Open, nullptr, 0},   {"t-docroot", Docroot, nullptr, 0}, {"t-clean", Clean, nullptr, 0},
    {"t-type", Type, nullptr, 0},   {"t-send", ServeFile, nullptr, 0},  {"t-record", Record, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

void RegisterServingFunctions() { func_init(kServingFuncs); }

int ServeFile(pblock* pb, Session* sn, Request* rq) {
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
  // From here on filebuf_close is the one release on both ways out; fd is not closed on its own.
  filebuf* fb = filebuf_open_fresh(fd, 16384, st);
  // A status set by an earlier step is kept; 200 is only the default.
  if (rq->status_num == 0) http_status(sn, rq, 200, nullptr);
  int rv = http_start_response(sn, rq);
  // A nonzero rv skips the body but is not treated as a failure: the buffer is still closed and
  // the caching step still runs. A failed send leaves before caching.
  if (rv == 0 && filebuf_buf2sd(fb, sn->csd) == IO_ERROR) {
    filebuf_close(fb);
    return KS_EXIT;
  }
  filebuf_close(fb);
  const char* cache = pblock_findval("cache", pb);
  bool may_cache = !cache || std::strcmp(cache, "no") != 0;
  if (may_cache && rq->request_is_cacheable && rq->cached_headers && rq->status_num == 200) {
    const char* uri = pblock_findval("uri", rq->reqpb);
    const char* host = pblock_findval("host", rq->headers);
    // Looking up first avoids inserting an entry that is already there. Whichever call gave the
    // entry, its use is given back once.
    accel_file_cache_entry_t* e = accel_file_cache_lookup_uri(uri, host, &sn->local_addr);
    if (!e) e = accel_file_cache_insert(uri, host, &sn->local_addr, path, rq);
    if (e) accel_file_cache_use_decrement(e);
  }
  return KS_PROCEED;
}

// Returns a copy made under the lock, so the caller can walk it while serving threads go on
// adding.
std::vector<std::string> RecordedRequests() {
  std::lock_guard<std::mutex> g(g_record_lock);
  return g_records;
}

void ClearRecordedRequests() {
  std::lock_guard<std::mutex> g(g_record_lock);
  g_records.clear();
}

void AddDirective(httpd_object* obj, const char* stage, std::initializer_list<const char*> kv) {
  pblock* pb = pblock_create(4);
  // Takes the list as name and value pairs; a last name without a value is ignored, so three
  // strings make one pair.
  for (auto it = kv.begin(); it + 1 < kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
  object_add_directive(directive_name2num(stage), pb, nullptr, obj);
}

bool ServingThreads::Start(const Options& options, std::string* error) {
  // Lets a running server be started again: its threads, listener and objects go before new ones
  // are made.
  Stop();
  _conf_setdefaults();
  conf_setGlobal("AcceptTimeout", std::to_string(options.accept_timeout).c_str());
  conf_globals.port = 0;
  net_init(0);
  accel_file_cache_internal_init();
  accel_file_cache_destroy(0);
  RegisterServingFunctions();
  if (options.funcs) func_init(options.funcs);
  os_ = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os_);
  if (options.build) options.build(obj);
  conf_globals.objset = os_;
  // Must match the name given to the object above. It points to a string literal, so nothing may
  // write through it.
  conf_globals.default_objname = const_cast<char*>("default");
  ClearRecordedRequests();
  // Port 0 lets the kernel choose a free port, which is read back below; no other process can take
  // it in between.
  listener_ = net_create_listener("127.0.0.1", 0);
  PRNetAddr addr;
  if (!listener_ || PR_GetSockName(listener_, &addr) != PR_SUCCESS) {
    if (error) *error = "cannot listen on a loopback port";
    Stop();
    return false;
  }
  port_ = ntohs(addr.inet.port);
  conf_globals.port = port_;
  // Stop has left this true, and Serve returns at once while it is, so it must be cleared before
  // the threads start.
  stop_ = false;
  connections_ = 0;
  for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { Serve(); });
  return true;
}

void ServingThreads::Stop() {
  stop_ = true;
  // The join comes before the listener is closed and the objects are freed, because Serve uses
  // both. A thread looks at stop_ only between connections, so a client that keeps its connection
  // open can hold up this call. A second Stop finds nothing left to do.
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (listener_) net_close(listener_);
  listener_ = nullptr;
  if (os_) {
    conf_globals.objset = nullptr;
    objset_free(os_);
    os_ = nullptr;
    accel_file_cache_destroy(0);
  }
}

// One connection after another; the requests of a kept connection in turn.
// The accept waits briefly so that Stop is seen.
void ServingThreads::Serve() {
  while (!stop_) {
    PRNetAddr peer;
    PRFileDesc* c = PR_Accept(listener_, &peer, PR_MillisecondsToInterval(50));
    if (!c) continue;
    // Counts connections, not requests: several requests on a kept connection add one.
    ++connections_;
    file_setinherit(c, 0);
    while (true) {
      Session* sn = session_create(c, reinterpret_cast<sockaddr_in*>(&peer));
      if (!sn) {
        PR_Close(c);
        break;
      }
      http_handle_session(sn);
      // Read before session_free, which ends the use of sn. When it is false the loop leaves c
      // alone; only a failed session_create makes this function close it.
      bool keep = sn->csd_open;
      session_free(sn);
      if (!keep) break;
    }
  }
}

// Returns all that arrives until the server closes, a read fails or one wait exceeds the time-out;
// on a kept connection that is usually the time-out. A failed connect gives "", just as an empty
// answer does.
std::string RawExchange(int port, const std::string& bytes, bool half_close, int timeout_seconds) {
  int fd = ConnectLoopback(port, timeout_seconds);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send ends only the sending; an answer the server gave early is still read.
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // test process.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  ssize_t n;
  // A signal ends a wait that has a receive time-out (EINTR) even when
  // nothing catches it. A program's end is signalled to the thread that
  // started it; when that thread has its signals blocked just then (as it
  // has for a moment while it starts one), the signal goes to another
  // thread of the process, such as this one.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Cuts after the first blank line and decodes nothing, so chunk sizes stay in the result. An
// answer whose headers never end gives "".
std::string AnswerBody(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

}  // namespace ks::testing
