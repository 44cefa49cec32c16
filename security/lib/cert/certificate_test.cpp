// The certificate record against OpenSSL-made certificates: decoding and the
// derived fields, the database key, validity, signed-data verification and
// the record's life.
#include "security/lib/cert/certificate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/key/signatures.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using namespace ks::cert::testing;

using ks::cert::CertDeleter;
using CertPtr = std::unique_ptr<CERTCertificate, CertDeleter>;
// A key and its numbers live in the pool recorded in the key itself, so freeing that pool releases
// the lot. unique_ptr skips the deleter for a null key, which keeps k->arena from being read
// through null.
struct KeyDeleter {
  void operator()(SECKEYPublicKey* k) const { PORT_FreeArena(k->arena, PR_FALSE); }
};
using KeyPtr = std::unique_ptr<SECKEYPublicKey, KeyDeleter>;

// The DER of a fixture (PEM files through OpenSSL).
Bytes CertDer(const std::string& name) {
  // The length test comes first because name.size() - 4 is unsigned and would wrap for a shorter
  // name. A .der fixture is already in the wanted form and needs no OpenSSL run.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".der") == 0) return Fixture(name);
  int status = 0;
  const std::string out = ks::cert::testing::Run("openssl x509 -in '" + FixturePath(name) + "' -outform DER", &status);
  EXPECT_EQ(status, 0) << name;
  return Bytes(out.begin(), out.end());
}

// Asks OpenSSL about the same fixture that our decoder reads, so both sides of a comparison start
// from one file. A failed run is recorded but still returns its text, so the comparisons that
// follow will usually fail as well.
std::string Oracle(const std::string& name, const std::string& args) {
  const std::string inform = name.find(".der") != std::string::npos ? " -inform DER" : "";
  int status = 0;
  std::string out = Run("openssl x509" + inform + " -in '" + FixturePath(name) + "' " + args, &status);
  EXPECT_EQ(status, 0) << args;
  return out;
}

// With the default copy flag the record keeps its own bytes, so a temporary such as CertDer(...)
// may be passed straight in. With PR_FALSE the vector must outlive the returned record. A refused
// certificate gives a null pointer, which callers have to check.
CertPtr Decode(const Bytes& der, PRBool copy = PR_TRUE) {
  SECItem item = ItemOf(der);
  return CertPtr(CERT_DecodeDERCertificate(&item, copy, nullptr));
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // and char may be signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string UHex(const SECItem& item) { return Upper(ToHex(item)); }

// Removes leading 00 pairs but leaves the last pair, so "0080" becomes "80" and "0000" becomes
// "00". DER puts a zero byte before an integer whose top bit is set, and comparing numbers needs
// both spellings brought to one form.
std::string StripZeros(std::string hex) {
  while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
  return hex;
}

// The hex of a colon-separated OpenSSL block after `label`, up to the next
// line that is not hex.
std::string Block(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  std::istringstream in(text.substr(at + label.size()));
  std::string line, hex;
  // Throws away what is left of the label's own line, so the value has to start on the line below
  // the label.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::string t;
    for (char c : line) {
      if (c != ' ' && c != ':') t += c;
    }
    // The first empty or non-hex line closes the block. After a modulus that is the "Exponent:
    // 65537" line, whose letters fall outside the hex digits.
    if (t.empty() || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) break;
    hex += t;
  }
  return StripZeros(Upper(hex));
}

// The TBSCertificate's elements as asn1parse shows them: offset and whole
// length of each child of the to-be-signed SEQUENCE.
struct Element {
  // The offset points at the tag byte and the length covers header and content, so the pair cuts a
  // complete element out of the DER.
  size_t offset, length;
  bool context;
};
std::vector<Element> TbsElements(const std::string& name) {
  const std::string inform = name.find(".der") != std::string::npos ? "DER" : "PEM";
  const std::string out = Run("openssl asn1parse -inform " + inform + " -in '" + FixturePath(name) + "'");
  std::vector<Element> elements;
  std::istringstream in(out);
  std::string line;
  size_t tbsEnd = 0;
  while (std::getline(in, line)) {
    size_t off = 0, depth = 0, hl = 0, l = 0;
    // Lines that do not yield all four numbers are passed over. The blanks in the format match any
    // run of spaces, which absorbs the column padding that asn1parse prints.
    if (std::sscanf(line.c_str(), " %zu:d=%zu hl=%zu l=%zu", &off, &depth, &hl, &l) != 4) continue;
    // The first element at depth 1 is the to-be-signed SEQUENCE, and zero means it has not been
    // seen yet. With offset 4, hl=4 and l=600 it ends at 608, so depth-2 elements from 608 on,
    // such as the parts of the outer signature algorithm, are not collected.
    if (depth == 1 && tbsEnd == 0) tbsEnd = off + hl + l;
    if (depth == 2 && off < tbsEnd) elements.push_back({off, hl + l, line.find("cont [") != std::string::npos});
  }
  return elements;
}

