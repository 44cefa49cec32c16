/*
 * These tests run the name layer from text to DER and back: parsing, writing, construction,
 * copying, comparison, the getters and the refusal of bad input. The table-driven tests take
 * expected results from testdata files, and helpers reduce a name to short strings (its text, or
 * its keywords with string types) so that a failure prints something readable. Functions under
 * test report their reason in the thread's error code, so many tests clear it before a call and
 * must read it before the next one. The converter hooks are shared by all tests; a test that
 * removes one puts it back before it checks its results.
 */
#include "security/lib/cert/name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"

namespace {

using namespace ks::cert::testing;

// "%XX" in table fields stands for the byte XX.
std::string Unpercent(const std::string& s) {
  // An escape is decoded only when two characters follow the percent sign: in "%4A" the test is 0
  // + 2 < 3 and the result is "J", while the "%4" that ends a string is copied as it stands. Two
  // characters that do not begin with a hex digit make std::stoi throw, so a literal percent sign
  // in a table has to be written as %25.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts at each blank-bar-blank, so a bar without blanks on both sides stays in its field. For "a |
// b" the bar is found at 1 and the next field starts at 1 + 3 = 4. A line without a separator
// still gives one field, which is why the tests may print row[0] before they know how many fields
// there are.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find(" | ", start);
    if (bar == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, bar - start));
    start = bar + 3;
  }
}

// The lines of a table in testdata/, without comments and blank lines.
std::vector<std::vector<std::string>> Table(const std::string& name) {
  // A file that cannot be opened gives no rows rather than an error, so each caller first asserts
  // a minimum row count; otherwise its loop would pass without testing anything.
  std::ifstream in(FixturePath(name));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(Split(line));
  }
  return rows;
}

// Puts the CERTName record into the same pool as the decoded content, so on failure freeing the
// pool releases both. Returns null when the decoder refuses the bytes.
NamePtr DecodeName(const SECItem& der) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* name = static_cast<CERTName*>(PORT_ArenaZAlloc(arena, sizeof(CERTName)));
  if (SEC_ASN1DecodeItem(arena, name, CERT_NameTemplate, &der) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  // The template fills only the RDNs. From here the name owns its pool, and CERT_DestroyName frees
  // the record with everything in it.
  name->arena = arena;
  return NamePtr(name);
}

// The subject of a fixture: a certificate's (.der) or a bare name (.bin).
Bytes SubjectOf(const std::string& fixture) {
  const Bytes file = Fixture(fixture);
  // A bare name is already the DER wanted; any other file is read as a certificate.
  if (fixture.size() > 4 && fixture.substr(fixture.size() - 4) == ".bin") return file;
  Pool pool = NewPool();
  CertParts parts;
  // Empty bytes stand for an unreadable certificate. Callers that assert the result is not empty
  // stop there.
  if (!ReadCert(pool.get(), file, &parts)) return {};
  return BytesOf(parts.subject);
}

// The keyword the text form uses for a tag. The "?" also covers the -1 that CERT_GetAVATag returns
// for an unknown type, so Kinds can print such names too.
std::string Keyword(SECOidTag tag) {
  switch (tag) {
    case OIDTAG_AVA_COMMON_NAME: return "CN";
    case OIDTAG_AVA_COUNTRY_NAME: return "C";
    case OIDTAG_AVA_LOCALITY: return "L";
    case OIDTAG_AVA_STATE_OR_PROVINCE: return "ST";
    case OIDTAG_AVA_ORGANIZATION_NAME: return "O";
    case OIDTAG_AVA_ORGANIZATIONAL_UNIT_NAME: return "OU";
    case OIDTAG_PKCS9_EMAIL_ADDRESS: return "E";
    case OIDTAG_RFC1274_UID: return "UID";
    case OIDTAG_RFC1274_MAIL: return "MAIL";
    default: return "?";
  }
}

