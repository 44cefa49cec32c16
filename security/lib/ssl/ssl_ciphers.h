// Which ciphers a connection may use, decided process-wide in two layers:
// an export policy (what the law of the place allows) and a preference (what
// the operator switched on). SSL 2.0 cipher kinds and SSL 3.0 cipher suites
// share the calls, told apart by their codes: 0xFF00 plus the kind number
// for an SSL 2.0 kind, the suite's own 16-bit code for SSL 3.0.
//
// Policy and preference are meant to be set at start-up, before sockets are
// made on other threads; lists built afterwards follow later changes.
// Which suites the available tokens can do is decided per connection.
#ifndef SECURITY_LIB_SSL_SSL_CIPHERS_H
#define SECURITY_LIB_SSL_SSL_CIPHERS_H

#include <cstdint>

#include "platform/runtime/descriptor.h"
#include "security/lib/util/types.h"

// SSL 2.0 cipher kinds as codes of the calls below.
inline constexpr int SSL_EN_RC4_128_WITH_MD5 = 0xFF01;
inline constexpr int SSL_EN_RC4_128_EXPORT40_WITH_MD5 = 0xFF02;
inline constexpr int SSL_EN_RC2_128_CBC_WITH_MD5 = 0xFF03;
inline constexpr int SSL_EN_RC2_128_CBC_EXPORT40_WITH_MD5 = 0xFF04;
inline constexpr int SSL_EN_IDEA_128_CBC_WITH_MD5 = 0xFF05;  // never allowed or used
inline constexpr int SSL_EN_DES_64_CBC_WITH_MD5 = 0xFF06;
inline constexpr int SSL_EN_DES_192_EDE3_CBC_WITH_MD5 = 0xFF07;

// SSL 3.0 cipher suites.
inline constexpr uint16_t SSL_NULL_WITH_NULL_NULL = 0x0000;
inline constexpr uint16_t SSL_RSA_WITH_NULL_MD5 = 0x0001;
inline constexpr uint16_t SSL_RSA_WITH_NULL_SHA = 0x0002;
inline constexpr uint16_t SSL_RSA_EXPORT_WITH_RC4_40_MD5 = 0x0003;
inline constexpr uint16_t SSL_RSA_WITH_RC4_128_MD5 = 0x0004;
inline constexpr uint16_t SSL_RSA_WITH_RC4_128_SHA = 0x0005;
inline constexpr uint16_t SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5 = 0x0006;
inline constexpr uint16_t SSL_RSA_WITH_DES_CBC_SHA = 0x0009;
inline constexpr uint16_t SSL_RSA_WITH_3DES_EDE_CBC_SHA = 0x000A;
inline constexpr uint16_t SSL_FORTEZZA_KEA_WITH_NULL_SHA = 0x001C;
inline constexpr uint16_t SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA = 0x001D;
inline constexpr uint16_t SSL_FORTEZZA_KEA_WITH_RC4_128_SHA = 0x001E;
inline constexpr uint16_t SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA = 0xFFE0;
inline constexpr uint16_t SSL_RSA_FIPS_WITH_DES_CBC_SHA = 0xFFE1;

// Export policy levels.
enum SSLPolicy : int {
  SSL_NOT_ALLOWED = 0,
  SSL_ALLOWED = 1,
  SSL_RESTRICTED = 2,  // SSL 3.0 only: usable after a step-up approval
};

// Sets the policy of a kind or suite: 0, or -1 with -12266 for an unknown
// SSL 3.0 suite. SSL 2.0 knows no restricted level: any policy but 1 clears
// the kind. The IDEA kind can never be allowed.
int SSL_SetPolicy(long which, int policy);
// Switches a kind or suite on or off: 0, or -1 with -12266.
int SSL_EnableCipher(long which, PRBool enabled);
// 1 when triple DES (SSL 2.0 kind 7) is allowed. Aborts the process when
// no policy was ever set: a policy must be installed first.
int SSL_IsDomestic();
// A mask: 0x31 always; 0x2000 RC4, 0x1000 RC2, 0x4000 DES, 0x8000 triple
// DES, 0x10000 IDEA (never) when allowed for SSL 2.0. Aborts the process
// when no policy was ever set.
long SSL_SecurityCapabilities();

// What protects a connection. 0, or -1 when fd has no SSL layer. Every out
// pointer may be null; the texts are the caller's to free (PORT_Free).
// Security off or no completed handshake: *on is SSL_STATUS_OFF and the
// rest is cleared. Key sizes of DES ciphers leave out the parity bits.
// Without a peer certificate issuer and subject read "no certificate".
int SSL_SecurityStatus(PRFileDesc* fd, int* on, char** cipher, int* keySize, int* secretKeySize, char** issuer,
                       char** subject);

#endif  // SECURITY_LIB_SSL_SSL_CIPHERS_H
