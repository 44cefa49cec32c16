// admin-preuninstall end to end: the program against registrations seeded
// in slapd (setup/testdata/removal), checked with ldapsearch; its process
// stop inside a private PID namespace, where it may signal only stand-ins
// the test started there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup/preuninstall.h"
#include "setup/removal.h"
#include "setup/seedtree_test.h"
#include "tests/support/directory.h"

namespace {

using ks::setup::testing::LoadLdif;
using ks::setup::testing::NormDN;
using ks::setup::testing::RootAuth;
using ks::setup::testing::SeedFile;
using ks::setup::testing::SeedTree;
using ks::setup::testing::Subtree;
using ks::setup::testing::UniqueDomain;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

std::string Binary(const std::string& relative) { return std::string(KS_BINARY_DIR) + "/" + relative; }
const std::string kProgram = Binary("setup/admin-preuninstall");
const std::string kDriver = Binary("tests/e2e/preuninstall_driver");
const std::string kStandIn = Binary("tests/e2e/preuninstall_standin");

// ASSERT_TRUE returns from this helper only. A caller goes on after a failed write, with the test
// already marked as failed.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// lstat does not follow a symbolic link, so a dangling link counts as existing. An lstat error of
// whatever kind reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The stream was just written by the program under test, so its position is at the end. The rewind
// brings the text back into reach and is also the positioning call that C requires between writing
// and reading one stream.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  return out;
}

// Counts newline characters, so a last line without one is left out: "a\nb" gives 1 and an empty
// text 0.
int Lines(const std::string& text) {
  int n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

// A server root with the administration server's directories.
class ServerRoot {
 public:
  ServerRoot() : path_(ks::testing::MakeTempDir("ks-preuninst")) {
    ::chmod(path_.c_str(), 0755);
    // mkdir creates one level at a time, so the parent has to come first in the list. Mode 0755
    // lets the process that runs as uid 65534 in NothingElseIsSignalled reach the binary below
    // this root.
    for (const char* d : {"/vevad-izav", "/vevad-izav/config", "/vevad-izav/logs", "/vevad-izav/bin"}) {
      ::mkdir((path_ + d).c_str(), 0755);
    }
  }
  ~ServerRoot() { RunCommand("rm -rf " + ShellQuote(path_)); }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }
  std::string Pid() const { return Path("vevad-izav/logs/pid"); }
  std::string MasterPid() const { return Path("vevad-izav/logs/pid_masteragt"); }
  std::string AdmConf() const { return Path("vevad-izav/config/adm.conf"); }

 private:
  std::string path_;
};

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs the program with args, env (assignments such as "LC_ALL=C") in
// front of it.
ProgramRun RunProgram(const std::string& args, const std::string& env = "") {
  // Standard error goes to a file in a directory of its own, so the tests can compare the two
  // streams separately. args reaches the shell as it is, which is why callers quote the paths in
  // it.
  const std::string errFile = ks::testing::MakeTempDir("ks-preuninst-err") + "/err";
  ProgramRun r;
  r.out = RunCommand(env + " " + kProgram + " " + args + " 2>" + ShellQuote(errFile), &r.status);
  std::ifstream in(errFile);
  std::stringstream s;
  s << in.rdbuf();
  r.err = s.str();
  RunCommand("rm -rf " + ShellQuote(errFile.substr(0, errFile.rfind('/'))));
  return r;
}

