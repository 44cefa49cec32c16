// The "SSL" I/O layer: the socket record and its options, the layer's
// method table and entry points, the pass-through operations, accept and
// poll, and the reveal accessors.
#include <atomic>
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/sync.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

// Keeps one sslSocket record per descriptor and routes I/O calls through it to the layer below.
// SSL_ImportFD makes a record, fresh or copied from a model, and PushLayer hangs it on the
// descriptor. From then on an entry point such as ssl_Read finds the record, starts a clock for
// the call, takes the direction's lock if there is one, and calls through the record's ops table.
// A new record starts with the plain table, whatever its options say; SSL_Enable must run for
// security or SOCKS before ssl_ChooseOps installs another one.
sslOptions ssl_defaults = {
    .useSocks = 0,
    .useSecurity = 1,
    .requestCertificate = 0,
    .requireCertificate = 2,
    .handshakeAsClient = 0,
    .handshakeAsServer = 0,
    .enableSSL2 = 1,
    .enableSSL3 = 1,
    .noCache = 0,
};
// Read when a record is made: nonzero gives the new socket a receive lock and a send lock. A later
// change doesn't affect existing sockets, whose lock pointers stay as they are.
int ssl_lock_readers = 0;
int sslFirstBufSize = 8192;
int sslCopyLimit = 1024;

// The slots are filled by position: connect, accept, bind, listen, shutdown, close, recv, send,
// read, write, getpeername, getsockname. Neighbours such as the two name calls share a signature,
// so swapping them would still compile.
const sslSocketOps ssl_default_ops = {
    ssl_DefConnect, nullptr,       ssl_DefBind, ssl_DefListen, ssl_DefShutdown,    ssl_DefClose,
    ssl_DefRecv,    ssl_DefSend,   ssl_DefRead, ssl_DefWrite,  ssl_DefGetpeername, ssl_DefGetsockname,
};
const sslSocketOps ssl_socks_ops = {
    ssl_SocksConnect, ssl_SocksAccept, ssl_SocksBind, ssl_SocksListen,    ssl_DefShutdown,      ssl_DefClose,
    ssl_SocksRecv,    ssl_SocksSend,   ssl_SocksRead, ssl_SocksWrite,     ssl_DefGetpeername,   ssl_SocksGetsockname,
};
const sslSocketOps ssl_secure_ops = {
    ssl_SecureConnect, nullptr,         ssl_DefBind,    ssl_DefListen,   ssl_DefShutdown,    ssl_SecureClose,
    ssl_SecureRecv,    ssl_SecureSend,  ssl_SecureRead, ssl_SecureWrite, ssl_DefGetpeername, ssl_DefGetsockname,
};
// SOCKS supplies the steps that deal with addresses and set up the connection, while the secure
// functions carry the data and the close. Reads and writes therefore enter the secure code first,
// as they do without SOCKS.
const sslSocketOps ssl_secure_socks_ops = {
    ssl_SecureSocksConnect, ssl_SecureSocksAccept, ssl_SocksBind,  ssl_SocksListen,  ssl_DefShutdown,    ssl_SecureClose,
    ssl_SecureRecv,         ssl_SecureSend,        ssl_SecureRead, ssl_SecureWrite,  ssl_DefGetpeername, ssl_SocksGetsockname,
};

namespace {

// Set once under ssl_inited; read by lookups that may run on other threads
// before any import has finished.
std::atomic<PRDescIdentity> ssl_layer_id{PR_INVALID_IO_LAYER};
// PR_CallOnce remembers a failure as well as a success, so if InitLayer fails once, later imports
// in this process fail too.
PRCallOnceType ssl_inited = {};
PRIOMethods ssl_methods;  // filled once by InitLayer

// The copy comes from PR_Malloc and must go back through PR_Free, unlike cipherSpecs, which uses
// the PORT pair. The size includes the terminator, so "abc" takes 4 bytes. The argument must not
// be null.
char* CopyText(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(PR_Malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

PRFileDesc* Lower(sslSocket* ss) { return ss->fd->lower; }

// --- Entry points -----------------------------------------------------------

sslSocket* Entry(PRFileDesc* fd) {
  // ssl_FindSocket gives null without setting an error, so the entry points come through here to
  // leave PR_BAD_DESCRIPTOR_ERROR for their caller.
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
  return ss;
}

PRStatus Status(int rv) { return rv < 0 ? PR_FAILURE : PR_SUCCESS; }

// Takes neither lock: the close operation frees the record and the locks inside it, so there would
// be nothing left to unlock afterwards. Once it has run, the record must not be touched.
PRStatus ssl_Close(PRFileDesc* fd) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->close(ss));
}

// The lock is null when ssl_lock_readers was zero at creation, and the operation then runs
// unguarded. Reading and writing use different locks, so one thread can wait in a read while
// another writes.
PRInt32 Locked(PRLock* lock, auto&& op) {
  if (lock != nullptr) PR_Lock(lock);
  PRInt32 rv = op();
  if (lock != nullptr) PR_Unlock(lock);
  return rv;
}

PRInt32 ssl_Read(PRFileDesc* fd, void* buf, PRInt32 len) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return -1;
  sslCallClock clock(ss, PR_INTERVAL_NO_TIMEOUT);
  return Locked(ss->recvLock, [&] { return ss->ops->read(ss, static_cast<unsigned char*>(buf), len); });
}

