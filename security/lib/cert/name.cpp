// Distinguished names: templates, construction, copying, comparison,
// destruction, value decoding and the single-attribute getters.
#include "security/lib/cert/name.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "security/lib/cert/internal.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"

// Builds, copies, compares, frees and reads distinguished names, held as a CERTName of RDNs that
// each hold AVAs, both levels being null-terminated pointer arrays in an arena. The templates
// describe the same layout to the ASN.1 coder, and an AVA's value stays a complete DER element,
// tag and length included. Construction writes that element, comparison works on its raw bytes,
// and the getters find an attribute by OID tag and decode its value to a heap string. Functions
// that add to an arena store pointers as given unless they are copy functions, so the pieces must
// live as long as the name.
const SEC_ASN1Template cert_AVATemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTAVA)},
    {ASN1T_OBJECT_ID, offsetof(CERTAVA, type)},
    {ASN1T_ANY, offsetof(CERTAVA, value)},
    {0}};

// The decoder allocates one CERTAVA per element and leaves a null-terminated pointer array in
// avas, the same shape that AppendPointer extends.
const SEC_ASN1Template CERT_RDNTemplate[] = {{ASN1T_SET_OF, offsetof(CERTRDN, avas), cert_AVATemplate, sizeof(CERTRDN)}};

// The order of the sequence is kept in rdns, and CERT_CompareName relies on it because it compares
// position by position.
const SEC_ASN1Template CERT_NameTemplate[] = {
    {ASN1T_SEQUENCE_OF, offsetof(CERTName, rdns), CERT_RDNTemplate, sizeof(CERTName)}};

namespace ks::cert {

// The kinds in the order a keyword is looked up.
const NameKind kNameKinds[9] = {
    {"CN", OIDTAG_AVA_COMMON_NAME, 64},
    {"ST", OIDTAG_AVA_STATE_OR_PROVINCE, 128},
    {"OU", OIDTAG_AVA_ORGANIZATIONAL_UNIT_NAME, 64},
    {"C", OIDTAG_AVA_COUNTRY_NAME, 2},
    {"O", OIDTAG_AVA_ORGANIZATION_NAME, 64},
    {"L", OIDTAG_AVA_LOCALITY, 128},
    {"E", OIDTAG_PKCS9_EMAIL_ADDRESS, 128},
    {"UID", OIDTAG_RFC1274_UID, 256},
    {"MAIL", OIDTAG_RFC1274_MAIL, 256},
};

// Matches the whole keyword without regard to ASCII case, so "cn" finds the CN kind. Returns a
// pointer into the static table, which the caller must not free, or null for an unknown keyword.
const NameKind* KindByKeyword(std::string_view keyword) {
  for (const NameKind& kind : kNameKinds) {
    const std::string_view k(kind.keyword);
    // The length test comes first so that "C" cannot match the start of "CN", and so that the loop
    // below never indexes past the end of keyword.
    if (k.size() != keyword.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = AsciiLower(k[i]) == AsciiLower(keyword[i]);
    if (same) return &kind;
  }
  return nullptr;
}

// Null means the tag has no entry in kNameKinds; CERT_CreateAVA depends on this to refuse kinds
// that have no length limit.
const NameKind* KindByTag(SECOidTag tag) {
  for (const NameKind& kind : kNameKinds) {
    if (kind.tag == tag) return &kind;
  }
  return nullptr;
}

// The character set of an ASN.1 PrintableString. It leaves out '@', '*', '_' and '&', so an e-mail
// address, for instance, does not qualify.
bool IsPrintableChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}

bool IsSpecialChar(char c) {
  switch (c) {
    case ',':
    case '=':
    case '"':
    case '\r':
    case '\n':
    case '+':
    case '<':
    case '>':
    case '#':
    case ';':
      return true;
    default:
      return false;
  }
}

}  // namespace ks::cert

