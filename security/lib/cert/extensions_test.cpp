// Extensions of OpenSSL-made certificates: every codec decodes the value and
// gives back the same bytes; the builder makes what OpenSSL makes; the
// derived values (comment, key-usage check, URLs) and the codecs' errors.
#include "security/lib/cert/extensions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/lib/cert/certificate.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using namespace ks::cert::testing;

using ks::cert::CertDeleter;
using CertPtr = std::unique_ptr<CERTCertificate, CertDeleter>;

// The DER bytes live in a local buffer that is gone when this returns, so the decoded certificate
// must not point into it. PR_TRUE asks the decoder for its own copy.
CertPtr Load(const std::string& name) {
  int status = 0;
  const std::string out = Run("openssl x509 -in '" + FixturePath(name) + "' -outform DER", &status);
  // A failed command is only recorded here, because the ASSERT macros cannot be used in a function
  // that returns a value. Callers test the pointer instead and stop there.
  EXPECT_EQ(status, 0);
  Bytes der(out.begin(), out.end());
  SECItem item = ItemOf(der);
  return CertPtr(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
}

// The extension's value as the certificate carries it (OpenSSL's bytes).
Bytes ValueOf(const CERTCertificate* cert, SECOidTag tag) {
  // A missing extension is recorded as a failure with its tag and gives empty bytes, so a caller
  // that goes on to compare must first rule out an empty result.
  SECItem value{};
  EXPECT_EQ(CERT_FindCertExtension(cert, tag, &value), SEC_SUCCESS) << tag;
  Bytes out = BytesOf(value);
  // The item itself is on the stack, so PR_FALSE frees its buffer and not the item. The bytes have
  // to be taken out before this line.
  SECITEM_FreeItem(&value, PR_FALSE);
  return out;
}

// Decodes with the codec, encodes again, and gives the bytes.
using RoundTrip = Bytes (*)(PLArenaPool* pool, const SECItem& value);

// Like the other codecs below, this returns empty bytes when either step fails. The table test has
// already checked that the expected value is not empty, so a failure shows up there as unequal
// bytes and needs no error path of its own.
Bytes AuthKeyID(PLArenaPool* pool, const SECItem& value) {
  CERTAuthKeyID* aki = CERT_DecodeAuthKeyID(pool, &value);
  SECItem out{};
  if (aki == nullptr || CERT_EncodeAuthKeyID(pool, aki, &out) != SEC_SUCCESS) return {};
  return BytesOf(out);
}
Bytes BasicConstraints(PLArenaPool* pool, const SECItem& value) {
  // This decoder fills a struct of the caller's, so only the encoder needs the pool.
  CERTBasicConstraints bc{};
  SECItem out{};
  if (CERT_DecodeBasicConstraintValue(&bc, &value) != SEC_SUCCESS ||
      CERT_EncodeBasicConstraintValue(pool, &bc, &out) != SEC_SUCCESS) {
    return {};
  }
  return BytesOf(out);
}
Bytes DistributionPoints(PLArenaPool* pool, const SECItem& value) {
  CERTCrlDistributionPoints* points = CERT_DecodeCRLDistributionPoints(pool, &value);
  SECItem out{};
  if (points == nullptr || CERT_EncodeCRLDistributionPoints(pool, points, &out) != SEC_SUCCESS) return {};
  return BytesOf(out);
}
Bytes UsagePeriod(PLArenaPool* pool, const SECItem& value) {
  CERTPrivKeyUsagePeriod* period = CERT_DecodePrivKeyUsagePeriodExtension(pool, &value);
  SECItem out{};
  if (period == nullptr || CERT_EncodePublicKeyUsagePeriod(pool, period, &out) != SEC_SUCCESS) return {};
  return BytesOf(out);
}
Bytes AltNames(PLArenaPool* pool, const SECItem& value) {
  CERTGeneralName* names = CERT_DecodeAltNameExtension(pool, &value);
  SECItem out{};
  if (names == nullptr || CERT_EncodeAltNameExtension(pool, names, &out) != SEC_SUCCESS) return {};
  return BytesOf(out);
}
// The decoder takes no pool, and its result must be given back with the matching destroy call.
// Encoding goes straight through the ASN.1 template and has to come before that call, as it reads
// the decoded structure.
Bytes Policies(PLArenaPool*, const SECItem& value) {
  CERTCertificatePolicies* policies = CERT_DecodeCertificatePoliciesExtension(&value);
  if (policies == nullptr) return {};
  Bytes out = Encode(policies, CERT_CertificatePoliciesTemplate);
  CERT_DestroyCertificatePoliciesExtension(policies);
  return out;
}
Bytes OidSequence(PLArenaPool*, const SECItem& value) {
  CERTOidSequence* seq = CERT_DecodeOidSequence(&value);
  if (seq == nullptr) return {};
  Bytes out = Encode(seq, CERT_OidSeqTemplate);
  CERT_DestroyOidSequence(seq);
  return out;
}
Bytes IA5(PLArenaPool* pool, const SECItem& value) {
  SECItem text{};
  if (SEC_ASN1DecodeItem(pool, &text, SEC_IA5StringTemplate, &value) != SEC_SUCCESS) return {};
  // The decoded text is counted, while the encoder takes a C string, so the copy supplies the
  // terminator. Text with a zero byte inside would be cut there and fail the comparison.
  std::string s(reinterpret_cast<const char*>(text.data), text.len);
  SECItem out{};
  if (CERT_EncodeIA5TypeExtension(pool, s.c_str(), &out) != SEC_SUCCESS) return {};
  return BytesOf(out);
}

TEST(ExtensionCodecs, DecodeAndEncodeGiveOpenSSLsBytes) {
  struct Case {
    const char* cert;
    SECOidTag tag;
    RoundTrip roundTrip;
  };
  const Case cases[] = {
      {"ee_ext.pem", OIDTAG_X509_AUTH_KEY_ID, AuthKeyID},          // key ID
      {"ee_dsa.pem", OIDTAG_X509_AUTH_KEY_ID, AuthKeyID},          // issuer and serial
      {"pathlen.pem", OIDTAG_X509_AUTH_KEY_ID, AuthKeyID},         // all three
      {"pathlen.pem", OIDTAG_X509_BASIC_CONSTRAINTS, BasicConstraints},
      {"ca_rsa.pem", OIDTAG_X509_BASIC_CONSTRAINTS, BasicConstraints},
      {"known_crit.pem", OIDTAG_X509_BASIC_CONSTRAINTS, BasicConstraints},  // not a CA: empty
      {"ee_ext.pem", OIDTAG_X509_CRL_DIST_POINTS, DistributionPoints},
      {"ee_ext.pem", OIDTAG_X509_PRIVATE_KEY_USAGE_PERIOD, UsagePeriod},
      {"ee_ext.pem", OIDTAG_X509_SUBJECT_ALT_NAME, AltNames},
      {"ee_dsa.pem", OIDTAG_X509_SUBJECT_ALT_NAME, AltNames},
      {"ee_ext.pem", OIDTAG_X509_CERTIFICATE_POLICIES, Policies},
      {"ee_ext.pem", OIDTAG_X509_EXT_KEY_USAGE, OidSequence},
      {"ee_ext.pem", OIDTAG_MAKER_CERT_EXT_BASE_URL, IA5},
      {"ee_ext.pem", OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME, IA5},
      {"ee_dsa.pem", OIDTAG_MAKER_CERT_EXT_COMMENT, IA5},
  };
  for (const Case& c : cases) {
    // Several rows use the same certificate, so a failure is labelled with both the file and the
    // tag.
    SCOPED_TRACE(std::string(c.cert) + " " + std::to_string(c.tag));
    CertPtr cert = Load(c.cert);
    ASSERT_NE(cert, nullptr);
    const Bytes value = ValueOf(cert.get(), c.tag);
    // Without this check an empty value would equal the empty bytes a failing codec returns, and
    // the row would pass.
    ASSERT_FALSE(value.empty());
    // The pool is made anew for a row, so what one codec allocates is released before the next
    // row. The item made next only refers to the bytes of value, which outlive the call.
    Pool pool = NewPool();
    SECItem item = ItemOf(value);
    EXPECT_EQ(ToHex(c.roundTrip(pool.get(), item)), ToHex(value));
  }
}

TEST(ExtensionCodecs, DecodedValues) {
  CertPtr ee = Load("ee_ext.pem");
  CertPtr dsa = Load("ee_dsa.pem");
  CertPtr pathlen = Load("pathlen.pem");
  CertPtr ca = Load("ca_rsa.pem");
  ASSERT_TRUE(ee && dsa && pathlen && ca);

  CERTBasicConstraints bc{};
  ASSERT_EQ(CERT_FindBasicConstraintExten(pathlen.get(), &bc), SEC_SUCCESS);
  EXPECT_EQ(bc.isCA, 1);
  EXPECT_EQ(bc.pathLenConstraint, 2);
  // bc still holds the path length 2 from the certificate before, so this also shows that an
  // absent path length is written as the unlimited value and not left as it was.
  ASSERT_EQ(CERT_FindBasicConstraintExten(ca.get(), &bc), SEC_SUCCESS);
  EXPECT_EQ(bc.pathLenConstraint, CERT_UNLIMITED_PATH_CONSTRAINT);
  // The error code outlasts successful calls, so it is cleared to make sure the code read below
  // comes from this lookup.
  PORT_SetError(0);
  EXPECT_EQ(CERT_FindBasicConstraintExten(ee.get(), &bc), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_EXTENSION_NOT_FOUND);

  CERTAuthKeyID* byKey = CERT_FindAuthKeyIDExten(ee.get());
  ASSERT_NE(byKey, nullptr);
  // This is the link from a certificate to its issuer: the key ID it names is the subject key ID
  // of the CA certificate. In this form the issuer name stays null, while the other certificate
  // below identifies its issuer by name and serial number.
  EXPECT_EQ(BytesOf(byKey->keyID), BytesOf(ca->subjectKeyID));
  EXPECT_EQ(byKey->authCertIssuer, nullptr);
  CERTAuthKeyID* byName = CERT_FindAuthKeyIDExten(dsa.get());
  ASSERT_NE(byName, nullptr);
  ASSERT_NE(byName->authCertIssuer, nullptr);
  EXPECT_EQ(byName->authCertIssuer->type, certDirectoryName);
  EXPECT_EQ(ToHex(byName->authCertSerialNumber), "02");

  CERTCrlDistributionPoints* points = CERT_FindCRLDistributionPoints(ee.get());
  ASSERT_NE(points, nullptr);
  // The array ends with a null pointer. Entry 0 must be there before entry 1 may be read, and the
  // null at entry 1 shows that there is exactly one point.
  ASSERT_NE(points->distPoints[0], nullptr);
  EXPECT_EQ(points->distPoints[1], nullptr);
  EXPECT_EQ(points->distPoints[0]->distPointType, generalName);
  const CERTGeneralName* uri = points->distPoints[0]->distPoint.fullName;
  ASSERT_EQ(uri->type, certURI);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(uri->name.other.data), uri->name.other.len),
            "http://crl.example.net/ca.crl");

  SECItem ski{};
  ASSERT_EQ(CERT_FindSubjectKeyIDExten(ee.get(), &ski), SEC_SUCCESS);
  EXPECT_EQ(BytesOf(ski), BytesOf(ee->subjectKeyID));
  SECITEM_FreeItem(&ski, PR_FALSE);
  SECItem usage{};
  ASSERT_EQ(CERT_FindKeyUsageExtension(ee.get(), &usage), SEC_SUCCESS);
  // The length of a decoded bit string counts bits, not bytes. 0xA0 is 1010 0000, so bits 0
  // (digitalSignature) and 2 (keyEncipherment) are set, and the string ends after bit 2, which
  // makes 3 bits in one byte.
  EXPECT_EQ(usage.len, 3u);  // bits
  EXPECT_EQ(usage.data[0], 0xA0);
  SECITEM_FreeItem(&usage, PR_FALSE);
  EXPECT_TRUE(CERT_GovtApprovedBitSet(ee.get()));
  EXPECT_FALSE(CERT_GovtApprovedBitSet(ca.get()));
}

