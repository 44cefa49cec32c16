// The client-layer seam's one table pointer.
#include "security/lib/hash/pk11_ops.h"

#include <atomic>

namespace {
std::atomic<const PK11Ops*> g_ops{nullptr};
}  // namespace

void SEC_SetPK11Ops(const PK11Ops* ops) { g_ops.store(ops, std::memory_order_release); }

const PK11Ops* SEC_GetPK11Ops() { return g_ops.load(std::memory_order_acquire); }
