// SSL 2.0 record layer: MAC, senders, the incremental decrypting gatherer
// and the switch to SSL 3.0. Every length read from the wire is checked
// against the record before it is used.
#include "security/lib/ssl/ssl2_records.h"

#include <algorithm>
#include <cstring>

#include "platform/runtime/errors.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// No digest and a digest of length 0 both count as no MAC, so callers can test the size alone.
unsigned int MacSize(const sslSecurityInfo* sec) { return sec->hash != nullptr ? sec->hash->length : 0; }

// Returns -1 for functions with an int result; the bool helpers use it for the error alone and put
// false after the comma.
int Fail(int err) {
  PORT_SetError(err);
  return -1;
}

void PutSequence(unsigned char out[4], PRUint32 seq) {
  out[0] = static_cast<unsigned char>(seq >> 24);
  out[1] = static_cast<unsigned char>(seq >> 16);
  out[2] = static_cast<unsigned char>(seq >> 8);
  out[3] = static_cast<unsigned char>(seq);
}

// Hashes secret, data, padding and sequence number, in that order, which both ends must share.
// begin restarts cx, so one context serves record after record. out must have room for h->length
// bytes.
SECStatus MacWith(const SECHashObject* h, void* cx, unsigned char* out, const unsigned char* secret,
                  unsigned int secretLen, const unsigned char* data, unsigned int dataLen, unsigned int padding,
                  PRUint32 sequence) {
  h->begin(cx);
  if (secretLen > 0) h->update(cx, secret, secretLen);
  if (dataLen > 0) h->update(cx, data, dataLen);
  // The padding is rebuilt from its length instead of being read: 6 means six bytes of value 6,
  // the same bytes SendRecords writes behind the data.
  if (padding > 0) {
    unsigned char pad[256];
    const unsigned int n = std::min(padding, 256u);
    std::memset(pad, static_cast<int>(padding & 0xff), n);
    h->update(cx, pad, n);
  }
  unsigned char seq[4];
  PutSequence(seq, sequence);
  h->update(cx, seq, 4);
  unsigned int outLen = 0;
  return h->end(cx, out, &outLen, h->length);
}

// Sends one formatted record. Returns 1 when the record counts as sent
// (fully, or its tail kept in pendingBuf), 0 when nothing was taken and the
// failure is not would-block (error set), -1 when saving the tail failed.
int SendRecord(sslSocket* ss, const unsigned char* rec, unsigned int len, int flags) {
  if (ss->pendingBuf.length > 0) {
    // Older records still wait: keep the order.
    return ssl_SaveWriteData(ss, &ss->pendingBuf, rec, len) == SEC_SUCCESS ? 1 : -1;
  }
  int rv = ssl_DefSend(ss, rec, static_cast<int>(len), flags);
  // Would-block becomes zero bytes sent, so the whole record goes to pendingBuf and counts as
  // sent. An encrypted record has already moved the cipher on, and encrypting its data again would
  // no longer match what the peer decrypts.
  if (rv < 0) {
    if (PR_GetError() != PR_WOULD_BLOCK_ERROR) return 0;
    rv = 0;
  }
  auto sent = static_cast<unsigned int>(rv);
  if (sent >= len) return 1;
  // Keeps the part the layer below did not take: with 60 of 100 bytes sent, the last 40 wait in
  // pendingBuf.
  return ssl_SaveWriteData(ss, &ss->pendingBuf, rec + sent, len - sent) == SEC_SUCCESS ? 1 : -1;
}

// Encrypts len bytes in place with the write context.
bool EncryptInPlace(sslSecurityInfo* sec, unsigned char* p, unsigned int len) {
  if (len == 0) return true;
  if (sec->enc == nullptr) return Fail(SECERR_LIBRARY_FAILURE), false;
  unsigned int outLen = 0;
  if (sec->enc(sec->writecx, p, &outLen, len, p, len) != SEC_SUCCESS) return false;
  // The header already names the body length, so a cipher that returned more or fewer bytes would
  // put the record out of step with its header.
  if (outLen != len) return Fail(SECERR_LIBRARY_FAILURE), false;
  return true;
}

