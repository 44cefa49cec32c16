// The built-in root list: seeding a new database, bringing an older one up
// to date by content version, the product's list, and the refused key. The
// roots of the test table are self-signed certificates OpenSSL makes at test
// time; the product list is checked on real databases in a temporary
// directory.
#include "security/lib/cert/builtin_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/printable.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::ItemOf;
using ks::testing::TempDir;

constexpr unsigned kC = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_BUILTIN_CA;
constexpr unsigned kCG = kC | TRUST_STEP_UP_CA;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

// Makes a self-signed certificate with OpenSSL; its DER.
Bytes MakeCert(const TempDir& dir, const std::string& name, const std::string& subject,
               const std::string& serial = "") {
  const std::string key = dir.File(name + ".key"), pem = dir.File(name + ".pem");
  int status = -1;
  ks::testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + ks::testing::ShellQuote(key) +
                              " -out " + ks::testing::ShellQuote(pem) + " -subj " + ks::testing::ShellQuote(subject) +
                              (serial.empty() ? "" : " -set_serial " + serial) + " 2>/dev/null",
                          &status);
  EXPECT_EQ(status, 0) << subject;
  auto blocks = ks::testing::ReadPemBlocks(pem);
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

std::string Base64(const Bytes& der) {
  char* text = BTOA_DataToAscii(der.data(), static_cast<unsigned>(der.size()));
  std::string s = text != nullptr ? text : "";
  PORT_Free(text);
  return s;
}

// Nickname -> trust of every permanent certificate.
struct Listed {
  std::map<std::string, CERTCertTrust> byNickname;
  int count = 0;
};
SECStatus Collect(CERTCertificate* cert, SECItem*, void* arg) {
  auto* listed = static_cast<Listed*>(arg);
  ++listed->count;
  listed->byNickname[cert->nickname != nullptr ? cert->nickname : ""] = *cert->trust;
  return SEC_SUCCESS;
}
Listed List(CERTCertDBHandle* handle) {
  Listed listed;
  (void)SEC_TraversePermCerts(handle, Collect, &listed);
  return listed;
}

std::string Trust(const CERTCertTrust& t) {
  return std::to_string(t.sslFlags) + "/" + std::to_string(t.emailFlags) + "/" + std::to_string(t.objectSigningFlags);
}

class Db {
 public:
  ~Db() { Close(); }
  SECStatus Open(const std::string& path) {
    std::string p = path;
    open_ = CERT_OpenCertDBFilename(&h, p.data(), PR_FALSE) == SEC_SUCCESS;
    return open_ ? SEC_SUCCESS : SEC_FAILURE;
  }
  void Close() {
    if (open_) CERT_CloseCertDB(&h);
    open_ = false;
  }
  CERTCertDBHandle h{};

 private:
  bool open_ = false;
};

void SetContentVersion(CERTCertDBHandle* handle, unsigned char version) {
  DBContentVersionEntry* entry = NewDBContentVersionEntry(0);
  ASSERT_NE(entry, nullptr);
  entry->contentVersion = version;
  EXPECT_EQ(WriteDBContentVersionEntry(handle, entry), SEC_SUCCESS);
  DestroyDBEntry(&entry->common);
  ASSERT_EQ(CERT_GetDBContentVersion(handle), version);
}

void DeleteByNickname(CERTCertDBHandle* handle, const char* nickname) {
  Cert cert(CERT_FindCertByNickname(handle, const_cast<char*>(nickname)));
  ASSERT_NE(cert, nullptr) << nickname;
  ASSERT_EQ(SEC_DeletePermCertificate(cert.get()), SEC_SUCCESS) << nickname;
}

// ------------------------------------------------------------ a table of the test's

