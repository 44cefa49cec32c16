// The certificate record: an X.509 certificate (version 1 or 3) decoded into
// its fields, with what the library derives from it once when it is decoded
// (database key, key identifier, key usage, certificate type, e-mail address,
// name texts) and the fields that tie it to a certificate database. Also its
// validity, the verification of data it signed, its public key and its
// reference count.
//
// A record lives in a pool of its own (2048-byte chunks) that is its first
// field; everything it points to lives in that pool unless said otherwise.
// A record is born with one reference; CERT_DupCertificate adds one and
// CERT_DestroyCertificate drops one, freeing the record with the last unless
// its keep flag is set. Reference counts change under the process-wide
// reference-count lock; trust records are read and written under the trust
// lock (both made once, the first time either is needed).
#ifndef SECURITY_LIB_CERT_CERTIFICATE_H
#define SECURITY_LIB_CERT_CERTIFICATE_H

#include <cstdint>

#include "platform/runtime/types.h"
#include "security/lib/cert/genname.h"
#include "security/lib/cert/name.h"
#include "security/lib/key/key_records.h"
#include "security/lib/key/signatures.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/der.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/types.h"

// Defined by the certificate database and the token layer.
struct CERTCertDBHandle;
struct CERTCertTrust;
struct CERTSubjectList;
struct DBCertEntry;
struct PK11SlotInfo;

// One X.509 v3 extension.
struct CERTCertExtension {
  SECItem id;        // contents octets of the OBJECT IDENTIFIER
  SECItem critical;  // BOOLEAN content; critical only when its first byte is 0xFF
  SECItem value;     // OCTET STRING content: the DER of the extension value
};

// Key usage bits: the first byte of the KeyUsage BIT STRING.
inline constexpr unsigned int KEY_USAGE_DIGITAL_SIGNATURE = 0x80;
inline constexpr unsigned int KEY_USAGE_NON_REPUDIATION = 0x40;
inline constexpr unsigned int KEY_USAGE_KEY_ENCIPHERMENT = 0x20;
inline constexpr unsigned int KEY_USAGE_DATA_ENCIPHERMENT = 0x10;
inline constexpr unsigned int KEY_USAGE_KEY_AGREEMENT = 0x08;
inline constexpr unsigned int KEY_USAGE_CERT_SIGN = 0x04;
inline constexpr unsigned int KEY_USAGE_CRL_SIGN = 0x02;
inline constexpr unsigned int KEY_USAGE_ENCIPHER_ONLY = 0x01;
// Set when the extended key usage lists the export-approval OID.
inline constexpr unsigned int KEY_USAGE_GOVT_APPROVED = 0x8000;
// The usage of a certificate without a key-usage extension.
inline constexpr unsigned int KEY_USAGE_DEFAULT = 0xFE;

// Certificate type bits: the first byte of the certificate-type extension.
inline constexpr unsigned int CERT_TYPE_SSL_CLIENT = 0x80;
inline constexpr unsigned int CERT_TYPE_SSL_SERVER = 0x40;
inline constexpr unsigned int CERT_TYPE_EMAIL = 0x20;
inline constexpr unsigned int CERT_TYPE_OBJECT_SIGNING = 0x10;
inline constexpr unsigned int CERT_TYPE_SSL_CA = 0x04;
inline constexpr unsigned int CERT_TYPE_EMAIL_CA = 0x02;
inline constexpr unsigned int CERT_TYPE_OBJECT_SIGNING_CA = 0x01;
inline constexpr unsigned int CERT_TYPE_CA_MASK = 0x07;
inline constexpr unsigned int CERT_TYPE_END_ENTITY_MASK = 0xF0;

