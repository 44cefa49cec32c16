// The gateway's authentication cookie database: after a successful login a
// program stores a random cookie with the user's DN, an expiry time and the
// password; later requests present the cookie and get the password back to
// bind with.
//
// File "../authck/cookies" (from the program's directory), mode 0600, text
// lines:
//   lastpurge: <seconds since 1970, left-aligned in 20 characters>\n
//   <key>:<expiry>:<password field>:<DN>\n      one per record
// key          40 lower-case hexadecimal digits: SHA-1 of "pelk-cookie-id:"
//              followed by the cookie's random string.
// expiry       seconds since 1970 after which the record is invalid.
// password     hexadecimal of IV (8 bytes), ciphertext and tag (20 bytes):
//              the password, padded to whole blocks (PKCS #5), encrypted
//              with triple DES in CBC mode under a random IV; the 24-byte
//              key is HMAC-SHA-1(random string, "pelk-cookie-key-1")
//              followed by the first 4 bytes of HMAC-SHA-1(random string,
//              "pelk-cookie-key-2"); the tag is HMAC-SHA-1 over IV and
//              ciphertext keyed with HMAC-SHA-1(random string,
//              "pelk-cookie-mac").
// DN           as given, to the end of the line.
// Records of the earlier plain form (the 32-digit random string as key, the
// password percent-escaped) are still read. A deleted record keeps its
// place with its expiry written as '0's and its password field as 'x's
// until the next purge. The file alone thus gives neither a usable cookie
// nor a password.
//
// The cookie sent to the browser: "tgnmvonrmx=" random string ":" DN
// URL-escaped; the random string is 32 lower-case hexadecimal digits made
// from 16 random bytes.
//
// Every operation works between pelk_opencookiedb and pelk_closecookiedb
// under an exclusive open-file-description lock on the whole file; a lock
// not had within 10 seconds is a failure to open (status 30). The first
// line keeps its length and records only disappear, so a purge rewrites the
// file in place through the locked descriptor.
#ifndef GATEWAY_PELK_COOKIE_H
#define GATEWAY_PELK_COOKIE_H

#include <cstdio>

// Status codes (gateway error codes).
constexpr int PELK_CK_NOTFOUND = 25;   // no record for the cookie, or another DN
constexpr int PELK_CK_MALFORMED = 26;  // the record is malformed
constexpr int PELK_CK_EXPIRED = 27;    // the record has expired (or was deleted)
constexpr int PELK_CK_NORANDOM = 28;   // no random bytes for a new cookie
constexpr int PELK_CK_NODN = 29;       // no DN given
constexpr int PELK_CK_NOOPEN = 30;     // the database cannot be opened or locked
constexpr int PELK_CK_NOWRITE = 31;    // the record cannot be written

// Where the database lies, relative to the program's directory.
inline constexpr const char* PELK_COOKIE_DB = "../authck/cookies";

// New 32-digit random string (free()), or null when the generator fails.
char* pelk_mkrndstr();
// Opens (creating it mode 0600) and locks the database; null on failure.
std::FILE* pelk_opencookiedb();
// Releases the lock and closes.
void pelk_closecookiedb(std::FILE* db);
// 0 and a new copy of the password (free() after wiping it; null for the
// logged-out value "[unauthenticated]"), or a status code. The modify
// program (7) has 300 seconds' grace after the expiry.
int pelk_ckdn2passwd(const char* cookie, const char* dn, char** password);
// Appends a record expiring lifetime seconds from now; purges when the
// last purge is more than 600 seconds old. 0, 30 or 31 (also for a DN or
// password that cannot be stored).
int pelk_storecookie(const char* cookie, const char* dn, const char* password, int lifetime);
// Deletes the records of "tgnmvonrmx=<random>:<escaped DN>" and purges the
// DN's records: 0, 25 when none matched, -1 for a malformed value or
// database.
int pelk_delcookie(char* cookieHeaderValue);
// The time of the last purge from the first line, 0 when absent.
unsigned long pelk_getlastpurged(std::FILE* db);
// Removes expired records and, with dn, every record of dn: the number
// removed, or -1 (the database cannot be opened, or a malformed line, which
// is kept with every line after it).
int pelk_purgedatabase(const char* dn);
// Lists the database on the gateway's output, passwords masked.
void pelk_traverse_db();
// Stores a new record and answers the header line (free()) "Set-cookie:
// tgnmvonrmx=<random>:<escaped DN>; path=/", or null with *error set.
char* pelk_mkcookie(const char* dn, const char* password, int lifetime, int* error);
// The current time in GMT as "%A, %d-%b-%y %T GMT" (free()).
char* pelk_t2gmts();

#endif  // GATEWAY_PELK_COOKIE_H
