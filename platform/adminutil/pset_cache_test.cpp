/*
 * Checks how DNs are split and how a property-set tree turns into cache text and back. The cache
 * tests build PsetNode trees by hand, write them with CacheText, parse the text into a second tree
 * whose DN is set beforehand, and compare names, values and the text itself. Secrets must vanish
 * on the way out, and refused text must leave the target tree alone. The last test works on a real
 * file and needs the superuser.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/adminutil/pset_internal.h"
#include "platform/base/ascii.h"

namespace {

using namespace ks::adminutil;

TEST(Dn, SplitAndValues) {
  std::vector<std::string> rdns;
  // The third RDN reads cn=a\,b once the C++ escape is undone. Its escaped comma does not end the
  // RDN and the backslash stays, while blanks after a separating comma are dropped. RdnValue
  // removes the backslash later.
  ASSERT_TRUE(SplitDn("cn=Encryption, cn=configuration,cn=a\\,b,  o=KestraneRoot", &rdns));
  EXPECT_EQ(rdns, (std::vector<std::string>{"cn=Encryption", "cn=configuration", "cn=a\\,b", "o=KestraneRoot"}));
  EXPECT_EQ(RdnValue(rdns[2]), "a,b");
  EXPECT_EQ(RdnValue("cn=\"quoted, value\""), "quoted, value");
  EXPECT_EQ(RdnValue("cn=x\\2Cy"), "x,y");
  ASSERT_TRUE(SplitDn("cn=\"a,b\",o=x", &rdns));
  EXPECT_EQ(rdns.size(), 2u);
  // In turn: an empty RDN in the middle, no '=', an empty RDN at the end, an unclosed quote, a
  // backslash with nothing after it, and an empty attribute type.
  for (const char* bad : {"cn=a,,o=x", "novalue", "cn=a,", "cn=\"open,o=x", "cn=a\\", "=x"})
    EXPECT_FALSE(SplitDn(bad, &rdns)) << bad;
}

TEST(Cache, RoundTripWithoutSecrets) {
  PsetNode root;
  root.dn = "cn=sie,o=KestraneRoot";
  root.attrs["serverhostname"] = {"serverHostName", {"host.example.com"}};
  root.attrs["userpassword"] = {"userPassword", {"secret"}};
  auto cfg = std::make_unique<PsetNode>();
  cfg->name = "configuration";
  cfg->attrs["ksserverport"] = {"ksServerPort", {"8080"}};
  cfg->attrs["ksbindpassword"] = {"ksBindPassword", {"secret2"}};
  cfg->attrs["description"] = {"description", {"two\nlines", " leading blank", "", "plain: colon"}};
  auto odd = std::make_unique<PsetNode>();
  odd->name = "host.example.com: 80%";
  odd->attrs["cn"] = {"cn", {"host.example.com: 80%"}};
  cfg->children["host.example.com: 80%"] = std::move(odd);
  root.children["configuration"] = std::move(cfg);

  std::string text = CacheText(root);
  EXPECT_NE(text.find("configuration.ksServerPort: 8080\n"), std::string::npos) << text;
  EXPECT_NE(text.find("serverHostName: host.example.com\n"), std::string::npos);
  // Two colons mark a base64 value. The nine bytes of "two\nlines" become twelve characters, so
  // the newline inside cannot end the line.
  EXPECT_NE(text.find("configuration.description:: dHdvCmxpbmVz\n"), std::string::npos) << text;
  // In a path '.' parts the names and ':' ends them, so the entry's name is escaped: '.' to %2E,
  // ':' to %3A, the blank to %20 and '%' to %25. The value after the colon stays plain.
  EXPECT_NE(text.find("configuration.host%2Eexample%2Ecom%3A%2080%25.cn: host.example.com: 80%\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The first letter is left off so that a spelling with either p or P would be found.
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;

  PsetNode back;
  // The text holds no DN for the top entry. The caller sets it, and the parser puts a child's RDN
  // in front of its parent's DN.
  back.dn = "cn=sie,o=KestraneRoot";
  ASSERT_TRUE(ParseCacheText(text, &back));
  EXPECT_EQ(back.attrs.at("serverhostname").values, std::vector<std::string>{"host.example.com"});
  EXPECT_EQ(back.attrs.count("userpassword"), 0u);
  const PsetNode& c = *back.children.at("configuration");
  EXPECT_EQ(c.name, "configuration");
  EXPECT_EQ(c.dn, "cn=configuration,cn=sie,o=KestraneRoot");
  EXPECT_EQ(c.attrs.at("description").values,
            (std::vector<std::string>{"two\nlines", " leading blank", "", "plain: colon"}));
  const PsetNode& o = *c.children.at("host.example.com: 80%");
  EXPECT_EQ(o.name, "host.example.com: 80%");
  EXPECT_EQ(o.dn, "cn=host.example.com: 80%,cn=configuration,cn=sie,o=KestraneRoot");
  EXPECT_EQ(CacheText(back), text);
}

// Every name the directory may give an entry or an attribute comes back from
// the cache file as it was written: a name on the entry itself (it begins a
// line), on an entry below and on one below that.
TEST(Cache, AwkwardNamesRoundTrip) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's length, so the name with a NUL inside is not cut there.
  const std::string kNames[] = {
      "#team"s,        // a line beginning '#' is a comment: the name is escaped there
      "#"s,            //
      "a#b"s,          // '#' inside a name is plain
      "%23"s,          // the escape itself, spelled out
      "x.y"s,          //
      "x: y"s,         //
      " lead"s,        //
      "trail "s,       //
      "tab\tname"s,    //
      "cr\r"s,         // a line's trailing CR is dropped by the reader
      "nul\0inside"s,  //
      "caf\xC3\xA9"s,  // UTF-8 is kept as it is
      "\xFF\xFE"s,     // and so are bytes that are not UTF-8
  };
  for (const std::string& name : kNames) {
    const std::string key = ks::base::LowerCopy(name);
    PsetNode root;
    root.dn = "cn=sie,o=KestraneRoot";
    root.attrs[key] = {name, {"on the entry"}};
    auto child = std::make_unique<PsetNode>();
    child->name = name;
    child->attrs[key] = {name, {"below"}};
    auto grandchild = std::make_unique<PsetNode>();
    grandchild->name = name;
    grandchild->attrs[key] = {name, {"further below"}};
    child->children[key] = std::move(grandchild);
    root.children[key] = std::move(child);

    const std::string text = CacheText(root);
    PsetNode back;
    back.dn = root.dn;
    ASSERT_TRUE(ParseCacheText(text, &back)) << text;
    EXPECT_EQ(CacheText(back), text);
    const PsetNode* node = &back;
    // Goes down one level per value: the entry, its child, then the grandchild, whose lack of
    // children ends the loop with node still on it.
    for (const char* value : {"on the entry", "below", "further below"}) {
      ASSERT_EQ(node->attrs.count(key), 1u) << "lost " << value << " in:\n" << text;
      EXPECT_EQ(node->attrs.at(key).name, name);
      EXPECT_EQ(node->attrs.at(key).values, std::vector<std::string>{value});
      if (node->children.empty()) break;
      node = node->children.begin()->second.get();
      EXPECT_EQ(node->name, name);
    }
    // A missing level would end the loop early on a node with another value, so the node it
    // stopped at is checked once more.
    EXPECT_EQ(node->attrs.at(key).values, std::vector<std::string>{"further below"}) << text;
  }
}

// Files written before a leading '#' was escaped are still read: there it
// could only lead a name below the top.
TEST(Cache, EarlierFilesAreRead) {
  PsetNode root;
  root.dn = "cn=sie,o=KestraneRoot";
  ASSERT_TRUE(ParseCacheText("# comment\nteams.#team.cn: #team\n", &root));
  EXPECT_EQ(root.children.at("teams")->children.at("#team")->attrs.at("cn").values,
            std::vector<std::string>{"#team"});
}

TEST(Cache, MalformedTextIsRefused) {
  // In turn: no colon, an empty name, characters outside base64, an escape that is not
  // hexadecimal, an empty part in the path, and base64 of two characters without its padding.
  for (const char* bad : {"novalue\n", ": x\n", "a.b:: ###\n", "a.%zz: x\n", "a..b: x\n", "a:: YQ\n"}) {
    PsetNode root;
    root.attrs["keep"] = {"keep", {"1"}};
    EXPECT_FALSE(ParseCacheText(bad, &root)) << bad;
    EXPECT_EQ(root.attrs.count("keep"), 1u) << bad;  // unchanged on failure
  }
  PsetNode root;
  EXPECT_TRUE(ParseCacheText("# only a comment\n\n", &root));
}

TEST(Cache, SecretNames) {
  for (const char* n : {"userPassword", "ksBindPassword", "siepwd", "unixPasswd"}) EXPECT_TRUE(IsSecretAttribute(n)) << n;
  // pwdPolicy has pwd at its start and is no secret, while siepwd, which ends in it, is one.
  for (const char* n : {"ksServerPort", "cn", "pwdPolicy"}) EXPECT_FALSE(IsSecretAttribute(n)) << n;
}

TEST(Cache, IsGivenToTheRunAsAccountAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  char tmpl[] = "/tmp/ks-pset-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string cache = LocalCacheFile(dir);
  PsetNode root;
  root.dn = "cn=sie,o=KestraneRoot";
  root.attrs["ksserverport"] = {"ksServerPort", {"8080"}};
  ASSERT_TRUE(WriteCacheFile(cache, root));
  const uid_t uid = 65534;
  const gid_t gid = 65534;
  EXPECT_TRUE(GiveCacheFile(cache, uid, gid));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  // The wide mask takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A link in its place is not followed.
  std::string other = dir + "/other";
  std::ofstream(other) << "x";
  ASSERT_EQ(::unlink(cache.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), cache.c_str()), 0);
  EXPECT_FALSE(GiveCacheFile(cache, uid, gid));
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // No cache yet (the directory was down at the first start) is no error.
  ASSERT_EQ(::unlink(cache.c_str()), 0);
  EXPECT_TRUE(GiveCacheFile(cache, uid, gid));
  ::unlink(other.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
