#include "security/lib/key/key_database.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/db185/db185.h"
#include "platform/runtime/errors.h"
#include "security/lib/key/internal.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"
#include "tests/support/confined.h"
#include "tests/support/directory.h"
#include "tests/support/hash_file_pages.h"
#include "tests/support/kill_points.h"

namespace {

using namespace ks::keydbtest;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The three keys of the tests: RSA-1024 (modulus top bit set), RSA-2048
// made by the openssl command line for this run, DSA-1024.
struct TestKey {
  std::string nickname;
  std::string p8;  // DER PrivateKeyInfo file
  LowKey key;
};

class KeyDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = ks::testing::MakeTempDir("keydb-keys");
    int st = -1;
    RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkcs8 -topk8 "
               "-nocrypt -outform DER -out " + ShellQuote(keyDir_ + "/rsa2048.p8.der"), &st);
    ASSERT_EQ(st, 0);
  }
  static void TearDownTestSuite() { RunCommand("rm -rf " + ShellQuote(keyDir_)); }

  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("keydb");
    path_ = dir_ + "/key3.db";
    for (auto [nick, file] : {std::pair<std::string, std::string>{"server-rsa1", Fixture("rsa1024.p8.der")},
                              {"server-rsa2", keyDir_ + "/rsa2048.p8.der"},
                              {"server-dsa", Fixture("dsa1024.p8.der")}}) {
      TestKey k{nick, file, LoadKey(file)};
      ASSERT_NE(k.key, nullptr) << file;
      keys_.push_back(std::move(k));
    }
  }
  void TearDown() override {
    ks::seckey::keyDbFaultHook.store(nullptr);
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  Handle Open(bool readOnly = false) { return Handle(SECKEY_OpenKeyDBFilename(path_.c_str(), readOnly ? PR_TRUE : PR_FALSE)); }

  Item Password(KeyDbHandle* h, const char* text) { return Item(SECKEY_HashPassword(text, h->global_salt)); }

  // A database with a password and the three keys.
  void Populate(const char* password) {
    Handle h = Open();
    ASSERT_NE(h, nullptr);
    Item pw = Password(h.get(), password);
    ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
    for (TestKey& k : keys_) {
      Bytes pub = PublicValue(k.key.get());
      SECItem pubItem = AsItem(pub);
      ASSERT_EQ(SECKEY_StoreKeyByPublicKey(h.get(), k.key.get(), &pubItem, k.nickname.data(), CopyPassword, pw.get()),
                SEC_SUCCESS)
          << k.nickname;
    }
  }

  // Stores keys_[i], without nickname, under the password item.
  SECStatus Store(KeyDbHandle* h, size_t i, const SECItem* pw) {
    Bytes pub = PublicValue(keys_[i].key.get());
    SECItem pubItem = AsItem(pub);
    return SECKEY_StoreKeyByPublicKey(h, keys_[i].key.get(), &pubItem, nullptr, CopyPassword, const_cast<SECItem*>(pw));
  }

  // Every key of the tests decrypts with the password.
  void ExpectKeysDecrypt(KeyDbHandle* h, const SECItem* pw) {
    for (TestKey& k : keys_) {
      Bytes pub = PublicValue(k.key.get());
      SECItem pubItem = AsItem(pub);
      LowKey found(SECKEY_FindKeyByPublicKey(h, &pubItem, CopyPassword, const_cast<SECItem*>(pw)));
      ASSERT_NE(found, nullptr) << k.nickname << " error " << PORT_GetError();
      EXPECT_EQ(found->keyType, k.key->keyType);
      EXPECT_EQ(Numbers(found.get()), Numbers(k.key.get())) << k.nickname;
    }
  }

  static std::string keyDir_;
  std::string dir_;
  std::string path_;
  std::vector<TestKey> keys_;
};

std::string KeyDbTest::keyDir_;

SECStatus CollectKeys(DBT* key, DBT* data, void* arg) {
  auto* out = static_cast<std::map<Bytes, Bytes>*>(arg);
  const auto* k = static_cast<const unsigned char*>(key->data);
  const auto* v = static_cast<const unsigned char*>(data->data);
  (*out)[Bytes(k, k + key->size)] = Bytes(v, v + data->size);
  return SEC_SUCCESS;
}

TEST_F(KeyDbTest, NewDatabaseHasVersionSaltAndNoPassword) {
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_FAILURE);
  ASSERT_NE(h->global_salt, nullptr);
  EXPECT_EQ(h->global_salt->len, 16u);
  EXPECT_EQ(h->version, 3);

  int status = -1;
  std::map<Bytes, Bytes> dump = Dump(path_, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[Text("Version")], Bytes{3});
  EXPECT_EQ(dump[Text("global-salt")], ItemBytes(*h->global_salt));
  EXPECT_EQ(dump.count(Text("password-check")), 0u);
  // Nothing but the database in the directory.
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");
}

TEST_F(KeyDbTest, LifeCycleMatchesTheDump) {
  Populate("correct horse");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_SUCCESS);
  Item pw = Password(h.get(), "correct horse");
  Item wrong = Password(h.get(), "wrong horse");
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), wrong.get()), SEC_FAILURE);
  ExpectKeysDecrypt(h.get(), pw.get());

  // The RSA-1024 modulus has its top bit set: the key is the 00-prefixed form.
  const Bytes rsa1 = PublicValue(keys_[0].key.get());
  ASSERT_EQ(rsa1.size(), 129u);
  EXPECT_EQ(rsa1[0], 0x00);
  EXPECT_GE(rsa1[1], 0x80);

  // The file as db_dump185 reads it: the three special records and one
  // record per key, value 03 08 N salt nickname 00 DER.
  std::map<Bytes, Bytes> dump = Dump(path_);
  ASSERT_EQ(dump.size(), 6u);
  EXPECT_EQ(dump[Text("Version")], Bytes{3});
  ASSERT_EQ(dump[Text("global-salt")].size(), 16u);
  const Bytes check = dump[Text("password-check")];
  ASSERT_GE(check.size(), 3u + 16u + 1u);
  EXPECT_EQ(check[0], 3);
  EXPECT_EQ(check[1], 16);
  EXPECT_EQ(check[2], 1);
  EXPECT_EQ(check[3 + 16], 0);  // the empty nickname
  for (TestKey& k : keys_) {
    const Bytes pub = PublicValue(k.key.get());
    ASSERT_EQ(dump.count(pub), 1u) << k.nickname;
    const Bytes& v = dump[pub];
    ASSERT_GT(v.size(), 3u + 8u + k.nickname.size() + 1u);
    EXPECT_EQ(v[0], 0x03);
    EXPECT_EQ(v[1], 0x08);
    EXPECT_EQ(v[2], k.nickname.size() + 1);
    EXPECT_EQ(std::string(v.begin() + 11, v.begin() + 11 + k.nickname.size()), k.nickname);
    EXPECT_EQ(v[11 + k.nickname.size()], 0);
    // The DER: an EncryptedPrivateKeyInfo under tag 112 whose PBE salt is the
    // record's salt and whose iteration count is 1.
    const Bytes der(v.begin() + 12 + k.nickname.size(), v.end());
    SECItem derItem = AsItem(der);
    PLArenaPool* pool = PORT_NewArena(2048);
    SECKEYEncryptedPrivateKeyInfo epki{};
    ASSERT_EQ(SEC_ASN1DecodeItem(pool, &epki, SECKEY_EncryptedPrivateKeyInfoTemplate, &derItem), SEC_SUCCESS);
    EXPECT_EQ(SECOID_GetAlgorithmTag(&epki.algorithm), OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC);
    Bytes params = ItemBytes(epki.algorithm.parameters);
    Bytes expectParams{0x30, 0x0d, 0x04, 0x08};
    expectParams.insert(expectParams.end(), v.begin() + 3, v.begin() + 11);
    expectParams.insert(expectParams.end(), {0x02, 0x01, 0x01});
    EXPECT_EQ(params, expectParams);
    PORT_FreeArena(pool, PR_FALSE);
  }

  // Traversal: the key records only, keyed by public value.
  std::map<Bytes, Bytes> seen;
  EXPECT_EQ(SECKEY_TraverseKeys(h.get(), CollectKeys, &seen), SEC_SUCCESS);
  EXPECT_EQ(seen.size(), 3u);
  for (TestKey& k : keys_) EXPECT_EQ(seen.count(PublicValue(k.key.get())), 1u);

  // The same key twice: refused, the record unchanged.
  Bytes pub = PublicValue(keys_[1].key.get());
  SECItem pubItem = AsItem(pub);
  PORT_SetError(0);
  EXPECT_EQ(SECKEY_StoreKeyByPublicKey(h.get(), keys_[1].key.get(), &pubItem, nullptr, CopyPassword, pw.get()),
            SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_ALREADY_IN_DATABASE) << "the key is there: nothing is wrong with the file";
  EXPECT_EQ(Dump(path_)[pub], dump[pub]);

  // A wrong password: no key, bad password.
  PORT_SetError(0);
  EXPECT_EQ(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, wrong.get()), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_PASSWORD);
  // No password from the callback: no key.
  EXPECT_EQ(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, [](void*, KeyDbHandle*) -> SECItem* { return nullptr; },
                                      nullptr),
            nullptr);

  // Delete: gone from the file; a second delete and a find fail.
  EXPECT_EQ(SECKEY_DeleteKey(h.get(), &pubItem), SEC_SUCCESS);
  EXPECT_EQ(Dump(path_).count(pub), 0u);
  EXPECT_EQ(SECKEY_DeleteKey(h.get(), &pubItem), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  EXPECT_EQ(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
}

TEST_F(KeyDbTest, ReadOnlyHandleReadsAndRefusesWrites) {
  Populate("pw");
  Handle h = Open(true);
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "pw");
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  ExpectKeysDecrypt(h.get(), pw.get());
  const Bytes before = ReadBytes(path_);
  Bytes pub = PublicValue(keys_[0].key.get());
  SECItem pubItem = AsItem(pub);
  EXPECT_EQ(SECKEY_DeleteKey(h.get(), &pubItem), SEC_FAILURE);
  EXPECT_EQ(SECKEY_SetKeyDBPassword(h.get(), pw.get()), SEC_FAILURE);
  EXPECT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), pw.get(), pw.get()), SEC_FAILURE);
  EXPECT_EQ(ReadBytes(path_), before);
}

