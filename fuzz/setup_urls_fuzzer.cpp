// URL and DN helpers of the setup library with arbitrary text:
// ParseLdapUrl, unescape_ldap_basedn, formConfigLdapURL, stripConfigLdapURL,
// stripAdminDomainDN, and the first line of a server root's dbswitch.conf
// as getDefaultLdapInfo reads it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/scratch_dir.h"
#include "setup/setuputil.h"

namespace {

// A server root of this process with the directories the file lives in.
const std::string& ServerRoot() {
  static const std::string root = [] {
    const std::string r = ks::fuzz::ScratchDir("setup-urls-fuzz");
    ::mkdir((r + "/shared").c_str(), 0700);
    ::mkdir((r + "/shared/config").c_str(), 0700);
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // up to the first NUL, as C callers pass it

  char* host = nullptr;
  char* dn = nullptr;
  int port = -1;
  if (ParseLdapUrl(c, &host, &port, &dn) == 1) {
    if (host == nullptr || port < 0) __builtin_trap();
  } else if (host != nullptr || dn != nullptr || port != 0) {
    __builtin_trap();
  }
  ksSetupFree(host);
  ksSetupFree(dn);

  std::string copy = c;
  const std::size_t before = copy.size();
  unescape_ldap_basedn(copy.data());
  if (std::strlen(copy.c_str()) > before) __builtin_trap();

  for (char* (*f)(const char*) : {formConfigLdapURL, stripConfigLdapURL, stripAdminDomainDN}) {
    char* out = f(c);
    if (out == nullptr) __builtin_trap();
    ksSetupFree(out);
  }

  const std::string path = ServerRoot() + "/shared/config/dbswitch.conf";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  char* url = nullptr;
  char* id = nullptr;
  char* domain = nullptr;
  getDefaultLdapInfo(ServerRoot().c_str(), &url, &id, &domain);
  if (id != nullptr || domain != nullptr) __builtin_trap();
  ksSetupFree(url);
  return 0;
}
