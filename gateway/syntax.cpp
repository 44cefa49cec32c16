// Attribute syntax handlers: value conversions.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/pelk_html.h"
#include "gateway/pelk_syntax.h"
#include "gateway/pelk_template.h"

namespace {

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the first of January of year y (negative before).
long long DaysToYear(long long y) {
  long long days = 0;
  if (y >= 1970) {
    for (long long k = 1970; k < y; ++k) days += IsLeap(k) ? 366 : 365;
  } else {
    for (long long k = y; k < 1970; ++k) days -= IsLeap(k) ? 366 : 365;
  }
  return days;
}

// Reads n decimal digits at s; false when one is not a digit.
bool Digits(const char* s, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool AllDigits(const char* s, int n) {
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

time_t pelk_gm_mktime(const struct tm* tm) {
  static const int kMonthDays[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (!tm || tm->tm_sec < 0 || tm->tm_sec > 59 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_hour < 0 ||
      tm->tm_hour > 24 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_mon < 0 || tm->tm_mon > 11 ||
      tm->tm_year < 0 || tm->tm_year > 9999) {
    return -1;
  }
  long long year = tm->tm_year < 100 ? tm->tm_year + 1900 : tm->tm_year;
  long long days = DaysToYear(year) + kMonthDays[tm->tm_mon] + (tm->tm_mon >= 2 && IsLeap(year) ? 1 : 0) +
                   tm->tm_mday - 1;
  return static_cast<time_t>(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
}

char* pelk_time2text(const char* value, int dateonly) {
  if (!value) return nullptr;
  const size_t len = std::strlen(value);
  auto as_written = [&] { return Dup(value); };
  if (len < 13) return as_written();
  struct tm tm{};
  int fields[6];
  char zone;
  long offset = 0;  // seconds east of UTC
  if (len >= 15) {
    if (!AllDigits(value, 14)) return as_written();
    Digits(value, 4, &fields[0]);
    for (int i = 1; i < 6; ++i) Digits(value + 2 + 2 * i, 2, &fields[i]);
    const char* p = value + 14;
    if (*p == '.' || *p == ',') {
      // A fraction of a second: read past it, it is not shown.
      ++p;
      if (*p < '0' || *p > '9') return as_written();
      while (*p >= '0' && *p <= '9') ++p;
      if (!*p) return as_written();
    }
    zone = *p;
    if (zone == '+' || zone == '-') {
      int hh, mm;
      if (std::strlen(p) < 5 || !Digits(p + 1, 2, &hh) || !Digits(p + 3, 2, &mm) || hh > 23 || mm > 59) {
        return as_written();
      }
      offset = (zone == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
      zone = 'Z';
    }
  } else {
    // The short form: two-digit year, and one zone character after it.
    for (int i = 0; i < 6; ++i) {
      if (!Digits(value + 2 * i, 2, &fields[i])) return as_written();
    }
    fields[0] += fields[0] < 50 ? 2000 : 1900;
    zone = value[12];
  }
  tm.tm_year = fields[0];
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  time_t t = pelk_gm_mktime(&tm);
  if (t == -1 && !(tm.tm_year == 1969 && tm.tm_mon == 11 && tm.tm_mday == 31 && tm.tm_hour == 23 &&
                   tm.tm_min == 59 && tm.tm_sec == 59)) {
    return as_written();
  }
  t -= offset;
  char buf[64];
  if (!ctime_r(&t, buf)) return as_written();
  std::string text = buf;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (zone != 'Z') text += zone;
  if (dateonly && text.size() >= 20) text.erase(11, 9);
  return Dup(text);
}

int pelk_href_or_within(int argc, char** argv, const char* text, const char* value) {
  if (const char* href = get_arg_by_name("href", argc, argv)) {
    pelk_html_href(nullptr, href, text, value, get_arg_by_name("hrefextra", argc, argv));
    return 1;
  }
  if (const char* within = get_arg_by_name("within", argc, argv)) {
    pelk_substitute_and_output(within, "--value--", value ? value : "", 1);
    return 1;
  }
  return 0;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char* pelk_mls2text(const char* value, const char* sep, int* count) {
  if (count) *count = 0;
  if (!value) return nullptr;
  std::string out;
  for (const char* p = value; *p; ++p) {
    if (*p == '$') {
      out += sep ? sep : "";
      if (count) ++*count;
    } else if (*p == '\\') {
      if (!p[1] || !p[2]) break;
      int hi = HexDigit(p[1]), lo = HexDigit(p[2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        out += '\\';  // not an escape: kept as written
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      p += 2;
    } else {
      out += *p;
    }
  }
  return Dup(out);
}

int pelk_strcmp_values(const char** a, const char** b) { return std::strcmp(*a, *b); }