PRInt32 ssl_Write(PRFileDesc* fd, const void* buf, PRInt32 len) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return -1;
  sslCallClock clock(ss, PR_INTERVAL_NO_TIMEOUT);
  return Locked(ss->sendLock, [&] { return ss->ops->write(ss, static_cast<const unsigned char*>(buf), len); });
}

PRInt32 ssl_Recv(PRFileDesc* fd, void* buf, PRInt32 len, PRIntn flags, PRIntervalTime timeout) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return -1;
  // The time-out covers the whole call, handshake included, however many
  // lower reads a record takes.
  sslCallClock clock(ss, timeout);
  // The clock is already running here, so time spent waiting for another reader to leave counts
  // against the time-out. The wait for the lock itself has no limit.
  return Locked(ss->recvLock, [&] { return ss->ops->recv(ss, static_cast<unsigned char*>(buf), len, flags); });
}

PRInt32 ssl_Send(PRFileDesc* fd, const void* buf, PRInt32 len, PRIntn flags, PRIntervalTime timeout) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return -1;
  sslCallClock clock(ss, timeout);
  return Locked(ss->sendLock,
                [&] { return ss->ops->send(ss, static_cast<const unsigned char*>(buf), len, flags); });
}

PRStatus ssl_Connect(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return PR_FAILURE;
  // No clock is started for a connect. Unless an outer call on this thread has one for the same
  // socket, ssl_TimeLeft falls back to this field and gives the full time-out each time it is
  // asked.
  ss->timeout = timeout;
  return Status(ss->ops->connect(ss, addr));
}

PRStatus ssl_Bind(PRFileDesc* fd, const PRNetAddr* addr) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->bind(ss, addr));
}
PRStatus ssl_Listen(PRFileDesc* fd, PRIntn backlog) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->listen(ss, backlog));
}
PRStatus ssl_Shutdown(PRFileDesc* fd, PRIntn how) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->shutdown(ss, how));
}
PRStatus ssl_GetSockName(PRFileDesc* fd, PRNetAddr* addr) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->getsockname(ss, addr));
}
PRStatus ssl_GetPeerName(PRFileDesc* fd, PRNetAddr* addr) {
  sslSocket* ss = Entry(fd);
  return ss == nullptr ? PR_FAILURE : Status(ss->ops->getpeername(ss, addr));
}

// The file-only and datagram calls have no meaning on an SSL stream.
void NotImplemented() { PR_SetError(PR_NOT_IMPLEMENTED_ERROR, 0); }
// The comma operator sets the error first and then yields the failure value in the return type of
// each slot.
PRInt32 ssl_Available(PRFileDesc*) { return NotImplemented(), -1; }
PRInt64 ssl_Available64(PRFileDesc*) { return NotImplemented(), -1; }
PRStatus ssl_FSync(PRFileDesc*) { return NotImplemented(), PR_FAILURE; }
PROffset32 ssl_Seek(PRFileDesc*, PROffset32, PRSeekWhence) { return NotImplemented(), -1; }
PROffset64 ssl_Seek64(PRFileDesc*, PROffset64, PRSeekWhence) { return NotImplemented(), -1; }
PRStatus ssl_FileInfo(PRFileDesc*, PRFileInfo*) { return NotImplemented(), PR_FAILURE; }
PRStatus ssl_FileInfo64(PRFileDesc*, PRFileInfo64*) { return NotImplemented(), PR_FAILURE; }
PRInt32 ssl_RecvFrom(PRFileDesc*, void*, PRInt32, PRIntn, PRNetAddr*, PRIntervalTime) {
  return NotImplemented(), -1;
}
PRInt32 ssl_SendTo(PRFileDesc*, const void*, PRInt32, PRIntn, const PRNetAddr*, PRIntervalTime) {
  return NotImplemented(), -1;
}

