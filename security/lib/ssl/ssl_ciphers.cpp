// Cipher policy and preference, the suite tables, per-connection presence,
// the offer lists and the display names.
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/process.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/name.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/memory.h"

// ---------------------------------------------------------------- SSL 2.0

const ssl2Spec ssl_Specs[8] = {
    {},
    {2, 16, 1, 0, CKM_RC4, 16, 0, 0},      // RC4 128
    {2, 16, 1, 0, CKM_RC4, 16, 11, 0},     // RC4 128, export 40
    {2, 16, 8, 3, CKM_RC2_CBC, 16, 0, 8},  // RC2 128 CBC
    {2, 16, 8, 3, CKM_RC2_CBC, 16, 11, 8}, // RC2 128 CBC, export 40
    {},                                    // IDEA: not implemented
    {1, 8, 8, 3, CKM_DES_CBC, 8, 0, 8},    // DES 64 CBC
    {3, 24, 8, 3, CKM_DES3_CBC, 24, 0, 8}, // triple DES 192 CBC
};

// The index is the kind number, which is also the first byte; the other two are the key length in
// bits, high byte first, so {7, 0, 0xC0} is kind 7 with 192 bits. ConstructCipherSpecs copies rows
// 1 to 7 by index, so the order must stay.
const unsigned char allCipherSuites[9][SSL_CIPHER_SPEC_BYTES] = {
    {0, 0, 0}, {1, 0, 0x80}, {2, 0, 0x80}, {3, 0, 0x80}, {4, 0, 0x80},
    {5, 0, 0x80}, {6, 0, 0x40}, {7, 0, 0xC0}, {0, 0, 0},
};

// The same entries packed without kind 5, whose ssl_Specs row is empty. From the fifth entry on,
// an index here is no longer kind minus one.
const unsigned char implementedCipherSuites[6][SSL_CIPHER_SPEC_BYTES] = {
    {1, 0, 0x80}, {2, 0, 0x80}, {3, 0, 0x80}, {4, 0, 0x80}, {6, 0, 0x40}, {7, 0, 0xC0},
};

// Indexed by sec->cipherType on SSL 2.0 connections. ssl_SecurityStatusOf searches the name for
// "DES" to decide whether to scale the key sizes, so changing a name can change the numbers
// reported.
const char* const ssl_cipherName[10] = {
    "unknown", "RC4", "RC4-Export", "RC2-CBC", "RC2-CBC-Export",
    "IDEA-CBC", "DES-CBC", "DES-EDE3-CBC", "unknown", "Fortezza",
};

// Indexed by sec->cipherType for the other versions, in the same order as bulk_cipher_defs. The
// bound of 11 in ssl_SecurityStatusOf must follow this array's size.
const char* const ssl3_cipherName[11] = {
    "NULL", "RC4", "RC4-40", "RC2-CBC", "RC2-CBC-40", "DES-CBC",
    "3DES-EDE-CBC", "DES-CBC-40", "IDEA-CBC", "FORTEZZA", "missing",
};

// Bit n stands for SSL 2.0 kind n. A kind is offered only when its bit is set both here and in
// chosenPreference, so with this start value no kind is offered until SSL_SetPolicy allows one.
unsigned int allowedByPolicy = 0;
unsigned int chosenPreference = 0xFF;
PRBool policyWasSet = PR_FALSE;

// ---------------------------------------------------------------- SSL 3.0

const ssl3CipherSuiteDef cipher_suite_defs[14] = {
    {SSL_NULL_WITH_NULL_NULL, cipher_null, mac_null, kea_null},
    {SSL_RSA_WITH_NULL_MD5, cipher_null, mac_md5, kea_rsa},
    {SSL_RSA_WITH_NULL_SHA, cipher_null, mac_sha, kea_rsa},
    {SSL_RSA_EXPORT_WITH_RC4_40_MD5, cipher_rc4_40, mac_md5, kea_rsa_export},
    {SSL_RSA_WITH_RC4_128_MD5, cipher_rc4, mac_md5, kea_rsa},
    {SSL_RSA_WITH_RC4_128_SHA, cipher_rc4, mac_sha, kea_rsa},
    {SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5, cipher_rc2_40, mac_md5, kea_rsa_export},
    {SSL_RSA_WITH_DES_CBC_SHA, cipher_des, mac_sha, kea_rsa},
    {SSL_RSA_WITH_3DES_EDE_CBC_SHA, cipher_3des, mac_sha, kea_rsa},
    {SSL_FORTEZZA_KEA_WITH_NULL_SHA, cipher_null, mac_sha, kea_fortezza},
    {SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA, cipher_fortezza, mac_sha, kea_fortezza},
    {SSL_FORTEZZA_KEA_WITH_RC4_128_SHA, cipher_rc4, mac_sha, kea_fortezza},
    {SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA, cipher_3des, mac_sha, kea_rsa_fips},
    {SSL_RSA_FIPS_WITH_DES_CBC_SHA, cipher_des, mac_sha, kea_rsa_fips},
};

