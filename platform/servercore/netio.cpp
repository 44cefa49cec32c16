// The socket calls of the core, over the portable runtime's descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/file.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/conn.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/net.h"

int net_listenqsize = 128;
int net_enableAsyncDNS = 0;
int net_enabledns = 1;

namespace {

std::atomic<int> g_accept_texit{0};

// Carries the runtime's system error into errno for the callers, which
// test errno (EPIPE, ...) and print system_errmsg().
void take_os_error() {
  PRInt32 os = PR_GetOSError();
  if (os != 0) {
    errno = os;
  } else if (PR_GetError() == PR_CONNECT_RESET_ERROR) {
    errno = ECONNRESET;
  } else if (PR_GetError() == PR_IO_TIMEOUT_ERROR) {
    errno = ETIMEDOUT;
  } else {
    errno = EIO;
  }
}

PRIntervalTime seconds(int timeout) {
  return timeout > 0 ? PR_SecondsToInterval(static_cast<PRUint32>(timeout)) : PR_INTERVAL_NO_TIMEOUT;
}

// --- Slow clients (see net.h) -------------------------------------------------

// The settings that bound a transfer with a client, read for each transfer
// (the core's settings are kept per thread, so this is cheap).
struct ClientRules {
  PRIntervalTime timeout;  // ClientTimeout: the longest wait for progress
  long long min_rate;      // ClientMinRate: bytes per second (0: none)
  long long piece;         // the bytes one timed piece of a send holds
};

constexpr long long kLeastPiece = 64 * 1024;
// The largest piece of a file a fast client is sent at once (client_sendfile).
constexpr long long kLargestPiece = 1024 * 1024;

ClientRules client_rules() {
  int timeout = conf_getint("ClientTimeout", 30);
  if (timeout <= 0) timeout = 30;
  int rate = conf_getint("ClientMinRate", 1024);
  if (rate < 0) rate = 1024;
  ClientRules r;
  r.timeout = PR_SecondsToInterval(static_cast<PRUint32>(timeout));
  r.min_rate = rate;
  r.piece = std::max(kLeastPiece, static_cast<long long>(rate) * timeout);
  if (r.piece > 0x40000000LL) r.piece = 0x40000000LL;
  return r;
}

// Threads waiting on a client now (in ClientWait).
std::atomic<int> g_client_waiters{0};

// This thread's request was found among too many waiting threads: its
// waits end at t_crowded_until.
thread_local bool t_crowded = false;
thread_local PRIntervalTime t_crowded_until = 0;

// How many threads may wait on clients before a new wait is cut short:
// ClientWaitShare per cent of RqThrottle, at least one.
int crowd_limit() {
  int threads = conf_getint("RqThrottle", 512);
  if (threads <= 0) threads = 512;
  int share = conf_getint("ClientWaitShare", 50);
  if (share <= 0) share = 50;
  long long limit = static_cast<long long>(threads) * share / 100;
  return limit < 1 ? 1 : limit > 0x7fffffff ? 0x7fffffff : static_cast<int>(limit);
}

// One wait on a client, counted while it lasts: how long it may last.
// Past the crowd limit the request's waits end ClientBusyTimeout seconds
// after the first such wait, so that slow clients cannot take every thread.
class ClientWait {
 public:
  explicit ClientWait(PRIntervalTime wanted) : limit_(wanted) {
    int waiting = g_client_waiters.fetch_add(1, std::memory_order_relaxed) + 1;
    PRIntervalTime now = PR_IntervalNow();
    if (!t_crowded && waiting > crowd_limit()) {
      int busy = conf_getint("ClientBusyTimeout", 1);
      if (busy <= 0) busy = 1;
      t_crowded = true;
      t_crowded_until = now + PR_SecondsToInterval(static_cast<PRUint32>(busy));
    }
    if (t_crowded) {
      auto left = static_cast<PRInt32>(t_crowded_until - now);
      if (left <= 0) {
        limit_ = PR_INTERVAL_NO_WAIT;
      } else if (static_cast<PRIntervalTime>(left) < limit_) {
        limit_ = static_cast<PRIntervalTime>(left);
      }
    }
  }
  ~ClientWait() { g_client_waiters.fetch_sub(1, std::memory_order_relaxed); }
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;
  PRIntervalTime limit() const { return limit_; }

