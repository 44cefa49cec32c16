// Directory entries against the shared slapd fixture: every write is
// checked with ldapsearch; each test works below a subtree of its own. The
// LDIF reader is checked against what slapcat and ldapsearch write.
#include "setup/ldapentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "setup/ldif.h"
#include "setup/nvpair.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

using Values = std::vector<std::string>;
using Entry = std::map<std::string, std::set<std::string>>;  // lower-case name -> values

// The cast to unsigned char matters for UTF-8 text: passing a negative char to std::tolower is
// undefined.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UniqueName(const std::string& what) {
  // The generator is static, so each call draws a new number below 1000000; the process id and the
  // seed help to keep runs against one directory apart.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  return what + "-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000);
}

// The text starts with a blank because callers append it straight to the command; DN and password
// are quoted as they pass through a shell.
std::string Auth(const Directory& d) {
  return " -x -H " + d.uri + " -D " + ShellQuote(d.root_dn) + " -w " + ShellQuote(d.root_password);
}

// ldapsearch output (LDIF) of a search as the root DN.
std::string Search(const Directory& d, const std::string& base, const std::string& scope = "base",
                   const std::string& extra = "") {
  // Error output is dropped, so a missing base yields empty text and not a message that ReadLdif
  // would have to digest.
  return RunCommand("ldapsearch -LLL" + Auth(d) + " -b " + ShellQuote(base) + " -s " + scope + " " + extra +
                    " '(objectClass=*)' 2>/dev/null");
}

// The entries of an LDIF text, as LdifEntry reads them, keyed by DN.
std::map<std::string, Entry> ReadLdif(const std::string& text) {
  // The reader takes a path, so the text goes through a temporary file. Any nonzero code ends the
  // loop below, so empty text gives an empty map, which Show depends on for missing entries.
  const std::string path = ks::testing::MakeTempDir("ks-ldif") + "/out.ldif";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::map<std::string, Entry> out;
  LdifEntry e;
  for (int rc = e.read(path.c_str()); rc == 0; rc = e.nextEntry()) {
    Entry entry;
    for (int i = 0; i < e.numList(); ++i) {
      const char* name = e.list(i);
      for (int j = 0; j < e.numListItems(name); ++j) entry[Lower(name)].insert(e.getListItem(name, j));
    }
    // The reader delivers the DN as an attribute named "dn", so it is both the key and a member of
    // each entry. The key is in lower case to match what Norm builds.
    out[Lower(*entry["dn"].begin())] = entry;
  }
  RunCommand("rm -rf " + ShellQuote(path.substr(0, path.rfind('/'))));
  return out;
}

// One entry as ldapsearch shows it; empty when it does not exist.
Entry Show(const Directory& d, const std::string& dn) {
  auto all = ReadLdif(Search(d, dn));
  return all.empty() ? Entry{} : all.begin()->second;
}

// The DNs below base (lower case, no blanks after commas).
std::set<std::string> Tree(const Directory& d, const std::string& base) {
  std::set<std::string> out;
  for (auto& [dn, e] : ReadLdif(Search(d, base, "sub", "1.1"))) out.insert(dn);
  return out;
}

std::string Norm(std::string dn) {
  for (std::size_t p; (p = dn.find(", ")) != std::string::npos;) dn.erase(p + 1, 1);
  return Lower(dn);
}

class LdapEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Directory& d = Directory::Shared();
    dir_ = &d;
    LdapError error;
    ldap_ = std::make_unique<Ldap>(error, (d.uri + "/" + d.suffix).c_str(), d.root_dn.c_str(),
                                   d.root_password.c_str());
    ASSERT_EQ(error.code(), 0) << error.message().data();
    name_ = UniqueName("setup");
    base_ = "ou=" + name_ + ", " + d.suffix;
    LdapEntry e(ldap_.get());
    // Only the object class is set; insert adds "top" and the "ou" value taken from the DN, so
    // even the fixture depends on that step.
    e.addAttribute("objectclass", "organizationalUnit");
    ASSERT_EQ(e.insert(base_.c_str()).code(), 0);
  }
  void TearDown() override {
    // Cleanup uses the command line tool with its recursive option, so it does not depend on the
    // library's own dropAll, which is itself under test.
    if (dir_ != nullptr) RunCommand("ldapdelete -r" + Auth(*dir_) + " " + ShellQuote(base_) + " 2>&1");
  }
  // Adds an organizational unit below base (rdns: "ou=a" or "ou=a, ou=b").
  void AddUnit(const std::string& rdns, const std::vector<std::pair<const char*, const char*>>& attrs = {}) {
    LdapEntry e(ldap_.get());
    e.addAttribute("objectclass", "organizationalUnit");
    for (auto& [n, v] : attrs) e.addAttribute(n, v);
    // A failed ASSERT leaves this helper only; the calling test runs on with the failure recorded.
    ASSERT_EQ(e.insert(Dn(rdns).c_str()).code(), 0) << rdns;
  }
  std::string Dn(const std::string& rdns) const { return rdns + ", " + base_; }

  const Directory* dir_ = nullptr;
  std::unique_ptr<Ldap> ldap_;
  std::string name_, base_;
};

TEST_F(LdapEntryTest, RetrieveAndNext) {
  LdapEntry e(ldap_.get());
  EXPECT_EQ(e.retrieve(Dn("ou=missing").c_str()).code(), 153);
  EXPECT_EQ(e.attributes().numList(), 0);
  EXPECT_EQ(e.exists(Dn("ou=missing").c_str()), 0);

  AddUnit("ou=one", {{"description", "first"}, {"description", "second"}});
  ASSERT_EQ(e.retrieve(Dn("ou=one").c_str()).code(), 0);
  EXPECT_EQ(e.numEntries(), 1);
  EXPECT_EQ(Norm(e.entryDN()), Norm(Dn("ou=one")));
  // The upper-case name finds the attribute stored as "description", since the store ignores case.
  // The array is a copy and must be released with freeAttributes.
  char** values = e.getAttributes("DESCRIPTION");
  ASSERT_NE(values, nullptr);
  EXPECT_STREQ(values[0], "first");
  EXPECT_STREQ(values[1], "second");
  EXPECT_EQ(values[2], nullptr);
  LdapEntry::freeAttributes(values);
  char* first = e.getAttribute("ou");
  EXPECT_STREQ(first, "one");
  std::free(first);
  EXPECT_EQ(e.getAttribute("telephoneNumber"), nullptr);
  EXPECT_EQ(e.checkAttribute("objectClass", "ORGANIZATIONALUNIT"), 1);
  EXPECT_EQ(e.next().code(), 153);  // one entry only
  EXPECT_EQ(e.exists(Dn("ou=one").c_str()), 1);

  AddUnit("ou=two");
  AddUnit("ou=three");
  // Scope 1 leaves out the base itself, so the three units give a count of 3. Their order is up to
  // the server, hence the set below.
  ASSERT_EQ(e.retrieve("(objectclass=organizationalUnit)", 1, base_.c_str()).code(), 0);
  EXPECT_EQ(e.numEntries(), 3);
  std::set<std::string> seen = {Norm(e.entryDN())};
  while (e.next().code() == 0) seen.insert(Norm(e.entryDN()));
  EXPECT_EQ(seen, (std::set<std::string>{Norm(Dn("ou=one")), Norm(Dn("ou=two")), Norm(Dn("ou=three"))}));
  EXPECT_EQ(e.next().code(), 153);
  EXPECT_EQ(e.numEntries(), 3);
  // These three searches separate two kinds of failure: a base without a match and a missing base
  // both give 153, while a malformed filter keeps the client library's own code.
  EXPECT_EQ(e.retrieve("(objectclass=person)", 2, base_.c_str()).code(), 153);
  EXPECT_EQ(e.retrieve("(objectclass=*)", 1, Dn("ou=missing").c_str()).code(), 153);
  EXPECT_EQ(e.retrieve("(bad filter", 2, base_.c_str()).code(), LDAP_FILTER_ERROR);
}

