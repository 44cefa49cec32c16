/*
 * Tests line reading on in-memory streams, attribute lists at their bounds, and the report pages.
 * The report functions that write or exit run in a child process, so their output can be captured
 * and neither the exit nor the header flag reaches the test program.
 */
#include "platform/adminutil/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/adminutil/report.h"
#include "platform/adminutil/testutil.h"

namespace {

using ks::adminutil::testing::RunInChild;

TEST(GetLine, LinesEndAndErrors) {
  // Covers both line ends, an empty line and a last line without an end; the empty one must return
  // 0, since 1 means end of file.
  std::string text = "first\r\nsecond\n\nlast without end";
  std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
  char buf[32];
  int n = 1;
  // The system's name, through the namespace; POSIX getline stays usable.
  using ks::adminutil::getline;
  EXPECT_EQ(getline(f, sizeof buf, n++, buf), 0);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(getline(f, sizeof buf, n++, buf), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(getline(f, sizeof buf, n++, buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(getline(f, sizeof buf, n++, buf), 0);
  EXPECT_STREQ(buf, "last without end");
  EXPECT_EQ(getline(f, sizeof buf, n++, buf), 1);
  std::fclose(f);
}

TEST(GetLine, TooLongLine) {
  std::string text = "0123456789abcdef\nnext\n";
  std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
  char buf[16];
  EXPECT_EQ(ks::adminutil::getline(f, sizeof buf, 7, buf), -1);
  // The full reason has 18 characters, while a buffer of 16 holds 15 and the NUL.
  EXPECT_STREQ(buf, "line 7 is too l");  // the reason, cut to the buffer
  std::fclose(f);
  text = "a\n";
  f = ::fmemopen(text.data(), text.size(), "r");
  EXPECT_EQ(ks::adminutil::getline(f, sizeof buf, 1, buf), 0);
  EXPECT_EQ(ks::adminutil::getline(f, sizeof buf, 2, buf), 1);
  // End of file is reported again on each further call.
  EXPECT_EQ(ks::adminutil::getline(f, sizeof buf, 3, buf), 1);
  std::fclose(f);
  // POSIX getline is still there.
  char* line = nullptr;
  // A null line with capacity 0 makes POSIX getline allocate the buffer, which is why it is freed
  // below. Its result of 2 counts the line end, unlike the library's own function.
  size_t cap = 0;
  f = ::fmemopen(text.data(), text.size(), "r");
  EXPECT_EQ(::getline(&line, &cap, f), 2);
  std::free(line);
  std::fclose(f);
}

TEST(AttributeList, SlotsAndBounds) {
  AttributeList list = createAttributeList(2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(addSingleValueAttribute(list, 0, "configuration.ksServerPort", "8081"), 0);
  EXPECT_EQ(addSingleValueAttribute(list, 1, "adminurl", "http://h:8080"), 0);
  EXPECT_EQ(addSingleValueAttribute(list, 1, "adminurl", "http://h:8081"), 0);  // replaces
  EXPECT_EQ(addSingleValueAttribute(list, 2, "x", "y"), -1);                   // past the end
  EXPECT_EQ(addSingleValueAttribute(list, -1, "x", "y"), -1);
  // The rejected call leaves slot 0 alone, as the check of its name below shows.
  EXPECT_EQ(addSingleValueAttribute(list, 0, nullptr, "y"), -1);
  EXPECT_STREQ(list[0]->attrName, "configuration.ksServerPort");
  EXPECT_STREQ(list[1]->attrVal[0], "http://h:8081");
  EXPECT_EQ(list[1]->attrVal[1], nullptr);
  // This is the closing null behind the two slots, not a slot that can be filled.
  EXPECT_EQ(list[2], nullptr);
  deleteAttributeList(list);
  deleteAttributeList(nullptr);
  // A list with a gap is still freed whole.
  list = createAttributeList(3);
  // Slots 0 and 1 stay empty, so a walk to the first null would miss this entry.
  EXPECT_EQ(addSingleValueAttribute(list, 2, "a", "b"), 0);
  deleteAttributeList(list);
}

TEST(Report, ErrorPageEscapesAndEnds) {
  auto r = RunInChild([] {
    rpt_err(RPT_APPLICATION_ERROR, "PSET Creation Failed", "<script>alert(1)</script>",
            "PSET_ERROR_NUMBER: 8\nPSET_ERROR_INFO: a & b");
    std::puts("not reached");
  });
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so this checks that the header comes first
  // and the page follows directly.
  EXPECT_EQ(r.out.rfind("Content-type: text/html\n\n<!DOCTYPE html>", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("<h1 class=\"status\">Application error</h1>"), std::string::npos);
  EXPECT_NE(r.out.find("<p class=\"message\">PSET Creation Failed</p>"), std::string::npos);
  EXPECT_NE(r.out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The escaped form was found above; this makes sure that the raw tag is not in the page as well.
  EXPECT_EQ(r.out.find("<script>"), std::string::npos);
  EXPECT_NE(r.out.find("PSET_ERROR_INFO: a &amp; b</pre>"), std::string::npos);
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  EXPECT_NE(r.out.find("</html>\n"), std::string::npos);
}

TEST(Report, SuccessAndOwnHeader) {
  auto r = RunInChild([] {
    ks::adminutil::WriteCgiHeader(stdout);
    // Stands for a program that prints its own content between the header and the report page.
    std::fputs("-----BEGIN-----\n", stdout);
    rpt_success("Revocation list \"x\" added");
    // Without a text the page has just its heading. Unlike rpt_err, rpt_success returns, so the
    // second call is reached and the child ends with 0.
    rpt_success(nullptr);
  });
  EXPECT_EQ(r.status, 0);
  // The program's own header is not written twice.
  EXPECT_EQ(r.out.find("Content-type"), r.out.rfind("Content-type"));
  EXPECT_NE(r.out.find("<p class=\"message\">Revocation list &quot;x&quot; added</p>"), std::string::npos);
  // The length of 5 is given because the NUL inside the literal would otherwise end the text after
  // "a'b".
  EXPECT_EQ(ks::adminutil::HtmlEscape(std::string("a'b\0c", 5)), "a&#39;bc");
  // 77 is not a defined type and checks the general heading. These calls only build pages, so they
  // can run outside a child.
  for (int type : {0, 2, 3, 4, 9, 77}) {
    std::string page = ks::adminutil::ErrorReportPage(type, nullptr, nullptr, nullptr);
    EXPECT_NE(page.find(ks::adminutil::ReportTypeName(type)), std::string::npos);
  }
}

}  // namespace
