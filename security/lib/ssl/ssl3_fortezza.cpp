// The card (Fortezza) key exchange of SSL 3.0 (see ssl3_fortezza.h).
#include "security/lib/ssl/ssl3_fortezza.h"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/key/key_records.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

using ks::sec::Fail;

constexpr unsigned int kRandomLength = 128;
constexpr unsigned int kWrappedKeyLength = 12;
constexpr unsigned int kSignatureLength = 40;
constexpr unsigned int kPreMasterLength = 48;

struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct PubKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
struct PrivKeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
struct SymKeyDeleter {
  void operator()(PK11SymKey* k) const { PK11_FreeSymKey(k); }
};
struct SlotListDeleter {
  void operator()(PK11SlotList* l) const { PK11_FreeSlotList(l); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;
using PubKey = std::unique_ptr<SECKEYPublicKey, PubKeyDeleter>;
using PrivKey = std::unique_ptr<SECKEYPrivateKey, PrivKeyDeleter>;
using SymKey = std::unique_ptr<PK11SymKey, SymKeyDeleter>;
using SlotList = std::unique_ptr<PK11SlotList, SlotListDeleter>;

// The message's fields, wiped when done with.
struct WipedKeys {
  SSL3FortezzaKeys keys{};
  ~WipedKeys() { std::memset(&keys, 0, sizeof keys); }
};

// The fixed fields of the ClientKeyExchange body, in their order on the
// wire.
template <class Keys>
auto KeyFields(Keys& k) {
  using Field = std::pair<decltype(&k.r_c[0]), unsigned int>;
  return std::array<Field, 8>{{{k.r_c, sizeof k.r_c},
           {k.y_signature, sizeof k.y_signature},
           {k.wrapped_client_write_key, sizeof k.wrapped_client_write_key},
           {k.wrapped_server_write_key, sizeof k.wrapped_server_write_key},
           {k.client_write_iv, sizeof k.client_write_iv},
           {k.server_write_iv, sizeof k.server_write_iv},
           {k.master_secret_iv, sizeof k.master_secret_iv},
           {k.encrypted_preMasterSecret, sizeof k.encrypted_preMasterSecret}}};
}

SECStatus Refuse(sslSocket* ss, int desc, int error) {
  SSL3_SendAlert(ss, alert_fatal, desc);
  PORT_SetError(error);
  return SEC_FAILURE;
}

bool SameDer(const CERTCertificate* a, const CERTCertificate* b) {
  return a->derCert.len == b->derCert.len && std::memcmp(a->derCert.data, b->derCert.data, a->derCert.len) == 0;
}

// The card key of a certificate, or null when its key is of another kind.
PubKey CardKeyOf(CERTCertificate* cert) {
  PubKey key(cert != nullptr ? CERT_ExtractPublicKey(cert) : nullptr);
  if (key != nullptr && key->keyType != fortezzaKey) key.reset();
  return key;
}

// SHA-1 of y_c placed where the handshake-hash signers read it (the 20
// bytes after 16 of MD5), so that a DSA key signs and checks exactly it.
SECStatus YcHashes(const SECItem& yc, unsigned char* hashes) {
  std::memset(hashes, 0, SSL3_FINISHED_LENGTH);
  return PK11_HashBuf(OIDTAG_SHA1, hashes + 16, yc.data, static_cast<int32_t>(yc.len));
}

// A card write key, wrapped under the TEK, and (when iv is not null) a
// fresh card IV made with it.
SymKey NewWriteKey(PK11SlotInfo* slot, PK11SymKey* tek, unsigned char* wrapped, unsigned char* iv, void* pinArg) {
  // The card makes its cipher keys only as CBC64 keys.
  SymKey key(PK11_KeyGen(slot, CKM_SKIPJACK_CBC64, nullptr, 0, pinArg));
  if (key == nullptr) return nullptr;
  SECItem out{0, wrapped, kWrappedKeyLength};
  if (PK11_WrapSymKey(CKM_SKIPJACK_WRAP, nullptr, tek, key.get(), &out) != SEC_SUCCESS ||
      out.len != kWrappedKeyLength) {
    return nullptr;
  }
  if (iv != nullptr && PK11_GenerateFortezzaIV(key.get(), iv, SSL3_FORTEZZA_IV_BYTES) != SEC_SUCCESS) return nullptr;
  return key;
}

// The TEK: KEA from our card key and the peer's KEA value with r_c and
// r_s (the same on both sides), for wrapping.
SymKey DeriveTek(SECKEYPrivateKey* ours, SECKEYPublicKey* peer, bool client, unsigned char* rc, unsigned char* rs,
                 void* pinArg) {
  SECItem ra{0, rc, kRandomLength};
  SECItem rb{0, rs, kRandomLength};
  return SymKey(PK11_PubDerive(ours, peer, client ? PR_TRUE : PR_FALSE, &ra, &rb, CKM_KEA_KEY_DERIVE,
                               CKM_SKIPJACK_WRAP, CKA_WRAP, 0, pinArg));
}

bool CardBulk(const SSL3State* ssl3) { return ssl3->pwSpec->cipher_def->cipher == cipher_fortezza; }

// The session keeps the TEK. A session of the card's own bulk cipher is
// not resumable: taking it up again would run both directions with the
// same write keys and IVs as before, the same key stream twice.
void RecordTek(sslSocket* ss, PK11SymKey* tek) {
  PK11_FreeSymKey(ss->ssl3->fortezzaTEK);
  ss->ssl3->fortezzaTEK = PK11_ReferenceSymKey(tek);
  SSLSessionID* sid = ss->sec->ci.sid;
  if (sid == nullptr) return;
  PK11_FreeSymKey(sid->u.ssl3.tek);
  sid->u.ssl3.tek = PK11_ReferenceSymKey(tek);
  sid->u.ssl3.hasFortezza = PR_TRUE;
  if (CardBulk(ss->ssl3)) sid->u.ssl3.resumable = PR_FALSE;
}

// The card cipher's write keys and IVs into the pending spec.
void UseCardWriteKeys(ssl3CipherSpec* spec, PK11SymKey* clientWrite, PK11SymKey* serverWrite,
                      const unsigned char* clientIv, const unsigned char* serverIv) {
  PK11_FreeSymKey(spec->client.write_key);
  PK11_FreeSymKey(spec->server.write_key);
  spec->client.write_key = PK11_ReferenceSymKey(clientWrite);
  spec->server.write_key = PK11_ReferenceSymKey(serverWrite);
  std::memcpy(spec->client.write_iv, clientIv, SSL3_FORTEZZA_IV_BYTES);
  std::memcpy(spec->server.write_iv, serverIv, SSL3_FORTEZZA_IV_BYTES);
}

// A write key of the message unwrapped under the TEK for the operation.
SymKey UnwrapWriteKey(PK11SymKey* tek, unsigned char* wrapped, CK_ATTRIBUTE_TYPE operation) {
  SECItem item{0, wrapped, kWrappedKeyLength};
  return SymKey(PK11_UnwrapSymKey(tek, CKM_SKIPJACK_WRAP, nullptr, &item, CKM_SKIPJACK_CBC64, operation, 0));
}

}  // namespace

CERTCertificate* ssl3_FortezzaFindOurKEACert(CERTCertificate* serverCert, void* pinArg) {
  if (serverCert == nullptr) {
    PORT_SetError(SSL_ERROR_FORTEZZA_PQG);
    return nullptr;
  }
  // Every card token is searched, the server's own included when it is
  // visible here: its certificate matches its own domain and is skipped.
  SlotList list(PK11_GetAllTokens(CKM_KEA_KEY_DERIVE, PR_FALSE, PR_TRUE));
  if (list != nullptr) {
    for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
         le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
      PK11SlotInfo* slot = le->slot;
      if (PK11_Authenticate(slot, PR_TRUE, pinArg) != SEC_SUCCESS) continue;
      int count = 0;
      CERTCertificate** certs = PK11_GetSlotCerts(slot, &count);
      CERTCertificate* found = nullptr;
      for (int i = 0; i < count; ++i) {
        CERTCertificate* c = certs[i];
        if (found == nullptr && c != nullptr && PK11_FortezzaHasKEA(c) && !SameDer(c, serverCert) &&
            SECKEY_KEAParamCompare(serverCert, c) == 0) {
          found = CERT_DupCertificate(c);
        }
      }
      for (int i = 0; i < count; ++i) CERT_DestroyCertificate(certs[i]);
      PORT_Free(certs);
      if (found != nullptr) {
        PK11_FreeSlotListElement(list.get(), le);
        return found;
      }
    }
  }
  PORT_SetError(SSL_ERROR_FORTEZZA_PQG);
  return nullptr;
}

