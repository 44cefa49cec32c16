// General names and name constraints: templates, list handling, encoding
// and decoding, and the matching of names against constraints.
#include "security/lib/cert/genname.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "security/lib/cert/internal.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"

namespace {

constexpr uint32_t kContext = ASN1T_CONTEXT_SPECIFIC;
constexpr uint32_t kConstructed = ASN1T_CONSTRUCTED;

const SEC_ASN1Template kSequenceOfAnyTemplate[] = {{ASN1T_SEQUENCE_OF, 0, SEC_AnyTemplate, 0}};

// The body of an otherName: SEQUENCE { type-id, [0] EXPLICIT ANY }.
const SEC_ASN1Template kOtherNameBodyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTGeneralName)},
    {ASN1T_OBJECT_ID, offsetof(CERTGeneralName, name.OthName.oid)},
    {kContext | kConstructed | ASN1T_EXPLICIT | 0, offsetof(CERTGeneralName, name.OthName.name), SEC_AnyTemplate},
    {0}};

}  // namespace

const SEC_ASN1Template CERTOtherNameTemplate[] = {
    {kContext | kConstructed | 0, 0, kOtherNameBodyTemplate, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_RFC822NameTemplate[] = {
    {kContext | 1, offsetof(CERTGeneralName, name.other), SEC_IA5StringTemplate, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_DNSNameTemplate[] = {
    {kContext | 2, offsetof(CERTGeneralName, name.other), SEC_IA5StringTemplate, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_X400AddressTemplate[] = {
    {ASN1T_ANY, offsetof(CERTGeneralName, name.other), nullptr, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_DirectoryNameTemplate[] = {
    {kContext | kConstructed | ASN1T_EXPLICIT | 4, offsetof(CERTGeneralName, derDirectoryName), SEC_AnyTemplate,
     sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_EDIPartyNameTemplate[] = {
    {ASN1T_ANY, offsetof(CERTGeneralName, name.other), nullptr, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_URITemplate[] = {
    {kContext | 6, offsetof(CERTGeneralName, name.other), SEC_IA5StringTemplate, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_IPAddressTemplate[] = {
    {kContext | 7, offsetof(CERTGeneralName, name.other), SEC_OctetStringTemplate, sizeof(CERTGeneralName)}};
const SEC_ASN1Template CERT_RegisteredIDTemplate[] = {
    {kContext | 8, offsetof(CERTGeneralName, name.other), SEC_ObjectIDTemplate, sizeof(CERTGeneralName)}};

const SEC_ASN1Template CERT_GeneralNameTemplate[] = {{ASN1T_SEQUENCE_OF, 0, SEC_AnyTemplate, 0}};

const SEC_ASN1Template CERTNameConstraintTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTNameConstraint)},
    {ASN1T_ANY, offsetof(CERTNameConstraint, DERName)},
    {ASN1T_OPTIONAL | kContext | 0, offsetof(CERTNameConstraint, min), SEC_IntegerTemplate},
    {ASN1T_OPTIONAL | kContext | 1, offsetof(CERTNameConstraint, max), SEC_IntegerTemplate},
    {0}};

const SEC_ASN1Template CERTNameConstraintsTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTNameConstraints)},
    {ASN1T_OPTIONAL | kContext | kConstructed | 0, offsetof(CERTNameConstraints, DERPermited),
     kSequenceOfAnyTemplate},
    {ASN1T_OPTIONAL | kContext | kConstructed | 1, offsetof(CERTNameConstraints, DERExcluded),
     kSequenceOfAnyTemplate},
    {0}};

namespace {

using ks::cert::AsciiLower;
using ks::cert::PoolMark;

void SetError(int error) { PORT_SetError(error); }

const SEC_ASN1Template* TemplateForType(CERTGeneralNameType type) {
  switch (type) {
    case certOtherName:
      return CERTOtherNameTemplate;
    case certRFC822Name:
      return CERT_RFC822NameTemplate;
    case certDNSName:
      return CERT_DNSNameTemplate;
    case certX400Address:
      return CERT_X400AddressTemplate;
    case certDirectoryName:
      return CERT_DirectoryNameTemplate;
    case certEDIPartyName:
      return CERT_EDIPartyNameTemplate;
    case certURI:
      return CERT_URITemplate;
    case certIPAddress:
      return CERT_IPAddressTemplate;
    case certRegisterID:
      return CERT_RegisteredIDTemplate;
  }
  return nullptr;
}

// The whole length of the DER element an item starts with, or 0 when its
// header cannot be read or the length is indefinite.
size_t ElementLength(const SECItem& item) {
  if (item.data == nullptr || item.len < 2) return 0;
  const unsigned char* p = item.data;
  const size_t n = item.len;
  size_t i = 1;
  if ((p[0] & ASN1T_TAGNUM_MASK) == ASN1T_HIGH_TAG_NUMBER) {
    while (i < n && (p[i] & 0x80)) ++i;
    ++i;
  }
  if (i >= n) return 0;
  const unsigned char first = p[i++];
  if (first < 0x80) return i + first;
  const unsigned count = first & 0x7f;
  if (count == 0 || count > sizeof(size_t) - 1 || i + count > n) return 0;
  size_t len = 0;
  for (unsigned k = 0; k < count; ++k) len = (len << 8) | p[i++];
  return i + len;
}

// Decodes a whole item: bytes after the element are refused, so that a
// damaged encoding is not taken for a shorter good one.
SECStatus DecodeExact(PLArenaPool* arena, void* dest, const SEC_ASN1Template* t, const SECItem* item) {
  if (item == nullptr || item->data == nullptr || item->len == 0) {
    SetError(SECERR_BAD_DER);
    return SEC_FAILURE;
  }
  const size_t whole = ElementLength(*item);
  if (whole != 0 && whole != item->len) {
    SetError(SECERR_BAD_DER);
    return SEC_FAILURE;
  }
  return SEC_ASN1DecodeItem(arena, dest, t, item);
}

template <class T>
void LinkSingle(T* element) {
  element->l.next = element;
  element->l.prev = element;
}

template <class T>
T* Combine(T* a, T* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  T* aLast = a->l.prev;
  T* bLast = b->l.prev;
  aLast->l.next = b;
  b->l.prev = aLast;
  bLast->l.next = a;
  a->l.prev = bLast;
  return a;
}

// The text of an item (IA5 content bytes as they stand).
std::string_view ItemText(const SECItem& item) {
  return item.data != nullptr ? std::string_view(reinterpret_cast<const char*>(item.data), item.len)
                              : std::string_view();
}

// The wildcard match on counted text: "*" matches any run, every other
// character itself without regard to ASCII case. Greedy with one backtrack
// point, so hostile patterns ("*a*a*a...") cost at most name x pattern steps.
bool WildcardMatch(std::string_view name, std::string_view pattern, bool substring) {
  size_t n = 0, p = 0;
  size_t starP = std::string_view::npos, starN = 0;
  if (substring) {
    // As if the pattern began with an asterisk.
    starP = 0;
    starN = 0;
    if (pattern.empty()) return true;
  }
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
    } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The part of an address after its last at sign (empty without one): a
// domain holds no at sign, while a quoted local part may.
std::string_view DomainPart(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

// The host of a URI: after the first "://", up to the next "/", "?" or "#",
// without user information, port and a final dot ("x.example." is the host
// x.example). Empty without "://". False when the authority holds a
// backslash: browsers read it as a slash, which ends the authority
// ("http://a\@x.example/" reaches the host a), so no host read from it
// can be trusted.
bool UriHost(std::string_view uri, std::string_view* host) {
  *host = std::string_view();
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return true;
  std::string_view authority = uri.substr(scheme + 3);
  const size_t end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) authority = authority.substr(0, end);
  if (authority.find('\\') != std::string_view::npos) return false;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    authority = authority.substr(0, colon);
  if (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  *host = authority;
  return true;
}

// How a name stands to one constraint of its type.
enum class Fit {
  kUnder,       // the name lies in the constraint's subtree
  kOutside,     // it does not
  kUnreadable,  // the name has no part the constraint could be compared with
};

Fit FitOf(bool under) { return under ? Fit::kUnder : Fit::kOutside; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Constraints holding "*" are patterns (compareNameToConstraint). Those
// without are read as RFC 5280 defines them, below.
bool IsPattern(std::string_view constraint) { return constraint.find('*') != std::string_view::npos; }

// A DNS name under a DNS constraint: the constraint's name with zero or more
// labels added on the left ("x.example": x.example, host.x.example); with a
// leading dot one or more (".x.example": host.x.example only). The empty
// constraint holds every name.
bool DnsUnder(std::string_view name, std::string_view base) {
  if (base.empty()) return true;
  if (name.size() < base.size() || !EqualNoCase(name.substr(name.size() - base.size()), base)) return false;
  if (name.size() == base.size()) return true;
  return base.front() == '.' || name[name.size() - base.size() - 1] == '.';
}

// A host (of a URI or a mail address) under a constraint: the host named,
// or with a leading dot every host of the domain, not the domain's own.
bool HostUnder(std::string_view host, std::string_view base) {
  if (!base.empty() && base.front() == '.') {
    return host.size() > base.size() && EqualNoCase(host.substr(host.size() - base.size()), base);
  }
  return EqualNoCase(host, base);
}

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && EqualNoCase(text.substr(text.size() - tail.size()), tail);
}

// Whether a DNS subtree without "*" holds some name a wildcard with that
// domain stands for ("L.domain", L one label without a dot). Such a name
// ends with the subtree's name behind a dot only where ".domain" does, as
// L holds no dot; and it is the subtree's name itself when that is one
// label above the domain.
bool DnsSubtreeMeetsWildcard(std::string_view domain, std::string_view base) {
  if (base.empty()) return true;
  const std::string dotted = std::string(".").append(domain);
  if (EndsWithNoCase(dotted, base.front() == '.' ? std::string(base) : std::string(".").append(base))) return true;
  if (base.front() == '.' || base.size() <= dotted.size() || !EndsWithNoCase(base, dotted)) return false;
  return base.substr(0, base.size() - dotted.size()).find('.') == std::string_view::npos;
}

// The positions of a pattern (compareNameToConstraint) that some text can
// have reached: one flag per position, the last one for "all matched".
using PatternPositions = std::vector<bool>;

// Adds what an asterisk lets a position reach without taking a character.
void PassStars(std::string_view pattern, PatternPositions* at) {
  for (size_t j = 0; j < pattern.size(); ++j) {
    if ((*at)[j] && pattern[j] == '*') (*at)[j + 1] = true;
  }
}

// The positions after one more character of the text.
PatternPositions PatternStep(std::string_view pattern, const PatternPositions& at, char c) {
  PatternPositions next(pattern.size() + 1, false);
  for (size_t j = 0; j < pattern.size(); ++j) {
    if (!at[j]) continue;
    if (pattern[j] == '*') next[j] = true;
    else if (AsciiLower(pattern[j]) == AsciiLower(c)) next[j + 1] = true;
  }
  PassStars(pattern, &next);
  return next;
}

// Whether a pattern matches some name a wildcard with that domain stands
// for: the pattern's positions are followed over any one label (one or
// more characters, none a dot), then over ".domain". At most pattern x
// name steps, whatever either holds.
bool PatternMeetsWildcard(std::string_view domain, std::string_view pattern) {
  PatternPositions start(pattern.size() + 1, false);
  start[0] = true;
  PassStars(pattern, &start);
  // After the label. Every move is to the same position or the next, so
  // one pass from left to right finds all of them.
  PatternPositions at(pattern.size() + 1, false);
  for (size_t j = 0; j < pattern.size(); ++j) {
    if (!start[j] && !at[j]) continue;
    if (pattern[j] == '*') {
      at[j] = true;
      at[j + 1] = true;
    } else if (pattern[j] != '.') {
      at[j + 1] = true;  // the label's character is the pattern's
    }
  }
  at = PatternStep(pattern, at, '.');
  for (const char c : domain) at = PatternStep(pattern, at, c);
  return at[pattern.size()];
}

// A DNS name against one DNS subtree. A wildcard the host-name check reads
// (ks::cert::WildcardDomain) lies inside an excluded subtree when some name
// it stands for does; a permitted subtree holds it only when it holds every
// one of them, which the comparison of its text shows (the subtree's "*"
// and labels added on the left take any label in place of the wildcard's).
Fit DnsFit(std::string_view name, std::string_view base, bool excludedMode) {
  const bool literal = IsPattern(base) ? WildcardMatch(name, base, false) : DnsUnder(name, base);
  const std::string_view domain = ks::cert::WildcardDomain(name);
  if (literal || !excludedMode || domain.empty()) return FitOf(literal);
  return FitOf(IsPattern(base) ? PatternMeetsWildcard(domain, base) : DnsSubtreeMeetsWildcard(domain, base));
}

// An address under an RFC 822 constraint: a mailbox ("root@x.example", the
// local part compared exactly), every address at a host ("x.example") or in
// a domain (".x.example").
Fit MailFit(std::string_view address, std::string_view base) {
  if (IsPattern(base)) return FitOf(WildcardMatch(DomainPart(address), base, false));
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return Fit::kUnreadable;
  const std::string_view domain = address.substr(at + 1);
  const size_t baseAt = base.rfind('@');
  if (baseAt == std::string_view::npos) return FitOf(HostUnder(domain, base));
  const std::string_view baseLocal = base.substr(0, baseAt);
  if (!baseLocal.empty() && baseLocal != address.substr(0, at)) return Fit::kOutside;
  return FitOf(EqualNoCase(domain, base.substr(baseAt + 1)));
}

Fit UriFit(std::string_view uri, std::string_view base) {
  std::string_view host;
  if (!UriHost(uri, &host)) return Fit::kUnreadable;
  if (IsPattern(base)) return FitOf(WildcardMatch(host, base, false));
  if (host.empty()) return Fit::kUnreadable;
  return FitOf(HostUnder(host, base));
}

// An address under an iPAddress subtree: the subtree is an address and a
// mask of its family (8 bytes for IPv4, 32 for IPv6), and the address's bits
// under the mask are the subtree's. An address of the other family lies
// outside; an address or a subtree of any other length cannot be compared.
Fit IpFit(const SECItem& address, const SECItem& base) {
  if ((address.len != 4 && address.len != 16) || (base.len != 8 && base.len != 32)) return Fit::kUnreadable;
  if (base.len != 2 * address.len) return Fit::kOutside;
  for (unsigned int i = 0; i < address.len; ++i) {
    if (((address.data[i] ^ base.data[i]) & base.data[address.len + i]) != 0) return Fit::kOutside;
  }
  return Fit::kUnder;
}

bool IsEmailAVA(const CERTAVA* ava) {
  const SECOidTag tag = CERT_GetAVATag(ava);
  return tag == OIDTAG_PKCS9_EMAIL_ADDRESS || tag == OIDTAG_RFC1274_MAIL;
}

// Whether every AVA of the constraint's name is among the subject's AVAs.
bool DirectoryNameUnder(const CERTName& subject, const CERTName& base) {
  if (base.rdns == nullptr) return true;
  for (CERTRDN* const* br = base.rdns; *br != nullptr; ++br) {
    if ((*br)->avas == nullptr) continue;
    for (CERTAVA* const* ba = (*br)->avas; *ba != nullptr; ++ba) {
      bool found = false;
      if (subject.rdns != nullptr) {
        for (CERTRDN* const* sr = subject.rdns; *sr != nullptr && !found; ++sr) {
          if ((*sr)->avas == nullptr) continue;
          for (CERTAVA* const* sa = (*sr)->avas; *sa != nullptr && !found; ++sa)
            found = CERT_CompareAVA(*sa, *ba) == 0;
        }
      }
      if (!found) return false;
    }
  }
  return true;
}

}  // namespace

const SEC_ASN1Template* cert_DynamicGenNameTemplate(void* src, PRBool encoding) {
  if (src == nullptr) return nullptr;
  if (encoding) return TemplateForType(static_cast<CERTGeneralName*>(src)->type);
  const auto* item = static_cast<const SECItem*>(src);
  if (item->data == nullptr || item->len == 0) return nullptr;
  return TemplateForType(static_cast<CERTGeneralNameType>((item->data[0] & 0x0f) + 1));
}

SECItem* cert_EncodeGeneralName(CERTGeneralName* genName, SECItem* dest, PLArenaPool* arena) {
  if (genName == nullptr || arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  const SEC_ASN1Template* t = TemplateForType(genName->type);
  if (t == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  if (genName->type == certDirectoryName) {
    SECItem der{};
    if (SEC_ASN1EncodeItem(arena, &der, &genName->name.directoryName, CERT_NameTemplate) == nullptr) return nullptr;
    genName->derDirectoryName = der;
  }
  SECItem* out = SEC_ASN1EncodeItem(arena, dest, genName, t);
  if (out != nullptr) mark.keep = true;
  return out;
}

SECItem** cert_EncodeGeneralNames(PLArenaPool* arena, CERTGeneralName* names) {
  if (arena == nullptr || names == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  const int count = CERT_GetNamesLength(names);
  auto** items = static_cast<SECItem**>(PORT_ArenaZAlloc(arena, (static_cast<size_t>(count) + 1) * sizeof(SECItem*)));
  if (items == nullptr) return nullptr;
  CERTGeneralName* cur = names;
  for (int i = 0; i < count; ++i, cur = cur->l.next) {
    items[i] = cert_EncodeGeneralName(cur, nullptr, arena);
    if (items[i] == nullptr) return nullptr;
  }
  mark.keep = true;
  return items;
}

CERTGeneralName* cert_DecodeGeneralName(PLArenaPool* arena, const SECItem* encodedName, CERTGeneralName* genName) {
  if (arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  if (encodedName == nullptr || encodedName->data == nullptr || encodedName->len == 0) {
    SetError(SECERR_BAD_DER);
    return nullptr;
  }
  PoolMark mark(arena);
  CERTGeneralName work{};
  if (genName != nullptr) work.l = genName->l;
  work.type = static_cast<CERTGeneralNameType>((encodedName->data[0] & 0x0f) + 1);
  const SEC_ASN1Template* t = TemplateForType(work.type);
  if (t != nullptr) {
    // X.400 addresses and EDI party names are kept whole; their tag is
    // checked here since the template takes any element.
    if ((work.type == certX400Address || work.type == certEDIPartyName) &&
        (encodedName->data[0] & 0xe0) != (kContext | kConstructed)) {
      SetError(SECERR_BAD_DER);
      return nullptr;
    }
    if (DecodeExact(arena, &work, t, encodedName) != SEC_SUCCESS) return nullptr;
    if (work.type == certDirectoryName &&
        DecodeExact(arena, &work.name.directoryName, CERT_NameTemplate, &work.derDirectoryName) != SEC_SUCCESS)
      return nullptr;
  }
  if (genName == nullptr) {
    genName = static_cast<CERTGeneralName*>(PORT_ArenaZAlloc(arena, sizeof(CERTGeneralName)));
    if (genName == nullptr) return nullptr;
    work.l.next = work.l.prev = genName;
  }
  *genName = work;
  mark.keep = true;
  return genName;
}

CERTGeneralName* cert_DecodeGeneralNames(PLArenaPool* arena, SECItem** encodedGenName) {
  if (encodedGenName == nullptr || encodedGenName[0] == nullptr) return nullptr;
  PoolMark mark(arena);
  CERTGeneralName* head = nullptr;
  for (SECItem** item = encodedGenName; *item != nullptr; ++item) {
    CERTGeneralName* name = cert_DecodeGeneralName(arena, *item, nullptr);
    if (name == nullptr) return nullptr;
    head = Combine(head, name);
  }
  mark.keep = true;
  return head;
}

void cert_DestroyGeneralNames(CERTGeneralName* name) {
  if (name == nullptr) return;
  CERTGeneralName* cur = name->l.next;
  while (cur != name) {
    CERTGeneralName* next = cur->l.next;
    PORT_Free(cur);
    cur = next;
  }
  PORT_Free(name);
}

SECStatus CERT_CopyGeneralName(PLArenaPool* arena, CERTGeneralName* dest, const CERTGeneralName* src) {
  if (arena == nullptr || dest == nullptr || src == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PoolMark mark(arena);
  CERTGeneralName work{};
  work.type = src->type;
  SECStatus rv;
  switch (src->type) {
    case certOtherName:
      rv = SECITEM_CopyItem(arena, &work.name.OthName.name, &src->name.OthName.name);
      if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(arena, &work.name.OthName.oid, &src->name.OthName.oid);
      break;
    case certDirectoryName:
      rv = SECITEM_CopyItem(arena, &work.derDirectoryName, &src->derDirectoryName);
      if (rv == SEC_SUCCESS) rv = CERT_CopyName(arena, &work.name.directoryName, &src->name.directoryName);
      // The copy lives in the caller's pool; it does not own it.
      work.name.directoryName.arena = nullptr;
      break;
    default:
      rv = SECITEM_CopyItem(arena, &work.name.other, &src->name.other);
      break;
  }
  if (rv != SEC_SUCCESS) return SEC_FAILURE;
  *dest = work;
  LinkSingle(dest);
  mark.keep = true;
  return SEC_SUCCESS;
}

CERTGeneralName* cert_CombineNamesLists(CERTGeneralName* list1, CERTGeneralName* list2) {
  return Combine(list1, list2);
}

void* CERT_GetGeneralNameByType(CERTGeneralName* genNames, CERTGeneralNameType type, PRBool derFormat) {
  if (genNames == nullptr) return nullptr;
  CERTGeneralName* cur = genNames;
  do {
    if (cur->type == type) {
      switch (type) {
        case certOtherName:
          return &cur->name.OthName;
        case certDirectoryName:
          return derFormat ? static_cast<void*>(&cur->derDirectoryName) : static_cast<void*>(&cur->name.directoryName);
        default:
          return &cur->name.other;
      }
    }
    cur = cur->l.next;
  } while (cur != genNames && cur != nullptr);
  return nullptr;
}

int CERT_GetNamesLength(CERTGeneralName* names) {
  if (names == nullptr) return 0;
  int count = 0;
  CERTGeneralName* cur = names;
  do {
    ++count;
    cur = cur->l.next;
  } while (cur != names && cur != nullptr);
  return count;
}

// ---------------------------------------------------------------------------
// Name constraints.

SECItem* cert_EncodeNameConstraint(CERTNameConstraint* constraint, SECItem* dest, PLArenaPool* arena) {
  if (constraint == nullptr || arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  if (cert_EncodeGeneralName(&constraint->name, &constraint->DERName, arena) == nullptr) return nullptr;
  // DER leaves out a minimum equal to its default of 0.
  CERTNameConstraint record = *constraint;
  if (record.min.len == 1 && record.min.data != nullptr && record.min.data[0] == 0) record.min = SECItem{};
  SECItem* out = SEC_ASN1EncodeItem(arena, dest, &record, CERTNameConstraintTemplate);
  if (out != nullptr) mark.keep = true;
  return out;
}

SECStatus cert_EncodeNameConstraintSubTree(CERTNameConstraint* constraints, PLArenaPool* arena, SECItem*** dest) {
  if (arena == nullptr || dest == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  *dest = nullptr;
  if (constraints == nullptr) return SEC_SUCCESS;
  PoolMark mark(arena);
  size_t count = 0;
  CERTNameConstraint* cur = constraints;
  do {
    ++count;
    cur = cur->l.next;
  } while (cur != constraints && cur != nullptr);
  auto** items = static_cast<SECItem**>(PORT_ArenaZAlloc(arena, (count + 1) * sizeof(SECItem*)));
  if (items == nullptr) return SEC_FAILURE;
  cur = constraints;
  for (size_t i = 0; i < count; ++i, cur = cur->l.next) {
    items[i] = cert_EncodeNameConstraint(cur, nullptr, arena);
    if (items[i] == nullptr) return SEC_FAILURE;
  }
  *dest = items;
  mark.keep = true;
  return SEC_SUCCESS;
}

SECStatus cert_EncodeNameConstraints(CERTNameConstraints* constraints, PLArenaPool* arena, SECItem* dest) {
  if (constraints == nullptr || arena == nullptr || dest == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PoolMark mark(arena);
  SECItem** permitted = nullptr;
  SECItem** excluded = nullptr;
  if (cert_EncodeNameConstraintSubTree(constraints->permited, arena, &permitted) != SEC_SUCCESS ||
      cert_EncodeNameConstraintSubTree(constraints->excluded, arena, &excluded) != SEC_SUCCESS)
    return SEC_FAILURE;
  constraints->DERPermited = permitted;
  constraints->DERExcluded = excluded;
  if (SEC_ASN1EncodeItem(arena, dest, constraints, CERTNameConstraintsTemplate) == nullptr) return SEC_FAILURE;
  mark.keep = true;
  return SEC_SUCCESS;
}

SECStatus CERT_EncodeNameConstraintsExtension(PLArenaPool* arena, CERTNameConstraints* value, SECItem* encodedValue) {
  return cert_EncodeNameConstraints(value, arena, encodedValue);
}

CERTNameConstraint* cert_DecodeNameConstraint(PLArenaPool* arena, const SECItem* encodedConstraint) {
  if (arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  auto* constraint = static_cast<CERTNameConstraint*>(PORT_ArenaZAlloc(arena, sizeof(CERTNameConstraint)));
  if (constraint == nullptr) return nullptr;
  if (DecodeExact(arena, constraint, CERTNameConstraintTemplate, encodedConstraint) != SEC_SUCCESS) return nullptr;
  LinkSingle(&constraint->name);
  if (cert_DecodeGeneralName(arena, &constraint->DERName, &constraint->name) == nullptr) return nullptr;
  if (constraint->min.data == nullptr && DER_SetInteger(arena, &constraint->min, 0) != SEC_SUCCESS) return nullptr;
  LinkSingle(constraint);
  mark.keep = true;
  return constraint;
}

CERTNameConstraint* cert_DecodeNameConstraintSubTree(PLArenaPool* arena, SECItem** subTree) {
  if (subTree == nullptr || subTree[0] == nullptr) return nullptr;
  PoolMark mark(arena);
  CERTNameConstraint* head = nullptr;
  for (SECItem** item = subTree; *item != nullptr; ++item) {
    CERTNameConstraint* c = cert_DecodeNameConstraint(arena, *item);
    if (c == nullptr) return nullptr;
    head = Combine(head, c);
  }
  mark.keep = true;
  return head;
}

CERTNameConstraints* cert_DecodeNameConstraints(PLArenaPool* arena, const SECItem* encodedConstraints) {
  if (arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  auto* constraints = static_cast<CERTNameConstraints*>(PORT_ArenaZAlloc(arena, sizeof(CERTNameConstraints)));
  if (constraints == nullptr) return nullptr;
  if (DecodeExact(arena, constraints, CERTNameConstraintsTemplate, encodedConstraints) != SEC_SUCCESS) return nullptr;
  if (constraints->DERPermited != nullptr && constraints->DERPermited[0] != nullptr) {
    constraints->permited = cert_DecodeNameConstraintSubTree(arena, constraints->DERPermited);
    if (constraints->permited == nullptr) return nullptr;
  }
  if (constraints->DERExcluded != nullptr && constraints->DERExcluded[0] != nullptr) {
    constraints->excluded = cert_DecodeNameConstraintSubTree(arena, constraints->DERExcluded);
    if (constraints->excluded == nullptr) return nullptr;
  }
  mark.keep = true;
  return constraints;
}

CERTNameConstraints* CERT_DecodeNameConstraintsExtension(PLArenaPool* arena, const SECItem* encodedConstraints) {
  return cert_DecodeNameConstraints(arena, encodedConstraints);
}

CERTNameConstraint* CERT_CopyNameConstraint(PLArenaPool* arena, CERTNameConstraint* dest,
                                            const CERTNameConstraint* src) {
  if (arena == nullptr || src == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PoolMark mark(arena);
  CERTNameConstraint work{};
  if (CERT_CopyGeneralName(arena, &work.name, &src->name) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &work.DERName, &src->DERName) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &work.min, &src->min) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &work.max, &src->max) != SEC_SUCCESS)
    return nullptr;
  if (dest == nullptr) {
    dest = static_cast<CERTNameConstraint*>(PORT_ArenaZAlloc(arena, sizeof(CERTNameConstraint)));
    if (dest == nullptr) return nullptr;
  }
  *dest = work;
  LinkSingle(&dest->name);
  LinkSingle(dest);
  mark.keep = true;
  return dest;
}

CERTNameConstraint* cert_CombineConstraintsLists(CERTNameConstraint* list1, CERTNameConstraint* list2) {
  return Combine(list1, list2);
}

CERTNameConstraint* CERT_AddNameConstraint(CERTNameConstraint* list, CERTNameConstraint* constraint) {
  return Combine(list, constraint);
}

SECStatus CERT_GetNameConstriantByType(CERTNameConstraint* constraints, CERTGeneralNameType type,
                                       CERTNameConstraint** returnList, PLArenaPool* arena) {
  if (returnList == nullptr || arena == nullptr) {
    SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  *returnList = nullptr;
  if (constraints == nullptr) return SEC_SUCCESS;
  PoolMark mark(arena);
  CERTNameConstraint* result = nullptr;
  CERTNameConstraint* cur = constraints;
  do {
    if (cur->name.type == type || (type == certDirectoryName && cur->name.type == certRFC822Name)) {
      CERTNameConstraint* copy = CERT_CopyNameConstraint(arena, nullptr, cur);
      if (copy == nullptr) return SEC_FAILURE;
      result = Combine(result, copy);
    }
    cur = cur->l.next;
  } while (cur != constraints && cur != nullptr);
  *returnList = result;
  mark.keep = true;
  return SEC_SUCCESS;
}

SECStatus compareNameToConstraint(const char* name, const char* constraint, PRBool substring) {
  if (name == nullptr || constraint == nullptr) return SEC_FAILURE;
  return WildcardMatch(name, constraint, substring != PR_FALSE) ? SEC_SUCCESS : SEC_FAILURE;
}

namespace {

// Whether the e-mail attributes of a directory name decide its standing
// before the RFC 822 subtrees among `constraints` (other types passed over):
// against excluded subtrees, one attribute caught by one of them; against
// permitted ones, one attribute outside all of them. An address that cannot
// be read is not shown to be inside a permitted subtree, nor to be outside
// an excluded one. False when the list has no RFC 822 subtree.
bool EmailAttributesDecide(const CERTName& name, CERTNameConstraint* constraints, bool excludedMode) {
  if (constraints == nullptr || name.rdns == nullptr) return false;
  bool anyRfc822 = false;
  CERTNameConstraint* cur = constraints;
  do {
    anyRfc822 = anyRfc822 || cur->name.type == certRFC822Name;
    cur = cur->l.next;
  } while (cur != constraints && cur != nullptr);
  if (!anyRfc822) return false;
  for (CERTRDN* const* r = name.rdns; *r != nullptr; ++r) {
    if ((*r)->avas == nullptr) continue;
    for (CERTAVA* const* a = (*r)->avas; *a != nullptr; ++a) {
      if (!IsEmailAVA(*a)) continue;
      SECItem* text = CERT_DecodeAVAValue(&(*a)->value);
      if (text == nullptr) return true;
      const std::string address(reinterpret_cast<const char*>(text->data), text->len);
      SECITEM_FreeItem(text, PR_TRUE);
      bool matched = false;
      cur = constraints;
      do {
        if (cur->name.type == certRFC822Name) {
          const Fit fit = MailFit(address, ItemText(cur->name.name.other));
          matched = matched || fit == Fit::kUnder || (excludedMode && fit == Fit::kUnreadable);
        }
        cur = cur->l.next;
      } while (cur != constraints && cur != nullptr);
      if (excludedMode == matched) return true;
    }
  }
  return false;
}

}  // namespace

SECStatus cert_CheckEmailAttributesPermitted(const CERTName* name, CERTNameConstraint* constraints) {
  if (name == nullptr) return SEC_FAILURE;
  return EmailAttributesDecide(*name, constraints, false) ? SEC_FAILURE : SEC_SUCCESS;
}

SECStatus cert_CompareNameWithConstraints(CERTGeneralName* name, CERTNameConstraint* constraints, PRBool excluded) {
  if (name == nullptr) return SEC_FAILURE;
  const bool excludedMode = excluded != PR_FALSE;

  // Directory names: their e-mail attributes, by domain part, against the
  // RFC 822 constraints.
  if (name->type == certDirectoryName && EmailAttributesDecide(name->name.directoryName, constraints, excludedMode)) {
    return excludedMode ? SEC_SUCCESS : SEC_FAILURE;
  }

  switch (name->type) {
    case certRFC822Name:
    case certDNSName:
    case certURI:
    case certDirectoryName:
    case certIPAddress:
      break;
    default:
      // Not compared: a list of their type catches them either way.
      if (constraints == nullptr) return SEC_FAILURE;
      return excludedMode ? SEC_SUCCESS : SEC_FAILURE;
  }
  if (constraints == nullptr) return SEC_FAILURE;

  CERTNameConstraint* cur = constraints;
  if (name->type == certIPAddress) {
    // A malformed address or subtree is an error: the address fails the
    // check whatever the other subtrees say.
    do {
      if (cur->name.type == certIPAddress && IpFit(name->name.other, cur->name.name.other) == Fit::kUnreadable) {
        return excludedMode ? SEC_SUCCESS : SEC_FAILURE;
      }
      cur = cur->l.next;
    } while (cur != constraints && cur != nullptr);
  }
  do {
    Fit fit = Fit::kOutside;
    if (cur->name.type == name->type) {
      const std::string_view base = ItemText(cur->name.name.other);
      switch (name->type) {
        case certRFC822Name:
          fit = MailFit(ItemText(name->name.other), base);
          break;
        case certDNSName:
          fit = DnsFit(ItemText(name->name.other), base, excludedMode);
          break;
        case certURI:
          fit = UriFit(ItemText(name->name.other), base);
          break;
        case certDirectoryName:
          fit = FitOf(DirectoryNameUnder(name->name.directoryName, cur->name.name.directoryName));
          break;
        case certIPAddress:
          fit = IpFit(name->name.other, cur->name.name.other);
          break;
        default:
          break;
      }
    }
    // A name that cannot be read is not shown to lie inside a permitted
    // subtree, nor outside an excluded one.
    if (fit == Fit::kUnder || (excludedMode && fit == Fit::kUnreadable)) return SEC_SUCCESS;
    cur = cur->l.next;
  } while (cur != constraints && cur != nullptr);
  return SEC_FAILURE;
}
