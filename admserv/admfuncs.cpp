// The administration request functions (see admfuncs.h).
#include "admserv/admfuncs.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admserv/admauth.h"
#include "admserv/admserv.h"
#include "admserv/admtask.h"
#include "lib/safs/cgi.h"
#include "platform/adminutil/admconf.h"
#include "platform/base/html.h"
#include "platform/runtime/descriptor.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/shexp.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"

char* admlog = nullptr;
char* backups = nullptr;

namespace {

constexpr char kCgiType[] = "tessel-internal/cgi";
constexpr char kCommandType[] = "admin-internal/command";
constexpr char kRealm[] = "Kestrane Lantern Quarry";
constexpr char kLocalSuper[] = "LocalSuper";

const char* text(int n) { return XP_GetStringFromDatabase("admserv", GetClientLanguage(), n); }

// Ends the request with the error page naming why; status is the answer's
// (404 for what does not exist, 403 for what is refused) unless an earlier
// step set one; 0 leaves it to the page.
int refuse(Request* rq, const char* why, int status) {
  pblock_replace("admin-error", why, rq->vars);
  if (status && rq->status_num == 0) http_status(nullptr, rq, status, nullptr);
  return KS_ABORTED;
}

// 404 for a path that names no file, else 403.
int missing_or_refused(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 ? 403 : 404;
}

bool starts_with_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

void set_type(Request* rq, const char* type) { pblock_replace("content-type", type, rq->srvhdrs); }

std::string server_root() { return ksroot ? ksroot : ""; }

// "host:port" in lower case, the scheme's default port added when absent.
std::string Authority(std::string a, bool secure) {
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t bracket = a.rfind(']');
  size_t colon = a.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    a += secure ? ":443" : ":80";
  }
  return a;
}

// Whether an Origin or Referer value names this server as the browser
// reached it: the same scheme and the Host the request carries.
bool SameSite(const char* value, const char* host, bool secure) {
  std::string v = value;
  size_t sep = v.find("://");
  if (sep == std::string::npos || !host || !*host) return false;
  std::string scheme = v.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != (secure ? "https" : "http")) return false;
  std::string authority = v.substr(sep + 3, v.find_first_of("/?#", sep + 3) - (sep + 3));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  return Authority(authority, secure) == Authority(host, secure);
}

// Every value of a request header (lower-case name), in the order the
// request gave them; a header sent twice gives two.
std::vector<const char*> HeaderValues(const pblock* headers, const char* name) {
  std::vector<const char*> values;
  for (const pb_param* pp : headers->params) {
    if (std::strcmp(pp->name, name) == 0) values.push_back(pp->value);
  }
  return values;
}

// What the error page says when the program of the request is not
// installed ("send-cgi" found no file): the task it belongs to and the
// program's name; the path is in the error log. Empty for any other error.
std::string MissingProgramText(Request* rq) {
  const char* program = pblock_findval(ks::safs::kCgiMissingProgram, rq->vars);
  if (!program) return "";
  const char* uri = pblock_findval("uri", rq->reqpb);
  std::string path = uri ? uri : "";
  size_t tasks = path.find("/tasks/");
  if (pblock_findval("product", rq->vars) && tasks != std::string::npos && path.back() != '/') {
    std::string task = path.substr(path.rfind('/') + 1);
    return "The task \"" + task + "\" cannot run: its program \"" + program +
           "\" is not installed on this server.";
  }
  return std::string("The program \"") + program + "\" is not installed on this server.";
}

}  // namespace

namespace ks::admserv {

std::string ProductOf(const std::string& server_id) {
  if (server_id == ks::adminutil::kAdminServerId) return "admin";
  return server_id.substr(0, server_id.find('-'));
}

std::string ProgramPermissions(const char* programs) {
  std::string p = programs ? programs : "";
  if (p.empty()) return p;
  if (p.find('|', 1) != std::string::npos) return "(" + p.substr(1) + ")";
  return p[0] == '|' ? p.substr(1) : p;
}

}  // namespace ks::admserv

