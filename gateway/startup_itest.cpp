// The gateway's start-up end to end: a program over the library
// (testdata/pelk_probe.cpp) run by ks-admin as a task program from a server
// root made from tests/fixtures/serverroot, asked with curl. Every start-up
// error reaches the client as an HTML page with its text from the installed
// string database; posted forms are read as the unit tests read them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/testutil.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::gateway::testing::Text;

using ks::testing::Directory;
using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

// Replaces the whole file. The temporary stream closes at the end of its statement, so the content
// is complete before the mode is set to 0644.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0644);
}


// Owned by hand: released from its smart pointer in SetUpTestSuite and deleted in
// TearDownTestSuite. It stays null when the directory does not start, which SetUp tests before
// each test.
Directory* g_dir = nullptr;

// The directory and the server root are made once for the suite, while ks-admin is started and
// stopped for each test. Tests may spoil pelk.conf and dbswitch.conf because TearDown writes both
// back from the copies taken at set-up.
class GatewayStartup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("pelk-e2e");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
    std::string ldif = suite_ + "/admin-server.ldif";
    // The order matters: the script first writes an LDIF that names the root and port, the
    // directory then loads it at its start, and the later "root" call needs the env file of the
    // running directory.
    RunCommand(script + " ldif " + ShellQuote(root_) + " " + std::to_string(port_) + " " + ShellQuote(ldif));
    g_dir = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                              std::string(KS_TESTDATA_DIR) + "/probe.ldif"})
                .release();
    ASSERT_NE(g_dir, nullptr);
    int status = -1;
    std::string out = RunCommand(script + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(g_dir->dir + "/env") + " admpw-secret 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    std::string bin = root_ + "/bin/admin/admin/bin";
    RunCommand("mkdir -p " + ShellQuote(bin) + " && cp " + ShellQuote(std::string(KS_BINARY_DIR) + "/gateway/pelk_probe") +
               " " + ShellQuote(bin + "/pelk-probe"));
    // Taken once the root is complete. Tests derive their broken files from these copies, and
    // TearDown restores from them.
    conf_ = ReadFile(root_ + "/vevad-izav/config/pelk.conf");
    dbswitch_ = ReadFile(root_ + "/shared/config/dbswitch.conf");
    ASSERT_FALSE(conf_.empty());
    // The test of error 42 cuts this line out. Without the line, find would answer npos and erase
    // would throw, so its absence is reported here.
    ASSERT_NE(dbswitch_.find("default:binddn "), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete g_dir;
    g_dir = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }
  void SetUp() override {
    ASSERT_NE(g_dir, nullptr);
    StartServer();
  }
  void TearDown() override {
    // The server ends before the files are put back, so the next test's server starts with the
    // original configuration.
    StopServer();
    WriteFile(root_ + "/vevad-izav/config/pelk.conf", conf_);
    RestoreDbSwitch();
  }
  // Does not use WriteFile, which would set mode 0644. Truncating an existing file leaves its mode
  // as it was.
  void RestoreDbSwitch() {
    std::string path = root_ + "/shared/config/dbswitch.conf";
    std::ofstream(path, std::ios::binary) << dbswitch_;
  }

  void StartServer() {
    std::string err = suite_ + "/stderr";
    server_.Start({root_, ks::testing::AdminServer::DefaultArgs(root_), "", err});
    // FAIL leaves just this function, but since SetUp calls it, the fatal failure also keeps the
    // test body from running. The server's stderr is added to tell a slow start from an early end.
    if (!server_.WaitAnswers(port_, "/dist/download")) {
      FAIL() << (server_.running() ? "ks-admin did not answer:\n" : "ks-admin ended at start-up:\n") << ReadFile(err);
    }
  }
  void StopServer() { server_.Stop(); }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The probe's whole answer, headers included.
  std::string Probe(const std::string& query = "", const std::string& curl_args = "") {
    // The -i option keeps the headers, which the tests search for Content-Type, and the time limit
    // ends a request that hangs. curl_args goes to the shell as it stands, so callers quote their
    // own values; the query is quoted with the URL.
    return RunCommand("curl -s -i --max-time 20 -u " + ShellQuote("admin:" + g_dir->admin_password) + " -A test " +
                      curl_args + " " + ShellQuote(Url("/vevad-izav/tasks/operation/PelkProbe" + query)));
  }
  // The detail is compared with the page's source, so callers pass it as HTML-escaped text where
  // it holds quotes or angle brackets.
  static void ExpectErrorPage(const std::string& page, int message, const std::string& detail = "") {
    // UTF-8 as the installation's pelk.conf names it (none when the
    // error is in that file).
    EXPECT_TRUE(page.find("Content-Type: text/html;charset=UTF-8\r\n") != std::string::npos ||
                page.find("Content-Type: text/html\r\n") != std::string::npos)
        << page;
    EXPECT_NE(page.find("</SCRIPT></HTML>\n<HTML>"), std::string::npos) << page;
    EXPECT_NE(page.find("d.writeln('" + Text(message) + ".');"), std::string::npos) << message << "\n" << page;
    if (!detail.empty()) {
      EXPECT_NE(page.find(detail), std::string::npos) << page;
    }
  }

  // Static because SetUpTestSuite runs before a fixture object exists; server_ below is new for
  // each test.
  static inline std::string suite_, root_, conf_, dbswitch_;
  static inline int port_ = 0;
  ks::testing::AdminServer server_;
};

