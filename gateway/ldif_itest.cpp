// The gateway's LDIF lines against real peers: what the writer produces is
// loaded by slapadd into a private slapd (and passes slapadd's dry run),
// what ldapsearch -LLL answers (folded lines, base64 values) is read back to
// the stored bytes, and Debian's python3-ldap LDIF parser reads the writer's
// output unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/pelk_ldif.h"
#include "gateway/pelk_maint.h"
#include "gateway/testpeers.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

using Entry = std::map<std::string, std::vector<std::string>>;  // type (lower case) -> values

// The writer returns a heap string that the caller must release with std::free, so it is copied
// out first. The value goes in by pointer and length because photos hold zero bytes; the text that
// comes back is a plain C string, as such values are written in base64.
std::string Put(const std::string& type, const std::string& value) {
  char* s = pelk_ldif_type_and_value(type.c_str(), value.data(), static_cast<int>(value.size()));
  std::string out = s;
  std::free(s);
  return out;
}

// std::tolower needs an argument that fits an unsigned char. UTF-8 bytes would be negative where
// char is signed, hence the inner cast.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every entry of an LDIF text, keyed by its DN, read with the gateway's
// reader.
std::map<std::string, Entry> ReadAll(const std::string& text) {
  // The reader unfolds and decodes inside the buffer it is given, so it gets a writable copy of
  // the text, closed by a zero byte.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  std::map<std::string, Entry> entries;
  char* next = buf.data();
  while (next && *next) {
    // pelk_ldif_getline returns null at a blank line and leaves next on it. Stepping over it here
    // leads to the next entry; without it the outer loop would never advance.
    if (*next == '\n') {
      ++next;
      continue;
    }
    Entry e;
    std::string dn;
    while (char* line = pelk_ldif_getline(&next)) {
      char *type, *value;
      int vlen;
      EXPECT_EQ(pelk_ldif_parse_line(line, &type, &value, &vlen), 0) << line;
      std::string t = Lower(type);
      if (t == "dn") {
        dn = std::string(value, static_cast<size_t>(vlen));
      } else {
        // type and value point into buf, so both are copied. Repeated types collect in file order
        // under one lower-case key, which makes later comparisons sensitive to the order of
        // values.
        e[t].emplace_back(value, static_cast<size_t>(vlen));
      }
    }
    // A block without a dn line is dropped, and a second entry with the same DN would replace the
    // first.
    if (!dn.empty()) entries[dn] = e;
  }
  return entries;
}

struct TestEntry {
  std::string dn;
  Entry attrs;
};

// Entries with values of many sizes and kinds: long plain texts (folded),
// UTF-8 and texts with blanks at either end (base64), binary photos.
std::vector<TestEntry> MakeEntries(const std::string& suffix) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<TestEntry> out;
  int i = 0;
  // The sizes crowd around the places where lines fold and base64 groups fill up: 57 bytes make
  // exactly 76 base64 characters, 58 make 80.
  for (int size : {1, 2, 3, 56, 57, 58, 75, 76, 77, 100, 1000, 4097, 30000, 40000}) {
    std::string photo(static_cast<size_t>(size), '\0');
    for (char& c : photo) c = static_cast<char>(rng() % 256);
    std::string text(static_cast<size_t>(size), 'x');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    TestEntry e;
    e.dn = "cn=ldif " + std::to_string(i++) + "," + suffix;
    e.attrs["objectclass"] = {"top", "person", "organizationalPerson", "inetOrgPerson"};
    // The entry must carry the value its DN is named by. For "cn=ldif 0,o=KestraneRoot" the comma
    // is at index 9, so six characters from index 3 give "ldif 0".
    e.attrs["cn"] = {e.dn.substr(3, e.dn.find(',') - 3)};
    e.attrs["sn"] = {"S\xc3\xa9verine"};
    e.attrs["jpegphoto"] = {photo};
    // The values of one LDAP attribute must differ from each other; the blanks and the prefix keep
    // these four apart at every size.
    e.attrs["description"] = {text, " leading blank", "trailing blank ", "caf\xc3\xa9 " + text};
    out.push_back(e);
  }
  return out;
}

