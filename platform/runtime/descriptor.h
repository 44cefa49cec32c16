// Descriptors and layered I/O.
//
// A PRFileDesc is one layer of a stack. The bottom layer is the runtime's
// own ("native") layer over an operating-system descriptor; callers such as
// the SSL engine push layers of their own on top. Every call (PR_Read,
// PR_Send, PR_Poll, PR_Close, ...) enters the top layer through its method
// table; a layer does its work and calls the layer below through that
// layer's table.
//
// The descriptor pointer a caller holds always names the top of the stack:
// PR_PushIOLayer exchanges the contents of the new layer and of the old top,
// so the caller's pointer now holds the new layer and the block the new
// layer came in holds the old top. A layer that keeps a pointer to "its"
// descriptor must therefore refresh it from the descriptor each call passes
// in. PR_Close on the top closes the whole stack, each layer closing the one
// below before freeing itself.
//
// Descriptors the runtime creates are close-on-exec. Imported descriptors
// (PR_ImportTCPSocket, PR_ImportFile) keep the inheritance they had; see
// PR_SetFDInheritable. Writes to sockets never raise SIGPIPE (a dead peer is
// PR_CONNECT_RESET_ERROR); writes to pipes block SIGPIPE for the call.
//
// Time-outs are interval ticks (interval.h): PR_INTERVAL_NO_TIMEOUT waits
// without limit, PR_INTERVAL_NO_WAIT not at all. A blocking call that runs
// out of time fails with PR_IO_TIMEOUT_ERROR; a socket set non-blocking
// (PR_SockOpt_Nonblocking) fails with PR_WOULD_BLOCK_ERROR instead of
// waiting. Reads return 0 at end of stream.
#pragma once

#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/types.h"

struct PRFileDesc;
// A layer's own data; each layer casts it to its own type.
struct PRFilePrivate;

using PRDescIdentity = PRIntn;
inline constexpr PRDescIdentity PR_INVALID_IO_LAYER = -1;
inline constexpr PRDescIdentity PR_TOP_IO_LAYER = -2;
// The runtime's own bottom layer.
inline constexpr PRDescIdentity PR_NATIVE_IO_LAYER = 0;

enum PRDescType {
  PR_DESC_FILE = 1,
  PR_DESC_SOCKET_TCP = 2,
  PR_DESC_SOCKET_UDP = 3,
  PR_DESC_LAYERED = 4,
  PR_DESC_PIPE = 5
};

enum PRSeekWhence { PR_SEEK_SET = 0, PR_SEEK_CUR = 1, PR_SEEK_END = 2 };

enum PRFileType { PR_FILE_FILE = 1, PR_FILE_DIRECTORY = 2, PR_FILE_OTHER = 3 };

// File information. Linux keeps no creation time: creationTime is the time
// of the last status change (st_ctime).
struct PRFileInfo {
  PRFileType type;
  PROffset32 size;
  PRTime creationTime;
  PRTime modifyTime;
};
struct PRFileInfo64 {
  PRFileType type;
  PROffset64 size;
  PRTime creationTime;
  PRTime modifyTime;
};

struct PRIOVec {
  char* iov_base;
  int iov_len;
};
inline constexpr PRIntn PR_MAX_IOVECTOR_SIZE = 16;

enum PRShutdownHow { PR_SHUTDOWN_RCV = 0, PR_SHUTDOWN_SEND = 1, PR_SHUTDOWN_BOTH = 2 };

enum PRTransmitFileFlags { PR_TRANSMITFILE_KEEP_OPEN = 0, PR_TRANSMITFILE_CLOSE_SOCKET = 1 };

// What PR_SendFile sends: header, then file_nbytes bytes of the file from
// file_offset (0 bytes: up to the end of the file), then trailer. A null
// header or trailer goes with length 0.
struct PRSendFileData {
  PRFileDesc* fd;
  PROffset64 file_offset;
  PRInt64 file_nbytes;
  const void* header;
  PRInt32 hlen;
  const void* trailer;
  PRInt32 tlen;
};

// Flags of PR_Recv.
inline constexpr PRIntn PR_MSG_PEEK = 0x2;