// Six generated roots in the table's shape: operations 0-4, repeated
// nicknames, content versions 0-7.
class BuiltinRoots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* texts = new std::vector<std::string>();
    dir_ = new TempDir();
    for (int i = 1; i <= 6; ++i) {
      texts->push_back(Base64(MakeCert(*dir_, "r" + std::to_string(i), "/O=Test Roots/CN=Root " + std::to_string(i))));
    }
    texts_ = texts;
  }
  static void TearDownTestSuite() {
    delete texts_;
    delete dir_;
    texts_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    for (const std::string& t : *texts_) ASSERT_FALSE(t.empty());
    const auto& t = *texts_;
    table_ = {
        {t[0].c_str(), "Root One", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
        {t[1].c_str(), "Root Two", {kC, 0, 0}, 1, ROOT_OP_ADD, {}},
        {t[1].c_str(), "Root Two", {kC, 0, 0}, 5, ROOT_OP_ADD_TRUST, {TRUST_STEP_UP_CA, 0, kC}},
        {t[2].c_str(), "Root Three", {0, kC, 0}, 5, ROOT_OP_ADD, {}},
        {t[3].c_str(), "Root Four", {kC, kC, kC}, 2, ROOT_OP_ADD, {}},
        {t[3].c_str(), "Root Four", {kC, kC, kC}, 7, ROOT_OP_REMOVE_TRUST, {0, 0, kC}},
        {t[4].c_str(), "Root Five", {kC, kC, 0}, 7, ROOT_OP_ADD, {}},
        {t[5].c_str(), "Root Six", {kC, kC, 0}, 6, ROOT_OP_DELETE, {}},
    };
    ks::cert::testing::UseRootTable(table_);
  }
  void TearDown() override { ks::cert::testing::UseRootTable({}); }
  std::string path() const { return dir_->File("cert7.db"); }
  const BuiltinRootEntry& Entry(size_t i) const { return table_[i]; }

  static std::vector<std::string>* texts_;
  static TempDir* dir_;
  std::vector<BuiltinRootEntry> table_;
  TempDir db_;
};
std::vector<std::string>* BuiltinRoots::texts_ = nullptr;
TempDir* BuiltinRoots::dir_ = nullptr;

TEST_F(BuiltinRoots, ANewDatabaseHoldsEveryInstalledEntryOnceWithItsInitialTrust) {
  Db db;
  ASSERT_EQ(db.Open(db_.File("cert7.db")), SEC_SUCCESS);
  const Listed listed = List(&db.h);
  EXPECT_EQ(listed.count, 5);
  const std::map<std::string, std::string> expected{{"Root One", "56/56/0"},
                                                    {"Root Two", "56/0/0"},
                                                    {"Root Three", "0/56/0"},
                                                    {"Root Four", "56/56/56"},
                                                    {"Root Five", "56/56/0"}};
  ASSERT_EQ(listed.byNickname.size(), expected.size());
  for (const auto& [nick, trust] : listed.byNickname) {
    ASSERT_TRUE(expected.contains(nick)) << nick;
    EXPECT_EQ(Trust(trust), expected.at(nick)) << nick;
    for (unsigned word : {trust.sslFlags, trust.emailFlags, trust.objectSigningFlags}) {
      if (word != 0) {
        EXPECT_TRUE(word & TRUST_BUILTIN_CA) << nick;
      }
    }
  }
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
}

TEST_F(BuiltinRoots, AnOlderDatabaseGainsTheNewerEntriesAndTrustChanges) {
  const std::string file = db_.File("cert7.db");
  {
    // What an earlier release left: its roots and content version 4.
    ks::cert::testing::UseRootTable({});
    Db db;
    ASSERT_EQ(db.Open(file), SEC_SUCCESS);
    for (size_t i : {1u, 4u, 7u}) {
      ASSERT_EQ(ConvertAndCheckCertificate(&db.h, Entry(i).certText, Entry(i).nickname, &Entry(i).trust), SEC_SUCCESS);
    }
    SetContentVersion(&db.h, 4);
  }
  ks::cert::testing::UseRootTable(table_);
  Db db;
  ASSERT_EQ(db.Open(file), SEC_SUCCESS);  // the opening brings it up to date
  const Listed listed = List(&db.h);
  std::map<std::string, std::string> got;
  for (const auto& [nick, trust] : listed.byNickname) got[nick] = Trust(trust);
  const std::map<std::string, std::string> expected{
      {"Root Two", "568/0/56"},   // version 5: step-up and object signing added
      {"Root Three", "0/56/0"},   // version 5: added
      {"Root Four", "56/56/0"},   // version 7: object signing removed
      {"Root Five", "56/56/0"}};  // version 7: added; Root Six deleted (version 6); Root One (version 0) not added
  EXPECT_EQ(got, expected);
  EXPECT_EQ(listed.count, 4);
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
}

TEST_F(BuiltinRoots, ADatabaseAtTheCurrentContentVersionIsLeftUntouched) {
  const std::string file = db_.File("cert7.db");
  {
    Db db;
    ASSERT_EQ(db.Open(file), SEC_SUCCESS);
    DeleteByNickname(&db.h, "Root Five");
    Cert two(CERT_FindCertByNickname(&db.h, const_cast<char*>("Root Two")));
    ASSERT_NE(two, nullptr);
    const CERTCertTrust plain{kC, 0, 0};
    ASSERT_EQ(CERT_ChangeCertTrust(&db.h, two.get(), &plain), SEC_SUCCESS);
  }
  const auto before = ks::cert::testing::DumpDb(file);
  ASSERT_FALSE(before.empty());
  {
    Db db;
    ASSERT_EQ(db.Open(file), SEC_SUCCESS);
  }
  EXPECT_EQ(ks::cert::testing::DumpDb(file), before);
}

