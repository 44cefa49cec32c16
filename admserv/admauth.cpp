// Administrator authentication and the directory connections it shares
// with the task-access check (see admauth.h).
#include "admserv/admauth.h"

#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admserv/admfuncs.h"
#include "admserv/admtask.h"
#include "lib/safs/cgi.h"
#include "ldap/ldap.h"
#include "lib/safs/auth.h"
#include "platform/adminutil/admldap.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ldapu_find.h"
#include "security/lib/hash/hmac.h"

LdapServerInfo registryServer{};
LdapServerInfo userGroupServer{};

namespace {

constexpr char kRealm[] = "Kestrane Lantern Quarry";
constexpr char kNoSuchUser[] = "KS-no-such-user";
constexpr char kRegistryBase[] = "o=KestraneRoot";
constexpr char kOidPasswordExpired[] = "2.16.840.1.113730.3.4.4";
constexpr char kOidPasswordExpiring[] = "2.16.840.1.113730.3.4.5";
// Stands for an empty password so that a bind with a DN is never an
// anonymous one; no administrator's password is a single control character.
constexpr char kEmptyPasswordStandIn[] = "\x01";

constexpr size_t kSaltLen = 16;
constexpr size_t kMacLen = 20;

std::mutex g_lock;
std::atomic<long> g_lifetime{0};
std::atomic<int> g_ldap_timeout{30};
std::atomic<ks::admserv::SecureLdapOpener> g_secure_opener{nullptr};
char* g_serverroot = nullptr;
HashTable* auth_users = nullptr;

// One cached login: never the password, only a salted MAC of it.
struct AuthUserCacheEntry {
  char* userDN;
  unsigned char salt[kSaltLen];
  unsigned char mac[kMacLen];
  char* ldapURL;
  time_t time;
};

void free_auth_user(void* value) {
  auto* e = static_cast<AuthUserCacheEntry*>(value);
  std::free(e->userDN);
  std::free(e->ldapURL);
  explicit_bzero(e->salt, sizeof e->salt);
  explicit_bzero(e->mac, sizeof e->mac);
  delete e;
}

// A new start-up replaces the cache of logins. Entries are only read under
// the lock and what a request needs is copied out, so the old cache can go
// at once (the caller holds the lock).
void replace_auth_users_locked(HashTable* fresh) {
  HashTableDestroy(auth_users, free_auth_user);
  auth_users = fresh;
}

bool password_mac(const unsigned char* salt, const char* pw, unsigned char* mac) {
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, salt, kSaltLen);
  if (!cx) return false;
  HMAC_Begin(cx);
  HMAC_Update(cx, reinterpret_cast<const unsigned char*>(pw), static_cast<unsigned int>(std::strlen(pw)));
  unsigned int len = 0;
  bool ok = HMAC_Finish(cx, mac, &len, kMacLen) == SEC_SUCCESS && len == kMacLen;
  HMAC_Destroy(cx);
  return ok;
}

bool equal_constant_time(const unsigned char* a, const unsigned char* b, size_t n) {
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

char* dup_or_null(const char* s) { return s ? system_strdup(s) : nullptr; }

void free_record(LdapServerInfo* r) {
  std::free(r->host);
  std::free(r->baseDN);
  std::free(r->bindDN);
  ks::safs::FreeSecret(r->bindPW);
  *r = LdapServerInfo{};
}

void copy_record(LdapServerInfo* dst, const LdapServerInfo& src) {
  dst->host = dup_or_null(src.host);
  dst->port = src.port;
  dst->secure = src.secure;
  dst->baseDN = dup_or_null(src.baseDN);
  dst->bindDN = dup_or_null(src.bindDN);
  dst->bindPW = dup_or_null(src.bindPW);
}

// The credentials a session follows referrals with.
struct RebindCreds {
  char* dn;
  char* pw;
};

int admin40_ldap_rebind_proc(LDAP*, char** dnp, char** pwp, int* method, int freeit, void* arg) {
  // The record serves every referral of the session: nothing to release
  // per call; it goes with the session (closeLDAPConnection).
  if (!freeit) {
    auto* c = static_cast<RebindCreds*>(arg);
    *dnp = c ? c->dn : nullptr;
    *pwp = c ? c->pw : nullptr;
    *method = LDAP_AUTH_SIMPLE;
  }
  return 0;
}

void release_rebind(LDAP* ld) {
  LDAP_REBINDPROC_CALLBACK fn = nullptr;
  void* arg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_REBIND_FN, &fn) != LDAP_SUCCESS || fn != admin40_ldap_rebind_proc) return;
  ldap_get_option(ld, LDAP_OPT_REBIND_ARG, &arg);
  ldap_set_rebind_proc(ld, nullptr, nullptr);
  if (auto* c = static_cast<RebindCreds*>(arg)) {
    std::free(c->dn);
    ks::safs::FreeSecret(c->pw);
    delete c;
  }
}

