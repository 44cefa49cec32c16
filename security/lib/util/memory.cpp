// Heap and pool allocation, the error code and the conversion hooks.
#include "security/lib/util/memory.h"

#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/sync.h"
#include "security/lib/util/errors.h"

std::atomic<int32_t> port_allocFailures{0};

namespace {

constexpr PRUword kAlign = 8;

// Adds 7 and clears the low three bits: 1 gives 8, 8 stays 8, 9 gives 16, 0 stays 0. A size within
// 7 of the maximum wraps to 0, which AllocLocked detects.
PRUword RoundUp(size_t size) { return (static_cast<PRUword>(size) + (kAlign - 1)) & ~(kAlign - 1); }

void NoteFailure() {
  port_allocFailures.fetch_add(1, std::memory_order_relaxed);
  PORT_SetError(SECERR_NO_MEMORY);
}

// The test switch: how many more allocations until the one that fails
// (0: off). Off, it costs one relaxed load per allocation.
std::atomic<long> failCountdown{0};

// True when this allocation is the one the switch makes fail; the failure
// is then counted and reported like a real one.
bool InjectedFailure() {
  // Relaxed order is enough, because the counter guards no other data.
  long left = failCountdown.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so threads allocating at once each take their own step.
    // From 3, the steps are 3 to 2, 2 to 1 and 1 to 0; the caller that moves 1 to 0 gets the
    // failure, and at 0 the loop is no longer entered.
    if (failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 1) return false;
      NoteFailure();
      return true;
    }
  }
  return false;
}

// The one monitor around every pool operation of the process, made on the
// first pool operation.
PRMonitor* ArenaMonitor() {
  // Initialised once, even when threads arrive together. If creation fails, the null stays for the
  // life of the process and held() is false for every later lock.
  static PRMonitor* const monitor = PR_NewMonitor();
  return monitor;
}

// Holds the pool monitor for a scope.
class PoolLock {
 public:
  PoolLock() : monitor_(ArenaMonitor()) {
    if (monitor_ != nullptr) PR_EnterMonitor(monitor_);
  }
  ~PoolLock() {
    if (monitor_ != nullptr) PR_ExitMonitor(monitor_);
  }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
  // Must be checked before touching a pool in the calls that can report failure; false means no
  // monitor exists and nothing is locked.
  bool held() const { return monitor_ != nullptr; }

 private:
  PRMonitor* monitor_;
};

// Allocation from a pool; the monitor is held by the caller.
void* AllocLocked(PLArenaPool* arena, size_t size) {
  // The failure is already counted and reported here, so no NoteFailure follows.
  if (InjectedFailure()) return nullptr;
  const PRUword rounded = RoundUp(size);
  PLArena* current = arena->current;
  // Fast path: move avail within the current chunk. `rounded >= size` rejects a wrapped size, and
  // comparing with the space left avoids an overflowing addition to avail. Size 0 moves nothing,
  // so the next block may start at the same address.
  if (rounded >= size && rounded <= current->limit - current->avail) {
    const PRUword p = current->avail;
    current->avail = p + rounded;
    return reinterpret_cast<void*>(p);
  }
  // The chunk is too full or the size wrapped. On a wrap the unrounded size is passed, so that a
  // huge request does not turn into one for 0 bytes.
  void* p = PL_ArenaAllocate(arena, rounded < size ? size : rounded);
  if (p == nullptr) NoteFailure();
  return p;
}

// Plain pointers read without a lock, hence the rule that hooks are installed before other threads
// convert.
PORTConversionFunction ucs4Utf8ConvertFunc = nullptr;
PORTConversionFunction ucs2Utf8ConvertFunc = nullptr;
PORTConversionWithFlagFunction ucs2AsciiConvertFunc = nullptr;

}  // namespace

