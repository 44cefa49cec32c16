/*
 * Checks the path from an adm.conf on disk to the values, endpoints and error reasons that callers
 * see, and the way back from an edited AdmConf to the file. Most tests write a small file into a
 * temporary directory of their own, build the connection data from it, compare the getters'
 * answers and destroy the data again. The URL tests need no file and call the endpoint functions
 * directly. Tables of cases print the offending text or URL on a mismatch, since many inputs share
 * one loop.
 */
#include "platform/adminutil/admldap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <sys/stat.h>

#include "platform/adminutil/admconf.h"
#include "tests/support/directory.h"

namespace {

using ks::adminutil::AdmConf;

// Takes over a malloc'ed copy from a getter and frees it at the end of its scope or expression. A
// null becomes the text "<null>", so an absent value can be compared, and printed, like any other.
struct Freed {
  char* p;
  explicit Freed(char* q) : p(q) {}
  ~Freed() { std::free(p); }
  std::string str() const { return p ? p : "<null>"; }
};

class AdmConfFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("adminutil-admconf"); }
  void TearDown() override { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_)); }
  void Write(const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a test reads it. Each call replaces the earlier content, and binary mode keeps "\r\n" as
    // given.
    std::ofstream(dir_ + "/adm.conf", std::ios::binary) << text;
  }
  std::string dir_;
};

// The text mixes forms the reader has to accept: a comment, a blank line, one line ending in
// "\r\n", "KeyDBFile" spelled with another case than the code asks for, and a "port" line that the
// connection data does not use.
TEST_F(AdmConfFile, ReadsEveryValue) {
  Write(
      "# configuration directory\n"
      "ldapHost: dir.example.com\n"
      "ldapPort: 3890\n"
      "baseDN: o=KestraneRoot\n"
      "security: off\n"
      "sie: cn=admin-serv-host, cn=Kestrane Administration Server, cn=Server Group, "
      "cn=host, ou=example.com, o=KestraneRoot\r\n"
      "siepid:  se cret \n"
      "isie: cn=Kestrane Administration Server, cn=Server Group, cn=host, ou=example.com, "
      "o=KestraneRoot\n"
      "\n"
      "certDBFile: alias/admin-cert.db\n"
      "KeyDBFile: alias/admin-key.db\n"
      "port: 8080\n");
  // Starts at -1 so that the 0 expected below proves the call stored a code.
  int err = -1;
  AdmldapInfo* info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr) << ks::adminutil::LastAdmldapError();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Freed(admldapGetHost(info)).str(), "dir.example.com");
  EXPECT_EQ(admldapGetPort(info), 3890);
  EXPECT_EQ(admldapGetSecurity(info), 0);
  EXPECT_EQ(Freed(admldapGetBaseDN(info)).str(), "o=KestraneRoot");
  // The password is kept as written after the blanks that follow the colon.
  EXPECT_EQ(Freed(admldapGetSIEPWD(info)).str(), "se cret ");
  EXPECT_EQ(Freed(admldapGetCertDBFile(info)).str(), "alias/admin-cert.db");
  EXPECT_EQ(Freed(admldapGetKeyDBFile(info)).str(), "alias/admin-key.db");
  // These two are held as bare pointers because they must still be readable after destroyAdmldap;
  // the test frees them itself at the end.
  char* sie = admldapGetSIEDN(info);
  char* isie = admldapGetISIEDN(info);
  destroyAdmldap(info);
  // Copies outlive the connection data.
  EXPECT_EQ(std::string(sie).substr(0, 21), "cn=admin-serv-host, c");
  EXPECT_EQ(std::string(isie).substr(0, 36), "cn=Kestrane Administration Server, c");
  std::free(sie);
  std::free(isie);
}

