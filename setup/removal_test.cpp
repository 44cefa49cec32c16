// Instance removal and user-directory look-ups against the shared slapd:
// each test seeds a registered administration server in a domain of its
// own (setup/testdata/removal) and reads the tree back with ldapsearch.
#include "setup/removal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "setup/ldapconn.h"
#include "setup/ldapentry.h"
#include "setup/registration.h"
#include "setup/seedtree_test.h"
#include "setup/setuputil.h"
#include "tests/support/directory.h"

namespace {

using ks::setup::testing::LoadLdif;
using ks::setup::testing::NormDN;
using ks::setup::testing::SeedFile;
using ks::setup::testing::SeedTree;
using ks::setup::testing::Subtree;
using ks::setup::testing::UniqueDomain;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Durations asked for through RecordSleep, in call order. SetUp empties the list after seeding, so
// a test sees its own waits alone.
std::vector<unsigned> g_sleeps;
// Takes the place of the library's sleep and returns at once, so a path that would wait for
// seconds takes no time and its pauses can be checked.
void RecordSleep(unsigned seconds) { g_sleeps.push_back(seconds); }

constexpr char kUserUrl[] = "ldap://127.0.0.1:1/o=People";

// Gives each test a connection bound as the root DN and a freshly seeded domain. The code under
// test works through ldap_, while loading, reading back and clean-up run command-line tools with a
// login of their own, so results are checked independently of that connection.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = &Directory::Shared();
    LdapError error;
    ldap_ = std::make_unique<Ldap>(error, (dir_->uri + "/" + dir_->suffix).c_str(), dir_->root_dn.c_str(),
                                   dir_->root_password.c_str());
    ASSERT_EQ(error.code(), 0);
    tree_ = std::make_unique<SeedTree>(*dir_, UniqueDomain("rm"));
    serverRoot_ = "/opt/ks/" + tree_->domain;
    Load("seed.ldif");
    g_sleeps.clear();
    // The previous function is kept because the hook outlives the test, and TearDown has to put it
    // back.
    previous_ = ksSetupSetSleep(RecordSleep);
  }
  void TearDown() override {
    ksSetupSetSleep(previous_);
    // googletest runs TearDown even when an ASSERT ended SetUp early, and then there may be no
    // tree to delete.
    if (tree_ != nullptr) {
      RunCommand("ldapdelete -r" + ks::setup::testing::RootAuth(*dir_) + " " + ShellQuote(tree_->domainDN) +
                 " 2>&1");
    }
  }
  // ldapadd refuses an entry that exists already, so a file can be loaded again only after its
  // entries are deleted.
  void Load(const std::string& file) {
    LoadLdif(*dir_, SeedFile(file),
             {{"@DOMAIN@", tree_->domain}, {"@SERVER_ROOT@", serverRoot_}, {"@USER_URL@", kUserUrl}});
  }
  // Adds an entry of object classes top and ksContainer.
  void AddContainer(const std::string& dn, const std::vector<std::pair<const char*, const char*>>& attrs = {}) {
    LdapEntry e(ldap_.get());
    e.addAttribute("objectclass", "ksContainer");
    for (const auto& [n, v] : attrs) e.addAttribute(n, v);
    ASSERT_EQ(e.insert(dn.c_str()).code(), 0) << dn;
  }
  // Normalises as Subtree does, so that "cn=A, ou=B" and "cn=a,ou=b" compare equal.
  std::set<std::string> Dns(std::initializer_list<std::string> dns) const {
    std::set<std::string> out;
    for (const auto& dn : dns) out.insert(NormDN(dn));
    return out;
  }
  std::set<std::string> Tree() const { return Subtree(*dir_, tree_->domainDN); }

  const Directory* dir_ = nullptr;
  std::unique_ptr<Ldap> ldap_;
  std::unique_ptr<SeedTree> tree_;
  std::string serverRoot_;
  ksSetupSleepFn previous_ = nullptr;
};

