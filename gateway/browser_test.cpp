// The escapes and the error page in a real browser: headless Chromium loads
// fixture pages written through the gateway and reports what its DOM holds.
// Skipped when Chromium is not installed.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_syntax.h"
#include "platform/servercore/admgw.h"
#include "gateway/testutil.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::gateway::testing {
namespace {

// Two lower-case digits per byte, so 0xc3 becomes "c3". The checking scripts get their expected
// values this way because hex needs no escaping: a broken escape cannot also spoil the value it is
// compared with. The loop reads unsigned char, which keeps bytes above 127 from giving a negative
// index.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Fixture for pages checked by their own script: a test writes a page under root_, the script
// compares the DOM with hex copies of the values and puts ALL-OK or a list of failures into the
// result element, and the test reads that from the DOM dump. A skip in SetUp also keeps the test
// body from running.
class Browser : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    browser_ = Chromium();
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed";
  }
  std::string browser_;
};

// Puts every value through each way of writing it, all on one page: element text, attribute, URL
// parameter, gateway link, script string, event handler and optional link. Ids join a letter for
// the way and the value's index, such as t0 or e12, and the checker finds them by these.
TEST_F(Browser, HostileValuesStayText) {
  // The values try to end a quote, a script, a tag or a comment, or to pass as a script URL.
  // Others must merely survive: line ends, text that already looks like entities, multi-byte
  // UTF-8, and two real links.
  const std::vector<std::string> values = {
      "both \"double\" and 'single' quotes",
      "</script><script>window.pwned=1</script>",
      "</SCRIPT ><img src=x onerror=\"window.pwned=1\">",
      "<!-- an unclosed comment",
      "line\nend\r\nmore",
      "javascript:window.pwned=1",
      " JaVaScRiPt:window.pwned=1",
      "\\'; window.pwned=1; //",
      "\\\"); window.pwned=1; (\"",
      "&amp; &lt;entities&gt; stay literal",
      "caf\xc3\xa9 \xe2\x82\xac",
      "http://example.com/?a=1&b=<2>",
      "mailto:joe@example.com",
  };
  std::string page = "<HTML><HEAD><TITLE>fixture</TITLE></HEAD><BODY>\n";
  // Running count of the elements the page should have. Markup that escapes from a value would
  // change the total, even if it did no other harm.
  int elements = 6;  // html, head, title, body, the result and the checker's script
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    std::string n = std::to_string(i);
    page += "<P ID=\"t" + n + "\">" + HtmlEscape(v) + "</P>\n";
    page += "<INPUT ID=\"a" + n + "\" VALUE=\"" + HtmlEscape(v) + "\">\n";
    // URL escaping comes first and HTML escaping second, because the browser undoes them in the
    // opposite order: first the attribute, then the query.
    page += "<A ID=\"u" + n + "\" HREF=\"/x?v=" + HtmlEscape(UrlEscape(v)) + "\">u</A>\n";
    // pelk_html_href writes to the page output, so the buffer is emptied first and then holds this
    // one link.
    out_.clear();
    pelk_html_href("/ds/dosearch", v.c_str(), v.c_str(), nullptr, nullptr);
    page += "<SPAN ID=\"h" + n + "\">" + out_ + "</SPAN>\n";
    page += "<P ID=\"s" + n + "\"></P><SCRIPT>document.getElementById('s" + n + "').textContent='" + JsEscape(v) +
            "';</SCRIPT>\n";
    // The value sits in a script string inside an HTML attribute, and this one call covers both
    // layers. The returned buffer is released with free.
    char* attr = pelk_escape_js_attr(v.c_str());
    page += "<BUTTON ID=\"e" + n + "\" onClick=\"this.title='" + std::string(attr) + "'\">b</BUTTON>\n";
    std::free(attr);
    // A link is made only for values that pelk_is_link_url accepts. The others are shown as text,
    // and the checker tests that decision with its own pattern.
    bool link = pelk_is_link_url(v.c_str());
    page += "<SPAN ID=\"l" + n + "\">" +
            (link ? "<A HREF=\"" + HtmlEscape(v) + "\">" + HtmlEscape(v) + "</A>" : HtmlEscape(v)) + "</SPAN>\n";
    // Nine per value: P, INPUT, A, the SPAN with its A, P, SCRIPT, BUTTON and the last SPAN. A
    // tenth comes from an accepted link. With 13 values, two of them links, the total is 6 + 117 +
    // 2 = 125.
    elements += 9 + (link ? 1 : 0);
  }
  std::string expected = "[";
  // The comma after the last item is harmless: a script array ignores one trailing comma, so its
  // length equals the number of values.
  for (const std::string& v : values) expected += "'" + Hex(v) + "',";
  expected += "]";
  // The checker stands last in the body, so everything it looks up has been parsed. It reads href
  // through getAttribute to get the text as written, not resolved against the page's address; the
  // 5 skips "/x?v=". Each handler is clicked and must set the title to the exact value. The script
  // count is one per value plus the checker itself.
  page += "<PRE ID=\"result\"></PRE><SCRIPT>\n"
          "var ex = " + expected + ".map(function (h) {\n"
          "  var b = new Uint8Array(h.length / 2);\n"
          "  for (var i = 0; i < b.length; ++i) b[i] = parseInt(h.substr(2 * i, 2), 16);\n"
          "  return new TextDecoder().decode(b); });\n"
          "var bad = [];\n"
          "function $(id) { return document.getElementById(id); }\n"
          "function check(what, got, want) { if (got !== want) bad.push(what + ': ' + JSON.stringify(got)); }\n"
          "for (var i = 0; i < ex.length; ++i) {\n"
          "  var v = ex[i];\n"
          // The HTML parser turns CR LF and CR in page text into LF, and an
          // input field drops line ends from its value: that is HTML, not
          // the escaping.
          "  var text = v.replace(/\\r\\n?/g, '\\n');\n"
          "  check('text ' + i, $('t' + i).textContent, text);\n"
          "  check('attribute ' + i, $('a' + i).value, v.replace(/[\\r\\n]/g, ''));\n"
          "  check('attribute text ' + i, $('a' + i).getAttribute('value'), text);\n"
          "  check('url ' + i, decodeURIComponent($('u' + i).getAttribute('href').substring(5)), v);\n"
          "  var h = $('h' + i).getElementsByTagName('a');\n"
          "  check('href count ' + i, h.length, 1);\n"
          "  check('href text ' + i, h[0].textContent, text);\n"
          "  check('href dn ' + i, decodeURIComponent(h[0].getAttribute('href').split('&dn=')[1]), v);\n"
          "  check('script ' + i, $('s' + i).textContent, v);\n"
          "  $('e' + i).click();\n"
          "  check('handler ' + i, $('e' + i).title, v);\n"
          "  var l = $('l' + i);\n"
          "  check('link text ' + i, l.textContent, text);\n"
          "  check('link ' + i, l.getElementsByTagName('a').length, /^(https?|mailto|ldap):/i.test(v) ? 1 : 0);\n"
          "}\n"
          "check('elements', document.getElementsByTagName('*').length, " + std::to_string(elements) + ");\n"
          "check('scripts', document.scripts.length, ex.length + 1);\n"
          "check('images', document.images.length, 0);\n"
          "check('pwned', typeof window.pwned, 'undefined');\n"
          "$('result').textContent = bad.length ? 'FAIL ' + bad.join('; ') : 'ALL-OK';\n"
          "</SCRIPT></BODY></HTML>\n";
  std::string file = root_ + "/escapes.html";
  WriteFile(file, page);
  std::string dom = DumpDom(browser_, file);
  // The search includes the PRE tags because the checker's source contains ALL-OK as well. On
  // failure the output starts at the first PRE, where the list of mismatches is.
  EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos) << dom.substr(dom.find("<pre"));
}

