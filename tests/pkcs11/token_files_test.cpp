// The token over key databases that are not new: one that holds keys but no
// password-check record (a damaged or foreign file, or one a crash of an
// earlier build left half-written) is never taken for a new token. The
// empty-PIN security-officer login and C_InitPIN, which give a new token
// its first PIN, stay closed on it, and the file is left as it was. A
// process whose PIN another process changed stores no key under the old
// one, and a database where an earlier build did is mended by changing the
// PIN back. Each case is a new process that loads the module (a fresh
// token), as an outside application would.
#include <dlfcn.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/acl.h"
#include "tests/support/confined.h"
#include "tests/support/directory.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

constexpr CK_SLOT_ID kKeySlot = 2;

// A token key pair, RSA-512 (the keys need only exist and sign), with the
// label on both keys: the answer of C_GenerateKeyPair.
CK_RV GenerateKeyPair(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE s, const std::string& label) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 512;
  CK_BYTE exponent[] = {1, 0, 1};
  auto* text = const_cast<char*>(label.data());
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_LABEL, text, label.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_SIGN, &yes, sizeof yes},
                         {CKA_LABEL, text, label.size()}};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  return fl->C_GenerateKeyPair(s, &mechanism, pub, 4, priv, 4, &hPub, &hPriv);
}

// The labels of the private keys a session lists, each with whether it
// signs (CKM_RSA_PKCS; keys of other types are listed as not signing).
std::map<std::string, bool> PrivateKeys(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE s) {
  std::map<std::string, bool> out;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  std::vector<CK_OBJECT_HANDLE> found;
  if (fl->C_FindObjectsInit(s, &t, 1) != CKR_OK) return {{"(the search failed)", false}};
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while (fl->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) found.insert(found.end(), h, h + n);
  fl->C_FindObjectsFinal(s);
  for (CK_OBJECT_HANDLE key : found) {
    char label[128];
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    const std::string name = fl->C_GetAttributeValue(s, key, &a, 1) == CKR_OK ? std::string(label, a.ulValueLen) : "?";
    CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[20] = {1, 2, 3};
    CK_BYTE signature[512];
    CK_ULONG len = sizeof signature;
    out[name] = fl->C_SignInit(s, &sign, key) == CKR_OK && fl->C_Sign(s, data, sizeof data, signature, &len) == CKR_OK;
  }
  return out;
}

// Prints the keys (in the child, for the test's log) and tells whether
// they are the ones expected.
bool KeysAre(const std::map<std::string, bool>& keys, const std::map<std::string, bool>& expected) {
  if (keys == expected) return true;
  for (const auto& [label, signs] : keys) {
    std::fprintf(stderr, "listed: %s%s\n", label.c_str(), signs ? " (signs)" : "");
  }
  return false;
}

// The module loaded in this process (a child of the test) over `dir`.
CK_FUNCTION_LIST_PTR LoadModule(const std::string& dir) { return ks::tokentest::LoadModule(KS_TOKEN_MODULE, dir); }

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
      CK_FUNCTION_LIST_PTR fl = LoadModule(dir_);
      _exit(fl == nullptr ? 100 : body(fl));
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
};

// A read-write session of a new process, logged in with the PIN: 0, else
// the step that failed (1 the session, 2 the login).
int OpenAndLogIn(CK_FUNCTION_LIST_PTR fl, const char* pin, CK_SESSION_HANDLE* s) {
  if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) != CKR_OK) return 1;
  return fl->C_Login(*s, CKU_USER, Pin(pin), std::strlen(pin)) == CKR_OK ? 0 : 2;
}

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

