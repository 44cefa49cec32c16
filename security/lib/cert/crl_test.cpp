// Revocation lists and the compromised-key list on a real database file:
// OpenSSL-made CRLs (make_crl_fixtures.sh) decoded, imported, refused,
// replaced, listed, read back with db_dump185, and the two checks.
#include "security/lib/cert/crl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::DumpDb;
using ks::cert::testing::Fixture;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;
using ks::cert::testing::Run;
using ks::cert::testing::ToHex;

// A fixture's DER: the first PEM block of a .pem file, else the file.
Bytes Der(const std::string& name) {
  // The size test comes first because name.size() - 4 would wrap around for a shorter name.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) {
    // PEM files are read by block label, so the label has to be chosen from the file name. A new
    // certificate fixture must match one of these names or contain "_leaf_"; otherwise it is
    // searched for an X509 CRL block. The CA's list crl_ca3_list.pem matches none of them and is
    // read as a CRL.
    const bool isCert = name == "crl_ca.pem" || name == "crl_ca3.pem" || name == "crl_nosign_ca.pem" ||
                        name.find("_leaf_") != std::string::npos;
    auto blocks = ks::testing::ReadPemBlocks(FixturePath(name), isCert ? "CERTIFICATE" : "X509 CRL");
    return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
  }
  return Fixture(name);
}

// Turns UTCTime text into a PRTime in microseconds. The two-digit year covers 1950 to 2049: "49"
// means 2049 and "50" means 1950, so later dates cannot be written this way. The item only borrows
// the text, and a text that does not decode marks the test as failed without stopping it.
PRTime Time(const char* utc) {
  SECItem item{};
  item.data = reinterpret_cast<unsigned char*>(const_cast<char*>(utc));
  item.len = static_cast<unsigned>(std::strlen(utc));
  PRTime t = 0;
  EXPECT_EQ(DER_UTCTimeToTime(&t, &item), SEC_SUCCESS) << utc;
  return t;
}

// Gives back one reference rather than freeing the list outright. Several Crl holders may
// therefore point at the same stored list, as long as each came from a call that returned its own
// reference.
struct CrlDeleter {
  void operator()(CERTSignedCrl* c) const { SEC_DestroyCrl(c); }
};
using Crl = std::unique_ptr<CERTSignedCrl, CrlDeleter>;
using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;
// The nodes and the lists they point to live in the one pool, so freeing it releases everything at
// once. The lists in the nodes are not reference counted and must not be put in a Crl.
struct ListDeleter {
  void operator()(CERTCrlList* l) const {
    if (l != nullptr) PORT_FreeArena(l->arena, PR_FALSE);
  }
};
using List = std::unique_ptr<CERTCrlList, ListDeleter>;
// The key is released by freeing the pool it carries; PR_FALSE frees the memory without zeroing it
// first.
struct KeyDeleter {
  void operator()(SECKEYPublicKey* k) const {
    if (k != nullptr) PORT_FreeArena(k->arena, PR_FALSE);
  }
};
using Key = std::unique_ptr<SECKEYPublicKey, KeyDeleter>;

// With no pool passed, the list gets one of its own, which its last release frees. The decoder
// copies the DER, so callers can pass a temporary buffer that is gone when this returns.
Crl Decode(const Bytes& der, int type) {
  SECItem item = ItemOf(der);
  return Crl(CERT_DecodeDERCrl(nullptr, &item, type));
}

// The serial numbers (hex) a list holds, as OpenSSL reads them.
int OpensslEntryCount(const std::string& pem) {
  // Counts the label that the openssl text output prints once per revoked entry; each search
  // starts one character past the last hit. This gives the decoder's entry count an independent
  // value to be compared with, and a list without entries gives 0.
  std::string text = Run("openssl crl -noout -text -in '" + FixturePath(pem) + "'");
  int n = 0;
  for (size_t p = text.find("Serial Number:"); p != std::string::npos; p = text.find("Serial Number:", p + 1)) ++n;
  return n;
}

// ------------------------------------------------------------ decoding

