// The form-field writers and the syntax handlers: field counts and sizes
// by table, and the output of every syntax on display, edit and add pages
// against golden files (gateway/testdata/syntax_golden.txt; set
// KS_UPDATE_GOLDEN=1 to write it anew, then read the difference).
#include "gateway/pelk_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

// Arguments as the template parser hands them over ("name=value").
class Args {
 public:
  // The constructor copies the strings first and takes pointers to them afterwards in a second
  // pass. Once texts_ is filled it never grows again, so the pointers in ptrs_ stay good for the
  // life of the object. The closing null follows the argv convention and is not counted by argc().
  Args(std::initializer_list<std::string> list) : texts_(list) {
    for (std::string& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// Attribute values as a null-terminated array of char*, the shape the writers take. The strings
// belong to this object, so it must outlive the call that reads them.
class Values {
 public:
  Values(std::initializer_list<std::string> list) : texts_(list) {
    for (std::string& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  // An empty list gives a null pointer, not an array holding just the terminator, so a test can
  // stand for an attribute that has no values at all.
  char** get() { return texts_.empty() ? nullptr : ptrs_.data(); }
  int count() const { return static_cast<int>(texts_.size()); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// Fixture for the writers and handlers. Tests read what was written from out_, which goes on
// collecting until a test clears it. The time zone is fixed to UTC, with tzset() after each change
// of TZ so that the C library takes it up; the expected time texts depend on it.
class Fields : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ::setenv("SERVER_URL", "http://gw.example:8080", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The configuration fields are plain char*, hence the casts. The literals behind them must not
    // be written to.
    conf_.gc_urlpfxmain = const_cast<char*>("/ds/");
    conf_.gc_ldapserver = const_cast<char*>("ldap.example");
    conf_.gc_ldapport = 389;
    conf_.gc_ldapversion = 3;
    conf_.gc_nbsp = const_cast<char*>("&nbsp;");
    gc = &conf_;
  }
  void TearDown() override {
    // gc points into this fixture object, which is destroyed after each test, so the pointer is
    // cleared before that memory goes away.
    gc = nullptr;
    ::unsetenv("TZ");
    ::tzset();
    GatewayTest::TearDown();
  }
  pelkconfig conf_{};
};

// The result is never less than the number of values, nor less than 1, so no value is lost and an
// empty attribute still gets a field. "+1" with 3 values gives 4, ">5" with 2 gives 5, and a plain
// "2" with 5 values stays 5. Text that is no number adds nothing: "+junk" with 2 values gives 2.
TEST_F(Fields, NumberOfFields) {
  struct Case {
    const char* numfields;  // null: no argument
    int count, want;
  } cases[] = {
      {nullptr, 0, 1}, {nullptr, 3, 3}, {"+1", 3, 4}, {" 2", 0, 2}, {">5", 2, 5},   {">1", 3, 3},
      {"4", 1, 4},     {"0", 0, 1},     {"2", 5, 5},  {"-3", 2, 2}, {"junk", 0, 1}, {"+junk", 2, 2},
  };
  for (const Case& c : cases) {
    // Both branches are temporaries, so args is built in place with no copy. That matters because
    // a copied Args would hold pointers into the strings of its source.
    Args args = c.numfields ? Args{std::string("numfields=") + c.numfields} : Args{};
    EXPECT_EQ(pelk_numfields(args.argc(), args.argv(), c.count), c.want)
        << (c.numfields ? c.numfields : "(none)") << " " << c.count;
  }
}

// The default width is the longest value plus one: "abcdef" gives 7. "+3" adds to that, so "abcd"
// gives 4 + 1 + 3 = 8, and a leading space counts as the plus sign. ">20" is a minimum, and "cols"
// wins over "size". Without values the width is 0, and "+3" leaves it so, but ">20" still gives
// 20. Rows follow the same forms, starting from the number of values.
TEST_F(Fields, WidthAndRows) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> values;
    int cols, rows;
  } cases[] = {
      {{}, {"abc", "abcdef"}, 7, 2},
      {{}, {}, 0, 0},
      {{"size=12"}, {"abc"}, 12, 1},
      {{"cols=9", "size=12"}, {"abc"}, 9, 1},
      {{"size=+3"}, {"abcd"}, 8, 1},
      {{"size= 3"}, {"abcd"}, 8, 1},
      {{"size=>20"}, {"abcd"}, 20, 1},
      {{"size=>2"}, {"abcd"}, 5, 1},
      {{"size=>20"}, {}, 20, 0},
      {{"size=+3"}, {}, 0, 0},
      {{"rows=+2"}, {"a", "b"}, 2, 4},
      {{"rows=>5"}, {"a", "b"}, 2, 5},
      {{"rows=>1"}, {"a", "b"}, 2, 2},
      {{"rows=1"}, {"a", "b"}, 2, 1},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> vals;
    for (std::string& v : c.values) vals.push_back(v.data());
    vals.push_back(nullptr);
    // Zero is a valid result here, so both start at -1 to show up an output that was never set.
    int rows = -1, cols = -1;
    pelk_field_size(static_cast<int>(c.args.size()), argv.data(), vals.data(), static_cast<int>(c.values.size()),
                    &rows, &cols);
    std::string label = (c.args.empty() ? std::string("(none)") : c.args[0]) + " / " +
                        std::to_string(c.values.size()) + " values";
    EXPECT_EQ(cols, c.cols) << label;
    EXPECT_EQ(rows, c.rows) << label;
  }
}

// The first field has the bare name and later ones carry their index between prefix and attribute.
// SIZE=6 is the longest value, t"w<o with 5 characters, plus one, counted before escaping makes it
// longer. The extra field keeps the size but has no VALUE.
TEST_F(Fields, InputFieldsNamesAndLayout) {
  Values v{"one", "t\"w<o"};
  Args plus{"numfields=+1"};
  pelk_emit_input_fields(plus.argc(), plus.argv(), "cn", v.get(), "replace_", PELK_FIELD_TEXT,
                         PELK_FF_CHANGE | PELK_FF_FOCUS);
  EXPECT_EQ(out_,
            "<INPUT TYPE=\"text\" NAME=\"replace_cn\" SIZE=6 VALUE=\"one\" onChange=\"aChg('cn')\" "
            "onFocus=\"aFoc('cn')\">\n<BR>\n"
            "<INPUT TYPE=\"text\" NAME=\"replace_1_cn\" SIZE=6 VALUE=\"t&quot;w&lt;o\" onChange=\"aChg('cn')\" "
            "onFocus=\"aFoc('cn')\">\n<BR>\n"
            "<INPUT TYPE=\"text\" NAME=\"replace_2_cn\" SIZE=6 onChange=\"aChg('cn')\" onFocus=\"aFoc('cn')\">\n");
  // Hidden fields have no line breaks between them; the compact form has
  // no line ends.
  out_.clear();
  pelk_emit_input_fields(plus.argc(), plus.argv(), "cn", v.get(), "add_", PELK_FIELD_HIDDEN, 0);
  EXPECT_EQ(out_,
            "<INPUT TYPE=\"hidden\" NAME=\"add_cn\" SIZE=6 VALUE=\"one\">\n"
            "<INPUT TYPE=\"hidden\" NAME=\"add_1_cn\" SIZE=6 VALUE=\"t&quot;w&lt;o\">\n"
            "<INPUT TYPE=\"hidden\" NAME=\"add_2_cn\" SIZE=6>\n");
  out_.clear();
  Args none{};
  // PELK_FF_QUOTED selects the compact form: the <BR> between fields stays, but every line end is
  // dropped.
  pelk_emit_input_fields(none.argc(), none.argv(), "cn", v.get(), "add_", PELK_FIELD_TEXT,
                         PELK_FF_CHANGE | PELK_FF_QUOTED);
  EXPECT_EQ(out_,
            "<INPUT TYPE=\"text\" NAME=\"add_cn\" SIZE=6 VALUE=\"one\" onChange=\"aChg('cn')\"><BR>"
            "<INPUT TYPE=\"text\" NAME=\"add_1_cn\" SIZE=6 VALUE=\"t&quot;w&lt;o\" onChange=\"aChg('cn')\">");
  // The ntdomain syntax shows the domain only.
  out_.clear();
  // The value is cut at the colon before it is measured, so SIZE is 6 + 1 = 7 for "DOMAIN". The
  // empty prefix leaves the attribute name alone as the field name.
  Values d{"DOMAIN:user"};
  Args nt{"syntax=ntdomain"};
  pelk_emit_input_fields(nt.argc(), nt.argv(), "ntd", d.get(), "", PELK_FIELD_TEXT, 0);
  EXPECT_EQ(out_, "<INPUT TYPE=\"text\" NAME=\"ntd\" SIZE=7 VALUE=\"DOMAIN\">\n");
}

TEST_F(Fields, TextareaAndToggle) {
  // The first value holds a closing tag, which must come out escaped or it would end the textarea
  // early and spill the rest into the page.
  Values v{"a</TEXTAREA>b", "c"};
  Args rows{"rows=1", "cols=30"};
  pelk_emit_textarea(rows.argc(), rows.argv(), "description", v.get(), v.count(), "replace_", PELK_FF_CHANGE);
  // One row is written as two.
  EXPECT_EQ(out_,
            "<TEXTAREA NAME=\"replace_description\" ROWS=2 COLS=30 onChange=\"aChg('description')\">\n"
            "a&lt;/TEXTAREA&gt;b\nc\n</TEXTAREA>\n");

  // Without a "value" argument the box stands for "TRUE", compared by the rules of the syntax:
  // "true" matches under cis but not under ces. One match among several values is enough. An empty
  // "value=" matches an attribute without values, while no argument at all does not.
  struct Case {
    std::vector<std::string> values;
    std::string value_arg;  // "-" none
    const char* syntax;
    bool checked;
  } cases[] = {
      {{"true"}, "-", "cis", true},   {{"true"}, "-", "ces", false}, {{"x", "TRUE"}, "-", "ces", true},
      {{}, "value=", "cis", true},    {{}, "-", "cis", false},       {{"no"}, "value=yes", "cis", false},
  };
  for (Case& c : cases) {
    out_.clear();
    std::vector<char*> vals;
    for (std::string& s : c.values) vals.push_back(s.data());
    vals.push_back(nullptr);
    std::string arg = c.value_arg;
    // The array holds the text even when it is the "-" marker; pai_argc of 0 is what keeps it from
    // being read as an argument.
    char* argv[] = {arg.data(), nullptr};
    pelkattrinfo info{};
    info.pai_handler = pelk_syntax2handler(c.syntax);
    info.pai_attr = "flag";
    info.pai_argc = c.value_arg == "-" ? 0 : 1;
    info.pai_argv = argv;
    info.pai_values = c.values.empty() ? nullptr : vals.data();
    pelk_emit_toggle(&info, "replace_", PELK_FIELD_CHECKBOX);
    EXPECT_EQ(out_.find(" CHECKED") != std::string::npos, c.checked) << out_;
    // rfind from position 0 can match only at the start, so this checks that the output begins
    // with the field.
    EXPECT_EQ(out_.rfind("<INPUT TYPE=\"checkbox\" NAME=\"replace_flag\" VALUE=\"", 0), 0u) << out_;
    EXPECT_NE(out_.find(" onClick=\"aChg('flag')\">\n"), std::string::npos) << out_;
  }
}

// Lookup ignores case and must return the very same handler for "CIS" as for "cis", hence the
// comparison of pointers.
TEST_F(Fields, SyntaxTable) {
  const char* names[] = {"cis", "dn", "mail", "mls", "tel", "url", "ces", "bool", "time", "ntdomain", "ava"};
  for (const char* n : names) {
    const pelkattrhandler* h = pelk_syntax2handler(n);
    ASSERT_NE(h, nullptr) << n;
    EXPECT_STREQ(h->ph_syntax, n);
    std::string upper = n;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(pelk_syntax2handler(upper.c_str()), h);
    // Case-sensitive syntaxes order "B" before "a" by bytes.
    const char* a = "a";
    const char* b = "B";
    bool cs = std::string(n) == "url" || std::string(n) == "ces";
    // The comparison takes pointers to the char* elements, as a qsort callback does. By bytes "B"
    // (0x42) comes before "a" (0x61); with case folded it comes after, so a negative result marks
    // the case-sensitive syntaxes.
    EXPECT_EQ(h->ph_compare(&b, &a) < 0, cs) << n;
  }
  EXPECT_EQ(pelk_syntax2handler("binary"), nullptr);
  EXPECT_EQ(pelk_syntax2handler(nullptr), nullptr);
}

// One golden case: a syntax with arguments and values, on one kind of page.
struct Golden {
  // Labels the output together with the page name, for example "cis / edit".
  std::string name;
  std::string syntax;
  int type;
  unsigned long options;  // PELK_OPT_* bits besides the page's
  std::vector<std::string> args;
  std::vector<std::string> values;
};

// The values index page_names in the golden test, so the two must keep the same order.
enum Page { kDisplay, kEdit, kAdd };

// Runs one handler directly, without a template or directory entry, and returns what it wrote. The
// syntax must be one that pelk_syntax2handler knows, because the handler is used without a check.
std::string Render(Golden& g, Page page) {
  std::vector<char*> argv;
  // The syntax also goes in as an argument, since the field writers look there for it, as the
  // ntdomain case of InputFieldsNamesAndLayout shows.
  std::string syn = "syntax=" + g.syntax;
  argv.push_back(syn.data());
  for (std::string& a : g.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> vals;
  for (std::string& v : g.values) vals.push_back(v.data());
  vals.push_back(nullptr);
  pelkattrinfo info{};
  info.pai_handler = pelk_syntax2handler(g.syntax.c_str());
  info.pai_attr = "attr";
  // The closing null is in the vector but is not an argument.
  info.pai_argc = static_cast<int>(argv.size()) - 1;
  info.pai_argv = argv.data();
  info.pai_values = g.values.empty() ? nullptr : vals.data();
  info.pai_type = g.type;
  info.pai_options = g.options;
  // An add page is an editable page with one more bit, so kAdd sets both.
  if (page != kDisplay) info.pai_options |= PELK_OPT_EDITABLE;
  if (page == kAdd) info.pai_options |= PELK_OPT_ADDING;
  info.pai_dn = "uid=jdoe, ou=People, o=KestraneRoot";
  std::string out;
  auto& ctx = Ctx();
  auto saved = ctx.sink;
  // The sink holds a reference to the local string, so the old sink has to be put back before this
  // function returns; later output would otherwise go to a dead object.
  ctx.sink = [&out](std::string_view s) { out.append(s); };
  if (page == kDisplay) {
    info.pai_handler->ph_display(&info);
  } else {
    info.pai_handler->ph_edit(&info);
  }
  ctx.sink = saved;
  return out;
}

TEST_F(Fields, EverySyntaxAgainstGoldenOutput) {
  const std::string long_ava = "cn=Printer{ou=" + std::string(47, 'x') + ", o=Org";
  std::vector<Golden> cases = {
      {"cis", "cis", PELK_FIELD_TEXT, 0, {}, {"Alpha", "b<e>ta"}},
      {"cis numfields", "cis", PELK_FIELD_TEXT, 0, {"numfields=+1", "size=>10"}, {"Alpha", "beta"}},
      {"cis href", "cis", PELK_FIELD_TEXT, 0, {"href=/ds/find?v=--value--", "hrefextra=TARGET=x"}, {"a b&c"}},
      {"cis within", "cis", PELK_FIELD_TEXT, 0, {"within=<B>--value--</B>"}, {"a b&c"}},
      {"cis checkbox", "cis", PELK_FIELD_CHECKBOX, 0, {"value=beta"}, {"Alpha", "BETA"}},
      {"tel textarea", "tel", PELK_FIELD_TEXTAREA, 0, {"rows=1"}, {"+1 555 0100", "+1 555 0199"}},
      {"ces hidden", "ces", PELK_FIELD_HIDDEN, PELK_OPT_UNIQUE, {}, {"Case"}},
      {"ces password", "ces", PELK_FIELD_PASSWORD, 0, {}, {"x"}},
      {"dn", "dn", PELK_FIELD_TEXT, 0, {}, {"cn=A B, ou=People, o=K", "not a dn"}},
      {"dn dntags", "dn", PELK_FIELD_TEXT, PELK_OPT_DNTAGS, {}, {"cn=A B, ou=People, o=K"}},
      {"dn dncomponents 2", "dn", PELK_FIELD_TEXT, 0, {"dncomponents=2"}, {"cn=A B, ou=People, o=K"}},
      {"dn dncomponents 0 dntags", "dn", PELK_FIELD_TEXT, PELK_OPT_DNTAGS, {"dncomponents=0"},
       {"cn=A B, ou=People, o=K"}},
      {"dn dncomponents -1", "dn", PELK_FIELD_TEXT, 0, {"dncomponents=-1"}, {"cn=A B, ou=People, o=K"}},
      {"dn label", "dn", PELK_FIELD_TEXT, 0, {"label=Manager"}, {"cn=A B, ou=People, o=K"}},
      {"dn nolink", "dn", PELK_FIELD_TEXT, PELK_OPT_NOLINK, {}, {"cn=A B, ou=People, o=K"}},
      {"dn editor links", "dn", PELK_FIELD_TEXT, PELK_OPT_EDITLINKS, {}, {"cn=A B, ou=People, o=K"}},
      {"dn dnpicker", "dn", PELK_FIELD_TEXT, PELK_OPT_DNPICKER, {}, {"cn=A B, ou=People, o=K", "cn=C, o=K"}},
      {"mail", "mail", PELK_FIELD_TEXT, 0, {}, {"jdoe@example.com", "x\"y@example.com"}},
      {"mail nolink", "mail", PELK_FIELD_TEXT, PELK_OPT_NOLINK, {}, {"jdoe@example.com"}},
      {"mls", "mls", PELK_FIELD_TEXT, 0, {}, {"1 Main St$Springfield", "a\\24b\\5Cc$<i>"}},
      {"mls textarea", "mls", PELK_FIELD_TEXTAREA, PELK_OPT_UNIQUE, {}, {"1 Main St$Springfield", "x"}},
      {"mls textarea empty", "mls", PELK_FIELD_TEXTAREA, 0, {}, {}},
      {"url", "url", PELK_FIELD_TEXT, 0, {}, {"http://example.com/ Example site", "HTTPS://example.com/a?b=1&c=2",
                                               "ftp://files.example/ Files", "javascript:alert(1) click"}},
      {"url nolink", "url", PELK_FIELD_TEXT, PELK_OPT_NOLINK, {}, {"http://example.com/ Example site"}},
      {"bool radio", "bool", PELK_FIELD_RADIO, 0, {}, {"TRUE"}},
      {"bool checkbox false", "bool", PELK_FIELD_CHECKBOX, 0, {"true=Yes", "false=No"}, {"false"}},
      {"bool checkbox true", "bool", PELK_FIELD_CHECKBOX, 0, {}, {"TRUE"}},
      {"bool text", "bool", PELK_FIELD_TEXT, 0, {"true=Yes", "false=No"}, {"true"}},
      {"bool none", "bool", PELK_FIELD_RADIO, 0, {}, {}},
      {"time", "time", PELK_FIELD_TEXT, 0, {}, {"20250101120000Z", "491231235959Z", "500101000000Z", "bad"}},
      {"time dateonly", "time", PELK_FIELD_TEXT, PELK_OPT_DATEONLY, {}, {"20240229103000.5+0130"}},
      {"ntdomain", "ntdomain", PELK_FIELD_TEXT, 0, {}, {"DOMAIN:user", "plain"}},
      {"ava", "ava", PELK_FIELD_TEXT, 0, {}, {"cn=Printer{ou=Devices, o=K", long_ava}},
      {"ava nolink", "ava", PELK_FIELD_TEXT, PELK_OPT_NOLINK, {}, {"cn=Printer{ou=Devices, o=K"}},
  };
  const char* page_names[] = {"display", "edit", "add"};
  std::vector<std::pair<std::string, std::string>> outputs;
  for (Golden& g : cases) {
    // Each case runs on all three pages, even where its options matter on one kind only, so a
    // change that leaks into another page shows up as well.
    for (Page page : {kDisplay, kEdit, kAdd}) outputs.emplace_back(g.name + " / " + page_names[page], Render(g, page));
  }
  // The path is joined from adjacent literals, so KS_SOURCE_DIR must be defined as a string
  // literal.
  GoldenFile(KS_SOURCE_DIR "/gateway/testdata/syntax_golden.txt").Compare(outputs);
}

TEST_F(Fields, SyntaxEdgeCases) {
  // An AVA whose friendly form is 50 characters shows 41 and "...".
  Golden ava{"", "ava", PELK_FIELD_TEXT, PELK_OPT_NOLINK | 0, {"href=#"}, {"cn=" + std::string(50, 'y')}};
  std::string out = Render(ava, kDisplay);
  // The leading ">" and the trailing dots pin the run to exactly 41 characters. The link comes
  // from the "href" argument and is written even though PELK_OPT_NOLINK is set.
  EXPECT_NE(out.find(">" + std::string(41, 'y') + "...</A>"), std::string::npos) << out;
  // A multi-line value with "$" is two lines on display pages and one
  // field value with a line end on edit pages.
  Golden mls{"", "mls", PELK_FIELD_TEXTAREA, 0, {}, {"one$two"}};
  EXPECT_EQ(Render(mls, kDisplay), "one<BR>\ntwo");
  EXPECT_NE(Render(mls, kEdit).find(">\none\ntwo\n</TEXTAREA>"), std::string::npos);
  // A 13-character time ending in Z is the ctime text without a line end.
  Golden t{"", "time", PELK_FIELD_TEXT, 0, {}, {"700101000000Z"}};
  // The two-digit year 70 is read as 1970. The two spaces before the 1 are the padding ctime gives
  // a one-digit day, and the clock time is right only because SetUp chose UTC.
  EXPECT_EQ(Render(t, kDisplay), "Thu Jan  1 00:00:00 1970");
  // The same value again: PELK_OPT_DATEONLY takes the clock time out of the middle and keeps the
  // year.
  t.options = PELK_OPT_DATEONLY;
  EXPECT_EQ(Render(t, kDisplay), "Thu Jan  1 1970");
}

}  // namespace
}  // namespace ks::gateway::testing
