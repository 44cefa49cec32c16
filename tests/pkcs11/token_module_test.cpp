// The built-in token as a loadable module, driven from outside: loaded with
// dlopen as any PKCS #11 application loads a module, and by OpenSC's
// pkcs11-tool where it is installed.
//
// Every load is of a private copy of the module file, so each has its own
// token (its own slots, sessions and logins), as a new process would.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

class TokenModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("token-module");
    dbdir_ = dir_ + "/db";
    ASSERT_EQ(mkdir(dbdir_.c_str(), 0700), 0);
    setenv("KS_TOKEN_DBDIR", dbdir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KS_TOKEN_DBDIR");
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  // A fresh token: a private copy of the module, loaded and never unloaded
  // (its memory stays reachable for the leak checker).
  CK_FUNCTION_LIST_PTR Load() {
    const std::string copy = dir_ + "/module" + std::to_string(++loads_) + ".so";
    int st = -1;
    RunCommand("cp " + ShellQuote(KS_TOKEN_MODULE) + " " + ShellQuote(copy), &st);
    EXPECT_EQ(st, 0);
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (lib == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    EXPECT_NE(get, nullptr);
    CK_FUNCTION_LIST_PTR fl = nullptr;
    EXPECT_EQ(get(&fl), CKR_OK);
    return fl;
  }

  std::string DbPath() const { return dbdir_ + "/test-key3.db"; }

  // pkcs11-tool with the module, or "" when it is not installed.
  static std::string Tool() { return ks::tokentest::Pkcs11Tool(); }
  // Runs pkcs11-tool on the module with the given arguments; output and
  // status.
  std::string RunTool(const std::string& args, int* status) {
    return RunCommand(ks::tokentest::ModuleEnv(dbdir_) + " " + ShellQuote(Tool()) + " --module " + ShellQuote(KS_TOKEN_MODULE) + " " + args +
                          " 2>&1",
                      status);
  }

  std::string dir_, dbdir_;
  int loads_ = 0;
};

TEST_F(TokenModuleTest, ExportsOnlyGetFunctionList) {
  int st = -1;
  const std::string out = RunCommand("nm -D --defined-only " + ShellQuote(KS_TOKEN_MODULE), &st);
  ASSERT_EQ(st, 0) << out;
  std::set<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    if (type == "A") continue;  // version nodes
    if (!name.empty()) names.insert(name);
  }
  EXPECT_EQ(names, std::set<std::string>{"C_GetFunctionList"});
}

TEST_F(TokenModuleTest, InitializeOpensTheKeyDatabaseOfItsDirectory) {
  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  unsetenv("KS_TOKEN_DBDIR");
  EXPECT_EQ(fl->C_Initialize(nullptr), CKR_ARGUMENTS_BAD);
  setenv("KS_TOKEN_DBDIR", dbdir_.c_str(), 1);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0) << "the database is created";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CK_INFO info{};
  ASSERT_EQ(fl->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), "Pentacordial Internal Crypto Svc");
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(fl->C_GetTokenInfo(2, &ti), CKR_OK);
  EXPECT_EQ(ti.flags, 0x8404u) << "a new database has no password";
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(fl->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, fl);
  EXPECT_EQ(fl->C_Finalize(nullptr), CKR_OK);
}

// The security officer sets the first PIN through the function table (an
// empty officer PIN is more than pkcs11-tool can say); the user then logs
// in with it, a wrong PIN is refused, and a change of PIN re-encrypts the
// keys stored beforehand.
TEST_F(TokenModuleTest, PinLifeCycle) {
  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE so = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), CKR_OK);
  ASSERT_EQ(fl->C_Login(so, CKU_SO, Pin(""), 0), CKR_OK);
  ASSERT_EQ(fl->C_InitPIN(so, Pin("1234"), 4), CKR_OK);
  ASSERT_EQ(fl->C_CloseSession(so), CKR_OK);

  // A key stored with the key database's own interface under that PIN.
  ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename(DbPath().c_str(), PR_FALSE));
  ASSERT_NE(db, nullptr);
  ks::keydbtest::Item oldPw(SECKEY_HashPassword("1234", db->global_salt));
  ks::keydbtest::LowKey key =
      ks::keydbtest::LoadKey(std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/rsa1024.p8.der");
  ASSERT_NE(key, nullptr);
  ks::keydbtest::Bytes pub = ks::keydbtest::PublicValue(key.get());
  SECItem pubItem = ks::keydbtest::AsItem(pub);
  char nick[] = "server-key";
  ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db.get(), key.get(), &pubItem, nick, ks::keydbtest::CopyPassword, oldPw.get()),
            SEC_SUCCESS);

  if (!Tool().empty()) {
    int st = -1;
    std::string out = RunTool("--slot 2 --login --pin 1234 -O", &st);
    EXPECT_EQ(st, 0) << out;
    out = RunTool("--slot 2 --login --pin 9999 -O", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
    out = RunTool("--slot 2 --login --pin 1234 --change-pin --new-pin 5678", &st);
    EXPECT_EQ(st, 0) << out;
  } else {
    // Without the tool, a new load of the module stands for its process.
    CK_FUNCTION_LIST_PTR user = Load();
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(user->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(user->C_Login(h, CKU_USER, Pin("9999"), 4), CKR_PIN_INCORRECT);
    ASSERT_EQ(user->C_Login(h, CKU_USER, Pin("1234"), 4), CKR_OK);
    ASSERT_EQ(user->C_SetPIN(h, Pin("1234"), 4, Pin("5678"), 4), CKR_OK);
  }

  ks::keydbtest::Item newPw(SECKEY_HashPassword("5678", db->global_salt));
  ks::keydbtest::LowKey now(
      SECKEY_FindKeyByPublicKey(db.get(), &pubItem, ks::keydbtest::CopyPassword, newPw.get()));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(ks::keydbtest::Numbers(now.get()), ks::keydbtest::Numbers(key.get()));
  ks::keydbtest::LowKey old(
      SECKEY_FindKeyByPublicKey(db.get(), &pubItem, ks::keydbtest::CopyPassword, oldPw.get()));
  EXPECT_EQ(old, nullptr);

  // The next process logs in with the new PIN only.
  CK_FUNCTION_LIST_PTR next = Load();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(next->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(next->C_Login(h, CKU_USER, Pin("1234"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(next->C_Login(h, CKU_USER, Pin("5678"), 4), CKR_OK);
}

// Keys made by the openssl command line and stored with the key database's
// own interface: the module's token shows each, after login, as a private
// and a public key object whose CKA_ID is the SHA-1 of the unsigned public
// value (the client layer's identifier of a pair), whatever the signed form
// the database files it under (as openssl prints it).
class TokenModuleKeysTest : public TokenModuleTest {
 protected:
  void SetUp() override {
    TokenModuleTest::SetUp();
    int st = -1;
    RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkcs8 -topk8 "
               "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/rsa.der"), &st);
    ASSERT_EQ(st, 0);
    // A 160-bit subprime, the one the token's DSA takes (OpenSSL chooses
    // 224 bits for a 1024-bit prime unless told).
    RunCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
               "dsa_paramgen_q_bits:160 2>/dev/null | openssl genpkey -paramfile /dev/stdin 2>/dev/null | "
               "openssl pkcs8 -topk8 -nocrypt -outform DER -out " + ShellQuote(dir_ + "/dsa.der"), &st);
    ASSERT_EQ(st, 0);
    db_.reset(SECKEY_OpenKeyDBFilename(DbPath().c_str(), PR_FALSE));
    ASSERT_NE(db_, nullptr);
    pw_.reset(SECKEY_HashPassword("1234", db_->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(db_.get(), pw_.get()), SEC_SUCCESS);
    for (const char* name : {"rsa", "dsa"}) {
      const std::string file = dir_ + "/" + name + ".der";
      ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(file);
      ASSERT_NE(key, nullptr) << file;
      std::map<std::string, ks::keydbtest::Bytes> dump = ks::keydbtest::OpensslNumbers(file);
      const ks::keydbtest::Bytes pub = dump[std::string(name) == "rsa" ? "modulus" : "pub"];
      ASSERT_FALSE(pub.empty());
      SECItem item = ks::keydbtest::AsItem(pub);
      ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db_.get(), key.get(), &item, const_cast<char*>(name),
                                           ks::keydbtest::CopyPassword, pw_.get()),
                SEC_SUCCESS);
      ks::keydbtest::Bytes unsignedPub = pub;
      while (!unsignedPub.empty() && unsignedPub[0] == 0) unsignedPub.erase(unsignedPub.begin());
      ks::keydbtest::Bytes id(SHA_DIGEST_LENGTH);
      SHA1(unsignedPub.data(), unsignedPub.size(), id.data());
      ids_[name] = id;
      publicValues_[name] = pub;
    }
  }

  // A fresh load of the module with a read-write session of slot 2 in which
  // the user is logged in.
  struct LoggedIn {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
  };
  void LogIn(LoggedIn* p) {
    p->f = Load();
    ASSERT_NE(p->f, nullptr);
    ASSERT_EQ(p->f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p->f->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p->s), CKR_OK);
    ASSERT_EQ(p->f->C_Login(p->s, CKU_USER, Pin("1234"), 4), CKR_OK);
  }

  ks::keydbtest::Handle db_;
  ks::keydbtest::Item pw_;
  std::map<std::string, ks::keydbtest::Bytes> ids_, publicValues_;
};

TEST_F(TokenModuleKeysTest, StoredKeysAppearAsObjectsAfterLogin) {
  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(fl->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      ks::keydbtest::Bytes& id = ids_[name];
      CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      ASSERT_EQ(fl->C_FindObjectsInit(s, t, 2), CKR_OK);
      CK_OBJECT_HANDLE h[4];
      CK_ULONG n = 0;
      ASSERT_EQ(fl->C_FindObjects(s, h, 4, &n), CKR_OK);
      ASSERT_EQ(fl->C_FindObjectsFinal(s), CKR_OK);
      ASSERT_EQ(n, 1u) << "class " << cls;
      if (cls == CKO_PUBLIC_KEY && std::string(name) == "dsa") {
        ks::keydbtest::Bytes value(256);
        CK_ATTRIBUTE v{CKA_VALUE, value.data(), value.size()};
        ASSERT_EQ(fl->C_GetAttributeValue(s, h[0], &v, 1), CKR_OK);
        value.resize(v.ulValueLen);
        if (!value.empty() && (value[0] & 0x80) != 0) value.insert(value.begin(), 0);
        EXPECT_EQ(value, publicValues_[name]) << "the DSA public key carries its public value";
      }
    }
  }
}

