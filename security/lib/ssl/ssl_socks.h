// The SOCKS version 4 client of the SSL engine: the per-socket SOCKS state
// and the process-wide routing list that decides, per destination, whether
// a connection goes direct or through the daemon.
//
// The routing list is read from a routing file (SSL_ReadSocksConfFile in
// ssl.h) or, when none was read, built from a default: 127.0.0.1 direct,
// this host's class-C network direct, everything else through the daemon.
// The list is guarded by a lock, so lookups may run on any thread; reading
// a file replaces the whole list at once.
#ifndef SECURITY_LIB_SSL_SSL_SOCKS_H
#define SECURITY_LIB_SSL_SSL_SOCKS_H

#include "platform/runtime/netaddr.h"
#include "platform/runtime/types.h"

// Per-socket SOCKS state; one per socket with option 2, zero-filled.
struct sslSocksInfo {
  PRUint32 sockdHost;      // daemon IPv4 address, network order; 0: none configured
  PRUint16 sockdPort;      // daemon port, host order; 0: the "socks" service or 1080
  PRBool direct;           // the last connect or bind bypassed the daemon
  PRBool bound;            // a bind has been done
  PRNetAddr bindAddr;      // direct: what was bound; through the daemon: inet,
                           // the first reply's port and address (the daemon's
                           // address when the reply's was 0)
  PRUint32 destHost;       // address of the daemon's last reply, network order
  PRUint16 destPort;       // port of the daemon's last reply, network order
  unsigned char reply[8];  // the reply being gathered
  unsigned int replyLen;   // bytes of it received so far
  PRBool refused;          // the daemon refused: reads and writes fail with -5981
};

// Reply codes of a SOCKS version 4 daemon.
enum : int { SOCKS_GRANTED = 90, SOCKS_REJECTED = 91, SOCKS_NO_IDENTD = 92, SOCKS_BAD_ID = 93 };

// Routing decision for a destination (address in network order, port in
// host order): 1 direct, 0 through the daemon. Builds the default list when
// none exists. No match means through the daemon.
int ssl_SocksChooseAddress(PRUint32 addr, PRUint16 port);

// This host's first IPv4 address (network order), found from its host name
// on first use; 0 when the name has no address.
PRUint32 ssl_SocksOurHost();

// Drops the routing list, so the next lookup builds the default list again.
// For start-up code that rereads its configuration and for tests.
void ssl_SocksResetRouting();

#endif  // SECURITY_LIB_SSL_SSL_SOCKS_H
