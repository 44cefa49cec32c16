// The client side of the SSL 3.0 handshake: the ClientHello (with
// resumption from the client cache and the secure-renegotiation signals),
// the server's messages, the client's certificate, the key exchange,
// CertificateVerify, and what follows the server's Finished: the session
// kept with its master secret wrapped on its token, renegotiation and the
// step-up second handshake.
//
// Secure renegotiation: the first ClientHello of a connection carries the
// empty-renegotiation-info suite value 0x00FF; a renegotiating one carries
// the renegotiation_info extension with our last Finished instead. The
// ServerHello may end with an extensions block holding renegotiation_info
// alone: empty on a first handshake, both Finished values on a
// renegotiation. A server that never signalled is never renegotiated with:
// its HelloRequest is ignored and no step-up second handshake starts.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/db185/shared_file.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/ssl/ssl3_fortezza.h"
#include "security/lib/ssl/ssl3_handshake.h"
#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

// Drives the client handshake as a state machine: the ssl3_clientHandlers table leads each server
// message to a handler that checks ssl3->waitState, reads its fields and sets the state for the
// next message. SSL3_SendClientHello starts a round, for a first handshake as well as for
// renegotiation and step-up. What is agreed gathers in ssl3->pwSpec, the pending cipher spec, and
// in sec->ci.sid, the session offered or being made. Certificate hooks can pause the handshake;
// the two ssl3_RestartHandshake functions then store the answer and go on parsing what is
// buffered. A session is stored only after the server's Finished in a full handshake.
std::atomic<long> ssl3_sch_sid_cache_hits{0};
std::atomic<long> ssl3_sch_sid_cache_misses{0};
std::atomic<long> ssl3_sch_sid_cache_not_ok{0};
// The sch counters are kept by SSL3_SendClientHello when it looks in the cache, the hsh counters
// by HandleServerHello when the server answers. A server that returns our ID with another suite
// raises not_ok in both sets.
std::atomic<long> ssl3_hsh_sid_cache_hits{0};
std::atomic<long> ssl3_hsh_sid_cache_misses{0};
std::atomic<long> ssl3_hsh_sid_cache_not_ok{0};
// While true, the hello carries neither the suite value nor the extension, and a ServerHello with
// renegotiation_info is refused. peerSecureRenegotiation then stays false after a first handshake,
// so no renegotiation follows.
std::atomic<bool> ssl3_testClientSendsNoRenegotiationSignal{false};

namespace {

constexpr uint16_t kRenegotiationInfoScsv = 0x00FF;
constexpr uint16_t kRenegotiationInfoExtension = 0xFF01;
// SSL3_SendClientHello asks for at most 31 real suites, which leaves the last slot for the
// renegotiation signal.
constexpr unsigned int kMaxOfferedSuites = 32;

// Sends a fatal alert and sets the error; always SEC_FAILURE.
SECStatus Refuse(sslSocket* ss, int desc, int error) {
  // The alert goes out first because sending may itself set an error; the caller must see the
  // error given here.
  SSL3_SendAlert(ss, alert_fatal, desc);
  PORT_SetError(error);
  return SEC_FAILURE;
}

// A field of a message could not be read: the reader sent its alert; the
// error becomes the message's own.
SECStatus Malformed(int error) {
  PORT_SetError(error);
  return SEC_FAILURE;
}

// Relaxed order is enough: only the flag's own value matters and no other data is published
// through it.
bool Signals() { return !ssl3_testClientSendsNoRenegotiationSignal.load(std::memory_order_relaxed); }

// The peer's address and port (the true peer behind a SOCKS daemon) into
// ci.peer, network order.
SECStatus TakePeer(sslSocket* ss) {
  // ci.peer holds four address bytes followed by two port bytes, copied as they lie in memory;
  // port 443 in network order becomes 01 bb. SSL3_SendClientHello calls this before the cache
  // lookup and before NewClientSID, since both take the peer from here.
  unsigned char* peer = ss->sec->ci.peer;
  if (ss->socksDestAddr != 0) {
    std::memcpy(peer, &ss->socksDestAddr, 4);
    std::memcpy(peer + 4, &ss->socksDestPort, 2);
    return SEC_SUCCESS;
  }
  PRNetAddr addr{};
  if (ssl_DefGetpeername(ss, &addr) < 0) return SEC_FAILURE;
  std::memcpy(peer, &addr.inet.ip, 4);
  std::memcpy(peer + 4, &addr.inet.port, 2);
  return SEC_SUCCESS;
}

// Gives back the values TakePeer stored, still in network order, so that a new session is filed
// under the same address and port that the next lookup uses. memcpy avoids a misaligned read from
// the byte array.
void PeerOf(const sslSocket* ss, uint32_t* addr, uint16_t* port) {
  std::memcpy(addr, ss->sec->ci.peer, 4);
  std::memcpy(port, ss->sec->ci.peer + 4, 2);
}

// A new client session for this peer, without an ID.
SSLSessionID* NewClientSID(sslSocket* ss) {
  SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_3_0);
  if (sid == nullptr) return nullptr;
  PeerOf(ss, &sid->addr, &sid->port);
  // A session without its peer ID could be filed under the wrong peer, so a failed copy gives up
  // the whole session.
  if (ssl_CopySIDPeerID(sid, ss->peerID) != SEC_SUCCESS) {
    ssl_FreeSID(sid);
    return nullptr;
  }
  return sid;
}

// Whether a cached SSL 3.0 session can still be resumed on this process's
// tokens.
bool Usable(const SSLSessionID* sid, void* pinArg) {
  // A session whose master secret was not wrapped cannot be resumed. The wrapping key is fetched
  // only to see that it can still be found, and its reference is released at once; ResumeSession
  // does the unwrapping later, if the server agrees. A Fortezza session also needs its TEK to be
  // valid still.
  if (sid->u.ssl3.wrappedMasterSecretLen == 0) return false;
  PK11SymKey* wrapKey = ssl3_SessionWrapKey(sid, pinArg);
  const bool ok = wrapKey != nullptr;
  PK11_FreeSymKey(wrapKey);
  if (!ok) return false;
  return !sid->u.ssl3.hasFortezza || (sid->u.ssl3.tek != nullptr && PK11_VerifyKeyOK(sid->u.ssl3.tek));
}

