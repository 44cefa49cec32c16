// Arbitrary text through the LDAP URL parsers (the public one and the
// referral one, which reads what remote directories send), checking what a
// parsed URL promises: a port of 0 (none) or 1-65535, every "%" of the text
// a two-digit escape of a byte other than NUL, and both parsers agreeing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap/ldap.h"
#include "ldap/ldap_internal.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool EscapesAreExact(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    if (s[i + 1] == '0' && s[i + 2] == '0') return false;
    i += 2;
  }
  return true;
}

void Check(const LDAPURLDesc* d, const std::string& text) {
  if (d->lud_port < 0 || d->lud_port > 65535) std::abort();
  // Every part after the scheme that may hold "%" is decoded (a scope
  // holding one is refused), so every "%" there must be exact.
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) std::abort();
  if (!EscapesAreExact(text.substr(scheme + 3))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the parsers read C strings
  LDAPURLDesc* full = nullptr;
  int rc = ldap_url_parse(text.c_str(), &full);
  if (rc == 0) {
    Check(full, text);
    ldap_free_urldesc(full);
  } else if (full) {
    std::abort();
  }
  LDAPURLDesc* ref = nullptr;
  int rr = ksldapi_url_parse(text.c_str(), &ref, 0);
  if (rr == 0) {
    Check(ref, text);
    ldap_free_urldesc(ref);
  } else if (ref) {
    std::abort();
  }
  // What the public parser reads, the referral parser reads too.
  if (rc == 0 && rr != 0) std::abort();
  if (rr != 1 && !ldap_is_ldap_url(text.c_str())) std::abort();
  std::string copy = text;
  ksldapi_hex_unescape(copy.data());
  if (std::strlen(copy.c_str()) > text.size()) std::abort();
  return 0;
}
