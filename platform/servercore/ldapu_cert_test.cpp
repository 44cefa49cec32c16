// Mapping a client certificate to the LDAP entry its subject names, against
// a private slapd whose entries hold certificates in userCertificate;binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/servercore/acl.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/plist.h"
#include "tests/support/directory.h"

namespace {

// Certificates as the mapper sees them: DER bytes compared whole.
const std::string kCertA("\x30\x82\x01\x0a\x01\x02\x03\x00\xff", 9);
const std::string kCertB("\x30\x03\x02\x01\x05", 5);
// As long as kCertB but different in its last byte. The Device entry holds it and certuser does
// not, so it also serves as another entry's certificate.
const std::string kCertC("\x30\x03\x02\x01\x07", 5);
// Differs from kCertA in the last byte alone, which follows a zero byte: a comparison of lengths,
// or one that stopped at the zero, would take the two for equal. The explicit length keeps the
// bytes after the zero in the string.
const std::string kOther("\x30\x82\x01\x0a\x01\x02\x03\x00\xfe", 9);

// Encodes three bytes at a time as four characters, since LDIF carries binary values as base64
// after a double colon. A lone byte 0x41 gives v = 0x410000, hence indexes 16 and 16 and two pads:
// "QQ==".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast matters for bytes of 0x80 and above: a signed char would extend its sign over the
    // upper bits and spoil the other characters of the group.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// One directory server and one temporary directory serve the whole suite, held in static pointers.
// Tests just read from them, so their order does not matter.
class CertMapping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new std::string(ks::testing::MakeTempDir("ldapu-cert"));
    std::string ldif = *tmp_ + "/certs.ldif";
    // Three entries cover the cases: certuser holds two certificates, so a match must look past
    // the first value; nocert holds none; Device holds one but has no uid, so its DN has to stand
    // in for the user name.
    std::ofstream(ldif) << "dn: uid=certuser, ou=People, @SUFFIX@\n"
                        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                        << "objectClass: inetOrgPerson\nuid: certuser\ncn: Cert User\nsn: User\n"
                        << "userCertificate;binary:: " << Base64(kCertA) << "\n"
                        << "userCertificate;binary:: " << Base64(kCertB) << "\n\n"
                        << "dn: uid=nocert, ou=People, @SUFFIX@\n"
                        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                        << "objectClass: inetOrgPerson\nuid: nocert\ncn: No Cert\nsn: Cert\n\n"
                        << "dn: cn=Device, ou=People, @SUFFIX@\n"
                        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                        << "objectClass: inetOrgPerson\ncn: Device\nsn: Device\n"
                        << "userCertificate;binary:: " << Base64(kCertC) << "\n";
    std::string src = ks::testing::SourceDir();
    // The raw static pointer takes over ownership here, and TearDownTestSuite deletes it.
    dir_ = ks::testing::Directory::Start({src + "/tests/fixtures/directory/base.ldif",
                                          std::string(KS_TESTDATA_DIR) + "/ldapu_users.ldif", ldif})
               .release();
    // Stops the set-up when the server did not start, before the lines below read its address and
    // credentials through dir_.
    ASSERT_NE(dir_, nullptr);
    std::string map = *tmp_ + "/dbswitch.conf";
    // Two databases are described: certs points at the running server with its root identity, gone
    // at a loopback port where no server is expected, for the failed connection case.
    std::ofstream(map) << "directory certs " << dir_->uri << "/" << dir_->suffix << "\n"
                       << "certs:binddn " << dir_->root_dn << "\n"
                       << "certs:bindpw " << dir_->root_password << "\n"
                       << "directory gone ldap://127.0.0.1:1/" << dir_->suffix << "\n";
    KSErr_s err{};
    // Makes both names known to ACL_DatabaseFind, which Map calls to get the property list the
    // mapper takes.
    ASSERT_EQ(ACL_ReadDbMapFile(&err, map.c_str(), 1), 0);
    kserrDispose(&err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    if (tmp_) ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(*tmp_));
    delete tmp_;
    tmp_ = nullptr;
  }
  // Maps {der, subject}; *user and *dn get the results ("" when none).
  int Map(const char* dbname, const std::string& der, const char* subject, std::string* user, std::string* dn) {
    ACLDbType_t type;
    void* db = nullptr;
    KSErr_s err{};
    EXPECT_EQ(ACL_DatabaseFind(&err, dbname, &type, &db), 0);
    // The record borrows the bytes of der and the subject text, so both must outlive the mapping
    // call. An empty der gives length 0, which the mapper refuses.
    LdapuCert cert{reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned>(der.size()), subject,
                   "CN=Test CA, O=Test PKI"};
    char* u = nullptr;
    char* d = nullptr;
    int rv = acl_map_cert_to_user(&err, dbname, db, &cert, nullptr, nullptr, &u, &d);
    *user = u ? u : "";
    *dn = d ? d : "";
    // The mapper hands over texts the caller must free. After a failure both are null, which free
    // accepts.
    std::free(u);
    std::free(d);
    kserrDispose(&err);
    return rv;
  }
  static ks::testing::Directory* dir_;
  static std::string* tmp_;
};
ks::testing::Directory* CertMapping::dir_ = nullptr;
std::string* CertMapping::tmp_ = nullptr;

