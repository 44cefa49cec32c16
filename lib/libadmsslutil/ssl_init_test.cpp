// SSL start-up: database names under the server root, the start-up's
// decisions and failure paths, the module database, the export policy and
// the UCS-4/UTF-8 hook (against iconv).
#include "lib/libadmsslutil/ssl_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap/libraries/libssldap/ldapssl.h"
#include "lib/libadmsslutil/password.h"
#include "platform/adminutil/pset.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string Take(char* text) {
  std::string s = text ? text : "(null)";
  PORT_Free(text);
  return s;
}

std::string Mode(const std::string& path) {
  return RunCommand("stat -c %a " + ShellQuote(path) + " 2>&1");
}

TEST(DatabaseNames, UnderTheServerRoot) {
  struct Case {
    const char* root;  // HALCYTE_ROOT, null: unset
    bool cert;         // getCertDBName, else getKeyDBName
    const char* name;
    int version;
    const char* expected;
  } cases[] = {
      {"/srv", true, "vevad-izav", 7, "/srv/alias/vevad-izav-cert7.db"},
      {"/srv", true, "vevad-izav", 5, "/srv/alias/vevad-izav-cert5.db"},
      {"/srv", false, "vevad-izav", 3, "/srv/alias/vevad-izav-key3.db"},
      {"/srv", false, "vevad-izav", 2, "/srv/alias/vevad-izav-key2.db"},
      // A full path is used as it stands, under the root or elsewhere.
      {"/srv", true, "/srv/alias/mine-cert7.db", 7, "/srv/alias/mine-cert7.db"},
      {"/srv", true, "/var/db/other.db", 7, "/var/db/other.db"},
      // Without a root the certificate name is the name; the key name is none.
      {nullptr, true, "vevad-izav", 7, "vevad-izav"},
      {nullptr, false, "vevad-izav", 3, "(null)"},
  };
  for (const Case& c : cases) {
    ScopedEnv root("HALCYTE_ROOT", c.root);
    void* arg = const_cast<char*>(c.name);
    const std::string got = Take(c.cert ? getCertDBName(arg, c.version) : getKeyDBName(arg, c.version));
    EXPECT_EQ(got, c.expected) << (c.root ? c.root : "-") << " " << c.name << " " << c.version;
  }
  EXPECT_EQ(getCertDBName(nullptr, 7), nullptr);
}

TEST(Policy, StopsAtTheFirstFailingRow) {
  static std::vector<ks::admsslutil::PolicyRow> applied;
  applied.clear();
  const ks::admsslutil::PolicyRow rows[] = {{0xFF01, 0}, {0x0004, 2}, {0x000A, 2}, {0x001C, 1}};
  auto failThird = [](long which, int policy) -> int {
    if (applied.size() == 2) return -1;
    applied.push_back({which, policy});
    return 0;
  };
  EXPECT_EQ(ks::admsslutil::InstallPolicy(rows, failThird), -1);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].cipher, 0xFF01);
  EXPECT_EQ(applied[1].cipher, 0x0004);
  EXPECT_EQ(applied[1].policy, 2);

  // The real table: 18 rows, every one accepted by the SSL engine; triple
  // DES for SSL 2.0 (kind 7) is not allowed, so the result is not domestic.
  EXPECT_EQ(ks::admsslutil::PolicyTable().size(), 18u);
  EXPECT_EQ(SSLPLCY_Install(), 0);
  EXPECT_EQ(SSL_IsDomestic(), 0);
  // An unknown SSL 3.0 suite in third place fails through the engine too.
  const ks::admsslutil::PolicyRow bad[] = {{0x0001, 1}, {0x0003, 1}, {0x7777, 1}};
  EXPECT_EQ(ks::admsslutil::InstallPolicy(bad, SSL_SetPolicy), -1);
}

