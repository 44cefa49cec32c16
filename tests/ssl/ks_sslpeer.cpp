// ks_sslpeer: our SSL engine as a command-line peer, for interoperability
// tests, benchmarks and release checks.
//
//   ks_sslpeer server --port N [options]      echoes every byte until end of stream
//   ks_sslpeer client --connect HOST:PORT [options]
//
// Options (one table below; later options are added there):
//   --cert PEM --key PEM   identity: a PEM certificate and its unencrypted
//                          PKCS #8 PEM key (a server needs one)
//   --ca PEM               a CA trusted for SSL servers and clients
//   --protocols LIST       ssl2, ssl3 or both, comma-separated (default both)
//   --suites CODES         only these cipher codes (0xff07, 0x0004, ...),
//                          comma-separated, are allowed and enabled
//   --url NAME             the host name the server certificate must carry
//                          (client; default the host of --connect)
//   --count N              connections (client default 1; a server serves N
//                          and exits, 0 for ever)
//   --bytes N              the client sends N bytes and reads the echo
//   --request-cert 0|1     a server asks for a client certificate
//   --require-cert 0|1|2   a server requires it: never, always, first handshake
//   --sidcache DIR         the server's session cache directory (default: in
//                          the private directory)
//   --workers N            a server forks N workers after configuring, each
//                          accepting on the listening socket and serving
//                          --count connections; they share the session cache
//   --redo-cert 0|1        after the handshake a server asks for a client
//                          certificate by renegotiating (SSL_RedoHandshake);
//                          its line gets "redo=ok" or "redo=<error>"
//   --peer-name 0|1        a server's line ends with "peer=<subject>" of the
//                          client certificate, when one came
//   --socks ADDR:PORT      a client connects through the SOCKS version 4
//                          daemon at the IPv4 address ADDR, where the routing
//                          list sends the destination; its line then ends
//                          with "direct=1" (the route bypassed the daemon) or
//                          "direct=0"
//   --socks-file FILE      the routing list is read from FILE (bad lines are
//                          reported on standard error and skipped); without
//                          it the default list applies
//   --bench-handshakes N   a client's load mode: N connections, --concurrency
//                          at a time on as many threads, each a handshake and
//                          a one-byte echo; one line
//                          "handshakes=N resumed=K seconds=S rate=R" (K of
//                          them resumed a cached session)
//   --concurrency C        connections at a time for --bench-handshakes
//                          (default 1)
//   --resume 0|1           --bench-handshakes: 1 lets connections resume
//                          the cached session; 0 (default) keeps sessions
//                          out of the client's cache, so that every
//                          handshake is a full one
//   --bench-bytes N        a client's load mode: one connection echoes N
//                          bytes in 16 KiB writes, a few of them in flight;
//                          one line "bytes=N seconds=S rate=R" (bytes per
//                          second, the handshake not counted)
//   --no-delay 0|1         1: the load modes' sockets send at once
//                          (TCP_NODELAY), as browsers do; without it a
//                          client's first data after a resumed handshake
//                          waits for the acknowledgement of its Finished
//
// The databases live in a private temporary directory removed at exit. A
// server started with --port 0 first prints "port=N". Each side prints one
// flushed line per connection:
//   protocol=SSL2|SSL3 suite=0xNNNN resumed=0|1 bytes=N [echo=ok] [direct=0|1]
// or "error=<code>" when the connection failed; then the exit status is 1.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/name.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/ssl/ssl_tables.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

struct Config {
  bool server = false;
  long port = -1;
  std::string host;
  long connectPort = 0;
  std::string cert, key, ca;
  bool ssl2 = true, ssl3 = true;
  std::vector<long> suites;
  std::string url;
  long count = -1;
  long bytes = 0;
  long requestCert = 0;
  long requireCert = 0;
  std::string sidcache;
  long workers = 0;
  long redoCert = 0;
  long peerName = 0;
  PRUint32 socksHost = 0;  // the SOCKS daemon's address, network order; 0: none
  long socksPort = 0;
  std::string socksFile;
  long benchHandshakes = 0;  // load mode: this many connections (0: off)
  long concurrency = 1;      // connections at a time in that mode
  long resume = 0;           // that mode lets sessions be resumed
  long benchBytes = 0;       // load mode: one connection echoes this many bytes (0: off)
  long noDelay = 0;          // the load modes' sockets set TCP_NODELAY
};