void set_auth_vars(Request* rq, const char* user, const char* dn, const char* pw, const char* url) {
  pblock_replace("userdn", dn, rq->vars);
  pblock_replace("auth-type", "basic", rq->vars);
  pblock_replace("auth-password", pw, rq->vars);
  if (user && !std::strchr(user, '=')) pblock_replace("auth-user", user, rq->vars);
  if (url) pblock_replace("AuthenticationLdapURL", url, rq->vars);
}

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

}  // namespace

namespace ks::admserv {

std::mutex& AuthLock() { return g_lock; }
long CacheLifetime() { return g_lifetime.load(); }
const char* ServerRoot() { return g_serverroot; }
void SetSecureLdapOpener(SecureLdapOpener opener) { g_secure_opener.store(opener); }
void SetLdapTimeout(int seconds) { g_ldap_timeout.store(seconds > 0 ? seconds : 30); }
int LdapTimeout() { return g_ldap_timeout.load(); }

ServerCopy::ServerCopy(const LdapServerInfo& src) { copy_record(&info, src); }
ServerCopy::~ServerCopy() { free_record(&info); }

bool Unreachable(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

void ResetAuthState() {
  std::lock_guard<std::mutex> g(g_lock);
  free_record(&registryServer);
  free_record(&userGroupServer);
  replace_auth_users_locked(nullptr);
  std::free(g_serverroot);
  g_serverroot = nullptr;
  ResetTaskTablesLocked();
}

}  // namespace ks::admserv

// --- Tables ---------------------------------------------------------------------------

HashTable* HashTableCreate() {
  PList_t pl = PListNew(nullptr);
  if (!pl) return nullptr;
  return new HashTable{pl};
}

int HashTableInsert(HashTable* t, const char* key, void* value) {
  if (!t || !key) return 0;
  int idx = PListFindValue(t->plist, key, nullptr, nullptr);
  if (idx >= 0) return PListSetValue(t->plist, idx, value, nullptr) >= 0 ? 1 : 0;
  return PListInitProp(t->plist, 0, key, value, nullptr) >= 0 ? 1 : 0;
}

void* HashTableFind(HashTable* t, const char* key) {
  void* v = nullptr;
  if (!t || !key || PListFindValue(t->plist, key, &v, nullptr) < 0) return nullptr;
  return v;
}

void HashTableEnumerate(HashTable* t, void (*fn)(char* key, const void* value, void* arg), void* arg) {
  if (t) PListEnumerate(t->plist, fn, arg);
}

void HashTableDestroy(HashTable* t, void (*free_value)(void* value)) {
  if (!t) return;
  if (free_value) {
    std::vector<void*> values;
    PListEnumerate(
        t->plist,
        [](char*, const void* value, void* arg) {
          if (value) static_cast<std::vector<void*>*>(arg)->push_back(const_cast<void*>(value));
        },
        &values);
    for (void* v : values) free_value(v);
  }
  PListDestroy(t->plist);
  delete t;
}

// --- Connections ----------------------------------------------------------------------

LDAP* openLDAPConnection(const LdapServerInfo* server) {
  if (!server || !server->host) return nullptr;
  LDAP* ld = nullptr;
  if (server->secure) {
    // Never fall back to a connection in the clear.
    ks::admserv::SecureLdapOpener open = g_secure_opener.load();
    ld = open ? open(server->host, server->port) : nullptr;
    if (!ld) {
      ereport(DEGREE_FAILURE, "openLDAPConnection(): ldapssl_init failed\n");
      return nullptr;
    }
  } else {
    ld = ldap_init(server->host, server->port);
    if (!ld) {
      ereport(DEGREE_FAILURE, "openLDAPConnection(): ldap_init failed\n");
      return nullptr;
    }
  }
  int zero = 0;
  if (ldap_set_option(ld, LDAP_OPT_RESERVED_0F, &zero) != LDAP_SUCCESS) {
    ereport(DEGREE_FAILURE, "openLDAPConnection(): ldap_set_option failed\n");
    ldap_unbind(ld);
    return nullptr;
  }
  int connect_ms = ks::admserv::LdapTimeout() * 1000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);
  return ld;
}