// The UCS-4 hook agrees with iconv's UCS-4BE both ways.
TEST(Ucs4Hook, AgreesWithIconv) {
  ks::testing::TempDir dir;
  const std::vector<std::string> texts = {
      "",
      "plain ASCII",
      "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87",             // Latin-1, euro sign, CJK
      "\xF0\x9F\x98\x80 and \xF0\x90\x8D\x88",                           // U+1F600, U+10348
      "\xF4\x8F\xBF\xBD\xEF\xBF\xBD\x7F",                                // U+10FFFD, U+FFFD, DEL
  };
  for (const std::string& text : texts) {
    std::ofstream(dir.File("in.txt"), std::ios::binary) << text;
    int status = -1;
    const std::string want = RunCommand("iconv -f UTF-8 -t UCS-4BE " + ShellQuote(dir.File("in.txt")), &status);
    ASSERT_EQ(status, 0);

    std::vector<unsigned char> in(text.begin(), text.end());
    std::vector<unsigned char> out(4 * text.size() + 8);
    unsigned len = 99;
    ASSERT_TRUE(LQ_nlsConvertUCS4UTF8(PR_TRUE, in.data(), in.size(), out.data(), out.size(), &len))
        << "[" << text << "]";
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), want) << text;

    std::vector<unsigned char> back(text.size() + 8);
    std::vector<unsigned char> ucs4(want.begin(), want.end());
    ASSERT_TRUE(LQ_nlsConvertUCS4UTF8(PR_FALSE, ucs4.data(), ucs4.size(), back.data(), back.size(), &len));
    EXPECT_EQ(std::string(back.begin(), back.begin() + len), text);
  }
  // No room for the whole result is a failure, not a cut text.
  unsigned char in[] = "abcdef";
  unsigned char out[8];
  unsigned len = 0;
  EXPECT_FALSE(LQ_nlsConvertUCS4UTF8(PR_TRUE, in, 6, out, sizeof out, &len));
}

// The UCS-2 hook converts BMPString content (UCS-2BE) both ways.
TEST(Ucs2Hook, ConvertsBothWays) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", ""},
      {"Anna", std::string("\0A\0n\0n\0a", 8)},
      {"Caf\xC3\xA9 \xE4\xB8\xAD", std::string("\0C\0a\0f\0\xE9\0 \x4E\x2D", 12)},
  };
  for (const auto& [text, ucs2] : texts) {
    std::vector<unsigned char> in(ucs2.begin(), ucs2.end());
    std::vector<unsigned char> out(3 * ucs2.size() / 2 + 8);
    unsigned len = 99;
    ASSERT_TRUE(LQ_nlsConvertUCS2UTF8(PR_FALSE, in.data(), in.size(), out.data(), out.size(), &len)) << text;
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), text);
    std::vector<unsigned char> utf8(text.begin(), text.end());
    std::vector<unsigned char> back(2 * text.size() + 8);
    ASSERT_TRUE(LQ_nlsConvertUCS2UTF8(PR_TRUE, utf8.data(), utf8.size(), back.data(), back.size(), &len)) << text;
    EXPECT_EQ(std::string(back.begin(), back.begin() + len), ucs2);
  }
}

// A server root with the administration server's configuration directory.
class SslStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    confdir_ = root_.path() + "/vevad-izav/config";
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(confdir_) + " " + ShellQuote(root_.path() + "/alias") +
                         " && echo ok"),
              "ok\n");
    // The databases of the installation, empty.
    CERTCertDBHandle cert_db{};
    std::string cert = root_.path() + "/alias/vevad-izav-cert7.db";
    ASSERT_EQ(CERT_OpenCertDBFilename(&cert_db, cert.data(), PR_FALSE), SEC_SUCCESS);
    CERT_CloseCertDB(&cert_db);
    KeyDbHandle* key_db = SECKEY_OpenKeyDBFilename((root_.path() + "/alias/vevad-izav-key3.db").c_str(), PR_FALSE);
    ASSERT_NE(key_db, nullptr);
    SECKEY_CloseKeyDB(key_db);
  }
  void TearDown() override {
    ks::admsslutil::ShutdownSsl();
    SECMOD_Shutdown();
  }

  void WriteAdmConf(const std::string& lines) const {
    std::ofstream(confdir_ + "/adm.conf") << "sie: cn=vevad-izav, o=KestraneRoot\nsiepid: secret\n" << lines;
  }
  // The files of the server root, one per line, sorted.
  std::string Files() const {
    return RunCommand("cd " + ShellQuote(root_.path()) + " && find . -type f | sort");
  }
  int Init() {
    int err = 0;
    std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(admldapBuildInfo(confdir_.c_str(), &err),
                                                               destroyAdmldap);
    EXPECT_NE(info, nullptr) << err;
    return ADMSSL_Init(info.get(), confdir_.c_str());
  }
  std::string DbLines() const {
    return "certDBFile: vevad-izav\nkeyDBFile: " + root_.path() + "/alias/vevad-izav-key3.db\n";
  }

  ks::testing::TempDir root_;
  std::string confdir_;
  ScopedEnv env_{"HALCYTE_ROOT", root_.path().c_str()};
};

