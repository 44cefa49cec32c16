// Network addresses and host-name lookups.
//
// PRNetAddr is laid out as the system's socket addresses: for IPv4 the
// 16-byte {family, port, address, padding} record, identical to struct
// sockaddr_in, so a caller holding a sockaddr_in may pass it as a PRNetAddr;
// for the local (Unix) domain {family, path}. The family is in host order
// (PR_AF_INET, PR_AF_LOCAL); port and address are in network order.
#pragma once

#include "platform/runtime/types.h"

inline constexpr PRUint16 PR_AF_UNSPEC = 0;
inline constexpr PRUint16 PR_AF_LOCAL = 1;  // the system's AF_UNIX
inline constexpr PRUint16 PR_AF_INET = 2;   // the system's AF_INET

// IPv4 addresses in host order.
inline constexpr PRUint32 PR_INADDR_ANY = 0x00000000u;
inline constexpr PRUint32 PR_INADDR_LOOPBACK = 0x7f000001u;
inline constexpr PRUint32 PR_INADDR_BROADCAST = 0xffffffffu;

union PRNetAddr {
  struct {
    PRUint16 family;
    char data[14];
  } raw;
  struct {
    PRUint16 family;
    PRUint16 port;  // network order
    PRUint32 ip;    // network order
    char pad[8];
  } inet;
  struct {
    PRUint16 family;
    char path[104];  // NUL-terminated file name of the socket
  } local;
};

// Bytes of an address that are meaningful: 16 for IPv4, 106 for the local
// domain.
#define PR_NETADDR_SIZE(addr) \
  ((addr)->raw.family == PR_AF_LOCAL ? sizeof((addr)->local) : sizeof((addr)->inet))

enum PRNetAddrValue { PR_IpAddrNull, PR_IpAddrAny, PR_IpAddrLoopback };

// Sets an IPv4 address: PR_IpAddrNull keeps the address and sets only the
// family and port; PR_IpAddrAny / PR_IpAddrLoopback also set the address.
// port is in host order.
PRStatus PR_InitializeNetAddr(PRNetAddrValue val, PRUint16 port, PRNetAddr* addr);
// Parses a dotted-quad IPv4 address ("192.0.2.1"); anything else fails with
// PR_INVALID_ARGUMENT_ERROR. The port is set to 0.
PRStatus PR_StringToNetAddr(const char* string, PRNetAddr* addr);
// Writes the address as text (dotted quad, or the local path).
PRStatus PR_NetAddrToString(const PRNetAddr* addr, char* string, PRUint32 size);
PRUint16 PR_NetAddrFamily(const PRNetAddr* addr);

// A host entry whose strings and arrays live in the caller's buffer.
struct PRHostEnt {
  char* h_name;
  char** h_aliases;
  PRInt32 h_addrtype;
  PRInt32 h_length;
  char** h_addr_list;
};

// Buffer size that is always enough for ordinary hosts.
inline constexpr PRIntn PR_NETDB_BUF_SIZE = 1024;

// IPv4 look-ups through the system resolver (hosts file, DNS). Failures:
// PR_DIRECTORY_LOOKUP_ERROR (unknown host or address),
// PR_INSUFFICIENT_RESOURCES_ERROR (buffer too small).
PRStatus PR_GetHostByName(const char* hostname, char* buf, PRIntn bufsize, PRHostEnt* hostentry);
PRStatus PR_GetHostByAddr(const PRNetAddr* hostaddr, char* buf, PRIntn bufsize, PRHostEnt* hostentry);
// Fills address with the entry's address number enumIndex and port (host
// order); returns the next index, or 0 when there was none.
PRIntn PR_EnumerateHostEnt(PRIntn enumIndex, const PRHostEnt* hostEnt, PRUint16 port, PRNetAddr* address);
