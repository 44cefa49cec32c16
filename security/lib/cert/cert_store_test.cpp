// The temporary certificate store and the permanent operations that go
// through it, on real database files read back with db_dump185, with the
// OpenSSL-made db_*.pem fixtures (three certificates of one subject valid
// from 2020, 2021 and 2022, and another subject).
#include "security/lib/cert/cert_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::DumpDb;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;
using ks::cert::testing::ToHex;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

using ks::cert::Entry;

Bytes Der(const std::string& name) {
  auto blocks = ks::testing::ReadPemBlocks(FixturePath(name + ".pem"));
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

std::string HexText(const std::string& s) { return ToHex(reinterpret_cast<const unsigned char*>(s.c_str()), s.size() + 1); }

std::atomic<int> g_failAt{-1};
bool FailNth() { return g_failAt.fetch_sub(1) == 0; }

class CertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"db_user_old", "db_user_mid", "db_user_new", "db_other", "db_ca", "db_user2"}) {
      der_[n] = Der(n);
      ASSERT_FALSE(der_[n].empty()) << n;
    }
    Open();
  }
  void TearDown() override { CERT_CloseCertDB(&h_); }
  void Open() {
    std::string p = path();
    ASSERT_EQ(CERT_OpenCertDBFilename(&h_, p.data(), PR_FALSE), SEC_SUCCESS);
  }
  void Reopen() {
    CERT_CloseCertDB(&h_);
    h_ = CERTCertDBHandle{};
    Open();
  }
  std::string path() const { return dir_.File("cert7.db"); }
  // A new reference to the store's record of a fixture.
  Cert Temp(const std::string& name) {
    SECItem item = ItemOf(der_[name]);
    return Cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
  }
  std::map<std::string, std::string> Dump() {
    CERT_ClosePermCertDB(&h_);
    auto d = DumpDb(path());
    names_ = {path()};
    EXPECT_EQ(SEC_OpenPermCertDB(&h_, PR_FALSE, Name, &names_), SEC_SUCCESS);
    return d;
  }
  static char* Name(void* arg, int) {
    const std::string& p = static_cast<std::vector<std::string>*>(arg)->at(0);
    char* s = static_cast<char*>(PORT_Alloc(p.size() + 1));
    std::memcpy(s, p.c_str(), p.size() + 1);
    return s;
  }

  ks::testing::TempDir dir_;
  CERTCertDBHandle h_{};
  std::map<std::string, Bytes> der_;
  std::vector<std::string> names_;
};

CERTCertTrust kTrust{TRUST_VALID_PEER | TRUST_USER, TRUST_USER, 0};

