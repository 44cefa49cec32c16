// The start of every handshake and the SSL 2.0 handshake on both sides.
//
// A fresh client always speaks first in the SSL 2.0 format: its
// CLIENT-HELLO announces 3.0 when SSL 3.0 is on, so an SSL 3.0 server can
// answer in its own protocol. A client resuming an SSL 3.0 session sends
// the SSL 3.0 ClientHello straight away. A server's first handler hands a
// client that announced 3.0 over to the SSL 3.0 server code.
//
// The steps run in the socket's slots (internal.h): each installs what
// follows it, usually GatherRecord in the handshake slot and the handler of
// the next record in the next slot.
#include <cstring>

#include "platform/db185/shared_file.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/netaddr.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/key/signatures.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl2_choice.h"
#include "security/lib/ssl/ssl2_handshake.h"
#include "security/lib/ssl/ssl2_keys.h"
#include "security/lib/ssl/ssl2_messages.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_keyblock.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Bits of sslConnectInfo's element sets.
constexpr unsigned int CIS_HAVE_MASTER_KEY = 1;
// Required only by a server that asks for client certificates. In sentElements the same bit
// records that REQUEST-CERTIFICATE went out.
constexpr unsigned int CIS_HAVE_CERTIFICATE = 2;
// Set when the peer's finished message has arrived. The own one is tracked apart, in sentFinished.
constexpr unsigned int CIS_HAVE_FINISHED = 4;
// Required on the client only: the server has returned the client's challenge.
constexpr unsigned int CIS_HAVE_VERIFY = 8;

constexpr int SSL_CT_X509_CERTIFICATE = 1;
constexpr int SSL_AT_MD5_WITH_RSA_ENCRYPTION = 1;
constexpr unsigned int kChallengeBytes = 16;
constexpr unsigned int kConnectionIDBytes = 16;
// Upper bound for a master key on both sides and the size of the buffers it is built in. The
// actual length comes from the chosen kind.
constexpr unsigned int kMasterKeyBytes = 64;

// Sets the error and yields -1, so a handler can refuse a message in a single return statement.
int Fail(int err) {
  PORT_SetError(err);
  return -1;
}

// The bad-data error of this side.
int BadData(const sslSocket* ss) { return ss->sec->isServer ? SSL_ERROR_BAD_CLIENT : SSL_ERROR_BAD_SERVER; }

// Writes the low 16 bits, high byte first: 300 becomes 1, 44. Larger values are cut, so callers
// with lengths of their own must check them first.
void Put16(unsigned char* p, unsigned int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Makes ci->sendBuf at least n bytes (never below 128).
unsigned char* GetSendBuffer(sslSocket* ss, unsigned int n) {
  sslBuffer* b = &ss->sec->ci.sendBuf;
  if (ssl_GrowBuf(b, n < 128 ? 128 : n) != SEC_SUCCESS) return nullptr;
  // The length is set before the message is written, so the caller must fill all n bytes. Growing
  // may move the buffer, so a pointer from an earlier call must not be used after this one.
  b->length = n;
  return b->data;
}

// Sends the send buffer's message through the current send procedure.
int SendMessage(sslSocket* ss) {
  sslBuffer* b = &ss->sec->ci.sendBuf;
  int rv = ss->sec->send(ss, b->data, b->length, 0);
  // The message may hold keys or signatures: do not leave it lying there.
  if (b->data != nullptr) explicit_bzero(b->data, b->length);
  // Reset only after the wipe above, which needs the length to know how much to erase. After this
  // the message is gone, so whatever needs its bytes must read them before SendMessage.
  b->length = 0;
  // Byte counts become 0, because the callers take any non-zero result as a failure.
  return rv < 0 ? -1 : 0;
}

// The record the gatherer just completed.
const unsigned char* RecordData(const sslSocket* ss) { return ss->gather->buf.data + ss->gather->recordOffset; }
unsigned int RecordLen(const sslSocket* ss) { return ss->gather->recordLen; }

// ci->peer holds the 4 address bytes followed by the 2 port bytes, as ssl_GetPeerInfo stored them.
// Copying them out avoids a misaligned read.
uint32_t PeerAddr(const sslConnectInfo* ci) {
  uint32_t a;
  std::memcpy(&a, ci->peer, 4);
  return a;
}
uint16_t PeerPort(const sslConnectInfo* ci) {
  uint16_t p;
  std::memcpy(&p, ci->peer + 4, 2);
  return p;
}

// Whether the socket's own list holds the wire entry of an SSL 2.0 kind.
bool KindInList(const sslSocket* ss, int kind) {
  // The range check comes before the kind is used as an index into allCipherSuites. A match needs
  // all three bytes, so the same kind with other key bits does not count.
  if (kind <= 0 || kind >= 8 || ss->cipherSpecs == nullptr) return false;
  for (unsigned int i = 0; i + SSL_CIPHER_SPEC_BYTES <= ss->sizeCipherSpecs; i += SSL_CIPHER_SPEC_BYTES) {
    if (std::memcmp(ss->cipherSpecs + i, allCipherSuites[kind], SSL_CIPHER_SPEC_BYTES) == 0) return true;
  }
  return false;
}

// Drops a session the connection will not use.
void DropSID(sslSocket* ss, SSLSessionID* sid) {
  // The cache entry is removed while the caller's reference still holds the session; that
  // reference is given up afterwards.
  if (sid->cached == sid_in_client_cache && ss->sec->uncache != nullptr) ss->sec->uncache(sid);
  ssl_FreeSID(sid);
}

// Replaces the connection's session.
void SetSID(sslConnectInfo* ci, SSLSessionID* sid) {
  // Takes over the caller's reference to sid and releases the one held before. Passing the session
  // already held, without a further reference to it, would free it while still in use.
  if (ci->sid != nullptr) ssl_FreeSID(ci->sid);
  ci->sid = sid;
}

// A new client session for this peer (never cached, no ID yet).
SSLSessionID* NewClientSID(sslSocket* ss) {
  // Version 0 marks a session whose protocol is still open. It lies below SSL_LIBRARY_VERSION_3_0,
  // so ssl_BeginClientHandshake goes on to the SSL 2.0 format hello.
  SSLSessionID* sid = ssl_NewSID(0);
  if (sid == nullptr) return nullptr;
  sid->addr = PeerAddr(&ss->sec->ci);
  sid->port = PeerPort(&ss->sec->ci);
  if (ssl_CopySIDPeerID(sid, ss->peerID) != SEC_SUCCESS) {
    ssl_FreeSID(sid);
    return nullptr;
  }
  return sid;
}

}  // namespace

// ---------------------------------------------------------------- gathering

int ssl2_GatherRecordStep(sslSocket* ss) {
  // The version is read on every call, because a hello handled in between can have moved the
  // socket to SSL 3.0.
  int rv = ss->version == SSL_LIBRARY_VERSION_3_0 ? ssl3_GatherCompleteHandshake(ss, 0) : ssl_GatherRecord(ss, 0);
  if (rv == -2) return -2;  // switched to SSL 3.0 (or a paused SSL 3.0 handler): go on
  // Zero from the gatherer means the peer closed the connection. In the middle of a handshake that
  // is an error, and this step's own 0 stands for a complete record.
  if (rv == 0) {
    PR_SetError(PR_END_OF_FILE_ERROR, 0);
    return -1;
  }
  if (rv < 0) return -1;
  // Emptying the slot marks this step as done, so that the handler waiting in the next slot gets
  // its turn with the gathered record.
  ss->handshake = nullptr;
  return 0;
}

