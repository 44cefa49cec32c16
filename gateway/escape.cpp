/*
 * Escapes text for URLs and script strings, decodes form values and checks the scheme of links.
 * The functions keep no state and return new strings, so their results can be nested, for example
 * a script escape inside an HTML escape.
 */
#include "gateway/escape.h"

#include <strings.h>

#include <cctype>

#include "platform/base/percent.h"

namespace ks::gateway {

std::string UrlEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex; as
    // unsigned it gives %E9.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == '@' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JsEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // Without a bare '<' a value cannot close the script element around it.
      case '<': out += "\\x3C"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormUnescape(std::string_view text) {
  // "%00" stays as written: a NUL would cut the value short.
  return ks::base::PercentDecoded(text, {true, ks::base::PercentBad::kKeep, ks::base::PercentNul::kKeep});
}

bool IsLinkUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // The whole part before the colon must match, so a leading space or an embedded tab makes the
  // scheme unknown.
  std::string scheme(url.substr(0, colon));
  for (const char* ok : {"http", "https", "mailto", "ldap"}) {
    if (strcasecmp(scheme.c_str(), ok) == 0) return true;
  }
  return false;
}

}  // namespace ks::gateway
