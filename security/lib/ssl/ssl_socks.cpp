// The SOCKS version 4 client: the routing list and its file reader, the
// per-socket SOCKS state, and the connect, bind, listen, getsockname,
// receive and send operations of the SOCKS tables.
//
// A request is the 8 bytes {4, command, port (2), address (4)} and the
// user's name with its NUL; the daemon answers with 8 bytes {version, code,
// port (2), address (4)}. Only code 90 grants a request. A BIND is answered
// twice: when the daemon listens and when the peer has connected, so after
// a bind the reply step is armed again and the first receive or send
// consumes the second reply before any data.
#include "security/lib/ssl/ssl_socks.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/host.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/sync.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace {

// --- Routing list -------------------------------------------------------------------------

enum SocksOp : int { kOpLt = 1, kOpEq = 2, kOpLe = 3, kOpGt = 4, kOpNeq = 5, kOpGe = 6, kOpAny = 7 };

// One routing rule, in file order.
struct SocksConf {
  PRUint32 addr;  // host order
  PRUint32 mask;  // host order
  PRUint16 port;  // host order
  int op;         // SocksOp
  bool direct;    // true: bypass the daemon
};

constexpr unsigned int kMaxLine = 1000;
constexpr int kMaxWords = 10;
constexpr char kFileName[] = "socks file";

std::mutex conf_lock;
std::vector<SocksConf>* socks_confs = nullptr;  // guarded by conf_lock; null: not built
PRUint32 our_host = 0;                          // host order; guarded by conf_lock
bool our_host_known = false;                    // guarded by conf_lock

// Finds this host's first IPv4 address (host order). Caller holds conf_lock.
bool GetOurHost() {
  if (our_host_known) return true;
  char name[256];
  if (PR_GetSystemInfo(PR_SI_HOSTNAME, name, sizeof(name)) != PR_SUCCESS) return false;
  char buf[PR_NETDB_BUF_SIZE];
  PRHostEnt he;
  if (PR_GetHostByName(name, buf, sizeof(buf), &he) != PR_SUCCESS) return false;
  PRNetAddr a;
  std::memset(&a, 0, sizeof(a));
  if (PR_EnumerateHostEnt(0, &he, 0, &a) == 0) return false;
  our_host = PR_ntohl(a.inet.ip);
  our_host_known = true;
  return true;
}

std::vector<SocksConf> DefaultConfList() {
  std::vector<SocksConf> list;
  list.push_back({PR_INADDR_LOOPBACK, 0xffffffffu, 0, kOpAny, true});
  if (our_host_known) list.push_back({our_host, 0xffffff00u, 0, kOpAny, true});
  list.push_back({0xffffffffu, 0, 0, kOpAny, false});
  return list;
}

// Caller holds conf_lock. Returns false when memory runs out.
bool BuildDefaultConfList() {
  GetOurHost();
  auto* list = new (std::nothrow) std::vector<SocksConf>();
  if (list == nullptr) return false;
  try {
    *list = DefaultConfList();
  } catch (const std::bad_alloc&) {
    delete list;
    return false;
  }
  delete socks_confs;
  socks_confs = list;
  return true;
}

bool PortPasses(int op, PRUint16 port, PRUint16 rule) {
  switch (op) {
    case kOpLt: return port < rule;
    case kOpEq: return port == rule;
    case kOpLe: return port <= rule;
    case kOpGt: return port > rule;
    case kOpNeq: return port != rule;
    case kOpGe: return port >= rule;
    default: return true;
  }
}

// Dotted form, each part a decimal number (its low 8 bits); missing parts
// are 0 and anything after the fourth is ignored.
PRUint32 ConvertAddr(const std::string& word) {
  PRUint32 parts[4] = {0, 0, 0, 0};
  int i = 0;
  for (char c : word) {
    if (c == '.') {
      if (++i == 4) break;
    } else if (c >= '0' && c <= '9') {
      parts[i] = (parts[i] * 10 + static_cast<PRUint32>(c - '0')) & 0xffffu;
    }
  }
  return ((parts[0] & 0xff) << 24) | ((parts[1] & 0xff) << 16) | ((parts[2] & 0xff) << 8) | (parts[3] & 0xff);
}

