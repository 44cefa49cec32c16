// Name translation (see ntrans.h).
#include "lib/safs/ntrans.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/shexp.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"

namespace {

// Compares the request variable ppath with a directive's parameters, then declines with
// KS_NOACTION, rewrites request variables, or stops with KS_ABORTED and, for redirects, a 302. The
// three directory mappers (home, prefix, document root) put the file path back into ppath and the
// directory it starts from into ntrans-base. Home directories come through _name2dir as "uid:home"
// text from one of three sources: the table pwpb, a scan of a password file, or the system's user
// database. The lock below covers request-time file scans but not pwpb, so building or freeing the
// table must not overlap with requests that read it.
pblock* pwpb = nullptr;       // user -> "uid:home", built by the Init function
ks::base::Mutex g_pwfile_lock;  // per-request scans of a password file, one at a time

const char* ppath_of(Request* rq) { return pblock_findval("ppath", rq->vars); }

// A language variant of path, when the server serves them (a new text).
char* language_variant(const char* path) {
  // Null stands both for the option being off and for no variant found; callers then keep their
  // own path. A non-null text belongs to the caller, who releases it with std::free.
  if (!conf_globals.accept_language) return nullptr;
  return lang_acceptlang_file(path);
}

}  // namespace

// The lock of the password-file scans is made with the process.
void ntrans_init_crits() {}

// The first matching directive wins: once rq->vars holds a name, later calls decline before they
// look at the pattern.
int ntrans_assign_name(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* from = pblock_findval("from", pb);
  const char* name = pblock_findval("name", pb);
  if (!from || !name) {
    log_error(DEGREE_CONFIG, "assign-name", sn, rq, "missing parameter (need from, name)");
    return KS_ABORTED;
  }
  const char* ppath = ppath_of(rq);
  if (pblock_find("name", rq->vars) || !ppath || shexp_cmp(ppath, from) != SHEXP_MATCH) return KS_NOACTION;
  pblock_nvinsert("name", name, rq->vars);
  // The mere presence of "stop" counts, whatever its value. Without it the name is set and the
  // request still goes on to later directives.
  return pblock_find("stop", pb) ? KS_PROCEED : KS_NOACTION;
}

// The target is left in the request variable url, and the 302 status goes with KS_ABORTED because
// no file is to be served.
int ntrans_redirect(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* from = pblock_findval("from", pb);
  const char* url = pblock_findval("url", pb);
  const char* prefix = pblock_findval("url-prefix", pb);
  if (!from || (!url && !prefix)) {
    log_error(DEGREE_CONFIG, "redirect", sn, rq, "missing parameter (need from, url)");
    return KS_ABORTED;
  }
  const char* ppath = ppath_of(rq);
  size_t fl = std::strlen(from);
  if (!ppath || std::strncmp(ppath, from, fl) != 0) return KS_NOACTION;
  // A url replaces the whole URI and wins if both parameters are given; url-prefix keeps what
  // follows from. With from "/old" and url-prefix "/new", "/old/a" has fl = 4 and becomes
  // "/new/a".
  std::string target = url ? std::string(url) : std::string(prefix) + (ppath + fl);
  pblock_replace("url", target.c_str(), rq->vars);
  if (const char* esc = pblock_findval("escape", pb)) pblock_replace("escape", esc, rq->vars);
  http_status(sn, rq, 302, nullptr);
  return KS_ABORTED;
}

// Reads the file line by line in one of two modes: with a user it stops at the first matching
// line, without one it runs to the end and adds users to pwpb. In the second mode buf is written
// only on an error.
int _passwd_scan(const char* pwfile, const char* user, char* buf) {
  SYS_FILE fd = system_fopenRO(pwfile);
  filebuf* fb = fd == SYS_ERROR_FD ? nullptr : filebuf_open(fd, 4096);
  if (!fb) {
    // The descriptor is closed here only if it was opened but got no filebuf; after a successful
    // open, filebuf_close at the end is the one cleanup call.
    if (fd != SYS_ERROR_FD) system_fclose(fd);
    std::snprintf(buf, 256, "%s", system_errmsg());
    return -1;
  }
  char line[256];
  int found = 0;
  for (int ln = 1; !found; ++ln) {
    int r = util_getline(fb, ln, sizeof line, line);
    if (r == 1) break;
    if (r == -1) continue;
    // name:password:uid:gid:comment:home:shell
    char* f[7] = {};
    // Splits the line in place: each ':' becomes a terminator and n counts the fields.
    // "ann:x:501:20:Ann:/home/ann:/bin/sh" gives n = 7, f[2] = "501" and f[5] = "/home/ann". The
    // pointers lead into line, so they hold only until the next read.
    int n = 0;
    char* p = line;
    for (; n < 7; ++n) {
      f[n] = p;
      char* c = std::strchr(p, ':');
      if (!c) {
        ++n;
        break;
      }
      *c = '\0';
      p = c + 1;
    }
    // The home directory is the sixth field, so a line with six fields is enough and a missing
    // shell does no harm. Shorter lines, blank ones among them, are skipped.
    if (n < 6) continue;
    if (!user) {
      // The first entry for a name is kept, as in a lookup that stops at the first match.
      if (pwpb && !pblock_find(f[0], pwpb)) pblock_nvinsert(f[0], (std::string(f[2]) + ":" + f[5]).c_str(), pwpb);
    } else if (std::strcmp(f[0], user) == 0) {
      std::snprintf(buf, 256, "%s:%s", f[2], f[5]);
      found = 1;
    }
  }
  filebuf_close(fb);
  return found;
}

