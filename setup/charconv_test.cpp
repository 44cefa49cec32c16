#include "setup/charconv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Free {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Free>;

// Sets (or, given null, removes) an environment variable for the scope and
// puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The locale the conversions see, for the scope.
const char* gLocale = "C";
const char* TestLocale() { return gLocale; }
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    gLocale = name;
    SetLocaleQuery(TestLocale);
  }
  ~ScopedLocale() { SetLocaleQuery(nullptr); }
};

// glibc iconv, the oracle; null on failure.
std::unique_ptr<std::string> Iconv(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || srcLeft != 0) return nullptr;
  out.resize(out.size() - dstLeft);
  return std::make_unique<std::string>(out);
}

TEST(Charset, FromLocale) {
  struct Row {
    const char* locale;
    const char* charset;
  } rows[] = {
      {"ja_JP.PCK", "Shift_JIS"},
      {"JA", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"ja_JP.eucJP", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"japanese", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"fr_CA", "ISO_8859-1:1987"},
      {"de_CH", "ISO_8859-1:1987"},
      {"pt_BR", "ISO_8859-1:1987"},
      {"ko_KR.EUC-KR", "EUC-KR"},
      {"zh", "GB2312"},
      {"zh_TW", "cns11643_1"},
      {"C", "ISO_8859-1:1987"},
      {"", "ISO_8859-1:1987"},
      {nullptr, "ISO_8859-1:1987"},
      {"en_US.UTF-8", "UTF-8"},
      {"C.UTF-8", "UTF-8"},
      {"C.utf8", "UTF-8"},
      {"de_DE.Utf8@euro", "UTF-8"},
      {"ja_JP.UTF-8", "UTF-8"},
      {"en_US.ISO-8859-15", "ISO_8859-1:1987"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale != nullptr ? row.locale : "(null)");
    Text charset(GetCharsetFromLocale(row.locale));
    ASSERT_NE(charset, nullptr);
    EXPECT_STREQ(charset.get(), row.charset);
  }
}

TEST(Charset, IsAsciiBuffer) {
  EXPECT_EQ(isAsciiBuffer("abc\x7f"), 1);
  EXPECT_EQ(isAsciiBuffer("ab\x80"), 0);
  EXPECT_EQ(isAsciiBuffer("\xff"), 0);
  EXPECT_EQ(isAsciiBuffer(""), 1);
  EXPECT_EQ(isAsciiBuffer(nullptr), 1);
}

TEST(Charset, NullAndEmpty) {
  EXPECT_EQ(localToUTF8(nullptr), nullptr);
  EXPECT_EQ(UTF8ToLocal(nullptr), nullptr);
  Text a(localToUTF8("")), b(UTF8ToLocal(""));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a.get(), "");
  EXPECT_STREQ(b.get(), "");
}

// The host locale as the environment sets it, with the real setlocale.
TEST(Charset, EnvironmentLocale) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  {
    ScopedEnv env("LC_ALL", "C");
    Text name(GetNormalizedLocaleName());
    EXPECT_STREQ(name.get(), "C");
    Text utf8(localToUTF8("caf\xe9"));
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8.get(), "caf\xc3\xa9");
    Text local(UTF8ToLocal(utf8.get()));
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local.get(), "caf\xe9");
    // Malformed UTF-8: null, never a widened copy.
    EXPECT_EQ(UTF8ToLocal("\xc3("), nullptr);
    EXPECT_EQ(UTF8ToLocal("\xe9t\xe9"), nullptr);
    // What Latin-1 cannot hold becomes "?".
    Text replaced(UTF8ToLocal("\xe6\x97\xa5 \xc3\xa9"));
    ASSERT_NE(replaced, nullptr);
    EXPECT_STREQ(replaced.get(), "? \xe9");
  }
  {
    ScopedEnv env("LC_ALL", "C.UTF-8");
    Text name(GetNormalizedLocaleName());
    Text charset(GetCharsetFromLocale(name.get()));
    EXPECT_STREQ(charset.get(), "UTF-8") << name.get();
    const char text[] = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
    Text utf8(localToUTF8(text));
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8.get(), text);
    Text local(UTF8ToLocal(text));
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local.get(), text);
    EXPECT_EQ(localToUTF8("\xe9t\xe9"), nullptr);
  }
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before) << "the process locale was changed";
}

