// Templates of certificates, revocation lists and PKCS #8 keys, used by the
// tests to run real structures through the decoder and the encoder.
#ifndef SECURITY_LIB_UTIL_ASN1_TEST_TEMPLATES_H
#define SECURITY_LIB_UTIL_ASN1_TEST_TEMPLATES_H

#include <cstddef>

#include "security/lib/util/asn1.h"

namespace ks::sec::testing {

struct AlgId {
  SECItem algorithm;
  SECItem parameters;
};

inline const SEC_ASN1Template kAlgIdTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(AlgId)},
    {ASN1T_OBJECT_ID, offsetof(AlgId, algorithm)},
    {ASN1T_OPTIONAL | ASN1T_ANY, offsetof(AlgId, parameters)},
    {0}};

struct Ava {
  SECItem type;
  SECItem value;
};
struct Rdn {
  Ava** avas;
};
struct Name {
  Rdn** rdns;
};

inline const SEC_ASN1Template kAvaTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Ava)},
    {ASN1T_OBJECT_ID, offsetof(Ava, type)},
    {ASN1T_ANY, offsetof(Ava, value)},
    {0}};
inline const SEC_ASN1Template kRdnTemplate[] = {{ASN1T_SET_OF, offsetof(Rdn, avas), kAvaTemplate, sizeof(Rdn)}};
inline const SEC_ASN1Template kNameTemplate[] = {{ASN1T_SEQUENCE_OF, offsetof(Name, rdns), kRdnTemplate, sizeof(Name)}};

struct Extension {
  SECItem id;
  SECItem critical;
  SECItem value;
};
inline const SEC_ASN1Template kExtensionTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Extension)},
    {ASN1T_OBJECT_ID, offsetof(Extension, id)},
    {ASN1T_OPTIONAL | ASN1T_BOOLEAN, offsetof(Extension, critical)},
    {ASN1T_OCTET_STRING, offsetof(Extension, value)},
    {0}};
inline const SEC_ASN1Template kSequenceOfExtensionTemplate[] = {{ASN1T_SEQUENCE_OF, 0, kExtensionTemplate, 0}};

struct Validity {
  SECItem notBefore;
  SECItem notAfter;
};
inline const SEC_ASN1Template kValidityTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Validity)},
    {ASN1T_ANY, offsetof(Validity, notBefore)},
    {ASN1T_ANY, offsetof(Validity, notAfter)},
    {0}};

struct PublicKeyInfo {
  AlgId algorithm;
  SECItem key;
};
inline const SEC_ASN1Template kPublicKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(PublicKeyInfo)},
    {ASN1T_INLINE, offsetof(PublicKeyInfo, algorithm), kAlgIdTemplate},
    {ASN1T_BIT_STRING, offsetof(PublicKeyInfo, key)},
    {0}};

struct TbsCertificate {
  SECItem version;
  SECItem serial;
  AlgId signature;
  SECItem derIssuer;
  Name issuer;
  Validity validity;
  SECItem derSubject;
  Name subject;
  PublicKeyInfo* publicKey;
  SECItem issuerUniqueId;
  SECItem subjectUniqueId;
  Extension** extensions;
};

inline const SEC_ASN1Template kTbsCertificateTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(TbsCertificate)},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0,
     offsetof(TbsCertificate, version), SEC_IntegerTemplate},
    {ASN1T_INTEGER, offsetof(TbsCertificate, serial)},
    {ASN1T_INLINE, offsetof(TbsCertificate, signature), kAlgIdTemplate},
    {ASN1T_SAVE, offsetof(TbsCertificate, derIssuer)},
    {ASN1T_INLINE, offsetof(TbsCertificate, issuer), kNameTemplate},
    {ASN1T_INLINE, offsetof(TbsCertificate, validity), kValidityTemplate},
    {ASN1T_SAVE, offsetof(TbsCertificate, derSubject)},
    {ASN1T_INLINE, offsetof(TbsCertificate, subject), kNameTemplate},
    {ASN1T_POINTER, offsetof(TbsCertificate, publicKey), kPublicKeyInfoTemplate},
    {ASN1T_OPTIONAL | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(TbsCertificate, issuerUniqueId), SEC_BitStringTemplate},
    {ASN1T_OPTIONAL | ASN1T_CONTEXT_SPECIFIC | 2, offsetof(TbsCertificate, subjectUniqueId), SEC_BitStringTemplate},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 3,
     offsetof(TbsCertificate, extensions), kSequenceOfExtensionTemplate},
    {0}};

struct Certificate {
  SECItem derTbs;
  TbsCertificate tbs;
  AlgId signatureAlgorithm;
  SECItem signature;
};

