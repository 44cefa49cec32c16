// BER elements: allocation, release and the encoders.
//
// Encoding works top-down: opening a sequence reserves room for its
// identifier and five length bytes, content is written behind the
// reservation, and closing the sequence patches the length in place (moving
// the content down once when the minimal length form needs fewer bytes).
// Small messages never allocate: an element carries a 1024-byte inline
// buffer and eight inline sequence records.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap/ber_internal.h"

namespace {

// Builds BER messages in one growing buffer and manages the memory of elements and bervals. The
// typed writers produce header and content bytes and hand them to Append, which gets room from
// Reserve and writes into the innermost open sequence or, with none open, at ber_ptr. Open
// sequences form a stack headed by ber_sos; closing one adds its full size to its parent, and
// closing the outermost moves ber_ptr, so a message is complete only once its sequences are
// closed. ber_reset then turns the written bytes into a range to read. Allocation here goes
// through these hooks, each of which falls back to the C library when unset.
LBERMemoryHooks g_ber_hooks{};

}  // namespace

void* kslberi_malloc(size_t size) {
  if (g_ber_hooks.lbermem_malloc) return g_ber_hooks.lbermem_malloc(size);
  return std::malloc(size);
}

void* kslberi_calloc(size_t count, size_t size) {
  if (g_ber_hooks.lbermem_calloc) return g_ber_hooks.lbermem_calloc(count, size);
  return std::calloc(count, size);
}

void* kslberi_realloc(void* block, size_t size) {
  if (g_ber_hooks.lbermem_realloc) return g_ber_hooks.lbermem_realloc(block, size);
  return std::realloc(block, size);
}

void kslberi_free(void* block) {
  if (g_ber_hooks.lbermem_free) {
    g_ber_hooks.lbermem_free(block);
    return;
  }
  std::free(block);
}

