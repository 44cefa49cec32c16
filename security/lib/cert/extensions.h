// X.509 v3 extensions of certificates and revocation lists: finding them in
// a decoded record, the codecs of the values the library understands, the
// extension builder, and the values derived from extensions (comment text,
// export approval, key-usage enforcement, URLs).
//
// Every value a finder returns through an out item is a heap copy the
// caller frees (SECITEM_FreeItem(item, PR_FALSE) or PORT_Free of the text).
// Errors: SECERR_EXTENSION_NOT_FOUND when absent, SECERR_EXTENSION_VALUE_INVALID
// for a value the codec refuses, SECERR_BAD_DER for a damaged encoding,
// SECERR_CERT_USAGES_INVALID for a critical key usage without the bits
// asked for, SECERR_NO_MEMORY. Decoders never read outside the value.
#ifndef SECURITY_LIB_CERT_EXTENSIONS_H
#define SECURITY_LIB_CERT_EXTENSIONS_H

#include <cstdint>

#include "security/lib/cert/certificate.h"
#include "security/lib/cert/genname.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

struct CERTAuthKeyID {
  SECItem keyID;                       // [0] key identifier; empty when absent
  CERTGeneralName* authCertIssuer;     // [1] issuer names as a list, or null
  SECItem authCertSerialNumber;        // [2] serial number content; empty when absent
  SECItem** DERAuthCertIssuer;         // the encoded issuer names (null-terminated), or null
};

struct CERTBasicConstraints {
  int32_t isCA;               // non-zero: a CA
  int32_t pathLenConstraint;  // CERT_UNLIMITED_PATH_CONSTRAINT when none
};
inline constexpr int32_t CERT_UNLIMITED_PATH_CONSTRAINT = -2;

enum DistributionPointTypes : int32_t {
  generalName = 1,  // full name
  relativeDistinguishedName = 2,
};

struct CRLDistributionPoint {
  int32_t distPointType;            // 0 none, else DistributionPointTypes
  union {
    CERTGeneralName* fullName;      // a list
    CERTRDN relativeName;
  } distPoint;
  SECItem reasons;                  // bytes of the reasons bit string
  CERTGeneralName* crlIssuer;       // a list, or null
  SECItem derDistPoint;             // [0] EXPLICIT element as encoded (ANY)
  SECItem** derCrlIssuer;           // encoded CRL issuer names, or null
  SECItem bitsmap;                  // reasons as encoded: len counts bits
  SECItem** derFullName;            // the encoded full names (codec scratch)
};

struct CERTCrlDistributionPoints {
  CRLDistributionPoint** distPoints;  // null-terminated
};

struct CERTPrivKeyUsagePeriod {
  SECItem notBefore;  // GeneralizedTime text; empty when absent
  SECItem notAfter;
  PLArenaPool* arena;
};

struct CERTPolicyQualifier {
  SECOidTag oid;          // tag of qualifierID, filled after decoding
  SECItem qualifierID;
  SECItem qualifierValue; // the value's whole encoding
};

struct CERTPolicyInfo {
  SECOidTag oid;          // tag of policyID, filled after decoding
  SECItem policyID;
  CERTPolicyQualifier** policyQualifiers;  // null-terminated, or null
};

struct CERTCertificatePolicies {
  PLArenaPool* arena;
  CERTPolicyInfo** policyInfos;  // null-terminated
};

struct CERTNoticeReference {
  SECItem organization;     // IA5String content
  SECItem** noticeNumbers;  // INTEGER contents, null-terminated
};

struct CERTUserNotice {
  PLArenaPool* arena;
  CERTNoticeReference noticeReference;  // empty when absent
  SECItem derNoticeReference;           // scratch of the codec
  SECItem displayText;                  // whole encoding (tag, length, content); empty when absent
};

struct CERTOidSequence {
  PLArenaPool* arena;
  SECItem** oids;  // OID contents, null-terminated
};

