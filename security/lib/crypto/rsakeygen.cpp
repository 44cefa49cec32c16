// RSA key generation: two probable primes from one buffer of random bytes,
// the private exponent and the CRT values, written into a new private record.
#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/pool_record.h"
#include "security/lib/crypto/prime.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/util/errors.h"

using ks::crypto::ScopedCMPInt;

namespace {

// 65537 as big-endian octets. The array is not const because an item's data pointer is not, but
// nothing may write through it.
unsigned char defaultExponentBytes[] = {0x01, 0x00, 0x01};

constexpr int kAttempts = 10;
constexpr int kMinModulusBits = 16;

// Maps 0 to 7 to the context's numbers, so that creation and destruction walk the same set. The
// index is not checked, and a number added here needs both loop bounds raised.
CMPInt* Values(RSAKeyGenContext* cx, int i) {
  CMPInt* v[] = {&cx->modulus, &cx->publicExponent, &cx->privateExponent, &cx->prime1,
                 &cx->prime2,  &cx->exponent1,      &cx->exponent2,       &cx->coefficient};
  return v[i];
}

// Writes a value in the signed octet form into room bytes of the pool.
SECStatus PutSigned(PLArenaPool* arena, const CMPInt* v, unsigned int room, SECItem* item) {
  // The buffer belongs to the pool, so a failed conversion frees nothing here. room is only a
  // capacity; the item gets the length really written.
  auto* buf = static_cast<unsigned char*>(PORT_ArenaZAlloc(arena, room));
  if (buf == nullptr) return SEC_FAILURE;
  unsigned int len = 0;
  if (CMP_CMPIntToSignedOctetString(v, room, &len, buf) != CMP_SUCCESS) return SEC_FAILURE;
  item->data = buf;
  item->len = len;
  return SEC_SUCCESS;
}

}  // namespace

const SECItem defaultPublicExponent = {0, defaultExponentBytes, sizeof defaultExponentBytes};