TEST_F(KeyDbTest, EmptyPasswordAndNullPassword) {
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item empty = Password(h.get(), "");
  ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), empty.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), empty.get()), SEC_SUCCESS);
  Item null(SECKEY_HashPassword(nullptr, h->global_salt));
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(ItemBytes(*null), Bytes(20, 0));
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), null.get()), SEC_FAILURE);
  // SHA-1(salt || password) as the openssl library computes it.
  Item pw = Password(h.get(), "abc");
  Bytes input = ItemBytes(*h->global_salt);
  input.insert(input.end(), {'a', 'b', 'c'});
  unsigned char md[20];
  SHA1(input.data(), input.size(), md);
  EXPECT_EQ(ItemBytes(*pw), Bytes(md, md + 20));
}

// ---------------------------------------------------------------- independent decryption

std::string HexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Hmac(const Bytes& key, const Bytes& data) {
  unsigned char out[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return Bytes(out, out + len);
}

// Key and IV of PKCS #12 PBE with SHA-1 and triple DES (tag 112), iteration
// 1: T = SHA-1(password || salt), then the HMAC generator for 32 bytes.
void DeriveTag112(const Bytes& pw, const Bytes& salt, Bytes* key, Bytes* iv) {
  Bytes ps = pw;
  ps.insert(ps.end(), salt.begin(), salt.end());
  unsigned char t[20];
  SHA1(ps.data(), ps.size(), t);
  const Bytes T(t, t + 20);
  Bytes state(std::max<size_t>(20, salt.size()), 0);
  std::copy(salt.begin(), salt.end(), state.begin());
  Bytes out;
  for (int block = 0; block < 2; ++block) {
    Bytes in = state;
    in.insert(in.end(), salt.begin(), salt.end());
    Bytes b = Hmac(T, in);
    out.insert(out.end(), b.begin(), b.end());
    Bytes next = Hmac(T, state);
    std::copy(next.begin(), next.end(), state.begin());
  }
  key->assign(out.begin(), out.begin() + 24);
  iv->assign(out.end() - 8, out.end());
}

// The PrivateKeyInfo inside a stored record (its file value), decrypted by
// the openssl command line under the password item: written to
// dir/plain.der; false when a step fails.
bool OpensslDecryptRecord(const std::string& dir, const Bytes& v, const SECItem& pw) {
  const Bytes salt(v.begin() + 3, v.begin() + 3 + v[1]);
  const std::string payload = dir + "/payload.der";
  WriteBytes(payload, Bytes(v.begin() + 3 + v[1] + v[2], v.end()));
  // The encrypted data: the OCTET STRING at depth 1.
  const std::string parsed = RunCommand("openssl asn1parse -inform DER -in " + ShellQuote(payload));
  std::istringstream lines(parsed);
  std::string line;
  long offset = -1, hl = 0, len = 0;
  while (std::getline(lines, line)) {
    if (line.find("d=1") != std::string::npos && line.find("OCTET STRING") != std::string::npos) {
      std::sscanf(line.c_str(), "%ld:d=1 hl=%ld l=%ld", &offset, &hl, &len);
    }
  }
  if (offset < 0) return false;
  const Bytes all = ReadBytes(payload);
  WriteBytes(dir + "/enc.bin", Bytes(all.begin() + offset + hl, all.begin() + offset + hl + len));
  Bytes key, iv;
  DeriveTag112(ItemBytes(pw), salt, &key, &iv);
  int st = -1;
  RunCommand("openssl enc -d -des-ede3-cbc -K " + HexOf(key) + " -iv " + HexOf(iv) + " -in " +
                 ShellQuote(dir + "/enc.bin") + " -out " + ShellQuote(dir + "/plain.der"),
             &st);
  return st == 0;
}

TEST_F(KeyDbTest, OpensslDecryptsStoredKeys) {
  Populate("an independent check");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "an independent check");
  const std::map<Bytes, Bytes> dump = Dump(path_);
  for (TestKey& k : keys_) {
    ASSERT_TRUE(OpensslDecryptRecord(dir_, dump.at(PublicValue(k.key.get())), *pw)) << k.nickname;
    // The numbers decoded from the result are those of the original key.
    const Bytes plain = ReadBytes(dir_ + "/plain.der");
    SECItem plainItem = AsItem(plain);
    LowKey decoded(seckey_DecodePrivateKeyInfo(&plainItem));
    ASSERT_NE(decoded, nullptr) << k.nickname;
    const std::vector<Bytes> expected = OpensslKeyNumbers(k.p8, k.key->keyType);
    EXPECT_FALSE(expected[0].empty());
    EXPECT_EQ(Numbers(decoded.get()), expected) << k.nickname;
  }
}

// A key's token identifier rides in its record as the PKCS #9 localKeyID
// attribute of the PrivateKeyInfo (OpenSSL reads it there); records without
// one read as before. A new nickname keeps the encrypted key, a new
// identifier re-encrypts it, and a password change keeps both.
TEST_F(KeyDbTest, KeyIdentifiersTravelInTheRecord) {
  Populate("ids");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "ids");
  TestKey& rsa = keys_[0];
  TestKey& dsa = keys_[2];
  const Bytes id = {0x04, 0x00, 0xfe};
  Bytes pub = PublicValue(rsa.key.get());
  SECItem pubItem = AsItem(pub);
  SECItem idItem = AsItem(id);
  EXPECT_EQ(SECKEY_StoreKeyByPublicKeyWithID(h.get(), rsa.key.get(), &pubItem, "again", &idItem, CopyPassword,
                                             pw.get()),
            SEC_FAILURE)
      << "never over an existing record";
  ASSERT_EQ(SECKEY_SetKeyID(h.get(), &pubItem, &idItem, CopyPassword, pw.get()), SEC_SUCCESS);
  ASSERT_EQ(SECKEY_SetKeyNickname(h.get(), &pubItem, "renamed"), SEC_SUCCESS);

  auto read = [&](const Bytes& value, const SECItem& password, Bytes* gotId, std::string* nickname) {
    DBT v{const_cast<unsigned char*>(value.data()), value.size()};
    KeyDbRecord* rec = seckey_DecodeKeyDbRecord(&v, SECKEY_DB_VERSION);
    if (rec == nullptr) return LowKey();
    *nickname = rec->nickname;
    SECItem* stored = nullptr;
    LowKey key(seckey_DecryptKeyDbRecordWithID(rec, &password, &stored));
    seckey_DestroyKeyDbRecord(rec);
    *gotId = stored != nullptr ? ItemBytes(*stored) : Bytes{};
    SECITEM_ZfreeItem(stored, PR_TRUE);
    return key;
  };
  std::map<Bytes, Bytes> dump = Dump(path_);
  Bytes got;
  std::string nick;
  LowKey key = read(dump.at(pub), *pw, &got, &nick);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Numbers(key.get()), Numbers(rsa.key.get()));
  EXPECT_EQ(got, id);
  EXPECT_EQ(nick, "renamed");
  key = read(dump.at(PublicValue(dsa.key.get())), *pw, &got, &nick);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(got.empty()) << "a record stored without one";
  EXPECT_EQ(nick, "server-dsa");

  // OpenSSL finds the identifier where the standard puts it.
  ASSERT_TRUE(OpensslDecryptRecord(dir_, dump.at(pub), *pw));
  const std::string text = RunCommand("openssl asn1parse -inform DER -in " + ShellQuote(dir_ + "/plain.der"));
  EXPECT_NE(text.find("localKeyID"), std::string::npos) << text;
  EXPECT_NE(text.find("[HEX DUMP]:0400FE"), std::string::npos) << text;

  // A new password keeps names and identifiers.
  Item newPw = Password(h.get(), "other");
  ASSERT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), pw.get(), newPw.get()), SEC_SUCCESS);
  dump = Dump(path_);
  key = read(dump.at(pub), *newPw, &got, &nick);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(got, id);
  EXPECT_EQ(nick, "renamed");

  // Back to none; a missing record or a wrong password changes nothing.
  ASSERT_EQ(SECKEY_SetKeyID(h.get(), &pubItem, nullptr, CopyPassword, newPw.get()), SEC_SUCCESS);
  key = read(Dump(path_).at(pub), *newPw, &got, &nick);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(got.empty());
  const Bytes before = Dump(path_).at(pub);
  EXPECT_EQ(SECKEY_SetKeyID(h.get(), &pubItem, &idItem, CopyPassword, pw.get()), SEC_FAILURE) << "old password";
  Bytes nothing = {0x01, 0x02};
  SECItem nothingItem = AsItem(nothing);
  EXPECT_EQ(SECKEY_SetKeyNickname(h.get(), &nothingItem, "x"), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  EXPECT_EQ(Dump(path_).at(pub), before);
  EXPECT_EQ(Dump(path_).count(nothing), 0u);
}

