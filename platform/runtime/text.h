// C-string helpers. All accept null pointers: a null string has length 0,
// sorts before every non-null string, and is never found in or searched for.
// Case-insensitive comparisons fold ASCII letters only, whatever the locale.
#pragma once

#include "platform/runtime/types.h"

PRUint32 PL_strlen(const char* str);
PRUint32 PL_strnlen(const char* str, PRUint32 max);

PRIntn PL_strcmp(const char* a, const char* b);
PRIntn PL_strncmp(const char* a, const char* b, PRUint32 max);
PRIntn PL_strcasecmp(const char* a, const char* b);
PRIntn PL_strncasecmp(const char* a, const char* b, PRUint32 max);

// Copies src with its NUL into dest (null src: dest unchanged); returns dest,
// or null when dest is null.
char* PL_strcpy(char* dest, const char* src);
// strncpy(3) semantics: no terminator when src fills max.
char* PL_strncpy(char* dest, const char* src, PRUint32 max);
// Copies at most max - 1 characters and always terminates (max > 0).
char* PL_strncpyz(char* dest, const char* src, PRUint32 max);
char* PL_strcat(char* dest, const char* src);
// Appends at most max characters of src and a NUL.
char* PL_strncat(char* dest, const char* src, PRUint32 max);

// Heap copies, freed with PR_Free or PL_strfree; a null src copies "".
// Null (PR_OUT_OF_MEMORY_ERROR) when memory runs out.
char* PL_strdup(const char* src);
char* PL_strndup(const char* src, PRUint32 max);
void PL_strfree(char* str);

char* PL_strchr(const char* str, char c);
char* PL_strrchr(const char* str, char c);
char* PL_strstr(const char* big, const char* little);
char* PL_strrstr(const char* big, const char* little);
char* PL_strcasestr(const char* big, const char* little);
// Re-entrant tokenizer as strtok_r(3).
char* PL_strtok_r(char* str, const char* delims, char** lasts);
