// DES and triple DES. The eight S-boxes are combined with the P permutation
// into eight tables of 64 words (2048 bytes), so that a round is eight
// lookups; the initial and final permutations use byte tables. All tables
// are computed at compile time from the standard's tables.
#include "security/lib/crypto/des.h"

#include <array>
#include <cstring>

#include "security/lib/crypto/block_lengths.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// ------------------------------------------------- the standard's tables

constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry i names the source of output bit i + 1, counted from 1 at the top: the first output bit is
// input bit 16.
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Permuted choice 1 (64 -> 56 bits) and 2 (56 -> 48 bits).
constexpr unsigned char S_PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char S_KA_PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                        23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                        41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                        44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of C and D before each round key of the encryption schedule.
constexpr unsigned char DES_SHE[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is four rows of 16 entries stored one after the other, so an entry is found at row * 16
// + column.
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0, 6,  9,  10, 1,  2,  8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2, 12, 1,  10, 14, 9,  10, 6,  9, 0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3, 15, 0,  6,  10, 1,  13, 8,  9, 4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8, 15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8, 0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3, 2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0, 11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1, 15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// --------------------------------------------------- the combined tables

// SB_TAB[j][x]: S-box j on the 6-bit input x, its 4 bits put in place and
// passed through P, as a 32-bit word (bit 1 of the standard is the top bit).
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSB() {
  // Combining the S-boxes with P in advance works because P just moves bits: each box's four
  // output bits land in places no other box uses, so F can join the eight words with OR.
  std::array<std::array<uint32_t, 64>, 8> t{};
  for (int j = 0; j < 8; ++j) {
    for (int x = 0; x < 64; ++x) {
      // The outer two of the six input bits choose the row and the middle four the column. For
      // 011011 the row is 01 = 1 and the column 1101 = 13, so entry 29 of the first box is read,
      // which is 5.
      int row = ((x >> 4) & 2) | (x & 1);
      int col = (x >> 1) & 15;
      uint32_t s = kS[j][row * 16 + col];
      uint32_t pre = s << (28 - 4 * j);  // bits 4j+1 .. 4j+4
      uint32_t out = 0;
      for (int i = 0; i < 32; ++i) {
        // Shifting by 32 - kP[i] brings the named input bit to the bottom, and 31 - i is the place
        // of output bit i + 1.
        if ((pre >> (32 - kP[i])) & 1u) out |= 1u << (31 - i);
      }
      t[static_cast<size_t>(j)][static_cast<size_t>(x)] = out;
    }
  }
  return t;
}
constexpr auto SB_TAB = MakeSB();
static_assert(sizeof(SB_TAB) == 2048);

// Byte tables of a 64-bit permutation: out = OR over the eight input bytes
// of table[byte position][byte value].
using PermTable = std::array<std::array<uint64_t, 256>, 8>;

// One table serves both directions. Forward, the first output bit comes from input bit 58;
// inverse, the roles in the map are exchanged, so output bit 58 comes from input bit 1.
constexpr PermTable MakePerm(bool inverse) {
  unsigned char map[64] = {};  // out bit i (0-based from the top) <- in bit map[i]
  for (int i = 0; i < 64; ++i) {
    if (inverse) {
      map[kIP[i] - 1] = static_cast<unsigned char>(i);
    } else {
      map[i] = static_cast<unsigned char>(kIP[i] - 1);
    }
  }
  PermTable t{};
  for (int out = 0; out < 64; ++out) {
    int in = map[out];
    // Splits the source bit into a byte and a place in it. For index 57 that is byte 7 and bit 6,
    // so every value v with 40 set contributes the top output bit.
    int byte = in / 8, bit = 7 - in % 8;
    for (int v = 0; v < 256; ++v) {
      if ((v >> bit) & 1) t[static_cast<size_t>(byte)][static_cast<size_t>(v)] |= uint64_t{1} << (63 - out);
    }
  }
  return t;
}
constexpr PermTable kIPTab = MakePerm(false);
constexpr PermTable kFPTab = MakePerm(true);

// Each input bit feeds one output bit, so the eight partial results never overlap and OR joins
// them.
inline uint64_t Permute(const PermTable& t, uint64_t x) {
  return t[0][x >> 56] | t[1][(x >> 48) & 0xff] | t[2][(x >> 40) & 0xff] | t[3][(x >> 32) & 0xff] |
         t[4][(x >> 24) & 0xff] | t[5][(x >> 16) & 0xff] | t[6][(x >> 8) & 0xff] | t[7][x & 0xff];
}

// memcpy allows any alignment. The byte swap turns a little-endian load into a value whose top bit
// is the first bit of the block, the numbering all tables here use.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void Store64(unsigned char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// n must be from 1 to 31, since a shift by 32 is undefined; F uses 1 and 29.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// f(R, K): the expansion's even groups come from R rotated right by one, the
// odd ones from R rotated left by three, each lined up with its round-key
// word.
inline uint32_t F(uint32_t r, const uint32_t* k) {
  // After the rotation by one the top six bits are 32, 1, 2, 3, 4, 5, the input of the first
  // S-box, and the third box's bits 8 to 13 lie eight places lower. Rotating by 29 to the right,
  // or three to the left, puts bits 4 to 9 on top for the second box. The two bits between groups
  // are never used as an index, so DESKey leaves them zero.
  uint32_t a = Rotr(r, 1) ^ k[0];
  uint32_t b = Rotr(r, 29) ^ k[1];
  return SB_TAB[0][a >> 26] | SB_TAB[2][(a >> 18) & 63] | SB_TAB[4][(a >> 10) & 63] | SB_TAB[6][(a >> 2) & 63] |
         SB_TAB[1][b >> 26] | SB_TAB[3][(b >> 18) & 63] | SB_TAB[5][(b >> 10) & 63] | SB_TAB[7][(b >> 2) & 63];
}

// Sixteen rounds on (l, r), ending with the halves exchanged as the
// standard's pre-output block has them.
inline void Rounds(uint32_t& l, uint32_t& r, const DESKeySchedule ks) {
  // Two rounds per step with l and r in exchanged roles save the swap after each round. The swap
  // after the loop then yields the right half first, as the final permutation expects.
  for (int i = 0; i < 16; i += 2) {
    l ^= F(r, ks[i]);
    r ^= F(l, ks[i + 1]);
  }
  uint32_t t = l;
  l = r;
  r = t;
}

// Encryption and decryption run the same code; the order of the round keys in the schedule makes
// the difference.
inline uint64_t Block1(const DESKeySchedule ks, uint64_t x) {
  x = Permute(kIPTab, x);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  Rounds(l, r, ks);
  return Permute(kFPTab, (uint64_t{l} << 32) | r);
}

// Three DES operations with the permutations between them cancelled.
inline uint64_t Block3(const DESKeySchedule* ks, uint64_t x) {
  x = Permute(kIPTab, x);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  Rounds(l, r, ks[0]);
  Rounds(l, r, ks[1]);
  Rounds(l, r, ks[2]);
  return Permute(kFPTab, (uint64_t{l} << 32) | r);
}

// Each block is read in full before it is written, so out may be the same buffer as in. Whole
// blocks are handled and a shorter tail would be skipped, which is why callers check the length
// first.
template <class Block>
SECStatus Ecb(DESContext* cx, unsigned char* out, unsigned int* outLen, const unsigned char* in,
              unsigned int inLen, Block block) {
  *outLen = inLen;
  for (unsigned int i = 0; i + 8 <= inLen; i += 8) Store64(out + i, block(cx, Load64(in + i)));
  return SEC_SUCCESS;
}

template <class Block>
SECStatus CbcEncrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                     unsigned int inLen, Block block) {
  *outLen = inLen;
  // The chain starts from the stored IV and each ciphertext block replaces it.
  uint64_t chain = Load64(cx->iv);
  for (unsigned int i = 0; i + 8 <= inLen; i += 8) {
    chain = block(cx, Load64(in + i) ^ chain);
    Store64(out + i, chain);
  }
  // The last ciphertext block becomes the IV of the next call, so a message may be passed in
  // several calls and gives the same output as in one.
  Store64(cx->iv, chain);
  return SEC_SUCCESS;
}

