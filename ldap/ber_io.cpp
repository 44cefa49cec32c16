// Socket buffers and whole-message transfer, element options, and the
// conversions between elements and byte values.
//
// A message is received in two stages, both resumable: its header (the
// identifier and length of the outer SEQUENCE) and its body. A read that
// fails with "would block" leaves what was read in the element, so the next
// call with the same element carries on where the last one stopped, however
// the bytes were split. Reads are buffered 64 KiB at a time (fewer system
// calls on large searches); long bodies are
// read straight into the message buffer.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "ldap/ber_internal.h"

namespace ks::ber {
void SetMemoryHooks(const LBERMemoryHooks* hooks);
void GetMemoryHooks(LBERMemoryHooks* hooks);
}  // namespace ks::ber

namespace {

// A body longer than this is not allocated in full before its bytes arrive;
// the buffer grows with the data instead, so a peer cannot make us reserve
// memory it never sends.
constexpr size_t kBodyPrealloc = 1U << 20;

int SbRead(Sockbuf* sb, void* buf, size_t len) {
  if (sb->sb_naddr > 0) {
    errno = EINVAL;
    return -1;
  }
  int n = static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len);
  if (sb->sb_read_fn) return sb->sb_read_fn(sb->sb_sd, buf, n);
  return static_cast<int>(::read(sb->sb_sd, buf, static_cast<size_t>(n)));
}

// Refills the read-ahead area. Returns bytes now available, or < 1.
int Refill(Sockbuf* sb, size_t wanted) {
  if (!sb->sb_buf) {
    sb->sb_buf = static_cast<char*>(kslberi_malloc(kSockbufReadAhead));
    if (!sb->sb_buf) {
      errno = ENOMEM;
      return -1;
    }
    sb->sb_ptr = sb->sb_end = sb->sb_buf;
  }
  size_t ask = kSockbufReadAhead;
  if ((sb->sb_options & LBER_SOCKBUF_OPT_NO_READ_AHEAD) && wanted < kSockbufReadAhead) ask = wanted;
  int n = SbRead(sb, sb->sb_buf, ask);
  if (n < 1) return n;
  sb->sb_ptr = sb->sb_buf;
  sb->sb_end = sb->sb_buf + n;
  return n;
}

// Copies up to len bytes from the socket buffer; returns the count copied,
// or the failing read result when nothing could be copied.
int BlockRead(Sockbuf* sb, char* out, size_t len) {
  size_t avail = sb->sb_buf ? static_cast<size_t>(sb->sb_end - sb->sb_ptr) : 0;
  if (avail == 0) {
    // Long reads go straight into the destination.
    if (len >= kSockbufReadAhead && !(sb->sb_options & LBER_SOCKBUF_OPT_NO_READ_AHEAD)) {
      return SbRead(sb, out, len);
    }
    int n = Refill(sb, len);
    if (n < 1) return n;
    avail = static_cast<size_t>(n);
  }
  size_t take = avail < len ? avail : len;
  std::memcpy(out, sb->sb_ptr, take);
  sb->sb_ptr += take;
  return static_cast<int>(take);
}

// Parses a complete header from hdr; returns 1 when complete, 0 when more
// bytes are needed, -1 when malformed.
int ParseHeader(const unsigned char* hdr, int n, ber_tag_t* tag, ber_len_t* len, int* used) {
  if (n < 1) return 0;
  int i = 1;
  ber_tag_t t = hdr[0];
  if ((hdr[0] & 0x1f) == 0x1f) {
    for (;;) {
      if (i >= n) return 0;
      if (i >= 4) return -1;
      unsigned char b = hdr[i++];
      t = (t << 8) | b;
      if (!(b & 0x80)) break;
    }
  }
  if (i >= n) return 0;
  unsigned char l0 = hdr[i++];
  ber_len_t l;
  if (l0 < 0x80) {
    l = l0;
  } else {
    int k = l0 & 0x7f;
    if (k == 0 || k > 4) return -1;  // indefinite form or too long
    if (i + k > n) return 0;
    l = 0;
    for (int j = 0; j < k; ++j) l = (l << 8) | hdr[i + j];
    i += k;
  }
  if (t == LBER_DEFAULT || t == LBER_END_OF_SEQORSET) return -1;
  *tag = t;
  *len = l;
  *used = i;
  return 1;
}