TEST(ExtensionCodecs, RefusedValues) {
  Pool pool = NewPool();
  // A path length on a non-CA.
  const Bytes pathOnly = Hex("30 03 02 01 02");
  // The bytes are a SEQUENCE of 3 bytes that holds only the INTEGER 2. The CA flag is left out and
  // so takes its default of false, which makes the path length meaningless.
  SECItem item = ItemOf(pathOnly);
  CERTBasicConstraints bc{};
  PORT_SetError(0);
  EXPECT_EQ(CERT_DecodeBasicConstraintValue(&bc, &item), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  SECItem out{};
  // The encoder refuses the same combination, here not a CA with path length 3, but reports an
  // invalid value where the decoder reports bad DER.
  bc = CERTBasicConstraints{0, 3};
  EXPECT_EQ(CERT_EncodeBasicConstraintValue(pool.get(), &bc, &out), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_EXTENSION_VALUE_INVALID);
  // An issuer without a serial number (and the reverse).
  CERTAuthKeyID aki{};
  unsigned char serial = 5;
  // Only the serial number is set; the issuer stays null from the initialization above. The two
  // fields identify a certificate together, so one alone is refused.
  aki.authCertSerialNumber = SECItem{0, &serial, 1};
  EXPECT_EQ(CERT_EncodeAuthKeyID(pool.get(), &aki, &out), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_EXTENSION_VALUE_INVALID);
  // Every cut of a value is refused and nothing is read beyond it.
  CertPtr ee = Load("ee_ext.pem");
  ASSERT_NE(ee, nullptr);
  for (SECOidTag tag : {OIDTAG_X509_AUTH_KEY_ID, OIDTAG_X509_CRL_DIST_POINTS, OIDTAG_X509_SUBJECT_ALT_NAME,
                        OIDTAG_X509_CERTIFICATE_POLICIES, OIDTAG_X509_EXT_KEY_USAGE}) {
    const Bytes value = ValueOf(ee.get(), tag);
    // The lengths run from 1 to one less than the whole. The full value is left out because it is
    // valid and would decode.
    for (size_t n = 1; n < value.size(); ++n) {
      // The cut gets a buffer of its own instead of a shorter view of value. A read past its end
      // then leaves the allocation, where a memory checker can notice it.
      Bytes cut(value.begin(), value.begin() + static_cast<long>(n));
      SECItem c = ItemOf(cut);
      Pool p = NewPool();
      // All five decoders run on a cut, whichever extension it came from, but a refusal is
      // demanded only of the decoder for that extension. The others may find a valid element of
      // their own kind, and for them the run only exercises the reading of damaged input.
      EXPECT_EQ(CERT_DecodeAuthKeyID(p.get(), &c) != nullptr && tag == OIDTAG_X509_AUTH_KEY_ID, false) << n;
      EXPECT_EQ(CERT_DecodeCRLDistributionPoints(p.get(), &c) != nullptr && tag == OIDTAG_X509_CRL_DIST_POINTS,
                false);
      EXPECT_EQ(CERT_DecodeAltNameExtension(p.get(), &c) != nullptr && tag == OIDTAG_X509_SUBJECT_ALT_NAME, false);
      CERTCertificatePolicies* pol = CERT_DecodeCertificatePoliciesExtension(&c);
      EXPECT_EQ(pol != nullptr && tag == OIDTAG_X509_CERTIFICATE_POLICIES, false);
      // A refused cut leaves a null pointer here and in the OID sequence below, so this loop
      // relies on both destroy functions accepting null.
      CERT_DestroyCertificatePoliciesExtension(pol);
      CERTOidSequence* seq = CERT_DecodeOidSequence(&c);
      EXPECT_EQ(seq != nullptr && tag == OIDTAG_X509_EXT_KEY_USAGE, false);
      CERT_DestroyOidSequence(seq);
    }
  }
}

TEST(ExtensionFinding, CriticalOnlyWithFF) {
  const Bytes unknownOid = Hex("2a 03 04");  // 1.2.3.4
  // BER takes any nonzero byte as true, while DER allows only 0xFF. An extension flagged with 0x01
  // therefore counts as not critical.
  unsigned char ber = 0x01, der = 0xFF;
  CERTCertExtension soft{ItemOf(unknownOid), SECItem{0, &ber, 1}, {}};
  CERTCertExtension hard{ItemOf(unknownOid), SECItem{0, &der, 1}, {}};
  // Extension lists are arrays of pointers ended by null, so even a list of one needs the second
  // entry.
  CERTCertExtension* softList[] = {&soft, nullptr};
  CERTCertExtension* hardList[] = {&hard, nullptr};
  EXPECT_FALSE(cert_HasCriticalExtension(softList));
  EXPECT_FALSE(cert_HasUnknownCriticalExten(softList));
  EXPECT_TRUE(cert_HasCriticalExtension(hardList));
  EXPECT_TRUE(cert_HasUnknownCriticalExten(hardList));
  // A null list is a certificate without extensions and has nothing critical in it.
  EXPECT_FALSE(cert_HasCriticalExtension(nullptr));

  CertPtr known = Load("known_crit.pem");
  CertPtr ee = Load("ee_ext.pem");
  ASSERT_TRUE(known && ee);
  PRBool critical = PR_FALSE;
  ASSERT_EQ(CERT_GetExtenCriticality(known->extensions, OIDTAG_X509_KEY_USAGE, &critical), SEC_SUCCESS);
  EXPECT_TRUE(critical);
  // critical is still true from the certificate before, so the false read below shows that the
  // call writes the flag in both cases.
  ASSERT_EQ(CERT_GetExtenCriticality(ee->extensions, OIDTAG_X509_KEY_USAGE, &critical), SEC_SUCCESS);
  EXPECT_FALSE(critical);
  PORT_SetError(0);
  // An absent extension is a failure with its own error code, not an answer of "not critical", so
  // callers must look at the status before the flag.
  EXPECT_EQ(CERT_GetExtenCriticality(ee->extensions, OIDTAG_X509_NAME_CONSTRAINTS, &critical), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_EXTENSION_NOT_FOUND);
  EXPECT_EQ(cert_FindExtension(ee->extensions, OIDTAG_X509_NAME_CONSTRAINTS, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_EXTENSION_NOT_FOUND);
}

TEST(ExtensionDerived, CheckCertUsage) {
  struct Case {
    const char* cert;
    unsigned char required;
    int error;  // 0: passes
  };
  // A key usage restricts only when it is critical. The usage of ee_ext.pem is 0xA0, which lacks
  // data encipherment (bit 3, 0x10), and yet that row passes. A certificate that has no key usage
  // passes for whatever is required.
  const Case cases[] = {
      {"known_crit.pem", KEY_USAGE_DIGITAL_SIGNATURE, 0},
      {"known_crit.pem", KEY_USAGE_KEY_ENCIPHERMENT, SECERR_CERT_USAGES_INVALID},  // critical
      {"ee_ext.pem", KEY_USAGE_DATA_ENCIPHERMENT, 0},                              // not critical
      {"ca_dsa.pem", KEY_USAGE_KEY_AGREEMENT, 0},                                  // no key usage
      {"v1_md5.pem", KEY_USAGE_KEY_AGREEMENT, 0},                                  // no extensions
  };
  for (const Case& c : cases) {
    CertPtr cert = Load(c.cert);
    ASSERT_NE(cert, nullptr);
    // Cleared after loading, since decoding may leave a code behind. The passing rows expect 0 and
    // so also show that a successful check sets no error.
    PORT_SetError(0);
    EXPECT_EQ(CERT_CheckCertUsage(cert.get(), c.required), c.error == 0 ? SEC_SUCCESS : SEC_FAILURE) << c.cert;
    EXPECT_EQ(PORT_GetError(), c.error) << c.cert;
  }
}

TEST(ExtensionDerived, URLs) {
  CertPtr ee = Load("ee_ext.pem");
  ASSERT_NE(ee, nullptr);
  Text joined(CERT_FindCertURLExtension(ee.get(), OIDTAG_MAKER_CERT_EXT_REVOCATION_URL, 0));
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined.get(), "http://www.example.net/revoke.cgi?");
  Text alone(CERT_FindCertURLExtension(ee.get(), OIDTAG_MAKER_CERT_EXT_CA_POLICY_URL, 0));
  ASSERT_NE(alone, nullptr);
  EXPECT_STREQ(alone.get(), "https://policy.example/");
  // An extension the certificate lacks gives null, not the base URL alone.
  EXPECT_EQ(CERT_FindCertURLExtension(ee.get(), OIDTAG_MAKER_CERT_EXT_CA_REVOCATION_URL, 0), nullptr);
  Text server(CERT_FindKSStringExtension(ee.get(), OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME));
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(server.get(), "www.example.net");
}

// The newlines are part of the expected text. The first two lines have 48 characters each, so a
// change in where lines are broken needs a change here.
constexpr const char* kBrokenComment =
    "This certificate was issued for testing only. It\n"
    "carries no assurance of any kind; it must not be\n"
    "relied upon by anyone.";

TEST(ExtensionDerived, CommentFromUserNoticeElseCommentExtension) {
  // The two certificates reach the same text by different ways: ee_ext.pem has certificate
  // policies, and ee_dsa.pem has a comment extension. A certificate that offers neither gives
  // null.
  for (const char* name : {"ee_ext.pem", "ee_dsa.pem"}) {
    CertPtr cert = Load(name);
    ASSERT_NE(cert, nullptr);
    Text comment(CERT_GetCertCommentString(cert.get()));
    ASSERT_NE(comment, nullptr) << name;
    EXPECT_STREQ(comment.get(), kBrokenComment) << name;
  }
  CertPtr none = Load("ca_rsa.pem");
  EXPECT_EQ(CERT_GetCertCommentString(none.get()), nullptr);
}

// The result has to outlive this call, so it is copied with its terminator into PORT_Alloc memory;
// a pointer into the local string would dangle. For organization "Org" and number 1 it is "Org
// #1", 7 bytes in all. The argument is the test's call counter.
char* NoticeText(char* org, unsigned long number, void* arg) {
  ++*static_cast<int*>(arg);
  const std::string text = std::string(org) + " #" + std::to_string(number);
  char* out = static_cast<char*>(PORT_Alloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

TEST(ExtensionDerived, UserNoticeThroughThePolicyStringHook) {
  // SEQUENCE { noticeRef { IA5String "Org", { 1, 2 } }, VisibleString "Shown" }
  const Bytes notice = Hex("30 16 30 0d 16 03 4f 72 67 30 06 02 01 01 02 01 02 1a 05 53 68 6f 77 6e");
  SECItem item = ItemOf(notice);
  CERTUserNotice* decoded = CERT_DecodeUserNotice(&item);
  ASSERT_NE(decoded, nullptr);
  // The organization is kept as content bytes alone, while the display text checked below keeps
  // its tag and length (1a 05). The display text may be one of several string types, and only the
  // tag tells which.
  EXPECT_EQ(ToHex(decoded->noticeReference.organization), "4f7267");
  ASSERT_NE(decoded->noticeReference.noticeNumbers, nullptr);
  EXPECT_EQ(ToHex(*decoded->noticeReference.noticeNumbers[1]), "02");
  EXPECT_EQ(ToHex(decoded->displayText), "1a0553686f776e");
  CERT_DestroyUserNotice(decoded);
  int calls = 0;
  // The hook is global state, and it holds the address of a local counter. It must be taken out
  // again before this test ends, or a later comment lookup would write to a dead stack frame.
  CERT_SetCAPolicyStringCallback(NoticeText, &calls);
  // The hook is consulted through the comment of a certificate whose policy
  // carries this notice; build one with the extension builder.
  Pool pool = NewPool();
  auto* cert = static_cast<CERTCertificate*>(PORT_ArenaZAlloc(pool.get(), sizeof(CERTCertificate)));
  // The builder is started with the certificate alone, so the pool has to be set in it first. The
  // zeroed memory means that it starts without extensions or a version, and it is released with
  // the pool.
  cert->arena = pool.get();
  // certificatePolicies { policyInformation { user-notice policy, { { userNotice qualifier, notice } } } }
  const Bytes policy = Hex("30 35 30 33 06 0b 60 86 48 01 86 f8 45 01 07 01 01 30 24 30 22 06 08 2b 06 01 05 05 07 02 02");
  // The prefix ends where the qualifier's notice belongs, and its lengths already count the 24
  // bytes appended here. The innermost 0x22 is 34, the 10 bytes of the qualifier's OID and the 24
  // of the notice; the outermost 0x35 is 53, and the whole value has 55 bytes.
  Bytes value = policy;
  value.insert(value.end(), notice.begin(), notice.end());
  CERTExtensionBuilder* b = CERT_StartCertExtensions(cert);
  ASSERT_NE(b, nullptr);
  SECItem v = ItemOf(value);
  ASSERT_EQ(CERT_AddExtension(b, OIDTAG_X509_CERTIFICATE_POLICIES, &v, PR_FALSE, PR_TRUE), SEC_SUCCESS);
  ASSERT_EQ(CERT_FinishExtensions(b), SEC_SUCCESS);
  Text comment(CERT_GetCertCommentString(cert));
  CERT_SetCAPolicyStringCallback(nullptr, nullptr);
  ASSERT_NE(comment, nullptr);
  // The hook is called once for each notice number, 1 and then 2, and the answers are joined with
  // a newline. They take the place of the notice's own text "Shown".
  EXPECT_STREQ(comment.get(), "Org #1\nOrg #2");
  EXPECT_EQ(calls, 2);
  Text shown(CERT_GetCertCommentString(cert));  // without the hook: the visible text
  ASSERT_NE(shown, nullptr);
  EXPECT_STREQ(shown.get(), "Shown");
}

TEST(ExtensionBuilder, MakesOpenSSLsBytesAndSetsTheVersion) {
  CertPtr ee = Load("ee_ext.pem");
  CertPtr pathlen = Load("pathlen.pem");
  ASSERT_TRUE(ee && pathlen);
  Pool pool = NewPool();
  auto* cert = static_cast<CERTCertificate*>(PORT_ArenaZAlloc(pool.get(), sizeof(CERTCertificate)));
  cert->arena = pool.get();
  CERTExtensionBuilder* b = CERT_StartCertExtensions(cert);
  ASSERT_NE(b, nullptr);
  // Key usage: digitalSignature and keyEncipherment, trimmed as OpenSSL does.
  unsigned char usage[2] = {0xA0, 0x00};
  // The length given here is in bytes. Of these 16 bits the last one set is bit 2, so the encoded
  // string keeps 3 bits: one byte 0xA0 with 5 unused bits.
  SECItem usageItem{0, usage, 2};
  ASSERT_EQ(CERT_EncodeAndAddBitStrExtension(b, OIDTAG_X509_KEY_USAGE, &usageItem, PR_FALSE), SEC_SUCCESS);
  SECItem bcValue{};
  // A CA with path length 2 is what pathlen.pem holds, so its extension serves as the expected
  // value below.
  const CERTBasicConstraints bc{1, 2};
  ASSERT_EQ(CERT_EncodeBasicConstraintValue(pool.get(), &bc, &bcValue), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddExtension(b, OIDTAG_X509_BASIC_CONSTRAINTS, &bcValue, PR_TRUE, PR_FALSE), SEC_SUCCESS);
  SECItem skiValue{};
  ASSERT_EQ(CERT_EncodeSubjectKeyID(pool.get(), ee->subjectKeyID.data, static_cast<int>(ee->subjectKeyID.len),
                                    &skiValue),
            SEC_SUCCESS);
  ASSERT_EQ(CERT_AddExtension(b, OIDTAG_X509_SUBJECT_KEY_ID, &skiValue, PR_FALSE, PR_TRUE), SEC_SUCCESS);
  const char* base = "http://www.example.net/";
  // SECItem holds a non-const pointer, hence the cast. The length leaves out the terminator, which
  // must not get into the encoded string.
  SECItem baseItem{0, reinterpret_cast<unsigned char*>(const_cast<char*>(base)),
                   static_cast<unsigned int>(std::strlen(base))};
  ASSERT_EQ(CERT_EncodeAndAddExtension(b, OIDTAG_MAKER_CERT_EXT_BASE_URL, &baseItem, PR_FALSE, ASN1T_IA5_STRING),
            SEC_SUCCESS);
  ASSERT_EQ(CERT_FinishExtensions(b), SEC_SUCCESS);

  // X.509 counts versions from 0, so 2 means version 3, the one that allows extensions. For the
  // revocation list below, 1 means version 2.
  EXPECT_EQ(ToHex(cert->version), "02");
  ASSERT_NE(cert->extensions, nullptr);
  // The finished list is in the reverse of the order of adding: key usage went in first and comes
  // out last. The index used for basic constraints below depends on this.
  const SECOidTag newestFirst[] = {OIDTAG_MAKER_CERT_EXT_BASE_URL, OIDTAG_X509_SUBJECT_KEY_ID,
                                   OIDTAG_X509_BASIC_CONSTRAINTS, OIDTAG_X509_KEY_USAGE};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NE(cert->extensions[i], nullptr);
    EXPECT_EQ(SECOID_FindOIDTag(&cert->extensions[i]->id), newestFirst[i]);
  }
  EXPECT_EQ(cert->extensions[4], nullptr);
  EXPECT_EQ(ToHex(cert->extensions[2]->critical), "ff");
  // False is the default of the critical flag, and DER leaves defaults out, so a non-critical
  // extension has an empty item here and not a zero byte.
  EXPECT_EQ(cert->extensions[0]->critical.len, 0u);
  EXPECT_EQ(ToHex(ValueOf(cert, OIDTAG_X509_KEY_USAGE)), ToHex(ValueOf(ee.get(), OIDTAG_X509_KEY_USAGE)));
  EXPECT_EQ(ToHex(ValueOf(cert, OIDTAG_X509_BASIC_CONSTRAINTS)),
            ToHex(ValueOf(pathlen.get(), OIDTAG_X509_BASIC_CONSTRAINTS)));
  EXPECT_EQ(ToHex(ValueOf(cert, OIDTAG_X509_SUBJECT_KEY_ID)), ToHex(ValueOf(ee.get(), OIDTAG_X509_SUBJECT_KEY_ID)));
  EXPECT_EQ(ToHex(ValueOf(cert, OIDTAG_MAKER_CERT_EXT_BASE_URL)),
            ToHex(ValueOf(ee.get(), OIDTAG_MAKER_CERT_EXT_BASE_URL)));

  // A revocation list becomes version 2.
  struct Crl {
    SECItem version;
    CERTCertExtension** extensions;
  } crl{};
  // The general form is given the addresses of the extension list and the version, so the owner
  // can be any structure that has the two.
  CERTExtensionBuilder* cb = cert_StartExtensions(&crl, pool.get(), &crl.extensions, &crl.version, certOwnerCRL);
  ASSERT_NE(cb, nullptr);
  ASSERT_EQ(CERT_FinishExtensions(cb), SEC_SUCCESS);
  EXPECT_EQ(ToHex(crl.version), "01");
  // Finishing without having added anything still makes a list, one that holds only the final
  // null.
  ASSERT_NE(crl.extensions, nullptr);
  EXPECT_EQ(crl.extensions[0], nullptr);
}

TEST(ExtensionBuilder, BitStringTrimming) {
  struct Case {
    const char* bytes;
    unsigned int bits;
  };
  // The expected length reaches to the last set bit, counted from the top of the first byte. In
  // "00 80" that is the first bit of the second byte, so 8 + 1 = 9; in "40" it is the second bit.
  // A value with no bit set keeps 1 bit and not 0, however many bytes it has.
  const Case cases[] = {{"00", 1}, {"80", 1}, {"40", 2}, {"a0", 3}, {"01", 8}, {"00 80", 9}, {"ff 01", 16},
                        {"00 00", 1}};
  for (const Case& c : cases) {
    const Bytes b = Hex(c.bytes);
    SECItem in = ItemOf(b), out{};
    // The input's length is in bytes and the output's in bits, so the two items cannot be used in
    // place of each other.
    PrepareBitStringForEncoding(&out, &in);
    EXPECT_EQ(out.len, c.bits) << c.bytes;
  }
}

}  // namespace
