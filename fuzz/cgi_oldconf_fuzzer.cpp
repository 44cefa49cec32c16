// An old server's "ks-admin.conf" through the migration's line reader,
// keyword map and attribute lists (no directory or file is written).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgi/migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
  if (!f) return 0;
  ks::cgi::SingleValueList list(8);
  std::string error;
  ks::cgi::ReadOldSettings(
      f,
      [&](const ks::cgi::OldSetting& s) {
        // Every known setting fits: one place per attribute.
        if (!list.Put(s.attribute, s.value.c_str())) __builtin_trap();
        if (std::strcmp(s.attribute, ks::cgi::kPortAttribute) == 0) {
          auto url = ks::cgi::ReplaceUrlPort("http://host.example:8080", s.value);
          if (!url || url->size() != 20 + s.value.size()) __builtin_trap();
        }
        return true;
      },
      &error);
  std::fclose(f);
  if (list.size() > 7) __builtin_trap();
  return 0;
}
