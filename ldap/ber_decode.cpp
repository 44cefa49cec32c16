// BER decoding: tags, lengths, the primitive readers and ber_scanf.
//
// Every read is bounded by the element's end: a length that runs past the
// data present, an identifier of more than four bytes, a length of more than
// four bytes and the indefinite length form (which LDAP does not allow) all
// fail with LBER_ERROR.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ldap/ber_internal.h"

namespace {

// Turns the bytes of a BerElement into tags, numbers, strings and arrays by moving one cursor,
// ber_ptr, towards ber_end. ReadTag and ReadLength are the base; ber_skip_tag joins them, and the
// typed readers call it and then consume the content. The typed readers return the tag they found
// without comparing it with the type they decode, so that check is the caller's. A sequence is
// entered by skipping its header alone, then walked with ber_first_element and ber_next_element up
// to an end pointer the caller keeps. The public readers allocate from kBerAllocator, while VScanf
// runs the same code with the allocator it is given.
size_t Remaining(const BerElement* ber) {
  if (!ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return 0;
  return static_cast<size_t>(ber->ber_end - ber->ber_ptr);
}

// Packs the identifier bytes, first byte highest, into one integer. The cursor moves only on
// success, so a failed call can be retried or reported from the same place.
ber_tag_t ReadTag(BerElement* ber) {
  size_t left = Remaining(ber);
  if (left < 1) return LBER_DEFAULT;
  auto* p = reinterpret_cast<unsigned char*>(ber->ber_ptr);
  ber_tag_t tag = p[0];
  size_t used = 1;
  // Low five bits all set mean that more identifier bytes follow, each with its top bit set except
  // the last. For bf 81 01 the loop takes 81, goes on, takes 01 and stops with tag 0xbf8101.
  if ((p[0] & 0x1f) == 0x1f) {
    for (;;) {
      if (used >= left || used >= 4) return LBER_DEFAULT;
      unsigned char b = p[used++];
      tag = (tag << 8) | b;
      if (!(b & 0x80)) break;
    }
  }
  // These two values are return codes of this API, so an identifier that packs to either would be
  // mistaken for a failure or the end of a sequence.
  if (tag == LBER_DEFAULT || tag == LBER_END_OF_SEQORSET) return LBER_DEFAULT;
  ber->ber_ptr += used;
  return tag;
}

// Reads a definite length; the indefinite form and lengths of more than four
// bytes fail. The length must fit in what is left of the element.
bool ReadLength(BerElement* ber, ber_len_t* len) {
  size_t left = Remaining(ber);
  if (left < 1) return false;
  auto* p = reinterpret_cast<unsigned char*>(ber->ber_ptr);
  size_t used = 1;
  ber_len_t value;
  // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length bytes
  // that follow: 82 01 2c gives n = 2, value 0x012c = 300 and used = 3.
  if (p[0] < 0x80) {
    value = p[0];
  } else {
    int n = p[0] & 0x7f;
    if (n == 0 || n > 4 || static_cast<size_t>(n) + 1 > left) return false;
    value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | p[1 + i];
    used += static_cast<size_t>(n);
  }
  // Cannot wrap, because used was already checked to be at most left. Later code relies on this
  // test when it copies or skips len bytes without looking at ber_end again.
  if (value > left - used) return false;
  ber->ber_ptr += used;
  *len = value;
  return true;
}

// Reads the content of a primitive element into a new NUL-terminated block.
ber_tag_t ReadContent(const ks::ber::Allocator& alloc, BerElement* ber, char** out, ber_len_t* outlen) {
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  // The extra byte is for the NUL, so empty content still yields a valid one-byte block instead of
  // a null pointer.
  char* p = static_cast<char*>(alloc.malloc(static_cast<size_t>(len) + 1));
  if (!p) return LBER_DEFAULT;
  if (len) std::memcpy(p, ber->ber_ptr, len);
  p[len] = '\0';
  ber->ber_ptr += len;
  *out = p;
  *outlen = len;
  return tag;
}

}  // namespace

// Consumes the identifier only and leaves the cursor on the length bytes; ber_skip_tag goes on to
// the content.
ber_tag_t ber_get_tag(BerElement* ber) {
  if (!ber) return LBER_DEFAULT;
  return ReadTag(ber);
}

// Leaves the cursor on the first content byte. When the length is bad the identifier is given back
// too, so a failure never leaves the cursor between the two. len may be null.
ber_tag_t ber_skip_tag(BerElement* ber, ber_len_t* len) {
  if (!ber) return LBER_DEFAULT;
  char* save = ber->ber_ptr;
  ber_tag_t tag = ReadTag(ber);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  ber_len_t l;
  if (!ReadLength(ber, &l)) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  if (len) *len = l;
  return tag;
}

// Runs ber_skip_tag and puts the cursor back whatever the result, so the next reader sees the
// whole element again.
ber_tag_t ber_peek_tag(BerElement* ber, ber_len_t* len) {
  if (!ber) return LBER_DEFAULT;
  char* save = ber->ber_ptr;
  ber_tag_t tag = ber_skip_tag(ber, len);
  ber->ber_ptr = save;
  return tag;
}

// Accepts up to four content bytes, and a longer integer fails with the cursor restored. Empty
// content decodes as 0.
ber_tag_t ber_get_int(BerElement* ber, ber_int_t* num) {
  char* save = ber->ber_ptr;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  if (len > 4) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  auto* p = reinterpret_cast<unsigned char*>(ber->ber_ptr);
  // Starting from all ones extends the sign of short negative numbers: the single byte fe gives
  // 0xfffffffe, which is -2, while 00 80 starts from zero and gives 128.
  uint32_t value = (len && (p[0] & 0x80)) ? 0xffffffffU : 0;
  for (ber_len_t i = 0; i < len; ++i) value = (value << 8) | p[i];
  ber->ber_ptr += len;
  if (num) *num = static_cast<ber_int_t>(value);
  return tag;
}

// On entry *len is the size of buf, on success the string length without the NUL. A string of 10
// bytes therefore needs *len of at least 11; if it is too small the cursor is restored and the
// call can be repeated with a larger buffer.
ber_tag_t ber_get_stringb(BerElement* ber, char* buf, ber_len_t* len) {
  char* save = ber->ber_ptr;
  ber_len_t l;
  ber_tag_t tag = ber_skip_tag(ber, &l);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  if (!buf || !len || l + 1 > *len) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  std::memcpy(buf, ber->ber_ptr, l);
  buf[l] = '\0';
  ber->ber_ptr += l;
  *len = l;
  return tag;
}

namespace {

ber_tag_t GetStringA(const ks::ber::Allocator& alloc, BerElement* ber, char** buf) {
  ber_len_t len;
  char* p = nullptr;
  ber_tag_t tag = ReadContent(alloc, ber, &p, &len);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  *buf = p;
  return tag;
}

// The berval is allocated before anything is read, so running out of memory here leaves the
// element untouched. Both v and its bv_val belong to the caller on success.
ber_tag_t GetStringAL(const ks::ber::Allocator& alloc, BerElement* ber, berval** bv) {
  auto* v = static_cast<berval*>(alloc.malloc(sizeof(berval)));
  if (!v) return LBER_DEFAULT;
  ber_len_t len;
  char* p = nullptr;
  ber_tag_t tag = ReadContent(alloc, ber, &p, &len);
  if (tag == LBER_DEFAULT) {
    alloc.free(v);
    return LBER_DEFAULT;
  }
  v->bv_len = len;
  v->bv_val = p;
  *bv = v;
  return tag;
}

// The first content byte tells how many low bits of the last byte are padding. Content 04 ab c0
// gives bytes = 2 and bitlen = 2 * 8 - 4 = 12, and the block holds ab c0 without the leading 04.
ber_tag_t GetBitStringA(const ks::ber::Allocator& alloc, BerElement* ber, char** buf, ber_len_t* bitlen) {
  char* save = ber->ber_ptr;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_DEFAULT || len == 0) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  auto unused = static_cast<unsigned char>(ber->ber_ptr[0]);
  ber_len_t bytes = len - 1;
  // Padding can be at most 7 bits, and with no data bytes there is nothing to pad; letting that
  // through would make bitlen wrap below zero.
  if (unused > 7 || (bytes == 0 && unused)) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  char* p = static_cast<char*>(alloc.malloc(static_cast<size_t>(bytes) + 1));
  if (!p) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  if (bytes) std::memcpy(p, ber->ber_ptr + 1, bytes);
  p[bytes] = '\0';
  ber->ber_ptr += len;
  *buf = p;
  *bitlen = bytes * 8 - unused;
  return tag;
}

}  // namespace