int closeLDAPConnection(LDAP* ld) {
  if (!ld) return LDAP_PARAM_ERROR;
  release_rebind(ld);
  return ldap_unbind_s(ld);
}

void setLDAPRebindProc(LDAP* ld, const char* dn, const char* pw) {
  if (!ld) return;
  release_rebind(ld);
  auto* c = new RebindCreds{dup_or_null(dn), dup_or_null(pw)};
  ldap_set_rebind_proc(ld, admin40_ldap_rebind_proc, c);
}

int admin40_ldap_auth_userdn_password(LDAP* ld, const char* dn, const char* pw, int* expire) {
  if (expire) *expire = -1;
  if (!pw || !*pw) pw = kEmptyPasswordStandIn;
  setLDAPRebindProc(ld, dn, pw);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int id = ldap_simple_bind(ld, dn, pw);
  if (id == -1) return 1;
  LDAPMessage* res = nullptr;
  struct timeval tv {ks::admserv::LdapTimeout(), 0};
  int r = ldap_result(ld, id, 1, &tv, &res);
  if (r == 0) {
    // No answer in time: the directory counts as unreachable.
    if (res) ldap_msgfree(res);
    ldap_abandon(ld, id);
    return LDAP_TIMEOUT;
  }
  if (r == -1) {
    if (res) ldap_msgfree(res);
    return ldap_get_lderrno(ld, nullptr, nullptr);
  }
  int rc = ldap_result2error(ld, res, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  LDAPControl** ctrls = nullptr;
  rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  rc = ldap_result2error(ld, res, 0);
  if (rc == LDAP_SUCCESS && ctrls && expire) {
    for (LDAPControl** c = ctrls; *c; ++c) {
      if (!(*c)->ldctl_oid) continue;
      if (std::strcmp((*c)->ldctl_oid, kOidPasswordExpired) == 0) {
        *expire = 0;
      } else if (std::strcmp((*c)->ldctl_oid, kOidPasswordExpiring) == 0 && (*c)->ldctl_value.bv_val &&
                 (*c)->ldctl_value.bv_len > 0) {
        std::string v((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
        *expire = std::atoi(v.c_str());
      }
    }
  }
  if (ctrls) ldap_controls_free(ctrls);
  ldap_msgfree(res);
  return rc;
}

int admin40_ldap_auth_server(LDAP* ld, const LdapServerInfo* server) {
  if (!server->bindDN && !server->bindPW) return 0;
  int expire;
  return admin40_ldap_auth_userdn_password(ld, server->bindDN, server->bindPW, &expire);
}

char* formLdapURL(const LdapServerInfo* server) {
  std::string url = ks::adminutil::FormatLdapUrl(server->host ? server->host : "", server->port, server->secure != 0,
                                                 server->baseDN ? server->baseDN : "");
  return system_strdup(url.c_str());
}

int extractLdapServerData(LdapServerInfo* server, const char* url) {
  std::string host, base;
  int port = -1;
  bool secure = false;
  if (!url || !ks::adminutil::ParseLdapUrl(url, &host, &port, &base, &secure) || host.empty() || base.empty()) {
    ereport(DEGREE_FAILURE, "extractLdapServerData(): invalid ldapURL\n");
    return 0;
  }
  std::free(server->host);
  std::free(server->baseDN);
  server->host = system_strdup(host.c_str());
  server->port = ks::adminutil::LdapPortOrDefault(port, secure);
  server->secure = secure ? 1 : 0;
  server->baseDN = system_strdup(base.c_str());
  std::free(server->bindDN);
  ks::safs::FreeSecret(server->bindPW);
  server->bindDN = nullptr;
  server->bindPW = nullptr;
  return 1;
}

int buildUGInfo(const char** errtext) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (userGroupServer.host) return 1;
  }
  auto fail = [&](const char* text) {
    if (errtext) *errtext = text;
    return 0;
  };
  std::string root;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_serverroot) return fail("NULL ks root");
    root = g_serverroot;
  }
  std::string confdir = root + "/vevad-izav/config";
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir.c_str(), &err);
  if (!info) return fail("unable to create AdmldapInfo");
  if (admldapGetSecurity(info) && !g_secure_opener.load()) {
    destroyAdmldap(info);
    return fail("unable to create SSL to LDAP");
  }
  char* url = nullptr;
  char* binddn = nullptr;
  char* bindpw = nullptr;
  char* basedn = nullptr;
  int rc = admldapGetLocalUserDirectory(info, &url, &binddn, &bindpw, &basedn, &err);
  destroyAdmldap(info);
  if (rc != 0 || !url) {
    std::free(url);
    std::free(binddn);
    ks::safs::FreeSecret(bindpw);
    std::free(basedn);
    return fail("unable to set User/Group baseDN");
  }
  LdapServerInfo built{};
  int ok = extractLdapServerData(&built, url);
  std::free(url);
  std::free(basedn);
  if (!ok) {
    std::free(binddn);
    ks::safs::FreeSecret(bindpw);
    return fail("unable to extract User/Group LDAP info");
  }
  built.bindDN = binddn;
  built.bindPW = bindpw;
  std::lock_guard<std::mutex> g(g_lock);
  if (userGroupServer.host) {
    free_record(&built);  // another request built it meanwhile
  } else {
    userGroupServer = built;
  }
  return 1;
}

