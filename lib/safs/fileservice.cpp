// Static files and byte ranges (see fileservice.h).
#include "lib/safs/fileservice.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/safs/throttled_line.h"
#include "platform/base/ascii.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

// Buffer size for sending whole files; ranges go through net_sendfile and do not use it.
constexpr int kChunk = 4096;

// A block can hold a name more than once, so this removes until none is left. Each removed
// parameter belongs to the caller and is freed here.
void remove_all(const char* name, pblock* pb) {
  while (pb_param* pp = pblock_remove(name, pb)) param_free(pp);
}

// A decimal number of at least one digit; saturates instead of overflowing.
bool parse_number(const std::string& s, long long* out) {
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // Tested before multiplying: up to this limit v * 10 + 9 still fits. A saturated v stays above
    // the limit, so further digits leave it at LLONG_MAX but are still checked to be digits.
    if (v > (LLONG_MAX - 9) / 10) {
      v = LLONG_MAX;
    } else {
      v = v * 10 + (c - '0');
    }
  }
  *out = v;
  return true;
}

// Sends one range: 1, or -1 on a read or write error (a file that ended
// before the range did counts as an error: the length was announced).
int range_send(SYS_FILE fd, SYS_NETFD sd, long long first, long long length) {
  if (length <= 0) return 1;
  sendfiledata sfd{fd, first, length, nullptr, 0, nullptr, 0};
  return net_sendfile(sd, &sfd) == IO_ERROR ? -1 : 1;
}

// Answers 404 when the file is not there and 403 for any other failure. The log prefers the text
// kept in rq->staterr to the current system error.
int stat_failed(Session* sn, Request* rq, const char* path) {
  http_status(sn, rq, file_notfound() ? 404 : 403, nullptr);
  log_error(DEGREE_NOTICE, "send-file", sn, rq, "can't find %s (%s)", path,
            rq->staterr ? rq->staterr : system_errmsg());
  return KS_ABORTED;
}

// Opens that found no descriptor left come in floods while a crowd holds
// the descriptors: the first is logged, the others of the next ten seconds
// are counted and their number goes with the next line.
constexpr int kOutOfDescriptorsLogSeconds = 10;
ks::safs::ThrottledLine g_out_of_descriptors_line(kOutOfDescriptorsLogSeconds);

// errno and file_notfound are read before anything is logged, because the calls in between can
// change the error that the answer depends on.
int open_failed(Session* sn, Request* rq, const char* path) {
  const int err = errno;
  int notfound = file_notfound();
  if (err == EMFILE || err == ENFILE) {
    long held_back = 0;
    // When Take refuses, only the log line is dropped; the client still gets its status below.
    if (g_out_of_descriptors_line.Take(&held_back)) {
      // Take may have changed errno, from which system_errmsg makes its text.
      errno = err;
      if (held_back > 0) {
        log_error(DEGREE_NOTICE, "send-file", sn, rq, "error opening %s (%s); %ld more since the last such line", path,
                  system_errmsg(), held_back);
      } else {
        log_error(DEGREE_NOTICE, "send-file", sn, rq, "error opening %s (%s)", path, system_errmsg());
      }
    }
  } else {
    log_error(DEGREE_NOTICE, "send-file", sn, rq, "error opening %s (%s)", path, system_errmsg());
  }
  http_status(sn, rq, notfound ? 404 : 403, nullptr);
  return KS_ABORTED;
}

}  // namespace

