// The cache of administrators' logins (see login_cache.h).
#include "admserv/login_cache.h"

#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/pblock.h"
#include "security/lib/hash/hmac.h"

namespace {

// Remembers proved logins so that a repeated one can be answered without the directory. Creating
// an entry stores a fresh salt and the MAC made with it; a check recomputes the MAC from the
// offered password and that salt, and on a match sets the request variables. Both need
// ResetLoginCache to have made the table, and both reach it only under g_cache_lock.
constexpr size_t kSaltLen = 16;
// The length of a SHA-1 digest; password_mac fails on any other.
constexpr size_t kMacLen = 20;

// One cached login: never the password, only a salted MAC of it.
struct AuthUserCacheEntry {
  std::string userDN;
  unsigned char salt[kSaltLen];
  unsigned char mac[kMacLen];
  std::string ldapURL;
  time_t time;
  ~AuthUserCacheEntry() {
    explicit_bzero(salt, sizeof salt);
    explicit_bzero(mac, sizeof mac);
  }
};

using LoginTable = std::map<std::string, AuthUserCacheEntry, std::less<>>;

ks::base::Mutex g_cache_lock;
// Null before the start-up made the cache: nothing is cached then.
std::unique_ptr<LoginTable> auth_users GUARDED_BY(g_cache_lock);
// Atomic because CacheLifetime reads it without the lock.
std::atomic<long> g_lifetime{0};

// The salt is the HMAC key and the password the message, so equal passwords give different MACs
// under different salts.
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
  // Differences accumulate with no early exit, so the time does not tell how many leading bytes
  // matched.
  for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

namespace ks::admserv {

void ResetLoginCache(long lifetime) {
  auto fresh = std::make_unique<LoginTable>();
  // Declared outside the locked block so that the old entries are destroyed after the lock is
  // released.
  std::unique_ptr<LoginTable> old;
  {
    ks::base::MutexLock g(g_cache_lock);
    old = std::move(auth_users);
    auth_users = std::move(fresh);
    g_lifetime.store(lifetime);
  }
}

void ForgetLoginCache() {
  std::unique_ptr<LoginTable> old;
  // Taken after old is declared: locals go in reverse order, so the lock is released before the
  // old table is destroyed.
  ks::base::MutexLock g(g_cache_lock);
  old = std::move(auth_users);
}

long CacheLifetime() { return g_lifetime.load(); }

void SetLoginVars(Request* rq, const char* user, const char* dn, const char* pw, const char* url) {
  pblock_replace("userdn", dn, rq->vars);
  pblock_replace("auth-type", "basic", rq->vars);
  pblock_replace("auth-password", pw, rq->vars);
  // An equals sign marks a DN: "uid=a,o=b" leaves auth-user untouched, "admin" sets it.
  if (user && !std::strchr(user, '=')) pblock_replace("auth-user", user, rq->vars);
  if (url) pblock_replace("AuthenticationLdapURL", url, rq->vars);
}

}  // namespace ks::admserv

int check_auth_users_cache(const char* user, const char* pw, Request* rq, time_t now) {
  if (!user || !pw) return KS_NOACTION;
  std::string dn, url;
  {
    ks::base::MutexLock g(g_cache_lock);
    if (!auth_users) return KS_NOACTION;
    auto it = auth_users->find(std::string_view(user));
    if (it == auth_users->end()) return KS_NOACTION;
    const AuthUserCacheEntry& e = it->second;
    unsigned char mac[kMacLen];
    bool same = password_mac(e.salt, pw, mac) && equal_constant_time(mac, e.mac, kMacLen);
    explicit_bzero(mac, sizeof mac);
    if (!same) return KS_NOACTION;
    // With a lifetime of 300, an entry made at 1000 still counts at 1300 but not at 1301. It stays
    // in the table until replaced or reset.
    if (now != 0 && now - e.time > g_lifetime.load()) return KS_NOACTION;
    // Copied because the entry may change once the lock is released.
    dn = e.userDN;
    url = e.ldapURL;
  }
  ks::admserv::SetLoginVars(rq, user, dn.c_str(), pw, url.empty() ? nullptr : url.c_str());
  return KS_PROCEED;
}

int create_auth_users_cache_entry(const char* user, const char* userdn, const char* pw, const char* url) {
  if (!user || !pw) return 1;
  unsigned char salt[kSaltLen];
  unsigned char mac[kMacLen];
  // The salt and MAC are made before locking, which keeps the hashing out of the locked section.
  if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt) || !password_mac(salt, pw, mac)) {
    return 1;  // nothing cached: the next request binds again
  }
  ks::base::MutexLock g(g_cache_lock);
  if (!auth_users) return 1;
  // Finds or creates the entry; salt and MAC must change together, or no password would match.
  AuthUserCacheEntry& e = (*auth_users)[user];
  e.userDN = userdn ? userdn : "";
  e.ldapURL = url ? url : "";
  std::memcpy(e.salt, salt, sizeof salt);
  std::memcpy(e.mac, mac, sizeof mac);
  e.time = ::time(nullptr);
  explicit_bzero(mac, sizeof mac);
  return 1;
}