// Copies exactly n bytes and does not stop at a NUL, so s must have n readable bytes. This is what
// lets ber_bvdup copy binary values.
char* kslberi_strndup(const char* s, size_t n) {
  char* p = static_cast<char*>(kslberi_malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

namespace ks::ber {

const Allocator kBerAllocator = {kslberi_malloc, kslberi_realloc, kslberi_free};

// The structure is copied, so the caller need not keep it; null restores the C library functions.
// Blocks still in use were obtained through the earlier hooks, so changing them then would hand
// those blocks to a different free function.
void SetMemoryHooks(const LBERMemoryHooks* hooks) { g_ber_hooks = hooks ? *hooks : LBERMemoryHooks{}; }
void GetMemoryHooks(LBERMemoryHooks* hooks) { *hooks = g_ber_hooks; }

// Counts the bytes up to the highest nonzero one: 0x30 takes 1, 0xbf8101 takes 3. Tag 0 still
// takes one byte.
int TagLength(ber_tag_t tag) {
  if (tag & 0xff000000U) return 4;
  if (tag & 0x00ff0000U) return 3;
  if (tag & 0x0000ff00U) return 2;
  return 1;
}

// Makes sure need bytes fit from at on and returns where at now lies, or null with the element
// unchanged. The buffer may move, so callers must use the returned pointer, or reread pointers
// from the element, and drop any address they held before.
char* Reserve(BerElement* ber, char* at, size_t need) {
  size_t have = static_cast<size_t>(ber->ber_end - at);
  if (ber->ber_buf && at <= ber->ber_end && have >= need) return at;
  size_t size = static_cast<size_t>(ber->ber_end - ber->ber_buf);
  size_t used = ber->ber_buf ? static_cast<size_t>(at - ber->ber_buf) : 0;
  // With a 1024-byte buffer, 1000 bytes used and need = 3000, have is 24 and missing 2976, which
  // rounds up to 3072 and gives a new size of 4096.
  size_t missing = need - have;
  // Sizes stay whole KiB: the current size rounded down plus what is
  // missing rounded up (at least 1 KiB).
  size_t grow = (missing + 1023) / 1024 * 1024;
  if (grow < 1024) grow = 1024;
  // Rounding the old size down can lose up to 1023 bytes, which the loop below makes up. A full
  // 1500-byte buffer with need = 800 starts at 1024 + 1024 = 2048, less than the 2300 required,
  // and ends at 3072.
  size_t newsize = size / 1024 * 1024 + grow;
  while (newsize < used + need) newsize += 1024;
  char* oldbuf = ber->ber_buf;
  char* newbuf;
  // A buffer the element does not own alone (its inline area, a slab) is
  // copied out, never reallocated.
  bool in_slab = (ber->ber_flags & kBerFlagInSlab) && oldbuf && InSlab(ber->ber_slab, oldbuf);
  if (!oldbuf || (ber->ber_flags & kBerFlagInlineBuf) || in_slab) {
    newbuf = static_cast<char*>(kslberi_malloc(newsize));
    if (!newbuf) return nullptr;
    if (oldbuf && size) std::memcpy(newbuf, oldbuf, size);
    // From here on the element owns a heap block that ber_free may release. The slab flag stays
    // set, because the element itself still lies in the slab.
    ber->ber_flags &= ~kBerFlagInlineBuf;
  } else {
    newbuf = static_cast<char*>(kslberi_realloc(oldbuf, newsize));
    if (!newbuf) return nullptr;
  }
  // Shifts a pointer by its offset in the old buffer. This has to cover each stored position,
  // including both pointers of every open sequence, or closing a sequence would patch its length
  // into the old memory.
  auto move = [&](char*& p) {
    if (p && oldbuf) p = newbuf + (p - oldbuf);
  };
  ber->ber_buf = newbuf;
  move(ber->ber_ptr);
  if (!ber->ber_ptr) ber->ber_ptr = newbuf;
  move(ber->ber_rwptr);
  for (SeqOrSet* s = ber->ber_sos; s; s = s->sos_next) {
    move(s->sos_first);
    move(s->sos_ptr);
  }
  ber->ber_end = newbuf + newsize;
  return newbuf + used;
}

}  // namespace ks::ber

using ks::ber::Reserve;
using ks::ber::TagLength;

namespace {

// Appends raw bytes where the element writes next: inside the innermost
// open sequence unless `toplevel`.
int Append(BerElement* ber, const void* data, size_t len, bool toplevel = false) {
  if (!toplevel && ber->ber_sos) {
    SeqOrSet* s = ber->ber_sos;
    char* at = Reserve(ber, s->sos_ptr, len);
    if (!at) return -1;
    s = ber->ber_sos;
    // Uses sos_ptr afresh because Reserve may have moved it together with the buffer.
    if (len) std::memcpy(s->sos_ptr, data, len);
    s->sos_ptr += len;
    s->sos_clen += static_cast<ber_len_t>(len);
    return static_cast<int>(len);
  }
  char* at = Reserve(ber, ber->ber_ptr ? ber->ber_ptr : ber->ber_buf, len);
  if (!at) return -1;
  if (len) std::memcpy(at, data, len);
  ber->ber_ptr = at + len;
  return static_cast<int>(len);
}

int EncodeTag(ber_tag_t tag, unsigned char* out) {
  int n = TagLength(tag);
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(tag >> (8 * (n - 1 - i)));
  return n;
}

// Writes the shortest form, at most five bytes: 100 becomes 64, 200 becomes 81 c8 and 300 becomes
// 82 01 2c.
int EncodeLength(ber_len_t len, unsigned char* out) {
  if (len < 128) {
    out[0] = static_cast<unsigned char>(len);
    return 1;
  }
  int n = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
  out[0] = static_cast<unsigned char>(0x80 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
  return n + 1;
}

// Writes identifier, length and content as one primitive element.
int PutPrimitive(BerElement* ber, ber_tag_t tag, const void* content, ber_len_t len) {
  // Large enough for the longest header, four identifier bytes and five length bytes.
  unsigned char head[10];
  int h = EncodeTag(tag, head);
  h += EncodeLength(len, head + h);
  if (Append(ber, head, static_cast<size_t>(h)) < 0) return -1;
  if (Append(ber, content, len) < 0) return -1;
  return h + static_cast<int>(len);
}

// LBER_DEFAULT from the caller means no tag was chosen, so the universal tag of the type is used.
ber_tag_t TakeTag(BerElement* ber, ber_tag_t dflt, ber_tag_t given) {
  if (given != LBER_DEFAULT) return given;
  return dflt;
}

int PutIntOrEnum(BerElement* ber, ber_int_t num, ber_tag_t tag) {
  unsigned char bytes[4];
  uint32_t u = static_cast<uint32_t>(num);
  int n = 4;
  // Drop leading bytes that only repeat the sign.
  while (n > 1) {
    unsigned char top = static_cast<unsigned char>(u >> (8 * (n - 1)));
    unsigned char next = static_cast<unsigned char>(u >> (8 * (n - 2)));
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xff && (next & 0x80))) {
      --n;
    } else {
      break;
    }
  }
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * (n - 1 - i)));
  return PutPrimitive(ber, tag, bytes, static_cast<ber_len_t>(n));
}

