// The runtime's own bottom layer over an operating-system descriptor.
//
// Sockets are driven with non-blocking calls (MSG_DONTWAIT, non-blocking
// accept and connect) and poll(2) for the waiting, so every call honours its
// time-out whatever the descriptor's O_NONBLOCK flag says; other code (a
// child about to exec) may clear that flag without breaking us.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/base/wait_hook.h"
#include "platform/runtime/descriptor.h"
#include "platform/runtime/file.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/memory.h"

namespace ks::runtime {

// --- Addresses ------------------------------------------------------------------

bool ToSockaddr(const PRNetAddr* addr, sockaddr_storage* ss, socklen_t* len) {
  // Zeroing first leaves sun_path terminated after the copy below and the unused bytes of either
  // address form clear. On failure *len is not set, so callers must check the result before using
  // it.
  std::memset(ss, 0, sizeof *ss);
  if (addr == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return false;
  }
  if (addr->raw.family == PR_AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = addr->inet.port;
    in->sin_addr.s_addr = addr->inet.ip;
    *len = sizeof *in;
    return true;
  }
  if (addr->raw.family == PR_AF_LOCAL) {
    auto* un = reinterpret_cast<sockaddr_un*>(ss);
    un->sun_family = AF_UNIX;
    // A path that fills the whole array has no terminator and is refused. For "/tmp/s" n is 6, and
    // the length passed on is the offset of sun_path plus 7, counting the closing zero.
    std::size_t n = ::strnlen(addr->local.path, sizeof addr->local.path);
    if (n == sizeof addr->local.path) {
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
      return false;
    }
    std::memcpy(un->sun_path, addr->local.path, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
  }
  PR_SetError(PR_ADDRESS_NOT_SUPPORTED_ERROR, EAFNOSUPPORT);
  return false;
}

void FromSockaddr(const sockaddr_storage& ss, socklen_t len, PRNetAddr* addr) {
  std::memset(addr, 0, sizeof *addr);
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    addr->inet.family = PR_AF_INET;
    addr->inet.port = in->sin_port;
    addr->inet.ip = in->sin_addr.s_addr;
  } else if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    addr->local.family = PR_AF_LOCAL;
    // An unnamed local socket reports a length that ends before sun_path, which gives n = 0 and an
    // empty path. The clamp to one less than the array keeps a zero from the memset as terminator.
    std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    n = std::min(n, sizeof addr->local.path - 1);
    std::memcpy(addr->local.path, un->sun_path, n);
  } else {
    addr->raw.family = ss.ss_family;
  }
}

// --- Waiting --------------------------------------------------------------------

int WaitFor(int osfd, short events, PRIntervalTime start, PRIntervalTime timeout) {
  // `start` is the moment the whole operation began, not this wait, so repeated waits share one
  // time-out: with 20 s allowed and 15 s gone, poll gets the remaining 5 s. Returns 1 when ready,
  // 0 on time-out and -1 on failure, with the error set for the last two.
  if (timeout != PR_INTERVAL_NO_WAIT) ks::base::BeforeWait();
  for (;;) {
    int wait = -1;
    if (timeout != PR_INTERVAL_NO_TIMEOUT) {
      PRIntervalTime elapsed = PR_IntervalNow() - start;
      if (elapsed >= timeout) {
        PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
        return 0;
      }
      wait = IntervalToPollMs(timeout - elapsed);
    }
    pollfd p{osfd, events, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) {
      // POLLERR and POLLHUP count as ready: the caller goes back to its own system call, which
      // then reports the real error or end of stream. A bad descriptor is caught here.
      if (p.revents & POLLNVAL) {
        PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
        return -1;
      }
      return 1;
    }
    if (rc == 0) {
      if (timeout == PR_INTERVAL_NO_WAIT || PR_IntervalNow() - start >= timeout) {
        PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
        return 0;
      }
      continue;  // woke a tick early
    }
    if (errno != EINTR) {
      SetErrorFromErrno(errno);
      return -1;
    }
  }
}

