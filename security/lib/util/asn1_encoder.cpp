// The ASN.1 template encoder: DER, or with streaming on, BER with indefinite
// lengths for the elements marked MAY_STREAM. The output goes to the
// caller's output procedure piece by piece.
#include <cstring>

#include "security/lib/util/asn1.h"
#include "security/lib/util/asn1_internal.h"
#include "security/lib/util/errors.h"

namespace {

using ks::sec::asn1::IsStringKind;

// Walks a template and the matching source structure together and writes tag, length and contents
// through the caller's output procedure. A run is a loop over a stack of State records: RunUpdate
// looks at the current state's place, does one small step, and that step either pushes a child,
// moves the place on or pops to the parent. Definite lengths are computed by ContentsLength before
// the header goes out, so that walk and the writing steps must agree on what each row emits.
// Callers start a context, optionally set streaming, buffer input or a notify procedure, update
// until done, then finish; the one-shot functions near the end wrap that sequence.
enum class Place : uint8_t {
  kBeforeHeader,
  kInContents,
  kInGroup,
  kInSequence,
  kAfterContents,
  kAfterImplicit,
  kAfterInline,
  kAfterPointer,
  kNotInUse,
};

// kNeedsBytes is a pause, not an end: the next update turns it back into kKeepGoing and resumes at
// the same place. kError is final, since later updates return failure at once.
enum class Status : uint8_t { kAllDone = 0, kError = 1, kKeepGoing = 2, kNeedsBytes = 3 };

// One level of the walk. States live in the context's arena and are cleared by Push, so a zero
// field means not set.
struct State {
  SEC_ASN1EncoderContext* top;
  const SEC_ASN1Template* theTemplate;
  const void* src;  // the field being written
  State* parent;
  State* child;
  Place place;
  // Class and constructed bits of the identifier byte, already in position; BeforeHeader ORs them
  // with tagNumber.
  uint8_t tagModifiers;
  uint8_t tagNumber;
  // The kind that decides how the contents are written. For an implicitly tagged row it is the
  // subtemplate's kind, while tagNumber and tagModifiers come from the row, so [0] IMPLICIT OCTET
  // STRING carries tag 0x80 but is written as an octet string.
  uint32_t underlyingKind;
  int depth;
  // Index of the array element now being written; InGroup advances it before fetching the next
  // one.
  size_t groupIndex;
  // Template of the element inside an explicit tag. It equals theTemplate when the state was
  // pushed for a tagged pointer or inline row, and differs when the state stands for the explicit
  // row itself; the length and address arithmetic depends on that difference.
  const SEC_ASN1Template* explicitInner;
  bool explicit_;
  // Set when the header was written with length byte 0x80, which obliges AfterContents to write
  // the two closing zero bytes.
  bool indefinite;
  bool isString;
  bool mayStream;
  bool optional;
};

}  // namespace

struct SEC_ASN1EncoderContext {
  PLArenaPool* ourPool;
  // The deepest active state. It becomes null when the root is popped, which is how RunUpdate
  // knows that the encoding is complete.
  State* current;
  Status status;
  bool streaming;
  // With streaming on, contents of MAY_STREAM strings come from the update buffer rather than from
  // the source structure.
  bool fromBuf;
  SEC_ASN1NotifyProc notifyProc;
  void* notifyArg;
  bool duringNotify;
  SEC_ASN1WriteProc output;
  void* outputArg;
};