TEST(CrlDecode, OpensslListsAndTheVersionRules) {
  struct Case {
    const char* file;
    int type;
    int error;  // 0: decodes
  };
  // The same bytes appear under several types on purpose: krl.der decodes as type 0 and is bad DER
  // as type 1, crl_v1.pem the other way round, and type 2 is refused whatever the data.
  const Case cases[] = {
      {"crl_v1.pem", SEC_CRL_TYPE, 0},
      {"crl_v2.pem", SEC_CRL_TYPE, 0},  // CRL number, AKI, reason codes: none critical
      {"crl_expired.pem", SEC_CRL_TYPE, 0},
      {"crl_unknown_crit.pem", SEC_CRL_TYPE, SECERR_UNKNOWN_CRITICAL_EXTENSION},
      {"crl_v1_crit.der", SEC_CRL_TYPE, SECERR_CRL_INVALID},
      {"crl_version3.der", SEC_CRL_TYPE, SECERR_BAD_DER},
      {"krl.der", SEC_KRL_TYPE, 0},
      {"krl.der", SEC_CRL_TYPE, SECERR_BAD_DER},
      {"crl_v1.pem", SEC_KRL_TYPE, SECERR_BAD_DER},
      {"crl_v1.pem", 2, SECERR_BAD_DER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " type " + std::to_string(c.type));
    Bytes der = Der(c.file);
    ASSERT_FALSE(der.empty());
    // Cleared so that a code left by an earlier case cannot pass for this one's.
    PORT_SetError(0);
    Crl crl = Decode(der, c.type);
    if (c.error != 0) {
      EXPECT_EQ(crl, nullptr);
      EXPECT_EQ(PORT_GetError(), c.error);
      continue;
    }
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->referenceCount, 1);
    // The issuer is the CA's subject, byte for byte.
    Bytes ca = Der("crl_ca.pem");
    SECItem caItem = ItemOf(ca);
    Cert caCert(CERT_DecodeDERCertificate(&caItem, PR_TRUE, nullptr));
    ASSERT_NE(caCert, nullptr);
    EXPECT_EQ(SECITEM_CompareItem(&crl->crl.derName, &caCert->derSubject), 0);
    int n = 0;
    // The array pointer itself is null for an empty list, so it is tested before the terminating
    // null entry is looked for.
    for (CERTCrlEntry** e = crl->crl.entries; e != nullptr && *e != nullptr; ++e) ++n;
    // The openssl crl command reads CRLs only, so the compromised-key list is checked against
    // fixed values: two entries, the first holding its key identifier as raw bytes.
    if (c.type == SEC_KRL_TYPE) {
      ASSERT_EQ(n, 2);
      EXPECT_EQ(ToHex(crl->crl.entries[0]->serialNumber), "1122334455667788");
    } else {
      EXPECT_EQ(n, OpensslEntryCount(c.file));
    }
  }
  // The version-2 list: version 1, its entry with a reason code.
  Crl v2 = Decode(Der("crl_v2.pem"), SEC_CRL_TYPE);
  ASSERT_NE(v2, nullptr);
  // The encoded version is one less than its name: version 2 is stored as 1, and version 1 leaves
  // the field out.
  EXPECT_EQ(ToHex(v2->crl.version), "01");
  ASSERT_NE(v2->crl.extensions, nullptr);
  ASSERT_NE(v2->crl.entries[1], nullptr);
  EXPECT_NE(v2->crl.entries[1]->extensions, nullptr);
}

TEST(CrlDecode, EveryCutAndACallersPoolLeftAsItWas) {
  Bytes der = Der("crl_v2.pem");
  // Runs over each proper prefix, from no bytes to all but the last. The outer SEQUENCE header
  // announces the full length, so each of them must fail; the full length is left out because it
  // decodes.
  for (size_t n = 0; n < der.size(); ++n) {
    Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
    SECItem item = ItemOf(cut);
    EXPECT_EQ(CERT_DecodeDERCrl(nullptr, &item, SEC_CRL_TYPE), nullptr) << n;
  }
  // A caller's pool holds the decoded list, and gives back what a failed
  // decoding took.
  ks::cert::testing::Pool pool = ks::cert::testing::NewPool();
  // This first decoding must succeed, so that the pool already holds a live list when the failing
  // one runs on it below.
  SECItem good = ItemOf(der);
  CERTSignedCrl* crl = CERT_DecodeDERCrl(pool.get(), &good, SEC_CRL_TYPE);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->arena, pool.get());
  // A mark is the pool's current allocation position. Getting the same mark after the failed
  // decoding shows that everything it allocated was given back, while the list decoded before
  // stays in place.
  void* mark = PORT_ArenaMark(pool.get());
  Bytes bad = Der("crl_unknown_crit.pem");
  SECItem badItem = ItemOf(bad);
  EXPECT_EQ(CERT_DecodeDERCrl(pool.get(), &badItem, SEC_CRL_TYPE), nullptr);
  EXPECT_EQ(PORT_ArenaMark(pool.get()), mark);
  SEC_DestroyCrl(crl);  // the pool stays the caller's
}

