/*
 * Checks the escapes, the URL decoding, the header and page output and the reading of posted
 * forms. The URL and HTML escapes are compared with Python's library, so python3 must be on the
 * path; the other checks use fixed tables. Output tests read what the gateway wrote to out_. Form
 * tests put the body in a temporary file and its type and length in the environment, call
 * pelk_post_begin and read the variables back through the pelk_ functions.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"

// Requests that cannot be met answer null here as in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace ks::gateway::testing {
namespace {

// Hex lets inputs with line feeds or bytes above 127 travel as one line each.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Runs Python's urllib.parse.quote and html.escape over every input (one per
// line, hex); answers "url<TAB>html" per input.
std::vector<std::pair<std::string, std::string>> PythonOracle(const std::vector<std::string>& inputs) {
  std::string in_path = "/tmp/pelk-oracle-in-" + std::to_string(::getpid());
  {
    // The block closes the file, and so flushes it, before Python opens it.
    std::ofstream f(in_path);
    for (const std::string& s : inputs) f << Hex(s) << "\n";
  }
  // The gateway escapes '~' too; quote keeps it, so it is compared as %7E.
  // html.escape writes the apostrophe as &#x27;, the tree as &#39;.
  std::string script =
      "import sys,html,urllib.parse\n"
      "for l in open(sys.argv[1]):\n"
      "  b=bytes.fromhex(l.strip())\n"
      "  u=urllib.parse.quote(b,safe='/@').replace('~','%7E')\n"
      "  h=html.escape(b.decode('latin-1'),quote=True).replace('&#x27;','&#39;').encode('latin-1').hex()\n"
      "  print(u+'\\t'+h)\n";
  // The script reaches Python through an environment variable that the shell expands inside double
  // quotes, so its own quotes need no escaping.
  std::string cmd = "python3 -c \"$PELK_ORACLE\" " + in_path;
  ::setenv("PELK_ORACLE", script.c_str(), 1);
  std::vector<std::pair<std::string, std::string>> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result shows up as a wrong size in the caller's assertion.
  if (!p) return out;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, p) > 0) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    // The URL form has no tab of its own, as quote writes it as %09, so the first tab is the
    // separator. An empty input gives a line with just the tab and thus two empty strings.
    size_t tab = l.find('\t');
    std::string html;
    // The HTML form comes back as hex, two digits per byte.
    for (size_t i = tab + 1; i + 1 < l.size(); i += 2) html += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
    out.emplace_back(l.substr(0, tab), html);
  }
  std::free(line);
  ::pclose(p);
  ::unlink(in_path.c_str());
  ::unsetenv("PELK_ORACLE");
  return out;
}

TEST(Escapes, AgreeWithPython) {
  std::vector<std::string> inputs;
  // One string for each byte value from 1 to 255, so that control characters and bytes above 127
  // are compared as well as letters.
  for (int c = 1; c < 256; ++c) inputs.emplace_back(1, static_cast<char>(c));
  inputs.insert(inputs.end(), {"uid=joe,o=x", "a b+c&d=e", "\"'<>&", "</script><script>alert(1)</script>",
                               "<!-- x", "line\nend\r", "javascript:alert('x')", "caf\xc3\xa9 \xff", ""});
  auto oracle = PythonOracle(inputs);
  // Must stop the test here, since the loop indexes oracle by the position in inputs.
  ASSERT_EQ(oracle.size(), inputs.size()) << "python3 did not answer";
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(UrlEscape(inputs[i]), oracle[i].first) << Hex(inputs[i]);
    EXPECT_EQ(HtmlEscape(inputs[i]), oracle[i].second) << Hex(inputs[i]);
  }
}

TEST(Escapes, UrlEscapeKeepsTheSafeSetAndTheCFormsAgree) {
  EXPECT_EQ(UrlEscape("a=b c,d@e/f.g-h_i~"), "a%3Db%20c%2Cd@e/f.g-h_i%7E");
  char* dup = pelk_strdup_escaped("o=x, c=US");
  EXPECT_STREQ(dup, "o%3Dx%2C%20c%3DUS");
  std::free(dup);
  char buf[64] = "dn=";
  // The text is added behind "dn=". The byte 0xFF shows that high bytes are not taken as negative
  // numbers.
  pelk_strcat_escaped(buf, "\xff\x01");
  EXPECT_STREQ(buf, "dn=%FF%01");
}

TEST(Escapes, ScriptStrings) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"</script>", "\\x3C/script>"},
      {"<!--", "\\x3C!--"},
  };
  for (const auto& c : cases) {
    char* e = pelk_escape_quotes(c.in);
    EXPECT_STREQ(e, c.out) << c.in;
    std::free(e);
  }
  EXPECT_EQ(pelk_escape_quotes(nullptr), nullptr);
  // The script escape runs first: the quotes get backslashes and '<' becomes \x3C. The HTML escape
  // then turns the quotes and '&' into entities and finds no '<' any more.
  char* attr = pelk_escape_js_attr("a'\"<&");
  EXPECT_STREQ(attr, "a\\&#39;\\&quot;\\x3C&amp;");
  std::free(attr);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  pelk_escape_quotes_output(f, "o'k");
  // The stream has to be closed before buf is read: only a flush or close sets buf and len. The
  // buffer is then ours to free.
  std::fclose(f);
  EXPECT_STREQ(buf, "o\\'k");
  std::free(buf);
}

// Schemes match in any letter case but only as a whole, so a space in front or a tab inside gives
// 0, as does a URL without a scheme.
TEST(Escapes, LinkSchemes) {
  struct {
    const char* url;
    int link;
  } cases[] = {{"http://x/", 1},         {"HTTPS://x/", 1},      {"mailto:a@b", 1},       {"ldap://h/o=x", 1},
               {"javascript:alert(1)", 0}, {"JavaScript:x", 0},   {" javascript:x", 0},    {"java\tscript:x", 0},
               {"data:text/html,x", 0},  {"vbscript:x", 0},      {"/relative", 0},        {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(pelk_is_link_url(c.url), c.link) << c.url;
  EXPECT_EQ(pelk_is_link_url(nullptr), 0);
}

// Incomplete or invalid sequences stay as written. In "%%41" the first '%' has no two hex digits
// after it and is kept, and "%41" then gives 'A'. A decoded "%2B" stays a plus sign and is not
// turned into a space.
TEST(Escapes, UrlDecoding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"a+b", "a b"},   {"%41", "A"},         {"%4a%4A", "JJ"},  {"100%", "100%"},
      {"%4", "%4"},     {"%zz", "%zz"},   {"%00", "%00"},       {"%%41", "%A"},    {"%2B+", "+ "},
      {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // pelk_form_unescape writes the result over its input, so each case needs a writable copy.
    char buf[64];
    std::strcpy(buf, c.in);
    pelk_form_unescape(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

class HtmlOutput : public GatewayTest {};

TEST_F(HtmlOutput, HeaderBlock) {
  struct Case {
    const char* charset;
    std::vector<const char*> queued;
    const char* expected;
  } cases[] = {
      {nullptr, {}, "Content-type: text/html\n\n"},
      {"UTF-8", {}, "Content-type: text/html;charset=UTF-8\n\n"},
      {"", {}, "Content-type: text/html\n\n"},
      {nullptr, {"Status: 401 Unauthorized"}, "Content-type: text/html\nStatus: 401 Unauthorized\n\n"},
      {"UTF-8",
       {"Status: 401 Unauthorized", "WWW-authenticate: basic realm=\"Kestrane Administration\""},
       "Content-type: text/html;charset=UTF-8\nStatus: 401 Unauthorized\n"
       "WWW-authenticate: basic realm=\"Kestrane Administration\"\n\n"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh context, because the sent flag and the queued lines would carry over
    // from the one before.
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    pelkconfig conf{};
    conf.gc_charset = const_cast<char*>(c.charset);
    gc = &conf;
    for (const char* l : c.queued) pelk_add_header(l);
    pelk_send_header();
    // The header goes out once: neither this second call nor the line queued after it may add to
    // the output.
    pelk_send_header();
    pelk_add_header("X-Late: never");
    pelk_send_header();
    EXPECT_EQ(out_, c.expected);
    gc = nullptr;
  }
}

TEST_F(HtmlOutput, PagesAndTitleBoxes) {
  pelk_html_begin("A <b> title", 0);
  EXPECT_EQ(out_, std::string("<HTML>\n<HEAD>\n<TITLE>A &lt;b&gt; title</TITLE>\n</HEAD>\n<BODY ") +
                      PELK_DEFAULT_COLORS + ">\n");
  out_.clear();
  // The page has begun, so the title gets a rule and a box although titlebox is 0.
  pelk_html_begin("Second", 0);
  EXPECT_EQ(out_,
            "\n<HR>\n<CENTER><TABLE BORDER=\"2\" CELLPADDING=\"10\" WIDTH=100%>\n<TR><TD ALIGN=\"center\" "
            "WIDTH=\"100%\">\n<FONT SIZE=\"+2\"><B>Second</B></FONT></TD></TR></TABLE></CENTER>\n<P>\n");
  out_.clear();
  // Without a title there is no box, even when one is asked for.
  pelk_html_begin(nullptr, 1);
  EXPECT_EQ(out_, "\n<HR>\n");
  out_.clear();
  pelk_html_end();
  EXPECT_EQ(out_, "</BODY></HTML>\n");
  // Only a fresh context makes the next call open a first page again, here with a box because
  // titlebox is 1.
  Reset();
  out_.clear();
  CaptureForTest(&out_);
  pelk_html_begin("Boxed", 1);
  EXPECT_NE(out_.find("<B>Boxed</B>"), std::string::npos);
}

TEST_F(HtmlOutput, Links) {
  pelk_html_href("/ds/dosearch", "uid=joe, o=x", "Joe & co", nullptr, nullptr);
  EXPECT_EQ(out_, "<A HREF=\"/ds/dosearch?&amp;dn=uid%3Djoe%2C%20o%3Dx\">Joe &amp; co</A>\n");
  out_.clear();
  // The quote in the target becomes an entity, so it cannot end the HREF attribute and start
  // another.
  pelk_html_href(nullptr, "x\" onmouseover=\"alert(1)", "t", nullptr, nullptr);
  EXPECT_EQ(out_, "<A HREF=\"x&quot; onmouseover=&quot;alert(1)\">t</A>\n");
  out_.clear();
  // The marker is replaced both in the target and in the extra attributes, each time with the
  // URL-escaped value.
  pelk_html_href(nullptr, "/p?v=--value--", "", "a b&c", "TARGET=\"w--value--\"");
  EXPECT_EQ(out_, "<A HREF=\"/p?v=a%20b%26c\" TARGET=\"wa%20b%26c\"></A>\n");
  out_.clear();
  pelk_substitute_and_output("x=--v--;y=--v--", "--v--", "a b", 1);
  pelk_substitute_and_output("[--v--]", "--v--", "a b", 0);
  EXPECT_EQ(out_, "x=a%20b;y=a%20b[a b]");
}

struct PostCase {
  const char* body;
  std::vector<std::string> vars;
};

// Post sends a body through pelk_post_begin and returns its result; Vars then lists what was
// stored.
class PostedForm : public GatewayTest {
 protected:
  // A null type removes CONTENT_TYPE, and a null length announces the real size of the body.
  int Post(const std::string& body, const char* type = "application/x-www-form-urlencoded",
           const char* length = nullptr) {
    if (type) {
      ::setenv("CONTENT_TYPE", type, 1);
    } else {
      ::unsetenv("CONTENT_TYPE");
    }
    std::string len = length ? length : std::to_string(body.size());
    ::setenv("CONTENT_LENGTH", len.c_str(), 1);
    FILE* f = std::tmpfile();
    std::fwrite(body.data(), 1, body.size(), f);
    // The file position is at the end after writing; without the rewind nothing would be read.
    std::rewind(f);
    int rc = pelk_post_begin(f);
    std::fclose(f);
    return rc;
  }
  // Gives "name=value" for each variable and "name|" for one without '=', so that a missing value
  // differs from an empty one.
  std::vector<std::string> Vars() {
    std::vector<std::string> v;
    int i = 0;
    char* value = nullptr;
    while (char* name = pelk_next_cgi_var(&i, &value)) {
      v.push_back(std::string(name) + (value ? "=" + std::string(value) : "|"));
      std::free(name);
    }
    return v;
  }
};

// A later piece without '=' ends the list, so "third" also drops "d=4". As the first piece it is
// kept, as with "lone". Empty pieces are skipped without ending anything.
TEST_F(PostedForm, Splitting) {
  PostCase cases[] = {
      {"a=1&b=2&third&d=4", {"a=1", "b=2"}},
      {"a=1&&b=2&", {"a=1", "b=2"}},
      {"&&a=1", {"a=1"}},
      {"lone&b=2", {"lone|", "b=2"}},
      {"n=a+b%41%", {"n=a bA%"}},
      {"n=%00x&m=%zz", {"n=%00x", "m=%zz"}},
      {"n%3Dx=1", {"n=x=1"}},
      {"", {}},
  };
  for (const PostCase& c : cases) {
    EXPECT_EQ(Post(c.body), 0) << c.body;
    EXPECT_EQ(Vars(), c.vars) << c.body;
  }
}

TEST_F(PostedForm, RefusedInput) {
  EXPECT_EQ(Post("a=1", "text/plain"), 2);
  // A refused request leaves no variables to walk.
  EXPECT_TRUE(Vars().empty());
  EXPECT_EQ(Post("a=1", "APPLICATION/X-WWW-FORM-URLENCODED"), 0);
  EXPECT_EQ(Post("a=1", nullptr), 2);
  ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  EXPECT_EQ(Post("a=1", "application/x-www-form-urlencoded", "10"), 2);  // shorter than announced
  EXPECT_EQ(Post("a=1", "application/x-www-form-urlencoded", "x"), 2);
  EXPECT_EQ(Post("a=1", "application/x-www-form-urlencoded", "-1"), 2);
  ::unsetenv("CONTENT_LENGTH");
  FILE* f = std::tmpfile();
  // The last Post left a valid type in the environment, so the missing length alone causes the
  // refusal.
  EXPECT_EQ(pelk_post_begin(f), 2);
  std::fclose(f);
}

TEST_F(PostedForm, Values) {
  ASSERT_EQ(Post("name=J+Doe&empty=&n=42&yes=YES&t=true&no=1&name=second"), 0);
  char* v = pelk_get_cgi_var("name", 0);
  // name was posted twice and the first value counts.
  EXPECT_STREQ(v, "J Doe");
  std::free(v);
  EXPECT_EQ(pelk_get_cgi_var("empty", 0), nullptr);
  // A mere prefix of a posted name does not match.
  EXPECT_EQ(pelk_get_cgi_var("nam", 0), nullptr);
  EXPECT_EQ(pelk_get_int_var("n", 0, 7), 42);
  EXPECT_EQ(pelk_get_int_var("missing", 0, 7), 7);
  EXPECT_EQ(pelk_get_boolean_var("yes", 0, 0), 1);
  EXPECT_EQ(pelk_get_boolean_var("t", 0, 0), 1);
  // "1" is not one of the true words, and the default of 1 does not apply because the variable is
  // there.
  EXPECT_EQ(pelk_get_boolean_var("no", 0, 1), 0);
  EXPECT_EQ(pelk_get_boolean_var("missing", 0, 1), 1);
  // A required value that is missing ends the program with error 2.
  EXPECT_TRUE(Ends([] { pelk_get_cgi_var("empty", 1); }));
  // pelk_error escapes the detail, so the quotes around the name arrive as entities.
  EXPECT_NE(out_.find("(The form value &quot;empty&quot; is missing)"), std::string::npos) << out_;
  EXPECT_NE(out_.find(pelk_errmsg(2)), std::string::npos);
}

TEST_F(HtmlOutput, AllocationFailureEndsTheProgram) {
  // volatile hides the value from the compiler, which could otherwise warn about the impossible
  // size or optimise the allocation away.
  volatile size_t huge = SIZE_MAX / 2;
  EXPECT_TRUE(Ends([&] { pelk_ch_malloc(huge); }));
  // Nothing was written before, so the error page has to send the header itself.
  EXPECT_EQ(out_.rfind("Content-type: text/html\n\n</SCRIPT></HTML>", 0), 0u) << out_;
  EXPECT_NE(out_.find(pelk_errmsg(3)), std::string::npos);
  out_.clear();
  void* p = pelk_ch_realloc(nullptr, 16);
  EXPECT_TRUE(Ends([&] { pelk_ch_realloc(p, huge); }));
  // A failed realloc leaves the old block in place, so p is still valid and has to be freed.
  std::free(p);
}

}  // namespace
}  // namespace ks::gateway::testing