// Poll flags: asked for in in_flags, reported in out_flags.
inline constexpr PRInt16 PR_POLL_READ = 0x1;
inline constexpr PRInt16 PR_POLL_WRITE = 0x2;
inline constexpr PRInt16 PR_POLL_EXCEPT = 0x4;
inline constexpr PRInt16 PR_POLL_ERR = 0x8;   // out only
inline constexpr PRInt16 PR_POLL_NVAL = 0x10; // out only
inline constexpr PRInt16 PR_POLL_HUP = 0x20;  // out only

using PRCloseFN = PRStatus (*)(PRFileDesc* fd);
using PRReadFN = PRInt32 (*)(PRFileDesc* fd, void* buf, PRInt32 amount);
using PRWriteFN = PRInt32 (*)(PRFileDesc* fd, const void* buf, PRInt32 amount);
using PRAvailableFN = PRInt32 (*)(PRFileDesc* fd);
using PRAvailable64FN = PRInt64 (*)(PRFileDesc* fd);
using PRFsyncFN = PRStatus (*)(PRFileDesc* fd);
using PRSeekFN = PROffset32 (*)(PRFileDesc* fd, PROffset32 offset, PRSeekWhence how);
using PRSeek64FN = PROffset64 (*)(PRFileDesc* fd, PROffset64 offset, PRSeekWhence how);
using PRFileInfoFN = PRStatus (*)(PRFileDesc* fd, PRFileInfo* info);
using PRFileInfo64FN = PRStatus (*)(PRFileDesc* fd, PRFileInfo64* info);
using PRWritevFN = PRInt32 (*)(PRFileDesc* fd, const PRIOVec* iov, PRInt32 iov_size, PRIntervalTime timeout);
using PRConnectFN = PRStatus (*)(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout);
using PRAcceptFN = PRFileDesc* (*)(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout);
using PRBindFN = PRStatus (*)(PRFileDesc* fd, const PRNetAddr* addr);
using PRListenFN = PRStatus (*)(PRFileDesc* fd, PRIntn backlog);
using PRShutdownFN = PRStatus (*)(PRFileDesc* fd, PRIntn how);
using PRRecvFN = PRInt32 (*)(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout);
using PRSendFN = PRInt32 (*)(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout);
using PRRecvfromFN = PRInt32 (*)(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRNetAddr* addr,
                                 PRIntervalTime timeout);
using PRSendtoFN = PRInt32 (*)(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, const PRNetAddr* addr,
                               PRIntervalTime timeout);
// Asked with the caller's wanted flags; returns the flags to wait for at the
// operating-system level (a layer may rewrite them) and sets *out_flags to
// flags that are ready already without waiting (0 when none).
using PRPollFN = PRInt16 (*)(PRFileDesc* fd, PRInt16 in_flags, PRInt16* out_flags);
using PRAcceptreadFN = PRInt32 (*)(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                                   PRIntervalTime timeout);
using PRTransmitfileFN = PRInt32 (*)(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen,
                                     PRTransmitFileFlags flags, PRIntervalTime timeout);
using PRGetsocknameFN = PRStatus (*)(PRFileDesc* fd, PRNetAddr* addr);
using PRGetpeernameFN = PRStatus (*)(PRFileDesc* fd, PRNetAddr* addr);
using PRSendfileFN = PRInt32 (*)(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags,
                                 PRIntervalTime timeout);
using PRReservedFN = PRIntn (*)(PRFileDesc* fd);

// A layer's method table; the slot order is fixed.
struct PRIOMethods {
  PRDescType file_type;
  PRCloseFN close;
  PRReadFN read;
  PRWriteFN write;
  PRAvailableFN available;
  PRAvailable64FN available64;
  PRFsyncFN fsync;
  PRSeekFN seek;
  PRSeek64FN seek64;
  PRFileInfoFN fileInfo;
  PRFileInfo64FN fileInfo64;
  PRWritevFN writev;
  PRConnectFN connect;
  PRAcceptFN accept;
  PRBindFN bind;
  PRListenFN listen;
  PRShutdownFN shutdown;
  PRRecvFN recv;
  PRSendFN send;
  PRRecvfromFN recvfrom;
  PRSendtoFN sendto;
  PRPollFN poll;
  PRAcceptreadFN acceptread;
  PRTransmitfileFN transmitfile;
  PRGetsocknameFN getsockname;
  PRGetpeernameFN getpeername;
  PRSendfileFN sendfile;
  PRReservedFN reserved_fn_2;
  PRReservedFN reserved_fn_1;
  PRReservedFN reserved_fn_0;
};

