// Client-certificate authentication (see clauth.h).
#include "lib/safs/clauth.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/safs/auth.h"
#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/shexp.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

namespace {

// The tag is the same for all log_error calls here, so checkmethod adds the configured "fn" to its
// message to show which directive has the bad pattern.
constexpr const char* kFn = "Client-Auth";

struct SecErr {
  int code;
  const char* text;
};
// Searched from the top by mapSecError, so the order of rows is free as long as no code appears
// twice. Two codes may share a text (-12282 and -12281 do), which is why the log lines print the
// number as well.
const SecErr kSecErrMap[] = {
    {-8192, "I/O Error"},
    {-8191, "Library Failure"},
    {-8190, "Bad data was received"},
    {-8186, "Certificate contains invalid encryption or signature algorithm"},
    {-8184, "Certificate contains an invalid time value"},
    {-8183, "Certificate is improperly DER encoded"},
    {-8182, "Certificate has invalid signature"},
    {-8181, "Certificate has expired"},
    {-8180, "Certificate has been revoked"},
    {-8179, "Certificate is signed by an unknown issuer"},
    {-8178, "Invalid public key in certificate."},
    {-8174, "Problem using certificate or key database"},
    {-8173, "Out of Memory"},
    {-8172, "Certificate is signed by an untrusted issuer"},
    {-12288, "Client required high grade encryption"},
    {-12287, "Client unable to provide high grade encryption"},
    {-12286, "Unable to agree with client on an acceptable cypher"},
    {-12285, "The server is unable to find its own certificate or key"},
    {-12284, "Client's certificate is bad"},
    {-12282, "Protocol error."},
    {-12281, "Protocol error."},
    {-12280, "Unsupported certificate type"},
    {-12279, "Unsupported SSL version"},
    {-12277, "The public key in the server's own certificate does not match its private key"},
};

// Error codes the re-handshake tells apart.
constexpr int kErrInvalidArgs = -8187;
// Has no row in kSecErrMap, so without its own branch in start_failed it would be logged with an
// empty text.
constexpr int kErrUnsafeRenegotiation = -12199;

// The method filter of the exported functions: 0 applies, -2 not, -1 error.
int checkmethod(pblock* pb, Session* sn, Request* rq) {
  // Without a "method" parameter the function applies to every request.
  const char* pattern = pblock_findval("method", pb);
  if (!pattern) return 0;
  const char* m = pblock_findval("method", rq->reqpb);
  // A request with no method is matched as an empty string, so the pattern still decides.
  int r = shexp_casecmp(m ? m : "", pattern);
  if (r == SHEXP_INVALID) {
    const char* fn = pblock_findval("fn", pb);
    log_error(DEGREE_CONFIG, kFn, sn, rq, "%s: invalid pattern in \"method\" argument.",
              fn ? fn : "unknown function");
    // Both callers return a nonzero result unchanged before they look at the certificate, so a bad
    // pattern ends the directive with -1 while a mere mismatch gives -2.
    return -1;
  }
  return r == SHEXP_MATCH ? 0 : -2;
}

// A null user or userdb leaves the variable as it was; it does not clear a value set earlier in
// the request.
void set_rq_vars(Request* rq, const char* user, const char* userdb) {
  pblock_replace("auth-type", "ssl", rq->vars);
  if (user) pblock_replace("auth-user", user, rq->vars);
  if (userdb) pblock_replace("auth-db", userdb, rq->vars);
}

// Accepts a null session or one without a client record. The pointer is borrowed: the record keeps
// the certificate and later ends it through destroy_cert.
CERTCertificate* cert_of(Session* sn) {
  return sn && sn->clauth ? static_cast<CERTCertificate*>(sn->clauth->cert) : nullptr;
}

// The SSL layer of the connection, or null for a plain one.
PRFileDesc* ssl_fd(Session* sn) { return sn && sn->ssl && sn->csd ? sn->csd : nullptr; }

// Gives the certificate destructor the untyped signature the client record expects. The cast is
// right only because take_peer_cert stores nothing but a CERTCertificate with it.
void destroy_cert(void* cert) { CERT_DestroyCertificate(static_cast<CERTCertificate*>(cert)); }

// The local user database's view of the certificate: its DER.
KsadbCert db_cert(CERTCertificate* cert) { return KsadbCert{cert->derCert.data, cert->derCert.len}; }

// The SSL session is dropped so that the browser's next connection makes a
// full handshake and presents its certificate afresh.
void invalidate(Session* sn) {
  // On a plain connection there is no session to drop and this does nothing.
  if (PRFileDesc* fd = ssl_fd(sn)) SSL_InvalidateSession(fd);
}

// Takes the connection's peer certificate into the client record.
bool take_peer_cert(Session* sn) {
  PRFileDesc* fd = ssl_fd(sn);
  // The client record is checked before the certificate is fetched: SSL_PeerCertificate hands out
  // a reference that someone must destroy, and without a record nobody would own it.
  if (!fd || !sn->clauth) return false;
  CERTCertificate* cert = SSL_PeerCertificate(fd);
  if (!cert) return false;
  clauth_set_cert(sn->clauth, cert, destroy_cert);
  return true;
}

// ---- the re-handshake ------------------------------------------------------

// What one re-handshake has seen. The bytes the client sends while it runs
// (a request body that followed the request) are kept in order and handed
// to the request's input buffer afterwards.
struct WaitState {
  // Set by ca_HandshakeDone from inside the library's calls on the connection, and tested by
  // wait_for_handshake between reads.
  bool done = false;
  std::vector<unsigned char> received;
};

// data must be the WaitState registered with the callback. That object lives on the stack of
// ca_GetClientCert, which therefore unregisters the callback before it returns.
void ca_HandshakeDone(PRFileDesc*, void* data) { static_cast<WaitState*>(data)->done = true; }

// Seconds the client has to complete the re-handshake.
int handshake_wait_seconds(Session* sn) {
  constexpr int kDefaultSeconds = 30;
  // The session's own read time-out counts when it is positive; a value of 0 or less, or a session
  // without an input buffer, gives 30 seconds.
  return sn->inbuf && sn->inbuf->rdtmout > 0 ? sn->inbuf->rdtmout : kDefaultSeconds;
}

// Joins the bytes read during the re-handshake to the unread bytes of the
// session's input buffer, after them, so the request reads them next.
bool join_input(Session* sn, const std::vector<unsigned char>& bytes) {
  // With nothing received the join succeeds even for a session that has no input buffer.
  if (bytes.empty()) return true;
  netbuf* buf = sn->inbuf;
  if (!buf || !buf->inbuf) return false;
  // Example: cursize 300 and pos 120 leave 180 unread bytes. With 50 received, those 180 move to
  // the front, pos becomes 0, the 50 are copied in at offset 180 and cursize ends at 230.
  int unread = buf->cursize - buf->pos;
  if (unread < 0) unread = 0;
  // Only unread bytes count against maxsize, since the space of those already read is reclaimed
  // below. The test comes before any move, so a refusal leaves the buffer untouched.
  if (static_cast<long>(unread) + static_cast<long>(bytes.size()) > buf->maxsize) return false;
  if (buf->pos > 0) {
    // The two ranges can overlap (180 bytes moving down by 120 do), so memcpy would not be allowed
    // here.
    std::memmove(buf->inbuf, buf->inbuf + buf->pos, static_cast<size_t>(unread));
    buf->pos = 0;
    buf->cursize = unread;
  }
  std::memcpy(buf->inbuf + buf->cursize, bytes.data(), bytes.size());
  buf->cursize += static_cast<int>(bytes.size());
  return true;
}

// Logs why the re-handshake could not start; always -1.
int start_failed(Session* sn, Request* rq, int err) {
  // This code comes from the library or from ca_GetClientCert itself when the connection has no
  // SSL layer. The server's settings decide whether the configuration or the client gets the blame
  // in the log.
  if (err == kErrInvalidArgs) {
    if (!conf_globals.security || !conf_globals.ssl3) {
      log_error(DEGREE_CONFIG, kFn, sn, rq, "SSL v3 must be enabled to use client authentication.");
    } else {
      log_error(DEGREE_FAILURE, kFn, sn, rq, "Unable to get certificate. Client is not using SSL v3.");
    }
  } else if (err == kErrUnsafeRenegotiation) {
    // A re-handshake with a client that cannot bind it to the first one
    // would let an attacker's bytes run under the victim's certificate.
    log_error(DEGREE_SECURITY, kFn, sn, rq, "client does not support secure renegotiation");
  } else {
    log_error(DEGREE_FAILURE, kFn, sn, rq, "SSL library call failed %s (%d)", mapSecError(err), err);
  }
  return -1;
}

// Reads the connection until the re-handshake is done: 0, or -1 logged.
int wait_for_handshake(PRFileDesc* fd, WaitState* st, Session* sn, Request* rq) {
  using Clock = std::chrono::steady_clock;
  // Fixed once on the steady clock, so a change of the system time does not move it. It is
  // compared when a read finds nothing yet.
  const auto deadline = Clock::now() + std::chrono::seconds(handshake_wait_seconds(sn));
  unsigned char piece[500];
  while (!st->done) {
    // Reading is also what drives the handshake: the library handles the handshake records inside
    // this call and may run ca_HandshakeDone from it. Only application data comes back in piece.
    PRInt32 n = PR_Recv(fd, piece, sizeof piece, 0, PR_INTERVAL_NO_WAIT);
    if (n > 0) {
      st->received.insert(st->received.end(), piece, piece + n);
      continue;
    }
    // Zero is the peer's orderly end of the stream, not an error, so PR_GetError would have
    // nothing useful to say.
    if (n == 0) {
      log_error(DEGREE_FAILURE, kFn, sn, rq, "Unexpected end of file. Client may have closed connection");
      return -1;
    }
    // Taken right after the failed read, before another library call can replace it.
    int err = PR_GetError();
    // A read that does not wait reports "nothing yet" as would-block on a
    // non-blocking socket and as a time-out on a blocking one.
    if (err == PR_WOULD_BLOCK_ERROR || err == PR_IO_TIMEOUT_ERROR) {
      // The read that completes the handshake can itself report that no data followed. Without
      // this test the loop would wait for bytes that need not come, or fail on the deadline
      // although the handshake is done.
      if (st->done) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        log_error(DEGREE_FAILURE, kFn, sn, rq, "Client did not complete the handshake in %d seconds",
                  handshake_wait_seconds(sn));
        return -1;
      }
      // Bytes the library has already taken off the socket do not make it readable, so a poll
      // could sleep while data is at hand.
      if (SSL_DataPending(fd) > 0) continue;
      PRPollDesc pd{fd, PR_POLL_READ, 0};
      // Each wait is capped at one second: with 2400 ms left the polls last at most 1000, 1000 and
      // 400 ms. The result of the poll is not needed, as the next read and the deadline test
      // settle what happened.
      PR_Poll(&pd, 1, PR_MillisecondsToInterval(static_cast<PRUint32>(std::min<long long>(left, 1000))));
      continue;
    }
    // Two blocks of 1000 codes hold the errors that mapSecError may know. For example -8181 is
    // logged with "Certificate has expired", while -8187 is in range but has no row, so only its
    // number tells.
    if ((err >= -8192 && err <= -7193) || (err >= -12288 && err <= -11289)) {
      log_error(DEGREE_FAILURE, kFn, sn, rq, "Error completing handshake: (%d) %s", err, mapSecError(err));
    } else if (err == PR_CONNECT_RESET_ERROR) {
      log_error(DEGREE_FAILURE, kFn, sn, rq, "Connection closed by client.");
    } else {
      log_error(DEGREE_FAILURE, kFn, sn, rq, "Unexpected error receiving data: %d", err);
    }
    return -1;
  }
  return 0;
}

