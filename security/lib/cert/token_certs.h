// Certificates held on tokens, as certificate records: making a record from
// a token's certificate object (its nickname "token label:object label" and
// its trust), the per-slot certificate cache, the lookups by nickname, DER
// certificate, issuer and serial number and recipient list, the private keys
// of certificates, the import of a certificate next to its key, and the
// table of certificate operations the built-in token reaches certificate
// code through (installed by CERT_SetDefaultCertDB).
//
// Records made from token objects live in the default database's temporary
// store and carry their token slot (referenced) and object handle; a record
// cached by its own slot holds no slot reference, which breaks the
// slot-certificate reference cycle.
//
// Slots returned through out parameters are new references (PK11_FreeSlot);
// certificates are new references (CERT_DestroyCertificate); private keys
// are new records (SECKEY_DestroyPrivateKey).
#ifndef SECURITY_LIB_CERT_TOKEN_CERTS_H
#define SECURITY_LIB_CERT_TOKEN_CERTS_H

#include "security/lib/cert/certificate.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"

// One recipient of an enveloped message: the certificate its key was
// encrypted for, named by issuer and serial number.
struct SEC_PKCS7RecipientInfo {
  CERTIssuerAndSN* issuerAndSN;
};

// Labels and IDs longer than these are not taken from a token: such an
// object is passed over as damaged.
inline constexpr unsigned kTokenCertMaxLabel = 255;
inline constexpr unsigned kTokenCertMaxId = 128;

// ------------------------------------------------------------- the seam
// Installs (true) or removes the table of certificate operations of
// cert_ops.h. CERT_SetDefaultCertDB calls it.
void CERT_InstallTokenCertOps(bool install);

// ----------------------------------------------------------- key identity
// A new copy of the public value the certificate's key is indexed by (RSA
// modulus, DSA and DH public value), or null for other key types.
SECItem* PK11_GetPubIndexKeyID(CERTCertificate* cert);
// The CKA_ID of the certificate's key pair (SHA-1 of that value), or null.
SECItem* pk11_mkcertKeyID(CERTCertificate* cert);

// --------------------------------------------------- records from objects
// A new reference to the record of the slot's certificate object, or null
// (the value is no certificate; a label or ID that is damaged, or neither
// a label nor an ID: -8191). fallbackName replaces a missing label.
CERTCertificate* PK11_MakeCertFromHandle(PK11SlotInfo* slot, CK_OBJECT_HANDLE certID, const char* fallbackName);
// True when the token holds the key pair of the certificate object.
PRBool PK11_IsUserCert(PK11SlotInfo* slot, CERTCertificate* cert, CK_OBJECT_HANDLE certID);
// The certificate of a private key: its slot's certificate object with the
// key's CKA_ID, else the default database's certificate with its subject.
CERTCertificate* PK11_GetCertFromPrivateKey(SECKEYPrivateKey* privKey);

// --------------------------------------------------------------- lookups
// "token:label" on that token, else "label" on the internal key slot; the
// label is also tried with its terminating NUL. The handle, or 0.
CK_OBJECT_HANDLE PK11_FindObjectFromNickname(const char* nickname, PK11SlotInfo** slotp, CK_OBJECT_CLASS objclass,
                                             void* wincx);
CERTCertificate* PK11_FindCertFromNickname(const char* nickname, void* wincx);
CERTCertificate* PK11_FindCertFromDERCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx);
CERTCertificate* PK11_FindCertFromDERSubjectAndNickname(PK11SlotInfo* slot, CERTCertificate* cert,
                                                        const char* nickname, void* wincx);
CK_OBJECT_HANDLE PK11_FindCertInSlot(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx);
CERTCertificate* PK11_FindCertByIssuerAndSN(PK11SlotInfo** slotp, CERTIssuerAndSN* issuerSN, void* wincx);
// The certificate's object on its own token, else on every token; a record
// without a token slot is given the slot found.
CK_OBJECT_HANDLE PK11_FindObjectForCert(CERTCertificate* cert, void* wincx, PK11SlotInfo** slotp);

// ------------------------------------------------------------------- keys
SECKEYPrivateKey* PK11_FindPrivateKeyFromCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx);
SECKEYPrivateKey* PK11_FindKeyByAnyCert(CERTCertificate* cert, void* wincx);
SECKEYPrivateKey* PK11_FindKeyByDERCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx);
SECKEYPrivateKey* PK11_FindKeyByKeyID(PK11SlotInfo* slot, SECItem* keyID, void* wincx);
// The referenced slot holding the certificate's private key (its handle
// through keyPtr when given), or null.
PK11SlotInfo* PK11_KeyForCertExists(CERTCertificate* cert, CK_OBJECT_HANDLE* keyPtr, void* wincx);
// The first recipient (list null-terminated) whose user certificate a token
// holds: the certificate, with its slot, recipient and private key.
CERTCertificate* PK11_FindCertAndKeyByRecipientList(PK11SlotInfo** slotPtr, SEC_PKCS7RecipientInfo** array,
                                                    SEC_PKCS7RecipientInfo** rip, SECKEYPrivateKey** privKey,
                                                    void* wincx);
// Certificate objects with the certificate's subject on its token (0 when
// it is on none or on an internal slot).
int PK11_NumberCertsForCertSubject(CERTCertificate* cert);