// A file with nothing but a "sie" line is valid. Values without a line come back as null, -1 or 0,
// and without a host there is no directory to fall back on for users.
TEST_F(AdmConfFile, UnsetValuesAndDefaults) {
  Write("sie: cn=x\n");
  int err = -1;
  AdmldapInfo* info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(admldapGetPort(info), -1);
  EXPECT_EQ(admldapGetHost(info), nullptr);
  EXPECT_EQ(admldapGetSIEPWD(info), nullptr);
  EXPECT_EQ(admldapGetSecurity(info), 0);
  // Left uninitialised on purpose of the check below: url can compare equal to null only if the
  // function clears its outputs before it fails.
  char *url, *dn, *pw, *base;
  EXPECT_EQ(admldapGetLocalUserDirectory(info, &url, &dn, &pw, &base, &err),
            ADMLDAP_ERR_NO_USER_DIRECTORY);
  EXPECT_EQ(err, ADMLDAP_ERR_NO_USER_DIRECTORY);
  EXPECT_EQ(url, nullptr);
  destroyAdmldap(info);
}

// The configuration directory is reached over SSL exactly when ldapurl is an
// "ldaps://" URL; the "security" line is the server's HTTPS switch.
TEST_F(AdmConfFile, SecurityFollowsTheLdapsUrl) {
  struct Case {
    const char* text;
    int secure;
    int port;
    const char* host;
    const char* base;
  } cases[] = {
      {"security: on\nldapHost: h\n", 0, -1, "h", nullptr},
      {"security: ON\n", 0, -1, nullptr, nullptr},
      {"ldapurl: ldap://dir:389/o=x\nsecurity: on\n", 0, 389, "dir", "o=x"},
      {"ldapurl: ldaps://dir/o=x\nsecurity: off\n", 1, -1, "dir", "o=x"},
      {"ldapurl: ldaps://dir:6360/o=Kestrane%20Root\n", 1, 6360, "dir", "o=Kestrane Root"},
      {"ldapurl: LDAP://dir/o=x\nsecurity: off\n", 0, -1, "dir", "o=x"},
      // Explicit names override the pieces of the URL.
      {"ldapurl: ldap://dir:1/o=x\nldapPort: 2\nldapHost: other\n", 0, 2, "other", "o=x"},
  };
  // One file is rewritten for each case, so no line of an earlier case can influence the next.
  for (const Case& c : cases) {
    Write(c.text);
    int err = -1;
    AdmldapInfo* info = admldapBuildInfo(dir_.c_str(), &err);
    ASSERT_NE(info, nullptr) << c.text << ks::adminutil::LastAdmldapError();
    EXPECT_EQ(admldapGetSecurity(info), c.secure) << c.text;
    EXPECT_EQ(admldapGetPort(info), c.port) << c.text;
    Freed host(admldapGetHost(info)), base(admldapGetBaseDN(info));
    EXPECT_EQ(host.str(), c.host ? c.host : "<null>") << c.text;
    EXPECT_EQ(base.str(), c.base ? c.base : "<null>") << c.text;
    destroyAdmldap(info);
  }
}

TEST_F(AdmConfFile, UserDirectory) {
  // With no "userDirectory" line the answer is built from ldapurl: the missing port turns into
  // 636, the base DN is carried over, and both bind values stay null.
  Write("ldapurl: ldaps://cfg/o=KestraneRoot\nsecurity: on\n");
  int err = -1;
  AdmldapInfo* info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  char *url, *dn, *pw, *base;
  EXPECT_EQ(admldapGetLocalUserDirectory(info, &url, &dn, &pw, &base, &err), 0);
  EXPECT_EQ(Freed(url).str(), "ldaps://cfg:636/o=KestraneRoot");
  EXPECT_EQ(dn, nullptr);
  EXPECT_EQ(pw, nullptr);
  EXPECT_EQ(Freed(base).str(), "o=KestraneRoot");
  destroyAdmldap(info);

  // Now the URL is given, and it must come back letter for letter, with the blank after the comma,
  // while the base DN is taken from its parsed form.
  Write("userDirectory: ldap://users:389/ou=People, o=x\nuserDirectoryBindDN: cn=reader\n"
        "userDirectoryBindPassword: pw\n");
  info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(admldapGetLocalUserDirectory(info, &url, &dn, &pw, &base, &err), 0);
  EXPECT_EQ(Freed(url).str(), "ldap://users:389/ou=People, o=x");
  EXPECT_EQ(Freed(dn).str(), "cn=reader");
  EXPECT_EQ(Freed(pw).str(), "pw");
  EXPECT_EQ(Freed(base).str(), "ou=People, o=x");
  destroyAdmldap(info);
}

