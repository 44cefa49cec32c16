// Basic types of the portable runtime layer.
//
// Fixed-width integers, booleans, the status result and the interval and
// wall-clock time types every caller of the runtime uses. The layer is
// compiled as C++ with plain records in the global namespace, so callers can
// keep the record layouts and return conventions they rely on.
#pragma once

#include <cstddef>
#include <cstdint>

using PRInt8 = std::int8_t;
using PRUint8 = std::uint8_t;
using PRInt16 = std::int16_t;
using PRUint16 = std::uint16_t;
using PRInt32 = std::int32_t;
using PRUint32 = std::uint32_t;
using PRInt64 = std::int64_t;
using PRUint64 = std::uint64_t;
using PRIntn = int;
using PRUintn = unsigned int;
using PRFloat64 = double;
using PRSize = std::size_t;
using PRPtrdiff = std::ptrdiff_t;
using PRUptrdiff = std::uintptr_t;
using PRUword = std::uintptr_t;
using PRWord = std::intptr_t;
using PROffset32 = PRInt32;
using PROffset64 = PRInt64;
using PRUnichar = PRUint16;

// Booleans are plain integers: 0 false, anything else true.
using PRBool = PRIntn;
using PRPackedBool = PRUint8;
inline constexpr PRBool PR_FALSE = 0;
inline constexpr PRBool PR_TRUE = 1;

// Result of operations that only succeed or fail; the reason of a failure is
// the calling thread's error code (errors.h).
enum PRStatus { PR_FAILURE = -1, PR_SUCCESS = 0 };

// Wall-clock time: signed microseconds since 1970-01-01 00:00:00 UTC.
using PRTime = PRInt64;

// Interval time: an unsigned 32-bit tick count that wraps (interval.h).
using PRIntervalTime = PRUint32;

inline constexpr PRInt32 PR_INT32_MAX = INT32_MAX;
inline constexpr PRInt32 PR_INT32_MIN = INT32_MIN;
inline constexpr PRUint32 PR_UINT32_MAX = UINT32_MAX;
inline constexpr PRInt16 PR_INT16_MAX = INT16_MAX;
inline constexpr PRUint16 PR_UINT16_MAX = UINT16_MAX;

inline constexpr PRInt32 PR_MSEC_PER_SEC = 1000;
inline constexpr PRInt32 PR_USEC_PER_SEC = 1000000;
inline constexpr PRInt32 PR_NSEC_PER_SEC = 1000000000;
inline constexpr PRInt32 PR_USEC_PER_MSEC = 1000;
inline constexpr PRInt32 PR_NSEC_PER_MSEC = 1000000;