namespace {

using ks::cert::KindByTag;
using ks::cert::PoolMark;

// Sets the error and returns failure in one expression; functions that return a pointer call it
// for the error alone and then return null.
SECStatus InvalidArgs() {
  PORT_SetError(SECERR_INVALID_ARGS);
  return SEC_FAILURE;
}

// Whether a record lies inside one of a pool's chunks.
bool InsidePool(const PLArenaPool* pool, const void* p) {
  // Addresses are compared as integers, because ordering pointers into unrelated chunks is not
  // defined in C++. A chunk runs from its own header up to limit, which is exclusive.
  const auto address = reinterpret_cast<PRUword>(p);
  for (const PLArena* a = pool->first.next; a != nullptr; a = a->next) {
    if (address >= reinterpret_cast<PRUword>(a) && address < a->limit) return true;
  }
  return false;
}

// Counts up to the terminating null. A null array counts as zero, so a name or RDN that never got
// an array behaves like an empty one.
size_t CountOf(void* const* array) {
  size_t n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

// Appends to a null-terminated array of pointers in the pool.
SECStatus AppendPointer(PLArenaPool* arena, void*** array, void* element) {
  // The length is not stored anywhere, so each append walks the array from its start.
  const size_t n = CountOf(*array);
  void** grown;
  if (*array == nullptr) {
    grown = static_cast<void**>(PORT_ArenaZAlloc(arena, 2 * sizeof(void*)));
  } else {
    // The old size includes the terminator. With two elements n is 2: the block grows from 3 slots
    // to 4, the new pointer goes into slot 2 and the null into slot 3. The block may move, which
    // is why the caller's pointer is written back below.
    grown = static_cast<void**>(PORT_ArenaGrow(arena, *array, (n + 1) * sizeof(void*), (n + 2) * sizeof(void*)));
  }
  // The caller's array pointer has not been touched yet, so after a failure it still leads to the
  // old array.
  if (grown == nullptr) return SEC_FAILURE;
  grown[n] = element;
  grown[n + 1] = nullptr;
  *array = grown;
  return SEC_SUCCESS;
}

// UTF-8 text to UCS-4 (big-endian) through the hook; empty on failure.
bool Utf8ToUcs4(const char* text, size_t len, std::vector<unsigned char>* out) {
  // Roomy on purpose: one byte of UTF-8 yields at most four bytes of UCS-4. For "US" the buffer
  // has 16 bytes and the converted text takes 8.
  out->assign(len * 6 + 4, 0);
  unsigned int outLen = 0;
  if (!PORT_UCS4_UTF8Conversion(PR_TRUE, reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                                static_cast<unsigned int>(len), out->data(), static_cast<unsigned int>(out->size()),
                                &outLen) ||
      outLen > out->size())
    return false;
  out->resize(outLen);
  return true;
}

}  // namespace

// Makes an AVA in the arena from C text: the kind gives the OID and the length limit, and
// valueType becomes the tag byte of the DER element stored as the value. Returns null on bad
// arguments, text over the limit or a failed allocation.
CERTAVA* CERT_CreateAVA(PLArenaPool* arena, SECOidTag kind, int valueType, const char* value) {
  const ks::cert::NameKind* k = KindByTag(kind);
  const SECOidEntry* oid = SECOID_FindOIDByTag(kind);
  if (arena == nullptr || value == nullptr || k == nullptr || oid == nullptr) {
    InvalidArgs();
    return nullptr;
  }
  // These four types are the only ones accepted; valueType is written unchanged as the tag further
  // down, so another number must not get through.
  if (valueType != CERT_AVA_PRINTABLE_STRING && valueType != CERT_AVA_T61_STRING &&
      valueType != CERT_AVA_IA5_STRING && valueType != CERT_AVA_UNIVERSAL_STRING) {
    InvalidArgs();
    return nullptr;
  }
  const size_t textLen = std::strlen(value);
  std::vector<unsigned char> ucs4;
  const unsigned char* content = reinterpret_cast<const unsigned char*>(value);
  size_t contentLen = textLen;
  if (valueType == CERT_AVA_UNIVERSAL_STRING) {
    // The limit counts characters, and each takes four bytes in UCS-4: a country name, limited to
    // 2, may fill 8 bytes. For the other types the limit is applied to the bytes of the text.
    if (!Utf8ToUcs4(value, textLen, &ucs4) || ucs4.size() > 4u * k->maxLen) {
      InvalidArgs();
      return nullptr;
    }
    content = ucs4.data();
    contentLen = ucs4.size();
  } else if (textLen > k->maxLen) {
    InvalidArgs();
    return nullptr;
  }

  // Until keep is set, leaving the function releases what was allocated after this point, so the
  // early returns below need no cleanup of their own. The checks above come first and touch no
  // arena memory.
  PoolMark mark(arena);
  auto* ava = static_cast<CERTAVA*>(PORT_ArenaZAlloc(arena, sizeof(CERTAVA)));
  if (ava == nullptr || SECITEM_CopyItem(arena, &ava->type, &oid->oid) != SEC_SUCCESS) return nullptr;
  // One tag byte, the length bytes, then the content. "US" as a PrintableString takes 1 + 1 + 2 =
  // 4 bytes, 13 02 55 53; a content of 200 bytes needs two length bytes, 203 in all.
  const size_t total = 1 + static_cast<size_t>(DER_LengthLength(static_cast<uint32_t>(contentLen))) + contentLen;
  auto* der = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, total));
  if (der == nullptr) return nullptr;
  unsigned char* p = DER_StoreHeader(der, static_cast<uint32_t>(valueType), static_cast<uint32_t>(contentLen));
  // Empty text is allowed and gives a bare header. The guard matters because the data pointer of
  // an empty vector may be null, which memcpy must not be given.
  if (contentLen != 0) std::memcpy(p, content, contentLen);
  ava->value.data = der;
  ava->value.len = static_cast<unsigned int>(total);
  mark.keep = true;
  return ava;
}

