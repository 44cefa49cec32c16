// Reading the known-answer files of testdata/ (tests only).
//
// A file holds one case per line, fields separated by blanks; "#" starts a
// comment line. A bytes field is a quoted text ("abc") or hex digits (0b0c),
// either optionally repeated with *N ("a"*1000000, dd*50).
#ifndef SECURITY_LIB_HASH_TEST_VECTORS_H
#define SECURITY_LIB_HASH_TEST_VECTORS_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::sec::testing {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex: " + hex);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<uint8_t> ParseBytes(const std::string& field) {
  std::string unit = field;
  size_t repeat = 1;
  const size_t star = field.rfind('*');
  if (star != std::string::npos && (field[0] != '"' || star > field.rfind('"'))) {
    unit = field.substr(0, star);
    repeat = std::stoul(field.substr(star + 1));
  }
  std::vector<uint8_t> one;
  if (!unit.empty() && unit[0] == '"') {
    one.assign(unit.begin() + 1, unit.end() - 1);
  } else {
    one = FromHex(unit);
  }
  std::vector<uint8_t> out;
  out.reserve(one.size() * repeat);
  for (size_t i = 0; i < repeat; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Splits a line into fields; quoted texts may contain blanks.
inline std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    if (line[i] == '"') {
      i = line.find('"', i + 1);
      if (i == std::string::npos) throw std::runtime_error("unterminated text: " + line);
      ++i;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Every case line of a file, split into fields.
inline std::vector<std::vector<std::string>> ReadVectorFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::vector<std::string>> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    cases.push_back(SplitFields(line));
  }
  return cases;
}

}  // namespace ks::sec::testing

#endif  // SECURITY_LIB_HASH_TEST_VECTORS_H