// A process logged in with the PIN goes on making keys while another
// process changes the PIN. Its next key is refused (CKR_USER_NOT_LOGGED_IN:
// its login ended when the PIN it gave stopped being the database's, and
// the slot is logged out), nothing is stored under the old PIN, and once
// it logs in with the new PIN its keys are stored again. A new process
// with the new PIN lists and signs with every key that was answered
// CKR_OK, and the PIN changes again.
TEST_F(TokenFiles, KeysMadeAfterAnotherProcessChangedThePinWaitForANewLogin) {
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(DbPath(), "1234"));
  int toWriter[2], fromWriter[2];
  ASSERT_EQ(pipe(toWriter), 0);
  ASSERT_EQ(pipe(fromWriter), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(toWriter[1]);
    close(fromWriter[0]);
    auto answer = [&](CK_ULONG v) {
      if (write(fromWriter[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(101);
    };
    CK_FUNCTION_LIST_PTR fl = LoadModule(dir_);
    if (fl == nullptr) _exit(100);
    CK_SESSION_HANDLE s = 0;
    answer(static_cast<CK_ULONG>(OpenAndLogIn(fl, "1234", &s)));
    answer(GenerateKeyPair(fl, s, "before the change"));
    char go = 0;
    if (read(toWriter[0], &go, 1) != 1) _exit(102);
    answer(GenerateKeyPair(fl, s, "after the change"));
    CK_SESSION_INFO info{};
    answer(fl->C_GetSessionInfo(s, &info) == CKR_OK ? info.state : ~CK_ULONG{0});
    answer(fl->C_Login(s, CKU_USER, Pin("5678"), 4));
    answer(GenerateKeyPair(fl, s, "logged in again"));
    _exit(0);
  }
  close(toWriter[0]);
  close(fromWriter[1]);
  auto next = [&] {
    CK_ULONG v = ~CK_ULONG{0};
    return read(fromWriter[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : ~CK_ULONG{0};
  };
  EXPECT_EQ(next(), 0u) << "login";
  EXPECT_EQ(next(), CKR_OK) << "the key made before the change";
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_SESSION_HANDLE s = 0;
              if (int failed = OpenAndLogIn(fl, "1234", &s)) return failed;
              return fl->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4) == CKR_OK ? 0 : 3;
            }),
            0);
  ASSERT_EQ(write(toWriter[1], "x", 1), 1);
  EXPECT_EQ(next(), CKR_USER_NOT_LOGGED_IN) << "the key made after the change";
  EXPECT_EQ(next(), CKS_RW_PUBLIC_SESSION) << "the session's state";
  EXPECT_EQ(next(), CKR_OK) << "the login with the new PIN";
  EXPECT_EQ(next(), CKR_OK) << "the key made after it";
  close(toWriter[1]);
  close(fromWriter[0]);
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_SESSION_HANDLE s = 0;
              if (int failed = OpenAndLogIn(fl, "5678", &s)) return failed;
              if (!KeysAre(PrivateKeys(fl, s), {{"before the change", true}, {"logged in again", true}})) return 3;
              return fl->C_SetPIN(s, Pin("5678"), 4, Pin("9999"), 4) == CKR_OK ? 0 : 4;
            }),
            0);
}

