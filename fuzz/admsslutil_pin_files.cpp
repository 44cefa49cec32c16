// "custom.conf" and PIN-file contents through their line readers. The
// first byte gives the length of the token name taken from the bytes after
// it; the rest is the file. A value found is one line's, trimmed: no line
// end, no blank at either end, at most 1023 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/libadmsslutil/password.h"

namespace {

void CheckValue(std::string_view value) {
  if (value.size() > 1023 || value.find('\n') != std::string_view::npos) __builtin_trap();
  if (!value.empty()) {
    const char first = value.front();
    const char last = value.back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == '\r') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t tokenLen = data[0] % 33 < size - 1 ? data[0] % 33 : size - 1;
  const std::string_view token(reinterpret_cast<const char*>(data) + 1, tokenLen);
  const std::string_view file(reinterpret_cast<const char*>(data) + 1 + tokenLen, size - 1 - tokenLen);

  std::string path;
  if (ks::admsslutil::FindPinFilePath(file, &path)) CheckValue(path);
  bool called = false;
  const bool found = ks::admsslutil::FindTokenPin(file, token, [&](std::string_view pin) {
    called = true;
    CheckValue(pin);
  });
  if (found != called) __builtin_trap();
  // A PIN is only ever found on a line that starts with the name and ":".
  if (found && file.find(std::string(token) + ":") == std::string_view::npos) __builtin_trap();
  return 0;
}
