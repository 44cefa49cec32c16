// The token's FIPS mode as a loadable module, driven from outside: loaded
// with dlopen as any PKCS #11 application loads a module, and by OpenSC's
// pkcs11-tool where it is installed.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// A key database with the password "1234" holding an RSA key made by the
// openssl command line; its CKA_ID is the SHA-1 of the public value.
class FipsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("fips-module");
    dbdir_ = dir_ + "/db";
    ASSERT_EQ(mkdir(dbdir_.c_str(), 0700), 0);
    setenv("KS_TOKEN_DBDIR", dbdir_.c_str(), 1);
    int st = -1;
    RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkcs8 -topk8 "
               "-nocrypt -outform DER -out " + ShellQuote(dir_ + "/rsa.der"), &st);
    ASSERT_EQ(st, 0);
    RunCommand("openssl pkey -inform DER -in " + ShellQuote(dir_ + "/rsa.der") + " -pubout -out " +
                   ShellQuote(dir_ + "/rsa.pub.pem"),
               &st);
    ASSERT_EQ(st, 0);
    ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename((dbdir_ + "/test-key3.db").c_str(), PR_FALSE));
    ASSERT_NE(db, nullptr);
    ks::keydbtest::Item pw(SECKEY_HashPassword("1234", db->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(db.get(), pw.get()), SEC_SUCCESS);
    ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(dir_ + "/rsa.der");
    ASSERT_NE(key, nullptr);
    const ks::keydbtest::Bytes pub = ks::keydbtest::OpensslNumbers(dir_ + "/rsa.der")["modulus"];
    ASSERT_FALSE(pub.empty());
    SECItem item = ks::keydbtest::AsItem(pub);
    char nick[] = "rsa";
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db.get(), key.get(), &item, nick, ks::keydbtest::CopyPassword, pw.get()),
              SEC_SUCCESS);
    // The pair's CKA_ID: SHA-1 of the unsigned modulus (the index is signed).
    const ks::keydbtest::Bytes modulus(pub.begin() + (pub[0] == 0 ? 1 : 0), pub.end());
    ks::keydbtest::Bytes id(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), id.data());
    id_ = ks::testing::ToHex(id);
  }
  void TearDown() override {
    unsetenv("KS_TOKEN_DBDIR");
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  // pkcs11-tool, or "" when it is not installed.
  static std::string Tool() {
    const std::string path = RunCommand("command -v pkcs11-tool 2>/dev/null");
    return path.empty() ? "" : path.substr(0, path.find('\n'));
  }
  // Runs pkcs11-tool on the module with the given arguments; output and
  // status.
  std::string RunTool(const std::string& args, int* status) {
    std::string env = "KS_TOKEN_DBDIR=" + ShellQuote(dbdir_);
    if (std::strlen(KS_ASAN_RUNTIME) != 0) {
      env += " LD_PRELOAD=" + ShellQuote(KS_ASAN_RUNTIME) + " ASAN_OPTIONS=detect_leaks=0";
    }
    return RunCommand(env + " " + ShellQuote(Tool()) + " --module " + ShellQuote(KS_FIPS_MODULE) + " " + args +
                          " 2>&1",
                      status);
  }

  std::string dir_, dbdir_, id_;
};