template <class Block>
SECStatus CbcDecrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                     unsigned int inLen, Block block) {
  *outLen = inLen;
  uint64_t chain = Load64(cx->iv);
  for (unsigned int i = 0; i + 8 <= inLen; i += 8) {
    uint64_t c = Load64(in + i);  // saved before out (possibly in) is written
    Store64(out + i, block(cx, c) ^ chain);
    chain = c;
  }
  // Keeps the last ciphertext block, not the plaintext, because that is what the next call's first
  // block was chained with.
  Store64(cx->iv, chain);
  return SEC_SUCCESS;
}

// These two adapters give single and triple DES the same shape, so the mode templates need no
// knowledge of the key count.
auto kOne = [](DESContext* cx, uint64_t x) { return Block1(cx->schedule[0], x); };
auto kThree = [](DESContext* cx, uint64_t x) { return Block3(cx->schedule, x); };

}  // namespace

// Sets the low bit of each byte so that the number of ones is odd. The old low bit is ignored: 00
// becomes 01, and 03 becomes 02, as its upper seven bits already hold one 1.
void SetDESParity(unsigned char* key, unsigned int len) {
  for (unsigned int i = 0; i < len; ++i) {
    unsigned char b = key[i] & 0xfe;
    key[i] = static_cast<unsigned char>(b | ((__builtin_popcount(b) & 1) ? 0 : 1));
  }
}