int ssl_GetPeerInfo(sslSocket* ss) {
  sslConnectInfo* ci = &ss->sec->ci;
  std::memset(ci->peer, 0, sizeof ci->peer);
  // Behind a SOCKS proxy the connected address is that of the proxy. Sessions are looked up by
  // address and port, so the real destination has to be used or different servers would share one
  // key.
  if (ss->socksDestAddr != 0) {
    std::memcpy(ci->peer, &ss->socksDestAddr, 4);
    std::memcpy(ci->peer + 4, &ss->socksDestPort, 2);
    return 0;
  }
  PRNetAddr addr{};
  if (ssl_DefGetpeername(ss, &addr) < 0) return -1;
  // Another address family is no error: the peer stays all zeros from the memset above.
  if (addr.raw.family == PR_AF_INET) {
    std::memcpy(ci->peer, &addr.inet.ip, 4);
    std::memcpy(ci->peer + 4, &addr.inet.port, 2);
  }
  return 0;
}

// ---------------------------------------------------------------- client start

int ssl_BeginClientHandshake(sslSocket* ss) {
  // Settles which protocols are usable, looks for a session to resume, and then sends a hello in
  // one of two formats. The security info is created on first use and reused after that.
  sslSecurityInfo* sec = ss->sec;
  if (sec == nullptr && (ssl_CreateSecurityInfo(ss) != SEC_SUCCESS || (sec = ss->sec) == nullptr)) return -1;
  sslConnectInfo* ci = &sec->ci;
  sec->isServer = PR_FALSE;
  sec->sendSequence = 0;
  sec->rcvSequence = 0;
  ssl_ChooseSessionIDProcs(sec);

  // A list already on the socket is kept; it is built here only when there is none.
  if (ss->cipherSpecs == nullptr && (ss->enableSSL2 || ss->enableSSL3)) {
    if (ConstructCipherSpecs(ss) != SEC_SUCCESS) return -1;
  }
  // SSL 2.0 is dropped when no kind is at once allowed by policy, chosen and implemented. It must
  // happen before the test for a usable protocol below.
  if ((allowedByPolicy & chosenPreference & SSL_CB_IMPLEMENTED) == 0) ss->enableSSL2 = 0;
  if (ss->enableSSL3) {
    int ssl3Suites = 0;
    // With a null buffer the call is used just for its count. SSL 3.0 without a single suite is
    // switched off, so the hello will not announce a protocol that could not be completed.
    if (SSL3_ConstructV2CipherSpecsHack(ss, nullptr, &ssl3Suites) != SEC_SUCCESS || ssl3Suites == 0) {
      ss->enableSSL3 = 0;
    }
  }
  if (ss->cipherSpecs == nullptr || (!ss->enableSSL2 && !ss->enableSSL3)) return Fail(SSL_ERROR_SSL_DISABLED);

  // Has to come before the lookup, since the address and port are part of the key under which
  // sessions are found.
  if (ssl_GetPeerInfo(ss) != 0) return -1;

  SSLSessionID* sid = nullptr;
  if (!ss->noCache) {
    sid = ssl_LookupSID(PeerAddr(ci), PeerPort(ci), ss->peerID);
    if (sid != nullptr) {
      // Settings may have changed since the session was cached. An SSL 2.0 session needs SSL 2.0
      // enabled and its kind still in the own list; an SSL 3.0 session needs SSL 3.0 enabled.
      // Otherwise it is uncached and a full handshake follows.
      const bool usable = sid->version == SSL_LIBRARY_VERSION_2
                              ? ss->enableSSL2 && KindInList(ss, sid->u.ssl2.cipherType)
                              : sid->version >= SSL_LIBRARY_VERSION_3_0 && ss->enableSSL3;
      if (!usable) {
        DropSID(ss, sid);
        sid = nullptr;
      }
    }
  }
  if (sid != nullptr) {
    ss->version = sid->version;
  } else {
    sid = NewClientSID(ss);
    if (sid == nullptr) return -1;
  }
  SetSID(ci, sid);

  if (sid->version >= SSL_LIBRARY_VERSION_3_0) {
    // Resuming an SSL 3.0 session: speak SSL 3.0 from the first byte.
    ss->gather->state = GS_INIT;
    ss->version = SSL_LIBRARY_VERSION_3_0;
    // The next slot stays empty: the SSL 3.0 gatherer handles the handshake messages itself,
    // within the gathering step.
    ss->handshake = ssl2_GatherRecordStep;
    ss->nextHandshake = nullptr;
    if (SSL3_SendClientHello(ss) != SEC_SUCCESS) return -1;
    sec->send = ssl3_SendApplicationData;
    return 0;
  }

  if (PK11_GenerateRandom(ci->clientChallenge, kChallengeBytes) != SEC_SUCCESS) return -1;
  // A session found in the cache brings its ID into the hello. One made by NewClientSID has none
  // yet, so the ID is sent with length 0.
  const bool resuming = sid->cached != sid_never_cached;
  if (ssl2_FormatClientHello(&ci->sendBuf, ss->enableSSL3 != 0, ss->cipherSpecs, ss->sizeCipherSpecs,
                             resuming ? sid->u.ssl2.sessionID : nullptr, resuming ? SSL2_SESSIONID_BYTES : 0,
                             ci->clientChallenge, kChallengeBytes) != SEC_SUCCESS) {
    return -1;
  }
  if (ss->enableSSL3) {
    // The same hello starts the SSL 3.0 handshake, should the server answer
    // in SSL 3.0: its client random is the challenge behind 16 zero bytes.
    if (ssl3_InitState(ss) != SEC_SUCCESS) return -1;
    std::memset(ss->ssl3->client_random, 0, SSL3_RANDOM_LENGTH);
    std::memcpy(ss->ssl3->client_random + SSL3_RANDOM_LENGTH - kChallengeBytes, ci->clientChallenge,
                kChallengeBytes);
    // The hash must take the hello now, because SendMessage wipes the buffer and sets its length
    // to 0.
    if (ssl3_StartHandshakeHash(ss, ci->sendBuf.data, ci->sendBuf.length) != SEC_SUCCESS) return -1;
  }
  if (SendMessage(ss) != 0) return -1;
  // The server's reply is gathered first and then given to the SERVER-HELLO handler. Should the
  // reply be SSL 3.0, the gathering step returns -2 instead.
  ss->handshake = ssl2_GatherRecordStep;
  ss->nextHandshake = ssl2_HandleServerHelloMessage;
  return 0;
}

// ---------------------------------------------------------------- server start

int ssl_BeginServerHandshake(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  if (sec == nullptr && (ssl_CreateSecurityInfo(ss) != SEC_SUCCESS || (sec = ss->sec) == nullptr)) return -1;
  sslConnectInfo* ci = &sec->ci;
  sec->isServer = PR_TRUE;
  ssl_ChooseSessionIDProcs(sec);
  sec->sendSequence = 0;
  sec->rcvSequence = 0;
  // The SSL 2.0 server side wraps the master key with RSA, so without an RSA certificate and its
  // private key only SSL 3.0 remains. This is decided before the cipher list is built.
  if (ss->serverCert[SSL_KEA_RSA] == nullptr || ss->serverKey[SSL_KEA_RSA] == nullptr) ss->enableSSL2 = 0;
  if (ss->cipherSpecs == nullptr && (ss->enableSSL2 || ss->enableSSL3)) {
    if (ConstructCipherSpecs(ss) != SEC_SUCCESS) return -1;
  }
  if (ss->cipherSpecs == nullptr || (!ss->enableSSL2 && !ss->enableSSL3)) return Fail(SSL_ERROR_SSL_DISABLED);
  // Drawn before any hello arrives. The ID goes out in SERVER-HELLO, and CLIENT-FINISHED must
  // bring the same 16 bytes back.
  if (PK11_GenerateRandom(ci->connectionID, kConnectionIDBytes) != SEC_SUCCESS) return -1;
  ss->handshake = ssl2_GatherRecordStep;
  ss->nextHandshake = ssl2_HandleClientHelloMessage;
  return 0;
}

// ---------------------------------------------------------------- server, CLIENT-HELLO

