// The listings over databases filled as the SSL tests fill them: the test
// PKI stored by the identity loader (a trusted CA, identities with their
// keys), and the own certificates of a SoftHSM2 token filled with
// softhsm2-util and pkcs11-tool (a server certificate with its key, a CA
// certificate without one), listed through the module list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "lib/libadmsslutil/cert_listings.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using ks::testing::SoftHsm;

// Runs the listings against stores filled by other means and compares them with what the openssl
// command reads from the same certificates. One test imports a CA and two identities into database
// files and checks both listings and an information block. The other, on the TokenListing fixture,
// fills a SoftHSM token through command-line tools, then loads the module, finds the slot, logs in
// and lists it. The fixture skips its test when the tools are not installed.
constexpr char kLabel[] = "Listing Card";
constexpr char kPin[] = "1234";

// A set retry means that the PIN was already refused, and null gives up instead of offering it
// again. The copy comes from PORT_Alloc because the library takes it over, and sizeof kPin, 5
// here, includes the terminating NUL.
char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(sizeof kPin));
  std::memcpy(copy, kPin, sizeof kPin);
  return copy;
}

std::string Captured(int (*show)(CERTCertDBHandle*, std::FILE*), CERTCertDBHandle* db) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(show(db, f), 0);
  // Closing the stream brings buf and len up to date, so it must come before they are read. The
  // buffer comes from malloc and is released with std::free, not PORT_Free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// `openssl x509 <option> -noout` on a PEM file, after its "name=".
std::string OpenSsl(const std::string& pem, const std::string& option) {
  std::string out = RunCommand("openssl x509 -in " + ShellQuote(pem) + " " + option + " -noout");
  // Without a "=" find gives npos, and npos + 1 wraps to 0, so the whole output is kept and shows
  // up in the failed comparison.
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ListingTime(const std::string& openssl_date) {
  std::tm tm{};
  // The format stops after the year and leaves the trailing "GMT" unread: "Jan  5 00:00:00 2026
  // GMT" comes out as "Mon Jan 05 00:00:00 2026".
  if (strptime(openssl_date.c_str(), "%b %d %H:%M:%S %Y", &tm) == nullptr) return "<unparsed>";
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
  return buf;
}

TEST(PkiListing, TheTestPkiAsTheIdentityLoaderStoresIt) {
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  ASSERT_FALSE(pki.empty()) << error;
  ks::testing::TempDir dir;
  auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(dir.path(), "admin-serv-localhost"),
                                            "db-password", &error);
  ASSERT_NE(dbs, nullptr) << error;
  ASSERT_TRUE(dbs->TrustCa(pki + "/ca.pem", "", &error)) << error;
  ASSERT_TRUE(dbs->ImportIdentity("Server-Cert", pki + "/localhost.pem", pki + "/localhost.key", &error)) << error;
  ASSERT_TRUE(dbs->ImportIdentity("Test Client", pki + "/client.pem", pki + "/client.key", &error)) << error;

  std::map<std::string, std::string> lines;
  std::istringstream in(Captured(ks::admsslutil::ShowCerts, dbs->cert_db()));
  // Keyed by nickname, so the test does not depend on the order of the walk. A certificate missing
  // from the listing yields an empty string below and fails the comparison.
  for (std::string line; std::getline(in, line);) lines[line.substr(0, line.find(';'))] = line;
  // "Test Client" is "Own" without the special nickname: it was imported with its key, so its
  // label has to come from the user trust bit.
  const struct {
    const char* nickname;
    const char* pem;
    const char* label;
  } cases[] = {
      {"Test CA", "ca.pem", "Trusted Client CA"},
      {"Server-Cert", "localhost.pem", "Own"},
      {"Test Client", "client.pem", "Own"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines[c.nickname], std::string(c.nickname) + ";" + c.label + ";" +
                                     ListingTime(OpenSsl(pki + "/" + c.pem, "-enddate")));
  }
  const std::string own = Captured(ks::admsslutil::ShowInternalCerts, dbs->cert_db());
  EXPECT_NE(own.find("Server-Cert,"), std::string::npos) << own;
  EXPECT_NE(own.find("Test Client,"), std::string::npos) << own;
  EXPECT_EQ(own.find("Test CA"), std::string::npos) << own;

  ks::testing::SslIdentity server = dbs->Find("Server-Cert", &error);
  ASSERT_TRUE(server) << error;
  char* info = cmgHTMLCertInfo(server.cert());
  ASSERT_NE(info, nullptr);
  const std::string block = info;
  PORT_Free(info);
  // The line ends on both sides make this match the whole field, not just a part of it.
  EXPECT_NE(block.find("\nFINGERPRINT=" + OpenSsl(pki + "/localhost.pem", "-fingerprint -md5") + "\n"),
            std::string::npos)
      << block;
  // rfind with position 0 matches only at the start, so the block must open with exactly these two
  // fields.
  EXPECT_EQ(block.rfind("ISSUER=Test CA<br>Test PKI<br>US<br>\nSUBJECT=localhost<br>Servers<br>Test PKI<br>US<br>\n", 0),
            0u)
      << block;
}

class TokenListing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    if (RunCommand("command -v pkcs11-tool 2>/dev/null").empty()) GTEST_SKIP() << "pkcs11-tool is not installed";
    // Created only after the skip checks, so a null hsm_ tells TearDown that the rest of the
    // set-up never ran.
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, "5678"));
    ASSERT_EQ(cmgOpenCertDB(dir_.File("listing-cert7.db").c_str(), &db_), 0);
    PK11_SetPasswordFunc(GivePin);
  }
  void TearDown() override {
    if (hsm_ == nullptr) return;
    // The slot reference goes before the modules are shut down, and the token's files are removed
    // last, when no loaded module uses them any more.
    if (slot_ != nullptr) PK11_FreeSlot(slot_);
    SECMOD_Shutdown();
    PK11_SetPasswordFunc(nullptr);
    cmgCloseCertDB(db_);
    hsm_.reset();
  }

  void Sh(const std::string& cmd) {
    int status = -1;
    // The variable points the tools at this fixture's own token store, and their error output is
    // merged in so that a failure message shows it.
    const std::string out = RunCommand("SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " " + cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
  }
  // A self-signed certificate and its key, in name.der and name.key.
  void MakeCert(const std::string& name) {
    Sh("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=" + name + " -days 30 -keyout " +
       ShellQuote(dir_.File(name + ".key")) + " -outform DER -out " + ShellQuote(dir_.File(name + ".der")));
  }
  // The id links a certificate to a key on the token: "a1b2" is also the id of the imported server
  // key, while "c3d4" has no key.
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
  // PKCS #11 shows private objects only after login, and the listing recognises the server
  // certificate by its private key.
  ASSERT_EQ(PK11_Authenticate(slot_, PR_TRUE, nullptr), SEC_SUCCESS);

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(ks::admsslutil::ShowCertsBySlot(slot_, f), 0);
  std::fclose(f);
  const std::string out(buf, len);
  std::free(buf);
  // The nickname carries the token's name, so it does not equal "Server-Cert" and the entry is
  // there through user trust. Comparing the whole output also proves that the keyless CA
  // certificate is left out.
  EXPECT_EQ(out, std::string(kLabel) + ":Server-Cert,");
  EXPECT_EQ(ks::admsslutil::ShowCertsBySlot(nullptr, stdout), -1);
}

}  // namespace
