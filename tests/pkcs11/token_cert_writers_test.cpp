// Four writers at once on one database directory through OpenSC's
// pkcs11-tool over the token module with a certificate database, every
// call a new process: each writer makes key pairs on the token and writes
// a certificate for each (made by OpenSSL for the public key it read back).
// Every call must succeed (no start-up failing while another process
// creates or writes the files), and afterwards every certificate is found
// with its nickname and its subject, and the certificate, nickname and
// subject records of the file agree (read with db_dump185).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/key/key_database_test_util.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

using Cert = std::unique_ptr<CERTCertificate, ks::cert::CertDeleter>;

constexpr int kWriters = 4;
constexpr int kEach = 4;

std::string Label(int w, int i) { return "Writer " + std::to_string(w) + " cert " + std::to_string(i); }
std::string Id(int w, int i) {
  char id[5];
  std::snprintf(id, sizeof id, "%02x%02x", w, i);
  return id;
}

TEST(TokenCertWriters, FourWritersAtOnceKeepEveryCertificate) {
  const std::string tool = ks::tokentest::Pkcs11Tool();
  if (tool.empty()) GTEST_SKIP() << "pkcs11-tool is not installed";
  ks::testing::TempDir dir;

  // An empty key database with the PIN 1234; no certificate database yet:
  // the first writers create it while the others start.
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(dir.File("test-key3.db"), "1234"));
  const std::string env = ks::tokentest::ModuleEnv(dir.path());
  const std::string script = R"(
set -u
cd "$1"; tool=$2; module=$3; env=$4
openssl genrsa -out ca.key 1024 2>/dev/null
openssl req -x509 -new -key ca.key -subj /CN=Writers-CA -days 30 -out ca.pem
call() {  # one pkcs11-tool process, logged in on the key slot
  local out
  out=$(eval "$env" '"$tool"' --module '"$module"' --slot 2 --login --pin 1234 '"$@"' 2>&1) ||
    { echo "FAILED pkcs11-tool $*: $out"; return 1; }
}
writer() {
  local w=$1 i id
  for i in $(seq 0 )" + std::to_string(kEach - 1) + R"(); do
    id=$(printf '%02x%02x' "$w" "$i")
    call --keypairgen --key-type rsa:1024 --id "$id" --label "w$w-$i" &&
      call --read-object --type pubkey --id "$id" -o "p$id.der" || return 1
    openssl rsa -pubin -inform DER -in "p$id.der" -out "p$id.pem" 2>/dev/null &&
      openssl x509 -new -subj "/O=Token Writers/CN=Writer $w cert $i" -force_pubkey "p$id.pem" \
        -CA ca.pem -CAkey ca.key -days 30 -set_serial $((w * 16 + i + 1)) -outform DER -out "c$id.der" ||
      { echo "FAILED openssl for $id"; return 1; }
    call --write-object "c$id.der" --type cert --id "$id" --label "Writer $w cert $i" || return 1
  done
}
for w in $(seq 0 )" + std::to_string(kWriters - 1) + R"(); do writer "$w" & done
failed=0
for job in $(jobs -p); do wait "$job" || failed=1; done
exit $failed
)";
  int status = -1;
  const std::string out = RunCommand("bash -c " + ShellQuote(script) + " writers " + ShellQuote(dir.path()) + " " +
                                         ShellQuote(tool) + " " + ShellQuote(KS_TOKEN_CERT_MODULE) + " " +
                                         ShellQuote(env) + " 2>&1",
                                     &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("CKR_DEVICE_ERROR"), std::string::npos) << out;

  const std::string path = dir.File("cert7.db");
  CERTCertDBHandle db{};
  std::string p = path;
  ASSERT_EQ(CERT_OpenCertDBFilename(&db, p.data(), PR_TRUE), SEC_SUCCESS);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      std::string label = Label(w, i);
      const Bytes der = dir.Read("c" + Id(w, i) + ".der");
      EXPECT_FALSE(der.empty()) << label << " was never made";
      if (der.empty()) continue;
      Cert byNickname(CERT_FindCertByNickname(&db, label.data()));
      EXPECT_TRUE(byNickname != nullptr && Bytes(byNickname->derCert.data, byNickname->derCert.data +
                                                                             byNickname->derCert.len) == der)
          << label << " by nickname";
      SECItem item = ks::keydbtest::AsItem(der);
      Cert decoded(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
      ASSERT_NE(decoded, nullptr);
      Cert bySubject(CERT_FindCertByName(&db, &decoded->derSubject));
      EXPECT_TRUE(bySubject != nullptr &&
                  Bytes(bySubject->derCert.data, bySubject->derCert.data + bySubject->derCert.len) == der)
          << label << " by subject";
    }
  }
  CERT_CloseCertDB(&db);
  for (const std::string& problem : ks::cert::testing::RecordKindsDisagree(path)) ADD_FAILURE() << problem;
}

}  // namespace
