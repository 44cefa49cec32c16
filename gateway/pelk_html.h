// HTML output and CGI input of the gateway.
//
// Output goes to the gateway's sink: standard output in a program, a string
// in tests (gateway/context.h).
//
// One escaping rule for the whole gateway: every directory value, DN,
// posted value, query value and configuration value written into a page is
// escaped for the place it stands in.
//   - Element text and attribute values: pelk_html_escape ('&', '<', '>',
//     '"' and '\'' become entities). Attribute values are always written in
//     double quotes.
//   - URLs: pelk_strdup_escaped (every byte but letters, digits and
//     "-./@_" becomes %XX). A link target taken from a directory value is a
//     link only when pelk_is_link_url says so; otherwise it is shown as text.
//   - Script strings: pelk_escape_quotes (a backslash before '\\', '\'' and
//     '"', line ends as \n and \r, '<' as \x3C, so a value never ends the
//     script block). A script string inside an event-handler attribute is
//     then also escaped for the attribute (pelk_escape_js_attr).
#ifndef GATEWAY_PELK_HTML_H
#define GATEWAY_PELK_HTML_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The text placed in every BODY element (set by pelk_init).
extern const char* pelk_html_body_colors;

// The default page colours.
inline constexpr const char* PELK_DEFAULT_COLORS =
    "BGCOLOR=\"#C0C0C0\" LINK=\"#0000EE\" VLINK=\"#551A8B\" ALINK=\"#FF0000\"";

// Writes the CGI header block, once per process: the queued lines (the
// first is the content type) and an empty line, or "Content-type:
// text/html" with ";charset=" and the configured character set.
void pelk_send_header();
// Queues a header line (copied). Lines queued after the header was sent are
// never written.
void pelk_add_header(const char* line);
// Starts a page (first call), or separates a further part of it ("<HR>");
// with a title, the title box when the page had begun or titlebox is set.
void pelk_html_begin(const char* title, int titlebox);
// Ends the page and flushes the output.
void pelk_html_end();
// Writes one link. With urlprefix the target is a DN, sent URL-escaped as
// "dn=" to that program; without it the target is the link as written.
// "--value--" in the target and in extra is replaced by the URL-escaped
// value. extra is written inside the A element (attributes). The link text
// is escaped for HTML.
void pelk_html_href(const char* urlprefix, const char* target, const char* text, const char* value,
                    const char* extra);
// Writes text with every pattern replaced by value (URL-escaped when
// escape is non-zero).
void pelk_substitute_and_output(const char* text, const char* pattern, const char* value, int escape);
// Writes a text as it stands / escaped for HTML.
void pelk_output(const char* text);
void pelk_output_escaped(const char* text);
// printf to the gateway's output.
void pelk_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// URL escaping into a new text (pelk_ch_malloc) / onto the end of buffer,
// which must have room for three bytes per byte of text.
char* pelk_strdup_escaped(const char* text);
void pelk_strcat_escaped(char* buffer, const char* text);
// HTML escaping into a new text; null for null.
char* pelk_html_escape(const char* text);
// Script-string escaping into a new text (null for null) / to a stream.
char* pelk_escape_quotes(const char* text);
void pelk_escape_quotes_output(std::FILE* stream, const char* text);
// A script string placed inside an event-handler attribute: escaped for the
// script, then for the attribute. New text; null for null.
char* pelk_escape_js_attr(const char* text);
// 1 when a URL taken from the directory may be written as a link: its
// scheme is http, https, mailto or ldap (case ignored); 0 otherwise.
int pelk_is_link_url(const char* url);

// Reads the posted form from stream (CONTENT_TYPE must be
// application/x-www-form-urlencoded, CONTENT_LENGTH bytes are read); 0, or
// 2 when it cannot be read (no posted variables then).
int pelk_post_begin(std::FILE* stream);
// URL-decodes in place: '+' is a blank, '%' and two hexadecimal digits the
// byte; a '%' not followed by two hexadecimal digits, and "%00", are copied
// as written.
void pelk_form_unescape(char* text);
// A new copy of a posted value, or null (an empty value counts as absent).
// When absent and required is 1, gateway error 2 ends the program.
char* pelk_get_cgi_var(const char* name, int required);
int pelk_get_int_var(const char* name, int required, int def);
// "true" or "yes" (case ignored) is 1, another value 0, absent def.
int pelk_get_boolean_var(const char* name, int required, int def);
// Iterates over the posted variables: a new copy of the name at *index
// (null at the end), *value the text after '=' (null without '=').
char* pelk_next_cgi_var(int* index, char** value);

// Allocation that never answers null: running out of memory is gateway
// error 3, which ends the program. pelk_ch_realloc with null allocates.
void* pelk_ch_malloc(std::size_t size);
void* pelk_ch_realloc(void* block, std::size_t size);
char* pelk_ch_strdup(const char* text);

namespace ks::gateway {

// The META element that repeats the header's character set in the page
// ("" when no character set is chosen), and a template line with it placed
// right after the line's "<HEAD>" (any case; the line as it is without one).
// A page read back from a file, or whose header a proxy dropped, keeps
// its character set.
std::string CharsetMeta();
std::string WithCharsetMeta(std::string_view line);

}  // namespace ks::gateway

#endif  // GATEWAY_PELK_HTML_H