TEST_F(CertMapping, TheSubjectNamesAnEntryThatMustHoldTheCertificate) {
  const std::string people = "ou=People, " + dir_->suffix;
  // Rows with a failing result carry a null user, which is dereferenced for successful rows alone.
  struct Row {
    std::string subject;
    std::string der;
    int result;
    const char* user;  // "" for the entry's DN
  } rows[] = {
      {"uid=certuser, " + people, kCertA, LDAPU_SUCCESS, "certuser"},
      {"UID=CertUser," + people, kCertB, LDAPU_SUCCESS, "certuser"},
      {"cn=Device, " + people, kCertC, LDAPU_SUCCESS, ""},
      {"uid=certuser, " + people, kOther, LDAPU_ERR_CERT_MISMATCH, nullptr},
      {"uid=certuser, " + people, kCertC, LDAPU_ERR_CERT_MISMATCH, nullptr},
      {"uid=nocert, " + people, kCertA, LDAPU_ERR_CERT_MISMATCH, nullptr},
      {"uid=ghost, " + people, kCertA, 32, nullptr},
      // The subject is only ever a DN: filter text in it names no entry.
      {"uid=certuser, " + people + ")(uid=*", kCertA, 32, nullptr},
      {"uid=*, " + people, kCertA, 32, nullptr},
      {"", kCertA, LDAPU_ERR_WRONG_ARGS, nullptr},
      {"uid=certuser, " + people, "", LDAPU_ERR_WRONG_ARGS, nullptr},
  };
  for (const Row& r : rows) {
    std::string user, dn;
    EXPECT_EQ(Map("certs", r.der, r.subject.c_str(), &user, &dn), r.result) << r.subject;
    if (r.result == LDAPU_SUCCESS) {
      // Device has no uid, so its row expects the user text to equal the returned DN. The certuser
      // rows expect the uid as stored, even where the subject spells it in another case.
      EXPECT_EQ(user, *r.user ? std::string(r.user) : dn) << r.subject;
      EXPECT_FALSE(dn.empty());
    } else {
      // A failed mapping must not hand out half a result, such as a DN without a matching
      // certificate.
      EXPECT_EQ(user, "") << r.subject;
      EXPECT_EQ(dn, "") << r.subject;
    }
  }
  std::string user, dn;
  // A null subject takes a different check from the empty one in the table, with the same result.
  EXPECT_EQ(Map("certs", kCertA, nullptr, &user, &dn), LDAPU_ERR_WRONG_ARGS);
  // The certificate and subject are good here, so the result comes from the connection step and
  // not from the search.
  EXPECT_EQ(Map("gone", kCertA, ("uid=certuser, " + people).c_str(), &user, &dn), LDAPU_FAILED);
}

}  // namespace