// One layer of a descriptor stack.
struct PRFileDesc {
  const PRIOMethods* methods;
  PRFilePrivate* secret;           // the layer's own data
  PRFileDesc* lower;               // the layer below, null at the bottom
  PRFileDesc* higher;              // the layer above, null at the top
  void (*dtor)(PRFileDesc* fd);    // frees this layer's record
  PRDescIdentity identity;
};

// --- Layers ---------------------------------------------------------------

// A new identity for a layer type; the name is kept for PR_GetNameForIdentity.
// PR_INVALID_IO_LAYER when out of memory.
PRDescIdentity PR_GetUniqueIdentity(const char* layer_name);
const char* PR_GetNameForIdentity(PRDescIdentity ident);
PRDescIdentity PR_GetLayersIdentity(PRFileDesc* fd);
// The layer with that identity in fd's stack (PR_TOP_IO_LAYER: the top),
// or null when there is none.
PRFileDesc* PR_GetIdentitiesLayer(PRFileDesc* fd, PRDescIdentity id);
// A method table whose every slot passes the call to the layer below
// (close closes the layers below, then frees this one through its dtor;
// poll asks the layer below). Callers copy it and replace the slots they
// implement. A layer that changes the bytes it sends (SSL) replaces
// transmitfile and sendfile too, with PR_EmulateSendFile for sendfile: the
// layer below would send the file's bytes past it.
const PRIOMethods* PR_GetDefaultIOMethods();
// A new unlinked layer with that identity and table; the caller sets its
// secret. Its dtor frees the record with PR_Free.
PRFileDesc* PR_CreateIOLayerStub(PRDescIdentity ident, const PRIOMethods* methods);
// Puts layer above the layer with identity id (PR_TOP_IO_LAYER: on top).
// On top, stack keeps naming the top (see above). PR_FAILURE with
// PR_INVALID_ARGUMENT_ERROR when id is not in the stack.
PRStatus PR_PushIOLayer(PRFileDesc* stack, PRDescIdentity id, PRFileDesc* layer);
// Takes the layer with identity id out of the stack and returns it (the
// caller frees it with its dtor); stack keeps naming the top.
PRFileDesc* PR_PopIOLayer(PRFileDesc* stack, PRDescIdentity id);

// --- Calls through the top layer -------------------------------------------

PRStatus PR_Close(PRFileDesc* fd);
PRInt32 PR_Read(PRFileDesc* fd, void* buf, PRInt32 amount);
PRInt32 PR_Write(PRFileDesc* fd, const void* buf, PRInt32 amount);
// At most PR_MAX_IOVECTOR_SIZE vectors (more: PR_BUFFER_OVERFLOW_ERROR).
PRInt32 PR_Writev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 iov_size, PRIntervalTime timeout);
PRInt32 PR_Available(PRFileDesc* fd);
PRInt64 PR_Available64(PRFileDesc* fd);
PRStatus PR_Sync(PRFileDesc* fd);
PROffset32 PR_Seek(PRFileDesc* fd, PROffset32 offset, PRSeekWhence whence);
PROffset64 PR_Seek64(PRFileDesc* fd, PROffset64 offset, PRSeekWhence whence);
PRStatus PR_GetOpenFileInfo(PRFileDesc* fd, PRFileInfo* info);
PRStatus PR_GetOpenFileInfo64(PRFileDesc* fd, PRFileInfo64* info);
PRStatus PR_Connect(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout);
PRFileDesc* PR_Accept(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout);
PRStatus PR_Bind(PRFileDesc* fd, const PRNetAddr* addr);
PRStatus PR_Listen(PRFileDesc* fd, PRIntn backlog);
PRStatus PR_Shutdown(PRFileDesc* fd, PRShutdownHow how);
PRInt32 PR_Recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout);
PRInt32 PR_Send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout);
PRInt32 PR_RecvFrom(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRNetAddr* addr,
                    PRIntervalTime timeout);
