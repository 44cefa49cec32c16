// ks-admin end to end, for its administration functions, task programs and
// files: private slapd instances (the configuration directory with access
// rules that keep an operator away from the tasks, and a separate user
// directory), a server root made from tests/fixtures/serverroot with task
// programs of this test, the ks-admin binary, curl and a headless browser.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/patterned.h"
#include "tests/support/net.h"

namespace {

using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

const std::string kSie =
    "cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, ou=kestrane.test, "
    "o=KestraneRoot";
const std::string kConfig = "cn=configuration, " + kSie;

// The open area's large file (5.5 MiB).
std::string LargeContent() { return ks::testing::PatternedText(5767168); }
const std::string kAdminDn = "uid=admin,ou=Administrators,ou=TopologyManagement,o=KestraneRoot";
const std::string kAdmpw = "admpw-secret";

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string B64(const std::string& s) {
  return RunCommand("printf '%s' " + ShellQuote(s) + " | base64 -w0");
}

// The zombie children of a process.
int Zombies(pid_t parent) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == parent && state == 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

Directory* g_dir = nullptr;
Directory* g_users = nullptr;

class FunctionsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("admfn-e2e");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string script = Script();
    std::string ldif = suite_ + "/admin-server.ldif";
    RunCommand(script + " ldif " + ShellQuote(root_) + " " + std::to_string(port_) + " " + ShellQuote(ldif));
    std::string data = ks::testing::SourceDir() + "/admserv/testdata";
    g_users = Directory::Start({"--suffix", "o=Users", data + "/users.ldif"}).release();
    g_dir = Directory::Start({"--access", data + "/access.conf",
                              ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                              data + "/functions.ldif"})
                .release();
    ASSERT_NE(g_dir, nullptr);
    ASSERT_NE(g_users, nullptr);
    int status = -1;
    std::string out = RunCommand(script + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(g_dir->dir + "/env") + " " + kAdmpw + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    std::ofstream(root_ + "/vevad-izav/config/adm.conf", std::ios::app)
        << "userDirectory: ldap://127.0.0.1:" << g_users->port << "/o=Users\n";
    MakePrograms();
  }
  static void TearDownTestSuite() {
    delete g_dir;
    delete g_users;
    g_dir = g_users = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }

  static std::string Script() {
    return ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
  }

