// Sessions and requests.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/servercore/acl.h"
#include "platform/servercore/conn.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/net.h"

namespace {

// Client variables that belong to the connection rather than the request.
const char* const kConnectionVars[] = {"cipher", "keysize", "secret-keysize", "ssl-id", "user_dn",
                                       nullptr};

std::atomic<ks::core::ConnSecurityFn> g_conn_security{nullptr};

bool is_connection_var(const char* name) {
  for (const char* const* v = kConnectionVars; *v; ++v) {
    if (std::strcmp(*v, name) == 0) return true;
  }
  return false;
}

}  // namespace

void clauth_set_cert(ClAuth_s* ca, void* cert, void (*destroy)(void*)) {
  if (!ca) return;
  if (ca->cert && ca->cert != cert && ca->cert_destroy) ca->cert_destroy(ca->cert);
  ca->cert = cert;
  ca->cert_destroy = destroy;
}

void clauth_set_user(ClAuth_s* ca, UserObj_s* user) {
  if (!ca) return;
  if (ca->user && ca->user != user) userFree(ca->user);
  ca->user = user;
}

namespace {

// The input buffer of a new session: the one the connection's previous
// request left, with the bytes it read after that request (the next
// requests, sent without waiting for the answer), or a new one.
netbuf* take_inbuf(SYS_NETFD csd, ks::core::ConnState* cs) {
  if (cs && cs->spare_inbuf) {
    netbuf* nb = cs->spare_inbuf;
    cs->spare_inbuf = nullptr;
    nb->sd = csd;
    if (nb->pos >= nb->cursize) nb->pos = nb->cursize = 0;
    nb->rdtmout = 0;
    std::memset(nb->address, 0, sizeof nb->address);
    std::free(nb->errmsg);
    nb->errmsg = nullptr;
    return nb;
  }
  return netbuf_open(csd, NET_BUFFERSIZE);
}

}  // namespace

namespace ks::core {
void set_conn_security_hook(ConnSecurityFn fn) { g_conn_security.store(fn, std::memory_order_release); }

namespace {
// Asks the hook for the connection's security variables, once.
void ReadSecurity(ConnState* cs, SYS_NETFD sd) {
  if (cs->security_read) return;
  cs->security_read = true;
  if (ConnSecurityFn fill = g_conn_security.load(std::memory_order_acquire)) fill(sd, conn_vars(cs));
}
}  // namespace

const char* conn_security_var(SYS_NETFD sd, const char* name) {
  // Without the hook there is nothing to read (and no state to make).
  if (!g_conn_security.load(std::memory_order_acquire) || !name) return nullptr;
  ConnState* cs = conn_state(sd);
  if (!cs) return nullptr;
  ReadSecurity(cs, sd);
  return pblock_findval(name, conn_vars(cs));
}
}  // namespace ks::core

Session* session_create(SYS_NETFD csd, const struct sockaddr_in* peer, const struct sockaddr_in* local) {
  auto* sn = static_cast<Session*>(std::calloc(1, sizeof(Session)));
  if (!sn) return nullptr;
  sn->csd = csd;
  sn->csd_open = 1;
  sn->client = pblock_create(8);
  sn->pool = pool_create();
  ks::core::ConnState* cs = ks::core::conn_state(csd);
  sn->inbuf = take_inbuf(csd, cs);
  int fd = net_native(csd);
  struct sockaddr_in addr {};
  if (peer) {
    addr = *peer;
  } else if (fd >= 0) {
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) addr = sockaddr_in{};
  }
  sn->iaddr = addr.sin_addr;
  // The address as inet_ntop writes it (by hand: once per request).
  char ip[INET_ADDRSTRLEN];
  char* p = ip;
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    if (b[i] >= 100) *p++ = static_cast<char>('0' + b[i] / 100);
    if (b[i] >= 10) *p++ = static_cast<char>('0' + b[i] / 10 % 10);
    *p++ = static_cast<char>('0' + b[i] % 10);
  }
  *p = '\0';
  pblock_nvinsert("ip", ip, sn->client);
  if (local) {
    sn->local_addr.sin_family = AF_INET;
    sn->local_addr.sin_port = local->sin_port;
    sn->local_addr.sin_addr = local->sin_addr;
  } else if (cs && cs->socket_ready) {
    sn->local_addr = cs->local_addr;
  }
  if (fd >= 0 && !(cs && cs->socket_ready)) {
    // Once per connection.
    if (!local) {
      socklen_t len = sizeof sn->local_addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sn->local_addr), &len) != 0) {
        sn->local_addr = sockaddr_in{};
      }
    }
    // Small answers written in more than one piece (a CGI program's output)
    // must not wait for the acknowledgement of the piece before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (cs) {
      cs->local_addr = sn->local_addr;
      cs->socket_ready = true;
    }
  }
  // Re-attach what belongs to the connection.
  if (cs) {
    sn->conn = cs;
    sn->clauth = ks::core::conn_clauth(cs);
    pblock* saved = ks::core::conn_vars(cs);
    ks::core::ReadSecurity(cs, csd);
    for (pb_param* pp : saved->params) pblock_nvinsert(pp->name, pp->value, sn->client);
  } else {
    sn->clauth = static_cast<ClAuth_s*>(std::calloc(1, sizeof(ClAuth_s)));
  }
  if (!sn->client || !sn->pool || !sn->inbuf || !sn->clauth) {
    session_free(sn);
    return nullptr;
  }
  return sn;
}

