/*
 * Creates or adopts stream sockets, wraps them as runtime descriptors, and reads and writes their
 * options. Sockets made here are non-blocking for the system from the start, and imported ones are
 * switched over; whether the caller sees blocking behaviour is a separate flag, nonBlocking, in
 * the NativeFile. Option calls first go through SocketOf to reach that record, then through Set or
 * Get to the system, except for the non-blocking option, which touches only the flag. System
 * errors reach the caller by way of SetErrorFromErrno.
 */
#include "platform/runtime/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/internal.h"

using ks::runtime::NativeFile;

// Takes only the two families named in the check; PR_AF_UNSPEC, for one, is refused before any
// system call. A local socket also gets the type PR_DESC_SOCKET_TCP, so later type checks treat
// both families alike.
PRFileDesc* PR_OpenTCPSocket(PRIntn af) {
  if (af != PR_AF_INET && af != PR_AF_LOCAL) {
    PR_SetError(PR_ADDRESS_NOT_SUPPORTED_ERROR, EAFNOSUPPORT);
    return nullptr;
  }
  int osfd = ::socket(af == PR_AF_INET ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (osfd < 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return nullptr;
  }
  PRFileDesc* fd = ks::runtime::NewNativeDesc(osfd, PR_DESC_SOCKET_TCP);
  // Without a descriptor nothing owns osfd, so it has to be closed here or it would leak.
  if (fd == nullptr) ::close(osfd);
  return fd;
}

PRFileDesc* PR_NewTCPSocket() { return PR_OpenTCPSocket(PR_AF_INET); }

// The pair is made of connected AF_UNIX sockets, although the descriptors carry the TCP type. If
// wrapping either end fails, both ends are closed and both slots are null; if socketpair itself
// fails, fds is not written.
PRStatus PR_NewTCPSocketPair(PRFileDesc* fds[2]) {
  if (fds == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  fds[0] = ks::runtime::NewNativeDesc(pair[0], PR_DESC_SOCKET_TCP);
  // The second end is wrapped only if the first succeeded, so a null fds[1] stands for failure of
  // either one.
  fds[1] = fds[0] == nullptr ? nullptr : ks::runtime::NewNativeDesc(pair[1], PR_DESC_SOCKET_TCP);
  if (fds[1] == nullptr) {
    if (fds[0] != nullptr) {
      // Once wrapped, the first end belongs to its descriptor and must go through PR_Close; a bare
      // close would leave the descriptor behind. The second end is never wrapped on this path, so
      // it is closed directly.
      PR_Close(fds[0]);
    } else {
      ::close(pair[0]);
    }
    ::close(pair[1]);
    fds[0] = nullptr;
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

// On failure osfd is not closed and stays the caller's to deal with.
PRFileDesc* PR_ImportTCPSocket(PRInt32 osfd) {
  struct stat st{};
  if (osfd < 0 || fstat(osfd, &st) != 0) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return nullptr;
  }
  if (!S_ISSOCK(st.st_mode)) {
    PR_SetError(PR_NOT_SOCKET_ERROR, ENOTSOCK);
    return nullptr;
  }
  // Accept and connect must not block past their time-outs.
  int flags = fcntl(osfd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, so duplicates of osfd, including those in
  // other processes, become non-blocking as well.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(osfd, F_SETFL, flags | O_NONBLOCK);
  return ks::runtime::NewNativeDesc(osfd, PR_DESC_SOCKET_TCP);
}

namespace {

// Gate for the option calls: tells a descriptor with no native record (PR_BAD_DESCRIPTOR_ERROR)
// from one of another type (PR_NOT_SOCKET_ERROR). The error is already set when it returns null,
// so callers just return PR_FAILURE.
NativeFile* SocketOf(PRFileDesc* fd) {
  NativeFile* nf = ks::runtime::NativeOf(fd);
  if (nf == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return nullptr;
  }
  if (nf->type != PR_DESC_SOCKET_TCP) {
    PR_SetError(PR_NOT_SOCKET_ERROR, ENOTSOCK);
    return nullptr;
  }
  return nf;
}

PRStatus Set(int osfd, int level, int name, const void* value, socklen_t len) {
  if (setsockopt(osfd, level, name, value, len) != 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

// len is a by-value copy because getsockopt overwrites it with the length it stored; callers don't
// get that length back.
PRStatus Get(int osfd, int level, int name, void* value, socklen_t len) {
  if (getsockopt(osfd, level, name, value, &len) != 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

// Clamps a size to the largest int, since the system takes these options as int: 3000000000
// becomes 2147483647 instead of turning negative.
int IntOf(PRSize size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

}  // namespace

PRStatus PR_SetSocketOption(PRFileDesc* fd, const PRSocketOptionData* data) {
  if (data == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  NativeFile* nf = SocketOf(fd);
  if (nf == nullptr) return PR_FAILURE;
  int on;
  switch (data->option) {
    case PR_SockOpt_Nonblocking:
      // Only the flag changes. The system socket must keep O_NONBLOCK, or calls with a time-out
      // could block beyond it.
      nf->nonBlocking = data->value.non_blocking != 0;
      return PR_SUCCESS;
    case PR_SockOpt_Linger: {
      linger l{};
      l.l_onoff = data->value.linger.polarity ? 1 : 0;
      // SO_LINGER counts whole seconds while the runtime counts interval ticks, so a part of a
      // second can't be kept.
      l.l_linger = static_cast<int>(PR_IntervalToSeconds(data->value.linger.linger));
      return Set(nf->osfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    case PR_SockOpt_Reuseaddr:
      on = data->value.reuse_addr ? 1 : 0;
      return Set(nf->osfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    case PR_SockOpt_Keepalive:
      on = data->value.keep_alive ? 1 : 0;
      return Set(nf->osfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    case PR_SockOpt_RecvBufferSize:
      on = IntOf(data->value.recv_buffer_size);
      return Set(nf->osfd, SOL_SOCKET, SO_RCVBUF, &on, sizeof on);
    case PR_SockOpt_SendBufferSize:
      on = IntOf(data->value.send_buffer_size);
      return Set(nf->osfd, SOL_SOCKET, SO_SNDBUF, &on, sizeof on);
    case PR_SockOpt_NoDelay:
      on = data->value.no_delay ? 1 : 0;
      // Options at TCP level are refused by the system on a local socket; Set then reports that
      // error.
      return Set(nf->osfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    case PR_SockOpt_MaxSegment:
      on = IntOf(data->value.max_segment);
      return Set(nf->osfd, IPPROTO_TCP, TCP_MAXSEG, &on, sizeof on);
    default:
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
      return PR_FAILURE;
  }
}

PRStatus PR_GetSocketOption(PRFileDesc* fd, PRSocketOptionData* data) {
  if (data == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  NativeFile* nf = SocketOf(fd);
  if (nf == nullptr) return PR_FAILURE;
  int value = 0;
  switch (data->option) {
    case PR_SockOpt_Nonblocking:
      // Answers from the flag, because asking the system would report non-blocking even for a
      // socket the caller uses as blocking.
      data->value.non_blocking = nf->nonBlocking ? PR_TRUE : PR_FALSE;
      return PR_SUCCESS;
    case PR_SockOpt_Linger: {
      linger l{};
      if (Get(nf->osfd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != PR_SUCCESS) return PR_FAILURE;
      data->value.linger.polarity = l.l_onoff ? PR_TRUE : PR_FALSE;
      data->value.linger.linger = PR_SecondsToInterval(static_cast<PRUint32>(l.l_linger));
      return PR_SUCCESS;
    }
    case PR_SockOpt_Reuseaddr:
    case PR_SockOpt_Keepalive:
    case PR_SockOpt_RecvBufferSize:
    case PR_SockOpt_SendBufferSize:
    case PR_SockOpt_NoDelay:
    case PR_SockOpt_MaxSegment: {
      // Shared path for options held as one int: choose level and name, fetch once, then store in
      // the matching union member. The outer labels admit six options, so default in both inner
      // switches means PR_SockOpt_MaxSegment. An option added to the labels needs its own case in
      // both, or it would be read as TCP_MAXSEG.
      int level = SOL_SOCKET, name = 0;
      switch (data->option) {
        case PR_SockOpt_Reuseaddr: name = SO_REUSEADDR; break;
        case PR_SockOpt_Keepalive: name = SO_KEEPALIVE; break;
        case PR_SockOpt_RecvBufferSize: name = SO_RCVBUF; break;
        case PR_SockOpt_SendBufferSize: name = SO_SNDBUF; break;
        case PR_SockOpt_NoDelay: level = IPPROTO_TCP; name = TCP_NODELAY; break;
        default: level = IPPROTO_TCP; name = TCP_MAXSEG; break;
      }
      if (Get(nf->osfd, level, name, &value, sizeof value) != PR_SUCCESS) return PR_FAILURE;
      switch (data->option) {
        case PR_SockOpt_Reuseaddr: data->value.reuse_addr = value ? PR_TRUE : PR_FALSE; break;
        case PR_SockOpt_Keepalive: data->value.keep_alive = value ? PR_TRUE : PR_FALSE; break;
        // Linux doubles buffer sizes when they are set, so a request for 8192 normally reads back
        // as 16384.
        case PR_SockOpt_RecvBufferSize: data->value.recv_buffer_size = static_cast<PRSize>(value); break;
        case PR_SockOpt_SendBufferSize: data->value.send_buffer_size = static_cast<PRSize>(value); break;
        case PR_SockOpt_NoDelay: data->value.no_delay = value ? PR_TRUE : PR_FALSE; break;
        default: data->value.max_segment = static_cast<PRSize>(value); break;
      }
      return PR_SUCCESS;
    }
    default:
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
      return PR_FAILURE;
  }
}
