// adm.conf: parsed, written back and parsed again to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ks::adminutil::AdmConf conf;
  std::string error;
  if (!conf.Parse(text, &error)) return 0;
  std::string once = conf.Serialize();
  ks::adminutil::AdmConf again;
  if (!again.Parse(once, &error) || again.Serialize() != once) __builtin_trap();
  if (auto url = conf.Get("ldapurl")) {
    // An endpoint read from a URL reads back the same from its own URL
    // (host names are written as they stand, so only plain ones can).
    auto e = ks::adminutil::DirectoryEndpointFromUrl(*url);
    bool plain_host = e && std::all_of(e->host.begin(), e->host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (plain_host) {
      auto back = ks::adminutil::DirectoryEndpointFromUrl(ks::adminutil::FormatLdapUrl(*e));
      if (!back || back->host != e->host || back->port != e->port || back->base_dn != e->base_dn ||
          back->secure != e->secure)
        __builtin_trap();
    }
  }
  return 0;
}
