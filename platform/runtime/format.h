// printf-style formatting into bounded buffers and heap strings.
//
// The conversions are those of C (flags - + space # 0, width and precision
// with *, lengths hh h l ll L q j z t, conversions d i u o x X c s p e E f F
// g G a A %), with 64-bit integers through ll (or q). Output never depends
// on the process's locale (the decimal point is always '.'). A null string
// argument prints "(null)" and a null pointer "(nil)". %n is not supported:
// its argument is consumed and nothing is written through it, so a format
// can never store into memory. An unknown conversion is copied as it stands.
#pragma once

#include <cstdarg>

#include "platform/runtime/types.h"

// Writes at most outlen - 1 characters and always terminates (outlen > 0).
// Returns the number of characters stored, without the NUL.
PRUint32 PR_snprintf(char* out, PRUint32 outlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
PRUint32 PR_vsnprintf(char* out, PRUint32 outlen, const char* fmt, va_list ap);

// A new heap string (free with PR_Free or PR_smprintf_free); null when out
// of memory.
char* PR_smprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* PR_vsmprintf(const char* fmt, va_list ap);
void PR_smprintf_free(char* mem);

// Appends to a heap string (null starts a new one) and returns the possibly
// moved string. When memory runs out, last is freed and null returned, so
// the usual "s = PR_sprintf_append(s, ...)" never leaks.
char* PR_sprintf_append(char* last, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* PR_vsprintf_append(char* last, const char* fmt, va_list ap);
