// A process driving the token module, killed at every write it makes to the
// databases: it logs in, stores a key pair (the private key a token object)
// and the certificate of its key, then deletes the certificate of a pair
// that was there before. It is a child of the test that loads the module,
// killed by strace's fault injection at each write(2), flush, rename and
// unlink it makes (tests/support/kill_points.h). After each kill a new
// process loads the module over what was left and must find: the user's
// PIN accepted (neither CKR_USER_TYPE_INVALID nor CKR_PIN_INCORRECT), the
// security officer's empty PIN refused (it opens a new token), every object
// the killed process had been answered CKR_OK for listed (and what it
// deleted, once answered, gone), and the certificate, nickname and subject
// records of the certificate file in agreement.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/trust.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/directory.h"
#include "tests/support/kill_points.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

using Cert = std::unique_ptr<CERTCertificate, ks::cert::CertDeleter>;

constexpr CK_SLOT_ID kKeySlot = 2;
constexpr char kPin[] = "1234";

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// The module loaded in this process (a child of the test) over `dir`.
CK_FUNCTION_LIST_PTR LoadModule(const std::string& dir) {
  return ks::tokentest::LoadModule(KS_TOKEN_CERT_MODULE, dir);
}

// The labels of the objects of a class a search lists.
std::multiset<std::string> Labels(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  std::multiset<std::string> out;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  if (fl->C_FindObjectsInit(s, &t, 1) != CKR_OK) return {"(the search failed)"};
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while (fl->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) {
    for (CK_ULONG i = 0; i < n; ++i) {
      char label[128];
      CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
      out.insert(fl->C_GetAttributeValue(s, h[i], &a, 1) == CKR_OK ? std::string(label, a.ulValueLen) : "?");
    }
  }
  fl->C_FindObjectsFinal(s);
  return out;
}

std::string Text(const std::multiset<std::string>& labels) {
  std::string out;
  for (const std::string& l : labels) out += (out.empty() ? "" : ", ") + l;
  return "{" + out + "}";
}

class TokenCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
for n in before crash; do
  openssl genrsa -out $n.key 1024 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in $n.key -outform DER -out $n.p8
  openssl req -x509 -new -key $n.key -subj /CN=Token-Crash-$n -days 30 -outform DER -out $n.der
