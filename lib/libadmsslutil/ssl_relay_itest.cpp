// The administration programs' view of a configuration directory reached
// only over SSL 3.0: a server root whose "alias" databases trust the test
// CA, started with ADMSSL_Init, and the Java relay in front of slapd's plain
// port. slapd's statistics log shows which binds arrived; the relay's log
// shows each handshake it completed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/admldap.h"
#include "platform/adminutil/pset.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::Directory;
using ks::testing::JavaPeer;
using ks::testing::ParseStatusLine;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The key database is created with this password, and pin.txt hands the same one to the start-up,
// so the two uses must stay equal.
constexpr char kPassword[] = "alias-key-password";
// Each name below is built from the one before it, so the order of these definitions matters. They
// carry a blank after each comma, which Norm and Binds take out before comparing.
const std::string kSuffix = "o=KestraneRoot";
const std::string kGroup = "cn=Server Group, cn=host.example.com, ou=example.com, " + kSuffix;
const std::string kIsie = "cn=Kestrane Administration Server, " + kGroup;
const std::string kSie = "cn=admin-serv-host, " + kIsie;

// Takes ownership of a malloc'ed string and frees it. A null result becomes "<null>", so a failed
// lookup shows up as a mismatch instead of a crash.
std::string Take(char* s) {
  std::string out = s ? s : "<null>";
  std::free(s);
  return out;
}

// Lower-cased DN without blanks after commas, for comparing DNs.
std::string Norm(const std::string& dn) {
  std::string out;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    // Looks at the input, not at the output, so just one blank after a comma goes: "cn=A, o=B"
    // becomes "cn=a,o=b", while a second blank in a row would stay.
    if (dn[i] == ' ' && i > 0 && dn[i - 1] == ',') continue;
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is
    // undefined.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(dn[i])));
  }
  return out;
}

