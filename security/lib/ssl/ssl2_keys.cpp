// SSL 2.0 session ciphers from the master key.
#include "security/lib/ssl/ssl2_keys.h"

#include <cstring>

#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Adapts PK11_CipherOp to the unsigned lengths of the enc and dec slots. The token call writes an
// int, so the count goes through a local, and a failure reports 0 bytes.
SECStatus CipherOp(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
                   unsigned int inLen) {
  int n = 0;
  SECStatus rv = PK11_CipherOp(static_cast<PK11Context*>(cx), out, &n, static_cast<int>(maxOut), in,
                               static_cast<int>(inLen));
  *outLen = rv == SEC_SUCCESS ? static_cast<unsigned int>(n) : 0;
  return rv;
}

void DestroyContext(void* cx, PRBool freeit) { PK11_DestroyContext(static_cast<PK11Context*>(cx), freeit); }

// Drops the connection's earlier ciphers and MAC.
void ReleaseCiphers(sslSecurityInfo* sec) {
  // The destroy function must still be set here, since the contexts are void pointers that can be
  // released through nothing else. A context that serves both directions is destroyed once.
  if (sec->destroy != nullptr) {
    if (sec->readcx != nullptr) sec->destroy(sec->readcx, PR_TRUE);
    if (sec->writecx != nullptr && sec->writecx != sec->readcx) sec->destroy(sec->writecx, PR_TRUE);
  }
  sec->readcx = sec->writecx = nullptr;
  sec->destroy = nullptr;
  // The MAC context is released through its own hash table entry, so this has to run before hash
  // is cleared.
  if (sec->hash != nullptr && sec->hashcx != nullptr) sec->hash->destroy(sec->hashcx, PR_TRUE);
  sec->hash = nullptr;
  sec->hashcx = nullptr;
  // PR_FALSE frees the secret's bytes but not the SECItem, which is embedded in sec.
  SECITEM_ZfreeItem(&sec->sendSecret, PR_FALSE);
  SECITEM_ZfreeItem(&sec->rcvSecret, PR_FALSE);
}

bool CopySecret(SECItem* to, const unsigned char* key, unsigned int len) {
  SECItem from{0, const_cast<unsigned char*>(key), len};
  return SECITEM_CopyItem(nullptr, to, &from) == SEC_SUCCESS;
}

}  // namespace

// Guards the ssl_Specs index: callers test a kind here first, so 0, 5, 8 or a negative number
// never selects an entry.
bool ssl2_KindImplemented(int kind) { return kind >= 1 && kind <= 7 && kind != 5; }

// Writes to the output buffers and keyLen only after every digest block has succeeded; a failure
// leaves them as they were.
SECStatus ssl2_ProduceKeys(int kind, const SECItem* masterKey, const unsigned char challenge[16],
                           const unsigned char connectionID[16], unsigned char* clientRead,
                           unsigned char* clientWrite, unsigned int* keyLen) {
  if (!ssl2_KindImplemented(kind)) return SEC_FAILURE;
  const ssl2Spec& spec = ssl_Specs[kind];
  const SECHashObject* md5 = &SECRawHashObjects[SEC_HASH_MD5];
  void* cx = md5->create();
  if (cx == nullptr) return SEC_FAILURE;
  // Room for three MD5 blocks, so nkm may be at most 3 and twice nkd must fit in the blocks made.
  // Two 24-byte keys, for example, use all 48 bytes.
  unsigned char material[3 * 16];
  SECStatus rv = SEC_SUCCESS;
  for (int i = 0; i < spec.nkm && rv == SEC_SUCCESS; ++i) {
    // The block number is hashed as an ASCII character: 0x30, 0x31, 0x32, not 0, 1, 2.
    const unsigned char digit = static_cast<unsigned char>('0' + i);
    md5->begin(cx);
    if (masterKey->len > 0) md5->update(cx, masterKey->data, masterKey->len);
    md5->update(cx, &digit, 1);
    md5->update(cx, challenge, 16);
    md5->update(cx, connectionID, 16);
    unsigned int n = 0;
    rv = md5->end(cx, material + 16 * i, &n, 16);
  }
  md5->destroy(cx, PR_TRUE);
  if (rv == SEC_SUCCESS) {
    const auto len = static_cast<unsigned int>(spec.nkd);
    std::memcpy(clientRead, material, len);
    // The write key starts right after the read key, not at a block boundary: with 8-byte keys,
    // one 16-byte block gives both.
    std::memcpy(clientWrite, material + len, len);
    *keyLen = len;
  }
  // A plain memset on a buffer about to go out of scope may be optimised away; explicit_bzero is
  // not. It runs on failure too, when some blocks may already be filled.
  explicit_bzero(material, sizeof material);
  return rv;
}

