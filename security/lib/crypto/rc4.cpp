// RC4.
#include "security/lib/crypto/rc4.h"

#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// One keystream byte; i and j advance.
inline uint8_t Next(uint8_t* S, uint8_t& i, uint8_t& j) {
  ++i;
  uint8_t si = S[i];
  j = static_cast<uint8_t>(j + si);
  uint8_t sj = S[j];
  S[i] = sj;
  S[j] = si;
  return S[static_cast<uint8_t>(si + sj)];
}

}  // namespace

RC4Context* RC4_CreateContext(const unsigned char* key, unsigned int keyLen) {
  if (key == nullptr || keyLen < 1 || keyLen > 256) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* cx = static_cast<RC4Context*>(PORT_ZAlloc(sizeof(RC4Context)));
  if (cx == nullptr) return nullptr;
  for (int i = 0; i < 256; ++i) cx->S[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (unsigned int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + cx->S[i] + key[i % keyLen]);
    uint8_t t = cx->S[i];
    cx->S[i] = cx->S[j];
    cx->S[j] = t;
  }
  cx->i = cx->j = 0;
  return cx;
}

RC4Context* RC4_DupContext(const RC4Context* cx) {
  if (cx == nullptr) return nullptr;
  auto* copy = static_cast<RC4Context*>(PORT_Alloc(sizeof(RC4Context)));
  if (copy != nullptr) std::memcpy(copy, cx, sizeof *cx);
  return copy;
}

void RC4_DestroyContext(RC4Context* cx, PRBool freeit) {
  if (cx == nullptr) return;
  ks::crypto::Wipe(cx, sizeof *cx);
  if (freeit) PORT_Free(cx);
}

SECStatus RC4_Encrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  if (cx == nullptr) return SEC_FAILURE;
  if (maxOutLen < inLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  *outLen = inLen;
  uint8_t* S = cx->S;
  uint8_t i = cx->i, j = cx->j;
  unsigned int n = 0;
  // Eight keystream bytes are gathered into a word and XORed at once,
  // whatever the alignment of in and out.
  for (; n + 8 <= inLen; n += 8) {
    uint64_t ks = 0;
    for (int b = 0; b < 8; ++b) ks |= static_cast<uint64_t>(Next(S, i, j)) << (8 * b);
    uint64_t v;
    std::memcpy(&v, in + n, 8);
    v ^= ks;
    std::memcpy(out + n, &v, 8);
  }
  for (; n < inLen; ++n) out[n] = static_cast<unsigned char>(in[n] ^ Next(S, i, j));
  cx->i = i;
  cx->j = j;
  return SEC_SUCCESS;
}

SECStatus RC4_Decrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  return RC4_Encrypt(cx, out, outLen, maxOutLen, in, inLen);
}