// Gives microseconds since 1970, the unit of PRTime. timegm reads the fields as UTC, whereas
// mktime would shift the result by the local time zone; tm starts zeroed because strptime fills in
// only what the format names.
PRTime ParseOpenSSLTime(const std::string& text) {
  std::tm tm{};
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
  return static_cast<PRTime>(timegm(&tm)) * 1000000;
}

std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  // When the last line has no newline, end is npos and the count below comes out far too large;
  // substr cuts it at the end of the text, so the value is still right.
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// Our text, in OpenSSL's RFC 2253 spelling.
std::string AsOpenSSLText(std::string ours) {
  // Works in two passes: the first turns ", " into ",", the second renames attribute types.
  // "CN=Joe, E=a@b" becomes "CN=Joe,E=a@b" and then "CN=Joe,emailAddress=a@b".
  std::string out;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours.compare(i, 2, ", ") == 0) {
      out += ',';
      ++i;
    } else {
      out += ours[i];
    }
  }
  std::string renamed;
  for (size_t i = 0; i < out.size(); ++i) {
    // A type is renamed only at the start of the text or right after a comma, so an "E=" inside a
    // value or at the end of a longer type name stays as it is.
    const bool start = i == 0 || out[i - 1] == ',';
    if (start && out.compare(i, 2, "E=") == 0) {
      renamed += "emailAddress=";
      ++i;
    } else if (start && out.compare(i, 5, "MAIL=") == 0) {
      renamed += "mail=";
      // Together with the loop's own increment this steps over the five characters of "MAIL=".
      i += 4;
    } else {
      renamed += out[i];
    }
  }
  return renamed;
}

// Shared by the comparison with OpenSSL and the truncation test, so each entry must decode.
// unknown_crit.pem cannot join the list, since decoding refuses it.
const char* const kCorpus[] = {"ca_rsa.pem", "ca_dsa.pem", "v1_md5.pem",    "ee_dsa.pem",
                               "ee_ext.pem", "known_crit.pem", "pathlen.pem"};

