// Per-connection security information, the engine's byte buffers, the
// handshake driver, the secure operations of the socket tables and the
// public calls that control or observe a handshake.
#include <algorithm>
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/memory.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Consecutive "run again" answers from one step, with nothing else changed,
// after which the driver treats the step as waiting and ends with
// would-block instead of spinning.
constexpr int kMaxStepRepeats = 16;

// Steps and gather calls say "not yet" with -2, while callers of the socket operations expect -1
// with this error set. This makes the translation in one place.
int WouldBlock() {
  PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
  return -1;
}

// Saved bytes are already formatted records, so they go straight down. Sending them through
// sec->send would wrap them a second time.
int SendPassThrough(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags) {
  return ssl_DefSend(ss, buf, static_cast<int>(len), flags);
}

// Checks the same three slots that ssl_ReadHandshake empties. While one is set, a read or write
// must run the driver before it touches application data.
bool HandshakePending(const sslSocket* ss) {
  return ss->handshake != nullptr || ss->nextHandshake != nullptr || ss->securityHandshake != nullptr;
}

sslHandshakeFunc FirstStep(sslSocket* ss, bool asServer) {
  return asServer ? ssl_BeginServerHandshake : ssl_BeginClientHandshake;
}

}  // namespace

// --- Buffers -----------------------------------------------------------------------

SECStatus ssl_GrowBuf(sslBuffer* b, unsigned int newLen) {
  // Buffers never shrink here. Growth allocates anew and wipes the old block over its whole
  // capacity, so no copy of its contents stays behind in freed memory. If the allocation fails,
  // the buffer is unchanged.
  if (newLen <= b->capacity) return SEC_SUCCESS;
  auto* data = static_cast<unsigned char*>(PORT_Alloc(newLen));
  if (data == nullptr) return SEC_FAILURE;
  if (b->data != nullptr) {
    std::memcpy(data, b->data, b->length);
    PORT_ZFree(b->data, b->capacity);
  }
  b->data = data;
  b->capacity = newLen;
  return SEC_SUCCESS;
}

SECStatus ssl_SaveWriteData(sslSocket*, sslBuffer* buf, const void* data, unsigned int len) {
  // Keeps the sum from wrapping. With 4294967290 bytes held and 10 more, only 5 fit; the wrapped
  // total of 4 would pass ssl_GrowBuf and the copy would run past the end.
  if (len > ~0u - buf->length) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (ssl_GrowBuf(buf, buf->length + len) != SEC_SUCCESS) return SEC_FAILURE;
  if (len > 0) std::memcpy(buf->data + buf->length, data, len);
  buf->length += len;
  return SEC_SUCCESS;
}

// A positive result does not mean the buffer is empty, so callers look at buf->length too. If 30
// of 100 bytes go out, the other 70 move to the front for the next try; memmove is needed because
// the ranges can overlap. A failed send keeps everything.
int ssl_SendSavedWriteData(sslSocket* ss, sslBuffer* buf, sslSendFunc send) {
  if (buf->length == 0) return 0;
  int rv = send(ss, buf->data, buf->length, 0);
  if (rv < 0) return rv;
  unsigned int sent = std::min(static_cast<unsigned int>(rv), buf->length);
  if (sent < buf->length) std::memmove(buf->data, buf->data + sent, buf->length - sent);
  buf->length -= sent;
  return rv;
}

void ssl_FreeBuf(sslBuffer* b) {
  if (b->data != nullptr) PORT_ZFree(b->data, b->capacity);
  *b = sslBuffer{};
}

// Zeroed memory gives both inner buffers a null pointer and no capacity, which ssl_GrowBuf and
// ssl_FreeBuf accept as empty.
sslGather* ssl_NewGather() { return static_cast<sslGather*>(PORT_ZAlloc(sizeof(sslGather))); }

void ssl_DestroyGather(sslGather* gs) {
  if (gs == nullptr) return;
  ssl_FreeBuf(&gs->buf);
  ssl_FreeBuf(&gs->inbuf);
  PORT_ZFree(gs, sizeof(*gs));
}

// --- Security information -----------------------------------------------------------

