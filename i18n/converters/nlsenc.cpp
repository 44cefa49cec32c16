// The flat NLS_ interface over the facade, the registry and the detectors.
#include "i18n/converters/nlsenc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/registry.h"

namespace ks::nls {

namespace {
// Checks the arguments of the flat calls, forwards them to the EncodingConverter facade, the
// converter list or the framework's start and stop functions, and answers with status codes.
// One-shot conversion builds at most one converter per call, while streaming keeps its state in a
// handle that the caller creates, feeds and deletes. The reporting flag here and the lock hook
// further down are process-wide atomics. The hook goes in before the framework starts and comes
// out after it stops.
std::atomic<bool> gReporting{true};
}

// Prints the part of file after its last slash, so "a/b/x.cpp" shows as "x.cpp"; a path without a
// slash is printed whole. The file argument must not be null.
void ReportFailure(int line, const char* file) {
  if (!gReporting.load(std::memory_order_relaxed)) return;
  const char* slash = std::strrchr(file, '/');
  std::fprintf(stderr, "assert: line %d, file %s%c\n", line, slash ? slash + 1 : file, 7);
}

void SetFailureReporting(bool on) { gReporting.store(on, std::memory_order_relaxed); }

// Folds only A to Z, so the result does not depend on the locale and bytes above 0x7F must match
// exactly. The mismatch test comes before the end test: "utf" against "UTF-8" compares 0 with '-'
// at index 3 and returns false. Neither argument may be null.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The field holds 63 characters and the terminator. A longer name is refused and leaves the field
// empty rather than cut, so it cannot be mistaken for a shorter name. Null counts as the empty
// name and succeeds.
bool CopyName(char (&field)[64], const char* name) {
  if (!name) name = "";
  std::size_t n = std::strlen(name);
  if (n > 63) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, name, n + 1);
  return true;
}

}  // namespace ks::nls

// ---------------------------------------------------------------------------
// The lock hook

namespace {
std::atomic<MutexImplementation*> gMutexImpl{nullptr};
}

// The constructor and the destructor each load the hook afresh, so the hook must not change while
// an NLSMutex is alive; otherwise the unlock would go to a different hook than the lock.
NLSMutex::NLSMutex() {
  if (MutexImplementation* m = gMutexImpl.load(std::memory_order_acquire))
    if (m->lock) m->lock(m->mutex);
}

NLSMutex::~NLSMutex() {
  if (MutexImplementation* m = gMutexImpl.load(std::memory_order_acquire))
    if (m->unlock) m->unlock(m->mutex);
}

// Keeps a private copy, so the caller's struct may be temporary, but the mutex object it points to
// must outlive the hook. A null impl removes the hook. The old copy is deleted at once, so no
// thread may be using it.
void NLSMutex::SetImplementation(const MutexImplementation* impl) {
  MutexImplementation* copy = impl ? new (std::nothrow) MutexImplementation(*impl) : nullptr;
  delete gMutexImpl.exchange(copy, std::memory_order_acq_rel);
}

