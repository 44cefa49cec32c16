// MD2 (RFC 1319).
#include <cstring>

#include "security/lib/hash/digests.h"
#include "security/lib/hash/internal.h"
#include "security/lib/util/errors.h"

namespace {

using ks::sec::hash::SecureZero;

// The substitution table: a permutation of 0-255 derived from the digits of
// pi, as published with the algorithm.
constexpr unsigned char kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Absorbs one 16-byte block into the state and the checksum. `x` is the
// caller's 48-byte work area (cleared by the caller when it is done).
void Transform(MD2Context* cx, const unsigned char* block, unsigned char* x) {
  // The 48 bytes hold three runs of 16: the old state, the block, and the two XORed, so the rounds
  // mix message and state together.
  for (int i = 0; i < 16; ++i) {
    x[i] = cx->state[i];
    x[16 + i] = block[i];
    x[32 + i] = cx->state[i] ^ block[i];
  }
  unsigned t = 0;
  for (unsigned round = 0; round < 18; ++round) {
    for (int k = 0; k < 48; ++k) {
      // t links the bytes: the value just written picks the table entry for the next one, so the
      // order of the loop matters. With x[0] and x[1] both 0 at the start, x[0] becomes
      // kPiSubst[0] = 41 and x[1] then becomes kPiSubst[41] = 66.
      x[k] ^= kPiSubst[t];
      t = x[k];
    }
    // The mask keeps t a valid table index after the round number is added: 250 + 17 = 267 becomes
    // 11.
    t = (t + round) & 0xff;
  }
  std::memcpy(cx->state, x, 16);

  // The chain starts from the checksum's last byte as the previous block left it, so the order of
  // the blocks counts as well as their content.
  unsigned char l = cx->checksum[15];
  for (int j = 0; j < 16; ++j) {
    cx->checksum[j] ^= kPiSubst[block[j] ^ l];
    l = cx->checksum[j];
  }
}

}  // namespace

MD2Context* MD2_NewContext() {
  return static_cast<MD2Context*>(PORT_ZAlloc(sizeof(MD2Context)));
}

MD2Context* MD2_CloneContext(const MD2Context* cx) {
  auto* copy = static_cast<MD2Context*>(PORT_Alloc(sizeof(MD2Context)));
  if (copy != nullptr) std::memcpy(copy, cx, sizeof *copy);
  return copy;
}

void MD2_DestroyContext(MD2Context* cx, PRBool freeit) {
  if (cx != nullptr && freeit) PORT_ZFree(cx, sizeof *cx);
}

void MD2_Begin(MD2Context* cx) { std::memset(cx, 0, sizeof *cx); }

// Between calls count is the number of bytes waiting in buffer. It stays below 16, because a full
// buffer is absorbed at once.
void MD2_Update(MD2Context* cx, const unsigned char* input, unsigned int inputLen) {
  if (inputLen == 0) return;
  unsigned char x[48];
  unsigned int used = cx->count;
  if (used != 0) {
    unsigned int take = 16 - used < inputLen ? 16 - used : inputLen;
    std::memcpy(cx->buffer + used, input, take);
    used += take;
    input += take;
    inputLen -= take;
    // The input ran out before the buffer filled. No block was absorbed, so x holds nothing to
    // clear.
    if (used < 16) {
      cx->count = used;
      return;
    }
    Transform(cx, cx->buffer, x);
  }
  for (; inputLen >= 16; input += 16, inputLen -= 16) Transform(cx, input, x);
  std::memcpy(cx->buffer, input, inputLen);
  cx->count = inputLen;
  SecureZero(x, sizeof x);
}

// Too little room is refused before the context changes, so the caller can try again with a larger
// buffer. After success the state includes padding and checksum, so MD2_Begin must come before a
// new message.
SECStatus MD2_End(MD2Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen) {
  if (maxDigestLen < MD2_LENGTH) {
    if (digestLen != nullptr) *digestLen = 0;
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // Pad with n bytes of value n so that the message fills whole blocks.
  unsigned char pad[16];
  // count is 0 to 15, so n is 1 to 16: a message that ends on a block boundary still gets a whole
  // block of padding. With count 13, three bytes of value 3 are added.
  unsigned int n = 16 - cx->count;
  std::memset(pad, static_cast<int>(n), n);
  MD2_Update(cx, pad, n);
  // The checksum is absorbed as one more block.
  unsigned char checksum[16];
  // Transform rewrites cx->checksum while it reads its block, so the block comes from a copy. The
  // padding must go in first, since the checksum covers it.
  std::memcpy(checksum, cx->checksum, 16);
  MD2_Update(cx, checksum, 16);
  std::memcpy(digest, cx->state, MD2_LENGTH);
  if (digestLen != nullptr) *digestLen = MD2_LENGTH;
  SecureZero(checksum, sizeof checksum);
  return SEC_SUCCESS;
}

unsigned int MD2_FlattenSize(const MD2Context*) { return sizeof(MD2Context); }

// space must hold MD2_FlattenSize bytes. The image is the raw record, so MD2_Resurrect needs the
// same structure layout to read it back.
SECStatus MD2_Flatten(const MD2Context* cx, unsigned char* space) {
  std::memcpy(space, cx, sizeof *cx);
  return SEC_SUCCESS;
}

MD2Context* MD2_Resurrect(const unsigned char* space) {
  auto* cx = static_cast<MD2Context*>(PORT_Alloc(sizeof(MD2Context)));
  if (cx != nullptr) std::memcpy(cx, space, sizeof *cx);
  return cx;
}

SECStatus MD2_Hash(unsigned char* dest, const char* src) {
  MD2Context* cx = MD2_NewContext();
  if (cx == nullptr) return SEC_FAILURE;
  MD2_Begin(cx);
  MD2_Update(cx, reinterpret_cast<const unsigned char*>(src), static_cast<unsigned int>(std::strlen(src)));
  unsigned int len;
  MD2_End(cx, dest, &len, MD2_LENGTH);
  MD2_DestroyContext(cx, PR_TRUE);
  return SEC_SUCCESS;
}