TEST_F(FipsModuleTest, ExportsOnlyGetFunctionList) {
  int st = -1;
  const std::string out = RunCommand("nm -D --defined-only " + ShellQuote(KS_FIPS_MODULE), &st);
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

// Loaded as an application loads it: one slot, ID 3, whose first session
// has handle 0x40000001; private objects only after a login with the PIN.
TEST_F(FipsModuleTest, LoadedModuleOffersSlotThreeBehindTheLogin) {
  void* lib = dlopen(KS_FIPS_MODULE, RTLD_NOW | RTLD_LOCAL);  // never unloaded: its memory stays reachable
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  CK_FUNCTION_LIST_PTR fl = nullptr;
  ASSERT_EQ(get(&fl), CKR_OK);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  ASSERT_EQ(fl->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 3u);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(s, 0x40000001u);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(fl->C_FindObjectsInit(s, &t, 1), CKR_USER_NOT_LOGGED_IN);
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl->C_SignInit(s, &sha1Rsa, 0x90000001), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(fl->C_Login(s, CKU_USER, Pin(""), 0), CKR_PIN_INCORRECT);
  ASSERT_EQ(fl->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  ASSERT_EQ(fl->C_FindObjectsInit(s, &t, 1), CKR_OK);
  CK_OBJECT_HANDLE h[4];
  ASSERT_EQ(fl->C_FindObjects(s, h, 4, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(fl->C_FindObjectsFinal(s), CKR_OK);
  CK_BYTE message[] = "signed on slot 3", signature[128];
  CK_ULONG len = sizeof signature;
  ASSERT_EQ(fl->C_SignInit(s, &sha1Rsa, h[0]), CKR_OK);
  EXPECT_EQ(fl->C_Sign(s, message, sizeof message - 1, signature, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(fl->C_Finalize(nullptr), CKR_OK);
}

// ------------------------------------------------------------ pkcs11-tool

class FipsModuleToolTest : public FipsModuleTest {
 protected:
  void SetUp() override {
    if (Tool().empty()) GTEST_SKIP() << "pkcs11-tool (Debian opensc) is not installed";
    FipsModuleTest::SetUp();
  }
};

TEST_F(FipsModuleToolTest, ListsOneSlotAndItsMechanismsWithoutLogin) {
  int st = -1;
  std::string out = RunTool("-L", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Available slots:"), std::string::npos) << out;
  EXPECT_NE(out.find("(0x3)"), std::string::npos) << out;
  EXPECT_EQ(out.find("(0x1)"), std::string::npos) << out;
  EXPECT_EQ(out.find("(0x2)"), std::string::npos) << out;
  EXPECT_NE(out.find("Kestrane Internal FIPS-140-1 Cryptographic Services"), std::string::npos) << out;
  EXPECT_NE(out.find("login required"), std::string::npos) << out;

  out = RunTool("-M", &st);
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
  EXPECT_EQ(count, 84u) << out;
}

// Private objects are refused with CKR_USER_NOT_LOGGED_IN, and signatures
// are not made, until the user logs in with the PIN; then both work, and
// OpenSSL accepts the signature.
TEST_F(FipsModuleToolTest, OperationsNeedTheLogin) {
  int st = -1;
  std::string out = RunTool("--list-objects --type privkey", &st);
  EXPECT_NE(out.find("CKR_USER_NOT_LOGGED_IN"), std::string::npos) << out;
  EXPECT_EQ(out.find(id_), std::string::npos) << out;
  out = RunTool("--login --pin 1234 --list-objects --type privkey", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
  EXPECT_NE(out.find(id_), std::string::npos) << out;
  out = RunTool("--login --pin 9999 --list-objects --type privkey", &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;

  const std::string data = dir_ + "/data", sig = dir_ + "/sig";
  RunCommand("printf 'signed on slot 3' > " + ShellQuote(data), &st);
  ASSERT_EQ(st, 0);
  // The tool logs in by itself before a signature (the token says a login
  // is required): without a PIN it gets no signature.
  out = RunTool("--pin '' --sign -m SHA1-RSA-PKCS --id " + id_ + " -i " + ShellQuote(data) + " -o " +
                    ShellQuote(sig) + " </dev/null",
                &st);
  EXPECT_NE(st, 0) << out;
  struct stat none {};
  EXPECT_TRUE(stat(sig.c_str(), &none) != 0 || none.st_size == 0) << out;
  out = RunTool("--login --pin 1234 --sign -m SHA1-RSA-PKCS --id " + id_ + " -i " + ShellQuote(data) + " -o " +
                    ShellQuote(sig),
                &st);
  ASSERT_EQ(st, 0) << out;
  out = RunCommand("openssl dgst -sha1 -verify " + ShellQuote(dir_ + "/rsa.pub.pem") + " -signature " +
                       ShellQuote(sig) + " " + ShellQuote(data) + " 2>&1",
                   &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

}  // namespace
