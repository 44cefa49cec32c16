// Sockets and buffered network I/O of the server core. Sockets are the
// portable runtime's descriptors, so SSL layers pushed on them take part.
#ifndef PLATFORM_SERVERCORE_NET_H
#define PLATFORM_SERVERCORE_NET_H

#include <netinet/in.h>

#include <string>

#include "platform/runtime/descriptor.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/records.h"

// Network start-up; returns 0.
int net_init(int security);
// A native socket, or -1.
int net_socket(int domain, int type, int protocol);
// A bound, listening TCP socket on address (null or "": any) and port, not
// inherited by children; null on failure (errno kept).
SYS_NETFD net_create_listener(const char* address, int port);
// listen(2) on the socket; 0 or -1.
int net_listen(SYS_NETFD sd, int qsize);
// Listen queue size for net_create_listener: the ListenQ setting, by
// default kListenQueueDefault. Connections the server has not accepted yet
// wait there, in the kernel, in the order they came; one more than it holds
// is dropped, and its client tries again only after a second, then three
// (128, the old default, was less than a crowd of 200 clients, and a login
// among them took 1 or 3 s more). The kernel caps the size at
// net.core.somaxconn (4096 on current kernels). A waiting connection costs
// a few KiB of kernel memory and no descriptor or thread of the server, and
// the server takes them in order as fast as it answers.
inline constexpr int kListenQueueDefault = 4096;
extern int net_listenqsize;
// Reads up to sz bytes waiting at most timeout seconds (<= 0: no limit):
// bytes, 0 at end of stream, IO_ERROR (also on time-out).
int net_read(SYS_NETFD sd, void* buf, int sz, int timeout);
// Writes all bytes; the count, or IO_ERROR (a closed peer gives an error,
// never SIGPIPE).
int net_write(SYS_NETFD sd, const void* buf, int len);
// 0 once the peer has closed the connection, else 1.
int net_isalive(SYS_NETFD sd);
// The host name of an address text (forward-confirmed when verify), a new
// text, or null. Answers are kept in the name cache (dnscache.h), a failed
// lookup for a shorter while.
char* net_ip2host(const char* ip, int verify);
// What net_ip2host would answer from the name cache alone, without a
// lookup: 1 with *host set (a new text, or null for an address without a
// name), or 0 when the cache does not hold the answer.
int net_ip2host_cached(const char* ip, int verify, char** host);
namespace ks::core {
// What a name lookup found: a name, an address without a (confirmed) name,
// or no answer now (the resolver failed or could not be reached).
enum class NameLookup { kName, kNoName, kFailed };
// The resolver net_ip2host asks: the reverse lookup of an address and, with
// verify, the forward lookup of the name that must lead back to it; the
// name in *name for kName.
using NameResolver = NameLookup (*)(const sockaddr_in& addr, bool verify, std::string* name);
// Puts the resolver net_ip2host asks and returns the one it replaces. The
// system's (getnameinfo and getaddrinfo) is in place from the start; tests
// put one that fails or counts its questions, never while sessions run.
NameResolver SetNameResolver(NameResolver resolver);
}  // namespace ks::core

// Closes a socket; 0 or -1.
int net_close(SYS_NETFD sd);
// Before closing a connection whose input may not all have been read:
// closing with unread input resets the connection, and the reset can
// destroy the answer still on its way to the client. Shuts the sending side
// (the client sees the end of the answer) and reads and drops the input
// until the client closes, for at most two seconds and 256 KiB. Nothing on
// a secure listen socket, whose layer ends its connections itself.
void net_drain_input(SYS_NETFD sd);
// Closes a connection after its answer when the client may still be
// sending (its next requests, the rest of a body): in stages, as RFC 7230
// (6.6) asks, so that no reset destroys the answer on its way. The server's
// closer takes the connection (net_set_staged_close: the daemon shuts the
// sending side and reads the input off until the client closes, without
// holding a thread); without one the calling thread reads the input off
// (net_drain_input) and closes. 0, or -1 for a null socket.
int net_close_staged(SYS_NETFD sd);
// The server's staged closer: it owns the connection from the call on and
// closes it itself, at once or later. null: none (net_close_staged drains
// and closes on the calling thread).
void net_set_staged_close(void (*closer)(SYS_NETFD sd));
// The native descriptor beneath a socket, or -1.
int net_native(SYS_NETFD sd);
// Start-up SIGTERM: no new connections are accepted.
void net_accept_texit();
int net_accept_texit_called();
// Marks a socket (not) inherited by child processes.
int file_setinherit(SYS_NETFD sd, int value);
// Asynchronous name lookups are off (0); name lookups are on (1).
extern int net_enableAsyncDNS;
extern int net_enabledns;