// Opens a sequence without writing any bytes yet: it reserves the header room and pushes a record
// that PutSeqOrSet uses later. Each successful call needs one matching close.
int StartSeqOrSet(BerElement* ber, ber_tag_t tag) {
  SeqOrSet* s;
  // The depth doubles as the index of the next record, and records at or above kBerInlineSos come
  // from the heap. The functions that drop a record repeat this test to know whether to free it.
  if (ber->ber_sos_depth < kBerInlineSos) {
    s = &ber->ber_sos_stack[ber->ber_sos_depth];
  } else {
    s = static_cast<SeqOrSet*>(kslberi_malloc(sizeof(SeqOrSet)));
    if (!s) return -1;
  }
  // Five length bytes are the most that can be needed, so closing never has to move content up,
  // only down.
  int reserve = TagLength(tag) + 5;
  char* at = ber->ber_sos ? ber->ber_sos->sos_ptr : (ber->ber_ptr ? ber->ber_ptr : ber->ber_buf);
  at = Reserve(ber, at, static_cast<size_t>(reserve));
  if (!at) {
    if (ber->ber_sos_depth >= kBerInlineSos) kslberi_free(s);
    return -1;
  }
  // Filled in after Reserve, since the record is not yet in the list and its pointers would not
  // have been adjusted.
  s->sos_clen = 0;
  s->sos_tag = tag;
  s->sos_first = at;
  s->sos_ptr = at + reserve;
  s->sos_next = ber->ber_sos;
  ber->ber_sos = s;
  ber->ber_sos_depth++;
  return 0;
}

// Closes the innermost sequence, whichever of the sequence or set calls opened it, and returns its
// full encoded size. Fails with -1 when none is open.
int PutSeqOrSet(BerElement* ber) {
  SeqOrSet* s = ber->ber_sos;
  if (!s) return -1;
  unsigned char head[10];
  int taglen = EncodeTag(s->sos_tag, head);
  int lenlen;
  if (ber->ber_options & LBER_OPT_USE_DER) {
    lenlen = EncodeLength(s->sos_clen, head + taglen);
  } else {
    // Without DER the length always takes the four-byte long form, which fills the reservation
    // exactly, so the content stays where it is.
    head[taglen] = 0x84;
    for (int i = 0; i < 4; ++i) head[taglen + 1 + i] = static_cast<unsigned char>(s->sos_clen >> (8 * (3 - i)));
    lenlen = 5;
  }
  char* content = s->sos_first + taglen + 5;
  std::memcpy(s->sos_first, head, static_cast<size_t>(taglen + lenlen));
  // With tag 30 and 5 content bytes the header is 30 05, so the content moves from offset 6 to
  // offset 2 and total is 7. Source and target can overlap, hence memmove; the header written
  // first cannot reach the content.
  if (lenlen < 5 && s->sos_clen) std::memmove(s->sos_first + taglen + lenlen, content, s->sos_clen);
  size_t total = static_cast<size_t>(taglen + lenlen) + s->sos_clen;
  SeqOrSet* parent = s->sos_next;
  // The parent's write position goes right behind this element, giving back unused reservation,
  // and its length grows by header plus content so that its own close writes the right value.
  if (parent) {
    parent->sos_ptr = s->sos_first + total;
    parent->sos_clen += static_cast<ber_len_t>(total);
  } else {
    ber->ber_ptr = s->sos_first + total;
  }
  ber->ber_sos = parent;
  ber->ber_sos_depth--;
  // After the decrement the depth equals the index of the record just closed, which tells whether
  // it came from the heap.
  if (ber->ber_sos_depth >= kBerInlineSos) kslberi_free(s);
  return static_cast<int>(total);
}

// Drops the records of sequences that were never closed, without writing their headers. Used on
// release, where the half-built content no longer matters.
void FreeOpenSequences(BerElement* ber) {
  while (ber->ber_sos) {
    SeqOrSet* s = ber->ber_sos;
    ber->ber_sos = s->sos_next;
    ber->ber_sos_depth--;
    if (ber->ber_sos_depth >= kBerInlineSos) kslberi_free(s);
  }
  ber->ber_sos_depth = 0;
}

}  // namespace

