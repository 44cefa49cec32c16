// SSL 2.0 handshake messages: bounds-checked views into a record.
#include "security/lib/ssl/ssl2_messages.h"

#include <cstring>

#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl2_keys.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// Reads a big-endian 16-bit field: bytes 01 2C give 256 + 44 = 300. The caller must have checked
// that two bytes are there.
unsigned int U16(const unsigned char* p) { return (static_cast<unsigned int>(p[0]) << 8) | p[1]; }

bool Refuse(int err) {
  PORT_SetError(err);
  return false;
}

// Takes n bytes at *at when they lie within len.
bool Take(const unsigned char* msg, unsigned int len, unsigned int* at, unsigned int n, ssl2Span* span) {
  // Needs *at <= len, or the unsigned subtraction would wrap. Comparing n with what remains,
  // rather than *at + n with len, keeps the sum from overflowing. On refusal *at and the span stay
  // unchanged.
  if (n > len - *at) return false;
  span->data = msg + *at;
  span->len = n;
  *at += n;
  return true;
}

// Both ends are inclusive.
bool Within(unsigned int n, unsigned int lo, unsigned int hi) { return n >= lo && n <= hi; }

}  // namespace

// The spans in out point into msg and copy nothing, so they last only as long as the record
// buffer. Fields may already be written when a parser refuses, so out counts only when it returns
// true.
bool ssl2_ParseClientHello(const unsigned char* msg, unsigned int len, ssl2ClientHello* out) {
  constexpr int kBad = SSL_ERROR_BAD_CLIENT;
  if (len < 9 || msg[0] != SSL_MT_CLIENT_HELLO) return Refuse(kBad);
  out->version = U16(msg + 1);
  const unsigned int csLen = U16(msg + 3), sidLen = U16(msg + 5), chLen = U16(msg + 7);
  // The parts must fill the message exactly: with 6 bytes of specs, no session ID and a 16-byte
  // challenge, len has to be 9 + 6 + 0 + 16 = 31.
  if (9ul + csLen + sidLen + chLen != len) return Refuse(kBad);
  if (csLen % SSL_CIPHER_SPEC_BYTES != 0) return Refuse(kBad);
  if (sidLen != 0 && sidLen != 16) return Refuse(kBad);
  if (!Within(chLen, SSL2_CHALLENGE_MIN, SSL2_CHALLENGE_MAX)) return Refuse(kBad);
  unsigned int at = 9;
  // The results need no check, because the exact-length test above already proved that all three
  // parts fit.
  Take(msg, len, &at, csLen, &out->cipherSpecs);
  Take(msg, len, &at, sidLen, &out->sessionID);
  Take(msg, len, &at, chLen, &out->challenge);
  return true;
}

bool ssl2_ParseServerHello(const unsigned char* msg, unsigned int len, ssl2ServerHello* out) {
  constexpr int kBad = SSL_ERROR_BAD_SERVER;
  if (len < 11 || msg[0] != SSL_MT_SERVER_HELLO) return Refuse(kBad);
  // Any non-zero byte counts as a session hit.
  out->sessionIDHit = msg[1] != 0;
  out->certType = msg[2];
  out->version = U16(msg + 3);
  const unsigned int certLen = U16(msg + 5), csLen = U16(msg + 7), cidLen = U16(msg + 9);
  if (csLen % SSL_CIPHER_SPEC_BYTES != 0) return Refuse(kBad);
  if (!Within(cidLen, SSL2_CONNECTION_ID_MIN, SSL2_CONNECTION_ID_MAX)) return Refuse(kBad);
  unsigned int at = 11;
  // Unlike in the client hello, no total was compared beforehand, so each Take does its own bounds
  // check. The calls must stay in wire order because they share the offset.
  if (!Take(msg, len, &at, certLen, &out->certificate) || !Take(msg, len, &at, csLen, &out->cipherSpecs) ||
      !Take(msg, len, &at, cidLen, &out->connectionID)) {
    return Refuse(kBad);
  }
  return true;
}

bool ssl2_ParseClientMasterKey(const unsigned char* msg, unsigned int len, ssl2ClientMasterKey* out) {
  constexpr int kBad = SSL_ERROR_BAD_CLIENT;
  if (len < 10 || msg[0] != SSL_MT_CLIENT_MASTER_KEY) return Refuse(kBad);
  out->kind = msg[1];
  out->keyBits = static_cast<int>(U16(msg + 2));
  const unsigned int clearLen = U16(msg + 4), encLen = U16(msg + 6), argLen = U16(msg + 8);
  unsigned int at = 10;
  if (!Take(msg, len, &at, clearLen, &out->clearKey) || !Take(msg, len, &at, encLen, &out->encryptedKey) ||
      !Take(msg, len, &at, argLen, &out->keyArg)) {
    return Refuse(kBad);
  }
  // The kind is checked before it indexes ssl_Specs. Bits are rounded up to bytes with a limit of
  // 64: 512 bits pass, while 513 need 65 bytes and are refused.
  if (!ssl2_KindImplemented(out->kind) || (out->keyBits + 7) / 8 > 64) return Refuse(kBad);
  const ssl2Spec& spec = ssl_Specs[out->kind];
  // The clear part of the key and the key argument must have the exact lengths the kind
  // prescribes; a kind without an IV therefore takes an empty argument.
  if (clearLen != static_cast<unsigned int>(spec.pubLen) || argLen != static_cast<unsigned int>(spec.ivLen)) {
    return Refuse(kBad);
  }
  return true;
}

