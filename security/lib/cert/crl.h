// Revocation lists (CRLs) and the compromised-key list (KRL) of a
// certificate database: decoding, the cache in the handle's temporary
// database, the permanent records, importing lists made by a CA, and the two
// checks chain verification runs per issuer.
//
// List types: 1 a CRL (record kind 4, keyed by the DER issuer), 0 the
// compromised-key list (record kind 5; there is one, whatever its issuer).
// In the temporary database a list is stored under the same key as in the
// file (kind byte, then the DER issuer for a CRL; the byte 5 alone for the
// KRL) as a native pointer; a value of another size is a damaged store
// (SECERR_BAD_DATABASE).
//
// Lifetime: a list read from the file is cached with its keep flag set and
// stays in the store until it is deleted (SEC_DeletePermCRL), even when no
// reference is held. Reference counts change only under the certificate
// reference-count lock, and lookups and releases of stored lists hold the
// handle's monitor, so a lookup never hands out a list being freed.
//
// Writes keep the database's all-or-nothing rule: a new list replaces the
// stored record of its issuer in one put, so a failed import leaves the old
// list in place.
#ifndef SECURITY_LIB_CERT_CRL_H
#define SECURITY_LIB_CERT_CRL_H

#include <cstdint>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/key/key_records.h"
#include "security/lib/key/signatures.h"

inline constexpr int SEC_CRL_TYPE = 1;
inline constexpr int SEC_KRL_TYPE = 0;

// The longest DER list the database stores: its record gives the length in
// two bytes. A longer one is refused with SECERR_TOO_LARGE_FOR_DATABASE.
inline constexpr unsigned SEC_MAX_STORED_LIST_LEN = 0xffff;

// One revoked certificate (CRL) or compromised key (KRL).
struct CERTCrlEntry {
  SECItem serialNumber;             // CRL: INTEGER content bytes; KRL: the key identifier (OCTET STRING)
  SECItem revocationDate;           // time text; its type tells the form (DER_DecodeTimeChoice)
  CERTCertExtension** extensions;   // null-terminated; null when absent (always for a KRL)
};

// The to-be-signed body of a list.
struct CERTCrl {
  PLArenaPool* arena;               // the pool of the signed list
  SECItem version;                  // INTEGER content; empty for version 1 (and for a KRL)
  SECAlgorithmID signatureAlg;
  SECItem derName;                  // DER of the issuer name
  CERTName name;                    // the issuer name (in the list's pool)
  SECItem lastUpdate;               // this update; time text, its type tells the form (DER_DecodeTimeChoice)
  SECItem nextUpdate;               // next update, the same; empty when absent
  CERTCrlEntry** entries;           // null-terminated; null when the list is empty
  CERTCertExtension** extensions;   // null-terminated; null when absent
  SECItem nextUpdateGeneralized;    // while decoding only: a GeneralizedTime next update, then moved to nextUpdate
};

// A signed list and its place in a database.
struct CERTSignedCrl {
  PLArenaPool* arena;               // holds the list, its DER copy and its URL
  CERTCrl crl;
  DBCrlEntry* dbEntry;              // the permanent record (owned), or null
  PRBool keep;                      // cached in the store: the last release does not free it
  PRBool isperm;                    // has a permanent record
  PRBool istemp;                    // entered in the temporary store
  int32_t referenceCount;           // 1 after decoding
  CERTCertDBHandle* dbhandle;       // set when stored
  CERTSignedData signatureWrap;     // to-be-signed DER, algorithm, signature (bits)
  char* url;                        // where the list is fetched again, or null
  PRBool ownsArena;                 // the pool is the list's own (freed by its last release)
};

// A list of stored lists, decoded into the list's own pool.
struct CERTCrlListNode {
  CERTCrlListNode* next;
  int type;                         // SEC_CRL_TYPE or SEC_KRL_TYPE
  CERTSignedCrl* crl;               // in the list's pool, with its URL; not reference counted
};