class PreUninstallTest : public ::testing::Test {
 public:
  void SetUp() override { dir_ = &Directory::Shared(); }
  void TearDown() override {
    // The directory is shared with other tests, so each seeded domain is deleted with everything
    // below it. Output and status are ignored, since a test may have removed parts of the tree
    // already.
    for (const auto& dn : domains_) RunCommand("ldapdelete -r" + RootAuth(*dir_) + " " + ShellQuote(dn) + " 2>&1");
  }
  // Seeds a registration whose server root is root.
  SeedTree Seed(const ServerRoot& root, const char* extra = nullptr) {
    SeedTree t(*dir_, UniqueDomain("pu"));
    // Recorded before the LDIF is loaded, so that TearDown also clears a tree that was only partly
    // loaded.
    domains_.push_back(t.domainDN);
    const std::map<std::string, std::string> subs = {
        {"@DOMAIN@", t.domain}, {"@SERVER_ROOT@", root.path()}, {"@USER_URL@", "ldap://127.0.0.1:1/o=People"}};
    LoadLdif(*dir_, SeedFile("seed.ldif"), subs);
    if (extra != nullptr) LoadLdif(*dir_, SeedFile(extra), subs);
    return t;
  }
  std::string Url() const { return dir_->uri + "/" + dir_->suffix; }
  // An answer cache with the server root and the directory's data.
  std::string Cache(const ServerRoot& root, const std::string& url, const std::string& password,
                    const std::string& name = "cache.inf") const {
    const std::string path = root.Path(name);
    std::string text = "[General]\nServerRoot = " + root.path() + "\n";
    // An empty url leaves the whole line out instead of writing an empty value; the "no URL in the
    // cache" row depends on this.
    if (!url.empty()) text += "ConfigDirectoryLdapURL = " + url + "\n";
    text += "ConfigDirectoryAdminID = " + dir_->root_dn + "\nConfigDirectoryAdminPwd = " + password + "\n";
    WriteFile(path, text);
    return path;
  }
  void AdmConf(const ServerRoot& root, const SeedTree& t) const {
    // The siepid key starts with the same letters as sie, so a reader that compared only the
    // beginning of the line could take "unused" for a DN.
    WriteFile(root.AdmConf(), "sie: " + t.sie + "\nsiepid: unused\nisie: " + t.isie + "\n");
  }

  const Directory* dir_ = nullptr;
  std::vector<std::string> domains_;
};