// A locale named by the environment but never generated on the host (the
// normal state of a fresh Debian machine for en_US.UTF-8): setlocale fails,
// and the name is taken from LC_ALL, LC_CTYPE, LANG in that order, so a
// UTF-8 codeset still means UTF-8 texts. "xx_YY" exists nowhere.
TEST(Charset, LocaleNeverGeneratedOnTheHost) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  struct Row {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    const char* name;
    const char* charset;
  } rows[] = {
      {nullptr, nullptr, "xx_YY.UTF-8", "xx_YY.UTF-8", "UTF-8"},
      {nullptr, nullptr, "xx_YY.utf8", "xx_YY.utf8", "UTF-8"},
      {"", "", "xx_YY.UTF-8", "xx_YY.UTF-8", "UTF-8"},  // empty counts as unset
      {nullptr, "xx_YY.UTF-8", "C", "xx_YY.UTF-8", "UTF-8"},
      {"xx_YY.ISO-8859-1", "xx_YY.UTF-8", "xx_YY.UTF-8", "xx_YY.ISO-8859-1", "ISO_8859-1:1987"},
      {nullptr, nullptr, "ja_XX.eucJP", "ja_XX.eucJP", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      // Generated here or not, the answer is the same.
      {nullptr, nullptr, "en_US.UTF-8", "en_US.UTF-8", "UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.lcAll ? row.lcAll : "-") + " " + (row.lcCtype ? row.lcCtype : "-") +
                 " " + row.lang);
    ScopedEnv all("LC_ALL", row.lcAll), ctype("LC_CTYPE", row.lcCtype), lang("LANG", row.lang);
    Text name(GetNormalizedLocaleName());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name.get(), row.name);
    Text charset(GetCharsetFromLocale(name.get()));
    EXPECT_STREQ(charset.get(), row.charset);
    if (std::strcmp(row.charset, "UTF-8") == 0) {
      // caf\xc3\xa9 stays as it is, never Latin-1 read and encoded again.
      Text utf8(localToUTF8("caf\xc3\xa9"));
      ASSERT_NE(utf8, nullptr);
      EXPECT_STREQ(utf8.get(), "caf\xc3\xa9");
      Text local(UTF8ToLocal("caf\xc3\xa9"));
      ASSERT_NE(local, nullptr);
      EXPECT_STREQ(local.get(), "caf\xc3\xa9");
    }
  }
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before) << "the process locale was changed";
}

// Against glibc iconv, each character set of the table through its locale
// name (Debian has no such locales without locale-gen).
TEST(Charset, AgreesWithIconv) {
  struct Row {
    const char* locale;
    const char* iconvName;
    const char* utf8;
  } rows[] = {
      {"C", "ISO-8859-1", "caf\xc3\xa9 \xc3\xbf\xc2\xa0\xc2\x80"},
      {"ja", "EUC-JP", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad"
                       "\xe3\x82\xb9\xe3\x83\x88 abc"},
      {"ja_JP.PCK", "SHIFT_JIS", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86"
                                 "\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 \xef\xbd\xb1"},
      {"ko", "EUC-KR", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xed\x85\x8d\xec\x8a\xa4\xed\x8a\xb8"},
      {"zh", "GB2312", "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    ScopedLocale locale(row.locale);
    auto expected = Iconv("UTF-8", row.iconvName, row.utf8);
    ASSERT_NE(expected, nullptr);
    ASSERT_NE(*expected, row.utf8);
    Text local(UTF8ToLocal(row.utf8));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(std::string(local.get()), *expected);
    Text back(localToUTF8(expected->c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back.get(), row.utf8);
  }
  // A lone lead byte is not a Shift_JIS text.
  ScopedLocale locale("ja_JP.PCK");
  EXPECT_EQ(localToUTF8("ab\x81"), nullptr);
}

// A plain ASCII text is copied without the converter framework. Run in a
// fresh process, where nothing has started the framework yet.
TEST(CharsetDeathTest, AsciiNeedsNoFramework) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Text a(UTF8ToLocal("ServerRoot /opt/ks"));
        Text b(localToUTF8("o=KestraneRoot"));
        const bool ok = a != nullptr && std::strcmp(a.get(), "ServerRoot /opt/ks") == 0 &&
                        b != nullptr && std::strcmp(b.get(), "o=KestraneRoot") == 0 &&
                        !ConverterFrameworkStarted();
        Text c(UTF8ToLocal("caf\xc3\xa9"));
        std::exit(ok && ConverterFrameworkStarted() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
