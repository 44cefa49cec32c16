/*
 * Checks the gateway helpers against real surroundings: a settings file in a temporary directory,
 * environment variables set and cleared in turn, and a shell that reads the escaped text back. The
 * environment belongs to the whole process, so the order of the steps in the first test matters.
 */
#include "platform/servercore/admgw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/directory.h"

namespace {

TEST(Gateway, ReadsAdmConfAndTheUserDatabaseDirectory) {
  std::string dir = ks::testing::MakeTempDir("admgw");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // lookup. The mixed case and the extra blanks are part of the check.
  std::ofstream(dir + "/adm.conf") << "ldapurl: ldap://h:1/o=x\nCertDBFile:   alias/x-cert.db\n";
  ::setenv("ADMSERV_ROOT", dir.c_str(), 1);
  char* v = get_ksadm_var("certdbfile", 1);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "alias/x-cert.db");
  std::free(v);
  EXPECT_EQ(get_ksadm_var("missing", 1), nullptr);
  // A name written twice: the last line counts, as for the server.
  std::ofstream(dir + "/adm.conf") << "siepid: first\nport: 80\nSiePid: second\n";
  v = get_ksadm_var("siepid", 1);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "second");
  std::free(v);
  ::unsetenv("ADMSERV_ROOT");

  ::unsetenv("HALCYTE_ROOT");
  // With neither variable set there is no path to read, so both lookups answer null.
  EXPECT_EQ(get_ksadm_var("certdbfile", 1), nullptr);
  EXPECT_EQ(get_userdb_dir(), nullptr);
  ::setenv("HALCYTE_ROOT", "/srv/ks", 1);
  EXPECT_STREQ(get_userdb_dir(), "/srv/ks/shared/config");
  ::unsetenv("HALCYTE_ROOT");
  EXPECT_EQ(ADM_Init(), 0);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

TEST(Gateway, EscapeForShellSurvivesARealShell) {
  const char* inputs[] = {"plain", "a b", "x;rm -rf /", "$(id)`id`", "quote'\"back\\", "line\nbreak",
                          "*?[a]{b}~!#&|<>^"};
  for (const char* in : inputs) {
    std::string buf(3 * std::strlen(in) + 1, '\0');
    escape_for_shell(in, buf.data());
    ASSERT_LE(std::strlen(buf.c_str()), 3 * std::strlen(in));
    int status = -1;
    // The shell parses the escaped word and printf's fixed format prints it unchanged, so any
    // character the shell still interpreted would show as a difference.
    std::string out = ks::testing::RunCommand("printf '%s' " + std::string(buf.c_str()), &status);
    EXPECT_EQ(status, 0) << in;
    EXPECT_EQ(out, in) << buf.c_str();
  }
}

TEST(Gateway, HelpScriptEscapesTheTopic) {
  char* js = helpJavaScriptForTopic("admin-x');alert(1)//");
  ASSERT_NE(js, nullptr);
  // The topic cannot close the script's string: only the six quotes of the
  // statement itself remain.
  std::string text(js);
  // The statement passes three quoted strings to window.open, two quotes each.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\''), 6);
  EXPECT_NE(std::string(js).find("token=admin-x%27%29%3Balert%281%29%2F%2F"), std::string::npos);
  std::free(js);
  EXPECT_EQ(helpJavaScriptForTopic(""), nullptr);
}

}  // namespace
