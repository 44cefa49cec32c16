// The DER forms of keys, key parameters, subject public key infos and the
// PKCS #8 records.
#include <cstddef>

#include "security/lib/key/key_records.h"

namespace {

// Gives the [0] row of the PrivateKeyInfo template its underlying type: the implicit tag replaces
// the SET tag, so the element type has to come from here.
const SEC_ASN1Template kSetOfAttributeTemplate[] = {{ASN1T_SET_OF, 0, SECKEY_AttributeTemplate, 0}};

}  // namespace

// Rows read as kind, offset in the record, sub-template and size; the first row carries the size
// of the whole record and a zero row ends the table. The extern declarations in key_records.h give
// these const arrays external linkage, so that include must stay. No row covers arena, which the
// caller has to set.
const SEC_ASN1Template CERT_SubjectPublicKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTSubjectPublicKeyInfo)},
    {ASN1T_INLINE, offsetof(CERTSubjectPublicKeyInfo, algorithm), SECOID_AlgorithmIDTemplate, 0},
    {ASN1T_BIT_STRING, offsetof(CERTSubjectPublicKeyInfo, subjectPublicKey), nullptr, 0},
    {0, 0, nullptr, 0}};

// Offsets run from the start of SECKEYPublicKey into its union, so the target must be the whole
// record, not a bare SECKEYRSAPublicKey. No row fills keyType; the caller sets it.
const SEC_ASN1Template SECKEY_RSAPublicKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYPublicKey)},
    {ASN1T_INTEGER, offsetof(SECKEYPublicKey, u.rsa.modulus), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYPublicKey, u.rsa.publicExponent), nullptr, 0},
    {0, 0, nullptr, 0}};

// With no SEQUENCE around the value, the single INTEGER row carries the record size itself. p, q
// and g are not part of this form and are decoded separately.
const SEC_ASN1Template SECKEY_DSAPublicKeyTemplate[] = {
    {ASN1T_INTEGER, offsetof(SECKEYPublicKey, u.dsa.publicValue), nullptr, sizeof(SECKEYPublicKey)},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template SECKEY_DHPublicKeyTemplate[] = {
    {ASN1T_INTEGER, offsetof(SECKEYPublicKey, u.dh.publicValue), nullptr, sizeof(SECKEYPublicKey)},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template SECKEY_KEAPublicKeyTemplate[] = {
    {ASN1T_INTEGER, offsetof(SECKEYPublicKey, u.kea.publicValue), nullptr, sizeof(SECKEYPublicKey)},
    {0, 0, nullptr, 0}};

// The three INTEGERs are told apart by position alone, so swapping rows would still decode but put
// values in the wrong fields.
const SEC_ASN1Template SECKEY_PQGParamsTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYPQGParams)},
    {ASN1T_INTEGER, offsetof(SECKEYPQGParams, prime), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYPQGParams, subPrime), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYPQGParams, base), nullptr, 0},
    {0, 0, nullptr, 0}};

// Base comes second here, where the PQG form has q. For an X9.42 sequence p, g, q, j the first two
// rows take p and g and the skip row passes over q and j.
const SEC_ASN1Template SECKEY_DHParamKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYDHParams)},
    {ASN1T_INTEGER, offsetof(SECKEYDHParams, prime), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYDHParams, base), nullptr, 0},
    {ASN1T_SKIP_REST, 0, nullptr, 0},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template SECKEY_KEAParamsTemplate[] = {
    {ASN1T_OCTET_STRING, offsetof(SECKEYKEAParams, hash), nullptr, sizeof(SECKEYKEAParams)},
    {0, 0, nullptr, 0}};

// OCTET STRINGs carry no sign byte: a 128-byte prime with its top bit set takes 128 content bytes
// here but 129 as an INTEGER.
const SEC_ASN1Template SECKEY_FortezzaParameterTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYPQGParams)},
    {ASN1T_OCTET_STRING, offsetof(SECKEYPQGParams, prime), nullptr, 0},
    {ASN1T_OCTET_STRING, offsetof(SECKEYPQGParams, subPrime), nullptr, 0},
    {ASN1T_OCTET_STRING, offsetof(SECKEYPQGParams, base), nullptr, 0},
    {0, 0, nullptr, 0}};

// Each inline row adds its offset to those of the inner template, so the second prime lands in
// dssParams.prime. KEA comes first in the encoding.
const SEC_ASN1Template SECKEY_FortezzaDiffParameterTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYPQGDualParams)},
    {ASN1T_INLINE, offsetof(SECKEYPQGDualParams, keaParams), SECKEY_FortezzaParameterTemplate, 0},
    {ASN1T_INLINE, offsetof(SECKEYPQGDualParams, dssParams), SECKEY_FortezzaParameterTemplate, 0},
    {0, 0, nullptr, 0}};

