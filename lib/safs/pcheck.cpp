// Path checks (see pcheck.h).
#include "lib/safs/pcheck.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/shexp.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"
#include "security/lib/ssl/ssl.h"

namespace {

// Examines the translated file path in the request variable "path" and lets the request pass,
// changes it, or ends it with an error, a redirect or a login challenge. KS_NOACTION means that a
// check did not apply, KS_PROCEED that it was done, KS_ABORTED that the request ends here. The
// functions share no state of their own; they work together through the request's parameter
// blocks. Index search, path-info splitting and denial with a substitute file replace "path", so a
// check that runs afterwards sees the new file, and the order of the directives matters.
const char* path_of(Request* rq) { return pblock_findval("path", rq->vars); }

// The parameter "path" given and not matching the request's path.
bool path_excluded(pblock* pb, Request* rq) {
  // Without the parameter no request is excluded. With it, a request that has no path yet counts
  // as excluded.
  const char* want = pblock_findval("path", pb);
  if (!want) return false;
  const char* path = path_of(rq);
  return !path || shexp_cmp(path, want) != SHEXP_MATCH;
}

}  // namespace

// Adds no separator, so dir must bring its own '/'. buf must hold both texts and the terminator:
// "/a/" and "b" need 5 bytes.
char* _make_path(const char* dir, const char* name, char* buf) {
  std::strcpy(buf, dir);
  std::strcat(buf, name);
  return buf;
}

int pcheck_uri_clean(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* path = path_of(rq);
  // A missing or empty path is nothing to judge, which also makes path[0] below a real character.
  if (!path || !*path) return KS_NOACTION;
  if (path[0] != '/') {
    log_error(DEGREE_NOTICE, "unix-uri-clean", sn, rq, "not full path: %s", path);
    return KS_ABORTED;
  }
  if (util_uri_is_evil(path)) {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  return KS_PROCEED;
}

int pcheck_find_index(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* names = pblock_findval("index-names", pb);
  if (!names) {
    log_error(DEGREE_NOTICE, "find-index", sn, rq, "missing parameter (flist)");
    return KS_ABORTED;
  }
  const char* query = pblock_findval("query", rq->reqpb);
  const char* method = pblock_findval("method", rq->reqpb);
  // This query declines before the directory is looked at, so neither the redirect nor an index
  // file answers it.
  if (query && std::strcmp(query, "properties") == 0) return KS_NOACTION;
  // HEAD is answered by what answers GET.
  if (!method || (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)) return KS_NOACTION;
  const char* p = path_of(rq);
  if (!p) return KS_NOACTION;
  std::string path = p;
  struct stat* st = request_stat_path(path.c_str(), rq);
  if (!st || !S_ISDIR(st->st_mode)) return KS_NOACTION;
  // A directory needs its final '/' before an index can be served: relative links in the page
  // would otherwise resolve against the parent, and path + name below would run together. The
  // client is sent to the same URI with '/' added.
  if (path.empty() || path.back() != '/') {
    const char* uri = pblock_findval("uri", rq->reqpb);
    char* url = http_uri2url_dynamic(uri ? uri : "", "/", sn, rq);
    pblock_replace("url", url, rq->vars);
    std::free(url);
    http_status(sn, rq, 302, nullptr);
    return KS_ABORTED;
  }
  std::string list = names;
  size_t at = 0;
  // For "a,b" (size 2 + 1 = 3) the first pass takes "a" and sets at = 2; the second finds no
  // comma, takes "b" and sets at = 4, which ends the loop. Empty names, as after a trailing comma,
  // are skipped.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (name.empty()) continue;
    std::string candidate = path + name;
    if (conf_globals.accept_language) {
      if (char* variant = lang_acceptlang_file(candidate.c_str())) {
        candidate = variant;
        std::free(variant);
        // The file now depends on the client's languages, so the result must not be reused, and
        // this stays so for the names still to be tried.
        rq->directive_is_cacheable = 0;
      }
    }
    struct stat cst;
    if (system_stat(candidate.c_str(), &cst) == 0 && S_ISREG(cst.st_mode)) {
      pblock_replace("path", candidate.c_str(), rq->vars);
      const char* uri = pblock_findval("uri", rq->reqpb);
      // luri gets the configured name and not the language variant, so it names the index page as
      // the client would ask for it.
      pblock_replace("luri", (std::string(uri ? uri : "") + name).c_str(), rq->reqpb);
      return KS_PROCEED;
    }
  }
  return KS_NOACTION;
}