SECStatus ssl_CreateSecurityInfo(sslSocket* ss) {
  // Calling this again is harmless: existing information is kept as it is.
  if (ss->sec != nullptr) return SEC_SUCCESS;
  auto* sec = static_cast<sslSecurityInfo*>(PORT_ZAlloc(sizeof(sslSecurityInfo)));
  if (sec == nullptr) return SEC_FAILURE;
  // Remembers whether the gather was made here. On failure only a new one is undone; one the
  // socket already had stays with its data.
  bool newGather = false;
  if (ss->gather == nullptr) {
    ss->gather = ssl_NewGather();
    newGather = ss->gather != nullptr;
  }
  if (ss->gather == nullptr || ssl_GrowBuf(&sec->writeBuf, 4096) != SEC_SUCCESS ||
      ssl_GrowBuf(&ss->gather->buf, 4096) != SEC_SUCCESS) {
    if (newGather) {
      ssl_DestroyGather(ss->gather);
      ss->gather = nullptr;
    }
    ssl_FreeBuf(&sec->writeBuf);
    PORT_ZFree(sec, sizeof(*sec));
    return SEC_FAILURE;
  }
  // Until a handshake installs something else, data is sent in the clear. A block size of 1 with
  // shift 0 (1 << 0) means no rounding to cipher blocks.
  sec->send = ssl_SendClear;
  sec->blockSize = 1;
  sec->blockShift = 0;
  // Attached only when complete, so a failure above leaves ss->sec null and a later call can try
  // again.
  ss->sec = sec;
  return SEC_SUCCESS;
}

