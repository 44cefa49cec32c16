// Listen domains: the addresses and ports the daemon listens on, each with
// its own SSL settings and accept lock.
//
// The table is built from the configuration's "document-root" NameTrans
// directives that carry an "address" (MultihomeInit); the daemon processor
// then appends the server's own listen address and opens one listen socket
// per domain, in table order. Session threads read a domain by its listen
// socket index. The table is built on the start-up thread and only read
// afterwards.
#ifndef LIB_HTTPDAEMON_MULTIHOME_H
#define LIB_HTTPDAEMON_MULTIHOME_H

#include <netinet/in.h>

struct PRFileDesc;
struct PRLock;

struct MultihomeDomain {
  char* address;        // listen address, null = any
  char* docroot;        // the directive's "docroot", or null
  PRFileDesc* socket;   // the listen socket, null until opened
  int port;
  int secure;           // SSL on this domain
  int client_auth;      // ask for client certificates
  int ssl3;
  int ssl2;
  struct sockaddr_in sa;  // family, port and address (0 without an address)
  PRLock* accept_lock;  // serialises accepts when accepts are serialised
};

// Builds the table from the default object of the configuration's object
// set: 1, or 0 when the table cannot be made or there is no default object.
int MultihomeInit();
// Appends a domain (copies the texts, creates the accept lock): 1, or 0 when
// the table cannot grow.
int AddMultihomeDomain(const char* address, const char* docroot, int port, int secure, int client_auth,
                       int ssl3, int ssl2);
MultihomeDomain* GetMultihomeDomains();
int GetCountMultihomeDomains();
// Closes every domain's socket, destroys the accept locks and empties the
// table.
void MultihomeCleanup();

namespace ks::httpdaemon {
// The table's capacity (16 at start, doubled as it fills).
int MultihomeCapacity();
}  // namespace ks::httpdaemon

#endif  // LIB_HTTPDAEMON_MULTIHOME_H