// The argument list must end with a null CERTAVA pointer. The AVAs are not copied, so they must
// outlive the RDN, most simply by living in the same arena.
CERTRDN* CERT_CreateRDN(PLArenaPool* arena, CERTAVA* ava0, ...) {
  if (arena == nullptr) {
    InvalidArgs();
    return nullptr;
  }
  std::vector<CERTAVA*> avas;
  // A null first argument is itself the end of the list, so the variable arguments must not be
  // read: the caller need not have passed any.
  if (ava0 != nullptr) {
    avas.push_back(ava0);
    va_list ap;
    va_start(ap, ava0);
    for (CERTAVA* a = va_arg(ap, CERTAVA*); a != nullptr; a = va_arg(ap, CERTAVA*)) avas.push_back(a);
    va_end(ap);
  }
  PoolMark mark(arena);
  auto* rdn = static_cast<CERTRDN*>(PORT_ArenaZAlloc(arena, sizeof(CERTRDN)));
  if (rdn == nullptr) return nullptr;
  // The extra slot is zeroed by the allocation and serves as the terminator; with no AVAs the
  // result is an array holding just that null, not a null pointer.
  rdn->avas = static_cast<CERTAVA**>(PORT_ArenaZAlloc(arena, (avas.size() + 1) * sizeof(CERTAVA*)));
  if (rdn->avas == nullptr) return nullptr;
  for (size_t i = 0; i < avas.size(); ++i) rdn->avas[i] = avas[i];
  mark.keep = true;
  return rdn;
}

