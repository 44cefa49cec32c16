// SSL on listen sockets.
//
// A secure listen domain needs the server side of SSL (certificates, keys,
// ciphers, session cache) configured on its socket, or, for a socket
// inherited from a watchdog, the SSL layer pushed on it. This build has no
// SSL engine yet: both end the process with status 1 and a "Security
// Initialization" message, so that a secure domain is never served in the
// clear.
#ifndef LIB_HTTPDAEMON_SECURE_H
#define LIB_HTTPDAEMON_SECURE_H

#include "platform/servercore/conf.h"

struct MultihomeDomain;
struct PRFileDesc;

namespace ks::httpdaemon {
// Configures SSL on a secure domain's listen socket (returns only on
// success).
void SecureListenSocket(MultihomeDomain* domain, daemon_s* settings);
// The SSL layer over a secure socket inherited from a watchdog, or null.
PRFileDesc* SecureInheritedSocket(PRFileDesc* socket, MultihomeDomain* domain);
}  // namespace ks::httpdaemon

#endif  // LIB_HTTPDAEMON_SECURE_H