RSAKeyGenContext* RSA_CreateKeyGenContext(const RSAKeyGenParams* params) {
  if (params == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedCMPInt e;
  if (ks::crypto::ItemToCMPInt(params->publicExponent, e) != CMP_SUCCESS) return nullptr;
  // This runs before the size limits, so 65537 (17 bits) with a 16-bit modulus ends here, though
  // 16 itself is an allowed size.
  if (CMP_BitLengthOfCMPInt(e) >= params->modulusBits) {
    PORT_SetError(SECERR_INPUT_LEN);
    return nullptr;
  }
  // An even exponent has no inverse; 1 would make the key the identity.
  if ((e.get()->value[0] & 1) == 0 || (e.get()->length == 1 && e.get()->value[0] == 1)) {
    PORT_SetError(SECERR_BAD_DATA);
    return nullptr;
  }
  if (params->modulusBits < kMinModulusBits ||
      params->modulusBits > static_cast<int32_t>(8 * RSA_MAX_MODULUS_BYTES)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* cx = static_cast<RSAKeyGenContext*>(PORT_ZAlloc(sizeof(RSAKeyGenContext)));
  if (cx == nullptr) return nullptr;
  cx->modulusBits = params->modulusBits;
  // All eight are constructed before the first step that needs the destroy call, which runs a
  // destructor on each.
  for (int i = 0; i < 8; ++i) CMP_Constructor(Values(cx, i));
  if (CMP_Move(e, &cx->publicExponent) != CMP_SUCCESS) {
    RSA_DestroyKeyGenContext(cx);
    return nullptr;
  }
  return cx;
}

void RSA_DestroyKeyGenContext(RSAKeyGenContext* cx) {
  if (cx == nullptr) return;
  for (int i = 0; i < 8; ++i) CMP_Destructor(Values(cx, i));
  PORT_ZFree(cx, sizeof *cx);
}

// Fills the context from p and q; st keeps the first failure and skips the steps after it. With p
// = 11, q = 5 and e = 3: modulus 55, phi 40, privateExponent 27, exponent1 27 mod 10 = 7,
// exponent2 27 mod 4 = 3, and coefficient 9, since 5 * 9 = 45 = 4 * 11 + 1.
SECStatus RSAParameters(RSAKeyGenContext* cx, const CMPInt* p, const CMPInt* q) {
  ScopedCMPInt p1, q1, phi;
  int st = CMP_Multiply(p, q, &cx->modulus);
  if (st == CMP_SUCCESS) st = CMP_Move(p, p1);
  if (st == CMP_SUCCESS) st = CMP_SubtractCMPWord(1, p1);
  if (st == CMP_SUCCESS) st = CMP_Move(q, q1);
  if (st == CMP_SUCCESS) st = CMP_SubtractCMPWord(1, q1);
  if (st == CMP_SUCCESS) st = CMP_Multiply(p1, q1, phi);
  if (st == CMP_SUCCESS) {
    // e < phi for any modulus longer than e, so the inverse is defined.
    ScopedCMPInt e;
    st = CMP_ModularReduce(&cx->publicExponent, phi, e);
    if (st == CMP_SUCCESS) st = CMP_ModInvert(e, phi, &cx->privateExponent);
  }
  if (st == CMP_SUCCESS) st = CMP_ModularReduce(&cx->privateExponent, p1, &cx->exponent1);
  if (st == CMP_SUCCESS) st = CMP_ModularReduce(&cx->privateExponent, q1, &cx->exponent2);
  if (st == CMP_SUCCESS) {
    ScopedCMPInt qr;
    st = CMP_ModularReduce(q, p, qr);
    if (st == CMP_SUCCESS) st = CMP_ModInvert(qr, p, &cx->coefficient);
  }
  if (st == CMP_SUCCESS) st = CMP_Move(p, &cx->prime1);
  if (st == CMP_SUCCESS) st = CMP_Move(q, &cx->prime2);
  // A missing inverse comes from these particular primes, so it is reported as a need for new
  // bytes, which RSA_NewKey answers with another attempt.
  if (st == CMP_NO_INVERSE) PORT_SetError(SECERR_NEED_RANDOM);
  return st == CMP_SUCCESS ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus SetRSAKeyGenResult(const CMPInt* p, const CMPInt* q, RSAKeyGenContext* cx, SECKEYLowPrivateKey* key) {
  (void)p;
  (void)q;
  const unsigned int bits = static_cast<unsigned int>(cx->modulusBits);
  // Each room has one octet beyond the number's own, for the leading 00 of the signed form. 512
  // bits give l1 = 65 and l2 = 33; 519 bits give 66 and 34, because the longer prime then has 260
  // bits.
  const unsigned int l1 = (bits + 7) / 8 + 1;
  const unsigned int l2 = ((bits + 1) / 2 + 7) / 8 + 1;
  SECKEYLowRSAPrivateKey& rsa = key->u.rsa;
  static const CMPWord zero = 0;
  // A number laid over a static word. It is only read and must not reach CMP_Destructor, as the
  // word is not heap storage.
  CMPInt version{1, 1, const_cast<CMPWord*>(&zero)};
  struct {
    const CMPInt* value;
    unsigned int room;
    SECItem* item;
  } const rows[] = {
      {&cx->modulus, l1, &rsa.modulus},         {&cx->publicExponent, l1, &rsa.publicExponent},
      {&cx->privateExponent, l1, &rsa.privateExponent}, {&cx->prime1, l2, &rsa.prime1},
      {&cx->prime2, l2, &rsa.prime2},           {&cx->exponent1, l2, &rsa.exponent1},
      {&cx->exponent2, l2, &rsa.exponent2},     {&cx->coefficient, l2, &rsa.coefficient},
      {&version, 1, &rsa.version},
  };
  // The version octet is not counted: 512 bits give 3 * 65 + 5 * 33 = 360.
  cx->resultSize = 3 * l1 + 5 * l2;
  for (const auto& row : rows) {
    if (PutSigned(key->arena, row.value, row.room, row.item) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECKEYLowPrivateKey* RSA_KeyGen(RSAKeyGenContext* cx, const unsigned char* randomBytes) {
  if (cx == nullptr || randomBytes == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  const int bits = cx->modulusBits;
  const int bits1 = (bits + 1) / 2;
  const int bits2 = bits - bits1;
  PLArenaPool* arena = nullptr;
  auto* key = ks::crypto::NewPoolRecord<SECKEYLowPrivateKey>(&arena);
  if (key == nullptr) return nullptr;
  key->arena = arena;
  key->keyType = rsaKey;
  ScopedCMPInt first, second;
  SECStatus rv = prm_PrimeFind(randomBytes, bits1, &cx->publicExponent, first);
  if (rv == SEC_SUCCESS) {
    // The second prime draws on bytes past the first one's: for 512 bits the offset is 2 * (513 /
    // 32 + 1) = 34, while 256 bits fill 32.
    rv = prm_PrimeFind(randomBytes + 2 * ((bits + 1) / 32 + 1), bits2, &cx->publicExponent, second);
  }
  if (rv == SEC_SUCCESS) {
    // prime1 is the larger.
    const CMPInt* p = first;
    const CMPInt* q = second;
    // Only the pointers change places; first and second still own the numbers.
    if (CMP_Compare(p, q) < 0) std::swap(p, q);
    rv = RSAParameters(cx, p, q);
    if (rv == SEC_SUCCESS) rv = SetRSAKeyGenResult(p, q, cx, key);
  }
  if (rv != SEC_SUCCESS) {
    // The record and its items live in this pool, so one call releases whatever was built.
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  return key;
}

SECKEYLowPrivateKey* RSA_NewKey(RNGContext* rng, int32_t modulusBits, const SECItem* publicExponent) {
  if (rng == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  RSAKeyGenParams params{modulusBits, publicExponent != nullptr ? *publicExponent : defaultPublicExponent};
  RSAKeyGenContext* cx = RSA_CreateKeyGenContext(&params);
  if (cx == nullptr) return nullptr;
  // A context exists, so modulusBits has passed the range check and the cast is sound. 512 bits
  // give 68 bytes, 34 for each prime.
  const size_t size = static_cast<size_t>(modulusBits) / 8 + 4;
  ks::crypto::SecureBytes buf(size);
  SECKEYLowPrivateKey* key = nullptr;
  for (int attempt = 0; attempt < kAttempts && key == nullptr; ++attempt) {
    if (RNG_GenerateRandomBytes(rng, buf.data(), buf.size()) != SEC_SUCCESS) break;
    // Clears the old code, so that the check below sees only what this attempt reported.
    PORT_SetError(0);
    key = RSA_KeyGen(cx, buf.data());
    if (key == nullptr && PORT_GetError() != SECERR_NEED_RANDOM) break;
  }
  RSA_DestroyKeyGenContext(cx);
  return key;
}