TEST_F(BuiltinRoots, AFailedEntryIsReportedAndTheOthersAreInstalled) {
  // The failing entry sits in the middle; then at the end, where its
  // failure becomes the result.
  struct Case {
    bool failLast;
    SECStatus result;
  };
  for (const Case& c : {Case{false, SEC_SUCCESS}, Case{true, SEC_FAILURE}}) {
    SCOPED_TRACE(c.failLast);
    ks::cert::testing::UseRootTable({});
    TempDir dir;
    Db db;
    ASSERT_EQ(db.Open(dir.File("cert7.db")), SEC_SUCCESS);
    std::vector<BuiltinRootEntry> table(table_.begin(), table_.end());
    const BuiltinRootEntry broken{"MIIB!!not a certificate", "Broken <Root>", {kC, kC, 0}, 1, ROOT_OP_ADD, {}};
    table.insert(c.failLast ? table.end() : table.begin() + 3, broken);
    SetContentVersion(&db.h, 0);
    ::testing::internal::CaptureStderr();
    const SECStatus rv = CERT_InitCertDBFromTable(&db.h, table);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, c.result);
    EXPECT_NE(err.find("\"Broken <Root>\""), std::string::npos) << err;
    EXPECT_NE(err.find("error -"), std::string::npos) << err;
    EXPECT_EQ(List(&db.h).count, 5);
    EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
  }
}

