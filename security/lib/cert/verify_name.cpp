// The host-name check of a server certificate.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"

namespace {

// Lets unique_ptr give the strings from the certificate lookups back through PORT_Free on every
// return path.
struct HeapFree {
  void operator()(char* p) const { PORT_Free(p); }
};

// Folds A-Z only and ignores the locale; bytes of UTF-8 sequences pass unchanged, so non-ASCII
// names compare byte for byte.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string bare = host;
  // inet_pton takes no brackets, so "[::1]" is tried as "::1".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

// True when every dot-separated label is non-empty.
bool LabelsNonEmpty(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  return s.find("..") == std::string_view::npos;
}

// Compares bytes, so both arguments must already be lowercased.
bool Matches(const std::string& host, const std::string& ref) {
  if (host.empty() || ref.empty() || !LabelsNonEmpty(host)) return false;
  if (IsAddressLiteral(host)) return false;
  if (host == ref) return true;
  const std::string_view domain = ks::cert::WildcardDomain(ref);
  if (domain.empty()) return false;
  size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Cutting at the first dot limits "*" to one label: "a.b.example.com" leaves "b.example.com",
  // which differs from "example.com".
  return std::string_view(host).substr(dot + 1) == domain;
}

}  // namespace

// The result is a view into `name`, valid only as long as its characters; empty means "not a
// usable wildcard".
std::string_view ks::cert::WildcardDomain(std::string_view name) {
  // "*.a.b": the wildcard covers exactly one label, and at least two labels
  // must follow it.
  if (name.size() < 2 || name[0] != '*' || name[1] != '.') return {};
  const std::string_view rest = name.substr(2);
  // "*.com" leaves "com", which has no dot and is refused.
  if (!LabelsNonEmpty(rest) || rest.find('.') == std::string_view::npos) return {};
  return rest;
}

ks::cert::HostNameForm ks::cert::ReferenceNameForm(std::string_view name) {
  if (name.empty()) return HostNameForm::kNoHost;
  bool dns = true;
  for (const char ch : name) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
    // character below.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f) return HostNameForm::kNoHost;
    // Keeps scanning after a non-DNS byte, because a later blank still turns the answer into
    // kNoHost.
    dns = dns && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '*');
  }
  return dns ? HostNameForm::kDnsName : HostNameForm::kUnreadable;
}

SECStatus CERT_VerifyCertName(CERTCertificate* cert, const char* hostname) {
  if (cert == nullptr || hostname == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (cert->isNameOK) return SEC_SUCCESS;
  std::unique_ptr<char, HeapFree> ref(CERT_FindKSStringExtension(cert, OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME));
  // The common name is a fallback for a null extension result only; an extension that fails to
  // match is final.
  if (ref == nullptr) ref.reset(CERT_GetCommonName(&cert->subject));
  if (ref == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  // A name with a blank or a control character names no host; the name
  // constraints of the certificate's CAs pass it over.
  if (ks::cert::ReferenceNameForm(ref.get()) != ks::cert::HostNameForm::kNoHost &&
      Matches(Lower(hostname), Lower(ref.get()))) {
    return SEC_SUCCESS;
  }
  PORT_SetError(SSL_ERROR_BAD_CERT_DOMAIN);
  return SEC_FAILURE;
}
