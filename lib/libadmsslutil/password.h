// Token PINs for the administration programs' SSL start-up: the password
// callback the PKCS #11 layer asks when a token needs a login, the prompt
// under it, and two password-quality checks.
//
// Where a PIN comes from, in order:
//   1. the PIN file named by the "pinFile:" line of "custom.conf" (set with
//      SetPinCustomFile), on the first request for a token;
//   2. a watchdog process, when both "WD_PIPE_FD" and "WD_PIPE_OUT" hold
//      inherited descriptor numbers: the request "GETPWD \"<prompt>\"\n" goes
//      out on WD_PIPE_OUT, one reply line of at most 199 characters comes
//      back on WD_PIPE_FD;
//   3. otherwise standard input, without echo when it is a terminal.
//
// Secrets: every buffer that held a PIN is zeroed before it is released and
// no PIN is ever written anywhere but to the token. A PIN file that other
// users may read or write is not used (one warning naming the file).
//
// The custom file name and the remembered token are process-wide and meant
// for the single start-up thread: nothing here takes a lock.
#ifndef LIB_LIBADMSSLUTIL_PASSWORD_H
#define LIB_LIBADMSSLUTIL_PASSWORD_H

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/types.h"
#include "security/lib/pkcs11/client.h"

// Asks for a password: from the watchdog when both variables are set, else
// one line of `in` (at most 199 characters; on a terminal the prompt goes to
// `out` and echo is off while the line is typed). A null prompt is
// "Password: ". Returns a new text from PORT_Alloc (the caller zeroes and
// frees it), empty when nothing could be read; never null.
char* SEC_GetPassword(std::FILE* in, std::FILE* out, const char* prompt);

// The PK11PasswordFunc of the administration programs: the token's PIN from
// the PIN file on the first request for a token, else the answer to
// "Please enter password for token (<name>) ". The result is a new text from
// PORT_Alloc that the PKCS #11 layer zeroes and frees. Null (the layer's
// "give up") only when the prompt met end of input or the watchdog could not
// be reached or closed its pipe, so that a login ends instead of asking an
// answerless source for ever. `retry` and `arg` are not used.
char* getPassword_cb(PK11SlotInfo* slot, PRBool retry, void* arg);

// 1 when `password` has at least 8 characters and at least one that is not
// an ASCII letter, else 0 (also for null).
int SEC_CheckPassword(const char* password);
// 1 for any non-null password, else 0.
int SEC_BlindCheckPassword(const char* password);

// Only when `fd` is a terminal: clear (echoOff) or set (echoOn) its local
// echo, disable the line-kill character, and apply the attributes after
// discarding pending input (TCSAFLUSH).
void echoOff(int fd);
void echoOn(int fd);

namespace ks::admsslutil {

// Sets the path of "custom.conf" that getPassword_cb reads the PIN file's
// name from; null or "" forgets it. Set once by the SSL start-up before the
// callback is installed.
void SetPinCustomFile(const char* path);

// Forgets the remembered token (the one the callback last answered for), so
// that the next request for any token reads the PIN file again.
void ResetRememberedToken();

// The line readers of the two files, over a whole text (for tests and
// fuzzing; the callback feeds them from the files in chunks). Lines end at
// "\n"; a line longer than 1023 characters keeps its first 1023 and the
// rest is dropped.
//
// The value of the last line beginning "pinFile:", leading blanks skipped,
// trailing blanks and line ends cut; false when no line gives one.
bool FindPinFilePath(std::string_view customConf, std::string* path);
// The PIN of `token` in a PIN file: the last line that is the token name,
// at once ":", then the PIN (leading blanks skipped, trailing blanks and
// line ends cut). Calls `use` with the PIN (a view of a buffer that is
// zeroed when `use` returns) and returns true; false when no line matches.
bool FindTokenPin(std::string_view pinFile, std::string_view token, const std::function<void(std::string_view)>& use);

}  // namespace ks::admsslutil

#endif  // LIB_LIBADMSSLUTIL_PASSWORD_H