TEST(CertificateCorpus, DecodesAsOpenSSLReadsIt) {
  for (const char* name : kCorpus) {
    SCOPED_TRACE(name);
    const Bytes der = CertDer(name);
    CertPtr cert = Decode(der);
    ASSERT_NE(cert, nullptr) << PORT_GetError();
    EXPECT_EQ(cert->referenceCount, 1);
    EXPECT_EQ(BytesOf(cert->derCert), der);

    const std::string info = Oracle(name, "-noout -serial -dates -subject -issuer -nameopt RFC2253");
    // Both sides are stripped because the record keeps the content bytes as encoded, including a
    // leading 00 that only marks the number as positive.
    EXPECT_EQ(StripZeros(UHex(cert->serialNumber)), StripZeros(Upper(Field(info, "serial"))));
    ASSERT_NE(cert->subjectName, nullptr);
    ASSERT_NE(cert->issuerName, nullptr);
    EXPECT_EQ(AsOpenSSLText(cert->subjectName), Field(info, "subject"));
    EXPECT_EQ(AsOpenSSLText(cert->issuerName), Field(info, "issuer"));
    PRTime notBefore = 0, notAfter = 0;
    ASSERT_EQ(CERT_GetCertTimes(cert.get(), &notBefore, &notAfter), SEC_SUCCESS);
    EXPECT_EQ(notBefore, ParseOpenSSLTime(Field(info, "notBefore")));
    EXPECT_EQ(notAfter, ParseOpenSSLTime(Field(info, "notAfter")));

    // The database key: serial content bytes, then the issuer's DER, at the
    // offsets asn1parse gives.
    std::vector<Element> tbs = TbsElements(name);
    // A version 3 certificate starts with the context-tagged version and a version 1 certificate
    // omits it. Dropping it makes the indexes agree: 0 serial, 1 algorithm, 2 issuer, 3 validity,
    // 4 subject, 5 public key info.
    if (!tbs.empty() && tbs[0].context) tbs.erase(tbs.begin());
    ASSERT_GE(tbs.size(), 6u);
    const Bytes serialTlv(der.begin() + tbs[0].offset, der.begin() + tbs[0].offset + tbs[0].length);
    const Bytes issuer(der.begin() + tbs[2].offset, der.begin() + tbs[2].offset + tbs[2].length);
    const Bytes subject(der.begin() + tbs[4].offset, der.begin() + tbs[4].offset + tbs[4].length);
    const Bytes spki(der.begin() + tbs[5].offset, der.begin() + tbs[5].offset + tbs[5].length);
    // Skips the tag and a single length byte, so 02 01 05 leaves 05. This holds while the serial
    // has fewer than 128 content bytes, since longer ones need more length bytes.
    Bytes key(serialTlv.begin() + 2, serialTlv.end());
    key.insert(key.end(), issuer.begin(), issuer.end());
    EXPECT_EQ(BytesOf(cert->certKey), key);
    EXPECT_EQ(BytesOf(cert->derIssuer), issuer);
    EXPECT_EQ(BytesOf(cert->derSubject), subject);
    EXPECT_EQ(BytesOf(cert->derPublicKey), spki);
    Pool pool = NewPool();
    SECItem derItem = ItemOf(der), fromDer{};
    // Builds the key straight from the encoding, without a full record. It must equal certKey byte
    // for byte, or a lookup by encoded certificate would miss the entry stored under the decoded
    // one.
    ASSERT_EQ(CERT_KeyFromDERCert(pool.get(), &derItem, &fromDer), SEC_SUCCESS);
    EXPECT_EQ(BytesOf(fromDer), key);
    SECItem name2{};
    ASSERT_EQ(CERT_NameFromDERCert(&derItem, &name2), SEC_SUCCESS);
    EXPECT_EQ(BytesOf(name2), subject);
    // PR_FALSE releases the heap bytes but not the item, which is on the stack.
    SECITEM_FreeItem(&name2, PR_FALSE);

    // The key ID: the SKI when there is one, else the SHA-1 of the key info.
    const std::string ski = Oracle(name, "-noout -ext subjectKeyIdentifier");
    // The heading shows whether the extension exists, because OpenSSL prints other text or nothing
    // when it does not.
    if (ski.find("Subject Key Identifier") != std::string::npos) {
      EXPECT_EQ(UHex(cert->subjectKeyID), Block(ski, "Identifier:"));
    } else {
      const std::string digest = ks::cert::testing::Run("openssl x509 -in '" + FixturePath(name) +
                                     "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r");
      // The digest comes first on the line: 20 bytes of SHA-1 make 40 hex digits, and the file
      // name after them is cut off.
      EXPECT_EQ(UHex(cert->subjectKeyID), Upper(digest.substr(0, 40)));
    }

    // The public key has the numbers OpenSSL prints.
    KeyPtr pub(CERT_ExtractPublicKey(cert.get()));
    ASSERT_NE(pub, nullptr);
    const std::string text = ks::cert::testing::Run("openssl x509 -in '" + FixturePath(name) + "' -pubkey -noout | openssl pkey -pubin -text -noout");
    if (pub->keyType == rsaKey) {
      EXPECT_EQ(StripZeros(UHex(pub->u.rsa.modulus)), Block(text, "Modulus:"));
      EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
      // 65537 is 0x10001, which takes three content bytes: 01 00 01.
      EXPECT_EQ(ToHex(pub->u.rsa.publicExponent), "010001");
    } else {
      ASSERT_EQ(pub->keyType, dsaKey);
      EXPECT_EQ(StripZeros(UHex(pub->u.dsa.publicValue)), Block(text, "pub:"));
      EXPECT_EQ(StripZeros(UHex(pub->u.dsa.params.prime)), Block(text, "P:"));
      EXPECT_EQ(StripZeros(UHex(pub->u.dsa.params.subPrime)), Block(text, "Q:"));
      EXPECT_EQ(StripZeros(UHex(pub->u.dsa.params.base)), Block(text, "G:"));
    }
  }
}

