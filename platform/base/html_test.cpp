/*
 * Runs one table of texts through HtmlEscape and AppendHtmlEscaped and compares the exact bytes.
 */
#include "platform/base/html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HtmlEscape, QuotesTheFiveMarkupCharacters) {
  struct Case {
    // Strings, not char pointers, so the row with a NUL keeps its three bytes.
    std::string in, out;
  } const cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&quot;"},
      {"'", "&#39;"},
      {"O'Brien", "O&#39;Brien"},
      {"<a href=\"x\" title='y'>&amp;</a>", "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {std::string("a\0b", 3), "ab"},                       // a NUL has no place in a page
      {"\xc3\xa9\t\n\x7f", "\xc3\xa9\t\n\x7f"},             // other bytes as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::base::HtmlEscape(c.in), c.out) << c.in;
    // Starts non-empty: an append that overwrote its target would lose the x.
    std::string appended = "x";
    ks::base::AppendHtmlEscaped(&appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << c.in;
  }
}

}  // namespace
