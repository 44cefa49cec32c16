/*
 * Checks the server core helpers against fixed inputs, mostly through tables walked in a loop that
 * names the failing input. Helpers that edit text in place get a writable copy for each case, so
 * the table itself stays intact. An ASSERT_ check ends its test at once, as where later lines
 * would use a null pointer, while EXPECT_ lets the remaining cases run. The tests share no state
 * and can run in any order, but the last one relies on the host having a root account with uid 0.
 */
#include "platform/servercore/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

TEST(Util, UriIsEvil) {
  // Only whole components count: "/a/.b/c", "/a/b..c" and "/srv/x/..." contain dots yet pass,
  // because no component is exactly "." or "..".
  struct Case {
    const char* path;
    int evil;
  } cases[] = {
      {"/a/b/c.html", 0}, {"/", 0},           {"/a//b", 0},        {"/a/.b/c", 0},
      {"/a/b..c", 0},     {"/a/../b", 1},     {"/..", 1},          {"/a/..", 1},
      {"/a/./b", 1},      {"/a/.", 1},        {"..", 1},           {"../x", 1},
      {"/srv/x/...", 0},  {nullptr, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util_uri_is_evil(c.path), c.evil) << (c.path ? c.path : "(null)");
  }
}

TEST(Util, UriParseNormalises) {
  // A trailing "." or ".." leaves the slash before it, so "/a/b/.." gives "/a/" and not "/a".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/c", "/a/b/c"},       {"/a//b", "/a/b"},         {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},      {"/../../x", "/x"},        {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},            {"/maps/sub/page.html", "/maps/sub/page.html"},
      {"/", "/"},                 {"/a/b/", "/a/b/"},        {"//", "/"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    util_uri_parse(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(Util, UriUnescape) {
  char a[] = "a%20b%2Fc%zz%4";
  util_uri_unescape(a);
  EXPECT_STREQ(a, "a b/c%zz%4");

  // For a refused text, out equals in: this proves that nothing was decoded before the bad escape
  // was found.
  struct Case {
    const char* in;
    int ok;
    const char* out;
  } strict[] = {
      {"/a%20b", 1, "/a b"}, {"/plain", 1, "/plain"}, {"/a%00b", 0, "/a%00b"},
      {"/a%2", 0, "/a%2"},   {"/a%g0", 0, "/a%g0"},   {"/%7e%7E", 1, "/~~"},
  };
  for (const Case& c : strict) {
    char buf[32];
    std::strcpy(buf, c.in);
    EXPECT_EQ(util_uri_unescape_strict(buf), c.ok) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(Util, ShellEscapeAndUrlTest) {
  char* s = util_sh_escape("a b;rm -rf *|`x`$(y)");
  EXPECT_STREQ(s, "a\\ b\\;rm\\ -rf\\ \\*\\|\\`x\\`\\$\\(y\\)");
  std::free(s);
  EXPECT_TRUE(util_is_url("http://host/x"));
  EXPECT_TRUE(util_is_url("ldaps://h"));
  EXPECT_FALSE(util_is_url("/dist/download"));
  EXPECT_FALSE(util_is_url("sub/page.html"));
  EXPECT_FALSE(util_is_url(""));
}

TEST(Util, HttpDatesInAllThreeForms) {
  // 9075 days of 86400 s plus 31777 s, which is 8 h 49 min 37 s.
  const time_t want = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const char* forms[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
      "Sun, 06 Nov 1994 08:49:37 GMT; length=1234",
  };
  for (const char* f : forms) {
    time_t t = 0;
    ASSERT_EQ(util_http_date_parse(f, &t), 0) << f;
    EXPECT_EQ(t, want) << f;
  }
  EXPECT_EQ(util_str_time_equal(forms[0], forms[1]), 0);
  EXPECT_EQ(util_str_time_equal(forms[0], "Sun, 06 Nov 1994 08:49:38 GMT"), -1);

  // Besides out-of-range fields, these cover 29 February in a non-leap year, a missing zone, and
  // trailing text not introduced by ';'.
  const char* bad[] = {"", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                       "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 29 Feb 1995 08:49:37 GMT",
                       "Sun, 06 Nov 1994 08:49:37", "garbage", "Sun, 06 Nov 1994 08:49:37 GMT x"};
  for (const char* b : bad) {
    time_t t;
    EXPECT_EQ(util_http_date_parse(b, &t), -1) << b;
  }

  char buf[30];
  EXPECT_STREQ(util_http_date(want, buf), forms[0]);
  struct tm tm;
  util_gmtime(&want, &tm);
  EXPECT_EQ(util_time_equal(&tm, forms[2], -1), 0);
  // The length 29 covers just the date, so reading stops before the ';'.
  EXPECT_EQ(util_time_equal(&tm, "Sun, 06 Nov 1994 08:49:37 GMT; length=9", 29), 0);
}

TEST(Util, GmtimeAgreesWithTheCLibrary) {
  // Lock-free conversion against glibc over a spread of times.
  unsigned seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    // The unsigned seed wraps at 32 bits, so t runs from -2^38 to nearly 3 * 2^38 seconds,
    // reaching thousands of years either side of 1970.
    long long t = (static_cast<long long>(seed) << 8) - (1LL << 38);
    // i = 0 gives -86400, 31 December 1969, where division must round down rather than towards
    // zero; i = 1 gives 31 December 1970.
    if (i < 10) t = i * 86400LL * 365 - 86400;  // around the epoch
    time_t tt = static_cast<time_t>(t);
    struct tm a, b;
    ASSERT_NE(gmtime_r(&tt, &a), nullptr);
    util_gmtime(&tt, &b);
    ASSERT_EQ(a.tm_year, b.tm_year) << t;
    ASSERT_EQ(a.tm_mon, b.tm_mon) << t;
    ASSERT_EQ(a.tm_mday, b.tm_mday) << t;
    ASSERT_EQ(a.tm_hour, b.tm_hour) << t;
    ASSERT_EQ(a.tm_min, b.tm_min) << t;
    ASSERT_EQ(a.tm_sec, b.tm_sec) << t;
    ASSERT_EQ(a.tm_wday, b.tm_wday) << t;
    ASSERT_EQ(a.tm_yday, b.tm_yday) << t;
  }
}

TEST(Util, MiscHelpers) {
  char sep[80];
  int n = util_mime_separator(sep);
  EXPECT_EQ(n, static_cast<int>(std::strlen(sep)));
  EXPECT_EQ(std::strncmp(sep, "\r\n--", 4), 0);
  // Four characters are the fixed prefix, so the boundary itself must have at least five.
  EXPECT_GT(n, 8);

  // Minor 1 is below 96, but major 1 already exceeds 0, so the minor does not decide.
  EXPECT_TRUE(util_is_brindle("Brindle/1.1 (X11)", "0", "96"));
  EXPECT_TRUE(util_is_brindle("Brindle/0.96", "0", "96"));
  EXPECT_FALSE(util_is_brindle("Brindle/0.9", "0", "96"));
  EXPECT_FALSE(util_is_brindle("curl/8.0", "0", "96"));

  struct stat st {};
  // Owner and group may execute, others may not: the calls below match by uid, by gid, and by
  // neither.
  st.st_mode = S_IFREG | 0750;
  st.st_uid = 100;
  st.st_gid = 200;
  EXPECT_TRUE(util_can_exec(&st, 100, 1));
  EXPECT_TRUE(util_can_exec(&st, 5, 200));
  EXPECT_FALSE(util_can_exec(&st, 5, 6));
  st.st_mode = S_IFDIR | 0755;
  // A directory is refused even for uid 0 and with its execute bits set.
  EXPECT_FALSE(util_can_exec(&st, 0, 0));

  char small[8];
  // Eight bytes hold seven characters and the NUL; plain snprintf would return 10 here.
  EXPECT_EQ(util_snprintf(small, sizeof small, "%s", "0123456789"), 7);
  EXPECT_STREQ(small, "0123456");

  char pwbuf[1024];
  struct passwd pw;
  ASSERT_NE(util_getpwnam("root", &pw, pwbuf, sizeof pwbuf), nullptr);
  EXPECT_EQ(pw.pw_uid, 0u);
  char* host = util_hostname();
  ASSERT_NE(host, nullptr);
  EXPECT_GT(std::strlen(host), 0u);
  std::free(host);
}

}  // namespace