// A key's limits ride in its record as one more attribute of the
// PrivateKeyInfo, inside the encryption: the record's layout stays, readers
// that do not ask for them (this database's plain reads, OpenSSL) read the
// key as before, and a record written without them says nothing of them.
// The key's subject rides beside them the same way. A new identifier keeps
// them, new ones keep the identifier, a new subject keeps both, a password
// change keeps all three; a damaged value fails only the reads that ask for
// it.
TEST_F(KeyDbTest, KeyFlagsTravelInTheRecordPastReadersThatDoNotKnowThem) {
  Populate("flags");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "flags");
  TestKey& rsa = keys_[0];
  TestKey& dsa = keys_[2];
  Bytes pub = PublicValue(rsa.key.get());
  SECItem pubItem = AsItem(pub);
  auto read = [&](const Bytes& value, const SECItem& password, SECKEYTokenAttributes* attrs) {
    DBT v{const_cast<unsigned char*>(value.data()), value.size()};
    KeyDbRecord* rec = seckey_DecodeKeyDbRecord(&v, SECKEY_DB_VERSION);
    if (rec == nullptr) return LowKey();
    LowKey key(seckey_DecryptKeyDbRecordWithAttributes(rec, &password, attrs));
    seckey_DestroyKeyDbRecord(rec);
    return key;
  };

  SECKEYTokenAttributes got;
  ASSERT_NE(read(Dump(path_).at(pub), *pw, &got), nullptr);
  EXPECT_FALSE(got.flags.has_value()) << "a record written without them says nothing";
  EXPECT_TRUE(got.id.empty());

  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> flags = {
      {CKA_EXTRACTABLE, false}, {CKA_DECRYPT, false}, {CKA_SIGN, true}, {0x80000123, true}};
  const Bytes before = Dump(path_).at(pub);
  ASSERT_EQ(SECKEY_SetKeyFlags(h.get(), &pubItem, flags, CopyPassword, pw.get()), SEC_SUCCESS);
  const Bytes after = Dump(path_).at(pub);
  // [3][salt length][nickname length][salt][nickname][payload], as before.
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 3), Bytes(before.begin(), before.begin() + 3));
  const size_t nickAt = 3 + after[1];
  EXPECT_EQ(Bytes(after.begin() + nickAt, after.begin() + nickAt + after[2]),
            Bytes(before.begin() + nickAt, before.begin() + nickAt + before[2]));
  LowKey key = read(after, *pw, &got);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Numbers(key.get()), Numbers(rsa.key.get()));
  EXPECT_EQ(got.flags, flags) << "in order, types this database does not know included";

  // Readers that do not ask for them.
  LowKey plain(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Numbers(plain.get()), Numbers(rsa.key.get()));
  ASSERT_TRUE(OpensslDecryptRecord(dir_, after, *pw));
  const std::string parsed = RunCommand("openssl asn1parse -inform DER -in " + ShellQuote(dir_ + "/plain.der"));
  EXPECT_NE(parsed.find("2.25.86815048728765619163280444957765392070"), std::string::npos) << parsed;
  EXPECT_EQ(OpensslNumbers(dir_ + "/plain.der")["modulus"], OpensslNumbers(rsa.p8)["modulus"])
      << "OpenSSL reads the key past the attribute";

  // Identifier, flags, subject and password each change alone.
  EXPECT_TRUE(got.subject.empty());
  const Bytes id = {0x1d, 0x02};
  SECItem idItem = AsItem(id);
  ASSERT_EQ(SECKEY_SetKeyID(h.get(), &pubItem, &idItem, CopyPassword, pw.get()), SEC_SUCCESS);
  ASSERT_NE(read(Dump(path_).at(pub), *pw, &got), nullptr);
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(got.flags, flags) << "a new identifier keeps the flags";
  // A subject is kept as given, whatever its bytes.
  const Bytes subject = {0x30, 0x0b, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x00, 0xff};
  ASSERT_EQ(SECKEY_SetKeySubject(h.get(), &pubItem, subject, CopyPassword, pw.get()), SEC_SUCCESS);
  ASSERT_TRUE(OpensslDecryptRecord(dir_, Dump(path_).at(pub), *pw));
  const std::string withSubject = RunCommand("openssl asn1parse -inform DER -in " + ShellQuote(dir_ + "/plain.der"));
  EXPECT_NE(withSubject.find("2.25.115461074528737993518337415413361578794"), std::string::npos) << withSubject;
  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> fewer = {{CKA_UNWRAP, false}};
  ASSERT_EQ(SECKEY_SetKeyFlags(h.get(), &pubItem, fewer, CopyPassword, pw.get()), SEC_SUCCESS);
  Item newPw = Password(h.get(), "other flags");
  ASSERT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), pw.get(), newPw.get()), SEC_SUCCESS);
  ASSERT_NE(read(Dump(path_).at(pub), *newPw, &got), nullptr);
  EXPECT_EQ(got.id, id) << "new flags keep the identifier";
  EXPECT_EQ(got.flags, fewer) << "a password change keeps them all";
  EXPECT_EQ(got.subject, subject) << "new flags and a password change keep the subject";
  ASSERT_EQ(SECKEY_SetKeyFlags(h.get(), &pubItem, std::nullopt, CopyPassword, newPw.get()), SEC_SUCCESS);
  ASSERT_EQ(SECKEY_SetKeySubject(h.get(), &pubItem, {}, CopyPassword, newPw.get()), SEC_SUCCESS);
  ASSERT_NE(read(Dump(path_).at(pub), *newPw, &got), nullptr);
  EXPECT_FALSE(got.flags.has_value());
  EXPECT_TRUE(got.subject.empty());
  EXPECT_EQ(got.id, id);

  // A key stored with an empty set says so; one stored twice is refused.
  Bytes dsaPub = PublicValue(dsa.key.get());
  SECItem dsaItem = AsItem(dsaPub);
  ASSERT_EQ(SECKEY_DeleteKey(h.get(), &dsaItem), SEC_SUCCESS);
  SECKEYTokenAttributes none;
  none.flags.emplace();
  ASSERT_EQ(SECKEY_StoreKeyWithAttributes(h.get(), dsa.key.get(), &dsaItem, "dsa", &none, CopyPassword, newPw.get()),
            SEC_SUCCESS);
  EXPECT_EQ(SECKEY_StoreKeyWithAttributes(h.get(), dsa.key.get(), &dsaItem, "dsa", &none, CopyPassword, newPw.get()),
            SEC_FAILURE);
  ASSERT_NE(read(Dump(path_).at(dsaPub), *newPw, &got), nullptr);
  ASSERT_TRUE(got.flags.has_value());
  EXPECT_TRUE(got.flags->empty());

  // A flags value that does not decode (a negative type): the reads that
  // ask for the flags refuse the key; the others read it.
  SECKEYTokenAttributes one;
  one.flags.emplace(std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>{{CKA_SIGN, true}});
  Item der(seckey_EncodePrivateKeyInfoWithAttributes(rsa.key.get(), &one));
  ASSERT_NE(der, nullptr);
  Bytes bad = ItemBytes(*der);
  const Bytes entry = {0x02, 0x02, 0x01, 0x08, 0x01, 0x01, 0xff};  // INTEGER 0x108, BOOLEAN true
  auto at = std::search(bad.begin(), bad.end(), entry.begin(), entry.end());
  ASSERT_NE(at, bad.end());
  at[2] = 0x81;
  SECItem badItem = AsItem(bad);
  PORT_SetError(0);
  EXPECT_EQ(LowKey(seckey_DecodePrivateKeyInfoWithAttributes(&badItem, &got)), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  EXPECT_NE(LowKey(seckey_DecodePrivateKeyInfo(&badItem)), nullptr);
  SECItem* noId = nullptr;
  EXPECT_NE(LowKey(seckey_DecodePrivateKeyInfoWithID(&badItem, &noId)), nullptr);
  EXPECT_EQ(noId, nullptr);
}

// ---------------------------------------------------------------- never destroy

void MakeDb(const std::string& path, DBTYPE type, const std::vector<std::pair<Bytes, Bytes>>& records) {
  DB* db = dbopen(path.c_str(), O_RDWR | O_CREAT, 0600, type, nullptr);
  ASSERT_NE(db, nullptr);
  for (const auto& [k, v] : records) {
    DBT key{const_cast<unsigned char*>(k.data()), k.size()};
    DBT value{const_cast<unsigned char*>(v.data()), v.size()};
    ASSERT_EQ(db->put(db, &key, &value, 0), 0);
  }
  db->close(db);
}

struct NamePair {
  std::string v3, v2;
};
char* Names(void* arg, int version) {
  auto* n = static_cast<NamePair*>(arg);
  const std::string& s = version == 3 ? n->v3 : n->v2;
  if (s.empty()) return nullptr;
  char* out = static_cast<char*>(PORT_Alloc(s.size() + 1));
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

TEST_F(KeyDbTest, ForeignFilesAreRefusedAndLeftAsTheyWere) {
  const Bytes salt(16, 7);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool distinctV2Name;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { WriteBytes(p, Text("this is not a database, but it is somebody's file")); }, false},
      {"empty file", [](const std::string& p) { WriteBytes(p, {}); }, false},
      {"no Version", [&](const std::string& p) { MakeDb(p, DB_HASH, {{Text("global-salt"), salt}}); }, false},
      {"version 4", [&](const std::string& p) { MakeDb(p, DB_HASH, {{Text("Version"), {4}}, {Text("global-salt"), salt}}); }, false},
      {"version 2, distinct v2 name",
       [&](const std::string& p) {
         MakeDb(p, DB_HASH, {{Text("Version"), {2}}, {Text("global-salt"), salt}, {Text("password-check"), {2, 0, 1, 2, 3}}});
       },
       true},
      {"btree", [&](const std::string& p) { MakeDb(p, DB_BTREE, {{Text("Version"), {3}}}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    c.make(path_);
    const Bytes before = ReadBytes(path_);
    struct stat st0 {};
    ASSERT_EQ(stat(path_.c_str(), &st0), 0);
    NamePair names{path_, c.distinctV2Name ? dir_ + "/key2.db" : path_};
    for (PRBool ro : {PR_FALSE, PR_TRUE}) {
      PORT_SetError(0);
      EXPECT_EQ(SECKEY_OpenKeyDB(ro, Names, &names), nullptr);
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
    }
    EXPECT_EQ(ReadBytes(path_), before);
    struct stat st1 {};
    ASSERT_EQ(stat(path_.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    EXPECT_FALSE(Exists(dir_ + "/key2.db"));
  }
  // No temporary files left behind.
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");
}

TEST_F(KeyDbTest, MissingFile) {
  PORT_SetError(0);
  EXPECT_EQ(Open(true), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  EXPECT_FALSE(Exists(path_));
  Handle h = Open(false);
  ASSERT_NE(h, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second read-write open uses it as it is.
  const Bytes salt = ItemBytes(*h->global_salt);
  h.reset();
  Handle again = Open(false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ItemBytes(*again->global_salt), salt);
  // A directory that does not exist: no database.
  EXPECT_EQ(SECKEY_OpenKeyDBFilename((dir_ + "/nowhere/key3.db").c_str(), PR_FALSE), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
}

// ---------------------------------------------------------------- password change

TEST_F(KeyDbTest, PasswordChangeSurvivesAFailureAtEveryStep) {
  Populate("old password");
  const Bytes original = ReadBytes(path_);
  // The new file holds Version, global-salt, three keys, password-check.
  struct Fault {
    ks::seckey::KeyDbStep step;
    unsigned index;
  };
  std::vector<Fault> faults;
  for (unsigned i = 0; i < 6; ++i) faults.push_back({ks::seckey::KeyDbStep::kPut, i});
  faults.push_back({ks::seckey::KeyDbStep::kSync, 0});
  faults.push_back({ks::seckey::KeyDbStep::kRename, 0});
  static Fault current;
  for (const Fault& f : faults) {
    SCOPED_TRACE(static_cast<int>(f.step) * 100 + static_cast<int>(f.index));
    current = f;
    {
      Handle h = Open();
      ASSERT_NE(h, nullptr);
      Item oldpw = Password(h.get(), "old password");
      Item newpw = Password(h.get(), "new password");
      ks::seckey::keyDbFaultHook.store([](ks::seckey::KeyDbStep step, unsigned index) {
        return step == current.step && index == current.index;
      });
      EXPECT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), oldpw.get(), newpw.get()), SEC_FAILURE);
      ks::seckey::keyDbFaultHook.store(nullptr);
      // The same handle still works with the old password.
      EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), oldpw.get()), SEC_SUCCESS);
      ExpectKeysDecrypt(h.get(), oldpw.get());
    }
    EXPECT_EQ(ReadBytes(path_), original);
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");
    Handle h = Open();
    ASSERT_NE(h, nullptr);
    Item oldpw = Password(h.get(), "old password");
    EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), oldpw.get()), SEC_SUCCESS);
    ExpectKeysDecrypt(h.get(), oldpw.get());
  }

  // A wrong old password changes nothing.
  {
    Handle h = Open();
    Item wrong = Password(h.get(), "not it");
    Item newpw = Password(h.get(), "new password");
    EXPECT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), wrong.get(), newpw.get()), SEC_FAILURE);
    EXPECT_EQ(ReadBytes(path_), original);
  }

  // A completed change: the new password only, every key with its nickname.
  Handle h = Open();
  Item oldpw = Password(h.get(), "old password");
  Item newpw = Password(h.get(), "new password");
  ASSERT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), oldpw.get(), newpw.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), oldpw.get()), SEC_FAILURE);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), newpw.get()), SEC_SUCCESS);
  ExpectKeysDecrypt(h.get(), newpw.get());
  h.reset();
  h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), oldpw.get()), SEC_FAILURE);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), newpw.get()), SEC_SUCCESS);
  ExpectKeysDecrypt(h.get(), newpw.get());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::map<Bytes, Bytes> dump = Dump(path_);
  EXPECT_EQ(dump.size(), 6u);
  for (TestKey& k : keys_) {
    const Bytes& v = dump[PublicValue(k.key.get())];
    ASSERT_GT(v.size(), 11u + k.nickname.size());
    EXPECT_EQ(std::string(v.begin() + 11, v.begin() + 11 + k.nickname.size()), k.nickname);
  }
}

