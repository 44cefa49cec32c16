// Error pages, trailers, refused types and the statistics page (see
// services.h).
#include "lib/safs/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/safs/fileservice.h"
#include "platform/base/thread_annotations.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

ks::base::Mutex g_provider_lock;
// Both function pointers start out null, and service_dumpstats leaves out the sections of null
// pointers until a provider is installed.
ks::safs::DaemonStatsProvider g_provider GUARDED_BY(g_provider_lock){};

// A pblock can hold several entries of one name, so removal repeats until none is left. The
// removed entry belongs to the caller and has to be freed. Callers use this before
// pblock_nvinsert, which adds an entry and would otherwise leave the old one beside it.
void remove_all(const char* name, pblock* pb) {
  while (pb_param* pp = pblock_remove(name, pb)) param_free(pp);
}

// A short write counts as a failure, the same as an error.
int write_text(Session* sn, const std::string& s) {
  return net_write(sn->csd, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()) ? 0 : -1;
}

// The page text of a format, at most 4096 characters.
template <typename... Args>
std::string block(const char* fmt, Args... args) {
  // The arguments go straight to snprintf, so they must match the format exactly; a std::string
  // has to be passed as its c_str().
  char buf[4096];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return "";
  // snprintf returns the length the full text would have had. A result of 5000 therefore means the
  // text was cut, and the 4095 characters that fit before the terminator are kept.
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Hits as a percentage of all lookups: 3 hits and 1 miss give 75. With no lookups yet it answers 0
// instead of dividing by zero.
double ratio(long long hits, long long misses) {
  auto h = static_cast<unsigned long long>(hits), m = static_cast<unsigned long long>(misses);
  if (h + m == 0) return 0.0;
  return static_cast<double>(100.0f * static_cast<float>(h) / static_cast<float>(h + m));
}

}  // namespace

namespace ks::safs {
// The functions installed must stay callable: service_dumpstats copies the pointers under the lock
// but calls them after releasing it.
void SetDaemonStatsProvider(const DaemonStatsProvider& provider) {
  ks::base::MutexLock g(g_provider_lock);
  g_provider = provider;
}
}  // namespace ks::safs

int service_send_error(pblock* pb, Session* sn, Request* rq) {
  const char* path = pblock_findval("path", pb);
  if (!path) {
    log_error(DEGREE_CONFIG, "send-error", sn, rq, "missing parameter (path)");
    return KS_ABORTED;
  }
  // The request is pointed at the error page and then served like a plain file. The path-info and
  // content type left from the original request are dropped first, so the page goes out as
  // text/html whatever was asked for.
  pblock_replace("path", path, rq->vars);
  remove_all("content-type", rq->srvhdrs);
  remove_all("path-info", rq->vars);
  pblock_nvinsert("content-type", "text/html", rq->srvhdrs);
  return service_plain_file(pb, sn, rq);
}

