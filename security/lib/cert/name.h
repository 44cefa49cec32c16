// X.501 distinguished names as the certificate layer holds them: the
// records, their DER templates, construction, copying, comparison, the
// RFC 1485 text form in both directions and the single-attribute getters.
//
// A name lists its RDNs in DER order (most general first: the country before
// the common name); its text form lists them the other way round, most
// specific first ("CN=Joe, O=Acme, C=US"). Text is UTF-8; UniversalString
// values are converted through the UCS-4/UTF-8 hook of memory.h and
// BMPString values through the UCS-2/UTF-8 one; without its hook such a
// value cannot be read (nor, for UniversalString, built). UTF8String values
// are read as they stand once they prove to be UTF-8. Names are built in
// PrintableString, T61String, IA5String or UniversalString only.
//
// Failures return null or SEC_FAILURE and leave the reason in the thread's
// error code: SECERR_INVALID_AVA for a malformed text or an attribute the
// text form does not know, SECERR_OUTPUT_LEN for a value too long to write,
// SECERR_INVALID_ARGS for a construction the kinds do not allow,
// SECERR_NO_MEMORY, and the decoder's error for a damaged encoding. Nothing
// partial is ever returned.
#ifndef SECURITY_LIB_CERT_NAME_H
#define SECURITY_LIB_CERT_NAME_H

#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// One attribute value assertion.
struct CERTAVA {
  SECItem type;   // contents octets of the attribute's OBJECT IDENTIFIER
  SECItem value;  // the complete DER of the value: tag byte, length, content
};

// A relative distinguished name: a null-terminated array of AVAs.
struct CERTRDN {
  CERTAVA** avas;
};

// A distinguished name.
struct CERTName {
  PLArenaPool* arena;  // the pool that owns the name; null when it lives in someone else's
  CERTRDN** rdns;      // null-terminated, in DER order (most general first)
};

// Value string types (DER tags) an AVA may be built with.
inline constexpr int CERT_AVA_PRINTABLE_STRING = 19;
inline constexpr int CERT_AVA_T61_STRING = 20;
inline constexpr int CERT_AVA_IA5_STRING = 22;
inline constexpr int CERT_AVA_UNIVERSAL_STRING = 28;

// Longest text of a whole keyword=value in the text form, with its NUL.
inline constexpr int CERT_MAX_AVA_TEXT = 384;

// SEQUENCE { OBJECT IDENTIFIER, ANY } over CERTAVA; SET OF AVA over CERTRDN;
// SEQUENCE OF RDN over CERTName.
extern const SEC_ASN1Template cert_AVATemplate[];
extern const SEC_ASN1Template CERT_RDNTemplate[];
extern const SEC_ASN1Template CERT_NameTemplate[];

// Construction. Storage comes from the pool.
//
// An AVA of one of the nine kinds of the text form (common name, country,
// locality, state, organisation, unit, PKCS #9 e-mail, RFC 1274 uid and mail)
// with a value of string type 19, 20, 22 or 28 made from UTF-8 text no longer
// than the kind's limit. Anything else is SECERR_INVALID_ARGS, as is text the
// UCS-4 hook cannot convert (or no hook) for type 28.
CERTAVA* CERT_CreateAVA(PLArenaPool* arena, SECOidTag kind, int valueType, const char* value);
// An RDN of the given AVAs (a null ends the list; none makes an empty RDN).
CERTRDN* CERT_CreateRDN(PLArenaPool* arena, CERTAVA* ava0, ...);
// A name with a pool of its own, of the given RDNs (a null ends the list).
CERTName* CERT_CreateName(CERTRDN* rdn, ...);
// Append to the null-terminated array, growing it in the pool (the name's
// own pool for CERT_AddRDN).
SECStatus CERT_AddAVA(PLArenaPool* arena, CERTRDN* rdn, CERTAVA* ava);
SECStatus CERT_AddRDN(CERTName* name, CERTRDN* rdn);

// Copies. CERT_CopyName first destroys the destination (its own pool is
// freed if it had one), then gives it `arena` and copies of every RDN; on a
// failure the destination is left empty.
CERTAVA* CERT_CopyAVA(PLArenaPool* arena, const CERTAVA* src);
SECStatus CERT_CopyRDN(PLArenaPool* arena, CERTRDN* dest, const CERTRDN* src);
SECStatus CERT_CopyName(PLArenaPool* arena, CERTName* dest, const CERTName* src);