TEST(CertificateCorpus, VersionAndOwnedBytes) {
  const Bytes v1 = CertDer("v1_md5.pem");
  // The record points into v1 here, so v1 is declared first and thus destroyed after it.
  CertPtr cert = Decode(v1, PR_FALSE);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->version.len, 0u);
  EXPECT_EQ(cert->extensions, nullptr);
  EXPECT_EQ(cert->derCert.data, v1.data());  // without the copy flag the caller's bytes
  CertPtr v3 = Decode(CertDer("ee_ext.pem"));
  ASSERT_NE(v3, nullptr);
  // X.509 counts versions from zero, so the content byte 02 means version 3.
  EXPECT_EQ(ToHex(v3->version), "02");
  // This reads the outer algorithm beside the signature, while the next check reads the inner one
  // from the signed part.
  EXPECT_EQ(SECOID_GetAlgorithmTag(&v3->signatureWrap.signatureAlgorithm), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&cert->signature), OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION);
  // Despite its name this item holds the certificate's DER; the nickname is the string passed as
  // the last argument.
  SECItem nick = ItemOf(v1);
  CertPtr named(CERT_DecodeDERCertificate(&nick, PR_TRUE, "Joe's key"));
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named->nickname, "Joe's key");
}

// Derived fields, one row per certificate.
TEST(CertificateDerived, Table) {
  struct Case {
    const char* name;
    int error;             // 0: decodes
    // Compared with both keyUsage and rawKeyUsage, so a row fits only a certificate where the two
    // are equal. One where they differ would need a second column.
    uint32_t keyUsage;
    int32_t keyUsagePresent;
    // 0xE0 is SSL client, SSL server and e-mail (0x80 + 0x40 + 0x20). 0xE6 adds the SSL CA and
    // e-mail CA bits (0x04 + 0x02), and 0xA0 is client and e-mail alone.
    uint32_t certType;
    const char* email;     // null: none
  };
  const Case cases[] = {
      {"unknown_crit.pem", SECERR_UNKNOWN_CRITICAL_EXTENSION, 0, 0, 0, nullptr},
      {"known_crit.pem", 0, KEY_USAGE_DIGITAL_SIGNATURE, 1, 0xE0, nullptr},
      {"v1_md5.pem", 0, 0xFE, 0, 0xE0, "joe.user@example.com"},
      {"ca_dsa.pem", 0, 0xFE, 0, 0xE6, nullptr},
      {"ca_rsa.pem", 0, KEY_USAGE_CERT_SIGN | KEY_USAGE_CRL_SIGN, 1, 0xE6, nullptr},
      // The type extension says SSL client and e-mail; export approval in
      // the extended key usage.
      {"ee_ext.pem", 0, 0x8000 | KEY_USAGE_DIGITAL_SIGNATURE | KEY_USAGE_KEY_ENCIPHERMENT, 1, 0xA0,
       "other@example.net"},
      {"ee_dsa.pem", 0, 0xFE, 0, 0xE0, "alt.user@example.org"},
      {"pathlen.pem", 0, 0xFE, 0, 0xE6, "mail.user@example.com"},
      {"card_ca.der", 0, 0xFE, 0, 0xE6, nullptr},
      {"card_user.der", 0, 0xFE, 0, 0xE0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a code read afterwards comes from this decode and not from an earlier row.
    PORT_SetError(0);
    CertPtr cert = Decode(CertDer(c.name));
    if (c.error != 0) {
      EXPECT_EQ(cert, nullptr);
      EXPECT_EQ(PORT_GetError(), c.error);
      continue;
    }
    ASSERT_NE(cert, nullptr) << PORT_GetError();
    EXPECT_EQ(cert->keyUsage, c.keyUsage);
    EXPECT_EQ(cert->rawKeyUsage, c.keyUsage);
    EXPECT_EQ(cert->keyUsagePresent, c.keyUsagePresent);
    EXPECT_EQ(cert->nsCertType, c.certType);
    if (c.email == nullptr) {
      EXPECT_EQ(cert->emailAddr, nullptr);
    } else {
      ASSERT_NE(cert->emailAddr, nullptr);
      EXPECT_STREQ(cert->emailAddr, c.email);
    }
    unsigned int caTypes = 0;
    // The expected answer follows from the type column: 0xE6 & 0x07 is 6, a CA, and 0xE0 & 0x07 is
    // 0, not a CA.
    EXPECT_EQ(CERT_IsCACert(cert.get(), &caTypes) != PR_FALSE, (c.certType & CERT_TYPE_CA_MASK) != 0);
    EXPECT_EQ(caTypes, c.certType & CERT_TYPE_CA_MASK);
  }
}

TEST(CertificateDerived, CardCertificatesTakeTheKmidAsKeyID) {
  for (const char* name : {"card_ca.der", "card_user.der"}) {
    CertPtr cert = Decode(Fixture(name));
    ASSERT_NE(cert, nullptr) << name;
    // An eight-byte identifier taken from the card key, where the SHA-1 fallback would give twenty
    // bytes.
    EXPECT_EQ(ToHex(cert->subjectKeyID), "1122334455667788");
    EXPECT_EQ(cert_IsFortezzaCA(cert.get()), std::strcmp(name, "card_ca.der") == 0 ? PR_TRUE : PR_FALSE);
  }
}

TEST(CertificateDerived, NamesListTheSubjectFirst) {
  CertPtr cert = Decode(CertDer("ee_ext.pem"));
  ASSERT_NE(cert, nullptr);
  Pool pool = NewPool();
  CERTGeneralName* names = CERT_GetCertificateNames(cert.get(), pool.get());
  ASSERT_NE(names, nullptr);
  // The subject's directory name plus three alternative names: e-mail, DNS and URI.
  ASSERT_EQ(CERT_GetNamesLength(names), 4);
  EXPECT_EQ(names->type, certDirectoryName);
  EXPECT_EQ(BytesOf(names->derDirectoryName), BytesOf(cert->derSubject));
  EXPECT_EQ(CERT_CompareName(&names->name.directoryName, &cert->subject), 0);
  EXPECT_EQ(names->l.next->type, certRFC822Name);
  EXPECT_EQ(names->l.next->l.next->type, certDNSName);
  // The list is circular, so the element before the head is the last one.
  EXPECT_EQ(names->l.prev->type, certURI);
  CertPtr v1 = Decode(CertDer("v1_md5.pem"));
  CERTGeneralName* one = CERT_GetCertificateNames(v1.get(), pool.get());
  ASSERT_NE(one, nullptr);
  // A version 1 certificate has no extensions, so the subject stands alone.
  EXPECT_EQ(CERT_GetNamesLength(one), 1);
}

// Every cut of a certificate is refused with an error and leaks nothing.
TEST(CertificateDecoding, EveryCutIsRefused) {
  for (const char* name : kCorpus) {
    const Bytes der = CertDer(name);
    for (size_t n = 0; n < der.size(); ++n) {
      Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
      PORT_SetError(0);
      // An empty cut is passed as a null pointer with length zero, so the loop covers that input
      // too.
      SECItem item{0, cut.empty() ? nullptr : cut.data(), static_cast<unsigned int>(n)};
      CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
      EXPECT_EQ(cert, nullptr) << name << " " << n;
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER) << name << " " << n;
      // Does nothing for the expected null, and releases the record if a cut was accepted after
      // all.
      CERT_DestroyCertificate(cert);
    }
  }
}