// Drops the connection's session from the cache (when it is listed there)
// and releases it.
void DropSession(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  SSLSessionID* sid = sec->ci.sid;
  if (sid == nullptr) return;
  // The u.ssl3 fields belong to SSL 3.0 sessions only, so the version is tested before resumable
  // is written.
  if (sid->version == SSL_LIBRARY_VERSION_3_0) sid->u.ssl3.resumable = PR_FALSE;
  // The session leaves the cache while our reference still keeps it alive; only then is that
  // reference given up and the pointer cleared, so that nothing later frees it a second time.
  if (sec->uncache != nullptr) sec->uncache(sid);
  ssl_FreeSID(sid);
  sec->ci.sid = nullptr;
}

// With a restricted policy and the connection still at level 1: a server
// certificate approved for step-up lifts the connection to level 2.
void TestStepUp(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  // The SSL_ALLOWED test also stops a repeat: once the level is raised, a later call, such as the
  // one after a paused certificate decision or in the second handshake, returns here.
  if (!ssl3_global_policy_some_restricted || ssl3->policy != SSL_ALLOWED || ss->sec->peerCert == nullptr) return;
  if (CERT_VerifyCert(CERT_GetDefaultCertDB(), ss->sec->peerCert, PR_TRUE, CERT_USAGE_SSL_SERVER_STEP_UP, PR_Now(),
                      ss->pkcs11PinArg, nullptr) == SEC_SUCCESS) {
    // The present handshake still ends with the suite already chosen. stepUp makes
    // AfterServerFinished start a second one, whose hello offers the suites of the raised policy.
    ssl3->policy = SSL_RESTRICTED;
    ssl3->stepUp = PR_TRUE;
  }
}

// What follows an accepted server certificate.
void ServerCertAccepted(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  TestStepUp(ss);
  SSL3_CleanupPeerCerts(ssl3);
  ssl3_RecordPeerCert(ss);
  // Only Fortezza and size-limited key exchanges may bring a ServerKeyExchange. For a limited
  // suite it is optional, which is why HandleCertificateRequest and HandleServerHelloDone also
  // accept wait_server_key.
  const bool serverKey = ssl3->kea_def->exchKeyType == kt_fortezza || ssl3->kea_def->is_limited;
  ssl3->waitState = serverKey ? wait_server_key : wait_cert_request;
}

// ------------------------------------------------------------ hello

SECStatus HandleHelloRequest(sslSocket* ss, const unsigned char*, unsigned int) {
  SSL3State* ssl3 = ss->ssl3;
  // Our hello is already on its way, so the request asks for what is happening anyway. In the
  // middle of a handshake it is an error.
  if (ssl3->waitState == wait_server_hello) return SEC_SUCCESS;
  if (ssl3->waitState != idle_handshake) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_HELLO_REQUEST);
  }
  // A server that never signalled secure renegotiation is not followed:
  // SSL 3.0 lets a client ignore the request, and the data goes on.
  if (!ssl3->peerSecureRenegotiation) return SEC_SUCCESS;
  // Dropping the session first keeps the lookup in SSL3_SendClientHello from offering it again, so
  // that the renegotiation is a full handshake with fresh keys.
  DropSession(ss);
  return SSL3_SendClientHello(ss);
}

