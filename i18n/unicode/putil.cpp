/*
 * Puts host-dependent facts behind static methods. The floating-point tests work on raw IEEE 754
 * bits, which bitsOf and doubleOf move out of and into a double, while paths and the locale
 * identifier draw on the environment. The byte order, the special values and the data directory
 * are worked out on first use and then kept.
 */
#include "i18n/unicode/putil.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "i18n/unicode/internal.h"

std::time_t TPlatformUtilities::time() { return std::time(nullptr); }

bool TPlatformUtilities::isBigEndian() {
  static const bool big = [] {
    std::uint16_t probe = 0x1234;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0x12;
  }();
  return big;
}

static std::uint64_t bitsOf(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

static double doubleOf(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

bool TPlatformUtilities::isInfinite(double d) {
  std::uint64_t bits = bitsOf(d);
  // The shift leaves the sign, the exponent and the top four fraction bits; the mask drops the
  // sign, so both infinities match. The low 48 bits must be zero as well.
  return ((bits >> 48) & 0x7FFF) == 0x7FF0 && (bits & 0xFFFFFFFFFFFFULL) == 0;
}

bool TPlatformUtilities::isNaN(double d) {
  unsigned w = static_cast<unsigned>(bitsOf(d) >> 48);
  // Exponent all ones with the top fraction bit set is a quiet NaN. With that bit clear the value
  // is an infinity or a signaling NaN, which isInfinite tells apart.
  if ((w & 0x7FF8) == 0x7FF8) return true;
  if ((w & 0x7FF8) == 0x7FF0) return !isInfinite(d);
  return false;
}

double TPlatformUtilities::getNaN() {
  static const double nan = doubleOf(0x7FF8000000000000ULL);
  return nan;
}

double TPlatformUtilities::getInfinity() {
  static const double inf = doubleOf(0x7FF0000000000000ULL);
  return inf;
}

// Halves a small step until adding it no longer changes d, then applies the last step that did.
// From 1.0 upwards the steps shrink from 1e-10 to about 1.9e-16, which still rounds to the
// neighbour; half of that is lost.
double TPlatformUtilities::nextDouble(double d, char positive) {
  double step = d == 0.0 ? 2e-10 : std::fabs(d) / 1e10;
  if (!positive) step = -step;
  double last = step * 2.0;
  if (d + step == d) return d + last;
  while (d + step != d && step != last) {
    last = step;
    step = last * 0.5;
  }
  return d + last;
}

void TPlatformUtilities::pathnameInContext(char* buffer, int size, const char* path) {
  if (buffer == nullptr || size <= 0) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = "";
  if (path == nullptr) path = "";
  if (*path == '|') ++path;
  // The 2 covers the "/" and the terminator. Replacing "|" keeps the length, so the check still
  // holds afterwards.
  size_t need = std::strlen(home) + std::strlen(path) + 2;
  if (static_cast<size_t>(size) < need) {
    buffer[0] = 0;
    return;
  }
  std::string result = std::string(home) + "/" + path;
  for (char& c : result) {
    if (c == '|') c = '/';
  }
  std::memcpy(buffer, result.c_str(), result.size() + 1);
}

void TPlatformUtilities::t_tzset() { tzset(); }

long TPlatformUtilities::t_timezone() { return timezone; }

const char* TPlatformUtilities::t_tzname(int index) {
  if (index < 0 || index > 1) return nullptr;
  return tzname[index];
}

// HOME is read only on the first call; later changes to it have no effect on the text.
const char* TPlatformUtilities::getDefaultDataDirectory() {
  static std::string* directory = nullptr;
  ks_unicode::LibraryLock lock;
  if (directory == nullptr) {
    const char* home = std::getenv("HOME");
    directory = new std::string(std::string(home != nullptr ? home : "") +
                                "/intlwork/data/locales/");
  }
  return directory->c_str();
}

// Only an unset variable is passed over; one set to empty text is returned. The text belongs to
// the environment or the C library, so copy it before changing either.
const char* TPlatformUtilities::getDefaultLocaleID() {
  const char* id = std::getenv("LC_ALL");
  if (id == nullptr) id = std::getenv("LANG");
  if (id == nullptr) id = std::setlocale(LC_ALL, nullptr);
  return id;
}
