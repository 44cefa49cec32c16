// In-memory search-result cache: keeps the complete answers of searches and
// serves a repeated identical search from memory. The search code asks the
// cache before it sends a search and registers every search it sends; the
// result code hands every entry and result from the server to the cache.
//
// Answers are found by the CRC-32 of a key text made from the request (the
// bound identity, base, host, filter, port, scope, types-only flag, the
// attributes in order and the controls), and the whole key text is compared
// as well, so two requests never share an answer because their checksums
// collide. Answers expire after the time to live, the least recently served
// go first when the size limit is reached, and a flush by DN drops every
// answer holding an entry in scope. Answers are stored and handed out as
// copies, so cached data never shares storage with messages callers free.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "ldap/ldap_internal.h"

namespace {

// One search's answer, from the moment the search is registered until it is dropped. It starts in
// pending and pend, where ldap_memcache_append grows its message chain, and the last part moves it
// to results, by_age and by_use. The record owns its chain, and DeleteRecord frees both once the
// record is unlinked everywhere.
struct CachedResult {
  // The search base as the caller gave it. A flush by DN compares it with the target before it
  // decodes any entry.
  std::string base;
  unsigned long key = 0;
  std::string keytext;
  size_t bytes = 0;
  // Set when the last part arrives, so the time to live counts from completion and not from
  // sending the search.
  time_t completed = 0;
  LDAPMessage* first = nullptr;
  LDAPMessage* last = nullptr;
  LDAP* ld = nullptr;  // request id while pending
  int msgid = -1;
  // Positions in by_age, by_use and pend, so unlinking needs no list walk. Each one may be used
  // only while its flag below is true.
  std::list<CachedResult*>::iterator age, use, pend;
  bool in_age = false, in_use = false, in_pend = false;
};

}  // namespace

// A cache that several sessions can share. CacheLock guards the lists, tables and counters;
// finished answers sit in results, by_age and by_use together, so a change to one has to be
// matched in the other two.
struct LDAPMemoryCache {
  // Seconds an answer stays usable; 0 means answers never expire.
  unsigned long ttl;
  // Byte limit for size_used; 0 means no limit.
  unsigned long size;
  unsigned long size_used;
  // The part of size_used that belongs to records, pending ones included. The rest is the fixed
  // cost of the cache and its sessions, which no eviction can win back.
  unsigned long evictable;
  std::vector<std::string> basedns;
  void* lock;  // from the caller's lock-create slot, or null
  std::recursive_mutex own_lock;
  std::vector<LDAP*> sessions;
  std::map<std::pair<LDAP*, int>, CachedResult*> pending;
  std::unordered_multimap<unsigned long, CachedResult*> results;
  std::list<CachedResult*> by_age;  // newest first
  std::list<CachedResult*> by_use;  // most recently used first
  std::list<CachedResult*> pend;    // newest first
  LDAPThreadFunctions thread;
  unsigned long lookups;
  unsigned long hits;
  // Enters only the fixed byte charge made at creation; results manages its own buckets.
  size_t slots;
};

namespace {

// Held while a session is attached to or detached from a cache and while a
// cache is destroyed. A session leaves a cache's list only under it, and is
// freed only after it left (unbinding detaches it first), so destroy may
// take the session lock of any session it finds in the list.
std::mutex g_attach_lock;

// Holds the cache for one scope, through the caller's mutex if one was created and through
// own_lock otherwise. Both ends test the same fields, so lock and thread must not change during
// the life of the cache. Code that also needs a session's memory-cache lock must take that one
// first.
class CacheLock {
 public:
  explicit CacheLock(LDAPMemoryCache* c) : c_(c) {
    if (c_->lock && c_->thread.mutex_lock) {
      c_->thread.mutex_lock(c_->lock);
    } else {
      c_->own_lock.lock();
    }
  }
  ~CacheLock() {
    if (c_->lock && c_->thread.mutex_unlock) {
      c_->thread.mutex_unlock(c_->lock);
    } else {
      c_->own_lock.unlock();
    }
  }

