// Certificate extensions: finders, codecs, the builder and derived values.
#include "security/lib/cert/extensions.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"

namespace {

constexpr uint32_t kContext = ASN1T_CONTEXT_SPECIFIC;
constexpr uint32_t kConstructed = ASN1T_CONSTRUCTED;

// Keeps each element in its encoded form, so that general names are converted in a separate step
// by cert_EncodeGeneralNames and cert_DecodeGeneralNames.
const SEC_ASN1Template kSequenceOfAnyTemplate[] = {{ASN1T_SEQUENCE_OF, 0, SEC_AnyTemplate, 0}};

// The encoded form of basic constraints.
struct EncodedBasicConstraints {
  SECItem isCA;               // BOOLEAN content; empty when absent
  SECItem pathLenConstraint;  // INTEGER content; empty when absent
};

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};

}  // namespace

// The issuer names go to DERAuthCertIssuer as raw elements. CERT_DecodeAuthKeyID and
// CERT_EncodeAuthKeyID convert between that field and authCertIssuer.
const SEC_ASN1Template CERTAuthKeyIDTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTAuthKeyID)},
    {ASN1T_OPTIONAL | kContext | 0, offsetof(CERTAuthKeyID, keyID), SEC_OctetStringTemplate},
    {ASN1T_OPTIONAL | kContext | kConstructed | 1, offsetof(CERTAuthKeyID, DERAuthCertIssuer),
     kSequenceOfAnyTemplate},
    {ASN1T_OPTIONAL | kContext | 2, offsetof(CERTAuthKeyID, authCertSerialNumber), SEC_IntegerTemplate},
    {0}};

// Works on EncodedBasicConstraints rather than the public record, so that an absent field shows as
// an empty item and can be told from a false or zero one.
const SEC_ASN1Template CERTBasicConstraintsTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(EncodedBasicConstraints)},
    {ASN1T_OPTIONAL | ASN1T_BOOLEAN, offsetof(EncodedBasicConstraints, isCA)},
    {ASN1T_OPTIONAL | ASN1T_INTEGER, offsetof(EncodedBasicConstraints, pathLenConstraint)},
    {0}};

// The point's name is a choice of two forms, so it is kept raw in derDistPoint and handled in a
// second pass with FullNameTemplate or RelativeNameTemplate. The reason flags go through bitsmap,
// whose length counts bits, while reasons counts bytes.
const SEC_ASN1Template CRLDistributionPointTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CRLDistributionPoint)},
    {ASN1T_OPTIONAL | kContext | kConstructed | ASN1T_EXPLICIT | 0, offsetof(CRLDistributionPoint, derDistPoint),
     SEC_AnyTemplate},
    {ASN1T_OPTIONAL | kContext | 1, offsetof(CRLDistributionPoint, bitsmap), SEC_BitStringTemplate},
    {ASN1T_OPTIONAL | kContext | kConstructed | 2, offsetof(CRLDistributionPoint, derCrlIssuer),
     kSequenceOfAnyTemplate},
    {0}};

const SEC_ASN1Template CERTCRLDistributionPointsTemplate[] = {
    {ASN1T_SEQUENCE_OF, offsetof(CERTCrlDistributionPoints, distPoints), CRLDistributionPointTemplate,
     sizeof(CERTCrlDistributionPoints)}};

// First form of a point's name, tag 0. The offsets are relative to the whole CRLDistributionPoint,
// so the point itself is passed as the record, and derDistPoint holds the encoded side.
const SEC_ASN1Template FullNameTemplate[] = {
    {kContext | kConstructed | 0, offsetof(CRLDistributionPoint, derFullName), kSequenceOfAnyTemplate,
     sizeof(CRLDistributionPoint)}};

// Second form of the name, tag 1; it fills distPoint.relativeName directly, with no conversion
// afterwards.
const SEC_ASN1Template RelativeNameTemplate[] = {
    {kContext | kConstructed | 1, offsetof(CRLDistributionPoint, distPoint.relativeName), CERT_RDNTemplate,
     sizeof(CRLDistributionPoint)}};

// Either time may be missing; in the zeroed record that CERT_DecodePrivKeyUsagePeriodExtension
// prepares, a missing one stays an empty item.
const SEC_ASN1Template CERTPrivateKeyUsagePeriodTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTPrivKeyUsagePeriod)},
    {ASN1T_OPTIONAL | kContext | 0, offsetof(CERTPrivKeyUsagePeriod, notBefore), SEC_GeneralizedTimeTemplate},
    {ASN1T_OPTIONAL | kContext | 1, offsetof(CERTPrivKeyUsagePeriod, notAfter), SEC_GeneralizedTimeTemplate},
    {0}};

// The value stays undecoded because its form depends on qualifierID. For a user notice,
// StringFromUserNotice passes it on to CERT_DecodeUserNotice.
const SEC_ASN1Template CERT_PolicyQualifierTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTPolicyQualifier)},
    {ASN1T_OBJECT_ID, offsetof(CERTPolicyQualifier, qualifierID)},
    {ASN1T_OPTIONAL | ASN1T_ANY, offsetof(CERTPolicyQualifier, qualifierValue)},
    {0}};

// A policy may come without qualifiers, so code that walks policyQualifiers has to allow for a
// null array.
const SEC_ASN1Template CERT_PolicyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTPolicyInfo)},
    {ASN1T_OBJECT_ID, offsetof(CERTPolicyInfo, policyID)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(CERTPolicyInfo, policyQualifiers), CERT_PolicyQualifierTemplate},
    {0}};

const SEC_ASN1Template CERT_CertificatePoliciesTemplate[] = {
    {ASN1T_SEQUENCE_OF, offsetof(CERTCertificatePolicies, policyInfos), CERT_PolicyInfoTemplate,
     sizeof(CERTCertificatePolicies)}};

const SEC_ASN1Template CERT_NoticeReferenceTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTNoticeReference)},
    {ASN1T_IA5_STRING, offsetof(CERTNoticeReference, organization)},
    {ASN1T_SEQUENCE_OF, offsetof(CERTNoticeReference, noticeNumbers), SEC_IntegerTemplate},
    {0}};

namespace {

// The notice reference as an optional element: an inline row passes its
// optional flag to a universal sub-template's own first row only.
const SEC_ASN1Template kOptionalNoticeReferenceTemplate[] = {
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTNoticeReference)},
    {ASN1T_IA5_STRING, offsetof(CERTNoticeReference, organization)},
    {ASN1T_SEQUENCE_OF, offsetof(CERTNoticeReference, noticeNumbers), SEC_IntegerTemplate},
    {0}};

}  // namespace

