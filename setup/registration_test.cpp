// Registration of servers in the configuration directory, against the
// shared slapd (a domain of its own per test) and private instances where
// the root DSE, the access rules or the suffix matter. Trees are read back
// with ldapsearch.
#include "setup/registration.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "setup/ldapconn.h"
#include "setup/ldapentry.h"
#include "setup/removal.h"
#include "setup/seedtree_test.h"
#include "setup/setupdefs.h"
#include "setup/setuputil.h"
#include "setup/sysinfo.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::setup::testing::LoadLdif;
using ks::setup::testing::NormDN;
using ks::setup::testing::RootAuth;
using ks::setup::testing::UniqueDomain;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The name is a path relative to the test data directory, such as "registration/domain.ldif".
std::string TestData(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/" + name; }

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, so a char with its top bit set has to pass
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An entry as attribute name (lower case) -> values; DN-valued attributes
// and object classes normalised.
using Entry = std::map<std::string, std::multiset<std::string>>;
using Tree = std::map<std::string, Entry>;  // normalised DN -> entry

// Reads one line at a time and never joins folded lines, so the input must be unwrapped. Blank
// lines are skipped: an entry lasts until the next "dn" line, and attributes go to the DN seen
// last.
Tree ParseLdif(const std::string& text) {
  Tree tree;
  std::istringstream lines(text);
  std::string dn;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 2);
    if (name == "dn") {
      dn = NormDN(value);
      // Indexing creates the entry even when no attribute follows, so the size of the tree is the
      // number of entries.
      tree[dn];
      continue;
    }
    // The time stamp differs from run to run and would make two otherwise equal trees compare
    // unequal.
    if (name == "installationtimestamp") continue;
    // The server may hand a DN back with other blanks or another case than the test wrote, so
    // values that are DNs are compared in normalised form.
    if (name == "uniquemember" || name == "ksdirectoryinforef" || name == "ksadminsiedn") value = NormDN(value);
    if (name == "objectclass") value = Lower(value);
    // A multiset ignores the order in which the server returns values but keeps duplicates, so an
    // attribute holding a value twice does not pass for one holding it once.
    tree[dn][name].insert(value);
  }
  return tree;
}

// Errors of ldapsearch are thrown away, so a base that does not exist gives an empty tree.
// Wrapping is turned off because ParseLdif cannot join continued lines.
Tree ReadTree(const Directory& d, const std::string& base) {
  return ParseLdif(RunCommand("ldapsearch -LLL -o ldif-wrap=no" + RootAuth(d) + " -b " + ShellQuote(base) +
                              " -s sub '(objectClass=*)' 2>/dev/null"));
}

// A missing entry comes back as an empty Entry. Tests for absence therefore look at size() or
// count(), while at() throws, and so fails the test, when an expected attribute is not there.
Entry ReadEntry(const Directory& d, const std::string& dn) {
  Tree t = ParseLdif(RunCommand("ldapsearch -LLL -o ldif-wrap=no" + RootAuth(d) + " -b " + ShellQuote(dn) +
                                " -s base '(objectClass=*)' 2>/dev/null"));
  return t.empty() ? Entry{} : t.begin()->second;
}

// Working copies of the administration server's product and instance.
struct Registration {
  // isie is the product entry and sie the instance entry below it. Both are bound to the
  // connection given to the constructor, which has to outlive them.
  LdapEntry isie, sie;
  // The product gets a "cn" only when withCn is set and the instance never gets one here.
  // createSIE has to name both entries: the instance ends up as "cn=" plus its ksServerID.
  Registration(Ldap* ldap, const std::string& product, const std::string& instance, bool withCn = false)
      : isie(ldap), sie(ldap) {
    isie.addAttribute("objectclass", "top");
    isie.addAttribute("objectclass", "ksContainer");
    isie.setAttribute("ksProductName", product.c_str());
    isie.setAttribute("ksProductVersion", "4.0");
    if (withCn) isie.setAttribute("cn", product.c_str());
    sie.addAttribute("objectclass", "top");
    sie.addAttribute("objectclass", "ksContainer");
    // This class is what marks an entry as a server instance: createSIE answers 154 without it,
    // and removeSIE refuses to delete an entry that lacks it.
    sie.addAttribute("objectclass", "kestraneServer");
    sie.setAttribute("ksServerID", instance.c_str());
  }
};