int ssl2_HandleClientHelloMessage(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  unsigned char* data = ss->gather->buf.data + ss->gather->recordOffset;
  const unsigned int len = RecordLen(ss);
  // Nine bytes are the fixed part of the hello: the type, a 2-byte version and three 2-byte
  // lengths. The check makes the version bytes below readable.
  if (len < 9 || data[0] != SSL_MT_CLIENT_HELLO) return Fail(SSL_ERROR_BAD_CLIENT);
  if (ssl_GetPeerInfo(ss) != 0) return -1;

  const unsigned int version = (static_cast<unsigned int>(data[1]) << 8) | data[2];
  // Only the major version counts, so 0x0300 and 0x0301 both switch while 0x0002 does not. With
  // SSL 3.0 off, the same hello can still be served in SSL 2.0 below.
  if ((version >> 8) >= 3 && ss->enableSSL3) {
    // A client that speaks SSL 3.0: the SSL 3.0 server code takes over
    // from this hello on.
    if (ssl3_InitState(ss) != SEC_SUCCESS) return -1;
    ss->version = SSL_LIBRARY_VERSION_3_0;
    sec->send = ssl3_SendApplicationData;
    if (ci->sid != nullptr) ci->sid->version = SSL_LIBRARY_VERSION_3_0;
    // The slots and the send procedure are set before the SSL 3.0 code runs, so that anything it
    // installs is not overwritten here.
    ss->handshake = ssl2_GatherRecordStep;
    ss->nextHandshake = nullptr;
    return SSL3_HandleV2ClientHello(ss, data, static_cast<int>(len)) == SEC_SUCCESS ? 0 : -1;
  }
  if (!ss->enableSSL2) return Fail(SECERR_BAD_DATA);
  return ssl2_ServeClientHello(ss, data, len);
}

// ---------------------------------------------------------------- shared steps

namespace {

int HandleMessage(sslSocket* ss);
int HandleVerifyMessage(sslSocket* ss);

// Fills the session from a master key: version 2, the kind, the key and its
// argument, the key sizes.
SECStatus FillInSID(SSLSessionID* sid, int kind, const unsigned char* key, unsigned int keyLen,
                    const unsigned char* arg, unsigned int argLen) {
  // The kind indexes the table directly, so it must be a valid one. After a failure the session
  // may be only partly filled; both callers then give up the handshake.
  const ssl2Spec& spec = ssl_Specs[kind];
  sid->version = SSL_LIBRARY_VERSION_2;
  sid->u.ssl2.cipherType = kind;
  // Any earlier key and argument are wiped and freed first, so filling a session a second time
  // leaks nothing.
  SECITEM_ZfreeItem(&sid->u.ssl2.masterKey, PR_FALSE);
  SECITEM_ZfreeItem(&sid->u.ssl2.cipherArg, PR_FALSE);
  SECItem k{0, const_cast<unsigned char*>(key), keyLen};
  SECItem a{0, const_cast<unsigned char*>(arg), argLen};
  if (SECITEM_CopyItem(nullptr, &sid->u.ssl2.masterKey, &k) != SEC_SUCCESS) return SEC_FAILURE;
  if (argLen > 0 && SECITEM_CopyItem(nullptr, &sid->u.ssl2.cipherArg, &a) != SEC_SUCCESS) return SEC_FAILURE;
  sid->u.ssl2.keyBits = static_cast<int>(keyLen * 8);
  // The secret size leaves out the part sent in the clear. A 16-byte key with 11 clear bytes would
  // have 128 key bits but only 40 secret ones.
  sid->u.ssl2.secretKeyBits = static_cast<int>((keyLen - static_cast<unsigned int>(spec.pubLen)) * 8);
  return SEC_SUCCESS;
}

// The body must not lie in the send buffer, since GetSendBuffer may move that buffer before the
// copy is made.
int SendSimple(sslSocket* ss, int type, const unsigned char* body, unsigned int len) {
  unsigned char* p = GetSendBuffer(ss, 1 + len);
  if (p == nullptr) return -1;
  p[0] = static_cast<unsigned char>(type);
  std::memcpy(p + 1, body, len);
  return SendMessage(ss);
}

// Returns the ID from SERVER-HELLO under the new keys, which shows the server that both sides
// derived the same ones.
int SendClientFinishedMessage(sslSocket* ss) {
  return SendSimple(ss, SSL_MT_CLIENT_FINISHED, ss->sec->ci.connectionID, kConnectionIDBytes);
}

// The challenge came in the clear with CLIENT-HELLO. Sending it back under the session keys shows
// that this server could open the master key or still had it from a resumed session.
int SendServerVerifyMessage(sslSocket* ss) {
  return SendSimple(ss, SSL_MT_SERVER_VERIFY, ss->sec->ci.clientChallenge, kChallengeBytes);
}

int SendServerFinishedMessage(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  SSLSessionID* sid = sec->ci.sid;
  int rv = SendSimple(ss, SSL_MT_SERVER_FINISHED, sid->u.ssl2.sessionID, SSL2_SESSIONID_BYTES);
  if (rv == 0) {
    // Cached only once the message that tells the client its ID has been sent. The never-cached
    // test keeps a resumed session from being entered again; after a failed send the session is
    // removed instead.
    if (!ss->noCache && sec->cache != nullptr && sid->cached == sid_never_cached) sec->cache(sid);
  } else if (sec->uncache != nullptr) {
    sec->uncache(sid);
  }
  return rv;
}

// Sends the own finished message once every other required element is in.
// Returns 0, or -1 when sending failed.
int TryToFinish(sslSocket* ss) {
  sslConnectInfo* ci = &ss->sec->ci;
  // For a client the required set is 1 + 4 + 8, so it waits for 1 + 8, the master key and
  // SERVER-VERIFY. A server needs the master key alone, or also the certificate (1 + 2) when it
  // asks for one. The peer's finished message is left out, or both sides could wait for each
  // other.
  const unsigned int others = ci->requiredElements & ~CIS_HAVE_FINISHED;
  if ((ci->elements & others) == others && !ci->sentFinished) {
    // Marked before sending, so later calls cannot send the message twice, not even after a
    // failure.
    ci->sentFinished = PR_TRUE;
    int rv = ss->sec->isServer ? SendServerFinishedMessage(ss) : SendClientFinishedMessage(ss);
    if (rv != 0) return -1;
  }
  // Here the peer's finished message counts too. An empty handshake slot tells Continue and its
  // callers that the handshake is complete.
  if ((ci->elements & ci->requiredElements) == ci->requiredElements) ss->handshake = nullptr;
  return 0;
}

// Server: asks for the client's certificate once, when it is required.
int TriggerNextMessage(sslSocket* ss) {
  sslConnectInfo* ci = &ss->sec->ci;
  if ((ci->requiredElements & CIS_HAVE_CERTIFICATE) == 0 || (ci->sentElements & CIS_HAVE_CERTIFICATE) != 0) return 0;
  // Set before the request goes out. It keeps later calls from asking again, and
  // HandleClientCertificate takes a certificate only when this bit is set.
  ci->sentElements |= CIS_HAVE_CERTIFICATE;
  // The client signs over this fresh challenge, so a response recorded from another connection
  // does not verify.
  if (PK11_GenerateRandom(ci->serverChallenge, kChallengeBytes) != SEC_SUCCESS) return -1;
  ci->serverChallengeLen = static_cast<int>(kChallengeBytes);
  unsigned char* p = GetSendBuffer(ss, 2 + kChallengeBytes);
  if (p == nullptr) return -1;
  p[0] = SSL_MT_REQUEST_CERTIFICATE;
  p[1] = SSL_AT_MD5_WITH_RSA_ENCRYPTION;
  std::memcpy(p + 2, ci->serverChallenge, kChallengeBytes);
  return SendMessage(ss);
}

// After a message: done, or gather the next record for `next`.
int Continue(sslSocket* ss, sslHandshakeFunc next) {
  if (TryToFinish(ss) != 0) return -1;
  // An empty slot is read as "finished", so the slot must not be empty when a handler comes here.
  // Otherwise the handshake would end with elements still outstanding.
  if (ss->handshake == nullptr) return 0;
  ss->handshake = ssl2_GatherRecordStep;
  ss->nextHandshake = next;
  return 0;
}

int KeepOnGoing(sslSocket* ss) { return Continue(ss, HandleMessage); }

// The data the client-certificate response signs: both client keys, the
// server's challenge and the server certificate.
bool ResponseData(const sslConnectInfo* ci, const unsigned char* challenge, unsigned int challengeLen,
                  const SECItem& serverCert, SECItem* out) {
  // Signer and verifier must build exactly the same bytes in the same order. With 16-byte keys, a
  // 16-byte challenge and a 1000-byte certificate that is 32 + 16 + 1000 = 1048. The session keys
  // must already exist, and the caller frees the result with a wipe because it contains them.
  const unsigned int len = 2 * ci->keySize + challengeLen + serverCert.len;
  out->data = static_cast<unsigned char*>(PORT_Alloc(len));
  if (out->data == nullptr) return false;
  out->len = len;
  unsigned char* p = out->data;
  std::memcpy(p, ci->clientReadKey, ci->keySize);
  p += ci->keySize;
  std::memcpy(p, ci->clientWriteKey, ci->keySize);
  p += ci->keySize;
  std::memcpy(p, challenge, challengeLen);
  p += challengeLen;
  std::memcpy(p, serverCert.data, serverCert.len);
  return true;
}

// Client: signs the server's challenge and sends CLIENT-CERTIFICATE.
int SendCertificateResponseMessage(sslSocket* ss, CERTCertificate* cert, SECKEYPrivateKey* key) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  // The server's certificate is part of the signed data, so there is nothing to sign without it.
  if (sec->peerCert == nullptr) return Fail(SSL_ERROR_BAD_SERVER);
  SECItem data{};
  if (!ResponseData(ci, ci->serverChallenge, static_cast<unsigned int>(ci->serverChallengeLen),
                    sec->peerCert->derCert, &data)) {
    return -1;
  }
  SECItem response{};
  SECStatus rv = SEC_SignData(&response, data.data, static_cast<int>(data.len), key,
                              OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION);
  SECITEM_ZfreeItem(&data, PR_FALSE);
  if (rv != SEC_SUCCESS) return -1;
  const unsigned int certLen = cert->derCert.len;
  unsigned char* p = GetSendBuffer(ss, 6 + certLen + response.len);
  // Both lengths travel in 16-bit fields, and Put16 would silently cut a larger one. The response
  // is freed on this path as well.
  if (p == nullptr || certLen > 0xffff || response.len > 0xffff) {
    SECITEM_FreeItem(&response, PR_FALSE);
    return p == nullptr ? -1 : Fail(SECERR_LIBRARY_FAILURE);
  }
  // A 6-byte header comes first: the type, the certificate type and the two lengths. The
  // certificate and the signature follow without gaps.
  p[0] = SSL_MT_CLIENT_CERTIFICATE;
  p[1] = SSL_CT_X509_CERTIFICATE;
  Put16(p + 2, certLen);
  Put16(p + 4, response.len);
  std::memcpy(p + 6, cert->derCert.data, certLen);
  std::memcpy(p + 6 + certLen, response.data, response.len);
  SECITEM_FreeItem(&response, PR_FALSE);
  return SendMessage(ss);
}