// Removing the last instance also removes the product, the group and the host once nothing is left
// below them. The climb ends at an entry that still has children: the domain in the first row,
// kept by Global Preferences, and the group in the second, kept by the other product.
TEST_F(RemovalTest, RemovesTheInstanceAndEveryAncestorItEmpties) {
  const SeedTree& t = *tree_;
  const std::string dirServer = "cn=Directory Server, " + t.group;
  struct Row {
    const char* extra;                 // LDIF loaded besides the seed, or null
    std::set<std::string> remaining;   // the domain's tree afterwards
  };
  const Row rows[] = {
      // Global Preferences keep the domain; the walk never reaches the root.
      {nullptr, Dns({t.domainDN, t.prefs, t.userDirectory})},
      // Another product keeps the group and the host.
      {"second-product.ldif",
       Dns({t.domainDN, t.prefs, t.userDirectory, t.host, t.group, dirServer, "cn=dir-h1, " + dirServer})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra ? row.extra : "alone");
    if (row.extra != nullptr) Load(row.extra);
    EXPECT_EQ(removeSIE(ldap_.get(), t.sie.c_str(), 1), 0);
    EXPECT_EQ(Tree(), row.remaining);
    EXPECT_TRUE(g_sleeps.empty()) << "slapd deletes synchronously";
    // The removal must stay inside the domain: the root entry is still there, and so is the
    // TopologyManagement branch, whose count of 3 includes the branch entry itself.
    EXPECT_EQ(Subtree(*dir_, dir_->suffix).count(NormDN(dir_->suffix)), 1u);
    EXPECT_EQ(Subtree(*dir_, "ou=TopologyManagement, " + dir_->suffix).size(), 3u);
    // Seed again for the next row.
    RunCommand("ldapdelete -r" + ks::setup::testing::RootAuth(*dir_) + " " + ShellQuote(t.domainDN) + " 2>&1");
    Load("seed.ldif");
  }
}

// With 0, the named instance and what lies below it go, and the product stays for its other
// instance. With 1 the whole product goes, then the ancestors this leaves empty, which gives the
// same tree as removing a lone instance.
TEST_F(RemovalTest, TheFlagDecidesWhetherTheProductGoesWithItsOtherInstances) {
  const SeedTree& t = *tree_;
  Load("second-instance.ldif");
  const std::string other = "cn=vevad-izav-h2, " + t.isie;
  const std::set<std::string> before = Tree();

  EXPECT_EQ(removeSIE(ldap_.get(), t.sie.c_str(), 0), 0);
  std::set<std::string> expected = before;
  for (const auto& dn : Subtree(*dir_, t.sie)) expected.erase(dn);
  // Subtree is read after the removal and is empty once the instance is gone, so the instance, its
  // configuration and the Encryption entry are named one by one.
  expected.erase(NormDN(t.sie));
  expected.erase(NormDN(t.config));
  expected.erase(NormDN("cn=Encryption, " + t.config));
  EXPECT_EQ(Tree(), expected);
  EXPECT_EQ(Subtree(*dir_, other).size(), 1u);

  // Set, the product goes with the other instance below it.
  RunCommand("ldapdelete -r" + ks::setup::testing::RootAuth(*dir_) + " " + ShellQuote(t.domainDN) + " 2>&1");
  Load("seed.ldif");
  Load("second-instance.ldif");
  EXPECT_EQ(removeSIE(ldap_.get(), t.sie.c_str(), 1), 0);
  EXPECT_EQ(Tree(), Dns({t.domainDN, t.prefs, t.userDirectory}));
}

