/*
 * Parses LDIF text one entry at a time into the inherited name/value store. read() opens a file
 * and hands over to nextEntry(), which pulls lines through readLine() and holds one name and value
 * back until a later line or the end of the entry shows they are complete. store() then decodes,
 * checks and adds them. The open file, the line counter and atStart_ carry over between calls,
 * while the store is emptied at the start of each.
 */
#include "setup/ldif.h"

#include <cstring>

#include "platform/base/ascii.h"
#include "setup/internal.h"

using ks::setup::IsAsciiSpace;
using ks::setup::Wipe;

namespace {

// Clears a text that may have held a password.
void WipeText(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}


// Strict base64 (RFC 4648 alphabet, "=" padding at the end only; blanks
// from folding are ignored). False for anything else.
bool DecodeBase64(const std::string& in, std::string& out) {
  out.clear();
  unsigned int acc = 0;
  int bits = 0;
  int digits = 0;
  int padding = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int d = ks::base::Base64DigitValue(c);
    if (d < 0 || padding > 0) return false;
    ++digits;
    acc = (acc << 6) | static_cast<unsigned int>(d);
    bits += 6;
    // A byte comes out once eight bits have gathered: in "YWJj" the second, third and fourth
    // digits each complete one, giving "abc".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One digit left over from the groups of four holds six bits, too few for a byte: "YWJjZ" has
  // five digits and is refused.
  if (digits % 4 == 1) return false;
  // Padding, when present, must fill the last group: "IGxlYWRpbmc=" has 11 digits and one "=",
  // which makes 12.
  if (padding > 2 || (padding > 0 && (digits + padding) % 4 != 0)) return false;
  return true;
}

bool AllBlank(const std::string& line) {
  for (char c : line) {
    if (!IsAsciiSpace(c)) return false;
  }
  return true;
}

}  // namespace

LdifEntry::LdifEntry() = default;

LdifEntry::LdifEntry(const char* path) {
  if (path != nullptr) file_ = std::fopen(path, "r");
}

LdifEntry::~LdifEntry() { closeFile(); }

void LdifEntry::closeFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

int LdifEntry::read(const char* path) {
  closeFile();
  // Done before the path is checked, so a failed open leaves an empty store and not the previous
  // entry.
  clear();
  atStart_ = true;
  lineNumber_ = 0;
  error_.clear();
  if (path == nullptr) return -1;
  file_ = std::fopen(path, "r");
  if (file_ == nullptr) return -1;
  return nextEntry();
}

bool LdifEntry::readLine(std::string& line) {
  WipeText(line);
  // An int, so that the byte 0xff stays distinct from EOF.
  int c;
  // Tells an empty line from the end of the file, and lets a last line without a newline count.
  bool any = false;
  while ((c = std::getc(file_)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return false;
  ++lineNumber_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool LdifEntry::store(const std::string& name, std::string& value, bool base64) {
  // add() gets C strings, so a NUL would cut the name short.
  if (name.find('\0') != std::string::npos) {
    error_ = "line " + std::to_string(lineNumber_) + ": an attribute name holds a NUL byte";
    return false;
  }
  if (base64) {
    std::string decoded;
    if (!DecodeBase64(value, decoded)) {
      WipeText(decoded);
      error_ = "line " + std::to_string(lineNumber_) + ": the value of \"" + name + "\" is not valid base64";
      return false;
    }
    WipeText(value);
    value.swap(decoded);
  }
  if (value.find('\0') != std::string::npos) {
    error_ = "line " + std::to_string(lineNumber_) + ": the value of \"" + name + "\" holds a NUL byte";
    return false;
  }
  add(name.c_str(), value.c_str());
  return true;
}

int LdifEntry::nextEntry() {
  clear();
  error_.clear();
  if (file_ == nullptr) return -1;

  std::string line;
  std::string name;
  std::string value;
  bool pending = false;  // name/value wait to be stored
  bool base64 = false;   // the pending value is base64
  bool seen = false;     // an attribute line was read
  bool failed = false;

  auto flush = [&]() {
    if (pending && !store(name, value, base64)) failed = true;
    pending = false;
    WipeText(value);
  };

  while (!failed && readLine(line)) {
    if (!line.empty() && line[0] == '#') continue;
    // Must come before the tests of line[0] below: an empty line counts as blank and ends here.
    if (AllBlank(line)) {
      if (seen) break;
      continue;
    }
    // With nothing pending, as after a line without a colon, the fold is dropped.
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line: exactly its first character is the fold.
      if (pending) value.append(line, 1, std::string::npos);
      continue;
    }
    flush();
    if (failed) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t begin = 0;
    std::size_t end = colon;
    while (begin < end && IsAsciiSpace(line[begin])) ++begin;
    while (end > begin && IsAsciiSpace(line[end - 1])) --end;
    std::size_t v = colon + 1;
    base64 = v < line.size() && line[v] == ':';
    if (base64) ++v;
    while (v < line.size() && IsAsciiSpace(line[v])) ++v;
    if (begin == end) continue;  // no name: nothing to store it under
    name.assign(line, begin, end - begin);
    // v may equal line.size(); assign accepts that and gives an empty value, as for
    // "description:".
    value.assign(line, v, std::string::npos);
    if (atStart_ && !seen && !base64 && name.size() == 7 && ks::setup::EqualIgnoreCase(name.c_str(), "version") &&
        value == "1") {
      // The file's format version, not an attribute.
      atStart_ = false;
      continue;
    }
    atStart_ = false;
    pending = true;
    seen = true;
  }
  if (!failed) flush();
  WipeText(line);
  if (failed) {
    // Attributes stored before the bad value go too, so no partial entry is left. error_ is not
    // part of the store and stays for the caller.
    clear();
    closeFile();
    return -2;
  }
  return seen ? 0 : -1;
}