bool Number(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool Protocols(Config& c, const char* v) {
  c.ssl2 = c.ssl3 = false;
  std::string list = v;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    const std::string p = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (p == "ssl2") {
      c.ssl2 = true;
    } else if (p == "ssl3") {
      c.ssl3 = true;
    } else {
      return false;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return c.ssl2 || c.ssl3;
}

bool Suites(Config& c, const char* v) {
  std::string list = v;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    const std::string code = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    long n = 0;
    if (!Number(code.c_str(), 1, 0xffff, &n)) return false;
    c.suites.push_back(n);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

bool HostPort(Config& c, const char* v) {
  const char* colon = std::strrchr(v, ':');
  if (colon == nullptr || colon == v) return false;
  c.host.assign(v, static_cast<size_t>(colon - v));
  return Number(colon + 1, 1, 65535, &c.connectPort);
}

// --socks: a numeric IPv4 address and a port.
bool SocksDaemon(Config& c, const char* v) {
  const char* colon = std::strrchr(v, ':');
  if (colon == nullptr || colon == v) return false;
  PRNetAddr addr{};
  if (PR_StringToNetAddr(std::string(v, static_cast<size_t>(colon - v)).c_str(), &addr) != PR_SUCCESS ||
      addr.raw.family != PR_AF_INET || addr.inet.ip == 0) {
    return false;
  }
  c.socksHost = addr.inet.ip;
  return Number(colon + 1, 1, 65535, &c.socksPort);
}

// The option table: each option takes one value; `set` checks and stores
// it. New options are added here.
struct Option {
  const char* name;
  const char* help;
  std::function<bool(Config&, const char*)> set;
};

const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"--port", "N", [](Config& c, const char* v) { return Number(v, 0, 65535, &c.port); }},
      {"--connect", "HOST:PORT", HostPort},
      {"--cert", "PEM", [](Config& c, const char* v) { return !(c.cert = v).empty(); }},
      {"--key", "PEM", [](Config& c, const char* v) { return !(c.key = v).empty(); }},
      {"--ca", "PEM", [](Config& c, const char* v) { return !(c.ca = v).empty(); }},
      {"--protocols", "ssl2,ssl3", Protocols},
      {"--suites", "CODES", Suites},
      {"--url", "NAME", [](Config& c, const char* v) { return !(c.url = v).empty(); }},
      {"--count", "N", [](Config& c, const char* v) { return Number(v, 0, 1000000, &c.count); }},
      {"--bytes", "N", [](Config& c, const char* v) { return Number(v, 0, 1L << 30, &c.bytes); }},
      {"--request-cert", "0|1", [](Config& c, const char* v) { return Number(v, 0, 1, &c.requestCert); }},
      {"--require-cert", "0|1|2", [](Config& c, const char* v) { return Number(v, 0, 2, &c.requireCert); }},
      {"--sidcache", "DIR", [](Config& c, const char* v) { return !(c.sidcache = v).empty(); }},
      {"--workers", "N", [](Config& c, const char* v) { return Number(v, 0, 64, &c.workers); }},
      {"--redo-cert", "0|1", [](Config& c, const char* v) { return Number(v, 0, 1, &c.redoCert); }},
      {"--peer-name", "0|1", [](Config& c, const char* v) { return Number(v, 0, 1, &c.peerName); }},
      {"--socks", "ADDR:PORT", SocksDaemon},
      {"--socks-file", "FILE", [](Config& c, const char* v) { return !(c.socksFile = v).empty(); }},
      {"--bench-handshakes", "N", [](Config& c, const char* v) { return Number(v, 1, 10000000, &c.benchHandshakes); }},
      {"--concurrency", "C", [](Config& c, const char* v) { return Number(v, 1, 256, &c.concurrency); }},
      {"--resume", "0|1", [](Config& c, const char* v) { return Number(v, 0, 1, &c.resume); }},
      {"--bench-bytes", "N", [](Config& c, const char* v) { return Number(v, 1, 1L << 40, &c.benchBytes); }},
      {"--no-delay", "0|1", [](Config& c, const char* v) { return Number(v, 0, 1, &c.noDelay); }},
  };
  return options;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "ks_sslpeer: %s\nusage: ks_sslpeer server --port N | client --connect HOST:PORT", why.c_str());
  for (const Option& o : Options()) std::fprintf(stderr, " [%s %s]", o.name, o.help);
  std::fprintf(stderr, "\n");
  return 2;
}

