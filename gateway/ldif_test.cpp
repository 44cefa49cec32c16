/*
 * Checks the LDIF line reader and writer in memory, with no server involved. Base64 is tested
 * first on its own, then folding, the splitting of text into logical lines, the parsing of a line
 * into type and value, and the writer's choice between plain text and base64. The last test joins
 * these into a round trip: measure, write, unfold, parse, compare. Reader and parser work in
 * place, so the tests hand them writable buffers that end in a zero byte and fill a new one when
 * the text is needed again.
 */
#include "gateway/pelk_ldif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;
using ks::testing::VectorBlock;
using ks::testing::VectorFile;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Parsed {
  int rc;
  std::string type, value;
};

// The parser's type and value point into buf, which dies on return, so they are copied into
// strings. The length comes from vlen because a decoded value may hold zero bytes. After a failure
// both strings are empty, whatever the parser left behind.
Parsed ParseLine(std::string text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char *type = nullptr, *value = nullptr;
  int vlen = -1;
  int rc = pelk_ldif_parse_line(buf.data(), &type, &value, &vlen);
  if (rc != 0) return {rc, "", ""};
  return {rc, type, std::string(value, static_cast<size_t>(vlen))};
}

// Every logical line of an entry.
std::vector<std::string> Lines(std::vector<char>* buf, char** next) {
  // Collects one entry per call: getline returns null at a blank line or the end of the text, and
  // next stays there for the caller to inspect.
  std::vector<std::string> lines;
  while (char* l = pelk_ldif_getline(next)) lines.emplace_back(l);
  return lines;
}

TEST(Ldif, Base64Vectors) {
  size_t n = VectorFile(KS_TESTDATA_DIR "/base64.txt").ForEach([](const VectorBlock& b) {
    std::string data = Str(b.Data("Data"));
    std::string text = Str(b.Data("Base64"));
    // The reported size counts the closing zero byte, so the encoded length plus one must equal it
    // exactly, as checked below.
    std::vector<char> enc(pelk_ldif_base64_size(static_cast<int>(data.size()), -1));
    int len = pelk_ldif_base64_encode(reinterpret_cast<const unsigned char*>(data.data()), enc.data(),
                                      static_cast<int>(data.size()), -1);
    EXPECT_EQ(std::string(enc.data(), static_cast<size_t>(len)), text);
    EXPECT_EQ(enc[static_cast<size_t>(len)], '\0');
    EXPECT_EQ(static_cast<size_t>(len) + 1, enc.size());
    // Decoded in place.
    std::vector<char> dec(text.begin(), text.end());
    dec.push_back('\0');
    int got = pelk_ldif_base64_decode(dec.data(), reinterpret_cast<unsigned char*>(dec.data()));
    // Decoding in place works because four characters become at most three bytes, so writing never
    // overtakes reading. This check must stop the block on failure: a length of -1 would turn into
    // a huge size_t in the next line.
    ASSERT_EQ(got, static_cast<int>(data.size()));
    EXPECT_EQ(std::string(dec.data(), static_cast<size_t>(got)), data);
  });
  // Pins the number of vectors, so that a missing or shortened file cannot pass by checking
  // nothing.
  EXPECT_EQ(n, 9u);
}

TEST(Ldif, Base64Rejects) {
  unsigned char out[64];
  // The list covers lengths that are no multiple of four, characters outside the alphabet at each
  // position of a group, padding that comes too early, and a blank inside the text.
  for (const char* bad : {"Zg=", "Zm9", "Z", "Zm9vY", "Zg!=", "!g==", "Z!==", "Zm9v!mFy", "Zm9vYmF!", "=AAA",
                          "A=AA", "Zm9v\xc3\xa9", "Zm 9v"}) {
    EXPECT_EQ(pelk_ldif_base64_decode(bad, out), -1) << bad;
  }
  // Decoding ends after a padded group.
  EXPECT_EQ(pelk_ldif_base64_decode("Zg==Zm9v", out), 1);
  // Empty text is valid and gives zero bytes, which is distinct from the error value -1.
  EXPECT_EQ(pelk_ldif_base64_decode("", out), 0);
}

