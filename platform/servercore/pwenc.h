// One-way password encoding for the local password files.
//
// pw_enc makes a salted SHA-512 crypt hash ("$6$" followed by a random
// 16-character salt); pw_cmp accepts every scheme the system's crypt knows
// ("$6$", "$5$", "$1$", ...), so hashes made elsewhere (for example by
// "openssl passwd -6" or "-1") keep working. Both are thread-safe.
#ifndef PLATFORM_SERVERCORE_PWENC_H
#define PLATFORM_SERVERCORE_PWENC_H

// A new text with the encoded password (release with free), or null when
// no random salt or no hash could be made.
char* pw_enc(const char* clear);
// 0 when clear matches encoded, non-zero otherwise (also for a malformed or
// unknown encoding).
int pw_cmp(const char* clear, const char* encoded);

#endif