TEST_F(CertStore, OneRecordPerCertificate) {
  Cert a = Temp("db_user_old");
  Cert b = Temp("db_user_old");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->referenceCount, 2);
  EXPECT_EQ(a->istemp, 1);
  EXPECT_EQ(a->isperm, 0);
  Cert c(CERT_FindCertByDERCert(&h_, &a->derCert));
  EXPECT_EQ(c.get(), a.get());
  EXPECT_EQ(a->referenceCount, 3);
  // Bytes that do not decode: null with the decoder's error, nothing entered.
  Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
  SECItem j = ItemOf(junk);
  PORT_SetError(0);
  EXPECT_EQ(CERT_NewTempCertificate(&h_, &j, nullptr, PR_FALSE, PR_TRUE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
}

TEST_F(CertStore, SubjectListsAreNewestFirst) {
  Cert mid = Temp("db_user_mid");
  Cert old = Temp("db_user_old");
  Cert neu = Temp("db_user_new");
  ASSERT_NE(neu, nullptr);
  ASSERT_EQ(mid->subjectList, neu->subjectList);
  EXPECT_EQ(CERT_NumCertsForCertSubject(old.get()), 3);
  Cert byName(CERT_FindCertByName(&h_, &old->derSubject));
  EXPECT_EQ(byName.get(), neu.get());
  Cert next(CERT_NextSubjectCert(neu.get()));
  EXPECT_EQ(next.get(), mid.get());
  Cert last(CERT_NextSubjectCert(mid.get()));
  EXPECT_EQ(last.get(), old.get());
  EXPECT_EQ(CERT_NextSubjectCert(old.get()), nullptr);
  Cert prev(CERT_PrevSubjectCert(old.get()));
  EXPECT_EQ(prev.get(), mid.get());
  EXPECT_EQ(CERT_PrevSubjectCert(neu.get()), nullptr);
  // Releasing one takes it out of the list.
  next.reset();
  last.reset();
  old.reset();
  prev.reset();
  EXPECT_EQ(CERT_NumCertsForCertSubject(mid.get()), 2);
}

TEST_F(CertStore, TheLastReleaseTakesTheNicknameAlong) {
  // A certificate entered with a nickname though not in the file (as a
  // peer's certificate is).
  Bytes der = der_["db_other"];
  SECItem item = ItemOf(der);
  char nick[] = "Peer";
  Cert peer(CERT_NewTempCertificate(&h_, &item, nick, PR_TRUE, PR_TRUE));
  ASSERT_NE(peer, nullptr);
  // Another subject cannot take the nickname meanwhile.
  Cert user = Temp("db_user_old");
  EXPECT_EQ(SEC_AddTempNickname(&h_, nick, &user->derSubject), SEC_FAILURE);
  peer.reset();
  EXPECT_EQ(CERT_FindCertByNickname(&h_, nick), nullptr);
  EXPECT_EQ(SEC_AddTempNickname(&h_, nick, &user->derSubject), SEC_SUCCESS);
  EXPECT_EQ(SEC_DeleteTempNickname(&h_, nick), SEC_SUCCESS);

  // A temporary certificate with a subject list: the list goes with it.
  SECItem subject{};
  Bytes subjectCopy;
  {
    Cert t = Temp("db_user_mid");
    ASSERT_NE(t->subjectList, nullptr);
    subjectCopy.assign(t->derSubject.data, t->derSubject.data + t->derSubject.len);
  }
  user.reset();
  subject = ItemOf(subjectCopy);
  EXPECT_EQ(CERT_FindCertByName(&h_, &subject), nullptr);
}

TEST_F(CertStore, Lookups) {
  Cert old = Temp("db_user_old");
  Cert mid = Temp("db_user_mid");
  Cert other = Temp("db_other");
  ASSERT_NE(other, nullptr);
  PLArenaPool* pool = PORT_NewArena(2048);
  CERTIssuerAndSN* isn = CERT_GetCertIssuerAndSN(pool, old.get());
  ASSERT_NE(isn, nullptr);
  Cert byIsn(CERT_FindCertByIssuerAndSN(&h_, isn));
  EXPECT_EQ(byIsn.get(), old.get());
  PORT_FreeArena(pool, PR_FALSE);
  Cert byKey(CERT_FindCertByKey(&h_, &mid->certKey));
  EXPECT_EQ(byKey.get(), mid.get());
  // Both certificates share the key: the oldest is given.
  Cert byKeyID(CERT_FindCertByKeyID(&h_, &old->derSubject, &old->subjectKeyID));
  EXPECT_EQ(byKeyID.get(), old.get());
  char text[] = "C=US, O=Example Corp, CN=Other Subject";
  Cert byText(CERT_FindCertByNameString(&h_, text));
  EXPECT_EQ(byText.get(), other.get());
  Cert byUsage(CERT_FindCertByUsage(old.get(), KEY_USAGE_DIGITAL_SIGNATURE));
  EXPECT_EQ(byUsage.get(), old.get());
  EXPECT_EQ(CERT_IsCertRevoked(old.get()), 0);
  char unknown[] = "nobody";
  EXPECT_EQ(CERT_FindCertByNickname(&h_, unknown), nullptr);
}

TEST_F(CertStore, MakingCertificatesPermanent) {
  Cert old = Temp("db_user_old");
  Cert other = Temp("db_other");
  char nick[] = "Db User", another[] = "Another Name";
  ASSERT_EQ(CERT_AddTempCertToPerm(old.get(), nick, &kTrust), SEC_SUCCESS);
  EXPECT_EQ(old->isperm, 1);
  EXPECT_STREQ(old->nickname, "Db User");
  ASSERT_NE(old->trust, nullptr);
  EXPECT_EQ(old->trust->sslFlags, kTrust.sslFlags);
  Cert byNick(CERT_FindCertByNickname(&h_, nick));
  EXPECT_EQ(byNick.get(), old.get());
  // Another subject under that nickname is refused and leaves no trace.
  EXPECT_EQ(CERT_AddTempCertToPerm(other.get(), nick, &kTrust), SEC_FAILURE);
  EXPECT_EQ(other->isperm, 0);
  // A second certificate of the subject takes the subject's nickname.
  Cert neu = Temp("db_user_new");
  ASSERT_EQ(CERT_AddTempCertToPerm(neu.get(), another, &kTrust), SEC_SUCCESS);
  EXPECT_STREQ(neu->nickname, "Db User");
  Cert newest(CERT_FindCertByNickname(&h_, nick));
  EXPECT_EQ(newest.get(), neu.get());
  auto dump = Dump();
  EXPECT_EQ(dump.count("02" + HexText("Another Name")), 0u);
  EXPECT_EQ(dump.count("01" + ToHex(other->certKey)), 0u);
  EXPECT_EQ(dump.count("01" + ToHex(neu->certKey)), 1u);

  // After reopening, permanent certificates not in memory are found by key
  // and by nickname.
  byNick.reset();
  newest.reset();
  SECItem oldKey = old->certKey;
  Bytes keyCopy(oldKey.data, oldKey.data + oldKey.len);
  old.reset();
  neu.reset();
  other.reset();
  Reopen();
  SECItem k = ItemOf(keyCopy);
  Cert found(CERT_FindCertByKey(&h_, &k));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->isperm, 1);
  EXPECT_STREQ(found->nickname, "Db User");
  ASSERT_NE(found->trust, nullptr);
  EXPECT_EQ(found->trust->emailFlags, TRUST_USER);
  Cert viaNick(CERT_FindCertByNickname(&h_, nick));
  ASSERT_NE(viaNick, nullptr);
  EXPECT_EQ(ToHex(viaNick->derCert), ToHex(ItemOf(der_["db_user_new"])));
  EXPECT_EQ(CERT_NumCertsForCertSubject(found.get()), 2);
}