// Memory running out anywhere in decoding gives null with SECERR_NO_MEMORY
// or a whole record (a name text that could not be made stays null), and
// leaks nothing.
TEST(CertificateDecoding, RunningOutOfMemory) {
  const Bytes der = CertDer("ee_ext.pem");
  SECItem item = ItemOf(der);
  // Each round moves the failure to a later allocation, and the loop ends with the first round in
  // which none failed, when every failure point has been tried. The upper limit only stops a run
  // that would never reach that state.
  for (int n = 1; n < 100000; ++n) {
    const int32_t before = port_allocFailures.load();
    PORT_SetError(0);
    PORT_FailAllocationAfter(n);
    CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, "nick");
    // Switched off before the checks so that the failure cannot hit anything after decoding.
    PORT_FailAllocationAfter(0);
    // The counter is compared because the result alone does not tell: a record may come back whole
    // although the allocation for a name text failed.
    const bool failed = port_allocFailures.load() != before;
    if (cert == nullptr) {
      EXPECT_TRUE(failed) << n;
      EXPECT_EQ(PORT_GetError(), SECERR_NO_MEMORY) << n;
    } else {
      EXPECT_EQ(BytesOf(cert->derCert), der);
      // A record that survived a failed allocation must still have its full key identifier, so
      // only the name texts may be missing.
      EXPECT_EQ(cert->subjectKeyID.len, 20u);
      CERT_DestroyCertificate(cert);
    }
    if (!failed) break;
  }
}