// Client: a REQUEST-CERTIFICATE. The hook supplies a certificate and key,
// answers later, or declines (then ERROR no-certificate).
int HandleRequestCertificate(sslSocket* ss, const unsigned char* data, unsigned int len) {
  sslConnectInfo* ci = &ss->sec->ci;
  ssl2RequestCertificate req{};
  if (!ssl2_ParseRequestCertificate(data, len, &req)) return -1;
  ci->authType = req.authType;
  // Stored in the connection before the hook is asked, because a hook that answers later leads to
  // signing in a separate restart call.
  std::memcpy(ci->serverChallenge, req.challenge.data, req.challenge.len);
  ci->serverChallengeLen = static_cast<int>(req.challenge.len);
  if (req.authType != SSL_AT_MD5_WITH_RSA_ENCRYPTION || ss->getClientAuthData == nullptr) {
    // Declining does not end the handshake on this side: once the ERROR is sent the result is 0,
    // and the caller goes on to the next record.
    return ssl2_SendErrorMessage(ss, SSL_PE_NO_CERTIFICATE) < 0 ? -1 : 0;
  }
  CERTCertificate* cert = nullptr;
  SECKEYPrivateKey* key = nullptr;
  int rv = ss->getClientAuthData(ss->getClientAuthDataArg, ss->fd, nullptr, &cert, &key);
  // The hook will answer later. The handshake pauses here and ssl2_RestartAfterCertReq sends the
  // answer.
  if (rv == -2) return ssl_PauseHandshake(ss);
  if (rv != 0 || cert == nullptr || key == nullptr) {
    // The hook may have filled in just one of the two. What it did return belongs to this function
    // and must be released.
    if (cert != nullptr) CERT_DestroyCertificate(cert);
    if (key != nullptr) SECKEY_DestroyPrivateKey(key);
    return ssl2_SendErrorMessage(ss, SSL_PE_NO_CERTIFICATE) < 0 ? -1 : 0;
  }
  rv = SendCertificateResponseMessage(ss, cert, key);
  // The hook handed both objects over, so they are released whether or not the message could be
  // sent.
  CERT_DestroyCertificate(cert);
  SECKEY_DestroyPrivateKey(key);
  return rv;
}

// Server: a CLIENT-CERTIFICATE answering our request.
int HandleClientCertificate(sslSocket* ss, const unsigned char* data, unsigned int len) {
  // The peer's certificate decoded and judged in one look at the database.
  const ks::db185::CallScope call;
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  if (ss->authCertificate == nullptr) return Fail(SSL_ERROR_BAD_SERVER);
  // Only an answer to a request we sent is taken.
  if ((ci->sentElements & CIS_HAVE_CERTIFICATE) == 0 || (ci->elements & CIS_HAVE_CERTIFICATE) != 0) {
    return Fail(SSL_ERROR_BAD_CLIENT);
  }
  ssl2ClientCertificate msg{};
  if (!ssl2_ParseClientCertificate(data, len, &msg)) return -1;
  if (msg.certType != SSL_CT_X509_CERTIFICATE) return Fail(SSL_ERROR_UNSUPPORTED_CERTIFICATE_TYPE);
  bool ok = false;
  SECItem der{0, const_cast<unsigned char*>(msg.certificate.data), msg.certificate.len};
  CERTCertificate* cert = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE);
  if (cert != nullptr) {
    if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
    // Stored before it is judged, because the authCertificate hook receives only the descriptor
    // and no certificate. The connection owns this reference from here on.
    sec->peerCert = cert;
    SECKEYPublicKey* pub = CERT_ExtractPublicKey(cert);
    SECItem signedData{};
    if (pub != nullptr && ResponseData(ci, ci->serverChallenge, kChallengeBytes,
                                       ss->serverCert[SSL_KEA_RSA]->derCert, &signedData)) {
      SECItem sig{0, const_cast<unsigned char*>(msg.response.data), msg.response.len};
      ok = VFY_VerifyData(signedData.data, static_cast<int>(signedData.len), pub, &sig,
                          OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION, ss->pkcs11PinArg) == SEC_SUCCESS;
      SECITEM_ZfreeItem(&signedData, PR_FALSE);
    }
    if (pub != nullptr) SECKEY_DestroyPublicKey(pub);
    // The hook is asked only when the signature holds, so a certificate presented without its
    // private key is refused before any judgement of its issuer.
    ok = ok && ss->authCertificate(ss->authCertificateArg, ss->fd, PR_TRUE, PR_TRUE) == 0;
  }
  if (!ok) {
    ssl2_SendErrorMessage(ss, SSL_PE_BAD_CERTIFICATE);
    return Fail(SSL_ERROR_BAD_CERTIFICATE);
  }
  // The session takes a reference of its own, so it can outlive the connection and still supply
  // the certificate when it is resumed.
  if (ci->sid != nullptr && ci->sid->peerCert == nullptr) ci->sid->peerCert = CERT_DupCertificate(cert);
  ci->elements |= CIS_HAVE_CERTIFICATE;
  return 0;
}

