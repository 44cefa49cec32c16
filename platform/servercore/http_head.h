// The one reader of HTTP request heads.
//
// The pipeline (http_parse_request, reading lines from a connection's input
// buffer) and the daemon's fast path (a head already in its session buffer)
// both read a head with these functions, so they take and refuse exactly
// the same heads:
//   - the request line "<method> <target> HTTP/<d>.<d>": the method of
//     token characters, the target without blanks or controls, in origin
//     form ("/...") or absolute form ("http[s]://authority/...", no user
//     part), with valid %-escapes (no %00) in its path; HTTP/0.x is 400,
//     any major version but 1 is 505;
//   - header lines "name: value": the name of token characters, no folded
//     lines, no controls but tabs in values, at most kHeadMaxHeaders lines;
//     Content-Length all digits (at most 15), repeated only with the same
//     text; Transfer-Encoding is 501;
//   - lines end with LF or CRLF; a NUL or a bare CR in a line is 400; the
//     request line is at most kHeadMaxRequestLine bytes (414), a header line
//     kHeadMaxHeaderLine (400), the whole head kHeadMaxHead (414 while in the
//     request line, else 400); a few empty lines before the request line are
//     skipped;
//   - HTTP/1.1 needs a Host header (or an absolute-form target); the
//     connection may stay open when HTTP/1.1 or "keep-alive" was asked, no
//     "close" was asked, and no request body was announced.
// Views in the record point into the caller's bytes and are valid while
// those are.
#ifndef PLATFORM_SERVERCORE_HTTP_HEAD_H
#define PLATFORM_SERVERCORE_HTTP_HEAD_H

#include <cstddef>
#include <string_view>

namespace ks::core {

inline constexpr size_t kHeadMaxRequestLine = 8192;
inline constexpr size_t kHeadMaxHeaderLine = 8192;
inline constexpr size_t kHeadMaxHead = 65536;
inline constexpr int kHeadMaxHeaders = 100;
inline constexpr int kHeadMaxLeadingBlankLines = 8;

// A header line the caller keeps (0), one it drops because it repeats an
// equal Content-Length (kHeadSkip), or a refusal (an HTTP status).
inline constexpr int kHeadSkip = 1;
// http_parse_head: the bytes end before the head does.
inline constexpr int kHeadIncomplete = -2;

struct RequestHead {
  std::string_view request_line;  // without its line end
  std::string_view method;
  std::string_view target;        // as sent
  std::string_view protocol;      // "HTTP/<d>.<d>"
  int version = 0;                // major * 100 + minor
  std::string_view authority;     // of an absolute-form target; empty otherwise
  std::string_view path;          // the target's path, still escaped, without query
  std::string_view query;         // after '?', without it
  bool has_query = false;
  // The headers the fast path and the pipeline act on (the first of each).
  std::string_view host;
  std::string_view authorization;
  std::string_view if_modified_since;
  std::string_view referer;
  std::string_view user_agent;
  int hosts = 0;                  // Host lines seen
  bool range = false;             // a Range line was seen
  bool connection_seen = false;   // the first Connection line decides
  bool close_asked = false;
  bool keep_asked = false;
  char content_length[16] = {};   // the Content-Length text, "" when none
  int headers = 0;                // header lines read
  bool keep_alive = false;        // set by head_finish
  size_t length = 0;              // http_parse_head: bytes through the empty line
};

// Reads the request line (without its line end) into h: 0 or a status.
int head_request_line(std::string_view line, RequestHead* h);
// Reads one header line (without its line end, not empty) into h; *name
// and *value are the name as sent and the value without surrounding blanks.
// 0 (keep it), kHeadSkip, or a status.
int head_header_line(std::string_view line, RequestHead* h, std::string_view* name, std::string_view* value);
// After the empty line: the Host rule and whether the connection may stay
// open. 0 or a status.
int head_finish(RequestHead* h);
// Whether a line read as a whole holds a NUL or a CR (after the line end's
// CR was taken off): such a line is refused.
bool head_line_bad(std::string_view line);

// Reads a whole head from bytes at hand, with the same rules and limits as
// the pipeline's reading from a connection: 0, kHeadIncomplete when more
// bytes are needed, or a status (400, 414, 501, 505).
int http_parse_head(const char* data, size_t length, RequestHead* h);

}  // namespace ks::core

#endif  // PLATFORM_SERVERCORE_HTTP_HEAD_H