// A database an earlier build left with a key under the PIN before the
// last change: a change from the right PIN is not answered as a wrong PIN
// but as a failure (CKR_FUNCTION_FAILED) and writes nothing; changing the
// PIN back to the one that key was stored under takes it along, and from
// there the PIN changes as always, every key with it.
TEST_F(TokenFiles, APinChangeOverAKeyUnderAnotherPinSaysSoAndChangingBackMendsIt) {
  const std::string keys = std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/";
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithAStrayKey(DbPath(), "2222", "1234", keys + "rsa1024.p8.der",
                                                    keys + "dsa1024.p8.der"));
  const auto damaged = ks::keydbtest::Dump(DbPath());
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_SESSION_HANDLE s = 0;
              if (int failed = OpenAndLogIn(fl, "1234", &s)) return failed;
              if (fl->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4) != CKR_FUNCTION_FAILED) return 3;
              return fl->C_SetPIN(s, Pin("4321"), 4, Pin("5678"), 4) == CKR_PIN_INCORRECT ? 0 : 4;
            }),
            0);
  EXPECT_EQ(ks::keydbtest::Dump(DbPath()), damaged) << "a refused change wrote the file";
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_SESSION_HANDLE s = 0;
              if (int failed = OpenAndLogIn(fl, "1234", &s)) return failed;
              if (fl->C_SetPIN(s, Pin("1234"), 4, Pin("2222"), 4) != CKR_OK) return 3;
              return fl->C_SetPIN(s, Pin("2222"), 4, Pin("5678"), 4) == CKR_OK ? 0 : 4;
            }),
            0);
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
              CK_SESSION_HANDLE s = 0;
              if (int failed = OpenAndLogIn(fl, "5678", &s)) return failed;
              return KeysAre(PrivateKeys(fl, s), {{"kept", false}, {"stray", true}}) ? 0 : 3;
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
        if (rv != CKR_TOKEN_WRITE_PROTECTED) return rv == CKR_OK ? 3 : 4;
        // A PIN change, with the right PIN, is refused the same way: not
        // as a wrong PIN.
        const CK_RV pin = fl->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4);
        return pin == CKR_TOKEN_WRITE_PROTECTED ? 0 : 5;
      },
      root ? &writer : nullptr);
  RunCommand("chmod 700 " + ShellQuote(dir_));
  EXPECT_EQ(status, 0) << "3: the key was kept; 4: another answer; 5: the PIN change answered otherwise";
  EXPECT_TRUE(ks::keydbtest::ReadBytes(DbPath()) == before);
}

// Generates a token key pair (RSA-512) in a logged-in session of a new
// process: the answer of C_GenerateKeyPair, or a number over 1000 for the
// step before it that failed.
CK_RV GenerateWithPin(CK_FUNCTION_LIST_PTR fl, const char* pin, const std::string& label) {
  CK_SESSION_HANDLE s = 0;
  if (const int failed = OpenAndLogIn(fl, pin, &s)) return 1000 + failed;
  return GenerateKeyPair(fl, s, label);
}

