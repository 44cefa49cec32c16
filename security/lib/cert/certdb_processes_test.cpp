// One certificate database file used by several processes at once, as the
// server, the CGIs it starts and the token module of outside tools use it:
// writers at once (a process per certificate, or one handle kept for all
// of a writer's certificates), a handle kept open for long (as the
// server's and the LDAP-over-SSL client's are) that must see what another
// process wrote and must not undo it, opens that meet a file being
// created, upgraded or written, and writers killed at every write of each
// kind of change. The files are read back with db_dump185.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "tests/support/confined.h"
#include "tests/support/directory.h"
#include "tests/support/hash_file_pages.h"
#include "tests/support/kill_points.h"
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
// runs in it; an exception that leaves the body ends it as it would end a
// program (abort, status 134).
pid_t Spawn(const std::function<int()>& body) { return ks::testing::ForkChild(body); }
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

  // Makes the certificate permanent under the nickname (none when empty),
  // with user trust unless another is given.
  bool Add(const Bytes& der, const std::string& nickname, CERTCertTrust trust = {TRUST_USER | TRUST_VALID_PEER,
                                                                                 TRUST_USER, 0}) {
    SECItem item = ItemOf(der);
    Cert cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
    char* name = nickname.empty() ? nullptr : const_cast<char*>(nickname.c_str());
    return cert != nullptr && CERT_AddTempCertToPerm(cert.get(), name, &trust) == SEC_SUCCESS;
  }
  // The stored certificate of `der` (null when not stored).
  Cert Find(const Bytes& der) {
    SECItem item = ItemOf(der);
    return Cert(CERT_FindCertByDERCert(&h_, &item));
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


// ------------------------------------------------------------ writers killed

// A writer killed at every write of each kind of change (every write(2),
// copy, flush and rename it makes: tests/support/kill_points.h) leaves the
// file exactly as it was before the change or as the change makes it,
// record for record, so what was acknowledged before stays and a revoked
// certificate stays refused; a new handle opens it. A reader opening the
// file at that instant reads the same bytes, so this is also what every
// reader sees while a writer is at that point.
struct CrashPlan {
  const char* name;
  // The change, run by the writer on its handle: 0 when it succeeded.
  int (*change)(Db& db);
  bool upgrade = false;  // the file is made from a version-6 file by the open
};

Bytes CrashFixture(const std::string& name) { return Pem(FixturePath(name)); }
Bytes CrashList(const std::string& name) { return Pem(FixturePath(name), "X509 CRL"); }

const CrashPlan kCrashPlans[] = {
    {"add", [](Db& db) { return db.Add(CrashFixture("db_user2.pem"), "User Two") ? 0 : Code(false); }},
    {"delete",
     [](Db& db) {
       Cert c = db.Find(CrashFixture("crash_leaf.pem"));
       return c != nullptr && SEC_DeletePermCertificate(c.get()) == SEC_SUCCESS ? 0 : Code(false);
     }},
    {"trust",
     [](Db& db) {
       Cert c = db.Find(CrashFixture("crash_ca.pem"));
       CERTCertTrust trust{TRUST_VALID_CA, TRUST_VALID_CA | TRUST_TRUSTED_CA, 0};
       return c != nullptr && CERT_ChangeCertTrust(db.get(), c.get(), &trust) == SEC_SUCCESS ? 0 : Code(false);
     }},
    {"nickname",
     [](Db& db) {
       Cert c = db.Find(CrashFixture("db_other.pem"));
       char name[] = "Named Later";
       return c != nullptr && CERT_AddPermNickname(c.get(), name) == SEC_SUCCESS ? 0 : Code(false);
     }},
    {"crl_add", [](Db& db) { return db.AddCrl(CrashList("crl_v1.pem")) ? 0 : Code(false); }},
    {"crl_replace", [](Db& db) { return db.AddCrl(CrashList("crash_crl_big.pem")) ? 0 : Code(false); }},
    {"upgrade", [](Db&) { return 0; }, true},
};

class CertDbCrash : public CertDbProcesses, public ::testing::WithParamInterface<CrashPlan> {
 protected:
  void SetUp() override {
    // The file every run starts from: a trusted CA with a revoked leaf
    // and its list, a record over a page, a subject with a nickname, a
    // certificate without one.
    Db db;
    ASSERT_TRUE(db.Open(base()));
    ASSERT_TRUE(db.Add(CrashFixture("crash_ca.pem"), "Crash CA",
                       {TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA, TRUST_VALID_CA, 0}));
    ASSERT_TRUE(db.Add(CrashFixture("crash_leaf.pem"), "Crash Leaf"));
    ASSERT_TRUE(db.Add(CrashFixture("crash_big.pem"), "Crash Big"));
    ASSERT_TRUE(db.Add(Fixture("db_user_old.pem"), "Db User"));
    ASSERT_TRUE(db.Add(Fixture("db_other.pem"), ""));
    ASSERT_TRUE(db.AddCrl(CrashList("crash_crl_small.pem")));
    db.Close();
    ks::testing::RunCommand("cp " + ShellQuote(FixturePath("certdb_v6.db")) + " " + ShellQuote(v6()));
  }
  std::string base() const { return dir_.File("base.db"); }
  std::string v6() const { return dir_.File("cert6.db"); }
  // The file a run starts from (none for an upgrade), and no copy left by
  // an earlier run.
  void Reset(const CrashPlan& plan) {
    ks::testing::RunCommand("rm -f " + ShellQuote(path()) + " " + ShellQuote(path()) + ".new-*");
    if (!plan.upgrade) ks::testing::RunCommand("cp " + ShellQuote(base()) + " " + ShellQuote(path()));
  }
  int Write(const CrashPlan& plan) {
    Names names{path(), plan.upgrade ? v6() : ""};
    Db db;
    if (!db.OpenWith(NameOf, &names)) return 10 + Code(false);
    return plan.change(db);
  }
  // The records of the file; none when there is no file.
  std::map<std::string, std::string> Records() {
    return access(path().c_str(), F_OK) == 0 ? ks::cert::testing::DumpDb(path())
                                              : std::map<std::string, std::string>{};
  }
};

TEST_P(CertDbCrash, AWriterKilledAtAnyWriteLeavesTheFileAsBeforeOrAfter) {
  const CrashPlan& plan = GetParam();
  Reset(plan);
  const auto before = Records();
  EXPECT_EQ(Wait(Spawn([&] { return Write(plan); })), 0) << "the change itself";
  const auto after = Records();
  ASSERT_NE(before, after) << "the change changed nothing";
  ks::cert::testing::VerifierScope verifier;
  const Bytes ca = CrashFixture("crash_ca.pem"), leaf = CrashFixture("crash_leaf.pem");
  std::set<std::map<std::string, std::string>> checked;  // states already opened and checked
  const int points = ks::testing::KillAtEveryWrite(
      [&] { Reset(plan); }, [&] { return Write(plan); },
      [&](const ks::testing::KillRun& run) {
        SCOPED_TRACE("killed before " + run.call + " #" + std::to_string(run.k));
        const auto records = Records();
        if (run.killed) {
          EXPECT_TRUE(records == before || records == after)
              << "the file is neither as it was nor as the change makes it";
        } else {
          EXPECT_EQ(run.status, 0) << "the writer failed on its own";
          EXPECT_TRUE(records == after);
        }
        if (records.empty()) return;  // an upgrade killed before its file was in place
        if (!checked.insert(records).second) return;  // the same records: the same verdicts
        Db fresh;
        ASSERT_TRUE(fresh.Open(path(), true)) << "a new handle cannot open the file";
        if (plan.upgrade) return;
        // The revoked leaf stays refused by its CA's list, whichever list
        // it is.
        Cert caCert = fresh.Find(ca), leafCert = fresh.Find(leaf);
        ASSERT_NE(caCert, nullptr);
        SECItem leafItem = ItemOf(leaf);
        Cert decodedLeaf(CERT_DecodeDERCertificate(&leafItem, PR_TRUE, nullptr));
        ASSERT_NE(decodedLeaf, nullptr);
        EXPECT_EQ(SEC_CheckCRL(fresh.get(), decodedLeaf.get(), caCert.get(), PR_Now(), nullptr), -1)
            << "the revoked leaf passes its CA's list";
      });
  EXPECT_GT(points, 2);
}

INSTANTIATE_TEST_SUITE_P(Changes, CertDbCrash, ::testing::ValuesIn(kCrashPlans),
                         [](const ::testing::TestParamInfo<CrashPlan>& info) {
                           return std::string(info.param.name);
                         });

// A copy left by a writer killed before it moved it into place is removed
// by the next writer; files of that name made by a live process, or named
// otherwise, stay.
TEST_F(CertDbProcesses, AKilledWritersCopyIsRemovedByTheNextWriter) {
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
  }
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem");
  const ks::testing::KillRun run =
      ks::testing::RunKilledAt([&] { Db db; return db.Open(path()) && db.Add(user, "Db User") ? 0 : 1; }, "rename", 1);
  ASSERT_TRUE(run.killed);
  const std::string list = "ls " + ShellQuote(dir_.path());
  const std::string left = ks::testing::RunCommand(list);
  ASSERT_NE(left.find("cert7.db.new-"), std::string::npos) << left;
  // A name of a live process (this one) and a name of another form.
  const std::string live = path() + ".new-" + std::to_string(getpid()) + "-000000000000";
  const std::string foreign = path() + ".new-0123456789ab";
  ks::testing::RunCommand("touch " + ShellQuote(live) + " " + ShellQuote(foreign));
  EXPECT_EQ(Wait(Spawn([&] { Db db; return db.Open(path()) && db.Add(other, "Other") ? 0 : Code(false); })), 0);
  const std::string now = ks::testing::RunCommand(list);
  size_t copies = 0;
  for (size_t at = now.find("cert7.db.new-"); at != std::string::npos; at = now.find("cert7.db.new-", at + 1)) ++copies;
  EXPECT_EQ(copies, 2u) << now;  // the live process's and the foreign one
  unlink(live.c_str());
  unlink(foreign.c_str());
  Db fresh;
  ASSERT_TRUE(fresh.Open(path(), true));
  EXPECT_TRUE(fresh.ByNickname("Db User").empty()) << "the killed writer's change";
  EXPECT_TRUE(fresh.ByNickname("Other") == other);
}


