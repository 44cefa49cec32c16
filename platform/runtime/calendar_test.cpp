/*
 * Checks the PR_ calendar functions against outside references: gmtime_r and timegm for taking
 * times apart and putting them together, the date command for formatting, and time() for the
 * current clock. SampleTimes gives the two bulk tests a repeatable set of times, and FloorSeconds
 * turns its microseconds into the whole seconds those references take. The other tests use
 * hand-worked dates. Two tests change process-wide state, the TZ variable and the locale, and put
 * it back before they end.
 */
#include "platform/runtime/calendar.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Starts with eleven fixed boundary values and fills up to n with random ones; the fixed seed
// makes a failure repeatable. An n below eleven still returns all the boundary values.
std::vector<PRTime> SampleTimes(std::size_t n) {
  std::mt19937_64 rng(20240521);
  std::vector<PRTime> times = {0,
                               -1,
                               1,
                               951782400LL * 1000000,   // 2000-02-29
                               2147483647LL * 1000000,  // 2038-01-19 03:14:07
                               2147483648LL * 1000000,
                               -2208988800LL * 1000000,  // 1900-01-01
                               -62135596800LL * 1000000, // 0001-01-01
                               253402300799LL * 1000000 + 999999,
                               INT64_MAX,
                               INT64_MIN};
  while (times.size() < n) {
    PRUint64 r = rng();
    switch (times.size() % 3) {
      case 0: times.push_back(static_cast<PRTime>(r)); break;                                 // anything at all
      case 1: times.push_back(static_cast<PRTime>(r % (20000000000000000ULL)) - 10000000000000000LL); break;  // ±317 years
      default: times.push_back(static_cast<PRTime>(r % 253402300800000000ULL)); break;      // 1970-9999
    }
  }
  return times;
}

// Rounds toward minus infinity, where plain division rounds toward zero: -1 microsecond gives
// second -1, not 0. Adding 1 before negating keeps INT64_MIN from overflowing.
PRInt64 FloorSeconds(PRTime t) { return t >= 0 ? t / 1000000 : -((-(t + 1)) / 1000000) - 1; }

TEST(Calendar, ExplodeAndImplodeAgreeWithTheCLibrary) {
  for (PRTime t : SampleTimes(200000)) {
    PRExplodedTime e;
    PR_ExplodeTime(t, PR_GMTParameters, &e);
    time_t secs = static_cast<time_t>(FloorSeconds(t));
    tm g{};
    ASSERT_NE(gmtime_r(&secs, &g), nullptr) << t;
    ASSERT_EQ(e.tm_year, static_cast<PRInt64>(g.tm_year) + 1900) << t;
    ASSERT_EQ(e.tm_month, g.tm_mon) << t;
    ASSERT_EQ(e.tm_mday, g.tm_mday) << t;
    ASSERT_EQ(e.tm_hour, g.tm_hour) << t;
    ASSERT_EQ(e.tm_min, g.tm_min) << t;
    ASSERT_EQ(e.tm_sec, g.tm_sec) << t;
    ASSERT_EQ(e.tm_wday, g.tm_wday) << t;
    ASSERT_EQ(e.tm_yday, g.tm_yday) << t;
    // The remainder is shifted to be non-negative to match the floored second: for t = -1 it is
    // 999999, within second -1.
    ASSERT_EQ(e.tm_usec, static_cast<PRInt32>(((t % 1000000) + 1000000) % 1000000)) << t;
    ASSERT_EQ(e.tm_params.tp_gmt_offset, 0);
    ASSERT_EQ(PR_ImplodeTime(&e), t) << t;
    ASSERT_EQ(static_cast<PRInt64>(timegm(&g)), static_cast<PRInt64>(secs));
  }
}

TEST(Calendar, ImplodeAppliesOffsetsAndNormalises) {
  // 2000-01-01 05:30:00 at +05:30 is 2000-01-01 00:00:00 UTC.
  PRExplodedTime e{};
  e.tm_year = 2000;
  e.tm_mday = 1;
  e.tm_hour = 5;
  e.tm_min = 30;
  e.tm_params.tp_gmt_offset = 19800;
  EXPECT_EQ(PR_ImplodeTime(&e), 946684800LL * 1000000);
  // Only the sum of the two offsets matters: 16200 + 3600 is the 19800 used above.
  e.tm_params.tp_gmt_offset = 16200;
  e.tm_params.tp_dst_offset = 3600;
  EXPECT_EQ(PR_ImplodeTime(&e), 946684800LL * 1000000);
  // Out-of-range fields carry: month 13 of 1999 day 32 = 2001-02-01... and
  // 2000-02-30 is 2000-03-01.
  PRExplodedTime f{};
  f.tm_year = 2000;
  f.tm_month = 1;
  f.tm_mday = 30;
  f.tm_hour = 25;
  f.tm_min = -1;
  // 25 hours and -1 minutes make 24:59, so the day moves on by one and the time becomes 00:59;
  // February 30 is March 1 in a leap year, which makes the result Thursday, March 2.
  PR_NormalizeTime(&f, PR_GMTParameters);
  EXPECT_EQ(f.tm_year, 2000);
  EXPECT_EQ(f.tm_month, 2);
  EXPECT_EQ(f.tm_mday, 2);
  EXPECT_EQ(f.tm_hour, 0);
  EXPECT_EQ(f.tm_min, 59);
  EXPECT_EQ(f.tm_wday, 4);
  f = PRExplodedTime{};
  f.tm_year = 1999;
  f.tm_month = 13;
  f.tm_mday = 1;
  PR_NormalizeTime(&f, PR_GMTParameters);
  EXPECT_EQ(f.tm_year, 2000);
  EXPECT_EQ(f.tm_month, 1);
}

