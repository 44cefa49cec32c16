// The streaming ASN.1 template decoder.
//
// Every open element has a state record (in the decoder's own pool) that
// walks through the element's identifier, length and contents; the current
// state's handler runs on whatever input is at hand, so the input may be cut
// anywhere. Elements are bounded by absolute stream offsets: each state knows
// the offset its element must end by (its own definite length, else its
// container's, else the end of the input when that is known), so no element
// can run past its container and no length can claim more than the input
// holds.
//
// Constructed strings and indefinite-length ANY elements collect their bytes
// in pieces (a pool of their own that lives until the decoder finishes) and
// join them at the end; definite-length strings go straight into one buffer
// of the stated size.
#include <algorithm>
#include <cstring>

#include "security/lib/util/asn1.h"
#include "security/lib/util/asn1_internal.h"
#include "security/lib/util/errors.h"

namespace {

using ks::sec::asn1::IsStringKind;

enum class Place : uint8_t {
  kBeforeIdentifier,
  kInIdentifier,
  kAfterIdentifier,
  kBeforeLength,
  kInLength,
  kAfterLength,
  kBeforeBitString,
  kInBitString,
  kInConstructedString,
  kInGroup,
  kInLeaf,
  kInSavedEncoding,
  kInSequence,
  kAfterConstructedString,
  kAfterGroup,
  kAfterExplicit,
  kAfterImplicit,
  kAfterInline,
  kAfterPointer,
  kAfterSavedEncoding,
  kBeforeEndOfContents,
  kInEndOfContents,
  kAfterEndOfContents,
  kNotInUse,
};

enum class Status : uint8_t { kAllDone = 0, kError = 1, kKeepGoing = 2, kNeedsBytes = 3 };

constexpr uint64_t kNoLimit = UINT64_MAX;
// An identifier of at most 32 tag bits: one byte and five base-128 digits.
constexpr unsigned kMaxIdentifierBytes = 6;
// Length fields of more than 8 bytes are refused (they cannot be minimal).
constexpr unsigned kMaxLengthBytes = 8;

// A run of collected bytes (string segments, captured encodings) or, for
// groups, one decoded element record (data = the record, len 0).
struct Piece {
  unsigned char* data;
  size_t len;
  size_t cap;
  Piece* next;
};

struct State {
  SEC_ASN1DecoderContext* top;
  const SEC_ASN1Template* theTemplate;
  void* dest;      // the field being filled; null when nothing is stored
  void* ourMark;   // internal-pool mark taken when the child was pushed
  State* parent;
  State* child;
  Place place;
  uint8_t foundTagModifiers;
  uint8_t expectedTagModifiers;
  uint8_t checkTagMask;  // 0: any tag; 0xdf: the constructed bit is not checked; 0xff
  uint32_t foundTagNumber;
  uint32_t expectedTagNumber;
  uint32_t underlyingKind;
  uint64_t contentsLength;
  uint64_t pending;   // contents bytes still expected (definite length)
  uint64_t consumed;  // bytes taken by this element so far (reported to the parent)
  uint64_t limit;     // stream offset this element must end by
  uint64_t capacity;  // bytes allocated for the item being filled
  uint64_t wanted;    // bytes the item will hold in the end
  int depth;
  uint8_t bitStringUnusedBits;
  uint8_t lengthBytesLeft;
  uint8_t headerLen;  // identifier and length bytes as read
  unsigned char header[kMaxIdentifierBytes + 1 + kMaxLengthBytes];
  Piece* head;
  Piece* tail;
  State* stringOwner;   // substrings: the outermost string state that keeps the bytes
  State* captureOwner;  // the indefinite ANY above that records every byte read under it
  const SEC_ASN1Template* explicitInner;
  bool allocate;        // allocate the record (sub's size) when the element is found
  bool endOfContents;   // met its container's end-of-contents octets
  bool eocForContainer;
  bool explicit_;
  bool indefinite;
  bool missing;
  bool optional;
  bool substring;
  bool capturing;
};

}  // namespace

struct SEC_ASN1DecoderContext {
  PLArenaPool* ourPool;
  PLArenaPool* theirPool;
  State* current;
  Status status;
  SEC_ASN1NotifyProc notifyProc;
  void* notifyArg;
  bool duringNotify;
  SEC_ASN1WriteProc filterProc;
  void* filterArg;
  bool filterOnly;
  // Pieces live here until the decoder finishes.
  PLArenaPool* piecePool;
  uint64_t offset;     // stream offset of the next input byte
  uint64_t inputLimit; // the input's length when all of it is at hand
  bool quietFilter;    // set while a saved element is decoded again
  bool stopNested;     // the nested decoding of a saved element is back at its state
  int nested;          // saved elements being decoded again
};