TEST_F(KeyDbTest, OtherHandleSeesChangesOfTheFile) {
  Populate("shared");
  Handle reader = Open(true);
  Handle writer = Open();
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  Item pw = Password(writer.get(), "shared");
  Item next = Password(writer.get(), "next");
  ExpectKeysDecrypt(reader.get(), pw.get());
  ASSERT_EQ(SECKEY_ChangeKeyDBPassword(writer.get(), pw.get(), next.get()), SEC_SUCCESS);
  // The reader follows the replaced file.
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(reader.get(), next.get()), SEC_SUCCESS);
  ExpectKeysDecrypt(reader.get(), next.get());
  Bytes pub = PublicValue(keys_[2].key.get());
  SECItem pubItem = AsItem(pub);
  ASSERT_EQ(SECKEY_DeleteKey(writer.get(), &pubItem), SEC_SUCCESS);
  std::map<Bytes, Bytes> seen;
  EXPECT_EQ(SECKEY_TraverseKeys(reader.get(), CollectKeys, &seen), SEC_SUCCESS);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(KeyDbTest, TwoWritersInterleave) {
  Handle a = Open();
  Handle b = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Item pw = Password(a.get(), "two");
  ASSERT_EQ(SECKEY_SetKeyDBPassword(b.get(), pw.get()), SEC_SUCCESS);
  std::vector<Bytes> pubs;
  for (TestKey& k : keys_) pubs.push_back(PublicValue(k.key.get()));
  std::vector<SECItem> items;
  for (Bytes& p : pubs) items.push_back(AsItem(p));
  EXPECT_EQ(SECKEY_StoreKeyByPublicKey(a.get(), keys_[0].key.get(), &items[0], nullptr, CopyPassword, pw.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_StoreKeyByPublicKey(b.get(), keys_[1].key.get(), &items[1], nullptr, CopyPassword, pw.get()), SEC_SUCCESS);
  // b sees a's key: storing it again is refused.
  PORT_SetError(0);
  EXPECT_EQ(SECKEY_StoreKeyByPublicKey(b.get(), keys_[0].key.get(), &items[0], nullptr, CopyPassword, pw.get()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_ALREADY_IN_DATABASE);
  EXPECT_EQ(SECKEY_DeleteKey(a.get(), &items[1]), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_StoreKeyByPublicKey(b.get(), keys_[2].key.get(), &items[2], nullptr, CopyPassword, pw.get()), SEC_SUCCESS);
  a.reset();
  b.reset();
  // Closing either handle undid nothing.
  int status = -1;
  std::map<Bytes, Bytes> dump = Dump(path_, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dump.size(), 5u);
  EXPECT_EQ(dump.count(pubs[0]), 1u);
  EXPECT_EQ(dump.count(pubs[1]), 0u);
  EXPECT_EQ(dump.count(pubs[2]), 1u);
  Handle c = Open(true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(c.get(), pw.get()), SEC_SUCCESS);
}

// A process that logged in before another one changed the password must
// not go on encrypting keys under a password the file no longer has: every
// change that encrypts (a key stored, a key given a new identifier, flags
// or subject) is refused with SECERR_BAD_PASSWORD under the writers' lock
// and leaves the file as it was; under the file's password it is made.
TEST_F(KeyDbTest, AChangeUnderAPasswordTheFileNoLongerHasIsRefused) {
  Handle writer = Open();
  Handle changer = Open();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(changer, nullptr);
  Item oldPw = Password(writer.get(), "before");
  Item newPw = Password(writer.get(), "after");
  ASSERT_EQ(SECKEY_SetKeyDBPassword(writer.get(), oldPw.get()), SEC_SUCCESS);
  ASSERT_EQ(Store(writer.get(), 0, oldPw.get()), SEC_SUCCESS);
  ASSERT_EQ(SECKEY_ChangeKeyDBPassword(changer.get(), oldPw.get(), newPw.get()), SEC_SUCCESS);

  const std::map<Bytes, Bytes> before = Dump(path_);
  Bytes pub = PublicValue(keys_[0].key.get());
  SECItem first = AsItem(pub);
  const Bytes id = {7};
  SECItem idItem = AsItem(id);
  const struct {
    const char* change;
    std::function<SECStatus()> make;
  } refused[] = {
      {"store", [&] { return Store(writer.get(), 1, oldPw.get()); }},
      {"identifier", [&] { return SECKEY_SetKeyID(writer.get(), &first, &idItem, CopyPassword, oldPw.get()); }},
      {"flags",
       [&] {
         return SECKEY_SetKeyFlags(writer.get(), &first, std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>{{1, true}},
                                   CopyPassword, oldPw.get());
       }},
      {"subject", [&] { return SECKEY_SetKeySubject(writer.get(), &first, id, CopyPassword, oldPw.get()); }},
  };
  for (const auto& c : refused) {
    PORT_SetError(0);
    EXPECT_EQ(c.make(), SEC_FAILURE) << c.change;
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_PASSWORD) << c.change;
    EXPECT_EQ(Dump(path_), before) << c.change;
  }
  // Under the file's password the same changes are made, and every key
  // reads with it.
  EXPECT_EQ(Store(writer.get(), 1, newPw.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_SetKeyID(writer.get(), &first, &idItem, CopyPassword, newPw.get()), SEC_SUCCESS);
  EXPECT_EQ(Store(changer.get(), 2, newPw.get()), SEC_SUCCESS);
  ExpectKeysDecrypt(changer.get(), newPw.get());
}

// A database in which a process went on storing keys under a password that
// had been changed (as an earlier build let it): a change from the right
// password says that keys open with neither password
// (SECERR_KEY_UNDER_OTHER_PASSWORD, not a wrong password) and changes
// nothing; changing back to the password those keys were stored under
// takes them along, and from there the password changes as always. A key
// that no password given opens keeps every change refused.
TEST_F(KeyDbTest, APasswordChangeMeetingAKeyUnderAnotherPasswordSaysSo) {
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item stale = Password(h.get(), "stale");
  Item current = Password(h.get(), "current");
  Item next = Password(h.get(), "next");
  Item lost = Password(h.get(), "lost");
  // keys_[0] under "stale"; the others under "current", the file's password.
  ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), stale.get()), SEC_SUCCESS);
  ASSERT_EQ(Store(h.get(), 0, stale.get()), SEC_SUCCESS);
  ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), current.get()), SEC_SUCCESS);
  ASSERT_EQ(Store(h.get(), 1, current.get()), SEC_SUCCESS);
  ASSERT_EQ(Store(h.get(), 2, current.get()), SEC_SUCCESS);
  const Bytes damaged = ReadBytes(path_);

  const struct {
    const SECItem* from;
    const SECItem* to;
    int error;  // 0: changed
  } steps[] = {
      {current.get(), next.get(), SECERR_KEY_UNDER_OTHER_PASSWORD},
      {stale.get(), next.get(), SECERR_BAD_PASSWORD},  // not the file's password
      {current.get(), current.get(), SECERR_KEY_UNDER_OTHER_PASSWORD},
      {current.get(), stale.get(), 0},  // back to the stray key's password
      {stale.get(), next.get(), 0},
  };
  for (const auto& step : steps) {
    const Bytes was = ReadBytes(path_);
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_ChangeKeyDBPassword(h.get(), step.from, step.to), step.error == 0 ? SEC_SUCCESS : SEC_FAILURE)
        << step.error;
    if (step.error != 0) {
      EXPECT_EQ(PORT_GetError(), step.error);
      EXPECT_EQ(ReadBytes(path_), was) << "a refused change changed the file";
    }
  }
  ExpectKeysDecrypt(h.get(), next.get());
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");

  // Neither password the stray key's: refused, whatever the new one. (The
  // damaged file comes back as a restore does, a new file renamed over.)
  h.reset();
  std::ofstream(path_ + ".restore", std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  ASSERT_EQ(std::rename((path_ + ".restore").c_str(), path_.c_str()), 0);
  Handle again = Open();
  ASSERT_NE(again, nullptr);
  for (const SECItem* to : {next.get(), lost.get()}) {
    EXPECT_EQ(SECKEY_ChangeKeyDBPassword(again.get(), current.get(), to), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_KEY_UNDER_OTHER_PASSWORD);
  }
  EXPECT_EQ(ReadBytes(path_), damaged);
}

