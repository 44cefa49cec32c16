// RC5-32.
#include "security/lib/crypto/rc5.h"

#include <algorithm>
#include <cstring>

#include "security/lib/crypto/block_lengths.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// Expands a key of 0 to 255 bytes into a table of round words and runs 64-bit blocks through it,
// one by one or chained through an IV. RC5_CreateContext builds the table and picks a pair of
// routines for the mode; RC5_Encrypt and RC5_Decrypt hand the matching one to Run, which checks
// the lengths before the routine starts. The chaining value lives in the context, so successive
// chained calls continue one stream, and encrypting and decrypting on one context advance the same
// value.
constexpr uint32_t P32 = 0xb7e15163;
constexpr uint32_t Q32 = 0x9e3779b9;

// RC5 rotates by whole data words, of which just the low five bits count. Zero is handled apart
// because shifting a 32-bit value by 32 is undefined.
inline uint32_t Rotl(uint32_t x, uint32_t n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t Rotr(uint32_t x, uint32_t n) {
  n &= 31;
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

// Joined by shifts, so neither host byte order nor alignment matters: 01 02 03 04 loads as
// 0x04030201.
inline uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void rc5_encrypt(const RC5Context* cx, uint32_t& a, uint32_t& b) {
  const uint32_t* s = cx->table;
  a += s[0];
  b += s[1];
  // Each round changes a first and then mixes and rotates b by the new a. With 0 rounds only the
  // two opening additions remain.
  for (unsigned int i = 1; i <= cx->rounds; ++i) {
    a = Rotl(a ^ b, b) + s[2 * i];
    b = Rotl(b ^ a, a) + s[2 * i + 1];
  }
}

void rc5_decrypt(const RC5Context* cx, uint32_t& a, uint32_t& b) {
  const uint32_t* s = cx->table;
  // b is undone before a, because b was rotated by the a still at hand. Stopping at 1 keeps the
  // unsigned i from wrapping.
  for (unsigned int i = cx->rounds; i >= 1; --i) {
    b = Rotr(b - s[2 * i + 1], a) ^ a;
    a = Rotr(a - s[2 * i], b) ^ b;
  }
  b -= s[1];
  a -= s[0];
}

SECStatus rc5_enc(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int, const unsigned char* in,
                  unsigned int inLen) {
  for (unsigned int off = 0; off < inLen; off += 8) {
    uint32_t a = Load32(in + off), b = Load32(in + off + 4);
    rc5_encrypt(cx, a, b);
    Store32(out + off, a);
    Store32(out + off + 4, b);
  }
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus rc5_dec(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int, const unsigned char* in,
                  unsigned int inLen) {
  for (unsigned int off = 0; off < inLen; off += 8) {
    uint32_t a = Load32(in + off), b = Load32(in + off + 4);
    rc5_decrypt(cx, a, b);
    Store32(out + off, a);
    Store32(out + off + 4, b);
  }
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus rc5cbc_enc(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                     const unsigned char* in, unsigned int inLen) {
  uint32_t ca = Load32(cx->iv), cb = Load32(cx->iv + 4);
  for (unsigned int off = 0; off < inLen; off += 8) {
    uint32_t a = Load32(in + off) ^ ca, b = Load32(in + off + 4) ^ cb;
    rc5_encrypt(cx, a, b);
    Store32(out + off, a);
    Store32(out + off + 4, b);
    ca = a;
    cb = b;
  }
  // The last ciphertext block becomes the IV of the next call, so 16 bytes at once or 8 and 8 give
  // the same output.
  Store32(cx->iv, ca);
  Store32(cx->iv + 4, cb);
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus rc5cbc_dec(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                     const unsigned char* in, unsigned int inLen) {
  uint32_t ca = Load32(cx->iv), cb = Load32(cx->iv + 4);
  for (unsigned int off = 0; off < inLen; off += 8) {
    // The ciphertext is kept in sa and sb because it chains into the next block, and an in-place
    // store would overwrite it.
    uint32_t sa = Load32(in + off), sb = Load32(in + off + 4);
    uint32_t a = sa, b = sb;
    rc5_decrypt(cx, a, b);
    Store32(out + off, a ^ ca);
    Store32(out + off + 4, b ^ cb);
    ca = sa;
    cb = sb;
  }
  Store32(cx->iv, ca);
  Store32(cx->iv + 4, cb);
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus Run(RC5Context* cx, RC5Func routine, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
              const unsigned char* in, unsigned int inLen) {
  if (!ks::crypto::BlockLengthsOk(outLen, maxOutLen, inLen)) return SEC_FAILURE;
  return routine(cx, out, outLen, maxOutLen, in, inLen);
}

}  // namespace

RC5Context* RC5_CreateContext(const SECItem* key, unsigned int rounds, unsigned int wordSize,
                              const unsigned char* iv, int mode) {
  if (key == nullptr || wordSize != 4 || key->len > 255 || rounds > 255 || (mode == RC5_CBC && iv == nullptr)) {
    return nullptr;
  }
  if (mode != RC5_ECB && mode != RC5_CBC) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* cx = static_cast<RC5Context*>(PORT_ZAlloc(sizeof(RC5Context)));
  if (cx == nullptr) return nullptr;
  // Two words for the opening additions and two for each round: 12 rounds give 26.
  const unsigned int t = 2 * (rounds + 1);
  cx->rounds = rounds;
  cx->table = static_cast<uint32_t*>(PORT_ZAlloc(t * sizeof(uint32_t)));
  if (cx->table == nullptr) {
    PORT_Free(cx);
    return nullptr;
  }
  // L: the key as little-endian words; an empty key is one zero word.
  uint32_t l[64] = {};
  // The longest key, 255 bytes, gives (255 + 3) / 4 = 64 words and just fits l.
  const unsigned int c = std::max(1u, (key->len + 3) / 4);
  for (unsigned int i = 0; i < key->len; ++i) l[i / 4] |= uint32_t{key->data[i]} << (8 * (i % 4));
  uint32_t* s = cx->table;
  s[0] = P32;
  for (unsigned int i = 1; i < t; ++i) s[i] = s[i - 1] + Q32;
  uint32_t a = 0, b = 0;
  unsigned int i = 0, j = 0;
  // Three passes over the longer of the two arrays, with i and j wrapping separately. 12 rounds
  // and a 16-byte key give t 26, c 4 and 78 steps, so each table word is mixed 3 times and each
  // key word 19 or 20 times.
  for (unsigned int k = 0; k < 3 * std::max(t, c); ++k) {
    a = s[i] = Rotl(s[i] + a + b, 3);
    b = l[j] = Rotl(l[j] + a + b, a + b);
    i = (i + 1) % t;
    j = (j + 1) % c;
  }
  ks::crypto::Wipe(l, sizeof l);
  a = b = 0;
  if (mode == RC5_CBC) {
    std::memcpy(cx->iv, iv, 8);
    cx->encryptRoutine = rc5cbc_enc;
    cx->decryptRoutine = rc5cbc_dec;
  } else {
    cx->encryptRoutine = rc5_enc;
    cx->decryptRoutine = rc5_dec;
  }
  return cx;
}

void RC5_DestroyContext(RC5Context* cx, PRBool freeit) {
  if (cx == nullptr) return;
  // The size is worked out again from rounds, which must therefore not change after creation.
  if (cx->table != nullptr) PORT_ZFree(cx->table, 2 * (cx->rounds + 1) * sizeof(uint32_t));
  // Cleared so that a context the caller keeps can be destroyed again without a double free.
  cx->table = nullptr;
  if (freeit == 1) PORT_ZFree(cx, sizeof *cx);
}

SECStatus RC5_Encrypt(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  return Run(cx, cx->encryptRoutine, out, outLen, maxOutLen, in, inLen);
}

SECStatus RC5_Decrypt(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  return Run(cx, cx->decryptRoutine, out, outLen, maxOutLen, in, inLen);
}