// Takes RDNs up to a null, as CERT_CreateRDN takes AVAs. The name gets an arena of its own, and
// the record itself lies in it, but the RDNs remain where the caller made them and must outlive
// the name.
CERTName* CERT_CreateName(CERTRDN* rdn, ...) {
  std::vector<CERTRDN*> rdns;
  if (rdn != nullptr) {
    rdns.push_back(rdn);
    va_list ap;
    va_start(ap, rdn);
    for (CERTRDN* r = va_arg(ap, CERTRDN*); r != nullptr; r = va_arg(ap, CERTRDN*)) rdns.push_back(r);
    va_end(ap);
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* name = static_cast<CERTName*>(PORT_ArenaZAlloc(arena, sizeof(CERTName)));
  CERTRDN** array =
      name != nullptr ? static_cast<CERTRDN**>(PORT_ArenaZAlloc(arena, (rdns.size() + 1) * sizeof(CERTRDN*))) : nullptr;
  // Covers both failures, since array is also null when the name record could not be allocated.
  // Freeing the arena discards whichever part was made.
  if (array == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  for (size_t i = 0; i < rdns.size(); ++i) array[i] = rdns[i];
  name->arena = arena;
  name->rdns = array;
  return name;
}

// Stores the pointer without copying the AVA. The arena should be the one that holds the RDN's
// existing array, since that array is grown in place or replaced from it.
SECStatus CERT_AddAVA(PLArenaPool* arena, CERTRDN* rdn, CERTAVA* ava) {
  if (arena == nullptr || rdn == nullptr || ava == nullptr) return InvalidArgs();
  return AppendPointer(arena, reinterpret_cast<void***>(&rdn->avas), ava);
}

// Grows the array from the name's own arena, so a name without one is refused even if its rdns
// array could be read.
SECStatus CERT_AddRDN(CERTName* name, CERTRDN* rdn) {
  if (name == nullptr || name->arena == nullptr || rdn == nullptr) return InvalidArgs();
  return AppendPointer(name->arena, reinterpret_cast<void***>(&name->rdns), rdn);
}

// A deep copy: the type and value bytes are duplicated, so the result does not depend on the
// source's arena.
CERTAVA* CERT_CopyAVA(PLArenaPool* arena, const CERTAVA* src) {
  if (arena == nullptr || src == nullptr) {
    InvalidArgs();
    return nullptr;
  }
  PoolMark mark(arena);
  auto* ava = static_cast<CERTAVA*>(PORT_ArenaZAlloc(arena, sizeof(CERTAVA)));
  if (ava == nullptr || SECITEM_CopyItem(arena, &ava->type, &src->type) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &ava->value, &src->value) != SEC_SUCCESS)
    return nullptr;
  mark.keep = true;
  return ava;
}

// Appends copies to whatever dest already holds, so dest must start out zeroed to become an exact
// copy. On failure the AVAs appended so far stay in dest; CERT_CopyName undoes this by rolling
// back its arena.
SECStatus CERT_CopyRDN(PLArenaPool* arena, CERTRDN* dest, const CERTRDN* src) {
  if (arena == nullptr || dest == nullptr || src == nullptr) return InvalidArgs();
  if (src->avas == nullptr) return SEC_SUCCESS;
  for (CERTAVA* const* a = src->avas; *a != nullptr; ++a) {
    CERTAVA* copy = CERT_CopyAVA(arena, *a);
    if (copy == nullptr || CERT_AddAVA(arena, dest, copy) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Replaces dest with a deep copy of src made in arena, and dest takes that arena as its own: a
// later CERT_DestroyName on dest frees the whole arena.
SECStatus CERT_CopyName(PLArenaPool* arena, CERTName* dest, const CERTName* src) {
  if (arena == nullptr || dest == nullptr || src == nullptr) return InvalidArgs();
  // Freeing the pool the destination record lives in would free the record
  // being written; freeing the pool the copy goes into would free the copy.
  if (dest->arena != nullptr && dest->arena != arena) {
    if (InsidePool(dest->arena, dest)) return InvalidArgs();
    // The source is read after this call, so src must not live in the pool that dest is giving up.
    PORT_FreeArena(dest->arena, PR_FALSE);
  }
  dest->arena = arena;
  dest->rdns = nullptr;
  if (src->rdns == nullptr) return SEC_SUCCESS;
  // The new array is built in full before the destination takes it, so a
  // failure leaves an empty name behind and nothing in the pool.
  PoolMark mark(arena);
  CERTRDN** rdns = nullptr;
  for (CERTRDN* const* r = src->rdns; *r != nullptr; ++r) {
    auto* rdn = static_cast<CERTRDN*>(PORT_ArenaZAlloc(arena, sizeof(CERTRDN)));
    if (rdn == nullptr || CERT_CopyRDN(arena, rdn, *r) != SEC_SUCCESS ||
        AppendPointer(arena, reinterpret_cast<void***>(&rdns), rdn) != SEC_SUCCESS)
      return SEC_FAILURE;
  }
  // Reached when the source has an array with no RDNs in it. The copy gets an array with just the
  // terminator, which keeps it distinct from a source whose rdns is null.
  if (rdns == nullptr) {
    rdns = static_cast<CERTRDN**>(PORT_ArenaZAlloc(arena, sizeof(CERTRDN*)));
    if (rdns == nullptr) return SEC_FAILURE;
  }
  dest->rdns = rdns;
  mark.keep = true;
  return SEC_SUCCESS;
}

// Frees the arena and with it everything allocated there, which for a name from CERT_CreateName
// includes the record itself; such a pointer must not be used afterwards.
void CERT_DestroyName(CERTName* name) {
  if (name == nullptr) return;
  PLArenaPool* arena = name->arena;
  // The fields are cleared before the arena goes, because the record may lie inside it and could
  // not be written to afterwards. A record kept elsewhere is left empty, so destroying it again
  // does nothing.
  name->rdns = nullptr;
  name->arena = nullptr;
  if (arena != nullptr) PORT_FreeArena(arena, PR_FALSE);
}

// Returns -1 cast to the tag type both for an AVA without a type and for an OID the table does not
// know.
SECOidTag CERT_GetAVATag(const CERTAVA* ava) {
  if (ava == nullptr || ava->type.data == nullptr || ava->type.len == 0) return static_cast<SECOidTag>(-1);
  const SECOidEntry* entry = SECOID_FindOID(&ava->type);
  return entry != nullptr ? entry->tag : static_cast<SECOidTag>(-1);
}

// Compares encoded bytes, not text: the same letters stored as a PrintableString and as a
// UTF8String differ, and so do letters of different case.
int CERT_CompareAVA(const CERTAVA* a, const CERTAVA* b) {
  const int rv = SECITEM_CompareItem(&a->type, &b->type);
  return rv != 0 ? rv : SECITEM_CompareItem(&a->value, &b->value);
}

// The shorter RDN sorts first whatever its contents. With equal counts the AVAs are compared by
// position, so the same attributes in another order are unequal.
int CERT_CompareRDN(const CERTRDN* a, const CERTRDN* b) {
  const size_t na = CountOf(reinterpret_cast<void* const*>(a->avas));
  const size_t nb = CountOf(reinterpret_cast<void* const*>(b->avas));
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = 0; i < na; ++i) {
    const int rv = CERT_CompareAVA(a->avas[i], b->avas[i]);
    if (rv != 0) return rv;
  }
  return 0;
}

// Applies the rule of CERT_CompareRDN one level up: first the count, then the first RDN that
// differs. The names themselves must not be null, though their arrays may be.
int CERT_CompareName(const CERTName* a, const CERTName* b) {
  const size_t na = CountOf(reinterpret_cast<void* const*>(a->rdns));
  const size_t nb = CountOf(reinterpret_cast<void* const*>(b->rdns));
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = 0; i < na; ++i) {
    const int rv = CERT_CompareRDN(a->rdns[i], b->rdns[i]);
    if (rv != 0) return rv;
  }
  return 0;
}

namespace {

// The content length of a primitive, definite-length DER element that
// fills the item, or -1 when the item is not one.
long PrimitiveContentLength(const SECItem& der) {
  if (der.len < 2 || (der.data[0] & ASN1T_CONSTRUCTED) != 0) return -1;
  size_t i = 1;
  size_t len = der.data[i++];
  // With the high bit set, the low seven bits give the number of length bytes that follow: 81 C8
  // means one byte, holding 200.
  if (len & 0x80) {
    const size_t count = len & 0x7f;
    // A count of zero is the indefinite form, which has no stated length. More than four bytes is
    // refused, and the last test keeps the loop inside the item.
    if (count == 0 || count > 4 || i + count > der.len) return -1;
    len = 0;
    for (size_t k = 0; k < count; ++k) len = (len << 8) | der.data[i++];
  }
  // Header and content must fill the item exactly. For 1E 03 00 41 00, i is 2 and len is 3, which
  // makes 5 bytes, so the result is 3.
  return i + len == der.len ? static_cast<long>(len) : -1;
}

// A converter's text from `in`: UCS-2 (BMPString) or UCS-4
// (UniversalString) big-endian into UTF-8. Every UCS-2 character takes at
// most three bytes of UTF-8, and so does every four bytes of UCS-4 up to
// U+10FFFF. False when no converter is installed or it refuses.
bool UnicodeToUtf8(bool ucs2, const SECItem& in, std::vector<unsigned char>* out) {
  out->assign(static_cast<size_t>(in.len) * 3 / (ucs2 ? 2 : 4) + 1, 0);
  unsigned int outLen = 0;
  const PRBool ok = ucs2 ? PORT_UCS2_UTF8Conversion(PR_FALSE, in.data, in.len, out->data(),
                                                    static_cast<unsigned int>(out->size()), &outLen)
                         : PORT_UCS4_UTF8Conversion(PR_FALSE, in.data, in.len, out->data(),
                                                    static_cast<unsigned int>(out->size()), &outLen);
  if (!ok || outLen > out->size()) return false;
  out->resize(outLen);
  return true;
}

// True when a BMPString holds a surrogate code unit, which UCS-2 does not
// have: a converter might pass it through as text that is no UTF-8.
bool HoldsSurrogate(const SECItem& ucs2) {
  // Units are big-endian, so the first byte of each pair is enough to recognise D800 to DFFF.
  // Stepping by two keeps a low byte such as D8 from being taken for one.
  for (unsigned int i = 0; i + 1 < ucs2.len; i += 2) {
    if (ucs2.data[i] >= 0xd8 && ucs2.data[i] <= 0xdf) return true;
  }
  return false;
}

}  // namespace

namespace ks::cert {

// Strict validation: each sequence must be complete and in its shortest form. Empty text passes.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF (F5-FF)
    }
    // The lead byte and its `more` followers must all be there, so at least more + 1 bytes have to
    // remain; this also bounds the loop below.
    if (text.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 82 hex and
      // then to 20AC hex, the euro sign.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += more + 1;
  }
  return true;
}

// Counts characters by skipping continuation bytes. It does not validate, so the number is
// meaningful only for text that IsUtf8 accepts.
size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// Judges by the tag byte of the DER element alone; the content is not checked.
bool IsUnicodeValue(const SECItem& value) {
  if (value.data == nullptr || value.len == 0) return false;
  const unsigned char tag = value.data[0];
  return tag == ASN1T_UTF8_STRING || tag == ASN1T_BMP_STRING || tag == ASN1T_UNIVERSAL_STRING;
}

}  // namespace ks::cert