PRStatus PushLayer(PRFileDesc* fd, sslSocket* ss);

PRFileDesc* ssl_Accept(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout) {
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return nullptr;
  PRFileDesc* lower = Lower(ss);
  // From here until the push succeeds there are two things to clean up: the accepted descriptor
  // and its record. ssl_FreeSocket closes no descriptor, so the failure paths below call PR_Close
  // as well.
  PRFileDesc* newfd = lower->methods->accept(lower, addr, timeout);
  if (newfd == nullptr) return nullptr;
  // The listener serves as the model: the connection inherits its options, ops table, certificates
  // and hooks, but starts with no handshake progress of its own.
  sslSocket* ns = ssl_DupSocket(ss);
  if (ns == nullptr) {
    PR_Close(newfd);
    return nullptr;
  }
  ns->timeout = timeout;
  if (PushLayer(newfd, ns) != PR_SUCCESS) {
    ssl_FreeSocket(ns);
    PR_Close(newfd);
    return nullptr;
  }
  // The handshake runs on the first read or write. A listener whose
  // security option was never enabled after the import still runs the plain
  // table: its connections stay plain and get no step.
  if (ns->useSecurity && (ns->ops == &ssl_secure_ops || ns->ops == &ssl_secure_socks_ops)) {
    ns->handshake = ns->handshakeAsClient ? ssl_BeginClientHandshake : ssl_BeginServerHandshake;
  }
  return newfd;
}

// Returns the events to wait for underneath, while out_flags tells which ones are ready already.
// For example, a caller asking only for PR_POLL_WRITE while a handshake step is pending gets the
// lower layer polled for PR_POLL_READ instead. A descriptor without the layer gives 0 for both.
PRInt16 ssl_Poll(PRFileDesc* fd, PRInt16 how, PRInt16* out_flags) {
  *out_flags = 0;
  sslSocket* ss = Entry(fd);
  if (ss == nullptr) return 0;
  PRInt16 new_flags = how;
  if (ss->failedError != 0 && (how & (PR_POLL_READ | PR_POLL_WRITE)) != 0) {
    // The next read or write fails at once: the caller should learn it now.
    *out_flags = static_cast<PRInt16>(how & (PR_POLL_READ | PR_POLL_WRITE));
    return how;
  }
  if ((how & PR_POLL_WRITE) != 0) {
    bool socksWaits = ss->useSocks && ssl_SocksPending(ss);
    bool handshakeWaits = ss->useSecurity && !ss->connected && (ss->handshake != nullptr || ss->nextHandshake != nullptr);
    if (socksWaits || handshakeWaits) {
      // The peer must answer before this side can write.
      new_flags = static_cast<PRInt16>((new_flags & ~PR_POLL_WRITE) | PR_POLL_READ);
    }
  }
  // Bytes this layer already holds are invisible to the lower layer. Polling below could then
  // sleep although a read would return at once.
  if ((how & PR_POLL_READ) != 0 && SSL_DataPending(fd) > 0) {
    *out_flags = PR_POLL_READ;
    return new_flags;
  }
  if (new_flags == 0) return 0;
  PRFileDesc* lower = Lower(ss);
  if (lower == nullptr || lower->methods->poll == nullptr) return new_flags;
  return lower->methods->poll(lower, new_flags, out_flags);
}

PRStatus InitLayer() {
  PRDescIdentity id = PR_GetUniqueIdentity("SSL");
  if (id == PR_INVALID_IO_LAYER) return PR_FAILURE;
  const PRIOMethods* defaults = PR_GetDefaultIOMethods();
  ssl_methods = PRIOMethods{
      PR_DESC_LAYERED, ssl_Close,      ssl_Read,      ssl_Write,        ssl_Available,   ssl_Available64,
      ssl_FSync,       ssl_Seek,       ssl_Seek64,    ssl_FileInfo,     ssl_FileInfo64,  ssl_WriteV,
      ssl_Connect,     ssl_Accept,     ssl_Bind,      ssl_Listen,       ssl_Shutdown,    ssl_Recv,
      ssl_Send,        ssl_RecvFrom,   ssl_SendTo,    ssl_Poll,         ssl_AcceptRead,  ssl_TransmitFile,
      ssl_GetSockName, ssl_GetPeerName, PR_EmulateSendFile,     defaults->reserved_fn_2,
      defaults->reserved_fn_1, defaults->reserved_fn_0,
  };
  // Published last, with release order: a thread that sees a valid identity through the acquire
  // load also sees the finished method table.
  ssl_layer_id.store(id, std::memory_order_release);
  return PR_SUCCESS;
}

