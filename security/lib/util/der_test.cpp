/*
 * Checks the one-shot encoder, the integer helpers and the time conversions against fixed byte
 * strings and outside tools. Times are compared with the system's date command, and a certificate
 * that openssl extracts from the system bundle is taken apart by the template engine and rebuilt
 * by the older encoder. Small shared helpers print bytes as hex, wrap a text as an item, run a
 * shell command and own a pool. The library's error code outlives a call, so the tests clear it
 * before a call whose error they check.
 */
#include "security/lib/util/der.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/util/asn1_test_templates.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/printable.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", p[i]);
    s += buf;
  }
  return s;
}
std::string Hex(const SECItem& item) { return Hex(item.data, item.len); }

// The item borrows the caller's characters, so it must not be freed or written through. Its length
// leaves out the terminator.
SECItem Text(const char* text) {
  return SECItem{0, reinterpret_cast<unsigned char*>(const_cast<char*>(text)), static_cast<unsigned int>(std::strlen(text))};
}

// Returns what the command prints, without trailing line ends. A command that cannot start or
// prints nothing gives an empty string, and the exit status is dropped, so callers must notice bad
// output themselves; std::stoll throws on an empty string.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Frees the pool when the test body is left, including through a failed ASSERT, which returns
// early.
struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;

// Texts against the system's date command (GNU date, UTC) and the runtime's
// implode. `iso` is the same moment for date -d.
TEST(DerTimes, ParseAgreesWithDateAndRuntime) {
  // Two-digit years from 70 on mean 19xx and lower ones 20xx, hence 69 is 2069 and 70 is 1970. An
  // offset is subtracted to reach UTC: 1972-02-29 00:00 at +2359 is 1972-02-28 00:01 UTC. 2000 has
  // a February 29 and 2100 has none.
  struct Case {
    const char* text;
    bool generalized;
    const char* iso;
  } cases[] = {
      {"991231235959Z", false, "1999-12-31 23:59:59Z"},
      {"000101000000Z", false, "2000-01-01 00:00:00Z"},
      {"700101000000Z", false, "1970-01-01 00:00:00Z"},
      {"0001010000Z", false, "2000-01-01 00:00:00Z"},
      {"000101000000+0100", false, "2000-01-01 00:00:00+01:00"},
      {"000101000000-0130", false, "2000-01-01 00:00:00-01:30"},
      {"000229120000Z", false, "2000-02-29 12:00:00Z"},
      {"000301000000Z", false, "2000-03-01 00:00:00Z"},
      {"040229235959Z", false, "2004-02-29 23:59:59Z"},
      {"720229000000+2359", false, "1972-02-29 00:00:00+23:59"},
      {"690228235959Z", false, "2069-02-28 23:59:59Z"},
      {"680229101010Z", false, "2068-02-29 10:10:10Z"},
      {"380119031408Z", false, "2038-01-19 03:14:08Z"},
      {"19700101000000Z", true, "1970-01-01 00:00:00Z"},
      {"20000229120000Z", true, "2000-02-29 12:00:00Z"},
      {"21000228235959Z", true, "2100-02-28 23:59:59Z"},
      {"21000301000000Z", true, "2100-03-01 00:00:00Z"},
      {"19000101000000Z", true, "1900-01-01 00:00:00Z"},
      {"20380119031408Z", true, "2038-01-19 03:14:08Z"},
      {"99991231235959Z", true, "9999-12-31 23:59:59Z"},
      {"20240229235959+0530", true, "2024-02-29 23:59:59+05:30"},
      {"202402292359Z", true, "2024-02-29 23:59:00Z"},
  };
  for (const Case& c : cases) {
    PRTime t = 0;
    SECItem item = Text(c.text);
    ASSERT_EQ(c.generalized ? DER_GeneralizedTimeToTime(&t, &item) : DER_UTCTimeToTime(&t, &item), SEC_SUCCESS)
        << c.text;
    const long long expected = std::stoll(RunCommand(std::string("date -u -d '") + c.iso + "' +%s"));
    EXPECT_EQ(t, expected * PR_USEC_PER_SEC) << c.text;
    // DER_AsciiToTime reads the form with two-digit years, so the GeneralizedTime rows skip it.
    if (!c.generalized) {
      PRTime viaText = 0;
      ASSERT_EQ(DER_AsciiToTime(&viaText, c.text), SEC_SUCCESS);
      EXPECT_EQ(viaText, t);
    }
    // The runtime's implode of the same fields agrees.
    PRExplodedTime e;
    PR_ExplodeTime(t, PR_GMTParameters, &e);
    EXPECT_EQ(PR_ImplodeTime(&e), t);
  }
}

