// What the core keeps with a client connection between its requests (inside
// the core only; see conn_state in net.h). The daemon makes a Session per
// request; everything here is made once per connection and re-used by each
// of them, and released when the socket is closed.
#ifndef PLATFORM_SERVERCORE_CONN_H
#define PLATFORM_SERVERCORE_CONN_H

#include <netinet/in.h>

#include <string>

#include "platform/servercore/records.h"

namespace ks::core {

struct ConnState {
  ClAuth_s clauth{};
  pblock* vars = pblock_create(8);  // the connection's client variables

  // The socket was set up (TCP_NODELAY) and its local address read.
  bool socket_ready = false;
  // The security variables were asked for (once per connection).
  bool security_read = false;
  struct sockaddr_in local_addr {};

  // The input buffer of the request before, kept for the next one with
  // the bytes read after that request's head (pipelined requests; a
  // request with a body never leaves its connection kept).
  netbuf* spare_inbuf = nullptr;

  // Host-name lookups of the client address: the address they were made
  // for, and for each kind (plain, and confirmed by a forward lookup)
  // whether it was made and the name it found (empty: none).
  std::string dns_ip;
  bool dns_done = false;
  std::string dns_name;
  bool dns_verified_done = false;
  std::string dns_verified_name;
};

}  // namespace ks::core

#endif
