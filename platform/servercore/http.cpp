// Statuses, response heads, file information, CGI variables, URLs and the
// request-aware error log.
#include "platform/servercore/http.h"

#include <arpa/inet.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/version.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

std::atomic<int> g_keepalive_timeout{-1};  // -1: the KeepAliveTimeout setting
// Loaded once into a local before it is tested and called, so a change from another thread cannot
// slip a null in between.
std::atomic<bool (*)(Session*)> g_keep_judge{nullptr};

struct Reason {
  int code;
  const char* text;
};
const Reason kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {500, "Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// Appends a header name as written on the wire: "content-type" ->
// "Content-Type".
void append_wire_name(std::string* out, const char* name) {
  // The string already holds the earlier part of the head, so the place where this name starts is
  // kept for the comparison at the end.
  size_t start = out->size();
  bool up = true;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    if (up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *out += c;
    up = c == '-';
  }
  // The rule of one capital after each hyphen turns "www-authenticate" into "Www-Authenticate";
  // this is the one name put right afterwards.
  if (out->compare(start, std::string::npos, "Www-Authenticate") == 0) out->replace(start, 3, "WWW");
}

// Header values never carry control characters into the head: in a
// Location they are percent-encoded, elsewhere replaced by a blank.
void append_safe_value(std::string* out, const char* name, const char* value) {
  // The comparison is exact, so it relies on response headers being stored under lower-case names.
  bool location = std::strcmp(name, "location") == 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    // A line feed would end the header line and let the rest of the value pass as a header of its
    // own. "a\nb" becomes "a%0Ab" in a Location and "a b" elsewhere. Tab counts as a control
    // character here; bytes from 0x80 up go through unchanged.
    if (*p < 0x20 || *p == 0x7f) {
      if (location) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", *p);
        *out += hex;
      } else {
        *out += ' ';
      }
    } else {
      *out += static_cast<char>(*p);
    }
  }
}

// The Date header's text, made once a second per thread.
const char* date_text(time_t now) {
  // Being per thread, the buffer needs no lock. The returned pointer stays valid, but a later call
  // on the same thread may overwrite the text, so callers copy it at once.
  thread_local time_t t_second = -1;
  thread_local char t_text[32];
  if (now != t_second) {
    util_http_date(now, t_text);
    t_second = now;
  }
  return t_text;
}

// Characters never valid in a URL are escaped; '%' and reserved characters
// are left to the caller.
void append_url_part(std::string* out, const char* s) {
  static const char kUnsafe[] = " \"<>\\^`{|}";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // "a b" becomes "a%20b", while an existing "%20" stays as it is, so text that is already
    // escaped is not escaped twice. The loop stops at the NUL, so strchr never gets to match its
    // own terminator.
    if (*p <= 0x20 || *p >= 0x7f || std::strchr(kUnsafe, *p)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", *p);
      *out += hex;
    } else {
      *out += static_cast<char>(*p);
    }
  }
}

// Decides whether a client's Host value may be copied into a URL. It looks at length and
// characters only, so a port and IPv6 brackets pass, as in "[::1]:8080"; a slash, a blank or "@"
// does not.
bool valid_host(const char* h) {
  if (!h || !*h || std::strlen(h) > 255) return false;
  for (const char* p = h; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && !std::strchr(".-:[]_", c)) return false;
  }
  return true;
}

char* dup_string(const std::string& s) { return system_strdup(s.c_str()); }

}  // namespace

const char* http_reason_phrase(int code) {
  for (const Reason& r : kReasons) {
    if (r.code == code) return r.text;
  }
  return "Unknown Reason";
}