// The common loop of the three senders. `maxData` data bytes a record;
// `blockSize` 0 for clear records, 1 for stream, else the block size.
int SendRecords(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags, unsigned int maxData,
                unsigned int blockSize) {
  sslSecurityInfo* sec = ss->sec;
  if (len == 0) return 0;
  // Clear records carry no MAC even if a digest is set; macLen 0 also leaves macCx null.
  const unsigned int macLen = blockSize == 0 ? 0 : MacSize(sec);
  // The sender keeps its own digest context: the gatherer's running MAC in
  // sec->hashcx may be half-way through a record read by another thread.
  void* macCx = nullptr;
  if (macLen > 0) {
    macCx = sec->hash->create();
    if (macCx == nullptr) return -1;
  }
  // Destroys the digest context on every way out of the loop. Without a MAC cx is null, and h,
  // which may then be null too, is not touched.
  struct Drop {
    const SECHashObject* h;
    void* cx;
    ~Drop() {
      if (cx != nullptr) h->destroy(cx, PR_TRUE);
    }
  } drop{sec->hash, macCx};
  unsigned int done = 0;
  while (done < len) {
    const unsigned int amount = std::min(len - done, maxData);
    unsigned int body = macLen + amount;
    unsigned int padding = 0;
    // Fills MAC plus data up to whole blocks. With a 16-byte MAC, 10 data bytes and blocks of 8,
    // the body is 26, padding is 6 and the body becomes 32. A body that already fits gets no
    // padding and the 2-byte header.
    if (blockSize > 1 && body % blockSize != 0) padding = blockSize - body % blockSize;
    body += padding;
    const unsigned int hdrLen = padding > 0 ? 3 : 2;
    // If earlier records went out, their byte count is returned instead of the failure, so the
    // caller does not send that data twice.
    if (ssl_GrowBuf(&sec->writeBuf, hdrLen + body) != SEC_SUCCESS) return done > 0 ? static_cast<int>(done) : -1;
    unsigned char* out = sec->writeBuf.data;
    if (padding > 0) {
      out[0] = static_cast<unsigned char>((body >> 8) & 0x3f);
      out[1] = static_cast<unsigned char>(body);
      out[2] = static_cast<unsigned char>(padding);
    } else {
      // The set top bit marks the 2-byte form: a body of 300 (0x012c) gives 0x81 0x2c. The 3-byte
      // form above leaves it clear and has 14 bits for the length.
      out[0] = static_cast<unsigned char>(0x80 | ((body >> 8) & 0x7f));
      out[1] = static_cast<unsigned char>(body);
    }
    unsigned char* bodyp = out + hdrLen;
    // The data goes in behind a gap of macLen bytes, which the MAC fills next.
    std::memcpy(bodyp + macLen, buf + done, amount);
    std::memset(bodyp + macLen + amount, static_cast<int>(padding), padding);
    if (blockSize > 0) {
      // The MAC must come first: it covers the plain data, and EncryptInPlace then overwrites MAC,
      // data and padding together.
      if ((macLen > 0 && MacWith(sec->hash, macCx, bodyp, sec->sendSecret.data, sec->sendSecret.len, bodyp + macLen,
                                 amount, padding, sec->sendSequence) != SEC_SUCCESS) ||
          !EncryptInPlace(sec, bodyp, body)) {
        return done > 0 ? static_cast<int>(done) : -1;
      }
    }
    sec->writeBuf.length = hdrLen + body;
    int rv = SendRecord(ss, out, hdrLen + body, flags);
    sec->writeBuf.length = 0;
    // The record may be partly on the wire with its tail lost, so the call fails even when earlier
    // records went out.
    if (rv < 0) return -1;
    if (rv == 0) return done > 0 ? static_cast<int>(done) : -1;
    // Clear records count too, as the reader counts them in rcvSequence, so both ends agree on the
    // number when MACs begin.
    sec->sendSequence++;
    done += amount;
    if (ss->pendingBuf.length > 0) break;  // the lower layer is full
  }
  return static_cast<int>(done);
}

// Decrypts the received, not yet decrypted bytes of the body in whole
// blocks (all of them when `all`), feeding data and padding to the MAC.
bool DecryptArrived(sslSocket* ss, sslGather* gs, unsigned int received) {
  sslSecurityInfo* sec = ss->sec;
  const unsigned int bs = std::max(1, sec->blockSize);
  // writeOffset marks how much of the body is already decrypted. With 21 bytes received, 8
  // decrypted and blocks of 8, n is 13 and drops to 8; the other 5 wait for the rest of their
  // block.
  unsigned int n = received - gs->writeOffset;
  n -= n % bs;
  if (n == 0) return true;
  unsigned char* p = gs->buf.data + gs->writeOffset;
  unsigned int outLen = 0;
  if (sec->dec == nullptr) return Fail(SECERR_LIBRARY_FAILURE), false;
  if (sec->dec(sec->readcx, p, &outLen, n, p, n) != SEC_SUCCESS) return false;
  if (outLen != n) return Fail(SECERR_LIBRARY_FAILURE), false;
  const unsigned int macLen = MacSize(sec);
  const unsigned int end = gs->writeOffset + n;
  // The received MAC is not part of its own digest. With a 20-byte MAC and blocks of 8, the first
  // 16 bytes are decrypted in GS_MAC; the next block ends at 24, and just bytes 20 to 23 are
  // hashed.
  if (end > macLen && sec->hashcx != nullptr && gs->state != GS_MAC) {
    unsigned int from = std::max(gs->writeOffset, macLen);
    sec->hash->update(sec->hashcx, gs->buf.data + from, end - from);
  }
  gs->readOffset = std::min(end, macLen);
  gs->writeOffset = end;
  return true;
}