// "C:19 O:19 CN:19": the AVAs in DER order with their string types.
std::string Kinds(const CERTName& name) {
  // RDN boundaries are not shown: one RDN with two AVAs prints the same as two RDNs with one each.
  // Both arrays are walked to their null terminator, so the name must have an RDN array, even if
  // it is empty.
  std::string s;
  for (CERTRDN** r = name.rdns; *r != nullptr; ++r) {
    for (CERTAVA** a = (*r)->avas; *a != nullptr; ++a) {
      if (!s.empty()) s += ' ';
      // The first byte of the value is its DER tag, printed in decimal: 0x13 appears as 19, a
      // PrintableString.
      s += Keyword(CERT_GetAVATag(*a)) + ":" + std::to_string((*a)->value.data[0]);
    }
  }
  return s;
}

// Gives the text, or "!" and the error number when the name cannot be written, so one string
// comparison covers both outcomes.
std::string TextOf(const CERTName* name) {
  Text t(CERT_NameToAscii(name));
  return t ? std::string(t.get()) : "!" + std::to_string(PORT_GetError());
}

// Each row holds an input text, the expected outcome and the expected Kinds string. The outcome is
// the canonical text, "!parse N" when parsing must fail with error N, or "!text N" when the text
// parses but the name cannot be written back.
TEST(NameText, CasesTable) {
  const auto rows = Table("name_text_cases.txt");
  ASSERT_GT(rows.size(), 30u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u) << row[0];
    const std::string input = Unpercent(row[0]);
    const std::string want = Unpercent(row[1]);
    SCOPED_TRACE("text: " + row[0]);
    // Without this, an error left by the previous row could pass for the one expected here.
    PORT_SetError(0);
    NamePtr name(CERT_AsciiToName(input.c_str()));
    // rfind with position 0 is a prefix test. "!parse " has 7 characters and "!text " has 6, hence
    // the offsets that leave just the error number.
    if (want.rfind("!parse ", 0) == 0) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(std::to_string(PORT_GetError()), want.substr(7));
      continue;
    }
    ASSERT_NE(name, nullptr) << PORT_GetError();
    EXPECT_EQ(Kinds(*name), row[2]);
    if (want.rfind("!text ", 0) == 0) {
      EXPECT_EQ(TextOf(name.get()), "!" + want.substr(6));
      continue;
    }
    const std::string text = TextOf(name.get());
    EXPECT_EQ(text, want);
    // The written text reads back to the same name.
    NamePtr again(CERT_AsciiToName(text.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CERT_CompareName(name.get(), again.get()), 0);
  }
}

// The four fields of a row are the fixture, the text expected from CERT_NameToAscii, the subject
// as the openssl command prints it, and what reading the text back gives. A "-" in either of the
// last two skips that check.
TEST(NameText, FixturesAgainstOpenSSL) {
  const auto rows = Table("names.txt");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u) << row[0];
    SCOPED_TRACE(row[0]);
    const Bytes der = SubjectOf(row[0]);
    ASSERT_FALSE(der.empty());
    NamePtr name = DecodeName(ItemOf(der));
    ASSERT_NE(name, nullptr);
    // Every name re-encodes to its own bytes.
    EXPECT_EQ(ToHex(Encode(name.get(), CERT_NameTemplate)), ToHex(der));

    const std::string text = TextOf(name.get());
    EXPECT_EQ(text, Unpercent(row[1]));
    // The openssl x509 command reads certificates, so a row whose fixture is a bare name needs "-"
    // here. The command must be installed, as a non-zero status fails the test.
    if (row[2] != "-") {
      int status = 0;
      std::string openssl = ks::cert::testing::Run("openssl x509 -inform DER -noout -subject -nameopt RFC2253 -in '" +
                                    FixturePath(row[0]) + "'",
                                &status);
      ASSERT_EQ(status, 0);
      while (!openssl.empty() && openssl.back() == '\n') openssl.pop_back();
      EXPECT_EQ(openssl, "subject=" + row[2]);
    }
    if (row[3] == "-") continue;
    NamePtr back(CERT_AsciiToName(text.c_str()));
    if (row[3] == "refused") {
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(PORT_GetError(), SECERR_INVALID_AVA);
      continue;
    }
    ASSERT_NE(back, nullptr);
    const Bytes again = Encode(back.get(), CERT_NameTemplate);
    // Reading back may change the encoding without changing the text. The parser gives every AVA
    // an RDN of its own, so a multi-valued RDN is split, and it never builds a UTF8String or
    // BMPString. Such rows must differ in bytes and still write the same text.
    if (row[3] == "same") {
      EXPECT_EQ(ToHex(again), ToHex(der));
    } else {
      EXPECT_NE(ToHex(again), ToHex(der));
      EXPECT_EQ(TextOf(back.get()), text);
    }
  }
}

