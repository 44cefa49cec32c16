// What the Unicode classes share inside themselves.
#ifndef KS_I18N_UNICODE_INTERNAL_H
#define KS_I18N_UNICODE_INTERNAL_H

#include <mutex>

#include "i18n/converters/nlsenc.h"

namespace ks_unicode {

// The library's process-wide lock for the locale data directory, the
// platform utilities' cached directory and the resource-bundle caches. It is
// not re-entrant: no locked scope takes it again.
class LibraryLock {
 public:
  LibraryLock();
  ~LibraryLock();
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

 private:
  NLSMutex fHook;  // the converter framework's lock hook, taken first
};

// Writes the library's diagnostic line for a failed internal check to
// standard error and returns; the caller carries on along its failure path.
void reportAssert(int line, const char* unit);

}  // namespace ks_unicode

#endif
