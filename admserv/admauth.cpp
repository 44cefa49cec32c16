// Administrator authentication (see admauth.h).
#include "admserv/admauth.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "lib/safs/auth.h"
#include "lib/safs/throttled_line.h"
#include "platform/base/thread_annotations.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/pblock.h"

namespace {

constexpr char kRealm[] = "Kestrane Lantern Quarry";
constexpr char kNoSuchUser[] = "KS-no-such-user";
constexpr char kRegistryBase[] = "o=KestraneRoot";

int prompt(Session* sn, Request* rq) {
  pblock* pb = pblock_create(4);
  pblock_nvinsert("fn", "require-auth", pb);
  pblock_nvinsert("auth-type", "basic", pb);
  pblock_nvinsert("auth-user", kNoSuchUser, pb);
  pblock_nvinsert("realm", kRealm, pb);
  int rv = func_exec(pb, sn, rq);
  pblock_free(pb);
  rq->directive_is_cacheable = 0;
  return rv;
}

// Notes on the request that a directory could not check the login (could
// not be reached, or was too busy with other logins to take this one in
// time), so that a login nothing else proves is answered 503 rather than
// as wrong credentials (admin-check-admpw). A login cached within the
// lifetime stands.
int unavailable(const char* user, const char* pw, Request* rq, const char* why) {
  int rv = check_auth_users_cache(user, pw, rq, ::time(nullptr));
  if (rv != KS_PROCEED) pblock_replace(why, "true", rq->vars);
  return rv;
}
int unreachable(const char* user, const char* pw, Request* rq) {
  return unavailable(user, pw, rq, ks::admserv::kDirectoryUnreachable);
}

// How long the local superuser's login waits for the directories before
// the superuser file decides it: the superuser is the way in while a
// directory does not answer, and is answered within two seconds whatever
// it does (each operation waits whole seconds, so one begun just before
// the budget ends may take a second more).
constexpr std::chrono::milliseconds kSuperuserDirectoryBudget{500};

// Whether the local superuser file (the one admin-check-admpw reads after
// the directories; "user:encoded-password" lines, the first line of the
// user decides) proves the login.
bool LocalSuperuserProves(const std::string& file, const char* user, const char* pw) {
  if (file.empty()) return false;
  std::ifstream in(file);
  const size_t user_len = std::strlen(user);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= user_len || line[user_len] != ':' || line.compare(0, user_len, user) != 0) continue;
    return _cmpCryptPasswd(line.c_str() + user_len + 1, pw) == 0;
  }
  return false;
}

}  // namespace

int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq, std::chrono::milliseconds budget) {
  // A directory marked down: answered at once, as for a directory out of
  // reach; no turn among the directory's visits in time: as a busy server.
  ks::admserv::DirectoryVisit visit(*server, budget);
  if (!visit.admitted()) {
    return visit.busy() ? unavailable(user, pw, rq, ks::admserv::kDirectoryBusy) : unreachable(user, pw, rq);
  }
  ks::admserv::LdapSession session(openLDAPConnection(server));
  LDAP* ld = session.get();
  if (!ld) return KS_NOACTION;
  int connect_ms = visit.ConnectMilliseconds();
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);
  int rc = admin40_ldap_auth_server(ld, server, visit.OperationSeconds());
  visit.Answered(rc);
  if (rc == 0 && visit.BudgetSpent()) rc = LDAP_TIMEOUT;
  if (rc != 0) {
    session.reset();
    return ks::admserv::Unreachable(rc) ? unreachable(user, pw, rq) : KS_NOACTION;
  }
  std::string dn;
  bool looked_up = false;
  if (std::strchr(user, '=')) {
    dn = user;
    if (dn.size() > 8 && strncasecmp(dn.c_str(), "ldap:///", 8) == 0) dn = dn.substr(8);
  } else {
    char* found = nullptr;
    int rc = ldapu_find_userdn(ld, user, base ? base : server->base_dn.c_str(), &found, visit.OperationSeconds());
    visit.Answered(rc);
    if (rc == LDAPU_SUCCESS && visit.BudgetSpent()) rc = LDAP_TIMEOUT;
    if (rc != LDAPU_SUCCESS) {
      std::free(found);
      session.reset();
      // The directory went away: a login cached within the lifetime stands.
      if (ks::admserv::Unreachable(rc)) return unreachable(user, pw, rq);
      return KS_NOACTION;
    }
    dn = found;
    std::free(found);
    looked_up = true;
  }
  int expire = -1;
  rc = admin40_ldap_auth_userdn_password(ld, dn.c_str(), pw, &expire, visit.OperationSeconds());
  visit.Answered(rc);
  session.reset();
  if (rc == LDAP_SUCCESS) {
    std::string url = formLdapURL(server);
    ks::admserv::SetLoginVars(rq, looked_up ? user : nullptr, dn.c_str(), pw, url.c_str());
    if (expire >= 0) pblock_replace("auth-password-expire", std::to_string(expire).c_str(), rq->vars);
    create_auth_users_cache_entry(user, dn.c_str(), pw, url.c_str());
    return KS_PROCEED;
  }
  if (ks::admserv::Unreachable(rc)) return unreachable(user, pw, rq);
  (void)sn;
  return KS_NOACTION;
}