SECStatus ssl_CopySecurityInfo(sslSocket* ss, sslSocket* os) {
  // os must already have its security information. The URL, peer key, connect information and
  // write buffer are not carried over, so ss needs its own where they matter.
  if (ssl_CreateSecurityInfo(ss) != SEC_SUCCESS) return SEC_FAILURE;
  sslSecurityInfo* sec = ss->sec;
  const sslSecurityInfo* from = os->sec;
  sec->send = from->send;
  sec->isServer = from->isServer;
  sec->sendSequence = from->sendSequence;
  sec->rcvSequence = from->rcvSequence;
  if (from->hash != nullptr && from->hashcx != nullptr) {
    sec->hash = from->hash;
    // Cloned rather than shared, since ssl_DestroySecurityInfo destroys the hash context of each
    // socket. The two running states then also advance separately.
    sec->hashcx = from->hash->clone(from->hashcx);
    if (sec->hashcx == nullptr) return SEC_FAILURE;
  }
  if (SECITEM_CopyItem(nullptr, &sec->sendSecret, &from->sendSecret) != SEC_SUCCESS ||
      SECITEM_CopyItem(nullptr, &sec->rcvSecret, &from->rcvSecret) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  sec->cipherType = from->cipherType;
  sec->keyBits = from->keyBits;
  sec->secretKeyBits = from->secretKeyBits;
  if (from->peerCert != nullptr) sec->peerCert = CERT_DupCertificate(from->peerCert);
  // The contexts stay owned by the model: no destroy procedure here.
  sec->readcx = from->readcx;
  sec->writecx = from->writecx;
  sec->enc = from->enc;
  sec->dec = from->dec;
  sec->destroy = nullptr;
  sec->blockShift = from->blockShift;
  sec->blockSize = from->blockSize;
  sec->cache = from->cache;
  sec->uncache = from->uncache;
  return SEC_SUCCESS;
}

// Frees what sec owns and then sec itself. The caller must clear its own pointer, as
// SSL_ResetHandshake does.
void ssl_DestroySecurityInfo(sslSecurityInfo* sec) {
  if (sec == nullptr) return;
  if (sec->hash != nullptr && sec->hashcx != nullptr) sec->hash->destroy(sec->hashcx, PR_TRUE);
  SECITEM_ZfreeItem(&sec->sendSecret, PR_FALSE);
  SECITEM_ZfreeItem(&sec->rcvSecret, PR_FALSE);
  // A null destroy procedure marks borrowed cipher contexts, as set by ssl_CopySecurityInfo, and
  // these are left alone.
  if (sec->destroy != nullptr) {
    if (sec->readcx != nullptr) sec->destroy(sec->readcx, PR_TRUE);
    // One context may serve both directions; the comparison keeps it from being destroyed twice.
    if (sec->writecx != nullptr && sec->writecx != sec->readcx) sec->destroy(sec->writecx, PR_TRUE);
  }
  ssl_FreeBuf(&sec->writeBuf);
  if (sec->peerCert != nullptr) CERT_DestroyCertificate(sec->peerCert);
  if (sec->peerKey != nullptr) SECKEY_DestroyPublicKey(sec->peerKey);
  ssl_DestroyConnectInfo(&sec->ci);
  // Released with PR_Free because SSL_SetURL allocates it with PR_Malloc.
  PR_Free(sec->url);
  PORT_ZFree(sec, sizeof(*sec));
}

// --- Driver ---------------------------------------------------------------------------

int ssl_ReadHandshake(sslSocket* ss) {
  // Runs steps until all three slots are empty. The current step comes from handshake, refilled
  // first from nextHandshake and then from securityHandshake. A step has to clear or replace
  // ss->handshake itself when it is done, or it is run again. On failure or would-block the slots
  // stay as the step left them, so a later call picks up there.
  int rv = 0;
  sslHandshakeFunc last = nullptr;
  int repeats = 0;
  for (;;) {
    if (ss->handshake == nullptr) {
      ss->handshake = ss->nextHandshake;
      ss->nextHandshake = nullptr;
    }
    if (ss->handshake == nullptr) {
      ss->handshake = ss->securityHandshake;
      ss->securityHandshake = nullptr;
    }
    if (ss->handshake == nullptr) break;
    // A step waiting for an application's answer stays armed.
    if (ss->handshakePaused) return WouldBlock();
    // Kept in a local because the step may change ss->handshake, and the test for repeats needs to
    // know which one ran.
    sslHandshakeFunc step = ss->handshake;
    rv = step(ss);
    // -2 asks to be run again; other negative results are failures, with the error left as the
    // step set it.
    if (rv < 0 && rv != -2) return -1;
    if (rv == -2) {
      if (ss->handshakePaused) return WouldBlock();
      // Counts only when the same step ran before and is still armed, so progress to another step
      // starts over. A newly reached step that keeps answering -2 gives 0 the first time and 16 on
      // its 17th run, which ends the call.
      repeats = (step == last && ss->handshake == step) ? repeats + 1 : 0;
      if (repeats >= kMaxStepRepeats) return WouldBlock();
    } else {
      repeats = 0;
    }
    last = step;
  }
  // The handshake is complete.
  if (ss->gather != nullptr) ss->gather->state = GS_INIT;
  if (ss->sec != nullptr && ss->handshakeCallback != nullptr && !ss->connected &&
      (ss->ssl3 == nullptr || ss->version == 2)) {
    // SSL 3.0 reports its completion itself. A client that offered SSL 3.0
    // has its SSL 3.0 state from the first hello, yet an SSL 2.0 answer
    // completes here.
    ss->handshakeCallback(ss->fd, ss->handshakeCallbackData);
  }
  ss->connected = 1;
  // What is left in the gather buffer belongs to the handshake. Emptying the window keeps
  // ssl_SecureRecv from handing it out as application data.
  if (ss->gather != nullptr) {
    ss->gather->readOffset = 0;
    ss->gather->writeOffset = 0;
  }
  // The last step asked to run again yet left nothing armed. The caller gets would-block, and its
  // next call finds no handshake pending.
  if (rv == -2) return WouldBlock();
  return rv;
}

int ssl_WriteHandshake(sslSocket* ss) { return ssl_ReadHandshake(ss); }

// Meant to be returned from a step: the -2 reaches the driver, which sees the flag and ends with
// would-block instead of counting a repeat.
int ssl_PauseHandshake(sslSocket* ss) {
  ss->handshakePaused = PR_TRUE;
  return -2;
}

// Only clears the flag. The waiting step runs when a later call drives the handshake.
void ssl_ResumeHandshake(sslSocket* ss) { ss->handshakePaused = PR_FALSE; }

// --- Secure operations ---------------------------------------------------------------------

int ssl_SecureConnect(sslSocket* ss, const PRNetAddr* addr) {
  PRFileDesc* lower = ss->fd->lower;
  PRStatus status = lower->methods->connect(lower, addr, ss->timeout);
  if (status != PR_SUCCESS) {
    PRErrorCode err = PR_GetError();
    // A connect still in progress, or already made, arms the handshake as well. The call still
    // returns -1 with that error, so a non-blocking caller knows to wait.
    if (err != PR_IN_PROGRESS_ERROR && err != PR_IS_CONNECTED_ERROR) return -1;
  }
  // The handshake runs on the first read or write.
  ss->securityHandshake = FirstStep(ss, ss->handshakeAsServer != 0);
  return status == PR_SUCCESS ? 0 : -1;
}

int ssl_SecureSocksConnect(sslSocket* ss, const PRNetAddr* addr) {
  int rv = ssl_SocksConnect(ss, addr);
  if (rv < 0) return rv;
  ss->securityHandshake = FirstStep(ss, ss->handshakeAsServer != 0);
  return 0;
}

PRFileDesc* ssl_SecureSocksAccept(sslSocket*, PRNetAddr*) {
  PR_SetError(PR_NOT_IMPLEMENTED_ERROR, 0);
  return nullptr;
}

int ssl_SecureClose(sslSocket* ss) {
  // A failed socket sends nothing more, a close_notify included.
  if (ss->version == 0x0300 && ss->ssl3 != nullptr && ss->failedError == 0) ssl3_SendCloseNotify(ss);
  return ssl_DefClose(ss);
}

int ssl_SecureRecv(sslSocket* ss, unsigned char* buf, int len, int flags) {
  if (ssl_HasFailed(ss)) return -1;
  // Older output goes first, since the peer may need it before it answers. If it would block,
  // reading can still go on; any other failure ends the call.
  if (ss->pendingBuf.length > 0) {
    int rv = ssl_SendSavedWriteData(ss, &ss->pendingBuf, SendPassThrough);
    if (rv < 0 && PR_GetError() != PR_WOULD_BLOCK_ERROR) return -1;
  }
  if (HandshakePending(ss)) {
    int rv = ssl_ReadHandshake(ss);
    if (rv < 0) return rv;
  }
  // Tested after the handshake, so a read of zero bytes can be used to drive one.
  if (len == 0) return 0;
  if (len < 0 || buf == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  sslGather* gs = ss->gather;
  if (gs == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  // A new record is fetched only when the last one is used up. Reading 300 bytes at a time from a
  // 1000-byte record gives 300, 300, 300 and 100, and a single call never joins two records.
  if (gs->writeOffset <= gs->readOffset) {
    int rv = ss->version == 0x0300 ? ssl3_GatherAppDataRecord(ss, 0) : ssl_GatherRecord(ss, 0);
    if (rv == 0) return 0;
    // -2 and would-block fall through, because the window decides: if it is still empty, the
    // caller gets would-block.
    if (rv < 0 && rv != -2 && PR_GetError() != PR_WOULD_BLOCK_ERROR) return rv;
    if (gs->writeOffset <= gs->readOffset) return WouldBlock();
  }
  unsigned int available = gs->writeOffset - gs->readOffset;
  unsigned int n = std::min(static_cast<unsigned int>(len), available);
  std::memcpy(buf, gs->buf.data + gs->readOffset, n);
  gs->readOffset += n;
  return static_cast<int>(n);
}

int ssl_SecureRead(sslSocket* ss, unsigned char* buf, int len) { return ssl_SecureRecv(ss, buf, len, 0); }

int ssl_SecureSend(sslSocket* ss, const unsigned char* buf, int len, int flags) {
  if (ssl_HasFailed(ss)) return -1;
  if (ss->pendingBuf.length > 0) {
    // Stricter than the read side: would-block ends the call here too, since new data must not
    // overtake the records already waiting.
    int rv = ssl_SendSavedWriteData(ss, &ss->pendingBuf, SendPassThrough);
    if (rv < 0) return rv;
    // Nothing new is formatted while older records wait.
    if (ss->pendingBuf.length > 0) return WouldBlock();
  }
  if (HandshakePending(ss)) {
    int rv = ssl_WriteHandshake(ss);
    if (rv < 0) return rv;
  }
  if (len == 0) return 0;
  if (len < 0 || buf == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  if (ss->sec == nullptr) {
    // A reset that could not make fresh security information leaves the
    // socket unable to send.
    PORT_SetError(SECERR_NO_MEMORY);
    return -1;
  }
  // The current send procedure decides how data is framed: ssl_SendClear at first, another once
  // one is installed.
  return ss->sec->send(ss, buf, static_cast<unsigned int>(len), flags);
}

int ssl_SecureWrite(sslSocket* ss, const unsigned char* buf, int len) { return ssl_SecureSend(ss, buf, len, 0); }

// --- Handshake control -----------------------------------------------------------------------

namespace {

// Sets the error for its callers, which then just return -1.
sslSocket* Find(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
  return ss;
}

}  // namespace

int SSL_ResetHandshake(PRFileDesc* fd, PRBool asServer) {
  sslSocket* ss = Find(fd);
  if (ss == nullptr) return -1;
  if (!ss->useSecurity) return 0;
  // Disarms whatever was in progress and arms the first step for the given role. Nothing is sent
  // until a later call drives the handshake. Bytes received but not yet read are dropped with the
  // gather offsets.
  ss->connected = 0;
  ss->handshakePaused = PR_FALSE;
  ss->handshake = FirstStep(ss, asServer != PR_FALSE);
  ss->nextHandshake = nullptr;
  ss->securityHandshake = nullptr;
  if (ss->gather != nullptr) {
    ss->gather->state = GS_INIT;
    ss->gather->readOffset = 0;
    ss->gather->writeOffset = 0;
  }
  ssl_DestroySecurityInfo(ss->sec);
  // Must be cleared before the next call, which returns early when sec is set and would keep the
  // freed block. The URL went with the old information, so a client has to call SSL_SetURL again.
  ss->sec = nullptr;
  return ssl_CreateSecurityInfo(ss) == SEC_SUCCESS ? 0 : -1;
}

int SSL_RedoHandshake(PRFileDesc* fd) {
  sslSocket* ss = Find(fd);
  if (ss == nullptr) return -1;
  if (!ss->useSecurity) return 0;
  if (ssl_HasFailed(ss)) return -1;
  // SSL 2.0 has no way to negotiate again on an open connection.
  if (ss->version == 2) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -1;
  }
  return ssl3_RedoHandshake(ss);
}

int SSL_ForceHandshake(PRFileDesc* fd) {
  sslSocket* ss = Find(fd);
  if (ss == nullptr) return -1;
  if (!ss->useSecurity) return 0;
  if (ssl_HasFailed(ss)) return -1;
  // The stored time-out counts from this call, for the whole handshake.
  sslCallClock clock(ss, ss->timeout);
  int rv;
  if (ss->version == 0x0300) {
    rv = ssl3_GatherCompleteHandshake(ss, 0);
    // A gather result of 0 means the peer closed. It becomes an error here, because 0 from this
    // function means the handshake succeeded.
    if (rv == 0) {
      PR_SetError(PR_END_OF_FILE_ERROR, 0);
      return -1;
    }
    if (rv == -2) return WouldBlock();
  } else {
    rv = ssl_ReadHandshake(ss);
  }
  // Positive step results become 0, so callers see just success or -1.
  return rv > 0 ? 0 : rv;
}

int SSL_HandshakeCallback(PRFileDesc* fd, SSLHandshakeCallbackFn cb, void* client_data) {
  sslSocket* ss = Find(fd);
  if (ss == nullptr) return -1;
  if (!ss->useSecurity) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -1;
  }
  // ssl_ReadHandshake calls it only while connected is still 0, and skips it when cb is null.
  ss->handshakeCallback = cb;
  ss->handshakeCallbackData = client_data;
  return 0;
}

int SSL_SetURL(PRFileDesc* fd, const char* url) {
  sslSocket* ss = Find(fd);
  if (ss == nullptr) return -1;
  // Without security information there is nowhere to keep the name: the call succeeds but stores
  // nothing.
  if (ss->sec == nullptr) return 0;
  char* copy = nullptr;
  if (url != nullptr) {
    size_t n = std::strlen(url) + 1;
    copy = static_cast<char*>(PR_Malloc(n));
    if (copy == nullptr) return -1;
    std::memcpy(copy, url, n);
  }
  // The old name is freed only after the copy is made, so running out of memory keeps it. A null
  // url leaves none, and SSL_AuthCertificate then refuses the server's certificate.
  PR_Free(ss->sec->url);
  ss->sec->url = copy;
  return 0;
}

// Counts bytes already taken off the network but not yet read. Polling the descriptor alone can
// miss them, so a caller should ask here before it waits.
int SSL_DataPending(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr || !ss->useSecurity || ss->gather == nullptr) return 0;
  const sslGather* gs = ss->gather;
  return gs->writeOffset > gs->readOffset ? static_cast<int>(gs->writeOffset - gs->readOffset) : 0;
}

int SSL_InvalidateSession(PRFileDesc* fd) {
  sslSocket* ss = Find(fd);
  // Fails until there is both a session and a procedure to remove it. Only an unknown descriptor
  // sets an error here.
  if (ss == nullptr || ss->sec == nullptr || ss->sec->ci.sid == nullptr || ss->sec->uncache == nullptr) return -1;
  ss->sec->uncache(ss->sec->ci.sid);
  return 0;
}
