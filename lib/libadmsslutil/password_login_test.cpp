// Logins through the PKCS #11 client layer with getPassword_cb installed:
// the built-in key token (its key database in a temporary directory) and a
// SoftHSM2 token loaded through the module database, answered by a PIN file
// and by a watchdog that is a real child process on two pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/libadmsslutil/password.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/errors.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::ShellQuote;
using ks::testing::SoftHsm;

constexpr const char* kKeyPin = "key-pin-1";
constexpr const char* kCardPin = "card-pin-2";
constexpr const char* kCardLabel = "Crypto Card";

// A watchdog: a shell reading requests on one pipe and answering on the
// other, each request logged to a file. `answers` maps a token name to its
// reply; a request for another token gets an empty line.
class Watchdog {
 public:
  Watchdog(const std::string& log, const std::vector<std::pair<std::string, std::string>>& answers, bool quit = false)
      : log_(log) {
    int request[2], reply[2];
    EXPECT_EQ(pipe2(request, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(reply, O_CLOEXEC), 0);
    std::string script = "while IFS= read -r line <&" + std::to_string(request[0]) + "; do printf '%s\\n' \"$line\" >> " +
                         ShellQuote(log) + "; case \"$line\" in ";
    for (const auto& [token, pin] : answers) {
      script += "*" + ShellQuote("(" + token + ")") + "*) echo " + ShellQuote(pin) + ";; ";
    }
    script += "*) echo;; esac >&" + std::to_string(reply[1]) + "; done";
    if (quit) script = "exit 0";
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(request[0], F_SETFD, 0);
      fcntl(reply[1], F_SETFD, 0);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(request[0]);
    close(reply[1]);
    in_ = reply[0];
    out_ = request[1];
    setenv("WD_PIPE_FD", std::to_string(in_).c_str(), 1);
    setenv("WD_PIPE_OUT", std::to_string(out_).c_str(), 1);
    if (quit) Wait();
  }
  ~Watchdog() {
    unsetenv("WD_PIPE_FD");
    unsetenv("WD_PIPE_OUT");
    close(in_);
    close(out_);
    Wait();
  }

  // The requests it received, one per line.
  std::vector<std::string> Requests() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void Wait() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

std::string Request(const std::string& token) { return "GETPWD \"Please enter password for token (" + token + ") \""; }

// The built-in token with a key database whose password is kKeyPin, the
// module list built on a temporary module database, and the callback
// installed with "custom.conf" in the temporary directory.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string keys = dir_.File("keys");
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    db_ = SECKEY_OpenKeyDBFilename((keys + "/test-key3.db").c_str(), PR_FALSE);
    ASSERT_NE(db_, nullptr);
    SECKEY_SetDefaultKeyDB(db_);
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(PK11_InitPin(slot, "", ""), SEC_SUCCESS);
    ASSERT_EQ(PK11_ChangePW(slot, "", kKeyPin), SEC_SUCCESS);
    PK11_FreeSlot(slot);
    // The next start reads the token's new state.
    SECMOD_Shutdown();
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    keySlot_ = PK11_GetInternalKeySlot();
    ASSERT_NE(keySlot_, nullptr);
    ASSERT_TRUE(PK11_NeedLogin(keySlot_));
    keyToken_ = PK11_GetTokenName(keySlot_);
    ks::admsslutil::SetPinCustomFile(dir_.File("custom.conf").c_str());
    ks::admsslutil::ResetRememberedToken();
    PK11_SetPasswordFunc(getPassword_cb);
  }
  void TearDown() override {
    PK11_SetPasswordFunc(nullptr);
    ks::admsslutil::SetPinCustomFile(nullptr);
    ks::admsslutil::ResetRememberedToken();
    if (keySlot_ != nullptr) PK11_FreeSlot(keySlot_);
    SECMOD_Shutdown();
    SECKEY_SetDefaultKeyDB(nullptr);
    if (db_ != nullptr) SECKEY_CloseKeyDB(db_);
  }

  void WritePinFile(const std::string& pins) {
    std::ofstream(dir_.File("custom.conf")) << "pinFile: " << dir_.File("pins") << "\n";
    const std::string path = dir_.File("pins");
    std::ofstream(path) << pins;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  ks::testing::TempDir dir_;
  KeyDbHandle* db_ = nullptr;
  PK11SlotInfo* keySlot_ = nullptr;
  std::string keyToken_;
};

TEST_F(LoginTest, PinFileLogsIn) {
  WritePinFile(keyToken_ + ": " + kKeyPin + "\n");
  Watchdog dog(dir_.File("requests"), {});
  EXPECT_EQ(PK11_Authenticate(keySlot_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_TRUE(PK11_IsLoggedIn(keySlot_));
  EXPECT_TRUE(dog.Requests().empty());
}

// A wrong PIN in the file: the login asks twice, the file first, then the
// prompt (here the watchdog, which knows the right one).
TEST_F(LoginTest, WrongPinInFileThenPrompt) {
  WritePinFile(keyToken_ + ":wrong-pin\n");
  Watchdog dog(dir_.File("requests"), {{keyToken_, kKeyPin}});
  EXPECT_EQ(PK11_Authenticate(keySlot_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_TRUE(PK11_IsLoggedIn(keySlot_));
  EXPECT_EQ(dog.Requests(), std::vector<std::string>{Request(keyToken_)});
}

// A watchdog that is gone: the login fails with the layer's "bad password"
// instead of asking for ever, and the process lives on.
TEST_F(LoginTest, WatchdogGoneLoginFails) {
  Watchdog dog(dir_.File("requests"), {}, /*quit=*/true);
  PORT_SetError(0);
  EXPECT_NE(PK11_Authenticate(keySlot_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_EQ(PORT_GetError(), -8177);
  EXPECT_FALSE(PK11_IsLoggedIn(keySlot_));
}

// Two tokens asking in turn over one watchdog: each request names its
// token and each login uses the PIN the watchdog gave for it.
TEST_F(LoginTest, WatchdogAnswersTwoTokens) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  SoftHsm hsm;
  ASSERT_TRUE(hsm.InitToken(kCardLabel, kCardPin, "so-pin-3"));
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  PK11SlotInfo* card = PK11_FindSlotByName(kCardLabel);
  ASSERT_NE(card, nullptr);
  PK11_Logout(card);
  {
    Watchdog dog(dir_.File("requests"), {{keyToken_, kKeyPin}, {kCardLabel, kCardPin}});
    EXPECT_EQ(PK11_Authenticate(keySlot_, PR_TRUE, nullptr), SEC_SUCCESS);
    EXPECT_EQ(PK11_Authenticate(card, PR_TRUE, nullptr), SEC_SUCCESS);
    EXPECT_TRUE(PK11_IsLoggedIn(keySlot_));
    EXPECT_TRUE(PK11_IsLoggedIn(card));
    EXPECT_EQ(dog.Requests(), (std::vector<std::string>{Request(keyToken_), Request(kCardLabel)}));
  }
  PK11_FreeSlot(card);
  SECMOD_Shutdown();  // SoftHSM2 is finalised before its installation goes
}

}  // namespace