// Sets the element up to receive a body of len bytes; a buffer of its own
// from an earlier message is used again when it is large enough.
bool StartBody(BerElement* ber, ber_tag_t tag, ber_len_t len) {
  size_t cap = len < kBodyPrealloc ? len : kBodyPrealloc;
  if (cap == 0) cap = 1;
  char* buf;
  if (ber->ber_buf && !(ber->ber_flags & (kBerFlagInlineBuf | kBerFlagInSlab)) && ber->ber_cap >= cap) {
    buf = ber->ber_buf;
    cap = ber->ber_cap;
  } else {
    if (ber->ber_buf && !(ber->ber_flags & (kBerFlagInlineBuf | kBerFlagInSlab))) kslberi_free(ber->ber_buf);
    ber->ber_buf = nullptr;
    buf = static_cast<char*>(kslberi_calloc(1, cap));
    if (!buf) return false;
  }
  ber->ber_flags &= ~kBerFlagInlineBuf;
  ber->ber_buf = ber->ber_ptr = ber->ber_rwptr = buf;
  ber->ber_end = buf;  // set to the end of the body once it is complete
  ber->ber_cap = cap;
  ber->ber_tag = tag;
  ber->ber_len = len;
  ber->ber_hdr_len = 0;
  return true;
}

// Makes room for at least `want` more body bytes at the fill position.
bool GrowBody(BerElement* ber, size_t want) {
  size_t filled = static_cast<size_t>(ber->ber_rwptr - ber->ber_buf);
  if (ber->ber_cap - filled >= want) return true;
  size_t need = filled + want;
  size_t cap = ber->ber_cap * 2;
  if (cap < need) cap = need;
  if (cap > ber->ber_len) cap = ber->ber_len;
  char* buf = static_cast<char*>(kslberi_realloc(ber->ber_buf, cap));
  if (!buf) return false;
  ber->ber_buf = ber->ber_ptr = ber->ber_end = buf;
  ber->ber_rwptr = buf + filled;
  ber->ber_cap = cap;
  return true;
}

// How many body bytes are still to come.
size_t BodyLeft(const BerElement* ber) { return ber->ber_len - static_cast<size_t>(ber->ber_rwptr - ber->ber_buf); }

// The body is complete: readies the element for decoding from its start and
// gives its tag (and length through `len` when that is not null).
ber_tag_t FinishMessage(BerElement* ber, ber_len_t* len) {
  ber->ber_rwptr = nullptr;
  ber->ber_ptr = ber->ber_buf;
  ber->ber_end = ber->ber_buf + ber->ber_len;
  if (len) *len = ber->ber_len;
  return ber->ber_tag;
}

}  // namespace