TEST_F(KeyDbTest, Rc4FormIsReadAndMovedToTheDefault) {
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "old form");
  SECKEY_SetDefaultKeyDBAlg(OIDTAG_RC4);
  ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  Bytes pub = PublicValue(keys_[0].key.get());
  SECItem pubItem = AsItem(pub);
  ASSERT_EQ(SECKEY_StoreKeyByPublicKey(h.get(), keys_[0].key.get(), &pubItem, keys_[0].nickname.data(), CopyPassword,
                                       pw.get()),
            SEC_SUCCESS);
  SECKEY_SetDefaultKeyDBAlg(OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC);
  // The RC4 form: a 16-byte salt, RC4 under MD5(salt || password item).
  Bytes v = Dump(path_)[pub];
  ASSERT_GT(v.size(), 3u);
  EXPECT_EQ(v[1], 16);
  LowKey k(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Numbers(k.get()), Numbers(keys_[0].key.get()));
  // The first check re-encrypts the file with the default algorithm.
  ASSERT_EQ(SECKEY_CheckKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  v = Dump(path_)[pub];
  ASSERT_GT(v.size(), 3u);
  EXPECT_EQ(v[1], 8);
  k.reset(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Numbers(k.get()), Numbers(keys_[0].key.get()));
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
}

// ---------------------------------------------------------------- version-2 upgrade

Bytes Md5(const Bytes& a, const Bytes& b) {
  Bytes in = a;
  in.insert(in.end(), b.begin(), b.end());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_md5(), nullptr);
  return Bytes(out, out + len);
}

class KeyDbUpgradeTest : public KeyDbTest {
 protected:
  // RC4 under the key, by the openssl command line (legacy provider).
  Bytes Rc4(const Bytes& key, const Bytes& data) {
    WriteBytes(dir_ + "/rc4.in", data);
    int st = -1;
    RunCommand("openssl enc -rc4 -provider legacy -provider default -K " + HexOf(key) + " -in " +
                   ShellQuote(dir_ + "/rc4.in") + " -out " + ShellQuote(dir_ + "/rc4.out"),
               &st);
    EXPECT_EQ(st, 0);
    Bytes out = ReadBytes(dir_ + "/rc4.out");
    unlink((dir_ + "/rc4.in").c_str());
    unlink((dir_ + "/rc4.out").c_str());
    return out;
  }

  // A version-2 file: nickname-keyed RC4 records under MD5(salt || password
  // item), the check text RC4-encrypted in the password-check record.
  void MakeV2(const std::string& path, const char* password) {
    const Bytes globalSalt = {0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
    SECItem gs = AsItem(globalSalt);
    Item pw(SECKEY_HashPassword(password, &gs));
    const Bytes pwBytes = ItemBytes(*pw);
    std::vector<std::pair<Bytes, Bytes>> records = {{Text("Version"), {2}}, {Text("global-salt"), globalSalt}};
    Bytes checkSalt(16);
    for (unsigned i = 0; i < 16; ++i) checkSalt[i] = static_cast<unsigned char>(0xc0 + i);
    Bytes check = {2, 16};
    check.insert(check.end(), checkSalt.begin(), checkSalt.end());
    Bytes enc = Rc4(Md5(checkSalt, pwBytes), Text("password-check"));
    check.insert(check.end(), enc.begin(), enc.end());
    records.push_back({Text("password-check"), check});
    const SECOidEntry* rc4 = SECOID_FindOIDByTag(OIDTAG_RC4);
    Bytes algid = {0x30, static_cast<unsigned char>(rc4->oid.len + 2), 0x06, static_cast<unsigned char>(rc4->oid.len)};
    algid.insert(algid.end(), rc4->oid.data, rc4->oid.data + rc4->oid.len);
    unsigned char n = 1;
    for (TestKey& k : keys_) {
      Bytes salt(16, n++);
      // The key in the database's PrivateKeyInfo form (a DSA key with y and x).
      Item plain(seckey_EncodePrivateKeyInfo(k.key.get()));
      ASSERT_NE(plain, nullptr);
      Bytes data = Rc4(Md5(salt, pwBytes), ItemBytes(*plain));
      // EncryptedPrivateKeyInfo { RC4 without parameters, OCTET STRING }.
      Bytes octets = {0x04, 0x82, static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
      octets.insert(octets.end(), data.begin(), data.end());
      Bytes body = algid;
      body.insert(body.end(), octets.begin(), octets.end());
      Bytes epki = {0x30, 0x82, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
      epki.insert(epki.end(), body.begin(), body.end());
      Bytes value = {2, 16};
      value.insert(value.end(), salt.begin(), salt.end());
      value.insert(value.end(), epki.begin(), epki.end());
      Bytes key = Text(k.nickname.c_str());
      key.push_back(0);
      records.push_back({key, value});
    }
    MakeDb(path, DB_HASH, records);
  }

  void ExpectUpgraded(KeyDbHandle* h) {
    // After pass 1: nickname keys, old global salt.
    std::map<Bytes, Bytes> seen;
    ASSERT_EQ(SECKEY_TraverseKeys(h, CollectKeys, &seen), SEC_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    for (TestKey& k : keys_) {
      Bytes nick = Text(k.nickname.c_str());
      nick.push_back(0);
      ASSERT_EQ(seen.count(nick), 1u) << k.nickname;
      EXPECT_EQ(seen[nick][0], 3);
      EXPECT_EQ(seen[nick][1], 16);  // the RC4 salt
    }
    ASSERT_NE(h->global_salt, nullptr);
    EXPECT_EQ(h->global_salt->data[0], 0x5a);
    Item wrong = Item(SECKEY_HashPassword("guess", h->global_salt));
    EXPECT_EQ(SECKEY_CheckKeyDBPassword(h, wrong.get()), SEC_FAILURE);
    Item pw = Item(SECKEY_HashPassword("legacy", h->global_salt));
    // A re-encryption that fails to install its file does not fail the
    // check and leaves the imported records as they were.
    ks::seckey::keyDbFaultHook.store(
        [](ks::seckey::KeyDbStep step, unsigned) { return step == ks::seckey::KeyDbStep::kRename; });
    EXPECT_EQ(SECKEY_CheckKeyDBPassword(h, pw.get()), SEC_SUCCESS);
    ks::seckey::keyDbFaultHook.store(nullptr);
    std::map<Bytes, Bytes> still;
    ASSERT_EQ(SECKEY_TraverseKeys(h, CollectKeys, &still), SEC_SUCCESS);
    EXPECT_EQ(still, seen);
    ASSERT_EQ(SECKEY_CheckKeyDBPassword(h, pw.get()), SEC_SUCCESS);
    // After the first check: keyed by public value, PBE form.
    seen.clear();
    ASSERT_EQ(SECKEY_TraverseKeys(h, CollectKeys, &seen), SEC_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    for (TestKey& k : keys_) {
      const Bytes pub = PublicValue(k.key.get());
      ASSERT_EQ(seen.count(pub), 1u) << k.nickname;
      EXPECT_EQ(seen[pub][0], 3);
      EXPECT_EQ(seen[pub][1], 8);
      EXPECT_EQ(seen[pub][2], k.nickname.size() + 1);
    }
    ExpectKeysDecrypt(h, pw.get());
    EXPECT_EQ(SECKEY_CheckKeyDBPassword(h, pw.get()), SEC_SUCCESS);
  }
};

TEST_F(KeyDbUpgradeTest, DistinctNames) {
  const std::string v2 = dir_ + "/key2.db";
  MakeV2(v2, "legacy");
  const Bytes before = ReadBytes(v2);
  NamePair names{path_, v2};
  Handle h(SECKEY_OpenKeyDB(PR_FALSE, Names, &names));
  ASSERT_NE(h, nullptr);
  ExpectUpgraded(h.get());
  EXPECT_EQ(ReadBytes(v2), before);
  h.reset();
  // Reopened: the upgraded file stays upgraded.
  h = Open();
  ASSERT_NE(h, nullptr);
  Item pw(SECKEY_HashPassword("legacy", h->global_salt));
  ExpectKeysDecrypt(h.get(), pw.get());
}

TEST_F(KeyDbUpgradeTest, InPlaceUnderOneName) {
  MakeV2(path_, "legacy");
  const Bytes before = ReadBytes(path_);
  // Read-only: nothing to do with a version-2 file.
  EXPECT_EQ(Open(true), nullptr);
  EXPECT_EQ(ReadBytes(path_), before);
  // A failure while installing the new file leaves the old one.
  ks::seckey::keyDbFaultHook.store([](ks::seckey::KeyDbStep step, unsigned) { return step == ks::seckey::KeyDbStep::kRename; });
  EXPECT_EQ(Open(), nullptr);
  ks::seckey::keyDbFaultHook.store(nullptr);
  EXPECT_EQ(ReadBytes(path_), before);
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");

  Handle h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Dump(path_)[Text("Version")], Bytes{3});
  ExpectUpgraded(h.get());
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n");
}

TEST_F(KeyDbUpgradeTest, InPlaceRefusedWhenTheOldFileCannotBeImported) {
  // A version-2 file without a password-check record cannot be upgraded;
  // replacing it would lose its keys.
  MakeDb(path_, DB_HASH, {{Text("Version"), {2}}, {Text("global-salt"), Bytes(16, 1)}, {Bytes{'k', 0}, {2, 0, 9, 9}}});
  const Bytes before = ReadBytes(path_);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  EXPECT_EQ(ReadBytes(path_), before);
}

// ---------------------------------------------------------------- files across processes

// What a key database holds as a reader sees it: its form ("v2" with its
// records as they are, or "v3"), which of the candidate passwords opens it
// (-1: no password-check record), and every key record with its nickname
// and its key (decrypted under that password).
struct KeyDbState {
  std::string form;
  std::map<Bytes, Bytes> raw;  // a version-2 file's records
  int password = -1;
  std::map<Bytes, std::pair<std::string, std::vector<Bytes>>> keys;
  bool operator==(const KeyDbState&) const = default;
};

const char* const kCandidatePasswords[] = {"pw", "new pw", "first", "legacy"};

SECStatus CollectRecords(DBT* key, DBT* data, void* arg) {
  auto* out = static_cast<std::vector<std::pair<Bytes, Bytes>>*>(arg);
  const auto* k = static_cast<const unsigned char*>(key->data);
  const auto* v = static_cast<const unsigned char*>(data->data);
  out->emplace_back(Bytes(k, k + key->size), Bytes(v, v + data->size));
  return SEC_SUCCESS;
}

KeyDbState StateOf(const std::string& path) {
  KeyDbState st;
  if (!Exists(path)) return {"missing"};
  int status = -1;
  std::map<Bytes, Bytes> dump = Dump(path, &status);
  if (status != 0) return {"unreadable"};
  if (dump[Text("Version")] == Bytes{2}) return {"v2", dump};
  Handle h(SECKEY_OpenKeyDBFilename(path.c_str(), PR_TRUE));
  if (!h) return {"does not open"};
  st.form = "v3";
  Item pw;
  if (SECKEY_HasKeyDBPassword(h.get()) == SEC_SUCCESS) {
    st.password = -2;
    for (int i = 0; i < 4; ++i) {
      Item candidate(SECKEY_HashPassword(kCandidatePasswords[i], h->global_salt));
      if (SECKEY_CheckKeyDBPassword(h.get(), candidate.get()) == SEC_SUCCESS) {
        st.password = i;
        pw = std::move(candidate);
        break;
      }
    }
  }
  std::vector<std::pair<Bytes, Bytes>> records;
  if (SECKEY_TraverseKeys(h.get(), CollectRecords, &records) != SEC_SUCCESS) return {"not read whole"};
  for (auto& [key, value] : records) {
    DBT v{value.data(), value.size()};
    KeyDbRecord* rec = seckey_DecodeKeyDbRecord(&v, SECKEY_DB_VERSION);
    if (rec == nullptr) return {"a damaged record"};
    std::vector<Bytes> numbers;
    if (pw) {
      LowKey key(seckey_DecryptKeyDbRecord(rec, pw.get()));
      if (key) numbers = Numbers(key.get());
    }
    st.keys[key] = {rec->nickname, numbers};
    seckey_DestroyKeyDbRecord(rec);
  }
  return st;
}

std::string Describe(const KeyDbState& st) {
  return st.form + ", password " + std::to_string(st.password) + ", " + std::to_string(st.keys.size()) + " keys";
}

// One kind of change of the key database, made by a writer process.
struct KeyCrashPlan {
  const char* name;
  enum Base { kNew, kTwoKeys, kThreeKeys, kVersion2 } base;
  // The change, on the file at `path` (the keys of the tests given): 0
  // when it succeeded.
  int (*change)(const std::string& path, std::vector<TestKey>& keys);
  bool twoSteps = false;  // an upgrade: the open and the first password check
};

int WithHandle(const std::string& path, const std::function<bool(KeyDbHandle*)>& body) {
  Handle h(SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE));
  return h && body(h.get()) ? 0 : 1 + ((-PORT_GetError()) & 0x3f);
}

SECItem* PasswordOf(KeyDbHandle* h, const char* text) { return SECKEY_HashPassword(text, h->global_salt); }

const KeyCrashPlan kKeyCrashPlans[] = {
    {"store", KeyCrashPlan::kTwoKeys,
     [](const std::string& path, std::vector<TestKey>& keys) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Item pw(PasswordOf(h, "pw"));
         Bytes pub = PublicValue(keys[2].key.get());
         SECItem pubItem = AsItem(pub);
         return SECKEY_StoreKeyByPublicKey(h, keys[2].key.get(), &pubItem, keys[2].nickname.data(), CopyPassword,
                                           pw.get()) == SEC_SUCCESS;
       });
     }},
    {"delete", KeyCrashPlan::kThreeKeys,
     [](const std::string& path, std::vector<TestKey>& keys) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Bytes pub = PublicValue(keys[1].key.get());
         SECItem pubItem = AsItem(pub);
         return SECKEY_DeleteKey(h, &pubItem) == SEC_SUCCESS;
       });
     }},
    {"nickname", KeyCrashPlan::kThreeKeys,
     [](const std::string& path, std::vector<TestKey>& keys) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Bytes pub = PublicValue(keys[0].key.get());
         SECItem pubItem = AsItem(pub);
         return SECKEY_SetKeyNickname(h, &pubItem, "renamed") == SEC_SUCCESS;
       });
     }},
    {"set_password", KeyCrashPlan::kNew,
     [](const std::string& path, std::vector<TestKey>&) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Item pw(PasswordOf(h, "first"));
         return SECKEY_SetKeyDBPassword(h, pw.get()) == SEC_SUCCESS;
       });
     }},
    {"change_password", KeyCrashPlan::kThreeKeys,
     [](const std::string& path, std::vector<TestKey>&) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Item from(PasswordOf(h, "pw")), to(PasswordOf(h, "new pw"));
         return SECKEY_ChangeKeyDBPassword(h, from.get(), to.get()) == SEC_SUCCESS;
       });
     }},
    {"upgrade", KeyCrashPlan::kVersion2,
     [](const std::string& path, std::vector<TestKey>&) {
       return WithHandle(path, [&](KeyDbHandle* h) {
         Item pw(PasswordOf(h, "legacy"));
         return SECKEY_CheckKeyDBPassword(h, pw.get()) == SEC_SUCCESS;
       });
     },
     true},
};

