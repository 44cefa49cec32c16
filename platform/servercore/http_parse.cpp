// Reading and checking a request head.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHead = 65536;
constexpr int kMaxHeaders = 100;
constexpr int kMaxLeadingBlankLines = 8;

enum LineResult { kLine, kClosed, kTooLong, kBad };

bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Reads one line (up to its line feed, which with a carriage return before
// it is dropped) into *line. A NUL byte or a carriage return elsewhere makes
// the line bad. *total counts the head bytes read.
LineResult read_line(netbuf* nb, size_t max, std::string* line, size_t* total, bool* any_byte) {
  line->clear();
  bool bad = false;
  while (true) {
    if (nb->pos >= nb->cursize) {
      int n = ks::core::netbuf_fill(nb);
      if (n <= 0) return kClosed;  // end, error or time-out
    }
    unsigned char* start = nb->inbuf + nb->pos;
    size_t avail = static_cast<size_t>(nb->cursize - nb->pos);
    auto* lf = static_cast<unsigned char*>(std::memchr(start, '\n', avail));
    size_t take = lf ? static_cast<size_t>(lf - start) + 1 : avail;
    if (any_byte) *any_byte = true;
    *total += take;
    if (*total > kMaxHead) return kTooLong;
    line->append(reinterpret_cast<char*>(start), lf ? take - 1 : take);
    nb->pos += static_cast<int>(take);
    if (line->size() > max + 1) return kTooLong;
    if (lf) break;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > max) return kTooLong;
  for (char c : *line) {
    if (c == '\0' || c == '\r') bad = true;
  }
  return bad ? kBad : kLine;
}

}  // namespace