// The texts carry faults such as month 13, day 0, hour 24, minute or second 60, an offset of 24
// hours or 60 minutes, an offset cut short, no zone, or a letter among the digits.
TEST(DerTimes, BadTextsAreInvalid) {
  for (const char* text : {"001301000000Z", "000100000000Z", "000101240000Z", "000101006000Z", "000101000060Z",
                           "0001", "", "00010100000X", "000101000000", "000101000000+2400", "000101000000+0060",
                           "000101000000+01", "a00101000000Z"}) {
    PRTime t = 0;
    SECItem item = Text(text);
    // Cleared so that the code left by the previous text cannot satisfy the check below.
    PORT_SetError(0);
    EXPECT_EQ(DER_UTCTimeToTime(&t, &item), SEC_FAILURE) << text;
    EXPECT_EQ(PORT_GetError(), SECERR_INVALID_TIME) << text;
  }
  // The item's length bounds the text even when more bytes follow.
  char text[] = "000101000000Z";
  // 12 characters end just before the Z, so the text has no zone even though the Z follows in
  // memory.
  SECItem shortItem = {0, reinterpret_cast<unsigned char*>(text), 12};
  PRTime t;
  EXPECT_EQ(DER_UTCTimeToTime(&t, &shortItem), SEC_FAILURE);
  SECItem gen = Text("2000010100");
  EXPECT_EQ(DER_GeneralizedTimeToTime(&t, &gen), SEC_FAILURE);
}

TEST(DerTimes, WritingAgreesWithDate) {
  // The moments include the epoch, two leap days (951825600 is noon on 2000-02-29, 1709251199 the
  // last second of 2024-02-29) and 2147483648, one more than a signed 32-bit count of seconds can
  // hold.
  for (long long seconds : {0LL, 946684800LL, 951825600LL, 1709251199LL, 2147483648LL, 3155760000LL}) {
    SECItem utc = {}, gen = {};
    ASSERT_EQ(DER_TimeToUTCTime(&utc, seconds * PR_USEC_PER_SEC), SEC_SUCCESS);
    ASSERT_EQ(DER_TimeToGeneralizedTime(&gen, seconds * PR_USEC_PER_SEC), SEC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utc.data), utc.len),
              RunCommand("date -u -d @" + std::to_string(seconds) + " +%y%m%d%H%M%SZ"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gen.data), gen.len),
              RunCommand("date -u -d @" + std::to_string(seconds) + " +%Y%m%d%H%M%SZ"));
    SECITEM_FreeItem(&utc, PR_FALSE);
    SECITEM_FreeItem(&gen, PR_FALSE);
  }
  SECItem item = {};
  ASSERT_EQ(DER_TimeToUTCTime(&item, 946684800LL * PR_USEC_PER_SEC), SEC_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.len), "000101000000Z");
  SECITEM_FreeItem(&item, PR_FALSE);
  EXPECT_EQ(DER_TimeToUTCTime(&item, -1), SEC_FAILURE);  // 1969
}

TEST(DerTimes, Formatting) {
  char* text = CERT_UTCTime2FormattedAscii(0, "%a %b %d %H:%M:%S %Y");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970");
  PORT_Free(text);
  text = CERT_GenTime2FormattedAscii(951825600LL * PR_USEC_PER_SEC, "%Y-%m-%d");
  EXPECT_STREQ(text, "2000-02-29");
  PORT_Free(text);
  SECItem item = Text("000101000000Z");
  text = DER_UTCTimeToAscii(&item);
  EXPECT_STREQ(text, "Sat Jan 01 00:00:00 2000");
  PORT_Free(text);
  text = DER_UTCDayToAscii(&item);
  EXPECT_STREQ(text, "Sat Jan 01, 2000");
  PORT_Free(text);
  // Month 13 does not parse, so both functions return null and there is nothing to free.
  SECItem bad = Text("001301000000Z");
  EXPECT_EQ(DER_UTCTimeToAscii(&bad), nullptr);
  EXPECT_EQ(DER_UTCDayToAscii(&bad), nullptr);
}