void DESKey(const unsigned char key[8], PRBool encrypt, DESKeySchedule ks) {
  const uint64_t k = Load64(key);
  uint64_t cd = 0;  // 56 bits, the first at bit 55
  // The choice table names no bit whose number is a multiple of 8, so the parity bits have no
  // effect on the schedule.
  for (int i = 0; i < 56; ++i) cd |= ((k >> (64 - S_PC1[i])) & 1) << (55 - i);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0fffffff);
  uint32_t round[16][2];
  for (int r = 0; r < 16; ++r) {
    // C and D are rotated as separate 28-bit values, so the bit leaving at the top re-enters at
    // the bottom and the mask removes the rest. The rotations build up from round to round and add
    // up to 28 over all sixteen.
    for (int s = 0; s < DES_SHE[r]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0fffffff;
      d = ((d << 1) | (d >> 27)) & 0x0fffffff;
    }
    uint64_t both = (uint64_t{c} << 28) | d;
    uint64_t sub = 0;  // 48 bits
    for (int i = 0; i < 48; ++i) sub |= ((both >> (56 - S_KA_PC2[i])) & 1) << (47 - i);
    uint32_t g[8];
    // Cuts the 48 bits into eight groups of six, the first from the top. Groups for boxes 1, 3, 5
    // and 7 go into one word and the others into the second, at shifts 26, 18, 10 and 2. F takes
    // its indexes at the same shifts, so the two must be changed together.
    for (int j = 0; j < 8; ++j) g[j] = static_cast<uint32_t>((sub >> (42 - 6 * j)) & 63);
    round[r][0] = g[0] << 26 | g[2] << 18 | g[4] << 10 | g[6] << 2;
    round[r][1] = g[1] << 26 | g[3] << 18 | g[5] << 10 | g[7] << 2;
  }
  for (int r = 0; r < 16; ++r) {
    // Decryption is the same sixteen rounds with the keys in reverse order, so nothing else needs
    // to know the direction.
    const uint32_t* src = round[encrypt ? r : 15 - r];
    ks[r][0] = src[0];
    ks[r][1] = src[1];
  }
  // The local array holds all the round keys, so it is cleared before the stack space is given up.
  ks::crypto::Wipe(round, sizeof round);
  c = d = 0;
  cd = 0;
}

void DES(const DESKeySchedule ks, const unsigned char in[8], unsigned char out[8]) {
  Store64(out, Block1(ks, Load64(in)));
}

// Serves as both the encrypt and the decrypt routine of ECB. The output limit has no name because
// DES_Encrypt and DES_Decrypt check it before they call through the context.
SECStatus DES_Crypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                    const unsigned char* in, unsigned int inLen) {
  return Ecb(cx, out, outLen, in, inLen, kOne);
}

SECStatus DESCBC_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                         const unsigned char* in, unsigned int inLen) {
  return CbcEncrypt(cx, out, outLen, in, inLen, kOne);
}

SECStatus DESCBC_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                         const unsigned char* in, unsigned int inLen) {
  return CbcDecrypt(cx, out, outLen, in, inLen, kOne);
}

// Also used in both directions: the three schedules were already put in the right order and
// direction when the context was made.
SECStatus DESEDE3_Crypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                        const unsigned char* in, unsigned int inLen) {
  return Ecb(cx, out, outLen, in, inLen, kThree);
}

SECStatus DESEDE3CBC_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                             const unsigned char* in, unsigned int inLen) {
  return CbcEncrypt(cx, out, outLen, in, inLen, kThree);
}

SECStatus DESEDE3CBC_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                             const unsigned char* in, unsigned int inLen) {
  return CbcDecrypt(cx, out, outLen, in, inLen, kThree);
}

