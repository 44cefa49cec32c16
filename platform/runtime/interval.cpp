/*
 * Reads the monotonic clock as milliseconds cut to 32 bits, and converts between that count and
 * other units. Conversions into ticks pass through one clamp, which keeps finite times off the
 * value reserved for no limit. IntervalToPollMs makes the signed argument of poll from a time-out.
 */
#include "platform/runtime/interval.h"

#include <time.h>

#include "platform/runtime/internal.h"

namespace {

PRIntervalTime Saturate(PRUint64 ticks) {
  // 4294968 seconds are 4294968000 ticks, too many for 32 bits, and become 0xfffffffe.
  return ticks >= PR_INTERVAL_NO_TIMEOUT ? PR_INTERVAL_NO_TIMEOUT - 1 : static_cast<PRIntervalTime>(ticks);
}

}  // namespace

PRIntervalTime PR_IntervalNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  PRUint64 ms = static_cast<PRUint64>(ts.tv_sec) * 1000u + static_cast<PRUint64>(ts.tv_nsec) / 1000000u;
  return static_cast<PRIntervalTime>(ms);
}

PRUint32 PR_TicksPerSecond() { return PR_INTERVAL_TICKS_PER_SECOND; }

PRIntervalTime PR_SecondsToInterval(PRUint32 seconds) {
  return Saturate(static_cast<PRUint64>(seconds) * PR_INTERVAL_TICKS_PER_SECOND);
}

PRIntervalTime PR_MillisecondsToInterval(PRUint32 milli) { return Saturate(milli); }

PRIntervalTime PR_MicrosecondsToInterval(PRUint32 micro) {
  // Round up so that a short positive wait never becomes "no wait".
  return Saturate((static_cast<PRUint64>(micro) + 999u) / 1000u);
}

PRUint32 PR_IntervalToSeconds(PRIntervalTime ticks) { return ticks / PR_INTERVAL_TICKS_PER_SECOND; }

PRUint32 PR_IntervalToMilliseconds(PRIntervalTime ticks) { return ticks; }

PRUint32 PR_IntervalToMicroseconds(PRIntervalTime ticks) {
  PRUint64 us = static_cast<PRUint64>(ticks) * 1000u;
  return us > PR_UINT32_MAX ? PR_UINT32_MAX : static_cast<PRUint32>(us);
}

namespace ks::runtime {

int IntervalToPollMs(PRIntervalTime timeout) {
  if (timeout == PR_INTERVAL_NO_TIMEOUT) return -1;
  PRUint32 ms = PR_IntervalToMilliseconds(timeout);
  // poll reads a negative int as no limit, so 0x80000000 ms must become 0x7fffffff.
  return ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace ks::runtime
