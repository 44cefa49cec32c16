// RC4.
#include "security/lib/crypto/rc4.h"

#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// One keystream byte; i and j advance (kept in full registers, masked).
inline unsigned int Next(uint8_t* S, unsigned int& i, unsigned int& j) {
  i = (i + 1) & 0xff;
  unsigned int si = S[i];
  j = (j + si) & 0xff;
  unsigned int sj = S[j];
  S[i] = static_cast<uint8_t>(sj);
  S[j] = static_cast<uint8_t>(si);
  return S[(si + sj) & 0xff];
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
  unsigned int i = cx->i, j = cx->j;
  unsigned int n = 0;
  // Byte by byte until i + 1 is a multiple of eight; then eight keystream
  // bytes at a time, whose S[i] slots are fixed offsets from one base, are
  // gathered into a word and XORed at once (any alignment of in and out).
  while (n < inLen && ((i + 1) & 7) != 0) {
    out[n] = static_cast<unsigned char>(in[n] ^ Next(S, i, j));
    ++n;
  }
  uint8_t jj = static_cast<uint8_t>(j);
  for (; n + 8 <= inLen; n += 8) {
    uint8_t* si = S + ((i + 1) & 0xff);
    uint64_t ks = 0;
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      uint8_t x = si[b];
      jj = static_cast<uint8_t>(jj + x);
      uint8_t y = S[jj];
      si[b] = y;
      S[jj] = x;
      ks |= static_cast<uint64_t>(S[static_cast<uint8_t>(x + y)]) << (8 * b);
    }
    i = (i + 8) & 0xff;
    uint64_t v;
    std::memcpy(&v, in + n, 8);
    v ^= ks;
    std::memcpy(out + n, &v, 8);
  }
  j = jj;
  for (; n < inLen; ++n) out[n] = static_cast<unsigned char>(in[n] ^ Next(S, i, j));
  cx->i = static_cast<uint8_t>(i);
  cx->j = static_cast<uint8_t>(j);
  return SEC_SUCCESS;
}

SECStatus RC4_Decrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  return RC4_Encrypt(cx, out, outLen, maxOutLen, in, inLen);
}