namespace {

// Row options that say how to treat an element but are no part of its tag. Clearing them leaves
// the tag bits together with the structural bits such as POINTER, INLINE, GROUP and ANY.
constexpr uint32_t kFlagsNotTag = ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_DYNAMIC | ASN1T_MAY_STREAM;

// Null stays null, so an absent structure can't turn into a small bogus address that later null
// checks would miss.
const void* Offset(const void* p, uint32_t offset) {
  return p != nullptr ? static_cast<const char*>(p) + offset : nullptr;
}
// Undoes Offset: from the address of a field it recovers the base that the rows' offsets are
// counted from.
const void* Unoffset(const void* p, uint32_t offset) {
  return p != nullptr ? static_cast<const char*>(p) - offset : nullptr;
}

const SEC_ASN1Template* Subtemplate(const SEC_ASN1Template* t, const void* src) {
  return SEC_ASN1GetSubtemplate(t, const_cast<void*>(src), PR_TRUE);
}

// One identifier byte plus the length bytes: 2 for a length of 5, 4 for a length of 300.
uint64_t HeaderLength(uint64_t len) { return 1 + static_cast<uint64_t>(SEC_ASN1LengthLength(len)); }

// Contents length of the element a row describes at `src` (the field), and
// whether it is written without identifier and length (absent optional
// elements, ANY items, saved rows).
uint64_t ContentsLength(const SEC_ASN1Template* t, const void* src, bool* noHeader) {
  const uint32_t kind = t->kind;
  const bool universal = (kind & ASN1T_CLASS_MASK) == ASN1T_UNIVERSAL;
  const bool isExplicit = (kind & ASN1T_EXPLICIT) != 0;
  const bool optional = (kind & ASN1T_OPTIONAL) != 0;
  const uint32_t tagKind = kind & ~kFlagsNotTag;
  *noHeader = false;

  // These rows have no output, so the enclosing length gains neither contents nor header from
  // them.
  if (kind & (ASN1T_SAVE | ASN1T_SKIP | ASN1T_SKIP_REST)) {
    *noHeader = true;
    return 0;
  }
  // Such a row has no contents of its own: the length comes from the subtemplate, found through
  // the pointer or at the same address. The sub's own offset is added before recursing, just as
  // Push adds it when writing.
  if ((tagKind & (ASN1T_POINTER | ASN1T_INLINE)) || !universal) {
    const SEC_ASN1Template* sub = Subtemplate(t, src);
    if (sub == nullptr) {
      *noHeader = true;
      return 0;
    }
    const void* inner = src;
    if (tagKind & ASN1T_POINTER) {
      inner = src != nullptr ? *static_cast<const void* const*>(src) : nullptr;
      // Only an optional row may be left out this way; SetUp fails with SECERR_INVALID_ARGS when
      // it meets a null pointer on a required one.
      if (inner == nullptr) {
        *noHeader = optional;
        return 0;
      }
    }
    inner = Offset(inner, sub->offset);
    // The contents of an explicit tag are a whole inner element, header included. For [0] EXPLICIT
    // INTEGER 5 the inner contents are 1 byte and their header 2, so this returns 3 and the output
    // is A0 03 02 01 05.
    if (isExplicit) {
      bool innerNoHeader = false;
      const uint64_t len = ContentsLength(sub, inner, &innerNoHeader);
      if (len == 0 && optional) {
        *noHeader = true;
        return 0;
      }
      return innerNoHeader ? len : len + HeaderLength(len);
    }
    const uint64_t len = ContentsLength(sub, inner, noHeader);
    if (len == 0 && optional) *noHeader = true;
    return len;
  }

  uint64_t len = 0;
  // The group test comes before the tag number tests, because a group is an array of elements
  // rather than a list of rows. A null array counts the same as an empty one.
  if (tagKind & ASN1T_GROUP) {
    const void* const* array = src != nullptr ? *static_cast<const void* const* const*>(src) : nullptr;
    const SEC_ASN1Template* sub = Subtemplate(t, src);
    if (array != nullptr && sub != nullptr) {
      for (; *array != nullptr; ++array) {
        bool elementNoHeader = false;
        const uint64_t n = ContentsLength(sub, Offset(*array, sub->offset), &elementNoHeader);
        len += elementNoHeader ? n : n + HeaderLength(n);
      }
    }
  } else if (tagKind & ASN1T_ANY) {
    // The item already holds a complete encoding with its own tag and length, so the enclosing
    // element must add its bytes alone.
    len = static_cast<const SECItem*>(src)->len;
  } else if ((tagKind & ASN1T_TAGNUM_MASK) == ASN1T_BIT_STRING) {
    // A bit string's len counts bits. 12 bits take 2 bytes, plus the leading byte that gives the
    // number of unused bits, so the contents length is 3.
    const uint64_t bytes = (uint64_t{static_cast<const SECItem*>(src)->len} + 7) / 8;
    len = bytes != 0 ? bytes + 1 : 0;
  } else if ((tagKind & ASN1T_TAGNUM_MASK) == ASN1T_SEQUENCE || (tagKind & ASN1T_TAGNUM_MASK) == ASN1T_SET) {
    // src already includes this template's offset while the rows count theirs from the record's
    // base, so it is taken off first. The rows end at the one whose kind is 0.
    const void* record = Unoffset(src, t->offset);
    for (const SEC_ASN1Template* row = t + 1; row->kind != 0; ++row) {
      bool fieldNoHeader = false;
      const uint64_t n = ContentsLength(row, Offset(record, row->offset), &fieldNoHeader);
      len += fieldNoHeader ? n : n + HeaderLength(n);
    }
  } else {
    len = static_cast<const SECItem*>(src)->len;
  }
  *noHeader = (len == 0 && optional) || (tagKind & ASN1T_ANY) != 0;
  return len;
}

// The contents length of a state's element (an explicit wrapper made for a
// tagged pointer or inline row wraps its own template).
uint64_t StateContentsLength(const State* s, bool* noHeader) {
  // Here theTemplate describes the inner element, so ContentsLength gives the inner contents only
  // and the inner header has to be added. For an explicit row that kept its own template,
  // ContentsLength has already done so.
  if (s->explicit_ && s->explicitInner == s->theTemplate) {
    bool innerNoHeader = false;
    const uint64_t len = ContentsLength(s->theTemplate, s->src, &innerNoHeader);
    *noHeader = false;
    if (len == 0 && s->optional) {
      *noHeader = true;
      return 0;
    }
    return innerNoHeader ? len : len + HeaderLength(len);
  }
  const uint64_t len = ContentsLength(s->theTemplate, s->src, noHeader);
  if (len == 0 && s->optional) *noHeader = true;
  return len;
}

// Every output byte passes through here. Empty pieces are dropped, so the output procedure is
// never called with a length of 0.
void Write(SEC_ASN1EncoderContext* cx, const State* s, const void* data, unsigned long len, SEC_ASN1EncodingPart part) {
  if (len != 0) cx->output(cx->outputArg, static_cast<const char*>(data), len, s->depth, part);
}

// Lengths below 128 take one byte; longer ones take a count byte with the high bit set, then the
// length in big-endian order, so 300 becomes 82 01 2C. The buffer has room for the count and the 8
// bytes of a 64-bit length.
void WriteLength(SEC_ASN1EncoderContext* cx, const State* s, uint64_t len, bool indefinite) {
  unsigned char buf[9];
  int n = 0;
  if (indefinite) {
    buf[n++] = 0x80;
  } else if (len < 128) {
    buf[n++] = static_cast<unsigned char>(len);
  } else {
    const int bytes = SEC_ASN1LengthLength(len) - 1;
    buf[n++] = static_cast<unsigned char>(0x80 | bytes);
    for (int i = bytes - 1; i >= 0; --i) buf[n++] = static_cast<unsigned char>(len >> (8 * i));
  }
  Write(cx, s, buf, n, SEC_ASN1_LENGTH);
}

// In a sequence, fields are announced before SetUp follows their pointers and before BeforeHeader
// reads the streaming flags, so a callback can still influence the field about to be written. It
// can't change an enclosing definite length, which has already gone out.
void Notify(SEC_ASN1EncoderContext* cx, bool before, const void* src, int depth) {
  if (cx->notifyProc == nullptr) return;
  cx->duringNotify = true;
  cx->notifyProc(cx->notifyArg, before ? PR_TRUE : PR_FALSE, const_cast<void*>(src), depth);
  cx->duringNotify = false;
}

// Makes a child of the current state and makes it current. src is the base address and the
// template's offset is added here, so callers must not add it themselves. newLevel is false for
// pointer, inline and implicit children, which share their parent's depth because they are the
// same element in the output.
State* Push(SEC_ASN1EncoderContext* cx, const SEC_ASN1Template* t, const void* src, bool newLevel) {
  State* parent = cx->current;
  State* s = parent != nullptr ? parent->child : nullptr;
  if (s == nullptr) {  // children are reused from one element to the next
    s = static_cast<State*>(PORT_ArenaAlloc(cx->ourPool, sizeof(State)));
    if (s == nullptr) {
      cx->status = Status::kError;
      return nullptr;
    }
  }
  // Wipes whatever the previous element left behind, so a caller that needs the old template must
  // read it before pushing.
  std::memset(s, 0, sizeof *s);
  s->top = cx;
  s->parent = parent;
  s->theTemplate = t;
  s->src = Offset(src, t->offset);
  s->place = Place::kNotInUse;
  if (parent != nullptr) {
    parent->child = s;
    s->depth = parent->depth + (newLevel ? 1 : 0);
  }
  cx->current = s;
  return s;
}

// tagKind supplies the tag that is written, underlying says what lies beneath it. Explicit tags,
// groups, sequences and sets are constructed: an implicit [0] over a sequence gives A0, over an
// octet string 80.
void SetTag(State* s, uint32_t tagKind, uint32_t underlying) {
  // An ANY has no tag of its own to write; BeforeHeader sends it straight to its contents.
  if (underlying & ASN1T_ANY) {
    s->isString = true;
    s->tagModifiers = 0;
    s->tagNumber = 0;
    return;
  }
  s->tagModifiers = static_cast<uint8_t>(tagKind & (ASN1T_CLASS_MASK | ASN1T_CONSTRUCTED));
  s->tagNumber = static_cast<uint8_t>(tagKind & ASN1T_TAGNUM_MASK);
  const uint32_t base = underlying & ASN1T_TAGNUM_MASK;
  if (s->explicit_ || (underlying & ASN1T_GROUP) || base == ASN1T_SEQUENCE || base == ASN1T_SET)
    s->tagModifiers |= ASN1T_CONSTRUCTED;
  else if (IsStringKind(base))
    s->isString = true;
}

// Sets a state up from its row; returns the state then current, or null.
State* SetUp(State* s) {
  SEC_ASN1EncoderContext* cx = s->top;
  const SEC_ASN1Template* t = s->theTemplate;
  const uint32_t kind = t->kind;
  const bool universal = (kind & ASN1T_CLASS_MASK) == ASN1T_UNIVERSAL;
  const bool isExplicit = (kind & ASN1T_EXPLICIT) != 0;
  const uint32_t tagKind = kind & ~kFlagsNotTag;
  s->optional = (kind & ASN1T_OPTIONAL) != 0;
  s->mayStream = (kind & ASN1T_MAY_STREAM) != 0;
  s->place = Place::kBeforeHeader;
  cx->current = s;

  // Rows that produce their own header stay in this state. Pointer, inline and implicitly tagged
  // rows go on below, where this state only passes through and a child does the writing.
  if (!(tagKind & (ASN1T_POINTER | ASN1T_INLINE)) && (universal || isExplicit)) {
    s->explicit_ = isExplicit;
    s->underlyingKind = tagKind;
    if (isExplicit) {
      s->explicitInner = Subtemplate(t, s->src);
      if (s->explicitInner == nullptr) {
        cx->status = Status::kError;
        return nullptr;
      }
    }
    SetTag(s, tagKind, isExplicit ? 0 : tagKind);
    return s;
  }

  const SEC_ASN1Template* sub = Subtemplate(t, s->src);
  if (sub == nullptr) {
    cx->status = Status::kError;
    return nullptr;
  }
  const void* childSrc = s->src;
  if (tagKind & ASN1T_POINTER) {
    childSrc = s->src != nullptr ? *static_cast<const void* const*>(s->src) : nullptr;
    // Set before the child is pushed, since this is where the walk resumes once the child is
    // popped. The state itself writes nothing.
    s->place = Place::kAfterPointer;
    if (childSrc == nullptr) {
      if (s->optional) return s;  // nothing is written for the row
      PORT_SetError(SECERR_INVALID_ARGS);
      cx->status = Status::kError;
      return nullptr;
    }
  } else {
    s->place = (tagKind & ASN1T_INLINE) ? Place::kAfterInline : Place::kAfterImplicit;
  }
  State* c = Push(cx, sub, childSrc, false);
  if (c == nullptr) return nullptr;
  // Without a tag of its own the row adds nothing, so the child is set up from its own template,
  // which may again be a pointer or inline row.
  if (universal) return SetUp(c);
  // A tagged row: the child writes this row's tag over the subtemplate's
  // contents.
  c->optional = s->optional;
  // Whether the element may stream is taken from the subtemplate here, not from the tagged row.
  c->mayStream = (sub->kind & ASN1T_MAY_STREAM) != 0;
  c->place = Place::kBeforeHeader;
  if (isExplicit) {
    c->explicit_ = true;
    c->explicitInner = sub;
    c->underlyingKind = tagKind;
    SetTag(c, tagKind & ASN1T_TAG_MASK, 0);
  } else {
    c->underlyingKind = sub->kind & ~kFlagsNotTag;
    SetTag(c, tagKind & ASN1T_TAG_MASK, c->underlyingKind);
  }
  return c;
}

// Decides between a definite length, an indefinite one and no output at all, writes the header,
// then pushes the first child or moves on to the contents. Each definite header measures its whole
// subtree again through ContentsLength.
void BeforeHeader(State* s) {
  SEC_ASN1EncoderContext* cx = s->top;
  const uint32_t kind = s->underlyingKind;
  if ((kind & ASN1T_ANY) && !s->explicit_) {
    s->place = Place::kInContents;
    return;
  }
  uint64_t len = 0;
  s->indefinite = false;
  if (cx->streaming && s->mayStream) {
    if (cx->fromBuf) {
      s->indefinite = true;
    } else if (s->isString) {
      bool noHeader = false;
      len = StateContentsLength(s, &noHeader);
    } else {
      s->indefinite = true;
    }
  } else {
    bool noHeader = false;
    len = StateContentsLength(s, &noHeader);
    // An absent optional element, or a row without output, ends here before anything is written.
    if (noHeader || (len == 0 && s->optional)) {
      s->place = Place::kAfterContents;
      return;
    }
  }
  // Indefinite lengths are legal in BER only on constructed encodings, so a streamed OCTET STRING
  // opens with 24 80 instead of 04.
  const unsigned char identifier =
      static_cast<unsigned char>(s->tagNumber | s->tagModifiers | (s->indefinite ? uint32_t{ASN1T_CONSTRUCTED} : 0u));
  Write(cx, s, &identifier, 1, SEC_ASN1_IDENTIFIER);
  WriteLength(cx, s, len, s->indefinite);
  if (!s->indefinite && len == 0) {
    s->place = Place::kAfterContents;
    return;
  }
  if (s->explicit_) {
    // An explicit tag holds exactly one element, so once the child is popped only the closing is
    // left.
    s->place = Place::kAfterContents;
    // Push adds the inner template's offset. When src already includes it, it must come off first
    // or it would be counted twice.
    const void* base = s->explicitInner == s->theTemplate ? Unoffset(s->src, s->theTemplate->offset) : s->src;
    State* c = Push(cx, s->explicitInner, base, true);
    if (c != nullptr) SetUp(c);
    return;
  }
  if (kind & ASN1T_GROUP) {
    const void* const* array = s->src != nullptr ? *static_cast<const void* const* const*>(s->src) : nullptr;
    if (array == nullptr || array[0] == nullptr) {
      s->place = Place::kAfterContents;
      return;
    }
    const SEC_ASN1Template* sub = Subtemplate(s->theTemplate, s->src);
    if (sub == nullptr) {
      cx->status = Status::kError;
      return;
    }
    s->place = Place::kInGroup;
    s->groupIndex = 0;
    State* c = Push(cx, sub, array[0], true);
    if (c != nullptr) SetUp(c);
    return;
  }
  const uint32_t base = kind & ASN1T_TAGNUM_MASK;
  if (base == ASN1T_SEQUENCE || base == ASN1T_SET) {
    const SEC_ASN1Template* first = s->theTemplate + 1;
    if (first->kind == 0) {
      s->place = Place::kAfterContents;
      return;
    }
    s->place = Place::kInSequence;
    State* c = Push(cx, first, Unoffset(s->src, s->theTemplate->offset), true);
    if (c == nullptr) return;
    // The callback runs before SetUp, which may already read the field's pointer.
    Notify(cx, true, c->src, c->depth);
    SetUp(c);
    return;
  }
  s->place = Place::kInContents;
}

// Writes the bytes of a string or other primitive, from the update buffer or from the source item.
// In buffer mode the place stays kInContents, so each further update adds another segment until
// SEC_ASN1EncoderClearTakeFromBuf ends the element.
void InContents(State* s, const char* buf, unsigned long len) {
  SEC_ASN1EncoderContext* cx = s->top;
  const uint32_t kind = s->underlyingKind;
  const uint32_t base = kind & ASN1T_TAGNUM_MASK;
  const bool fromBuffer =
      cx->fromBuf && (s->indefinite || ((kind & ASN1T_ANY) && cx->streaming && s->mayStream));
  if (fromBuffer) {
    // Each update's bytes become one primitive segment of the string.
    if (len != 0) {
      if (!(kind & ASN1T_ANY)) {
        // Segments carry the universal tag of the underlying string even when the outer element
        // has another tag: three bytes of a streamed octet string go out as 04 03 and the data.
        const unsigned char identifier = static_cast<unsigned char>(kind & 0xff & ~ASN1T_CONSTRUCTED);
        Write(cx, s, &identifier, 1, SEC_ASN1_IDENTIFIER);
        // Every bit string segment starts with its own unused-bits byte, hence the extra 1 in the
        // length. It is 0 because buffers hold whole bytes.
        if (base == ASN1T_BIT_STRING) {
          WriteLength(cx, s, uint64_t{len} + 1, false);
          const unsigned char unused = 0;
          Write(cx, s, &unused, 1, SEC_ASN1_CONTENTS);
        } else {
          WriteLength(cx, s, len, false);
        }
      }
      Write(cx, s, buf, len, SEC_ASN1_CONTENTS);
    }
    cx->status = Status::kNeedsBytes;
    return;
  }
  const auto* item = static_cast<const SECItem*>(s->src);
  if (!(kind & ASN1T_ANY) && base == ASN1T_BIT_STRING) {
    const unsigned long bytes = (static_cast<unsigned long>(item->len) + 7) / 8;
    if (bytes != 0) {
      // 12 bits fill 2 bytes, so the byte written is 16 - 12 = 4.
      const unsigned char unused = static_cast<unsigned char>(bytes * 8 - item->len);
      Write(cx, s, &unused, 1, SEC_ASN1_CONTENTS);
      Write(cx, s, item->data, bytes, SEC_ASN1_CONTENTS);
    }
  } else {
    // Characters of these strings take 4 and 2 bytes, so any other length can't be valid. The
    // header has gone out by now, so on failure the caller's output holds an incomplete encoding.
    if (!(kind & ASN1T_ANY) && ((base == ASN1T_UNIVERSAL_STRING && item->len % 4 != 0) ||
                                (base == ASN1T_BMP_STRING && item->len % 2 != 0))) {
      PORT_SetError(SECERR_INVALID_ARGS);
      cx->status = Status::kError;
      return;
    }
    Write(cx, s, item->data, item->len, SEC_ASN1_CONTENTS);
  }
  s->place = Place::kAfterContents;
}

// Runs each time an element of the group has been popped. Elements are written in array order up
// to the null entry that ends the array; BeforeHeader has already dealt with empty arrays and with
// element 0.
void InGroup(State* s) {
  SEC_ASN1EncoderContext* cx = s->top;
  const void* const* array = *static_cast<const void* const* const*>(s->src);
  State* c = s->child;
  const void* next = array[++s->groupIndex];
  if (next == nullptr) {
    s->place = Place::kAfterContents;
    cx->current = s;
    return;
  }
  const SEC_ASN1Template* sub = c->theTemplate;
  cx->current = s;
  c = Push(cx, sub, next, true);
  if (c != nullptr) SetUp(c);
}

// Runs when a field's child has been popped: reports that field as done, then moves to the next
// row. The child's template pointer serves as the cursor through the rows.
void InSequence(State* s) {
  SEC_ASN1EncoderContext* cx = s->top;
  State* c = s->child;
  Notify(cx, false, c->src, c->depth);
  const SEC_ASN1Template* next = c->theTemplate + 1;
  cx->current = s;
  if (next->kind == 0) {
    s->place = Place::kAfterContents;
    return;
  }
  const void* record = Unoffset(s->src, s->theTemplate->offset);
  c = Push(cx, next, record, true);
  if (c == nullptr) return;
  Notify(cx, true, c->src, c->depth);
  SetUp(c);
}

// Closes an element and returns to its parent, whose place was set before the push and says how to
// go on.
void AfterContents(State* s) {
  SEC_ASN1EncoderContext* cx = s->top;
  if (s->indefinite) {
    static const unsigned char kEndOfContents[2] = {0, 0};
    Write(cx, s, kEndOfContents, 2, SEC_ASN1_END_OF_CONTENTS);
  }
  cx->current = s->parent;
}

// Steps the machine until it is done, fails or needs more bytes. Success covers both finishing and
// waiting for the next buffer.
SECStatus RunUpdate(SEC_ASN1EncoderContext* cx, const char* buf, unsigned long len) {
  if (cx->status == Status::kNeedsBytes) cx->status = Status::kKeepGoing;
  while (cx->status == Status::kKeepGoing) {
    State* s = cx->current;
    switch (s->place) {
      case Place::kBeforeHeader: BeforeHeader(s); break;
      case Place::kInContents: InContents(s, buf, len); break;
      case Place::kInGroup: InGroup(s); break;
      case Place::kInSequence: InSequence(s); break;
      case Place::kAfterContents: AfterContents(s); break;
      case Place::kAfterImplicit:
      case Place::kAfterInline:
      case Place::kAfterPointer:
        s->place = Place::kAfterContents;
        break;
      // Push leaves a state in this place until SetUp has run, so meeting it here means that the
      // setup was missed.
      case Place::kNotInUse:
        cx->status = Status::kError;
        break;
    }
    if (cx->status == Status::kError) break;
    if (cx->current == nullptr) cx->status = Status::kAllDone;
  }
  return cx->status == Status::kError ? SEC_FAILURE : SEC_SUCCESS;
}

// A new item (from the pool, or the heap without one) with `len` bytes of data.
SECItem* AllocItem(PLArenaPool* pool, SECItem* dest, unsigned long len) {
  if (pool != nullptr) {
    void* mark = PORT_ArenaMark(pool);
    SECItem* item = dest != nullptr ? dest : static_cast<SECItem*>(PORT_ArenaZAlloc(pool, sizeof(SECItem)));
    // The data pointer of a caller's dest is replaced, not reused. If this allocation fails, the
    // release to the mark also takes back an item made just above.
    unsigned char* data = item != nullptr ? static_cast<unsigned char*>(PORT_ArenaAlloc(pool, len)) : nullptr;
    if (data == nullptr) {
      PORT_ArenaRelease(pool, mark);
      return nullptr;
    }
    item->data = data;
    // Starts at 0 because AppendBytes uses len as its write position.
    item->len = 0;
    return item;
  }
  SECItem* item = dest != nullptr ? dest : static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (item == nullptr) return nullptr;
  auto* data = static_cast<unsigned char*>(PORT_Alloc(len));
  if (data == nullptr) {
    if (dest == nullptr) PORT_Free(item);
    return nullptr;
  }
  item->data = data;
  item->len = 0;
  return item;
}

void CountBytes(void* arg, const char*, unsigned long len, int, SEC_ASN1EncodingPart) {
  *static_cast<unsigned long*>(arg) += len;
}

// Does no bounds check: the buffer must have been sized by a CountBytes pass over the same source
// and template.
void AppendBytes(void* arg, const char* data, unsigned long len, int, SEC_ASN1EncodingPart) {
  auto* item = static_cast<SECItem*>(arg);
  std::memcpy(item->data + item->len, data, len);
  item->len += static_cast<unsigned int>(len);
}

SECItem* EncodeBytes(PLArenaPool* pool, SECItem* dest, const unsigned char* bytes, unsigned int len) {
  SECItem* item = AllocItem(pool, dest, len);
  if (item == nullptr) return nullptr;
  std::memcpy(item->data, bytes, len);
  item->len = len;
  return item;
}

}  // namespace

