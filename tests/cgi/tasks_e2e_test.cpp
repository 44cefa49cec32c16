// The administration task programs of cgi/ end to end: a private slapd as
// the configuration directory, a server root made from
// tests/fixtures/serverroot with the programs installed, ks-admin, curl and
// ldapsearch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libadmsslutil/cert_listings.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::AdminServer;
using ks::testing::Directory;
using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Written with a space after each comma. The directory's log prints the same DN without those
// spaces, so a search of the log needs the compact form.
const std::string kSie =
    "cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, ou=kestrane.test, "
    "o=KestraneRoot";
// The server's configuration lies in a child entry of its own. A migration writes to both: the
// port, user and access lists go here, while the host name, URL and wait setting go to the
// server's entry.
const std::string kConfig = "cn=configuration, " + kSie;
const std::string kAdminDn = "uid=admin, ou=Administrators, ou=TopologyManagement, o=KestraneRoot";
const std::string kAdmpw = "admpw-secret";
// Compared byte for byte with the migrated file. The comment line and its tab mean that a copy
// which parsed and rewrote the map would not match.
const std::string kOldCertmap = "certmap default default\n#\tfrom the old server\ndefault:DNComps\n";

// Replaces whatever the file held. The temporary stream is closed at the end of its statement, so
// the content is on disk before the mode changes and before any program started next can read it.
// The chmod makes the mode independent of the umask, also for a file that existed before. An
// existing file keeps its owner.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Owned by the running suite: released from its smart pointer in SetUpTestSuite and deleted in
// TearDownTestSuite. It is null when the directory did not start, which SetUp checks.
Directory* g_dir = nullptr;

// Fixture with one directory and one server root for the suite, and a new ks-admin process for
// each test that calls StartServer. A test may change entries and files freely as long as SetUp
// puts them back; anything SetUp does not restore, the test has to undo itself.
class TasksE2eTest : public ::testing::Test {
 protected:
  // Runs once for each suite, so CrlTaskE2eTest, which inherits it, builds its own directory and
  // root after this suite's have been removed. The static fields are simply assigned anew.
  static void SetUpTestSuite() {
    // The server root, the old installation and the copied revocation lists all lie below this
    // directory. Mode 0755 lets another account, such as nobody, pass through it to reach them.
    suite_ = ks::testing::MakeTempDir("cgi-e2e");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    // Chosen first because both the directory entries and the server root are generated with this
    // number and have to agree.
    port_ = FreePort();
    std::string ldif = suite_ + "/admin-server.ldif";
    ks::testing::MakeServerRootLdif(root_, port_, ldif);
    // The access rules of an installation, as the run command's demo has them.
    g_dir = Directory::Start({"--access", ks::testing::SourceDir() + "/tests/fixtures/directory/demo-access.conf",
                              ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif})
                .release();
    // A failed assertion here ends only the set-up of the suite. SetUp tests the pointer again so
    // that no test goes on without a directory.
    ASSERT_NE(g_dir, nullptr);
    std::string out;
    ASSERT_EQ(ks::testing::MakeServerRoot(root_, port_, g_dir->dir + "/env", kAdmpw,
                                          "KS_CGI_DIR=" + ShellQuote(KS_CGI_DIR), &out),
              0)
        << out;
    // Task programs run as the server's account, which owns the
    // configuration it writes.
    if (::geteuid() == 0) RunCommand("chown nobody " + ShellQuote(root_ + "/shared/config"));
    // Taken before any migration has run. SetUp writes this text back for each test, and the tests
    // derive their expected files from it. The assertion guarantees that later searches for the
    // port line find it, with a newline before and after.
    admconf_ = ReadFile(root_ + "/vevad-izav/config/adm.conf");
    ASSERT_NE(admconf_.find("\nport: " + std::to_string(port_) + "\n"), std::string::npos) << admconf_;

    // The old installation.
    old_ = suite_ + "/old root";
    // The space in "old root" takes the path through shell quoting, form encoding and decoding in
    // every migration.
    RunCommand("mkdir -p " + ShellQuote(old_ + "/vevad-izav/config") + " " + ShellQuote(old_ + "/userdb"));
    // The port appears twice and in different case: PORT 18081, then port 18082. ExpectMigrated
    // wants 18082, so names have to match without regard to case and the later line has to win.
    // "noblank" has no value and must not stop the migration.
    WriteFile(old_ + "/vevad-izav/config/ks-admin.conf",
              "PORT 18081\n"
              "User daemon\n"
              "ServerName old.example\n"
              "hosts localhost\n"
              "ADDRESSES 127.0.0.1\n"
              "LogFile /old/logs/errors\n"
              "noblank\n"
              "cgiwaitpid on\n"
              "DefaultLanguage fr\n"
              "port 18082\n");
    WriteFile(old_ + "/userdb/certmap.conf", kOldCertmap);
  }
  static void TearDownTestSuite() {
    delete g_dir;
    // Cleared so that the next suite cannot mistake the deleted directory for a running one if its
    // own start fails.
    g_dir = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }

