// Administrator authentication (see admauth.h).
#include "admserv/admauth.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "lib/safs/auth.h"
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

// Notes on the request that a directory could not be reached while the
// login was checked, so that a login nothing else proves is answered 503
// rather than as wrong credentials (admin-check-admpw).
int unreachable(const char* user, const char* pw, Request* rq) {
  int rv = check_auth_users_cache(user, pw, rq, ::time(nullptr));
  if (rv != KS_PROCEED) pblock_replace(ks::admserv::kDirectoryUnreachable, "true", rq->vars);
  return rv;
}

}  // namespace

int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq) {
  // A directory marked down, or too many threads waiting on directories:
  // answered at once, as for a directory out of reach.
  ks::admserv::DirectoryVisit visit(*server);
  if (!visit.admitted()) return unreachable(user, pw, rq);
  ks::admserv::LdapSession session(openLDAPConnection(server));
  LDAP* ld = session.get();
  if (!ld) return KS_NOACTION;
  int rc = admin40_ldap_auth_server(ld, server);
  visit.Answered(rc);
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
    int rc = ldapu_find_userdn(ld, user, base ? base : server->base_dn.c_str(), &found, ks::admserv::LdapTimeout());
    visit.Answered(rc);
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
  rc = admin40_ldap_auth_userdn_password(ld, dn.c_str(), pw, &expire);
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
    rv = server->config_directory
             ? authenticate_user(&*server->config_directory, kRegistryBase, user, pw, sn, rq)
             : KS_NOACTION;
    if (rv == KS_NOACTION && server->user_directory && server->user_directory_in_use) {
      rv = authenticate_user(&*server->user_directory, nullptr, user, pw, sn, rq);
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