// A reader on sd with a buffer of size bytes.
netbuf* netbuf_open(SYS_NETFD sd, int size);
// Frees the reader (the socket stays open).
void netbuf_close(netbuf* buf);
// Refills when empty: the next byte, IO_EOF (0; also a NUL byte's value) or
// IO_ERROR (errmsg set). With advance 0 the byte is not consumed.
int netbuf_next(netbuf* buf, int advance);
inline int netbuf_getc(netbuf* buf) {
  return buf->pos < buf->cursize ? buf->inbuf[buf->pos++] : netbuf_next(buf, 1);
}
// Copies len bytes (-1: to the end of the stream) to sd, first the buffered
// ones then from the socket; the count, or IO_ERROR with errmsg set (the
// count copied so far is then lost). A copy that ends early because the
// stream ended is IO_ERROR when len was given.
int netbuf_buf2sd(netbuf* buf, SYS_NETFD sd, int len);
// Sends the rest of the file to sd: the count, or IO_ERROR. A regular
// file's bytes go through net_sendfile.
int filebuf_buf2sd(filebuf* buf, SYS_NETFD sd);

// A part of a file for net_sendfile: len bytes from offset (len 0: up to
// the end of the file), between header and trailer (null with length 0).
struct sendfiledata {
  SYS_FILE fd;
  long long offset;
  long long len;
  const void* header;
  int hlen;
  const void* trailer;
  int tlen;
};
// Sends header, the part of the file and trailer through the runtime's
// PR_SendFile: on a plain socket the kernel copies the file to the
// connection (sendfile(2)), never through this process; a layer that must
// see every byte (SSL) reads the file and sends it itself. A response head
// the pipeline holds back (http_start_response) goes first, with the
// header. The descriptor's file position does not move. Returns the bytes
// of header, file and trailer sent, or IO_ERROR (errno set; also when the
// file is shorter than the part), and the connection is then not kept.
int net_sendfile(SYS_NETFD sd, sendfiledata* sfd);