namespace {

// The host check as the fast path asks it for every client of a cached
// answer: the address alone, or a confirmed name the name cache already
// holds; anything else (a refusal, a name to look up) goes to the pipeline.
int HostIpCheckForClient(const pblock* pb, const char* client_ip) {
  const char* ip = pblock_findval("admip", pb);
  if (ip && client_ip && shexp_cmp(client_ip, ip) == SHEXP_MATCH) return ACCEL_CLIENT_PASSES;
  const char* dns = pblock_findval("admdns", pb);
  if (!dns || !client_ip || !net_enabledns) return ACCEL_CLIENT_UNDECIDED;
  char* host = nullptr;
  int rv = ACCEL_CLIENT_UNDECIDED;
  if (net_ip2host_cached(client_ip, 1, &host) && host && shexp_cmp(host, dns) == SHEXP_MATCH) {
    rv = ACCEL_CLIENT_PASSES;
  }
  std::free(host);
  return rv;
}

}  // namespace

int admin40_host_ip_check(pblock* pb, Session* sn, Request* rq) {
  // Decided per client. A client passes when its address or its confirmed
  // name matches; the address is compared first, so that the name lookups
  // (a reverse and a forward one) are made only for a client whose address
  // alone does not let it in. A passed check lets the answer be cached:
  // the fast path asks the same question of every client it answers.
  static const bool registered = (accel_register_client_check(admin40_host_ip_check, HostIpCheckForClient), true);
  rq->directive_is_cacheable = registered ? 1 : 0;
  const char* dns = pblock_findval("admdns", pb);
  const char* ip = pblock_findval("admip", pb);
  if (ip) {
    const char* addr = pblock_findval("ip", sn->client);
    if (addr && shexp_cmp(addr, ip) == SHEXP_MATCH) return KS_NOACTION;
  }
  if (dns) {
    const char* host = session_dns_lookup(sn, 1);
    if (host && shexp_cmp(host, dns) == SHEXP_MATCH) return KS_NOACTION;
  }
  rq->directive_is_cacheable = 0;
  return refuse(rq, text(1), 403);
}

int admin40_isdiropen(pblock*, Session*, Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  if (!uri) return KS_NOACTION;
  // "/dist" is open only as the directory "/dist/" and what lies below it.
  static const char* const kOpen[] = {"/pelk/", "/java/", "/manual/", "/dist/"};
  bool open = std::strcmp(uri, "/") == 0;
  for (const char* prefix : kOpen) open = open || starts_with_nocase(uri, prefix);
  rq->directive_is_cacheable = 1;  // decided by the URI alone
  if (!open) return KS_NOACTION;
  pblock_replace("ADM_AuthNotRequired", "true", rq->vars);
  return KS_PROCEED;
}

int admin_check_admpw(pblock* pb, Session* sn, Request* rq) {
  const char* file = pblock_findval("admpwfile", pb);
  if (!file) return KS_ABORTED;
  char* auth = nullptr;
  if (request_header("authorization", &auth, sn, rq) == -1) return KS_ABORTED;
  pblock* npb = pblock_create(4);
  pblock_nvinsert("fn", "basic-auth", npb);
  pblock_nvinsert("auth-type", "basic", npb);
  pblock_nvinsert("userfile", file, npb);
  int rv = func_exec(npb, sn, rq);
  pblock_free(npb);
  if (rv != KS_PROCEED && pblock_findval(ks::admserv::kDirectoryUnreachable, rq->vars)) {
    // Credentials nothing could prove because the directory is away: the
    // client is told the server cannot check them now, not that they are
    // wrong.
    ks::admserv::LogLoginTrouble(ks::admserv::LoginTrouble::kUnreachable, sn, rq);
    rv = refuse(rq, "the configuration directory cannot be reached", 503);
  } else if (rv != KS_PROCEED && pblock_findval(ks::admserv::kDirectoryBusy, rq->vars)) {
    // The directory is up but was checking other logins: the client may
    // try again at once.
    ks::admserv::LogLoginTrouble(ks::admserv::LoginTrouble::kBusy, sn, rq);
    pblock_replace("retry-after", "1", rq->srvhdrs);
    rv = refuse(rq, "the server is busy checking other logins; try again in a moment", 503);
  } else if (rv == KS_ABORTED) {
    rv = admin40_error(sn, rq, 401, "invalid user credentials");
  } else if (rv == KS_NOACTION) {
    if (auth) ks::admserv::LogLoginTrouble(ks::admserv::LoginTrouble::kFailed, sn, rq);
    npb = pblock_create(4);
    pblock_nvinsert("fn", "require-auth", npb);
    pblock_nvinsert("auth-type", "basic", npb);
    pblock_nvinsert("auth-user", "KS-no-such-user", npb);
    pblock_nvinsert("realm", kRealm, npb);
    rv = func_exec(npb, sn, rq);
    pblock_free(npb);
  } else {
    pblock_replace("ADM_UserLevel", kLocalSuper, rq->vars);
    rv = KS_PROCEED;
  }
  rq->directive_is_cacheable = 0;
  return rv;
}

