// One certificate database file used by several processes at once, as the
// server, the CGIs it starts and the token module of outside tools use it:
// writers at once (a process per certificate, or one handle kept for all
// of a writer's certificates), a handle kept open for long (as the
// server's and the LDAP-over-SSL client's are) that must see what another
// process wrote and must not undo it, and opens that meet a file being
// created, upgraded or written. The files are read back with db_dump185.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;
using ks::testing::ShellQuote;
using ks::testing::TempDir;

using Cert = std::unique_ptr<CERTCertificate, ks::cert::CertDeleter>;
struct CrlDeleter {
  void operator()(CERTSignedCrl* c) const { SEC_DestroyCrl(c); }
};
using Crl = std::unique_ptr<CERTSignedCrl, CrlDeleter>;

Bytes Pem(const std::string& path, const std::string& label = "CERTIFICATE") {
  auto blocks = ks::testing::ReadPemBlocks(path, label);
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

// The exit status of a child process that runs `body` (0: it did what it
// was asked). The child leaves by _exit: nothing of the test framework
// runs in it.
pid_t Spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child's result: 0, or the low bits of the error code that stopped it.
int Code(bool ok) { return ok ? 0 : 1 + ((-PORT_GetError()) & 0x3f); }

// A handle on a database file, closed with the scope.
class Db {
 public:
  Db() = default;
  ~Db() { Close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  bool Open(const std::string& path, bool readOnly = false) {
    std::string p = path;
    open_ = CERT_OpenCertDBFilename(&h_, p.data(), readOnly ? PR_TRUE : PR_FALSE) == SEC_SUCCESS;
    return open_;
  }
  bool OpenWith(CERTDBNameCallback cb, void* arg, bool readOnly = false) {
    open_ = CERT_OpenCertDB(&h_, readOnly ? PR_TRUE : PR_FALSE, cb, arg) == SEC_SUCCESS;
    return open_;
  }
  void Close() {
    if (open_) CERT_CloseCertDB(&h_);
    open_ = false;
  }
  CERTCertDBHandle* get() { return &h_; }

  // Makes the certificate permanent under the nickname (user trust).
  bool Add(const Bytes& der, const std::string& nickname) {
    SECItem item = ItemOf(der);
    Cert cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
    CERTCertTrust trust{TRUST_USER | TRUST_VALID_PEER, TRUST_USER, 0};
    return cert != nullptr &&
           CERT_AddTempCertToPerm(cert.get(), const_cast<char*>(nickname.c_str()), &trust) == SEC_SUCCESS;
  }
  bool AddCrl(const Bytes& der) {
    SECItem item = ItemOf(der);
    Crl crl(SEC_NewCrl(&h_, nullptr, &item, SEC_CRL_TYPE));
    return crl != nullptr;
  }
  // The DER of the certificate found by nickname (empty when none).
  Bytes ByNickname(const std::string& nickname) {
    Cert c(CERT_FindCertByNickname(&h_, const_cast<char*>(nickname.c_str())));
    return c != nullptr ? Bytes(c->derCert.data, c->derCert.data + c->derCert.len) : Bytes{};
  }
  // The DER of the newest certificate of the subject of `der`.
  Bytes BySubjectOf(const Bytes& der) {
    SECItem item = ItemOf(der);
    Cert decoded(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
    if (decoded == nullptr) return {};
    Cert c(CERT_FindCertByName(&h_, &decoded->derSubject));
    return c != nullptr ? Bytes(c->derCert.data, c->derCert.data + c->derCert.len) : Bytes{};
  }
  // The DER of the stored list of the issuer of the list `der`.
  Bytes CrlOfIssuerOf(const Bytes& der) {
    SECItem item = ItemOf(der);
    Crl c(SEC_FindCrlByDERCert(&h_, &item, SEC_CRL_TYPE));
    if (c == nullptr || c->dbEntry == nullptr) return {};
    return Bytes(c->dbEntry->derCrl.data, c->dbEntry->derCrl.data + c->dbEntry->derCrl.len);
  }

 private:
  CERTCertDBHandle h_{};
  bool open_ = false;
};

class CertDbProcesses : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("cert7.db"); }
  static Bytes Fixture(const std::string& name) { return Pem(FixturePath(name)); }
  static Bytes CrlFixture(const std::string& name) { return Pem(FixturePath(name), "X509 CRL"); }

  // writers x perWriter certificates of subjects of their own, made by
  // OpenSSL: certs_[w][i], named "Writer w cert i".
  void MakeCertificates(int writers, int perWriter) {
    std::string script = "set -e; cd " + ShellQuote(dir_.path()) + "; openssl genrsa -out w.key 1024 2>/dev/null\n";
    for (int w = 0; w < writers; ++w) {
      for (int i = 0; i < perWriter; ++i) {
        const std::string n = std::to_string(w) + "_" + std::to_string(i);
        script += "openssl req -x509 -new -key w.key -subj '/O=Certdb Processes/CN=Writer " + std::to_string(w) +
                  " cert " + std::to_string(i) + "' -days 30 -set_serial " + std::to_string(100 * w + i + 1) +
                  " -outform DER -out w" + n + ".der\n";
      }
    }
    int status = -1;
    const std::string out = ks::testing::RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    certs_.assign(writers, {});
    for (int w = 0; w < writers; ++w) {
      for (int i = 0; i < perWriter; ++i) {
        certs_[w].push_back(dir_.Read("w" + std::to_string(w) + "_" + std::to_string(i) + ".der"));
        ASSERT_FALSE(certs_[w].back().empty());
      }
    }
  }
  static std::string Nickname(int w, int i) { return "Writer " + std::to_string(w) + " cert " + std::to_string(i); }

  // Every certificate found in a new handle by its nickname and by its
  // subject, and the three record kinds in agreement.
  void ExpectEveryCertificate() {
    Db db;
    ASSERT_TRUE(db.Open(path(), true));
    for (size_t w = 0; w < certs_.size(); ++w) {
      for (size_t i = 0; i < certs_[w].size(); ++i) {
        EXPECT_TRUE(db.ByNickname(Nickname(w, i)) == certs_[w][i]) << Nickname(w, i) << " by nickname";
        EXPECT_TRUE(db.BySubjectOf(certs_[w][i]) == certs_[w][i]) << Nickname(w, i) << " by subject";
      }
    }
    db.Close();
    for (const std::string& p : ks::cert::testing::RecordKindsDisagree(path())) ADD_FAILURE() << p;
  }

  TempDir dir_;
  std::vector<std::vector<Bytes>> certs_;
};

// Four writers at once on a database none of them finds: two start a
// process for each certificate (every one opens, and may meet the file
// being created or written), two keep one handle for all theirs. Every
// certificate whose write succeeded is found afterwards with its nickname
// and subject.
TEST_F(CertDbProcesses, WritersAtOnceLoseNothing) {
  constexpr int kWriters = 4, kEach = 6;
  MakeCertificates(kWriters, kEach);
  if (HasFatalFailure()) return;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const bool onePerCert = w % 2 == 0;
    writers.push_back(Spawn([&, w, onePerCert] {
      if (onePerCert) {
        for (int i = 0; i < kEach; ++i) {
          const pid_t one = Spawn([&, w, i] {
            Db db;
            if (!db.Open(path())) return 10 + Code(false);
            return Code(db.Add(certs_[w][i], Nickname(w, i)));
          });
          if (const int rc = Wait(one); rc != 0) return rc;
        }
        return 0;
      }
      Db db;
      if (!db.Open(path())) return 10 + Code(false);
      for (int i = 0; i < kEach; ++i) {
        if (!db.Add(certs_[w][i], Nickname(w, i))) return Code(false);
        usleep(1000);  // the others write while this handle stays open
      }
      return 0;
    }));
  }
  for (size_t w = 0; w < writers.size(); ++w) EXPECT_EQ(Wait(writers[w]), 0) << "writer " << w;
  ExpectEveryCertificate();
}