  void SetUp() override {
    ASSERT_NE(g_dir, nullptr);
    // The entries and files as installed, whatever an earlier test did.
    Modify("dn: " + kSie + "\nchangetype: modify\nreplace: adminURL\nadminURL: http://localhost:" +
           std::to_string(port_) + "\n-\nreplace: serverHostName\nserverHostName: localhost\n-\n"
           "replace: ksAdminCGIWaitPid\n\n"
           "dn: " + kConfig + "\nchangetype: modify\nreplace: ksServerPort\nksServerPort: " +
           std::to_string(port_) + "\n-\nreplace: ksHarborwayUser\nksHarborwayUser: nobody\n-\n"
           "replace: ksDefaultAcceptLanguage\n");
    // Mode 0600 leaves the file readable to its owner alone. When the tests run as root, the file
    // has to be handed to nobody afterwards, or the server's account could not read its own
    // configuration.
    WriteFile(root_ + "/vevad-izav/config/adm.conf", admconf_, 0600);
    if (::geteuid() == 0) RunCommand("chown nobody " + ShellQuote(root_ + "/vevad-izav/config/adm.conf"));
    // Removed recursively because a test may have left a directory under this name, which
    // WriteFile could not open.
    RunCommand("rm -rf " + ShellQuote(root_ + "/shared/config/certmap.conf"));
    // Differs from the old installation's map, so a test can tell an untouched file from a
    // migrated one.
    WriteFile(root_ + "/shared/config/certmap.conf", "certmap of this server\n");
  }
  // Stops the server before the next SetUp rewrites its entries and files, and frees the port,
  // which the whole suite shares.
  void TearDown() override { server_.Stop(); }

  // Called by the tests themselves, after they have prepared the files and entries the server
  // should start with. Returns once the server answers a request; otherwise it records a failure
  // with the server's error output, telling a process that ended from one that runs but stays
  // silent. FAIL leaves this function, not the test that called it.
  void StartServer() {
    const std::string err = suite_ + "/stderr";
    server_.Start({root_, AdminServer::DefaultArgs(root_), "", err});
    if (server_.WaitAnswers(port_, "/dist/download")) return;
    if (!server_.running()) FAIL() << "ks-admin ended at start-up:\n" << ReadFile(err);
    FAIL() << "ks-admin did not answer:\n" << ReadFile(err);
  }