// Dates from 2050 on are GeneralizedTime: gt_leaf runs from 2026-01-01
// (UTCTime) to 2051-01-01, gt_root to 2060-01-01 (make_time_fixtures.sh).
TEST(CertificateValidity, GeneralizedTimeDates) {
  // Seconds since 1970 in UTC, multiplied by PR_USEC_PER_SEC wherever they meet a PRTime.
  constexpr int64_t k2026 = 1767225600, k2051 = 2556144000, k2060 = 2840140800;
  struct Case {
    const char* name;
    int64_t notBefore, notAfter;
  };
  const Case cases[] = {{"gt_leaf.pem", k2026, k2051}, {"gt_root.pem", k2026, k2060}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPtr cert = Decode(CertDer(c.name));
    ASSERT_NE(cert, nullptr) << PORT_GetError();
    PRTime nb = 0, na = 0;
    ASSERT_EQ(CERT_GetCertTimes(cert.get(), &nb, &na), SEC_SUCCESS);
    EXPECT_EQ(nb, c.notBefore * PR_USEC_PER_SEC);
    EXPECT_EQ(na, c.notAfter * PR_USEC_PER_SEC);
    // OpenSSL reads the same end: still valid a second before, expired at it plus one.
    EXPECT_NE(Oracle(c.name, "-noout -enddate").find(c.notAfter == k2051 ? "2051 GMT" : "2060 GMT"), std::string::npos);
    EXPECT_EQ(CERT_CheckCertValidTimes(cert.get(), na - PR_USEC_PER_SEC), CERT_TIME_VALID);
    EXPECT_EQ(CERT_CheckCertValidTimes(cert.get(), na + 1), CERT_TIME_EXPIRED);
    // 365 days before 2051-01-01 is 2050-01-01, where GeneralizedTime takes over from UTCTime;
    // both certificates are valid then.
    EXPECT_EQ(CERT_CheckCertValidTimes(cert.get(), (k2051 - 86400 * 365) * PR_USEC_PER_SEC), CERT_TIME_VALID);
    EXPECT_EQ(CERT_CheckCertValidTimes(cert.get(), nb - 86401), CERT_TIME_NOT_VALID_YET);
  }
}

TEST(CertificateValidity, ExplicitTimes) {
  CertPtr cert = Decode(CertDer("ca_rsa.pem"));
  ASSERT_NE(cert, nullptr);
  PRTime nb = 0, na = 0;
  ASSERT_EQ(CERT_GetCertTimes(cert.get(), &nb, &na), SEC_SUCCESS);
  struct Case {
    PRTime t;
    CERTTimeValidity want;
  };
  const Case cases[] = {
      {nb, CERT_TIME_VALID},
      {nb - 86400, CERT_TIME_VALID},  // the allowance is 86400 microseconds
      {nb - 86401, CERT_TIME_NOT_VALID_YET},
      {na, CERT_TIME_VALID},
      {na + 1, CERT_TIME_EXPIRED},
  };
  for (const Case& c : cases) {
    PORT_SetError(0);
    EXPECT_EQ(CERT_CheckCertValidTimes(cert.get(), c.t), c.want) << c.t - nb;
    EXPECT_EQ(PORT_GetError(), c.want == CERT_TIME_VALID ? 0 : SECERR_EXPIRED_CERTIFICATE);
  }
  // This one uses the current time, so the fixture has to be within its validity on the day the
  // test runs.
  EXPECT_EQ(CERT_CertTimesValid(cert.get()), SEC_SUCCESS);
  // Dates that do not decode count as expired, without an error code.
  CertPtr broken = Decode(CertDer("ca_rsa.pem"));
  // Shortens only the decoded item, leaving the DER as it was. The check below uses nb, a moment
  // inside the validity, so the answer "expired" can come only from the unreadable date.
  broken->validity.notAfter.len = 3;
  PORT_SetError(0);
  EXPECT_EQ(CERT_CheckCertValidTimes(broken.get(), nb), CERT_TIME_EXPIRED);
  EXPECT_EQ(PORT_GetError(), 0);
  EXPECT_EQ(CERT_CertTimesValid(broken.get()), SEC_FAILURE);
  broken->timeOK = 1;
  EXPECT_EQ(CERT_CertTimesValid(broken.get()), SEC_SUCCESS);
}

// ------------------------------------------------------------ verification