// All that can be refused is checked before the response starts, so those failures return
// KS_ABORTED. Once http_start_response has been called, a failure can only end the connection with
// KS_EXIT.
int service_trailer(pblock* pb, Session* sn, Request* rq) {
  const char* t = pblock_findval("trailer", pb);
  if (!t) {
    log_error(DEGREE_CONFIG, "append-trailer", sn, rq, "missing parameter (need trailer)");
    return KS_ABORTED;
  }
  std::string trailer = t;
  util_uri_unescape(trailer.data());
  // Decoding works in place and shortens the text ("%20" becomes one character), so the string is
  // cut at its new terminator. Otherwise the leftover tail would be sent and counted in
  // content-length.
  trailer.resize(std::strlen(trailer.c_str()));
  const char* timefmt = pblock_findval("timefmt", pb);
  const char* path = pblock_findval("path", rq->vars);
  // Path-info here means that the URI went on past the file, so what it names does not exist.
  if (const char* pi = pblock_findval("path-info", rq->vars)) {
    http_status(sn, rq, 404, nullptr);
    log_error(DEGREE_NOTICE, "append-trailer", sn, rq, "%s%s not found", path ? path : "", pi);
    return KS_ABORTED;
  }
  SYS_FILE fd = system_fopenRO(path);
  if (fd == SYS_ERROR_FD) {
    http_status(sn, rq, file_notfound() ? 404 : 403, nullptr);
    log_error(DEGREE_NOTICE, "append-trailer", sn, rq, "error opening %s (%s)", path ? path : "", system_errmsg());
    return KS_ABORTED;
  }
  struct stat* st = request_stat_path(path, rq);
  if (!st) {
    system_fclose(fd);
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_NOTICE, "append-trailer", sn, rq, "can't fstat %s (%s)", path,
              rq->staterr ? rq->staterr : "unknown error");
    return KS_ABORTED;
  }
  struct stat finfo = *st;
  filebuf* buf = filebuf_open_nostat(fd, 4096, &finfo);
  if (!buf) {
    // Until the buffer is open, the descriptor has to be closed here; from then on the paths below
    // close only the buffer.
    system_fclose(fd);
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_NOTICE, "append-trailer", sn, rq, "error opening buffer from %s (%s)", path, system_errmsg());
    return KS_ABORTED;
  }
  // A status chosen earlier is kept; 200 is only the default.
  if (rq->status_num == 0) http_status(sn, rq, 200, nullptr);
  if (http_set_finfo(sn, rq, &finfo) == -1) {
    filebuf_close(buf);
    return KS_ABORTED;
  }
  // Without timefmt the trailer is sent as decoded, with ":LASTMOD:" left in place and no length
  // limit applied.
  if (timefmt) {
    struct tm tm;
    time_t mtime = finfo.st_mtime;
    util_localtime(&mtime, &tm);
    char when[256];
    int wl = util_strftime(when, sizeof when, timefmt, &tm);
    std::string timestr(when, wl > 0 ? static_cast<size_t>(wl) : 0);
    // At most 512 characters: the copy stops once the text is within the
    // time text's length of that limit.
    std::string built;
    const std::string key = ":LASTMOD:";
    size_t at = 0;
    // With a 24-character time text the loop runs while built has at most 488 characters, so a
    // substitution made at 488 ends at exactly 512. Whatever remains of the trailer is dropped.
    while (at < trailer.size() && built.size() <= 512 - std::min<size_t>(512, timestr.size())) {
      if (trailer.compare(at, key.size(), key) == 0) {
        built += timestr;
        at += key.size();
      } else {
        built += trailer[at++];
      }
    }
    trailer = built;
  }
  // The length so far covers the file alone: 1000 with a 50-character trailer becomes 1050.
  // Without this a client would stop reading before the trailer. It has to happen before the
  // headers go out.
  if (const char* cl = pblock_findval("content-length", rq->srvhdrs)) {
    long long n = std::atoll(cl) + static_cast<long long>(trailer.size());
    pblock_replace("content-length", std::to_string(n).c_str(), rq->srvhdrs);
  }
  int started = http_start_response(sn, rq);
  if (started == -1) {
    filebuf_close(buf);
    return KS_EXIT;
  }
  // -2 means that no body is to be sent, which still counts as success.
  if (started != -2) {
    if (filebuf_buf2sd(buf, sn->csd) == IO_ERROR || write_text(sn, trailer) != 0) {
      filebuf_close(buf);
      return KS_EXIT;
    }
  }
  filebuf_close(buf);
  return KS_PROCEED;
}

int service_disable_type(pblock*, Session* sn, Request* rq) {
  // The type comes from the response headers, so an earlier stage must have set it.
  const char* type = pblock_findval("content-type", rq->srvhdrs);
  log_error(DEGREE_NOTICE, "disable-type", sn, rq, "server not configured to allow the MIME type %s from this resource",
            type ? type : "(none)");
  return KS_ABORTED;
}

int service_keytoosmall(pblock*, Session* sn, Request* rq) {
  remove_all("content-type", rq->srvhdrs);
  pblock_nvinsert("content-type", "text/html", rq->srvhdrs);
  http_status(sn, rq, 403, nullptr);
  // The page is built before the response starts because its size goes into the headers.
  std::string page = block("<title>%s</title><h1>%s</h1>\n", "Insufficient encryption", "Insufficient encryption") +
                     "This document requires a larger secret key size for encryption than your browser is capable "
                     "of supporting.\n";
  pblock_replace("content-length", std::to_string(page.size()).c_str(), rq->srvhdrs);
  int started = http_start_response(sn, rq);
  if (started == -1) return KS_EXIT;
  if (started == 0 && write_text(sn, page) != 0) return KS_EXIT;
  return KS_PROCEED;
}

