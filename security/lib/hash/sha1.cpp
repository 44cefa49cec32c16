// SHA-1 (FIPS 180-1) contexts over the block functions of sha1_blocks.cpp.
#include <cstring>

#include "security/lib/hash/digests.h"
#include "security/lib/hash/internal.h"
#include "security/lib/util/errors.h"

namespace {

using ks::sec::hash::SecureZero;
using ks::sec::hash::StoreBE32;

// The block being filled lives in the first sixteen schedule words.
unsigned char* BlockBuffer(SHA1Context* cx) { return reinterpret_cast<unsigned char*>(cx->W); }

// Keeps the byte count in two 32-bit words. A sum smaller than the old low word means it wrapped:
// 0xfffffff0 + 0x20 gives 0x10, so the high word gains one.
void AddLength(SHA1Context* cx, unsigned int len) {
  uint32_t low = cx->countLow + len;
  if (low < cx->countLow) ++cx->countHigh;
  cx->countLow = low;
}

}  // namespace

// Zeroed but not ready for hashing: SHA1_Begin must set the starting values first.
SHA1Context* SHA1_NewContext() {
  return static_cast<SHA1Context*>(PORT_ZAlloc(sizeof(SHA1Context)));
}

SHA1Context* SHA1_CloneContext(const SHA1Context* cx) {
  auto* copy = static_cast<SHA1Context*>(PORT_Alloc(sizeof(SHA1Context)));
  if (copy != nullptr) std::memcpy(copy, cx, sizeof *copy);
  return copy;
}

void SHA1_DestroyContext(SHA1Context* cx, PRBool freeit) {
  if (cx != nullptr && freeit) PORT_ZFree(cx, sizeof *cx);
}

// The old block contents may stay in W: with blockBytes at 0 they are overwritten before they are
// read.
void SHA1_Begin(SHA1Context* cx) {
  cx->H[0] = 0x67452301;
  cx->H[1] = 0xefcdab89;
  cx->H[2] = 0x98badcfe;
  cx->H[3] = 0x10325476;
  cx->H[4] = 0xc3d2e1f0;
  cx->blockBytes = 0;
  cx->countHigh = 0;
  cx->countLow = 0;
}

// Tops up a partly filled block, hashes whole blocks straight from the input and buffers the tail.
// With 10 bytes buffered, 200 more are split into 54 to fill the block, 128 as two blocks and a
// tail of 18.
void SHA1_Update(SHA1Context* cx, const unsigned char* input, unsigned int inputLen) {
  if (inputLen == 0) return;
  AddLength(cx, inputLen);
  const ks::sec::hash::Sha1BlocksFn blocks = ks::sec::hash::Sha1Blocks();
  unsigned char* buffer = BlockBuffer(cx);
  unsigned int used = cx->blockBytes;
  if (used != 0) {
    unsigned int take = 64 - used;
    // Strictly less: input that exactly fills the block is compressed now, so blockBytes stays
    // below 64 between calls.
    if (inputLen < take) {
      std::memcpy(buffer + used, input, inputLen);
      cx->blockBytes = used + inputLen;
      return;
    }
    std::memcpy(buffer + used, input, take);
    blocks(cx->H, buffer, 1);
    input += take;
    inputLen -= take;
  }
  if (inputLen >= 64) {
    blocks(cx->H, input, inputLen / 64);
    input += inputLen & ~63u;
    inputLen &= 63;
  }
  // Needed for an empty tail too, since blockBytes must return to 0 after a filled block.
  std::memcpy(buffer, input, inputLen);
  cx->blockBytes = inputLen;
}

// Too small a buffer fails before the context is touched, so the call can be repeated with more
// room. Success leaves the context restarted for a new message.
SECStatus SHA1_End(SHA1Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen) {
  if (maxDigestLen < SHA1_LENGTH) {
    if (digestLen != nullptr) *digestLen = 0;
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // 0x80, zeros up to 56 bytes modulo 64, then the length in bits as a
  // 64-bit big-endian number.
  const uint64_t bits = ((uint64_t{cx->countHigh} << 32) | cx->countLow) << 3;
  unsigned char* buffer = BlockBuffer(cx);
  unsigned int used = cx->blockBytes;
  buffer[used++] = 0x80;
  const ks::sec::hash::Sha1BlocksFn blocks = ks::sec::hash::Sha1Blocks();
  // The length needs the last 8 bytes. A 55-byte tail plus 0x80 just fits; a 56-byte tail makes
  // 57, so the length moves to an extra block.
  if (used > 56) {
    std::memset(buffer + used, 0, 64 - used);
    blocks(cx->H, buffer, 1);
    used = 0;
  }
  std::memset(buffer + used, 0, 56 - used);
  StoreBE32(buffer + 56, static_cast<uint32_t>(bits >> 32));
  StoreBE32(buffer + 60, static_cast<uint32_t>(bits));
  blocks(cx->H, buffer, 1);
  for (int i = 0; i < 5; ++i) StoreBE32(digest + 4 * i, cx->H[i]);
  if (digestLen != nullptr) *digestLen = SHA1_LENGTH;
  SecureZero(cx->W, sizeof cx->W);
  SHA1_Begin(cx);
  return SEC_SUCCESS;
}

unsigned int SHA1_FlattenSize(const SHA1Context*) { return sizeof(SHA1Context); }

// A raw memory image in the machine's own byte order, meant for SHA1_Resurrect; `space` must hold
// SHA1_FlattenSize bytes.
SECStatus SHA1_Flatten(const SHA1Context* cx, unsigned char* space) {
  std::memcpy(space, cx, sizeof *cx);
  return SEC_SUCCESS;
}

SHA1Context* SHA1_Resurrect(const unsigned char* space) {
  auto* cx = static_cast<SHA1Context*>(PORT_Alloc(sizeof(SHA1Context)));
  if (cx != nullptr) std::memcpy(cx, space, sizeof *cx);
  return cx;
}

// All of src is read before dest is written, so the two may overlap. SHA1_End cannot fail here
// because it is given full digest room.
SECStatus SHA1_HashBuf(unsigned char* dest, const unsigned char* src, unsigned int srcLen) {
  SHA1Context cx;
  SHA1_Begin(&cx);
  SHA1_Update(&cx, src, srcLen);
  unsigned int len;
  SHA1_End(&cx, dest, &len, SHA1_LENGTH);
  SecureZero(&cx, sizeof cx);
  return SEC_SUCCESS;
}

SECStatus SHA1_Hash(unsigned char* dest, const char* src) {
  return SHA1_HashBuf(dest, reinterpret_cast<const unsigned char*>(src), static_cast<unsigned int>(std::strlen(src)));
}
