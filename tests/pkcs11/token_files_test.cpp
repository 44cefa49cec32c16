// The token over key databases that are not new: one that holds keys but no
// password-check record (a damaged or foreign file, or one a crash of an
// earlier build left half-written) is never taken for a new token. The
// empty-PIN security-officer login and C_InitPIN, which give a new token
// its first PIN, stay closed on it, and the file is left as it was. Each
// case is a new process that loads the module (a fresh token), as an
// outside application would.
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/confined.h"
#include "tests/support/directory.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

constexpr CK_SLOT_ID kKeySlot = 2;

class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("token-files"); }
  void TearDown() override { RunCommand("rm -rf " + ShellQuote(dir_)); }
  std::string DbPath() const { return dir_ + "/test-key3.db"; }

  // Runs `body` in a new process with a fresh token of the module over the
  // directory's databases: 0 when everything it checked held, else the
  // number of the first check that failed.
  // As another user when `as` is given.
  int InNewProcess(const std::function<int(CK_FUNCTION_LIST_PTR)>& body,
                   const ks::testing::SystemUser* as = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
      if (as != nullptr && (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
                            setresuid(as->uid, as->uid, as->uid) != 0)) {
        _exit(101);
      }
      setenv("KS_TOKEN_DBDIR", dir_.c_str(), 1);
      void* lib = dlopen(KS_TOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
      auto get = lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
      CK_FUNCTION_LIST_PTR fl = nullptr;
      if (get == nullptr || get(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) _exit(100);
      _exit(body(fl));
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
};

// A database that holds a key but lost its password-check record: the
// token shows an initialised PIN that must be given, refuses the
// security-officer's empty PIN, the user's PIN (it cannot be checked) and
// C_InitPIN, and writes nothing.
TEST_F(TokenFiles, KeysWithoutAPasswordAreNoNewToken) {
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(DbPath(), "1234"));
  {
    // A key, stored under the PIN.
    ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename(DbPath().c_str(), PR_FALSE));
    ASSERT_NE(db, nullptr);
    ks::keydbtest::LowKey key =
        ks::keydbtest::LoadKey(std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/rsa1024.p8.der");
    ASSERT_NE(key, nullptr);
    ks::keydbtest::Item pw(SECKEY_HashPassword("1234", db->global_salt));
    Bytes pub = ks::keydbtest::PublicValue(key.get());
    SECItem pubItem = ks::keydbtest::AsItem(pub);
    char nickname[] = "the key";
    ASSERT_EQ(
        SECKEY_StoreKeyByPublicKey(db.get(), key.get(), &pubItem, nickname, ks::keydbtest::CopyPassword, pw.get()),
        SEC_SUCCESS);
  }
  {
    DB* db = dbopen(DbPath().c_str(), O_RDWR, 0600, DB_HASH, nullptr);
    ASSERT_NE(db, nullptr);
    DBT key{const_cast<char*>("password-check"), 14};
    ASSERT_EQ(db->del(db, &key, 0), 0);
    ASSERT_EQ(db->close(db), 0);
  }
  const auto before = ks::keydbtest::Dump(DbPath());

  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_TOKEN_INFO info{};
              if (fl->C_GetTokenInfo(kKeySlot, &info) != CKR_OK) return 1;
              if ((info.flags & CKF_USER_PIN_INITIALIZED) == 0 || (info.flags & CKF_LOGIN_REQUIRED) == 0) return 2;
              CK_SESSION_HANDLE s = 0;
              if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                return 3;
              }
              if (fl->C_Login(s, CKU_SO, Pin(""), 0) == CKR_OK) return 4;
              if (fl->C_Login(s, CKU_USER, Pin("1234"), 4) == CKR_OK) return 5;
              if (fl->C_Login(s, CKU_USER, Pin(""), 0) == CKR_OK) return 6;
              if (fl->C_InitPIN(s, Pin("9999"), 4) == CKR_OK) return 7;
              CK_SESSION_INFO si{};
              if (fl->C_GetSessionInfo(s, &si) != CKR_OK || si.state != CKS_RW_PUBLIC_SESSION) return 8;
              return 0;
            }),
            0);
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()), before) << "the token wrote the file";
}

// A new database (no password, no key) is a new token: the security
// officer logs in with the empty PIN and gives it its first PIN, once.
TEST_F(TokenFiles, ANewDatabaseGetsItsFirstPinOnce) {
  ASSERT_NE(ks::keydbtest::Handle(SECKEY_OpenKeyDBFilename(DbPath().c_str(), PR_FALSE)), nullptr);
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_TOKEN_INFO info{};
              if (fl->C_GetTokenInfo(kKeySlot, &info) != CKR_OK) return 1;
              if ((info.flags & CKF_USER_PIN_INITIALIZED) != 0) return 1;
              CK_SESSION_HANDLE s = 0;
              if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                return 2;
              }
              if (fl->C_Login(s, CKU_SO, Pin(""), 0) != CKR_OK) return 3;
              if (fl->C_InitPIN(s, Pin("1234"), 4) != CKR_OK) return 4;
              // Given once: the database has a password now.
              if (fl->C_InitPIN(s, Pin("5678"), 4) != CKR_DEVICE_ERROR) return 5;
              if (fl->C_Logout(s) != CKR_OK) return 6;
              if (fl->C_Login(s, CKU_SO, Pin(""), 0) == CKR_OK) return 7;
              return fl->C_Login(s, CKU_USER, Pin("1234"), 4) == CKR_OK ? 0 : 8;
            }),
            0);
}

// A token whose databases lie in a directory this process may not write
// (a change makes a new file beside the database) answers a key it is asked
// to keep with CKR_TOKEN_WRITE_PROTECTED, not as if the device had failed;
// the file stays as it was. As root, the token runs as nobody with the
// files its own in a directory of root's; otherwise the directory is made
// read-only.
TEST_F(TokenFiles, ADirectoryTheTokenMayNotWriteIsWriteProtected) {
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(DbPath(), "1234"));
  ASSERT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR) { return 0; }), 0) << "the token's certificate database";
  ks::testing::SystemUser writer{"", geteuid(), getegid()};
  const bool root = geteuid() == 0;
  if (root) {
    if (!ks::testing::FindUser("nobody", &writer)) GTEST_SKIP() << "needs the user nobody";
    RunCommand("chown nobody " + ShellQuote(dir_) + "/* && chmod 755 " + ShellQuote(dir_));
  } else {
    RunCommand("chmod 555 " + ShellQuote(dir_));
  }
  const Bytes before = ks::keydbtest::ReadBytes(DbPath());
  const int status = InNewProcess(
      [](CK_FUNCTION_LIST_PTR fl) {
        CK_SESSION_HANDLE s = 0;
        if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 1;
        if (fl->C_Login(s, CKU_USER, Pin("1234"), 4) != CKR_OK) return 2;
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}};
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        const CK_RV rv = fl->C_GenerateKeyPair(s, &gen, pub, 3, priv, 2, &pubKey, &privKey);
        return rv == CKR_TOKEN_WRITE_PROTECTED ? 0 : rv == CKR_OK ? 3 : 4;
      },
      root ? &writer : nullptr);
  RunCommand("chmod 700 " + ShellQuote(dir_));
  EXPECT_EQ(status, 0) << "3: the key was kept; 4: another answer";
  EXPECT_TRUE(ks::keydbtest::ReadBytes(DbPath()) == before);
}

}  // namespace