bool Parse(int argc, char** argv, Config* c, std::string* why) {
  if (argc < 2 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
    *why = "the first word is server or client";
    return false;
  }
  c->server = std::strcmp(argv[1], "server") == 0;
  for (int i = 2; i < argc; ++i) {
    const Option* found = nullptr;
    for (const Option& o : Options()) {
      if (std::strcmp(argv[i], o.name) == 0) found = &o;
    }
    if (found == nullptr) {
      *why = std::string("unknown option ") + argv[i];
      return false;
    }
    if (i + 1 >= argc || !found->set(*c, argv[i + 1])) {
      *why = std::string("bad or missing value for ") + argv[i];
      return false;
    }
    ++i;
  }
  if (c->server && c->port < 0) *why = "a server needs --port";
  if (!c->server && c->host.empty()) *why = "a client needs --connect";
  if (c->server && (c->cert.empty() || c->key.empty())) *why = "a server needs --cert and --key";
  if (c->cert.empty() != c->key.empty()) *why = "--cert and --key go together";
  if (c->server && (c->socksHost != 0 || !c->socksFile.empty())) *why = "--socks and --socks-file are for a client";
  if (!c->socksFile.empty() && c->socksHost == 0) *why = "--socks-file needs --socks";
  if (c->server && (c->benchHandshakes != 0 || c->benchBytes != 0)) *why = "the load modes are for a client";
  if (c->benchHandshakes != 0 && c->benchBytes != 0) *why = "--bench-handshakes and --bench-bytes go apart";
  if ((c->benchHandshakes != 0 || c->benchBytes != 0) && c->socksHost != 0) *why = "the load modes connect directly";
  if (c->count < 0) c->count = c->server ? 0 : 1;
  return why->empty();
}

// Policy: every kind and suite allowed; preference: all, or only --suites.
bool ApplyCiphers(const Config& c) {
  std::vector<long> all;
  for (long k = 1; k <= 7; ++k) all.push_back(0xFF00 + k);
  for (const ssl3CipherSuiteCfg& row : cipherSuites) all.push_back(row.cipher_suite);
  for (long code : all) {
    if (code == SSL_EN_IDEA_128_CBC_WITH_MD5) continue;
    SSL_SetPolicy(code, SSL_ALLOWED);
    SSL_EnableCipher(code, c.suites.empty() ? PR_TRUE : PR_FALSE);
  }
  for (long code : c.suites) {
    if (SSL_SetPolicy(code, SSL_ALLOWED) != 0 || SSL_EnableCipher(code, PR_TRUE) != 0) {
      std::fprintf(stderr, "ks_sslpeer: unknown cipher code 0x%04lx\n", code);
      return false;
    }
  }
  SSL_EnableDefault(SSL_OPT_ENABLE_SSL2, c.ssl2 ? PR_TRUE : PR_FALSE);
  SSL_EnableDefault(SSL_OPT_ENABLE_SSL3, c.ssl3 ? PR_TRUE : PR_FALSE);
  return true;
}

int SupplyIdentity(void* arg, PRFileDesc*, CERTDistNames*, CERTCertificate** cert, SECKEYPrivateKey** key) {
  auto* id = static_cast<ks::testing::SslIdentity*>(arg);
  if (id == nullptr || !*id) return -1;
  *cert = CERT_DupCertificate(id->cert());
  *key = SECKEY_CopyPrivateKey(id->key());
  return *cert != nullptr && *key != nullptr ? 0 : -1;
}

// What a finished handshake agreed on.
struct Facts {
  const char* protocol = "?";
  unsigned int suite = 0;
  bool resumed = false;
};

Facts FactsOf(PRFileDesc* fd) {
  Facts f;
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr || ss->sec == nullptr) return f;
  if (ss->version >= SSL_LIBRARY_VERSION_3_0 && ss->ssl3 != nullptr) {
    f.protocol = "SSL3";
    f.suite = ss->ssl3->cipher_suite;
    f.resumed = ss->ssl3->resuming != PR_FALSE;
  } else {
    f.protocol = "SSL2";
    f.suite = 0xFF00u | static_cast<unsigned int>(ss->sec->cipherType);
    f.resumed = ss->sec->ci.resumed != PR_FALSE;
  }
  return f;
}