// A handle opened before another process wrote (the server's, read-write;
// the LDAP client's, read-only) sees the certificates and revocation lists
// that process added: a new subject, a newer certificate of a subject it
// had looked up, a list replacing one it had read, a list of a new issuer.
// A read-write handle then writes itself, and its writes and close keep
// what yet another process wrote meanwhile.
TEST_F(CertDbProcesses, LongLivedHandleSeesWhatOthersWrote) {
  const Bytes old = Fixture("db_user_old.pem"), mid = Fixture("db_user_mid.pem"), newest = Fixture("db_user_new.pem");
  const Bytes other = Fixture("db_other.pem"), user2 = Fixture("db_user2.pem");
  const Bytes crlV1 = CrlFixture("crl_v1.pem"), crlNewer = CrlFixture("crl_v2_newer.pem");
  const Bytes crlOther = CrlFixture("crl_ca3_list.pem");
  for (const Bytes* b : {&old, &mid, &newest, &other, &user2, &crlV1, &crlNewer, &crlOther}) ASSERT_FALSE(b->empty());
  SECItem oldItem = ItemOf(old);
  Cert subject(CERT_DecodeDERCertificate(&oldItem, PR_TRUE, nullptr));
  ASSERT_NE(subject, nullptr);

  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handle" : "read-write handle");
    unlink(path().c_str());
    {
      Db setup;
      ASSERT_TRUE(setup.Open(path()));
      ASSERT_TRUE(setup.Add(old, "Db User"));
      ASSERT_TRUE(setup.AddCrl(crlV1));
    }
    Db kept;
    ASSERT_TRUE(kept.Open(path(), readOnly));
    // What the handle knows before the other process writes.
    EXPECT_TRUE(kept.BySubjectOf(old) == old);
    EXPECT_TRUE(kept.CrlOfIssuerOf(crlV1) == crlV1);
    EXPECT_TRUE(kept.ByNickname("Other").empty());
    EXPECT_TRUE(kept.CrlOfIssuerOf(crlOther).empty());

    EXPECT_EQ(Wait(Spawn([&] {
                Db db;
                if (!db.Open(path())) return 10 + Code(false);
                if (!db.Add(newest, "Db User") || !db.Add(other, "Other")) return 20 + Code(false);
                return db.AddCrl(crlNewer) && db.AddCrl(crlOther) ? 0 : 30 + Code(false);
              })),
              0);

    EXPECT_TRUE(kept.ByNickname("Other") == other);
    EXPECT_TRUE(kept.BySubjectOf(old) == newest) << "the newer certificate of a subject looked up before";
    EXPECT_EQ(CERT_NumPermCertsForSubject(kept.get(), &subject->derSubject), 2);
    EXPECT_TRUE(kept.CrlOfIssuerOf(crlV1) == crlNewer) << "the list that replaced the one read before";
    EXPECT_TRUE(kept.CrlOfIssuerOf(crlOther) == crlOther);

    if (!readOnly) {
      ASSERT_TRUE(kept.Add(mid, "Db User"));
      EXPECT_EQ(Wait(Spawn([&] {
                  Db db;
                  return db.Open(path()) && db.Add(user2, "Db User Two") ? 0 : Code(false);
                })),
                0);
      kept.Close();
    }
    Db fresh;
    ASSERT_TRUE(fresh.Open(path(), true));
    EXPECT_TRUE(fresh.ByNickname("Other") == other);
    EXPECT_TRUE(fresh.BySubjectOf(old) == newest);
    EXPECT_TRUE(fresh.CrlOfIssuerOf(crlV1) == crlNewer);
    EXPECT_TRUE(fresh.CrlOfIssuerOf(crlOther) == crlOther);
    if (!readOnly) {
      EXPECT_TRUE(fresh.ByNickname("Db User Two") == user2) << "written by another process while the handle was open";
      EXPECT_EQ(CERT_NumPermCertsForSubject(fresh.get(), &subject->derSubject), 3);
    }
    fresh.Close();
    kept.Close();
    for (const std::string& p : ks::cert::testing::RecordKindsDisagree(path())) ADD_FAILURE() << p;
  }
}

