// Key records of the security library: the public and private key records
// the rest of the library passes around, the subject public key info of
// certificates, the PKCS #8 private-key records, the DER forms of keys and
// their parameters, the extraction of a public key from a subject public key
// info for every key type the library knows, and the release, copy and
// conversion of the low-level records of security/lib/crypto/lowkey.h.
//
// Nothing here calls a token: records bound to a slot are made, copied and
// destroyed by the PKCS #11 client layer, which owns the slot references.
//
// Ownership: a key record lives in a pool of its own (2048-byte chunks) that
// holds the record and every value it points to; a parameter record embedded
// in a key record has the key's pool as its arena and is never released on
// its own. Constructors return null with the thread's error code set
// (SECERR_NO_MEMORY when memory runs out, the decoder's SECERR_BAD_DER for
// malformed DER) and release their pool once. Destroy functions accept null;
// those that held private key material zero it before release.
#ifndef SECURITY_LIB_KEY_KEY_RECORDS_H
#define SECURITY_LIB_KEY_KEY_RECORDS_H

#include <cstdint>

#include "platform/runtime/types.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/types.h"

// A slot of the PKCS #11 client layer (defined there).
struct PK11SlotInfo;

// KEA domain parameters: the hash that names them.
struct SECKEYKEAParams {
  PLArenaPool* arena;  // the key's pool inside a key record
  SECItem hash;
};

// Two sets of PQG parameters in one DER form: the first for KEA, the second
// for DSS.
struct SECKEYPQGDualParams {
  SECKEYPQGParams keaParams;
  SECKEYPQGParams dssParams;
};

struct SECKEYRSAPublicKey {
  SECItem modulus;
  SECItem publicExponent;
};

struct SECKEYDSAPublicKey {
  SECKEYPQGParams params;
  SECItem publicValue;  // y
};

struct SECKEYDHPublicKey {
  SECKEYDHParams params;
  SECItem publicValue;  // y
};

struct SECKEYKEAPublicKey {
  SECKEYKEAParams params;
  SECItem publicValue;
};

// A card key pair in the MISSI form: one KEA key and one DSS key (the same
// key when the certificate carries only the KEA part).
struct SECKEYFortezzaPublicKey {
  int32_t keaVersion;
  int32_t dssVersion;
  unsigned char kmid[8];   // key material identifier
  SECItem clearance;       // first KEA field
  SECItem keaPrivilege;    // second KEA field
  SECItem dssPrivilege;    // DSS field
  SECItem keaKey;
  SECItem dssKey;
  SECKEYPQGParams params;     // of the DSS key
  SECKEYPQGParams keaParams;  // of the KEA key
};

// A public key, free-standing (slot null, handle 0) or bound to an object
// on a token.
struct SECKEYPublicKey {
  PLArenaPool* arena;          // its own pool
  KeyType keyType;             // selects the member of u
  PK11SlotInfo* pkcs11Slot;    // referenced slot holding the key as an object, or null
  CK_OBJECT_HANDLE pkcs11ID;   // object handle on that slot; 0 when not bound
  union {
    SECKEYRSAPublicKey rsa;
    SECKEYDSAPublicKey dsa;
    SECKEYDHPublicKey dh;
    SECKEYKEAPublicKey kea;
    SECKEYFortezzaPublicKey fortezza;
  } u;
};

// A handle to a private key object on a token.
struct SECKEYPrivateKey {
  PLArenaPool* arena;          // its own pool
  KeyType keyType;
  PK11SlotInfo* pkcs11Slot;    // referenced slot
  CK_OBJECT_HANDLE pkcs11ID;   // object handle on that slot
  PRBool pkcs11IsTemp;         // a session object destroyed with the record
  void* wincx;                 // PIN argument handed to the password callback
};

// SubjectPublicKeyInfo.
struct CERTSubjectPublicKeyInfo {
  PLArenaPool* arena;          // own pool, or null when embedded in a certificate record
  SECAlgorithmID algorithm;
  SECItem subjectPublicKey;    // BIT STRING: len counts bits
};