// The dn line has to open an entry and a blank line has to close it, so the DN is kept outside
// attrs, whose map order is alphabetical.
std::string WriteLdif(const std::vector<TestEntry>& entries) {
  std::string ldif;
  for (const auto& e : entries) {
    ldif += Put("dn", e.dn);
    for (const auto& [type, values] : e.attrs) {
      for (const auto& v : values) ldif += Put(type, v);
    }
    ldif += "\n";
  }
  return ldif;
}

class LdifPeers : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = ks::testing::MakeTempDir("pelk-ldif"); }
  void TearDown() override { RunCommand("rm -rf " + ShellQuote(tmp_)); }
  std::string Save(const std::string& name, const std::string& text) {
    std::string path = tmp_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a peer process opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string tmp_;
};

TEST_F(LdifPeers, SlapdLoadsOurLinesAndLdapsearchReadsBack) {
  const std::string suffix = "o=KestraneRoot";
  std::vector<TestEntry> entries = MakeEntries(suffix);
  std::string ours = Save("ours.ldif", WriteLdif(entries));
  auto dir = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ours});
  ASSERT_NE(dir, nullptr);

  // slapadd's dry run accepts the file on its own as well.
  int status = -1;
  // With -u slapadd checks the file without writing to the database, so it can run while the
  // private slapd is up. The 2>&1 puts its complaints into the failure message.
  std::string out = RunCommand("slapadd -u -f " + ShellQuote(dir->dir + "/slapd.conf") + " -l " + ShellQuote(ours) +
                                   " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;

  // -LLL leaves out comments and the version line, which ReadAll would take for an attribute. The
  // filter limits the answer to the entries made here, so the count below can be exact.
  std::string answer = RunCommand("ldapsearch -LLL -x -H " + ShellQuote(dir->uri) + " -b " + ShellQuote(suffix) +
                                      " '(cn=ldif *)' 2>&1",
                                  &status);
  ASSERT_EQ(status, 0) << answer;
  // The answer holds what the test is about: folded lines and base64.
  EXPECT_NE(answer.find("\n "), std::string::npos);
  EXPECT_NE(answer.find(":: "), std::string::npos);
  std::map<std::string, Entry> got = ReadAll(answer);
  ASSERT_EQ(got.size(), entries.size());
  for (const auto& e : entries) {
    // slapd answers the DN as stored and the attribute types as named in
    // its schema; compare types without regard to case.
    auto it = got.find(e.dn);
    ASSERT_NE(it, got.end()) << e.dn;
    for (const auto& [type, values] : e.attrs) {
      // operator[] yields an empty list for a type slapd did not return, so a lost attribute shows
      // up as a mismatch.
      EXPECT_EQ(it->second[type], values) << e.dn << " " << type;
    }
  }
}

