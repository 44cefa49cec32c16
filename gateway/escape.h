// The gateway's escapes as C++ functions (the pelk_ forms in
// gateway/pelk_html.h wrap these).
#ifndef GATEWAY_ESCAPE_H
#define GATEWAY_ESCAPE_H

#include <string>
#include <string_view>

#include "platform/base/html.h"

namespace ks::gateway {

// Every byte but letters, digits and "-./@_" as %XX (upper-case digits).
std::string UrlEscape(std::string_view text);
// '&', '<', '>', '"', '\'' as &amp; &lt; &gt; &quot; &#39; (platform/base/html.h).
using ks::base::HtmlEscape;
// For a single- or double-quoted script string: a backslash before '\\',
// '\'' and '"'; line feed as \n, carriage return as \r; '<' as \x3C.
std::string JsEscape(std::string_view text);
// URL decoding as pelk_form_unescape does it.
std::string FormUnescape(std::string_view text);
// A scheme a link from the directory may have (http, https, mailto, ldap).
bool IsLinkUrl(std::string_view url);

// Gateway message n used as a format: each "%s" or "%d" takes the next
// argument (an absent one is empty), "%%" is a percent sign, anything else
// is copied. A text in the string database can thus never make the program
// read arguments it was not given.
std::string MsgFormat(int n, const char* a1 = nullptr, const char* a2 = nullptr);
std::string Format(std::string_view format, const char* a1 = nullptr, const char* a2 = nullptr);

}  // namespace ks::gateway

#endif  // GATEWAY_ESCAPE_H