// A PKCS #8 attribute: its type and values (each the DER of one value).
struct SECKEYAttribute {
  SECItem attrType;
  SECItem** attrValue;         // null-terminated
};

// PKCS #8 PrivateKeyInfo.
struct SECKEYPrivateKeyInfo {
  PLArenaPool* arena;          // pool of the values, or null (heap values)
  SECItem version;
  SECAlgorithmID algorithm;
  SECItem privateKey;          // the DER private key of the algorithm
  SECKEYAttribute** attributes;  // null-terminated, or null when absent
};

// PKCS #8 EncryptedPrivateKeyInfo.
struct SECKEYEncryptedPrivateKeyInfo {
  PLArenaPool* arena;
  SECAlgorithmID algorithm;    // the password-based encryption
  SECItem encryptedData;
};

// A signed public key and challenge: the subject public key info (kept
// whole) and the challenge text.
struct CERTPublicKeyAndChallenge {
  SECItem spki;
  SECItem challenge;
};

// ---------------------------------------------------------------- DER forms
// SEQUENCE { AlgorithmIdentifier, BIT STRING } over CERTSubjectPublicKeyInfo.
extern const SEC_ASN1Template CERT_SubjectPublicKeyInfoTemplate[];
// Over SECKEYPublicKey: SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
extern const SEC_ASN1Template SECKEY_RSAPublicKeyTemplate[];
// Over SECKEYPublicKey: the public value as an INTEGER.
extern const SEC_ASN1Template SECKEY_DSAPublicKeyTemplate[];
extern const SEC_ASN1Template SECKEY_DHPublicKeyTemplate[];
extern const SEC_ASN1Template SECKEY_KEAPublicKeyTemplate[];
// Over SECKEYPQGParams: SEQUENCE { p INTEGER, q INTEGER, g INTEGER }.
extern const SEC_ASN1Template SECKEY_PQGParamsTemplate[];
// Over SECKEYDHParams: SEQUENCE { prime INTEGER, base INTEGER, ... }; the
// further elements of the X9.42 form (q, j, validation parameters) are
// skipped.
extern const SEC_ASN1Template SECKEY_DHParamKeyTemplate[];
// Over SECKEYKEAParams: OCTET STRING (the parameter hash).
extern const SEC_ASN1Template SECKEY_KEAParamsTemplate[];
// Over SECKEYPQGParams: SEQUENCE { p, q, g OCTET STRING }.
extern const SEC_ASN1Template SECKEY_FortezzaParameterTemplate[];
// Over SECKEYPQGDualParams: SEQUENCE { FortezzaParameter (KEA),
// FortezzaParameter (DSS) }.
extern const SEC_ASN1Template SECKEY_FortezzaDiffParameterTemplate[];
// Over SECKEYPQGParams: [1] EXPLICIT FortezzaParameter.
extern const SEC_ASN1Template SECKEY_FortezzaPreParamTemplate[];
// Over SECKEYPQGDualParams: [0] EXPLICIT FortezzaDiffParameter.
extern const SEC_ASN1Template SECKEY_FortezzaAltPreParamTemplate[];
// Over SECKEYAttribute: SEQUENCE { OBJECT IDENTIFIER, SET OF ANY }.
extern const SEC_ASN1Template SECKEY_AttributeTemplate[];
// Over SECKEYPrivateKeyInfo: SEQUENCE { version INTEGER,
// AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] IMPLICIT
// SET OF Attribute OPTIONAL }.
extern const SEC_ASN1Template SECKEY_PrivateKeyInfoTemplate[];
extern const SEC_ASN1Template SECKEY_PointerToPrivateKeyInfoTemplate[];
// Over SECKEYEncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier,
// encryptedData OCTET STRING }.
extern const SEC_ASN1Template SECKEY_EncryptedPrivateKeyInfoTemplate[];
extern const SEC_ASN1Template SECKEY_PointerToEncryptedPrivateKeyInfoTemplate[];
// Over SECKEYLowPrivateKey: the PKCS #1 RSAPrivateKey SEQUENCE (version,
// modulus, publicExponent, privateExponent, prime1, prime2, exponent1,
// exponent2, coefficient).
extern const SEC_ASN1Template SECKEY_RSAPrivateKeyTemplate[];
// Over SECKEYLowPrivateKey: SEQUENCE { publicValue INTEGER, privateValue
// INTEGER } (the key database form).
extern const SEC_ASN1Template SECKEY_DSAPrivateKeyTemplate[];
// Over SECKEYLowPrivateKey: INTEGER privateValue (the wrapping and PKCS #8
// form).
extern const SEC_ASN1Template SECKEY_DSAPrivateKeyExportTemplate[];
// Over CERTPublicKeyAndChallenge: SEQUENCE { ANY, IA5String }.
extern const SEC_ASN1Template CERT_PublicKeyAndChallengeTemplate[];

