// Test contents that show a lost, repeated or shifted block: letters in a
// pattern no shifted or repeated block of another part matches.
#pragma once

#include <cstddef>
#include <string>

namespace ks::testing {

inline std::string PatternedText(size_t size) {
  std::string c(size, 'a');
  for (size_t i = 0; i < size; ++i) c[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return c;
}

}  // namespace ks::testing