// Reads into dst up to `want` bytes; >0 bytes, 0 end of stream, -1 failure.
int Receive(sslSocket* ss, unsigned char* dst, unsigned int want, int flags) {
  return ssl_DefRecv(ss, dst, static_cast<int>(want), flags);
}

// True while this side still waits for the peer's first message, the one point at which the
// gatherer may switch the socket to SSL 3.0.
bool WaitingForHello(const sslSocket* ss) {
  return ss->nextHandshake == ssl2_HandleClientHelloMessage || ss->nextHandshake == ssl2_HandleServerHelloMessage;
}

// The bad-data error of this side.
int BadData(const sslSocket* ss) {
  // A socket without security info is treated as a client.
  return ss->sec != nullptr && ss->sec->isServer ? SSL_ERROR_BAD_CLIENT : SSL_ERROR_BAD_SERVER;
}

}  // namespace

// Works in sec->hashcx, the context the gatherer keeps its running MAC in. A call while a record
// is half read would restart that digest and make the record fail its check.
SECStatus ssl2_CalcMAC(unsigned char* out, sslSecurityInfo* sec, const unsigned char* secret, unsigned int secretLen,
                       const unsigned char* data, unsigned int dataLen, unsigned int padding, PRUint32 sequence) {
  const SECHashObject* h = sec->hash;
  if (h == nullptr || h->length == 0) return SEC_SUCCESS;
  if (sec->hashcx == nullptr) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return SEC_FAILURE;
  }
  return MacWith(h, sec->hashcx, out, secret, secretLen, data, dataLen, padding, sequence);
}

// Block size 0 tells SendRecords to leave out both MAC and encryption.
int ssl2_SendClear(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return SendRecords(ss, buf, len, flags, SSL2_MAX_RECORD_DATA, 0);
}

int ssl2_SendStream(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return SendRecords(ss, buf, len, flags, SSL2_MAX_RECORD_DATA, 1);
}

// At least 2, so that SendRecords takes the padding path. The lower data limit leaves room for the
// MAC within the 14-bit length of a 3-byte header: 16352 + 16 = 16368, below 16383.
int ssl2_SendBlock(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return SendRecords(ss, buf, len, flags, SSL2_MAX_BLOCK_RECORD_DATA,
                     static_cast<unsigned int>(std::max(2, ss->sec->blockSize)));
}

int ssl_SendClear(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return ssl2_SendClear(ss, buf, len, flags);
}

// Turns on decryption for reading and encryption for sending at once, so the ciphers and blockSize
// must be set before. It belongs between records, since the gatherer treats header and body by
// this flag.
void ssl2_ChooseProcs(sslSocket* ss) {
  ss->gather->encrypted = PR_TRUE;
  ss->sec->send = ss->sec->blockSize < 2 ? ssl2_SendStream : ssl2_SendBlock;
}

// Code 1 goes out as {0, 0, 1}. The sender's byte count is folded to 0, so callers need only test
// for a negative result.
int ssl2_SendErrorMessage(sslSocket* ss, int error) {
  const unsigned char msg[3] = {0, static_cast<unsigned char>((error >> 8) & 0xff),
                                static_cast<unsigned char>(error & 0xff)};
  int rv = ss->sec->send(ss, msg, sizeof msg, 0);
  return rv < 0 ? rv : 0;
}

void ssl2_HandleV3Hello(sslSocket* ss) {
  sslGather* gs = ss->gather;
  // hdr keeps the two bytes read; an SSL 3.0 header has five.
  gs->state = GS_HEADER;
  gs->offset = 2;
  gs->remainder = 3;
  gs->recordPadding = 0;
  gs->encrypted = PR_FALSE;
  ss->nextHandshake = nullptr;
  ss->securityHandshake = nullptr;
  ss->version = SSL_LIBRARY_VERSION_3_0;
  if (ss->sec != nullptr) ss->sec->send = ssl3_SendApplicationData;
  if (ss->sec != nullptr && ss->sec->ci.sid != nullptr) ss->sec->ci.sid->version = SSL_LIBRARY_VERSION_3_0;
}