// Loads one error page in two settings: alone, where it must show the error itself, and inside
// nested frames, where the error must turn up in another frame. The detail text holds a script end
// tag and markup, and must stay text in both.
TEST_F(Browser, ErrorPageInTheFrameSetAndInAWindowOfItsOwn) {
  pelkconfig conf{};
  conf.gc_charset = const_cast<char*>("UTF-8");
  gc = &conf;
  // With PELK_EXIT the call is not expected to come back, so it runs inside Ends, and the page it
  // wrote is then read from out_.
  EXPECT_TRUE(Ends([] { pelk_error(6, "</script><b>detail</b> 'q'", PELK_EXIT, 49); }));
  // conf is a local variable, so gc is cleared as soon as the page is written.
  gc = nullptr;
  // The page without the CGI header block.
  std::string page = out_.substr(out_.find("\n\n") + 2);
  WriteFile(root_ + "/err.html", page);
  const std::string message = std::string(pelk_errmsg(6)) + ".";
  const std::string detail = "(</script><b>detail</b> 'q')";
  const std::string ldap = pelk_ldap_result_text(49);

  // A window of its own: the page's own document shows the error.
  std::string own = DumpDom(browser_, root_ + "/err.html");
  EXPECT_NE(own.find(message), std::string::npos) << own;
  EXPECT_NE(own.find(ldap), std::string::npos) << own;
  // The DOM dump writes text with entities, so this form shows that the detail was parsed as text;
  // the next check rules out a real B element.
  EXPECT_NE(own.find("(&lt;/script&gt;&lt;b&gt;detail&lt;/b&gt; 'q')"), std::string::npos) << own;
  EXPECT_EQ(own.find("<b>detail</b>"), std::string::npos) << own;

  // The gateway's frame set: the error goes into the second frame of the
  // second frame, whatever frame the page itself was loaded into.
  WriteFile(root_ + "/blank.html", "<HTML><BODY>blank</BODY></HTML>\n");
  // Gives the second frame two frames of its own, so that frames[1].frames[1] exists as the place
  // for the error.
  WriteFile(root_ + "/inner.html",
            "<HTML><BODY><IFRAME SRC=\"blank.html\"></IFRAME><IFRAME SRC=\"blank.html\"></IFRAME></BODY></HTML>\n");
  // The error page is loaded from onLoad, when the other frames are in place, so its script can
  // find its target. The result is read after two seconds, and an exception is written into the
  // result element to make a failure readable.
  WriteFile(root_ + "/top.html",
            "<HTML><BODY onLoad=\"document.getElementById('e').src='err.html'\">"
            "<IFRAME ID=\"e\" SRC=\"blank.html\"></IFRAME><IFRAME SRC=\"inner.html\"></IFRAME><PRE ID=\"result\"></PRE>\n"
            "<SCRIPT>setTimeout(function () {\n"
            "  var r = document.getElementById('result');\n"
            "  try { r.textContent = 'TARGET[' + frames[1].frames[1].document.body.textContent + ']';\n"
            "  } catch (e) { r.textContent = 'ERROR ' + e; } }, 2000);</SCRIPT></BODY></HTML>\n");
  std::string framed = DumpDom(browser_, root_ + "/top.html");
  size_t at = framed.find("<pre id=\"result\">TARGET[");
  // Must be an ASSERT: the substr below would throw if the marker had not been found.
  ASSERT_NE(at, std::string::npos) << framed;
  // Narrows the text to what the target frame held, so that a message showing up in some other
  // frame cannot satisfy the checks.
  std::string target = framed.substr(at, framed.find("]</pre>", at) - at);
  EXPECT_NE(target.find(message), std::string::npos) << framed;
  EXPECT_NE(target.find("(&lt;/script&gt;&lt;b&gt;detail&lt;/b&gt; 'q')"), std::string::npos) << framed;
}


