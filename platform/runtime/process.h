// Start and end of the runtime within a process.
#pragma once

#include "platform/runtime/thread.h"
#include "platform/runtime/types.h"

// Every part of the runtime initialises itself on first use, so calling
// PR_Init is optional; it may be called any number of times and from any
// thread. The arguments describe the calling thread and are accepted for the
// callers' sake (maxPTDs is not a limit: see thread.h for the index limit).
void PR_Init(PRThreadType type, PRThreadPriority priority, PRUintn maxPTDs);
PRBool PR_Initialized();
// Nothing to tear down; returns PR_SUCCESS.
PRStatus PR_Cleanup();
// Ends the process at once with a core dump (abort(3)).
[[noreturn]] void PR_Abort();