constexpr char kAdminProduct[] = "Kestrane Administration Server";

// Gives each test its own connection, bound as the root DN, to the shared server. Tests stay apart
// by working in domains made with NewDomain, which TearDown deletes again with all they hold.
class RegistrationTest : public ::testing::Test {
 protected:
  // The assertion inside Use is fatal, and googletest does not run a test body after a fatal
  // failure in SetUp, so tests may take ldap_ as connected.
  void SetUp() override { Use(Directory::Shared()); }
  void TearDown() override {
    // The delete is recursive because registration fills the domain with hosts, groups, products
    // and instances. Its output is not looked at, so a failed clean-up does not fail the test.
    for (const auto& dn : cleanup_) RunCommand("ldapdelete -r" + RootAuth(*dir_) + " " + ShellQuote(dn) + " 2>&1");
  }
  // Keeps the address of d, so the directory must live as long as the fixture uses it. The
  // constructor of Ldap reports through error rather than by its result.
  void Use(const Directory& d) {
    dir_ = &d;
    LdapError error;
    ldap_ = std::make_unique<Ldap>(error, (d.uri + "/" + d.suffix).c_str(), d.root_dn.c_str(), d.root_password.c_str());
    ASSERT_EQ(error.code(), 0);
  }
  // A new domain holding nothing; its name.
  std::string NewDomain() {
    // The server is shared, so a fixed name could meet the entries of another test. The domain is
    // noted for TearDown as soon as it is loaded.
    const std::string domain = UniqueDomain("reg");
    LoadLdif(*dir_, TestData("registration/domain.ldif"), {{"@DOMAIN@", domain}});
    cleanup_.push_back(DomainDN(domain));
    return domain;
  }
  // The blank after the comma is part of the text, so compare such a DN with one from the server
  // only after NormDN on both.
  std::string DomainDN(const std::string& domain) const { return "ou=" + domain + ", " + dir_->suffix; }
  // Builds new working copies for each call, so nothing a former registration left in them can
  // influence this one.
  int Register(const std::string& domain, const std::string& product, const std::string& instance,
               const std::string& root, const std::string& host = "h1.example.com") {
    Registration r(ldap_.get(), product, instance);
    return createSIE(&r.sie, &r.isie, host.c_str(), root.c_str(), domain.c_str());
  }

  // Not owned; set by Use.
  const Directory* dir_ = nullptr;
  std::unique_ptr<Ldap> ldap_;
  std::vector<std::string> cleanup_;
};

// Compares the whole tree one registration writes with a stored template, entry by entry.
TEST_F(RegistrationTest, CreateSIEWritesTheExpectedTree) {
  const std::string domain = NewDomain();
  // The product entry has no "cn": it gets its product name.
  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/root1"), 0);

  std::ifstream in(TestData("registration/expected.ldif"));
  std::stringstream s;
  s << in.rdbuf();
  std::string expected = s.str();
  SysInfo info;
  // The operating system and hardware values depend on the machine running the test, so the
  // template takes them from SysInfo instead of holding fixed texts.
  for (const auto& [from, to] : std::map<std::string, std::string>{{"@DOMAIN@", domain},
                                                                    {"@SUFFIX@", dir_->suffix},
                                                                    {"@OS@", info.get("osVersion")},
                                                                    {"@HW@", info.get("hardwarePlatform")}}) {
    // Repeats until the placeholder is gone, since it may occur many times. This ends only because
    // no replacement contains its own placeholder.
    for (std::size_t p; (p = expected.find(from)) != std::string::npos;) expected.replace(p, from.size(), to);
  }
  const Tree want = ParseLdif(expected);
  const Tree got = ReadTree(*dir_, DomainDN(domain));
  // Equal sizes, together with the look-up of each wanted DN below, prove that registration wrote
  // no extra entries.
  ASSERT_EQ(got.size(), want.size());
  // Going entry by entry instead of comparing the two maps at once makes a failure name the DN
  // that differs.
  for (const auto& [dn, entry] : want) {
    SCOPED_TRACE(dn);
    ASSERT_EQ(got.count(dn), 1u);
    EXPECT_EQ(got.at(dn), entry);
  }
  // Time stamps are written on the product and the instance.
  const std::string isie = "cn=" + std::string(kAdminProduct) + ", cn=Server Group, cn=h1.example.com, " + DomainDN(domain);
  LdapEntry e(ldap_.get());
  // ParseLdif drops the time stamp, so the comparison above says nothing about it and the
  // attribute is read separately here.
  ASSERT_EQ(e.retrieve(("cn=vevad-izav-h1, " + isie).c_str()).code(), 0);
  char* stamp = e.getAttribute("installationTimeStamp");
  ASSERT_NE(stamp, nullptr);
  // The value changes with each run, so its length is checked and not its text.
  EXPECT_EQ(std::strlen(stamp), 15u);
  std::free(stamp);
}