namespace ks::ber {

struct MessageSlab {
  std::atomic<size_t> refs;  // elements in it, plus the connection's while it fills it
  size_t size;               // bytes of the block, this header included
  size_t used;               // bytes handed out, this header included
};

namespace {

// 16 KiB holds some twenty entries of a directory search: few heap blocks
// per search, and a caller keeping a single message holds on to little.
constexpr size_t kSlabBytes = 16384;
constexpr size_t kSlabAlign = 16;
constexpr size_t kElementBytes = offsetof(BerElement, ber_inline);
constexpr size_t RoundUp(size_t n) { return (n + kSlabAlign - 1) / kSlabAlign * kSlabAlign; }
constexpr size_t kSlabHeader = RoundUp(sizeof(MessageSlab));
// Larger bodies keep the buffer they were received in.
constexpr size_t kSlabLargestBody = kSlabBytes / 4 - kElementBytes;

MessageSlab* NewSlab() {
  void* block = kslberi_malloc(kSlabBytes);
  if (!block) return nullptr;
  auto* slab = new (block) MessageSlab;
  slab->refs.store(1, std::memory_order_relaxed);
  slab->size = kSlabBytes;
  slab->used = kSlabHeader;
  return slab;
}

}  // namespace

BerElement* TakeMessage(BerElement* rx, MessageSlab** current) {
  size_t body = static_cast<size_t>(rx->ber_end - rx->ber_buf);
  if (body > kSlabLargestBody) return nullptr;
  size_t need = RoundUp(kElementBytes + body);
  MessageSlab* slab = *current;
  if (!slab || slab->size - slab->used < need) {
    MessageSlab* fresh = NewSlab();
    if (!fresh) return nullptr;
    ReleaseSlab(slab);
    *current = slab = fresh;
  }
  char* at = reinterpret_cast<char*>(slab) + slab->used;
  slab->used += need;
  slab->refs.fetch_add(1, std::memory_order_relaxed);
  // Only the state fields: an element in a slab never uses its inline area.
  auto* ber = reinterpret_cast<BerElement*>(at);
  std::memcpy(static_cast<void*>(ber), rx, kElementBytes);
  char* buf = at + kElementBytes;
  if (body) std::memcpy(buf, rx->ber_buf, body);
  ber->ber_buf = buf;
  ber->ber_ptr = buf + (rx->ber_ptr - rx->ber_buf);
  ber->ber_end = buf + body;
  ber->ber_rwptr = nullptr;
  ber->ber_sos = nullptr;
  ber->ber_sos_depth = 0;
  ber->ber_cap = 0;
  ber->ber_flags = (rx->ber_flags & ~kBerFlagInlineBuf) | kBerFlagInSlab;
  ber->ber_slab = slab;
  // rx receives the next message into the same buffer.
  rx->ber_ptr = rx->ber_end = rx->ber_buf;
  rx->ber_rwptr = nullptr;
  rx->ber_hdr_len = 0;
  rx->ber_tag = LBER_DEFAULT;
  rx->ber_len = 0;
  return ber;
}

void ReleaseSlab(MessageSlab* slab) {
  if (!slab) return;
  if (slab->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  slab->~MessageSlab();
  kslberi_free(slab);
}

bool InSlab(const MessageSlab* slab, const char* p) {
  const char* base = reinterpret_cast<const char*>(slab);
  return p >= base && p < base + slab->size;
}

}  // namespace ks::ber

Sockbuf* ber_sockbuf_alloc() {
  auto* sb = static_cast<Sockbuf*>(kslberi_calloc(1, sizeof(Sockbuf)));
  if (!sb) return nullptr;
  sb->sb_sd = -1;
  sb->sb_copyfd = -1;
  sb->sb_options = LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE;
  sb->sb_max_incoming = LBER_DEFAULT_MAX_INCOMING;
  return sb;
}

void ber_sockbuf_free(Sockbuf* sb) {
  if (!sb) return;
  kslberi_free(sb->sb_buf);
  kslberi_free(sb);
}

int ber_sockbuf_set_option(Sockbuf* sb, int option, void* value) {
  if (!sb) return -1;
  switch (option) {
    case LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE:
      if (value) {
        sb->sb_max_incoming = static_cast<ber_len_t>(*static_cast<int*>(value));
        sb->sb_options |= option;
      } else {
        sb->sb_options &= ~option;
      }
      return 0;
    case LBER_SOCKBUF_OPT_TO_FILE:
    case LBER_SOCKBUF_OPT_TO_FILE_ONLY:
    case LBER_SOCKBUF_OPT_NO_READ_AHEAD:
      if (value) {
        sb->sb_options |= option;
      } else {
        sb->sb_options &= ~option;
      }
      return 0;
    case LBER_SOCKBUF_OPT_DESC:
      sb->sb_sd = *static_cast<int*>(value);
      return 0;
    case LBER_SOCKBUF_OPT_COPYDESC:
      sb->sb_copyfd = *static_cast<int*>(value);
      return 0;
    case LBER_SOCKBUF_OPT_READ_FN:
      sb->sb_read_fn = reinterpret_cast<LDAP_IOF_READ_CALLBACK>(value);
      return 0;
    case LBER_SOCKBUF_OPT_WRITE_FN:
      sb->sb_write_fn = reinterpret_cast<LDAP_IOF_WRITE_CALLBACK>(value);
      return 0;
    default:
      return -1;
  }
}

int ber_sockbuf_get_option(Sockbuf* sb, int option, void* value) {
  if (!sb || !value) return -1;
  switch (option) {
    case LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE:
      *static_cast<ber_uint_t*>(value) = sb->sb_max_incoming;
      return 0;
    case LBER_SOCKBUF_OPT_TO_FILE:
    case LBER_SOCKBUF_OPT_TO_FILE_ONLY:
    case LBER_SOCKBUF_OPT_NO_READ_AHEAD:
      *static_cast<int*>(value) = (sb->sb_options & option) != 0;
      return 0;
    case LBER_SOCKBUF_OPT_DESC:
      *static_cast<int*>(value) = sb->sb_sd;
      return 0;
    case LBER_SOCKBUF_OPT_COPYDESC:
      *static_cast<int*>(value) = sb->sb_copyfd;
      return 0;
    case LBER_SOCKBUF_OPT_READ_FN:
      *static_cast<LDAP_IOF_READ_CALLBACK*>(value) = sb->sb_read_fn;
      return 0;
    case LBER_SOCKBUF_OPT_WRITE_FN:
      *static_cast<LDAP_IOF_WRITE_CALLBACK*>(value) = sb->sb_write_fn;
      return 0;
    default:
      return -1;
  }
}

ber_tag_t ber_get_next(Sockbuf* sb, ber_len_t* len, BerElement* ber) {
  if (!sb || !ber) {
    errno = EINVAL;
    return LBER_DEFAULT;
  }
  if (!ber->ber_rwptr) {
    // Header: identifier and length, kept in the element across calls.
    ber_tag_t tag;
    ber_len_t l;
    int used;
    for (;;) {
      int st = ParseHeader(ber->ber_hdr, ber->ber_hdr_len, &tag, &l, &used);
      if (st < 0) {
        ber->ber_hdr_len = 0;
        errno = EPROTO;
        return LBER_DEFAULT;
      }
      if (st > 0) break;
      if (ber->ber_hdr_len >= static_cast<int>(sizeof ber->ber_hdr)) {
        ber->ber_hdr_len = 0;
        errno = EPROTO;
        return LBER_DEFAULT;
      }
      char c;
      int n = BlockRead(sb, &c, 1);
      if (n < 1) {
        if (n == 0) errno = ECONNRESET;
        return LBER_DEFAULT;
      }
      ber->ber_hdr[ber->ber_hdr_len++] = static_cast<unsigned char>(c);
    }
    if ((sb->sb_options & LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE) && l > sb->sb_max_incoming) {
      ber->ber_hdr_len = 0;
      errno = EMSGSIZE;
      return LBER_DEFAULT;
    }
    if (!StartBody(ber, tag, l)) {
      ber->ber_hdr_len = 0;
      errno = ENOMEM;
      return LBER_DEFAULT;
    }
  }
  // Body.
  while (size_t want = BodyLeft(ber)) {
    size_t chunk = want < kBodyPrealloc ? want : kBodyPrealloc;
    if (!GrowBody(ber, chunk)) {
      errno = ENOMEM;
      return LBER_DEFAULT;
    }
    int n = BlockRead(sb, ber->ber_rwptr, chunk);
    if (n < 1) {
      // End of stream is never "would block": report it as a reset so the
      // caller declares the connection lost.
      if (n == 0) errno = ECONNRESET;
      return LBER_DEFAULT;
    }
    ber->ber_rwptr += n;
  }
  return FinishMessage(ber, len);
}

ber_tag_t ber_get_next_buffer(void* buffer, size_t buffer_size, ber_len_t* len, BerElement* ber,
                              ber_uint_t* bytes_used) {
  auto* in = static_cast<unsigned char*>(buffer);
  size_t pos = 0;
  if (bytes_used) *bytes_used = 0;
  if (!ber || (!in && buffer_size)) return LBER_DEFAULT;
  if (!ber->ber_rwptr) {
    ber_tag_t tag;
    ber_len_t l;
    int used;
    for (;;) {
      int st = ParseHeader(ber->ber_hdr, ber->ber_hdr_len, &tag, &l, &used);
      if (st < 0) {
        ber->ber_hdr_len = 0;
        if (bytes_used) *bytes_used = static_cast<ber_uint_t>(pos);
        return LBER_DEFAULT;
      }
      if (st > 0) break;
      if (pos >= buffer_size || ber->ber_hdr_len >= static_cast<int>(sizeof ber->ber_hdr)) {
        if (ber->ber_hdr_len >= static_cast<int>(sizeof ber->ber_hdr)) ber->ber_hdr_len = 0;
        if (bytes_used) *bytes_used = static_cast<ber_uint_t>(pos);
        return LBER_DEFAULT;
      }
      ber->ber_hdr[ber->ber_hdr_len++] = in[pos++];
    }
    if (l > LBER_DEFAULT_MAX_INCOMING || !StartBody(ber, tag, l)) {
      ber->ber_hdr_len = 0;
      if (bytes_used) *bytes_used = static_cast<ber_uint_t>(pos);
      return LBER_DEFAULT;
    }
  }
  while (size_t want = BodyLeft(ber)) {
    size_t avail = buffer_size - pos;
    if (avail == 0) {
      if (bytes_used) *bytes_used = static_cast<ber_uint_t>(pos);
      return LBER_DEFAULT;
    }
    size_t take = want < avail ? want : avail;
    if (!GrowBody(ber, take)) return LBER_DEFAULT;
    std::memcpy(ber->ber_rwptr, in + pos, take);
    ber->ber_rwptr += take;
    pos += take;
  }
  if (bytes_used) *bytes_used = static_cast<ber_uint_t>(pos);
  return FinishMessage(ber, len);
}

int ber_flush(Sockbuf* sb, BerElement* ber, int freeit) {
  if (!sb || !ber) return -1;
  if (!ber->ber_rwptr) ber->ber_rwptr = ber->ber_buf;
  size_t towrite = static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr);
  if (sb->sb_options & (LBER_SOCKBUF_OPT_TO_FILE | LBER_SOCKBUF_OPT_TO_FILE_ONLY)) {
    ssize_t rc = ::write(sb->sb_copyfd, ber->ber_buf, towrite);
    if (sb->sb_options & LBER_SOCKBUF_OPT_TO_FILE_ONLY) return static_cast<int>(rc);
  }
  if (sb->sb_naddr > 0) {
    errno = EINVAL;
    return -1;
  }
  while (ber->ber_rwptr < ber->ber_ptr) {
    size_t left = static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr);
    int n;
    if (sb->sb_write_fn) {
      n = sb->sb_write_fn(sb->sb_sd, ber->ber_rwptr, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    } else {
      // A peer that has gone away must give an error, not SIGPIPE: that
      // would end the caller's process. Descriptors that are no sockets
      // are written plainly.
      ssize_t sent = ::send(sb->sb_sd, ber->ber_rwptr, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == ENOTSOCK) sent = ::write(sb->sb_sd, ber->ber_rwptr, left);
      n = static_cast<int>(sent);
    }
    if (n < 1) {
      if (n == 0 && errno == 0) errno = EPIPE;
      return -1;
    }
    ber->ber_rwptr += n;
  }
  if (freeit) ber_free(ber, 1);
  return 0;
}

