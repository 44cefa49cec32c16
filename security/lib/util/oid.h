// Object identifiers and algorithm identifiers.
//
// Every algorithm, attribute type, content type and certificate extension
// the library knows is a row of one built-in table; its SECOidTag
// (oidtag.h) is the row number. Lookups go from tag to row directly and from
// OID bytes to row through an index of the rows ordered by their bytes, made
// when the library is compiled; the built-in rows are looked up without any
// lock, by any number of threads at once.
//
// Entries added at run time get the tags from OIDTAG_TOTAL on, in order. They
// sit in a table of their own, under a readers-writer lock, searched after
// the built-in rows (so an added entry never shadows a built-in one with the
// same bytes). Lookups skip that table while nothing has been added.
#ifndef SECURITY_LIB_UTIL_OID_H
#define SECURITY_LIB_UTIL_OID_H

#include <cstdint>

#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// Item type of the OID bytes in the table's rows.
inline constexpr int32_t SEC_ITEM_TYPE_OID = 9;

// No PKCS #11 mechanism.
inline constexpr uint32_t SEC_OID_NO_MECHANISM = 0xffffffff;

// Whether an OID names a certificate extension, and whether the certificate
// code processes it.
enum SECOidExtensionSupport : int32_t {
  OID_NOT_EXTENSION = 0,
  OID_EXTENSION_UNSUPPORTED = 1,
  OID_EXTENSION_SUPPORTED = 2,
};

struct SECOidEntry {
  SECItem oid;  // the contents octets of the OBJECT IDENTIFIER (no tag or length)
  SECOidTag tag;
  const char* description;
  uint32_t mechanism;  // PKCS #11 mechanism, or SEC_OID_NO_MECHANISM
  SECOidExtensionSupport supportedExtension;
};

// An algorithm identifier: the OID bytes and the DER of its parameters
// (05 00 for NULL; empty when absent).
struct SECAlgorithmID {
  SECItem algorithm;
  SECItem parameters;
};

// SEQUENCE { OBJECT IDENTIFIER, ANY OPTIONAL } over SECAlgorithmID.
extern const SEC_ASN1Template SECOID_AlgorithmIDTemplate[];

// The entry of the OID bytes, or null with SECERR_LIBRARY_FAILURE.
const SECOidEntry* SECOID_FindOID(const SECItem* oid);
// Its tag, OIDTAG_UNKNOWN when not found.
SECOidTag SECOID_FindOIDTag(const SECItem* oid);
// The entry of a tag (built-in or added), or null.
const SECOidEntry* SECOID_FindOIDByTag(SECOidTag tag);
const char* SECOID_FindOIDTagDescription(SECOidTag tag);
// True when the OID is an extension the certificate code processes.
PRBool SECOID_KnownCertExtenOID(const SECItem* extenOid);
// Adds an entry (tag OIDTAG_TOTAL + the number added before it), with heap
// copies of the bytes and the description. It may be called while other
// threads look OIDs up. Entries stay for the life of the process; of two with
// the same bytes a lookup by bytes finds the first. -1 with
// SECERR_INVALID_ARGS for a missing or empty OID, SECERR_NO_MEMORY when out of
// memory.
SECStatus SECOID_AddEntry(const SECItem* oid, const char* description, uint32_t mechanism);

// The tag of an identifier's algorithm; OIDTAG_UNKNOWN when it is missing
// or unknown.
SECOidTag SECOID_GetAlgorithmTag(const SECAlgorithmID* aid);
// Sets the algorithm of a tag (SECERR_INVALID_ALGORITHM when there is none);
// without parameters they become the DER NULL, an empty item leaves them
// absent. Data come from the pool, or the heap without one.
SECStatus SECOID_SetAlgorithmID(PLArenaPool* arena, SECAlgorithmID* aid, SECOidTag tag, const SECItem* params);
SECStatus SECOID_CopyAlgorithmID(PLArenaPool* arena, SECAlgorithmID* to, const SECAlgorithmID* from);
// Compares the algorithms, then the parameters (as SECITEM_CompareItem).
int SECOID_CompareAlgorithmID(const SECAlgorithmID* a, const SECAlgorithmID* b);
// Frees the heap data of both items; the record too when freeit is exactly 1.
void SECOID_DestroyAlgorithmID(SECAlgorithmID* aid, PRBool freeit);

#endif  // SECURITY_LIB_UTIL_OID_H
