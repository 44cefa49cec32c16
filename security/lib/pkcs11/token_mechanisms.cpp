// The built-in token's mechanism table: what C_GetMechanismList and
// C_GetMechanismInfo answer. The client layer reads it to choose which slot
// does which mechanism; the operations accept their own fixed sets (only
// the RSA key-pair generator reads its row, for the sizes it offers).
//
// Sizes: the RSA, DSA and Diffie-Hellman rows and the password-based rows
// count bits, as the standard gives them and as outside clients read them
// (they refuse a key above the maximum: an RSA maximum of 256, in bytes,
// made every RSA key above 256 bits unusable there). The other rows
// count bytes, as this token has always reported them and as the client
// layer's symmetric key generation reads them (PK11_GetBestKeyLength).
// The flags are reported as they stand, including those that do not
// describe what the token does with the mechanism (the concatenate and XOR
// derivations carry "generate", the two SSL 3.0 MACs and the MD2 and MD5
// password-based mechanisms "derive"): callers choose tokens by these
// answers, so they are part of the interface.
//
// The key-pair rows are also the rule for the keys the token takes
// (pk11_CheckKeySize): an RSA, DSA or Diffie-Hellman key whose size lies
// outside its row is refused wherever it would enter the token, so that
// the table says exactly which keys it holds and uses.
#include <cstddef>

#include "security/lib/crypto/dsa.h"
#include "security/lib/pkcs11/token_internal.h"

namespace {

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKeySize;
  CK_ULONG maxKeySize;
  CK_FLAGS flags;
  bool privKeySlot;  // slot 2, the key and certificate token, offers it too
};

constexpr CK_FLAGS kKeyPair = CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                          CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kDigest = CKF_DIGEST;
constexpr CK_FLAGS kGenerate = CKF_GENERATE;
constexpr CK_FLAGS kDerive = CKF_DERIVE;

