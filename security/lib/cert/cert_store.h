// The temporary certificate store of a certificate database handle: every
// certificate record in use is entered in the handle's in-memory database,
// so that one certificate has one record however often it is looked up.
// Per subject it keeps the list of known certificates, newest first, and a
// nickname index. On top of it: every certificate lookup, and the parts of
// the permanent database that go through those lists (making a certificate
// permanent, deleting it, nicknames of permanent certificates).
//
// In-memory database (keys as in the file: the kind byte first):
//   1, certificate key  -> the CERTCertificate pointer (native size)
//   2, nickname and NUL -> the DER subject name
//   3, DER subject      -> the CERTSubjectList pointer
// A pointer value of another size is a damaged store (SECERR_BAD_DATABASE).
//
// Locks: lookups and releases hold the handle's monitor (the NoLocking forms
// are for callers already inside it); reference counts change under the
// reference-count lock. A lookup and the last release of the same record are
// therefore never interleaved: the record a lookup finds is still alive and
// gains its reference before any release can free it.
#ifndef SECURITY_LIB_CERT_CERT_STORE_H
#define SECURITY_LIB_CERT_CERT_STORE_H

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"

namespace ks::cert {
class Journal;
}

// One certificate of a subject list (copies of its key and key ID).
struct CERTSubjectNode {
  CERTSubjectNode* next;
  CERTSubjectNode* prev;
  SECItem certKey;
  SECItem keyID;
};

// The known certificates of one subject, newest first; lives in its own
// pool while it has nodes.
struct CERTSubjectList {
  PLArenaPool* arena;
  int ncerts;
  char* emailAddr;         // unset
  CERTSubjectNode* head;
  CERTSubjectNode* tail;
  DBSubjectEntry* entry;   // the permanent subject record, or null (owned)
};

// (certificate, argument) -> result; SEC_FAILURE stops a walk.
using CERTSubjectCertCallback = SECStatus (*)(CERTCertificate* cert, void* arg);

// ------------------------------------------------------------ the store
// A new reference to the record of an encoded certificate. Unless `isperm`,
// a record already in the store is returned (the nickname is then not
// used, and a new record gets none); a permanent one takes its subject's
// list without a node of its own. Null when the DER does not decode (the
// decoder's error, nothing entered) or the nickname names another subject.
CERTCertificate* NewTempCertificate(CERTCertDBHandle* handle, SECItem* derCert, char* nickname, PRBool isperm,
                                    PRBool copyDER, PRBool lockit);
CERTCertificate* CERT_NewTempCertificate(CERTCertDBHandle* handle, SECItem* derCert, char* nickname, PRBool isperm,
                                         PRBool copyDER);
// The record of a permanent certificate record (which it takes over, also
// on failure): permanent, the record attached, its trust in the record.
CERTCertificate* SEC_AddPermCertToTemp(CERTCertDBHandle* handle, DBCertEntry* entry);
// Takes the certificate out of the store (its subject list node, the list
// and its nickname entry when it was the last, its key entry).
SECStatus CERT_DeleteTempCertificate(CERTCertificate* cert);
// Drops one reference without entering the monitor (the caller holds it).
void CERT_DestroyCertificateNoLocking(CERTCertificate* cert);

// Lookups: a new reference, or null. A certificate key not in the store is
// read from the permanent file and entered.
CERTCertificate* CERT_FindCertByKey(CERTCertDBHandle* handle, SECItem* key);
CERTCertificate* CERT_FindCertByKeyNoLocking(CERTCertDBHandle* handle, SECItem* key);
CERTCertificate* CERT_FindCertByIssuerAndSN(CERTCertDBHandle* handle, CERTIssuerAndSN* issuerAndSN);
CERTCertificate* CERT_FindCertByDERCert(CERTCertDBHandle* handle, SECItem* derCert);
// The newest certificate of the subject.
CERTCertificate* CERT_FindCertByName(CERTCertDBHandle* handle, SECItem* name);
// The subject given as RFC 1485 text.
CERTCertificate* CERT_FindCertByNameString(CERTCertDBHandle* handle, char* nameStr);
// The oldest certificate of the subject with that key ID.
CERTCertificate* CERT_FindCertByKeyID(CERTCertDBHandle* handle, SECItem* name, SECItem* keyID);
// The newest certificate of the nickname's subject (the index, else the
// permanent nickname record).
CERTCertificate* CERT_FindCertByNickname(CERTCertDBHandle* handle, char* nickname);
// The certificate itself when its key usage holds every bit, else the
// newest certificate of its subject that does, else null.
CERTCertificate* CERT_FindCertByUsage(CERTCertificate* cert, unsigned int requiredUsage);
// The neighbours in the subject list (newer, older), or null.
CERTCertificate* CERT_NextSubjectCert(CERTCertificate* cert);
CERTCertificate* CERT_PrevSubjectCert(CERTCertificate* cert);
// Always 0.
int CERT_IsCertRevoked(CERTCertificate* cert);

// The nickname index: an absent nickname is entered; a present one must
// name the same subject (else -1).
SECStatus SEC_AddTempNickname(CERTCertDBHandle* handle, char* nickname, SECItem* subjectName);
SECStatus SEC_DeleteTempNickname(CERTCertDBHandle* handle, char* nickname);
// Calls cb for each certificate of the list (found by key, released after);
// the last result, 0 for an empty list; SEC_FAILURE stops.
SECStatus CERT_TraverseCertsForSubject(CERTCertDBHandle* handle, CERTSubjectList* subjectList,
                                       CERTSubjectCertCallback cb, void* cbarg);
