// The administration server's SSL configuration without a certificate:
// cipher strings (the enabled set read back from the SSL engine), the
// start-up's early failures (exact text, status 1), and set_security on
// copies of adm.conf.
#include "lib/libadmsslutil/servssl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/adminutil/pset.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_tables.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::admsslutil::CipherNames;

// Whether the engine has the cipher switched on; nothing for a code the
// engine keeps no switch for.
std::optional<bool> Enabled(long code) {
  // Codes 0xFF00 to 0xFF07 are switched by bits in one mask, where the low byte is the bit number:
  // 0xFF03 gives 1 << 3 = 0x08. The upper limit matters because 0xFFE0 has the same high byte but
  // must go on to the suite table below.
  if ((code & 0xFF00) == 0xFF00 && code <= 0xFF07) {
    const unsigned bit = 1u << (code & 0xFF);
    // A kind missing from the implemented mask gives no answer rather than false, so callers can
    // tell "off" from "cannot be switched".
    if (!(SSL_CB_IMPLEMENTED & bit)) return std::nullopt;
    return (chosenPreference & bit) != 0;
  }
  const ssl3CipherSuiteCfg* row = ssl_LookupCipherSuiteCfg(static_cast<uint16_t>(code));
  if (!row) return std::nullopt;
  return row->enabled == PR_TRUE;
}

// Reads the engine's present state back by name. A name without a switch counts as off here and so
// never appears in the set.
std::set<std::string> EnabledNames() {
  std::set<std::string> names;
  for (const auto& row : CipherNames())
    if (Enabled(row.cipher).value_or(false)) names.insert(row.name);
  return names;
}

// The names the engine can switch, minus those listed.
std::set<std::string> AllBut(const std::set<std::string>& off) {
  // Asks only whether a switch exists, not how it is set, so the expected sets built from this
  // stay the same whatever state the engine is in.
  std::set<std::string> names;
  for (const auto& row : CipherNames())
    if (Enabled(row.cipher).has_value() && !off.count(row.name)) names.insert(row.name);
  return names;
}

TEST(CipherStrings, TheNameTable) {
  // Pins the order as well as the size of the table: the checks below use the first, the
  // thirteenth (index 12) and the last row.
  ASSERT_EQ(CipherNames().size(), 18u);
  EXPECT_STREQ(CipherNames().front().name, "rc4");
  EXPECT_EQ(CipherNames()[12].cipher, 0x0001);
  EXPECT_STREQ(CipherNames().back().name, "rsa_fips_3des_sha");
  EXPECT_EQ(CipherNames().back().cipher, 0xFFE0);
  // The strong RSA suites the server offers can all be switched.
  for (long code : {0x0003L, 0x0004L, 0x0006L, 0x0009L, 0x000AL, 0xFF01L, 0xFF03L}) EXPECT_TRUE(Enabled(code)) << code;
}

TEST(CipherStrings, EnabledSetAndErrors) {
  const std::string kFormat = "invalid ciphers: format is +cipher1,-cipher2...";
  struct Case {
    const char* text;  // null: no string at all
    std::string error;
    std::set<std::string> enabled;
  };
  // The rows fix these rules: a string that is given starts from nothing enabled, while a null one
  // gives the default set; items apply from left to right, and an error keeps what came before it,
  // so "+rc4,+nosuch,+rc2" leaves rc4 on and rc2 off. "+all" does not touch rsa_null_md5, which
  // stays on only if it was named itself. Blanks before a sign are skipped, but after it they
  // belong to the name, hence the two spaces in "unknown cipher  rc4".
  const std::vector<Case> cases = {
      {nullptr, "", AllBut({"rsa_null_md5"})},
      {"+rc4,-rc2,+rsa_rc4_128_md5", "", {"rc4", "rsa_rc4_128_md5"}},
      {"  \t+rsa_null_md5", "", {"rsa_null_md5"}},
      {"rsa_null_md5", kFormat, {}},
      {"+RSA_NULL_MD5", "unknown cipher RSA_NULL_MD5", {}},
      {"+all", "", AllBut({"rsa_null_md5"})},
      {"+rsa_null_md5,+all", "", AllBut({})},
      {"+all,-rc4, -rsa_3des_sha", "", AllBut({"rsa_null_md5", "rc4", "rsa_3des_sha"})},
      {"+all,-all", "", {}},
      {"+rc4,", kFormat, {"rc4"}},
      {"", kFormat, {}},
      {"+rc4,+nosuch,+rc2", "unknown cipher nosuch", {"rc4"}},
      {"+ rc4", "unknown cipher  rc4", {}},
      {"+rc4,,+rc2", kFormat, {"rc4"}},
      {"+", "unknown cipher ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    _conf_setallciphers(1);  // every case starts from a different state
    char* error = _conf_setciphers(c.text);
    // A null result means success and is compared as an empty text. Otherwise the message is a
    // heap text that the caller frees.
    EXPECT_EQ(error ? std::string(error) : std::string(), c.error);
    std::free(error);
    // Checked after errors too, since a refused string still changes the enabled set.
    EXPECT_EQ(EnabledNames(), c.enabled);
  }
  // Also leaves the process-wide switches off, instead of in the state of the last case.
  _conf_setallciphers(0);
  EXPECT_EQ(EnabledNames(), std::set<std::string>{});
}

// --- Start-up failures -----------------------------------------------------------

std::string WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the path is handed on.
  std::ofstream(path) << text;
  return path;
}

// A property set served from a cache file of "dotted.name: value" lines.
psetHandle CachedSet(const ks::testing::TempDir& dir, const std::string& lines) {
  int err = 0;
  // Each call with the same directory overwrites the same local.conf. The callers below delete one
  // set before they make the next.
  const std::string cache = WriteText(dir.File("local.conf"), lines);
  chmod(cache.c_str(), 0600);
  return psetFullCreate(nullptr, "cn=vevad-izav, ou=example", cache.c_str(), 0, &err);
}

