// The one way from the built-in token to certificate code: a table of
// certificate operations that the certificate library installs when it
// sets its default database. The token handles certificates as opaque
// pointers and reads them only through the table's accessors; it never
// links certificate code (which itself calls the token).
//
// Until a table is installed the token behaves as with an empty certificate
// database: creating a certificate object gives CKR_ATTRIBUTE_VALUE_INVALID
// (no temporary certificate can be made), importing the key database finds
// no user certificates, and a search before login imports nothing.
#ifndef SECURITY_LIB_PKCS11_CERT_OPS_H
#define SECURITY_LIB_PKCS11_CERT_OPS_H

#include "platform/runtime/types.h"
#include "security/lib/util/types.h"

struct CERTCertificateStr;
struct PK11SlotInfo;
struct SECKEYLowPublicKey;
struct SECKEYPrivateKey;
struct SECKEYPublicKey;

// (certificate, argument) -> SEC_SUCCESS to go on.
using PK11CertCallback = SECStatus (*)(CERTCertificateStr* cert, void* arg);
// (record key after its kind byte, whole record value, argument) ->
// SEC_SUCCESS to go on.
using PK11CertRecordCallback = SECStatus (*)(const SECItem* key, const SECItem* value, void* arg);

// How a nickname that only certificates no token shows hold gives way to a
// new user certificate (PK11CertOps::addUserCertToPerm). A token shows a
// user certificate beside its key; one whose key the key database no
// longer holds (deleted, by this process or another, or by a process killed
// before it got to the certificate) is shown by none.
struct PK11NameHolders {
  // Whether the key database holds the key filed under this public value
  // (the signed form publicValue gives).
  PRBool (*keyHeld)(const SECItem* publicValue, void* arg);
  // Called once the change is in the file with each certificate (other
  // than the one stored) whose record was renamed on the way; the
  // reference is released after the call.
  void (*renamed)(CERTCertificateStr* cert, void* arg);
  void* arg;
};

struct PK11CertOps {
  // A temporary certificate of the default database from DER bytes with a
  // nickname (or null): a new reference, or null.
  CERTCertificateStr* (*newTempCertificate)(const SECItem* derCert, const char* nickname);
  // Releases a reference.
  void (*destroyCertificate)(CERTCertificateStr* cert);
  // A new reference to the certificate with these DER bytes, or null.
  CERTCertificateStr* (*findCertByDERCert)(const SECItem* derCert);
  // Deletes the certificate from the permanent database; -1 on failure.
  SECStatus (*deletePermCertificate)(CERTCertificateStr* cert);
  // Calls f for every permanent certificate; -1 when the walk fails.
  SECStatus (*traversePermCerts)(PK11CertCallback f, void* arg);
  // Accessors: items owned by the certificate.
  const SECItem* (*derCert)(const CERTCertificateStr* cert);
  const SECItem* (*derIssuer)(const CERTCertificateStr* cert);
  const SECItem* (*derSubject)(const CERTCertificateStr* cert);
  const SECItem* (*serialNumber)(const CERTCertificateStr* cert);
  // The nickname (NUL-terminated, owned by the certificate) or null.
  const char* (*nickname)(const CERTCertificateStr* cert);
  // The public value of the certificate's key (RSA modulus, DSA public
  // value) in the signed form the key database files keys under: a heap
  // item (SECITEM_FreeItem), or null.
  SECItem* (*publicValue)(const CERTCertificateStr* cert);
  // True when any of the certificate's trust words holds TRUST_USER.
  PRBool (*isUserCert)(const CERTCertificateStr* cert);

