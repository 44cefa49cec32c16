// Basic Encoding Rules for the LDAP client library: the value record
// `berval`, the encoding element `BerElement`, the socket buffer `Sockbuf`
// that moves whole messages over a connection, and the primitive and
// format-driven encoders and decoders (`ber_printf`, `ber_scanf`).
//
// LDAP restricts BER to definite lengths and primitive strings; the decoder
// rejects the indefinite length form and any length that runs past the data
// actually present, and a socket buffer caps the size of an incoming message
// (see LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE).
//
// Tags are unsigned numbers whose significant bytes, most significant first,
// are the identifier octets (0x30 SEQUENCE, 0x63 [APPLICATION 3]
// constructed, 0x80 [0] primitive). LBER_ERROR (all ones) reports failure.
//
// Memory returned to callers comes from the BER-layer memory hooks
// (LBER_OPT_MEMALLOC_FN_PTRS), by default the C library allocator.
#ifndef LDAP_LBER_H
#define LDAP_LBER_H

#include <cstddef>
#include <cstdint>

typedef uint32_t ber_tag_t;
typedef uint32_t ber_len_t;
typedef int32_t ber_int_t;
typedef int32_t ber_slen_t;
typedef uint32_t ber_uint_t;

// Tag results.
#define LBER_ERROR ((ber_tag_t)0xffffffffU)
#define LBER_DEFAULT ((ber_tag_t)0xffffffffU)
#define LBER_END_OF_SEQORSET ((ber_tag_t)0xfffffffeU)

// Universal tags.
#define LBER_BOOLEAN ((ber_tag_t)0x01U)
#define LBER_INTEGER ((ber_tag_t)0x02U)
#define LBER_BITSTRING ((ber_tag_t)0x03U)
#define LBER_OCTETSTRING ((ber_tag_t)0x04U)
#define LBER_NULL ((ber_tag_t)0x05U)
#define LBER_ENUMERATED ((ber_tag_t)0x0aU)
#define LBER_SEQUENCE ((ber_tag_t)0x30U)
#define LBER_SET ((ber_tag_t)0x31U)

// Element options (the one-byte options word of an element).
#define LBER_OPT_USE_DER 0x04   // minimal length form for sequences and sets
#define LBER_OPT_TRANSLATE 0x08 // stored and reported only

// ber_set_option / ber_get_option option numbers.
#define LBER_OPT_REMAINING_BYTES 0x01
#define LBER_OPT_TOTAL_BYTES 0x02
#define LBER_OPT_USE_DER_OPT 0x04
#define LBER_OPT_TRANSLATE_STRINGS 0x08
#define LBER_OPT_BYTES_TO_WRITE 0x10
#define LBER_OPT_MEMALLOC_FN_PTRS 0x20
#define LBER_OPT_DEBUG_LEVEL 0x40

// ber_sockbuf_set_option / ber_sockbuf_get_option option numbers.
#define LBER_SOCKBUF_OPT_TO_FILE 0x001
#define LBER_SOCKBUF_OPT_TO_FILE_ONLY 0x002
#define LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE 0x004
#define LBER_SOCKBUF_OPT_NO_READ_AHEAD 0x008
#define LBER_SOCKBUF_OPT_DESC 0x010
#define LBER_SOCKBUF_OPT_COPYDESC 0x020
#define LBER_SOCKBUF_OPT_READ_FN 0x040
#define LBER_SOCKBUF_OPT_WRITE_FN 0x080

// A new socket buffer limits incoming messages to this many content bytes
// until the caller sets another maximum (or turns the limit off with a null
// value for LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE).
#define LBER_DEFAULT_MAX_INCOMING (64U * 1024U * 1024U)

// A counted value. Values made by the decoder carry one NUL byte after the
// counted bytes, so text values can be used as C strings.
struct berval {
  ber_len_t bv_len;
  char* bv_val;
};

struct BerElement;  // opaque
struct Sockbuf;     // opaque

// Read and write functions of a socket buffer (and of the I/O hooks):
// (descriptor, buffer, length) -> bytes moved, 0 or less on failure.
typedef int (*LDAP_IOF_READ_CALLBACK)(int fd, void* buf, int len);
typedef int (*LDAP_IOF_WRITE_CALLBACK)(int fd, const void* buf, int len);

