// The editor program run as the administration server runs it: a prepared
// CGI environment, the administrator's credential block on a pipe, a
// server root made from tests/fixtures/serverroot and a private slapd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/testutil.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"

namespace {

using ks::gateway::testing::Text;
using ks::gateway::testing::Encode;

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

extern "C" char** environ;

Directory* g_dir = nullptr;
Directory* g_second = nullptr;  // a referral of g_dir points here



// What a run of the program gave.
struct Answer {
  int status = -1;
  std::string out;  // header block and page
};

class EditProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("pelk-edit");
    root_ = suite_ + "/root";
    std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
    std::string ldif = suite_ + "/admin-server.ldif";
    RunCommand(script + " ldif " + ShellQuote(root_) + " 1 " + ShellQuote(ldif));
    // A second server, which a referral object of the first points to.
    std::string bare = suite_ + "/bare.ldif";
    std::ofstream(bare) << "dn: @SUFFIX@\nobjectClass: top\nobjectClass: organization\no: KestraneRoot\n\n"
                           "dn: ou=Elsewhere, @SUFFIX@\nobjectClass: top\nobjectClass: organizationalUnit\n"
                           "ou: Elsewhere\n\n"
                           "dn: uid=far, ou=Elsewhere, @SUFFIX@\nobjectClass: top\nobjectClass: person\n"
                           "objectClass: inetOrgPerson\nuid: far\ncn: Far Away\nsn: Away\n";
    g_second = Directory::Start({bare}).release();
    ASSERT_NE(g_second, nullptr);
    std::string referral = suite_ + "/referral.ldif";
    std::ofstream(referral) << "dn: ou=Elsewhere, @SUFFIX@\n"
                               "objectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\n"
                               "ref: ldap://127.0.0.1:" + std::to_string(g_second->port) +
                                   "/ou=Elsewhere,o=KestraneRoot\n";
    g_dir = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                              std::string(KS_TESTDATA_DIR) + "/edit.ldif", referral})
                .release();
    ASSERT_NE(g_dir, nullptr);
    int status = -1;
    std::string out = RunCommand("KS_EDIT_PROGRAM=" + ShellQuote(std::string(KS_BINARY_DIR) + "/gateway/edit") + " " +
                                     script + " root " + ShellQuote(root_) + " 1 " + ShellQuote(g_dir->dir + "/env") +
                                     " admpw-secret 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    bin_ = root_ + "/bin/admin/admin/bin";
    // The gateway's own configuration for runs outside the server.
    RunCommand("mkdir -p " + ShellQuote(root_ + "/bin/admin/admin/config") + " && touch " +
               ShellQuote(root_ + "/bin/admin/admin/config/pelk.conf"));
    pat_ = "uid=pat, ou=People, " + g_dir->suffix;
    mallory_ = "uid=mallory, ou=People, " + g_dir->suffix;
  }
  static void TearDownTestSuite() {
    delete g_dir;
    delete g_second;
    g_dir = g_second = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }

  std::map<std::string, std::string> Env(const std::string& query) {
    return {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"},
            {"SERVER_NAMES", "admin-serv-localhost"},
            {"SCRIPT_NAME", "/vevad-izav/tasks/operation/EditPerson"},
            {"REQUEST_METHOD", "GET"},
            {"HALCYTE_ROOT", root_},
            {"AuthenticationLdapURL", g_dir->uri + "/" + g_dir->suffix},
            {"QUERY_STRING", query}};
  }

  // Runs the program with env and a credential block for the demo
  // administrator (password pw).
  Answer Edit(const std::map<std::string, std::string>& env, const std::string& pw) { return Edit(env, pw, bin_); }
  // The same with the program of another server root's task area.
  Answer Edit(const std::map<std::string, std::string>& env, const std::string& pw, const std::string& bin) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string block = "User: admin\nPassword: " + pw + "\nAuthorization: Basic eA==\nUserDN: " + g_dir->admin_dn +
                        "\n";
    block.push_back('\0');
    EXPECT_EQ(::write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("PATH=", 0) == 0 || v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 ||
          v.rfind("LSAN_", 0) == 0) {
        vars.push_back(v);
      }
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    vars.push_back("PASSWORD_PIPE=" + std::to_string(fds[0]));
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string outfile = suite_ + "/out";
    std::string prog = bin + "/edit";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || ::dup2(o, 1) < 0 || ::chdir(bin.c_str()) != 0) ::_exit(126);
      char* argv[] = {prog.data(), nullptr};
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
    Answer r;
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(outfile, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }
  Answer Edit(const std::string& query) { return Edit(Env(query), g_dir->admin_password); }

  // The statistics log written after offset, once it holds until (the
  // end of the program's connection by default; at most five seconds).
  // With until empty, the log as it stands.
  static std::string LogSince(size_t offset, const std::string& until = "UNBIND") {
    std::string tail;
    for (int i = 0; i < 100; ++i) {
      std::string log = g_dir->Log();
      tail = log.size() > offset ? log.substr(offset) : "";
      if (until.empty() || tail.find(until) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tail;
  }

  // A mark in the statistics log once every connection that bound has
  // ended: for a check that nothing reaches the directory from there on. A
  // program may end before slapd has read its UNBIND (through a relay, well
  // after), and that line holds "BIND".
  static size_t SettledMark() { return g_dir->LogOnceUnbound().size(); }

  static bool HasError(const std::string& page, int message) {
    return page.find("d.writeln('" + Text(message)) != std::string::npos;
  }

  static inline std::string suite_, root_, bin_, pat_, mallory_;
};

// The server root holds the program in both areas, the templates it names
// and the texts it finds from either.
TEST_F(EditProgram, Installed) {
  for (const char* area : {"admin", "user"}) {
    std::string base = root_ + "/bin/" + area + "/admin/";
    EXPECT_EQ(::access((base + "bin/edit").c_str(), X_OK), 0) << area;
    for (const char* t : {"display-person.html", "edit-person.html", "add-person.html"}) {
      EXPECT_EQ(::access((base + "html/" + t).c_str(), R_OK), 0) << area << " " << t;
    }
    EXPECT_EQ(::access((base + "../../admin/property/ks-admin/pelk_en.txt").c_str(), R_OK), 0) << area;
  }
  std::string conf = ks::testing::ReadFile(root_ + "/vevad-izav/config/pelk.conf");
  EXPECT_NE(conf.find("template person person"), std::string::npos) << conf;
  std::string ldif = ks::testing::ReadFile(suite_ + "/admin-server.ldif");
  EXPECT_NE(ldif.find("cn: EditPerson\nksExecRef: edit?person\n"), std::string::npos) << ldif;
}

TEST_F(EditProgram, QueryStrings) {
  std::string pat = "dn=" + Encode(pat_);
  std::string jdoe = "dn=" + Encode("uid=jdoe, ou=People, " + g_dir->suffix);
  std::string fresh = "dn=" + Encode("uid=newbie, ou=People, " + g_dir->suffix);
  struct Case {
    std::string query;
    std::vector<std::string> present, absent;
  } cases[] = {
      // Template, decoded DN and add mode: an existing entry is not added again.
      {"person&" + pat + "&add", {Text(88), Text(89), Text(91)}, {"NAME=\"add_cn\""}},
      // The add form of a new entry under a real parent, its RDN value filled in.
      {"person&" + fresh + "&add", {"NAME=\"add_uid\"", "VALUE=\"newbie\""}, {"changed_", "replace_"}},
      // A leading "&": no template; the plain entry in edit mode...
      {"&" + pat, {"Patricia Quinn", "pat@example.test"}, {"replace_cn"}},
      // ...and error 4 with message 188 in add mode.
      {"&" + fresh + "&add", {Text(4), Text(188)}, {"add_uid"}},
      // Add mode without a name for the new entry: no DN, an empty one.
      {"person&add", {Text(4), Text(290)}, {Text(88), "NAME=\"add_"}},
      {"person&dn=&add", {Text(4), Text(290)}, {Text(88), "NAME=\"add_"}},
      // "addx" is not "add".
      {"person&" + pat + "&addx", {"NAME=\"replace_cn\"", "NAME=\"replace_1_cn\"", "NAME=\"changed_cn\""}, {"add_cn"}},
      // "reauthX" counts as "reauth".
      {"person&" + pat + "&reauthX",
       {"Status: 401 Unauthorized\n", "WWW-authenticate: basic realm=\"Kestrane Administration\"\n"},
       {}},
      // A key given twice: the leftmost wins.
      {"person&" + pat + "&" + jdoe, {"Patricia Quinn"}, {"jdoe"}},
      {"person&" + jdoe + "&" + pat, {"jdoe"}, {"Patricia Quinn"}},
      // An empty language tag changes nothing.
      {"person&" + pat + "&lang=", {"Patricia Quinn", "replace_cn"}, {}},
      // Keys are compared without regard to case.
      {"person&DN=" + Encode(pat_) + "&ADD", {Text(88)}, {}},
  };
  for (const auto& c : cases) {
    Answer r = Edit(c.query);
    EXPECT_EQ(r.status, 0) << c.query;
    EXPECT_EQ(r.out.rfind("Content-type: text/html", 0) == 0 || r.out.rfind("Status: 401", 0) == 0, true)
        << c.query << "\n" << r.out;
    for (const auto& p : c.present) EXPECT_NE(r.out.find(p), std::string::npos) << c.query << ": " << p << "\n" << r.out;
    for (const auto& a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << c.query << ": " << a << "\n" << r.out;
  }
}

TEST_F(EditProgram, PathInfoIsTheDn) {
  auto env = Env("person");
  env["PATH_INFO"] = "/" + pat_;
  Answer r = Edit(env, g_dir->admin_password);
  EXPECT_NE(r.out.find("Patricia Quinn"), std::string::npos) << r.out;
  // "dn=" comes first.
  env["QUERY_STRING"] = "person&dn=" + Encode(mallory_);
  r = Edit(env, g_dir->admin_password);
  EXPECT_EQ(r.out.find("Patricia Quinn"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mallory"), std::string::npos) << r.out;
}

TEST_F(EditProgram, DirectoryUrls) {
  std::string hostport = g_dir->uri.substr(std::string("ldap://").size());
  struct Case {
    std::string url;
    int error;
  } cases[] = {
      {"ldap://127.0.0.1/" + g_dir->suffix, 18},  // no port
      // Refused by the start-up already (a configuration error).
      {"ldap://127.0.0.1:" + std::to_string(g_dir->port), 6},  // no '/' after the port
      {"http://" + hostport + "/" + g_dir->suffix, 6},         // no LDAP scheme
      {"ldap://127.0.0.1:99999/" + g_dir->suffix, 6},          // not a port
      // A secure URL where the installation names no certificate database
      // (no CertDBFile): gateway error 32 (message 24), no SSL start-up,
      // nothing goes out in the clear.
      {"ldaps://" + hostport + "/" + g_dir->suffix, 24},
  };
  for (const auto& c : cases) {
    size_t before = g_dir->Log().size();
    auto env = Env("person&dn=" + Encode(pat_));
    env["AuthenticationLdapURL"] = c.url;
    Answer r = Edit(env, g_dir->admin_password);
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_TRUE(HasError(r.out, c.error)) << c.url << "\n" << r.out;
    EXPECT_EQ(r.out.find("Patricia"), std::string::npos) << c.url;
    // No connection reached the directory.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(LogSince(before, "").find("ACCEPT"), std::string::npos) << c.url;
  }
}

TEST_F(EditProgram, AddingTheBaseEntry) {
  // A base DN that does not exist yet: the server matches nothing, and the
  // base entry itself may still be added; an entry below it may not.
  std::string base = "o=Elsewhere";
  auto env = Env("person&add&dn=" + Encode(base));
  env["AuthenticationLdapURL"] = g_dir->uri + "/" + base;
  Answer r = Edit(env, g_dir->admin_password);
  EXPECT_NE(r.out.find("<FORM"), std::string::npos) << r.out;
  EXPECT_FALSE(HasError(r.out, 8)) << r.out;
  EXPECT_EQ(r.out.find(Text(92)), std::string::npos) << r.out;

  env["QUERY_STRING"] = "person&add&dn=" + Encode("ou=Sub, " + base);
  r = Edit(env, g_dir->admin_password);
  EXPECT_NE(r.out.find(Text(92)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("because its parent entry o=Elsewhere does not exist."), std::string::npos) << r.out;
}

TEST_F(EditProgram, NoParentPageEscapesTheDn) {
  Answer r = Edit("person&add&dn=" + Encode("cn=a\\<b\\>x, ou=\\<i\\>Nowhere, " + g_dir->suffix));
  EXPECT_NE(r.out.find(Text(92)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cn=a\\&lt;b\\&gt;x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ou=\\&lt;i\\&gt;Nowhere"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<b>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<i>"), std::string::npos) << r.out;
}

TEST_F(EditProgram, BoundAsTheAdministratorNeverAsTheEntryShown) {
  size_t before = g_dir->Log().size();
  Answer r = Edit("person&dn=" + Encode(pat_));
  ASSERT_NE(r.out.find("replace_cn"), std::string::npos) << r.out;
  std::string log = LogSince(before);
  EXPECT_NE(log.find("BIND dn=\"uid=admin,ou=Administrators"), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"uid=pat"), std::string::npos) << log;

  // Without a DN the page is the administrator's own entry.
  before = g_dir->Log().size();
  r = Edit("");
  EXPECT_NE(r.out.find("admin"), std::string::npos) << r.out;
  EXPECT_FALSE(HasError(r.out, 8)) << r.out;
}

// An entry behind a referral: the other server is bound anonymously, the
// administrator's credentials stay with the configured directory.
TEST_F(EditProgram, ReferralsGetNoCredentials) {
  size_t before = g_second->Log().size();
  Answer r = Edit("&dn=" + Encode("uid=far, ou=Elsewhere, " + g_dir->suffix));
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = g_second->Log().substr(before);
    if (log.find("UNBIND") != std::string::npos || log.find("closed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(r.out.find("Far Away"), std::string::npos) << r.out;
  ASSERT_NE(log.find("SRCH"), std::string::npos) << log;
  for (size_t at = log.find("BIND dn=\""); at != std::string::npos; at = log.find("BIND dn=\"", at + 1)) {
    EXPECT_EQ(log.substr(at, 10), "BIND dn=\"\"") << log.substr(at, 80);
  }
  EXPECT_EQ(log.find(g_dir->admin_password), std::string::npos);
}

TEST_F(EditProgram, IdentityErrors) {
  // An empty password is error 53, and nothing is bound with it.
  size_t before = SettledMark();
  Answer r = Edit(Env("person&dn=" + Encode(pat_)), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(HasError(r.out, 288)) << r.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(LogSince(before, "").find("BIND"), std::string::npos);

  // A wrong password is the directory's refusal, not an anonymous page.
  r = Edit(Env("person&dn=" + Encode(pat_)), "wrong");
  EXPECT_TRUE(HasError(r.out, 8)) << r.out;
  EXPECT_EQ(r.out.find("Patricia"), std::string::npos) << r.out;

  // Outside the administration server, or without its directory URL: 52.
  for (std::vector<std::string> drop : {std::vector<std::string>{"HALCYTE_ROOT", "SERVER_SOFTWARE"},
                                        std::vector<std::string>{"AuthenticationLdapURL"}}) {
    auto env = Env("person&dn=" + Encode(pat_));
    for (const auto& d : drop) env.erase(d);
    r = Edit(env, g_dir->admin_password);
    EXPECT_EQ(r.status, 0) << drop[0];
    EXPECT_TRUE(HasError(r.out, 287)) << drop[0] << "\n" << r.out;
    // Inside the server a missing URL is a login without a directory
    // identity: the page says the editor needs a directory login, with 403.
    bool inside = drop[0] == "AuthenticationLdapURL";
    EXPECT_EQ(r.out.find("Status: 403") != std::string::npos, inside) << drop[0] << "\n" << r.out;
    EXPECT_EQ(r.out.find(Text(291)) != std::string::npos, inside) << drop[0] << "\n" << r.out;
  }
}

TEST_F(EditProgram, HostileValuesStayText) {
  Answer r = Edit("person&dn=" + Encode(mallory_));
  ASSERT_NE(r.out.find("replace_cn"), std::string::npos) << r.out;
  for (const char* raw : {"<script>alert(1)", "<img src=x", "</textarea><b", "<svg onload"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << raw << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << r.out;
  // The plain form too.
  r = Edit("&dn=" + Encode(mallory_));
  EXPECT_NE(r.out.find("mallory"), std::string::npos) << r.out;
  for (const char* raw : {"<script>alert(1)", "<img src=x", "</textarea><b", "<svg onload"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << raw << "\n" << r.out;
  }
}

// The directory reached only over SSL: Java relays (SSL 3.0, as the
// security library speaks it) in front of the slapd, the installation's
// certificate databases made by ks_ssl_mkdb with the test CA trusted (the
// "secure" server root), adm.conf's directory an "ldaps://" one.
class SecureEditProgram : public EditProgram {
 protected:
  static void SetUpTestSuite() {
    EditProgram::SetUpTestSuite();
    if (ks::testing::SslPeerClasses().empty()) return;
    std::string error;
    pki_ = ks::testing::SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    for (const char* name : {"localhost", "otherhost", "untrusted", "selfsigned"}) {
      auto relay = JavaPeerRelay(name);
      ASSERT_NE(relay, nullptr) << name;
      relays_[name] = relay.release();
    }
    secure_root_ = suite_ + "/secure-root";
    std::string script = ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
    int status = -1;
    std::string out = RunCommand("KS_EDIT_PROGRAM=" + ShellQuote(std::string(KS_BINARY_DIR) + "/gateway/edit") + " " +
                                     script + " root " + ShellQuote(secure_root_) + " 1 " +
                                     ShellQuote(g_dir->dir + "/env") + " admpw-secret 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    out = RunCommand(script + " secure " + ShellQuote(secure_root_) + " " + std::to_string(Port("localhost")) + " " +
                         ShellQuote(pki_ + "/ca.pem") + " " + ShellQuote(KS_SSL_MKDB) + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << out;
    RunCommand("mkdir -p " + ShellQuote(secure_root_ + "/bin/admin/admin/config") + " && touch " +
               ShellQuote(secure_root_ + "/bin/admin/admin/config/pelk.conf"));
    // The same installation with its own directory reached in the clear:
    // the administration SSL start-up has nothing to open, and an
    // "ldaps://" editor URL takes the gateway's client start-up over the
    // certificate database adm.conf names (CertDBFile).
    client_root_ = suite_ + "/client-root";
    std::string plain = "ldap://127.0.0.1:" + std::to_string(g_dir->port) + "/";
    out = RunCommand("cp -a " + ShellQuote(secure_root_) + " " + ShellQuote(client_root_) + " && sed -i 's|ldaps://localhost:[0-9]*/|" +
                         plain + "|' " + ShellQuote(client_root_ + "/vevad-izav/config/adm.conf") + " " +
                         ShellQuote(client_root_ + "/shared/config/dbswitch.conf") + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << out;
  }
  static void TearDownTestSuite() {
    for (auto& [name, relay] : relays_) delete relay;
    relays_.clear();
    EditProgram::TearDownTestSuite();
  }
  void SetUp() override {
    if (ks::testing::SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
    ASSERT_EQ(relays_.size(), 4u);
  }

  static std::unique_ptr<ks::testing::JavaPeer> JavaPeerRelay(const std::string& name) {
    std::string error;
    auto relay = ks::testing::JavaPeer::Start({"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(g_dir->port),
                                               "--cert", pki_ + "/" + name + ".pem", "--key", pki_ + "/" + name + ".key"},
                                              &error);
    EXPECT_NE(relay, nullptr) << error;
    if (relay && relay->WaitForPort(&error) == 0) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return relay;
  }
  static int Port(const std::string& name) { return relays_.count(name) ? relays_[name]->WaitForPort() : 0; }

  // The program of the secure root, its directory URL through the relay
  // `name` (by host name: the certificate must carry it).
  Answer SecureEdit(const std::string& query, const std::string& name, const std::string& host = "localhost",
                    const std::string& root = secure_root_) {
    auto env = Env(query);
    env["HALCYTE_ROOT"] = root;
    env["AuthenticationLdapURL"] = "ldaps://" + host + ":" + std::to_string(Port(name)) + "/" + g_dir->suffix;
    return Edit(env, g_dir->admin_password, root + "/bin/admin/admin/bin");
  }

  static inline std::string pki_, secure_root_, client_root_;
  static inline std::map<std::string, ks::testing::JavaPeer*> relays_;
};

TEST_F(SecureEditProgram, ShowsAndSavesNothingButOverSsl) {
  size_t before = g_dir->Log().size();
  Answer r = SecureEdit("person&dn=" + Encode(pat_), "localhost");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Patricia Quinn"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NAME=\"replace_cn\""), std::string::npos) << r.out;
  EXPECT_FALSE(HasError(r.out, 8)) << r.out;
  EXPECT_FALSE(HasError(r.out, 23)) << r.out;
  // The administrator was bound through the relay (its connections come
  // from the loopback like ours; the relay saw the handshake).
  std::string log = LogSince(before);
  EXPECT_NE(log.find("BIND dn=\"uid=admin,ou=Administrators"), std::string::npos) << log;
  std::vector<std::string> lines = relays_["localhost"]->Lines();
  ASSERT_FALSE(lines.empty()) << relays_["localhost"]->Output();
  std::string all;
  int ssl3 = 0;
  for (const std::string& line : lines) {
    all += line + "\n";
    if (ks::testing::ParseStatusLine(line)["protocol"] == "SSL3") ++ssl3;
  }
  EXPECT_GT(ssl3, 0) << all;
  // The add form of a new entry: its parent looked up over SSL as well.
  r = SecureEdit("person&add&dn=" + Encode("uid=newbie, ou=People, " + g_dir->suffix), "localhost");
  EXPECT_NE(r.out.find("NAME=\"add_uid\""), std::string::npos) << r.out;
}

// The gateway's client start-up (pelk_init_ldap's secure branch): the
// same checks over the certificate database of CertDBFile.
TEST_F(SecureEditProgram, TheClientStartUpChecksTheSameWay) {
  Answer r = SecureEdit("person&dn=" + Encode(pat_), "localhost", "localhost", client_root_);
  EXPECT_NE(r.out.find("Patricia Quinn"), std::string::npos) << r.out;
  EXPECT_FALSE(HasError(r.out, 8)) << r.out;
  // From the first call's UNBIND on.
  size_t before = SettledMark();
  r = SecureEdit("person&dn=" + Encode(pat_), "otherhost", "localhost", client_root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(HasError(r.out, 8)) << r.out;
  EXPECT_NE(r.out.find("requested domain name does not match"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Patricia"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(LogSince(before, "").find("BIND"), std::string::npos);
}

// A directory certificate the installation does not trust, or one for
// another host: the gateway's error page with the security error's text;
// no request reaches the directory, not even in the clear.
TEST_F(SecureEditProgram, AWrongCertificateIsAnErrorPage) {
  struct Case {
    std::string relay, host, text;
  } cases[] = {
      {"otherhost", "localhost", "Unable to communicate securely with peer: requested domain name does not match"},
      {"untrusted", "localhost", "issuer"},
      {"selfsigned", "localhost", "Issuer certificate is invalid"},
      // The right certificate, but the directory named by its address.
      {"localhost", "127.0.0.1", "requested domain name does not match"},
  };
  for (const auto& c : cases) {
    size_t before = SettledMark();
    Answer r = SecureEdit("person&dn=" + Encode(pat_), c.relay, c.host);
    EXPECT_EQ(r.status, 0) << c.relay;
    EXPECT_TRUE(HasError(r.out, 8)) << c.relay << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.relay << "\n" << r.out;
    EXPECT_EQ(r.out.find("Patricia"), std::string::npos) << c.relay;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string log = LogSince(before, "");
    EXPECT_EQ(log.find("BIND"), std::string::npos) << c.relay << "\n" << log;
    EXPECT_EQ(log.find("SRCH"), std::string::npos) << c.relay << "\n" << log;
  }
}

}  // namespace