// A file of entries without the suffix gets it on every DN-valued
// attribute; slapadd then accepts the file for the suffix's database, and
// python3-ldap reads the same values.
TEST_F(LdifPeers, SuffixedFileLoads) {
  // The types come in mixed case to show that matching ignores it, and the description starts with
  // "member:" to show that the type decides, not the text of the value.
  std::string path = Save("groups.ldif",
                          "dn: ou=Groups\n"
                          "objectClass: organizationalUnit\n"
                          "ou: Groups\n"
                          "\n"
                          "dn: cn=Staff, ou=Groups\n"
                          "objectClass: groupOfNames\n"
                          "cn: Staff\n"
                          "Member: uid=admin, ou=Administrators, ou=TopologyManagement\n"
                          "MEMBER: cn=Staff, ou=Groups\n"
                          "seeAlso: ou=Groups\n"
                          "description: member: stays\n");
  std::string out;
  ks::gateway::CaptureForTest(&out);
  ASSERT_EQ(app_suffix(path.c_str(), "o=KestraneRoot"), 0) << out;
  ks::gateway::Reset();
  auto dir = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif"});
  ASSERT_NE(dir, nullptr);
  int status = -1;
  std::string log = RunCommand("slapadd -u -f " + ShellQuote(dir->dir + "/slapd.conf") + " -l " + ShellQuote(path) +
                                   " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << log;
  std::map<std::string, Entry> got;
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    got = ReadAll(text.str());
  }
  // The suffix is joined with a bare comma and the blank inside the old DN stays: "cn=Staff,
  // ou=Groups" becomes "cn=Staff, ou=Groups,o=KestraneRoot".
  ASSERT_EQ(got.count("cn=Staff, ou=Groups,o=KestraneRoot"), 1u);
  Entry staff = got["cn=Staff, ou=Groups,o=KestraneRoot"];
  EXPECT_EQ(staff["member"], (std::vector<std::string>{
                                 "uid=admin, ou=Administrators, ou=TopologyManagement,o=KestraneRoot",
                                 "cn=Staff, ou=Groups,o=KestraneRoot"}));
  EXPECT_EQ(staff["seealso"], std::vector<std::string>{"ou=Groups,o=KestraneRoot"});
  EXPECT_EQ(staff["description"], std::vector<std::string>{"member: stays"});

  const std::string python = ks::gateway::testing::PythonLdap();
  // The skip comes this late so that the slapadd and reader checks above still count on a machine
  // without the Python module.
  if (python.empty()) GTEST_SKIP() << "python3-ldap is not installed (tools/install-deps.sh installs it)";
  std::string py = Save("dns.py",
                        "import ldif, sys\n"
                        "def records(path):\n"
                        "    try:\n"
                        "        r = ldif.LDIFRecordList(open(path, 'rb')); r.parse(); return r.all_records\n"
                        "    except TypeError:\n"
                        "        r = ldif.LDIFRecordList(open(path, 'r')); r.parse(); return r.all_records\n"
                        "for dn, entry in records(sys.argv[1]):\n"
                        "    print(dn, [v.decode() for k, vs in entry.items() if k.lower() == 'member' for v in vs])\n");
  std::string listing = RunCommand(python + " " + ShellQuote(py) + " " + ShellQuote(path) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  // Python's print puts one blank between the DN and the list, and shows the list with single
  // quotes and ", " between values.
  EXPECT_NE(listing.find("cn=Staff, ou=Groups,o=KestraneRoot ['uid=admin, ou=Administrators, "
                         "ou=TopologyManagement,o=KestraneRoot', 'cn=Staff, ou=Groups,o=KestraneRoot']"),
            std::string::npos)
      << listing;
}

TEST_F(LdifPeers, PythonLdapReadsOurLines) {
  int status = -1;
  const std::string python = ks::gateway::testing::PythonLdap();
  if (python.empty()) GTEST_SKIP() << "python3-ldap is not installed (tools/install-deps.sh installs it)";
  std::string ldif;
  std::vector<std::string> values;
  std::mt19937 rng(11);
  // Sizes run 0 to 200 one by one, then 1197, 2194 and so on. Both steps are odd, so plain and
  // binary values keep alternating.
  for (int size = 0; size <= 40000; size += (size < 200 ? 1 : 997)) {
    std::string v(static_cast<size_t>(size), '\0');
    bool binary = size % 2;
    // Plain bytes lie between 32 and 126. Some of these values begin or end with a blank, or begin
    // with a colon, and so still need base64.
    for (char& c : v) c = binary ? static_cast<char>(rng() % 256) : static_cast<char>(' ' + rng() % 95);
    values.push_back(v);
    ldif += Put("dn", "cn=v" + std::to_string(values.size()) + ",o=x");
    ldif += Put("description", v);
    ldif += "\n";
  }
  std::string path = Save("values.ldif", ldif);
  std::string script =
      "import ldif, sys\n"
      "def records(path):\n"
      "    # Binary input in current releases, text in older ones.\n"
      "    try:\n"
      "        r = ldif.LDIFRecordList(open(path, 'rb')); r.parse(); return r.all_records\n"
      "    except TypeError:\n"
      "        r = ldif.LDIFRecordList(open(path, 'r')); r.parse(); return r.all_records\n"
      "for dn, entry in records(sys.argv[1]):\n"
      "    print(entry['description'][0].hex())\n";
  // Hex keeps each value on one output line, whatever line ends or non-UTF-8 bytes it holds. The
  // empty first value prints an empty line, which getline still delivers.
  std::string py = Save("read.py", script);
  std::string out = RunCommand(python + " " + ShellQuote(py) + " " + ShellQuote(path) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  std::istringstream in(out);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    // Output line n belongs to values[n], as the entries come back in file order. The bound is
    // checked before the index is used.
    ASSERT_LT(n, values.size());
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : values[n]) {
      // High half first, as Python's hex() prints it: 0xe9 gives "e9".
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(line, hex) << "value " << n << " of " << values[n].size() << " bytes";
    ++n;
  }
  // The loop ends with the output, so entries missing at the end are noticed only by this count.
  EXPECT_EQ(n, values.size());
}

}  // namespace