namespace ks::core {
// Slow clients. A client that takes its answer, or sends its request body,
// too slowly must not hold a thread for ever, and clients that keep
// threads waiting must not take every thread:
// - a send to a client goes out in pieces of at least 64 KiB (or
//   ClientMinRate times ClientTimeout bytes, when more), and each piece must
//   leave within ClientTimeout seconds (30): a client that stops reading
//   ends the connection after that long, one slower than about a piece per
//   ClientTimeout soon after. A file's pieces grow (up to 1 MiB) while the
//   client takes each within an eighth of ClientTimeout and shrink again
//   when it takes one in more than a quarter, so that a fast client costs
//   few calls and a slow one is held to the least piece;
// - a read of a request's body (from ClientClock::BodyBegins on) is judged
//   on its recent bytes: each ClientTimeout seconds spent waiting on the
//   client must bring ClientMinRate (1024; 0: no minimum) times
//   ClientTimeout bytes, or what is left of the body (at least a byte),
//   however fast the body came before; the window starts again when its
//   bytes have come. Time the server spends between reads is not counted.
//   A body that came fast and then trickles is thus ended ClientTimeout
//   after its last fair window;
// - a thread waiting on a client (any of these, the wait for the rest of a
//   request head, and the drain before a close) is listed with how far its
//   client is behind ClientMinRate: the client's clock runs while it is
//   waited on, and every byte it takes or sends pays 1/ClientMinRate
//   seconds of it back, up to the present (the bytes that move inside a
//   wait are asked of the kernel). A client ClientBusyTimeout seconds (1)
//   behind or more is stalled. While more than ClientWaitShare per cent (50)
//   of RqThrottle (512) waits are stalled, the longest-stalled are ended
//   (their connections shut down) until that share is left, so that a crowd
//   of slow clients is shed and the other threads stay free, while a
//   transfer that keeps ClientMinRate is never counted nor ended.
// A wait that runs out, or is ended among stalled ones, fails with
// PR_IO_TIMEOUT_ERROR (errno ETIMEDOUT).
//
// Ends, whatever the share, the wait of the client furthest behind among
// those that make no progress (its connection shut down as the share rule
// does; the waiting thread fails and closes it): for a server short of
// descriptors or threads, a head, body or answer that barely moves is the
// cheapest thing to lose. A client makes no progress while it is a quarter
// of a second behind ClientMinRate (a read whose bytes have come makes
// progress), or, for a send, has taken nothing of the answer for a quarter
// of a second; a client that keeps the rate is never ended so.
// Whether one was ended. When none was, the waits are looked at again
// every 50 ms for as long as the server wants some ended (below).
bool client_wait_end_stalled();
//
// Sets the server's count of client waits it wants ended now (threads run
// short; nullptr or 0: none), asked under the lock of the listed waits (it
// must take no lock): while it is more than the waits ended already whose
// threads have not seen it yet, those of the clients furthest behind
// among those that make no progress (above) are ended as they come to be
// so, looked at every 50 ms.
void client_wait_set_wanted(int (*wanted)());
//
// Sends all len bytes to the client socket sd under the rule above: len, or
// -1 (the runtime's error set).
int client_send(SYS_NETFD sd, const void* buf, int len);
// The same for gathered bytes: their total, or -1.
PRInt32 client_writev(SYS_NETFD sd, const PRIOVec* iov, int count);
// PR_SendFile (PR_TRANSMITFILE_KEEP_OPEN) under the same rule, the file in
// pieces: the bytes sent (at most PR_INT32_MAX is reported), or -1 with the
// runtime's error set (PR_END_OF_FILE_ERROR when the file ends before the
// part).
PRInt32 client_sendfile(SYS_NETFD sd, PRSendFileData* sfd);
// The client clock of the request running on this thread (made by the
// pipeline when a request begins, and by the daemon for the requests it
// answers itself): while it lives, the thread's waits on clients follow the
// rules above for this request (how far its client is behind carries from
// one wait to the next, and starts at nothing with each request); from
// BodyBegins on, reads of sd are reads of the request's body (progress and
// rate).
class ClientClock {
 public:
  ClientClock();
  ~ClientClock();
  ClientClock(const ClientClock&) = delete;
  ClientClock& operator=(const ClientClock&) = delete;
  void BodyBegins(SYS_NETFD sd);
};

// Reads more bytes into an empty buffer: >0 bytes, 0 end of stream, -1
// error, -2 time-out.
int netbuf_fill(netbuf* buf);
// The connection state kept with a socket (client authentication and the
// per-connection client variables); made on first use, released when the
// socket is closed. Null for a null socket.
struct ConnState;
ConnState* conn_state(SYS_NETFD sd);
ClAuth_s* conn_clauth(ConnState* cs);
pblock* conn_vars(ConnState* cs);
// Reads up to sz bytes waiting at most timeout seconds (<= 0: no limit):
// >0 bytes, 0 end of stream, -1 error (errno set), -2 time-out.
int io_recv(SYS_NETFD sd, void* buf, int sz, int timeout);
// net_write without counting the bytes as body of the current request.
int net_write_raw(SYS_NETFD sd, const void* buf, int len);
// Counts n bytes written to sd as body of the request running on this
// thread when sd is its client socket.
void note_bytes_sent(SYS_NETFD sd, long long n);
// Writes the request's waiting response head (see http_start_response)
// and then len bytes of buf in one gathered write: len, or IO_ERROR (the
// connection is then not kept). The head is released either way.
int write_head_and(Request* rq, SYS_NETFD sd, const void* buf, int len);
// Writes the waiting head of the request running on this thread, if it
// has one: 0, or -1 when writing failed.
int flush_pending_head();
// The security of a connection: a function the program's SSL side
// installs, which adds "cipher", "keysize" and "secret-keysize" of the
// socket's completed handshake to vars (nothing for a socket without SSL).
// The core cannot reach the SSL engine itself; it calls the function once
// per connection, when the connection's first session is made (its first
// request has been read, so the handshake is done). Installed at start-up,
// before connections are accepted; null removes it.
using ConnSecurityFn = void (*)(SYS_NETFD sd, pblock* vars);
void set_conn_security_hook(ConnSecurityFn fn);
// A security variable of the socket's connection (the hook asked once per
// connection, as for a session), or null: for answers given without a
// session (the fast path's log lines).
const char* conn_security_var(SYS_NETFD sd, const char* name);
}  // namespace ks::core

#endif