// What a token key says of itself is the same in the process that made it
// and in the next one, which reads it from the key database: the record
// cannot say where a key was made, so no token key claims CKA_LOCAL, and
// none offers derivation; a pair generated in a session is local. A key
// size the mechanism does not offer and a key the token holds already are
// refused as such.
TEST_F(TokenModuleKeysTest, KeyFactsAreTheSameInEveryProcess) {
  int st = -1;
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 2>/dev/null | openssl pkcs8 -topk8 "
             "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/imported.der"), &st);
  ASSERT_EQ(st, 0);
  std::map<std::string, ks::keydbtest::Bytes> n = ks::keydbtest::OpensslNumbers(dir_ + "/imported.der");

  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(fl->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);

  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  unsigned char e[] = {1, 0, 1};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  auto pair = [&](CK_ULONG bits, CK_BBOOL* token, ks::keydbtest::Bytes id, CK_OBJECT_HANDLE* pub,
                  CK_OBJECT_HANDLE* priv) {
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e},
                           {CKA_TOKEN, token, 1},
                           {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, token, 1}, {CKA_ID, id.data(), id.size()}};
    return fl->C_GenerateKeyPair(s, &gen, pubT, 4, privT, 2, pub, priv);
  };
  // Sizes outside the 128 to 2048 bits the mechanism offers.
  for (CK_ULONG bits : {64ul, 2056ul, 4096ul}) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(pair(bits, &yes, {0x01}, &pub, &priv), CKR_KEY_SIZE_RANGE) << bits;
  }

  const ks::keydbtest::Bytes genId = {0x9e, 0x01}, importId = {0x1d, 0x02};
  CK_OBJECT_HANDLE genPub = 0, genPriv = 0, sessionPub = 0, sessionPriv = 0;
  ASSERT_EQ(pair(512, &yes, genId, &genPub, &genPriv), CKR_OK);
  ASSERT_EQ(pair(512, &no, {0x5e}, &sessionPub, &sessionPriv), CKR_OK);
  // Without an identifier: every later process shows the default one, SHA-1
  // of the modulus.
  CK_OBJECT_HANDLE barePub = 0, barePriv = 0;
  ASSERT_EQ(pair(512, &yes, {}, &barePub, &barePriv), CKR_OK);
  ks::keydbtest::Bytes bareModulus(64), bareId(SHA_DIGEST_LENGTH);
  CK_ATTRIBUTE modulusAttr{CKA_MODULUS, bareModulus.data(), bareModulus.size()};
  ASSERT_EQ(fl->C_GetAttributeValue(s, barePub, &modulusAttr, 1), CKR_OK);
  SHA1(bareModulus.data(), modulusAttr.ulValueLen, bareId.data());

  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  ks::keydbtest::Bytes id = importId;
  std::vector<CK_ATTRIBUTE> importT = {{CKA_CLASS, &privClass, sizeof privClass},
                                       {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                       {CKA_TOKEN, &yes, 1},
                                       {CKA_ID, id.data(), id.size()}};
  const std::pair<CK_ATTRIBUTE_TYPE, const char*> numbers[] = {
      {CKA_MODULUS, "modulus"}, {CKA_PUBLIC_EXPONENT, "publicExponent"}, {CKA_PRIVATE_EXPONENT, "privateExponent"},
      {CKA_PRIME_1, "prime1"},  {CKA_PRIME_2, "prime2"},                 {CKA_EXPONENT_1, "exponent1"},
      {CKA_EXPONENT_2, "exponent2"}, {CKA_COEFFICIENT, "coefficient"}};
  for (const auto& [type, label] : numbers) {
    ks::keydbtest::Bytes& v = n[label];
    ASSERT_FALSE(v.empty()) << label;
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    importT.push_back({type, v.data(), v.size()});
  }
  CK_OBJECT_HANDLE imported = 0, again = 0;
  ASSERT_EQ(fl->C_CreateObject(s, importT.data(), importT.size(), &imported), CKR_OK);
  EXPECT_EQ(fl->C_CreateObject(s, importT.data(), importT.size(), &again), CKR_ATTRIBUTE_VALUE_INVALID)
      << "the token holds the key already; nothing is wrong with the device";

  auto truth = [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    CK_BBOOL b = 2;
    CK_ATTRIBUTE a{t, &b, sizeof b};
    EXPECT_EQ(f->C_GetAttributeValue(h, o, &a, 1), CKR_OK) << std::hex << t;
    return static_cast<int>(b);
  };
  auto find = [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, ks::keydbtest::Bytes key) {
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, key.data(), key.size()}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjectsInit(h, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(h, found, 2, &count), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(count, 1u);
    return found[0];
  };

  const struct {
    const char* what;
    CK_OBJECT_CLASS cls;
    ks::keydbtest::Bytes id;
    CK_OBJECT_HANDLE made;  // its handle in the making process
  } tokenKeys[] = {
      {"generated private key", privClass, genId, genPriv},
      {"generated public key", pubClass, genId, genPub},
      {"imported private key", privClass, importId, imported},
      {"private key stored by the database itself", privClass, ids_["rsa"], 0},
      {"private key generated without an identifier", privClass, bareId, 0},
      {"public key generated without an identifier", pubClass, bareId, 0},
  };
  CK_FUNCTION_LIST_PTR next = Load();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(next->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  ASSERT_EQ(next->C_Login(s2, CKU_USER, Pin("1234"), 4), CKR_OK);
  for (const auto& k : tokenKeys) {
    SCOPED_TRACE(k.what);
    const CK_OBJECT_HANDLE here = k.made != 0 ? k.made : find(fl, s, k.cls, k.id);
    const CK_OBJECT_HANDLE later = find(next, s2, k.cls, k.id);
    for (CK_ATTRIBUTE_TYPE t : {CKA_LOCAL, CKA_DERIVE}) {
      EXPECT_EQ(truth(fl, s, here, t), CK_FALSE) << "making process, " << std::hex << t;
      EXPECT_EQ(truth(next, s2, later, t), CK_FALSE) << "next process, " << std::hex << t;
    }
    // A private key is private, its template silent (it was public where
    // it was made).
    const int isPrivate = k.cls == privClass ? CK_TRUE : CK_FALSE;
    EXPECT_EQ(truth(fl, s, here, CKA_PRIVATE), isPrivate) << "making process";
    EXPECT_EQ(truth(next, s2, later, CKA_PRIVATE), isPrivate) << "next process";
    if (k.cls != pubClass) continue;
    // A public key protects nothing: it has none of the protection
    // attributes (the next process answered all four).
    for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
      CK_BBOOL b = 2;
      CK_ATTRIBUTE a{t, &b, sizeof b};
      EXPECT_EQ(fl->C_GetAttributeValue(s, here, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID) << "making process, " << t;
      EXPECT_EQ(next->C_GetAttributeValue(s2, later, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID) << "next process, " << t;
    }
  }
  // Session keys live in one process only: a generated pair was made here.
  EXPECT_EQ(truth(fl, s, sessionPriv, CKA_LOCAL), CK_TRUE);
  EXPECT_EQ(truth(fl, s, sessionPub, CKA_LOCAL), CK_TRUE);
}

// A token key answers in every process the limits it was made with (or was
// given later): each row makes a token pair in one load of the module and
// a second load over the same key database, a new token that reads the
// file as a new process does, finds the private key by its CKA_ID, reads
// the attributes and makes the calls they allow or forbid; the making load
// answers the same. A key the database stored without the record, as every
// earlier version wrote it, reads with the uses of its type and, its
// history unknown, neither always sensitive nor never extractable.
TEST_F(TokenModuleKeysTest, LimitsAreKeptInEveryProcess) {
  using Bytes = ks::keydbtest::Bytes;
  using Flags = std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>;
  // Domain parameters with a 160-bit q, the size the token's DSA takes.
  std::map<std::string, Bytes> dsaNumbers =
      ks::keydbtest::OpensslNumbers(std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/dsa1024.p8.der");
  for (const char* n : {"P", "Q", "G"}) {
    while (dsaNumbers[n].size() > 1 && dsaNumbers[n][0] == 0) dsaNumbers[n].erase(dsaNumbers[n].begin());
  }
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

  using Process = LoggedIn;  // one load of the module
  auto find = [](const Process& p, CK_OBJECT_CLASS cls, Bytes id) {
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(p.f->C_FindObjectsInit(p.s, t, 2), CKR_OK);
    EXPECT_EQ(p.f->C_FindObjects(p.s, found, 2, &count), CKR_OK);
    EXPECT_EQ(p.f->C_FindObjectsFinal(p.s), CKR_OK);
    return count == 1 ? found[0] : CK_OBJECT_HANDLE{0};
  };
  auto truth = [](const Process& p, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    CK_BBOOL b = 2;
    CK_ATTRIBUTE a{t, &b, sizeof b};
    EXPECT_EQ(p.f->C_GetAttributeValue(p.s, o, &a, 1), CKR_OK) << std::hex << t;
    return static_cast<int>(b);
  };
  auto bytes = [](const Process& p, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, Bytes* out) {
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV rv = p.f->C_GetAttributeValue(p.s, o, &a, 1);
    if (rv != CKR_OK) return rv;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    return p.f->C_GetAttributeValue(p.s, o, &a, 1);
  };

  // The calls, each in a session of its own (a start that goes through
  // stays with it). A wrap goes under a triple-DES key of known value; a
  // wrapped private key is opened with openssl and must be the token's.
  const Bytes kek = ks::testing::FromHex("0123456789abcdeffedcba987654321089abcdef01234567"),
              iv = ks::testing::FromHex("0011223344556677");
  enum class Call {
    kWrap, kDecrypt, kUnwrap, kSign, kSignRecover, kRename, kAllowDecrypt, kAllowExtract, kClearSensitive,
    kReadExponent
  };
  std::map<int, Bytes> exponents;  // row -> the private exponent the making load read
  auto call = [&](const Process& p, Call c, CK_KEY_TYPE type, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
                  int row) -> CK_RV {
    CK_SESSION_HANDLE r = 0;
    EXPECT_EQ(p.f->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &r), CKR_OK);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3, generic = CKK_GENERIC_SECRET;
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = CKR_GENERAL_ERROR;
    switch (c) {
      case Call::kWrap: {
        Bytes value = kek;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &des3, sizeof des3},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE wrapping = 0;
        EXPECT_EQ(p.f->C_CreateObject(r, t, 3, &wrapping), CKR_OK);
        Bytes ivCopy = iv, blob(4096);
        CK_MECHANISM cbc{CKM_DES3_CBC_PAD, ivCopy.data(), ivCopy.size()};
        CK_ULONG n = blob.size();
        rv = p.f->C_WrapKey(r, &cbc, wrapping, priv, blob.data(), &n);
        if (rv != CKR_OK) break;
        blob.resize(n);
        const std::string file = dir_ + "/wrapped.bin", plain = dir_ + "/unwrapped.der";
        FILE* out = std::fopen(file.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        if (out == nullptr) break;
        std::fwrite(blob.data(), 1, blob.size(), out);
        std::fclose(out);
        int st = -1;
        RunCommand("openssl enc -d -des-ede3-cbc -K " + ks::testing::ToHex(kek) + " -iv " + ks::testing::ToHex(iv) +
                       " -in " + ShellQuote(file) + " -out " + ShellQuote(plain),
                   &st);
        EXPECT_EQ(st, 0) << "the blob opens with the wrapping key";
        std::map<std::string, Bytes> opened = ks::keydbtest::OpensslNumbers(plain);
        Bytes token;
        EXPECT_EQ(bytes(p, priv, type == CKK_RSA ? CKA_MODULUS : CKA_PRIME, &token), CKR_OK);
        Bytes fromBlob = opened[type == CKK_RSA ? "modulus" : "P"];
        for (Bytes* b : {&fromBlob, &token}) {
          while (b->size() > 1 && (*b)[0] == 0) b->erase(b->begin());  // signed and unsigned forms alike
        }
        EXPECT_EQ(fromBlob, token) << "the wrapped key is the token's";
        EXPECT_FALSE(opened[type == CKK_RSA ? "privateExponent" : "priv"].empty());
        RunCommand("rm -f " + ShellQuote(file) + " " + ShellQuote(plain));
        break;
      }
      case Call::kDecrypt:
        rv = p.f->C_DecryptInit(r, &rsa, priv);
        break;
      case Call::kUnwrap: {
        Bytes value(16, 0x5a);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &generic, sizeof generic},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE plainKey = 0, unwrapped = 0;
        EXPECT_EQ(p.f->C_CreateObject(r, t, 3, &plainKey), CKR_OK);
        Bytes blob(512);
        CK_ULONG n = blob.size();
        EXPECT_EQ(p.f->C_WrapKey(r, &rsa, pub, plainKey, blob.data(), &n), CKR_OK);
        rv = p.f->C_UnwrapKey(r, &rsa, priv, blob.data(), n, t, 2, &unwrapped);
        break;
      }
      case Call::kSign: {
        CK_MECHANISM m{type == CKK_RSA ? CKM_RSA_PKCS : CKM_DSA, nullptr, 0};
        rv = p.f->C_SignInit(r, &m, priv);
        break;
      }
      case Call::kSignRecover:
        rv = p.f->C_SignRecoverInit(r, &rsa, priv);
        break;
      case Call::kRename: {
        char label[] = "renamed";
        CK_ATTRIBUTE t{CKA_LABEL, label, 7};
        rv = p.f->C_SetAttributeValue(r, priv, &t, 1);
        break;
      }
      case Call::kAllowDecrypt:
      case Call::kAllowExtract:
      case Call::kClearSensitive: {
        CK_ATTRIBUTE t = c == Call::kAllowDecrypt   ? CK_ATTRIBUTE{CKA_DECRYPT, &yes, 1}
                         : c == Call::kAllowExtract ? CK_ATTRIBUTE{CKA_EXTRACTABLE, &yes, 1}
                                                    : CK_ATTRIBUTE{CKA_SENSITIVE, &no, 1};
        rv = p.f->C_SetAttributeValue(r, priv, &t, 1);
        break;
      }
      case Call::kReadExponent: {
        Bytes d;
        rv = bytes(p, priv, CKA_PRIVATE_EXPONENT, &d);
        if (rv != CKR_OK) break;
        EXPECT_FALSE(d.empty());
        if (exponents.count(row) == 0) exponents[row] = d;
        EXPECT_EQ(d, exponents[row]) << "the same exponent in every process";
        break;
      }
    }
    EXPECT_EQ(p.f->C_CloseSession(r), CKR_OK);
    return rv;
  };

  const CK_RV kNotPermitted = CKR_KEY_FUNCTION_NOT_PERMITTED;
  const struct {
    const char* what;
    CK_KEY_TYPE type;
    bool stored;   // stored beforehand by the key database itself ("rsa"), not made here
    Flags made;    // the private key's template
    Flags later;   // changed by C_SetAttributeValue after it was made
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, int>> reads;
    std::vector<std::pair<Call, CK_RV>> calls;
  } rows[] = {
      {"made plain: it leaves the token under a wrapping key", CKK_RSA, false, {}, {},
       {{CKA_EXTRACTABLE, 1}, {CKA_NEVER_EXTRACTABLE, 0}, {CKA_SENSITIVE, 1}, {CKA_ALWAYS_SENSITIVE, 1},
        {CKA_DECRYPT, 1}, {CKA_UNWRAP, 1}, {CKA_MODIFIABLE, 1}},
       {{Call::kWrap, CKR_OK}, {Call::kDecrypt, CKR_OK}, {Call::kUnwrap, CKR_OK}}},
      {"unextractable", CKK_RSA, false, {{CKA_EXTRACTABLE, false}}, {},
       {{CKA_EXTRACTABLE, 0}, {CKA_NEVER_EXTRACTABLE, 1}},
       {{Call::kWrap, CKR_KEY_UNEXTRACTABLE}, {Call::kAllowExtract, CKR_ATTRIBUTE_READ_ONLY}, {Call::kSign, CKR_OK}}},
      {"unextractable DSA key", CKK_DSA, false, {{CKA_EXTRACTABLE, false}}, {},
       {{CKA_EXTRACTABLE, 0}, {CKA_NEVER_EXTRACTABLE, 1}, {CKA_DECRYPT, 0}},
       {{Call::kWrap, CKR_KEY_UNEXTRACTABLE}, {Call::kSign, CKR_OK}}},
      {"sign-only", CKK_RSA, false, {{CKA_DECRYPT, false}, {CKA_UNWRAP, false}}, {},
       {{CKA_DECRYPT, 0}, {CKA_UNWRAP, 0}, {CKA_SIGN, 1}},
       {{Call::kDecrypt, kNotPermitted}, {Call::kUnwrap, kNotPermitted}, {Call::kSign, CKR_OK}}},
      {"no signatures", CKK_RSA, false, {{CKA_SIGN, false}, {CKA_SIGN_RECOVER, false}}, {},
       {{CKA_SIGN, 0}, {CKA_SIGN_RECOVER, 0}},
       {{Call::kSign, kNotPermitted}, {Call::kSignRecover, kNotPermitted}, {Call::kDecrypt, CKR_OK}}},
      {"unmodifiable sign-only", CKK_RSA, false, {{CKA_MODIFIABLE, false}, {CKA_DECRYPT, false}}, {},
       {{CKA_MODIFIABLE, 0}, {CKA_DECRYPT, 0}},
       {{Call::kRename, CKR_ATTRIBUTE_READ_ONLY}, {Call::kAllowDecrypt, CKR_ATTRIBUTE_READ_ONLY},
        {Call::kDecrypt, kNotPermitted}}},
      {"made non-sensitive: never always sensitive", CKK_RSA, false, {{CKA_SENSITIVE, false}}, {},
       {{CKA_SENSITIVE, 0}, {CKA_ALWAYS_SENSITIVE, 0}},
       {{Call::kReadExponent, CKR_OK}}},
      {"limits given after it was made", CKK_RSA, false, {}, {{CKA_EXTRACTABLE, false}, {CKA_DECRYPT, false}},
       {{CKA_EXTRACTABLE, 0}, {CKA_NEVER_EXTRACTABLE, 0}, {CKA_DECRYPT, 0}, {CKA_ALWAYS_SENSITIVE, 1}},
       {{Call::kWrap, CKR_KEY_UNEXTRACTABLE}, {Call::kDecrypt, kNotPermitted}}},
      {"made sensitive after it was made", CKK_RSA, false, {{CKA_SENSITIVE, false}}, {{CKA_SENSITIVE, true}},
       {{CKA_SENSITIVE, 1}, {CKA_ALWAYS_SENSITIVE, 0}},
       {{Call::kReadExponent, CKR_ATTRIBUTE_SENSITIVE}, {Call::kClearSensitive, CKR_ATTRIBUTE_READ_ONLY}}},
      // Its history unknown, it claims no protection it may not have had
      // (it read always sensitive before).
      {"stored without the record", CKK_RSA, true, {}, {},
       {{CKA_EXTRACTABLE, 1}, {CKA_NEVER_EXTRACTABLE, 0}, {CKA_SENSITIVE, 1}, {CKA_ALWAYS_SENSITIVE, 0},
        {CKA_DECRYPT, 1}, {CKA_UNWRAP, 1}, {CKA_SIGN_RECOVER, 1}, {CKA_MODIFIABLE, 1}},
       {{Call::kWrap, CKR_OK}, {Call::kDecrypt, CKR_OK}}},
  };

  Process made;
  LogIn(&made);
  if (HasFatalFailure()) return;
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, dsaGen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1};
  std::vector<Bytes> ids;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    ids.push_back(rows[i].stored ? ids_["rsa"] : Bytes{0x11, static_cast<unsigned char>(i)});
    if (rows[i].stored) continue;
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &yes, 1}, {CKA_ID, ids[i].data(), ids[i].size()}};
    if (rows[i].type == CKK_RSA) {
      pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      pubT.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
    } else {
      pubT.push_back({CKA_PRIME, dsaNumbers["P"].data(), dsaNumbers["P"].size()});
      pubT.push_back({CKA_SUBPRIME, dsaNumbers["Q"].data(), dsaNumbers["Q"].size()});
      pubT.push_back({CKA_BASE, dsaNumbers["G"].data(), dsaNumbers["G"].size()});
    }
    std::vector<CK_ATTRIBUTE> privT = {{CKA_TOKEN, &yes, 1}, {CKA_ID, ids[i].data(), ids[i].size()}};
    for (const auto& [type, value] : rows[i].made) privT.push_back({type, value ? &yes : &no, 1});
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(made.f->C_GenerateKeyPair(made.s, rows[i].type == CKK_RSA ? &rsaGen : &dsaGen, pubT.data(),
                                        pubT.size(), privT.data(), privT.size(), &pub, &priv),
              CKR_OK);
    for (const auto& [type, value] : rows[i].later) {
      CK_ATTRIBUTE t{type, value ? &yes : &no, 1};
      ASSERT_EQ(made.f->C_SetAttributeValue(made.s, priv, &t, 1), CKR_OK) << std::hex << type;
    }
  }

  Process next;
  LogIn(&next);
  if (HasFatalFailure()) return;
  for (const Process* p : {&made, &next}) {
    const char* where = p == &made ? "the making load" : "the next load";
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(std::string(rows[i].what) + ", " + where);
      const CK_OBJECT_HANDLE priv = find(*p, CKO_PRIVATE_KEY, ids[i]), pub = find(*p, CKO_PUBLIC_KEY, ids[i]);
      ASSERT_NE(priv, 0u);
      ASSERT_NE(pub, 0u);
      for (const auto& [type, value] : rows[i].reads) EXPECT_EQ(truth(*p, priv, type), value) << std::hex << type;
      for (const auto& [c, rv] : rows[i].calls) {
        EXPECT_EQ(call(*p, c, rows[i].type, priv, pub, static_cast<int>(i)), rv) << "call " << static_cast<int>(c);
      }
    }
  }
}