// displayText keeps its own tag and length bytes, since several string types may stand there;
// StringFromUserNotice looks at the tag and strips the header.
const SEC_ASN1Template CERT_UserNoticeTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTUserNotice)},
    {ASN1T_OPTIONAL | ASN1T_INLINE, offsetof(CERTUserNotice, noticeReference), kOptionalNoticeReferenceTemplate},
    {ASN1T_OPTIONAL | ASN1T_ANY, offsetof(CERTUserNotice, displayText)},
    {0}};

const SEC_ASN1Template CERT_OidSeqTemplate[] = {
    {ASN1T_SEQUENCE_OF, offsetof(CERTOidSequence, oids), SEC_ObjectIDTemplate, sizeof(CERTOidSequence)}};

// Offset and size are 0 because there is no record around the list: the codecs pass the address of
// a SECItem** variable.
const SEC_ASN1Template CERTAltNameTemplate[] = {{ASN1T_SEQUENCE_OF, 0, SEC_AnyTemplate, 0}};

// ------------------------------------------------------------------ finding

namespace {

// A linear search that gives the first match, so the order of the array decides between two
// extensions with one OID. A null array or OID counts as no match, and no error is set here:
// callers choose their own.
CERTCertExtension* FindByOID(CERTCertExtension** extensions, const SECItem* oid) {
  if (extensions == nullptr || oid == nullptr) return nullptr;
  for (CERTCertExtension** e = extensions; *e != nullptr; ++e) {
    if (SECITEM_CompareItem(&(*e)->id, oid) == 0) return *e;
  }
  return nullptr;
}

// Points into the OID table's entry, so the result is not to be freed. Null means that the table
// does not know the tag.
const SECItem* OIDOfTag(int tag) {
  const SECOidEntry* entry = SECOID_FindOIDByTag(static_cast<SECOidTag>(tag));
  return entry != nullptr ? &entry->oid : nullptr;
}

// Only a content byte of 0xFF counts as critical. An extension without the flag has an empty item
// here, which stands for the default of not critical.
bool IsCritical(const CERTCertExtension* e) {
  return e->critical.len != 0 && e->critical.data != nullptr && e->critical.data[0] == 0xFF;
}

// Decodes the extension of `tag` with `t` into `dest`, values from `arena`.
SECStatus DecodeExtension(CERTCertExtension** extensions, int tag, PLArenaPool* arena, void* dest,
                          const SEC_ASN1Template* t) {
  const SECItem* oid = OIDOfTag(tag);
  // An unknown tag and a missing extension set different errors, so that a caller can treat
  // absence as a normal outcome.
  if (oid == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  CERTCertExtension* e = FindByOID(extensions, oid);
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return SEC_FAILURE;
  }
  return SEC_ASN1DecodeItem(arena, dest, t, &e->value);
}

// A heap item of the bytes.
SECStatus HeapCopy(SECItem* to, const unsigned char* data, unsigned int len, unsigned int reportedLen) {
  // At least one byte is allocated, so an empty value still gets a non-null pointer. The reported
  // length is a separate argument because a bit string reports bits while the copy needs bytes.
  auto* copy = static_cast<unsigned char*>(PORT_Alloc(len == 0 ? 1 : len));
  if (copy == nullptr) return SEC_FAILURE;
  if (len != 0) std::memcpy(copy, data, len);
  *to = SECItem{0, copy, reportedLen};
  return SEC_SUCCESS;
}

// A NUL-terminated heap text of the bytes.
char* HeapText(const unsigned char* data, unsigned int len) {
  return ks::sec::HeapCopy(std::string_view(reinterpret_cast<const char*>(data), len));
}

// Decodes one universal-type value of an extension into heap bytes.
SECStatus FindTypedExtension(CERTCertExtension** extensions, int tag, const SEC_ASN1Template* t, SECItem* out,
                             bool bits) {
  // The decoded value lives in a short-lived pool and is copied to the heap before the pool goes.
  // The caller owns the copy, and the output is left untouched on failure.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return SEC_FAILURE;
  SECItem decoded{};
  SECStatus rv = DecodeExtension(extensions, tag, arena, &decoded, t);
  if (rv == SEC_SUCCESS) {
    // A decoded bit string has its length in bits: 9 bits need (9 + 7) / 8 = 2 bytes, while the
    // caller still gets 9 as the length.
    const unsigned int bytes = bits ? (decoded.len + 7) / 8 : decoded.len;
    rv = HeapCopy(out, decoded.data, bytes, decoded.len);
  }
  // Reached on success and failure alike, and only after the copy, since the decoded value may
  // point into this pool.
  PORT_FreeArena(arena, PR_FALSE);
  return rv;
}

}  // namespace

// Hands out the extension's raw encoded value as a heap copy, to be released with
// SECITEM_FreeItem. With a null value it only tests whether the extension is present.
SECStatus cert_FindExtensionByOID(CERTCertExtension** extensions, const SECItem* oid, SECItem* value) {
  CERTCertExtension* e = FindByOID(extensions, oid);
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return SEC_FAILURE;
  }
  if (value == nullptr) return SEC_SUCCESS;
  return HeapCopy(value, e->value.data, e->value.len, e->value.len);
}

// An unknown tag is reported as a bad argument, not as a missing extension.
SECStatus cert_FindExtension(CERTCertExtension** extensions, int tag, SECItem* value) {
  const SECItem* oid = OIDOfTag(tag);
  if (oid == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return cert_FindExtensionByOID(extensions, oid, value);
}

SECStatus CERT_FindCertExtension(const CERTCertificate* cert, int tag, SECItem* value) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return cert_FindExtension(cert->extensions, tag, value);
}

SECStatus CERT_FindCertExtensionByOID(const CERTCertificate* cert, const SECItem* oid, SECItem* value) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return cert_FindExtensionByOID(cert->extensions, oid, value);
}

// The answer is written only on success. CERT_CheckCertUsage relies on the not-found error to tell
// a certificate without the extension from a real failure.
SECStatus CERT_GetExtenCriticality(CERTCertExtension** extensions, int tag, PRBool* isCritical) {
  const SECItem* oid = OIDOfTag(tag);
  if (oid == nullptr || isCritical == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  CERTCertExtension* e = FindByOID(extensions, oid);
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return SEC_FAILURE;
  }
  *isCritical = IsCritical(e) ? PR_TRUE : PR_FALSE;
  return SEC_SUCCESS;
}

// The length of the result counts bits, so its byte count is (len + 7) / 8. The bytes are a heap
// copy for the caller to free.
SECStatus CERT_FindBitStringExtension(CERTCertExtension** extensions, int tag, SECItem* retItem) {
  if (retItem == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return FindTypedExtension(extensions, tag, SEC_BitStringTemplate, retItem, true);
}

SECStatus CERT_FindKSCertTypeExtension(const CERTCertificate* cert, SECItem* retItem) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return CERT_FindBitStringExtension(cert->extensions, OIDTAG_MAKER_CERT_EXT_CERT_TYPE, retItem);
}

