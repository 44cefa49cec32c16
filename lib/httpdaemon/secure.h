// SSL on listen sockets.
//
// A secure listen domain gets the SSL layer pushed on its socket (made here
// or inherited from a watchdog) and then the server side of SSL configured:
// certificates, keys, ciphers and session cache, through the secure set-up
// the program installs at start-up (the daemon knows nothing of the
// program's configuration), then the check of client certificates against
// the certificate database the set-up opened, security on, the SSL versions
// from the settings and the certificate request from the domain. Without an
// installed set-up a secure domain ends the start-up with status 1 and a
// "Security Initialization" message: it is never served in the clear.
//
// Once a secure domain is configured, every connection's client variables
// "cipher", "keysize" and "secret-keysize" come from its handshake (filled
// once per connection through the server core's security hook).
#ifndef LIB_HTTPDAEMON_SECURE_H
#define LIB_HTTPDAEMON_SECURE_H

#include "platform/servercore/conf.h"

struct MultihomeDomain;
struct PRFileDesc;
struct pblock;

namespace ks::httpdaemon {

// The program's secure set-up: configures certificates, keys, ciphers and
// the session cache on `socket` (which carries the SSL layer) from the
// configuration directory `configdir`. It returns only on success; a
// failure ends the process with its own message.
using SecureSetup = void (*)(PRFileDesc* socket, const char* configdir);
// Installs the set-up (start-up only, before daemon_run).
void SetSecureSetup(SecureSetup setup);

// Configures SSL on a secure domain's listen socket (returns only on
// success).
void SecureListenSocket(MultihomeDomain* domain, daemon_s* settings);
// The SSL layer over a secure socket inherited from a watchdog, or null.
PRFileDesc* SecureInheritedSocket(PRFileDesc* socket, MultihomeDomain* domain);

// Adds "cipher", "keysize" and "secret-keysize" of the socket's completed
// handshake to vars; nothing for a socket without SSL or before its
// handshake. The security hook the daemon installs in the server core.
void FillSecurityVariables(PRFileDesc* socket, pblock* vars);

}  // namespace ks::httpdaemon

#endif  // LIB_HTTPDAEMON_SECURE_H
