// SSL 3.0 handshake framing shared by the client and server: building
// messages into the handshake output buffer, parsing fields, reassembling
// messages across records, the running hashes, the Finished and
// CertificateVerify hashes, and the dispatch to the side's handlers; the
// Certificate message and the session's wrapped master secret, which both
// sides write alike (see ssl3_handshake.h).
#include "security/lib/ssl/ssl3_handshake.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"


namespace {

// Bounds for the outgoing handshake buffer. ssl3_AppendHandshake makes it at least the minimum
// when it first grows it and asks for no more than the maximum; longer output leaves in several
// flushes.
constexpr unsigned int kSendBufMax = 32000;
constexpr unsigned int kSendBufMin = 4000;

// Without security info the socket counts as a client.
bool IsServer(const sslSocket* ss) { return ss->sec != nullptr && ss->sec->isServer; }
// The error blames the other end: a server reports a bad client, a client a bad server.
int BadDataError(const sslSocket* ss) { return IsServer(ss) ? SSL_ERROR_BAD_CLIENT : SSL_ERROR_BAD_SERVER; }

// The error is set after the alert goes out, so nothing the send does to the error code hides the
// reason. The -1 lets the dispatcher refuse and return in one statement; callers that return
// SECStatus drop it and return SEC_FAILURE themselves.
int Refuse(sslSocket* ss, int desc, int error) {
  SSL3_SendAlert(ss, alert_fatal, desc);
  PORT_SetError(error);
  return -1;
}

// Turns a handler's SECStatus into the dispatcher's codes: 0 done, -2 paused, -1 failed. An empty
// slot in the handler table means this side does not take the message, which is fatal.
int Run(ssl3MessageHandler h, sslSocket* ss, const unsigned char* b, unsigned int length) {
  if (h == nullptr) return Refuse(ss, unexpected_message, BadDataError(ss));
  // A handler whose application hook answers later pauses the handshake:
  // its -2 keeps the rest of the record for the restart.
  const SECStatus rv = h(ss, b, length);
  return rv == SEC_SUCCESS ? 0 : (rv == SEC_WOULD_BLOCK ? -2 : -1);
}

// One half of the Finished or CertificateVerify hashes.
SECStatus HalfHash(PK11Context* running, PK11SymKey* master, PRUint32 sender, unsigned int padLen,
                   unsigned char* out, unsigned int outLen) {
  // Works on a clone because the running hash must go on: the Finished or CertificateVerify being
  // computed is itself added to it afterwards.
  PK11Context* cx = PK11_CloneContext(running);
  if (cx == nullptr) return SEC_FAILURE;
  // Room for the longer of the two digests, 20 bytes of SHA-1; MD5 fills only 16.
  unsigned char inner[20];
  unsigned int got = 0;
  unsigned char s[4] = {static_cast<unsigned char>(sender >> 24), static_cast<unsigned char>(sender >> 16),
                        static_cast<unsigned char>(sender >> 8), static_cast<unsigned char>(sender)};
  SECStatus rv = SEC_SUCCESS;
  // A sender of 0 stands for CertificateVerify, whose hash has no sender label. Finished mixes in
  // the label, so the client's and the server's values differ over the same messages.
  if (sender != 0) rv = PK11_DigestOp(cx, s, 4);
  // The inner hash covers the messages so far, the label, the master secret and the first pad.
  // Each step runs only if the one before it succeeded, so a failure falls through to the cleanup
  // below.
  if (rv == SEC_SUCCESS) rv = PK11_DigestKey(cx, master);
  if (rv == SEC_SUCCESS) rv = PK11_DigestOp(cx, mac_pad_1, padLen);
  if (rv == SEC_SUCCESS) rv = PK11_DigestFinal(cx, inner, &got, outLen);
  // The same context is started afresh for the outer hash: master secret, second pad, inner
  // digest. The inner result had to be taken out first, as this discards the context's state.
  if (rv == SEC_SUCCESS) rv = PK11_DigestBegin(cx);
  if (rv == SEC_SUCCESS) rv = PK11_DigestKey(cx, master);
  if (rv == SEC_SUCCESS) rv = PK11_DigestOp(cx, mac_pad_2, padLen);
  if (rv == SEC_SUCCESS) rv = PK11_DigestOp(cx, inner, outLen);
  if (rv == SEC_SUCCESS) rv = PK11_DigestFinal(cx, out, &got, outLen);
  PK11_DestroyContext(cx, PR_TRUE);
  std::memset(inner, 0, sizeof inner);
  return rv;
}

}  // namespace