int pcheck_require_auth(pblock* pb, Session* sn, Request* rq) {
  if (path_excluded(pb, rq)) return KS_NOACTION;
  // Access depends on who is asking, so the result can't be reused for another request. An
  // excluded path returns earlier and leaves the flag as it was.
  rq->directive_is_cacheable = 0;
  const char* type = pblock_findval("auth-type", pb);
  if (!type) {
    log_error(DEGREE_CONFIG, "require-auth", sn, rq, "required parameter missing (auth-type)");
    return KS_ABORTED;
  }
  const char* rq_type = pblock_findval("auth-type", rq->vars);
  if (rq_type && strcasecmp(rq_type, type) == 0) {
    const char* want_user = pblock_findval("auth-user", pb);
    const char* user = pblock_findval("auth-user", rq->vars);
    bool user_ok = !want_user || !user || shexp_cmp(user, want_user) == SHEXP_MATCH;
    const char* want_group = pblock_findval("auth-group", pb);
    const char* group = pblock_findval("auth-group", rq->vars);
    bool group_ok = !want_group || (group && shexp_cmp(group, want_group) == SHEXP_MATCH);
    if (user_ok && group_ok) return KS_PROCEED;
  }
  // The realm is needed just for the challenge, so its absence is reported only when a request has
  // not been let through above.
  const char* realm = pblock_findval("realm", pb);
  if (!realm) {
    log_error(DEGREE_CONFIG, "require-auth", sn, rq, "missing parameter (realm)");
    return KS_ABORTED;
  }
  std::string t(type, std::min<size_t>(std::strlen(type), 255));
  // Type and realm together are cut to 256 characters. t has at most 255, so room is at least 1
  // and can't wrap below zero; for "basic" it is 251.
  size_t room = 256 - t.size();
  std::string r(realm, std::min(std::strlen(realm), room));
  // A realm is a quoted string: quotes and backslashes inside it are escaped.
  std::string quoted;
  // Escaping comes after the cut, so the cut can't separate a backslash from the character it
  // protects. The finished header may therefore be longer than 256.
  for (char c : r) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  pblock_replace("www-authenticate", (t + " realm=\"" + quoted + "\"").c_str(), rq->srvhdrs);
  http_status(sn, rq, 401, nullptr);
  return KS_ABORTED;
}

int pcheck_find_path(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* p = path_of(rq);
  // An existing path-info means that the path has already been split, and a second split would
  // overwrite it.
  if (!p || pblock_find("path-info", rq->vars)) return KS_NOACTION;
  std::string path = p;
  struct stat st;
  if (system_stat(path.c_str(), &st) == 0) return KS_NOACTION;
  // Shortens the path from the right until something exists. For "/docs/run/a/b" with a regular
  // file "/docs/run", "/docs/run/a" fails, then "/docs/run" becomes path and "/a/b" path-info. The
  // test slash > 0 stops at the root and keeps slash - 1 from wrapping.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    std::string prefix = path.substr(0, slash);
    if (system_stat(prefix.c_str(), &st) != 0) continue;
    // The nearest existing prefix decides: if it is a directory, the rest is simply missing and
    // there is no file to hand path-info to.
    if (!S_ISREG(st.st_mode)) return KS_NOACTION;
    pblock_replace("path", prefix.c_str(), rq->vars);
    pblock_replace("path-info", path.c_str() + slash, rq->vars);
    return KS_PROCEED;
  }
  return KS_NOACTION;
}

int pcheck_deny_existence(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (path_excluded(pb, rq)) return KS_NOACTION;
  const char* path = path_of(rq);
  log_error(DEGREE_SECURITY, "deny-existence", sn, rq, "denying existence of %s", path ? path : "");
  // With a bong-file the denial is answered by that file in place of the requested one, so the
  // request goes on with KS_PROCEED and no 404 is set.
  if (const char* bong = pblock_findval("bong-file", pb)) {
    pblock_replace("path", bong, rq->vars);
    return KS_PROCEED;
  }
  http_status(sn, rq, 404, nullptr);
  return KS_ABORTED;
}