TEST_F(LdapEntryTest, InsertAddsTopOnceAndTheNamingValue) {
  LdapEntry e(ldap_.get());
  EXPECT_EQ(e.insert(Dn("ou=empty").c_str()).code(), 148);
  // insert adds "top" to "objectclass"; name and value differ from these in case alone, so the
  // store does not take a second one.
  e.addAttribute("objectClass", "TOP");
  e.addAttribute("objectClass", "organizationalUnit");
  e.addAttribute("description", "no naming value given");
  ASSERT_EQ(e.insert(Dn("ou=named").c_str()).code(), 0);
  EXPECT_EQ(e.numEntries(), 1);
  EXPECT_EQ(Norm(e.entryDN()), Norm(Dn("ou=named")));
  Entry shown = Show(*dir_, Dn("ou=named"));
  EXPECT_EQ(shown["ou"], std::set<std::string>{"named"});
  // slapd answers with its own spelling of the class names.
  EXPECT_EQ(shown["objectclass"], (std::set<std::string>{"top", "organizationalUnit"}));
  EXPECT_EQ(shown["description"], std::set<std::string>{"no naming value given"});
  // An escaped naming value is stored unescaped.
  LdapEntry c(ldap_.get());
  c.addAttribute("objectclass", "organizationalUnit");
  // The literal holds one backslash, making "ou=a\, b" a single RDN with the value "a, b"; without
  // it the comma would start a new RDN.
  ASSERT_EQ(c.insert(Dn("ou=a\\, b").c_str()).code(), 0);
  EXPECT_EQ(Show(*dir_, Dn("ou=a\\, b"))["ou"], std::set<std::string>{"a, b"});
  // Present already: the stored DN stays as it was.
  LdapEntry again(ldap_.get());
  again.addAttribute("objectclass", "organizationalUnit");
  EXPECT_EQ(again.insert(Dn("ou=named").c_str()).code(), LDAP_ALREADY_EXISTS);
  // Nothing was ever retrieved or written through this entry, so its DN is still null.
  EXPECT_EQ(again.entryDN(), nullptr);
}

TEST_F(LdapEntryTest, UpdateAddsDeletesAndUnites) {
  AddUnit("ou=u", {{"description", "old"}, {"telephoneNumber", "+1 555 0100"}});
  LdapEntry e(ldap_.get());
  EXPECT_EQ(e.update(Dn("ou=u").c_str()).code(), 148);
  // The entry holds "old", and the union becomes "old" and "new". An empty first value asks for
  // deletion: it removes telephoneNumber, which the entry has, and sends nothing for
  // businessCategory, which it lacks.
  e.addAttribute("description", "new");
  e.addAttribute("description", "OLD");  // the same as "old" to the store
  e.addAttribute("telephoneNumber", "");
  e.addAttribute("seeAlso", Dn("ou=u").c_str());
  e.addAttribute("businessCategory", "");  // deleting what is not there: nothing
  ASSERT_EQ(e.update(Dn("ou=u").c_str()).code(), 0) << e.entryDN();
  Entry shown = Show(*dir_, Dn("ou=u"));
  EXPECT_EQ(shown["description"], (std::set<std::string>{"old", "new"}));
  EXPECT_EQ(shown.count("telephonenumber"), 0u);
  EXPECT_EQ(shown.count("businesscategory"), 0u);
  EXPECT_EQ(shown["seealso"].size(), 1u);
  // The copy holds no "ou", and update leaves such attributes of the entry alone.
  EXPECT_EQ(shown["ou"], std::set<std::string>{"u"});
  EXPECT_EQ(e.update(Dn("ou=missing").c_str()).code(), 153);
}

