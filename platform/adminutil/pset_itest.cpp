// Property sets and server lists against a private slapd holding a small
// configuration tree (testdata/config.ldif).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>
#include <vector>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/adminutil/admldap.h"
#include "platform/adminutil/pset.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The DNs are nested: each constant is built from the one above it, so their order here matters.
// They carry a blank after most commas, which is why DNs from the directory go through Norm before
// they are compared.
const std::string kSuffix = "o=KestraneRoot";
const std::string kGroup = "cn=Server Group, cn=host.example.com, ou=example.com, " + kSuffix;
const std::string kIsie = "cn=Kestrane Administration Server, " + kGroup;
const std::string kSie = "cn=admin-serv-host, " + kIsie;

// Takes over a malloc'ed string and frees it. A null pointer becomes "<null>", so a missing value
// can be told from an empty one.
std::string Take(char* s) {
  std::string out = s ? s : "<null>";
  std::free(s);
  return out;
}

// Copies a null-terminated list into a set, so the order of the names does not matter, and frees
// the list. A null list gives an empty set as well; a test that must tell the two apart compares
// the pointer itself.
std::set<std::string> Names(char** list) {
  std::set<std::string> out;
  for (char** p = list; p && *p; ++p) out.insert(*p);
  ks::adminutil::FreeStringList(list);
  return out;
}

// Lower-cased DN without blanks after commas, for comparing DNs.
std::string Norm(std::string dn) {
  std::string out;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    // Looks at the input, not at the output: "cn=A, o=X" becomes "cn=a,o=x", while the blank in
    // "cn=Server Group" stays because no comma stands before it.
    if (dn[i] == ' ' && i > 0 && dn[i - 1] == ',') continue;
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the cast to unsigned char.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(dn[i])));
  }
  return out;
}

// One directory serves the whole suite, while each test gets its own configuration directory.
// Changes made in the directory therefore last into later tests, but a cache file does not, and
// the order of the tests matters.
class PsetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the directory to a raw static pointer, which TearDownTestSuite deletes. If
    // the start failed the pointer is null and SetUp fails each test.
    dir_ = Directory::StartConfigTree().release();
    ks::adminutil::SetPsetTimeout(10);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    // A new directory per test means that no test starts with another's local.conf. The adm.conf
    // written here gives host, port, entry and password, so tests can open the set with null
    // credentials.
    config_ = ks::testing::MakeTempDir("adminutil-pset");
    std::ofstream(config_ + "/adm.conf")
        << "ldapHost: 127.0.0.1\n"
        << "ldapPort: " << dir_->port << "\n"
        << "baseDN: " << kSuffix << "\n"
        << "sie: " << kSie << "\n"
        << "siepid: " << dir_->user_password << "\n"
        << "isie: " << kIsie << "\n";
  }
  void TearDown() override { RunCommand("rm -rf " + ShellQuote(config_)); }
  // The value of an attribute as the directory holds it (through ldapsearch).
  std::string Peer(const std::string& base, const std::string& attr) {
    // Asks the directory by a separate program, bound as its root DN, so the answer does not
    // depend on the code under test. The result is the whole LDIF line with its newline, such as
    // "ksServerPort: 8081\n"; unwrapped output keeps a long value on that one line.
    return RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H " + dir_->uri + " -D " + ShellQuote(dir_->root_dn) +
                      " -w " + ShellQuote(dir_->root_password) + " -s base -b " + ShellQuote(base) + " " + attr +
                      " | grep -i '^" + attr + ":'");
  }
  static Directory* dir_;
  std::string config_;
};

Directory* PsetTest::dir_ = nullptr;

