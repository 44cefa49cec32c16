#include "platform/servercore/accel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/func.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/system.h"
#include "platform/servercore/util.h"

namespace {

// The fast-path writers the log functions registered.
struct LogWriter {
  FuncPtr fn;
  accel_log_writer_t writer;
  accel_log_values_writer_t values_writer;
  accel_log_test_t can_log;
  accel_log_test_t prints_host;  // null: every log of fn prints the client's name
};
ks::base::Mutex g_writers_lock;
std::vector<LogWriter>& Writers() REQUIRES(g_writers_lock) {
  static std::vector<LogWriter>* w = new std::vector<LogWriter>;  // never freed: used until the exit
  return *w;
}

// Sets the writer of the log's function, or none when the fast path
// cannot write its lines; a log that does not print the client's name is
// marked iponly, so that no answer waits for a lookup nobody reads.
void set_log_writer(accel_log_t* log) {
  log->writer = nullptr;
  log->values_writer = nullptr;
  ks::base::MutexLock g(g_writers_lock);
  for (const LogWriter& w : Writers()) {
    if (w.fn != log->fn) continue;
    if (!w.can_log || w.can_log(log->name)) {
      log->writer = w.writer;
      log->values_writer = w.values_writer;
    }
    if (w.prints_host && !w.prints_host(log->name)) log->iponly = 1;
    return;
  }
}

// The record of fn, made empty (no writer) when fn has none yet.
LogWriter& writer_of(FuncPtr fn) REQUIRES(g_writers_lock) {
  for (LogWriter& w : Writers()) {
    if (w.fn == fn) return w;
  }
  return Writers().emplace_back(LogWriter{fn, nullptr, nullptr, nullptr, nullptr});
}

// A new writer keeps the host test already registered for its function.
void register_writer(FuncPtr fn, accel_log_writer_t writer, accel_log_values_writer_t values_writer,
                     accel_log_test_t can_log) {
  ks::base::MutexLock g(g_writers_lock);
  LogWriter& w = writer_of(fn);
  w.writer = writer;
  w.values_writer = values_writer;
  w.can_log = can_log;
}

// The fast-path checks of the functions that decide per client.
struct ClientCheck {
  FuncPtr fn;
  accel_client_check_t check;
};
std::vector<ClientCheck>& ClientChecks() REQUIRES(g_writers_lock) {
  static std::vector<ClientCheck>* c = new std::vector<ClientCheck>;  // never freed: used until the exit
  return *c;
}

accel_client_check_t find_client_check(FuncPtr fn) {
  ks::base::MutexLock g(g_writers_lock);
  for (const ClientCheck& c : ClientChecks()) {
    if (c.fn == fn) return c.check;
  }
  return nullptr;
}

// A check with its own copy of the directive's parameters.
struct HeldCheck {
  accel_client_check_t check;
  ks::core::PblockPtr params;
};

// What an entry was made from: shared by the copies made when the Date
// of the heads is renewed.
struct Source {
  std::string uri_key;
  std::string path;
  std::string head_template;  // status line and headers, no Date or Connection
  std::string last_modified;
  std::string content;        // the file's bytes when held
  bool held = false;
  long long size = 0;
  time_t mtime = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  ACLListHandle_t* acllist = nullptr;
  std::vector<std::tuple<FuncPtr, std::string, int>> logs;
  std::vector<HeldCheck> checks;  // run for every client before an answer
};

struct Entry {
  accel_file_cache_entry_t pub;  // handed out; pub.internal points back here
  std::shared_ptr<Source> src;
  accel_content_t content;
  std::string head, head_ka;
  std::vector<std::unique_ptr<accel_log_t>> logs;
  std::vector<std::string> log_names;
  time_t built = 0;       // the second the heads' Date names
  // The requests holding the entry, plus one while it is in the cache;
  // whoever drops the count to zero frees it (no lock needed for that).
  std::atomic<int> uses{0};
  // Under the lock of the cache that links it.
  bool linked = false;
  std::list<Entry*>::iterator lru;
};

struct Cache {
  ks::base::Mutex lock;
  bool enabled GUARDED_BY(lock) = true;
  int max_entries GUARDED_BY(lock) = 512;
  long long max_file_size GUARDED_BY(lock) = 131072;
  long long max_size GUARDED_BY(lock) = 16777216;
  long long size GUARDED_BY(lock) = 0;
  long long hits GUARDED_BY(lock) = 0;
  long long misses GUARDED_BY(lock) = 0;
  std::unordered_map<std::string, Entry*> map GUARDED_BY(lock);
  std::list<Entry*> lru GUARDED_BY(lock);  // front: most recently used
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// The key of a URI: uri NUL host (lower case) NUL address:port. Written
// into *key (a buffer kept by the caller).
void make_key_into(std::string* key, const char* uri, const char* host, const struct sockaddr_in* addr) {
  key->assign(uri);
  *key += '\0';
  for (const char* p = host ? host : ""; *p; ++p) *key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  *key += '\0';
  if (addr) {
    // "a.b.c.d:port", as inet_ntop and the decimal port would write it.
    auto decimal = [key](unsigned v) {
      char digits[8];
      int n = 0;
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      while (n > 0) *key += digits[--n];
    };
    const auto* b = reinterpret_cast<const unsigned char*>(&addr->sin_addr);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *key += '.';
      decimal(b[i]);
    }
    *key += ':';
    decimal(ntohs(addr->sin_port));
  }
}

std::string make_key(const char* uri, const char* host, const struct sockaddr_in* addr) {
  std::string key;
  make_key_into(&key, uri, host, addr);
  return key;
}

Entry* build(const std::shared_ptr<Source>& src, time_t now) {
  auto* e = new Entry;
  e->src = src;
  e->built = now;
  char date[32];
  util_http_date(now, date);
  std::string tail = std::string("Date: ") + date + "\r\n";
  e->head = src->head_template + tail + "Connection: close\r\n\r\n";
  e->head_ka = src->head_template + tail + "Connection: keep-alive\r\n\r\n";
  e->content.length = src->size;
  std::snprintf(e->content.length_text, sizeof e->content.length_text, "%lld", src->size);
  e->content.mapped = src->held ? src->content.data() : nullptr;
  accel_log_t* prev = nullptr;
  e->log_names.reserve(src->logs.size());
  for (const auto& [fn, name, iponly] : src->logs) {
    e->log_names.push_back(name);
    auto log = std::make_unique<accel_log_t>();
    log->fn = fn;
    log->name = e->log_names.back().data();
    log->iponly = iponly;
    set_log_writer(log.get());
    log->next = nullptr;
    if (prev) {
      prev->next = log.get();
    } else {
      e->pub.logs = log.get();
    }
    prev = log.get();
    e->logs.push_back(std::move(log));
  }
  if (!prev) e->pub.logs = nullptr;
  e->pub.acllist = src->acllist;
  e->pub.finfo.last_modified = const_cast<char*>(src->last_modified.c_str());
  e->pub.finfo.head = e->head.data();
  e->pub.finfo.head_len = static_cast<int>(e->head.size());
  e->pub.finfo.head_keepalive = e->head_ka.data();
  e->pub.finfo.head_keepalive_len = static_cast<int>(e->head_ka.size());
  e->pub.finfo.path = const_cast<char*>(src->path.c_str());
  e->pub.finfo.before_send = nullptr;
  e->pub.finfo.after_send = nullptr;
  e->pub.finfo.hook_data = nullptr;
  e->pub.content = &e->content;
  e->pub.internal = e;
  return e;
}

long long entry_size(const Entry* e) {
  return static_cast<long long>(e->src->content.size() + e->head.size() + e->head_ka.size());
}

void release(Entry* e) {
  if (e->uses.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

// Unlinks an entry; frees it when nobody uses it.
void unlink_entry(Cache& c, Entry* e) REQUIRES(c.lock) {
  if (!e->linked) return;
  e->linked = false;
  c.map.erase(e->src->uri_key);
  c.lru.erase(e->lru);
  c.size -= entry_size(e);
  release(e);
}

void link_entry(Cache& c, Entry* e) REQUIRES(c.lock) {
  auto it = c.map.find(e->src->uri_key);
  if (it != c.map.end()) unlink_entry(c, it->second);
  // Make room: the least recently used entries go first.
  while (!c.lru.empty() &&
         (static_cast<int>(c.map.size()) >= c.max_entries || c.size + entry_size(e) > c.max_size)) {
    unlink_entry(c, c.lru.back());
  }
  c.lru.push_front(e);
  e->lru = c.lru.begin();
  e->linked = true;
  e->uses.fetch_add(1, std::memory_order_relaxed);
  c.map[e->src->uri_key] = e;
  c.size += entry_size(e);
}

bool same_file(const Source& s, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_mtime == s.mtime && st.st_size == s.size &&
         st.st_ino == s.ino && st.st_dev == s.dev;
}

}  // namespace

int accel_file_cache_internal_init() {
  Cache& c = cache();
  const char* on = conf_findGlobal("FileCacheEnable");
  int max_entries = conf_getint("FileCacheMaxEntries", 512);
  int max_file = conf_getint("FileCacheMaxFileSize", 131072);
  int max_size = conf_getint("FileCacheMaxSize", 16777216);
  ks::base::MutexLock g(c.lock);
  c.enabled = !on || std::strcmp(on, "off") != 0;
  c.max_entries = max_entries > 0 ? max_entries : 1;
  c.max_file_size = max_file >= 0 ? max_file : 0;
  c.max_size = max_size > 0 ? max_size : 0;
  return 0;
}

accel_file_cache_entry_t* accel_file_cache_lookup_uri(const char* uri, const char* host,
                                                      const struct sockaddr_in* addr) {
  if (!uri) return nullptr;
  Cache& c = cache();
  thread_local std::string key;
  make_key_into(&key, uri, host, addr);
  Entry* e;
  {
    ks::base::MutexLock g(c.lock);
    if (!c.enabled) return nullptr;
    auto it = c.map.find(key);
    if (it == c.map.end()) {
      ++c.misses;
      return nullptr;
    }
    e = it->second;
    e->uses.fetch_add(1, std::memory_order_relaxed);
    // The most recently used now, and a hit unless its file changed.
    c.lru.splice(c.lru.begin(), c.lru, e->lru);
    ++c.hits;
  }
  // Revalidate outside the lock.
  struct stat st;
  bool valid = ::stat(e->src->path.c_str(), &st) == 0 && same_file(*e->src, st);
  if (!valid) {
    ks::base::MutexLock g(c.lock);
    --c.hits;
    ++c.misses;
    unlink_entry(c, e);
    release(e);
    return nullptr;
  }
  // An entry never changes once made: its second can be read unlocked.
  time_t now = ft_time();
  if (e->built != now) {
    ks::base::MutexLock g(c.lock);
    if (e->linked) {
      // Renew the heads' Date: a fresh copy replaces the entry.
      Entry* fresh = build(e->src, now);
      unlink_entry(c, e);
      release(e);
      link_entry(c, fresh);
      e = fresh;
      e->uses.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return &e->pub;
}

accel_file_cache_entry_t* accel_file_cache_insert(const char* uri, const char* host,
                                                  const struct sockaddr_in* addr, const char* path,
                                                  Request* rq) {
  if (!uri || !path || !rq) return nullptr;
  Cache& c = cache();
  long long max_file;
  {
    ks::base::MutexLock g(c.lock);
    if (!c.enabled) return nullptr;
    max_file = c.max_file_size;
  }
  // Only what the pipeline judged cacheable, a complete 200 answer to a
  // GET, and only without ACLs to evaluate.
  const char* method = pblock_findval("method", rq->reqpb);
  if (!rq->request_is_cacheable || !rq->cached_headers || rq->status_num != 200 || !method ||
      std::strcmp(method, "GET") != 0 || rq->acllist) {
    return nullptr;
  }
  auto src = std::make_shared<Source>();
  src->uri_key = make_key(uri, host, addr);
  src->path = path;
  src->head_template.assign(rq->cached_headers, static_cast<size_t>(rq->cached_headers_len));
  src->acllist = ACCEL_NO_ACL;

  // With the server's relief when no descriptor is left (system.h).
  int fd = system_fopenRO(path);
  if (fd < 0) return nullptr;
  struct stat before;
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  src->size = before.st_size;
  src->mtime = before.st_mtime;
  src->ino = before.st_ino;
  src->dev = before.st_dev;
  if (before.st_size <= max_file) {
    src->content.resize(static_cast<size_t>(before.st_size));
    size_t got = 0;
    while (got < src->content.size()) {
      ssize_t n = ::read(fd, src->content.data() + got, src->content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    struct stat after;
    if (got != src->content.size() || ::fstat(fd, &after) != 0 || !same_file(*src, after)) {
      ::close(fd);
      return nullptr;  // the file changed while it was read
    }
    src->held = true;
  }
  ::close(fd);
  // The answer must describe this very file.
  char date[32];
  util_http_date(src->mtime, date);
  src->last_modified = date;
  const char* lm = pblock_findval("last-modified", rq->srvhdrs);
  const char* cl = pblock_findval("content-length", rq->srvhdrs);
  if (!lm || !cl || src->last_modified != lm || std::to_string(src->size) != cl) return nullptr;

  // The access logs of the object that answered, and the checks of its
  // functions that decide per client (every one the object names, whether
  // or not it ran for this request: one more check only sends a request to
  // the pipeline).
  const char* objname = conf_globals.default_objname ? conf_globals.default_objname : "default";
  if (httpd_object* obj = objset_findbyname(objname, nullptr, rq->os)) {
    for (int stage : {STAGE_AUTHTRANS, STAGE_NAMETRANS, STAGE_PATHCHECK, STAGE_OBJECTTYPE, STAGE_SERVICE}) {
      for (directive& d : obj->dt[stage]) {
        accel_client_check_t check = find_client_check(func_find(pblock_findval("fn", d.param)));
        if (!check) continue;
        ks::core::PblockPtr params(pblock_create(4));
        if (!params || pblock_copy(d.param, params.get()) != 0) return nullptr;
        src->checks.push_back({check, std::move(params)});
      }
    }
    for (directive& d : obj->dt[STAGE_ADDLOG]) {
      const char* name = pblock_findval("name", d.param);
      src->logs.emplace_back(func_find(pblock_findval("fn", d.param)), name ? name : "global",
                             pblock_find("iponly", d.param) ? 1 : 0);
    }
  }

  Entry* e = build(src, ft_time());
  ks::base::MutexLock g(c.lock);
  link_entry(c, e);
  e->uses.fetch_add(1, std::memory_order_relaxed);
  return &e->pub;
}

void accel_file_cache_use_decrement(accel_file_cache_entry_t* entry) {
  if (!entry) return;
  release(static_cast<Entry*>(entry->internal));
}

void accel_file_cache_destroy(int) {
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  while (!c.lru.empty()) unlink_entry(c, c.lru.back());
}

int GetCacheInfo(accel_cache_info* info) {
  if (!info) return 0;
  Cache& c = cache();
  ks::base::MutexLock g(c.lock);
  info->enabled = c.enabled;
  info->entries = static_cast<int>(c.map.size());
  info->max_entries = c.max_entries;
  info->size = c.size;
  info->max_size = c.max_size;
  info->hits = c.hits;
  info->misses = c.misses;
  info->poll_interval = 0;  // revalidated at every lookup
  info->max_file_size = c.max_file_size;
  return 1;
}

int GetDNSCacheInfo(dns_cache_info* info) {
  if (!info) return 0;
  ks::core::DnsCacheCounters c = ks::core::DnsCacheStatus();
  info->enabled = c.enabled ? 1 : 0;
  info->entries = c.entries;
  info->max_entries = c.max_entries;
  info->hits = c.hits;
  info->misses = c.misses;
  return 1;
}

int GetAsyncDNSInfo(async_dns_info* info) {
  if (!info) return 0;
  *info = async_dns_info{};
  return 1;
}

int dns_cache_admin_init() {
  const char* on = conf_findGlobal("DNSCacheEnable");
  ks::core::DnsCacheConfigure(!on || std::strcmp(on, "off") != 0, conf_getint("DNSCacheMaxEntries", 1024),
                              conf_getint("DNSCacheTTL", 120));
  return 0;
}

void accel_register_log_writer(FuncPtr fn, accel_log_writer_t writer, accel_log_test_t can_log) {
  if (!fn || !writer) return;
  register_writer(fn, writer, nullptr, can_log);
}

void accel_register_log_values_writer(FuncPtr fn, accel_log_values_writer_t writer, accel_log_test_t can_log) {
  if (!fn || !writer) return;
  register_writer(fn, nullptr, writer, can_log);
}

void accel_register_log_host_test(FuncPtr fn, accel_log_test_t prints_host) {
  if (!fn || !prints_host) return;
  ks::base::MutexLock g(g_writers_lock);
  writer_of(fn).prints_host = prints_host;
}

void accel_register_client_check(FuncPtr fn, accel_client_check_t check) {
  if (!fn || !check) return;
  ks::base::MutexLock g(g_writers_lock);
  for (ClientCheck& c : ClientChecks()) {
    if (c.fn == fn) {
      c.check = check;
      return;
    }
  }
  ClientChecks().push_back({fn, check});
}

int accel_file_cache_client_passes(const accel_file_cache_entry_t* entry, const char* client_ip) {
  if (!entry) return 0;
  const auto* e = static_cast<const Entry*>(entry->internal);
  for (const HeldCheck& c : e->src->checks) {
    if (c.check(c.params.get(), client_ip) != ACCEL_CLIENT_PASSES) return 0;
  }
  return 1;
}
