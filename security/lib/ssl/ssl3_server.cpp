// The server side of the SSL 3.0 handshake (see ssl3_server.h).
#include "security/lib/ssl/ssl3_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/db185/shared_file.h"
#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/hash/random.h"
#include "security/lib/key/key_records.h"
#include "security/lib/ssl/ssl3_fortezza.h"
#include "security/lib/ssl/ssl3_handshake.h"
#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/ssl/ssl_keyblock.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

std::atomic<long> ssl3_hch_sid_cache_hits{0};
std::atomic<long> ssl3_hch_sid_cache_misses{0};
std::atomic<long> ssl3_hch_sid_cache_not_ok{0};

namespace {

// Export key exchanges allow RSA moduli of at most this many bytes.
constexpr unsigned int kExportModulusBytes = 64;
constexpr unsigned char kCertificateTypes[] = {1, 2};  // RSA sign, DSS sign
constexpr unsigned char kFortezzaCertificateTypes[] = {20};  // Fortezza DMS

SECStatus Fail(sslSocket* ss, int desc, int error) {
  if (desc >= 0) SSL3_SendAlert(ss, alert_fatal, desc);
  PORT_SetError(error);
  return SEC_FAILURE;
}

// A field of a message could not be read: the reader sent its alert; the
// error becomes the message's own.
SECStatus Malformed(int error) {
  PORT_SetError(error);
  return SEC_FAILURE;
}

// The peer's IPv4 address and port into the handshake information.
void TakePeer(sslSocket* ss) {
  PRNetAddr addr{};
  if (ssl_DefGetpeername(ss, &addr) == 0 && addr.raw.family == PR_AF_INET) {
    std::memcpy(ss->sec->ci.peer, &addr.inet.ip, 4);
    std::memcpy(ss->sec->ci.peer + 4, &addr.inet.port, 2);
  } else {
    std::memset(ss->sec->ci.peer, 0, sizeof ss->sec->ci.peer);
  }
}

uint32_t PeerAddr(const sslSocket* ss) {
  uint32_t a;
  std::memcpy(&a, ss->sec->ci.peer, 4);
  return a;
}

void DropSession(sslSocket* ss, bool uncache) {
  sslSecurityInfo* sec = ss->sec;
  if (sec->ci.sid == nullptr) return;
  if (uncache && sec->uncache != nullptr) sec->uncache(sec->ci.sid);
  ssl_FreeSID(sec->ci.sid);
  sec->ci.sid = nullptr;
}

// A new server session with a 32-byte ID: the low 16 bits of the process
// ID, then 30 bytes of the global generator.
SSLSessionID* NewServerSession(sslSocket* ss) {
  SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_3_0);
  if (sid == nullptr) return nullptr;
  const unsigned pid = static_cast<unsigned>(getpid());
  sid->u.ssl3.sessionIDLength = SSL3_SESSIONID_BYTES;
  sid->u.ssl3.sessionID[0] = static_cast<unsigned char>(pid >> 8);
  sid->u.ssl3.sessionID[1] = static_cast<unsigned char>(pid);
  if (RNG_GenerateGlobalRandomBytes(sid->u.ssl3.sessionID + 2, SSL3_SESSIONID_BYTES - 2) != SEC_SUCCESS) {
    ssl_FreeSID(sid);
    PORT_SetError(SSL_ERROR_GENERATE_RANDOM_FAILURE);
    return nullptr;
  }
  sid->addr = PeerAddr(ss);
  std::memcpy(&sid->port, ss->sec->ci.peer + 4, 2);
  if (ssl_CopySIDPeerID(sid, ss->peerID) != SEC_SUCCESS) {
    ssl_FreeSID(sid);
    return nullptr;
  }
  return sid;
}

// The master secret a cached session holds, unwrapped on its token into
// the pending spec. False when the token, its wrap key or the unwrap is
// gone.
bool RestoreMasterSecret(sslSocket* ss, SSLSessionID* sid) {
  PK11SymKey* master = ssl3_UnwrapMasterSecret(sid, ss->pkcs11PinArg);
  if (master == nullptr) return false;
  PK11_FreeSymKey(ss->ssl3->pwSpec->master_secret);
  ss->ssl3->pwSpec->master_secret = master;
  return true;
}