void NLSMutex::ReleaseImplementation() {
  delete gMutexImpl.exchange(nullptr, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Start and stop

std::int32_t NLS_EncInitialize(const MutexImplementation* lock, const char* dataDirectory) {
  // Installed first so that locks taken while the framework starts already go through the hook. A
  // null lock leaves the present hook in place.
  if (lock) NLSMutex::SetImplementation(lock);
  ks::nls::StartFramework(dataDirectory);
  return NLS_SUCCESS;
}

std::int32_t NLS_EncTerminate() {
  // The framework stops while the hook is still installed; the reverse order would leave its
  // shutdown unlocked.
  ks::nls::StopFramework();
  NLSMutex::ReleaseImplementation();
  return NLS_SUCCESS;
}

std::int32_t NLS_RegisterStaticLibrary(NLS_StaticConverterEntry* list) {
  if (!list) return NLS_PARAM_ERROR;
  return EncodingConverter::registerStaticLibrary(list);
}

int NLS_EncodingConverterExists(const char* from, const char* to) {
  return EncodingConverter::exists(from, to) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Conversion

std::int32_t NLS_ConvertBuffer(const char* from, const char* to, const unsigned char* source,
                               unsigned sourceLength, unsigned char* target,
                               unsigned targetCapacity, unsigned* written) {
  // Cleared before the checks, so a refused call still leaves a count of 0. Source must be
  // non-null here even when its length is 0, unlike in the stream call.
  if (written) *written = 0;
  if (!from || !to || !source || !target || !written || targetCapacity == 0)
    return NLS_PARAM_ERROR;
  // On true this returns at once, so ConvertRemembered has to set the count itself; on false a
  // converter is built for this one call.
  if (ks::nls::ConvertRemembered(from, to, source, sourceLength, target, targetCapacity, written))
    return NLS_SUCCESS;
  EncodingConverter conv(from, to);
  // A pair without a converter gives this code whatever the object's own status is;
  // NLS_NewEncodingConverter passes that status on instead.
  if (!conv.converter()) return NLS_NO_CONVERTER;
  *written = conv.convert(source, sourceLength, target, targetCapacity);
  return conv.status();
}

std::int32_t NLS_NewEncodingConverter(const char* from, const char* to,
                                      EncodingConverter** result) {
  if (result) *result = nullptr;
  if (!from || !to || !result) return NLS_PARAM_ERROR;
  auto* conv = new (std::nothrow) EncodingConverter(from, to);
  if (!conv) return NLS_NO_MEMORY;
  if (conv->status() != NLS_SUCCESS) {
    // Read before the delete, because the status lives in the object. The caller's pointer is
    // still null on this path.
    std::int32_t status = conv->status();
    delete conv;
    return status;
  }
  *result = conv;
  return NLS_SUCCESS;
}

std::int32_t NLS_DeleteEncodingConverter(EncodingConverter* converter) {
  if (!converter) return NLS_PARAM_ERROR;
  delete converter;
  return NLS_SUCCESS;
}

std::int32_t NLS_ConvertStreamBuffer(EncodingConverter* converter, const unsigned char* source,
                                     unsigned length, unsigned char* target, unsigned capacity,
                                     unsigned* written) {
  // Tested before the count is cleared, so a null handle leaves the caller's count untouched.
  if (!converter) return NLS_PARAM_ERROR;
  if (written) *written = 0;
  if (!target || capacity == 0 || (!source && length)) return NLS_PARAM_ERROR;
  // What the previous piece left unconsumed goes first, with the state the
  // converter kept; an empty piece ends the text.
  unsigned n = converter->convertPiece(source, length, target, capacity, length == 0);
  if (written) *written = n;
  return converter->status();
}

std::int32_t NLS_GetConversionOverflowSize(EncodingConverter* converter, unsigned* size) {
  if (!converter || !size) return NLS_PARAM_ERROR;
  // Three kept bytes ask for 7 * 3 = 21. For a two-stage converter a PendingSize of 5 would add 4
  // * 5 + 4 = 24, and a PendingSize of 0 adds nothing, not even the 4.
  unsigned n = 7 * converter->remainderSize();
  // A chain may still hold converted text that did not fit: room for it too.
  if (auto* chain = dynamic_cast<TTwoStageConverter*>(converter->converter()))
    if (chain->PendingSize()) n += 4 * chain->PendingSize() + 4;
  *size = n;
  return NLS_SUCCESS;
}

std::int32_t NLS_ConverterGetOverflow(EncodingConverter* converter, unsigned char* target,
                                      unsigned capacity, unsigned* written) {
  if (!converter) return NLS_PARAM_ERROR;
  if (written) *written = 0;
  if (!target || capacity == 0) return NLS_PARAM_ERROR;
  unsigned n = converter->nextBuffer(target, capacity);
  if (written) *written = n;
  return converter->status();
}

std::int32_t NLS_ResetEncodingConverter(EncodingConverter* converter) {
  if (!converter) return NLS_PARAM_ERROR;
  converter->reset();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetConversionRemSize(EncodingConverter* converter, unsigned* size) {
  // This size comes from leftoverSize, separate from the remainderSize behind the overflow size,
  // so one can be 0 while the other is not.
  if (!converter || !size) return NLS_PARAM_ERROR;
  *size = converter->leftoverSize();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetConversionRem(EncodingConverter* converter, unsigned char* buffer,
                                  unsigned capacity, unsigned* written) {
  if (!converter) return NLS_PARAM_ERROR;
  unsigned n = converter->leftover(buffer, capacity);
  if (written) *written = n;
  return converter->status();
}

// ---------------------------------------------------------------------------
// Enumeration and names

std::int32_t NLS_NewEncodingConverterEnumeration(const char* from, const char* to,
                                                 EncondingConverterList** result) {
  // A failed allocation is reported as NLS_ENUMERATION_FAILED, not NLS_NO_MEMORY. On success the
  // caller owns the list and frees it with NLS_DeleteEncodingConverterEnumeration.
  if (!result) return NLS_PARAM_ERROR;
  *result = new (std::nothrow) EncondingConverterList(from, to);
  return *result ? NLS_SUCCESS : NLS_ENUMERATION_FAILED;
}

std::int32_t NLS_DeleteEncodingConverterEnumeration(EncondingConverterList* list) {
  if (!list) return NLS_PARAM_ERROR;
  delete list;
  return NLS_SUCCESS;
}

std::int32_t NLS_CountEncodingConverters(EncondingConverterList* list, unsigned* count) {
  if (!list || !count) return NLS_PARAM_ERROR;
  *count = list->count();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetEncodingConverterListItem(EncondingConverterList* list, unsigned index,
                                              char* from, char* to) {
  if (!list || !from || !to) return NLS_PARAM_ERROR;
  return list->index(index, from, to);
}

// Returns a size and not a status, so a negative code is never to be expected here.
unsigned NLS_GetResultBufferSize(const unsigned char* source, unsigned length, const char* from,
                                 const char* to) {
  return EncodingConverter::resultBufferSize(source, length, from, to);
}

const char* NLS_GetNormalizedEncodingName(const char* name) {
  // Null is answered here, before the facade sees it.
  if (!name) return "*";
  return EncodingConverter::normalizedEncodingName(name);
}

const char* NLS_GetEncodingNameFromJava(const char* javaName) {
  if (!javaName) return "*";
  return EncodingConverter::normalizedJavaName(javaName);
}

const char* NLS_GetJavaEncodingName(const char* name) {
  if (!name) return "*";
  return EncodingConverter::javaEncodingName(name);
}
