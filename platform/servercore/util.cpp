/*
 * Gives the server its helpers for URI paths, environment arrays, child processes, HTTP dates,
 * bounded formatting, and host and user lookups. HTTP dates rest on one pair of day-count
 * conversions, days_from_civil and its inverse in util_gmtime, so the local time zone does not
 * affect them. Functions that build a new text return it in malloc memory the caller must free,
 * while others fill a buffer the caller provides. Result conventions differ: the yes-or-no tests
 * answer 1 for yes, but the date comparisons answer 0 for a match.
 */
#include "platform/servercore/util.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/percent.h"
#include "platform/base/wait_hook.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last, so month lengths follow one formula.
  // 1970-01-01 becomes year 1969, era 4, year of era 369, day 306; that is day 135080 of the era,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_index(const char* p) {
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(p, kMonths[i], 3) == 0) return i;
  }
  return -1;
}

// Reads exactly n digits.
bool digits(const char*& p, int n, int* out) {
  int v = 0;
  // A terminator is no digit, so this stops at the end of the text. On failure p and out stay as
  // they were.
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

bool read_hms(const char*& p, int* h, int* mi, int* s) {
  if (!digits(p, 2, h) || *p++ != ':') return false;
  if (!digits(p, 2, mi) || *p++ != ':') return false;
  if (!digits(p, 2, s)) return false;
  // Second 60 is let through for leap seconds; make_time then counts it as the first second of the
  // next minute.
  return *h < 24 && *mi < 60 && *s < 61;
}

bool make_time(int year, int mon, int day, int h, int mi, int s, time_t* t) {
  static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 0 || mon > 11 || day < 1) return false;
  int dim = mdays[mon] + (mon == 1 && leap(year) ? 1 : 0);
  if (day > dim) return false;
  long long days = days_from_civil(year, static_cast<unsigned>(mon + 1), static_cast<unsigned>(day));
  *t = static_cast<time_t>(days * 86400LL + h * 3600LL + mi * 60LL + s);
  return true;
}

}  // namespace

