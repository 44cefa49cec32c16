// The RSA block of a key exchange as the server opens it.
#include "security/lib/ssl/ssl_keyblock.h"

#include <cstring>

#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/memory.h"

sslWipedBytes::sslWipedBytes(unsigned int n) : data(static_cast<unsigned char*>(PORT_ZAlloc(n))), len(n) {
  if (data == nullptr) len = 0;
}

sslWipedBytes::~sslWipedBytes() {
  if (data != nullptr) PORT_ZFree(data, len);
}

unsigned int ssl_CheckKeyBlock(const unsigned char* block, unsigned int blockLen, unsigned int modLen,
                               unsigned int secretLen, bool refuseRollback) {
  // Whether the modulus can hold a block for the secret is a fact of the
  // key and the cipher, the same for every block.
  if (modLen < secretLen + 3 + SSL_ROLLBACK_BYTES) return 0;
  const unsigned int separator = modLen - secretLen - 1;
  unsigned int good = ssl_ZeroMask(blockLen ^ modLen);
  good &= ssl_ZeroMask(block[0]) & ssl_ZeroMask(block[1] ^ 2u) & ssl_ZeroMask(block[separator]);
  for (unsigned int i = 2; i < separator; ++i) good &= ~ssl_ZeroMask(block[i]);
  unsigned int marked = ~0u;
  for (unsigned int i = separator - SSL_ROLLBACK_BYTES; i < separator; ++i) marked &= ssl_ZeroMask(block[i] ^ 3u);
  good &= ~(marked & (0u - static_cast<unsigned int>(refuseRollback)));
  return good;
}

unsigned int ssl_OpenKeyBlock(SECKEYPrivateKey* key, const unsigned char* enc, unsigned int encLen,
                              const sslWipedBytes& block, unsigned int secretLen, bool refuseRollback) {
  if (block.data == nullptr) return 0;
  const unsigned int k = block.len;
  // The token is handed one number below the modulus for every block, so
  // that it does the same work and the client layer the same session
  // keeping for every block (a refused decryption costs a session). An
  // encrypted key of another length or not below the modulus, facts its
  // sender knows, gives way to one that is, and the block is unsound.
  SECItem modulus{};
  if (PK11_ReadAttribute(key->pkcs11Slot, key->pkcs11ID, CKA_MODULUS, nullptr, &modulus) != SEC_SUCCESS) return 0;
  const sslWipedBytes input(k);
  bool taken = false;
  if (input.data != nullptr && modulus.len >= k) {
    if (encLen > 0) std::memcpy(input.data, enc, encLen < k ? encLen : k);
    taken = encLen == k && std::memcmp(input.data, modulus.data + (modulus.len - k), k) < 0;
    if (!taken) input.data[0] = 0;  // the modulus's first byte is not 0
  }
  PORT_Free(modulus.data);
  if (input.data == nullptr || modulus.len < k) return 0;
  unsigned int outLen = 0;
  const bool decrypted = PK11_PubDecryptRaw(key, block.data, &outLen, k, input.data, k) == SEC_SUCCESS;
  return ssl_ZeroMask(static_cast<unsigned int>(!decrypted)) & (0u - static_cast<unsigned int>(taken)) &
         ssl_CheckKeyBlock(block.data, outLen, k, secretLen, refuseRollback);
}

void ssl_ChooseBytes(unsigned int mask, const unsigned char* a, const unsigned char* b, unsigned char* out,
                     unsigned int n) {
  const auto m = static_cast<unsigned char>(mask);
  for (unsigned int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((a[i] & m) | (b[i] & ~m));
}