namespace {

void SetError(SEC_ASN1DecoderContext* cx, int code) {
  PORT_SetError(code);
  cx->status = Status::kError;
}

void BadDer(SEC_ASN1DecoderContext* cx) { SetError(cx, SECERR_BAD_DER); }

// Result data: from the caller's pool, or the heap without one.
void* AllocResult(SEC_ASN1DecoderContext* cx, uint64_t size, bool zero) {
  if (size > 0xffffffffu) {
    SetError(cx, SECERR_NO_MEMORY);
    return nullptr;
  }
  void* p;
  if (cx->theirPool != nullptr)
    p = zero ? PORT_ArenaZAlloc(cx->theirPool, size) : PORT_ArenaAlloc(cx->theirPool, size);
  else
    p = zero ? PORT_ZAlloc(size) : PORT_Alloc(size);
  if (p == nullptr) cx->status = Status::kError;
  return p;
}

bool Storing(const State* s) { return s->dest != nullptr && !s->top->filterOnly; }

SECItem* Item(const State* s) { return static_cast<SECItem*>(s->dest); }

void Notify(SEC_ASN1DecoderContext* cx, bool before, void* dest, int depth) {
  if (cx->notifyProc == nullptr) return;
  cx->duringNotify = true;
  cx->notifyProc(cx->notifyArg, before ? PR_TRUE : PR_FALSE, dest, depth);
  cx->duringNotify = false;
}

State* Push(SEC_ASN1DecoderContext* cx, const SEC_ASN1Template* t, void* dest, bool newLevel) {
  State* parent = cx->current;
  void* mark = parent != nullptr ? PORT_ArenaMark(cx->ourPool) : nullptr;
  auto* s = static_cast<State*>(PORT_ArenaZAlloc(cx->ourPool, sizeof(State)));
  if (s == nullptr) {
    cx->status = Status::kError;
    return nullptr;
  }
  s->top = cx;
  s->theTemplate = t;
  s->parent = parent;
  s->place = Place::kNotInUse;
  s->dest = dest != nullptr ? static_cast<char*>(dest) + t->offset : nullptr;
  s->limit = cx->inputLimit;
  if (parent != nullptr) {
    parent->ourMark = mark;
    parent->child = s;
    s->depth = parent->depth + (newLevel ? 1 : 0);
    s->limit = parent->limit;
    s->captureOwner = parent->capturing ? parent : parent->captureOwner;
  }
  cx->current = s;
  return s;
}

// Gives back the internal memory of a state's descendants.
void ReleaseChild(State* s) {
  if (s->child == nullptr) return;
  PORT_ArenaRelease(s->top->ourPool, s->ourMark);
  s->child = nullptr;
  s->ourMark = nullptr;
}

// Appends bytes to a state's piece list, growing it in pieces.
bool AppendBytes(State* owner, const unsigned char* data, size_t len) {
  if (len == 0) return true;
  SEC_ASN1DecoderContext* cx = owner->top;
  Piece* tail = owner->tail;
  if (tail != nullptr && tail->cap - tail->len >= len) {
    std::memcpy(tail->data + tail->len, data, len);
    tail->len += len;
    return true;
  }
  size_t cap = std::max<size_t>(len, tail != nullptr ? std::min<size_t>(tail->cap * 2, 1 << 20) : 64);
  auto* piece = static_cast<Piece*>(PORT_ArenaAlloc(cx->piecePool, sizeof(Piece)));
  auto* bytes = piece != nullptr ? static_cast<unsigned char*>(PORT_ArenaAlloc(cx->piecePool, cap)) : nullptr;
  if (bytes == nullptr) {
    cx->status = Status::kError;
    return false;
  }
  std::memcpy(bytes, data, len);
  *piece = Piece{bytes, len, cap, nullptr};
  if (tail != nullptr)
    tail->next = piece;
  else
    owner->head = piece;
  owner->tail = piece;
  return true;
}

bool AppendRecord(State* owner, void* record) {
  SEC_ASN1DecoderContext* cx = owner->top;
  auto* piece = static_cast<Piece*>(PORT_ArenaAlloc(cx->piecePool, sizeof(Piece)));
  if (piece == nullptr) {
    cx->status = Status::kError;
    return false;
  }
  *piece = Piece{static_cast<unsigned char*>(record), 0, 0, nullptr};
  if (owner->tail != nullptr)
    owner->tail->next = piece;
  else
    owner->head = piece;
  owner->tail = piece;
  return true;
}

// The state that opened the level this state's element lives on (skipping
// the same-level wrappers of pointer, inline and implicit rows).
State* Container(State* s) {
  State* p = s->parent;
  while (p != nullptr && p->depth == s->depth) p = p->parent;
  return p;
}

bool ExpectsEndOfContents(State* s) {
  State* c = Container(s);
  return c != nullptr && c->indefinite &&
         (c->place == Place::kInSequence || c->place == Place::kInGroup || c->place == Place::kInConstructedString);
}

// Every row from t on may be absent (SAVE rows go with the row they save).
bool RemainingRowsOptional(const SEC_ASN1Template* t) {
  for (; t->kind != 0; ++t) {
    if (t->kind & ASN1T_SKIP_REST) return true;
    if (t->kind & ASN1T_SAVE) continue;
    if (!(t->kind & ASN1T_OPTIONAL)) return false;
  }
  return true;
}

void SetTagCheck(State* s, uint32_t tagKind, uint32_t underlying, bool isExplicit) {
  if (tagKind & (ASN1T_ANY | ASN1T_SKIP)) {
    s->checkTagMask = 0;
    s->expectedTagModifiers = 0;
    s->expectedTagNumber = 0;
    return;
  }
  s->expectedTagModifiers = static_cast<uint8_t>(tagKind & ASN1T_CLASS_MASK);
  s->expectedTagNumber = tagKind & ASN1T_TAGNUM_MASK;
  const uint32_t base = underlying & ASN1T_TAGNUM_MASK;
  if (isExplicit) {
    s->expectedTagModifiers |= ASN1T_CONSTRUCTED;
    s->checkTagMask = 0xff;
  } else if (!(underlying & (ASN1T_ANY | ASN1T_SKIP | ASN1T_GROUP)) && IsStringKind(base)) {
    s->checkTagMask = 0xdf;
  } else {
    s->checkTagMask = 0xff;
    if ((underlying & ASN1T_GROUP) || base == ASN1T_SEQUENCE || base == ASN1T_SET ||
        (tagKind & ASN1T_CONSTRUCTED))
      s->expectedTagModifiers |= ASN1T_CONSTRUCTED;
  }
}

// Allocates the record of a state whose row describes one (group elements
// and pointed-to records) and points the state at its field.
bool AllocateRecord(State* s) {
  s->allocate = false;
  void* record = AllocResult(s->top, s->theTemplate->size, true);
  if (record == nullptr) return false;
  s->dest = static_cast<char*>(record) + s->theTemplate->offset;
  return true;
}

// Sets a state up from its row; returns the state that is then current
// (a same-level descendant for pointer, inline, implicit and saved rows), or
// null on failure.
State* SetUp(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  for (;;) {
    const SEC_ASN1Template* t = s->theTemplate;
    cx->current = s;
    if (t->kind & ASN1T_SKIP_REST) return s;  // the update loop ends the decoding here
    if (t->kind & ASN1T_SAVE) {
      if (!cx->filterOnly && s->dest != nullptr) {
        s->place = Place::kInSavedEncoding;
        State* c = Push(cx, SEC_AnyTemplate, s->dest, false);
        return c != nullptr ? SetUp(c) : nullptr;
      }
      // Nothing is stored: pass over the row, the next one decodes the element.
      Notify(cx, false, s->dest, s->depth);
      char* record = s->dest != nullptr ? static_cast<char*>(s->dest) - t->offset : nullptr;
      s->theTemplate = t + 1;
      s->dest = record != nullptr ? record + s->theTemplate->offset : nullptr;
      Notify(cx, true, s->dest, s->depth);
      continue;
    }
    const uint32_t kind = t->kind;
    const bool universal = (kind & ASN1T_CLASS_MASK) == ASN1T_UNIVERSAL;
    const bool isExplicit = (kind & ASN1T_EXPLICIT) != 0;
    const uint32_t tagKind = kind & ~(ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_DYNAMIC | ASN1T_MAY_STREAM);
    s->optional = (kind & ASN1T_OPTIONAL) != 0;

    if ((tagKind & (ASN1T_POINTER | ASN1T_INLINE)) || (!universal && !isExplicit)) {
      if (s->allocate && !AllocateRecord(s)) return nullptr;
      const SEC_ASN1Template* sub = SEC_ASN1GetSubtemplate(t, s->dest, PR_FALSE);
      if (sub == nullptr) {
        BadDer(cx);
        return nullptr;
      }
      State* c;
      if (tagKind & ASN1T_POINTER) {
        c = Push(cx, sub, nullptr, false);
        if (c != nullptr) c->allocate = Storing(s);
        s->place = Place::kAfterPointer;
      } else {
        c = Push(cx, sub, s->dest, false);
        s->place = (tagKind & ASN1T_INLINE) ? Place::kAfterInline : Place::kAfterImplicit;
      }
      if (c == nullptr) return nullptr;
      if (universal) return SetUp(c);
      // A tagged row: the child matches this row's tag.
      c->optional = s->optional;
      if (isExplicit) {
        c->explicit_ = true;
        c->explicitInner = sub;
        c->underlyingKind = 0;
      } else {
        c->underlyingKind = sub->kind & ~(ASN1T_MAY_STREAM | ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_DYNAMIC);
      }
      SetTagCheck(c, tagKind & ASN1T_TAG_MASK, c->underlyingKind, isExplicit);
      c->place = Place::kBeforeIdentifier;
      return c;
    }

    s->explicit_ = isExplicit;
    if (isExplicit) {
      s->underlyingKind = 0;
      s->explicitInner = SEC_ASN1GetSubtemplate(t, s->dest, PR_FALSE);
      if (s->explicitInner == nullptr) {
        BadDer(cx);
        return nullptr;
      }
    } else {
      s->underlyingKind = tagKind;
    }
    SetTagCheck(s, tagKind, s->underlyingKind, isExplicit);
    if (tagKind & ASN1T_SKIP) s->dest = nullptr;
    s->place = Place::kBeforeIdentifier;
    return s;
  }
}

// Starts a state again on a (possibly new) row, keeping what ties it to its
// parent.
State* Restart(State* c, const SEC_ASN1Template* t, void* dest, bool allocate) {
  ReleaseChild(c);
  State kept = *c;
  std::memset(c, 0, sizeof *c);
  c->top = kept.top;
  c->parent = kept.parent;
  c->depth = kept.depth;
  c->limit = kept.parent != nullptr ? kept.parent->limit : kept.top->inputLimit;
  c->stringOwner = kept.stringOwner;
  c->captureOwner = kept.captureOwner;
  c->substring = kept.substring;
  c->theTemplate = t;
  c->dest = dest;
  c->allocate = allocate;
  c->place = Place::kNotInUse;
  return SetUp(c);
}

// ---------------------------------------------------------------------------
// Handlers. Byte-taking handlers get at least one byte and return the count
// they took.

size_t BeforeIdentifier(State* s, const unsigned char* buf) {
  const unsigned char byte = buf[0];
  if (byte == 0 && ExpectsEndOfContents(s)) {
    // The container's end of contents: read it here, report it there.
    s->place = Place::kInEndOfContents;
    s->pending = 2;
    s->foundTagModifiers = 0;
    s->foundTagNumber = 0;
    s->eocForContainer = true;
    if (s->optional) s->missing = true;
    return 0;
  }
  s->headerLen = 0;
  s->header[s->headerLen++] = byte;
  s->foundTagModifiers = byte & 0xe0;
  if ((byte & ASN1T_TAGNUM_MASK) == ASN1T_HIGH_TAG_NUMBER) {
    s->foundTagNumber = 0;
    s->place = Place::kInIdentifier;
  } else {
    s->foundTagNumber = byte & ASN1T_TAGNUM_MASK;
    s->place = Place::kAfterIdentifier;
  }
  return 1;
}

size_t InIdentifier(State* s, const unsigned char* buf, size_t len) {
  size_t i = 0;
  while (i < len) {
    const unsigned char byte = buf[i++];
    if (s->headerLen >= kMaxIdentifierBytes || s->foundTagNumber > (UINT32_MAX >> 7)) {
      BadDer(s->top);
      return 0;
    }
    s->header[s->headerLen++] = byte;
    s->foundTagNumber = (s->foundTagNumber << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) {
      s->place = Place::kAfterIdentifier;
      break;
    }
  }
  return i;
}

void AfterIdentifier(State* s) {
  const bool match = (s->foundTagModifiers & s->checkTagMask) == s->expectedTagModifiers &&
                     (s->checkTagMask == 0 || s->foundTagNumber == s->expectedTagNumber);
  if (match) {
    s->place = Place::kBeforeLength;
  } else if (s->optional) {
    s->missing = true;
    s->place = Place::kAfterEndOfContents;
  } else {
    BadDer(s->top);
  }
}

size_t BeforeLength(State* s, const unsigned char* buf) {
  const unsigned char byte = buf[0];
  s->header[s->headerLen++] = byte;
  s->contentsLength = 0;
  s->indefinite = false;
  if (byte < 0x80) {
    s->contentsLength = byte;
    s->place = Place::kAfterLength;
  } else if (byte == 0x80) {
    s->indefinite = true;
    s->place = Place::kAfterLength;
  } else {
    s->lengthBytesLeft = byte & 0x7f;
    if (s->lengthBytesLeft > kMaxLengthBytes) {
      BadDer(s->top);
      return 0;
    }
    s->place = Place::kInLength;
  }
  return 1;
}

size_t InLength(State* s, const unsigned char* buf, size_t len) {
  size_t i = 0;
  while (i < len && s->lengthBytesLeft > 0) {
    if (s->contentsLength > 0xffffff) {  // the length would pass 32 bits
      BadDer(s->top);
      return 0;
    }
    const unsigned char byte = buf[i++];
    s->header[s->headerLen++] = byte;
    s->contentsLength = (s->contentsLength << 8) | byte;
    --s->lengthBytesLeft;
  }
  if (s->lengthBytesLeft == 0) s->place = Place::kAfterLength;
  return i;
}

// The universal template segments of a constructed string of this kind use.
const SEC_ASN1Template* SegmentTemplate(uint32_t tag) {
  switch (tag) {
    case ASN1T_BIT_STRING: return SEC_BitStringTemplate;
    case ASN1T_OCTET_STRING: return SEC_OctetStringTemplate;
    case ASN1T_UTF8_STRING: return SEC_UTF8StringTemplate;
    case ASN1T_PRINTABLE_STRING: return SEC_PrintableStringTemplate;
    case ASN1T_T61_STRING: return SEC_T61StringTemplate;
    case ASN1T_IA5_STRING: return SEC_IA5StringTemplate;
    case ASN1T_UTC_TIME: return SEC_UTCTimeTemplate;
    case ASN1T_GENERALIZED_TIME: return SEC_GeneralizedTimeTemplate;
    case ASN1T_VISIBLE_STRING: return SEC_VisibleStringTemplate;
    case ASN1T_UNIVERSAL_STRING: return SEC_UniversalStringTemplate;
    case ASN1T_BMP_STRING: return SEC_BMPStringTemplate;
    default: return nullptr;
  }
}

State* StringOwner(State* s) { return s->stringOwner != nullptr ? s->stringOwner : s; }

// Streamed input may announce any length before a byte of it arrives: the
// buffer then starts small and grows with the bytes that do arrive. With the
// whole input at hand the stated size (which fits in it) is allocated at once.
constexpr uint64_t kStreamedInitial = 4096;

unsigned char* StartBuffer(State* s, uint64_t total, bool zero) {
  SEC_ASN1DecoderContext* cx = s->top;
  const uint64_t first = cx->inputLimit == kNoLimit ? std::min(total, kStreamedInitial) : total;
  auto* data = static_cast<unsigned char*>(AllocResult(cx, first, zero));
  s->capacity = data != nullptr ? first : 0;
  s->wanted = total;
  return data;
}

bool EnsureRoom(State* s, SECItem* item, uint64_t needed) {
  if (needed <= s->capacity) return true;
  SEC_ASN1DecoderContext* cx = s->top;
  const uint64_t grown = std::min(std::max(needed, s->capacity * 2), s->wanted);
  if (grown < needed) {
    BadDer(cx);
    return false;
  }
  void* data = cx->theirPool != nullptr ? PORT_ArenaGrow(cx->theirPool, item->data, s->capacity, grown)
                                        : PORT_Realloc(item->data, grown);
  if (data == nullptr) {
    SetError(cx, SECERR_NO_MEMORY);
    return false;
  }
  item->data = static_cast<unsigned char*>(data);
  s->capacity = grown;
  return true;
}

// Prepares for the contents once the identifier and length are known.
void AfterLength(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  if (!s->indefinite) {
    // The element must fit in what its container and the input leave.
    if (s->contentsLength > s->limit - cx->offset) {
      BadDer(cx);
      return;
    }
    s->limit = cx->offset + s->contentsLength;
  }
  if (s->allocate && !AllocateRecord(s)) return;
  s->pending = s->contentsLength;
  const uint32_t kind = s->underlyingKind;
  const uint32_t tag = kind & ASN1T_TAGNUM_MASK;
  const bool constructed = (s->foundTagModifiers & ASN1T_CONSTRUCTED) != 0;

  if (s->explicit_) {
    s->place = Place::kAfterExplicit;
    // The inner element fills the same field (for a tagged pointer or inline
    // row this state's own template is the inner one, already offset).
    char* base = static_cast<char*>(s->dest);
    if (base != nullptr && s->explicitInner == s->theTemplate) base -= s->theTemplate->offset;
    State* c = Push(cx, s->explicitInner, base, true);
    if (c != nullptr) SetUp(c);
    return;
  }
  if (kind & ASN1T_GROUP) {
    if (!s->indefinite && s->contentsLength == 0) {
      s->place = Place::kAfterEndOfContents;
      return;
    }
    s->place = Place::kInGroup;
    const SEC_ASN1Template* sub = SEC_ASN1GetSubtemplate(s->theTemplate, s->dest, PR_FALSE);
    if (sub == nullptr) {
      BadDer(cx);
      return;
    }
    State* c = Push(cx, sub, nullptr, true);
    if (c == nullptr) return;
    c->allocate = Storing(s);
    Notify(cx, true, nullptr, c->depth);
    SetUp(c);
    return;
  }
  if (!(kind & (ASN1T_ANY | ASN1T_SKIP))) {
    if (tag == ASN1T_SEQUENCE) {
      const SEC_ASN1Template* first = s->theTemplate + 1;
      if (first->kind == 0 || (!s->indefinite && s->contentsLength == 0)) {
        // No fields, or no contents: every field must be optional.
        if ((!s->indefinite && s->contentsLength != 0) || !RemainingRowsOptional(first)) {
          BadDer(cx);
          return;
        }
        s->place = s->indefinite ? Place::kBeforeEndOfContents : Place::kAfterEndOfContents;
        return;
      }
      s->place = Place::kInSequence;
      char* record = s->dest != nullptr ? static_cast<char*>(s->dest) - s->theTemplate->offset : nullptr;
      State* c = Push(cx, first, record, true);
      if (c == nullptr) return;
      Notify(cx, true, c->dest, c->depth);
      SetUp(c);
      return;
    }
    if (tag == ASN1T_NULL) {
      if (s->indefinite || s->contentsLength != 0 || constructed) {
        BadDer(cx);
        return;
      }
      if (Storing(s)) {
        Item(s)->data = nullptr;
        Item(s)->len = 0;
      }
      s->place = Place::kAfterEndOfContents;
      return;
    }
    if (tag == ASN1T_SET) {  // a SET of fields is not supported
      BadDer(cx);
      return;
    }
  }

  if (kind & (ASN1T_ANY | ASN1T_SKIP)) {
    const bool inner = (kind & ASN1T_INNER) != 0;
    const bool store = (kind & ASN1T_ANY) && !s->substring && Storing(s);
    if (!s->indefinite) {
      // The whole element is taken as it stands.
      if (store) {
        const uint64_t total = (inner ? 0 : s->headerLen) + s->contentsLength;
        SECItem* item = Item(s);
        item->data = nullptr;
        item->len = 0;
        if (total > 0) {
          item->data = StartBuffer(s, total, false);
          if (item->data == nullptr) return;
          if (!inner) {
            std::memcpy(item->data, s->header, s->headerLen);
            item->len = s->headerLen;
          }
        }
      }
      s->place = s->contentsLength == 0 ? Place::kAfterEndOfContents : Place::kInLeaf;
      return;
    }
    if (!constructed) {
      BadDer(cx);
      return;
    }
    if (store) {
      s->capturing = true;
      Item(s)->data = nullptr;
      Item(s)->len = 0;
      if (!inner && !AppendBytes(s, s->header, s->headerLen)) return;
    }
    s->place = Place::kInConstructedString;
    State* c = Push(cx, (kind & ASN1T_ANY) ? SEC_AnyTemplate : SEC_SkipTemplate, nullptr, true);
    if (c == nullptr) return;
    c->substring = true;
    SetUp(c);
    return;
  }

  if (IsStringKind(tag)) {
    State* owner = StringOwner(s);
    if (!s->substring && Storing(s)) {
      Item(s)->data = nullptr;
      Item(s)->len = 0;
    }
    if (!constructed) {
      if (s->indefinite || (tag == ASN1T_UNIVERSAL_STRING && s->contentsLength % 4 != 0) ||
          (tag == ASN1T_BMP_STRING && s->contentsLength % 2 != 0) ||
          (tag == ASN1T_GENERALIZED_TIME && s->contentsLength == 0)) {
        BadDer(cx);
        return;
      }
      if (!s->substring && Storing(s) && s->contentsLength > 0) {
        Item(s)->data = StartBuffer(s, s->contentsLength, false);
        if (Item(s)->data == nullptr) return;
      }
      if (s->contentsLength == 0) {
        s->place = Place::kAfterEndOfContents;
      } else {
        s->place = tag == ASN1T_BIT_STRING ? Place::kBeforeBitString : Place::kInLeaf;
      }
      return;
    }
    if (!s->indefinite && s->contentsLength == 0) {
      s->place = Place::kAfterEndOfContents;
      return;
    }
    s->place = Place::kInConstructedString;
    State* c = Push(cx, SegmentTemplate(tag), nullptr, true);
    if (c == nullptr) return;
    c->substring = true;
    c->stringOwner = owner;
    SetUp(c);
    return;
  }

  // Every other kind is a primitive leaf with contents.
  if (s->indefinite || s->contentsLength == 0) {
    BadDer(cx);
    return;
  }
  if (Storing(s)) {
    Item(s)->len = 0;
    Item(s)->data = StartBuffer(s, s->contentsLength, true);
    if (Item(s)->data == nullptr) return;
  }
  s->place = Place::kInLeaf;
}

// A whole primitive BIT STRING: its length becomes a count of bits.
void FinishBitString(State* s) {
  if (!s->substring && Storing(s) && Item(s)->data != nullptr) {
    SECItem* item = Item(s);
    item->len = item->len * 8 - s->bitStringUnusedBits;
  }
}

size_t BeforeBitString(State* s, const unsigned char* buf) {
  const unsigned char unused = buf[0];
  State* owner = StringOwner(s);
  // Only the last segment of a BIT STRING may leave bits unused, and a
  // segment without data bytes leaves none.
  if (unused > 7 || (unused != 0 && s->contentsLength == 1) || owner->bitStringUnusedBits != 0) {
    BadDer(s->top);
    return 0;
  }
  owner->bitStringUnusedBits = unused;
  s->pending = s->contentsLength - 1;
  if (s->pending == 0) {
    FinishBitString(s);
    s->place = Place::kBeforeEndOfContents;
  } else {
    s->place = Place::kInBitString;
  }
  return 1;
}

size_t InLeaf(State* s, const unsigned char* buf, size_t len) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, s->pending));
  const bool any = (s->underlyingKind & (ASN1T_ANY | ASN1T_SKIP)) != 0;
  if (s->substring) {
    State* owner = StringOwner(s);
    if (!any && Storing(owner) && !AppendBytes(owner, buf, n)) return 0;
  } else if (Storing(s) && Item(s)->data != nullptr) {
    SECItem* item = Item(s);
    if (!EnsureRoom(s, item, uint64_t{item->len} + n)) return 0;
    std::memcpy(item->data + item->len, buf, n);
    item->len += static_cast<unsigned int>(n);
  }
  s->pending -= n;
  if (s->pending == 0) s->place = Place::kBeforeEndOfContents;
  return n;
}