SECStatus ssl3_FortezzaCheckServerCert(sslSocket* ss) {
  CERTCertificate* server = ss->sec->peerCert;
  if (server == nullptr) return Fail(SSL_ERROR_FORTEZZA_PQG);
  // The server's certificate may leave its domain parameters to its
  // issuers.
  if (SECKEY_UpdateCertPQG(server) != SEC_SUCCESS) return Fail(SSL_ERROR_FORTEZZA_PQG);
  // r_s comes with this handshake's ServerKeyExchange; nothing of an
  // earlier handshake may stand in for it.
  std::memset(ss->ssl3->fortezzaServerRandom, 0, sizeof ss->ssl3->fortezzaServerRandom);
  Cert ours(ssl3_FortezzaFindOurKEACert(server, ss->pkcs11PinArg));
  return ours != nullptr ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus ssl3_SendFortezzaClientKeyExchange(sslSocket* ss, SECKEYPublicKey* serverKey) {
  SSL3State* ssl3 = ss->ssl3;
  void* pinArg = ss->pkcs11PinArg;
  if (serverKey == nullptr || serverKey->keyType != fortezzaKey) return Fail(SSL_ERROR_FORTEZZA_PQG);
  // A server that sent no ServerKeyExchange left r_s unset (all zero).
  unsigned char rsBits = 0;
  for (unsigned char c : ssl3->fortezzaServerRandom) rsBits |= c;
  if (rsBits == 0) return Fail(SSL_ERROR_RX_UNEXPECTED_HELLO_DONE);
  WipedKeys msg;
  SSL3FortezzaKeys& keys = msg.keys;

  // Our KEA key and the value y_c that tells the server its public half.
  PrivKey keaKey;
  PubKey keaPub;  // holds y_c's bytes
  const bool withCert = ssl3->clientCertificate != nullptr && ssl3->clientPrivateKey != nullptr;
  if (withCert && CardKeyOf(ssl3->clientCertificate) != nullptr) {
    // Our certificate is a card certificate: the server takes our KEA
    // value from it, and y_c stays empty.
    keaKey.reset(SECKEY_CopyPrivateKey(ssl3->clientPrivateKey));
    if (keaKey == nullptr) return Fail(SECERR_NO_KEY);
  } else {
    Cert kea(ssl3_FortezzaFindOurKEACert(ss->sec->peerCert, pinArg));
    if (kea == nullptr) return SEC_FAILURE;
    keaPub = CardKeyOf(kea.get());
    if (keaPub == nullptr || keaPub->u.fortezza.keaKey.len == 0 || keaPub->u.fortezza.keaKey.len > 128) {
      return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    }
    keys.y_c = keaPub->u.fortezza.keaKey;
    keaKey.reset(PK11_FindKeyByAnyCert(kea.get(), pinArg));
    if (keaKey == nullptr) return Fail(SECERR_NO_KEY);
    if (withCert) {
      // Our certificate vouches for y_c with its signature.
      unsigned char hashes[SSL3_FINISHED_LENGTH];
      SECItem sig{0, nullptr, 0};
      const bool signedOk = YcHashes(keys.y_c, hashes) == SEC_SUCCESS &&
                            ssl3_SignHashes(hashes, ssl3->clientPrivateKey, &sig) == SEC_SUCCESS &&
                            sig.len == kSignatureLength;
      if (signedOk) std::memcpy(keys.y_signature, sig.data, kSignatureLength);
      if (sig.data != nullptr) SECITEM_FreeItem(&sig, PR_FALSE);
      if (!signedOk) return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    }
  }

  // The TEK.
  if (PK11_GenerateRandom(keys.r_c, kRandomLength) != SEC_SUCCESS) {
    return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  }
  SymKey tek = DeriveTek(keaKey.get(), serverKey, true, keys.r_c, ssl3->fortezzaServerRandom, pinArg);
  if (tek == nullptr) return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);

  // The pre-master secret, made on the card and wrapped under the TEK
  // with an IV the card gives.
  SymKey pms(ssl3_GenerateRSAPMS(ss, ssl3->pwSpec, tek->slot));
  if (pms == nullptr) return SEC_FAILURE;
  SECItem iv{0, keys.master_secret_iv, SSL3_FORTEZZA_IV_BYTES};
  SECItem wrapped{0, keys.encrypted_preMasterSecret, kPreMasterLength};
  if (PK11_GenerateFortezzaIV(tek.get(), keys.master_secret_iv, SSL3_FORTEZZA_IV_BYTES) != SEC_SUCCESS ||
      PK11_WrapSymKey(CKM_SKIPJACK_CBC64, &iv, tek.get(), pms.get(), &wrapped) != SEC_SUCCESS ||
      wrapped.len != kPreMasterLength) {
    return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  }

  // Two card write keys with the IVs the card gives for them. The card's
  // own bulk cipher runs with them; other bulk ciphers take their keys
  // from the master secret, and these are sent as the message asks and
  // released.
  SymKey clientWrite = NewWriteKey(tek->slot, tek.get(), keys.wrapped_client_write_key, keys.client_write_iv, pinArg);
  SymKey serverWrite = clientWrite == nullptr ? nullptr
                                              : NewWriteKey(tek->slot, tek.get(), keys.wrapped_server_write_key,
                                                            keys.server_write_iv, pinArg);
  if (serverWrite == nullptr) return Fail(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  if (CardBulk(ssl3)) {
    UseCardWriteKeys(ssl3->pwSpec, clientWrite.get(), serverWrite.get(), keys.client_write_iv, keys.server_write_iv);
  }

  if (InitPendingCipherSpec(ss, ssl3->pwSpec, pms.get()) != SEC_SUCCESS) return SEC_FAILURE;
  if (ssl3_FortezzaAppendHandshake(ss, keys) != SEC_SUCCESS) return SEC_FAILURE;
  RecordTek(ss, tek.get());
  return SEC_SUCCESS;
}

SECStatus ssl3_HandleFortezzaClientKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length,
                                               SECKEYPrivateKey* serverKey) {
  SSL3State* ssl3 = ss->ssl3;
  void* pinArg = ss->pkcs11PinArg;
  WipedKeys msg;
  SSL3FortezzaKeys& keys = msg.keys;
  if (ssl3_FortezzaParseKeyExchange(b, length, &keys) != SEC_SUCCESS) {
    return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH);
  }

  // The client's KEA value: from its card certificate, or y_c (vouched
  // for by the signature of a certificate of another kind).
  CERTCertificate* clientCert = ss->sec->peerCert;
  PubKey clientKea;
  PubKey clientCardKey = CardKeyOf(clientCert);
  if (clientCardKey != nullptr) {
    if (keys.y_c.len != 0) return Refuse(ss, illegal_parameter, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    clientKea = std::move(clientCardKey);
  } else {
    if (keys.y_c.len == 0) return Refuse(ss, illegal_parameter, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    if (clientCert != nullptr) {
      unsigned char hashes[SSL3_FINISHED_LENGTH];
      SECItem sig{0, keys.y_signature, kSignatureLength};
      if (YcHashes(keys.y_c, hashes) != SEC_SUCCESS ||
          ssl3_CheckSignedHashes(hashes, clientCert, &sig, pinArg) != SEC_SUCCESS) {
        return Refuse(ss, illegal_parameter, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
      }
    }
    clientKea.reset(PK11_MakeKEAPubKey(keys.y_c.data, static_cast<int>(keys.y_c.len)));
    if (clientKea == nullptr) return Refuse(ss, handshake_failure, SECERR_NO_MEMORY);
  }

  SymKey tek = DeriveTek(serverKey, clientKea.get(), false, keys.r_c, ssl3->fortezzaServerRandom, pinArg);
  if (tek == nullptr) return Refuse(ss, handshake_failure, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);

  // The pre-master secret, on the token the unwrap puts it on; the master
  // secret is derived wherever it is.
  SECItem iv{0, keys.master_secret_iv, SSL3_FORTEZZA_IV_BYTES};
  SECItem wrapped{0, keys.encrypted_preMasterSecret, kPreMasterLength};
  SymKey pms(PK11_UnwrapSymKey(tek.get(), CKM_SKIPJACK_CBC64, &iv, &wrapped, CKM_SSL3_MASTER_KEY_DERIVE, CKA_DERIVE,
                               static_cast<int>(kPreMasterLength)));
  if (pms == nullptr) return Refuse(ss, handshake_failure, SSL_ERROR_SYM_KEY_UNWRAP_FAILURE);
  if (CardBulk(ssl3)) {
    // The client's write key decrypts what it sends, ours encrypts what we
    // send, each with the IV the client's card gave.
    SymKey clientWrite = UnwrapWriteKey(tek.get(), keys.wrapped_client_write_key, CKA_DECRYPT);
    SymKey serverWrite = clientWrite == nullptr ? nullptr
                                                : UnwrapWriteKey(tek.get(), keys.wrapped_server_write_key, CKA_ENCRYPT);
    if (serverWrite == nullptr) return Refuse(ss, handshake_failure, SSL_ERROR_SYM_KEY_UNWRAP_FAILURE);
    UseCardWriteKeys(ssl3->prSpec, clientWrite.get(), serverWrite.get(), keys.client_write_iv, keys.server_write_iv);
  }
  if (InitPendingCipherSpec(ss, ssl3->prSpec, pms.get()) != SEC_SUCCESS) {
    const int err = PORT_GetError();
    return Refuse(ss, handshake_failure, err);
  }
  RecordTek(ss, tek.get());
  return SEC_SUCCESS;
}

SECStatus ssl3_SendFortezzaServerKeyExchange(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  if (PK11_GenerateRandom(ssl3->fortezzaServerRandom, kRandomLength) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_GENERATE_RANDOM_FAILURE);
    return SEC_FAILURE;
  }
  if (ssl3_AppendHandshakeHeader(ss, server_key_exchange, kRandomLength) != SEC_SUCCESS) return SEC_FAILURE;
  return ssl3_AppendHandshake(ss, ssl3->fortezzaServerRandom, kRandomLength);
}

SECStatus ssl3_HandleFortezzaServerKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  if (length != sizeof ssl3->fortezzaServerRandom) {
    return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_KEY_EXCH);
  }
  std::memcpy(ssl3->fortezzaServerRandom, b, length);
  return SEC_SUCCESS;
}