// ------------------------------------------------------------- traversals
// Callbacks get (certificate, argument); the record is released after.
using PK11CertTraverseCallback = SECStatus (*)(CERTCertificate* cert, void* arg);
SECStatus PK11_TraverseCertsInSlot(PK11SlotInfo* slot, PK11CertTraverseCallback callback, void* arg);
SECStatus PK11_TraverseCertsForSubject(CERTCertificate* cert, PK11CertTraverseCallback callback, void* arg);
SECStatus PK11_TraverseCertsForSubjectInSlot(CERTCertificate* cert, PK11SlotInfo* slot,
                                             PK11CertTraverseCallback callback, void* arg);
SECStatus PK11_TraverseCertsForNicknameInSlot(SECItem* nickname, PK11SlotInfo* slot,
                                              PK11CertTraverseCallback callback, void* arg);
// Every present token that is not internal (logged in unless friendly; a
// failed login skips it): its cache is rebuilt and callback(cert, null,
// arg) called for each certificate. -1 when no token list can be made.
using PK11SlotCertCallback = SECStatus (*)(CERTCertificate* cert, SECItem* unused, void* arg);
SECStatus PK11_TraverseSlotCerts(PK11SlotCertCallback callback, void* arg, void* wincx);

// ----------------------------------------------------------------- import
// Stores the certificate on the slot beside its private-key object (label
// and subject set on the key): 0 / -1 (-8168 without a key identifier).
// includeTrust on the internal slot asks for trust by usage mask 7.
SECStatus PK11_ImportCert(PK11SlotInfo* slot, CERTCertificate* cert, CK_OBJECT_HANDLE key, const char* nickname,
                          PRBool includeTrust);
// The referenced slot the certificate was stored on beside its key, or
// null (-8168 when no token holds the key).
PK11SlotInfo* PK11_ImportCertForKey(CERTCertificate* cert, const char* nickname, void* wincx);
SECStatus PK11_ImportCertForKeyToSlot(PK11SlotInfo* slot, CERTCertificate* cert, const char* nickname,
                                      PRBool includeTrust, void* wincx);

// ------------------------------------------------------------------ cards
// True when the SSL trust word has TRUST_USER and the key algorithm is a
// card (MISSI) KEA-and-DSS one (tags 52, 54).
PRBool PK11_FortezzaHasKEA(CERTCertificate* cert);
// 119 (X9.57 DSA) for the card signature tags 52..55 and 121; others as
// they are.
SECOidTag PK11_FortezzaMapSig(SECOidTag algTag);
// The first user KEA certificate in the slot's certificate cache whose KEA
// parameters equal the certificate's (a new reference), or null.
CERTCertificate* pk11_GetKEAMate(PK11SlotInfo* slot, CERTCertificate* cert);
// Over the tokens doing CKM_KEA_KEY_DERIVE that log in and have a session,
// in list order: the first user KEA certificate with the certificate's KEA
// parameters (a new reference), or null.
CERTCertificate* PK11_FindBestKEAMatch(CERTCertificate* cert, void* wincx);
// The first user KEA certificate of slot1's cache (in order) with a mate in
// slot2's cache: new references to both, 0; none: -1 (the out
// certificates null). The caches of the KEA tokens are refreshed first.
SECStatus PK11_GetKEAMatchedCerts(PK11SlotInfo* slot1, PK11SlotInfo* slot2, CERTCertificate** cert1,
                                  CERTCertificate** cert2);

// ------------------------------------------------- keys of certificates
// The key database's key for the certificate's key (RSA modulus, DSA public
// value), decrypted through the password callback; null for other keys.
SECKEYLowPrivateKey* SECKEY_FindKeyByCert(KeyDbHandle* handle, CERTCertificate* cert, SECKEYGetPasswordKey f,
                                          void* arg);
// 0 when the key database holds the certificate's key, else -1 (-8174).
SECStatus SECKEY_KeyForCertExists(KeyDbHandle* handle, CERTCertificate* cert);
// 0 when the two certificates' KEA parameters are equal, nonzero when not,
// -1 when a key cannot be read. Card (KEA-and-DSS) domains compare by the
// numbers' values, whichever form of parameters each certificate uses.
int SECKEY_KEAParamCompare(CERTCertificate* cert1, CERTCertificate* cert2);
// The public key of a private key: from its certificate, else (RSA only)
// read from its object. Null when neither works.
SECKEYPublicKey* SECKEY_ConvertToPublicKey(SECKEYPrivateKey* privk);

// The certificate's private key as a PKCS #8 EncryptedPrivateKeyInfo under
// a password-based key of the PBE algorithm (random salt, the iteration
// count); the password item's bytes are used as given (BMPString form for
// the PKCS #12 algorithms). The password-based key is made on the private
// key's own slot. A new record in its own pool (free the pool), or null.
SECKEYEncryptedPrivateKeyInfo* PK11_ExportEncryptedPrivateKeyInfo(PK11SlotInfo* slot, SECOidTag algTag,
                                                                  SECItem* pwitem, CERTCertificate* cert,
                                                                  int iteration, void* wincx);

#endif  // SECURITY_LIB_CERT_TOKEN_CERTS_H