constexpr MechanismRow mechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 128, 2048, kKeyPair, true},
    {CKM_RSA_PKCS, 128, 2048, kRsa, true},
    {CKM_RSA_X_509, 128, 2048, kRsa, true},
    {CKM_MD2_RSA_PKCS, 128, 2048, kSignVerify, true},
    {CKM_MD5_RSA_PKCS, 128, 2048, kSignVerify, true},
    {CKM_SHA1_RSA_PKCS, 128, 2048, kSignVerify, true},
    {CKM_DSA_KEY_PAIR_GEN, 512, 1024, kKeyPair, true},
    {CKM_DSA, 512, 1024, kSignVerify, true},
    {CKM_DSA_SHA1, 512, 1024, kSignVerify, true},
    {CKM_DH_PKCS_KEY_PAIR_GEN, 256, 2048, kKeyPair, true},
    {CKM_DH_PKCS_DERIVE, 256, 2048, kDerive, true},
    {CKM_RC2_KEY_GEN, 1, 128, kGenerate, false},
    {CKM_RC2_ECB, 1, 128, kCipher, false},
    {CKM_RC2_CBC, 1, 128, kCipher, false},
    {CKM_RC2_MAC, 1, 128, kSignVerify, false},
    {CKM_RC2_MAC_GENERAL, 1, 128, kSignVerify, false},
    {CKM_RC2_CBC_PAD, 1, 128, kCipher, false},
    {CKM_RC4_KEY_GEN, 1, 256, kGenerate, false},
    {CKM_RC4, 1, 256, kCipher, false},
    {CKM_DES_KEY_GEN, 8, 8, kGenerate, false},
    {CKM_DES_ECB, 8, 8, kCipher, false},
    {CKM_DES_CBC, 8, 8, kCipher, false},
    {CKM_DES_MAC, 8, 8, kSignVerify, false},
    {CKM_DES_MAC_GENERAL, 8, 8, kSignVerify, false},
    {CKM_DES_CBC_PAD, 8, 8, kCipher, false},
    {CKM_DES2_KEY_GEN, 24, 24, kGenerate, false},
    {CKM_DES3_KEY_GEN, 24, 24, kGenerate, false},
    {CKM_DES3_ECB, 24, 24, kCipher, false},
    {CKM_DES3_CBC, 24, 24, kCipher, false},
    {CKM_DES3_MAC, 24, 24, kSignVerify, false},
    {CKM_DES3_MAC_GENERAL, 24, 24, kSignVerify, false},
    {CKM_DES3_CBC_PAD, 24, 24, kCipher, false},
    {CKM_CDMF_KEY_GEN, 8, 8, kGenerate, false},
    {CKM_CDMF_ECB, 8, 8, kCipher, false},
    {CKM_CDMF_CBC, 8, 8, kCipher, false},
    {CKM_CDMF_MAC, 8, 8, kSignVerify, false},
    {CKM_CDMF_MAC_GENERAL, 8, 8, kSignVerify, false},
    {CKM_CDMF_CBC_PAD, 8, 8, kCipher, false},
    {CKM_MD2, 0, 0, kDigest, false},
    {CKM_MD2_HMAC, 1, 128, kSignVerify, false},
    {CKM_MD2_HMAC_GENERAL, 1, 128, kSignVerify, false},
    {CKM_MD5, 0, 0, kDigest, false},
    {CKM_MD5_HMAC, 1, 128, kSignVerify, false},
    {CKM_MD5_HMAC_GENERAL, 1, 128, kSignVerify, false},
    {CKM_SHA_1, 0, 0, kDigest, false},
    {CKM_SHA_1_HMAC, 1, 128, kSignVerify, false},
    {CKM_SHA_1_HMAC_GENERAL, 1, 128, kSignVerify, false},
    {CKM_RC5_KEY_GEN, 1, 255, kGenerate, false},
    {CKM_RC5_ECB, 1, 255, kCipher, false},
    {CKM_RC5_CBC, 1, 255, kCipher, false},
    {CKM_RC5_MAC, 1, 255, kSignVerify, false},
    {CKM_RC5_MAC_GENERAL, 1, 255, kSignVerify, false},
    {CKM_RC5_CBC_PAD, 1, 255, kCipher, false},
    {CKM_GENERIC_SECRET_KEY_GEN, 1, 256, kGenerate, false},
    {CKM_CONCATENATE_BASE_AND_KEY, 1, 256, kGenerate, false},
    {CKM_CONCATENATE_BASE_AND_DATA, 1, 256, kGenerate, false},
    {CKM_CONCATENATE_DATA_AND_BASE, 1, 256, kGenerate, false},
    {CKM_XOR_BASE_AND_DATA, 1, 256, kGenerate, false},
    {CKM_EXTRACT_KEY_FROM_KEY, 1, 256, kDerive, false},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, kGenerate, false},
    {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, kDerive, false},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, kDerive, false},
    {CKM_SSL3_MD5_MAC, 0, 16, kDerive, false},
    {CKM_SSL3_SHA1_MAC, 0, 20, kDerive, false},
    {CKM_MD5_KEY_DERIVATION, 0, 16, kDerive, false},
    {CKM_MD2_KEY_DERIVATION, 0, 16, kDerive, false},
    {CKM_SHA1_KEY_DERIVATION, 0, 20, kDerive, false},
    {CKM_VENDOR_TLS_MASTER_KEY_DERIVE, 48, 48, kDerive, false},
    {CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, 48, 48, kDerive, false},
    {CKM_PBE_MD2_DES_CBC, 64, 64, kDerive, true},
    {CKM_PBE_MD5_DES_CBC, 64, 64, kDerive, true},
    {CKM_VENDOR_PBE_SHA1_DES_CBC, 64, 64, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC, 192, 192, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_LEGACY_TRIPLE_DES_CBC, 192, 192, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_40_BIT_RC2_CBC, 40, 40, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_128_BIT_RC2_CBC, 128, 128, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_40_BIT_RC4, 40, 40, kGenerate, true},
    {CKM_VENDOR_PBE_SHA1_128_BIT_RC4, 128, 128, kGenerate, true},
    {CKM_PBE_SHA1_DES3_EDE_CBC, 192, 192, kGenerate, true},
    {CKM_PBE_SHA1_DES2_EDE_CBC, 192, 192, kGenerate, true},
    {CKM_PBE_SHA1_RC2_40_CBC, 40, 40, kGenerate, true},
    {CKM_PBE_SHA1_RC2_128_CBC, 128, 128, kGenerate, true},
    {CKM_PBE_SHA1_RC4_40, 40, 40, kGenerate, true},
    {CKM_PBE_SHA1_RC4_128, 128, 128, kGenerate, true},
};