// As with the other bit string finders, the length that comes back is in bits; testing it against
// zero works the same either way.
SECStatus CERT_FindKeyUsageExtension(const CERTCertificate* cert, SECItem* retItem) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return CERT_FindBitStringExtension(cert->extensions, OIDTAG_X509_KEY_USAGE, retItem);
}

// Gives heap text that the caller releases with PORT_Free. Null covers a missing extension, a
// value that is not an IA5 string and one with a NUL inside.
char* CERT_FindKSStringExtension(const CERTCertificate* cert, int tag) {
  if (cert == nullptr) return nullptr;
  SECItem text{};
  if (FindTypedExtension(cert->extensions, tag, SEC_IA5StringTemplate, &text, false) != SEC_SUCCESS) return nullptr;
  // A NUL inside would cut the text short (a host name read as a shorter one).
  if (text.len != 0 && std::memchr(text.data, 0, text.len) != nullptr) {
    SECITEM_FreeItem(&text, PR_FALSE);
    return nullptr;
  }
  // Copied a second time because the decoded item has no terminating NUL.
  char* result = HeapText(text.data, text.len);
  SECITEM_FreeItem(&text, PR_FALSE);
  return result;
}

// Gives the key identifier without its octet string header, as a heap copy owned by the caller.
SECStatus CERT_FindSubjectKeyIDExten(const CERTCertificate* cert, SECItem* retItem) {
  if (cert == nullptr || retItem == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return FindTypedExtension(cert->extensions, OIDTAG_X509_SUBJECT_KEY_ID, SEC_OctetStringTemplate, retItem, false);
}

// Fills plain numbers in the caller's record, so there is nothing to free afterwards. The work is
// left to CERT_DecodeBasicConstraintValue, which writes the record only on success.
SECStatus CERT_FindBasicConstraintExten(const CERTCertificate* cert, CERTBasicConstraints* value) {
  if (cert == nullptr || value == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const SECItem* oid = OIDOfTag(OIDTAG_X509_BASIC_CONSTRAINTS);
  CERTCertExtension* e = FindByOID(cert->extensions, oid);
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return SEC_FAILURE;
  }
  return CERT_DecodeBasicConstraintValue(value, &e->value);
}

// The result is allocated from the certificate's own pool: it lives as long as the certificate and
// is not freed on its own. Each successful call decodes again and allocates another record there.
CERTAuthKeyID* CERT_FindAuthKeyIDExten(CERTCertificate* cert) {
  if (cert == nullptr) return nullptr;
  CERTCertExtension* e = FindByOID(cert->extensions, OIDOfTag(OIDTAG_X509_AUTH_KEY_ID));
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return nullptr;
  }
  return CERT_DecodeAuthKeyID(cert->arena, &e->value);
}

// Like CERT_FindAuthKeyIDExten, this decodes into the certificate's pool, so the points must not
// be used once the certificate is gone.
CERTCrlDistributionPoints* CERT_FindCRLDistributionPoints(CERTCertificate* cert) {
  if (cert == nullptr) return nullptr;
  CERTCertExtension* e = FindByOID(cert->extensions, OIDOfTag(OIDTAG_X509_CRL_DIST_POINTS));
  if (e == nullptr) {
    PORT_SetError(SECERR_EXTENSION_NOT_FOUND);
    return nullptr;
  }
  return CERT_DecodeCRLDistributionPoints(cert->arena, &e->value);
}

// Tries the certificate's own URL first, then the issuer's under issuerTag; an issuerTag of 0
// turns the second try off. A relative URL is then joined to a base URL. The caller frees the
// result with PORT_Free.
char* CERT_FindCertURLExtension(const CERTCertificate* cert, int tag, int issuerTag) {
  if (cert == nullptr) return nullptr;
  char* url = CERT_FindKSStringExtension(cert, tag);
  // Remembers which certificate the URL came from, because a relative URL belongs to the base URL
  // of that same certificate.
  const CERTCertificate* baseOf = cert;
  CERTCertificate* issuer = nullptr;
  if (url == nullptr && issuerTag != 0 && cert->dbhandle != nullptr) {
    // The issuer's extension, with the issuer's base URL.
    issuer = CERT_FindCertByName(cert->dbhandle, const_cast<SECItem*>(&cert->derIssuer));
    if (issuer != nullptr) {
      url = CERT_FindKSStringExtension(issuer, issuerTag);
      baseOf = issuer;
    }
  }
  // A colon is taken as the mark of a complete URL, which is returned as it is.
  if (url == nullptr || std::strchr(url, ':') != nullptr) {
    CERT_DestroyCertificate(issuer);
    return url;
  }
  // The base is a heap copy, so the issuer can be released before the base is used.
  char* base = CERT_FindKSStringExtension(baseOf, OIDTAG_MAKER_CERT_EXT_BASE_URL);
  CERT_DestroyCertificate(issuer);
  // Without a base extension the relative URL is still returned, unjoined.
  if (base == nullptr) return url;
  const size_t baseLen = std::strlen(base), urlLen = std::strlen(url);
  // One byte more than the two texts for the NUL, which the second copy brings along: a base of 10
  // and a URL of 4 characters take 15 bytes. If the allocation fails, both texts are freed and the
  // result is null.
  auto* joined = static_cast<char*>(PORT_Alloc(baseLen + urlLen + 1));
  if (joined != nullptr) {
    std::memcpy(joined, base, baseLen);
    std::memcpy(joined + baseLen, url, urlLen + 1);
  }
  PORT_Free(base);
  PORT_Free(url);
  return joined;
}