// A refusal must come before the first deletion, so the tree is compared after each call. The
// entries tried are the instance's ancestors within the domain, its configuration child and the
// preferences branch.
TEST_F(RemovalTest, AnEntryThatIsNotAServerInstanceIsLeftAlone) {
  const SeedTree& t = *tree_;
  const std::set<std::string> before = Tree();
  for (const std::string& dn : {t.domainDN, t.host, t.group, t.isie, t.config, t.prefs}) {
    EXPECT_EQ(removeSIE(ldap_.get(), dn.c_str(), 1), 154) << dn;
    EXPECT_EQ(Tree(), before) << dn;
  }
  // The codes tell the cases apart: 150 for an instance that does not exist, 144 for a null
  // connection or DN, 153 for a product that does not exist.
  EXPECT_EQ(removeSIE(ldap_.get(), ("cn=gone, " + t.isie).c_str(), 1), 150);
  EXPECT_EQ(removeSIE(nullptr, t.sie.c_str(), 1), 144);
  EXPECT_EQ(removeSIE(ldap_.get(), nullptr, 1), 144);
  EXPECT_EQ(removeISIE(ldap_.get(), ("cn=gone, " + t.group).c_str()), 153);
  EXPECT_EQ(Tree(), before);
}

// For an entry that stays, four pauses lie between five checks, 4 x 5 = 20 seconds in all, with
// none after the last check, and the result is 0. An entry that is gone, or a null DN, gives 1
// without a pause.
TEST_F(RemovalTest, WaitForEntryRemovalChecksFiveTimesFiveSecondsApart) {
  EXPECT_EQ(waitForEntryRemoval(ldap_.get(), tree_->host.c_str()), 0);
  EXPECT_EQ(g_sleeps, (std::vector<unsigned>{5, 5, 5, 5}));
  g_sleeps.clear();
  EXPECT_EQ(waitForEntryRemoval(ldap_.get(), ("cn=gone, " + tree_->host).c_str()), 1);
  EXPECT_EQ(waitForEntryRemoval(ldap_.get(), nullptr), 1);
  EXPECT_TRUE(g_sleeps.empty());
}

// The outputs of a look-up, preset to a value the routine must clear.
struct Outs {
  // Address 1 is neither null nor an allocation, so an output the routine leaves unwritten fails
  // the comparison with null.
  char* url = reinterpret_cast<char*>(1);
  char* bindDN = reinterpret_cast<char*>(1);
  char* bindPassword = reinterpret_cast<char*>(1);
  ~Outs() { Free(); }
  // Skips the preset, which was never allocated. Afterwards the pointers are null and not the
  // preset again, so a check that an output gets cleared needs a new Outs.
  void Free() {
    for (char** p : {&url, &bindDN, &bindPassword}) {
      if (*p != reinterpret_cast<char*>(1)) ksSetupFree(*p);
      *p = nullptr;
    }
  }
  std::string Url() const { return url ? url : "(null)"; }
};

