/*
 * Builds the counters on the compiler's sequentially consistent atomic builtins, whose add-fetch
 * and sub-fetch forms return the updated value and whose exchange returns the replaced one.
 */
#include "platform/runtime/atomic.h"

PRInt32 PR_AtomicIncrement(PRInt32* val) { return __atomic_add_fetch(val, 1, __ATOMIC_SEQ_CST); }

PRInt32 PR_AtomicDecrement(PRInt32* val) { return __atomic_sub_fetch(val, 1, __ATOMIC_SEQ_CST); }

PRInt32 PR_AtomicAdd(PRInt32* ptr, PRInt32 val) {
  // Wrap-around as two's complement, without signed overflow.
  PRUint32* u = reinterpret_cast<PRUint32*>(ptr);
  // Adding 1 to 2147483647 gives -2147483648.
  return static_cast<PRInt32>(__atomic_add_fetch(u, static_cast<PRUint32>(val), __ATOMIC_SEQ_CST));
}

PRInt32 PR_AtomicSet(PRInt32* val, PRInt32 newval) { return __atomic_exchange_n(val, newval, __ATOMIC_SEQ_CST); }
