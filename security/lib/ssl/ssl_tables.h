// Inside the engine: the SSL 2.0 cipher-kind specifications, the SSL 3.0
// suite, bulk-cipher, key-exchange and MAC definitions, the process-wide
// suite configuration, and the per-connection presence and offer lists.
#ifndef SECURITY_LIB_SSL_SSL_TABLES_H
#define SECURITY_LIB_SSL_SSL_TABLES_H

#include <cstdint>

#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_ciphers.h"

// The mechanism of nothing (null ciphers, no exchange).
inline constexpr CK_MECHANISM_TYPE CKM_INVALID_MECHANISM = 0xffffffff;

// ---------------------------------------------------------------- SSL 2.0

// The wire form of a kind: three bytes.
inline constexpr unsigned int SSL_CIPHER_SPEC_BYTES = 3;
// Kinds 0 and 5 (IDEA) are never used, whatever policy and preference say.
inline constexpr unsigned int SSL_CB_IMPLEMENTED = 0xDE;

// Key material of one SSL 2.0 kind.
struct ssl2Spec {
  int nkm;                       // MD5 blocks of key material
  int nkd;                       // key length in bytes
  int blockSize;                 // 1 for stream ciphers
  int blockShift;                // log2 of blockSize (0 or 3)
  CK_MECHANISM_TYPE mechanism;   // token mechanism, CKM_INVALID_MECHANISM for none
  int keyLen;                    // key length in bytes (again)
  int pubLen;                    // bytes of the key sent in the clear (export kinds)
  int ivLen;                     // IV bytes
};
// Indexed by kind 0-7 (rows 0 and 5 all zero).
extern const ssl2Spec ssl_Specs[8];
// Wire bytes of kinds 0-7, then a zero entry.
extern const unsigned char allCipherSuites[9][SSL_CIPHER_SPEC_BYTES];
// Kinds 1, 2, 3, 4, 6, 7.
extern const unsigned char implementedCipherSuites[6][SSL_CIPHER_SPEC_BYTES];

// Display names by SSL 2.0 kind 0-9 and by SSL 3.0 bulk cipher 0-10.
extern const char* const ssl_cipherName[10];
extern const char* const ssl3_cipherName[11];

// Process-wide SSL 2.0 masks (bit n: kind n).
extern unsigned int allowedByPolicy;   // starts 0
extern unsigned int chosenPreference;  // starts 0xFF
extern PRBool policyWasSet;            // some SSL_SetPolicy happened

// Builds the socket's SSL 2.0 cipher-kind list (ss->cipherSpecs): the SSL
// 2.0 kinds allowed, chosen and enabled on the socket, in kind order, then
// the SSL 3.0 suites at policy 1 that are enabled and present here, each
// as 0x00 and its code. -1 (-12268) when the list would be empty.
SECStatus ConstructCipherSpecs(sslSocket* ss);

// ---------------------------------------------------------------- SSL 3.0

enum SSL3BulkCipher : int {
  cipher_null = 0,
  cipher_rc4 = 1,
  cipher_rc4_40 = 2,
  cipher_rc2 = 3,
  cipher_rc2_40 = 4,
  cipher_des = 5,
  cipher_3des = 6,
  cipher_des40 = 7,
  cipher_idea = 8,
  cipher_fortezza = 9,
  cipher_missing = 10,
};

enum SSL3MACAlgorithm : int { mac_null = 0, mac_md5 = 1, mac_sha = 2 };

enum SSL3KeyExchangeAlgorithm : int {
  kea_null = 0,
  kea_rsa = 1,
  kea_rsa_export = 2,
  kea_dh_dss = 3,
  kea_dh_dss_export = 4,
  kea_dh_rsa = 5,
  kea_dh_rsa_export = 6,
  kea_dhe_dss = 7,
  kea_dhe_dss_export = 8,
  kea_dhe_rsa = 9,
  kea_dhe_rsa_export = 10,
  kea_dh_anon = 11,
  kea_dh_anon_export = 12,
  kea_fortezza = 13,
  kea_rsa_fips = 14,
};

// Exchange key types; they equal the SSLKEAType that indexes a server
// socket's certificates and keys.
enum SSL3KEAType : int { kt_null = 0, kt_rsa = 1, kt_dh = 2, kt_fortezza = 3, kt_kea_size = 4 };
enum SSL3SignType : int { sign_null = 0, sign_rsa = 1, sign_dsa = 2 };

struct ssl3CipherSuiteDef {
  uint16_t cipher_suite;
  SSL3BulkCipher bulk_cipher_alg;
  SSL3MACAlgorithm mac_alg;
  SSL3KeyExchangeAlgorithm key_exchange_alg;
};

