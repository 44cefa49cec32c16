// The own certificates of a token: a SoftHSM2 token filled with
// softhsm2-util and pkcs11-tool (a server certificate with its key, a CA
// certificate without one), listed through the module list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/libadmsslutil/cert_listings.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using ks::testing::SoftHsm;

constexpr char kLabel[] = "Listing Card";
constexpr char kPin[] = "1234";

char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(sizeof kPin));
  std::memcpy(copy, kPin, sizeof kPin);
  return copy;
}

class TokenListing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    if (RunCommand("command -v pkcs11-tool 2>/dev/null").empty()) GTEST_SKIP() << "pkcs11-tool is not installed";
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, "5678"));
    ASSERT_EQ(cmgOpenCertDB(dir_.File("listing-cert7.db").c_str(), &db_), 0);
    PK11_SetPasswordFunc(GivePin);
  }
  void TearDown() override {
    if (hsm_ == nullptr) return;
    if (slot_ != nullptr) PK11_FreeSlot(slot_);
    SECMOD_Shutdown();
    PK11_SetPasswordFunc(nullptr);
    cmgCloseCertDB(db_);
    hsm_.reset();
  }

  void Sh(const std::string& cmd) {
    int status = -1;
    const std::string out = RunCommand("SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " " + cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
  }
  // A self-signed certificate and its key, in name.der and name.key.
  void MakeCert(const std::string& name) {
    Sh("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=" + name + " -days 30 -keyout " +
       ShellQuote(dir_.File(name + ".key")) + " -outform DER -out " + ShellQuote(dir_.File(name + ".der")));
  }
  void WriteCert(const std::string& name, const std::string& label, const std::string& id) {
    Sh("pkcs11-tool --module " + ShellQuote(SoftHsm::ModulePath()) + " --token-label " + ShellQuote(kLabel) +
       " --login --pin " + kPin + " --write-object " + ShellQuote(dir_.File(name + ".der")) + " --type cert --id " +
       id + " --label " + ShellQuote(label));
  }

  std::unique_ptr<SoftHsm> hsm_;
  ks::testing::TempDir dir_;
  CERTCertDBHandle* db_ = nullptr;
  PK11SlotInfo* slot_ = nullptr;
};

TEST_F(TokenListing, OwnCertificatesOfTheSlot) {
  MakeCert("server");
  MakeCert("ca");
  Sh("softhsm2-util --import " + ShellQuote(dir_.File("server.key")) + " --token " + ShellQuote(kLabel) +
     " --label Server-Cert --id a1b2 --pin " + kPin);
  WriteCert("server", "Server-Cert", "a1b2");
  WriteCert("ca", "Some CA", "c3d4");

  ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  slot_ = PK11_FindSlotByName(kLabel);
  ASSERT_NE(slot_, nullptr);
  ASSERT_EQ(PK11_Authenticate(slot_, PR_TRUE, nullptr), SEC_SUCCESS);

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(ks::admsslutil::ShowCertsBySlot(slot_, f), 0);
  std::fclose(f);
  const std::string out(buf, len);
  std::free(buf);
  EXPECT_EQ(out, std::string(kLabel) + ":Server-Cert,");
  EXPECT_EQ(ks::admsslutil::ShowCertsBySlot(nullptr, stdout), -1);
}

}  // namespace