SECStatus ssl3_FortezzaAppendHandshake(sslSocket* ss, const SSL3FortezzaKeys& keys) {
  if (keys.y_c.len > kRandomLength || (keys.y_c.len > 0 && keys.y_c.data == nullptr)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const PRUint32 length = keys.y_c.len + SSL3_FORTEZZA_CKE_FIXED_LENGTH;
  if (ssl3_AppendHandshakeHeader(ss, client_key_exchange, length) != SEC_SUCCESS ||
      ssl3_AppendHandshakeVariable(ss, keys.y_c.data, keys.y_c.len, 1) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  for (const auto& [data, len] : KeyFields(keys)) {
    if (ssl3_AppendHandshake(ss, data, len) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus ssl3_FortezzaParseKeyExchange(const unsigned char* b, unsigned int length, SSL3FortezzaKeys* keys) {
  std::memset(keys, 0, sizeof *keys);
  // y_c behind its 1-byte length, then the fixed fields: the length alone
  // tells whether the body is whole.
  const unsigned int ycLen = length > 0 ? b[0] : 0;
  if (length == 0 || ycLen > kRandomLength || length != ycLen + SSL3_FORTEZZA_CKE_FIXED_LENGTH) {
    PORT_SetError(SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH);
    return SEC_FAILURE;
  }
  keys->y_c = {0, const_cast<unsigned char*>(b + 1), ycLen};
  const unsigned char* from = b + 1 + ycLen;
  for (const auto& [to, len] : KeyFields(*keys)) {
    std::memcpy(to, from, len);
    from += len;
  }
  return SEC_SUCCESS;
}