size_t InEndOfContents(State* s, const unsigned char* buf, size_t len) {
  size_t i = 0;
  while (i < len && s->pending > 0) {
    if (buf[i] != 0) {
      BadDer(s->top);
      return 0;
    }
    ++i;
    --s->pending;
  }
  if (s->pending == 0) {
    // Only the container's end of contents ends the container; a state's own
    // end of contents just closes it.
    if (s->eocForContainer) s->endOfContents = true;
    s->place = Place::kAfterEndOfContents;
  }
  return i;
}

void InConstructedString(State* s) {
  State* c = s->child;
  s->consumed += c->consumed;
  bool done;
  if (!s->indefinite) {
    s->pending -= c->consumed;
    done = s->pending == 0;
  } else {
    done = c->endOfContents;
  }
  if (c->missing) {
    BadDer(s->top);
    return;
  }
  if (!done) {
    Restart(c, c->theTemplate, nullptr, false);
    return;
  }
  s->place = Place::kAfterConstructedString;
}

// Joins the collected pieces into one buffer from the caller's pool.
void AfterConstructedString(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  s->place = Place::kAfterEndOfContents;
  if (s->substring || !Storing(s)) return;
  const uint32_t tag = s->underlyingKind & ASN1T_TAGNUM_MASK;
  const bool anyKind = (s->underlyingKind & ASN1T_ANY) != 0;
  uint64_t total = 0;
  for (Piece* p = s->head; p != nullptr; p = p->next) total += p->len;
  if (!anyKind && ((tag == ASN1T_UNIVERSAL_STRING && total % 4 != 0) || (tag == ASN1T_BMP_STRING && total % 2 != 0))) {
    BadDer(cx);
    return;
  }
  SECItem* item = Item(s);
  item->data = nullptr;
  item->len = 0;
  if (total == 0) return;
  auto* data = static_cast<unsigned char*>(AllocResult(cx, total, false));
  if (data == nullptr) return;
  size_t at = 0;
  for (Piece* p = s->head; p != nullptr; p = p->next) {
    std::memcpy(data + at, p->data, p->len);
    at += p->len;
  }
  item->data = data;
  item->len = static_cast<unsigned int>(total);
  if (!anyKind && tag == ASN1T_BIT_STRING) item->len = item->len * 8 - s->bitStringUnusedBits;
  s->head = s->tail = nullptr;
}