void Report(PRFileDesc* fd, long bytes, const char* extra) {
  Facts f = FactsOf(fd);
  std::printf("protocol=%s suite=0x%04x resumed=%d bytes=%ld%s\n", f.protocol, f.suite, f.resumed ? 1 : 0, bytes,
              extra);
  std::fflush(stdout);
}

void ReportError(PRErrorCode code) {
  std::printf("error=%d\n", static_cast<int>(code));
  std::fflush(stdout);
}

// Reads and writes back until end of stream. The bytes echoed, or -1.
long EchoAll(PRFileDesc* fd) {
  std::vector<char> buf(16384);
  long total = 0;
  for (;;) {
    PRInt32 n = PR_Read(fd, buf.data(), static_cast<PRInt32>(buf.size()));
    if (n == 0) return total;
    if (n < 0) return -1;
    PRInt32 done = 0;
    while (done < n) {
      PRInt32 w = PR_Write(fd, buf.data() + done, n - done);
      if (w <= 0) return -1;
      done += w;
    }
    total += n;
  }
}

// Serves --count connections (0: for ever) on the listener: the handshake,
// a renegotiation for a client certificate when asked, the echo. 0 when all
// went right.
int AcceptLoop(const Config& c, PRFileDesc* listener) {
  int status = 0;
  for (long served = 0; c.count == 0 || served < c.count; ++served) {
    PRFileDesc* conn = PR_Accept(listener, nullptr, PR_INTERVAL_NO_TIMEOUT);
    if (conn == nullptr) {
      ReportError(PR_GetError());
      status = 1;
      continue;
    }
    if (SSL_ForceHandshake(conn) != 0) {
      ReportError(PR_GetError());
      status = 1;
      PR_Close(conn);
      continue;
    }
    std::string extra;
    if (c.redoCert != 0) {
      // As the administration server does: the certificate is asked for on
      // the live connection; the renegotiation runs while the echo reads.
      if (SSL_Enable(conn, SSL_OPT_REQUEST_CERTIFICATE, PR_TRUE) == 0 && SSL_RedoHandshake(conn) == 0) {
        extra = " redo=ok";
      } else {
        extra = " redo=" + std::to_string(PR_GetError());
      }
    }
    const long echoed = EchoAll(conn);
    if (echoed < 0) {
      ReportError(PR_GetError());
      status = 1;
    } else {
      CERTCertificate* peer = c.peerName != 0 ? SSL_PeerCertificate(conn) : nullptr;
      if (peer != nullptr) {
        char* subject = CERT_NameToAscii(&peer->subject);
        if (subject != nullptr) extra += std::string(" peer=") + subject;
        PORT_Free(subject);
        CERT_DestroyCertificate(peer);
      }
      Report(conn, echoed, extra.c_str());
    }
    PR_Close(conn);
  }
  return status;
}

