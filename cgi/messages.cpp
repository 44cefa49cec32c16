/*
 * Looks texts up in a resource bundle for the request's language, falls back to the caller's
 * built-in text, and fills in the argument by plain substitution.
 */
#include "cgi/messages.h"

#include <cstdlib>

namespace ks::cgi {

Messages::Messages(const std::string& dir, const char* name)
    : bundle_(res_init_resource(dir.c_str(), name)) {
  const char* lang = std::getenv("HTTP_ACCEPT_LANGUAGE");
  language_ = lang && *lang ? lang : "en";
}

Messages::~Messages() {
  if (bundle_) res_destroy_resource(bundle_);
}

std::string Messages::Text(const char* key, const char* fallback, const std::string& arg) const {
  std::string text = fallback;
  if (bundle_) {
    if (char* s = res_getstring(bundle_, key, language_.c_str())) {
      // An empty bundle text counts as missing, so the fallback stays.
      if (*s) text = s;
      std::free(s);
    }
  }
  return FillArgument(text, arg);
}

std::string FillArgument(const std::string& text, const std::string& arg) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      // arg is not scanned again, so a "%s" inside it stays.
      out += arg;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace ks::cgi