 private:
  PRIntervalTime limit_;
};

// The body being read on this thread (ClientClock::BodyBegins): its socket,
// when the reading began, and the bytes read since.
thread_local SYS_NETFD t_body_sd = nullptr;
thread_local PRIntervalTime t_body_start = 0;
thread_local long long t_body_bytes = 0;

// How long the next read of the body may wait: ClientTimeout, and no longer
// than the rate allows with no byte more; PR_INTERVAL_NO_WAIT when the time
// is up already.
PRIntervalTime body_window(const ClientRules& r) {
  PRIntervalTime window = r.timeout;
  if (r.min_rate > 0) {
    long long allowed_ms = std::max<long long>(PR_IntervalToMilliseconds(r.timeout), t_body_bytes * 1000 / r.min_rate);
    long long elapsed_ms = PR_IntervalToMilliseconds(PR_IntervalNow() - t_body_start);
    if (elapsed_ms >= allowed_ms) return PR_INTERVAL_NO_WAIT;
    long long left = allowed_ms - elapsed_ms;
    if (left < static_cast<long long>(PR_IntervalToMilliseconds(window))) {
      window = PR_MillisecondsToInterval(static_cast<PRUint32>(left));
    }
  }
  return window;
}

}  // namespace

namespace ks::core {

namespace {
// The key of the connection state among a descriptor's private data.
const char g_conn_key = 0;

void destroy_conn_state(void* data) {
  auto* cs = static_cast<ConnState*>(data);
  clauth_set_cert(&cs->clauth, nullptr, nullptr);
  clauth_set_user(&cs->clauth, nullptr);
  pblock_free(cs->vars);
  netbuf_close(cs->spare_inbuf);
  delete cs;
}

// The client socket of the request running on this thread.
bool is_client(SYS_NETFD sd) {
  Session* sn = current_session();
  return sd && sn && sn->csd == sd;
}
}  // namespace

ConnState* conn_state(SYS_NETFD sd) {
  if (!sd) return nullptr;
  if (void* v = PR_GetFDPrivateData(sd, &g_conn_key)) return static_cast<ConnState*>(v);
  auto* cs = new ConnState;
  if (PR_SetFDPrivateData(sd, &g_conn_key, cs, destroy_conn_state) != PR_SUCCESS) {
    destroy_conn_state(cs);
    return nullptr;
  }
  return cs;
}

ClAuth_s* conn_clauth(ConnState* cs) { return cs ? &cs->clauth : nullptr; }
pblock* conn_vars(ConnState* cs) { return cs ? cs->vars : nullptr; }

int write_head_and(Request* rq, SYS_NETFD sd, const void* buf, int len) {
  char* head = rq->pending_head;
  int head_len = rq->pending_head_len;
  rq->pending_head = nullptr;
  rq->pending_head_len = 0;
  if (!sd || len < 0 || (len > 0 && !buf)) {
    std::free(head);
    rq->keep_alive = 0;
    errno = EBADF;
    return IO_ERROR;
  }
  PRIOVec iov[2];
  iov[0].iov_base = head;
  iov[0].iov_len = head_len;
  iov[1].iov_base = static_cast<char*>(const_cast<void*>(buf));
  iov[1].iov_len = len;
  PRInt32 n = client_writev(sd, iov, len > 0 ? 2 : 1);
  std::free(head);
  if (n != head_len + len) {
    take_os_error();
    if (n >= 0) errno = EPIPE;
    rq->keep_alive = 0;
    return IO_ERROR;
  }
  return len;
}

int flush_pending_head() {
  Request* rq = current_request();
  Session* sn = current_session();
  if (!rq || !rq->pending_head) return 0;
  if (!sn) {
    // Not the pipeline's request after all: nothing to write it to.
    std::free(rq->pending_head);
    rq->pending_head = nullptr;
    rq->pending_head_len = 0;
    rq->keep_alive = 0;
    return -1;
  }
  return write_head_and(rq, sn->csd, nullptr, 0) == IO_ERROR ? -1 : 0;
}

ClientClock::ClientClock() {
  t_crowded = false;
  t_body_sd = nullptr;
  t_body_bytes = 0;
}

ClientClock::~ClientClock() {
  t_crowded = false;
  t_body_sd = nullptr;
}

void ClientClock::BodyBegins(SYS_NETFD sd) {
  t_body_sd = sd;
  t_body_start = PR_IntervalNow();
  t_body_bytes = 0;
}

int io_recv(SYS_NETFD sd, void* buf, int sz, int timeout) {
  if (!sd || sz <= 0) return 0;
  // Whatever is read now may take its time: a waiting response head goes
  // out first.
  flush_pending_head();
  PRIntervalTime limit = seconds(timeout);
  bool body = t_body_sd == sd;
  if (body) {
    PRIntervalTime window = body_window(client_rules());
    if (window == PR_INTERVAL_NO_WAIT) {
      PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
      errno = ETIMEDOUT;
      return -2;
    }
    if (window < limit) limit = window;
  }
  PRInt32 n;
  if (body || is_client(sd)) {
    ClientWait wait(limit);
    n = PR_Recv(sd, buf, sz, 0, wait.limit());
  } else {
    n = PR_Recv(sd, buf, sz, 0, limit);
  }
  if (n >= 0) {
    if (body) t_body_bytes += n;
    return n;
  }
  if (PR_GetError() == PR_IO_TIMEOUT_ERROR) {
    errno = ETIMEDOUT;
    return -2;
  }
  take_os_error();
  return -1;
}

int client_send(SYS_NETFD sd, const void* buf, int len) {
  if (!sd || len < 0 || (len > 0 && !buf)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  ClientRules rules = client_rules();
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    int piece = left < rules.piece ? left : static_cast<int>(rules.piece);
    ClientWait wait(rules.timeout);
    PRInt32 n = PR_Send(sd, p, piece, 0, wait.limit());
    // A piece cut short ran out of time or met an error (the runtime's
    // error says which).
    if (n != piece) {
      if (n == 0) PR_SetError(PR_CONNECT_RESET_ERROR, EPIPE);
      return -1;
    }
    p += n;
    left -= n;
  }
  return len;
}

PRInt32 client_writev(SYS_NETFD sd, const PRIOVec* iov, int count) {
  if (!sd || count < 0 || count > PR_MAX_IOVECTOR_SIZE || (count > 0 && !iov)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len < 0 || (iov[i].iov_len > 0 && !iov[i].iov_base)) {
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
      return -1;
    }
    total += iov[i].iov_len;
  }
  if (total > 0x7fffffffLL) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  ClientRules rules = client_rules();
  long long done = 0;
  while (done < total) {
    long long piece = std::min(total - done, rules.piece);
    // The vectors of the bytes [done, done + piece).
    PRIOVec part[PR_MAX_IOVECTOR_SIZE];
    int parts = 0;
    long long at = 0;
    for (int i = 0; i < count && at < done + piece; ++i) {
      long long from = std::max(done - at, 0LL);
      long long to = std::min<long long>(iov[i].iov_len, done + piece - at);
      if (to > from) {
        part[parts].iov_base = iov[i].iov_base + from;
        part[parts].iov_len = static_cast<int>(to - from);
        ++parts;
      }
      at += iov[i].iov_len;
    }
    ClientWait wait(rules.timeout);
    PRInt32 n = PR_Writev(sd, part, parts, wait.limit());
    if (n != piece) {
      if (n == 0) PR_SetError(PR_CONNECT_RESET_ERROR, EPIPE);
      return -1;
    }
    done += piece;
  }
  return static_cast<PRInt32>(total);
}

