// The certificate database file: record bytes as db_dump185 reads them,
// record decoding, opening and refusing files, the upgrades of the
// committed version-6, 5 and 4 files (written by make_old_certdb), adding
// certificates, trust changes and the walks.
#include "security/lib/cert/certdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::BytesOf;
using ks::cert::testing::FixturePath;
using ks::cert::testing::Hex;
using ks::cert::testing::ItemOf;
using ks::cert::testing::ToHex;
using ks::testing::TempDir;

// ------------------------------------------------------------ helpers

Bytes Pem(const std::string& name, const std::string& label = "CERTIFICATE") {
  // Only the first block with the label is used. A file with no such block gives empty bytes
  // instead of a failure here, so the trouble first shows where the caller decodes or uses them.
  auto blocks = ks::testing::ReadPemBlocks(FixturePath(name), label);
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

// Returns the decoded certificate, or null when the bytes do not decode. PR_TRUE asks the decoder
// to copy the DER, which is needed because der is a local buffer that is gone once this function
// returns.
Cert LoadCert(const std::string& name) {
  Bytes der = Pem(name);
  SECItem item = ItemOf(der);
  return Cert(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
}

using ks::cert::Entry;

// Every record of a file as db_dump185 prints it: hex key -> hex value.
std::map<std::string, std::string> Dump(const std::string& path) {
  auto records = ks::cert::testing::DumpDb(path);
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A caller
  // goes on with an empty map and fails again at its own comparison.
  EXPECT_FALSE(records.empty()) << path;
  return records;
}

// Writes a record into the file from outside the library, as another
// process does (damaged records included): under the file's lock, into a
// copy moved over the file.
void PutRecord(const std::string& path, const Bytes& key, const Bytes& value) {
  // The lock is taken before the copy is made and held until after Install, so no other writer
  // that honours the lock can slip a change in between and have it lost. The ASSERTs leave only
  // this function: the calling test runs on after a failure.
  ks::db185::FileLock lock(path, ks::db185::FileLock::kExclusive);
  ASSERT_TRUE(lock.held());
  ks::db185::NewFile file(path);
  ASSERT_TRUE(file.CreateCopy(lock.fd()));
  // DBT has no const data pointer, hence the casts; put only reads the two buffers.
  DBT k{const_cast<unsigned char*>(key.data()), key.size()};
  DBT v{const_cast<unsigned char*>(value.data()), value.size()};
  // Flag 0 lets put replace a record that already has this key, which is how a test damages a
  // record that the library wrote.
  EXPECT_EQ(file.db()->put(file.db(), &k, &v, 0), 0);
  ASSERT_TRUE(file.Install(true));
}

std::string FileBytes(const std::string& path) { return ks::testing::RunCommand("cat " + ks::testing::ShellQuote(path)); }

// Four hex digits, high byte first: 20 gives "0014". The buffer holds four digits and the final
// NUL, so a value above 0xffff would lose its last digit; callers must stay within 16 bits.
std::string Be16(size_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04zx", v);
  return b;
}
// The terminating NUL is part of the text, as strings are stored with it in keys and values: "Db
// User" gives 8 bytes, 16 hex digits.
std::string HexText(const std::string& s) { return ToHex(reinterpret_cast<const unsigned char*>(s.c_str()), s.size() + 1); }

// A handle on a file of the temporary directory, closed with the test.
class Db {
 public:
  // Runs also after a failed Open and after a test has already closed the permanent database with
  // CERT_ClosePermCertDB, so the handle must be in a state that can be closed again.
  ~Db() { CERT_CloseCertDB(&h); }
  SECStatus Open(const std::string& path, bool readOnly = false) {
    // The call takes a non-const char pointer, so it gets a private, NUL-terminated copy of the
    // path that lives until the call returns.
    std::string p = path;
    return CERT_OpenCertDBFilename(&h, p.data(), readOnly ? PR_TRUE : PR_FALSE);
  }
  // Value-initialised, so that the destructor finds null pointers when no file was ever opened.
  CERTCertDBHandle h{};
};

struct Names {
  std::map<int, std::string> byVersion;
};
// The name callback given to the open functions, with a Names as its argument. A version missing
// from the map gives null, meaning no file name for it. Otherwise the caller receives a new
// PORT_Alloc string, which Names keeps no pointer to; the extra byte carries the NUL.
char* NameOf(void* arg, int version) {
  auto* names = static_cast<Names*>(arg);
  auto it = names->byVersion.find(version);
  if (it == names->byVersion.end()) return nullptr;
  char* s = static_cast<char*>(PORT_Alloc(it->second.size() + 1));
  std::memcpy(s, it->second.c_str(), it->second.size() + 1);
  return s;
}

// The expected version-7 certificate value.
std::string CertValue(const Bytes& der, const char* nickname, unsigned s, unsigned e, unsigned o) {
  // A certificate without a nickname still has one nickname byte, the NUL, so its length field is
  // 1 and never 0.
  const std::string nick = nickname != nullptr ? HexText(nickname) : "00";
  // The order is version 07, kind 01, a zero flags byte, three 16-bit trust words, the DER length,
  // the nickname length, and then the two byte strings. The nickname is already in hex here, so
  // its length is halved: "Db User" has 16 digits and gives 0008.
  return "070100" + Be16(s) + Be16(e) + Be16(o) + Be16(der.size()) + Be16(nick.size() / 2) + ToHex(der) + nick;
}

// Fails the n-th record write from now on (counting from 0), once.
std::atomic<int> g_failAt{-1};
// fetch_sub returns the value before the decrement. Set to 1, the counter gives 1 (no failure),
// then 0 (failure), then -1 and below, so exactly one write fails and later ones go through.
bool FailNth() { return g_failAt.fetch_sub(1) == 0; }
// Arms the fault for one scope. The counter is set before the hook, so the first write that asks
// already sees the right number. Counter and hook are both global, so two of these must not
// overlap.
struct FaultInjection {
  explicit FaultInjection(int n) {
    g_failAt = n;
    ks::cert::certDbFaultHook = FailNth;
  }
  ~FaultInjection() { ks::cert::certDbFaultHook = nullptr; }
};

// Each test gets its own directory and freshly decoded certificates, so no database or changed
// certificate passes from one test to the next.
class CertDb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"db_user_old.pem", "db_user_mid.pem", "db_user_new.pem", "db_other.pem"}) {
      certs_[n] = LoadCert(n);
      // C() hands out raw pointers that the tests use without a check, so a certificate that fails
      // to load has to stop the test here.
      ASSERT_NE(certs_[n], nullptr) << n;
    }
  }
  // Takes the name without ".pem". The certificate stays owned by certs_. A name that SetUp did
  // not load gives null, since operator[] adds an empty entry.
  CERTCertificate* C(const std::string& name) { return certs_[name + ".pem"].get(); }
  // The file does not exist until a test opens it for writing; SetUp creates only certificates.
  std::string path() const { return dir_.File("cert7.db"); }

  TempDir dir_;
  std::map<std::string, Cert> certs_;
};

