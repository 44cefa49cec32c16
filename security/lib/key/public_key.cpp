// Public keys from subject public key infos (every key type, the MISSI card
// key blob included), their domain parameters, strength and copies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "security/lib/key/internal.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

using ks::seckey::DecodeInto;
using ks::seckey::NewRecord;
using ks::seckey::ScopedPool;

namespace {

// The bytes a BIT STRING item holds: (bits + 7) / 8, without overflow.
SECItem BitStringBytes(const SECItem& bits) {
  // The length of a BIT STRING item counts bits: 1023 bits give 127 + 1 = 128 bytes, and 1024 give
  // 128 as well. The result points into the caller's data and owns nothing.
  if (bits.data == nullptr) return SECItem{0, nullptr, 0};
  return SECItem{0, bits.data, (bits.len >> 3) + ((bits.len & 7) != 0 ? 1u : 0u)};
}

bool Empty(const SECItem* item) { return item == nullptr || item->data == nullptr || item->len == 0; }

// Reads a MISSI key blob front to back; every step checks the bytes left.
class BlobReader {
 public:
  explicit BlobReader(const SECItem& blob) : p_(blob.data), left_(blob.data != nullptr ? blob.len : 0) {}

  bool AtEnd() const { return left_ == 0; }

  bool Byte(unsigned char* out) {
    if (left_ < 1) return false;
    *out = *p_++;
    --left_;
    return true;
  }

  // The item borrows the blob's bytes, so the caller copies what it keeps. On false neither out
  // nor the position has changed.
  bool Bytes(size_t n, SECItem* out) {
    if (left_ < n) return false;
    *out = SECItem{0, const_cast<unsigned char*>(p_), static_cast<unsigned int>(n)};
    p_ += n;
    left_ -= n;
    return true;
  }

  // A field of the blob: the bytes up to and including the first byte below
  // 0x80.
  bool Field(SECItem* out) {
    // n counts the bytes with the high bit set before the last one: 81 82 03 gives n = 2 and a
    // field of 3 bytes.
    size_t n = 0;
    while (n < left_ && (p_[n] & 0x80) != 0) ++n;
    if (n == left_) return false;
    return Bytes(n + 1, out);
  }

  // A two-byte big-endian length and that many bytes.
  bool CountedKey(SECItem* out) {
    unsigned char hi = 0, lo = 0;
    if (!Byte(&hi) || !Byte(&lo)) return false;
    // For example, 00 80 gives 0 * 256 + 128 = 128 bytes.
    return Bytes((static_cast<size_t>(hi) << 8) | lo, out);
  }

 private:
  const unsigned char* p_;
  size_t left_;
};

// The marker must follow the version byte of its part of the blob; any other value there makes the
// blob malformed.
constexpr unsigned char kKeaMarker = 1;
constexpr unsigned char kDssMarker = 2;

// Parses the MISSI blob into key->u.fortezza, the values copied into the
// pool. Short or malformed blobs: SECERR_BAD_DER.
SECStatus ParseMissiBlob(PLArenaPool* arena, SECKEYFortezzaPublicKey* f, const SECItem& blob) {
  // Order of the blob: version, marker 1, the kmid bytes, clearance, privilege, counted key; then,
  // if bytes remain, version, marker 2, privilege, counted key.
  BlobReader r(blob);
  unsigned char keaVersion = 0, marker = 0;
  SECItem kmid{}, clearance{}, keaPrivilege{}, keaKey{};
  // The || chain runs left to right and stops at the first failure, so the reads happen in blob
  // order. Reordering the terms would change the parse.
  if (!r.Byte(&keaVersion) || !r.Byte(&marker) || marker != kKeaMarker || !r.Bytes(sizeof f->kmid, &kmid) ||
      !r.Field(&clearance) || !r.Field(&keaPrivilege) || !r.CountedKey(&keaKey)) {
    PORT_SetError(SECERR_BAD_DER);
    return SEC_FAILURE;
  }
  // A blob that ends after the first part has one key for both uses: the DSS values default to the
  // KEA ones.
  unsigned char dssVersion = keaVersion;
  SECItem dssPrivilege = keaPrivilege, dssKey = keaKey;
  if (!r.AtEnd()) {
    if (!r.Byte(&dssVersion) || !r.Byte(&marker) || marker != kDssMarker || !r.Field(&dssPrivilege) ||
        !r.CountedKey(&dssKey)) {
      PORT_SetError(SECERR_BAD_DER);
      return SEC_FAILURE;
    }
  }
  // Works on a copy that starts from *f, so parameters already there are kept and a failed item
  // copy leaves *f unchanged.
  SECKEYFortezzaPublicKey out = *f;
  out.keaVersion = keaVersion;
  out.dssVersion = dssVersion;
  std::memcpy(out.kmid, kmid.data, sizeof out.kmid);
  if (SECITEM_CopyItem(arena, &out.clearance, &clearance) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &out.keaPrivilege, &keaPrivilege) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &out.dssPrivilege, &dssPrivilege) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &out.keaKey, &keaKey) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &out.dssKey, &dssKey) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  *f = out;
  return SEC_SUCCESS;
}