int Serve(const Config& c, ks::testing::SslIdentity& id, const std::string& cacheDir) {
  if (SSL_ConfigServerSessionIDCache(0, 0, 0, cacheDir.c_str()) != 0) {
    std::fprintf(stderr, "ks_sslpeer: session cache in %s: error %d\n", cacheDir.c_str(), PR_GetError());
    return 1;
  }
  PRFileDesc* listener = PR_NewTCPSocket();
  PRSocketOptionData reuse{};
  reuse.option = PR_SockOpt_Reuseaddr;
  reuse.value.reuse_addr = PR_TRUE;
  PR_SetSocketOption(listener, &reuse);
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, static_cast<PRUint16>(c.port), &addr);
  if (PR_Bind(listener, &addr) != PR_SUCCESS || PR_Listen(listener, 16) != PR_SUCCESS ||
      PR_GetSockName(listener, &addr) != PR_SUCCESS) {
    std::fprintf(stderr, "ks_sslpeer: cannot listen on port %ld: error %d\n", c.port, PR_GetError());
    PR_Close(listener);
    return 1;
  }
  if (SSL_ImportFD(nullptr, listener) != listener || SSL_Enable(listener, SSL_OPT_SECURITY, 1) != 0 ||
      SSL_ConfigSecureServer(listener, id.cert(), id.key(), SSL_KEA_RSA) != 0 ||
      SSL_Enable(listener, SSL_OPT_REQUEST_CERTIFICATE, c.requestCert != 0) != 0 ||
      SSL_Enable(listener, SSL_OPT_REQUIRE_CERTIFICATE, static_cast<PRBool>(c.requireCert)) != 0 ||
      SSL_AuthCertificateHook(listener, SSL_AuthCertificate, CERT_GetDefaultCertDB()) != 0) {
    std::fprintf(stderr, "ks_sslpeer: cannot configure the server: error %d\n", PR_GetError());
    PR_Close(listener);
    return 1;
  }
  if (c.port == 0) {
    std::printf("port=%u\n", static_cast<unsigned int>(((addr.inet.port & 0xff) << 8) | (addr.inet.port >> 8)));
    std::fflush(stdout);
  }
  int status = 0;
  if (c.workers > 0) {
    // Every worker must hold the keys cached master secrets are wrapped
    // with, so that one resumes what another stored.
    if (ssl3_PrepareServerWrapKeys(ssl_FindSocket(listener)) != SEC_SUCCESS) {
      std::fprintf(stderr, "ks_sslpeer: cannot make the wrap keys: error %d\n", PR_GetError());
      PR_Close(listener);
      return 1;
    }
    std::vector<pid_t> workers;
    for (long i = 0; i < c.workers; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int rv = AcceptLoop(c, listener);
        std::fflush(stdout);
        _exit(rv);
      }
      if (pid < 0) status = 1;
      else workers.push_back(pid);
    }
    for (pid_t pid : workers) {
      int ws = 0;
      if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
    }
  } else {
    status = AcceptLoop(c, listener);
  }
  PR_Close(listener);
  return status;
}

bool ResolveHost(const std::string& host, long port, PRNetAddr* addr) {
  if (PR_StringToNetAddr(host.c_str(), addr) == PR_SUCCESS) {
    addr->inet.port = static_cast<PRUint16>(((port & 0xff) << 8) | ((port >> 8) & 0xff));
    return true;
  }
  char buf[2048];
  PRHostEnt ent{};
  if (PR_GetHostByName(host.c_str(), buf, sizeof buf, &ent) != PR_SUCCESS) return false;
  return PR_EnumerateHostEnt(0, &ent, static_cast<PRUint16>(port), addr) > 0;
}

// One client connection; true when everything went right.
bool ClientOnce(const Config& c, const PRNetAddr& addr, ks::testing::SslIdentity* id) {
  PRFileDesc* fd = PR_NewTCPSocket();
  if (fd == nullptr) {
    ReportError(PR_GetError());
    return false;
  }
  const std::string url = c.url.empty() ? c.host : c.url;
  const bool socks = c.socksHost != 0;
  bool ok = SSL_ImportFD(nullptr, fd) == fd && SSL_Enable(fd, SSL_OPT_SECURITY, 1) == 0 &&
            (!socks || (SSL_Enable(fd, SSL_OPT_SOCKS, 1) == 0 &&
                        SSL_ConfigSockd(fd, c.socksHost, static_cast<PRUint16>(c.socksPort)) == 0)) &&
            SSL_AuthCertificateHook(fd, SSL_AuthCertificate, CERT_GetDefaultCertDB()) == 0 &&
            SSL_GetClientAuthDataHook(fd, SupplyIdentity, id) == 0 &&
            PR_Connect(fd, &addr, PR_SecondsToInterval(30)) == PR_SUCCESS && SSL_SetURL(fd, url.c_str()) == 0 &&
            SSL_ForceHandshake(fd) == 0;
  if (!ok) {
    ReportError(PR_GetError());
    PR_Close(fd);
    return false;
  }
  std::vector<unsigned char> data(static_cast<size_t>(c.bytes));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + (i >> 7));
  size_t sent = 0;
  while (ok && sent < data.size()) {
    PRInt32 w = PR_Write(fd, data.data() + sent, static_cast<PRInt32>(std::min<size_t>(data.size() - sent, 1 << 20)));
    if (w <= 0) ok = false;
    else sent += static_cast<size_t>(w);
  }
  std::vector<unsigned char> back(data.size());
  size_t got = 0;
  while (ok && got < back.size()) {
    PRInt32 n = PR_Read(fd, back.data() + got, static_cast<PRInt32>(back.size() - got));
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  if (!ok) {
    ReportError(PR_GetError());
    PR_Close(fd);
    return false;
  }
  const bool echoOk = back == data;
  std::string extra = echoOk ? " echo=ok" : "";
  if (socks) extra += " direct=" + std::to_string(SSL_CheckDirectSock(fd));
  Report(fd, static_cast<long>(sent), extra.c_str());
  PR_Close(fd);
  return echoOk;
}

