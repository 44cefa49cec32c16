// Client-certificate authentication (see clauth.h).
#include "lib/safs/clauth.h"

#include <cstring>
#include <string>

#include "lib/safs/auth.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/shexp.h"

namespace {

struct SecErr {
  int code;
  const char* text;
};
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

// The method filter of the exported functions: 0 applies, -2 not, -1 error.
int checkmethod(pblock* pb, Session* sn, Request* rq) {
  const char* pattern = pblock_findval("method", pb);
  if (!pattern) return 0;
  const char* m = pblock_findval("method", rq->reqpb);
  int r = shexp_casecmp(m ? m : "", pattern);
  if (r == SHEXP_INVALID) {
    const char* fn = pblock_findval("fn", pb);
    log_error(DEGREE_CONFIG, "Client-Auth", sn, rq, "%s: invalid pattern in \"method\" argument.",
              fn ? fn : "unknown function");
    return -1;
  }
  return r == SHEXP_MATCH ? 0 : -2;
}

void set_rq_vars(Request* rq, const char* user, const char* userdb) {
  pblock_replace("auth-type", "ssl", rq->vars);
  if (user) pblock_replace("auth-user", user, rq->vars);
  if (userdb) pblock_replace("auth-db", userdb, rq->vars);
}

bool have_cert(Session* sn) { return sn && sn->clauth && sn->clauth->cert; }

}  // namespace

int CA_Initialize(int a, int b) { return ksadbCertInitialize(a, b); }

int CA_GetClientCert(pblock*, Session* sn, Request*) { return have_cert(sn) ? 0 : -1; }

int CA_RequestClientCert(pblock* pb, Session* sn, Request* rq) {
  // A new handshake needs SSL 3.0 on the connection.
  if (!conf_globals.security || !conf_globals.ssl3 || !sn || !sn->ssl) {
    if (!conf_globals.security || !conf_globals.ssl3) {
      log_error(DEGREE_CONFIG, "Client-Auth", sn, rq, "SSL v3 must be enabled to use client authentication.");
    } else {
      log_error(DEGREE_FAILURE, "Client-Auth", sn, rq, "Unable to get certificate. Client is not using SSL v3.");
    }
    return -1;
  }
  return CA_GetClientCert(pb, sn, rq);
}

int CA_MapCertToUser(pblock* pb, Session* sn, Request* rq) {
  const char* userdb = pblock_findval("userdb", pb);
  KSErr_s err{};
  void* db = nullptr;
  int opened = ksadbOpen(&err, userdb, 0, &db);
  kserrDispose(&err);
  if (sn && sn->clauth) clauth_set_user(sn->clauth, nullptr);
  if (opened != 0) {
    log_error(DEGREE_CONFIG, "Client-Auth", sn, rq, "cannot open database %s", userdb ? userdb : "unknown");
    return -1;
  }
  char* user = nullptr;
  int rv = -1;
  if (have_cert(sn) && ksadbGetUserByCert(&err, db, sn->clauth->cert, &user) == 0 && user) {
    void* obj = nullptr;
    if (ksadbFindByName(&err, db, user, KSADB_KIND_USER, &obj) == 0 && obj) {
      clauth_set_user(sn->clauth, static_cast<UserObj_s*>(obj));
      rv = 0;
    } else {
      log_error(DEGREE_CONFIG, "Client-Auth", sn, rq, "Certificate maps to non-existent user: %s", user);
    }
  }
  std::free(user);
  kserrDispose(&err);
  ksadbClose(db, 0);
  return rv;
}

