// Who is trusted: the check of the directory's certificate at the chosen
// strength, and the client certificate this side may present.
#include <atomic>
#include <cstring>
#include <mutex>

#include "ldap/libraries/libssldap/ldapssl.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/memory.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

std::atomic<int> ssl_strength{LDAPSSL_AUTH_CNCHECK};

// The process-wide client-authentication information. Set at start-up;
// the handshake reads it through the pointer handed to the engine.
LDAPSSLClientAuthInfo ldapssl_cai{};
std::mutex cai_lock;

char* Copy(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(PORT_Alloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}

void Release(char*& s, bool secret) {
  if (!s) return;
  if (secret) {
    PORT_ZFree(s, std::strlen(s));
  } else {
    PORT_Free(s);
  }
  s = nullptr;
}

// Finds the certificate and key of `info`; -1 with the reason when either
// is missing. The caller releases what it receives.
int Lookup(LDAPSSLClientAuthInfo* info, CERTCertificate** cert, SECKEYPrivateKey** key, const char** why) {
  *cert = nullptr;
  *key = nullptr;
  if (!info || !info->certnickname) {
    *why = "unable to find certificate";
    return -1;
  }
  *cert = PK11_FindCertFromNickname(info->certnickname, info);
  if (!*cert) {
    *why = "unable to find certificate";
    return -1;
  }
  *key = PK11_FindKeyByAnyCert(*cert, info);
  if (!*key) {
    CERT_DestroyCertificate(*cert);
    *cert = nullptr;
    *why = "bad key or key password";
    return -1;
  }
  return 0;
}

}  // namespace

namespace ks::ssldap {
LDAPSSLClientAuthInfo* ClientAuthInfo() { return &ldapssl_cai; }
}  // namespace ks::ssldap

int get_ssl_strength() { return ssl_strength.load(); }

int set_ssl_strength(int strength) {
  if (strength != LDAPSSL_AUTH_WEAK && strength != LDAPSSL_AUTH_CERT && strength != LDAPSSL_AUTH_CNCHECK) {
    return LDAP_PARAM_ERROR;
  }
  ssl_strength.store(strength);
  return 0;
}

namespace ks::ssldap {

int CheckPeerCertificate(CERTCertDBHandle* db, CERTCertificateStr* cert, PRBool checkSig, PRBool isServer,
                         const char* host, void* pinArg) {
  if (!db) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return -1;
  }
  const int strength = ssl_strength.load();
  if (strength == LDAPSSL_AUTH_WEAK) return 0;
  if (!cert) {
    PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
    return -1;
  }
  // A client checks a server's certificate, a server a client's.
  CERTCertUsage usage = isServer ? CERT_USAGE_SSL_CLIENT : CERT_USAGE_SSL_SERVER;
  if (CERT_VerifyCertNow(db, cert, checkSig, usage, pinArg) != SEC_SUCCESS) return -1;
  if (isServer || strength != LDAPSSL_AUTH_CNCHECK) return 0;
  // The name the session was opened for; none (or an empty one) matches
  // nothing.
  if (!host || !*host || CERT_VerifyCertName(cert, host) != SEC_SUCCESS) {
    PORT_SetError(SSL_ERROR_BAD_CERT_DOMAIN);
    return -1;
  }
  return 0;
}

}  // namespace ks::ssldap

int ldapssl_AuthCertificate(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer) {
  CERTCertificate* cert = SSL_PeerCertificate(fd);
  char* host = SSL_RevealURL(fd);
  int rv = ks::ssldap::CheckPeerCertificate(static_cast<CERTCertDBHandle*>(arg), cert, checkSig, isServer, host,
                                            SSL_RevealPinArg(fd));
  PR_Free(host);
  if (cert) CERT_DestroyCertificate(cert);
  return rv;
}

char* get_keypassword(PK11SlotInfo*, PRBool retry, void* arg) {
  auto* info = static_cast<LDAPSSLClientAuthInfo*>(arg);
  // The stored password is tried once: a wrong one is not offered again.
  if (retry || !info || !info->keypasswd) return nullptr;
  return Copy(info->keypasswd);
}

int get_clientauth_data(void* arg, PRFileDesc*, CERTDistNames*, CERTCertificateStr** pRetCert,
                        SECKEYPrivateKey** pRetKey) {
  auto* info = static_cast<LDAPSSLClientAuthInfo*>(arg);
  if (!info || !pRetCert || !pRetKey) return -1;
  const char* why = nullptr;
  std::lock_guard<std::mutex> g(cai_lock);
  if (Lookup(info, pRetCert, pRetKey, &why) != 0) {
    PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
    return -1;
  }
  return 0;
}

int ldapssl_enable_clientauth(LDAP* ld, char* keynickname, char* keypasswd, char* certnickname) {
  if (!ld) return -1;
  if (!keynickname || !keypasswd || !certnickname) {
    ldap_set_lderrno_copy(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  // Only a session that runs over this library's ssl-enable hook can present
  // the certificate; checked first, so that a refused call changes nothing.
  LDAPIOFunctions io{};
  if (ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io) != LDAP_SUCCESS || io.io_ssl_enable != sslenable) {
    ldap_set_lderrno_copy(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(cai_lock);
    char* k = Copy(keynickname);
    char* p = Copy(keypasswd);
    char* c = Copy(certnickname);
    if (!k || !p || !c) {
      Release(k, false);
      Release(p, true);
      Release(c, false);
      ldap_set_lderrno_copy(ld, LDAP_NO_MEMORY, nullptr, nullptr);
      return -1;
    }
    Release(ldapssl_cai.keynickname, false);
    Release(ldapssl_cai.keypasswd, true);
    Release(ldapssl_cai.certnickname, false);
    ldapssl_cai = {k, p, c};

    // The key is unlocked with the stored password from now on.
    PK11_SetPasswordFunc(get_keypassword);
    CERTCertificate* cert = nullptr;
    SECKEYPrivateKey* key = nullptr;
    const char* why = nullptr;
    if (Lookup(&ldapssl_cai, &cert, &key, &why) != 0) {
      ldap_set_lderrno_copy(ld, LDAP_PARAM_ERROR, nullptr, why);
      return -1;
    }
    SECKEY_DestroyPrivateKey(key);
    CERT_DestroyCertificate(cert);
  }
  io.io_ssl_enable = sslenable_clientauth;
  if (ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io) != LDAP_SUCCESS) {
    ldap_set_lderrno_copy(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
    return -1;
  }
  return 0;
}
