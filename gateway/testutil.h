// Test support for the gateway library: a fresh gateway state per test,
// output captured into a string, a private server root laid out as the
// gateway programs see it, and a clean CGI environment.
#ifndef GATEWAY_TESTUTIL_H
#define GATEWAY_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/context.h"
#include "gateway/pelk.h"
#include "platform/servercore/strdb.h"
#include "tests/support/directory.h"

namespace ks::gateway::testing {

inline const char* const kCgiVariables[] = {
    "SERVER_SOFTWARE", "SERVER_NAMES", "SCRIPT_NAME", "SERVER_URL", "REQUEST_METHOD", "CONTENT_TYPE",
    "CONTENT_LENGTH", "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_LANGUAGE", "HTTP_USER_AGENT", "AuthenticationLdapURL",
    "HALCYTE_ROOT", "ADMSERV_ROOT", "DefaultLanguage", "AdminLanguage", "ClientLanguage", "QUERY_STRING"};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs fn; true when it ended the program (pelk_exit).
template <typename F>
bool Ends(F&& fn) {
  try {
    fn();
  } catch (const PelkExit&) {
    return true;
  }
  return false;
}

// Headless Chromium, or "" when it is not installed.
inline std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The DOM of a file after its scripts ran.
inline std::string DumpDom(const std::string& browser, const std::string& file) {
  std::string profile = ks::testing::MakeTempDir("pelk-chromium");
  std::string dom = ks::testing::RunCommand(
      "timeout 90 " + ks::testing::ShellQuote(browser) +
      " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update "
      "--disable-sync --no-first-run --allow-file-access-from-files --virtual-time-budget=5000 --user-data-dir=" +
      ks::testing::ShellQuote(profile) + " --dump-dom " + ks::testing::ShellQuote("file://" + file) + " 2>/dev/null");
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(profile));
  return dom;
}

// Golden output: a file of sections, each a line "## name" followed by the
// output and a line end. Compare compares every (name, output) pair with
// its section; with KS_UPDATE_GOLDEN set in the environment it writes the
// file anew instead (read the difference before committing it).
class GoldenFile {
 public:
  explicit GoldenFile(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::string line, name, body;
    bool open = false;
    auto close = [&] {
      if (open) sections_[name] = body.empty() ? body : body.substr(0, body.size() - 1);
    };
    while (std::getline(in, line)) {
      if (line.rfind("## ", 0) == 0) {
        close();
        name = line.substr(3);
        body.clear();
        open = true;
      } else {
        body += line + "\n";
      }
    }
    close();
  }
  static bool Updating() { return std::getenv("KS_UPDATE_GOLDEN") != nullptr; }
  void Compare(const std::vector<std::pair<std::string, std::string>>& outputs) const {
    if (Updating()) {
      std::ostringstream fresh;
      for (const auto& [name, out] : outputs) fresh << "## " << name << "\n" << out << "\n";
      std::ofstream(path_, std::ios::binary) << fresh.str();
      return;
    }
    for (const auto& [name, out] : outputs) {
      auto it = sections_.find(name);
      ASSERT_NE(it, sections_.end()) << "no golden output for " << name << " in " << path_;
      EXPECT_EQ(out, it->second) << name;
    }
  }

 private:
  std::string path_;
  std::map<std::string, std::string> sections_;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // <root>/bin/admin/admin/bin is where the programs run; the texts are
    // in <root>/bin/admin/property/ks-admin.
    bin_ = root_ + "/bin/admin/admin/bin";
    std::string cmd = "mkdir -p '" + bin_ + "' '" + root_ + "/bin/admin/admin/config' '" + root_ +
                      "/bin/admin/property/ks-admin' '" + root_ + "/vevad-izav/config' '" + root_ +
                      "/shared/config' && cp '" KS_SOURCE_DIR "/gateway/property/ks-admin/pelk_en.txt' '" + root_ +
                      "/bin/admin/property/ks-admin/'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(::chdir(bin_.c_str()), 0);
    for (const char* v : kCgiVariables) ::unsetenv(v);
    for (int i = 0; i < 3; ++i) SetLanguage(i, nullptr);
    XP_InitStringDatabase("../../../admin", "ks-admin");
    Reset();
    CaptureForTest(&out_);
    // A plain configuration unless the test writes another.
    WriteFile(StandaloneConf(), "");
  }
  void TearDown() override {
    Reset();
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
    for (const char* v : kCgiVariables) ::unsetenv(v);
    for (int i = 0; i < 3; ++i) SetLanguage(i, nullptr);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // pelk.conf outside and inside the administration server.
  std::string StandaloneConf() const { return root_ + "/bin/admin/admin/config/pelk.conf"; }
  std::string AdminConf() const { return root_ + "/vevad-izav/config/pelk.conf"; }
  std::string DbSwitch() const { return root_ + "/shared/config/dbswitch.conf"; }

  // The administration server's environment with a dbswitch.conf.
  void AdminMode(const std::string& dbswitch =
                     "directory default ldap://127.0.0.1:3890/o=KestraneRoot\n"
                     "default:binddn cn=gateway\n"
                     "default:bindpw secret\n") {
    ::setenv("SERVER_SOFTWARE", "Kestrane-Administrator/4.0", 1);
    ::setenv("HALCYTE_ROOT", root_.c_str(), 1);
    WriteFile(DbSwitch(), dbswitch);
    WriteFile(AdminConf(), "");
  }

  std::string root_, bin_, old_cwd_, out_;
};

// Message n of the installed English texts ("" when it has none).
inline std::string Text(int n) {
  std::ifstream f(KS_SOURCE_DIR "/gateway/property/ks-admin/pelk_en.txt");
  std::string line, prefix = std::to_string(n) + "=";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

// s percent-encoded for a query string or path (letters, digits and "-._"
// stay as they are).
inline std::string Encode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ks::gateway::testing

#endif  // GATEWAY_TESTUTIL_H
