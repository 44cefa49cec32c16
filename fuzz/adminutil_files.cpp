// The other local files of the library: resource bundles, property-set cache
// files and Accept-Language values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/adminutil/resource.h"
#include "platform/adminutil/pset_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ks::adminutil::ParseProperties(text);
  (void)ks::adminutil::AcceptedLanguages(text);
  ks::adminutil::PsetNode root;
  root.dn = "cn=x";
  if (ks::adminutil::ParseCacheText(text, &root)) {
    // What the cache says, it says again after a rewrite.
    std::string once = ks::adminutil::CacheText(root);
    ks::adminutil::PsetNode back;
    back.dn = "cn=x";
    if (!ks::adminutil::ParseCacheText(once, &back) || ks::adminutil::CacheText(back) != once) __builtin_trap();
  }
  std::vector<std::string> rdns;
  (void)ks::adminutil::SplitDn(text, &rdns);
  return 0;
}