// ------------------------------------------------------------ a handle kept open

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of the bytes the process holds on its heap (GCC
// ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process holds on its heap, or 0 without the sanitizer.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

// Writes a record into the file in place, under its lock, as a writer of
// an earlier build does (the modification time moves on as it did).
void PutInPlace(const std::string& path, Bytes key, Bytes value) {
  ks::db185::FileLock lock(path, ks::db185::FileLock::kExclusive);
  ASSERT_TRUE(lock.held());
  ks::db185::FileState before;
  ASSERT_TRUE(ks::db185::StatFileState(lock.fd(), &before));
  DB* db = dbopen(path.c_str(), O_RDWR, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  DBT k{key.data(), key.size()};
  DBT v{value.data(), value.size()};
  EXPECT_EQ(db->put(db, &k, &v, 0), 0);
  EXPECT_EQ(db->close(db), 0);
  const unsigned long long ns = before.mtimeNs + 1000;
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)}};
  EXPECT_EQ(futimens(lock.fd(), times), 0);
}

// A server's handle stays open for days while tasks and outside tools
// change the file: its memory stays flat over 100 changes, its own and
// another process's, each followed by a listing and lookups of every record
// (records over a page among them: a 5 KB certificate and a 52 KB list,
// which the 1.85 library hands out in buffers its close does not free).
TEST_F(CertDbProcesses, ALongLivedHandleStaysFlatOverManyChanges) {
  if (HeapBytes() == 0) GTEST_SKIP() << "needs the sanitizer's heap count";
  const Bytes big = Pem(FixturePath("crash_big.pem")), list = Pem(FixturePath("crash_crl_big.pem"), "X509 CRL");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(big, "Big"));
    ASSERT_TRUE(setup.AddCrl(list));
  }
  Db kept;
  ASSERT_TRUE(kept.Open(path()));
  unsigned flags = TRUST_USER;
  auto cycle = [&](int i) {
    flags ^= TRUST_VALID_PEER;
    CERTCertTrust trust{flags, TRUST_USER, 0};
    if (i % 2 == 0) {
      Cert c = kept.Find(big);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(CERT_ChangeCertTrust(kept.get(), c.get(), &trust), SEC_SUCCESS);
    } else {
      ASSERT_EQ(Wait(Spawn([&] {
                  Db db;
                  Cert c = db.Open(path()) ? db.Find(big) : nullptr;
                  return c != nullptr && CERT_ChangeCertTrust(db.get(), c.get(), &trust) == SEC_SUCCESS ? 0
                                                                                                        : Code(false);
                })),
                0);
    }
    EXPECT_EQ(CERT_NumPermCerts(kept.get()), 1) << "after change " << i;
    CERTCrlList* lists = nullptr;
    ASSERT_EQ(SEC_LookupCrls(kept.get(), &lists, -1), SEC_SUCCESS);
    PORT_FreeArena(lists->arena, PR_FALSE);
    EXPECT_TRUE(kept.CrlOfIssuerOf(list) == list);
    EXPECT_TRUE(kept.ByNickname("Big") == big);
  };
  for (int i = 0; i < 10; ++i) cycle(i);
  const size_t before = HeapBytes();
  for (int i = 10; i < 110; ++i) cycle(i);
  const size_t after = HeapBytes();
  EXPECT_LT(after, before + 64 * 1024) << "the handle grew by " << (after - before) << " bytes over 100 changes";
}