TEST(DerValidity, CreateCopyDestroy) {
  CERTValidity* v = CERT_CreateValidity(0, 946684800LL * PR_USEC_PER_SEC);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v->notBefore.data), v->notBefore.len), "700101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v->notAfter.data), v->notAfter.len), "000101000000Z");
  EXPECT_EQ(CERT_CreateValidity(-1, 0), nullptr);

  // Both encoders agree on the validity record.
  Pool pool(PORT_NewArena(2048));
  SECItem der = {};
  ASSERT_EQ(DER_Encode(pool.get(), &der, CERTValidityTemplate, v), SEC_SUCCESS);
  SECItem* viaTemplates = SEC_ASN1EncodeItem(pool.get(), nullptr, v, CERT_ValidityTemplate);
  ASSERT_NE(viaTemplates, nullptr);
  EXPECT_EQ(Hex(der), Hex(*viaTemplates));
  // Each date takes 2 header bytes and 13 characters, so the length is 2 * 15 = 30 = 0x1e; 17 is
  // the UTCTime tag.
  EXPECT_EQ(Hex(der).substr(0, 8), "30 1e 17");

  CERTValidity copy = {};
  copy.arena = PORT_NewArena(2048);  // replaced (and freed) by the copy
  // Belongs to the copy once CERT_CopyValidity succeeds and is freed through CERT_DestroyValidity,
  // so the test does not free it directly.
  PLArenaPool* target = PORT_NewArena(2048);
  ASSERT_EQ(CERT_CopyValidity(target, &copy, v), SEC_SUCCESS);
  EXPECT_EQ(copy.arena, target);
  EXPECT_EQ(SECITEM_CompareItem(&copy.notAfter, &v->notAfter), 0);
  // Copying again into the pool it already has keeps the pool.
  ASSERT_EQ(CERT_CopyValidity(target, &copy, v), SEC_SUCCESS);
  EXPECT_EQ(SECITEM_CompareItem(&copy.notBefore, &v->notBefore), 0);
  CERT_DestroyValidity(&copy);
  // A record inside its own pool cannot be given another pool.
  PLArenaPool* other = PORT_NewArena(2048);
  // Freeing the old pool for the switch would free v itself. The refusal leaves v intact and
  // `other` with the caller, so the two are released separately below.
  EXPECT_EQ(CERT_CopyValidity(other, v, v), SEC_FAILURE);
  PORT_FreeArena(other, PR_FALSE);
  CERT_DestroyValidity(v);
  CERT_DestroyValidity(nullptr);
  CERTValidity empty = {};
  CERT_DestroyValidity(&empty);
}

TEST(DerIntegers, SetAndGet) {
  Pool pool(PORT_NewArena(2048));
  struct SetCase {
    int32_t value;
    const char* hex;
  } signedCases[] = {{0, "00"}, {127, "7f"}, {128, "00 80"}, {-128, "80"}, {-129, "ff 7f"}, {32767, "7f ff"},
                     {32768, "00 80 00"}, {-8388608, "80 00 00"}, {8388608, "00 80 00 00"}, {INT32_MIN, "80 00 00 00"}};
  for (const SetCase& c : signedCases) {
    SECItem item = {};
    ASSERT_EQ(DER_SetInteger(pool.get(), &item, c.value), SEC_SUCCESS);
    EXPECT_EQ(Hex(item), c.hex) << c.value;
  }
  struct USetCase {
    uint32_t value;
    const char* hex;
  } unsignedCases[] = {{0, "00"}, {127, "7f"}, {128, "00 80"}, {32767, "7f ff"}, {32768, "00 80 00"},
                       {0x7fffff, "7f ff ff"}, {0x800000, "00 80 00 00"}, {0x80000000u, "00 80 00 00 00"},
                       {0xffffffffu, "00 ff ff ff ff"}};
  for (const USetCase& c : unsignedCases) {
    SECItem item = {};
    ASSERT_EQ(DER_SetUInteger(pool.get(), &item, c.value), SEC_SUCCESS);
    EXPECT_EQ(Hex(item), c.hex) << c.value;
  }
  auto get = [](std::vector<unsigned char> bytes) {
    SECItem item = {0, bytes.data(), static_cast<unsigned int>(bytes.size())};
    return DER_GetInteger(&item);
  };
  auto uget = [](std::vector<unsigned char> bytes) {
    SECItem item = {0, bytes.data(), static_cast<unsigned int>(bytes.size())};
    return DER_GetUInteger(&item);
  };
  EXPECT_EQ(get({0x01, 0x00}), 256);
  EXPECT_EQ(get({0xff}), 255);
  EXPECT_EQ(get({}), 0);
  PORT_SetError(0);
  // After four bytes the value is 0x7fffffff and a fifth would overflow it, so the result
  // saturates at the positive end. With 80 in front, the value read so far has the sign bit set
  // and saturates at INT32_MIN.
  EXPECT_EQ(get({0x7f, 0xff, 0xff, 0xff, 0xff}), INT32_MAX);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  EXPECT_EQ(get({0x80, 0x00, 0x00, 0x00, 0x00}), INT32_MIN);
  PORT_SetError(0);
  EXPECT_EQ(uget({0x80}), 0u);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  // Five bytes fit when the first is zero, because the overflow check looks at the value so far.
  // With 01 in front that value is 0x1000000 before the last byte, and the result saturates.
  EXPECT_EQ(uget({0x00, 0x80, 0x00, 0x00, 0x00}), 0x80000000u);
  EXPECT_EQ(uget({0x01, 0x00, 0x00, 0x00, 0x00}), UINT32_MAX);
  EXPECT_EQ(uget({}), 0u);
}