 private:
  LDAPMemoryCache* c_;
};

// Turns the size limit into a slot count: an odd number, raised to the next prime once it is 8 or
// more. With size 0 the default gives 131072 / 1236 / 1.5 = 70.7, cut to 70, made odd as 71, which
// is prime and is returned.
size_t SlotCount(unsigned long size) {
  double s = size ? static_cast<double>(size) : 131072.0;
  size_t n = static_cast<size_t>(s / 1236.0 / 1.5);
  if (n % 2 == 0) ++n;
  if (n / 2 >= 4) {
    for (;;) {
      bool prime = true;
      // n is odd here and stays odd in steps of 2, so trial division can start at 3.
      for (size_t d = 3; d <= n / 2; ++d) {
        if (n % d == 0) {
          prime = false;
          break;
        }
      }
      if (prime) break;
      n += 2;
    }
  }
  return n;
}

constexpr size_t kNodeBytes = sizeof(void*) * 2;
constexpr size_t kRecordBytes = sizeof(CachedResult);

int Evict(LDAPMemoryCache* c);

// Books n bytes and evicts the least recently served answers while the total is over the limit. On
// failure the n bytes are taken back, but answers already evicted stay gone. Every successful
// charge needs a Release with the same size and the same evictable flag, or the two counters
// drift.
int Charge(LDAPMemoryCache* c, size_t n, bool evictable) {
  c->size_used += n;
  if (c->size && c->size_used > c->size) {
    // Refuses before dropping anything if the request is larger than all the records together.
    if (n > c->evictable) {
      c->size_used -= n;
      return LDAP_SIZELIMIT_EXCEEDED;
    }
    while (c->size_used > c->size) {
      // Pending records count as evictable but are not in by_use, so Evict can run out of answers
      // before enough bytes are free.
      if (Evict(c) != LDAP_SUCCESS) {
        c->size_used -= n;
        return LDAP_SIZELIMIT_EXCEEDED;
      }
    }
  }
  if (evictable) c->evictable += n;
  return LDAP_SUCCESS;
}

void Release(LDAPMemoryCache* c, size_t n, bool evictable) {
  c->size_used -= n;
  if (evictable) c->evictable -= n;
}

// Estimates the memory of one message. Data that fits the element's inline buffer is already part
// of sizeof(BerElement), so only longer data is added on top.
size_t MessageBytes(const LDAPMessage* m) {
  size_t len = static_cast<size_t>(m->lm_ber->ber_end - m->lm_ber->ber_buf);
  return sizeof(LDAPMessage) + sizeof(BerElement) + (len > kBerInlineBuf ? len : 0);
}

// Deletes a record that is on no list and in no table any more.
void DeleteRecord(LDAPMemoryCache* c, CachedResult* r) {
  // Gives back exactly what ldap_memcache_new charged for the record and ldap_memcache_append for
  // its messages. A change to either charge has to be made here too.
  Release(c, kRecordBytes + r->base.size() + 1 + r->bytes, true);
  ldap_msgfree(r->first);
  delete r;
}

// Takes a finished answer out of the table and both lists without freeing it. The table is
// searched by pointer because answers with colliding checksums share a key.
void UnlinkAnswer(LDAPMemoryCache* c, CachedResult* r) {
  auto range = c->results.equal_range(r->key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == r) {
      c->results.erase(it);
      break;
    }
  }
  if (r->in_age) c->by_age.erase(r->age);
  if (r->in_use) c->by_use.erase(r->use);
  r->in_age = r->in_use = false;
}

// Takes a record out of the pending table and list. It looks the record up by ld and msgid, so it
// has to run before those fields are reset.
void UnlinkPending(LDAPMemoryCache* c, CachedResult* r) {
  c->pending.erase({r->ld, r->msgid});
  if (r->in_pend) c->pend.erase(r->pend);
  r->in_pend = false;
}

// Drops the answer at the back of by_use, the one served longest ago. A record still being filled
// is never chosen, so ldap_memcache_append can charge for a part without losing the record it is
// working on.
int Evict(LDAPMemoryCache* c) {
  if (c->by_use.empty()) return LDAP_NO_SUCH_OBJECT;
  CachedResult* r = c->by_use.back();
  UnlinkAnswer(c, r);
  DeleteRecord(c, r);
  return LDAP_SUCCESS;
}