TEST_F(CertStore, DeletingPermanentCertificates) {
  Cert old = Temp("db_user_old");
  Cert neu = Temp("db_user_new");
  char nick[] = "Db User";
  ASSERT_EQ(CERT_AddTempCertToPerm(old.get(), nick, &kTrust), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddTempCertToPerm(neu.get(), nick, &kTrust), SEC_SUCCESS);
  // The subject's address with its S/MIME profile.
  DBSubjectEntry* subject = ReadDBSubjectEntry(&h_, &old->derSubject);
  ASSERT_NE(subject, nullptr);
  subject->emailAddr = PORT_ArenaStrdup(subject->common.arena, "db.user@example.com");
  ASSERT_EQ(WriteDBSubjectEntry(&h_, subject), SEC_SUCCESS);
  DestroyDBEntry(&subject->common);
  DBSMimeEntry* smime = NewDBSMimeEntry("db.user@example.com", &old->derSubject, nullptr, nullptr, 0);
  ASSERT_EQ(WriteDBSMimeEntry(&h_, smime), SEC_SUCCESS);
  DestroyDBEntry(&smime->common);

  // One of two: the subject record is rewritten, the nickname stays.
  ASSERT_EQ(SEC_DeletePermCertificate(neu.get()), SEC_SUCCESS);
  EXPECT_EQ(neu->isperm, 0);
  EXPECT_EQ(neu->trust, nullptr);
  auto dump = Dump();
  EXPECT_EQ(dump.count("01" + ToHex(neu->certKey)), 0u);
  EXPECT_EQ(dump.count("02" + HexText("Db User")), 1u);
  EXPECT_EQ(dump["03" + ToHex(old->derSubject)].substr(0, 10), "0703000001");
  Cert stillNamed(CERT_FindCertByNickname(&h_, nick));
  EXPECT_EQ(stillNamed.get(), old.get());
  stillNamed.reset();

  // The last: subject, nickname and S/MIME records go, and so do the list
  // and the index entry.
  ASSERT_EQ(SEC_DeletePermCertificate(old.get()), SEC_SUCCESS);
  dump = Dump();
  std::map<std::string, std::string> want = {{"00" + HexText("Version"), "070000"},
                                             {"07" + HexText("ContentVersion"), "07070007"}};
  EXPECT_EQ(dump, want);
  EXPECT_EQ(CERT_FindCertByNickname(&h_, nick), nullptr);
  EXPECT_EQ(CERT_FindCertByName(&h_, &old->derSubject), nullptr);
  // Not permanent any more: succeeds at once.
  EXPECT_EQ(SEC_DeletePermCertificate(old.get()), SEC_SUCCESS);
}