TEST(Calendar, LocalTimeParametersFollowTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned; old then serves only to tell
  // an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  PRExplodedTime e;
  PR_ExplodeTime(1720000000LL * 1000000, PR_LocalTimeParameters, &e);  // July: daylight time
  EXPECT_EQ(e.tm_params.tp_gmt_offset, -5 * 3600);
  EXPECT_EQ(e.tm_params.tp_dst_offset, 3600);
  EXPECT_EQ(PR_ImplodeTime(&e), 1720000000LL * 1000000);
  PR_ExplodeTime(1700000000LL * 1000000, PR_LocalTimeParameters, &e);  // November: standard
  EXPECT_EQ(e.tm_params.tp_dst_offset, 0);
  EXPECT_EQ(PR_ImplodeTime(&e), 1700000000LL * 1000000);
  char buf[64];
  EXPECT_GT(PR_FormatTime(buf, sizeof buf, "%H %z %Z", &e), 0u);
  // 1700000000 is 22:13:20 UTC, so 17 hours at five hours west. %Z is expected to print the
  // numeric offset, not the zone's abbreviation.
  EXPECT_STREQ(buf, "17 -0500 -0500");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Calendar, NowIsTheSystemClock) {
  PRTime now = PR_Now();
  PRInt64 sys = static_cast<PRInt64>(time(nullptr));
  EXPECT_LE(std::llabs(now / 1000000 - sys), 2);
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Each format must print a single line and hold no single quote: the test splits the output at
// newlines and hands the format to the shell in single quotes.
const char* const kFormats[] = {
    "%a %b %d %H:%M:%S %Y",  // certificate dates
    "%a %b %d, %Y",
    "%Y%m%d%H%M%SZ",
    "%d/%b/%Y:%H:%M:%S",  // access log
    "%A, %d-%b-%y %T GMT",
    "%c|%D|%e|%F|%j|%k|%l|%I|%p|%P|%r|%R|%u|%w|%x|%X|%C|%y|%h|%B",
    "%U|%W|%V|%G|%g|%s|%z|%Z|%%|%t|",
};

TEST(Calendar, FormatAgreesWithDateInUtc) {
  std::vector<PRTime> times;
  for (PRTime t : SampleTimes(400)) {
    PRInt64 s = FloorSeconds(t);
    if (s >= -62135596800LL && s <= 253402300799LL) times.push_back(t);  // four-digit years
  }
  char path[] = "/tmp/ks_runtime_dates_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string lines;
  // date -f reads one time per line, and @ marks seconds since 1970, so the samples' microseconds
  // play no part here.
  for (PRTime t : times) lines += "@" + std::to_string(FloorSeconds(t)) + "\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  for (const char* fmt : kFormats) {
    std::string expected = RunCommand(std::string("LC_ALL=C date -u -f ") + path + " '+" + fmt + "'");
    std::size_t pos = 0;
    int mismatches = 0;
    for (PRTime t : times) {
      PRExplodedTime e;
      PR_ExplodeTime(t, PR_GMTParameters, &e);
      char buf[512];
      PR_FormatTime(buf, sizeof buf, fmt, &e);
      // Output lines come in the order of times, so pos advances one line per sample; output that
      // ends early stops the test.
      std::size_t eol = expected.find('\n', pos);
      ASSERT_NE(eol, std::string::npos) << fmt;
      std::string want = expected.substr(pos, eol - pos);
      pos = eol + 1;
      if (want != buf && ++mismatches <= 3) ADD_FAILURE() << fmt << " at " << t << ": got \"" << buf << "\" want \"" << want << "\"";
    }
    EXPECT_EQ(mismatches, 0) << fmt;
  }
  unlink(path);
}

TEST(Calendar, FormatIgnoresTheLocaleAndBoundsTheBuffer) {
  PRExplodedTime e;
  PR_ExplodeTime(946684800LL * 1000000, PR_GMTParameters, &e);
  const char* previous = setlocale(LC_ALL, nullptr);
  std::string saved = previous ? previous : "C";
  setlocale(LC_ALL, "de_DE.UTF-8");  // may not exist; either way the names stay English
  char buf[64];
  EXPECT_EQ(PR_FormatTime(buf, sizeof buf, "%A %B %p", &e), 19u);
  EXPECT_STREQ(buf, "Saturday January AM");
  setlocale(LC_ALL, saved.c_str());
  // "2000-01" needs seven characters and a terminator: size 5 gives 0 and an empty string, size 8
  // just fits.
  EXPECT_EQ(PR_FormatTime(buf, 5, "%Y-%m", &e), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(PR_FormatTime(buf, 8, "%Y-%m", &e), 7u);
  EXPECT_EQ(PR_FormatTime(buf, sizeof buf, "%Q%", &e), 3u);
  EXPECT_STREQ(buf, "%Q%");
}

}  // namespace
