// The gateway's LDIF lines: arbitrary bytes as an LDIF text, split into
// logical lines and type/value pairs; every value is written back and must
// read back to the same bytes. Base64 decoding of the raw input is checked
// against re-encoding. No crash, leak or mismatch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/pelk_ldif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char* next = text.data();
  // Entries, with the blank line between them skipped.
  while (next && *next) {
    char* line = pelk_ldif_getline(&next);
    if (!line) {
      if (next && *next) ++next;
      continue;
    }
    char *type, *value;
    int vlen;
    if (pelk_ldif_parse_line(line, &type, &value, &vlen) != 0) continue;
    if (vlen < 0) __builtin_trap();
    std::string v(value, static_cast<size_t>(vlen));
    std::string t = type;
    // The type must not break the line it is written on.
    if (t.find_first_of(":\n\r\x01") != std::string::npos || t.empty() || t[0] == ' ' || t[0] == '\t' ||
        t[0] == '#') {
      continue;
    }
    char* out = pelk_ldif_type_and_value(t.c_str(), v.data(), vlen);
    if (!out) continue;
    if (std::strlen(out) != pelk_ldif_line_size(t.c_str(), v.data(), vlen)) __builtin_trap();
    char* again = out;
    char* l2 = pelk_ldif_getline(&again);
    char *t2, *v2;
    int n2;
    if (!l2 || pelk_ldif_parse_line(l2, &t2, &v2, &n2) != 0) __builtin_trap();
    if (t != t2 || std::string(v2, static_cast<size_t>(n2)) != v) __builtin_trap();
    std::free(out);
  }
  // Base64 of the raw input.
  std::string b64(reinterpret_cast<const char*>(data), size);
  b64 = b64.substr(0, b64.find('\0'));
  std::vector<unsigned char> dec(b64.size() + 1);
  int n = pelk_ldif_base64_decode(b64.c_str(), dec.data());
  if (n > static_cast<int>(b64.size())) __builtin_trap();
  if (n > 0) {
    std::vector<char> enc(pelk_ldif_base64_size(n, -1));
    int m = pelk_ldif_base64_encode(dec.data(), enc.data(), n, -1);
    std::vector<unsigned char> back(static_cast<size_t>(m) + 1);
    if (pelk_ldif_base64_decode(enc.data(), back.data()) != n) __builtin_trap();
    if (std::memcmp(back.data(), dec.data(), static_cast<size_t>(n)) != 0) __builtin_trap();
  }
  return 0;
}