bool Expired(const LDAPMemoryCache* c, const CachedResult* r) {
  // With ttl 30, an answer completed at 1000 is still good at 1029 and expired at 1030. If the
  // clock is set back, the negative difference becomes a huge unsigned number and the answer
  // counts as expired.
  return c->ttl && static_cast<unsigned long>(time(nullptr) - r->completed) >= c->ttl;
}

// Copies the encoded bytes into a new element with a buffer of its own. Returns null if allocation
// or writing fails.
BerElement* CopyBer(const BerElement* src) {
  BerElement* ber = ber_alloc_t(src->ber_options);
  if (!ber) return nullptr;
  size_t len = static_cast<size_t>(src->ber_end - src->ber_buf);
  if (len && ber_write(ber, src->ber_buf, static_cast<ber_len_t>(len), 1) < 0) {
    ber_free(ber, 1);
    return nullptr;
  }
  // Marks the end of the data instead of the end of the buffer, since MessageBytes and later
  // copies take the length from ber_end. The read position is carried over as an offset: 7 bytes
  // into the source becomes 7 bytes into the copy.
  ber->ber_end = ber->ber_buf + len;
  ber->ber_ptr = ber->ber_buf + (src->ber_ptr - src->ber_buf);
  return ber;
}

// Copies a chain; msgid < 0 keeps the ids. Returns null on failure.
LDAPMessage* CopyChain(const LDAPMessage* chain, int msgid, int fromcache, size_t* bytes, LDAPMessage** lastp) {
  LDAPMessage* first = nullptr;
  LDAPMessage* last = nullptr;
  size_t total = 0;
  for (const LDAPMessage* m = chain; m; m = m->lm_chain) {
    auto* c = static_cast<LDAPMessage*>(ksldapi_calloc(1, sizeof(LDAPMessage)));
    BerElement* ber = c ? CopyBer(m->lm_ber) : nullptr;
    if (!ber) {
      // The new message is not linked into the chain yet, so it is freed apart from the part
      // already built.
      ksldapi_free(c);
      ldap_msgfree(first);
      return nullptr;
    }
    c->lm_msgid = msgid < 0 ? m->lm_msgid : msgid;
    c->lm_msgtype = m->lm_msgtype;
    c->lm_ber = ber;
    c->lm_fromcache = fromcache;
    total += MessageBytes(c);
    if (last) {
      last->lm_chain = c;
    } else {
      first = c;
    }
    last = c;
  }
  if (bytes) *bytes = total;
  if (lastp) *lastp = last;
  return first;
}

std::vector<std::string> Rdns(const std::string& dn) {
  std::vector<std::string> out;
  char** v = ldap_explode_dn(dn.c_str(), 0);
  // DnInScope looks for this single marker element and then treats the DN as matching, so a flush
  // drops too much rather than too little.
  if (!v) return {"\x01"};  // marks "cannot be exploded"
  for (int i = 0; v[i]; ++i) out.push_back(v[i]);
  ldap_value_free(v);
  return out;
}

// Whether a lies within scope of b.
bool DnInScope(const std::string& a, const std::string& b, int scope) {
  std::vector<std::string> ra = Rdns(a), rb = Rdns(b);
  if ((ra.size() == 1 && ra[0] == "\x01") || (rb.size() == 1 && rb[0] == "\x01")) return true;
  size_t i = ra.size(), j = rb.size();
  // Compares from the right, the root end, ignoring case. For a = "uid=x,ou=p,dc=k" and b = "dc=k"
  // the loop ends with i = 2 and j = 0: in subtree scope, but not one level, which needs exactly
  // one component left over.
  while (i > 0 && j > 0) {
    if (strcasecmp(ra[i - 1].c_str(), rb[j - 1].c_str()) != 0) return false;
    --i;
    --j;
  }
  // Equal DNs match for base and subtree; a one-level scope leaves out its own base.
  if (i == 0 && j == 0) return scope != LDAP_SCOPE_ONELEVEL;
  if (j == 0) {  // a lies below b
    if (scope == LDAP_SCOPE_BASE) return false;
    if (scope == LDAP_SCOPE_SUBTREE) return true;
    return i == 1;
  }
  return false;
}

