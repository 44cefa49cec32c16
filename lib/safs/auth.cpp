// HTTP Basic authentication and user files (see auth.h).
#include "lib/safs/auth.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/safs/throttled_line.h"
#include "platform/base/ascii.h"
#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/pwenc.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

namespace {

// Password comparisons run one at a time once auth_init_crits has run.
ks::base::Mutex g_compare_lock;
// Starts false, so comparisons made before auth_init_crits run without the lock. The release store
// there pairs with the acquire load in _cmpCryptPasswd, and nothing here sets it back to false.
std::atomic<bool> g_compare_serialised{false};

constexpr int kLineMax = 1024;

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Gives a negative value for a character outside the alphabet. _uudecode relies on that to stop at
// '=' padding, a blank or the terminating NUL.
int decode_char(unsigned char c) { return ks::base::Base64DigitValue(static_cast<char>(c)); }

// Reads the lines of a user or group file: fn(line) returns true to stop.
// 0 when read to the end or stopped, -1 when the file could not be opened
// or read (logged, status 500).
template <typename Fn>
int scan_file(const char* path, const char* what, Session* sn, Request* rq, Fn fn) {
  SYS_FILE fd = system_fopenRO(path);
  if (fd == SYS_ERROR_FD) {
    log_error(DEGREE_FAILURE, "basic-ncsa", sn, rq, "can't open %s %s (%s)", what, path, system_errmsg());
    http_status(sn, rq, 500, nullptr);
    return -1;
  }
  // Until the buffer exists the descriptor has to be closed by hand; after that filebuf_close is
  // the single release on every way out of the loop.
  filebuf* buf = filebuf_open(fd, 4096);
  if (!buf) {
    system_fclose(fd);
    log_error(DEGREE_FAILURE, "basic-ncsa", sn, rq, "can't open buffer from %s %s (%s)", what, path,
              system_errmsg());
    http_status(sn, rq, 500, nullptr);
    return -1;
  }
  char line[kLineMax];
  int rv = 0;
  for (int ln = 1;; ++ln) {
    int r = util_getline(buf, ln, kLineMax, line);
    if (r == 1) break;
    if (r == -1) {
      // On a read error the line buffer holds the message from util_getline rather than file text,
      // which is why it is logged as the reason.
      log_error(DEGREE_FAILURE, "basic-ncsa", sn, rq, "can't read %s %s (%s)", what, path, line);
      http_status(sn, rq, 500, nullptr);
      rv = -1;
      break;
    }
    if (fn(line)) break;
  }
  // The last line read may hold a user's encoded password, so the stack buffer is cleared before
  // returning.
  std::memset(line, 0, sizeof line);
  filebuf_close(buf);
  return rv;
}

// Wrong passwords can come in floods: the error log hears of them once per
// interval, with the number of the others.
constexpr int kWrongPasswordLogSeconds = 10;
// Shared by simple_user and check_password, so failures against files and against databases count
// towards the same interval, whichever user they concern.
ks::safs::ThrottledLine g_wrong_password_line(kWrongPasswordLogSeconds);

void LogWrongPassword(Session* sn, Request* rq, const char* user, const char* kind, const char* where) {
  // Take refuses while the interval is still running. If one failure is logged and four more are
  // held back, the next line that gets through ends in "and 4 more since the last such line"; the
  // user it names is the one of the current attempt only.
  long held_back = 0;
  if (!g_wrong_password_line.Take(&held_back)) return;
  if (held_back > 0) {
    log_error(DEGREE_SECURITY, "basic-ncsa", sn, rq,
              "user %s password did not match %s %s (and %ld more since the last such line)", user, kind, where,
              held_back);
  } else {
    log_error(DEGREE_SECURITY, "basic-ncsa", sn, rq, "user %s password did not match %s %s", user, kind, where);
  }
}

}  // namespace

