/*
 * Implements the layer stack: the links between layers, a default method table that hands calls
 * down, and the public calls that enter through a descriptor's own table. A typical call is
 * checked by Valid, dispatched through fd->methods, and passed from layer to layer by the Def
 * functions until one handles it itself. Polling, the native handle, the inheritance flag and
 * private data instead use NativeOf to get at the record that holds the operating-system
 * descriptor. Two mutexes are used, one for the table of identity names and one in each native
 * record for its private data; the links of a stack are changed without a lock, so callers must
 * not push, pop or close while another thread uses the same stack.
 */
#include "platform/runtime/descriptor.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/wait_hook.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/memory.h"

using ks::runtime::NativeFile;

namespace {

// --- Identities ---------------------------------------------------------------

std::mutex gIdentityMutex;
std::vector<std::string>* gIdentityNames = nullptr;  // index = identity - 1; never freed

// Climbs from whichever layer it is given, so callers may start anywhere in the stack; fd must not
// be null.
PRFileDesc* Top(PRFileDesc* fd) {
  while (fd->higher != nullptr) fd = fd->higher;
  return fd;
}

void InvalidMethod() { PR_SetError(PR_INVALID_METHOD_ERROR, 0); }

// --- Default methods: everything goes to the layer below ---------------------------

PRFileDesc* Lower(PRFileDesc* fd) {
  // The error is set here, so the forwarding functions below need only return their own failure
  // value when they get null.
  if (fd->lower == nullptr) PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
  return fd->lower;
}

// Closes from the top down but frees from the bottom up: in a stack of three such layers, the
// lowest record goes first and the top one last. The status returned is that of the layers below.
PRStatus DefClose(PRFileDesc* fd) {
  PRFileDesc* lower = fd->lower;
  PRStatus status = PR_SUCCESS;
  if (lower != nullptr) {
    // Both links are cut before the lower layer closes, so neither layer can reach the other while
    // one of them is being freed.
    fd->lower = nullptr;
    lower->higher = nullptr;
    status = lower->methods->close(lower);
  }
  // fd may be freed by this call and must not be touched after it.
  if (fd->dtor != nullptr) fd->dtor(fd);
  return status;
}

// The pattern for the forwarding functions that follow: the lower layer's method gets the lower
// layer's own descriptor, not fd, because it looks for its secret and links there. Without a lower
// layer the result is -1, PR_FAILURE or null, by return type.
PRInt32 DefRead(PRFileDesc* fd, void* buf, PRInt32 amount) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->read(l, buf, amount) : -1;
}
PRInt32 DefWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->write(l, buf, amount) : -1;
}
PRInt32 DefAvailable(PRFileDesc* fd) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->available(l) : -1;
}
PRInt64 DefAvailable64(PRFileDesc* fd) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->available64(l) : -1;
}
PRStatus DefFsync(PRFileDesc* fd) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->fsync(l) : PR_FAILURE;
}
PROffset32 DefSeek(PRFileDesc* fd, PROffset32 offset, PRSeekWhence how) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->seek(l, offset, how) : -1;
}
PROffset64 DefSeek64(PRFileDesc* fd, PROffset64 offset, PRSeekWhence how) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->seek64(l, offset, how) : -1;
}
PRStatus DefFileInfo(PRFileDesc* fd, PRFileInfo* info) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->fileInfo(l, info) : PR_FAILURE;
}
PRStatus DefFileInfo64(PRFileDesc* fd, PRFileInfo64* info) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->fileInfo64(l, info) : PR_FAILURE;
}
PRInt32 DefWritev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 size, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->writev(l, iov, size, timeout) : -1;
}
PRStatus DefConnect(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->connect(l, addr, timeout) : PR_FAILURE;
}
// The new descriptor comes back just as the lower layer made it. A layer that should also sit on
// accepted connections has to replace this slot and push itself there.
PRFileDesc* DefAccept(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->accept(l, addr, timeout) : nullptr;
}
PRStatus DefBind(PRFileDesc* fd, const PRNetAddr* addr) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->bind(l, addr) : PR_FAILURE;
}
PRStatus DefListen(PRFileDesc* fd, PRIntn backlog) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->listen(l, backlog) : PR_FAILURE;
}
PRStatus DefShutdown(PRFileDesc* fd, PRIntn how) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->shutdown(l, how) : PR_FAILURE;
}
PRInt32 DefRecv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->recv(l, buf, amount, flags, timeout) : -1;
}
PRInt32 DefSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->send(l, buf, amount, flags, timeout) : -1;
}
PRInt32 DefRecvfrom(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRNetAddr* addr, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->recvfrom(l, buf, amount, flags, addr, timeout) : -1;
}
PRInt32 DefSendto(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, const PRNetAddr* addr,
                  PRIntervalTime timeout) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->sendto(l, buf, amount, flags, addr, timeout) : -1;
}
// Unlike the other forwarders, a missing lower layer is no error here: nothing is reported ready
// and the wanted flags come back unchanged, leaving PR_Poll to find out whether there is a native
// descriptor to wait on.
PRInt16 DefPoll(PRFileDesc* fd, PRInt16 in_flags, PRInt16* out_flags) {
  if (fd->lower == nullptr) {
    *out_flags = 0;
    return in_flags;
  }
  return fd->lower->methods->poll(fd->lower, in_flags, out_flags);
}
PRInt32 DefAcceptread(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                      PRIntervalTime timeout) {
  PRFileDesc* l = Lower(sd);
  return l ? l->methods->acceptread(l, nd, raddr, buf, amount, timeout) : -1;
}
// Only sd moves down a layer; fd is the file to send, a separate stack, and is passed on as it is.
PRInt32 DefTransmitfile(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen, PRTransmitFileFlags flags,
                        PRIntervalTime timeout) {
  PRFileDesc* l = Lower(sd);
  return l ? l->methods->transmitfile(l, fd, headers, hlen, flags, timeout) : -1;
}
PRInt32 DefSendfile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout) {
  PRFileDesc* l = Lower(sd);
  return l ? l->methods->sendfile(l, sfd, flags, timeout) : -1;
}
PRStatus DefGetsockname(PRFileDesc* fd, PRNetAddr* addr) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->getsockname(l, addr) : PR_FAILURE;
}
PRStatus DefGetpeername(PRFileDesc* fd, PRNetAddr* addr) {
  PRFileDesc* l = Lower(fd);
  return l ? l->methods->getpeername(l, addr) : PR_FAILURE;
}
PRIntn DefReserved(PRFileDesc*) {
  InvalidMethod();
  return -1;
}

