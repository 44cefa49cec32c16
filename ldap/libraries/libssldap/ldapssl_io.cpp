// The LDAP library's I/O hooks over SSL sockets: the process-wide list of
// socket numbers, the hooks themselves, and making a session that uses them.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "ldap/libraries/libssldap/ldapssl.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/ssl/ssl.h"

namespace ks::ssldap {
// Defined with the client-authentication state (ldapssl_auth.cpp).
LDAPSSLClientAuthInfo* ClientAuthInfo();
}  // namespace ks::ssldap

namespace {

struct SocketEntry {
  int number;
  PRFileDesc* fd;  // TCP descriptor with the SSL layer
};

// The socket list. Entries keep the order of creation; `highest` is the
// largest number listed (0 when empty).
struct SocketList {
  std::mutex lock;
  std::vector<SocketEntry> entries;
  int highest = 0;
};

SocketList& Sockets() {
  static SocketList* list = new SocketList;  // lives for the process
  return *list;
}

PRFileDesc* Find(int s) {
  SocketList& l = Sockets();
  std::lock_guard<std::mutex> g(l.lock);
  for (const SocketEntry& e : l.entries) {
    if (e.number == s) return e.fd;
  }
  return nullptr;
}

// Unlists s and gives its descriptor (null when not listed).
PRFileDesc* Remove(int s) {
  SocketList& l = Sockets();
  std::lock_guard<std::mutex> g(l.lock);
  PRFileDesc* fd = nullptr;
  for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
    if (it->number == s) {
      fd = it->fd;
      l.entries.erase(it);
      break;
    }
  }
  if (fd) {
    l.highest = 0;
    for (const SocketEntry& e : l.entries) l.highest = std::max(l.highest, e.number);
  }
  return fd;
}

int BadNumber() {
  PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
  return -1;
}

bool Listed(const std::vector<SocketEntry>& entries, int n) {
  for (const SocketEntry& e : entries) {
    if (e.number == n) return true;
  }
  return false;
}

}  // namespace

int ldapssl_socket(int, int, int) {
  PRFileDesc* tcp = PR_NewTCPSocket();
  if (!tcp) return -1;
  PRFileDesc* fd = SSL_ImportFD(nullptr, tcp);
  if (!fd) {
    PR_Close(tcp);
    return -1;
  }
  SocketList& l = Sockets();
  std::lock_guard<std::mutex> g(l.lock);
  int n = l.highest + 1;
  while (Listed(l.entries, n)) ++n;
  l.entries.push_back({n, fd});
  l.highest = std::max(l.highest, n);
  return n;
}

int ldapssl_connect(int s, const struct sockaddr* name, int namelen) {
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  PRFileDesc* fd = Find(s);
  if (!fd) return BadNumber();
  if (SSL_AuthCertificateHook(fd, ldapssl_AuthCertificate, CERT_GetDefaultCertDB()) != 0) return -1;
  // The name the certificate must carry, as the session was given it, and
  // how long the connect may take.
  const LDAPConnectingInfo* info = ldap_get_connecting_info();
  if (SSL_SetURL(fd, info ? info->lci_host : nullptr) != 0) return -1;
  PRIntervalTime timeout = PR_INTERVAL_NO_TIMEOUT;
  if (info && info->lci_connect_timeout_ms > 0) {
    timeout = PR_MillisecondsToInterval(static_cast<PRUint32>(info->lci_connect_timeout_ms));
  }
  PRNetAddr addr{};
  std::memcpy(&addr, name, sizeof(sockaddr_in));
  addr.raw.family = PR_AF_INET;
  if (PR_Connect(fd, &addr, timeout) != PR_SUCCESS) return -1;
  // The handshake runs now, within the same time-out counted from its start
  // (however many reads it takes): a peer that takes the connection but
  // never answers, or answers a byte at a time, fails here instead of
  // holding the first request for ever, and a refused certificate fails
  // the connect before any request is written. (Nothing happens on a
  // socket without security.)
  return SSL_ForceHandshake(fd) == 0 ? 0 : -1;
}

int ldapssl_read(int s, void* buf, int len) {
  PRFileDesc* fd = Find(s);
  if (!fd) return BadNumber();
  return PR_Read(fd, buf, len);
}

int ldapssl_write(int s, const void* buf, int len) {
  PRFileDesc* fd = Find(s);
  if (!fd) return BadNumber();
  return PR_Write(fd, buf, len);
}