class KeyDbCrash : public KeyDbUpgradeTest, public ::testing::WithParamInterface<KeyCrashPlan> {
 protected:
  // 27 more RSA keys (512 bits: quick to make), so that the files of the
  // plans with keys hold 30 and span many pages, as a token's does.
  static void SetUpTestSuite() {
    KeyDbTest::SetUpTestSuite();
    int st = -1;
    RunCommand("cd " + ShellQuote(keyDir_) + " && for i in $(seq 1 27); do openssl genpkey -algorithm RSA "
               "-pkeyopt rsa_keygen_bits:512 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER -out extra$i.der "
               "|| exit 1; done",
               &st);
    ASSERT_EQ(st, 0);
  }

  void SetUp() override {
    KeyDbUpgradeTest::SetUp();
    base_ = dir_ + "/base.db";
    const std::string keep = path_;
    path_ = base_;
    switch (GetParam().base) {
      case KeyCrashPlan::kNew:
        ASSERT_NE(Open(), nullptr);
        break;
      case KeyCrashPlan::kTwoKeys: {
        TestKey third = std::move(keys_[2]);
        keys_.pop_back();
        Populate("pw");
        keys_.push_back(std::move(third));
        StoreExtraKeys();
        break;
      }
      case KeyCrashPlan::kThreeKeys:
        Populate("pw");
        StoreExtraKeys();
        break;
      case KeyCrashPlan::kVersion2:
        MakeV2(base_, "legacy");
        break;
    }
    path_ = keep;
  }
  void StoreExtraKeys() {
    Handle h = Open();
    ASSERT_NE(h, nullptr);
    Item pw = Password(h.get(), "pw");
    for (int i = 1; i <= 27; ++i) {
      LowKey key = LoadKey(keyDir_ + "/extra" + std::to_string(i) + ".der");
      ASSERT_NE(key, nullptr);
      Bytes pub = PublicValue(key.get());
      SECItem pubItem = AsItem(pub);
      std::string nickname = "extra " + std::to_string(i);
      ASSERT_EQ(SECKEY_StoreKeyByPublicKey(h.get(), key.get(), &pubItem, nickname.data(), CopyPassword, pw.get()),
                SEC_SUCCESS);
    }
  }
  void Reset() {
    RunCommand("rm -f " + ShellQuote(dir_) + "/key3.db* && cp " + ShellQuote(base_) + " " + ShellQuote(path_));
  }
  int Write() { return GetParam().change(path_, keys_); }

  std::string base_;
};

// A writer killed at every write of each kind of change (every write(2),
// flush and rename it makes) leaves the file as it was before the change
// or as the change makes it: every key there with its nickname, under the
// password that opened it. A reader opening the file at that instant reads
// the same bytes.
TEST_P(KeyDbCrash, AWriterKilledAtAnyWriteLeavesTheFileAsBeforeOrAfter) {
  const KeyCrashPlan& plan = GetParam();
  Reset();
  const KeyDbState before = StateOf(path_);
  KeyDbState middle;
  if (plan.twoSteps) {
    ASSERT_EQ(WithHandle(path_, [](KeyDbHandle*) { return true; }), 0) << "the upgrade's open";
    middle = StateOf(path_);
    Reset();
  }
  const pid_t child = fork();
  if (child == 0) _exit(Write());
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change itself";
  const KeyDbState after = StateOf(path_);
  ASSERT_NE(before, after);
  ASSERT_EQ(after.form, "v3");
  const int points = ks::testing::KillAtEveryWrite(
      [&] { Reset(); }, [&] { return Write(); },
      [&](const ks::testing::KillRun& run) {
        SCOPED_TRACE("killed before " + run.call + " #" + std::to_string(run.k));
        const KeyDbState now = StateOf(path_);
        if (run.killed) {
          EXPECT_TRUE(now == before || now == after || (plan.twoSteps && now == middle))
              << "the file is neither as it was nor as the change makes it: " << Describe(now) << "; before "
              << Describe(before) << ", after " << Describe(after);
        } else {
          EXPECT_EQ(run.status, 0) << "the writer failed on its own";
          EXPECT_TRUE(now == after) << Describe(now);
        }
      });
  EXPECT_GT(points, 2);
}

