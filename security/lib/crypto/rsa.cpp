// RSA blocks, contexts and the one-call operations.
#include "security/lib/crypto/rsa.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"

using ks::crypto::ScopedCMPInt;
using ks::crypto::SecureBytes;

namespace ks::crypto {

// Pads, signs, encrypts, checks and decrypts with RSA, one modulus-sized block at a time. The
// one-call functions take k from the key item, build or inspect a block, and go through OneBlock,
// which makes a context for the key, runs RSA_Operation (public) or RSA_CRT (private) and destroys
// the context. The Update functions run the same two operations on a caller's context, gathering
// input in its buffer until a block is full, and the End functions report an unfinished one.
// RSA_CRT blinds its input with a pair cached by thread and key, which thus outlives the context.
unsigned int ItemModulusLen(const SECItem& modulus) {
  if (modulus.data == nullptr || modulus.len == 0) return 0;
  return modulus.data[0] == 0 ? modulus.len - 1 : modulus.len;
}

// A null data pointer is passed on with length 0 whatever len says, so a leftover len is not used
// to read through it.
int ItemToCMPInt(const SECItem& item, CMPInt* out) {
  return CMP_OctetStringToCMPInt(item.data, item.data != nullptr ? item.len : 0, out);
}

// On success out takes a new heap buffer that the caller must free, and whatever out pointed to is
// replaced without being freed. On failure out is left alone.
int CMPIntToSignedItem(const CMPInt* value, SECItem* out) {
  // One octet more than the magnitude, for the 00 that a signed encoding puts ahead of a set top
  // bit: 0x80 is one octet long but is written as 00 80.
  const unsigned int room = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(value)) + 1;
  auto* buf = static_cast<unsigned char*>(PORT_Alloc(room));
  if (buf == nullptr) return CMP_MEMORY;
  unsigned int len = 0;
  int st = CMP_CMPIntToSignedOctetString(value, room, &len, buf);
  if (st != CMP_SUCCESS) {
    PORT_ZFree(buf, room);
    return st;
  }
  out->data = buf;
  out->len = len;
  return CMP_SUCCESS;
}

// Pointer and length are both reset, so a second call on the same item does nothing. The SECItem
// itself is not freed.
void ZeroFreeItemData(SECItem* item) {
  if (item->data != nullptr) PORT_ZFree(item->data, item->len);
  item->data = nullptr;
  item->len = 0;
}

}  // namespace ks::crypto

namespace {

using ks::crypto::ItemToCMPInt;

constexpr unsigned int kSeedLen = 8;  // type 3 seed
constexpr unsigned int kMinPad = 8;   // PKCS #1 padding string minimum

// XORs G(seed) into buf: SHA-1(seed || counter) for counter 0, 1, ...; a last
// piece of m < 20 bytes takes the last m bytes of its digest.
void XorWithSeedStream(const unsigned char* seed, unsigned char* buf, unsigned int len) {
  unsigned char input[kSeedLen + 1];
  std::memcpy(input, seed, kSeedLen);
  unsigned char digest[SHA1_LENGTH];
  unsigned int counter = 0;
  for (unsigned int off = 0; off < len; off += SHA1_LENGTH, ++counter) {
    input[kSeedLen] = static_cast<unsigned char>(counter);
    SHA1_HashBuf(digest, input, sizeof input);
    // With a 128-byte block len is 118: five whole digests cover 100 bytes, and the last piece of
    // 18 takes digest bytes 2 to 19.
    unsigned int m = std::min(SHA1_LENGTH, len - off);
    for (unsigned int i = 0; i < m; ++i) buf[off + i] ^= digest[SHA1_LENGTH - m + i];
  }
  ks::crypto::Wipe(input, sizeof input);
  ks::crypto::Wipe(digest, sizeof digest);
}

// XORs the last 8 bytes of SHA-1(db) into seed.
void XorSeedWithDigest(unsigned char* seed, const unsigned char* db, unsigned int dbLen) {
  unsigned char digest[SHA1_LENGTH];
  SHA1_HashBuf(digest, db, dbLen);
  // Digest bytes 12 to 19 are used. Being an XOR, the step undoes itself when it is repeated over
  // the same db.
  for (unsigned int i = 0; i < kSeedLen; ++i) seed[i] ^= digest[SHA1_LENGTH - kSeedLen + i];
  ks::crypto::Wipe(digest, sizeof digest);
}

// Random bytes from a fresh generator context seeded from the global one.
bool FillRandom(unsigned char* out, unsigned int len, bool nonzero) {
  RNGContext* rng = RNG_CreateContext();
  if (rng == nullptr) return false;
  bool ok = true;
  if (!nonzero) {
    ok = RNG_GenerateRandomBytes(rng, out, len) == SEC_SUCCESS;
  } else {
    // Drawn byte by byte so that a zero can be redrawn alone: type 2 padding ends at the first
    // zero, and one inside it would cut it short. A len of 0 succeeds without drawing.
    for (unsigned int i = 0; i < len && ok; ++i) {
      do {
        ok = RNG_GenerateRandomBytes(rng, &out[i], 1) == SEC_SUCCESS;
      } while (ok && out[i] == 0);
    }
  }
  RNG_DestroyContext(rng, PR_TRUE);
  return ok;
}

// The modulus length functions give 0 for a null or non-RSA key, so that case ends as
// SECERR_INVALID_KEY here.
bool ModulusOk(unsigned int k) {
  if (k == 0 || k > RSA_MAX_MODULUS_BYTES) {
    PORT_SetError(SECERR_INVALID_KEY);
    return false;
  }
  return true;
}

// Zeroes and frees a heap block of k bytes.
struct BlockDeleter {
  unsigned int len;
  void operator()(unsigned char* p) const { PORT_ZFree(p, len); }
};

}  // namespace

