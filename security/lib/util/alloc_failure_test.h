// Failure-path tests: runs an operation once with each of its allocations
// made to fail in turn (PORT_FailAllocationAfter), for tests only.
#ifndef SECURITY_LIB_UTIL_ALLOC_FAILURE_TEST_H
#define SECURITY_LIB_UTIL_ALLOC_FAILURE_TEST_H

#include <gtest/gtest.h>

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace ks::sec::testing {

// Runs `op` with the n-th allocation failing, for n = 1, 2, ... until a run
// meets no injected failure, and returns the number of runs (the last one,
// with every allocation served, included). `op` returns true when the
// operation succeeded; it must release what it made either way, so that the
// leak checker of the sanitizer build sees every failing run, and check
// itself that a failure left no half-built result. A run in which an
// allocation failed must fail with SECERR_NO_MEMORY; the last run must
// succeed.
template <typename Op>
int RunWithEachAllocationFailing(Op op, int limit = 200000) {
  for (int n = 1; n <= limit; ++n) {
    const int32_t before = port_allocFailures.load();
    PORT_SetError(0);
    PORT_FailAllocationAfter(n);
    const bool ok = op();
    PORT_FailAllocationAfter(0);
    const bool failed = port_allocFailures.load() != before;
    if (!failed) {
      EXPECT_TRUE(ok) << "the operation failed with every allocation served (run " << n << ")";
      return n;
    }
    if (ok) {
      ADD_FAILURE() << "allocation " << n << " failed, yet the operation reported success";
      return n;  // one report is enough
    }
    if (PORT_GetError() != SECERR_NO_MEMORY) {
      ADD_FAILURE() << "allocation " << n << " failed, and the error is " << PORT_GetError() << ", not "
                    << SECERR_NO_MEMORY;
      return n;
    }
  }
  ADD_FAILURE() << "the operation still allocates after " << limit << " runs";
  return limit;
}

}  // namespace ks::sec::testing

#endif  // SECURITY_LIB_UTIL_ALLOC_FAILURE_TEST_H