TEST(NameText, RdnOrderIsReversedFromTheText) {
  NamePtr name(CERT_AsciiToName("CN=Joe, O=Acme, C=US"));
  ASSERT_NE(name, nullptr);
  const SECOidTag want[] = {OIDTAG_AVA_COUNTRY_NAME, OIDTAG_AVA_ORGANIZATION_NAME, OIDTAG_AVA_COMMON_NAME};
  // The null in avas[1] shows that each AVA got its own RDN, and the null in rdns[3] that nothing
  // follows the third.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(name->rdns[i], nullptr);
    ASSERT_NE(name->rdns[i]->avas[0], nullptr);
    EXPECT_EQ(name->rdns[i]->avas[1], nullptr);
    EXPECT_EQ(CERT_GetAVATag(name->rdns[i]->avas[0]), want[i]);
  }
  EXPECT_EQ(name->rdns[3], nullptr);
  // And the same bytes as OpenSSL's "/C=US/O=Acme/CN=Joe".
  EXPECT_EQ(ToHex(Encode(name.get(), CERT_NameTemplate)),
            "302a310b3009060355040613025553310d300b060355040a130441636d65310c300a06035504031303"
            "4a6f65");
}

TEST(NameText, UniversalStringAgreesWithIconv) {
  const std::string text = "CN=Z\xc3\xbcrich \xe4\xb8\xad";
  NamePtr name(CERT_AsciiToName(text.c_str()));
  ASSERT_NE(name, nullptr);
  const CERTAVA* ava = name->rdns[0]->avas[0];
  ASSERT_EQ(ava->value.data[0], CERT_AVA_UNIVERSAL_STRING);
  EXPECT_TRUE(CERT_IsAVAInUnicode(ava, OIDTAG_AVA_COMMON_NAME));
  // The value is still a UniversalString; the answer is false because of the tag passed in, as
  // e-mail is never written in that type.
  EXPECT_FALSE(CERT_IsAVAInUnicode(ava, OIDTAG_PKCS9_EMAIL_ADDRESS));
  // Skips the tag and a single length byte. The content is 8 characters of 4 bytes, 32 in all,
  // which is below 128 and so has a one-byte length.
  const Bytes content(ava->value.data + 2, ava->value.data + ava->value.len);
  ASSERT_EQ(content.size(), 8u * 4);
  EXPECT_EQ(Ucs4ToUtf8(content), text.substr(3));
  Text cn(CERT_GetCommonName(name.get()));
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(std::string(cn.get()), text.substr(3));
}

TEST(NameText, WithoutTheHookUniversalStringsAreRefused) {
  const Bytes der = Fixture("name_universal.bin");
  NamePtr fixture = DecodeName(ItemOf(der));
  ASSERT_NE(fixture, nullptr);
  // The calls run while the hook is out, and their results and error codes are saved. The hook
  // goes back before any check, so a failed check cannot leave later tests without it.
  RemoveUcs4Hook();
  NamePtr name(CERT_AsciiToName("CN=Z\xc3\xbcrich"));
  const int parseError = PORT_GetError();
  Text text(CERT_NameToAscii(fixture.get()));
  const int textError = PORT_GetError();
  Pool pool = NewPool();
  // "Joe" would fit a PrintableString, but type 28 asks for a conversion, so the missing hook
  // matters even for ASCII. Construction reports SECERR_INVALID_ARGS where the parser and the
  // writer report SECERR_INVALID_AVA.
  CERTAVA* ava = CERT_CreateAVA(pool.get(), OIDTAG_AVA_COMMON_NAME, CERT_AVA_UNIVERSAL_STRING, "Joe");
  const int createError = PORT_GetError();
  InstallUcs4Hook();
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(parseError, SECERR_INVALID_AVA);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(textError, SECERR_INVALID_AVA);
  EXPECT_EQ(ava, nullptr);
  EXPECT_EQ(createError, SECERR_INVALID_ARGS);
  // Printable names do not need it.
  RemoveUcs4Hook();
  NamePtr plain(CERT_AsciiToName("CN=Joe, C=US"));
  InstallUcs4Hook();
  EXPECT_NE(plain, nullptr);
}