struct CERTCrlList {
  PLArenaPool* arena;               // frees the whole list (PORT_FreeArena)
  CERTCertDBHandle* handle;
  CERTCrlListNode* first;
  CERTCrlListNode* last;
};

// ------------------------------------------------------------ templates
// SEQUENCE { tbs (encoding saved), algorithm, BIT STRING } over CERTSignedCrl.
extern const SEC_ASN1Template cert_SignedCrlTemplate[];
extern const SEC_ASN1Template cert_SignedKrlTemplate[];
// The bodies over CERTCrl and their entries over CERTCrlEntry.
extern const SEC_ASN1Template CERT_CrlTemplate[];
extern const SEC_ASN1Template cert_KrlTemplate[];
extern const SEC_ASN1Template cert_CrlEntryTemplate[];
extern const SEC_ASN1Template cert_KrlEntryTemplate[];

// ------------------------------------------------------------ decoding
// Decodes a signed list of the type (1 CRL, 0 KRL) into the pool, or into a
// pool of its own when null; the DER is copied. The result has one
// reference. Null on failure with SECERR_BAD_DER (also for another type, or
// a CRL version of 2 or more), SECERR_UNKNOWN_CRITICAL_EXTENSION (an
// unknown critical extension of a version-2 CRL or of one of its entries)
// or SECERR_CRL_INVALID (a version-1 CRL with a critical extension); a
// caller's pool gets back everything the decoding took.
CERTSignedCrl* CERT_DecodeDERCrl(PLArenaPool* arena, const SECItem* derSignedCrl, int type);

// This and next update of a list (next 0 when absent); -1 when a date does
// not decode.
SECStatus SEC_GetCrlTimes(const CERTCrl* crl, PRTime* thisUpdate, PRTime* nextUpdate);
// Against `t`: dates that do not decode -> EXPIRED; before this update less
// CERT_NOT_BEFORE_GRACE -> NOT_VALID_YET; after a next update -> EXPIRED.
// No error code is set.
CERTTimeValidity SEC_CheckCrlTimes(const CERTCrl* crl, PRTime t);
// True when a's this update is later than b's. A list whose dates do not
// decode is not newer; against such a b, any a is newer.
PRBool SEC_CrlIsNewer(const CERTCrl* a, const CERTCrl* b);

// ------------------------------------------------------------ the store
// A new reference to the stored list of the DER issuer (any key for the
// KRL), read from the file and cached when not yet in the store; null when
// there is none (error code unchanged), or with SECERR_BAD_DATABASE when
// the store fails or the stored record cannot be read.
CERTSignedCrl* SEC_FindCrlByKey(CERTCertDBHandle* handle, const SECItem* crlKey, int type);
CERTSignedCrl* SEC_FindCrlByName(CERTCertDBHandle* handle, const SECItem* derName, int type);
// By the issuer of an encoded list.
CERTSignedCrl* SEC_FindCrlByDERCert(CERTCertDBHandle* handle, const SECItem* derCrl, int type);
// Enters a permanent record (which it takes over, also on failure) in the
// store: decoded into a new pool with the record's URL, flagged keep,
// permanent and temporary. Null with SECERR_BAD_DATABASE. The caller holds
// the handle's monitor.
CERTSignedCrl* SEC_AddPermCrlToTemp(CERTCertDBHandle* handle, DBCrlEntry* entry);
// Takes the list out of the store (its record stays).
SECStatus SEC_DeleteTempCrl(CERTSignedCrl* crl);
// Release one reference (null accepted). The last one frees a list that is
// not kept, taking it out of the store first.
void SEC_DestroyCrl(CERTSignedCrl* crl);
void CERT_DestroyCrl(CERTSignedCrl* crl);

