// Interval time: a 32-bit tick counter for time-outs and elapsed times.
//
// One tick is one millisecond (PR_TicksPerSecond() == 1000). The counter
// comes from the monotonic clock and wraps about every 49.7 days, so
// elapsed times are computed as (PRIntervalTime)(now - then), which is right
// across a wrap for any span below that.
//
// Time-outs given to the runtime are intervals: PR_INTERVAL_NO_WAIT (0)
// means do not wait at all, PR_INTERVAL_NO_TIMEOUT (all ones) means wait
// without limit.
#pragma once

#include "platform/runtime/types.h"

inline constexpr PRIntervalTime PR_INTERVAL_NO_WAIT = 0UL;
inline constexpr PRIntervalTime PR_INTERVAL_NO_TIMEOUT = 0xffffffffUL;
inline constexpr PRUint32 PR_INTERVAL_TICKS_PER_SECOND = 1000;

PRIntervalTime PR_IntervalNow();
PRUint32 PR_TicksPerSecond();

// Conversions saturate just below PR_INTERVAL_NO_TIMEOUT, so a large finite
// time-out never turns into "no limit".
PRIntervalTime PR_SecondsToInterval(PRUint32 seconds);
PRIntervalTime PR_MillisecondsToInterval(PRUint32 milli);
PRIntervalTime PR_MicrosecondsToInterval(PRUint32 micro);
PRUint32 PR_IntervalToSeconds(PRIntervalTime ticks);
PRUint32 PR_IntervalToMilliseconds(PRIntervalTime ticks);
PRUint32 PR_IntervalToMicroseconds(PRIntervalTime ticks);
