// adm.conf: parsed, written back and parsed again to the same text.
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
    std::string host, base;
    int port;
    bool secure;
    (void)ks::adminutil::ParseLdapUrl(*url, &host, &port, &base, &secure);
  }
  return 0;
}