// The extensions block at the end of a ServerHello. Only renegotiation_info
// is accepted, with the value this handshake expects.
SECStatus HandleServerHelloExtensions(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  // haveFinished tells a renegotiation from a first handshake, and so decides which value
  // renegotiation_info must hold.
  const bool renegotiation = ssl3->haveFinished != PR_FALSE;
  bool sawRenegotiationInfo = false;
  if (length > 0) {
    const PRInt32 total = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
    if (total < 0) return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
    // The block must fill the rest of the message exactly; bytes after it are refused, as is a
    // length that runs past the end.
    if (static_cast<unsigned int>(total) != length) {
      return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
    }
    while (length > 0) {
      const PRInt32 type = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
      if (type < 0) return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
      SECItem data{};
      if (ssl3_ConsumeHandshakeVariable(ss, &data, 2, &b, &length) != SEC_SUCCESS) {
        return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
      }
      // We offer no extension but renegotiation_info, and only while we
      // signal; it may come once.
      if (type != kRenegotiationInfoExtension || sawRenegotiationInfo || !Signals()) {
        return Refuse(ss, handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
      }
      sawRenegotiationInfo = true;
      unsigned char expected[2 * SSL3_FINISHED_LENGTH];
      unsigned int expectedLen = 0;
      if (renegotiation) {
        std::memcpy(expected, ssl3->clientFinished, SSL3_FINISHED_LENGTH);
        std::memcpy(expected + SSL3_FINISHED_LENGTH, ssl3->serverFinished, SSL3_FINISHED_LENGTH);
        expectedLen = sizeof expected;
      }
      // The data is one length byte and the value. On a first handshake that is the single byte 0.
      // On a renegotiation the two 36-byte Finished values make 72, so data.len must be 73 and
      // data.data[0] must be 72. The length is tested first, so data.data[0] is read only when at
      // least one byte is there.
      if (data.len != expectedLen + 1 || data.data[0] != expectedLen ||
          (expectedLen > 0 && std::memcmp(data.data + 1, expected, expectedLen) != 0)) {
        return Refuse(ss, handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
      }
    }
  }
  if (renegotiation && !sawRenegotiationInfo) {
    // The server confirmed secure renegotiation before; a ServerHello
    // without it now may come from someone splicing connections.
    return Refuse(ss, handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  }
  // Only a first handshake settles whether the server signals; a renegotiation gets this far only
  // with the extension present and right.
  if (!renegotiation) ssl3->peerSecureRenegotiation = sawRenegotiationInfo ? PR_TRUE : PR_FALSE;
  return SEC_SUCCESS;
}

// Takes up the cached session the server agreed to resume. -1 with the
// alert sent.
SECStatus ResumeSession(sslSocket* ss, SSLSessionID* sid) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  ssl3CipherSpec* pwSpec = ssl3->pwSpec;
  // The pending spec was set up by HandleServerHello for the resumed suite. The master secret
  // comes from the session instead of from a key exchange, and so InitPendingCipherSpec below is
  // given no pre-master secret.
  pwSpec->master_secret = ssl3_UnwrapMasterSecret(sid, ss->pkcs11PinArg);
  if (pwSpec->master_secret == nullptr) {
    ssl_MapLowLevelError(SSL_ERROR_BAD_SERVER);
    return Refuse(ss, handshake_failure, PORT_GetError());
  }
  if (sid->u.ssl3.hasFortezza) {
    // The old TEK reference is released before the new one is stored. Each key taken from the
    // session gets a reference of its own, so the session and the spec can be released
    // independently.
    PK11_FreeSymKey(ssl3->fortezzaTEK);
    ssl3->fortezzaTEK = PK11_ReferenceSymKey(sid->u.ssl3.tek);
    if (pwSpec->cipher_def->cipher == cipher_fortezza) {
      pwSpec->client.write_key = PK11_ReferenceSymKey(sid->u.ssl3.clientWriteKey);
      pwSpec->server.write_key = PK11_ReferenceSymKey(sid->u.ssl3.serverWriteKey);
      std::memcpy(pwSpec->client.write_iv, sid->u.ssl3.clientWriteIV, SSL3_FORTEZZA_IV_BYTES);
      std::memcpy(pwSpec->server.write_iv, sid->u.ssl3.serverWriteIV, SSL3_FORTEZZA_IV_BYTES);
    }
  }
  if (InitPendingCipherSpec(ss, pwSpec, nullptr) != SEC_SUCCESS) {
    // The error is read before Refuse sends the alert, which could overwrite it.
    const int err = PORT_GetError();
    return Refuse(ss, handshake_failure, err);
  }
  // No Certificate message comes in a resumed handshake, so the peer's certificate is the one kept
  // with the session, or none.
  if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
  sec->peerCert = sid->peerCert != nullptr ? CERT_DupCertificate(sid->peerCert) : nullptr;
  ++ssl3_hsh_sid_cache_hits;
  ssl3->resuming = PR_TRUE;
  // In a resumed handshake the server sends its ChangeCipherSpec and Finished first; ours follow
  // in AfterServerFinished.
  ssl3->waitState = wait_change_cipher;
  return SEC_SUCCESS;
}

// Reads and checks every field before the connection's version, random and suite are changed. Then
// it either resumes the offered session or replaces it with a new one that carries the server's
// ID.
SECStatus HandleServerHello(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  if (ssl3->waitState != wait_server_hello) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_SERVER_HELLO);
  }
  const PRInt32 version = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
  if (version < 0) return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  if (version != SSL_LIBRARY_VERSION_3_0) {
    return Refuse(ss, handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  }
  unsigned char random[SSL3_RANDOM_LENGTH];
  if (ssl3_ConsumeHandshake(ss, random, SSL3_RANDOM_LENGTH, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  }
  SECItem sidBytes{};
  if (ssl3_ConsumeHandshakeVariable(ss, &sidBytes, 1, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  }
  // This bound protects the copy into the session's fixed sessionID array further down.
  if (sidBytes.len > SSL3_SESSIONID_BYTES) {
    return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  }
  const PRInt32 suite = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
  if (suite < 0) return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  // The server may only choose a suite that we implement and that matches the configuration under
  // the current policy; any other value fails as no common cipher.
  bool offered = false;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
    if (cipherSuites[i].cipher_suite == suite && config_match(ss, i, ssl3->policy, PR_TRUE)) offered = true;
  }
  if (!offered) return Refuse(ss, handshake_failure, SSL_ERROR_NO_CYPHER_OVERLAP);
  const PRInt32 compression = ssl3_ConsumeHandshakeNumber(ss, 1, &b, &length);
  if (compression < 0) return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
  if (compression != 0) return Refuse(ss, handshake_failure, SSL_ERROR_NO_COMPRESSION_OVERLAP);
  if (HandleServerHelloExtensions(ss, b, length) != SEC_SUCCESS) return SEC_FAILURE;

  // A server that answered our SSL 2.0-format hello speaks SSL 3.0 now.
  ss->version = SSL_LIBRARY_VERSION_3_0;
  sec->send = ssl3_SendApplicationData;
  std::memcpy(ss->ssl3->server_random, random, SSL3_RANDOM_LENGTH);
  ssl3->cipher_suite = static_cast<uint16_t>(suite);
  ssl3->compression = 0;
  if (ssl3_SetupPendingCipherSpec(ss, ssl3) != SEC_SUCCESS) {
    const int err = PORT_GetError();
    return Refuse(ss, handshake_failure, err);
  }

  // An empty ID never counts as a match, although a new session of ours also has length 0: an
  // empty answer means that the server will not resume. A match needs the same length and the same
  // bytes.
  SSLSessionID* sid = sec->ci.sid;
  const bool sameID = sid != nullptr && sid->version == SSL_LIBRARY_VERSION_3_0 && sidBytes.len > 0 &&
                      sid->u.ssl3.sessionIDLength == sidBytes.len &&
                      std::memcmp(sid->u.ssl3.sessionID, sidBytes.data, sidBytes.len) == 0;
  // The suite must match as well, since the stored master secret belongs to the session's suite.
  // The same ID with another suite falls through to a full handshake and counts as not_ok.
  if (sameID && sid->u.ssl3.cipherSuite == suite) return ResumeSession(ss, sid);

  // A full handshake: whatever session we offered is done with.
  if (sameID) {
    ++ssl3_sch_sid_cache_not_ok;
    ++ssl3_hsh_sid_cache_not_ok;
  } else {
    ++ssl3_hsh_sid_cache_misses;
  }
  // The offered session leaves the cache too, so that the next connection does not offer it again.
  // Its replacement takes the server's ID, which may be empty, and is stored only once the
  // handshake ends.
  DropSession(ss);
  sid = NewClientSID(ss);
  if (sid == nullptr) return Refuse(ss, handshake_failure, SECERR_NO_MEMORY);
  sid->u.ssl3.sessionIDLength = static_cast<uint8_t>(sidBytes.len);
  if (sidBytes.len > 0) std::memcpy(sid->u.ssl3.sessionID, sidBytes.data, sidBytes.len);
  sec->ci.sid = sid;
  ssl3->resuming = PR_FALSE;
  ssl3->waitState = wait_server_cert;
  return SEC_SUCCESS;
}

// ------------------------------------------------------------ server's certificate and keys

SECStatus HandleCertificate(sslSocket* ss, const unsigned char* b, unsigned int length) {
  // The peer's certificate decoded and judged in one look at the database.
  const ks::db185::CallScope call;
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->waitState != wait_server_cert) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERTIFICATE);
  }
  if (ssl3_ReadCertificateChain(ss, b, length) != SEC_SUCCESS) return SEC_FAILURE;
  if (ssl3->kea_def->exchKeyType == kt_fortezza && ssl3_FortezzaCheckServerCert(ss) != SEC_SUCCESS) {
    // The card key exchange needs our KEA certificate in the server's
    // domain.
    return Refuse(ss, handshake_failure, SSL_ERROR_FORTEZZA_PQG);
  }
  // Without an authentication hook the certificate counts as refused, and only the bad-certificate
  // hook can still let it through.
  int rv = ss->authCertificate != nullptr ? ss->authCertificate(ss->authCertificateArg, ss->fd, PR_TRUE, PR_FALSE)
                                          : -1;
  if (rv != 0) {
    if (ss->authCertificate == nullptr) PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
    // Kept before the hook runs, because the hook and the alert may change the error. The
    // application gets the reason of the first refusal, or SSL_ERROR_BAD_CERTIFICATE if none was
    // set.
    const int refusal = PORT_GetError();
    // 0 overrides the refusal, -2 puts the answer off and anything else ends the handshake. With
    // no hook the refusal stands.
    rv = ss->handleBadCert != nullptr ? ss->handleBadCert(ss->badCertArg, ss->fd) : -1;
    if (rv == -2) {
      // The application answers later: the handshake goes on as if the
      // certificate were accepted once SSL_RestartHandshakeAfterServerCert
      // is called.
      ServerCertAccepted(ss);
      return static_cast<SECStatus>(ssl_PauseHandshake(ss));
    }
    if (rv != 0) {
      SSL3_SendAlert(ss, alert_fatal, bad_certificate);
      PORT_SetError(refusal != 0 ? refusal : SSL_ERROR_BAD_CERTIFICATE);
      return SEC_FAILURE;
    }
  }
  ServerCertAccepted(ss);
  return SEC_SUCCESS;
}

