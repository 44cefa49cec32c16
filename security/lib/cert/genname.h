// X.509 GeneralName values and the name-constraints extension: the
// in-memory lists, their encoding and decoding, selection by type, the
// wildcard matcher and the matching of a name against a list of
// constraints, which chain verification runs for every CA that carries name
// constraints.
//
// Lists are circular and doubly linked; a list is named by its first
// element and a single element links to itself. Every walk stops when it is
// back at the head. Decoded records live in the caller's pool; a decoding
// that fails gives null with the decoder's error and leaves nothing in the
// pool.
#ifndef SECURITY_LIB_CERT_GENNAME_H
#define SECURITY_LIB_CERT_GENNAME_H

#include "security/lib/cert/name.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

// The context tag of the GeneralName CHOICE plus one.
enum CERTGeneralNameType : int32_t {
  certOtherName = 1,
  certRFC822Name = 2,
  certDNSName = 3,
  certX400Address = 4,
  certDirectoryName = 5,
  certEDIPartyName = 6,
  certURI = 7,
  certIPAddress = 8,
  certRegisterID = 9,
};

// An otherName: the value (the DER inside its [0] wrapper) and the type-id.
struct OtherName {
  SECItem name;
  SECItem oid;  // contents octets of the OBJECT IDENTIFIER
};

struct CERTGeneralName {
  CERTGeneralNameType type;
  union {
    CERTName directoryName;  // certDirectoryName
    OtherName OthName;       // certOtherName
    SECItem other;           // every other type: the content octets (an X.400
                             // address and an EDI party name: the whole element)
  } name;
  SECItem derDirectoryName;  // certDirectoryName: the DER of the name
  struct {
    CERTGeneralName* next;
    CERTGeneralName* prev;
  } l;
};

// One subtree of a name constraint.
struct CERTNameConstraint {
  CERTGeneralName name;  // the base
  SECItem DERName;       // the DER of the base
  SECItem min;           // INTEGER contents; 0 when absent from the encoding
  SECItem max;           // INTEGER contents; empty when absent
  struct {
    CERTNameConstraint* next;
    CERTNameConstraint* prev;
  } l;
};

struct CERTNameConstraints {
  CERTNameConstraint* permited;  // circular list, or null
  CERTNameConstraint* excluded;
  SECItem** DERPermited;         // null-terminated array of subtree encodings
  SECItem** DERExcluded;
};

// One template per GeneralName type, over CERTGeneralName.
extern const SEC_ASN1Template CERTOtherNameTemplate[];
extern const SEC_ASN1Template CERT_RFC822NameTemplate[];
extern const SEC_ASN1Template CERT_DNSNameTemplate[];
extern const SEC_ASN1Template CERT_X400AddressTemplate[];
// [4] EXPLICIT Name, kept as its DER in derDirectoryName.
extern const SEC_ASN1Template CERT_DirectoryNameTemplate[];
extern const SEC_ASN1Template CERT_EDIPartyNameTemplate[];
extern const SEC_ASN1Template CERT_URITemplate[];
extern const SEC_ASN1Template CERT_IPAddressTemplate[];
extern const SEC_ASN1Template CERT_RegisteredIDTemplate[];
// SEQUENCE OF ANY over a null-terminated SECItem* array: a list of names.
extern const SEC_ASN1Template CERT_GeneralNameTemplate[];
// SEQUENCE { ANY base, [0] IMPLICIT INTEGER OPTIONAL, [1] IMPLICIT INTEGER
// OPTIONAL } over CERTNameConstraint.
extern const SEC_ASN1Template CERTNameConstraintTemplate[];
// SEQUENCE { [0] IMPLICIT SEQUENCE OF ANY OPTIONAL, [1] ... } over
// CERTNameConstraints (the DER arrays).
extern const SEC_ASN1Template CERTNameConstraintsTemplate[];

// General names. Storage comes from the pool; a pool is required.
//
// The DER of a name (into dest, or a new item when null). A directory name
// is first encoded into its derDirectoryName.
SECItem* cert_EncodeGeneralName(CERTGeneralName* genName, SECItem* dest, PLArenaPool* arena);
// The DER of every name of a list, as a null-terminated array.
SECItem** cert_EncodeGeneralNames(PLArenaPool* arena, CERTGeneralName* names);
// A name from its DER (into genName, or a new record when null). The type is
// the low four bits of the tag byte plus one; types above 9 are kept without
// their content. On failure genName is left as it was.
CERTGeneralName* cert_DecodeGeneralName(PLArenaPool* arena, const SECItem* encodedName, CERTGeneralName* genName);
// A circular list in array order; null for a null or empty array or when any
// element fails.
CERTGeneralName* cert_DecodeGeneralNames(PLArenaPool* arena, SECItem** encodedGenName);
// Frees (PORT_Free) every element of a list whose element records were
// allocated on the heap; their data must live in a pool.
void cert_DestroyGeneralNames(CERTGeneralName* name);
// The template of a name's type. Encoding: `src` is a CERTGeneralName and
// its type decides. Decoding: `src` is the encoded SECItem and its tag byte
// decides. Null when the type has none.
const SEC_ASN1Template* cert_DynamicGenNameTemplate(void* src, PRBool encoding);
// Copies src into dest (type, items, the directory name and its DER); dest
// becomes a single-element list.
SECStatus CERT_CopyGeneralName(PLArenaPool* arena, CERTGeneralName* dest, const CERTGeneralName* src);
// Joins two lists, a's elements first; either may be null.
CERTGeneralName* cert_CombineNamesLists(CERTGeneralName* list1, CERTGeneralName* list2);
// The first name of the type in the list: its item (an OtherName for
// certOtherName, the CERTName for certDirectoryName, or with derFormat set
// the directory name's DER); null when none.
void* CERT_GetGeneralNameByType(CERTGeneralName* genNames, CERTGeneralNameType type, PRBool derFormat);
// Number of elements (0 for null).
int CERT_GetNamesLength(CERTGeneralName* names);

