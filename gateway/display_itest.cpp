// The display engine over entries of a private slapd: the choice of the
// template file, header and entry parts, the entry directives and buttons,
// the engine's conditions and the search result page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/pelk.h"
#include "gateway/pelk_display.h"
#include "gateway/testutil.h"
#include "tests/support/directory.h"

namespace ks::gateway::testing {
namespace {

using ks::testing::Directory;

// The suite's one server, held as a raw pointer from SetUpTestSuite until TearDownTestSuite
// deletes it. Its entries are shared, so a test that added or changed one would alter what the
// later tests find.
Directory* g_dir = nullptr;
// Holds the generated people.ldif for the whole suite; separate from root_, which the pages and
// templates of a test go under.
std::string g_tmp;

// The tests lean on details here. Smith's RDN holds an escaped comma, so code that splits a DN at
// commas has to respect the escape. Smith has two cn values and no mail, which the value counts in
// Conditions need. The text ends without a blank line, and SetUpTestSuite adds the one that
// separates it from the next record.
const char* const kPeopleLdif =
    "dn: cn=Smith\\, J, ou=People, @SUFFIX@\n"
    "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
    "cn: Smith, J\ncn: Jay Smith\nsn: Smith\n"
    "seeAlso: uid=jdoe, ou=People, @SUFFIX@\n\n"
    "dn: uid=abe, ou=People, @SUFFIX@\n"
    "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
    "uid: abe\ncn: Abe A\nsn: Abe\n\n"
    "dn: uid=zed, ou=People, @SUFFIX@\n"
    "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
    "uid: zed\ncn: Zed Z\nsn: Zed\n";

// A line "type:: base64" for any value.
std::string B64(const std::string& type, const std::string& value) {
  // Sizing and encoding get the same arguments, so the buffer fits the text, with one byte to
  // spare. The resize below then cuts it to the length the encoder returns.
  std::string out(pelk_ldif_base64_size(static_cast<int>(value.size()), -1) + 1, '\0');
  int n = pelk_ldif_base64_encode(reinterpret_cast<const unsigned char*>(value.data()), out.data(),
                                  static_cast<int>(value.size()), -1);
  out.resize(static_cast<size_t>(n));
  // The double colon marks the value as base64 in LDIF. Plain LDIF can't carry a value that starts
  // with a less-than sign or holds a line break, and the entries below have both kinds.
  return type + ":: " + out + "\n";
}

// These go into the directory as cn values and also form the expected strings in
// HostileValuesInTheBrowser, so a change here reaches both sides. The third one is the description
// as well.
const char* const kHostileValues[] = {
    "both \"double\" and 'single' quotes",
    "</script><script>window.pwned=1</script>",
    "<!-- an unclosed comment",
};
// The first double quote would close a quoted HTML attribute, and what follows would then be read
// as an event handler.
const char* const kHostileMail = "x\"onmouseover=\"window.pwned=1\"@example.com";
// A labeledURI value is a URI, a space and a label, so the script is the URI here and "click me"
// the label. The browser test rejects a link whose href starts with javascript:.
const char* const kHostileUri = "javascript:window.pwned=1 click me";
// The two lengths push the whole DN past 400 characters. With the suffix o=KestraneRoot it is 223
// for the cn part, 155 for ", ou=" and its value, 11 for ", ou=People" and 16 for the suffix with
// its separator, 405 in all. Shortening either string can take the DN below that size.
const std::string kLongCn(220, 'L');
const std::string kLongOu(150, 'O');

// Entries whose values try to become markup or script: one whose RDN holds
// a quote and a backslash, and one with a DN of more than 400 characters.
std::string HostileLdif() {
  // In the DN the backslash is written as the hex escape \5C, while the cn value added below holds
  // the plain character. Both must stand for the same value, since an entry has to contain the
  // value its RDN names.
  std::string l = "dn: cn=O'Brien \\5C x, ou=People, @SUFFIX@\n"
                  "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                  "objectClass: inetOrgPerson\nsn: Hostile\n" +
                  B64("cn", "O'Brien \\ x");
  for (const char* v : kHostileValues) l += B64("cn", v);
  l += B64("mail", kHostileMail) + B64("labeledURI", kHostileUri) + B64("description", kHostileValues[2]);
  // The seeAlso value names the long entry written last, so a page of this entry also has to
  // handle the long DN as a DN-valued attribute.
  l += "seeAlso: cn=" + kLongCn + ", ou=" + kLongOu + ", ou=People, @SUFFIX@\n\n";
  // The organizational unit comes before the person below it, because an entry needs its parent to
  // exist.
  l += "dn: ou=" + kLongOu + ", ou=People, @SUFFIX@\nobjectClass: top\nobjectClass: organizationalUnit\nou: " +
       kLongOu + "\n\n";
  l += "dn: cn=" + kLongCn + ", ou=" + kLongOu + ", ou=People, @SUFFIX@\n"
       "objectClass: top\nobjectClass: person\nsn: Long\ncn: " + kLongCn + "\n";
  return l;
}

// The person of the golden pages.
std::string GoldLdif() {
  // One value or more for the syntaxes the golden template asks for: several cn values with a
  // French one among them, two telephone numbers, a postal address with $ between its lines, and
  // DNs that point at abe and zed from kPeopleLdif. The description is base64 because it holds a
  // line break. A changed value here changes the golden pages.
  return "dn: uid=gold, ou=People, @SUFFIX@\n"
         "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
         "uid: gold\ncn: Gold One\ncn: Gold Two\ncn;lang-fr: Or Un\nsn: Gold\nmail: gold@example.com\n"
         "telephoneNumber: +1 555 0101\ntelephoneNumber: +1 555 0102\npostalAddress: 1 Main St$Springfield\n"
         "labeledURI: http://example.com/gold Gold page\nseeAlso: uid=abe, ou=People, @SUFFIX@\n"
         "manager: uid=zed, ou=People, @SUFFIX@\npreferredLanguage: fr\n" +
         B64("description", "line one\nline two") + "\n";
}

// The fixture gives each test its own configuration, template directory and bound connection to
// the shared server. A test writes templates with Template, fetches entries with Search or Entry,
// lets the engine write a page, and then looks for text in out_, the captured output inherited
// from GatewayTest. The engine reads its settings through the global gc, which points at conf_
// only while a test runs.
class Engine : public GatewayTest {
 protected:
  // The server starts once for the suite, since its entries are the same for the tests. The people
  // searched for as sn=Doe and the ou=People container aren't in the extra file, so they have to
  // come from base.ldif, which is passed first.
  static void SetUpTestSuite() {
    g_tmp = ks::testing::MakeTempDir("pelk-engine");
    std::string base = ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif";
    std::string extra = g_tmp + "/people.ldif";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the server start below reads it. The line breaks between the three
    // parts make the blank lines that LDIF needs between records.
    std::ofstream(extra) << kPeopleLdif << "\n" << HostileLdif() << "\n" << GoldLdif();
    g_dir = Directory::Start({base, extra}).release();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the server never started.
    delete g_dir;
    g_dir = nullptr;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_tmp));
  }
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_NE(g_dir, nullptr);
    // The trailing slash matters: Template appends the bare file name to this string.
    html_ = root_ + "/html/";
    ASSERT_EQ(std::system(("mkdir -p '" + html_ + "'").c_str()), 0);
    ::setenv("SERVER_URL", "http://gw.example", 1);
    // The configuration keeps raw pointers into html_, so html_ must not be assigned or resized
    // after this point. The casts are there because the fields are char pointers; the literals
    // behind them must not be written to.
    conf_.gc_tmpldir = const_cast<char*>(html_.c_str());
    conf_.gc_configdir = const_cast<char*>(html_.c_str());
    conf_.gc_ClientLanguage = const_cast<char*>("");
    conf_.gc_urlpfxmain = const_cast<char*>("/ds/");
    conf_.gc_ldapversion = 3;
    conf_.gc_nbsp = const_cast<char*>("&nbsp;");
    // The engine finds its configuration through this global. TearDown sets it back to null,
    // because conf_ goes away with the fixture object.
    gc = &conf_;
    // This only prepares the handle. The bind below is the first call that talks to the server, so
    // an unreachable server shows up there.
    ld_ = ldap_init(g_dir->host.c_str(), g_dir->port);
    ASSERT_NE(ld_, nullptr);
    int version = 3;
    // The version has to be set before the bind, because the bind request carries it. It is
    // independent of gc_ldapversion, which only tells the engine what to assume.
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(ld_, g_dir->root_dn.c_str(), g_dir->root_password.c_str()), LDAP_SUCCESS);
    // The same entry as in kPeopleLdif, but with the RDN value in quotes instead of a backslash
    // before the comma. Expected strings such as the encoded "dn" field depend on this quoted
    // form.
    smith_ = "cn=\"Smith, J\", ou=People, " + g_dir->suffix;
  }
  void TearDown() override {
    // The chains are freed before the connection they came from is closed. GoogleTest runs
    // TearDown even when an assertion in SetUp failed, hence the check of ld_ below.
    for (LDAPMessage* m : results_) ldap_msgfree(m);
    if (ld_) ldap_unbind(ld_);
    gc = nullptr;
    GatewayTest::TearDown();
  }
  void Template(const std::string& name, const std::string& text) { WriteFile(html_ + name, text); }
  // The entries a search under ou=People finds (kept until the test ends),
  // or the chain itself with keep false.
  LDAPMessage* Search(const std::string& filter, bool keep = true) {
    LDAPMessage* res = nullptr;
    // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
    // returns a pointer. A failed search marks the test as failed and then carries on with
    // whatever res holds.
    EXPECT_EQ(ldap_search_s(ld_, ("ou=People, " + g_dir->suffix).c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                            nullptr, 0, &res),
              LDAP_SUCCESS);
    // A chain left out of results_ isn't freed by TearDown. The tests that hand a whole chain to
    // pelk_display_results ask for that with keep false.
    if (keep) results_.push_back(res);
    return res;
  }
  // The entry points into the chain that results_ holds, so it stays valid until TearDown and must
  // not be freed by the test. It is null when the filter matches nothing.
  LDAPMessage* Entry(const std::string& filter) { return ldap_first_entry(ld_, Search(filter)); }
  // One page: the template "person" of the kind, one entry (or none) with
  // the DN given, done.
  std::string Page(int kind, int options, LDAPMessage* entry, const std::string& dn) {
    // Cleared before the init call because the header is written ahead of the entry. The result is
    // a copy of out_, so a test can build a second page and still look at the first.
    out_.clear();
    pelktmplinfo* ti = pelk_display_init(kind, "person", options);
    pelk_display_entry(ti, ld_, entry, dn.empty() ? nullptr : dn.c_str());
    pelk_display_done(ti);
    return out_;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::string html_, smith_;
  // Starts zeroed, so a setting that neither SetUp nor the test fills in is null or 0. GoogleTest
  // makes a new fixture object for each test, so changes to it don't carry over.
  pelkconfig conf_{};
  LDAP* ld_ = nullptr;
  // Chains that TearDown frees; the entries returned by Entry live inside them.
  std::vector<LDAPMessage*> results_;
};