// Follows the root's pointers and dynamic choosers at once, so the source must be in place by now,
// but writes nothing. Streaming, buffer and notify settings made before the first update therefore
// still apply to the whole encoding.
SEC_ASN1EncoderContext* SEC_ASN1EncoderStart(const void* src, const SEC_ASN1Template* theTemplate,
                                             SEC_ASN1WriteProc output_proc, void* output_arg) {
  PLArenaPool* ourPool = PORT_NewArena(2048);
  if (ourPool == nullptr) return nullptr;
  auto* cx = static_cast<SEC_ASN1EncoderContext*>(PORT_ArenaZAlloc(ourPool, sizeof(SEC_ASN1EncoderContext)));
  if (cx == nullptr) {
    PORT_FreeArena(ourPool, PR_FALSE);
    return nullptr;
  }
  cx->ourPool = ourPool;
  cx->output = output_proc;
  cx->outputArg = output_arg;
  cx->status = Status::kKeepGoing;
  State* root = Push(cx, theTemplate, src, false);
  if (root == nullptr || SetUp(root) == nullptr) {
    PORT_FreeArena(ourPool, PR_FALSE);
    return nullptr;
  }
  return cx;
}

// After completion further calls succeed and ignore their buffer.
SECStatus SEC_ASN1EncoderUpdate(SEC_ASN1EncoderContext* cx, const char* buf, unsigned long len) {
  if (cx->status == Status::kAllDone) return SEC_SUCCESS;
  if (cx->status == Status::kError) return SEC_FAILURE;
  return RunUpdate(cx, buf, len);
}