ber_slen_t ber_read(BerElement* ber, char* buf, ber_len_t len) {
  if (!ber || !ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return 0;
  size_t left = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
  size_t n = len < left ? len : left;
  std::memcpy(buf, ber->ber_ptr, n);
  ber->ber_ptr += n;
  return static_cast<ber_slen_t>(n);
}

BerElement* ber_init(const berval* bv) {
  if (!bv) return nullptr;
  BerElement* ber = ber_alloc_t(0);
  if (!ber) return nullptr;
  if (bv->bv_len && ber_write(ber, bv->bv_val, bv->bv_len, 0) < 0) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_reset(ber, 1);
  return ber;
}

int ber_flatten(BerElement* ber, berval** bvPtr) {
  if (!bvPtr) return -1;
  auto* bv = static_cast<berval*>(kslberi_malloc(sizeof(berval)));
  if (!bv) return -1;
  if (!ber) {
    bv->bv_len = 0;
    bv->bv_val = nullptr;
  } else {
    size_t len = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    bv->bv_val = kslberi_strndup(ber->ber_buf, len);
    if (!bv->bv_val) {
      kslberi_free(bv);
      return -1;
    }
    bv->bv_len = static_cast<ber_len_t>(len);
  }
  *bvPtr = bv;
  return 0;
}

int ber_set_option(BerElement* ber, int option, void* value) {
  if (option == LBER_OPT_MEMALLOC_FN_PTRS) {
    ks::ber::SetMemoryHooks(static_cast<LBERMemoryHooks*>(value));
    return 0;
  }
  if (option == LBER_OPT_DEBUG_LEVEL) return 0;
  if (!ber) return -1;
  switch (option) {
    case LBER_OPT_REMAINING_BYTES: {
      ber_len_t n = *static_cast<ber_len_t*>(value);
      size_t cap = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
      // Never widen an element past the data it holds.
      ber->ber_end = ber->ber_ptr + (n < cap ? n : cap);
      return 0;
    }
    case LBER_OPT_TOTAL_BYTES: {
      ber_len_t n = *static_cast<ber_len_t*>(value);
      ber->ber_end = ber->ber_buf + n;
      return 0;
    }
    case LBER_OPT_USE_DER_OPT:
    case LBER_OPT_TRANSLATE_STRINGS:
      if (value) {
        ber->ber_options = static_cast<char>(ber->ber_options | option);
      } else {
        ber->ber_options = static_cast<char>(ber->ber_options & ~option);
      }
      return 0;
    case LBER_OPT_BYTES_TO_WRITE:
      ber->ber_ptr = ber->ber_buf + *static_cast<ber_len_t*>(value);
      return 0;
    default:
      return -1;
  }
}

int ber_get_option(BerElement* ber, int option, void* value) {
  if (option == LBER_OPT_MEMALLOC_FN_PTRS) {
    ks::ber::GetMemoryHooks(static_cast<LBERMemoryHooks*>(value));
    return 0;
  }
  if (option == LBER_OPT_DEBUG_LEVEL) return 0;
  if (!ber || !value) return -1;
  switch (option) {
    case LBER_OPT_REMAINING_BYTES:
      *static_cast<ber_len_t*>(value) = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
      return 0;
    case LBER_OPT_TOTAL_BYTES:
      *static_cast<ber_len_t*>(value) = static_cast<ber_len_t>(ber->ber_end - ber->ber_buf);
      return 0;
    case LBER_OPT_USE_DER_OPT:
    case LBER_OPT_TRANSLATE_STRINGS:
      *static_cast<int*>(value) = (ber->ber_options & option) != 0;
      return 0;
    case LBER_OPT_BYTES_TO_WRITE:
      *static_cast<ber_len_t*>(value) = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
      return 0;
    default:
      return -1;
  }
}
