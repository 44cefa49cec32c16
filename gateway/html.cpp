// HTML output and CGI input of the gateway.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"

using ks::gateway::Ctx;
using ks::gateway::Write;

namespace {

// An empty charset counts as none. The line has no line feed; the callers add it.
std::string ContentTypeLine() {
  std::string line = "Content-type: text/html";
  if (gc && gc->gc_charset && *gc->gc_charset) line += std::string(";charset=") + gc->gc_charset;
  return line;
}

// text with every pattern replaced by value.
std::string Substitute(std::string_view text, std::string_view pattern, std::string_view value) {
  // An empty pattern would match at every position without moving pos, and the loop would never
  // end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  // The search goes on behind the match in text, not in out, so a value that contains the pattern
  // is not expanded again.
  for (size_t hit; (hit = text.find(pattern, pos)) != std::string_view::npos; pos = hit + pattern.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(value);
  }
  out.append(text.substr(pos));
  return out;
}

// The copy comes from pelk_ch_malloc and belongs to the caller, who releases it with free.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(pelk_ch_malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Largest form the gateway reads: a request body beyond this is refused
// rather than held in memory.
constexpr long kMaxPost = 1L << 24;

}  // namespace

void pelk_send_header() {
  auto& c = Ctx();
  if (c.header_sent) return;
  c.header_sent = true;
  std::string block;
  // Queued lines already start with the Content-type line that pelk_add_header put there. The
  // empty line after them ends the header block.
  if (!c.header_lines.empty()) {
    for (const std::string& line : c.header_lines) block += line + "\n";
    block += "\n";
  } else {
    block = ContentTypeLine() + "\n\n";
  }
  Write(block);
}

void pelk_add_header(const char* line) {
  if (!line) return;
  auto& c = Ctx();
  // The first queued line brings the Content-type line with it, using the charset gc holds at that
  // moment.
  if (c.header_lines.empty()) c.header_lines.push_back(ContentTypeLine());
  c.header_lines.emplace_back(line);
}

// The first call opens the document; later calls only separate a new section with a rule. A later
// section with a title gets the title box in any case, the first page only if titlebox is set.
void pelk_html_begin(const char* title, int titlebox) {
  auto& c = Ctx();
  std::string out;
  bool had_begun = c.page_begun;
  if (!had_begun) {
    out = "<HTML>\n<HEAD>\n" + ks::gateway::CharsetMeta();
    if (title) out += "<TITLE>" + ks::gateway::HtmlEscape(title) + "</TITLE>\n";
    out += std::string("</HEAD>\n<BODY ") + pelk_html_body_colors + ">\n";
  } else {
    out = "\n<HR>\n";
  }
  if (title && (had_begun || titlebox)) {
    out +=
        "<CENTER><TABLE BORDER=\"2\" CELLPADDING=\"10\" WIDTH=100%>\n<TR><TD ALIGN=\"center\" WIDTH=\"100%\">\n"
        "<FONT SIZE=\"+2\"><B>" +
        ks::gateway::HtmlEscape(title) + "</B></FONT></TD></TR></TABLE></CENTER>\n<P>\n";
  }
  c.page_begun = true;
  Write(out);
}

void pelk_html_end() {
  Write("</BODY></HTML>\n");
  Ctx().flush();
}

void pelk_html_href(const char* urlprefix, const char* target, const char* text, const char* value,
                    const char* extra) {
  std::string href;
  if (urlprefix) {
    // The DN is URL-escaped here and the whole href HTML-escaped below, so the "&" before dn comes
    // out as an entity. Hyphens survive UrlEscape, so a "--value--" in the target is still found.
    href = std::string(urlprefix) + "?&dn=" + ks::gateway::UrlEscape(target ? target : "");
  } else {
    href = target ? target : "";
  }
  std::string escaped_value = value ? ks::gateway::UrlEscape(value) : std::string();
  if (value) href = Substitute(href, "--value--", escaped_value);
  std::string out = "<A HREF=\"" + ks::gateway::HtmlEscape(href) + "\"";
  // extra is written as it stands, since it holds complete attributes; only the value put into it
  // is escaped.
  if (extra) {
    out += ' ';
    out += value ? Substitute(extra, "--value--", escaped_value) : std::string(extra);
  }
  // An empty link text still closes the element, so that the rest of the
  // page does not become part of the link.
  out += '>';
  out += ks::gateway::HtmlEscape(text ? text : "");
  out += "</A>\n";
  Write(out);
}