ber_tag_t ber_get_stringa(BerElement* ber, char** buf) { return GetStringA(ks::ber::kBerAllocator, ber, buf); }

ber_tag_t ber_get_stringal(BerElement* ber, berval** bv) { return GetStringAL(ks::ber::kBerAllocator, ber, bv); }

ber_tag_t ber_get_bitstringa(BerElement* ber, char** buf, ber_len_t* bitlen) {
  return GetBitStringA(ks::ber::kBerAllocator, ber, buf, bitlen);
}

ber_tag_t ber_get_null(BerElement* ber) {
  char* save = ber->ber_ptr;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_DEFAULT || len != 0) {
    ber->ber_ptr = save;
    return LBER_DEFAULT;
  }
  return tag;
}

// Goes through the integer reader, so true arrives as any nonzero value: a content byte of ff
// gives -1. Test against zero, not against 1.
ber_tag_t ber_get_boolean(BerElement* ber, ber_int_t* boolval) { return ber_get_int(ber, boolval); }

// Enters a sequence or set: *last becomes the end of its content and *len then changes to the
// length of the first inner element. An empty one returns LBER_END_OF_SEQORSET with the cursor
// already behind it.
ber_tag_t ber_first_element(BerElement* ber, ber_len_t* len, char** last) {
  if (ber_skip_tag(ber, len) == LBER_DEFAULT) {
    *last = nullptr;
    return LBER_DEFAULT;
  }
  *last = ber->ber_ptr + *len;
  if (*last == ber->ber_ptr) return LBER_END_OF_SEQORSET;
  return ber_peek_tag(ber, len);
}

