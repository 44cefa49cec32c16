// Helpers shared by the runtime layer's own sources; not for callers.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/runtime/errors.h"

namespace ks::runtime {

// Maps an errno value to the runtime code that a failing call reports.
PRErrorCode ErrorFromErrno(int err);

// Sets the calling thread's error from errno value err (runtime code and OS
// error both).
void SetErrorFromErrno(int err);

// Milliseconds to wait for poll(2): -1 for PR_INTERVAL_NO_TIMEOUT.
int IntervalToPollMs(PRIntervalTime timeout);

// Formats into a growing string; the engine under the printf family.
void FormatAppend(std::string* out, const char* fmt, va_list ap);

}  // namespace ks::runtime