// Asks the client for a certificate with a new handshake on the live
// connection: 0 when the handshake completed, -1 logged otherwise. A
// connection given up (an error or the deadline) is closed by the core,
// which sees the request failed without a response it can keep alive.
int ca_GetClientCert(Session* sn, Request* rq) {
  PRFileDesc* fd = ssl_fd(sn);
  // A plain connection is reported like the library's own invalid-argument error, so start_failed
  // picks the message for both.
  if (!fd) return start_failed(sn, rq, kErrInvalidArgs);
  WaitState st;
  // The order matters: the callback must be in place before the handshake starts or its end could
  // be missed, and the certificate option must be set first or the new handshake would not ask for
  // one. The first failing call stops the chain.
  if (SSL_HandshakeCallback(fd, ca_HandshakeDone, &st) != 0 || SSL_Enable(fd, SSL_OPT_REQUEST_CERTIFICATE, 1) != 0 ||
      SSL_RedoHandshake(fd) != 0) {
    // The error is saved before the callback is removed, since that call may set one of its own.
    int err = PR_GetError();
    SSL_HandshakeCallback(fd, nullptr, nullptr);
    return start_failed(sn, rq, err);
  }
  int rv = wait_for_handshake(fd, &st, sn, rq);
  // Removed on success and failure alike, because st goes out of scope when this function returns.
  SSL_HandshakeCallback(fd, nullptr, nullptr);
  SSL_GetClientAuthDataHook(fd, nullptr, nullptr);
  if (rv != 0) {
    // The connection is in an unknown state of the handshake: it cannot
    // carry the answer.
    rq->keep_alive = 0;
    return -1;
  }
  // A completed handshake is not enough: if the bytes read meanwhile cannot be kept, the request
  // body would have a gap, so the request fails.
  if (!join_input(sn, st.received)) {
    log_error(DEGREE_FAILURE, kFn, sn, rq, "Cannot buffer client data");
    // The received bytes are lost, so a later request on this connection could not be read from
    // its proper start.
    rq->keep_alive = 0;
    return -1;
  }
  return 0;
}