// A verifier for the tests, on the low-level RSA and DSA and the digests.
SECStatus TestVerify(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                     SECOidTag algid, void*) {
  // Sized for SHA-1, whose 20 bytes also leave room for the 16 of MD5.
  unsigned char digest[SHA1_LENGTH];
  unsigned int digestLen = 0;
  Bytes prefix;
  if (algid == OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION || algid == OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST) {
    SHA1_HashBuf(digest, buf, static_cast<unsigned int>(len));
    digestLen = SHA1_LENGTH;
    // These bytes go in front of the digest to form the block that the RSA check expects. DSA
    // shares the branch for its digest and does not use the prefix.
    prefix = Hex("30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14");
  } else if (algid == OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION) {
    MD5_HashBuf(digest, buf, static_cast<unsigned int>(len));
    digestLen = MD5_LENGTH;
    prefix = Hex("30 20 30 0c 06 08 2a 86 48 86 f7 0d 02 05 05 00 04 10");
  } else {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return SEC_FAILURE;
  }
  SECKEYLowPublicKey low{};
  low.keyType = key->keyType;
  SECStatus rv = SEC_FAILURE;
  // Key type and algorithm have to match. An RSA key with a DSA algorithm, or the reverse, enters
  // neither branch and leaves rv at SEC_FAILURE, which ends as SECERR_BAD_SIGNATURE.
  if (key->keyType == rsaKey && algid != OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST) {
    // Copies only the item, so the bytes still belong to the caller's key and nothing in low is
    // freed here.
    low.u.rsa.modulus = key->u.rsa.modulus;
    low.u.rsa.publicExponent = key->u.rsa.publicExponent;
    Bytes info = prefix;
    info.insert(info.end(), digest, digest + digestLen);
    rv = RSA_CheckSign(&low, sig->data, sig->len, info.data(), static_cast<unsigned int>(info.size()));
  } else if (key->keyType == dsaKey && algid == OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST) {
    low.u.dsa.params = key->u.dsa.params;
    low.u.dsa.publicValue = key->u.dsa.publicValue;
    SECItem* raw = DSAU_DecodeDerSig(sig);
    // A signature that does not decode gives a null raw, so no context is made and the result
    // stays a failure.
    DSAVerifyContext* cx = raw != nullptr ? DSA_CreateVerifyContext(&low) : nullptr;
    if (cx != nullptr) {
      rv = DSA_Verify(cx, raw->data, raw->len, digest, digestLen);
      DSA_DestroyVerifyContext(cx, PR_TRUE);
    }
    SECITEM_FreeItem(raw, PR_TRUE);
  }
  if (rv != SEC_SUCCESS) PORT_SetError(SECERR_BAD_SIGNATURE);
  return rv;
}

const SECKEYVerifyHook kTestHook{TestVerify};

// Installs the verifier for one scope and removes it on the way out, also when an ASSERT leaves
// the test early. The no-module test depends on that whatever the test order. The destructor sets
// null and not the previous hook, so guards must not be nested.
struct HookGuard {
  HookGuard() { SECKEY_SetVerifyHook(&kTestHook); }
  ~HookGuard() { SECKEY_SetVerifyHook(nullptr); }
};

