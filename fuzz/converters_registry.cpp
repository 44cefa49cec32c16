// Any bytes as each of the three registry files; afterwards the registry
// must answer lookups and list its converters.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "i18n/converters/internal.h"
#include "i18n/converters/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::nls::SetFailureReporting(false);
  TEncodingRegistry reg;
  using Reader = std::int32_t (TEncodingRegistry::*)(std::FILE*);
  for (Reader r : {&TEncodingRegistry::ReadEncodingRegistry, &TEncodingRegistry::ReadAliasRegistry,
                   &TEncodingRegistry::ReadJavaAliasRegistry}) {
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    (reg.*r)(f);
    std::fclose(f);
  }
  reg.NormalizeEncodingName("UTF-8");
  reg.EnumerateEncodingConverters("*", "*");
  const char* from[8];
  const char* to[8];
  unsigned n = 0;
  reg.ListEncodingConverters("*", "ISO-10646-UCS-2", from, to, 8, &n);
  return 0;
}