void InGroup(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  State* c = s->child;
  s->consumed += c->consumed;
  if (c->endOfContents) {
    s->place = Place::kAfterGroup;
    return;
  }
  if (c->missing) {
    BadDer(cx);
    return;
  }
  Notify(cx, false, c->dest, c->depth);
  if (c->dest != nullptr && !cx->filterOnly &&
      !AppendRecord(s, static_cast<char*>(c->dest) - c->theTemplate->offset))
    return;
  if (!s->indefinite) {
    s->pending -= c->consumed;
    if (s->pending == 0) {
      s->place = Place::kAfterGroup;
      return;
    }
  }
  Notify(cx, true, nullptr, c->depth);
  Restart(c, c->theTemplate, nullptr, Storing(s));
}

void AfterGroup(State* s) {
  s->place = Place::kAfterEndOfContents;
  if (!Storing(s)) return;
  size_t count = 0;
  for (Piece* p = s->head; p != nullptr; p = p->next) ++count;
  void** field = static_cast<void**>(s->dest);
  if (count == 0) {
    *field = nullptr;
    return;
  }
  auto** array = static_cast<void**>(AllocResult(s->top, (count + 1) * sizeof(void*), false));
  if (array == nullptr) return;
  size_t i = 0;
  for (Piece* p = s->head; p != nullptr; p = p->next) array[i++] = p->data;
  array[i] = nullptr;
  *field = array;
  s->head = s->tail = nullptr;
}

