// RC2 (RFC 2268).
#include "security/lib/crypto/rc2.h"

#include <cstring>

#include "security/lib/crypto/block_lengths.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/util/errors.h"

namespace {

// The PITABLE of the RFC: a permutation of the byte values.
constexpr unsigned char PI_SUBST[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

constexpr bool IsPermutation() {
  bool seen[256] = {};
  for (unsigned char v : PI_SUBST) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
// With 256 entries and no repeat, each byte value occurs once. A typing error that duplicates a
// value stops the build; two swapped entries would not be noticed.
static_assert(IsPermutation());

// Rotation of each word in a mixing round, and the neighbouring words i-1,
// i-2 and i-3 of word i.
constexpr int ROTATION[4] = {1, 2, 3, 5};
constexpr int LEFT[4] = {3, 0, 1, 2};
constexpr int ACROSS[4] = {2, 3, 0, 1};
constexpr int RIGHT[4] = {1, 2, 3, 0};

// n must lie between 1 and 15. The shift runs in int and the cast drops what leaves the 16 bits:
// Rol(0x8001, 1) is 0x0003, and Ror takes it back.
inline uint16_t Rol(uint16_t x, int n) { return static_cast<uint16_t>((x << n) | (x >> (16 - n))); }
inline uint16_t Ror(uint16_t x, int n) { return static_cast<uint16_t>((x >> n) | (x << (16 - n))); }

inline void ForwardMixRound(uint16_t* r, const uint16_t* k, int& j) {
  for (int i = 0; i < 4; ++i) {
    // The word on the left selects bit by bit: where it has a 1 the bit comes from r[ACROSS[i]],
    // where it has a 0 from r[RIGHT[i]]. Words change in place, so word 1 already mixes in the new
    // word 0; the sum is kept modulo 2^16.
    uint16_t v = static_cast<uint16_t>(r[i] + k[j++] + (r[LEFT[i]] & r[ACROSS[i]]) +
                                       (static_cast<uint16_t>(~r[LEFT[i]]) & r[RIGHT[i]]));
    r[i] = Rol(v, ROTATION[i]);
  }
}

inline void ForwardMashRound(uint16_t* r, const uint16_t* k) {
  // The low six bits of the neighbour pick one of the 64 key words, so the index stays in range
  // and j is not advanced.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(r[i] + k[r[LEFT[i]] & 63]);
}

inline void ReverseMixRound(uint16_t* r, const uint16_t* k, int& j) {
  // Words are undone last to first, so that the neighbours of each word hold the same values as
  // when the forward round changed it. Going upwards would subtract the wrong terms.
  for (int i = 3; i >= 0; --i) {
    // The rotation was the last forward step, so it has to come off before the subtraction.
    uint16_t v = Ror(r[i], ROTATION[i]);
    r[i] = static_cast<uint16_t>(v - k[j--] - (r[LEFT[i]] & r[ACROSS[i]]) -
                                 (static_cast<uint16_t>(~r[LEFT[i]]) & r[RIGHT[i]]));
  }
}

inline void ReverseMashRound(uint16_t* r, const uint16_t* k) {
  for (int i = 3; i >= 0; --i) r[i] = static_cast<uint16_t>(r[i] - k[r[LEFT[i]] & 63]);
}

inline void Load(uint16_t* r, const unsigned char* in) {
  // Words are little-endian: the bytes 34 12 load as 0x1234.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
}

inline void Store(unsigned char* out, const uint16_t* r) {
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<unsigned char>(r[i]);
    out[2 * i + 1] = static_cast<unsigned char>(r[i] >> 8);
  }
}

// The 5 + 6 + 5 mixing rounds take four key words each, 64 in all, so j walks through the expanded
// key exactly once.
inline void EncryptBlock(const uint16_t* k, uint16_t* r) {
  int j = 0;
  for (int n = 0; n < 5; ++n) ForwardMixRound(r, k, j);
  ForwardMashRound(r, k);
  for (int n = 0; n < 6; ++n) ForwardMixRound(r, k, j);
  ForwardMashRound(r, k);
  for (int n = 0; n < 5; ++n) ForwardMixRound(r, k, j);
}

inline void DecryptBlock(const uint16_t* k, uint16_t* r) {
  // Starts at the last key word and walks down, mirroring EncryptBlock. After the final round j is
  // -1, but it is not used as an index again.
  int j = 63;
  for (int n = 0; n < 5; ++n) ReverseMixRound(r, k, j);
  ReverseMashRound(r, k);
  for (int n = 0; n < 6; ++n) ReverseMixRound(r, k, j);
  ReverseMashRound(r, k);
  for (int n = 0; n < 5; ++n) ReverseMixRound(r, k, j);
}

SECStatus RC2_Enc(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int, const unsigned char* in,
                  unsigned int inLen) {
  uint16_t r[4];
  // Relies on Run having checked the lengths: inLen must be a multiple of 8, or the last Load
  // would read past the input. Each block is loaded in full before it is stored, so out may be the
  // same buffer as in.
  for (unsigned int off = 0; off < inLen; off += 8) {
    Load(r, in + off);
    EncryptBlock(cx->expandedKey, r);
    Store(out + off, r);
  }
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus RC2_Dec(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int, const unsigned char* in,
                  unsigned int inLen) {
  uint16_t r[4];
  for (unsigned int off = 0; off < inLen; off += 8) {
    Load(r, in + off);
    DecryptBlock(cx->expandedKey, r);
    Store(out + off, r);
  }
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus RC2CBC_Enc(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                     const unsigned char* in, unsigned int inLen) {
  uint16_t r[4], chain[4];
  Load(chain, cx->iv);
  for (unsigned int off = 0; off < inLen; off += 8) {
    Load(r, in + off);
    for (int i = 0; i < 4; ++i) r[i] ^= chain[i];
    EncryptBlock(cx->expandedKey, r);
    Store(out + off, r);
    std::memcpy(chain, r, sizeof r);
  }
  // Keeps the last ciphertext block, so the next call continues the chain as if the data had come
  // in one piece. Both directions share this iv, so a context that has encrypted a message does
  // not stand at that message's start for decrypting it.
  Store(cx->iv, chain);
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus RC2CBC_Dec(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int,
                     const unsigned char* in, unsigned int inLen) {
  uint16_t r[4], chain[4], saved[4];
  Load(chain, cx->iv);
  for (unsigned int off = 0; off < inLen; off += 8) {
    Load(r, in + off);
    // The ciphertext block is the next chain value, but DecryptBlock overwrites r and Store may
    // overwrite the input when the buffers coincide, so a copy is taken first.
    std::memcpy(saved, r, sizeof r);
    DecryptBlock(cx->expandedKey, r);
    for (int i = 0; i < 4; ++i) r[i] ^= chain[i];
    Store(out + off, r);
    std::memcpy(chain, saved, sizeof saved);
  }
  Store(cx->iv, chain);
  *outLen = inLen;
  return SEC_SUCCESS;
}

SECStatus Run(RC2Context* cx, RC2Func routine, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
              const unsigned char* in, unsigned int inLen) {
  // This is where maxOutLen is tested; the routines leave that parameter unnamed and depend on
  // this check.
  if (!ks::crypto::BlockLengthsOk(outLen, maxOutLen, inLen)) return SEC_FAILURE;
  return routine(cx, out, outLen, maxOutLen, in, inLen);
}

}  // namespace

RC2Context* RC2_CreateContext(const unsigned char* key, unsigned int keyLen, const unsigned char* iv, int mode,
                              unsigned int effectiveKeyBytes) {
  if ((mode != RC2_ECB && mode != RC2_CBC) || key == nullptr || keyLen < 1 || keyLen > 128 ||
      effectiveKeyBytes < 1 || effectiveKeyBytes > 128 || (mode == RC2_CBC && iv == nullptr)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* cx = static_cast<RC2Context*>(PORT_ZAlloc(sizeof(RC2Context)));
  if (cx == nullptr) return nullptr;
  unsigned char l[128];
  std::memcpy(l, key, keyLen);
  // Stretches the key to 128 bytes, each new byte coming from the one before and the one keyLen
  // back: with an 8-byte key, l[8] uses l[7] and l[0]. A 128-byte key skips the loop.
  for (unsigned int i = keyLen; i < 128; ++i) l[i] = PI_SUBST[(l[i - 1] + l[i - keyLen]) & 0xff];
  const unsigned int t8 = effectiveKeyBytes;
  l[128 - t8] = PI_SUBST[l[128 - t8]];  // the mask is FF for whole bytes
  // Rebuilds the lower bytes downwards from the last t8 bytes alone, which limits the effective
  // key. With t8 = 8, l[120] is substituted first, then l[119] comes from l[120] and l[127]. With
  // t8 = 128 only l[0] is substituted and the loop does not run.
  for (int i = 127 - static_cast<int>(t8); i >= 0; --i) l[i] = PI_SUBST[l[i + 1] ^ l[i + t8]];
  for (int i = 0; i < 64; ++i) cx->expandedKey[i] = static_cast<uint16_t>(l[2 * i] | l[2 * i + 1] << 8);
  // The buffer holds the key and its expansion, which should not stay on the stack.
  ks::crypto::Wipe(l, sizeof l);
  if (mode == RC2_CBC) {
    std::memcpy(cx->iv, iv, 8);
    cx->encryptRoutine = RC2CBC_Enc;
    cx->decryptRoutine = RC2CBC_Dec;
  } else {
    cx->encryptRoutine = RC2_Enc;
    cx->decryptRoutine = RC2_Dec;
  }
  return cx;
}

void RC2_DestroyContext(RC2Context* cx, PRBool freeit) {
  if (cx == nullptr) return;
  // The wipe also takes the routine pointers, so the context cannot be used again even when freeit
  // is false and the storage stays with the caller.
  ks::crypto::Wipe(cx, sizeof *cx);
  if (freeit) PORT_Free(cx);
}

SECStatus RC2_Encrypt(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  // cx must not be null: its routine pointer is read before any check is made.
  return Run(cx, cx->encryptRoutine, out, outLen, maxOutLen, in, inLen);
}

SECStatus RC2_Decrypt(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen) {
  return Run(cx, cx->decryptRoutine, out, outLen, maxOutLen, in, inLen);
}

// Ignores the context's mode and iv and checks no lengths; in and out must each have 8 bytes.
void RC2(RC2Context* cx, unsigned char* out, const unsigned char* in, PRBool encrypt) {
  uint16_t r[4];
  Load(r, in);
  if (encrypt) {
    EncryptBlock(cx->expandedKey, r);
  } else {
    DecryptBlock(cx->expandedKey, r);
  }
  Store(out, r);
}
