// set_security against a private slapd holding a small configuration tree:
// the server's security attribute as the directory holds it afterwards
// (read back with ldapsearch), beside the adm.conf it rewrites.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libadmsslutil/servssl.h"
#include "platform/adminutil/pset.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::Directory;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

const std::string kSuffix = "o=KestraneRoot";
const std::string kIsie = "cn=Kestrane Administration Server, cn=Server Group, cn=host.example.com, ou=example.com, " +
                          kSuffix;
const std::string kSie = "cn=admin-serv-host, " + kIsie;
const std::string kConfiguration = "cn=configuration, " + kSie;

class SetSecurityDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = Directory::StartConfigTree().release();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    root_ = ks::testing::MakeTempDir("admsslutil-security");
    config_ = root_ + "/vevad-izav/config";
    ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(config_)).c_str()), 0);
    adm_conf_ = "ldapHost: 127.0.0.1\nldapPort: " + std::to_string(dir_->port) + "\nbaseDN: " + kSuffix +
                "\nsie: " + kSie + "\nsiepid: " + dir_->user_password + "\nisie: " + kIsie + "\n";
    std::ofstream(config_ + "/adm.conf") << adm_conf_;
  }
  void TearDown() override {
    // The attribute goes again: every test starts without it.
    std::ofstream(root_ + "/undo.ldif") << "dn: " << kConfiguration
                                        << "\nchangetype: modify\ndelete: ksServerSecurity\n";
    RunCommand("ldapmodify -x -H " + dir_->uri + " -D " + ShellQuote(dir_->root_dn) + " -w " +
               ShellQuote(dir_->root_password) + " -f " + ShellQuote(root_ + "/undo.ldif") + " >/dev/null 2>&1");
    RunCommand("rm -rf " + ShellQuote(root_));
  }

  // The server's security attribute as the directory holds it: its values,
  // one "ksServerSecurity: <value>" line each (ldapsearch as the manager).
  std::string Held() {
    int status = -1;
    std::string out = RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H " + dir_->uri + " -D " +
                                     ShellQuote(dir_->root_dn) + " -w " + ShellQuote(dir_->root_password) +
                                     " -s base -b " + ShellQuote(kConfiguration) + " ksServerSecurity",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ksServerSecurity:", 0) == 0) lines += line + "\n";
    return lines;
  }
  psetHandle Pset(const char* binddn = nullptr, const char* bindpw = nullptr) {
    int err = -1;
    psetHandle set = psetCreateSSL("vevad-izav", config_.c_str(), binddn, bindpw, &err);
    EXPECT_NE(set, nullptr) << psetErrorString(err, nullptr);
    return set;
  }

  static Directory* dir_;
  std::string root_, config_, adm_conf_;
};
Directory* SetSecurityDirectoryTest::dir_ = nullptr;

// The attribute is added where the entry has none, replaced where it has
// one, and left alone without a security value; adm.conf follows.
TEST_F(SetSecurityDirectoryTest, AddsOrReplacesTheAttribute) {
  ASSERT_EQ(Held(), "");
  struct Step {
    const char* security;
    std::string held;      // the directory's lines afterwards
    std::string security_line;  // adm.conf's "security:" line afterwards
  };
  const std::vector<Step> steps = {
      {"on", "ksServerSecurity: on\n", "security: on\n"},
      {"off", "ksServerSecurity: off\n", "security: off\n"},
      {"", "ksServerSecurity: off\n", "security: off\n"},
      {nullptr, "ksServerSecurity: off\n", "security: off\n"},
      {"on", "ksServerSecurity: on\n", "security: on\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.security ? step.security : "(null)");
    psetHandle set = Pset();
    ASSERT_NE(set, nullptr);
    set_security(set, root_.c_str(), step.security, "alias/c.db", nullptr);
    psetDelete(set);
    EXPECT_EQ(Held(), step.held);
    const std::string conf = ReadFile(config_ + "/adm.conf");
    EXPECT_EQ(conf, adm_conf_ + step.security_line + "certDBFile: " + root_ + "/alias/c.db\n");
  }
}

// A bind that may read the entry but not change it ends the process with
// the message and status 1 before adm.conf is touched; the directory keeps
// what it had.
TEST_F(SetSecurityDirectoryTest, ARefusedChangeEndsTheProcessAndLeavesAdmConf) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string jdoe = "uid=jdoe, ou=People, " + kSuffix;
  EXPECT_EXIT(
      {
        psetHandle set = Pset(jdoe.c_str(), dir_->user_password.c_str());
        if (set) set_security(set, root_.c_str(), "on", "alias/c.db", "alias/k.db");
        std::exit(set ? 0 : 2);
      },
      ::testing::ExitedWithCode(1), "^PSET attribute creation failed!\n$");
  EXPECT_EQ(Held(), "");
  EXPECT_EQ(ReadFile(config_ + "/adm.conf"), adm_conf_);
}

}  // namespace
