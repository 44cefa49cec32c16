#include "platform/runtime/process.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> gInitialized{false};
}

void PR_Init(PRThreadType, PRThreadPriority, PRUintn) {
  // Give the calling thread its record now, as callers expect of start-up.
  PR_GetCurrentThread();
  gInitialized.store(true, std::memory_order_release);
}

PRBool PR_Initialized() { return gInitialized.load(std::memory_order_acquire) ? PR_TRUE : PR_FALSE; }

PRStatus PR_Cleanup() { return PR_SUCCESS; }

void PR_Abort() { std::abort(); }