// An RSA public key from its modulus and exponent, or null.
SECKEYPublicKey* MakeRSAKey(const SECItem& modulus, const SECItem& exponent) {
  // The key lives in an arena of its own and owns copies of both numbers, so it outlives the
  // message they were read from. Destroying the key frees the arena; on failure here the arena is
  // freed and nothing leaks.
  PLArenaPool* arena = PORT_NewArena(1024);
  if (arena == nullptr) return nullptr;
  auto* key = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  if (key == nullptr || SECITEM_CopyItem(arena, &key->u.rsa.modulus, &modulus) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &key->u.rsa.publicExponent, &exponent) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  key->arena = arena;
  key->keyType = rsaKey;
  return key;
}

// Takes the server's temporary key, which SendClientKeyExchange later prefers to the key in the
// certificate. The state reaches wait_server_key only through ServerCertAccepted, so a suite that
// needs no such message is refused here.
SECStatus HandleServerKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  if (ssl3->waitState != wait_server_key) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_SERVER_KEY_EXCH);
  }
  switch (ssl3->kea_def->exchKeyType) {
    case kt_rsa: {
      SECItem modulus{}, exponent{}, signature{};
      if (ssl3_ConsumeHandshakeVariable(ss, &modulus, 2, &b, &length) != SEC_SUCCESS ||
          ssl3_ConsumeHandshakeVariable(ss, &exponent, 2, &b, &length) != SEC_SUCCESS ||
          ssl3_ConsumeHandshakeVariable(ss, &signature, 2, &b, &length) != SEC_SUCCESS) {
        return Malformed(SSL_ERROR_RX_MALFORMED_SERVER_KEY_EXCH);
      }
      if (length != 0 || modulus.len == 0 || exponent.len == 0) {
        return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_KEY_EXCH);
      }
      unsigned char hashes[SSL3_FINISHED_LENGTH];
      // The signature covers both randoms as well as the key, so a signed key from another
      // handshake does not verify here. peerKey is replaced only after this check.
      if (ssl3_ComputeExportRSAKeyHash(modulus, exponent, ssl3->client_random, ssl3->server_random, hashes) !=
              SEC_SUCCESS ||
          ssl3_CheckSignedHashes(hashes, sec->peerCert, &signature, ss->pkcs11PinArg) != SEC_SUCCESS) {
        return Refuse(ss, handshake_failure, SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE);
      }
      SECKEYPublicKey* key = MakeRSAKey(modulus, exponent);
      if (key == nullptr) return Refuse(ss, handshake_failure, SECERR_NO_MEMORY);
      if (sec->peerKey != nullptr) SECKEY_DestroyPublicKey(sec->peerKey);
      sec->peerKey = key;
      break;
    }
    case kt_fortezza:
      if (ssl3_HandleFortezzaServerKeyExchange(ss, b, length) != SEC_SUCCESS) return SEC_FAILURE;
      break;
    default:
      return Refuse(ss, handshake_failure, SECERR_MAIL_UNSUPPORTED_KEYALG);
  }
  ssl3->waitState = wait_cert_request;
  return SEC_SUCCESS;
}