// An unsigned big-endian number without its leading zero bytes.
SECItem Trimmed(const SECItem& v) {
  SECItem t = v;
  while (t.len > 1 && t.data[0] == 0) {
    ++t.data;
    --t.len;
  }
  return t;
}

SECStatus SendServerHello(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  const SSLSessionID* sid = ss->sec->ci.sid;
  const unsigned int idLen = sid != nullptr ? sid->u.ssl3.sessionIDLength : 0;
  if (ssl3_GetNewRandom(ssl3->server_random) != SEC_SUCCESS) return SEC_FAILURE;
  // renegotiation_info: empty on the first handshake, both Finished values
  // of the last one on a renegotiation.
  const unsigned int renegLen = ssl3->haveFinished ? 2 * SSL3_FINISHED_LENGTH : 0;
  const unsigned int extLen = ssl3->peerSecureRenegotiation ? 2 + 4 + 1 + renegLen : 0;
  const unsigned int length = 2 + SSL3_RANDOM_LENGTH + 1 + idLen + 2 + 1 + extLen;
  if (ssl3_AppendHandshakeHeader(ss, server_hello, length) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, SSL_LIBRARY_VERSION_3_0, 2) != SEC_SUCCESS ||
      ssl3_AppendHandshake(ss, ssl3->server_random, SSL3_RANDOM_LENGTH) != SEC_SUCCESS ||
      ssl3_AppendHandshakeVariable(ss, sid != nullptr ? sid->u.ssl3.sessionID : nullptr, idLen, 1) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, ssl3->cipher_suite, 2) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, 0, 1) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (extLen > 0) {
    unsigned char reneg[2 * SSL3_FINISHED_LENGTH];
    std::memcpy(reneg, ssl3->clientFinished, SSL3_FINISHED_LENGTH);
    std::memcpy(reneg + SSL3_FINISHED_LENGTH, ssl3->serverFinished, SSL3_FINISHED_LENGTH);
    if (ssl3_AppendHandshakeNumber(ss, extLen - 2, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeNumber(ss, ssl_renegotiation_info_xtn, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeNumber(ss, 1 + renegLen, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeVariable(ss, reneg, renegLen, 1) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  if (ssl3_SetupPendingCipherSpec(ss, ssl3) != SEC_SUCCESS) return SEC_FAILURE;
  return SEC_SUCCESS;
}

SECStatus SendCertificate(sslSocket* ss) {
  const CERTCertificateList* chain = ss->serverCertChain[ss->ssl3->kea_def->exchKeyType];
  if (chain == nullptr) return Fail(ss, handshake_failure, SSL_ERROR_NO_SERVER_KEY_FOR_ALG);
  return ssl3_SendCertificate(ss, chain);
}

SECStatus SendServerKeyExchange(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->kea_def->exchKeyType == kt_fortezza) return ssl3_SendFortezzaServerKeyExchange(ss);
  if (ssl3->kea_def->exchKeyType != kt_rsa) return Fail(ss, handshake_failure, SECERR_MAIL_UNSUPPORTED_KEYALG);
  if (ss->stepDownKeyPair == nullptr || ss->stepDownKeyPair->pubKey == nullptr) {
    return Fail(ss, handshake_failure, SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE);
  }
  const SECKEYPublicKey* pub = ss->stepDownKeyPair->pubKey;
  const SECItem modulus = Trimmed(pub->u.rsa.modulus);
  const SECItem exponent = Trimmed(pub->u.rsa.publicExponent);
  unsigned char hashes[SSL3_FINISHED_LENGTH];
  if (ssl3_ComputeExportRSAKeyHash(modulus, exponent, ssl3->client_random, ssl3->server_random, hashes) !=
      SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE);
    return SEC_FAILURE;
  }
  SECItem sig{0, nullptr, 0};
  if (ssl3_SignHashes(hashes, ss->serverKey[kt_rsa], &sig) != SEC_SUCCESS) return SEC_FAILURE;
  const unsigned int length = 2 + modulus.len + 2 + exponent.len + 2 + sig.len;
  SECStatus rv = ssl3_AppendHandshakeHeader(ss, server_key_exchange, length);
  if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshakeVariable(ss, modulus.data, modulus.len, 2);
  if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshakeVariable(ss, exponent.data, exponent.len, 2);
  if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshakeVariable(ss, sig.data, sig.len, 2);
  SECITEM_FreeItem(&sig, PR_FALSE);
  return rv;
}

SECStatus SendCertificateRequest(sslSocket* ss) {
  const bool fortezza = ss->ssl3->kea_def->exchKeyType == kt_fortezza;
  const unsigned char* types = fortezza ? kFortezzaCertificateTypes : kCertificateTypes;
  const unsigned int typeCount = fortezza ? sizeof kFortezzaCertificateTypes : sizeof kCertificateTypes;
  const CERTDistNames* names = ssl3_server_ca_list;
  unsigned int namesLen = 0;
  const int count = names != nullptr ? names->nnames : 0;
  for (int i = 0; i < count; ++i) namesLen += 2 + names->names[i].len;
  if (ssl3_AppendHandshakeHeader(ss, certificate_request, 1 + typeCount + 2 + namesLen) != SEC_SUCCESS ||
      ssl3_AppendHandshakeVariable(ss, types, typeCount, 1) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, namesLen, 2) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  for (int i = 0; i < count; ++i) {
    if (ssl3_AppendHandshakeVariable(ss, names->names[i].data, names->names[i].len, 2) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  return SEC_SUCCESS;
}

// Whether the server's own RSA key may serve a limited (export) exchange.
bool ServerKeyWithinExportLimit(sslSocket* ss) {
  if (ss->serverCert[kt_rsa] == nullptr) return false;
  SECKEYPublicKey* pub = CERT_ExtractPublicKey(ss->serverCert[kt_rsa]);
  if (pub == nullptr) return false;
  const unsigned bytes = SECKEY_PublicKeyStrength(pub);
  SECKEY_DestroyPublicKey(pub);
  return bytes <= kExportModulusBytes;
}

// Whether the server's RSA certificate is approved for step-up: a server
// holding one may use the restricted suites, which a client offers only
// after it has checked the same approval.
bool ApprovedForStepUp(sslSocket* ss) {
  CERTCertificate* cert = ss->serverCert[kt_rsa];
  return cert != nullptr && CERT_GetDefaultCertDB() != nullptr &&
         CERT_VerifyCertNow(CERT_GetDefaultCertDB(), cert, PR_TRUE, CERT_USAGE_SSL_SERVER_STEP_UP,
                            ss->pkcs11PinArg) == SEC_SUCCESS;
}

// Suite codes of an SSL 3.0 hello's list.
std::vector<uint16_t> Suites(const unsigned char* p, unsigned int len) {
  std::vector<uint16_t> out;
  for (unsigned int i = 0; i + 1 < len; i += 2) out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  return out;
}

// The renegotiation_info extension of a ClientHello's extension block:
// 1 found (its body in *info), 0 absent, -1 malformed block (the
// illegal_parameter alert sent).
int FindRenegotiationInfo(sslSocket* ss, const unsigned char* b, unsigned int length, SECItem* info) {
  const PRInt32 total = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
  if (total < 0) return -1;
  if (static_cast<unsigned int>(total) != length) {
    SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
    return -1;
  }
  int found = 0;
  while (length > 0) {
    const PRInt32 type = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
    SECItem body{};
    if (type < 0 || ssl3_ConsumeHandshakeVariable(ss, &body, 2, &b, &length) != SEC_SUCCESS) return -1;
    if (type != ssl_renegotiation_info_xtn) continue;
    const unsigned char* x = body.data;
    unsigned int xLen = body.len;
    SECItem value{};
    if (found || ssl3_ConsumeHandshakeVariable(ss, &value, 1, &x, &xLen) != SEC_SUCCESS) {
      if (found) SSL3_SendAlert(ss, alert_fatal, illegal_parameter);  // twice
      return -1;
    }
    if (xLen != 0) {
      SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
      return -1;
    }
    *info = value;
    found = 1;
  }
  return found;
}

// Starts a new session for this connection and sends the full flight.
SECStatus StartFullHandshake(sslSocket* ss) {
  SSLSessionID* sid = NewServerSession(ss);
  if (sid == nullptr) return SEC_FAILURE;
  DropSession(ss, false);
  ss->sec->ci.sid = sid;
  ss->ssl3->resuming = PR_FALSE;
  return ssl3_SendServerHelloSequence(ss);
}

void SetUpForHandshake(sslSocket* ss) {
  if (ss->sec->cache == nullptr && ss->sec->uncache == nullptr) ssl_ChooseSessionIDProcs(ss->sec);
  TakePeer(ss);
}

// ---------------------------------------------------------------- handlers

SECStatus HandleCertificate(sslSocket* ss, const unsigned char* b, unsigned int length) {
  // The peer's certificate decoded and judged in one look at the database.
  const ks::db185::CallScope call;
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  if (ssl3->waitState != wait_client_cert) return Fail(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERTIFICATE);
  // The rest of the chain stays known while the certificate is judged.
  if (ssl3_ReadCertificateChain(ss, b, length) != SEC_SUCCESS) return SEC_FAILURE;
  int verdict = ss->authCertificate != nullptr
                    ? ss->authCertificate(ss->authCertificateArg, ss->fd, PR_TRUE, PR_TRUE)
                    : -1;
  // The bad-certificate hook may still accept; an answer of "later" cannot
  // pause a server message handler and counts as a refusal.
  if (verdict != 0 && ss->handleBadCert != nullptr && ss->handleBadCert(ss->badCertArg, ss->fd) == 0) verdict = 0;
  SSL3_CleanupPeerCerts(ssl3);
  if (verdict != 0) {
    ssl3_ReleasePeer(sec);
    return Fail(ss, bad_certificate, SSL_ERROR_BAD_CERTIFICATE);
  }
  ssl3_RecordPeerCert(ss);
  ssl3->waitState = wait_client_key;
  return SEC_SUCCESS;
}

}  // namespace

SECStatus ssl3_HandleRSAClientKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length,
                                          SECKEYPrivateKey* key) {
  SSL3State* ssl3 = ss->ssl3;
  // Every block takes the same steps and makes and frees the same token
  // objects (ssl_keyblock.h): a random pre-master secret is made, the block
  // is opened and checked (ssl_OpenKeyBlock), and the token joins the
  // random secret and the block's last 48 bytes into one key and cuts from
  // it the half that is used: the block's secret when the block was a type
  // 2 block holding exactly 48 bytes, else the random one, with no error
  // and no alert (the handshake then fails at Finished).
  const int savedError = PORT_GetError();
  const int modulusLen = PK11_GetPrivateModulusLen(key);
  // Below 00 02 00 and the secret no block is read at all; a modulus that
  // leaves less than the 8 padding bytes PKCS #1 asks for opens no block
  // (ssl_CheckKeyBlock).
  if (modulusLen < static_cast<int>(SSL3_MASTER_SECRET_LENGTH) + 3) {
    return Fail(ss, handshake_failure, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  }
  const auto k = static_cast<unsigned>(modulusLen);
  const sslWipedBytes block(k);
  PK11SymKey* fallback = block.data != nullptr ? ssl3_GenerateRSAPMS(ss, ssl3->prSpec, key->pkcs11Slot) : nullptr;
  if (fallback == nullptr) return Fail(ss, handshake_failure, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  const unsigned good = ssl_OpenKeyBlock(key, b, length, block, SSL3_MASTER_SECRET_LENGTH, false);
  // The random secret, then the block's 48 bytes; the bit where the secret
  // to be used starts.
  CK_KEY_DERIVATION_STRING_DATA tail{block.data + k - SSL3_MASTER_SECRET_LENGTH, SSL3_MASTER_SECRET_LENGTH};
  SECItem tailParam{0, reinterpret_cast<unsigned char*>(&tail), sizeof tail};
  PK11SymKey* both = PK11_Derive(fallback, CKM_CONCATENATE_BASE_AND_DATA, &tailParam, CKM_SSL3_MASTER_KEY_DERIVE,
                                 CKA_DERIVE, 0);
  PK11_FreeSymKey(fallback);
  CK_EXTRACT_PARAMS start = good & (SSL3_MASTER_SECRET_LENGTH * 8);
  SECItem startParam{0, reinterpret_cast<unsigned char*>(&start), sizeof start};
  PK11SymKey* pms = both != nullptr ? PK11_Derive(both, CKM_EXTRACT_KEY_FROM_KEY, &startParam,
                                                  CKM_SSL3_MASTER_KEY_DERIVE, CKA_DERIVE, SSL3_MASTER_SECRET_LENGTH)
                                    : nullptr;
  PK11_FreeSymKey(both);
  PORT_SetError(savedError);  // a refused block leaves no trace
  if (pms == nullptr) return Fail(ss, handshake_failure, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  const SECStatus rv = InitPendingCipherSpec(ss, ssl3->prSpec, pms);
  PK11_FreeSymKey(pms);
  if (rv != SEC_SUCCESS) SSL3_SendAlert(ss, alert_fatal, handshake_failure);
  return rv;
}

namespace {

SECStatus HandleClientKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->waitState != wait_client_key) {
    return Fail(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CLIENT_KEY_EXCH);
  }
  const ssl3KEADef* kea = ssl3->kea_def;
  SECKEYPrivateKey* key = nullptr;
  if (kea->is_limited && kea->exchKeyType == kt_rsa && ss->stepDownKeyPair != nullptr) {
    key = ss->stepDownKeyPair->privKey;
  } else {
    key = ss->serverKey[kea->exchKeyType];
  }
  if (key == nullptr) return Fail(ss, handshake_failure, SSL_ERROR_NO_SERVER_KEY_FOR_ALG);
  SECStatus rv;
  if (kea->exchKeyType == kt_rsa) {
    rv = ssl3_HandleRSAClientKeyExchange(ss, b, length, key);
  } else if (kea->exchKeyType == kt_fortezza) {
    rv = ssl3_HandleFortezzaClientKeyExchange(ss, b, length, key);
  } else {
    rv = Fail(ss, handshake_failure, SECERR_MAIL_UNSUPPORTED_KEYALG);
  }
  if (rv != SEC_SUCCESS) return rv;
  ssl3->waitState = ss->sec->peerCert != nullptr ? wait_cert_verify : wait_change_cipher;
  return SEC_SUCCESS;
}

SECStatus HandleCertificateVerify(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  if (ssl3->waitState != wait_cert_verify || sec->peerCert == nullptr) {
    return Fail(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERT_VERIFY);
  }
  SECItem sigItem{};
  if (ssl3_ConsumeHandshakeVariable(ss, &sigItem, 2, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_CERT_VERIFY);
  }
  if (length != 0 || sigItem.len == 0) return Fail(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CERT_VERIFY);
  if (ssl3_CheckSignedHashes(ssl3->expectedFinished, sec->peerCert, &sigItem, ss->pkcs11PinArg) != SEC_SUCCESS) {
    const int err = ssl_MapLowLevelError(SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE);
    SSL3_SendAlert(ss, alert_fatal, handshake_failure);
    PORT_SetError(err);
    return SEC_FAILURE;
  }
  ssl3->waitState = wait_change_cipher;
  return SEC_SUCCESS;
}

// After the client's verified Finished: a full handshake answers with its
// own change cipher spec and Finished and stores the session; then the
// handshake is complete.
SECStatus AfterFinished(sslSocket* ss, const unsigned char*, unsigned int) {
  SSL3State* ssl3 = ss->ssl3;
  if (!ssl3->resuming) {
    if (ssl3_SendChangeCipherSpecs(ss) != SEC_SUCCESS || ssl3_SendFinished(ss) != SEC_SUCCESS) return SEC_FAILURE;
    ssl3_StoreSession(ss, ssl3WrappedLength::full);
  }
  ssl3_HandshakeDone(ss);
  return SEC_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- ClientHello

SECStatus ssl3_HandleClientHello(sslSocket* ss, const unsigned char* b, unsigned int length) {
  if (ssl3_InitState(ss) != SEC_SUCCESS) return SEC_FAILURE;
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  if (ssl3->waitState != wait_client_hello && ssl3->waitState != idle_handshake) {
    return Fail(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CLIENT_HELLO);
  }
  SetUpForHandshake(ss);
  // A handshake completed on this connection before: this one renegotiates.
  const bool renegotiating = ssl3->haveFinished != PR_FALSE;

  const PRInt32 version = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
  if (version < 0) return Malformed(SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  if (version < SSL_LIBRARY_VERSION_3_0) return Fail(ss, handshake_failure, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  unsigned char random[SSL3_RANDOM_LENGTH];
  SECItem id{}, suites{}, comps{};
  if (ssl3_ConsumeHandshake(ss, random, SSL3_RANDOM_LENGTH, &b, &length) != SEC_SUCCESS ||
      ssl3_ConsumeHandshakeVariable(ss, &id, 1, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  }
  if (id.len > SSL3_SESSIONID_BYTES) return Fail(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  if (ssl3_ConsumeHandshakeVariable(ss, &suites, 2, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  }
  if (suites.len == 0 || suites.len % 2 != 0) return Fail(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  if (ssl3_ConsumeHandshakeVariable(ss, &comps, 1, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  }
  if (comps.len == 0) return Fail(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  SECItem info{};
  int haveInfo = 0;
  if (length > 0) {
    haveInfo = FindRenegotiationInfo(ss, b, length, &info);
    if (haveInfo < 0) return Malformed(SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  }
  const std::vector<uint16_t> offered = Suites(suites.data, suites.len);
  const bool scsv = std::find(offered.begin(), offered.end(), TLS_EMPTY_RENEGOTIATION_INFO_SCSV) != offered.end();

  // Secure renegotiation. On the first handshake the signal (empty
  // extension or the signalling suite) is noted; on a renegotiation the
  // client must prove its last Finished, and nothing else will do.
  if (!renegotiating) {
    if (haveInfo && info.len != 0) return Fail(ss, handshake_failure, SSL_ERROR_UNSAFE_NEGOTIATION);
    ssl3->peerSecureRenegotiation = (haveInfo || scsv) ? PR_TRUE : PR_FALSE;
  } else if (!ssl3->peerSecureRenegotiation || scsv || !haveInfo || info.len != SSL3_FINISHED_LENGTH ||
             !PORT_SameBytes(info.data, ssl3->clientFinished, SSL3_FINISHED_LENGTH)) {
    return Fail(ss, handshake_failure, SSL_ERROR_UNSAFE_NEGOTIATION);
  }

  std::memcpy(ssl3->client_random, random, SSL3_RANDOM_LENGTH);

  SSLSessionID* found = nullptr;
  const sslSessionIDLookupFunc lookup = ssl_sid_lookup.load();
  if (id.len > 0 && lookup != nullptr && !ss->noCache) {
    found = lookup(PeerAddr(ss), id.data, id.len);
    if (found != nullptr && found->version != SSL_LIBRARY_VERSION_3_0) {
      ssl_FreeSID(found);
      found = nullptr;
    }
  }
  auto dropFound = [&] {
    if (found == nullptr) return;
    ++ssl3_hch_sid_cache_not_ok;
    if (sec->uncache != nullptr) sec->uncache(found);
    ssl_FreeSID(found);
    found = nullptr;
  };
  // A session without a client certificate is not used where one is
  // required now.
  if (found != nullptr && found->peerCert == nullptr && ss->requestCertificate &&
      (ss->requireCertificate == 1 || (ss->requireCertificate == 2 && !ss->connected))) {
    dropFound();
  }

  if (ssl3_config_match_init(ss) <= 0) {
    const int err = PORT_GetError();
    if (found != nullptr) ssl_FreeSID(found);
    return Fail(ss, handshake_failure, err);
  }
  if (ssl3->policy == 1 && ssl3_global_policy_some_restricted && ApprovedForStepUp(ss)) ssl3->policy = 2;
  const uint16_t suite =
      ssl3_ChooseSuite(ss, ssl3->policy, offered.data(), static_cast<int>(offered.size()));
  if (suite == 0) {
    if (found != nullptr) ssl_FreeSID(found);
    return Fail(ss, handshake_failure, SSL_ERROR_NO_CYPHER_OVERLAP);
  }
  if (std::find(comps.data, comps.data + comps.len, 0) == comps.data + comps.len) {
    if (found != nullptr) ssl_FreeSID(found);
    return Fail(ss, handshake_failure, SSL_ERROR_NO_COMPRESSION_OVERLAP);
  }
  ssl3->cipher_suite = suite;
  ssl3->compression = 0;
  sec->send = ssl3_SendApplicationData;

  // A session marked not resumable (one of the card's own bulk cipher,
  // whose write keys are not kept) is never taken up again.
  if (found != nullptr && found->u.ssl3.cipherSuite == suite && found->u.ssl3.resumable) {
    DropSession(ss, true);
    if (!RestoreMasterSecret(ss, found)) {
      // The token or its wrap key is gone: a full handshake instead.
      dropFound();
    } else {
      sec->ci.sid = found;
      if (found->u.ssl3.hasFortezza && found->u.ssl3.tek != nullptr) {
        PK11_FreeSymKey(ssl3->fortezzaTEK);
        ssl3->fortezzaTEK = PK11_ReferenceSymKey(found->u.ssl3.tek);
      }
      ssl3_ReleasePeer(sec);
      if (found->peerCert != nullptr) sec->peerCert = CERT_DupCertificate(found->peerCert);
      ++ssl3_hch_sid_cache_hits;
      ssl3->resuming = PR_TRUE;
      if (SendServerHello(ss) != SEC_SUCCESS) return SEC_FAILURE;
      if (InitPendingCipherSpec(ss, ssl3->pwSpec, nullptr) != SEC_SUCCESS) {
        SSL3_SendAlert(ss, alert_fatal, handshake_failure);
        return SEC_FAILURE;
      }
      if (ssl3_SendChangeCipherSpecs(ss) != SEC_SUCCESS || ssl3_SendFinished(ss) != SEC_SUCCESS) {
        return SEC_FAILURE;
      }
      ssl3->waitState = wait_change_cipher;
      return SEC_SUCCESS;
    }
  }
  dropFound();
  ++ssl3_hch_sid_cache_misses;
  return StartFullHandshake(ss);
}

SECStatus SSL3_HandleV2ClientHello(sslSocket* ss, unsigned char* buffer, int length) {
  if (ss->sec == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (ssl3_InitState(ss) != SEC_SUCCESS) return SEC_FAILURE;
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->waitState != wait_client_hello || ssl3->haveFinished) {
    return Fail(ss, -1, SSL_ERROR_RX_UNEXPECTED_CLIENT_HELLO);
  }
  // type, version, then three 2-byte lengths: cipher specs, session ID,
  // challenge.
  if (buffer == nullptr || length < 9) return Fail(ss, -1, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  const unsigned int csLen = static_cast<unsigned int>((buffer[3] << 8) | buffer[4]);
  const unsigned int idLen = static_cast<unsigned int>((buffer[5] << 8) | buffer[6]);
  const unsigned int chLen = static_cast<unsigned int>((buffer[7] << 8) | buffer[8]);
  if (9u + csLen + idLen + chLen != static_cast<unsigned int>(length) || chLen < 16 || chLen > 32 ||
      csLen % 3 != 0) {
    return Fail(ss, -1, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
  }
  SetUpForHandshake(ss);
  const unsigned char* cs = buffer + 9;
  const unsigned char* challenge = buffer + 9 + csLen + idLen;
  std::memset(ssl3->client_random, 0, SSL3_RANDOM_LENGTH);
  std::memcpy(ssl3->client_random + SSL3_RANDOM_LENGTH - chLen, challenge, chLen);

  auto offeredV3 = [&](uint16_t code) {
    for (unsigned int i = 0; i < csLen; i += 3) {
      if (cs[i] == 0 && cs[i + 1] == (code >> 8) && cs[i + 2] == (code & 0xFF)) return true;
    }
    return false;
  };
  ssl3->peerSecureRenegotiation = offeredV3(TLS_EMPTY_RENEGOTIATION_INFO_SCSV) ? PR_TRUE : PR_FALSE;

  if (ssl3_config_match_init(ss) <= 0) return Fail(ss, handshake_failure, PORT_GetError());
  // The server's order decides for this format.
  uint16_t suite = 0;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED && suite == 0; ++i) {
    if (config_match(ss, i, ssl3->policy, PR_TRUE) && offeredV3(cipherSuites[i].cipher_suite)) {
      suite = cipherSuites[i].cipher_suite;
    }
  }
  if (suite == 0) return Fail(ss, handshake_failure, SSL_ERROR_NO_CYPHER_OVERLAP);
  ssl3->cipher_suite = suite;
  ssl3->compression = 0;
  ss->sec->send = ssl3_SendApplicationData;
  ss->version = SSL_LIBRARY_VERSION_3_0;
  // The whole SSL 2.0 message starts the handshake hashes.
  if (ssl3_StartHandshakeHash(ss, buffer, static_cast<unsigned int>(length)) != SEC_SUCCESS) return SEC_FAILURE;
  ++ssl3_hch_sid_cache_misses;
  return StartFullHandshake(ss);
}

// ---------------------------------------------------------------- server flight

SECStatus ssl3_SendServerHelloSequence(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  if (SendServerHello(ss) != SEC_SUCCESS || SendCertificate(ss) != SEC_SUCCESS) return SEC_FAILURE;
  const ssl3KEADef* kea = ssl3->kea_def;
  if (kea->exchKeyType == kt_fortezza) {
    if (SendServerKeyExchange(ss) != SEC_SUCCESS) return SEC_FAILURE;
  } else if (kea->is_limited && kea->exchKeyType == kt_rsa) {
    if (ss->stepDownKeyPair != nullptr) {
      if (SendServerKeyExchange(ss) != SEC_SUCCESS) return SEC_FAILURE;
    } else if (!ServerKeyWithinExportLimit(ss)) {
      return Fail(ss, handshake_failure, SSL_ERROR_PUB_KEY_SIZE_LIMIT_EXCEEDED);
    }
  }
  if (ss->requestCertificate && SendCertificateRequest(ss) != SEC_SUCCESS) return SEC_FAILURE;
  if (ssl3_AppendHandshakeHeader(ss, server_hello_done, 0) != SEC_SUCCESS ||
      ssl3_FlushHandshake(ss, 0) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  ssl3->waitState = ss->requestCertificate ? wait_client_cert : wait_client_key;
  return SEC_SUCCESS;
}

SECStatus ssl3_PrepareServerWrapKeys(sslSocket* ss) {
  std::vector<PK11SlotInfo*> slots;
  if (ss->serverKey[kt_rsa] != nullptr) slots.push_back(PK11_ReferenceSlot(ss->serverKey[kt_rsa]->pkcs11Slot));
  slots.push_back(PK11_GetInternalSlot());
  slots.push_back(PK11_GetBestSlot(CKM_SSL3_MASTER_KEY_DERIVE, ss->pkcs11PinArg));
  SECStatus rv = SEC_SUCCESS;
  for (PK11SlotInfo* slot : slots) {
    if (slot == nullptr) continue;
    CK_MECHANISM_TYPE mech;
    int index, series;
    PK11SymKey* key = ssl3_SlotWrapKey(slot, ss->pkcs11PinArg, &mech, &index, &series);
    if (key == nullptr && mech != CKM_INVALID_MECHANISM) rv = SEC_FAILURE;
    PK11_FreeSymKey(key);
    PK11_FreeSlot(slot);
  }
  return rv;
}

// ---------------------------------------------------------------- renegotiation

SECStatus ssl3_SendHelloRequest(sslSocket* ss) {
  if (ssl3_AppendHandshakeHeader(ss, hello_request, 0) != SEC_SUCCESS) return SEC_FAILURE;
  return ssl3_FlushHandshake(ss, 0);
}

int ssl3_RedoHandshake(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  if (!ss->connected || ss->sec == nullptr ||
      (ss->version == SSL_LIBRARY_VERSION_3_0 && (ssl3 == nullptr || ssl3->waitState != idle_handshake))) {
    PORT_SetError(SSL_ERROR_HANDSHAKE_NOT_COMPLETED);
    return -1;
  }
  if (ssl3 == nullptr || !ssl3->peerSecureRenegotiation || !ssl3->haveFinished) {
    // Without the peer's proof of the last handshake a renegotiation could
    // be spliced onto someone else's connection: never start one.
    PORT_SetError(SSL_ERROR_UNSAFE_NEGOTIATION);
    return -1;
  }
  DropSession(ss, true);
  if (!ss->sec->isServer) return SSL3_SendClientHello(ss) == SEC_SUCCESS ? 0 : -1;
  ssl3->waitState = wait_client_hello;
  return ssl3_SendHelloRequest(ss) == SEC_SUCCESS ? 0 : -1;
}

ssl3MessageHandlers ssl3_serverHandlers = {
    /*helloRequest=*/nullptr,
    /*clientHello=*/ssl3_HandleClientHello,
    /*serverHello=*/nullptr,
    /*certificate=*/HandleCertificate,
    /*serverKeyExchange=*/nullptr,
    /*certificateRequest=*/nullptr,
    /*serverHelloDone=*/nullptr,
    /*certificateVerify=*/HandleCertificateVerify,
    /*clientKeyExchange=*/HandleClientKeyExchange,
    /*afterFinished=*/AfterFinished,
};
