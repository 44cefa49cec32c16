// SSL 3.0 records: output (fragments, MAC, zero padding, encryption in
// writeBuf), input (decryption into the gatherer's buffer, padding and MAC
// checks), alerts, change cipher spec, and the record gatherer.
#include <algorithm>
#include <cstring>

#include "platform/runtime/errors.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/ssl/ssl3_handshake.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Passes saved bytes straight to the lower layer. They are already finished records, so sending
// them through the record code again would wrap and encrypt them twice.
int SendPassThrough(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return ssl_DefSend(ss, buf, static_cast<int>(len), flags);
}

bool IsServer(const sslSocket* ss) { return ss->sec != nullptr && ss->sec->isServer; }

// The error names the peer as the culprit: a server reports a bad client, a client a bad server.
int BadDataError(const sslSocket* ss) { return IsServer(ss) ? SSL_ERROR_BAD_CLIENT : SSL_ERROR_BAD_SERVER; }

// The SSL 3.0 MAC of one record: sequence number, type, length, data.
SECStatus ComputeRecordMac(PK11Context* cx, uint64_t seq, int type, const unsigned char* data, unsigned int len,
                           unsigned char* out, unsigned int macSize) {
  // Eight bytes of sequence number, one of type and two of length, all big-endian. Record 1 of
  // type 23 with 300 data bytes gives seven zero bytes, then 01 17 01 2C. The length counts the
  // data alone, without MAC or padding, so sender and receiver must both call this on the bare
  // data.
  unsigned char hdr[11];
  for (int i = 0; i < 8; ++i) hdr[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
  hdr[8] = static_cast<unsigned char>(type);
  hdr[9] = static_cast<unsigned char>(len >> 8);
  hdr[10] = static_cast<unsigned char>(len);
  unsigned int outLen = 0;
  if (PK11_DigestBegin(cx) != SEC_SUCCESS || PK11_DigestOp(cx, hdr, sizeof hdr) != SEC_SUCCESS ||
      PK11_DigestOp(cx, data, len) != SEC_SUCCESS || PK11_DigestFinal(cx, out, &outLen, macSize) != SEC_SUCCESS ||
      outLen != macSize) {
    ssl_MapLowLevelError(SSL_ERROR_MAC_COMPUTATION_FAILURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

void Uncache(sslSocket* ss) {
  sslSecurityInfo* sec = ss->sec;
  // Takes the session out of the cache after a fatal alert in either direction, so that it is not
  // resumed. Without a session or a callback there is nothing to do.
  if (sec != nullptr && sec->ci.sid != nullptr && sec->uncache != nullptr) sec->uncache(sec->ci.sid);
}

// Sends a formatted record, older unsent bytes first; whatever the lower
// layer does not take now waits in pendingBuf. Older bytes and the record
// go out in one send, so that a held record (below) and the one after it
// reach the peer together. With `hold` the record only joins pendingBuf.
SECStatus SendRecord(sslSocket* ss, const unsigned char* rec, unsigned int len, int flags, bool hold = false) {
  if (hold) return ssl_SaveWriteData(ss, &ss->pendingBuf, rec, len);
  if (ss->pendingBuf.length > 0) {
    // The new record has to queue behind the older bytes. Sent directly, it would overtake them
    // and could land in the middle of a record that is half sent.
    if (ssl_SaveWriteData(ss, &ss->pendingBuf, rec, len) != SEC_SUCCESS) return SEC_FAILURE;
    int rv = ssl_SendSavedWriteData(ss, &ss->pendingBuf, SendPassThrough);
    // A lower layer that would block is no failure here: the bytes stay queued and the record
    // counts as sent.
    if (rv < 0 && PR_GetError() != PR_WOULD_BLOCK_ERROR) {
      ssl_MapLowLevelError(SSL_ERROR_SOCKET_WRITE_FAILURE);
      return SEC_FAILURE;
    }
    return SEC_SUCCESS;
  }
  int sent = ssl_DefSend(ss, rec, static_cast<int>(len), flags);
  if (sent < 0) {
    if (PR_GetError() != PR_WOULD_BLOCK_ERROR) {
      ssl_MapLowLevelError(SSL_ERROR_SOCKET_WRITE_FAILURE);
      return SEC_FAILURE;
    }
    // Nothing was taken, so the whole record is saved below.
    sent = 0;
  }
  if (static_cast<unsigned int>(sent) < len) {
    // The peer must get the rest of this very record next. If 100 of 305 bytes went out, the 205
    // from rec + 100 are saved.
    return ssl_SaveWriteData(ss, &ss->pendingBuf, rec + sent, len - static_cast<unsigned int>(sent));
  }
  return SEC_SUCCESS;
}

// The cipher spec a direction left behind is cleared once neither uses it.
void DropSpecIfUnused(SSL3State* ssl3, ssl3CipherSpec* old) {
  // Both directions start on one spec, say A, with B pending. After the first change one direction
  // uses B and the other still needs A, so A stays. After the second change neither uses A, and it
  // is cleared.
  if (old != ssl3->crSpec && old != ssl3->cwSpec) ssl3_DestroyCipherSpec(old);
}

}  // namespace

namespace {

// Formats len bytes as records of `type` under the current write spec and
// sends them (or with `hold` keeps them in pendingBuf for the next send).
SECStatus SendRecords(sslSocket* ss, int type, const unsigned char* buf, unsigned int len, int flags, bool hold) {
  sslSecurityInfo* sec = ss->sec;
  SSL3State* ssl3 = ss->ssl3;
  if (sec == nullptr || ssl3 == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The body runs at least once, so a length of zero still sends one empty record.
  do {
    // A write of 20000 bytes becomes records of 16384 and 3616 bytes, each with its own MAC and
    // sequence number.
    const unsigned int frag = std::min(len, MAX_FRAGMENT_LENGTH);
    ssl3CipherSpec* spec = ssl3->cwSpec;
    // The record is built in place, so the buffer needs room for the header, the fragment, and the
    // MAC and padding added behind it.
    if (ssl_GrowBuf(&sec->writeBuf, frag + SSL3_BUFFER_FUDGE + SSL3_RECORD_HEADER_LENGTH) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
    unsigned char* rec = sec->writeBuf.data;
    unsigned char* body = rec + SSL3_RECORD_HEADER_LENGTH;
    // With a length of zero buf may be null, which memcpy must not be given.
    if (frag > 0) std::memcpy(body, buf, frag);
    unsigned int plainLen = frag;
    const unsigned int macSize = static_cast<unsigned int>(spec->mac_size);
    if (macSize > 0) {
      // A sender uses its own side's MAC context; SSL3_HandleRecord picks the opposite one.
      PK11Context* mac = IsServer(ss) ? spec->server.write_mac_context : spec->client.write_mac_context;
      // The MAC is computed before padding and encryption and covers the plain fragment. It is
      // written directly behind it, so that both are encrypted together.
      if (ComputeRecordMac(mac, spec->write_seq_num, type, body, frag, body + frag, macSize) != SEC_SUCCESS) {
        return SEC_FAILURE;
      }
      plainLen += macSize;
    }
    if (spec->cipher_def->type == type_block) {
      const unsigned int bs = static_cast<unsigned int>(spec->cipher_def->block_size);
      // The last byte holds the padding length and is itself not counted in it, so at least one
      // byte is added. With 8-byte blocks, 31 bytes get pad 0 and grow to 32, while 32 bytes get
      // pad 7 and grow to 40.
      const unsigned int pad = bs - 1 - (plainLen % bs);
      std::memset(body + plainLen, 0, pad);
      body[plainLen + pad] = static_cast<unsigned char>(pad);
      plainLen += pad + 1;
    }
    unsigned int cipherLen = 0;
    // Encrypts in place, input and output being the same bytes. The header in front stays in the
    // clear, so its room is taken off the output limit.
    if (spec->encode(spec->encodeContext, body, &cipherLen, sec->writeBuf.capacity - SSL3_RECORD_HEADER_LENGTH,
                     body, plainLen) != SEC_SUCCESS) {
      ssl_MapLowLevelError(SSL_ERROR_ENCRYPTION_FAILURE);
      return SEC_FAILURE;
    }
    rec[0] = static_cast<unsigned char>(type);
    rec[1] = 3;
    rec[2] = 0;
    // The length covers data, MAC and padding after encryption, so the header can be filled in
    // only now.
    rec[3] = static_cast<unsigned char>(cipherLen >> 8);
    rec[4] = static_cast<unsigned char>(cipherLen);
    if (SendRecord(ss, rec, cipherLen + SSL3_RECORD_HEADER_LENGTH, flags, hold) != SEC_SUCCESS) return SEC_FAILURE;
    // Held and partly sent records count as well, because their bytes are queued and will reach
    // the peer in this order. The number must match the peer's read_seq_num or its MAC check
    // fails.
    ++spec->write_seq_num;
    buf += frag;
    len -= frag;
  } while (len > 0);
  return SEC_SUCCESS;
}

}  // namespace

SECStatus ssl3_SendPlainText(sslSocket* ss, int type, const unsigned char* buf, unsigned int len, int flags) {
  return SendRecords(ss, type, buf, len, flags, false);
}

int ssl3_SendApplicationData(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  if (ssl3_SendPlainText(ss, content_application_data, buf, len, flags) != SEC_SUCCESS) return -1;
  // Reports the full length even when part of the data still waits in pendingBuf, so the caller
  // must not send it again.
  return static_cast<int>(len);
}

SECStatus ssl3_FlushHandshake(sslSocket* ss, int flags) {
  sslBuffer* out = &ss->sec->ci.sendBuf;
  if (out->length == 0) return SEC_SUCCESS;
  SECStatus rv = ssl3_SendPlainText(ss, content_handshake, out->data, out->length, flags);
  // The buffer is emptied whether or not the send worked, so a later flush does not repeat these
  // messages.
  out->length = 0;
  return rv;
}

SECStatus SSL3_SendAlert(sslSocket* ss, int level, int desc) {
  // Done before anything is sent, so the session leaves the cache even if the alert cannot go out.
  if (level == alert_fatal) Uncache(ss);
  // An alert may be due before the SSL 3.0 state exists; a state already there is kept.
  if (ssl3_InitState(ss) != SEC_SUCCESS) return SEC_FAILURE;
  // Handshake messages still buffered go out first, so the peer sees the alert after what came
  // before it.
  if (ssl3_FlushHandshake(ss, 0) != SEC_SUCCESS) return SEC_FAILURE;
  const unsigned char bytes[2] = {static_cast<unsigned char>(level), static_cast<unsigned char>(desc)};
  return ssl3_SendPlainText(ss, content_alert, bytes, 2, 0);
}

SECStatus ssl3_IllegalParameter(sslSocket* ss) {
  SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
  // Set after the alert, since sending can leave an error code of its own. The result is failure
  // in every case, so callers can return it directly.
  PORT_SetError(BadDataError(ss));
  return SEC_FAILURE;
}

SECStatus ssl3_HandshakeFailure(sslSocket* ss) {
  SSL3_SendAlert(ss, alert_fatal, handshake_failure);
  PORT_SetError(BadDataError(ss));
  return SEC_FAILURE;
}

// The handshake messages still buffered and the change of cipher spec are
// held back and leave in one send with the Finished message that always
// follows. Sent one by one, the later small records would wait behind the
// first for the peer's delayed acknowledgement (Nagle's rule), some 40 ms
// per handshake.
SECStatus ssl3_SendChangeCipherSpecs(sslSocket* ss) {
  sslBuffer* out = &ss->sec->ci.sendBuf;
  if (out->length > 0) {
    const SECStatus rv = SendRecords(ss, content_handshake, out->data, out->length, 0, true);
    out->length = 0;
    if (rv != SEC_SUCCESS) return SEC_FAILURE;
  }
  const unsigned char one = 1;
  // This record still goes out under the old spec, as the swap comes after it. Its body is the
  // single byte 1.
  if (SendRecords(ss, content_change_cipher_spec, &one, 1, 0, true) != SEC_SUCCESS) return SEC_FAILURE;
  SSL3State* ssl3 = ss->ssl3;
  // Numbering starts again with the new keys, so the Finished message is record 0. Only the write
  // count is reset, because the read side of the same spec may already be in use.
  ssl3->pwSpec->write_seq_num = 0;
  // From here on every record is built with the new keys, so they must have been derived before
  // this function is called.
  std::swap(ssl3->cwSpec, ssl3->pwSpec);
  ssl3->sentFinished = PR_FALSE;
  DropSpecIfUnused(ssl3, ssl3->pwSpec);
  return SEC_SUCCESS;
}

SECStatus ssl3_HandleChangeCipherSpecs(sslSocket* ss, const unsigned char* data, unsigned int len) {
  SSL3State* ssl3 = ss->ssl3;
  // The handshake code must have set this wait state first. Otherwise a peer could switch keys
  // before they were agreed.
  if (ssl3->waitState != wait_change_cipher) {
    SSL3_SendAlert(ss, alert_fatal, unexpected_message);
    PORT_SetError(SSL_ERROR_RX_UNEXPECTED_CHANGE_CIPHER);
    return SEC_FAILURE;
  }
  if (len != 1 || data[0] != 1) {
    SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
    PORT_SetError(SSL_ERROR_RX_MALFORMED_CHANGE_CIPHER);
    return SEC_FAILURE;
  }
  // The mirror of the sending side: the read count alone restarts, and the write count of the
  // shared spec is left as it is.
  ssl3->prSpec->read_seq_num = 0;
  std::swap(ssl3->crSpec, ssl3->prSpec);
  ssl3->waitState = wait_finished;
  ssl3->gotFinished = PR_FALSE;  // the new read keys are unproven until the peer's Finished
  DropSpecIfUnused(ssl3, ssl3->prSpec);
  return SEC_SUCCESS;
}

SECStatus ssl3_HandleAlert(sslSocket* ss, const unsigned char* data, unsigned int len) {
  if (len != 2) {
    SSL3_SendAlert(ss, alert_fatal, illegal_parameter);
    PORT_SetError(SSL_ERROR_RX_MALFORMED_ALERT);
    return SEC_FAILURE;
  }
  const int level = data[0];
  const int desc = data[1];
  int error;
  switch (desc) {
    case close_notify: error = SSL_ERROR_CLOSE_NOTIFY_ALERT; break;
    case unexpected_message: error = SSL_ERROR_HANDSHAKE_UNEXPECTED_ALERT; break;
    case bad_record_mac: error = SSL_ERROR_BAD_MAC_ALERT; break;
    case decompression_failure: error = SSL_ERROR_DECOMPRESSION_FAILURE_ALERT; break;
    case handshake_failure: error = SSL_ERROR_HANDSHAKE_FAILURE_ALERT; break;
    case no_certificate: error = SSL_ERROR_NO_CERTIFICATE; break;
    case bad_certificate: error = SSL_ERROR_BAD_CERT_ALERT; break;
    case unsupported_certificate: error = SSL_ERROR_UNSUPPORTED_CERT_ALERT; break;
    case certificate_revoked: error = SSL_ERROR_REVOKED_CERT_ALERT; break;
    case certificate_expired: error = SSL_ERROR_EXPIRED_CERT_ALERT; break;
    case certificate_unknown: error = SSL_ERROR_CERTIFICATE_UNKNOWN_ALERT; break;
    case illegal_parameter: error = SSL_ERROR_ILLEGAL_PARAMETER_ALERT; break;
    default: error = SSL_ERROR_RX_UNKNOWN_ALERT; break;
  }
  SSL3State* ssl3 = ss->ssl3;
  if (level == alert_fatal) {
    Uncache(ss);
    // While the client waits for the ServerHello, this alert is the answer to its offer of suites,
    // so it is reported as no common cipher.
    if (ssl3->waitState == wait_server_hello && desc == handshake_failure) error = SSL_ERROR_NO_CYPHER_OVERLAP;
    PORT_SetError(error);
    return SEC_FAILURE;
  }
  // A client without a certificate may say so with this warning instead of a Certificate message.
  // The server forgets any earlier peer certificate and goes on to the key exchange.
  if (desc == no_certificate && ssl3->waitState == wait_client_cert) {
    ssl3_ReleasePeer(ss->sec);
    ssl3->waitState = wait_client_key;
    // A value of 1 demands a certificate in every handshake. From 2 up it is demanded only until
    // the socket is connected, so a renegotiation may go on without one.
    if (ss->requireCertificate == 1 || (ss->requireCertificate >= 2 && !ss->connected)) {
      Uncache(ss);
      SSL3_SendAlert(ss, alert_fatal, bad_certificate);
      ssl_DefShutdown(ss, PR_SHUTDOWN_BOTH);
      // Set last, because the alert and the shutdown before it can change the error code.
      PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
      return SEC_FAILURE;
    }
  }
  // Other warnings, close_notify among them, are ignored, and the error chosen above is dropped.
  return SEC_SUCCESS;
}

int SSL3_HandleRecord(sslSocket* ss, int type, const unsigned char* body, unsigned int len, sslBuffer* plain) {
  SSL3State* ssl3 = ss->ssl3;
  // A null body means that no new record came: the handshake code is called with no new bytes, and
  // its answer is returned.
  if (body == nullptr) return ssl3_HandleHandshake(ss, nullptr, 0);
  // Emptied first, so that a record that fails or is not application data leaves nothing for the
  // reader.
  plain->length = 0;
  ssl3CipherSpec* spec = ssl3->crSpec;
  const unsigned int want = std::max(len, MAX_FRAGMENT_LENGTH + 2048);
  if (plain->capacity < len || plain->capacity < MAX_FRAGMENT_LENGTH) {
    if (ssl_GrowBuf(plain, want) != SEC_SUCCESS) return -1;
  }
  unsigned int outLen = 0;
  if (spec->decode(spec->decodeContext, plain->data, &outLen, plain->capacity, body, len) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_DECRYPTION_FAILURE);
    return -1;
  }
  unsigned char* data = plain->data;
  if (spec->cipher_def->type == type_block) {
    const unsigned int bs = static_cast<unsigned int>(spec->cipher_def->block_size);
    // For an empty result the value bs stands in, which the next check refuses, and no byte before
    // the buffer is read.
    const unsigned int pad = outLen > 0 ? data[outLen - 1] : bs;
    // The padding must be shorter than a block and leave at least one byte. With 8-byte blocks, 32
    // bytes ending in 3 keep 28, while a last byte of 8 is refused.
    if (outLen == 0 || outLen % bs != 0 || pad >= bs || pad + 1 >= outLen) {
      SSL3_SendAlert(ss, alert_fatal, bad_record_mac);
      return ssl_MarkFailed(ss, SSL_ERROR_BAD_BLOCK_PADDING);
    }
    outLen -= pad + 1;
  }
  const unsigned int macSize = static_cast<unsigned int>(spec->mac_size);
  // Checked before the subtraction, which is unsigned and would wrap to a huge length.
  if (outLen < macSize) {
    SSL3_SendAlert(ss, alert_fatal, bad_record_mac);
    return ssl_MarkFailed(ss, SSL_ERROR_BAD_MAC_READ);
  }
  outLen -= macSize;
  if (macSize > 0) {
    // Room for the longer of the two MACs: SHA gives 20 bytes, MD5 gives 16.
    unsigned char mac[20];
    PK11Context* cx = IsServer(ss) ? spec->client.write_mac_context : spec->server.write_mac_context;
    if (ComputeRecordMac(cx, spec->read_seq_num, type, data, outLen, mac, macSize) != SEC_SUCCESS) return -1;
    if (!PORT_SameBytes(mac, data + outLen, macSize)) {
      // Nothing after a forged record can be trusted: the connection ends
      // here (the alert above told the peer).
      SSL3_SendAlert(ss, alert_fatal, bad_record_mac);
      return ssl_MarkFailed(ss, SSL_ERROR_BAD_MAC_READ);
    }
  }
  // Counted only once the MAC is verified, and before the dispatch, since a change of cipher spec
  // can destroy the spec that this pointer refers to.
  ++spec->read_seq_num;
  switch (type) {
    case content_change_cipher_spec:
      return ssl3_HandleChangeCipherSpecs(ss, data, outLen) == SEC_SUCCESS ? 0 : -1;
    case content_alert:
      return ssl3_HandleAlert(ss, data, outLen) == SEC_SUCCESS ? 0 : -1;
    case content_handshake:
      return ssl3_HandleHandshake(ss, data, outLen);
    case content_application_data:
      // Only data authenticated by a verified Finished reaches the reader:
      // before the first handshake's Finished from the peer, and between a
      // change cipher spec and the Finished that proves its keys, the
      // sender is unproven.
      if (!ssl3->peerAuthenticated || !ssl3->gotFinished) {
        SSL3_SendAlert(ss, alert_fatal, unexpected_message);
        PORT_SetError(BadDataError(ss));
        return -1;
      }
      // Only here does the decrypted data become visible; the caller then sets the read and write
      // offsets.
      plain->length = outLen;
      return 0;
    default:
      PORT_SetError(SSL_ERROR_RX_UNKNOWN_RECORD_TYPE);
      return -1;
  }
}

int ssl3_GatherData(sslSocket* ss, sslGather* gs, int flags) {
  // GS_INIT starts a fresh header. A caller that has read part of one sets GS_HEADER, offset and
  // remainder itself: after two bytes, 2 and 3.
  if (gs->state == GS_INIT) {
    gs->state = GS_HEADER;
    gs->offset = 0;
    gs->remainder = SSL3_RECORD_HEADER_LENGTH;
  }
  for (;;) {
    unsigned char* to = gs->state == GS_HEADER ? gs->hdr + gs->offset : gs->inbuf.data + gs->offset;
    int got = ssl_DefRecv(ss, to, static_cast<int>(gs->remainder), flags);
    if (got == 0) return 0;
    // The progress stays in gs, so when a read would block, the next call goes on at the same
    // byte.
    if (got < 0) return -1;
    gs->offset += static_cast<unsigned int>(got);
    gs->remainder -= static_cast<unsigned int>(got);
    if (gs->remainder > 0) continue;
    if (gs->state == GS_HEADER) {
      gs->count = (static_cast<unsigned int>(gs->hdr[3]) << 8) | gs->hdr[4];
      // Checked before the buffer grows, so a length from the peer cannot ask for more memory than
      // a valid record needs.
      if (gs->count > MAX_CIPHER_LENGTH) {
        // The body is not read, so where the next record starts is unknown.
        gs->state = GS_INIT;
        SSL3_SendAlert(ss, alert_fatal, unexpected_message);
        return ssl_MarkFailed(ss, SSL_ERROR_RX_RECORD_TOO_LONG);
      }
      // At least one byte is allocated even for an empty record, because SSL3_HandleRecord takes a
      // null body to mean that no record came.
      if (ssl_GrowBuf(&gs->inbuf, std::max(gs->count, 1u)) != SEC_SUCCESS) return -1;
      gs->state = GS_DATA;
      gs->offset = 0;
      gs->remainder = gs->count;
      // An empty body skips the read: asking for zero bytes would return 0 and look like the end
      // of the stream.
      if (gs->count > 0) continue;
    }
    gs->inbuf.length = gs->count;
    gs->state = GS_INIT;
    return 1;
  }
}

namespace {

// Gathers and handles records until application data waits (1) or, with
// untilIdle, the handshake is idle (1); end of stream 0, failure -1, a
// paused handler's answer.
int GatherLoop(sslSocket* ss, int flags, bool untilIdle) {
  if (ssl3_InitState(ss) != SEC_SUCCESS) return -1;
  sslGather* gs = ss->gather;
  if (gs == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  for (;;) {
    // Tested before each read, so a handshake that is already finished does not wait for a record
    // that may never come.
    if (untilIdle && ss->ssl3->waitState == idle_handshake) return 1;
    int rv = ssl3_GatherData(ss, gs, flags);
    if (rv <= 0) return rv;
    rv = SSL3_HandleRecord(ss, gs->hdr[0], gs->inbuf.data, gs->count, &gs->buf);
    if (rv != 0) return rv;
    // An empty application record is passed over and the loop goes on, since returning 1 promises
    // the reader data.
    if (gs->hdr[0] == content_application_data && gs->buf.length > 0) {
      gs->readOffset = 0;
      gs->writeOffset = gs->buf.length;
      return 1;
    }
  }
}

}  // namespace

int ssl3_GatherRecord(sslSocket* ss, int flags) { return GatherLoop(ss, flags, false); }
int ssl3_GatherHandshake(sslSocket* ss, int flags) { return GatherLoop(ss, flags, true); }
int ssl3_GatherAppDataRecord(sslSocket* ss, int flags) { return ssl3_GatherRecord(ss, flags); }
int ssl3_GatherCompleteHandshake(sslSocket* ss, int flags) { return ssl3_GatherHandshake(ss, flags); }
int ssl3_SendCloseNotify(sslSocket* ss) {
  // Sent as a warning, so unlike a fatal alert it leaves the session in the cache for resumption.
  return SSL3_SendAlert(ss, alert_warning, close_notify) == SEC_SUCCESS ? 0 : -1;
}