// The change counter (what the token asks before a search) moves with every
// change of the handle's own and every change of another process, and with
// nothing else.
TEST_F(CertDbProcesses, TheChangeCounterMovesWithEachChange) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem"), user2 = Fixture("db_user2.pem");
  EXPECT_EQ(CERT_CertDBGeneration(nullptr), 0u);
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Db User"));
  }
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handle" : "read-write handle");
    Db kept;
    ASSERT_TRUE(kept.Open(path(), readOnly));
    const unsigned long long opened = CERT_CertDBGeneration(kept.get());
    EXPECT_NE(opened, 0u);
    EXPECT_TRUE(kept.ByNickname("Db User") == user);
    EXPECT_TRUE(kept.BySubjectOf(user) == user);
    EXPECT_EQ(CERT_CertDBGeneration(kept.get()), opened) << "a read moved it";
    unsigned long long now = opened;
    if (!readOnly) {
      ASSERT_TRUE(kept.Add(other, "Other"));
      EXPECT_GT(CERT_CertDBGeneration(kept.get()), now) << "its own write";
      now = CERT_CertDBGeneration(kept.get());
      EXPECT_TRUE(kept.ByNickname("Other") == other);
      EXPECT_EQ(CERT_CertDBGeneration(kept.get()), now);
    }
    const std::string name = readOnly ? "Two Read" : "Two Write";
    ASSERT_EQ(Wait(Spawn([&] {
                Db db;
                if (!db.Open(path())) return 10 + Code(false);
                Cert c = db.Find(user2);
                if (c != nullptr && SEC_DeletePermCertificate(c.get()) != SEC_SUCCESS) return 20 + Code(false);
                return db.Add(user2, name) ? 0 : 30 + Code(false);
              })),
              0);
    EXPECT_GT(CERT_CertDBGeneration(kept.get()), now) << "another process's write";
    now = CERT_CertDBGeneration(kept.get());
    EXPECT_TRUE(kept.ByNickname(name) == user2);
    EXPECT_EQ(CERT_CertDBGeneration(kept.get()), now);
  }
}

// ------------------------------------------------------------ one look per call

