// The authentication pages as headless Chromium shows them, and the page of
// a failed authentication.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "gateway/escape.h"
#include "gateway/testutil.h"
#include "platform/runtime/calendar.h"

namespace ks::gateway::testing {
namespace {

// Fixture whose tests write a page through the gateway into out_ and then either search that text
// or let Inspect load it in the browser. gc points at the zeroed conf_, so a test sets just the
// fields it needs.
class AuthPages : public GatewayTest {
 protected:
  pelkconfig conf_{};
  void SetUp() override {
    GatewayTest::SetUp();
    // mkdir makes a single level, so the base SetUp must run first and leave bin/admin/admin under
    // root_.
    ASSERT_EQ(::mkdir((root_ + "/bin/admin/admin/authck").c_str(), 0700), 0);
    gc = &conf_;
  }
  void TearDown() override {
    // The test clock, the cookie variable and gc outlive a test, so each is put back; gc must not
    // be left pointing at conf_, which dies with the fixture.
    PR_SetNowForTesting(0);
    ::unsetenv("HTTP_COOKIE");
    gc = nullptr;
    GatewayTest::TearDown();
  }
  // Loads the page written so far (without its header block) with a
  // checking script that reports what the browser sees (as the DOM dump
  // writes text: '&', '<' and '>' as entities).
  std::string Inspect(const std::string& name) {
    // The header block ends at the first empty line; the 2 skips both newlines.
    std::string page = out_.substr(out_.find("\n\n") + 2);
    // The probe waits 500 ms, well past the 10 ms timer that starts init() on the search page, so
    // the focus has settled. It reports focus, forms with their hidden and text fields, cells per
    // table row and the number of B elements, in that order.
    std::string check =
        "<PRE ID=\"probe\"></PRE><SCRIPT>setTimeout(function () {\n"
        "  var a = document.activeElement;\n"
        "  var r = 'focus=' + (a && a.name ? a.name : '') + ';forms=' + document.forms.length;\n"
        "  for (var i = 0; i < document.forms.length; ++i) {\n"
        "    var f = document.forms[i];\n"
        "    r += ';form=' + f.name;\n"
        "    for (var j = 0; j < f.elements.length; ++j) {\n"
        "      var e = f.elements[j];\n"
        "      if (e.type == 'hidden' || e.type == 'text') r += ';' + e.name + '=[' + e.value + ']';\n"
        "    }\n"
        "  }\n"
        "  var rows = document.getElementsByTagName('tr');\n"
        "  for (var k = 0; k < rows.length; ++k) r += ';cells=' + rows[k].cells.length;\n"
        "  r += ';bold=' + document.getElementsByTagName('b').length;\n"
        "  document.getElementById('probe').textContent = 'PROBE{' + r + '}';\n"
        "}, 500);</SCRIPT>\n";
    size_t end = page.rfind("</BODY>");
    page.insert(end == std::string::npos ? page.size() : end, check);
    std::string file = root_ + "/" + name;
    WriteFile(file, page);
    std::string dom = DumpDom(browser_, file);
    // The script's own source also contains this marker, but the PRE stands before it, so the
    // first match is the report. The report ends at the first closing brace, so field values under
    // test must not contain one.
    size_t at = dom.find("PROBE{");
    if (at == std::string::npos) return "no probe: " + dom;
    return dom.substr(at + 6, dom.find('}', at) - at - 6);
  }
  void NeedBrowser() {
    browser_ = Chromium();
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed";
  }
  std::string browser_;
};

TEST_F(AuthPages, SearchForm) {
  NeedBrowser();
  conf_.gc_rootdn = const_cast<char*>("cn=Directory Manager");
  // A quote that would end the VALUE attribute and a tag that would open an element: both must
  // come back as part of the field's value.
  char hint[] = "Jo\"hn <b>";
  emit_authsearchform(nullptr, hint);
  std::string seen = Inspect("search.html");
  EXPECT_NE(seen.find("focus=searchstring;forms=2;form=authSearchForm;mode=[auth];searchstring=[Jo\"hn &lt;b&gt;]"
                      ";form=AuthAsRootDNForm;authasrootdn=[true]"),
            std::string::npos)
      << seen;
  // Without a destination the button row has two cells, submit and help; a third would be the
  // closing button.
  EXPECT_NE(seen.find(";cells=2"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(";cells=3"), std::string::npos) << seen;
  EXPECT_NE(out_.find(pelk_msg(208)), std::string::npos);  // the status section
  EXPECT_NE(out_.find(pelk_msg(214)), std::string::npos);  // not authenticated

  // With a destination and no manager DN: three cells, no second form, no
  // status section.
  Reset();
  // The second page needs an empty buffer, a new capture and gc set again after Reset, otherwise
  // the checks could match text of the first page.
  out_.clear();
  CaptureForTest(&out_);
  conf_.gc_rootdn = nullptr;
  gc = &conf_;
  char dest[] = "/x?a=\"1\"&b=<2>";
  emit_authsearchform(dest, nullptr);
  seen = Inspect("search-dest.html");
  EXPECT_NE(seen.find("focus=searchstring;forms=1;form=authSearchForm;mode=[auth];authdesturl=[/x?a=\"1\"&amp;b=&lt;2&gt;]"
                      ";searchstring=[]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(";cells=3"), std::string::npos) << seen;
  EXPECT_EQ(out_.find(pelk_msg(208)), std::string::npos);
  // Equal positions mean that the first "bold=" is "bold=0". The status section, which holds the B
  // elements, must be absent here.
  EXPECT_EQ(seen.find("bold=0"), seen.find("bold=")) << seen;
}

TEST_F(AuthPages, PasswordFormAndCookieStates) {
  NeedBrowser();
  // The clock is fixed, in microseconds, so that the 100-second cookie made below expires at a
  // known moment.
  PR_SetNowForTesting(1800000000LL * 1000000);
  int error = 0;
  char* header = pelk_mkcookie("uid=ann, o=x", "pw", 100, &error);
  ASSERT_NE(header, nullptr) << error;
  // Cuts the header down to name=value, the part a browser sends back.
  std::string cookie = std::string(header).substr(std::string("Set-cookie: ").size());
  cookie = cookie.substr(0, cookie.find(';'));
  std::free(header);
  ::setenv("HTTP_COOKIE", ("a=b; " + cookie).c_str(), 1);

  // Decodes to cn="Smith, <Joe>", o=x: a quoted comma that must not split the name, and angle
  // brackets that need escaping.
  char binddn[] = "cn%3D%22Smith%2C%20%3CJoe%3E%22%2C%20o%3Dx";
  emit_authpwform(binddn, nullptr);
  std::string seen = Inspect("pw.html");
  // The first, unnamed form is the logout button, present because the cookie is valid and no
  // destination was given.
  EXPECT_NE(seen.find("focus=password;forms=2;form=;form=authPwForm;binddn=[cn=\"Smith, &lt;Joe&gt;\", o=x]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(";cells=2"), std::string::npos) << seen;
  EXPECT_NE(out_.find(Format(pelk_msg(199), "Smith, &lt;Joe&gt;")), std::string::npos) << out_;
  EXPECT_NE(out_.find(pelk_msg(209)), std::string::npos);  // authenticated as ann

  // Expired, then logged out.
  struct Case {
    std::string cookie;
    std::vector<int> shown, hidden;
  } cases[] = {
      {cookie, {212, 213}, {209, 214}},
      {"tgnmvonrmx=[unauthenticated]", {214}, {209, 212}},
  };
  // 101 seconds after a cookie with a life of 100 was made.
  PR_SetNowForTesting((1800000000LL + 101) * 1000000);
  for (const auto& c : cases) {
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    gc = &conf_;
    ::setenv("HTTP_COOKIE", c.cookie.c_str(), 1);
    // A fresh writable array in each round, as emit_authpwform decodes its argument in place.
    char dn[] = "uid=ann, o=x";
    emit_authpwform(dn, nullptr);
    for (int n : c.shown) EXPECT_NE(out_.find(pelk_msg(n)), std::string::npos) << n;
    for (int n : c.hidden) EXPECT_EQ(out_.find(pelk_msg(n)), std::string::npos) << n;
  }
}

TEST_F(AuthPages, FailedAuthenticationDeletesThePresentedCookie) {
  PR_SetNowForTesting(1800000000LL * 1000000);
  int error = 0;
  char* header = pelk_mkcookie("uid=ann, o=x", "pw", 100, &error);
  ASSERT_NE(header, nullptr);
  std::string cookie = std::string(header).substr(std::string("Set-cookie: ").size());
  cookie = cookie.substr(0, cookie.find(';'));
  std::free(header);
  std::string random = cookie.substr(std::string("tgnmvonrmx=").size(), 32);
  char* pw = nullptr;
  // Proves that the cookie is known before the error page is written, so that NOTFOUND afterwards
  // is the work of pelk_dn2passwd_error.
  ASSERT_EQ(pelk_ckdn2passwd(random.c_str(), "uid=ann, o=x", &pw), 0);
  std::free(pw);
  ::setenv("HTTP_COOKIE", cookie.c_str(), 1);
  conf_.gc_program = PELK_PROG_EDIT;
  pelk_dn2passwd_error(PELK_CK_EXPIRED);
  EXPECT_EQ(pelk_ckdn2passwd(random.c_str(), "uid=ann, o=x", &pw), PELK_CK_NOTFOUND);
  EXPECT_NE(out_.find("document.cookie = 'tgnmvonrmx=[unauthenticated]; path=/';"), std::string::npos);
  EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(PELK_CK_EXPIRED))), std::string::npos);
  EXPECT_NE(out_.find(pelk_msg(51)), std::string::npos);
  EXPECT_NE(out_.find("onClick=\"top.close();\""), std::string::npos);
  // The closing text is 15 characters long with its newline, so this checks that nothing follows
  // it.
  EXPECT_EQ(out_.rfind("</BODY></HTML>\n"), out_.size() - 15);
}

}  // namespace
}  // namespace ks::gateway::testing