TEST(DerEncoder, HeadersAndLengths) {
  unsigned char buf[8];
  unsigned char* end = DER_StoreHeader(buf, ASN1T_SEQUENCE, 300);
  EXPECT_EQ(Hex(buf, end - buf), "30 82 01 2c");
  end = DER_StoreHeader(buf, ASN1T_OCTET_STRING, 127);
  EXPECT_EQ(Hex(buf, end - buf), "04 7f");
  // The smallest length that needs four length bytes.
  end = DER_StoreHeader(buf, ASN1T_OCTET_STRING, 0x1000000);
  EXPECT_EQ(Hex(buf, end - buf), "04 84 01 00 00 00");
  EXPECT_EQ(DER_LengthLength(127), 1);
  EXPECT_EQ(DER_LengthLength(128), 2);
  EXPECT_EQ(DER_LengthLength(255), 2);
  EXPECT_EQ(DER_LengthLength(256), 3);
  EXPECT_EQ(DER_LengthLength(0xffffff), 4);
  EXPECT_EQ(DER_LengthLength(0x1000000), 5);
}

// Must keep the field order and types of the layout the template's offsets were taken from,
// because DER_Encode reads fields by offset and cannot notice a mismatch.
struct DigestInfo {
  PLArenaPool* arena;
  SECAlgorithmID digestAlgorithm;
  SECItem digest;
};

TEST(DerEncoder, DigestInfo) {
  Pool pool(PORT_NewArena(2048));
  DigestInfo info = {};
  ASSERT_EQ(SECOID_SetAlgorithmID(pool.get(), &info.digestAlgorithm, OIDTAG_SHA1, nullptr), SEC_SUCCESS);
  unsigned char digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(i);
  info.digest = {0, digest, 20};
  SECItem der = {};
  ASSERT_EQ(DER_Encode(pool.get(), &der, SGNDigestInfoTemplate, &info), SEC_SUCCESS);
  // The algorithm holds 7 bytes of OID and 2 of NULL, which make 11 with its header. The digest
  // adds 2 + 20, so the outer length is 33 = 0x21. The NULL appears although null parameters were
  // passed.
  EXPECT_EQ(Hex(der), "30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14 " + Hex(digest, 20));
}