TEST_F(RemovalTest, UserDirectoriesOfDomainsGroupsAndInstances) {
  const SeedTree& t = *tree_;
  Outs o;
  // By plain name and by DN.
  for (const std::string& domain : {t.domain, t.domainDN}) {
    ASSERT_EQ(getGlobalUserDirectory(ldap_.get(), domain.c_str(), &o.url, &o.bindDN, &o.bindPassword), 0);
    EXPECT_EQ(o.Url(), kUserUrl);
    EXPECT_EQ(o.bindDN, nullptr);
    EXPECT_EQ(o.bindPassword, nullptr);
    o.Free();
  }
  // The bind outputs are optional: here the password is not asked for, and the next look-up passes
  // null for both.
  ASSERT_EQ(getLocalUserDirectory(ldap_.get(), t.domain.c_str(), "h1.example.com", serverRoot_.c_str(), &o.url,
                                  &o.bindDN, nullptr),
            0);
  EXPECT_EQ(o.Url(), kUserUrl);
  o.Free();
  ASSERT_EQ(getUserDirectory(ldap_.get(), t.sie.c_str(), &o.url, nullptr, nullptr), 0);
  EXPECT_EQ(o.Url(), kUserUrl);
  o.Free();

  // A server root that is not a group's matches nothing, also when it
  // would widen the filter.
  for (const char* root : {"*", "/opt/ks/*", "/opt/ks/x)(ksConfigRoot=*", "\\2a"}) {
    // Unescaped, "*" would match any group with a server root, and the third value would close its
    // condition and open another. Escaped, each is compared literally: "*" becomes "\2a", and the
    // text "\2a" becomes "\5c2a".
    Outs miss;
    EXPECT_EQ(getLocalUserDirectory(ldap_.get(), t.domain.c_str(), "h1.example.com", root, &miss.url, &miss.bindDN,
                                    &miss.bindPassword),
              153)
        << root;
    EXPECT_EQ(miss.url, nullptr);
    EXPECT_EQ(miss.bindDN, nullptr);
  }

  // A domain without a user directory: 153 and null outputs; then it is
  // created once, with the bind identity, and left as it is after that.
  const std::string other = UniqueDomain("rm-other");
  const std::string otherDN = "ou=" + other + ", " + dir_->suffix;
  LdapEntry domain(ldap_.get());
  domain.addAttribute("objectclass", "organizationalUnit");
  ASSERT_EQ(domain.insert(otherDN.c_str()).code(), 0);
  LdapEntry prefs(ldap_.get());
  prefs.addAttribute("objectclass", "organizationalUnit");
  ASSERT_EQ(prefs.insert(("ou=Global Preferences, " + otherDN).c_str()).code(), 0);
  {
    Outs none;
    EXPECT_EQ(getGlobalUserDirectory(ldap_.get(), other.c_str(), &none.url, &none.bindDN, &none.bindPassword), 153);
    EXPECT_EQ(none.url, nullptr);
    EXPECT_EQ(none.bindDN, nullptr);
    EXPECT_EQ(none.bindPassword, nullptr);
  }
  EXPECT_EQ(addGlobalUserDirectory(ldap_.get(), other.c_str(), "ldap://h:389/o=A", "cn=reader", "secret1"), 0);
  // Also returns 0, although it changes nothing: the look-up below still finds the first URL and
  // its bind identity.
  EXPECT_EQ(addGlobalUserDirectory(ldap_.get(), other.c_str(), "ldap://h:389/o=B", nullptr, nullptr), 0);
  ASSERT_EQ(getGlobalUserDirectory(ldap_.get(), otherDN.c_str(), &o.url, &o.bindDN, &o.bindPassword), 0);
  EXPECT_EQ(o.Url(), "ldap://h:389/o=A");
  EXPECT_STREQ(o.bindDN, "cn=reader");
  EXPECT_STREQ(o.bindPassword, "secret1");
  o.Free();
  EXPECT_EQ(addGlobalUserDirectory(ldap_.get(), nullptr, "ldap://h:389/o=A", nullptr, nullptr), 144);
  EXPECT_EQ(addGlobalUserDirectory(ldap_.get(), other.c_str(), nullptr, nullptr, nullptr), 144);
  EXPECT_EQ(getGlobalUserDirectory(ldap_.get(), other.c_str(), nullptr, nullptr, nullptr), 144);
  RunCommand("ldapdelete -r" + ks::setup::testing::RootAuth(*dir_) + " " + ShellQuote(otherDN) + " 2>&1");
}