TEST(ServsslDeathTest, EarlyFailuresEndTheStartUp) {
  // In this style the child process runs the test again from its beginning up to the death
  // statement, so the set-up code above each statement runs in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a property set there is no error code to report, so this message lacks the "(error
  // code = 5)" that a missing setting produces below.
  EXPECT_EXIT(servssl_init(nullptr, nullptr, "/srv/vevad-izav/config"), ::testing::ExitedWithCode(1),
              "^Security Initialization: Failed to retrieve SSL cipher family information\n\n$");

  ks::testing::TempDir root;
  const std::string config = root.path() + "/vevad-izav/config";
  ASSERT_EQ(std::system(("mkdir -p " + config).c_str()), 0);
  const std::string complete =
      "configuration.encryption.ksKeyfile: alias/none-key.db\n"
      "configuration.encryption.ksCertfile: alias/none-cert.db\n"
      "configuration.encryption.ksSslSessionTimeout: 100\n"
      "configuration.encryption.ksSsl3SessionTimeout: 86400\n";
  // Any one of the four settings missing.
  std::istringstream lines(complete);
  // Each pass drops one line of the complete text, so the four passes each lack a different
  // setting.
  for (std::string skip; std::getline(lines, skip);) {
    SCOPED_TRACE(skip);
    std::string text = complete;
    // The extra character is the line's newline; without it an empty line would stay behind in the
    // cache file.
    text.erase(text.find(skip), skip.size() + 1);
    psetHandle set = CachedSet(root, text);
    ASSERT_NE(set, nullptr);
    EXPECT_EXIT(servssl_init(set, nullptr, config.c_str()), ::testing::ExitedWithCode(1),
                "^Security Initialization: Failed to retrieve SSL cipher family information \\(error code = 5\\)\n\n$");
    psetDelete(set);
  }
  // All there, but no certificate database where they point.
  psetHandle set = CachedSet(root, complete);
  ASSERT_NE(set, nullptr);
  // The number depends on the security library's error, so the pattern accepts any integer,
  // negative ones included.
  EXPECT_EXIT(servssl_init(set, nullptr, config.c_str()), ::testing::ExitedWithCode(1),
              "^Security Initialization: Open of server certificate file failed \\(-?[0-9]+\\)\\.\n$");
  psetDelete(set);
}

TEST(ServsslDeathTest, ErrorAndWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Longer than the message may be: of the 3000 characters only 1023 come out, followed by the
  // newline.
  const std::string longText(3000, 'x');
  EXPECT_EXIT(servssl_error("%s", longText.c_str()), ::testing::ExitedWithCode(1),
              "^x{1023}\n$");
  // The exit with 3 is reached only if servssl_warn returns. Had it ended the process with status
  // 1, as servssl_error does, the status check would fail.
  EXPECT_EXIT((servssl_warn("careful %d", 7), std::exit(3)), ::testing::ExitedWithCode(3), "^careful 7\n$");
}

// --- set_security ------------------------------------------------------------------

TEST(SetSecurity, RewritesAdmConf) {
  struct Case {
    std::string before;
    const char* security;
    const char* cert;
    const char* key;
    std::string after;  // "<root>" stands for the server root
  };
  // A null or empty argument leaves its setting alone and adds no line. A setting already present
  // is rewritten in place; a missing one is appended in the order security, certDBFile, keyDBFile.
  // Relative database paths get the server root in front, and comments, blank lines and other
  // settings survive.
  const std::vector<Case> cases = {
      {"# adm.conf\nldapurl: ldap://h:389/o=x\nsecurity: off\nuserdn: uid=a\n", "on", "", nullptr,
       "# adm.conf\nldapurl: ldap://h:389/o=x\nsecurity: on\nuserdn: uid=a\n"},
      {"certDBFile: old\nsie: cn=x\nkeyDBFile: old\n", "", "alias/c.db", "alias/k.db",
       "certDBFile: <root>/alias/c.db\nsie: cn=x\nkeyDBFile: <root>/alias/k.db\n"},
      {"sie: cn=x\n\n# end\n", "on", "alias/c.db", "alias/k.db",
       "sie: cn=x\n\n# end\nsecurity: on\ncertDBFile: <root>/alias/c.db\nkeyDBFile: <root>/alias/k.db\n"},
      {"siepid: secret\n", nullptr, nullptr, nullptr, "siepid: secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ks::testing::TempDir root;
    const std::string config = root.path() + "/vevad-izav/config";
    ASSERT_EQ(std::system(("mkdir -p " + config).c_str()), 0);
    const std::string file = WriteText(config + "/adm.conf", c.before);
    // Starts with a wider mode than the 0600 expected at the end, so the final check shows that
    // set_security narrows it, even in the last case where the text does not change.
    chmod(file.c_str(), 0644);
    set_security(nullptr, root.path().c_str(), c.security, c.cert, c.key);
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    std::string want = c.after;
    // Replaces each 6-character "<root>" mark, as the temporary directory's name is known only at
    // run time.
    for (std::size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, root.path());
    EXPECT_EQ(got.str(), want);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(SetSecurityDeathTest, NoFileToRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ks::testing::TempDir root;
  // The fresh root has no vevad-izav/config directory, so opening adm.conf fails.
  EXPECT_EXIT(set_security(nullptr, root.path().c_str(), "on", nullptr, nullptr), ::testing::ExitedWithCode(1),
              "^Can not open adm.conf for reading\n$");
}

}  // namespace