// Client: SERVER-FINISHED names the session; it is kept for resumption.
int ClientRegSessionID(sslSocket* ss, const unsigned char* id) {
  sslSecurityInfo* sec = ss->sec;
  SSLSessionID* sid = sec->ci.sid;
  // The ID has to be in place before the session is cached, since the next hello offers the
  // session by it.
  std::memcpy(sid->u.ssl2.sessionID, id, SSL2_SESSIONID_BYTES);
  if (sid->peerCert == nullptr && sec->peerCert != nullptr) sid->peerCert = CERT_DupCertificate(sec->peerCert);
  // A resumed session is already in the cache and is not added a second time.
  if (!ss->noCache && sec->cache != nullptr && sid->cached == sid_never_cached) sec->cache(sid);
  return 0;
}

// Turns the peer's code into a local error and fails in each case. Unknown codes, including the -1
// that HandleMessage passes for an ERROR of the wrong length, become the bad-data error of this
// side.
int ErrorFromPeer(sslSocket* ss, int code) {
  switch (code) {
    case SSL_PE_NO_CYPHERS:
      return Fail(SSL_ERROR_NO_CYPHER_OVERLAP);
    case SSL_PE_NO_CERTIFICATE:
      return Fail(SSL_ERROR_NO_CERTIFICATE);
    case SSL_PE_BAD_CERTIFICATE:
      return Fail(SSL_ERROR_BAD_CERTIFICATE);
    case SSL_PE_UNSUPPORTED_CERTIFICATE_TYPE:
      return Fail(SSL_ERROR_UNSUPPORTED_CERTIFICATE_TYPE);
    default:
      return Fail(BadData(ss));
  }
}

// One handshake message after the hellos.
int HandleMessage(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  const unsigned char* data = RecordData(ss);
  const unsigned int len = RecordLen(ss);
  // The type byte is read next, so an empty record has to be refused first.
  if (len == 0) return Fail(BadData(ss));
  int rv = 0;
  switch (data[0]) {
    case SSL_MT_ERROR:
      return ErrorFromPeer(ss, len == 3 ? ssl2_ErrorCode(data, len) : -1);
    case SSL_MT_CLIENT_FINISHED:
      // Refuses the message on the wrong side, a second time, or with any length but 17, the type
      // and 16 ID bytes.
      if (!sec->isServer || (ci->elements & CIS_HAVE_FINISHED) != 0 || len != 1 + kConnectionIDBytes) {
        return Fail(BadData(ss));
      }
      {
        unsigned char diff = 0;
        // All 16 bytes are compared and their differences collected, so the time taken does not
        // show where the first mismatch lies.
        for (unsigned int i = 0; i < kConnectionIDBytes; ++i) diff |= data[1 + i] ^ ci->connectionID[i];
        if (diff != 0) return Fail(SSL_ERROR_BAD_CLIENT);
      }
      ci->elements |= CIS_HAVE_FINISHED;
      break;
    case SSL_MT_SERVER_FINISHED:
      if (sec->isServer || (ci->elements & CIS_HAVE_FINISHED) != 0 || len != 1 + SSL2_SESSIONID_BYTES) {
        return Fail(BadData(ss));
      }
      if (ClientRegSessionID(ss, data + 1) != 0) return -1;
      ci->elements |= CIS_HAVE_FINISHED;
      break;
    case SSL_MT_REQUEST_CERTIFICATE:
      if (sec->isServer) return Fail(SSL_ERROR_BAD_CLIENT);
      rv = HandleRequestCertificate(ss, data, len);
      // Covers both a failure and a pause. In either case the slots must not be set up again by
      // Continue below.
      if (rv != 0) return rv;
      break;
    case SSL_MT_CLIENT_CERTIFICATE:
      if (!sec->isServer) return Fail(SSL_ERROR_BAD_SERVER);
      if (HandleClientCertificate(ss, data, len) != 0) return -1;
      break;
    default:
      return Fail(BadData(ss));
  }
  if (Continue(ss, HandleMessage) != 0) return -1;
  // Asked only after Continue has found the handshake unfinished and installed the gatherer for
  // the answer. The call does nothing when no certificate is required or the request went out
  // before.
  if (ss->handshake != nullptr && sec->isServer && TriggerNextMessage(ss) != 0) return -1;
  return 0;
}

// Client: SERVER-VERIFY must return our challenge.
int HandleVerifyMessage(sslSocket* ss) {
  sslConnectInfo* ci = &ss->sec->ci;
  const unsigned char* data = RecordData(ss);
  const unsigned int len = RecordLen(ss);
  // An ERROR is recognised before the length test, which would otherwise report it as a malformed
  // verify message.
  if (len == 3 && data[0] == SSL_MT_ERROR) return ErrorFromPeer(ss, ssl2_ErrorCode(data, len));
  if (len != 1 + kChallengeBytes || data[0] != SSL_MT_SERVER_VERIFY ||
      std::memcmp(data + 1, ci->clientChallenge, kChallengeBytes) != 0) {
    return Fail(SSL_ERROR_BAD_SERVER);
  }
  ci->elements |= CIS_HAVE_VERIFY;
  // With this element in, TryToFinish sends CLIENT-FINISHED. Later records go to HandleMessage,
  // which also takes certificate requests.
  return KeepOnGoing(ss);
}

// ---------------------------------------------------------------- client, SERVER-HELLO

// Client: the master key for the chosen kind, sent RSA-wrapped.
int ClientSetupSessionCypher(sslSocket* ss, int kind, int keyBits, int keyLen) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  const ssl2Spec& spec = ssl_Specs[kind];
  // The master key is wrapped for the key in the peer certificate, so ClientHandleServerCert must
  // have run first.
  SECKEYPublicKey* pub = CERT_ExtractPublicKey(sec->peerCert);
  if (pub == nullptr || pub->keyType != rsaKey) {
    if (pub != nullptr) SECKEY_DestroyPublicKey(pub);
    return Fail(SSL_ERROR_BAD_CERTIFICATE);
  }
  const unsigned int modLen = SECKEY_PublicKeyStrength(pub);
  const auto klen = static_cast<unsigned int>(keyLen);
  const auto clearLen = static_cast<unsigned int>(spec.pubLen);
  const auto ivLen = static_cast<unsigned int>(spec.ivLen);
  unsigned char master[kMasterKeyBytes];
  unsigned char iv[32];
  SECItem block{};
  unsigned char* enc = nullptr;
  int rv = -1;
  // A loop that runs once: every break leads to the clean-up below, and rv stays -1 unless the
  // message was sent.
  do {
    // The key must fit the buffer, be at least as long as its clear part, consist of whole bytes
    // and have the length in the table. 192 bits with 24 bytes pass; 190 bits would also round up
    // to 24 bytes but fail, since 24 * 8 is not 190.
    if (klen > kMasterKeyBytes || klen < clearLen || keyBits != keyLen * 8 || klen != static_cast<unsigned int>(spec.nkd)) {
      PORT_SetError(SSL_ERROR_BAD_SERVER);
      break;
    }
    if (PK11_GenerateRandom(master, sizeof master) != SEC_SUCCESS) break;
    if (ivLen > 0 && PK11_GenerateRandom(iv, static_cast<int>(ivLen)) != SEC_SUCCESS) break;
    if (FillInSID(ci->sid, kind, master, klen, iv, ivLen) != SEC_SUCCESS) break;
    // The session must be filled before this, because the keys are made from what it holds.
    if (ssl2_CreateSessionCypher(ss, ci->sid, PR_TRUE) != SEC_SUCCESS) break;
    // Only the bytes behind the clear part are wrapped. The marker tells a server with SSL 3.0
    // that this client has it too, so being pushed down to SSL 2.0 is noticed.
    if (ssl2_FormatKeyBlock(&block, modLen, master + clearLen, klen - clearLen, ss->enableSSL3 != 0) !=
        SEC_SUCCESS) {
      break;
    }
    enc = static_cast<unsigned char*>(PORT_Alloc(modLen));
    if (enc == nullptr) break;
    if (PK11_PubEncryptRaw(pub, enc, block.data, block.len, ss->pkcs11PinArg) != SEC_SUCCESS) break;
    // Ten fixed bytes: the type, the 3-byte kind and three 2-byte lengths. With 11 clear bytes, a
    // 64-byte modulus and no IV the message takes 10 + 11 + 64 = 85 bytes.
    unsigned char* p = GetSendBuffer(ss, 10 + clearLen + modLen + ivLen);
    if (p == nullptr) break;
    p[0] = SSL_MT_CLIENT_MASTER_KEY;
    std::memcpy(p + 1, allCipherSuites[kind], SSL_CIPHER_SPEC_BYTES);
    Put16(p + 4, clearLen);
    Put16(p + 6, modLen);
    Put16(p + 8, ivLen);
    std::memcpy(p + 10, master, clearLen);
    std::memcpy(p + 10 + clearLen, enc, modLen);
    std::memcpy(p + 10 + clearLen + modLen, iv, ivLen);
    // This message still leaves through the previous send procedure. The senders for the new keys
    // are installed later, in ClientAfterServerCert, as the server cannot decrypt before it has
    // read the master key.
    rv = SendMessage(ss);
  } while (false);
  explicit_bzero(master, sizeof master);
  if (block.data != nullptr) SECITEM_ZfreeItem(&block, PR_FALSE);
  if (enc != nullptr) PORT_ZFree(enc, modLen);
  SECKEY_DestroyPublicKey(pub);
  return rv;
}