// A server opens its databases, then takes another user that may not open
// the file (ks-admin runs as "nobody"): its handles still find what they
// held, under a lock on their own descriptor.
TEST_F(CertDbProcesses, AHandleReadsOnAfterItsProcessTookAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user";
  const Bytes user = Fixture("db_user_old.pem"), crl = CrlFixture("crl_v1.pem");
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(crl.empty());
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Db User"));
    ASSERT_TRUE(setup.AddCrl(crl));
  }
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handle" : "read-write handle");
    EXPECT_EQ(Wait(Spawn([&] {
                Db db;
                if (!db.Open(path(), readOnly)) return 10 + Code(false);
                constexpr uid_t kNobody = 65534;
                if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 2;
                if (access(path().c_str(), R_OK) == 0) return 3;  // the test shows nothing unless it is refused
                if (db.ByNickname("Db User") != user) return 20 + Code(false);
                if (db.BySubjectOf(user) != user) return 30 + Code(false);
                return db.CrlOfIssuerOf(crl) == crl ? 0 : 40 + Code(false);
              })),
              0);
  }
}

// ------------------------------------------------------------ a write in progress

// The writer child stops before its first record write until the parent
// lets it go on: one pipe tells the parent it is there, the other lets it
// go. Set in the child only.
int g_stoppedFd = -1, g_goFd = -1;
bool StopOnce() {
  if (g_stoppedFd >= 0) {
    (void)!write(g_stoppedFd, "s", 1);
    close(g_stoppedFd);
    g_stoppedFd = -1;
    char c;
    while (read(g_goFd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  return false;  // the write itself goes through
}

struct Names {
  std::string v7, v6;
};
char* NameOf(void* arg, int version) {
  auto* names = static_cast<Names*>(arg);
  const std::string& name = version == 7 ? names->v7 : version == 6 ? names->v6 : std::string();
  if (name.empty()) return nullptr;
  char* s = static_cast<char*>(PORT_Alloc(name.size() + 1));
  if (s != nullptr) std::memcpy(s, name.c_str(), name.size() + 1);
  return s;
}

// An open (read-only as the LDAP client's, read-write as the server's and
// the token's start-up) while another process creates the file or upgrades
// an older one into it waits for it and succeeds. One while another process
// writes a certificate does not wait: it reads the file as it was before
// the change (the change is made on a copy), and once the writer is done
// the same handle sees the certificate.
TEST_F(CertDbProcesses, OpenWaitsForWriteInProgress) {
  const Bytes cert = Fixture("db_user2.pem");  // in none of the files
  ASSERT_FALSE(cert.empty());
  enum class Writing { kCreating, kUpgrading, kAdding };
  struct Case {
    const char* name;
    Writing writing;
    bool readOnly;
  };
  const Case cases[] = {
      {"creating, read-only open", Writing::kCreating, true},
      {"creating, read-write open", Writing::kCreating, false},
      {"upgrading a version-6 file, read-only open", Writing::kUpgrading, true},
      {"upgrading a version-6 file, read-write open", Writing::kUpgrading, false},
      {"adding a certificate, read-only open", Writing::kAdding, true},
      {"adding a certificate, read-write open", Writing::kAdding, false},
  };
  Names names{path(), dir_.File("cert6.db")};
  ks::testing::RunCommand("cp " + ShellQuote(FixturePath("certdb_v6.db")) + " " + ShellQuote(names.v6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path().c_str());
    if (c.writing == Writing::kAdding) {
      Db setup;
      ASSERT_TRUE(setup.Open(path()));
    }
    int stopped[2], go[2], done[2];
    ASSERT_EQ(pipe(stopped), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t writer = Spawn([&] {
      close(stopped[0]);
      close(go[1]);
      close(done[0]);
      close(done[1]);
      g_stoppedFd = stopped[1];
      g_goFd = go[0];
      Db db;
      // Creating and upgrading stop in the open, adding in the add.
      if (c.writing != Writing::kAdding) ks::cert::certDbFaultHook = StopOnce;
      Names writerNames{path(), c.writing == Writing::kUpgrading ? names.v6 : ""};
      if (!db.OpenWith(NameOf, &writerNames)) return 10 + Code(false);
      ks::cert::certDbFaultHook = StopOnce;
      return db.Add(cert, "Written Meanwhile") ? 0 : 20 + Code(false);
    });
    close(stopped[1]);
    close(go[0]);
    char ch = 0;
    ASSERT_EQ(read(stopped[0], &ch, 1), 1) << "the writer ended before it wrote";
    close(stopped[0]);

    const pid_t opener = Spawn([&] {
      close(done[1]);
      Names openerNames{path(), c.writing == Writing::kUpgrading ? names.v6 : ""};
      Db db;
      if (!db.OpenWith(NameOf, &openerNames, c.readOnly)) return 10 + Code(false);
      if (c.writing != Writing::kAdding) return 0;  // creating and upgrading end in the open
      // The file as it was: the writer stopped before its first record.
      if (!db.ByNickname("Written Meanwhile").empty()) return 20;
      char ch = 0;
      if (read(done[0], &ch, 1) != 1) return 30;
      return db.ByNickname("Written Meanwhile") == cert ? 0 : 40;
    });
    close(done[0]);
    usleep(200 * 1000);  // the opener meets the write in progress
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(Wait(writer), 0) << "writer";
    if (c.writing == Writing::kAdding) {
      EXPECT_EQ(write(done[1], "d", 1), 1);
    }
    close(done[1]);
    EXPECT_EQ(Wait(opener), 0) << "opener";

    Db after;
    ASSERT_TRUE(after.Open(path(), true));
    EXPECT_TRUE(after.ByNickname("Written Meanwhile") == cert);
  }
}

}  // namespace