SECStatus CopyPQG(PLArenaPool* arena, SECKEYPQGParams* to, const SECKEYPQGParams& from) {
  to->arena = arena;
  if (SECITEM_CopyItem(arena, &to->prime, &from.prime) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &to->subPrime, &from.subPrime) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &to->base, &from.base) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Length of a number with one leading zero byte not counted.
unsigned NumberLen(const SECItem& item) {
  // A DER INTEGER gains a zero byte in front when its top bit is set, so a 1024-bit modulus can be
  // 129 bytes long and counts as 128.
  if (item.len > 0 && item.data != nullptr && item.data[0] == 0) return item.len - 1;
  return item.len;
}

}  // namespace

SECStatus SECKEY_DSADecodePQG(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* params) {
  if (pubk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (Empty(params)) {
    PORT_SetError(SECERR_BAD_KEY);
    return SEC_FAILURE;
  }
  // Decoded into a local first, so pubk keeps its old parameters if decoding fails.
  SECKEYPQGParams pqg{};
  // The first byte is the outer DER tag: 0xa1 and 0xa0 are the context-specific tags [1] and [0],
  // and anything else goes to the plain PQG template.
  switch (params->data[0]) {
    case 0xa1:
      if (DecodeInto(arena, &pqg, SECKEY_FortezzaPreParamTemplate, params) != SEC_SUCCESS) return SEC_FAILURE;
      break;
    case 0xa0: {
      SECKEYPQGDualParams dual{};
      if (DecodeInto(arena, &dual, SECKEY_FortezzaAltPreParamTemplate, params) != SEC_SUCCESS) return SEC_FAILURE;
      // The dual form carries separate KEA and DSS sets; a DSA key needs just the DSS one.
      pqg = dual.dssParams;
      break;
    }
    default:
      if (DecodeInto(arena, &pqg, SECKEY_PQGParamsTemplate, params) != SEC_SUCCESS) return SEC_FAILURE;
      break;
  }
  pqg.arena = arena;
  pubk->u.dsa.params = pqg;
  return SEC_SUCCESS;
}

// Absent parameters are a success here and leave the key's parameters as they were, whereas
// SECKEY_DSADecodePQG answers them with SECERR_BAD_KEY.
SECStatus SECKEY_FortezzaDecodePQGtoOld(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* params) {
  if (pubk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECKEYFortezzaPublicKey& f = pubk->u.fortezza;
  if (Empty(params)) return SEC_SUCCESS;  // inherited from the issuer later
  SECKEYPQGDualParams dual{};
  switch (params->data[0]) {
    case 0xa1:
      if (DecodeInto(arena, &dual.dssParams, SECKEY_FortezzaPreParamTemplate, params) != SEC_SUCCESS) {
        return SEC_FAILURE;
      }
      // A single set serves both halves. The struct copy shares the number buffers, which works
      // because both sets live in the same arena.
      dual.keaParams = dual.dssParams;
      break;
    case 0xa0:
      if (DecodeInto(arena, &dual, SECKEY_FortezzaAltPreParamTemplate, params) != SEC_SUCCESS) return SEC_FAILURE;
      break;
    default:
      if (DecodeInto(arena, &dual.dssParams, SECKEY_PQGParamsTemplate, params) != SEC_SUCCESS) return SEC_FAILURE;
      dual.keaParams = dual.dssParams;
      break;
  }
  dual.keaParams.arena = arena;
  dual.dssParams.arena = arena;
  f.keaParams = dual.keaParams;
  f.params = dual.dssParams;
  return SEC_SUCCESS;
}

SECStatus SECKEY_FortezzaDecodeCertKey(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* rawkey,
                                       const SECItem* params) {
  if (pubk == nullptr || rawkey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The key values are stored before the parameters are decoded, so after a failure pubk may be
  // half filled. seckey_ExtractPublicKey then drops the whole key.
  if (ParseMissiBlob(arena, &pubk->u.fortezza, *rawkey) != SEC_SUCCESS) return SEC_FAILURE;
  return SECKEY_FortezzaDecodePQGtoOld(arena, pubk, params);
}

SECKEYPublicKey* seckey_ExtractPublicKey(const CERTSubjectPublicKeyInfo* spki) {
  if (spki == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  PLArenaPool* arena = pool.get();
  auto* key = NewRecord<SECKEYPublicKey>(arena);
  if (key == nullptr) return nullptr;
  key->arena = arena;
  key->pkcs11Slot = nullptr;
  key->pkcs11ID = 0;

  // The templates and the blob parser want a length in bytes, while the key info counts bits.
  const SECItem keyBytes = BitStringBytes(spki->subjectPublicKey);
  const SECItem* params = &spki->algorithm.parameters;
  // Starts as failure, so the default case, which just sets the error, returns null.
  SECStatus rv = SEC_FAILURE;
  switch (SECOID_GetAlgorithmTag(&spki->algorithm)) {
    case OIDTAG_PKCS1_RSA_ENCRYPTION:
    case OIDTAG_X500_RSA_ENCRYPTION:
      key->keyType = rsaKey;
      rv = SEC_ASN1DecodeItem(arena, key, SECKEY_RSAPublicKeyTemplate, &keyBytes);
      break;
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS:
      key->keyType = fortezzaKey;
      rv = SECKEY_FortezzaDecodeCertKey(arena, key, &keyBytes, params);
      break;
    case OIDTAG_MISSI_KEA:
      key->keyType = keaKey;
      rv = SEC_ASN1DecodeItem(arena, key, SECKEY_KEAPublicKeyTemplate, &keyBytes);
      if (rv == SEC_SUCCESS) rv = DecodeInto(arena, &key->u.kea.params, SECKEY_KEAParamsTemplate, params);
      key->u.kea.params.arena = arena;
      break;
    case OIDTAG_MISSI_ALT_KEA:
      key->keyType = keaKey;
      // Under this tag the key bits are the public value itself and are copied as they are, while
      // the OIDTAG_MISSI_KEA case decodes them as DER.
      rv = SECITEM_CopyItem(arena, &key->u.kea.publicValue, &keyBytes);
      if (rv == SEC_SUCCESS) rv = DecodeInto(arena, &key->u.kea.params, SECKEY_KEAParamsTemplate, params);
      key->u.kea.params.arena = arena;
      break;
    case OIDTAG_ANSIX9_DSA_SIGNATURE:
      key->keyType = dsaKey;
      // The key bits hold just the public value. The PQG set sits in the algorithm identifier and
      // is decoded separately into the same key.
      rv = SEC_ASN1DecodeItem(arena, key, SECKEY_DSAPublicKeyTemplate, &keyBytes);
      if (rv == SEC_SUCCESS) rv = SECKEY_DSADecodePQG(arena, key, params);
      break;
    case OIDTAG_X942_DIFFIE_HELLMAN_KEY:
      key->keyType = dhKey;
      rv = SEC_ASN1DecodeItem(arena, key, SECKEY_DHPublicKeyTemplate, &keyBytes);
      if (rv == SEC_SUCCESS) rv = DecodeInto(arena, &key->u.dh.params, SECKEY_DHParamKeyTemplate, params);
      key->u.dh.params.arena = arena;
      break;
    default:
      PORT_SetError(SECERR_BAD_KEY);
      break;
  }
  if (rv != SEC_SUCCESS) return nullptr;
  // Passes the pool to the key, whose arena field lets the caller free it.
  pool.release();
  return key;
}

// Looks at the algorithm tag and not at the key bits, so a type other than nullKey does not
// promise that seckey_ExtractPublicKey will succeed. An unlisted tag gives nullKey with no error
// set here.
KeyType CERT_GetCertKeyType(const CERTSubjectPublicKeyInfo* spki) {
  if (spki == nullptr) return nullKey;
  switch (SECOID_GetAlgorithmTag(&spki->algorithm)) {
    case OIDTAG_PKCS1_RSA_ENCRYPTION:
    case OIDTAG_X500_RSA_ENCRYPTION:
      return rsaKey;
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS:
      return fortezzaKey;
    case OIDTAG_MISSI_KEA:
    case OIDTAG_MISSI_ALT_KEA:
      return keaKey;
    case OIDTAG_ANSIX9_DSA_SIGNATURE:
      return dsaKey;
    default:
      return nullKey;
  }
}

// The strength is in bytes, not bits: the modulus length for RSA, the public value length for DSA
// and DH.
unsigned SECKEY_PublicKeyStrength(const SECKEYPublicKey* pubk) {
  if (pubk == nullptr) return 0;
  switch (pubk->keyType) {
    case rsaKey:
      return NumberLen(pubk->u.rsa.modulus);
    case dsaKey:
      return NumberLen(pubk->u.dsa.publicValue);
    case dhKey:
      return NumberLen(pubk->u.dh.publicValue);
    case fortezzaKey: {
      // The larger of the two key lengths counts: 128 and 64 give 128. A leading zero byte is not
      // taken off here.
      const unsigned kea = pubk->u.fortezza.keaKey.len, dss = pubk->u.fortezza.dssKey.len;
      return kea > dss ? kea : dss;
    }
    default:
      return 0;
  }
}

SECStatus SECKEY_KEASetParams(SECKEYKEAParams* params, const SECKEYPublicKey* pubk) {
  if (params == nullptr || pubk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (pubk->keyType != keaKey) {
    // A card (Fortezza) key carries PQG parameters, not a parameter hash.
    PORT_SetError(SECERR_INVALID_KEY);
    return SEC_FAILURE;
  }
  // The hash is allocated from params->arena, so the caller sets that field before the call.
  return SECITEM_CopyItem(params->arena, &params->hash, &pubk->u.kea.params.hash);
}

SECKEYPublicKey* SECKEY_CopyPublicKey(const SECKEYPublicKey* pubk) {
  if (pubk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  PLArenaPool* arena = pool.get();
  auto* copy = NewRecord<SECKEYPublicKey>(arena);
  if (copy == nullptr) return nullptr;
  copy->arena = arena;
  copy->keyType = pubk->keyType;
  // The copy starts unbound from any token slot, even if the source is bound to one, so the two do
  // not share a token object.
  copy->pkcs11Slot = nullptr;
  copy->pkcs11ID = 0;
  SECStatus rv = SEC_SUCCESS;
  // A failed copy turns the later ones into no-ops, so the cases need few checks of their own and
  // rv is tested once after the switch.
  auto copyItem = [&](SECItem* to, const SECItem& from) {
    if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(arena, to, &from);
  };
  switch (pubk->keyType) {
    case rsaKey:
      copyItem(&copy->u.rsa.modulus, pubk->u.rsa.modulus);
      copyItem(&copy->u.rsa.publicExponent, pubk->u.rsa.publicExponent);
      break;
    case dsaKey:
      rv = CopyPQG(arena, &copy->u.dsa.params, pubk->u.dsa.params);
      copyItem(&copy->u.dsa.publicValue, pubk->u.dsa.publicValue);
      break;
    case dhKey:
      copy->u.dh.params.arena = arena;
      copyItem(&copy->u.dh.params.base, pubk->u.dh.params.base);
      copyItem(&copy->u.dh.params.prime, pubk->u.dh.params.prime);
      copyItem(&copy->u.dh.publicValue, pubk->u.dh.publicValue);
      break;
    case keaKey:
      copy->u.kea.params.arena = arena;
      copyItem(&copy->u.kea.params.hash, pubk->u.kea.params.hash);
      copyItem(&copy->u.kea.publicValue, pubk->u.kea.publicValue);
      break;
    case fortezzaKey: {
      const SECKEYFortezzaPublicKey& f = pubk->u.fortezza;
      SECKEYFortezzaPublicKey& c = copy->u.fortezza;
      c.keaVersion = f.keaVersion;
      c.dssVersion = f.dssVersion;
      std::memcpy(c.kmid, f.kmid, sizeof c.kmid);
      copyItem(&c.clearance, f.clearance);
      copyItem(&c.keaPrivilege, f.keaPrivilege);
      copyItem(&c.dssPrivilege, f.dssPrivilege);
      copyItem(&c.keaKey, f.keaKey);
      copyItem(&c.dssKey, f.dssKey);
      // CopyPQG does not look at rv, so this test keeps an earlier failure from being overwritten
      // by a later success.
      if (rv == SEC_SUCCESS) rv = CopyPQG(arena, &c.params, f.params);
      if (rv == SEC_SUCCESS) rv = CopyPQG(arena, &c.keaParams, f.keaParams);
      break;
    }
    case nullKey:
      break;
    default:
      PORT_SetError(SECERR_BAD_KEY);
      rv = SEC_FAILURE;
      break;
  }
  if (rv != SEC_SUCCESS) return nullptr;
  pool.release();
  return copy;
}