// Filled by position, so the order must match PRIOMethods. Some neighbours share a signature, such
// as getsockname and getpeername, and swapping those would still compile.
constexpr PRIOMethods kDefaultMethods = {
    PR_DESC_LAYERED, DefClose,       DefRead,     DefWrite,   DefAvailable, DefAvailable64, DefFsync,
    DefSeek,         DefSeek64,      DefFileInfo, DefFileInfo64, DefWritev, DefConnect,     DefAccept,
    DefBind,         DefListen,      DefShutdown, DefRecv,    DefSend,      DefRecvfrom,    DefSendto,
    DefPoll,         DefAcceptread,  DefTransmitfile, DefGetsockname, DefGetpeername, DefSendfile, DefReserved,
    DefReserved,     DefReserved};

// Frees the record only, not the layer's secret. Push and pop at the top swap contents between
// blocks, so the block freed here may be one that another layer was created in; records in one
// stack therefore need a common allocator.
void FreeStub(PRFileDesc* fd) { PR_Free(fd); }

// Catches a null descriptor or method table only. It can't tell that a record has already been
// freed, so a pointer must not be used after PR_Close.
bool Valid(PRFileDesc* fd) {
  if (fd == nullptr || fd->methods == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return false;
  }
  return true;
}

}  // namespace

