// The security library's heap and pool allocation, its per-thread error
// code and the replaceable text-conversion hooks.
//
// Every allocation failure counts in port_allocFailures and leaves
// SECERR_NO_MEMORY as the thread's error code. Pools are the runtime's arenas
// ("security", alignment 8); every pool operation of the process runs under
// one re-entrant monitor, so pools may be shared between threads.
#ifndef SECURITY_LIB_UTIL_MEMORY_H
#define SECURITY_LIB_UTIL_MEMORY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/arena.h"
#include "platform/runtime/types.h"
#include "security/lib/util/types.h"

// Heap. A request for 0 bytes is served as 1 byte. Free and ZFree accept
// null; ZFree overwrites `len` bytes with zeros before freeing.
void* PORT_Alloc(size_t bytes);
void* PORT_ZAlloc(size_t bytes);
void* PORT_Realloc(void* oldptr, size_t bytes);
void PORT_Free(void* ptr);
void PORT_ZFree(void* ptr, size_t len);

// The calling thread's error code (OS error 0). Nothing clears it on
// success: read it only after a failure.
void PORT_SetError(int value);
int PORT_GetError();

// Count of failed heap and pool allocations since the process started.
extern std::atomic<int32_t> port_allocFailures;

// For tests of failure paths: the n-th heap or pool allocation from now
// (PORT_Alloc, PORT_ZAlloc, PORT_Realloc, PORT_NewArena, PORT_ArenaAlloc,
// PORT_ArenaZAlloc, PORT_ArenaGrow, PORT_ArenaStrdup; 1 is the very next)
// fails as if memory had run out: null, SECERR_NO_MEMORY and one more in
// port_allocFailures. Only that one fails; the switch is then off again.
// 0 turns it off. Process-wide; off unless a test sets it.
void PORT_FailAllocationAfter(long n);

// Pools. PORT_NewArena gives a pool whose chunks hold `chunksize` bytes
// (2048 throughout the library). Allocation sizes are rounded up to 8.
PLArenaPool* PORT_NewArena(unsigned long chunksize);
void* PORT_ArenaAlloc(PLArenaPool* arena, size_t size);
// Zeroes exactly `size` bytes of the block.
void* PORT_ArenaZAlloc(PLArenaPool* arena, size_t size);
// Grows the block in place when it is the last of the current chunk and the
// growth fits, else moves it; returns the block (null when out of memory).
void* PORT_ArenaGrow(PLArenaPool* arena, void* ptr, size_t oldsize, size_t newsize);
// A mark, and the release of everything allocated after it.
void* PORT_ArenaMark(PLArenaPool* arena);
void PORT_ArenaRelease(PLArenaPool* arena, void* mark);
char* PORT_ArenaStrdup(PLArenaPool* arena, const char* str);
// Returns every chunk and frees the pool record. With `zero` set the pool's
// memory is cleared first (pools that held key material).
void PORT_FreeArena(PLArenaPool* arena, PRBool zero);

// Text-conversion hooks: (to-Unicode flag, input, input length, output,
// output capacity, address of the output length) -> true on success.
using PORTConversionFunction = PRBool (*)(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                                          unsigned char* outBuf, unsigned int maxOutBufLen, unsigned int* outBufLen);
// The UCS-2/ASCII hook takes one further flag, passed through unchanged.
using PORTConversionWithFlagFunction = PRBool (*)(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                                                  unsigned char* outBuf, unsigned int maxOutBufLen,
                                                  unsigned int* outBufLen, PRBool swapBytes);

// Installing a hook (null removes it) is done at start-up, before other
// threads convert.
void PORT_SetUCS4_UTF8ConversionFunction(PORTConversionFunction convFunc);
void PORT_SetUCS2_UTF8ConversionFunction(PORTConversionFunction convFunc);
void PORT_SetUCS2_ASCIIConversionFunction(PORTConversionWithFlagFunction convFunc);

// Call the installed hook; without one they return false and touch nothing.
PRBool PORT_UCS4_UTF8Conversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                unsigned int maxOutBufLen, unsigned int* outBufLen);
PRBool PORT_UCS2_UTF8Conversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                unsigned int maxOutBufLen, unsigned int* outBufLen);
PRBool PORT_UCS2_ASCIIConversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                 unsigned int maxOutBufLen, unsigned int* outBufLen, PRBool swapBytes);

namespace ks::sec {

// Sets the thread's error code and returns SEC_FAILURE: the one failure
// return of the layers that report through the error code.
inline SECStatus Fail(int error) {
  PORT_SetError(error);
  return SEC_FAILURE;
}
// The same with a text that says what the caller must know of the failure
// (PR_GetErrorText: a file or directory and what it needs), which the
// programs show beside the code's own text.
SECStatus Fail(int error, std::string_view text);

// The thread's error code and text at its making, put back by Restore:
// kept over a cleanup that may fail on its own (undoing a change), so that
// the caller learns why the operation failed, text and all.
class SavedError {
 public:
  SavedError();
  void Restore() const;

 private:
  int code_;
  std::string text_;
};

// A NUL-terminated copy of `text` on the library's heap, for the C interfaces
// that hand texts to their callers (released with PORT_Free); null when
// memory runs out (SECERR_NO_MEMORY).
char* HeapCopy(std::string_view text);

// Owns a text on the library's heap: one that a function of the library
// hands back for the caller to release with PORT_Free (a formatted name, a
// hex dump, a nickname). Freed when the holder goes out of scope; null stands
// for an absent text (get() null, view() empty). Not copyable.
class HeapString {
 public:
  HeapString() = default;
  explicit HeapString(char* text) : p_(text) {}
  HeapString(const HeapString&) = delete;
  HeapString& operator=(const HeapString&) = delete;
  ~HeapString() { PORT_Free(p_); }

  char* get() const { return p_; }
  std::string_view view() const { return p_ != nullptr ? std::string_view(p_) : std::string_view(); }
  // Frees the text held and takes `text` instead.
  void reset(char* text = nullptr) {
    PORT_Free(p_);
    p_ = text;
  }
  // Hands the text to the caller, who then frees it.
  char* release() {
    char* text = p_;
    p_ = nullptr;
    return text;
  }

 private:
  char* p_ = nullptr;
};

// Up to N records of type T that a thread keeps for its next ones, where a
// record is made and ended per call (a digest's context). Declare one
// `thread_local`; its records are freed with Free when the thread ends.
// The caller makes a record kept clean (wiped, fields reset) before Keep.
template <typename T, int N, void (*Free)(T*)>
class ThreadSpares {
 public:
  ThreadSpares() = default;
  ThreadSpares(const ThreadSpares&) = delete;
  ThreadSpares& operator=(const ThreadSpares&) = delete;
  ~ThreadSpares() {
    while (count_ > 0) Free(kept_[--count_]);
  }
  // A kept record, or null when none is left.
  T* Take() { return count_ > 0 ? kept_[--count_] : nullptr; }
  // Keeps `record`; false when N are kept already (the caller frees it).
  bool Keep(T* record) {
    if (count_ == N) return false;
    kept_[count_++] = record;
    return true;
  }

 private:
  T* kept_[N] = {};
  int count_ = 0;
};

}  // namespace ks::sec

#endif  // SECURITY_LIB_UTIL_MEMORY_H