namespace ks::safs {

// Looks at the fixed index first and then by name, since SetProp may have had to file the property
// elsewhere. Null stands for no list, no such property and a property holding null alike; a caller
// that must tell these apart has to ask the list directly, as get_authorization_basic does.
void* GetProp(PList_t list, const AclProp& p) {
  void* v = nullptr;
  if (!list) return nullptr;
  if (PListGetValue(list, p.index, &v, nullptr) < 0) {
    if (PListFindValue(list, p.name, &v, nullptr) < 0) return nullptr;
  }
  return v;
}

// Overwrites an existing property where it is found, by index and then by name, so that a second
// copy is not defined. Without a list it does nothing.
void SetProp(PList_t list, const AclProp& p, const void* value) {
  if (!list) return;
  void* old = nullptr;
  if (PListGetValue(list, p.index, &old, nullptr) >= 0) {
    PListSetValue(list, p.index, value, nullptr);
    return;
  }
  int found = PListFindValue(list, p.name, &old, nullptr);
  if (found >= 0) {
    PListSetValue(list, found, value, nullptr);
  } else if (PListInitProp(list, p.index, p.name, value, nullptr) < 0) {
    // The fixed index could not be defined, so the property is defined with index 0 instead;
    // GetProp then reaches it through its name.
    PListInitProp(list, 0, p.name, value, nullptr);
  }
}

void FreeSecret(char* s) {
  if (!s) return;
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be freed.
  volatile char* v = s;
  while (*v) *v++ = '\0';
  std::free(s);
}

}  // namespace ks::safs

using ks::safs::GetProp;
using ks::safs::SetProp;

// Counts the leading base64 digits first, then turns each four digits (6 bits each) into three
// bytes. "dXNlcjpwdw==" has 10 digits before the padding: two full groups give "user:p" and the
// remaining two digits give "w". A null text decodes to an empty string.
char* _uudecode(const char* text) {
  if (!text) text = "";
  size_t n = 0;
  while (decode_char(static_cast<unsigned char>(text[n])) >= 0) ++n;
  // Whole groups need n / 4 * 3 bytes, a partial group at most 2 and the NUL 1. For 10 digits that
  // is 9 bytes, of which "user:pw" and its NUL use 8.
  char* out = static_cast<char*>(std::malloc(n / 4 * 3 + 3));
  if (!out) return nullptr;
  size_t o = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    unsigned v = static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i]))) << 18 |
                 static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i + 1]))) << 12 |
                 static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i + 2]))) << 6 |
                 static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i + 3])));
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>(v >> 8);
    out[o++] = static_cast<char>(v);
  }
  size_t rest = n - i;
  // Two leftover digits carry 12 bits, enough for one byte, and three carry 18, enough for two. A
  // single leftover digit has only 6 bits and is dropped.
  if (rest >= 2) {
    unsigned v = static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i]))) << 18 |
                 static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i + 1]))) << 12;
    if (rest == 3) v |= static_cast<unsigned>(decode_char(static_cast<unsigned char>(text[i + 2]))) << 6;
    out[o++] = static_cast<char>(v >> 16);
    if (rest == 3) out[o++] = static_cast<char>(v >> 8);
  }
  out[o] = '\0';
  return out;
}

void auth_init_crits() { g_compare_serialised.store(true, std::memory_order_release); }

int _cmpCryptPasswd(const char* stored, const char* clear) {
  // A missing password on either side counts as a mismatch, so it can't let anyone in.
  if (!stored || !clear) return 1;
  // pw_cmp takes the clear password first, the reverse of this function's own order.
  if (!g_compare_serialised.load(std::memory_order_acquire)) return pw_cmp(clear, stored);
  ks::base::MutexLock g(g_compare_lock);
  return pw_cmp(clear, stored);
}