// A key stored lets into the token exactly whom the files let in: a user
// an ACL names keeps the token (root stores; the files are bin's, 0600,
// with daemon named), and files of root's that a set-up script laid out
// for a group (root:daemon 0660 in a directory root:daemon 0770) take the
// keys of that group's members, who keep their way in.
TEST_F(TokenFiles, AKeyStoredKeepsTheTokenOpenToWhomTheFilesLetIn) {
  ks::testing::FileUsers users;
  if (const std::string why = ks::testing::FindFileUsers(&users); !why.empty()) GTEST_SKIP() << why;
  const ks::testing::SystemUser &daemonUser = users.owner, &binUser = users.writer;
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(DbPath(), "1234"));
  ASSERT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR) { return 0; }), 0) << "the token's certificate database";
  const std::string files = ShellQuote(dir_) + "/*";
  auto keys = [&](const ks::testing::SystemUser* as, const std::map<std::string, bool>& expected) {
    return InNewProcess(
        [&](CK_FUNCTION_LIST_PTR fl) {
          CK_SESSION_HANDLE s = 0;
          if (const int failed = OpenAndLogIn(fl, "1234", &s)) return failed;
          return KeysAre(PrivateKeys(fl, s), expected) ? 0 : 3;
        },
        as);
  };

  // daemon, named in the files' ACL.
  RunCommand("chmod 755 " + ShellQuote(dir_) + " && chown " + std::to_string(binUser.uid) + ":" +
             std::to_string(binUser.gid) + " " + files + " && chmod 600 " + files);
  const std::string names = RunCommand("ls -A " + ShellQuote(dir_));
  for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    if (!ks::testing::SetAcl(dir_ + "/" + names.substr(at, end - at), ks::testing::kAccessAcl,
                             "u::rw,u:" + std::to_string(daemonUser.uid) + ":rw,g::,m::rw,o::")) {
      GTEST_SKIP() << "the file system of " << dir_ << " keeps no ACLs: " << std::strerror(errno);
    }
  }
  EXPECT_EQ(keys(&daemonUser, {}), 0) << "daemon, before";
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) { return GenerateWithPin(fl, "1234", "root's") == CKR_OK ? 0 : 1; }),
            0);
  EXPECT_EQ(keys(&daemonUser, {{"root's", true}}), 0) << "daemon is locked out (2: the login)";
  EXPECT_EQ(keys(&binUser, {{"root's", true}}), 0) << "bin is locked out";
  EXPECT_NE(keys(&users.outsider, {{"root's", true}}), 0) << "nobody got in";

  // Files of root's for the group daemon; bin, a member, stores a key.
  RunCommand("rm -f " + files);
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(DbPath(), "1234"));
  ASSERT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR) { return 0; }), 0);
  RunCommand("chown 0:" + std::to_string(daemonUser.gid) + " " + ShellQuote(dir_) + " " + files + " && chmod 770 " +
             ShellQuote(dir_) + " && chmod 660 " + files);
  const ks::testing::SystemUser binOfDaemon{"bin", binUser.uid, daemonUser.gid};
  EXPECT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR fl) { return GenerateWithPin(fl, "1234", "bin's") == CKR_OK ? 0 : 1; },
                         &binOfDaemon),
            0)
      << "refused (CKR_TOKEN_WRITE_PROTECTED before)";
  EXPECT_EQ(keys(&daemonUser, {{"bin's", true}}), 0) << "the group's other members are locked out";
  EXPECT_NE(keys(&users.outsider, {{"bin's", true}}), 0) << "nobody got in";
  RunCommand("chown -R 0:0 " + ShellQuote(dir_) + " && chmod 700 " + ShellQuote(dir_));
}

// A key database mounted on its own (`mount --bind` of one file, as a
// container is given one) cannot be replaced, and every change replaces
// it: the token answers a key it is asked to keep, and a PIN change, with
// CKR_TOKEN_WRITE_PROTECTED, not as if the device had failed; the file
// stays as it was. In a mount namespace of the test's own.
TEST_F(TokenFiles, AKeyFileMountedOnItsOwnIsWriteProtected) {
  const std::string source = dir_ + "/mounted-key3.db";
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(source, "1234"));
  ASSERT_EQ(InNewProcess([](CK_FUNCTION_LIST_PTR) { return 0; }), 0) << "the token's certificate database";
  RunCommand("rm -f " + ShellQuote(DbPath()) + " && touch " + ShellQuote(DbPath()));
  const Bytes before = ks::keydbtest::ReadBytes(source);
  std::string why;
  const int status = ks::testing::RunInOwnMounts(
      [&] {
        if (mount(source.c_str(), DbPath().c_str(), nullptr, MS_BIND, nullptr) != 0) return ks::testing::kNotConfined;
        return InNewProcess([](CK_FUNCTION_LIST_PTR fl) {
          CK_SESSION_HANDLE s = 0;
          if (OpenAndLogIn(fl, "1234", &s) != 0) return 5;
          const CK_RV rv = GenerateKeyPair(fl, s, "refused");
          if (rv != CKR_TOKEN_WRITE_PROTECTED) return rv == CKR_OK ? 3 : 4;
          return fl->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4) == CKR_TOKEN_WRITE_PROTECTED ? 0 : 6;
        });
      },
      &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << "no mount namespace with a file mounted on a file: " << why;
  EXPECT_EQ(status, 0) << "5: no login; 3: the key was kept; 4: another answer (CKR_DEVICE_ERROR before); 6: the PIN "
                          "change answered otherwise";
  EXPECT_TRUE(ks::keydbtest::ReadBytes(source) == before);
}

}  // namespace