void InSequence(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  State* c = s->child;
  Notify(cx, false, c->dest, c->depth);
  if (c->endOfContents) {
    // This SEQUENCE's end of contents, read by the child.
    if (!RemainingRowsOptional(c->theTemplate)) {
      BadDer(cx);
      return;
    }
    s->consumed += c->consumed;
    s->place = Place::kAfterEndOfContents;
    return;
  }
  // An absent optional field leaves the identifier it read for the next row.
  bool carry = false;
  uint8_t carriedModifiers = 0;
  uint32_t carriedNumber = 0;
  uint64_t carriedConsumed = 0;
  unsigned char carriedHeader[sizeof c->header];
  uint8_t carriedLen = 0;
  if (!c->missing) {
    s->consumed += c->consumed;
    ReleaseChild(c);
    if (!s->indefinite) {
      s->pending -= c->consumed;
      if (s->pending == 0) {
        if (!RemainingRowsOptional(c->theTemplate + 1)) {
          BadDer(cx);
          return;
        }
        s->place = Place::kAfterEndOfContents;
        return;
      }
    }
  } else {
    carry = true;
    carriedModifiers = c->foundTagModifiers;
    carriedNumber = c->foundTagNumber;
    carriedConsumed = c->consumed;
    carriedLen = c->headerLen;
    std::memcpy(carriedHeader, c->header, c->headerLen);
  }
  const SEC_ASN1Template* next = c->theTemplate + 1;
  if (next->kind == 0) {
    if (!s->indefinite || c->missing) {
      BadDer(cx);  // bytes left over, or an element that matches no field
      return;
    }
    s->place = Place::kBeforeEndOfContents;
    return;
  }
  char* record = s->dest != nullptr ? static_cast<char*>(s->dest) - s->theTemplate->offset : nullptr;
  void* dest = record != nullptr ? record + next->offset : nullptr;
  Notify(cx, true, dest, c->depth);
  State* cur = Restart(c, next, dest, false);
  if (cur == nullptr || !carry || (cur->theTemplate->kind & ASN1T_SKIP_REST)) return;
  if (cur->place != Place::kBeforeIdentifier) {
    BadDer(cx);
    return;
  }
  cur->foundTagModifiers = carriedModifiers;
  cur->foundTagNumber = carriedNumber;
  cur->consumed = carriedConsumed;
  cur->headerLen = carriedLen;
  std::memcpy(cur->header, carriedHeader, carriedLen);
  cur->place = Place::kAfterIdentifier;
}