// Each row spoils one thing in an otherwise complete registration and expects the code for it: 154
// for a bad instance entry, 148 for a bad product entry.
TEST_F(RegistrationTest, RefusesIncompleteEntries) {
  const std::string domain = NewDomain();
  struct Row {
    const char* name;
    void (*spoil)(Registration&);
    int code;
  };
  const Row rows[] = {
      {"instance without kestraneServer",
       [](Registration& r) {
         // Removing the attribute takes all its values away, so one class is put back and the
         // entry lacks kestraneServer without being left without any object class.
         r.sie.removeAttribute("objectclass");
         r.sie.addAttribute("objectclass", "ksContainer");
       },
       154},
      {"instance without ksServerID", [](Registration& r) { r.sie.removeAttribute("ksServerID"); }, 154},
      {"product without version", [](Registration& r) { r.isie.removeAttribute("ksProductVersion"); }, 148},
      {"product without name", [](Registration& r) { r.isie.removeAttribute("ksProductName"); }, 148},
  };
  for (const Row& row : rows) {
    // A new pair for each row keeps the damage of one row out of the next.
    Registration r(ldap_.get(), kAdminProduct, "vevad-izav-h1");
    row.spoil(r);
    EXPECT_EQ(createSIE(&r.sie, &r.isie, "h1.example.com", "/opt/x", domain.c_str()), row.code) << row.name;
  }
  Registration r(ldap_.get(), kAdminProduct, "vevad-izav-h1");
  // With both entries complete, the unknown domain is the sole reason left to refuse.
  EXPECT_EQ(createSIE(&r.sie, &r.isie, "h1.example.com", "/opt/x", "no-such-domain.example.com"), 155);
  EXPECT_EQ(createSIE(nullptr, &r.isie, "h1.example.com", "/opt/x", domain.c_str()), 144);
  // The one entry is the domain itself, so none of the refused calls left a host, group or product
  // behind.
  EXPECT_EQ(ReadTree(*dir_, DomainDN(domain)).size(), 1u);
}

// Groups on a host are told apart by server root: a new root opens a numbered group, a known root
// is used again.
TEST_F(RegistrationTest, ServerRootsGetGroupsOfTheirOwn) {
  const std::string domain = NewDomain();
  const std::string host = "cn=h1.example.com, " + DomainDN(domain);
  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/a"), 0);
  // The same product and instance names as before, but another root, so they go to "Server Group
  // (2)" and do not touch the first registration.
  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/b"), 0);
  // Root "/opt/ks/a" already has a group, so this product joins it. That is why the first group
  // has two members at the end while the host also has two, one for each root.
  ASSERT_EQ(Register(domain, "Directory Server", "dir-a", "/opt/ks/a"), 0);
  const Entry group2 = ReadEntry(*dir_, "cn=Server Group (2), " + host);
  EXPECT_EQ(group2.at("ksconfigroot"), std::multiset<std::string>{"/opt/ks/b"});
  EXPECT_EQ(group2.at("ksadmingroupname"), std::multiset<std::string>{"Server Group (2)"});
  EXPECT_EQ(ReadEntry(*dir_, "cn=Directory Server, cn=Server Group, " + host).count("cn"), 1u);
  EXPECT_EQ(ReadEntry(*dir_, host).at("uniquemember"),
            (std::multiset<std::string>{NormDN("cn=Server Group, " + host), NormDN("cn=Server Group (2), " + host)}));
  EXPECT_EQ(ReadEntry(*dir_, "cn=Server Group, " + host).at("uniquemember").size(), 2u);
}