const CERTCertTrust kUserTrust{TRUST_USER | TRUST_VALID_PEER, TRUST_USER, 0};

// ------------------------------------------------------------ record bytes

TEST_F(CertDb, EveryRecordKindDumpsAsItsLayout) {
  // The records are built and written one by one with the low-level functions, not through
  // AddCertToPermDB, and then the whole file is compared. A changed byte, a missing record and an
  // extra record all fail the test.
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  CERTCertificate* old = C("db_user_old");
  CERTCertificate* mid = C("db_user_mid");
  // Three different words, two of them larger than a byte, so a swapped field or one cut to 8 bits
  // shows in the dump.
  const CERTCertTrust trust{0x0141, 0x0208, 0x0010};

  Entry<DBCertEntry> named(NewDBCertEntry(&old->derCert, "Db User", &trust, 0));
  Entry<DBCertEntry> unnamed(NewDBCertEntry(&mid->derCert, nullptr, &trust, 0));
  ASSERT_EQ(WriteDBCertEntry(&db.h, named.get()), SEC_SUCCESS);
  ASSERT_EQ(WriteDBCertEntry(&db.h, unnamed.get()), SEC_SUCCESS);
  Entry<DBNicknameEntry> nick(NewDBNicknameEntry("Db User", &old->derSubject, 0));
  ASSERT_EQ(WriteDBNicknameEntry(&db.h, nick.get()), SEC_SUCCESS);
  // The entry starts with one certificate, mid, and is extended by hand below, because the
  // constructor function takes a single key and key ID.
  Entry<DBSubjectEntry> subject(
      NewDBSubjectEntry(&old->derSubject, &mid->certKey, &mid->subjectKeyID, "Db User", "db.user@example.com", 0));
  ASSERT_NE(subject, nullptr);
  // A second certificate, listed after the first.
  PLArenaPool* a = subject->common.arena;
  auto* keys = static_cast<SECItem*>(PORT_ArenaZAlloc(a, 2 * sizeof(SECItem)));
  auto* ids = static_cast<SECItem*>(PORT_ArenaZAlloc(a, 2 * sizeof(SECItem)));
  // These assignments copy only the pointers and lengths. The second pair points into the old
  // certificate, which the fixture keeps alive beyond the write.
  keys[0] = subject->certKeys[0];
  ids[0] = subject->keyIDs[0];
  keys[1] = old->certKey;
  ids[1] = old->subjectKeyID;
  subject->certKeys = keys;
  subject->keyIDs = ids;
  // The count must agree with both arrays, as the encoder walks certKeys and keyIDs by it.
  subject->ncerts = 2;
  ASSERT_EQ(WriteDBSubjectEntry(&db.h, subject.get()), SEC_SUCCESS);
  Bytes crl = Pem("db_crl.pem", "X509 CRL");
  SECItem crlItem = ItemOf(crl);
  // The same list is stored as two kinds. The revocation list gets the kind byte and issuer as its
  // key and carries a URL; the compromised key list gets the kind byte alone and has no URL.
  Entry<DBCrlEntry> rl(NewDBCrlEntry(&crlItem, "http://crl.example.com/ca.crl", DB_ENTRY_TYPE_REVOCATION, 0));
  Entry<DBCrlEntry> krl(NewDBCrlEntry(&crlItem, nullptr, DB_ENTRY_TYPE_KEY_REVOCATION, 0));
  ASSERT_EQ(WriteDBCrlEntry(&db.h, rl.get()), SEC_SUCCESS);
  ASSERT_EQ(WriteDBCrlEntry(&db.h, krl.get()), SEC_SUCCESS);
  const Bytes options = Hex("3003020101");
  const Bytes date = Hex("170d3235303130313030303030305a");
  SECItem o = ItemOf(options), d = ItemOf(date);
  Entry<DBSMimeEntry> smime(NewDBSMimeEntry("db.user@example.com", &old->derSubject, &o, &d, 0));
  ASSERT_EQ(WriteDBSMimeEntry(&db.h, smime.get()), SEC_SUCCESS);

  // The CA's subject is the issuer name in the list, and so the rest of the key of the kind 04
  // record.
  Cert ca = LoadCert("db_ca.pem");
  ASSERT_NE(ca, nullptr);
  const Bytes issuer = BytesOf(ca->derSubject);
  const std::string subj = ToHex(old->derSubject);
  // Each key begins with its kind byte, each value with version, kind and flags. All length fields
  // come before the bytes they measure: in the subject record 8 is "Db User" with its NUL and 20
  // the e-mail address with its NUL, then both key lengths, both ID lengths, both keys and both
  // IDs. Opening the new file wrote the first two records.
  std::map<std::string, std::string> want = {
      {"00" + HexText("Version"), "070000"},
      {"07" + HexText("ContentVersion"), "07070007"},
      {"01" + ToHex(old->certKey), CertValue(BytesOf(old->derCert), "Db User", 0x141, 0x208, 0x10)},
      {"01" + ToHex(mid->certKey), CertValue(BytesOf(mid->derCert), nullptr, 0x141, 0x208, 0x10)},
      {"02" + HexText("Db User"), "070200" + Be16(old->derSubject.len) + subj},
      {"03" + subj, "070300" + Be16(2) + Be16(8) + Be16(20) + HexText("Db User") + HexText("db.user@example.com") +
                        Be16(mid->certKey.len) + Be16(old->certKey.len) + Be16(mid->subjectKeyID.len) +
                        Be16(old->subjectKeyID.len) + ToHex(mid->certKey) + ToHex(old->certKey) +
                        ToHex(mid->subjectKeyID) + ToHex(old->subjectKeyID)},
      {"04" + ToHex(issuer), "070400" + Be16(crl.size()) + Be16(30) + ToHex(crl) + HexText("http://crl.example.com/ca.crl")},
      {"05", "070500" + Be16(crl.size()) + Be16(0) + ToHex(crl)},
      {"06" + HexText("db.user@example.com"),
       "070600" + Be16(old->derSubject.len) + Be16(5) + Be16(15) + subj + ToHex(options) + ToHex(date)},
  };
  // Closed before the dump, so the comparison does not depend on when an open handle brings its
  // changes to the file.
  CERT_ClosePermCertDB(&db.h);
  EXPECT_EQ(Dump(path()), want);
}