TEST_F(PsetTest, ReadsSingleAndDottedAttributesAndChildren) {
  // Starts at -1 so that a 0 afterwards shows the call really set it.
  int err = -1;
  psetHandle set = psetCreateSSL("vevad-izav", config_.c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  EXPECT_EQ(err, 0);
  // These values hold as long as the directory is untouched: the next test leaves serverHostName
  // at host2.example.com and ksServerPort at 8082.
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "serverHostName", &err)), "host.example.com");
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "serverhostname", &err)), "host.example.com");
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksServerPort", &err)), "8080");
  // The last part of a dotted name is the attribute and the parts before it are entries, found
  // without regard to case. Here Configuration leads to Encryption, which holds ksSSL3.
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "Configuration.Encryption.ksSSL3", &err)), "on");
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksAccessLog", &err)), "<null>");
  // Three kinds of failure are kept apart: the entry exists but lacks the attribute, an entry on
  // the path does not exist, and the path has an empty part.
  EXPECT_EQ(err, PSET_ATTR_NOT_FOUND);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "nosuch.ksServerPort", &err)), "<null>");
  EXPECT_EQ(err, PSET_ENTRY_NOT_EXIST);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration..x", &err)), "<null>");
  EXPECT_EQ(err, PSET_ILLEGAL_ARGUMENT);
  // The result is not a truth value: 0 means the attribute is there and 1 that it is not.
  EXPECT_EQ(psetCheckAttribute(set, "configuration.ksAccessLog"), 1);
  EXPECT_EQ(psetCheckAttribute(set, "configuration.ksErrorLog"), 0);
  // Null stands for the set's own entry. Just the next level is listed, with the path in front as
  // the caller spelled it, so "Configuration" gives "Configuration.Encryption" further down.
  EXPECT_EQ(Names(psetGetChildren(set, nullptr, &err)), std::set<std::string>{"configuration"});
  EXPECT_EQ(Names(psetGetChildren(set, "configuration", &err)), std::set<std::string>{"configuration.Encryption"});
  EXPECT_EQ(Names(psetGetChildren(set, "configuration.Encryption", &err)), std::set<std::string>{});
  EXPECT_EQ(Names(psetGetChildren(set, "Configuration", &err)), std::set<std::string>{"Configuration.Encryption"});
  // Compared as a pointer, because Names would turn both a null and an empty list into an empty
  // set.
  EXPECT_EQ(psetGetChildren(set, "configuration.none", &err), nullptr);
  EXPECT_EQ(err, PSET_ENTRY_NOT_EXIST);
  psetDelete(set);

  // The cache file: mode 0600, the attributes, no password.
  std::string cache = config_ + "/local.conf";
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(cache);
  EXPECT_NE(text.find("configuration.ksServerPort: 8080\n"), std::string::npos) << text;
  EXPECT_NE(text.find("configuration.ksAdminAccessHosts: localhost\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not-for-the-cache"), std::string::npos) << text;
  EXPECT_EQ(text.find(dir_->user_password), std::string::npos) << text;
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;
}

TEST_F(PsetTest, WritesGoToTheDirectoryAndTheCache) {
  int err = -1;
  // Writing needs a bound user. With null credentials it is the entry named in adm.conf, which may
  // change itself and the entries below it.
  psetHandle set = psetCreateSSL("vevad-izav", config_.c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  const std::string cfg = "cn=configuration, " + kSie;
  // A change is followed to the directory through Peer, to the open set through a read, and
  // further down to the cache file.
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "8081"), 0);
  EXPECT_EQ(Peer(cfg, "ksServerPort"), "ksServerPort: 8081\n");
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksServerPort", &err)), "8081");
  EXPECT_EQ(psetAddSingleValueAttribute(set, "configuration.ksAccessLog", "logs/access"), 0);
  EXPECT_EQ(Peer(cfg, "ksAccessLog"), "ksAccessLog: logs/access\n");
  // Adding is refused when the attribute exists, even with the same value; setting replaces it.
  EXPECT_EQ(psetAddSingleValueAttribute(set, "configuration.ksAccessLog", "logs/access"), PSET_ATTR_EXISTS);

  // One list may reach several entries. These three slots change configuration, the Encryption
  // entry below it and the set's own entry in a single call. The list stays the caller's and is
  // freed after use.
  AttributeList list = createAttributeList(3);
  addSingleValueAttribute(list, 0, "configuration.ksServerPort", "8082");
  addSingleValueAttribute(list, 1, "configuration.Encryption.ksSSL3", "off");
  addSingleValueAttribute(list, 2, "serverHostName", "host2.example.com");
  EXPECT_EQ(psetSetAttrList(set, list), 0);
  deleteAttributeList(list);
  EXPECT_EQ(Peer("cn=Encryption, " + cfg, "ksSSL3"), "ksSSL3: off\n");
  EXPECT_EQ(Peer(kSie, "serverHostName"), "serverHostName: host2.example.com\n");

  // The value array ends with a null pointer, which takes the place of a count.
  char* values[] = {const_cast<char*>("on"), nullptr};
  EXPECT_EQ(psetAddAttribute(set, "configuration.ksServerSecurity", values), 0);
  EXPECT_EQ(psetCheckAttribute(set, "configuration.ksServerSecurity"), 0);
  // A change the directory refuses (an attribute the schema does not know).
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.noSuchAttributeType", "x"), PSET_DIRECTORY_ERR);
  EXPECT_EQ(psetSetSingleValueAttr(set, "nosuch.ksServerPort", "x"), PSET_ENTRY_NOT_EXIST);
  EXPECT_EQ(psetSetSingleValueAttr(set, nullptr, "x"), PSET_ILLEGAL_ARGUMENT);

  // Read while the set is still open: the cache file follows each change and does not wait for
  // psetDelete.
  std::string text = ReadFile(config_ + "/local.conf");
  EXPECT_NE(text.find("configuration.ksServerPort: 8082\n"), std::string::npos) << text;
  EXPECT_NE(text.find("configuration.Encryption.ksSSL3: off\n"), std::string::npos) << text;
  EXPECT_NE(text.find("configuration.ksServerSecurity: on\n"), std::string::npos) << text;

  // The password changes in the directory and still never reaches the cache.
  EXPECT_EQ(psetSetSingleValueAttr(set, "userPassword", "new-secret-value"), 0);
  EXPECT_EQ(ReadFile(config_ + "/local.conf").find("new-secret-value"), std::string::npos);
  psetDelete(set);
  // Bind with the new password and put the old one back.
  set = psetRealCreateSSL("127.0.0.1", dir_->port, 0, kSie.c_str(), kSie.c_str(), "new-secret-value", nullptr, &err);
  // A successful bind proves that the directory took the new password. adm.conf still holds the
  // old one, so opening through it would now be refused.
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  // The directory is shared, and later tests bind to this entry with user_password, so they would
  // fail without this step.
  EXPECT_EQ(psetSetSingleValueAttr(set, "userPassword", dir_->user_password.c_str()), 0);
  psetDelete(set);
}