TEST_F(PreUninstallTest, RemovesTheRegistrationAndKeepsWhatOthersUse) {
  struct Row {
    const char* name;
    const char* extra;
    bool hostAndGroupStay;
  };
  // The same seed is used twice. Alone, the host and the group go together with the instance; with
  // the second product loaded next to it, both have to stay.
  for (const Row& row : {Row{"alone", nullptr, false}, Row{"second product", "second-product.ldif", true}}) {
    SCOPED_TRACE(row.name);
    ServerRoot root;
    const SeedTree t = Seed(root, row.extra);
    AdmConf(root, t);
    const ProgramRun r = RunProgram("-f " + ShellQuote(Cache(root, Url(), dir_->root_password)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Subtree is queried after the program has ended, and each DN passes through NormDN before the
    // lookup, so that a difference in spelling alone does not look like a removed entry.
    const std::set<std::string> left = Subtree(*dir_, t.domainDN);
    for (const std::string& gone : {t.sie, t.config, t.isie}) EXPECT_EQ(left.count(NormDN(gone)), 0u) << gone;
    for (const std::string& kept : {t.domainDN, t.prefs, t.userDirectory}) EXPECT_EQ(left.count(NormDN(kept)), 1u) << kept;
    EXPECT_EQ(left.count(NormDN(t.group)), row.hostAndGroupStay ? 1u : 0u);
    EXPECT_EQ(left.count(NormDN(t.host)), row.hostAndGroupStay ? 1u : 0u);
    // These two checks look outside the seeded domain: the removal must not climb into the entries
    // that other registrations share.
    EXPECT_EQ(Subtree(*dir_, "ou=TopologyManagement, " + dir_->suffix).size(), 3u);
    EXPECT_EQ(Subtree(*dir_, dir_->suffix).count(NormDN(dir_->suffix)), 1u);
  }
}

TEST_F(PreUninstallTest, MessagesOfTheFailingStepsAndThePidFiles) {
  enum Pids { kNone, kZero, kEmpty, kMasterOnly };
  struct Row {
    // args is a function and not a string because seeding and cache writing must happen when the
    // row runs, against that row's own server root.
    const char* name;
    // Builds the arguments in a fresh server root (seeded when needed).
    std::function<std::string(PreUninstallTest&, ServerRoot&)> args;
    Pids pids;
    std::string out;
    // The program writes one line for each pid file it finds without a usable number: two for
    // kZero or kEmpty, one for kMasterOnly, none for kNone. The first two rows expect 0 despite
    // kZero, because without a cache the program does not know where the files are.
    int errLines;
  };
  auto seeded = [](PreUninstallTest& self, ServerRoot& root) {
    const SeedTree t = self.Seed(root);
    self.AdmConf(root, t);
    return t;
  };
  const Row rows[] = {
      {"no -f", [](PreUninstallTest&, ServerRoot&) { return std::string(); }, kZero,
       "[Admin] Answer cache not found\n", 0},
      {"missing cache", [](PreUninstallTest&, ServerRoot& root) { return "-f " + root.Path("nothing.inf"); }, kZero,
       "[Admin] Answer cache not found\n", 0},
      {"no URL in the cache",
       [&](PreUninstallTest& self, ServerRoot& root) {
         seeded(self, root);
         return "-f " + self.Cache(root, "", self.dir_->root_password);
       },
       kZero, "[Admin] LDAP information not found\n", 2},
      {"no adm.conf",
       [](PreUninstallTest& self, ServerRoot& root) { return "-f " + self.Cache(root, self.Url(), "x"); }, kZero, "",
       2},
      {"port-less URL",
       [&](PreUninstallTest& self, ServerRoot& root) {
         seeded(self, root);
         return "-f " + self.Cache(root, "ldap://127.0.0.1/o=KestraneRoot", self.dir_->root_password);
       },
       kNone, "[Admin] Ldap authentication failed (145:Unknown error.)\n", 0},
      {"wrong password",
       [&](PreUninstallTest& self, ServerRoot& root) {
         seeded(self, root);
         return "-f " + self.Cache(root, self.Url(), "wrong-password");
       },
       kNone, "[Admin] Ldap authentication failed (146:Unknown error.)\n", 0},
      {"instance already gone",
       [&](PreUninstallTest& self, ServerRoot& root) {
         const SeedTree t = seeded(self, root);
         // The instance entry is deleted before the program runs, so adm.conf still names a DN
         // that the directory no longer has. The removal then fails with 150, yet the pid files
         // are still dealt with.
         RunCommand("ldapdelete -r" + RootAuth(*self.dir_) + " " + ShellQuote(t.sie) + " 2>&1");
         return "-f " + self.Cache(root, self.Url(), self.dir_->root_password);
       },
       kEmpty, "[Admin] Cannot remove Admin server instance (150)\n", 2},
      {"only pid_masteragt",
       [&](PreUninstallTest& self, ServerRoot& root) {
         seeded(self, root);
         return "-f " + self.Cache(root, self.Url(), self.dir_->root_password);
       },
       kMasterOnly, "", 1},
      {"two -f, the second wins",
       [&](PreUninstallTest& self, ServerRoot& root) {
         seeded(self, root);
         // Used by itself, this cache would produce the 145 message of the port-less row. The
         // empty output expected here therefore shows that the first -f was dropped. The separate
         // file name keeps the second cache from overwriting it.
         const std::string bad = self.Cache(root, "ldap://127.0.0.1/o=KestraneRoot", "wrong", "first.inf");
         return "-f " + bad + " -f " + self.Cache(root, self.Url(), self.dir_->root_password);
       },
       kZero, "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerRoot root;
    const std::string args = row.args(*this, root);
    switch (row.pids) {
      case kNone: break;
      case kZero:
        WriteFile(root.Pid(), "0\n");
        WriteFile(root.MasterPid(), "0\n");
        break;
      case kEmpty:
        WriteFile(root.Pid(), "");
        WriteFile(root.MasterPid(), "");
        break;
      case kMasterOnly: WriteFile(root.MasterPid(), "-1\n"); break;
    }
    const ProgramRun r = RunProgram(args);
    // The status is 0 in every row, including those where a step fails; a failure shows only in
    // the messages.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(Lines(r.err), row.errLines) << r.err;
    // Without a server root (no cache) nothing below it is touched.
    const bool touched = !args.empty() && std::string(row.name) != "missing cache";
    // A pid file with an unusable number is still deleted, provided the server root is known. In
    // the first two rows it is not, so both files must remain.
    if (row.pids == kZero || row.pids == kEmpty) {
      EXPECT_EQ(Exists(root.Pid()), !touched);
      EXPECT_EQ(Exists(root.MasterPid()), !touched);
    }
    if (row.pids == kMasterOnly) {
      EXPECT_FALSE(Exists(root.MasterPid()));
      EXPECT_FALSE(Exists(root.Pid()));
    }
  }
}

TEST_F(PreUninstallTest, AServerRootOfNonAsciiBytesIsUsedAsRead) {
  // The answer cache is converted to UTF-8 for the directory; the server
  // root names a path on this host and must keep its bytes.
  ServerRoot parent;
  // These bytes are not valid UTF-8: 0xff never occurs in it, and 0xe9 would need continuation
  // bytes after it. If the path were converted, it would name another directory and the pid files
  // would be left behind.
  const std::string root = parent.Path("r\xe9\xff");
  for (const char* d : {"", "/vevad-izav", "/vevad-izav/logs"}) ::mkdir((root + d).c_str(), 0755);
  WriteFile(root + "/vevad-izav/logs/pid", "0\n");
  const std::string cache = parent.Path("cache.inf");
  WriteFile(cache, "ServerRoot = " + root + "\n");
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // Each run removes this file, so it is written again for each locale. The pid file above is
    // written once and checked after the loop.
    WriteFile(root + "/vevad-izav/logs/pid_masteragt", "\n");
    const ProgramRun r = RunProgram("-f " + ShellQuote(cache), std::string("LC_ALL=") + locale);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(root + "/vevad-izav/logs/pid_masteragt"));
  }
  EXPECT_FALSE(Exists(root + "/vevad-izav/logs/pid"));
}

std::vector<unsigned> g_sleeps;
// The hook receives nothing but the seconds, so the calls are collected in a global. A test has to
// clear it before installing the hook.
void RecordSleep(unsigned seconds) { g_sleeps.push_back(seconds); }

// The access rules need a server of their own, so that the shared directory keeps its normal ones.
// PreUninstallMain is called inside the test process because the sleep hook would have no effect
// on a separate program.
TEST(PreUninstallAccess, ARefusedDeleteIsReportedWithoutWaitingForIt) {
  auto d = Directory::Start({"--access", std::string(KS_SOURCE_DIR) + "/tests/e2e/testdata/refuse-isie-delete.conf"});
  ASSERT_NE(d, nullptr);
  ServerRoot root;
  SeedTree t(*d, "refuse.example.com");
  LoadLdif(*d, SeedFile("seed.ldif"),
           {{"@DOMAIN@", t.domain}, {"@SERVER_ROOT@", root.path()}, {"@USER_URL@", "ldap://127.0.0.1:1/o=People"}});
  WriteFile(root.AdmConf(), "sie: " + t.sie + "\nisie: " + t.isie + "\n");
  const std::string cache = root.Path("cache.inf");
  WriteFile(cache, "ServerRoot = " + root.path() + "\nConfigDirectoryLdapURL = " + d->uri + "/" + d->suffix +
                       "\nConfigDirectoryAdminID = " + d->admin_dn + "\nConfigDirectoryAdminPwd = " +
                       d->admin_password + "\n");

  g_sleeps.clear();
  const ksSetupSleepFn previous = ksSetupSetSleep(RecordSleep);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string arg0 = "admin-preuninstall", arg1 = "-f";
  std::string arg2 = cache;
  // main-style arguments are writable char pointers, hence the named strings and data(). The
  // closing nullptr is not counted in the 3 passed as argc.
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  EXPECT_EQ(ks::setup::PreUninstallMain(3, argv, out, err), 0);
  // Restored before the checks, so that later tests in this process do not run with the recording
  // hook.
  ksSetupSetSleep(previous);
  // 50 is LDAP's insufficientAccessRights, the server's refusal to delete the isie entry.
  EXPECT_EQ(ReadAll(out), "[Admin] Cannot remove Admin server instance (50)\n");
  EXPECT_EQ(ReadAll(err), "");
  std::fclose(out);
  std::fclose(err);
  EXPECT_TRUE(g_sleeps.empty());
  const std::set<std::string> left = Subtree(*d, t.domainDN);
  // The removal stops part-way: the sie entry was deleted before the refusal, while the isie entry
  // and the group above it are still there.
  EXPECT_EQ(left.count(NormDN(t.sie)), 0u);
  EXPECT_EQ(left.count(NormDN(t.isie)), 1u);
  EXPECT_EQ(left.count(NormDN(t.group)), 1u);
}

// ---------------------------------------------------------------------------
// Process stop, in a private PID namespace (pid 1 there is the test's
// shell). Each script starts its stand-ins, writes the pid files, runs the
// program and prints what became of each stand-in: "<name> ended <status>"
// (143 for SIGTERM, 137 for SIGKILL) or "<name> alive".

bool CanUnshare() {
  int status = -1;
  // --fork makes the command pid 1 of the new namespace, and --mount-proc gives it a /proc that
  // shows the new pids, which the script functions read. The plain form needs privileges; the
  // second try gets them by mapping the caller to root in a user namespace.
  RunCommand("unshare --pid --fork --mount-proc true 2>/dev/null", &status);
  if (status == 0) return true;
  RunCommand("unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null", &status);
  return status == 0;
}

// Call this only after CanUnshare returned true: when the plain form fails, the user namespace
// form is returned without being tried here.
std::string Unshare() {
  int status = -1;
  RunCommand("unshare --pid --fork --mount-proc true 2>/dev/null", &status);
  return status == 0 ? "unshare --pid --fork --mount-proc" : "unshare --user --map-root-user --pid --fork --mount-proc";
}

// Shell functions for the scripts: start NAME EXE [ARGS...] starts a
// program in the background and waits until it has become EXE.
const char kScriptHead[] = R"SH(
set -u
declare -A pids
start() {
  local name=$1 exe=$2; shift 2
  "$@" &
  pids[$name]=$!
  for _ in $(seq 1 500); do
    [ "$(readlink /proc/${pids[$name]}/exe)" = "$exe" ] && return 0
    sleep 0.01
  done
  echo "$name did not start"; exit 1
}
report() {
  local name=$1
  if kill -0 "${pids[$name]}" 2>/dev/null && ! grep -q '^State:.*Z' /proc/${pids[$name]}/status; then
    echo "$name alive"; kill -9 "${pids[$name]}"; wait "${pids[$name]}" 2>/dev/null
  else
    wait "${pids[$name]}"; echo "$name ended $?"
  fi
}
)SH";

class ProcessStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. outside_ is then
    // empty, which is why TearDown checks it before building the rm command.
    if (!CanUnshare()) GTEST_SKIP() << "no private PID namespace on this machine";
    unshare_ = Unshare();
    admin_ = root_.Path("vevad-izav/bin/ks-admin");
    RunCommand("cp " + ShellQuote(kStandIn) + " " + ShellQuote(admin_));
    outside_ = ks::testing::MakeTempDir("ks-preuninst-out");
    ::chmod(outside_.c_str(), 0755);
    // A second copy with the same program name but outside the server root, so tests can tell a
    // match by location from a match by name.
    RunCommand("cp " + ShellQuote(kStandIn) + " " + ShellQuote(outside_ + "/ks-admin"));
    cache_ = root_.Path("cache.inf");
    // The cache names only the server root, and no adm.conf is written. The directory steps then
    // print nothing, and the tests can compare the script's output exactly.
    WriteFile(cache_, "ServerRoot = " + root_.path() + "\n");
  }
  void TearDown() override {
    if (!outside_.empty()) RunCommand("rm -rf " + ShellQuote(outside_));
  }
  // Runs body (after the shell functions) in the namespace; returns its
  // standard output, the program's standard error in *err.
  std::string InNamespace(const std::string& body, std::string* err) {
    const std::string errFile = outside_ + "/err";
    // R, OUT and ERR are set in front of body, so the scripts can refer to the paths without
    // quoting them again from C++. The body must send the program's standard error to $ERR, since
    // that is the file read back below.
    const std::string script = std::string(kScriptHead) + "R=" + ShellQuote(root_.path()) +
                               "\nOUT=" + ShellQuote(outside_) + "\nERR=" + ShellQuote(errFile) + "\n" + body;
    // The shell's own messages (a job "Killed") go to a file of their own.
    const std::string out =
        RunCommand(unshare_ + " bash -c " + ShellQuote(script) + " 2>" + ShellQuote(outside_ + "/shell.err"));
    std::ifstream in(errFile);
    std::stringstream s;
    s << in.rdbuf();
    *err = s.str();
    return out;
  }
  std::string Program() const { return ShellQuote(kProgram) + " -f " + ShellQuote(cache_); }

  ServerRoot root_;
  std::string unshare_, admin_, outside_, cache_;
};