// Cuts the decoded text in two at the colon, so user and password share one allocation and the
// password must not be freed or used on its own after the user is released. "Basic dXNlcjpwdw=="
// yields "user" and "pw"; a decoded "ann:a:b" yields "ann" and "a:b". Both outputs are null on
// failure.
int parse_basic_user_login(const char* auth, char** user, char** pw) {
  if (user) *user = nullptr;
  if (pw) *pw = nullptr;
  if (!auth) return ACL_ATTR_FAIL;
  const char* p = skip_blanks(auth);
  // The scheme matches in any case but must be followed by a space; further blanks before the
  // credentials are skipped.
  if (std::strlen(p) < 6 || strncasecmp(p, "basic ", 6) != 0) return ACL_ATTR_FAIL;
  p = skip_blanks(p + 6);
  if (!*p) return ACL_ATTR_FAIL;
  char* decoded = _uudecode(p);
  if (!decoded) return ACL_ATTR_FAIL;
  char* colon = std::strchr(decoded, ':');
  if (!colon) {
    ks::safs::FreeSecret(decoded);
    return ACL_ATTR_FAIL;
  }
  *colon = '\0';
  if (user) *user = decoded;
  if (pw) *pw = colon + 1;
  if (!user) ks::safs::FreeSecret(decoded);
  return ACL_ATTR_FOUND;
}