PRInt32 client_sendfile(SYS_NETFD sd, PRSendFileData* sfd) {
  if (!sd || !sfd || !sfd->fd || sfd->file_offset < 0 || sfd->file_nbytes < 0 || sfd->hlen < 0 || sfd->tlen < 0 ||
      (sfd->hlen > 0 && !sfd->header) || (sfd->tlen > 0 && !sfd->trailer)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  long long left = sfd->file_nbytes;
  if (left == 0) {
    // To the end of the file.
    PRFileInfo64 info{};
    if (PR_GetOpenFileInfo64(sfd->fd, &info) != PR_SUCCESS) return -1;
    left = info.size > sfd->file_offset ? info.size - sfd->file_offset : 0;
  }
  ClientRules rules = client_rules();
  const long long largest = std::max(kLargestPiece, rules.piece);
  long long piece = rules.piece;
  long long offset = sfd->file_offset;
  long long total = 0;
  bool first = true;
  do {
    long long part = std::min(left, piece);
    bool last = part == left;
    PRSendFileData data{sfd->fd,
                        offset,
                        part,
                        first ? sfd->header : nullptr,
                        first ? sfd->hlen : 0,
                        last ? sfd->trailer : nullptr,
                        last ? sfd->tlen : 0};
    ClientWait wait(rules.timeout);
    PRIntervalTime began = PR_IntervalNow();
    PRInt32 n = PR_SendFile(sd, &data, PR_TRANSMITFILE_KEEP_OPEN, wait.limit());
    if (n < 0) return -1;
    // Each call costs the same whatever its size: a client that takes its
    // pieces quickly gets larger ones, one that slows down the least again.
    PRIntervalTime took = PR_IntervalNow() - began;
    if (took < rules.timeout / 8) {
      piece = std::min(piece * 2, largest);
    } else if (took > rules.timeout / 4) {
      piece = rules.piece;
    }
    total += n;
    offset += part;
    left -= part;
    first = false;
  } while (left > 0);
  return total > 0x7fffffffLL ? 0x7fffffff : static_cast<PRInt32>(total);
}

int net_write_raw(SYS_NETFD sd, const void* buf, int len) {
  if (!sd || len < 0) {
    errno = EBADF;
    return IO_ERROR;
  }
  // The client's connection: a client that does not take it must not hold
  // the thread (see client_send).
  if (is_client(sd)) {
    if (client_send(sd, buf, len) != len) {
      take_os_error();
      return IO_ERROR;
    }
    return len;
  }
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    PRInt32 n = PR_Send(sd, p, left, 0, PR_INTERVAL_NO_TIMEOUT);
    if (n <= 0) {
      take_os_error();
      if (n == 0) errno = EPIPE;
      return IO_ERROR;
    }
    p += n;
    left -= n;
  }
  return len;
}

}  // namespace ks::core