  // The task programs and files of this test.
  static void MakePrograms() {
    std::string bin = root_ + "/bin/admin/admin/bin";
    RunCommand("mkdir -p " + ShellQuote(bin) + " " + ShellQuote(root_ + "/dist") + " " +
               ShellQuote(root_ + "/manual") + " " + ShellQuote(root_ + "/bin/user/admin/html") + " " +
               ShellQuote(suite_ + "/run") + " && chmod 777 " + ShellQuote(suite_ + "/run"));
    WriteFile(bin + "/env.cgi",
              "#!/bin/bash\n"
              "printf 'Content-type: text/plain\\n\\n'\n"
              "for v in QUERY_STRING REMOTE_USER AUTH_TYPE ADMSERV_ROOT HALCYTE_ROOT AUTH_USERTYPE "
              "AuthenticationLdapURL COMMIT_LOG SCRIPT_PATH HTTP_AUTHORIZATION REQUEST_METHOD; do\n"
              "  echo \"$v=${!v-(unset)}\"\n"
              "done\n"
              "echo \"argc=$#\"\n"
              "echo \"cred=$(od -An -c <&$PASSWORD_PIPE | tr -s ' \\n' ' ')\"\n"
              "echo \"body=$(cat)\"\n",
              0755);
    WriteFile(bin + "/stop-srv", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nstop-srv ran\\n'\n", 0755);
    WriteFile(bin + "/admconfig", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s\\n' \"$QUERY_STRING\"\n", 0755);
    WriteFile(bin + "/userauth", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nuser=%s\\n' \"$REMOTE_USER\"\n",
              0755);
    WriteFile(bin + "/noheader.cgi", "#!/bin/sh\nexit 3\n", 0755);
    WriteFile(bin + "/slow.cgi",
              "#!/bin/sh\necho $$ > " + suite_ + "/run/slow.pid\n"
              "printf 'Content-type: text/plain\\n\\nstart\\n'\nsleep 4\nhead -c 8000000 /dev/zero\n",
              0755);
    // Answers at once, then hangs for five minutes in a child of its own.
    WriteFile(bin + "/hang.cgi",
              "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nstart\\n'\nsleep 300 &\n"
              "echo $$ $! > " + suite_ + "/run/hang.$QUERY_STRING\nwait\n",
              0755);
    WriteFile(bin + "/page.cgi",
              "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n'\n"
              "printf '<html><head><title>Task page</title></head><body><p id=\"who\">%s</p></body></html>\\n' "
              "\"$REMOTE_USER\"\n",
              0755);
    WriteFile(root_ + "/dist/ten.txt", "0123456789");
    WriteFile(root_ + "/dist/large.bin", LargeContent());
    WriteFile(root_ + "/dist.txt", "beside the open area");
    WriteFile(root_ + "/manual/guide.html", "<p>guide</p>");
    WriteFile(root_ + "/bin/user/admin/html/page.html", "<p>protected</p>");
    int fd = ::open((root_ + "/dist/sparse.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, 2684354560LL), 6);
    ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
    ::close(fd);
  }

  void SetUp() override { ASSERT_NE(g_dir, nullptr); }
  void TearDown() override {
    StopServer();
    for (const std::string& undo : undo_) Modify(undo);
    undo_.clear();
  }

  // ks-admin in the foreground from the server's directory. Leak
  // detection stays on: a leak reported at exit changes the exit status.
  void StartServer() {
    std::string err = suite_ + "/stderr";
    server_.Start({root_, ks::testing::AdminServer::DefaultArgs(root_), "", err, true});
    if (!server_.WaitAnswers(port_, "/dist/ten.txt")) {
      FAIL() << (server_.running() ? "ks-admin did not answer:\n" : "ks-admin ended at start-up:\n") << ReadFile(err);
    }
  }
  void StopServer() { server_.Stop(); }

  int Modify(const std::string& ldif) {
    std::string file = suite_ + "/change.ldif";
    std::ofstream(file) << ldif;
    int status = -1;
    RunCommand("ldapmodify -x -H " + g_dir->uri + " -D " + ShellQuote(g_dir->root_dn) + " -w " +
                   ShellQuote(g_dir->root_password) + " -f " + ShellQuote(file) + " >/dev/null 2>&1",
               &status);
    return status;
  }
  void Replace(const std::string& dn, const std::string& attr, const std::string& value, const std::string& old) {
    ASSERT_EQ(Modify("dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + value + "\n"), 0);
    undo_.insert(undo_.begin(), "dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + old + "\n");
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Curl(const std::string& args, int* status = nullptr) {
    return RunCommand("curl -s --max-time 20 " + args, status);
  }
  std::string Code(const std::string& args) { return Curl("-o /dev/null -w '%{http_code}' " + args); }
  std::string As(const std::string& user, const std::string& pw) { return "-u " + ShellQuote(user + ":" + pw) + " "; }
  std::string Admin() { return As("admin", g_dir->admin_password); }

  static inline std::string suite_, root_;
  static inline int port_ = 0;
  ks::testing::AdminServer server_;
  std::vector<std::string> undo_;
};

TEST_F(FunctionsE2eTest, WhoGetsIn) {
  StartServer();
  const std::string task = Url("/vevad-izav/tasks/operation/StopServer");
  std::string head = Curl("-D - -o /dev/null " + task);
  EXPECT_EQ(head.rfind("HTTP/1.1 401 ", 0), 0u) << head;
  EXPECT_NE(head.find("WWW-Authenticate: basic realm=\"Kestrane Lantern Quarry\"\r\n"), std::string::npos) << head;
  EXPECT_EQ(Code(As("admin", "wrong") + task), "401");
  EXPECT_EQ(Curl(Admin() + task), "stop-srv ran\n");
  // The local superuser file's user, through the fallback.
  EXPECT_EQ(Curl(As("admin", kAdmpw) + task), "stop-srv ran\n");
  // An operator whose entry may not read the task.
  EXPECT_EQ(Code(As("operator", "operator-secret") + task), "403");
  // A task entry without a program.
  std::string page = Curl("-w '%{http_code}' " + Admin() + Url("/vevad-izav/tasks/operation/NoProgram"));
  EXPECT_NE(page.find("does not name a page, task or command"), std::string::npos) << page;
  EXPECT_EQ(page.substr(page.size() - 3), "404");
  // A user of the separate user directory, found by user id.
  EXPECT_EQ(Curl(As("ugonly", "ug-secret") + Url("/vevad-izav/authenticate")), "user=ugonly\n");
  // A user id with filter characters matches nobody else.
  EXPECT_EQ(Code(As("adm*", g_dir->admin_password) + task), "401");
  EXPECT_EQ(Code(As("*", g_dir->admin_password) + task), "401");
  // Open areas answer without a login; the rest does not.
  EXPECT_EQ(Curl(Url("/dist/ten.txt")), "0123456789");
  EXPECT_EQ(Curl(Url("/manual/guide.html")), "<p>guide</p>");
  EXPECT_EQ(Code(Url("/distx/ten.txt")), "401");
  // A name that only begins with "/dist" is a file under the server root, behind the login.
  EXPECT_EQ(Code(Url("/dist.txt")), "401");
  EXPECT_EQ(Curl(Admin() + Url("/dist.txt")), "beside the open area");
  EXPECT_EQ(Code(Admin() + Url("/distfoo")), "404");
  EXPECT_EQ(Code(Url("/robots.txt")), "401");
  EXPECT_EQ(Curl(Admin() + Url("/robots.txt")), "User-Agent: *\nDisallow: /\n");
  // "/" leads to the front page, a program in the open area.
  std::string redirect = Curl("-D - -o /dev/null " + Url("/"));
  EXPECT_NE(redirect.find("Location: /dist/download\r\n"), std::string::npos) << redirect;
  EXPECT_NE(Curl("-L " + Url("/")).find("<a href=\"/vevad-izav/tasks/configuration/ServerSetup\">"),
            std::string::npos);
}

TEST_F(FunctionsE2eTest, TaskProgramsSeeTheirEnvironmentAndCredentials) {
  StartServer();
  std::map<std::string, std::string> m;
  std::string out = Curl(Admin() + "-H 'Content-Type: text/plain' --data-binary 'the body' '" +
                         Url("/vevad-izav/tasks/operation/Env?x=1&y=2") + "'");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(m["QUERY_STRING"], "fixed=1&x=1&y=2") << out;
  EXPECT_EQ(m["REMOTE_USER"], "admin");
  EXPECT_EQ(m["AUTH_TYPE"], "basic");
  EXPECT_EQ(m["REQUEST_METHOD"], "POST");
  EXPECT_EQ(m["ADMSERV_ROOT"], root_ + "/vevad-izav/config");
  EXPECT_EQ(m["HALCYTE_ROOT"], root_);
  EXPECT_EQ(m["COMMIT_LOG"], root_ + "/vevad-izav/config/commit");
  EXPECT_EQ(m["AUTH_USERTYPE"], "admin");
  EXPECT_EQ(m["AuthenticationLdapURL"], "ldap://127.0.0.1:" + std::to_string(g_dir->port) + "/o=KestraneRoot");
  EXPECT_EQ(m["SCRIPT_PATH"], root_ + "/bin/admin/admin/bin/env.cgi");
  EXPECT_EQ(m["HTTP_AUTHORIZATION"], "(unset)");
  EXPECT_EQ(m["argc"], "0");
  EXPECT_EQ(m["body"], "the body");
  // The block byte for byte, as od prints it, ending with its NUL byte.
  std::string expected_block = "User: admin\nPassword: " + g_dir->admin_password + "\nAuthorization: Basic " +
                               B64("admin:" + g_dir->admin_password) + "\nUserDN: " + kAdminDn + "\n";
  std::string od = RunCommand("printf '%s\\0' " + ShellQuote(expected_block) + " | od -An -c | tr -s ' \\n' ' '");
  EXPECT_EQ(m["cred"], od);
}

TEST_F(FunctionsE2eTest, ProgramsThatFailOrLoseTheirClient) {
  StartServer();
  std::string err_before = ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_EQ(Code(Admin() + Url("/vevad-izav/tasks/operation/NoHeader")), "500");
  std::string log = ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_NE(log.find("program terminated without a valid CGI header. Check for core dump or other abnormal "
                     "termination"),
            std::string::npos)
      << log;
  // The client goes away while the program runs: the program ends and no
  // zombie stays behind.
  ::unlink((suite_ + "/run/slow.pid").c_str());
  // The client leaves after two seconds, while the program sleeps: long
  // enough for the login and the start on a loaded machine.
  EXPECT_EQ(Curl("--max-time 2 " + Admin() + Url("/vevad-izav/tasks/operation/Slow")), "start\n");
  pid_t child = 0;
  for (int i = 0; i < 100 && child == 0; ++i) {
    child = std::atoi(ReadFile(suite_ + "/run/slow.pid").c_str());
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "task program " << child << " still exists";
  EXPECT_EQ(Zombies(server_.pid()), 0);
}

// A task whose program is not installed (this server root has no
// "oxblend"): 404, and the page names the task and its program; the path is
// only in the error log.
TEST_F(FunctionsE2eTest, ATaskWithoutItsProgramSaysSo) {
  StartServer();
  const std::string program = root_ + "/bin/admin/admin/bin/oxblend";
  ASSERT_NE(::access(program.c_str(), F_OK), 0);
  std::string page = Curl("-w '%{http_code}' " + Admin() + Url("/vevad-izav/tasks/configuration/MigrateConfig"));
  EXPECT_EQ(page.substr(page.size() - 3), "404") << page;
  EXPECT_NE(page.find("The task &quot;MigrateConfig&quot; cannot run: its program &quot;oxblend&quot; is not "
                      "installed on this server."),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find(root_), std::string::npos) << page;
  // A program of the end-user area is named alone.
  page = Curl("-w '%{http_code}' " + Admin() + Url("/bin/user/admin/bin/nothing-here"));
  EXPECT_EQ(page.substr(page.size() - 3), "404") << page;
  EXPECT_NE(page.find("The program &quot;nothing-here&quot; is not installed on this server."), std::string::npos)
      << page;
  std::string log = ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_NE(log.find("cannot find CGI program " + program), std::string::npos) << log;
}

// Hung task programs end with their client, and with the server.
TEST_F(FunctionsE2eTest, HungTaskProgramsEndWhenTheirClientLeavesAndAtShutdown) {
  StartServer();
  // The program and its child, once both run.
  auto started = [&](const std::string& id) {
    std::pair<pid_t, pid_t> p{0, 0};
    for (int i = 0; i < 500 && p.second == 0; ++i) {
      std::istringstream(ReadFile(suite_ + "/run/hang." + id)) >> p.first >> p.second;
      if (p.second == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p;
  };
  auto gone = [](pid_t pid, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_EQ(Curl("--max-time 1 " + Admin() + Url("/vevad-izav/tasks/operation/Hang?left")), "start\n");
  auto [program, child] = started("left");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(program, 5)) << "task program " << program;
  EXPECT_TRUE(gone(child, 5)) << "its child " << child;
  EXPECT_NE(ReadFile(root_ + "/vevad-izav/logs/errors").find("client dropped connection, killing " +
                                                              std::to_string(program)),
            std::string::npos);

  // Programs still running at SIGTERM do not outlive the server.
  std::vector<std::thread> clients;
  for (const char* id : {"s1", "s2"}) {
    clients.emplace_back([&, id] { Curl(Admin() + Url(std::string("/vevad-izav/tasks/operation/Hang?") + id)); });
  }
  auto s1 = started("s1"), s2 = started("s2");
  ASSERT_GT(s1.second, 0);
  ASSERT_GT(s2.second, 0);
  int st = server_.Stop(30);
  EXPECT_EQ(st, 0) << ReadFile(suite_ + "/stderr") << ReadFile(root_ + "/vevad-izav/logs/errors");
  for (pid_t p : {s1.first, s1.second, s2.first, s2.second}) EXPECT_TRUE(gone(p, 5)) << "process " << p;
  for (auto& c : clients) c.join();
}

// A page of another site cannot make the administrator's browser run a
// task or command with its stored credentials.
TEST_F(FunctionsE2eTest, TasksAskedForFromAnotherSiteAreRefused) {
  StartServer();
  const std::string task = Url("/vevad-izav/tasks/operation/StopServer");
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string headers;
    std::string code;
  } cases[] = {
      {"", "200"},  // the console, curl, scripts
      {"-H 'Origin: " + self + "'", "200"},
      {"-e '" + self + "/vevad-izav/tasks/'", "200"},
      {"-H 'Origin: HTTP://127.0.0.1:" + std::to_string(port_) + "'", "200"},
      {"-H 'Origin: http://evil.example'", "403"},
      {"-H 'Origin: null'", "403"},
      {"-H 'Origin: https://127.0.0.1:" + std::to_string(port_) + "'", "403"},
      {"-H 'Origin: http://127.0.0.1:1'", "403"},
      {"-e 'http://evil.example/page?x=1'", "403"},
      {"-H 'Origin: http://evil.example' -e '" + self + "/'", "403"},  // Origin decides
      // What a browser says of the page that asked, with or without an
      // Origin or Referer: only the server's own pages and the user's own
      // navigation run tasks.
      {"-H 'Sec-Fetch-Site: same-origin'", "200"},
      {"-H 'Sec-Fetch-Site: none'", "200"},
      {"-H 'Sec-Fetch-Site: same-origin' -H 'Origin: " + self + "'", "200"},
      {"-H 'Sec-Fetch-Site: cross-site'", "403"},
      {"-H 'Sec-Fetch-Site: same-site'", "403"},
      {"-H 'Sec-Fetch-Site: cross-site' -H 'Origin: " + self + "'", "403"},
      {"-H 'Sec-Fetch-Site: same-origin' -H 'Origin: http://evil.example'", "403"},
      // User information before the host: the host is the one after '@'.
      {"-H 'Origin: " + self + "@evil.example'", "403"},
      {"-e '" + self + "@evil.example/vevad-izav/tasks/'", "403"},
      // A header a browser never sends empty, or twice, is no proof of
      // where the request comes from: every value of it must pass.
      {"-H 'Sec-Fetch-Site;'", "403"},
      {"-H 'Origin;'", "403"},
      {"-H 'Sec-Fetch-Site: none' -H 'Sec-Fetch-Site: cross-site'", "403"},
      {"-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Site: same-site'", "403"},
      {"-H 'Sec-Fetch-Site: none, cross-site'", "403"},
      {"-H 'Origin: " + self + "' -H 'Origin: http://evil.example'", "403"},
      {"-H 'Referer: " + self + "/' -H 'Referer: http://evil.example/'", "403"},
      {"-H 'Sec-Fetch-Site: none' -H 'Sec-Fetch-Site: same-origin'", "200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(Admin() + c.headers + " " + task), c.code) << c.headers;
  }
  EXPECT_EQ(Code(Admin() + "-H 'Origin: http://evil.example' " +
                 Url("/vevad-izav/commands/change-sie-password?x")),
            "403");
  std::string log = ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_NE(log.find("refused a request made from another site (origin http://evil.example)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("(referer http://evil.example)"), std::string::npos) << log;
  EXPECT_NE(log.find("(sec-fetch-site cross-site)"), std::string::npos) << log;
  // Open areas and static files are not tasks: served as before.
  EXPECT_EQ(Code("-H 'Origin: http://evil.example' " + Url("/dist/ten.txt")), "200");
}

// What does not exist is 404, what is refused 403; none is a server error.
TEST_F(FunctionsE2eTest, RefusedPathsGetTheirStatus) {
  StartServer();
  struct Case {
    std::string args;
    std::string code;
  } cases[] = {
      {Admin() + Url("/favicon.ico"), "404"},
      {Admin() + Url("/nosuch"), "404"},
      {Admin() + Url("/vevad-izav/nosuch"), "404"},
      {Admin() + Url("/manual/"), "404"},
      {Url("/dist/nosuch.txt"), "404"},
      {Admin() + "--path-as-is " + Url("/../../etc/passwd"), "404"},
      {Admin() + Url("/bin/user/admin/html/noext"), "404"},
      {Admin() + Url("/bin/user/admin/html/missing.zzz"), "404"},
      // The task check names its own status for a task it cannot read.
      {Admin() + Url("/vevad-izav/tasks/operation/NoSuchTask"), "403"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.args), c.code) << c.args;
}

// A method the server does not implement is 501, one a resource does not
// take 405 naming those it takes; neither is the configuration's fault, so
// neither leaves a line in the error log.
TEST_F(FunctionsE2eTest, MethodsGetTheirStatus) {
  StartServer();
  const std::string errors = root_ + "/vevad-izav/logs/errors";
  size_t before = ReadFile(errors).size();
  struct Case {
    std::string args;
    std::string code;
    std::string allow;  // the Allow header a 405 carries
  } cases[] = {
      {"-X BREW " + Url("/dist/ten.txt"), "501", ""},
      {"-X get " + Url("/dist/ten.txt"), "501", ""},
      {Admin() + "-X BREW " + Url("/vevad-izav/tasks/operation/StopServer"), "501", ""},
      {"-X BREW " + Url("/vevad-izav/tasks/operation/StopServer"), "501", ""},  // before any login
      {"-X POST -d x=1 " + Url("/dist/ten.txt"), "405", "GET, HEAD"},
      {"-X PUT -d x=1 " + Url("/dist/ten.txt"), "405", "GET, HEAD"},
      {"-X DELETE " + Url("/dist/ten.txt"), "405", "GET, HEAD"},
      {Admin() + "-X OPTIONS " + Url("/bin/user/admin/html/page.html"), "405", "GET, HEAD"},
      {"-X PUT " + Url("/bin/user/admin/html/page.html"), "401", ""},  // the login comes first
      {Admin() + "-X POST -d x=1 " + Url("/vevad-izav/tasks/operation/StopServer"), "200", ""},
      {"-X GET " + Url("/dist/ten.txt"), "200", ""},
      {"-I " + Url("/dist/ten.txt"), "200", ""},
  };
  for (const Case& c : cases) {
    std::string head = Curl("-D - -o /dev/null " + c.args);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.code) << c.args << "\n" << head;
    size_t allow = head.find("\r\nAllow: ");
    if (c.allow.empty()) {
      EXPECT_EQ(allow, std::string::npos) << c.args << "\n" << head;
    } else {
      ASSERT_NE(allow, std::string::npos) << c.args << "\n" << head;
      EXPECT_EQ(head.substr(allow + 9, head.find("\r\n", allow + 2) - allow - 9), c.allow) << c.args;
    }
  }
  std::string added = ReadFile(errors).substr(before);
  EXPECT_EQ(added.find("no service function"), std::string::npos) << added;
  EXPECT_EQ(added.find("BREW"), std::string::npos) << added;
  // The connection stays usable after a refused method.
  std::string two = Curl("-o /dev/null -w '%{http_code}%{num_connects}' -X BREW " + Url("/dist/ten.txt") +
                         " -o /dev/null -X BREW " + Url("/dist/ten.txt"));
  EXPECT_EQ(two, "50115010") << two;
}

TEST_F(FunctionsE2eTest, StaticFiles) {
  StartServer();
  std::string head = Curl("-I " + Url("/dist/ten.txt"));
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head;
  size_t lm = head.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos);
  std::string date = head.substr(lm + 15, head.find("\r\n", lm) - lm - 15);
  EXPECT_EQ(Code("-H " + ShellQuote("If-Modified-Since: " + date) + " " + Url("/dist/ten.txt")), "304");
  EXPECT_EQ(Curl("-r 2-4 " + Url("/dist/ten.txt")), "234");
  EXPECT_EQ(Curl("-r -3 " + Url("/dist/ten.txt")), "789");
  std::string multi = Curl("-D - -r 0-1,8-9 " + Url("/dist/ten.txt"));
  EXPECT_NE(multi.find("HTTP/1.1 206 "), std::string::npos) << multi;
  EXPECT_NE(multi.find("multipart/x-byteranges; boundary="), std::string::npos) << multi;
  EXPECT_NE(multi.find("Range: bytes 0-1/10\n\n01"), std::string::npos) << multi;
  EXPECT_NE(multi.find("Range: bytes 8-9/10\n\n89"), std::string::npos) << multi;
  EXPECT_EQ(Code("-r 20-30 " + Url("/dist/ten.txt")), "416");
  // Repeated and overlapping ranges never multiply the answer: the whole
  // file once, or the ranges merged.
  std::string repeated = "0-";
  for (int i = 1; i < 32; ++i) repeated += ",0-";
  std::string whole = Curl("-D - -r " + repeated + " " + Url("/dist/ten.txt"));
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 ", 0), 0u) << whole;
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "0123456789");
  std::string merged = Curl("-D - -r 0-2,1-3,3-4 " + Url("/dist/ten.txt"));
  EXPECT_NE(merged.find("Content-Range: bytes 0-4/10\r\n"), std::string::npos) << merged;
  EXPECT_EQ(merged.substr(merged.find("\r\n\r\n") + 4), "01234");
  EXPECT_EQ(Curl("-r 2684354560-2684354565 " + Url("/dist/sparse.bin")), "MARKER");
  head = Curl("-I " + Url("/dist/sparse.bin"));
  EXPECT_NE(head.find("Content-Length: 3221225472\r\n"), std::string::npos) << head;
}

// A file of several MiB (sent by the kernel, not copied through the
// server) and its ranges arrive byte-exact, and the connection goes on
// serving after each.
TEST_F(FunctionsE2eTest, LargeFilesAndTheirRanges) {
  StartServer();
  const std::string content = LargeContent();
  const std::string url = Url("/dist/large.bin");
  struct Case {
    const char* name;
    std::string range;  // curl's -r, or empty
    size_t first;
    size_t length;
  };
  const size_t size = content.size();
  const Case cases[] = {
      {"whole file", "", 0, size},
      {"from the start on", "0-", 0, size},
      {"a part inside", "1000-3000999", 1000, 3000000},
      {"the last bytes", "-70000", size - 70000, 70000},
      {"a small part", "4096-4105", 4096, 10},
      {"from inside to the end", "5000000-", 5000000, size - 5000000},
  };
  std::string out = ks::testing::MakeTempDir("large-file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.range.empty() ? "" : "-r " + c.range + " ";
    // Twice on one connection: the second answer must follow the first.
    std::string connects = Curl("-w '%{num_connects}' " + args + url + " -o " + out + "/a " + args + url + " -o " +
                                out + "/b");
    EXPECT_EQ(connects, "10");
    std::string expected = content.substr(c.first, c.length);
    for (const char* f : {"/a", "/b"}) {
      std::string got = ReadFile(out + f);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << f;
    }
  }
  // Two ranges: a multipart body holding both, byte-exact.
  std::string multi = Curl("-r 10-19,4000000-4199999 " + url);
  EXPECT_NE(multi.find("Range: bytes 10-19/" + std::to_string(size) + "\n\n" + content.substr(10, 10) + "\r\n--"),
            std::string::npos);
  EXPECT_NE(multi.find("Range: bytes 4000000-4199999/" + std::to_string(size) + "\n\n" +
                       content.substr(4000000, 200000) + "\r\n--"),
            std::string::npos);
  RunCommand("rm -rf " + ShellQuote(out));
}

TEST_F(FunctionsE2eTest, TheFastPathNeverSkipsTheLogin) {
  StartServer();
  const std::string page = Url("/bin/user/admin/html/page.html");
  EXPECT_EQ(Curl(Admin() + page), "<p>protected</p>");
  EXPECT_EQ(Curl(Admin() + page), "<p>protected</p>");
  EXPECT_EQ(Code(page), "401");
  EXPECT_EQ(Code("--http1.0 " + page), "401");
}

TEST_F(FunctionsE2eTest, AHeadlessBrowserLoadsATaskPage) {
  std::string browser = RunCommand("command -v chromium chromium-browser 2>/dev/null | head -1");
  if (!browser.empty() && browser.back() == '\n') browser.pop_back();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed";
  StartServer();
  std::string profile = ks::testing::MakeTempDir("chromium-profile");
  std::string url = "http://admin:" + g_dir->admin_password + "@127.0.0.1:" + std::to_string(port_) +
                    "/vevad-izav/tasks/operation/Page";
  int status = -1;
  std::string dom = RunCommand("timeout 60 " + ShellQuote(browser) +
                                   " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                                   "--disable-background-networking --disable-component-update --disable-sync "
                                   "--user-data-dir=" + ShellQuote(profile) + " --dump-dom " + ShellQuote(url) +
                                   " 2>/dev/null",
                               &status);
  RunCommand("rm -rf " + ShellQuote(profile));
  EXPECT_NE(dom.find("<p id=\"who\">admin</p>"), std::string::npos) << status << "\n" << dom;
}

TEST_F(FunctionsE2eTest, APasswordChangeCountsAfterTheCacheLifetime) {
  Replace(kConfig, "ksAdminCacheLifetime", "2", "600");
  StartServer();
  const std::string task = Url("/vevad-izav/tasks/operation/StopServer");
  const std::string dn = "uid=colon,ou=People,o=KestraneRoot";
  const auto cached_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl(As("colon", "pa:ss:word") + Url("/vevad-izav/authenticate")), "user=colon\n");
  Replace(dn, "userPassword", "changed", "pa:ss:word");
  // Within the cache's lifetime the old password is still the cached
  // answer; on a machine so loaded that the change itself took most of the
  // lifetime, only the later half of the test says anything.
  const std::string cached = Curl(As("colon", "pa:ss:word") + Url("/vevad-izav/authenticate"));
  if (std::chrono::steady_clock::now() - cached_at < std::chrono::milliseconds(1800)) {
    EXPECT_EQ(cached, "user=colon\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(Code(As("colon", "pa:ss:word") + Url("/vevad-izav/authenticate")), "401");
  EXPECT_EQ(Curl(As("colon", "changed") + Url("/vevad-izav/authenticate")), "user=colon\n");
  (void)task;
}

TEST_F(FunctionsE2eTest, APasswordChangeThatCannotWriteTheLocalFilesChangesNothing) {
  const std::string conf = root_ + "/vevad-izav/config";
  const std::string adm_conf = ReadFile(conf + "/adm.conf"), admpw = ReadFile(conf + "/admpw");
  auto sie_binds_with = [&](const std::string& pw) {
    int status = -1;
    RunCommand("ldapwhoami -x -H " + g_dir->uri + " -D " + ShellQuote(kSie) + " -w " + ShellQuote(pw) +
                   " >/dev/null 2>&1",
               &status);
    return status == 0;
  };
  ASSERT_TRUE(sie_binds_with(g_dir->sie_password));
  const size_t access_before = ReadFile(root_ + "/vevad-izav/logs/access").size();
  StartServer();
  // As the local superuser: the change binds as the instance entry itself.
  const std::string super = As("admin", kAdmpw);
  const std::string command = Url("/vevad-izav/commands/change-sie-password?new-sie-secret");
  // admpw's temporary cannot be made: the directory keeps the old password.
  ASSERT_EQ(::mkdir((conf + "/admpw.new").c_str(), 0700), 0);
  EXPECT_NE(Code(super + command), "200");
  ::rmdir((conf + "/admpw.new").c_str());
  EXPECT_TRUE(sie_binds_with(g_dir->sie_password));
  EXPECT_FALSE(sie_binds_with("new-sie-secret"));
  EXPECT_EQ(ReadFile(conf + "/adm.conf"), adm_conf);
  EXPECT_EQ(ReadFile(conf + "/admpw"), admpw);
  EXPECT_NE(::access((conf + "/adm.conf.new").c_str(), F_OK), 0);
  std::string log = ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_NE(log.find("change-sie-password"), std::string::npos) << log;
  EXPECT_NE(log.find("nothing changed"), std::string::npos) << log;
  EXPECT_EQ(log.find("new-sie-secret"), std::string::npos) << "the password in the error log";
  // A mistyped current password: refused, and the new one is not logged.
  EXPECT_EQ(Code(As("admin", "not-the-password") + command), "401");

  // Without the obstacle the change reaches all three places, and back.
  EXPECT_EQ(Code(super + command), "200") << ReadFile(root_ + "/vevad-izav/logs/errors");
  EXPECT_TRUE(sie_binds_with("new-sie-secret"));
  EXPECT_NE(ReadFile(conf + "/adm.conf").find("siepid: new-sie-secret\n"), std::string::npos);
  EXPECT_NE(ReadFile(conf + "/admpw"), admpw);
  // admpw now holds the new password for the local superuser too.
  EXPECT_EQ(Code(As("admin", "new-sie-secret") + Url("/vevad-izav/commands/change-sie-password?" +
                                                     g_dir->sie_password)),
            "200");
  EXPECT_TRUE(sie_binds_with(g_dir->sie_password));
  EXPECT_EQ(ReadFile(conf + "/adm.conf"), adm_conf);
  WriteFile(conf + "/admpw", admpw, 0600);
  // Every attempt has its line with the path alone, whatever its outcome.
  StopServer();  // the buffered access log is written
  std::string access = ReadFile(root_ + "/vevad-izav/logs/access").substr(access_before);
  EXPECT_EQ(access.find("new-sie-secret"), std::string::npos) << access;
  EXPECT_EQ(access.find(g_dir->sie_password), std::string::npos) << access;
  const std::string line = "\"GET /vevad-izav/commands/change-sie-password HTTP/1.1\" ";
  size_t lines = 0;
  for (size_t p = access.find(line); p != std::string::npos; p = access.find(line, p + 1)) ++lines;
  EXPECT_EQ(lines, 4u) << access;
}

TEST_F(FunctionsE2eTest, ClientsOutsideTheAccessListsAreRefused) {
  Replace(kConfig, "ksAdminAccessAddresses", "10.9.9.*", "127.0.0.1");
  Replace(kConfig, "ksAdminAccessHosts", "nohost.invalid", "localhost");
  StartServer();
  std::string page = Curl("-w '%{http_code}' " + Admin() + Url("/vevad-izav/tasks/operation/StopServer"));
  EXPECT_NE(page.find("are not among those allowed"), std::string::npos) << page;
  EXPECT_EQ(page.substr(page.size() - 3), "403");
  EXPECT_EQ(Code(Url("/dist/ten.txt")), "403");
}

// Last: the directory stops.
TEST_F(FunctionsE2eTest, ZZCachedLoginsWhileTheDirectoryIsGone) {
  StartServer();
  const std::string task = Url("/vevad-izav/tasks/operation/StopServer");
  EXPECT_EQ(Curl(Admin() + task), "stop-srv ran\n");
  int accepts = Count(g_dir->Log(), "ACCEPT from");
  EXPECT_EQ(Curl(Admin() + task), "stop-srv ran\n");
  EXPECT_EQ(Curl(Admin() + Url("/vevad-izav/tasks/configuration/ServerSetup")), "op=serverSetup\n");
  EXPECT_EQ(Count(g_dir->Log(), "ACCEPT from"), accepts) << "a cached login and grant made a connection";
  g_dir->Stop();
  EXPECT_EQ(Curl(Admin() + task), "stop-srv ran\n");
  // A login the directory cannot check now is not called wrong: 503, with
  // a page saying why. The error log hears of the first at once; the next
  // within the interval is counted for a later line, not written again.
  const std::string errors = root_ + "/vevad-izav/logs/errors";
  const std::string line = "cannot check a login: the configuration directory cannot be reached";
  int logged = Count(ReadFile(errors), line);
  std::string page = Curl("-w '%{http_code}' " + As("jdoe", g_dir->user_password) + task);
  EXPECT_EQ(page.substr(page.size() - 3), "503") << page;
  EXPECT_NE(page.find("the configuration directory cannot be reached"), std::string::npos) << page;
  EXPECT_EQ(Code(As("admin", "wrong") + task), "503");
  EXPECT_EQ(Count(ReadFile(errors), line), logged + 1);
  // No credentials still get the prompt; the local superuser still gets in.
  EXPECT_EQ(Code(task), "401");
  EXPECT_EQ(Curl(As("admin", kAdmpw) + task), "stop-srv ran\n");
}

}  // namespace
