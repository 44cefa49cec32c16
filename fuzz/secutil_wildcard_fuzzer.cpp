// Shell expressions on arbitrary patterns and names (patterns come from
// peers' certificates): input is a name, a NUL, then a pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "security/lib/util/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string name = input.substr(0, split);
  const std::string pattern = split == std::string::npos ? std::string() : input.substr(split + 1);
  const std::string exp = pattern.substr(0, pattern.find('\0'));
  PORT_RegExpValid(exp.c_str());
  PORT_RegExpSearch(name.c_str(), exp.c_str());
  PORT_RegExpCaseSearch(name.c_str(), exp.c_str());
  PORT_RegExpMatch(name.c_str(), exp.c_str(), PR_TRUE);
  return 0;
}
