// Reading a request head from a connection into the request's blocks. The
// rules are those of the one head reader (http_head.h); this file reads the
// lines from the connection and stores what they say.
#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/ascii.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/http_head.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace ks::core {
namespace {

enum LineResult { kLine, kClosed, kTooLong, kLate };

using Clock = std::chrono::steady_clock;

// The whole head of a request must arrive by this time: bytes that trickle
// in do not extend it, so a client sending a byte now and then cannot hold
// a thread for longer than one head's time.
thread_local Clock::time_point t_head_deadline;

// Reads one line (up to its line feed, which with a carriage return before
// it is dropped) into *line. *total counts the head bytes read.
LineResult read_line(netbuf* nb, size_t max, std::string* line, size_t* total, bool* any_byte) {
  line->clear();
  while (true) {
    if (nb->pos >= nb->cursize) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_head_deadline - Clock::now());
      if (left.count() <= 0) return kLate;
      // Whole seconds, rounded up, and never longer than the read's own
      // time-out.
      int saved = nb->rdtmout;
      int seconds = static_cast<int>((left.count() + 999) / 1000);
      if (saved <= 0 || seconds < saved) nb->rdtmout = seconds;
      int n = netbuf_fill(nb);
      nb->rdtmout = saved;
      if (n <= 0) {
        // A read that ran out of time (into the deadline, its own time-out,
        // or cut short among too many stalled clients) is a late head, not
        // a broken one.
        return n == -2 || Clock::now() >= t_head_deadline ? kLate : kClosed;
      }
    }
    unsigned char* start = nb->inbuf + nb->pos;
    size_t avail = static_cast<size_t>(nb->cursize - nb->pos);
    auto* lf = static_cast<unsigned char*>(std::memchr(start, '\n', avail));
    size_t take = lf ? static_cast<size_t>(lf - start) + 1 : avail;
    if (any_byte) *any_byte = true;
    *total += take;
    if (*total > kHeadMaxHead) return kTooLong;
    line->append(reinterpret_cast<char*>(start), lf ? take - 1 : take);
    nb->pos += static_cast<int>(take);
    if (line->size() > max + 1) return kTooLong;
    if (lf) break;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > max) return kTooLong;
  return kLine;
}

// The request line: read, checked, and stored in reqpb (and vars "ppath").
// *authority gets an absolute-form target's authority.
int read_request_line(netbuf* nb, Request* rq, RequestHead* head, std::string* line, size_t* total,
                      std::string* authority) {
  bool any_byte = false;
  LineResult lr;
  int blanks = 0;
  while (true) {
    lr = read_line(nb, kHeadMaxRequestLine, line, total, &any_byte);
    if (lr != kLine || !line->empty()) break;
    if (++blanks > kHeadMaxLeadingBlankLines) return 400;
  }
  if (lr == kClosed || lr == kLate) return any_byte ? (lr == kLate ? 408 : 400) : -1;
  if (lr == kTooLong) return 414;
  if (head_line_bad(*line)) return 400;
  pblock_nvinsert("clf-request", line->c_str(), rq->reqpb);
  if (int status = head_request_line(*line, head)) return status;
  rq->protocol_num = head->version;
  *authority = std::string(head->authority);
  std::string path(head->path);
  util_uri_unescape(path.data());
  path.resize(std::strlen(path.c_str()));
  pblock_nvinsert("method", std::string(head->method).c_str(), rq->reqpb);
  pb_param* uri = pblock_nvinsert("uri", path.c_str(), rq->reqpb);
  pblock_nvinsert("protocol", std::string(head->protocol).c_str(), rq->reqpb);
  if (head->has_query) pblock_nvinsert("query", std::string(head->query).c_str(), rq->reqpb);
  if (uri) pblock_nvinsert("ppath", uri->value, rq->vars);
  return 0;
}

// Header lines up to the empty line, stored in rq->headers under lower-case
// names.
int read_headers(netbuf* nb, Request* rq, RequestHead* head, std::string* line, size_t* total) {
  std::string name;
  std::string value;
  while (true) {
    LineResult lr = read_line(nb, kHeadMaxHeaderLine, line, total, nullptr);
    if (lr == kLate) return 408;
    if (lr != kLine) return 400;
    if (head_line_bad(*line)) return 400;
    if (line->empty()) return 0;
    std::string_view n, v;
    int rv = head_header_line(*line, head, &n, &v);
    if (rv >= 400) return rv;
    if (rv == kHeadSkip) continue;
    name.assign(n);
    for (char& c : name) c = ks::base::ToLowerAscii(c);
    value.assign(v);
    pblock_nvinsert(name.c_str(), value.c_str(), rq->headers);
  }
}

}  // namespace

int http_parse_request(Session* sn, Request* rq) {
  netbuf* nb = sn->inbuf;
  if (!nb) return -1;
  thread_local std::string line;
  int limit = conf_getint("RequestHeadTimeout", 30);
  t_head_deadline = Clock::now() + std::chrono::seconds(limit > 0 ? limit : 30);
  size_t total = 0;
  RequestHead head;
  std::string authority;
  if (int rv = read_request_line(nb, rq, &head, &line, &total, &authority)) return rv;
  if (int rv = read_headers(nb, rq, &head, &line, &total)) return rv;
  if (int rv = head_finish(&head)) return rv;
  if (!authority.empty()) pblock_replace("host", authority.c_str(), rq->headers);
  rq->keep_alive = head.keep_alive ? 1 : 0;
  return 0;
}

}  // namespace ks::core