// Bitwise most-significant-first CRC-32, starting from all ones and inverted at the end. The
// result is only an index into results; FindAnswer settles equality by the text.
uint32_t Crc32Bzip2(const std::string& text) {
  static uint32_t table[256];
  static std::once_flag once;
  // Cache locks are per cache, so threads using different caches can get here together. The once
  // flag keeps them from filling the shared table at the same time.
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : (c << 1);
      table[i] = c;
    }
  });
  uint32_t crc = 0xffffffffU;
  auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xff]; };
  for (unsigned char ch : text) feed(ch);
  feed(0);  // the terminating zero byte
  return ~crc;
}

// Drops blanks at the start and after each comma, so "ou=People, dc=x" and "ou=People,dc=x" give
// the same key text. Blanks elsewhere stay, and a null base becomes empty text.
std::string NormalizeBase(const char* base) {
  std::string out;
  bool start = true;
  for (const char* p = base ? base : ""; *p; ++p) {
    if (start && (*p == ' ' || *p == '\t' || *p == '\n')) continue;
    start = *p == ',';
    out.push_back(*p);
  }
  return out;
}

void AppendControls(std::string* text, LDAPControl** ctrls) {
  for (int i = 0; ctrls && ctrls[i]; ++i) {
    const LDAPControl* c = ctrls[i];
    *text += c->ldctl_oid ? c->ldctl_oid : "";
    *text += '\n';
    // Control values can be binary, so they are added by length; a zero byte does not cut them
    // short.
    if (c->ldctl_value.bv_val) text->append(c->ldctl_value.bv_val, c->ldctl_value.bv_len);
    *text += '\n';
    *text += c->ldctl_iscritical ? "1\n" : "0\n";
  }
}

// Several answers may share a checksum, so each candidate's whole key text is compared. Returns
// null if none matches; the caller must hold the cache lock.
CachedResult* FindAnswer(LDAPMemoryCache* c, unsigned long key, const std::string& keytext) {
  auto range = c->results.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->keytext == keytext) return it->second;
  }
  return nullptr;
}

// Runs f with the session's memory-cache lock and the cache lock held.
template <typename F>
int WithCache(LDAP* ld, F f) {
  if (!ld) return LDAP_PARAM_ERROR;
  SessionLockOf<LDAP_MEMCACHE_LOCK> sl(ld);
  LDAPMemoryCache* c = ld->ld_memcache;
  if (!c) return LDAP_LOCAL_ERROR;
  CacheLock cl(c);
  return f(c);
}

// Drops the unfinished records of a session that is leaving the cache. Their keys contain the
// session pointer, so they must not outlast the attachment.
void RemoveSessionPending(LDAPMemoryCache* c, LDAP* ld) {
  for (auto it = c->pending.begin(); it != c->pending.end();) {
    if (it->first.first == ld) {
      CachedResult* r = it->second;
      // Erases through the iterator to keep the walk valid; UnlinkPending would erase the same
      // element by key and leave the iterator dangling.
      it = c->pending.erase(it);
      if (r->in_pend) c->pend.erase(r->pend);
      r->in_pend = false;
      DeleteRecord(c, r);
    } else {
      ++it;
    }
  }
}

// Drops the finished answers only; pending records stay. The table can be emptied first because
// by_age holds every finished answer and drives the deletion.
void FlushAll(LDAPMemoryCache* c) {
  c->results.clear();
  while (!c->by_age.empty()) {
    CachedResult* r = c->by_age.front();
    c->by_age.pop_front();
    r->in_age = false;
    if (r->in_use) c->by_use.erase(r->use);
    r->in_use = false;
    DeleteRecord(c, r);
  }
}

// Tells whether the messages received so far include an entry within scope of dn. Other message
// types are skipped, so an answer without entries never matches.
bool HoldsEntryInScope(const CachedResult* r, const std::string& dn, int scope) {
  for (const LDAPMessage* m = r->first; m; m = m->lm_chain) {
    if (m->lm_msgtype != LDAP_MSG_ENTRY) continue;
    // Decoding moves the read position, so it is done on a duplicate; the stored message has to
    // stay unread for the copies handed out later. Freeing with 0 leaves the data buffer alone.
    BerElement* copy = ber_dup(m->lm_ber);
    char* edn = nullptr;
    bool hit = false;
    if (copy && ber_scanf(copy, "{a", &edn) != LBER_ERROR) hit = DnInScope(edn, dn, scope);
    kslberi_free(edn);
    ber_free(copy, 0);
    if (hit) return true;
  }
  return false;
}

}  // namespace

