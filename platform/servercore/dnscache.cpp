/*
 * Keeps the outcome of address lookups in one process-wide table under a single mutex.
 * DnsCacheFind only reports what is held; on kUnknown the lookup is left to the caller, with no
 * lock held, and its result comes back through DnsCachePut or DnsCachePutFailure, which both store
 * through Keep. Until DnsCacheConfigure enables the table, finds answer kUnknown and puts are
 * dropped.
 */
#include "platform/servercore/dnscache.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <unordered_map>

#include "platform/base/thread_annotations.h"
namespace ks::core {
namespace {

using Clock = std::chrono::steady_clock;

// Without known the other fields mean nothing; known without has_name is a held "no name" answer.
struct Answer {
  bool known = false;
  bool has_name = false;
  std::string name;
  Clock::time_point expires{};
};

// One address: its plain and its confirmed lookup.
struct Held {
  Answer plain;
  Answer confirmed;
};

struct Cache {
  ks::base::Mutex lock;
  bool enabled GUARDED_BY(lock) = false;  // until the program's start-up configures it
  int max_entries GUARDED_BY(lock) = 1024;
  Clock::duration ttl GUARDED_BY(lock) = std::chrono::seconds(120);
  std::unordered_map<std::string, Held> map GUARDED_BY(lock);
  std::list<std::string> order GUARDED_BY(lock);  // front: the address entered first
  long long hits GUARDED_BY(lock) = 0;
  long long misses GUARDED_BY(lock) = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // used by session threads until the exit
  return *c;
}

}  // namespace

DnsCached DnsCacheFind(std::string_view ip, bool verify, std::string* name) {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  if (!c.enabled) return DnsCached::kUnknown;
  auto it = c.map.find(std::string(ip));
  const Answer* a = nullptr;
  if (it != c.map.end()) a = verify ? &it->second.confirmed : &it->second.plain;
  // An expired answer counts as a miss but stays in the map until it is overwritten or evicted.
  if (!a || !a->known || a->expires <= Clock::now()) {
    ++c.misses;
    return DnsCached::kUnknown;
  }
  ++c.hits;
  if (!a->has_name) return DnsCached::kNoName;
  if (name) *name = a->name;
  return DnsCached::kName;
}

namespace {

// Keeps an answer for the given time, making room for a new address first.
void Keep(Cache& c, std::string_view ip, bool verify, std::string_view name, Clock::duration lifetime)
    REQUIRES(c.lock) {
  if (!c.enabled || c.max_entries <= 0) return;
  std::string key(ip);
  auto it = c.map.find(key);
  if (it == c.map.end()) {
    // map and order hold the same keys. Refreshing an address does not move it: with room for 2,
    // entering a, b, a again and then c drops a.
    while (static_cast<int>(c.map.size()) >= c.max_entries && !c.order.empty()) {
      c.map.erase(c.order.front());
      c.order.pop_front();
    }
    it = c.map.emplace(key, Held{}).first;
    c.order.push_back(key);
  }
  Answer& a = verify ? it->second.confirmed : it->second.plain;
  a.known = true;
  a.has_name = !name.empty();
  a.name.assign(name);
  a.expires = Clock::now() + lifetime;
}

}  // namespace

void DnsCachePut(std::string_view ip, bool verify, std::string_view name) {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  Keep(c, ip, verify, name, c.ttl);
}

void DnsCachePutFailure(std::string_view ip, bool verify) {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  // With a ttl of 120 seconds a failure is kept for 30, with a ttl of 10 for 10.
  Keep(c, ip, verify, "", std::min<Clock::duration>(c.ttl, std::chrono::seconds(kDnsFailureSeconds)));
}

void DnsCacheConfigure(bool enabled, int max_entries, int ttl_seconds) {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  // A size or lifetime of zero or less also turns the cache off.
  c.enabled = enabled && max_entries > 0 && ttl_seconds > 0;
  c.max_entries = max_entries > 0 ? max_entries : 0;
  c.ttl = std::chrono::seconds(ttl_seconds > 0 ? ttl_seconds : 0);
  c.map.clear();
  c.order.clear();
  c.hits = c.misses = 0;
}

DnsCacheCounters DnsCacheStatus() {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  return {c.enabled, static_cast<int>(c.map.size()), c.max_entries, c.hits, c.misses};
}

}  // namespace ks::core