// Expected ports are the resolved ones, so a URL without a port shows 389 or 636 together with
// port_given false. The base is the decoded DN: "%3F", "%25" and "%2C" come back as '?', '%' and
// ','. Whatever follows a bare '?', such as attributes, scope and filter, is not part of it.
TEST(DirectoryEndpoint, FromUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool port_given;
    bool secure;
    const char* base;
  } cases[] = {
      {"ldap://dir:1389/o=x", true, "dir", 1389, true, false, "o=x"},
      {"ldap://dir/o=x", true, "dir", 389, false, false, "o=x"},
      // One default-port rule: 636 over SSL wherever the URL leaves it out.
      {"ldaps://dir/o=x", true, "dir", 636, false, true, "o=x"},
      {"LDAPS://dir:6360", true, "dir", 6360, true, true, ""},
      {"ldap://dir", true, "dir", 389, false, false, ""},
      {"ldap://dir:389/o=a%3Fb%25c%2Cd", true, "dir", 389, true, false, "o=a?b%c,d"},
      {"ldap://dir/o=x?cn?sub?(uid=a)", true, "dir", 389, false, false, "o=x"},
      // Refused: no host, a port outside 1-65535 or not decimal, an escape
      // that cannot be decoded exactly, another scheme.
      {"ldap:///o=x", false, nullptr, 0, false, false, nullptr},
      {"ldap://dir:0/o=x", false, nullptr, 0, false, false, nullptr},
      {"ldap://dir:65536/o=x", false, nullptr, 0, false, false, nullptr},
      {"ldap://dir:38x/o=x", false, nullptr, 0, false, false, nullptr},
      {"ldap://dir/o=%zz", false, nullptr, 0, false, false, nullptr},
      {"ldap://dir/o=%00x", false, nullptr, 0, false, false, nullptr},
      {"http://dir/o=x", false, nullptr, 0, false, false, nullptr},
      {"<ldap://dir/o=x>", false, nullptr, 0, false, false, nullptr},
      {"", false, nullptr, 0, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // Preset to the opposite of the expected answer, so a function that never wrote it would fail
    // the comparison.
    bool port_given = !c.port_given;
    auto e = ks::adminutil::DirectoryEndpointFromUrl(c.url, &port_given);
    ASSERT_EQ(e.has_value(), c.ok) << c.url;
    // A refused URL leaves no endpoint to look into, so the remaining checks would dereference an
    // empty optional.
    if (!c.ok) continue;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(port_given, c.port_given) << c.url;
    EXPECT_EQ(e->secure, c.secure) << c.url;
    EXPECT_EQ(e->base_dn, c.base) << c.url;
  }
}

TEST(DirectoryEndpoint, FormattedUrlParsesBackToTheSameEndpoint) {
  // A base DN holding '%' or '?' must not turn into another DN on the way
  // through a URL (the login cache key and the authentication URL).
  const char* dns[] = {"o=x", "o=100%,c=us", "ou=who?,o=x", "o=%41", "cn=a b,o=x", ""};
  for (const char* dn : dns) {
    for (bool secure : {false, true}) {
      // Neither 6360 nor 1389 is a default port, so a port lost on the way would come back as 636
      // or 389 and be noticed.
      ks::adminutil::DirectoryEndpoint e{"dir.example", secure ? 6360 : 1389, dn, secure};
      std::string url = ks::adminutil::FormatLdapUrl(e);
      auto back = ks::adminutil::DirectoryEndpointFromUrl(url);
      ASSERT_TRUE(back.has_value()) << url;
      EXPECT_EQ(back->base_dn, dn) << url;
      EXPECT_EQ(back->host, e.host) << url;
      EXPECT_EQ(back->port, e.port) << url;
      EXPECT_EQ(back->secure, secure) << url;
    }
  }
}