// ------------------------------------------------ extraction and parameters
// A new free-standing public key from a subject public key info, by its
// algorithm tag: 16 and 92 RSA; 52-55 Fortezza (the MISSI key blob and its
// parameters); 56 KEA (public value an INTEGER) and 57 KEA (the key bytes
// as they stand), both with the parameter hash; 119 DSA; 155
// Diffie-Hellman. Null on an unknown tag (SECERR_BAD_KEY) or a decoding
// failure (SECERR_BAD_DER).
SECKEYPublicKey* seckey_ExtractPublicKey(const CERTSubjectPublicKeyInfo* spki);

// DSA parameters into key->u.dsa.params (values from the pool), by the
// first byte of the parameters: A1 [1] EXPLICIT FortezzaParameter, A0 [0]
// EXPLICIT FortezzaDiffParameter (its DSS set), else Dss-Parms. Missing or
// empty parameters: -1 (SECERR_BAD_KEY).
SECStatus SECKEY_DSADecodePQG(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* params);
// The same three forms into both parameter sets of a Fortezza key: the
// plain and [1] forms give the same p, q, g to both, the [0] form its first
// set to the KEA parameters and its second to the DSS parameters. Missing
// or empty parameters leave both sets empty and succeed (a card certificate
// may inherit them from its issuer).
SECStatus SECKEY_FortezzaDecodePQGtoOld(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* params);
// A MISSI key blob and its parameters into a Fortezza key.
SECStatus SECKEY_FortezzaDecodeCertKey(PLArenaPool* arena, SECKEYPublicKey* pubk, const SECItem* rawkey,
                                       const SECItem* params);

// The key type of a subject public key info's algorithm: 16, 92 RSA; 52-55
// Fortezza; 56, 57 KEA; 119 DSA; others nullKey.
KeyType CERT_GetCertKeyType(const CERTSubjectPublicKeyInfo* spki);

// Strength in bytes: the RSA modulus, the DSA or DH public value (one
// leading zero byte not counted), the larger of a Fortezza key's KEA and DSS
// keys; 0 for other types and for null.
unsigned SECKEY_PublicKeyStrength(const SECKEYPublicKey* pubk);

// Copies a KEA key's parameter hash into params (from params->arena, or the
// heap without one). Other key types, Fortezza included, have no hash: -1
// (SECERR_INVALID_KEY).
SECStatus SECKEY_KEASetParams(SECKEYKEAParams* params, const SECKEYPublicKey* pubk);

// A deep copy of every field of the key's type in a new pool, not bound to a
// slot. Type 0 gives an empty record; an unknown type null (SECERR_BAD_KEY).
SECKEYPublicKey* SECKEY_CopyPublicKey(const SECKEYPublicKey* pubk);