int util_uri_is_evil(const char* path) {
  if (!path) return 1;
  const char* p = path;
  while (true) {
    const char* seg = p;
    while (*p && *p != '/') ++p;
    size_t len = static_cast<size_t>(p - seg);
    // Tested before the end check, so a trailing "/.." is caught too. Only whole segments count:
    // "a..b" passes.
    if ((len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.')) return 1;
    if (!*p) break;
    ++p;
  }
  return 0;
}

// Rewrites the path in place without empty, "." and ".." components: "/a//b/../c" becomes "/a/c".
// A ".." at the top has nothing to remove and is dropped.
void util_uri_parse(char* uri) {
  if (!uri) return;
  const bool absolute = *uri == '/';
  std::string out;
  std::vector<size_t> starts;  // where each kept component begins in out
  bool ends_dir = false;
  const char* p = uri;
  while (*p) {
    while (*p == '/') ++p;
    const char* seg = p;
    while (*p && *p != '/') ++p;
    size_t len = static_cast<size_t>(p - seg);
    if (len == 0) {
      ends_dir = true;  // the path ended in '/'
      break;
    }
    ends_dir = false;
    if (len == 1 && seg[0] == '.') {
      ends_dir = true;
      continue;
    }
    if (len == 2 && seg[0] == '.' && seg[1] == '.') {
      if (!starts.empty()) {
        // Cutting back to where the last component began removes it together with its slash.
        out.resize(starts.back());
        starts.pop_back();
      }
      ends_dir = true;
      continue;
    }
    starts.push_back(out.size());
    out += '/';
    out.append(seg, len);
  }
  // A path ending in a slash, "." or ".." names a directory and ends in a slash: "/a/b/.." gives
  // "/a/".
  if (out.empty() || ends_dir) out += '/';
  // The result is never longer than the input.
  const char* res = absolute ? out.c_str() : out.c_str() + 1;
  std::memmove(uri, res, std::strlen(res) + 1);
}

void util_uri_unescape(char* s) { ks::base::PercentDecodeInPlace(s, {}); }

// Bad escapes and encoded NULs are set to be refused, which gives 0, as does a null text.
int util_uri_unescape_strict(char* s) {
  if (!s) return 0;
  constexpr ks::base::PercentOptions kStrict{false, ks::base::PercentBad::kRefuse, ks::base::PercentNul::kRefuse};
  return ks::base::PercentDecodeInPlace(s, kStrict) == ks::base::PercentStatus::kOk;
}

char* util_sh_escape(const char* s) {
  if (!s) return nullptr;
  static const char kSpecial[] = "&;`'\"|*?~<>^()[]{}$\\#! \t\n\r";
  std::string out;
  for (const char* p = s; *p; ++p) {
    if (std::strchr(kSpecial, *p)) out += '\\';
    out += *p;
  }
  char* r = static_cast<char*>(std::malloc(out.size() + 1));
  if (r) std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

// Checks for a scheme only: a letter, then letters, digits, '+', '-' or '.', up to a colon.
// "mailto:x" counts, "/a:b" does not.
int util_is_url(const char* url) {
  if (!url || !std::isalpha(static_cast<unsigned char>(*url))) return 0;
  const char* p = url;
  while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return *p == ':';
}

// Makes room for n more entries. The old array must come from malloc and may move, so only the
// result is used afterwards; on failure the old one is still valid. With 2 entries and n = 3 there
// are 6 slots, and pos gets 2, the first free one.
char** util_env_create(char** env, int n, int* pos) {
  if (n < 0) n = 0;
  int count = 0;
  if (env) {
    while (env[count]) ++count;
  }
  size_t slots = static_cast<size_t>(count) + static_cast<size_t>(n) + 1;
  auto** grown = static_cast<char**>(std::realloc(env, slots * sizeof(char*)));
  if (!grown) return nullptr;
  // All new slots start null, so the array is terminated even if the caller fills fewer than n.
  for (size_t i = static_cast<size_t>(count); i < slots; ++i) grown[i] = nullptr;
  if (pos) *pos = count;
  return grown;
}

char* util_env_str(const char* name, const char* value) {
  if (!name) return nullptr;
  if (!value) value = "";
  size_t nl = std::strlen(name), vl = std::strlen(value);
  char* s = static_cast<char*>(std::malloc(nl + vl + 2));
  if (!s) return nullptr;
  std::memcpy(s, name, nl);
  s[nl] = '=';
  std::memcpy(s + nl + 1, value, vl + 1);
  return s;
}

// The entries are freed too, so each must be a malloc text such as util_env_str makes.
void util_env_free(char** env) {
  if (!env) return;
  for (char** p = env; *p; ++p) std::free(*p);
  std::free(env);
}

char* util_env_find(char** env, const char* name) {
  if (!env || !name) return nullptr;
  size_t nl = std::strlen(name);
  for (char** p = env; *p; ++p) {
    // The '=' test stops PATH from matching a PATHEXT entry. The result points into the entry and
    // is not to be freed.
    if (std::strncmp(*p, name, nl) == 0 && (*p)[nl] == '=') return *p + nl + 1;
  }
  return nullptr;
}

// As in the kernel, the first class that fits decides: an owner without the owner bit is refused
// even if others may execute. Supplementary groups are not considered.
int util_can_exec(const struct stat* st, uid_t uid, gid_t gid) {
  if (!st || !S_ISREG(st->st_mode)) return 0;
  if (uid == 0) return (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st->st_uid == uid) return (st->st_mode & S_IXUSR) != 0;
  if (st->st_gid == gid) return (st->st_mode & S_IXGRP) != 0;
  return (st->st_mode & S_IXOTH) != 0;
}

int util_chdir2path(const char* path) {
  if (!path) return -1;
  const char* slash = std::strrchr(path, '/');
  if (!slash) return 0;  // already relative to the current directory
  // For "/x" the directory is the root, not an empty name.
  std::string dir = slash == path ? std::string(1, '/')
                                  : std::string(path, static_cast<size_t>(slash - path));
  return ::chdir(dir.c_str());
}

pid_t util_waitpid(pid_t pid, int* status, int options) {
  if (!(options & WNOHANG)) ks::base::BeforeWait();
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

int util_mime_separator(char* sep) {
  static std::atomic<unsigned> counter{0};
  unsigned c = counter.fetch_add(1, std::memory_order_relaxed);
  // The counter sets apart separators made in the same second by one process. sep must have room
  // for 80 bytes.
  return std::snprintf(sep, 80, "\r\n--%lx%x%x", static_cast<unsigned long>(std::time(nullptr)),
                       static_cast<unsigned>(::getpid()), c);
}

// Accepts three date forms, told apart by what follows the weekday and the day. The weekday needs
// three letters but is not compared with the date. Returns 0, or -1 with t untouched.
int util_http_date_parse(const char* text, time_t* t) {
  if (!text || !t) return -1;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const char* wd = p;
  while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
  if (p - wd < 3) return -1;
  int year, mon, day, h, mi, s;
  if (*p == ',') {
    ++p;
    while (*p == ' ') ++p;
    if (!digits(p, 2, &day)) return -1;
    if (*p == ' ') {
      // RFC 1123: 06 Nov 1994 08:49:37 GMT
      ++p;
      if ((mon = month_index(p)) < 0) return -1;
      p += 3;
      if (*p++ != ' ' || !digits(p, 4, &year) || *p++ != ' ') return -1;
    } else if (*p == '-') {
      // RFC 850: 06-Nov-94 08:49:37 GMT
      ++p;
      if ((mon = month_index(p)) < 0) return -1;
      p += 3;
      if (*p++ != '-' || !digits(p, 2, &year) || *p++ != ' ') return -1;
      // Two-digit years below 70 are 20xx: 94 means 1994, 69 means 2069.
      year += year < 70 ? 2000 : 1900;
    } else {
      return -1;
    }
    if (!read_hms(p, &h, &mi, &s)) return -1;
    if (std::strncmp(p, " GMT", 4) != 0) return -1;
    p += 4;
  } else if (*p == ' ') {
    // asctime: Nov  6 08:49:37 1994
    ++p;
    if ((mon = month_index(p)) < 0) return -1;
    p += 3;
    if (*p++ != ' ') return -1;
    // This form pads a one-digit day with a blank.
    if (*p == ' ') {
      ++p;
      if (!digits(p, 1, &day)) return -1;
    } else if (!digits(p, 2, &day)) {
      return -1;
    }
    if (*p++ != ' ' || !read_hms(p, &h, &mi, &s) || *p++ != ' ' || !digits(p, 4, &year)) return -1;
  } else {
    return -1;
  }
  while (*p == ' ') ++p;
  // A ';' may follow the date, and whatever comes after it is ignored.
  if (*p != '\0' && *p != ';') return -1;
  return make_time(year, mon, day, h, mi, s, t) ? 0 : -1;
}

// buf needs 30 bytes: 29 characters and the terminator. Each field has a fixed place; the year is
// written as two pairs, 1994 as 19 and 94.
char* util_http_date(time_t t, char* buf) {
  struct tm tm;
  util_gmtime(&t, &tm);
  // Written by hand: the form is fixed, and years past 9999 are clamped.
  int year = tm.tm_year + 1900;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays[tm.tm_wday], 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, tm.tm_mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[tm.tm_mon], 3);
  buf[11] = ' ';
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, tm.tm_hour);
  buf[19] = ':';
  two(buf + 20, tm.tm_min);
  buf[22] = ':';
  two(buf + 23, tm.tm_sec);
  std::memcpy(buf + 25, " GMT", 5);
  return buf;
}

// 0 means the same instant, as with strcmp; -1 covers both a difference and a text that does not
// parse. The two may be in different forms.
int util_str_time_equal(const char* t1, const char* t2) {
  time_t a, b;
  if (util_http_date_parse(t1, &a) != 0 || util_http_date_parse(t2, &b) != 0) return -1;
  return a == b ? 0 : -1;
}

int util_time_equal(const struct tm* lms, const char* ims, int ims_len) {
  if (!lms || !ims) return -1;
  // The parser needs a terminated text, so the given length is copied out; a negative length means
  // ims is terminated already.
  std::string text = ims_len < 0 ? std::string(ims) : std::string(ims, strnlen(ims, static_cast<size_t>(ims_len)));
  time_t b;
  if (util_http_date_parse(text.c_str(), &b) != 0) return -1;
  time_t a;
  // The fields are taken as UTC; mktime would apply the local zone.
  if (!make_time(lms->tm_year + 1900, lms->tm_mon, lms->tm_mday, lms->tm_hour, lms->tm_min,
                 lms->tm_sec, &a)) {
    return -1;
  }
  return a == b ? 0 : -1;
}

struct tm* util_gmtime(const time_t* t, struct tm* res) {
  if (!t || !res) return nullptr;
  long long secs = static_cast<long long>(*t);
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // Division rounds toward zero, so times before 1970 are corrected: -1 gives day -1 and 86399
  // seconds, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::memset(res, 0, sizeof *res);
  res->tm_hour = static_cast<int>(rem / 3600);
  res->tm_min = static_cast<int>(rem % 3600 / 60);
  res->tm_sec = static_cast<int>(rem % 60);
  // The 11 is 4 for Thursday plus 7, which keeps the sum positive for negative days.
  res->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days (inverse of days_from_civil).
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, so the last day of a leap year does not count
  // as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so 10 and 11 are January and February of the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  res->tm_year = static_cast<int>(y - 1900);
  res->tm_mon = static_cast<int>(m - 1);
  res->tm_mday = static_cast<int>(d);
  res->tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
  return res;
}

struct tm* util_localtime(const time_t* t, struct tm* res) {
  if (!t || !res) return nullptr;
  return localtime_r(t, res);
}

int util_strftime(char* buf, size_t size, const char* format, const struct tm* tm) {
  if (!buf || size == 0 || !format || !tm) return 0;
  size_t n = std::strftime(buf, size, format, tm);
  // The buffer's contents are undefined when strftime returns 0, so it is made an empty text.
  if (n == 0) buf[0] = '\0';
  return static_cast<int>(n);
}

int util_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
  if (!buf || size == 0) return 0;
  int n = std::vsnprintf(buf, size, format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // Reports what was stored, not what was wanted: 20 characters into 8 bytes give 7.
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int util_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = util_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

// 12 bytes hold the longest int, -2147483648, with its terminator.
int util_itoa(int i, char* buf) { return std::snprintf(buf, 12, "%d", i); }

char* util_hostname() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return nullptr;
  name[sizeof name - 1] = '\0';
  // A name without a dot is looked up for its full form; if the resolver offers none with a dot,
  // the short name is returned.
  if (!std::strchr(name, '.')) {
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname && std::strchr(res->ai_canonname, '.')) {
        char* s = strdup(res->ai_canonname);
        ::freeaddrinfo(res);
        return s;
      }
      ::freeaddrinfo(res);
    }
  }
  return strdup(name);
}

