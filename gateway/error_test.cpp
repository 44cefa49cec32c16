/*
 * Checks the text pelk_error writes in its silent, inline and script-page forms, and the lookups
 * that turn error codes and LDAP result codes into messages. Output gathers in out_, which a test
 * clears before the next text it wants to compare, and Ends tells whether a call ended the
 * program. Expected pages are built from pelk_msg, so they pin down which message is chosen rather
 * than its wording.
 */
#include <string>

#include "gateway/escape.h"
#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

class ErrorTest : public GatewayTest {};

TEST_F(ErrorTest, SilentFlagWinsOverTheEnd) {
  EXPECT_FALSE(Ends([] { pelk_error(8, "x", PELK_SILENT, 0); }));
  EXPECT_FALSE(Ends([] { pelk_error(8, "x", PELK_SILENT | PELK_EXIT, 32); }));
  EXPECT_EQ(out_, "");
}

TEST_F(ErrorTest, InlineReports) {
  // Code 99 has no message of its own and falls back to message 52. The detail is escaped by
  // pelk_error itself, so callers pass plain text.
  EXPECT_TRUE(Ends([] { pelk_error(99, "a <b>", PELK_INLINE | PELK_EXIT, 0); }));
  EXPECT_EQ(out_, "<FONT SIZE=\"+1\">\n" + std::string(pelk_msg(52)) + ".\n</FONT>\n<BR>(a &lt;b&gt;)");
  out_.clear();
  // Without PELK_EXIT the call returns. LDAP result 5 has an empty text, so nothing follows the
  // paragraph tag.
  EXPECT_FALSE(Ends([] { pelk_error(8, nullptr, PELK_INLINE, 5); }));
  EXPECT_EQ(out_, "<FONT SIZE=\"+1\">\n" + std::string(pelk_msg(8)) + ".\n</FONT>\n<P>");
  out_.clear();
  pelk_error(8, nullptr, PELK_INLINE, 100);
  EXPECT_NE(out_.find("<P>" + std::string(pelk_msg(87))), std::string::npos);
}

TEST_F(ErrorTest, ScriptPage) {
  EXPECT_TRUE(Ends([] { pelk_error(6, "</script><script>alert('x')</script>\n<!--", PELK_EXIT, 0); }));
  const std::string start = "Content-type: text/html\n\n</SCRIPT></HTML>\n<HTML>\n<HEAD>\n<TITLE>" +
                            std::string(pelk_msg(48)) + "</TITLE>\n<SCRIPT LANGUAGE=\"JavaScript\">\n";
  EXPECT_EQ(out_.rfind(start, 0), 0u) << out_;
  // The detail is escaped for HTML and then for the script string.
  EXPECT_NE(out_.find("    d.writeln('<BR>(&lt;/script&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\\n&lt;!--)');\n"),
            std::string::npos)
      << out_;
  // The search is case-sensitive: the page's own closing tags are in upper case, so only an
  // unescaped detail could match here.
  EXPECT_EQ(out_.find("</script>"), std::string::npos);
  EXPECT_EQ(out_.find("<!--"), std::string::npos);
  EXPECT_NE(out_.find("d.writeln('" + std::string(pelk_msg(6)) + ".');"), std::string::npos);
  const std::string end = "    d.writeln('</BODY></HTML>');\n    d.close();\n}\n</SCRIPT>\n</HEAD>\n<BODY " +
                          std::string(PELK_DEFAULT_COLORS) + " onLoad=\"errPrint()\">\n</BODY></HTML>\n";
  // Must stop the test on a short page: the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(out_.size(), end.size());
  EXPECT_EQ(out_.substr(out_.size() - end.size()), end);
}

TEST_F(ErrorTest, HeaderAlreadySentAndCharset) {
  pelkconfig conf{};
  conf.gc_charset = const_cast<char*>("UTF-8");
  conf.gc_ldapssl = 1;
  gc = &conf;
  // Once the header is out, the error page must start directly with the closing tags, without a
  // second Content-type line.
  pelk_send_header();
  out_.clear();
  pelk_error(8, nullptr, 0, 81);
  EXPECT_EQ(out_.rfind("</SCRIPT></HTML>\n", 0), 0u) << out_;
  EXPECT_NE(out_.find("d.writeln('<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=UTF-8\">');"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find(pelk_msg(275)), std::string::npos);
  // The text for result 81 depends on gc_ldapssl: message 275 with it set, 78 without.
  conf.gc_ldapssl = 0;
  EXPECT_STREQ(pelk_ldap_result_text(81), pelk_msg(78));
  EXPECT_STREQ(pelk_ldap_result_text(91), pelk_msg(86));
  // conf is a local, so gc must not keep pointing to it after the test.
  gc = nullptr;
}

TEST_F(ErrorTest, MessageNumbers) {
  struct {
    int code, msg;
  } codes[] = {{1, 1},   {9, 9},   {10, 12}, {12, 14}, {13, 10}, {14, 11},  {15, 15},  {20, 22},  {21, 20},
               {22, 21}, {23, 23}, {24, 32}, {31, 31}, {32, 24}, {34, 34},  {35, 36},  {39, 40},  {40, 35},
               {42, 42}, {47, 47}, {48, 268}, {49, 269}, {50, 281}, {51, 286}, {52, 287}, {53, 288}, {0, 52},
               {54, 52}, {-1, 52}};
  for (const auto& c : codes) EXPECT_EQ(pelk_errmsg_number(c.code), c.msg) << c.code;
  struct {
    int rc, msg;
  } ldap[] = {{0, 53}, {4, 57}, {7, 58}, {10, 60}, {16, 63}, {20, 65}, {34, 67}, {53, 73}, {71, 77},
              {83, 79}, {88, 84}, {90, 85}, {11, 87}, {47, 87}, {79, 87}, {100, 87}, {-1, 87}};
  for (const auto& c : ldap) EXPECT_STREQ(pelk_ldap_result_text(c.rc), pelk_msg(c.msg)) << c.rc;
  // These results are known but have no text: they give an empty string, unlike unlisted ones such
  // as 100, which give message 87.
  for (int rc : {5, 6, 17, 18, 21, 33, 35, 36, 54, 64, 67, 69, 70, 80, 82, 89}) {
    EXPECT_STREQ(pelk_ldap_result_text(rc), "") << rc;
  }
}

TEST_F(ErrorTest, MessageFormats) {
  char* m = pelk_msgfmt(173, "/a.conf", "12");
  EXPECT_STREQ(m, "In /a.conf, line 12: ");
  std::free(m);
  // A text with more conversions than arguments, or other conversions,
  // never reads what it was not given.
  EXPECT_EQ(Format("%s %d %s %n %x 100%%"), "   %n %x 100%");
}

}  // namespace
}  // namespace ks::gateway::testing
