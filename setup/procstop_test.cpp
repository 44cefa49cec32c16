// The pid-file text: one decimal number in the range of pids, nothing else.
#include "setup/procstop.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ks::setup::ParsePidText;

// Rows that differ from a valid text by one character show that nothing is trimmed or skipped,
// while 007 shows that leading zeros still read as decimal 7.
TEST(PidFileText, OnlyOneNumberInRangeNamesAProcess) {
  struct Row {
    std::string text;
    pid_t pid;  // -1: none
  };
  // The rows sit on both edges of the range: 2 and 32768 pass, 1 and 32769 do not.
  const long pidMax = 32768;
  const Row rows[] = {
      {"1234", 1234},
      {"1234\n", 1234},
      {"1234\r\n", 1234},
      {"2\n", 2},
      {"32768\n", 32768},
      {"007\n", 7},
      {"", -1},
      {"\n", -1},
      {"0", -1},
      {"1", -1},  // init
      {"-1", -1},
      {"+5", -1},
      {" 5", -1},
      {"5 ", -1},
      {"5\n\n", -1},
      {"5\n6\n", -1},
      {"32769", -1},
      {"4294967297", -1},  // wraps to 1 as a 32-bit number
      {"4294967296", -1},
      {"18446744073709551617", -1},
      {"12abc", -1},
      {"abc", -1},
      {std::string("12\0", 3), -1},
      {"0x10", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(ParsePidText(r.text, pidMax), r.pid) << '"' << r.text << '"';
  // The limit comes from the argument: 4194304 passes here although the table's limit would refuse
  // it.
  EXPECT_EQ(ParsePidText("4194304", 4194304), 4194304);
  EXPECT_EQ(ParsePidText("4194305", 4194304), -1);
}

TEST(PidFileText, SystemPidMaxIsTheKernelsLimit) {
  const long max = ks::setup::SystemPidMax();
  // The setting differs between machines, so only its bounds are checked.
  EXPECT_GE(max, 301);
  EXPECT_LE(max, 4194304);
}

}  // namespace