// The counterpart of the layout test: what the write functions store must come back through the
// read functions on the same handle, with different trust words so that swapped fields show.
TEST_F(CertDb, RecordsReadBackAsWritten) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  CERTCertificate* old = C("db_user_old");
  const CERTCertTrust trust{1, 2, 3};
  Entry<DBCertEntry> unnamed(NewDBCertEntry(&old->derCert, nullptr, &trust, 0));
  ASSERT_EQ(WriteDBCertEntry(&db.h, unnamed.get()), SEC_SUCCESS);
  Entry<DBCertEntry> back(ReadDBCertEntry(&db.h, &old->certKey));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->nickname, nullptr);  // N = 1: no nickname
  EXPECT_EQ(back->trust.sslFlags, 1u);
  EXPECT_EQ(back->trust.emailFlags, 2u);
  EXPECT_EQ(back->trust.objectSigningFlags, 3u);
  EXPECT_EQ(SECITEM_CompareItem(&back->derCert, &old->derCert), 0);

  const Bytes options = Hex("3003020101"), date = Hex("170d3235303130313030303030305a");
  SECItem o = ItemOf(options), d = ItemOf(date);
  // Written in one mix of cases and looked up in another. Both reach the same record because the
  // address is brought to lower case, which the stored address below confirms.
  Entry<DBSMimeEntry> smime(NewDBSMimeEntry("Db.User@Example.COM", &old->derSubject, &o, &d, 0));
  ASSERT_EQ(WriteDBSMimeEntry(&db.h, smime.get()), SEC_SUCCESS);
  Entry<DBSMimeEntry> found(ReadDBSMimeEntry(&db.h, "DB.USER@example.com"));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->emailAddr, "db.user@example.com");
  EXPECT_EQ(ToHex(found->optionsDate), ToHex(date));

  Entry<DBContentVersionEntry> cv(ReadDBContentVersionEntry(&db.h));
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(cv->contentVersion, 7);
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
}

// The key of this kind is the single byte 05 with no issuer in it, so a second list lands on the
// same key and takes the place of the first.
TEST_F(CertDb, CompromisedKeyListReplacesThePreviousWhateverItsIssuer) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  Bytes crl1 = Pem("db_crl.pem", "X509 CRL"), crl2 = Pem("db_crl2.pem", "X509 CRL");
  SECItem i1 = ItemOf(crl1), i2 = ItemOf(crl2);
  Entry<DBCrlEntry> k1(NewDBCrlEntry(&i1, nullptr, DB_ENTRY_TYPE_KEY_REVOCATION, 0));
  Entry<DBCrlEntry> k2(NewDBCrlEntry(&i2, nullptr, DB_ENTRY_TYPE_KEY_REVOCATION, 0));
  ASSERT_EQ(WriteDBCrlEntry(&db.h, k1.get()), SEC_SUCCESS);
  ASSERT_EQ(WriteDBCrlEntry(&db.h, k2.get()), SEC_SUCCESS);
  Entry<DBCrlEntry> back(ReadDBCrlEntry(&db.h, nullptr, DB_ENTRY_TYPE_KEY_REVOCATION));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ToHex(back->derCrl), ToHex(crl2));
  CERT_ClosePermCertDB(&db.h);
  int lists = 0;
  // rfind with position 0 tests only the start of the string, so this counts the records whose key
  // begins with kind 05.
  for (auto& [k, v] : Dump(path())) lists += k.rfind("05", 0) == 0;
  EXPECT_EQ(lists, 1);
}

// ------------------------------------------------------------ decoding