// The signed-data template puts a real certificate back together from its
// parts.
TEST(DerEncoder, SignedDataRebuildsACertificate) {
  // openssl takes the first certificate of the bundle. base64 lets the binary pass through
  // RunCommand, which reads text and would lose bytes after a zero.
  const std::string pem = RunCommand("openssl x509 -in /etc/ssl/certs/ca-certificates.crt -outform DER | base64 -w0");
  ASSERT_FALSE(pem.empty());
  unsigned int len = 0;
  unsigned char* der = ATOB_AsciiToData(pem.c_str(), &len);
  ASSERT_NE(der, nullptr);
  Pool pool(PORT_NewArena(2048));
  ks::sec::testing::Certificate cert = {};
  ASSERT_EQ(SEC_ASN1Decode(pool.get(), &cert, ks::sec::testing::kCertificateTemplate, reinterpret_cast<char*>(der),
                           static_cast<long>(len)),
            SEC_SUCCESS);
  // Same order as the layout behind CERTSignedDataTemplate. derTbs goes in as a complete encoding,
  // and the signature keeps the length in bits that the decoder gave it.
  struct {
    SECItem data;
    SECAlgorithmID signatureAlgorithm;
    SECItem signature;
  } signedData = {cert.derTbs, {cert.signatureAlgorithm.algorithm, cert.signatureAlgorithm.parameters}, cert.signature};
  SECItem out = {};
  ASSERT_EQ(DER_Encode(pool.get(), &out, CERTSignedDataTemplate, &signedData), SEC_SUCCESS);
  EXPECT_EQ(Hex(out), Hex(der, len));
  PORT_Free(der);
}

struct ArrayRecord {
  SECItem** items;
  SECAlgorithmID** ids;
  SECItem* optionalPointer;
  SECItem tagged;
  SECItem wrapped;
};

TEST(DerEncoder, ArraysPointersAndTags) {
  // One row per feature: an array of plain items, a SET of records through sub, an optional
  // pointer, an implicit tag and an explicit tag. The tagged rows name their real kind in arg,
  // since a context-specific kind does not tell what the field holds.
  static const DERTemplate kArrayTemplate[] = {
      {ASN1T_SEQUENCE, 0, nullptr, sizeof(ArrayRecord)},
      {DERT_ARRAY | ASN1T_INTEGER, offsetof(ArrayRecord, items), nullptr, 0},
      {DERT_ARRAY | ASN1T_SET, offsetof(ArrayRecord, ids), SECAlgorithmIDTemplate, 0},
      {DERT_OPTIONAL | DERT_POINTER | ASN1T_OCTET_STRING, offsetof(ArrayRecord, optionalPointer), nullptr, 0},
      {DERT_OPTIONAL | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(ArrayRecord, tagged), nullptr, ASN1T_OCTET_STRING},
      {DERT_EXPLICIT | ASN1T_CONTEXT_SPECIFIC | 2, offsetof(ArrayRecord, wrapped), nullptr, ASN1T_INTEGER},
      {0, 0, nullptr, 0}};
  Pool pool(PORT_NewArena(2048));
  unsigned char one = 1, two = 2;
  SECItem a = {0, &one, 1}, b = {0, &two, 1};
  SECItem* items[] = {&a, &b, nullptr};
  SECAlgorithmID md5 = {};
  ASSERT_EQ(SECOID_SetAlgorithmID(pool.get(), &md5, OIDTAG_MD5, nullptr), SEC_SUCCESS);
  SECAlgorithmID* ids[] = {&md5, nullptr};
  ArrayRecord r = {items, ids, nullptr, {}, a};
  SECItem der = {};
  ASSERT_EQ(DER_Encode(pool.get(), &der, kArrayTemplate, &r), SEC_SUCCESS);
  // 8 bytes of INTEGERs, 16 of SET and 5 of explicit tag make 29 = 0x1d. The INTEGER array is
  // wrapped in a header with the elements' own tag, 02 06, around two elements of 3 bytes.
  EXPECT_EQ(Hex(der),
            "30 1d 02 06 02 01 01 02 01 02 31 0e 30 0c 06 08 2a 86 48 86 f7 0d 02 05 05 00 a2 03 02 01 01");
  r.optionalPointer = &b;
  r.tagged = b;
  // The optional rows now add 04 01 02 and 81 01 02, so the length grows by 6 to 35 = 0x23. The
  // implicit tag 81 replaces 04, while the explicit a2 wraps a full INTEGER.
  ASSERT_EQ(DER_Encode(pool.get(), &der, kArrayTemplate, &r), SEC_SUCCESS);
  EXPECT_EQ(Hex(der), "30 23 02 06 02 01 01 02 01 02 31 0e 30 0c 06 08 2a 86 48 86 f7 0d 02 05 05 00 04 01 02 81 01 "
                      "02 a2 03 02 01 01");
}