// Key usage restricts a certificate only when the extension is present and critical; otherwise
// every usage passes. The mask applies to the first byte of the bit string, and one shared bit is
// enough: a mask of 0x06 passes against 0x02.
SECStatus CERT_CheckCertUsage(const CERTCertificate* cert, unsigned char requiredUsage) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (cert->extensions == nullptr) return SEC_SUCCESS;
  PRBool critical = PR_FALSE;
  // A missing extension is a good outcome here, so the error that the lookup leaves behind is
  // replaced by the one that stood before.
  const int savedError = PORT_GetError();
  if (CERT_GetExtenCriticality(cert->extensions, OIDTAG_X509_KEY_USAGE, &critical) != SEC_SUCCESS) {
    if (PORT_GetError() == SECERR_EXTENSION_NOT_FOUND) {
      PORT_SetError(savedError);
      return SEC_SUCCESS;
    }
    return SEC_FAILURE;
  }
  if (!critical) return SEC_SUCCESS;
  SECItem usage{};
  if (CERT_FindKeyUsageExtension(cert, &usage) != SEC_SUCCESS) return SEC_FAILURE;
  // An empty bit string grants nothing: it reads as 0, which matches no mask and ends in the usage
  // error below.
  const unsigned char first = usage.len != 0 ? usage.data[0] : 0;
  SECITEM_FreeItem(&usage, PR_FALSE);
  if ((first & requiredUsage) == 0) {
    PORT_SetError(SECERR_CERT_USAGES_INVALID);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

PRBool cert_HasCriticalExtension(CERTCertExtension** extensions) {
  if (extensions == nullptr) return PR_FALSE;
  for (CERTCertExtension** e = extensions; *e != nullptr; ++e) {
    if (IsCritical(*e)) return PR_TRUE;
  }
  return PR_FALSE;
}

// Tells whether some extension is marked critical but is not known to the OID table. Unknown
// extensions that are not critical are passed over, as X.509 lets a reader ignore them.
PRBool cert_HasUnknownCriticalExten(CERTCertExtension** extensions) {
  if (extensions == nullptr) return PR_FALSE;
  for (CERTCertExtension** e = extensions; *e != nullptr; ++e) {
    if (IsCritical(*e) && !SECOID_KnownCertExtenOID(&(*e)->id)) return PR_TRUE;
  }
  return PR_FALSE;
}

// ------------------------------------------------------------------ codecs

namespace {

// Turns the encoder's pointer result into a status and checks the pool and output once for the
// encoders that go through it.
SECStatus EncodeInto(PLArenaPool* arena, SECItem* out, const void* src, const SEC_ASN1Template* t) {
  if (arena == nullptr || out == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return SEC_ASN1EncodeItem(arena, out, src, t) != nullptr ? SEC_SUCCESS : SEC_FAILURE;
}

}  // namespace

// Encodes in two steps: the issuer names become raw elements in value->DERAuthCertIssuer, then the
// whole record is encoded. The caller's record is therefore changed and points into the pool
// afterwards.
SECStatus CERT_EncodeAuthKeyID(PLArenaPool* arena, CERTAuthKeyID* value, SECItem* encodedValue) {
  if (value == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // An issuer is identified by its names and serial number together, so one without the other is
  // refused before anything is allocated.
  const bool hasIssuer = value->authCertIssuer != nullptr;
  const bool hasSerial = value->authCertSerialNumber.len != 0;
  if (hasIssuer != hasSerial) {
    PORT_SetError(SECERR_EXTENSION_VALUE_INVALID);
    return SEC_FAILURE;
  }
  // The keep flag is set only after the last step has succeeded; every early return below leaves
  // it unset. The other codecs here follow the same pattern.
  ks::cert::PoolMark mark(arena);
  if (hasIssuer) {
    value->DERAuthCertIssuer = cert_EncodeGeneralNames(arena, value->authCertIssuer);
    if (value->DERAuthCertIssuer == nullptr) return SEC_FAILURE;
  }
  if (EncodeInto(arena, encodedValue, value, CERTAuthKeyIDTemplate) != SEC_SUCCESS) return SEC_FAILURE;
  mark.keep = true;
  return SEC_SUCCESS;
}

// Decodes the record with the names still raw, then converts them into authCertIssuer. A non-null
// result may still come with SECERR_EXTENSION_VALUE_INVALID set, so the pointer alone does not
// show that issuer and serial number match up.
CERTAuthKeyID* CERT_DecodeAuthKeyID(PLArenaPool* arena, const SECItem* encodedValue) {
  if (arena == nullptr || encodedValue == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ks::cert::PoolMark mark(arena);
  auto* value = static_cast<CERTAuthKeyID*>(PORT_ArenaZAlloc(arena, sizeof(CERTAuthKeyID)));
  if (value == nullptr) return nullptr;
  if (SEC_ASN1DecodeItem(arena, value, CERTAuthKeyIDTemplate, encodedValue) != SEC_SUCCESS) return nullptr;
  // An issuer element that is present but empty is treated like an absent one.
  if (value->DERAuthCertIssuer != nullptr && value->DERAuthCertIssuer[0] != nullptr) {
    value->authCertIssuer = cert_DecodeGeneralNames(arena, value->DERAuthCertIssuer);
    if (value->authCertIssuer == nullptr) return nullptr;
  }
  if ((value->authCertIssuer != nullptr) != (value->authCertSerialNumber.len != 0)) {
    // Names without a serial number (or the reverse) cannot name an issuer;
    // the record is given back with the reason set.
    PORT_SetError(SECERR_EXTENSION_VALUE_INVALID);
  }
  mark.keep = true;
  return value;
}

// A negative path length means no limit and is left out of the encoding. A CA with path length 0
// becomes 30 06 01 01 FF 02 01 00, and a non-CA without a limit becomes the empty sequence 30 00.
SECStatus CERT_EncodeBasicConstraintValue(PLArenaPool* arena, const CERTBasicConstraints* value,
                                          SECItem* encodedValue) {
  if (value == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // A path length makes sense only for a CA, and CERT_DecodeBasicConstraintValue refuses the same
  // combination.
  if (value->isCA == 0 && value->pathLenConstraint >= 0) {
    PORT_SetError(SECERR_EXTENSION_VALUE_INVALID);
    return SEC_FAILURE;
  }
  ks::cert::PoolMark mark(arena);
  static unsigned char kTrue = 0xFF;
  EncodedBasicConstraints encoded{};
  if (value->isCA != 0) {
    // The flag is set only for a CA. For a non-CA the item stays empty, so the element is left
    // out, as DER asks for a default value.
    encoded.isCA = SECItem{0, &kTrue, 1};
    if (value->pathLenConstraint >= 0 &&
        SEC_ASN1EncodeUnsignedInteger(arena, &encoded.pathLenConstraint,
                                      static_cast<unsigned long>(value->pathLenConstraint)) == nullptr) {
      PORT_SetError(SECERR_NO_MEMORY);
      return SEC_FAILURE;
    }
  }
  if (EncodeInto(arena, encodedValue, &encoded, CERTBasicConstraintsTemplate) != SEC_SUCCESS) {
    // Replaces whatever error the encoder set: callers see every failure of this step as lack of
    // memory.
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  mark.keep = true;
  return SEC_SUCCESS;
}

// Decodes into a temporary pool and takes plain numbers out of it, so the result does not depend
// on the pool. On failure the caller's record keeps its old content.
SECStatus CERT_DecodeBasicConstraintValue(CERTBasicConstraints* value, const SECItem* encodedValue) {
  if (value == nullptr || encodedValue == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return SEC_FAILURE;
  EncodedBasicConstraints decoded{};
  SECStatus rv = SEC_ASN1DecodeItem(arena, &decoded, CERTBasicConstraintsTemplate, encodedValue);
  if (rv == SEC_SUCCESS) {
    // Any non-zero byte reads as true, though the encoder writes only 0xFF.
    const int32_t isCA = (decoded.isCA.len != 0 && decoded.isCA.data[0] != 0) ? 1 : 0;
    if (decoded.pathLenConstraint.len == 0) {
      // No constraint: unlimited (for a non-CA too, so that the value
      // encodes back to what it was).
      value->isCA = isCA;
      value->pathLenConstraint = CERT_UNLIMITED_PATH_CONSTRAINT;
    } else if (!isCA) {
      PORT_SetError(SECERR_BAD_DER);
      rv = SEC_FAILURE;
    } else {
      value->isCA = isCA;
      // Must come before the pool is freed, as the integer's bytes may lie in it.
      value->pathLenConstraint = DER_GetInteger(&decoded.pathLenConstraint);
    }
  }
  PORT_FreeArena(arena, PR_FALSE);
  return rv;
}

// Cuts trailing zero bits, as DER wants for a list of named flags, and gives the length in bits.
// For the bytes 06 00 the last set bit is bit 6 of byte 0, so the length is 0 * 8 + 6 + 1 = 7.
// All-zero bytes give 1. The output borrows the input's bytes, so these must live until the
// encoding is done.
void PrepareBitStringForEncoding(SECItem* bitsmap, const SECItem* value) {
  unsigned int bits = 1;
  // Runs from the last byte back, so the first non-zero byte met holds the last set bit. The
  // decrement inside the test lets an unsigned index stop after 0.
  for (unsigned int i = value->len; i-- > 0;) {
    const unsigned char b = value->data[i];
    if (b == 0) continue;
    unsigned int last = 7;
    while ((b & (1u << (7 - last))) == 0) --last;
    bits = i * 8 + last + 1;
    break;
  }
  bitsmap->data = value->data;
  bitsmap->len = bits;
}

// Works out the encoded fields of each point from its public ones, then encodes the whole list in
// one go. The points themselves are changed and refer to the pool afterwards.
SECStatus CERT_EncodeCRLDistributionPoints(PLArenaPool* arena, CERTCrlDistributionPoints* value,
                                           SECItem* derValue) {
  if (arena == nullptr || value == nullptr || value->distPoints == nullptr || derValue == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ks::cert::PoolMark mark(arena);
  for (CRLDistributionPoint** p = value->distPoints; *p != nullptr; ++p) {
    CRLDistributionPoint* point = *p;
    // The derived fields are reset for each point, so that values left by an earlier decode or
    // encode do not get into the new encoding. An empty item leaves the optional element out.
    point->derDistPoint = SECItem{};
    switch (point->distPointType) {
      case generalName:
        point->derFullName = cert_EncodeGeneralNames(arena, point->distPoint.fullName);
        if (point->derFullName == nullptr ||
            SEC_ASN1EncodeItem(arena, &point->derDistPoint, point, FullNameTemplate) == nullptr) {
          return SEC_FAILURE;
        }
        break;
      case relativeDistinguishedName:
        if (SEC_ASN1EncodeItem(arena, &point->derDistPoint, point, RelativeNameTemplate) == nullptr) {
          return SEC_FAILURE;
        }
        break;
      // Type 0 is a point without a name, which may still carry reasons or a CRL issuer.
      case 0:
        break;
      default:
        PORT_SetError(SECERR_EXTENSION_VALUE_INVALID);
        return SEC_FAILURE;
    }
    point->bitsmap = SECItem{};
    // reasons counts bytes but the template wants bits, and the conversion also drops trailing
    // zeros. The bytes stay shared between the two fields.
    if (point->reasons.len != 0) PrepareBitStringForEncoding(&point->bitsmap, &point->reasons);
    point->derCrlIssuer = nullptr;
    if (point->crlIssuer != nullptr) {
      point->derCrlIssuer = cert_EncodeGeneralNames(arena, point->crlIssuer);
      if (point->derCrlIssuer == nullptr) return SEC_FAILURE;
    }
  }
  if (SEC_ASN1EncodeItem(arena, derValue, value, CERTCRLDistributionPointsTemplate) == nullptr) return SEC_FAILURE;
  mark.keep = true;
  return SEC_SUCCESS;
}

// The reverse of CERT_EncodeCRLDistributionPoints: one pass over the list leaves names raw, then
// each point is completed from its raw fields. One bad point fails the whole list.
CERTCrlDistributionPoints* CERT_DecodeCRLDistributionPoints(PLArenaPool* arena, const SECItem* der) {
  if (arena == nullptr || der == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ks::cert::PoolMark mark(arena);
  auto* value = static_cast<CERTCrlDistributionPoints*>(PORT_ArenaZAlloc(arena, sizeof(CERTCrlDistributionPoints)));
  if (value == nullptr) return nullptr;
  if (SEC_ASN1DecodeItem(arena, value, CERTCRLDistributionPointsTemplate, der) != SEC_SUCCESS) return nullptr;
  for (CRLDistributionPoint** p = value->distPoints; p != nullptr && *p != nullptr; ++p) {
    CRLDistributionPoint* point = *p;
    if (point->derDistPoint.len != 0) {
      // The low five bits of the first byte are the tag number, and adding 1 keeps 0 free for a
      // point without a name: A0 gives type 1 and A1 gives type 2.
      point->distPointType = (point->derDistPoint.data[0] & 0x1f) + 1;
      if (point->distPointType == generalName) {
        if (SEC_ASN1DecodeItem(arena, point, FullNameTemplate, &point->derDistPoint) != SEC_SUCCESS) return nullptr;
        point->distPoint.fullName = cert_DecodeGeneralNames(arena, point->derFullName);
        if (point->distPoint.fullName == nullptr) return nullptr;
      } else if (point->distPointType == relativeDistinguishedName) {
        if (SEC_ASN1DecodeItem(arena, point, RelativeNameTemplate, &point->derDistPoint) != SEC_SUCCESS) {
          return nullptr;
        }
      } else {
        PORT_SetError(SECERR_EXTENSION_VALUE_INVALID);
        return nullptr;
      }
    }
    if (point->bitsmap.len != 0) {
      // Back from bits to bytes: 9 flags make (9 + 7) / 8 = 2 bytes. No copy is made; both fields
      // point to the same bytes.
      point->reasons = SECItem{0, point->bitsmap.data, (point->bitsmap.len + 7) / 8};
    }
    if (point->derCrlIssuer != nullptr && point->derCrlIssuer[0] != nullptr) {
      point->crlIssuer = cert_DecodeGeneralNames(arena, point->derCrlIssuer);
      if (point->crlIssuer == nullptr) return nullptr;
    }
  }
  mark.keep = true;
  return value;
}

// A negative length is refused because the item's length is unsigned and would turn it into a huge
// one. The const is cast away only to fit the item type.
SECStatus CERT_EncodeSubjectKeyID(PLArenaPool* arena, const unsigned char* keyID, int len, SECItem* encodedValue) {
  if (keyID == nullptr || len < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECItem id{0, const_cast<unsigned char*>(keyID), static_cast<unsigned int>(len)};
  return EncodeInto(arena, encodedValue, &id, SEC_OctetStringTemplate);
}

SECStatus CERT_EncodePublicKeyUsagePeriod(PLArenaPool* arena, CERTPrivKeyUsagePeriod* pkup, SECItem* encodedValue) {
  if (pkup == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return EncodeInto(arena, encodedValue, pkup, CERTPrivateKeyUsagePeriodTemplate);
}

CERTPrivKeyUsagePeriod* CERT_DecodePrivKeyUsagePeriodExtension(PLArenaPool* arena, const SECItem* extnValue) {
  if (arena == nullptr || extnValue == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ks::cert::PoolMark mark(arena);
  auto* value = static_cast<CERTPrivKeyUsagePeriod*>(PORT_ArenaZAlloc(arena, sizeof(CERTPrivKeyUsagePeriod)));
  if (value == nullptr) return nullptr;
  if (SEC_ASN1DecodeItem(arena, value, CERTPrivateKeyUsagePeriodTemplate, extnValue) != SEC_SUCCESS) return nullptr;
  // This is the caller's pool, not one made for the record: freeing it releases everything else
  // the caller keeps there too.
  value->arena = arena;
  mark.keep = true;
  return value;
}

// A null text is encoded as an empty string, not refused. The terminating NUL is not part of the
// encoding.
SECStatus CERT_EncodeIA5TypeExtension(PLArenaPool* arena, const char* value, SECItem* encodedValue) {
  SECItem text{0, reinterpret_cast<unsigned char*>(const_cast<char*>(value != nullptr ? value : "")),
               static_cast<unsigned int>(value != nullptr ? std::strlen(value) : 0)};
  return EncodeInto(arena, encodedValue, &text, SEC_IA5StringTemplate);
}

// The names are first encoded one by one into an array, which is then wrapped in a sequence. The
// template has no record around it, so the array variable's address is passed.
SECStatus CERT_EncodeAltNameExtension(PLArenaPool* arena, CERTGeneralName* value, SECItem* encodedValue) {
  if (arena == nullptr || value == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ks::cert::PoolMark mark(arena);
  SECItem** names = cert_EncodeGeneralNames(arena, value);
  if (names == nullptr) return SEC_FAILURE;
  if (EncodeInto(arena, encodedValue, &names, CERTAltNameTemplate) != SEC_SUCCESS) return SEC_FAILURE;
  mark.keep = true;
  return SEC_SUCCESS;
}

// Splits the sequence into raw names and then converts them into a linked list in the caller's
// pool; a name list that cannot be converted gives null.
CERTGeneralName* CERT_DecodeAltNameExtension(PLArenaPool* arena, const SECItem* encodedAltName) {
  if (arena == nullptr || encodedAltName == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ks::cert::PoolMark mark(arena);
  SECItem** names = nullptr;
  if (SEC_ASN1DecodeItem(arena, &names, CERTAltNameTemplate, encodedAltName) != SEC_SUCCESS) return nullptr;
  CERTGeneralName* list = cert_DecodeGeneralNames(arena, names);
  if (list == nullptr) return nullptr;
  mark.keep = true;
  return list;
}

namespace {

// Decodes into a record that begins with its own pool pointer.
template <typename T>
T* DecodeOwnPool(const SECItem* der, const SEC_ASN1Template* t) {
  if (der == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // The record is allocated from the pool it is going to own, so a single free releases the record
  // and its values together.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* value = static_cast<T*>(PORT_ArenaZAlloc(arena, sizeof(T)));
  if (value == nullptr || SEC_ASN1DecodeItem(arena, value, t, der) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  // From here the record owns its pool, and DestroyOwnPool is the way to release both.
  value->arena = arena;
  return value;
}

// The record lies inside the pool it frees, so its pointer is dead afterwards. Null is accepted,
// which lets callers pass on the result of a failed decode.
template <typename T>
void DestroyOwnPool(T* value) {
  if (value != nullptr && value->arena != nullptr) PORT_FreeArena(value->arena, PR_FALSE);
}

}  // namespace

// Decoding gives only raw OIDs, so a second pass looks up the tag of each policy and qualifier.
// CERT_GetCertCommentString compares those tags instead of bytes. The result is released with
// CERT_DestroyCertificatePoliciesExtension.
CERTCertificatePolicies* CERT_DecodeCertificatePoliciesExtension(const SECItem* extnValue) {
  auto* policies = DecodeOwnPool<CERTCertificatePolicies>(extnValue, CERT_CertificatePoliciesTemplate);
  if (policies == nullptr) return nullptr;
  for (CERTPolicyInfo** p = policies->policyInfos; p != nullptr && *p != nullptr; ++p) {
    (*p)->oid = SECOID_FindOIDTag(&(*p)->policyID);
    for (CERTPolicyQualifier** q = (*p)->policyQualifiers; q != nullptr && *q != nullptr; ++q) {
      (*q)->oid = SECOID_FindOIDTag(&(*q)->qualifierID);
    }
  }
  return policies;
}

void CERT_DestroyCertificatePoliciesExtension(CERTCertificatePolicies* policies) { DestroyOwnPool(policies); }

// The notice has a pool of its own and is released with CERT_DestroyUserNotice.
CERTUserNotice* CERT_DecodeUserNotice(const SECItem* noticeItem) {
  return DecodeOwnPool<CERTUserNotice>(noticeItem, CERT_UserNoticeTemplate);
}

void CERT_DestroyUserNotice(CERTUserNotice* userNotice) { DestroyOwnPool(userNotice); }

// The OIDs stay raw, in an array that ends with null; CERT_GovtApprovedBitSet turns them into tags
// as it goes. Release it with CERT_DestroyOidSequence.
CERTOidSequence* CERT_DecodeOidSequence(const SECItem* seqItem) {
  return DecodeOwnPool<CERTOidSequence>(seqItem, CERT_OidSeqTemplate);
}

void CERT_DestroyOidSequence(CERTOidSequence* oidSeq) { DestroyOwnPool(oidSeq); }

// ------------------------------------------------------------------ derived

namespace {

// The policy-string hook: callback and argument change together.
struct PolicyStringHook {
  CERTPolicyStringCallback callback = nullptr;
  void* arg = nullptr;
};
std::mutex g_policyHookLock;
PolicyStringHook g_policyHook;  // under g_policyHookLock

// Copies the pair under the lock and lets go, so the callback runs unlocked and may itself set a
// new hook without a deadlock. A call already under way can thus still use the old argument after
// a replacement.
PolicyStringHook CurrentPolicyHook() {
  std::lock_guard<std::mutex> lock(g_policyHookLock);
  return g_policyHook;
}

constexpr size_t kLineBreakAt = 55;

// Turns the last blank of a line into a newline once the line has reached
// kLineBreakAt characters.
void BreakLines(char* text) {
  // Works in place, since a blank and a newline take the same room. A line without a blank runs on
  // past the limit and is broken at the next blank that comes.
  size_t lineLen = 0;
  char* lastBlank = nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      lineLen = 0;
      lastBlank = nullptr;
      continue;
    }
    if (*p == ' ') lastBlank = p;
    ++lineLen;
    if (lineLen >= kLineBreakAt && lastBlank != nullptr) {
      *lastBlank = '\n';
      // Counts what has already moved to the new line: with the blank at index 50 and the limit
      // reached at index 54, four characters do.
      lineLen = static_cast<size_t>(p - lastBlank);
      lastBlank = nullptr;
    }
  }
}

// Appends a heap text to another, separated by a newline.
char* AppendLine(char* text, char* line) {
  // Takes over both texts: a null first text makes the line itself the result, otherwise both are
  // freed and a new text is returned, or null when memory runs out.
  if (text == nullptr) return line;
  const size_t a = std::strlen(text), b = std::strlen(line);
  // Two bytes more than the texts: the newline and the NUL.
  auto* joined = static_cast<char*>(PORT_Alloc(a + b + 2));
  if (joined != nullptr) {
    std::memcpy(joined, text, a);
    joined[a] = '\n';
    std::memcpy(joined + a + 1, line, b + 1);
  }
  PORT_Free(text);
  PORT_Free(line);
  return joined;
}

// Prefers the texts that the registered callback finds for the organization and its notice
// numbers. When these yield nothing, the notice's own display text is used. Null means that
// neither gave a text.
char* StringFromUserNotice(const SECItem* noticeItem) {
  CERTUserNotice* notice = CERT_DecodeUserNotice(noticeItem);
  if (notice == nullptr) return nullptr;
  char* text = nullptr;
  // Fetched once, so all numbers of one notice go to the same callback with the same argument.
  const PolicyStringHook hook = CurrentPolicyHook();
  if (notice->noticeReference.organization.len != 0 && hook.callback != nullptr) {
    char* org = HeapText(notice->noticeReference.organization.data, notice->noticeReference.organization.len);
    for (SECItem** n = notice->noticeReference.noticeNumbers; org != nullptr && n != nullptr && *n != nullptr; ++n) {
      if ((*n)->len == 0) continue;
      char* line = hook.callback(org, (*n)->data[0], hook.arg);
      // The text takes over the callback's line, which therefore has to be memory that PORT_Free
      // can release.
      if (line != nullptr) text = AppendLine(text, line);
    }
    PORT_Free(org);
  }
  const SECItem& display = notice->displayText;
  // The display text is a whole element with tag and length bytes. Only a visible string longer
  // than its two-byte header is used.
  if (text == nullptr && display.len > 2 && display.data[0] == ASN1T_VISIBLE_STRING) {
    unsigned int header = 2;
    // In the long form the low seven bits give the number of further length bytes: 0x81 makes a
    // header of 3 bytes, 0x82 one of 4.
    if ((display.data[1] & 0x80) != 0) header = 2 + (display.data[1] & 0x7f);
    // The test keeps the unsigned subtraction from wrapping when the length byte claims a header
    // longer than the element.
    if (header <= display.len) text = HeapText(display.data + header, display.len - header);
  }
  CERT_DestroyUserNotice(notice);
  return text;
}

}  // namespace

// A null callback switches the hook off, and user notices then fall back to their display text.
void CERT_SetCAPolicyStringCallback(CERTPolicyStringCallback cb, void* cbarg) {
  std::lock_guard<std::mutex> lock(g_policyHookLock);
  g_policyHook = PolicyStringHook{cb, cbarg};
}

// Looks for a text in the user notice of the certificate policies and, if that gives none, in the
// comment extension. Line breaks are then put in. The caller frees the text with PORT_Free.
char* CERT_GetCertCommentString(const CERTCertificate* cert) {
  if (cert == nullptr) return nullptr;
  char* text = nullptr;
  SECItem policiesItem{};
  if (CERT_FindCertExtension(cert, OIDTAG_X509_CERTIFICATE_POLICIES, &policiesItem) == SEC_SUCCESS) {
    CERTCertificatePolicies* policies = CERT_DecodeCertificatePoliciesExtension(&policiesItem);
    SECITEM_FreeItem(&policiesItem, PR_FALSE);
    CERTPolicyInfo* notices = nullptr;
    for (CERTPolicyInfo** p = policies != nullptr ? policies->policyInfos : nullptr; p != nullptr && *p != nullptr;
         ++p) {
      // Only the first policy with this tag is looked at, and in it only the first user notice
      // qualifier, whether or not it yields a text.
      if ((*p)->oid == OIDTAG_VERISIGN_USER_NOTICES) {
        notices = *p;
        break;
      }
    }
    for (CERTPolicyQualifier** q = notices != nullptr ? notices->policyQualifiers : nullptr;
         q != nullptr && *q != nullptr; ++q) {
      if ((*q)->oid == OIDTAG_PKIX_USER_NOTICE_QUALIFIER) {
        text = StringFromUserNotice(&(*q)->qualifierValue);
        break;
      }
    }
    CERT_DestroyCertificatePoliciesExtension(policies);
  }
  // Also reached when the policies are present but could not be decoded or held no usable notice.
  if (text == nullptr) text = CERT_FindKSStringExtension(cert, OIDTAG_MAKER_CERT_EXT_COMMENT);
  if (text != nullptr) BreakLines(text);
  return text;
}

// Answers yes or no without leaving an error: a missing or unreadable extension means no, and the
// earlier error value is restored on every path that looked for it.
PRBool CERT_GovtApprovedBitSet(const CERTCertificate* cert) {
  if (cert == nullptr) return PR_FALSE;
  SECItem eku{};
  const int savedError = PORT_GetError();
  if (CERT_FindCertExtension(cert, OIDTAG_X509_EXT_KEY_USAGE, &eku) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return PR_FALSE;
  }
  CERTOidSequence* seq = CERT_DecodeOidSequence(&eku);
  SECITEM_FreeItem(&eku, PR_FALSE);
  bool found = false;
  for (SECItem** o = seq != nullptr ? seq->oids : nullptr; o != nullptr && *o != nullptr && !found; ++o) {
    found = SECOID_FindOIDTag(*o) == OIDTAG_MAKER_EXPORT_APPROVED;
  }
  CERT_DestroyOidSequence(seq);
  PORT_SetError(savedError);
  return found ? PR_TRUE : PR_FALSE;
}

// ------------------------------------------------------------------ building

namespace {

// Links live in the builder's pool while the extensions they point to live in the owner's, so the
// list can be dropped without touching the result.
struct ExtensionNode {
  CERTCertExtension* ext;
  ExtensionNode* next;
};

}  // namespace

// Collects extensions for a certificate, CRL or other owner until CERT_FinishExtensions installs
// them. Two pools are in play: the builder's holds the builder and its list and is dropped at the
// end, the owner's holds what must outlive it.
struct CERTExtensionBuilder {
  CERTExtensionOwner kind;
  void* owner;
  PLArenaPool* ownerArena;        // holds the extensions
  CERTCertExtension*** extensions;  // the owner's field
  SECItem* version;                 // the owner's field
  PLArenaPool* arena;             // the builder's own: the list links
  ExtensionNode* head;            // newest first
  int count;
};

// The builder lies in its own pool, which CERT_FinishExtensions frees. The owner's fields are only
// remembered here by address and are not changed before that call.
CERTExtensionBuilder* cert_StartExtensions(void* owner, PLArenaPool* ownerArena, CERTCertExtension*** extensions,
                                           SECItem* version, CERTExtensionOwner kind) {
  if (owner == nullptr || ownerArena == nullptr || extensions == nullptr || version == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* handle = static_cast<CERTExtensionBuilder*>(PORT_ArenaZAlloc(arena, sizeof(CERTExtensionBuilder)));
  if (handle == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  *handle = CERTExtensionBuilder{kind, owner, ownerArena, extensions, version, arena, nullptr, 0};
  return handle;
}

// The certificate must outlive the builder, which keeps pointers to its pool and fields.
CERTExtensionBuilder* CERT_StartCertExtensions(CERTCertificate* cert) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  return cert_StartExtensions(cert, cert->arena, &cert->extensions, &cert->version, certOwnerCertificate);
}

// The extension goes into the owner's pool and is linked in as the last step, so a failure leaves
// the list and the count as they were. Repeated OIDs are not rejected. Without copyData the
// value's bytes are borrowed and must live as long as the owner.
SECStatus CERT_AddExtensionByOID(CERTExtensionBuilder* handle, const SECItem* oid, const SECItem* value,
                                 PRBool critical, PRBool copyData) {
  if (handle == nullptr || oid == nullptr || value == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ks::cert::PoolMark ownerMark(handle->ownerArena);
  auto* ext = static_cast<CERTCertExtension*>(PORT_ArenaZAlloc(handle->ownerArena, sizeof(CERTCertExtension)));
  if (ext == nullptr || SECITEM_CopyItem(handle->ownerArena, &ext->id, oid) != SEC_SUCCESS) return SEC_FAILURE;
  // Without the flag the item stays empty from the zeroed allocation, which stands for the default
  // of not critical.
  if (critical) {
    auto* flag = static_cast<unsigned char*>(PORT_ArenaAlloc(handle->ownerArena, 1));
    if (flag == nullptr) return SEC_FAILURE;
    *flag = 0xFF;
    ext->critical = SECItem{0, flag, 1};
  }
  if (copyData) {
    if (SECITEM_CopyItem(handle->ownerArena, &ext->value, value) != SEC_SUCCESS) return SEC_FAILURE;
  } else {
    ext->value = *value;
  }
  auto* node = static_cast<ExtensionNode*>(PORT_ArenaAlloc(handle->arena, sizeof(ExtensionNode)));
  if (node == nullptr) return SEC_FAILURE;
  *node = ExtensionNode{ext, handle->head};
  handle->head = node;
  ++handle->count;
  ownerMark.keep = true;
  return SEC_SUCCESS;
}

SECStatus CERT_AddExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value, PRBool critical,
                            PRBool copyData) {
  const SECItem* oid = OIDOfTag(tag);
  if (oid == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return CERT_AddExtensionByOID(handle, oid, value, critical, copyData);
}

// Encodes the value as one primitive of the given type with a one-row template built on the spot.
// The type becomes that row's tag, hence the check of its range.
SECStatus CERT_EncodeAndAddExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value, PRBool critical,
                                     int type) {
  if (handle == nullptr || value == nullptr || type <= 0 || type > static_cast<int>(ASN1T_BMP_STRING)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const SEC_ASN1Template t[] = {{static_cast<uint32_t>(type), 0, nullptr, sizeof(SECItem)}, {0}};
  ks::cert::PoolMark mark(handle->ownerArena);
  SECItem encoded{};
  if (SEC_ASN1EncodeItem(handle->ownerArena, &encoded, value, t) == nullptr) return SEC_FAILURE;
  // No copy is needed, as the encoded bytes are already in the owner's pool.
  if (CERT_AddExtension(handle, tag, &encoded, critical, PR_FALSE) != SEC_SUCCESS) return SEC_FAILURE;
  mark.keep = true;
  return SEC_SUCCESS;
}

// Takes flags with their length in bytes and passes on a length in bits without trailing zeros:
// the byte 06 becomes 7 bits and is encoded as 03 02 01 06, with one unused bit.
SECStatus CERT_EncodeAndAddBitStrExtension(CERTExtensionBuilder* handle, int tag, const SECItem* value,
                                           PRBool critical) {
  if (value == nullptr || value->data == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECItem bits{};
  PrepareBitStringForEncoding(&bits, value);
  return CERT_EncodeAndAddExtension(handle, tag, &bits, critical, ASN1T_BIT_STRING);
}

// Installs the collected extensions in the owner and ends the builder. The builder is freed on
// failure too, so the handle must not be used again whatever the result.
SECStatus CERT_FinishExtensions(CERTExtensionBuilder* handle) {
  if (handle == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECStatus rv = SEC_FAILURE;
  // One slot more than the count, for the null that ends the array; FindByOID and the other walks
  // stop there.
  auto* array = static_cast<CERTCertExtension**>(
      PORT_ArenaZAlloc(handle->ownerArena, sizeof(CERTCertExtension*) * (static_cast<size_t>(handle->count) + 1)));
  if (array != nullptr) {
    int i = 0;
    // The list runs from the newest entry, so adding A, B and C gives C, B, A. FindByOID thus
    // finds the latest of several extensions with the same OID.
    for (ExtensionNode* n = handle->head; n != nullptr; n = n->next) array[i++] = n->ext;
    array[i] = nullptr;
    // Versions are encoded one lower than they are called: extensions need a v2 CRL, encoded as 1,
    // and a v3 certificate, encoded as 2.
    const long version = handle->kind == certOwnerCRL ? 1 : 2;
    SECItem versionItem{};
    // The owner's two fields are written together and only once the version is encoded, so a
    // failure leaves the owner as it was.
    if (SEC_ASN1EncodeInteger(handle->ownerArena, &versionItem, version) != nullptr) {
      *handle->extensions = array;
      *handle->version = versionItem;
      rv = SEC_SUCCESS;
    }
  }
  PORT_FreeArena(handle->arena, PR_FALSE);
  return rv;
}