// A session key copied to the token is stored with its limits like any
// token key: the next process reads the copy as it was made, its history
// (always sensitive, never extractable) included. A copy the source's
// limits forbid is refused and leaves no record.
TEST_F(TokenModuleKeysTest, CopiesToTheTokenKeepTheirLimits) {
  using Bytes = ks::keydbtest::Bytes;
  LoggedIn made;
  LogIn(&made);
  if (HasFatalFailure()) return;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // A session pair: sign-only, sensitive, unextractable; modifiable or not.
  auto sessionKey = [&](CK_BBOOL* modifiable) {
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    CK_ATTRIBUTE privT[] = {{CKA_PRIVATE, &yes, 1},    {CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1},
                            {CKA_DECRYPT, &no, 1},     {CKA_UNWRAP, &no, 1},     {CKA_SIGN_RECOVER, &no, 1},
                            {CKA_MODIFIABLE, modifiable, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(made.f->C_GenerateKeyPair(made.s, &gen, pubT, 2, privT, 7, &pub, &priv), CKR_OK);
    return priv;
  };
  auto modulusId = [&](CK_OBJECT_HANDLE key) {
    Bytes modulus(256);
    CK_ATTRIBUTE m{CKA_MODULUS, modulus.data(), modulus.size()};
    EXPECT_EQ(made.f->C_GetAttributeValue(made.s, key, &m, 1), CKR_OK);
    modulus.resize(m.ulValueLen);
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), id.data());
    return id;
  };
  const CK_OBJECT_HANDLE modifiable = sessionKey(&yes), locked = sessionKey(&no);
  const size_t records = ks::keydbtest::Dump(DbPath()).size();

  Bytes givenId = {0xc0, 0x01};
  CK_ATTRIBUTE toToken[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_ID, givenId.data(), givenId.size()}, {CKA_MODIFIABLE, &no, 1}};
  CK_ATTRIBUTE decrypting[] = {{CKA_TOKEN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(made.f->C_CopyObject(made.s, locked, decrypting, 2, &copy), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).size(), records) << "a refused copy leaves no record";
  ASSERT_EQ(made.f->C_CopyObject(made.s, modifiable, toToken, 3, &copy), CKR_OK);
  ASSERT_EQ(made.f->C_CopyObject(made.s, locked, toToken, 1, &copy), CKR_OK);
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).size(), records + 2);

  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, int>> reads = {
      {CKA_TOKEN, 1},      {CKA_PRIVATE, 1},          {CKA_MODIFIABLE, 0},       {CKA_SENSITIVE, 1},
      {CKA_EXTRACTABLE, 0}, {CKA_ALWAYS_SENSITIVE, 1}, {CKA_NEVER_EXTRACTABLE, 1}, {CKA_DECRYPT, 0},
      {CKA_UNWRAP, 0},     {CKA_SIGN_RECOVER, 0},     {CKA_SIGN, 1}};
  const Bytes ids[] = {givenId, modulusId(locked)};
  LoggedIn next;
  LogIn(&next);
  if (HasFatalFailure()) return;
  for (const LoggedIn* p : {&made, &next}) {
    for (const Bytes& id : ids) {
      SCOPED_TRACE(std::string(p == &made ? "the making load" : "the next load") + ", id " + ks::testing::ToHex(id));
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                          {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
      CK_OBJECT_HANDLE found[2] = {};
      CK_ULONG n = 0;
      ASSERT_EQ(p->f->C_FindObjectsInit(p->s, t, 3), CKR_OK);
      ASSERT_EQ(p->f->C_FindObjects(p->s, found, 2, &n), CKR_OK);
      ASSERT_EQ(p->f->C_FindObjectsFinal(p->s), CKR_OK);
      ASSERT_EQ(n, 1u);
      for (const auto& [type, value] : reads) {
        CK_BBOOL b = 2;
        CK_ATTRIBUTE a{type, &b, 1};
        EXPECT_EQ(p->f->C_GetAttributeValue(p->s, found[0], &a, 1), CKR_OK) << type;
        EXPECT_EQ(b, value) << type;
      }
      CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
      CK_SESSION_HANDLE r = 0;
      ASSERT_EQ(p->f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &r), CKR_OK);
      EXPECT_EQ(p->f->C_DecryptInit(r, &rsa, found[0]), CKR_KEY_FUNCTION_NOT_PERMITTED);
      EXPECT_EQ(p->f->C_SignInit(r, &rsa, found[0]), CKR_OK);
      EXPECT_EQ(p->f->C_CloseSession(r), CKR_OK);
    }
  }
}