// ---- registration from Basic credentials -----------------------------------

// The prompt for Basic credentials in the realm of the "realm" parameter.
void ca_RequestWWWAuth(pblock* pb, Session* sn, Request* rq) {
  const char* realm = pblock_findval("realm", pb);
  std::string value = "Basic realm=\"" + std::string(realm ? realm : "") + "\"";
  if (value.size() > 255) value.resize(255);
  // CA_cert2user looks for this header afterwards to learn that the client was prompted.
  pblock_replace("www-authenticate", value.c_str(), rq->srvhdrs);
  http_status(sn, rq, 401, nullptr);
}

// Couples the answer to the client with the severity and text of the log entry, so that each
// outcome of ca_ProcessBasicAuth is reported in one way by basic_failed.
struct BasicFailure {
  int status;  // 401 prompts for credentials
  int degree;
  const char* reason;
};
constexpr BasicFailure kNoCert{500, DEGREE_FAILURE, "client certificate missing"};
constexpr BasicFailure kEmptyHeader{401, DEGREE_SECURITY, "empty HTTP authorization header"};
// Also used when the header names a scheme other than Basic or its value cannot be decoded.
constexpr BasicFailure kNoUser{401, DEGREE_SECURITY, "missing user name"};
constexpr BasicFailure kNoPassword{401, DEGREE_SECURITY, "missing password"};
constexpr BasicFailure kNoDatabase{500, DEGREE_FAILURE, "error opening authentication database"};
constexpr BasicFailure kUnknownUser{401, DEGREE_SECURITY, "user not found"};
constexpr BasicFailure kBadPassword{401, DEGREE_SECURITY, "invalid password for user"};
// Refused without a prompt: the password was right, so asking for it again would change nothing.
constexpr BasicFailure kTaken{403, DEGREE_SECURITY, "user already has a registered certificate"};
constexpr BasicFailure kPutFailed{500, DEGREE_FAILURE, "certificate registration failed for user"};

