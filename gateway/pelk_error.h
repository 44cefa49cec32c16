// Gateway error reporting.
//
// pelk_error chooses a message of the string database for a gateway error
// code, adds an optional detail and the explanation of an LDAP result code,
// and writes it inline (flag 8) or as a page whose script writes the error
// into the gateway's frame set, or into its own window when it has no frame
// set. Flag 1 ends the program afterwards (exit status 0); flag 2 reports
// nothing and returns.
#ifndef GATEWAY_PELK_ERROR_H
#define GATEWAY_PELK_ERROR_H

constexpr int PELK_EXIT = 1;
constexpr int PELK_SILENT = 2;
constexpr int PELK_INLINE = 8;

// Gateway error codes raised by the lowest layers.
constexpr int PELK_ERR_METHOD = 1;
constexpr int PELK_ERR_POSTDATA = 2;
constexpr int PELK_ERR_NOMEMORY = 3;
constexpr int PELK_ERR_CONFIG = 6;
constexpr int PELK_ERR_TOOMANYWORDS = 34;
constexpr int PELK_ERR_DBSWITCH = 42;

// extra (or null) is a detail placed in brackets; ldaprc is an LDAP result
// code or 0.
void pelk_error(int code, const char* extra, int flags, int ldaprc);
// The message of a gateway error code (never null).
const char* pelk_errmsg(int code);
// The message number of a gateway error code.
int pelk_errmsg_number(int code);
// The explanation of an LDAP result code (never null; may be empty).
const char* pelk_ldap_result_text(int ldaprc);
// Message number n of the gateway ("pelk") in the client's language.
const char* pelk_msg(int n);
// A message used as a format: each "%s" or "%d" takes the next argument,
// "%%" is a percent sign; anything else is copied. New text.
char* pelk_msgfmt(int n, const char* a1 = nullptr, const char* a2 = nullptr);

// Ends the program (exit status 0 in a program; tests intercept it).
[[noreturn]] void pelk_exit();

#endif  // GATEWAY_PELK_ERROR_H
