// The server's cache of address-to-name lookups.
//
// A reverse lookup (and, for a confirmed name, the forward lookup after it)
// can take as long as a resolver's time-out; made for every connection, it
// costs a server answering short connections a large share of its time, and
// every connection of one client asks the same question. net_ip2host keeps
// what it found here, per address and kind of lookup (plain or confirmed),
// for a limited time, so that what a client's name is stays what the
// resolver says within that time: a name found and an address that has no
// name are both kept. A lookup that failed for a passing reason (the
// resolver timed out or could not be reached) is kept too, as an address
// without a name, but for kDnsFailureSeconds at most: a slow or failing
// resolver is then asked once per address in that time instead of making
// every request (and every access-log line) wait on it again.
//
// The cache holds at most DNSCacheMaxEntries addresses (default 1024; the
// oldest go first) for DNSCacheTTL seconds each (default 120); DNSCacheEnable
// "off" turns it off. dns_cache_admin_init (accel.h) reads the settings; a
// program that never calls it keeps no names. Thread-safe.
#ifndef PLATFORM_SERVERCORE_DNSCACHE_H
#define PLATFORM_SERVERCORE_DNSCACHE_H

#include <string>
#include <string_view>

namespace ks::core {

// What the cache knows of one lookup.
enum class DnsCached {
  kUnknown,  // not held (or expired): the lookup must be made
  kName,     // the address has this name
  kNoName,   // the address has no (confirmed) name
};

// The held answer for (ip, verify); *name is set for kName.
DnsCached DnsCacheFind(std::string_view ip, bool verify, std::string* name);
// Keeps an answer: name empty for an address without a name.
void DnsCachePut(std::string_view ip, bool verify, std::string_view name);
// How long a failed lookup is kept (or the lifetime of an entry, when
// shorter).
constexpr int kDnsFailureSeconds = 30;
// Keeps a failed lookup: found as an address without a name until it goes.
void DnsCachePutFailure(std::string_view ip, bool verify);
// Sets the size, the lifetime of an entry in seconds and whether the cache
// is used at all, and drops everything held.
void DnsCacheConfigure(bool enabled, int max_entries, int ttl_seconds);

struct DnsCacheCounters {
  bool enabled;
  int entries;
  int max_entries;
  long long hits;
  long long misses;
};
DnsCacheCounters DnsCacheStatus();

}  // namespace ks::core

#endif  // PLATFORM_SERVERCORE_DNSCACHE_H
