// UTCTime and GeneralizedTime texts, their display, and validity records.
#include <cstdio>
#include <cstring>

#include "platform/runtime/arena.h"
#include "platform/runtime/calendar.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

// Days before each month in a common year.
constexpr int monthToDayInYear[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kFormattedSize = 100;

// Sets the error code and returns failure in one expression, so a parser can refuse a text with a
// single return.
SECStatus InvalidTime() {
  PORT_SetError(SECERR_INVALID_TIME);
  return SEC_FAILURE;
}

// Reads two decimal digits at text[*pos] (within len) as a number in
// [low, high].
bool TwoDigits(const char* text, size_t len, size_t* pos, int low, int high, int* out) {
  if (*pos + 2 > len) return false;
  const char a = text[*pos], b = text[*pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  const int v = (a - '0') * 10 + (b - '0');
  if (v < low || v > high) return false;
  *out = v;
  *pos += 2;
  return true;
}

// The fields shared by both forms after the year, and the zone.
struct Fields {
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offsetSeconds = 0;  // east of GMT
};

// Takes pos by value, so the caller's position stays just after the year. False leaves *f partly
// filled and sets no error code; the callers turn it into SECERR_INVALID_TIME.
bool ParseRest(const char* text, size_t len, size_t pos, Fields* f) {
  if (!TwoDigits(text, len, &pos, 1, 12, &f->month) || !TwoDigits(text, len, &pos, 1, 31, &f->day) ||
      !TwoDigits(text, len, &pos, 0, 23, &f->hour) || !TwoDigits(text, len, &pos, 0, 59, &f->minute))
    return false;
  // Seconds are optional: a digit here must begin them, anything else is taken as the zone, and
  // second keeps its initial 0.
  if (pos < len && text[pos] >= '0' && text[pos] <= '9') {
    if (!TwoDigits(text, len, &pos, 0, 59, &f->second)) return false;
  }
  if (pos >= len) return false;
  const char zone = text[pos++];
  if (zone == 'Z') return true;
  if (zone != '+' && zone != '-') return false;
  int hh = 0, mm = 0;
  if (!TwoDigits(text, len, &pos, 0, 23, &hh) || !TwoDigits(text, len, &pos, 0, 59, &mm)) return false;
  // For example +0130 gives 5400 and -0800 gives -28800.
  f->offsetSeconds = (zone == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  return true;  // characters after the zone are not examined
}

SECStatus ParseUTCTime(PRTime* dst, const char* text, size_t len) {
  size_t pos = 0;
  int yy = 0;
  Fields f;
  if (!TwoDigits(text, len, &pos, 0, 99, &yy) || !ParseRest(text, len, pos, &f)) return InvalidTime();
  // Two-digit years cover 1970 to 2069: 70 becomes 1970 and 69 becomes 2069.
  const int year = yy < 70 ? 2000 + yy : 1900 + yy;
  // Counts the leap days since 1970, including this year's own, which the next line takes back for
  // January and February. Dividing by 4 is enough because 2000 is a leap year and no other century
  // year falls in 1970 to 2069. For 1 March 2000: leapDays is 8, and days is 30 * 365 + 59 + 8 + 1
  // - 1 = 11017.
  int leapDays = (year - 1968) / 4;
  if (year % 4 == 0 && f.month < 3) --leapDays;
  const int64_t days = static_cast<int64_t>(year - 1970) * 365 + monthToDayInYear[f.month - 1] + leapDays + f.day - 1;
  // The offset is east of GMT, so it is subtracted: 12:00 at +0130 is 10:30 GMT.
  const int64_t seconds = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offsetSeconds;
  *dst = seconds * PR_USEC_PER_SEC;
  return SEC_SUCCESS;
}

SECStatus ParseGeneralizedTime(PRTime* dst, const char* text, size_t len) {
  size_t pos = 0;
  int century = 0, yy = 0;
  Fields f;
  if (!TwoDigits(text, len, &pos, 0, 99, &century) || !TwoDigits(text, len, &pos, 0, 99, &yy) ||
      !ParseRest(text, len, pos, &f))
    return InvalidTime();
  // With a four-digit year the simple leap-day count no longer holds, so the calendar runtime does
  // the conversion. It wants months from 0 and applies the GMT offset itself.
  PRExplodedTime t = {};
  t.tm_year = century * 100 + yy;
  t.tm_month = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  t.tm_params.tp_gmt_offset = f.offsetSeconds;
  *dst = PR_ImplodeTime(&t);
  return SEC_SUCCESS;
}

// The text of a time in GMT: YYMMDDhhmmssZ or YYYYMMDDhhmmssZ.
SECStatus WriteTime(SECItem* dst, PRTime time, bool fourDigitYear, PLArenaPool* arena) {
  PRExplodedTime t;
  PR_ExplodeTime(time, PR_GMTParameters, &t);
  if (fourDigitYear ? (t.tm_year < 0 || t.tm_year > 9999) : t.tm_year < 1970) {
    PORT_SetError(SECERR_INVALID_TIME);
    return SEC_FAILURE;
  }
  // The longest text is 14 digits and the Z, 15 characters, plus the terminator snprintf adds. The
  // year check above keeps %04d to four characters.
  char text[16];
  const int len = fourDigitYear
                      ? std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.tm_year, t.tm_month + 1,
                                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
                      : std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t.tm_year % 100, t.tm_month + 1,
                                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // len leaves out the terminator, so the item's bytes are not a C string. Without an arena they
  // come from the heap and belong to the caller.
  auto* data = static_cast<unsigned char*>(arena != nullptr ? PORT_ArenaAlloc(arena, len) : PORT_Alloc(len));
  if (data == nullptr) return SEC_FAILURE;
  std::memcpy(data, text, len);
  dst->data = data;
  dst->len = static_cast<unsigned int>(len);
  return SEC_SUCCESS;
}

// Returns a heap string that the caller must free, or null when the allocation fails.
char* Format(PRTime time, const char* format) {
  PRExplodedTime t;
  PR_ExplodeTime(time, PR_GMTParameters, &t);
  auto* text = static_cast<char*>(PORT_Alloc(kFormattedSize));
  if (text == nullptr) return nullptr;
  // Leaves a valid empty string if the formatter writes nothing.
  text[0] = '\0';
  PR_FormatTime(text, static_cast<PRIntn>(kFormattedSize), format, &t);
  return text;
}

char* FormatUTCTime(const SECItem* utcTime, const char* format) {
  PRTime time;
  if (DER_UTCTimeToTime(&time, utcTime) != SEC_SUCCESS) return nullptr;
  return Format(time, format);
}

// Whether a record lies inside one of a pool's chunks.
bool InsidePool(const PLArenaPool* pool, const void* p) {
  const auto address = reinterpret_cast<PRUword>(p);
  // The list's head is embedded in the pool record and holds no storage of its own, so the walk
  // starts at the chunk after it. Each chunk spans from its header up to, but not including,
  // limit.
  for (const PLArena* a = pool->first.next; a != nullptr; a = a->next) {
    if (address >= reinterpret_cast<PRUword>(a) && address < a->limit) return true;
  }
  return false;
}

}  // namespace

SECStatus DER_TimeToUTCTime(SECItem* dst, PRTime gmttime) { return WriteTime(dst, gmttime, false, nullptr); }

SECStatus DER_TimeToGeneralizedTime(SECItem* dst, PRTime gmttime) { return WriteTime(dst, gmttime, true, nullptr); }

// Accepts only the two-digit-year form: "20500101000000Z" would read as year 20, month 50 and be
// refused.
SECStatus DER_AsciiToTime(PRTime* dst, const char* string) {
  if (string == nullptr) return InvalidTime();
  return ParseUTCTime(dst, string, std::strlen(string));
}

SECStatus DER_UTCTimeToTime(PRTime* dst, const SECItem* time) {
  if (time == nullptr || time->data == nullptr) return InvalidTime();
  return ParseUTCTime(dst, reinterpret_cast<const char*>(time->data), time->len);
}

SECStatus DER_GeneralizedTimeToTime(PRTime* dst, const SECItem* time) {
  if (time == nullptr || time->data == nullptr) return InvalidTime();
  return ParseGeneralizedTime(dst, reinterpret_cast<const char*>(time->data), time->len);
}

char* CERT_UTCTime2FormattedAscii(PRTime utcTime, const char* format) { return Format(utcTime, format); }

char* CERT_GenTime2FormattedAscii(PRTime genTime, const char* format) { return Format(genTime, format); }

char* DER_UTCTimeToAscii(const SECItem* utcTime) { return FormatUTCTime(utcTime, "%a %b %d %H:%M:%S %Y"); }

char* DER_UTCDayToAscii(const SECItem* utctime) { return FormatUTCTime(utctime, "%a %b %d, %Y"); }

// Strips the tag and length in place and records the tag in type for DER_DecodeTimeChoice. No
// bytes are copied: data then points two bytes into the same buffer, so it can no longer be used
// to free it. A refused item is unchanged.
SECStatus DER_TimeChoiceFromEncoding(SECItem* item) {
  // At least two bytes are needed for the tag and length, which also keeps len - 2 below from
  // wrapping. A 13-character UTCTime arrives as 15 bytes with a length byte of 13.
  if (item == nullptr || item->data == nullptr || item->len < 2) return InvalidTime();
  const unsigned char tag = item->data[0];
  if (tag != ASN1T_UTC_TIME && tag != ASN1T_GENERALIZED_TIME) return InvalidTime();
  // Time texts are short: a long length form is not theirs.
  if (item->data[1] >= 0x80 || item->data[1] != item->len - 2) return InvalidTime();
  item->type = tag;
  item->data += 2;
  item->len -= 2;
  return SEC_SUCCESS;
}

SECStatus DER_DecodeTimeChoice(PRTime* dst, const SECItem* time) {
  // Any type other than GeneralizedTime, including the zero in a fresh record, is parsed as
  // UTCTime. A null time also goes that way and is refused there.
  if (time != nullptr && time->type == static_cast<int32_t>(ASN1T_GENERALIZED_TIME)) {
    return DER_GeneralizedTimeToTime(dst, time);
  }
  return DER_UTCTimeToTime(dst, time);
}

CERTValidity* CERT_CreateValidity(PRTime notBefore, PRTime notAfter) {
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  // The record sits in the pool it will own, and zeroing leaves both type fields 0, which
  // DER_DecodeTimeChoice reads as UTCTime, the form written below.
  auto* v = static_cast<CERTValidity*>(PORT_ArenaZAlloc(arena, sizeof(CERTValidity)));
  // The texts live in the record's pool, so that destroying it frees them.
  if (v == nullptr || WriteTime(&v->notBefore, notBefore, false, arena) != SEC_SUCCESS ||
      WriteTime(&v->notAfter, notAfter, false, arena) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  v->arena = arena;
  return v;
}

SECStatus CERT_CopyValidity(PLArenaPool* arena, CERTValidity* dest, const CERTValidity* src) {
  // dest->arena must be null or a live pool on entry. A different pool is released before the
  // copy, unless dest itself lies in it, since freeing it would destroy the record being filled.
  if (dest->arena != nullptr && dest->arena != arena) {
    if (InsidePool(dest->arena, dest)) {
      PORT_SetError(SECERR_INVALID_ARGS);
      return SEC_FAILURE;
    }
    PORT_FreeArena(dest->arena, PR_FALSE);
  }
  dest->arena = arena;
  if (SECITEM_CopyItem(arena, &dest->notBefore, &src->notBefore) != SEC_SUCCESS) return SEC_FAILURE;
  if (SECITEM_CopyItem(arena, &dest->notAfter, &src->notAfter) != SEC_SUCCESS) return SEC_FAILURE;
  // The type decides which parser DER_DecodeTimeChoice uses, so it has to travel with the bytes.
  dest->notBefore.type = src->notBefore.type;
  dest->notAfter.type = src->notAfter.type;
  return SEC_SUCCESS;
}

// Frees the whole pool, including a record made by CERT_CreateValidity. After CERT_CopyValidity
// the pool is the one its caller passed, so everything else allocated there goes too. A record
// without a pool is left alone.
void CERT_DestroyValidity(CERTValidity* v) {
  if (v == nullptr || v->arena == nullptr) return;
  PORT_FreeArena(v->arena, PR_FALSE);
}