// Dates of either form: the whole encoding an ANY row keeps becomes the text
// with its form in the type, and reads as the form says.
TEST(DerTimeChoice, EncodingsOfBothForms) {
  struct Case {
    std::vector<unsigned char> der;
    bool ok;
    int64_t seconds;  // since 1970, when ok
  };
  auto enc = [](unsigned char tag, const std::string& text) {
    std::vector<unsigned char> v{tag, static_cast<unsigned char>(text.size())};
    v.insert(v.end(), text.begin(), text.end());
    return v;
  };
  // The first two rows are one second apart, across the end of 2049, where the form changes from
  // UTCTime to GeneralizedTime.
  const Case cases[] = {
      {enc(0x17, "491231235959Z"), true, 2524607999},
      {enc(0x18, "20500101000000Z"), true, 2524608000},
      {enc(0x18, "20510101000000Z"), true, 2556144000},
      {enc(0x18, "19691231235959Z"), true, -1},
      {enc(0x17, "700101000000Z"), true, 0},
      // GeneralizedTime text under the UTCTime tag, and the other way round.
      {enc(0x17, "20500101000000Z"), false, 0},
      {enc(0x18, "500101000000Z"), false, 0},
      {enc(0x04, "500101000000Z"), false, 0},        // not a time
      {{0x17, 0x0e, '5', '0'}, false, 0},             // length past the item
      {{0x18, 0x81, 0x01, '2'}, false, 0},            // long length form
      {{0x17}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.der.data(), c.der.size()));
    std::vector<unsigned char> bytes = c.der;
    SECItem item{0, bytes.data(), static_cast<unsigned>(bytes.size())};
    PRTime t = 0;
    // The second call relies on the type and bare text the first one leaves, so it runs only after
    // success.
    const bool ok = DER_TimeChoiceFromEncoding(&item) == SEC_SUCCESS && DER_DecodeTimeChoice(&t, &item) == SEC_SUCCESS;
    EXPECT_EQ(ok, c.ok);
    if (c.ok && ok) {
      EXPECT_EQ(t, c.seconds * PR_USEC_PER_SEC);
      // The type must equal the tag byte, since it alone records the form once the header is gone.
      EXPECT_EQ(item.type, c.der[0]);
    }
  }
}

// A validity of a UTCTime and a GeneralizedTime decodes, keeps its forms
// through a copy and encodes back to the same bytes.
TEST(DerTimeChoice, ValidityRoundTrip) {
  // A UTCTime element of 2 + 13 bytes and a GeneralizedTime element of 2 + 15 make 32 = 0x20.
  std::vector<unsigned char> der = {0x30, 0x20, 0x17, 0x0d};
  for (char ch : std::string("260101000000Z")) der.push_back(static_cast<unsigned char>(ch));
  der.push_back(0x18);
  der.push_back(0x0f);
  for (char ch : std::string("20510101000000Z")) der.push_back(static_cast<unsigned char>(ch));
  Pool pool(PORT_NewArena(2048));
  CERTValidity v = {};
  SECItem in{0, der.data(), static_cast<unsigned>(der.size())};
  ASSERT_EQ(SEC_ASN1DecodeItem(pool.get(), &v, CERT_ValidityTemplate, &in), SEC_SUCCESS);
  // Decoding leaves tag, length and text in each item. This strips them to the text and sets the
  // type that reading and encoding depend on.
  ASSERT_EQ(DER_TimeChoiceFromEncoding(&v.notBefore), SEC_SUCCESS);
  ASSERT_EQ(DER_TimeChoiceFromEncoding(&v.notAfter), SEC_SUCCESS);
  PRTime notAfter = 0;
  ASSERT_EQ(DER_DecodeTimeChoice(&notAfter, &v.notAfter), SEC_SUCCESS);
  EXPECT_EQ(notAfter, 2556144000LL * PR_USEC_PER_SEC);

  CERTValidity copy = {};
  // The copy starts without a pool, so there is none to free, and it then shares the one `pool`
  // owns. CERT_DestroyValidity must not be called on it, or that pool would be freed twice.
  ASSERT_EQ(CERT_CopyValidity(pool.get(), &copy, &v), SEC_SUCCESS);
  SECItem* out = SEC_ASN1EncodeItem(pool.get(), nullptr, &copy, CERT_ValidityTemplate);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Hex(*out), Hex(der.data(), der.size()));
}

}  // namespace