// Client: the certificate of a SERVER-HELLO becomes the peer certificate.
int ClientHandleServerCert(sslSocket* ss, const ssl2Span& certificate) {
  sslSecurityInfo* sec = ss->sec;
  SECItem der{0, const_cast<unsigned char*>(certificate.data), certificate.len};
  CERTCertificate* cert = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE);
  if (cert == nullptr) {
    // This covers only a certificate that cannot be decoded. Whether it is acceptable is judged at
    // the end of ssl2_HandleServerHelloMessage.
    ssl2_SendErrorMessage(ss, SSL_PE_BAD_CERTIFICATE);
    return Fail(SSL_ERROR_BAD_CERTIFICATE);
  }
  if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
  sec->peerCert = cert;
  return 0;
}

// Client: after the server's certificate was judged: senders, finish test,
// then SERVER-VERIFY.
int ClientAfterServerCert(sslSocket* ss) {
  // Must come before Continue and before anything further is sent, since from CLIENT-FINISHED on
  // the messages use the new keys.
  ssl2_ChooseProcs(ss);
  return Continue(ss, HandleVerifyMessage);
}

}  // namespace

int ssl2_HandleServerHelloMessage(sslSocket* ss) {
  // The peer's certificate decoded and judged in one look at the database.
  const ks::db185::CallScope call;
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  if (!ss->enableSSL2) return Fail(SSL_ERROR_SSL2_DISABLED);
  const unsigned char* data = RecordData(ss);
  const unsigned int len = RecordLen(ss);
  // An ERROR has to be picked out before parsing, which expects a SERVER-HELLO. Here it can mean
  // that the server shares no kind with this client.
  if (len == 3 && data[0] == SSL_MT_ERROR) {
    return Fail(ssl2_ErrorCode(data, len) == SSL_PE_NO_CYPHERS ? SSL_ERROR_NO_CYPHER_OVERLAP : SSL_ERROR_BAD_SERVER);
  }
  ssl2ServerHello hello{};
  if (!ssl2_ParseServerHello(data, len, &hello)) return -1;
  if (hello.version > SSL_LIBRARY_VERSION_2) return Fail(SSL_ERROR_UNSUPPORTED_VERSION);
  ss->version = static_cast<PRUint16>(hello.version);
  std::memcpy(ci->connectionID, hello.connectionID.data, kConnectionIDBytes);
  SSLSessionID* sid = ci->sid;

  if (hello.sessionIDHit) {
    // Only the session we offered can be resumed.
    if (hello.certificate.len != 0 || hello.cipherSpecs.len != 0 || sid == nullptr ||
        sid->cached == sid_never_cached || sid->version != SSL_LIBRARY_VERSION_2 || sid->u.ssl2.masterKey.len == 0) {
      return Fail(SSL_ERROR_BAD_SERVER);
    }
    // A resumed hello carries no certificate, so the one kept in the session becomes the peer
    // certificate again, with a reference of its own.
    if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
    sec->peerCert = sid->peerCert != nullptr ? CERT_DupCertificate(sid->peerCert) : nullptr;
    // The saved master key is used again, so neither a kind is chosen nor a CLIENT-MASTER-KEY
    // sent.
    if (ssl2_CreateSessionCypher(ss, sid, PR_TRUE) != SEC_SUCCESS) return -1;
    ci->resumed = PR_TRUE;
  } else {
    if (hello.certType != SSL_CT_X509_CERTIFICATE) return Fail(SSL_ERROR_UNSUPPORTED_CERTIFICATE_TYPE);
    if (hello.cipherSpecs.len == 0) return Fail(SSL_ERROR_NO_CYPHER_OVERLAP);
    if (hello.certificate.len == 0) return Fail(SSL_ERROR_BAD_SERVER);
    if (sid == nullptr || sid->cached != sid_never_cached) {
      // The server did not resume: a fresh session replaces the offered one.
      if (sid != nullptr && sec->uncache != nullptr) sec->uncache(sid);
      sid = NewClientSID(ss);
      if (sid == nullptr) return -1;
      SetSID(ci, sid);
    }
    // Comes before the cipher choice is acted on, because ClientSetupSessionCypher needs the
    // public key of this certificate.
    if (ClientHandleServerCert(ss, hello.certificate) != 0) return -1;
    int keyBits = 0, keyLen = 0;
    const int kind = ssl2_ChooseSessionCypher(ss, hello.cipherSpecs.data, hello.cipherSpecs.len, &keyBits, &keyLen);
    if (kind < 0) return -1;
    if (ClientSetupSessionCypher(ss, kind, keyBits, keyLen) != 0) {
      // A certificate without a usable RSA key is reported to the server. Other failures end the
      // handshake on this side without a message from here.
      if (PR_GetError() == SSL_ERROR_BAD_CERTIFICATE) ssl2_SendErrorMessage(ss, SSL_PE_BAD_CERTIFICATE);
      return -1;
    }
  }
  // The client made the master key itself or took it from the session, so the element is in at
  // once. Both sets are filled before the hooks below, so they are ready when a paused handshake
  // continues.
  ci->elements = CIS_HAVE_MASTER_KEY;
  ci->requiredElements = CIS_HAVE_MASTER_KEY | CIS_HAVE_FINISHED | CIS_HAVE_VERIFY;

  // A missing certificate or a missing hook counts as a refusal, just like a non-zero answer. For
  // a resumed session the hook gets PR_FALSE as its first flag instead of PR_TRUE.
  if (sec->peerCert == nullptr || ss->authCertificate == nullptr ||
      ss->authCertificate(ss->authCertificateArg, ss->fd, hello.sessionIDHit ? PR_FALSE : PR_TRUE, PR_FALSE) != 0) {
    if (ss->handleBadCert == nullptr) {
      if (PR_GetError() == 0) PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
      return -1;
    }
    const int answer = ss->handleBadCert(ss->badCertArg, ss->fd);
    // The bad-certificate hook has the last word: 0 accepts, -2 waits, and anything else refuses.
    // After a pause, ssl2_RestartAfterServerCert goes on with the same ClientAfterServerCert call
    // as below.
    if (answer == -2) return ssl_PauseHandshake(ss);
    if (answer != 0) {
      if (PR_GetError() == 0) PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
      return -1;
    }
  }
  return ClientAfterServerCert(ss);
}