// After a same-level child (pointer, inline, implicit) or the inner element
// of an explicit tag.
void AbsorbChild(State* s) {
  State* c = s->child;
  s->missing = c->missing;
  s->endOfContents = c->endOfContents;
  if (c->missing) {
    s->foundTagModifiers = c->foundTagModifiers;
    s->foundTagNumber = c->foundTagNumber;
    s->headerLen = c->headerLen;
    std::memcpy(s->header, c->header, c->headerLen);
  }
  if (s->explicit_ && (c->missing || c->endOfContents)) {
    BadDer(s->top);  // the explicit tag is there but its element is not
    return;
  }
  if (!c->missing && !c->endOfContents && s->place == Place::kAfterPointer && Storing(s) && c->dest != nullptr)
    *static_cast<void**>(s->dest) = static_cast<char*>(c->dest) - c->theTemplate->offset;
  s->consumed += c->consumed;
  if (s->explicit_ && !s->indefinite) {
    // The stated length must be exactly the inner element's.
    if (c->consumed != s->pending) {
      BadDer(s->top);
      return;
    }
    s->pending = 0;
  }
  if (s->endOfContents || s->missing)
    s->place = Place::kAfterEndOfContents;
  else
    s->place = Place::kBeforeEndOfContents;
}

SECStatus RunUpdate(SEC_ASN1DecoderContext* cx, const unsigned char* buf, size_t len);