// Both results are separate heap texts that the caller frees. uid may be null if the caller has no
// use for it; otherwise it is cleared first, so it is defined on the failure paths too.
char* _name2dir(const char* user, const char* pwfile, char** uid) {
  if (uid) *uid = nullptr;
  std::string entry;
  if (pwpb) {
    const char* v = pblock_findval(user, pwpb);
    // Once the table exists it is the sole source: a user missing from it is not looked up in
    // pwfile or the system database.
    if (!v) return nullptr;
    entry = v;
  } else if (pwfile) {
    char buf[256];
    int r;
    {
      ks::base::MutexLock g(g_pwfile_lock);
      r = _passwd_scan(pwfile, user, buf);
    }
    if (r == -1) {
      log_error(DEGREE_NOTICE, "unix-home", nullptr, nullptr, "can't open password file %s (%s)", pwfile, buf);
      return nullptr;
    }
    if (r == 0) return nullptr;
    entry = buf;
  } else {
    struct passwd pw;
    char buf[512];
    if (!util_getpwnam(user, &pw, buf, sizeof buf)) return nullptr;
    entry = std::to_string(pw.pw_uid) + ":" + pw.pw_dir;
  }
  // Cuts at the first colon, so a home path may itself contain one. "501:/home/ann" has colon = 3,
  // giving uid "501" and home "/home/ann".
  size_t colon = entry.find(':');
  if (colon == std::string::npos) return nullptr;
  if (uid) *uid = system_strdup(entry.substr(0, colon).c_str());
  return system_strdup(entry.c_str() + colon + 1);
}

// Several Init calls add to the same table, and a name that is already there keeps its first
// entry. A file that can't be read is reported through "errors" in pb with the result -1.
int ntrans_uhome_init(pblock* pb, Session*, Request*) {
  if (!pwpb) pwpb = pblock_create(27);
  const char* pwfile = pblock_findval("pwfile", pb);
  if (!pwfile) {
    setpwent();
    // getpwent may reuse its storage on the next call, so uid and home are turned into a text of
    // their own within the same step.
    while (struct passwd* pw = getpwent()) {
      if (!pblock_find(pw->pw_name, pwpb)) {
        pblock_nvinsert(pw->pw_name, (std::to_string(pw->pw_uid) + ":" + pw->pw_dir).c_str(), pwpb);
      }
    }
    endpwent();
    return 0;
  }
  char buf[256];
  if (_passwd_scan(pwfile, nullptr, buf) == -1) {
    pblock_replace("errors", buf, pb);
    return -1;
  }
  return 0;
}

void ntrans_uhome_terminate(void*) {
  pblock_free(pwpb);
  // The null pointer sends _name2dir back to its other sources and lets a later Init build a new
  // table.
  pwpb = nullptr;
}