// The directory, both relays and the SSL start-up are made once and shared by the tests, while
// SetUp puts adm.conf and the cache back to a known state before each one. The logs of slapd and
// the relays keep growing over the suite, so tests take a count first and compare the difference
// afterwards.
class SecureDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the Java classes nothing is created and the pointers stay null; SetUp then skips
    // each test, and deleting null pointers in the tear-down does nothing.
    if (ks::testing::SslPeerClasses().empty()) return;
    std::string error;
    // Comes first because Pki() dereferences it, both for the CA below and for the relays'
    // certificates.
    pki_ = new std::string(ks::testing::SharedTestPki(&error));
    ASSERT_FALSE(pki_->empty()) << error;
    dir_ = Directory::StartConfigTree().release();
    ASSERT_NE(dir_, nullptr);
    ks::adminutil::SetPsetTimeout(20);

    // The server root: "alias" databases holding the CA with SSL trust.
    root_ = new ks::testing::TempDir;
    confdir_ = new std::string(root_->path() + "/vevad-izav/config");
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(*confdir_) + " " + ShellQuote(root_->path() + "/alias") +
                         " && echo ok"),
              "ok\n");
    {
      // The inner block ends the life of dbs before ADMSSL_Init opens the same databases, which
      // adm.conf names by the same "vevad-izav" prefix.
      auto dbs = ks::testing::SslDatabases::Open(
          ks::testing::SslDatabasePaths::In(root_->path() + "/alias", "vevad-izav"), kPassword, &error);
      ASSERT_NE(dbs, nullptr) << error;
      ASSERT_TRUE(dbs->TrustCa(Pki("ca.pem"), "Test CA", &error)) << error;
    }
    // Both relays lead to the same slapd, whose port Relay() reads, so the directory has to be
    // running by now. adm.conf always says "localhost": the first relay's certificate fits that
    // name, the second one's does not.
    relay_ = Relay("localhost", &relay_port_).release();
    ASSERT_NE(relay_, nullptr);
    other_ = Relay("otherhost", &other_port_).release();
    ASSERT_NE(other_, nullptr);

    ::setenv("HALCYTE_ROOT", root_->path().c_str(), 1);
    WriteAdmConf(relay_port_);
    const std::string pins = *confdir_ + "/pin.txt";
    // The PIN file and the custom.conf that names it are in place before ADMSSL_Init, so a login
    // to the key token can be answered without a prompt.
    std::ofstream(pins) << "internal:" << kPassword << "\n";
    ::chmod(pins.c_str(), 0600);
    std::ofstream(*confdir_ + "/custom.conf") << "pinFile: " << pins << "\n";
    int err = 0;
    std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(admldapBuildInfo(confdir_->c_str(), &err),
                                                               destroyAdmldap);
    ASSERT_NE(info, nullptr) << err;
    // ADMSSL_Init also returns 0 when the configuration asks for no SSL, and then opens nothing.
    // This check makes the success below mean a real start-up.
    ASSERT_EQ(admldapGetSecurity(info.get()), 1);
    ASSERT_EQ(ADMSSL_Init(info.get(), confdir_->c_str()), 0);
  }
  static void TearDownTestSuite() {
    // Shuts SSL down while the database files still exist; deleting root_ comes later. The relays
    // go before the directory they forward to.
    ks::admsslutil::ShutdownSsl();
    ::unsetenv("HALCYTE_ROOT");
    delete relay_;
    delete other_;
    delete dir_;
    delete confdir_;
    delete root_;
    delete pki_;
    relay_ = other_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Has to precede WriteAdmConf, which dereferences dir_ and the paths that a skipped suite
    // never set.
    if (ks::testing::SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
    ASSERT_NE(dir_, nullptr);
    ASSERT_NE(relay_, nullptr);
    // A test may have pointed adm.conf at the other relay; this points it back.
    WriteAdmConf(relay_port_);
    // Removes the cache an earlier test left, so a cached value seen in a test was stored by that
    // same test.
    RunCommand("rm -f " + ShellQuote(*confdir_ + "/local.conf"));
  }

  static std::string Pki(const std::string& name) { return *pki_ + "/" + name; }

  // A relay from an SSL 3.0 port to slapd's plain port, showing the
  // certificate `name` of the test PKI.
  static std::unique_ptr<JavaPeer> Relay(const std::string& name, int* port) {
    std::string error;
    auto relay = JavaPeer::Start({"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(dir_->port), "--cert",
                                  Pki(name + ".pem"), "--key", Pki(name + ".key")},
                                 &error);
    // An ASSERT macro returns without a value and cannot be used in this function, so the failure
    // is recorded here and the null return lets the caller stop.
    EXPECT_NE(relay, nullptr) << error;
    if (!relay) return nullptr;
    *port = relay->WaitForPort(&error);
    EXPECT_NE(*port, 0) << error;
    // A port of 0 means the relay never reported one; the peer is then destroyed here and the
    // caller gets null.
    return *port ? std::move(relay) : nullptr;
  }

  // adm.conf of the administration server, its directory behind `port`.
  static void WriteAdmConf(int port, const std::string& extra = "") {
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // next reader sees a complete file. `extra` comes last, after the fixed lines.
    std::ofstream(*confdir_ + "/adm.conf")
        << "ldapurl: ldaps://localhost:" << port << "/" << kSuffix << "\n"
        << "sie: " << kSie << "\n"
        << "siepid: " << dir_->user_password << "\n"
        << "isie: " << kIsie << "\n"
        << "certDBFile: vevad-izav\n"
        << "keyDBFile: " << root_->path() << "/alias/vevad-izav-key3.db\n"
        << extra;
  }

  // Occurrences of `what` in slapd's statistics log.
  static size_t Count(const std::string& what) {
    const std::string log = dir_->Log();
    size_t n = 0;
    // Moves on by one character, not by the length of `what`, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The binds slapd logged for `dn` (as the log writes DNs: no blanks).
  static size_t Binds(const std::string& dn) {
    // Unlike Norm this keeps the case, because the result is searched for literally in the log.
    std::string compact;
    for (std::size_t i = 0; i < dn.size(); ++i)
      if (!(dn[i] == ' ' && i > 0 && dn[i - 1] == ',')) compact += dn[i];
    // The quotes on both sides tie the match to the whole DN, so a bind as an entry below `dn` is
    // not counted for it.
    return Count("BIND dn=\"" + compact + "\" method=");
  }

  // Plain owning pointers, so that TearDownTestSuite decides the order of destruction instead of
  // leaving it to program exit.
  static inline std::string* pki_ = nullptr;
  static inline Directory* dir_ = nullptr;
  static inline ks::testing::TempDir* root_ = nullptr;
  static inline std::string* confdir_ = nullptr;
  static inline JavaPeer* relay_ = nullptr;
  static inline JavaPeer* other_ = nullptr;
  static inline int relay_port_ = 0;
  static inline int other_port_ = 0;
};

TEST_F(SecureDirectoryTest, TheInstanceEntryBindsOverSsl3) {
  const size_t handshakes = relay_->Lines().size();
  const size_t binds = Binds(kSie);
  int err = 0;
  std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(admldapBuildInfo(confdir_->c_str(), &err),
                                                             destroyAdmldap);
  ASSERT_NE(info, nullptr);
  // Preset to a value other than success, so the 0 expected below must have been stored by the
  // call.
  err = -1;
  ASSERT_EQ(admldapBuildInfoSSL(info.get(), &err), 1) << relay_->Errors();
  EXPECT_EQ(err, 0);
  LDAP* ld = admldapGetLDAPHndl(info.get());
  ASSERT_NE(ld, nullptr);
  // The entry below the instance entry is readable only when bound.
  LDAPMessage* res = nullptr;
  const std::string base = "cn=configuration, " + kSie;
  ASSERT_EQ(ldap_search_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);

  // The relay is a separate process and its line may arrive late, hence the wait. With 3 lines
  // before, this waits for 4 and reads index 3, the first new one.
  auto lines = relay_->WaitForLines(handshakes + 1);
  ASSERT_GT(lines.size(), handshakes) << relay_->Output();
  auto status = ParseStatusLine(lines[handshakes]);
  EXPECT_EQ(status["protocol"], "SSL3") << lines[handshakes];
  // Exactly one more bind: the search above used the connection that was already bound.
  EXPECT_EQ(Binds(kSie), binds + 1) << dir_->Log();
}

TEST_F(SecureDirectoryTest, PropertySetsOverTheRelay) {
  const size_t binds = Binds(kSie);
  int err = -1;
  // With no name or password given, the set binds as the "sie" entry of adm.conf, as the bind
  // count below confirms.
  psetHandle set = psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksServerPort", &err)), "8080");
  // Writable: the set is bound to the directory, not served from a cache.
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "8080"), 0);
  psetDelete(set);
  // Creating, reading and writing the set took a single bind together.
  EXPECT_EQ(Binds(kSie), binds + 1) << dir_->Log();

  const std::string cache = *confdir_ + "/local.conf";
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(cache);
  EXPECT_NE(text.find("configuration.ksServerPort: 8080\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(dir_->user_password), std::string::npos) << text;
  // Leaving out the first letter catches both "Password" and "password".
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;

  // Refused credentials and names give no set, cache or not.
  struct Case {
    std::string binddn, password;
    int error;
    const char* why;
  } cases[] = {
      {kSie, "wrong", PSET_ACCESS_FAIL, "wrong password"},
      {"not a dn", "x", PSET_ENTRY_NOT_EXIST, "invalid DN syntax"},
      // slapd answers 49 for a bind DN it does not hold.
      {"cn=nobody, " + kIsie, dir_->user_password, PSET_ACCESS_FAIL, "missing bind DN"},
  };
  // local.conf exists by now, so a null result shows that a refusal by the directory does not fall
  // back to the cache, unlike a failed connection.
  for (const Case& c : cases) {
    err = -1;
    EXPECT_EQ(psetCreateSSL("vevad-izav", confdir_->c_str(), c.binddn.c_str(), c.password.c_str(), &err), nullptr)
        << c.why;
    EXPECT_EQ(err, c.error) << c.why;
  }
}

TEST_F(SecureDirectoryTest, ServerListsOverTheRelay) {
  const size_t handshakes = relay_->Lines().size();
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir_->c_str(), &err);
  ASSERT_NE(info, nullptr);
  std::set<std::string> sies;
  char** list = getServerDNListSSL(info);
  // A null list leaves the set empty, and the comparison below then reports the failure.
  for (char** p = list; p && *p; ++p) sies.insert(Norm(*p));
  ks::adminutil::FreeStringList(list);
  EXPECT_EQ(sies, (std::set<std::string>{Norm(kSie), Norm("cn=slapd-host, cn=Kestrane Directory Server, " + kGroup)}));

  AttributeList isies = getInstalledServerDNListSSL(info);
  ASSERT_NE(isies, nullptr);
  // Values are kept in the order received, so the checks below also require the parent entry to
  // come before its instance.
  std::map<std::string, std::vector<std::string>> got;
  for (AttributeList p = isies; *p; ++p)
    for (char** v = (*p)->attrVal; *v; ++v) got[(*p)->attrName].push_back(Norm(*v));
  deleteAttributeList(isies);
  EXPECT_EQ(got["Kestrane Administration Server"], (std::vector<std::string>{Norm(kIsie), Norm(kSie)}));
  EXPECT_EQ(got["directory"], (std::vector<std::string>{Norm("cn=Kestrane Directory Server, " + kGroup),
                                                         Norm("cn=slapd-host, cn=Kestrane Directory Server, " + kGroup)}));
  destroyAdmldap(info);
  // Both lists came through the relay.
  EXPECT_GE(relay_->WaitForLines(handshakes + 2).size(), handshakes + 2) << relay_->Output();
}