TEST_F(AdmConfFile, EndpointsOfTheConfigurationAndUserDirectories) {
  // An "ldaps://" URL without a port is port 636; the HTTPS switch beside
  // an "ldap://" URL leaves it in the clear on 389.
  Write("ldapurl: ldap://plain/o=Root\nsecurity: on\n");
  int plain_err = -1;
  AdmldapInfo* plain = admldapBuildInfo(dir_.c_str(), &plain_err);
  ASSERT_NE(plain, nullptr) << ks::adminutil::LastAdmldapError();
  auto plain_cfg = ks::adminutil::ConfigDirectoryEndpoint(plain);
  ASSERT_TRUE(plain_cfg.has_value());
  EXPECT_EQ(plain_cfg->port, 389);
  EXPECT_FALSE(plain_cfg->secure);
  destroyAdmldap(plain);

  // Both URLs leave out the port, and each endpoint must resolve it by its own scheme. The user
  // directory has its own URL here, so nothing of "cfg" may show up in it.
  Write("ldapurl: ldaps://cfg/o=Root\nuserDirectory: ldaps://users/ou=People\n");
  int err = -1;
  AdmldapInfo* info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr) << ks::adminutil::LastAdmldapError();
  auto cfg = ks::adminutil::ConfigDirectoryEndpoint(info);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->host, "cfg");
  EXPECT_EQ(cfg->port, 636);
  EXPECT_TRUE(cfg->secure);
  EXPECT_EQ(cfg->base_dn, "o=Root");
  auto users = ks::adminutil::UserDirectoryEndpoint(info);
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->host, "users");
  EXPECT_EQ(users->port, 636);
  EXPECT_EQ(users->base_dn, "ou=People");
  destroyAdmldap(info);

  // No ldapurl, ldapHost or userDirectory: the file still builds, but neither endpoint can be
  // named.
  Write("sie: cn=x\n");
  info = admldapBuildInfo(dir_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(ks::adminutil::ConfigDirectoryEndpoint(info).has_value());
  EXPECT_FALSE(ks::adminutil::UserDirectoryEndpoint(info).has_value());
  destroyAdmldap(info);
}