// ---------------------------------------------------------------- server, CLIENT-HELLO and CLIENT-MASTER-KEY

int ssl2_ServerSetupSessionCypher(sslSocket* ss, const ssl2ClientMasterKey& cmk) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  const ssl2Spec& spec = ssl_Specs[cmk.kind];
  // Rounded up to whole bytes: 192 bits give 24. The length must then equal the table's, so an odd
  // bit count cannot bring in another key size.
  const auto keyLen = static_cast<unsigned int>((cmk.keyBits + 7) / 8);
  const auto clearLen = static_cast<unsigned int>(spec.pubLen);
  // Only a kind this server offered (and still allows) may be used.
  if (keyLen > kMasterKeyBytes || keyLen != static_cast<unsigned int>(spec.nkd) || cmk.clearKey.len != clearLen ||
      !ssl2_KindOffered(cmk.kind, cmk.keyBits, ci->offeredKinds, ci->offeredKindsLen)) {
    ssl2_SendErrorMessage(ss, SSL_PE_NO_CYPHERS);
    return Fail(SSL_ERROR_BAD_CLIENT);
  }
  SECKEYPrivateKey* key = ss->serverKey[SSL_KEA_RSA];
  const int modLenSigned = PK11_GetPrivateModulusLen(key);
  if (modLenSigned <= 0) return -1;
  // For a 16-byte key with 11 clear bytes, 5 bytes are expected from the RSA block.
  const unsigned int secretLen = keyLen - clearLen;
  // Every block takes the same steps (ssl_keyblock.h): the random secret a
  // bad block is answered with is drawn first, the block opened and
  // checked, and the secret chosen by the check's mask. A bad block gets no
  // early error: the keys differ and the handshake fails later, so a
  // prober learns nothing from when or how it fails.
  const int savedError = PORT_GetError();
  const sslWipedBytes block(static_cast<unsigned int>(modLenSigned));
  const sslWipedBytes master(kMasterKeyBytes);
  const sslWipedBytes fallback(kMasterKeyBytes);
  if (block.data == nullptr || master.data == nullptr || fallback.data == nullptr) return -1;
  if (PK11_GenerateRandom(fallback.data, static_cast<int>(secretLen)) != SEC_SUCCESS) return -1;
  const unsigned int good = ssl_OpenKeyBlock(key, cmk.encryptedKey.data, cmk.encryptedKey.len, block, secretLen,
                                             ss->enableSSL3 != 0);
  if (clearLen > 0) std::memcpy(master.data, cmk.clearKey.data, clearLen);
  // The secret is the tail of the block: with 64 bytes and a 16-byte secret it starts at offset
  // 48. It goes right behind the clear part in master.
  ssl_ChooseBytes(good, block.data + block.len - secretLen, fallback.data, master.data + clearLen, secretLen);
  // A bad block leaves its mark in the error code, chosen the same way.
  PORT_SetError(static_cast<int>((static_cast<unsigned int>(savedError) & good) |
                                 (static_cast<unsigned int>(SSL_ERROR_BAD_CLIENT) & ~good)));
  if (FillInSID(ci->sid, cmk.kind, master.data, keyLen, cmk.keyArg.data, cmk.keyArg.len) != SEC_SUCCESS ||
      ssl2_CreateSessionCypher(ss, ci->sid, PR_FALSE) != SEC_SUCCESS) {
    return -1;
  }
  return 0;
}

namespace {

int HandleClientSessionKeyMessage(sslSocket* ss) {
  sslConnectInfo* ci = &ss->sec->ci;
  ssl2ClientMasterKey cmk{};
  if (!ssl2_ParseClientMasterKey(RecordData(ss), RecordLen(ss), &cmk)) {
    // An ERROR also fails to parse as a CLIENT-MASTER-KEY, so it is looked for here and reported
    // by its own code.
    if (RecordLen(ss) == 3 && RecordData(ss)[0] == SSL_MT_ERROR) {
      return ErrorFromPeer(ss, ssl2_ErrorCode(RecordData(ss), 3));
    }
    return -1;
  }
  if (ssl2_ServerSetupSessionCypher(ss, cmk) != 0) return -1;
  ci->elements |= CIS_HAVE_MASTER_KEY;
  // Placed between the key set-up and SERVER-VERIFY, so that the verify message is the first to go
  // out under the new keys.
  ssl2_ChooseProcs(ss);
  if (SendServerVerifyMessage(ss) != 0) return -1;
  // Without a required client certificate, SERVER-FINISHED is sent here already, before
  // CLIENT-FINISHED has arrived. With one, it waits, and the request follows on the next line.
  if (Continue(ss, HandleMessage) != 0) return -1;
  if (ss->handshake != nullptr && TriggerNextMessage(ss) != 0) return -1;
  return 0;
}

// A new server session: the low 16 bits of the process ID, 14 random bytes.
SSLSessionID* NewServerSID(sslSocket* ss) {
  SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
  if (sid == nullptr) return nullptr;
  const auto pid = static_cast<unsigned int>(getpid());
  // Two processes whose IDs differ in the low 16 bits cannot hand out the same session ID. Process
  // 0x12345 puts 0x23, 0x45 in front.
  Put16(sid->u.ssl2.sessionID, pid & 0xffff);
  if (PK11_GenerateRandom(sid->u.ssl2.sessionID + 2, SSL2_SESSIONID_BYTES - 2) != SEC_SUCCESS) {
    ssl_FreeSID(sid);
    return nullptr;
  }
  sid->addr = PeerAddr(&ss->sec->ci);
  sid->port = PeerPort(&ss->sec->ci);
  return sid;
}

}  // namespace