TEST_F(RegistrationTest, RegisteringAgainDuplicatesNothingAndKeepsAdministratorsRules) {
  const std::string domain = NewDomain();
  const std::string group = "cn=Server Group, cn=h1.example.com, " + DomainDN(domain);
  const std::string sie = "cn=vevad-izav-h1, cn=" + std::string(kAdminProduct) + ", " + group;
  const std::string prefs = "ou=Global Preferences, " + DomainDN(domain);
  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/a"), 0);
  // The state after one registration is the yardstick: after the second one the tree must equal
  // it, apart from the administrator's own rules.
  const Tree first = ReadTree(*dir_, DomainDN(domain));
  const std::string mine = "(targetattr=*)(version 3.0; acl \"Administrator's own\"; allow (read) userdn=\"ldap:///self\";)";
  for (const std::string& dn : {sie, DomainDN(domain), prefs}) {
    LdapEntry e(ldap_.get());
    ASSERT_EQ(e.addValue(dn.c_str(), "aci", mine.c_str()).code(), 0);
  }
  // The anyone-reads-everything rule registration used to write goes.
  LdapEntry old(ldap_.get());
  // The snapshot was taken before this rule was added, so the final comparison fails if the second
  // registration leaves it in place.
  ASSERT_EQ(old.addValue(prefs.c_str(), "aci", DEFAULT_HOST_PREFS_ACI).code(), 0);

  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/a"), 0);
  Tree again = ReadTree(*dir_, DomainDN(domain));
  for (const std::string& dn : {sie, DomainDN(domain), prefs}) {
    // erase(mine) removes all equal copies, so the count has to be checked first to notice a
    // doubled rule. An emptied set would still leave an "aci" key, so the comparison also relies
    // on registration writing a rule of its own on these three entries.
    std::multiset<std::string>& acis = again[NormDN(dn)]["aci"];
    EXPECT_EQ(acis.count(mine), 1u) << dn;
    acis.erase(mine);
  }
  EXPECT_EQ(again, first);
}

TEST_F(RegistrationTest, UpdateISIEVersionInfoAndTheFrameworkChecks) {
  const std::string domain = NewDomain();
  ASSERT_EQ(Register(domain, kAdminProduct, "vevad-izav-h1", "/opt/ks/a"), 0);
  const std::string isie = "cn=" + std::string(kAdminProduct) + ", cn=Server Group, cn=h1.example.com, " + DomainDN(domain);
  {
    LdapEntry e(ldap_.get());
    // Seeds an attribute that the update below does not carry, to show that old version data is
    // removed and not merged.
    ASSERT_EQ(e.addValue(isie.c_str(), "ksBuildNumber", "100").code(), 0);
  }
  LdapEntry fresh(ldap_.get());
  fresh.setAttribute("ksProductVersion", "4.1");
  fresh.setAttribute("ksVendor", "Kestrane");
  // The entry passed in holds nothing but the new values; the product to change is found from its
  // name, host, server root and domain.
  EXPECT_EQ(updateISIEVersionInfo(ldap_.get(), &fresh, kAdminProduct, "h1.example.com", "/opt/ks/a", domain.c_str()), 0);
  const Entry e = ReadEntry(*dir_, isie);
  EXPECT_EQ(e.at("ksproductversion"), std::multiset<std::string>{"4.1"});
  EXPECT_EQ(e.at("ksvendor"), std::multiset<std::string>{"Kestrane"});
  EXPECT_EQ(e.count("ksbuildnumber"), 0u);
  // The update replaces version data only: the product's link to its instance has to survive it.
  EXPECT_EQ(e.at("uniquemember").size(), 1u);
  // An unknown host and an unknown server root both give 153, while an unknown domain gives 155.
  EXPECT_EQ(updateISIEVersionInfo(ldap_.get(), &fresh, kAdminProduct, "h2.example.com", "/opt/ks/a", domain.c_str()), 153);
  EXPECT_EQ(updateISIEVersionInfo(ldap_.get(), &fresh, kAdminProduct, "h1.example.com", "/opt/ks/z", domain.c_str()), 153);
  EXPECT_EQ(updateISIEVersionInfo(ldap_.get(), &fresh, kAdminProduct, "h1.example.com", "/opt/ks/a", "none.example"), 155);
  LdapEntry empty(ldap_.get());
  EXPECT_EQ(updateISIEVersionInfo(ldap_.get(), &empty, kAdminProduct, "h1.example.com", "/opt/ks/a", domain.c_str()), 148);

  EXPECT_EQ(checkAdminDomain(ldap_.get(), domain.c_str()), 0);
  // The same unknown domain gives different codes: 153 from checkAdminDomain, 155 from
  // setupInstallFramework.
  EXPECT_EQ(checkAdminDomain(ldap_.get(), "none.example"), 153);
  EXPECT_EQ(checkAdminDomain(ldap_.get(), nullptr), 144);
  EXPECT_EQ(setupInstallFramework(ldap_.get(), "none.example"), 155);
  // Here the domain is passed as a DN, which is accepted just like the plain name.
  EXPECT_EQ(setupInstallFramework(ldap_.get(), DomainDN(domain).c_str()), 0);

  LdapEntry config(ldap_.get());
  EXPECT_EQ(createACIForConfigEntry(&config, "cn=g"), 0);
  char* aci = config.getAttribute("aci");
  EXPECT_STREQ(aci, "(targetattr=*)(version 3.0; acl \"Enable Server configuration\"; allow (all) groupdn=\"ldap:///cn=g\";)");
  std::free(aci);
  // An entry without a connection is refused with the code for a missing argument.
  LdapEntry orphan(nullptr);
  EXPECT_EQ(createACIForConfigEntry(&orphan, "cn=g"), 144);
}