struct CERTCertificateStr {
  PLArenaPool* arena;             // owns the record and all its decoded parts
  char* subjectName;              // RFC 1485 text of the subject, or null if it could not be made
  char* issuerName;               // the same for the issuer
  CERTSignedData signatureWrap;   // to-be-signed DER, signature algorithm, signature (bits)
  SECItem derCert;                // the whole encoding (the caller's bytes or a pool copy)
  SECItem derIssuer;              // DER of the issuer name (inside derCert)
  SECItem derSubject;             // DER of the subject name
  SECItem derPublicKey;           // DER of the whole SubjectPublicKeyInfo
  SECItem certKey;                // database key: serial content bytes, then derIssuer
  SECItem version;                // INTEGER content; empty for version 1
  SECItem serialNumber;           // INTEGER content bytes as encoded
  SECAlgorithmID signature;       // the inner signature algorithm
  CERTName issuer;
  CERTValidity validity;          // time texts of either form (DER_DecodeTimeChoice)
  CERTName subject;
  CERTSubjectPublicKeyInfo subjectPublicKeyInfo;  // key bit string: len counts bits
  SECItem issuerID;               // optional [1] (bits)
  SECItem subjectID;              // optional [2] (bits)
  CERTCertExtension** extensions; // null-terminated; null when absent
  char* emailAddr;                // lower-cased e-mail address, or null
  CERTCertDBHandle* dbhandle;     // set by the temporary store
  SECItem subjectKeyID;           // key identifier (SKI, Fortezza KMID or SHA-1 of derPublicKey)
  int32_t keyIDGenerated;         // always 0
  uint32_t keyUsage;              // usable key usage bits (+ KEY_USAGE_GOVT_APPROVED)
  uint32_t rawKeyUsage;           // first byte of the key-usage extension (+ KEY_USAGE_GOVT_APPROVED)
  int32_t keyUsagePresent;        // 1 when the certificate has a key-usage extension
  uint32_t nsCertType;            // certificate type bits
  int32_t keepSession;            // while non-zero the last release does not free the record
  int32_t isNameOK;               // while non-zero the host-name check passes at once
  int32_t timeOK;                 // while non-zero CERT_CertTimesValid passes at once
  int32_t isperm;                 // has records in the permanent database
  int32_t istemp;                 // entered in the temporary store
  char* nickname;                 // pool copy or null
  char* dbnickname;               // the database nickname when a token nickname replaced it
  DBCertEntry* dbEntry;           // permanent record, owned by the certificate
  CERTCertTrust* trust;           // into dbEntry; null when not permanent
  int32_t referenceCount;         // 1 after decoding
  CERTSubjectList* subjectList;   // the in-memory list of certificates of this subject
  PK11SlotInfo* slot;             // slot holding the certificate (referenced), or null
  uint32_t pkcs11ID;              // object handle on that slot
  int32_t ownSlot;                // kept by the token layer
};
using CERTCertificate = CERTCertificateStr;

// Issuer and serial number of a certificate.
struct CERTIssuerAndSN {
  SECItem derIssuer;
  CERTName issuer;
  SECItem serialNumber;
};

enum CERTTimeValidity : int32_t {
  CERT_TIME_VALID = 0,
  CERT_TIME_EXPIRED = 1,        // also when the dates cannot be decoded
  CERT_TIME_NOT_VALID_YET = 2,
};

// The allowance subtracted from not-before, in PRTime units (microseconds).
inline constexpr PRTime CERT_NOT_BEFORE_GRACE = 86400;

// ------------------------------------------------------------- templates
// SEQUENCE { OID, BOOLEAN OPTIONAL, OCTET STRING } over CERTCertExtension.
extern const SEC_ASN1Template CERT_CertExtensionTemplate[];
// SEQUENCE OF extension over a null-terminated CERTCertExtension* array.
extern const SEC_ASN1Template CERT_SequenceOfCertExtensionTemplate[];
// TBSCertificate over CERTCertificate.
extern const SEC_ASN1Template CERT_CertificateTemplate[];
// The signed certificate over CERTCertificate (the TBS encoding saved into
// signatureWrap.data).
extern const SEC_ASN1Template SEC_SignedCertificateTemplate[];
// TBSCertificate over CERTCertificate: the serial number and the issuer's
// DER (into derIssuer) only.
extern const SEC_ASN1Template CERT_CertKeyTemplate[];
// Signed certificate over CERTCertificate: the subject's DER (into
// derSubject) only.
extern const SEC_ASN1Template SEC_CertSubjectTemplate[];

// ------------------------------------------------------------- decoding
// A new record with one reference, or null with the decoder's error
// (SECERR_BAD_DER), SECERR_UNKNOWN_CRITICAL_EXTENSION, or SECERR_NO_MEMORY;
// nothing is left allocated on failure. With `copyDER` the bytes are copied
// into the record's pool, else the caller's bytes must outlive the record.
CERTCertificate* CERT_DecodeDERCertificate(const SECItem* derSignedCert, PRBool copyDER, const char* nickname);