// Buttons, the language chooser and the language tables as a browser reads
// them: the help button's handler is the server's help script unchanged,
// and hostile tags and names stay text.
TEST_F(Browser, ButtonsAndLanguageChooser) {
  pelkconfig conf{};
  // Starts with gc_admserv set, for which the help button must carry the server's own help script.
  // It is cleared further down to get the other form of the button.
  conf.gc_admserv = 1;
  // The list runs from de to fr, so de is option 0 and fr option 1. The name of fr tries to close
  // the select and open a B element; the tag of de tries to add an event handler to its option.
  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("</option></select><b id=x>Fr</b>"), 3, 1, nullptr};
  pelklanguage de{const_cast<char*>("de\" onmouseover=\"window.pwned=1"), const_cast<char*>("Deutsch & 'co'"), 2, 1,
                  &fr};
  conf.gc_languages = &de;
  // The default tag names the second language, so the checker expects selectedIndex 1, not the 0 a
  // browser would choose by itself.
  conf.gc_defaultlangtag = const_cast<char*>("fr");
  gc = &conf;
  const std::string topic = "ENTRY'EXISTS\"<b>";
  // The expected handler comes from the same function the server uses, for the same topic, and is
  // compared byte for byte with what the browser reads from the button. The string is copied and
  // then freed.
  char* script = helpJavaScriptForTopic(topic.c_str());
  ASSERT_NE(script, nullptr);
  const std::string help = script;
  std::free(script);

  std::string page = "<HTML><HEAD><TITLE>fixture</TITLE></HEAD><BODY>\n<FORM>";
  out_.clear();
  pelk_emit_helpbutton(topic.c_str());
  page += "<SPAN ID=\"help\">" + out_ + "</SPAN>\n";
  out_.clear();
  pelk_emit_homebutton();
  page += "<SPAN ID=\"home\">" + out_ + "</SPAN>\n";
  out_.clear();
  // The array ends with a null pointer in addition to the count of 1. Its name=lang sets the name
  // of the select, which the checker looks for.
  char* args[] = {const_cast<char*>("name=lang"), nullptr};
  pelk_emit_language_popup(nullptr, nullptr, 1, args);
  page += "<SPAN ID=\"popup\">" + out_ + "</SPAN></FORM>\n";
  out_.clear();
  pelk_emit_language_tables(1, args);
  page += "<SPAN ID=\"tables\">" + out_ + "</SPAN>\n";
  out_.clear();
  // These two variants write text meant for the inside of a script string. They are captured
  // separately from the plain markup because they go into document.write below.
  pelk_emit_homebutton_qe();
  std::string qe_home = out_;
  out_.clear();
  // With gc_admserv at 0 the help button opens a window by itself, with the escaped topic as the
  // query. The checker compares that whole handler.
  conf.gc_admserv = 0;
  pelk_emit_helpbutton_qe(topic.c_str());
  std::string qe_help = out_;
  gc = nullptr;
  // The captured text goes between single quotes with no further escaping, so a quote or line end
  // left bare by the writers would break the script, and the two buttons would be missing.
  page += "<SPAN ID=\"qe\"><SCRIPT>document.write('" + qe_home + qe_help + "');</SCRIPT></SPAN>\n";
  // Expected strings with awkward characters arrive as hex. The language tables must give one
  // hidden field per language, named by its tag and holding its number, here 2 and 3. Near the end
  // a mouseover is sent to each option, so that a handler smuggled in through the tag would run
  // and set window.pwned.
  page += "<PRE ID=\"result\"></PRE><SCRIPT>\n"
          "function unhex(h) { var b = new Uint8Array(h.length / 2);\n"
          "  for (var i = 0; i < b.length; ++i) b[i] = parseInt(h.substr(2 * i, 2), 16);\n"
          "  return new TextDecoder().decode(b); }\n"
          "var bad = [];\n"
          "function $(id) { return document.getElementById(id); }\n"
          "function check(what, got, want) { if (got !== want) bad.push(what + ': ' + JSON.stringify(got)); }\n"
          "var hb = $('help').getElementsByTagName('input');\n"
          "check('help buttons', hb.length, 1);\n"
          "check('help handler', hb[0].getAttribute('onclick'), unhex('" + Hex(help) + "'));\n"
          "check('help label', hb[0].value, unhex('" + Hex(pelk_msg(181)) + "'));\n"
          "check('home handler', $('home').getElementsByTagName('input')[0].getAttribute('onclick'),\n"
          "      \"top.location.href='/dshtml/'\");\n"
          "var sel = $('popup').getElementsByTagName('select');\n"
          "check('selects', sel.length, 1);\n"
          "check('select name', sel[0].name, 'lang');\n"
          "var o = sel[0].options;\n"
          "check('options', o.length, 2);\n"
          "check('tag 0', o[0].value, unhex('" + Hex(de.pl_tag) + "'));\n"
          "check('name 0', o[0].text, unhex('" + Hex(de.pl_name) + "'));\n"
          "check('tag 1', o[1].value, 'fr');\n"
          "check('name 1', o[1].text, unhex('" + Hex(fr.pl_name) + "'));\n"
          "check('selected', sel[0].selectedIndex, 1);\n"
          "var h = $('tables').getElementsByTagName('input');\n"
          "check('hidden', h.length, 2);\n"
          "check('hidden name 0', h[0].name, unhex('" + Hex(de.pl_tag) + "'));\n"
          "check('hidden type 0', h[0].value, '2');\n"
          "check('hidden type 1', h[1].value, '3');\n"
          "var q = $('qe').getElementsByTagName('input');\n"
          "check('written buttons', q.length, 2);\n"
          "check('written home', q[0].getAttribute('onclick'), \"top.location.href='/dshtml/'\");\n"
          "check('written help', q[1].getAttribute('onclick'), \"var hwin=window.open('?" +
          JsEscape(UrlEscape(topic)) + "', 'infowin_pelk', 'resizable=1,width=400,height=500')\");\n"
          "check('bold', document.getElementsByTagName('b').length, 0);\n"
          "check('x', $('x'), null);\n"
          "for (var i = 0; i < o.length; ++i) o[i].dispatchEvent(new MouseEvent('mouseover'));\n"
          "check('pwned', typeof window.pwned, 'undefined');\n"
          "$('result').textContent = bad.length ? 'FAIL ' + bad.join('; ') : 'ALL-OK';\n"
          "</SCRIPT></BODY></HTML>\n";
  std::string file = root_ + "/buttons.html";
  WriteFile(file, page);
  std::string dom = DumpDom(browser_, file);
  size_t at = dom.find("<pre id=\"result\">");
  // Stops here if the result element is missing, since the message of the next check takes a
  // substring from this position.
  ASSERT_NE(at, std::string::npos) << dom;
  EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos) << dom.substr(at);
}