void pelk_substitute_and_output(const char* text, const char* pattern, const char* value, int escape) {
  if (!text) return;
  // Without a pattern or a value the text goes out unchanged, with its markers.
  if (!pattern || !*pattern || !value) {
    Write(text);
    return;
  }
  Write(Substitute(text, pattern, escape ? ks::gateway::UrlEscape(value) : std::string(value)));
}

void pelk_output(const char* text) {
  if (text) Write(text);
}

void pelk_output_escaped(const char* text) {
  if (text) Write(ks::gateway::HtmlEscape(text));
}

void pelk_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    // One byte more than n for the terminating NUL, which the resize below cuts off again.
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), format, again);
    buf.resize(static_cast<size_t>(n));
    Write(buf);
  }
  va_end(again);
}

char* pelk_strdup_escaped(const char* text) { return Dup(ks::gateway::UrlEscape(text ? text : "")); }

// Appends at the terminating NUL of buffer. The caller provides the room: each byte of text can
// grow to three, plus the NUL.
void pelk_strcat_escaped(char* buffer, const char* text) {
  if (!buffer || !text) return;
  std::string e = ks::gateway::UrlEscape(text);
  std::memcpy(buffer + std::strlen(buffer), e.c_str(), e.size() + 1);
}

char* pelk_html_escape(const char* text) { return text ? Dup(ks::gateway::HtmlEscape(text)) : nullptr; }

char* pelk_escape_quotes(const char* text) { return text ? Dup(ks::gateway::JsEscape(text)) : nullptr; }

void pelk_escape_quotes_output(std::FILE* stream, const char* text) {
  if (!stream || !text) return;
  std::string e = ks::gateway::JsEscape(text);
  std::fwrite(e.data(), 1, e.size(), stream);
}

// The browser undoes the HTML escape first and then reads the script string, so the script escape
// has to be the inner one.
char* pelk_escape_js_attr(const char* text) {
  return text ? Dup(ks::gateway::HtmlEscape(ks::gateway::JsEscape(text))) : nullptr;
}

int pelk_is_link_url(const char* url) { return url && ks::gateway::IsLinkUrl(url) ? 1 : 0; }

// Returns 0 when the form was read and 2 when it was not. The old variables are dropped first, so
// a refused request does not leave those of an earlier one behind.
int pelk_post_begin(std::FILE* stream) {
  auto& c = Ctx();
  c.posted_vars.clear();
  c.posted = false;
  const char* type = std::getenv("CONTENT_TYPE");
  const char* length = std::getenv("CONTENT_LENGTH");
  if (!stream || !type || strcasecmp(type, "application/x-www-form-urlencoded") != 0 || !length) return 2;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(length, &end, 10);
  // Refuses an empty number, trailing characters, overflow (errno) and sizes out of range, all
  // before memory is taken for the body.
  if (end == length || *end || errno || n < 0 || n > kMaxPost) return 2;
  std::string body(static_cast<size_t>(n), '\0');
  if (n > 0 && std::fread(body.data(), 1, body.size(), stream) != body.size()) return 2;
  // Split at '&' (empty pieces do not count): the first piece is always
  // kept, the following ones while each holds '='.
  std::vector<std::string> vars;
  size_t pos = 0;
  // pos is one past the size after the last piece, which ends the loop. An empty body or a
  // trailing '&' gives one more empty piece, which is skipped.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string piece = body.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    if (!vars.empty() && piece.find('=') == std::string::npos) break;
    // Decoding comes after the split, so an encoded '&' stays inside its value. The name is
    // decoded too: "n%3Dx=1" is stored as "n=x=1" and later read as n with the value "x=1".
    vars.push_back(ks::gateway::FormUnescape(piece));
  }
  c.posted_vars = std::move(vars);
  c.posted = true;
  return 0;
}