// Asks the client-certificate hook; without a certificate a warning
// no_certificate alert tells the server.
SECStatus AskForClientCert(sslSocket* ss, CERTDistNames* caNames) {
  SSL3State* ssl3 = ss->ssl3;
  CERTCertificate* cert = nullptr;
  SECKEYPrivateKey* key = nullptr;
  int rv = -1;
  // On 0 the hook hands over cert and key, which then belong to the connection. In every other
  // case except the pause they are released below.
  if (ss->getClientAuthData != nullptr) rv = ss->getClientAuthData(ss->getClientAuthDataArg, ss->fd, caNames, &cert, &key);
  if (rv == -2) return static_cast<SECStatus>(ssl_PauseHandshake(ss));
  if (rv == 0 && cert != nullptr && key != nullptr) {
    // The chain is built before anything is stored, so the three client certificate fields are set
    // together or not at all. If no chain can be built, the server is told that there is no
    // certificate.
    ssl3->clientCertChain = CERT_CertChainFromCert(CERT_GetDefaultCertDB(), cert);
    if (ssl3->clientCertChain != nullptr) {
      ssl3->clientCertificate = cert;
      ssl3->clientPrivateKey = key;
      return SEC_SUCCESS;
    }
  }
  if (cert != nullptr) CERT_DestroyCertificate(cert);
  if (key != nullptr) SECKEY_DestroyPrivateKey(key);
  return SSL3_SendAlert(ss, alert_warning, no_certificate);
}

// Clears all three fields, so it can be called again and an answer from an earlier handshake is
// not sent in this one.
void DropClientCert(SSL3State* ssl3) {
  if (ssl3->clientCertificate != nullptr) CERT_DestroyCertificate(ssl3->clientCertificate);
  if (ssl3->clientPrivateKey != nullptr) SECKEY_DestroyPrivateKey(ssl3->clientPrivateKey);
  if (ssl3->clientCertChain != nullptr) CERT_DestroyCertificateList(ssl3->clientCertChain);
  ssl3->clientCertificate = nullptr;
  ssl3->clientPrivateKey = nullptr;
  ssl3->clientCertChain = nullptr;
}

// wait_server_key is accepted too, because a limited suite may leave out its ServerKeyExchange
// when the certificate's key is small enough.
SECStatus HandleCertificateRequest(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->waitState != wait_cert_request && ssl3->waitState != wait_server_key) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERT_REQUEST);
  }
  SECItem types{};
  if (ssl3_ConsumeHandshakeVariable(ss, &types, 1, &b, &length) != SEC_SUCCESS) {
    return Malformed(SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
  }
  PRInt32 remaining = ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length);
  if (remaining < 0) return Malformed(SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
  if (static_cast<unsigned int>(remaining) != length) {
    return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
  }
  // Count the names first, then copy them into the list's own pool.
  int count = 0;
  // Each name is a two-byte length and its bytes. With 7 bytes remaining, 00 05 and five bytes use
  // up 2 + 5 and leave 0, for a count of 1. An empty name, or one longer than what remains after
  // its length, is refused, so the walk stays inside the message.
  for (const unsigned char* p = b; remaining > 0;) {
    if (remaining < 2) return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
    const PRInt32 len = (p[0] << 8) | p[1];
    if (len == 0 || len > remaining - 2) return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
    p += 2 + len;
    remaining -= 2 + len;
    ++count;
  }
  PLArenaPool* arena = PORT_NewArena(1024);
  auto* ca = arena != nullptr ? static_cast<CERTDistNames*>(PORT_ArenaZAlloc(arena, sizeof(CERTDistNames))) : nullptr;
  auto* names = ca != nullptr && count > 0 ? static_cast<SECItem*>(PORT_ArenaZAlloc(arena, sizeof(SECItem) * count))
                                          : nullptr;
  // An empty list of names is legal: names then stays null with nnames 0, and only a failed
  // allocation is an error.
  if (ca == nullptr || (count > 0 && names == nullptr)) {
    if (arena != nullptr) PORT_FreeArena(arena, PR_FALSE);
    return Refuse(ss, handshake_failure, SECERR_NO_MEMORY);
  }
  ca->arena = arena;
  ca->nnames = count;
  ca->names = names;
  for (int i = 0; i < count; ++i) {
    SECItem name{};
    ssl3_ConsumeHandshakeVariable(ss, &name, 2, &b, &length);  // bounds checked above
    if (SECITEM_CopyItem(arena, &names[i], &name) != SEC_SUCCESS) {
      PORT_FreeArena(arena, PR_FALSE);
      return Refuse(ss, handshake_failure, SECERR_NO_MEMORY);
    }
  }
  // Set before the hook is asked, because the hook may pause the handshake; parsing then resumes
  // with ServerHelloDone as the next message expected.
  ssl3->waitState = wait_hello_done;
  DropClientCert(ssl3);
  // The names are the hook's to read during the call only.
  const SECStatus rv = AskForClientCert(ss, ca);
  PORT_FreeArena(arena, PR_FALSE);
  return rv;
}

// ------------------------------------------------------------ our flight