// Every lookup inside one call of the library shares one look at the file
// (an fstat of the file the view reads), whatever the call does: the
// certificate work of a client-authenticated handshake looks once per call
// (its verification paid six looks, one per lookup, the chain a server
// sends two), and a release pays none. A change another process finished
// between two calls is seen at the second, and so is a file copied over
// where it stands (`cp backup cert7.db`) right after a look.
TEST_F(CertDbProcesses, ACallLooksAtTheFileOnce) {
  using ks::db185::FileWatch;
  ks::cert::testing::VerifierScope verifier;
  constexpr unsigned kRootTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;
  const Bytes root = Fixture("ch_root.pem"), intermediate = Fixture("ch_int.pem"), leaf = Fixture("ch_leaf.pem");
  const Bytes user = Fixture("db_user_old.pem");
  Db db;
  ASSERT_TRUE(db.Open(path()));
  ASSERT_TRUE(db.Add(root, "Chain Root", {kRootTrust, kRootTrust, kRootTrust}));
  PRTime at = 0;
  {
    PRTime notBefore = 0, notAfter = 0;
    Cert r = db.Find(root);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(CERT_GetCertTimes(r.get(), &notBefore, &notAfter), SEC_SUCCESS);
    at = notBefore + PRTime{30} * 86400 * 1000000;  // the one-day certificates have expired
  }
  CERTCertDBHandle* h = db.get();
  Cert intCert, leafCert;
  auto temp = [&](const Bytes& der) {
    SECItem item = ItemOf(der);
    return Cert(CERT_NewTempCertificate(h, &item, nullptr, PR_FALSE, PR_TRUE));
  };
  struct Case {
    const char* what;
    std::function<void()> call;
    unsigned long long looks;  // at most
  };
  const Case cases[] = {
      {"the client's intermediate decoded and entered", [&] { intCert = temp(intermediate); }, 1},
      {"the client's certificate decoded and entered", [&] { leafCert = temp(leaf); }, 1},
      {"the client's certificate verified",
       [&] { EXPECT_EQ(CERT_VerifyCert(h, leafCert.get(), PR_TRUE, CERT_USAGE_SSL_CLIENT, at, nullptr, nullptr),
                       SEC_SUCCESS); },
       1},
      {"the same, with a log",
       [&] {
         CERTVerifyLog log{};
         log.arena = PORT_NewArena(512);
         EXPECT_EQ(CERT_VerifyCertChain(h, leafCert.get(), PR_TRUE, CERT_USAGE_SSL_CLIENT, at, nullptr, &log),
                   SEC_SUCCESS);
         CERT_ReleaseVerifyLog(&log);
       },
       1},
      {"the chain a server sends",
       [&] {
         CERTCertificateList* chain = CERT_CertChainFromCert(h, leafCert.get());
         EXPECT_NE(chain, nullptr);
         CERT_DestroyCertificateList(chain);
       },
       1},
      {"the issuer", [&] { EXPECT_NE(Cert(CERT_FindCertIssuer(leafCert.get())), nullptr); }, 1},
      {"by nickname", [&] { EXPECT_TRUE(db.ByNickname("Chain Root") == root); }, 1},
      {"by subject", [&] { EXPECT_TRUE(db.BySubjectOf(root) == root); }, 1},
      {"the CA names a server asks a client for",
       [&] {
         CERTDistNames* names = CERT_GetSSLCACerts(h);
         EXPECT_NE(names, nullptr);
         CERT_FreeDistNames(names);
       },
       1},
      {"the revocation lists",
       [&] {
         CERTCrlList* lists = nullptr;
         EXPECT_EQ(SEC_LookupCrls(h, &lists, -1), SEC_SUCCESS);
         if (lists != nullptr) PORT_FreeArena(lists->arena, PR_FALSE);
       },
       1},
      {"the certificates released",
       [&] {
         leafCert.reset();
         intCert.reset();
       },
       0},
  };
  for (const Case& c : cases) {
    const unsigned long long before = FileWatch::LooksOnThisThread();
    c.call();
    EXPECT_LE(FileWatch::LooksOnThisThread() - before, c.looks) << c.what;
  }

  // Another process's change, seen at the next call; then the file as it
  // was before it, copied over where it stands right after that call's
  // look, seen at the call after it.
  const Bytes backup = dir_.Read("cert7.db");
  ASSERT_EQ(Wait(Spawn([&] {
              Db other;
              return other.Open(path()) && other.Add(user, "Db User") ? 0 : 10 + Code(false);
            })),
            0);
  EXPECT_TRUE(db.ByNickname("Db User") == user) << "another process's change";
  {
    const int fd = open(path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, backup.data(), backup.size()), static_cast<ssize_t>(backup.size()));
    close(fd);
  }
  EXPECT_TRUE(db.ByNickname("Db User").empty()) << "the backup copied over the file";
  EXPECT_TRUE(db.ByNickname("Chain Root") == root);
}

// Another process deletes a certificate and writes it again under a new
// nickname: a handle that found it under the old one (a server's, or the
// LDAP client's) finds it under the new one only, as a new handle does.
TEST_F(CertDbProcesses, ANicknameGivenUpByAnotherProcessFindsNothing) {
  const Bytes user = Fixture("db_user_old.pem");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Old Name"));
  }
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handle" : "read-write handle");
    const std::string from = readOnly ? "New Name" : "Old Name", to = readOnly ? "Old Name" : "New Name";
    Db kept;
    ASSERT_TRUE(kept.Open(path(), readOnly));
    ASSERT_TRUE(kept.ByNickname(from) == user);
    ASSERT_EQ(Wait(Spawn([&] {
                Db db;
                Cert c = db.Open(path()) ? db.Find(user) : nullptr;
                if (c == nullptr || SEC_DeletePermCertificate(c.get()) != SEC_SUCCESS) return 10 + Code(false);
                return db.Add(user, to) ? 0 : 20 + Code(false);
              })),
              0);
    EXPECT_TRUE(kept.ByNickname(from).empty()) << "still found under its old nickname";
    EXPECT_TRUE(kept.ByNickname(to) == user);
    Db fresh;
    ASSERT_TRUE(fresh.Open(path(), true));
    EXPECT_TRUE(fresh.ByNickname(from).empty());
    EXPECT_TRUE(fresh.ByNickname(to) == user);
  }
}