// Ties a record to a descriptor. Pushing at the top makes NSPR exchange the contents of the two
// descriptors, so the caller's pointer stays valid and becomes the SSL layer, while the stub takes
// over the old contents. On failure the record still belongs to the caller, who must free it.
PRStatus PushLayer(PRFileDesc* fd, sslSocket* ss) {
  if (PR_CallOnce(&ssl_inited, InitLayer) != PR_SUCCESS) return PR_FAILURE;
  PRFileDesc* layer = PR_CreateIOLayerStub(ssl_layer_id.load(std::memory_order_acquire), &ssl_methods);
  if (layer == nullptr) return PR_FAILURE;
  layer->secret = reinterpret_cast<PRFilePrivate*>(ss);
  ss->fd = layer;
  if (PR_PushIOLayer(fd, PR_TOP_IO_LAYER, layer) != PR_SUCCESS) {
    layer->dtor(layer);
    return PR_FAILURE;
  }
  // The push exchanged the blocks: fd now is the SSL layer.
  ss->fd = fd;
  return PR_SUCCESS;
}

// Clears the pointers after releasing them, so the slot can be filled or freed again. Each of the
// three may be missing, as happens when ssl_DupSocket stops halfway through a slot.
void FreeServerSlot(sslSocket* ss, int i) {
  if (ss->serverCert[i] != nullptr) CERT_DestroyCertificate(ss->serverCert[i]);
  if (ss->serverCertChain[i] != nullptr) CERT_DestroyCertificateList(ss->serverCertChain[i]);
  if (ss->serverKey[i] != nullptr) SECKEY_DestroyPrivateKey(ss->serverKey[i]);
  ss->serverCert[i] = nullptr;
  ss->serverCertChain[i] = nullptr;
  ss->serverKey[i] = nullptr;
}

}  // namespace

// --- Records ------------------------------------------------------------------

sslSocket* ssl_FindSocket(PRFileDesc* fd) {
  const PRDescIdentity id = ssl_layer_id.load(std::memory_order_acquire);
  if (fd == nullptr || id == PR_INVALID_IO_LAYER) return nullptr;
  PRFileDesc* layer = PR_GetIdentitiesLayer(fd, id);
  if (layer == nullptr) return nullptr;
  sslSocket* ss = reinterpret_cast<sslSocket*>(layer->secret);
  // A layer pushed on top later exchanges blocks again and moves this one to another address.
  // Refreshing the pointer on each lookup keeps Lower() pointing at the layer beneath SSL.
  if (ss != nullptr) ss->fd = layer;
  return ss;
}

sslSocket* ssl_NewSocket() {
  // The zeroed memory matters: pointers not set below are null and failedError is 0, so
  // ssl_FreeSocket can take the record at any stage of its construction.
  sslSocket* ss = static_cast<sslSocket*>(PORT_ZAlloc(sizeof(sslSocket)));
  if (ss == nullptr) return nullptr;
  ss->useSocks = ssl_defaults.useSocks;
  ss->useSecurity = ssl_defaults.useSecurity;
  ss->requestCertificate = ssl_defaults.requestCertificate;
  ss->requireCertificate = ssl_defaults.requireCertificate;
  ss->handshakeAsClient = ssl_defaults.handshakeAsClient;
  ss->handshakeAsServer = ssl_defaults.handshakeAsServer;
  ss->enableSSL2 = ssl_defaults.enableSSL2;
  ss->enableSSL3 = ssl_defaults.enableSSL3;
  ss->noCache = ssl_defaults.noCache;
  // useSecurity is 1 by default, yet the record starts on the plain table with no security
  // information. Until ssl_ChooseOps runs, data passes through unencrypted.
  ss->ops = &ssl_default_ops;
  ss->authCertificate = SSL_AuthCertificate;
  // The database handle is taken now, so a default database set later doesn't reach sockets that
  // already exist.
  ss->authCertificateArg = CERT_GetDefaultCertDB();
  ss->timeout = PR_INTERVAL_NO_TIMEOUT;
  if (ssl_lock_readers) {
    ss->recvLock = PR_NewLock();
    ss->sendLock = PR_NewLock();
    if (ss->recvLock == nullptr || ss->sendLock == nullptr) {
      ssl_FreeSocket(ss);
      PORT_SetError(SECERR_NO_MEMORY);
      return nullptr;
    }
  }
  return ss;
}