// The database key of an encoded certificate, built in the pool.
SECStatus CERT_KeyFromDERCert(PLArenaPool* arena, const SECItem* derCert, SECItem* key);
// Serial bytes then issuer bytes, in the pool.
SECStatus CERT_KeyFromIssuerAndSN(PLArenaPool* arena, const SECItem* issuer, const SECItem* sn, SECItem* key);
// A heap copy of the subject's DER (the caller frees name->data).
SECStatus CERT_NameFromDERCert(const SECItem* derCert, SECItem* derName);
// Issuer and serial number in the pool (the certificate's own when null);
// null with SECERR_NO_MEMORY.
CERTIssuerAndSN* CERT_GetCertIssuerAndSN(PLArenaPool* arena, CERTCertificate* cert);

// ------------------------------------------------------------- validity
SECStatus CERT_GetCertTimes(const CERTCertificate* cert, PRTime* notBefore, PRTime* notAfter);
// Against `t`: before not-before less the allowance -> NOT_VALID_YET, after
// not-after -> EXPIRED, both with SECERR_EXPIRED_CERTIFICATE; dates that do
// not decode -> EXPIRED without an error code.
CERTTimeValidity CERT_CheckCertValidTimes(const CERTCertificate* cert, PRTime t);
// Against the current time, unless the time-OK flag is set.
SECStatus CERT_CertTimesValid(const CERTCertificate* cert);

// ------------------------------------------------------------- signatures
// Verifies signed data against the issuer's key: the issuer must be valid at
// `t`, its key must be extractable, the signature algorithm one the OID table
// knows (else SECERR_INVALID_ALGORITHM), then VFY_VerifyData decides (its
// error passed on; SECERR_NO_MODULE when no verifier is installed).
SECStatus CERT_VerifySignedData(const CERTSignedData* sd, const CERTCertificate* issuer, PRTime t, void* wincx);

// ------------------------------------------------------------- public key
// A new free-standing public key (released with SECKEY_DestroyPublicKey of
// the token layer, or by freeing its pool), or null. A DSA or card key
// without p, q, g first takes its issuer's (SECKEY_UpdateCertPQG); when it
// cannot, null.
SECKEYPublicKey* CERT_ExtractPublicKey(const CERTCertificate* cert);
// The same, never inheriting parameters (the key ID of card certificates).
SECKEYPublicKey* CERT_KMIDPublicKey(const CERTCertificate* cert);

// ------------------------------------------------------------- derived
// The subject's PKCS #9 e-mail AVA, else its RFC 1274 mail AVA, else the
// first address of the subject alternative names (a directory name's
// e-mail AVA or an RFC 822 name; one holding a NUL byte is passed over),
// lower-cased into the certificate's pool;
// null when none.
char* CERT_GetCertificateEmailAddress(CERTCertificate* cert);
// A directory name of the subject (copy and DER) followed by the subject
// alternative names, in the pool; null on failure.
CERTGeneralName* CERT_GetCertificateNames(CERTCertificate* cert, PLArenaPool* arena);
// True when the certificate acts as a CA; *caTypes (when given) gets the CA
// type bits. A permanent certificate whose trust words hold TRUST_VALID_CA
// is a CA for those words (SSL 4, e-mail 2, object signing 1; read under the
// trust lock, which the caller must not hold); otherwise the certificate
// type's CA bits, else basic constraints saying CA or a card CA key (6).
PRBool CERT_IsCACert(const CERTCertificate* cert, unsigned int* caTypes);
// The Fortezza CA test over a card key's privilege field.
PRBool cert_IsFortezzaCA(const CERTCertificate* cert);
// True when `a` is the newer of the two.
PRBool CERT_IsNewer(const CERTCertificate* a, const CERTCertificate* b);
// True when the DER encodings are equal.
PRBool CERT_CompareCerts(const CERTCertificate* a, const CERTCertificate* b);
// True when a redirected connection may accept `b` in place of `a`.
PRBool CERT_CompareCertsForRedirection(const CERTCertificate* a, const CERTCertificate* b);

// ------------------------------------------------------------- references
// The same pointer with one more reference; null gives null.
CERTCertificate* CERT_DupCertificate(CERTCertificate* cert);
// Drops one reference; the last one (keep flag clear) zeroes the record and
// frees its pool. Null is accepted.
void CERT_DestroyCertificate(CERTCertificate* cert);
void CERT_LockCertRefCount(CERTCertificate* cert);
void CERT_UnlockCertRefCount(CERTCertificate* cert);
void CERT_LockCertTrust(CERTCertificate* cert);
void CERT_UnlockCertTrust(CERTCertificate* cert);

#endif  // SECURITY_LIB_CERT_CERTIFICATE_H
