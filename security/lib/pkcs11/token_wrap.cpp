// Wrapping and unwrapping of secret keys and of RSA and DSA private keys
// (as PKCS #8 PrivateKeyInfo) by the built-in token: a key leaves the token
// only encrypted under another key, and only when it allows it
// (CKA_EXTRACTABLE). The LYNKS form is 8 bytes of
// DES-ECB-encrypted key and a 2-byte checksum.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/item.h"

namespace ks::pkcs11 {
namespace {

constexpr CK_ULONG kMaxSecretKeyLen = 256;
constexpr CK_ULONG kLynksLen = 10;

// What a wrap needs to know of the key, read under its attribute lock.
struct KeyFacts {
  bool isPrivate = false;
  bool extractable = true;
  bool hasValue = false;
};

KeyFacts ReadFacts(InternalTokenObject* obj, Wiped* value) {
  KeyFacts f;
  PR_Lock(obj->attributeLock);
  f.isPrivate = IsTrue(obj, CKA_PRIVATE);
  f.extractable = !HasAttribute(obj, CKA_EXTRACTABLE) || IsTrue(obj, CKA_EXTRACTABLE);
  if (InternalTokenAttribute* a = FindAttribute(obj, CKA_VALUE); a != nullptr) {
    f.hasValue = true;
    const auto* p = static_cast<const unsigned char*>(a->attrib.pValue);
    value->v.assign(p, p + a->attrib.ulValueLen);
  }
  PR_Unlock(obj->attributeLock);
  return f;
}

// The LYNKS checksum of an 8-byte key V under the wrapping key K: C1 =
// DES-ECB_K(V); C2 = DES-ECB_K(C1[2..7] || s2), s2 the second running sum
// of V's bytes (16 bits, big-endian); the checksum is C2[6..7].
CK_RV LynksChecksum(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, const unsigned char* v,
                    unsigned char sum[2]) {
  uint16_t s1 = 0, s2 = 0;
  for (int i = 0; i < 8; ++i) {
    s1 = static_cast<uint16_t>(s1 + v[i]);
    s2 = static_cast<uint16_t>(s2 + s1);
  }
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  Wiped c1, c2;
  if (CK_RV rv = pk11_WrapCrypt(h, &ecb, hKey, true, usage, v, 8, &c1.v); rv != CKR_OK) return rv;
  if (c1.v.size() != 8) return CKR_DEVICE_ERROR;
  unsigned char block[8];
  std::memcpy(block, c1.v.data() + 2, 6);
  block[6] = static_cast<unsigned char>(s2 >> 8);
  block[7] = static_cast<unsigned char>(s2 & 0xff);
  CK_RV rv = pk11_WrapCrypt(h, &ecb, hKey, true, usage, block, 8, &c2.v);
  explicit_bzero(block, sizeof block);
  if (rv != CKR_OK) return rv;
  if (c2.v.size() != 8) return CKR_DEVICE_ERROR;
  sum[0] = c2.v[6];
  sum[1] = c2.v[7];
  return CKR_OK;
}

// The PrivateKeyInfo DER of a private-key object, into *der.
CK_RV PackagePrivateKey(InternalTokenObject* obj, Wiped* der) {
  const std::shared_ptr<SECKEYLowPrivateKey> key = pk11_GetPrivKey(obj);
  if (key == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  SECItem* item = nullptr;
  if (key->keyType == rsaKey || key->keyType == dsaKey) item = seckey_EncodePrivateKeyInfo(key.get());
  if (item == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  der->v.assign(item->data, item->data + item->len);
  SECITEM_ZfreeItem(item, PR_TRUE);
  return CKR_OK;
}

// The attributes of an unwrapped private key from its PrivateKeyInfo.
CK_RV UnpackPrivateKey(InternalTokenObject* obj, const Wiped& plain) {
  SECItem der{0, const_cast<unsigned char*>(plain.v.data()), static_cast<unsigned>(plain.v.size())};
  SECKEYLowPrivateKey* key = seckey_DecodePrivateKeyInfo(&der);
  if (key == nullptr) return CKR_WRAPPED_KEY_INVALID;
  CK_RV rv = CKR_OK;
  if (key->keyType == rsaKey) {
    const CK_KEY_TYPE kt = CKK_RSA;
    const SECKEYLowRSAPrivateKey& r = key->u.rsa;
    DeleteAttribute(obj, CKA_VENDOR_KEYDB_INDEX);  // the private-key rules set it from the modulus
    rv = pk11_forceAttribute(obj, CKA_KEY_TYPE, &kt, sizeof kt);
    for (CK_ATTRIBUTE_TYPE t : {CKA_UNWRAP, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER}) {
      if (rv == CKR_OK) rv = DefaultBool(obj, t, true);
    }
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_MODULUS, r.modulus);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PUBLIC_EXPONENT, r.publicExponent);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIVATE_EXPONENT, r.privateExponent);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIME_1, r.prime1);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIME_2, r.prime2);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_EXPONENT_1, r.exponent1);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_EXPONENT_2, r.exponent2);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_COEFFICIENT, r.coefficient);
  } else if (key->keyType == dsaKey) {
    const CK_KEY_TYPE kt = CKK_DSA;
    const SECKEYLowDSAPrivateKey& d = key->u.dsa;
    // The public value is not in the PrivateKeyInfo: the caller names it.
    if (!HasAttribute(obj, CKA_VENDOR_KEYDB_INDEX)) rv = CKR_TEMPLATE_INCOMPLETE;
    if (rv == CKR_OK) rv = pk11_forceAttribute(obj, CKA_KEY_TYPE, &kt, sizeof kt);
    for (CK_ATTRIBUTE_TYPE t : {CKA_SIGN, CKA_SIGN_RECOVER}) {
      if (rv == CKR_OK) rv = DefaultBool(obj, t, true);
    }
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIME, d.params.prime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_SUBPRIME, d.params.subPrime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_BASE, d.params.base);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_VALUE, d.privateValue);
  } else {
    rv = CKR_WRAPPED_KEY_INVALID;
  }
  SECKEY_LowDestroyPrivateKey(key);
  return rv;
}

}  // namespace
}  // namespace ks::pkcs11

