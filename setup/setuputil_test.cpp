// Setup utilities: the exported constants, URL and DN helpers, ".inf"
// access, the default directory settings of a server root and SysInfo.
#include "setup/setuputil.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "setup/setupdefs.h"
#include "setup/sysinfo.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// A returned text as a string ("(null)" for null), released.
std::string Take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  ksSetupFree(text);
  return out;
}

// Each constant's text is the map key and the expected wording its value, so a changed character,
// blank or "%s" placeholder fails the comparison. Blanks count too: "targetattr= *" differs from
// "targetattr=*".
TEST(SetupConstants, AccessInstructionsAreExact) {
  const std::map<std::string, std::string> expected = {
      {DEFAULT_ROOT_ACI_1,
       R"((targetattr=*)(targetfilter=(o=KestraneRoot))(version 3.0; acl "Enable access by known users"; allow (read,search) userdn="ldap:///all";))"},
      {DEFAULT_ROOT_ACI_2,
       R"((targetattr=*)(version 3.0; acl "Configuration Administrator access rights"; allow (all) groupdn = "ldap:///cn=Configuration Administrators,%s";))"},
      {DEFAULT_ROOT_ACI_3,
       R"((targetattr=*)(version 3.0; acl "Group expansion for access delegation"; allow (read,search,compare) groupdnattr = "ldap:///o=KestraneRoot?uniquemember?sub";))"},
      {DEFAULT_HW_CONTAINER_ACI,
       R"((targetattr=*)(targetfilter=(ou=%s))(version 3.0; acl "Enable anonymous access"; allow(read,search) userdn="ldap:///anyone";))"},
      {DEFAULT_GLOBAL_PREFS_ACI,
       R"((targetattr != "ksBindPassword")(version 3.0; acl "Enable anonymous access"; allow(read,search) userdn="ldap:///anyone";))"},
      {DEFAULT_HOST_PREFS_ACI,
       R"((targetattr=*)(version 3.0; acl "Enable anonymous access"; allow(read,search) userdn="ldap:///anyone";))"},
      {DEFAULT_HOST_ACI,
       R"((targetattr= *)(targetfilter=(kshardwarePlatform=*))(version 3.0; acl "Enable delegated access"; allow (read, search, compare) groupdn="ldap:///%s";))"},
      {DEFAULT_ADMINGRP_ACI,
       R"((targetattr=*)(targetfilter=(ksconfigRoot=*))(version 3.0; acl "Enable delegated access"; allow (read,search, compare) groupdn="ldap:///%s";))"},
      {DEFAULT_ADMINGRP4_ACI,
       R"((targetattr=*)(version 3.0; acl "Enable delegated access"; allow (read,search,compare) userdn="ldap:///%s";))"},
      {DEFAULT_PRODUCT_ACI,
       R"((targetattr=*)(targetfilter=(ksNickName=*))(version 3.0; acl "Enable delegated access"; allow (read,search, compare) groupdn="ldap:///%s";))"},
      {DEFAULT_SIE_ACI_1,
       R"((targetattr=*)(version 3.0; acl "Enable delegated access"; allow (read, search, compare) groupdn="ldap:///%s";))"},
      {DEFAULT_SIE_ACI_2,
       R"((targetattr="uniquemember || serverProductName || administratorContactInfo || userpassword || description")(targetfilter=(objectclass=kestraneServer))(version 3.0; acl "Enable access delegation"; allow (write) groupdn="ldap:///%s";))"},
      {DEFAULT_SIE_CONFIG_ACI,
       R"((targetattr=*)(version 3.0; acl "Enable Server configuration"; allow (all) groupdn="ldap:///%s";))"},
      {DEFAULT_SIE_CONFIG_ACI_2,
       R"((targetattr=*)(version 3.0; acl "Enable delegated admin to access configuration"; allow (read,search) groupdn="ldap:///%s";))"},
  };
  for (const auto& [actual, want] : expected) EXPECT_EQ(actual, want);
  // Two constants with the same text would collapse into one map entry, so the count of 14 also
  // shows that the texts are all different. A new constant needs both a row and a higher count.
  EXPECT_EQ(expected.size(), 14u);
}

TEST(SetupConstants, DefaultsAndNames) {
  // The two defaults are checked by shape only, five lower-case letters each, so a failure here
  // means a changed length or alphabet.
  for (const char* text : {DEFAULT_ADMINUSER, DEFAULT_ADMINPWD}) {
    ASSERT_EQ(std::strlen(text), 5u);
    for (const char* p = text; *p; ++p) EXPECT_TRUE(*p >= 'a' && *p <= 'z') << text;
  }
  EXPECT_STREQ(DEFAULT_HW_CONTAINER_DN, "ou=KestraneServers, o=KestraneRoot");
  EXPECT_STREQ(DEFAULT_ADMIN_SEARCH_DN, "ou=TopologyManagement, o=KestraneRoot");
  EXPECT_STREQ(LQ_ADMIN_PWD, "ConfigDirectoryAdminPwd");
  EXPECT_STREQ(PKG_FORCE_XPRESS, "ForceExpressInstall");
}

TEST(SetupUrls, FormAndStripConfigurationUrls) {
  struct Row {
    const char* url;
    const char* formed;
    const char* stripped;
  };
  const Row rows[] = {
      {"ldap://dir.example.com:389/o=Other", "ldap://dir.example.com:389/o=KestraneRoot", "ldap://dir.example.com:389/"},
      {"ldaps://dir:636", "ldaps://dir:636/o=KestraneRoot", "ldaps://dir:636/"},
      {"ldap://dir:389/", "ldap://dir:389/o=KestraneRoot", "ldap://dir:389/"},
      {"dir.example.com:389", "", ""},
      {"ldap:///o=x", "", "ldap:///"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Take(formConfigLdapURL(r.url)), r.formed) << r.url;
    EXPECT_EQ(Take(stripConfigLdapURL(r.url)), r.stripped) << r.url;
  }
  EXPECT_EQ(formConfigLdapURL(nullptr), nullptr);
  EXPECT_EQ(stripConfigLdapURL(nullptr), nullptr);
}

TEST(SetupUrls, DomainNamesRoundTrip) {
  for (const char* name : {"example.com", "a-b.example.org", "x"}) {
    // The DN stays owned by the test while stripAdminDomainDN reads it, so it is released only
    // after the round trip. For "x" the DN is "ou=x, o=KestraneRoot", and the text between its
    // first "=" and the next "," is "x" again.
    char* dn = formAdminDomainDN(name);
    EXPECT_EQ(std::string(dn), std::string("ou=") + name + ", o=KestraneRoot");
    EXPECT_EQ(Take(stripAdminDomainDN(dn)), name);
    ksSetupFree(dn);
  }
  EXPECT_EQ(Take(stripAdminDomainDN("example.com")), "example.com");
  // With a single "=" and no "," there is no second separator to end the name, so the whole text
  // comes back, "ou=" included.
  EXPECT_EQ(Take(stripAdminDomainDN("ou=example.com")), "ou=example.com");
  EXPECT_EQ(stripAdminDomainDN(nullptr), nullptr);
}

TEST(SetupUrls, UnescapeBaseDN) {
  struct Row {
    const char* in;
    const char* out;
  };
  // "a%4" and "100%" end in the middle of an escape: the decoder has to notice the terminator
  // before it takes two digits. "%2c%2C" covers both cases of hexadecimal letters.
  for (const Row& r : {Row{"o=Kestrane%20Root", "o=Kestrane Root"}, Row{"%2c%2C", ",,"}, Row{"a%4", "a%4"},
                       Row{"100%", "100%"}, Row{"plain", "plain"}, Row{"%41%62", "Ab"},
                       // An escape that names no byte, or a NUL that would cut the DN, stays.
                       Row{"o=%zz%4g", "o=%zz%4g"}, Row{"o=a%00b", "o=a%00b"}}) {
    // Decoding happens in place, so each row is copied into a writable string first. The string
    // keeps its old length afterwards: "%41%62" still counts 6 characters though the text is now
    // "Ab". That is why the comparison goes through c_str(), which stops at the first NUL.
    std::string text = r.in;
    unescape_ldap_basedn(text.data());
    EXPECT_STREQ(text.c_str(), r.out) << r.in;
  }
  unescape_ldap_basedn(nullptr);
}

// ParseLdapUrl agrees with OpenLDAP's ldapurl on host, port and DN.
TEST(SetupUrls, ParseLdapUrlAgreesWithLdapurl) {
  for (const char* url : {"ldap://h.example.com:3890/o=Kestrane%20Root??sub", "ldap://h.example.com/",
                          "ldap://127.0.0.1:389/ou=People,o=KestraneRoot", "ldap://h:1", "ldap://h.example.com"}) {
    SCOPED_TRACE(url);
    char* host = nullptr;
    char* dn = nullptr;
    // Starting at -1 makes the expected 0 for a URL without a port prove that the output was
    // written.
    int port = -1;
    ASSERT_EQ(ParseLdapUrl(url, &host, &port, &dn), 1);
    std::string withSlash = url;
    if (withSlash.find('/', withSlash.find("//") + 2) == std::string::npos) withSlash += '/';
    std::map<std::string, std::string> peer;
    std::istringstream lines(RunCommand("ldapurl -H " + ShellQuote(withSlash) + " 2>&1"));
    for (std::string line; std::getline(lines, line);) {
      // The tool's lines are split at the first ": " into name and value; lines without it are
      // dropped. A name that never appeared reads as "" through peer[], so a failed command shows
      // up as a host mismatch.
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) peer[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(Take(host), peer["host"]);
    // A missing "dn" line stands for a URL without a base DN, which ParseLdapUrl reports as null
    // and Take turns into "(null)".
    EXPECT_EQ(Take(dn), peer.count("dn") ? peer["dn"] : "(null)");
    const bool namesPort = std::string(url).find(':', 7) != std::string::npos;
    EXPECT_EQ(std::to_string(port), namesPort ? peer["port"] : "0");
  }
  // A non-null address that is never dereferenced, and a port of 5: the first failing call has to
  // overwrite both with null and 0. The null base DN argument shows that an output may be left
  // out.
  char* host = reinterpret_cast<char*>(1);
  int port = 5;
  for (const char* bad : {"h.example.com:389/o=x", "http://h/", "ldap:///o=x"}) {
    EXPECT_EQ(ParseLdapUrl(bad, &host, &port, nullptr), 0) << bad;
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 0);
  }
  EXPECT_EQ(ParseLdapUrl(nullptr, nullptr, nullptr, nullptr), 0);
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steps build on one file: the first write creates it with its section, and later reads and
// writes depend on what earlier ones left there, so their order matters.
TEST(SetupInf, ReadAndWriteOneKey) {
  ks::testing::TempDir dir;
  const std::string path = dir.File("setup.inf");
  // A missing file with a section: created with it.
  EXPECT_EQ(setupWriteInfString("admin", "Port", "3300", path.c_str()), 1);
  // The key was written as "Port" and is read as "port": key names match in any case.
  EXPECT_EQ(Take(setupGetInfString("admin", "port", "x", path.c_str())), "3300");
  EXPECT_EQ(setupGetInfInt("admin", "Port", 7, path.c_str()), 3300);
  EXPECT_EQ(setupGetInfInt("admin", "Missing", 7, path.c_str()), 7);
  EXPECT_EQ(Take(setupGetInfString("other", "Port", "dflt", path.c_str())), "dflt");
  EXPECT_EQ(setupGetInfString("other", "Port", nullptr, path.c_str()), nullptr);
  // General is the top of the file.
  EXPECT_EQ(setupWriteInfInt("General", "Count", 12, path.c_str()), 1);
  EXPECT_EQ(setupGetInfInt("general", "Count", 0, path.c_str()), 12);
  // Writing to the top of the file must leave the section below it readable.
  EXPECT_EQ(setupGetInfInt("admin", "Port", 0, path.c_str()), 3300);
  // A missing section in a non-empty file: 0 and the file unchanged.
  const std::string before = ReadFile(path);
  EXPECT_EQ(setupWriteInfString("nosuch", "Key", "v", path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_NE(before.find("[General]"), std::string::npos);
  // A file that cannot be written is reported, not taken as written.
  EXPECT_EQ(setupWriteInfString("admin", "Port", "1", (dir.path() + "/no/such/dir/x.inf").c_str()), 0);
  EXPECT_EQ(Take(setupGetInfString("admin", "Port", "d", (dir.path() + "/none.inf").c_str())), "d");
}

TEST(SetupDefaults, DefaultLdapInfoOfAServerRoot) {
  char* url = nullptr;
  char* id = nullptr;
  char* domain = nullptr;
  getDefaultLdapInfo((std::string(KS_TESTDATA_DIR) + "/serverroot").c_str(), &url, &id, &domain);
  EXPECT_EQ(Take(url), "ldap://dir.example.com:3890/o=Kestrane Root");
  EXPECT_EQ(Take(id), "cadmin");
  EXPECT_EQ(Take(domain), "example.com");

  // Without the expected first line nothing is filled.
  ks::testing::TempDir root;
  RunCommand("mkdir -p " + ShellQuote(root.path() + "/shared/config"));
  // Each temporary stream closes at the end of its statement, so the text is on disk before the
  // call below. The line holds an LDAP URL but lacks the word "default", and that alone must keep
  // all three outputs null, even though ldap.info names an administrator.
  std::ofstream(root.path() + "/shared/config/dbswitch.conf") << "directory ldap://x:1/\n";
  std::ofstream(root.path() + "/ldap.info") << "admnm other\n";
  // The three pointers still hold the addresses Take has released, so the null checks also show
  // that the call resets its outputs instead of leaving them alone.
  getDefaultLdapInfo(root.path().c_str(), &url, &id, &domain);
  EXPECT_EQ(url, nullptr);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(domain, nullptr);
  // A word that is not an LDAP URL gives no URL; ldap.info stands in for a
  // missing ldap.conf.
  std::ofstream(root.path() + "/shared/config/dbswitch.conf") << "directory default nonsense\n";
  getDefaultLdapInfo(root.path().c_str(), &url, &id, &domain);
  EXPECT_EQ(url, nullptr);
  EXPECT_EQ(Take(id), "other");
  EXPECT_EQ(domain, nullptr);
}

TEST(SetupSysInfo, AgreesWithUname) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  SysInfo info;
  // printf adds no line end, so the command's output can be compared whole with the joined system
  // name, release and version.
  EXPECT_EQ(std::string(info.get("osVersion")), RunCommand("printf '%s %s %s' \"$(uname -s)\" \"$(uname -r)\" \"$(uname -v)\""));
  const std::string hw = info.get("hardwarePlatform");
  // Only the part before the first blank is compared, since a platform name may follow the machine
  // class on some hosts.
  EXPECT_EQ(hw.substr(0, hw.find(' ')), RunCommand("printf '%s' \"$(uname -m)\""));
}

// A query answering from a table; missing items are not available.
std::map<int, std::string> g_answers;
// SysInfo::Query is a plain function pointer and cannot carry data, so the answers sit in a global
// that each row replaces. The result counts the NUL: "m" gives 2.
long TableQuery(int item, char* buffer, long size) {
  auto it = g_answers.find(item);
  if (it == g_answers.end()) return -1;
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", it->second.c_str());
  return static_cast<long>(it->second.size()) + 1;
}

TEST(SetupSysInfo, UnknownWhenTheNameOrClassIsMissing) {
  struct Row {
    std::map<int, std::string> answers;
    const char* os;
    const char* hw;
  };
  // The first row has a release and version but no system name, the second an architecture and
  // platform but no machine class; the extra parts must not show after "Unknown". The second also
  // lacks a release, and "Linux #1" shows that no double blank is left in its place.
  const Row rows[] = {
      {{{3, "6.1"}, {4, "#1"}, {5, "x86_64"}}, "Unknown", "x86_64"},
      {{{1, "Linux"}, {4, "#1"}, {6, "isa"}, {513, "Board"}}, "Linux #1", "Unknown"},
      {{{1, "Linux"}, {3, "6.1"}, {4, "#1"}, {5, "m"}, {6, "isa"}, {513, "Board X"}}, "Linux 6.1 #1", "m isa Board X"},
  };
  const SysInfo::Query previous = SysInfo::setQuery(TableQuery);
  for (const Row& r : rows) {
    // The table must be filled before the object is made, because SysInfo asks its questions in
    // the constructor.
    g_answers = r.answers;
    SysInfo info;
    EXPECT_STREQ(info.get("osVersion"), r.os);
    EXPECT_STREQ(info.get("hardwarePlatform"), r.hw);
  }
  // The query is shared by the whole process, so the previous one goes back for later tests.
  SysInfo::setQuery(previous);
}

}  // namespace