// user may be null or empty and is then logged as "unknown". It usually points into the decoded
// credentials, so callers must not release those before this returns.
int basic_failed(const BasicFailure& f, pblock* pb, Session* sn, Request* rq, const char* user) {
  const char* userdb = pblock_findval("userdb", pb);
  if (f.status == 401) {
    ca_RequestWWWAuth(pb, sn, rq);
  } else {
    http_status(sn, rq, f.status, nullptr);
  }
  log_error(f.degree, kFn, sn, rq, " %s (name: %s in database %s)", f.reason, user && *user ? user : "unknown",
            userdb ? userdb : "");
  return -1;
}

// Registers the connection's certificate to the user whose Basic
// credentials the request carries: 0, or -1 with the status set.
int ca_ProcessBasicAuth(pblock* pb, Session* sn, Request* rq) {
  CERTCertificate* cert = cert_of(sn);
  // Checked before the credentials, since without a certificate there is nothing to register and a
  // prompt would be pointless.
  if (!cert) return basic_failed(kNoCert, pb, sn, rq, nullptr);
  const char* auth = pblock_findval("authorization", rq->headers);
  // A request without credentials is the normal first step, so it gets the prompt but no log
  // entry.
  if (!auth) {
    ca_RequestWWWAuth(pb, sn, rq);
    return -1;
  }
  const char* p = auth;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return basic_failed(kEmptyHeader, pb, sn, rq, nullptr);
  if (strncasecmp(p, "basic ", 6) != 0) return basic_failed(kNoUser, pb, sn, rq, nullptr);
  p += 6;
  while (*p == ' ' || *p == '\t') ++p;
  char* decoded = *p ? _uudecode(p) : nullptr;
  if (!decoded || !*decoded) {
    if (decoded) ks::safs::FreeSecret(decoded);
    return basic_failed(kNoUser, pb, sn, rq, nullptr);
  }
  // The first colon splits the credentials: "joe:a:b" gives user "joe" and password "a:b", as a
  // password may contain colons but a Basic user name may not.
  char* colon = std::strchr(decoded, ':');
  if (!colon) {
    int rv = basic_failed(kNoPassword, pb, sn, rq, nullptr);
    ks::safs::FreeSecret(decoded);
    return rv;
  }
  *colon = '\0';
  // Both names point into decoded, which is therefore released last, after the failure messages
  // that print user.
  const char* user = decoded;
  const char* password = colon + 1;
  const char* userdb = pblock_findval("userdb", pb);

  KSErr_s err{};
  // db and obj are released at the end for every outcome, so any branch that closes the one or
  // gives away the other must set it to null.
  void* db = nullptr;
  int rv = -1;
  void* obj = nullptr;
  // The database must exist: it is read first and opened for writing only
  // to register, so a wrong "userdb" never creates a file.
  if (ksadbOpen(&err, userdb, 0, &db) != 0) {
    rv = basic_failed(kNoDatabase, pb, sn, rq, user);
  } else if (ksadbFindByName(&err, db, user, KSADB_KIND_USER, &obj) != 0 || !obj) {
    rv = basic_failed(kUnknownUser, pb, sn, rq, user);
  } else if (_cmpCryptPasswd(static_cast<UserObj_s*>(obj)->password, password) != 0) {
    // The password is verified before the database is opened for writing, so wrong credentials can
    // never change it.
    rv = basic_failed(kBadPassword, pb, sn, rq, user);
  } else {
    // Closed and cleared before the second open, so that the close at the end cannot act on this
    // handle again.
    ksadbClose(db, 0);
    db = nullptr;
    KsadbCert c = db_cert(cert);
    // If the database cannot be reopened for writing, put is -1 and the outcome is reported like a
    // failed registration.
    int put = ksadbOpen(&err, userdb, KSADB_OPEN_CREATE, &db) == 0 ? ksadbPutUserByCert(&err, db, &c, user) : -1;
    if (put == 0) {
      log_error(DEGREE_INFO, kFn, sn, rq, "registered client certificate for user %s in database %s", user,
                userdb ? userdb : "");
      // The client record takes over the user object, hence the null that keeps userFree below
      // from releasing it.
      clauth_set_user(sn->clauth, static_cast<UserObj_s*>(obj));
      obj = nullptr;
      rv = 0;
    } else {
      rv = basic_failed(put == KSADB_ERR_CERT_TAKEN ? kTaken : kPutFailed, pb, sn, rq, user);
    }
  }
  userFree(static_cast<UserObj_s*>(obj));
  ksadbClose(db, 0);
  kserrDispose(&err);
  ks::safs::FreeSecret(decoded);
  return rv;
}