PRInt32 PR_SendTo(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, const PRNetAddr* addr,
                  PRIntervalTime timeout);
// Accepts a connection and reads its first bytes. The peer address is
// stored in buf at the first 4-byte boundary after amount bytes, so buf
// must hold amount + sizeof(PRNetAddr) + 4 bytes; *raddr points there.
PRInt32 PR_AcceptRead(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                      PRIntervalTime timeout);
// Sends headers, then the whole file; closes the socket afterwards when asked.
PRInt32 PR_TransmitFile(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen,
                        PRTransmitFileFlags flags, PRIntervalTime timeout);
// Sends header, a part of a file and trailer (see PRSendFileData); closes
// the socket afterwards when asked. The socket layer hands the file to the
// kernel (sendfile(2)): its bytes never pass through this process. Returns
// the bytes sent (at most PR_INT32_MAX is reported), or -1 with the error
// set, also when the file ends before the part does
// (PR_END_OF_FILE_ERROR). The file's own position does not move.
PRInt32 PR_SendFile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout);
// The same through sd's send slot: the file read in blocks and each sent
// through the layer, for layers that must see every byte.
PRInt32 PR_EmulateSendFile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags,
                           PRIntervalTime timeout);
PRStatus PR_GetSockName(PRFileDesc* fd, PRNetAddr* addr);
PRStatus PR_GetPeerName(PRFileDesc* fd, PRNetAddr* addr);
// Finishes a non-blocking connect after PR_Poll reported the socket: out_flags
// are the flags poll reported. PR_SUCCESS once connected; PR_FAILURE with
// PR_IN_PROGRESS_ERROR while still pending, or with the connect's error.
PRStatus PR_ConnectContinue(PRFileDesc* fd, PRInt16 out_flags);

// --- Poll -------------------------------------------------------------------

struct PRPollDesc {
  PRFileDesc* fd;     // null entries are skipped (out_flags 0)
  PRInt16 in_flags;
  PRInt16 out_flags;
};

// Waits until a descriptor is ready or the time-out passes. Each entry's top
// layer is asked first (its poll method may report readiness at once or
// rewrite the wanted flags, as a secure layer does during its handshake);
// then the operating-system descriptor beneath is polled for the flags the
// layers asked for. When a layer rewrote the flags, readiness on them is
// reported as the caller's own flags, so the caller simply retries its
// operation. Returns the number of ready entries, 0 on time-out, -1 on
// error.
PRInt32 PR_Poll(PRPollDesc* pds, PRIntn npds, PRIntervalTime timeout);

// --- The native layer beneath a stack -------------------------------------------

// The operating-system descriptor under the stack, or -1 (with
// PR_BAD_DESCRIPTOR_ERROR) when the stack has no native layer.
PRInt32 PR_FileDesc2NativeHandle(PRFileDesc* fd);
// Whether the descriptor is inherited by programs started with exec.
PRStatus PR_SetFDInheritable(PRFileDesc* fd, PRBool inheritable);

// Per-connection data attached to a descriptor stack. Each key (the address
// of a caller's static object, so keys never collide) names one pointer.
// Setting a key that has a value first runs the old value's destructor (when
// the value changes); setting null removes the entry. When the stack is
// closed, the destructor of every remaining value runs (in the reverse order
// of setting), after the layers above the native one have closed. The data
// belong to the stack, not to a layer: pushing or popping layers keeps them.
// PR_FAILURE with PR_BAD_DESCRIPTOR_ERROR when the stack has no native layer.
using PRFDDataDestructor = void (*)(void* data);
PRStatus PR_SetFDPrivateData(PRFileDesc* fd, const void* key, void* data, PRFDDataDestructor destructor);
void* PR_GetFDPrivateData(PRFileDesc* fd, const void* key);