INSTANTIATE_TEST_SUITE_P(Changes, KeyDbCrash, ::testing::ValuesIn(kKeyCrashPlans),
                         [](const ::testing::TestParamInfo<KeyCrashPlan>& info) {
                           return std::string(info.param.name);
                         });

// The change counter (what the token asks before a search) moves with the
// handle's own write and with another process's, and with nothing else.
TEST_F(KeyDbTest, TheChangeCounterMovesWithEachChange) {
  EXPECT_EQ(SECKEY_KeyDBGeneration(nullptr), 0u);
  Populate("pw");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "pw");
  const unsigned long long opened = SECKEY_KeyDBGeneration(h.get());
  EXPECT_NE(opened, 0u);
  ExpectKeysDecrypt(h.get(), pw.get());
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_KeyDBGeneration(h.get()), opened) << "a read moved it";
  Bytes pub = PublicValue(keys_[0].key.get());
  SECItem pubItem = AsItem(pub);
  ASSERT_EQ(SECKEY_SetKeyNickname(h.get(), &pubItem, "own"), SEC_SUCCESS);
  const unsigned long long own = SECKEY_KeyDBGeneration(h.get());
  EXPECT_GT(own, opened) << "its own write";
  ExpectKeysDecrypt(h.get(), pw.get());
  EXPECT_EQ(SECKEY_KeyDBGeneration(h.get()), own);
  const pid_t child = fork();
  if (child == 0) {
    Handle other = Open();
    Bytes p = PublicValue(keys_[1].key.get());
    SECItem pi = AsItem(p);
    _exit(other && SECKEY_DeleteKey(other.get(), &pi) == SEC_SUCCESS ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(SECKEY_KeyDBGeneration(h.get()), own) << "another process's write";
  pub = PublicValue(keys_[1].key.get());
  pubItem = AsItem(pub);
  EXPECT_EQ(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()), nullptr) << "the deleted key";
}

// One record read back as the file holds it, with the count of the view it
// was read from: the bytes a walk of the file gives for it, and after the
// handle's own write the record that write made, with the count the write
// left. A key that is not there: null, SECERR_BAD_DATABASE.
TEST_F(KeyDbTest, OneRecordIsReadWithTheCountOfItsView) {
  Populate("pw");
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  Bytes pub = PublicValue(keys_[0].key.get());
  SECItem pubItem = AsItem(pub);
  struct Walk {
    const Bytes* wanted;
    Bytes value;
  } walk{&pub, {}};
  auto walked = [&] {
    walk.value.clear();
    EXPECT_EQ(SECKEY_TraverseKeys(h.get(),
                                  [](DBT* k, DBT* v, void* arg) {
                                    auto* w = static_cast<Walk*>(arg);
                                    const auto* kp = static_cast<const unsigned char*>(k->data);
                                    const auto* vp = static_cast<const unsigned char*>(v->data);
                                    if (Bytes(kp, kp + k->size) == *w->wanted) w->value.assign(vp, vp + v->size);
                                    return SEC_SUCCESS;
                                  },
                                  &walk),
              SEC_SUCCESS);
    return walk.value;
  };
  for (const char* nickname : {static_cast<const char*>(nullptr), "renamed"}) {
    SCOPED_TRACE(nickname != nullptr ? nickname : "as stored");
    if (nickname != nullptr) {
      ASSERT_EQ(SECKEY_SetKeyNickname(h.get(), &pubItem, nickname), SEC_SUCCESS);
    }
    unsigned long long generation = 0;
    Item record(SECKEY_ReadKeyRecord(h.get(), &pubItem, &generation));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Bytes(record->data, record->data + record->len), walked());
    EXPECT_EQ(generation, SECKEY_KeyDBGeneration(h.get()));
  }
  Bytes absent(pub.size(), 0x5a);
  SECItem absentItem = AsItem(absent);
  PORT_SetError(0);
  EXPECT_EQ(SECKEY_ReadKeyRecord(h.get(), &absentItem, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
}

// Only a database read whole that holds neither a password nor a key is a
// new one; its first password is set once, whoever asks at the same time.
TEST_F(KeyDbTest, OnlyADatabaseWithoutPasswordAndKeysIsNew) {
  {
    Handle h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SECKEY_GetKeyDBPasswordState(h.get()), SECKEY_DB_PASSWORD_NONE);
    Item first = Password(h.get(), "first");
    SECKEYDBPasswordState found = SECKEY_DB_PASSWORD_UNKNOWN;
    ASSERT_EQ(SECKEY_InitKeyDBPassword(h.get(), first.get(), &found), SEC_SUCCESS);
    EXPECT_EQ(found, SECKEY_DB_PASSWORD_NONE);
    EXPECT_EQ(SECKEY_GetKeyDBPasswordState(h.get()), SECKEY_DB_PASSWORD_SET);
    Item second = Password(h.get(), "second");
    EXPECT_EQ(SECKEY_InitKeyDBPassword(h.get(), second.get(), &found), SEC_FAILURE);
    EXPECT_EQ(found, SECKEY_DB_PASSWORD_SET);
    EXPECT_EQ(SECKEY_CheckKeyDBPassword(h.get(), first.get()), SEC_SUCCESS) << "the first password was replaced";
  }
  // Keys without a password-check record (a damaged or foreign file).
  RunCommand("rm -f " + ShellQuote(path_));
  Populate("pw");
  {
    DB* db = dbopen(path_.c_str(), O_RDWR, 0600, DB_HASH, nullptr);
    ASSERT_NE(db, nullptr);
    DBT key{const_cast<char*>("password-check"), 14};
    ASSERT_EQ(db->del(db, &key, 0), 0);
    ASSERT_EQ(db->close(db), 0);
  }
  Handle h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_FAILURE);
  EXPECT_EQ(SECKEY_GetKeyDBPasswordState(h.get()), SECKEY_DB_PASSWORD_UNKNOWN);
  Item pw = Password(h.get(), "");
  SECKEYDBPasswordState found = SECKEY_DB_PASSWORD_NONE;
  EXPECT_EQ(SECKEY_InitKeyDBPassword(h.get(), pw.get(), &found), SEC_FAILURE);
  EXPECT_EQ(found, SECKEY_DB_PASSWORD_UNKNOWN);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(h.get()), SEC_FAILURE) << "a password was set over keys";
  EXPECT_EQ(SECKEY_GetKeyDBPasswordState(nullptr), SECKEY_DB_PASSWORD_UNKNOWN);
}

// A database path that is a symbolic link stays one: a change replaces the
// file it names.
TEST_F(KeyDbTest, AChangeThroughALinkChangesTheFileItNames) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  const std::string real = dir_ + "/real/key3.db";
  ASSERT_NE(Handle(SECKEY_OpenKeyDBFilename(real.c_str(), PR_FALSE)), nullptr);
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  Populate("pw");  // changed through the link
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  Handle h(SECKEY_OpenKeyDBFilename(real.c_str(), PR_TRUE));
  ASSERT_NE(h, nullptr);
  Item pw = Password(h.get(), "pw");
  ExpectKeysDecrypt(h.get(), pw.get());
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_ + "/real")), "key3.db\n") << "copies left behind";
}

// ---------------------------------------------------------------- files other programs change

// A store of the RSA key of the tests under a public value of its own
// (the file does not care which key it files under it): 0, or the low bits
// of the error.
int StoreUnder(KeyDbHandle* h, SECKEYLowPrivateKey* key, const std::string& pub, SECItem* pw) {
  Bytes b(pub.begin(), pub.end());
  SECItem item = AsItem(b);
  return SECKEY_StoreKeyByPublicKey(h, key, &item, nullptr, CopyPassword, pw) == SEC_SUCCESS ? 0
                                                                                           : 1 + ((-PORT_GetError()) & 0x3f);
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a file written again where it stands (as `cp backup
// key3.db` does: the file cut, then written in two pieces).
void RewriteInPlace(const std::string& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t half = bytes.size() / 2;
  ASSERT_EQ(write(fd, bytes.data(), half), static_cast<ssize_t>(half));
  usleep(500);
  ASSERT_EQ(write(fd, bytes.data() + half, bytes.size() - half), static_cast<ssize_t>(bytes.size() - half));
  close(fd);
}

// A process that looks a key up again and again while the file is cut and
// written again where it stands, 30 times, lives, and finds the key once
// the file is whole again (a handle kept its file mapped, and died of
// SIGBUS at the first or second copy).
TEST_F(KeyDbTest, AReaderLivesThroughCopiesOfTheFileOverIt) {
  Populate("pw");
  const Bytes backup = ReadBytes(path_);
  int stop[2], ready[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(stop[1]);
    close(ready[0]);
    Handle h = Open();
    if (h == nullptr) _exit(10);
    Item pw = Password(h.get(), "pw");
    Bytes pub = PublicValue(keys_[0].key.get());
    SECItem pubItem = AsItem(pub);
    if (LowKey(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get())) == nullptr) _exit(11);
    (void)!write(ready[1], "r", 1);
    struct pollfd p{stop[0], POLLIN, 0};
    while (poll(&p, 1, 0) == 0) LowKey(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get()));
    for (int i = 0; i < 300; ++i) {
      if (LowKey(SECKEY_FindKeyByPublicKey(h.get(), &pubItem, CopyPassword, pw.get())) != nullptr) _exit(0);
      usleep(10000);
    }
    _exit(1);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the reader did not start";
  close(ready[0]);
  for (int i = 0; i < 30; ++i) {
    RewriteInPlace(path_, backup);
    usleep(2000);
  }
  // The read end stays open here until the reader is told: one that is gone
  // already raises no SIGPIPE.
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  close(stop[0]);
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "status " + std::to_string(WEXITSTATUS(status)));
}