// ------------------------------------------------------------ load modes

// A client socket connected to addr whose handshake is done, or null with
// the error left for PR_GetError. With `cache` off its session is neither
// looked up nor stored.
PRFileDesc* OpenForLoad(const Config& c, const PRNetAddr& addr, ks::testing::SslIdentity* id, bool cache = true) {
  PRFileDesc* fd = PR_NewTCPSocket();
  if (fd == nullptr) return nullptr;
  const std::string url = c.url.empty() ? c.host : c.url;
  PRSocketOptionData noDelay{};
  noDelay.option = PR_SockOpt_NoDelay;
  noDelay.value.no_delay = PR_TRUE;
  if ((c.noDelay == 0 || PR_SetSocketOption(fd, &noDelay) == PR_SUCCESS) && SSL_ImportFD(nullptr, fd) == fd &&
      SSL_Enable(fd, SSL_OPT_SECURITY, 1) == 0 && SSL_Enable(fd, SSL_OPT_NO_CACHE, cache ? PR_FALSE : PR_TRUE) == 0 &&
      SSL_AuthCertificateHook(fd, SSL_AuthCertificate, CERT_GetDefaultCertDB()) == 0 &&
      SSL_GetClientAuthDataHook(fd, SupplyIdentity, id) == 0 &&
      PR_Connect(fd, &addr, PR_SecondsToInterval(30)) == PR_SUCCESS && SSL_SetURL(fd, url.c_str()) == 0 &&
      SSL_ForceHandshake(fd) == 0) {
    return fd;
  }
  const PRErrorCode code = PR_GetError();
  PR_Close(fd);
  PR_SetError(code, 0);
  return nullptr;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --bench-handshakes: connections on --concurrency threads, each a
// handshake and a one-byte echo. Without --resume 1 no session enters the
// client cache (dropping each after its connection would leave it for other
// threads to find meanwhile), so every handshake is full.
int BenchHandshakes(const Config& c, const PRNetAddr& addr, ks::testing::SslIdentity* id) {
  std::atomic<long> next{0}, failed{0}, resumed{0};
  std::atomic<int> firstError{0};
  auto worker = [&] {
    while (next.fetch_add(1) < c.benchHandshakes) {
      PRFileDesc* fd = OpenForLoad(c, addr, id, c.resume != 0);
      bool ok = fd != nullptr;
      char byte = 'x';
      ok = ok && PR_Write(fd, &byte, 1) == 1 && PR_Read(fd, &byte, 1) == 1 && byte == 'x';
      if (!ok) {
        int none = 0;
        firstError.compare_exchange_strong(none, static_cast<int>(PR_GetError()));
        failed.fetch_add(1);
      } else if (FactsOf(fd).resumed) {
        resumed.fetch_add(1);
      }
      if (fd != nullptr) PR_Close(fd);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (long t = 0; t < c.concurrency; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  const double seconds = SecondsSince(start);
  if (failed.load() != 0) std::printf("error=%d failed=%ld\n", firstError.load(), failed.load());
  std::printf("handshakes=%ld resumed=%ld seconds=%.3f rate=%.1f\n", c.benchHandshakes, resumed.load(), seconds,
              static_cast<double>(c.benchHandshakes) / seconds);
  std::fflush(stdout);
  return failed.load() == 0 ? 0 : 1;
}

// --bench-bytes: one connection echoes the bytes in 16 KiB writes, keeping
// up to four of them in flight (well under what the socket buffers hold, so
// that neither side blocks the other), and checks every byte that comes back.
int BenchBytes(const Config& c, const PRNetAddr& addr, ks::testing::SslIdentity* id) {
  constexpr long kChunk = 16384;
  constexpr long kInFlight = 4 * kChunk;
  PRFileDesc* fd = OpenForLoad(c, addr, id);
  if (fd == nullptr) {
    ReportError(PR_GetError());
    return 1;
  }
  std::vector<unsigned char> pattern(kChunk);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 31 + (i >> 7));
  std::vector<unsigned char> buf(kChunk);
  const long total = c.benchBytes;
  long sent = 0, got = 0;
  bool ok = true, differs = false;
  const auto start = std::chrono::steady_clock::now();
  while (ok && got < total) {
    if (sent < total && sent - got < kInFlight) {
      const long off = sent % kChunk;
      const PRInt32 w = PR_Write(fd, pattern.data() + off, static_cast<PRInt32>(std::min(kChunk - off, total - sent)));
      if (w <= 0) ok = false;
      else sent += w;
      continue;
    }
    const PRInt32 n = PR_Read(fd, buf.data(), static_cast<PRInt32>(std::min(kChunk, total - got)));
    if (n <= 0) {
      ok = false;
      break;
    }
    // The echo is the pattern from offset got on: at most two runs of it.
    const long off = got % kChunk;
    const long first = std::min<long>(n, kChunk - off);
    differs = std::memcmp(buf.data(), pattern.data() + off, static_cast<size_t>(first)) != 0 ||
              std::memcmp(buf.data() + first, pattern.data(), static_cast<size_t>(n - first)) != 0;
    ok = !differs;
    got += n;
  }
  const double seconds = SecondsSince(start);
  if (!ok) {
    if (differs) {
      std::printf("error=the echo differs at byte %ld\n", got);
      std::fflush(stdout);
    } else {
      ReportError(PR_GetError());
    }
    PR_Close(fd);
    return 1;
  }
  std::printf("bytes=%ld seconds=%.3f rate=%.1f\n", total, seconds, static_cast<double>(total) / seconds);
  std::fflush(stdout);
  PR_Close(fd);
  return 0;
}

int Connect(const Config& c, ks::testing::SslIdentity* id) {
  PRNetAddr addr{};
  if (!ResolveHost(c.host, c.connectPort, &addr)) {
    std::fprintf(stderr, "ks_sslpeer: cannot resolve %s\n", c.host.c_str());
    return 1;
  }
  if (!c.socksFile.empty()) {
    PRFileDesc* fp = PR_Open(c.socksFile.c_str(), PR_RDONLY, 0);
    const bool read = fp != nullptr && SSL_ReadSocksConfFile(fp) == 0;
    if (fp != nullptr) PR_Close(fp);
    if (!read) {
      std::fprintf(stderr, "ks_sslpeer: cannot read the routing file %s: error %d\n", c.socksFile.c_str(),
                   PR_GetError());
      return 1;
    }
  }
  if (c.benchHandshakes != 0) return BenchHandshakes(c, addr, id);
  if (c.benchBytes != 0) return BenchBytes(c, addr, id);
  int status = 0;
  for (long i = 0; i < c.count; ++i) {
    if (!ClientOnce(c, addr, id)) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::string why;
  if (!Parse(argc, argv, &config, &why)) return Usage(why);

  ks::testing::TempDir dir;
  std::string error;
  auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(dir.path()), "", &error);
  if (dbs == nullptr) {
    std::fprintf(stderr, "ks_sslpeer: databases: %s\n", error.c_str());
    return 1;
  }
  if (!config.ca.empty() && !dbs->TrustCa(config.ca, "", &error)) {
    std::fprintf(stderr, "ks_sslpeer: %s: %s\n", config.ca.c_str(), error.c_str());
    return 1;
  }
  ks::testing::SslIdentity id;
  if (!config.cert.empty()) {
    if (!dbs->ImportIdentity("peer", config.cert, config.key, &error)) {
      std::fprintf(stderr, "ks_sslpeer: %s: %s\n", config.cert.c_str(), error.c_str());
      return 1;
    }
    id = dbs->Find("peer", &error);
    if (!id) {
      std::fprintf(stderr, "ks_sslpeer: %s\n", error.c_str());
      return 1;
    }
  }
  if (!ApplyCiphers(config)) return 1;
  int status;
  if (config.server) {
    status = Serve(config, id, config.sidcache.empty() ? dir.File("sidcache") : config.sidcache);
  } else {
    status = Connect(config, config.cert.empty() ? nullptr : &id);
  }
  SSL_ClearSessionCache();
  return status;
}