done
)";
    int status = -1;
    const std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    // What was there before: the PIN, and the key "Before" with its user
    // certificate, as an earlier login stored them.
    ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(dir_.File("test-key3.db"), kPin));
    {
      ks::keydbtest::Handle keyDb(SECKEY_OpenKeyDBFilename(dir_.File("test-key3.db").c_str(), PR_FALSE));
      ASSERT_NE(keyDb, nullptr);
      ks::keydbtest::Item pw(SECKEY_HashPassword(kPin, keyDb->global_salt));
      ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(dir_.File("before.p8"));
      ASSERT_NE(key, nullptr);
      Bytes index = ks::keydbtest::PublicValue(key.get());
      SECItem indexItem = ks::keydbtest::AsItem(index);
      ASSERT_EQ(SECKEY_StoreKeyByPublicKey(keyDb.get(), key.get(), &indexItem, const_cast<char*>("Before"),
                                           ks::keydbtest::CopyPassword, pw.get()),
                SEC_SUCCESS);
    }
    {
      CERTCertDBHandle certdb{};
      std::string path = dir_.File("cert7.db");
      ASSERT_EQ(CERT_OpenCertDBFilename(&certdb, path.data(), PR_FALSE), SEC_SUCCESS);
      const Bytes der = dir_.Read("before.der");
      SECItem item = ks::keydbtest::AsItem(der);
      Cert c(CERT_NewTempCertificate(&certdb, &item, nullptr, PR_FALSE, PR_TRUE));
      ASSERT_NE(c, nullptr);
      CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
      ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), const_cast<char*>("Before"), &trust), SEC_SUCCESS);
      c.reset();
      CERT_CloseCertDB(&certdb);
    }
    RunCommand("mkdir " + ShellQuote(dir_.File("base")) + " && cp " + ShellQuote(dir_.File("test-key3.db")) + " " +
               ShellQuote(dir_.File("cert7.db")) + " " + ShellQuote(dir_.File("base")));

    // The new pair's key and certificate, as the writer gives them.
    key_ = ks::keydbtest::LoadKey(dir_.File("crash.p8"));
    ASSERT_NE(key_, nullptr);
    crashDer_ = dir_.Read("crash.der");
    SECItem item = ks::keydbtest::AsItem(crashDer_);
    Cert decoded(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
    ASSERT_NE(decoded, nullptr);
    crashSubject_.assign(decoded->derSubject.data, decoded->derSubject.data + decoded->derSubject.len);

    // The steps the writer was answered CKR_OK for, where the test sees them.
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    done_ = new (shared) std::atomic<int>(0);
  }
  void TearDown() override {
    if (done_ != nullptr) munmap(done_, sizeof(std::atomic<int>));
  }

  // The databases as they were before the writer ran, and nothing else.
  void Prepare() {
    RunCommand("cd " + ShellQuote(dir_.path()) + " && rm -f test-key3.db* cert7.db* && cp base/test-key3.db base/cert7.db .");
    done_->store(0);
  }

  // The killed process: each step answered CKR_OK is recorded; a step the
  // token refuses ends it with 10 + the step.
  int Write() {
    CK_FUNCTION_LIST_PTR fl = LoadModule(dir_.path());
    if (fl == nullptr) return 2;
    CK_SESSION_HANDLE s = 0;
    if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        fl->C_Login(s, CKU_USER, Pin(kPin), 4) != CKR_OK) {
      return 3;
    }
    // 1: the private key, stored in the key database.
    const SECKEYLowRSAPrivateKey& r = key_->u.rsa;
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, certClass = CKO_CERTIFICATE;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "Crash";
    auto item = [](CK_ATTRIBUTE_TYPE t, const SECItem& i) { return CK_ATTRIBUTE{t, i.data, i.len}; };
    std::vector<CK_ATTRIBUTE> keyT = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                      {CKA_TOKEN, &yes, sizeof yes},             {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_LABEL, label, sizeof label - 1},      {CKA_SIGN, &yes, sizeof yes},
                                      item(CKA_MODULUS, r.modulus),              item(CKA_PUBLIC_EXPONENT, r.publicExponent),
                                      item(CKA_PRIVATE_EXPONENT, r.privateExponent), item(CKA_PRIME_1, r.prime1),
                                      item(CKA_PRIME_2, r.prime2),               item(CKA_EXPONENT_1, r.exponent1),
                                      item(CKA_EXPONENT_2, r.exponent2),         item(CKA_COEFFICIENT, r.coefficient)};
    CK_OBJECT_HANDLE h = 0;
    if (fl->C_CreateObject(s, keyT.data(), keyT.size(), &h) != CKR_OK) return 11;
    done_->store(1);
    // 2: its certificate, made permanent in the certificate database.
    std::vector<CK_ATTRIBUTE> certT = {{CKA_CLASS, &certClass, sizeof certClass},
                                       {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_LABEL, label, sizeof label - 1},
                                       {CKA_VALUE, crashDer_.data(), crashDer_.size()},
                                       {CKA_SUBJECT, crashSubject_.data(), crashSubject_.size()}};
    if (fl->C_CreateObject(s, certT.data(), certT.size(), &h) != CKR_OK) return 12;
    done_->store(2);
    // 3: the certificate of the pair that was there before, deleted.
    char before[] = "Before";
    CK_ATTRIBUTE findT[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_LABEL, before, sizeof before - 1}};
    CK_ULONG n = 0;
    if (fl->C_FindObjectsInit(s, findT, 2) != CKR_OK || fl->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1 ||
        fl->C_FindObjectsFinal(s) != CKR_OK || fl->C_DestroyObject(s, h) != CKR_OK) {
      return 13;
    }
    done_->store(3);
    return 0;
  }

  // Runs `body` in a new process that loads the module over the directory:
  // its report (empty when everything held).
  std::string InNewProcess(const std::function<std::string(CK_FUNCTION_LIST_PTR)>& body) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      CK_FUNCTION_LIST_PTR fl = LoadModule(dir_.path());
      const std::string report = fl == nullptr ? "the module did not start" : body(fl);
      (void)!write(out[1], report.data(), report.size());
      _exit(0);
    }
    close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the new process died: status " + std::to_string(status) + ")";
    return report;
  }

  // What a new process finds after the writer acknowledged `done` steps
  // and was stopped in the next (or ran to its end).
  std::string Check(int done, bool killed) {
    return InNewProcess([done, killed](CK_FUNCTION_LIST_PTR fl) -> std::string {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(kKeySlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        return "no session";
      }
      if (CK_RV rv = fl->C_Login(s, CKU_SO, Pin(""), 0); rv == CKR_OK) return "the security officer's empty PIN let in";
      if (CK_RV rv = fl->C_Login(s, CKU_USER, Pin(kPin), 4); rv != CKR_OK) {
        return "the user's PIN answered " + std::to_string(rv);
      }
      const std::multiset<std::string> keys = Labels(fl, s, CKO_PRIVATE_KEY), certs = Labels(fl, s, CKO_CERTIFICATE);
      // Each step's object: there once acknowledged, maybe there while the
      // step was under way (its change may have reached the file before it
      // was answered), absent before.
      auto may = [&](int step) { return killed && done == step - 1; };
      std::string report;
      auto expect = [&](const std::multiset<std::string>& got, const std::string& label, bool there, bool maybe,
                        const char* what) {
        const size_t n = got.count(label);
        if (n > 1 || (n == 1 && !there && !maybe) || (n == 0 && there)) {
          report += std::string(what) + " " + label + ": " + std::to_string(n) + " in " + Text(got) + "; ";
        }
      };
      expect(keys, "Before", true, false, "key");
      expect(keys, "Crash", done >= 1, may(1), "key");
      expect(certs, "Crash", done >= 2, may(2), "certificate");
      expect(certs, "Before", done < 2, may(3), "certificate");
      if (keys.size() != keys.count("Before") + keys.count("Crash")) report += "other keys " + Text(keys) + "; ";
      if (certs.size() != certs.count("Before") + certs.count("Crash")) report += "other certificates " + Text(certs);
      return report;
    });
  }

  ks::testing::TempDir dir_;
  ks::keydbtest::LowKey key_;
  Bytes crashDer_, crashSubject_;
  std::atomic<int>* done_ = nullptr;
};

TEST_F(TokenCrash, AProcessKilledAtAnyWriteLeavesATokenThatLogsInAndListsWhatItWasAnswered) {
  int runs = 0;
  const int points = ks::testing::KillAtEveryWrite(
      [&] { Prepare(); }, [&] { return Write(); },
      [&](const ks::testing::KillRun& run) {
        ++runs;
        const int done = done_->load();
        SCOPED_TRACE("killed before " + run.call + " #" + std::to_string(run.k) + ", " + std::to_string(done) +
                     " steps answered");
        if (!run.killed) {
          EXPECT_EQ(run.status, 0) << "the writer failed on its own";
          EXPECT_EQ(done, 3);
        }
        EXPECT_EQ(Check(done, run.killed), "");
        for (const std::string& problem : ks::cert::testing::RecordKindsDisagree(dir_.File("cert7.db"))) {
          ADD_FAILURE() << problem;
        }
      });
  RecordProperty("kill_points", points);
  EXPECT_GT(points, 10);
  EXPECT_EQ(runs, points + 1);
}

}  // namespace