// The saved element is in the field; the next row decodes it again.
void InSavedEncoding(State* s) {
  SEC_ASN1DecoderContext* cx = s->top;
  State* c = s->child;
  if (c->endOfContents || c->missing) {
    s->endOfContents = c->endOfContents;
    s->missing = c->missing;
    s->foundTagModifiers = c->foundTagModifiers;
    s->foundTagNumber = c->foundTagNumber;
    s->headerLen = c->headerLen;
    std::memcpy(s->header, c->header, c->headerLen);
    s->consumed += c->consumed;
    s->place = Place::kAfterEndOfContents;
    return;
  }
  const uint64_t remembered = c->consumed;
  const SECItem saved = *Item(s);
  Notify(cx, false, s->dest, s->depth);
  char* record = static_cast<char*>(s->dest) - s->theTemplate->offset;
  s->theTemplate = s->theTemplate + 1;
  s->place = Place::kAfterSavedEncoding;
  void* dest = record + s->theTemplate->offset;
  Notify(cx, true, dest, s->depth);
  cx->current = c;
  if (Restart(c, s->theTemplate, dest, false) == nullptr) return;

  const uint64_t outerOffset = cx->offset;
  const bool quiet = cx->quietFilter;
  cx->offset = outerOffset - remembered;
  cx->quietFilter = true;
  cx->status = Status::kKeepGoing;
  ++cx->nested;
  RunUpdate(cx, saved.data, saved.len);
  --cx->nested;
  cx->offset = outerOffset;
  cx->quietFilter = quiet;
  cx->stopNested = false;
  if (cx->status == Status::kError) return;
  if (cx->status == Status::kNeedsBytes) {
    BadDer(cx);
    return;
  }
  if (cx->status == Status::kAllDone) return;  // a row ended the decoding
  if (c->missing || c->endOfContents) {  // the saved element does not match its row
    BadDer(cx);
    return;
  }
  cx->current = s;
  ReleaseChild(s);
  s->consumed += remembered;
  s->place = Place::kAfterEndOfContents;
}

bool TakesBytes(Place place) {
  switch (place) {
    case Place::kBeforeIdentifier:
    case Place::kInIdentifier:
    case Place::kBeforeLength:
    case Place::kInLength:
    case Place::kBeforeBitString:
    case Place::kInBitString:
    case Place::kInLeaf:
    case Place::kInEndOfContents:
      return true;
    default:
      return false;
  }
}

SEC_ASN1EncodingPart PartOf(Place place) {
  switch (place) {
    case Place::kBeforeIdentifier:
    case Place::kInIdentifier:
      return SEC_ASN1_IDENTIFIER;
    case Place::kBeforeLength:
    case Place::kInLength:
      return SEC_ASN1_LENGTH;
    case Place::kInEndOfContents:
      return SEC_ASN1_END_OF_CONTENTS;
    default:
      return SEC_ASN1_CONTENTS;
  }
}

// Runs handlers over the input until it is used up, the decoding is done or
// an error occurs.
SECStatus RunUpdate(SEC_ASN1DecoderContext* cx, const unsigned char* buf, size_t len) {
  if (cx->status == Status::kNeedsBytes) cx->status = Status::kKeepGoing;
  while (cx->status == Status::kKeepGoing) {
    State* s = cx->current;
    const Place place = s->place;
    size_t avail = len;
    if (TakesBytes(place)) {
      const uint64_t room = s->limit - cx->offset;
      if (room == 0) {  // the element runs past its container or the input
        BadDer(cx);
        break;
      }
      if (len == 0) {
        cx->status = Status::kNeedsBytes;
        break;
      }
      avail = static_cast<size_t>(std::min<uint64_t>(len, room));
    }
    size_t taken = 0;
    switch (place) {
      case Place::kBeforeIdentifier: taken = BeforeIdentifier(s, buf); break;
      case Place::kInIdentifier: taken = InIdentifier(s, buf, avail); break;
      case Place::kAfterIdentifier: AfterIdentifier(s); break;
      case Place::kBeforeLength: taken = BeforeLength(s, buf); break;
      case Place::kInLength: taken = InLength(s, buf, avail); break;
      case Place::kAfterLength: AfterLength(s); break;
      case Place::kBeforeBitString: taken = BeforeBitString(s, buf); break;
      case Place::kInBitString:
        taken = InLeaf(s, buf, avail);
        if (s->pending == 0) FinishBitString(s);
        break;
      case Place::kInLeaf: taken = InLeaf(s, buf, avail); break;
      case Place::kInEndOfContents: taken = InEndOfContents(s, buf, avail); break;
      case Place::kInConstructedString: InConstructedString(s); break;
      case Place::kInGroup: InGroup(s); break;
      case Place::kInSequence: InSequence(s); break;
      case Place::kInSavedEncoding: InSavedEncoding(s); break;
      case Place::kAfterConstructedString: AfterConstructedString(s); break;
      case Place::kAfterGroup: AfterGroup(s); break;
      case Place::kAfterExplicit:
      case Place::kAfterImplicit:
      case Place::kAfterInline:
      case Place::kAfterPointer:
        AbsorbChild(s);
        break;
      case Place::kAfterSavedEncoding:
        if (cx->nested > 0)
          cx->stopNested = true;
        else
          BadDer(cx);
        break;
      case Place::kBeforeEndOfContents:
        if (s->indefinite) {
          s->place = Place::kInEndOfContents;
          s->pending = 2;
        } else {
          s->place = Place::kAfterEndOfContents;
        }
        break;
      case Place::kAfterEndOfContents:
        ReleaseChild(s);
        cx->current = s->parent;
        break;
      case Place::kNotInUse:
        BadDer(cx);
        break;
    }
    if (cx->status == Status::kError) break;
    if (taken > 0) {
      if (cx->filterProc != nullptr && !cx->quietFilter) {
        int depth = s->depth;
        if (s->eocForContainer) {
          State* container = Container(s);
          if (container != nullptr) depth = container->depth;
        }
        cx->filterProc(cx->filterArg, reinterpret_cast<const char*>(buf), taken, depth, PartOf(place));
      }
      // Everything read under an indefinite ANY is kept, but for the
      // contents-only form its own end of contents.
      State* owner = s->captureOwner;
      if (owner != nullptr && !cx->filterOnly &&
          !(s->eocForContainer && Container(s) == owner && (owner->underlyingKind & ASN1T_INNER)) &&
          !AppendBytes(owner, buf, taken))
        break;
      s->consumed += taken;
      cx->offset += taken;
      buf += taken;
      len -= taken;
    }
    if (cx->stopNested) break;
    if (cx->current == nullptr || (cx->current->theTemplate->kind & ASN1T_SKIP_REST)) {
      cx->status = Status::kAllDone;
      break;
    }
  }
  return cx->status == Status::kError ? SEC_FAILURE : SEC_SUCCESS;
}

}  // namespace

