// RC4.
#include "security/lib/crypto/rc4.h"

#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// One keystream byte; i and j advance (kept in full registers, masked).
inline unsigned int Next(uint8_t* S, unsigned int& i, unsigned int& j) {
  // i advances before use, so a fresh context, with i at 0, takes its first byte from slot 1.
  i = (i + 1) & 0xff;
  unsigned int si = S[i];
  j = (j + si) & 0xff;
  unsigned int sj = S[j];
  S[i] = static_cast<uint8_t>(sj);
  S[j] = static_cast<uint8_t>(si);
  // The index is the sum of the two swapped values, but the lookup has to follow the swap, since
  // it may hit one of the slots just exchanged.
  return S[(si + sj) & 0xff];
}


#if defined(__x86_64__)
// Eight keystream bytes from the state slots si[0..7] (i + 1 .. i + 8),
// gathered into one word, first byte lowest. j stays below 256 in a full
// register, so that byte arithmetic on it wraps and it indexes directly.
inline uint64_t Keystream8(uint8_t* S, uint8_t* si, uint64_t& j) {
  uint64_t ks = 0, x = 0, y = 0;
  // Each step writes its byte into the low end of ks and rotates right by 8, so after eight steps
  // the first byte is back at the bottom and the last is on top. The byte-sized adds wrap modulo
  // 256, and movzbl clears the upper bits of x and y so that x can serve as an index. The memory
  // clobber is needed because the swaps write to S through pointers.
  asm("# eight RC4 keystream bytes\n\t"
      "movzbl 0(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 0(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 1(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 1(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 2(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 2(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 3(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 3(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 4(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 4(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 5(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 5(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 6(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 6(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      "movzbl 7(%[si]), %k[x]\n\t"
      "addb %b[x], %b[j]\n\t"
      "movzbl (%[S],%[j]), %k[y]\n\t"
      "movb %b[y], 7(%[si])\n\t"
      "movb %b[x], (%[S],%[j])\n\t"
      "addb %b[y], %b[x]\n\t"
      "movzbl %b[x], %k[x]\n\t"
      "movb (%[S],%[x]), %b[ks]\n\t"
      "rorq $8, %[ks]\n\t"
      : [j] "+r"(j), [ks] "+r"(ks), [x] "=&r"(x), [y] "=&r"(y)
      : [S] "r"(S), [si] "r"(si)
      : "memory", "cc");
  return ks;
}
#else
inline uint64_t Keystream8(uint8_t* S, uint8_t* si, uint64_t& j) {
  uint64_t ks = 0;
  // An eight-bit j wraps by itself, as the byte adds do in the assembly version.
  uint8_t jj = static_cast<uint8_t>(j);
  for (int b = 0; b < 8; ++b) {
    uint8_t x = si[b];
    jj = static_cast<uint8_t>(jj + x);
    uint8_t y = S[jj];
    si[b] = y;
    S[jj] = x;
    // Shifting by 8 * b gives the same byte order as the rotations above. The steps stay
    // sequential because a swap may change a slot that a later step reads.
    ks |= static_cast<uint64_t>(S[static_cast<uint8_t>(x + y)]) << (8 * b);
  }
  j = jj;
  return ks;
}
#endif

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
    // The key repeats as often as needed to cover 256 steps: with 5 bytes, step 7 uses key[2].
    // Bytes after the 256th would never be read, hence the upper limit on keyLen.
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
  // The copy takes the permutation and both indices, so it yields the same keystream from this
  // point on, and the two contexts then advance independently. Each has to be destroyed on its
  // own.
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
  // Tested before the state moves, so a call refused here leaves the keystream position unchanged.
  if (maxOutLen < inLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  *outLen = inLen;
  uint8_t* S = cx->S;
  // The indices are worked on as local copies and written back at the end, while S is permuted in
  // place. Data split over several calls therefore comes out the same as in a single call.
  unsigned int i = cx->i, j = cx->j;
  unsigned int n = 0;
  // Byte by byte until i + 1 is a multiple of eight; then eight keystream
  // bytes at a time, whose S[i] slots are fixed offsets from one base, are
  // gathered into a word and XORed at once (any alignment of in and out).
  while (n < inLen && ((i + 1) & 7) != 0) {
    // Runs at most seven times: a fresh context has i = 0 and takes seven bytes until i is 7.
    out[n] = static_cast<unsigned char>(in[n] ^ Next(S, i, j));
    ++n;
  }
  uint64_t j64 = j;
  for (; n + 8 <= inLen; n += 8) {
    // i + 1 is a multiple of eight here, so the eight slots never run past the table: the last
    // group is 248 to 255, and i = 255 wraps to slot 0.
    uint64_t ks = Keystream8(S, S + ((i + 1) & 0xff), j64);
    i = (i + 8) & 0xff;
    uint64_t v;
    // The whole word is read before anything is stored, so out may be the same buffer as in.
    std::memcpy(&v, in + n, 8);
    v ^= ks;
    std::memcpy(out + n, &v, 8);
  }
  j = static_cast<unsigned int>(j64);
  // Handles the last bytes, fewer than eight, continuing from the i and j that the word loop left.
  for (; n < inLen; ++n) out[n] = static_cast<unsigned char>(in[n] ^ Next(S, i, j));
  cx->i = static_cast<uint8_t>(i);
  cx->j = static_cast<uint8_t>(j);
  return SEC_SUCCESS;
}

SECStatus RC4_Decrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  // XOR with the same keystream undoes itself, so the context must stand where the encrypting one
  // stood for these bytes.
  return RC4_Encrypt(cx, out, outLen, maxOutLen, in, inLen);
}