TEST_F(CertStore, AFailedAddLeavesNoRecordAndNoIndexEntry) {
  for (int failAt : {0, 1, 2}) {
    SCOPED_TRACE(failAt);
    Cert old = Temp("db_user_old");
    const auto before = Dump();
    char nick[] = "Db User";
    g_failAt = failAt;
    ks::cert::certDbFaultHook = FailNth;
    EXPECT_EQ(CERT_AddTempCertToPerm(old.get(), nick, &kTrust), SEC_FAILURE);
    ks::cert::certDbFaultHook = nullptr;
    EXPECT_EQ(old->isperm, 0);
    EXPECT_EQ(CERT_FindCertByNickname(&h_, nick), nullptr);
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(CertStore, PermanentNicknamesAndWalks) {
  Cert old = Temp("db_user_old");
  Cert mid = Temp("db_user_mid");
  ASSERT_EQ(CERT_AddTempCertToPerm(old.get(), nullptr, &kTrust), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddTempCertToPerm(mid.get(), nullptr, &kTrust), SEC_SUCCESS);
  EXPECT_EQ(old->nickname, nullptr);
  char nick[] = "Later Name";
  ASSERT_EQ(CERT_AddPermNickname(old.get(), nick), SEC_SUCCESS);
  EXPECT_STREQ(old->nickname, "Later Name");
  ASSERT_EQ(CERT_AddPermNickname(mid.get(), nullptr), SEC_FAILURE);
  char other[] = "Other Name";
  ASSERT_EQ(CERT_AddPermNickname(mid.get(), other), SEC_SUCCESS);
  EXPECT_STREQ(mid->nickname, "Later Name");  // the subject's

  std::vector<CERTCertificate*> seen;
  auto collect = [](CERTCertificate* c, void* arg) {
    static_cast<std::vector<CERTCertificate*>*>(arg)->push_back(c);
    return SEC_SUCCESS;
  };
  ASSERT_EQ(CERT_TraversePermCertsForNickname(&h_, nick, collect, &seen), SEC_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], mid.get());  // newest first
  EXPECT_EQ(seen[1], old.get());
  seen.clear();
  ASSERT_EQ(CERT_TraverseCertsForSubject(&h_, old->subjectList, collect, &seen), SEC_SUCCESS);
  EXPECT_EQ(seen.size(), 2u);
  char none[] = "none";
  EXPECT_EQ(CERT_TraversePermCertsForNickname(&h_, none, collect, &seen), SEC_FAILURE);
  auto dump = Dump();
  EXPECT_EQ(dump.count("02" + HexText("Later Name")), 1u);
}

TEST_F(CertStore, SMimeProfiles) {
  // Two subjects with one address: db_user_old (2020-2030) and db_user2
  // (2021-2031, the newer).
  Cert old = Temp("db_user_old");
  Cert two = Temp("db_user2");
  Cert other = Temp("db_other");
  char n1[] = "One", n2[] = "Two", n3[] = "Other";
  CERTCertTrust trust{TRUST_USER, TRUST_VALID_PEER | TRUST_USER, 0};
  ASSERT_EQ(CERT_AddTempCertToPerm(old.get(), n1, &trust), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddTempCertToPerm(two.get(), n2, &trust), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddTempCertToPerm(other.get(), n3, &trust), SEC_SUCCESS);
  const Bytes early = ks::cert::testing::Hex("170d3234303130313030303030305a");  // 2024
  const Bytes mid = ks::cert::testing::Hex("170d3235303130313030303030305a");    // 2025
  const Bytes late = ks::cert::testing::Hex("170d3236303130313030303030305a");   // 2026
  struct Case {
    const char* what;
    CERTCertificate* cert;
    const char* options;  // null: none
    const Bytes* date;
    SECStatus rv;
    const char* stored;   // options stored afterwards ("" none)
  } cases[] = {
      {"no address", other.get(), "aa", &mid, SEC_FAILURE, ""},
      {"nothing stored: saved", old.get(), "a1", &mid, SEC_SUCCESS, "a1"},
      {"an earlier date is not saved", two.get(), "b1", &early, SEC_SUCCESS, "a1"},
      {"the same date is not saved", two.get(), "b2", &mid, SEC_SUCCESS, "a1"},
      {"an undated one is not saved over a dated one", two.get(), "b3", nullptr, SEC_SUCCESS, "a1"},
      {"a later date wins", two.get(), "b4", &late, SEC_SUCCESS, "b4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes opts = c.options != nullptr ? ks::cert::testing::Hex(c.options) : Bytes{};
    SECItem o = ItemOf(opts);
    SECItem d = c.date != nullptr ? ItemOf(*c.date) : SECItem{};
    EXPECT_EQ(CERT_SaveSMimeProfile(c.cert, c.options ? &o : nullptr, c.date ? &d : nullptr), c.rv);
    SECItem* found = CERT_FindSMimeProfile(old.get());
    EXPECT_EQ(found != nullptr ? ToHex(*found) : std::string(), c.stored);
    SECITEM_FreeItem(found, PR_TRUE);
  }
  // The displaced certificate keeps its records and loses only its e-mail
  // valid-peer trust.
  EXPECT_EQ(old->isperm, 1);
  EXPECT_EQ(old->trust->emailFlags, TRUST_USER);
  EXPECT_EQ(old->trust->sslFlags, TRUST_USER);
  EXPECT_EQ(two->trust->emailFlags, TRUST_VALID_PEER | TRUST_USER);
  char address[] = "DB.User@example.com";
  Cert byMail(CERT_FindCertByEmailAddr(&h_, address));
  EXPECT_EQ(byMail.get(), two.get());
  Cert byEither(CERT_FindCertByNicknameOrEmailAddr(&h_, address));
  EXPECT_EQ(byEither.get(), two.get());
  Cert byNick(CERT_FindCertByNicknameOrEmailAddr(&h_, n1));
  EXPECT_EQ(byNick.get(), old.get());
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(&h_, &two->derSubject));
  ASSERT_NE(subject, nullptr);
  EXPECT_STREQ(subject->emailAddr, "db.user@example.com");
}

TEST_F(CertStore, UndatedSMimeProfilesGoToTheNewerCertificate) {
  Cert old = Temp("db_user_old");
  Cert two = Temp("db_user2");
  char n1[] = "One", n2[] = "Two";
  ASSERT_EQ(CERT_AddTempCertToPerm(old.get(), n1, &kTrust), SEC_SUCCESS);
  ASSERT_EQ(CERT_AddTempCertToPerm(two.get(), n2, &kTrust), SEC_SUCCESS);
  ASSERT_EQ(CERT_SaveSMimeProfile(old.get(), nullptr, nullptr), SEC_SUCCESS);
  char address[] = "db.user@example.com";
  Cert first(CERT_FindCertByEmailAddr(&h_, address));
  EXPECT_EQ(first.get(), old.get());
  ASSERT_EQ(CERT_SaveSMimeProfile(two.get(), nullptr, nullptr), SEC_SUCCESS);  // newer: replaces
  Cert second(CERT_FindCertByEmailAddr(&h_, address));
  EXPECT_EQ(second.get(), two.get());
  ASSERT_EQ(CERT_SaveSMimeProfile(old.get(), nullptr, nullptr), SEC_SUCCESS);  // older: kept
  Cert third(CERT_FindCertByEmailAddr(&h_, address));
  EXPECT_EQ(third.get(), two.get());
}

class CertStoreIssuers : public CertStore {
 protected:
  Cert Load(const std::string& name) {
    Bytes der = name.size() > 4 && name.substr(name.size() - 4) == ".der" ? ks::cert::testing::Fixture(name)
                                                                           : Der(name);
    SECItem item = ItemOf(der);
    return Cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
  }
};

TEST_F(CertStoreIssuers, TheRightOneOfTwoCAsWithOneSubject) {
  Cert ca1 = Load("iss_ca1");
  Cert ca2 = Load("iss_ca2");
  ASSERT_NE(ca1, nullptr);
  ASSERT_NE(ca2, nullptr);
  struct Case {
    const char* leaf;
    CERTCertificate* want;
  } cases[] = {
      {"iss_leaf_keyid", ca1.get()},   // authority key identifier
      {"iss_leaf_isn", ca1.get()},     // authority issuer and serial number
      {"iss_leaf_noaki", ca2.get()},   // none: the newest of the issuer name
      {"iss_leaf_ca3", nullptr},       // a key identifier nobody has
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    Cert leaf = Load(c.leaf);
    ASSERT_NE(leaf, nullptr);
    PORT_SetError(0);
    Cert issuer(CERT_FindCertIssuer(leaf.get()));
    EXPECT_EQ(issuer.get(), c.want);
    if (c.want == nullptr) {
      EXPECT_EQ(PORT_GetError(), SECERR_UNKNOWN_ISSUER);
    }
  }
  Cert noaki = Load("iss_leaf_noaki");
  SECItem value{};
  ASSERT_EQ(CERT_FindIssuerCertExtension(noaki.get(), OIDTAG_X509_BASIC_CONSTRAINTS, &value), SEC_SUCCESS);
  SECITEM_FreeItem(&value, PR_FALSE);
  Cert orphan = Temp("db_user_old");  // its CA is not in the store
  EXPECT_EQ(CERT_FindIssuerCertExtension(orphan.get(), OIDTAG_X509_BASIC_CONSTRAINTS, &value), SEC_FAILURE);
}

TEST_F(CertStoreIssuers, ExpiredIntermediate) {
  Cert root = Load("iss_ca1");
  Cert expired = Load("iss_expired");
  Cert leaf = Load("iss_leaf_exp");
  ASSERT_NE(leaf, nullptr);
  Cert found(CERT_FindExpiredIssuer(&h_, leaf.get()));
  EXPECT_EQ(found.get(), expired.get());
  Cert valid = Load("iss_leaf_keyid");
  EXPECT_EQ(CERT_FindExpiredIssuer(&h_, valid.get()), nullptr);  // ends at the valid self-issued root
}

TEST_F(CertStoreIssuers, DsaParametersComeFromTheIssuer) {
  Cert ca = Load("iss_dsa_ca");
  Cert child = Load("iss_dsa_noparams.der");
  Cert lonely = Load("iss_dsa_selfnoparams.der");
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(lonely, nullptr);
  SECKEYPublicKey* caKey = CERT_ExtractPublicKey(ca.get());
  ASSERT_NE(caKey, nullptr);
  SECKEYPublicKey* key = CERT_ExtractPublicKey(child.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->keyType, dsaKey);
  EXPECT_EQ(ToHex(key->u.dsa.params.prime), ToHex(caKey->u.dsa.params.prime));
  EXPECT_EQ(ToHex(key->u.dsa.params.subPrime), ToHex(caKey->u.dsa.params.subPrime));
  EXPECT_EQ(ToHex(key->u.dsa.params.base), ToHex(caKey->u.dsa.params.base));
  PORT_FreeArena(key->arena, PR_FALSE);
  PORT_FreeArena(caKey->arena, PR_FALSE);
  EXPECT_EQ(CERT_ExtractPublicKey(lonely.get()), nullptr);
  EXPECT_EQ(SECKEY_UpdateCertPQG(lonely.get()), SEC_FAILURE);
}

// The store keeps a subject list for each subject it has looked up, also
// after the last certificate of a permanent subject was released; closing
// the database frees them all, so that a program that closes it at its
// stop leaves nothing behind.
TEST_F(CertStore, ClosingFreesTheCachedSubjectLists) {
  for (const char* n : {"db_user_old", "db_user_mid", "db_other", "db_ca"}) {
    Cert c = Temp(n);
    ASSERT_NE(c, nullptr) << n;
    std::string nick = std::string("Nick ") + n;
    ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), nick.data(), &kTrust), SEC_SUCCESS) << n;
  }
  Reopen();
  for (const char* n : {"db_user_old", "db_other", "db_ca"}) {
    std::string nick = std::string("Nick ") + n;
    Cert c(CERT_FindCertByNickname(&h_, nick.data()));
    ASSERT_NE(c, nullptr) << n;
    EXPECT_GT(CERT_NumCertsForCertSubject(c.get()), 0) << n;  // its subject's list is cached
  }
  CERT_CloseCertDB(&h_);
  h_ = CERTCertDBHandle{};
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(CertStoreVolatile, BothDatabasesInMemory) {
  CERTCertDBHandle h{};
  ASSERT_EQ(CERT_OpenVolatileCertDB(&h), SEC_SUCCESS);
  {
    Bytes der = Der("db_other");
    SECItem item = ItemOf(der);
    Cert c(CERT_NewTempCertificate(&h, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(c, nullptr);
    char nick[] = "Other";
    ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), nick, &kTrust), SEC_SUCCESS);
    EXPECT_EQ(CERT_NumPermCerts(&h), 1);
    Cert again(CERT_FindCertByNickname(&h, nick));
    EXPECT_EQ(again.get(), c.get());
  }
  EXPECT_EQ(CERT_GetDBContentVersion(&h), 7);
  CERT_CloseCertDB(&h);
}

}  // namespace