// The context and all its states live in this arena, so cx is invalid afterwards.
void SEC_ASN1EncoderFinish(SEC_ASN1EncoderContext* cx) { PORT_FreeArena(cx->ourPool, PR_FALSE); }

void SEC_ASN1EncoderSetNotifyProc(SEC_ASN1EncoderContext* cx, SEC_ASN1NotifyProc fn, void* arg) {
  cx->notifyProc = fn;
  cx->notifyArg = arg;
}

void SEC_ASN1EncoderClearNotifyProc(SEC_ASN1EncoderContext* cx) {
  cx->notifyProc = nullptr;
  cx->notifyArg = nullptr;
}

void SEC_ASN1EncoderSetStreaming(SEC_ASN1EncoderContext* cx) { cx->streaming = true; }
void SEC_ASN1EncoderClearStreaming(SEC_ASN1EncoderContext* cx) { cx->streaming = false; }
void SEC_ASN1EncoderSetTakeFromBuf(SEC_ASN1EncoderContext* cx) { cx->fromBuf = true; }

// Ends a buffer-fed string. If the encoder is waiting for bytes, the next update closes that
// element and goes on with the rest of the template; otherwise only the flag changes.
void SEC_ASN1EncoderClearTakeFromBuf(SEC_ASN1EncoderContext* cx) {
  cx->fromBuf = false;
  if (cx->status == Status::kNeedsBytes && cx->current != nullptr) {
    cx->status = Status::kKeepGoing;
    cx->current->place = Place::kAfterContents;
  }
}