// The RSA, DSA and Diffie-Hellman mechanisms give their key sizes in bits,
// as the standard has them and as outside clients check keys against them
// (Java refused every RSA key above 256 bits, a maximum given in bytes): the
// token's own keys (RSA pairs of 1024 and 2048 bits, DSA and Diffie-Hellman
// pairs on a 1024-bit prime, all made on it) lie inside the range of every
// mechanism of their type, and each signing mechanism signs with each.
TEST_F(TokenModuleKeysTest, AsymmetricMechanismSizesAreBitsThatHoldTheTokensKeys) {
  using Bytes = ks::keydbtest::Bytes;
  LoggedIn p;
  LogIn(&p);
  if (HasFatalFailure()) return;
  CK_FUNCTION_LIST_PTR f = p.f;
  const CK_SESSION_HANDLE s = p.s;
  auto strip = [](Bytes b) {
    while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
    return b;
  };
  auto bitsOf = [&](CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE number) {
    Bytes value(512);
    CK_ATTRIBUTE a{number, value.data(), value.size()};
    EXPECT_EQ(f->C_GetAttributeValue(s, key, &a, 1), CKR_OK);
    value.resize(a.ulValueLen);
    value = strip(value);
    CK_ULONG bits = 8 * (value.size() - 1);
    for (unsigned char top = value.empty() ? 0 : value[0]; top != 0; top >>= 1) ++bits;
    return bits;
  };
  struct Key {
    std::string what;
    CK_KEY_TYPE type;
    CK_OBJECT_HANDLE priv;
    CK_ULONG bits;
  };
  std::vector<Key> keys;
  for (CK_ULONG modulusBits : {1024UL, 2048UL}) {
    unsigned char e[] = {1, 0, 1};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 2, nullptr, 0, &pub, &priv), CKR_OK) << modulusBits;
    keys.push_back({"RSA " + std::to_string(modulusBits), CKK_RSA, priv, bitsOf(pub, CKA_MODULUS)});
  }
  // DSA and Diffie-Hellman pairs on 1024-bit domain parameters (a 160-bit
  // subprime, as the token's DSA takes).
  int st = -1;
  RunCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
             "dsa_paramgen_q_bits:160 2>/dev/null | openssl genpkey -paramfile /dev/stdin 2>/dev/null | "
             "openssl pkcs8 -topk8 -nocrypt -outform DER -out " + ShellQuote(dir_ + "/domain.der"), &st);
  ASSERT_EQ(st, 0);
  std::map<std::string, Bytes> domain = ks::keydbtest::OpensslNumbers(dir_ + "/domain.der");
  Bytes prime = strip(domain["P"]), subprime = strip(domain["Q"]), base = strip(domain["G"]);
  {
    CK_MECHANISM gen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_PRIME, prime.data(), prime.size()},
                           {CKA_SUBPRIME, subprime.data(), subprime.size()},
                           {CKA_BASE, base.data(), base.size()}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 3, nullptr, 0, &pub, &priv), CKR_OK);
    keys.push_back({"DSA", CKK_DSA, priv, bitsOf(priv, CKA_PRIME)});
  }
  {
    CK_MECHANISM gen{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_PRIME, prime.data(), prime.size()}, {CKA_BASE, base.data(), base.size()}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 2, nullptr, 0, &pub, &priv), CKR_OK);
    keys.push_back({"Diffie-Hellman", CKK_DH, priv, bitsOf(priv, CKA_PRIME)});
  }
  EXPECT_EQ(keys[0].bits, 1024u);
  EXPECT_EQ(keys[1].bits, 2048u);
  EXPECT_EQ(keys[2].bits, 1024u);
  EXPECT_EQ(keys[3].bits, 1024u);

  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE type;
    bool signs;
  } mechanisms[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, false}, {CKM_RSA_PKCS, CKK_RSA, true},
      {CKM_RSA_X_509, CKK_RSA, true},              {CKM_MD2_RSA_PKCS, CKK_RSA, true},
      {CKM_MD5_RSA_PKCS, CKK_RSA, true},           {CKM_SHA1_RSA_PKCS, CKK_RSA, true},
      {CKM_DSA_KEY_PAIR_GEN, CKK_DSA, false},      {CKM_DSA, CKK_DSA, true},
      {CKM_DSA_SHA1, CKK_DSA, true},               {CKM_DH_PKCS_KEY_PAIR_GEN, CKK_DH, false},
      {CKM_DH_PKCS_DERIVE, CKK_DH, false},
  };
  for (const auto& m : mechanisms) {
    for (CK_SLOT_ID slot : {1UL, 2UL}) {
      CK_MECHANISM_INFO info{};
      ASSERT_EQ(f->C_GetMechanismInfo(slot, m.mechanism, &info), CKR_OK);
      for (const Key& k : keys) {
        if (k.type != m.type) continue;
        SCOPED_TRACE(k.what + ", mechanism " + std::to_string(m.mechanism) + ", slot " + std::to_string(slot));
        EXPECT_LE(info.ulMinKeySize, k.bits);
        EXPECT_GE(info.ulMaxKeySize, k.bits);
        if (!m.signs || slot != 2) continue;
        unsigned char digest[20] = {1, 2, 3};  // CKM_DSA takes a 20-byte digest
        CK_MECHANISM mech{m.mechanism, nullptr, 0};
        Bytes signature(256);
        CK_ULONG n = signature.size();
        ASSERT_EQ(f->C_SignInit(s, &mech, k.priv), CKR_OK);
        EXPECT_EQ(f->C_Sign(s, digest, sizeof digest, signature.data(), &n), CKR_OK);
      }
    }
  }
}

