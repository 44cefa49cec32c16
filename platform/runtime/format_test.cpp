/*
 * Tests the formatter mainly by comparison: Same gives identical arguments to the C library's
 * snprintf and to PR_snprintf and expects equal text and counts. Tables of formats are crossed
 * with tables of values to reach the corner cases. Fixed expectations cover truncation, heap
 * strings, %n and the decimal point under a comma locale; that last test changes process-wide
 * locale state and sets LC_NUMERIC back.
 */
#include "platform/runtime/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "platform/runtime/memory.h"

namespace {

// Formats the same arguments with snprintf and PR_snprintf and compares.
template <typename... Args>
void Same(const char* fmt, Args... args) {
  char want[512];
  char got[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int n = std::snprintf(want, sizeof want, fmt, args...);
  PRUint32 m = PR_snprintf(got, sizeof got, fmt, args...);
#pragma GCC diagnostic pop
  EXPECT_STREQ(got, want) << "format \"" << fmt << "\"";
  // snprintf counts the characters it would have written and PR_snprintf those it stored, so the
  // two agree only while the output fits in 512 bytes.
  EXPECT_EQ(static_cast<int>(m), n) << fmt;
}

TEST(Format, IntegersAgreeWithSnprintf) {
  // The closing '|' in some formats makes the text go on after the padding of left-justified
  // fields.
  const char* intFormats[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%-8.3d|",
                              "%+.0d", "%.0d", "%x", "%#x", "%#X", "%#o", "%o", "%08x", "%#08x", "%-#8x|",
                              "%u", "%c", "%5c|", "%-3c|", "%hhd", "%hd", "%hu", "%hhx"};
  // The values sit at the edges of 8, 16 and 32 bits, where the narrowing of "%hhd" and "%hu"
  // shows.
  const int ints[] = {0, 1, -1, 42, -42, 255, 65535, 65536, INT32_MAX, INT32_MIN, 0x7f, -0x80};
  for (const char* f : intFormats) {
    for (int v : ints) {
      // A "%c" of 0 or 65536 would store a NUL and end the string comparison early. Of these
      // values only 42 is printable.
      if (std::string(f).find('c') != std::string::npos && (v < 32 || v > 126)) continue;
      Same(f, v);
    }
  }
  const char* longFormats[] = {"%ld", "%lld", "%llu", "%llx", "%#llX", "%20lld|", "%-20lld|", "%+lld", "%qd", "%jd",
                               "%zu", "%zd", "%td", "%.25lld"};
  const long long longs[] = {0, -1, 1, INT64_MAX, INT64_MIN, 0x123456789abcdefLL, -9999999999LL};
  for (const char* f : longFormats) {
    for (long long v : longs) Same(f, v);
  }
  // Each '*' takes its int before the value it applies to, giving "    12|34    |00005".
  Same("%*d|%-*d|%.*d", 6, 12, 6, 34, 4, 5);
  Same("%*d|", -6, 12);
  // A negative precision counts as none, so 0 still prints as "0".
  Same("%.*d|", -1, 0);
  Same("%%|100%%");
}

TEST(Format, StringsPointersAndFloatsAgreeWithSnprintf) {
  const char* strFormats[] = {"%s", "%10s|", "%-10s|", "%.2s", "%10.3s|", "%-10.0s|", "%.*s"};
  for (const char* f : strFormats) {
    // This format takes an extra int for the precision, so it cannot share the calls below.
    if (std::string(f) == "%.*s") {
      Same(f, 3, "abcdef");
    } else {
      Same(f, "hello");
      Same(f, "");
    }
  }
  Same("%s", static_cast<const char*>(nullptr));
  Same("%p", static_cast<void*>(nullptr));
  int x = 0;
  Same("%p", static_cast<void*>(&x));
  Same("%20p|", static_cast<void*>(&x));
  const char* floatFormats[] = {"%f", "%.0f", "%.10f", "%e", "%E", "%g", "%G", "%10.3f|", "%-10.3e|", "%+g",
                                "%#.0f", "%08.2f", "%a", "%.3a", "%F"};
  // 1e300 with "%f" outgrows the formatter's small buffer and reaches its second pass; -0.0 and
  // infinity check the sign and the non-numeric text.
  const double doubles[] = {0.0, -0.0, 1.5, -2.25, 1e300, 1e-300, 3.14159265358979, 123456789.125, 1.0 / 0.0};
  for (const char* f : floatFormats) {
    for (double d : doubles) Same(f, d);
  }
  Same("%Lf|%.3Le", 1.25L, -7.5e10L);
  Same("mixed %s=%d (%5.1f%%) %llx", "key", -3, 99.44, 0xdeadbeefULL);
}

TEST(Format, BoundsAndTermination) {
  char buf[8];
  // Eight bytes hold seven characters and the terminator, and the count is of what was stored.
  EXPECT_EQ(PR_snprintf(buf, sizeof buf, "%s", "0123456789"), 7u);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(PR_snprintf(buf, 1, "%d", 12345), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(PR_snprintf(buf, 0, "%d", 1), 0u);
}

TEST(Format, HeapStringsAndAppend) {
  // INT64_MIN has no positive counterpart in 64 bits. The first '-' of the result comes from the
  // format, the second is the sign.
  char* s = PR_smprintf("%s-%lld", "id", static_cast<long long>(INT64_MIN));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "id--9223372036854775808");
  s = PR_sprintf_append(s, "+%04x", 0xbeefu);
  EXPECT_STREQ(s, "id--9223372036854775808+beef");
  PR_smprintf_free(s);
  char* t = PR_sprintf_append(nullptr, "%s", "new");
  EXPECT_STREQ(t, "new");
  PR_Free(t);
  // Long enough that the heap string must be sized from the text itself.
  std::string big(100000, 'z');
  char* b = PR_smprintf("<%s>", big.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b), "<" + big + ">");
  PR_Free(b);
}

TEST(Format, NeverWritesThroughPercentN) {
  int target = 1234;
  char buf[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  // The 5 prints correctly only if "%n" has consumed &target; otherwise "%d" would read the
  // pointer.
  PR_snprintf(buf, sizeof buf, "ab%ncd%d", &target, 5);
#pragma GCC diagnostic pop
  EXPECT_EQ(target, 1234);
  EXPECT_STREQ(buf, "abcd5");
}

// Switches LC_NUMERIC to a German locale, compiling one into a private
// directory when the system has none installed.
bool UseDecimalCommaLocale() {
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
  std::string dir = "/tmp/ks_runtime_locales_" + std::to_string(getpid());
  std::string cmd = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  // glibc looks for locales in LOCPATH, so it has to be set before the next setlocale.
  setenv("LOCPATH", dir.c_str(), 1);
  bool ok = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  std::system(("rm -rf " + dir).c_str());
  return ok;
}

TEST(Format, DecimalPointIgnoresTheLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  if (!UseDecimalCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma available";
  char check[16];
  // Proves that the comma locale is in force; without this the final check could pass for the
  // wrong reason.
  std::snprintf(check, sizeof check, "%.2f", 1.5);
  EXPECT_STREQ(check, "1,50");  // the C library follows the locale...
  char buf[32];
  PR_snprintf(buf, sizeof buf, "%.2f", 1.5);
  setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_STREQ(buf, "1.50");  // ...the runtime does not
}

}  // namespace