TEST_F(LdapEntryTest, ReplaceRemovesWhatTheCopyLacksButNotTheNamingValue) {
  AddUnit("ou=r", {{"description", "old"}, {"telephoneNumber", "+1 555 0100"}});
  LdapEntry e(ldap_.get());
  e.addAttribute("objectclass", "organizationalUnit");
  e.addAttribute("description", "replaced");
  e.addAttribute("street", "Main Street");
  ASSERT_EQ(e.replace(Dn("ou=r").c_str()).code(), 0);
  // description is on both sides and is replaced, street is new and added, telephoneNumber is
  // missing from the copy and deleted. The copy was given no "ou" either, yet replace puts "r" in
  // from the DN before comparing.
  Entry shown = Show(*dir_, Dn("ou=r"));
  EXPECT_EQ(shown["description"], std::set<std::string>{"replaced"});
  EXPECT_EQ(shown["street"], std::set<std::string>{"Main Street"});
  EXPECT_EQ(shown.count("telephonenumber"), 0u);
  EXPECT_EQ(shown["ou"], std::set<std::string>{"r"});
  EXPECT_EQ(e.replace(Dn("ou=missing").c_str()).code(), 153);
}

TEST_F(LdapEntryTest, RenameKeepsTheParents) {
  AddUnit("ou=mid");
  AddUnit("ou=old, ou=mid");
  LdapEntry e(ldap_.get());
  const std::string old = Dn("ou=old, ou=mid");
  EXPECT_EQ(e.rename(nullptr, "ou=new").code(), 144);
  EXPECT_EQ(e.rename(old.c_str(), nullptr).code(), 144);
  ASSERT_EQ(e.rename(old.c_str(), "ou=new").code(), 0);
  // ou=old, ou=mid, ou=<name>, o=KestraneRoot: the parents follow the new RDN.
  char** rdns = ldap_explode_dn(old.c_str(), 0);
  std::string expected = "ou=new";
  // Index 0, the old RDN, is skipped, and the pieces are joined with ", " as rename does, so the
  // texts can be compared without Norm.
  for (int i = 1; rdns[i] != nullptr; ++i) expected += std::string(", ") + rdns[i];
  ldap_value_free(rdns);
  EXPECT_STREQ(e.entryDN(), expected.c_str());
  EXPECT_TRUE(Show(*dir_, old).empty());
  EXPECT_EQ(Show(*dir_, Dn("ou=new, ou=mid"))["ou"], std::set<std::string>{"new"});
  // rename passes the server's code 32 on unchanged, unlike retrieve, which turns it into 153. The
  // stored DN stays that of the last success.
  EXPECT_EQ(e.rename(old.c_str(), "ou=other").code(), LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(e.entryDN(), expected.c_str());
}

TEST_F(LdapEntryTest, DropAllLeavesWhatARecursiveDeleteLeaves) {
  // Two copies of one tree: "ldapdelete -r" removes one, dropAll the other.
  for (const char* top : {"ou=a", "ou=b"}) {
    const std::string t = top;
    AddUnit(t);
    AddUnit("ou=c1, " + t);
    AddUnit("ou=c2, " + t);
    AddUnit("ou=g1, ou=c1, " + t);
    AddUnit("ou=g2, ou=c1, " + t);
    AddUnit("ou=gg, ou=g2, ou=c1, " + t);
    // substr(3) cuts "ou=", so "ou=a" leads to "ou=keepa". This unit sits beside the tree, not in
    // it, and has no children.
    AddUnit("ou=keep" + t.substr(3));
  }
  LdapEntry e(ldap_.get());
  ASSERT_EQ(e.drop(Dn("ou=keepa").c_str()).code(), 0);  // a leaf
  // On a leaf the one-level search finds nothing, and dropAll comes down to a single drop.
  ASSERT_EQ(e.dropAll(Dn("ou=keepb").c_str()).code(), 0);
  EXPECT_EQ(e.drop(Dn("ou=a").c_str()).code(), LDAP_NOT_ALLOWED_ON_NONLEAF);
  RunCommand("ldapdelete -r" + Auth(*dir_) + " " + ShellQuote(Dn("ou=a")) + " 2>&1");
  // The order matters: gg must go before g2, and g1 and g2 before c1, or the directory would
  // refuse as it did for ou=a above.
  ASSERT_EQ(e.dropAll(Dn("ou=b").c_str()).code(), 0);
  EXPECT_EQ(Tree(*dir_, base_), std::set<std::string>{Norm(base_)});
  // The search finds no base, and the drop that follows reports this as 32.
  EXPECT_EQ(e.dropAll(Dn("ou=b").c_str()).code(), LDAP_NO_SUCH_OBJECT);
}

TEST_F(LdapEntryTest, PrintEntryReadsBack) {
  AddUnit("ou=p", {{"description", "one"}, {"description", "two"}, {"street", "Main Street"}});
  LdapEntry e(ldap_.get());
  ASSERT_EQ(e.retrieve(Dn("ou=p").c_str()).code(), 0);
  const std::string tmp = ks::testing::MakeTempDir("ks-print");
  const std::string path = tmp + "/entry.inf";
  ASSERT_EQ(e.printEntry(path.c_str()), 0);
  NVPair back(path.c_str());
  // A single value reads back whole; several values read back as a list
  // (the format splits list text at commas and blanks).
  EXPECT_STREQ(back.get("street"), "Main Street");
  EXPECT_STREQ(back.get("ou"), "p");
  for (const char* name : {"description", "objectClass"}) {
    SCOPED_TRACE(name);
    // The counts are checked first with ASSERT; the loop then compares by position, so the order
    // of the values has to survive the file too.
    ASSERT_EQ(back.numListItems(name), e.attributes().numListItems(name));
    for (int i = 0; i < back.numListItems(name); ++i) {
      EXPECT_STREQ(back.getListItem(name, i), e.attributes().getListItem(name, i));
    }
  }
  RunCommand("rm -rf " + ShellQuote(tmp));
}

TEST_F(LdapEntryTest, AttributeNamesAndValueLimit) {
  LdapEntry e(ldap_.get());
  EXPECT_EQ(e.getAttributeNames(), nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back("v" + std::to_string(i));
  // The pointers are gathered once texts has its 600 elements; taken earlier, they could dangle
  // when the vector grows. Of these, v0 to v499 are stored and the rest is left out.
  std::vector<const char*> values;
  for (auto& t : texts) values.push_back(t.c_str());
  values.push_back(nullptr);
  e.addAttributes("description", values.data());
  EXPECT_EQ(e.attributes().numListItems("description"), 500);
  e.setAttribute("cn", "x");
  // The second call drops "x", so one value is left, and "cn" still follows "description" in the
  // order of names.
  e.setAttribute("cn", "y");
  char** names = e.getAttributeNames();
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "description");
  EXPECT_STREQ(names[1], "cn");
  EXPECT_EQ(names[2], nullptr);
  LdapEntry::freeAttributeNames(names);
  char* cn = e.getAttribute("cn");
  EXPECT_STREQ(cn, "y");
  std::free(cn);
  EXPECT_EQ(e.attributes().numListItems("cn"), 1);
}

// The fixture's schema holds the entries registration writes: access
// rules on units, hosts and groups without members, domains as units.
TEST_F(LdapEntryTest, FixtureTakesRegistrationEntries) {
  const std::string aci = "(targetattr=\"*\")(version 3.0; acl \"All\"; allow (read) userdn=\"ldap:///anyone\";)";
  // A blank line separates LDIF entries, so each entry but the last ends in two newlines.
  const std::string ldif = "dn: " + Dn("ou=acl") + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: acl\naci: " +
                           aci + "\n\n" + "dn: " + Dn("cn=host.example.com") +
                           "\nobjectClass: top\nobjectClass: ksHost\nobjectClass: groupOfUniqueNames\n"
                           "cn: host.example.com\nserverHostName: host.example.com\n\n" +
                           "dn: " + Dn("cn=Server Group") +
                           "\nobjectClass: top\nobjectClass: ksAdminGroup\nobjectClass: groupOfUniqueNames\n"
                           "objectClass: ksDirectoryInfo\ncn: Server Group\nksAdminGroupName: Server Group\n"
                           "aci: " + aci + "\n\n" +
                           "dn: " + Dn("ou=example.com") +
                           "\nobjectClass: top\nobjectClass: organizationalUnit\nobjectClass: ksAdminDomain\n"
                           "ou: example.com\nksDirectoryURL: ldap://127.0.0.1:389/o=KestraneRoot\n";
  const std::string dir = ks::testing::MakeTempDir("ks-fixture");
  {
    // The file is closed before the command runs; otherwise buffered text might still be missing
    // from it.
    FILE* f = std::fopen((dir + "/add.ldif").c_str(), "w");
    std::fwrite(ldif.data(), 1, ldif.size(), f);
    std::fclose(f);
  }
  int status = -1;
  std::string out = RunCommand("ldapadd" + Auth(*dir_) + " -f " + ShellQuote(dir + "/add.ldif") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Show(*dir_, Dn("ou=acl"))["aci"], std::set<std::string>{aci});
  EXPECT_EQ(Show(*dir_, Dn("cn=host.example.com")).count("uniquemember"), 0u);

  // A value already present is refused.
  const std::string mod = "dn: " + Dn("ou=acl") + "\nchangetype: modify\nadd: aci\naci: " + aci + "\n";
  {
    FILE* f = std::fopen((dir + "/mod.ldif").c_str(), "w");
    std::fwrite(mod.data(), 1, mod.size(), f);
    std::fclose(f);
  }
  out = RunCommand("ldapmodify" + Auth(*dir_) + " -f " + ShellQuote(dir + "/mod.ldif") + " 2>&1", &status);
  // ldapmodify exits with the LDAP result code. addValue meets the same answer and treats it as
  // success.
  EXPECT_EQ(status, LDAP_TYPE_OR_VALUE_EXISTS) << out;

  // The library's update merges into such entries.
  LdapEntry e(ldap_.get());
  // The host entry has no uniqueMember, so update sends an addition and not a replacement.
  e.addAttribute("uniqueMember", Dn("cn=Server Group").c_str());
  EXPECT_EQ(e.update(Dn("cn=host.example.com").c_str()).code(), 0);
  EXPECT_EQ(Show(*dir_, Dn("cn=host.example.com"))["uniquemember"].size(), 1u);
  RunCommand("rm -rf " + ShellQuote(dir));
}

// What slapcat and ldapsearch write reads back to the values stored.
TEST_F(LdapEntryTest, LdifOfThePeerToolsReadsBack) {
  // Each text makes the tools use another LDIF form: 300 characters exceed a line and get folded,
  // while bytes above 0x7F and a leading blank force base64, written with "::".
  const std::string longValue(300, 'w');
  const std::string nonAscii = "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac";
  const std::string leadingBlank = " leading blank";
  AddUnit("ou=ldif", {{"description", longValue.c_str()},
                      {"description", nonAscii.c_str()},
                      {"description", leadingBlank.c_str()},
                      {"street", "plain"}});
  const std::set<std::string> expected = {longValue, nonAscii, leadingBlank};
  const std::string key = Norm(Dn("ou=ldif"));

  const std::string searched = Search(*dir_, Dn("ou=ldif"));
  // Without these two checks the test could pass on output that used neither folding nor base64.
  ASSERT_NE(searched.find("\n "), std::string::npos) << "ldapsearch folded nothing:\n" << searched;
  ASSERT_NE(searched.find("description:: "), std::string::npos);
  auto fromSearch = ReadLdif(searched);
  ASSERT_EQ(fromSearch.count(key), 1u) << searched;
  EXPECT_EQ(fromSearch[key]["description"], expected);
  EXPECT_EQ(fromSearch[key]["street"], std::set<std::string>{"plain"});

  // (slapcat's own -s option crashes; a filter picks the entry instead.)
  const std::string cat =
      RunCommand("slapcat -f " + ShellQuote(dir_->dir + "/slapd.conf") + " -a '(ou=ldif)' 2>/dev/null");
  auto fromCat = ReadLdif(cat);
  ASSERT_EQ(fromCat.count(key), 1u) << cat;
  EXPECT_EQ(fromCat[key]["description"], expected);
  // slapcat also writes operational attributes such as entryCSN, which a plain search leaves out,
  // so the reader has to cope with those as well.
  EXPECT_EQ(fromCat[key]["entrycsn"].size(), 1u);
}

}  // namespace
