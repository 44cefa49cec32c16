// The two records every interface of the security library speaks: the
// result of an operation and the counted byte string.
#ifndef SECURITY_LIB_UTIL_TYPES_H
#define SECURITY_LIB_UTIL_TYPES_H

#include <cstdint>

// Result of a security-library operation. A failing operation sets the
// calling thread's error code (PORT_SetError) before it returns SEC_FAILURE;
// operations that return a pointer return null instead. SEC_WOULD_BLOCK is
// used only inside the SSL handshake machinery (a step is not finished yet).
enum SECStatus : int32_t {
  SEC_WOULD_BLOCK = -2,
  SEC_FAILURE = -1,
  SEC_SUCCESS = 0,
};

// A counted byte string. `type` is a free tag for the caller (the OID table
// sets 9 in its rows); no item operation reads or copies it. An item is either
// on the heap (SECITEM_DupItem, freed with SECITEM_FreeItem) or lives in a
// pool and dies with it; its data follow the same rule.
struct SECItem {
  int32_t type;
  unsigned char* data;
  unsigned int len;
};

#endif  // SECURITY_LIB_UTIL_TYPES_H