namespace {
// Parts up to this size are read and written (see net_sendfile).
constexpr long long kSmallPart = 16384;
}  // namespace

int net_sendfile(SYS_NETFD sd, sendfiledata* sfd) {
  using namespace ks::core;
  Request* rq = current_request();
  Session* sn = current_session();
  bool ours = rq && sn && sn->csd == sd;
  auto failed = [&](int err) {
    if (err) errno = err;
    if (ours) rq->keep_alive = 0;
    return IO_ERROR;
  };
  if (!sd || !sfd || sfd->fd < 0 || sfd->offset < 0 || sfd->len < 0 || sfd->hlen < 0 || sfd->tlen < 0 ||
      (sfd->hlen > 0 && !sfd->header) || (sfd->tlen > 0 && !sfd->trailer)) {
    if (ours && rq->pending_head) {
      std::free(rq->pending_head);
      rq->pending_head = nullptr;
      rq->pending_head_len = 0;
    }
    return failed(EBADF);
  }
  if (sfd->len > 0 && sfd->len <= kSmallPart) {
    // A small part costs less read and sent in one piece than handed to
    // the kernel through a descriptor of its own.
    char buf[kSmallPart];
    size_t got = 0;
    while (got < static_cast<size_t>(sfd->len)) {
      ssize_t r = ::pread(sfd->fd, buf + got, static_cast<size_t>(sfd->len) - got,
                          static_cast<off_t>(sfd->offset + static_cast<long long>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r == 0 ? EIO : errno;
        if (ours && rq->pending_head) {
          std::free(rq->pending_head);
          rq->pending_head = nullptr;
          rq->pending_head_len = 0;
        }
        return failed(err);
      }
      got += static_cast<size_t>(r);
    }
    int len = static_cast<int>(got);
    if ((sfd->hlen > 0 && net_write(sd, sfd->header, sfd->hlen) != sfd->hlen) || net_write(sd, buf, len) != len ||
        (sfd->tlen > 0 && net_write(sd, sfd->trailer, sfd->tlen) != sfd->tlen)) {
      return failed(0);
    }
    return sfd->hlen + len + sfd->tlen;
  }
  // The response head waiting for its body leaves first: as the header, or
  // with the caller's header in one gathered write.
  const void* header = sfd->header;
  int hlen = sfd->hlen;
  char* head = nullptr;
  int head_len = 0;
  long long sent_before = 0;
  if (ours && rq->pending_head) {
    if (hlen > 0) {
      if (net_write(sd, header, hlen) != hlen) return failed(0);
      sent_before = hlen;
      header = nullptr;
      hlen = 0;
    } else {
      head = rq->pending_head;
      head_len = rq->pending_head_len;
      rq->pending_head = nullptr;
      rq->pending_head_len = 0;
      header = head;
      hlen = head_len;
    }
  }
  // The runtime's view of the file owns a descriptor of its own.
  int dupfd = ::fcntl(sfd->fd, F_DUPFD_CLOEXEC, 0);
  PRFileDesc* file = dupfd < 0 ? nullptr : PR_ImportFile(dupfd);
  if (!file) {
    int err = errno ? errno : ENOMEM;
    if (dupfd >= 0) ::close(dupfd);
    std::free(head);
    return failed(err);
  }
  PRSendFileData data{file, sfd->offset, sfd->len, header, hlen, sfd->trailer, sfd->tlen};
  PRInt32 n = ks::core::client_sendfile(sd, &data);
  int err = 0;
  if (n < 0) {
    take_os_error();
    err = errno;
  }
  PR_Close(file);
  std::free(head);
  if (n < 0) return failed(err);
  long long body = static_cast<long long>(n) - head_len;
  note_bytes_sent(sd, body);
  body += sent_before;
  return body > 0x7fffffff ? 0x7fffffff : static_cast<int>(body);
}

int net_init(int) {
  int q = conf_getint("ListenQ", 128);
  net_listenqsize = q > 0 ? q : 128;
  return 0;
}

int net_socket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

SYS_NETFD net_create_listener(const char* address, int port) {
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  PRNetAddr na;
  std::memset(&na, 0, sizeof na);
  na.inet.family = PR_AF_INET;
  na.inet.port = htons(static_cast<uint16_t>(port));
  if (address && *address) {
    struct in_addr in;
    if (::inet_pton(AF_INET, address, &in) == 1) {
      na.inet.ip = in.s_addr;
    } else {
      struct addrinfo hints {};
      hints.ai_family = AF_INET;
      struct addrinfo* res = nullptr;
      if (::getaddrinfo(address, nullptr, &hints, &res) != 0 || !res) {
        errno = EADDRNOTAVAIL;
        return nullptr;
      }
      na.inet.ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
      ::freeaddrinfo(res);
    }
  }
  PRFileDesc* sd = PR_NewTCPSocket();
  if (!sd) {
    take_os_error();
    return nullptr;
  }
  PRSocketOptionData opt;
  opt.option = PR_SockOpt_Reuseaddr;
  opt.value.reuse_addr = PR_TRUE;
  PR_SetSocketOption(sd, &opt);
  if (PR_Bind(sd, &na) != PR_SUCCESS || PR_Listen(sd, net_listenqsize) != PR_SUCCESS) {
    take_os_error();
    int e = errno;
    PR_Close(sd);
    errno = e;
    return nullptr;
  }
  return sd;
}

int net_listen(SYS_NETFD sd, int qsize) {
  if (!sd) return -1;
  if (PR_Listen(sd, qsize > 0 ? qsize : net_listenqsize) != PR_SUCCESS) {
    take_os_error();
    return -1;
  }
  return 0;
}

int net_read(SYS_NETFD sd, void* buf, int sz, int timeout) {
  int n = ks::core::io_recv(sd, buf, sz, timeout);
  return n < 0 ? IO_ERROR : n;
}

int net_isalive(SYS_NETFD sd) {
  int fd = net_native(sd);
  if (fd < 0) return 0;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r = ::poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 1 : 0;
  if (r == 0) return 1;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
  return 1;
}

namespace {

using ks::core::NameLookup;

// The system's resolver: kFailed when it could not answer now.
NameLookup SystemResolver(const sockaddr_in& sa, bool verify, std::string* name) {
  char host[NI_MAXHOST];
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
  if (rc == EAI_NONAME) return NameLookup::kNoName;
  if (rc != 0) return NameLookup::kFailed;
  if (verify) {
    // The name must lead back to the address.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA) return NameLookup::kNoName;
    if (rc != 0) return NameLookup::kFailed;
    bool found = false;
    for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
      found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == sa.sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    if (!found) return NameLookup::kNoName;
  }
  name->assign(host);
  return NameLookup::kName;
}

std::atomic<ks::core::NameResolver> g_resolver{SystemResolver};

}  // namespace

namespace ks::core {
NameResolver SetNameResolver(NameResolver resolver) {
  return g_resolver.exchange(resolver ? resolver : SystemResolver);
}
}  // namespace ks::core

int net_ip2host_cached(const char* ip, int verify, char** host) {
  *host = nullptr;
  if (!ip) return 1;
  std::string name;
  switch (ks::core::DnsCacheFind(ip, verify != 0, &name)) {
    case ks::core::DnsCached::kName:
      *host = system_strdup(name.c_str());
      return 1;
    case ks::core::DnsCached::kNoName:
      return 1;
    case ks::core::DnsCached::kUnknown:
      break;
  }
  return 0;
}

char* net_ip2host(const char* ip, int verify) {
  if (!ip) return nullptr;
  char* host = nullptr;
  if (net_ip2host_cached(ip, verify, &host)) return host;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return nullptr;
  std::string name;
  NameLookup found = g_resolver.load()(sa, verify != 0, &name);
  if (found == NameLookup::kFailed) {
    // Kept for a short while: a resolver that is slow or down is not asked
    // again by every request in the meantime.
    ks::core::DnsCachePutFailure(ip, verify != 0);
    return nullptr;
  }
  ks::core::DnsCachePut(ip, verify != 0, name);
  return found == NameLookup::kName ? system_strdup(name.c_str()) : nullptr;
}

int net_close(SYS_NETFD sd) {
  if (!sd) return -1;
  return PR_Close(sd) == PR_SUCCESS ? 0 : -1;
}

void net_drain_input(SYS_NETFD sd) {
  if (!sd || conf_globals.security) return;
  int fd = net_native(sd);
  if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) return;
  constexpr long kMaxBytes = 256 * 1024;
  // A wait on the client like any other: among too many of them it is cut
  // short (a client that keeps sending would hold the thread the whole time).
  ClientWait wait(PR_SecondsToInterval(2));
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(PR_IntervalToMilliseconds(wait.limit()));
  long drained = 0;
  char buf[4096];
  while (drained < kMaxBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += n;
  }
}

int net_native(SYS_NETFD sd) { return sd ? PR_FileDesc2NativeHandle(sd) : -1; }

void net_accept_texit() { g_accept_texit.store(1); }
int net_accept_texit_called() { return g_accept_texit.load(); }

int file_setinherit(SYS_NETFD sd, int value) {
  if (!sd) return -1;
  return PR_SetFDInheritable(sd, value ? PR_TRUE : PR_FALSE) == PR_SUCCESS ? 0 : -1;
}
