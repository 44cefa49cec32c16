// The server's session-ID cache: two files of fixed-size slots shared by a
// server and the workers it forks after configuring it.
//
// The session file holds 128-byte slots addressed by a hash of the client
// address and the session ID; the certificate file holds 4096-byte slots for
// the client certificates of SSL 3.0 sessions. Both are created exclusively
// (mode 0600, close-on-exec, never through a symbolic link) in a private
// directory and unlinked at once, so they vanish with the last process that
// holds them and no program the server executes inherits them.
//
// Secrets on disk: an SSL 2.0 master key is stored masked with a keystream
// derived from a random key made at configuration and kept only in memory
// (forked workers inherit it); SSL 3.0 master secrets are stored as wrapped
// by the token. Token key references are never written as pointers: a slot
// names the storing process and an entry of that process's own table, so
// another process misses such a session and runs a full handshake.
//
// Failures of look-up and store never fail a handshake; they are reported
// to the system log at the alert level.
#ifndef SECURITY_LIB_SSL_SSL_SIDCACHE_H
#define SECURITY_LIB_SSL_SSL_SIDCACHE_H

#include <cstddef>
#include <cstdint>

#include "platform/runtime/types.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int SID_CACHE_ENTRY_SIZE = 128;
inline constexpr unsigned int SID_CERT_ENTRY_SIZE = 4096;
inline constexpr unsigned int SID_CERT_MAX_LENGTH = 4060;
inline constexpr unsigned int SID_DEFAULT_ENTRIES = 10000;
inline constexpr unsigned int SID_MIN_CERT_ENTRIES = 125;

// Configures the cache: 0, or -1 with the error set. `maxCacheEntries` is
// the number of session slots (0: 10000); the time-outs are in seconds (0:
// keep the current one; SSL 2.0 clamped to 5-100, SSL 3.0 to 5-86400).
// `directory` names the cache directory, which must be a real directory
// owned by the effective user and not writable by group or others; a
// missing one is made with mode 0700 (its parent must exist). A null
// directory fails (-8187). The files are made once per process; a later
// call only changes the time-outs. On success the server-side procedures
// (ssl_sid_lookup, ssl_sid_cache, ssl_sid_uncache) are this cache's.
int SSL_ConfigServerSessionIDCache(int maxCacheEntries, PRUint32 timeout, PRUint32 ssl3_timeout, const char* directory);
// The same, for a server that forks workers after configuring.
int SSL_ConfigMPServerSIDCache(int maxCacheEntries, PRUint32 timeout, PRUint32 ssl3_timeout, const char* directory);

// The installed procedures.
// A new session (one reference, cached = 2) for the client address and
// session ID, or null.
SSLSessionID* ssl_ServerLookupSID(uint32_t addr, const unsigned char* sessionID, unsigned int sessionIDLen);
// Stores a session never cached or invalid (SSL 3.0 only with an ID).
void ssl_ServerCacheSID(SSLSessionID* sid);
// Empties the session's slot when it still holds it; cached = 3.
void ssl_ServerUncacheSID(SSLSessionID* sid);

// The current geometry, for start-up messages and tests.
unsigned int ssl_ServerSIDCacheEntries();
unsigned int ssl_ServerSIDCertEntries();

// Tests only: closes both files, forgets the key table and the cache key,
// uninstalls the procedures and restores the defaults, so the next
// configuration starts afresh.
void ssl_ResetServerSIDCacheForTesting();

#endif  // SECURITY_LIB_SSL_SSL_SIDCACHE_H
