#include "i18n/unicode/internal.h"

#include <cstdio>

namespace ks_unicode {

namespace {
std::mutex& libraryMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
}  // namespace

// The converter framework's lock hook (NLSMutex) is the library's one
// process-wide lock when a program installs one; the library's own mutex is
// always taken as well, so the caches stay safe without a hook.
LibraryLock::LibraryLock() { libraryMutex().lock(); }
LibraryLock::~LibraryLock() { libraryMutex().unlock(); }

void reportAssert(int line, const char* unit) {
  std::fprintf(stderr, "assert: line %d, file %s%c\n", line, unit, 7);
}

}  // namespace ks_unicode