// Only peeks, so the caller has to read or skip the current element before calling again;
// otherwise the same element comes back and a loop does not end.
ber_tag_t ber_next_element(BerElement* ber, ber_len_t* len, char* last) {
  if (ber->ber_ptr >= last) return LBER_END_OF_SEQORSET;
  return ber_peek_tag(ber, len);
}

namespace {

// Frees the partial arrays of one 'v' or 'V' letter of a failed scan (what
// the letters before the failure allocated is left to the caller, as
// documented).
void FreeTextArray(const ks::ber::Allocator& alloc, char** v) {
  if (!v) return;
  for (int i = 0; v[i]; ++i) alloc.free(v[i]);
  alloc.free(v);
}

void FreeValueArray(const ks::ber::Allocator& alloc, berval** v) {
  if (!v) return;
  for (int i = 0; v[i]; ++i) {
    alloc.free(v[i]->bv_val);
    alloc.free(v[i]);
  }
  alloc.free(v);
}

ber_tag_t ScanTexts(const ks::ber::Allocator& alloc, BerElement* ber, char*** out) {
  *out = nullptr;
  ber_len_t len;
  char* last;
  size_t count = 0, cap = 0;
  char** v = nullptr;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  ber_tag_t rc = tag;
  for (; tag != LBER_END_OF_SEQORSET; tag = ber_next_element(ber, &len, last)) {
    if (tag == LBER_DEFAULT) {
      FreeTextArray(alloc, v);
      return LBER_DEFAULT;
    }
    // Room is needed for the new entry and the closing null. With cap 16 the array grows to 32
    // when count reaches 15, as 15 + 2 exceeds 16.
    if (count + 2 > cap) {
      size_t ncap = cap ? cap * 2 : 16;
      auto** nv = static_cast<char**>(alloc.realloc(v, ncap * sizeof(char*)));
      if (!nv) {
        FreeTextArray(alloc, v);
        return LBER_DEFAULT;
      }
      v = nv;
      cap = ncap;
    }
    // Set before the read so that, if it fails, FreeTextArray stops at this slot and does not free
    // an uninitialised pointer.
    v[count] = nullptr;
    if (GetStringA(alloc, ber, &v[count]) == LBER_DEFAULT) {
      FreeTextArray(alloc, v);
      return LBER_DEFAULT;
    }
    v[++count] = nullptr;
  }
  *out = v;
  // For an empty set this is LBER_END_OF_SEQORSET with *out null, which is not LBER_DEFAULT, so a
  // scan carries on after it.
  return rc;
}

ber_tag_t ScanValues(const ks::ber::Allocator& alloc, BerElement* ber, berval*** out) {
  *out = nullptr;
  ber_len_t len;
  char* last;
  size_t count = 0;
  berval** v = nullptr;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  ber_tag_t rc = tag;
  for (; tag != LBER_END_OF_SEQORSET; tag = ber_next_element(ber, &len, last)) {
    if (tag == LBER_DEFAULT) {
      FreeValueArray(alloc, v);
      return LBER_DEFAULT;
    }
    auto** nv = static_cast<berval**>(alloc.realloc(v, (count + 2) * sizeof(berval*)));
    if (!nv) {
      FreeValueArray(alloc, v);
      return LBER_DEFAULT;
    }
    v = nv;
    v[count] = nullptr;
    if (GetStringAL(alloc, ber, &v[count]) == LBER_DEFAULT) {
      FreeValueArray(alloc, v);
      return LBER_DEFAULT;
    }
    v[++count] = nullptr;
  }
  *out = v;
  return rc;
}

}  // namespace

