// Conversion of texts between the host's character set and UTF-8. The
// setup library keeps texts in UTF-8 toward the directory and in the host's
// character set toward files and users.
//
// The host's character set is named from its locale for character
// classification (LC_ALL / LC_CTYPE / LANG, as setlocale reads them) through
// a built-in table; a locale whose codeset is UTF-8 ("en_US.UTF-8",
// "C.utf8") names "UTF-8".
//
// The converter framework (i18n/converters) is started once per process, on
// the first conversion that needs it, with the three compiled-in converter
// sets registered; it is never stopped here. A text of ASCII bytes only is
// copied without the framework (every character set of the table is
// ASCII-compatible). Characters the target cannot hold become the
// converter's replacement ("?"), which is not a failure.
//
// Results are new texts allocated with malloc; the caller frees them with
// free() (after zeroing them when they may hold a secret).
#pragma once

// The host locale's name for character classification, as set from the
// environment; when the host does not have that locale, the name the
// environment gives (the first non-empty of LC_ALL, LC_CTYPE, LANG); "C"
// when none is set. The process's own locale is left as it was.
char* GetNormalizedLocaleName();

// The character-set name for a locale: "UTF-8" for a UTF-8 codeset, else
// the table's entry for the name, else for the part before its first "_"
// (so "de_CH" finds "de"), else "ISO_8859-1:1987". Case is ignored.
char* GetCharsetFromLocale(const char* locale);

// The text converted from the host character set to UTF-8 / from UTF-8 to
// the host character set. Null for null, and null when the text cannot be
// converted (malformed input, no converter, framework not started): never
// a widened or truncated text.
char* localToUTF8(const char* text);
char* UTF8ToLocal(const char* text);

// 1 when no byte of the text is 0x80 or above (also for null), else 0.
int isAsciiBuffer(const char* text);

// Test seam: the function asked for the host locale's name instead of
// setlocale (null restores setlocale). Its answer is used as it stands.
using LocaleQuery = const char* (*)();
void SetLocaleQuery(LocaleQuery query);

// Whether the converter framework has been started by this library.
bool ConverterFrameworkStarted();