// The identity is the table's size after the append, so the first is 1 and 0 stays with the native
// layer. Names aren't compared: registering the same name twice gives two identities. A null name
// is stored as an empty one.
PRDescIdentity PR_GetUniqueIdentity(const char* layer_name) {
  std::lock_guard<std::mutex> guard(gIdentityMutex);
  if (gIdentityNames == nullptr) gIdentityNames = new std::vector<std::string>;
  gIdentityNames->emplace_back(layer_name == nullptr ? "" : layer_name);
  return static_cast<PRDescIdentity>(gIdentityNames->size());
}

const char* PR_GetNameForIdentity(PRDescIdentity ident) {
  if (ident == PR_NATIVE_IO_LAYER) return "native";
  std::lock_guard<std::mutex> guard(gIdentityMutex);
  // With three names registered, identities 1 to 3 are valid; anything else gives null without
  // setting an error.
  if (gIdentityNames == nullptr || ident < 1 || static_cast<std::size_t>(ident) > gIdentityNames->size()) return nullptr;
  return (*gIdentityNames)[static_cast<std::size_t>(ident) - 1].c_str();
}

PRDescIdentity PR_GetLayersIdentity(PRFileDesc* fd) { return fd == nullptr ? PR_INVALID_IO_LAYER : fd->identity; }

// The search runs from the top down wherever fd sits in the stack, so if two layers share an
// identity the upper one is found. A failed search sets no error; push and pop set their own.
PRFileDesc* PR_GetIdentitiesLayer(PRFileDesc* fd, PRDescIdentity id) {
  if (fd == nullptr) return nullptr;
  PRFileDesc* top = Top(fd);
  if (id == PR_TOP_IO_LAYER) return top;
  for (PRFileDesc* layer = top; layer != nullptr; layer = layer->lower) {
    if (layer->identity == id) return layer;
  }
  return nullptr;
}

const PRIOMethods* PR_GetDefaultIOMethods() { return &kDefaultMethods; }