  // --- Token certificates (the built-in token's certificate objects and
  // the client layer's slot cache). Entries may be null in a partial
  // table; the token then behaves as without them.
  // Rebuilds a client slot's certificate cache from the token's
  // certificate objects (PK11_ReadSlotCerts).
  void (*readSlotCerts)(PK11SlotInfo* slot);
  // Makes the certificate a permanent user certificate under one nickname:
  // the one it or its subject has already, else `nickname`, else
  // `fallback` (either may be null). A `nickname` given must be that one:
  // when the certificate or its subject is known by another, when another
  // subject holds the name chosen, or when no name results, nothing changes
  // and the answer is -1 with SECERR_CERT_NICKNAME_COLLISION (a certificate
  // without a nickname is never listed as a user certificate). With
  // `holders`, a name held by a subject whose certificates are all user
  // certificates without their keys gives way instead: another subject's
  // goes (its records keep no nickname; its certificates stay), and the
  // certificate's own subject takes the `nickname` given, each in the same
  // change, and holders->renamed hears of every other certificate renamed
  // once the change is in the file. A temporary certificate is stored with
  // user trust in its three words; a permanent one gains TRUST_USER in
  // each, and the nickname when it has none. Then, when usage is not null,
  // the trust is changed by that certificate-usage mask. The name is chosen and written under the
  // database's monitor and its file's lock, as one change (a failure puts
  // back what was renamed). -1 with another error on failure.
  SECStatus (*addUserCertToPerm)(CERTCertificateStr* cert, const char* nickname, const char* fallback,
                                 const unsigned* usage, const PK11NameHolders* holders);
  // Gives a permanent certificate without a nickname this one; -1 on
  // failure.
  SECStatus (*addPermNickname)(CERTCertificateStr* cert, const char* nickname);
  // Calls f for every permanent certificate with the nickname / the DER
  // subject; -1 when the walk fails.
  SECStatus (*traversePermCertsForNickname)(const char* nickname, PK11CertCallback f, void* arg);
  SECStatus (*traversePermCertsForSubject)(const SECItem* derSubject, PK11CertCallback f, void* arg);
  // A new reference to the certificate with this DER issuer and serial
  // number (content bytes), or null.
  CERTCertificateStr* (*findCertByIssuerAndSN)(const SECItem* derIssuer, const SECItem* serialNumber);
  // A new reference to the same certificate.
  CERTCertificateStr* (*dupCertificate)(CERTCertificateStr* cert);
  // True when a is newer than b (validity, then issue date).
  PRBool (*isNewer)(const CERTCertificateStr* a, const CERTCertificateStr* b);
  // A slot's cache is emptied: a certificate that names the slot without
  // holding a reference on it (the cache's own) forgets the slot.
  void (*forgetSlot)(CERTCertificateStr* cert, PK11SlotInfo* slot);
  // The certificate's RSA or DSA public key as a low-level record (a new
  // one, SECKEY_LowDestroyPublicKey), or null for other keys.
  SECKEYLowPublicKey* (*lowPublicKey)(const CERTCertificateStr* cert);

  // --- The KEA exchange between two card tokens. After a login to both
  // (wincx for the PIN prompts), the keys of the first pair of user KEA
  // certificates with equal parameters, one on each slot: each
  // certificate's public key and its private key on its slot (new
  // records). 0, or -1 with the error set and nothing returned.
  SECStatus (*keaMatchedKeys)(PK11SlotInfo* slot1, PK11SlotInfo* slot2, void* wincx, SECKEYPublicKey** pub1,
                              SECKEYPrivateKey** priv1, SECKEYPublicKey** pub2, SECKEYPrivateKey** priv2);

  // --- Following the file. The default database's change counter, after
  // bringing its view up to the file as it is now (about one stat): equal
  // values, equal records; every change, this process's writes and other
  // processes' alike, gives another. 0 without a default database.
  unsigned long long (*generation)();
  // Calls f with the key and the whole value of every certificate record
  // of the default database's permanent file as it is now: one read of the
  // file, nothing decoded. -1 when the file cannot be read.
  SECStatus (*traverseCertRecords)(PK11CertRecordCallback f, void* arg);
  // The user certificate (TRUST_USER in any trust word) a record's whole
  // value holds, decoded afresh with the record's nickname and trust
  // attached, as traversePermCerts hands them out: a new reference, or null
  // for any other record (whose certificate is then not decoded) and for
  // one that does not decode.
  CERTCertificateStr* (*userCertOfRecord)(const SECItem* value);
  // The key of a certificate's permanent record, after its kind byte (the
  // key traverseCertRecords gives), owned by the certificate.
  const SECItem* (*recordKey)(const CERTCertificateStr* cert);
  // The whole value of a permanent certificate's record as the default
  // database's view of its file holds it, after the view was brought up to
  // the file (a heap item, SECITEM_FreeItem), and in *generation the count
  // of that view (generation's); null when the file holds no record of it.
  SECItem* (*readCertRecord)(const CERTCertificateStr* cert, unsigned long long* generation);
};

// Installs the table (null removes it); called at start-up before other
// threads use the token.
void PK11_SetCertOps(const PK11CertOps* ops);
// The installed table, or null.
const PK11CertOps* PK11_GetCertOps();

#endif  // SECURITY_LIB_PKCS11_CERT_OPS_H
