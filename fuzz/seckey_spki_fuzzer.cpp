// Subject public key infos from outside (certificates, key requests): the
// input decoded as one and its key extracted under every algorithm the key
// layer knows, whatever algorithm the input names; the parameters read in
// every parameter form; the results copied, measured and encoded again.
#include <cstddef>
#include <cstdint>

#include "security/lib/key/key_records.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/item.h"

namespace {

const SECOidTag kTags[] = {
    OIDTAG_PKCS1_RSA_ENCRYPTION, OIDTAG_X500_RSA_ENCRYPTION, OIDTAG_MISSI_KEA_DSS_OLD, OIDTAG_MISSI_DSS_OLD,
    OIDTAG_MISSI_KEA_DSS,        OIDTAG_MISSI_DSS,           OIDTAG_MISSI_KEA,         OIDTAG_MISSI_ALT_KEA,
    OIDTAG_ANSIX9_DSA_SIGNATURE, OIDTAG_X942_DIFFIE_HELLMAN_KEY,
};

void Exercise(const CERTSubjectPublicKeyInfo* spki) {
  SECKEYPublicKey* key = seckey_ExtractPublicKey(spki);
  (void)CERT_GetCertKeyType(spki);
  if (key == nullptr) return;
  (void)SECKEY_PublicKeyStrength(key);
  SECKEYKEAParams hash{key->arena, {}};
  (void)SECKEY_KEASetParams(&hash, key);
  SECKEYPublicKey* copy = SECKEY_CopyPublicKey(key);
  if (copy != nullptr) {
    CERTSubjectPublicKeyInfo* again = SECKEY_CreateSubjectPublicKeyInfo(copy);
    if (again != nullptr) {
      SECItem* der = SEC_ASN1EncodeItem(nullptr, nullptr, again, CERT_SubjectPublicKeyInfoTemplate);
      if (der != nullptr) SECITEM_FreeItem(der, PR_TRUE);
      SECKEY_DestroySubjectPublicKeyInfo(again);
    }
    PORT_FreeArena(copy->arena, PR_FALSE);
  }
  PORT_FreeArena(key->arena, PR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SECItem input{0, const_cast<uint8_t*>(data), static_cast<unsigned int>(size)};

  // The input as a whole subject public key info.
  CERTSubjectPublicKeyInfo* spki = SECKEY_DecodeDERSubjectPublicKeyInfo(&input);
  if (spki != nullptr) {
    Exercise(spki);
    for (SECOidTag tag : kTags) {
      CERTSubjectPublicKeyInfo other{};
      if (SECKEY_CopySubjectPublicKeyInfo(spki->arena, &other, spki) != SEC_SUCCESS) break;
      if (SECOID_SetAlgorithmID(spki->arena, &other.algorithm, tag, &spki->algorithm.parameters) != SEC_SUCCESS) {
        break;
      }
      Exercise(&other);
    }
    SECKEY_DestroySubjectPublicKeyInfo(spki);
  }

  // The input as key bytes and as parameters of every form.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return 0;
  SECKEYPublicKey key{};
  (void)SECKEY_DSADecodePQG(arena, &key, &input);
  (void)SECKEY_FortezzaDecodePQGtoOld(arena, &key, &input);
  (void)SECKEY_FortezzaDecodeCertKey(arena, &key, &input, nullptr);
  for (SECOidTag tag : kTags) {
    if (size > UINT32_MAX / 8) break;
    CERTSubjectPublicKeyInfo raw{};
    if (SECOID_SetAlgorithmID(arena, &raw.algorithm, tag, &input) != SEC_SUCCESS) break;
    raw.subjectPublicKey = SECItem{0, const_cast<uint8_t*>(data), static_cast<unsigned int>(size) * 8u};
    Exercise(&raw);
  }
  PORT_FreeArena(arena, PR_FALSE);

  SECKEYPublicKey* rsa = SECKEY_DecodeDERPublicKey(&input);
  if (rsa != nullptr) PORT_FreeArena(rsa->arena, PR_FALSE);
  return 0;
}