using namespace ks::pkcs11;

extern "C" CK_RV KSC_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                             CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  ObjRef key(s->slot, hKey);
  if (!key) return CKR_KEY_HANDLE_INVALID;
  Wiped value;
  const KeyFacts facts = ReadFacts(key.get(), &value);
  if (facts.isPrivate && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  if (key->objclass != CKO_SECRET_KEY && key->objclass != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  // A key that may not leave the token does not leave it encrypted either.
  if (!facts.extractable) return CKR_KEY_UNEXTRACTABLE;

  Wiped wrapped;
  if (key->objclass == CKO_PRIVATE_KEY) {
    Wiped der;
    if (CK_RV rv = PackagePrivateKey(key.get(), &der); rv != CKR_OK) return rv;
    if (CK_RV rv = pk11_WrapCrypt(hSession, pMechanism, hWrappingKey, true, CKA_WRAP, der.v.data(), der.v.size(),
                                  &wrapped.v);
        rv != CKR_OK) {
      return rv;
    }
  } else if (!facts.hasValue) {
    return CKR_KEY_TYPE_INCONSISTENT;
  } else if (pMechanism->mechanism == CKM_KEY_WRAP_LYNKS) {
    if (value.v.size() != 8) return CKR_WRAPPED_KEY_LEN_RANGE;
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    if (CK_RV rv = pk11_WrapCrypt(hSession, &ecb, hWrappingKey, true, CKA_WRAP, value.v.data(), 8, &wrapped.v);
        rv != CKR_OK) {
      return rv;
    }
    unsigned char sum[2];
    if (CK_RV rv = LynksChecksum(hSession, hWrappingKey, CKA_WRAP, value.v.data(), sum); rv != CKR_OK) return rv;
    wrapped.v.push_back(sum[0]);
    wrapped.v.push_back(sum[1]);
  } else if (CK_RV rv = pk11_WrapCrypt(hSession, pMechanism, hWrappingKey, true, CKA_WRAP, value.v.data(),
                                       value.v.size(), &wrapped.v);
             rv != CKR_OK) {
    return rv;
  }
  // The two-call convention: a null buffer asks for the length, a short
  // one gets CKR_BUFFER_TOO_SMALL with it (never a partial result).
  const CK_ULONG needed = wrapped.v.size();
  if (pWrappedKey == nullptr) {
    *pulWrappedKeyLen = needed;
    return CKR_OK;
  }
  if (*pulWrappedKeyLen < needed) {
    *pulWrappedKeyLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pWrappedKey, wrapped.v.data(), needed);
  *pulWrappedKeyLen = needed;
  return CKR_OK;
}

extern "C" CK_RV KSC_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pMechanism == nullptr || phKey == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (CK_RV rv = CheckTemplate(pTemplate, ulAttributeCount); rv != CKR_OK) return rv;
  CK_ULONG requested = 0;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  bool hasKeyType = false;
  InternalTokenObject* obj = NewObject(s->slot);
  if (obj == nullptr) return CKR_HOST_MEMORY;
  auto fail = [&](CK_RV rv) {
    FreeObject(obj);
    return rv;
  };
  for (CK_ULONG i = 0; i < ulAttributeCount; ++i) {
    const CK_ATTRIBUTE& t = pTemplate[i];
    if (t.type == CKA_VALUE_LEN) {
      std::memcpy(&requested, t.pValue, sizeof requested);
      continue;
    }
    if (t.type == CKA_VALUE) continue;  // the token sets it
    if (t.type == CKA_CLASS) std::memcpy(&cls, t.pValue, sizeof cls);
    if (t.type == CKA_KEY_TYPE) hasKeyType = true;
    if (AddAttribute(obj, t.type, t.pValue, t.ulValueLen) != CKR_OK) return fail(CKR_HOST_MEMORY);
  }
  if (cls != CKO_SECRET_KEY && cls != CKO_PRIVATE_KEY) return fail(CKR_TEMPLATE_INCONSISTENT);
  if (pk11_defaultAttribute(obj, CKA_CLASS, &cls, sizeof cls) != CKR_OK) return fail(CKR_HOST_MEMORY);

  const bool lynks = pMechanism->mechanism == CKM_KEY_WRAP_LYNKS;
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  CK_ULONG cipherLen = ulWrappedKeyLen;
  if (lynks) {
    if (ulWrappedKeyLen != kLynksLen) return fail(CKR_WRAPPED_KEY_LEN_RANGE);
    cipherLen -= 2;  // the checksum is not decrypted
  }
  Wiped plain;
  if (CK_RV rv = pk11_WrapCrypt(hSession, lynks ? &ecb : pMechanism, hUnwrappingKey, false, CKA_UNWRAP, pWrappedKey,
                                cipherLen, &plain.v);
      rv != CKR_OK) {
    return fail(rv);
  }
  if (cls == CKO_PRIVATE_KEY) {
    if (lynks) return fail(CKR_MECHANISM_INVALID);
    if (CK_RV rv = UnpackPrivateKey(obj, plain); rv != CKR_OK) return fail(rv);
    if (CK_RV rv = pk11_handleObject(s.get(), obj, nullptr); rv != CKR_OK) return fail(rv);
    *phKey = obj->handle;
    return CKR_OK;
  }
  if (!hasKeyType) return fail(CKR_TEMPLATE_INCOMPLETE);
  if (lynks) {
    unsigned char sum[2];
    if (plain.v.size() != 8) return fail(CKR_WRAPPED_KEY_INVALID);
    if (CK_RV rv = LynksChecksum(hSession, hUnwrappingKey, CKA_UNWRAP, plain.v.data(), sum); rv != CKR_OK) {
      return fail(rv);
    }
    if (!PORT_SameBytes(sum, pWrappedKey + 8, 2)) return fail(CKR_WRAPPED_KEY_INVALID);
  }
  CK_ULONG length = requested != 0 ? requested : plain.v.size();
  CK_ULONG keyType = 0;
  (void)ReadUlong(obj, CKA_KEY_TYPE, &keyType);
  // A type of fixed size takes its size from the decrypted data (cut to
  // it, as the block cipher mechanisms unwrap); a template asking for
  // another size, or data too short for the type, is refused here.
  if (const std::vector<CK_ULONG> sizes = pk11_FixedKeyLengths(keyType); !sizes.empty()) {
    if (requested != 0 && std::find(sizes.begin(), sizes.end(), requested) == sizes.end()) {
      return fail(CKR_TEMPLATE_INCONSISTENT);
    }
    if (requested == 0) {
      const auto fits = std::find_if(sizes.begin(), sizes.end(), [&](CK_ULONG n) { return n <= plain.v.size(); });
      if (fits == sizes.end()) return fail(CKR_WRAPPED_KEY_LEN_RANGE);
      length = *fits;
    }
  }
  if (length > kMaxSecretKeyLen || length > plain.v.size()) return fail(CKR_TEMPLATE_INCONSISTENT);
  if (pk11_forceAttribute(obj, CKA_VALUE, plain.v.data(), length) != CKR_OK) return fail(CKR_HOST_MEMORY);
  if (CK_RV rv = pk11_handleObject(s.get(), obj, nullptr); rv != CKR_OK) return fail(rv);
  *phKey = obj->handle;
  return CKR_OK;
}