// Runs the user function named by userfn and, if that proceeds and a group file is given, the
// group function, passing both the same parameter block. A request without the header returns
// before the parameters are checked, so a faulty configuration shows up only once a client sends
// credentials.
int auth_basic(pblock* param, Session* sn, Request* rq) {
  char* auth = nullptr;
  if (request_header("authorization", &auth, sn, rq) == -1) return KS_ABORTED;
  if (!auth) return KS_NOACTION;
  const char* type = pblock_findval("auth-type", param);
  const char* userdb = pblock_findval("userdb", param);
  const char* userfn = pblock_findval("userfn", param);
  const char* groupdb = pblock_findval("groupdb", param);
  const char* groupfn = pblock_findval("groupfn", param);
  // A groupdb needs a groupfn to read it, while a groupfn alone is ignored. The auth-type
  // parameter only has to be present; the request variable is set to "basic" whatever it says.
  if (!type || !userdb || !userfn || (groupdb && !groupfn)) {
    log_error(DEGREE_CONFIG, "basic-auth", sn, rq, "missing parameter to basic-auth (need type, userdb, userfn)");
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  const char* p = skip_blanks(auth);
  if (!*p) {
    http_status(sn, rq, 403, nullptr);
    return KS_ABORTED;
  }
  char* user = nullptr;
  char* pw = nullptr;
  // Another scheme or malformed credentials count as no credentials, leaving the decision to later
  // directives, whereas a blank header was refused with 403 above.
  if (parse_basic_user_login(p, &user, &pw) != ACL_ATTR_FOUND) return KS_NOACTION;
  pblock* npb = pblock_create(6);
  pblock_nvinsert("user", user, npb);
  pblock_nvinsert("pw", pw, npb);
  pblock_nvinsert("userdb", userdb, npb);
  if (groupdb) pblock_nvinsert("groupdb", groupdb, npb);
  // func_exec picks the function to run from "fn", so this entry has to be in place before the
  // call.
  pblock_nvinsert("fn", userfn, npb);
  int rv = func_exec(npb, sn, rq);
  if (rv == KS_PROCEED) {
    pblock_replace("auth-type", "basic", rq->vars);
    pblock_replace("auth-user", user, rq->vars);
    pblock_replace("auth-db", userdb, rq->vars);
    pblock_replace("auth-password", pw, rq->vars);
    if (groupdb) {
      // Only "fn" changes; user and groupdb are already in the block. The group function's result
      // replaces the user function's, so both must proceed for the login to succeed.
      pblock_replace("fn", groupfn, npb);
      rv = func_exec(npb, sn, rq);
    }
  }
  // The block has its own copy of the password, cleared here before the block is freed.
  if (pb_param* pp = pblock_find("pw", npb)) std::memset(pp->value, 0, std::strlen(pp->value));
  pblock_free(npb);
  // pw lies in the same allocation, so this must come after the last use of either pointer.
  ks::safs::FreeSecret(user);
  // Nothing answered after a login goes into the fast path's cache.
  rq->directive_is_cacheable = 0;
  return rv;
}

// Translates the file-based parameters into those of auth_basic. A userfile takes precedence over
// a dbm; with neither, auth_basic finds userdb missing and reports the configuration error.
int auth_basic1(pblock* param, Session* sn, Request* rq) {
  pblock* npb = pblock_create(6);
  if (const char* t = pblock_findval("auth-type", param)) pblock_nvinsert("auth-type", t, npb);
  if (const char* g = pblock_findval("grpfile", param)) {
    pblock_nvinsert("groupdb", g, npb);
    pblock_nvinsert("groupfn", "simple-groupdb", npb);
  }
  if (const char* u = pblock_findval("userfile", param)) {
    pblock_nvinsert("userdb", u, npb);
    pblock_nvinsert("userfn", "simple-userdb", npb);
  } else if (const char* d = pblock_findval("dbm", param)) {
    pblock_nvinsert("userdb", d, npb);
    pblock_nvinsert("userfn", "dbm-userdb", npb);
  }
  int rv = auth_basic(npb, sn, rq);
  pblock_free(npb);
  // Repeated here because auth_basic returns early in several cases, such as a missing header,
  // before it clears the flag itself.
  rq->directive_is_cacheable = 0;
  return rv;
}

int simple_user(pblock* pb, Session* sn, Request* rq) {
  const char* userdb = pblock_findval("userdb", pb);
  const char* user = pblock_findval("user", pb);
  const char* pw = pblock_findval("pw", pb);
  if (!userdb || !user || !pw) {
    log_error(DEGREE_CONFIG, "basic-ncsa", sn, rq, "missing parameter (need userdb, user, pw)");
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  int result = KS_NOACTION;
  bool decided = false;
  int rv = scan_file(userdb, "basic password file", sn, rq, [&](char* line) {
    char* colon = std::strchr(line, ':');
    // Empty lines and lines without a colon are skipped rather than treated as errors.
    if (!*line || !colon) return false;
    *colon = '\0';
    // Names compare with case. The first line with the user's name settles the matter: even on a
    // wrong password the scan stops, so a later duplicate entry is not consulted.
    if (std::strcmp(line, user) != 0) return false;
    decided = true;
    if (_cmpCryptPasswd(colon + 1, pw) == 0) {
      result = KS_PROCEED;
    } else {
      LogWrongPassword(sn, rq, user, "pwfile", userdb);
      // Set for a wrong password only; an unknown user also ends in KS_NOACTION but leaves this
      // variable alone.
      pblock_replace("admin-rejection", "bad password", rq->vars);
    }
    return true;
  });
  if (rv == -1) return KS_ABORTED;
  (void)decided;
  return result;
}

// Stops at the first group that lists the user. With the line "admins: ann bob" and user "bob",
// auth-group becomes "admins"; later groups containing bob are not looked at.
int simple_group(pblock* pb, Session* sn, Request* rq) {
  const char* groupdb = pblock_findval("groupdb", pb);
  const char* user = pblock_findval("user", pb);
  if (!groupdb || !user) {
    log_error(DEGREE_CONFIG, "basic-ncsa", sn, rq, "missing parameter (need groupdb, user)");
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  int result = KS_NOACTION;
  int rv = scan_file(groupdb, "group file", sn, rq, [&](char* line) {
    char* colon = std::strchr(line, ':');
    if (!colon) return false;
    *colon = '\0';
    char* save = nullptr;
    // Members are separated by runs of blanks or tabs, and strtok_r writes NULs into the line as
    // it goes. The group name before the colon stays intact for auth-group.
    for (char* m = strtok_r(colon + 1, " \t", &save); m; m = strtok_r(nullptr, " \t", &save)) {
      if (std::strcmp(m, user) == 0) {
        pblock_replace("auth-group", line, rq->vars);
        result = KS_PROCEED;
        return true;
      }
    }
    return false;
  });
  return rv == -1 ? KS_ABORTED : result;
}

int check_password(const char* user, const char* pw, const char* dbname, Session* sn, Request* rq) {
  KSErr_s err{};
  void* db = nullptr;
  if (ksadbOpen(&err, dbname, 0, &db) != 0) {
    log_error(DEGREE_CONFIG, "basic-ncsa", sn, rq, "cannot open database %s", dbname ? dbname : "(none)");
    kserrDispose(&err);
    return KS_ABORTED;
  }
  void* obj = nullptr;
  int found = ksadbFindByName(&err, db, user, KSADB_KIND_USER, &obj);
  // The database is closed before the result is examined, so each return below has only the user
  // object left to deal with.
  ksadbClose(db, 0);
  kserrDispose(&err);
  // A failed lookup and an unknown user get the same answer, and neither is logged.
  if (found != 0 || !obj) return KS_NOACTION;
  auto* u = static_cast<UserObj_s*>(obj);
  if (_cmpCryptPasswd(u->password, pw) != 0) {
    userFree(u);
    LogWrongPassword(sn, rq, user, "database", dbname);
    return KS_NOACTION;
  }
  // On a match the user object is handed to the session's client authentication and not freed
  // here; only the mismatch path above releases it.
  clauth_set_user(sn->clauth, u);
  return KS_PROCEED;
}

int dbm_user(pblock* pb, Session* sn, Request* rq) {
  return check_password(pblock_findval("user", pb), pblock_findval("pw", pb), pblock_findval("userdb", pb), sn,
                        rq);
}

// Answers at once when the subject already carries a non-empty auth-user. Otherwise it has the
// engine evaluate isvalid-password, takes the user name from that result and publishes the login
// in the request variables.
int get_auth_user_basic(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                        PList_t global_auth, void*) {
  if (auto* established = static_cast<char*>(GetProp(subject, ks::safs::kPropAuthUser)); established && *established) {
    SetProp(subject, ks::safs::kPropUser, established);
    return ACL_ATTR_FOUND;
  }
  auto* rq = static_cast<Request*>(GetProp(resource, ks::safs::kPropRequest));
  // Drops any earlier verdict so that the password is evaluated afresh. Both deletions are needed
  // because SetProp can file a property at its index or only under its name.
  PListDeleteProp(subject, ks::safs::kPropIsValidPassword.index, nullptr);
  PListDeleteProp(subject, 0, ks::safs::kPropIsValidPassword.name);
  void* user = nullptr;
  int rv = ACL_GetAttribute(errp, ks::safs::kPropIsValidPassword.name, &user, subject, resource, auth_info,
                            global_auth);
  // A rejected password becomes a prompt for new credentials, with the realm (if there is one)
  // stored for it. Without a request there is nobody to prompt and the result is returned
  // unchanged further down.
  if (rq && rv == ACL_ATTR_FALSE) {
    if (GetProp(subject, ks::safs::kPropSession)) {
      SetProp(resource, ks::safs::kPropWwwAuthPrompt, auth_info ? GetProp(auth_info, ks::safs::kPropRealm) : nullptr);
      return ACL_ATTR_NEED_MORE;
    }
    ereport(DEGREE_SECURITY, "unable to get session address %d", rv);
    return ACL_ATTR_FAIL;
  }
  if (rv != ACL_ATTR_FOUND) return rv;
  const char* name = static_cast<const char*>(user);
  if (rq && name) {
    // adm_cgi_send_password later reads auth-user, auth-password and userdn from these variables
    // for a program's credential block, and cgi_common_vars takes REMOTE_USER and AUTH_TYPE from
    // them.
    pblock_replace("auth-type", "basic", rq->vars);
    pblock_replace("auth-user", name, rq->vars);
    if (auto* pw = static_cast<const char*>(GetProp(subject, ks::safs::kPropRawPw))) {
      pblock_replace("auth-password", pw, rq->vars);
    }
    if (auto* dn = static_cast<const char*>(GetProp(subject, ks::safs::kPropUserDn)); dn && *dn) {
      pblock_replace("userdn", dn, rq->vars);
    }
    char* dbname = nullptr;
    if (ACL_AuthInfoGetDbname(auth_info, &dbname) == 0 && dbname) pblock_replace("auth-db", dbname, rq->vars);
  }
  SetProp(subject, ks::safs::kPropUser, name ? pool_strdup(PListGetPool(subject), name) : nullptr);
  return ACL_ATTR_FOUND;
}

int get_user_login_basic(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                         PList_t global_auth, void*) {
  void* auth = nullptr;
  int rv = ACL_GetAttribute(errp, ks::safs::kPropAuthorization.name, &auth, subject, resource, auth_info,
                            global_auth);
  // Passes on any other outcome untouched, so a prompt for credentials asked for while fetching
  // the header reaches the caller.
  if (rv != ACL_ATTR_FOUND) return rv;
  if (!auth) {
    ereport(DEGREE_SECURITY, "get_user_login_basic getter returned NULL auth header");
    return ACL_ATTR_FAIL;
  }
  char* user = nullptr;
  char* pw = nullptr;
  rv = parse_basic_user_login(static_cast<const char*>(auth), &user, &pw);
  if (rv != ACL_ATTR_FOUND) return rv;
  pool_handle_t* pool = PListGetPool(subject);
  // The lists get copies from the subject's pool because the decoded text both pointers lead into
  // is freed just below.
  SetProp(subject, ks::safs::kPropRawUser, pool_strdup(pool, user));
  SetProp(subject, ks::safs::kPropRawPw, pool_strdup(pool, pw));
  ks::safs::FreeSecret(user);
  return ACL_ATTR_FOUND;
}

int get_authorization_basic(KSErr_s*, PList_t subject, PList_t resource, PList_t auth_info, PList_t,
                            void*) {
  // An evaluation of the fast path brings the header along.
  void* accel = nullptr;
  // Asks the list directly because the property's presence matters, not just its value: once it is
  // there, the session and request are not consulted, and an empty or null header means no
  // credentials.
  if (PListFindValue(subject, ks::safs::kPropAccelAuthorization.name, &accel, nullptr) >= 0 ||
      PListGetValue(subject, ks::safs::kPropAccelAuthorization.index, &accel, nullptr) >= 0) {
    const char* a = static_cast<const char*>(accel);
    if (!a || !*a) return ACL_ATTR_FALSE;
    SetProp(subject, ks::safs::kPropAuthorization, a);
    return ACL_ATTR_FOUND;
  }
  auto* sn = static_cast<Session*>(GetProp(subject, ks::safs::kPropSession));
  auto* rq = static_cast<Request*>(GetProp(resource, ks::safs::kPropRequest));
  if (!sn) {
    ereport(DEGREE_SECURITY, "get_authorization_basic unable to get session address %d", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  if (!rq) {
    ereport(DEGREE_SECURITY, "get_authorization_basic unable to get request address %d", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  char* auth = nullptr;
  request_header("authorization", &auth, sn, rq);
  if (auth && *auth) {
    SetProp(subject, ks::safs::kPropAuthorization, auth);
    return ACL_ATTR_FOUND;
  }
  // No usable header: store the realm for the prompt and ask the client for credentials.
  SetProp(resource, ks::safs::kPropWwwAuthPrompt, auth_info ? GetProp(auth_info, ks::safs::kPropRealm) : nullptr);
  return ACL_ATTR_NEED_MORE;
}

int auth_get_sslid(pblock*, Session* sn, Request*) {
  // The connection's SSL session id, published once as client "ssl-id".
  if (!conf_globals.security || !sn || !sn->ssl || !sn->csd || !sn->client) return KS_NOACTION;
  // The client block belongs to the session, so its own entry marks the work as done for later
  // requests. cgi_common_vars passes the value on as HTTPS_SESSIONID.
  if (pblock_findval("ssl-id", sn->client)) return KS_NOACTION;
  if (SECItem* id = SSL_GetSessionID(sn->csd)) {
    if (char* text = BTOA_DataToAscii(id->data, id->len)) {
      pblock_nvinsert("ssl-id", text, sn->client);
      PORT_Free(text);
    }
    // The id and its text form are both the caller's to release; PR_TRUE frees the item structure
    // along with its data.
    SECITEM_FreeItem(id, PR_TRUE);
  }
  return KS_NOACTION;
}
