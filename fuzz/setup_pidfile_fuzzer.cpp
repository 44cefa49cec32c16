// The pid-file parser of admin-preuninstall: whatever the bytes, the
// answer is -1 or a pid from 2 to pid_max, and a pid only for a text of
// digits with at most one line end after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/procstop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const long pidMax : {32768L, 4194304L}) {
    const pid_t pid = ks::setup::ParsePidText(text, pidMax);
    if (pid == -1) continue;
    if (pid < 2 || pid > pidMax) __builtin_trap();
    std::string_view digits = text;
    if (digits.ends_with("\r\n")) {
      digits.remove_suffix(2);
    } else if (digits.ends_with('\n')) {
      digits.remove_suffix(1);
    }
    long value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') __builtin_trap();
      value = value * 10 + (c - '0');
    }
    if (value != pid) __builtin_trap();
  }
  return 0;
}