TEST_F(RemovalTest, ReferenceChainsAreFollowedThreeEntriesDeep) {
  const SeedTree& t = *tree_;
  // "cn=configuration" of an instance refers on through links; the
  // position of the entry holding the URL decides.
  struct Row {
    int urlAt;             // 1-based position of the URL in the chain
    int code;
    const char* url;       // expected, or null
  };
  // Three entries are read, the first included, so a URL in the third is found and one in the
  // fourth is not. Running out of depth gives 0 with null outputs, unlike an entry that leads
  // nowhere, which gives 153 below.
  const Row rows[] = {{1, 0, "ldap://u:1/o=One"}, {3, 0, "ldap://u:3/o=Three"}, {4, 0, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.urlAt);
    const std::string base = "cn=chain" + std::to_string(row.urlAt) + ", " + t.domainDN;
    AddContainer(base);
    std::vector<std::string> chain = {"cn=configuration, " + base};
    for (int i = 2; i <= 4; ++i) chain.push_back("cn=link" + std::to_string(i) + ", " + base);
    for (int i = 0; i < 4; ++i) {
      std::vector<std::pair<const char*, const char*>> attrs;
      // attrs holds bare pointers, so url and the chain's strings must live until AddContainer has
      // used them.
      const std::string url = std::string("ldap://u:") + std::to_string(i + 1) + "/o=" +
                              (i == 0 ? "One" : i == 2 ? "Three" : "Four");
      if (i + 1 == row.urlAt) {
        attrs.push_back({"ksDirectoryURL", url.c_str()});
        attrs.push_back({"ksBindDN", "cn=binder"});
      } else if (i + 1 < row.urlAt) {
        // For a URL at position 3, entries 1 and 2 refer to their successors, entry 3 holds the
        // URL and entry 4 stays bare.
        attrs.push_back({"ksDirectoryInfoRef", chain[static_cast<std::size_t>(i) + 1].c_str()});
      }
      AddContainer(chain[static_cast<std::size_t>(i)], attrs);
    }
    Outs o;
    EXPECT_EQ(getUserDirectory(ldap_.get(), base.c_str(), &o.url, &o.bindDN, &o.bindPassword), row.code);
    if (row.url != nullptr) {
      EXPECT_EQ(o.Url(), row.url);
      EXPECT_STREQ(o.bindDN, "cn=binder");
    } else {
      EXPECT_EQ(o.url, nullptr);
      EXPECT_EQ(o.bindDN, nullptr);
    }
    EXPECT_EQ(o.bindPassword, nullptr);
    LdapEntry entry(ldap_.get());
    EXPECT_EQ(resolveDirectoryInfo(&entry, chain[0].c_str()), row.code);
  }
  // An entry with neither URL nor reference, and one that is missing.
  LdapEntry entry(ldap_.get());
  EXPECT_EQ(resolveDirectoryInfo(&entry, t.host.c_str()), 153);
  EXPECT_EQ(resolveDirectoryInfo(&entry, ("cn=gone, " + t.host).c_str()), 153);
  EXPECT_EQ(resolveDirectoryInfo(nullptr, t.host.c_str()), 144);
}

// Works on text alone, so it uses TEST without the fixture and needs no slapd.
TEST(SetupNames, FormAdminDomainDNAndConfigRootGroupFilter) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& r : {Row{"example.com", "ou=example.com, o=KestraneRoot"},
                       Row{"ou=example.com, o=KestraneRoot", "ou=example.com, o=KestraneRoot"},
                       Row{"a,b", "a,b"}}) {
    char* dn = formAdminDomainDN(r.in);
    EXPECT_STREQ(dn, r.out);
    ksSetupFree(dn);
  }
  EXPECT_EQ(formAdminDomainDN(nullptr), nullptr);
  // Characters with a meaning in filters become a backslash and their hex code: "/a(b)*\c" turns
  // into "/a\28b\29\2a\5cc", where the last c is the letter from the input.
  for (const Row& r : {Row{"/opt/ks", "(&(objectclass=ksAdminGroup)(ksConfigRoot=/opt/ks))"},
                       Row{"/a(b)*\\c", "(&(objectclass=ksAdminGroup)(ksConfigRoot=/a\\28b\\29\\2a\\5cc))"},
                       Row{"", "(&(objectclass=ksAdminGroup)(ksConfigRoot=))"}}) {
    char* f = configRootGroupFilter(r.in);
    EXPECT_STREQ(f, r.out);
    ksSetupFree(f);
  }
  EXPECT_EQ(configRootGroupFilter(nullptr), nullptr);
  ksSetupFree(nullptr);
}

}  // namespace