namespace ks::core {

int http_parse_request(Session* sn, Request* rq) {
  netbuf* nb = sn->inbuf;
  if (!nb) return -1;
  // Lines are read into one buffer and taken apart where they lie: names
  // and values are cut with NULs and copied into the blocks from there.
  thread_local std::string line;
  size_t total = 0;
  bool any_byte = false;

  // Request line, after at most a few empty lines.
  LineResult lr;
  int blanks = 0;
  while (true) {
    lr = read_line(nb, kMaxRequestLine, &line, &total, &any_byte);
    if (lr != kLine || !line.empty()) break;
    if (++blanks > kMaxLeadingBlankLines) return 400;
  }
  if (lr == kClosed) return any_byte ? 400 : -1;
  if (lr == kTooLong) return 414;
  if (lr == kBad) return 400;
  pblock_nvinsert("clf-request", line.c_str(), rq->reqpb);

  size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos || sp1 == 0) return 400;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return 400;  // HTTP/0.9 or no protocol
  char* l = line.data();
  for (size_t i = 0; i < sp1; ++i) {
    if (!is_tchar(static_cast<unsigned char>(l[i]))) return 400;
  }
  if (sp2 == sp1 + 1) return 400;  // no target
  for (size_t i = sp1 + 1; i < sp2; ++i) {
    unsigned char u = static_cast<unsigned char>(l[i]);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  // HTTP/<digit>.<digit>
  const char* protocol = l + sp2 + 1;
  if (line.size() - sp2 - 1 != 8 || std::strncmp(protocol, "HTTP/", 5) != 0 ||
      !std::isdigit(static_cast<unsigned char>(protocol[5])) || protocol[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(protocol[7]))) {
    return 400;
  }
  int major = protocol[5] - '0', minor = protocol[7] - '0';
  if (major != 1) return major == 0 ? 400 : 505;
  rq->protocol_num = major * 100 + minor;
  l[sp1] = '\0';
  l[sp2] = '\0';
  const char* method = l;
  char* target = l + sp1 + 1;

  // Request target: origin form, or absolute form (its authority replaces
  // the Host header).
  std::string authority;
  std::string absolute_path;
  if (target[0] != '/') {
    std::string t = target;
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string::npos) return 400;
    std::string scheme = t.substr(0, scheme_end);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) return 400;
    size_t path_start = t.find('/', scheme_end + 3);
    authority = t.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos
                                                                        : path_start - scheme_end - 3);
    if (authority.empty() || authority.find('@') != std::string::npos) return 400;
    absolute_path = path_start == std::string::npos ? "/" : t.substr(path_start);
    size_t frag = absolute_path.find('#');
    if (frag != std::string::npos) absolute_path.resize(frag);
    target = absolute_path.data();
  }
  char* query = std::strchr(target, '?');
  if (query) *query++ = '\0';
  char* path = target;
  if (!util_uri_unescape_strict(path)) return 400;
  if (path[0] != '/') return 400;

  pblock_nvinsert("method", method, rq->reqpb);
  pb_param* uri = pblock_nvinsert("uri", path, rq->reqpb);
  pblock_nvinsert("protocol", protocol, rq->reqpb);
  if (query) pblock_nvinsert("query", query, rq->reqpb);

  // Header lines up to the empty line.
  int count = 0;
  const char* content_length = nullptr;
  while (true) {
    lr = read_line(nb, kMaxHeaderLine, &line, &total, nullptr);
    if (lr != kLine) return 400;
    if (line.empty()) break;
    if (++count > kMaxHeaders) return 400;
    if (line[0] == ' ' || line[0] == '\t') return 400;  // folded line
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    char* h = line.data();
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(h[i]);
      if (!is_tchar(c)) return 400;
      h[i] = static_cast<char>(std::tolower(c));
    }
    h[colon] = '\0';
    const char* name = h;
    size_t vb = colon + 1, ve = line.size();
    while (vb < ve && (h[vb] == ' ' || h[vb] == '\t')) ++vb;
    while (ve > vb && (h[ve - 1] == ' ' || h[ve - 1] == '\t')) --ve;
    for (size_t i = vb; i < ve; ++i) {
      unsigned char u = static_cast<unsigned char>(h[i]);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return 400;
    }
    h[ve] = '\0';
    const char* value = h + vb;
    bool is_length = std::strcmp(name, "content-length") == 0;
    if (is_length) {
      size_t n = ve - vb;
      if (n == 0 || std::strspn(value, "0123456789") != n || n > 15) return 400;
      if (content_length && std::strcmp(content_length, value) != 0) return 400;
      if (content_length) continue;  // a repeated equal value
    }
    if (std::strcmp(name, "transfer-encoding") == 0) return 501;
    pb_param* pp = pblock_nvinsert(name, value, rq->headers);
    if (is_length) content_length = pp->value;
  }
  if (!authority.empty()) {
    pblock_replace("host", authority.c_str(), rq->headers);
  } else if (rq->protocol_num >= 101 && !pblock_find("host", rq->headers)) {
    return 400;
  }
  if (uri) pblock_nvinsert("ppath", uri->value, rq->vars);

  // Whether the connection may stay open after this request.
  const char* conn = pblock_findval("connection", rq->headers);
  bool close_asked = false, keep_asked = false;
  for (const char* p = conn; p && *p;) {
    const char* comma = std::strchr(p, ',');
    const char* end = comma ? comma : p + std::strlen(p);
    const char* b = p;
    const char* e = end;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    size_t n = static_cast<size_t>(e - b);
    if (n == 5 && strncasecmp(b, "close", 5) == 0) close_asked = true;
    if (n == 10 && strncasecmp(b, "keep-alive", 10) == 0) keep_asked = true;
    if (!comma) break;
    p = comma + 1;
  }
  bool has_body = content_length && std::strcmp(content_length, "0") != 0 &&
                  std::strspn(content_length, "0") != std::strlen(content_length);
  rq->keep_alive = !close_asked && (rq->protocol_num >= 101 || keep_asked) && !has_body;
  return 0;
}

}  // namespace ks::core