// A revocation record filed under the name of another issuer than its list
// names (a damaged or foreign file) is refused as damaged, every time,
// without a leak, and the list of the issuer it names stays the one found
// for that issuer; a certificate under the issuer whose key was taken does
// not pass.
TEST_F(CertDbProcesses, AListFiledUnderAnotherIssuerIsRefusedAsDamaged) {
  const Bytes genuine = CrlFixture("crl_v1.pem"), caDer = Pem(FixturePath("crash_ca.pem"));
  const Bytes leafDer = Pem(FixturePath("crash_leaf.pem"));
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(caDer, "Crash CA", {TRUST_VALID_CA | TRUST_TRUSTED_CA, TRUST_VALID_CA, 0}));
    ASSERT_TRUE(setup.AddCrl(genuine));
  }
  SECItem caItem = ItemOf(caDer), leafItem = ItemOf(leafDer), listItem = ItemOf(genuine);
  Cert ca(CERT_DecodeDERCertificate(&caItem, PR_TRUE, nullptr));
  Cert leaf(CERT_DecodeDERCertificate(&leafItem, PR_TRUE, nullptr));
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(leaf, nullptr);
  // The genuine record's value under the key of the Crash CA's name.
  ks::cert::testing::Pool pool = ks::cert::testing::NewPool();
  SECItem genuineIssuer{};
  ASSERT_EQ(CERT_KeyFromDERCrl(pool.get(), &listItem, &genuineIssuer), SEC_SUCCESS);
  const auto records = ks::cert::testing::DumpDb(path());
  Bytes genuineKey{DB_ENTRY_TYPE_REVOCATION};
  genuineKey.insert(genuineKey.end(), genuineIssuer.data, genuineIssuer.data + genuineIssuer.len);
  const auto found = records.find(ks::cert::testing::ToHex(genuineKey));
  ASSERT_NE(found, records.end());
  Bytes foreignKey{DB_ENTRY_TYPE_REVOCATION};
  foreignKey.insert(foreignKey.end(), ca->derSubject.data, ca->derSubject.data + ca->derSubject.len);
  PutInPlace(path(), foreignKey, ks::cert::testing::Hex(found->second));

  ks::cert::testing::VerifierScope verifier;
  Db kept;
  ASSERT_TRUE(kept.Open(path(), true));
  auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      PORT_SetError(0);
      Crl crl(SEC_FindCrlByName(kept.get(), &ca->derSubject, SEC_CRL_TYPE));
      EXPECT_EQ(crl, nullptr) << "a list of another issuer found for the Crash CA";
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
      EXPECT_TRUE(kept.CrlOfIssuerOf(genuine) == genuine);
    }
  };
  lookups(5);
  const size_t before = HeapBytes();
  lookups(100);
  EXPECT_LT(HeapBytes(), before + 32 * 1024) << "lookups by the foreign key leak";
  EXPECT_EQ(SEC_CheckCRL(kept.get(), leaf.get(), ca.get(), PR_Now(), nullptr), -2);
}

// A database path that is a symbolic link (to a file elsewhere) stays one:
// a change replaces the file it names, which every handle then sees,
// whichever name it opened.
TEST_F(CertDbProcesses, AChangeThroughALinkChangesTheFileItNames) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem");
  ASSERT_EQ(mkdir(dir_.File("real").c_str(), 0700), 0);
  const std::string real = dir_.File("real/cert7.db");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(real));
  }
  ASSERT_EQ(symlink(real.c_str(), path().c_str()), 0);
  Db byReal;
  ASSERT_TRUE(byReal.Open(real, true));
  {
    Db byLink;
    ASSERT_TRUE(byLink.Open(path()));
    ASSERT_TRUE(byLink.Add(user, "Db User"));
  }
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(byReal.ByNickname("Db User") == user);
  EXPECT_EQ(Wait(Spawn([&] {
              Db db;
              return db.Open(real) && db.Add(other, "Other") ? 0 : Code(false);
            })),
            0);
  Db fresh;
  ASSERT_TRUE(fresh.Open(path(), true));
  EXPECT_TRUE(fresh.ByNickname("Db User") == user);
  EXPECT_TRUE(fresh.ByNickname("Other") == other);
  EXPECT_EQ(ks::testing::RunCommand("ls " + ShellQuote(dir_.File("real"))), "cert7.db\n") << "copies left behind";
}