// A state machine that goes header, MAC, data, padding and can stop anywhere. state, offset and
// remainder live in gs, so after would-block the same call resumes where it stopped; the fields
// are reset in GS_INIT alone.
int ssl2_GatherData(sslSocket* ss, sslGather* gs, int flags) {
  sslSecurityInfo* sec = ss->sec;
  if (gs->state == GS_INIT) {
    gs->state = GS_HEADER;
    gs->offset = 0;
    gs->remainder = 2;
    gs->count = 0;
    gs->recordLen = 0;
    gs->recordPadding = 0;
    gs->recordOffset = 0;
    gs->readOffset = 0;
    gs->writeOffset = 0;
    gs->buf.length = 0;
  }
  const unsigned int macLen = gs->encrypted ? MacSize(sec) : 0;
  for (;;) {
    // A part of length zero, such as an absent MAC or an empty body, skips the read and goes
    // straight to its state below.
    if (gs->remainder > 0) {
      unsigned char* dst = gs->state == GS_HEADER ? gs->hdr + gs->offset : gs->buf.data + gs->buf.length;
      int rv = Receive(ss, dst, gs->remainder, flags);
      if (rv == 0) return 0;
      if (rv < 0) return -1;
      auto got = std::min(static_cast<unsigned int>(rv), gs->remainder);
      gs->offset += got;
      gs->remainder -= got;
      if (gs->state != GS_HEADER) gs->buf.length += got;
      // Data is decrypted and hashed as it arrives. MAC and padding bytes wait until their part is
      // complete and are decrypted in the switch.
      if (gs->encrypted && gs->state == GS_DATA && !DecryptArrived(ss, gs, gs->buf.length)) return -1;
      if (gs->remainder > 0) continue;
    }
    switch (gs->state) {
      case GS_HEADER: {
        const unsigned char b0 = gs->hdr[0];
        if (gs->offset == 2) {
          if (b0 == 22) {
            if (ss->enableSSL3 && WaitingForHello(ss)) {
              ssl2_HandleV3Hello(ss);
              return -2;
            }
            // An SSL 3.0 record nobody can take over: refuse it rather
            // than report a switch that did not happen.
            gs->state = GS_INIT;
            return Fail(BadData(ss));
          }
          // Type 21 is an SSL 3.0 alert: the server turned down the client's hello instead of
          // answering it.
          if (b0 == 21 && ss->nextHandshake == ssl2_HandleServerHelloMessage) {
            gs->state = GS_INIT;
            return Fail(SSL_ERROR_NO_CYPHER_OVERLAP);
          }
          // The third byte is still to be read. The loop comes back here with offset 3, which
          // skips the tests on the first two bytes.
          if (b0 < 0x80) {  // a 3-byte header
            gs->remainder = 1;
            continue;
          }
        }
        const bool threeByte = gs->offset == 3;
        const unsigned int padding = threeByte ? gs->hdr[2] : 0;
        const unsigned int high = padding > 0 ? (b0 & 0x3f) : (b0 & 0x7f);
        const unsigned int count = (high << 8) | gs->hdr[1];
        gs->count = count;
        gs->recordPadding = padding;
        gs->buf.length = 0;
        gs->readOffset = 0;
        gs->writeOffset = 0;
        // Room for the whole body, at most 32767 bytes, is made here, so the reads that follow
        // append at buf.length without growing the buffer.
        if (ssl_GrowBuf(&gs->buf, std::max(count, 1u)) != SEC_SUCCESS) return -1;
        if (gs->encrypted) {
          const auto bs = static_cast<unsigned int>(std::max(1, sec->blockSize));
          // The body must be whole blocks holding the MAC and the padding,
          // and the padding shorter than a block.
          if (count % bs != 0 || count < macLen + padding || padding >= bs) {
            // The body is not read, so where the next record starts is
            // unknown.
            gs->state = GS_INIT;
            return ssl_MarkFailed(ss, SSL_ERROR_BAD_BLOCK_PADDING);
          }
          // The check above keeps this from wrapping below zero. A count of 32 with 6 bytes of
          // padding and a 16-byte MAC leaves 10 data bytes.
          gs->recordLen = count - padding - macLen;
          gs->state = GS_MAC;
          gs->offset = 0;
          gs->remainder = macLen;
        } else {
          gs->recordLen = count;
          gs->state = GS_DATA;
          gs->offset = 0;
          gs->remainder = count;
        }
        break;
      }
      case GS_MAC:
        if (!DecryptArrived(ss, gs, gs->buf.length)) return -1;
        if (sec->hash != nullptr && sec->hashcx != nullptr) {
          // The digest has to start with the secret before DecryptArrived feeds it the first data
          // bytes.
          sec->hash->begin(sec->hashcx);
          if (sec->rcvSecret.len > 0) sec->hash->update(sec->hashcx, sec->rcvSecret.data, sec->rcvSecret.len);
        }
        gs->state = GS_DATA;
        gs->offset = 0;
        gs->remainder = gs->count - macLen - gs->recordPadding;
        break;
      case GS_DATA:
        // A clear body is all data, whatever a 3-byte header says.
        if (gs->encrypted && gs->recordPadding > 0) {
          gs->state = GS_PAD;
          gs->offset = 0;
          gs->remainder = gs->recordPadding;
          break;
        }
        [[fallthrough]];
      case GS_PAD: {
        if (gs->encrypted) {
          // Takes in what is left, padding included, since the sender's MAC covers it. The count
          // is whole blocks, so nothing stays undecrypted.
          if (!DecryptArrived(ss, gs, gs->buf.length)) return -1;
          // Moves the end back from the padding to the data: 32 - 6 = 26, so with a 16-byte MAC
          // the data lies in [16, 26).
          gs->writeOffset -= gs->recordPadding;
        } else {
          gs->readOffset = 0;
          gs->writeOffset = gs->count;
        }
        gs->state = GS_INIT;
        gs->recordOffset = macLen;
        if (gs->encrypted && macLen > 0) {
          unsigned char seq[4];
          unsigned char mac[64];
          unsigned int macOut = 0;
          // The sequence number is not sent; each side adds its own count. A record dropped,
          // repeated or reordered therefore gives a different MAC.
          PutSequence(seq, sec->rcvSequence);
          if (sec->hashcx == nullptr) return Fail(SECERR_LIBRARY_FAILURE);
          sec->hash->update(sec->hashcx, seq, 4);
          if (sec->hash->end(sec->hashcx, mac, &macOut, sizeof mac) != SEC_SUCCESS) return -1;
          if (macOut != macLen || !PORT_SameBytes(mac, gs->buf.data, macLen)) {
            // Nothing of a forged record is handed out, nor of any record
            // after it.
            gs->readOffset = gs->writeOffset = 0;
            return ssl_MarkFailed(ss, SSL_ERROR_BAD_MAC_READ);
          }
        }
        // Counts clear records as well, in step with sendSequence on the other side.
        sec->rcvSequence++;
        return 1;
      }
      default:
        gs->state = GS_INIT;
        return Fail(SECERR_LIBRARY_FAILURE);
    }
  }
}

