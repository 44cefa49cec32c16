#include "lib/httpdaemon/secure.h"

#include <cstdio>

#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/processor.h"
#include "platform/servercore/ereport.h"

namespace ks::httpdaemon {

namespace {
[[noreturn]] void NoSsl(int port) {
  std::fprintf(stderr,
               "Security Initialization: SSL is not available in this build, so port %d cannot be served "
               "securely; turn security off for this server.\n",
               port);
  std::fflush(stderr);
  ereport(DEGREE_FAILURE, "Security Initialization: SSL is not available in this build (port %d)", port);
  server_hard_exit(1);
}
}  // namespace

void SecureListenSocket(MultihomeDomain* domain, daemon_s*) { NoSsl(domain->port); }

PRFileDesc* SecureInheritedSocket(PRFileDesc*, MultihomeDomain* domain) { NoSsl(domain->port); }

}  // namespace ks::httpdaemon