namespace ks::safs {

// Returns 1 with the ranges in out, 0 when the header is to be ignored and the whole file sent,
// and -1 when the set is well formed but touches no byte of the file. With a size of 1000, "-100"
// gives 900-999, "0-99,50-199" gives 0-199 and "2000-" gives -1.
int ParseByteRanges(const char* spec, long long size, std::vector<ByteRange>* out) {
  out->clear();
  std::string s = spec ? spec : "";
  int count = 0;
  size_t at = 0;
  while (true) {
    size_t comma = s.find(',', at);
    std::string item(ks::base::TrimBlanks(std::string_view(s).substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    at = comma == std::string::npos ? s.size() : comma + 1;
    // Empty items between commas are skipped without being counted; a set of nothing but commas
    // ends with a count of 0 and is ignored.
    if (!item.empty()) {
      if (++count > kMaxRanges) return 0;
      size_t dash = item.find('-');
      if (dash == std::string::npos) return 0;
      std::string a(ks::base::TrimBlanks(std::string_view(item).substr(0, dash)));
      std::string b(ks::base::TrimBlanks(std::string_view(item).substr(dash + 1)));
      long long first, last;
      if (a.empty()) {
        // The last N bytes.
        if (!parse_number(b, &last)) return 0;
        // A suffix longer than the file takes all of it: "-5000" of 1000 bytes gives 0-999. "-0"
        // adds no range but has been counted, so on its own it leads to -1.
        if (last > 0 && size > 0) out->push_back({last >= size ? 0 : size - last, size - 1});
      } else {
        if (!parse_number(a, &first)) return 0;
        if (b.empty()) {
          last = LLONG_MAX;
        } else if (!parse_number(b, &last) || last < first) {
          return 0;  // a reversed range makes the whole set invalid
        }
        // A start past the end drops the range, while an end past it is cut to the last byte; this
        // also settles an open end, which stands at LLONG_MAX.
        if (first < size) out->push_back({first, last >= size ? size - 1 : last});
      }
    }
    if (comma == std::string::npos) break;
  }
  if (count == 0) return 0;
  if (out->empty()) return -1;
  // Repeated or overlapping ranges would multiply the answer: more bytes
  // asked for than the file holds take the whole file, once.
  long long total = 0;
  for (const ByteRange& r : *out) {
    total += r.last - r.first + 1;
    // "0-,0-" on 1000 bytes sums to 2000 and returns 0. out still holds its ranges then, so the
    // caller must go by the return value.
    if (total > size) return 0;
  }
  std::vector<ByteRange> merged = *out;
  // Sorted by start, each range need only be compared with the last merged one, at index n.
  std::sort(merged.begin(), merged.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  size_t n = 0;
  for (size_t i = 1; i < merged.size(); ++i) {
    // The + 1 also joins ranges that merely touch: 0-99 and 100-199 become 0-199.
    if (merged[i].first <= merged[n].last + 1) {
      merged[n].last = std::max(merged[n].last, merged[i].last);
    } else {
      merged[++n] = merged[i];
    }
  }
  merged.resize(n + 1);
  // If nothing was merged, out keeps the order the client asked for; a merged set is sent in
  // ascending order.
  if (merged.size() < out->size()) *out = std::move(merged);
  return 1;
}

}  // namespace ks::safs

// KS_NOACTION hands the request back to service_plain_file, which then sends the whole file. It
// may therefore be returned only before http_start_response has been called.
int service_plain_range(pblock*, Session* sn, Request* rq) {
  char* range = nullptr;
  if (request_header("range", &range, sn, rq) == -1 || !range) return KS_NOACTION;
  if (strncasecmp(range, "bytes=", 6) != 0) return KS_NOACTION;
  const char* spec = range + 6;
  if (std::strchr(spec, ';')) {
    http_status(sn, rq, 501, nullptr);
    return KS_ABORTED;
  }
  const char* path = pblock_findval("path", rq->vars);
  // A path left over after the file's name, such as "/b" in "/a.txt/b", names nothing below a
  // plain file.
  if (const char* pi = pblock_findval("path-info", rq->vars)) {
    http_status(sn, rq, 404, nullptr);
    log_error(DEGREE_NOTICE, "send-file", sn, rq, "%s%s not found", path ? path : "", pi);
    return KS_ABORTED;
  }
  struct stat* st = request_stat_path(path, rq);
  if (!st) return stat_failed(sn, rq, path ? path : "");
  if (!S_ISREG(st->st_mode)) return KS_NOACTION;  // the whole-file path answers it
  struct stat finfo = *st;
  long long size = static_cast<long long>(finfo.st_size);

  std::vector<ks::safs::ByteRange> ranges;
  int parsed = ks::safs::ParseByteRanges(spec, size, &ranges);
  if (parsed == 0) return KS_NOACTION;

  // A range request is never answered 304.
  remove_all("if-modified-since", rq->headers);
  if (http_set_finfo(sn, rq, &finfo) == -1) return KS_ABORTED;
  if (const char* ums = pblock_findval("unless-modified-since", rq->headers)) {
    struct tm lms;
    time_t mtime = finfo.st_mtime;
    util_gmtime(&mtime, &lms);
    if (util_time_equal(&lms, ums, -1) != 0) {
      // service_plain_file calls http_set_finfo again for the whole file, so the headers set by
      // the first call are taken out before handing over.
      remove_all("last-modified", rq->srvhdrs);
      remove_all("content-length", rq->srvhdrs);
      return KS_NOACTION;
    }
  }
  // This length was that of the whole file. A single range and the 416 answer set their own below;
  // a multipart answer goes out without one.
  remove_all("content-length", rq->srvhdrs);
  if (parsed < 0) {
    http_status(sn, rq, 416, nullptr);
    pblock_replace("content-range", ("bytes */" + std::to_string(size)).c_str(), rq->srvhdrs);
    pblock_replace("content-length", "0", rq->srvhdrs);
    remove_all("content-type", rq->srvhdrs);
    return http_start_response(sn, rq) == -1 ? KS_EXIT : KS_PROCEED;
  }
  if (rq->status_num == 0) http_status(sn, rq, 206, nullptr);

  bool multi = ranges.size() > 1;
  std::string part_type;
  char sep[96];
  int seplen = 0;
  if (multi) {
    pb_param* ct = pblock_remove("content-type", rq->srvhdrs);
    part_type = ct ? ct->value : "application/octet-stream";
    if (ct) param_free(ct);
    seplen = util_mime_separator(sep);
    sep[seplen++] = '\r';
    sep[seplen++] = '\n';
    sep[seplen] = '\0';
    // The header names the boundary alone, without the line break and two hyphens in front of it
    // and the CR LF added above. With a seplen of 30 these are the 24 characters from sep + 4.
    std::string boundary(sep + 4, static_cast<size_t>(seplen - 6));
    pblock_replace("content-type", ("multipart/x-byteranges; boundary=" + boundary).c_str(), rq->srvhdrs);
  } else {
    const ks::safs::ByteRange& r = ranges[0];
    // last is the position of the final byte itself, so 0-99 is 100 bytes long.
    pblock_replace("content-length", std::to_string(r.last - r.first + 1).c_str(), rq->srvhdrs);
    pblock_replace("content-range",
                   ("bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size))
                       .c_str(),
                   rq->srvhdrs);
  }

  // Opened before the response starts, while a failure can still be answered with an error status.
  SYS_FILE fd = system_fopenRO(path);
  if (fd == SYS_ERROR_FD) return open_failed(sn, rq, path);
  int started = http_start_response(sn, rq);
  if (started == -1) {
    system_fclose(fd);
    return KS_EXIT;
  }
  // -2 is no failure: the response is complete without a body, so the file is closed and the
  // request counts as served.
  if (started == -2) {
    system_fclose(fd);
    return KS_PROCEED;
  }
  for (const ks::safs::ByteRange& r : ranges) {
    if (multi) {
      std::string head = std::string(sep, static_cast<size_t>(seplen)) + "Content-type: " + part_type +
                         "\nRange: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                         std::to_string(size) + "\n\n";
      // The response has begun, so no error status can follow; a short write ends in KS_EXIT, as
      // does a failed range below.
      if (net_write(sn->csd, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
        system_fclose(fd);
        return KS_EXIT;
      }
    }
    if (range_send(fd, sn->csd, r.first, r.last - r.first + 1) != 1) {
      system_fclose(fd);
      return KS_EXIT;
    }
  }
  if (multi) {
    // The closing separator is the usual one without its CR LF, followed by two hyphens and a new
    // CR LF.
    std::string end(sep, static_cast<size_t>(seplen - 2));
    end += "--\r\n";
    if (net_write(sn->csd, end.data(), static_cast<int>(end.size())) != static_cast<int>(end.size())) {
      system_fclose(fd);
      return KS_EXIT;
    }
  }
  system_fclose(fd);
  return KS_PROCEED;
}

// Tries the byte ranges first and takes any result but KS_NOACTION as final. The path is then
// checked again from the start, because the range code may have returned before looking at it.
int service_plain_file(pblock* pb, Session* sn, Request* rq) {
  int rv = service_plain_range(pb, sn, rq);
  if (rv != KS_NOACTION) return rv;
  // Only the plain answer may be entered in the file cache.
  rq->directive_is_cacheable = 1;
  const char* path = pblock_findval("path", rq->vars);
  if (const char* pi = pblock_findval("path-info", rq->vars)) {
    http_status(sn, rq, 404, nullptr);
    log_error(DEGREE_NOTICE, "send-file", sn, rq, "%s%s not found", path ? path : "", pi);
    return KS_ABORTED;
  }
  struct stat* st = request_stat_path(path, rq);
  if (!st) return stat_failed(sn, rq, path ? path : "");
  struct stat finfo = *st;
  if (!S_ISREG(finfo.st_mode)) {
    // Only files are sent; a directory (or a device) is not readable as one.
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_NOTICE, "send-file", sn, rq, "can't send %s (not a regular file)", path);
    return KS_ABORTED;
  }
  if (http_set_finfo(sn, rq, &finfo) == -1) return KS_ABORTED;
  SYS_FILE fd = system_fopenRO(path);
  if (fd == SYS_ERROR_FD) return open_failed(sn, rq, path);
  // Once the buffer exists, fd is left to it and only filebuf_close is called; if it cannot be
  // made, fd is closed here.
  filebuf* buf = filebuf_open_fresh(fd, kChunk, &finfo);
  if (!buf) {
    system_fclose(fd);
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_NOTICE, "send-file", sn, rq, "error opening buffer from %s (%s)", path, system_errmsg());
    return KS_ABORTED;
  }
  pblock_replace("accept-ranges", "bytes", rq->srvhdrs);
  if (rq->status_num == 0) http_status(sn, rq, 200, nullptr);
  int started = http_start_response(sn, rq);
  if (started == -1) {
    filebuf_close(buf);
    return KS_EXIT;
  }
  // With started at -2 the body is skipped, but control still reaches the cache step below.
  if (started == 0 && filebuf_buf2sd(buf, sn->csd) == IO_ERROR) {
    filebuf_close(buf);
    return KS_EXIT;
  }
  filebuf_close(buf);

  // Reached only after the answer went out without an error. A status other than 200, set by an
  // earlier step, keeps the file out of the cache.
  if (rq->request_is_cacheable && rq->cached_headers && rq->status_num == 200) {
    const char* uri = pblock_findval("uri", rq->reqpb);
    const char* host = pblock_findval("host", rq->headers);
    accel_file_cache_entry_t* e = accel_file_cache_lookup_uri(uri, host, &sn->local_addr);
    if (!e) e = accel_file_cache_insert(uri, host, &sn->local_addr, path, rq);
    // Lookup and insert both return an entry counted as in use; nothing here needs it any longer,
    // so that use is given back.
    if (e) accel_file_cache_use_decrement(e);
  }
  return KS_PROCEED;
}