// A next update past 2049 is a GeneralizedTime; this update stays a UTCTime
// (gt_crl.pem: 2026-02-01 .. 2055-01-01, make_time_fixtures.sh).
TEST(CrlTimes, GeneralizedTimeNextUpdate) {
  Crl crl = Decode(Der("gt_crl.pem"), SEC_CRL_TYPE);
  ASSERT_NE(crl, nullptr) << PORT_GetError();
  PRTime thisUpdate = 0, nextUpdate = 0;
  ASSERT_EQ(SEC_GetCrlTimes(&crl->crl, &thisUpdate, &nextUpdate), SEC_SUCCESS);
  EXPECT_EQ(thisUpdate, Time("260201000000Z"));
  // Written in seconds since 1970 because Time() cannot express 2055: "55" would be read as 1955.
  // 2682374400 is 31046 days of 86400 seconds, which is 2055-01-01 00:00 UTC.
  EXPECT_EQ(nextUpdate, PRTime{2682374400} * PR_USEC_PER_SEC);
  EXPECT_EQ(OpensslEntryCount("gt_crl.pem"), 1);
  ASSERT_NE(crl->crl.entries, nullptr);
  ASSERT_NE(crl->crl.entries[0], nullptr);
  EXPECT_EQ(crl->crl.entries[1], nullptr);
  PRTime revoked = 0;
  ASSERT_EQ(DER_DecodeTimeChoice(&revoked, &crl->crl.entries[0]->revocationDate), SEC_SUCCESS);
  EXPECT_GT(revoked, thisUpdate);
  // PRTime counts microseconds, so these two checks sit directly on either side of the next
  // update.
  EXPECT_EQ(SEC_CheckCrlTimes(&crl->crl, nextUpdate - 1), CERT_TIME_VALID);
  EXPECT_EQ(SEC_CheckCrlTimes(&crl->crl, nextUpdate + 1), CERT_TIME_EXPIRED);
}

TEST(CrlTimes, ValidityAndOrdering) {
  Crl v2 = Decode(Der("crl_v2.pem"), SEC_CRL_TYPE);  // 2026-03-01 .. 2040-01-01
  Crl newer = Decode(Der("crl_v2_newer.pem"), SEC_CRL_TYPE);
  ASSERT_NE(v2, nullptr);
  ASSERT_NE(newer, nullptr);
  PRTime thisUpdate = 0, nextUpdate = 0;
  ASSERT_EQ(SEC_GetCrlTimes(&v2->crl, &thisUpdate, &nextUpdate), SEC_SUCCESS);
  EXPECT_EQ(thisUpdate, Time("260301000000Z"));
  EXPECT_EQ(nextUpdate, Time("400101000000Z"));
  struct Case {
    PRTime t;
    CERTTimeValidity want;
  };
  // Both ends of the validity period are inclusive: a time exactly CERT_NOT_BEFORE_GRACE before
  // this update, or exactly at the next update, is still valid, and one microsecond beyond either
  // end is not.
  const Case cases[] = {
      {thisUpdate - CERT_NOT_BEFORE_GRACE, CERT_TIME_VALID},
      {thisUpdate - CERT_NOT_BEFORE_GRACE - 1, CERT_TIME_NOT_VALID_YET},
      {nextUpdate, CERT_TIME_VALID},
      {nextUpdate + 1, CERT_TIME_EXPIRED},
  };
  for (const Case& c : cases) {
    PORT_SetError(0);
    EXPECT_EQ(SEC_CheckCrlTimes(&v2->crl, c.t), c.want) << c.t - thisUpdate;
    // The validity check reports through its result only, so the error cleared above must still be
    // 0, for the failing times too.
    EXPECT_EQ(PORT_GetError(), 0);
  }
  // Without a next update a list never expires.
  CERTCrl open = v2->crl;
  // The copy is shallow and its items point into v2's pool, so v2 has to outlive it. Emptying this
  // field changes the copy alone. The time checked next, 2049, lies well past v2's own next update
  // in 2040.
  open.nextUpdate = SECItem{};
  EXPECT_EQ(SEC_CheckCrlTimes(&open, Time("490101000000Z")), CERT_TIME_VALID);
  // Unreadable dates: expired, never newer, and older than anything.
  CERTCrl broken = v2->crl;
  // Shortening the length is enough to make the date unreadable; the bytes, which are shared with
  // v2, are not touched.
  broken.lastUpdate.len = 3;
  EXPECT_EQ(SEC_CheckCrlTimes(&broken, thisUpdate), CERT_TIME_EXPIRED);
  EXPECT_TRUE(SEC_CrlIsNewer(&newer->crl, &v2->crl));
  EXPECT_FALSE(SEC_CrlIsNewer(&v2->crl, &newer->crl));
  // The comparison is strict, so a list is not newer than itself. Importing relies on this to
  // refuse a list that is already stored.
  EXPECT_FALSE(SEC_CrlIsNewer(&v2->crl, &v2->crl));
  EXPECT_FALSE(SEC_CrlIsNewer(&broken, &v2->crl));
  EXPECT_TRUE(SEC_CrlIsNewer(&v2->crl, &broken));
}

// ------------------------------------------------------------ the database