int service_dumpstats(pblock*, Session* sn, Request* rq) {
  const char* query = pblock_findval("query", rq->reqpb);
  // "refresh=N" asks the browser to reload the page every N seconds. Only
  // a plain number of seconds is copied into the header: anything more
  // (such as ";url=...") would let a link send the administrator's browser
  // elsewhere.
  if (query && std::strncmp(query, "refresh", 7) == 0) {
    if (const char* eq = std::strchr(query, '=')) {
      const char* n = eq + 1;
      // "refresh=30" gives two digits followed by the terminator and is copied. In
      // "refresh=30;url=x" the character after the digits is ';', so no header is set. Six digits
      // are the most accepted.
      size_t digits = std::strspn(n, "0123456789");
      if (digits >= 1 && digits <= 6 && n[digits] == '\0') pblock_replace("refresh", n, rq->srvhdrs);
    }
  }
  remove_all("content-type", rq->srvhdrs);
  pblock_nvinsert("content-type", "text/plain", rq->srvhdrs);
  http_status(sn, rq, 200, nullptr);
  int started = http_start_response(sn, rq);
  if (started == -1) return KS_EXIT;
  // No body is wanted, so the statistics are not collected at all.
  if (started == -2) return KS_PROCEED;
  ks::safs::DaemonStatsProvider provider;
  {
    ks::base::MutexLock g(g_provider_lock);
    // Only the copy is made under the lock. The provider's functions run without it, so a slow one
    // does not hold up SetDaemonStatsProvider.
    provider = g_provider;
  }
  std::string page;
  std::vector<ks::safs::ListenSocketStats> sockets;
  if (provider.listen_sockets && provider.listen_sockets(&sockets)) {
    for (size_t i = 0; i < sockets.size(); ++i) {
      const auto& s = sockets[i];
      // Each socket is formatted by its own call, so the size limit of block applies to one
      // socket's entry and not to the whole list.
      page += block("ListenSocket #%d:\n------------------\nAddress           https:\\\\%s:%d\nActiveThreads     %d\n"
                    "WaitingThreads    %d\nBusyThreads       %d\nIdleThreads       %d\n\nThread limits     %d/%d\n",
                    static_cast<int>(i), s.address.empty() ? "INADDR_ANY" : s.address.c_str(), s.port, s.active,
                    s.waiting, s.busy, s.idle, s.min_threads, s.max_threads);
    }
  }
  ks::safs::KeepAliveStats ka{};
  if (provider.keep_alive && provider.keep_alive(&ka)) {
    page += block("\nKeepAliveInfo:\n------------------\nKeepAliveCount        %d/%d\nKeepAliveHits         %d\n"
                  "KeepAliveFlushes      %d\n",
                  ka.count, ka.max, ka.hits, ka.flushes);
  }
  accel_cache_info ci{};
  // A cache that gives no information is shown as disabled, unlike the provider's reports above,
  // which are simply left out.
  if (GetCacheInfo(&ci) && ci.enabled) {
    page += block("\nCacheInfo:\n------------------\nenabled             yes\nCacheEntries        %d/%d\n"
                  "CacheSize(bytes)    %lld/%lld\n\nHit Ratio           %lld/%lld (%6.2f)\npollInterval        %d\n"
                  "maxFileSize         %lld\n",
                  ci.entries, ci.max_entries, ci.size, ci.max_size, ci.hits, ci.hits + ci.misses,
                  ratio(ci.hits, ci.misses), ci.poll_interval, ci.max_file_size);
  } else {
    page += "\nServer cache disabled\n";
  }
  dns_cache_info di{};
  if (GetDNSCacheInfo(&di) && di.enabled) {
    page += block("\nDNSCacheInfo:\n------------------\nenabled             yes\nCacheEntries        %d/%d\n\n"
                  "HitRatio            %lld/%lld (%6.2f)\n",
                  di.entries, di.max_entries, di.hits, di.hits + di.misses, ratio(di.hits, di.misses));
  } else {
    page += "\nServer DNS cache disabled\n";
  }
  async_dns_info ai{};
  if (GetAsyncDNSInfo(&ai) && ai.enabled) {
    page += block("\nAsyncDNS Data:\n------------------\nenabled             %s\nNameLookups         %d\n"
                  "AddrLookups         %d\nLookupsInProgress   %d\n\n",
                  "yes", ai.name_lookups, ai.addr_lookups, ai.in_progress);
  } else {
    page += "\nAsync DNS disabled\n";
  }
  // The headers are already out, so a failed write can only end the connection.
  return write_text(sn, page) == 0 ? KS_PROCEED : KS_EXIT;
}