SECStatus SendRSAClientKeyExchange(sslSocket* ss, SECKEYPublicKey* serverKey) {
  SSL3State* ssl3 = ss->ssl3;
  CK_VERSION version{3, 0};
  SECItem param{0, reinterpret_cast<unsigned char*>(&version), sizeof version};
  // The token makes the pre-master secret, with version 3.0 from param as its leading bytes, so
  // the secret is handled here only as a key object.
  PK11SymKey* pms = PK11_KeyGen(nullptr, CKM_SSL3_PRE_MASTER_KEY_GEN, &param, 0, ss->pkcs11PinArg);
  if (pms == nullptr) {
    ssl_MapLowLevelError(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    return SEC_FAILURE;
  }
  // At least one byte is asked for, even when the key's strength comes out as 0. capacity is kept
  // apart from wrapped.len because the buffer is cleared and freed at its full size, while the
  // message carries the wrapped length.
  const unsigned int capacity = std::max(SECKEY_PublicKeyStrength(serverKey), 1u);
  SECItem wrapped{0, static_cast<unsigned char*>(PORT_Alloc(capacity)), capacity};
  SECStatus rv = wrapped.data != nullptr ? PK11_PubWrapSymKey(CKM_RSA_PKCS, serverKey, pms, &wrapped) : SEC_FAILURE;
  if (rv != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  } else {
    // Keys are derived from the pre-master secret before anything is appended, so a failure here
    // leaves no half-written message.
    rv = InitPendingCipherSpec(ss, ssl3->pwSpec, pms);
  }
  if (rv == SEC_SUCCESS) {
    rv = ssl3_AppendHandshakeHeader(ss, client_key_exchange, wrapped.len);
    if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshake(ss, wrapped.data, wrapped.len);
  }
  if (wrapped.data != nullptr) PORT_ZFree(wrapped.data, capacity);
  PK11_FreeSymKey(pms);
  return rv;
}

// Picks the server's key, the temporary one before the certificate's, and runs the exchange for
// the suite. The key is owned here from the start and destroyed at the single exit below.
SECStatus SendClientKeyExchange(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  SECKEYPublicKey* serverKey = sec->peerKey;
  sec->peerKey = nullptr;  // taken over
  if (serverKey == nullptr && sec->peerCert != nullptr) serverKey = CERT_ExtractPublicKey(sec->peerCert);
  if (serverKey == nullptr) {
    SSL3_SendAlert(ss, alert_fatal, handshake_failure);
    ssl_MapLowLevelError(SSL_ERROR_EXTRACT_PUBLIC_KEY_FAILURE);
    return SEC_FAILURE;
  }
  SECStatus rv;
  // The strength is in bytes and the limit in bits. With a limit of 512, a 64-byte key gives 512
  // and passes; a 128-byte key gives 1024 and is refused.
  if (ssl3->kea_def->is_limited &&
      SECKEY_PublicKeyStrength(serverKey) * 8 > static_cast<unsigned int>(ssl3->kea_def->key_size_limit)) {
    // An export suite must not use a strong key the server could not sign
    // for: without its temporary key there is nothing to send.
    SSL3_SendAlert(ss, alert_fatal, handshake_failure);
    PORT_SetError(SSL_ERROR_PUB_KEY_SIZE_LIMIT_EXCEEDED);
    rv = SEC_FAILURE;
  } else if (ssl3->kea_def->exchKeyType == kt_rsa) {
    rv = SendRSAClientKeyExchange(ss, serverKey);
    if (rv != SEC_SUCCESS) {
      // The cause is saved across the alert and set again, since sending may change the error.
      const int err = PORT_GetError();
      SSL3_SendAlert(ss, alert_fatal, handshake_failure);
      PORT_SetError(err);
    }
  } else if (ssl3->kea_def->exchKeyType == kt_fortezza) {
    rv = ssl3_SendFortezzaClientKeyExchange(ss, serverKey);
    if (rv != SEC_SUCCESS) {
      const int err = PORT_GetError();
      SSL3_SendAlert(ss, alert_fatal, handshake_failure);
      PORT_SetError(err);
    }
  } else {
    rv = Refuse(ss, handshake_failure, SECERR_MAIL_UNSUPPORTED_KEYALG);
  }
  SECKEY_DestroyPublicKey(serverKey);
  return rv;
}

// Signs the hashes of the handshake so far, which proves that we hold the key of the certificate
// sent. It must follow SendClientKeyExchange, because the SSL 3.0 hashes include the master secret
// and pwSpec has it only from then on.
SECStatus SendCertificateVerify(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  unsigned char hashes[SSL3_FINISHED_LENGTH];
  if (ssl3_ComputeHandshakeHashes(ssl3, ssl3->pwSpec, hashes, 0) != SEC_SUCCESS) return SEC_FAILURE;
  SECItem sig{0, nullptr, 0};
  SECStatus rv = ssl3_SignHashes(hashes, ssl3->clientPrivateKey, &sig);
  // An RSA key is not needed after this signature and is released even when signing failed; other
  // key types stay until DropClientCert or the connection's end.
  if (ssl3->clientPrivateKey->keyType == rsaKey) {
    SECKEY_DestroyPrivateKey(ssl3->clientPrivateKey);
    ssl3->clientPrivateKey = nullptr;
  }
  // The two extra bytes are the length field that goes before the signature.
  if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshakeHeader(ss, certificate_verify, sig.len + 2);
  if (rv == SEC_SUCCESS) rv = ssl3_AppendHandshakeVariable(ss, sig.data, sig.len, 2);
  if (sig.data != nullptr) SECITEM_FreeItem(&sig, PR_FALSE);
  return rv;
}

// Sends the client's whole flight in the order the protocol fixes: certificate if any, key
// exchange, CertificateVerify, ChangeCipherSpec, Finished. The keys come from the key exchange, so
// the later steps cannot move ahead of it.
SECStatus HandleServerHelloDone(sslSocket* ss, const unsigned char*, unsigned int) {
  SSL3State* ssl3 = ss->ssl3;
  const int w = ssl3->waitState;
  if (w != wait_hello_done && w != wait_server_cert && w != wait_server_key && w != wait_cert_request) {
    return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_HELLO_DONE);
  }
  // Decided once, before SendCertificateVerify may release the private key, so that a certificate
  // and its proof go out together or not at all.
  const bool sendCert = ssl3->clientCertChain != nullptr && ssl3->clientPrivateKey != nullptr;
  if (sendCert && ssl3_SendCertificate(ss, ssl3->clientCertChain) != SEC_SUCCESS) return SEC_FAILURE;
  if (SendClientKeyExchange(ss) != SEC_SUCCESS) return SEC_FAILURE;
  if (sendCert && SendCertificateVerify(ss) != SEC_SUCCESS) return SEC_FAILURE;
  if (ssl3_SendChangeCipherSpecs(ss) != SEC_SUCCESS || ssl3_SendFinished(ss) != SEC_SUCCESS) return SEC_FAILURE;
  ssl3->waitState = wait_change_cipher;
  return SEC_SUCCESS;
}