// The client's certificate fields the LDAP utilities need.
struct CoreCert {
  // Holds borrowed pointers into the certificate, which must outlive this object.
  LdapuCert record{};
  explicit CoreCert(CERTCertificate* cert) {
    record.der = cert->derCert.data;
    record.len = cert->derCert.len;
    record.subject_dn = cert->subjectName;
    record.issuer_dn = cert->issuerName;
  }
};

}  // namespace

int CA_Initialize(int a, int b) { return ksadbCertInitialize(a, b); }

int CA_GetClientCert(pblock*, Session* sn, Request*) {
  // A certificate already in the client record is kept, so repeated calls do not fetch it again.
  // No handshake is started here.
  if (cert_of(sn)) return 0;
  return take_peer_cert(sn) ? 0 : -1;
}

int CA_RequestClientCert(pblock* pb, Session* sn, Request* rq) {
  if (ca_GetClientCert(sn, rq) != 0) return -1;
  // The handshake only requests a certificate and can complete without one, so success depends on
  // what the connection holds afterwards.
  return CA_GetClientCert(pb, sn, rq);
}

// Works in two lookups in the same database: the certificate gives a user name, and the name gives
// the user object. Both must succeed.
int CA_MapCertToUser(pblock* pb, Session* sn, Request* rq) {
  const char* userdb = pblock_findval("userdb", pb);
  KSErr_s err{};
  void* db = nullptr;
  int opened = ksadbOpen(&err, userdb, 0, &db);
  kserrDispose(&err);
  // Cleared before the open is judged, so that no failure leaves a user from an earlier mapping in
  // the record.
  if (sn && sn->clauth) clauth_set_user(sn->clauth, nullptr);
  if (opened != 0) {
    log_error(DEGREE_CONFIG, kFn, sn, rq, "cannot open database %s", userdb ? userdb : "unknown");
    return -1;
  }
  char* user = nullptr;
  int rv = -1;
  CERTCertificate* cert = cert_of(sn);
  KsadbCert c{};
  if (cert) c = db_cert(cert);
  // A missing or unregistered certificate returns -1 without a log entry, because callers may go
  // on to register it from Basic credentials. Only a mapping to a user that does not exist is
  // logged.
  if (cert && ksadbGetUserByCert(&err, db, &c, &user) == 0 && user) {
    void* obj = nullptr;
    if (ksadbFindByName(&err, db, user, KSADB_KIND_USER, &obj) == 0 && obj) {
      clauth_set_user(sn->clauth, static_cast<UserObj_s*>(obj));
      rv = 0;
    } else {
      log_error(DEGREE_CONFIG, kFn, sn, rq, "Certificate maps to non-existent user: %s", user);
    }
  }
  std::free(user);
  kserrDispose(&err);
  ksadbClose(db, 0);
  return rv;
}