// Both hashes must see the same bytes in the same order. If the second update fails, the first has
// already advanced, so a caller has to give up the handshake rather than try the bytes again.
SECStatus ssl3_UpdateHandshakeHashes(SSL3State* ssl3, const unsigned char* b, unsigned int l) {
  if (PK11_DigestOp(ssl3->md5, b, l) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_MD5_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  if (PK11_DigestOp(ssl3->sha, b, l) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_SHA_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Discards whatever was hashed before. The buffer may be null when len is 0, which is how the
// dispatcher calls it for a ClientHello; otherwise the bytes given become the first ones hashed.
SECStatus ssl3_StartHandshakeHash(sslSocket* ss, const unsigned char* buf, unsigned int len) {
  SSL3State* ssl3 = ss->ssl3;
  if (PK11_DigestBegin(ssl3->md5) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_MD5_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  if (PK11_DigestBegin(ssl3->sha) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_SHA_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  return len > 0 ? ssl3_UpdateHandshakeHashes(ssl3, buf, len) : SEC_SUCCESS;
}

// Writes 36 bytes to hashes, the 16 of MD5 and then the 20 of SHA-1, so the caller's array must
// hold SSL3_FINISHED_LENGTH. The running hashes stay as they were, and sender is 0 for
// CertificateVerify.
SECStatus ssl3_ComputeHandshakeHashes(SSL3State* ssl3, ssl3CipherSpec* spec, unsigned char* hashes,
                                      PRUint32 sender) {
  if (spec->master_secret == nullptr) {
    PORT_SetError(SSL_ERROR_MD5_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  // The pad length goes with the hash: 48 bytes for MD5 here, 40 for SHA-1 below.
  if (HalfHash(ssl3->md5, spec->master_secret, sender, 48, hashes, 16) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_MD5_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  if (HalfHash(ssl3->sha, spec->master_secret, sender, 40, hashes + 16, 20) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_SHA_DIGEST_FAILURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// The handshake writers here all end up in this function, so the hashes cover headers and bodies
// alike, however the flushes cut them. Whatever must be computed over the earlier messages alone,
// such as our own Finished, has to be ready before its first byte is appended.
SECStatus ssl3_AppendHandshake(sslSocket* ss, const void* bytes, unsigned int len) {
  const auto* src = static_cast<const unsigned char*>(bytes);
  if (len > 0 && ssl3_UpdateHandshakeHashes(ss->ssl3, src, len) != SEC_SUCCESS) return SEC_FAILURE;
  sslBuffer* out = &ss->sec->ci.sendBuf;
  while (len > 0) {
    // Grows only as far as needed. With 3990 bytes held in a capacity of 4000, another 100 ask for
    // 4090. At the full 32000 with 31990 held, 10 bytes are copied, the buffer is flushed and the
    // other 90 go in on the next pass.
    if (out->length + len > out->capacity && out->capacity < kSendBufMax) {
      const unsigned int want = std::max(kSendBufMin, std::min(kSendBufMax, out->length + len));
      if (want > out->capacity && ssl_GrowBuf(out, want) != SEC_SUCCESS) return SEC_FAILURE;
    }
    const unsigned int room = out->capacity - out->length;
    const unsigned int n = std::min(room, len);
    std::memcpy(out->data + out->length, src, n);
    out->length += n;
    src += n;
    len -= n;
    // Flushes only while bytes are left over. The tail stays in the buffer, so several messages
    // can share a flush, and the sender of the last one must call ssl3_FlushHandshake.
    if (len > 0 && ssl3_FlushHandshake(ss, 0) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus ssl3_AppendHandshakeNumber(sslSocket* ss, PRUint32 num, int width) {
  if (width < 1 || width > 4) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  unsigned char b[4];
  // Most significant byte first: 0x0102 at width 2 is shifted by 8 and then by 0, giving 01 02.
  // Bits above the width are dropped without an error, so the range is the caller's to check.
  for (int i = 0; i < width; ++i) b[i] = static_cast<unsigned char>(num >> (8 * (width - 1 - i)));
  return ssl3_AppendHandshake(ss, b, static_cast<unsigned int>(width));
}

SECStatus ssl3_AppendHandshakeVariable(sslSocket* ss, const unsigned char* src, unsigned int len, int width) {
  // The length must fit its prefix: width 1 takes up to 255 bytes, and 256 is refused before
  // anything is written. Width 4 skips the test because a 32-bit shift of a 32-bit value is
  // undefined, and any len fits there anyway.
  if (width < 4 && len >= (1u << (8 * width))) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (ssl3_AppendHandshakeNumber(ss, len, width) != SEC_SUCCESS) return SEC_FAILURE;
  return len > 0 ? ssl3_AppendHandshake(ss, src, len) : SEC_SUCCESS;
}

// The length is promised before the body exists, so the caller must append exactly len bytes after
// it; the peer finds the next message by this count.
SECStatus ssl3_AppendHandshakeHeader(sslSocket* ss, int type, PRUint32 len) {
  if (ssl3_AppendHandshakeNumber(ss, static_cast<PRUint32>(type), 1) != SEC_SUCCESS) return SEC_FAILURE;
  return ssl3_AppendHandshakeNumber(ss, len, 3);
}

// The base of the parsers: it moves b forward and lowers length by the same amount, and only on
// success. Asking for more than is left is the peer's error, reported through
// ssl3_IllegalParameter.
SECStatus ssl3_ConsumeHandshake(sslSocket* ss, void* out, unsigned int bytes, const unsigned char** b,
                                unsigned int* length) {
  if (bytes > *length) {
    ssl3_IllegalParameter(ss);
    return SEC_FAILURE;
  }
  if (bytes > 0) std::memcpy(out, *b, bytes);
  *b += bytes;
  *length -= bytes;
  return SEC_SUCCESS;
}

PRInt32 ssl3_ConsumeHandshakeNumber(sslSocket* ss, int width, const unsigned char** b, unsigned int* length) {
  // At most three bytes, so the largest value, 0xFFFFFF, is still positive in a PRInt32 and -1
  // stays free to mean failure.
  if (width < 1 || width > 3) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -1;
  }
  unsigned char buf[3];
  if (ssl3_ConsumeHandshake(ss, buf, static_cast<unsigned int>(width), b, length) != SEC_SUCCESS) return -1;
  PRInt32 num = 0;
  // Bytes 00 01 2C become 0, then 1, then 256 + 44 = 300.
  for (int i = 0; i < width; ++i) num = (num << 8) | buf[i];
  return num;
}

SECStatus ssl3_ConsumeHandshakeVariable(sslSocket* ss, SECItem* item, int width, const unsigned char** b,
                                        unsigned int* length) {
  // Cleared first, so a failure or an empty field leaves a null item. An empty field is a success,
  // and callers that need content must test len.
  item->data = nullptr;
  item->len = 0;
  const PRInt32 count = ssl3_ConsumeHandshakeNumber(ss, width, b, length);
  if (count < 0) return SEC_FAILURE;
  if (count == 0) return SEC_SUCCESS;
  // The count is checked against what remains after its own prefix, before the item is set.
  if (static_cast<unsigned int>(count) > *length) {
    ssl3_IllegalParameter(ss);
    return SEC_FAILURE;
  }
  // The item points into the message and owns nothing, so it is good only as long as the message
  // buffer is.
  item->data = const_cast<unsigned char*>(*b);
  item->len = static_cast<unsigned int>(count);
  *b += count;
  *length -= static_cast<unsigned int>(count);
  return SEC_SUCCESS;
}

// Any hash to be checked against this message is computed first, then the message is added to the
// running hashes, then the handler runs. The peer computed its value before adding its own
// message, so another order would never match.
int ssl3_HandleHandshakeMessage(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  const bool server = IsServer(ss);
  const int type = ssl3->msg_type;
  // Out of its state a Finished is refused by its handler; no hashes then.
  if (type == finished && ssl3->waitState == wait_finished) {
    // The label is the peer's, not ours: a server expects the client's Finished.
    // ssl3_HandleFinished compares against expectedFinished right after.
    if (ssl3_ComputeHandshakeHashes(ssl3, ssl3->crSpec, ssl3->expectedFinished,
                                    server ? sender_client : sender_server) != SEC_SUCCESS) {
      return -1;
    }
  } else if (type == certificate_verify && ssl3->prSpec->master_secret != nullptr) {
    // CertificateVerify borrows expectedFinished for its hashes, computed from the pending spec's
    // master secret; the later Finished overwrites them.
    if (ssl3_ComputeHandshakeHashes(ssl3, ssl3->prSpec, ssl3->expectedFinished, 0) != SEC_SUCCESS) return -1;
  }
  // A ClientHello opens a new handshake, so the hashes restart here and the hello itself, added
  // below, is their first content.
  if (type == client_hello && ssl3_StartHandshakeHash(ss, nullptr, 0) != SEC_SUCCESS) return -1;
  // HelloRequest stays out of the hashes, as the protocol requires of both sides.
  if (type != hello_request) {
    // The reassembler has already taken the header apart, so its four bytes are rebuilt here:
    // type, then the length in three bytes.
    const unsigned char hdr[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(length >> 16),
                                  static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (ssl3_UpdateHandshakeHashes(ssl3, hdr, 4) != SEC_SUCCESS) return -1;
    if (length > 0 && ssl3_UpdateHandshakeHashes(ssl3, b, length) != SEC_SUCCESS) return -1;
  }
  const ssl3MessageHandlers& h = server ? ssl3_serverHandlers : ssl3_clientHandlers;
  switch (type) {
    case hello_request:
      if (server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_HELLO_REQUEST);
      if (length != 0) return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_HELLO_REQUEST);
      // A client with no handler for it ignores a HelloRequest, where Run would refuse it.
      return h.helloRequest != nullptr ? Run(h.helloRequest, ss, b, length) : 0;
    case client_hello:
      if (!server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CLIENT_HELLO);
      return Run(h.clientHello, ss, b, length);
    case server_hello:
      if (server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_SERVER_HELLO);
      return Run(h.serverHello, ss, b, length);
    case certificate:
      // Either side may receive a Certificate, so the handler table alone decides; a side with an
      // empty slot refuses it in Run.
      return Run(h.certificate, ss, b, length);
    case server_key_exchange:
      if (server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_SERVER_KEY_EXCH);
      return Run(h.serverKeyExchange, ss, b, length);
    case certificate_request:
      if (server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERT_REQUEST);
      return Run(h.certificateRequest, ss, b, length);
    case server_hello_done:
      if (server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_HELLO_DONE);
      if (length != 0) return Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_HELLO_DONE);
      return Run(h.serverHelloDone, ss, b, length);
    case certificate_verify:
      if (!server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CERT_VERIFY);
      return Run(h.certificateVerify, ss, b, length);
    case client_key_exchange:
      if (!server) return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_CLIENT_KEY_EXCH);
      return Run(h.clientKeyExchange, ss, b, length);
    case finished: {
      const SECStatus rv = ssl3_HandleFinished(ss, b, length);
      return rv == SEC_SUCCESS ? 0 : (rv == SEC_WOULD_BLOCK ? -2 : -1);
    }
    default:
      return Refuse(ss, unexpected_message, SSL_ERROR_RX_UNKNOWN_HANDSHAKE);
  }
}

// Takes one record, or null data to go on with the rest of a paused one. Header and body progress
// live in ssl3, so a message may span records and a record may hold several messages. Returns 0
// when the record is used up, -1 on failure and -2 on a pause.
int ssl3_HandleHandshake(sslSocket* ss, const unsigned char* data, unsigned int len) {
  SSL3State* ssl3 = ss->ssl3;
  // Only the pointer is kept, so the record's bytes must stay in place until a paused handshake is
  // restarted.
  if (data != nullptr) ssl3->pendingRecord = {data, len};
  const unsigned char* b = ssl3->pendingRecord.data;
  unsigned int remaining = ssl3->pendingRecord.remaining;
  for (;;) {
    // The header is read byte by byte because a record may end inside it: the first byte is the
    // type, the next three shift into the length.
    if (ssl3->header_bytes < 4) {
      if (remaining == 0) break;
      if (ssl3->header_bytes == 0) {
        ssl3->msg_type = *b;
        ssl3->msg_len = 0;
      } else {
        ssl3->msg_len = (ssl3->msg_len << 8) | *b;
      }
      ++b;
      --remaining;
      // The length is checked as soon as it is complete, before any memory is set aside for the
      // body.
      if (++ssl3->header_bytes == 4 && ssl3->msg_len > MAX_HANDSHAKE_MSG_LEN) {
        ssl3->pendingRecord = {nullptr, 0};
        ssl3->header_bytes = 0;
        return Refuse(ss, illegal_parameter, SSL_ERROR_RX_RECORD_TOO_LONG);
      }
      continue;
    }
    const unsigned char* body;
    // An empty body passes here even with nothing remaining, so a ServerHelloDone that ends its
    // record is handled at once instead of waiting for another.
    if (ssl3->msg_body.length == 0 && remaining >= ssl3->msg_len) {
      body = b;  // whole in this record: handled in place
      b += ssl3->msg_len;
      remaining -= ssl3->msg_len;
    } else {
      // Takes no more than the message still lacks. With 600 of 1000 bytes held and 500 in the
      // record, 400 are taken and 100 are left for the next header.
      const unsigned int take = std::min(remaining, ssl3->msg_len - ssl3->msg_body.length);
      if (ssl_GrowBuf(&ssl3->msg_body, ssl3->msg_len) != SEC_SUCCESS) return -1;
      std::memcpy(ssl3->msg_body.data + ssl3->msg_body.length, b, take);
      ssl3->msg_body.length += take;
      b += take;
      remaining -= take;
      if (ssl3->msg_body.length < ssl3->msg_len) break;  // waits for the next record
      body = ssl3->msg_body.data;
    }
    // Reset before the handler runs: after a pause the restart begins with the next message and
    // does not hand this one over twice.
    ssl3->header_bytes = 0;
    const int rv = ssl3_HandleHandshakeMessage(ss, body, ssl3->msg_len);
    // The buffer is free for the next split message from here on, so a handler must not keep
    // pointers into the body after it returns.
    ssl3->msg_body.length = 0;
    if (rv != 0) {
      // A failure drops the rest of the record; a pause keeps it from just after this message.
      ssl3->pendingRecord = rv == -1 ? ssl3PendingRecord{nullptr, 0} : ssl3PendingRecord{b, remaining};
      return rv;
    }
  }
  ssl3->pendingRecord = {nullptr, 0};
  return 0;
}

SECStatus ssl3_SendFinished(sslSocket* ss) {
  SSL3State* ssl3 = ss->ssl3;
  const bool server = IsServer(ss);
  unsigned char hashes[SSL3_FINISHED_LENGTH];
  // Computed under the current write spec before the message is appended, with our own label,
  // since appending adds the Finished to the hashes.
  if (ssl3_ComputeHandshakeHashes(ssl3, ssl3->cwSpec, hashes, server ? sender_server : sender_client) !=
      SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (ssl3_AppendHandshakeHeader(ss, finished, SSL3_FINISHED_LENGTH) != SEC_SUCCESS ||
      ssl3_AppendHandshake(ss, hashes, SSL3_FINISHED_LENGTH) != SEC_SUCCESS ||
      ssl3_FlushHandshake(ss, 0) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  std::memcpy(server ? ssl3->serverFinished : ssl3->clientFinished, hashes, SSL3_FINISHED_LENGTH);
  ssl3->sentFinished = PR_TRUE;
  // Either side may finish first. The handshake is complete only when both flags are set, and
  // whichever of ssl3_SendFinished and ssl3_HandleFinished comes second sets haveFinished.
  ssl3->haveFinished = ssl3->gotFinished;
  if (ssl3->gotFinished) ssl3->waitState = idle_handshake;  // both Finished messages are through
  return SEC_SUCCESS;
}

// Relies on the dispatcher having filled expectedFinished, which it does only in the wait_finished
// state; hence the state test comes before the comparison.
SECStatus ssl3_HandleFinished(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  if (ssl3->waitState != wait_finished) {
    Refuse(ss, unexpected_message, SSL_ERROR_RX_UNEXPECTED_FINISHED);
    return SEC_FAILURE;
  }
  if (length != SSL3_FINISHED_LENGTH) {
    Refuse(ss, illegal_parameter, SSL_ERROR_RX_MALFORMED_FINISHED);
    return SEC_FAILURE;
  }
  if (!PORT_SameBytes(b, ssl3->expectedFinished, SSL3_FINISHED_LENGTH)) {
    Refuse(ss, handshake_failure, SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE);
    return SEC_FAILURE;
  }
  // The peer's value is kept under the peer's name, as ssl3_SendFinished keeps ours under our own.
  std::memcpy(IsServer(ss) ? ssl3->clientFinished : ssl3->serverFinished, b, SSL3_FINISHED_LENGTH);
  ssl3->gotFinished = PR_TRUE;
  ssl3->peerAuthenticated = PR_TRUE;
  ssl3->haveFinished = ssl3->sentFinished;
  const ssl3MessageHandlers& h = IsServer(ss) ? ssl3_serverHandlers : ssl3_clientHandlers;
  // The side's hook takes over the next waitState, and its SEC_WOULD_BLOCK reaches the reassembler
  // as -2.
  if (h.afterFinished != nullptr) return h.afterFinished(ss, b, length);
  // Without a side continuation: the handshake ends once both Finished
  // messages are through.
  ssl3->waitState = ssl3->sentFinished ? idle_handshake : wait_finished;
  return SEC_SUCCESS;
}

SECStatus ssl3_SendCertificate(sslSocket* ss, const CERTCertificateList* chain) {
  PRUint32 total = 0;
  // Each certificate costs its DER bytes plus a three-byte length. Two of 1000 and 800 bytes make
  // a total of 1806, and the message length is 1809 with the total's own three bytes.
  for (int i = 0; i < chain->len; ++i) total += 3 + chain->certs[i].len;
  if (ssl3_AppendHandshakeHeader(ss, certificate, total + 3) != SEC_SUCCESS ||
      ssl3_AppendHandshakeNumber(ss, total, 3) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  for (int i = 0; i < chain->len; ++i) {
    if (ssl3_AppendHandshakeVariable(ss, chain->certs[i].data, chain->certs[i].len, 3) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  // Nothing is flushed here; the message waits in the buffer for the caller's next ones.
  return SEC_SUCCESS;
}

namespace {

// The kept CA certificates of the peer's chain.
struct PeerCertNode {
  // A reference the list owns, given back by SSL3_CleanupPeerCerts. The node itself belongs to
  // peerCertArena.
  CERTCertificate* cert;
  PeerCertNode* next;
};

// On success the list takes over the caller's reference; on failure the caller still holds it and
// must destroy it. New nodes go to the front, so the CAs end up in the reverse of the order sent.
SECStatus KeepPeerCA(SSL3State* ssl3, CERTCertificate* cert) {
  if (ssl3->peerCertArena == nullptr) {
    ssl3->peerCertArena = PORT_NewArena(1024);
    if (ssl3->peerCertArena == nullptr) return SEC_FAILURE;
  }
  auto* node = static_cast<PeerCertNode*>(PORT_ArenaZAlloc(ssl3->peerCertArena, sizeof(PeerCertNode)));
  if (node == nullptr) return SEC_FAILURE;
  node->cert = cert;
  node->next = static_cast<PeerCertNode*>(ssl3->peerCertList);
  ssl3->peerCertList = node;
  return SEC_SUCCESS;
}

// A certificate of the message that did not decode: a fatal
// bad_certificate, unless the failure was ours (memory, the database).
SECStatus RefuseUndecodable(sslSocket* ss) {
  const int err = PORT_GetError();
  if (err == SECERR_BAD_DATABASE || err == SECERR_NO_MEMORY || err == PR_OUT_OF_MEMORY_ERROR) return SEC_FAILURE;
  SSL3_SendAlert(ss, alert_fatal, bad_certificate);
  ssl_MapLowLevelError(SSL_ERROR_BAD_CERTIFICATE);
  return SEC_FAILURE;
}

}  // namespace

SECStatus ssl3_ReadCertificateChain(sslSocket* ss, const unsigned char* b, unsigned int length) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  // The previous peer's certificates and key go first, so a failure below can't leave them
  // standing as this peer's.
  SSL3_CleanupPeerCerts(ssl3);
  ssl3_ReleasePeer(sec);
  // The whole message is framed right before any certificate is decoded.
  const PRInt32 total = ssl3_ConsumeHandshakeNumber(ss, 3, &b, &length);
  if (total < 0) {
    PORT_SetError(SSL_ERROR_RX_MALFORMED_CERTIFICATE);
    return SEC_FAILURE;
  }
  // The list must fill the message exactly, and an empty list is refused.
  if (static_cast<unsigned int>(total) != length || length == 0) {
    SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
    PORT_SetError(SSL_ERROR_RX_MALFORMED_CERTIFICATE);
    return SEC_FAILURE;
  }
  // These items point into the message, so it has to stay in place until the decoding loop is
  // done.
  std::vector<SECItem> ders;
  while (length > 0) {
    SECItem der{};
    if (ssl3_ConsumeHandshakeVariable(ss, &der, 3, &b, &length) != SEC_SUCCESS) {
      PORT_SetError(SSL_ERROR_RX_MALFORMED_CERTIFICATE);
      return SEC_FAILURE;
    }
    if (der.len == 0) {
      SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
      PORT_SetError(SSL_ERROR_RX_MALFORMED_CERTIFICATE);
      return SEC_FAILURE;
    }
    ders.push_back(der);
  }
  CERTCertDBHandle* db = CERT_GetDefaultCertDB();
  if (db == nullptr) {
    SSL3_SendAlert(ss, alert_fatal, bad_certificate);
    PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
    return SEC_FAILURE;
  }
  // Every certificate must decode, the CAs' as well as the peer's: a chain
  // is judged as sent, never with a part quietly left out.
  for (size_t i = 0; i < ders.size(); ++i) {
    // The last argument asks for a copy of the DER, which the certificate needs because the
    // message buffer doesn't outlast the handler.
    CERTCertificate* cert = CERT_NewTempCertificate(db, &ders[i], nullptr, PR_FALSE, PR_TRUE);
    SECStatus rv = cert != nullptr ? SEC_SUCCESS : RefuseUndecodable(ss);
    if (cert != nullptr && i == 0) {
      // The first certificate is the peer's own; sec owns this reference and ssl3_ReleasePeer
      // gives it up.
      sec->peerCert = cert;
    } else if (cert != nullptr && KeepPeerCA(ssl3, cert) != SEC_SUCCESS) {
      CERT_DestroyCertificate(cert);
      SSL3_SendAlert(ss, alert_fatal, handshake_failure);
      PORT_SetError(SECERR_NO_MEMORY);
      rv = SEC_FAILURE;
    }
    if (rv != SEC_SUCCESS) {
      // The error is saved across the cleanup, which could replace it. A failure at any
      // certificate drops those already kept.
      const int err = PORT_GetError();
      SSL3_CleanupPeerCerts(ssl3);
      ssl3_ReleasePeer(sec);
      PORT_SetError(err);
      return SEC_FAILURE;
    }
  }
  return SEC_SUCCESS;
}

// Certificates are released before the arena, because the nodes that lead to them live in it.
// Clearing both pointers makes a second call do nothing.
void SSL3_CleanupPeerCerts(SSL3State* ssl3) {
  for (auto* n = static_cast<PeerCertNode*>(ssl3->peerCertList); n != nullptr; n = n->next) {
    CERT_DestroyCertificate(n->cert);
  }
  ssl3->peerCertList = nullptr;
  if (ssl3->peerCertArena != nullptr) PORT_FreeArena(ssl3->peerCertArena, PR_FALSE);
  ssl3->peerCertArena = nullptr;
}

// Returns a reference the caller must free, or null. The mechanism, index and series go out as
// well, since a session has to record them to find the same key again.
PK11SymKey* ssl3_SlotWrapKey(PK11SlotInfo* slot, void* pinArg, CK_MECHANISM_TYPE* mech, int* index, int* series) {
  *series = PK11_GetSlotSeries(slot);
  *index = PK11_GetCurrentWrapIndex(slot);
  *mech = PK11_GetBestWrapMechanism(slot);
  if (*mech == CKM_INVALID_MECHANISM) return nullptr;
  PK11SymKey* wrapKey = PK11_GetWrapKey(slot, *index, *mech, *series, pinArg);
  if (wrapKey != nullptr) return wrapKey;
  PK11SymKey* fresh = PK11_KeyGen(slot, *mech, nullptr, PK11_GetBestKeyLength(slot, *mech), pinArg);
  if (fresh == nullptr) return nullptr;
  PK11_SetWrapKey(slot, *index, fresh);
  PK11_FreeSymKey(fresh);
  // Fetched back from the slot, which keeps the first key installed (another
  // connection's, when one made the slot's first key at the same moment):
  // what is wrapped with it can be unwrapped later with the key kept.
  return PK11_GetWrapKey(slot, *index, *mech, *series, pinArg);
}

// The session's mechanism, key and slot fields are written only after a successful wrap.
SECStatus ssl3_WrapMasterSecret(PK11SymKey* master, SSLSessionID* sid, ssl3WrappedLength need, void* pinArg) {
  if (master == nullptr) return SEC_FAILURE;
  PK11SlotInfo* slot = PK11_GetSlotFromKey(master);
  if (slot == nullptr) return SEC_FAILURE;
  CK_MECHANISM_TYPE mech = CKM_INVALID_MECHANISM;
  int index = 0;
  int series = 0;
  PK11SymKey* wrapKey = ssl3_SlotWrapKey(slot, pinArg, &mech, &index, &series);
  SECStatus rv = SEC_FAILURE;
  if (wrapKey != nullptr) {
    auto& s = sid->u.ssl3;
    // Wraps straight into the session's array: len goes in as the room available and comes back as
    // the length written.
    SECItem wrapped{0, s.wrappedMasterSecret, SSL3_MASTER_SECRET_LENGTH};
    rv = PK11_WrapSymKey(mech, nullptr, wrapKey, master, &wrapped);
    // A caller that asks for full accepts only a result of exactly SSL3_MASTER_SECRET_LENGTH
    // bytes; otherwise a shorter one will do.
    if (rv == SEC_SUCCESS && need == ssl3WrappedLength::full && wrapped.len != SSL3_MASTER_SECRET_LENGTH) {
      rv = SEC_FAILURE;
    }
    if (rv == SEC_SUCCESS) {
      s.wrappedMasterSecretLen = wrapped.len;
      s.masterWrapMech = mech;
      s.masterWrapIndex = static_cast<uint16_t>(index);
      s.masterWrapSeries = static_cast<uint16_t>(series);
      s.masterSlotID = PK11_GetSlotID(slot);
      s.masterModuleID = PK11_GetModuleID(slot);
    }
    PK11_FreeSymKey(wrapKey);
  }
  PK11_FreeSlot(slot);
  return rv;
}

// Finds the key again from what ssl3_WrapMasterSecret recorded. Null when the slot is gone or its
// token is not present; otherwise the caller frees the key.
PK11SymKey* ssl3_SessionWrapKey(const SSLSessionID* sid, void* pinArg) {
  const auto& s = sid->u.ssl3;
  PK11SlotInfo* slot = SECMOD_LookupSlot(s.masterModuleID, s.masterSlotID);
  if (slot == nullptr) return nullptr;
  PK11SymKey* wrapKey =
      PK11_IsPresent(slot) ? PK11_GetWrapKey(slot, s.masterWrapIndex, s.masterWrapMech, s.masterWrapSeries, pinArg)
                           : nullptr;
  PK11_FreeSlot(slot);
  return wrapKey;
}

PK11SymKey* ssl3_UnwrapMasterSecret(const SSLSessionID* sid, void* pinArg) {
  const auto& s = sid->u.ssl3;
  // Zero means no secret was stored, and a length above the limit cannot be what wrapping wrote,
  // so neither reaches the unwrap.
  if (s.wrappedMasterSecretLen == 0 || s.wrappedMasterSecretLen > SSL3_MASTER_SECRET_LENGTH) return nullptr;
  PK11SymKey* wrapKey = ssl3_SessionWrapKey(sid, pinArg);
  if (wrapKey == nullptr) return nullptr;
  SECItem wrapped{0, const_cast<unsigned char*>(s.wrappedMasterSecret), s.wrappedMasterSecretLen};
  PK11SymKey* master = PK11_UnwrapSymKey(wrapKey, s.masterWrapMech, nullptr, &wrapped, CKM_SSL3_KEY_AND_MAC_DERIVE,
                                         CKA_DERIVE, static_cast<int>(SSL3_MASTER_SECRET_LENGTH));
  PK11_FreeSymKey(wrapKey);
  return master;
}

// Both pointers are cleared, so it can be called again, as ssl3_ReadCertificateChain does on its
// failure path.
void ssl3_ReleasePeer(sslSecurityInfo* sec) {
  if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
  sec->peerCert = nullptr;
  if (sec->peerKey != nullptr) SECKEY_DestroyPublicKey(sec->peerKey);
  sec->peerKey = nullptr;
}

void ssl3_RecordPeerCert(sslSocket* ss) {
  SSLSessionID* sid = ss->sec->ci.sid;
  if (sid == nullptr || ss->sec->peerCert == nullptr) return;
  if (sid->peerCert != nullptr) CERT_DestroyCertificate(sid->peerCert);
  // The session takes its own reference, so its certificate outlives ssl3_ReleasePeer on the
  // connection.
  sid->peerCert = CERT_DupCertificate(ss->sec->peerCert);
}

void ssl3_StoreSession(sslSocket* ss, ssl3WrappedLength need) {
  SSL3State* ssl3 = ss->ssl3;
  sslSecurityInfo* sec = ss->sec;
  SSLSessionID* sid = sec->ci.sid;
  if (sid == nullptr) return;
  sid->u.ssl3.cipherSuite = ssl3->cipher_suite;
  sid->u.ssl3.compression = static_cast<uint8_t>(ssl3->compression);
  sid->u.ssl3.policy = ssl3->policy;
  // Only a session whose master secret was wrapped goes to the cache, as it could not be resumed
  // without one. A failed wrap is not reported: the connection goes on and just isn't cached.
  const bool wrapped = ssl3_WrapMasterSecret(ssl3->crSpec->master_secret, sid, need, ss->pkcs11PinArg) == SEC_SUCCESS;
  if (wrapped && !ss->noCache && sec->cache != nullptr) sec->cache(sid);
}

void ssl3_HandshakeDone(sslSocket* ss) {
  ss->ssl3->waitState = idle_handshake;
  ss->connected = 1;
  // Called last, so the application's callback already finds the socket connected and the
  // handshake idle.
  if (ss->handshakeCallback != nullptr) ss->handshakeCallback(ss->fd, ss->handshakeCallbackData);
}