TEST_F(PsetTest, CredentialsAndEntries) {
  int err = -1;
  EXPECT_EQ(psetRealCreateSSL("127.0.0.1", dir_->port, 0, kSie.c_str(), kSie.c_str(), "wrong", nullptr, &err), nullptr);
  EXPECT_EQ(err, PSET_ACCESS_FAIL);
  // Credentials given by the caller take the place of those in adm.conf: the right password in the
  // file does not rescue a wrong one here.
  EXPECT_EQ(psetCreateSSL("vevad-izav", config_.c_str(), kSie.c_str(), "wrong", &err), nullptr);
  EXPECT_EQ(err, PSET_ACCESS_FAIL);
  // The bind itself succeeds here, so the error is about the entry and not about access.
  std::string missing = "cn=nobody, " + kIsie;
  EXPECT_EQ(psetRealCreateSSL("127.0.0.1", dir_->port, 0, missing.c_str(), kSie.c_str(),
                              dir_->user_password.c_str(), nullptr, &err),
            nullptr);
  EXPECT_EQ(err, PSET_ENTRY_NOT_EXIST);
  // One required argument is spoilt at a time: no host, port 0, no DN. The first element spells
  // out the tuple type and the braced ones after it convert to that type.
  for (auto [host, port, dn] : {std::tuple<const char*, int, const char*>{nullptr, 389, "o=x"},
                                {"127.0.0.1", 0, "o=x"}, {"127.0.0.1", 389, nullptr}}) {
    EXPECT_EQ(psetRealCreateSSL(host, port, 0, dn, nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, PSET_ILLEGAL_ARGUMENT);
  }
  // A user without write rights on the entry reads it but cannot change it.
  std::string jdoe = "uid=jdoe, ou=People, " + kSuffix;
  psetHandle set = psetCreateSSL("vevad-izav", config_.c_str(), jdoe.c_str(), dir_->user_password.c_str(), &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksErrorLog", &err)), "vevad-izav/logs/errors");
  // A change refused for lack of rights gives PSET_ACCESS_FAIL, unlike one refused by the schema,
  // which gives PSET_DIRECTORY_ERR.
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "1"), PSET_ACCESS_FAIL);
  psetDelete(set);
  // LDAP over SSL is refused, never tried in the clear.
  EXPECT_EQ(psetRealCreateSSL("127.0.0.1", dir_->port, 1, kSie.c_str(), kSie.c_str(), dir_->user_password.c_str(),
                              nullptr, &err),
            nullptr);
  // The host, port and credentials are the ones that work without SSL, so the error comes from the
  // SSL flag of 1 alone.
  EXPECT_EQ(err, PSET_SSL_NOT_AVAILABLE);
  EXPECT_STREQ(psetErrorString(PSET_SSL_NOT_AVAILABLE, nullptr), "LDAP over SSL is not available");
}

