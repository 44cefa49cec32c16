// Who called an administration CGI program. The administration server
// writes a credential block on a pipe whose descriptor number stands in the
// environment variable PASSWORD_PIPE:
//
//   "User: " name "\n" "Password: " password "\n" "Authorization: " header "\n"
//   "UserDN: " DN "\n" NUL
//
// with "KS-value-is-null" in place of a missing value. The block is read
// once, up to its NUL byte (the program also holds the pipe's write end, so
// end of file may never come; the read gives up after a time-out), and kept
// for the program's lifetime; the texts the ADM_Get* functions hand out
// belong to the library and must not be freed. Secrets are zero-filled when
// the block is forgotten or the program ends.
#ifndef PLATFORM_ADMINUTIL_IDENTITY_H
#define PLATFORM_ADMINUTIL_IDENTITY_H

#include <optional>
#include <string>
#include <string_view>

// Each: 0 on success, *out the value or null when the block says it is
// missing; -1 on failure with *error set (codes below) and *out null.
int ADM_GetUserDNString(int* error, char** dn);
int ADM_GetCurrentUsername(int* error, char** uid);
int ADM_GetCurrentPassword(int* error, char** password);

// The local superuser: the user name of the first line ("user:encoded
// password") of the file "admpw" in the configuration directory configdir,
// or with configdir null in $ADMSERV_ROOT, else in
// $HALCYTE_ROOT/vevad-izav/config. A new copy (free()), or null with
// *error set (ADM_ERR_*).
char* admGetLocalAdmin(const char* configdir, int* error);

inline constexpr int ADM_ERR_NO_PIPE = 1;        // PASSWORD_PIPE unset or not a descriptor number
inline constexpr int ADM_ERR_READ = 2;           // reading the pipe failed
inline constexpr int ADM_ERR_EMPTY = 3;          // the pipe ended before any byte
inline constexpr int ADM_ERR_NO_TERMINATOR = 4;  // the pipe ended before the NUL byte
inline constexpr int ADM_ERR_TIMEOUT = 5;        // no NUL byte in time
inline constexpr int ADM_ERR_TOO_LARGE = 6;      // larger than kMaxCredentialBlock
inline constexpr int ADM_ERR_MALFORMED = 7;      // not a credential block
inline constexpr int ADM_ERR_NO_ADMPW = 8;       // admpw not found or unreadable
inline constexpr int ADM_ERR_ADMPW_FORMAT = 9;   // admpw's first line has no ':'

namespace ks::adminutil {

inline constexpr std::size_t kMaxCredentialBlock = 65536;

struct Credentials {
  std::optional<std::string> user, password, authorization, user_dn;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();  // zero-fills the secrets
  void Clear();
};

// Parses a block (without its NUL byte); 0 or an ADM_ERR_* code.
int ParseCredentialBlock(std::string_view block, Credentials* out);

// Reads a block from fd up to its NUL byte, waiting at most timeout_ms for
// each piece; 0 or an ADM_ERR_* code.
int ReadCredentialBlock(int fd, int timeout_ms, Credentials* out);

// The time-out of the program's own read (default 30 seconds).
void SetCredentialTimeout(int timeout_ms);

// Forgets the block read from the pipe (zero-filled); the next ADM_Get*
// call reads the pipe again.
void ForgetCredentials();

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_IDENTITY_H