TEST_F(SecureDirectoryTest, AnotherHostsCertificateLeavesOnlyTheCache) {
  // A cache from a good connection first.
  int err = -1;
  // SetUp removed the cache, so it has to be filled here while adm.conf still points at the
  // matching relay.
  psetHandle set = psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  psetDelete(set);

  WriteAdmConf(other_port_);
  // Counts these binds under whatever name, not just kSie. Taken after the good connection, so the
  // bind made there is already included.
  const size_t binds = Count(" method=128");
  set = psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksErrorLog", &err)), "vevad-izav/logs/errors");
  // The cached set can be read, but a write needs the directory and is refused.
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "9"), PSET_NO_DIRECTORY);
  psetDelete(set);

  // No cache: nothing at all.
  RunCommand("rm -f " + ShellQuote(*confdir_ + "/local.conf"));
  EXPECT_EQ(psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, PSET_LOCAL_OPEN_FAIL);
  {
    AdmldapInfo* info = admldapBuildInfo(confdir_->c_str(), &err);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(admldapBuildInfoSSL(info, &err), 0);
    EXPECT_EQ(getServerDNListSSL(info), nullptr);
    destroyAdmldap(info);
  }
  // Covers each attempt since the count was taken: the connection failed before any credentials
  // reached slapd.
  EXPECT_EQ(Count(" method=128"), binds) << dir_->Log();
}

// Runs last in the suite: stops the directory behind the relay.
TEST_F(SecureDirectoryTest, ZServesFromTheCacheWhenTheDirectoryBehindTheRelayStops) {
  // The set made here stores the cache that the second half reads.
  int err = -1;
  psetHandle set = psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  psetDelete(set);
  // Nothing starts the directory again, SetUp included, so a test placed after this one would find
  // no slapd. The relay itself keeps running.
  dir_->Stop();
  set = psetCreateSSL("vevad-izav", confdir_->c_str(), nullptr, nullptr, &err);
  ASSERT_NE(set, nullptr) << psetErrorString(err, nullptr);
  // The value can only come from local.conf now.
  EXPECT_EQ(Take(psetGetAttrSingleValue(set, "configuration.ksServerPort", &err)), "8080");
  EXPECT_EQ(psetSetSingleValueAttr(set, "configuration.ksServerPort", "9"), PSET_NO_DIRECTORY);
  psetDelete(set);
}

}  // namespace
