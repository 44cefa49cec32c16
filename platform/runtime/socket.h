// Sockets: creation, import and options.
//
// Sockets are created close-on-exec. Blocking is emulated over the
// operating system's non-blocking calls, so every call can honour its
// time-out; PR_SockOpt_Nonblocking makes the calls fail with
// PR_WOULD_BLOCK_ERROR (PR_IN_PROGRESS_ERROR for connect) instead of
// waiting. Accepted sockets start blocking.
#pragma once

#include "platform/runtime/descriptor.h"

// A TCP socket of the family (PR_AF_INET or PR_AF_LOCAL).
PRFileDesc* PR_OpenTCPSocket(PRIntn af);
// An IPv4 TCP socket.
PRFileDesc* PR_NewTCPSocket();
// Two connected stream sockets (local domain).
PRStatus PR_NewTCPSocketPair(PRFileDesc* fds[2]);
// Wraps an existing socket descriptor (for example one inherited from a
// watchdog parent); the descriptor's inheritance is left as it is. On
// failure the descriptor stays open and belongs to the caller.
PRFileDesc* PR_ImportTCPSocket(PRInt32 osfd);

enum PRSockOption {
  PR_SockOpt_Nonblocking,     // value.non_blocking
  PR_SockOpt_Linger,          // value.linger
  PR_SockOpt_Reuseaddr,       // value.reuse_addr
  PR_SockOpt_Keepalive,       // value.keep_alive
  PR_SockOpt_RecvBufferSize,  // value.recv_buffer_size
  PR_SockOpt_SendBufferSize,  // value.send_buffer_size
  PR_SockOpt_NoDelay,         // value.no_delay (TCP_NODELAY)
  PR_SockOpt_MaxSegment,      // value.max_segment (TCP_MAXSEG)
  PR_SockOpt_Last
};

struct PRLinger {
  PRBool polarity;        // linger on close
  PRIntervalTime linger;  // for how long
};

struct PRSocketOptionData {
  PRSockOption option;
  union {
    PRBool non_blocking;
    PRBool reuse_addr;
    PRBool keep_alive;
    PRBool no_delay;
    PRLinger linger;
    PRSize recv_buffer_size;
    PRSize send_buffer_size;
    PRSize max_segment;
  } value;
};

// Options apply to the socket beneath the stack. Buffer sizes read back are
// what the kernel reports (Linux doubles the size it was given).
PRStatus PR_SetSocketOption(PRFileDesc* fd, const PRSocketOptionData* data);
PRStatus PR_GetSocketOption(PRFileDesc* fd, PRSocketOptionData* data);
