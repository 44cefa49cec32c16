// The RSA block of a key exchange as the server opens it, for both
// protocol versions: the secret part of an SSL 2.0 CLIENT-MASTER-KEY and
// the pre-master secret of an SSL 3.0 ClientKeyExchange.
//
// A peer must learn nothing of what its block held, neither from how the
// handshake ends nor from what the server does meanwhile: one bit of "was
// it well padded" per query is enough to open a recorded key exchange
// (Bleichenbacher), and a server answers both protocol versions with the
// same RSA key. So a server opens every block the same way: it draws the
// random secret it would fall back to before it looks at the block, opens
// the block with one private-key operation whatever it holds, checks it in
// memory without a branch on its bytes (ssl_OpenKeyBlock), and chooses
// between the block's secret and the random one by the mask the check
// gives (ssl_ChooseBytes, or a token derivation that takes the mask), with
// no error and no alert for a bad block: the handshake then fails later,
// at Finished, because the two sides hold different keys.
#ifndef SECURITY_LIB_SSL_SSL_KEYBLOCK_H
#define SECURITY_LIB_SSL_SSL_KEYBLOCK_H

#include "security/lib/ssl/internal.h"

// The padding bytes right before the zero separator of an SSL 2.0 master
// key block that a client able to speak SSL 3.0 sets to 03: an SSL 3.0
// server that finds them knows a man in the middle rolled the client back.
inline constexpr unsigned int SSL_ROLLBACK_BYTES = 8;

// All ones when x is 0, else 0, computed without a branch on x.
inline unsigned int ssl_ZeroMask(unsigned int x) { return ((x | (0u - x)) >> (sizeof x * 8 - 1)) - 1u; }

// Heap bytes for a decrypted block, zeroed before they are freed. data is
// null (len 0) when memory ran out.
struct sslWipedBytes {
  explicit sslWipedBytes(unsigned int n);
  ~sslWipedBytes();
  sslWipedBytes(const sslWipedBytes&) = delete;
  sslWipedBytes& operator=(const sslWipedBytes&) = delete;
  unsigned char* data;
  unsigned int len;
};

// Checks a decrypted block of blockLen bytes for a modulus of modLen bytes
// (block holds modLen bytes whatever blockLen says) without a branch on its
// bytes: blockLen is modLen and the block is
//   00 02, at least 8 non-zero padding bytes, 00, exactly secretLen bytes;
// with refuseRollback, SSL_ROLLBACK_BYTES bytes of 03 right before the 00
// make it unsound too. The secret is then the block's last secretLen
// bytes. Returns all ones for a sound block, else 0; a modulus too short to
// hold such a block gives 0 for every block.
unsigned int ssl_CheckKeyBlock(const unsigned char* block, unsigned int blockLen, unsigned int modLen,
                               unsigned int secretLen, bool refuseRollback);

// Opens a key exchange block: decrypts the encLen bytes at enc raw with
// the server's RSA key into block (whose len must be the key's modulus
// length) and checks the result as ssl_CheckKeyBlock does. The token is
// asked the same for every block: the modulus, then one private-key
// decryption of one modulus's worth below the modulus. An encrypted key of
// another length, or a number not below the modulus (facts its sender
// knows), is unsound and gives way to such a number. Returns all ones for
// a sound block, else 0. The thread's error code is left as the token
// calls leave it.
unsigned int ssl_OpenKeyBlock(SECKEYPrivateKey* key, const unsigned char* enc, unsigned int encLen,
                              const sslWipedBytes& block, unsigned int secretLen, bool refuseRollback);

// out = mask ? a : b, byte by byte, for a mask of all ones or 0, without a
// branch on the mask. out may be a or b.
void ssl_ChooseBytes(unsigned int mask, const unsigned char* a, const unsigned char* b, unsigned char* out,
                     unsigned int n);

#endif  // SECURITY_LIB_SSL_SSL_KEYBLOCK_H
