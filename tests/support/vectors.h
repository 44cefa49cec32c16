// The one reader of the test-vector files in the testdata/ folders.
//
// A file is a sequence of blocks separated by blank lines; a block is one
// "Name = Value" line per attribute. Lines whose first non-blank character is
// '#' are comments. Blanks around the name and the value are dropped, and a
// name appears at most once per block. For example
//
//   # RFC 1321 appendix A.5
//   Algorithm = MD5
//   Message = "abc"
//   Digest = 900150983cd24fb0d6963f7d28e17f72
//
// A bytes value is hex digits (blanks and ':' allowed between pairs) or a
// quoted text ("abc", taken as it stands, without escapes), either one
// optionally repeated with *N: "a"*1000000, dd*50.
//
// Every failure the reader reports (a file that cannot be read, a line that
// is not "Name = Value", a missing attribute, a bad hex or number) is a
// non-fatal GoogleTest failure placed at the vector file's own line, and
// ForEach runs each block under a trace of its file and line, so a failing
// check inside the test names the block it came from. ForEach also fails
// the test for every attribute of a block the test did not read: a vector
// whose field is misspelt or forgotten cannot pass unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::testing {

using Bytes = std::vector<uint8_t>;

// Hex digits to bytes (blanks, line ends and ':' between pairs are allowed);
// false on an odd count or a non-hex character.
bool ParseHex(std::string_view text, Bytes* out);
// As ParseHex; a bad text is a test failure (with `where` in the message)
// and gives no bytes.
Bytes FromHex(std::string_view text, std::string_view where = "");
// Lower-case hex without separators.
std::string ToHex(const uint8_t* data, size_t len);
std::string ToHex(const Bytes& bytes);

// One block of a vector file.
class VectorBlock {
 public:
  const std::string& file() const { return file_; }
  // Line of the block's first attribute.
  int line() const { return line_; }

  bool Has(std::string_view name) const;
  // The value as written; a missing attribute is a failure and gives "".
  // Every accessor marks the attribute as read.
  std::string Text(std::string_view name) const;
  // A bytes value (hex or quoted text, optionally repeated).
  Bytes Data(std::string_view name) const;
  // A decimal number (optionally signed).
  long Number(std::string_view name) const;
  // Names of the attributes not read so far, in file order.
  std::vector<std::string> Unread() const;

 private:
  friend class VectorFile;
  struct Attribute {
    std::string name;
    std::string value;
    int line;
    mutable bool read = false;
  };
  const Attribute* Get(std::string_view name) const;

  std::string file_;
  int line_ = 0;
  std::vector<Attribute> attributes_;
};

// The blocks of one file (or of a text in the same form).
class VectorFile {
 public:
  // Reads a file; a file that cannot be read or has no block fails the test.
  explicit VectorFile(const std::string& path);
  // Parses text in the same form; `name` stands for the file in messages.
  static VectorFile FromText(const std::string& text, const std::string& name);

  const std::vector<VectorBlock>& blocks() const { return blocks_; }

  // Calls `check` on every block under a trace of the block's file and line,
  // then fails the test for every attribute of that block `check` did not
  // read (unless `check` already failed fatally). Returns the number of
  // blocks, for the caller to compare with the count it expects.
  size_t ForEach(const std::function<void(const VectorBlock&)>& check) const;

  // The block whose attribute `name` has the value `value` (named parameter
  // sets shared by several tests; their attributes are not required to be
  // read); a failure and null when there is none.
  const VectorBlock* Find(std::string_view name, std::string_view value) const;

 private:
  VectorFile() = default;
  void Parse(const std::string& text);

  std::string file_;
  std::vector<VectorBlock> blocks_;
};

}  // namespace ks::testing
