// The one reader of HTTP request heads (see http_head.h).
#include "platform/servercore/http_head.h"

#include <array>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/percent.h"

namespace ks::core {
namespace {

// The characters HTTP allows in a token, used for methods and header names. Blanks, colons,
// control characters and bytes from 0x80 up are not among them.
constexpr bool IsTchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using ks::base::EqualsIgnoreCaseAscii;
using ks::base::IsBlank;
using ks::base::TrimBlanks;

// Whether the escapes of a path are valid: "%" and two hex digits, never %00.
bool EscapesValid(std::string_view s) {
  // No output is asked for, so this is a pure check and the path in the RequestHead stays encoded.
  // "%2" and "%zz" fail as broken escapes.
  constexpr ks::base::PercentOptions kStrict{false, ks::base::PercentBad::kRefuse, ks::base::PercentNul::kRefuse};
  return ks::base::PercentDecodeTo(s, nullptr, nullptr, kStrict) == ks::base::PercentStatus::kOk;
}

// The target: origin form, or absolute form whose authority replaces Host.
int ReadTarget(RequestHead* h) {
  std::string_view t = h->target;
  std::string_view rest;
  // front() needs a target that is not empty; head_request_line has refused an empty one before
  // calling.
  if (t.front() != '/') {
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return 400;
    std::string_view scheme = t.substr(0, scheme_end);
    if (!EqualsIgnoreCaseAscii(scheme, "http") && !EqualsIgnoreCaseAscii(scheme, "https")) return 400;
    size_t path_start = t.find('/', scheme_end + 3);
    h->authority = t.substr(scheme_end + 3, path_start == std::string_view::npos
                                                ? std::string_view::npos
                                                : path_start - scheme_end - 3);
    // User information before "@" is refused, so the authority can stand in for a Host value.
    if (h->authority.empty() || h->authority.find('@') != std::string_view::npos) return 400;
    rest = path_start == std::string_view::npos ? std::string_view("/") : t.substr(path_start);
    size_t frag = rest.find('#');
    if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  } else {
    rest = t;
  }
  size_t q = rest.find('?');
  // Kept apart from the query text because "/x?" has an empty query and "/x" has none, though both
  // leave query empty.
  h->has_query = q != std::string_view::npos;
  h->path = h->has_query ? rest.substr(0, q) : rest;
  h->query = h->has_query ? rest.substr(q + 1) : std::string_view();
  if (!EscapesValid(h->path)) return 400;
  if (h->path.empty() || h->path.front() != '/') return 400;
  return 0;
}

// The headers either reader acts on, by lower-case name. A handler answers
// as head_header_line does.
using HeaderHandler = int (*)(RequestHead* h, std::string_view value);

struct HeaderRule {
  std::string_view name;
  HeaderHandler handler;
};

// A second Host or Authorization line is refused: a proxy in front that
// reads the last one would see another site or other credentials.
int OnHost(RequestHead* h, std::string_view v) {
  // The count also serves head_finish, which needs to know whether a Host line came at all, even
  // one with an empty value.
  if (h->hosts++ > 0) return 400;
  h->host = v;
  return 0;
}

int OnAuthorization(RequestHead* h, std::string_view v) {
  // Null data marks a field not yet set; testing for an empty value would not tell a first empty
  // line from none.
  if (h->authorization.data() != nullptr) return 400;
  h->authorization = v;
  return 0;
}

int OnConnection(RequestHead* h, std::string_view v) {
  // The first Connection line decides; later ones are accepted but not read.
  if (h->connection_seen) return 0;
  h->connection_seen = true;
  while (!v.empty()) {
    size_t comma = v.find(',');
    // Takes the list apart at its commas: "keep-alive, TE" sets keep_asked and passes over "TE".
    // When both words occur, both flags are set and head_finish lets "close" win.
    std::string_view token = TrimBlanks(v.substr(0, comma));
    if (EqualsIgnoreCaseAscii(token, "close")) h->close_asked = true;
    if (EqualsIgnoreCaseAscii(token, "keep-alive")) h->keep_asked = true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return 0;
}

int OnContentLength(RequestHead* h, std::string_view v) {
  // Digits alone are allowed, so "+5" and "5, 5" are refused. At most 15 of them fit a 64-bit
  // number with room to spare and need 16 bytes with the closing NUL.
  if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string_view::npos) return 400;
  if (h->content_length[0] != '\0') {
    // Repeats are compared as text: a second "5" is skipped, but "05" after "5" gives 400.
    return v == std::string_view(h->content_length) ? kHeadSkip : 400;
  }
  std::memcpy(h->content_length, v.data(), v.size());
  h->content_length[v.size()] = '\0';
  return 0;
}

// Refused whatever its value, which leaves Content-Length as the one way to tell a body's size.
int OnTransferEncoding(RequestHead*, std::string_view) { return 501; }

int OnRange(RequestHead* h, std::string_view) {
  h->range = true;
  return 0;
}

// Keeps the first value of a header and ignores repeats. The member pointer is a template
// argument, so each field gets a plain function that fits the table.
template <std::string_view RequestHead::*Field>
int First(RequestHead* h, std::string_view v) {
  if ((h->*Field).data() == nullptr) h->*Field = v;
  return 0;
}

// The size must grow with the rows, or a tenth one will not compile. The names differ, so their
// order has no effect on the result.
constexpr std::array<HeaderRule, 9> kHeaderRules{{
    {"host", OnHost},
    {"connection", OnConnection},
    {"content-length", OnContentLength},
    {"transfer-encoding", OnTransferEncoding},
    {"range", OnRange},
    {"authorization", OnAuthorization},
    {"if-modified-since", First<&RequestHead::if_modified_since>},
    {"referer", First<&RequestHead::referer>},
    {"user-agent", First<&RequestHead::user_agent>},
}};

}  // namespace

// Expects a line whose own line end is already off, so any carriage return still found is a stray
// one.
bool head_line_bad(std::string_view line) {
  return line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos;
}

// For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, which gives the target "/a", eight characters of
// protocol and version 101. The results are views into the line, so the caller's buffer must
// outlive them.
int head_request_line(std::string_view line, RequestHead* h) {
  h->request_line = line;
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return 400;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;  // HTTP/0.9 or no protocol
  for (size_t i = 0; i < sp1; ++i) {
    if (!IsTchar(static_cast<unsigned char>(line[i]))) return 400;
  }
  if (sp2 == sp1 + 1) return 400;  // no target
  for (size_t i = sp1 + 1; i < sp2; ++i) {
    unsigned char u = static_cast<unsigned char>(line[i]);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  std::string_view protocol = line.substr(sp2 + 1);
  // The exact length also catches a third blank or anything after the version.
  if (protocol.size() != 8 || protocol.substr(0, 5) != "HTTP/" || !IsDigit(protocol[5]) ||
      protocol[6] != '.' || !IsDigit(protocol[7])) {
    return 400;
  }
  int major = protocol[5] - '0', minor = protocol[7] - '0';
  if (major != 1) return major == 0 ? 400 : 505;
  h->version = major * 100 + minor;
  h->method = line.substr(0, sp1);
  h->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h->protocol = protocol;
  return ReadTarget(h);
}

int head_header_line(std::string_view line, RequestHead* h, std::string_view* name, std::string_view* value) {
  // Counted before any check, so a line over the limit is refused without being looked at.
  if (++h->headers > kHeadMaxHeaders) return 400;
  // front() needs a line that is not empty; http_parse_head stops at the empty line before coming
  // here.
  if (IsBlank(line.front())) return 400;  // folded line
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return 400;
  // A blank is no token character, so "Host : x" is refused too.
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTchar(static_cast<unsigned char>(line[i]))) return 400;
  }
  *name = line.substr(0, colon);
  *value = TrimBlanks(line.substr(colon + 1));
  for (char c : *value) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return 400;
  }
  // A header without a rule is no error: it gives 0, and the caller still has its name and value.
  for (const HeaderRule& rule : kHeaderRules) {
    if (EqualsIgnoreCaseAscii(*name, rule.name)) return rule.handler(h, *value);
  }
  return 0;
}