PRFileDesc* PR_CreateIOLayerStub(PRDescIdentity ident, const PRIOMethods* methods) {
  // These three values have fixed meanings in layer searches, so no new layer may carry them.
  if (ident == PR_INVALID_IO_LAYER || ident == PR_TOP_IO_LAYER || ident == PR_NATIVE_IO_LAYER || methods == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  // Zeroed memory leaves lower and higher null, which PR_PushIOLayer demands of a new layer, and
  // secret null until the caller sets it.
  PRFileDesc* fd = PR_NEWZAP(PRFileDesc);
  if (fd == nullptr) return nullptr;
  // The pointer is stored, not the table's contents, so the table must outlive the layer.
  fd->methods = methods;
  fd->identity = ident;
  fd->dtor = FreeStub;
  return fd;
}

PRStatus PR_PushIOLayer(PRFileDesc* stack, PRDescIdentity id, PRFileDesc* layer) {
  // The new layer must be unlinked: the code below overwrites its links, which would cut it out of
  // any stack it was already in.
  if (stack == nullptr || layer == nullptr || layer->lower != nullptr || layer->higher != nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  PRFileDesc* insert = PR_GetIdentitiesLayer(stack, id);
  if (insert == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (insert->higher == nullptr) {
    // On top: exchange contents so the caller's pointer names the new top.
    PRFileDesc copy = *insert;
    *insert = *layer;
    *layer = copy;
    // After the exchange, insert holds the new layer with its null links, and layer holds the old
    // top with its link downwards. Pushing block B onto a lone block A leaves the new layer in A
    // and the old one in B, with A above B.
    insert->lower = layer;
    insert->higher = nullptr;
    layer->higher = insert;
    // The layer that was under the old top still points up at insert, so it has to be redirected
    // to the block the old top moved to.
    if (layer->lower != nullptr) layer->lower->higher = layer;
  } else {
    // Below the top no contents move, only links. insert->higher is read twice before the last
    // line overwrites it.
    layer->higher = insert->higher;
    layer->lower = insert;
    insert->higher->lower = layer;
    insert->higher = layer;
  }
  return PR_SUCCESS;
}

PRFileDesc* PR_PopIOLayer(PRFileDesc* stack, PRDescIdentity id) {
  PRFileDesc* extract = stack == nullptr ? nullptr : PR_GetIdentitiesLayer(stack, id);
  // The bottom layer can't be taken out, and so neither can the only layer of a stack.
  if (extract == nullptr || extract->lower == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  if (extract->higher == nullptr) {
    // The top: move the layer below into the top's record.
    PRFileDesc* below = extract->lower;
    PRFileDesc copy = *extract;
    *extract = *below;
    *below = copy;
    // The link copied from the lower layer pointed up at extract, which would now be its own
    // block; as the new top it has nothing above it.
    extract->higher = nullptr;
    if (extract->lower != nullptr) extract->lower->higher = extract;
    // This block now holds the popped layer, whose copied lower link points at the block itself.
    // Clearing both links lets the layer be pushed again. The caller gets this block, not the one
    // the layer was in before.
    below->lower = nullptr;
    below->higher = nullptr;
    return below;
  }
  extract->higher->lower = extract->lower;
  extract->lower->higher = extract->higher;
  extract->lower = extract->higher = nullptr;
  return extract;
}

// --- Calls through the top layer ------------------------------------------------

PRStatus PR_Close(PRFileDesc* fd) {
  // fd should be the top of the stack. Closing works downwards only, so a layer above fd would be
  // left pointing at a freed record.
  if (!Valid(fd)) return PR_FAILURE;
  return fd->methods->close(fd);
}

// Dispatch starts at the layer fd names, without a search for the top. Arguments other than fd are
// left for the layers to judge. The one-line wrappers below work the same way.
PRInt32 PR_Read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return Valid(fd) ? fd->methods->read(fd, buf, amount) : -1;
}

PRInt32 PR_Write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return Valid(fd) ? fd->methods->write(fd, buf, amount) : -1;
}

PRInt32 PR_Writev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 iov_size, PRIntervalTime timeout) {
  if (!Valid(fd)) return -1;
  // 16 vectors pass and 17 are refused. The limit has its own error, apart from the one for a
  // negative count or a null array; a null array with count 0 is passed on.
  if (iov_size > PR_MAX_IOVECTOR_SIZE) {
    PR_SetError(PR_BUFFER_OVERFLOW_ERROR, 0);
    return -1;
  }
  if (iov_size < 0 || (iov == nullptr && iov_size > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  return fd->methods->writev(fd, iov, iov_size, timeout);
}

PRInt32 PR_Available(PRFileDesc* fd) { return Valid(fd) ? fd->methods->available(fd) : -1; }
PRInt64 PR_Available64(PRFileDesc* fd) { return Valid(fd) ? fd->methods->available64(fd) : -1; }
PRStatus PR_Sync(PRFileDesc* fd) { return Valid(fd) ? fd->methods->fsync(fd) : PR_FAILURE; }

PROffset32 PR_Seek(PRFileDesc* fd, PROffset32 offset, PRSeekWhence whence) {
  return Valid(fd) ? fd->methods->seek(fd, offset, whence) : -1;
}

PROffset64 PR_Seek64(PRFileDesc* fd, PROffset64 offset, PRSeekWhence whence) {
  return Valid(fd) ? fd->methods->seek64(fd, offset, whence) : -1;
}

PRStatus PR_GetOpenFileInfo(PRFileDesc* fd, PRFileInfo* info) {
  return Valid(fd) ? fd->methods->fileInfo(fd, info) : PR_FAILURE;
}

PRStatus PR_GetOpenFileInfo64(PRFileDesc* fd, PRFileInfo64* info) {
  return Valid(fd) ? fd->methods->fileInfo64(fd, info) : PR_FAILURE;
}

PRStatus PR_Connect(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->connect(fd, addr, timeout) : PR_FAILURE;
}

PRFileDesc* PR_Accept(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->accept(fd, addr, timeout) : nullptr;
}

PRStatus PR_Bind(PRFileDesc* fd, const PRNetAddr* addr) { return Valid(fd) ? fd->methods->bind(fd, addr) : PR_FAILURE; }

PRStatus PR_Listen(PRFileDesc* fd, PRIntn backlog) { return Valid(fd) ? fd->methods->listen(fd, backlog) : PR_FAILURE; }

PRStatus PR_Shutdown(PRFileDesc* fd, PRShutdownHow how) {
  return Valid(fd) ? fd->methods->shutdown(fd, how) : PR_FAILURE;
}

PRInt32 PR_Recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->recv(fd, buf, amount, flags, timeout) : -1;
}

PRInt32 PR_Send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->send(fd, buf, amount, flags, timeout) : -1;
}

PRInt32 PR_RecvFrom(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRNetAddr* addr, PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->recvfrom(fd, buf, amount, flags, addr, timeout) : -1;
}

PRInt32 PR_SendTo(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, const PRNetAddr* addr,
                  PRIntervalTime timeout) {
  return Valid(fd) ? fd->methods->sendto(fd, buf, amount, flags, addr, timeout) : -1;
}

PRInt32 PR_AcceptRead(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                      PRIntervalTime timeout) {
  return Valid(sd) ? sd->methods->acceptread(sd, nd, raddr, buf, amount, timeout) : -1;
}

PRInt32 PR_TransmitFile(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen, PRTransmitFileFlags flags,
                        PRIntervalTime timeout) {
  return Valid(sd) ? sd->methods->transmitfile(sd, fd, headers, hlen, flags, timeout) : -1;
}

PRInt32 PR_SendFile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout) {
  return Valid(sd) ? sd->methods->sendfile(sd, sfd, flags, timeout) : -1;
}

