// The length rule of the 64-bit-block ciphers (DES, RC2, RC5) in ECB and CBC
// mode: whole blocks in, room for as many out.
#ifndef SECURITY_LIB_CRYPTO_BLOCK_LENGTHS_H
#define SECURITY_LIB_CRYPTO_BLOCK_LENGTHS_H

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace ks::crypto {

// Sets *outLen to 0; false with SECERR_INPUT_LEN for a partial block, or
// with SECERR_OUTPUT_LEN when maxOutLen is shorter than the input, so that
// nothing is written for a refused call.
inline bool BlockLengthsOk(unsigned int* outLen, unsigned int maxOutLen, unsigned int inLen) {
  *outLen = 0;
  if (inLen % 8 != 0) {
    PORT_SetError(SECERR_INPUT_LEN);
    return false;
  }
  if (maxOutLen < inLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return false;
  }
  return true;
}

}  // namespace ks::crypto

#endif  // SECURITY_LIB_CRYPTO_BLOCK_LENGTHS_H