// Creates an empty cache that no session uses yet. On failure the caller's pointer is null,
// provided cachep itself was given. The thread functions are copied and must keep working until
// the cache is destroyed.
int ldap_memcache_init(unsigned long ttl, unsigned long size, char** baseDNs, LDAPThreadFunctions* thread_fns,
                       LDAPMemoryCache** cachep) {
  if (!cachep) return LDAP_PARAM_ERROR;
  *cachep = nullptr;
  // The empty parentheses matter: they zero the counters and the lock pointer, which have no
  // initializers of their own.
  auto* c = new (std::nothrow) LDAPMemoryCache();
  if (!c) return LDAP_NO_MEMORY;
  c->ttl = ttl;
  c->size = size;
  c->thread = thread_fns ? *thread_fns : LDAPThreadFunctions{};
  if (c->thread.mutex_alloc) c->lock = c->thread.mutex_alloc();
  size_t basebytes = 0;
  for (int i = 0; baseDNs && baseDNs[i]; ++i) {
    c->basedns.push_back(baseDNs[i]);
    basebytes += std::strlen(baseDNs[i]) + 1 + sizeof(char*);
  }
  if (baseDNs) basebytes += sizeof(char*);
  c->slots = SlotCount(size);
  // Nothing is evictable yet, so a limit below this fixed cost fails at once. With 71 slots and
  // 8-byte pointers, the slots alone account for 2 * 71 * 8 = 1136 bytes.
  if (Charge(c, sizeof(LDAPMemoryCache) + basebytes + 2 * c->slots * sizeof(void*), false) != LDAP_SUCCESS) {
    if (c->lock && c->thread.mutex_free) c->thread.mutex_free(c->lock);
    delete c;
    return LDAP_SIZELIMIT_EXCEEDED;
  }
  *cachep = c;
  return LDAP_SUCCESS;
}

// Attaches a session to a cache, moves it to another one, or detaches it if cache is null. Locks
// are taken in the order attach, session, cache, and the old cache's lock is released before the
// new one's is taken.
int ldap_memcache_set(LDAP* ld, LDAPMemoryCache* cache) {
  if (!ld) return LDAP_PARAM_ERROR;
  std::lock_guard<std::mutex> attach(g_attach_lock);
  SessionLockOf<LDAP_MEMCACHE_LOCK> sl(ld);
  if (ld->ld_memcache == cache) return LDAP_SUCCESS;
  if (LDAPMemoryCache* old = ld->ld_memcache) {
    CacheLock cl(old);
    auto it = std::find(old->sessions.begin(), old->sessions.end(), ld);
    if (it != old->sessions.end()) {
      // Unfinished records go while the session is still known to the old cache; its finished
      // answers stay for other sessions.
      RemoveSessionPending(old, ld);
      old->sessions.erase(it);
      Release(old, kNodeBytes, false);
    }
    ld->ld_memcache = nullptr;
  }
  if (!cache) return LDAP_SUCCESS;
  CacheLock cl(cache);
  // If the new cache has no room for the session, the call fails after the old cache has been
  // left, and the session ends up with none.
  int rc = Charge(cache, kNodeBytes, false);
  if (rc != LDAP_SUCCESS) return rc;
  cache->sessions.insert(cache->sessions.begin(), ld);
  ld->ld_memcache = cache;
  return LDAP_SUCCESS;
}

// Hands out the attached cache, or null if there is none. The pointer does not keep the cache
// alive after the lock is released.
int ldap_memcache_get(LDAP* ld, LDAPMemoryCache** cachep) {
  if (!ld || !cachep) return LDAP_PARAM_ERROR;
  SessionLockOf<LDAP_MEMCACHE_LOCK> sl(ld);
  *cachep = ld->ld_memcache;
  return LDAP_SUCCESS;
}

void ldap_memcache_update(LDAPMemoryCache* cache) {
  if (!cache) return;
  CacheLock cl(cache);
  // by_age has the newest answer in front, so the walk starts at the back and can stop at the
  // first answer that has not expired.
  while (!cache->by_age.empty() && Expired(cache, cache->by_age.back())) {
    CachedResult* r = cache->by_age.back();
    UnlinkAnswer(cache, r);
    DeleteRecord(cache, r);
  }
}

