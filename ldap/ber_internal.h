// The inside of the BER layer: the element and socket-buffer records and the
// BER-layer allocator. Shared by the BER code and the LDAP session layer; not
// for callers of the library.
#ifndef LDAP_BER_INTERNAL_H
#define LDAP_BER_INTERNAL_H

#include <cstdarg>
#include <cstddef>

#include "ldap/lber.h"

// One open sequence or set while encoding.
struct SeqOrSet {
  ber_len_t sos_clen;   // content length so far
  ber_tag_t sos_tag;
  char* sos_first;      // where the element starts (its identifier)
  char* sos_ptr;        // current write position inside it
  SeqOrSet* sos_next;   // enclosing record
};

constexpr int kBerInlineSos = 8;
constexpr size_t kBerInlineBuf = 1024;
constexpr int kBerFlagInlineBuf = 0x1;
// The element and its buffer lie in a message slab (ber_slab): ber_free
// gives the element's place back to the slab instead of to the heap.
constexpr int kBerFlagInSlab = 0x2;

namespace ks::ber {
struct MessageSlab;
}

struct BerElement {
  char* ber_buf;        // first byte of the encoding
  char* ber_ptr;        // next byte to read, or next top-level byte to write
  char* ber_end;        // end of valid data (reading) or of the buffer (writing)
  SeqOrSet* ber_sos;    // innermost open sequence or set
  ber_tag_t ber_tag;    // pending tag / tag of a message being received
  ber_len_t ber_len;    // content length of a message being received
  int ber_usertag;      // set by the 't' format letter for one element
  char ber_options;
  char* ber_rwptr;      // flush position; fill position while receiving
  int ber_flags;
  int ber_sos_depth;
  SeqOrSet ber_sos_stack[kBerInlineSos];
  // Receiving: the identifier and length bytes of a message whose header
  // has not been read completely yet, so that a header split across reads
  // is completed by the next call instead of being lost.
  unsigned char ber_hdr[12];
  int ber_hdr_len;
  size_t ber_cap;       // allocated size of a body buffer being filled
  ks::ber::MessageSlab* ber_slab;  // the slab holding the element (kBerFlagInSlab)
  char ber_inline[kBerInlineBuf];
};

constexpr size_t kSockbufReadAhead = 65536;

struct Sockbuf {
  int sb_sd;
  char* sb_buf;         // read-ahead area
  char* sb_ptr;
  char* sb_end;
  int sb_flags;
  int sb_naddr;         // connectionless mode: never set by this library
  void* sb_addrs;
  int sb_options;       // LBER_SOCKBUF_OPT_* bits
  int sb_copyfd;
  ber_len_t sb_max_incoming;
  LDAP_IOF_READ_CALLBACK sb_read_fn;
  LDAP_IOF_WRITE_CALLBACK sb_write_fn;
};

// BER-layer allocator (through the hooks of LBER_OPT_MEMALLOC_FN_PTRS).
void* kslberi_malloc(size_t size);
void* kslberi_calloc(size_t count, size_t size);
void* kslberi_realloc(void* block, size_t size);
void kslberi_free(void* block);
char* kslberi_strndup(const char* s, size_t n);

namespace ks::ber {

// The allocator a decoder takes the blocks it hands out from: the BER-layer
// hooks for ber_scanf and the ber_get_ readers, the session-layer hooks for
// what the LDAP session layer hands to its callers (so that each block is
// freed by the family that made it).
struct Allocator {
  void* (*malloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
};
extern const Allocator kBerAllocator;

// ber_scanf with the blocks of the letters a, O, o, B, v and V (texts,
// values, value records and arrays) taken from `alloc`.
ber_tag_t VScanf(const Allocator& alloc, BerElement* ber, const char* fmt, va_list ap);

// Ensures room for `need` more bytes at `at` (a position inside the element's
// buffer); moves every position with the buffer. Returns the new position of
// `at`, or null on memory exhaustion.
char* Reserve(BerElement* ber, char* at, size_t need);

// Received messages are packed into slabs: blocks of the BER-layer hooks
// that hold many messages (each the state fields of its element followed
// by its body), handed out by moving a free pointer, and given back to the
// heap when the last message in them is freed. A search of many entries
// then costs a few heap blocks instead of three per entry, and the cost per
// entry does not depend on how the heap was left by other threads.
// A connection keeps the slab it is filling (one reference of its own).
//
// TakeMessage moves the complete message received in `rx` (ber_get_next
// returned its tag) into the connection's slab *current, starting a new
// slab when it is full, and returns the new element (kBerFlagInSlab, read
// position at the start of the body); `rx` is left ready to receive the
// next message and keeps its body buffer for it. Null when the body is too
// large for a slab (the caller then hands `rx` itself on) or on memory
// exhaustion (`rx` unchanged).
BerElement* TakeMessage(BerElement* rx, MessageSlab** current);
// Drops one reference to a slab (a freed element, or the connection's own
// reference); the last one frees it. Safe from any thread. Null is ignored.
void ReleaseSlab(MessageSlab* slab);
// Whether p points into the slab.
bool InSlab(const MessageSlab* slab, const char* p);

// Number of identifier bytes of a tag.
int TagLength(ber_tag_t tag);

}  // namespace ks::ber

#endif  // LDAP_BER_INTERNAL_H
