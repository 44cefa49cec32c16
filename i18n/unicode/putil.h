// The few host-dependent facts the Unicode classes need: the time, the byte
// order, IEEE 754 special values, paths under the home directory, the
// time-zone globals, a default data directory and the host's default locale
// identifier.
#ifndef KS_I18N_UNICODE_PUTIL_H
#define KS_I18N_UNICODE_PUTIL_H

#include <ctime>

class TPlatformUtilities {
 public:
  static std::time_t time();
  static bool isBigEndian();
  static bool isNaN(double d);
  static bool isInfinite(double d);
  static double getNaN();       // bits 0x7FF8000000000000
  static double getInfinity();  // bits 0x7FF0000000000000
  // The neighbouring representable value of d towards +inf (positive) or
  // -inf.
  static double nextDouble(double d, char positive);
  // buffer receives HOME, "/" and path (a leading "|" skipped), with every
  // "|" turned into "/"; an empty string when size is too small.
  static void pathnameInContext(char* buffer, int size, const char* path);
  static void t_tzset();
  static long t_timezone();
  static const char* t_tzname(int index);
  // HOME followed by "/intlwork/data/locales/"; built once.
  static const char* getDefaultDataDirectory();
  // LC_ALL, else LANG, else the C library's current locale; may be null.
  static const char* getDefaultLocaleID();
};

#endif
