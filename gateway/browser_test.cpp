// The escapes and the error page in a real browser: headless Chromium loads
// fixture pages written through the gateway and reports what its DOM holds.
// Skipped when Chromium is not installed.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "platform/servercore/admgw.h"
#include "gateway/testutil.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::gateway::testing {
namespace {

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

class Browser : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    browser_ = Chromium();
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed";
  }
  std::string browser_;
};

TEST_F(Browser, HostileValuesStayText) {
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
  int elements = 6;  // html, head, title, body, the result and the checker's script
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    std::string n = std::to_string(i);
    page += "<P ID=\"t" + n + "\">" + HtmlEscape(v) + "</P>\n";
    page += "<INPUT ID=\"a" + n + "\" VALUE=\"" + HtmlEscape(v) + "\">\n";
    page += "<A ID=\"u" + n + "\" HREF=\"/x?v=" + HtmlEscape(UrlEscape(v)) + "\">u</A>\n";
    out_.clear();
    pelk_html_href("/ds/dosearch", v.c_str(), v.c_str(), nullptr, nullptr);
    page += "<SPAN ID=\"h" + n + "\">" + out_ + "</SPAN>\n";
    page += "<P ID=\"s" + n + "\"></P><SCRIPT>document.getElementById('s" + n + "').textContent='" + JsEscape(v) +
            "';</SCRIPT>\n";
    char* attr = pelk_escape_js_attr(v.c_str());
    page += "<BUTTON ID=\"e" + n + "\" onClick=\"this.title='" + std::string(attr) + "'\">b</BUTTON>\n";
    std::free(attr);
    bool link = pelk_is_link_url(v.c_str());
    page += "<SPAN ID=\"l" + n + "\">" +
            (link ? "<A HREF=\"" + HtmlEscape(v) + "\">" + HtmlEscape(v) + "</A>" : HtmlEscape(v)) + "</SPAN>\n";
    elements += 9 + (link ? 1 : 0);
  }
  std::string expected = "[";
  for (const std::string& v : values) expected += "'" + Hex(v) + "',";
  expected += "]";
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
  EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos) << dom.substr(dom.find("<pre"));
}

TEST_F(Browser, ErrorPageInTheFrameSetAndInAWindowOfItsOwn) {
  pelkconfig conf{};
  conf.gc_charset = const_cast<char*>("UTF-8");
  gc = &conf;
  EXPECT_TRUE(Ends([] { pelk_error(6, "</script><b>detail</b> 'q'", PELK_EXIT, 49); }));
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
  EXPECT_NE(own.find("(&lt;/script&gt;&lt;b&gt;detail&lt;/b&gt; 'q')"), std::string::npos) << own;
  EXPECT_EQ(own.find("<b>detail</b>"), std::string::npos) << own;

  // The gateway's frame set: the error goes into the second frame of the
  // second frame, whatever frame the page itself was loaded into.
  WriteFile(root_ + "/blank.html", "<HTML><BODY>blank</BODY></HTML>\n");
  WriteFile(root_ + "/inner.html",
            "<HTML><BODY><IFRAME SRC=\"blank.html\"></IFRAME><IFRAME SRC=\"blank.html\"></IFRAME></BODY></HTML>\n");
  WriteFile(root_ + "/top.html",
            "<HTML><BODY onLoad=\"document.getElementById('e').src='err.html'\">"
            "<IFRAME ID=\"e\" SRC=\"blank.html\"></IFRAME><IFRAME SRC=\"inner.html\"></IFRAME><PRE ID=\"result\"></PRE>\n"
            "<SCRIPT>setTimeout(function () {\n"
            "  var r = document.getElementById('result');\n"
            "  try { r.textContent = 'TARGET[' + frames[1].frames[1].document.body.textContent + ']';\n"
            "  } catch (e) { r.textContent = 'ERROR ' + e; } }, 2000);</SCRIPT></BODY></HTML>\n");
  std::string framed = DumpDom(browser_, root_ + "/top.html");
  size_t at = framed.find("<pre id=\"result\">TARGET[");
  ASSERT_NE(at, std::string::npos) << framed;
  std::string target = framed.substr(at, framed.find("]</pre>", at) - at);
  EXPECT_NE(target.find(message), std::string::npos) << framed;
  EXPECT_NE(target.find("(&lt;/script&gt;&lt;b&gt;detail&lt;/b&gt; 'q')"), std::string::npos) << framed;
}


// Buttons, the language chooser and the language tables as a browser reads
// them: the help button's handler is the server's help script unchanged,
// and hostile tags and names stay text.
TEST_F(Browser, ButtonsAndLanguageChooser) {
  pelkconfig conf{};
  conf.gc_admserv = 1;
  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("</option></select><b id=x>Fr</b>"), 3, 1, nullptr};
  pelklanguage de{const_cast<char*>("de\" onmouseover=\"window.pwned=1"), const_cast<char*>("Deutsch & 'co'"), 2, 1,
                  &fr};
  conf.gc_languages = &de;
  conf.gc_defaultlangtag = const_cast<char*>("fr");
  gc = &conf;
  const std::string topic = "ENTRY'EXISTS\"<b>";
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
  char* args[] = {const_cast<char*>("name=lang"), nullptr};
  pelk_emit_language_popup(nullptr, nullptr, 1, args);
  page += "<SPAN ID=\"popup\">" + out_ + "</SPAN></FORM>\n";
  out_.clear();
  pelk_emit_language_tables(1, args);
  page += "<SPAN ID=\"tables\">" + out_ + "</SPAN>\n";
  out_.clear();
  pelk_emit_homebutton_qe();
  std::string qe_home = out_;
  out_.clear();
  conf.gc_admserv = 0;
  pelk_emit_helpbutton_qe(topic.c_str());
  std::string qe_help = out_;
  gc = nullptr;
  page += "<SPAN ID=\"qe\"><SCRIPT>document.write('" + qe_home + qe_help + "');</SCRIPT></SPAN>\n";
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
  ASSERT_NE(at, std::string::npos) << dom;
  EXPECT_NE(dom.find("<pre id=\"result\">ALL-OK</pre>"), std::string::npos) << dom.substr(at);
}

}  // namespace
}  // namespace ks::gateway::testing