// The four BER-layer memory hooks (LBER_OPT_MEMALLOC_FN_PTRS). A null slot
// means the C library function.
struct LBERMemoryHooks {
  void* (*lbermem_malloc)(size_t size);
  void* (*lbermem_calloc)(size_t count, size_t size);
  void* (*lbermem_realloc)(void* block, size_t size);
  void (*lbermem_free)(void* block);
};

// Allocation and release.
BerElement* ber_alloc_t(int options);
BerElement* ber_alloc();
BerElement* der_alloc();
void ber_free(BerElement* ber, int freebuf);
BerElement* ber_dup(BerElement* ber);
void ber_init_w_nullchar(BerElement* ber, int options);
void ber_reset(BerElement* ber, int was_writing);
void* ber_special_alloc(size_t size, BerElement** ppBer);
void ber_special_free(void* buf, BerElement* ber);
void ber_bvfree(berval* bv);
void ber_bvecfree(berval** bv);
berval* ber_bvdup(const berval* bv);
BerElement* ber_init(const berval* bv);
int ber_flatten(BerElement* ber, berval** bvPtr);

// Encoders: the number of bytes written, or -1. A tag of LBER_DEFAULT uses
// the universal tag of the type.
int ber_put_int(BerElement* ber, ber_int_t num, ber_tag_t tag);
int ber_put_enum(BerElement* ber, ber_int_t num, ber_tag_t tag);
int ber_put_boolean(BerElement* ber, ber_int_t boolval, ber_tag_t tag);
int ber_put_null(BerElement* ber, ber_tag_t tag);
int ber_put_ostring(BerElement* ber, const char* str, ber_len_t len, ber_tag_t tag);
int ber_put_string(BerElement* ber, const char* str, ber_tag_t tag);
int ber_put_bitstring(BerElement* ber, const char* str, ber_len_t bitlen, ber_tag_t tag);
int ber_start_seq(BerElement* ber, ber_tag_t tag);
int ber_start_set(BerElement* ber, ber_tag_t tag);
int ber_put_seq(BerElement* ber);
int ber_put_set(BerElement* ber);
int ber_printf(BerElement* ber, const char* fmt, ...);

// Decoders: the element's tag, or LBER_ERROR.
ber_tag_t ber_get_tag(BerElement* ber);
ber_tag_t ber_skip_tag(BerElement* ber, ber_len_t* len);
ber_tag_t ber_peek_tag(BerElement* ber, ber_len_t* len);
ber_tag_t ber_get_int(BerElement* ber, ber_int_t* num);
ber_tag_t ber_get_stringb(BerElement* ber, char* buf, ber_len_t* len);
ber_tag_t ber_get_stringa(BerElement* ber, char** buf);
ber_tag_t ber_get_stringal(BerElement* ber, berval** bv);
ber_tag_t ber_get_bitstringa(BerElement* ber, char** buf, ber_len_t* bitlen);
ber_tag_t ber_get_null(BerElement* ber);
ber_tag_t ber_get_boolean(BerElement* ber, ber_int_t* boolval);
ber_tag_t ber_first_element(BerElement* ber, ber_len_t* len, char** last);
ber_tag_t ber_next_element(BerElement* ber, ber_len_t* len, char* last);
ber_tag_t ber_scanf(BerElement* ber, const char* fmt, ...);
void ber_err_print(const char* text);

// Whole messages over a connection, and the byte-level element interface.
Sockbuf* ber_sockbuf_alloc();
void ber_sockbuf_free(Sockbuf* sb);
int ber_sockbuf_set_option(Sockbuf* sb, int option, void* value);
int ber_sockbuf_get_option(Sockbuf* sb, int option, void* value);
ber_tag_t ber_get_next(Sockbuf* sb, ber_len_t* len, BerElement* ber);
// Decodes one whole message from memory; see the implementation notes in
// ber_io.cpp for how a message split across calls is completed.
ber_tag_t ber_get_next_buffer(void* buffer, size_t buffer_size, ber_len_t* len,
                              BerElement* ber, ber_uint_t* bytes_used);
int ber_flush(Sockbuf* sb, BerElement* ber, int freeit);
ber_slen_t ber_read(BerElement* ber, char* buf, ber_len_t len);
ber_slen_t ber_write(BerElement* ber, const char* buf, ber_len_t len, int nosos);
int ber_set_option(BerElement* ber, int option, void* value);
int ber_get_option(BerElement* ber, int option, void* value);

#endif  // LDAP_LBER_H