int CA_GetUserID(pblock* pb, Session* sn, Request* rq) {
  // The short circuit keeps the costly re-handshake for connections that have no certificate yet.
  if (CA_GetClientCert(pb, sn, rq) != 0 && CA_RequestClientCert(pb, sn, rq) != 0) {
    invalidate(sn);
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_SECURITY, kFn, sn, rq, "no client certificate available");
    return -1;
  }
  if (CA_MapCertToUser(pb, sn, rq) != 0) {
    // An unmapped certificate is registered here if the request carries valid credentials. On
    // failure the status, perhaps a 401 prompt, is already set and must not be replaced.
    int rv = ca_ProcessBasicAuth(pb, sn, rq);
    if (rv != 0) {
      invalidate(sn);
      return rv;
    }
  }
  // sn->clauth cannot be null here: obtaining the certificate succeeds only with a client record.
  set_rq_vars(rq, sn->clauth->user ? sn->clauth->user->name : nullptr, pblock_findval("userdb", pb));
  return 0;
}

int CA_getcert(pblock* pb, Session* sn, Request* rq) {
  int m = checkmethod(pb, sn, rq);
  if (m != 0) return m;
  bool cert = false;
  // A server without security or SSL3 is treated like a client without a certificate, so "require"
  // still decides whether the request goes on.
  if (!conf_globals.security || !conf_globals.ssl3) {
    log_error(DEGREE_CONFIG, kFn, sn, rq, "get-client-cert requires that security and SSL3 be enabled.");
  } else {
    cert = CA_GetClientCert(pb, sn, rq) == 0;
    const char* dorequest = pblock_findval("dorequest", pb);
    // Without "dorequest", or with "0", only a certificate from the existing handshake is used;
    // any other value allows a new one.
    if (!cert && dorequest && std::strcmp(dorequest, "0") != 0) cert = CA_RequestClientCert(pb, sn, rq) == 0;
  }
  if (!cert) {
    const char* require = pblock_findval("require", pb);
    // Only the exact value "0" makes the certificate optional. A missing "require" means it is
    // needed and the request ends with 403.
    if (require && std::strcmp(require, "0") == 0) return KS_NOACTION;
    http_status(sn, rq, 403, nullptr);
    return KS_ABORTED;
  }
  CERTCertificate* c = cert_of(sn);
  char* text = BTOA_DataToAscii(c->derCert.data, c->derCert.len);
  if (!text) {
    log_error(DEGREE_FAILURE, kFn, sn, rq, "Certificate conversion to base64 failed.");
    return KS_ABORTED;
  }
  pblock_replace("auth-cert", text, rq->vars);
  // The text was allocated by the security library and goes back through that library's own
  // release function.
  PORT_Free(text);
  return KS_PROCEED;
}