PRUint16 ConvertPort(const std::string& word) {
  PRUint32 v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    v = (v * 10 + static_cast<PRUint32>(c - '0')) & 0xfffffu;
  }
  return static_cast<PRUint16>(v & 0xffffu);
}

// Reads one line of at most kMaxLine bytes (without its newline). A longer
// line leaves its rest for the next call. false at end of file with nothing read.
bool ReadLine(PRFileDesc* fp, std::string* line) {
  line->clear();
  bool any = false;
  while (line->size() < kMaxLine) {
    char c;
    if (PR_Read(fp, &c, 1) != 1) return any;
    any = true;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return true;
}

// Cuts a line into at most kMaxWords words at spaces and tabs; a NUL, "#",
// newline or ":" ends the word and the line.
std::vector<std::string> FragmentLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == '\0' || c == '#' || c == '\n' || c == ':') break;
    if (c == ' ' || c == '\t') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
        if (static_cast<int>(words.size()) == kMaxWords) return words;
      }
      continue;
    }
    word.push_back(c);
  }
  if (!word.empty() && static_cast<int>(words.size()) < kMaxWords) words.push_back(word);
  return words;
}

int ParseOp(const std::string& w) {
  static const struct {
    const char* name;
    int op;
  } kOps[] = {{"lt", kOpLt}, {"eq", kOpEq}, {"le", kOpLe}, {"gt", kOpGt}, {"neq", kOpNeq}, {"ge", kOpGe}};
  for (const auto& o : kOps) {
    if (w == o.name) return o.op;
  }
  return 0;
}

int Fail(PRErrorCode code) {
  PR_SetError(code, 0);
  return -1;
}

// --- Daemon and requests ------------------------------------------------------------------

PRCallOnceType service_once;
PRUint16 service_port = 1080;  // host order; written once under service_once

PRStatus LookUpService() {
  struct servent se;
  struct servent* result = nullptr;
  char buf[1024];
  if (getservbyname_r("socks", "tcp", &se, buf, sizeof(buf), &result) == 0 && result != nullptr) {
    service_port = PR_ntohs(static_cast<PRUint16>(result->s_port));
  }
  return PR_SUCCESS;
}

// The daemon's address, or -1 with -5987 when none was configured.
int FindDaemon(const sslSocksInfo* si, PRNetAddr* out) {
  if (si->sockdHost == 0) return Fail(PR_INVALID_ARGUMENT_ERROR);
  PRUint16 port = si->sockdPort;
  if (port == 0) {
    PR_CallOnce(&service_once, LookUpService);
    port = service_port;
  }
  std::memset(out, 0, sizeof(*out));
  out->inet.family = PR_AF_INET;
  out->inet.port = PR_htons(port);
  out->inet.ip = si->sockdHost;
  return 0;
}

// The effective user's login name, or false with -5994.
bool UserName(std::string* name) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_name == nullptr || result->pw_name[0] == '\0') {
    PR_SetError(PR_UNKNOWN_ERROR, 0);
    return false;
  }
  *name = result->pw_name;
  return true;
}

// Sends a request of `command` for the destination through the lower layer.
int SayHello(sslSocket* ss, int command, const PRNetAddr* dest) {
  std::string user;
  if (!UserName(&user)) return -1;
  std::string req(8, '\0');
  req[0] = 4;
  req[1] = static_cast<char>(command);
  std::memcpy(&req[2], &dest->inet.port, 2);
  std::memcpy(&req[4], &dest->inet.ip, 4);
  req += user;
  req.push_back('\0');
  int rv = ssl_DefSend(ss, reinterpret_cast<const unsigned char*>(req.data()), static_cast<int>(req.size()), 0);
  return rv == static_cast<int>(req.size()) ? 0 : -1;
}