int ntrans_unix_home(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* from = pblock_findval("from", pb);
  const char* subdir = pblock_findval("subdir", pb);
  if (!from || !subdir) {
    log_error(DEGREE_CONFIG, "unix-home", sn, rq, "missing parameter (need from and subdir)");
    return KS_ABORTED;
  }
  const char* ppath = ppath_of(rq);
  size_t fl = std::strlen(from);
  if (!ppath || std::strncmp(ppath, from, fl) != 0) return KS_NOACTION;
  std::string rest = ppath + fl;
  size_t slash = rest.find('/');
  // With from "/~" and subdir "web", "/~ann/x.html" leaves rest "ann/x.html": slash = 3, user
  // "ann", tail "/x.html". For home "/home/ann" the new ppath is "/home/ann/web/x.html". Without a
  // slash the whole rest is the user and tail is empty.
  std::string user = rest.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  char* uid = nullptr;
  char* home = user.empty() ? nullptr : _name2dir(user.c_str(), pblock_findval("pwfile", pb), &uid);
  if (!home) {
    log_error(DEGREE_NOTICE, "unix-home", sn, rq, "could not find home directory for user %s", user.c_str());
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  pblock_replace("user", user.c_str(), rq->vars);
  if (uid) pblock_replace("uid", uid, rq->vars);
  std::string base = std::string(home) + "/" + subdir;
  pblock_replace("ppath", (base + tail).c_str(), rq->vars);
  pblock_replace("ntrans-base", base.c_str(), rq->vars);
  if (const char* name = pblock_findval("name", pb)) pblock_replace("name", name, rq->vars);
  std::free(home);
  std::free(uid);
  return KS_PROCEED;
}

int ntrans_pfx2dir(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* from = pblock_findval("from", pb);
  const char* dir = pblock_findval("dir", pb);
  if (!from || !dir) {
    log_error(DEGREE_CONFIG, "pfx2dir", sn, rq, "missing parameter (need from and dir)");
    return KS_ABORTED;
  }
  const char* ppath = ppath_of(rq);
  size_t fl = std::strlen(from);
  // The prefix must end at a path boundary: from "/icons" takes "/icons" and "/icons/a.gif" but
  // not "/iconset", where ppath[6] is 's'. For the same reason from is written without a trailing
  // '/': "/icons/" would meet the 'a' of "/icons/a.gif" and decline.
  if (!ppath || std::strncmp(ppath, from, fl) != 0 || (ppath[fl] != '\0' && ppath[fl] != '/')) {
    return KS_NOACTION;
  }
  std::string mapped = std::string(dir) + (ppath + fl);
  if (char* variant = language_variant(mapped.c_str())) {
    mapped = variant;
    std::free(variant);
  }
  pblock_replace("ppath", mapped.c_str(), rq->vars);
  pblock_replace("ntrans-base", dir, rq->vars);
  if (const char* name = pblock_findval("name", pb)) pblock_replace("name", name, rq->vars);
  return KS_PROCEED;
}

int ntrans_docroot(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = ppath_of(rq);
  if (!ppath) return KS_NOACTION;
  const char* root = pblock_findval("root", pb);
  if (!root) {
    log_error(DEGREE_CONFIG, "document-root", sn, rq, "missing parameter (need root)");
    return KS_ABORTED;
  }
  // Root and ppath are joined without a separator, so "/srv/docs" and "a/b" would run together as
  // "/srv/docsa/b".
  if (ppath[0] != '/') {
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  // Address and port limit the directive to one local endpoint. They are tested before ppath
  // changes, so a request for another endpoint reaches the next directive untouched.
  if (const char* address = pblock_findval("address", pb)) {
    char local[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sn->local_addr.sin_addr, local, sizeof local);
    if (std::strcmp(address, local) != 0) return KS_NOACTION;
  }
  if (const char* port = pblock_findval("port", pb)) {
    // sin_port is in network byte order and must be converted before the comparison.
    if (std::atoi(port) != ntohs(sn->local_addr.sin_port)) return KS_NOACTION;
  }
  std::string mapped = std::string(root) + ppath;
  if (char* variant = language_variant(mapped.c_str())) {
    mapped = variant;
    std::free(variant);
    // The chosen file depends on the client's languages, so the result must not be reused for
    // other requests. The vary header tells caches the same; one that is already set is kept.
    rq->directive_is_cacheable = 0;
    if (!pblock_find("vary", rq->srvhdrs)) pblock_nvinsert("vary", "Accept-language", rq->srvhdrs);
  }
  pblock_replace("ppath", mapped.c_str(), rq->vars);
  pblock_replace("ntrans-base", root, rq->vars);
  return KS_PROCEED;
}

int ntrans_brindle_redirect(pblock* pb, Session* sn, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* from = pblock_findval("from", pb);
  const char* url = pblock_findval("url", pb);
  if (!from || !url) {
    log_error(DEGREE_CONFIG, "brindle-redirect", sn, rq, "missing parameter (need from, url)");
    return KS_ABORTED;
  }
  const char* ppath = ppath_of(rq);
  if (!ppath || shexp_cmp(ppath, from) != SHEXP_MATCH) return KS_NOACTION;
  char* ua = nullptr;
  // A result of -1 ends the request, whereas a missing header leaves ua null and merely means no
  // redirect.
  if (request_header("user-agent", &ua, sn, rq) == -1) return KS_ABORTED;
  if (ua && util_is_brindle(ua, "0", "96")) {
    pblock_replace("url", url, rq->vars);
    http_status(sn, rq, 302, nullptr);
    return KS_ABORTED;
  }
  return KS_NOACTION;
}

int ntrans_homepage(pblock* pb, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ppath = ppath_of(rq);
  const char* path = pblock_findval("path", pb);
  if (!ppath || std::strcmp(ppath, "/") != 0 || !path) return KS_NOACTION;
  // A leading '/' marks a finished file path, which ends with KS_PROCEED. Otherwise the value is a
  // URI: "home.html" becomes "/home.html" and KS_NOACTION lets later directives map it.
  if (path[0] == '/') {
    pblock_replace("ppath", path, rq->vars);
    return KS_PROCEED;
  }
  pblock_replace("ppath", (std::string("/") + path).c_str(), rq->vars);
  return KS_NOACTION;
}

int ntrans_user2name(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  if (const char* user = pblock_findval("user", rq->vars)) {
    // user points into rq->vars, the block changed by the next call, so the text is copied first.
    std::string u = user;
    pblock_replace("name", u.c_str(), rq->vars);
  }
  return KS_PROCEED;
}