// Writers of the earlier build (the file's exclusive flock, written in
// place) and of this one exclude each other: a change waits for an earlier
// writer and keeps what it wrote, and an earlier writer cannot lock the file
// while a change is being made.
TEST_F(CertDbProcesses, WritersOfTheEarlierBuildAndThisOneExcludeEachOther) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem"), user2 = Fixture("db_user2.pem");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Db User"));
  }
  const Bytes earlierKey{DB_ENTRY_TYPE_CONTENT_VERSION, 'E', 'a', 'r', 'l', 'i', 'e', 'r', 0};
  const Bytes earlierValue{CERT_DB_FILE_VERSION, DB_ENTRY_TYPE_CONTENT_VERSION, 0, 1};
  int locked[2];
  ASSERT_EQ(pipe(locked), 0);
  const pid_t earlier = Spawn([&] {
    close(locked[0]);
    ks::db185::FileLock lock(path(), ks::db185::FileLock::kExclusive);
    (void)!write(locked[1], "l", 1);
    usleep(300 * 1000);  // this build's writer comes meanwhile
    DB* db = dbopen(path().c_str(), O_RDWR, 0600, DB_HASH, nullptr);
    if (db == nullptr) return 1;
    Bytes k = earlierKey, v = earlierValue;
    DBT dk{k.data(), k.size()}, dv{v.data(), v.size()};
    const int rc = db->put(db, &dk, &dv, 0);
    return db->close(db) == 0 && rc == 0 ? 0 : 2;
  });
  close(locked[1]);
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  close(locked[0]);
  const pid_t writer = Spawn([&] { Db db; return db.Open(path()) && db.Add(other, "Other") ? 0 : Code(false); });
  EXPECT_EQ(Wait(earlier), 0);
  EXPECT_EQ(Wait(writer), 0);
  const auto records = ks::cert::testing::DumpDb(path());
  EXPECT_EQ(records.count(ks::cert::testing::ToHex(earlierKey)), 1u) << "the earlier writer's record was lost";
  Db fresh;
  ASSERT_TRUE(fresh.Open(path(), true));
  EXPECT_TRUE(fresh.ByNickname("Other") == other);
  fresh.Close();

  // The other way: this build's writer stopped inside its change.
  int stopped[2], go[2];
  ASSERT_EQ(pipe(stopped), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t stoppedWriter = Spawn([&] {
    close(stopped[0]);
    close(go[1]);
    g_stoppedFd = stopped[1];
    g_goFd = go[0];
    Db db;
    if (!db.Open(path())) return 10 + Code(false);
    ks::cert::certDbFaultHook = StopOnce;
    return db.Add(user2, "User Two") ? 0 : 20 + Code(false);
  });
  close(stopped[1]);
  close(go[0]);
  ASSERT_EQ(read(stopped[0], &c, 1), 1);
  close(stopped[0]);
  const int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "an earlier writer locked the file during a change";
  close(fd);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  EXPECT_EQ(Wait(stoppedWriter), 0);
  ks::db185::FileLock lock(path(), ks::db185::FileLock::kExclusive);
  EXPECT_TRUE(lock.held());
  DB* db = dbopen(path().c_str(), O_RDONLY, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  Bytes nick{DB_ENTRY_TYPE_NICKNAME, 'U', 's', 'e', 'r', ' ', 'T', 'w', 'o', 0};
  DBT k{nick.data(), nick.size()}, v{};
  EXPECT_EQ(db->get(db, &k, &v, 0), 0) << "the earlier writer's lock came before the change";
  db->close(db);
}

}  // namespace

namespace {

// ------------------------------------------------------------ files other programs change

// The text the last failure left beside its code (PR_GetErrorText).
std::string ErrorText() {
  std::string text(static_cast<size_t>(PR_GetErrorTextLength()), '\0');
  PR_GetErrorText(text.data());
  return text;
}

// A server's handle looks the CA up again and again while the file is cut
// and written again where it stands, 30 times (`cp backup/cert7.db
// cert7.db`): it lives, and finds the CA once the file is whole again (it
// kept the file's first page mapped, and died of SIGBUS at the first or
// second copy).
TEST_F(CertDbProcesses, AReaderLivesThroughCopiesOfTheFileOverIt) {
  const Bytes ca = Pem(FixturePath("crash_ca.pem"));
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(ca, "Crash CA", {TRUST_VALID_CA | TRUST_TRUSTED_CA, TRUST_VALID_CA, 0}));
  }
  const Bytes backup = dir_.Read("cert7.db");
  int stop[2], ready[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t reader = Spawn([&] {
    close(stop[1]);
    close(ready[0]);
    Db db;
    if (!db.Open(path()) || !(db.ByNickname("Crash CA") == ca)) return 10;
    (void)!write(ready[1], "r", 1);
    struct pollfd p{stop[0], POLLIN, 0};
    while (poll(&p, 1, 0) == 0) (void)db.ByNickname("Crash CA");
    for (int i = 0; i < 300; ++i) {
      if (db.ByNickname("Crash CA") == ca) return 0;
      usleep(10000);
    }
    return 1;
  });
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the reader did not start";
  close(ready[0]);
  for (int i = 0; i < 30; ++i) {
    const int fd = open(path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t half = backup.size() / 2;
    ASSERT_EQ(write(fd, backup.data(), half), static_cast<ssize_t>(half));
    usleep(500);
    ASSERT_EQ(write(fd, backup.data() + half, backup.size() - half), static_cast<ssize_t>(backup.size() - half));
    close(fd);
    usleep(2000);
  }
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  close(stop[0]);
  close(stop[1]);
  EXPECT_EQ(Wait(reader), 0) << "10: no start; 1: the CA not found again; over 128: killed by a signal";
}

// Writers at once, each changing the trust of its own certificate again and
// again: no change is refused (a writer that found the file replaced by
// another's change while it waited for the lock gave up after 64 such
// races, as if the database were damaged).
TEST_F(CertDbProcesses, WritersAtOnceAreNeverRefused) {
  constexpr int kWriters = 8, kChanges = 8;
  MakeCertificates(kWriters, 1);
  if (HasFatalFailure()) return;
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(setup.Add(certs_[w][0], Nickname(w, 0)));
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      Db db;
      if (!db.Open(path())) return 100;
      int refused = 0;
      for (int i = 0; i < kChanges; ++i) {
        Cert c = db.Find(certs_[w][0]);
        CERTCertTrust trust{TRUST_USER | (i % 2 ? TRUST_VALID_PEER : 0u), TRUST_USER, 0};
        refused += c == nullptr || CERT_ChangeCertTrust(db.get(), c.get(), &trust) != SEC_SUCCESS;
      }
      return refused;
    }));
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(Wait(writers[w]), 0) << "changes refused to writer " << w;
  ExpectEveryCertificate();
}