// The flags and number make the leading byte 0x80 + 0x20 + 1 = A1, and the explicit tag wraps a
// complete inner SEQUENCE.
const SEC_ASN1Template SECKEY_FortezzaPreParamTemplate[] = {
    {ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 1, 0, SECKEY_FortezzaParameterTemplate,
     sizeof(SECKEYPQGParams)},
    {0, 0, nullptr, 0}};

// Leading byte A0. This form fills two parameter sets, so its target must be a
// SECKEYPQGDualParams; a single SECKEYPQGParams would be overrun.
const SEC_ASN1Template SECKEY_FortezzaAltPreParamTemplate[] = {
    {ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, 0, SECKEY_FortezzaDiffParameterTemplate,
     sizeof(SECKEYPQGDualParams)},
    {0, 0, nullptr, 0}};

// Values are kept as undecoded DER, tag and length included, because their type depends on
// attrType.
const SEC_ASN1Template SECKEY_AttributeTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYAttribute)},
    {ASN1T_OBJECT_ID, offsetof(SECKEYAttribute, attrType), nullptr, 0},
    {ASN1T_SET_OF, offsetof(SECKEYAttribute, attrValue), SEC_AnyTemplate, 0},
    {0, 0, nullptr, 0}};

// The attributes row is optional and last; when [0] is absent the attributes pointer stays null in
// a zeroed record.
const SEC_ASN1Template SECKEY_PrivateKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYPrivateKeyInfo)},
    {ASN1T_INTEGER, offsetof(SECKEYPrivateKeyInfo, version), nullptr, 0},
    {ASN1T_INLINE, offsetof(SECKEYPrivateKeyInfo, algorithm), SECOID_AlgorithmIDTemplate, 0},
    {ASN1T_OCTET_STRING, offsetof(SECKEYPrivateKeyInfo, privateKey), nullptr, 0},
    {ASN1T_OPTIONAL | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(SECKEYPrivateKeyInfo, attributes),
     kSetOfAttributeTemplate, 0},
    {0, 0, nullptr, 0}};

// For a target that is a pointer to the record rather than the record itself.
const SEC_ASN1Template SECKEY_PointerToPrivateKeyInfoTemplate[] = {
    {ASN1T_POINTER, 0, SECKEY_PrivateKeyInfoTemplate, 0}, {0, 0, nullptr, 0}};

const SEC_ASN1Template SECKEY_EncryptedPrivateKeyInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYEncryptedPrivateKeyInfo)},
    {ASN1T_INLINE, offsetof(SECKEYEncryptedPrivateKeyInfo, algorithm), SECOID_AlgorithmIDTemplate, 0},
    {ASN1T_OCTET_STRING, offsetof(SECKEYEncryptedPrivateKeyInfo, encryptedData), nullptr, 0},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template SECKEY_PointerToEncryptedPrivateKeyInfoTemplate[] = {
    {ASN1T_POINTER, 0, SECKEY_EncryptedPrivateKeyInfoTemplate, 0}, {0, 0, nullptr, 0}};

// The rows follow the PKCS #1 order, version first. Private key tables address
// SECKEYLowPrivateKey, whose layout must not be mixed with that of SECKEYPublicKey.
const SEC_ASN1Template SECKEY_RSAPrivateKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYLowPrivateKey)},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.version), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.modulus), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.publicExponent), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.privateExponent), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.prime1), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.prime2), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.exponent1), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.exponent2), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.rsa.coefficient), nullptr, 0},
    {0, 0, nullptr, 0}};

// The public value comes before the private one. p, q and g are absent, so a key read this way
// needs its parameters from elsewhere.
const SEC_ASN1Template SECKEY_DSAPrivateKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECKEYLowPrivateKey)},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.dsa.publicValue), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.dsa.privateValue), nullptr, 0},
    {0, 0, nullptr, 0}};

// Holds x alone; y as well as the parameters must be supplied separately after decoding.
const SEC_ASN1Template SECKEY_DSAPrivateKeyExportTemplate[] = {
    {ASN1T_INTEGER, offsetof(SECKEYLowPrivateKey, u.dsa.privateValue), nullptr, sizeof(SECKEYLowPrivateKey)},
    {0, 0, nullptr, 0}};

// ANY keeps the complete encoding of the key info, header included, so spki can be passed on as
// DER to a decoder using CERT_SubjectPublicKeyInfoTemplate.
const SEC_ASN1Template CERT_PublicKeyAndChallengeTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTPublicKeyAndChallenge)},
    {ASN1T_ANY, offsetof(CERTPublicKeyAndChallenge, spki), nullptr, 0},
    {ASN1T_IA5_STRING, offsetof(CERTPublicKeyAndChallenge, challenge), nullptr, 0},
    {0, 0, nullptr, 0}};