// Indexed by a suite's bulk_cipher_alg, so the rows must keep the order of the enum. In the export
// rows the two key sizes differ: cipher_rc4_40 has a 16-byte key of which 5 bytes, 40 bits, are
// secret. A row with CKM_INVALID_MECHANISM needs no token for its cipher.
const ssl3BulkCipherDef bulk_cipher_defs[11] = {
    {cipher_null, CKM_INVALID_MECHANISM, 0, 0, type_stream, 0, 0, kg_strong},
    {cipher_rc4, CKM_RC4, 16, 16, type_stream, 0, 0, kg_strong},
    {cipher_rc4_40, CKM_RC4, 16, 5, type_stream, 0, 0, kg_export},
    {cipher_rc2, CKM_RC2_CBC, 16, 16, type_block, 8, 8, kg_strong},
    {cipher_rc2_40, CKM_RC2_CBC, 16, 5, type_block, 8, 8, kg_export},
    {cipher_des, CKM_DES_CBC, 8, 8, type_block, 8, 8, kg_strong},
    {cipher_3des, CKM_DES3_CBC, 24, 24, type_block, 8, 8, kg_strong},
    {cipher_des40, CKM_DES_CBC, 8, 5, type_block, 8, 8, kg_export},
    {cipher_idea, CKM_IDEA_CBC, 16, 16, type_block, 8, 8, kg_strong},
    {cipher_fortezza, CKM_SKIPJACK_CBC64, 10, 10, type_block, 24, 8, kg_fortezza},
    {cipher_missing, CKM_INVALID_MECHANISM, 0, 0, type_stream, 0, 0, kg_strong},
};

// Indexed by a suite's key_exchange_alg. No suite in cipher_suite_defs uses the Diffie-Hellman
// rows, but taking them out would shift kea_fortezza and kea_rsa_fips away from their index.
const ssl3KEADef kea_defs[15] = {
    {kea_null, kt_null, sign_null, PR_FALSE, 0, PR_FALSE},
    {kea_rsa, kt_rsa, sign_rsa, PR_FALSE, 0, PR_FALSE},
    {kea_rsa_export, kt_rsa, sign_rsa, PR_TRUE, 512, PR_FALSE},
    {kea_dh_dss, kt_dh, sign_dsa, PR_FALSE, 0, PR_FALSE},
    {kea_dh_dss_export, kt_dh, sign_dsa, PR_TRUE, 512, PR_FALSE},
    {kea_dh_rsa, kt_dh, sign_rsa, PR_FALSE, 0, PR_FALSE},
    {kea_dh_rsa_export, kt_dh, sign_rsa, PR_TRUE, 512, PR_FALSE},
    {kea_dhe_dss, kt_dh, sign_dsa, PR_FALSE, 0, PR_FALSE},
    {kea_dhe_dss_export, kt_dh, sign_dsa, PR_TRUE, 512, PR_FALSE},
    {kea_dhe_rsa, kt_dh, sign_rsa, PR_FALSE, 0, PR_FALSE},
    {kea_dhe_rsa_export, kt_dh, sign_rsa, PR_TRUE, 512, PR_FALSE},
    {kea_dh_anon, kt_dh, sign_null, PR_FALSE, 0, PR_FALSE},
    {kea_dh_anon_export, kt_dh, sign_null, PR_TRUE, 512, PR_FALSE},
    {kea_fortezza, kt_fortezza, sign_dsa, PR_FALSE, 0, PR_FALSE},
    {kea_rsa_fips, kt_rsa, sign_rsa, PR_FALSE, 0, PR_TRUE},
};

// Indexed by SSL3KEAType in the order null, RSA, DH, Fortezza: the mechanism a token must offer
// before ssl3_config_match_init counts a suite with that exchange as present.
const CK_MECHANISM_TYPE kea_alg_defs[4] = {
    CKM_INVALID_MECHANISM, CKM_RSA_PKCS, CKM_DH_PKCS_DERIVE, CKM_KEA_KEY_DERIVE,
};