// ------------------------------------------------------------- templates
extern const SEC_ASN1Template CERTAuthKeyIDTemplate[];
// Over a record of two items (the BOOLEAN and INTEGER contents), the form
// the basic-constraints codec encodes and decodes.
extern const SEC_ASN1Template CERTBasicConstraintsTemplate[];
extern const SEC_ASN1Template CERTCRLDistributionPointsTemplate[];
extern const SEC_ASN1Template CRLDistributionPointTemplate[];
extern const SEC_ASN1Template FullNameTemplate[];
extern const SEC_ASN1Template RelativeNameTemplate[];
extern const SEC_ASN1Template CERTPrivateKeyUsagePeriodTemplate[];
extern const SEC_ASN1Template CERT_CertificatePoliciesTemplate[];
extern const SEC_ASN1Template CERT_PolicyInfoTemplate[];
extern const SEC_ASN1Template CERT_PolicyQualifierTemplate[];
extern const SEC_ASN1Template CERT_UserNoticeTemplate[];
extern const SEC_ASN1Template CERT_NoticeReferenceTemplate[];
extern const SEC_ASN1Template CERT_OidSeqTemplate[];
extern const SEC_ASN1Template CERTAltNameTemplate[];

// ------------------------------------------------------------- finding
SECStatus cert_FindExtensionByOID(CERTCertExtension** extensions, const SECItem* oid, SECItem* value);
SECStatus cert_FindExtension(CERTCertExtension** extensions, int tag, SECItem* value);
SECStatus CERT_FindCertExtension(const CERTCertificate* cert, int tag, SECItem* value);
SECStatus CERT_FindCertExtensionByOID(const CERTCertificate* cert, const SECItem* oid, SECItem* value);
// *isCritical gets the flag; a missing critical field reads as not critical.
SECStatus CERT_GetExtenCriticality(CERTCertExtension** extensions, int tag, PRBool* isCritical);
// The value as a BIT STRING: heap bytes, len counting bits.
SECStatus CERT_FindBitStringExtension(CERTCertExtension** extensions, int tag, SECItem* retItem);
SECStatus CERT_FindKSCertTypeExtension(const CERTCertificate* cert, SECItem* retItem);
SECStatus CERT_FindKeyUsageExtension(const CERTCertificate* cert, SECItem* retItem);
// The value as IA5String, as a NUL-terminated heap text; null when absent,
// not an IA5String or holding a NUL byte.
char* CERT_FindKSStringExtension(const CERTCertificate* cert, int tag);
SECStatus CERT_FindSubjectKeyIDExten(const CERTCertificate* cert, SECItem* retItem);
SECStatus CERT_FindBasicConstraintExten(const CERTCertificate* cert, CERTBasicConstraints* value);
// Decoded into the certificate's pool, or null.
CERTAuthKeyID* CERT_FindAuthKeyIDExten(CERTCertificate* cert);
CERTCrlDistributionPoints* CERT_FindCRLDistributionPoints(CERTCertificate* cert);
// The URL of extension `tag`, else (issuerTag not 0) of extension
// `issuerTag` of the certificate found under the issuer name, prefixed with
// the base URL (tag 62) of the certificate it came from unless it holds a
// colon; heap text or null.
char* CERT_FindCertURLExtension(const CERTCertificate* cert, int tag, int issuerTag);
// Passes unless a critical key usage shares no bit with requiredUsage.
SECStatus CERT_CheckCertUsage(const CERTCertificate* cert, unsigned char requiredUsage);
PRBool cert_HasCriticalExtension(CERTCertExtension** extensions);
PRBool cert_HasUnknownCriticalExten(CERTCertExtension** extensions);