enum SSLKeyGenMode : int { kg_fortezza = 0, kg_strong = 1, kg_export = 2 };
enum SSLCipherKind : int { type_stream = 0, type_block = 1 };

struct ssl3BulkCipherDef {
  SSL3BulkCipher cipher;
  CK_MECHANISM_TYPE mechanism;   // CKM_INVALID_MECHANISM for null
  int key_size;                  // bytes
  int secret_key_size;           // bytes not sent in the clear
  SSLCipherKind type;
  int iv_size;
  int block_size;
  SSLKeyGenMode keygen_mode;
};

struct ssl3KEADef {
  SSL3KeyExchangeAlgorithm kea;
  SSL3KEAType exchKeyType;
  SSL3SignType signKeyType;
  PRBool is_limited;             // export: the exchange key is limited
  int key_size_limit;            // bits, when limited
  PRBool tls_keygen;             // master secret and key block by the TLS-style token derivation
};

struct ssl3MACDef {
  SSL3MACAlgorithm alg;
  CK_MECHANISM_TYPE mmech;
  int pad_size;
  int mac_size;
};

extern const ssl3CipherSuiteDef cipher_suite_defs[14];
extern const ssl3BulkCipherDef bulk_cipher_defs[11];
extern const ssl3KEADef kea_defs[15];
extern const CK_MECHANISM_TYPE kea_alg_defs[4];  // by SSL3KEAType
extern const ssl3MACDef mac_defs[3];

// One row of the process-wide suite configuration, in the client's order of
// preference. Presence is not here: it is per connection (sslSocket's
// cipherPresent, same order).
struct ssl3CipherSuiteCfg {
  uint16_t cipher_suite;
  int policy;                    // an SSLPolicy, initially not allowed
  PRBool enabled;                // the operator's preference
};

inline constexpr int ssl_V3_SUITES_IMPLEMENTED = 11;
extern ssl3CipherSuiteCfg cipherSuites[ssl_V3_SUITES_IMPLEMENTED];
extern const int cipherSuiteCount;
extern PRBool ssl3_global_policy_some_restricted;

// The definition or configuration row of a suite, or null with -12266.
const ssl3CipherSuiteDef* ssl_LookupCipherSuiteDef(uint16_t suite);
ssl3CipherSuiteCfg* ssl_LookupCipherSuiteCfg(uint16_t suite);

// Refreshes the socket's presence flags of the enabled suites (a suite is
// present when the tokens can do its exchange and bulk cipher, and, on a
// server socket, the socket holds a key and chain of its exchange type).
// Returns how many enabled suites are present; 0 with -12265 when none.
int ssl3_config_match_init(sslSocket* ss);
// Whether row `index` counts on this socket: with a non-zero policy the
// row's policy must be non-zero and not above it, with policy 0 it must be
// 0; and (enabled and present) must equal `enabled`.
PRBool config_match(const sslSocket* ss, int index, int policy, PRBool enabled);
// The number of rows that count; 0 sets -12268.
int count_cipher_suites(const sslSocket* ss, int policy, PRBool enabled);
// The SSL 3.0 part of an SSL 2.0-compatible hello: with SSL 3.0 disabled
// on the socket *count is 0; with a null buffer only the number of suites
// at policy 1 that are enabled and present is given; else each is written
// as 0x00, high byte, low byte. -1 with PR_INVALID_ARGUMENT_ERROR for no
// socket.
SECStatus SSL3_ConstructV2CipherSpecsHack(sslSocket* ss, unsigned char* cs, int* size);

// The suites an SSL 3.0 client offers at a connection's policy level (1, or
// 2 after step-up), in preference order; returns how many were written
// (at most `max`), 0 with -12268 when none.
int ssl3_SuitesToOffer(const sslSocket* ss, int policy, uint16_t* out, int max);
// The suite a server takes: the first of the client's list that counts on
// this socket at the policy level, or 0 with -12286 when none.
uint16_t ssl3_ChooseSuite(const sslSocket* ss, int policy, const uint16_t* offered, int count);

// The security status of a socket record (SSL_SecurityStatus without the
// descriptor look-up).
int ssl_SecurityStatusOf(const sslSocket* ss, int* on, char** cipher, int* keySize, int* secretKeySize, char** issuer,
                         char** subject);

// Tests only: the policy, preference and suite table as a process starts.
void ssl_ResetCipherPolicyForTesting();

#endif  // SECURITY_LIB_SSL_SSL_TABLES_H