void session_free(Session* sn) {
  if (!sn) return;
  auto* cs = static_cast<ks::core::ConnState*>(sn->conn);
  if (cs && sn->client) {
    // Keep the connection's variables for the next request on it.
    pblock* saved = ks::core::conn_vars(cs);
    for (pb_param* pp : sn->client->params) {
      if (is_connection_var(pp->name)) pblock_replace(pp->name, pp->value, saved);
    }
  } else if (sn->clauth) {
    // No connection state: the record was the session's own.
    clauth_set_cert(sn->clauth, nullptr, nullptr);
    clauth_set_user(sn->clauth, nullptr);
    std::free(sn->clauth);
  }
  pblock_free(sn->client);
  if (cs && sn->inbuf && !cs->spare_inbuf && sn->inbuf->inbuf && sn->inbuf->maxsize == NET_BUFFERSIZE) {
    cs->spare_inbuf = sn->inbuf;  // the connection stays: its next request reads into it
  } else {
    netbuf_close(sn->inbuf);
  }
  pool_destroy(sn->pool);
  std::free(sn);
}

char* session_dns_lookup(Session* sn, int verify) {
  if (!sn) return nullptr;
  // The client block's "dns" may hold a name nobody confirmed (a plain
  // lookup made it): only a plain lookup takes it as it is.
  if (char* cached = pblock_findval("dns", sn->client); cached && !verify) return cached;
  if (!net_enabledns) return nullptr;
  const char* ip = pblock_findval("ip", sn->client);
  auto* cs = static_cast<ks::core::ConnState*>(sn->conn);
  if (cs && ip && cs->dns_ip != ip) {
    // Lookups are kept for the address they were made for only.
    cs->dns_ip = ip;
    cs->dns_done = cs->dns_verified_done = false;
    cs->dns_name.clear();
    cs->dns_verified_name.clear();
  }
  std::string found;
  if (cs && ip && verify && cs->dns_verified_done) {
    found = cs->dns_verified_name;
  } else if (cs && ip && !verify && cs->dns_done) {
    found = cs->dns_name;
  } else if (cs && ip && !verify && cs->dns_verified_done && !cs->dns_verified_name.empty()) {
    // A confirmed name is the name the plain lookup finds.
    found = cs->dns_verified_name;
  } else {
    char* host = net_ip2host(ip, verify);
    if (host) found = host;
    std::free(host);
    if (cs && ip) {
      if (verify) {
        cs->dns_verified_done = true;
        cs->dns_verified_name = found;
      } else {
        cs->dns_done = true;
        cs->dns_name = found;
      }
    }
  }
  // No confirmed name: the plain one (if any) stays for the logs, but a
  // caller that asked for confirmation gets none.
  if (found.empty()) return nullptr;
  // A name handed out before stays valid while it is the same.
  if (char* cached = pblock_findval("dns", sn->client); cached && found == cached) return cached;
  pblock_replace("dns", found.c_str(), sn->client);
  return pblock_findval("dns", sn->client);
}

Request* request_create() {
  auto* rq = static_cast<Request*>(std::calloc(1, sizeof(Request)));
  if (!rq) return nullptr;
  rq->vars = pblock_create(8);
  rq->reqpb = pblock_create(8);
  rq->headers = pblock_create(16);
  rq->srvhdrs = pblock_create(8);
  rq->request_is_cacheable = 1;
  rq->body_length = -1;
  return rq;
}

void request_free(Request* rq) {
  if (!rq) return;
  // The request's credentials (the decoded password, the Authorization
  // header) are wiped by the blocks' own free.
  pblock_free(rq->vars);
  pblock_free(rq->reqpb);
  pblock_free(rq->headers);
  pblock_free(rq->srvhdrs);
  pblock_free(rq->restart_headers);
  std::free(rq->finfo);
  std::free(rq->statpath);
  std::free(rq->staterr);
  std::free(rq->aclname);
  ACL_ListDestroy(nullptr, rq->acllist);
  std::free(rq->cached_headers);
  std::free(rq->restart_uri);
  std::free(rq->pending_head);
  std::free(rq);
}

int request_header(const char* name, char** value, Session*, Request* rq) {
  if (!value) return -1;
  *value = nullptr;
  if (!rq || !name) return -1;
  *value = pblock_findval(name, rq->headers);
  return 0;
}

struct stat* request_stat_path(const char* path, Request* rq) {
  if (!rq) return nullptr;
  if (!path) path = pblock_findval("path", rq->vars);
  std::free(rq->staterr);
  rq->staterr = nullptr;
  if (!path) {
    errno = ENOENT;
    rq->staterr = system_strdup("no path to examine");
    return nullptr;
  }
  // The functions of one request ask about the same path in turn (the
  // index check, then the service): the answer stands for the request.
  if (rq->finfo && rq->statpath && std::strcmp(rq->statpath, path) == 0) return rq->finfo;
  if (!rq->finfo) rq->finfo = static_cast<struct stat*>(std::malloc(sizeof(struct stat)));
  if (!rq->finfo) return nullptr;
  if (system_stat(path, rq->finfo) != 0) {
    int e = errno;  // callers ask file_notfound() next
    rq->staterr = system_strdup(system_errmsg());
    std::free(rq->statpath);
    rq->statpath = nullptr;
    errno = e;
    return nullptr;
  }
  char* p = system_strdup(path);
  std::free(rq->statpath);
  rq->statpath = p;
  return rq->finfo;
}