namespace {

// Valid just for a bottom descriptor made by NewNativeDesc, which stores the NativeFile in
// `secret`; the cast checks nothing. Code holding a possibly layered descriptor goes through
// NativeOf.
NativeFile* Self(PRFileDesc* fd) { return reinterpret_cast<NativeFile*>(fd->secret); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// For a caller that set the socket non-blocking: report would-block instead
// of waiting. Otherwise wait; false when the wait failed (error set).
bool BlockOrFail(NativeFile* nf, short events, PRIntervalTime start, PRIntervalTime timeout, int err) {
  // The non-blocking choice is the one recorded in the NativeFile, not the descriptor's O_NONBLOCK
  // flag, which SockConnect and SockAccept set for their own use.
  if (nf->nonBlocking) {
    PR_SetError(PR_WOULD_BLOCK_ERROR, err);
    return false;
  }
  return WaitFor(nf->osfd, events, start, timeout) > 0;
}

// After a call failed with err: whether to try it again. An interrupted
// call is retried; one that would block waits for `events` (or reports
// would-block, see BlockOrFail); any other failure sets the error.
bool TryAgain(NativeFile* nf, int err, short events, PRIntervalTime start, PRIntervalTime timeout) {
  // A true result promises nothing about success: the caller must loop and issue the system call
  // again, passing the same start so that the time-out keeps running.
  if (err == EINTR) return true;
  if (WouldBlock(err)) return BlockOrFail(nf, events, start, timeout, err);
  SetErrorFromErrno(err);
  return false;
}

// Runs a write to a pipe without letting SIGPIPE end the process: the
// signal is blocked for the call, and one it raised is taken back before
// unblocking. errno is the write's.
template <typename Write>
ssize_t WithoutSigpipe(Write write) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  // A SIGPIPE that was pending before the write was not raised by it and must stay pending, so its
  // presence is noted first.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = write();
  int err = errno;
  // The zero time-out makes sigtimedwait take the signal just raised without waiting. Without this
  // step the unblocking below would deliver it, and its default action ends the process.
  if (n < 0 && err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

ssize_t WritePipe(int osfd, const void* buf, std::size_t len) {
  return WithoutSigpipe([&] { return ::write(osfd, buf, len); });
}

ssize_t WritevPipe(int osfd, const iovec* iov, int count) {
  return WithoutSigpipe([&] { return ::writev(osfd, iov, count); });
}

bool BadAmount(const void* buf, PRInt32 amount) {
  if (amount < 0 || (buf == nullptr && amount > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return true;
  }
  return false;
}

// --- Both kinds ---------------------------------------------------------------------

PRStatus NativeClose(PRFileDesc* fd) { return CloseNative(fd); }

PRInt64 NativeAvailable64(PRFileDesc* fd) {
  NativeFile* nf = Self(fd);
  struct stat st{};
  // For a regular file the answer is size minus position: 100 bytes at position 30 give 70, and a
  // position past the end gives 0. Anything else is asked with FIONREAD, which also reports a bad
  // descriptor on which fstat failed.
  if (fstat(nf->osfd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t pos = lseek(nf->osfd, 0, SEEK_CUR);
    if (pos < 0) {
      SetErrorFromErrno(errno);
      return -1;
    }
    return st.st_size > pos ? st.st_size - pos : 0;
  }
  int n = 0;
  if (ioctl(nf->osfd, FIONREAD, &n) != 0) {
    SetErrorFromErrno(errno);
    return -1;
  }
  return n;
}

PRInt32 NativeAvailable(PRFileDesc* fd) {
  PRInt64 n = NativeAvailable64(fd);
  return n > PR_INT32_MAX ? PR_INT32_MAX : static_cast<PRInt32>(n);
}

PRStatus NativeFsync(PRFileDesc* fd) {
  if (fsync(Self(fd)->osfd) != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PROffset64 NativeSeek64(PRFileDesc* fd, PROffset64 offset, PRSeekWhence how) {
  int whence = how == PR_SEEK_SET ? SEEK_SET : how == PR_SEEK_CUR ? SEEK_CUR : how == PR_SEEK_END ? SEEK_END : -1;
  if (whence < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  off_t pos = lseek(Self(fd)->osfd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    SetErrorFromErrno(errno);
    return -1;
  }
  return pos;
}

PROffset32 NativeSeek(PRFileDesc* fd, PROffset32 offset, PRSeekWhence how) {
  PROffset64 pos = NativeSeek64(fd, offset, how);
  if (pos > PR_INT32_MAX) {
    PR_SetError(PR_FILE_TOO_BIG_ERROR, EOVERFLOW);
    return -1;
  }
  return static_cast<PROffset32>(pos);
}

PRStatus NativeFileInfo64(PRFileDesc* fd, PRFileInfo64* info) {
  struct stat st{};
  if (info == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (fstat(Self(fd)->osfd, &st) != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  FileInfoFromStat(st, info);
  return PR_SUCCESS;
}

PRStatus NativeFileInfo(PRFileDesc* fd, PRFileInfo* info) {
  return FileInfo32(info, [fd](PRFileInfo64* big) { return NativeFileInfo64(fd, big); });
}

// This is the bottom layer, with no data of its own to announce: the wanted flags go back
// unchanged and no readiness is claimed.
PRInt16 NativePoll(PRFileDesc*, PRInt16 in_flags, PRInt16* out_flags) {
  *out_flags = 0;
  return in_flags;
}

// Gathered output, all of it (or what went out before a would-block on a
// non-blocking descriptor).
PRInt32 NativeWritev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 count, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  // A private copy, because the loop below moves bases and shortens lengths while the caller's
  // array is const. Empty entries are left out, so the first remaining entry has bytes to send.
  std::vector<iovec> vec;
  std::size_t total = 0;
  for (PRInt32 i = 0; i < count; ++i) {
    if (iov[i].iov_len < 0 || (iov[i].iov_base == nullptr && iov[i].iov_len > 0)) {
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
      return -1;
    }
    if (iov[i].iov_len == 0) continue;
    vec.push_back(iovec{iov[i].iov_base, static_cast<std::size_t>(iov[i].iov_len)});
    total += static_cast<std::size_t>(iov[i].iov_len);
  }
  if (total > static_cast<std::size_t>(PR_INT32_MAX)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  bool socket = nf->type == PR_DESC_SOCKET_TCP;
  PRIntervalTime start = PR_IntervalNow();
  std::size_t sent = 0, first = 0;
  while (sent < total) {
    ssize_t n;
    int count32 = static_cast<int>(vec.size() - first);
    if (socket) {
      msghdr msg{};
      msg.msg_iov = vec.data() + first;
      msg.msg_iovlen = static_cast<std::size_t>(count32);
      n = ::sendmsg(nf->osfd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (nf->fifo) {
      n = WritevPipe(nf->osfd, vec.data() + first, count32);
    } else {
      n = ::writev(nf->osfd, vec.data() + first, count32);
    }
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      // Skips what went out. With entries of 100, 50 and 200 bytes and n = 120, entry 0 is used
      // up, left becomes 20, and entry 1 goes on 20 bytes later with 30 to send. Once everything
      // is sent, first equals vec.size() and left is 0, so vec[first] is not touched.
      std::size_t left = static_cast<std::size_t>(n);
      while (first < vec.size() && left >= vec[first].iov_len) left -= vec[first++].iov_len;
      if (left > 0) {
        vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + left;
        vec[first].iov_len -= left;
      }
      continue;
    }
    int err = errno;
    // A non-blocking descriptor gives what went out before it would block.
    if (WouldBlock(err) && nf->nonBlocking && sent > 0) return static_cast<PRInt32>(sent);
    if (TryAgain(nf, err, POLLOUT, start, timeout)) continue;
    // After a partial write a time-out or error still gives the count, so callers must compare it
    // with the total; -1 means that nothing went out.
    return sent > 0 ? static_cast<PRInt32>(sent) : -1;
  }
  return static_cast<PRInt32>(sent);
}

// --- Files and pipes ----------------------------------------------------------------

PRInt32 FileRead(PRFileDesc* fd, void* buf, PRInt32 amount) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  PRIntervalTime start = PR_IntervalNow();
  for (;;) {
    ssize_t n = ::read(nf->osfd, buf, static_cast<std::size_t>(amount));
    // One successful read is enough: the count may be short of amount, and 0 means end of file or
    // an amount of 0. Waiting has no limit here, as the call takes no time-out.
    if (n >= 0) return static_cast<PRInt32>(n);
    int err = errno;
    if (TryAgain(nf, err, POLLIN, start, PR_INTERVAL_NO_TIMEOUT)) continue;
    return -1;
  }
}

PRInt32 FileWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  PRIntervalTime start = PR_IntervalNow();
  const char* p = static_cast<const char*>(buf);
  PRInt32 done = 0;
  while (done < amount) {
    std::size_t len = static_cast<std::size_t>(amount - done);
    ssize_t n = nf->fifo ? WritePipe(nf->osfd, p + done, len) : ::write(nf->osfd, p + done, len);
    if (n >= 0) {
      done += static_cast<PRInt32>(n);
      continue;
    }
    int err = errno;
    // A non-blocking descriptor gives what went out before it would block.
    if (WouldBlock(err) && nf->nonBlocking && done > 0) return done;
    if (TryAgain(nf, err, POLLOUT, start, PR_INTERVAL_NO_TIMEOUT)) continue;
    return done > 0 ? done : -1;
  }
  return done;
}

// --- Sockets ------------------------------------------------------------------------

PRInt32 SockRecv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  // MSG_DONTWAIT makes an empty socket fail at once with EAGAIN even if the descriptor is
  // blocking, which hands the waiting, and so the time-out, to TryAgain. Peeking is the single
  // caller flag passed on; other bits are ignored.
  int osflags = MSG_DONTWAIT | ((flags & PR_MSG_PEEK) ? MSG_PEEK : 0);
  PRIntervalTime start = PR_IntervalNow();
  for (;;) {
    ssize_t n = ::recv(nf->osfd, buf, static_cast<std::size_t>(amount), osflags);
    if (n >= 0) return static_cast<PRInt32>(n);
    int err = errno;
    if (TryAgain(nf, err, POLLIN, start, timeout)) continue;
    return -1;
  }
}

PRInt32 SockSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  const char* p = static_cast<const char*>(buf);
  PRIntervalTime start = PR_IntervalNow();
  PRInt32 sent = 0;
  // Keeps sending until the whole amount is out, so on a blocking socket a short count means that
  // an error or time-out cut it off. The unnamed flags argument has no effect.
  while (sent < amount) {
    ssize_t n = ::send(nf->osfd, p + sent, static_cast<std::size_t>(amount - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<PRInt32>(n);
      continue;
    }
    int err = errno;
    // A non-blocking descriptor gives what went out before it would block.
    if (WouldBlock(err) && nf->nonBlocking && sent > 0) return sent;
    if (TryAgain(nf, err, POLLOUT, start, timeout)) continue;
    return sent > 0 ? sent : -1;
  }
  return sent;
}

PRInt32 SockRead(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return SockRecv(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

PRInt32 SockWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return SockSend(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

bool EnsureNonBlocking(int osfd) {
  int flags = fcntl(osfd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || fcntl(osfd, F_SETFL, flags | O_NONBLOCK) == 0;
}

PRStatus SockConnect(PRFileDesc* fd, const PRNetAddr* addr, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  sockaddr_storage ss;
  socklen_t len;
  if (!ToSockaddr(addr, &ss, &len)) return PR_FAILURE;
  // connect takes no flag like MSG_DONTWAIT, so the descriptor itself must be non-blocking, or the
  // kernel would wait here and ignore the time-out.
  if (!EnsureNonBlocking(nf->osfd)) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  PRIntervalTime start = PR_IntervalNow();
  if (::connect(nf->osfd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return PR_SUCCESS;
  int err = errno;
  // An interrupted connect goes on in the background just like EINPROGRESS; calling connect again
  // would not restart it, so both lead to waiting for the result.
  if (err != EINPROGRESS && err != EINTR) {
    SetErrorFromErrno(err);
    return PR_FAILURE;
  }
  // The caller polls by itself and then learns the outcome from PR_ConnectContinue.
  if (nf->nonBlocking) {
    PR_SetError(PR_IN_PROGRESS_ERROR, EINPROGRESS);
    return PR_FAILURE;
  }
  if (WaitFor(nf->osfd, POLLOUT, start, timeout) <= 0) return PR_FAILURE;
  // Writability just says that the attempt is over. SO_ERROR tells how it ended, 0 meaning
  // connected; if the query itself fails, its errno stands in for the result.
  int soerr = 0;
  socklen_t solen = sizeof soerr;
  if (getsockopt(nf->osfd, SOL_SOCKET, SO_ERROR, &soerr, &solen) != 0) soerr = errno;
  if (soerr != 0) {
    SetErrorFromErrno(soerr);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRFileDesc* SockAccept(PRFileDesc* fd, PRNetAddr* addr, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  PRIntervalTime start = PR_IntervalNow();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Both flags apply to the new descriptor from the start, so a fork and exec in another thread
    // cannot pass it on in between.
    int nfd = ::accept4(nf->osfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nfd >= 0) {
      PRFileDesc* accepted = NewNativeDesc(nfd, PR_DESC_SOCKET_TCP);
      if (accepted == nullptr) {
        ::close(nfd);
        return nullptr;
      }
      if (addr != nullptr) FromSockaddr(ss, len, addr);
      return accepted;
    }
    int err = errno;
    if (err == ECONNABORTED) continue;  // that one is gone: take the next
    if (TryAgain(nf, err, POLLIN, start, timeout)) continue;
    return nullptr;
  }
}

PRStatus SockBind(PRFileDesc* fd, const PRNetAddr* addr) {
  sockaddr_storage ss;
  socklen_t len;
  if (!ToSockaddr(addr, &ss, &len)) return PR_FAILURE;
  if (::bind(Self(fd)->osfd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRStatus SockListen(PRFileDesc* fd, PRIntn backlog) {
  if (::listen(Self(fd)->osfd, backlog) != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRStatus SockShutdown(PRFileDesc* fd, PRIntn how) {
  int h = how == PR_SHUTDOWN_RCV ? SHUT_RD : how == PR_SHUTDOWN_SEND ? SHUT_WR : how == PR_SHUTDOWN_BOTH ? SHUT_RDWR : -1;
  if (h < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (::shutdown(Self(fd)->osfd, h) != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRInt32 SockRecvfrom(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRNetAddr* addr, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  int osflags = MSG_DONTWAIT | ((flags & PR_MSG_PEEK) ? MSG_PEEK : 0);
  PRIntervalTime start = PR_IntervalNow();
  for (;;) {
    // Zeroed on each try: a connected stream socket may fill in no address, and addr then comes
    // back with family 0 instead of leftover bytes.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(nf->osfd, buf, static_cast<std::size_t>(amount), osflags, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (addr != nullptr) FromSockaddr(ss, len, addr);
      return static_cast<PRInt32>(n);
    }
    int err = errno;
    if (TryAgain(nf, err, POLLIN, start, timeout)) continue;
    return -1;
  }
}

PRInt32 SockSendto(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, const PRNetAddr* addr, PRIntervalTime timeout) {
  NativeFile* nf = Self(fd);
  if (BadAmount(buf, amount)) return -1;
  sockaddr_storage ss;
  socklen_t len;
  if (!ToSockaddr(addr, &ss, &len)) return -1;
  PRIntervalTime start = PR_IntervalNow();
  for (;;) {
    ssize_t n = ::sendto(nf->osfd, buf, static_cast<std::size_t>(amount), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<PRInt32>(n);
    int err = errno;
    if (TryAgain(nf, err, POLLOUT, start, timeout)) continue;
    return -1;
  }
}

PRInt32 SockAcceptread(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                       PRIntervalTime timeout) {
  if (nd == nullptr || raddr == nullptr || BadAmount(buf, amount)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PRNetAddr peer;
  PRFileDesc* accepted = SockAccept(sd, &peer, timeout);
  if (accepted == nullptr) return -1;
  PRInt32 n = SockRecv(accepted, buf, amount, 0, timeout);
  if (n < 0) {
    CloseNative(accepted);
    return -1;
  }
  // The peer address goes behind the amount bytes, rounded up to a multiple of 4: a buffer at 1000
  // with amount 10 puts it at 1012. The caller's buffer therefore needs room for amount, up to 3
  // bytes of padding and a PRNetAddr, however little was read.
  auto place = (reinterpret_cast<PRUword>(buf) + static_cast<PRUword>(amount) + 3) & ~static_cast<PRUword>(3);
  auto* where = reinterpret_cast<PRNetAddr*>(place);
  std::memcpy(where, &peer, sizeof peer);
  *nd = accepted;
  *raddr = where;
  return n;
}

// Sends all n bytes; `more` tells the kernel that more data follows at once
// (the header of a file: both leave in the same segments).
bool SendAll(NativeFile* nf, const void* buf, PRInt32 n, bool more, PRIntervalTime start, PRIntervalTime timeout) {
  const char* p = static_cast<const char*>(buf);
  int osflags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (n > 0) {
    ssize_t w = ::send(nf->osfd, p, static_cast<std::size_t>(n), osflags);
    if (w >= 0) {
      p += w;
      n -= static_cast<PRInt32>(w);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (WouldBlock(err)) {
      // Waits even on a socket marked non-blocking, since the bool result has no way to report a
      // part that went out.
      if (WaitFor(nf->osfd, POLLOUT, start, timeout) > 0) continue;
      return false;
    }
    SetErrorFromErrno(err);
    return false;
  }
  return true;
}

PRInt32 SockSendfile(PRFileDesc* sd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout) {
  if (sfd == nullptr || sfd->fd == nullptr || sfd->file_offset < 0 || sfd->file_nbytes < 0 || sfd->hlen < 0 ||
      sfd->tlen < 0 || (sfd->header == nullptr && sfd->hlen > 0) || (sfd->trailer == nullptr && sfd->tlen > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  // NativeOf looks below the layers, so the test on `lower` is needed as well: a layer on top may
  // change the bytes, and the kernel would read the raw file past it.
  NativeFile* file = ks::runtime::NativeOf(sfd->fd);
  // Only a plain file can be given to the kernel; anything else goes the
  // long way.
  if (file == nullptr || file->type != PR_DESC_FILE || sfd->fd->lower != nullptr) {
    return PR_EmulateSendFile(sd, sfd, flags, timeout);
  }
  NativeFile* nf = Self(sd);
  PRInt64 left = sfd->file_nbytes;
  // A length of 0 asks for everything from the offset to the end: offset 300 in a 1000-byte file
  // leaves 700, an offset past the end leaves 0.
  if (left == 0) {
    struct stat st;
    if (fstat(file->osfd, &st) != 0) {
      SetErrorFromErrno(errno);
      return -1;
    }
    left = st.st_size > sfd->file_offset ? st.st_size - sfd->file_offset : 0;
  }
  PRIntervalTime start = PR_IntervalNow();
  if (!SendAll(nf, sfd->header, sfd->hlen, left > 0 || sfd->tlen > 0, start, timeout)) return -1;
  PRInt64 total = sfd->hlen;
  // sendfile advances this local offset and leaves the file's own position alone, which is why
  // SockTransmitfile moves the position afterwards.
  off_t offset = static_cast<off_t>(sfd->file_offset);
  while (left > 0) {
    // Pieces of at most 1 GiB keep the size within what one call can take and report; 2.5 GiB goes
    // out as 1, 1 and 0.5 GiB if no call falls short.
    std::size_t chunk = static_cast<std::size_t>(std::min<PRInt64>(left, PRInt64{1} << 30));
    // sendfile(2) has no MSG_NOSIGNAL: a peer gone raises SIGPIPE, which
    // must not end the process.
    ssize_t n = WithoutSigpipe([&] { return ::sendfile(nf->osfd, file->osfd, &offset, chunk); });
    if (n > 0) {
      left -= n;
      total += n;
      continue;
    }
    if (n == 0) {  // the file is shorter than the part asked for
      PR_SetError(PR_END_OF_FILE_ERROR, 0);
      return -1;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (WouldBlock(err)) {
      if (WaitFor(nf->osfd, POLLOUT, start, timeout) > 0) continue;
      return -1;
    }
    SetErrorFromErrno(err);
    return -1;
  }
  if (!SendAll(nf, sfd->trailer, sfd->tlen, false, start, timeout)) return -1;
  total += sfd->tlen;
  // Closing starts from the topmost layer, so layers pushed above the socket are closed with it.
  // The returns of -1 in this function leave the socket open.
  if (flags & PR_TRANSMITFILE_CLOSE_SOCKET) {
    PRFileDesc* top = sd;
    while (top->higher != nullptr) top = top->higher;
    PR_Close(top);
  }
  return total > PR_INT32_MAX ? PR_INT32_MAX : static_cast<PRInt32>(total);
}

// From the file's position to its end, where the position then is.
PRInt32 SockTransmitfile(PRFileDesc* sd, PRFileDesc* file, const void* headers, PRInt32 hlen,
                         PRTransmitFileFlags flags, PRIntervalTime timeout) {
  if (file == nullptr || hlen < 0 || (headers == nullptr && hlen > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PROffset64 at = PR_Seek64(file, 0, PR_SEEK_CUR);
  PRFileInfo64 info{};
  if (at < 0 || PR_GetOpenFileInfo64(file, &info) != PR_SUCCESS) return -1;
  if (info.size <= at) {
    // Nothing of the file is left: the header alone.
    PRSendFileData none{file, at, 0, headers, hlen, nullptr, 0};
    // To SockSendfile a length of 0 means up to the end; starting at info.size makes that part
    // empty, also when the position was beyond the end, as with position 500 in a 300-byte file.
    none.file_offset = info.size;
    return SockSendfile(sd, &none, flags, timeout);
  }
  PRSendFileData data{file, at, info.size - at, headers, hlen, nullptr, 0};
  PRInt32 rv = SockSendfile(sd, &data, flags, timeout);
  if (rv >= 0 && !(flags & PR_TRANSMITFILE_CLOSE_SOCKET)) PR_Seek64(file, info.size, PR_SEEK_SET);
  return rv;
}

PRStatus SockName(PRFileDesc* fd, PRNetAddr* addr, bool peer) {
  if (addr == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(Self(fd)->osfd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(Self(fd)->osfd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  FromSockaddr(ss, len, addr);
  return PR_SUCCESS;
}

PRStatus SockGetsockname(PRFileDesc* fd, PRNetAddr* addr) { return SockName(fd, addr, false); }
PRStatus SockGetpeername(PRFileDesc* fd, PRNetAddr* addr) { return SockName(fd, addr, true); }

// --- Slots a kind does not have ------------------------------------------------------

void Invalid() { PR_SetError(PR_INVALID_METHOD_ERROR, 0); }

PRStatus NoConnect(PRFileDesc*, const PRNetAddr*, PRIntervalTime) { return Invalid(), PR_FAILURE; }
PRFileDesc* NoAccept(PRFileDesc*, PRNetAddr*, PRIntervalTime) { return Invalid(), nullptr; }
PRStatus NoBind(PRFileDesc*, const PRNetAddr*) { return Invalid(), PR_FAILURE; }
PRStatus NoListen(PRFileDesc*, PRIntn) { return Invalid(), PR_FAILURE; }
PRStatus NoShutdown(PRFileDesc*, PRIntn) { return Invalid(), PR_FAILURE; }
PRInt32 NoRecv(PRFileDesc*, void*, PRInt32, PRIntn, PRIntervalTime) { return Invalid(), -1; }
PRInt32 NoSend(PRFileDesc*, const void*, PRInt32, PRIntn, PRIntervalTime) { return Invalid(), -1; }
PRInt32 NoRecvfrom(PRFileDesc*, void*, PRInt32, PRIntn, PRNetAddr*, PRIntervalTime) { return Invalid(), -1; }
PRInt32 NoSendto(PRFileDesc*, const void*, PRInt32, PRIntn, const PRNetAddr*, PRIntervalTime) { return Invalid(), -1; }
PRInt32 NoAcceptread(PRFileDesc*, PRFileDesc**, PRNetAddr**, void*, PRInt32, PRIntervalTime) { return Invalid(), -1; }
PRInt32 NoTransmitfile(PRFileDesc*, PRFileDesc*, const void*, PRInt32, PRTransmitFileFlags, PRIntervalTime) {
  return Invalid(), -1;
}
PRInt32 NoSendfile(PRFileDesc*, PRSendFileData*, PRTransmitFileFlags, PRIntervalTime) { return Invalid(), -1; }
PRStatus NoName(PRFileDesc*, PRNetAddr*) { return Invalid(), PR_FAILURE; }
PRIntn NoReserved(PRFileDesc*) { return Invalid(), -1; }

// Entries are matched to the PRIOMethods fields by position alone, so a change in field order must
// be made here and in kFileMethods together. NativeOf also compares the address of this table to
// recognise a descriptor.
constexpr PRIOMethods kSocketMethods = {
    PR_DESC_SOCKET_TCP, NativeClose,    SockRead,         SockWrite,       NativeAvailable, NativeAvailable64,
    NativeFsync,        NativeSeek,     NativeSeek64,     NativeFileInfo,  NativeFileInfo64, NativeWritev,
    SockConnect,        SockAccept,     SockBind,         SockListen,      SockShutdown,    SockRecv,
    SockSend,           SockRecvfrom,   SockSendto,       NativePoll,      SockAcceptread,  SockTransmitfile,
    SockGetsockname,    SockGetpeername, SockSendfile,    NoReserved,      NoReserved,      NoReserved};

// Files fill the socket slots with the No functions, so a socket call on a file fails with an
// error instead of jumping through null.
constexpr PRIOMethods kFileMethods = {
    PR_DESC_FILE, NativeClose, FileRead,     FileWrite,    NativeAvailable, NativeAvailable64, NativeFsync,
    NativeSeek,   NativeSeek64, NativeFileInfo, NativeFileInfo64, NativeWritev, NoConnect,    NoAccept,
    NoBind,       NoListen,    NoShutdown,   NoRecv,       NoSend,          NoRecvfrom,        NoSendto,
    NativePoll,   NoAcceptread, NoTransmitfile, NoName,    NoName,          NoSendfile,        NoReserved,
    NoReserved,   NoReserved};

// Pipes differ from files in the reported type alone, so a changed file slot carries over by
// itself.
constexpr PRIOMethods kPipeMethods = [] {
  PRIOMethods m = kFileMethods;
  m.file_type = PR_DESC_PIPE;
  return m;
}();

}  // namespace

// Takes over osfd on success; on failure the descriptor stays open and remains the caller's to
// close.
PRFileDesc* NewNativeDesc(int osfd, PRDescType type) {
  NativeFile* nf = new (std::nothrow) NativeFile;
  PRFileDesc* fd = PR_NEWZAP(PRFileDesc);
  // Both allocations are tried before the test, and delete and PR_Free accept null, so one branch
  // cleans up whichever succeeded.
  if (nf == nullptr || fd == nullptr) {
    delete nf;
    PR_Free(fd);
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  nf->osfd = osfd;
  nf->type = type;
  // A FIFO opened as a file is turned into a pipe, in nf->type and the local type alike, so the
  // table chosen below agrees with the record. `fifo` is what routes writes through
  // WithoutSigpipe; if fstat fails, the given type stands.
  if (type != PR_DESC_SOCKET_TCP) {
    struct stat st{};
    if (fstat(osfd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      nf->fifo = true;
      nf->type = type = PR_DESC_PIPE;
    }
  }
  fd->methods = type == PR_DESC_SOCKET_TCP ? &kSocketMethods : type == PR_DESC_PIPE ? &kPipeMethods : &kFileMethods;
  fd->secret = reinterpret_cast<PRFilePrivate*>(nf);
  fd->identity = PR_NATIVE_IO_LAYER;
  return fd;
}

NativeFile* NativeOf(PRFileDesc* fd) {
  // Finds the runtime's record whatever layers lie on top. The table check matters as much as the
  // identity: a bottom descriptor with other methods may keep something else in `secret`, and Self
  // would miscast it.
  if (fd == nullptr) return nullptr;
  while (fd->lower != nullptr) fd = fd->lower;
  if (fd->identity != PR_NATIVE_IO_LAYER ||
      (fd->methods != &kSocketMethods && fd->methods != &kFileMethods && fd->methods != &kPipeMethods)) {
    return nullptr;
  }
  return Self(fd);
}

PRStatus CloseNative(PRFileDesc* fd) {
  NativeFile* nf = Self(fd);
  // A permanent descriptor reports success but keeps its data, record and OS descriptor, so it
  // stays usable after a close.
  if (nf->permanent) return PR_SUCCESS;
  std::vector<NativeFile::UserData> data;
  {
    // Moving the entries out under the lock lets the destructors run without it, so one that comes
    // back to this descriptor does not meet a mutex its own thread already holds.
    std::lock_guard<std::mutex> guard(nf->dataMutex);
    data.swap(nf->data);
  }
  // Runs from the last entry to the first, and before the close, so destructors still find the
  // descriptor open.
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    if (it->destructor != nullptr) it->destructor(it->data);
  }
  // Linux releases the descriptor even when close reports an error.
  int rc = ::close(nf->osfd);
  int err = errno;
  delete nf;
  PR_Free(fd);
  // An interrupted close counts as done; a second close could hit a number that another thread has
  // been given since.
  if (rc != 0 && err != EINTR) {
    SetErrorFromErrno(err);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

}  // namespace ks::runtime

PRStatus PR_ConnectContinue(PRFileDesc* fd, PRInt16 out_flags) {
  ks::runtime::NativeFile* nf = ks::runtime::NativeOf(fd);
  if (nf == nullptr || (out_flags & PR_POLL_NVAL)) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return PR_FAILURE;
  }
  // None of these flags means that the attempt is still running. Failure flags pass too, because
  // SO_ERROR below gives the precise reason.
  if ((out_flags & (PR_POLL_WRITE | PR_POLL_EXCEPT | PR_POLL_ERR | PR_POLL_HUP)) == 0) {
    PR_SetError(PR_IN_PROGRESS_ERROR, EINPROGRESS);
    return PR_FAILURE;
  }
  int soerr = 0;
  socklen_t solen = sizeof soerr;
  if (getsockopt(nf->osfd, SOL_SOCKET, SO_ERROR, &soerr, &solen) != 0) soerr = errno;
  if (soerr != 0) {
    ks::runtime::SetErrorFromErrno(soerr);
    return PR_FAILURE;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A peer name exists only once connected; its absence with no socket error means that the
  // attempt has not finished.
  if (getpeername(nf->osfd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    PR_SetError(PR_IN_PROGRESS_ERROR, EINPROGRESS);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}