// Negative counts are stored as 0, which is off.
void PORT_FailAllocationAfter(long n) { failCountdown.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void* PORT_Alloc(size_t bytes) {
  if (InjectedFailure()) return nullptr;
  // malloc may return null for 0 bytes; asking for 1 makes null mean failure only.
  void* p = PR_Malloc(bytes != 0 ? bytes : 1);
  if (p == nullptr) NoteFailure();
  return p;
}

void* PORT_ZAlloc(size_t bytes) {
  if (InjectedFailure()) return nullptr;
  void* p = PR_Calloc(1, bytes != 0 ? bytes : 1);
  if (p == nullptr) NoteFailure();
  return p;
}

void* PORT_Realloc(void* oldptr, size_t bytes) {
  // An injected failure returns before the runtime is called, so the old block is untouched and
  // still belongs to the caller.
  if (InjectedFailure()) return nullptr;
  void* p = PR_Realloc(oldptr, bytes);
  if (p == nullptr) NoteFailure();
  return p;
}

void PORT_Free(void* ptr) { PR_Free(ptr); }

char* ks::sec::HeapCopy(std::string_view text) {
  auto* out = static_cast<char*>(PORT_Alloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  // An empty view may have null data, which memcpy must not be given even for length 0.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void PORT_ZFree(void* ptr, size_t len) {
  if (ptr == nullptr) return;
  // A plain memset just before a free may be dropped by the optimiser; explicit_bzero is not.
  // `len` must not exceed the block's size.
  if (len != 0) explicit_bzero(ptr, len);
  PR_Free(ptr);
}

void PORT_SetError(int value) { PR_SetError(value, 0); }

// text_ is sized to the current text first, and then filled in place in the body. The string's own
// terminator leaves room for a closing NUL.
ks::sec::SavedError::SavedError() : code_(PORT_GetError()), text_(static_cast<size_t>(PR_GetErrorTextLength()), '\0') {
  PR_GetErrorText(text_.data());
}

void ks::sec::SavedError::Restore() const {
  // Code first, then text, the same order as in Fail.
  PORT_SetError(code_);
  PR_SetErrorText(static_cast<PRIntn>(text_.size()), text_.data());
}

SECStatus ks::sec::Fail(int error, std::string_view text) {
  PORT_SetError(error);
  // The length goes along with the pointer, so the view need not be NUL-terminated.
  PR_SetErrorText(static_cast<PRIntn>(text.size()), text.data());
  return SEC_FAILURE;
}

int PORT_GetError() { return PR_GetError(); }

PLArenaPool* PORT_NewArena(unsigned long chunksize) {
  PoolLock lock;
  if (!lock.held()) {
    NoteFailure();
    return nullptr;
  }
  // PORT_ZAlloc does the counting and error reporting for the record, so making a pool is one step
  // of the test switch.
  auto* arena = static_cast<PLArenaPool*>(PORT_ZAlloc(sizeof(PLArenaPool)));
  if (arena == nullptr) return nullptr;
  PL_InitArenaPool(arena, "security", static_cast<PRUint32>(chunksize), kAlign);
  return arena;
}

void* PORT_ArenaAlloc(PLArenaPool* arena, size_t size) {
  PoolLock lock;
  if (!lock.held()) {
    NoteFailure();
    return nullptr;
  }
  return AllocLocked(arena, size);
}

void* PORT_ArenaZAlloc(PLArenaPool* arena, size_t size) {
  PoolLock lock;
  if (!lock.held()) {
    NoteFailure();
    return nullptr;
  }
  void* p = AllocLocked(arena, size);
  // Clears `size`, not the rounded size: for 5 bytes, the last 3 of the 8 keep whatever they held.
  if (p != nullptr && size != 0) std::memset(p, 0, size);
  return p;
}

void* PORT_ArenaGrow(PLArenaPool* arena, void* ptr, size_t oldsize, size_t newsize) {
  // Shrinking or an equal size is no allocation: it returns before the test switch is stepped and
  // leaves avail alone.
  if (newsize <= oldsize) return ptr;
  if (InjectedFailure()) return nullptr;
  PoolLock lock;
  if (!lock.held()) return nullptr;
  PLArena* current = arena->current;
  const auto start = reinterpret_cast<PRUword>(ptr);
  const PRUword oldRounded = RoundUp(oldsize);
  const PRUword growth = RoundUp(newsize) - oldRounded;
  // The block is the last one if its rounded end is exactly avail. Growing 10 to 30 bytes goes
  // from 16 to 32, so avail moves by 16 when that much is left. `oldsize` must be the size last
  // requested, or the end is computed wrongly.
  if (start + oldRounded == current->avail && growth <= current->limit - current->avail) {
    current->avail += growth;
    return ptr;
  }
  // The runtime takes the increment, not the new size.
  return PL_ArenaGrow(arena, ptr, oldsize, newsize - oldsize);
}

void* PORT_ArenaMark(PLArenaPool* arena) {
  PoolLock lock;
  // A mark is just the address where the next block of the current chunk would start, so it costs
  // no memory.
  return reinterpret_cast<void*>(arena->current->avail);
}

void PORT_ArenaRelease(PLArenaPool* arena, void* mark) {
  PoolLock lock;
  PLArena* current = arena->current;
  const auto header = reinterpret_cast<PRUword>(current);
  const auto m = reinterpret_cast<PRUword>(mark);
  // One unsigned comparison tests both ends of the range. With the chunk at 1000 and avail 1500,
  // mark 1200 gives 200 <= 500 and is inside; mark 900 wraps to a huge number and is not.
  if (m - header <= current->avail - header) {
    // Only avail moves back, so the released bytes keep their contents. Marks are already
    // multiples of 8, as avail advances in such steps.
    current->avail = RoundUp(m);
  } else {
    PL_ArenaRelease(arena, static_cast<char*>(mark));
  }
}

char* PORT_ArenaStrdup(PLArenaPool* arena, const char* str) {
  // Counts the terminator, which memcpy then copies too; measured before the lock to keep the
  // monitor short. `str` must not be null.
  const size_t len = std::strlen(str) + 1;
  PoolLock lock;
  if (!lock.held()) {
    NoteFailure();
    return nullptr;
  }
  auto* copy = static_cast<char*>(AllocLocked(arena, len));
  if (copy != nullptr) std::memcpy(copy, str, len);
  return copy;
}

void PORT_FreeArena(PLArenaPool* arena, PRBool zero) {
  if (arena == nullptr) return;
  {
    PoolLock lock;
    // Must come before PL_FinishArenaPool, which gives the chunks up.
    if (zero) PL_ClearArenaPool(arena, 0);
    PL_FinishArenaPool(arena);
  }
  // The record came from the heap, not from the pool, so it is freed separately, after the monitor
  // is left. It is wiped whatever `zero` says.
  PORT_ZFree(arena, sizeof *arena);
}

void PORT_SetUCS4_UTF8ConversionFunction(PORTConversionFunction convFunc) { ucs4Utf8ConvertFunc = convFunc; }
void PORT_SetUCS2_UTF8ConversionFunction(PORTConversionFunction convFunc) { ucs2Utf8ConvertFunc = convFunc; }
void PORT_SetUCS2_ASCIIConversionFunction(PORTConversionWithFlagFunction convFunc) { ucs2AsciiConvertFunc = convFunc; }

PRBool PORT_UCS4_UTF8Conversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                unsigned int maxOutBufLen, unsigned int* outBufLen) {
  if (ucs4Utf8ConvertFunc == nullptr) return PR_FALSE;
  // Lengths are passed on unchecked; the hook itself must keep within maxOutBufLen and set
  // outBufLen.
  return ucs4Utf8ConvertFunc(toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

PRBool PORT_UCS2_UTF8Conversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                unsigned int maxOutBufLen, unsigned int* outBufLen) {
  if (ucs2Utf8ConvertFunc == nullptr) return PR_FALSE;
  return ucs2Utf8ConvertFunc(toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

PRBool PORT_UCS2_ASCIIConversion(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                                 unsigned int maxOutBufLen, unsigned int* outBufLen, PRBool swapBytes) {
  if (ucs2AsciiConvertFunc == nullptr) return PR_FALSE;
  return ucs2AsciiConvertFunc(toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen, swapBytes);
}
