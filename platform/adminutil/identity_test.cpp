#include "platform/adminutil/identity.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/directory.h"

namespace {

using ks::adminutil::Credentials;
using ks::adminutil::ReadCredentialBlock;

std::string Block(const char* user, const char* pw, const char* auth, const char* dn) {
  return std::string("User: ") + user + "\nPassword: " + pw + "\nAuthorization: " + auth +
         "\nUserDN: " + dn + "\n";
}

// Writes bytes into a new pipe; with keep_open the write end stays open
// (as in a CGI child, which inherits it). Returns the read end.
int PipeWith(const std::string& bytes, bool keep_open, int* write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (!bytes.empty()) {
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  if (keep_open) {
    *write_end = fds[1];
  } else {
    ::close(fds[1]);
    *write_end = -1;
  }
  return fds[0];
}

std::string Show(const std::optional<std::string>& v) { return v ? *v : "<absent>"; }

TEST(CredentialBlock, Table) {
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    bool keep_open;
    int code;
    const char *user, *password, *authorization, *dn;
  } cases[] = {
      {"all four fields",
       Block("admin", "s3cret: x", "Basic YWRtaW46czNjcmV0", "uid=admin, ou=Administrators, o=KestraneRoot") + nul,
       true, 0, "admin", "s3cret: x", "Basic YWRtaW46czNjcmV0", "uid=admin, ou=Administrators, o=KestraneRoot"},
      {"missing values",
       Block("admin", "KS-value-is-null", "KS-value-is-null", "KS-value-is-null") + nul, true, 0, "admin",
       "<absent>", "<absent>", "<absent>"},
      {"all missing",
       Block("KS-value-is-null", "KS-value-is-null", "KS-value-is-null", "KS-value-is-null") + nul, false, 0,
       "<absent>", "<absent>", "<absent>", "<absent>"},
      {"password with a line end", Block("u", "a\nb", "A", "cn=u") + nul, true, 0, "u", "a\nb", "A", "cn=u"},
      {"bytes after the NUL are not read", Block("u", "p", "A", "cn=u") + nul + "junk", true, 0, "u", "p", "A",
       "cn=u"},
      {"missing NUL, pipe closed", Block("u", "p", "A", "cn=u"), false, ADM_ERR_NO_TERMINATOR},
      {"missing NUL, pipe held open", Block("u", "p", "A", "cn=u"), true, ADM_ERR_TIMEOUT},
      {"empty pipe", "", false, ADM_ERR_EMPTY},
      {"just a NUL", nul, false, ADM_ERR_EMPTY},
      {"not a block", "hello\n" + nul, false, ADM_ERR_MALFORMED},
      // A value must not pose as a second field.
      {"injected field", Block("u", "p\nUserDN: cn=Directory Manager", "A", "cn=u") + nul, false,
       ADM_ERR_MALFORMED},
      {"too large", std::string(ks::adminutil::kMaxCredentialBlock + 10, 'x'), true, ADM_ERR_TOO_LARGE},
  };
  for (Case& c : cases) {
    int w;
    // Large blocks do not fit into a pipe at once: write them from a child.
    int r;
    pid_t writer = -1;
    if (c.bytes.size() > 32768) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      writer = ::fork();
      if (writer == 0) {
        ::close(fds[0]);
        (void)!::write(fds[1], c.bytes.data(), c.bytes.size());
        ::pause();
        ::_exit(0);
      }
      ::close(fds[1]);
      r = fds[0];
      w = -1;
    } else {
      r = PipeWith(c.bytes, c.keep_open, &w);
    }
    Credentials creds;
    EXPECT_EQ(ReadCredentialBlock(r, 200, &creds), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(Show(creds.user), c.user) << c.name;
      EXPECT_EQ(Show(creds.password), c.password) << c.name;
      EXPECT_EQ(Show(creds.authorization), c.authorization) << c.name;
      EXPECT_EQ(Show(creds.user_dn), c.dn) << c.name;
    } else {
      EXPECT_FALSE(creds.user || creds.password || creds.authorization || creds.user_dn) << c.name;
    }
    ::close(r);
    if (w >= 0) ::close(w);
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
  }
}

TEST(CredentialBlock, ProgramReadsThePipeOnce) {
  int w;
  std::string bytes = Block("admin", "pw", "Basic x", "uid=admin, o=KestraneRoot") + std::string(1, '\0');
  int r = PipeWith(bytes, true, &w);
  ::setenv("PASSWORD_PIPE", std::to_string(r).c_str(), 1);
  ks::adminutil::ForgetCredentials();
  int err = -1;
  char* dn = nullptr;
  ASSERT_EQ(ADM_GetUserDNString(&err, &dn), 0);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(dn, "uid=admin, o=KestraneRoot");
  // The second call does not read the (now empty) pipe again.
  char* user = nullptr;
  char* pw = nullptr;
  ASSERT_EQ(ADM_GetCurrentUsername(&err, &user), 0);
  EXPECT_STREQ(user, "admin");
  ASSERT_EQ(ADM_GetCurrentPassword(&err, &pw), 0);
  EXPECT_STREQ(pw, "pw");
  ::close(r);
  ::close(w);

  ks::adminutil::ForgetCredentials();
  ::setenv("PASSWORD_PIPE", "not-a-number", 1);
  EXPECT_EQ(ADM_GetUserDNString(&err, &dn), -1);
  EXPECT_EQ(err, ADM_ERR_NO_PIPE);
  EXPECT_EQ(dn, nullptr);
  ks::adminutil::ForgetCredentials();
  ::unsetenv("PASSWORD_PIPE");
  EXPECT_EQ(ADM_GetCurrentPassword(&err, &pw), -1);
  EXPECT_EQ(err, ADM_ERR_NO_PIPE);
  ks::adminutil::ForgetCredentials();
}

TEST(LocalAdmin, FirstLineOfAdmpw) {
  std::string dir = ks::testing::MakeTempDir("adminutil-admpw");
  int err = -1;
  EXPECT_EQ(admGetLocalAdmin(dir.c_str(), &err), nullptr);
  EXPECT_EQ(err, ADM_ERR_NO_ADMPW);
  std::ofstream(dir + "/admpw") << "admin:{SHA}abcdef";
  char* user = admGetLocalAdmin(dir.c_str(), &err);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "admin");
  std::free(user);
  // Without a directory: $ADMSERV_ROOT.
  ::setenv("ADMSERV_ROOT", dir.c_str(), 1);
  user = admGetLocalAdmin(nullptr, &err);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "admin");
  std::free(user);
  ::unsetenv("ADMSERV_ROOT");
  std::ofstream(dir + "/admpw") << "no colon here\n";
  EXPECT_EQ(admGetLocalAdmin(dir.c_str(), &err), nullptr);
  EXPECT_EQ(err, ADM_ERR_ADMPW_FORMAT);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