// A result of 0 sets no error code; the callers below turn it into an error themselves.
unsigned int RSA_PublicModulusLen(const SECKEYLowPublicKey* key) {
  if (key == nullptr || key->keyType != rsaKey) return 0;
  return ks::crypto::ItemModulusLen(key->u.rsa.modulus);
}

unsigned int RSA_PrivateModulusLen(const SECKEYLowPrivateKey* key) {
  if (key == nullptr || key->keyType != rsaKey) return 0;
  return ks::crypto::ItemModulusLen(key->u.rsa.modulus);
}

// ---------------------------------------------------------------- blocks

unsigned char* RSA_FormatOneBlock(unsigned int k, RSA_BlockType type, const SECItem* data) {
  // A null data is formatted as an empty message.
  const unsigned int len = data != nullptr ? data->len : 0;
  unsigned int limit = 0;
  switch (type) {
    case RSA_BlockPrivate0:
    case RSA_BlockPrivate:
    case RSA_BlockPublic:
      // Three bytes are spoken for: the leading 00, the type and the separator. The eight-byte
      // padding minimum is not applied here; RSA_Sign and RSA_EncryptBlock check it beforehand
      // with PaddedLengthOk.
      limit = k >= 3 ? k - 3 : 0;
      if (k < 3) limit = 0;
      break;
    case RSA_BlockOAEP:
      // The 18 bytes are 00, the type, eight of seed and eight zeros, so a 128-byte block carries
      // at most 110 bytes of data.
      limit = k >= 18 ? k - 18 : 0;
      break;
    default:
      PORT_SetError(SECERR_INVALID_ARGS);
      return nullptr;
  }
  if (k < 3 || (type == RSA_BlockOAEP && k < 18) || len > limit) {
    PORT_SetError(SECERR_INPUT_LEN);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(PORT_ZAlloc(k));
  if (block == nullptr) return nullptr;
  // The leading 00 keeps the block's value below any modulus of k bytes whose first byte is not
  // zero.
  block[0] = 0;
  block[1] = static_cast<unsigned char>(type);
  const unsigned char* d = len != 0 ? data->data : nullptr;
  switch (type) {
    case RSA_BlockPrivate0:
      // Zero padding: the block is 00 00 00 ... 00 D.
      if (len) std::memcpy(block + k - len, d, len);
      break;
    case RSA_BlockPrivate: {
      // For k 128 and 20 bytes of data pad is 105: FF in bytes 2 to 106, 00 at 107 and the data
      // from 108.
      unsigned int pad = k - 3 - len;
      std::memset(block + 2, 0xff, pad);
      block[2 + pad] = 0;
      if (len) std::memcpy(block + 3 + pad, d, len);
      break;
    }
    case RSA_BlockPublic: {
      unsigned int pad = k - 3 - len;
      if (!FillRandom(block + 2, pad, true)) {
        PORT_ZFree(block, k);
        return nullptr;
      }
      block[2 + pad] = 0;
      if (len) std::memcpy(block + 3 + pad, d, len);
      break;
    }
    case RSA_BlockOAEP: {
      unsigned char* seed = block + 2;
      unsigned char* db = block + 2 + kSeedLen;
      const unsigned int dbLen = k - 2 - kSeedLen;
      if (!FillRandom(seed, kSeedLen, false)) {
        PORT_ZFree(block, k);
        return nullptr;
      }
      // DB: eight zeros, the data, random fill.
      if (len) std::memcpy(db + 8, d, len);
      // The block does not record len, so a decoder must be told the length to cut the fill off.
      // With k 128 and 20 bytes of data the fill is 118 - 8 - 20 = 90 bytes.
      unsigned int fill = dbLen - 8 - len;
      if (fill != 0 && !FillRandom(db + 8 + len, fill, false)) {
        PORT_ZFree(block, k);
        return nullptr;
      }
      // The seed masks db, then a digest of the masked db masks the seed. RSA_DecodeOneBlock
      // undoes the two steps in reverse order, so both functions must change together.
      XorWithSeedStream(seed, db, dbLen);
      XorSeedWithDigest(seed, db, dbLen);
      break;
    }
    default:
      break;
  }
  return block;
}

SECStatus RSA_FormatBlock(SECItem* result, unsigned int k, RSA_BlockType type, const SECItem* data) {
  // Cleared first, so that a failed call leaves null and 0 in result.
  result->data = nullptr;
  result->len = 0;
  unsigned char* block = nullptr;
  if (type == RSA_BlockRaw) {
    unsigned int len = data != nullptr ? data->len : 0;
    // A raw block has no type byte or separator, so data may fill all k bytes. Shorter data goes
    // to the end behind zeros, which keeps its value as a big-endian number.
    if (k == 0 || len > k) {
      PORT_SetError(SECERR_INPUT_LEN);
      return SEC_FAILURE;
    }
    block = static_cast<unsigned char*>(PORT_ZAlloc(k));
    if (block == nullptr) return SEC_FAILURE;
    if (len) std::memcpy(block + k - len, data->data, len);
  } else {
    block = RSA_FormatOneBlock(k, type, data);
    if (block == nullptr) return SEC_FAILURE;
  }
  result->data = block;
  result->len = k;
  return SEC_SUCCESS;
}

unsigned char* RSA_DecodeOneBlock(const unsigned char* block, unsigned int k, unsigned int expectedLen,
                                  RSA_BlockType* resultType, unsigned int* resultLen) {
  auto fail = [] {
    PORT_SetError(SECERR_BAD_DATA);
    return nullptr;
  };
  *resultLen = 0;
  if (block == nullptr || k < 3 || block[0] != 0) return fail();
  // The type is read from the block and handed back, so the caller must compare it with the one it
  // expects. It is stored before the body is checked, so a failed decode can leave a type behind.
  const unsigned int type = block[1];
  *resultType = static_cast<RSA_BlockType>(type);
  SecureBytes out;
  switch (type) {
    case RSA_BlockPrivate0: {
      // Zero padding cannot be told from the data without its length.
      if (expectedLen == 0 || expectedLen > k - 3) return fail();
      for (unsigned int i = 2; i < k - expectedLen; ++i) {
        if (block[i] != 0) return fail();
      }
      out.assign(block + k - expectedLen, block + k);
      break;
    }
    case RSA_BlockPrivate:
    case RSA_BlockPublic: {
      unsigned int i = 2;
      if (type == RSA_BlockPrivate) {
        while (i < k && block[i] == 0xff) ++i;
        // Type 1 padding must be nothing but FF up to the 00. In type 2 every nonzero value counts
        // as padding, so there the first 00 ends it.
        if (i >= k || block[i] != 0) return fail();
      } else {
        while (i < k && block[i] != 0) ++i;
        if (i >= k) return fail();
      }
      if (i - 2 < kMinPad) return fail();
      ++i;  // the separator
      // An expectedLen of 0 means the length is not known, and whatever follows the separator is
      // returned.
      if (expectedLen != 0 && k - i != expectedLen) return fail();
      out.assign(block + i, block + k);
      break;
    }
    case RSA_BlockOAEP: {
      if (k < 18) return fail();
      const unsigned int dbLen = k - 2 - kSeedLen;
      // Unmasking changes the bytes in place, so it works on a copy and leaves the caller's block
      // as it was.
      SecureBytes buf(block + 2, block + k);
      unsigned char* seed = buf.data();
      unsigned char* db = buf.data() + kSeedLen;
      // The seed comes back first, since its mask depends on the still masked db alone; unmasking
      // db then needs the plain seed.
      XorSeedWithDigest(seed, db, dbLen);
      XorWithSeedStream(seed, db, dbLen);
      for (unsigned int i = 0; i < 8; ++i) {
        if (db[i] != 0) return fail();
      }
      unsigned int n = dbLen - 8;
      // Without an expectedLen the result is all k - 18 bytes after the zeros, random fill
      // included.
      if (expectedLen != 0) {
        if (expectedLen > n) return fail();
        n = expectedLen;
      }
      out.assign(db + 8, db + 8 + n);
      break;
    }
    default:
      return fail();
  }
  // The caller gets a heap copy of its own and must free it.
  auto* result = static_cast<unsigned char*>(PORT_Alloc(out.size()));
  if (result == nullptr) return nullptr;
  if (!out.empty()) std::memcpy(result, out.data(), out.size());
  *resultLen = static_cast<unsigned int>(out.size());
  return result;
}

// -------------------------------------------------------------- contexts

namespace {

// The part of making a context common to both keys, once cx->modulus is
// read: the modulus must be usable (SECERR_INVALID_KEY) and the buffer of
// one block is allocated. On failure cx is destroyed and null given.
template <class Cx>
Cx* FinishContext(Cx* cx, void (*destroy)(Cx*)) {
  // Counted on the parsed number, so leading zeros in the key item do not add to the length.
  cx->modulusLen = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(&cx->modulus));
  // A modulus of 0 or 1 has fewer than two bits and is refused.
  if (CMP_BitLengthOfCMPInt(&cx->modulus) < 2 || !ModulusOk(cx->modulusLen)) {
    PORT_SetError(SECERR_INVALID_KEY);
    destroy(cx);
    return nullptr;
  }
  cx->buffer = static_cast<unsigned char*>(PORT_ZAlloc(cx->modulusLen));
  if (cx->buffer == nullptr) {
    destroy(cx);
    return nullptr;
  }
  return cx;
}

}  // namespace

