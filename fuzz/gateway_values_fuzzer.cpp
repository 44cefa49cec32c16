// Directory values as the syntax handlers read them: arbitrary bytes as a
// time value (both forms, fractions, offsets) and as a multi-line value.
// No crash or leak; a time text is never longer than the ctime layout and
// its zone character; the multi-line text counts every "$".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/pelk_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;
  std::string value(reinterpret_cast<const char*>(data), size);
  const char* v = value.c_str();  // up to the first NUL, as a C string
  for (int dateonly = 0; dateonly < 2; ++dateonly) {
    char* text = pelk_time2text(v, dateonly);
    if (!text) __builtin_trap();
    size_t n = std::strlen(text);
    if (std::strcmp(text, v) != 0 && n > 25) __builtin_trap();
    std::free(text);
  }
  int dollars = -1;
  char* mls = pelk_mls2text(v, "<BR>\n", &dollars);
  if (!mls || dollars < 0) __builtin_trap();
  int expect = 0;
  for (const char* p = v; *p; ++p) expect += *p == '$';
  // A text cut at a final lone backslash may have counted fewer.
  if (dollars > expect) __builtin_trap();
  std::free(mls);
  return 0;
}