// ------------------------------------------------ subject public key info
// A new record (own pool) for an RSA key (tag 16, NULL parameters, the bit
// string the DER RSAPublicKey) or a DSA key (tag 119, Dss-Parms, the bit
// string the DER INTEGER y); other types null (SECERR_INVALID_KEY).
CERTSubjectPublicKeyInfo* SECKEY_CreateSubjectPublicKeyInfo(const SECKEYPublicKey* pubk);
// Frees the record's pool; null, or a record without pool, is accepted.
void SECKEY_DestroySubjectPublicKeyInfo(CERTSubjectPublicKeyInfo* spki);
// Algorithm identifier and bit string (the (bits + 7) / 8 bytes it holds)
// into `to`, values from the pool.
SECStatus SECKEY_CopySubjectPublicKeyInfo(PLArenaPool* arena, CERTSubjectPublicKeyInfo* to,
                                          const CERTSubjectPublicKeyInfo* from);
// A new record (own pool) from DER, or from its base64 text.
CERTSubjectPublicKeyInfo* SECKEY_DecodeDERSubjectPublicKeyInfo(const SECItem* spkider);
CERTSubjectPublicKeyInfo* SECKEY_ConvertAndDecodeSubjectPublicKeyInfo(const char* spkistr);
// A new RSA public key from a DER RSAPublicKey, or from its base64 text.
SECKEYPublicKey* SECKEY_DecodeDERPublicKey(const SECItem* pubkder);
SECKEYPublicKey* SECKEY_ConvertAndDecodePublicKey(const char* pubkstr);

// ------------------------------------------------------ PKCS #8 records
// Zero the private key bytes (encrypted data) and the record. A record with
// a pool: the pool is zeroed and freed when freeit is set, else the record
// keeps its pool pointer. A record without pool: its heap values are zeroed
// and freed, and the record itself when freeit is set.
void SECKEY_DestroyPrivateKeyInfo(SECKEYPrivateKeyInfo* pvk, PRBool freeit);
void SECKEY_DestroyEncryptedPrivateKeyInfo(SECKEYEncryptedPrivateKeyInfo* epki, PRBool freeit);
// Version, algorithm, private key and attributes into `to` (values from the
// pool, or the heap without one). Null records: -1 (SECERR_INVALID_ARGS).
SECStatus SECKEY_CopyPrivateKeyInfo(PLArenaPool* poolp, SECKEYPrivateKeyInfo* to, const SECKEYPrivateKeyInfo* from);
// Algorithm and encrypted data into `to`.
SECStatus SECKEY_CopyEncryptedPrivateKeyInfo(PLArenaPool* poolp, SECKEYEncryptedPrivateKeyInfo* to,
                                             const SECKEYEncryptedPrivateKeyInfo* from);

// ---------------------------------------------------- low-level records
// Release a record's pool (a private one zeroed first); null, or a record
// without pool, is accepted.
void SECKEY_LowDestroyPrivateKey(SECKEYLowPrivateKey* privk);
void SECKEY_LowDestroyPublicKey(SECKEYLowPublicKey* pubk);
// RSA modulus length in bytes (one leading zero byte not counted); 0 for
// other types.
unsigned SECKEY_LowPublicModulusLen(const SECKEYLowPublicKey* pubk);
unsigned SECKEY_LowPrivateModulusLen(const SECKEYLowPrivateKey* privk);
// The public half in a new pool: RSA (and type 0) modulus and exponent, DSA
// p, q, g and y; other types null (SECERR_INVALID_KEY).
SECKEYLowPublicKey* SECKEY_LowConvertToPublicKey(const SECKEYLowPrivateKey* privk);
// A copy in a new pool: RSA all nine values, DSA y, x, p, q, g (the
// embedded parameters' arena the new pool), Fortezza the token data; other
// types null (SECERR_INVALID_KEY).
SECKEYLowPrivateKey* SECKEY_CopyLowPrivateKey(const SECKEYLowPrivateKey* privk);

#endif  // SECURITY_LIB_KEY_KEY_RECORDS_H