TEST(NameText, LengthLimits) {
  struct Case {
    std::string keyword;
    size_t length;
    int error;  // 0: accepted
  };
  // Most kinds are tried at their limit and one character past it. The longer MAIL rows lie close
  // to CERT_MAX_AVA_TEXT (384) and far beyond it, and must give the same error as a value that is
  // only slightly too long.
  const Case cases[] = {
      {"CN", 64, 0},   {"CN", 65, SECERR_OUTPUT_LEN},  {"OU", 64, 0},   {"OU", 65, SECERR_OUTPUT_LEN},
      {"O", 64, 0},    {"O", 65, SECERR_OUTPUT_LEN},   {"ST", 128, 0},  {"ST", 129, SECERR_OUTPUT_LEN},
      {"L", 128, 0},   {"E", 128, 0},                  {"E", 129, SECERR_OUTPUT_LEN},
      {"UID", 256, 0}, {"UID", 257, SECERR_OUTPUT_LEN}, {"MAIL", 256, 0},
      {"MAIL", 383, SECERR_OUTPUT_LEN},                {"MAIL", 384, SECERR_OUTPUT_LEN},
      {"MAIL", 5000, SECERR_OUTPUT_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword + " " + std::to_string(c.length));
    // A run of the letter a needs no quotes or escapes, so an accepted text must be written back
    // exactly as it was given.
    const std::string text = c.keyword + "=" + std::string(c.length, 'a');
    PORT_SetError(0);
    NamePtr name(CERT_AsciiToName(text.c_str()));
    if (c.error == 0) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(TextOf(name.get()), text);
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(PORT_GetError(), c.error);
    }
  }
  // A quoted value counts its characters, not its escapes.
  const std::string quoted = "UID=\"" + std::string(256, 'x') + "\"";
  EXPECT_NE(NamePtr(CERT_AsciiToName(quoted.c_str())), nullptr);
  // A UniversalString value: at most four times the kind's limit after
  // conversion, so 64 characters of common name.
  std::string umlauts;
  // Each character is two bytes in UTF-8 but four in UCS-4, so 64 of them take 256 bytes, exactly
  // four times the limit of 64. One more makes 260 and is refused.
  for (int i = 0; i < 64; ++i) umlauts += "\xc3\xbc";
  EXPECT_NE(NamePtr(CERT_AsciiToName(("CN=" + umlauts).c_str())), nullptr);
  PORT_SetError(0);
  EXPECT_EQ(NamePtr(CERT_AsciiToName(("CN=" + umlauts + "\xc3\xbc").c_str())), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
}