int admin40_redirect(Session* sn, Request* rq, const char* from, const char* url) {
  pblock* pb = pblock_create(3);
  pblock_nvinsert("fn", "redirect", pb);
  pblock_nvinsert("from", from, pb);
  pblock_nvinsert("url", url, pb);
  int rv = func_exec(pb, sn, rq);
  pblock_free(pb);
  return rv;
}

int admin_uri2path(pblock* pb, Session* sn, Request* rq) {
  const char* u = pblock_findval("uri", rq->reqpb);
  if (!u) return refuse(rq, text(2), 404);
  std::string uri = u;
  std::string root = server_root();
  auto map_here = [&] { pblock_replace("ppath", (root + uri).c_str(), rq->vars); };
  const char* c = uri.c_str();

  if (starts_with_nocase(c, "/robots.txt")) return refuse(rq, "robots.txt", 0);
  if (uri == "/") return admin40_redirect(sn, rq, "/", "/dist/download");
  if (starts_with_nocase(c, "/java/")) {
    if (uri.size() == 6) return refuse(rq, text(2), 404);
    map_here();
    // The same file for every request of this URI: the answer may be
    // cached (the host check still runs for every client).
    rq->directive_is_cacheable = 1;
    return KS_PROCEED;
  }
  // Every other URI that begins with "/dist" is a file under the server root; only "/dist/"
  // and below are open (admin40_isdiropen), the rest has passed the login to get here.
  if (strcasecmp(c, "/dist") == 0) return refuse(rq, text(2), 404);
  if (starts_with_nocase(c, "/dist")) {
    set_type(rq, strcasecmp(c, "/dist/download") == 0 ? kCgiType : "application/octet-stream");
    map_here();
    return KS_PROCEED;
  }
  if (starts_with_nocase(c, "/pelk/")) {
    if (pblock_find("pelk", pb)) return refuse(rq, text(8), 403);
    map_here();
    struct stat* st = request_stat_path((root + uri).c_str(), rq);
    if (st && (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) set_type(rq, kCgiType);
    return KS_PROCEED;
  }
  if (starts_with_nocase(c, "/manual/")) {
    if (uri.size() == 8) return refuse(rq, text(2), 404);
    if (strcasecmp(c, "/manual/help/help") == 0 || strcasecmp(c, "/manual/help/helpsrch") == 0) {
      set_type(rq, kCgiType);
    } else {
      rq->directive_is_cacheable = 1;  // a file of the manual, as for /java/
    }
    map_here();
    return KS_PROCEED;
  }
  if (strcasecmp(c, "/user") == 0) {
    if (pblock_find("enduser", pb)) return refuse(rq, text(7), 403);
    return admin40_redirect(sn, rq, "/user", "/bin/user/admin/bin/enduser");
  }
  if (starts_with_nocase(c, "/bin/user/admin/")) {
    if (pblock_find("enduser", pb)) return refuse(rq, text(7), 403);
    const char* rest = c + std::strlen("/bin/user/admin/");
    if (std::strncmp(rest, "bin/", 4) == 0) {
      set_type(rq, kCgiType);
      map_here();
      return KS_PROCEED;
    }
    if (std::strncmp(rest, "html/", 5) == 0 || std::strncmp(rest, "gifs/", 5) == 0) {
      map_here();
      return KS_PROCEED;
    }
    return refuse(rq, text(2), 404);
  }

  // /<server id>/<rest>
  const char* pp = pblock_findval("ppath", rq->vars);
  std::string path = pp ? pp : uri;
  size_t second = path.size() > 1 && path[0] == '/' ? path.find('/', 1) : std::string::npos;
  if (second == std::string::npos) return refuse(rq, text(2), 404);
  std::string id = path.substr(1, second - 1);
  std::string rest = path.substr(second + 1);
  pblock_replace("product", id.c_str(), rq->vars);
  if (rest.compare(0, 12, "authenticate") == 0) {
    pblock_replace("ppath", (root + "/bin/admin/admin/bin/userauth").c_str(), rq->vars);
    set_type(rq, kCgiType);
    return KS_PROCEED;
  }
  bool command = rest.compare(0, 9, "commands/") == 0;
  bool task = rest.compare(0, 6, "tasks/") == 0;
  if (!command && !task) return refuse(rq, text(2), 404);
  // Browsers send a site's stored credentials with requests any other
  // site makes them send: a task or command asked for from another site's
  // page is refused before anything runs. A browser says where a request
  // comes from in Sec-Fetch-Site, even when the page withholds Origin and
  // Referer: only the server's own pages ("same-origin") and the user's own
  // navigation ("none") may run a task; "same-site" is another origin of
  // the same site (another port, say). Without that header the Origin (or
  // the Referer) must name this server; a request that names no origin at
  // all (the console, scripts, the setup programs) is served.
  // A header sent twice counts with every value: a browser sends each
  // once, so a second value (or an empty one) is no proof that the first
  // tells where the request comes from.
  std::string other;  // what named the other site
  std::vector<const char*> fetch_sites = HeaderValues(rq->headers, "sec-fetch-site");
  std::vector<const char*> origins = HeaderValues(rq->headers, "origin");
  bool by_origin = !origins.empty();
  std::vector<const char*> from = by_origin ? origins : HeaderValues(rq->headers, "referer");
  const char* host = pblock_findval("host", rq->headers);
  for (const char* fetch_site : fetch_sites) {
    if (strcasecmp(fetch_site, "same-origin") != 0 && strcasecmp(fetch_site, "none") != 0) {
      other = std::string("sec-fetch-site ") + (*fetch_site ? fetch_site : "(empty)");
      break;
    }
  }
  for (size_t i = 0; other.empty() && i < from.size(); ++i) {
    if (SameSite(from[i], host, conf_globals.security != 0)) continue;
    std::string site = from[i];
    size_t sep = site.find("://");
    site = site.substr(0, sep == std::string::npos ? 0 : site.find_first_of("/?#", sep + 3));
    other = std::string(by_origin ? "origin " : "referer ") + (site.empty() ? "(not a URL)" : site);
  }
  if (!other.empty()) {
    log_error(DEGREE_SECURITY, "admin-uri2path", sn, rq, "refused a request made from another site (%s)",
              other.c_str());
    http_status(sn, rq, 403, nullptr);
    return refuse(rq, "request from another site", 403);
  }
  // What the check hands back belongs to this request only.
  ks::core::PblockPtr handed(pblock_create(4));
  pblock* out = handed.get();
  int allowed = admin40_task_access_eval(out, sn, rq);
  if (allowed != 0) {
    return refuse(rq, text(2), 404);
  }
  if (command) {
    pblock_replace("command-name", rest.c_str() + 9, rq->reqpb);
    set_type(rq, kCommandType);
    return KS_PROCEED;
  }
  const char* ref = pblock_findval("execRef", out);
  std::string program = root + "/bin/" + ks::admserv::ProductOf(id) + "/admin/bin/" + (ref ? ref : "");
  pblock_replace("ppath", program.c_str(), rq->vars);
  set_type(rq, kCgiType);
  struct stat st;
  if (system_stat(program.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return refuse(rq, "Invalid URL - is a directory", 403);
  }
  if (const char* args = pblock_findval("execRefArgs", out)) {
    const char* q = pblock_findval("query", rq->reqpb);
    std::string query = q ? std::string(args) + "&" + q : std::string(args);
    pblock_replace("query", query.c_str(), rq->reqpb);
  }
  return KS_PROCEED;
}

int admin_ftype(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* ct = pblock_findval("content-type", rq->srvhdrs);
  if (ct && (std::strcmp(ct, "application/octet-stream") == 0 || std::strcmp(ct, kCommandType) == 0)) {
    return KS_PROCEED;
  }
  const char* p = pblock_findval("path", rq->vars);
  const char* slash = p ? std::strrchr(p, '/') : nullptr;
  const char* dot = slash ? std::strrchr(slash, '.') : nullptr;
  if (!slash || !dot) return ct ? KS_PROCEED : refuse(rq, text(3), missing_or_refused(p));
  const char* ext = dot + 1;
  struct Type {
    const char* ext;
    const char* type;
  } static const kTypes[] = {
      {"exe", kCgiType},
      {"cgi", kCgiType},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"map", "tessel-internal/imagemap"},
      {"js", "application/x-javascript"},
      {"mocha", "application/x-javascript"},
      {"jss", "application/x-javascript"},
      {"class", "application/java-vm"},
      {"zip", "application/java-vm"},
      {"properties", "application/java-vm"},
      {"ser", "application/java-serialized-object"},
      {"jar", "application/java-archive"},
  };
  for (const Type& t : kTypes) {
    if (strcasecmp(ext, t.ext) == 0) {
      set_type(rq, t.type);
      return KS_PROCEED;
    }
  }
  return ct ? KS_PROCEED : refuse(rq, text(4), missing_or_refused(p));
}

int admin40_runtime_commands(pblock*, Session* sn, Request* rq) {
  const char* name = pblock_findval("command-name", rq->reqpb);
  const char* query = pblock_findval("query", rq->reqpb);
  if (!admin40_runtime_command_exec(name, query, rq)) return KS_ABORTED;
  pblock_replace("content-length", "0", rq->srvhdrs);
  http_status(sn, rq, 200, nullptr);
  http_start_response(sn, rq);
  return KS_PROCEED;
}

int admin_error(pblock*, Session* sn, Request* rq) {
  const char* err = pblock_findval("admin-error", rq->vars);
  const std::string missing = err ? "" : MissingProgramText(rq);
  if (!missing.empty()) err = missing.c_str();
  while (pb_param* pp = pblock_remove("content-type", rq->srvhdrs)) param_free(pp);
  std::string body;
  if (err && std::strcmp(err, "robots.txt") == 0) {
    http_status(sn, rq, 200, nullptr);
    body = "User-Agent: *\nDisallow: /\n";
    pblock_nvinsert("content-type", "text/plain", rq->srvhdrs);
  } else {
    body = text(5);
    if (err) body += std::string(text(6)) + " <b>" + ks::base::HtmlEscape(err) + "</b><p>\n";
    pblock_nvinsert("content-type", "text/html; charset=utf-8", rq->srvhdrs);
  }
  pblock_replace("content-length", std::to_string(body.size()).c_str(), rq->srvhdrs);
  int rv = http_start_response(sn, rq);
  if (rv == -1) return KS_EXIT;
  if (rv == 0 && net_write(sn->csd, body.data(), static_cast<int>(body.size())) != static_cast<int>(body.size())) {
    return KS_EXIT;
  }
  return KS_PROCEED;
}

char** admin_cgivars(Session*, Request* rq, int ppid, PRFileDesc* credential_pipe, char** env) {
  int pos = 0;
  env = util_env_create(env, 17, &pos);
  if (!env) return nullptr;
  auto add = [&](const char* name, const char* value) {
    env[pos++] = util_env_str(name, value);
    env[pos] = nullptr;
  };
  add("ADMSERV_PID", std::to_string(ppid).c_str());
  add("ADMSERV_ROOT", admroot ? admroot : "");
  add("HALCYTE_ROOT", ksroot ? ksroot : "");
  if (admlog) add("ADMIN_LOG", admlog);
  add("COMMIT_LOG", (std::string(admroot ? admroot : "") + "/commit").c_str());
  if (backups) add("BACKUPS", backups);
  add("PASSWORD_PIPE", std::to_string(PR_FileDesc2NativeHandle(credential_pipe)).c_str());
  if (const char* programs = pblock_findval("ADM_Programs", rq->vars)) {
    add("PROGRAM_PERMISSIONS", ks::admserv::ProgramPermissions(programs).c_str());
  }
  add("AUTH_USERTYPE", "admin");
  add("ClientLanguage", GetClientLanguage());
  add("AdminLanguage", GetAdminLanguage());
  add("DefaultLanguage", GetDefaultLanguage());
  if (const char* v = pblock_findval("path", rq->vars)) add("SCRIPT_PATH", v);
  if (const char* v = pblock_findval("AuthenticationLdapURL", rq->vars)) add("AuthenticationLdapURL", v);
  if (const char* v = pblock_findval("auth-password-expire", rq->vars)) add("PASSWORD_EXPIRING", v);
  return env;
}