TEST(CertDbDecode, BodiesAreCheckedAgainstTheirLengths) {
  // The body is the value without its three leading bytes; version and kind come in through
  // DBEntryCommon. The exact certificate has 6 trust bytes, two 2-byte lengths, 2 bytes of DER and
  // 1 of nickname, 13 in all, and one byte more or less is refused. Nine subject certificates
  // would need 36 bytes of length fields where none are left. S/MIME options and date come
  // together or not at all.
  struct Case {
    const char* what;
    DBEntryType type;
    // Selects the layout: version 6 has one byte per trust word where version 7 has two. The
    // version 3 case repeats the version 6 bytes, so it can be refused only for its version.
    unsigned version;
    // Written as one literal per field, which the compiler joins, so each length can be matched by
    // eye with the bytes it covers.
    const char* body;
    bool ok;
  } cases[] = {
      {"certificate, exact", DB_ENTRY_TYPE_CERT, 7, "000100020003" "0002" "0001" "3000" "00", true},
      {"certificate, one byte too long", DB_ENTRY_TYPE_CERT, 7, "000100020003" "0002" "0001" "3000" "00" "00", false},
      {"certificate, one byte short", DB_ENTRY_TYPE_CERT, 7, "000100020003" "0002" "0001" "3000", false},
      {"certificate, shorter than its header", DB_ENTRY_TYPE_CERT, 7, "0001000200", false},
      {"certificate, version 6 layout", DB_ENTRY_TYPE_CERT, 6, "010203" "0002" "0001" "3000" "00", true},
      {"certificate, version 3", DB_ENTRY_TYPE_CERT, 3, "010203" "0002" "0001" "3000" "00", false},
      {"nickname, exact", DB_ENTRY_TYPE_NICKNAME, 7, "0002" "3000", true},
      {"nickname, long", DB_ENTRY_TYPE_NICKNAME, 7, "0002" "300000", false},
      {"nickname, no length", DB_ENTRY_TYPE_NICKNAME, 7, "00", false},
      {"subject, two certificates", DB_ENTRY_TYPE_SUBJECT, 7, "0002" "0000" "0000" "0001" "0002" "0001" "0001" "aa" "bbbb" "cc" "dd", true},
      {"subject, key lengths past the end", DB_ENTRY_TYPE_SUBJECT, 7, "0002" "0000" "0000" "0001" "0002" "0001" "0001" "aa" "bbbb" "cc", false},
      {"subject, count past the end", DB_ENTRY_TYPE_SUBJECT, 7, "0009" "0000" "0000", false},
      {"subject, nickname past the end", DB_ENTRY_TYPE_SUBJECT, 7, "0000" "0010" "0000", false},
      {"revocation list with URL", DB_ENTRY_TYPE_REVOCATION, 7, "0002" "0002" "3000" "6100", true},
      {"revocation list, URL past the end", DB_ENTRY_TYPE_REVOCATION, 7, "0002" "0003" "3000" "6100", false},
      {"S/MIME, options and date", DB_ENTRY_TYPE_SMIME_PROFILE, 7, "0002" "0001" "0001" "3000" "aa" "bb", true},
      {"S/MIME, neither", DB_ENTRY_TYPE_SMIME_PROFILE, 7, "0002" "0000" "0000" "3000", true},
      {"S/MIME, options without a date", DB_ENTRY_TYPE_SMIME_PROFILE, 7, "0002" "0001" "0000" "3000" "aa", false},
      {"S/MIME, a date without options", DB_ENTRY_TYPE_SMIME_PROFILE, 7, "0002" "0000" "0001" "3000" "bb", false},
      {"S/MIME, short header", DB_ENTRY_TYPE_SMIME_PROFILE, 7, "00020000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = Hex(c.body);
    SECItem item = ItemOf(body);
    // One arena per case for whatever the decoder allocates. The entries themselves are on the
    // stack, so the arena is released by hand at the end of the loop.
    PLArenaPool* pool = PORT_NewArena(2048);
    DBEntryCommon common{c.type, c.version, 0, pool};
    SECStatus rv = SEC_FAILURE;
    // Cleared so that an error left by the previous case cannot satisfy the check below.
    PORT_SetError(0);
    switch (c.type) {
      case DB_ENTRY_TYPE_CERT: {
        DBCertEntry e{common, {}, {}, nullptr};
        rv = DecodeDBCertEntry(&e, &item);
        break;
      }
      case DB_ENTRY_TYPE_NICKNAME: {
        DBNicknameEntry e{common, nullptr, {}};
        rv = DecodeDBNicknameEntry(&e, &item);
        break;
      }
      case DB_ENTRY_TYPE_SUBJECT: {
        DBSubjectEntry e{common, {}, 0, nullptr, nullptr, nullptr, nullptr};
        rv = DecodeDBSubjectEntry(&e, &item);
        // Only one subject case is accepted, and it has two certificates. The second key is "bbbb"
        // because the key lengths are 1 and 2, so a decoder that ignored them would split the
        // bytes wrongly. Another valid subject case would need its own expectations.
        if (rv == SEC_SUCCESS) {
          ASSERT_EQ(e.ncerts, 2u);
          EXPECT_EQ(ToHex(e.certKeys[1]), "bbbb");
          EXPECT_EQ(ToHex(e.keyIDs[1]), "dd");
        }
        break;
      }
      case DB_ENTRY_TYPE_REVOCATION: {
        DBCrlEntry e{common, {}, nullptr};
        rv = DecodeDBCrlEntry(&e, &item);
        if (rv == SEC_SUCCESS) {
          EXPECT_STREQ(e.url, "a");
        }
        break;
      }
      case DB_ENTRY_TYPE_SMIME_PROFILE: {
        DBSMimeEntry e{common, nullptr, {}, {}, {}};
        // The address is not in the body, since it belongs to the record's key, so it is passed in
        // separately. The entry's emailAddr is released on its own with PORT_Free and not with the
        // arena; it starts as null for the cases that fail early.
        rv = DecodeDBSMimeEntry(&e, &item, "a@b");
        PORT_Free(e.emailAddr);
        break;
      }
      default:
        break;
    }
    EXPECT_EQ(rv == SEC_SUCCESS, c.ok);
    if (!c.ok) {
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
    }
    PORT_FreeArena(pool, PR_FALSE);
  }
}

// Version 4 values have no version, kind and flags bytes and begin directly with three one-byte
// trust words. Here 7 header bytes, 2 of DER and 3 of nickname make 12. The decoded entry is
// already marked version 7, ready to be written in the new layout.
TEST(CertDbDecode, VersionFourValues) {
  const Bytes value = Hex("410203" "0002" "0003" "3000" "616200");
  Entry<DBCertEntry> e(DecodeV4DBCertEntry(value.data(), static_cast<int>(value.size())));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->common.version, 7u);
  EXPECT_EQ(e->common.type, DB_ENTRY_TYPE_CERT);
  EXPECT_EQ(e->trust.sslFlags, 0x41u);
  EXPECT_STREQ(e->nickname, "ab");
  // One byte beyond the 12 that the lengths add up to, so it is refused.
  const Bytes longer = Hex("410203" "0002" "0003" "3000" "61620000");
  EXPECT_EQ(DecodeV4DBCertEntry(longer.data(), static_cast<int>(longer.size())), nullptr);
  // Six bytes do not even hold the 7-byte header, so no length field may be trusted to be there.
  EXPECT_EQ(DecodeV4DBCertEntry(longer.data(), 6), nullptr);
}

// The records are replaced behind an open handle. PutRecord moves a new file over the old one, so
// these reads fail as expected only if the handle notices the new file and does not go on reading
// the one it opened.
TEST_F(CertDb, DamagedRecordsInTheFileReadAsBadDatabase) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  CERTCertificate* old = C("db_user_old");
  const CERTCertTrust trust{1, 0, 0};
  Entry<DBCertEntry> entry(NewDBCertEntry(&old->derCert, "x", &trust, 0));
  ASSERT_EQ(WriteDBCertEntry(&db.h, entry.get()), SEC_SUCCESS);
  Bytes key = Hex("01" + ToHex(old->certKey));
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"version byte 6 in a version-7 file", "060100" + CertValue(BytesOf(old->derCert), "x", 1, 0, 0).substr(6)},
      {"kind byte of a nickname", "070200" + CertValue(BytesOf(old->derCert), "x", 1, 0, 0).substr(6)},
      {"two bytes", "0701"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutRecord(path(), key, Hex(c.value));
    PORT_SetError(0);
    EXPECT_EQ(ReadDBCertEntry(&db.h, &old->certKey), nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  }
  // A content version of two bytes.
  PutRecord(path(), Hex("07" + HexText("ContentVersion")), Hex("0707000707"));
  PORT_SetError(0);
  EXPECT_EQ(ReadDBContentVersionEntry(&db.h), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  // This function has no error result of its own; a record that cannot be read is reported as
  // content version 0.
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 0);
}