TEST_F(SslStartTest, WithoutSslNothingIsOpened) {
  const std::string before = Files();
  struct Case {
    const char* conf;
  } cases[] = {
      {"ldapurl: ldap://localhost:389/o=KestraneRoot\n"},
      // The HTTPS switch is no reason to reach the directory over SSL.
      {"ldapurl: ldap://localhost:389/o=KestraneRoot\nsecurity: on\n"},
      {"ldapurl: ldap://localhost:389/o=KestraneRoot\nuserDirectory: ldap://users.example:389/o=U\n"},
  };
  for (const Case& c : cases) {
    WriteAdmConf(c.conf + DbLines());
    EXPECT_EQ(Init(), 0) << c.conf;
    EXPECT_EQ(Files(), before + "./vevad-izav/config/adm.conf\n") << c.conf;
    EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
    EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);
    EXPECT_EQ(ADMSSL_InitSimple(), 0) << c.conf;
  }
}

TEST_F(SslStartTest, MissingOrBadDatabasesFailAndCloseWhatWasOpened) {
  const std::string key = "keyDBFile: " + root_.path() + "/alias/vevad-izav-key3.db\n";
  struct Case {
    std::string conf;
    const char* why;
    int simple;  // ADMSSL_InitSimple: only the configuration directory counts
  } cases[] = {
      {"ldapurl: ldaps://localhost/o=KestraneRoot\n" + key, "no certificate database", -1},
      {"ldapurl: ldaps://localhost/o=KestraneRoot\ncertDBFile: vevad-izav\n", "no key database", -1},
      // The user directory alone asks for SSL.
      {"ldapurl: ldap://localhost/o=KestraneRoot\nuserDirectory: ldaps://u.example/o=U\n", "no files at all", 0},
      {"ldapurl: ldap://localhost/o=KestraneRoot\nuserDirectory: LDAPS://u.example/o=U\n", "scheme in capitals", 0},
      // The certificate database opens, the key database cannot be made.
      {"ldapurl: ldaps://localhost/o=KestraneRoot\ncertDBFile: vevad-izav\nkeyDBFile: " + root_.path() +
           "/missing/dir/key3.db\n",
       "key database in a missing directory", -1},
      {"ldapurl: ldaps://localhost/o=KestraneRoot\ncertDBFile: /nonexistent/dir/cert7.db\n" + key,
       "certificate database in a missing directory", -1},
  };
  for (const Case& c : cases) {
    WriteAdmConf(c.conf);
    EXPECT_EQ(Init(), -1) << c.why;
    EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr) << c.why;
    EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr) << c.why;
    EXPECT_EQ(ADMSSL_InitSimple(), c.simple) << c.why;
    EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr) << c.why;
  }
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ADMSSL_Init(info, nullptr), -1);
  destroyAdmldap(info);
}

TEST_F(SslStartTest, StartsWithTheDatabasesAndAModuleDatabaseOfMode0644) {
  WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + DbLines());
  ASSERT_EQ(Init(), 0);
  EXPECT_NE(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_NE(SECKEY_GetDefaultKeyDB(), nullptr);
  // The certificate database by its short name under the root, the key
  // database by its full name, the module database in the configuration
  // directory.
  EXPECT_EQ(Files(),
            "./alias/vevad-izav-cert7.db\n./alias/vevad-izav-key3.db\n./vevad-izav/config/adm.conf\n"
            "./vevad-izav/config/secmod.db\n");
  EXPECT_EQ(Mode(confdir_ + "/secmod.db"), "644\n");
  EXPECT_EQ(Mode(root_.path() + "/alias/vevad-izav-key3.db"), "600\n");
  // The key-storage token carries the configured label.
  PK11SlotInfo* slot = PK11_FindSlotByName("internal (software)");
  EXPECT_NE(slot, nullptr);
  if (slot) PK11_FreeSlot(slot);

  // Once started, a second call changes nothing.
  EXPECT_EQ(ADMSSL_InitSimple(), 0);

  // After shutting down the start-up runs again from the same files.
  ks::admsslutil::ShutdownSsl();
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);
  EXPECT_EQ(ADMSSL_InitSimple(), 0);
  EXPECT_NE(CERT_GetDefaultCertDB(), nullptr);
}

// A database name that leads nowhere (a typo, a file not made yet) fails the
// start-up with a line naming the file looked for; no new, empty database
// is made in its place.
TEST_F(SslStartTest, AMissingDatabaseIsNamedAndNotMade) {
  const std::string alias = root_.path() + "/alias/";
  const std::string key = "keyDBFile: " + alias + "vevad-izav-key3.db\n";
  struct Case {
    std::string conf;
    std::string missing;  // the file named
    const char* what;
  } cases[] = {
      {"certDBFile: vevad-izab\n" + key, alias + "vevad-izab-cert7.db", "certificate"},
      {"certDBFile: " + alias + "other-cert7.db\n" + key, alias + "other-cert7.db", "certificate"},
      {"certDBFile: vevad-izav\nkeyDBFile: " + alias + "vevad-izab-key3.db\n", alias + "vevad-izab-key3.db", "key"},
  };
  WriteAdmConf("");
  const std::string before = Files();
  for (const Case& c : cases) {
    WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + c.conf);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(), -1) << c.conf;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("Security Initialization: the ") + c.what + " database " + c.missing +
                        " does not exist\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(Files(), before) << c.conf;
    EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
    EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);
  }
}