TEST_F(ProcessStopTest, ServersOfThisRootEndBySigterm) {
  std::string err;
  // The two processes qualify in different ways: "below" runs an executable inside the server
  // root, while "outside" runs one elsewhere but names this root's configuration with -d. The
  // closing ls adds nothing to the expected output, which shows that both pid files are gone.
  const std::string out = InNamespace(
      "start below \"$R/vevad-izav/bin/ks-admin\" \"$R/vevad-izav/bin/ks-admin\"\n"
      "start outside \"$OUT/ks-admin\" \"$OUT/ks-admin\" -n -d \"$R/vevad-izav/config\"\n"
      "echo ${pids[below]} > \"$R/vevad-izav/logs/pid\"\n"
      "echo ${pids[outside]} > \"$R/vevad-izav/logs/pid_masteragt\"\n" +
          Program() + " 2>\"$ERR\"; echo \"status $?\"\n"
                      "report below; report outside\n"
                      "ls \"$R/vevad-izav/logs\"\n",
      &err);
  EXPECT_EQ(out, "status 0\nbelow ended 143\noutside ended 143\n");
  EXPECT_EQ(err, "");
}

TEST_F(ProcessStopTest, AServerThatIgnoresSigtermEndsBySigkill) {
  std::string err;
  const std::string out = InNamespace(
      "start stubborn \"$R/vevad-izav/bin/ks-admin\" bash -c 'trap \"\" TERM; exec \"$0\"' \"$R/vevad-izav/bin/ks-admin\"\n"
      "echo ${pids[stubborn]} > \"$R/vevad-izav/logs/pid\"\n"
      "SECONDS=0\n" +
          ShellQuote(kDriver) + " 300 -f " + ShellQuote(cache_) +
          " 2>\"$ERR\"; echo \"status $?\"\n"
          "report stubborn\n"
          // The 300 ms grace, not the default ten seconds, came before the
          // SIGKILL (a bound with room for a loaded machine).
          "[ $SECONDS -lt 9 ] && echo quick\n"
          "ls \"$R/vevad-izav/logs\"\n",
      &err);
  EXPECT_EQ(out, "status 0\nstubborn ended 137\nquick\n");
  EXPECT_EQ(err, "");
}

