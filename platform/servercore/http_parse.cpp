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

void trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (b < e && ((*s)[b] == ' ' || (*s)[b] == '\t')) ++b;
  while (e > b && ((*s)[e - 1] == ' ' || (*s)[e - 1] == '\t')) --e;
  *s = s->substr(b, e - b);
}

}  // namespace

namespace ks::core {

int http_parse_request(Session* sn, Request* rq) {
  netbuf* nb = sn->inbuf;
  if (!nb) return -1;
  std::string line;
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
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string protocol = line.substr(sp2 + 1);
  for (char c : method) {
    if (!is_tchar(static_cast<unsigned char>(c))) return 400;
  }
  if (target.empty()) return 400;
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  // HTTP/<digit>.<digit>
  if (protocol.size() != 8 || protocol.compare(0, 5, "HTTP/") != 0 ||
      !std::isdigit(static_cast<unsigned char>(protocol[5])) || protocol[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(protocol[7]))) {
    return 400;
  }
  int major = protocol[5] - '0', minor = protocol[7] - '0';
  if (major != 1) return major == 0 ? 400 : 505;
  rq->protocol_num = major * 100 + minor;

  // Request target: origin form, or absolute form (its authority replaces
  // the Host header).
  std::string authority;
  if (target[0] != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string::npos) return 400;
    std::string scheme = target.substr(0, scheme_end);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) return 400;
    size_t path_start = target.find('/', scheme_end + 3);
    authority = target.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos
                                                                             : path_start - scheme_end - 3);
    if (authority.empty() || authority.find('@') != std::string::npos) return 400;
    target = path_start == std::string::npos ? "/" : target.substr(path_start);
    size_t frag = target.find('#');
    if (frag != std::string::npos) target.resize(frag);
  }
  std::string path = target, query;
  size_t q = target.find('?');
  if (q != std::string::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (!util_uri_unescape_strict(path.data())) return 400;
  path.resize(std::strlen(path.c_str()));
  if (path.empty() || path[0] != '/') return 400;

  pblock_nvinsert("method", method.c_str(), rq->reqpb);
  pblock_nvinsert("uri", path.c_str(), rq->reqpb);
  pblock_nvinsert("protocol", protocol.c_str(), rq->reqpb);
  if (q != std::string::npos) pblock_nvinsert("query", query.c_str(), rq->reqpb);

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
    std::string name = line.substr(0, colon);
    for (char& c : name) {
      if (!is_tchar(static_cast<unsigned char>(c))) return 400;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string value = line.substr(colon + 1);
    trim(&value);
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return 400;
    }
    if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
          value.size() > 15) {
        return 400;
      }
      if (content_length && std::strcmp(content_length, value.c_str()) != 0) return 400;
      if (content_length) continue;  // a repeated equal value
    }
    if (name == "transfer-encoding") return 501;
    pb_param* pp = pblock_nvinsert(name.c_str(), value.c_str(), rq->headers);
    if (name == "content-length") content_length = pp->value;
  }
  if (!authority.empty()) {
    pblock_replace("host", authority.c_str(), rq->headers);
  } else if (rq->protocol_num >= 101 && !pblock_find("host", rq->headers)) {
    return 400;
  }
  pblock_nvinsert("ppath", path.c_str(), rq->vars);

  // Whether the connection may stay open after this request.
  const char* conn = pblock_findval("connection", rq->headers);
  bool close_asked = false, keep_asked = false;
  if (conn) {
    std::string c = conn;
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t start = 0;
    while (start <= c.size()) {
      size_t comma = c.find(',', start);
      std::string tok = c.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      trim(&tok);
      if (tok == "close") close_asked = true;
      if (tok == "keep-alive") keep_asked = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  bool has_body = content_length && std::strcmp(content_length, "0") != 0 &&
                  std::strspn(content_length, "0") != std::strlen(content_length);
  rq->keep_alive = !close_asked && (rq->protocol_num >= 101 || keep_asked) && !has_body;
  return 0;
}

}  // namespace ks::core