// Lengths and trust words are stored in 16 bits, so 0xffff is the largest that fits. A larger one
// must be refused, because cutting it off would write a record whose lengths no longer match its
// bytes.
TEST_F(CertDb, LengthsBeyondSixteenBitsAreRefusedOnWrite) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  CERTCertificate* old = C("db_user_old");
  // With the NUL the nickname takes 70001 bytes, more than 65535.
  const std::string longName(70000, 'n');
  const CERTCertTrust wide{0x10000, 0, 0};
  Entry<DBCertEntry> a(NewDBCertEntry(&old->derCert, longName.c_str(), nullptr, 0));
  Entry<DBCertEntry> b(NewDBCertEntry(&old->derCert, nullptr, &wide, 0));
  Entry<DBNicknameEntry> c(NewDBNicknameEntry("x", &old->derSubject, 0));
  // The real name is much shorter than this length, so the encoder has to refuse before it copies
  // anything.
  c->subjectName.len = 0x10000;  // a length the field cannot hold (never read)
  for (auto rv : {WriteDBCertEntry(&db.h, a.get()), WriteDBCertEntry(&db.h, b.get())}) {
    EXPECT_EQ(rv, SEC_FAILURE);
  }
  PLArenaPool* pool = PORT_NewArena(2048);
  SECItem value{};
  PORT_SetError(0);
  EXPECT_EQ(EncodeDBNicknameEntry(c.get(), pool, &value), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  PORT_FreeArena(pool, PR_FALSE);
  // The refused writes must leave nothing behind under the certificate's key.
  EXPECT_EQ(ReadDBCertEntry(&db.h, &old->certKey), nullptr);
}

// ------------------------------------------------------------ opening

TEST_F(CertDb, AMissingFileIsCreatedByReadWriteOpensOnly) {
  {
    Db db;
    PORT_SetError(0);
    // A read-only open has no right to create the file, so it fails, and the access check confirms
    // that no empty file was left.
    EXPECT_EQ(db.Open(path(), true), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
    EXPECT_NE(access(path().c_str(), F_OK), 0);
  }
  {
    Db db;
    ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
    EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
  }
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new database holds exactly these two records, the file version and the content version.
  std::map<std::string, std::string> want = {{"00" + HexText("Version"), "070000"},
                                             {"07" + HexText("ContentVersion"), "07070007"}};
  EXPECT_EQ(Dump(path()), want);
  Db again;
  EXPECT_EQ(again.Open(path(), true), SEC_SUCCESS);
}

// Four kinds of wrong file, each opened both ways. A refused open must not create, convert or
// repair anything, so the bytes are compared before and after.
TEST_F(CertDb, FilesThatAreNotVersionSevenDatabasesAreRefusedAndKept) {
  // A hash file without a version record.
  {
    // A proper hash file with one record, but no "Version" key. It must be closed before the
    // library opens it, so that the record is in the file.
    DB* db = dbopen(dir_.File("noversion.db").c_str(), O_RDWR | O_CREAT, 0600, DB_HASH, nullptr);
    ASSERT_NE(db, nullptr);
    Bytes k = Hex("01aa"), v = Hex("070100");
    DBT dk{k.data(), k.size()}, dv{v.data(), v.size()};
    db->put(db, &dk, &dv, 0);
    db->close(db);
  }
  dir_.Write("text.db", std::vector<uint8_t>(5000, 'x'));
  dir_.Write("empty.db", {});
  // Works on a copy, so the committed file is not at risk. Opening by file name gives the library
  // no names of older versions, and a version-6 file is refused here, not upgraded.
  ASSERT_EQ(std::system(("cp " + FixturePath("certdb_v6.db") + " " + dir_.File("v6.db")).c_str()), 0);
  for (const char* name : {"noversion.db", "text.db", "empty.db", "v6.db"}) {
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(name) + (readOnly ? " read-only" : " read-write"));
      const std::string before = FileBytes(dir_.File(name));
      Db db;
      PORT_SetError(0);
      EXPECT_EQ(db.Open(dir_.File(name), readOnly), SEC_FAILURE);
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
      // After a failed open the handle must not keep a database, as callers and the closing code
      // look at this pointer.
      EXPECT_EQ(db.h.permCertDB, nullptr);
      EXPECT_EQ(FileBytes(dir_.File(name)), before);
    }
  }
}

// ------------------------------------------------------------ upgrades

class CertDbUpgrade : public CertDb {
 protected:
  // Opens a new version-7 file with the old file under the name of its
  // version.
  void Upgrade(int version) {
    // The old file is a copy under its own version's name, and the version-7 file does not exist
    // yet. That is the situation in which CERT_OpenCertDB asks NameOf for older files; for the
    // other versions NameOf returns null.
    const std::string old = dir_.File("cert" + std::to_string(version) + ".db");
    ASSERT_EQ(std::system(("cp " + FixturePath("certdb_v" + std::to_string(version) + ".db") + " " + old).c_str()), 0);
    names_.byVersion = {{7, path()}, {version, old}};
    ASSERT_EQ(CERT_OpenCertDB(&db_.h, PR_FALSE, NameOf, &names_), SEC_SUCCESS);
  }
  // Looks the record up by the certificate's key and gives a null entry when the upgrade did not
  // bring it over, so tests check for null first.
  Entry<DBCertEntry> CertRecord(const std::string& name) { return Entry<DBCertEntry>(ReadDBCertEntry(&db_.h, &C(name)->certKey)); }

  // Members of the derived class are destroyed before those of the base, so the handle is closed
  // before the temporary directory goes away.
  Db db_;
  Names names_;
};

