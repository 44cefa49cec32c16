/*
 * Checks the error-text table, its order check and its search against fixed expectations. The real
 * table is compared row by row with a data file and looked up through SSL_Strerror, while small
 * tables built in the tests drive CheckErrorTextOrder and FindErrorText directly. A helper points
 * the order check at a temporary file and returns what it wrote, so that the wording can be
 * compared exactly. The first test needs to make the first SSL_Strerror call of its process, since
 * the order check runs only then.
 */
#include "lib/libadmsslutil/error_texts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/vectors.h"

namespace {

using ks::admsslutil::ErrorText;

std::string Written(const std::vector<ErrorText>& table, int* misordered) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  // EXPECT_NE records a failure but does not stop, so the null stream is handled here.
  if (f == nullptr) return {};
  *misordered = ks::admsslutil::CheckErrorTextOrder(table, f);
  std::string out;
  // A stream just written to must be repositioned before it is read.
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) out += static_cast<char>(c);
  std::fclose(f);
  return out;
}

// The first call checks the order of a correct table: nothing is printed.
// (Each test runs in a process of its own, so this is the first call.)
TEST(ErrorTexts, FirstCallPrintsNothing) {
  ::testing::internal::CaptureStderr();
  const char* text = SSL_Strerror(-12288);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(text, "Unable to communicate securely.  Peer does not support high-grade encryption.");
}

// Every row, in order and byte for byte, as testdata/error_texts.txt holds it.
TEST(ErrorTexts, EveryRowIsPinned) {
  const auto table = ks::admsslutil::ErrorTextTable();
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/error_texts.txt");
  size_t row = 0;
  const size_t blocks = file.ForEach([&](const ks::testing::VectorBlock& b) {
    const auto code = static_cast<int32_t>(b.Number("Code"));
    const auto bytes = b.Data("Text");
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_LT(row, table.size());
    EXPECT_EQ(table[row].code, code);
    EXPECT_EQ(std::string(table[row].text), text);
    const char* found = SSL_Strerror(code);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), text);
    ++row;
  });
  EXPECT_EQ(blocks, 200u);
  EXPECT_EQ(table.size(), 200u);
  // -1 is no possible count, so the 0 expected below can only come from the check.
  int misordered = -1;
  EXPECT_EQ(Written({table.begin(), table.end()}, &misordered), "");
  EXPECT_EQ(misordered, 0);
}

TEST(ErrorTexts, CodesWithoutATextGiveNull) {
  for (int32_t code : {-12283, -12278, -12275, -8087, 0, -8080, -12289, -8193, -8000, -1, 1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(SSL_Strerror(code), nullptr) << code;
  }
}

TEST(ErrorTexts, AMisorderedTableIsReportedOncePerRow) {
  const std::vector<ErrorText> table{{-30, "thirty"}, {-40, "forty"}, {-20, "twenty"}, {-20, "again"}};
  int misordered = 0;
  EXPECT_EQ(Written(table, &misordered),
            "sequence error in error strings at item 1\nerror -30 (thirty)\nshould come after \nerror -40 (forty)\n"
            "sequence error in error strings at item 3\nerror -20 (twenty)\nshould come after \nerror -20 (again)\n");
  EXPECT_EQ(misordered, 2);
}

// The search on tables of every small size: each code is found and the codes
// between, before and after them are not.
TEST(ErrorTexts, SearchFindsEveryRowOfSmallTables) {
  const char* const kTexts[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (size_t n = 0; n <= 7; ++n) {
    SCOPED_TRACE(n);
    std::vector<ErrorText> table;
    // `i` is unsigned, so the sum wraps and the cast brings it back: i = 3 gives -70.
    for (size_t i = 0; i < n; ++i) table.push_back({static_cast<int32_t>(-100 + 10 * i), kTexts[i]});
    for (int32_t code = -110; code <= -100 + 10 * static_cast<int32_t>(n); code += 5) {
      const char* found = ks::admsslutil::FindErrorText(table, code);
      // Without the first condition -110 would pass for a row: -10 % 10 is 0, and -10 / 10 is -1,
      // which is below n.
      const bool row = code >= -100 && (code + 100) % 10 == 0 && (code + 100) / 10 < static_cast<int32_t>(n);
      if (row) {
        EXPECT_EQ(found, kTexts[(code + 100) / 10]) << code;
      } else {
        EXPECT_EQ(found, nullptr) << code;
      }
    }
  }
}

}  // namespace
