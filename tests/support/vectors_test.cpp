#include "tests/support/vectors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks::testing {
namespace {

// The failures a piece of test code reports, with where they point.
struct Reported {
  std::string file;
  int line;
  std::string message;
};

template <typename Fn>
std::vector<Reported> FailuresOf(Fn fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    fn();
  }
  std::vector<Reported> out;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    out.push_back({r.file_name() != nullptr ? r.file_name() : "", r.line_number(), r.message()});
  }
  return out;
}

const char kText[] =
    "# a comment\n"
    "Name = first\n"
    "Hex = 00 01:02ff\n"
    "Text = \"a b\"*2\n"
    "Number = -12\n"
    "\n"
    "   # an indented comment\n"
    "Name=second\n"
    "Hex=dd*3\n";

TEST(VectorFile, BlocksValuesAndLines) {
  const VectorFile file = VectorFile::FromText(kText, "sample.txt");
  ASSERT_EQ(file.blocks().size(), 2u);
  const VectorBlock& a = file.blocks()[0];
  EXPECT_EQ(a.line(), 2);
  EXPECT_EQ(a.Text("Name"), "first");
  EXPECT_EQ(a.Data("Hex"), (Bytes{0x00, 0x01, 0x02, 0xff}));
  EXPECT_EQ(a.Data("Text"), (Bytes{'a', ' ', 'b', 'a', ' ', 'b'}));
  EXPECT_EQ(a.Number("Number"), -12);
  EXPECT_TRUE(a.Unread().empty());
  const VectorBlock& b = file.blocks()[1];
  EXPECT_EQ(b.line(), 8);
  EXPECT_EQ(b.Data("Hex"), (Bytes{0xdd, 0xdd, 0xdd}));
  EXPECT_EQ(b.Unread(), std::vector<std::string>{"Name"});
  EXPECT_EQ(file.Find("Name", "second"), &b);
  EXPECT_EQ(ToHex(Bytes{0x0a, 0xbc}), "0abc");
  EXPECT_EQ(FromHex("0a bc\n"), (Bytes{0x0a, 0xbc}));
}

// An attribute the test never reads fails it, at the attribute's own line;
// one it asks for and the file lacks fails at the block's line.
TEST(VectorFile, UnreadAndMissingAttributesFail) {
  const VectorFile file = VectorFile::FromText(kText, "sample.txt");
  const auto failures = FailuresOf([&] {
    file.ForEach([](const VectorBlock& v) {
      v.Text("Name");
      if (v.Has("Number")) v.Text("Missing");
    });
  });
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0].line, 2);  // the missing attribute, at its block
  EXPECT_NE(failures[0].message.find("Missing"), std::string::npos);
  EXPECT_EQ(failures[1].line, 3);  // Hex, Text and Number of the first block are not read
  EXPECT_EQ(failures[2].line, 4);
  EXPECT_EQ(failures[3].line, 5);
  EXPECT_EQ(failures[4].line, 9);  // Hex of the second block
  for (const auto& f : failures) EXPECT_EQ(f.file, "sample.txt");
  EXPECT_NE(failures[4].message.find("\"Hex\" is not used"), std::string::npos);
}

// Malformed files and values fail at the line where they are.
TEST(VectorFile, MalformedInputFailsAtItsLine) {
  const auto parse = FailuresOf([] {
    VectorFile::FromText("A = 1\nno equals sign\nA = 2\n", "bad.txt");
  });
  ASSERT_EQ(parse.size(), 2u);
  EXPECT_EQ(parse[0].line, 2);
  EXPECT_EQ(parse[1].line, 3);  // given twice in one block
  const VectorFile file = VectorFile::FromText("A = 0g\nB = abc\nC = \"open\nD = 12x\nE = 01*0\n", "bad.txt");
  const auto values = FailuresOf([&] {
    const VectorBlock& v = file.blocks()[0];
    EXPECT_TRUE(v.Data("A").empty());
    EXPECT_TRUE(v.Data("B").empty());
    EXPECT_TRUE(v.Data("C").empty());
    EXPECT_EQ(v.Number("D"), 0);
    EXPECT_TRUE(v.Data("E").empty());
  });
  ASSERT_EQ(values.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(values[i].line, i + 1) << values[i].message;
  const auto missing = FailuresOf([] { VectorFile("/nonexistent/vectors.txt"); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].message.find("/nonexistent/vectors.txt"), std::string::npos);
}

// A failing check inside ForEach names the vector block it came from.
TEST(VectorFile, ChecksInsideCarryTheBlocksPlace) {
  const VectorFile file = VectorFile::FromText("Value = 01\n\nValue = 02\n", "trace.txt");
  const auto failures = FailuresOf([&] {
    file.ForEach([](const VectorBlock& v) { EXPECT_EQ(v.Data("Value"), Bytes{0x01}); });
  });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].message.find("trace.txt:3"), std::string::npos) << failures[0].message;
}

}  // namespace
}  // namespace ks::testing