// The key-pair rows of the mechanism table say exactly which RSA, DSA and
// Diffie-Hellman keys the token takes: a key at a row's largest size is
// made, used and kept; a larger one (or a DSA key with a subprime other
// than the 160 bits its DSA computes with) is refused with
// CKR_KEY_SIZE_RANGE wherever it would enter the token, and nothing is
// left behind. Before, a 3072-bit RSA key was stored (created or
// unwrapped) with CKR_OK and failed at its first signature
// (CKR_DEVICE_ERROR), DSA pairs on a 224- or 256-bit subprime or a 2048-bit
// prime answered CKR_HOST_MEMORY, and the Diffie-Hellman rows said 1024 bits
// while 2048-bit groups were made. Keys a database of an earlier build
// holds are listed (so that they can be deleted) and refused at the start
// of their use, where they answered CKR_OK and CKR_DEVICE_ERROR later
// (RSA) or CKR_HOST_MEMORY (DSA).
TEST_F(TokenModuleKeysTest, KeysOfSizesTheTableDoesNotGiveAreRefusedWhereverTheyEnter) {
  using Bytes = ks::keydbtest::Bytes;
  auto strip = [](Bytes b) {
    while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
    return b;
  };
  // Keys and domain parameters made by OpenSSL, as DER PKCS #8 files.
  const struct {
    const char* name;
    const char* make;
  } made[] = {
      {"rsa3072", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072"},
      {"dsa224", "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
                 "dsa_paramgen_q_bits:224 | openssl genpkey -paramfile /dev/stdin"},
      {"dsa2048", "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt "
                  "dsa_paramgen_q_bits:256 | openssl genpkey -paramfile /dev/stdin"},
  };
  std::map<std::string, std::map<std::string, Bytes>> numbers;
  for (const auto& m : made) {
    int st = -1;
    const std::string file = dir_ + "/" + m.name + ".der";
    RunCommand("(" + std::string(m.make) + ") 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER -out " +
                   ShellQuote(file),
               &st);
    ASSERT_EQ(st, 0) << m.name;
    numbers[m.name] = ks::keydbtest::OpensslNumbers(file);
    for (auto& [label, value] : numbers[m.name]) value = strip(value);
  }
  numbers["rsa"] = ks::keydbtest::OpensslNumbers(dir_ + "/rsa.der");
  numbers["dsa"] = ks::keydbtest::OpensslNumbers(dir_ + "/dsa.der");
  for (const char* n : {"rsa", "dsa"}) {
    for (auto& [label, value] : numbers[n]) value = strip(value);
  }
  // Two keys a database of an earlier build holds: stored as it stored them.
  for (const char* name : {"rsa3072", "dsa224"}) {
    ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(dir_ + "/" + name + ".der");
    ASSERT_NE(key, nullptr) << name;
    Bytes index = ks::keydbtest::PublicValue(key.get());
    SECItem item = ks::keydbtest::AsItem(index);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db_.get(), key.get(), &item, const_cast<char*>(name),
                                         ks::keydbtest::CopyPassword, pw_.get()),
              SEC_SUCCESS)
        << name;
  }
  const size_t records = ks::keydbtest::Dump(DbPath()).size();

  LoggedIn p;
  LogIn(&p);
  if (HasFatalFailure()) return;
  CK_FUNCTION_LIST_PTR f = p.f;
  const CK_SESSION_HANDLE s = p.s;
  auto count = [&] {
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return n;
  };
  const CK_ULONG objects = count();
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY, secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE rsaType = CKK_RSA, dsaType = CKK_DSA, dhType = CKK_DH, des3Type = CKK_DES3;
  using Attrs = std::vector<CK_ATTRIBUTE>;
  auto bytes = [](CK_ATTRIBUTE_TYPE type, Bytes& b) { return CK_ATTRIBUTE{type, b.data(), b.size()}; };
  // A private or public key object of the numbers of a file.
  auto create = [&](const std::string& name, bool priv, CK_BBOOL* token) {
    std::map<std::string, Bytes>& n = numbers[name];
    const bool rsa = name.rfind("rsa", 0) == 0;
    Attrs t = {{CKA_CLASS, priv ? &privClass : &pubClass, sizeof privClass},
               {CKA_KEY_TYPE, rsa ? &rsaType : &dsaType, sizeof rsaType},
               {CKA_TOKEN, token, 1}};
    if (rsa) {
      for (const char* label : {"modulus", "publicExponent"}) {
        t.push_back(bytes(std::string(label) == "modulus" ? CKA_MODULUS : CKA_PUBLIC_EXPONENT, n[label]));
      }
      if (priv) {
        const std::pair<CK_ATTRIBUTE_TYPE, const char*> rest[] = {
            {CKA_PRIVATE_EXPONENT, "privateExponent"}, {CKA_PRIME_1, "prime1"}, {CKA_PRIME_2, "prime2"},
            {CKA_EXPONENT_1, "exponent1"},             {CKA_EXPONENT_2, "exponent2"}, {CKA_COEFFICIENT, "coefficient"}};
        for (const auto& [type, label] : rest) t.push_back(bytes(type, n[label]));
      }
    } else {
      t.push_back(bytes(CKA_PRIME, n["P"]));
      t.push_back(bytes(CKA_SUBPRIME, n["Q"]));
      t.push_back(bytes(CKA_BASE, n["G"]));
      t.push_back(bytes(CKA_VALUE, priv ? n["priv"] : n["pub"]));
      if (priv) t.push_back(bytes(CKA_VENDOR_KEYDB_INDEX, n["pub"]));
    }
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(s, t.data(), t.size(), &h);
  };
  auto dsaPair = [&](const std::string& name) {
    std::map<std::string, Bytes>& n = numbers[name];
    CK_MECHANISM gen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
    Attrs pubT = {bytes(CKA_PRIME, n["P"]), bytes(CKA_SUBPRIME, n["Q"]), bytes(CKA_BASE, n["G"])};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    return f->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), nullptr, 0, &pub, &priv);
  };
  // The groups of RFC 7919 at the Diffie-Hellman rows' largest size and
  // beyond it.
  auto dhPair = [&](const char* group, CK_OBJECT_HANDLE* priv) {
    Bytes prime, base;
    EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(cx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_group_name(cx, group), 1);
    EXPECT_EQ(EVP_PKEY_keygen(cx, &key), 1);
    EVP_PKEY_CTX_free(cx);
    for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_FFC_P, &prime}, std::pair{OSSL_PKEY_PARAM_FFC_G, &base}}) {
      BIGNUM* bn = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
      out->resize(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, out->data());
      BN_free(bn);
    }
    EVP_PKEY_free(key);
    CK_MECHANISM gen{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Attrs pubT = {bytes(CKA_PRIME, prime), bytes(CKA_BASE, base)};
    CK_OBJECT_HANDLE pub = 0;
    const CK_RV rv = f->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), nullptr, 0, &pub, priv);
    Bytes x = {0x35};
    Attrs privT = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &dhType, sizeof dhType},
                   bytes(CKA_PRIME, prime), bytes(CKA_BASE, base), bytes(CKA_VALUE, x)};
    CK_OBJECT_HANDLE created = 0;
    EXPECT_EQ(f->C_CreateObject(s, privT.data(), privT.size(), &created), rv) << group << ", created as it was made";
    return rv;
  };
  // The stored key of a file, found by the default identifier of its public
  // value.
  auto stored = [&](const std::string& name, CK_OBJECT_CLASS cls) {
    Bytes pub = numbers[name][name.rfind("rsa", 0) == 0 ? "modulus" : "pub"];
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(pub.data(), pub.size(), id.data());
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, h, 2, &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(n, 1u) << name << " is listed";
    return h[0];
  };
  auto signInit = [&](const std::string& name, CK_MECHANISM_TYPE mechanism) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    const CK_RV rv = f->C_SignInit(s, &m, stored(name, CKO_PRIVATE_KEY));
    if (rv != CKR_OK) return rv;
    // A signature started is carried through: CKR_OK only when it is made.
    unsigned char data[20] = {1}, signature[512];
    CK_ULONG len = sizeof signature;
    return f->C_Sign(s, data, sizeof data, signature, &len);
  };
  // A 3072-bit RSA key wrapped under a triple-DES key of the session, and
  // unwrapped as a token key.
  auto unwrap = [&](const std::string& name) {
    Bytes kek = ks::testing::FromHex("0123456789abcdeffedcba987654321089abcdef01234567"),
          iv = ks::testing::FromHex("0011223344556677");
    Attrs kt = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &des3Type, sizeof des3Type},
                bytes(CKA_VALUE, kek)};
    CK_OBJECT_HANDLE k = 0;
    EXPECT_EQ(f->C_CreateObject(s, kt.data(), kt.size(), &k), CKR_OK);
    const Bytes der = ks::keydbtest::ReadBytes(dir_ + "/" + name + ".der");
    CK_MECHANISM m{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    Bytes wrapped(der.size() + 16);
    CK_ULONG len = wrapped.size();
    EXPECT_EQ(f->C_EncryptInit(s, &m, k), CKR_OK);
    EXPECT_EQ(f->C_Encrypt(s, const_cast<unsigned char*>(der.data()), der.size(), wrapped.data(), &len), CKR_OK);
    Attrs t = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
               {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = f->C_UnwrapKey(s, &m, k, wrapped.data(), len, t.data(), t.size(), &h);
    EXPECT_EQ(f->C_DestroyObject(s, k), CKR_OK);
    return rv;
  };
  auto copy = [&](const std::string& name) {
    CK_OBJECT_HANDLE h = 0;
    CK_ATTRIBUTE t{CKA_TOKEN, &no, 1};
    return f->C_CopyObject(s, stored(name, CKO_PRIVATE_KEY), &t, 1, &h);
  };

  const CK_RV kRange = CKR_KEY_SIZE_RANGE;
  CK_OBJECT_HANDLE dh2048 = 0, dh3072 = 0;
  const struct {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV want;
  } calls[] = {
      // At the rows' largest sizes: taken. (The RSA row's, 2048 bits, is
      // made by AsymmetricMechanismSizesAreBitsThatHoldTheTokensKeys.)
      {"a DSA pair on a 1024-bit prime and a 160-bit subprime", [&] { return dsaPair("dsa"); }, CKR_OK},
      {"a session DSA key of those sizes", [&] { return create("dsa", true, &no); }, CKR_OK},
      {"a Diffie-Hellman pair of the 2048-bit group", [&] { return dhPair("ffdhe2048", &dh2048); }, CKR_OK},
      // Beyond them: refused as they enter.
      {"a 3072-bit RSA token key created", [&] { return create("rsa3072", true, &yes); }, kRange},
      {"a 3072-bit RSA session key created", [&] { return create("rsa3072", true, &no); }, kRange},
      {"a 3072-bit RSA public key created", [&] { return create("rsa3072", false, &no); }, kRange},
      {"a 3072-bit RSA token key unwrapped", [&] { return unwrap("rsa3072"); }, kRange},
      {"a DSA token key with a 224-bit subprime created", [&] { return create("dsa224", true, &yes); }, kRange},
      {"a DSA public key with a 256-bit subprime created", [&] { return create("dsa2048", false, &no); }, kRange},
      {"a DSA pair on a 224-bit subprime", [&] { return dsaPair("dsa224"); }, kRange},
      {"a DSA pair on a 2048-bit prime", [&] { return dsaPair("dsa2048"); }, kRange},
      {"a Diffie-Hellman pair of the 3072-bit group", [&] { return dhPair("ffdhe3072", &dh3072); }, kRange},
      // Stored by an earlier build: refused where they are used or copied.
      {"a 3072-bit RSA key of the database signing", [&] { return signInit("rsa3072", CKM_RSA_PKCS); }, kRange},
      {"a 3072-bit RSA key of the database copied", [&] { return copy("rsa3072"); }, kRange},
      {"a DSA key of the database with a 224-bit subprime signing", [&] { return signInit("dsa224", CKM_DSA); },
       kRange},
      {"a DSA key of the database with a 224-bit subprime copied", [&] { return copy("dsa224"); }, kRange},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), c.want) << c.what;

  // The pairs and the session keys made at the largest sizes, and nothing
  // else: no object, no record.
  EXPECT_EQ(count(), objects + 2 + 1 + 2 + 1);
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).size(), records);
  // The Diffie-Hellman rows give those sizes.
  for (CK_MECHANISM_TYPE m : {CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_DERIVE}) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f->C_GetMechanismInfo(2, m, &info), CKR_OK);
    EXPECT_EQ(info.ulMaxKeySize, 2048u) << m;
  }
}