// Decodes the DER element of an AVA to a heap item the caller frees with its record.
// UniversalString and BMPString come out as UTF-8; the other types keep their bytes as they are.
// Null means an absent value, a string type not listed here, or a failure.
SECItem* CERT_DecodeAVAValue(const SECItem* derAVAValue) {
  if (derAVAValue == nullptr || derAVAValue->data == nullptr || derAVAValue->len == 0) return nullptr;
  const SEC_ASN1Template* t;
  const unsigned char tag = derAVAValue->data[0];
  switch (tag) {
    case ASN1T_PRINTABLE_STRING:
      t = SEC_PrintableStringTemplate;
      break;
    case ASN1T_T61_STRING:
      t = SEC_T61StringTemplate;
      break;
    case ASN1T_IA5_STRING:
      t = SEC_IA5StringTemplate;
      break;
    case ASN1T_UNIVERSAL_STRING:
      t = SEC_UniversalStringTemplate;
      break;
    case ASN1T_UTF8_STRING:
      t = SEC_UTF8StringTemplate;
      break;
    case ASN1T_BMP_STRING:
      t = SEC_BMPStringTemplate;
      break;
    default:
      return nullptr;
  }
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  SECItem content{};
  SECItem* result = nullptr;
  if (SEC_ASN1DecodeItem(pool, &content, t, derAVAValue) != SEC_SUCCESS) {
    // A BMPString cut in the middle of a character is a bad value, not a
    // damaged encoding.
    const long n = PrimitiveContentLength(*derAVAValue);
    // Other decoding failures keep the error set by the decoder. The 5-byte element 1E 03 00 41 00
    // is well formed but has 3 content bytes, one and a half characters, so it is reported as a
    // bad value.
    if (tag == ASN1T_BMP_STRING && n > 0 && n % 2 != 0) PORT_SetError(SECERR_INVALID_AVA);
  } else {
    const unsigned char* text = content.data;
    size_t textLen = content.len;
    std::vector<unsigned char> utf8;
    bool ok = true;
    if (tag == ASN1T_UNIVERSAL_STRING || tag == ASN1T_BMP_STRING) {
      const bool ucs2 = tag == ASN1T_BMP_STRING;
      // The checks run in this order so that the converter never sees a partial character or a
      // surrogate: a UniversalString of 6 bytes, for example, stops at the length test.
      ok = content.len % (ucs2 ? 2 : 4) == 0 && !(ucs2 && HoldsSurrogate(content)) &&
           UnicodeToUtf8(ucs2, content, &utf8);
      text = utf8.data();
      textLen = utf8.size();
    }
    // UTF-8 from the certificate or from a converter must be UTF-8 indeed:
    // anything else would reach the host-name check and the listings as
    // bytes of no known meaning.
    if (ok && tag != ASN1T_PRINTABLE_STRING && tag != ASN1T_T61_STRING && tag != ASN1T_IA5_STRING) {
      ok = ks::cert::IsUtf8(std::string_view(reinterpret_cast<const char*>(text), textLen));
    }
    if (!ok) {
      PORT_SetError(SECERR_INVALID_AVA);
    } else {
      result = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
      if (result != nullptr) {
        // One byte more than len, for a NUL that len does not count; ValueText uses the data as a
        // C string because of it.
        result->data = static_cast<unsigned char*>(PORT_Alloc(textLen + 1));
        if (result->data == nullptr) {
          PORT_Free(result);
          result = nullptr;
        } else {
          if (textLen != 0) std::memcpy(result->data, text, textLen);
          result->data[textLen] = 0;
          result->len = static_cast<unsigned int>(textLen);
        }
      }
    }
  }
  // The text may still point into this pool, so it is freed only after the bytes have been copied
  // to the heap. Success and failure both pass through here.
  PORT_FreeArena(pool, PR_FALSE);
  return result;
}

