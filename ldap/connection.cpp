// Connections of a session: turning a host list into a TCP connection (name
// lookup, socket, optional secure layer, optional non-blocking connect),
// finding, releasing and losing connections, sending with the errors
// classified, and the select state over all connections of a session.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <string>
#include <vector>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ldap/ldap_internal.h"
#include "platform/base/wait_hook.h"

namespace ks::ldap {
// ksldapi_new_connection asks this before it uses the rebind callback; a false answer drops the
// callback, and the bind goes out with an empty name and password.
bool MayRebindTo(LDAP* ld, const LDAPServer* srv);
}  // namespace ks::ldap

namespace {

// Binds only while a select hook is installed, because fd_set holds no higher descriptor; the poll
// table used otherwise has no such limit.
constexpr int kMaxSelectFd = FD_SETSIZE;  // 1024

// A descriptor made by the socket hook may be a number that only the hooks understand, so it has
// to go back through the close hook. A negative one is ignored, which lets callers pass "none".
void CloseDescriptor(LDAP* ld, int fd) {
  if (fd < 0) return;
  if (ld->ld_io_installed && ld->ld_io.io_close) {
    ld->ld_io.io_close(fd);
  } else {
    ::close(fd);
  }
}

// Connects a socket of ours with a bounded wait (LDAP_OPT_KS_CONNECT_TIMEOUT).
int ConnectWithTimeout(int fd, const sockaddr* sa, socklen_t len, int timeout_ms) {
  // The flags are kept so that the socket is handed back in the blocking mode it came in.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int rc = ::connect(fd, sa, len);
  if (rc < 0 && errno == EINPROGRESS) {
    if (timeout_ms != 0) ks::base::BeforeWait();
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // No event within the limit is reported as ETIMEDOUT, so the caller sees an ordinary failed
    // connect.
    if (n == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (n < 0) {
      rc = -1;
    } else {
      int err = 0;
      socklen_t elen = sizeof err;
      // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, else
      // the error, such as ECONNREFUSED, which is moved to errno.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
      if (err) {
        errno = err;
        rc = -1;
      } else {
        rc = 0;
      }
    }
  }
  // The fcntl that restores the flags may change errno, and the caller still has to read the
  // reason for the failure from it.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

// Addresses of a host: a dotted IPv4 address alone, or the name looked up.
bool ResolveHost(LDAP* ld, const char* host, std::vector<in_addr>* out) {
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    out->push_back(a);
    return true;
  }
  ks::base::BeforeWait();  // a name to look up
  hostent he{};
  hostent* hp = nullptr;
  int herr = 0;
  if (ld->ld_dns.dns_gethostbyname) {
    int size = ld->ld_dns.dns_bufsize > 0 ? ld->ld_dns.dns_bufsize : 1024;
    // The hook's result may point into this buffer and into `he`, so both must live until the
    // addresses are copied out below.
    std::vector<char> buf(static_cast<size_t>(size));
    hp = ld->ld_dns.dns_gethostbyname(host, &he, buf.data(), size, &herr, ld->ld_dns.dns_extradata);
    // Exactly 4 bytes are copied for each address, so an answer of another family or length is
    // passed over.
    if (hp && hp->h_addrtype == AF_INET && hp->h_length == 4) {
      for (char** p = hp->h_addr_list; p && *p; ++p) {
        std::memcpy(&a, *p, 4);
        out->push_back(a);
      }
    }
    // With a DNS hook installed its answer is final: an empty result is a failure and the system
    // resolver is not tried.
    return !out->empty();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type, and the
  // connect loop would then try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET) out->push_back(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr);
  }
  freeaddrinfo(res);
  return !out->empty();
}

// The connection being made by this thread, published to the I/O hooks.
thread_local const LDAPConnectingInfo* connecting = nullptr;

// Publishes `info` for the calling thread while in scope (nested connects,
// such as a hook opening a session of its own, restore the outer one).
class ConnectingScope {
 public:
  // Saving the previous pointer makes scopes nest like a stack: an inner connect publishes its own
  // record, and the outer one is back when it ends.
  explicit ConnectingScope(const LDAPConnectingInfo* info) : saved_(connecting) { connecting = info; }
  ~ConnectingScope() { connecting = saved_; }
  // A copy would put the saved pointer back a second time, at the wrong moment.
  ConnectingScope(const ConnectingScope&) = delete;
  ConnectingScope& operator=(const ConnectingScope&) = delete;

 private:
  const LDAPConnectingInfo* saved_;
};

}  // namespace

// Null unless the calling thread is inside a ConnectingScope. The record lives on the stack of
// ksldapi_connect_to_host, so a hook must not keep the pointer after it returns.
const LDAPConnectingInfo* ldap_get_connecting_info() { return connecting; }

// Tries each address of `host`, or the single `address` (network byte order) when `host` is null.
// Returns 0 when connected, -2 when an asynchronous connect is still under way, and -1 on failure
// with the session error set. The descriptor is stored in `sb` only for 0 and -2.
int ksldapi_connect_to_host(LDAP* ld, Sockbuf* sb, const char* host, unsigned long address, int port,
                            int async, int secure) {
  // Checked before any lookup or socket is made; the later call of io_ssl_enable relies on it and
  // does not test the pointer again.
  if (secure && !(ld->ld_io_installed && ld->ld_io.io_ssl_enable)) {
    ksldapi_set_error(ld, LDAP_LOCAL_ERROR);
    return -1;
  }
  std::vector<in_addr> addrs;
  if (host) {
    if (!ResolveHost(ld, host, &addrs)) {
      ksldapi_set_error(ld, LDAP_CONNECT_ERROR);
      ksldapi_set_errno(ld, EHOSTUNREACH);
      return -1;
    }
  } else {
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(address);
    addrs.push_back(a);
  }
  int status = -1;
  int fd = -1;
  LDAPConnectingInfo info{};
  // The name is published as the caller wrote it, not the address it resolved to, and is null when
  // only an address was given. The record borrows the string.
  info.lci_host = host;
  info.lci_port = port;
  {
    // The time-out is read once under the option lock, so every address of this host and every
    // hook call gets the same value, and the lock is not held while connecting.
    SessionLockOf<LDAP_OPTION_LOCK> l(ld);
    info.lci_connect_timeout_ms = ld->ld_connect_timeout_ms;
  }
  // Published only after the lookup, so the record covers the socket, ioctl, ssl-enable, connect
  // and close hooks called below, and is withdrawn on every return path.
  ConnectingScope scope(&info);
  for (const in_addr& a : addrs) {
    if (ld->ld_io_installed && ld->ld_io.io_socket) {
      fd = ld->ld_io.io_socket(AF_INET, SOCK_STREAM, 0);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
      ksldapi_set_error(ld, LDAP_LOCAL_ERROR, nullptr, "unable to create a socket");
      return -1;
    }
    // FD_SET on a descriptor this high would write past the end of the fd_set, so the connection
    // is given up before it can reach the select state.
    if (ld->ld_io_installed && ld->ld_io.io_select && fd >= kMaxSelectFd) {
      CloseDescriptor(ld, fd);
      ksldapi_set_error(ld, LDAP_LOCAL_ERROR, nullptr, "can't use socket >= FD_SETSIZE");
      return -1;
    }
    // Has to come before the connect, or the connect would block instead of answering EINPROGRESS.
    if (async) {
      int on = 1;
      if (ld->ld_io_installed && ld->ld_io.io_ioctl) {
        ld->ld_io.io_ioctl(fd, FIONBIO, &on);
      } else {
        ::ioctl(fd, FIONBIO, &on);
      }
    }
    // The layer is enabled on the still unconnected socket. A refusal ends the whole attempt,
    // while a failed connect below moves on to the next address.
    if (secure && ld->ld_io.io_ssl_enable(fd) < 0) {
      CloseDescriptor(ld, fd);
      ksldapi_set_error(ld, LDAP_LOCAL_ERROR);
      return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = a;
    int rc;
    if (ld->ld_io_installed && ld->ld_io.io_connect) {
      // In asynchronous mode the hook answers EINPROGRESS (or EAGAIN) while
      // the connect is under way; the first write then waits for it.
      rc = ld->ld_io.io_connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    } else {
      ks::base::BeforeWait();
      // Keep timer, I/O and child signals from interrupting the connect.
      sigset_t block, old;
      sigemptyset(&block);
      sigaddset(&block, SIGALRM);
      sigaddset(&block, SIGIO);
      sigaddset(&block, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &block, &old);
      // The limit holds for each address, not for the host: with 2500 ms and two silent addresses
      // the call can take about 5000 ms. A connect hook is not bounded here; it can read the value
      // from the published record.
      if (!async && info.lci_connect_timeout_ms > 0) {
        rc = ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin, info.lci_connect_timeout_ms);
      } else {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      }
      // Restoring the signal mask must not disturb the errno that is examined below to tell "in
      // progress" from failure.
      int saved = errno;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = saved;
    }
    if (rc == 0) {
      status = 0;
      break;
    }
    int err = ksldapi_get_errno(ld);
    // An attempt under way counts as the chosen one: the loop stops here and the remaining
    // addresses are not tried, even if this connect is refused later.
    if (async && (err == EAGAIN || err == EINPROGRESS)) {
      status = -2;
      break;
    }
    // A socket whose connect failed is not reused; the next address gets a new one.
    CloseDescriptor(ld, fd);
    fd = -1;
  }
  if (status == -1) {
    ksldapi_set_error(ld, LDAP_CONNECT_ERROR);
    return -1;
  }
  if (!ld->ld_io_installed || !ld->ld_io.io_read) {
    // Our own sockets never block in a read or write: waiting happens in
    // select, where time-outs are honoured, so a server that stops in the
    // middle of a message cannot hold the caller past its time-out.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // From here on the socket buffer carries the descriptor, and ksldapi_close_connection is what
  // closes it.
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
  return status;
}

// `host` is a list separated by spaces, tried from left to right until one entry connects or is in
// progress. Returns what ksldapi_connect_to_host returned for the last entry tried.
int ksldapi_open_ldap_connection(LDAP* ld, Sockbuf* sb, const char* host, int defport, char** krbinstancep,
                                 int async, int secure) {
  (void)krbinstancep;
  if (!host || !*host) {
    return ksldapi_connect_to_host(ld, sb, nullptr, htonl(INADDR_LOOPBACK), defport, async, secure);
  }
  int rc = -1;
  const char* p = host;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    std::string word(p, static_cast<size_t>(end - p));
    p = end;
    int port = defport;
    size_t colon = word.rfind(':');
    // Only a word with exactly one colon is split. With default port 389, "a:1 b" tries a at port
    // 1 and then b at 389, while a word with two or more colons stays whole and gets the default
    // port.
    if (colon != std::string::npos && word.find(':') == colon) {
      port = std::atoi(word.c_str() + colon + 1) & 0xffff;
      word.resize(colon);
    }
    rc = ksldapi_connect_to_host(ld, sb, word.c_str(), 0, port, async, secure);
    // -2 also ends the list, so later hosts serve as a fallback only for attempts that fail at
    // once.
    if (rc != -1) return rc;
  }
  return rc;
}

void ksldapi_close_connection(LDAP* ld, Sockbuf* sb) {
  int fd = -1;
  ber_sockbuf_get_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
  CloseDescriptor(ld, fd);
  int none = -1;
  // With the descriptor gone from the buffer, a second close does nothing and cannot hit a number
  // the system has since given to another file.
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_DESC, &none);
}