struct passwd* util_getpwnam(const char* name, struct passwd* result, char* buf, int buflen) {
  if (!name || !result || !buf || buflen <= 0) return nullptr;
  struct passwd* out = nullptr;
  // An unknown user also returns 0 here but leaves out null. The strings of result lie in buf, so
  // buf must outlive it.
  if (::getpwnam_r(name, result, buf, static_cast<size_t>(buflen), &out) != 0) return nullptr;
  return out;
}

int util_is_brindle(const char* ua, const char* major, const char* minor) {
  static const char kProduct[] = "Brindle/";
  if (!ua || strncasecmp(ua, kProduct, sizeof kProduct - 1) != 0) return 0;
  const char* p = ua + sizeof kProduct - 1;
  char* end;
  long ma = std::strtol(p, &end, 10);
  if (end == p) return 0;
  long mi = 0;
  if (*end == '.') {
    const char* q = end + 1;
    mi = std::strtol(q, &end, 10);
    if (end == q) mi = 0;
  }
  long want_ma = major ? std::strtol(major, nullptr, 10) : 0;
  long want_mi = minor ? std::strtol(minor, nullptr, 10) : 0;
  // Compared as numbers, part by part, so 4.10 is newer than 4.9.
  return ma > want_ma || (ma == want_ma && mi >= want_mi);
}