int ssl2_ServeClientHello(sslSocket* ss, unsigned char* data, unsigned int len) {
  sslSecurityInfo* sec = ss->sec;
  sslConnectInfo* ci = &sec->ci;
  const unsigned int version = (static_cast<unsigned int>(data[1]) << 8) | data[2];
  if (version < SSL_LIBRARY_VERSION_2) return Fail(SSL_ERROR_UNSUPPORTED_VERSION);
  ssl2ClientHello hello{};
  if (!ssl2_ParseClientHello(data, len, &hello)) return -1;
  ss->version = SSL_LIBRARY_VERSION_2;

  // The client's kinds this server has, in the client's order.
  unsigned char kinds[256 * SSL_CIPHER_SPEC_BYTES];
  unsigned int kindsLen = 0;
  {
    unsigned char* list = const_cast<unsigned char*>(hello.cipherSpecs.data);
    // Works in place on the received record, so afterwards only the first n bytes of the list are
    // meaningful.
    unsigned int n = ssl2_QualifyCypherSpecs(ss, list, hello.cipherSpecs.len);
    if (n == 0) {
      // None in common: offer what is implemented here; this connection is
      // not cached.
      unsigned char implemented[sizeof implementedCipherSuites];
      // A copy is needed because ssl2_QualifyCypherSpecs rearranges the list it is given, and the
      // table is shared by all connections.
      std::memcpy(implemented, implementedCipherSuites, sizeof implemented);
      n = ssl2_QualifyCypherSpecs(ss, implemented, sizeof implemented);
      std::memcpy(kinds, implemented, n);
      // Besides keeping the session out of the cache, this also skips the lookup below, so such a
      // connection is not resumed either.
      ss->noCache = 1;
    } else {
      std::memcpy(kinds, list, std::min<unsigned int>(n, sizeof kinds));
    }
    kindsLen = std::min<unsigned int>(n, sizeof ci->offeredKinds);
    if (kindsLen == 0) {
      ssl2_SendErrorMessage(ss, SSL_PE_NO_CYPHERS);
      return Fail(SSL_ERROR_NO_CYPHER_OVERLAP);
    }
  }
  // Kept for the next message: ssl2_ServerSetupSessionCypher accepts only a kind found in this
  // list, which must match the one sent in SERVER-HELLO.
  std::memcpy(ci->offeredKinds, kinds, kindsLen);
  ci->offeredKindsLen = kindsLen;
  std::memcpy(ci->clientChallenge, hello.challenge.data, kChallengeBytes);

  SSLSessionID* sid = nullptr;
  sslSessionIDLookupFunc lookup = ssl_sid_lookup.load();
  if (!ss->noCache && hello.sessionID.len == SSL2_SESSIONID_BYTES && lookup != nullptr) {
    sid = lookup(PeerAddr(ci), hello.sessionID.data, hello.sessionID.len);
    // A found session must be SSL 2.0, have a master key, and use a kind that the own list, policy
    // and preference still permit. The mask with 7 keeps the index within the first eight table
    // entries whatever kind the session names.
    if (sid != nullptr &&
        (sid->version != SSL_LIBRARY_VERSION_2 || sid->u.ssl2.masterKey.len == 0 ||
         !ssl2_KindOffered(sid->u.ssl2.cipherType, static_cast<int>(allCipherSuites[sid->u.ssl2.cipherType & 7][2]) |
                                                      (allCipherSuites[sid->u.ssl2.cipherType & 7][1] << 8),
                           ss->cipherSpecs, ss->sizeCipherSpecs))) {
      // A session this server would no longer agree to is not resumed.
      ssl_FreeSID(sid);
      sid = nullptr;
    }
  }
  const bool hit = sid != nullptr;
  ci->elements = 0;
  if (hit) {
    SetSID(ci, sid);
    if (ssl2_CreateSessionCypher(ss, sid, PR_FALSE) != SEC_SUCCESS) return -1;
    // The master key comes from the session, so a resumed connection requires no
    // CLIENT-MASTER-KEY.
    ci->elements = CIS_HAVE_MASTER_KEY;
    ci->resumed = PR_TRUE;
    // Carries over the client certificate but does not set its element. If a certificate is
    // required, the client is asked again even on a resumed session.
    if (sid->peerCert != nullptr) {
      if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
      sec->peerCert = CERT_DupCertificate(sid->peerCert);
    }
  } else {
    sid = NewServerSID(ss);
    if (sid == nullptr) return -1;
    SetSID(ci, sid);
  }
  ci->requiredElements = CIS_HAVE_MASTER_KEY | CIS_HAVE_FINISHED;
  if (ss->requestCertificate) ci->requiredElements |= CIS_HAVE_CERTIFICATE;

  const SECItem& cert = ss->serverCert[SSL_KEA_RSA]->derCert;
  // A resumed hello sends neither certificate nor kinds; the client side refuses a hit that
  // carries either.
  const unsigned int certLen = hit ? 0 : cert.len;
  const unsigned int listLen = hit ? 0 : kindsLen;
  // Eleven fixed bytes: the type, the hit flag, the certificate type, the version and three 2-byte
  // lengths. The certificate, the kinds and the connection ID follow in that order.
  unsigned char* p = GetSendBuffer(ss, 11 + certLen + listLen + kConnectionIDBytes);
  if (p == nullptr) return -1;
  p[0] = SSL_MT_SERVER_HELLO;
  p[1] = hit ? 1 : 0;
  p[2] = SSL_CT_X509_CERTIFICATE;
  Put16(p + 3, SSL_LIBRARY_VERSION_2);
  Put16(p + 5, certLen);
  Put16(p + 7, listLen);
  Put16(p + 9, kConnectionIDBytes);
  std::memcpy(p + 11, cert.data, certLen);
  std::memcpy(p + 11 + certLen, kinds, listLen);
  std::memcpy(p + 11 + certLen + listLen, ci->connectionID, kConnectionIDBytes);
  if (SendMessage(ss) != 0) return -1;

  if (hit) {
    // The hello above went out in the clear. From here on the session's keys are used, and the
    // steps are the same as after a CLIENT-MASTER-KEY.
    ssl2_ChooseProcs(ss);
    if (SendServerVerifyMessage(ss) != 0) return -1;
    if (Continue(ss, HandleMessage) != 0) return -1;
    if (ss->handshake != nullptr && TriggerNextMessage(ss) != 0) return -1;
    return 0;
  }
  ss->handshake = ssl2_GatherRecordStep;
  ss->nextHandshake = HandleClientSessionKeyMessage;
  return 0;
}

// ---------------------------------------------------------------- restarts

int ssl2_RestartAfterCertReq(sslSocket* ss, CERTCertificate* cert, SECKEYPrivateKey* key) {
  // The pause is lifted before anything is sent or installed. From there the steps match those of
  // a hook that answered at once: the certificate or the ERROR, then on to the next record.
  ssl_ResumeHandshake(ss);
  int rv;
  if (cert != nullptr && key != nullptr) {
    rv = SendCertificateResponseMessage(ss, cert, key);
  } else {
    rv = ssl2_SendErrorMessage(ss, SSL_PE_NO_CERTIFICATE) < 0 ? -1 : 0;
  }
  if (rv != 0) return -1;
  return KeepOnGoing(ss);
}

int ssl2_RestartAfterServerCert(sslSocket* ss) {
  // Goes on where ssl2_HandleServerHelloMessage paused. Keys and required elements were set up
  // before the pause, so only the senders and the next handler are left.
  ssl_ResumeHandshake(ss);
  return ClientAfterServerCert(ss);
}

// ---------------------------------------------------------------- public restarts

namespace {

// Finds the socket and checks that its handshake is really waiting. An unknown descriptor and a
// socket that is not paused give different errors, and in both cases the handshake is left
// untouched.
sslSocket* PausedSocket(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return nullptr;
  }
  if (ss->sec == nullptr || !ss->handshakePaused || ss->handshake == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  return ss;
}

// What the continued handshake came to: 0, -1 with the error set, or -2
// when a later hook paused it again (and waits for its own restart call).
int RestartResult(SECStatus rv) {
  switch (rv) {
    case SEC_SUCCESS:
      return 0;
    case SEC_WOULD_BLOCK:
      return -2;
    default:
      return -1;
  }
}

}  // namespace

int SSL_RestartHandshakeAfterCertReq(PRFileDesc* fd, CERTCertificate* cert, SECKEYPrivateKey* key,
                                     CERTCertificateList* certChain) {
  sslSocket* ss = PausedSocket(fd);
  if (ss == nullptr) return -1;
  // The version tells which protocol paused, since both use the same public calls. It was set
  // before either side could reach a hook.
  if (ss->version >= SSL_LIBRARY_VERSION_3_0) {
    ssl_ResumeHandshake(ss);
    return RestartResult(ssl3_RestartHandshakeAfterCertReq(ss, cert, key, certChain));
  }
  // The SSL 2.0 message has room for a single certificate, so the chain is not used and is
  // released here.
  if (certChain != nullptr) CERT_DestroyCertificateList(certChain);
  int rv = ssl2_RestartAfterCertReq(ss, cert, key);
  // The caller's certificate reference is taken over by this call and released even when sending
  // failed.
  if (cert != nullptr) CERT_DestroyCertificate(cert);
  return rv;
}

int SSL_RestartHandshakeAfterServerCert(PRFileDesc* fd) {
  sslSocket* ss = PausedSocket(fd);
  if (ss == nullptr) return -1;
  if (ss->version >= SSL_LIBRARY_VERSION_3_0) {
    ssl_ResumeHandshake(ss);
    return RestartResult(ssl3_RestartHandshakeAfterServerCert(ss));
  }
  return ssl2_RestartAfterServerCert(ss);
}

// ---------------------------------------------------------------- teardown

void ssl_DestroyConnectInfo(sslConnectInfo* ci) {
  // The buffer and the session are released before the structure is wiped, because the wipe also
  // clears the pointers to them. The structure's own memory is not freed here.
  ssl_FreeBuf(&ci->sendBuf);
  if (ci->sid != nullptr) ssl_FreeSID(ci->sid);
  // Challenges, connection ID and both keys go with it.
  explicit_bzero(ci, sizeof *ci);
}