// The number of certificates of the certificate's subject list (0: none).
int CERT_NumCertsForCertSubject(CERTCertificate* cert);

// ------------------------------------------------------------ permanent side
// Puts the certificate into its subject's permanent record (a new one when
// there is none) and refreshes the list's copy.
SECStatus AddPermSubjectNode(CERTCertificate* cert, char* nickname);
// Takes it out of the record; the last one takes the record and the S/MIME
// profile of its address with it.
SECStatus RemovePermSubjectNode(CERTCertificate* cert);
// Deletes the certificate's records (the nickname record only with the
// last certificate of the subject) and makes it temporary again.
SECStatus SEC_DeletePermCertificate(CERTCertificate* cert);
// Makes a certificate of the store permanent with the nickname (or its
// subject's) and trust, and indexes its nickname.
SECStatus CERT_AddTempCertToPerm(CERTCertificate* cert, char* nickname, CERTCertTrust* trust);
// Gives a nickname to a permanent certificate that has none: its subject's
// when it has one, else this one (subject, certificate and nickname
// records, and the index).
SECStatus CERT_AddPermNickname(CERTCertificate* cert, char* nickname);
// Renames a subject in its permanent records, as one step of the change
// of the write scope it runs in: its subject record, the record of each of
// its certificates and its nickname record (the old one deleted when it
// names this subject; a new one written) take `nickname`, or no nickname
// when it is null; each record is noted in `journal` first. The
// certificates stay. A nickname another subject holds is refused
// (SECERR_CERT_NICKNAME_COLLISION, nothing written); a subject without a
// record fails. The store's nickname index forgets the old name at once;
// the store's certificates of the subject keep it until
// CERT_FollowPermSubjectName, once the change is in the file.
SECStatus CERT_RenamePermSubject(CERTCertDBHandle* handle, const SECItem* derSubject, const char* nickname,
                                 ks::cert::Journal* journal);
// The store's certificates of the subject, its list and its nickname index
// take the name its permanent record holds now.
void CERT_FollowPermSubjectName(CERTCertDBHandle* handle, const SECItem* derSubject);
// Calls cb with each certificate of the subject's permanent record, in
// record order: the last result; -1 when there is no record.
SECStatus CERT_TraversePermCertsForSubject(CERTCertDBHandle* handle, SECItem* derSubject,
                                           CERTSubjectCertCallback cb, void* cbarg);
// The subject of the nickname record, else of the S/MIME record of that
// text; -1 when neither exists.
SECStatus CERT_TraversePermCertsForNickname(CERTCertDBHandle* handle, char* nickname, CERTSubjectCertCallback cb,
                                            void* cbarg);
// The nickname into the certificate's permanent record and onto the
// certificate; into the subject record (and its nickname record).
SECStatus AddNicknameToPermCert(CERTCertificate* cert, char* nickname);
SECStatus AddNicknameToSubject(CERTCertificate* cert, char* nickname);
// The address, lower-cased, into the certificate's subject record.
SECStatus UpdateSubjectWithEmailAddr(CERTCertificate* cert, char* emailAddr);

// ------------------------------------------------------------ S/MIME profiles
// Stores the S/MIME options of the certificate's e-mail address. Options
// and date are used only together. A dated profile replaces a stored one
// only when its date is later (an undated stored one counts as the
// earliest); an undated one replaces only an undated one, and only when
// this certificate is newer than the one registered for the address (none
// registered: -1). A certificate that another one displaces for the
// address only loses TRUST_VALID_PEER from its e-mail trust. -1 when the
// certificate has no address.
SECStatus CERT_SaveSMimeProfile(CERTCertificate* cert, SECItem* emailProfile, SECItem* profileTime);
// A heap copy (SECITEM_FreeItem) of the stored options of the
// certificate's address, or null.
SECItem* CERT_FindSMimeProfile(CERTCertificate* cert);
// The newest certificate of the subject registered for the (lower-cased)
// address, or null.
CERTCertificate* CERT_FindCertByEmailAddr(CERTCertDBHandle* handle, char* emailAddr);
// By nickname, else by e-mail address.
CERTCertificate* CERT_FindCertByNicknameOrEmailAddr(CERTCertDBHandle* handle, char* name);

// ------------------------------------------------------------ issuers
// The issuer's record (a new reference): by the authority key ID's key
// identifier among the issuer subject's certificates, else by its issuer
// directory name and serial number, else the newest certificate of the
// issuer name. Null with SECERR_UNKNOWN_ISSUER.
CERTCertificate* CERT_FindCertIssuer(CERTCertificate* cert);
// The first certificate up the chain (by issuer name) that is outside its
// validity period now; null when the chain ends (a missing issuer, a
// self-issued certificate, one met before, or 20 levels) first.
CERTCertificate* CERT_FindExpiredIssuer(CERTCertDBHandle* handle, CERTCertificate* cert);
// The extension of the certificate found under the issuer name; -1 when
// there is no such certificate or extension.
SECStatus CERT_FindIssuerCertExtension(CERTCertificate* cert, int tag, SECItem* value);
// A DSA or card key without parameters takes its issuer's (walking up to 20
// levels, brought up to date first). Other keys, and keys with parameters,
// succeed at once; a self-issued key without parameters, a missing issuer,
// an issuer of another key kind or a cycle fail.
SECStatus SECKEY_UpdateCertPQG(CERTCertificate* subject);

// Both databases in memory, for a process that keeps nothing.
SECStatus CERT_OpenVolatileCertDB(CERTCertDBHandle* handle);

#endif  // SECURITY_LIB_CERT_CERT_STORE_H