// A writer of the files' group (a supplementary group of its own) changes
// a database of another owner: the file keeps its group and mode, and the
// owner opens it read-write afterwards and finds the change. Where the
// owner is not of the group, the change is refused (SECERR_READ_ONLY,
// saying why) and the file stays as it was: the new file would have locked
// the owner out.
TEST_F(CertDbProcesses, AChangeKeepsWhatTheOwnerNeedsToOpenTheFile) {
  ks::testing::FileUsers users;
  if (const std::string why = ks::testing::FindFileUsers(&users); !why.empty()) GTEST_SKIP() << why;
  const ks::testing::SystemUser &daemonUser = users.owner, &binUser = users.writer, &nobody = users.outsider;
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem");
  const gid_t group = daemonUser.gid;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0775), 0);
  ASSERT_EQ(chown(dir_.path().c_str(), 0, group), 0);
  for (const ks::testing::SystemUser& owner : {daemonUser, nobody}) {
    SCOPED_TRACE("owner " + owner.name);
    const bool ownerInGroup = owner.gid == group;
    unlink(path().c_str());
    {
      Db setup;
      ASSERT_TRUE(setup.Open(path()));
      ASSERT_TRUE(setup.Add(user, "Db User"));
    }
    ASSERT_EQ(chown(path().c_str(), owner.uid, group), 0);
    ASSERT_EQ(chmod(path().c_str(), 0660), 0);
    const int status = ks::testing::RunAs(binUser.uid, binUser.gid, {group}, [&] {
      Db db;
      if (!db.Open(path())) return 10;
      if (db.Add(other, "Other")) return 0;
      if (PORT_GetError() != SECERR_READ_ONLY) return 11;
      return ErrorText().find("owner") != std::string::npos ? 1 : 12;
    });
    EXPECT_EQ(status, ownerInGroup ? 0 : 1) << "0: changed; 1: refused, saying why; 10: no open; 11, 12: another answer";
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, ownerInGroup ? binUser.uid : owner.uid);
    EXPECT_EQ(ks::testing::RunAs(owner.uid, owner.gid, {}, [&] {
                Db db;
                if (!db.Open(path())) return 10;
                return db.ByNickname("Other") == other ? 0 : 1;
              }),
              ownerInGroup ? 0 : 1)
        << "10: the owner cannot open its database read-write";
  }
}

// A certificate and a revocation list are stored in a changed root without
// /proc (the daemon's chroot): the copy of the file was read through
// /proc/self/fd.
TEST_F(CertDbProcesses, ChangesNeedNoProc) {
  const Bytes user = Fixture("db_user_old.pem"), list = CrlFixture("crl_v1.pem");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
  }
  std::string why;
  const int status = ks::testing::RunWithoutProc(
      [&] {
        Db db;
        if (!db.Open(path())) return 10;
        if (!db.Add(user, "Db User")) return 20 + Code(false);
        return db.AddCrl(list) ? 0 : 40 + Code(false);
      },
      &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << why;
  EXPECT_EQ(status, 0);
  Db fresh;
  ASSERT_TRUE(fresh.Open(path(), true));
  EXPECT_TRUE(fresh.ByNickname("Db User") == user);
  EXPECT_TRUE(fresh.CrlOfIssuerOf(list) == list);
}

// A writer that may not make a file in the database's directory is told so
// for every change (a trust change, a certificate, a revocation list):
// SECERR_READ_ONLY with the directory named in the error text, not a
// damaged database. The file stays as it was.
TEST_F(CertDbProcesses, ADirectoryTheWriterMayNotWriteIsNamedInTheAnswer) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem"), list = CrlFixture("crl_v1.pem");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Db User"));
  }
  ks::testing::SystemUser writer{"", geteuid(), getegid()};
  if (geteuid() == 0) {
    if (!ks::testing::FindUser("nobody", &writer)) GTEST_SKIP() << "needs the user nobody";
    ASSERT_EQ(chown(path().c_str(), writer.uid, writer.gid), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  }
  const Bytes before = dir_.Read("cert7.db");
  const int status = ks::testing::RunAs(writer.uid, writer.gid, {}, [&] {
    Db db;
    if (!db.Open(path())) return 10;
    auto said = [&](bool ok, int base) {
      if (ok) return base;
      if (PORT_GetError() != SECERR_READ_ONLY) return base + 1;
      return ErrorText().find(dir_.path()) == std::string::npos ? base + 2 : 0;
    };
    Cert c = db.Find(user);
    if (c == nullptr) return 11;
    CERTCertTrust trust{TRUST_USER, 0, 0};
    if (const int rc = said(CERT_ChangeCertTrust(db.get(), c.get(), &trust) == SEC_SUCCESS, 20)) return rc;
    if (const int rc = said(db.Add(other, "Other"), 30)) return rc;
    return said(db.AddCrl(list), 40);
  });
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(status, 0) << "1x: no open; 20: the trust changed, 30: a certificate added, 40: a list added (x1: "
                          "another error, x2: the directory not named)";
  EXPECT_TRUE(dir_.Read("cert7.db") == before);
}

