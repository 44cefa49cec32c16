// SSL 2.0 handshake messages read from a record. Each parser checks every
// length against the record before it points into it, and the field
// bounds the protocol sets (challenges and connection IDs of 16-32 bytes,
// key arguments of the kind's IV length, cipher lists of whole entries).
// The views point into the record. A refusal sets the bad-data error of the
// reading side: -12282 on a server, -12281 on a client.
#ifndef SECURITY_LIB_SSL_SSL2_MESSAGES_H
#define SECURITY_LIB_SSL_SSL2_MESSAGES_H

#include <cstdint>

#include "security/lib/util/types.h"

// Message types.
enum : int {
  SSL_MT_ERROR = 0,
  SSL_MT_CLIENT_HELLO = 1,
  SSL_MT_CLIENT_MASTER_KEY = 2,
  SSL_MT_CLIENT_FINISHED = 3,
  SSL_MT_SERVER_HELLO = 4,
  SSL_MT_SERVER_VERIFY = 5,
  SSL_MT_SERVER_FINISHED = 6,
  SSL_MT_REQUEST_CERTIFICATE = 7,
  SSL_MT_CLIENT_CERTIFICATE = 8,
};
inline constexpr unsigned int SSL2_CHALLENGE_MIN = 16;
inline constexpr unsigned int SSL2_CHALLENGE_MAX = 32;
inline constexpr unsigned int SSL2_CONNECTION_ID_MIN = 16;
inline constexpr unsigned int SSL2_CONNECTION_ID_MAX = 32;

struct ssl2Span {
  const unsigned char* data;
  unsigned int len;
};

struct ssl2ClientHello {
  unsigned int version;  // as sent
  ssl2Span cipherSpecs;  // whole 3-byte entries
  ssl2Span sessionID;    // 0 or 16 bytes
  ssl2Span challenge;    // 16-32 bytes
};
// Type 1: a 9-byte head and parts adding up to the record exactly.
bool ssl2_ParseClientHello(const unsigned char* msg, unsigned int len, ssl2ClientHello* out);

struct ssl2ServerHello {
  bool sessionIDHit;
  int certType;
  unsigned int version;
  ssl2Span certificate;
  ssl2Span cipherSpecs;   // whole 3-byte entries
  ssl2Span connectionID;  // 16-32 bytes
};
// Type 4: an 11-byte head and parts within the record.
bool ssl2_ParseServerHello(const unsigned char* msg, unsigned int len, ssl2ServerHello* out);

struct ssl2ClientMasterKey {
  int kind;              // implemented kind (1-4, 6, 7)
  int keyBits;           // from the kind entry, at most 512
  ssl2Span clearKey;     // the kind's clear length (11 for export kinds, else 0)
  ssl2Span encryptedKey;
  ssl2Span keyArg;       // the kind's IV length
};
// Type 2: a 10-byte head and parts within the record.
bool ssl2_ParseClientMasterKey(const unsigned char* msg, unsigned int len, ssl2ClientMasterKey* out);

struct ssl2RequestCertificate {
  int authType;
  ssl2Span challenge;  // 16-32 bytes
};
// Type 7 (read by a client).
bool ssl2_ParseRequestCertificate(const unsigned char* msg, unsigned int len, ssl2RequestCertificate* out);

struct ssl2ClientCertificate {
  int certType;
  ssl2Span certificate;
  ssl2Span response;
};
// Type 8 (read by a server): a 6-byte head and parts within the record.
bool ssl2_ParseClientCertificate(const unsigned char* msg, unsigned int len, ssl2ClientCertificate* out);

// The CLIENT-HELLO every fresh client starts with, into buf (replacing its
// contents): version 0x0300 when `announceSsl3`, else 0x0002; the cipher
// list (SSL 2.0 kinds and SSL 3.0 suites), followed when announcing 3.0 by
// {0x00, 0x00, 0xFF}, the signal of secure renegotiation; the session ID
// (0 or 16 bytes) and the challenge (16-32 bytes). -1 on bad lengths or
// memory.
struct sslBuffer;
SECStatus ssl2_FormatClientHello(sslBuffer* buf, bool announceSsl3, const unsigned char* specs, unsigned int specsLen,
                                 const unsigned char* sessionID, unsigned int sessionIDLen,
                                 const unsigned char* challenge, unsigned int challengeLen);

// The code of a 3-byte ERROR message, or -1 when msg is not one.
int ssl2_ErrorCode(const unsigned char* msg, unsigned int len);

#endif  // SECURITY_LIB_SSL_SSL2_MESSAGES_H