class CrlDb : public ::testing::Test {
 protected:
  // A fatal failure inside Open() makes the framework skip the test body, so tests can count on an
  // open handle. Local holders in a test are released when its body ends, before TearDown closes
  // the database.
  void SetUp() override { Open(); }
  void TearDown() override { CERT_CloseCertDB(&h_); }
  void Open() {
    std::string p = path();
    ASSERT_EQ(CERT_OpenCertDBFilename(&h_, p.data(), PR_FALSE), SEC_SUCCESS);
  }
  // Closes and opens the same file, so that later lookups have to read the records instead of
  // finding cached lists. Callers must have released every list and certificate taken from the
  // handle beforehand. The handle is zeroed in between so that nothing of the old state carries
  // over.
  void Reopen() {
    CERT_CloseCertDB(&h_);
    h_ = CERTCertDBHandle{};
    Open();
  }
  std::string path() const { return dir_.File("cert7.db"); }
  // Makes a fixture certificate permanent (a CA of the database).
  void AddCa(const std::string& name) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    // The last argument asks for a copy of the DER, which is needed because the buffer is local to
    // this helper.
    Cert cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(cert, nullptr) << name;
    // The flags stand for SSL, e-mail and object signing in that order, so the CA is trusted for
    // SSL only.
    CERTCertTrust trust{TRUST_VALID_CA | TRUST_TRUSTED_CA, 0, 0};
    ASSERT_EQ(CERT_AddTempCertToPerm(cert.get(), nullptr, &trust), SEC_SUCCESS) << name;
  }
  // Enters a certificate in the temporary store without making it permanent. Tests also call it
  // with the CA files, to get a certificate to pass as issuer or to take the DER subject for a
  // lookup.
  Cert Leaf(const std::string& name) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    return Cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
  }
  // Takes the signature-checking import path and holds the new reference it returns. A refused
  // list gives an empty holder, with the reason left in the error code.
  Crl Import(const std::string& name, int type = SEC_CRL_TYPE, const char* url = nullptr) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    return Crl(CERT_ImportCRL(&h_, &item, url, type, nullptr));
  }
  // Every record of the file, as db_dump185 reads it (hex key -> hex value).
  std::map<std::string, std::string> Dump() { return DumpDb(path()); }
  // Picks the records whose key starts with the kind byte. Keys are hex text, so kind 4 is matched
  // as the two characters "04".
  std::map<std::string, std::string> Records(unsigned char kind) {
    std::map<std::string, std::string> out;
    char k[3];
    std::snprintf(k, sizeof k, "%02x", kind);
    for (auto& [key, value] : Dump()) {
      if (key.compare(0, 2, k) == 0) out[key] = value;
    }
    return out;
  }
  // The record value of a list: header, lengths, DER, URL.
  static std::string Value(unsigned char kind, const Bytes& der, const std::string& url) {
    // Builds the expected bytes independently of the code that writes them. The two lengths take
    // four hex digits each, high byte first. The URL length includes the terminating zero: a
    // 23-character URL gives 0018, while no URL gives 0000 and adds nothing after the DER. A
    // 300-byte KRL without a URL thus starts with 070500012c0000.
    char head[32];
    const size_t u = url.empty() ? 0 : url.size() + 1;
    std::snprintf(head, sizeof head, "07%02x00%04zx%04zx", kind, der.size(), u);
    std::string v = head + ToHex(der);
    if (u != 0) v += ToHex(reinterpret_cast<const unsigned char*>(url.c_str()), u);
    return v;
  }
  // A CRL's key is the kind byte 4 followed by the DER issuer name. That name equals the CA's
  // subject, so the key can be made from the CA certificate without looking at the list.
  std::string CaKeyHex(const std::string& ca) {
    Bytes der = Der(ca);
    SECItem item = ItemOf(der);
    Cert cert(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
    return "04" + ToHex(cert->derSubject);
  }

  // Members are destroyed in reverse order, so the verifier scope outlives the directory and the
  // handle. The database is already closed by TearDown when the directory object goes.
  ks::cert::testing::VerifierScope verifier_;
  ks::testing::TempDir dir_;
  CERTCertDBHandle h_{};
};

