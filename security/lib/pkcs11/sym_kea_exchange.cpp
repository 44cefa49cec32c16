// The KEA leg of moving a key between two card tokens: a pair of user KEA
// certificates with the same domain parameters, one on each token, gives
// each side a wrapping key agreed with the other's certificate; the key is
// wrapped on its own token and unwrapped on the target.
#include <cstring>

#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"

namespace {

// randomA of both agreements: any bytes give the two sides the same
// wrapping key; fresh ones make each exchange's key its own.
constexpr int kRandomLen = 128;
// A wrapped card key: 10 bytes of key and 2 of check.
constexpr unsigned kWrappedLen = 12;

}  // namespace

PK11SymKey* pk11_KEAKeyExchange(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                                PK11SymKey* symKey) {
  // Only the card's own cipher keys travel this way.
  const PK11CertOps* ops = PK11_GetCertOps();
  if (type != CKM_SKIPJACK_CBC64 || slot == nullptr || symKey == nullptr || ops == nullptr ||
      ops->keaMatchedKeys == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  PK11SlotInfo* source = symKey->slot;
  SECKEYPublicKey* sourcePub = nullptr;
  SECKEYPublicKey* targetPub = nullptr;
  SECKEYPrivateKey* sourcePriv = nullptr;
  SECKEYPrivateKey* targetPriv = nullptr;
  if (ops->keaMatchedKeys(source, slot, symKey->pinArg, &sourcePub, &sourcePriv, &targetPub, &targetPriv) !=
      SEC_SUCCESS) {
    return nullptr;
  }
  PK11SymKey* newKey = nullptr;
  unsigned char randomA[kRandomLen];
  if (PK11_GenerateRandom(randomA, kRandomLen) == SEC_SUCCESS) {
    SECItem ra{0, randomA, kRandomLen};
    // The source derives with the target's public key, the target with the
    // source's: both get the same wrapping key.
    PK11SymKey* sourceWrap = PK11_PubDerive(sourcePriv, targetPub, PR_TRUE, &ra, nullptr, CKM_KEA_KEY_DERIVE,
                                            CKM_SKIPJACK_WRAP, CKA_WRAP, 0, symKey->pinArg);
    PK11SymKey* targetWrap = sourceWrap == nullptr ? nullptr
                                                   : PK11_PubDerive(targetPriv, sourcePub, PR_FALSE, &ra, nullptr,
                                                                    CKM_KEA_KEY_DERIVE, CKM_SKIPJACK_WRAP, CKA_WRAP,
                                                                    0, symKey->pinArg);
    if (sourceWrap != nullptr && targetWrap != nullptr) {
      if (sourceWrap->slot != source) {
        PORT_SetError(SECERR_NO_MODULE);
      } else {
        unsigned char buffer[kWrappedLen];
        SECItem wrapped{0, buffer, kWrappedLen};
        if (PK11_WrapSymKey(CKM_SKIPJACK_WRAP, nullptr, sourceWrap, symKey, &wrapped) == SEC_SUCCESS) {
          newKey = PK11_UnwrapSymKey(targetWrap, CKM_SKIPJACK_WRAP, nullptr, &wrapped, type, operation,
                                     static_cast<int>(symKey->keySize));
        }
        std::memset(buffer, 0, sizeof buffer);
      }
    }
    if (targetWrap != nullptr) PK11_FreeSymKey(targetWrap);
    if (sourceWrap != nullptr) PK11_FreeSymKey(sourceWrap);
  }
  std::memset(randomA, 0, sizeof randomA);
  SECKEY_DestroyPublicKey(sourcePub);
  SECKEY_DestroyPublicKey(targetPub);
  SECKEY_DestroyPrivateKey(sourcePriv);
  SECKEY_DestroyPrivateKey(targetPriv);
  return newKey;
}