// Neither streaming nor buffer input is turned on, so a single update runs to completion or
// failure and all lengths are definite.
SECStatus SEC_ASN1Encode(const void* src, const SEC_ASN1Template* t, SEC_ASN1WriteProc output_proc, void* output_arg) {
  SEC_ASN1EncoderContext* cx = SEC_ASN1EncoderStart(src, t, output_proc, output_arg);
  if (cx == nullptr) return SEC_FAILURE;
  const SECStatus rv = SEC_ASN1EncoderUpdate(cx, nullptr, 0);
  SEC_ASN1EncoderFinish(cx);
  return rv;
}

// Encodes twice: the first pass only counts bytes, the second fills a buffer of exactly that size.
// The source must not change between the two.
SECItem* SEC_ASN1EncodeItem(PLArenaPool* pool, SECItem* dest, const void* src, const SEC_ASN1Template* t) {
  unsigned long total = 0;
  if (SEC_ASN1Encode(src, t, CountBytes, &total) != SEC_SUCCESS) return nullptr;
  // SECItem keeps its length in an unsigned int, so a larger total couldn't be recorded.
  if (total > 0xffffffffu) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return nullptr;
  }
  // Taken before AllocItem so that a failed second pass gives back the item and its data together.
  void* mark = pool != nullptr ? PORT_ArenaMark(pool) : nullptr;
  SECItem* item = AllocItem(pool, dest, total);
  if (item == nullptr) return nullptr;
  if (SEC_ASN1Encode(src, t, AppendBytes, item) != SEC_SUCCESS || item->len != total) {
    // The second pass ran out of memory: hand out no partial encoding.
    if (pool != nullptr) {
      PORT_ArenaRelease(pool, mark);
    } else {
      PORT_Free(item->data);
      if (dest == nullptr) PORT_Free(item);
    }
    if (dest != nullptr) {
      // dest would otherwise still point at the memory just given back.
      dest->data = nullptr;
      dest->len = 0;
    }
    return nullptr;
  }
  return item;
}