// The element starts in its own inline buffer, and the flag keeps that area from being passed to
// free or realloc. LBER_OPT_USE_DER in options selects the shortest length form for sequences.
BerElement* ber_alloc_t(int options) {
  auto* ber = static_cast<BerElement*>(kslberi_calloc(1, sizeof(BerElement)));
  if (!ber) return nullptr;
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = static_cast<char>(options);
  ber->ber_buf = ber->ber_ptr = ber->ber_inline;
  ber->ber_end = ber->ber_inline + kBerInlineBuf;
  ber->ber_flags = kBerFlagInlineBuf;
  return ber;
}

BerElement* ber_alloc() { return ber_alloc_t(0); }
BerElement* der_alloc() { return ber_alloc_t(LBER_OPT_USE_DER); }

// With freebuf 0 a separate heap buffer survives and is left to the caller, who must have taken
// its address beforehand. Null is accepted.
void ber_free(BerElement* ber, int freebuf) {
  if (!ber) return;
  FreeOpenSequences(ber);
  if (ber->ber_flags & kBerFlagInSlab) {
    // A received message: its body lies in the slab unless writing moved it.
    if (freebuf && ber->ber_buf && !ks::ber::InSlab(ber->ber_slab, ber->ber_buf)) kslberi_free(ber->ber_buf);
    // The element is part of the slab, so it is not freed by itself, and neither it nor a body in
    // the slab may be used afterwards.
    ks::ber::ReleaseSlab(ber->ber_slab);
    return;
  }
  if (freebuf && ber->ber_buf && !(ber->ber_flags & kBerFlagInlineBuf)) kslberi_free(ber->ber_buf);
  kslberi_free(ber);
}

// Gives a second cursor over the same data, so one can be read without moving the other. Open
// sequences are not carried over, because their records belong to the original.
BerElement* ber_dup(BerElement* ber) {
  if (!ber) return nullptr;
  auto* copy = static_cast<BerElement*>(kslberi_calloc(1, sizeof(BerElement)));
  if (!copy) return nullptr;
  // Copy every state field; both read the same buffer. An element reading
  // from its inline buffer is copied with that buffer so the copy stays valid
  // on its own.
  std::memcpy(copy, ber, offsetof(BerElement, ber_inline));
  copy->ber_sos = nullptr;
  copy->ber_sos_depth = 0;
  copy->ber_flags &= ~kBerFlagInSlab;  // the copy is a heap block of its own
  copy->ber_slab = nullptr;
  if (ber->ber_flags & kBerFlagInlineBuf) {
    std::memcpy(copy->ber_inline, ber->ber_inline, kBerInlineBuf);
    // The copied pointers still point into the original's inline area; keeping each offset moves
    // them to the same place in the copy.
    auto rebase = [&](char*& p) {
      if (p) p = copy->ber_inline + (p - ber->ber_inline);
    };
    rebase(copy->ber_buf);
    rebase(copy->ber_ptr);
    rebase(copy->ber_end);
    rebase(copy->ber_rwptr);
  } else {
    // The flag here means not owned: ber_free leaves the buffer alone and Reserve copies it out
    // before growing. The original's buffer must therefore live as long as the copy reads from it.
    copy->ber_flags |= kBerFlagInlineBuf;  // the buffer belongs to the original
  }
  return copy;
}

// Sets up an element in memory the caller provides, with no buffer at all; the first write gets
// one from the heap through Reserve. An old buffer is forgotten, not freed, so do not use this on
// an element that still owns one.
void ber_init_w_nullchar(BerElement* ber, int options) {
  std::memset(ber, 0, offsetof(BerElement, ber_inline));
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = static_cast<char>(options);
}

// After writing, the range from ber_buf to the write position becomes the data to read. Close the
// sequences first, as ber_ptr moves only when the outermost one is closed. With was_writing 0 the
// cursor goes to the end, leaving nothing to read.
void ber_reset(BerElement* ber, int was_writing) {
  if (was_writing) {
    ber->ber_end = ber->ber_ptr;
    ber->ber_ptr = ber->ber_buf;
  } else {
    ber->ber_ptr = ber->ber_end;
  }
  ber->ber_rwptr = nullptr;
}