// Returns null for an unknown mode, a missing key, a CBC mode without IV or a failed allocation.
// The key must have 24 bytes for the triple modes and 8 otherwise. The caller owns the context and
// ends its life with DES_DestroyContext.
DESContext* DES_CreateContext(const unsigned char* key, const unsigned char* iv, int mode, PRBool encrypt) {
  if (mode < DES_ECB || mode > DES_EDE3_CBC || key == nullptr) return nullptr;
  if ((mode == DES_CBC || mode == DES_EDE3_CBC) && iv == nullptr) return nullptr;
  auto* cx = static_cast<DESContext*>(PORT_ZAlloc(sizeof(DESContext)));
  if (cx == nullptr) return nullptr;
  cx->encrypt = encrypt ? 1 : 0;
  const bool triple = mode == DES_EDE3_ECB || mode == DES_EDE3_CBC;
  unsigned char k[24];
  std::memcpy(k, key, triple ? 24 : 8);
  // Parity is set on the local copy, so the caller's key bytes stay as they were.
  SetDESParity(k, triple ? 24 : 8);
  if (!triple) {
    DESKey(k, encrypt, cx->schedule[0]);
  } else if (encrypt) {
    // Encryption is encrypt, decrypt, encrypt with keys 1, 2, 3. If keys 1 and 2 are equal, the
    // first two steps cancel and single DES with key 3 remains.
    DESKey(k, PR_TRUE, cx->schedule[0]);
    DESKey(k + 8, PR_FALSE, cx->schedule[1]);
    DESKey(k + 16, PR_TRUE, cx->schedule[2]);
  } else {
    // The inverse runs the keys backwards and turns each direction round: decrypt with key 3,
    // encrypt with key 2, decrypt with key 1.
    DESKey(k + 16, PR_FALSE, cx->schedule[0]);
    DESKey(k + 8, PR_TRUE, cx->schedule[1]);
    DESKey(k, PR_FALSE, cx->schedule[2]);
  }
  ks::crypto::Wipe(k, sizeof k);
  if (mode == DES_CBC || mode == DES_EDE3_CBC) std::memcpy(cx->iv, iv, 8);
  // Both routines are set whatever the direction, but the schedules fit just the one given by
  // encrypt. A context made for encryption must therefore be used with DES_Encrypt; in ECB mode
  // DES_Decrypt on it would run the very same operation.
  switch (mode) {
    case DES_ECB:
      cx->encryptRoutine = cx->decryptRoutine = DES_Crypt;
      break;
    case DES_CBC:
      cx->encryptRoutine = DESCBC_Encrypt;
      cx->decryptRoutine = DESCBC_Decrypt;
      break;
    case DES_EDE3_ECB:
      cx->encryptRoutine = cx->decryptRoutine = DESEDE3_Crypt;
      break;
    default:
      cx->encryptRoutine = DESEDE3CBC_Encrypt;
      cx->decryptRoutine = DESEDE3CBC_Decrypt;
      break;
  }
  return cx;
}

void DES_DestroyContext(DESContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  // The wipe covers the schedules and the chaining value and has to come before the memory is
  // released. Without freeit the storage stays with the caller, with its contents gone.
  ks::crypto::Wipe(cx, sizeof *cx);
  if (freeit) PORT_Free(cx);
}

// Partial blocks and short outputs are refused before any byte is written.
using ks::crypto::BlockLengthsOk;
static_assert(DES_BLOCK_SIZE == 8, "the block length rule is that of 64-bit blocks");

// cx must not be null, as it is used without a check. In CBC mode a successful call also moves the
// stored IV forward, so the order of calls matters.
SECStatus DES_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  if (!BlockLengthsOk(outLen, maxOutLen, inLen)) return SEC_FAILURE;
  return cx->encryptRoutine(cx, out, outLen, maxOutLen, in, inLen);
}

// Padding is not removed: the output is as long as the input, and the caller has to read and strip
// any padding itself.
SECStatus DES_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  if (!BlockLengthsOk(outLen, maxOutLen, inLen)) return SEC_FAILURE;
  return cx->decryptRoutine(cx, out, outLen, maxOutLen, in, inLen);
}

unsigned char* DES_PadBuffer(PLArenaPool* arena, unsigned char* buffer, unsigned int len, unsigned int* newLen) {
  // Rounds up to the next multiple of 8 and always adds something, so the padding can be
  // recognised later. A length of 5 becomes 8 with three bytes of 03, and a length of 8 becomes 16
  // with eight bytes of 08.
  const unsigned int padded = (len + 8) & ~7u;
  const unsigned int pad = padded - len;
  // The arena must be the one the buffer came from, or null for a heap buffer. The data may move
  // when it grows, so the caller has to go on with the returned pointer.
  unsigned char* grown = arena != nullptr
                             ? static_cast<unsigned char*>(PORT_ArenaGrow(arena, buffer, len, padded))
                             : static_cast<unsigned char*>(PORT_Realloc(buffer, padded));
  // On failure newLen is left unset, so the null result must be tested before the length is used.
  if (grown == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  std::memset(grown + len, static_cast<int>(pad), pad);
  *newLen = padded;
  return grown;
}
