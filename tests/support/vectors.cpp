/*
 * Turns test-vector text into blocks of named attributes and converts their values only when a
 * test asks for them, so a malformed number or hex string surfaces at the accessor and not while
 * parsing. Lookups set a flag on the attribute they find, and ForEach inspects those flags after
 * running the check to report what was never used. Problems are recorded as GoogleTest failures
 * and execution goes on with an empty or zero result.
 */
#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ks::testing {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the argument, so the caller's string must outlive it. Dropping '\r'
// lets files with CRLF line ends parse, as they are read in binary mode.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseHex(std::string_view text, Bytes* out) {
  out->clear();
  // Holds the first digit of a pair until its partner arrives, or -1 between pairs. For "2f" it
  // becomes 2, then 2 << 4 | 15 gives 0x2f.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r') {
      if (high >= 0) return false;  // separators only between pairs
      continue;
    }
    const int v = HexDigit(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

Bytes FromHex(std::string_view text, std::string_view where) {
  Bytes out;
  if (!ParseHex(text, &out)) {
    ADD_FAILURE() << where << (where.empty() ? "" : ": ") << "not hex: \"" << text << "\"";
    // ParseHex leaves the pairs decoded before the bad character in its output.
    out.clear();
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

const VectorBlock::Attribute* VectorBlock::Get(std::string_view name) const {
  for (const Attribute& a : attributes_) {
    if (a.name == name) {
      // Set before the value is converted, so a malformed value is not also reported as unused.
      a.read = true;
      return &a;
    }
  }
  ADD_FAILURE_AT(file_.c_str(), line_) << "the block has no attribute \"" << name << "\"";
  return nullptr;
}

// Leaves the read flag alone: a test that only asks whether an attribute exists still has to read
// it.
bool VectorBlock::Has(std::string_view name) const {
  for (const Attribute& a : attributes_) {
    if (a.name == name) return true;
  }
  return false;
}

std::string VectorBlock::Text(std::string_view name) const {
  const Attribute* a = Get(name);
  return a != nullptr ? a->value : std::string();
}

Bytes VectorBlock::Data(std::string_view name) const {
  const Attribute* a = Get(name);
  if (a == nullptr) return {};
  std::string_view unit = a->value;
  size_t repeat = 1;
  const size_t star = unit.rfind('*');
  const size_t lastQuote = unit.rfind('"');
  // Only a star after the closing quote is a repeat: in "a*b" with its quotes the star is at 2 and
  // the last quote at 4, so it is text.
  if (star != std::string_view::npos && (lastQuote == std::string_view::npos || star > lastQuote)) {
    const std::string count(Trim(unit.substr(star + 1)));
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long n = std::strtoul(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || errno != 0 || n == 0) {
      ADD_FAILURE_AT(file_.c_str(), a->line) << name << ": bad repeat count \"" << count << "\"";
      return {};
    }
    repeat = n;
    unit = Trim(unit.substr(0, star));
  }
  Bytes one;
  if (!unit.empty() && unit.front() == '"') {
    // A lone quote is both front and back; without the size test the range below would end before
    // it begins.
    if (unit.size() < 2 || unit.back() != '"') {
      ADD_FAILURE_AT(file_.c_str(), a->line) << name << ": unterminated text " << unit;
      return {};
    }
    one.assign(unit.begin() + 1, unit.end() - 1);
  } else if (!ParseHex(unit, &one)) {
    ADD_FAILURE_AT(file_.c_str(), a->line) << name << ": not hex: \"" << unit << "\"";
    return {};
  }
  Bytes out;
  out.reserve(one.size() * repeat);
  for (size_t i = 0; i < repeat; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

long VectorBlock::Number(std::string_view name) const {
  const Attribute* a = Get(name);
  if (a == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(a->value.c_str(), &end, 10);
  if (a->value.empty() || *end != '\0' || errno != 0) {
    ADD_FAILURE_AT(file_.c_str(), a->line) << name << ": not a number: \"" << a->value << "\"";
    return 0;
  }
  return v;
}

std::vector<std::string> VectorBlock::Unread() const {
  std::vector<std::string> names;
  for (const Attribute& a : attributes_) {
    if (!a.read) names.push_back(a.name);
  }
  return names;
}

VectorFile::VectorFile(const std::string& path) : file_(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read the vector file " << path;
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  Parse(text.str());
  if (blocks_.empty()) ADD_FAILURE_AT(path.c_str(), 1) << "no vector block in the file";
}

VectorFile VectorFile::FromText(const std::string& text, const std::string& name) {
  VectorFile f;
  // Set before parsing, which copies the name into each block and uses it in failures.
  f.file_ = name;
  f.Parse(text);
  return f;
}

void VectorFile::Parse(const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  bool open = false;
  while (std::getline(in, raw)) {
    ++lineNo;
    const std::string_view line = Trim(raw);
    if (line.empty()) {
      // Only ends the block; the next attribute starts a new one, so repeated blank lines make no
      // empty blocks. Comment lines leave the block open.
      open = false;
      continue;
    }
    if (line.front() == '#') continue;
    // Splits at the first '=', so a value may contain more of them.
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(0, eq));
    if (name.empty()) {
      ADD_FAILURE_AT(file_.c_str(), lineNo) << "not a \"Name = Value\" line: " << line;
      continue;
    }
    if (!open) {
      blocks_.emplace_back();
      blocks_.back().file_ = file_;
      blocks_.back().line_ = lineNo;
      open = true;
    }
    VectorBlock& block = blocks_.back();
    if (block.Has(name)) {
      ADD_FAILURE_AT(file_.c_str(), lineNo) << "attribute \"" << name << "\" given twice in one block";
      continue;
    }
    block.attributes_.push_back({std::string(name), std::string(Trim(line.substr(eq + 1))), lineNo});
  }
}

size_t VectorFile::ForEach(const std::function<void(const VectorBlock&)>& check) const {
  for (const VectorBlock& block : blocks_) {
    // Taken before the check so that a fatal failure from earlier in the test does not skip this
    // block's unread attributes.
    const bool fatalBefore = ::testing::Test::HasFatalFailure();
    {
      ::testing::ScopedTrace trace(block.file().c_str(), block.line(), "vector block");
      check(block);
    }
    // A check cut short by a fatal failure had no chance to read the rest.
    if (!fatalBefore && ::testing::Test::HasFatalFailure()) continue;
    for (const auto& a : block.attributes_) {
      if (!a.read) ADD_FAILURE_AT(file_.c_str(), a.line) << "attribute \"" << a.name << "\" is not used by the test";
    }
  }
  return blocks_.size();
}

const VectorBlock* VectorFile::Find(std::string_view name, std::string_view value) const {
  for (const VectorBlock& block : blocks_) {
    for (const auto& a : block.attributes_) {
      if (a.name == name && a.value == value) {
        // Marks just the matching attribute. The returned pointer refers into blocks_, so it must
        // not outlive this object.
        a.read = true;
        return &block;
      }
    }
  }
  ADD_FAILURE() << file_ << ": no block with " << name << " = " << value;
  return nullptr;
}

}  // namespace ks::testing