// Copies configuration, not connection state: the handshake steps, the connected flag,
// failedError, pendingBuf, gather and ssl3 keep their fresh values, and the locks are new. The ok
// flag stops further copying at the first failure, and the half-filled record is then freed as a
// whole.
sslSocket* ssl_DupSocket(sslSocket* os) {
  sslSocket* ss = ssl_NewSocket();
  if (ss == nullptr) return nullptr;
  ss->useSocks = os->useSocks;
  ss->useSecurity = os->useSecurity;
  ss->requestCertificate = os->requestCertificate;
  ss->requireCertificate = os->requireCertificate;
  ss->handshakeAsClient = os->handshakeAsClient;
  ss->handshakeAsServer = os->handshakeAsServer;
  ss->enableSSL2 = os->enableSSL2;
  ss->enableSSL3 = os->enableSSL3;
  ss->noCache = os->noCache;
  ss->ops = os->ops;
  ss->socksDestAddr = os->socksDestAddr;
  ss->socksDestPort = os->socksDestPort;
  ss->timeout = os->timeout;
  bool ok = true;
  if (os->peerID != nullptr) ok = (ss->peerID = CopyText(os->peerID)) != nullptr;
  if (ok && os->cipherSpecs != nullptr) {
    ss->cipherSpecs = static_cast<unsigned char*>(PORT_Alloc(os->sizeCipherSpecs));
    ok = ss->cipherSpecs != nullptr;
    if (ok) {
      std::memcpy(ss->cipherSpecs, os->cipherSpecs, os->sizeCipherSpecs);
      // The size is set only once the bytes are there, so a failed allocation leaves a null list
      // with size 0.
      ss->sizeCipherSpecs = os->sizeCipherSpecs;
    }
  }
  ss->preferredCipher = os->preferredCipher;
  if (ok && os->useSecurity) {
    for (int i = 0; ok && i < SSL_KEA_SIZE; ++i) {
      if (os->serverCert[i] != nullptr) {
        // The certificate is shared by taking another reference, while the chain is built anew
        // from it. Both belong to the copy and are released by its FreeServerSlot.
        ss->serverCert[i] = CERT_DupCertificate(os->serverCert[i]);
        ss->serverCertChain[i] = CERT_CertChainFromCert(CERT_GetDefaultCertDB(), ss->serverCert[i]);
        ok = ss->serverCertChain[i] != nullptr;
      }
      if (ok && os->serverKey[i] != nullptr) ok = (ss->serverKey[i] = SECKEY_CopyPrivateKey(os->serverKey[i])) != nullptr;
    }
    if (ok) {
      ss->stepDownKeyPair = ssl3_GetKeyPairRef(os->stepDownKeyPair);
      ss->authCertificate = os->authCertificate;
      ss->authCertificateArg = os->authCertificateArg;
      ss->getClientAuthData = os->getClientAuthData;
      ss->getClientAuthDataArg = os->getClientAuthDataArg;
      ss->handleBadCert = os->handleBadCert;
      ss->badCertArg = os->badCertArg;
      ss->handshakeCallback = os->handshakeCallback;
      ss->handshakeCallbackData = os->handshakeCallbackData;
      ss->pkcs11PinArg = os->pkcs11PinArg;
      // A source whose security option is on only by default may have no security information yet.
      // The copy then has none either and shares the source's plain table.
      if (os->sec != nullptr) ok = ssl_CopySecurityInfo(ss, os) == SEC_SUCCESS;
    }
  }
  if (ok && os->useSocks) ok = ssl_CopySocksInfo(ss, os) == 0;
  if (!ok) {
    ssl_FreeSocket(ss);
    return nullptr;
  }
  return ss;
}

