/*
 * Allocates and releases the paired key records, and copies items to the heap. The public and
 * private records live in separate pools, so that only the private one is zeroed on release.
 */
#include "security/lib/crypto/keypair.h"

#include <cstring>

#include "security/lib/crypto/pool_record.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace ks::crypto {

bool NewLowKeyPair(KeyType type, LowKeyPair* pair) {
  PLArenaPool* pubArena = nullptr;
  PLArenaPool* privArena = nullptr;
  auto* pub = NewPoolRecord<SECKEYLowPublicKey>(&pubArena);
  // Tried only once the public record exists, so a null priv stands for either failure.
  auto* priv = pub ? NewPoolRecord<SECKEYLowPrivateKey>(&privArena) : nullptr;
  if (priv == nullptr) {
    if (pubArena) PORT_FreeArena(pubArena, PR_FALSE);
    PORT_SetError(SECERR_NO_MEMORY);
    return false;
  }
  pub->arena = pubArena;
  pub->keyType = type;
  priv->arena = privArena;
  priv->keyType = type;
  pair->pub = pub;
  pair->priv = priv;
  return true;
}

void FreeLowKeyPair(LowKeyPair* pair) {
  if (pair->pub) PORT_FreeArena(pair->pub->arena, PR_FALSE);
  if (pair->priv) PORT_FreeArena(pair->priv->arena, PR_TRUE);
  pair->pub = nullptr;
  pair->priv = nullptr;
}

bool CopyItemToHeap(SECItem* to, const SECItem& from) {
  // Set before the allocation, so after a false return the item has from's length but null data.
  to->len = from.len;
  to->data = static_cast<unsigned char*>(PORT_Alloc(from.len ? from.len : 1));
  if (to->data == nullptr) return false;
  if (from.len) std::memcpy(to->data, from.data, from.len);
  return true;
}

}  // namespace ks::crypto