TEST_F(GatewayStartup, AProgramStartsFromTheServerRoot) {
  std::string page = Probe();
  EXPECT_NE(page.find("Content-Type: text/html;charset=UTF-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<HEAD>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=UTF-8\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<P ID=\"method\">1</P>"), std::string::npos) << page;
  // The port expected here is the directory's, not the one ks-admin listens on (port_).
  EXPECT_NE(page.find("<P ID=\"host\">127.0.0.1</P>\n<P ID=\"port\">" + std::to_string(g_dir->port) + "</P>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<P ID=\"base\">o=KestraneRoot</P>"), std::string::npos) << page;
}

// The first three errors are provoked by the request alone, with the configuration intact. The
// later ones rewrite a file and ask again without restarting ks-admin.
TEST_F(GatewayStartup, EveryStartupErrorReachesTheClient) {
  // 1: a method the program does not take.
  ExpectErrorPage(Probe("", "--data a=1"), 1);
  // 2: form data of another type.
  ExpectErrorPage(Probe("?post", "-H 'Content-Type: text/plain' --data a=1"), 2);
  // 3: no memory.
  ExpectErrorPage(Probe("?oom"), 3);
  // 6: a configuration error, with where it is.
  WriteFile(root_ + "/vevad-izav/config/pelk.conf", "template a b\nbo<gus>\n");
  ExpectErrorPage(Probe(), 6, "line 2: The keyword &quot;bo&lt;gus&gt;&quot; is not known");
  // 34: too many words.
  std::string line = "template t";
  // "template", "t" and 100 times "c" make 102 words, just over the limit of 100.
  for (int i = 0; i < 100; ++i) line += " c";
  WriteFile(root_ + "/vevad-izav/config/pelk.conf", line + "\n");
  ExpectErrorPage(Probe(), 34, "at most 100 words");
  // pelk.conf must be whole again, or its error would be reported in place of number 42.
  WriteFile(root_ + "/vevad-izav/config/pelk.conf", conf_);
  // 42: the default directory without a bind DN.
  std::string db = dbswitch_;
  size_t at = db.find("default:binddn ");
  // Removes the line with its line end: starting at 40 with the line feed at 60, 60 + 1 - 40 = 21
  // characters go.
  db.erase(at, db.find('\n', at) + 1 - at);
  std::ofstream(root_ + "/shared/config/dbswitch.conf", std::ios::binary) << db;
  ExpectErrorPage(Probe(), 42, Text(167));
}

// An item ending in "</UL>" also proves that nothing follows it in the list. So in the first case
// the form ends at "third", which has no "=", and "d=4" is not listed; empty parts between "&" are
// skipped, and "%00", "%zz" and a lone "%" stay undecoded.
TEST_F(GatewayStartup, PostedForms) {
  struct {
    std::string body;
    std::vector<std::string> items;
  } cases[] = {
      {"a=1&b=2&third&d=4", {"<LI>a=1</LI>\n<LI>b=2</LI>\n</UL>"}},
      {"&&x=%41+b&&", {"<LI>x=A b</LI>\n</UL>"}},
      {"n=%00&m=%zz&p=50%", {"<LI>n=%00</LI>\n<LI>m=%zz</LI>\n<LI>p=50%</LI>\n</UL>"}},
      {"lone", {"<LI>lone=(none)</LI>\n</UL>"}},
      {"v=%3Cscript%3E", {"<LI>v=&lt;script&gt;</LI>"}},
  };
  for (const auto& c : cases) {
    std::string page = Probe("?post", "--data-binary " + ShellQuote(c.body));
    EXPECT_NE(page.find("<P ID=\"method\">2</P>"), std::string::npos) << c.body << "\n" << page;
    for (const std::string& item : c.items) EXPECT_NE(page.find(item), std::string::npos) << c.body << "\n" << page;
  }
}

}  // namespace