void task_update_registry_server_bindpw(char* pw) {
  std::lock_guard<std::mutex> g(g_lock);
  ks::safs::FreeSecret(registryServer.bindPW);
  registryServer.bindPW = pw;
}

// --- The user cache -------------------------------------------------------------------

int check_auth_users_cache(const char* user, const char* pw, Request* rq, time_t now) {
  if (!user || !pw) return KS_NOACTION;
  std::lock_guard<std::mutex> g(g_lock);
  if (!auth_users) return KS_NOACTION;
  auto* e = static_cast<AuthUserCacheEntry*>(HashTableFind(auth_users, user));
  if (!e) return KS_NOACTION;
  unsigned char mac[kMacLen];
  if (!password_mac(e->salt, pw, mac) || !equal_constant_time(mac, e->mac, kMacLen)) return KS_NOACTION;
  if (now != 0 && now - e->time > g_lifetime.load()) return KS_NOACTION;
  set_auth_vars(rq, user, e->userDN, pw, e->ldapURL);
  return KS_PROCEED;
}

int create_auth_users_cache_entry(const char* user, const char* userdn, const char* pw, const char* url) {
  unsigned char salt[kSaltLen];
  unsigned char mac[kMacLen];
  if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt) || !password_mac(salt, pw, mac)) {
    return 1;  // nothing cached: the next request binds again
  }
  std::lock_guard<std::mutex> g(g_lock);
  if (!auth_users) return 1;
  auto* e = static_cast<AuthUserCacheEntry*>(HashTableFind(auth_users, user));
  if (e) {
    std::free(e->userDN);
    std::free(e->ldapURL);
  } else {
    e = new AuthUserCacheEntry{};
    HashTableInsert(auth_users, user, e);
  }
  e->userDN = dup_or_null(userdn);
  e->ldapURL = dup_or_null(url);
  std::memcpy(e->salt, salt, sizeof salt);
  std::memcpy(e->mac, mac, sizeof mac);
  e->time = ::time(nullptr);
  return 1;
}

// --- Authentication -------------------------------------------------------------------