int head_finish(RequestHead* h) {
  // An absolute target names the site itself, so it stands in for the Host line that HTTP/1.1
  // requires.
  if (h->authority.empty() && h->version >= 101 && h->hosts == 0) return 400;
  std::string_view length(h->content_length);
  // "0" and "000" both count as no body.
  bool has_body = !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
  // HTTP/1.1 stays open unless "close" was asked, HTTP/1.0 must ask for it, and a request with a
  // body ends the connection in either case.
  h->keep_alive = !h->close_asked && (h->version >= 101 || h->keep_asked) && !has_body;
  return 0;
}

// Starts afresh on each call: after kHeadIncomplete the caller passes the whole data again with
// more bytes at its end. Other results are 0 or the HTTP status to answer with.
int http_parse_head(const char* data, size_t length, RequestHead* h) {
  *h = RequestHead{};
  size_t pos = 0;
  size_t total = 0;
  // The next line: 1 with *line (its line end taken off), kHeadIncomplete,
  // or -1 when it is too long.
  auto next_line = [&](size_t max, std::string_view* line) {
    const char* start = data + pos;
    size_t avail = length - pos;
    const void* lf = avail ? std::memchr(start, '\n', avail) : nullptr;
    if (!lf) {
      // One byte over max is tolerated because it may be the carriage return of a line whose line
      // feed has yet to come. With a max of 8192, 8193 bytes may still turn out well; 8194 cannot.
      if (total + avail > kHeadMaxHead || avail > max + 1) return -1;
      return kHeadIncomplete;
    }
    size_t take = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
    // Line ends and leading blank lines count towards the limit for the whole head.
    total += take;
    if (total > kHeadMaxHead) return -1;
    pos += take;
    std::string_view l(start, take - 1);
    // One carriage return is taken off, so both "\r\n" and a lone "\n" end a line; max applies to
    // what remains.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > max) return -1;
    *line = l;
    return 1;
  };

  std::string_view line;
  int r;
  int blanks = 0;
  while (true) {
    r = next_line(kHeadMaxRequestLine, &line);
    if (r != 1 || !line.empty()) break;
    // Some clients send an empty line after an earlier request's body, so a few are skipped before
    // the request line.
    if (++blanks > kHeadMaxLeadingBlankLines) return 400;
  }
  if (r == kHeadIncomplete) return kHeadIncomplete;
  if (r < 0) return 414;
  if (head_line_bad(line)) return 400;
  if (int status = head_request_line(line, h)) return status;
  while (true) {
    r = next_line(kHeadMaxHeaderLine, &line);
    if (r == kHeadIncomplete) return kHeadIncomplete;
    if (r < 0 || head_line_bad(line)) return 400;
    if (line.empty()) break;
    std::string_view name, value;
    int rv = head_header_line(line, h, &name, &value);
    // Results below 400 are not errors, so a repeated Content-Length that is merely skipped does
    // not end the loop.
    if (rv >= 400) return rv;
  }
  // pos now stands just after the empty line, where a body or the next request begins.
  h->length = pos;
  return head_finish(h);
}

}  // namespace ks::core