TEST_F(CrlDb, ImportedListsCatchRevokedSerials) {
  AddCa("crl_ca.pem");
  Cert ca = Leaf("crl_ca.pem");
  Cert revoked = Leaf("crl_leaf_revoked.pem");
  Cert reason = Leaf("crl_leaf_reason.pem");
  Cert good = Leaf("crl_leaf_good.pem");
  ASSERT_TRUE(ca && revoked && reason && good);
  const PRTime now = PR_Now();
  // Having no list for an issuer counts as not revoked, so the same certificate goes from 0 to -1
  // once the list is imported.
  EXPECT_EQ(SEC_CheckCRL(&h_, revoked.get(), ca.get(), now, nullptr), 0);  // no list yet
  Crl v1 = Import("crl_v1.pem", SEC_CRL_TYPE, "http://ca.example.com/v1.crl");
  ASSERT_NE(v1, nullptr) << PORT_GetError();
  EXPECT_TRUE(v1->isperm && v1->istemp && v1->keep);
  EXPECT_STREQ(v1->url, "http://ca.example.com/v1.crl");
  PORT_SetError(0);
  EXPECT_EQ(SEC_CheckCRL(&h_, revoked.get(), ca.get(), now, nullptr), -1);
  EXPECT_EQ(PORT_GetError(), SECERR_REVOKED_CERTIFICATE);
  EXPECT_EQ(SEC_CheckCRL(&h_, good.get(), ca.get(), now, nullptr), 0);
  EXPECT_EQ(SEC_CheckCRL(&h_, reason.get(), ca.get(), now, nullptr), 0);  // not in version 1
  // The version-2 list (CRL number, AKI, reason codes) is newer: it
  // replaces the first and keeps its URL.
  Crl v2 = Import("crl_v2.pem", SEC_CRL_TYPE, "http://other.example.com/");
  ASSERT_NE(v2, nullptr) << PORT_GetError();
  // The URL passed with the second import is dropped, because the stored list already had one.
  EXPECT_STREQ(v2->url, "http://ca.example.com/v1.crl");
  EXPECT_EQ(SEC_CheckCRL(&h_, reason.get(), ca.get(), now, nullptr), -1);
  EXPECT_EQ(SEC_CheckCRL(&h_, revoked.get(), ca.get(), now, nullptr), -1);
  EXPECT_EQ(SEC_CheckCRL(&h_, good.get(), ca.get(), now, nullptr), 0);
  // One record, the new list's.
  auto records = Records(DB_ENTRY_TYPE_REVOCATION);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[CaKeyHex("crl_ca.pem")], Value(4, Der("crl_v2.pem"), "http://ca.example.com/v1.crl"));
  Crl found(SEC_FindCrlByName(&h_, &ca->derSubject, SEC_CRL_TYPE));
  // Lookup hands out the cached object itself, so the pointers must match, not just the contents.
  EXPECT_EQ(found.get(), v2.get());
  // The replaced list has left the store, yet the object is still readable because this test holds
  // a reference to it.
  EXPECT_FALSE(v1->istemp);
}