TEST_F(BuiltinRoots, ASeedingFailureFailsTheCreationAndLeavesNoFile) {
  std::vector<BuiltinRootEntry> table(table_.begin(), table_.end());
  table.push_back({"not base64 at all", "Broken Root", {kC, kC, 0}, 1, ROOT_OP_ADD, {}});
  ks::cert::testing::UseRootTable(table);
  const std::string file = db_.File("cert7.db");
  ::testing::internal::CaptureStderr();
  {
    Db db;
    EXPECT_EQ(db.Open(file), SEC_FAILURE);
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("\"Broken Root\""), std::string::npos);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST_F(BuiltinRoots, ARootWhoseNicknameAnotherSubjectHoldsIsSkipped) {
  ks::cert::testing::UseRootTable({});
  Db db;
  ASSERT_EQ(db.Open(db_.File("cert7.db")), SEC_SUCCESS);
  ASSERT_EQ(ConvertAndCheckCertificate(&db.h, Entry(0).certText, "Taken", &Entry(0).trust), SEC_SUCCESS);
  ASSERT_EQ(ConvertAndCheckCertificate(&db.h, Entry(1).certText, "Taken", &Entry(1).trust), SEC_SUCCESS);
  EXPECT_EQ(List(&db.h).count, 1);
  EXPECT_EQ(CERT_NumPermCertsForNickname(&db.h, "Taken"), 1);
}

// ------------------------------------------------------------ the product's list

class ProductRoots : public ::testing::Test {
 protected:
  void SetUp() override { ks::cert::testing::UseProductRootTable(); }
  void TearDown() override { ks::cert::testing::UseRootTable({}); }
  TempDir dir_;
};

const std::map<std::string, std::string> kProductTrust{
    {"Verisign/RSA Secure Server CA", "56/56/0"}, {"Verisign/RSA Commercial CA", "56/56/0"},
    {"VeriSign Class 1 Primary CA", "0/56/0"},    {"VeriSign Class 2 Primary CA", "568/56/56"},
    {"VeriSign Class 3 Primary CA", "568/56/56"}, {"VeriSign Class 4 Primary CA", "568/56/56"},
    {"Thawte Server CA", "56/56/56"},             {"Thawte Premium Server CA", "56/56/56"}};

TEST_F(ProductRoots, TheTableHasItsThirtyNineEntriesAndEveryTextIsASelfIssuedCertificate) {
  const auto table = CERT_BuiltinRootTable();
  EXPECT_EQ(table.size(), 39u);
  std::map<std::string, std::string> textOf;
  for (const BuiltinRootEntry& e : table) {
    const auto [it, fresh] = textOf.emplace(e.nickname, e.certText != nullptr ? e.certText : "");
    if (!fresh) {
      EXPECT_EQ(it->second, e.certText != nullptr ? e.certText : "") << e.nickname;
    }
    if (e.certText == nullptr) continue;
    SECItem der{};
    ASSERT_EQ(ATOB_ConvertAsciiToItem(&der, e.certText), SEC_SUCCESS) << e.nickname;
    Cert cert(CERT_DecodeDERCertificate(&der, PR_TRUE, nullptr));
    SECITEM_FreeItem(&der, PR_FALSE);
    ASSERT_NE(cert, nullptr) << e.nickname;
    EXPECT_EQ(SECITEM_CompareItem(&cert->derSubject, &cert->derIssuer), 0) << e.nickname;
  }
  EXPECT_EQ(textOf.size(), 33u);
  size_t present = 0;
  for (const auto& [nick, text] : textOf) present += text.empty() ? 0 : 1;
  EXPECT_EQ(present, kProductTrust.size());
}

TEST_F(ProductRoots, ANewDatabaseListsTheEightRootsWithData) {
  Db db;
  ASSERT_EQ(db.Open(dir_.File("cert7.db")), SEC_SUCCESS);
  std::map<std::string, std::string> got;
  for (const auto& [nick, trust] : List(&db.h).byNickname) got[nick] = Trust(trust);
  EXPECT_EQ(got, kProductTrust);
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
}

TEST_F(ProductRoots, ADatabaseAtContentVersionFourGainsTheVersionFiveRoots) {
  const std::string file = dir_.File("cert7.db");
  {
    Db db;
    ASSERT_EQ(db.Open(file), SEC_SUCCESS);
    for (const char* n : {"VeriSign Class 1 Primary CA", "VeriSign Class 2 Primary CA", "VeriSign Class 4 Primary CA",
                          "Verisign/RSA Secure Server CA", "Verisign/RSA Commercial CA", "Thawte Server CA"}) {
      DeleteByNickname(&db.h, n);
    }
    // Class 3 as an earlier release trusted it: no step-up, no object signing.
    Cert three(CERT_FindCertByNickname(&db.h, const_cast<char*>("VeriSign Class 3 Primary CA")));
    ASSERT_NE(three, nullptr);
    const CERTCertTrust older{kC, kC, 0};
    ASSERT_EQ(CERT_ChangeCertTrust(&db.h, three.get(), &older), SEC_SUCCESS);
    SetContentVersion(&db.h, 4);
  }
  Db db;
  ASSERT_EQ(db.Open(file), SEC_SUCCESS);
  std::map<std::string, std::string> got;
  for (const auto& [nick, trust] : List(&db.h).byNickname) got[nick] = Trust(trust);
  const std::map<std::string, std::string> expected{
      {"VeriSign Class 1 Primary CA", "0/56/0"},    {"VeriSign Class 2 Primary CA", "568/56/56"},
      {"VeriSign Class 3 Primary CA", "568/56/56"}, {"VeriSign Class 4 Primary CA", "568/56/56"},
      {"Thawte Premium Server CA", "56/56/56"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(CERT_GetDBContentVersion(&db.h), 7);
}

// ------------------------------------------------------------ the refused key

TEST(EvilCert, TheSettingDecidesWhichCertificateIsRefused) {
  TempDir dir;
  // A 16-byte serial and a 196-byte issuer: the key is 212 bytes long.
  const std::string o(64, 'o'), ou(64, 'u'), cn(32, 'c');
  const std::string subject = "/O=" + o + "/OU=" + ou + "/CN=" + cn;
  Bytes evil = MakeCert(dir, "evil", subject, "0x40112233445566778899aabbccddeeff");
  Bytes other = MakeCert(dir, "other", subject, "0x40112233445566778899aabbccddeefe");
  SECItem evilItem = ItemOf(evil), otherItem = ItemOf(other);
  Cert evilCert(CERT_DecodeDERCertificate(&evilItem, PR_TRUE, nullptr));
  Cert otherCert(CERT_DecodeDERCertificate(&otherItem, PR_TRUE, nullptr));
  ASSERT_NE(evilCert, nullptr);
  ASSERT_NE(otherCert, nullptr);
  ASSERT_EQ(evilCert->certKey.len, CERT_EVIL_CERT_KEY_LEN);

  EXPECT_FALSE(CERT_CheckForEvilCert(evilCert.get()));  // empty: nothing refused
  ASSERT_EQ(CERT_SetEvilCertKey(&evilCert->certKey), SEC_SUCCESS);
  EXPECT_TRUE(CERT_CheckForEvilCert(evilCert.get()));
  EXPECT_FALSE(CERT_CheckForEvilCert(otherCert.get()));
  EXPECT_FALSE(CERT_CheckForEvilCert(nullptr));

  SECItem shortKey{0, evilCert->certKey.data, 211};
  EXPECT_EQ(CERT_SetEvilCertKey(&shortKey), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  EXPECT_TRUE(CERT_CheckForEvilCert(evilCert.get()));  // the setting was kept

  ASSERT_EQ(CERT_SetEvilCertKey(nullptr), SEC_SUCCESS);
  EXPECT_FALSE(CERT_CheckForEvilCert(evilCert.get()));
}

}  // namespace
