// BER encoding and decoding, element options, and whole messages through
// socket buffers. pyasn1 (testdata/ber_oracle.py) is the independent oracle.
#include "ldap/lber.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

std::string Hex(const std::string& bytes) {
  return ks::testing::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Unhex(const std::string& hex) {
  ks::testing::Bytes bytes = ks::testing::FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// The bytes written to an element so far.
std::string Bytes(BerElement* ber) {
  // ber_flatten copies from ber_buf up to ber_ptr, the top-level write position, so the tests call
  // this only after the sequences they opened are closed.
  berval* bv = nullptr;
  EXPECT_EQ(ber_flatten(ber, &bv), 0);
  std::string s(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  return s;
}

// Makes an element positioned for reading at its first byte; the caller frees it. Some tests pass
// a temporary string, so they count on ber_init writing the bytes into the element's own buffer.
// An empty string skips that write and gives an element without data.
BerElement* Reader(const std::string& bytes) {
  berval bv{static_cast<ber_len_t>(bytes.size()), const_cast<char*>(bytes.data())};
  return ber_init(&bv);
}

// Runs the Python script and returns its output with the final newline still on it, which callers
// comparing a single line strip. Only the script path is quoted: args goes to the shell as it
// stands, so pass nothing but plain words, numbers and hex. A non-zero exit fails the test with
// the output as the message, but the caller carries on.
std::string Oracle(const std::string& args) {
  int status = -1;
  std::string out = ks::testing::RunCommand(
      "python3 " + ks::testing::ShellQuote(std::string(KS_TESTDATA_DIR) + "/ber_oracle.py") + " " + args, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The table covers the edges where the content grows by a byte. 128 needs 0080, because 80 alone
// would read as -128, and -129 needs ff7f for the same reason at the negative end.
TEST(BerEncode, IntegersMatchTheTableAndPyasn1) {
  struct Case {
    int value;
    const char* hex;
  } cases[] = {{0, "020100"}, {128, "02020080"}, {-1, "0201ff"}, {-129, "0202ff7f"},
               {127, "02017f"}, {-128, "020180"}, {256, "02020100"}, {0x7fffffff, "02047fffffff"},
               {static_cast<int>(0x80000000), "020480000000"}};
  for (const Case& c : cases) {
    BerElement* ber = ber_alloc_t(0);
    ber_put_int(ber, c.value, LBER_DEFAULT);
    EXPECT_EQ(Hex(Bytes(ber)), c.hex) << c.value;
    ber_free(ber, 1);
  }
  // Random values against pyasn1's DER encoder, and back through our decoder.
  std::mt19937 rng(7);
  std::vector<int> values;
  std::string args;
  for (int i = 0; i < 200; ++i) {
    // The random shift spreads the values over all content lengths; unshifted numbers would nearly
    // all need four bytes. A shift of 24, for example, leaves -128 to 127, which fits one byte.
    // The fixed seed gives the same values on each run.
    int shift = static_cast<int>(rng() % 32);
    int v = static_cast<int>(rng()) >> shift;
    values.push_back(v);
    args += " " + std::to_string(v);
  }
  // One process encodes the whole batch and prints one line per value in the order of the
  // arguments, so the loop below must walk the values in that same order.
  std::istringstream lines(Oracle("ints" + args));
  for (int v : values) {
    std::string expect;
    // Should the script print too few lines, expect stays empty and the comparison below fails.
    std::getline(lines, expect);
    BerElement* ber = ber_alloc_t(0);
    ber_put_int(ber, v, LBER_DEFAULT);
    std::string bytes = Bytes(ber);
    EXPECT_EQ(Hex(bytes), expect) << v;
    ber_free(ber, 1);
    BerElement* r = Reader(bytes);
    ber_int_t back = 0;
    EXPECT_EQ(ber_get_int(r, &back), LBER_INTEGER);
    EXPECT_EQ(back, v);
    ber_free(r, 1);
  }
}

TEST(BerEncode, SequenceLengthForms) {
  BerElement* ber = ber_alloc_t(0);
  // Without the DER option the length of a sequence takes the long form even when it is small: 84,
  // then 00000005 for the five bytes 04 03 61 62 63.
  ASSERT_NE(ber_printf(ber, "{s}", "abc"), -1);
  EXPECT_EQ(Hex(Bytes(ber)), "308400000005040361626" "3");
  ber_free(ber, 1);

  ber = ber_alloc_t(LBER_OPT_USE_DER);
  // With DER the same five bytes get the shortest length, so the header shrinks from six bytes to
  // two.
  ASSERT_NE(ber_printf(ber, "{s}", "abc"), -1);
  EXPECT_EQ(Hex(Bytes(ber)), "3005040361626" "3");
  ber_free(ber, 1);

  // 300 bytes of content: two length bytes.
  ber = der_alloc();
  // 296 is above 255, so the string's own header is four bytes (04 82 01 28) and the sequence
  // content is 300, or 0x012c. The outer header adds four more, which makes the 304 checked below.
  std::string big(296, 'x');
  ASSERT_NE(ber_printf(ber, "{o}", big.data(), static_cast<int>(big.size())), -1);
  std::string out = Bytes(ber);
  EXPECT_EQ(Hex(out.substr(0, 4)), "3082012c");
  EXPECT_EQ(out.size(), 304u);
  ber_free(ber, 1);
}

TEST(BerEncode, DeepNestingAndGrowthKeepOpenSequences) {
  // More levels than the inline sequence records, content well past the
  // inline buffer, in both length forms; pyasn1 must read it back.
  for (int options : {0, LBER_OPT_USE_DER}) {
    BerElement* ber = ber_alloc_t(options);
    const int depth = 12;
    std::string chunk(700, 'q');
    for (int i = 0; i < depth; ++i) {
      // Each call leaves its sequence open for the next one to nest in. The second level already
      // passes the 1024-byte inline buffer and the ninth passes the eight inline sequence records,
      // so the buffer moves while sequences are open and their saved positions must move with it.
      ASSERT_NE(ber_printf(ber, "{io", i, chunk.data(), static_cast<int>(chunk.size())), -1);
    }
    // Each call closes one sequence, the innermost first, and the enclosing lengths can only be
    // settled in that order.
    for (int i = 0; i < depth; ++i) ASSERT_NE(ber_printf(ber, "}"), -1);
    std::string bytes = Bytes(ber);
    ber_free(ber, 1);
    std::string der = Oracle("reencode " + Hex(bytes));
    der.erase(der.find_last_not_of('\n') + 1);
    // The other form writes long lengths that DER would shorten, so there the check is only that
    // the script could read the bytes.
    if (options == LBER_OPT_USE_DER) {
      EXPECT_EQ(der, Hex(bytes));
    }
    // Decode what we wrote.
    BerElement* r = Reader(bytes);
    for (int i = 0; i < depth; ++i) {
      ber_int_t v = -1;
      berval s{};
      ASSERT_NE(ber_scanf(r, "{io", &v, &s), LBER_ERROR) << i;
      EXPECT_EQ(v, i);
      EXPECT_EQ(std::string(s.bv_val, s.bv_len), chunk);
      // The letter o allocates the bytes but fills a record the caller owns, so only bv_val is
      // freed.
      free(s.bv_val);
    }
    ber_free(r, 1);
  }
}

TEST(BerCross, OurDerMatchesPyasn1BothWays) {
  // pyasn1 encodes, we decode.
  std::string hex = Oracle("sample");
  hex.erase(hex.find_last_not_of('\n') + 1);
  std::string bytes = Unhex(hex);
  BerElement* r = Reader(bytes);
  ber_int_t i = 0, b = 0, neg = 0;
  char* s = nullptr;
  char** v = nullptr;
  // The letter n takes no argument, which is why six elements fill only five variables. A true
  // boolean comes back as -1, not 1.
  ASSERT_NE(ber_scanf(r, "{iabni{v}}", &i, &s, &b, &neg, &v), LBER_ERROR);
  EXPECT_EQ(i, 300);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(b, -1);
  EXPECT_EQ(neg, -5);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "bc");
  EXPECT_EQ(v[2], nullptr);
  free(s);
  // The letter v allocates each string and the array separately, so each is freed on its own.
  free(v[0]);
  free(v[1]);
  free(v);
  ber_free(r, 1);

  // We encode the same value; the bytes are identical.
  BerElement* ber = der_alloc();
  const char* texts[] = {"a", "bc", nullptr};
  ASSERT_NE(ber_printf(ber, "{isbni{v}}", 300, "hello", 1, -5, texts), -1);
  EXPECT_EQ(Hex(Bytes(ber)), hex);
  ber_free(ber, 1);

  // Every other letter: pyasn1 reads it and its DER equals ours.
  ber = der_alloc();
  berval v1{2, const_cast<char*>("xy")};
  berval* vals[] = {&v1, nullptr};
  // The 9 after the B data counts bits, not bytes: two bytes hold them with seven bits unused, and
  // those are zero in 0x80 as DER demands. The letter t sets the tag of the next element only,
  // here the plain integer tag, so the script still sees an ordinary integer.
  ASSERT_NE(ber_printf(ber, "{eBo{V}ti}", 7, "\xa5\x80", 9, "raw", 3, vals, 0x02U, 42), -1);
  std::string ours = Hex(Bytes(ber));
  std::string back = Oracle("reencode " + ours);
  back.erase(back.find_last_not_of('\n') + 1);
  EXPECT_EQ(back, ours);
  ber_free(ber, 1);
}

TEST(BerDecode, MalformedInputFails) {
  struct Case {
    const char* hex;
    const char* fmt;
  } cases[] = {
      {"02050102030405", "i"},       // integer of five bytes
      {"0480", "a"},                 // indefinite length
      {"0405616263", "a"},           // length past the data
      {"04856162636465", "a"},       // five length bytes
      {"1f818181818100", "t"},       // identifier of more than four bytes... peeked
      {"300304", "{a"},             // truncated inside a sequence
      {"0500ff", "x"},               // fine: the null is skipped (control case below)
      {"", "i"},                     // nothing
      {"0501ff", "n"},               // null with content
      {"0300", "B"},                 // bit string without content
  };
  // The fmt of a row picks the branch and with it the output arguments. It is also the format
  // scanned, except for the row marked t, which is run with T.
  for (const Case& c : cases) {
    BerElement* r = Reader(Unhex(c.hex));
    char* a = nullptr;
    ber_int_t i = 0;
    ber_tag_t t = 0;
    char* bits = nullptr;
    ber_len_t nbits = 0;
    ber_tag_t rc;
    if (std::string(c.fmt) == "i") {
      rc = ber_scanf(r, c.fmt, &i);
    } else if (std::string(c.fmt) == "t") {
      rc = ber_scanf(r, "T", &t);
    } else if (std::string(c.fmt) == "x" || std::string(c.fmt) == "n") {
      rc = ber_scanf(r, c.fmt);
    } else if (std::string(c.fmt) == "B") {
      rc = ber_scanf(r, c.fmt, &bits, &nbits);
    } else {
      rc = ber_scanf(r, c.fmt, &a);
    }
    if (std::string(c.hex) == "0500ff") {
      // The skip consumes just the two bytes of the null; the stray ff after it is not looked at.
      EXPECT_NE(rc, LBER_ERROR);
    } else {
      EXPECT_EQ(rc, LBER_ERROR) << c.hex;
    }
    // Both pointers start null in each round, so freeing them is harmless when the scan failed
    // before allocating.
    free(a);
    free(bits);
    ber_free(r, 1);
  }
}

TEST(BerDecode, TagsValuesAndSequences) {
  // The low five bits of 1f are all set, so the tag continues: 81 has its top bit set and asks for
  // another byte, 00 ends the tag, and the last 00 is the length.
  BerElement* r = Reader(Unhex("1f810000"));
  ber_len_t len = 99;
  EXPECT_EQ(ber_skip_tag(r, &len), 0x1f8100U);
  EXPECT_EQ(len, 0u);
  ber_free(r, 1);

  // An empty SEQUENCE OF leaves the array null and succeeds.
  r = Reader(Unhex("3000"));
  // The bogus start value shows that the decoder itself stores the null.
  char** v = reinterpret_cast<char**>(1);
  EXPECT_NE(ber_scanf(r, "{v}", &v), LBER_ERROR);
  EXPECT_EQ(v, nullptr);
  ber_free(r, 1);

  // 'l', 't', 's', 'o', 'O', 'x' and boolean decoding.
  BerElement* w = der_alloc();
  ASSERT_NE(ber_printf(w, "{bsso}", 1, "abc", "defg", "h\0i", 3), -1);
  std::string bytes = Bytes(w);
  ber_free(w, 1);
  r = Reader(bytes);
  ber_int_t b = 0;
  ber_len_t peeklen = 0;
  ber_tag_t peektag = 0;
  char buf[4];
  ber_len_t buflen = sizeof buf;
  // The letters t and l only peek: the next scan still reads "abc" from its start.
  EXPECT_NE(ber_scanf(r, "{btl", &b, &peektag, &peeklen), LBER_ERROR);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(peektag, LBER_OCTETSTRING);
  EXPECT_EQ(peeklen, 3u);
  EXPECT_NE(ber_scanf(r, "s", buf, &buflen), LBER_ERROR);
  EXPECT_STREQ(buf, "abc");
  buflen = sizeof buf;  // "defg" and its NUL do not fit four bytes
  EXPECT_EQ(ber_scanf(r, "s", buf, &buflen), LBER_ERROR);
  // This skips "defg", so the failed scan must have left the read position in front of it. Had it
  // moved on, the skip would take the last string and the O below would find nothing.
  EXPECT_NE(ber_scanf(r, "x"), LBER_ERROR);
  berval* o = nullptr;
  EXPECT_NE(ber_scanf(r, "O", &o), LBER_ERROR);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(std::string(o->bv_val, o->bv_len), std::string("h\0i", 3));
  EXPECT_EQ(o->bv_val[3], '\0');
  ber_bvfree(o);
  ber_free(r, 1);
}

TEST(BerFormat, UnknownLetterIsReported) {
  BerElement* w = ber_alloc();
  // Each capture has to be collected before the next one starts, as googletest allows one stderr
  // capturer at a time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ber_printf(w, "{q}"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "unknown fmt q\n");
  ber_free(w, 1);
  BerElement* r = Reader(Unhex("020101"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ber_scanf(r, "q"), LBER_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown fmt q\n");
  ber_free(r, 1);
}

TEST(BerOptions, FlattenInitAndBounds) {
  BerElement* w = ber_alloc();
  ASSERT_NE(ber_write(w, "abc", 3, 0), -1);
  berval* bv = nullptr;
  ASSERT_EQ(ber_flatten(w, &bv), 0);
  EXPECT_EQ(bv->bv_len, 3u);
  // Comparing four bytes for a length of three also checks the NUL that follows the copied value.
  EXPECT_EQ(std::memcmp(bv->bv_val, "abc", 4), 0);
  ber_bvfree(bv);
  ber_free(w, 1);
  ASSERT_EQ(ber_flatten(nullptr, &bv), 0);
  EXPECT_EQ(bv->bv_len, 0u);
  EXPECT_EQ(bv->bv_val, nullptr);
  ber_bvfree(bv);

  // Remaining bytes 0: the decoder sees an empty element.
  BerElement* r = Reader(Unhex("020101"));
  ber_len_t zero = 0;
  ASSERT_EQ(ber_set_option(r, LBER_OPT_REMAINING_BYTES, &zero), 0);
  ber_len_t len;
  EXPECT_EQ(ber_peek_tag(r, &len), LBER_ERROR);
  ber_len_t total = 3;
  // This moves the end back to three bytes from the start of the buffer, just what the element
  // holds. The peek that follows succeeds because the failed one did not move the read position.
  ASSERT_EQ(ber_set_option(r, LBER_OPT_TOTAL_BYTES, &total), 0);
  EXPECT_EQ(ber_peek_tag(r, &len), LBER_INTEGER);
  EXPECT_EQ(ber_set_option(r, 12345, &total), -1);
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_TOTAL_BYTES, &total), -1);
  ber_free(r, 1);

  // ber_bvdup of a null value, special blocks.
  berval empty{0, nullptr};
  berval* d = ber_bvdup(&empty);
  EXPECT_EQ(d->bv_val, nullptr);
  ber_bvfree(d);
  BerElement* sp = nullptr;
  void* block = ber_special_alloc(10, &sp);
  ASSERT_NE(block, nullptr);
  // 3000 bytes do not fit the 1024-byte inline buffer, so the element has to grow although it was
  // allocated together with the caller's block.
  std::string big(3000, 'z');
  ASSERT_NE(ber_printf(sp, "{o}", big.data(), static_cast<int>(big.size())), -1);
  ber_special_free(block, sp);
}

// A connected pair whose reading end does not block.
struct Pair {
  int fds[2];
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The writer is the same thread, so a blocking read of an incomplete message would hang the
    // test instead of giving EAGAIN.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  // Nobody reads during the write, so the string must fit the socket's buffer.
  void Send(const std::string& s) const { ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::string SampleMessage(size_t body) {
  BerElement* w = der_alloc();
  std::string payload(body, 'm');
  // The letter t gives the inner sequence the tag 0x64 in place of the usual one.
  ber_printf(w, "{it{so}}", 5, 0x64U, "cn=x", payload.data(), static_cast<int>(payload.size()));
  std::string s = Bytes(w);
  ber_free(w, 1);
  return s;
}

TEST(Sockbuf, MessageSplitAtEveryByteCompletes) {
  for (size_t body : {size_t{10}, size_t{200}, size_t{9000}}) {
    std::string msg = SampleMessage(body);
    // Only the 9000-byte body exceeds 400 bytes, so it is split at 1, 98, 195 and so on, while the
    // two short messages are split at every position.
    size_t step = msg.size() > 400 ? 97 : 1;
    for (size_t k = 1; k < msg.size(); k += step) {
      Pair p;
      Sockbuf* sb = ber_sockbuf_alloc();
      int fd = p.fds[0];
      ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
      BerElement* ber = ber_alloc_t(0);
      p.Send(msg.substr(0, k));
      ber_len_t len = 0;
      errno = 0;
      // The bytes read so far stay in the element, in ber_hdr while the header is incomplete and
      // in the body buffer after that. The second call must therefore be given the same element.
      ASSERT_EQ(ber_get_next(sb, &len, ber), LBER_DEFAULT) << k;
      ASSERT_EQ(errno, EAGAIN) << k;
      p.Send(msg.substr(k));
      ber_tag_t tag = ber_get_next(sb, &len, ber);
      ASSERT_EQ(tag, LBER_SEQUENCE) << k;
      ber_int_t id = 0;
      char* dn = nullptr;
      // The outer header was consumed on receipt and the element starts at the body, so the format
      // has no opening brace for it.
      ASSERT_NE(ber_scanf(ber, "i{a", &id, &dn), LBER_ERROR);
      EXPECT_EQ(id, 5);
      EXPECT_STREQ(dn, "cn=x");
      free(dn);
      ber_free(ber, 1);
      ber_sockbuf_free(sb);
    }
  }
}

TEST(Sockbuf, MemoryBufferSplitAtEveryByte) {
  std::string msg = SampleMessage(300);
  // Both ends are included: at 0 the first call gets an empty buffer and uses nothing, and at the
  // full size it completes the message alone.
  for (size_t k = 0; k <= msg.size(); ++k) {
    BerElement* ber = ber_alloc_t(0);
    ber_len_t len = 0;
    ber_uint_t used = 0;
    std::string a = msg.substr(0, k), b = msg.substr(k);
    ber_tag_t tag = ber_get_next_buffer(a.data(), a.size(), &len, ber, &used);
    if (k < msg.size()) {
      ASSERT_EQ(tag, LBER_DEFAULT);
      ASSERT_EQ(used, k);
      tag = ber_get_next_buffer(b.data(), b.size(), &len, ber, &used);
      // The count covers the current call only, not the bytes taken by the earlier one.
      ASSERT_EQ(used, b.size());
    }
    ASSERT_EQ(tag, LBER_SEQUENCE) << k;
    // The length excludes the outer header, which is four bytes here because the content is 317
    // bytes long.
    EXPECT_EQ(len + 4, msg.size());
    ber_free(ber, 1);
  }
}

TEST(Sockbuf, LimitsAndMalformedHeaders) {
  // Maximum 100: a message of 101 content bytes fails at its header.
  {
    Pair p;
    Sockbuf* sb = ber_sockbuf_alloc();
    int fd = p.fds[0], max = 100;
    ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
    ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, &max);
    // 0x65 is 101, one above the limit, so the call fails before a body buffer is set up.
    p.Send(Unhex("3065") + std::string(101, 'a'));
    BerElement* ber = ber_alloc_t(0);
    ber_len_t len;
    errno = 0;
    EXPECT_EQ(ber_get_next(sb, &len, ber), LBER_DEFAULT);
    EXPECT_EQ(errno, EMSGSIZE);
    ber_free(ber, 1);
    ber_sockbuf_free(sb);
  }
  // The default cap refuses a four-gigabyte claim without allocating it;
  // the indefinite form and five length bytes are refused too.
  for (const char* hex : {"3084fffffff0", "3080", "308501000000000000"}) {
    Pair p;
    Sockbuf* sb = ber_sockbuf_alloc();
    int fd = p.fds[0];
    ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
    p.Send(Unhex(hex));
    BerElement* ber = ber_alloc_t(0);
    ber_len_t len;
    errno = 0;
    EXPECT_EQ(ber_get_next(sb, &len, ber), LBER_DEFAULT) << hex;
    // EAGAIN would tell a caller to wait for more data. The oversized claim gives EMSGSIZE and the
    // two malformed lengths give EPROTO.
    EXPECT_NE(errno, EAGAIN) << hex;
    ber_free(ber, 1);
    ber_sockbuf_free(sb);
  }
  // End of stream mid-body is not "would block".
  {
    Pair p;
    Sockbuf* sb = ber_sockbuf_alloc();
    int fd = p.fds[0];
    ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
    p.Send(Unhex("3005020101"));
    // The header promises five bytes and three arrive. Closing the writing side makes the next
    // read return 0, which is reported as ECONNRESET; with it open the result would be EAGAIN.
    shutdown(p.fds[1], SHUT_WR);
    BerElement* ber = ber_alloc_t(0);
    ber_len_t len;
    EXPECT_EQ(ber_get_next(sb, &len, ber), LBER_DEFAULT);
    EXPECT_EQ(errno, ECONNRESET);
    ber_free(ber, 1);
    ber_sockbuf_free(sb);
  }
}

TEST(Sockbuf, FlushToCopyDescriptorOnly) {
  Pair data, copy;
  Sockbuf* sb = ber_sockbuf_alloc();
  // The flush writes to the blocking ends, so the test reads from the non-blocking ones and an
  // empty socket answers -1 at once.
  int fd = data.fds[1], cfd = copy.fds[1];
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_COPYDESC, &cfd);
  // For the flag options only null or non-null matters, so this pointer is never followed.
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_TO_FILE_ONLY, reinterpret_cast<void*>(1));
  BerElement* w = der_alloc();
  ber_printf(w, "{i}", 3);
  // In this mode the result is the byte count of the write, here 30 03 02 01 03, whereas a normal
  // flush returns 0.
  EXPECT_EQ(ber_flush(sb, w, 0), 5);
  char buf[16];
  EXPECT_EQ(read(copy.fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(read(data.fds[0], buf, sizeof buf), -1);  // nothing on the data socket
  // Without the option the data goes to the descriptor.
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_TO_FILE_ONLY, nullptr);
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_TO_FILE, nullptr);
  ber_free(w, 1);
  w = der_alloc();
  ber_printf(w, "{i}", 4);
  // A successful flush with freeit set frees the element, so w must not be used or freed after
  // this.
  EXPECT_EQ(ber_flush(sb, w, 1), 0);
  EXPECT_EQ(read(data.fds[0], buf, sizeof buf), 5);
  // This frees the buffers but closes no descriptor; the Pair objects do that.
  ber_sockbuf_free(sb);
  EXPECT_EQ(ber_sockbuf_set_option(nullptr, LBER_SOCKBUF_OPT_DESC, &fd), -1);
}

}  // namespace