// The reply step: gathers the daemon's 8-byte reply straight from the lower
// layer (never more, so what follows stays for the reader) and checks it.
int GetDst(sslSocket* ss) {
  sslSocksInfo* si = ss->socks;
  if (si->refused) return Fail(PR_CONNECT_REFUSED_ERROR);
  while (si->replyLen < sizeof(si->reply)) {
    int want = static_cast<int>(sizeof(si->reply) - si->replyLen);
    int rv = ssl_DefRecv(ss, si->reply + si->replyLen, want, 0);
    if (rv == 0) return Fail(PR_END_OF_FILE_ERROR);
    if (rv < 0) return -1;  // would-block leaves the step armed
    si->replyLen += static_cast<unsigned int>(rv);
  }
  si->replyLen = 0;
  std::memcpy(&si->destPort, si->reply + 2, 2);
  std::memcpy(&si->destHost, si->reply + 4, 4);
  // Only a grant lets the connection go on; a refusal or a reply that is
  // not a SOCKS answer at all ends it, and the step stays armed so every
  // later read or write fails the same way instead of reaching the daemon's
  // bytes or starting a handshake.
  if (si->reply[1] != SOCKS_GRANTED) {
    si->refused = PR_TRUE;
    return Fail(PR_CONNECT_REFUSED_ERROR);
  }
  ss->handshake = nullptr;
  ss->nextHandshake = nullptr;
  return 0;
}

// Arms the reply step (StartGather).
void StartGather(sslSocket* ss) {
  ss->socks->replyLen = 0;
  ss->handshake = GetDst;
  ss->nextHandshake = nullptr;
}

// Runs the reply step to its end, waiting for the daemon while the socket
// would block. The step is called by itself, not through the handshake
// driver, so a bind never counts as a completed SSL handshake.
int WaitForResponse(sslSocket* ss) {
  for (;;) {
    int rv = GetDst(ss);
    if (rv >= 0) return 0;
    if (PR_GetError() != PR_WOULD_BLOCK_ERROR) return -1;
    PRPollDesc pd;
    pd.fd = ss->fd->lower;
    pd.in_flags = PR_POLL_READ;
    pd.out_flags = 0;
    if (PR_Poll(&pd, 1, PR_INTERVAL_NO_TIMEOUT) < 0) return -1;
  }
}

sslSocksInfo* NewSocksInfo() { return static_cast<sslSocksInfo*>(PORT_ZAlloc(sizeof(sslSocksInfo))); }

sslSocket* FindSocks(PRFileDesc* fd, bool make) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) return nullptr;
  if (ss->socks == nullptr && make) ss->socks = NewSocksInfo();
  return ss->socks == nullptr ? nullptr : ss;
}

// Runs a pending reply step before data move (the plain SOCKS table; the
// secure one runs it through the handshake driver, ahead of the SSL steps).
int RunPending(sslSocket* ss) {
  if (ss->handshake != GetDst) return 0;
  return GetDst(ss) < 0 ? -1 : 0;
}

}  // namespace

// --- Routing ------------------------------------------------------------------------------