// The one-byte trust words of version 6 become 16-bit words with the same value, so 0x41 is stored
// as 0041. The other kinds of record are carried over in the version-7 layout.
TEST_F(CertDbUpgrade, VersionSixRecordsArriveWidened) {
  Upgrade(6);
  CERTCertificate* mid = C("db_user_mid");
  CERTCertificate* old = C("db_user_old");
  CERTCertificate* other = C("db_other");
  CERT_ClosePermCertDB(&db_.h);
  // Lookups with operator[] give an empty string for a missing key, which fails the comparison,
  // but they also add that key, so the size checked at the end is meaningful only when the lookups
  // succeeded.
  auto dump = Dump(path());
  EXPECT_EQ(dump["01" + ToHex(mid->certKey)], CertValue(BytesOf(mid->derCert), "Db User", 0x41, 0x02, 0x10));
  EXPECT_EQ(dump["01" + ToHex(old->certKey)], CertValue(BytesOf(old->derCert), "Db User", 0x41, 0x02, 0x10));
  EXPECT_EQ(dump["01" + ToHex(other->certKey)], CertValue(BytesOf(other->derCert), "Other", 0x18, 0x08, 0x01));
  EXPECT_EQ(dump["02" + HexText("Db User")], "070200" + Be16(mid->derSubject.len) + ToHex(mid->derSubject));
  // Subject records: the nickname and e-mail lengths, then what they had.
  EXPECT_EQ(dump["03" + ToHex(mid->derSubject)],
            "070300" + Be16(2) + Be16(8) + Be16(20) + HexText("Db User") + HexText("db.user@example.com") +
                Be16(mid->certKey.len) + Be16(old->certKey.len) + Be16(mid->subjectKeyID.len) +
                Be16(old->subjectKeyID.len) + ToHex(mid->certKey) + ToHex(old->certKey) + ToHex(mid->subjectKeyID) +
                ToHex(old->subjectKeyID));
  // No e-mail address is stored as length 0 with no bytes, unlike the missing nickname of a
  // certificate record, which still takes one NUL byte.
  EXPECT_EQ(dump["03" + ToHex(other->derSubject)],
            "070300" + Be16(1) + Be16(6) + Be16(0) + HexText("Other") + Be16(other->certKey.len) +
                Be16(other->subjectKeyID.len) + ToHex(other->certKey) + ToHex(other->subjectKeyID));
  const std::string smime = dump["06" + HexText("db.user@example.com")];
  EXPECT_EQ(smime.substr(0, 6), "070600");
  EXPECT_EQ(dump["00" + HexText("Version")], "070000");
  EXPECT_EQ(dump["07" + HexText("ContentVersion")], "07070007");
  int crls = 0;
  for (auto& [k, v] : dump) crls += k.rfind("04", 0) == 0 && v.rfind("070400", 0) == 0;
  EXPECT_EQ(crls, 1);
  // Ten records are checked above by key or kind; the total also catches one that was dropped or
  // made up.
  EXPECT_EQ(dump.size(), 11u);
}

// Version 5 certificates are added to the new file and not copied record by record, so their
// nickname and subject records are created on the way, as the checks at the end show.
TEST_F(CertDbUpgrade, VersionFiveCertificatesAreAddedWithTheEmailRule) {
  Upgrade(5);
  auto old = CertRecord("db_user_old");
  auto other = CertRecord("db_other");
  ASSERT_NE(old, nullptr);
  ASSERT_NE(other, nullptr);
  // An e-mail address, no e-mail trust and a user SSL trust: e-mail gets TRUST_USER.
  EXPECT_EQ(old->trust.sslFlags, 0x41u);
  EXPECT_EQ(old->trust.emailFlags, TRUST_USER);
  EXPECT_STREQ(old->nickname, "Db User");
  // No e-mail address: unchanged.
  EXPECT_EQ(other->trust.sslFlags, 0x40u);
  EXPECT_EQ(other->trust.emailFlags, 0u);
  EXPECT_EQ(CERT_NumPermCerts(&db_.h), 2);  // the damaged record is passed over
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(&db_.h, &C("db_user_old")->derSubject));
  ASSERT_NE(subject, nullptr);
  EXPECT_STREQ(subject->nickname, "Db User");
  EXPECT_EQ(CERT_NumPermCertsForNickname(&db_.h, "Other"), 1);
}

// The two good certificates must arrive although other records in the file do not decode. One has
// a nickname and the other has none, which must come back as null and not as an empty string.
TEST_F(CertDbUpgrade, VersionFourSkipsWhatDoesNotDecode) {
  Upgrade(4);
  auto old = CertRecord("db_user_old");
  auto other = CertRecord("db_other");
  ASSERT_NE(old, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(old->nickname, "Db User");
  EXPECT_EQ(old->trust.sslFlags, 0x41u);
  EXPECT_EQ(other->nickname, nullptr);
  EXPECT_EQ(other->trust.sslFlags, 0x18u);
  EXPECT_EQ(other->trust.emailFlags, 0x08u);
  EXPECT_EQ(other->trust.objectSigningFlags, 0x01u);
  EXPECT_EQ(CERT_NumPermCerts(&db_.h), 2);
  EXPECT_EQ(CERT_NumPermCertsForNickname(&db_.h, "Db User"), 1);
  EXPECT_EQ(CERT_GetDBContentVersion(&db_.h), 7);
}

// Compares the copy that was upgraded with the committed file it was made from, so any write to
// the old file during the upgrade shows.
TEST_F(CertDbUpgrade, TheOldFileIsOnlyRead) {
  const std::string before = FileBytes(FixturePath("certdb_v6.db"));
  Upgrade(6);
  EXPECT_EQ(FileBytes(dir_.File("cert6.db")), before);
}

// ------------------------------------------------------------ adding

TEST_F(CertDb, CertificatesOfASubjectAreListedNewestFirst) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  // The middle certificate goes in first, then the newest, then the oldest, so one insertion goes
  // to the front of the list and one to the end. Order of adding alone would give a different
  // list.
  for (const char* name : {"db_user_mid", "db_user_new", "db_user_old"}) {
    Entry<DBCertEntry> added(AddCertToPermDB(&db.h, C(name), name, &kUserTrust));
    ASSERT_NE(added, nullptr) << name;
    // The subject's nickname is the first one given, whatever comes later.
    EXPECT_STREQ(added->nickname, "db_user_mid");
  }
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(&db.h, &C("db_user_old")->derSubject));
  ASSERT_NE(subject, nullptr);
  ASSERT_EQ(subject->ncerts, 3u);
  EXPECT_EQ(ToHex(subject->certKeys[0]), ToHex(C("db_user_new")->certKey));
  EXPECT_EQ(ToHex(subject->certKeys[1]), ToHex(C("db_user_mid")->certKey));
  EXPECT_EQ(ToHex(subject->certKeys[2]), ToHex(C("db_user_old")->certKey));
  // The key IDs are a separate array and must be moved together with the keys.
  EXPECT_EQ(ToHex(subject->keyIDs[0]), ToHex(C("db_user_new")->subjectKeyID));
  EXPECT_STREQ(subject->nickname, "db_user_mid");
  // The nicknames offered later are ignored, so no nickname record may exist for them either.
  EXPECT_EQ(ReadDBNicknameEntry(&db.h, "db_user_new"), nullptr);

  Entry<DBCertEntry> newest(SEC_FindPermCertByName(&db.h, &C("db_user_old")->derSubject));
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(ToHex(newest->derCert), ToHex(C("db_user_new")->derCert));
  // A nickname leads to a subject and the subject to its list, so the lookup returns the first
  // certificate in that list, not the one that was added under this nickname.
  Entry<DBCertEntry> byNick(SEC_FindPermCertByNickname(&db.h, "db_user_mid"));
  ASSERT_NE(byNick, nullptr);
  EXPECT_EQ(ToHex(byNick->derCert), ToHex(C("db_user_new")->derCert));
  EXPECT_EQ(CERT_NumPermCertsForSubject(&db.h, &C("db_user_old")->derSubject), 3);
  // The two counts differ for something unknown: a subject without a record gives -1, a nickname
  // without one gives 0.
  EXPECT_EQ(CERT_NumPermCertsForSubject(&db.h, &C("db_other")->derSubject), -1);
  EXPECT_EQ(CERT_NumPermCertsForNickname(&db.h, "nobody"), 0);
  EXPECT_EQ(SEC_FindPermCertByNickname(&db.h, "nobody"), nullptr);
}