// The table fixes the order in which template files are tried. For the display kind, an add page
// takes the add file, then edit, then display, and an editing page takes edit, then display.
// PELK_KIND_ADD doesn't fall back to the display file: the program ends instead.
TEST_F(Engine, TemplateFileChoice) {
  struct Case {
    std::vector<const char*> files;  // of "display", "edit", "add", "list"
    int kind, options;
    const char* chosen;  // null: gateway error 11, the program ends
  } cases[] = {
      {{"display", "edit", "add"}, PELK_KIND_DISPLAY, 0, "display"},
      {{"display", "edit", "add"}, PELK_KIND_DISPLAY, PELK_DISP_EDITING, "edit"},
      {{"display"}, PELK_KIND_DISPLAY, PELK_DISP_EDITING, "display"},
      {{"display", "edit", "add"}, PELK_KIND_DISPLAY, PELK_DISP_EDITING | PELK_DISP_ADDING, "add"},
      {{"display", "edit"}, PELK_KIND_DISPLAY, PELK_DISP_EDITING | PELK_DISP_ADDING, "edit"},
      {{"display"}, PELK_KIND_DISPLAY, PELK_DISP_EDITING | PELK_DISP_ADDING, "display"},
      {{"display", "edit"}, PELK_KIND_DISPLAY, PELK_DISP_ADDING, "edit"},  // 8 implies 4
      {{"list", "display"}, PELK_KIND_LIST, 0, "list"},
      {{"display", "add"}, PELK_KIND_ADD, PELK_DISP_EDITING | PELK_DISP_ADDING, "add"},
      {{"display"}, PELK_KIND_ADD, PELK_DISP_EDITING | PELK_DISP_ADDING, nullptr},
      {{"edit"}, PELK_KIND_EDIT, PELK_DISP_EDITING, "edit"},
      {{}, PELK_KIND_DISPLAY, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Files of the case before would change the choice, so each case starts from an empty
    // directory. The wildcard stands outside the quotes because the shell wouldn't expand it
    // inside them.
    ks::testing::RunCommand("rm -f '" + html_ + "'*.html");
    // The text of each file names the file, so the page itself tells which one was opened:
    // edit-person.html holds "FILE edit".
    for (const char* f : c.files) Template(std::string(f) + "-person.html", std::string("FILE ") + f + "\n");
    out_.clear();
    pelktmplinfo* ti = nullptr;
    // Ends reports whether the call ended the program. When it did, ti was never assigned and is
    // still null, so the loop goes on without the done call.
    bool ended = Ends([&] { ti = pelk_display_init(c.kind, "person", c.options); });
    std::string label = std::to_string(c.kind) + "/" + std::to_string(c.options);
    if (!c.chosen) {
      EXPECT_TRUE(ended) << label;
      continue;
    }
    ASSERT_FALSE(ended) << label << out_;
    pelk_display_done(ti);
    EXPECT_NE(out_.find(std::string("FILE ") + c.chosen + "\n"), std::string::npos) << label << out_;
    // Exactly one marker means that a single file was written, not the chosen one together with a
    // fallback.
    EXPECT_EQ(Count(out_, "FILE "), 1) << label;
  }
}

TEST_F(Engine, HeaderEntryAndTrailer) {
  // Without DS_ENTRYBEGIN every line is a header line: written once,
  // before the entry, and the entry part is empty.
  Template("display-person.html", "<P>top</P>\n<!-- DS_ATTRIBUTE \"attr=cn\" -->\n<P>end</P>\n");
  std::string page = Page(PELK_KIND_DISPLAY, 0, Entry("(uid=abe)"), "");
  // A reverse search limited to position 0 tests whether the page starts with this text. The
  // directive is expected as plain text, and the engine's script follows the last header line
  // directly.
  EXPECT_EQ(page.rfind("<P>top</P>\n<!-- DS_ATTRIBUTE \"attr=cn\" -->\n<P>end</P>\n<SCRIPT", 0), 0u) << page;
  EXPECT_EQ(Count(page, "Abe A"), 0) << page;

  // Header, the entry part once per entry, the trailer at the end; sort
  // directives are not written.
  Template("display-person.html",
           "<H1>head</H1>\n<!-- DS_SORTENTRIES \"attr=sn\" -->\n<!-- DS_ENTRYBEGIN -->\n"
           "<P>\n<!-- DS_ATTRIBUTE \"attr=cn\" -->\n</P>\n<!-- DS_ENTRYEND -->\n<P>tail</P>\n"
           "<!-- DS_SEARCHDESC -->\n");
  out_.clear();
  pelktmplinfo* ti = pelk_display_init(PELK_KIND_DISPLAY, "person", 0);
  // The list of attributes gathered from the template, ended by a null pointer. The order is
  // objectClass, then cn from the entry part, then sn from the sort directive, although the sort
  // directive stands first in the file. Each slot is asserted before it is read, so a shorter list
  // stops the test before anything past its end is touched.
  ASSERT_NE(ti->pt_attrs, nullptr);
  ASSERT_NE(ti->pt_attrs[0], nullptr);
  ASSERT_NE(ti->pt_attrs[1], nullptr);
  ASSERT_NE(ti->pt_attrs[2], nullptr);
  EXPECT_STREQ(ti->pt_attrs[0], "objectClass");
  EXPECT_STREQ(ti->pt_attrs[1], "cn");
  EXPECT_STREQ(ti->pt_attrs[2], "sn");
  EXPECT_EQ(ti->pt_attrs[3], nullptr);
  // Has to come before the done call, because the DS_SEARCHDESC line in the trailer turns the
  // count and the text into its sentence. The angle brackets in the text check that it is escaped:
  // <x> must arrive as &lt;x&gt;.
  pelk_set_searchinfo(ti, 2, "cn = <x>", nullptr);
  pelk_display_entry(ti, ld_, Entry("(uid=abe)"), nullptr);
  pelk_display_entry(ti, ld_, Entry("(uid=zed)"), nullptr);
  pelk_display_done(ti);
  EXPECT_EQ(Count(out_, "<H1>head</H1>"), 1);
  EXPECT_EQ(Count(out_, "DS_SORTENTRIES"), 0);
  // The position of each part is kept so that the order can be compared: the script's end, Abe,
  // Zed, then the trailer. The expected text has no line break between a value and the template
  // line after it.
  size_t abe = out_.find("<P>\nAbe A</P>"), zed = out_.find("<P>\nZed Z</P>"), tail = out_.find("<P>tail</P>");
  ASSERT_NE(abe, std::string::npos) << out_;
  ASSERT_NE(zed, std::string::npos) << out_;
  EXPECT_LT(out_.find("</SCRIPT>"), abe);
  EXPECT_LT(abe, zed);
  EXPECT_LT(zed, tail);
  EXPECT_NE(out_.find("2 entries were found. Entries that match your search:cn = &lt;x&gt;\n"), std::string::npos)
      << out_;
}

// One template with the form directives and buttons serves two pages. Only the edit file exists,
// so the add page further down falls back to it, and the differences between the pages come from
// the options and the missing entry alone.
TEST_F(Engine, FormDirectivesAndButtons) {
  Template("edit-person.html",
           "<!-- DS_ENTRYBEGIN -->\n"
           "<!-- DS_BEGIN_ENTRYFORM -->\n"
           "<!-- DS_ATTRIBUTE \"attr=cn\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=cn\" \"type=hidden\" -->\n"
           "<!-- DS_SAVEBUTTON \"checksubmit=ok()\" -->\n"
           "<!-- DS_DELETEBUTTON -->\n"
           "<!-- DS_RENAMEBUTTON \"template=person\" -->\n"
           "<!-- DS_EDITASBUTTON \"template=full\" -->\n"
           "<!-- DS_DNEDITBUTTON -->\n"
           "<!-- DS_AVAEDITBUTTON \"attr=seeAlso\" \"desc=See also\" -->\n"
           "<!-- DS_ATTRVAL_SET -->\n"
           "<!-- DS_ATTRVAL_SET \"set=no<such>\" -->\n"
           "<!-- DS_POSTEDVALUE -->\n"
           "<!-- DS_RUNCOMMAND \"echo ran-$((6*7))\" -->\n"
           "<!-- DS_NEWPASSWORD -->\n"
           "<!-- DS_UNKNOWN \"x=1\" -->\n"
           "<!-- DS_END_ENTRYFORM -->\n"
           "<!-- DS_ENTRYEND -->\n");
  LDAPMessage* smith = Entry("(sn=Smith)");
  // The DN passed in is what the hidden "dn" field and the rename button show. For smith_ the
  // field holds the quoted form percent-encoded, beginning cn%3D%22Smith%2C.
  std::string edit = Page(PELK_KIND_DISPLAY, PELK_DISP_EDITING, smith, smith_);
  // One "changed_" field for the attribute shown twice.
  EXPECT_EQ(Count(edit, "NAME=\"changed_cn\""), 1) << edit;
  // The closing quote in the pattern matters. Each of the two cn directives gives one field with
  // exactly this name for the first value, while the second value's field is named replace_1_cn
  // and isn't counted.
  EXPECT_EQ(Count(edit, "NAME=\"replace_cn\""), 2) << edit;
  // Each string is looked up on its own, so their order on the page isn't checked. A directive
  // with a missing or unknown argument leaves a message in its place, with the argument escaped,
  // and an unknown directive is copied as it stands. "ran-42" can only come from a shell that
  // worked out 6*7, not from an echo of the template.
  const char* const wanted[] = {
      "<FORM METHOD=POST ACCEPT-CHARSET=\"UTF-8\" NAME=\"modifyEntryForm\" ACTION=\"/bin/user/admin/bin/domodify.cgi\">\n"
      "<INPUT TYPE=\"hidden\" NAME=\"changetype\">\n<INPUT TYPE=\"hidden\" NAME=\"dn\" "
      "VALUE=\"cn%3D%22Smith%2C%20J%22%2C%20ou%3DPeople%2C%20o%3DKestraneRoot\">\n"
      "<INPUT TYPE=\"hidden\" NAME=\"newrdn\">\n",
      "<INPUT TYPE=\"button\" VALUE=\"Save\" onClick=\"if (ok()) submitModify('modify', null )\">\n",
      "<INPUT TYPE=\"button\" VALUE=\"Delete\" onClick=\"submitModify('delete', 'Do you really want to delete "
      "this entry?' )\">\n",
      // The quoted RDN value holding a comma, without its quotes.
      "<INPUT TYPE=\"button\" VALUE=\"Rename\" onClick=\"renameEntry('cn','person','Smith, J')\">\n",
      "<INPUT TYPE=\"button\" VALUE=\"Edit as\" onClick=\"EditEntryAs('full')\">\n",
      "<!-- Error: missing attr= argument in DS_DNEDITBUTTON directive -->\n",
      "<INPUT TYPE=\"button\" VALUE=\"Edit name\" onClick=\"AVAEdit('avaedit', 'seeAlso', 'See also')\">\n",
      "The directive has no \"set\" argument",
      "The attribute value set \"no&lt;such&gt;\" is not known",
      "The directive has no \"name\" argument",
      "ran-42\n",
      "<INPUT TYPE=\"password\" NAME=\"newpasswd\">\n",
      "<!-- DS_UNKNOWN \"x=1\" -->\n",
      "</FORM>\n",
      "function submitModify(changetype, confirmmsg)",
      "function renameEntry(tag, tmplname, oldname)",
      "function closeIfOK()",
  };
  for (const char* w : wanted) EXPECT_NE(edit.find(w), std::string::npos) << w << "\n---\n" << edit;
  EXPECT_EQ(Count(edit, "ran-42"), 1);

  // The add form: no entry, "add", no delete or rename, no "changed_".
  std::string add = Page(PELK_KIND_DISPLAY, PELK_DISP_EDITING | PELK_DISP_ADDING, nullptr,
                         "cn=New One, ou=People, " + g_dir->suffix);
  // With no entry to read, the add page takes its first value from the RDN of the DN given: cn=New
  // One fills the add_cn field with "New One".
  EXPECT_NE(add.find("submitModify('add', null )"), std::string::npos) << add;
  EXPECT_EQ(Count(add, "changed_"), 0) << add;
  EXPECT_EQ(Count(add, "renameEntry"), 0) << add;
  EXPECT_EQ(Count(add, "VALUE=\"Delete\""), 0) << add;
  EXPECT_NE(add.find("NAME=\"add_cn\" SIZE=8 VALUE=\"New One\""), std::string::npos) << add;

  // Without an entry outside add pages: gateway error 4.
  pelktmplinfo* ti = pelk_display_init(PELK_KIND_DISPLAY, "person", PELK_DISP_EDITING);
  EXPECT_TRUE(Ends([&] { pelk_display_entry(ti, ld_, nullptr, smith_.c_str()); }));
  pelk_display_done(ti);
}

// The value passes through two layers of escaping, first for a JavaScript string and then for an
// HTML attribute. An apostrophe becomes \' and then \&#39;. In the second case the two backslashes
// of the DN become four. A DN without an equals sign gives an empty tag, with the whole text as
// the name.
TEST_F(Engine, RenameButtonEscapesTheRdn) {
  // The template argument holds an apostrophe of its own, so each case also checks that the
  // argument is escaped in the same way as the name.
  Template("edit-person.html", "<!-- DS_ENTRYBEGIN -->\n<!-- DS_RENAMEBUTTON \"template=a'b\" -->\n");
  struct Case {
    std::string dn, want;
  } cases[] = {
      // The value keeps the DN's own backslash before the quote; both reach
      // the script as text.
      {"cn=\"O'Brien \\\" x\", o=K", "renameEntry('cn','a\\&#39;b','O\\&#39;Brien \\\\\\&quot; x')"},
      {"cn=a\\\\b, o=K", "renameEntry('cn','a\\&#39;b','a\\\\\\\\b')"},
      {"no equals sign", "renameEntry('','a\\&#39;b','no equals sign')"},
  };
  LDAPMessage* smith = Entry("(sn=Smith)");
  for (const Case& c : cases) {
    // The entry stays the same while the DN changes, which shows that the button takes the name
    // from the DN passed in and not from the entry.
    std::string page = Page(PELK_KIND_EDIT, PELK_DISP_EDITING, smith, c.dn);
    EXPECT_NE(page.find(c.want), std::string::npos) << c.dn << "\n" << page.substr(page.find("</SCRIPT>"));
  }
}

// Calls the condition function directly with an argument list. The rows show that names are
// matched without regard to case, that "Editing" is false on an add page even with the editing
// option set, and that the value test needs at least the number given: Smith's two cn values
// satisfy 2 but not 3. With the syntax cis, "jay SMITH" equals "Jay Smith"; with ces it doesn't.
TEST_F(Engine, Conditions) {
  Template("display-person.html", "<!-- DS_ENTRYBEGIN -->\n<!-- DS_ENTRYEND -->\n");
  LDAPMessage* smith = Entry("(sn=Smith)");
  struct Case {
    int options;
    bool entry;
    std::vector<std::string> args;
    int want;
    const char* writes;  // "" nothing
  } cases[] = {
      {0, true, {"FoundEntries"}, 1, ""},
      {PELK_DISP_EDITING | PELK_DISP_ADDING, false, {"Adding"}, 1, ""},
      {PELK_DISP_EDITING | PELK_DISP_ADDING, false, {"editing"}, 0, ""},
      {PELK_DISP_EDITING, true, {"Editing"}, 1, ""},
      {PELK_DISP_EDITING, true, {"Displaying"}, 0, ""},
      {0, true, {"DISPLAYING"}, 1, ""},
      {0, true, {"Bound"}, 0, ""},
      {0, true, {"BoundAsThisEntry"}, 0, ""},
      {0, true, {"AttributeHasValues", "cn"}, 1, ""},
      {0, true, {"AttributeHasValues", "cn", "2"}, 1, ""},
      {0, true, {"AttributeHasValues", "cn", "3"}, 0, ""},
      {0, true, {"AttributeHasValues", "mail"}, 0, ""},
      {PELK_DISP_EDITING | PELK_DISP_ADDING, false, {"AttributeHasValues", "cn"}, 0, ""},
      {0, true, {"AttributeHasThisValue", "cn", "cis", "jay SMITH"}, 1, ""},
      {0, true, {"AttributeHasThisValue", "cn", "ces", "jay SMITH"}, 0, ""},
      {0, true, {"AttributeHasThisValue", "cn", "ces", "Jay Smith"}, 1, ""},
      {0, true, {"AttributeHasThisValue", "cn", "b<in>", "x"}, 0, "The syntax \"b&lt;in&gt;\" is not known"},
      {0, true, {"AdminServer"}, 0, ""},
      {0, true, {}, 0, ""},
  };
  for (Case& c : cases) {
    pelktmplinfo* ti = pelk_display_init(PELK_KIND_DISPLAY, "person", c.options);
    // The count of 3 is what the "FoundEntries" row relies on.
    pelk_set_searchinfo(ti, 3, nullptr, nullptr);
    // pelk_display_entry isn't called here, so the test fills in the connection, entry and DN
    // itself. The DN is a separate heap copy made with the engine's own function, not a pointer
    // into smith_.
    ti->pt_ld = ld_;
    ti->pt_entry = c.entry ? smith : nullptr;
    ti->pt_dn = pelk_ch_strdup(smith_.c_str());
    // The function takes a C argument list of writable strings that ends with a null pointer. The
    // pointers lead into the strings of the case, so these have to outlive the call; that is also
    // why the loop variable isn't const. The row with no arguments gives a count of 0 and a list
    // holding just the null.
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Drops what the init call wrote, so that the comparison below sees only the condition's own
    // output.
    out_.clear();
    // Both sides are reduced to true or false, because any nonzero result counts as true.
    EXPECT_EQ(pelk_display_cond_is_true(static_cast<int>(c.args.size()), argv.data(), ti) != 0, c.want != 0)
        << (c.args.empty() ? "(none)" : c.args[0]) << " " << c.args.size();
    EXPECT_EQ(out_, c.writes);
    pelk_display_done(ti);
  }
}

TEST_F(Engine, PostedCompletionScriptIsNeverWritten) {
  Template("display-person.html", "<!-- DS_ENTRYBEGIN -->\n<P>x</P>\n<!-- DS_ENTRYEND -->\n<P>trailer</P>\n");
  Ctx().posted = true;
  // A posted field is stored as one "name=value" string. Only the first equals sign can separate
  // the two here, since the script text holds another.
  Ctx().posted_vars.push_back("completion_javascript=window.pwned=1");
  std::string page = Page(PELK_KIND_DISPLAY, 0, Entry("(uid=abe)"), "");
  EXPECT_EQ(page.find("pwned"), std::string::npos) << page;
  const std::string trailer = "<P>trailer</P>\n";
  // Keeps the subtraction below from wrapping around when the page is shorter than the trailer, as
  // the sizes are unsigned.
  ASSERT_GE(page.size(), trailer.size());
  EXPECT_EQ(page.substr(page.size() - trailer.size()), trailer);
  // The one script is the engine's own. A second one would mean that something was added for the
  // posted field.
  EXPECT_EQ(Count(page, "<SCRIPT"), 1) << page;
}

// The same list template is used for several matches, for none and for one, with the options
// deciding the form of the page. The template shows only sn, so a cn on the page must have come
// from somewhere else.
TEST_F(Engine, SearchResultPage) {
  Template("list-person.html",
           "<!-- DS_SORTENTRIES \"attr=sn\" -->\n<!-- DS_ENTRYBEGIN -->\n<LI>\n<!-- DS_ATTRIBUTE \"attr=sn\" -->\n"
           "<!-- DS_ENTRYEND -->\n<!-- DS_SEARCHDESC -->\n");
  out_.clear();
  pelktmplinfo* ti = pelk_display_init(PELK_KIND_LIST, "person", PELK_DISP_LIST | PELK_DISP_DNLIST);
  // The whole chain goes to the engine, so it is fetched with keep false and stays out of
  // results_.
  pelk_display_results(ti, ld_, LDAP_SUCCESS, Search("(|(sn=Abe)(sn=Doe)(sn=Smith)(sn=Zed))", false),
                       PELK_DISP_LIST | PELK_DISP_DNLIST);
  // The sort directive orders the four entries by surname whatever order the server sent them in.
  // That order also sets the index in the script, so Abe is dnlist[0] and Zed dnlist[3].
  size_t a = out_.find("<LI>\nAbe"), d = out_.find("<LI>\nDoe"), s = out_.find("<LI>\nSmith"), z = out_.find("<LI>\nZed");
  ASSERT_NE(a, std::string::npos) << out_;
  EXPECT_LT(a, d);
  EXPECT_LT(d, s);
  EXPECT_LT(s, z);
  EXPECT_NE(out_.find("dnlist[3].rdn = 'zed, People';\n"), std::string::npos) << out_;
  // The DN is percent-encoded, which keeps quotes and other special characters out of the script
  // string. The browser part below decodes it again.
  EXPECT_NE(out_.find("dnlist[3].edn = 'uid%3Dzed%2C"), std::string::npos) << out_;
  EXPECT_NE(out_.find("dnlist[0].sn = 'Abe';\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("dnlist.count = 4;\n</SCRIPT>\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("4 entries were found."), std::string::npos) << out_;
  // The script in a browser: the count, and the DNs and surnames as stored.
  if (std::string browser = Chromium(); !browser.empty()) {
    std::string file = root_ + "/dnlist.html";
    // The added script has to follow the page, because it reads the dnlist variable that the page
    // defines. It writes its result through textContent, so the values aren't parsed as markup.
    WriteFile(file, "<HTML><BODY>\n" + out_ +
                        "<PRE ID=\"result\"></PRE><SCRIPT>\n"
                        "var got = [dnlist.count];\n"
                        "for (var i = 0; i < dnlist.count; ++i) got.push(decodeURIComponent(dnlist[i].edn) + '|' + "
                        "dnlist[i].sn + '|' + dnlist[i].rdn + '|' + dnlist[i].selected);\n"
                        "document.getElementById('result').textContent = got.join(';');\n</SCRIPT></BODY></HTML>\n");
    std::string dom = DumpDom(browser, file);
    const std::string s = g_dir->suffix;
    // One record per entry, with decoded DN, surname, short name and selected flag separated by
    // bars. The DNs have no spaces after the commas, unlike the lines in the LDIF.
    EXPECT_NE(dom.find("<pre id=\"result\">4;uid=abe,ou=People," + s + "|Abe|abe, People|false;uid=jdoe,ou=People," +
                       s + "|Doe|jdoe, People|false;"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find(";uid=zed,ou=People," + s + "|Zed|zed, People|false</pre>"), std::string::npos) << dom;
  }

  // Nothing found: the script says so.
  out_.clear();
  ti = pelk_display_init(PELK_KIND_LIST, "person", PELK_DISP_DNLIST);
  pelk_display_results(ti, ld_, LDAP_SUCCESS, Search("(uid=nobody)", false), PELK_DISP_DNLIST);
  EXPECT_NE(out_.find("<SCRIPT LANGUAGE=\"JavaScript\">\nvar dnlist = new Array;\ndnlist.count = 0;\n</SCRIPT>\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("No entries were found."), std::string::npos) << out_;

  // One match without option 1 is shown as its entry.
  out_.clear();
  ti = pelk_display_init(PELK_KIND_LIST, "person", 0);
  pelk_display_results(ti, ld_, LDAP_SUCCESS, Search("(uid=zed)", false), 0);
  EXPECT_EQ(out_.find("<LI>"), std::string::npos) << out_;
  // The list template never asks for cn, and no display template exists in this test. Finding the
  // full name therefore shows that the entry was written by a page other than the list.
  EXPECT_NE(out_.find("Zed Z"), std::string::npos) << out_;
}

// The cases give the precedence: the caller's template wins over the posted one, and the posted
// one over the one found through the object classes. Both templates print their own marker before
// the surname, so the page shows which was used.
TEST_F(Engine, EntryPageChoosesItsTemplate) {
  Template("display-person.html", "<!-- DS_ENTRYBEGIN -->\nPERSON\n<!-- DS_ATTRIBUTE \"attr=sn\" -->\n");
  Template("display-other.html", "<!-- DS_ENTRYBEGIN -->\nOTHER\n<!-- DS_ATTRIBUTE \"attr=sn\" -->\n");
  std::string dn = "uid=abe, ou=People, " + g_dir->suffix;
  char* person[] = {const_cast<char*>("person")};
  // Registers the template "person" for entries of the object class person, which Abe has. The
  // first two cases have this mapping too, so they show that it gives way to an explicit choice.
  pelk_addtemplate(&conf_.gc_templates, "person", 1, person);
  struct Case {
    const char* tmpl;    // the caller's template, or null
    const char* posted;  // "displaytemplate", or null
    const char* want;
  } cases[] = {
      {"other", "person", "OTHER\nAbe"},
      {nullptr, "other", "OTHER\nAbe"},
      {nullptr, nullptr, "PERSON\nAbe"},  // by its object classes
  };
  for (const Case& c : cases) {
    // The flag and the list are set anew for each case, because the context outlives a single call
    // and a posted name would otherwise carry over to the next one.
    Ctx().posted = c.posted != nullptr;
    Ctx().posted_vars.clear();
    if (c.posted) Ctx().posted_vars.push_back(std::string("displaytemplate=") + c.posted);
    out_.clear();
    pelk_read_entry(ld_, dn.data(), nullptr, c.tmpl, 0);
    EXPECT_NE(out_.find(c.want), std::string::npos) << (c.tmpl ? c.tmpl : "-") << "\n" << out_;
  }
  // No template for the entry's classes: the plain page.
  conf_.gc_templates = nullptr;
  Ctx().posted_vars.clear();
  out_.clear();
  pelk_read_entry(ld_, dn.data(), nullptr, nullptr, 0);
  EXPECT_EQ(out_.find("PERSON"), std::string::npos) << out_;
  // Both templates show only the surname, so the full name can only come from the plain page.
  EXPECT_NE(out_.find("Abe A"), std::string::npos) << out_;
}

// The form script in a browser: typing marks the attribute changed, Close
// asks first, Save posts the change type and the fields to the modify
// program (a stub that answers with the posted body).
TEST_F(Engine, FormsInTheBrowser) {
  if (!ks::testing::HaveSeleniumBrowser()) {
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  }
  // The two modes share one form, saved under both names. Any difference in what is posted then
  // comes from the options and the entry, not from the template.
  const std::string form =
      "<HTML><HEAD><TITLE>form</TITLE></HEAD><BODY>\n<!-- DS_ENTRYBEGIN -->\n<!-- DS_BEGIN_ENTRYFORM -->\n"
      "<!-- DS_ATTRIBUTE \"attr=cn\" -->\n<!-- DS_ATTRIBUTE \"attr=sn\" -->\n<!-- DS_SAVEBUTTON -->\n"
      "<!-- DS_CLOSEBUTTON -->\n<!-- DS_END_ENTRYFORM -->\n<!-- DS_ENTRYEND -->\n</BODY></HTML>\n";
  Template("edit-person.html", form);
  Template("add-person.html", form);
  // The expected DN is encoded twice. The hidden field already holds cn%3D, and the browser
  // encodes its percent sign when it posts the form, which gives cn%253D. The add case has no
  // entry, so its fields start from the DN alone: "New One" with the typed text after it.
  struct Case {
    const char* mode;
    int options;
    bool entry;
    const char* field;
    std::vector<std::string> posted;  // parts of the posted body
  } cases[] = {
      {"edit", PELK_DISP_EDITING, true, "replace_cn",
       {"changetype=modify", "changed_cn=true", "changed_sn=false", "replace_1_cn=Jay+Smith+typed",
        "dn=cn%253D%2522Smith%252C%2520J%2522"}},
      {"add", PELK_DISP_EDITING | PELK_DISP_ADDING, false, "add_cn", {"changetype=add", "add_cn=New+One+typed"}},
  };
  LDAPMessage* smith = Entry("(sn=Smith)");
  for (const Case& c : cases) {
    std::string dn = c.entry ? smith_ : "cn=New One, ou=People, " + g_dir->suffix;
    std::string page = Page(PELK_KIND_DISPLAY, c.options, c.entry ? smith : nullptr, dn);
    std::string file = root_ + "/" + c.mode + ".html";
    WriteFile(file, page);
    std::string field = c.field;
    if (std::string(c.mode) == "edit") field = "replace_1_cn";  // the second value, "Jay Smith"
    // The time limit keeps a hanging browser from blocking the test run. Error output is joined to
    // the normal output so that a Python failure shows up in the messages of the checks below.
    std::string out = ks::testing::RunCommand(
        "timeout 120 /usr/bin/python3 " + ks::testing::ShellQuote(ks::testing::SourceDir() +
                                                               "/gateway/testdata/form_driver.py") +
        " " + ks::testing::ShellQuote(file) + " " + c.mode + " " + field + " 2>&1");
    EXPECT_NE(out.find("\"console\": []"), std::string::npos) << c.mode << "\n" << out;
    EXPECT_NE(out.find("\"console_after\": []"), std::string::npos) << c.mode << "\n" << out;
    EXPECT_NE(out.find("\"closePrompt\": \"Discard Changes?\""), std::string::npos) << c.mode << "\n" << out;
    EXPECT_NE(out.find("\"stillOpen\": true"), std::string::npos) << c.mode << "\n" << out;
    EXPECT_NE(out.find("\"changesMade\": 1"), std::string::npos) << c.mode << "\n" << out;
    // Only the edit page has "changed_" fields, so there is no such state to check in the add
    // case.
    if (std::string(c.mode) == "edit") {
      EXPECT_NE(out.find("\"changed\": \"true\""), std::string::npos) << out;
    }
    EXPECT_NE(out.find("\"path\": \"/bin/user/admin/bin/domodify.cgi\""), std::string::npos) << out;
    for (const std::string& part : c.posted) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
}

// Two lowercase digits per byte, so "a" becomes 61. The byte is unsigned because shifting a
// negative char would give a bad index for values above 127. In hex, a hostile value can't end the
// checker's own string or script.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Writes a JavaScript array literal, such as ['61',] for the single value "a". The comma after the
// last item is allowed there, and an empty list gives [].
std::string HexList(const std::vector<std::string>& list) {
  std::string s = "[";
  for (const std::string& v : list) s += "'" + Hex(v) + "',";
  return s + "]";
}

// Hostile values on display, edit and add pages and in the buttons: no
// dialog opens, the DOM holds only what the page writes, no link runs
// script, the values are shown and held as they are, and the rename button
// hands the RDN value to its script as text.
TEST_F(Engine, HostileValuesInTheBrowser) {
  std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  LDAPMessage* hostile = Entry("(sn=Hostile)");
  LDAPMessage* longdn = Entry("(sn=Long)");
  ASSERT_NE(hostile, nullptr);
  ASSERT_NE(longdn, nullptr);
  // Copies the DN into a string, so that the library's buffer can be freed at once.
  auto dn_of = [&](LDAPMessage* e) {
    char* d = ldap_get_dn(ld_, e);
    std::string s = d ? d : "";
    if (d) ldap_memfree(d);
    return s;
  };
  // The 0 keeps the attribute types in the parts, so the value starts after the first equals sign.
  // If there is none, find returns npos, adding 1 wraps to 0, and the whole text is returned.
  // Escapes stay as they are in the DN.
  auto rdn_value = [](const std::string& dn) {
    char** parts = ldap_explode_dn(dn.c_str(), 0);
    std::string first = parts && parts[0] ? parts[0] : dn;
    if (parts) ldap_value_free(parts);
    return first.substr(first.find('=') + 1);
  };
  // The cn values in plain form, with a single backslash. The value expected from the rename
  // button is taken from the DN instead and may hold the escape.
  std::vector<std::string> cns = {"O'Brien \\ x"};
  for (const char* v : kHostileValues) cns.push_back(v);
  struct Case {
    const char* name;
    int options;
    LDAPMessage* entry;
    std::string dn;                  // "" the entry's own
    std::vector<std::string> fields;  // values fields must hold
    std::vector<std::string> texts;   // texts the page must show
    std::string rename;              // the value renameEntry must get ("" no button)
  };
  std::string hostile_dn = dn_of(hostile);
  // Edit pages are checked through what their fields hold, and the display page through its
  // visible text. That is why the same values are listed once for each use.
  std::vector<std::string> edit_fields = cns;
  edit_fields.insert(edit_fields.end(), {kHostileMail, kHostileUri, kHostileValues[2]});
  std::vector<std::string> display_texts = cns;
  display_texts.insert(display_texts.end(), {kHostileMail, kHostileUri});
  // The add case has no entry, so its hostile text sits in the DN passed in, with a closing script
  // tag and quotes in the RDN. The two long cases check that a value of 220 characters comes
  // through complete.
  std::vector<Case> cases = {
      {"display", 0, hostile, "", {}, display_texts, ""},
      {"edit", PELK_DISP_EDITING, hostile, "", edit_fields, {}, rdn_value(hostile_dn)},
      {"add", PELK_DISP_EDITING | PELK_DISP_ADDING, nullptr,
       "cn=</script><b>\"x\"</b> O'Brien, ou=People, " + g_dir->suffix, {}, {}, ""},
      {"long display", 0, longdn, "", {kLongCn}, {kLongCn}, ""},
      {"long edit", PELK_DISP_EDITING, longdn, "", {kLongCn}, {}, rdn_value(dn_of(longdn))},
  };
  for (Case& c : cases) {
    // The checker lists the elements, attributes and handler calls a page may have and reports
    // anything beyond them, so it needs no knowledge of how a value might break out. It expects
    // three scripts: the one in the template's head, the engine's and the checker itself. Text
    // area values lose one trailing line break before they are compared.
    std::string checker =
        "<PRE ID=\"result\"></PRE>\n<SCRIPT>\n"
        "function unhex(h) { var b = new Uint8Array(h.length / 2);\n"
        "  for (var i = 0; i < b.length; ++i) b[i] = parseInt(h.substr(2 * i, 2), 16);\n"
        "  return new TextDecoder().decode(b); }\n"
        "var bad = [];\n"
        "var tags = {HTML:1, HEAD:1, TITLE:1, BODY:1, SCRIPT:1, FORM:1, INPUT:1, A:1, BR:1, PRE:1, TEXTAREA:1};\n"
        "var attrs = {type:1, name:1, value:1, size:1, href:1, onclick:1, onchange:1, onfocus:1, method:1,\n"
        "  action:1, target:1, language:1, id:1, rows:1, cols:1, 'accept-charset':1};\n"
        "var handlers = /^(if \\(ok\\(\\)\\) )?(aChg|aFoc|submitModify|renameEntry|EditEntryAs|authOrEdit|"
        "DNEdit|closeIfOK|top\\.close)\\(/;\n"
        "var all = document.getElementsByTagName('*'), held = [], scripts = 0;\n"
        "for (var i = 0; i < all.length; ++i) { var e = all[i];\n"
        "  if (!tags[e.tagName]) bad.push('element ' + e.tagName);\n"
        "  if (e.tagName == 'SCRIPT') ++scripts;\n"
        "  for (var k = 0; k < e.attributes.length; ++k) { var a = e.attributes[k];\n"
        "    if (!attrs[a.name]) bad.push('attribute ' + a.name);\n"
        "    if (/^on/.test(a.name) && !handlers.test(a.value)) bad.push('handler ' + a.value); }\n"
        "  if (e.tagName == 'A' && /^\\s*javascript:/i.test(e.getAttribute('href'))) bad.push('link');\n"
        "  if (e.tagName == 'INPUT' && e.type != 'button') held.push(e.getAttribute('value'));\n"
        "  if (e.tagName == 'TEXTAREA') held.push(e.value.replace(/\\n$/, '')); }\n"
        "if (scripts != 3) bad.push('scripts ' + scripts);\n"
        "if (document.images.length) bad.push('images');\n"
        "if (typeof window.pwned != 'undefined') bad.push('pwned');\n"
        "if (dialogs) bad.push('dialogs ' + dialogs);\n"
        "var text = document.body.textContent;\n" +
        std::string("") + "" +
        "";
    // The expected values go into the page as hex and are decoded there, then compared with the
    // field values and the visible text.
    checker += "var fields = " + HexList(c.fields) + ", texts = " + HexList(c.texts) + ";\n";
    checker +=
        "fields.forEach(function (h) { var v = unhex(h); if (held.indexOf(v) < 0) bad.push('field ' + "
        "JSON.stringify(v)); });\n"
        "texts.forEach(function (h) { var v = unhex(h); if (text.indexOf(v) < 0) bad.push('text ' + "
        "JSON.stringify(v)); });\n";
    if (!c.rename.empty()) {
      // Replaces the page's renameEntry with one that records its third argument, then clicks the
      // button. This tests the value after the browser has undone both the HTML and the script
      // escaping. It has to run before the verdict is written.
      checker += "var renamed = null; window.renameEntry = function (t, m, v) { renamed = v; };\n"
                 "var rb = document.querySelector('input[value=Rename]');\n"
                 "if (rb) rb.click(); else bad.push('no rename button');\n"
                 "if (renamed !== unhex('" + Hex(c.rename) + "')) bad.push('rename ' + JSON.stringify(renamed));\n";
    }
    // The verdict is the last statement, so a checker that stops on an error leaves the result
    // empty and the test fails.
    checker += "document.getElementById('result').textContent = bad.length ? 'FAIL ' + bad.join('; ') : 'ALL-OK';\n"
               "</SCRIPT>\n</BODY></HTML>\n";
    // The dialog functions are replaced in the head, before any entry value is parsed, so that a
    // dialog opened by an injected script is counted. The checker stands after the end of the
    // entry part and so runs when the form is complete.
    const std::string tmpl =
        "<HTML><HEAD><TITLE>page</TITLE><SCRIPT>var dialogs = 0;\n"
        "window.alert = window.confirm = window.prompt = function () { ++dialogs; return false; };</SCRIPT>\n"
        "</HEAD><BODY>\n<!-- DS_ENTRYBEGIN -->\n<!-- DS_BEGIN_ENTRYFORM -->\n"
        "<!-- DS_ATTRIBUTE \"attr=cn\" -->\n<!-- DS_ATTRIBUTE \"attr=mail\" \"syntax=mail\" -->\n"
        "<!-- DS_ATTRIBUTE \"attr=labeledURI\" \"syntax=url\" -->\n"
        "<!-- DS_ATTRIBUTE \"attr=description\" \"syntax=mls\" -->\n"
        "<!-- DS_ATTRIBUTE \"attr=seeAlso\" \"syntax=dn\" -->\n"
        "<!-- DS_ATTRIBUTE \"attr=dn\" \"syntax=dn\" \"options=nolink\" \"dncomponents=0\" -->\n"
        "<!-- DS_EDITBUTTON -->\n<!-- DS_RENAMEBUTTON \"template=person\" -->\n"
        "<!-- DS_EDITASBUTTON \"template=person\" -->\n<!-- DS_DELETEBUTTON -->\n"
        "<!-- DS_DNEDITBUTTON \"attr=seeAlso\" -->\n<!-- DS_SAVEBUTTON \"checksubmit=ok()\" -->\n"
        "<!-- DS_CLOSEBUTTON -->\n<!-- DS_END_ENTRYFORM -->\n<!-- DS_ENTRYEND -->\n" + checker;
    // The same text goes under the three names so that the options alone decide the kind of page.
    // It is written again for each case because the checker holds that case's expected values.
    for (const char* kind : {"display-", "edit-", "add-"}) Template(std::string(kind) + "person.html", tmpl);
    std::string page = Page(PELK_KIND_DISPLAY, c.options, c.entry, c.dn);
    std::string file = root_ + "/hostile.html";
    WriteFile(file, page);
    std::string dom = DumpDom(browser, file);
    // On failure only the text from the result element on is printed, as a full page with the long
    // values would bury the verdict.
    size_t at = dom.find("<pre id=\"result\">");
    EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos)
        << c.name << "\n" << (at == std::string::npos ? dom : dom.substr(at, 3000));
  }
}

// Every directive of the engine on display, edit and add pages, with LDAP
// v2 and with "international Y" in French, against golden pages
// (gateway/testdata/engine_golden.txt; KS_UPDATE_GOLDEN=1 writes it anew).
TEST_F(Engine, GoldenPages) {
  // Only the display file is written; the edit and add pages fall back to it, so the three kinds
  // of page show the same directives side by side. DS_POSTEDVALUE stands both in the header and in
  // the entry part.
  Template("display-person.html",
           "<HTML><HEAD><TITLE>golden</TITLE></HEAD><BODY>\n<!-- DS_SORTENTRIES \"attr=sn\" -->\n"
           "<!-- DS_POSTEDVALUE \"name=q\" -->\n<!-- DS_ENTRYBEGIN -->\n<!-- DS_EMIT_BASE_HREF -->\n"
           "<!-- DS_BEGIN_DNSEARCHFORM -->\n<!-- DS_END_DNSEARCHFORM -->\n<!-- DS_BEGIN_ENTRYFORM -->\n"
           "<!-- DS_ATTRIBUTE \"attr=cn\" \"options=sort\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=cn\" \"options=langtag,lang\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=cn\" \"options=langinfo\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=mail\" \"syntax=mail\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=telephoneNumber\" \"syntax=tel\" \"numfields=+1\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=postalAddress\" \"syntax=mls\" \"type=textarea\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=labeledURI\" \"syntax=url\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=seeAlso\" \"syntax=dn\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=manager\" \"syntax=dn\" \"options=dnpicker\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=preferredLanguage\" -->\n"
           "<!-- DS_ATTRIBUTE \"attr=description\" \"type=textarea\" -->\n"
           "<!-- DS_ATTRVAL_SET \"attr=title\" \"set=titles\" \"type=radio\" \"prefix=<P>\" \"suffix=</P>\" -->\n"
           "<!-- DS_EDITBUTTON -->\n<!-- DS_DELETEBUTTON -->\n<!-- DS_RENAMEBUTTON \"template=person\" -->\n"
           "<!-- DS_EDITASBUTTON \"template=full\" -->\n<!-- DS_SAVEBUTTON -->\n<!-- DS_POSTEDVALUE \"name=q\" -->\n"
           "<!-- DS_HELPBUTTON \"topic=person\" -->\n<!-- DS_CLOSEBUTTON -->\n<!-- DS_OBJECTCLASS -->\n"
           "<!-- DS_NEWPASSWORD -->\n<!-- DS_CONFIRM_NEWPASSWORD -->\n<!-- DS_OLDPASSWORD -->\n"
           "<!-- DS_DNATTR -->\n<!-- DS_DNDESC -->\n<!-- DS_DNEDITBUTTON \"attr=seeAlso\" -->\n"
           "<!-- DS_AVAEDITBUTTON \"attr=manager\" -->\n<!-- DS_VIEW_SWITCHER -->\n<!-- DS_LANGUAGEPOPUP -->\n"
           "<!-- DS_LANGUAGETABLES -->\n<!-- DS_RUNCOMMAND \"echo command output\" -->\n"
           "<!-- DS_END_ENTRYFORM -->\n<!-- DS_ENTRYEND -->\n<!-- DS_SEARCHDESC -->\n"
           "<!-- DS_HELPBUTTON \"topic=trailer\" -->\n</BODY></HTML>\n");
  ::setenv("SCRIPT_NAME", "/ds/lang/edit.cgi", 1);
  Ctx().posted = true;
  // Holds angle brackets and quotes, so the golden pages also record how a posted value is
  // escaped.
  Ctx().posted_vars = {"q=<posted \"value\">"};
  // The list is built from its end, because each view points to the next: person comes first and
  // full second, matching the count of 2 in the set.
  pelktmplsetview full{const_cast<char*>("Full"), const_cast<char*>("full"),
                       const_cast<char*>("/ds/full?dn=--dn--"), nullptr};
  pelktmplsetview person{const_cast<char*>("Person <short>"), const_cast<char*>("person"), nullptr, &full};
  pelktmplset set{const_cast<char*>("people"), &person, 2, nullptr};
  conf_.gc_tmplsets = &set;
  // Three parallel arrays: index 0 is "Boss" with "Title: " and " (1)", index 1 is "Worker" with
  // "Title: " and " (2)". The count of 2 given to titles has to match their length.
  char* tv[] = {const_cast<char*>("Boss"), const_cast<char*>("Worker")};
  char* tp[] = {const_cast<char*>("Title: "), const_cast<char*>("Title: ")};
  char* ts[] = {const_cast<char*>(" (1)"), const_cast<char*>(" (2)")};
  pelkattrvset titles{const_cast<char*>("titles"), 2, tv, tp, ts, nullptr};
  conf_.gc_attrvsets = &titles;
  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("French"), 2, 1, nullptr};
  struct Mode {
    const char* name;
    int version, international;
  } modes[] = {{"v2", 2, 0}, {"international fr", 3, 1}};
  std::vector<std::pair<std::string, std::string>> outputs;
  // Fetched once and used for both modes. The connection itself stays at version 3, and only the
  // engine's settings change in the loop.
  LDAPMessage* gold = Entry("(uid=gold)");
  for (const Mode& m : modes) {
    conf_.gc_ldapversion = m.version;
    conf_.gc_international = m.international;
    conf_.gc_currentlang = m.international ? &fr : nullptr;
    // Each page gets a label such as "v2 / display". Two modes with three pages give six outputs,
    // collected in a fixed order.
    outputs.emplace_back(std::string(m.name) + " / display", Page(PELK_KIND_DISPLAY, 0, gold, ""));
    outputs.emplace_back(std::string(m.name) + " / edit", Page(PELK_KIND_DISPLAY, PELK_DISP_EDITING, gold, ""));
    outputs.emplace_back(std::string(m.name) + " / add",
                         Page(PELK_KIND_DISPLAY, PELK_DISP_EDITING | PELK_DISP_ADDING, nullptr,
                              "cn=New Person, ou=People, " + g_dir->suffix));
  }
  // These fields point at local variables of this test, so they are cleared before those go out of
  // scope.
  conf_.gc_tmplsets = nullptr;
  conf_.gc_attrvsets = nullptr;
  conf_.gc_currentlang = nullptr;
  ::unsetenv("SCRIPT_NAME");
  GoldenFile(KS_SOURCE_DIR "/gateway/testdata/engine_golden.txt").Compare(outputs);
}

// Runs the two search entry points against a filter list and search preferences held in memory.
// The list template is named after the search object "People", and its <LI> marks a result shown
// as a list.
TEST_F(Engine, Searches) {
  Template("list-People.html",
           "<!-- DS_ENTRYBEGIN -->\n<LI>\n<!-- DS_ATTRIBUTE \"attr=cn\" -->\n<!-- DS_ENTRYEND -->\n"
           "<!-- DS_SEARCHDESC -->\n");
  // A line holds a pattern, the word delimiters, a filter and its description; the last line has
  // no pattern and is a second filter for the one above it. "Abe A" isn't all digits, so it takes
  // the ".*" group. The extra closing bracket pairs with the one left open in the preferences:
  // together they make (&(objectClass=person)(cn=Abe A)).
  const char filters[] =
      "\"people\"\n"
      "\"^[0-9]+$\" \" \" \"(telephoneNumber=*%v))\" \"phone number ends with\"\n"
      "\".*\" \" \" \"(cn=%v))\" \"name is\"\n"
      "                 \"(sn~=%v))\" \"surname sounds like\"\n";
  // Two search objects. "People" uses the filter tag "people" defined above, while "Nothing" names
  // a tag that the filter list lacks, which is the case that ends the program below.
  const char prefs[] =
      "Version 1\n"
      "\"People\"\n\"\"\n\"Search For:\"\n\"(&(objectClass=person)\"\n\"people\"\n\"cn\" \"\"\n\"subtree\"\n"
      "\"Common Name\" \"cn\" \"11\" \"\" \"\"\nEND\n"
      "\"exactly matches\" \"(%a=%v))\"\n\"begins with\" \"(%a=%v*))\"\nEND\n"
      "\"Nothing\"\n\"\"\n\"Search For:\"\n\"(&(objectClass=person)\"\n\"no-such-tag\"\n\"cn\" \"\"\n\"subtree\"\n"
      "\"Name\" \"cn\" \"1\" \"\" \"\"\nEND\n\"is\" \"(%a=%v))\"\nEND\n";
  // The size minus one leaves out the terminating null, which isn't part of the text.
  LDAPFiltDesc* lfd = ldap_init_getfilter_buf(filters, sizeof filters - 1);
  ASSERT_NE(lfd, nullptr);
  ldap_searchobj* list = nullptr;
  ASSERT_EQ(ldap_init_searchprefs_buf(prefs, sizeof prefs - 1, &list), 0);
  // Both pointers lead into the one list, so they are valid only until it is freed at the end.
  ldap_searchobj* people = list;
  ldap_searchobj* nothing = list->so_next;
  const std::string base = "ou=People, " + g_dir->suffix;
  // "Zed" shows the step from one filter to the next: no cn equals it, as the entry has "Zed Z",
  // so the surname filter is tried and finds the entry. When nothing matches at all, the sentence
  // names the last filter tried.
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      // One entry by the first filter: its entry page.
      {"Abe A", {"Abe A", "abe"}},
      // No entry by name; the approximate filter finds one, and its result
      // is a list.
      {"Zed", {"<LI>\nZed Z", "One entry was found. Entries that match your search:surname sounds like &#39;Zed&#39;"}},
      {"nobody", {"No entries were found. Entries that match your search:surname sounds like &#39;nobody&#39;"}},
  };
  for (const Case& c : cases) {
    out_.clear();
    pelk_smart_search(ld_, people, lfd, base.c_str(), c.value, 0);
    for (const std::string& w : c.want) EXPECT_NE(out_.find(w), std::string::npos) << c.value << "\n" << out_;
  }
  out_.clear();
  EXPECT_TRUE(Ends([&] { pelk_smart_search(ld_, nothing, lfd, base.c_str(), "x", 0); }));
  // The search object's name must be on the page even though the search ended the program.
  EXPECT_NE(out_.find("Nothing"), std::string::npos) << out_;

  // The search form's attribute and match.
  out_.clear();
  // Takes the first attribute, cn, and the second match, "begins with". With the object's prefix
  // the filter becomes (&(objectClass=person)(cn=Jay*)), which Smith meets through the second cn
  // value. PELK_DISP_LIST keeps the single match a list, and both cn values are shown.
  pelk_complex_search(ld_, people, people->so_salist, people->so_smlist->sm_next, base.c_str(), LDAP_SCOPE_SUBTREE,
                      "Jay", PELK_DISP_LIST);
  EXPECT_NE(out_.find("<LI>\nSmith, J<BR>\nJay Smith"), std::string::npos) << out_;
  EXPECT_NE(out_.find("One entry was found. Entries that match your search:Common Name begins with &#39;Jay&#39;"),
            std::string::npos)
      << out_;
  ldap_free_searchprefs(list);
  ldap_getfilter_free(lfd);
}

}  // namespace
}  // namespace ks::gateway::testing
