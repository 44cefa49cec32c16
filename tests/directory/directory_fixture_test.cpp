// The directory fixture itself, proven with OpenLDAP's own command-line
// client before any LDAP code of ours uses it.
#include "tests/support/directory.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The bind argument is spliced in unquoted so that it can carry several options, or be empty for
// an anonymous search; callers quote the values inside it. Turning off LDIF wrapping keeps a long
// DN on one line, so a plain find can match it, and 2>&1 puts the client's errors into the text a
// failed check prints.
std::string Search(const Directory& d, const std::string& bind, const std::string& filter,
                   int* status) {
  return RunCommand("ldapsearch -LLL -x -o ldif-wrap=no -H " + d.uri + " " + bind + " -b " +
                        ShellQuote(d.suffix) + " " + ShellQuote(filter) + " 2>&1",
                    status);
}

TEST(DirectoryFixture, AnonymousSearchSeesTheTree) {
  const Directory& d = Directory::Shared();
  int status = -1;
  std::string out = Search(d, "", "(ou=KestraneServers)", &status);
  EXPECT_EQ(status, 0) << out;
  // ldapsearch also exits with 0 when no entry matches, so the text has to be checked as well as
  // the status.
  EXPECT_NE(out.find("dn: ou=KestraneServers,o=KestraneRoot"), std::string::npos) << out;
  // Passwords are not readable anonymously.
  out = Search(d, "", "(uid=jdoe)", &status);
  // Finding the cn first shows that the entry came back, so the missing userPassword below cannot
  // be the result of an empty answer.
  EXPECT_NE(out.find("cn: Jane Doe"), std::string::npos) << out;
  EXPECT_EQ(out.find("userPassword"), std::string::npos) << out;
}

TEST(DirectoryFixture, UserBindReadsOwnEntry) {
  const Directory& d = Directory::Shared();
  int status = -1;
  std::string dn = "uid=jdoe, ou=People, " + d.suffix;
  std::string out = Search(d, "-D " + ShellQuote(dn) + " -w " + ShellQuote(d.user_password),
                           "(uid=jdoe)", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("mail: jdoe@example.com"), std::string::npos) << out;

  out = Search(d, "-D " + ShellQuote(dn) + " -w wrong", "(uid=jdoe)", &status);
  EXPECT_EQ(status, 49) << out;  // invalid credentials
}

TEST(DirectoryFixture, AdministratorBindsWithLdapV2) {
  const Directory& d = Directory::Shared();
  int status = -1;
  std::string out = RunCommand("ldapsearch -P 2 -LLL -x -H " + d.uri + " -D " +
                                   ShellQuote(d.admin_dn) + " -w " +
                                   ShellQuote(d.admin_password) + " -b " + ShellQuote(d.admin_dn) +
                                   " -s base cn 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("cn: Configuration Administrator"), std::string::npos) << out;
  // The statistics log shows the bind.
  EXPECT_NE(d.Log().find("BIND dn=\"uid=admin,ou=Administrators"), std::string::npos);
}

TEST(DirectoryFixture, PrivateInstanceStartsAndStops) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->port, Directory::Shared().port);
  int status = -1;
  std::string out = Search(*d, "", "(ou=People)", &status);
  EXPECT_EQ(status, 0) << out;
  int pid = d->Pid();
  d->Stop();
  // Signal 0 delivers nothing and only asks whether the pid exists. The pid is fetched before
  // Stop, while the server still runs.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