// The last two numbers are the pad length and the digest length in bytes: 48 and 16 for MD5, 40
// and 20 for SHA-1.
const ssl3MACDef mac_defs[3] = {
    {mac_null, CKM_INVALID_MECHANISM, 0, 0},
    {mac_md5, CKM_SSL3_MD5_MAC, 48, 16},
    {mac_sha, CKM_SSL3_SHA1_MAC, 40, 20},
};

namespace {

// Row order is preference order, since the offer lists are written from the top down. Every listed
// row starts as not allowed, so enabling a suite is not enough without a policy. Three suites of
// cipher_suite_defs have no row here and can't be configured or offered: the null suite,
// SSL_RSA_WITH_NULL_SHA and SSL_RSA_WITH_RC4_128_SHA.
constexpr ssl3CipherSuiteCfg kInitialSuites[ssl_V3_SUITES_IMPLEMENTED] = {
    {SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_FORTEZZA_KEA_WITH_RC4_128_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_WITH_RC4_128_MD5, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_WITH_3DES_EDE_CBC_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_FIPS_WITH_DES_CBC_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_WITH_DES_CBC_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_EXPORT_WITH_RC4_40_MD5, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_FORTEZZA_KEA_WITH_NULL_SHA, SSL_NOT_ALLOWED, PR_TRUE},
    {SSL_RSA_WITH_NULL_MD5, SSL_NOT_ALLOWED, PR_FALSE},
};

static_assert(sizeof(sslSocket::cipherPresent) / sizeof(PRBool) >= ssl_V3_SUITES_IMPLEMENTED,
              "the socket keeps a presence flag per suite row");

// An SSL 2.0 kind's code: 0xFF00 plus the kind number.
bool IsSSL2Code(long which) { return (which & 0xFFF0) == 0xFF00; }
// Uses the low four bits only: 0xFF07 gives 1 << 7 = 0x80.
unsigned int KindBit(long which) { return 1u << (which & 0x0F); }

// The index found here serves both cipherSuites and a socket's cipherPresent, which run in
// parallel. A miss returns -1 and sets no error; that is left to the callers.
int RowIndex(uint16_t suite) {
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
    if (cipherSuites[i].cipher_suite == suite) return i;
  }
  return -1;
}

// A socket without security info yet counts as a client.
PRBool IsServer(const sslSocket* ss) { return ss->sec != nullptr && ss->sec->isServer; }

void RequirePolicy() {
  // A policy must be installed before anything asks what it allows.
  if (!policyWasSet) PR_Abort();
}