// With a null dn all finished answers go. Otherwise finished and pending records go if they hold
// an entry within scope of dn.
void ldap_memcache_flush(LDAPMemoryCache* cache, char* dn, int scope) {
  if (!cache) return;
  CacheLock cl(cache);
  if (!dn) {
    FlushAll(cache);
    return;
  }
  std::string target(dn);
  if (!cache->basedns.empty()) {
    bool related = false;
    for (const std::string& b : cache->basedns) {
      // The cache only takes searches at or below its base DNs, so a target neither above nor
      // below one of them cannot concern it.
      if (DnInScope(target, b, LDAP_SCOPE_SUBTREE) || DnInScope(b, target, LDAP_SCOPE_SUBTREE)) related = true;
    }
    if (!related) return;
  }
  // An entry can lie under both the search base and the target only if one contains the other.
  // This spares decoding the entries of unrelated answers.
  auto relevant = [&](const CachedResult* r) {
    return DnInScope(r->base, target, LDAP_SCOPE_SUBTREE) || DnInScope(target, r->base, LDAP_SCOPE_SUBTREE);
  };
  for (auto it = cache->by_age.begin(); it != cache->by_age.end();) {
    CachedResult* r = *it;
    // Steps on before the record is unlinked, since erasing it invalidates its own list position.
    ++it;
    if (relevant(r) && HoldsEntryInScope(r, target, scope)) {
      UnlinkAnswer(cache, r);
      DeleteRecord(cache, r);
    }
  }
  // Pending records are judged by the entries received so far. Once one is dropped, later parts of
  // that search find no record and are not cached.
  for (auto it = cache->pend.begin(); it != cache->pend.end();) {
    CachedResult* r = *it;
    ++it;
    if (relevant(r) && HoldsEntryInScope(r, target, scope)) {
      UnlinkPending(cache, r);
      DeleteRecord(cache, r);
    }
  }
}

// Detaches every session, then frees all records and the cache. Calls that take the cache pointer
// directly, such as ldap_memcache_flush, must have ended before, because the attach lock does not
// hold them back.
void ldap_memcache_destroy(LDAPMemoryCache* cache) {
  if (!cache) return;
  // Detach the sessions in the lock order every cache call keeps (the
  // session's memory-cache lock, then the cache lock), so that a search
  // running on an attached session meanwhile finishes first. The attach
  // lock keeps every session of the list alive meanwhile: one being
  // unbound on another thread waits to detach itself until the cache is
  // gone, then finds itself detached already.
  std::lock_guard<std::mutex> attach(g_attach_lock);
  for (;;) {
    LDAP* ld;
    {
      // The cache lock is held only to pick a session and is then released, so that the session's
      // lock can be taken before it.
      CacheLock cl(cache);
      if (cache->sessions.empty()) break;
      ld = cache->sessions.front();
    }
    SessionLockOf<LDAP_MEMCACHE_LOCK> sl(ld);
    CacheLock cl(cache);
    auto it = std::find(cache->sessions.begin(), cache->sessions.end(), ld);
    if (it == cache->sessions.end()) continue;
    cache->sessions.erase(it);
    if (ld->ld_memcache == cache) ld->ld_memcache = nullptr;
  }
  for (auto& p : cache->pending) {
    p.second->in_pend = false;
    DeleteRecord(cache, p.second);
  }
  cache->pending.clear();
  cache->pend.clear();
  FlushAll(cache);
  // The caller's mutex is freed last, when no CacheLock that would unlock it remains.
  if (cache->lock && cache->thread.mutex_free) cache->thread.mutex_free(cache->lock);
  delete cache;
}