inline const SEC_ASN1Template kCertificateTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Certificate)},
    {ASN1T_SAVE, offsetof(Certificate, derTbs)},
    {ASN1T_INLINE, offsetof(Certificate, tbs), kTbsCertificateTemplate},
    {ASN1T_INLINE, offsetof(Certificate, signatureAlgorithm), kAlgIdTemplate},
    {ASN1T_BIT_STRING, offsetof(Certificate, signature)},
    {0}};

// Revocation lists. A time is a UTCTime or a GeneralizedTime. thisUpdate is
// always present, so it is kept whole (tag included) as an ANY: two optional
// rows for it would let a GeneralizedTime nextUpdate that follows a UTCTime
// thisUpdate land in the second one. The optional nextUpdate is the
// choice written as two optional rows, at most one of which matches.
struct RevokedEntry {
  SECItem serial;
  SECItem date;
  Extension** extensions;
};
inline const SEC_ASN1Template kRevokedEntryTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(RevokedEntry)},
    {ASN1T_INTEGER, offsetof(RevokedEntry, serial)},
    {ASN1T_ANY, offsetof(RevokedEntry, date)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(RevokedEntry, extensions), kExtensionTemplate},
    {0}};

struct TbsCrl {
  SECItem version;
  AlgId signature;
  Name issuer;
  SECItem thisUpdate;  // whole encoding of the Time
  SECItem nextUpdateUtc;
  SECItem nextUpdateGeneralized;
  RevokedEntry** entries;
  Extension** extensions;
};
inline const SEC_ASN1Template kTbsCrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(TbsCrl)},
    {ASN1T_OPTIONAL | ASN1T_INTEGER, offsetof(TbsCrl, version)},
    {ASN1T_INLINE, offsetof(TbsCrl, signature), kAlgIdTemplate},
    {ASN1T_INLINE, offsetof(TbsCrl, issuer), kNameTemplate},
    {ASN1T_ANY, offsetof(TbsCrl, thisUpdate)},
    {ASN1T_OPTIONAL | ASN1T_UTC_TIME, offsetof(TbsCrl, nextUpdateUtc)},
    {ASN1T_OPTIONAL | ASN1T_GENERALIZED_TIME, offsetof(TbsCrl, nextUpdateGeneralized)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(TbsCrl, entries), kRevokedEntryTemplate},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(TbsCrl, extensions),
     kSequenceOfExtensionTemplate},
    {0}};

struct Crl {
  SECItem derTbs;
  TbsCrl tbs;
  AlgId signatureAlgorithm;
  SECItem signature;
};
inline const SEC_ASN1Template kCrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Crl)},
    {ASN1T_SAVE, offsetof(Crl, derTbs)},
    {ASN1T_INLINE, offsetof(Crl, tbs), kTbsCrlTemplate},
    {ASN1T_INLINE, offsetof(Crl, signatureAlgorithm), kAlgIdTemplate},
    {ASN1T_BIT_STRING, offsetof(Crl, signature)},
    {0}};

// PKCS #8.
struct Attribute {
  SECItem type;
  SECItem** values;
};
inline const SEC_ASN1Template kAttributeTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Attribute)},
    {ASN1T_OBJECT_ID, offsetof(Attribute, type)},
    {ASN1T_SET_OF, offsetof(Attribute, values), SEC_AnyTemplate},
    {0}};

inline const SEC_ASN1Template kSetOfAttributeTemplate[] = {{ASN1T_SET_OF, 0, kAttributeTemplate, 0}};

struct PrivateKeyInfo {
  SECItem version;
  AlgId algorithm;
  SECItem privateKey;
  Attribute** attributes;
};
inline const SEC_ASN1Template kPrivateKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(PrivateKeyInfo)},
    {ASN1T_INTEGER, offsetof(PrivateKeyInfo, version)},
    {ASN1T_INLINE, offsetof(PrivateKeyInfo, algorithm), kAlgIdTemplate},
    {ASN1T_OCTET_STRING, offsetof(PrivateKeyInfo, privateKey)},
    {ASN1T_OPTIONAL | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(PrivateKeyInfo, attributes),
     kSetOfAttributeTemplate},
    {0}};

struct EncryptedPrivateKeyInfo {
  AlgId algorithm;
  SECItem data;
};
inline const SEC_ASN1Template kEncryptedPrivateKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(EncryptedPrivateKeyInfo)},
    {ASN1T_INLINE, offsetof(EncryptedPrivateKeyInfo, algorithm), kAlgIdTemplate},
    {ASN1T_OCTET_STRING, offsetof(EncryptedPrivateKeyInfo, data)},
    {0}};

}  // namespace ks::sec::testing

#endif  // SECURITY_LIB_UTIL_ASN1_TEST_TEMPLATES_H