// Yields contents bytes only, without tag and length, ready to be the data of an INTEGER item. 127
// gives 7F, 128 gives 00 80 because 80 alone would read as -128, and -1 gives a single FF.
SECItem* SEC_ASN1EncodeInteger(PLArenaPool* pool, SECItem* dest, long value) {
  // The shortest two's-complement form: drop leading bytes that only repeat
  // the sign of the next one.
  unsigned char bytes[sizeof(long)];
  const auto v = static_cast<unsigned long>(value);
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * (sizeof bytes - 1 - i)));
  size_t start = 0;
  while (start + 1 < sizeof bytes && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                                      (bytes[start] == 0xff && (bytes[start + 1] & 0x80))))
    ++start;
  return EncodeBytes(pool, dest, bytes + start, static_cast<unsigned int>(sizeof bytes - start));
}

// The extra leading zero keeps values with the top bit set positive: 255 becomes 00 FF. It is
// dropped when the next byte's high bit is clear, so 127 is 7F, and 0 keeps one zero byte.
SECItem* SEC_ASN1EncodeUnsignedInteger(PLArenaPool* pool, SECItem* dest, unsigned long value) {
  unsigned char bytes[sizeof(unsigned long) + 1];
  bytes[0] = 0;
  for (size_t i = 0; i < sizeof(unsigned long); ++i)
    bytes[1 + i] = static_cast<unsigned char>(value >> (8 * (sizeof(unsigned long) - 1 - i)));
  size_t start = 0;
  while (start + 1 < sizeof bytes && bytes[start] == 0 && !(bytes[start + 1] & 0x80)) ++start;
  return EncodeBytes(pool, dest, bytes + start, static_cast<unsigned int>(sizeof bytes - start));
}