// Makes one zeroed block with size bytes for the caller in front and the element behind. Release
// it with ber_special_free and never pass the element to ber_free, which would free an address
// inside the block.
void* ber_special_alloc(size_t size, BerElement** ppBer) {
  // Rounds up to a multiple of four that is larger than size, so a nonzero request has at least
  // one spare zero byte: 8 and 10 both become 12. A size of 0 stays 0 and puts the element at the
  // start of the block.
  if (size) size = (size % 4 == 0) ? size + 4 : (size + 3) / 4 * 4;
  // Keep the element aligned for its pointer fields.
  size_t offset = (size + alignof(BerElement) - 1) / alignof(BerElement) * alignof(BerElement);
  char* block = static_cast<char*>(kslberi_calloc(1, offset + sizeof(BerElement)));
  if (!block) return nullptr;
  auto* ber = reinterpret_cast<BerElement*>(block + offset);
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_buf = ber->ber_ptr = ber->ber_inline;
  ber->ber_end = ber->ber_inline + kBerInlineBuf;
  ber->ber_flags = kBerFlagInlineBuf;
  *ppBer = ber;
  return block;
}

// The element lies inside buf, so its records and any heap buffer are released before the block
// goes.
void ber_special_free(void* buf, BerElement* ber) {
  if (ber) {
    FreeOpenSequences(ber);
    if (ber->ber_buf && !(ber->ber_flags & kBerFlagInlineBuf)) kslberi_free(ber->ber_buf);
  }
  kslberi_free(buf);
}

void ber_bvfree(berval* bv) {
  if (!bv) return;
  kslberi_free(bv->bv_val);
  kslberi_free(bv);
}

// The array must end with a null entry, which is the only mark of its length.
void ber_bvecfree(berval** bv) {
  if (!bv) return;
  for (int i = 0; bv[i]; ++i) ber_bvfree(bv[i]);
  kslberi_free(bv);
}

berval* ber_bvdup(const berval* bv) {
  if (!bv) return nullptr;
  auto* copy = static_cast<berval*>(kslberi_malloc(sizeof(berval)));
  if (!copy) return nullptr;
  // A null value is copied as null with length 0, whatever bv_len says. An empty value that is not
  // null gets a one-byte block instead, so the two remain distinct.
  if (!bv->bv_val) {
    copy->bv_len = 0;
    copy->bv_val = nullptr;
    return copy;
  }
  copy->bv_val = kslberi_strndup(bv->bv_val, bv->bv_len);
  if (!copy->bv_val) {
    kslberi_free(copy);
    return nullptr;
  }
  copy->bv_len = bv->bv_len;
  return copy;
}

int ber_put_int(BerElement* ber, ber_int_t num, ber_tag_t tag) {
  return PutIntOrEnum(ber, num, TakeTag(ber, LBER_INTEGER, tag));
}

int ber_put_enum(BerElement* ber, ber_int_t num, ber_tag_t tag) {
  return PutIntOrEnum(ber, num, TakeTag(ber, LBER_ENUMERATED, tag));
}

int ber_put_boolean(BerElement* ber, ber_int_t boolval, ber_tag_t tag) {
  // True is written as ff whatever nonzero value came in, the one form DER allows.
  unsigned char v = boolval ? 0xff : 0x00;
  return PutPrimitive(ber, TakeTag(ber, LBER_BOOLEAN, tag), &v, 1);
}

int ber_put_null(BerElement* ber, ber_tag_t tag) {
  return PutPrimitive(ber, TakeTag(ber, LBER_NULL, tag), nullptr, 0);
}

int ber_put_ostring(BerElement* ber, const char* str, ber_len_t len, ber_tag_t tag) {
  // A null pointer is fine for an empty string but not with a length, as there would be nothing to
  // copy from.
  if (!str && len) return -1;
  return PutPrimitive(ber, TakeTag(ber, LBER_OCTETSTRING, tag), str, len);
}

int ber_put_string(BerElement* ber, const char* str, ber_tag_t tag) {
  if (!str) return -1;
  return ber_put_ostring(ber, str, static_cast<ber_len_t>(std::strlen(str)), tag);
}

// bitlen counts bits, from the top bit of the first byte on. For 12 bits, bytes is 2 and unused is
// 4, so the content is 3 bytes long: the padding count and the two data bytes.
int ber_put_bitstring(BerElement* ber, const char* str, ber_len_t bitlen, ber_tag_t tag) {
  ber_len_t bytes = (bitlen + 7) / 8;
  if (!str && bytes) return -1;
  unsigned char head[10];
  int h = EncodeTag(TakeTag(ber, LBER_BITSTRING, tag), head);
  h += EncodeLength(bytes + 1, head + h);
  unsigned char unused = static_cast<unsigned char>(bytes * 8 - bitlen);
  if (Append(ber, head, static_cast<size_t>(h)) < 0 || Append(ber, &unused, 1) < 0 ||
      Append(ber, str, bytes) < 0) {
    return -1;
  }
  return h + 1 + static_cast<int>(bytes);
}

