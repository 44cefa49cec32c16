#include "i18n/unicode/internal.h"

#include <cstdio>

namespace ks_unicode {

namespace {
std::mutex& libraryMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
}  // namespace

LibraryLock::LibraryLock() { libraryMutex().lock(); }
LibraryLock::~LibraryLock() { libraryMutex().unlock(); }

void reportAssert(int line, const char* unit) {
  std::fprintf(stderr, "assert: line %d, file %s%c\n", line, unit, 7);
}

}  // namespace ks_unicode