TEST(NameText, OutputThatDoesNotFit) {
  // 256 double quotes are a valid mail value; escaped and quoted they need
  // 514 characters, more than one AVA may take.
  Pool pool = NewPool();
  CERTAVA* ava = CERT_CreateAVA(pool.get(), OIDTAG_RFC1274_MAIL, CERT_AVA_IA5_STRING, std::string(256, '"').c_str());
  ASSERT_NE(ava, nullptr);
  CERTRDN* rdn = CERT_CreateRDN(pool.get(), ava, nullptr);
  NamePtr name(CERT_CreateName(rdn, nullptr));
  ASSERT_NE(name, nullptr);
  PORT_SetError(0);
  EXPECT_EQ(Text(CERT_NameToAscii(name.get())), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);

  // EscapeAndQuote: exact fit, then one byte short.
  char buf[16];
  // The result is two outer quotes, the five characters and one backslash: 8 characters, and 9
  // bytes with the NUL. A buffer of 8 is therefore one short.
  EXPECT_EQ(CERT_RFC1485_EscapeAndQuote(buf, 9, "a\"b,c", 5), SEC_SUCCESS);  // "a\"b,c" and the NUL
  EXPECT_STREQ(buf, "\"a\\\"b,c\"");
  PORT_SetError(0);
  EXPECT_EQ(CERT_RFC1485_EscapeAndQuote(buf, 8, "a\"b,c", 5), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  // Nothing in "abc" needs quoting, so it takes 3 characters and the NUL.
  EXPECT_EQ(CERT_RFC1485_EscapeAndQuote(buf, 4, "abc", 3), SEC_SUCCESS);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(CERT_RFC1485_EscapeAndQuote(buf, 3, "abc", 3), SEC_FAILURE);
}

TEST(NameText, ValueHoldingNulIsNotWritten) {
  // A NUL inside a value would show a different, shorter name.
  const Bytes der = Hex("3011310f300d06035504031606 4a6f6500 6a70");
  // Guards the handwritten bytes: the outer length 0x11 plus its two header bytes makes 0x13. The
  // value is an IA5String of six bytes: "Joe", a NUL and "jp".
  ASSERT_EQ(der.size(), 0x13u);
  NamePtr name = DecodeName(ItemOf(der));
  ASSERT_NE(name, nullptr);
  PORT_SetError(0);
  EXPECT_EQ(Text(CERT_NameToAscii(name.get())), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_AVA);
}

TEST(NameText, ParseSingleAVA) {
  Pool pool = NewPool();
  const char text[] = "CN=Joe, O=Acme";
  const char* p = text;
  const char* end = text + std::strlen(text);
  CERTAVA* ava = CERT_ParseRFC1485AVA(pool.get(), &p, end, PR_FALSE);
  ASSERT_NE(ava, nullptr);
  // "CN=Joe" is 6 characters and the comma is the seventh. The blank before the O is left for the
  // next call.
  EXPECT_EQ(p, text + 7);
  // With the single-AVA flag the text must end after the value.
  p = text;
  PORT_SetError(0);
  EXPECT_EQ(CERT_ParseRFC1485AVA(pool.get(), &p, end, PR_TRUE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_AVA);
  // A refused parse leaves the caller's pointer where it was.
  EXPECT_EQ(p, text);
  // The end pointer bounds the text: "CN=Jo".
  p = text;
  ava = CERT_ParseRFC1485AVA(pool.get(), &p, text + 5, PR_TRUE);
  ASSERT_NE(ava, nullptr);
  EXPECT_EQ(ToHex(ava->value), "13024a6f");
}

TEST(Names, CreateAVARules) {
  Pool pool = NewPool();
  struct Case {
    SECOidTag tag;
    int type;
    std::string value;
    std::string der;  // "" when refused with SECERR_INVALID_ARGS
  };
  // The expected DER may be just the beginning of the value. An empty string marks a refusal.
  const Case cases[] = {
      {OIDTAG_AVA_COMMON_NAME, 19, "Joe", "13034a6f65"},
      {OIDTAG_AVA_COMMON_NAME, 20, "Joe", "14034a6f65"},
      {OIDTAG_PKCS9_EMAIL_ADDRESS, 22, "a@b", "1603614062"},
      {OIDTAG_AVA_COMMON_NAME, 28, "J\xc3\xbc", "1c080000004a000000fc"},
      {OIDTAG_AVA_COMMON_NAME, 12, "Joe", ""},             // UTF8String is not a type of the text form
      {OIDTAG_AVA_COMMON_NAME, 28, "\xff", ""},            // not UTF-8
      {OIDTAG_X509_SUBJECT_ALT_NAME, 19, "Joe", ""},       // not an attribute kind
      {static_cast<SECOidTag>(9999), 19, "Joe", ""},
      {OIDTAG_AVA_COUNTRY_NAME, 19, "USA", ""},            // longer than the kind allows
      {OIDTAG_RFC1274_UID, 19, std::string(256, 'u'), "138201 00" + std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 8) + " type " + std::to_string(c.type));
    PORT_SetError(0);
    CERTAVA* ava = CERT_CreateAVA(pool.get(), c.tag, c.type, c.value.c_str());
    if (c.der.empty()) {
      EXPECT_EQ(ava, nullptr);
      EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
      continue;
    }
    ASSERT_NE(ava, nullptr);
    EXPECT_EQ(CERT_GetAVATag(ava), c.tag);
    // Compares only as many bytes as the row gives. For the 256-character uid these are the tag 13
    // and the long-form length 82 01 00 (0x0100 = 256), without the content. Passing the expected
    // text through Hex and ToHex removes the blank in it.
    EXPECT_EQ(ToHex(ava->value).substr(0, Hex(c.der).size() * 2), ToHex(Hex(c.der)));
  }
}

TEST(Names, CompareAndCopy) {
  Pool pool = NewPool();
  CERTAVA* printable = CERT_CreateAVA(pool.get(), OIDTAG_AVA_COMMON_NAME, 19, "Joe");
  CERTAVA* t61 = CERT_CreateAVA(pool.get(), OIDTAG_AVA_COMMON_NAME, 20, "Joe");
  CERTAVA* org = CERT_CreateAVA(pool.get(), OIDTAG_AVA_ORGANIZATION_NAME, 19, "Joe");
  ASSERT_TRUE(printable && t61 && org);
  // Equal values, different string types; equal values, different types.
  EXPECT_NE(CERT_CompareAVA(printable, t61), 0);
  EXPECT_NE(CERT_CompareAVA(printable, org), 0);
  EXPECT_EQ(CERT_CompareAVA(printable, CERT_CopyAVA(pool.get(), printable)), 0);

  CERTRDN* one = CERT_CreateRDN(pool.get(), printable, nullptr);
  CERTRDN* two = CERT_CreateRDN(pool.get(), printable, org, nullptr);
  // The count decides before any content: the first AVAs are equal, but one has a single AVA and
  // two has a second.
  EXPECT_EQ(CERT_CompareRDN(one, two), -1);
  EXPECT_EQ(CERT_CompareRDN(two, one), 1);
  // Starts with a null array, so the first CERT_AddAVA has to create it and the second has to grow
  // it.
  CERTRDN grown{};
  ASSERT_EQ(CERT_AddAVA(pool.get(), &grown, printable), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddAVA(pool.get(), &grown, org), SEC_SUCCESS);
  EXPECT_EQ(CERT_CompareRDN(&grown, two), 0);

  NamePtr a(CERT_CreateName(one, two, nullptr));
  NamePtr b(CERT_AsciiToName("CN=Joe"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(CERT_CompareName(b.get(), a.get()), -1);
  EXPECT_EQ(CERT_CompareName(a.get(), b.get()), 1);
  // Made in the name's own pool because CERT_AddRDN stores the pointer itself, as the check on
  // rdns[2] shows, so the RDN must live as long as the name.
  CERTRDN* three = CERT_CreateRDN(a->arena, org, nullptr);
  ASSERT_EQ(CERT_AddRDN(a.get(), three), SEC_SUCCESS);
  EXPECT_EQ(a->rdns[2], three);
  EXPECT_EQ(a->rdns[3], nullptr);

  // A copy into a record of the caller's, whose own earlier pool is freed.
  CERTName copy{};
  copy.arena = PORT_NewArena(2048);
  ASSERT_EQ(CERT_CopyName(pool.get(), &copy, a.get()), SEC_SUCCESS);
  // The copy now shares the pool that the Pool guard frees. The record must therefore not go to
  // CERT_DestroyName, which would free that pool a first time.
  EXPECT_EQ(copy.arena, pool.get());
  EXPECT_EQ(CERT_CompareName(&copy, a.get()), 0);
  // The AVAs are duplicated, not shared, so the copy does not depend on the source's pool.
  EXPECT_NE(copy.rdns[0]->avas[0], a->rdns[0]->avas[0]);
  EXPECT_EQ(ToHex(Encode(&copy, CERT_NameTemplate)), ToHex(Encode(a.get(), CERT_NameTemplate)));
  // Copying again into the same pool keeps the pool.
  ASSERT_EQ(CERT_CopyName(pool.get(), &copy, b.get()), SEC_SUCCESS);
  EXPECT_EQ(CERT_CompareName(&copy, b.get()), 0);
  // A name that lives in its own pool cannot take a copy into another one:
  // destroying it first would free the record being written.
  PORT_SetError(0);
  EXPECT_EQ(CERT_CopyName(pool.get(), b.get(), a.get()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  // The refusal comes before anything is destroyed, so the destination still holds its old name.
  EXPECT_EQ(TextOf(b.get()), "CN=Joe");

  // Destroy clears the record; a null name is accepted.
  CERTName owned{};
  // The new pool has no other owner, so CERT_DestroyName is what frees it. The record itself is on
  // the stack, outside the pool, which is why its fields can still be read afterwards.
  ASSERT_EQ(CERT_CopyName(PORT_NewArena(2048), &owned, b.get()), SEC_SUCCESS);
  CERT_DestroyName(&owned);
  EXPECT_EQ(owned.arena, nullptr);
  EXPECT_EQ(owned.rdns, nullptr);
  CERT_DestroyName(nullptr);
}

TEST(Names, Getters) {
  // The encoding is a temporary that is gone after this statement, so the decoded name has to keep
  // its own copies in its pool for the getters below.
  NamePtr basic = DecodeName(ItemOf(SubjectOf("name_basic.der")));
  NamePtr rfc1274 = DecodeName(ItemOf(SubjectOf("name_rfc1274.der")));
  ASSERT_TRUE(basic && rfc1274);
  struct Case {
    char* (*get)(const CERTName*);
    const CERTName* name;
    const char* want;  // null: none
  };
  // A null in the last column means that the name has no such attribute, and the getter must then
  // return null rather than an empty string.
  const Case cases[] = {
      {CERT_GetCommonName, basic.get(), "Joe"},
      {CERT_GetCountryName, basic.get(), "US"},
      {CERT_GetLocalityName, basic.get(), "Mountain View"},
      {CERT_GetStateName, basic.get(), "California"},
      {CERT_GetOrgName, basic.get(), "Acme"},
      {CERT_GetOrgUnitName, basic.get(), "Dev"},
      {CERT_GetCertEmailAddress, basic.get(), "joe@example.com"},
      {CERT_GetCertUid, basic.get(), nullptr},
      {CERT_GetCertUid, rfc1274.get(), "jdoe"},
      {CERT_GetCertEmailAddress, rfc1274.get(), "joe.doe@example.com"},
      {CERT_GetOrgName, rfc1274.get(), nullptr},
  };
  for (const Case& c : cases) {
    Text got(c.get(c.name));
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr) << c.want;
      EXPECT_STREQ(got.get(), c.want);
    }
  }
  Text fixed(CERT_FixupEmailAddr("Joe@EXAMPLE.Com"));
  EXPECT_STREQ(fixed.get(), "joe@example.com");
  EXPECT_EQ(CERT_FixupEmailAddr(nullptr), nullptr);
}

TEST(Names, AVATagAndValues) {
  Pool pool = NewPool();
  CERTAVA unknown{};
  EXPECT_EQ(CERT_GetAVATag(&unknown), static_cast<SECOidTag>(-1));
  const Bytes oid = Hex("2a0304");
  unknown.type = ItemOf(oid);
  EXPECT_EQ(CERT_GetAVATag(&unknown), static_cast<SECOidTag>(-1));

  constexpr int kDecoderError = -1;  // whatever the decoder says
  struct Case {
    std::string der;
    std::string text;  // the text read
    int error = 0;     // a refusal: the error it sets (kDecoderError: not checked)
  };
  using namespace std::string_literals;
  // Rows without a third field expect success. The s suffix keeps the NUL in the "J" row, which a
  // plain literal would lose. The literal ending in "A" is split because a hex escape takes every
  // hex digit after it, and A is one.
  const Case cases[] = {
      {"13034a6f65", "Joe"},
      {"14034a6f65", "Joe"},
      {"16034a6f65", "Joe"},
      {"1c080000004a000000fc", "J\xc3\xbc"},
      {"0c034a6f65", "Joe"},
      {"0c08e282ac20f09f9982", "\xe2\x82\xac \xf0\x9f\x99\x82"},  // three- and four-byte characters
      {"0c00", ""},
      {"1e04004a006f", "Jo"},
      {"1e0600fc4e2d0041", "\xc3\xbc\xe4\xb8\xad" "A"},
      {"1e00", ""},
      {"0c024a00", "J\0"s},  // a NUL is read; the getters and the text form refuse it
      // Not UTF-8: a stray continuation byte, a cut character, an overlong
      // slash, a surrogate, a code point past U+10FFFF, a byte never used.
      {"0c024a80", "", SECERR_INVALID_AVA},
      {"0c024ae2", "", SECERR_INVALID_AVA},
      {"0c02c0af", "", SECERR_INVALID_AVA},
      {"0c03eda080", "", SECERR_INVALID_AVA},
      {"0c04f4908080", "", SECERR_INVALID_AVA},
      {"0c01ff", "", SECERR_INVALID_AVA},
      // BMPStrings cut in a character, or holding a surrogate (not UCS-2).
      {"1e03004a00", "", SECERR_INVALID_AVA},
      {"1e01ff", "", SECERR_INVALID_AVA},
      {"1e02d83d", "", SECERR_INVALID_AVA},
      {"13054a6f65", "", kDecoderError},  // truncated
      {"1c03000000", "", kDecoderError},  // not whole UCS-4 characters
      {"1a034a6f65", "", kDecoderError},  // VisibleString: not a type of names
      {"", "", kDecoderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = Hex(c.der);
    const SECItem item = ItemOf(der);
    PORT_SetError(0);
    SECItem* text = CERT_DecodeAVAValue(&item);
    if (c.error != 0) {
      EXPECT_EQ(text, nullptr);
      if (c.error != kDecoderError) {
        EXPECT_EQ(PORT_GetError(), c.error);
      }
      // In the expected case there is nothing to free. EXPECT does not stop the loop, so this
      // releases an item that was returned by mistake.
      SECITEM_FreeItem(text, PR_TRUE);
      continue;
    }
    ASSERT_NE(text, nullptr);
    // Built from the length rather than up to the first NUL, so the row with a NUL inside compares
    // both of its bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text->data), text->len), c.text);
    // The terminator lies just past the counted length, even for an empty value.
    EXPECT_EQ(text->data[text->len], 0);
    SECITEM_FreeItem(text, PR_TRUE);
  }
}

// A BMPString goes through the UCS-2 converter as a UniversalString goes
// through the UCS-4 one: without it the value has no text.
TEST(Names, WithoutTheUcs2HookBmpStringsAreRefused) {
  NamePtr name = DecodeName(ItemOf(SubjectOf("name_bmp.der")));
  ASSERT_NE(name, nullptr);
  // Only the UCS-2 hook is taken out. As in the UCS-4 test, results are saved and the hook is
  // restored before the checks.
  RemoveUcs2Hook();
  Text org(CERT_GetOrgName(name.get()));
  Text text(CERT_NameToAscii(name.get()));
  const int textError = PORT_GetError();
  InstallUcs2Hook();
  EXPECT_EQ(org, nullptr);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(textError, SECERR_INVALID_AVA);
  // Reading the same name again shows that the earlier nulls came from the missing hook and not
  // from the fixture.
  Text again(CERT_GetOrgName(name.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again.get(), "Caf\xc3\xa9 M\xc3\xbcller");
}

// Every cut of a real name, and lengths that claim more than there is,
// fail cleanly (ASan and LSan watch the rest).
TEST(Names, DamagedEncodingsAreRefused) {
  for (const char* fixture : {"name_basic.der", "name_multivalue.der", "name_universal.bin"}) {
    const Bytes der = SubjectOf(fixture);
    ASSERT_FALSE(der.empty());
    // Tries every proper prefix, from no bytes at all to all but the last one.
    for (size_t cut = 0; cut < der.size(); ++cut) {
      const Bytes part(der.begin(), der.begin() + static_cast<long>(cut));
      EXPECT_EQ(DecodeName(ItemOf(part)), nullptr) << fixture << " cut at " << cut;
    }
    Bytes longer = der;
    // Byte 1 is the outer length. In short form the name now claims one byte more than follows. In
    // long form it is the count of length bytes, so 81 90 31 becomes 82 90 31 and the 31 is read
    // as part of a length of 0x9031, or 36913.
    longer[1] = static_cast<unsigned char>(longer[1] + 1);
    EXPECT_EQ(DecodeName(ItemOf(longer)), nullptr) << fixture;
  }
}

}  // namespace