// ------------------------------------------------------------ importing
// Stores a decoded list (DER given with it) with the URL: its DER must fit a
// record (at most SEC_MAX_STORED_LIST_LEN bytes, else
// SECERR_TOO_LARGE_FOR_DATABASE); it must be valid now (CRL:
// SECERR_CRL_EXPIRED / SECERR_CRL_NOT_YET_VALID; KRL:
// SECERR_KRL_EXPIRED / SECERR_KRL_NOT_YET_VALID); a stored list of the same
// issuer (the stored KRL, whose issuer must be the same:
// SECERR_KRL_ISSUER_MISMATCH) must be older (SECERR_OLD_CRL /
// SECERR_OLD_KRL), and its URL, when it has one, is kept for the new list.
// The new record replaces the old one in one put. The stored list with a
// new reference, or null (the old list then stays).
CERTSignedCrl* cert_DBInsertCRL(CERTCertDBHandle* handle, const char* url, CERTSignedCrl* newCrl,
                                const SECItem* derCrl, int type);
// Decodes and stores a list without checking its signature (lists the
// caller has checked): undecodable -> SECERR_CRL_INVALID / SECERR_KRL_INVALID.
CERTSignedCrl* SEC_NewCrl(CERTCertDBHandle* handle, const char* url, const SECItem* derCrl, int type);
// Decodes a list made by a CA, checks it and stores it: undecodable ->
// SECERR_CRL_INVALID / SECERR_KRL_INVALID (an unknown critical extension
// stays SECERR_UNKNOWN_CRITICAL_EXTENSION); the issuer (the newest
// certificate of the list's issuer name) must be in the database
// (SECERR_UNKNOWN_ISSUER), allowed to sign lists by a critical key usage
// (SECERR_CERT_USAGES_INVALID) and its signature must verify now
// (SECERR_CRL_BAD_SIGNATURE / SECERR_KRL_BAD_SIGNATURE). The stored list
// (a new reference) or null, nothing stored.
CERTSignedCrl* CERT_ImportCRL(CERTCertDBHandle* handle, const SECItem* derCrl, const char* url, int type,
                              void* wincx);
// Rewrites the list's record with the URL (null: none) in one put and gives
// the list a copy; the old record stays when the write fails.
SECStatus SEC_CrlReplaceUrl(CERTSignedCrl* crl, const char* url);
// Deletes the list's permanent record and takes it out of the store (the
// keep flag cleared: the last reference frees it).
SECStatus SEC_DeletePermCRL(CERTSignedCrl* crl);
// Every stored list of the type (1 CRLs, 0 the KRL, -1 both, the KRL
// first), decoded into a new list (freed with PORT_FreeArena of its pool).
// An empty database gives an empty list. -1 with *out null on failure.
SECStatus SEC_LookupCrls(CERTCertDBHandle* handle, CERTCrlList** out, int type);

// ------------------------------------------------------------ the checks
// The CRL of the issuer's subject against the certificate: 0 not revoked
// or no list; -1 revoked (SECERR_REVOKED_CERTIFICATE); -2 the list is
// unusable: its record cannot be read (SECERR_BAD_DATABASE), its
// signature does not verify with the issuer at `t`
// (SECERR_CRL_BAD_SIGNATURE), or it is expired (SECERR_CRL_EXPIRED) or not
// yet valid (SECERR_CRL_NOT_YET_VALID) at `t`. Serials are compared whatever
// the dates say, so a listed serial is reported even by an outdated list.
int SEC_CheckCRL(CERTCertDBHandle* handle, CERTCertificate* cert, CERTCertificate* caCert, PRTime t,
                 void* wincx);
// The compromised-key list against a card key's KMID: 0 when not listed;
// -1 with SECERR_KRL_NOT_FOUND (no list), SECERR_KRL_BAD_SIGNATURE (its
// issuer unknown or its signature bad at `t`), SECERR_KRL_EXPIRED,
// CERT_KRL_NOT_CARD_KEY (not a card key) or SECERR_REVOKED_KEY (listed). `caCert` is not consulted.
SECStatus SEC_CheckKRL(CERTCertDBHandle* handle, const SECKEYPublicKey* key, CERTCertificate* caCert, PRTime t,
                       void* wincx);
// The error a key that is not a card key gives (the code the SSL layer
// also uses for a certificate that does not match its server).
inline constexpr int CERT_KRL_NOT_CARD_KEY = -12276;

#endif  // SECURITY_LIB_CERT_CRL_H