TEST_F(RegistrationTest, SubtreeProbe) {
  const std::string domain = NewDomain();
  // The DN of the trial entry that isSubTreeWritable adds and deletes again; the test reads it to
  // see that nothing stays behind.
  const std::string probe = "cn=Delete Me, " + DomainDN(domain);
  EXPECT_EQ(isSubTreeWritable(ldap_.get(), DomainDN(domain).c_str()), 0);
  EXPECT_EQ(ReadEntry(*dir_, probe).size(), 0u);
  // A probe left from an earlier run.
  LdapEntry left(ldap_.get());
  // A trial entry that already exists must not make a writable subtree look closed, and it must be
  // gone afterwards.
  left.addAttribute("objectclass", "ksResourceRef");
  ASSERT_EQ(left.insert(probe.c_str()).code(), 0);
  EXPECT_EQ(isSubTreeWritable(ldap_.get(), DomainDN(domain).c_str()), 0);
  EXPECT_EQ(ReadEntry(*dir_, probe).size(), 0u);
  // 32 is the LDAP result noSuchObject: the base of the probe does not exist.
  EXPECT_EQ(isSubTreeWritable(ldap_.get(), ("ou=none, " + DomainDN(domain)).c_str()), 32);
}

TEST_F(RegistrationTest, InsertLdifEntries) {
  const std::string domain = NewDomain();
  const std::string base = DomainDN(domain);
  ks::testing::TempDir tmp;
  const std::string path = tmp.File("plugin.ldif");
  {
    LdapEntry existing(ldap_.get());
    existing.addAttribute("objectclass", "ksContainer");
    existing.setAttribute("description", "before");
    ASSERT_EQ(existing.insert(("cn=old, " + base).c_str()).code(), 0);
  }
  // Three records for three cases: the first adds a value to an existing entry, the second creates
  // an entry, the third has no "dn" line and applies to the base. The stream is a temporary, so
  // the file is flushed and closed before it is read.
  std::ofstream(path) << "dn: cn=old\nobjectClass: ksContainer\ndescription: added\n\n"
                         "dn: cn=new\nobjectClass: top\nobjectClass: ksContainer\nksClassname: com.example.Task\n\n"
                         "objectClass: top\nobjectClass: organizationalUnit\nobjectClass: ksAdminDomain\ndescription: at the base\n";
  // The last argument is appended to ksClassname after an "@": "com.example.Task" is stored as
  // "com.example.Task@plugin-1.0".
  EXPECT_EQ(insertLdifEntries(ldap_.get(), base.c_str(), path.c_str(), "plugin-1.0"), 0);
  EXPECT_EQ(ReadEntry(*dir_, "cn=old, " + base).at("description"), (std::multiset<std::string>{"before", "added"}));
  EXPECT_EQ(ReadEntry(*dir_, "cn=new, " + base).at("ksclassname"),
            std::multiset<std::string>{"com.example.Task@plugin-1.0"});
  EXPECT_EQ(ReadEntry(*dir_, base).at("description"), std::multiset<std::string>{"at the base"});

  // The result is the last write's: a later success hides an earlier
  // failure, a failure at the end shows.
  std::ofstream(path) << "dn: cn=bad\nobjectClass: noSuchClass\n\ndn: cn=good\nobjectClass: ksContainer\n";
  EXPECT_EQ(insertLdifEntries(ldap_.get(), base.c_str(), path.c_str(), nullptr), 0);
  std::ofstream(path) << "dn: cn=good2\nobjectClass: ksContainer\n\ndn: cn=bad\nobjectClass: noSuchClass\n";
  EXPECT_NE(insertLdifEntries(ldap_.get(), base.c_str(), path.c_str(), nullptr), 0);
  // The entry written before the failing one stays: a failure does not undo earlier writes.
  EXPECT_EQ(ReadEntry(*dir_, "cn=good2, " + base).count("cn"), 1u);
  EXPECT_EQ(insertLdifEntries(ldap_.get(), base.c_str(), tmp.File("missing.ldif").c_str(), nullptr), 144);

  // The plug-in variant opens its own connection.
  std::ofstream(path) << "dn: cn=plugin\nobjectClass: ksContainer\nksClassname: p.Q\n";
  EXPECT_EQ(insertPluginLdifEntries((dir_->uri + "/" + dir_->suffix).c_str(), base.c_str(), dir_->root_dn.c_str(),
                                    dir_->root_password.c_str(), path.c_str()),
            0);
  // This variant takes no tag, so the class name is stored unchanged.
  EXPECT_EQ(ReadEntry(*dir_, "cn=plugin, " + base).at("ksclassname"), std::multiset<std::string>{"p.Q"});
  // Without a port the URL means the standard LDAP port 389, where the test expects no server.
  // That gives 145, while a server that refuses the password gives 146.
  EXPECT_EQ(insertPluginLdifEntries("ldap://127.0.0.1/o=x", base.c_str(), nullptr, nullptr, path.c_str()), 145);
  EXPECT_EQ(insertPluginLdifEntries((dir_->uri + "/" + dir_->suffix).c_str(), base.c_str(), dir_->root_dn.c_str(),
                                    "wrong", path.c_str()),
            146);
  EXPECT_EQ(insertLdifEntries(nullptr, base.c_str(), path.c_str(), nullptr), 144);
}