// Without $HALCYTE_ROOT (ks-admin starts without it) a short certificate
// database name is found under the server root above the configuration
// directory, never in the working directory.
TEST_F(SslStartTest, AShortNameWithoutTheRootVariableIsFoundUnderTheServerRoot) {
  ScopedEnv no_root("HALCYTE_ROOT", nullptr);
  ks::testing::TempDir cwd;
  const std::string was = RunCommand("pwd | tr -d '\\n'");
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + DbLines());
  const std::string before = Files();
  const int rv = Init();
  EXPECT_EQ(::chdir(was.c_str()), 0);
  EXPECT_EQ(rv, 0);
  EXPECT_NE(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(Files(), before + "./vevad-izav/config/secmod.db\n");
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(cwd.path())), "") << "made in the working directory";
}

// Secure property sets and directory connections are possible exactly
// while the start-up has succeeded.
TEST_F(SslStartTest, TheSecureLdapOpenerIsInstalledOnlyByASuccessfulStartUp) {
  using ks::adminutil::GetSecureLdapOpener;
  WriteAdmConf("ldapurl: ldap://localhost:389/o=KestraneRoot\n" + DbLines());
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(GetSecureLdapOpener(), nullptr) << "SSL not needed";
  WriteAdmConf("ldapurl: ldaps://localhost/o=KestraneRoot\ncertDBFile: vevad-izav\n");
  EXPECT_EQ(Init(), -1);
  EXPECT_EQ(GetSecureLdapOpener(), nullptr) << "failed start-up";
  WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + DbLines());
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(GetSecureLdapOpener(), ks::ssldap::OpenSecureLdap);
  ks::admsslutil::ShutdownSsl();
  EXPECT_EQ(GetSecureLdapOpener(), nullptr) << "after shutting down";
}

// A policy row the SSL engine refuses fails the start-up after the modules
// were loaded: everything opened is closed again, and a later start-up with
// the real table succeeds.
TEST_F(SslStartTest, APolicyFailureClosesWhatWasOpened) {
  WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + DbLines());
  const ks::admsslutil::PolicyRow bad[] = {{0x0001, 1}, {0x0003, 1}, {0x7777, 1}};
  ks::admsslutil::UsePolicyTable(bad);
  EXPECT_EQ(Init(), -1);
  ks::admsslutil::UsePolicyTable({});
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);
  EXPECT_EQ(SECMOD_GetDefaultModuleList(), nullptr);
  EXPECT_EQ(Init(), 0);
  EXPECT_NE(SECMOD_GetDefaultModuleList(), nullptr);
}

