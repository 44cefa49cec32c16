// The one HTML escaper of the tree. Its output is safe as element text and
// as an attribute value in single or double quotes: & < > " ' become
// &amp; &lt; &gt; &quot; &#39;. A NUL byte has no place in a page and is
// dropped. Every other byte is copied as it is.
#ifndef PLATFORM_BASE_HTML_H
#define PLATFORM_BASE_HTML_H

#include <string>
#include <string_view>

namespace ks::base {

// Appends text, escaped for HTML, to *out.
inline void AppendHtmlEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      case '\0': break;
      default: *out += c; break;
    }
  }
}

// The text escaped for HTML.
inline std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(&out, text);
  return out;
}

}  // namespace ks::base

#endif  // PLATFORM_BASE_HTML_H