// Java's provider stores a key pair it made as Java programs make them: a
// session pair with an empty private-key template (so the private key reads
// CKA_PRIVATE false), then a token copy of the private key whose template
// gives only CKA_TOKEN and CKA_ID. The copy is private, as a token private
// key whose template does not say is, and a later process finds it after
// login only, with its identifier, and signs with it; a copy that asks to be
// a public token key is still refused.
TEST_F(TokenModuleKeysTest, SessionKeyCopiedAsJavaStoresItIsPrivateOnTheToken) {
  using Bytes = ks::keydbtest::Bytes;
  LoggedIn made;
  LogIn(&made);
  if (HasFatalFailure()) return;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 1024;
  unsigned char e[] = {1, 0, 1};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(made.f->C_GenerateKeyPair(made.s, &gen, pubT, 2, nullptr, 0, &pub, &priv), CKR_OK);
  CK_BBOOL isPrivate = 2;
  CK_ATTRIBUTE readPrivate{CKA_PRIVATE, &isPrivate, 1};
  ASSERT_EQ(made.f->C_GetAttributeValue(made.s, priv, &readPrivate, 1), CKR_OK);
  ASSERT_EQ(isPrivate, CK_FALSE) << "the session key is a public object";
  Bytes modulus(256);
  CK_ATTRIBUTE readModulus{CKA_MODULUS, modulus.data(), modulus.size()};
  ASSERT_EQ(made.f->C_GetAttributeValue(made.s, pub, &readModulus, 1), CKR_OK);
  modulus.resize(readModulus.ulValueLen);
  const size_t records = ks::keydbtest::Dump(DbPath()).size();

  Bytes javaId = {'j', 'a', 'v', 'a', 'k', 'e', 'y'}, publicId = {0x0b};
  const struct {
    const char* what;
    std::vector<CK_ATTRIBUTE> copy;
    CK_RV want;
  } copies[] = {
      {"asked to be a public token key", {{CKA_TOKEN, &yes, 1}, {CKA_ID, publicId.data(), publicId.size()},
                                          {CKA_PRIVATE, &no, 1}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"as Java stores it", {{CKA_TOKEN, &yes, 1}, {CKA_ID, javaId.data(), javaId.size()}}, CKR_OK},
  };
  for (const auto& c : copies) {
    std::vector<CK_ATTRIBUTE> t = c.copy;
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(made.f->C_CopyObject(made.s, priv, t.data(), t.size(), &copy), c.want) << c.what;
  }
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).size(), records + 1) << "the refused copy left no record";

  auto find = [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, Bytes& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    std::vector<CK_OBJECT_HANDLE> found(4);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    found.resize(n);
    return found;
  };
  // A later process: nothing of the key before login; after it the private
  // key, private, with its identifier, signing for the public key beside it.
  CK_FUNCTION_LIST_PTR later = Load();
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(later->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(later->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_TRUE(find(later, s, CKO_PRIVATE_KEY, javaId).empty()) << "found before login";
  ASSERT_EQ(later->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  EXPECT_TRUE(find(later, s, CKO_PRIVATE_KEY, publicId).empty());
  const std::vector<CK_OBJECT_HANDLE> keys = find(later, s, CKO_PRIVATE_KEY, javaId);
  const std::vector<CK_OBJECT_HANDLE> publics = find(later, s, CKO_PUBLIC_KEY, javaId);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(publics.size(), 1u);
  CK_BBOOL token = 2;
  isPrivate = 2;
  CK_ATTRIBUTE flags[] = {{CKA_TOKEN, &token, 1}, {CKA_PRIVATE, &isPrivate, 1}};
  ASSERT_EQ(later->C_GetAttributeValue(s, keys[0], flags, 2), CKR_OK);
  EXPECT_EQ(token, CK_TRUE);
  EXPECT_EQ(isPrivate, CK_TRUE);
  Bytes laterModulus(256);
  readModulus = {CKA_MODULUS, laterModulus.data(), laterModulus.size()};
  ASSERT_EQ(later->C_GetAttributeValue(s, publics[0], &readModulus, 1), CKR_OK);
  laterModulus.resize(readModulus.ulValueLen);
  EXPECT_EQ(laterModulus, modulus) << "the stored key is the session pair's";

  unsigned char data[] = "stored as Java stores a key";
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  Bytes signature(128);
  CK_ULONG n = signature.size();
  ASSERT_EQ(later->C_SignInit(s, &sha1Rsa, keys[0]), CKR_OK);
  ASSERT_EQ(later->C_Sign(s, data, sizeof data, signature.data(), &n), CKR_OK);
  ASSERT_EQ(n, 128u);
  ASSERT_EQ(made.f->C_VerifyInit(made.s, &sha1Rsa, pub), CKR_OK);
  EXPECT_EQ(made.f->C_Verify(made.s, data, sizeof data, signature.data(), n), CKR_OK)
      << "the session public key of the making process accepts the signature";
}

// A token public key has no record of its own: a later process brings it
// in beside its private key's record, allowing what every public key of
// its type allows. A limit it would not keep is refused when the key is
// made or changed, never kept for one process; a session key keeps it.
TEST_F(TokenModuleKeysTest, PublicKeyLimitsThatCannotBeKeptAreRefused) {
  LoggedIn token;
  LogIn(&token);
  if (HasFatalFailure()) return;
  CK_FUNCTION_LIST_PTR fl = token.f;
  const CK_SESSION_HANDLE s = token.s;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  auto pair = [&](CK_BBOOL* token, CK_ATTRIBUTE_TYPE limit, CK_OBJECT_HANDLE* pub) {
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e},
                           {CKA_TOKEN, token, 1},
                           {limit, &no, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, token, 1}};
    CK_OBJECT_HANDLE priv = 0;
    return fl->C_GenerateKeyPair(s, &gen, pubT, limit != 0 ? 4 : 3, privT, 1, pub, &priv);
  };
  auto tokenKeys = [&]() {
    CK_ATTRIBUTE t{CKA_TOKEN, &yes, 1};
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    EXPECT_EQ(fl->C_FindObjectsInit(s, &t, 1), CKR_OK);
    EXPECT_EQ(fl->C_FindObjects(s, found, 16, &n), CKR_OK);
    EXPECT_EQ(fl->C_FindObjectsFinal(s), CKR_OK);
    return n;
  };
  const CK_ULONG before = tokenKeys();
  for (CK_ATTRIBUTE_TYPE limit : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_MODIFIABLE}) {
    CK_OBJECT_HANDLE pub = 0;
    EXPECT_EQ(pair(&yes, limit, &pub), CKR_TEMPLATE_INCONSISTENT) << "token pair, " << std::hex << limit;
    EXPECT_EQ(pair(&no, limit, &pub), CKR_OK) << "session pair, " << std::hex << limit;
  }
  EXPECT_EQ(tokenKeys(), before) << "the refused pairs left no key";
  CK_OBJECT_HANDLE pub = 0;
  ASSERT_EQ(pair(&yes, 0, &pub), CKR_OK);
  CK_ATTRIBUTE encrypt{CKA_ENCRYPT, &no, 1};
  EXPECT_EQ(fl->C_SetAttributeValue(s, pub, &encrypt, 1), CKR_TEMPLATE_INCONSISTENT);
  encrypt.pValue = &yes;
  EXPECT_EQ(fl->C_SetAttributeValue(s, pub, &encrypt, 1), CKR_OK) << "what it has already";
}