// For e-mail, mail and country the answer is no without looking at the AVA. Otherwise it depends
// on the tag byte of the value, and a null or empty value also gives no.
PRBool CERT_IsAVAInUnicode(const CERTAVA* ava, SECOidTag tag) {
  if (tag == OIDTAG_PKCS9_EMAIL_ADDRESS || tag == OIDTAG_AVA_COUNTRY_NAME || tag == OIDTAG_RFC1274_MAIL)
    return PR_FALSE;
  return ava != nullptr && ava->value.data != nullptr && ava->value.len != 0 &&
                 ava->value.data[0] == ASN1T_UNIVERSAL_STRING
             ? PR_TRUE
             : PR_FALSE;
}

namespace {

// Returns the first match in stored order, a pointer into the name that is valid only as long as
// the name is.
const CERTAVA* FindAVA(const CERTName* name, SECOidTag tag) {
  if (name == nullptr || name->rdns == nullptr) return nullptr;
  for (CERTRDN* const* r = name->rdns; *r != nullptr; ++r) {
    if ((*r)->avas == nullptr) continue;
    for (CERTAVA* const* a = (*r)->avas; *a != nullptr; ++a) {
      if (CERT_GetAVATag(*a) == tag) return *a;
    }
  }
  return nullptr;
}

// Turns a value into a NUL-terminated heap string that the caller frees with PORT_Free, or null if
// there is no AVA or its value cannot be decoded.
char* ValueText(const CERTAVA* ava) {
  if (ava == nullptr) return nullptr;
  SECItem* text = CERT_DecodeAVAValue(&ava->value);
  if (text == nullptr) return nullptr;
  // A value with a NUL inside would be cut short as a C string
  // ("www.bank.com\0.evil.org" read as "www.bank.com"): refuse it whole.
  if (text->len != 0 && std::memchr(text->data, 0, text->len) != nullptr) {
    SECITEM_FreeItem(text, PR_TRUE);
    return nullptr;
  }
  // The decoded data already end in a NUL; the item record goes.
  char* s = reinterpret_cast<char*>(text->data);
  PORT_Free(text);
  return s;
}

}  // namespace

