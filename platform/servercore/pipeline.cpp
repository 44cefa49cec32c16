// The request pipeline: one request of a session through the object set.
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/html.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/shexp.h"
#include "platform/servercore/strdb.h"

namespace {

constexpr int kMaxRestarts = 10;

thread_local Request* t_current = nullptr;
thread_local Session* t_current_session = nullptr;

struct CurrentRequest {
  Request* saved_rq;
  Session* saved_sn;
  CurrentRequest(Session* sn, Request* rq) : saved_rq(t_current), saved_sn(t_current_session) {
    t_current = rq;
    t_current_session = sn;
  }
  ~CurrentRequest() {
    t_current = saved_rq;
    t_current_session = saved_sn;
  }
};

httpd_object* default_object(Request* rq) {
  const char* name = conf_globals.default_objname ? conf_globals.default_objname : "default";
  return objset_findbyname(name, nullptr, rq->os);
}

int run(directive& d, Session* sn, Request* rq) {
  const char* name = pblock_findval("fn", d.param);
  FuncPtr fn = func_find(name);
  if (!fn) {
    log_error(DEGREE_CONFIG, "pipeline", sn, rq, "cannot find function named %s",
              name ? name : "(none given)");
    return KS_ABORTED;
  }
  return ks::core::run_function(fn, d.param, sn, rq);
}

// AuthTrans and NameTrans: the first result other than -2 ends the stage.
int run_first(httpd_object* obj, int stage, Session* sn, Request* rq) {
  if (!obj) return KS_NOACTION;
  for (directive& d : obj->dt[stage]) {
    int rv = run(d, sn, rq);
    if (rv != KS_NOACTION) return rv;
  }
  return KS_NOACTION;
}

// PathCheck and ObjectType: every directive runs unless one fails.
int run_all(httpd_object* obj, int stage, Session* sn, Request* rq) {
  if (!obj) return KS_PROCEED;
  for (directive& d : obj->dt[stage]) {
    int rv = run(d, sn, rq);
    if (rv == KS_ABORTED || rv == KS_EXIT || rv == KS_RESTART) return rv;
  }
  return KS_PROCEED;
}

// Whether the directive's type condition (if any) matches the answer's type.
bool type_applies(directive& d, Request* rq) {
  const char* type = pblock_findval("type", d.param);
  if (!type) return true;
  const char* ct = pblock_findval("content-type", rq->srvhdrs);
  std::string media = ct ? ct : "";
  size_t semi = media.find(';');
  if (semi != std::string::npos) media.resize(semi);
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return shexp_casecmp(media.c_str(), type) == SHEXP_MATCH;
}

// Whether a directive's method pattern takes method m. A HEAD request is
// served by what serves GET.
bool method_takes(const char* pattern, const char* m) {
  if (shexp_cmp(m, pattern) == SHEXP_MATCH) return true;
  return std::strcmp(m, "HEAD") == 0 && shexp_cmp("GET", pattern) == SHEXP_MATCH;
}

bool service_applies(directive& d, Request* rq) {
  if (!type_applies(d, rq)) return false;
  const char* method = pblock_findval("method", d.param);
  if (!method) return true;
  const char* m = pblock_findval("method", rq->reqpb);
  return m && method_takes(method, m);
}

// The methods of HTTP/1.1 and its common extension; any other is answered
// 501 before a function sees it.
constexpr const char* kKnownMethods[] = {"GET",    "HEAD",  "POST",    "PUT",  "DELETE",
                                         "OPTIONS", "TRACE", "CONNECT", "PATCH"};

bool known_method(const char* m) {
  if (!m) return false;
  for (const char* k : kKnownMethods) {
    if (std::strcmp(m, k) == 0) return true;
  }
  return false;
}

// The methods the service functions of this resource take, for the Allow
// header of a 405: those of every directive whose type matches but whose
// method does not. Empty when no such directive exists.
std::string allowed_methods(httpd_object* obj, Request* rq) {
  if (!obj) return {};
  bool allowed[sizeof kKnownMethods / sizeof kKnownMethods[0]] = {};
  bool any = false;
  for (directive& d : obj->dt[STAGE_SERVICE]) {
    const char* method = pblock_findval("method", d.param);
    if (!method || !type_applies(d, rq)) continue;
    for (size_t i = 0; i < sizeof kKnownMethods / sizeof kKnownMethods[0]; ++i) {
      if (method_takes(method, kKnownMethods[i])) allowed[i] = any = true;
    }
  }
  std::string list;
  if (!any) return list;
  for (size_t i = 0; i < sizeof kKnownMethods / sizeof kKnownMethods[0]; ++i) {
    if (!allowed[i]) continue;
    if (!list.empty()) list += ", ";
    list += kKnownMethods[i];
  }
  return list;
}

int run_service(httpd_object* obj, Session* sn, Request* rq) {
  if (obj) {
    for (directive& d : obj->dt[STAGE_SERVICE]) {
      if (!service_applies(d, rq)) continue;
      int rv = run(d, sn, rq);
      if (rv != KS_NOACTION) return rv;
    }
  }
  // A method this resource does not take is the client's error, not the
  // configuration's: 405 naming the methods it takes, nothing logged.
  std::string allow = rq->status_num == 0 ? allowed_methods(obj, rq) : std::string();
  if (!allow.empty()) {
    pblock_replace("allow", allow.c_str(), rq->srvhdrs);
    http_status(sn, rq, 405, nullptr);
    return KS_ABORTED;
  }
  if (rq->status_num == 0) http_status(sn, rq, 500, nullptr);
  log_error(DEGREE_CONFIG, "service", sn, rq, "no service function answered the request");
  return KS_ABORTED;
}

const char* page_text(int code) {
  switch (code) {
    case 400: return "The server could not understand the request.";
    case 401: return "This resource needs a user name and password. Either none was given, or "
                     "the server did not accept them.";
    case 403: return "You are not allowed to access this resource.";
    case 404: return "The requested resource was not found on this server.";
    case 405: return "The request method is not allowed for this resource.";
    case 408: return "The server stopped waiting for the request.";
    case 413: return "The request body is too large.";
    case 414: return "The requested address is too long.";
    case 501: return "The server does not implement what the request asks for.";
    case 503: return "The server cannot answer at the moment. Please try again later.";
    case 505: return "The server speaks HTTP/1.0 and HTTP/1.1 only.";
    default: return code >= 500 ? "The server met an error and could not complete the request."
                                : "The request could not be completed.";
  }
}

// The core's own answer for a status without an Error function.
int default_page(Session* sn, Request* rq) {
  if (rq->senthdrs) return KS_PROCEED;
  int code = rq->status_num ? rq->status_num : 500;
  const char* status = pblock_findval("status", rq->srvhdrs);
  std::string reason = status && std::strlen(status) > 4 ? status + 4 : http_reason_phrase(code);
  // Headers of the failed answer do not describe this page.
  static const char* const kDrop[] = {"content-type", "content-length", "content-range",
                                      "accept-ranges", "transfer-encoding", "content-encoding",
                                      nullptr};
  for (const char* const* h = kDrop; *h; ++h) {
    while (pb_param* pp = pblock_remove(*h, rq->srvhdrs)) param_free(pp);
  }
  if (code != 304) {
    while (pb_param* pp = pblock_remove("last-modified", rq->srvhdrs)) param_free(pp);
  }
  std::string body;
  if (code != 304 && code != 204 && code >= 200) {
    std::string title = std::to_string(code) + " " + ks::base::HtmlEscape(reason);
    body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" +
           ks::base::HtmlEscape(reason) + "</h1>\n<p>";
    const char* url = pblock_findval("location", rq->srvhdrs);
    if (!url) url = pblock_findval("url", rq->vars);
    if (code >= 300 && code < 400 && url) {
      body += "The resource is at <a href=\"" + ks::base::HtmlEscape(url) + "\">" + ks::base::HtmlEscape(url) + "</a>.";
    } else {
      body += page_text(code);
    }
    body += "</p>\n</body></html>\n";
    pblock_nvinsert("content-type", "text/html; charset=utf-8", rq->srvhdrs);
  }
  pblock_nninsert("content-length", static_cast<int>(body.size()), rq->srvhdrs);
  int rv = http_start_response(sn, rq);
  if (rv == -1) return KS_EXIT;
  if (rv == 0 && !body.empty() &&
      net_write(sn->csd, body.data(), static_cast<int>(body.size())) != static_cast<int>(body.size())) {
    return KS_EXIT;
  }
  return KS_PROCEED;
}

int run_error(httpd_object* obj, Session* sn, Request* rq) {
  if (rq->status_num == 0) http_status(sn, rq, 500, nullptr);
  if (rq->senthdrs) return KS_PROCEED;  // too late for another answer
  const char* status = pblock_findval("status", rq->srvhdrs);
  const char* reason = status && std::strlen(status) > 4 ? status + 4 : "";
  if (obj) {
    for (directive& d : obj->dt[STAGE_ERROR]) {
      const char* code = pblock_findval("code", d.param);
      const char* r = pblock_findval("reason", d.param);
      bool match = (code && std::atoi(code) == rq->status_num) || (r && strcasecmp(r, reason) == 0);
      if (!match) continue;
      int rv = run(d, sn, rq);
      if (rv == KS_PROCEED || rv == KS_EXIT || rv == KS_RESTART) return rv;
      break;  // the first matching function failed: the core answers
    }
  }
  return default_page(sn, rq);
}

void run_addlog(httpd_object* obj, Session* sn, Request* rq) {
  if (!obj) return;
  for (directive& d : obj->dt[STAGE_ADDLOG]) run(d, sn, rq);
}

// One pass from AuthTrans to Service (or Error); returns the last result.
int run_once(httpd_object* obj, Session* sn, Request* rq) {
  int rv = run_first(obj, STAGE_AUTHTRANS, sn, rq);
  if (rv == KS_ABORTED) return run_error(obj, sn, rq);
  if (rv == KS_EXIT || rv == KS_RESTART) return rv;

  rv = run_first(obj, STAGE_NAMETRANS, sn, rq);
  if (rv == KS_NOACTION) {
    if (rq->status_num == 0) http_status(sn, rq, 404, nullptr);
    return run_error(obj, sn, rq);
  }
  if (rv == KS_ABORTED) return run_error(obj, sn, rq);
  if (rv == KS_EXIT || rv == KS_RESTART) return rv;
  if (const char* ppath = pblock_findval("ppath", rq->vars)) pblock_replace("path", ppath, rq->vars);

  for (int stage : {STAGE_PATHCHECK, STAGE_OBJECTTYPE}) {
    rv = run_all(obj, stage, sn, rq);
    // The ACLs the path checks gathered decide before anything is served.
    if (rv == KS_PROCEED && stage == STAGE_PATHCHECK) rv = ks::core::acl_check_request(sn, rq);
    if (rv == KS_ABORTED) return run_error(obj, sn, rq);
    if (rv == KS_EXIT || rv == KS_RESTART) return rv;
  }

  rv = run_service(obj, sn, rq);
  if (rv == KS_ABORTED) return run_error(obj, sn, rq);
  return rv;
}

// Prepares the request for another pass at the URI request_restart_internal set.
bool apply_restart(Session* sn, Request* rq) {
  if (rq->senthdrs || !rq->restart_uri || ++rq->restarts > kMaxRestarts) return false;
  std::string uri = rq->restart_uri;
  std::free(rq->restart_uri);
  rq->restart_uri = nullptr;
  std::string query;
  bool has_query = false;
  size_t q = uri.find('?');
  if (q != std::string::npos) {
    query = uri.substr(q + 1);
    uri.resize(q);
    has_query = true;
  }
  if (uri.empty() || uri[0] != '/') return false;
  pblock_replace("uri", uri.c_str(), rq->reqpb);
  while (pb_param* pp = pblock_remove("query", rq->reqpb)) param_free(pp);
  if (has_query) pblock_nvinsert("query", query.c_str(), rq->reqpb);
  // The new request reads what is there: it is a GET (or stays a HEAD).
  const char* m = pblock_findval("method", rq->reqpb);
  if (!m || std::strcmp(m, "HEAD") != 0) pblock_replace("method", "GET", rq->reqpb);
  if (rq->restart_headers) {
    pblock_free(rq->headers);
    rq->headers = rq->restart_headers;
    rq->restart_headers = nullptr;
  }
  pblock_free(rq->vars);
  rq->vars = pblock_create(8);
  pblock_free(rq->srvhdrs);
  rq->srvhdrs = pblock_create(8);
  pblock_nvinsert("ppath", uri.c_str(), rq->vars);
  rq->status_num = 0;
  rq->request_is_cacheable = 1;
  ACL_ListDestroy(nullptr, rq->acllist);
  rq->acllist = nullptr;
  rq->aclstate = 0;
  (void)sn;
  return true;
}

// Whether closing now may leave input unread, so that the close would reset
// the connection and the answer with it: bytes read and not used (requests
// sent after this one), a declared request body (the client may still be
// sending it), or bytes the system holds for the connection already.
bool input_may_be_unread(Session* sn, Request* rq) {
  if (!sn->csd_open || !sn->csd) return false;
  if (sn->inbuf && sn->inbuf->pos < sn->inbuf->cursize) return true;
  const char* length = pblock_findval("content-length", rq->headers);
  if (length && std::strtoll(length, nullptr, 10) > 0) return true;
  int fd = net_native(sn->csd);
  int waiting = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Closes the client connection. staged: the client may still be sending
// (the rest of an oversized head, a body, its next requests), and input
// that comes after a plain close resets the connection, which can destroy
// the answer on its way: the connection is closed in stages
// (net_close_staged).
void close_connection(Session* sn, bool staged = false) {
  if (sn->csd_open && sn->csd) {
    // Closing releases the connection's state the session points into.
    if (sn->conn) {
      sn->conn = nullptr;
      sn->clauth = nullptr;
    }
    if (staged) {
      net_close_staged(sn->csd);
    } else {
      net_close(sn->csd);
    }
  }
  sn->csd_open = 0;
}

}  // namespace

namespace ks::core {
Request* current_request() { return t_current; }
Session* current_session() { return t_current_session; }
}  // namespace ks::core

Request* request_restart_internal(const char* uri, pblock* headers) {
  Request* rq = t_current;
  if (!rq || !uri) {
    pblock_free(headers);
    return nullptr;
  }
  std::free(rq->restart_uri);
  rq->restart_uri = system_strdup(uri);
  pblock_free(rq->restart_headers);
  rq->restart_headers = headers;
  return rq;
}

char* servact_translate_uri(const char* uri, Session* sn) {
  if (!uri) return nullptr;
  Request* rq = request_create();
  if (!rq) return nullptr;
  rq->os = conf_globals.objset;
  if (Request* cur = t_current) {
    rq->os = cur->os;
    pblock_copy(cur->headers, rq->headers);
    if (const char* m = pblock_findval("method", cur->reqpb)) pblock_nvinsert("method", m, rq->reqpb);
  }
  pblock_nvinsert("uri", uri, rq->reqpb);
  pblock_nvinsert("ppath", uri, rq->vars);
  char* result = nullptr;
  {
    CurrentRequest scope(sn, rq);
    httpd_object* obj = default_object(rq);
    if (run_first(obj, STAGE_NAMETRANS, sn, rq) == KS_PROCEED) {
      if (const char* p = pblock_findval("ppath", rq->vars)) result = system_strdup(p);
    }
  }
  request_free(rq);
  return result;
}

void http_handle_session(Session* sn) {
  if (!sn) return;
  Request* rq = request_create();
  if (!rq) {
    close_connection(sn);
    return;
  }
  rq->os = conf_globals.objset;
  CurrentRequest scope(sn, rq);
  ks::core::ClientClock clock;
  if (sn->inbuf) {
    int timeout = conf_getint("AcceptTimeout", 30);
    sn->inbuf->rdtmout = timeout > 0 ? timeout : 30;
  }

  int parsed = ks::core::http_parse_request(sn, rq);
  if (parsed == -1) {
    close_connection(sn);
    request_free(rq);
    return;
  }
  // What is read from the client from here on is the request's body.
  clock.BodyBegins(sn->csd);
  // A client that asked to keep the connection may have sent its next
  // requests already.
  const bool may_pipeline = parsed == 0 && rq->keep_alive;
  int result = KS_PROCEED;
  httpd_object* obj = default_object(rq);
  if (parsed != 0) {
    // A request the core refuses before any function runs.
    rq->keep_alive = 0;
    http_status(sn, rq, parsed, nullptr);
    if (!pblock_find("method", rq->reqpb)) pblock_nvinsert("method", "GET", rq->reqpb);
    result = default_page(sn, rq);
    ks::core::flush_pending_head();
    if (pblock_find("clf-request", rq->reqpb)) run_addlog(obj, sn, rq);
  } else {
    const char* lang = pblock_findval("accept-language", rq->headers);
    SetLanguage(LANG_CLIENT, lang);
    if (!known_method(pblock_findval("method", rq->reqpb))) {
      // No function sees a method the server does not implement, and
      // nothing is logged: anyone could fill the error log with them.
      http_status(sn, rq, 501, nullptr);
      result = default_page(sn, rq);
    } else if (!obj) {
      log_error(DEGREE_FAILURE, "http_handle_session", sn, rq, "no object named %s to run",
                conf_globals.default_objname ? conf_globals.default_objname : "default");
      http_status(sn, rq, 500, nullptr);
      result = default_page(sn, rq);
    } else {
      while (true) {
        result = run_once(obj, sn, rq);
        if (result != KS_RESTART) break;
        if (!apply_restart(sn, rq)) {
          log_error(DEGREE_FAILURE, "http_handle_session", sn, rq,
                    "internal restart refused (too many restarts, a response already started, or "
                    "no valid URI)");
          rq->keep_alive = 0;
          http_status(sn, rq, 500, nullptr);
          result = default_page(sn, rq);
          break;
        }
      }
    }
    if (result == KS_PROCEED && !rq->senthdrs) {
      // A function proceeded without answering.
      http_status(sn, rq, 500, nullptr);
      result = default_page(sn, rq);
    }
    // The answer is complete before the logs are written.
    ks::core::flush_pending_head();
    run_addlog(obj, sn, rq);
    SetLanguage(LANG_CLIENT, nullptr);
  }
  ks::core::flush_pending_head();
  child_status2(rq->status_num ? rq->status_num : 200, rq->bytes_sent);

  bool keep = result != KS_EXIT && rq->keep_alive && rq->senthdrs && rq->body_known &&
              (rq->body_length < 0 || rq->bytes_sent == rq->body_length);
  if (keep && sn->csd_open) {
    sn->csd_open = 1;
  } else {
    // The client may still be sending when the core refused its head (the
    // rest of an oversized head, a body it announced in a way the core does
    // not take), when input is left unread, or when it asked to keep the
    // connection (its next request may be on its way): the connection is
    // closed in stages. One that gave the connection up (a failed send) or
    // that asked for the close, with nothing unread, is closed at once.
    bool still_sending = (rq->status_num >= 400 && parsed != 0) || (may_pipeline && result != KS_EXIT);
    close_connection(sn, still_sending || input_may_be_unread(sn, rq));
  }
  request_free(rq);
}
