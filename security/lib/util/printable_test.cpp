/*
 * Checks the base64 encoder and decoder through both the one-shot calls and the streaming
 * contexts. Fixed cases cover padding, line breaks, stray characters and the exact output room
 * each call asks for. Random data is then compared with the openssl command, whole and in random
 * pieces. The helpers copy each result into a string and free the heap buffer, so the tests can
 * compare plain values.
 */
#include "security/lib/util/printable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

std::string Encode(const std::string& bytes) {
  char* text = BTOA_DataToAscii(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
  EXPECT_NE(text, nullptr);
  // A null result has already been recorded as a failure; the empty string lets the test go on.
  std::string out = text != nullptr ? text : "";
  PORT_Free(text);
  return out;
}

// Decoded bytes, or "<null>" when decoding failed.
std::string Decode(const std::string& text) {
  // Starts at a value other than 0, so the check below shows that the decoder itself set the
  // length.
  unsigned int len = 99;
  unsigned char* data = ATOB_AsciiToData(text.c_str(), &len);
  if (data == nullptr) {
    EXPECT_EQ(len, 0u);
    return "<null>";
  }
  // Built with the length, because decoded bytes may contain NULs.
  std::string out(reinterpret_cast<char*>(data), len);
  PORT_Free(data);
  return out;
}

TEST(Printable, EncodingEdgeCases) {
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  // 48 bytes fill one line exactly. Both line feeds after it are stripped, leaving 64 characters.
  const std::string e48 = Encode(std::string(48, 'x'));
  EXPECT_EQ(e48.size(), 64u);
  EXPECT_EQ(e48.find('\n'), std::string::npos);
  // One byte more starts a second line: 64 characters, a line feed and "eA==" make 69.
  const std::string e49 = Encode(std::string(49, 'x'));
  ASSERT_EQ(e49.size(), 69u);
  EXPECT_EQ(e49[64], '\n');
  EXPECT_EQ(e49.substr(65), "eA==");
  EXPECT_EQ(BTOA_GetLength(0), 1u);
  EXPECT_EQ(BTOA_GetLength(48), 66u);
  EXPECT_EQ(BTOA_GetLength(49), 131u);
}

TEST(Printable, DecodingEdgeCases) {
  EXPECT_EQ(Decode("YW\nJj"), "abc");
  EXPECT_EQ(Decode("YQ"), "a");
  // One character carries only 6 bits, too few for a byte, and this is no error.
  EXPECT_EQ(Decode("Y"), "");
  EXPECT_EQ(Decode(""), "");
  EXPECT_EQ(Decode("YQ=="), "a");
  EXPECT_EQ(Decode("YWI="), "ab");
  EXPECT_EQ(Decode(" Y W J j \r\n\t"), "abc");
  // "=" does not end the text; a group starting with "=" gives nothing.
  EXPECT_EQ(Decode("YQ==YWJj"), "aabc");
  EXPECT_EQ(Decode("====YWJj"), "abc");
  // Characters outside the alphabet count as value 0.
  EXPECT_EQ(Decode("!!!!"), std::string(3, '\0'));
  // The type 5 is only a marker, to show that the conversion leaves it alone.
  SECItem item = {5, nullptr, 0};
  ASSERT_EQ(ATOB_ConvertAsciiToItem(&item, "YWJj"), SEC_SUCCESS);
  EXPECT_EQ(item.type, 5);
  ASSERT_EQ(item.len, 3u);
  EXPECT_EQ(std::memcmp(item.data, "abc", 3), 0);
  char* back = BTOA_ConvertItemToAscii(&item);
  EXPECT_STREQ(back, "YWJj");
  PORT_Free(back);
  PORT_Free(item.data);
}

TEST(Printable, OutputRoomIsChecked) {
  BTOAContext* enc = BTOA_NewContext();
  BTOA_Begin(enc);
  char out[8];
  unsigned int len = 0;
  PORT_SetError(0);
  // Six bytes make two groups, or 8 characters, so a room of 7 is one short.
  EXPECT_EQ(BTOA_Update(enc, out, &len, 7, reinterpret_cast<const unsigned char*>("abcdef"), 6), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  EXPECT_EQ(len, 0u);
  // The refused call left no bytes waiting: the text below is that of "ab" alone.
  ASSERT_EQ(BTOA_Update(enc, out, &len, 8, reinterpret_cast<const unsigned char*>("ab"), 2), SEC_SUCCESS);
  EXPECT_EQ(len, 0u);  // waits for a whole group
  // A padded group and its line feed take 5 characters. The failure keeps the two bytes waiting,
  // so the next call with enough room succeeds.
  EXPECT_EQ(BTOA_End(enc, out, &len, 4), SEC_FAILURE);
  ASSERT_EQ(BTOA_End(enc, out, &len, 5), SEC_SUCCESS);
  EXPECT_EQ(std::string(out, len), "YWI=\n");
  BTOA_Begin(enc);
  EXPECT_EQ(BTOA_End(enc, out, &len, 0), SEC_FAILURE);
  ASSERT_EQ(BTOA_End(enc, out, &len, 1), SEC_SUCCESS);
  EXPECT_EQ(std::string(out, len), "\n");
  BTOA_DestroyContext(enc);

  ATOBContext* dec = ATOB_NewContext();
  ATOB_Begin(dec);
  unsigned char bytes[8];
  EXPECT_EQ(ATOB_Update(dec, bytes, &len, 2, "YWJj", 4), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  ATOB_Begin(dec);
  // The first four characters give 3 bytes and "YW" stays pending. It stands for a single byte,
  // yet BTOA's counterpart ATOB_End refuses a room of 2, as it asks for 3.
  ASSERT_EQ(ATOB_Update(dec, bytes, &len, 8, "YWJjYW", 6), SEC_SUCCESS);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(ATOB_End(dec, bytes, &len, 2), SEC_FAILURE);
  ATOB_DestroyContext(dec);
}

// Returns what the command prints on standard output. If it cannot be started the result is empty,
// which then fails the comparison with the encoded text.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Random data against the OpenSSL command line, and our streaming contexts
// fed in random pieces.
TEST(Printable, AgreesWithOpenSsl) {
  // A fixed seed gives the same data and pieces on each run.
  std::mt19937 rng(2024);
  char path[] = "/tmp/ks_b64_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Sizes on both sides of a group, of one full line (48 bytes) and of two (96), then longer
  // texts.
  for (size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u, 4097u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    FILE* f = fopen(path, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // openssl also breaks lines after 64 characters, so the inner line feeds must match too.
    std::string expected = RunCommand(std::string("openssl base64 -in ") + path);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(Encode(data), expected) << size;
    EXPECT_EQ(Decode(expected), data);

    // Streaming in random pieces gives the same text and bytes.
    BTOAContext enc;
    BTOA_Begin(&enc);
    // No spare room is added, so this also tests that BTOA_GetLength is enough when the data comes
    // in pieces.
    std::string text(BTOA_GetLength(static_cast<unsigned int>(size)), '\0');
    unsigned int at = 0, len = 0;
    for (size_t off = 0; off < size;) {
      // Pieces of 1 to 70 bytes may end inside a group or run past a whole line, so the state
      // carried between calls is used.
      const size_t piece = std::min<size_t>(1 + rng() % 70, size - off);
      ASSERT_EQ(BTOA_Update(&enc, text.data() + at, &len, static_cast<unsigned int>(text.size() - at),
                            reinterpret_cast<const unsigned char*>(data.data() + off), static_cast<unsigned int>(piece)),
                SEC_SUCCESS);
      at += len;
      off += piece;
    }
    ASSERT_EQ(BTOA_End(&enc, text.data() + at, &len, static_cast<unsigned int>(text.size() - at)), SEC_SUCCESS);
    // The length from BTOA_End has not been added to the position yet.
    text.resize(at + len);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, expected);

    ATOBContext dec;
    ATOB_Begin(&dec);
    // Three bytes beyond the text length leave room for the whole group that each decoding step
    // asks for.
    std::string bytes(expected.size() + 3, '\0');
    at = 0;
    for (size_t off = 0; off < expected.size();) {
      const size_t piece = std::min<size_t>(1 + rng() % 70, expected.size() - off);
      ASSERT_EQ(ATOB_Update(&dec, reinterpret_cast<unsigned char*>(bytes.data()) + at, &len,
                            static_cast<unsigned int>(bytes.size() - at), expected.data() + off,
                            static_cast<unsigned int>(piece)),
                SEC_SUCCESS);
      at += len;
      off += piece;
    }
    ASSERT_EQ(ATOB_End(&dec, reinterpret_cast<unsigned char*>(bytes.data()) + at, &len,
                       static_cast<unsigned int>(bytes.size() - at)),
              SEC_SUCCESS);
    bytes.resize(at + len);
    EXPECT_EQ(bytes, data);
  }
  unlink(path);
}

}  // namespace
