// Input of an administration CGI program: the urlencoded form posted on
// standard input (post_begin) or the query string (get_begin), split into
// variables that get_cgi_var answers.
//
// The text is split at '&'; empty pieces are skipped; in each piece the name
// runs up to the first '=' (a piece without '=' is a name with an empty
// value); '+' stands for a blank and %XX for the byte XX in names and values.
// Malformed input (a '%' not followed by two hexadecimal digits, an encoded
// NUL byte, more than kMaxCgiInput bytes) is refused as a whole: the
// begin functions then answer -1 and no variable is set.
#ifndef PLATFORM_ADMINUTIL_CGI_H
#define PLATFORM_ADMINUTIL_CGI_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// First call of every CGI program; 0.
int ADMUTIL_Init(void);

// Reads CONTENT_LENGTH bytes of a form of type
// application/x-www-form-urlencoded (CONTENT_TYPE may also be unset) from in
// and splits it. 0, or -1 when the length is missing, not a number, too
// large or not all there, the type is another one, or the text is malformed.
int post_begin(std::FILE* in);

// Splits a query string (QUERY_STRING); 0, or -1 when it is null or malformed.
int get_begin(const char* query);

// The variables as a null-terminated list of "name=value" texts (decoded),
// owned by the library.
char** get_input_ptr(void);

// The value of the first variable of that name, owned by the library; an
// empty value counts as absent. When it is absent and text1 or text2 is
// given, the error report (rpt_err, incorrect usage) shows them and the
// program ends; otherwise the answer is null.
char* get_cgi_var(const char* name, const char* text1, const char* text2);

namespace ks::adminutil {

inline constexpr std::size_t kMaxCgiInput = 1 << 20;

using FormVariables = std::vector<std::pair<std::string, std::string>>;

// Splits urlencoded text; false (with the reason) on malformed input.
bool SplitFormInput(std::string_view text, FormVariables* out, std::string* error);

// Forgets the variables (for a program that reads a second input, and tests).
void ResetCgiInput();

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_CGI_H
