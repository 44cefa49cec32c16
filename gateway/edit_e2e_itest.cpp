// The editor end to end: ks-admin runs it from a server root made by
// make-serverroot.sh, as a task ("ksExecRef: edit?person") and from the
// end-user area, against a private slapd; asked with curl and driven in
// headless Chromium logged in with Basic credentials. The form posts to a
// stand-in of the modify program (testdata/domodify.cgi) that answers with
// the posted body.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/testutil.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::gateway::testing::Text;
using ks::gateway::testing::Encode;

using ks::testing::Directory;
using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;



Directory* g_dir = nullptr;

class EditEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("pelk-edit-e2e");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
    std::string ldif = suite_ + "/admin-server.ldif";
    RunCommand(script + " ldif " + ShellQuote(root_) + " " + std::to_string(port_) + " " + ShellQuote(ldif));
    g_dir = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                              std::string(KS_TESTDATA_DIR) + "/edit.ldif"})
                .release();
    ASSERT_NE(g_dir, nullptr);
    int status = -1;
    std::string out = RunCommand("KS_EDIT_PROGRAM=" + ShellQuote(std::string(KS_BINARY_DIR) + "/gateway/edit") + " " +
                                     script + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(g_dir->dir + "/env") + " admpw-secret 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    RunCommand("install -m 755 " + ShellQuote(std::string(KS_TESTDATA_DIR) + "/domodify.cgi") + " " +
               ShellQuote(root_ + "/bin/user/admin/bin/domodify.cgi"));
    pat_ = "uid=pat, ou=People, " + g_dir->suffix;
    mallory_ = "uid=mallory, ou=People, " + g_dir->suffix;
    StartServer();
  }
  static void TearDownTestSuite() {
    StopServer();
    delete g_dir;
    g_dir = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }
  void SetUp() override {
    ASSERT_NE(g_dir, nullptr);
    ASSERT_TRUE(server_ && server_->running()) << "ks-admin is not running";
  }

  static void StartServer() {
    server_ = std::make_unique<ks::testing::AdminServer>();
    server_->Start({root_, ks::testing::AdminServer::DefaultArgs(root_), "", suite_ + "/stderr"});
    server_->WaitAnswers(port_, "/dist/download");
  }
  static void StopServer() {
    server_.reset();  // stops it
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string Admin() { return "-u " + ShellQuote("admin:" + g_dir->admin_password) + " "; }
  // The whole answer, headers included.
  static std::string Curl(const std::string& args) {
    return RunCommand("curl -s -i --max-time 30 -A test " + args);
  }
  static std::string Task(const std::string& query) {
    return Url("/vevad-izav/tasks/operation/EditPerson" + query);
  }
  static std::string EndUser(const std::string& query) { return Url("/bin/user/admin/bin/edit" + query); }

  // The browser driver's JSON, or "" when it cannot run here.
  static std::string Drive(const std::string& url, const std::string& mode, const std::string& field = "",
                           const std::string& shot = "", const std::string& typed = " typed") {
    return RunCommand("timeout 120 /usr/bin/python3 " +
                      ShellQuote(std::string(KS_TESTDATA_DIR) + "/edit_driver.py") + " " + ShellQuote(url) +
                      " admin " + ShellQuote(g_dir->admin_password) + " " + mode + " " + ShellQuote(field) + " " +
                      ShellQuote(shot) + " " + ShellQuote(typed) + " 2>&1");
  }
  static std::string LogSince(size_t offset) {
    std::string tail;
    for (int i = 0; i < 100; ++i) {
      std::string log = g_dir->Log();
      tail = log.size() > offset ? log.substr(offset) : "";
      if (tail.find("UNBIND") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tail;
  }

  static inline std::string suite_, root_, pat_, mallory_;
  static inline int port_ = 0;
  static inline std::unique_ptr<ks::testing::AdminServer> server_;
};

// Hostile values first: no dialog, no element or script the page did not
// write, the values held literally in the fields.
TEST_F(EditEndToEnd, HostileValuesInTheBrowser) {
  if (!ks::testing::HaveSeleniumBrowser()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  std::string plain = Drive(EndUser("?person&dn=" + Encode(pat_)), "look");
  std::string hostile = Drive(EndUser("?person&dn=" + Encode(mallory_)), "look");
  for (const std::string* out : {&plain, &hostile}) {
    EXPECT_NE(out->find("\"dialogs\": 0"), std::string::npos) << *out;
    EXPECT_NE(out->find("\"injected\": false"), std::string::npos) << *out;
    EXPECT_NE(out->find("\"console\": []"), std::string::npos) << *out;
    for (const char* tag : {"\"IMG\"", "\"SVG\"", "\"svg\"", "\"B\""}) EXPECT_EQ(out->find(tag), std::string::npos) << *out;
  }
  // As many scripts as the page of a harmless entry.
  auto scripts = [](const std::string& o) {
    size_t at = o.find("\"scripts\": ");
    return at == std::string::npos ? -1 : std::atoi(o.c_str() + at + 11);
  };
  EXPECT_GT(scripts(plain), 0) << plain;
  EXPECT_EQ(scripts(hostile), scripts(plain)) << hostile;
  for (const char* value : {"\"replace_cn\": \"<script>alert(1)</script>\"",
                            "\"replace_1_cn\": \"\\\"><img src=x onerror=alert(2)>\"",
                            "\"replace_sn\": \"';alert(3);//\""}) {
    EXPECT_NE(hostile.find(value), std::string::npos) << value << "\n" << hostile;
  }
  // The add form of a DN whose RDN value is hostile.
  std::string rdn = "\\<img src=x onerror=alert(5)\\>";
  std::string add = Drive(EndUser("?person&add&dn=" + Encode("cn=" + rdn + ", ou=People, " + g_dir->suffix)), "look");
  EXPECT_NE(add.find("\"dialogs\": 0"), std::string::npos) << add;
  EXPECT_EQ(add.find("\"IMG\""), std::string::npos) << add;
  EXPECT_NE(add.find("\"add_cn\": \"<img src=x onerror=alert(5)>\""), std::string::npos) << add;
}

TEST_F(EditEndToEnd, EditFormInTheBrowser) {
  if (!ks::testing::HaveSeleniumBrowser()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  std::string shot = std::string(KS_BINARY_DIR) + "/gateway/edit-form.png";
  std::string out = Drive(EndUser("?person&dn=" + Encode(pat_)), "form", "replace_1_cn", shot);
  EXPECT_NE(out.find("\"console\": []"), std::string::npos) << out;
  for (const char* f : {"\"replace_cn\": \"Pat Quinn\"", "\"replace_1_cn\": \"Patricia Quinn\"",
                        "\"changed_cn\": \"false\"", "\"dn\": "}) {
    EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
  }
  EXPECT_NE(out.find("\"changed\": \"true\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"closePrompt\": \"Discard Changes?\""), std::string::npos) << out;
  EXPECT_NE(out.find("/bin/user/admin/bin/domodify.cgi"), std::string::npos) << out;
  for (const char* p : {"changetype=modify", "changed_cn=true", "replace_1_cn=Patricia+Quinn+typed"}) {
    EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
  }
  EXPECT_EQ(::access(shot.c_str(), R_OK), 0);
}

// A UTF-8 directory value reads back unchanged: the page says UTF-8 (the
// browser takes it as such), and what is typed is posted UTF-8 encoded.
TEST_F(EditEndToEnd, NonAsciiValuesInTheBrowser) {
  if (!ks::testing::HaveSeleniumBrowser()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  std::string jane = "uid=jane, ou=People, " + g_dir->suffix;
  // json.dumps writes non-ASCII characters as \uXXXX escapes.
  std::string look = Drive(EndUser("?person&dn=" + Encode(jane)), "look");
  EXPECT_NE(look.find("\"charset\": \"UTF-8\""), std::string::npos) << look;
  EXPECT_NE(look.find("\"replace_cn\": \"Jan\\u00e9 \\u65e5\\u672c\\u8a9e\""), std::string::npos) << look;
  EXPECT_NE(look.find("\"replace_sn\": \"\\u65e5\\u672c\\u8a9e\""), std::string::npos) << look;
  std::string out = Drive(EndUser("?person&dn=" + Encode(jane)), "form", "replace_cn", "", " \xc3\xbc\xe2\x82\xac");
  EXPECT_NE(out.find("\"changed\": \"true\""), std::string::npos) << out;
  // The modify program's stand-in answers with the body as posted:
  // percent-escaped UTF-8, no character references, no Latin-1 bytes.
  EXPECT_NE(out.find("replace_cn=Jan%C3%A9+%E6%97%A5%E6%9C%AC%E8%AA%9E+%C3%BC%E2%82%AC"), std::string::npos) << out;
  EXPECT_EQ(out.find("%26%23"), std::string::npos) << out;
  EXPECT_EQ(out.find("Jan%E9"), std::string::npos) << out;
  // The header names the character set the page is written in.
  std::string page = Curl(Admin() + ShellQuote(EndUser("?person&dn=" + Encode(jane))));
  EXPECT_NE(page.find("charset=UTF-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=UTF-8\">"), std::string::npos)
      << page;
}

TEST_F(EditEndToEnd, AddFormInTheBrowser) {
  if (!ks::testing::HaveSeleniumBrowser()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  std::string out = Drive(EndUser("?person&add&dn=" + Encode("uid=newbie, ou=People, " + g_dir->suffix)), "form",
                          "add_cn");
  EXPECT_NE(out.find("\"console\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"add_uid\": \"newbie\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"changed_"), std::string::npos) << out;
  EXPECT_NE(out.find("changetype=add"), std::string::npos) << out;
  EXPECT_NE(out.find("add_cn=+typed"), std::string::npos) << out;
}

// Entry-exists and no-parent pages, the plain page without a template, and
// the task route giving the end-user route's form.
TEST_F(EditEndToEnd, PagesThroughTheServer) {
  std::string exists = Curl(Admin() + ShellQuote(EndUser("?person&add&dn=" + Encode(pat_))));
  EXPECT_NE(exists.find(Text(88)), std::string::npos) << exists;
  EXPECT_EQ(exists.find("add_cn"), std::string::npos) << exists;
  std::string orphan =
      Curl(Admin() + ShellQuote(EndUser("?person&add&dn=" + Encode("uid=x, ou=Nowhere, " + g_dir->suffix))));
  EXPECT_NE(orphan.find(Text(92)), std::string::npos) << orphan;
  std::string plain = Curl(Admin() + ShellQuote(EndUser("?&dn=" + Encode(pat_))));
  EXPECT_NE(plain.find("Patricia Quinn"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("replace_cn"), std::string::npos) << plain;

  std::string task = Curl(Admin() + ShellQuote(Task("?dn=" + Encode(pat_))));
  std::string user = Curl(Admin() + ShellQuote(EndUser("?person&dn=" + Encode(pat_))));
  auto body = [](const std::string& page) {
    size_t at = page.find("\r\n\r\n");
    return at == std::string::npos ? page : page.substr(at + 4);
  };
  EXPECT_NE(task.find("HTTP/1.1 200"), std::string::npos) << task;
  EXPECT_NE(task.find("NAME=\"replace_1_cn\""), std::string::npos) << task;
  EXPECT_EQ(body(task), body(user));
}

// The session is bound as the administrator for a page about another
// entry, never as the entry shown.
TEST_F(EditEndToEnd, BoundAsTheAdministrator) {
  size_t before = g_dir->Log().size();
  std::string page = Curl(Admin() + ShellQuote(Task("?dn=" + Encode(pat_))));
  ASSERT_NE(page.find("replace_cn"), std::string::npos) << page;
  std::string log = LogSince(before);
  EXPECT_NE(log.find("BIND dn=\"uid=admin,ou=Administrators"), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"uid=pat"), std::string::npos) << log;
}

TEST_F(EditEndToEnd, CurlAnswers) {
  // reauth asks the browser for credentials again.
  std::string reauth = Curl(Admin() + ShellQuote(EndUser("?person&reauth")));
  EXPECT_EQ(reauth.rfind("HTTP/1.1 401", 0), 0u) << reauth;
  EXPECT_NE(reauth.find("WWW-Authenticate: basic realm=\"Kestrane Administration\"\r\n"), std::string::npos) << reauth;
  // A POST is refused with an error page that has a content type.
  std::string post = Curl(Admin() + "--data a=1 " + ShellQuote(EndUser("?person&dn=" + Encode(pat_))));
  EXPECT_NE(post.find("Content-Type: text/html;charset=UTF-8\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("d.writeln('" + Text(1)), std::string::npos) << post;
  // The local superuser has no directory URL: error 52, said as a login
  // the editor cannot use (403), not as a broken configuration.
  std::string local = Curl("-u admin:admpw-secret " + ShellQuote(Task("?dn=" + Encode(pat_))));
  EXPECT_EQ(local.rfind("HTTP/1.1 403", 0), 0u) << local;
  EXPECT_NE(local.find("d.writeln('" + Text(287)), std::string::npos) << local;
  EXPECT_NE(local.find(Text(291)), std::string::npos) << local;
}

}  // namespace