ber_tag_t ber_scanf(BerElement* ber, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ber_tag_t rc = ks::ber::VScanf(ks::ber::kBerAllocator, ber, fmt, ap);
  va_end(ap);
  return rc;
}

// Handles one format letter at a time and stops at the first failure. The result is that of the
// last letter that set rc, and an empty format returns 0. The pointer arguments must match the
// letters in number, type and order.
ber_tag_t ks::ber::VScanf(const Allocator& alloc, BerElement* ber, const char* fmt, va_list ap) {
  if (!ber || !fmt) return LBER_DEFAULT;
  ber_tag_t rc = 0;
  for (; *fmt && rc != LBER_DEFAULT; ++fmt) {
    switch (*fmt) {
      case 'a':
        rc = GetStringA(alloc, ber, va_arg(ap, char**));
        break;
      case 'O':
        rc = GetStringAL(alloc, ber, va_arg(ap, berval**));
        break;
      case 'o': {
        berval* bv = va_arg(ap, berval*);
        // Cleared first, so a failed read leaves a null pointer and zero length that the caller
        // can release like any other value.
        bv->bv_val = nullptr;
        bv->bv_len = 0;
        rc = ReadContent(alloc, ber, &bv->bv_val, &bv->bv_len);
        break;
      }
      case 's': {
        char* buf = va_arg(ap, char*);
        auto* len = va_arg(ap, ber_len_t*);
        rc = ber_get_stringb(ber, buf, len);
        break;
      }
      case 'b':
      case 'e':
      case 'i':
        rc = ber_get_int(ber, va_arg(ap, ber_int_t*));
        break;
      case 'B': {
        char** buf = va_arg(ap, char**);
        auto* bits = va_arg(ap, ber_len_t*);
        rc = GetBitStringA(alloc, ber, buf, bits);
        break;
      }
      case 'n':
        rc = ber_get_null(ber);
        break;
      case 'l': {
        auto* len = va_arg(ap, ber_len_t*);
        rc = ber_peek_tag(ber, len);
        break;
      }
      // 't' peeks and leaves the element to be read by the next letter, while 'T' consumes the
      // header and leaves the cursor on the content. Both store LBER_DEFAULT through the pointer
      // on failure.
      case 't': {
        auto* t = va_arg(ap, ber_tag_t*);
        ber_len_t len;
        rc = ber_peek_tag(ber, &len);
        *t = rc;
        break;
      }
      case 'T': {
        auto* t = va_arg(ap, ber_tag_t*);
        ber_len_t len;
        rc = ber_skip_tag(ber, &len);
        *t = rc;
        break;
      }
      case 'v':
        rc = ScanTexts(alloc, ber, va_arg(ap, char***));
        break;
      case 'V':
        rc = ScanValues(alloc, ber, va_arg(ap, berval***));
        break;
      case 'x': {
        ber_len_t len;
        rc = ber_skip_tag(ber, &len);
        if (rc != LBER_DEFAULT) ber->ber_ptr += len;
        break;
      }
      case '{':
      case '[':
        // ber_first_element skips the header for 'v' and 'V', so skipping it here as well would
        // swallow the first inner element's header.
        if (fmt[1] == 'v' || fmt[1] == 'V') break;  // they read the header themselves
        {
          ber_len_t len;
          rc = ber_skip_tag(ber, &len);
        }
        break;
      // Closing letters neither move the cursor nor check that the content was used up. Inner
      // elements that are not wanted have to be passed with 'x'.
      case '}':
      case ']':
        break;
      default: {
        char msg[32];
        std::snprintf(msg, sizeof msg, "unknown fmt %c\n", *fmt);
        ber_err_print(msg);
        rc = LBER_DEFAULT;
        break;
      }
    }
  }
  return rc;
}
