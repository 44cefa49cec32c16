// Atomic 32-bit counters. Each operation is a full barrier and returns the
// value the counter has after it (PR_AtomicSet: the value before it).
#pragma once

#include "platform/runtime/types.h"

PRInt32 PR_AtomicIncrement(PRInt32* val);
PRInt32 PR_AtomicDecrement(PRInt32* val);
PRInt32 PR_AtomicAdd(PRInt32* ptr, PRInt32 val);
PRInt32 PR_AtomicSet(PRInt32* val, PRInt32 newval);
