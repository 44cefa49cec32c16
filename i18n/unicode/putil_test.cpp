/*
 * Checks the platform helpers against the standard library and against fixed texts. The last two
 * tests change HOME, LC_ALL and LANG for the whole process and put them back at the end. Other
 * threads must not read the environment meanwhile.
 */
#include "i18n/unicode/putil.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(PlatformUtilities, FloatingPoint) {
  EXPECT_TRUE(TPlatformUtilities::isNaN(TPlatformUtilities::getNaN()));
  EXPECT_TRUE(TPlatformUtilities::isInfinite(TPlatformUtilities::getInfinity()));
  EXPECT_FALSE(TPlatformUtilities::isNaN(TPlatformUtilities::getInfinity()));
  EXPECT_TRUE(TPlatformUtilities::isInfinite(-TPlatformUtilities::getInfinity()));
  EXPECT_FALSE(TPlatformUtilities::isInfinite(1.0));
  EXPECT_FALSE(TPlatformUtilities::isNaN(0.0));
  // A signaling NaN has the top fraction bit clear, so this reaches the second branch of isNaN,
  // which the value from getNaN does not.
  EXPECT_TRUE(TPlatformUtilities::isNaN(std::numeric_limits<double>::signaling_NaN()));
  EXPECT_TRUE(std::isinf(TPlatformUtilities::getInfinity()));
  EXPECT_EQ(TPlatformUtilities::nextDouble(1.0, 1), std::nextafter(1.0, 2.0));
  // A zero second argument means downwards, so the neighbour of 0.0 is the smallest negative
  // subnormal.
  EXPECT_EQ(TPlatformUtilities::nextDouble(0.0, 0), -std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(TPlatformUtilities::nextDouble(-3.5, 1), std::nextafter(-3.5, 0.0));
  EXPECT_EQ(TPlatformUtilities::nextDouble(1e300, 0), std::nextafter(1e300, 0.0));
}

TEST(PlatformUtilities, ByteOrderAndTime) {
  unsigned short probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  // The value 1 has its zero byte first only when the high byte is stored first.
  EXPECT_EQ(TPlatformUtilities::isBigEndian(), first == 0);
  EXPECT_GT(TPlatformUtilities::time(), 1600000000);
  TPlatformUtilities::t_tzset();
  EXPECT_NE(TPlatformUtilities::t_tzname(0), nullptr);
  EXPECT_EQ(TPlatformUtilities::t_tzname(2), nullptr);
}

// Restores HOME when the test leaves its scope. It keeps a copy of the text, since setenv may
// invalidate the pointer from getenv, and remembers an unset variable separately from an empty
// one.
class HomeGuard {
 public:
  HomeGuard() : set_(std::getenv("HOME") != nullptr), value_(set_ ? std::getenv("HOME") : "") {}
  ~HomeGuard() {
    if (set_) {
      setenv("HOME", value_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Must stay declared before value_, whose initializer reads it.
  bool set_;
  std::string value_;
};

TEST(PlatformUtilities, Paths) {
  HomeGuard guard;
  setenv("HOME", "/home/u", 1);
  char buffer[32];
  // "/home/u", "/", "a|b" and the terminator need 7 + 1 + 3 + 1 = 12 bytes, an exact fit; one byte
  // less gives the empty text.
  TPlatformUtilities::pathnameInContext(buffer, 12, "|a|b");
  EXPECT_STREQ(buffer, "/home/u/a/b");
  TPlatformUtilities::pathnameInContext(buffer, 11, "|a|b");
  EXPECT_STREQ(buffer, "");
  unsetenv("HOME");
  TPlatformUtilities::pathnameInContext(buffer, sizeof buffer, "x");
  EXPECT_STREQ(buffer, "/x");
  setenv("HOME", "/home/v", 1);
  const char* first = TPlatformUtilities::getDefaultDataDirectory();
  // Only the tail is compared, because the start depends on what HOME was at the first call in
  // this process.
  EXPECT_NE(std::strstr(first, "/intlwork/data/locales/"), nullptr);
  EXPECT_EQ(TPlatformUtilities::getDefaultDataDirectory(), first);  // built once
}

TEST(PlatformUtilities, DefaultLocaleId) {
  const char* savedAll = std::getenv("LC_ALL");
  const char* savedLang = std::getenv("LANG");
  // Copied before setenv can invalidate the pointers, which afterwards serve only as flags for
  // "was set".
  std::string all = savedAll ? savedAll : "", lang = savedLang ? savedLang : "";
  setenv("LC_ALL", "de_DE", 1);
  setenv("LANG", "fr_FR", 1);
  EXPECT_STREQ(TPlatformUtilities::getDefaultLocaleID(), "de_DE");
  unsetenv("LC_ALL");
  EXPECT_STREQ(TPlatformUtilities::getDefaultLocaleID(), "fr_FR");
  unsetenv("LANG");
  // A C program starts in the "C" locale until it calls setlocale with another.
  EXPECT_STREQ(TPlatformUtilities::getDefaultLocaleID(), "C");
  if (savedAll) setenv("LC_ALL", all.c_str(), 1);
  if (savedLang) setenv("LANG", lang.c_str(), 1);
}

}  // namespace
