// Trust words and their letter text.
#include "security/lib/cert/trust.h"

#include <gtest/gtest.h>

#include <string>

#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

using ks::cert::testing::Text;

std::string Encode(const CERTCertTrust& t) {
  Text text(CERT_EncodeTrustString(&t));
  return text ? std::string(text.get()) : std::string("(null)");
}

TEST(TrustString, DecodesAndEncodesBack) {
  struct Case {
    const char* text;
    CERTCertTrust trust;
    const char* encoded;  // what the decoded words encode to
  };
  const Case cases[] = {
      {"C,,", {24, 0, 0}, "C,,"},
      {"P,c,T", {3, 8, 136}, "P,c,T"},
      {"", {0, 0, 0}, ",,"},
      {"p,p,p", {1, 1, 1}, "p,p,p"},
      {"CT,Pu,w", {152, 67, 4}, "CT,Pu,w"},
      {"c,,,,u", {8, 0, 64}, "c,,u"},  // commas after the third stay on it
      {"cC", {24, 0, 0}, "C,,"},       // c is implied by C
      {"pP", {3, 0, 0}, "P,,"},
      {",,u", {0, 0, 64}, ",,u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CERTCertTrust t{99, 99, 99};
    ASSERT_EQ(SEC_SUCCESS, CERT_DecodeTrustString(&t, c.text));
    EXPECT_EQ(c.trust.sslFlags, t.sslFlags);
    EXPECT_EQ(c.trust.emailFlags, t.emailFlags);
    EXPECT_EQ(c.trust.objectSigningFlags, t.objectSigningFlags);
    EXPECT_EQ(c.encoded, Encode(t));
  }
}

TEST(TrustString, EncodesEveryLetterInItsOrder) {
  struct Case {
    unsigned int word;
    const char* text;
  };
  const Case cases[] = {
      {536, "CG"},           // valid CA, trusted CA, step-up
      {32, ""},              // built-in has no letter
      {1024, ""},            // protected object signing has no letter
      {8, "c"},
      {8 | 128, "T"},
      {1, "p"},
      {0x3FF, "CTPuwIG"},    // every lettered bit: c and p are implied
      {TRUST_VALID_PEER | TRUST_VALID_CA | TRUST_FLAG_I, "cpI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(std::string(c.text) + ",,", Encode(CERTCertTrust{c.word, 0, 0}));
    EXPECT_EQ(",," + std::string(c.text), Encode(CERTCertTrust{0, 0, c.word}));
  }
  EXPECT_EQ(nullptr, CERT_EncodeTrustString(nullptr));
}

TEST(TrustString, RefusesOtherCharactersKeepingWhatWasRead) {
  struct Case {
    const char* text;
    CERTCertTrust kept;
  };
  const Case cases[] = {
      {"C,x,", {24, 0, 0}},
      {"G", {0, 0, 0}},  // encode-only letters are not read back
      {"I", {0, 0, 0}},
      {"C ,", {24, 0, 0}},
      {"c,p,P;", {8, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CERTCertTrust t{};
    PORT_SetError(0);
    EXPECT_EQ(SEC_FAILURE, CERT_DecodeTrustString(&t, c.text));
    EXPECT_EQ(SECERR_INVALID_ARGS, PORT_GetError());
    EXPECT_EQ(c.kept.sslFlags, t.sslFlags);
    EXPECT_EQ(c.kept.emailFlags, t.emailFlags);
    EXPECT_EQ(c.kept.objectSigningFlags, t.objectSigningFlags);
  }
  CERTCertTrust t{};
  EXPECT_EQ(SEC_FAILURE, CERT_DecodeTrustString(&t, nullptr));
  EXPECT_EQ(SEC_FAILURE, CERT_DecodeTrustString(nullptr, "C"));
}

}  // namespace