// Frees the whole chain with its strings. A null list is allowed, and callers rely on that.
void ksldapi_free_servers(LDAPServer* srv) {
  while (srv) {
    LDAPServer* next = srv->lsrv_next;
    ksldapi_free(srv->lsrv_host);
    ksldapi_free(srv->lsrv_dn);
    ksldapi_free(srv);
    srv = next;
  }
}

// Opens the session's default connection on the session's own socket buffer. It does not bind.
int ksldapi_open_ldap_defconn(LDAP* ld) {
  auto* srv = static_cast<LDAPServer*>(ksldapi_calloc(1, sizeof(LDAPServer)));
  if (!srv) return ksldapi_set_error(ld, LDAP_NO_MEMORY), -1;
  if (ld->ld_defhost && !(srv->lsrv_host = ksldapi_strdup(ld->ld_defhost))) {
    ksldapi_free(srv);
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  srv->lsrv_port = ld->ld_defport;
  if (ld->ld_options & LDAP_BITOPT_SSL) srv->lsrv_options |= LDAP_SRV_OPT_SECURE;
  LDAPServer* list = srv;
  LDAPConn* lc = ksldapi_new_connection(ld, &list, 1, 1, 0);
  // On success the connection took the only entry and `list` is null, so this does nothing; on
  // failure the entry is still in the list and is freed here.
  ksldapi_free_servers(list);
  if (!lc) return -1;
  ld->ld_defconn = lc;
  // The count starts at 0 from calloc; this reference stands for ld_defconn itself.
  ++lc->lconn_refcnt;
  return 0;
}

// With `connect`, walks the list and takes over only the server that answered, leaving the others
// with the caller; without it, takes the whole list and opens nothing. The result is linked into
// ld_conns with a reference count of 0, so a caller that keeps it must count its own reference.
// Returns null on failure.
LDAPConn* ksldapi_new_connection(LDAP* ld, LDAPServer** srvlistp, int use_ldsb, int connect, int bind) {
  auto* lc = static_cast<LDAPConn*>(ksldapi_calloc(1, sizeof(LDAPConn)));
  if (!lc) {
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return nullptr;
  }
  if (use_ldsb) {
    lc->lconn_sb = ld->ld_sbp;
  } else {
    lc->lconn_sb = ber_sockbuf_alloc();
    if (!lc->lconn_sb) {
      ksldapi_free(lc);
      ksldapi_set_error(ld, LDAP_NO_MEMORY);
      return nullptr;
    }
    // A separate buffer has to read and write through the same functions and obey the same size
    // limit as the session's, or a referral connection would behave differently.
    SessionLockOf<LDAP_OPTION_LOCK> l(ld);
    LDAP_IOF_READ_CALLBACK rfn = nullptr;
    LDAP_IOF_WRITE_CALLBACK wfn = nullptr;
    ber_len_t max = 0;
    ber_sockbuf_get_option(ld->ld_sbp, LBER_SOCKBUF_OPT_READ_FN, &rfn);
    ber_sockbuf_get_option(ld->ld_sbp, LBER_SOCKBUF_OPT_WRITE_FN, &wfn);
    ber_sockbuf_set_option(lc->lconn_sb, LBER_SOCKBUF_OPT_READ_FN, reinterpret_cast<void*>(rfn));
    ber_sockbuf_set_option(lc->lconn_sb, LBER_SOCKBUF_OPT_WRITE_FN, reinterpret_cast<void*>(wfn));
    if (ld->ld_sbp->sb_options & LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE) {
      ber_sockbuf_get_option(ld->ld_sbp, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, &max);
      // The limit is read as a ber_len_t but handed over as an int, hence the copy.
      int m = static_cast<int>(max);
      ber_sockbuf_set_option(lc->lconn_sb, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, &m);
    } else {
      ber_sockbuf_set_option(lc->lconn_sb, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, nullptr);
    }
  }
  lc->lconn_version = ld->ld_version;
  int rc = -1;
  if (connect) {
    LDAPServer* prev = nullptr;
    for (LDAPServer* srv = *srvlistp; srv; prev = srv, srv = srv->lsrv_next) {
      rc = ksldapi_open_ldap_connection(ld, lc->lconn_sb, srv->lsrv_host, srv->lsrv_port, nullptr,
                                        (ld->ld_options & LDAP_BITOPT_ASYNC) != 0,
                                        (srv->lsrv_options & LDAP_SRV_OPT_SECURE) != 0);
      if (rc != -1) {
        // Unlinks the server that answered. From a list A, B, C where B connects, the caller keeps
        // A, C and the connection owns B.
        if (prev) {
          prev->lsrv_next = srv->lsrv_next;
        } else {
          *srvlistp = srv->lsrv_next;
        }
        srv->lsrv_next = nullptr;
        lc->lconn_server = srv;
        break;
      }
    }
    if (!lc->lconn_server) {
      // The session's own buffer must survive a failed attempt; only one allocated above is freed.
      if (!use_ldsb) ber_sockbuf_free(lc->lconn_sb);
      ksldapi_free(lc);
      return nullptr;
    }
  } else {
    lc->lconn_server = *srvlistp;
    *srvlistp = nullptr;
  }
  // Only -2 means still connecting. When no connect was asked for, rc is still -1 and the
  // connection is marked connected.
  lc->lconn_status = (rc == -2) ? LDAP_CONNST_CONNECTING : LDAP_CONNST_CONNECTED;
  lc->lconn_next = ld->ld_conns;
  ld->ld_conns = lc;

  if (bind) {
    // Connections opened to follow a referral: credentials from the rebind
    // callback, else an anonymous bind.
    char* dn = nullptr;
    char* pw = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    int err = LDAP_SUCCESS;
    LDAP_REBINDPROC_CALLBACK fn;
    void* arg;
    {
      SessionLockOf<LDAP_OPTION_LOCK> l(ld);
      fn = ld->ld_rebind_fn;
      arg = ld->ld_rebind_arg;
    }
    // Credentials go only to the server the session was opened to.
    if (!ks::ldap::MayRebindTo(ld, lc->lconn_server)) fn = nullptr;
    // The callback was copied under the option lock but runs without it, so it may itself use the
    // session's options.
    if (fn) {
      err = fn(ld, &dn, &pw, &method, 0, arg);
      if (err != LDAP_SUCCESS) {
        ksldapi_set_error(ld, err);
        ksldapi_free_connection(ld, lc, 1, 0);
        return nullptr;
      }
    }
    // ldap_bind_s has no parameter for a connection, so the new one stands in as the default while
    // the bind runs. The extra reference keeps it from being freed when the bind releases its own.
    LDAPConn* saved = ld->ld_defconn;
    ld->ld_defconn = lc;
    ++lc->lconn_refcnt;
    for (;;) {
      err = ldap_bind_s(ld, dn ? dn : "", pw ? pw : "", method);
      // A server that rejects version 3 is asked again with 2. At 2 the condition no longer holds,
      // so there is at most one step down from 3; ld_version is left unchanged.
      if (err == LDAP_PROTOCOL_ERROR && lc->lconn_version >= LDAP_VERSION3) {
        --lc->lconn_version;
        continue;
      }
      break;
    }
    --lc->lconn_refcnt;
    ld->ld_defconn = saved;
    // The second call, with 1 in place of 0, lets the callback release the name and password it
    // supplied, so it must come after the last bind attempt.
    if (fn) fn(ld, &dn, &pw, &method, 1, arg);
    if (err != LDAP_SUCCESS) {
      ksldapi_free_connection(ld, lc, 1, 0);
      return nullptr;
    }
  }
  return lc;
}

// With `any` set, every server in `srv` is compared; otherwise only the first. The options must be
// equal too, so a secure request never gets a plain connection. The reference count is not raised.
LDAPConn* ksldapi_find_connection(LDAP* ld, LDAPServer* srv, int any) {
  for (LDAPConn* lc = ld->ld_conns; lc; lc = lc->lconn_next) {
    for (LDAPServer* s = srv; s; s = s->lsrv_next) {
      LDAPServer* cs = lc->lconn_server;
      if (!cs) continue;
      bool hosts = (!cs->lsrv_host && !s->lsrv_host) ||
                   (cs->lsrv_host && s->lsrv_host && strcasecmp(cs->lsrv_host, s->lsrv_host) == 0);
      if (hosts && cs->lsrv_port == s->lsrv_port && cs->lsrv_options == s->lsrv_options) return lc;
      if (!any) break;
    }
  }
  return nullptr;
}

// Without `force` this drops one reference and frees only when none is left; with it the count is
// ignored. `unbind` sends an unbind first, but only on a connection marked connected.
void ksldapi_free_connection(LDAP* ld, LDAPConn* lc, int force, int unbind) {
  if (!lc) return;
  if (!force && --lc->lconn_refcnt > 0) {
    lc->lconn_lastused = time(nullptr);
    return;
  }
  if (lc->lconn_status == LDAP_CONNST_CONNECTED) {
    // Must come before the close: the select entry is found by descriptor, and closing sets the
    // buffer's descriptor to -1.
    ksldapi_mark_select_clear(ld, lc->lconn_sb);
    if (unbind) ksldapi_send_unbind(ld, lc->lconn_sb, nullptr);
  } else {
    ksldapi_mark_select_clear(ld, lc->lconn_sb);
  }
  ksldapi_close_connection(ld, lc->lconn_sb);
  LDAPConn** pp = &ld->ld_conns;
  while (*pp && *pp != lc) pp = &(*pp)->lconn_next;
  // Taken off the session's list before the memory goes, so that later searches cannot reach it.
  if (*pp) *pp = lc->lconn_next;
  ksldapi_free_servers(lc->lconn_server);
  if (lc->lconn_sb != ld->ld_sbp) {
    ber_sockbuf_free(lc->lconn_sb);
  } else if (ld->ld_sbp->sb_buf) {
    // The session's socket buffer outlives the connection: drop unread bytes.
    ld->ld_sbp->sb_ptr = ld->ld_sbp->sb_end = ld->ld_sbp->sb_buf;
  }
  ber_free(lc->lconn_ber, 1);
  ks::ber::ReleaseSlab(lc->lconn_slab);
  ksldapi_free(lc->lconn_binddn);
  ksldapi_free(lc);
}

// Marks connections and their requests dead and stops waiting on them, but closes and frees
// nothing, so pointers held by callers stay valid. A null `sb` means all connections of the
// session.
void ksldapi_connection_lost(LDAP* ld, Sockbuf* sb) {
  SessionLockOf<LDAP_REQ_LOCK> req(ld);
  for (LDAPRequest* lr = ld->ld_requests; lr; lr = lr->lr_next) {
    if (!sb || (lr->lr_conn && lr->lr_conn->lconn_sb == sb)) {
      lr->lr_status = LDAP_REQST_CONNDEAD;
      if (lr->lr_conn) {
        lr->lr_conn->lconn_status = LDAP_CONNST_DEAD;
        ksldapi_mark_select_clear(ld, lr->lr_conn->lconn_sb);
      }
    }
  }
  // Catches connections that no request refers to. Clearing the select marks a second time is
  // harmless, since an entry that is gone is skipped.
  for (LDAPConn* lc = ld->ld_conns; lc; lc = lc->lconn_next) {
    if (!sb || lc->lconn_sb == sb) {
      lc->lconn_status = LDAP_CONNST_DEAD;
      ksldapi_mark_select_clear(ld, lc->lconn_sb);
    }
  }
}

// Returns 0 when everything was sent, -2 when `async` is set and the socket would block, and -1
// after a real error, by which time the connection has been marked lost.
int ksldapi_ber_flush(LDAP* ld, Sockbuf* sb, BerElement* ber, int freeit, int async) {
  for (;;) {
    // An EAGAIN left over from an earlier call would make a real failure look like "would block".
    ksldapi_set_errno(ld, 0);
    if (ber_flush(sb, ber, freeit) == 0) return 0;
    int err = ksldapi_get_errno(ld);
    if (err != EAGAIN && err != EINPROGRESS) {
      ksldapi_connection_lost(ld, sb);
      return -1;
    }
    if (async) return -2;
    // Blocking socket that reported "would block": wait until writable.
    int fd = -1;
    ber_sockbuf_get_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
    // The wait is cut to 1000 ms and its result is not needed, because the flush is tried again
    // either way and reports any error itself.
    if (!(ld->ld_io_installed && ld->ld_io.io_select) && fd >= 0) {
      ks::base::BeforeWait();
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
}

// ---------------------------------------------------------------------------
// Select state.

SelectInfo* ksldapi_new_select_info() {
  // Running out of memory gives null instead of an exception.
  auto* si = new (std::nothrow) SelectInfo;
  if (!si) return nullptr;
  FD_ZERO(&si->si_readfds);
  FD_ZERO(&si->si_writefds);
  FD_ZERO(&si->si_use_readfds);
  FD_ZERO(&si->si_use_writefds);
  return si;
}

void ksldapi_free_select_info(SelectInfo* si) { delete si; }

namespace {

int SbFd(Sockbuf* sb) {
  int fd = -1;
  ber_sockbuf_get_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
  return fd;
}

bool UseSelectHook(LDAP* ld) { return ld->ld_io_installed && ld->ld_io.io_select; }

// The pointer goes into a vector that Mark may enlarge, so it is valid only while the select lock
// is held. Callers rule out -1 first, because that would match a free slot.
pollfd* FindPoll(SelectInfo* si, int fd) {
  for (pollfd& p : si->si_pollfds) {
    if (p.fd == fd) return &p;
  }
  return nullptr;
}

// Adds one direction for the descriptor. The two counters rise only when the bit was not yet set,
// so marking twice counts once and ksldapi_mark_select_clear can undo it exactly.
void Mark(LDAP* ld, Sockbuf* sb, short ev) {
  int fd = SbFd(sb);
  if (fd < 0) return;
  SessionLockOf<LDAP_SELECT_LOCK> l(ld);
  SelectInfo* si = ld->ld_selectinfo;
  if (UseSelectHook(ld)) {
    if (fd >= kMaxSelectFd) return;
    fd_set* set = ev == POLLIN ? &si->si_readfds : &si->si_writefds;
    if (!FD_ISSET(fd, set)) {
      FD_SET(fd, set);
      (ev == POLLIN ? ld->ld_selectreadcnt : ld->ld_selectwritecnt)++;
    }
    return;
  }
  pollfd* p = FindPoll(si, fd);
  if (!p) {
    for (pollfd& q : si->si_pollfds) {
      // Slots given up by ksldapi_mark_select_clear are reused before the table grows.
      if (q.fd == -1) {
        p = &q;
        break;
      }
    }
    if (!p) {
      size_t old = si->si_pollfds.size();
      // Grows by five: a full table of 5 becomes 10, entry 5 is taken now, and 6 to 9 stay free
      // with descriptor -1.
      si->si_pollfds.resize(old + 5, pollfd{-1, 0, 0});
      p = &si->si_pollfds[old];
    }
    p->fd = fd;
    p->events = 0;
    p->revents = 0;
  }
  if (!(p->events & ev)) {
    p->events = static_cast<short>(p->events | ev);
    (ev == POLLIN ? ld->ld_selectreadcnt : ld->ld_selectwritecnt)++;
  }
}

}  // namespace

void ksldapi_mark_select_read(LDAP* ld, Sockbuf* sb) { Mark(ld, sb, POLLIN); }
void ksldapi_mark_select_write(LDAP* ld, Sockbuf* sb) { Mark(ld, sb, POLLOUT); }

// Removes both directions at once and takes each one off its counter only if it was set.
void ksldapi_mark_select_clear(LDAP* ld, Sockbuf* sb) {
  int fd = SbFd(sb);
  if (fd < 0) return;
  SessionLockOf<LDAP_SELECT_LOCK> l(ld);
  SelectInfo* si = ld->ld_selectinfo;
  if (UseSelectHook(ld)) {
    if (fd >= kMaxSelectFd) return;
    if (FD_ISSET(fd, &si->si_readfds)) {
      FD_CLR(fd, &si->si_readfds);
      --ld->ld_selectreadcnt;
    }
    if (FD_ISSET(fd, &si->si_writefds)) {
      FD_CLR(fd, &si->si_writefds);
      --ld->ld_selectwritecnt;
    }
    return;
  }
  pollfd* p = FindPoll(si, fd);
  if (!p) return;
  if (p->events & POLLIN) --ld->ld_selectreadcnt;
  if (p->events & POLLOUT) --ld->ld_selectwritecnt;
  // poll ignores entries with a negative descriptor, so the slot can stay in the table until Mark
  // reuses it.
  p->fd = -1;
  p->events = p->revents = 0;
}

namespace {

// Whether the last wait found `sb`'s descriptor ready for reading or for
// writing. Any event other than the opposite direction's counts (errors and
// hang-ups make the next read or write report them).
int IsReady(LDAP* ld, Sockbuf* sb, bool for_write) {
  int fd = SbFd(sb);
  if (fd < 0) return 0;
  SessionLockOf<LDAP_SELECT_LOCK> l(ld);
  SelectInfo* si = ld->ld_selectinfo;
  if (UseSelectHook(ld)) return fd < kMaxSelectFd && FD_ISSET(fd, for_write ? &si->si_use_writefds : &si->si_use_readfds);
  pollfd* p = FindPoll(si, fd);
  // For writing, POLLIN alone gives false, while POLLIN together with POLLHUP gives true through
  // the hang-up bit.
  return p && (p->revents & ~(for_write ? POLLIN : POLLOUT));
}

}  // namespace

int ksldapi_is_read_ready(LDAP* ld, Sockbuf* sb) { return IsReady(ld, sb, false); }

int ksldapi_is_write_ready(LDAP* ld, Sockbuf* sb) { return IsReady(ld, sb, true); }

// Waits on a copy of the marked descriptors and stores the outcome for ksldapi_is_read_ready and
// ksldapi_is_write_ready. A null `timeout` waits without limit. Returns what select or poll
// returned.
int ksldapi_do_ldap_select(LDAP* ld, struct timeval* timeout) {
  static const int kBound = [] {
    long n = sysconf(_SC_OPEN_MAX);
    if (n < 0 || n >= kMaxSelectFd) n = kMaxSelectFd - 1;
    return static_cast<int>(n);
  }();
  SelectInfo* si = ld->ld_selectinfo;
  std::vector<pollfd> table;
  fd_set rset, wset;
  bool hook;
  {
    SessionLockOf<LDAP_SELECT_LOCK> l(ld);
    // With nothing marked the answer is 0, the same as a time-out, instead of a wait that no
    // descriptor could end.
    if (ld->ld_selectreadcnt <= 0 && ld->ld_selectwritecnt <= 0) return 0;
    hook = UseSelectHook(ld);
    if (hook) {
      // The wait runs on copies without the select lock, so other threads can mark and clear
      // descriptors meanwhile.
      rset = si->si_readfds;
      wset = si->si_writefds;
    } else {
      table = si->si_pollfds;
    }
  }
  int rc;
  if (!timeout || timeout->tv_sec != 0 || timeout->tv_usec != 0) ks::base::BeforeWait();
  if (hook) {
    timeval tv{};
    // select may change the time it is given, so the hook gets a copy and the caller's value stays
    // as it was.
    if (timeout) tv = *timeout;
    rc = ld->ld_io.io_select(kBound, &rset, &wset, nullptr, timeout ? &tv : nullptr);
    SessionLockOf<LDAP_SELECT_LOCK> l(ld);
    // The results go into sets of their own; the marked sets must survive for the next wait.
    si->si_use_readfds = rset;
    si->si_use_writefds = wset;
    return rc;
  }
  // For example 2 s and 500000 us become 2500 ms; -1 makes poll wait without limit.
  int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
  rc = ::poll(table.data(), table.size(), ms);
  SessionLockOf<LDAP_SELECT_LOCK> l(ld);
  // Copy the returned events back to the entries still describing the same
  // descriptors.
  for (const pollfd& t : table) {
    // Free slots must be skipped, since looking up -1 would find some other free slot. A
    // descriptor cleared during the wait is not found, and its events are dropped.
    if (t.fd < 0) continue;
    if (pollfd* p = FindPoll(si, t.fd)) p->revents = t.revents;
  }
  return rc;
}