void pelk_form_unescape(char* text) {
  if (!text) return;
  std::string d = ks::gateway::FormUnescape(text);
  std::memcpy(text, d.c_str(), d.size() + 1);  // never longer than the input
}

namespace {

const std::string* FindPosted(const char* name) {
  if (!name) return nullptr;
  size_t len = std::strlen(name);
  for (const std::string& v : Ctx().posted_vars) {
    // The '=' right after the name keeps "nam" from matching "name=x". The first match wins when a
    // name was posted twice.
    if (v.size() > len && v.compare(0, len, name) == 0 && v[len] == '=') return &v;
  }
  return nullptr;
}

}  // namespace

char* pelk_get_cgi_var(const char* name, int required) {
  const std::string* v = FindPosted(name);
  // A variable with nothing after the '=' is treated like a missing one.
  if (v && v->size() > std::strlen(name) + 1) return Dup(v->substr(std::strlen(name) + 1));
  if (required == 1) {
    std::string extra = ks::gateway::MsgFormat(123, name);
    pelk_error(PELK_ERR_POSTDATA, extra.c_str(), PELK_EXIT, 0);
  }
  return nullptr;
}

// def stands in only for a missing or empty variable; text that is not a number gives 0. Numbers
// beyond int are clamped to its limits.
int pelk_get_int_var(const char* name, int required, int def) {
  char* v = pelk_get_cgi_var(name, required);
  if (!v) return def;
  long n = std::strtol(v, nullptr, 10);
  std::free(v);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// A value other than "true" or "yes", in any case, gives 0 and not def.
int pelk_get_boolean_var(const char* name, int required, int def) {
  char* v = pelk_get_cgi_var(name, required);
  if (!v) return def;
  int r = strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0;
  std::free(v);
  return r;
}

// Walks the posted variables: start with *index at 0 and call until it returns null. The name is a
// copy for the caller to free, while *value points into the stored variable and is lost with the
// next pelk_post_begin. A variable without '=' leaves *value null.
char* pelk_next_cgi_var(int* index, char** value) {
  auto& vars = Ctx().posted_vars;
  if (value) *value = nullptr;
  if (!index || *index < 0 || static_cast<size_t>(*index) >= vars.size()) return nullptr;
  std::string& v = vars[static_cast<size_t>(*index)];
  ++*index;
  size_t eq = v.find('=');
  if (eq == std::string::npos) return Dup(v);
  if (value) *value = v.data() + eq + 1;
  return Dup(v.substr(0, eq));
}

void* pelk_ch_malloc(std::size_t size) {
  // malloc(0) may return null, so at least one byte is asked for and null means failure.
  void* p = std::malloc(size ? size : 1);
  if (!p) pelk_error(PELK_ERR_NOMEMORY, nullptr, PELK_EXIT, 0);
  return p;
}

void* pelk_ch_realloc(void* block, std::size_t size) {
  if (!block) return pelk_ch_malloc(size);
  // A size of 0 could free the block and return null, which would look like a failure.
  void* p = std::realloc(block, size ? size : 1);
  if (!p) pelk_error(PELK_ERR_NOMEMORY, nullptr, PELK_EXIT, 0);
  return p;
}

char* pelk_ch_strdup(const char* text) {
  if (!text) return nullptr;
  return Dup(text);
}

namespace ks::gateway {

std::string CharsetMeta() {
  if (!gc || !gc->gc_charset || !*gc->gc_charset) return "";
  return "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=" + HtmlEscape(gc->gc_charset) + "\">\n";
}

std::string WithCharsetMeta(std::string_view line) {
  std::string meta = CharsetMeta();
  if (meta.empty()) return std::string(line);
  // The view need not end in a NUL, so i stops where six characters are still left. Only the first
  // head tag, in any letter case, gets the META line behind it.
  for (size_t i = 0; i + 6 <= line.size(); ++i) {
    if (strncasecmp(line.data() + i, "<HEAD>", 6) == 0) {
      return std::string(line.substr(0, i + 6)) + meta + std::string(line.substr(i + 6));
    }
  }
  return std::string(line);
}

}  // namespace ks::gateway
