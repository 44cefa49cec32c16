// LDIF lines of the gateway (RFC 2849): logical lines of a text in memory,
// type and value of a line (base64 values decoded), and the line(s) for a
// type and value (plain or base64, folded).
//
// Unlike the setup library's LDIF reader (setup/ldif.h, whole entries of a
// file into a name/value store that merges values differing only in case),
// these work line by line in place and keep every value byte for byte, so a
// file can be rewritten line by line without changing what it holds.
//
// Character classes are those of the C locale, whatever the process locale.
#ifndef GATEWAY_PELK_LDIF_H
#define GATEWAY_PELK_LDIF_H

#include <cstddef>

// The next logical line of the LDIF text at *next, or null at the end of
// the entry (a blank line, the end of the text, or only comments left).
// The text is changed in place: the line is NUL-terminated, a folding line
// end and the blank after it become 0x01 bytes, and *next moves past the
// line (null at the end of the text). Lines may end in LF or CR LF.
char* pelk_ldif_getline(char** next);

// Splits a logical line in place: *type and *value point into line, *vlen
// is the value's length (a base64 value is decoded, NUL-terminated after
// its bytes). 0, or -1 for a line without ':' or with bad base64.
int pelk_ldif_parse_line(char* line, char** type, char** value, int* vlen);

// Decodes NUL-terminated base64 (RFC 4648 alphabet, '=' padding) into dst,
// which may equal src and needs room for 3 bytes per 4 characters. The
// number of bytes, or -1 when a group of four holds a character outside
// the alphabet, padding in its first two places, or the text ends inside a
// group. Decoding ends after a padded group.
int pelk_ldif_base64_decode(const char* src, unsigned char* dst);

// Encodes len bytes into dst and NUL-terminates it; the number of
// characters written. With column >= 0 the text is folded: before a
// character, once column has reached 77, "\n " is written and column
// becomes 2. dst needs room for pelk_ldif_base64_size(len, column) bytes.
int pelk_ldif_base64_encode(const unsigned char* src, char* dst, int len, int column);
std::size_t pelk_ldif_base64_size(int len, int column);

// Writes the LDIF line(s) for type and value (no NUL) at *out and moves
// *out past them. *out needs room for pelk_ldif_line_size(type, value,
// vlen) bytes. A value is written in base64 when it is not safe as plain
// text: it begins with a blank or ':', ends with a blank, or holds a byte
// that is not a printable ASCII character or a tab.
void pelk_ldif_put_type_and_value(char** out, const char* type, const char* value, int vlen);
std::size_t pelk_ldif_line_size(const char* type, const char* value, int vlen);

// The LDIF line(s) as a new NUL-terminated text (free()); null when memory
// runs out.
char* pelk_ldif_type_and_value(const char* type, const char* value, int vlen);

#endif  // GATEWAY_PELK_LDIF_H