TEST_F(AdmConfFile, BadFilesGiveClearErrors) {
  using namespace std::literals;
  // text is a string_view because one case holds a NUL byte. Its "sv" suffix keeps the full
  // length, where a plain literal would be cut off after "nul".
  struct Case {
    std::string_view text;
    int code;
    const char* words;
  } cases[] = {
      {"ldapHost dir\n", ADMLDAP_ERR_SYNTAX, "line 1: expected \"name: value\""},
      {"# ok\nbad name: x\n", ADMLDAP_ERR_SYNTAX, "line 2: invalid name"},
      {"ldapPort: 70000\n", ADMLDAP_ERR_VALUE, "ldapPort must be a number"},
      {"ldapPort: 38x\n", ADMLDAP_ERR_VALUE, "ldapPort must be a number"},
      {"security: maybe\n", ADMLDAP_ERR_VALUE, "security must be on or off"},
      {"ldapurl: http://x/\n", ADMLDAP_ERR_VALUE, "ldapurl is not"},
      {"ldapurl: ldap://x/o=%zz\n", ADMLDAP_ERR_VALUE, "ldapurl is not"},
      {"ldapurl: ldap://x:0/o=y\n", ADMLDAP_ERR_VALUE, "ldapurl is not"},
      {"userDirectory: ldap://u:99999/o=y\n", ADMLDAP_ERR_VALUE, "userDirectory is not"},
      {"userDirectory: users\n", ADMLDAP_ERR_VALUE, "userDirectory is not"},
      {"a: b\nnul\0here: x\n"sv, ADMLDAP_ERR_SYNTAX, "line 2: NUL byte"},
  };
  // Each failure is checked three ways: the code, the words that tell what is wrong, and the file
  // name. The last comes from ReadFile for a malformed line and from BuildAdmldapInfo for an
  // unusable value.
  for (const Case& c : cases) {
    Write(std::string(c.text));
    int err = 0;
    // Failure returns null, so there is no object to destroy in this loop.
    EXPECT_EQ(admldapBuildInfo(dir_.c_str(), &err), nullptr) << c.text;
    EXPECT_EQ(err, c.code) << c.text;
    std::string why = ks::adminutil::LastAdmldapError();
    EXPECT_NE(why.find(c.words), std::string::npos) << why;
    EXPECT_NE(why.find("adm.conf"), std::string::npos) << why;
  }
  int err = 0;
  // The directory does not exist, so opening the file fails and the message holds no line number,
  // which is what selects ADMLDAP_ERR_OPEN.
  EXPECT_EQ(admldapBuildInfo((dir_ + "/missing").c_str(), &err), nullptr);
  EXPECT_EQ(err, ADMLDAP_ERR_OPEN);
  EXPECT_EQ(admldapBuildInfo(nullptr, &err), nullptr);
  EXPECT_EQ(err, ADMLDAP_ERR_ARGUMENT);
  Write(std::string(ks::adminutil::kAdmConfMaxLine + 1, 'x'));
  EXPECT_EQ(admldapBuildInfo(dir_.c_str(), &err), nullptr);
  EXPECT_EQ(err, ADMLDAP_ERR_SYNTAX);
}

// Starts from a file of mode 0644 with two spellings of one name and a name the library does not
// use, then checks text, mode and directory after an edit.
TEST_F(AdmConfFile, RoundTripKeepsEveryLineAndWritesMode0600) {
  const std::string text =
      "# written by setup\n"
      "ldapHost: dir\n"
      "\n"
      "siepid: old\n"
      "port: 8080\n"
      "SIEPID: older\n"
      "unknownName: kept as it is\n";
  Write(text);
  ::chmod((dir_ + "/adm.conf").c_str(), 0644);
  AdmConf conf;
  std::string why;
  ASSERT_TRUE(conf.ReadFile(dir_ + "/adm.conf", &why)) << why;
  EXPECT_EQ(conf.Serialize(), text);
  EXPECT_EQ(*conf.Get("SiePid"), "older");  // the last line of a name counts
  // "siepid: old" takes the new value in its place and "SIEPID: older" disappears, as the text
  // expected further down shows.
  EXPECT_TRUE(conf.Set("siepid", "new"));
  // Written out, this value would become two lines, and the second would win over the real
  // ldapHost as the last of its name. A refused Set changes nothing.
  EXPECT_FALSE(conf.Set("siepid", "a\nldapHost: evil"));
  EXPECT_FALSE(conf.Set("bad name", "x"));
  // No such line exists yet, so it is appended at the end.
  EXPECT_TRUE(conf.Set("keyDBFile", "key.db"));
  ASSERT_TRUE(conf.WriteFile(dir_ + "/adm.conf", &why)) << why;
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/adm.conf").c_str(), &st), 0);
  // The old 0644 does not survive, because the rename puts a new file of mode 0600 in place of the
  // old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  AdmConf again;
  ASSERT_TRUE(again.ReadFile(dir_ + "/adm.conf", &why)) << why;
  // Read back through a second object, so the comparison covers what reached the disk and not what
  // the first object still holds.
  EXPECT_EQ(again.Serialize(),
            "# written by setup\n"
            "ldapHost: dir\n"
            "\n"
            "siepid: new\n"
            "port: 8080\n"
            "unknownName: kept as it is\n"
            "keyDBFile: key.db\n");
  // Nothing but adm.conf is left in the directory.
  EXPECT_EQ(ks::testing::RunCommand("ls " + ks::testing::ShellQuote(dir_)), "adm.conf\n");
}

}  // namespace
