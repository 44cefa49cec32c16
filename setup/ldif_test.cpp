// The LDIF reader on hand-written files: entry boundaries, comments,
// folding, base64, the version line and the values it must refuse.
#include "setup/ldif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Puts a text into a temporary file of its own and removes the file when the object goes. The path
// it hands out is valid only while the object lives.
class LdifFile {
 public:
  explicit LdifFile(const std::string& text) {
    // A writable array, because mkstemp replaces the X characters in place; the name is copied
    // into path_ only after that.
    char tmpl[] = "/tmp/ks-ldif-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    // Written by size and not as a C string, so NUL bytes in a test text reach the file.
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~LdifFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Collects the items in list order. A missing attribute gives an empty vector, while an attribute
// with an empty value gives one empty string, so comparisons tell the two apart.
std::vector<std::string> Values(const NVPair& p, const char* name) {
  std::vector<std::string> out;
  for (int i = 0; i < p.numListItems(name); ++i) out.emplace_back(p.getListItem(name, i));
  return out;
}

using V = std::vector<std::string>;

TEST(LdifEntry, TwoEntriesCommentsAndTheEndOfTheFile) {
  LdifFile f(
      "# a comment before the entry\n"
      "\n"
      "   \n"
      "dn: cn=one, o=x\n"
      "objectclass: top\n"
      "objectclass: person\n"
      "cn: one\n"
      "\n"
      "\n"
      "# between\n"
      "dn: cn=two, o=x\n"
      "cn: two\n");
  LdifEntry e;
  ASSERT_EQ(e.read(f.path()), 0);
  EXPECT_EQ(Values(e, "dn"), V{"cn=one, o=x"});
  // Asked for in another case than the file uses: attribute names match without regard to ASCII
  // case.
  EXPECT_EQ(Values(e, "objectClass"), (V{"top", "person"}));
  EXPECT_EQ(Values(e, "cn"), V{"one"});
  ASSERT_EQ(e.nextEntry(), 0);
  EXPECT_EQ(Values(e, "dn"), V{"cn=two, o=x"});
  EXPECT_EQ(Values(e, "cn"), V{"two"});
  // The second entry has no objectclass, so a count of 0 shows that nextEntry dropped the first
  // entry's attributes.
  EXPECT_EQ(e.numListItems("objectclass"), 0);
  EXPECT_EQ(e.nextEntry(), -1);
  // Asking again at the end of the file gives the same answer.
  EXPECT_EQ(e.nextEntry(), -1);
}

TEST(LdifEntry, NoFile) {
  LdifEntry none;
  EXPECT_EQ(none.nextEntry(), -1);
  EXPECT_EQ(none.read(nullptr), -1);
  EXPECT_EQ(none.read("/nonexistent/ks.ldif"), -1);
  LdifEntry missing("/nonexistent/ks.ldif");
  EXPECT_EQ(missing.nextEntry(), -1);
  LdifFile empty("# only a comment\n\n");
  // Comments and blank lines alone make no entry, so this answers -1 just as a missing file does.
  // The same reader is used again after its failed reads.
  EXPECT_EQ(none.read(empty.path()), -1);
}

// One attribute line (possibly folded) and the value it must give.
struct ValueCase {
  // Printed through SCOPED_TRACE when the case fails.
  const char* what;
  const char* text;
  const char* name;
  // The complete list expected, in file order.
  std::vector<std::string> values;
};

TEST(LdifEntry, Values) {
  const ValueCase cases[] = {
      {"folded: exactly one blank goes", "description: abc\n def\n  ghi\n", "description", {"abcdef ghi"}},
      {"folded with a tab", "description: abc\n\tdef\n", "description", {"abcdef"}},
      {"base64 non-ASCII", "cn:: w6lsw6huZQ==\n", "cn", {"\xc3\xa9l\xc3\xa8ne"}},
      {"base64 leading blank", "description:: IGxlYWRpbmc=\n", "description", {" leading"}},
      {"base64 folded", "description:: IGxl\n YWRpbmc=\n", "description", {" leading"}},
      {"no padding needed", "cn:: YWJj\n", "cn", {"abc"}},
      {"empty value", "description:\n", "description", {""}},
      {"empty base64", "description::\n", "description", {""}},
      {"URL kept as written", "jpegPhoto:< file:///etc/passwd\n", "jpegPhoto", {"< file:///etc/passwd"}},
      {"blanks after the name", "cn \t:   spaced  \n", "cn", {"spaced  "}},
      {"CR LF", "cn: crlf\r\n", "cn", {"crlf"}},
      {"colon in the value", "ksDirectoryURL: ldap://h:389/o=x\n", "ksDirectoryURL", {"ldap://h:389/o=x"}},
      {"case-only duplicates collapse", "cn: Abc\ncn: aBC\ncn: d\n", "cn", {"Abc", "d"}},
      {"line without a colon skipped", "cn: a\n-\ncn: b\n", "cn", {"a", "b"}},
      {"line without a name skipped", "cn: a\n: b\n:: Yg==\ncn: d\n", "cn", {"a", "d"}},
      {"version line skipped", "version: 1\ndn: o=x\nversion: 1\n", "version", {"1"}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The dn line put in front ends the start of the file, so the version lines of the last case
    // are stored as an attribute, and their two equal values collapse into one "1".
    LdifFile f(std::string("dn: o=x\n") + c.text);
    LdifEntry e;
    ASSERT_EQ(e.read(f.path()), 0);
    EXPECT_EQ(Values(e, c.name), c.values);
  }
}

// The blank line after the version line does not end an entry, because no attribute line has been
// seen yet.
TEST(LdifEntry, LeadingVersionLineIsNotAnAttribute) {
  LdifFile f("version: 1\n\ndn: o=x\no: x\n");
  LdifEntry e;
  ASSERT_EQ(e.read(f.path()), 0);
  EXPECT_EQ(Values(e, "dn"), V{"o=x"});
  EXPECT_EQ(e.numListItems("version"), 0);
  EXPECT_EQ(e.nextEntry(), -1);
}

// The two physical lines join into one value of 200000 characters, which shows that no fixed line
// length applies.
TEST(LdifEntry, LongLines) {
  std::string big(100000, 'x');
  LdifFile f("dn: o=x\ndescription: " + big + "\n " + big + "\n");
  LdifEntry e;
  ASSERT_EQ(e.read(f.path()), 0);
  EXPECT_EQ(Values(e, "description"), V{big + big});
}

TEST(LdifEntry, ValuesThatCannotBeStoredStopTheReader) {
  // The texts with a raw NUL are built with a length, since a string made from the bare literal
  // would end at that NUL.
  const std::vector<std::string> cases = {
      "dn: o=x\ncn:: AGFi\n",      // decodes to a NUL first
      "dn: o=x\ncn:: YW!j\n",      // not base64
      "dn: o=x\ncn:: YWJjZ\n",     // a lone sixth bit group
      "dn: o=x\ncn:: YQ==YQ==\n",  // padding in the middle
      std::string("dn: o=x\ncn: a\0b\n", 17),
      std::string("dn: o=x\n\0cn: ab\n", 17),
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    // A good second entry follows, so the -1 further down means that the reader stopped, not that
    // the file ran out.
    LdifFile f(s + "\ndn: o=y\ncn: y\n");
    LdifEntry e;
    EXPECT_EQ(e.read(f.path()), -2);
    EXPECT_FALSE(e.error().empty());
    // The dn line was stored before the bad value was met; a count of 0 shows it was cleared
    // again.
    EXPECT_EQ(e.numList(), 0);
    EXPECT_EQ(e.nextEntry(), -1);  // stopped: the second entry is not read
  }
}

}  // namespace