// Name constraints.
//
// A zero minimum is left out of the encoding, as DER leaves out a default.
SECItem* cert_EncodeNameConstraint(CERTNameConstraint* constraint, SECItem* dest, PLArenaPool* arena);
SECStatus cert_EncodeNameConstraintSubTree(CERTNameConstraint* constraints, PLArenaPool* arena, SECItem*** dest);
SECStatus cert_EncodeNameConstraints(CERTNameConstraints* constraints, PLArenaPool* arena, SECItem* dest);
SECStatus CERT_EncodeNameConstraintsExtension(PLArenaPool* arena, CERTNameConstraints* value, SECItem* encodedValue);
// A constraint with its base decoded, as a single-element list.
CERTNameConstraint* cert_DecodeNameConstraint(PLArenaPool* arena, const SECItem* encodedConstraint);
CERTNameConstraint* cert_DecodeNameConstraintSubTree(PLArenaPool* arena, SECItem** subTree);
CERTNameConstraints* cert_DecodeNameConstraints(PLArenaPool* arena, const SECItem* encodedConstraints);
CERTNameConstraints* CERT_DecodeNameConstraintsExtension(PLArenaPool* arena, const SECItem* encodedConstraints);
// A copy (base, its DER, minimum, maximum) in dest (a new record when null)
// as a single-element list.
CERTNameConstraint* CERT_CopyNameConstraint(PLArenaPool* arena, CERTNameConstraint* dest,
                                            const CERTNameConstraint* src);
CERTNameConstraint* cert_CombineConstraintsLists(CERTNameConstraint* list1, CERTNameConstraint* list2);
CERTNameConstraint* CERT_AddNameConstraint(CERTNameConstraint* list, CERTNameConstraint* constraint);
// Copies of every constraint of the type (for certDirectoryName also every
// certRFC822Name one) into *returnList (null when there are none).
SECStatus CERT_GetNameConstriantByType(CERTNameConstraint* constraints, CERTGeneralNameType type,
                                       CERTNameConstraint** returnList, PLArenaPool* arena);

// Wildcard match: "*" matches any run of characters, the empty one too;
// every other character matches itself without regard to ASCII case. With
// substring set the pattern may match from any position of the name. 0 on a
// match, -1 otherwise.
SECStatus compareNameToConstraint(const char* name, const char* constraint, PRBool substring);
// Whether a name falls under a list of constraints of its type (excluded
// set: the excluded subtrees, else the permitted ones): 0 when it matches one
// of them, -1 when it matches none. A DNS, RFC 822 or URI constraint holding
// "*" is a pattern (above) over the DNS name, the address's domain (after
// its last at sign) or the URI's host; one without "*" reads as RFC 5280 has
// it: DNS "x.example" is x.example and every name below it, ".x.example"
// the names below only; RFC 822 and URI "x.example" is that host,
// ".x.example" the hosts of its domain, RFC 822 "root@x.example" a mailbox.
// A URI's host is read without a final dot; a URI whose authority holds a
// backslash cannot be read. A DNS name that is a wildcard as the host-name
// check reads it ("*.x.example": any one label, then x.example) matches an
// excluded subtree when one name it stands for does, and a permitted one
// only when every such name does. An IP address matches a subtree of its
// family (8 bytes address and mask for IPv4, 32 for IPv6) when its bits
// under the mask are the subtree's; an address or a subtree of another
// length is an error: the address matches every excluded list and no
// permitted one. Under a constraint without "*", a name with nothing to
// compare (an address without "@", a URI without a host) matches no
// permitted subtree and every excluded one, and so does a URI that cannot
// be read under any constraint. A directory name's e-mail attributes are
// first checked against the RFC 822 constraints.
SECStatus cert_CompareNameWithConstraints(CERTGeneralName* name, CERTNameConstraint* constraints, PRBool excluded);
// Whether every e-mail attribute of a directory name lies in one of the
// RFC 822 subtrees among `constraints` (permitted subtrees; other types are
// passed over), as cert_CompareNameWithConstraints checks them first: 0
// when it does, or when the name has no e-mail attribute or the list no
// RFC 822 subtree; -1 when one lies outside them all or cannot be read. For
// a list that restricts a directory name's e-mail attributes but holds no
// directory-name subtree.
SECStatus cert_CheckEmailAttributesPermitted(const CERTName* name, CERTNameConstraint* constraints);

#endif  // SECURITY_LIB_CERT_GENNAME_H