// Gives the caller a heap copy of its own, terminator included, instead of a pointer into the
// constant name tables. Returns null when the allocation fails.
char* CopyText(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(PORT_Alloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

// The working copy that policy and preference calls change; kInitialSuites stays constant so that
// a reset can restore it. A suite added there must be added here too, or its row starts out
// zeroed.
ssl3CipherSuiteCfg cipherSuites[ssl_V3_SUITES_IMPLEMENTED] = {
    kInitialSuites[0], kInitialSuites[1], kInitialSuites[2], kInitialSuites[3],
    kInitialSuites[4], kInitialSuites[5], kInitialSuites[6], kInitialSuites[7],
    kInitialSuites[8], kInitialSuites[9], kInitialSuites[10],
};
const int cipherSuiteCount = ssl_V3_SUITES_IMPLEMENTED;
// Set by the first SSL_RESTRICTED policy for a suite. Later policy calls don't clear it, even if
// they lift that restriction.
PRBool ssl3_global_policy_some_restricted = PR_FALSE;

// ---------------------------------------------------------------- policy

int SSL_SetPolicy(long which, int policy) {
  if (IsSSL2Code(which)) {
    // A kind has one bit and so no restricted state: anything other than SSL_ALLOWED clears it.
    if (policy == SSL_ALLOWED) allowedByPolicy |= KindBit(which);
    else allowedByPolicy &= ~KindBit(which);
    // Bits of kinds that aren't implemented are dropped here, and the call still reports success.
    allowedByPolicy &= SSL_CB_IMPLEMENTED;
    policyWasSet = PR_TRUE;
    return 0;
  }
  if (policy == SSL_RESTRICTED) ssl3_global_policy_some_restricted = PR_TRUE;
  // Set before the lookup, so the policy counts as installed even when the suite has no row and
  // the call returns -1.
  policyWasSet = PR_TRUE;
  ssl3CipherSuiteCfg* row = ssl_LookupCipherSuiteCfg(static_cast<uint16_t>(which & 0xFFFF));
  if (row == nullptr) return -1;
  row->policy = policy;
  return 0;
}

// Records the wish only and doesn't look at policy: an enabled suite that policy forbids stays out
// of the offers. Like policy, the setting is global, not per connection.
int SSL_EnableCipher(long which, PRBool enabled) {
  if (IsSSL2Code(which)) {
    if (enabled) chosenPreference |= KindBit(which);
    else chosenPreference &= ~KindBit(which);
    chosenPreference &= SSL_CB_IMPLEMENTED;
    return 0;
  }
  ssl3CipherSuiteCfg* row = ssl_LookupCipherSuiteCfg(static_cast<uint16_t>(which & 0xFFFF));
  if (row == nullptr) return -1;
  row->enabled = enabled ? PR_TRUE : PR_FALSE;
  return 0;
}

// Answers from policy alone: whether triple DES is allowed, even if preference has it switched
// off.
int SSL_IsDomestic() {
  RequirePolicy();
  return (allowedByPolicy & KindBit(SSL_EN_DES_192_EDE3_CBC_WITH_MD5)) != 0 ? 1 : 0;
}

// Full-strength and export forms of a cipher share one bit. With only RC4 128 and DES allowed the
// result is 0x31 + 0x2000 + 0x4000 = 0x6031.
long SSL_SecurityCapabilities() {
  RequirePolicy();
  long mask = 0x31;
  auto allowed = [](int code) { return (allowedByPolicy & KindBit(code)) != 0; };
  if (allowed(SSL_EN_RC4_128_WITH_MD5) || allowed(SSL_EN_RC4_128_EXPORT40_WITH_MD5)) mask |= 0x2000;
  if (allowed(SSL_EN_RC2_128_CBC_WITH_MD5) || allowed(SSL_EN_RC2_128_CBC_EXPORT40_WITH_MD5)) mask |= 0x1000;
  if (allowed(SSL_EN_DES_64_CBC_WITH_MD5)) mask |= 0x4000;
  if (allowed(SSL_EN_DES_192_EDE3_CBC_WITH_MD5)) mask |= 0x8000;
  if (allowed(SSL_EN_IDEA_128_CBC_WITH_MD5)) mask |= 0x10000;
  return mask;
}

const ssl3CipherSuiteDef* ssl_LookupCipherSuiteDef(uint16_t suite) {
  for (const ssl3CipherSuiteDef& d : cipher_suite_defs) {
    if (d.cipher_suite == suite) return &d;
  }
  PORT_SetError(SSL_ERROR_UNKNOWN_CIPHER_SUITE);
  return nullptr;
}

// The returned row is the live one, so a write through it affects every connection that consults
// the table afterwards.
ssl3CipherSuiteCfg* ssl_LookupCipherSuiteCfg(uint16_t suite) {
  const int i = RowIndex(suite);
  if (i >= 0) return &cipherSuites[i];
  PORT_SetError(SSL_ERROR_UNKNOWN_CIPHER_SUITE);
  return nullptr;
}

// Restores the global settings only. Presence flags and cipher lists already stored in a socket
// keep their values until they are rebuilt.
void ssl_ResetCipherPolicyForTesting() {
  allowedByPolicy = 0;
  chosenPreference = 0xFF;
  policyWasSet = PR_FALSE;
  ssl3_global_policy_some_restricted = PR_FALSE;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) cipherSuites[i] = kInitialSuites[i];
}

// ---------------------------------------------------------------- presence

int ssl3_config_match_init(sslSocket* ss) {
  // Fills the presence flags that config_match reads, so it must run before suites are counted,
  // offered or chosen. Policy plays no part: the count can be above zero while no suite is
  // allowed.
  int numPresent = 0;
  const bool server = IsServer(ss);
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
    const ssl3CipherSuiteCfg& row = cipherSuites[i];
    if (!row.enabled) continue;  // a disabled row keeps its old flag
    const ssl3CipherSuiteDef* def = nullptr;
    for (const ssl3CipherSuiteDef& d : cipher_suite_defs) {
      if (d.cipher_suite == row.cipher_suite) def = &d;
    }
    PRBool present = def != nullptr ? PR_TRUE : PR_FALSE;
    if (present) {
      const SSL3KEAType exchKeyType = kea_defs[def->key_exchange_alg].exchKeyType;
      if (exchKeyType != kt_null) {
        // A server also needs its own key and certificate chain for the exchange type; a client
        // needs only tokens that can do the exchange and the cipher.
        if (server && (ss->serverKey[exchKeyType] == nullptr || ss->serverCertChain[exchKeyType] == nullptr)) {
          present = PR_FALSE;
        } else {
          present = PK11_TokenExists(kea_alg_defs[exchKeyType]);
        }
      }
      const CK_MECHANISM_TYPE bulk = bulk_cipher_defs[def->bulk_cipher_alg].mechanism;
      if (present && bulk != CKM_INVALID_MECHANISM) present = PK11_TokenExists(bulk);
    }
    ss->cipherPresent[i] = present;
    if (present) ++numPresent;
  }
  if (numPresent == 0) PORT_SetError(SSL_ERROR_NO_CIPHERS_SUPPORTED);
  return numPresent;
}