// Builds the key text for a search and its checksum. A base outside the cache's base DNs returns 1
// and leaves *keyp at 0. The order and separators of the parts must stay fixed, since lookups
// compare the whole text.
int ldap_memcache_createkey(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                            LDAPControl** serverctrls, LDAPControl** clientctrls, unsigned long* keyp,
                            std::string* keytext) {
  if (!keyp) return LDAP_PARAM_ERROR;
  *keyp = 0;
  return WithCache(ld, [&](LDAPMemoryCache* c) {
    if (!c->basedns.empty()) {
      bool inside = false;
      for (const std::string& b : c->basedns) {
        if (DnInScope(base ? base : "", b, LDAP_SCOPE_SUBTREE)) inside = true;
      }
      if (!inside) return 1;
    }
    std::string text = ksldapi_get_binddn(ld).value_or("");
    text += '\n';
    text += NormalizeBase(base) + '\n';
    text += std::string(ld->ld_defhost ? ld->ld_defhost : "") + '\n';
    text += std::string(filter ? filter : "") + '\n';
    text += std::to_string(ld->ld_defport) + '\n';
    text += std::to_string(scope) + '\n';
    text += std::string(attrsonly ? "1" : "0") + '\n';
    if (attrs && attrs[0]) {
      // Sorted on a copy: the caller's array is left as it is.
      std::vector<std::string> sorted;
      for (int i = 0; attrs[i]; ++i) sorted.push_back(attrs[i]);
      // Sorting makes the requested order irrelevant: "sn","CN" and "cn","sn" both end up as CN
      // and SN on two lines once the text is in upper case.
      std::sort(sorted.begin(), sorted.end(),
                [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
      for (const std::string& a : sorted) text += a + '\n';
    } else {
      text += '\n';
    }
    for (char& ch : text) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // Controls are added after the upper-casing so that their raw bytes stay unchanged; two values
    // differing only in such bytes must not give the same text.
    AppendControls(&text, serverctrls);
    AppendControls(&text, clientctrls);
    *keyp = Crc32Bzip2(text);
    if (keytext) *keytext = std::move(text);
    return LDAP_SUCCESS;
  });
}

int ldap_memcache_createkey(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                            LDAPControl** serverctrls, LDAPControl** clientctrls, unsigned long* keyp) {
  return ldap_memcache_createkey(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, keyp, nullptr);
}

// Serves a stored answer by queueing a copy on the session's responses under msgid, as if the
// server had replied. LDAP_NO_SUCH_OBJECT means there is no usable answer; an expired one is
// deleted on the way.
int ldap_memcache_result(LDAP* ld, int msgid, unsigned long key, const std::string* keytext) {
  if (msgid < 0) return LDAP_PARAM_ERROR;
  return WithCache(ld, [&](LDAPMemoryCache* c) {
    ++c->lookups;
    CachedResult* r = nullptr;
    if (keytext) {
      r = FindAnswer(c, key, *keytext);
    } else {
      auto it = c->results.find(key);
      if (it != c->results.end()) r = it->second;
    }
    if (!r) return LDAP_NO_SUCH_OBJECT;
    if (Expired(c, r)) {
      UnlinkAnswer(c, r);
      DeleteRecord(c, r);
      return LDAP_NO_SUCH_OBJECT;
    }
    // Moves the answer to the front of by_use, which makes it the last candidate for eviction.
    c->by_use.erase(r->use);
    c->by_use.push_front(r);
    r->use = c->by_use.begin();
    LDAPMessage* last = nullptr;
    // The copy carries this request's message id and the from-cache mark; the stored chain keeps
    // its own.
    LDAPMessage* copy = CopyChain(r->first, msgid, 1, nullptr, &last);
    if (!copy) return LDAP_NO_MEMORY;
    {
      SessionLockOf<LDAP_RESP_LOCK> rl(ld);
      // Responses for different ids are linked by lm_next, and messages of one id by lm_chain. The
      // copy joins the chain of its id if there is one, and otherwise goes to the end of the
      // queue.
      LDAPMessage* q = ld->ld_responses;
      LDAPMessage* prevq = nullptr;
      while (q && q->lm_msgid != msgid) {
        prevq = q;
        q = q->lm_next;
      }
      if (q) {
        LDAPMessage* t = q;
        while (t->lm_chain) t = t->lm_chain;
        t->lm_chain = copy;
        q->lm_runtail = nullptr;
      } else if (prevq) {
        prevq->lm_next = copy;
      } else {
        ld->ld_responses = copy;
      }
    }
    ++c->hits;
    return LDAP_SUCCESS;
  });
}

int ldap_memcache_result(LDAP* ld, int msgid, unsigned long key) { return ldap_memcache_result(ld, msgid, key, nullptr); }

// Registers a search that was sent, so that its replies can be collected. The session and message
// id identify it, and a second registration of the same pair is refused while the first is
// pending.
int ldap_memcache_new(LDAP* ld, int msgid, unsigned long key, const char* basedn, const std::string* keytext) {
  return WithCache(ld, [&](LDAPMemoryCache* c) {
    if (c->pending.count({ld, msgid})) return LDAP_ALREADY_EXISTS;
    auto* r = new (std::nothrow) CachedResult();
    if (!r) return LDAP_NO_MEMORY;
    r->key = key;
    if (keytext) r->keytext = *keytext;
    r->base = basedn ? basedn : "";
    r->ld = ld;
    r->msgid = msgid;
    int rc = Charge(c, kRecordBytes + r->base.size() + 1, true);
    if (rc != LDAP_SUCCESS) {
      // A plain delete, because nothing was charged; DeleteRecord would release bytes that were
      // never booked.
      delete r;
      return rc;
    }
    c->pending[{ld, msgid}] = r;
    c->pend.push_front(r);
    r->pend = c->pend.begin();
    r->in_pend = true;
    return LDAP_SUCCESS;
  });
}

int ldap_memcache_new(LDAP* ld, int msgid, unsigned long key, const char* basedn) {
  return ldap_memcache_new(ld, msgid, key, basedn, nullptr);
}

// Adds a copy of the received messages to the pending record; the caller keeps result. When bLast
// is set, the record becomes a finished answer that lookups can find.
int ldap_memcache_append(LDAP* ld, int msgid, int bLast, LDAPMessage* result) {
  if (!result) return LDAP_PARAM_ERROR;
  return WithCache(ld, [&](LDAPMemoryCache* c) {
    auto it = c->pending.find({ld, msgid});
    if (it == c->pending.end()) return LDAP_NO_SUCH_OBJECT;
    CachedResult* r = it->second;
    size_t bytes = 0;
    LDAPMessage* last = nullptr;
    LDAPMessage* copy = CopyChain(result, -1, 0, &bytes, &last);
    // Running out of memory never fails the search: the request is just
    // not cached.
    if (!copy || Charge(c, bytes, true) != LDAP_SUCCESS) {
      ldap_msgfree(copy);
      // The failed part is not yet in r->bytes, so DeleteRecord releases only the parts charged
      // earlier.
      UnlinkPending(c, r);
      DeleteRecord(c, r);
      return LDAP_SUCCESS;
    }
    if (r->last) {
      r->last->lm_chain = copy;
    } else {
      r->first = copy;
    }
    r->last = last;
    r->bytes += bytes;
    if (!bLast) return LDAP_SUCCESS;
    UnlinkPending(c, r);
    r->ld = nullptr;
    r->msgid = -1;
    r->completed = time(nullptr);
    // An identical search may have finished while this one was running. The stored answer stays
    // and this one is dropped, so no two answers have the same key and text.
    if (FindAnswer(c, r->key, r->keytext)) {
      DeleteRecord(c, r);
      return LDAP_ALREADY_EXISTS;
    }
    c->results.emplace(r->key, r);
    c->by_age.push_front(r);
    r->age = c->by_age.begin();
    r->in_age = true;
    c->by_use.push_front(r);
    r->use = c->by_use.begin();
    r->in_use = true;
    return LDAP_SUCCESS;
  });
}

// Forgets an unfinished search and gives its bytes back. Finished answers are not touched, since
// they are no longer in pending.
int ldap_memcache_abandon(LDAP* ld, int msgid) {
  if (msgid < 0) return LDAP_PARAM_ERROR;
  return WithCache(ld, [&](LDAPMemoryCache* c) {
    auto it = c->pending.find({ld, msgid});
    if (it == c->pending.end()) return LDAP_NO_SUCH_OBJECT;
    CachedResult* r = it->second;
    UnlinkPending(c, r);
    DeleteRecord(c, r);
    return LDAP_SUCCESS;
  });
}

namespace ks::ldap {

// Reads the counters under one lock so that they fit together. Any output pointer may be null, but
// the cache may not.
void MemcacheStats(LDAPMemoryCache* c, unsigned long* lookups, unsigned long* hits, unsigned long* used) {
  CacheLock cl(c);
  if (lookups) *lookups = c->lookups;
  if (hits) *hits = c->hits;
  if (used) *used = c->size_used;
}

}  // namespace ks::ldap