TEST(CertificateSignatures, WithoutAVerifierTheErrorIsNoModule) {
  CertPtr ca = Decode(CertDer("ca_rsa.pem"));
  CertPtr ee = Decode(CertDer("ee_ext.pem"));
  ASSERT_TRUE(ca && ee);
  PORT_SetError(0);
  // The missing verifier is reported only after the issuer's validity and key have passed, so
  // ca_rsa.pem has to be valid at the current time.
  EXPECT_EQ(CERT_VerifySignedData(&ee->signatureWrap, ca.get(), PR_Now(), nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_NO_MODULE);
}

TEST(CertificateSignatures, EachCertificateVerifiesWithItsIssuer) {
  HookGuard hook;
  struct Case {
    const char* cert;
    const char* issuer;
  };
  const Case cases[] = {{"ca_rsa.pem", "ca_rsa.pem"}, {"ca_dsa.pem", "ca_dsa.pem"}, {"v1_md5.pem", "ca_rsa.pem"},
                        {"ee_dsa.pem", "ca_dsa.pem"}, {"ee_ext.pem", "ca_rsa.pem"}, {"pathlen.pem", "ca_rsa.pem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    const Bytes der = CertDer(c.cert);
    CertPtr cert = Decode(der);
    CertPtr issuer = Decode(CertDer(c.issuer));
    ASSERT_TRUE(cert && issuer);
    PRTime nb = 0, na = 0;
    ASSERT_EQ(CERT_GetCertTimes(issuer.get(), &nb, &na), SEC_SUCCESS);
    // Verifying at the issuer's own not-before makes the result independent of the day the test
    // runs.
    EXPECT_EQ(CERT_VerifySignedData(&cert->signatureWrap, issuer.get(), nb, nullptr), SEC_SUCCESS)
        << PORT_GetError();
    // The wrong issuer.
    CertPtr other = Decode(CertDer(std::strcmp(c.issuer, "ca_rsa.pem") == 0 ? "ca_dsa.pem" : "ca_rsa.pem"));
    // Only the failure is checked, not its code: the other CA may be refused for its validity at
    // nb before its key is tried.
    EXPECT_EQ(CERT_VerifySignedData(&cert->signatureWrap, other.get(), nb, nullptr), SEC_FAILURE);
    // An issuer outside its validity.
    PORT_SetError(0);
    EXPECT_EQ(CERT_VerifySignedData(&cert->signatureWrap, issuer.get(), na + 1, nullptr), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_EXPIRED_CERTIFICATE);
    // A flipped bit of the signature.
    Bytes flipped = der;
    // The signature is the last element of a certificate, so the third byte from the end lies
    // inside it. Lengths and tags stay intact, so the record still decodes and only the
    // verification fails.
    flipped[flipped.size() - 3] ^= 0x10;
    CertPtr bad = Decode(flipped);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(CERT_VerifySignedData(&bad->signatureWrap, issuer.get(), nb, nullptr), SEC_FAILURE);
  }
}

TEST(CertificateReferences, DupAndDestroy) {
  EXPECT_EQ(CERT_DupCertificate(nullptr), nullptr);
  CERT_DestroyCertificate(nullptr);
  CertPtr cert = Decode(CertDer("v1_md5.pem"));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(CERT_DupCertificate(cert.get()), cert.get());
  EXPECT_EQ(cert->referenceCount, 2);
  CERT_DestroyCertificate(cert.get());
  EXPECT_EQ(cert->referenceCount, 1);
  // A kept record survives its last release; the test frees it after.
  cert->keepSession = 1;
  CERT_DestroyCertificate(cert.get());
  // The count can be read here only because the keep flag held back the release of the pool.
  EXPECT_EQ(cert->referenceCount, 0);
  cert->keepSession = 0;
  // Gives the record back its single reference with the flag clear, so that the pointer's own
  // release at the end of the test frees it.
  cert->referenceCount = 1;
}

TEST(CertificateReferences, CountsStayExactAcrossThreads) {
  CertPtr cert = Decode(CertDer("ee_ext.pem"));
  ASSERT_NE(cert, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cert] {
      // Four threads make 2000 pairs each, 8000 in all. The test's own reference keeps the count
      // at one or more, so no drop inside the loop can be the last.
      for (int i = 0; i < 2000; ++i) CERT_DestroyCertificate(CERT_DupCertificate(cert.get()));
    });
  }
  // All threads are joined before the count is read and before cert, which they capture by
  // reference, goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cert->referenceCount, 1);
}

TEST(CertificateOrdering, CompareAndIssuerAndSN) {
  CertPtr a = Decode(CertDer("ee_ext.pem"));
  // A second record of the same file in a pool of its own, which shows that the comparison goes by
  // encoding and not by pointer.
  CertPtr b = Decode(CertDer("ee_ext.pem"));
  CertPtr c = Decode(CertDer("known_crit.pem"));
  CertPtr d = Decode(CertDer("ee_dsa.pem"));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(CERT_CompareCerts(a.get(), b.get()));
  EXPECT_FALSE(CERT_CompareCerts(a.get(), c.get()));
  // Same issuer; the subjects differ in state and locality.
  EXPECT_FALSE(CERT_CompareCertsForRedirection(a.get(), c.get()));
  EXPECT_FALSE(CERT_CompareCertsForRedirection(c.get(), d.get()));  // other issuer
  CertPtr e = Decode(CertDer("pathlen.pem"));
  EXPECT_TRUE(CERT_CompareCertsForRedirection(c.get(), e.get()));   // same C and O
  // With a null pool the result is allocated in the certificate's own, so it is not freed
  // separately and must not be used after a is gone.
  CERTIssuerAndSN* isn = CERT_GetCertIssuerAndSN(nullptr, a.get());
  ASSERT_NE(isn, nullptr);
  EXPECT_EQ(BytesOf(isn->derIssuer), BytesOf(a->derIssuer));
  EXPECT_EQ(BytesOf(isn->serialNumber), BytesOf(a->serialNumber));
  EXPECT_EQ(CERT_CompareName(&isn->issuer, &a->issuer), 0);
  // Two equal certificates: neither counts as newer than the other.
  EXPECT_FALSE(CERT_IsNewer(a.get(), b.get()));
}

}  // namespace