TEST(Ldif, Base64Folding) {
  // One byte and two bytes.
  char out[16];
  // 0xff alone splits into 111111 and 110000, that is "/" and "w", then two pads. With 0xee added
  // the groups are 111111, 111110 and 111000, giving "/+4=". The length argument decides how many
  // bytes are read.
  const unsigned char one[] = {0xff, 0xee};
  EXPECT_EQ(pelk_ldif_base64_encode(one, out, 1, -1), 4);
  EXPECT_STREQ(out, "/w==");
  EXPECT_EQ(pelk_ldif_base64_encode(one, out, 2, -1), 4);
  EXPECT_STREQ(out, "/+4=");
  // Folded from a column: first line up to column 77, then 75 characters
  // after each "\n ".
  for (int column : {0, 5, 76, 77, 90}) {
    for (int len : {0, 1, 56, 57, 58, 100, 3000}) {
      std::vector<unsigned char> data(static_cast<size_t>(len), 'a');
      std::vector<char> buf(pelk_ldif_base64_size(len, column));
      int n = pelk_ldif_base64_encode(data.data(), buf.data(), len, column);
      // The size function must count the "\n " of each fold as well, or a caller's buffer would be
      // too small for long values.
      ASSERT_EQ(static_cast<size_t>(n) + 1, buf.size()) << column << " " << len;
      std::string text(buf.data(), static_cast<size_t>(n));
      std::istringstream in(text);
      std::string line;
      int i = 0, col = column;
      while (std::getline(in, line)) {
        if (i++ == 0) {
          // From column 76 one character still fits on the first line. From 77 or 90 the limit
          // equals the column itself, so the first line must be empty and the data starts after
          // the fold.
          EXPECT_LE(col + static_cast<int>(line.size()), std::max(col, 77));
        } else {
          EXPECT_EQ(line[0], ' ');
          EXPECT_LE(line.size(), 76u);
        }
      }
    }
  }
}

TEST(Ldif, LogicalLines) {
  // In "  cd" the first blank marks the fold and the second belongs to the value. The comment's
  // continuation must vanish with it, and a CR before a line end is no part of the value.
  std::string text =
      "# comment\n"
      "#  continued comment\n"
      " still comment\n"
      "dn: cn=Ab\n"
      "  cd,o=x\n"
      "cn: Ab\n"
      " cd\n"
      "description:: w6kK\n"
      "crlf: a\r\n"
      " b\r\n"
      "\n"
      "dn: cn=next\n";
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* next = buf.data();
  std::vector<std::string> lines = Lines(&buf, &next);
  ASSERT_EQ(lines.size(), 4u);
  // Unfolding leaves a 0x01 byte in place of the line end and of the blank, and the parser skips
  // them later. The literal is split because "\x01cd" would be read as one long hex escape.
  EXPECT_EQ(lines[1], "cn: Ab\x01\x01" "cd");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, '\n');
  EXPECT_EQ(pelk_ldif_getline(&next), nullptr);  // the blank line: still the end
  ++next;
  lines = Lines(&buf, &next);
  EXPECT_EQ(lines, std::vector<std::string>{"dn: cn=next"});
  // At the end of the text next rests on the zero byte instead of becoming null, so asking again
  // is harmless and gives null.
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, '\0');
  EXPECT_EQ(pelk_ldif_getline(&next), nullptr);
  EXPECT_EQ(pelk_ldif_getline(nullptr), nullptr);

  std::vector<std::string> all;
  // The first pass changed the buffer in place, so the text is copied afresh before it is read
  // again.
  buf.assign(text.begin(), text.end());
  buf.push_back('\0');
  next = buf.data();
  struct Want {
    std::string type, value;
  } want[] = {{"dn", "cn=Ab cd,o=x"}, {"cn", "Abcd"}, {"description", "\xc3\xa9\n"}, {"crlf", "ab"}};
  int i = 0;
  while (char* l = pelk_ldif_getline(&next)) {
    char *type, *value;
    int vlen;
    ASSERT_EQ(pelk_ldif_parse_line(l, &type, &value, &vlen), 0);
    EXPECT_STREQ(type, want[i].type.c_str());
    EXPECT_EQ(std::string(value, static_cast<size_t>(vlen)), want[i].value);
    ++i;
  }
  EXPECT_EQ(i, 4);
  // The edge case of one logical line and an empty line.
  std::string small = "cn: Ab\n cd\n\n";
  std::vector<char> sb(small.begin(), small.end());
  sb.push_back('\0');
  next = sb.data();
  char* l = pelk_ldif_getline(&next);
  ASSERT_NE(l, nullptr);
  Parsed p = ParseLine(l);
  EXPECT_EQ(p.type, "cn");
  EXPECT_EQ(p.value, "Abcd");
  EXPECT_EQ(pelk_ldif_getline(&next), nullptr);
}

TEST(Ldif, ParseLine) {
  struct Case {
    std::string line;
    int rc;
    std::string type, value;
  } cases[] = {
      {"cn: x", 0, "cn", "x"},
      {"  cn  :   x y ", 0, "cn", "x y "},
      {"cn:", 0, "cn", ""},
      {"cn:: ", 0, "cn", ""},
      {"cn:x", 0, "cn", "x"},
      {"description:: w6kK", 0, "description", "\xc3\xa9\n"},
      {"jpegPhoto:: AAEC\x01\x01/f7/", 0, "jpegPhoto", std::string("\x00\x01\x02\xfd\xfe\xff", 6)},
      {"url: http://h:80/", 0, "url", "http://h:80/"},
      {"no colon here", -1, "", ""},
      {"", -1, "", ""},
      {"cn:: Zg=", -1, "", ""},
      {"cn:: Z!==", -1, "", ""},
      {"cn:: Zm9vYmF", -1, "", ""},
  };
  for (const auto& c : cases) {
    Parsed p = ParseLine(c.line);
    EXPECT_EQ(p.rc, c.rc) << c.line;
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.value, c.value) << c.line;
  }
}