// A database file mounted on its own (`mount --bind` of one file, as a
// container is given one) cannot be replaced, and every change replaces
// it: a change is refused as read-only (SECERR_READ_ONLY, an error text
// that names the file and says to mount its directory), never as a damaged
// database; the file stays as it was. In a mount namespace of the test's
// own.
TEST_F(CertDbProcesses, AFileMountedOnItsOwnIsReadOnlyNamingWhatToMountInstead) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem");
  const std::string source = dir_.path() + "/mounted-cert7.db";
  {
    Db setup;
    ASSERT_TRUE(setup.Open(source));
    ASSERT_TRUE(setup.Add(user, "Db User"));
  }
  dir_.Write("cert7.db", Bytes{});
  const Bytes before = dir_.Read("mounted-cert7.db");
  std::string why;
  const int status = ks::testing::RunInOwnMounts(
      [&] {
        if (mount(source.c_str(), path().c_str(), nullptr, MS_BIND, nullptr) != 0) return ks::testing::kNotConfined;
        Db db;
        if (!db.Open(path())) return 10;
        if (db.Add(other, "Other")) return 11;
        if (PORT_GetError() != SECERR_READ_ONLY) return 12;
        const std::string text = ErrorText();
        if (text.find(path()) == std::string::npos || text.find("mount the directory") == std::string::npos) {
          std::fprintf(stderr, "said: %s\n", text.c_str());
          return 13;
        }
        return db.Find(other) == nullptr && db.Find(user) != nullptr ? 0 : 14;
      },
      &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << "no mount namespace with a file mounted on a file: " << why;
  EXPECT_EQ(status, 0) << "10: no open; 11: added; 12: another error; 13: the text; 14: the handle's records";
  EXPECT_TRUE(dir_.Read("mounted-cert7.db") == before);
  EXPECT_EQ(ks::testing::RunCommand("ls -A " + ShellQuote(dir_.path())), "cert7.db\nmounted-cert7.db\n")
      << "a copy was left";
}

// A process killed while it made a new database (before its file was
// linked into place) leaves its copy; the next process that makes the
// database removes it.
TEST_F(CertDbProcesses, AKilledCreatorsCopyGoesWithTheNextCreator) {
  const ks::testing::KillRun run = ks::testing::RunKilledAt([&] { Db db; return db.Open(path()) ? 0 : 1; }, "link", 1);
  ASSERT_TRUE(run.killed);
  const std::string list = "ls -A " + ShellQuote(dir_.path());
  ASSERT_NE(ks::testing::RunCommand(list).find("cert7.db.new-"), std::string::npos);
  EXPECT_EQ(Wait(Spawn([&] { Db db; return db.Open(path()) ? 0 : Code(false); })), 0);
  EXPECT_EQ(ks::testing::RunCommand(list), "cert7.db\n") << "the killed creator's copy stayed";
}

// A damaged file is refused as damaged (SECERR_BAD_DATABASE), never
// aborts or holds the process: at its open (a header the format does not
// allow, a page past its end, a page linked to itself as its overflow page,
// round which the library's walks and lookups went for ever), and where
// another program damaged it where it stands under an open handle, by the
// listing of the file's records (which aborted with std::length_error from
// a record of an impossible size, or copied the same records until the
// process died) or by a change (whose copy checks the file again). Each
// bucket page in turn gets its first key's offset past the page. Each case
// in a child with an alarm. (A lookup of a key that a page linked to itself
// does not hold still goes round it in a handle that read the file before
// it was written so: that case makes no change.)
TEST_F(CertDbProcesses, ADamagedFileIsRefusedNeverAborts) {
  const Bytes user = Fixture("db_user_old.pem"), other = Fixture("db_other.pem");
  {
    Db setup;
    ASSERT_TRUE(setup.Open(path()));
    ASSERT_TRUE(setup.Add(user, "Db User"));
  }
  const Bytes good = dir_.Read("cert7.db");
  std::vector<std::pair<std::string, Bytes>> cases;
  auto oneByte = [&](const std::string& what, size_t at, unsigned char value) {
    Bytes bad = good;
    bad[at] = value;
    cases.emplace_back(what, bad);
  };
  oneByte("a bucket size the format does not allow", 14, 0x11);
  for (size_t page : ks::testing::HashBucketPages(good)) {
    oneByte("the first key's offset on the page at " + std::to_string(page), page + 3, 0xff);
  }
  Bytes looped = good;
  ASSERT_TRUE(ks::testing::LinkABucketPageToItself(&looped)) << "no bucket page with room for a link";
  const size_t loopedCase = cases.size();
  cases.emplace_back("a bucket page linked to itself as its overflow page", looped);
  int listingsRefused = 0;
  for (const bool underAnOpenHandle : {false, true}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& [what, bad] = cases[i];
      SCOPED_TRACE(what + (underAnOpenHandle ? ", written under an open handle" : ""));
      dir_.Write("cert7.db", underAnOpenHandle ? good : bad);
      // 0: refused at the open; 1: the listing and a change refused; 2:
      // the listing read pages the handle had read before the damage, and
      // a change refused.
      const int status = Wait(Spawn([&] {
        alarm(60);
        Db db;
        if (!db.Open(path())) return PORT_GetError() == SECERR_BAD_DATABASE && !underAnOpenHandle ? 0 : 10;
        if (underAnOpenHandle) dir_.Write("cert7.db", bad);
        int n = 0;
        auto count = [](const SECItem*, const SECItem*, DBEntryType, void* arg) {
          ++*static_cast<int*>(arg);
          return SEC_SUCCESS;
        };
        int listed = 1;
        if (SEC_TraverseDBEntries(db.get(), DB_ENTRY_TYPE_CERT, count, &n) == SEC_SUCCESS) {
          if (!underAnOpenHandle) return 11;
          listed = 2;
        } else if (PORT_GetError() != SECERR_BAD_DATABASE) {
          return 12;
        }
        if (i == loopedCase && underAnOpenHandle) return listed;
        if (db.Add(other, "Other")) return 13;
        return PORT_GetError() == SECERR_BAD_DATABASE ? listed : 14;
      }));
      EXPECT_TRUE(status == 0 || (underAnOpenHandle && (status == 1 || status == 2)))
          << status << " (over 128: killed by a signal; 142: the alarm)";
      listingsRefused += status == 1;
      EXPECT_TRUE(dir_.Read("cert7.db") == bad) << "the damaged file was changed";
    }
  }
  EXPECT_GT(listingsRefused, 0) << "no listing met a damaged page";
}

}  // namespace