constexpr CK_ULONG mechanismCount = sizeof mechanisms / sizeof mechanisms[0];
static_assert(mechanismCount == 84);

constexpr CK_ULONG CountPrivKeySlotRows() {
  CK_ULONG n = 0;
  for (const MechanismRow& row : mechanisms) n += row.privKeySlot ? 1 : 0;
  return n;
}
static_assert(CountPrivKeySlotRows() == 26);

// The number of bits of an unsigned big-endian number (leading zero bytes
// and bits not counted).
size_t BitLength(const unsigned char* p, size_t n) {
  size_t skip = 0;
  while (skip < n && p[skip] == 0) ++skip;
  if (skip == n) return 0;
  size_t bits = 8 * (n - skip - 1);
  for (unsigned char b = p[skip]; b != 0; b >>= 1) ++bits;
  return bits;
}

}  // namespace

namespace ks::pkcs11 {

CK_RV pk11_CheckKeySize(CK_KEY_TYPE keyType, const unsigned char* value, size_t len, const unsigned char* subprime,
                        size_t subprimeLen) {
  CK_MECHANISM_TYPE generator;
  switch (keyType) {
    case CKK_RSA:
      generator = CKM_RSA_PKCS_KEY_PAIR_GEN;
      break;
    case CKK_DSA: {
      // Its DSA is the one with SHA-1: a subprime of 160 bits, no other.
      const size_t q = BitLength(subprime, subprimeLen);
      if (q == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (q != 8 * DSA_SUBPRIME_LEN) return CKR_KEY_SIZE_RANGE;
      generator = CKM_DSA_KEY_PAIR_GEN;
      break;
    }
    case CKK_DH:
      generator = CKM_DH_PKCS_KEY_PAIR_GEN;
      break;
    default:
      return CKR_OK;
  }
  const size_t bits = BitLength(value, len);
  if (bits == 0) return CKR_ATTRIBUTE_VALUE_INVALID;  // no number at all, not a size
  for (const MechanismRow& row : mechanisms) {
    if (row.type == generator) return bits >= row.minKeySize && bits <= row.maxKeySize ? CKR_OK : CKR_KEY_SIZE_RANGE;
  }
  return CKR_KEY_SIZE_RANGE;
}

}  // namespace ks::pkcs11

extern "C" CK_RV KSC_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  if (slotID != ks::pkcs11::kGenericSlotID && slotID != ks::pkcs11::kPrivKeySlotID) return CKR_SLOT_ID_INVALID;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const bool privOnly = slotID == ks::pkcs11::kPrivKeySlotID;
  const CK_ULONG count = privOnly ? CountPrivKeySlotRows() : mechanismCount;
  if (pMechanismList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  // Nothing is written into a list that is too small.
  if (*pulCount < count) {
    *pulCount = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_ULONG n = 0;
  for (const MechanismRow& row : mechanisms) {
    if (!privOnly || row.privKeySlot) pMechanismList[n++] = row.type;
  }
  *pulCount = n;
  return CKR_OK;
}

extern "C" CK_RV KSC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (slotID != ks::pkcs11::kGenericSlotID && slotID != ks::pkcs11::kPrivKeySlotID) return CKR_SLOT_ID_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  for (const MechanismRow& row : mechanisms) {
    if (row.type != type) continue;
    if (slotID == ks::pkcs11::kPrivKeySlotID && !row.privKeySlot) return CKR_MECHANISM_INVALID;
    pInfo->ulMinKeySize = row.minKeySize;
    pInfo->ulMaxKeySize = row.maxKeySize;
    pInfo->flags = row.flags;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}
