// MD5 (RFC 1321).
#include <cstring>

#include "security/lib/hash/digests.h"
#include "security/lib/hash/internal.h"
#include "security/lib/util/errors.h"

namespace {

using ks::sec::hash::LoadLE32;
using ks::sec::hash::SecureZero;
using ks::sec::hash::StoreLE32;

// n must be 1 to 31: a shift by 32 - n would be undefined for 0. The steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions, in forms that need no extra temporaries.
#define KS_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Picks bits without a branch: where z has a 1 the result is x, where it has a 0 the result is y.
// F does the same with x choosing between y and z.
#define KS_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KS_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KS_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define KS_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);      \
  (a) = Rotl((a), (s)) + (b)

// Absorbs `blocks` 64-byte blocks. `x` is the caller's 16-word work area.
void Transform(uint32_t state[4], const unsigned char* in, size_t blocks, uint32_t x[16]) {
  // The chaining values stay in locals across all the blocks and go back to state once, after the
  // last one.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, in += 64) {
    // Loading byte by byte position as little-endian words gives the same digest on any host and
    // puts no alignment demand on the input.
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(in + 4 * i);
    // Kept for the additions after the 64 steps, which feed the block's starting values back into
    // its result.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // Each step changes one variable, and the next step names them one place further round (a, d,
    // c, b), so no values need moving. After four steps the names line up again. This round takes
    // the words in order.
    KS_MD5_STEP(KS_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    KS_MD5_STEP(KS_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    KS_MD5_STEP(KS_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    KS_MD5_STEP(KS_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    KS_MD5_STEP(KS_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    KS_MD5_STEP(KS_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    KS_MD5_STEP(KS_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    KS_MD5_STEP(KS_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    KS_MD5_STEP(KS_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    KS_MD5_STEP(KS_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    KS_MD5_STEP(KS_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    KS_MD5_STEP(KS_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    KS_MD5_STEP(KS_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    KS_MD5_STEP(KS_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    KS_MD5_STEP(KS_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    KS_MD5_STEP(KS_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The word index now goes up by 5 modulo 16 from 1: 1, 6, 11, 0, 5 and so on, so each word is
    // used once in the round.
    KS_MD5_STEP(KS_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    KS_MD5_STEP(KS_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    KS_MD5_STEP(KS_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    KS_MD5_STEP(KS_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    KS_MD5_STEP(KS_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    KS_MD5_STEP(KS_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    KS_MD5_STEP(KS_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    KS_MD5_STEP(KS_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    KS_MD5_STEP(KS_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    KS_MD5_STEP(KS_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    KS_MD5_STEP(KS_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    KS_MD5_STEP(KS_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    KS_MD5_STEP(KS_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    KS_MD5_STEP(KS_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    KS_MD5_STEP(KS_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    KS_MD5_STEP(KS_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the word index starts at 5 and goes up by 3 modulo 16: 5, 8, 11, 14, 1.
    KS_MD5_STEP(KS_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    KS_MD5_STEP(KS_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    KS_MD5_STEP(KS_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    KS_MD5_STEP(KS_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    KS_MD5_STEP(KS_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    KS_MD5_STEP(KS_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    KS_MD5_STEP(KS_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    KS_MD5_STEP(KS_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    KS_MD5_STEP(KS_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    KS_MD5_STEP(KS_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    KS_MD5_STEP(KS_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    KS_MD5_STEP(KS_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    KS_MD5_STEP(KS_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    KS_MD5_STEP(KS_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    KS_MD5_STEP(KS_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    KS_MD5_STEP(KS_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The last round starts at word 0 and goes up by 7 modulo 16: 0, 7, 14, 5, 12.
    KS_MD5_STEP(KS_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    KS_MD5_STEP(KS_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    KS_MD5_STEP(KS_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    KS_MD5_STEP(KS_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    KS_MD5_STEP(KS_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    KS_MD5_STEP(KS_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    KS_MD5_STEP(KS_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    KS_MD5_STEP(KS_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    KS_MD5_STEP(KS_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    KS_MD5_STEP(KS_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    KS_MD5_STEP(KS_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    KS_MD5_STEP(KS_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    KS_MD5_STEP(KS_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    KS_MD5_STEP(KS_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    KS_MD5_STEP(KS_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    KS_MD5_STEP(KS_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KS_MD5_F
#undef KS_MD5_G
#undef KS_MD5_H
#undef KS_MD5_I
#undef KS_MD5_STEP

}  // namespace

// The record comes zeroed, which is not MD5's starting state: MD5_Begin must run before the first
// MD5_Update.
MD5Context* MD5_NewContext() {
  return static_cast<MD5Context*>(PORT_ZAlloc(sizeof(MD5Context)));
}

MD5Context* MD5_CloneContext(const MD5Context* cx) {
  auto* copy = static_cast<MD5Context*>(PORT_Alloc(sizeof(MD5Context)));
  if (copy != nullptr) std::memcpy(copy, cx, sizeof *copy);
  return copy;
}

// With freeit false nothing happens and the record keeps its contents; otherwise it is released
// through PORT_ZFree with its full size.
void MD5_DestroyContext(MD5Context* cx, PRBool freeit) {
  if (cx != nullptr && freeit) PORT_ZFree(cx, sizeof *cx);
}

void MD5_Begin(MD5Context* cx) {
  cx->state[0] = 0x67452301;
  cx->state[1] = 0xefcdab89;
  cx->state[2] = 0x98badcfe;
  cx->state[3] = 0x10325476;
  cx->count[0] = cx->count[1] = 0;
}

void MD5_Update(MD5Context* cx, const unsigned char* input, unsigned int inputLen) {
  if (inputLen == 0) return;
  // The buffer has no fill count of its own: the bit count divided by 8, modulo 64, gives the
  // bytes waiting. It must be read before the count is raised below.
  unsigned int used = (cx->count[0] >> 3) & 63;
  // The bit count is a 64-bit number kept as two words.
  uint32_t bitsLow = cx->count[0] + (inputLen << 3);
  // A sum smaller than the old value means the low word wrapped. From 0xfffffff8, one more byte
  // adds 8 and gives 0, so 1 is carried.
  if (bitsLow < cx->count[0]) ++cx->count[1];
  // These are the three bits that inputLen << 3 pushed out. For 0x20000000 bytes the low word
  // gains 0 and the high word gains 1, which is 2^32 bits.
  cx->count[1] += inputLen >> 29;
  cx->count[0] = bitsLow;

  uint32_t x[16];
  bool worked = false;
  if (used != 0) {
    unsigned int take = 64 - used;
    // Still short of a block: the bytes wait in buffer, and the count above already includes them.
    if (inputLen < take) {
      std::memcpy(cx->buffer + used, input, inputLen);
      return;
    }
    std::memcpy(cx->buffer + used, input, take);
    Transform(cx->state, cx->buffer, 1, x);
    worked = true;
    input += take;
    inputLen -= take;
  }
  if (inputLen >= 64) {
    Transform(cx->state, input, inputLen / 64, x);
    worked = true;
    // Skips the whole blocks just absorbed; inputLen then keeps the remainder. For 150 bytes the
    // input moves on by 128 and 22 are left.
    input += inputLen & ~63u;
    inputLen &= 63;
  }
  std::memcpy(cx->buffer, input, inputLen);
  // x holds message words only if Transform ran, so short updates skip the clearing.
  if (worked) SecureZero(x, sizeof x);
}

// Fails before touching the context when the output buffer is too small. On success the padding
// has become part of the state, so the context needs MD5_Begin before it hashes again.
SECStatus MD5_End(MD5Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen) {
  if (maxDigestLen < MD5_LENGTH) {
    if (digestLen != nullptr) *digestLen = 0;
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // 0x80, zeros up to 56 bytes modulo 64, then the bit count little-endian.
  static constexpr unsigned char kPadding[64] = {0x80};
  unsigned char bits[8];
  // The length is saved before padding, because MD5_Update counts the padding bytes too and the
  // digest needs the length of the message alone.
  StoreLE32(bits, cx->count[0]);
  StoreLE32(bits + 4, cx->count[1]);
  unsigned int used = (cx->count[0] >> 3) & 63;
  // Between 1 and 64 bytes, so the 0x80 is always added and kPadding is long enough. With 10 bytes
  // waiting, 46 are added; with 60 waiting, the length no longer fits in this block and 60 are
  // added, reaching 120.
  unsigned int padLen = used < 56 ? 56 - used : 120 - used;
  MD5_Update(cx, kPadding, padLen);
  // These 8 bytes complete the last block, so MD5_Update absorbs it at once and state is final
  // when the next line reads it.
  MD5_Update(cx, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, cx->state[i]);
  if (digestLen != nullptr) *digestLen = MD5_LENGTH;
  return SEC_SUCCESS;
}

unsigned int MD5_FlattenSize(const MD5Context*) { return sizeof(MD5Context); }

// Copies the raw record, unabsorbed message bytes included; space must hold MD5_FlattenSize bytes.
SECStatus MD5_Flatten(const MD5Context* cx, unsigned char* space) {
  std::memcpy(space, cx, sizeof *cx);
  return SEC_SUCCESS;
}

// The caller owns the new context, which carries on where the flattened one stood. Null when the
// allocation fails.
MD5Context* MD5_Resurrect(const unsigned char* space) {
  auto* cx = static_cast<MD5Context*>(PORT_Alloc(sizeof(MD5Context)));
  if (cx != nullptr) std::memcpy(cx, space, sizeof *cx);
  return cx;
}

// dest must have room for MD5_LENGTH bytes. With that capacity passed on, MD5_End's length check
// cannot fail, so the allocation is the one source of failure.
SECStatus MD5_HashBuf(unsigned char* dest, const unsigned char* src, unsigned int srcLen) {
  MD5Context* cx = MD5_NewContext();
  if (cx == nullptr) return SEC_FAILURE;
  MD5_Begin(cx);
  MD5_Update(cx, src, srcLen);
  unsigned int len;
  MD5_End(cx, dest, &len, MD5_LENGTH);
  MD5_DestroyContext(cx, PR_TRUE);
  return SEC_SUCCESS;
}

// The message ends at the first zero byte of src; use MD5_HashBuf for data that may contain zeros.
SECStatus MD5_Hash(unsigned char* dest, const char* src) {
  return MD5_HashBuf(dest, reinterpret_cast<const unsigned char*>(src), static_cast<unsigned int>(std::strlen(src)));
}
