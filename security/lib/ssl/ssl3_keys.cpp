// The SSL 3.0 state, its cipher specs, random values and the session keys
// made on a token: the pre-master secret of the RSA exchange, the master
// secret from the pre-master secret, the key block from the master secret,
// and the record contexts built from it; and the hashes a server signs in
// its export key exchange.
#include <cstring>

#include "platform/runtime/interval.h"
#include "security/lib/ssl/ssl3_handshake.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

// Sets up and tears down the SSL 3.0 connection state and turns a pre-master secret into working
// record protection. ssl3_InitState allocates the state with two null-cipher specs, one current
// and one pending. ssl3_SetupPendingCipherSpec then records the chosen suite in the pending spec,
// and InitPendingCipherSpec derives the master secret, key block, MAC contexts and cipher contexts
// from it. That order matters, because the derivation reads the suite's definitions and both
// random values from the shared state. Whatever a spec has acquired, even after a failure halfway,
// stays in it until ssl3_DestroyCipherSpec releases it.
const unsigned char mac_pad_1[48] = {
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36};
// The second pad of the SSL 3.0 MAC construction, used in its outer hash where mac_pad_1 goes into
// the inner one. The full 48 bytes go with MD5, and SHA-1 takes the first 40.
const unsigned char mac_pad_2[48] = {
    0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
    0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
    0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c};