// ------------------------------------------------------------- codecs
SECStatus CERT_EncodeAuthKeyID(PLArenaPool* arena, CERTAuthKeyID* value, SECItem* encodedValue);
CERTAuthKeyID* CERT_DecodeAuthKeyID(PLArenaPool* arena, const SECItem* encodedValue);
SECStatus CERT_EncodeBasicConstraintValue(PLArenaPool* arena, const CERTBasicConstraints* value, SECItem* encodedValue);
SECStatus CERT_DecodeBasicConstraintValue(CERTBasicConstraints* value, const SECItem* encodedValue);
SECStatus CERT_EncodeCRLDistributionPoints(PLArenaPool* arena, CERTCrlDistributionPoints* value, SECItem* derValue);
CERTCrlDistributionPoints* CERT_DecodeCRLDistributionPoints(PLArenaPool* arena, const SECItem* der);
SECStatus CERT_EncodeSubjectKeyID(PLArenaPool* arena, const unsigned char* keyID, int len, SECItem* encodedValue);
SECStatus CERT_EncodePublicKeyUsagePeriod(PLArenaPool* arena, CERTPrivKeyUsagePeriod* pkup, SECItem* encodedValue);
// Decoded into the pool, or null.
CERTPrivKeyUsagePeriod* CERT_DecodePrivKeyUsagePeriodExtension(PLArenaPool* arena, const SECItem* extnValue);
SECStatus CERT_EncodeIA5TypeExtension(PLArenaPool* arena, const char* value, SECItem* encodedValue);
SECStatus CERT_EncodeAltNameExtension(PLArenaPool* arena, CERTGeneralName* value, SECItem* encodedValue);
CERTGeneralName* CERT_DecodeAltNameExtension(PLArenaPool* arena, const SECItem* encodedAltName);
CERTCertificatePolicies* CERT_DecodeCertificatePoliciesExtension(const SECItem* extnValue);
void CERT_DestroyCertificatePoliciesExtension(CERTCertificatePolicies* policies);
CERTUserNotice* CERT_DecodeUserNotice(const SECItem* noticeItem);
void CERT_DestroyUserNotice(CERTUserNotice* userNotice);
CERTOidSequence* CERT_DecodeOidSequence(const SECItem* seqItem);
void CERT_DestroyOidSequence(CERTOidSequence* oidSeq);

// The policy-string hook: (organisation, notice number, argument) -> heap
// text the caller frees, or null. Unset by default.
using CERTPolicyStringCallback = char* (*)(char* org, unsigned long noticeNumber, void* arg);
void CERT_SetCAPolicyStringCallback(CERTPolicyStringCallback cb, void* cbarg);

// ------------------------------------------------------------- derived
// The explicit text of the first user notice of the user-notice policy,
// else the comment extension; broken into lines; heap text or null.
char* CERT_GetCertCommentString(const CERTCertificate* cert);
// True when the extended key usage lists the export-approval OID.
PRBool CERT_GovtApprovedBitSet(const CERTCertificate* cert);
// Bit length one more than the position of the last set bit (1 for all
// zero), set in bitsmap->len.
void PrepareBitStringForEncoding(SECItem* bitsmap, const SECItem* value);

// ------------------------------------------------------------- building
enum CERTExtensionOwner : int32_t { certOwnerCertificate = 0, certOwnerCRL = 1 };

// Opaque builder. Started on an owner record, finished once; the owner's
// pool holds the extensions, the builder's own pool the list links.
struct CERTExtensionBuilder;
CERTExtensionBuilder* CERT_StartCertExtensions(CERTCertificate* cert);
// The revocation-list variant: `owner` is the list record, `ownerArena` its
// pool, `extensions` and `version` its fields.
CERTExtensionBuilder* cert_StartExtensions(void* owner, PLArenaPool* ownerArena, CERTCertExtension*** extensions,
                                           SECItem* version, CERTExtensionOwner kind);
SECStatus CERT_AddExtensionByOID(CERTExtensionBuilder* handle, const SECItem* oid, const SECItem* value,
                                 PRBool critical, PRBool copyData);
SECStatus CERT_AddExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value, PRBool critical,
                            PRBool copyData);
// Encodes `value` as one universal type (its kind) and adds it uncopied.
SECStatus CERT_EncodeAndAddExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value, PRBool critical,
                                     int type);
// Trims the bytes to their last set bit and adds them as a BIT STRING.
SECStatus CERT_EncodeAndAddBitStrExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value,
                                           PRBool critical);
// Stores the extensions (newest first) and the version in the owner, frees
// the builder (also on failure).
SECStatus CERT_FinishExtensions(CERTExtensionBuilder* handle);

#endif  // SECURITY_LIB_CERT_EXTENSIONS_H