PRBool config_match(const sslSocket* ss, int index, int policy, PRBool enabled) {
  const ssl3CipherSuiteCfg& row = cipherSuites[index];
  // The policy argument is a ceiling: a row passes if it is allowed at all and its value is no
  // higher. Passing SSL_NOT_ALLOWED instead selects exactly the forbidden rows.
  const bool policyOk = policy != SSL_NOT_ALLOWED ? (row.policy != SSL_NOT_ALLOWED && row.policy <= policy)
                                                  : row.policy == SSL_NOT_ALLOWED;
  // Testing row.enabled as well keeps a disabled row's old presence flag from counting. With
  // enabled false, the match is on rows that are disabled or not present.
  const bool usable = row.enabled && ss->cipherPresent[index];
  return policyOk && usable == (enabled != PR_FALSE) ? PR_TRUE : PR_FALSE;
}

int count_cipher_suites(const sslSocket* ss, int policy, PRBool enabled) {
  int count = 0;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
    if (config_match(ss, i, policy, enabled)) ++count;
  }
  if (count == 0) PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return count;
}

// Writes SSL 3.0 suites as three-byte SSL 2.0 entries with a leading zero byte, so suite 0x0004
// becomes 00 00 04. With a null cs it only counts. The size returned is in entries, not bytes, and
// the caller must provide room for them.
SECStatus SSL3_ConstructV2CipherSpecsHack(sslSocket* ss, unsigned char* cs, int* size) {
  if (ss == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return SEC_FAILURE;
  }
  if (!ss->enableSSL3) {
    *size = 0;
    return SEC_SUCCESS;
  }
  int count = 0;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
    if (!config_match(ss, i, SSL_ALLOWED, PR_TRUE)) continue;
    if (cs != nullptr) {
      *cs++ = 0x00;
      *cs++ = static_cast<unsigned char>(cipherSuites[i].cipher_suite >> 8);
      *cs++ = static_cast<unsigned char>(cipherSuites[i].cipher_suite & 0xFF);
    }
    ++count;
  }
  *size = count;
  return SEC_SUCCESS;
}

SECStatus ConstructCipherSpecs(sslSocket* ss) {
  const unsigned int kinds = ss->enableSSL2 ? (allowedByPolicy & chosenPreference & SSL_CB_IMPLEMENTED) : 0;
  // The result is ignored because SSL 2.0 kinds alone can still make a valid list; the empty case
  // is caught below.
  if (ss->enableSSL3) ssl3_config_match_init(ss);
  // Room for every kind and every suite: the list is written in one pass,
  // so a policy changed meanwhile on another thread cannot outgrow it.
  constexpr size_t kMaxEntries = 7 + ssl_V3_SUITES_IMPLEMENTED;
  auto* specs = static_cast<unsigned char*>(PORT_Alloc(kMaxEntries * SSL_CIPHER_SPEC_BYTES));
  if (specs == nullptr) return SEC_FAILURE;
  unsigned char* cs = specs;
  for (unsigned int kind = 1; kind < 8; ++kind) {
    if (((kinds >> kind) & 1) == 0) continue;
    std::memcpy(cs, allCipherSuites[kind], SSL_CIPHER_SPEC_BYTES);
    cs += SSL_CIPHER_SPEC_BYTES;
  }
  int ssl3Count = 0;
  SSL3_ConstructV2CipherSpecsHack(ss, cs, &ssl3Count);
  cs += static_cast<size_t>(ssl3Count) * SSL_CIPHER_SPEC_BYTES;
  // Nothing to offer in either protocol. The socket's previous list is still in place, since it is
  // replaced only once a new one is complete.
  if (cs == specs) {
    PORT_Free(specs);
    PORT_SetError(SSL_ERROR_SSL_DISABLED);
    return SEC_FAILURE;
  }
  if (ss->cipherSpecs != nullptr) PORT_Free(ss->cipherSpecs);
  ss->cipherSpecs = specs;
  // Counted in bytes, so two kinds and three suites give 15.
  ss->sizeCipherSpecs = static_cast<unsigned int>(cs - specs);
  return SEC_SUCCESS;
}