int SSL_ReadSocksConfFile(PRFileDesc* fp) {
  std::lock_guard<std::mutex> guard(conf_lock);
  if (!GetOurHost()) return -1;
  if (fp == nullptr) {
    BuildDefaultConfList();
    return 0;
  }
  std::vector<SocksConf> list;
  PRFileDesc* err = PR_GetSpecialFD(PR_StandardError);
  std::string line;
  int lineno = 0;
  try {
    while (ReadLine(fp, &line)) {
      ++lineno;
      std::vector<std::string> w = FragmentLine(line);
      if (w.empty()) continue;
      if (w.size() < 3) {
        PR_fprintf(err, "%s:%d: bad config line\n", kFileName, lineno);
        continue;
      }
      SocksConf c{};
      if (w[0] == "direct") {
        c.direct = true;
      } else if (w[0] == "sockd") {
        c.direct = false;
      } else {
        PR_fprintf(err, "%s:%d: bad command: \"%s\"\n", kFileName, lineno, w[0].c_str());
        continue;
      }
      c.addr = ConvertAddr(w[1]);
      c.mask = ConvertAddr(w[2]);
      c.op = kOpAny;
      if (w.size() >= 5) {
        c.op = ParseOp(w[3]);
        if (c.op == 0) {
          PR_fprintf(err, "%s:%d: bad comparison op: \"%s\"\n", kFileName, lineno, w[3].c_str());
          continue;
        }
        c.port = ConvertPort(w[4]);
      }
      list.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out: keep what was read.
  }
  if (list.empty()) {
    BuildDefaultConfList();
    return 0;
  }
  auto* fresh = new (std::nothrow) std::vector<SocksConf>(std::move(list));
  if (fresh == nullptr) return 0;
  delete socks_confs;
  socks_confs = fresh;
  return 0;
}

int ssl_SocksChooseAddress(PRUint32 addr, PRUint16 port) {
  std::lock_guard<std::mutex> guard(conf_lock);
  if (socks_confs == nullptr && !BuildDefaultConfList()) return 0;
  PRUint32 a = PR_ntohl(addr);
  for (const SocksConf& c : *socks_confs) {
    if ((a & c.mask) == (c.addr & c.mask) && PortPasses(c.op, port, c.port)) return c.direct ? 1 : 0;
  }
  return 0;
}

PRUint32 ssl_SocksOurHost() {
  std::lock_guard<std::mutex> guard(conf_lock);
  return GetOurHost() ? PR_htonl(our_host) : 0;
}

void ssl_SocksResetRouting() {
  std::lock_guard<std::mutex> guard(conf_lock);
  delete socks_confs;
  socks_confs = nullptr;
}

// --- Socket state -------------------------------------------------------------------------

int ssl_CreateSocksInfo(sslSocket* ss) {
  if (ss->socks != nullptr) return 0;
  ss->socks = NewSocksInfo();
  return ss->socks == nullptr ? -1 : 0;
}

int ssl_CopySocksInfo(sslSocket* ss, sslSocket* os) {
  if (ssl_CreateSocksInfo(ss) < 0) return -1;
  if (os->socks != nullptr) {
    // The daemon is kept; the connection state belongs to the original.
    ss->socks->sockdHost = os->socks->sockdHost;
    ss->socks->sockdPort = os->socks->sockdPort;
  }
  return 0;
}

void ssl_DestroySocksInfo(sslSocksInfo* si) { PORT_ZFree(si, sizeof(*si)); }

PRBool ssl_SocksPending(sslSocket* ss) { return ss->socks != nullptr && ss->handshake == GetDst ? PR_TRUE : PR_FALSE; }

int SSL_ConfigSockd(PRFileDesc* fd, PRUint32 host, PRUint16 port) {
  sslSocket* ss = FindSocks(fd, true);
  if (ss == nullptr) return -1;
  ss->socks->sockdHost = host;
  ss->socks->sockdPort = port;
  return 0;
}

int SSL_CheckDirectSock(PRFileDesc* fd) {
  sslSocket* ss = FindSocks(fd, false);
  if (ss == nullptr) return -1;
  return ss->socks->direct ? 1 : 0;
}

// --- Operations ---------------------------------------------------------------------------

int ssl_SocksConnect(sslSocket* ss, const PRNetAddr* addr) {
  sslSocksInfo* si = ss->socks;
  if (si == nullptr || addr == nullptr || addr->raw.family != PR_AF_INET) return Fail(PR_INVALID_ARGUMENT_ERROR);
  PRNetAddr daemon;
  if (FindDaemon(si, &daemon) < 0) return -1;
  si->direct = ssl_SocksChooseAddress(addr->inet.ip, PR_ntohs(addr->inet.port)) ? PR_TRUE : PR_FALSE;
  PRFileDesc* lower = ss->fd->lower;
  const PRNetAddr* target = si->direct ? addr : &daemon;
  if (lower->methods->connect(lower, target, ss->timeout) != PR_SUCCESS &&
      PR_GetError() != PR_IS_CONNECTED_ERROR) {
    return -1;
  }
  if (si->direct) return 0;
  if (SayHello(ss, 1, addr) < 0) return -1;
  StartGather(ss);
  ss->socksDestAddr = addr->inet.ip;
  ss->socksDestPort = addr->inet.port;
  return 0;
}

PRFileDesc* ssl_SocksAccept(sslSocket*, PRNetAddr*) {
  // Accepting through the daemon is not offered: a bound socket's peer
  // arrives on the connection the bind made.
  PR_SetError(PR_NOT_IMPLEMENTED_ERROR, 0);
  return nullptr;
}

int ssl_SocksBind(sslSocket* ss, const PRNetAddr* addr) {
  sslSocksInfo* si = ss->socks;
  if (si == nullptr || addr == nullptr || addr->raw.family != PR_AF_INET) return Fail(PR_INVALID_ARGUMENT_ERROR);
  PRNetAddr daemon;
  if (FindDaemon(si, &daemon) < 0) return -1;
  si->direct = ssl_SocksChooseAddress(addr->inet.ip, PR_ntohs(addr->inet.port)) ? PR_TRUE : PR_FALSE;
  if (si->direct) {
    if (ssl_DefBind(ss, addr) < 0) return -1;
    si->bindAddr = *addr;
    si->bound = PR_TRUE;
    return 0;
  }
  PRFileDesc* lower = ss->fd->lower;
  if (lower->methods->connect(lower, &daemon, ss->timeout) != PR_SUCCESS &&
      PR_GetError() != PR_IS_CONNECTED_ERROR) {
    return -1;
  }
  if (SayHello(ss, 2, addr) < 0) return -1;
  StartGather(ss);
  if (WaitForResponse(ss) < 0) return -1;
  std::memset(&si->bindAddr, 0, sizeof(si->bindAddr));
  si->bindAddr.inet.family = PR_AF_INET;
  si->bindAddr.inet.port = si->destPort;
  si->bindAddr.inet.ip = si->destHost != 0 ? si->destHost : daemon.inet.ip;
  si->bound = PR_TRUE;
  // The daemon answers again when the peer has connected.
  StartGather(ss);
  return 0;
}

int ssl_SocksListen(sslSocket* ss, int backlog) {
  if (ss->socks != nullptr && !ss->socks->direct && ss->socks->bound) return 0;
  return ssl_DefListen(ss, backlog);
}

int ssl_SocksGetsockname(sslSocket* ss, PRNetAddr* addr) {
  sslSocksInfo* si = ss->socks;
  if (si != nullptr && si->bound && !si->direct) {
    *addr = si->bindAddr;
    return 0;
  }
  return ssl_DefGetsockname(ss, addr);
}

int ssl_SocksRecv(sslSocket* ss, unsigned char* buf, int len, int flags) {
  if (RunPending(ss) < 0) return -1;
  return ssl_DefRecv(ss, buf, len, flags);
}

int ssl_SocksRead(sslSocket* ss, unsigned char* buf, int len) {
  if (RunPending(ss) < 0) return -1;
  return ssl_DefRead(ss, buf, len);
}

int ssl_SocksSend(sslSocket* ss, const unsigned char* buf, int len, int flags) {
  if (len == 0) return 0;
  if (RunPending(ss) < 0) return -1;
  return ssl_DefSend(ss, buf, len, flags);
}

int ssl_SocksWrite(sslSocket* ss, const unsigned char* buf, int len) {
  if (len == 0) return 0;
  if (RunPending(ss) < 0) return -1;
  return ssl_DefWrite(ss, buf, len);
}