int ssl_GatherRecord(sslSocket* ss, int flags) { return ssl2_GatherData(ss, ss->gather, flags); }

// Drops whatever record state gs held and makes a first try at reading with flags 0. After
// would-block go on with ssl2_GatherBytesMore: ssl2_GatherData would take GS_DATA for the body of
// a record.
int ssl2_StartGatherBytes(sslSocket* ss, sslGather* gs, unsigned int count) {
  gs->state = GS_DATA;
  gs->offset = 0;
  gs->remainder = count;
  gs->count = count;
  gs->buf.length = 0;
  gs->readOffset = 0;
  gs->writeOffset = 0;
  if (ssl_GrowBuf(&gs->buf, std::max(count, 1u)) != SEC_SUCCESS) return -1;
  return ssl2_GatherBytesMore(ss, gs, 0);
}

// Progress stays in gs, so a failed or blocked read loses nothing. A count of 0 returns 1 without
// reading.
int ssl2_GatherBytesMore(sslSocket* ss, sslGather* gs, int flags) {
  while (gs->remainder > 0) {
    int rv = Receive(ss, gs->buf.data + gs->buf.length, gs->remainder, flags);
    if (rv == 0) return 0;
    if (rv < 0) return -1;
    auto got = std::min(static_cast<unsigned int>(rv), gs->remainder);
    gs->buf.length += got;
    gs->offset += got;
    gs->remainder -= got;
  }
  // Back to GS_INIT, so the next ssl2_GatherData expects a record header. The bytes read are in
  // buf.data from readOffset, which is 0, to writeOffset.
  gs->state = GS_INIT;
  gs->writeOffset = gs->count;
  return 1;
}