// A nickname belongs to a subject and not to one certificate. It conflicts only when it is already
// in use for a different subject, so another certificate of the same subject may share it, and a
// null nickname never conflicts here.
TEST_F(CertDb, NicknamesAndKeysConflict) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  Entry<DBCertEntry> added(AddCertToPermDB(&db.h, C("db_user_old"), "Db User", &kUserTrust));
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(SEC_CertNicknameConflict("Db User", &C("db_other")->derSubject, &db.h));
  EXPECT_FALSE(SEC_CertNicknameConflict("Db User", &C("db_user_mid")->derSubject, &db.h));
  EXPECT_FALSE(SEC_CertNicknameConflict("Unused", &C("db_other")->derSubject, &db.h));
  EXPECT_FALSE(SEC_CertNicknameConflict(nullptr, &C("db_other")->derSubject, &db.h));
  EXPECT_TRUE(SEC_CertDBKeyConflict(&C("db_user_old")->derCert, &db.h));
  EXPECT_FALSE(SEC_CertDBKeyConflict(&C("db_user_mid")->derCert, &db.h));
  Bytes junk = Hex("300100");
  SECItem j = ItemOf(junk);
  // Bytes from which no certificate key can be taken count as a conflict, so a caller that checks
  // first will not go on to add them.
  EXPECT_TRUE(SEC_CertDBKeyConflict(&j, &db.h));

  CERT_ClosePermCertDB(&db.h);
  // Taken while the file is closed. The same handle is then opened again for the refused adds, and
  // the second dump shows that they wrote nothing.
  const auto before = Dump(path());
  std::string p = path();
  Names names{{{7, p}}};
  ASSERT_EQ(SEC_OpenPermCertDB(&db.h, PR_FALSE, NameOf, &names), SEC_SUCCESS);
  // Another subject under a nickname in use, and the same certificate again.
  EXPECT_EQ(AddCertToPermDB(&db.h, C("db_other"), "Db User", &kUserTrust), nullptr);
  EXPECT_EQ(AddCertToPermDB(&db.h, C("db_user_old"), "Again", &kUserTrust), nullptr);
  CERT_ClosePermCertDB(&db.h);
  EXPECT_EQ(Dump(path()), before);
}

// An add writes several records, so a failure halfway must also undo the ones already written.
// Otherwise the file could hold a certificate that no subject record lists, or a nickname without
// a subject.
TEST_F(CertDb, AFailedAddLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    const char* first;  // added before, or null
    const char* cert;
    int failAt;         // record write that fails: 0 certificate, 1 nickname, 2 subject
  } cases[] = {
      {"new subject, certificate write", nullptr, "db_user_old", 0},
      {"new subject, nickname write", nullptr, "db_user_old", 1},
      {"new subject, subject write", nullptr, "db_user_old", 2},
      {"existing subject, certificate write", "db_user_old", "db_user_new", 0},
      {"existing subject, subject write", "db_user_old", "db_user_new", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a new file. In the first round there is nothing to remove, and the
    // result is ignored.
    unlink(path().c_str());
    Db db;
    ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
    if (c.first != nullptr) {
      Entry<DBCertEntry> first(AddCertToPermDB(&db.h, C(c.first), "Db User", &kUserTrust));
      ASSERT_NE(first, nullptr);
    }
    CERT_ClosePermCertDB(&db.h);
    const auto before = Dump(path());
    Names names{{{7, path()}}};
    ASSERT_EQ(SEC_OpenPermCertDB(&db.h, PR_FALSE, NameOf, &names), SEC_SUCCESS);
    {
      // Armed only around the add under test, so the writes of the first certificate are not
      // counted. The inner scope removes the hook before the database is closed and dumped.
      FaultInjection fault(c.failAt);
      EXPECT_EQ(AddCertToPermDB(&db.h, C(c.cert), "New Name", &kUserTrust), nullptr);
    }
    CERT_ClosePermCertDB(&db.h);
    EXPECT_EQ(Dump(path()), before);
  }
}