// Order matters: the kind is checked before anything changes, so a refused kind leaves the earlier
// ciphers in place. After the release, a failure leaves the connection with no ciphers.
SECStatus ssl2_CreateSessionCypher(sslSocket* ss, SSLSessionID* sid, PRBool isClient) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  const int kind = sid->u.ssl2.cipherType;
  if (!ssl2_KindImplemented(kind)) {
    PORT_SetError(isClient ? SSL_ERROR_BAD_SERVER : SSL_ERROR_BAD_CLIENT);
    return SEC_FAILURE;
  }
  const ssl2Spec& spec = ssl_Specs[kind];
  ReleaseCiphers(sec);
  unsigned int keyLen = 0;
  if (ssl2_ProduceKeys(kind, &sid->u.ssl2.masterKey, ci->clientChallenge, ci->connectionID, ci->clientReadKey,
                       ci->clientWriteKey, &keyLen) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  ci->keySize = keyLen;
  // Keys are named from the client's viewpoint, so the server swaps them: what the client writes,
  // the server reads.
  const unsigned char* readKey = isClient ? ci->clientReadKey : ci->clientWriteKey;
  const unsigned char* writeKey = isClient ? ci->clientWriteKey : ci->clientReadKey;

  sec->hash = &SECRawHashObjects[SEC_HASH_MD5];
  sec->hashcx = sec->hash->create();
  // The secrets are copies with their own storage, which lets ReleaseCiphers free them without
  // touching the key buffers in ci.
  if (sec->hashcx == nullptr || !CopySecret(&sec->sendSecret, writeKey, keyLen) ||
      !CopySecret(&sec->rcvSecret, readKey, keyLen)) {
    ReleaseCiphers(sec);
    return SEC_FAILURE;
  }

  SECItem* param = PK11_ParamFromIV(spec.mechanism, &sid->u.ssl2.cipherArg);
  // These items borrow the key bytes in ci and own nothing, so they are not freed here.
  SECItem readItem{0, const_cast<unsigned char*>(readKey), keyLen};
  SECItem writeItem{0, const_cast<unsigned char*>(writeKey), keyLen};
  PK11Context* readcx = nullptr;
  PK11Context* writecx = nullptr;
  if (param != nullptr) {
    readcx = PK11_CreateContextByRawKey(nullptr, spec.mechanism, 0, CKA_DECRYPT, &readItem, param, ss->pkcs11PinArg);
    writecx =
        PK11_CreateContextByRawKey(nullptr, spec.mechanism, 0, CKA_ENCRYPT, &writeItem, param, ss->pkcs11PinArg);
    SECITEM_FreeItem(param, PR_TRUE);
  }
  // Both directions are needed, so if either context is missing the other is given up too, along
  // with the MAC state set above.
  if (readcx == nullptr || writecx == nullptr) {
    PK11_DestroyContext(readcx, PR_TRUE);
    PK11_DestroyContext(writecx, PR_TRUE);
    ReleaseCiphers(sec);
    return SEC_FAILURE;
  }
  // From here sec owns the contexts. Until this point destroy was null, so ReleaseCiphers on the
  // failure paths dealt with the MAC state alone.
  sec->readcx = readcx;
  sec->writecx = writecx;
  // One function serves both slots because the direction was fixed when each context was created,
  // by CKA_ENCRYPT or CKA_DECRYPT.
  sec->enc = CipherOp;
  sec->dec = CipherOp;
  sec->destroy = DestroyContext;
  sec->cipherType = kind;
  sec->keyBits = sid->u.ssl2.keyBits;
  sec->secretKeyBits = sid->u.ssl2.secretKeyBits;
  sec->blockSize = spec.blockSize;
  sec->blockShift = spec.blockShift;
  return SEC_SUCCESS;
}
