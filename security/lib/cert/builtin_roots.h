// The built-in root certificates and the one certificate verification
// always refuses.
//
// The root table seeds every new certificate database (CERT_InitCertDB,
// called when a database is created) and brings an older database up to
// date on opening (CERT_AddNewCerts): each entry carries the content
// version of the release that brought it, and a database records the
// content version it was last brought to. Entries whose certificate is not
// available carry no text and are left out of both (see README.md for which
// roots that is).
#ifndef SECURITY_LIB_CERT_BUILTIN_ROOTS_H
#define SECURITY_LIB_CERT_BUILTIN_ROOTS_H

#include <cstdint>
#include <span>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/types.h"

// Operations of a table entry.
inline constexpr uint32_t ROOT_OP_INITIAL = 0;      // installed into new databases only
inline constexpr uint32_t ROOT_OP_ADD = 1;          // installed into new databases, added to older ones
inline constexpr uint32_t ROOT_OP_DELETE = 2;       // deleted from older databases
inline constexpr uint32_t ROOT_OP_ADD_TRUST = 3;    // the change bits added to each trust word
inline constexpr uint32_t ROOT_OP_REMOVE_TRUST = 4; // the change bits removed from each trust word

// One entry of the root table.
struct BuiltinRootEntry {
  const char* certText;     // the DER certificate in base64; null when not available
  const char* nickname;     // the nickname the root is installed under
  CERTCertTrust trust;      // trust given when the root is installed
  uint32_t contentVersion;  // release content version that brought the entry
  uint32_t operation;       // ROOT_OP_*
  CERTCertTrust change;     // trust bits of ROOT_OP_ADD_TRUST / ROOT_OP_REMOVE_TRUST
};

// The product's root table (39 entries, table order).
std::span<const BuiltinRootEntry> CERT_BuiltinRootTable();

// Installs one root: the text is decoded (its failure is the result); a
// certificate already in the temporary or permanent database, or whose
// nickname names another subject, is skipped with success; otherwise it is
// made permanent with the nickname and trust.
SECStatus ConvertAndCheckCertificate(CERTCertDBHandle* handle, const char* certText, const char* nickname,
                                     const CERTCertTrust* trust);
// The certificate of a text entered into the temporary store (a new
// reference; the permanent one when the database holds it), or null.
CERTCertificate* CertFromEntry(CERTCertDBHandle* handle, const char* certText);

// Installs every entry whose operation is not a deletion, in table order,
// and records content version 7. Every failed entry is reported on the
// standard error with its nickname and error code, and the others are still
// installed; the result is that of the last entry installed.
SECStatus CERT_InitCertDB(CERTCertDBHandle* handle);
// Applies, in table order, the entries newer than the stored content
// version (0 when none) and records content version 7. A database at 7 or
// later is left untouched. Failures of single entries are ignored.
SECStatus CERT_AddNewCerts(CERTCertDBHandle* handle);

// The same two on a table of the caller's (the product calls them with
// CERT_BuiltinRootTable()).
SECStatus CERT_InitCertDBFromTable(CERTCertDBHandle* handle, std::span<const BuiltinRootEntry> table);
SECStatus CERT_AddNewCertsFromTable(CERTCertDBHandle* handle, std::span<const BuiltinRootEntry> table);

// ------------------------------------------------------------ refused certificate
// The length of the refused certificate's database key: a 16-byte serial
// number followed by a 196-byte DER issuer name.
inline constexpr unsigned int CERT_EVIL_CERT_KEY_LEN = 212;
// Sets the database key of the certificate verification refuses (a copy is
// kept), or clears it with null. A key that is not 212 bytes long is
// refused (SECERR_INVALID_ARGS) and the setting is left as it was. Starts
// empty: nothing is refused.
SECStatus CERT_SetEvilCertKey(const SECItem* certKey);
// Non-zero when the certificate's database key equals the refused key.
PRBool CERT_CheckForEvilCert(CERTCertificate* cert);

#endif  // SECURITY_LIB_CERT_BUILTIN_ROOTS_H