// Hostile directory values through every syntax on display, edit and add
// pages, plain and as quoted script strings written by document.write: the
// DOM holds only the elements and attributes the writers make, no link
// runs script, and the values read back as they were.
TEST_F(Browser, AttributeValuesOfEverySyntaxStayValues) {
  pelkconfig conf{};
  conf.gc_urlpfxmain = const_cast<char*>("/ds/");
  conf.gc_ldapserver = const_cast<char*>("ldap.example");
  conf.gc_ldapport = 389;
  conf.gc_ldapversion = 3;
  conf.gc_nbsp = const_cast<char*>("&nbsp;");
  gc = &conf;
  // The entry's own DN is hostile as well: it has an apostrophe, backslashes, an escaped comma and
  // double quotes.
  const std::string entry_dn = "cn=O'Brien \\\\ back\\, \"q\", o=K";
  const std::vector<std::string> values = {
      "both \"double\" and 'single' quotes",
      "</script><script>window.pwned=1</script>",
      "<!-- an unclosed comment",
      "javascript:window.pwned=1",
      " JaVaScRiPt:window.pwned=1 label",
      "x\"onmouseover=\"window.pwned=1\"@example.com",
      "cn=O'Brien \\\\ back, o=K",
      "cn=</script><img src=x onerror=window.pwned=1>, o=K",
      "a\\3Cimg src=x onerror=window.pwned=1\\3E$</textarea><b>x</b>",
      "cn=x{ou=\"><img src=x onerror=window.pwned=1>",
      "20250101120000Z<img src=x onerror=window.pwned=1>",
      "\\'; window.pwned=1; //",
  };
  const char* syntaxes[] = {"cis", "dn", "mail", "mls", "tel", "url", "ces", "bool", "time", "ntdomain", "ava"};
  // What the checker expects of one DIV or TABLE. An empty list means no particular value is
  // required, but the limits on elements, attributes and handlers still apply.
  struct Fragment {
    std::string id;
    std::vector<std::string> fields;  // values some INPUT or TEXTAREA must hold
    std::vector<std::string> texts;   // texts the fragment must show
    int scripts;
  };
  std::vector<Fragment> frags;
  std::string page = "<HTML><HEAD><TITLE>fixture</TITLE></HEAD><BODY><FORM NAME=\"modifyEntryForm\">\n";
  // Empties the buffer, runs the writer and returns a copy of the output. It has to be a copy,
  // because the next call clears out_ again.
  auto capture = [&](auto&& fn) {
    out_.clear();
    fn();
    return out_;
  };
  // The text a multi-line value shows, line by line, and holds in a field.
  auto mls_lines = [](const std::string& v) { return MlsLines(v.c_str(), nullptr); };
  auto mls_field = [](const std::string& v) {
    char* t = pelk_mls2text(v.c_str(), "\n", nullptr);
    std::string s = t;
    std::free(t);
    return s;
  };
  std::vector<std::string> args_text;
  for (const char* syntax : syntaxes) {
    const std::string syn = syntax;
    for (int page_kind = 0; page_kind < 3; ++page_kind) {
      // argv points into these strings, so the vector is complete before the pointers are taken
      // and stays alive until the handler has run. The same holds for vs and vals, which also give
      // the handlers writable copies of the values.
      std::vector<std::string> argstore = {"syntax=" + syn};
      std::vector<char*> argv;
      for (std::string& a : argstore) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> vs = values;
      std::vector<char*> vals;
      for (std::string& v : vs) vals.push_back(v.data());
      vals.push_back(nullptr);
      pelkattrinfo info{};
      info.pai_handler = pelk_syntax2handler(syntax);
      info.pai_attr = "attr";
      info.pai_argc = 1;
      info.pai_argv = argv.data();
      info.pai_values = vals.data();
      info.pai_type = PELK_FIELD_TEXT;
      // Kind 0 is a display page, 1 an edit page and 2 an add page; an add page is an edit page
      // with one more flag.
      info.pai_options = page_kind == 0 ? 0 : page_kind == 1 ? PELK_OPT_EDITABLE : PELK_OPT_EDITABLE | PELK_OPT_ADDING;
      info.pai_dn = entry_dn.c_str();
      // The id is the fragment's place in frags, so it is unique as long as the fragment is pushed
      // before the next one is made.
      Fragment f{"f" + std::to_string(frags.size()), {}, {}, 0};
      std::string html = capture([&] {
        if (page_kind == 0) {
          info.pai_handler->ph_display(&info);
        } else {
          info.pai_handler->ph_edit(&info);
        }
      });
      for (const std::string& v : values) {
        // On edit and add pages a field must hold the whole value, with two exceptions: mls holds
        // its text with line ends, and ntdomain keeps what precedes the first colon, so
        // javascript:window.pwned=1 leaves javascript. A value without a colon stays whole, since
        // substr accepts npos as a length.
        if (page_kind != 0) {
          if (syn == "mls") {
            f.fields.push_back(mls_field(v));
          } else if (syn == "ntdomain") {
            f.fields.push_back(v.substr(0, v.find(':')));
          } else {
            f.fields.push_back(v);
          }
        } else if (syn == "cis" || syn == "ces" || syn == "tel" || syn == "mail" || syn == "url") {
          // These syntaxes must show the value unchanged. The display of dn, bool, time and ava
          // has no expected text here and is checked for its elements and attributes alone.
          f.texts.push_back(v);
        } else if (syn == "ntdomain") {
          f.texts.push_back(v.substr(0, v.find(':')));
        } else if (syn == "mls") {
          for (const std::string& line : mls_lines(v)) f.texts.push_back(line);
        }
      }
      page += "<DIV ID=\"" + f.id + "\">" + html + "</DIV>\n";
      frags.push_back(f);
    }
    // The same values one at a time through the renderer with "quoted", on
    // display and add pages, written by the page's script.
    for (const std::string& v : values) {
      for (int options : {0, PELK_DISP_EDITING | PELK_DISP_ADDING}) {
        // The template data is zeroed, so the value is handed over as defaultvalue. options=quoted
        // asks for the result as a script string.
        std::vector<std::string> a = {"attr=attr", "syntax=" + syn, "options=quoted", "defaultvalue=" + v};
        std::vector<char*> argv;
        for (std::string& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        pelktmplinfo ti{};
        std::string js = capture([&] { pelk_display_attribute(&ti, entry_dn.c_str(), options, 4, argv.data()); });
        // One script is expected: the SCRIPT element that calls document.write stays in the DIV
        // beside the markup it wrote. A second one would have come out of a value.
        Fragment f{"f" + std::to_string(frags.size()), {}, {}, 1};
        if (options && syn != "mls" && syn != "ntdomain") f.fields.push_back(v);
        if (!options && (syn == "cis" || syn == "ces" || syn == "mail" || syn == "url")) f.texts.push_back(v);
        // No quotes are added around js, as the quoted output brings its own. Bad quoting would
        // stop the script, and the expected fields or texts would be missing.
        page += "<DIV ID=\"" + f.id + "\"><SCRIPT>document.write(" + js + ");</SCRIPT></DIV>\n";
        frags.push_back(f);
      }
    }
  }
  // The DN picker is a table of its own with a script.
  {
    std::vector<std::string> vs = values;
    std::vector<char*> vals;
    for (std::string& v : vs) vals.push_back(v.data());
    vals.push_back(nullptr);
    pelkattrinfo info{};
    info.pai_handler = pelk_syntax2handler("dn");
    info.pai_attr = "attr";
    info.pai_values = vals.data();
    info.pai_type = PELK_FIELD_TEXT;
    info.pai_options = PELK_OPT_EDITABLE | PELK_OPT_DNPICKER;
    info.pai_dn = entry_dn.c_str();
    // The picker must hold all the values as fields and have exactly one script.
    Fragment f{"f" + std::to_string(frags.size()), values, {}, 1};
    // The picker's output goes straight into a TABLE because the parser drops rows and cells found
    // outside one. TABLE is not among the checker's permitted elements, so the output must not
    // contain one of its own.
    page += "<TABLE ID=\"" + f.id + "\">" + capture([&] { info.pai_handler->ph_edit(&info); }) + "</TABLE>\n";
    frags.push_back(f);
  }
  gc = nullptr;
  auto hex_list = [](const std::vector<std::string>& list) {
    std::string s = "[";
    for (const std::string& v : list) s += "'" + Hex(v) + "',";
    return s + "]";
  };
  std::string table = "[";
  for (const Fragment& f : frags) {
    // One object literal per fragment. The value lists are in hex, so nothing in this table
    // depends on the escaping under test.
    table += "{id:'" + f.id + "',fields:" + hex_list(f.fields) + ",texts:" + hex_list(f.texts) +
             ",scripts:" + std::to_string(f.scripts) + "},\n";
  }
  table += "]";
  // The script works from lists of what is allowed: an element, attribute or handler outside them
  // is a failure, whatever value caused it. Links are tested twice, as written and by the protocol
  // the browser derives, which also catches odd spellings. A field value must equal that of some
  // INPUT or TEXTAREA, while a text need only occur within the fragment.
  page += "</FORM><PRE ID=\"result\"></PRE><SCRIPT>\n"
          "function unhex(h) {\n"
          "  var b = new Uint8Array(h.length / 2);\n"
          "  for (var i = 0; i < b.length; ++i) b[i] = parseInt(h.substr(2 * i, 2), 16);\n"
          "  return new TextDecoder().decode(b); }\n"
          "var frags = " + table + ";\n"
          "var tags = {A:1, BR:1, INPUT:1, TEXTAREA:1, TR:1, TD:1, TBODY:1, SCRIPT:1};\n"
          "var attrs = {href:1, type:1, name:1, value:1, size:1, checked:1, rows:1, cols:1, align:1,\n"
          "             language:1, onchange:1, onfocus:1, onclick:1};\n"
          "var handlers = /^(aChg\\('attr'\\);?|aFoc\\('attr'\\))$/;\n"
          "var bad = [];\n"
          "frags.forEach(function (f) {\n"
          "  var el = document.getElementById(f.id);\n"
          "  if (!el) { bad.push(f.id + ' missing'); return; }\n"
          "  var all = el.querySelectorAll('*'), scripts = 0, held = [];\n"
          "  for (var i = 0; i < all.length; ++i) {\n"
          "    var e = all[i];\n"
          "    if (!tags[e.tagName]) bad.push(f.id + ' element ' + e.tagName);\n"
          "    if (e.tagName == 'SCRIPT') ++scripts;\n"
          "    for (var k = 0; k < e.attributes.length; ++k) {\n"
          "      var a = e.attributes[k];\n"
          "      if (!attrs[a.name]) bad.push(f.id + ' attribute ' + a.name);\n"
          "      if (/^on/.test(a.name) && !handlers.test(a.value)) bad.push(f.id + ' handler ' + a.value);\n"
          "    }\n"
          "    if (e.tagName == 'A' && /^\\s*javascript:/i.test(e.getAttribute('href') || ''))\n"
          "      bad.push(f.id + ' link ' + e.getAttribute('href'));\n"
          "    if (e.tagName == 'A' && e.protocol == 'javascript:') bad.push(f.id + ' link protocol');\n"
          "    if (e.tagName == 'INPUT') held.push(e.getAttribute('value'));\n"
          "    if (e.tagName == 'TEXTAREA') held.push(e.value.replace(/\\n$/, ''));\n"
          "  }\n"
          "  if (scripts != f.scripts) bad.push(f.id + ' scripts ' + scripts);\n"
          "  f.fields.forEach(function (h) { var v = unhex(h);\n"
          "    if (held.indexOf(v) < 0) bad.push(f.id + ' field ' + JSON.stringify(v) + ' in ' + JSON.stringify(held)); });\n"
          "  f.texts.forEach(function (h) { var v = unhex(h);\n"
          "    if (el.textContent.indexOf(v) < 0) bad.push(f.id + ' text ' + JSON.stringify(v)); });\n"
          "});\n"
          "if (document.images.length) bad.push('images');\n"
          "if (typeof window.pwned != 'undefined') bad.push('pwned');\n"
          "document.getElementById('result').textContent = bad.length ? 'FAIL ' + bad.join('; ') : 'ALL-OK';\n"
          "</SCRIPT></BODY></HTML>\n";
  std::string file = root_ + "/attributes.html";
  WriteFile(file, page);
  std::string dom = DumpDom(browser_, file);
  size_t at = dom.find("<pre id=\"result\">");
  // A failure prints the whole dump when there is no result element, otherwise 4000 characters
  // from it, as the list can be long with this many fragments.
  EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos)
      << (at == std::string::npos ? dom : dom.substr(at, 4000));
}

}  // namespace
}  // namespace ks::gateway::testing