namespace ks::sec::asn1 {

SEC_ASN1DecoderContext* StartDecoder(PLArenaPool* pool, void* dest, const SEC_ASN1Template* theTemplate,
                                     uint64_t inputLimit) {
  PLArenaPool* ourPool = PORT_NewArena(2048);
  if (ourPool == nullptr) return nullptr;
  auto* cx = static_cast<SEC_ASN1DecoderContext*>(PORT_ArenaZAlloc(ourPool, sizeof(SEC_ASN1DecoderContext)));
  PLArenaPool* piecePool = cx != nullptr ? PORT_NewArena(2048) : nullptr;
  if (piecePool == nullptr) {
    PORT_FreeArena(ourPool, PR_FALSE);
    return nullptr;
  }
  cx->ourPool = ourPool;
  cx->piecePool = piecePool;
  cx->theirPool = pool;
  cx->inputLimit = inputLimit;
  cx->status = Status::kNeedsBytes;
  State* root = Push(cx, theTemplate, dest, false);
  if (root == nullptr || SetUp(root) == nullptr) {
    PORT_FreeArena(piecePool, PR_FALSE);
    PORT_FreeArena(ourPool, PR_FALSE);
    return nullptr;
  }
  if (cx->status != Status::kError) cx->status = Status::kNeedsBytes;
  return cx;
}

}  // namespace ks::sec::asn1

SEC_ASN1DecoderContext* SEC_ASN1DecoderStart(PLArenaPool* pool, void* dest, const SEC_ASN1Template* theTemplate) {
  return ks::sec::asn1::StartDecoder(pool, dest, theTemplate, kNoLimit);
}

SECStatus SEC_ASN1DecoderUpdate(SEC_ASN1DecoderContext* cx, const char* buf, unsigned long len) {
  switch (cx->status) {
    case Status::kAllDone:
      return SEC_SUCCESS;
    case Status::kError:
      return SEC_FAILURE;
    default:
      if (cx->current == nullptr || (cx->current->theTemplate->kind & ASN1T_SKIP_REST)) {
        cx->status = Status::kAllDone;
        return SEC_SUCCESS;
      }
      return RunUpdate(cx, reinterpret_cast<const unsigned char*>(buf), len);
  }
}

SECStatus SEC_ASN1DecoderFinish(SEC_ASN1DecoderContext* cx) {
  SECStatus rv = SEC_SUCCESS;
  if (cx->status == Status::kNeedsBytes || cx->status == Status::kKeepGoing) {
    PORT_SetError(SECERR_BAD_DER);
    rv = SEC_FAILURE;
  } else if (cx->status == Status::kError) {
    rv = SEC_FAILURE;
  }
  PORT_FreeArena(cx->piecePool, PR_FALSE);
  PORT_FreeArena(cx->ourPool, PR_FALSE);
  return rv;
}

void SEC_ASN1DecoderSetFilterProc(SEC_ASN1DecoderContext* cx, SEC_ASN1WriteProc fn, void* arg, PRBool no_store) {
  cx->filterProc = fn;
  cx->filterArg = arg;
  cx->filterOnly = no_store != 0;
}

void SEC_ASN1DecoderClearFilterProc(SEC_ASN1DecoderContext* cx) {
  cx->filterProc = nullptr;
  cx->filterArg = nullptr;
  cx->filterOnly = false;
}

void SEC_ASN1DecoderSetNotifyProc(SEC_ASN1DecoderContext* cx, SEC_ASN1NotifyProc fn, void* arg) {
  cx->notifyProc = fn;
  cx->notifyArg = arg;
}

void SEC_ASN1DecoderClearNotifyProc(SEC_ASN1DecoderContext* cx) {
  cx->notifyProc = nullptr;
  cx->notifyArg = nullptr;
}

namespace ks::sec::asn1 {

SECStatus DecodeBounded(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const char* buf, size_t len) {
  // The whole input is at hand: no element may claim more than it holds.
  SEC_ASN1DecoderContext* cx = StartDecoder(pool, dest, t, len);
  if (cx == nullptr) return SEC_FAILURE;
  const SECStatus rv = SEC_ASN1DecoderUpdate(cx, buf, len);
  const SECStatus finish = SEC_ASN1DecoderFinish(cx);
  return rv != SEC_SUCCESS ? rv : finish;
}

}  // namespace ks::sec::asn1

SECStatus SEC_ASN1Decode(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const char* buf, long len) {
  if (len < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return ks::sec::asn1::DecodeBounded(pool, dest, t, buf, static_cast<size_t>(len));
}

SECStatus SEC_ASN1DecodeItem(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const SECItem* item) {
  return ks::sec::asn1::DecodeBounded(pool, dest, t, reinterpret_cast<const char*>(item->data), item->len);
}