TEST(Ldif, WriteLines) {
  // Base64 is expected where plain text would not survive reading: a blank at either end, a
  // leading colon, a CR, a zero byte or a byte above 127. A tab inside is kept plain. " x" is 0x20
  // 0x78, hence "IHg=".
  struct Case {
    std::string type, value, out;
  } cases[] = {
      {"cn", "x", "cn: x\n"},
      {"cn", "", "cn: \n"},
      {"cn", " x", "cn:: IHg=\n"},
      {"cn", "a\rb", "cn:: YQ1i\n"},
      {"cn", ":x", "cn:: Ong=\n"},
      {"cn", "x ", "cn:: eCA=\n"},
      {"cn", "a\tb", "cn: a\tb\n"},
      {"cn", "\xc3\xa9", "cn:: w6k=\n"},
      {"cn", std::string("a\0b", 3), "cn:: YQBi\n"},
      // A leading "<" would read as a URL; elsewhere it is plain.
      {"cn", "<x", "cn:: PHg=\n"},
      {"cn", "<file:///etc/passwd", "cn:: PGZpbGU6Ly8vZXRjL3Bhc3N3ZA==\n"},
      {"cn", "a<b", "cn: a<b\n"},
  };
  for (const auto& c : cases) {
    char* s = pelk_ldif_type_and_value(c.type.c_str(), c.value.data(), static_cast<int>(c.value.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, c.out) << c.value;
    std::free(s);
  }
  // A long plain value: folded, no continuation line over 77 characters,
  // read back unchanged.
  std::string letters(200, 'q');
  char* s = pelk_ldif_type_and_value("cn", letters.data(), 200);
  std::string text = s;
  std::free(s);
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), n == 0 ? 78u : 77u);
    ++n;
  }
  // "cn: " leaves at most 74 letters on the first line and a continuation holds at most 76,
  // together 150, so 200 letters need a third line.
  EXPECT_EQ(n, 3);
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* next = buf.data();
  Parsed p = ParseLine(pelk_ldif_getline(&next));
  EXPECT_EQ(p.value, letters);
}

// Values of every size up to 40,000 bytes, plain and binary: the writer
// stays inside what it reports, and the reader gives the value back.
TEST(Ldif, WriterRoundTrip) {
  std::mt19937 rng(42);
  std::vector<int> sizes;
  for (int i = 0; i <= 300; ++i) sizes.push_back(i);
  for (int i = 1000; i <= 40000; i += 3001) sizes.push_back(i);
  sizes.push_back(30000);
  sizes.push_back(40000);
  for (int size : sizes) {
    for (int kind = 0; kind < 2; ++kind) {
      std::string value(static_cast<size_t>(size), 'a');
      for (auto& ch : value) {
        ch = kind == 0 ? static_cast<char>('a' + rng() % 26) : static_cast<char>(rng() % 256);
      }
      // Types of 2, 16 and 1 characters start the value at different columns, which shifts where
      // the folds fall.
      for (const char* type : {"cn", "jpegPhoto;binary", "x"}) {
        size_t need = pelk_ldif_line_size(type, value.data(), size);
        // The extra byte is a guard: the put function writes no closing zero, so "#" must still
        // stand right after the reported size. It becomes the terminator afterwards.
        std::vector<char> out(need + 1, '#');
        char* p = out.data();
        pelk_ldif_put_type_and_value(&p, type, value.data(), size);
        ASSERT_EQ(static_cast<size_t>(p - out.data()), need);
        ASSERT_EQ(out[need], '#');
        out[need] = '\0';
        char* t = pelk_ldif_type_and_value(type, value.data(), size);
        // This comparison has to come before getline, which rewrites out while unfolding it.
        ASSERT_STREQ(t, out.data());
        std::free(t);
        char* next = out.data();
        char* line = pelk_ldif_getline(&next);
        ASSERT_NE(line, nullptr);
        char *rt, *rv;
        int rl;
        ASSERT_EQ(pelk_ldif_parse_line(line, &rt, &rv, &rl), 0) << size;
        EXPECT_STREQ(rt, type);
        ASSERT_EQ(std::string(rv, static_cast<size_t>(rl)), value) << size << " " << kind;
      }
    }
  }
}

}  // namespace
