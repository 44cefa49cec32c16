/*
 * Tests how template lines and files turn into page output. SetUp builds template and
 * configuration directories under the private root and points the global gc at conf_; a test then
 * passes single lines to Parse or a file name to Render. What the library writes is captured in
 * out_, and Parse appends directives left to the caller to the same string, so one comparison
 * checks both content and order. Conditional state lives in the library and outlasts a line or a
 * file, so groups of lines that must not affect each other need a Reset between them.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

class TemplateTest : public GatewayTest {
 protected:
  pelkconfig conf_{};
  std::string html_, config_;

  void SetUp() override {
    GatewayTest::SetUp();
    // The trailing slash matters, because file names are appended to these strings directly.
    html_ = root_ + "/html/";
    config_ = root_ + "/config/";
    ASSERT_EQ(::mkdir(html_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
    conf_ = pelkconfig{};
    // conf_ borrows the character buffers of html_ and config_. Changing either string after this
    // point could leave gc with a dangling pointer.
    conf_.gc_tmpldir = const_cast<char*>(html_.c_str());
    conf_.gc_configdir = const_cast<char*>(config_.c_str());
    conf_.gc_ClientLanguage = const_cast<char*>("");
    // Set after the base SetUp, which runs Reset; the Conditionals test likewise sets gc again
    // after each Reset.
    gc = &conf_;
  }
  void TearDown() override {
    // gc is global while conf_ belongs to this fixture, so the pointer is dropped before the
    // fixture is destroyed.
    gc = nullptr;
    GatewayTest::TearDown();
  }

  // Renders a template: plain lines and generic directives as the parser
  // writes them, directives for the caller as "[argc|arg|arg...]".
  std::string Render(const char* name, pelk_cond_fn cond = nullptr, void* arg = nullptr) {
    std::FILE* f = pelk_open_html_file(name, PELK_EXIT);
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    // Frees the line buffer and closes the file on every way out, including a PelkExit thrown by a
    // bad INCLUDE halfway through the file.
    struct Owned {
      std::FILE* f;
      char* buf = nullptr;
      ~Owned() {
        std::free(buf);
        std::fclose(f);
      }
    } o{f};
    size_t size = 0;
    while (pelk_next_html_line(f, &o.buf, &size)) Parse(o.buf, cond, arg);
    // Returns all output captured so far, not just this file's. A test that renders twice clears
    // out_ in between.
    return out_;
  }
  int Parse(const char* line, pelk_cond_fn cond = nullptr, void* arg = nullptr) {
    // Neither start value of argc can pass for a result: the check for 0 below proves that the
    // parser sets argc even for lines it handles itself.
    int argc = -7;
    char** argv = nullptr;
    int rc = pelk_parse_line(line, &argc, &argv, 0, cond, arg);
    // -1 means the directive is the caller's. Even without arguments argv must then be a real
    // array ending in null, since argv[0] is read for "[0]".
    if (rc == -1) {
      out_ += "[" + std::to_string(argc);
      for (int i = 0; i < argc; ++i) out_ += std::string("|") + argv[i];
      out_ += "]";
      EXPECT_EQ(argv[argc], nullptr);
    } else {
      EXPECT_EQ(argc, 0);
      EXPECT_EQ(argv, nullptr);
    }
    // Called on both paths, so it also receives the null argv of a line the parser handled.
    pelk_argv_free(argv);
    return rc;
  }
  // An error message as the error page's script writes it.
  static std::string Shown(int code) { return JsEscape(HtmlEscape(pelk_errmsg(code))); }
  // Message 254 serves as the format and message n fills it, which is how the tests expect
  // conditional errors to appear.
  std::string Msg254(int n) { return Format(pelk_msg(254), pelk_msg(n)); }
};

// Conditions for the tests: "yes" is true, anything else false.
int YesCondition(int argc, char** argv, void*) { return argc > 0 && std::strcmp(argv[0], "yes") == 0; }

// In the DS_ATTRIBUTE case only the name=value argument is percent-decoded: "label=a%20b" becomes
// "label=a b", while "plain%20c" stays as written.
TEST_F(TemplateTest, SingleLines) {
  // Long enough to show that plain text, a caller's argument and a generic directive's argument
  // all come through uncut.
  std::string long_text(3000, 'x');
  struct Case {
    std::string line, output;
    int rc;
  } cases[] = {
      {"plain text\n", "plain text\n", 0},
      {"<!--plain comment-->\n", "<!--plain comment-->\n", 0},
      // Two blanks: not a generic directive; handed over with its arguments.
      {"<!--  TITLE \"Hello\" -->\n", "[1|Hello]", -1},
      {"<!-- TITLE \"Hello\" -->\n",
       "<HEAD><TITLE>Hello</TITLE></HEAD>\n<HTML>\n<BODY " + std::string(PELK_DEFAULT_COLORS) + ">\n", 0},
      // "ELSE-->" is not the ELSE directive (whose name holds a blank).
      {"<!-- ELSE-->\n", "[0]", -1},
      {"<!-- DS_ATTRIBUTE \"attr=cn\" \"label=a%20b\" \"plain%20c\" -->\n", "[3|attr=cn|label=a b|plain%20c]", -1},
      // An escaped quote stays inside the argument, backslash and all.
      {"<!-- DS_X \"name=a\\\"b\" \"c\" -->\n", "[2|name=a\\\"b|c]", -1},
      // '>' outside an argument ends the list; an open argument is dropped.
      {"<!-- DS_X \"a\" > \"b\" -->\n", "[1|a]", -1},
      {"<!-- DS_X \"a\" \"open\n", "[1|a]", -1},
      {"<!-- DS_X \"\" -->\n", "[1|]", -1},
      {"<!-- BEGININFO \"Info\" -->\n",
       "<table border=2 width=100% cellpadding=2>\n<tr><td align=center colspan=2><b><FONT "
       "size=+1>Info</FONT></b></td></tr><td colspan=2>\n",
       0},
      {"<!-- ENDINFO -->\n", "</td></tr></table>\n<hr width=10%>\n", 0},
      {"<!-- ELEM \"50%\" -->\n", "\n<b>50%</b>", 0},
      {"<!-- INDEX -->\n", "<a href=\"index\"></a>\n", 0},
      {"<!-- ENDHTML -->\n", "</BODY></HTML>", 0},
      {"<!-- DS_GATEWAY_VERSION -->\n", "Kestrane-Directory-Gateway/Kestrane-Administrator/4.0", 0},
      // HELPBUTTON without a topic is the caller's.
      {"<!-- HELPBUTTON -->\n", "[0]", -1},
      {"<!-- PAGEHEADER \"Head\" -->\n",
       "<center><table border=2 width=100%>\n<tr><td align=center width=100%><hr size=0 width=0><FONT "
       "size=+2><b>Head</b></FONT><hr size=0 width=0></td></tr></table></center>\n",
       0},
      {long_text + "\n", long_text + "\n", 0},
      {"<!-- DS_X \"v=" + long_text + "\" -->\n", "[1|v=" + long_text + "]", -1},
      {"<!-- ELEM \"" + long_text + "\" -->\n", "\n<b>" + long_text + "</b>", 0},
  };
  for (const auto& c : cases) {
    out_.clear();
    EXPECT_EQ(Parse(c.line.c_str()), c.rc) << c.line;
    EXPECT_EQ(out_, c.output) << c.line;
  }
}

TEST_F(TemplateTest, SubmitBarsAndBody) {
  Parse("<!-- SUBMIT -->\n");
  EXPECT_EQ(out_, "<center><table border=2 width=100%><tr><td width=50% align=center><input type=submit value=\"" +
                      std::string(pelk_msg(243)) +
                      "\"></td>\n<td width=50% align=center><input type=reset value=\"" + pelk_msg(245) +
                      "\"></td>\n</tr></table></center>\n</form>\n<SCRIPT language=JavaScript>\n</SCRIPT>\n");
  out_.clear();
  // COLORS writes nothing itself. Its value is kept and appears in both BODY tags that follow,
  // ahead of any argument BODY has of its own.
  Parse("<!-- COLORS \"BGCOLOR=white\" -->\n");
  Parse("<!-- BODY -->\n");
  Parse("<!-- BODY \"onLoad=x()\" -->\n");
  EXPECT_EQ(out_, "<BODY BGCOLOR=white>\n<BODY BGCOLOR=white onLoad=x()>\n");
}

// Only the first true branch is written: in the ELIF chain "c" appears, and the later true ELIF
// and the ELSE are skipped. An IF without arguments counts as true, although YesCondition would
// answer 0 for it. Error messages appear even while the output is off, as the IF inside a false IF
// shows.
TEST_F(TemplateTest, Conditionals) {
  struct Case {
    std::vector<std::string> lines;
    std::string output;
  } cases[] = {
      {{"<!-- IF \"yes\" -->\n", "a\n", "<!-- ELSE -->\n", "b\n", "<!-- ENDIF -->\n", "c\n"}, "a\nc\n"},
      {{"<!-- IF \"no\" -->\n", "a\n", "<!-- ELSE -->\n", "b\n", "<!-- ENDIF -->\n"}, "b\n"},
      {{"<!-- IF \"!no\" -->\n", "a\n", "<!-- ENDIF -->\n"}, "a\n"},
      {{"<!-- IF -->\n", "a\n", "<!-- ENDIF -->\n"}, "a\n"},
      {{"<!-- IF \"no\" -->\n", "a\n", "<!-- ELIF \"no\" -->\n", "b\n", "<!-- ELIF \"yes\" -->\n", "c\n",
        "<!-- ELIF \"yes\" -->\n", "d\n", "<!-- ELSE -->\n", "e\n", "<!-- ENDIF -->\n"},
       "c\n"},
      // Directives for the caller are suppressed while the output is off.
      {{"<!-- IF \"no\" -->\n", "<!-- DS_X \"a\" -->\n", "<!-- ENDIF -->\n"}, ""},
      // IF inside IF: the message, and the outer state unchanged.
      {{"<!-- IF \"no\" -->\n", "<!-- IF \"yes\" -->\n", "a\n", "<!-- ELSE -->\n", "b\n", "<!-- ENDIF -->\n"},
       Msg254(248) + "b\n"},
      // ENDIF without IF: the message, and the output on again.
      {{"<!-- ENDIF -->\n", "a\n"}, Msg254(253) + "a\n"},
      {{"<!-- ELSE -->\n", "<!-- ELIF \"yes\" -->\n", "a\n"}, Msg254(249) + Msg254(251) + "a\n"},
      {{"<!-- IF \"yes\" -->\n", "<!-- ELSE -->\n", "<!-- ELSE -->\n", "<!-- ELIF \"yes\" -->\n", "b\n",
        "<!-- ENDIF -->\n", "c\n"},
       Msg254(250) + Msg254(252) + "c\n"},
  };
  for (const auto& c : cases) {
    // Starts each case with no conditional open. gc and the capture are then set up again, in the
    // same order as in SetUp.
    Reset();
    gc = &conf_;
    out_.clear();
    CaptureForTest(&out_);
    for (const auto& l : c.lines) Parse(l.c_str(), YesCondition, nullptr);
    // The failure text reads the first two lines, so each case needs at least two.
    EXPECT_EQ(out_, c.output) << c.lines[0] << c.lines[1];
  }
}

TEST_F(TemplateTest, ConditionSeesArgumentsWithoutBang) {
  struct Seen {
    std::vector<std::string> args;
  } seen;
  // Captures nothing, so that it converts to a plain function pointer; the record travels through
  // arg instead.
  auto record = [](int argc, char** argv, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    for (int i = 0; i < argc; ++i) s->args.push_back(argv[i]);
    return 0;
  };
  // The parser strips the "!" and decodes "%41" to "A" before the call, then reverses the 0
  // returned, so "in" is written.
  Parse("<!-- IF \"!PostedFormValue\" \"name=x%41\" -->\n", record, &seen);
  Parse("in\n");
  Parse("<!-- ENDIF -->\n");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"PostedFormValue", "name=xA"}));
  EXPECT_EQ(out_, "in\n");
}

TEST_F(TemplateTest, IncludesAndOpenConditionalAcrossFiles) {
  // The second include is in lower case and has no closing "-->", yet it is still expected to
  // work.
  WriteFile(html_ + "main.html",
            "top\n<!-- INCLUDE part.html -->\nmiddle\n<!-- include part.html\n<!-- ENDIF -->\n"
            "<!-- INCLUDESET both -->\n<!-- INCLUDESET nosuch -->\n<!-- INCLUDECONFIG conf.inc -->\n"
            "<!-- IF \"no\" -->\nhidden\n");
  // The last line has no line end, so the including file's next line runs straight on:
  // "lastmiddle".
  WriteFile(html_ + "part.html", "part1\n<!-- INCLUDE other.html -->\n<!-- IF \"yes\" -->\nlast");
  WriteFile(html_ + "a.html", "A\n");
  // An empty member of the set adds nothing and does not stop the set: "A" is followed by "C".
  WriteFile(html_ + "b.html", "");
  WriteFile(html_ + "c.html", "C\n");
  WriteFile(config_ + "conf.inc", "CONF\n");
  pelkincludeset set{};
  char* files[] = {const_cast<char*>("a.html"), const_cast<char*>("b.html"), const_cast<char*>("c.html")};
  // Differs in case from the "both" in the template, so the set must be found regardless of case.
  // The unknown "nosuch" goes to the caller as "[0]".
  set.pi_name = const_cast<char*>("Both");
  set.pi_count = 3;
  set.pi_filenames = files;
  conf_.gc_includesets = &set;
  // Lines of an included file are not examined for inclusion: its INCLUDE
  // reaches the caller as a directive line. Its IF stays open into the
  // including file, so the second copy's IF is an IF inside IF.
  EXPECT_EQ(Render("main.html", YesCondition),
            "top\npart1\n[0]lastmiddle\npart1\n[0]" + Msg254(248) + "lastA\nC\n[0]CONF\n");
  // The conditional left open ("IF no") stays open in the next file.
  WriteFile(html_ + "next.html", "still hidden\n<!-- ENDIF -->\nshown\n");
  out_.clear();
  EXPECT_EQ(Render("next.html"), "shown\n");
}

// Languages are tried in turn, and "de-AT" falls back to "de". If none has the file, the plain
// path is returned whether or not it exists: "only-fr.html" under "de" gives a path with no file
// behind it.
TEST_F(TemplateTest, LocalisedLookup) {
  ASSERT_EQ(::mkdir((html_ + "de").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((html_ + "fr").c_str(), 0755), 0);
  WriteFile(html_ + "de/t.html", "de\n");
  WriteFile(html_ + "fr/t.html", "fr\n");
  WriteFile(html_ + "fr/only-fr.html", "fr only\n");
  WriteFile(html_ + "t.html", "plain\n");
  WriteFile(html_ + "only-plain.html", "plain only\n");
  struct Case {
    const char* languages;
    const char* name;
    std::string path;
  } cases[] = {
      {"de,fr", "t.html", html_ + "de/t.html"},
      {"fr;q=0.9, de;q=0.5", "t.html", html_ + "fr/t.html"},
      {"it, fr", "t.html", html_ + "fr/t.html"},  // no "it" directory
      {"de-AT", "t.html", html_ + "de/t.html"},
      {"it", "t.html", html_ + "t.html"},
      {"", "t.html", html_ + "t.html"},
      {"de", "only-fr.html", html_ + "only-fr.html"},
      {"de", "only-plain.html", html_ + "only-plain.html"},
      // A language that is not a plain tag never becomes a directory.
      {"../fr", "t.html", html_ + "t.html"},
  };
  for (const auto& c : cases) {
    conf_.gc_ClientLanguage = const_cast<char*>(c.languages);
    // The returned path belongs to the caller, who releases it with free.
    char* p = pelk_file2path(html_.c_str(), c.name);
    EXPECT_EQ(p, c.path) << c.languages << " " << c.name;
    std::free(p);
  }
  conf_.gc_ClientLanguage = const_cast<char*>("fr");
  EXPECT_EQ(Render("t.html"), "fr\n");
  // "fr" is still the client language here, yet the result is just the prefix and the name.
  char* p = pelk_file2htmlpath("/x/", "t.html");
  EXPECT_STREQ(p, "/x/t.html");
  std::free(p);
}

TEST_F(TemplateTest, MissingFilesAndBadNames) {
  // Optional templates: nothing reported, no file.
  EXPECT_EQ(pelk_open_html_file("add-none.html", PELK_SILENT), nullptr);
  EXPECT_EQ(out_, "");
  // With PELK_EXIT a missing template reports error 11 and ends the program, which Ends sees as a
  // PelkExit. A missing configuration file gives error 6 instead.
  EXPECT_TRUE(Ends([] { pelk_open_html_file("list-none.html", PELK_EXIT); }));
  EXPECT_NE(out_.find(Shown(11)), std::string::npos);
  // A directory is not a template.
  ASSERT_EQ(::mkdir((html_ + "dir.html").c_str(), 0755), 0);
  EXPECT_EQ(pelk_open_html_file("dir.html", PELK_SILENT), nullptr);
  out_.clear();
  EXPECT_TRUE(Ends([] { pelk_open_config_file("none.conf", PELK_EXIT); }));
  EXPECT_NE(out_.find(Shown(6)), std::string::npos);
  // A bad name ends the program with error 5 even under PELK_SILENT, which only quietens missing
  // files.
  for (const char* name : {"../secret", "a/../b.html", "a//b.html", "/etc/passwd", ".."}) {
    out_.clear();
    EXPECT_TRUE(Ends([&] { pelk_open_html_file(name, PELK_SILENT); })) << name;
    EXPECT_NE(out_.find(Shown(5)), std::string::npos) << name;
  }
  // Inside a template as well.
  WriteFile(html_ + "bad.html", "x\n<!-- INCLUDE ../../etc/passwd -->\n");
  out_.clear();
  EXPECT_TRUE(Ends([&] { Render("bad.html"); }));
  EXPECT_NE(out_.find(Shown(5)), std::string::npos);
  // "root:" would be in the output if the password file had been included.
  EXPECT_EQ(out_.find("root:"), std::string::npos);
}

// Without a current language the tag is empty and the type is 0, but prefix and suffix are still
// written: "[]0". DS_LAST_OP_INFO differs: with no info it writes nothing, not even its prefix.
// Names and info are escaped for HTML, the prefix and suffix are not.
TEST_F(TemplateTest, LanguageDirectivesAndLastOpInfo) {
  pelklanguage de{const_cast<char*>("de"), const_cast<char*>("Deutsch <b>"), 4, 1, nullptr};
  Parse("<!-- DS_LANGUAGE_TAG \"prefix=[\" \"suffix=]\" -->\n");
  Parse("<!-- DS_LANGUAGE_TYPE -->\n");
  conf_.gc_currentlang = &de;
  Parse("<!-- DS_LANGUAGE_TAG \"prefix=[\" \"suffix=]\" -->\n");
  Parse("<!-- DS_LANGUAGE_TYPE -->\n");
  Parse("<!-- DS_LANGUAGE_NAME -->\n");
  Parse("<!-- DS_LAST_OP_INFO \"prefix=<p>\" -->\n");
  char info[] = "added <cn=x>";
  pelk_last_op_info = info;
  Parse("<!-- DS_LAST_OP_INFO \"prefix=<p>\" \"suffix=</p>\" -->\n");
  // info is a local array, so the global pointer to it is cleared before the test returns.
  pelk_last_op_info = nullptr;
  EXPECT_EQ(out_, "[]0[de]4Deutsch &lt;b&gt;<p>added &lt;cn=x&gt;</p>");
}

TEST_F(TemplateTest, ArgumentsAndSavedLines) {
  char* argv[] = {const_cast<char*>("attr=cn"), const_cast<char*>("Label=a=b"), const_cast<char*>("labels"),
                  nullptr};
  // Names match regardless of case and end at the first "=", so "Label=a=b" yields "a=b". "labels"
  // has no "=" and is not found, and "lab" fails because a prefix is not enough.
  EXPECT_STREQ(get_arg_by_name("label", 3, argv), "a=b");
  EXPECT_STREQ(get_arg_by_name("ATTR", 3, argv), "cn");
  EXPECT_EQ(get_arg_by_name("labels", 3, argv), nullptr);
  EXPECT_EQ(get_arg_by_name("lab", 3, argv), nullptr);
  EXPECT_EQ(pelk_get_arg_pos_by_name("label", 3, argv), 1);
  EXPECT_EQ(pelk_get_arg_pos_by_name("x", 3, argv), -1);
  // The name is compared as a prefix, so a caller telling DS_ENTRY from DS_ENTRYBEGIN must test
  // the longer name first. Exactly one blank may precede it.
  EXPECT_EQ(pelk_directive_is("<!-- DS_ENTRYBEGIN -->", "DS_ENTRY"), 1);
  EXPECT_EQ(pelk_directive_is("<!--  DS_ENTRYBEGIN -->", "DS_ENTRY"), 0);
  EXPECT_EQ(pelk_directive_is("<!-- DS_ENTRYBEGIN -->", "DS_ENTRYEND"), 0);

  pelksavelines* s = pelk_savelines_alloc();
  EXPECT_EQ(pelk_savelines_next(s), nullptr);
  // Each string is a temporary that is gone after the call, so the list must keep its own copy.
  for (int i = 0; i < 100; ++i) pelk_savelines_save(s, std::to_string(i).c_str());
  // The second round shows that rewinding works again after the list has been read to its end.
  for (int round = 0; round < 2; ++round) {
    pelk_savelines_rewind(s);
    for (int i = 0; i < 100; ++i) EXPECT_STREQ(pelk_savelines_next(s), std::to_string(i).c_str());
    EXPECT_EQ(pelk_savelines_next(s), nullptr);
  }
  pelk_savelines_free(s);
  pelk_savelines_free(nullptr);
}

}  // namespace
}  // namespace ks::gateway::testing
