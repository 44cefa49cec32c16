// The older one-shot DER encoder with its own row format, small DER helpers
// (header and integer contents), and the conversions between the library's
// time (microseconds since 1970-01-01 00:00:00 UTC) and UTCTime and
// GeneralizedTime texts, with the validity record built on them.
#ifndef SECURITY_LIB_UTIL_DER_H
#define SECURITY_LIB_UTIL_DER_H

#include <cstdint>

#include "platform/runtime/types.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

// A row of the older encoder's templates. The kind holds the tag (the
// ASN1T_ tag numbers, constructed bit and class) and these flags.
inline constexpr uint32_t DERT_OPTIONAL = 0x100;
inline constexpr uint32_t DERT_EXPLICIT = 0x200;
// The field is a SECItem already holding a complete encoding.
inline constexpr uint32_t DERT_ANY = 0x400;
// The field is a record described by sub.
inline constexpr uint32_t DERT_INLINE = 0x800;
// The field points to the record or item.
inline constexpr uint32_t DERT_POINTER = 0x1000;
// With SEQUENCE or SET: SEQUENCE OF / SET OF records described by sub; with
// another kind: items of that kind. The field points to a null-terminated
// array of pointers.
inline constexpr uint32_t DERT_ARRAY = 0x2000;
// Nothing is written for the row.
inline constexpr uint32_t DERT_PREENCODED = 0x4000;

struct DERTemplate {
  uint32_t kind;
  uint32_t offset;          // of the field in the record
  const DERTemplate* sub;   // inline and pointed-to records, array elements
  uint32_t arg;             // the underlying kind of a tagged row without sub
};

// One-row templates over a SECItem.
extern const DERTemplate SECAnyTemplate[];
extern const DERTemplate SECBitStringTemplate[];
extern const DERTemplate SECBooleanTemplate[];
extern const DERTemplate SECIA5StringTemplate[];
extern const DERTemplate SECIntegerTemplate[];
extern const DERTemplate SECNullTemplate[];
extern const DERTemplate SECObjectIDTemplate[];
extern const DERTemplate SECOctetStringTemplate[];
extern const DERTemplate SECPrintableStringTemplate[];
extern const DERTemplate SECT61StringTemplate[];
extern const DERTemplate SECUTCTimeTemplate[];
// Over SECAlgorithmID (oid.h): SEQUENCE { OBJECT IDENTIFIER, ANY OPTIONAL }.
extern const DERTemplate SECAlgorithmIDTemplate[];
// Over CERTValidity: SEQUENCE { UTCTime notBefore, UTCTime notAfter }.
extern const DERTemplate CERTValidityTemplate[];
// Over a digest-info record laid out as {PLArenaPool* arena; SECAlgorithmID
// digestAlgorithm; SECItem digest}: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
extern const DERTemplate SGNDigestInfoTemplate[];
// Over a signed-data record laid out as {SECItem data; SECAlgorithmID
// signatureAlgorithm; SECItem signature (length in bits)}: SEQUENCE { the
// data as they stand, AlgorithmIdentifier, BIT STRING }.
extern const DERTemplate CERTSignedDataTemplate[];

// Encodes the record at src (plus the template's offset) into dest, with
// data from the pool.
SECStatus DER_Encode(PLArenaPool* arena, SECItem* dest, const DERTemplate* t, const void* src);
// Bytes of a DER length field: 1 below 128, 2 below 256, 3 below 65536, 4 up
// to 0xffffff, else 5.
int DER_LengthLength(uint32_t len);
// Writes identifier and length; returns the position after them.
unsigned char* DER_StoreHeader(unsigned char* to, uint32_t kind, uint32_t len);

// INTEGER contents: the shortest two's-complement form of a signed value;
// the unsigned form adds a leading zero byte where needed. Data from the
// pool, or the heap without one.
SECStatus DER_SetInteger(PLArenaPool* arena, SECItem* it, int32_t i);
SECStatus DER_SetUInteger(PLArenaPool* arena, SECItem* it, uint32_t ui);
// Values that do not fit set SECERR_BAD_DER and give the saturated value.
int32_t DER_GetInteger(const SECItem* it);
uint32_t DER_GetUInteger(const SECItem* it);

// Times. The writers give heap data (13 bytes YYMMDDhhmmssZ, 15 bytes
// YYYYMMDDhhmmssZ); UTCTime refuses years before 1970. Texts that do not
// parse fail with SECERR_INVALID_TIME.
SECStatus DER_TimeToUTCTime(SECItem* dst, PRTime gmttime);
SECStatus DER_AsciiToTime(PRTime* dst, const char* string);
SECStatus DER_UTCTimeToTime(PRTime* dst, const SECItem* time);
SECStatus DER_TimeToGeneralizedTime(SECItem* dst, PRTime gmttime);
SECStatus DER_GeneralizedTimeToTime(PRTime* dst, const SECItem* time);
// The time in GMT through the runtime's strftime-style formatter (a heap
// text, free with PORT_Free), or null.
char* CERT_UTCTime2FormattedAscii(PRTime utcTime, const char* format);
char* CERT_GenTime2FormattedAscii(PRTime genTime, const char* format);
// A UTCTime item as "%a %b %d %H:%M:%S %Y" or "%a %b %d, %Y"; null when it
// does not parse.
char* DER_UTCTimeToAscii(const SECItem* utcTime);
char* DER_UTCDayToAscii(const SECItem* utctime);

// Dates that may be written in either form (certificate validity, revocation
// lists): UTCTime up to 2049, GeneralizedTime from 2050 on. Such an item
// holds the text alone; its `type` is ASN1T_GENERALIZED_TIME for a
// GeneralizedTime and anything else (ASN1T_UTC_TIME, or 0 as the writers
// above leave it) for a UTCTime.
//
// Turns an item holding a whole UTCTime or GeneralizedTime encoding (tag,
// short length and text, as an ANY row decodes it) into that form, in place.
// Any other tag, a long or wrong length fail with SECERR_INVALID_TIME.
SECStatus DER_TimeChoiceFromEncoding(SECItem* item);
// The time of such an item, read by the form its type names.
SECStatus DER_DecodeTimeChoice(PRTime* dst, const SECItem* time);

// A validity period in its own pool.
struct CERTValidity {
  PLArenaPool* arena;
  SECItem notBefore;  // time text; its type tells the form (see DER_DecodeTimeChoice)
  SECItem notAfter;
};
// The same SEQUENCE for the template engine. Decoding accepts either form
// for each date and leaves the whole encoding in the item (finish with
// DER_TimeChoiceFromEncoding); encoding writes each text in the form its
// type names.
extern const SEC_ASN1Template CERT_ValidityTemplate[];

CERTValidity* CERT_CreateValidity(PRTime notBefore, PRTime notAfter);
// Makes `arena` the destination's pool (freeing the one it had, unless it is
// the same) and copies both times into it. The destination must not lie in
// its previous pool (refused with SECERR_INVALID_ARGS). The forms of the
// times are kept.
SECStatus CERT_CopyValidity(PLArenaPool* arena, CERTValidity* dest, const CERTValidity* src);
// Frees the record's pool; null or a record without pool is accepted.
void CERT_DestroyValidity(CERTValidity* v);

#endif  // SECURITY_LIB_UTIL_DER_H