TEST_F(ProcessStopTest, NothingElseIsSignalled) {
  struct Row {
    const char* name;
    // start has to use the name "p", because both the pid lookup and the report line below refer
    // to it.
    std::string start;     // shell lines that start the process "p" (may be empty)
    // The text is expanded by the shell inside double quotes. 4294967297 is 2^32 + 1, which cut to
    // 32 bits would become 1, the namespace's init; zero and minus one matter because kill treats
    // them as groups of processes and not as one pid.
    std::string contents;  // the pid file's text; "$P" stands for the pid
  };
  const Row rows[] = {
      {"sleep outside the server root", "start p /usr/bin/sleep /usr/bin/sleep 1000\n", "$P\n"},
      {"ks-admin of another configuration",
       "mkdir -p \"$OUT/config\"; start p \"$OUT/ks-admin\" \"$OUT/ks-admin\" -d \"$OUT/config\"\n", "$P\n"},
      {"ks-admin without -d elsewhere", "start p \"$OUT/ks-admin\" \"$OUT/ks-admin\" -n\n", "$P\n"},
      {"another account",
       "start p \"$R/vevad-izav/bin/ks-admin\" setpriv --reuid=65534 --regid=65534 --clear-groups "
       "\"$R/vevad-izav/bin/ks-admin\"\n",
       "$P\n"},
      {"pid 1", "", "1\n"},
      {"zero", "", "0\n"},
      {"minus one", "", "-1\n"},
      {"wraps to 1", "", "4294967297\n"},
      {"empty", "", ""},
      {"text", "", "ks-admin\n"},
      {"two numbers", "start p /usr/bin/sleep /usr/bin/sleep 1000\n", "$P $P\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A user namespace maps one account only: no other account to run as.
    if (std::string(row.name) == "another account" && unshare_.find("--user") != std::string::npos) continue;
    // The :- default gives an empty P in rows that start nothing, where set -u would otherwise end
    // the script. printf '%s' adds no newline, so the "empty" row really writes an empty file.
    std::string body = row.start + "P=${pids[p]:-}\nprintf '%s' \"" + row.contents + "\" > \"$R/vevad-izav/logs/pid\"\n" +
                       Program() + " 2>\"$ERR\"; echo \"status $?\"\n";
    if (!row.start.empty()) body += "report p\n";
    // ls prints nothing once the pid file is removed, which is expected even though nobody was
    // signalled. kill -0 1 then checks that the namespace's first process is still there.
    body += "ls \"$R/vevad-izav/logs\"\nkill -0 1 && echo 'init alive'\n";
    std::string err;
    const std::string out = InNamespace(body, &err);
    EXPECT_EQ(out, std::string("status 0\n") + (row.start.empty() ? "" : "p alive\n") + "init alive\n");
    // Only the pid file is written, so one line on standard error means that the refusal was
    // reported once and the absent pid_masteragt was passed over in silence.
    EXPECT_EQ(Lines(err), 1) << err;
  }
}

}  // namespace
