// The sentence an administrator reads for a security-library or SSL error
// code (the per-thread codes of the security library from -8192 and of the
// SSL engine from -12288), for the messages of the administration programs.
#ifndef LIB_LIBADMSSLUTIL_ERROR_TEXTS_H
#define LIB_LIBADMSSLUTIL_ERROR_TEXTS_H

#include <cstdint>
#include <cstdio>
#include <span>

// The text of `errNum`, or null when the code has no text (-12283, -12278,
// -12275, -8087, anything outside the two ranges). The text is a constant
// of the table: the caller neither changes nor frees it. The first call
// checks the table's order once (under a once-flag, so any thread may call
// first) and reports a misordered row on standard error.
const char* SSL_Strerror(int32_t errNum);

namespace ks::admsslutil {

// One row of the table.
struct ErrorText {
  int32_t code;      // the error code
  const char* text;  // its sentence (a constant)
};

// The table SSL_Strerror searches: 200 rows, codes strictly ascending.
std::span<const ErrorText> ErrorTextTable();

// The order check over `table`: for every row whose code is not greater
// than the row before it, writes "sequence error in error strings at item
// <index>" with the two rows to `out`. Returns the number of such rows.
int CheckErrorTextOrder(std::span<const ErrorText> table, std::FILE* out);

// The binary search over `table` (ascending codes): the text of `code`, or
// null.
const char* FindErrorText(std::span<const ErrorText> table, int32_t code);

}  // namespace ks::admsslutil

#endif  // LIB_LIBADMSSLUTIL_ERROR_TEXTS_H