bool ssl2_ParseRequestCertificate(const unsigned char* msg, unsigned int len, ssl2RequestCertificate* out) {
  // The length test comes first so that len - 2 cannot wrap. The challenge has no length field of
  // its own: it is whatever follows the two leading bytes.
  if (len < 2 || msg[0] != SSL_MT_REQUEST_CERTIFICATE ||
      !Within(len - 2, SSL2_CHALLENGE_MIN, SSL2_CHALLENGE_MAX)) {
    return Refuse(SSL_ERROR_BAD_SERVER);
  }
  out->authType = msg[1];
  out->challenge = ssl2Span{msg + 2, len - 2};
  return true;
}

bool ssl2_ParseClientCertificate(const unsigned char* msg, unsigned int len, ssl2ClientCertificate* out) {
  constexpr int kBad = SSL_ERROR_BAD_CLIENT;
  if (len < 6 || msg[0] != SSL_MT_CLIENT_CERTIFICATE) return Refuse(kBad);
  out->certType = msg[1];
  const unsigned int certLen = U16(msg + 2), respLen = U16(msg + 4);
  unsigned int at = 6;
  if (!Take(msg, len, &at, certLen, &out->certificate) || !Take(msg, len, &at, respLen, &out->response)) {
    return Refuse(kBad);
  }
  return true;
}

// Returns -1 for anything but a three-byte error message. Real codes lie between 0 and 65535, so
// the two cannot be confused.
int ssl2_ErrorCode(const unsigned char* msg, unsigned int len) {
  if (len != 3 || msg[0] != SSL_MT_ERROR) return -1;
  return static_cast<int>(U16(msg + 1));
}

// Writes the message from the start of buf, replacing its contents. Arguments are checked before
// the buffer is touched.
SECStatus ssl2_FormatClientHello(sslBuffer* buf, bool announceSsl3, const unsigned char* specs, unsigned int specsLen,
                                 const unsigned char* sessionID, unsigned int sessionIDLen,
                                 const unsigned char* challenge, unsigned int challengeLen) {
  // The TLS signalling suite 0x00FF, written as a three-byte SSL 2.0 spec with a leading zero.
  static const unsigned char kRenegotiationSignal[SSL_CIPHER_SPEC_BYTES] = {0x00, 0x00, 0xFF};
  // The secure-renegotiation signal, unless a test plays an old client.
  const bool signal = announceSsl3 && !ssl3_testClientSendsNoRenegotiationSignal.load(std::memory_order_relaxed);
  // The signal counts as part of the cipher list: two specs plus the signal give 9 bytes, and with
  // no session ID and a 16-byte challenge the total is 34.
  const unsigned int listLen = specsLen + (signal ? SSL_CIPHER_SPEC_BYTES : 0);
  if (specsLen % SSL_CIPHER_SPEC_BYTES != 0 || (sessionIDLen != 0 && sessionIDLen != 16) ||
      !Within(challengeLen, SSL2_CHALLENGE_MIN, SSL2_CHALLENGE_MAX) || listLen > 0x7000) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const unsigned int total = 9 + listLen + sessionIDLen + challengeLen;
  if (ssl_GrowBuf(buf, total) != SEC_SUCCESS) return SEC_FAILURE;
  // Taken after the growth, which may move the data.
  unsigned char* p = buf->data;
  const unsigned int version = announceSsl3 ? 0x0300 : 0x0002;
  const unsigned int fields[4] = {version, listLen, sessionIDLen, challengeLen};
  *p++ = SSL_MT_CLIENT_HELLO;
  // Each field goes out high byte first, in the order ssl2_ParseClientHello reads them.
  for (unsigned int f : fields) {
    *p++ = static_cast<unsigned char>(f >> 8);
    *p++ = static_cast<unsigned char>(f);
  }
  // The empty case skips the copy, so specs may be null when specsLen is 0; the same holds for the
  // session ID below.
  if (specsLen > 0) std::memcpy(p, specs, specsLen);
  p += specsLen;
  if (signal) {
    std::memcpy(p, kRenegotiationSignal, SSL_CIPHER_SPEC_BYTES);
    p += SSL_CIPHER_SPEC_BYTES;
  }
  if (sessionIDLen > 0) std::memcpy(p, sessionID, sessionIDLen);
  p += sessionIDLen;
  std::memcpy(p, challenge, challengeLen);
  buf->length = total;
  return SEC_SUCCESS;
}