// Accepts null and half-built records. It neither closes nor frees a descriptor, so callers handle
// ss->fd themselves.
void ssl_FreeSocket(sslSocket* ss) {
  if (ss == nullptr) return;
  if (ss->socks != nullptr) ssl_DestroySocksInfo(ss->socks);
  if (ss->sec != nullptr) ssl_DestroySecurityInfo(ss->sec);
  if (ss->ssl3 != nullptr) ssl3_DestroySSL3Info(ss->ssl3);
  ssl_DestroyGather(ss->gather);
  PR_Free(ss->peerID);
  for (int i = 0; i < SSL_KEA_SIZE; ++i) FreeServerSlot(ss, i);
  ssl3_FreeKeyPair(ss->stepDownKeyPair);
  if (ss->recvLock != nullptr) PR_DestroyLock(ss->recvLock);
  if (ss->sendLock != nullptr) PR_DestroyLock(ss->sendLock);
  PORT_Free(ss->cipherSpecs);
  ssl_FreeBuf(&ss->pendingBuf);
  // PORT_ZFree clears the record before releasing it, so its contents don't linger in the heap.
  PORT_ZFree(ss, sizeof(*ss));
}

// Creates the needed information before choosing a table, so a failure returns with the old table
// still in place. Information that already exists is kept, also when an option is switched off,
// and is used again later. For example, useSocks 1 with useSecurity 0 selects ssl_socks_ops.
int ssl_ChooseOps(sslSocket* ss) {
  if (ss->useSocks && ss->socks == nullptr && ssl_CreateSocksInfo(ss) < 0) return -1;
  if (ss->useSecurity && ss->sec == nullptr && ssl_CreateSecurityInfo(ss) != SEC_SUCCESS) return -1;
  if (ss->useSocks) {
    ss->ops = ss->useSecurity ? &ssl_secure_socks_ops : &ssl_socks_ops;
  } else {
    ss->ops = ss->useSecurity ? &ssl_secure_ops : &ssl_default_ops;
  }
  return 0;
}

namespace {
// The innermost clock of a call running on this thread.
thread_local sslCallClock* t_clock = nullptr;
}  // namespace

// Clocks form a stack through outer_, one for each nested call on this thread. A hook that reads
// from a second socket during a handshake puts its own clock on top, and the first call's clock
// returns when that read ends. They must be destroyed in reverse order, which scoped objects
// ensure.
sslCallClock::sslCallClock(sslSocket* ss, PRIntervalTime timeout)
    : ss_(ss), timeout_(timeout), start_(PR_IntervalNow()), outer_(t_clock) {
  ss->timeout = timeout;
  t_clock = this;
}

sslCallClock::~sslCallClock() { t_clock = outer_; }

// Searches the stack for the clock of this very socket, since the innermost one may belong to
// another. False means the time is used up, with PR_IO_TIMEOUT_ERROR set.
bool ssl_TimeLeft(const sslSocket* ss, PRIntervalTime* left) {
  const sslCallClock* clock = t_clock;
  while (clock != nullptr && clock->ss_ != ss) clock = clock->outer_;
  if (clock == nullptr) {
    *left = ss->timeout;
    return true;
  }
  const PRIntervalTime timeout = clock->timeout_;
  *left = timeout;
  // Both special values must leave before the comparison. PR_INTERVAL_NO_WAIT is 0, so any elapsed
  // time would count as expired and a non-blocking call would report a time-out without ever
  // trying.
  if (timeout == PR_INTERVAL_NO_TIMEOUT || timeout == PR_INTERVAL_NO_WAIT) return true;
  // Interval arithmetic wraps: the difference is right across a wrap.
  const PRIntervalTime spent = PR_IntervalNow() - clock->start_;
  if (spent >= timeout) {
    PR_SetError(PR_IO_TIMEOUT_ERROR, 0);
    return false;
  }
  *left = timeout - spent;
  return true;
}

// The first failure is the one kept. If A is recorded and B comes later, this call reports B, but
// ssl_HasFailed goes on reporting A. An err of 0 would leave the socket unmarked.
int ssl_MarkFailed(sslSocket* ss, int err) {
  if (ss->failedError == 0) ss->failedError = err;
  PORT_SetError(err);
  return -1;
}

bool ssl_HasFailed(const sslSocket* ss) {
  if (ss->failedError == 0) return false;
  PORT_SetError(ss->failedError);
  return true;
}

// --- Public calls ---------------------------------------------------------------

PRFileDesc* SSL_ImportFD(PRFileDesc* model, PRFileDesc* fd) {
  if (fd == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return nullptr;
  }
  // Owned here until PushLayer succeeds; after that the layer holds it and closing the descriptor
  // frees it. A model without an SSL layer is refused, not treated as if none were given.
  sslSocket* ns = nullptr;
  if (model != nullptr) {
    sslSocket* os = ssl_FindSocket(model);
    if (os == nullptr) {
      PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
      return nullptr;
    }
    ns = ssl_DupSocket(os);
  } else {
    ns = ssl_NewSocket();
  }
  if (ns == nullptr) return nullptr;
  if (PushLayer(fd, ns) != PR_SUCCESS) {
    ssl_FreeSocket(ns);
    return nullptr;
  }
  return fd;
}