PRInt32 PR_EmulateSendFile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout) {
  if (!Valid(sd)) return -1;
  if (sfd == nullptr || sfd->fd == nullptr || sfd->file_offset < 0 || sfd->file_nbytes < 0 || sfd->hlen < 0 ||
      sfd->tlen < 0 || (sfd->header == nullptr && sfd->hlen > 0) || (sfd->trailer == nullptr && sfd->tlen > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PRInt64 left = sfd->file_nbytes;
  // A count of 0 means the rest of the file: size 1000 and offset 400 give 600 bytes. An offset at
  // or past the end gives 0, and only the header and trailer are sent.
  if (left == 0) {
    PRFileInfo64 info{};
    if (PR_GetOpenFileInfo64(sfd->fd, &info) != PR_SUCCESS) return -1;
    left = info.size > sfd->file_offset ? info.size - sfd->file_offset : 0;
  }
  PRInt64 total = 0;
  // A send that takes fewer bytes than asked counts as a failure and is not continued. A negative
  // result keeps the error the layer set; a short one gets its error here. Empty pieces skip the
  // send, so a null header or trailer never reaches the layer.
  auto send_all = [&](const void* p, PRInt32 n) {
    if (n == 0) return true;
    // The time-out applies to each send on its own, so the whole transfer may take longer than
    // timeout.
    PRInt32 rv = sd->methods->send(sd, p, n, 0, timeout);
    if (rv != n) {
      if (rv >= 0) PR_SetError(PR_CONNECT_RESET_ERROR, 0);
      return false;
    }
    total += n;
    return true;
  };
  // The header goes out before the file is positioned or read, so a result of -1 doesn't mean that
  // nothing was sent.
  if (!send_all(sfd->header, sfd->hlen)) return -1;
  // Reads at explicit offsets: the file's position is the caller's.
  PROffset64 was = PR_Seek64(sfd->fd, 0, PR_SEEK_CUR);
  if (was < 0 || PR_Seek64(sfd->fd, sfd->file_offset, PR_SEEK_SET) < 0) return -1;
  // The extra byte keeps the buffer from being empty when left is 0; reads never use more than
  // 65536.
  std::vector<char> block(static_cast<size_t>(std::min<PRInt64>(left, 65536) + 1));
  bool ok = true;
  while (ok && left > 0) {
    // 150000 bytes go out in reads of up to 65536, 65536 and 18928. A short read is fine: left
    // drops by what was read, and the loop asks again.
    PRInt32 want = static_cast<PRInt32>(std::min<PRInt64>(left, 65536));
    PRInt32 n = PR_Read(sfd->fd, block.data(), want);
    if (n <= 0) {
      // The file ended before the promised part did, which is an error, not a shorter success.
      if (n == 0) PR_SetError(PR_END_OF_FILE_ERROR, 0);
      ok = false;
      break;
    }
    ok = send_all(block.data(), n);
    left -= n;
  }
  // Runs after a failed loop too, so the caller finds the file where it was. During the loop the
  // position does move, so the file must not be read elsewhere through the same descriptor.
  PR_Seek64(sfd->fd, was, PR_SEEK_SET);
  if (!ok || !send_all(sfd->trailer, sfd->tlen)) return -1;
  // Reached only when everything was sent; after a failure the socket stays open for the caller to
  // close.
  if (flags & PR_TRANSMITFILE_CLOSE_SOCKET) PR_Close(sd);
  return total > PR_INT32_MAX ? PR_INT32_MAX : static_cast<PRInt32>(total);
}

PRStatus PR_GetSockName(PRFileDesc* fd, PRNetAddr* addr) {
  return Valid(fd) ? fd->methods->getsockname(fd, addr) : PR_FAILURE;
}

PRStatus PR_GetPeerName(PRFileDesc* fd, PRNetAddr* addr) {
  return Valid(fd) ? fd->methods->getpeername(fd, addr) : PR_FAILURE;
}

// --- Poll ---------------------------------------------------------------------

PRInt32 PR_Poll(PRPollDesc* pds, PRIntn npds, PRIntervalTime timeout) {
  // A null array with count 0 is allowed and simply waits out the time-out.
  if (npds < 0 || (pds == nullptr && npds > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  std::vector<pollfd> fds(static_cast<std::size_t>(npds));
  std::vector<PRInt16> wanted(static_cast<std::size_t>(npds));
  PRInt32 ready = 0;
  for (PRIntn i = 0; i < npds; ++i) {
    PRPollDesc& pd = pds[i];
    pd.out_flags = 0;
    // The system poll ignores negative descriptors and reports no events for them, so entries that
    // are null, ready already or without a native layer keep their place and the indexes still
    // match pds.
    fds[i].fd = -1;
    fds[i].events = 0;
    if (pd.fd == nullptr) continue;
    PRInt16 now = 0;
    // The layers may change what to wait for. The answer is kept in wanted, since the second pass
    // needs it next to the caller's own flags.
    PRInt16 ask = pd.fd->methods->poll(pd.fd, pd.in_flags, &now);
    if (now != 0) {
      pd.out_flags = now;
      ++ready;
      continue;
    }
    NativeFile* native = ks::runtime::NativeOf(pd.fd);
    if (native == nullptr) {
      pd.out_flags = PR_POLL_NVAL;
      ++ready;
      continue;
    }
    wanted[i] = ask;
    fds[i].fd = native->osfd;
    if (ask & PR_POLL_READ) fds[i].events |= POLLIN;
    if (ask & PR_POLL_WRITE) fds[i].events |= POLLOUT;
    if (ask & PR_POLL_EXCEPT) fds[i].events |= POLLPRI;
  }
  // Entries a layer reported ready make the operating-system poll a mere
  // check of the others.
  PRIntervalTime start = PR_IntervalNow();
  int rc;
  // Called only when the poll below may really block: nothing is ready yet and the caller allows
  // waiting.
  if (ready == 0 && timeout != PR_INTERVAL_NO_WAIT) ks::base::BeforeWait();
  for (;;) {
    int wait = ready > 0 ? 0 : ks::runtime::IntervalToPollMs(timeout);
    // Only a limited wait is shortened, on each pass, so that signals can't stretch it:
    // interrupted 200 ms into a 500 ms wait, the retry asks for about 300. A negative wait stays
    // negative and means no limit.
    if (wait > 0) {
      PRIntervalTime elapsed = PR_IntervalNow() - start;
      wait = elapsed >= timeout ? 0 : ks::runtime::IntervalToPollMs(timeout - elapsed);
    }
    rc = ::poll(fds.data(), fds.size(), wait);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return -1;
  }
  for (PRIntn i = 0; i < npds; ++i) {
    // Entries settled in the first pass are skipped here, so their flags stay and they aren't
    // counted twice.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    PRPollDesc& pd = pds[i];
    short re = fds[i].revents;
    PRInt16 ask = wanted[i];
    // Example: the caller wants to write (2) but the layer asked to read (1). POLLIN first gives
    // 1, and as ask differs from in_flags, the caller is told 2 and retries its write.
    PRInt16 out = 0;
    if ((re & POLLIN) && (ask & PR_POLL_READ)) out |= PR_POLL_READ;
    if ((re & POLLOUT) && (ask & PR_POLL_WRITE)) out |= PR_POLL_WRITE;
    if ((re & POLLPRI) && (ask & PR_POLL_EXCEPT)) out |= PR_POLL_EXCEPT;
    // A layer that changed the flags is waiting for something of its own;
    // report the caller's interest so it retries its operation.
    if (out != 0 && ask != pd.in_flags) out = pd.in_flags & (PR_POLL_READ | PR_POLL_WRITE | PR_POLL_EXCEPT);
    // The system reports these three unasked. They are added after the rewrite above so that it
    // can't drop them.
    if (re & POLLERR) out |= PR_POLL_ERR;
    if (re & POLLHUP) out |= PR_POLL_HUP;
    if (re & POLLNVAL) out |= PR_POLL_NVAL;
    pd.out_flags = out;
    if (out != 0) ++ready;
  }
  return ready;
}

// --- The native layer beneath ---------------------------------------------------

PRInt32 PR_FileDesc2NativeHandle(PRFileDesc* fd) {
  NativeFile* native = ks::runtime::NativeOf(fd);
  if (native == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  return native->osfd;
}

PRStatus PR_SetFDInheritable(PRFileDesc* fd, PRBool inheritable) {
  NativeFile* native = ks::runtime::NativeOf(fd);
  if (native == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return PR_FAILURE;
  }
  int flags = fcntl(native->osfd, F_GETFD);
  // The old flags are read first so that only the close-on-exec bit changes.
  if (flags < 0 || fcntl(native->osfd, F_SETFD, inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC)) < 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRStatus PR_SetFDPrivateData(PRFileDesc* fd, const void* key, void* data, PRFDDataDestructor destructor) {
  NativeFile* native = ks::runtime::NativeOf(fd);
  if (native == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return PR_FAILURE;
  }
  // Carries a replaced value out of the locked block so that its destructor can run after the
  // mutex is released.
  NativeFile::UserData old{nullptr, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> guard(native->dataMutex);
    auto it = native->data.begin();
    while (it != native->data.end() && it->key != key) ++it;
    if (it != native->data.end()) {
      // Setting the same pointer again only updates its destructor; the old one doesn't run, as
      // the value is still in use. A replaced value keeps its place in the list.
      if (it->data != data) old = *it;
      if (data == nullptr) {
        native->data.erase(it);
      } else {
        it->data = data;
        it->destructor = destructor;
      }
    } else if (data != nullptr) {
      try {
        native->data.push_back(NativeFile::UserData{key, data, destructor});
      } catch (const std::bad_alloc&) {
        PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
        return PR_FAILURE;
      }
    }
  }
  // Outside the lock: a destructor may use the descriptor's data again.
  if (old.data != nullptr && old.destructor != nullptr) old.destructor(old.data);
  return PR_SUCCESS;
}

void* PR_GetFDPrivateData(PRFileDesc* fd, const void* key) {
  NativeFile* native = ks::runtime::NativeOf(fd);
  // Null stands for both a missing native layer and an unknown key, and no error is set here. The
  // lock covers the search only: the caller must make sure no other thread replaces the value
  // while it uses the pointer.
  if (native == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(native->dataMutex);
  for (const NativeFile::UserData& entry : native->data) {
    if (entry.key == key) return entry.data;
  }
  return nullptr;
}