int CA_cert2user(pblock* pb, Session* sn, Request* rq) {
  int m = checkmethod(pb, sn, rq);
  if (m != 0) return m;
  // Unlike CA_GetUserID this never starts a re-handshake: a client that has not presented a
  // certificate counts as unmapped.
  bool ok = CA_GetClientCert(pb, sn, rq) == 0 && CA_MapCertToUser(pb, sn, rq) == 0;
  if (!ok) {
    const char* make = pblock_findval("makefrombasic", pb);
    if (!make || std::strcmp(make, "0") == 0) {
      log_error(DEGREE_SECURITY, kFn, sn, rq, "Client certificate to user mapping unavailable");
    } else {
      int rv = ca_ProcessBasicAuth(pb, sn, rq);
      // The browser presents its certificate afresh on its next connection.
      invalidate(sn);
      // The header shows that the 401 prompt has been set. Going on would replace it with 403
      // below, or drop it when "require" is "0", and the user would never be asked.
      if (pblock_findval("www-authenticate", rq->srvhdrs)) return rv;
      ok = rv == 0;
    }
  }
  if (!ok) {
    const char* require = pblock_findval("require", pb);
    if (require && std::strcmp(require, "0") == 0) return KS_NOACTION;
    http_status(sn, rq, 403, nullptr);
    return KS_ABORTED;
  }
  set_rq_vars(rq, sn->clauth->user ? sn->clauth->user->name : nullptr, pblock_findval("userdb", pb));
  return KS_PROCEED;
}

