// SSL 2.0 cipher-kind negotiation and the RSA block that carries the
// master key's secret part.
#ifndef SECURITY_LIB_SSL_SSL2_CHOICE_H
#define SECURITY_LIB_SSL_SSL2_CHOICE_H

#include "security/lib/ssl/internal.h"

// SSL 2.0 ERROR message codes.
enum : int {
  SSL_PE_NO_CYPHERS = 1,
  SSL_PE_NO_CERTIFICATE = 2,
  SSL_PE_BAD_CERTIFICATE = 4,
  SSL_PE_UNSUPPORTED_CERTIFICATE_TYPE = 6,
};

// Client: chooses a kind from the server's list (3 bytes an entry). The
// socket's preferred kind (once per socket, the lowest-numbered kind allowed
// by policy and chosen) is taken as soon as the server lists it; otherwise
// the strongest entry also in the socket's own list wins (export kinds 2
// and 4 count as 40 bits; a tie keeps the earlier one). Returns the kind
// with *keyBits (the entry's bits) and *keyLen ((bits + 7) / 8 bytes).
// A list whose length is not a multiple of 3: -1 with -12281. No match:
// an ERROR no-cipher is sent and -1 with -12287 when the server's first
// entry is kind 1 or 3, -12288 when it is kind 2 or 4, else -12286.
int ssl2_ChooseSessionCypher(sslSocket* ss, const unsigned char* list, unsigned int len, int* keyBits,
                             int* keyLen);

// Server: keeps, in the client's order, the client's SSL 2.0 kinds that the
// socket's own list holds (all three bytes equal), moving them to the front
// of `list`. Returns the bytes kept. len must be a multiple of 3.
unsigned int ssl2_QualifyCypherSpecs(const sslSocket* ss, unsigned char* list, unsigned int len);

// Server: whether the kind a CLIENT-MASTER-KEY names may be used: it was in
// the list this server sent (3 bytes an entry), and policy still allows it
// and the preference still chooses it.
bool ssl2_KindOffered(int kind, int keyBits, const unsigned char* offered, unsigned int offeredLen);

// Client: the PKCS #1 type 2 block of modLen bytes for the secret; with
// `rollback` (SSL 3.0 enabled here) the 8 padding bytes before the zero
// separator are 0x03. The server checks the block with ssl_CheckKeyBlock
// (ssl_keyblock.h). A new heap block in *out (zero-free it), or -1.
SECStatus ssl2_FormatKeyBlock(SECItem* out, unsigned int modLen, const unsigned char* secret,
                              unsigned int secretLen, bool rollback);

#endif  // SECURITY_LIB_SSL_SSL2_CHOICE_H
