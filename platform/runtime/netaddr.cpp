/*
 * Fills, parses and prints IPv4 and local socket addresses, and runs IPv4 host look-ups into
 * memory the caller supplies. Both look-ups call the resolver's reentrant functions and pass the
 * outcome to Finish, which turns it into a PRStatus and a PRHostEnt. That entry is then walked
 * with PR_EnumerateHostEnt, which yields addresses ready for use with a port. No state is shared
 * between calls; failures are recorded through PR_SetError.
 */
#include "platform/runtime/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/errors.h"

// Family values and IPv4 records pass between PRNetAddr and the system without conversion, so both
// must match exactly.
static_assert(sizeof(PRNetAddr::inet) == sizeof(sockaddr_in));
static_assert(PR_AF_INET == AF_INET && PR_AF_LOCAL == AF_UNIX);

PRStatus PR_InitializeNetAddr(PRNetAddrValue val, PRUint16 port, PRNetAddr* addr) {
  if (addr == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  // PR_IpAddrNull skips the clearing because the ip already in the record has to survive.
  if (val != PR_IpAddrNull) std::memset(addr, 0, sizeof *addr);
  addr->inet.family = PR_AF_INET;
  addr->inet.port = htons(port);
  if (val == PR_IpAddrAny) addr->inet.ip = htonl(PR_INADDR_ANY);
  if (val == PR_IpAddrLoopback) addr->inet.ip = htonl(PR_INADDR_LOOPBACK);
  return PR_SUCCESS;
}

PRStatus PR_StringToNetAddr(const char* string, PRNetAddr* addr) {
  in_addr in{};
  // Parsing goes into a local, so a failed call leaves addr as it was.
  if (string == nullptr || addr == nullptr || inet_pton(AF_INET, string, &in) != 1) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->inet.family = PR_AF_INET;
  // inet_pton already delivers network order; another htonl would reverse the bytes on a
  // little-endian machine.
  addr->inet.ip = in.s_addr;
  return PR_SUCCESS;
}

PRStatus PR_NetAddrToString(const PRNetAddr* addr, char* string, PRUint32 size) {
  if (addr == nullptr || string == nullptr || size == 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (addr->raw.family == PR_AF_INET) {
    in_addr in{};
    in.s_addr = addr->inet.ip;
    if (inet_ntop(AF_INET, &in, string, size) == nullptr) {
      PR_SetError(PR_BUFFER_OVERFLOW_ERROR, 0);
      return PR_FAILURE;
    }
    return PR_SUCCESS;
  }
  if (addr->raw.family == PR_AF_LOCAL) {
    std::size_t len = ::strnlen(addr->local.path, sizeof addr->local.path);
    // The terminator needs a byte too: a 10-character path fails with size 10 and fits with size
    // 11.
    if (len + 1 > size) {
      PR_SetError(PR_BUFFER_OVERFLOW_ERROR, 0);
      return PR_FAILURE;
    }
    std::memcpy(string, addr->local.path, len);
    string[len] = '\0';
    return PR_SUCCESS;
  }
  PR_SetError(PR_ADDRESS_NOT_SUPPORTED_ERROR, 0);
  return PR_FAILURE;
}

PRUint16 PR_NetAddrFamily(const PRNetAddr* addr) { return addr->raw.family; }

namespace {

// ERANGE is split off so that a caller can retry with a larger buffer. Only pointers are copied to
// out, so the entry is valid only while the caller's buf is alive and unchanged.
PRStatus Finish(int rc, int herr, hostent* result, const hostent& tmp, PRHostEnt* out) {
  if (rc == ERANGE) {
    PR_SetError(PR_INSUFFICIENT_RESOURCES_ERROR, ERANGE);
    return PR_FAILURE;
  }
  // The resolver can return 0 and still find nothing, which shows only as a null result.
  if (rc != 0 || result == nullptr || tmp.h_addrtype != AF_INET) {
    PR_SetError(PR_DIRECTORY_LOOKUP_ERROR, herr);
    return PR_FAILURE;
  }
  out->h_name = tmp.h_name;
  out->h_aliases = tmp.h_aliases;
  out->h_addrtype = tmp.h_addrtype;
  out->h_length = tmp.h_length;
  out->h_addr_list = tmp.h_addr_list;
  return PR_SUCCESS;
}

}  // namespace

PRStatus PR_GetHostByName(const char* hostname, char* buf, PRIntn bufsize, PRHostEnt* hostentry) {
  if (hostname == nullptr || buf == nullptr || bufsize <= 0 || hostentry == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  hostent tmp{};
  hostent* result = nullptr;
  int herr = 0;
  int rc = gethostbyname2_r(hostname, AF_INET, &tmp, buf, static_cast<std::size_t>(bufsize), &result, &herr);
  return Finish(rc, herr, result, tmp, hostentry);
}

PRStatus PR_GetHostByAddr(const PRNetAddr* hostaddr, char* buf, PRIntn bufsize, PRHostEnt* hostentry) {
  if (hostaddr == nullptr || buf == nullptr || bufsize <= 0 || hostentry == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (hostaddr->raw.family != PR_AF_INET) {
    PR_SetError(PR_ADDRESS_NOT_SUPPORTED_ERROR, 0);
    return PR_FAILURE;
  }
  hostent tmp{};
  hostent* result = nullptr;
  int herr = 0;
  in_addr in{};
  in.s_addr = hostaddr->inet.ip;
  int rc = gethostbyaddr_r(&in, sizeof in, AF_INET, &tmp, buf, static_cast<std::size_t>(bufsize), &result, &herr);
  return Finish(rc, herr, result, tmp, hostentry);
}

// Start at 0 and pass back each result while it is positive: with two addresses the calls return
// 1, 2, then 0. The final 0 leaves address untouched, and the index must not go beyond the list's
// closing null.
PRIntn PR_EnumerateHostEnt(PRIntn enumIndex, const PRHostEnt* hostEnt, PRUint16 port, PRNetAddr* address) {
  if (hostEnt == nullptr || address == nullptr || enumIndex < 0 || hostEnt->h_addr_list == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  const char* entry = hostEnt->h_addr_list[enumIndex];
  if (entry == nullptr) return 0;
  std::memset(address, 0, sizeof *address);
  address->inet.family = PR_AF_INET;
  address->inet.port = htons(port);
  std::memcpy(&address->inet.ip, entry, sizeof address->inet.ip);
  return enumIndex + 1;
}
