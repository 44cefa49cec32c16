// PKCS #8 records from outside (key files, the key database): the input
// decoded as PrivateKeyInfo and EncryptedPrivateKeyInfo, copied onto the heap
// and destroyed; the private key inside (and the input itself) decoded with
// the RSA, DSA key-database and DSA export templates.
#include <cstddef>
#include <cstdint>

#include "security/lib/key/key_records.h"
#include "security/lib/util/asn1.h"

namespace {

void DecodePrivateKey(const SECItem* der) {
  for (const SEC_ASN1Template* t :
       {SECKEY_RSAPrivateKeyTemplate, SECKEY_DSAPrivateKeyTemplate, SECKEY_DSAPrivateKeyExportTemplate}) {
    PLArenaPool* arena = PORT_NewArena(2048);
    if (arena == nullptr) return;
    auto* key = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPrivateKey)));
    if (key == nullptr) {
      PORT_FreeArena(arena, PR_TRUE);
      return;
    }
    key->arena = arena;
    key->keyType = t == SECKEY_RSAPrivateKeyTemplate ? rsaKey : dsaKey;
    if (SEC_ASN1DecodeItem(arena, key, t, der) == SEC_SUCCESS) {
      SECKEYLowPrivateKey* copy = SECKEY_CopyLowPrivateKey(key);
      SECKEY_LowDestroyPrivateKey(copy);
      SECKEYLowPublicKey* pub = SECKEY_LowConvertToPublicKey(key);
      (void)SECKEY_LowPublicModulusLen(pub);
      SECKEY_LowDestroyPublicKey(pub);
    }
    SECKEY_LowDestroyPrivateKey(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SECItem input{0, const_cast<uint8_t*>(data), static_cast<unsigned int>(size)};

  // PrivateKeyInfo in a pool, copied into another pool and onto the heap.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return 0;
  auto* info = static_cast<SECKEYPrivateKeyInfo*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPrivateKeyInfo)));
  if (info != nullptr) {
    info->arena = arena;
    if (SEC_ASN1DecodeItem(arena, info, SECKEY_PrivateKeyInfoTemplate, &input) == SEC_SUCCESS) {
      DecodePrivateKey(&info->privateKey);
      SECKEYPrivateKeyInfo heapCopy{};
      (void)SECKEY_CopyPrivateKeyInfo(nullptr, &heapCopy, info);
      SECKEY_DestroyPrivateKeyInfo(&heapCopy, PR_FALSE);
    }
    SECKEY_DestroyPrivateKeyInfo(info, PR_TRUE);
  } else {
    PORT_FreeArena(arena, PR_TRUE);
  }

  // EncryptedPrivateKeyInfo.
  arena = PORT_NewArena(2048);
  if (arena == nullptr) return 0;
  auto* epki =
      static_cast<SECKEYEncryptedPrivateKeyInfo*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYEncryptedPrivateKeyInfo)));
  if (epki != nullptr) {
    epki->arena = arena;
    if (SEC_ASN1DecodeItem(arena, epki, SECKEY_EncryptedPrivateKeyInfoTemplate, &input) == SEC_SUCCESS) {
      SECKEYEncryptedPrivateKeyInfo heapCopy{};
      (void)SECKEY_CopyEncryptedPrivateKeyInfo(nullptr, &heapCopy, epki);
      SECKEY_DestroyEncryptedPrivateKeyInfo(&heapCopy, PR_FALSE);
    }
    SECKEY_DestroyEncryptedPrivateKeyInfo(epki, PR_TRUE);
  } else {
    PORT_FreeArena(arena, PR_TRUE);
  }

  DecodePrivateKey(&input);
  return 0;
}