namespace {

// Applies one option to a set of option fields; -1 (-8187) when refused.
// `sock` is the socket when the fields belong to one, else null.
int SetOption(sslOptions& o, sslSocket* sock, int which, PRBool on) {
  // The value is stored as given, not reduced to 0 or 1; requireCertificate, for one, has 2 as its
  // default.
  unsigned int v = static_cast<unsigned int>(on);
  switch (which) {
    case SSL_OPT_SECURITY:
      o.useSecurity = v;
      return 0;
    case SSL_OPT_SOCKS:
      o.useSocks = v;
      return 0;
    case SSL_OPT_REQUEST_CERTIFICATE:
      o.requestCertificate = v;
      return 0;
    case SSL_OPT_REQUIRE_CERTIFICATE:
      o.requireCertificate = v;
      return 0;
    case SSL_OPT_HANDSHAKE_AS_CLIENT:
      // A socket can't be forced into both roles. With handshakeAsServer at 1, switching this on
      // ends in SECERR_INVALID_ARGS, while switching it off is accepted. To change roles, clear
      // the old one first.
      if (v != 0 && o.handshakeAsServer) break;
      o.handshakeAsClient = v;
      return 0;
    case SSL_OPT_HANDSHAKE_AS_SERVER:
      if (v != 0 && o.handshakeAsClient) break;
      o.handshakeAsServer = v;
      return 0;
    case SSL_OPT_ENABLE_SSL2:
    case SSL_OPT_ENABLE_SSL3:
      (which == SSL_OPT_ENABLE_SSL2 ? o.enableSSL2 : o.enableSSL3) = v;
      if (sock != nullptr) {
        // The offered cipher kinds depend on the protocols: rebuilt on demand.
        PORT_Free(sock->cipherSpecs);
        sock->cipherSpecs = nullptr;
        sock->sizeCipherSpecs = 0;
        sock->preferredCipher = nullptr;
      }
      return 0;
    case SSL_OPT_NO_CACHE:
      o.noCache = v;
      return 0;
    default:
      break;
  }
  PORT_SetError(SECERR_INVALID_ARGS);
  return -1;
}

sslOptions OptionsOf(const sslSocket* ss) {
  // Filled by position, so the order must follow the declaration of sslOptions, the same order
  // ssl_defaults uses. A new option needs a line here, in StoreOptions, in ssl_NewSocket and in
  // ssl_DupSocket.
  return sslOptions{ss->useSocks,          ss->useSecurity,       ss->requestCertificate,
                    ss->requireCertificate, ss->handshakeAsClient, ss->handshakeAsServer,
                    ss->enableSSL2,         ss->enableSSL3,        ss->noCache};
}

void StoreOptions(sslSocket* ss, const sslOptions& o) {
  ss->useSocks = o.useSocks;
  ss->useSecurity = o.useSecurity;
  ss->requestCertificate = o.requestCertificate;
  ss->requireCertificate = o.requireCertificate;
  ss->handshakeAsClient = o.handshakeAsClient;
  ss->handshakeAsServer = o.handshakeAsServer;
  ss->enableSSL2 = o.enableSSL2;
  ss->enableSSL3 = o.enableSSL3;
  ss->noCache = o.noCache;
}

}  // namespace

int SSL_Enable(PRFileDesc* fd, int which, PRBool on) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  // The change is made on a copy, so a refused option leaves the socket untouched. It has to be
  // stored before ssl_ChooseOps, which reads the fields of the socket itself, hence the saved
  // state for undoing it.
  const sslOptions before = OptionsOf(ss);
  sslOptions after = before;
  if (SetOption(after, ss, which, on) < 0) return -1;
  StoreOptions(ss, after);
  if (which == SSL_OPT_SECURITY || which == SSL_OPT_SOCKS) {
    if (ssl_ChooseOps(ss) < 0) {
      // The table stays as it was, and so does the option.
      StoreOptions(ss, before);
      return -1;
    }
  }
  return 0;
}

int SSL_EnableDefault(int which, PRBool on) { return SetOption(ssl_defaults, nullptr, which, on); }