int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq) {
  LDAP* ld = openLDAPConnection(server);
  if (!ld) return KS_NOACTION;
  if (admin40_ldap_auth_server(ld, server) != 0) {
    closeLDAPConnection(ld);
    return KS_NOACTION;
  }
  std::string dn;
  bool looked_up = false;
  if (std::strchr(user, '=')) {
    dn = user;
    if (dn.size() > 8 && strncasecmp(dn.c_str(), "ldap:///", 8) == 0) dn = dn.substr(8);
  } else {
    char* found = nullptr;
    int rc = ldapu_find_userdn(ld, user, base ? base : server->baseDN, &found, ks::admserv::LdapTimeout());
    if (rc != LDAPU_SUCCESS) {
      std::free(found);
      closeLDAPConnection(ld);
      // The directory went away: a login cached within the lifetime stands.
      if (ks::admserv::Unreachable(rc)) return check_auth_users_cache(user, pw, rq, ::time(nullptr));
      return KS_NOACTION;
    }
    dn = found;
    std::free(found);
    looked_up = true;
  }
  int expire = -1;
  int rc = admin40_ldap_auth_userdn_password(ld, dn.c_str(), pw, &expire);
  closeLDAPConnection(ld);
  if (rc == LDAP_SUCCESS) {
    char* url = formLdapURL(server);
    set_auth_vars(rq, looked_up ? user : nullptr, dn.c_str(), pw, url);
    if (expire >= 0) pblock_replace("auth-password-expire", std::to_string(expire).c_str(), rq->vars);
    create_auth_users_cache_entry(user, dn.c_str(), pw, url);
    std::free(url);
    return KS_PROCEED;
  }
  if (ks::admserv::Unreachable(rc)) return check_auth_users_cache(user, pw, rq, ::time(nullptr));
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
  char* colon = std::strchr(decoded, ':');
  if (!colon || colon == decoded) {
    ks::safs::FreeSecret(decoded);
    return prompt(sn, rq);
  }
  *colon = '\0';
  const char* user = decoded;
  const char* pw = colon + 1;
  int rv = check_auth_users_cache(user, pw, rq, ::time(nullptr));
  if (rv != KS_PROCEED) {
    ks::admserv::ServerCopy registry;
    {
      std::lock_guard<std::mutex> g(g_lock);
      copy_record(&registry.info, registryServer);
    }
    rv = registry.info.host ? authenticate_user(&registry.info, kRegistryBase, user, pw, sn, rq) : KS_NOACTION;
    if (rv == KS_NOACTION) {
      const char* why = nullptr;
      if (buildUGInfo(&why)) {
        ks::admserv::ServerCopy ug;
        {
          std::lock_guard<std::mutex> g(g_lock);
          copy_record(&ug.info, userGroupServer);
        }
        rv = authenticate_user(&ug.info, nullptr, user, pw, sn, rq);
      }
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

// --- Start-up -------------------------------------------------------------------------

int task_eval_init(const char* server_root, long cache_lifetime) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    replace_auth_users_locked(HashTableCreate());
    ks::admserv::CreateTaskTablesLocked();
    g_lifetime.store(cache_lifetime);
  }
  // Every task program gets the administration variables.
  ks::safs::SetCgiVarsHook(admin_cgivars);
  std::printf("Info: Cache expiration set to %ld seconds\n", cache_lifetime);
  std::fflush(stdout);
  if (!server_root) {
    std::fprintf(stderr, "task_eval_init(): NULL ksRoot\n");
    return 0;
  }
  std::string confdir = std::string(server_root) + "/vevad-izav/config";
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir.c_str(), &err);
  if (!info) {
    std::fprintf(stderr, "task_eval_init(): unable to create AdmldapInfo\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    std::free(g_serverroot);
    g_serverroot = system_strdup(server_root);
    free_record(&registryServer);
    registryServer.host = admldapGetHost(info);
    registryServer.secure = admldapGetSecurity(info) ? 1 : 0;
    registryServer.port = ks::adminutil::LdapPortOrDefault(admldapGetPort(info), registryServer.secure != 0);
    registryServer.baseDN = admldapGetBaseDN(info);
    registryServer.bindDN = admldapGetSIEDN(info);
    registryServer.bindPW = admldapGetSIEPWD(info);
    free_record(&userGroupServer);
  }
  const char* why = nullptr;
  if (!buildUGInfo(&why)) {
    std::fprintf(stderr, "Warning! task_eval_init(): %s\n", why ? why : "");
    destroyAdmldap(info);
    return 0;
  }
  ks::admserv::ServerCopy registry;
  {
    std::lock_guard<std::mutex> g(g_lock);
    copy_record(&registry.info, registryServer);
  }
  task_register_server("vevad-izav", registry.info.bindDN);
  LDAP* ld = openLDAPConnection(&registry.info);
  if (!ld) {
    destroyAdmldap(info);
    std::fprintf(stderr, "Unable to open LDAPConnection to populate LocalAdmin tasks into cache.\n");
    return 1;
  }
  if (admin40_ldap_auth_server(ld, &registry.info) != 0) {
    destroyAdmldap(info);
    closeLDAPConnection(ld);
    std::fprintf(stderr, "Unable to bind as LocalAdmin to populate LocalAdmin tasks into cache.\n");
    return 1;
  }
  populate_task_cache_entries("LocalSuper", ld);
  closeLDAPConnection(ld);
  destroyAdmldap(info);
  return 1;
}