RSAPublicContext* RSA_CreatePublicContext(SECKEYLowPublicKey* key) {
  if (key == nullptr || key->keyType != rsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  auto* cx = static_cast<RSAPublicContext*>(PORT_ZAlloc(sizeof(RSAPublicContext)));
  if (cx == nullptr) return nullptr;
  // Both are constructed before anything can fail, because RSA_DestroyPublicContext runs the
  // destructor on both.
  CMP_Constructor(&cx->modulus);
  CMP_Constructor(&cx->exponent);
  if (ItemToCMPInt(key->u.rsa.modulus, &cx->modulus) != CMP_SUCCESS ||
      ItemToCMPInt(key->u.rsa.publicExponent, &cx->exponent) != CMP_SUCCESS) {
    RSA_DestroyPublicContext(cx);
    return nullptr;
  }
  return FinishContext(cx, RSA_DestroyPublicContext);
}

RSAPrivateContext* RSA_CreatePrivateContext(SECKEYLowPrivateKey* key) {
  if (key == nullptr || key->keyType != rsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  auto* cx = static_cast<RSAPrivateContext*>(PORT_ZAlloc(sizeof(RSAPrivateContext)));
  if (cx == nullptr) return nullptr;
  cx->blinding = 1;
  // The two arrays pair up by index, so a component must stand at the same place in both.
  // RSA_DestroyPrivateContext keeps the same list and has to follow any change.
  CMPInt* ints[] = {&cx->modulus, &cx->publicExponent, &cx->privateExponent, &cx->prime1,
                    &cx->prime2,  &cx->exponent1,      &cx->exponent2,       &cx->coefficient};
  const SECKEYLowRSAPrivateKey& k = key->u.rsa;
  const SECItem* items[] = {&k.modulus, &k.publicExponent, &k.privateExponent, &k.prime1,
                            &k.prime2,  &k.exponent1,      &k.exponent2,       &k.coefficient};
  // All eight are constructed before the first is read, so that destroying the context after a
  // failed read finds none unconstructed.
  for (CMPInt* c : ints) CMP_Constructor(c);
  for (size_t i = 0; i < 8; ++i) {
    if (ItemToCMPInt(*items[i], ints[i]) != CMP_SUCCESS) {
      RSA_DestroyPrivateContext(cx);
      return nullptr;
    }
  }
  return FinishContext(cx, RSA_DestroyPrivateContext);
}

void RSA_DestroyPublicContext(RSAPublicContext* cx) {
  if (cx == nullptr) return;
  CMP_Destructor(&cx->modulus);
  CMP_Destructor(&cx->exponent);
  // The buffer may hold part of a message and is zeroed over its whole size, so modulusLen has to
  // stay what it was at allocation.
  PORT_ZFree(cx->buffer, cx->modulusLen);
  PORT_ZFree(cx, sizeof *cx);
}

void RSA_DestroyPrivateContext(RSAPrivateContext* cx) {
  if (cx == nullptr) return;
  CMPInt* ints[] = {&cx->modulus, &cx->publicExponent, &cx->privateExponent, &cx->prime1,
                    &cx->prime2,  &cx->exponent1,      &cx->exponent2,       &cx->coefficient};
  for (CMPInt* c : ints) CMP_Destructor(c);
  PORT_ZFree(cx->buffer, cx->modulusLen);
  PORT_ZFree(cx, sizeof *cx);
}

SECStatus RSA_Operation(RSAPublicContext* cx, unsigned char* output, unsigned int* outputLen,
                        unsigned int maxOutputLen, const unsigned char* input) {
  const unsigned int k = cx->modulusLen;
  *outputLen = k;
  // *outputLen is already k at this point, so a caller refused for lack of room learns the size it
  // needs.
  if (maxOutputLen < k) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  ScopedCMPInt c, m;
  int st = CMP_OctetStringToCMPInt(input, k, c);
  // A number at or above the modulus would give the same result as its remainder, so it is
  // refused, not reduced.
  if (st == CMP_SUCCESS && CMP_Compare(c, &cx->modulus) >= 0) {
    PORT_SetError(SECERR_BAD_DATA);
    return SEC_FAILURE;
  }
  // The exponent is public: the variable-time exponentiation.
  ks::crypto::detail::OddModulus mod;
  if (st == CMP_SUCCESS) st = mod.Init(&cx->modulus);
  if (st == CMP_SUCCESS) st = mod.Exp(c, &cx->exponent, m);
  unsigned int len = 0;
  // Leading zeros are written out, so the output is k bytes whatever the size of the number.
  if (st == CMP_SUCCESS) st = CMP_CMPIntToFixedLenOctetStr(m, k, maxOutputLen, &len, output);
  return st == CMP_SUCCESS ? SEC_SUCCESS : SEC_FAILURE;
}

namespace {

// r: k random bytes from the global generator with the first one 00, so that
// r is below the modulus whatever its bit length; gives r^-1 and r^e modulo
// n. The products modulo n run in Montgomery form on the modulus's
// constants, made once.
int RandomBlinding(RSAPrivateContext* cx, const ks::crypto::detail::OddModulus& mod, CMPInt* inverse, CMPInt* re) {
  const unsigned int k = cx->modulusLen;
  SecureBytes bytes(k);
  if (RNG_GenerateGlobalRandomBytes(bytes.data(), k) != SEC_SUCCESS) return CMP_MEMORY;
  bytes[0] = 0;
  ScopedCMPInt r;
  int st = CMP_OctetStringToCMPInt(bytes.data(), k, r);
  if (st != CMP_SUCCESS) return st;
  if (CMP_Compare(r, &cx->modulus) >= 0) return CMP_RANGE;
  // A failed inversion is passed on to the caller; no second r is drawn here.
  st = CMP_ModInvert(r, &cx->modulus, inverse);
  if (st == CMP_SUCCESS) st = mod.Exp(r, &cx->publicExponent, re);
  return st;
}

// c = c * r^e mod n for a fresh random r, with r^-1 in unblind.
int MakeBlinding(RSAPrivateContext* cx, const ks::crypto::detail::OddModulus& mod, CMPInt* unblind, CMPInt* c) {
  ScopedCMPInt re;
  int st = RandomBlinding(cx, mod, unblind, re);
  if (st == CMP_SUCCESS) st = mod.Mul(c, re, c);
  return st;
}

}  // namespace

// Sets up its own modulus constants and draws a fresh r on each call, leaving the thread's cached
// pairs alone. Once c has been raised to the private exponent, multiplying by unblind takes the
// blinding off.
int BlindingMultiply(RSAPrivateContext* cx, CMPInt* unblind, CMPInt* c) {
  ks::crypto::detail::OddModulus mod;
  int st = mod.Init(&cx->modulus);
  return st == CMP_SUCCESS ? MakeBlinding(cx, mod, unblind, c) : st;
}

namespace {

using ks::crypto::detail::Limb;
using ks::crypto::detail::LimbVec;

// A blinding pair of one key: a = r^e and ai = r^-1 modulo n, both in
// Montgomery form. After every use both are squared ((r^2)^e and (r^2)^-1
// pair up again), and every kBlindingUses uses a fresh random r replaces
// them, so that the inversion and r^e are not paid on every operation.
struct Blinding {
  // Both parts identify the key, since r^e made for one exponent does not fit another with the
  // same modulus.
  LimbVec n, e;  // the key: modulus and public exponent
  // An empty a marks a slot that holds no pair yet.
  LimbVec a, ai;
  int uses = 0;
};
// A fresh pair serves use 1 and its squarings uses 2 to 32. The next call finds uses at 32 and
// starts over, so one inversion is spread over 32 operations.
constexpr int kBlindingUses = 32;
constexpr size_t kBlindingKeys = 4;
// Each thread keeps its own pairs (the latest key first), so no lock is
// taken and no two threads ever blind with the same value.
thread_local std::array<Blinding, kBlindingKeys> t_blindings;

bool SameLimbs(const LimbVec& x, const LimbVec& y) { return x == y; }

// A fresh pair into b from k random bytes whose first is 00 (so r < n).
int FreshBlinding(RSAPrivateContext* cx, const ks::crypto::detail::OddModulus& mod, Blinding* b) {
  const auto& mont = mod.mont();
  const size_t m = mont.size();
  ScopedCMPInt inverse, re;
  int st = RandomBlinding(cx, mod, inverse, re);
  if (st != CMP_SUCCESS) return st;
  LimbVec a = ks::crypto::detail::ToLimbs(re), ai = ks::crypto::detail::ToLimbs(inverse);
  // Both numbers are padded with zero limbs to the modulus's m limbs, the size of the buffers they
  // are converted into.
  a.resize(m, 0);
  ai.resize(m, 0);
  b->a.assign(m, 0);
  b->ai.assign(m, 0);
  mont.ToMont(b->a.data(), a.data());
  mont.ToMont(b->ai.data(), ai.data());
  b->uses = 0;
  return CMP_SUCCESS;
}

// This thread's pair for cx's key, made or brought forward; CMP status.
int BlindingFor(RSAPrivateContext* cx, const ks::crypto::detail::OddModulus& mod, Blinding** out) {
  const LimbVec n = ks::crypto::detail::ToLimbs(&cx->modulus), e = ks::crypto::detail::ToLimbs(&cx->publicExponent);
  size_t i = 0;
  while (i < kBlindingKeys && !(SameLimbs(t_blindings[i].n, n) && SameLimbs(t_blindings[i].e, e))) ++i;
  if (i == kBlindingKeys) {
    i = kBlindingKeys - 1;  // the least recently used key gives its place
    t_blindings[i] = Blinding{};
  }
  // Slot i moves to the front and those before it go back by one, which keeps the array in order
  // of use: with i 2, slots 0 1 2 3 become 2 0 1 3. With i 0 nothing moves.
  std::rotate(t_blindings.begin(), t_blindings.begin() + static_cast<std::ptrdiff_t>(i),
              t_blindings.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  Blinding& b = t_blindings[0];
  if (b.a.empty() || b.uses >= kBlindingUses) {
    b.n = n;
    b.e = e;
    const int st = FreshBlinding(cx, mod, &b);
    if (st != CMP_SUCCESS) {
      // The whole slot is cleared, key included, so that a later call cannot match the key and use
      // a half-made pair.
      b = Blinding{};
      return st;
    }
  } else {
    // A Montgomery square stays in Montgomery form, as aR * aR / R is a^2 R, so the pair needs no
    // conversion between uses.
    mod.mont().Sqr(b.a.data(), b.a.data());
    mod.mont().Sqr(b.ai.data(), b.ai.data());
  }
  // The pointer handed out refers to this thread's front slot, which the next call on the thread
  // may square, replace or move. It must be used up before then.
  ++b.uses;
  *out = &b;
  return CMP_SUCCESS;
}

// x = x * f mod n for x < n and f in Montgomery form; CMP status.
int MultiplyBy(const ks::crypto::detail::OddModulus& mod, const LimbVec& f, CMPInt* x) {
  const auto& mont = mod.mont();
  LimbVec v = ks::crypto::detail::ToLimbs(x);
  if (v.size() > mont.size()) return CMP_RANGE;
  v.resize(mont.size(), 0);
  // x is plain and f carries the Montgomery factor R, which the product divides out: x * fR / R is
  // x * f. The result is therefore plain without a conversion.
  mont.Mul(v.data(), v.data(), f.data());
  return ks::crypto::detail::FromLimbs(v.data(), v.size(), x);
}

}  // namespace

SECStatus RSA_CRT(RSAPrivateContext* cx, unsigned char* output, unsigned int* outputLen,
                  unsigned int maxOutputLen, const unsigned char* input) {
  const unsigned int k = cx->modulusLen;
  *outputLen = k;
  if (maxOutputLen < k) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  ScopedCMPInt c, m;
  int st = CMP_OctetStringToCMPInt(input, k, c);
  if (st != CMP_SUCCESS) return SEC_FAILURE;
  if (CMP_Compare(c, &cx->modulus) >= 0) {
    PORT_SetError(SECERR_BAD_DATA);
    return SEC_FAILURE;
  }
  ks::crypto::detail::OddModulus mod;
  st = mod.Init(&cx->modulus);
  // Points into the thread's cache, so it is not freed here.
  Blinding* blinding = nullptr;
  if (st == CMP_SUCCESS) st = BlindingFor(cx, mod, &blinding);
  // Blinding turns c into c * r^e, the private exponent turns that into m * r, and the last step
  // multiplies by r^-1. In small numbers, with n 33, e 3, d 7 and r 5: input 8 becomes 8 * 26 = 10
  // mod 33, 10^7 is 10, and 10 * 20 gives 2, which is also 8^7 mod 33.
  if (st == CMP_SUCCESS) st = MultiplyBy(mod, blinding->a, c);
  if (st == CMP_SUCCESS) {
    st = CMP_ModExpCRT(c, &cx->prime1, &cx->prime2, &cx->exponent1, &cx->exponent2, &cx->coefficient, m);
  }
  // A result not below n can only come from inconsistent key values.
  if (st == CMP_SUCCESS && CMP_Compare(m, &cx->modulus) >= 0) st = CMP_ModularReduce(m, &cx->modulus, m);
  // MultiplyBy needs a value below n, which is why the reduction above comes before the
  // unblinding.
  if (st == CMP_SUCCESS) st = MultiplyBy(mod, blinding->ai, m);
  unsigned int len = 0;
  if (st == CMP_SUCCESS) st = CMP_CMPIntToFixedLenOctetStr(m, k, maxOutputLen, &len, output);
  return st == CMP_SUCCESS ? SEC_SUCCESS : SEC_FAILURE;
}

namespace {

// Input may arrive in pieces of any size, and an unfinished block waits in cx->buffer for the next
// call. With k 128 and two calls of 100 bytes, the first writes nothing; the second takes 28 to
// fill the block, writes 128 bytes and keeps 72.
template <class Cx, class Op>
SECStatus Update(Cx* cx, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen,
                 const unsigned char* input, unsigned int inputLen, Op op) {
  *outputLen = 0;
  const unsigned int k = cx->modulusLen;
  while (inputLen > 0) {
    unsigned int take = std::min(inputLen, k - cx->buffered);
    std::memcpy(cx->buffer + cx->buffered, input, take);
    cx->buffered += take;
    input += take;
    inputLen -= take;
    if (cx->buffered < k) break;
    unsigned int done = 0;
    // The subtraction cannot wrap, since *outputLen grows by k only after a pass through this
    // check.
    if (maxOutputLen - *outputLen < k) {
      PORT_SetError(SECERR_OUTPUT_LEN);
      return SEC_FAILURE;
    }
    if (op(cx, output + *outputLen, &done, maxOutputLen - *outputLen, cx->buffer) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
    // The block may be plaintext, so it is wiped as soon as op has used it.
    ks::crypto::Wipe(cx->buffer, k);
    cx->buffered = 0;
    *outputLen += done;
  }
  return SEC_SUCCESS;
}

}  // namespace

SECStatus RSA_PublicUpdate(RSAPublicContext* cx, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  return Update(cx, output, outputLen, maxOutputLen, input, inputLen, RSA_Operation);
}

SECStatus RSA_PrivateUpdate(RSAPrivateContext* cx, unsigned char* output, unsigned int* outputLen,
                            unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  return Update(cx, output, outputLen, maxOutputLen, input, inputLen, RSA_CRT);
}

namespace {

// A block left over at the end is a partial block.
template <class Cx>
SECStatus End(Cx* cx) {
  // The context is neither reset nor freed here; destroying it stays with the caller.
  if (cx->buffered != 0) {
    PORT_SetError(SECERR_INPUT_LEN);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

}  // namespace

SECStatus RSA_PublicEnd(RSAPublicContext* cx) { return End(cx); }

SECStatus RSA_PrivateEnd(RSAPrivateContext* cx) { return End(cx); }

// ---------------------------------------------------- one-block operations

namespace {

// Runs op on one k-byte block with a context made for the key, which must
// have a k-byte modulus (SECERR_INVALID_KEY otherwise).
template <class Key, class Cx>
SECStatus OneBlock(Key* key, unsigned char* output, const unsigned char* input, unsigned int k, Cx* (*create)(Key*),
                   SECStatus (*op)(Cx*, unsigned char*, unsigned int*, unsigned int, const unsigned char*),
                   void (*destroy)(Cx*)) {
  Cx* cx = create(key);
  if (cx == nullptr) return SEC_FAILURE;
  SECStatus rv = SEC_FAILURE;
  // The one-call functions work k out from the key item, dropping at most one leading zero, while
  // modulusLen measures the number itself. An item with two leading zeros makes them differ and is
  // refused. The check also ensures that input holds as many bytes as op will read.
  if (cx->modulusLen != k) {
    PORT_SetError(SECERR_INVALID_KEY);
  } else {
    unsigned int len = 0;
    rv = op(cx, output, &len, k, input);
  }
  destroy(cx);
  return rv;
}

}  // namespace

SECStatus RSA_PublicKeyOp(SECKEYLowPublicKey* key, unsigned char* output, const unsigned char* input,
                          unsigned int k) {
  return OneBlock(key, output, input, k, RSA_CreatePublicContext, RSA_Operation, RSA_DestroyPublicContext);
}

SECStatus RSA_PrivateKeyOp(SECKEYLowPrivateKey* key, unsigned char* output, const unsigned char* input,
                           unsigned int k) {
  return OneBlock(key, output, input, k, RSA_CreatePrivateContext, RSA_CRT, RSA_DestroyPrivateContext);
}

namespace {

// Formats a block of the given type and runs the private or public
// operation on it into output.
template <class Key, class Op>
SECStatus FormatAndRun(Key* key, unsigned int k, RSA_BlockType type, unsigned char* output, unsigned int* outputLen,
                       unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen, Op op) {
  *outputLen = 0;
  if (!ModulusOk(k)) return SEC_FAILURE;
  // Tested before formatting, so no random padding is drawn for a call that cannot deliver its
  // output.
  if (maxOutputLen < k) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // SECItem takes a non-const pointer, hence the cast; the formatting functions only read through
  // it.
  SECItem data{0, const_cast<unsigned char*>(input), inputLen};
  SECItem block{0, nullptr, 0};
  if (RSA_FormatBlock(&block, k, type, &data) != SEC_SUCCESS) return SEC_FAILURE;
  SECStatus rv = op(key, output, block.data, k);
  // The block holds the message unencrypted, so it is zeroed when freed, whether op succeeded or
  // not.
  PORT_ZFree(block.data, block.len);
  if (rv == SEC_SUCCESS) *outputLen = k;
  return rv;
}

// Recovers the k-byte block of a signature with the public key into buf.
SECStatus Recover(SECKEYLowPublicKey* key, unsigned int k, const unsigned char* sign, unsigned int signLength,
                  SecureBytes& buf) {
  if (!ModulusOk(k)) return SEC_FAILURE;
  // A signature must be as long as the modulus; one sent with its leading zeros dropped is
  // refused, not padded out.
  if (signLength != k) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  buf.assign(k, 0);
  return RSA_PublicKeyOp(key, buf.data(), sign, k);
}

// The length of the FF padding of a type 1 block from byte 2, or -1 when the
// block is not 00 01 FF... 00 with at least eight FF bytes.
int SignaturePadding(const SecureBytes& b) {
  const size_t k = b.size();
  // Eleven bytes are the least such a block can have: 00, 01, eight of FF and the separator.
  if (k < 11 || b[0] != 0 || b[1] != 1) return -1;
  size_t i = 2;
  while (i < k && b[i] == 0xff) ++i;
  if (i >= k || b[i] != 0 || i - 2 < kMinPad) return -1;
  return static_cast<int>(i - 2);
}

}  // namespace

namespace {

// PKCS #1 blocks of types 1 and 2 carry at least eight bytes of padding, so
// that what is signed or encrypted here opens strictly, here and at peers.
bool PaddedLengthOk(unsigned int k, unsigned int inputLen) {
  // k is tested first so that k - 11 cannot wrap. A 128-byte modulus takes at most 117 bytes.
  if (k >= 11 && inputLen <= k - 11) return true;
  PORT_SetError(SECERR_INPUT_LEN);
  return false;
}

}  // namespace

SECStatus RSA_Sign(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                   unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  *outputLen = 0;
  // A null or non-RSA key has length 0 and so fails here with SECERR_INPUT_LEN, before
  // FormatAndRun could report it as an invalid key.
  if (!PaddedLengthOk(RSA_PrivateModulusLen(key), inputLen)) return SEC_FAILURE;
  return FormatAndRun(key, RSA_PrivateModulusLen(key), RSA_BlockPrivate, output, outputLen, maxOutputLen, input,
                      inputLen, RSA_PrivateKeyOp);
}

SECStatus RSA_SignRaw(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                      unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  // Up to k bytes are taken, with no room kept for padding. A k-byte input whose value is not
  // below the modulus passes the formatting but is refused by RSA_CRT with SECERR_BAD_DATA.
  return FormatAndRun(key, RSA_PrivateModulusLen(key), RSA_BlockRaw, output, outputLen, maxOutputLen, input,
                      inputLen, RSA_PrivateKeyOp);
}

SECStatus RSA_EncryptBlock(SECKEYLowPublicKey* key, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  *outputLen = 0;
  if (!PaddedLengthOk(RSA_PublicModulusLen(key), inputLen)) return SEC_FAILURE;
  // The padding is drawn afresh for each call, so the same input normally encrypts to a different
  // output every time.
  return FormatAndRun(key, RSA_PublicModulusLen(key), RSA_BlockPublic, output, outputLen, maxOutputLen, input,
                      inputLen, RSA_PublicKeyOp);
}

SECStatus RSA_EncryptRaw(SECKEYLowPublicKey* key, unsigned char* output, unsigned int* outputLen,
                         unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  // Nothing random goes into a raw block, so equal inputs give equal outputs under one key.
  return FormatAndRun(key, RSA_PublicModulusLen(key), RSA_BlockRaw, output, outputLen, maxOutputLen, input,
                      inputLen, RSA_PublicKeyOp);
}

SECStatus RSA_CheckSign(SECKEYLowPublicKey* key, const unsigned char* sign, unsigned int signLength,
                        const unsigned char* hash, unsigned int hashLength) {
  const unsigned int k = RSA_PublicModulusLen(key);
  // Keeps k - hashLength - 3 below from wrapping and at 8 or more. A null or non-RSA key, with k
  // 0, is also reported as a bad signature here.
  if (k < 11 || hashLength > k - 11) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  SecureBytes block;
  if (Recover(key, k, sign, signLength, block) != SEC_SUCCESS) return SEC_FAILURE;
  // 00 01, FF through byte k - hashLength - 2, 00, then exactly the data.
  int pad = SignaturePadding(block);
  // With k 128 and a 20-byte hash the padding must be exactly 105 bytes. Fixing its length pins
  // the hash to the end of the block and leaves no room for extra bytes behind a shorter padding.
  if (pad < 0 || static_cast<unsigned int>(pad) != k - hashLength - 3 ||
      (hashLength != 0 && std::memcmp(block.data() + k - hashLength, hash, hashLength) != 0)) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus RSA_CheckSignRecover(SECKEYLowPublicKey* key, unsigned char* data, unsigned int* dataLen,
                               unsigned int maxDataLen, const unsigned char* sign, unsigned int signLength) {
  const unsigned int k = RSA_PublicModulusLen(key);
  SecureBytes block;
  if (Recover(key, k, sign, signLength, block) != SEC_SUCCESS) return SEC_FAILURE;
  *dataLen = 0;
  int pad = SignaturePadding(block);
  if (pad < 0) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  // The data follows 00, 01, the padding and the separator: a padding of 105 puts it at byte 108,
  // which leaves 20 bytes of a 128-byte block.
  const unsigned int start = static_cast<unsigned int>(pad) + 3;
  const unsigned int len = k - start;
  // A block that carries no data is refused here, whereas RSA_CheckSign accepts one when
  // hashLength is 0.
  if (len == 0) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  if (len > maxDataLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  std::memcpy(data, block.data() + start, len);
  *dataLen = len;
  return SEC_SUCCESS;
}

SECStatus RSA_CheckSignRaw(SECKEYLowPublicKey* key, const unsigned char* sign, unsigned int signLength,
                           const unsigned char* hash, unsigned int hashLength) {
  const unsigned int k = RSA_PublicModulusLen(key);
  // Equal lengths are allowed and leave no leading bytes to test. With k and hashLength both 0 the
  // call goes on to Recover, which refuses the key.
  if (hashLength > k) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  SecureBytes block;
  if (Recover(key, k, sign, signLength, block) != SEC_SUCCESS) return SEC_FAILURE;
  // Raw data sits at the end of its block behind zeros, so everything ahead of the hash must be 0.
  // A hash given with or without its own leading zeros therefore matches the same signature.
  for (unsigned int i = 0; i < k - hashLength; ++i) {
    if (block[i] != 0) {
      PORT_SetError(SECERR_BAD_SIGNATURE);
      return SEC_FAILURE;
    }
  }
  if (hashLength != 0 && std::memcmp(block.data() + k - hashLength, hash, hashLength) != 0) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus RSA_CheckSignRecoverRaw(SECKEYLowPublicKey* key, unsigned char* data, unsigned int* dataLen,
                                  unsigned int maxDataLen, const unsigned char* sign, unsigned int signLength) {
  const unsigned int k = RSA_PublicModulusLen(key);
  *dataLen = 0;
  // A k of 0 gets past this test and is refused by ModulusOk inside Recover.
  if (k > maxDataLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  SecureBytes block;
  if (Recover(key, k, sign, signLength, block) != SEC_SUCCESS) return SEC_FAILURE;
  // The whole block is handed out, leading zeros included, and no format is checked; judging its
  // content is left to the caller.
  std::memcpy(data, block.data(), k);
  *dataLen = k;
  return SEC_SUCCESS;
}

namespace {

// The private operation on exactly one k-byte block into buf.
SECStatus PrivateBlock(SECKEYLowPrivateKey* key, unsigned int k, const unsigned char* input, unsigned int inputLen,
                       SecureBytes& buf) {
  if (!ModulusOk(k)) return SEC_FAILURE;
  if (inputLen < k) {  // one whole block is read
    PORT_SetError(SECERR_INPUT_LEN);
    return SEC_FAILURE;
  }
  buf.assign(k, 0);
  // Input beyond the first k bytes is not looked at.
  return RSA_PrivateKeyOp(key, buf.data(), input, k);
}

}  // namespace

SECStatus RSA_DecryptBlock(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  const unsigned int k = RSA_PrivateModulusLen(key);
  *outputLen = 0;
  SecureBytes block;
  if (PrivateBlock(key, k, input, inputLen, block) != SEC_SUCCESS) return SEC_FAILURE;
  if (block[0] != 0 || block[1] != RSA_BlockPublic) {
    PORT_SetError(SECERR_BAD_DATA);
    return SEC_FAILURE;
  }
  unsigned int i = 2;
  while (i < k && block[i] != 0) ++i;
  if (i >= k - 1) {  // no separator, or nothing after it
    PORT_SetError(SECERR_BAD_DATA);
    return SEC_FAILURE;
  }
  // With k 128 and the separator at byte 20, the message is the last 107 bytes.
  const unsigned int len = k - i - 1;
  // The message length is known only after decryption, so SECERR_OUTPUT_LEN can come after the
  // full private operation has been done.
  if (len > maxOutputLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  std::memcpy(output, block.data() + i + 1, len);
  *outputLen = len;
  return SEC_SUCCESS;
}

SECStatus RSA_DecryptRaw(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                         unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen) {
  const unsigned int k = RSA_PrivateModulusLen(key);
  *outputLen = 0;
  // Here the output size follows from the key alone, so room is checked before the costly private
  // operation.
  if (k == 0 || k > maxOutputLen) {
    PORT_SetError(k == 0 ? SECERR_INVALID_KEY : SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  SecureBytes block;
  if (PrivateBlock(key, k, input, inputLen, block) != SEC_SUCCESS) return SEC_FAILURE;
  // Leading zeros are kept, so a shorter message given to RSA_EncryptRaw comes back at the end of
  // a k-byte block, not at its original length.
  std::memcpy(output, block.data(), k);
  *outputLen = k;
  return SEC_SUCCESS;
}