// ------------------------------------------------------------ after the server's Finished

// Stores what resumption needs and lists the session.
void CompleteSession(sslSocket* ss) {
  SSLSessionID* sid = ss->sec->ci.sid;
  if (sid == nullptr) return;
  sid->version = SSL_LIBRARY_VERSION_3_0;
  // The peer's certificate is recorded in the session before it is stored, because ResumeSession
  // takes it from there.
  ssl3_RecordPeerCert(ss);
  ssl3_StoreSession(ss, ssl3WrappedLength::any);
}

// Finishes the handshake or turns it into the step-up one. In the second case it returns before
// ssl3_HandshakeDone, so the connection does not count as ready until the stronger handshake ends,
// and the weaker session is freed without being stored.
SECStatus AfterServerFinished(sslSocket* ss, const unsigned char*, unsigned int) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->resuming) {
    if (ssl3_SendChangeCipherSpecs(ss) != SEC_SUCCESS || ssl3_SendFinished(ss) != SEC_SUCCESS) return SEC_FAILURE;
  }
  if (ssl3->stepUp) {
    // Cleared before the second hello, so that its own Finished does not start a third handshake.
    ssl3->stepUp = PR_FALSE;
    if (ssl3->peerSecureRenegotiation && Signals()) {
      // The second handshake at the restricted level: a new session.
      ssl_FreeSID(ss->sec->ci.sid);
      ss->sec->ci.sid = nullptr;
      return SSL3_SendClientHello(ss);
    }
    // No safe way to a second handshake: the connection stays at level 1.
    ssl3->policy = SSL_ALLOWED;
  }
  // A resumed session was stored by the handshake that made it; only a new one is completed here.
  if (!ssl3->resuming) CompleteSession(ss);
  ssl3_HandshakeDone(ss);
  return SEC_SUCCESS;
}