int pcheck_find_links(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* disable = pblock_findval("disable", pb);
  const char* dir = pblock_findval("dir", pb);
  if (!disable || !dir) {
    log_error(DEGREE_CONFIG, "find-links", sn, rq, "missing parameter (need disable and dir)");
    return KS_ABORTED;
  }
  const char* p = path_of(rq);
  if (!p) return KS_NOACTION;
  std::string path = p;
  std::string d = dir;
  // Without its final '/', dir "/docs/" also covers the path "/docs" itself. A lone "/" is kept,
  // as it would become empty.
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t start;
  // An absolute dir must stand at the beginning of the path; a relative one is taken at its first
  // occurrence. In both cases the checks begin behind it, so dir itself is not examined.
  if (!d.empty() && d[0] == '/') {
    if (path.compare(0, d.size(), d) != 0) return KS_NOACTION;
    start = d.size();
  } else {
    size_t at = path.find(d);
    if (at == std::string::npos) return KS_NOACTION;
    start = at + d.size();
  }
  bool hard = std::strchr(disable, 'h') != nullptr;
  bool sym = std::strchr(disable, 's') != nullptr || std::strchr(disable, 'o') != nullptr;
  uid_t owner = std::strchr(disable, 'o') ? ::geteuid() : 0;
  const char* uri = pblock_findval("uri", rq->reqpb);
  size_t at = start;
  // Tests each component below dir, from the top down. For dir "/docs" and path "/docs/a/b", at =
  // 5 gives the prefix "/docs/a", then at = 7 gives the whole path, and at = 9 ends the loop.
  while (at < path.size()) {
    size_t next = path.find('/', at + 1);
    std::string prefix = path.substr(0, next);
    at = next == std::string::npos ? path.size() : next;
    // A doubled or final slash gives a prefix ending in '/'. It names no new component, and lstat
    // would follow a link written that way.
    if (prefix.empty() || prefix.back() == '/') continue;
    struct stat lst;
    if (::lstat(prefix.c_str(), &lst) != 0) {
      log_error(DEGREE_NOTICE, "find-links", sn, rq, "while servicing %s, lstat of %s failed (%s)", uri ? uri : "",
                prefix.c_str(), system_errmsg());
      http_status(sn, rq, 403, nullptr);
      return KS_ABORTED;
    }
    bool refuse = false;
    if (S_ISLNK(lst.st_mode) && sym) {
      struct stat tst;
      // stat follows the link to its target, so a link that leads nowhere fails here and is
      // answered with 403.
      if (::stat(prefix.c_str(), &tst) != 0) {
        log_error(DEGREE_NOTICE, "find-links", sn, rq, "while servicing %s, stat of %s failed (%s)", uri ? uri : "",
                  prefix.c_str(), system_errmsg());
        http_status(sn, rq, 403, nullptr);
        return KS_ABORTED;
      }
      refuse = tst.st_uid != owner;
    } else if (hard && S_ISREG(lst.st_mode) && lst.st_nlink > 1) {
      refuse = true;
    }
    if (refuse) {
      log_error(DEGREE_NOTICE, "find-links", sn, rq, "will not follow link %s", prefix.c_str());
      http_status(sn, rq, 403, nullptr);
      return KS_ABORTED;
    }
  }
  return KS_PROCEED;
}

int pcheck_detect_vulnerable(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  char* ua = nullptr;
  if (request_header("user-agent", &ua, sn, rq) == -1) return KS_ABORTED;
  if (!ua || strncasecmp(ua, "Brindle/", 8) != 0) return KS_PROCEED;
  const char* v = ua + 8;
  // Each character is read only if the one before it is not the terminator, so a short version
  // such as "2" never reads past the end of the header.
  char c0 = v[0], c1 = c0 ? v[1] : '\0', c2 = c1 ? v[2] : '\0', c3 = c2 ? v[3] : '\0';
  bool safe = c0 > '1' || (c0 == '1' && c1 == '.' && (c2 > '2' || (std::isdigit(static_cast<unsigned char>(c3)) && c3 >= '2')));
  if (safe) return KS_PROCEED;
  // dest is looked up only for a browser that is to be redirected, so a missing one goes
  // unreported for the others.
  const char* dest = pblock_findval("dest", pb);
  if (!dest) {
    log_error(DEGREE_CONFIG, "detect_vulnerable", sn, rq, "missing from parameter (need 'dest')");
    return KS_ABORTED;
  }
  if (util_is_url(dest)) {
    pblock_replace("url", dest, rq->vars);
  } else {
    const char* uri = pblock_findval("uri", rq->reqpb);
    // The page that dest names must itself be served, or a client following the redirect would be
    // sent to it again without end.
    if (uri && std::strcmp(uri, dest) == 0) return KS_PROCEED;
    char* url = http_uri2url(dest, "");
    pblock_replace("url", url, rq->vars);
    std::free(url);
  }
  http_status(sn, rq, 302, nullptr);
  return KS_ABORTED;
}

int pcheck_set_cache_control(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  // Older protocols are turned away before the parameter is read, so a missing control value is
  // reported only for requests that could use it.
  if (rq->protocol_num < 101) return KS_NOACTION;
  const char* control = pblock_findval("control", pb);
  if (!control) {
    log_error(DEGREE_CONFIG, "cache-control", sn, rq, "missing parameter (need a cache-control value)");
    return KS_ABORTED;
  }
  if (!path_of(rq)) return KS_NOACTION;
  // Written as given: a quoted value is not Cache-Control syntax and caches
  // would ignore the directive.
  pblock_replace("cache-control", control, rq->srvhdrs);
  return KS_PROCEED;
}

// Returns KS_PROCEED even if the connection has no SSL session, so the same directive can also
// serve plain connections.
int pcheck_ssl_logout(pblock*, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  // Without security there is no SSL session to forget.
  if (!conf_globals.security) return KS_NOACTION;
  // The client's next connection makes a full handshake.
  if (sn && sn->ssl && sn->csd) SSL_InvalidateSession(sn->csd);
  return KS_PROCEED;
}
