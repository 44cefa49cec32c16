// The letter text of trust words: what administrators see in certificate
// listings and type when they edit trust, and the trust a permanent
// certificate's record carries.
//
// Each of the three words (SSL, e-mail, object signing) is written as its
// letters; the words are joined with commas. Letters:
//   p TRUST_VALID_PEER        P TRUST_TRUSTED_PEER (decodes to p as well)
//   w TRUST_SEND_WARNING      c TRUST_VALID_CA
//   C TRUST_TRUSTED_CA (decodes to c as well)
//   T TRUST_TRUSTED_CLIENT_CA (decodes to c as well)
//   u TRUST_USER              I TRUST_FLAG_I (encode only)
//   G TRUST_STEP_UP_CA (encode only)
// TRUST_BUILTIN_CA and TRUST_PROTECTED_OBJECT_SIGNING_CA have no letter.
#ifndef SECURITY_LIB_CERT_TRUST_H
#define SECURITY_LIB_CERT_TRUST_H

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/types.h"

// Decodes `text` into *trust. All three words start at 0; a comma moves to
// the next word (commas after the third stay on it); a letter above ORs its
// bits into the current word. Any other character (the encode-only letters
// included) fails with SECERR_INVALID_ARGS, leaving what was decoded so far.
// A null argument fails with SECERR_INVALID_ARGS; an empty text gives three
// zero words.
SECStatus CERT_DecodeTrustString(CERTCertTrust* trust, const char* text);

// "ssl,email,objectsigning" as letters in the fixed order c p C T P u w I G
// ("c" only when neither C nor T is set, "p" only without P); a new heap
// text the caller frees with PORT_Free, or null for a null trust or when
// memory runs out.
char* CERT_EncodeTrustString(const CERTCertTrust* trust);

// A copy of the certificate's trust taken under the trust lock; fails with
// SECERR_INVALID_ARGS when the certificate has no trust record (it is not
// permanent).
SECStatus CERT_GetCertTrust(CERTCertificate* cert, CERTCertTrust* trust);

// ------------------------------------------------------------ import by usage

// Saves an imported certificate with the trust its usage grants (the
// values of CERTCertUsage): usages 4 and 5 give e-mail trust (a non-CA
// needs an e-mail address and key encipherment), usage 7 valid-CA or
// valid-peer trust in the word of each type the certificate has; any other
// usage grants nothing, and nothing granted saves nothing. With `caOnly` a
// non-CA is passed over. A permanent certificate gets the bits ORed into its
// trust; a temporary one is made permanent under `nickname` (a CA without
// one gets a CA nickname). Passing over is success.
SECStatus CERT_SaveImportedCert(CERTCertificate* cert, int usage, PRBool caOnly, char* nickname);

// Enters `ncerts` DER certificates as temporary certificates (one that does
// not decode leaves a null slot). With `keep` each is then saved in order
// (CERT_SaveImportedCert; with more than one certificate the CAs get CA
// nicknames and the others `nickname`), after inheriting missing key
// parameters from its issuers. Every certificate is tried; when any could
// not be saved the call fails with the first failure's error. The array is
// handed over through `retCerts` (freed with CERT_DestroyCertArray) even
// then, or released when `retCerts` is null. Fails also when the array
// cannot be allocated (nothing handed over).
SECStatus CERT_ImportCerts(CERTCertDBHandle* handle, int usage, unsigned int ncerts, SECItem** derCerts,
                           CERTCertificate*** retCerts, PRBool keep, PRBool caOnly, char* nickname);

// Adds to a permanent certificate's trust what its usage grants on import
// (usages 4 and 5: e-mail valid peer for an e-mail certificate with key
// encipherment; usage 7: e-mail valid peer and user trust in the words of
// its end-entity types). A temporary certificate, or nothing to add, is
// left alone with success.
SECStatus CERT_ChangeCertTrustByUsage(CERTCertDBHandle* handle, CERTCertificate* cert, int usage);

// Releases each non-null certificate and frees the array.
void CERT_DestroyCertArray(CERTCertificate** certs, unsigned int ncerts);

// ------------------------------------------------------------ lists

// A list of certificates owning one reference each; the head and nodes live
// in `arena`.
struct CERTCertListNode {
  CERTCertListNode* next;
  CERTCertListNode* prev;
  CERTCertificate* cert;
};
struct CERTCertList {
  CERTCertListNode list;  // circular head: list.next is the first node
  PLArenaPool* arena;
  int count;
};
// An empty list or null.
CERTCertList* CERT_NewCertList();
// Appends; the list takes over the reference given (released on failure).
SECStatus CERT_AddCertToList(CERTCertList* list, CERTCertificate* cert);
// Releases every certificate and frees the pool.
void CERT_DestroyCertList(CERTCertList* list);

// Nickname selectors of CERT_GetCertNicknames.
inline constexpr int SEC_CERT_NICKNAMES_ALL = 1;     // valid peer or valid CA in any word
inline constexpr int SEC_CERT_NICKNAMES_USER = 2;    // user trust in any word
inline constexpr int SEC_CERT_NICKNAMES_SERVER = 3;  // valid peer in the SSL word
inline constexpr int SEC_CERT_NICKNAMES_CA = 4;      // valid CA in any word

// The nicknames of the selected permanent certificates, in the reverse of
// the order the database walk meets them (only certificates with a
// nickname). Everything lives in `arena`.
struct CERTCertNicknames {
  PLArenaPool* arena;
  void* head;           // unused
  int numnicknames;
  char** nicknames;
  int what;             // the selector
  int totallen;         // length of all nicknames, without their NULs
};

// Lists the nicknames the selector picks from the database (the tokens'
// certificates come with the token layer); null when the walk or memory
// fails. Freed with CERT_FreeNicknames.
CERTCertNicknames* CERT_GetCertNicknames(CERTCertDBHandle* handle, int what, void* wincx);
void CERT_FreeNicknames(CERTCertNicknames* nicknames);

// DER names of CAs a server accepts for client certificates; everything
// lives in `arena`.
struct CERTDistNames {
  PLArenaPool* arena;
  int nnames;
  SECItem* names;
  void* head;  // unused
};

// The DER subjects of every permanent certificate whose SSL word has both
// valid CA and trusted client CA, in the reverse of the order met; null on
// failure. Freed with CERT_FreeDistNames.
CERTDistNames* CERT_GetSSLCACerts(CERTCertDBHandle* handle);
void CERT_FreeDistNames(CERTDistNames* names);

// The DER subjects of the certificates named (nicknames or e-mail
// addresses), in order; null when any is not found or memory runs out.
CERTDistNames* CERT_DistNamesFromNicknames(CERTCertDBHandle* handle, char** nicknames, int nnames);

// The user's own certificates (user trust) a server asking for `caNames`
// (subject texts of CAs; none accepts every issuer) will take, each with a
// reference of its own: a subject's certificates are tried newest first and
// the first one outside its validity now ends that subject (an expired
// newest version is never offered in place of an older one); a certificate
// must share a bit with `keyUsage` (0: 0xFE) and with `certType` (0: 0xF0)
// and have an issuer within 20 levels named in `caNames`. Null when there
// is none.
CERTCertList* CERT_MatchUserCert(CERTCertDBHandle* handle, unsigned int keyUsage, unsigned int certType, int nCANames,
                                 char** caNames, void* wincx);

#endif  // SECURITY_LIB_CERT_TRUST_H