int ldapssl_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
  struct Wanted {
    int number;
    bool read, write, except;
  };
  std::vector<Wanted> wanted;
  std::vector<PRPollDesc> pds;
  {
    SocketList& l = Sockets();
    std::lock_guard<std::mutex> g(l.lock);
    int count = std::min(nfds, std::min(l.highest + 1, static_cast<int>(FD_SETSIZE)));
    for (int n = 0; n < count; ++n) {
      Wanted w{n, readfds && FD_ISSET(n, readfds), writefds && FD_ISSET(n, writefds),
               exceptfds && FD_ISSET(n, exceptfds)};
      if (!w.read && !w.write && !w.except) continue;
      PRFileDesc* fd = nullptr;
      for (const SocketEntry& e : l.entries) {
        if (e.number == n) fd = e.fd;
      }
      if (!fd) return BadNumber();
      PRInt16 flags = static_cast<PRInt16>((w.read ? PR_POLL_READ : 0) | (w.write ? PR_POLL_WRITE : 0) |
                                           (w.except ? PR_POLL_EXCEPT : 0));
      wanted.push_back(w);
      pds.push_back(PRPollDesc{fd, flags, 0});
    }
  }
  PRIntervalTime wait = PR_INTERVAL_NO_TIMEOUT;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
      return -1;
    }
    // Whole seconds and microseconds, each saturating, never "no limit".
    unsigned long long ms = static_cast<unsigned long long>(timeout->tv_sec) * 1000ULL +
                            static_cast<unsigned long long>(timeout->tv_usec) / 1000ULL;
    wait = ms >= PR_INTERVAL_NO_TIMEOUT - 1 ? PR_INTERVAL_NO_TIMEOUT - 1
                                            : PR_MillisecondsToInterval(static_cast<PRUint32>(ms));
  }
  PRInt32 rc = PR_Poll(pds.data(), static_cast<PRIntn>(pds.size()), wait);
  if (rc < 0) return -1;
  constexpr PRInt16 kTrouble = PR_POLL_ERR | PR_POLL_HUP | PR_POLL_NVAL;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const Wanted& w = wanted[i];
    PRInt16 out = pds[i].out_flags;
    if (w.read && !(out & (PR_POLL_READ | PR_POLL_EXCEPT | kTrouble))) FD_CLR(w.number, readfds);
    if (w.write && !(out & (PR_POLL_WRITE | kTrouble))) FD_CLR(w.number, writefds);
    if (w.except && !(out & PR_POLL_EXCEPT)) FD_CLR(w.number, exceptfds);
  }
  return rc;
}

int ldapssl_close(int s) {
  PRFileDesc* fd = Remove(s);
  if (!fd) return BadNumber();
  return PR_Close(fd) == PR_SUCCESS ? 0 : -1;
}

int ldapssl_ioctl(int, unsigned long, void*) { return -1; }

namespace {

int Enable(int s, void* clientauth) {
  PRFileDesc* fd = Find(s);
  if (!fd) return BadNumber();
  if (SSL_Enable(fd, SSL_OPT_SECURITY, PR_TRUE) != 0) return -1;
  if (SSL_Enable(fd, SSL_OPT_HANDSHAKE_AS_CLIENT, PR_TRUE) != 0) return -1;
  if (SSL_GetClientAuthDataHook(fd, get_clientauth_data, clientauth) != 0) return -1;
  return 0;
}

}  // namespace

int sslenable(int s) { return Enable(s, nullptr); }
int sslenable_clientauth(int s) { return Enable(s, ks::ssldap::ClientAuthInfo()); }

int ldapssl_get_errno() { return PR_GetOSError(); }
void ldapssl_set_errno(int err) { PR_SetError(PR_UNKNOWN_ERROR, err); }

int ldapssl_install_routines(LDAP* ld) {
  if (!ld) return -1;
  LDAPIOFunctions io{ldapssl_read,   ldapssl_write, ldapssl_select, ldapssl_socket,
                     ldapssl_ioctl,  ldapssl_connect, ldapssl_close, sslenable};
  if (ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io) != LDAP_SUCCESS) return -1;
  // Only the errno slots: whatever lock slots the session was made with
  // stay as they are.
  LDAPThreadFunctions th{};
  if (ldap_get_option(ld, LDAP_OPT_THREAD_FN_PTRS, &th) != LDAP_SUCCESS) return -1;
  th.get_errno = ldapssl_get_errno;
  th.set_errno = ldapssl_set_errno;
  if (ldap_set_option(ld, LDAP_OPT_THREAD_FN_PTRS, &th) != LDAP_SUCCESS) return -1;
  return 0;
}

LDAP* ldapssl_init(const char* defhost, int defport, int defsecure) {
  if (defport == 0) defport = LDAPS_PORT;
  LDAP* ld = ldap_init(defhost, defport);
  if (!ld) return nullptr;
  if (ldapssl_install_routines(ld) != 0 ||
      ldap_set_option(ld, LDAP_OPT_SSL, defsecure ? LDAP_OPT_ON : LDAP_OPT_OFF) != LDAP_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

namespace ks::ssldap {

LDAP* OpenSecureLdap(const char* host, int port) { return ldapssl_init(host, port, 1); }

}  // namespace ks::ssldap