int CA_GetUserID(pblock* pb, Session* sn, Request* rq) {
  if (!have_cert(sn) && CA_RequestClientCert(pb, sn, rq) != 0) {
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_SECURITY, "Client-Auth", sn, rq, "no client certificate available");
    return -1;
  }
  if (CA_MapCertToUser(pb, sn, rq) != 0) {
    // Registering a certificate from Basic credentials needs the local
    // user database, which this server does not keep.
    const char* userdb = pblock_findval("userdb", pb);
    http_status(sn, rq, 500, nullptr);
    log_error(DEGREE_FAILURE, "Client-Auth", sn, rq, " %s (name: %s in database %s)",
              "error opening authentication database", "unknown", userdb ? userdb : "");
    return -1;
  }
  set_rq_vars(rq, sn->clauth->user ? sn->clauth->user->name : nullptr, pblock_findval("userdb", pb));
  return 0;
}

int CA_getcert(pblock* pb, Session* sn, Request* rq) {
  int m = checkmethod(pb, sn, rq);
  if (m != 0) return m;
  bool cert = false;
  if (!conf_globals.security || !conf_globals.ssl3) {
    log_error(DEGREE_CONFIG, "Client-Auth", sn, rq, "get-client-cert requires that security and SSL3 be enabled.");
  } else {
    cert = have_cert(sn);
    const char* dorequest = pblock_findval("dorequest", pb);
    if (!cert && dorequest && std::strcmp(dorequest, "0") != 0) cert = CA_RequestClientCert(pb, sn, rq) == 0;
  }
  if (!cert) {
    const char* require = pblock_findval("require", pb);
    if (require && std::strcmp(require, "0") == 0) return KS_NOACTION;
    http_status(sn, rq, 403, nullptr);
    return KS_ABORTED;
  }
  // The certificate's encoding comes with the SSL layer; without it there is
  // nothing to publish.
  log_error(DEGREE_FAILURE, "Client-Auth", sn, rq, "Certificate conversion to base64 failed.");
  return KS_ABORTED;
}

int CA_cert2user(pblock* pb, Session* sn, Request* rq) {
  int m = checkmethod(pb, sn, rq);
  if (m != 0) return m;
  bool ok = have_cert(sn) && CA_MapCertToUser(pb, sn, rq) == 0;
  if (!ok) {
    const char* make = pblock_findval("makefrombasic", pb);
    if (!make || std::strcmp(make, "0") == 0) {
      log_error(DEGREE_SECURITY, "Client-Auth", sn, rq, "Client certificate to user mapping unavailable");
    }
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
  rq->request_is_cacheable = 0;
  pblock* pb = pblock_create(2);
  pblock_nvinsert("dorequest", "1", pb);
  int rv = CA_getcert(pb, sn, rq);
  pblock_free(pb);
  if (rv != 0) return ACL_ATTR_FAIL;
  ks::safs::SetProp(subject, ks::safs::kPropCert, sn->clauth->cert);
  return ACL_ATTR_FOUND;
}

int get_auth_user_ssl(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info, PList_t global_auth,
                      void*) {
  if (auto* u = static_cast<char*>(ks::safs::GetProp(subject, ks::safs::kPropAuthUser)); u && *u) {
    ks::safs::SetProp(subject, ks::safs::kPropUser, u);
    return ACL_ATTR_FOUND;
  }
  void* cert = nullptr;
  int rv = ACL_GetAttribute(errp, ks::safs::kPropCert.name, &cert, subject, resource, auth_info, global_auth);
  if (rv != ACL_ATTR_FOUND) {
    ereport(DEGREE_SECURITY, "cert2user_ldap unable to get user certificate %d\n", rv);
    return rv;
  }
  // Mapping a certificate to a directory entry is not available here.
  ereport(DEGREE_SECURITY, "cert2user_ldap unable to map cert to LDAP entry. Reason: %s, Issuer: \"%s\", User: \"%s\"",
          ldapu_err2string(LDAPU_ERR_NOT_SUPPORTED), "unknown", "unknown");
  return ACL_ATTR_FAIL;
}

int ldapu_benign_error(int code) { return code < 0 || code == 32; }

const char* mapSecError(int code) {
  for (const SecErr& e : kSecErrMap) {
    if (e.code == code) return e.text;
  }
  return "";
}