// Frees the name's own pool when it has one, then clears both fields. The
// record itself, when it lived in that pool, is gone afterwards. Null is
// accepted.
void CERT_DestroyName(CERTName* name);

// The AVA's SECOidTag, or -1 when its type is empty or not in the OID table.
SECOidTag CERT_GetAVATag(const CERTAVA* ava);

// Comparison. AVAs: the types, then the values (SECITEM_CompareItem). RDNs
// and names: the one with fewer elements is less (-1 / 1); otherwise the
// first non-zero pairwise comparison, 0 when all are equal.
int CERT_CompareAVA(const CERTAVA* a, const CERTAVA* b);
int CERT_CompareRDN(const CERTRDN* a, const CERTRDN* b);
int CERT_CompareName(const CERTName* a, const CERTName* b);

// Text form (RFC 1485).
//
// A new name (own pool) from text such as "CN=Joe, O=Acme, C=US"; every AVA
// becomes an RDN of its own. Null with SECERR_INVALID_AVA when the text is
// malformed, names an unknown keyword or holds no AVA.
CERTName* CERT_AsciiToName(const char* string);
// One AVA from the text at *pbp (not beyond endptr), advancing *pbp past it
// and its separator. With singleAVA set the text must end after the value.
CERTAVA* CERT_ParseRFC1485AVA(PLArenaPool* arena, const char** pbp, const char* endptr, PRBool singleAVA);
// The name's text (a heap string the caller frees with PORT_Free), most
// specific RDN first, AVAs separated by ", "; null when an attribute is not
// one of the nine kinds or a value cannot be written (SECERR_INVALID_AVA,
// SECERR_OUTPUT_LEN, SECERR_NO_MEMORY).
char* CERT_NameToAscii(const CERTName* name);
// Writes the value (srclen bytes) into dst (dstlen bytes with the NUL),
// quoted when it holds a special character or a leading or trailing blank,
// with a backslash before every double quote and backslash inside quotes.
// SECERR_OUTPUT_LEN when it does not fit.
SECStatus CERT_RFC1485_EscapeAndQuote(char* dst, int dstlen, const char* src, int srclen);
// The content of a DER PrintableString, T61String, IA5String,
// UniversalString, UTF8String or BMPString value as text (UTF-8 for the last
// three) in a new heap item (SECITEM_FreeItem(item, PR_TRUE)); the data are
// followed by a NUL that the length does not count. Null for any other type
// or a damaged value; SECERR_INVALID_AVA for a UTF8String that is not UTF-8,
// a BMPString of an odd length or holding a surrogate, and a Unicode value
// the installed converter refuses (or none is installed). A NUL inside is
// kept: the getters and the text form refuse such values.
SECItem* CERT_DecodeAVAValue(const SECItem* derAVAValue);
// True when the value is a UniversalString; always false for the kinds
// written in IA5String or PrintableString only (e-mail, country, mail).
PRBool CERT_IsAVAInUnicode(const CERTAVA* ava, SECOidTag tag);

// Getters: a new NUL-terminated heap string (PORT_Free) or null. The first
// AVA of the tag, RDNs in DER order. A value holding a NUL byte gives null,
// so that it is never read cut short.
char* CERT_GetNameElement(const CERTName* name, SECOidTag tag);
char* CERT_GetCommonName(const CERTName* name);
char* CERT_GetCountryName(const CERTName* name);
char* CERT_GetLocalityName(const CERTName* name);
char* CERT_GetStateName(const CERTName* name);
char* CERT_GetOrgName(const CERTName* name);
char* CERT_GetOrgUnitName(const CERTName* name);
char* CERT_GetCertUid(const CERTName* name);
// The PKCS #9 e-mail AVA, else the RFC 1274 mail AVA, lower-cased.
char* CERT_GetCertEmailAddress(const CERTName* name);
// A lower-cased heap copy; null for null.
char* CERT_FixupEmailAddr(const char* addr);

#endif  // SECURITY_LIB_CERT_NAME_H