TEST_F(PsetTest, ServerLists) {
  int err = -1;
  AdmldapInfo* info = admldapBuildInfo(config_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  std::set<std::string> sies;
  // The directory may space or capitalise a DN differently from the constants, so both sides are
  // normalised.
  for (const std::string& dn : Names(getServerDNListSSL(info))) sies.insert(Norm(dn));
  EXPECT_EQ(sies, (std::set<std::string>{Norm(kSie), Norm("cn=slapd-host, cn=Kestrane Directory Server, " + kGroup)}));

  AttributeList isies = getInstalledServerDNListSSL(info);
  ASSERT_NE(isies, nullptr);
  std::map<std::string, std::vector<std::string>> got;
  // Both levels end with a null pointer: the list of servers and the values of each. The strings
  // are copied into got before the list is freed.
  for (AttributeList p = isies; *p; ++p)
    for (char** v = (*p)->attrVal; *v; ++v) got[(*p)->attrName].push_back(Norm(*v));
  deleteAttributeList(isies);
  EXPECT_EQ(got.size(), 2u);
  // Vectors compare in order: the installed server's own DN comes first and its instance after it.
  EXPECT_EQ(got["Kestrane Administration Server"], (std::vector<std::string>{Norm(kIsie), Norm(kSie)}));
  EXPECT_EQ(got["directory"], (std::vector<std::string>{Norm("cn=Kestrane Directory Server, " + kGroup),
                                                         Norm("cn=slapd-host, cn=Kestrane Directory Server, " + kGroup)}));
  destroyAdmldap(info);

  // An installed-server DN without a parent gives no list.
  std::ofstream(config_ + "/adm.conf", std::ios::app) << "isie: o=KestraneRoot\n";
  // The info is built again so that the appended isie line is read. Its DN is a single RDN and so
  // has nothing above it to search from.
  info = admldapBuildInfo(config_.c_str(), &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(getServerDNListSSL(info), nullptr);
  EXPECT_EQ(getInstalledServerDNListSSL(info), nullptr);
  destroyAdmldap(info);
}

TEST_F(PsetTest, AnotherServerUsesTheAdministrationServersDirectory) {
  // A server root with the administration server's connection data, and a
  // server whose own adm.conf names only its instance entry.
  std::string root = ks::testing::MakeTempDir("adminutil-root");
  RunCommand("mkdir -p " + ShellQuote(root + "/vevad-izav/config") + " " + ShellQuote(root + "/slapd-host/config") +
             " && cp " + ShellQuote(config_ + "/adm.conf") + " " + ShellQuote(root + "/vevad-izav/config/"));
  std::string slapd_sie = "cn=slapd-host, cn=Kestrane Directory Server, " + kGroup;
  // This file has no host, port or password, so a set that opens shows that the connection data
  // came from the other server's adm.conf.
  std::ofstream(root + "/slapd-host/config/adm.conf") << "sie: " << slapd_sie << "\n";
  ::setenv("HALCYTE_ROOT", root.c_str(), 1);
  int err = -1;
  // No configuration directory given: <root>/<server id>/config.
  psetHandle set = psetCreateSSL("slapd-host", nullptr, kSie.c_str(), dir_->user_password.c_str(), &err);
  ::unsetenv("HALCYTE_ROOT");
  // The variable is already unset at this point. A failing ASSERT leaves the test at once and
  // would otherwise let it leak into later tests.
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "ksServerID", &err)), "slapd-host");
  psetDelete(set);
  // The cache goes to the configuration directory of the server that was opened, not to the one
  // that supplied the connection data.
  EXPECT_NE(ReadFile(root + "/slapd-host/config/local.conf").find("ksServerID: slapd-host"), std::string::npos);
  RunCommand("rm -rf " + ShellQuote(root));
}

// Runs last in the suite: stops the directory.
TEST_F(PsetTest, ZFallsBackToTheCacheWhenTheDirectoryIsDown) {
  int err = -1;
  // Opened once while the directory is up, because that writes the cache file; this test's
  // configuration directory starts without one.
  psetHandle set = psetCreateSSL("vevad-izav", config_.c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  psetDelete(set);
  dir_->Stop();

  set = psetCreateSSL("vevad-izav", config_.c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  // Only a value is asked for, not which one, since an earlier test may have changed the host name
  // in the shared directory.
  EXPECT_NE(Take(psetGetAttrSingleValue(set, "serverHostName", &err)), "<null>");
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksErrorLog", &err)), "vevad-izav/logs/errors");
  EXPECT_EQ(Names(psetGetChildren(set, "configuration", &err)), std::set<std::string>{"configuration.Encryption"});
  // Secrets are left out of the cache file, so a set served from it reports them as missing.
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksBindPassword", &err)), "<null>");
  // Nothing changes only locally.
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "9"), PSET_NO_DIRECTORY);
  // The port is 8080 or 8082, depending on whether the write test ran. Neither contains a 9, so
  // finding one would mean that the refused change was kept in memory.
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksServerPort", &err)).find('9'), std::string::npos);
  psetDelete(set);

  // Without a cache file there is nothing to serve from.
  EXPECT_EQ(psetRealCreateSSL("127.0.0.1", dir_->port, 0, kSie.c_str(), kSie.c_str(), "x", nullptr, &err), nullptr);
  EXPECT_EQ(err, PSET_LOCAL_OPEN_FAIL);
  int errs = 0;
  AdmldapInfo* info = admldapBuildInfo(config_.c_str(), &errs);
  // Server lists come from the directory alone, with no fallback to a cache, so null is returned
  // even though local.conf exists.
  EXPECT_EQ(getServerDNListSSL(info), nullptr);
  destroyAdmldap(info);
}

}  // namespace