// A subject record that cannot be decoded must not be taken for a missing one. If it were, the add
// would write a new record with a single certificate over it, and whatever the old one listed
// would be lost.
TEST_F(CertDb, ADamagedSubjectRecordIsNotOverwrittenByAnAdd) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  CERTCertificate* old = C("db_user_old");
  // Nine certificates, no bytes.
  PutRecord(path(), Hex("03" + ToHex(old->derSubject)), Hex("0703000009"));
  CERT_ClosePermCertDB(&db.h);
  const auto before = Dump(path());
  Names names{{{7, path()}}};
  ASSERT_EQ(SEC_OpenPermCertDB(&db.h, PR_FALSE, NameOf, &names), SEC_SUCCESS);
  PORT_SetError(0);
  EXPECT_EQ(AddCertToPermDB(&db.h, old, "Db User", &kUserTrust), nullptr);
  // The error must be the one for damage, so the caller can tell it from a nickname or key
  // conflict.
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  CERT_ClosePermCertDB(&db.h);
  EXPECT_EQ(Dump(path()), before);
}

// ------------------------------------------------------------ trust and walks

struct Visit {
  std::vector<std::string> keys;
  std::vector<Cert> kept;
  std::vector<CERTCertTrust> trust;
};

SECStatus Collect(CERTCertificate* cert, SECItem* key, void* arg) {
  auto* v = static_cast<Visit*>(arg);
  v->keys.push_back(ToHex(*key));
  // The trust is copied, as it belongs to the certificate. One without trust gets a marker value,
  // which avoids following a null pointer.
  v->trust.push_back(cert->trust != nullptr ? *cert->trust : CERTCertTrust{0xdead, 0, 0});
  // The walk only lends the certificate to the callback, so a reference of its own is taken; Cert
  // gives it back later.
  v->kept.emplace_back(CERT_DupCertificate(cert));
  return SEC_SUCCESS;
}

TEST_F(CertDb, TraversalsAndTrustChanges) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  const CERTCertTrust caTrust{TRUST_VALID_CA | TRUST_TRUSTED_CA, TRUST_VALID_CA, 0};
  for (auto [name, trust] : {std::pair{"db_user_old", &kUserTrust}, std::pair{"db_user_new", &kUserTrust},
                             std::pair{"db_other", &caTrust}}) {
    Entry<DBCertEntry> added(AddCertToPermDB(&db.h, C(name), name, trust));
    ASSERT_NE(added, nullptr);
  }
  // Declared after db and so destroyed before it: the kept certificates point to the handle and
  // must be released while it still exists.
  Visit visit;
  ASSERT_EQ(SEC_TraversePermCerts(&db.h, Collect, &visit), SEC_SUCCESS);
  ASSERT_EQ(visit.keys.size(), 3u);
  // The pointers are borrowed from visit.kept and are valid only as long as that vector holds its
  // references.
  std::map<std::string, CERTCertificate*> byKey;
  for (size_t i = 0; i < visit.kept.size(); ++i) {
    byKey[visit.keys[i]] = visit.kept[i].get();
    EXPECT_EQ(ToHex(visit.kept[i]->certKey), visit.keys[i]);
    EXPECT_NE(visit.kept[i]->dbEntry, nullptr);
    EXPECT_EQ(visit.kept[i]->dbhandle, &db.h);
  }
  EXPECT_EQ(byKey.size(), 3u);  // each once
  // The certificate from the walk is used and not the fixture's own, because it is the one with
  // its database entry, handle and trust attached.
  CERTCertificate* other = byKey[ToHex(C("db_other")->certKey)];
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->trust->sslFlags, caTrust.sslFlags);
  EXPECT_EQ(other->trust->emailFlags, caTrust.emailFlags);
  EXPECT_EQ(CERT_NumPermCerts(&db.h), 3);
  EXPECT_EQ(CERT_NumPermCertsForCertSubject(other), 1);

  const CERTCertTrust changed{TRUST_VALID_PEER, TRUST_SEND_WARNING, TRUST_STEP_UP_CA};
  // A successful change must show in the certificate in memory, checked next, and in the record,
  // checked in the dump at the end.
  ASSERT_EQ(CERT_ChangeCertTrust(&db.h, other, &changed), SEC_SUCCESS);
  EXPECT_EQ(other->trust->objectSigningFlags, TRUST_STEP_UP_CA);
  // A word the record cannot hold: refused, the old trust kept.
  const CERTCertTrust wide{0x10000, 0, 0};
  EXPECT_EQ(CERT_ChangeCertTrust(&db.h, other, &wide), SEC_FAILURE);
  // The refused trust must not reach the certificate in memory either, or it would differ from the
  // file.
  EXPECT_EQ(other->trust->sslFlags, TRUST_VALID_PEER);
  // A certificate without a trust record.
  EXPECT_EQ(CERT_ChangeCertTrust(&db.h, C("db_user_mid"), &changed), SEC_FAILURE);
  CERT_ClosePermCertDB(&db.h);
  auto dump = Dump(path());
  // The file holds the accepted change and not the refused one, and DER and nickname came through
  // the rewrite unchanged.
  EXPECT_EQ(dump["01" + ToHex(other->certKey)],
            CertValue(BytesOf(other->derCert), "db_other", TRUST_VALID_PEER, TRUST_SEND_WARNING, TRUST_STEP_UP_CA));
}

struct Stop {
  int calls = 0;
};
// Returns SEC_WOULD_BLOCK on the second call. That is neither success nor the usual failure, so
// the test can tell that the callback's own result is passed on and not replaced by SEC_FAILURE.
SECStatus StopAtSecond(const SECItem*, const SECItem*, DBEntryType type, void* arg) {
  auto* s = static_cast<Stop*>(arg);
  EXPECT_EQ(type, DB_ENTRY_TYPE_CERT);
  return ++s->calls == 2 ? SEC_WOULD_BLOCK : SEC_SUCCESS;
}

// Three certificate records exist, so two calls prove that the walk stopped early. The other kinds
// of record in the file must not reach the callback, which checks the type itself.
TEST_F(CertDb, TraverseDBEntriesStopsAtTheFirstNonZeroResult) {
  Db db;
  ASSERT_EQ(db.Open(path()), SEC_SUCCESS);
  for (const char* name : {"db_user_old", "db_user_mid", "db_other"}) {
    Entry<DBCertEntry> added(AddCertToPermDB(&db.h, C(name), nullptr, &kUserTrust));
    ASSERT_NE(added, nullptr);
  }
  Stop stop;
  EXPECT_EQ(SEC_TraverseDBEntries(&db.h, DB_ENTRY_TYPE_CERT, StopAtSecond, &stop), SEC_WOULD_BLOCK);
  EXPECT_EQ(stop.calls, 2);
}

}  // namespace