int http_status(Session*, Request* rq, int code, const char* reason) {
  if (!rq) return -1;
  // The status line needs three digits. A code such as 99 or 1000 becomes 500 before the phrase is
  // looked up, so number and phrase agree.
  if (code < 100 || code > 999) code = 500;
  rq->status_num = code;
  std::string r = reason && *reason ? reason : http_reason_phrase(code);
  for (char& c : r) {
    // The phrase may come from a caller; a line break in it would split the status line, so
    // control characters become blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  char num[8];
  std::snprintf(num, sizeof num, "%d ", code);
  // Replacing rather than inserting lets a later status override an earlier one. The stored text,
  // such as "404 Not Found", is what http_start_response puts straight after "HTTP/1.1 ".
  pblock_replace("status", (num + r).c_str(), rq->srvhdrs);
  return 0;
}

// Negative values are stored as 0 because -1 is reserved for "use the setting"; after the first
// call here the setting is no longer consulted.
void http_set_keepalive_timeout(int seconds) { g_keepalive_timeout.store(seconds < 0 ? 0 : seconds); }

void http_set_keep_judge(bool (*judge)(Session* sn)) { g_keep_judge.store(judge); }

int http_get_keepalive_timeout() {
  int t = g_keepalive_timeout.load();
  // A 0 stored by http_set_keepalive_timeout is returned and means off, unlike a 0 in the
  // settings. A negative setting is returned as it is and also fails the "> 0" test in
  // http_start_response.
  if (t >= 0) return t;
  int s = conf_getint("KeepAliveTimeout", 30);
  return s == 0 ? 30 : s;  // 0 in the settings means the default
}

int http_set_allowed_methods() { return 0; }

int http_start_response(Session* sn, Request* rq) {
  if (!sn || !rq) return -1;
  // The head goes out once; a further call changes nothing.
  if (rq->senthdrs) return 0;
  // Besides supplying 200, this makes sure that a "status" entry exists, since its text is read on
  // the next line and copied into the head.
  if (rq->status_num == 0) http_status(sn, rq, 200, nullptr);
  const char* status = pblock_findval("status", rq->srvhdrs);
  const char* method = pblock_findval("method", rq->reqpb);
  int code = rq->status_num;
  bool no_body = (method && std::strcmp(method, "HEAD") == 0) || code == 304 || code == 204 ||
                 (code >= 100 && code < 200);

  // 3xx: Location from vars "url" unless a function set it.
  if (code >= 300 && code < 400 && !pblock_find("location", rq->srvhdrs)) {
    if (const char* url = pblock_findval("url", rq->vars)) pblock_nvinsert("location", url, rq->srvhdrs);
  }

  const char* cl = pblock_findval("content-length", rq->srvhdrs);
  long long length = -1;
  if (cl) {
    char* end;
    long long n = std::strtoll(cl, &end, 10);
    // The whole text must be a number that is not negative. "12a", an empty value or "-1" leaves
    // length at -1, the mark for unknown.
    if (end != cl && *end == '\0' && n >= 0) length = n;
  }
  // A response without a body has a known end even when no length was given. With an unknown
  // length the client can tell the end just by the close, so the connection cannot be kept.
  rq->body_known = no_body || length >= 0;
  rq->body_length = no_body ? 0 : length;
  // Bytes read after the head are the connection's next requests
  // (pipelining): they stay in its input buffer for the next session.
  bool keep = rq->keep_alive && rq->body_known && http_get_keepalive_timeout() > 0;
  if (keep) {
    // Asked last, when all other conditions already hold, and before the head is built, because
    // the answer decides the Connection line.
    if (bool (*judge)(Session*) = g_keep_judge.load()) keep = judge(sn);
  }
  rq->keep_alive = keep;

  // The head, and at the same time the part of it the file cache keeps
  // (everything but Date, Connection and the closing empty line).
  thread_local std::string head;
  // Clearing keeps the string's memory, so later responses on this thread seldom need to allocate.
  head.clear();
  head += "HTTP/1.1 ";
  head += status;
  head += "\r\nServer: ";
  head += conf_globals.server_id ? conf_globals.server_id : ks::base::kServerVersion;
  head += "\r\n";
  // date_at and lines_at enclose the Date line, so that the cached copy can be joined from the
  // text before and after it.
  size_t date_at = head.size();
  head += "Date: ";
  head += date_text(ft_time());
  head += "\r\n";
  size_t lines_at = head.size();
  for (pb_param* pp : rq->srvhdrs->params) {
    // These four are written by this function itself; copying them from srvhdrs would send them
    // twice.
    if (std::strcmp(pp->name, "status") == 0 || std::strcmp(pp->name, "connection") == 0 ||
        std::strcmp(pp->name, "date") == 0 || std::strcmp(pp->name, "server") == 0) {
      continue;
    }
    append_wire_name(&head, pp->name);
    head += ": ";
    append_safe_value(&head, pp->name, pp->value);
    head += "\r\n";
  }
  size_t lines_end = head.size();
  if (keep) {
    // HTTP/1.1 keeps connections by default, so the line is needed only for older clients
    // (protocol_num 100 for HTTP/1.0).
    if (rq->protocol_num < 101) head += "Connection: keep-alive\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  head += "\r\n";

  // HEAD is left out, and so is any status but 200: the cached head must suit a full answer to a
  // plain GET.
  if (rq->request_is_cacheable && code == 200 && method && std::strcmp(method, "GET") == 0) {
    std::free(rq->cached_headers);
    // With date_at 50, lines_at 87 and lines_end 150, the copy takes 50 + 63 = 113 bytes and skips
    // the 37 of the Date line.
    size_t n = date_at + (lines_end - lines_at);
    rq->cached_headers = static_cast<char*>(std::malloc(n + 1));
    if (rq->cached_headers) {
      std::memcpy(rq->cached_headers, head.data(), date_at);
      std::memcpy(rq->cached_headers + date_at, head.data() + lines_at, lines_end - lines_at);
      rq->cached_headers[n] = '\0';
      rq->cached_headers_len = static_cast<int>(n);
    } else {
      // Without memory the response still goes out; it just leaves no head for the cache.
      rq->cached_headers_len = 0;
    }
  }

  // Set before the write, so that a failed attempt is not followed by a second head on the same
  // connection.
  rq->senthdrs = 1;
  // Holding the head back works only for the request this thread's pipeline is running. Other
  // requests, and a failed allocation, fall through to the direct write below.
  if (ks::core::current_request() == rq && ks::core::current_session() == sn && sn->csd) {
    // A request of the pipeline: the head waits for the first body bytes,
    // so that both leave in one write (or for the end of the request).
    std::free(rq->pending_head);
    rq->pending_head = static_cast<char*>(std::malloc(head.size()));
    if (rq->pending_head) {
      std::memcpy(rq->pending_head, head.data(), head.size());
      rq->pending_head_len = static_cast<int>(head.size());
      return no_body ? -2 : 0;
    }
  }
  // The head is not body: written without being counted.
  int rv = ks::core::net_write_raw(sn->csd, head.data(), static_cast<int>(head.size()));
  // A partly written head leaves the connection in the middle of a message, so it must not carry
  // another response.
  if (rv != static_cast<int>(head.size())) {
    rq->keep_alive = 0;
    return -1;
  }
  return no_body ? -2 : 0;
}

int http_set_finfo(Session* sn, Request* rq, const struct stat* finfo) {
  if (!rq || !finfo) return -1;
  char date[32];
  util_http_date(finfo->st_mtime, date);
  pblock_replace("last-modified", date, rq->srvhdrs);
  // to_chars writes no NUL, so its limit leaves one byte free for it; a 64-bit number takes at
  // most 20 characters.
  char len[24];
  *std::to_chars(len, len + sizeof len - 1, static_cast<long long>(finfo->st_size)).ptr = '\0';
  pblock_replace("content-length", len, rq->srvhdrs);
  const char* ims = pblock_findval("if-modified-since", rq->headers);
  // A status set earlier, such as 404 with a file as its page, must not turn into 304.
  if (ims && (rq->status_num == 0 || rq->status_num == 200)) {
    time_t t;
    // The times must be equal, not merely "not newer": for a file changed at 10:00:05, a header
    // naming 10:00:06 still gets the full response. The -1 tells the caller to send no file.
    if (util_http_date_parse(ims, &t) == 0 && t == finfo->st_mtime) {
      http_status(sn, rq, 304, nullptr);
      return -1;
    }
  }
  return 0;
}

char** http_hdrs2env(pblock* headers) {
  int pos = 0;
  // Sized by the number of headers, as one header adds at most one variable; pos is the next free
  // slot.
  char** env = util_env_create(nullptr, pblock_count(headers), &pos);
  if (!env) return nullptr;
  if (headers) {
    for (pb_param* pp : headers->params) {
      const char* n = pp->name;
      // The password travels in Authorization; Proxy headers would let a
      // client set the HTTP_PROXY of the program.
      if (strcasecmp(n, "authorization") == 0 || strncasecmp(n, "proxy", 5) == 0) continue;
      std::string var;
      if (strcasecmp(n, "content-length") == 0) {
        var = "CONTENT_LENGTH";
      } else if (strcasecmp(n, "content-type") == 0) {
        var = "CONTENT_TYPE";
      } else {
        var = "HTTP_";
        bool ok = true;
        for (const char* p = n; *p; ++p) {
          unsigned char c = static_cast<unsigned char>(*p);
          if (c == '-') {
            var += '_';
          } else if (std::isalnum(c)) {
            var += static_cast<char>(std::toupper(c));
          } else {
            // Names with other characters are dropped rather than mapped, since "x_user" and
            // "x-user" would otherwise both become HTTP_X_USER.
            ok = false;
          }
        }
        if (!ok) continue;
      }
      if (util_env_find(env, var.c_str())) continue;  // the first one counts
      env[pos++] = util_env_str(var.c_str(), pp->value);
      // The list is closed after every entry because util_env_find walks it for the next header.
      env[pos] = nullptr;
    }
  }
  return env;
}

namespace {

std::string base_url(const char* host, int port, bool secure) {
  std::string url = secure ? "https://" : "http://";
  url += host;
  if (port > 0 && port != (secure ? 443 : 80)) {
    url += ':';
    url += std::to_string(port);
  }
  return url;
}

}  // namespace

char* http_uri2url(const char* prefix, const char* suffix) {
  const char* host = conf_globals.host_name;
  std::string url = base_url(host && *host ? host : "localhost", conf_globals.port,
                             conf_globals.security != 0);
  append_url_part(&url, prefix ? prefix : "");
  append_url_part(&url, suffix ? suffix : "");
  return dup_string(url);
}

char* http_uri2url_dynamic(const char* prefix, const char* suffix, Session* sn, Request* rq) {
  bool secure = sn ? (sn->ssl || conf_globals.security) : conf_globals.security != 0;
  const char* host = rq ? pblock_findval("host", rq->headers) : nullptr;
  std::string url;
  // The Host value already carries any port the client used, so none is added. A missing or unfit
  // value falls back to the configured name.
  if (valid_host(host)) {
    url = (secure ? "https://" : "http://") + std::string(host);
  } else {
    int p = conf_globals.port;
    // The port the connection came in on beats the configured one; sin_port is in network byte
    // order, hence ntohs.
    if (sn && sn->local_addr.sin_port) p = ntohs(sn->local_addr.sin_port);
    const char* h = conf_globals.host_name;
    url = base_url(h && *h ? h : "localhost", p, secure);
  }
  append_url_part(&url, prefix ? prefix : "");
  append_url_part(&url, suffix ? suffix : "");
  return dup_string(url);
}

int log_error(int degree, const char* fn, Session* sn, Request* rq, const char* fmt, ...) {
  // Session and request may both be null; what is not known goes on to ereport_write as null.
  const char* ip = sn ? pblock_findval("ip", sn->client) : nullptr;
  const char* method = rq ? pblock_findval("method", rq->reqpb) : nullptr;
  const char* uri = rq ? pblock_findval("uri", rq->reqpb) : nullptr;
  va_list ap;
  va_start(ap, fmt);
  int r = ks::core::ereport_write(degree, fn, ip, method, uri, fmt, ap);
  va_end(ap);
  return r;
}