namespace {

// The null cipher: copies input to output.
SECStatus NullCipher(void*, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
                     unsigned int inLen) {
  // An input exactly as long as maxOut still fits. On failure neither out nor *outLen is touched.
  if (inLen > maxOut) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // The two buffers may overlap, hence memmove; a record handled in place needs no copy at all.
  if (out != in) std::memmove(out, in, inLen);
  *outLen = inLen;
  return SEC_SUCCESS;
}

// The token cipher operation as an SSLCipher.
SECStatus TokenCipher(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                      const unsigned char* in, unsigned int inLen) {
  // PK11_CipherOp counts in int while the record code counts in unsigned int, so the length goes
  // through a local. It starts at 0 because *outLen is written even when the operation fails.
  int produced = 0;
  SECStatus rv = PK11_CipherOp(static_cast<PK11Context*>(cx), out, &produced, static_cast<int>(maxOut), in,
                               static_cast<int>(inLen));
  *outLen = static_cast<unsigned int>(produced);
  return rv;
}

// Gives PK11_DestroyContext the untyped signature that spec->destroy expects, so the spec can
// release its contexts without knowing their type.
void TokenDestroy(void* cx, PRBool freeit) { PK11_DestroyContext(static_cast<PK11Context*>(cx), freeit); }

// Releases one direction's MAC context and keys. Clearing the struct afterwards also wipes the IV
// and leaves null pointers, so nothing here can be released twice.
void FreeKeyMaterial(ssl3KeyMaterial* m) {
  PK11_DestroyContext(m->write_mac_context, PR_TRUE);
  PK11_FreeSymKey(m->write_key);
  PK11_FreeSymKey(m->write_mac_key);
  std::memset(m, 0, sizeof *m);
}

// The mechanisms of the master secret and key block for a key exchange.
void DeriveMechanisms(const ssl3KEADef* kea, CK_MECHANISM_TYPE* master, CK_MECHANISM_TYPE* keyBlock) {
  // Both mechanisms follow the same flag, so the master secret and the key block always come from
  // the same family. Without a key exchange definition the SSL 3.0 pair is chosen.
  const bool tls = kea != nullptr && kea->tls_keygen;
  *master = tls ? CKM_VENDOR_TLS_MASTER_KEY_DERIVE : CKM_SSL3_MASTER_KEY_DERIVE;
  *keyBlock = tls ? CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE : CKM_SSL3_KEY_AND_MAC_DERIVE;
}

// Derives a master secret from pms and the two hello randoms, which must both be in the state by
// now. The result is a separate key: the caller still owns pms and must free it. A null pms gives
// null, so callers can pass on a failed key generation unchecked.
PK11SymKey* DeriveMaster(PK11SymKey* pms, CK_MECHANISM_TYPE mech, SSL3State* ssl3) {
  if (pms == nullptr) return nullptr;
  CK_VERSION version{0, 0};
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{
      {ssl3->client_random, SSL3_RANDOM_LENGTH, ssl3->server_random, SSL3_RANDOM_LENGTH}, &version};
  SECItem param{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
  // The target mechanism and CKA_DERIVE mark the new key as one that may only serve as the base of
  // the key-block derivation that follows.
  return PK11_Derive(pms, mech, &param, CKM_SSL3_KEY_AND_MAC_DERIVE, CKA_DERIVE, SSL3_MASTER_SECRET_LENGTH);
}

// A fresh random pre-master secret on the slot.
PK11SymKey* NewPreMaster(PK11SlotInfo* slot) {
  CK_VERSION version{3, 0};
  SECItem param{0, reinterpret_cast<unsigned char*>(&version), sizeof version};
  return PK11_KeyGen(slot, CKM_SSL3_PRE_MASTER_KEY_GEN, &param, 0, nullptr);
}

// The master secret. A pre-master secret that cannot be derived is
// replaced by a random one, so a bad value fails later, at the Finished
// check, and never reveals itself through a different error here.
PK11SymKey* MakeMasterSecret(SSL3State* ssl3, CK_MECHANISM_TYPE mech, PK11SymKey* pms) {
  // Up to three derivations are tried: from the given secret, from a random one on the same slot,
  // and from a random one on the internal slot. A null pms skips straight to the last.
  PK11SymKey* master = DeriveMaster(pms, mech, ssl3);
  if (master != nullptr) return master;
  if (pms != nullptr) {
    PK11SlotInfo* slot = PK11_GetSlotFromKey(pms);
    PK11SymKey* fresh = NewPreMaster(slot);
    PK11_FreeSlot(slot);
    master = DeriveMaster(fresh, mech, ssl3);
    // The random secret is released whether or not the derivation worked, since the master secret
    // is a key of its own.
    PK11_FreeSymKey(fresh);
    if (master != nullptr) return master;
  }
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  if (internal == nullptr) return nullptr;
  PK11SymKey* fresh = NewPreMaster(internal);
  PK11_FreeSlot(internal);
  master = DeriveMaster(fresh, mech, ssl3);
  if (master != nullptr) {
    PK11_FreeSymKey(fresh);
    return master;
  }
  return fresh;  // kept as the master secret itself
}

// Fills the spec with its master secret, key block, IVs, MAC keys and cipher keys. On failure the
// keys made so far stay in the spec for ssl3_DestroyCipherSpec to release.
SECStatus GenerateSessionKeys(sslSocket* ss, ssl3CipherSpec* spec, PK11SymKey* pms) {
  SSL3State* ssl3 = ss->ssl3;
  CK_MECHANISM_TYPE masterMech, keyMech;
  DeriveMechanisms(ssl3->kea_def, &masterMech, &keyMech);
  // A resumed session brings its master secret; a new one is derived.
  if (spec->master_secret == nullptr) spec->master_secret = MakeMasterSecret(ssl3, masterMech, pms);
  if (spec->master_secret == nullptr) {
    PORT_SetError(SSL_ERROR_SESSION_KEY_GEN_FAILURE);
    return SEC_FAILURE;
  }
  const ssl3BulkCipherDef* cipher = spec->cipher_def;
  // Fortezza keys come from its own key exchange; the null cipher has none.
  const bool keys = cipher->cipher != cipher_null && cipher->keygen_mode != kg_fortezza;
  CK_SSL3_KEY_MAT_OUT out{};
  // The derivation writes the IVs straight into the spec, while the keys come back only as object
  // handles in out.
  out.pIVClient = spec->client.write_iv;
  out.pIVServer = spec->server.write_iv;
  CK_SSL3_KEY_MAT_PARAMS params{};
  // The definitions count in bytes and the token in bits: a 20-byte MAC secret is asked for as
  // 160.
  params.ulMacSizeInBits = static_cast<CK_ULONG>(spec->mac_size) * 8;
  // The secret size is given here, and the full key size goes to PK11_Derive below. An export
  // cipher with 5 secret bytes in a 16-byte key asks for 40 bits here and passes 16 there.
  params.ulKeySizeInBits = keys ? static_cast<CK_ULONG>(cipher->secret_key_size) * 8 : 0;
  params.ulIVSizeInBits = keys ? static_cast<CK_ULONG>(cipher->iv_size) * 8 : 0;
  params.bIsExport = cipher->keygen_mode == kg_export ? CK_TRUE : CK_FALSE;
  params.RandomInfo = {ssl3->client_random, SSL3_RANDOM_LENGTH, ssl3->server_random, SSL3_RANDOM_LENGTH};
  params.pReturnedKeyMaterial = &out;
  SECItem param{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
  // Without cipher keys the derivation still has to run for the MAC secrets, so a MAC mechanism
  // stands in as the target and the key length is 0.
  const CK_MECHANISM_TYPE bulk = keys ? cipher->mechanism : CKM_SSL3_SHA1_MAC;
  spec->keyBlock = PK11_Derive(spec->master_secret, keyMech, &param, bulk, CKA_ENCRYPT, keys ? cipher->key_size : 0);
  if (spec->keyBlock == nullptr) {
    PORT_SetError(SSL_ERROR_SESSION_KEY_GEN_FAILURE);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = spec->keyBlock->slot;
  // Wraps a raw handle from the derivation as a key object on the key block's slot, with the key
  // block as its parent. It can therefore be used only once spec->keyBlock is set.
  auto fromHandle = [&](CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE h) {
    return PK11_SymKeyFromHandle(slot, spec->keyBlock, 1, type, h, PR_TRUE, nullptr);
  };
  if (spec->mac_size > 0) {
    spec->client.write_mac_key = fromHandle(CKM_SSL3_SHA1_MAC, out.hClientMacSecret);
    spec->server.write_mac_key = fromHandle(CKM_SSL3_SHA1_MAC, out.hServerMacSecret);
    if (spec->client.write_mac_key == nullptr || spec->server.write_mac_key == nullptr) {
      PORT_SetError(SSL_ERROR_SESSION_KEY_GEN_FAILURE);
      return SEC_FAILURE;
    }
  }
  if (keys) {
    spec->client.write_key = fromHandle(cipher->mechanism, out.hClientKey);
    spec->server.write_key = fromHandle(cipher->mechanism, out.hServerKey);
    if (spec->client.write_key == nullptr || spec->server.write_key == nullptr) {
      PORT_SetError(SSL_ERROR_SESSION_KEY_GEN_FAILURE);
      return SEC_FAILURE;
    }
  }
  return SEC_SUCCESS;
}

// The MAC length travels as the mechanism parameter, so spec->mac_size must already be set from
// the suite.
PK11Context* MacContext(const ssl3CipherSpec* spec, PK11SymKey* key) {
  CK_ULONG macLen = static_cast<CK_ULONG>(spec->mac_size);
  SECItem param{0, reinterpret_cast<unsigned char*>(&macLen), sizeof macLen};
  return PK11_CreateContextBySymKey(spec->mac_def->mmech, CKA_SIGN, key, &param);
}

// Builds one direction's cipher context, with op choosing encryption or decryption. A failure to
// turn the IV into a parameter sets its own error, which InitPendingCipherSpec recognises and
// keeps.
PK11Context* CipherContext(const ssl3CipherSpec* spec, PK11SymKey* key, const unsigned char* iv,
                           CK_ATTRIBUTE_TYPE op) {
  const CK_MECHANISM_TYPE mech = spec->cipher_def->mechanism;
  SECItem ivItem{0, const_cast<unsigned char*>(iv), static_cast<unsigned int>(spec->cipher_def->iv_size)};
  SECItem* param = PK11_ParamFromIV(mech, &ivItem);
  if (param == nullptr) {
    PORT_SetError(SSL_ERROR_IV_PARAM_FAILURE);
    return nullptr;
  }
  PK11Context* cx = PK11_CreateContextBySymKey(mech, op, key, param);
  // The parameter is needed only while the context is created, so it is freed before the result is
  // looked at.
  SECITEM_FreeItem(param, PR_TRUE);
  return cx;
}

}  // namespace

// Overwrites the spec without releasing anything, so it is only for fresh memory or a spec whose
// keys and contexts are already gone. The result passes records through unchanged and without a
// MAC.
void ssl3_InitCipherSpec(ssl3CipherSpec* spec) {
  std::memset(spec, 0, sizeof *spec);
  spec->cipher_def = &bulk_cipher_defs[cipher_null];
  spec->mac_def = &mac_defs[mac_null];
  spec->encode = NullCipher;
  spec->decode = NullCipher;
}

void ssl3_DestroyCipherSpec(ssl3CipherSpec* spec) {
  // destroy is set only together with both cipher contexts, so a null one means there are none to
  // release. It must be called before the reset at the end clears it.
  if (spec->destroy != nullptr) {
    spec->destroy(spec->encodeContext, PR_TRUE);
    spec->destroy(spec->decodeContext, PR_TRUE);
  }
  FreeKeyMaterial(&spec->client);
  FreeKeyMaterial(&spec->server);
  PK11_FreeSymKey(spec->master_secret);
  PK11_FreeSymKey(spec->keyBlock);
  // The spec ends up as a usable null-cipher spec, not just freed memory, so it can be set up
  // again or destroyed a second time.
  ssl3_InitCipherSpec(spec);
}

SECStatus ssl3_InitState(sslSocket* ss) {
  // A second call keeps the existing state, including its running handshake hashes.
  if (ss->ssl3 != nullptr) return SEC_SUCCESS;
  auto* ssl3 = static_cast<SSL3State*>(PORT_ZAlloc(sizeof(SSL3State)));
  if (ssl3 == nullptr) return SEC_FAILURE;
  ssl3->policy = 1;
  // Both specs are initialised before anything below can fail, because the failure paths hand the
  // state to ssl3_DestroySSL3Info, which destroys both.
  ssl3_InitCipherSpec(&ssl3->specs[0]);
  ssl3_InitCipherSpec(&ssl3->specs[1]);
  // Reading and writing start out on the same current spec and share the same pending one.
  ssl3->crSpec = ssl3->cwSpec = &ssl3->specs[0];
  ssl3->prSpec = ssl3->pwSpec = &ssl3->specs[1];
  const bool server = ss->sec != nullptr && ss->sec->isServer;
  ssl3->waitState = server ? wait_client_hello : wait_server_hello;
  // Both digests are started here so that they are ready before the first handshake message is
  // hashed.
  ssl3->md5 = PK11_CreateDigestContext(OIDTAG_MD5);
  if (ssl3->md5 == nullptr || PK11_DigestBegin(ssl3->md5) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_MD5_DIGEST_FAILURE);
    ssl3_DestroySSL3Info(ssl3);
    return SEC_FAILURE;
  }
  ssl3->sha = PK11_CreateDigestContext(OIDTAG_SHA1);
  if (ssl3->sha == nullptr || PK11_DigestBegin(ssl3->sha) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_SHA_DIGEST_FAILURE);
    ssl3_DestroySSL3Info(ssl3);
    return SEC_FAILURE;
  }
  // The socket gets the state only once it is complete, so a failed call leaves ss->ssl3 null.
  ss->ssl3 = ssl3;
  return SEC_SUCCESS;
}

// Also takes a half-built state from ssl3_InitState, whose zeroed allocation leaves unset members
// null. It cannot clear the socket's pointer, so the caller has to do that.
void ssl3_DestroySSL3Info(SSL3State* ssl3) {
  if (ssl3 == nullptr) return;
  if (ssl3->clientCertificate != nullptr) CERT_DestroyCertificate(ssl3->clientCertificate);
  if (ssl3->clientPrivateKey != nullptr) SECKEY_DestroyPrivateKey(ssl3->clientPrivateKey);
  if (ssl3->clientCertChain != nullptr) CERT_DestroyCertificateList(ssl3->clientCertChain);
  SSL3_CleanupPeerCerts(ssl3);
  PK11_DestroyContext(ssl3->md5, PR_TRUE);
  PK11_DestroyContext(ssl3->sha, PR_TRUE);
  PK11_FreeSymKey(ssl3->fortezzaTEK);
  ssl_FreeBuf(&ssl3->msg_body);
  // The specs live inside the state, so their keys must be released before the block itself is
  // freed.
  ssl3_DestroyCipherSpec(&ssl3->specs[0]);
  ssl3_DestroyCipherSpec(&ssl3->specs[1]);
  PORT_ZFree(ssl3, sizeof *ssl3);
}

SECStatus ssl3_GetNewRandom(unsigned char* random) {
  // The first 4 of the 32 bytes are the interval clock's seconds, high byte first, so 0x01020304
  // is stored as 01 02 03 04. The other 28 come from the token's random generator.
  const PRUint32 secs = PR_IntervalToSeconds(PR_IntervalNow());
  random[0] = static_cast<unsigned char>(secs >> 24);
  random[1] = static_cast<unsigned char>(secs >> 16);
  random[2] = static_cast<unsigned char>(secs >> 8);
  random[3] = static_cast<unsigned char>(secs);
  if (PK11_GenerateRandom(random + 4, SSL3_RANDOM_LENGTH - 4) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_GENERATE_RANDOM_FAILURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Records the negotiated suite in the pending spec and makes no keys. An unknown suite returns
// before anything is changed.
SECStatus ssl3_SetupPendingCipherSpec(sslSocket* ss, SSL3State* ssl3) {
  const ssl3CipherSuiteDef* suite = ssl_LookupCipherSuiteDef(ssl3->cipher_suite);
  if (suite == nullptr) return SEC_FAILURE;
  ssl3->suite_def = suite;
  ssl3->kea_def = &kea_defs[suite->key_exchange_alg];
  ssl3CipherSpec* pw = ssl3->pwSpec;
  pw->cipher_def = &bulk_cipher_defs[suite->bulk_cipher_alg];
  pw->mac_def = &mac_defs[suite->mac_alg];
  pw->mac_size = pw->mac_def->mac_size;
  pw->encodeContext = pw->decodeContext = nullptr;
  pw->destroy = nullptr;
  if (ss->sec != nullptr) {
    // Key sizes are reported in bits, total and secret separately: 16 and 5 bytes become 128 and
    // 40.
    ss->sec->keyBits = pw->cipher_def->key_size * 8;
    ss->sec->secretKeyBits = pw->cipher_def->secret_key_size * 8;
    ss->sec->cipherType = suite->bulk_cipher_alg;
  }
  return SEC_SUCCESS;
}

// Makes the pending spec ready for use, after ssl3_SetupPendingCipherSpec has filled in its
// definitions. pms is used only when the spec has no master secret yet, so a resumed session may
// pass null.
SECStatus InitPendingCipherSpec(sslSocket* ss, ssl3CipherSpec* spec, PK11SymKey* pms) {
  if (GenerateSessionKeys(ss, spec, pms) != SEC_SUCCESS) return SEC_FAILURE;
  const bool server = ss->sec != nullptr && ss->sec->isServer;
  // Keys are stored by who writes with them. A server therefore encrypts with the server's write
  // key and decrypts with the client's, and a client does the reverse.
  ssl3KeyMaterial* own = server ? &spec->server : &spec->client;
  ssl3KeyMaterial* peer = server ? &spec->client : &spec->server;
  if (spec->mac_size > 0) {
    own->write_mac_context = MacContext(spec, own->write_mac_key);
    peer->write_mac_context = MacContext(spec, peer->write_mac_key);
    if (own->write_mac_context == nullptr || peer->write_mac_context == nullptr) {
      ssl_MapLowLevelError(SSL_ERROR_SYM_KEY_CONTEXT_FAILURE);
      return SEC_FAILURE;
    }
  }
  const bool keyless = spec->client.write_key == nullptr || spec->server.write_key == nullptr;
  if (spec->cipher_def->cipher != cipher_null && keyless) {
    // A cipher without its keys (the card's, whose keys come from the key
    // exchange) must never fall back to sending in the clear.
    PORT_SetError(SSL_ERROR_SESSION_KEY_GEN_FAILURE);
    return SEC_FAILURE;
  }
  // A suite without encryption can still have a MAC, which is why the MAC contexts are made before
  // this early return.
  if (spec->cipher_def->cipher == cipher_null) {
    spec->encode = spec->decode = NullCipher;
    spec->destroy = nullptr;
    return SEC_SUCCESS;
  }
  PK11Context* enc = CipherContext(spec, own->write_key, own->write_iv, CKA_ENCRYPT);
  // The decryption context is tried only if the first succeeded, so the error examined below
  // belongs to the call that failed.
  PK11Context* dec = enc != nullptr ? CipherContext(spec, peer->write_key, peer->write_iv, CKA_DECRYPT) : nullptr;
  if (enc == nullptr || dec == nullptr) {
    PK11_DestroyContext(enc, PR_TRUE);
    if (PORT_GetError() != SSL_ERROR_IV_PARAM_FAILURE) ssl_MapLowLevelError(SSL_ERROR_SYM_KEY_CONTEXT_FAILURE);
    return SEC_FAILURE;
  }
  // The functions, contexts and destroy hook are set together, and only after both contexts exist,
  // so TokenCipher never runs on a missing context.
  spec->encode = spec->decode = TokenCipher;
  spec->encodeContext = enc;
  spec->decodeContext = dec;
  spec->destroy = TokenDestroy;
  return SEC_SUCCESS;
}

PK11SymKey* ssl3_GenerateRSAPMS(sslSocket* ss, ssl3CipherSpec* spec, PK11SlotInfo* slot) {
  // Taking a reference to the caller's slot means both paths own the slot in use, and the single
  // PK11_FreeSlot below suits either.
  PK11SlotInfo* use = slot != nullptr ? PK11_ReferenceSlot(slot) : nullptr;
  if (use == nullptr) {
    // The bulk cipher's mechanism comes last so that a smaller count drops it. A slot that can do
    // all three is preferred, but one that only generates the secret and does RSA is accepted.
    CK_MECHANISM_TYPE mechs[3] = {CKM_SSL3_PRE_MASTER_KEY_GEN, CKM_RSA_PKCS, spec->cipher_def->mechanism};
    const int count = spec->cipher_def->mechanism != CKM_INVALID_MECHANISM ? 3 : 2;
    use = PK11_GetBestSlotMultiple(mechs, count, ss->pkcs11PinArg);
    if (use == nullptr && count == 3) use = PK11_GetBestSlotMultiple(mechs, 2, ss->pkcs11PinArg);
    if (use == nullptr) {
      PORT_SetError(SSL_ERROR_TOKEN_SLOT_NOT_FOUND);
      return nullptr;
    }
  }
  CK_VERSION version{3, 0};
  SECItem param{0, reinterpret_cast<unsigned char*>(&version), sizeof version};
  PK11SymKey* pms = PK11_KeyGen(use, CKM_SSL3_PRE_MASTER_KEY_GEN, &param, 0, ss->pkcs11PinArg);
  PK11_FreeSlot(use);
  if (pms == nullptr) ssl_MapLowLevelError(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  return pms;
}

SECStatus ssl3_ComputeExportRSAKeyHash(const SECItem& modulus, const SECItem& exponent,
                                       const unsigned char* clientRandom, const unsigned char* serverRandom,
                                       unsigned char* hashes) {
  // Both randoms, then each value behind a 2-byte length. With 32-byte randoms, a 64-byte modulus
  // and a 3-byte exponent this is 64 + 2 + 64 + 2 + 3 = 135 bytes, and the modulus length is
  // written as 00 40.
  const unsigned int len = 2 * SSL3_RANDOM_LENGTH + 2 + modulus.len + 2 + exponent.len;
  auto* buf = static_cast<unsigned char*>(PORT_Alloc(len));
  if (buf == nullptr) return SEC_FAILURE;
  unsigned char* p = buf;
  std::memcpy(p, clientRandom, SSL3_RANDOM_LENGTH);
  p += SSL3_RANDOM_LENGTH;
  std::memcpy(p, serverRandom, SSL3_RANDOM_LENGTH);
  p += SSL3_RANDOM_LENGTH;
  *p++ = static_cast<unsigned char>(modulus.len >> 8);
  *p++ = static_cast<unsigned char>(modulus.len);
  std::memcpy(p, modulus.data, modulus.len);
  p += modulus.len;
  *p++ = static_cast<unsigned char>(exponent.len >> 8);
  *p++ = static_cast<unsigned char>(exponent.len);
  std::memcpy(p, exponent.data, exponent.len);
  SECStatus rv = PK11_HashBuf(OIDTAG_MD5, hashes, buf, static_cast<int32_t>(len));
  // hashes must have room for 36 bytes: the 16 of MD5, then the 20 of SHA-1 over the same buffer.
  // If MD5 fails, the SHA-1 part is not written.
  if (rv == SEC_SUCCESS) rv = PK11_HashBuf(OIDTAG_SHA1, hashes + 16, buf, static_cast<int32_t>(len));
  PORT_Free(buf);
  if (rv != SEC_SUCCESS) ssl_MapLowLevelError(SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE);
  return rv;
}
