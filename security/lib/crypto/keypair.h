// Building the records of a new key pair, shared by the generators of the
// public-key algorithms.
#ifndef SECURITY_LIB_CRYPTO_KEYPAIR_H
#define SECURITY_LIB_CRYPTO_KEYPAIR_H

#include "security/lib/crypto/lowkey.h"
#include "security/lib/util/types.h"

namespace ks::crypto {

// The two records of a key pair being built.
struct LowKeyPair {
  SECKEYLowPublicKey* pub = nullptr;    // in a pool of its own (its `arena`)
  SECKEYLowPrivateKey* priv = nullptr;  // in another pool, zeroed when released
};

// Zeroed public and private records of `type`, each in a new pool of
// 2048-byte chunks. False with SECERR_NO_MEMORY set (and nothing held) when
// memory runs out.
bool NewLowKeyPair(KeyType type, LowKeyPair* pair);

// Releases both records' pools, the private one zeroed first, and empties
// the pair.
void FreeLowKeyPair(LowKeyPair* pair);

// Copies from's bytes to new heap memory (one byte for an empty item, so the
// data is never null); false when out of memory.
bool CopyItemToHeap(SECItem* to, const SECItem& from);

}  // namespace ks::crypto

#endif  // SECURITY_LIB_CRYPTO_KEYPAIR_H