int ber_start_seq(BerElement* ber, ber_tag_t tag) { return StartSeqOrSet(ber, TakeTag(ber, LBER_SEQUENCE, tag)); }
int ber_start_set(BerElement* ber, ber_tag_t tag) { return StartSeqOrSet(ber, TakeTag(ber, LBER_SET, tag)); }
int ber_put_seq(BerElement* ber) { return PutSeqOrSet(ber); }
int ber_put_set(BerElement* ber) { return PutSeqOrSet(ber); }

// Adds raw bytes without a header, so the caller must supply valid encoding. A nonzero nosos
// writes at ber_ptr even if a sequence is open, and that sequence's length does not count the
// bytes.
ber_slen_t ber_write(BerElement* ber, const char* buf, ber_len_t len, int nosos) {
  return Append(ber, buf, len, nosos != 0);
}

void ber_err_print(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Writes one element per letter and stops at the first -1. The result is that of the last letter
// handled, not the total size, so check for -1 only. Bytes written before a failure stay in the
// element.
int ber_printf(BerElement* ber, const char* fmt, ...) {
  if (!ber || !fmt) return -1;
  va_list ap;
  va_start(ap, fmt);
  int rc = 0;
  for (; *fmt && rc != -1; ++fmt) {
    // A tag set by 't' applies to the next letter only; afterwards both fields are reset below,
    // except right after 't' itself.
    ber_tag_t tag = ber->ber_usertag ? ber->ber_tag : LBER_DEFAULT;
    bool keep_tag = false;
    switch (*fmt) {
      case 'b':
        rc = ber_put_boolean(ber, va_arg(ap, int), tag);
        break;
      case 'B': {
        const char* s = va_arg(ap, const char*);
        // Lengths for 'B' and 'o' are read as int, so callers must pass an int; a wider type in
        // the argument list would be undefined.
        ber_len_t bits = static_cast<ber_len_t>(va_arg(ap, int));
        rc = ber_put_bitstring(ber, s, bits, tag);
        break;
      }
      case 'e':
        rc = ber_put_enum(ber, va_arg(ap, int), tag);
        break;
      case 'i':
        rc = ber_put_int(ber, va_arg(ap, int), tag);
        break;
      case 'n':
        rc = ber_put_null(ber, tag);
        break;
      case 'o': {
        const char* s = va_arg(ap, const char*);
        ber_len_t len = static_cast<ber_len_t>(va_arg(ap, int));
        rc = ber_put_ostring(ber, s, len, tag);
        break;
      }
      case 's':
        rc = ber_put_string(ber, va_arg(ap, const char*), tag);
        break;
      case 't':
        ber->ber_tag = static_cast<ber_tag_t>(va_arg(ap, unsigned int));
        ber->ber_usertag = 1;
        keep_tag = true;
        break;
      case 'v': {
        char** v = va_arg(ap, char**);
        if (v) {
          // The strings get their default tag, so a tag set by 't' before 'v' or 'V' is dropped. A
          // null array writes nothing and leaves rc as it was.
          for (int i = 0; v[i] && rc != -1; ++i) rc = ber_put_string(ber, v[i], LBER_DEFAULT);
        }
        break;
      }
      case 'V': {
        berval** v = va_arg(ap, berval**);
        if (v) {
          for (int i = 0; v[i] && rc != -1; ++i) {
            rc = ber_put_ostring(ber, v[i]->bv_val, v[i]->bv_len, LBER_DEFAULT);
          }
        }
        break;
      }
      case '{':
        rc = ber_start_seq(ber, tag);
        break;
      case '[':
        rc = ber_start_set(ber, tag);
        break;
      case '}':
      case ']':
        // Serves both closing letters, as the tag was stored when the sequence or set was opened.
        rc = ber_put_seq(ber);
        break;
      default: {
        char msg[32];
        std::snprintf(msg, sizeof msg, "unknown fmt %c\n", *fmt);
        ber_err_print(msg);
        rc = -1;
        break;
      }
    }
    if (!keep_tag) {
      ber->ber_usertag = 0;
      ber->ber_tag = LBER_DEFAULT;
    }
  }
  va_end(ap);
  return rc;
}
