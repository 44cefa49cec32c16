// The escapes and the error page in a real browser: headless Chromium loads
// fixture pages written through the gateway and reports what its DOM holds.
// Skipped when Chromium is not installed.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::gateway::testing {
namespace {

std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The DOM of a file after its scripts ran.
std::string DumpDom(const std::string& browser, const std::string& file) {
  std::string profile = ks::testing::MakeTempDir("pelk-chromium");
  std::string dom = ks::testing::RunCommand(
      "timeout 90 " + ks::testing::ShellQuote(browser) +
      " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update "
      "--disable-sync --no-first-run --allow-file-access-from-files --virtual-time-budget=5000 --user-data-dir=" +
      ks::testing::ShellQuote(profile) + " --dump-dom " + ks::testing::ShellQuote("file://" + file) + " 2>/dev/null");
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(profile));
  return dom;
}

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

}  // namespace
}  // namespace ks::gateway::testing