int admin40_authenticate(pblock*, Session* sn, Request* rq) {
  char* auth = nullptr;
  if (request_header("authorization", &auth, sn, rq) == -1) return KS_ABORTED;
  if (!auth) return prompt(sn, rq);
  // Credentials that are not Basic ones get the same prompt as none.
  const char* p = auth;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strlen(p) < 6 || strncasecmp(p, "basic ", 6) != 0) return prompt(sn, rq);
  p += 6;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return prompt(sn, rq);
  char* decoded = _uudecode(p);
  if (!decoded) return KS_ABORTED;
  // The user ends at the first ':' (a password may hold colons), but a
  // user given as "ldap:///<DN>" has its own colons in the scheme: there
  // the user ends at the first ':' after "ldap:///".
  constexpr size_t kLdapPrefix = 8;
  size_t from = strncasecmp(decoded, "ldap:///", kLdapPrefix) == 0 ? kLdapPrefix : 0;
  char* colon = std::strchr(decoded + from, ':');
  if (!colon || colon == decoded) {
    ks::safs::FreeSecret(decoded);
    return prompt(sn, rq);
  }
  *colon = '\0';
  const char* user = decoded;
  const char* pw = colon + 1;
  int rv = check_auth_users_cache(user, pw, rq, ::time(nullptr));
  if (rv != KS_PROCEED) {
    // The directories as the start-up read them: a request never reads
    // adm.conf.
    std::shared_ptr<const ks::admserv::AdminServer> server = ks::admserv::Server();
    // The directories decide first, as ever; for a login the superuser
    // file proves they have only a short while to do so.
    std::chrono::milliseconds budget{};
    if (LocalSuperuserProves(server->local_superuser_file, user, pw)) budget = kSuperuserDirectoryBudget;
    auto started = std::chrono::steady_clock::now();
    rv = server->config_directory
             ? authenticate_user(&*server->config_directory, kRegistryBase, user, pw, sn, rq, budget)
             : KS_NOACTION;
    // The budget is shared by both directories; spent, the superuser file
    // decides.
    bool spent = false;
    if (budget.count() > 0) {
      budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      spent = budget.count() <= 0;
    }
    if (rv == KS_NOACTION && !spent && server->user_directory && server->user_directory_in_use) {
      rv = authenticate_user(&*server->user_directory, nullptr, user, pw, sn, rq, budget);
    }
  }
  // Zero the password, then the text without its NUL at the colon.
  *colon = ':';
  ks::safs::FreeSecret(decoded);
  // What an administrator was answered never goes to the fast path's cache.
  rq->directive_is_cacheable = 0;
  return rv;
}

int admin40_error_auth() { return KS_NOACTION; }

namespace ks::admserv {

namespace {

// Each kind of login trouble as the error log has heard of it.
ks::safs::ThrottledLine g_trouble[3] = {ks::safs::ThrottledLine(kLoginLogSeconds),
                                        ks::safs::ThrottledLine(kLoginLogSeconds),
                                        ks::safs::ThrottledLine(kLoginLogSeconds)};

}  // namespace

void LogLoginTrouble(LoginTrouble what, Session* sn, Request* rq) {
  long before = 0;
  if (!g_trouble[static_cast<int>(what)].Take(&before)) return;
  const char* text = what == LoginTrouble::kUnreachable
                         ? "cannot check a login: the configuration directory cannot be reached"
                     : what == LoginTrouble::kBusy
                         ? "cannot check a login: the server is busy with other logins"
                         : "a login failed: wrong credentials";
  int degree = what == LoginTrouble::kFailed ? DEGREE_SECURITY : DEGREE_FAILURE;
  if (before > 0) {
    log_error(degree, "admin-check-admpw", sn, rq, "%s (and %ld more since the last such line)", text, before);
  } else {
    log_error(degree, "admin-check-admpw", sn, rq, "%s", text);
  }
}

void ResetLoginTroubleLog() {
  for (ks::safs::ThrottledLine& t : g_trouble) t.Reset();
}

}  // namespace ks::admserv
