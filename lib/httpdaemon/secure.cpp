#include "lib/httpdaemon/secure.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/processor.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/net.h"
#include "platform/servercore/pblock.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/util/memory.h"

namespace ks::httpdaemon {

namespace {

SecureSetup g_setup = nullptr;
// Listen sockets that already carry the SSL layer (inherited ones are
// wrapped before they listen). Start-up only.
std::set<PRFileDesc*> g_wrapped;

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ereport(DEGREE_FAILURE, "%s", text.c_str());
  server_hard_exit(1);
}

[[noreturn]] void NoSsl(int port) {
  Fail("Security Initialization: SSL is not available in this build, so port " + std::to_string(port) +
       " cannot be served securely; turn security off for this server.");
}

}  // namespace

void SetSecureSetup(SecureSetup setup) { g_setup = setup; }

void FillSecurityVariables(PRFileDesc* socket, pblock* vars) {
  int on = SSL_STATUS_OFF;
  char* cipher = nullptr;
  int keySize = 0;
  int secretKeySize = 0;
  if (SSL_SecurityStatus(socket, &on, &cipher, &keySize, &secretKeySize, nullptr, nullptr) != 0) return;
  if (on != SSL_STATUS_OFF && cipher) {
    pblock_nvinsert("cipher", cipher, vars);
    pblock_nvinsert("keysize", std::to_string(keySize).c_str(), vars);
    pblock_nvinsert("secret-keysize", std::to_string(secretKeySize).c_str(), vars);
  }
  PORT_Free(cipher);
}

void SecureListenSocket(MultihomeDomain* domain, daemon_s* settings) {
  if (!g_setup) NoSsl(domain->port);
  PRFileDesc* sd = domain->socket;
  if (!g_wrapped.count(sd)) {
    if (!SSL_ImportFD(nullptr, sd))
      Fail("Security Initialization: Unable to put SSL on port " + std::to_string(domain->port) + " (" +
           std::to_string(PORT_GetError()) + ")");
    g_wrapped.insert(sd);
  }
  g_setup(sd, settings->confdir);
  // The socket got its certificate check when the SSL layer was pushed,
  // before the set-up opened the certificate database: a client's
  // certificate is checked against the database just opened, whose trusted
  // CAs are the ones the certificate request lists.
  CERTCertDBHandle* certdb = CERT_GetDefaultCertDB();
  if (!certdb || SSL_AuthCertificateHook(sd, SSL_AuthCertificate, certdb) != 0)
    Fail("Security Initialization: Unable to check client certificates on port " + std::to_string(domain->port) +
         " (" + std::to_string(PORT_GetError()) + ")");
  // The client certificate is asked for, never required: a client without
  // one still completes and is authenticated otherwise.
  if (SSL_Enable(sd, SSL_OPT_SECURITY, PR_TRUE) != 0 ||
      SSL_Enable(sd, SSL_OPT_ENABLE_SSL3, settings->ssl3 ? PR_TRUE : PR_FALSE) != 0 ||
      SSL_Enable(sd, SSL_OPT_ENABLE_SSL2, settings->ssl2 ? PR_TRUE : PR_FALSE) != 0 ||
      SSL_Enable(sd, SSL_OPT_REQUEST_CERTIFICATE, domain->client_auth == 1 ? PR_TRUE : PR_FALSE) != 0 ||
      SSL_Enable(sd, SSL_OPT_REQUIRE_CERTIFICATE, PR_FALSE) != 0)
    Fail("Security Initialization: Unable to enable SSL on port " + std::to_string(domain->port) + " (" +
         std::to_string(PORT_GetError()) + ")");
  ks::core::set_conn_security_hook(FillSecurityVariables);
}

PRFileDesc* SecureInheritedSocket(PRFileDesc* socket, MultihomeDomain* domain) {
  if (!g_setup) NoSsl(domain->port);
  PRFileDesc* sd = SSL_ImportFD(nullptr, socket);
  if (sd) g_wrapped.insert(sd);
  return sd;
}

}  // namespace ks::httpdaemon