// The PIN callback is installed with the configuration directory's
// "custom.conf": a login to the key token after the start-up takes the PIN
// from the PIN file that file names, without any prompt.
TEST_F(SslStartTest, TheKeyTokenLogsInFromThePinFileOfCustomConf) {
  const std::string key_db = root_.path() + "/alias/vevad-izav-key3.db";
  const char* pin = "start-up-pin-1";
  {
    // A key database with a password, made by an earlier run.
    KeyDbHandle* db = SECKEY_OpenKeyDBFilename(key_db.c_str(), PR_FALSE);
    ASSERT_NE(db, nullptr);
    SECKEY_SetDefaultKeyDB(db);
    ks::testing::TempDir scratch;
    ASSERT_EQ(SECMOD_init(scratch.File("secmod.db").c_str()), SEC_SUCCESS);
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(PK11_InitPin(slot, "", ""), SEC_SUCCESS);
    ASSERT_EQ(PK11_ChangePW(slot, "", pin), SEC_SUCCESS);
    PK11_FreeSlot(slot);
    SECMOD_Shutdown();
    SECKEY_CloseKeyDB(db);
  }
  WriteAdmConf("ldapurl: ldaps://localhost:1636/o=KestraneRoot\n" + DbLines());
  std::ofstream(confdir_ + "/custom.conf") << "pinFile: " << confdir_ << "/pin.txt\n";
  ASSERT_EQ(Init(), 0);

  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(PK11_NeedLogin(slot));
  const std::string token = PK11_GetTokenName(slot);
  EXPECT_EQ(token.substr(0, 19), "internal (software)");
  {
    std::ofstream(confdir_ + "/pin.txt") << token << ":" << pin << "\n";
  }
  ASSERT_EQ(chmod((confdir_ + "/pin.txt").c_str(), 0600), 0);
  ks::admsslutil::ResetRememberedToken();
  // Standard input gives nothing: only the PIN file can answer.
  ScopedEnv no_fd("WD_PIPE_FD", nullptr);
  EXPECT_EQ(PK11_Authenticate(slot, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_TRUE(PK11_IsLoggedIn(slot));
  PK11_FreeSlot(slot);
}

TEST_F(SslStartTest, ModuleDatabaseModeBecomes0644) {
  const std::string db = confdir_ + "/secmod.db";
  for (const char* mode : {"600", "664", "400"}) {
    ASSERT_EQ(SECMOD_init(db.c_str()), SEC_SUCCESS);  // creates it 0600 the first time
    SECMOD_Shutdown();
    ASSERT_EQ(RunCommand(std::string("chmod ") + mode + " " + ShellQuote(db) + " && echo ok"), "ok\n");
    EXPECT_EQ(LQ_sslSecmodInit(db.c_str()), 0) << mode;
    EXPECT_EQ(Mode(db), "644\n") << mode;
    SECMOD_Shutdown();
  }
}

TEST_F(SslStartTest, ListedExternalModuleLoadsBesideTheInternalOne) {
  if (!ks::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  ks::testing::SoftHsm hsm;
  ASSERT_TRUE(hsm.InitToken("admin-token", "12345678", "87654321"));
  const std::string db = confdir_ + "/secmod.db";
  ASSERT_EQ(SECMOD_init(db.c_str()), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", ks::testing::SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  SECMOD_Shutdown();

  ASSERT_EQ(LQ_sslSecmodInit(db.c_str()), 0);
  std::vector<std::string> names;
  SECMOD_GetReadLock(SECMOD_GetDefaultModuleListLock());
  for (SECMODModuleListElement* e = SECMOD_GetDefaultModuleList(); e != nullptr; e = e->next) {
    names.push_back(e->module->commonName ? e->module->commonName : "");
    EXPECT_TRUE(e->module->loaded) << names.back();
  }
  SECMOD_ReleaseReadLock(SECMOD_GetDefaultModuleListLock());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kestrane Internal PKCS #11 Module", "SoftHSM"}));
  PK11SlotInfo* slot = PK11_FindSlotByName("admin-token");
  EXPECT_NE(slot, nullptr);
  if (slot) PK11_FreeSlot(slot);
  EXPECT_EQ(Mode(db), "644\n");
  SECMOD_Shutdown();  // SoftHSM2 must be finalised before its configuration goes
}

TEST(KeyDatabase, OpensByShortNameUnderTheRootAsTheDefault) {
  ks::testing::TempDir root;
  ScopedEnv env("HALCYTE_ROOT", root.path().c_str());
  KeyDbHandle* db = reinterpret_cast<KeyDbHandle*>(1);
  // No alias directory: nothing can be made, and no default is left.
  EXPECT_EQ(cmgOpenKeyDB("vevad-izav", &db), -1);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);

  ASSERT_EQ(RunCommand("mkdir " + ShellQuote(root.File("alias")) + " && echo ok"), "ok\n");
  ASSERT_EQ(cmgOpenKeyDB("vevad-izav", &db), 0);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), db);
  EXPECT_EQ(Mode(root.File("alias/vevad-izav-key3.db")), "600\n");
  SECKEY_CloseKeyDB(db);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);

  CERTCertDBHandle* cert = nullptr;
  ASSERT_EQ(cmgOpenCertDB("vevad-izav", &cert), 0);
  EXPECT_EQ(CERT_GetDefaultCertDB(), cert);
  EXPECT_EQ(Mode(root.File("alias/vevad-izav-cert7.db")), "600\n");
  cmgCloseCertDB(cert);
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
}

TEST(SslStartSimple, WithoutARootOrAdmConf) {
  {
    ScopedEnv root("HALCYTE_ROOT", nullptr);
    EXPECT_EQ(ADMSSL_InitSimple(), -1);
  }
  ks::testing::TempDir dir;
  ScopedEnv root("HALCYTE_ROOT", dir.path().c_str());
  EXPECT_EQ(ADMSSL_InitSimple(), -1);
  EXPECT_EQ(ADMSSL_Init(nullptr, dir.path().c_str()), -1);
}

}  // namespace