// What the token answers CKR_OK for about a token key lasts into the next
// process, or it is refused. The key database keeps private keys only, with
// a nickname, an identifier, a subject and limits: a token public key is
// kept as the public half of its private key's record (shown with that
// key's label, identifier and subject), dates are kept by nothing. Each call below was answered
// CKR_OK before and the result was gone in the next process (or showed
// otherwise there); each name read is read in both processes.
TEST_F(TokenModuleKeysTest, TokenKeysLastOrAreRefused) {
  using Bytes = ks::keydbtest::Bytes;
  auto strip = [](Bytes b) {
    while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
    return b;
  };
  int st = -1;
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 2>/dev/null | openssl pkcs8 -topk8 "
             "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/loose.der"), &st);
  ASSERT_EQ(st, 0);
  std::map<std::string, Bytes> loose = ks::keydbtest::OpensslNumbers(dir_ + "/loose.der"),
                               rsa = ks::keydbtest::OpensslNumbers(dir_ + "/rsa.der"),
                               dsa = ks::keydbtest::OpensslNumbers(dir_ + "/dsa.der");
  for (auto* numbers : {&loose, &rsa, &dsa}) {
    for (auto& [name, value] : *numbers) value = strip(value);
  }
  LoggedIn made;
  LogIn(&made);
  if (HasFatalFailure()) return;
  CK_FUNCTION_LIST_PTR f = made.f;
  const CK_SESSION_HANDLE s = made.s;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsaType = CKK_RSA, dhType = CKK_DH;
  using Attrs = std::vector<CK_ATTRIBUTE>;
  auto text = [](const char* t) { return CK_ATTRIBUTE{CKA_LABEL, const_cast<char*>(t), std::strlen(t)}; };
  auto bytes = [](CK_ATTRIBUTE_TYPE type, Bytes& b) { return CK_ATTRIBUTE{type, b.data(), b.size()}; };
  // A token RSA public key of the numbers, with more attributes.
  auto rsaPublic = [&](std::map<std::string, Bytes>& n, Attrs more) {
    Attrs t = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
               {CKA_TOKEN, &yes, 1}, bytes(CKA_MODULUS, n["modulus"]), bytes(CKA_PUBLIC_EXPONENT, n["publicExponent"])};
    t.insert(t.end(), more.begin(), more.end());
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(s, t.data(), t.size(), &h);
  };
  auto find = [](const LoggedIn& p, CK_OBJECT_CLASS cls, Bytes id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG n = 0;
    EXPECT_EQ(p.f->C_FindObjectsInit(p.s, t, 2), CKR_OK);
    EXPECT_EQ(p.f->C_FindObjects(p.s, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(p.f->C_FindObjectsFinal(p.s), CKR_OK);
    found.resize(n);
    return found;
  };
  auto set = [&](CK_OBJECT_CLASS cls, const Bytes& id, Attrs t) {
    const std::vector<CK_OBJECT_HANDLE> keys = find(made, cls, id);
    EXPECT_EQ(keys.size(), 1u);
    return keys.empty() ? CKR_GENERAL_ERROR : f->C_SetAttributeValue(s, keys[0], t.data(), t.size());
  };
  auto pair = [&](Attrs pubMore, Attrs privMore) {
    CK_ULONG bits = 512;
    unsigned char e[] = {1, 0, 1};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Attrs pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}, {CKA_TOKEN, &yes, 1}};
    Attrs privT = {{CKA_TOKEN, &yes, 1}};
    pubT.insert(pubT.end(), pubMore.begin(), pubMore.end());
    privT.insert(privT.end(), privMore.begin(), privMore.end());
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    return f->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv);
  };
  Bytes date = {'2', '0', '3', '0', '0', '1', '0', '1'}, otherId = {0x0d}, genId = {0x79}, goneId = {0x60}, empty;
  // Two names (any bytes are kept as given).
  Bytes subject = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x04, 'k', 'e', 'y', '1'},
        genSubject = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x04, 'g', 'e', 'n', '1'};
  const Bytes rsaId = ids_["rsa"], dsaId = ids_["dsa"];

  const CK_RV kInvalid = CKR_ATTRIBUTE_VALUE_INVALID, kInconsistent = CKR_TEMPLATE_INCONSISTENT;
  const struct {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV want;
  } calls[] = {
      {"a public key whose private key the database does not hold", [&] { return rsaPublic(loose, {}); }, kInvalid},
      {"a Diffie-Hellman public key", [&] {
         Attrs t = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &dhType, sizeof dhType},
                    {CKA_TOKEN, &yes, 1}, bytes(CKA_PRIME, dsa["P"]), bytes(CKA_BASE, dsa["G"]),
                    bytes(CKA_VALUE, dsa["pub"])};
         CK_OBJECT_HANDLE h = 0;
         return f->C_CreateObject(s, t.data(), t.size(), &h);
       }, kInvalid},
      {"a public key beside its stored private key, another label", [&] { return rsaPublic(rsa, {text("other")}); },
       kInvalid},
      {"a public key beside its stored private key, another identifier",
       [&] { return rsaPublic(rsa, {bytes(CKA_ID, otherId)}); }, kInvalid},
      {"a public key beside its stored private key, another subject",
       [&] { return rsaPublic(rsa, {bytes(CKA_SUBJECT, subject)}); }, kInvalid},
      {"a public key made private", [&] { return rsaPublic(rsa, {{CKA_PRIVATE, &yes, 1}}); }, kInvalid},
      {"a public key with a start date", [&] { return rsaPublic(rsa, {bytes(CKA_START_DATE, date)}); }, kInvalid},
      {"a private key with an end date", [&] {
         Attrs t = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                    {CKA_TOKEN, &yes, 1}, bytes(CKA_END_DATE, date)};
         for (const auto& [type, name] : std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, const char*>>{
                  {CKA_MODULUS, "modulus"}, {CKA_PUBLIC_EXPONENT, "publicExponent"},
                  {CKA_PRIVATE_EXPONENT, "privateExponent"}, {CKA_PRIME_1, "prime1"}, {CKA_PRIME_2, "prime2"},
                  {CKA_EXPONENT_1, "exponent1"}, {CKA_EXPONENT_2, "exponent2"}, {CKA_COEFFICIENT, "coefficient"}}) {
           t.push_back(bytes(type, loose[name]));
         }
         CK_OBJECT_HANDLE h = 0;
         return f->C_CreateObject(s, t.data(), t.size(), &h);
       }, kInvalid},
      {"a public key renamed", [&] { return set(CKO_PUBLIC_KEY, rsaId, {text("renamed")}); }, kInvalid},
      {"a public key given another identifier", [&] { return set(CKO_PUBLIC_KEY, rsaId, {bytes(CKA_ID, otherId)}); },
       kInvalid},
      {"a public key given another subject",
       [&] { return set(CKO_PUBLIC_KEY, rsaId, {bytes(CKA_SUBJECT, subject)}); }, kInvalid},
      {"a private key given a start date", [&] { return set(CKO_PRIVATE_KEY, rsaId, {bytes(CKA_START_DATE, date)}); },
       kInvalid},
      {"a private key allowed to derive", [&] { return set(CKO_PRIVATE_KEY, rsaId, {{CKA_DERIVE, &yes, 1}}); },
       kInvalid},
      {"a DSA public key allowed to encrypt", [&] { return set(CKO_PUBLIC_KEY, dsaId, {{CKA_ENCRYPT, &yes, 1}}); },
       kInconsistent},
      {"a generated private key made public", [&] { return pair({}, {{CKA_PRIVATE, &no, 1}}); }, kInvalid},
      {"a generated pair of two labels", [&] { return pair({text("one")}, {text("two")}); }, kInconsistent},
      {"a generated pair with an attribute no key has",
       [&] { return pair({}, {bytes(0x8000abcdUL, date)}); }, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a generated pair of two subjects",
       [&] { return pair({bytes(CKA_SUBJECT, subject)}, {bytes(CKA_SUBJECT, genSubject)}); }, kInconsistent},
      {"a generated token public key of a session private key", [&] {
         CK_ULONG bits = 512;
         unsigned char e[] = {1, 0, 1};
         CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         Attrs pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
                       {CKA_TOKEN, &yes, 1}};
         CK_ATTRIBUTE privT{CKA_TOKEN, &no, 1};
         CK_OBJECT_HANDLE pub = 0, priv = 0;
         return f->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), &privT, 1, &pub, &priv);
       }, kInconsistent},
      // What lasts.
      // Beside its stored private key: the public key the slot shows for it
      // (no second object for the one record).
      {"a public key beside its stored private key", [&] { return rsaPublic(rsa, {}); }, CKR_OK},
      {"a stored private key given a subject: its public key follows",
       [&] { return set(CKO_PRIVATE_KEY, rsaId, {bytes(CKA_SUBJECT, subject)}); }, CKR_OK},
      {"a public key keeping its private key's names", [&] {
         return set(CKO_PUBLIC_KEY, dsaId, {text("dsa"), bytes(CKA_ID, const_cast<Bytes&>(dsaId))});
       }, CKR_OK},
      {"a private key without dates", [&] { return set(CKO_PRIVATE_KEY, rsaId, {bytes(CKA_START_DATE, empty)}); },
       CKR_OK},
      {"a stored private key renamed: its public key follows",
       [&] { return set(CKO_PRIVATE_KEY, dsaId, {text("renamed")}); }, CKR_OK},
      {"a generated pair named on its private key, its subject on its public key",
       [&] { return pair({bytes(CKA_SUBJECT, genSubject)}, {text("gen"), bytes(CKA_ID, genId)}); }, CKR_OK},
      {"a generated private key destroyed: its public key goes with it", [&] {
         if (CK_RV rv = pair({}, {bytes(CKA_ID, goneId)}); rv != CKR_OK) return rv;
         const std::vector<CK_OBJECT_HANDLE> keys = find(made, CKO_PRIVATE_KEY, goneId);
         return keys.size() == 1 ? f->C_DestroyObject(s, keys[0]) : CKR_GENERAL_ERROR;
       }, CKR_OK},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), c.want) << c.what;

  // The keys there are and the names each shows, in the making process and
  // the next.
  const struct {
    CK_OBJECT_CLASS cls;
    Bytes id;
    std::string label;
    Bytes subject;
    size_t here, later;
  } names[] = {
      {CKO_PRIVATE_KEY, rsaId, "rsa", subject, 1, 1},
      {CKO_PUBLIC_KEY, rsaId, "rsa", subject, 1, 1},  // made here again: the one brought in
      {CKO_PRIVATE_KEY, dsaId, "renamed", {}, 1, 1},
      {CKO_PUBLIC_KEY, dsaId, "renamed", {}, 1, 1},
      {CKO_PRIVATE_KEY, genId, "gen", genSubject, 1, 1},
      {CKO_PUBLIC_KEY, genId, "gen", genSubject, 1, 1},
      {CKO_PUBLIC_KEY, goneId, "", {}, 0, 0},
  };
  LoggedIn next;
  LogIn(&next);
  if (HasFatalFailure()) return;
  for (const LoggedIn* p : {&made, &next}) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(p == &made ? "the making load" : "the next load") + ", " + n.label + ", class " +
                   std::to_string(n.cls));
      const std::vector<CK_OBJECT_HANDLE> keys = find(*p, n.cls, n.id);
      EXPECT_EQ(keys.size(), p == &made ? n.here : n.later);
      for (CK_OBJECT_HANDLE k : keys) {
        char label[64] = {};
        Bytes subjectRead(64);
        CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label}, {CKA_SUBJECT, subjectRead.data(), subjectRead.size()}};
        EXPECT_EQ(p->f->C_GetAttributeValue(p->s, k, a, 2), CKR_OK);
        EXPECT_EQ(std::string(label, a[0].ulValueLen), n.label);
        subjectRead.resize(a[1].ulValueLen);
        EXPECT_EQ(subjectRead, n.subject);
      }
    }
  }
}

// ------------------------------------------------------------ pkcs11-tool

class TokenModuleToolTest : public TokenModuleTest {
 protected:
  void SetUp() override {
    TokenModuleTest::SetUp();
    if (Tool().empty()) GTEST_SKIP() << "pkcs11-tool (Debian opensc) is not installed";
  }
};

TEST_F(TokenModuleToolTest, ShowsLibrarySlotsAndTokens) {
  int st = -1;
  std::string out = RunTool("-I", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Cryptoki version 2.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Kestrane"), std::string::npos) << out;
  EXPECT_NE(out.find("Pentacordial Internal Crypto Svc"), std::string::npos) << out;
  EXPECT_NE(out.find("4.0"), std::string::npos) << out;

  out = RunTool("-L", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("(0x1)"), std::string::npos) << out;
  EXPECT_NE(out.find("(0x2)"), std::string::npos) << out;
  EXPECT_NE(out.find("Pentacordial Internal Cryptographic Services"), std::string::npos) << out;
  EXPECT_NE(out.find("Pentacordial User Private Key and Certificate"), std::string::npos) << out;

  out = RunTool("-T", &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* want : {"Pentacordial Generic Crypto Svcs", "Pentacordial Certificate DB", "Morvel 4.0",
                           "0000000000000000", "rng", "readonly", "login required"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("PIN initialized"), std::string::npos) << "no password yet\n" << out;
}

TEST_F(TokenModuleToolTest, TokenFlagsWithPasswords) {
  struct {
    const char* password;
    bool loginRequired;
  } const cases[] = {{"secret", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::remove(DbPath().c_str());
    ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename(DbPath().c_str(), PR_FALSE));
    ASSERT_NE(db, nullptr);
    ks::keydbtest::Item pw(SECKEY_HashPassword(c.password, db->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(db.get(), pw.get()), SEC_SUCCESS);
    int st = -1;
    const std::string out = RunTool("--slot 2 -T", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("PIN initialized"), std::string::npos) << out;
    EXPECT_EQ(out.find("login required") != std::string::npos, c.loginRequired) << out;
  }
}

TEST_F(TokenModuleToolTest, ListsTheMechanismsOfEachSlot) {
  struct {
    int slot;
    size_t count;
  } const cases[] = {{1, 84}, {2, 26}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    int st = -1;
    const std::string out = RunTool("--slot " + std::to_string(c.slot) + " -M", &st);
    ASSERT_EQ(st, 0) << out;
    size_t count = 0;
    std::istringstream in(out);
    std::string line;
    bool inList = false;
    while (std::getline(in, line)) {
      if (line.find("mechanisms") != std::string::npos) {
        inList = true;
        continue;
      }
      if (inList && line.rfind("  ", 0) == 0) ++count;
    }
    EXPECT_EQ(count, c.count) << out;
    // The public-key rows in bits, as the tool reads them.
    for (const char* row : {"RSA-PKCS-KEY-PAIR-GEN, keySize={128,2048}", "RSA-PKCS, keySize={128,2048}",
                            "RSA-X-509, keySize={128,2048}", "MD2-RSA-PKCS, keySize={128,2048}",
                            "MD5-RSA-PKCS, keySize={128,2048}", "SHA1-RSA-PKCS, keySize={128,2048}",
                            "DSA-KEY-PAIR-GEN, keySize={512,1024}", "DSA, keySize={512,1024}",
                            "DSA-SHA1, keySize={512,1024}", "DH-PKCS-KEY-PAIR-GEN, keySize={256,2048}",
                            "DH-PKCS-DERIVE, keySize={256,2048}"}) {
      EXPECT_NE(out.find(std::string("\n  ") + row + ","), std::string::npos) << row << "\n" << out;
    }
    EXPECT_EQ(out.find("keySize={8,8}") != std::string::npos, c.slot == 1) << out;
  }
}

}  // namespace

namespace {

class TokenModuleKeysToolTest : public TokenModuleKeysTest {
 protected:
  void SetUp() override {
    if (Tool().empty()) GTEST_SKIP() << "pkcs11-tool (Debian opensc) is not installed";
    TokenModuleKeysTest::SetUp();
  }
};

TEST_F(TokenModuleKeysToolTest, ListsStoredKeys) {
  int st = -1;
  const std::string out = RunTool("--slot 2 --login --pin 1234 -O", &st);
  ASSERT_EQ(st, 0) << out;
  for (const auto& [name, id] : ids_) {
    EXPECT_NE(out.find(ks::testing::ToHex(id)), std::string::npos) << name << "\n" << out;
  }
  size_t priv = 0, pub = 0;
  for (size_t at = 0; (at = out.find("Private Key Object", at)) != std::string::npos; ++at) ++priv;
  for (size_t at = 0; (at = out.find("Public Key Object", at)) != std::string::npos; ++at) ++pub;
  EXPECT_EQ(priv, 2u) << out;
  EXPECT_EQ(pub, 2u) << out;
}

TEST_F(TokenModuleKeysToolTest, WrittenKeysReachTheFileAndDeletedOnesLeaveIt) {
  int st = -1;
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkcs8 -topk8 "
             "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/new.der"), &st);
  ASSERT_EQ(st, 0);
  std::map<std::string, ks::keydbtest::Bytes> dump = ks::keydbtest::OpensslNumbers(dir_ + "/new.der");
  const ks::keydbtest::Bytes index = dump["modulus"];  // 00-prefixed when the top bit is set
  const std::string pub = dir_ + "/new.pub.der";
  RunCommand("openssl pkey -inform DER -in " + ShellQuote(dir_ + "/new.der") + " -pubout -outform DER -out " +
                 ShellQuote(pub),
             &st);
  ASSERT_EQ(st, 0);
  // The public key alone has nothing to be kept beside (it was accepted, and
  // gone in the next process).
  std::string out = RunTool("--slot 2 --login --pin 1234 --write-object " + ShellQuote(pub) + " --type pubkey", &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("CKR_ATTRIBUTE_VALUE_INVALID"), std::string::npos) << out;
  out = RunTool("--slot 2 --login --pin 1234 --write-object " + ShellQuote(dir_ + "/new.der") +
                    " --type privkey --label written-key",
                &st);
  ASSERT_EQ(st, 0) << out;
  // Beside its private key it is taken, with that key's label.
  out = RunTool("--slot 2 --login --pin 1234 --write-object " + ShellQuote(pub) + " --type pubkey", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("label:      written-key"), std::string::npos) << out;
  std::map<ks::keydbtest::Bytes, ks::keydbtest::Bytes> file = ks::keydbtest::Dump(DbPath());
  ASSERT_EQ(file.count(index), 1u);
  DBT value{file[index].data(), file[index].size()};
  KeyDbRecord* record = seckey_DecodeKeyDbRecord(&value, SECKEY_DB_VERSION);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->nickname), "written-key");
  seckey_DestroyKeyDbRecord(record);

  out = RunTool("--slot 2 --login --pin 1234 --write-object " + ShellQuote(dir_ + "/new.der") +
                    " --type privkey --label written-key",
                &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("CKR_ATTRIBUTE_VALUE_INVALID"), std::string::npos) << "the key is there already\n" << out;
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).count(index), 1u);

  // A later process shows the key under its nickname as label, and names it
  // by its CKA_ID too: SHA-1 of the unsigned public value.
  ks::keydbtest::Bytes modulus(index.begin() + (index[0] == 0 ? 1 : 0), index.end());
  ks::keydbtest::Bytes id(SHA_DIGEST_LENGTH);
  SHA1(modulus.data(), modulus.size(), id.data());
  out = RunTool("--slot 2 --login --pin 1234 -O --type privkey --label written-key", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("label:      written-key"), std::string::npos) << out;
  EXPECT_NE(out.find(ks::testing::ToHex(id)), std::string::npos) << out;
  out = RunTool("--slot 2 --login --pin 1234 --delete-object --type privkey --id " + ks::testing::ToHex(id), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).count(index), 0u);
}