TEST_F(CrlDb, RefusedListsLeaveTheStoredOne) {
  AddCa("crl_ca.pem");
  AddCa("crl_nosign_ca.pem");
  Crl stored = Import("crl_v2_newer.pem");
  // The newest fixture is stored first, so that crl_v2.pem serves below as an older list and this
  // same file as one with an equal date.
  ASSERT_NE(stored, nullptr) << PORT_GetError();
  const auto before = Dump();
  Bytes badSig = Der("crl_v2_newer.pem");
  // The signature comes last in the DER, so flipping its final bit leaves every length and the
  // signed body intact. The list still decodes and fails at the signature check.
  badSig.back() ^= 1;
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  struct Case {
    const char* what;
    Bytes der;
    int type;
    int error;
  };
  // Import translates decoding errors: the version field of 2 that CERT_DecodeDERCrl reports as
  // SECERR_BAD_DER arrives here as SECERR_CRL_INVALID. An unknown critical extension keeps its own
  // code.
  const Case cases[] = {
      {"bad signature", badSig, SEC_CRL_TYPE, SECERR_CRL_BAD_SIGNATURE},
      {"issuer not in the database", Der("crl_ca3_list.pem"), SEC_CRL_TYPE, SECERR_UNKNOWN_ISSUER},
      {"issuer may not sign lists", Der("crl_nosign.pem"), SEC_CRL_TYPE, SECERR_CERT_USAGES_INVALID},
      {"expired", Der("crl_expired.pem"), SEC_CRL_TYPE, SECERR_CRL_EXPIRED},
      {"not yet valid", Der("crl_notyet.pem"), SEC_CRL_TYPE, SECERR_CRL_NOT_YET_VALID},
      {"not newer", Der("crl_v2.pem"), SEC_CRL_TYPE, SECERR_OLD_CRL},
      {"not newer (the same)", Der("crl_v2_newer.pem"), SEC_CRL_TYPE, SECERR_OLD_CRL},
      {"unknown critical extension", Der("crl_unknown_crit.pem"), SEC_CRL_TYPE,
       SECERR_UNKNOWN_CRITICAL_EXTENSION},
      {"version 1 with a critical extension", Der("crl_v1_crit.der"), SEC_CRL_TYPE, SECERR_CRL_INVALID},
      {"version field of 2", Der("crl_version3.der"), SEC_CRL_TYPE, SECERR_CRL_INVALID},
      {"not a list", junk, SEC_CRL_TYPE, SECERR_CRL_INVALID},
      {"not a compromised-key list", junk, SEC_KRL_TYPE, SECERR_KRL_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SECItem item = ItemOf(c.der);
    PORT_SetError(0);
    EXPECT_EQ(CERT_ImportCRL(&h_, &item, nullptr, c.type, nullptr), nullptr);
    EXPECT_EQ(PORT_GetError(), c.error);
    // The whole file is compared after each case, so a refusal that touched any record,
    // certificates included, is tied to the case that caused it.
    EXPECT_EQ(Dump(), before);
  }
  // SEC_NewCrl checks no signature but refuses what does not decode.
  SECItem j = ItemOf(junk);
  EXPECT_EQ(SEC_NewCrl(&h_, nullptr, &j, SEC_CRL_TYPE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_CRL_INVALID);
  EXPECT_EQ(SEC_NewCrl(&h_, nullptr, &j, SEC_KRL_TYPE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_INVALID);
  EXPECT_EQ(Dump(), before);
}

// The fault hook takes no arguments, so its count has to live outside the test; the test resets it
// before installing the hook.
int g_writes = 0;
bool FailEveryWrite() {
  ++g_writes;
  return true;
}

TEST_F(CrlDb, AFailedWriteKeepsTheOldList) {
  AddCa("crl_ca.pem");
  Cert ca = Leaf("crl_ca.pem");
  Cert reason = Leaf("crl_leaf_reason.pem");
  Crl v1 = Import("crl_v1.pem", SEC_CRL_TYPE, "http://ca.example.com/a");
  ASSERT_NE(v1, nullptr);
  const auto before = Dump();
  g_writes = 0;
  // From here until the hook is cleared, only EXPECT checks are used. An ASSERT that failed would
  // leave the function with the hook still installed and spoil the database writes of later tests.
  ks::cert::certDbFaultHook = FailEveryWrite;
  EXPECT_EQ(Import("crl_v2.pem"), nullptr);
  EXPECT_EQ(SEC_CrlReplaceUrl(v1.get(), "http://ca.example.com/b"), SEC_FAILURE);
  ks::cert::certDbFaultHook = nullptr;
  // Two operations were tried, the import and the URL change. A smaller count would mean that one
  // of them failed before it reached a write.
  EXPECT_GE(g_writes, 2);
  EXPECT_EQ(Dump(), before);
  EXPECT_STREQ(v1->url, "http://ca.example.com/a");
  Crl found(SEC_FindCrlByName(&h_, &ca->derSubject, SEC_CRL_TYPE));
  EXPECT_EQ(found.get(), v1.get());
  // This serial is listed only in the version-2 list, so 0 shows that the first list still
  // decides.
  EXPECT_EQ(SEC_CheckCRL(&h_, reason.get(), ca.get(), PR_Now(), nullptr), 0);
}

TEST_F(CrlDb, UrlsDeletionAndReopening) {
  AddCa("crl_ca.pem");
  AddCa("crl_ca3.pem");
  {
    // The inner block releases these lists before Reopen closes the handle they belong to.
    Crl a = Import("crl_v1.pem");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->url, nullptr);
    ASSERT_EQ(SEC_CrlReplaceUrl(a.get(), "http://ca.example.com/list"), SEC_SUCCESS);
    EXPECT_STREQ(a->url, "http://ca.example.com/list");
    Crl b = Import("crl_ca3_list.pem");
    ASSERT_NE(b, nullptr);
    Crl k = Import("krl.der", SEC_KRL_TYPE);
    ASSERT_NE(k, nullptr) << PORT_GetError();
  }
  Reopen();
  Cert ca = Leaf("crl_ca.pem");
  Cert ca3 = Leaf("crl_ca3.pem");
  auto crls = Records(DB_ENTRY_TYPE_REVOCATION);
  EXPECT_EQ(crls.size(), 2u);
  EXPECT_EQ(crls[CaKeyHex("crl_ca.pem")], Value(4, Der("crl_v1.pem"), "http://ca.example.com/list"));
  EXPECT_EQ(Records(DB_ENTRY_TYPE_KEY_REVOCATION),
            (std::map<std::string, std::string>{{"05", Value(5, Der("krl.der"), "")}}));
  // Read back from the file and cached: the same list for every lookup.
  Crl a(SEC_FindCrlByName(&h_, &ca->derSubject, SEC_CRL_TYPE));
  // Nothing is cached after reopening, so this lookup had to decode the stored record; the URL
  // checked next comes from that record too.
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->url, "http://ca.example.com/list");
  Bytes der = Der("crl_v1.pem");
  SECItem item = ItemOf(der);
  Crl again(SEC_FindCrlByDERCert(&h_, &item, SEC_CRL_TYPE));
  EXPECT_EQ(again.get(), a.get());
  // One reference each for a and again. Being kept in the store does not count as a reference.
  EXPECT_EQ(a->referenceCount, 2);
  // Every list, the compromised-key list first.
  CERTCrlList* raw = nullptr;
  // On success the caller owns the list in raw. It goes straight into a List holder, which leaves
  // raw free for the next call.
  ASSERT_EQ(SEC_LookupCrls(&h_, &raw, -1), SEC_SUCCESS);
  List all(raw);
  std::vector<int> types;
  std::vector<std::string> urls;
  for (CERTCrlListNode* n = all->first; n != nullptr; n = n->next) {
    types.push_back(n->type);
    // A std::string cannot be built from a null pointer, so a list without a URL is recorded as an
    // empty text.
    urls.push_back(n->crl->url != nullptr ? n->crl->url : "");
  }
  EXPECT_EQ(types, (std::vector<int>{SEC_KRL_TYPE, SEC_CRL_TYPE, SEC_CRL_TYPE}));
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://ca.example.com/list"), urls.end());
  ASSERT_EQ(SEC_LookupCrls(&h_, &raw, SEC_CRL_TYPE), SEC_SUCCESS);
  List crlsOnly(raw);
  EXPECT_EQ(crlsOnly->first->type, SEC_CRL_TYPE);
  EXPECT_EQ(crlsOnly->first->next->next, nullptr);
  EXPECT_EQ(SEC_LookupCrls(&h_, &raw, 7), SEC_FAILURE);
  // Failure resets the output pointer. The list raw pointed to before is still owned by crlsOnly,
  // so nothing is lost.
  EXPECT_EQ(raw, nullptr);
  // Deleting: the record goes, the list is no longer found, and the held
  // references stay usable until released.
  ASSERT_EQ(SEC_DeletePermCRL(a.get()), SEC_SUCCESS);
  EXPECT_EQ(Records(DB_ENTRY_TYPE_REVOCATION).size(), 1u);
  EXPECT_EQ(SEC_FindCrlByName(&h_, &ca->derSubject, SEC_CRL_TYPE), nullptr);
  // Deleting releases no references: both holders remain. It clears the keep flag, so the release
  // of the last one now frees the list.
  EXPECT_EQ(a->referenceCount, 2);
  again.reset();
  EXPECT_NE(a->crl.derName.len, 0u);
  Crl b(SEC_FindCrlByName(&h_, &ca3->derSubject, SEC_CRL_TYPE));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(SEC_LookupCrls(&h_, &raw, SEC_CRL_TYPE), SEC_SUCCESS);
  List one(raw);
  EXPECT_EQ(one->first, one->last);
}

TEST_F(CrlDb, CheckAgainstAnUnusableStoredList) {
  AddCa("crl_ca.pem");
  Cert ca = Leaf("crl_ca.pem");
  Cert revoked = Leaf("crl_leaf_revoked.pem");
  Cert good = Leaf("crl_leaf_good.pem");
  // Stored without a signature check, then found not to verify.
  Bytes broken = Der("crl_v2.pem");
  // Only the signature is damaged, so SEC_NewCrl, which does not verify it, accepts and stores the
  // list.
  broken.back() ^= 1;
  SECItem item = ItemOf(broken);
  Crl stored(SEC_NewCrl(&h_, nullptr, &item, SEC_CRL_TYPE));
  ASSERT_NE(stored, nullptr) << PORT_GetError();
  PORT_SetError(0);
  // The certificate's serial is in this list, yet the result is -2 and not -1: entries of a list
  // that does not verify are not relied on.
  EXPECT_EQ(SEC_CheckCRL(&h_, revoked.get(), ca.get(), PR_Now(), nullptr), -2);
  EXPECT_EQ(PORT_GetError(), SECERR_CRL_BAD_SIGNATURE);
  // The damaged list has to go before crl_v2.pem is imported. Both carry the same this-update
  // date, so the import would otherwise be refused with SECERR_OLD_CRL.
  ASSERT_EQ(SEC_DeletePermCRL(stored.get()), SEC_SUCCESS);
  stored.reset();
  // A sound list checked after its next update: unusable, but a listed
  // serial is still reported.
  Crl v2 = Import("crl_v2.pem");
  ASSERT_NE(v2, nullptr);
  // One year past the list's next update of 2040-01-01. At this time the good certificate gives -2
  // while the listed one still gives -1.
  const PRTime later = Time("410101000000Z");
  PORT_SetError(0);
  EXPECT_EQ(SEC_CheckCRL(&h_, good.get(), ca.get(), later, nullptr), -2);
  EXPECT_EQ(PORT_GetError(), SECERR_CRL_EXPIRED);
  EXPECT_EQ(SEC_CheckCRL(&h_, revoked.get(), ca.get(), later, nullptr), -1);
  EXPECT_EQ(PORT_GetError(), SECERR_REVOKED_CERTIFICATE);
}

TEST_F(CrlDb, AStoredListThatCannotBeReadIsNoPass) {
  AddCa("crl_ca.pem");
  Cert ca = Leaf("crl_ca.pem");
  Cert good = Leaf("crl_leaf_good.pem");
  // A record under the CA's key whose list no longer decodes.
  Bytes der = Der("crl_unknown_crit.pem");
  SECItem item = ItemOf(der);
  // The record is built and written directly because both import functions decode first and would
  // refuse this list.
  DBCrlEntry* record = NewDBCrlEntry(&item, nullptr, DB_ENTRY_TYPE_REVOCATION, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(WriteDBCrlEntry(&h_, record), SEC_SUCCESS);
  DestroyDBEntry(&record->common);
  PORT_SetError(0);
  EXPECT_EQ(SEC_FindCrlByName(&h_, &ca->derSubject, SEC_CRL_TYPE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  // An unreadable record must not look like a missing one: it gives -2, whereas an issuer without
  // a record gives 0 with the error code unchanged.
  EXPECT_EQ(SEC_CheckCRL(&h_, good.get(), ca.get(), PR_Now(), nullptr), -2);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  // Another issuer has no list at all: no error.
  Bytes other = Der("crl_ca3.pem");
  SECItem otherItem = ItemOf(other);
  // Decoded on its own, outside the database. The issuer argument's subject selects the list, so
  // it does not matter that this CA did not issue the leaf.
  Cert ca3(CERT_DecodeDERCertificate(&otherItem, PR_TRUE, nullptr));
  PORT_SetError(0);
  EXPECT_EQ(SEC_CheckCRL(&h_, good.get(), ca3.get(), PR_Now(), nullptr), 0);
  EXPECT_EQ(PORT_GetError(), 0);
}

TEST_F(CrlDb, TheCompromisedKeyList) {
  AddCa("crl_ca.pem");
  AddCa("crl_ca3.pem");
  Bytes card = Der("card_user.der");
  SECItem cardItem = ItemOf(card);
  Cert cardCert(CERT_DecodeDERCertificate(&cardItem, PR_TRUE, nullptr));
  ASSERT_NE(cardCert, nullptr);
  Key cardKey(CERT_KMIDPublicKey(cardCert.get()));
  ASSERT_NE(cardKey, nullptr);
  ASSERT_EQ(cardKey->keyType, fortezzaKey);
  Cert leaf = Leaf("crl_leaf_good.pem");
  Key rsaKey(CERT_ExtractPublicKey(leaf.get()));
  ASSERT_NE(rsaKey, nullptr);
  const PRTime now = PR_Now();

  PORT_SetError(0);
  // The issuer argument is null throughout this test, since SEC_CheckKRL does not consult it.
  EXPECT_EQ(SEC_CheckKRL(&h_, cardKey.get(), nullptr, now, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_NOT_FOUND);
  Crl krl = Import("krl.der", SEC_KRL_TYPE);
  ASSERT_NE(krl, nullptr) << PORT_GetError();
  // The card's KMID is listed.
  PORT_SetError(0);
  EXPECT_EQ(SEC_CheckKRL(&h_, cardKey.get(), nullptr, now, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_REVOKED_KEY);
  // An RSA key has no KMID to look up, so it is refused with its own code even though a valid list
  // is stored.
  EXPECT_EQ(SEC_CheckKRL(&h_, rsaKey.get(), nullptr, now, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), CERT_KRL_NOT_CARD_KEY);
  // Found under any issuer name.
  Cert ca3 = Leaf("crl_ca3.pem");
  // The compromised-key list is stored under its kind byte alone, so the name given plays no part
  // in the lookup.
  Crl byOther(SEC_FindCrlByName(&h_, &ca3->derSubject, SEC_KRL_TYPE));
  EXPECT_EQ(byOther.get(), krl.get());
  // Another issuer, and a list not newer, are refused.
  PORT_SetError(0);
  EXPECT_EQ(Import("krl_ca3.der", SEC_KRL_TYPE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_ISSUER_MISMATCH);
  EXPECT_EQ(Import("krl.der", SEC_KRL_TYPE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_OLD_KRL);
  EXPECT_EQ(Import("krl_expired.der", SEC_KRL_TYPE), nullptr);
  // The expired list gets this code and not SECERR_OLD_KRL, so its dates are judged before it is
  // compared with the stored list.
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_EXPIRED);
  Bytes badSig = Der("krl_newer.der");
  badSig.back() ^= 1;
  SECItem bad = ItemOf(badSig);
  EXPECT_EQ(CERT_ImportCRL(&h_, &bad, nullptr, SEC_KRL_TYPE, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_BAD_SIGNATURE);
  // A newer list from the same issuer replaces it: the KMID is no longer listed.
  Crl newer = Import("krl_newer.der", SEC_KRL_TYPE);
  // Also shows that the refused imports above left krl.der in place, as a newer list from the same
  // issuer is still accepted over it.
  ASSERT_NE(newer, nullptr) << PORT_GetError();
  EXPECT_EQ(SEC_CheckKRL(&h_, cardKey.get(), nullptr, now, nullptr), SEC_SUCCESS);
  EXPECT_EQ(Records(DB_ENTRY_TYPE_KEY_REVOCATION),
            (std::map<std::string, std::string>{{"05", Value(5, Der("krl_newer.der"), "")}}));
  // Its issuer must verify it at the time of the check (1950: the CA is
  // not valid yet).
  EXPECT_EQ(SEC_CheckKRL(&h_, cardKey.get(), nullptr, Time("500101000000Z"), nullptr), SEC_FAILURE);
  // The error is the signature code, not a date code: the issuer has to be valid at the given time
  // for the signature to count.
  EXPECT_EQ(PORT_GetError(), SECERR_KRL_BAD_SIGNATURE);
}

}  // namespace