// Two writers reach one key file, one through a link from another
// directory: they exclude each other (the lock is the directory of the file
// the link names, whichever name a writer uses) and every key each was
// answered for is in the file.
TEST_F(KeyDbTest, WritersThroughLinksFromTwoDirectoriesLoseNoKey) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  const std::string real = b + "/key3.db", linked = a + "/key3.db";
  {
    Handle h(SECKEY_OpenKeyDBFilename(real.c_str(), PR_FALSE));
    ASSERT_NE(h, nullptr);
    Item pw = Password(h.get(), "pw");
    ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  }
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  constexpr int kEach = 15;
  std::vector<pid_t> writers;
  for (const std::string& path : {linked, real}) {
    writers.push_back(fork());
    if (writers.back() == 0) {
      Handle h(SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE));
      if (h == nullptr) _exit(100);
      Item pw = Password(h.get(), "pw");
      for (int i = 0; i < kEach; ++i) {
        if (const int rc = StoreUnder(h.get(), keys_[0].key.get(), path + " key " + std::to_string(i), pw.get())) {
          _exit(rc);
        }
      }
      _exit(0);
    }
  }
  for (pid_t w : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(w, &status, 0), w);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer was refused";
  }
  int status = -1;
  const std::map<Bytes, Bytes> dump = Dump(real, &status);
  ASSERT_EQ(status, 0);
  for (const std::string& path : {linked, real}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(dump.count(Text((path + " key " + std::to_string(i)).c_str())), 1u) << path << " key " << i;
    }
  }
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(b)), "key3.db\n") << "copies left behind";
}

// A writer that may not make a file in the database's directory is told
// so (SECERR_READ_ONLY, the directory named in the error text), for a key
// stored and for a password change with the right password alike: not a
// damaged database, not a wrong password. The file stays as it was.
TEST_F(KeyDbTest, ADirectoryTheWriterMayNotWriteIsNamedInTheAnswer) {
  Populate("pw");
  const bool root = geteuid() == 0;
  ks::testing::SystemUser writer{"", geteuid(), getegid()};
  if (root) {
    if (!ks::testing::FindUser("nobody", &writer)) GTEST_SKIP() << "needs the user nobody";
    ASSERT_EQ(chown(path_.c_str(), writer.uid, writer.gid), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  }
  const Bytes before = ReadBytes(path_);
  const int status = ks::testing::RunAs(writer.uid, writer.gid, {}, [&] {
    Handle h = Open();
    if (h == nullptr) return 10;
    Item pw = Password(h.get(), "pw");
    Item next = Password(h.get(), "next");
    auto said = [&](int base) {
      if (PORT_GetError() != SECERR_READ_ONLY) return base + 1;
      std::string text(static_cast<size_t>(PR_GetErrorTextLength()), '\0');
      PR_GetErrorText(text.data());
      return text.find(dir_) == std::string::npos ? base + 2 : 0;
    };
    if (StoreUnder(h.get(), keys_[0].key.get(), "refused key", pw.get()) == 0) return 20;
    if (const int rc = said(20)) return rc;
    if (SECKEY_ChangeKeyDBPassword(h.get(), pw.get(), next.get()) == SEC_SUCCESS) return 30;
    if (const int rc = said(30)) return rc;
    return SECKEY_CheckKeyDBPassword(h.get(), pw.get()) == SEC_SUCCESS ? 0 : 40;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(status, 0) << "10: no open; 2x: a key stored, 3x: a password changed (x1: another error, x2: the "
                          "directory not named); 40: the old password no longer checks";
  EXPECT_TRUE(ReadBytes(path_) == before);
}

// A writer killed before it moved its copy into place leaves the copy; the
// next writer removes it whatever its change, even one that stops before
// it writes (a key stored again, which the file holds already).
TEST_F(KeyDbTest, AKilledWritersCopyGoesWithTheNextWriterWhereverItStops) {
  Populate("pw");
  const ks::testing::KillRun run = ks::testing::RunKilledAt(
      [&] {
        Handle h = Open();
        Item pw = Password(h.get(), "pw");
        return h != nullptr ? StoreUnder(h.get(), keys_[0].key.get(), "killed writer's key", pw.get()) : 100;
      },
      "rename", 1);
  ASSERT_TRUE(run.killed);
  ASSERT_NE(RunCommand("ls -A " + ShellQuote(dir_)).find("key3.db.new-"), std::string::npos);
  const pid_t again = fork();
  if (again == 0) {
    Handle h = Open();
    Item pw = Password(h.get(), "pw");
    Bytes pub = PublicValue(keys_[0].key.get());
    SECItem pubItem = AsItem(pub);
    const bool refused = SECKEY_StoreKeyByPublicKey(h.get(), keys_[0].key.get(), &pubItem, nullptr, CopyPassword,
                                                    pw.get()) != SEC_SUCCESS;
    _exit(refused && PORT_GetError() == SECERR_ALREADY_IN_DATABASE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(again, &status, 0), again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir_)), "key3.db\n") << "the killed writer's copy stayed";
}

// A damaged file is refused as damaged (SECERR_BAD_DATABASE), never
// aborts or holds the process: at its open (the library read a header it
// does not allow, a page past its end, or went round a page linked to
// itself as its overflow page for ever), and where another program damaged
// it where it stands under an open handle, by the listing (which aborted
// with std::length_error from a record of an impossible size, or copied
// the same records for ever) or by a change (whose copy checks the file
// again). Each bucket page in turn gets its first key's offset past the
// page. Each case in a child with an alarm.
TEST_F(KeyDbTest, ADamagedFileIsRefusedNeverAborts) {
  Populate("pw");
  const Bytes good = ReadBytes(path_);
  std::vector<std::pair<std::string, Bytes>> cases;
  auto oneByte = [&](const std::string& what, size_t at, unsigned char value) {
    Bytes bad = good;
    bad[at] = value;
    cases.emplace_back(what, bad);
  };
  oneByte("a bucket size the format does not allow", 14, 0x11);
  for (size_t page : ks::testing::HashBucketPages(good)) {
    oneByte("the first key's offset on the page at " + std::to_string(page), page + 3, 0xff);
  }
  Bytes looped = good;
  ASSERT_TRUE(ks::testing::LinkABucketPageToItself(&looped)) << "no bucket page with room for a link";
  cases.emplace_back("a bucket page linked to itself as its overflow page", looped);
  int listingsRefused = 0;
  for (const bool underAnOpenHandle : {false, true}) {
    for (const auto& [what, bad] : cases) {
      SCOPED_TRACE(what + (underAnOpenHandle ? ", written under an open handle" : ""));
      WriteAll(path_, underAnOpenHandle ? good : bad);
      // 0: refused at the open; 1: the listing and a change refused; 2:
      // the listing read pages the handle had read before the damage, and
      // a change refused.
      const int status = ks::testing::WaitChild(ks::testing::ForkChild([&] {
        alarm(60);
        Handle h = Open();
        if (h == nullptr) return PORT_GetError() == SECERR_BAD_DATABASE && !underAnOpenHandle ? 0 : 10;
        if (underAnOpenHandle) WriteAll(path_, bad);
        std::map<Bytes, Bytes> seen;
        int listed = 1;
        if (SECKEY_TraverseKeys(h.get(), CollectKeys, &seen) == SEC_SUCCESS) {
          if (!underAnOpenHandle || seen.size() != keys_.size()) return 12;
          listed = 2;
        } else if (PORT_GetError() != SECERR_BAD_DATABASE) {
          return 13;
        }
        Item pw = Password(h.get(), "pw");
        if (StoreUnder(h.get(), keys_[0].key.get(), "after the damage", pw.get()) == 0) return 14;
        return PORT_GetError() == SECERR_BAD_DATABASE ? listed : 15;
      }));
      EXPECT_TRUE(status == 0 || (underAnOpenHandle && (status == 1 || status == 2)))
          << status << " (over 128: killed by a signal; 134: an abort, 142: the alarm)";
      listingsRefused += status == 1;
      EXPECT_TRUE(ReadBytes(path_) == bad) << "the damaged file was changed";
    }
  }
  EXPECT_GT(listingsRefused, 0) << "no listing met a damaged page";
}

// A key is stored in a changed root without /proc (the daemon's chroot).
TEST_F(KeyDbTest, AKeyIsStoredWithoutProc) {
  Populate("pw");
  std::string why;
  const int status = ks::testing::RunWithoutProc(
      [&] {
        Handle h = Open();
        Item pw = Password(h.get(), "pw");
        return h != nullptr ? StoreUnder(h.get(), keys_[0].key.get(), "stored without /proc", pw.get()) : 100;
      },
      &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << why;
  EXPECT_EQ(status, 0) << "the low bits of the error code";
  EXPECT_EQ(Dump(path_).count(Text("stored without /proc")), 1u);
}

// ---------------------------------------------------------------- record forms

TEST(KeyDbRecord, DecoderBoundsEveryField) {
  struct Case {
    Bytes value;
    int version;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{3, 0, 1, 0}, 3, true},
      {{3, 2, 3, 0xaa, 0xbb, 'a', 'b', 0, 0x30}, 3, true},
      {{3, 2, 3, 0xaa, 0xbb, 'a', 'b'}, 3, false},  // nickname cut short
      {{3, 9, 1, 1, 2}, 3, false},                  // salt cut short
      {{3, 0}, 3, false},
      {{2, 0, 1, 0}, 3, false},                     // wrong version byte
      {{2, 1, 7, 0x30, 0}, 2, true},
      {{2, 5, 7}, 2, false},
      {{}, 2, false},
  };
  for (const Case& c : cases) {
    DBT v{const_cast<unsigned char*>(c.value.data()), c.value.size()};
    KeyDbRecord* r = seckey_DecodeKeyDbRecord(&v, c.version);
    EXPECT_EQ(r != nullptr, c.ok) << HexOf(c.value);
    if (r == nullptr) {
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
      continue;
    }
    DBT out{};
    if (c.version == 3) {
      ASSERT_EQ(seckey_EncodeKeyDbRecord(r, &out), SEC_SUCCESS);
      EXPECT_EQ(Bytes(static_cast<unsigned char*>(out.data), static_cast<unsigned char*>(out.data) + out.size), c.value);
      PORT_Free(out.data);
    }
    // A payload that is no EncryptedPrivateKeyInfo.
    Bytes pw(20, 1);
    SECItem pwItem = AsItem(pw);
    EXPECT_EQ(seckey_DecryptKeyDbRecord(r, &pwItem), nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
    seckey_DestroyKeyDbRecord(r);
  }
  // A nickname of 255 bytes does not fit the length byte.
  std::string nick(255, 'n');
  KeyDbRecord r{nullptr, nick.data(), {}, {}};
  DBT out{};
  EXPECT_EQ(seckey_EncodeKeyDbRecord(&r, &out), SEC_FAILURE);
}

}  // namespace