int SSL_SetSockPeerID(PRFileDesc* fd, const char* peerID) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  char* copy = nullptr;
  // The new text is copied before the old one is freed, so running out of memory keeps the
  // previous ID. A null peerID clears it.
  if (peerID != nullptr && (copy = CopyText(peerID)) == nullptr) return -1;
  PR_Free(ss->peerID);
  ss->peerID = copy;
  return 0;
}

CERTCertificate* SSL_RevealCert(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr || ss->sec == nullptr || ss->sec->peerCert == nullptr) return nullptr;
  // The caller gets a reference of its own and must release it with CERT_DestroyCertificate.
  return CERT_DupCertificate(ss->sec->peerCert);
}

void* SSL_RevealPinArg(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  return ss == nullptr ? nullptr : ss->pkcs11PinArg;
}

char* SSL_RevealURL(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr || ss->sec == nullptr || ss->sec->url == nullptr) return nullptr;
  // The result is a separate copy for the caller to PR_Free, so a later SSL_SetURL doesn't affect
  // it. Null can mean either no URL or no memory.
  return CopyText(ss->sec->url);
}

// --- Pass-through operations ------------------------------------------------------

int ssl_DefConnect(sslSocket* ss, const PRNetAddr* addr) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->connect(lower, addr, ss->timeout) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefBind(sslSocket* ss, const PRNetAddr* addr) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->bind(lower, addr) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefListen(sslSocket* ss, int backlog) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->listen(lower, backlog) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefShutdown(sslSocket* ss, int how) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->shutdown(lower, how) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefGetpeername(sslSocket* ss, PRNetAddr* addr) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->getpeername(lower, addr) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefGetsockname(sslSocket* ss, PRNetAddr* addr) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->getsockname(lower, addr) == PR_SUCCESS ? 0 : -1;
}

int ssl_DefRecv(sslSocket* ss, unsigned char* buf, int len, int flags) {
  PRIntervalTime timeout;
  if (!ssl_TimeLeft(ss, &timeout)) return -1;
  PRFileDesc* lower = Lower(ss);
  return lower->methods->recv(lower, buf, len, flags, timeout);
}

int ssl_DefRead(sslSocket* ss, unsigned char* buf, int len) {
  PRFileDesc* lower = Lower(ss);
  return lower->methods->read(lower, buf, len);
}

namespace {

// Repeats a lower-layer write until every byte is out. Would-block after
// some bytes gives the count so far; any other failure gives its result.
template <typename Op>
int WriteAll(int len, Op op) {
  // With 10 bytes to send, a lower layer that takes 4 and then would block gives 4, and the caller
  // continues from there. If it would block at once the result is -1. Another error after those 4
  // bytes also gives -1, and the count is lost.
  int sent = 0;
  while (sent < len) {
    int rv = op(sent);
    if (rv < 0) {
      if (PR_GetError() == PR_WOULD_BLOCK_ERROR && sent > 0) return sent;
      return rv;
    }
    if (rv == 0) break;  // the lower layer took nothing: do not spin
    sent += rv;
  }
  return sent;
}

}  // namespace

int ssl_DefSend(sslSocket* ss, const unsigned char* buf, int len, int flags) {
  PRFileDesc* lower = Lower(ss);
  return WriteAll(len, [&](int sent) {
    // Asked again for each piece, so all the pieces together share the time-out of one call.
    PRIntervalTime timeout;
    if (!ssl_TimeLeft(ss, &timeout)) return -1;
    return lower->methods->send(lower, buf + sent, len - sent, flags, timeout);
  });
}

int ssl_DefWrite(sslSocket* ss, const unsigned char* buf, int len) {
  PRFileDesc* lower = Lower(ss);
  return WriteAll(len, [&](int sent) { return lower->methods->write(lower, buf + sent, len - sent); });
}

// Frees the layer and the record even when the lower close fails, so neither fd nor ss may be used
// after a result of -1.
int ssl_DefClose(sslSocket* ss) {
  PRFileDesc* fd = ss->fd;
  PRFileDesc* lower = fd->lower;
  PRStatus status = PR_SUCCESS;
  if (lower != nullptr) {
    // The links are cut in both directions before the lower descriptor goes away, so the
    // destructor below doesn't follow a pointer to freed memory.
    fd->lower = nullptr;
    lower->higher = nullptr;
    status = lower->methods->close(lower);
  }
  fd->secret = nullptr;
  if (fd->dtor != nullptr) fd->dtor(fd);
  ssl_FreeSocket(ss);
  return status == PR_SUCCESS ? 0 : -1;
}