// Only the first attribute with the tag is considered: if its value is refused, the result is null
// even when a later one would decode. A null result therefore does not prove that the attribute is
// absent.
char* CERT_GetNameElement(const CERTName* name, SECOidTag tag) { return ValueText(FindAVA(name, tag)); }

char* CERT_GetCommonName(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_AVA_COMMON_NAME); }
char* CERT_GetCountryName(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_AVA_COUNTRY_NAME); }
char* CERT_GetLocalityName(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_AVA_LOCALITY); }
char* CERT_GetStateName(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_AVA_STATE_OR_PROVINCE); }
char* CERT_GetOrgName(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_AVA_ORGANIZATION_NAME); }
char* CERT_GetOrgUnitName(const CERTName* name) {
  return CERT_GetNameElement(name, OIDTAG_AVA_ORGANIZATIONAL_UNIT_NAME);
}
char* CERT_GetCertUid(const CERTName* name) { return CERT_GetNameElement(name, OIDTAG_RFC1274_UID); }

// The result is a new lower-case string owned by the caller, or null if neither attribute gives a
// usable value.
char* CERT_GetCertEmailAddress(const CERTName* name) {
  char* raw = CERT_GetNameElement(name, OIDTAG_PKCS9_EMAIL_ADDRESS);
  // This second attempt is made both when the PKCS #9 attribute is missing and when its value
  // could not be decoded.
  if (raw == nullptr) raw = CERT_GetNameElement(name, OIDTAG_RFC1274_MAIL);
  char* fixed = CERT_FixupEmailAddr(raw);
  PORT_Free(raw);
  return fixed;
}

// Returns a lower-case copy and leaves the input alone, so addresses that differ only in ASCII
// case end up equal.
char* CERT_FixupEmailAddr(const char* addr) {
  if (addr == nullptr) return nullptr;
  const size_t len = std::strlen(addr);
  auto* out = static_cast<char*>(PORT_Alloc(len + 1));
  if (out == nullptr) return nullptr;
  // The bound includes len itself so that the terminating NUL is copied too.
  for (size_t i = 0; i <= len; ++i) out[i] = ks::cert::AsciiLower(addr[i]);
  return out;
}