int ssl3_SuitesToOffer(const sslSocket* ss, int policy, uint16_t* out, int max) {
  int n = 0;
  for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED && n < max; ++i) {
    if (config_match(ss, i, policy, PR_TRUE)) out[n++] = cipherSuites[i].cipher_suite;
  }
  if (n == 0) PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return n;
}

// The order of the offer decides, not the table. If 0x0005, 0x000A and 0x0004 are offered, the
// first has no row and is skipped, and 0x000A wins if usable, although 0x0004 stands higher in
// cipherSuites. A result of 0 means no overlap.
uint16_t ssl3_ChooseSuite(const sslSocket* ss, int policy, const uint16_t* offered, int count) {
  for (int j = 0; j < count; ++j) {
    const int i = RowIndex(offered[j]);
    if (i >= 0 && config_match(ss, i, policy, PR_TRUE)) return offered[j];
  }
  PORT_SetError(SSL_ERROR_NO_CYPHER_OVERLAP);
  return 0;
}

// ---------------------------------------------------------------- status

int ssl_SecurityStatusOf(const sslSocket* ss, int* on, char** cipher, int* keySize, int* secretKeySize, char** issuer,
                         char** subject) {
  // Every output is optional and is cleared first, so a socket that isn't connected or has no
  // security yields "off", zeros and null strings with a return of 0.
  if (on != nullptr) *on = SSL_STATUS_OFF;
  if (cipher != nullptr) *cipher = nullptr;
  if (keySize != nullptr) *keySize = 0;
  if (secretKeySize != nullptr) *secretKeySize = 0;
  if (issuer != nullptr) *issuer = nullptr;
  if (subject != nullptr) *subject = nullptr;
  const sslSecurityInfo* sec = ss->sec;
  if (!ss->useSecurity || !ss->connected || sec == nullptr) return 0;

  const char* name = "unknown";
  if (ss->version == SSL_LIBRARY_VERSION_2) {
    if (sec->cipherType >= 0 && sec->cipherType < 10) name = ssl_cipherName[sec->cipherType];
  } else if (sec->cipherType >= 0 && sec->cipherType < 11) {
    name = ssl3_cipherName[sec->cipherType];
  }
  int keyBits = sec->keyBits;
  int secretBits = sec->secretKeyBits;
  // Decided on the sizes before parity is taken off: 128 key bits with 40 secret bits is reduced,
  // equal sizes are full, and no key bits at all is off.
  if (on != nullptr) {
    *on = keyBits == 0 ? SSL_STATUS_OFF : keyBits == secretBits ? SSL_STATUS_FULL : SSL_STATUS_REDUCED;
  }
  // DES keys carry a parity bit in every byte.
  if (std::strstr(name, "DES") != nullptr) {
    // 64 becomes 56 and 192 becomes 168.
    keyBits = keyBits * 7 / 8;
    secretBits = secretBits * 7 / 8;
  }
  if (cipher != nullptr) *cipher = CopyText(name);
  if (keySize != nullptr) *keySize = keyBits;
  if (secretKeySize != nullptr) *secretKeySize = secretBits;
  const CERTCertificate* peer = sec->peerCert;
  // Without a peer certificate the caller still gets an allocated string, not null, unless memory
  // runs out.
  if (issuer != nullptr) *issuer = peer != nullptr ? CERT_NameToAscii(&peer->issuer) : CopyText("no certificate");
  if (subject != nullptr) *subject = peer != nullptr ? CERT_NameToAscii(&peer->subject) : CopyText("no certificate");
  return 0;
}

int SSL_SecurityStatus(PRFileDesc* fd, int* on, char** cipher, int* keySize, int* secretKeySize, char** issuer,
                       char** subject) {
  // On an unknown descriptor the outputs are left untouched, because the clearing happens in
  // ssl_SecurityStatusOf.
  const sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  return ssl_SecurityStatusOf(ss, on, cipher, keySize, secretKeySize, issuer, subject);
}