// The subject lists the store holds (pointers under subject keys of its
// in-memory database).
int StoreSubjectLists(CERTCertDBHandle* h) {
  int n = 0;
  DBT k{}, v{};
  for (int rc = certdb_Seq(h->tempCertDB, &k, &v, R_FIRST); rc == 0; rc = certdb_Seq(h->tempCertDB, &k, &v, R_NEXT)) {
    if (k.size >= 1 && static_cast<const unsigned char*>(k.data)[0] == DB_ENTRY_TYPE_SUBJECT) ++n;
  }
  return n;
}

// A certificate deleted through a record a walk of the file decoded (the
// token's objects hold such records) while the store holds its own instance
// of it, or held one before: the store's instance is no longer permanent nor
// found, and the subject list it sat in keeps only what the file still
// lists; once it is released nothing of it stays. Its list lingered, in a
// handle that lives on unreachable for the leak checker (the store keeps it
// in its in-memory database), and the deleted certificate was still found.
TEST_F(CertStore, DeletingThroughAWalkedRecordTakesTheStoresInstanceAlong) {
  const struct {
    const char* what;
    bool sibling;      // another certificate of the subject stays
    bool releasedFirst;  // the store's instance is released before the delete
  } cases[] = {{"the subject's only certificate", false, false},
               {"one of two of the subject", true, false},
               // A permanent certificate released leaves its node in the
               // subject's list, for the record.
               {"the only one, its instance released before", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char nick[] = "Walked";
    for (const char* n : {"db_user_old", "db_user_new"}) {
      if (!c.sibling && std::strcmp(n, "db_user_new") == 0) continue;
      Cert t = Temp(n);
      ASSERT_EQ(CERT_AddTempCertToPerm(t.get(), nick, &kTrust), SEC_SUCCESS);
    }
    Reopen();
    SECItem der = ItemOf(der_["db_user_old"]);
    Cert own(CERT_FindCertByDERCert(&h_, &der));
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->isperm, 1);
    ASSERT_EQ(StoreSubjectLists(&h_), 1);
    if (c.releasedFirst) own.reset();
    struct Walk {
      const SECItem* der;
      int deleted = 0;
    } walk{&der};
    auto del = [](CERTCertificate* cert, SECItem*, void* arg) -> SECStatus {
      auto* w = static_cast<Walk*>(arg);
      if (SECITEM_CompareItem(&cert->derCert, w->der) != 0) return SEC_SUCCESS;
      ++w->deleted;
      return SEC_DeletePermCertificate(cert);
    };
    ASSERT_EQ(SEC_TraversePermCerts(&h_, del, &walk), SEC_SUCCESS);
    ASSERT_EQ(walk.deleted, 1);
    if (!c.releasedFirst) {
      EXPECT_EQ(own->isperm, 0);
      EXPECT_EQ(own->trust, nullptr);
    } else {
      EXPECT_EQ(StoreSubjectLists(&h_), 0);
    }
    EXPECT_EQ(Cert(CERT_FindCertByDERCert(&h_, &der)), nullptr);
    Cert named(CERT_FindCertByNickname(&h_, nick));
    if (c.sibling) {
      ASSERT_NE(named, nullptr);
      SECItem newer = ItemOf(der_["db_user_new"]);
      EXPECT_EQ(SECITEM_CompareItem(&named->derCert, &newer), 0);
      EXPECT_EQ(CERT_NumCertsForCertSubject(named.get()), 1);
    } else {
      EXPECT_EQ(named, nullptr);
    }
    // The other certificate goes too, through the store's instance.
    if (named != nullptr) {
      ASSERT_EQ(SEC_DeletePermCertificate(named.get()), SEC_SUCCESS);
    }
    named.reset();
    own.reset();
    EXPECT_EQ(StoreSubjectLists(&h_), 0);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    Reopen();
  }
}