int get_user_cert_ssl(KSErr_s*, PList_t subject, PList_t resource, PList_t, PList_t, void*) {
  auto* sn = static_cast<Session*>(ks::safs::GetProp(subject, ks::safs::kPropSession));
  if (!sn) {
    ereport(DEGREE_SECURITY, "get_user_cert_ssl unable to get session address %d\n", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  auto* rq = static_cast<Request*>(ks::safs::GetProp(resource, ks::safs::kPropRequest));
  if (!rq) {
    ereport(DEGREE_SECURITY, "get_user_cert_ssl unable to get request address %d\n", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  // The outcome depends on this client's certificate, so the response must not be reused for
  // another client.
  rq->request_is_cacheable = 0;
  pblock* pb = pblock_create(2);
  // With "dorequest" alone, CA_getcert applies to all methods, may start a re-handshake, and sets
  // 403 if no certificate comes, since "require" is absent.
  pblock_nvinsert("dorequest", "1", pb);
  int rv = CA_getcert(pb, sn, rq);
  pblock_free(pb);
  // Zero is the only success; this relies on KS_PROCEED being zero.
  if (rv != 0) return ACL_ATTR_FAIL;
  // The property shares the client record's certificate and does not own it.
  ks::safs::SetProp(subject, ks::safs::kPropCert, sn->clauth->cert);
  return ACL_ATTR_FOUND;
}

int get_auth_user_ssl(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info, PList_t global_auth,
                      void*) {
  // A user name already present on the subject is taken over as it is, without a certificate
  // lookup.
  if (auto* u = static_cast<char*>(ks::safs::GetProp(subject, ks::safs::kPropAuthUser)); u && *u) {
    ks::safs::SetProp(subject, ks::safs::kPropUser, u);
    return ACL_ATTR_FOUND;
  }
  void* certp = nullptr;
  // Asks for the same property that get_user_cert_ssl sets, so the certificate is requested
  // through the ACL layer and its failure code is passed on.
  int rv = ACL_GetAttribute(errp, ks::safs::kPropCert.name, &certp, subject, resource, auth_info, global_auth);
  if (rv != ACL_ATTR_FOUND) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get user certificate %d\n", rv);
    return rv;
  }
  auto* rq = static_cast<Request*>(ks::safs::GetProp(resource, ks::safs::kPropRequest));
  if (!rq) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get request address %d\n", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  char* dbname = nullptr;
  if (ACL_AuthInfoGetDbname(auth_info, &dbname) != 0 || !dbname) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get database name %d", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  ACLDbType_t type;
  void* db = nullptr;
  rv = ACL_DatabaseFind(errp, dbname, &type, &db);
  if (rv != 0) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get parsed database %s", dbname);
    return rv;
  }
  auto* cert = static_cast<CERTCertificate*>(certp);
  CoreCert core(cert);
  char* user = nullptr;
  char* userdn = nullptr;
  rv = acl_map_cert_to_user(errp, dbname, db, &core.record, resource, PListGetPool(subject), &user, &userdn);
  // Success without a user name is handled as a failed mapping, since there would be no one to
  // name in the variables.
  if (rv == LDAPU_SUCCESS && user) {
    pool_handle_t* pool = PListGetPool(subject);
    // The property needs a copy from the subject's pool because user itself is freed before the
    // return.
    char* u = pool_strdup(pool, user);
    pblock_replace("auth-type", "ssl", rq->vars);
    pblock_replace("auth-user", user, rq->vars);
    pblock_replace("auth-db", dbname, rq->vars);
    if (userdn) {
      pblock_replace("userdn", userdn, rq->vars);
      ks::safs::SetProp(subject, ks::safs::kPropUserDn, pool_strdup(pool, userdn));
    }
    ks::safs::SetProp(subject, ks::safs::kPropUser, u);
    std::free(user);
    std::free(userdn);
    return ACL_ATTR_FOUND;
  }
  // Either string may have been set even though the mapping failed; free accepts null for the
  // other.
  std::free(user);
  std::free(userdn);
  ereport(DEGREE_SECURITY,
          "cert2user_ldap unable to map cert to LDAP entry. Reason: %s, Issuer: \"%s\", User: \"%s\"",
          ldapu_err2string(rv), cert->issuerName ? cert->issuerName : "unknown",
          cert->subjectName ? cert->subjectName : "unknown");
  auto* sn = static_cast<Session*>(ks::safs::GetProp(subject, ks::safs::kPropSession));
  if (!sn) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get session address %d\n", ACL_ATTR_FAIL);
    return ACL_ATTR_FAIL;
  }
  // Dropping the session lets the client present a different certificate on its next connection.
  invalidate(sn);
  // A benign code answers that the attribute is false; any other is reported as a failure of the
  // lookup.
  return ldapu_benign_error(rv) ? ACL_ATTR_FALSE : ACL_ATTR_FAIL;
}

// For example -5 and 32 are benign, while 0 and 1 are not.
int ldapu_benign_error(int code) { return code < 0 || code == 32; }

const char* mapSecError(int code) {
  for (const SecErr& e : kSecErrMap) {
    if (e.code == code) return e.text;
  }
  // Never null, so the result can go straight into a %s. The strings are static and must not be
  // freed.
  return "";
}