  // Changes as the directory's root; replacing an absent attribute with no
  // value is allowed, so the undo also removes what a run added.
  void Modify(const std::string& ldif) {
    std::string file = suite_ + "/change.ldif";
    // The temporary stream is flushed and closed here, before ldapmodify opens the file.
    std::ofstream(file) << ldif;
    int status = -1;
    std::string out = RunCommand("ldapmodify -x -H " + g_dir->uri + " -D " + ShellQuote(g_dir->root_dn) + " -w " +
                                     ShellQuote(g_dir->root_password) + " -f " + ShellQuote(file) + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
  }
  // One attribute's values of an entry, as ldapsearch prints them.
  std::string Values(const std::string& dn, const std::string& attr) {
    // Unwrapped output keeps a long value on one line, and cutting from the second field on keeps
    // spaces inside a value. "ksServerPort: 18082" becomes "18082" and a newline. Several values
    // give several lines, and an absent attribute gives an empty string.
    std::string out = RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H " + g_dir->uri + " -b " + ShellQuote(dn) +
                                 " -s base '(objectClass=*)' " + attr + " | grep -i '^" + attr + ":' | cut -d' ' -f2-");
    return out;
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns what curl writes to standard output. With -s a failed request adds no message, so a
  // server that does not answer shows up as an empty or short page in the caller's expectation.
  std::string Curl(const std::string& args) { return RunCommand("curl -s --max-time 30 " + args); }
  // The administrator's password from the directory. The local superuser has the same user name
  // but the password kAdmpw, so the password alone decides which of the two a request means.
  std::string Admin() { return "-u " + ShellQuote("admin:" + g_dir->admin_password) + " "; }
  std::string Task() { return Url("/vevad-izav/tasks/configuration/MigrateConfig"); }
  // Encodes spaces and nothing else, which is enough for the path used here: ".../old root"
  // becomes "oldServerRoot=.../old%20root". The same text serves as a POST body and as a query
  // string.
  std::string Form() { return "oldServerRoot=" + RunCommand("printf %s " + ShellQuote(old_) + " | sed 's/ /%20/g'"); }

  // The state a successful migration leaves.
  void ExpectMigrated(const std::string& page) {
    EXPECT_NE(page.find("<h1 class=\"status\">Success</h1>"), std::string::npos) << page;
    EXPECT_EQ(Values(kConfig, "ksServerPort"), "18082\n");
    EXPECT_EQ(Values(kConfig, "ksHarborwayUser"), "daemon\n");
    EXPECT_EQ(Values(kConfig, "ksAdminAccessHosts"), "localhost\n");
    EXPECT_EQ(Values(kConfig, "ksAdminAccessAddresses"), "127.0.0.1\n");
    EXPECT_EQ(Values(kConfig, "ksDefaultAcceptLanguage"), "fr\n");
    EXPECT_EQ(Values(kSie, "serverHostName"), "old.example\n");
    EXPECT_EQ(Values(kSie, "ksAdminCGIWaitPid"), "on\n");
    // Only the port of the URL changes. The host stays localhost although the old installation's
    // ServerName, old.example, is stored in serverHostName.
    EXPECT_EQ(Values(kSie, "adminURL"), "http://localhost:18082\n");
    std::string admconf = ReadFile(root_ + "/vevad-izav/config/adm.conf");
    std::string expected = admconf_;
    // Replaces "port: ", which is 6 characters, and the digits of the port. For port 40123 that is
    // 11 characters. Comparing the whole file then shows that the other lines were left as they
    // were.
    expected.replace(expected.find("port: " + std::to_string(port_)), 6 + std::to_string(port_).size(),
                     "port: 18082");
    EXPECT_EQ(admconf, expected);
    EXPECT_EQ(ReadFile(root_ + "/shared/config/certmap.conf"), kOldCertmap);
  }

  // Shared by the tests of a suite and set in SetUpTestSuite. Tests read them but must not change
  // them, since SetUp restores the server from admconf_ and port_.
  static inline std::string suite_, root_, old_, admconf_;
  static inline int port_ = 0;
  AdminServer server_;
};

TEST_F(TasksE2eTest, MigratesByPost) {
  StartServer();
  // Curl sends a POST as soon as it is given data, so the form arrives in the request body.
  ExpectMigrated(Curl(Admin() + "--data-binary " + ShellQuote(Form()) + " " + Task()));
}

TEST_F(TasksE2eTest, MigratesByGetWithAQueryString) {
  StartServer();
  // Without data curl sends a GET. The URL is quoted as a whole because the shell would otherwise
  // interpret the question mark.
  ExpectMigrated(Curl(Admin() + ShellQuote(Task() + "?" + Form())));
}

TEST_F(TasksE2eTest, AppendsThePortWhenAdmConfHasNone) {
  std::string without = admconf_;
  // Removes the complete line: 6 characters of "port: ", the digits and the newline, hence 7 plus
  // the digits. Port 40123 makes 12.
  without.erase(without.find("port: " + std::to_string(port_) + "\n"), 7 + std::to_string(port_).size());
  StartServer();
  // Written after the server has started, so ks-admin comes up with its complete configuration and
  // the task program meets the file without a port.
  WriteFile(root_ + "/vevad-izav/config/adm.conf", without, 0600);
  if (::geteuid() == 0) RunCommand("chown nobody " + ShellQuote(root_ + "/vevad-izav/config/adm.conf"));
  std::string page = Curl(Admin() + "--data-binary " + ShellQuote(Form()) + " " + Task());
  EXPECT_NE(page.find("Success"), std::string::npos) << page;
  // The new line goes to the end of the file and is spelled "Port", unlike the replaced line,
  // which keeps its lower-case name.
  EXPECT_EQ(ReadFile(root_ + "/vevad-izav/config/adm.conf"), without + "Port: 18082\n");
}

TEST_F(TasksE2eTest, LocalSuperuserWorksAsTheInstanceEntry) {
  StartServer();
  // The log already holds binds from the start-up and from SetUp. Cutting off this length leaves
  // what the request itself caused.
  std::string before = g_dir->Log();
  std::string page = Curl("-u " + ShellQuote("admin:" + kAdmpw) + " --data-binary " + ShellQuote(Form()) + " " +
                          Task());
  ExpectMigrated(page);
  std::string log = g_dir->Log().substr(before.size());
  // Shows that the program bound as the server's own entry and not as the administrator named in
  // the request.
  EXPECT_NE(log.find("BIND dn=\"cn=admin-serv-localhost,cn=Kestrane Administration Server"), std::string::npos)
      << log;
}

TEST_F(TasksE2eTest, ACertmapTargetThatCannotBeWrittenIsAnError) {
  std::string target = root_ + "/shared/config/certmap.conf";
  // A directory that is not empty can neither be opened for writing nor be replaced by a file, not
  // even by root. Mode 777 rules out permissions as the cause, so the test has the same result
  // under any account.
  RunCommand("rm -f " + ShellQuote(target) + " && mkdir -p " + ShellQuote(target + "/keep") + " && chmod -R 777 " +
             ShellQuote(target));
  StartServer();
  std::string page = Curl(Admin() + "--data-binary " + ShellQuote(Form()) + " " + Task());
  EXPECT_NE(page.find("<h1 class=\"status\">File error</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("Error open file: " + target), std::string::npos) << page;
  EXPECT_EQ(page.find("Success"), std::string::npos) << page;
  EXPECT_EQ(ReadFile(old_ + "/userdb/certmap.conf"), kOldCertmap);
  struct stat st;
  // The failed attempt must not clear away what stood at the target.
  EXPECT_EQ(::stat((target + "/keep").c_str(), &st), 0);
  RunCommand("rm -rf " + ShellQuote(target));
}

// Another site's page cannot make an administrator's browser run the task.
TEST_F(TasksE2eTest, CrossSiteRequestChangesNothing) {
  StartServer();
  // Apart from the Origin header this is the GET that migrates successfully elsewhere, with valid
  // credentials, so the refusal can rest on nothing but that header. The body is discarded and
  // curl prints the status code alone.
  std::string code = Curl("-o /dev/null -w '%{http_code}' " + Admin() + "-H 'Origin: http://evil.example' " +
                          ShellQuote(Task() + "?" + Form()));
  EXPECT_EQ(code, "403");
  EXPECT_EQ(Values(kConfig, "ksServerPort"), std::to_string(port_) + "\n");
  EXPECT_EQ(ReadFile(root_ + "/vevad-izav/config/adm.conf"), admconf_);
  EXPECT_EQ(ReadFile(root_ + "/shared/config/certmap.conf"), "certmap of this server\n");
}

// The error reports, through ks-admin where a request can bring them about,
// else by running the program as ks-admin does.
TEST_F(TasksE2eTest, ErrorReports) {
  StartServer();
  struct Case {
    std::string page, status, message;
  };
  std::string program = root_ + "/bin/admin/admin/bin/oxblend";
  // Starts from an empty environment, so nothing from the test's own settings reaches the program.
  // A case's variables come after these in the same env command, where the last assignment of a
  // name wins; that is how one case replaces HALCYTE_ROOT.
  std::string env = "cd " + ShellQuote(root_ + "/bin/admin/admin/bin") + " && env -i HALCYTE_ROOT=" +
                    ShellQuote(root_) + " ADMSERV_ROOT=" + ShellQuote(root_ + "/vevad-izav/config") + " ";
  // Feeds the credentials to descriptor 3 through a process substitution, ended by a zero byte.
  // PASSWORD_PIPE in run names the same number, so the two have to change together. The text
  // KS-value-is-null stands for a value that is not there, as the NO USER NAME and NO USER DN
  // cases show.
  auto block = [](const std::string& user, const std::string& pw, const std::string& dn) {
    return " 3< <(printf 'User: %s\\nPassword: %s\\nAuthorization: KS-value-is-null\\nUserDN: %s\\n\\0' " +
           ShellQuote(user) + " " + ShellQuote(pw) + " " + ShellQuote(dn) + ")";
  };
  // Needs bash, since a plain sh may lack process substitution. Standard input is empty, so a
  // program that tried to read a body would reach its end at once instead of waiting.
  auto run = [&](const std::string& vars, const std::string& cred) {
    return RunCommand("bash -c " + ShellQuote(env + "PASSWORD_PIPE=3 " + vars + " " + ShellQuote(program) +
                                              " </dev/null" + cred));
  };
  std::string form = Form();
  // The pages are produced in this order while the array is being built, before the first check.
  // Checks below refer to cases by index, 7 for the wrong password and 9 for the user without
  // write access, so a new case belongs at the end.
  Case cases[] = {
      {run("", ""), "File error", "No method is specified"},
      {run("REQUEST_METHOD=PUT", ""), "Incorrect usage", "Unknown Method (PUT)"},
      {Curl(Admin() + Task()), "Incorrect usage", "NO QUERY_STRING DATA"},
      {Curl(Admin() + "--data-binary x=1 " + Task()), "Incorrect usage", "No old server root specified"},
      {Curl(Admin() + "--data-binary oldServerRoot=/nonexistent " + Task()), "File error",
       "Error open file: /nonexistent/vevad-izav/config/ks-admin.conf"},
      {run("REQUEST_METHOD=GET QUERY_STRING=" + ShellQuote(form), block("KS-value-is-null", "x", "KS-value-is-null")),
       "Authentication error", "NO USER NAME"},
      {run("REQUEST_METHOD=GET QUERY_STRING=" + ShellQuote(form), block("jdoe", "x", "KS-value-is-null")),
       "Authentication error", "NO USER DN!"},
      {run("REQUEST_METHOD=GET QUERY_STRING=" + ShellQuote(form), block("admin", "wrong", kAdminDn)),
       "Application error", "PSET Creation Failed"},
      // This server's adm.conf cannot be read, so SSL cannot be set up.
      {run("HALCYTE_ROOT=/nonexistent REQUEST_METHOD=GET QUERY_STRING=" + ShellQuote(form),
           block("admin", g_dir->admin_password, kAdminDn)),
       "Application error", "SSL related initialization failed"},
      // A directory user who may read the server's entries but not change
      // them: the directory refuses the migration, and adm.conf keeps its
      // port as the directory does.
      {run("REQUEST_METHOD=GET QUERY_STRING=" + ShellQuote(form),
           block("jdoe", g_dir->user_password, "uid=jdoe, ou=People, " + g_dir->suffix)),
       "Application error", "PSET Set Failed"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.page.find("<h1 class=\"status\">" + c.status + "</h1>"), std::string::npos) << c.message << "\n"
                                                                                           << c.page;
    EXPECT_NE(c.page.find(c.message), std::string::npos) << c.page;
  }
  // Errors from the directory carry a number and a text besides the message. The wrong password
  // has a fixed number, while for the refused change only the presence of one is checked.
  EXPECT_NE(cases[7].page.find("PSET_ERROR_NUMBER: 8\nPSET_ERROR_INFO: "), std::string::npos) << cases[7].page;
  EXPECT_NE(cases[9].page.find("PSET_ERROR_NUMBER: "), std::string::npos) << cases[9].page;
  // Nothing changed.
  EXPECT_EQ(Values(kConfig, "ksServerPort"), std::to_string(port_) + "\n");
  // Covers the refused change too: the program must not write the new port here when the directory
  // has kept the old one.
  EXPECT_EQ(ReadFile(root_ + "/vevad-izav/config/adm.conf"), admconf_);
  EXPECT_EQ(ReadFile(root_ + "/shared/config/certmap.conf"), "certmap of this server\n");
}

// The module list: only the header for a GET, the report with the task's
// two texts without "sie", else one line of every module's name.
TEST_F(TasksE2eTest, ListsTheSecurityModules) {
  // Removed before the server starts, so the first listing shows the internal module alone,
  // whatever an earlier run added.
  const std::string db = root_ + "/vevad-izav/config/secmod.db";
  ::unlink(db.c_str());
  StartServer();
  const std::string task = Url("/vevad-izav/tasks/configuration/SecurityModules");
  std::string head = Curl("-D - " + Admin() + task);
  // Curl prints the headers before the body, and the blank line between them is 4 characters long.
  // What follows it must be empty.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << head;
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;

  std::string page = Curl(Admin() + "--data-binary x=1 " + task);
  EXPECT_NE(page.find("<h1 class=\"status\">Incorrect usage</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("The request does not name a server instance (sie)."), std::string::npos) << page;
  EXPECT_NE(page.find("The security-module list is given only for a named server instance."), std::string::npos)
      << page;

  EXPECT_EQ(Curl(Admin() + "--data-binary sie=admin-serv-localhost " + task),
            "modules=Kestrane Internal PKCS #11 Module\n");

  // External modules added to the database: every name, each once.
  std::vector<std::pair<std::string, std::string>> added = {{"100% %s%n module", KS_FAKE_MODULE}};
  // SoftHSM2 is optional. The first readable path is used, and without one the test runs with the
  // fake module only. The fake module's name holds percent directives, which would come out
  // changed if a program used it as a format string.
  for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
    if (::access(path, R_OK) == 0) {
      added.emplace_back("SoftHSM2", path);
      break;
    }
  }
  // The fake module loads only with a token directory of its own.
  const std::string fake_conf = suite_ + "/fake.conf";
  RunCommand("mkdir -p " + ShellQuote(suite_ + "/fake"));
  WriteFile(fake_conf, "dbdir " + suite_ + "/fake\n");
  // Each module is added by a separate process, which exits with 0 only if the database lists the
  // module afterwards. The configuration variable is set for all of them, though it is meant for
  // the fake module.
  for (const auto& [name, library] : added) {
    int status = -1;
    std::string out = RunCommand("KS_FAKE_MODULE_CONF=" + ShellQuote(fake_conf) + " " + ShellQuote(KS_ADD_MODULE) +
                                     " " + ShellQuote(db) + " " + ShellQuote(name) + " " +
                                     ShellQuote(library) + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << name << ": " << out;
  }
  // The adding program ran as the test's account, so under root the database has to be given to
  // the account that the task program runs as.
  if (::geteuid() == 0) RunCommand("chown nobody " + ShellQuote(db));
  std::string body = Curl(Admin() + "--data-binary sie=admin-serv-localhost " + task);
  // The first line is the task's; ks-admin passes on what the program writes
  // to its error output after it, such as the sanitizer's report of the
  // locks SoftHSM2 leaves behind when it cannot start as the server's
  // account.
  std::string line = body.substr(0, body.find('\n') + 1);
  const std::string first = "modules=";
  // Tests that the line begins with the prefix. A body without a newline gives an empty line,
  // because npos + 1 is 0, and fails here before back() is called on it.
  ASSERT_EQ(line.rfind(first, 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n') << line;
  std::set<std::string> names;
  // Drops the prefix and the final newline. For "modules=A,B" and a newline, 12 characters, 12 - 8
  // - 1 leaves the 3 characters "A,B".
  std::stringstream rest(line.substr(first.size(), line.size() - first.size() - 1));
  // Counted besides the set because the set merges equal names: a module listed twice would leave
  // the names right but the count too high. The order of the names is left open.
  int count = 0;
  for (std::string name; std::getline(rest, name, ',');) {
    names.insert(name);
    ++count;
  }
  EXPECT_EQ(count, static_cast<int>(added.size()) + 1) << line;
  std::set<std::string> want = {"Kestrane Internal PKCS #11 Module"};
  for (const auto& a : added) want.insert(a.first);
  EXPECT_EQ(names, want) << line;
}

// A browser as the console's pages use it: the migration by a GET with a
// query string, and the module list through a page whose form posts "sie"
// by itself.
TEST_F(TasksE2eTest, AHeadlessBrowserRunsBothTasks) {
  std::string browser = RunCommand("command -v chromium chromium-browser 2>/dev/null | head -1");
  if (!browser.empty() && browser.back() == '\n') browser.pop_back();
  // Skips before the form's entry is added, so there is nothing to undo.
  if (browser.empty()) GTEST_SKIP() << "no chromium installed";
  const std::string form_task =
      "cn=ModulesForm, cn=configuration, cn=tasks, " + kSie;
  // The task entry is what makes ks-admin offer the page under this name; ksExecRef names the
  // script written next. SetUp does not remove such entries, so the test deletes it at the end,
  // and a second add with the entry still present would fail.
  Modify("dn: " + form_task + "\nchangetype: add\nobjectClass: top\nobjectClass: ksTask\ncn: ModulesForm\n"
         "ksExecRef: modules-form.cgi\n");
  WriteFile(root_ + "/bin/admin/admin/bin/modules-form.cgi",
            "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n'\n"
            "printf '<html><body onload=\"document.forms[0].submit()\">"
            "<form method=\"POST\" action=\"/vevad-izav/tasks/configuration/SecurityModules\">"
            "<input type=\"hidden\" name=\"sie\" value=\"admin-serv-localhost\"></form></body></html>\\n'\n",
            0755);
  StartServer();
  std::string profile = ks::testing::MakeTempDir("chromium-profile");
  // Loads a page and returns its document after scripts and form submissions have run, not the
  // HTML first received. The virtual time budget, in milliseconds, gives the self-submitting form
  // time to reach its result, and timeout ends a browser that hangs.
  auto dom = [&](const std::string& path) {
    std::string url = "http://admin:" + g_dir->admin_password + "@127.0.0.1:" + std::to_string(port_) + path;
    return RunCommand("timeout 60 " + ShellQuote(browser) +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--virtual-time-budget=10000 --user-data-dir=" +
                      ShellQuote(profile) + " --dump-dom " + ShellQuote(url) + " 2>/dev/null");
  };
  std::string migrated = dom("/vevad-izav/tasks/configuration/MigrateConfig?" + Form());
  // Still uses the old port although the migration has just stored 18082. The running server goes
  // on listening where it was started.
  std::string modules = dom("/vevad-izav/tasks/configuration/ModulesForm");
  RunCommand("rm -rf " + ShellQuote(profile));
  Modify("dn: " + form_task + "\nchangetype: delete\n");
  EXPECT_NE(migrated.find("<h1 class=\"status\">Success</h1>"), std::string::npos) << migrated;
  EXPECT_EQ(Values(kConfig, "ksServerPort"), "18082\n");
  EXPECT_NE(modules.find("modules=Kestrane Internal PKCS #11 Module"), std::string::npos) << modules;
}

// The revocation-list task through ks-admin: lists OpenSSL made
// (lib/libadmsslutil/testdata), copied where the server's account reads
// them, stored in the administration server's own certificate database.
class CrlTaskE2eTest : public TasksE2eTest {
 protected:
  // The base class comes first, as it restores the server's entries and files. The steps after it
  // add what the revocation-list tests need.
  void SetUp() override {
    TasksE2eTest::SetUp();
    lists_ = suite_ + "/lists";
    RunCommand("mkdir -p " + ShellQuote(lists_) + " && chmod 755 " + ShellQuote(lists_));
    for (const char* name : {"crl_old.der", "crl_new.der", "crl_script.der"}) {
      RunCommand("install -m 644 " + ShellQuote(ks::testing::SourceDir() + "/lib/libadmsslutil/testdata/" + name) +
                 " " + ShellQuote(lists_ + "/" + name));
    }
    // Without the database no list is stored, so the first preview of a test reports the action
    // "add" and not "replace".
    RunCommand("rm -f " + ShellQuote(root_ + "/alias/admin-serv-localhost-cert7.db"));
  }
  std::string CrlTask() { return Url("/vevad-izav/tasks/configuration/InstallCrl"); }
  std::string PostCrl(const std::string& form) {
    return Curl(Admin() + "--data-binary " + ShellQuote(form) + " " + CrlTask());
  }
  // Hides the migration form of the base class. The values are inserted without encoding: callers
  // pass an id that is already percent-encoded, and append further fields with their leading "&".
  std::string Form(const std::string& sie, const std::string& list, const std::string& extra = "") {
    return "sie=" + sie + "&crl_file=" + lists_ + "/" + list + extra;
  }
  // The stored revocation lists as the listing shows them.
  std::string Listing() {
    // Opens the database in the test's own process, apart from the server, so it shows what was
    // really stored and not what a page claims. A missing file gives a fixed text that equals no
    // listing.
    CERTCertDBHandle* db = nullptr;
    const std::string path = root_ + "/alias/admin-serv-localhost-cert7.db";
    if (::access(path.c_str(), F_OK) != 0 || cmgOpenCertDB(path.c_str(), &db) != 0) return "<no database>";
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ks::admsslutil::ShowCrls(db, SEC_CRL_TYPE, f);
    // The buffer and its length are final only once the stream is closed, so this has to precede
    // their use. The buffer then belongs to the caller and is freed after the copy.
    std::fclose(f);
    cmgCloseCertDB(db);
    std::string out(buf, len);
    std::free(buf);
    return out;
  }
  // Sorted because find promises no order, and the results of two calls are compared as text.
  // Names are compared, not contents.
  std::string Databases() { return RunCommand("find " + ShellQuote(root_) + " -name '*cert7.db' | sort"); }

  std::string lists_;
};

TEST_F(CrlTaskE2eTest, PreviewsAddsAndReplaces) {
  StartServer();
  std::string head = Curl("-D - " + Admin() + CrlTask());
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << head;

  const std::string sie = "admin-serv-localhost";
  // Without a button field the task reports what it would do and stores nothing.
  std::string preview = PostCrl(Form(sie, "crl_old.der"));
  EXPECT_NE(preview.find("-----BEGIN CRL INSTALL INFO-----\ncrl_action=add\ncrl_file=" + lists_ +
                         "/crl_old.der\n-----END CRL INSTALL INFO-----\n-----BEGIN CRL INFO-----\n"
                         "ISSUER=Listing Test CA<br>Kestrane Test<br>US<br>\n"),
            std::string::npos)
      << preview;
  EXPECT_NE(PostCrl(Form(sie, "crl_old.der", "&addbutton=Add")).find("The revocation list was added."),
            std::string::npos);
  EXPECT_EQ(Listing(), "Listing Test CA;Tue Jan 01 00:00:00 2036\n");

  // The same form now previews a replacement, since the step before stored a list of this issuer.
  // The steps of this test build on each other and cannot be reordered.
  EXPECT_NE(PostCrl(Form(sie, "crl_new.der")).find("\ncrl_action=replace\n"), std::string::npos);
  EXPECT_NE(PostCrl(Form(sie, "crl_new.der", "&repbutton=Replace")).find("The revocation list was replaced."),
            std::string::npos);
  EXPECT_EQ(Listing(), "Listing Test CA;Fri Feb 01 00:00:00 2036\n");

  // The older list must not displace the newer one. The listing below still shows the February
  // date of crl_new.der, not the January date of crl_old.der.
  const std::string older = PostCrl(Form(sie, "crl_old.der", "&repbutton=Replace"));
  EXPECT_NE(older.find("The new list cannot be stored."), std::string::npos) << older;
  EXPECT_EQ(Listing(), "Listing Test CA;Fri Feb 01 00:00:00 2036\n");

  const std::string script = PostCrl(Form(sie, "crl_script.der"));
  // The issuer's name comes from the list itself, so it has to be escaped before it goes into an
  // HTML page.
  EXPECT_NE(script.find("ISSUER=Evil &lt;script&gt; CA<br>"), std::string::npos) << script;
  EXPECT_EQ(script.find("<script"), std::string::npos) << script;
}

TEST_F(CrlTaskE2eTest, RefusesServerIdsThatLeaveTheAliasDirectory) {
  StartServer();
  const std::string before = Databases();
  // Decoded these are "../x", "a/b", an empty id and "/tmp/x". A slash would move the database's
  // path out of the alias directory.
  for (const char* sie : {"..%2Fx", "a%2Fb", "", "%2Ftmp%2Fx"}) {
    const std::string page = PostCrl(Form(sie, "crl_old.der", "&addbutton=Add"));
    EXPECT_NE(page.find("certificate database cannot be opened."), std::string::npos) << sie << "\n" << page;
  }
  // An id that is refused must not leave a new database anywhere under the server root.
  EXPECT_EQ(Databases(), before);
  // Names the directory of the lists instead of a file in it.
  const std::string dir = PostCrl("sie=admin-serv-localhost&crl_file=" + lists_);
  EXPECT_NE(dir.find("cannot be opened as a regular file."), std::string::npos) << dir;
  // The file is a valid list, as other tests store it, but not of the type asked for here.
  const std::string ckl = PostCrl(Form("admin-serv-localhost", "crl_old.der", "&list_type=CKL"));
  EXPECT_NE(ckl.find("is not a list of the requested type."), std::string::npos) << ckl;
}

// A console page that posts the task's fields by itself, in a headless
// browser: the preview's marker lines arrive as text and the issuer's
// "<script>" stays text.
TEST_F(CrlTaskE2eTest, AHeadlessBrowserFollowsAFormToThePreview) {
  std::string browser = RunCommand("command -v chromium chromium-browser 2>/dev/null | head -1");
  if (!browser.empty() && browser.back() == '\n') browser.pop_back();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed";
  const std::string form_task = "cn=CrlForm, cn=configuration, cn=tasks, " + kSie;
  Modify("dn: " + form_task + "\nchangetype: add\nobjectClass: top\nobjectClass: ksTask\ncn: CrlForm\n"
         "ksExecRef: crl-form.cgi\n");
  // The form has no button field, so submitting it leads to the preview. The path of the list is
  // fixed when the script is written, which is why lists_ has to be set before.
  WriteFile(root_ + "/bin/admin/admin/bin/crl-form.cgi",
            "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n'\n"
            "printf '<html><body onload=\"document.forms[0].submit()\">"
            "<form method=\"POST\" action=\"/vevad-izav/tasks/configuration/InstallCrl\">"
            "<input type=\"hidden\" name=\"sie\" value=\"admin-serv-localhost\">"
            "<input type=\"hidden\" name=\"crl_file\" value=\"" + lists_ + "/crl_script.der\">"
            "</form></body></html>\\n'\n",
            0755);
  StartServer();
  std::string profile = ks::testing::MakeTempDir("chromium-profile");
  std::string url = "http://admin:" + g_dir->admin_password + "@127.0.0.1:" + std::to_string(port_) +
                    "/vevad-izav/tasks/configuration/CrlForm";
  std::string dom = RunCommand("timeout 60 " + ShellQuote(browser) +
                               " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                               "--disable-background-networking --disable-component-update --disable-sync "
                               "--virtual-time-budget=10000 --user-data-dir=" +
                               ShellQuote(profile) + " --dump-dom " + ShellQuote(url) + " 2>/dev/null");
  RunCommand("rm -rf " + ShellQuote(profile));
  // Done before the checks and whatever they find, so the entry does not remain for later tests in
  // the same directory.
  Modify("dn: " + form_task + "\nchangetype: delete\n");
  EXPECT_NE(dom.find("-----BEGIN CRL INSTALL INFO-----\ncrl_action=add\n"), std::string::npos) << dom;
  EXPECT_NE(dom.find("-----END CRL INFO-----"), std::string::npos) << dom;
  // The browser writes its document out as HTML again, so a "<" held as text appears as "&lt;".
  // Had the name been taken for markup, the output would contain a script element, which the next
  // check rules out.
  EXPECT_NE(dom.find("ISSUER=Evil &lt;script&gt; CA<br>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
}

}  // namespace
