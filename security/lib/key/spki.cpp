// Subject public key infos: made from a public key, copied, decoded from DER
// or base64 text; RSA public keys decoded from their PKCS #1 DER.
#include <cstdint>

#include "security/lib/key/internal.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/printable.h"

using ks::seckey::NewRecord;
using ks::seckey::ScopedPool;

namespace {

// Base64 text to heap bytes; the bytes are freed when the holder goes.
class DecodedText {
 public:
  // When the text is null or does not convert, ok_ stays false, so callers must test ok() before
  // they use item().
  explicit DecodedText(const char* text) {
    if (text == nullptr) {
      PORT_SetError(SECERR_INVALID_ARGS);
      return;
    }
    ok_ = ATOB_ConvertAsciiToItem(&item_, text) == SEC_SUCCESS;
  }
  ~DecodedText() { PORT_Free(item_.data); }
  // Two holders of the same item_.data would both free it, so copying is ruled out.
  DecodedText(const DecodedText&) = delete;
  DecodedText& operator=(const DecodedText&) = delete;
  bool ok() const { return ok_; }
  const SECItem* item() const { return &item_; }

 private:
  SECItem item_{};
  bool ok_ = false;
};

// The bit-string form of DER bytes: length in bits.
SECStatus SetBitString(SECItem* bits, const SECItem& der) {
  // The largest length let through, 536870911 bytes, gives 4294967288 bits; one byte more would
  // wrap the 32-bit count to 0.
  if (der.len > UINT32_MAX / 8) {
    PORT_SetError(SECERR_INPUT_LEN);
    return SEC_FAILURE;
  }
  *bits = der;
  // Only the length changes unit: bits still points at the bytes of der, so both must live equally
  // long. A 65-byte encoding gets length 520.
  bits->len = der.len * 8;
  return SEC_SUCCESS;
}

}  // namespace

// Builds the record, its algorithm and the encoded key in one arena, which the caller later frees
// through SECKEY_DestroySubjectPublicKeyInfo. The key is encoded into der first, then turned into
// the bit-string form.
CERTSubjectPublicKeyInfo* SECKEY_CreateSubjectPublicKeyInfo(const SECKEYPublicKey* pubk) {
  if (pubk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // The branch below treats every key that is not RSA as DSA and reads u.dsa, so other types must
  // be turned away here.
  if (pubk->keyType != rsaKey && pubk->keyType != dsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  PLArenaPool* arena = pool.get();
  auto* spki = NewRecord<CERTSubjectPublicKeyInfo>(arena);
  if (spki == nullptr) return nullptr;
  spki->arena = arena;
  SECItem der{};
  if (pubk->keyType == rsaKey) {
    if (SECOID_SetAlgorithmID(arena, &spki->algorithm, OIDTAG_PKCS1_RSA_ENCRYPTION, nullptr) != SEC_SUCCESS ||
        SEC_ASN1EncodeItem(arena, &der, pubk, SECKEY_RSAPublicKeyTemplate) == nullptr) {
      return nullptr;
    }
  } else {
    // Dss-Parms when the key carries them; a key that inherits its
    // parameters from its issuer leaves them absent.
    SECItem params{};
    if (pubk->u.dsa.params.prime.len != 0 &&
        SEC_ASN1EncodeItem(arena, &params, &pubk->u.dsa.params, SECKEY_PQGParamsTemplate) == nullptr) {
      return nullptr;
    }
    if (SECOID_SetAlgorithmID(arena, &spki->algorithm, OIDTAG_ANSIX9_DSA_SIGNATURE, &params) != SEC_SUCCESS ||
        SEC_ASN1EncodeItem(arena, &der, pubk, SECKEY_DSAPublicKeyTemplate) == nullptr) {
      return nullptr;
    }
  }
  if (SetBitString(&spki->subjectPublicKey, der) != SEC_SUCCESS) return nullptr;
  // Ownership passes to the caller only after the last step that can fail; until then an early
  // return leaves the arena with pool.
  pool.release();
  return spki;
}

void SECKEY_DestroySubjectPublicKeyInfo(CERTSubjectPublicKeyInfo* spki) {
  // The record itself lies in this arena, so spki is dangling after the call. A record whose arena
  // is null is left alone.
  if (spki != nullptr && spki->arena != nullptr) PORT_FreeArena(spki->arena, PR_FALSE);
}

// Leaves to->arena as it was, and a failure at the second copy leaves the algorithm already
// replaced.
SECStatus SECKEY_CopySubjectPublicKeyInfo(PLArenaPool* arena, CERTSubjectPublicKeyInfo* to,
                                          const CERTSubjectPublicKeyInfo* from) {
  if (to == nullptr || from == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (SECOID_CopyAlgorithmID(arena, &to->algorithm, &from->algorithm) != SEC_SUCCESS) return SEC_FAILURE;
  // The bit string's length counts bits: copy the bytes that hold them.
  const unsigned int bits = from->subjectPublicKey.len;
  // Rounds up to whole bytes: 1041 bits give 130 + 1 = 131. Adding 7 before the shift could wrap
  // for a count near the 32-bit limit.
  const SECItem bytes{0, from->subjectPublicKey.data, (bits >> 3) + ((bits & 7) != 0 ? 1u : 0u)};
  if (SECITEM_CopyItem(arena, &to->subjectPublicKey, &bytes) != SEC_SUCCESS) return SEC_FAILURE;
  // The copy was made with a byte count, so the bit count is put back; without data the length
  // must be 0.
  to->subjectPublicKey.len = to->subjectPublicKey.data != nullptr ? bits : 0;
  return SEC_SUCCESS;
}

CERTSubjectPublicKeyInfo* SECKEY_DecodeDERSubjectPublicKeyInfo(const SECItem* spkider) {
  if (spkider == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  auto* spki = NewRecord<CERTSubjectPublicKeyInfo>(pool.get());
  if (spki == nullptr) return nullptr;
  if (SEC_ASN1DecodeItem(pool.get(), spki, CERT_SubjectPublicKeyInfoTemplate, spkider) != SEC_SUCCESS) {
    return nullptr;
  }
  // The arena is recorded only after a successful decode, and release() hands it from pool to the
  // record in the same step.
  spki->arena = pool.release();
  return spki;
}

CERTSubjectPublicKeyInfo* SECKEY_ConvertAndDecodeSubjectPublicKeyInfo(const char* spkistr) {
  DecodedText der(spkistr);
  if (!der.ok()) return nullptr;
  // der frees its bytes on return, so the decoded record must not point into them.
  return SECKEY_DecodeDERSubjectPublicKeyInfo(der.item());
}

SECKEYPublicKey* SECKEY_DecodeDERPublicKey(const SECItem* pubkder) {
  if (pubkder == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  auto* key = NewRecord<SECKEYPublicKey>(pool.get());
  if (key == nullptr) return nullptr;
  // The RSA template fills in no key type, so it is set by hand; DER of a DSA key cannot be read
  // through this function.
  key->keyType = rsaKey;
  if (SEC_ASN1DecodeItem(pool.get(), key, SECKEY_RSAPublicKeyTemplate, pubkder) != SEC_SUCCESS) return nullptr;
  key->arena = pool.release();
  return key;
}

SECKEYPublicKey* SECKEY_ConvertAndDecodePublicKey(const char* pubkstr) {
  DecodedText der(pubkstr);
  if (!der.ok()) return nullptr;
  return SECKEY_DecodeDERPublicKey(der.item());
}
