// OpenSSL's side of the digest benchmarks, through its EVP interface in a
// translation unit of its own (OpenSSL declares some of our names).
#ifndef BENCH_SECHASH_PEER_H
#define BENCH_SECHASH_PEER_H

#include <cstddef>
#include <cstdint>

namespace sechash_peer {

// Digest of data with the named algorithm ("MD5", "SHA1") into out, on one
// EVP context kept for every call (init, update, final).
void Digest(const char* algorithm, const uint8_t* data, size_t len, uint8_t* out);
// The same through OpenSSL's one-shot EVP_Digest, which makes and frees a
// context for the call (new, init, update, final, free), as a hash object
// made per digest does.
void DigestNewContext(const char* algorithm, const uint8_t* data, size_t len, uint8_t* out);
// HMAC-SHA1 of data under a 20-byte key, with a key context set up once
// (as an SSL connection does) and copied for every message.
class HmacSha1 {
 public:
  HmacSha1(const uint8_t* key, size_t keyLen);
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  void Mac(const uint8_t* data, size_t len, uint8_t* out);

 private:
  void* mac_;  // EVP_MAC
  void* keyed_;  // EVP_MAC_CTX with the key
  void* work_;   // EVP_MAC_CTX per message
};

}  // namespace sechash_peer

#endif  // BENCH_SECHASH_PEER_H