// pkcs11-tool writing a 3072-bit RSA key (the token computes with 2048
// bits at most, as its mechanism table says) is refused with
// CKR_KEY_SIZE_RANGE and nothing reaches the file; such a key that a
// database of an earlier build holds is listed, and a signature with it
// is refused at its start with the same code. Before, the key was written
// (CKR_OK) and every signature failed in C_SignFinal with CKR_DEVICE_ERROR.
TEST_F(TokenModuleKeysToolTest, KeyLargerThanTheTokenComputesWithIsRefused) {
  int st = -1;
  for (const char* name : {"big", "old"}) {
    RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 2>/dev/null | openssl pkcs8 -topk8 "
               "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/" + name + ".der"), &st);
    ASSERT_EQ(st, 0);
  }
  ks::keydbtest::LowKey old = ks::keydbtest::LoadKey(dir_ + "/old.der");
  ASSERT_NE(old, nullptr);
  ks::keydbtest::Bytes index = ks::keydbtest::PublicValue(old.get());
  SECItem item = ks::keydbtest::AsItem(index);
  ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db_.get(), old.get(), &item, const_cast<char*>("old"),
                                       ks::keydbtest::CopyPassword, pw_.get()),
            SEC_SUCCESS);
  const size_t records = ks::keydbtest::Dump(DbPath()).size();

  std::string out = RunTool("--slot 2 --login --pin 1234 --write-object " + ShellQuote(dir_ + "/big.der") +
                                " --type privkey --label big",
                            &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("CKR_KEY_SIZE_RANGE"), std::string::npos) << out;
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()).size(), records);

  out = RunTool("--slot 2 --login --pin 1234 -O", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("label:      big"), std::string::npos) << out;
  EXPECT_NE(out.find("label:      old"), std::string::npos) << out;

  const std::string data = dir_ + "/data", sig = dir_ + "/sig";
  RunCommand("printf 'signed by an old key' > " + ShellQuote(data), &st);
  ks::keydbtest::Bytes modulus = index, id(SHA_DIGEST_LENGTH);
  while (!modulus.empty() && modulus[0] == 0) modulus.erase(modulus.begin());
  SHA1(modulus.data(), modulus.size(), id.data());
  out = RunTool("--slot 2 --login --pin 1234 --sign -m SHA1-RSA-PKCS --id " + ks::testing::ToHex(id) + " -i " +
                    ShellQuote(data) + " -o " + ShellQuote(sig),
                &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("CKR_KEY_SIZE_RANGE"), std::string::npos) << out;
}

TEST_F(TokenModuleKeysToolTest, SignsWithAStoredKeyForOpenSSL) {
  int st = -1;
  const std::string data = dir_ + "/data", sig = dir_ + "/sig", pub = dir_ + "/rsa.pub.pem";
  RunCommand("openssl pkey -inform DER -in " + ShellQuote(dir_ + "/rsa.der") + " -pubout -out " + ShellQuote(pub), &st);
  ASSERT_EQ(st, 0);
  RunCommand("head -c 1000 /dev/urandom > " + ShellQuote(data), &st);
  ASSERT_EQ(st, 0);
  const std::string out = RunTool("--slot 2 --login --pin 1234 --sign -m SHA1-RSA-PKCS --id " +
                                      ks::testing::ToHex(ids_["rsa"]) + " -i " + ShellQuote(data) + " -o " +
                                      ShellQuote(sig),
                                  &st);
  ASSERT_EQ(st, 0) << out;
  const std::string verified = RunCommand("openssl dgst -sha1 -verify " + ShellQuote(pub) + " -signature " +
                                              ShellQuote(sig) + " " + ShellQuote(data) + " 2>&1",
                                          &st);
  EXPECT_EQ(st, 0) << verified;
}

// A pair made by the tool lands in the key database; read back in later
// processes (named by the label and CKA_ID it was given), it signs for
// OpenSSL.
TEST_F(TokenModuleKeysToolTest, GeneratedPairIsStoredAndSignsForOpenSSL) {
  int st = -1;
  const std::map<ks::keydbtest::Bytes, ks::keydbtest::Bytes> before = ks::keydbtest::Dump(DbPath());
  std::string out =
      RunTool("--slot 2 --login --pin 1234 --keypairgen --key-type rsa:1024 --label made-here --id 0a0b", &st);
  ASSERT_EQ(st, 0) << out;
  const std::map<ks::keydbtest::Bytes, ks::keydbtest::Bytes> after = ks::keydbtest::Dump(DbPath());
  ASSERT_EQ(after.size(), before.size() + 1) << out;
  ks::keydbtest::Bytes index;
  for (const auto& [k, v] : after) {
    if (before.count(k) == 0) index = k;
  }
  ASSERT_FALSE(index.empty());
  const std::string hexId = "0a0b";
  out = RunTool("--slot 2 --login --pin 1234 -O --type pubkey --label made-here --id " + hexId, &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("RSA 1024 bits"), std::string::npos) << out;

  const std::string data = dir_ + "/gen.data", sig = dir_ + "/gen.sig", pub = dir_ + "/gen.pub.der";
  RunCommand("printf 'made on the token' > " + ShellQuote(data), &st);
  out = RunTool("--slot 2 --login --pin 1234 --read-object --type pubkey --id " + hexId + " -o " + ShellQuote(pub),
                &st);
  ASSERT_EQ(st, 0) << out;
  out = RunTool("--slot 2 --login --pin 1234 --sign --mechanism SHA1-RSA-PKCS --id " + hexId + " -i " +
                    ShellQuote(data) + " -o " + ShellQuote(sig),
                &st);
  ASSERT_EQ(st, 0) << out;
  out = RunCommand("openssl dgst -sha1 -verify " + ShellQuote(pub) + " -keyform DER -signature " + ShellQuote(sig) +
                       " " + ShellQuote(data) + " 2>&1",
                   &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

}  // namespace

namespace {

// The loaded module signs with the stored RSA key (read from the key
// database and decrypted for the signature); OpenSSL accepts the signature.
TEST_F(TokenModuleKeysTest, SignsWithAStoredKeyForOpenSSL) {
  int st = -1;
  const std::string data = dir_ + "/data", sig = dir_ + "/sig", pub = dir_ + "/rsa.pub.pem";
  RunCommand("openssl pkey -inform DER -in " + ShellQuote(dir_ + "/rsa.der") + " -pubout -out " + ShellQuote(pub), &st);
  ASSERT_EQ(st, 0);
  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(fl->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  ks::keydbtest::Bytes& id = ids_["rsa"];
  CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
  ASSERT_EQ(fl->C_FindObjectsInit(s, t, 2), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(fl->C_FindObjects(s, &key, 1, &n), CKR_OK);
  ASSERT_EQ(fl->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(n, 1u);
  std::string message(1000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 3);
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl->C_SignInit(s, &m, key), CKR_OK);
  ks::keydbtest::Bytes signature(128);
  n = signature.size();
  ASSERT_EQ(fl->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(message.data()), message.size(), signature.data(), &n),
            CKR_OK);
  ASSERT_EQ(n, 128u);
  FILE* f = std::fopen(data.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(message.data(), 1, message.size(), f);
  std::fclose(f);
  f = std::fopen(sig.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(signature.data(), 1, n, f);
  std::fclose(f);
  const std::string verified = RunCommand("openssl dgst -sha1 -verify " + ShellQuote(pub) + " -signature " +
                                              ShellQuote(sig) + " " + ShellQuote(data) + " 2>&1",
                                          &st);
  EXPECT_EQ(st, 0) << verified;
  EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
}

}  // namespace