TEST_F(RegistrationTest, ValidityChecksAndTheDomainGuess) {
  // These checks answer 1 for valid and 0 for not valid, the reverse of the result codes
  // elsewhere. Null for bind DN and password asks without credentials.
  EXPECT_EQ(IsValidLdapServer("127.0.0.1", dir_->port, dir_->suffix.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(IsValidLdapServer("127.0.0.1", dir_->port, dir_->suffix.c_str(), dir_->root_dn.c_str(),
                              dir_->root_password.c_str()),
            1);
  EXPECT_EQ(IsValidLdapServer("127.0.0.1", dir_->port, dir_->suffix.c_str(), dir_->root_dn.c_str(), "wrong"), 0);
  EXPECT_EQ(IsValidLdapServer("127.0.0.1", dir_->port, "o=Nowhere", nullptr, nullptr), 0);

  // The text must be on the heap because IsValidLdapUser replaces it: "admin" goes in and the
  // user's full DN comes out. Six bytes are the five letters and the terminating null.
  char* user = static_cast<char*>(std::malloc(6));
  std::memcpy(user, "admin", 6);
  EXPECT_EQ(IsValidLdapUser("127.0.0.1", dir_->port, dir_->suffix.c_str(), &user, dir_->admin_password.c_str(), 1), 1);
  EXPECT_EQ(NormDN(user), NormDN(dir_->admin_dn));
  // By now user holds the DN from the call before, so this tries a wrong password for a full DN.
  EXPECT_EQ(IsValidLdapUser("127.0.0.1", dir_->port, dir_->suffix.c_str(), &user, "wrong", 0), 0);
  ksSetupFree(user);

  // Makes sure there is at least one domain to be found, even when this test runs alone.
  const std::string domain = NewDomain();
  char* guessed = guessAdminDomainName((dir_->uri + "/" + dir_->suffix).c_str(), nullptr, nullptr);
  ASSERT_NE(guessed, nullptr);  // the first domain of the shared tree, this one or another test's
  EXPECT_NE(std::string(guessed).find(".example.com"), std::string::npos);
  ksSetupFree(guessed);
  EXPECT_EQ(guessAdminDomainName("ldap://127.0.0.1/o=x", nullptr, nullptr), nullptr);
}

TEST(RegistrationPrivate, VersionFourWritesNoHostOrProductRules) {
  // Needs a server of its own because the root DSE, from which the version is told, is replaced
  // for the whole server.
  auto d = Directory::Start({"--rootdse", TestData("directory/rootdse.ldif"),
                             ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif"});
  LdapError error;
  Ldap ldap(error, (d->uri + "/" + d->suffix).c_str(), d->root_dn.c_str(), d->root_password.c_str());
  ASSERT_EQ(error.code(), 0);
  // Everything below depends on this version, so the test stops here if the server is not taken
  // for version 4.
  ASSERT_STREQ(ldap.version(), "4");
  for (const char* product : {kAdminProduct, "Directory Server"}) {
    SCOPED_TRACE(product);
    // The products get separate domains, "adm.example.com" and "dir.example.com", so the rules
    // written for one cannot show up in the other's entries.
    const std::string domain = std::string(product[0] == 'K' ? "adm" : "dir") + ".example.com";
    LoadLdif(*d, TestData("registration/domain.ldif"), {{"@DOMAIN@", domain}});
    Registration r(&ldap, product, "inst-h1");
    ASSERT_EQ(createSIE(&r.sie, &r.isie, "h1.example.com", "/opt/ks/a", domain.c_str()), 0);
    const std::string host = "cn=h1.example.com, ou=" + domain + ", " + d->suffix;
    const std::string group = "cn=Server Group, " + host;
    EXPECT_EQ(ReadEntry(*d, host).count("aci"), 0u);
    EXPECT_EQ(ReadEntry(*d, "cn=" + std::string(product) + ", " + group).count("aci"), 0u);
    const Entry g = ReadEntry(*d, group);
    if (product == std::string(kAdminProduct)) {
      EXPECT_EQ(g.count("aci"), 0u);
    } else {
      // The expected rule names an administration server instance in the same group, although this
      // domain has only the Directory Server registered.
      const std::string adminSIE = "cn=vevad-izav-h1, cn=Kestrane Administration Server, " + group;
      char aci[1024];
      // The constant is a printf format with one place, for the DN of that instance.
      std::snprintf(aci, sizeof aci, DEFAULT_ADMINGRP4_ACI, adminSIE.c_str());
      EXPECT_EQ(g.at("aci"), std::multiset<std::string>{aci});
    }
  }
}

TEST(RegistrationPrivate, ClosedSubtreesAndAMissingRoot) {
  ks::testing::TempDir tmp;
  const std::string access = tmp.File("access.conf");
  // slapd applies the first rule that matches an entry, so the People rule has to stand before the
  // general one. The password rule lets an anonymous client authenticate, without which the
  // administrator could not bind.
  std::ofstream(access) << "access to attrs=userPassword by anonymous auth by * none\n"
                           "access to dn.subtree=\"ou=People, @SUFFIX@\" by * read\n"
                           "access to * by dn.exact=\"uid=admin, ou=Administrators, ou=TopologyManagement, @SUFFIX@\" write by * read\n";
  auto d = Directory::Start({"--access", access});
  LdapError error;
  // Binds as the administrator and not as the root DN, because slapd does not apply access rules
  // to the root DN.
  Ldap ldap(error, (d->uri + "/" + d->suffix).c_str(), d->admin_dn.c_str(), d->admin_password.c_str());
  ASSERT_EQ(error.code(), 0);
  // 50 is the LDAP result insufficientAccessRights. The same connection can write elsewhere, as
  // the next check shows, so the code comes from the rule on this subtree.
  EXPECT_EQ(isSubTreeWritable(&ldap, ("ou=People, " + d->suffix).c_str()), 50);
  EXPECT_EQ(isSubTreeWritable(&ldap, ("ou=Global Preferences, " + d->suffix).c_str()), 0);
  // Without a domain the server container stands in.
  EXPECT_EQ(setupInstallFramework(&ldap, nullptr), 0);
  // The errors are discarded, so any output at all means that the entry exists.
  EXPECT_EQ(RunCommand("ldapsearch -LLL" + RootAuth(*d) + " -b 'ou=Global Preferences, ou=KestraneServers, " +
                       d->suffix + "' -s base dn 2>/dev/null")
                .empty(),
            false);

  // This server holds "o=Remote" and no "o=KestraneRoot". The domain is missing too, so 149 in
  // place of 153 or 155 shows that the root is checked first.
  auto other = Directory::Start({"--suffix", "o=Remote", ks::testing::SourceDir() + "/setup/testdata/removal/remote-users.ldif"});
  Ldap remote(error, (other->uri + "/o=Remote").c_str(), other->root_dn.c_str(), other->root_password.c_str());
  ASSERT_EQ(error.code(), 0);
  EXPECT_EQ(checkAdminDomain(&remote, "example.com"), 149);
  EXPECT_EQ(setupInstallFramework(&remote, "example.com"), 149);
  Registration r(&remote, kAdminProduct, "x");
  EXPECT_EQ(createSIE(&r.sie, &r.isie, "h", "/r", "example.com"), 149);
}

TEST(RegistrationPrivate, IsValidLdapServerGivesUpOnASilentServer) {
  auto d = Directory::Start();
  d->Pause();
  const auto start = std::chrono::steady_clock::now();
  // A non-fatal check, so that the server is resumed below even when it fails.
  EXPECT_EQ(IsValidLdapServer("127.0.0.1", d->port, d->suffix.c_str(), nullptr, nullptr), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  d->Resume();
  EXPECT_LT(seconds, 60) << "bounded by its own limits";
}

TEST_F(RegistrationTest, TwoInstallersAtOnceKeepEachOthersMembers) {
  // Whether the two processes really meet depends on timing, so one round proves little; each
  // round starts in a new, empty domain.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string domain = NewDomain();
    const std::string roots[] = {"/opt/ks/one", "/opt/ks/two"};
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      // The child opens its own connection: the one in ldap_ was inherited over the fork, and two
      // processes using one socket would mix up their messages.
      if (children[i] == 0) {
        LdapError error;
        Ldap ldap(error, (dir_->uri + "/" + dir_->suffix).c_str(), dir_->root_dn.c_str(), dir_->root_password.c_str());
        Registration r(&ldap, i == 0 ? kAdminProduct : "Directory Server", "inst-" + std::to_string(i));
        // _exit skips destructors and the rest of the test run in the child, which would otherwise
        // go on to TearDown and delete the domain the parent still needs.
        _exit(error.code() == 0 &&
                      createSIE(&r.sie, &r.isie, "h1.example.com", roots[i].c_str(), domain.c_str()) == 0
                  ? 0
                  : 1);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // The exit status has a meaning only after a normal exit; a child killed by a signal fails
      // on the first half.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string host = "cn=h1.example.com, " + DomainDN(domain);
    const Entry h = ReadEntry(*dir_, host);
    ASSERT_EQ(h.count("uniquemember"), 1u);
    // Both groups must be listed on the host. If one installer overwrote the list with a copy read
    // before the other's change, one would be missing.
    EXPECT_EQ(h.at("uniquemember").size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const std::string product = i == 0 ? kAdminProduct : "Directory Server";
      // Which process got "Server Group" and which the numbered one is left to chance, so the
      // group is looked up by its server root.
      LdapEntry found(ldap_.get());
      char* filter = configRootGroupFilter(roots[i].c_str());
      const int code = found.retrieve(filter, LDAP_SCOPE_ONELEVEL, host.c_str()).code();
      // Freed before the assertion, which would leave the function on failure.
      ksSetupFree(filter);
      ASSERT_EQ(code, 0);
      const std::string group = found.entryDN();
      const std::string isie = "cn=" + product + ", " + group;
      // Exact sets, not mere membership: a product filed in the other installer's group, or an
      // instance under the wrong product, fails too.
      EXPECT_EQ(ReadEntry(*dir_, group).at("uniquemember"), std::multiset<std::string>{NormDN(isie)});
      EXPECT_EQ(ReadEntry(*dir_, isie).at("uniquemember"),
                std::multiset<std::string>{NormDN("cn=inst-" + std::to_string(i) + ", " + isie)});
      EXPECT_TRUE(h.at("uniquemember").count(NormDN(group)));
    }
  }
}

}  // namespace
