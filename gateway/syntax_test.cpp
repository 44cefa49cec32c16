// Value conversions of the syntax handlers. Times are checked against two
// peers: Python's calendar.timegm gives the seconds of the fields, GNU date
// formats them.
#include "gateway/pelk_syntax.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::RunCommand;

// The host's zone pinned to UTC for the test, restored after it.
class UtcZone {
 public:
  // Reads the old zone first, sets UTC after it, and calls tzset so that the C library picks up
  // the change.
  UtcZone() {
    const char* tz = std::getenv("TZ");
    // Keeps an unset TZ apart from one set to an empty string, so the destructor knows whether to
    // unset the variable or write the old text back.
    had_ = tz != nullptr;
    // Copied before setenv runs, because the pointer from getenv may not survive a change to the
    // variable.
    if (had_) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Seconds of each "Y M D h m s" line by calendar.timegm.
std::vector<long long> Timegm(const std::vector<std::string>& lines) {
  // Every line gets its own newline, so the Python loop prints one number per entry, in the order
  // given.
  std::string in;
  for (const auto& l : lines) in += l + "\n";
  std::string cmd = "printf '%s' " + ks::testing::ShellQuote(in) +
                    " | python3 -c 'import calendar, sys\n"
                    "for l in sys.stdin: print(calendar.timegm(tuple(int(x) for x in l.split())))'";
  // Starts at -1 so that the check below cannot pass on a status that was never filled in.
  int status = -1;
  std::string out = RunCommand(cmd, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<long long> secs;
  std::istringstream s(out);
  // Extraction stops at the first word that is not a number, so the result can be shorter than
  // lines. Callers compare the sizes before they index it.
  long long v;
  while (s >> v) secs.push_back(v);
  return secs;
}

// Formats seconds since the epoch as fixed-width text such as "Wed Jan  1 00:00:00 2025". The %e
// pads the day with a space, which keeps the time at the same column for one-digit and two-digit
// days.
std::string DateText(long long secs) {
  int status = -1;
  std::string out = RunCommand("date -u -d @" + std::to_string(secs) + " '+%a %b %e %H:%M:%S %Y'", &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TimeText, AgreesWithTimegmAndDate) {
  UtcZone utc;
  struct Case {
    const char* value;
    int dateonly;
    const char* fields;  // "Y M D h m s" the value stands for; null: shown as written
    long offset;         // seconds east of UTC
    const char* after;   // what follows the time text
  } cases[] = {
      {"250101000000Z", 0, "2025 1 1 0 0 0", 0, ""},
      {"490615123456Z", 0, "2049 6 15 12 34 56", 0, ""},
      {"500615123456Z", 0, "1950 6 15 12 34 56", 0, ""},
      {"991231235959Z", 0, "1999 12 31 23 59 59", 0, ""},
      {"720229120000Z", 0, "1972 2 29 12 0 0", 0, ""},
      {"20000229000000Z", 0, "2000 2 29 0 0 0", 0, ""},
      {"21000229000000Z", 0, "2100 2 29 0 0 0", 0, ""},  // not a leap year: runs on into March
      {"20241231240000Z", 0, "2024 12 31 24 0 0", 0, ""},
      {"19700101000000Z", 0, "1970 1 1 0 0 0", 0, ""},
      {"19691231235959Z", 0, "1969 12 31 23 59 59", 0, ""},
      {"250101000000A", 0, "2025 1 1 0 0 0", 0, "A"},
      {"20250101120000Zjunk", 0, "2025 1 1 12 0 0", 0, ""},
      {"20250101120000.123Z", 0, "2025 1 1 12 0 0", 0, ""},
      {"20250101120000+0230", 0, "2025 1 1 12 0 0", 9000, ""},
      {"20250101120000-0100", 0, "2025 1 1 12 0 0", -3600, ""},
      {"20250101001500,5+0100", 0, "2025 1 1 0 15 0", 3600, ""},
      {"250101000000Z", 1, "2025 1 1 0 0 0", 0, ""},
      {"20250704183000Z", 1, "2025 7 4 18 30 0", 0, ""},
      {"20241301000000Z", 0, nullptr, 0, ""},
      {"20240100000000Z", 0, nullptr, 0, ""},
      {"20240101250000Z", 0, nullptr, 0, ""},
      {"20240101006000Z", 0, nullptr, 0, ""},
      {"20240101000060Z", 0, nullptr, 0, ""},
      {"2024010100000Z", 0, nullptr, 0, ""},  // 14 characters read as the short form
      {"2501A1000000Z", 0, nullptr, 0, ""},
      {"250101000000Zx", 0, "2025 1 1 0 0 0", 0, ""},  // 14 characters: the short form and its zone
      {"2025010112000Z0", 0, nullptr, 0, ""},
      {"20250101120000+2", 0, nullptr, 0, ""},
      {"20250101120000.Z", 0, nullptr, 0, ""},
      {"25010100000", 0, nullptr, 0, ""},
      {"", 0, nullptr, 0, ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    // Rows shown as written add no line here, so secs is shorter than cases and needs an index of
    // its own.
    if (c.fields) lines.push_back(c.fields);
  }
  std::vector<long long> secs = Timegm(lines);
  // Fatal on purpose: the loop below takes one entry of secs for each row with fields and would
  // run past the end if any were absent.
  ASSERT_EQ(secs.size(), lines.size());
  size_t k = 0;
  for (const auto& c : cases) {
    // Input that does not parse has to come back unchanged, so the value itself is the default
    // expectation.
    std::string want = c.value;
    if (c.fields) {
      // The fields are local to the offset, so UTC is the fields minus the offset: 12:00:00 at
      // +0230 (9000) becomes 09:30:00, and 00:15:00 at +0100 falls back to 23:15:00 on the day
      // before.
      want = DateText(secs[k++] - c.offset) + c.after;
      // Drops the eight characters of the time and one space, which start at index 11: "Wed Jan  1
      // 00:00:00 2025" becomes "Wed Jan  1 2025".
      if (c.dateonly) want.erase(11, 9);
    }
    char* got = pelk_time2text(c.value, c.dateonly);
    ASSERT_NE(got, nullptr) << c.value;
    EXPECT_EQ(got, want) << c.value;
    // The returned text is on the heap and belongs to the caller, also when it is the same as the
    // input.
    std::free(got);
  }
  EXPECT_EQ(pelk_time2text(nullptr, 0), nullptr);
}

TEST(TimeText, CalendarBounds) {
  struct Case {
    // The year is the calendar year, not years since 1900; one below 100 counts from 1900, so 99
    // stands for 1999.
    int y, mon, d, h, m, s;  // mon 0-11
    bool valid;
  } cases[] = {
      {1970, 0, 1, 0, 0, 0, true},   {2000, 1, 29, 0, 0, 0, true},  {2100, 1, 29, 0, 0, 0, true},
      {1972, 11, 31, 24, 0, 0, true}, {99, 0, 1, 0, 0, 0, true},     {2024, 1, 31, 0, 0, 0, true},
      {2024, 12, 1, 0, 0, 0, false}, {2024, -1, 1, 0, 0, 0, false}, {2024, 0, 0, 0, 0, 0, false},
      {2024, 0, 32, 0, 0, 0, false}, {2024, 0, 1, 25, 0, 0, false}, {2024, 0, 1, 0, 60, 0, false},
      {2024, 0, 1, 0, 0, 60, false}, {2024, 0, 1, -1, 0, 0, false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    if (c.valid) {
      int y = c.y < 100 ? c.y + 1900 : c.y;
      // Python counts months from 1 and struct tm from 0, hence the added one.
      lines.push_back(std::to_string(y) + " " + std::to_string(c.mon + 1) + " " + std::to_string(c.d) + " " +
                      std::to_string(c.h) + " " + std::to_string(c.m) + " " + std::to_string(c.s));
    }
  }
  std::vector<long long> secs = Timegm(lines);
  ASSERT_EQ(secs.size(), lines.size());
  size_t k = 0;
  for (const auto& c : cases) {
    struct tm tm{};
    // Takes the full year, unlike the usual meaning of tm_year: 1970 with month 0 and day 1 is
    // expected to give 0 seconds.
    tm.tm_year = c.y;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.d;
    tm.tm_hour = c.h;
    tm.tm_min = c.m;
    tm.tm_sec = c.s;
    // A field out of range must give -1. That is also the proper value for the second before the
    // epoch, so no valid row uses that time.
    long long want = c.valid ? secs[k++] : -1;
    EXPECT_EQ(static_cast<long long>(pelk_gm_mktime(&tm)), want) << c.y << "-" << c.mon << "-" << c.d;
  }
  EXPECT_EQ(pelk_gm_mktime(nullptr), -1);
}

TEST(MultiLineText, Conversion) {
  struct Case {
    const char* value;
    const char* sep;
    const char* want;
    // Counts the '$' separators that were replaced. A '$' decoded from \24 is plain text and is
    // not counted, so "Cost \24 5$Line" gives 1.
    int dollars;
  } cases[] = {
      {"12 Main St$Springfield$USA", "<BR>\n", "12 Main St<BR>\nSpringfield<BR>\nUSA", 2},
      {"Cost \\24 5$Line", "\n", "Cost $ 5\nLine", 1},
      {"back\\5cslash and \\5C", "\n", "back\\slash and \\", 0},
      {"mixed \\4a\\4B", "\n", "mixed JK", 0},
      {"not hex \\zz end", "\n", "not hex \\zz end", 0},
      {"no nul \\00 here", "\n", "no nul \\00 here", 0},
      {"cut \\4", "\n", "cut ", 0},
      {"cut \\", "\n", "cut ", 0},
      {"$$", "|", "||", 2},
      {"", "\n", "", 0},
  };
  for (const auto& c : cases) {
    // Preset to a value no count can have, so rows that expect 0 prove that the function writes
    // it.
    int n = -1;
    char* got = pelk_mls2text(c.value, c.sep, &n);
    ASSERT_NE(got, nullptr) << c.value;
    EXPECT_EQ(std::string(got), c.want) << c.value;
    EXPECT_EQ(n, c.dollars) << c.value;
    std::free(got);
  }
  int n = 5;
  EXPECT_EQ(pelk_mls2text(nullptr, "\n", &n), nullptr);
  EXPECT_EQ(n, 0);
  const char* a = "Apple";
  const char* b = "apple";
  // The function takes addresses of string pointers, as a qsort comparison does. Case matters: 'A'
  // sorts before 'a'.
  EXPECT_LT(pelk_strcmp_values(&a, &b), 0);
  EXPECT_EQ(pelk_strcmp_values(&a, &a), 0);
}

// "href" and "within" take a value over; a hostile value stays inside the
// link target or text it was put into.
TEST(HrefOrWithin, WritesTheValueOnce) {
  struct Case {
    std::vector<std::string> args;
    // The expected return value: 1 when an href or within argument was used, 0 when neither is
    // there. With both present the href wins, as the fourth row shows.
    int taken;
    std::string want;
  } cases[] = {
      {{"href=http://h/find?q=--value--"}, 1, "<A HREF=\"http://h/find?q=a%22%3E%3Cb%3E\">x &lt;y&gt;</A>\n"},
      {{"href=/p?v=--value--", "hrefextra=TARGET=\"_--value--\""}, 1,
       "<A HREF=\"/p?v=a%22%3E%3Cb%3E\" TARGET=\"_a%22%3E%3Cb%3E\">x &lt;y&gt;</A>\n"},
      {{"within=<I>--value--</I>"}, 1, "<I>a%22%3E%3Cb%3E</I>"},
      {{"href=/h", "within=<I>--value--</I>"}, 1, "<A HREF=\"/h\">x &lt;y&gt;</A>\n"},
      {{"label=x"}, 0, ""},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ks::gateway::Reset();
    ks::gateway::CaptureForTest(&out);
    std::vector<char*> argv;
    // The pointers lead into the strings of cases, which outlive the call, so nothing here is
    // freed.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // The value a"><b> must come out URL-encoded as a%22%3E%3Cb%3E, and the label HTML-escaped as
    // x &lt;y&gt;.
    EXPECT_EQ(pelk_href_or_within(static_cast<int>(argv.size()), argv.data(), "x <y>", "a\"><b>"), c.taken);
    EXPECT_EQ(out, c.want);
    // Runs before out, which the capture was given by address, goes out of scope at the end of the
    // pass.
    ks::gateway::Reset();
  }
}

}  // namespace