// Parses what a paused handler left of its record.
SECStatus ResumeParsing(sslSocket* ss) {
  ssl_ResumeHandshake(ss);
  // No new bytes are passed: the parser goes on with what was buffered at the pause. It may pause
  // again at a later message, which is reported as SEC_WOULD_BLOCK.
  const int rv = ssl3_HandleHandshake(ss, nullptr, 0);
  if (rv == 0) return SEC_SUCCESS;
  return rv == -2 ? SEC_WOULD_BLOCK : SEC_FAILURE;
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of
// ssl3MessageHandlers. The null ones are messages that only a client sends.
ssl3MessageHandlers ssl3_clientHandlers = {
    HandleHelloRequest,
    nullptr,  // clientHello
    HandleServerHello,
    HandleCertificate,
    HandleServerKeyExchange,
    HandleCertificateRequest,
    HandleServerHelloDone,
    nullptr,  // certificateVerify
    nullptr,  // clientKeyExchange
    AfterServerFinished,
};

// Picks a session to offer, works out the suites and the renegotiation signal, and then writes the
// message. All lengths are computed beforehand, because the header with the total goes first; a
// field added below must also be added to that sum.
SECStatus SSL3_SendClientHello(sslSocket* ss) {
  if (ssl_CreateSecurityInfo(ss) != SEC_SUCCESS || ssl3_InitState(ss) != SEC_SUCCESS) return SEC_FAILURE;
  sslSecurityInfo* sec = ss->sec;
  SSL3State* ssl3 = ss->ssl3;
  const bool renegotiation = ssl3->haveFinished != PR_FALSE;
  if (renegotiation && !ssl3->peerSecureRenegotiation) {
    // Renegotiating with a server that never confirmed secure
    // renegotiation would let an attacker splice its own traffic in front
    // of ours.
    PORT_SetError(SSL_ERROR_UNSAFE_NEGOTIATION);
    return SEC_FAILURE;
  }
  if (!ss->enableSSL3) {
    PORT_SetError(SSL_ERROR_SSL_DISABLED);
    return SEC_FAILURE;
  }
  // The handshake hash starts afresh before the first message is appended, since Finished covers
  // the handshake from the ClientHello on.
  if (ssl3_StartHandshakeHash(ss, nullptr, 0) != SEC_SUCCESS) return SEC_FAILURE;
  if (TakePeer(ss) != SEC_SUCCESS) return SEC_FAILURE;

  SSLSessionID* sid = nullptr;
  if (!ss->noCache) {
    uint32_t addr;
    uint16_t port;
    PeerOf(ss, &addr, &port);
    sid = ssl_LookupSID(addr, port, ss->peerID);
    // A session of another protocol version is only released and stays in the cache; an SSL 3.0
    // one that can no longer be resumed is removed from it. The latter counts as not_ok and then,
    // with sid null, as a miss too.
    if (sid != nullptr && sid->version != SSL_LIBRARY_VERSION_3_0) {
      ssl_FreeSID(sid);
      sid = nullptr;
    } else if (sid != nullptr && !Usable(sid, ss->pkcs11PinArg)) {
      ++ssl3_sch_sid_cache_not_ok;
      sid->u.ssl3.resumable = PR_FALSE;
      if (sec->uncache != nullptr) sec->uncache(sid);
      ssl_FreeSID(sid);
      sid = nullptr;
    }
  }
  if (sid != nullptr) {
    ++ssl3_sch_sid_cache_hits;
    ss->version = sid->version;
    // The level at which the session was made is taken over, so that its suite is among those
    // offered and HandleServerHello accepts it in the answer.
    ssl3->policy = sid->u.ssl3.policy;
  } else {
    // Reached with noCache as well, so a miss does not always mean that a lookup was made. A
    // session without an ID is sent as an empty ID and asks for a full handshake.
    ++ssl3_sch_sid_cache_misses;
    sid = NewClientSID(ss);
    if (sid == nullptr) return SEC_FAILURE;
  }
  if (sec->ci.sid != nullptr) ssl_FreeSID(sec->ci.sid);
  sec->ci.sid = sid;
  ss->version = SSL_LIBRARY_VERSION_3_0;
  sec->send = ssl3_SendApplicationData;

  if (ssl3_config_match_init(ss) == 0) return SEC_FAILURE;
  const int count = count_cipher_suites(ss, ssl3->policy, PR_TRUE);
  if (count == 0) return SEC_FAILURE;
  uint16_t suites[kMaxOfferedSuites];
  const int n = ssl3_SuitesToOffer(ss, ssl3->policy, suites, static_cast<int>(kMaxOfferedSuites) - 1);
  // Suites are counted and listed in two calls; if the numbers differ, no hello is sent, and the
  // error is reported as a token put in or taken out.
  if (n != count) {
    PORT_SetError(SSL_ERROR_TOKEN_INSERTION_REMOVAL);
    return SEC_FAILURE;
  }
  const bool signal = Signals();
  // With 10 suites on a first handshake, suiteCount is 11 and the signal goes into suites[10]. On
  // a renegotiation it stays 10 and the extension carries our Finished instead.
  const unsigned int suiteCount = static_cast<unsigned int>(n) + (signal && !renegotiation ? 1 : 0);
  if (suiteCount > static_cast<unsigned int>(n)) suites[n] = kRenegotiationInfoScsv;
  const bool extension = signal && renegotiation;
  // Block length, type, data length and value length, then the value: 2 + 2 + 2 + 1 + 36 = 43.
  const unsigned int extLen = extension ? 2 + 2 + 2 + 1 + SSL3_FINISHED_LENGTH : 0;

  if (ssl3_GetNewRandom(ssl3->client_random) != SEC_SUCCESS) return SEC_FAILURE;
  const unsigned int sidLen = sid->u.ssl3.sessionIDLength;
  // Version, random, ID with its length byte, suites with their two-byte length, compression count
  // and method, extensions. With no ID, 11 suite values and no extension this is 2 + 32 + 1 + 0 +
  // 2 + 22 + 1 + 1 = 61.
  const PRUint32 length = 2 + SSL3_RANDOM_LENGTH + 1 + sidLen + 2 + 2 * suiteCount + 1 + 1 + extLen;
  if (ssl3_AppendHandshakeHeader(ss, client_hello, length) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, SSL_LIBRARY_VERSION_3_0, 2) != SEC_SUCCESS ||
      ssl3_AppendHandshake(ss, ssl3->client_random, SSL3_RANDOM_LENGTH) != SEC_SUCCESS ||
      ssl3_AppendHandshakeVariable(ss, sid->u.ssl3.sessionID, sidLen, 1) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, 2 * suiteCount, 2) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  for (unsigned int i = 0; i < suiteCount; ++i) {
    if (ssl3_AppendHandshakeNumber(ss, suites[i], 2) != SEC_SUCCESS) return SEC_FAILURE;
  }
  // One method is offered, 0 for no compression; HandleServerHello refuses any other answer.
  const unsigned char compression[2] = {1, 0};
  if (ssl3_AppendHandshake(ss, compression, 2) != SEC_SUCCESS) return SEC_FAILURE;
  if (extension) {
    // Each length leaves out its own field: the block says 43 - 2 = 41 and the extension's data 1
    // + 36 = 37, while the last call writes the one-byte 36 before the value.
    if (ssl3_AppendHandshakeNumber(ss, extLen - 2, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeNumber(ss, kRenegotiationInfoExtension, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeNumber(ss, 1 + SSL3_FINISHED_LENGTH, 2) != SEC_SUCCESS ||
        ssl3_AppendHandshakeVariable(ss, ssl3->clientFinished, SSL3_FINISHED_LENGTH, 1) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  if (ssl3_FlushHandshake(ss, 0) != SEC_SUCCESS) return SEC_FAILURE;
  ssl3->resuming = PR_FALSE;
  ssl3->waitState = wait_server_hello;
  return SEC_SUCCESS;
}

// Goes on after a certificate decision put off with -2. HandleCertificate had already moved the
// wait state before the pause, so it is left alone here; setting it again could undo later
// progress.
SECStatus ssl3_RestartHandshakeAfterServerCert(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3 == nullptr || ss->sec == nullptr || ss->sec->isServer) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  TestStepUp(ss);
  // Runs again after the pause as ServerCertAccepted did before it, so the session records the
  // certificate as it now stands.
  SSL3_CleanupPeerCerts(ssl3);
  ssl3_RecordPeerCert(ss);
  return ResumeParsing(ss);
}

// Stores the application's late answer to a certificate request and goes on parsing. Past the
// argument check, cert and certChain are taken over, kept or released, while key is only copied
// and remains the caller's.
SECStatus ssl3_RestartHandshakeAfterCertReq(sslSocket* ss, CERTCertificate* cert, SECKEYPrivateKey* key,
                                            CERTCertificateList* certChain) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3 == nullptr || ss->sec == nullptr || ss->sec->isServer) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // Any certificate held so far is released before the fields are overwritten.
  DropClientCert(ssl3);
  if (key != nullptr && cert != nullptr && certChain != nullptr) {
    ssl3->clientCertificate = cert;
    ssl3->clientCertChain = certChain;
    ssl3->clientPrivateKey = SECKEY_CopyPrivateKey(key);
    // If the key cannot be copied, certificate and chain are dropped as well, and the handshake
    // goes on as if no certificate had been given.
    if (ssl3->clientPrivateKey == nullptr) DropClientCert(ssl3);
  } else {
    if (cert != nullptr) CERT_DestroyCertificate(cert);
    if (certChain != nullptr) CERT_DestroyCertificateList(certChain);
  }
  // The warning must go out before parsing resumes, because the buffered ServerHelloDone may send
  // our whole flight at once.
  if (ssl3->clientPrivateKey == nullptr &&
      SSL3_SendAlert(ss, alert_warning, no_certificate) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return ResumeParsing(ss);
}
