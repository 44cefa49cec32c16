/*
 * Converts between microsecond counts and calendar fields, and prints the fields as text.
 * Exploding goes from microseconds to seconds, then to a day number and the time within the day,
 * and the day number becomes a date; imploding runs the same arithmetic backwards and subtracts
 * the record's zone offsets. Floor division underlies both directions, so times before 1970 need
 * no separate path. Formatting works from the record's fields and consults no locale or zone; the
 * one piece of shared state is the test clock that PR_Now reads first.
 */
#include "platform/runtime/calendar.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr PRInt64 kSecondsPerDay = 86400;

// Division in C++ truncates toward zero, so a nonzero remainder with differing signs takes one
// more step down: FloorDiv(-1, 86400) is -1, the day before the epoch, where plain division gives
// 0. b must not be 0.
PRInt64 FloorDiv(PRInt64 a, PRInt64 b) {
  PRInt64 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For positive b the result lies in 0 to b - 1: FloorMod(-1, 12) is 11.
PRInt64 FloorMod(PRInt64 a, PRInt64 b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
PRInt64 DaysFromCivil(PRInt64 y, PRInt64 m, PRInt64 d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the year's end.
  y -= m <= 2;
  const PRInt64 era = FloorDiv(y, 400);
  const PRInt64 yoe = y - era * 400;                                  // [0, 399]
  // Months from March on repeat in groups of five totalling 153 days; April 1 gives (153 + 2) / 5
  // = 31, the length of March.
  const PRInt64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const PRInt64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // An era of 400 years has 146097 days. 1970-01-01 has era 4 and doe 135080, which sum to 719468,
  // so the result is 0.
  return era * 146097 + doe - 719468;
}

// The date of a day count since 1970-01-01 (month 1-12).
void CivilFromDays(PRInt64 z, PRInt64* y, PRInt64* m, PRInt64* d) {
  z += 719468;
  const PRInt64 era = FloorDiv(z, 146097);
  const PRInt64 doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term handles the era's final day:
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const PRInt64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const PRInt64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the 153-day formula, with March as 0: day 306 gives 1532 / 153 = 10, January.
  const PRInt64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// Splits a count of seconds and microseconds (both already in local time).
void Split(PRInt64 secs, PRInt32 usec, PRExplodedTime* out) {
  PRInt64 days = FloorDiv(secs, kSecondsPerDay);
  // Flooring keeps rem in 0 to 86399, so the clock fields are never negative: second -1 is day -1
  // with rem 86399, or 23:59:59.
  PRInt64 rem = secs - days * kSecondsPerDay;
  PRInt64 y, m, d;
  CivilFromDays(days, &y, &m, &d);
  out->tm_usec = usec;
  out->tm_sec = static_cast<PRInt32>(rem % 60);
  out->tm_min = static_cast<PRInt32>((rem / 60) % 60);
  out->tm_hour = static_cast<PRInt32>(rem / 3600);
  out->tm_mday = static_cast<PRInt32>(d);
  out->tm_month = static_cast<PRInt32>(m - 1);
  out->tm_year = static_cast<PRInt32>(y);
  out->tm_wday = static_cast<PRInt32>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<PRInt32>(days - DaysFromCivil(y, 1, 1));
}

// Keeps the microseconds non-negative by borrowing a second: -1 becomes second -1 and 999999
// microseconds.
void SplitTime(PRTime usecs, PRInt64* secs, PRInt32* usec) {
  PRInt64 rem = usecs % PR_USEC_PER_SEC;
  *secs = usecs / PR_USEC_PER_SEC;
  if (rem < 0) {
    rem += PR_USEC_PER_SEC;
    *secs -= 1;
  }
  *usec = static_cast<PRInt32>(rem);
}

}  // namespace

namespace {
// Starts at 0, meaning no override; atomic, so a store may overlap a PR_Now in another thread.
std::atomic<PRTime> g_test_now{0};
}  // namespace

void PR_SetNowForTesting(PRTime now) { g_test_now.store(now); }

PRTime PR_Now() {
  if (PRTime t = g_test_now.load(); t != 0) return t;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<PRTime>(ts.tv_sec) * PR_USEC_PER_SEC + ts.tv_nsec / 1000;
}

PRTimeParameters PR_GMTParameters(const PRExplodedTime*) { return PRTimeParameters{0, 0}; }

PRTimeParameters PR_LocalTimeParameters(const PRExplodedTime* gmt) {
  // PR_ImplodeTime subtracts a record's offsets, so they are zeroed in a copy to make it read the
  // fields as GMT.
  PRExplodedTime copy = *gmt;
  copy.tm_params = PRTimeParameters{0, 0};
  PRInt64 secs;
  PRInt32 usec;
  SplitTime(PR_ImplodeTime(&copy), &secs, &usec);
  time_t t = static_cast<time_t>(secs);
  tm local{};
  // A moment localtime_r cannot represent falls back to zero offsets.
  if (localtime_r(&t, &local) == nullptr) return PRTimeParameters{0, 0};
  // tm_gmtoff already includes daylight saving, which is taken as one hour: 7200 in summer splits
  // into 3600 and 3600, and the sum stays exact.
  PRInt32 dst = local.tm_isdst > 0 ? 3600 : 0;
  return PRTimeParameters{static_cast<PRInt32>(local.tm_gmtoff) - dst, dst};
}

void PR_ExplodeTime(PRTime usecs, PRTimeParamFn params, PRExplodedTime* exploded) {
  PRInt64 secs;
  PRInt32 usec;
  SplitTime(usecs, &secs, &usec);
  Split(secs, usec, exploded);
  exploded->tm_params = PRTimeParameters{0, 0};
  if (params == nullptr || params == PR_GMTParameters) return;
  // The callback expects GMT, so it runs while the record still holds the UTC fields; the second
  // Split then overwrites them with local ones.
  PRTimeParameters p = params(exploded);
  Split(secs + p.tp_gmt_offset + p.tp_dst_offset, usec, exploded);
  exploded->tm_params = p;
}

PRTime PR_ImplodeTime(const PRExplodedTime* e) {
  // Months outside 0-11 carry into the year; everything else carries through
  // plain arithmetic on seconds. 64-bit intermediate values cannot overflow
  // for 32-bit fields; the final scaling to microseconds saturates.
  PRInt64 month = e->tm_month;
  // Month -1 becomes month 11 of the year before.
  PRInt64 year = static_cast<PRInt64>(e->tm_year) + FloorDiv(month, 12);
  month = FloorMod(month, 12);
  // The day counts on from the first of the month, so day 0 is the last day of the previous month.
  PRInt64 days = DaysFromCivil(year, month + 1, 1) + static_cast<PRInt64>(e->tm_mday) - 1;
  PRInt64 secs = static_cast<PRInt64>(e->tm_hour) * 3600 + static_cast<PRInt64>(e->tm_min) * 60 + e->tm_sec -
                 e->tm_params.tp_gmt_offset - e->tm_params.tp_dst_offset;
  // A 32-bit year can reach about 7e22 microseconds, far past 64 bits, so the total is formed in
  // 128 bits and clamped afterwards.
  __int128 total = (static_cast<__int128>(days) * kSecondsPerDay + secs) * PR_USEC_PER_SEC + e->tm_usec;
  if (total > std::numeric_limits<PRTime>::max()) return std::numeric_limits<PRTime>::max();
  if (total < std::numeric_limits<PRTime>::min()) return std::numeric_limits<PRTime>::min();
  return static_cast<PRTime>(total);
}

void PR_NormalizeTime(PRExplodedTime* time, PRTimeParamFn params) {
  // The record is both input and output; the implode finishes reading it, old offsets included,
  // before the explode writes.
  PR_ExplodeTime(PR_ImplodeTime(time), params, time);
}

namespace {

constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Appends n as decimal, zero- or blank-padded to width (a minus sign counts).
void Number(std::string& out, PRInt64 n, int width, char pad = '0') {
  char digits[24];
  int len = 0;
  bool negative = n < 0;
  // Negating in unsigned arithmetic also handles the most negative value, whose magnitude has no
  // signed form.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int used = len + (negative ? 1 : 0);
  // The sign goes before zeros but after blanks: -5 at width 3 prints as "-05" or " -5".
  if (negative && pad == '0') out += '-';
  for (int i = used; i < width; ++i) out += pad;
  if (negative && pad != '0') out += '-';
  while (len > 0) out += digits[--len];
}

// p gives the weekday of December 31, with Sunday as 0. A year has 53 weeks when it ends on a
// Thursday or the year before ended on a Wednesday; 2020 gives 2510 mod 7 = 4, so 53.
PRInt64 WeeksInIsoYear(PRInt64 y) {
  auto p = [](PRInt64 year) { return FloorMod(year + FloorDiv(year, 4) - FloorDiv(year, 100) + FloorDiv(year, 400), 7); };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

// ISO 8601 week number and week-based year.
void IsoWeek(const PRExplodedTime* t, PRInt64* week, PRInt64* year) {
  PRInt64 isoDow = (t->tm_wday + 6) % 7;  // Monday 0
  // Friday 2021-01-01 has yday 0 and isoDow 4, so w is 6 / 7 = 0 and the date moves to week 53 of
  // 2020.
  PRInt64 w = (t->tm_yday - isoDow + 10) / 7;
  PRInt64 y = t->tm_year;
  if (w < 1) {
    --y;
    w = WeeksInIsoYear(y);
  } else if (w > WeeksInIsoYear(y)) {
    // Monday 2024-12-30 computes to week 53, but 2024 has 52, so it is week 1 of 2025.
    ++y;
    w = 1;
  }
  *week = w;
  *year = y;
}

// The sign is written first and the magnitude after it, so -12600 seconds prints as -0330;
// leftover seconds are dropped.
void Offset(std::string& out, const PRExplodedTime* t) {
  PRInt64 off = static_cast<PRInt64>(t->tm_params.tp_gmt_offset) + t->tm_params.tp_dst_offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Number(out, off / 3600, 2);
  Number(out, (off / 60) % 60, 2);
}

void Format(std::string& out, const char* fmt, const PRExplodedTime* t) {
  // Both values index the name tables, so out-of-range fields are wrapped first.
  PRInt32 wday = static_cast<PRInt32>(FloorMod(t->tm_wday, 7));
  PRInt32 month = static_cast<PRInt32>(FloorMod(t->tm_month, 12));
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* spec = p;
    ++p;
    while (*p == 'E' || *p == 'O') ++p;
    switch (*p) {
      case '\0':
        // A format ending inside a conversion is copied as it stands. Returning here keeps the
        // loop's increment from stepping past the NUL.
        out.append(spec);
        return;
      case 'a': out.append(kDayNames[wday], 3); break;
      case 'A': out += kDayNames[wday]; break;
      case 'b':
      case 'h': out.append(kMonthNames[month], 3); break;
      case 'B': out += kMonthNames[month]; break;
      case 'c':
        Format(out, "%a %b %e %H:%M:%S ", t);
        Number(out, t->tm_year, 1);  // as the C locale's date and time: no padding
        break;
      case 'C': Number(out, FloorDiv(t->tm_year, 100), 2); break;
      case 'd': Number(out, t->tm_mday, 2); break;
      case 'D': Format(out, "%m/%d/%y", t); break;
      case 'e': Number(out, t->tm_mday, 2, ' '); break;
      case 'F': Format(out, "%Y-%m-%d", t); break;
      case 'g':
      case 'G':
      case 'V': {
        PRInt64 week, year;
        IsoWeek(t, &week, &year);
        if (*p == 'V') {
          Number(out, week, 2);
        } else if (*p == 'G') {
          Number(out, year, 4);
        } else {
          Number(out, FloorMod(year, 100), 2);
        }
        break;
      }
      case 'H': Number(out, t->tm_hour, 2); break;
      case 'I': Number(out, t->tm_hour % 12 == 0 ? 12 : t->tm_hour % 12, 2); break;
      case 'j': Number(out, t->tm_yday + 1, 3); break;
      case 'k': Number(out, t->tm_hour, 2, ' '); break;
      case 'l': Number(out, t->tm_hour % 12 == 0 ? 12 : t->tm_hour % 12, 2, ' '); break;
      case 'm': Number(out, t->tm_month + 1, 2); break;
      case 'M': Number(out, t->tm_min, 2); break;
      case 'n': out += '\n'; break;
      case 'p': out += t->tm_hour < 12 ? "AM" : "PM"; break;
      case 'P': out += t->tm_hour < 12 ? "am" : "pm"; break;
      case 'r': Format(out, "%I:%M:%S %p", t); break;
      case 'R': Format(out, "%H:%M", t); break;
      // Imploding removes the record's offsets, so the result is UTC seconds whatever zone the
      // fields are in.
      case 's': Number(out, FloorDiv(PR_ImplodeTime(t), PR_USEC_PER_SEC), 1); break;
      case 'S': Number(out, t->tm_sec, 2); break;
      case 't': out += '\t'; break;
      case 'T': Format(out, "%H:%M:%S", t); break;
      case 'u': Number(out, wday == 0 ? 7 : wday, 1); break;
      // Counts the Sundays so far this year: a January 1 on Sunday gives 7 / 7 = 1, on Monday 6 /
      // 7 = 0.
      case 'U': Number(out, (t->tm_yday + 7 - wday) / 7, 2); break;
      case 'w': Number(out, wday, 1); break;
      // As %U, with the weekday shifted so that Monday is 0.
      case 'W': Number(out, (t->tm_yday + 7 - (wday + 6) % 7) / 7, 2); break;
      case 'x': Format(out, "%m/%d/%y", t); break;
      case 'X': Format(out, "%H:%M:%S", t); break;
      case 'y': Number(out, FloorMod(t->tm_year, 100), 2); break;
      case 'Y': Number(out, t->tm_year, 4); break;
      case 'z': Offset(out, t); break;
      case 'Z':
        if (static_cast<PRInt64>(t->tm_params.tp_gmt_offset) + t->tm_params.tp_dst_offset == 0) {
          out += "UTC";
        } else {
          Offset(out, t);
        }
        break;
      case '%': out += '%'; break;
      // The length runs from the percent sign through the current character, so skipped modifiers
      // are copied too.
      default: out.append(spec, static_cast<std::size_t>(p - spec + 1)); break;
    }
  }
}

}  // namespace

PRUint32 PR_FormatTime(char* buf, PRIntn buflen, const char* fmt, const PRExplodedTime* time) {
  if (buf == nullptr || buflen <= 0) return 0;
  // Cleared before the remaining checks, so a null format or record still leaves an empty string.
  buf[0] = '\0';
  if (fmt == nullptr || time == nullptr) return 0;
  std::string out;
  Format(out, fmt, time);
  // Equality fails too, because the NUL needs a byte: 8 characters require buflen 9. Formatting
  // into a string first means a partial result never reaches buf.
  if (out.size() >= static_cast<std::size_t>(buflen)) return 0;
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return static_cast<PRUint32>(out.size());
}
