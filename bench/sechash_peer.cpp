/*
 * Computes MD5, SHA-1 and HMAC-SHA1 through OpenSSL for timing. Fetched algorithms, a digest
 * context and a keyed MAC context are kept between calls, so that repeated calls mostly pay for
 * the hashing. Failures that are checked abort the process, so no time is reported for a failed
 * operation.
 */
#include "bench/sechash_peer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace sechash_peer {

namespace {

const EVP_MD* Fetched(const char* algorithm) {
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  // Only the first letter is looked at: anything not starting with 'M' is taken as SHA-1.
  return algorithm[0] == 'M' ? md5 : sha1;
}

void DigestOn(EVP_MD_CTX* cx, const char* algorithm, const uint8_t* data, size_t len, uint8_t* out) {
  unsigned int outLen = 0;
  if (cx == nullptr || EVP_DigestInit_ex(cx, Fetched(algorithm), nullptr) != 1 ||
      EVP_DigestUpdate(cx, data, len) != 1 || EVP_DigestFinal_ex(cx, out, &outLen) != 1)
    std::abort();
}

}  // namespace

// The context is shared by all calls, so they must not overlap.
void Digest(const char* algorithm, const uint8_t* data, size_t len, uint8_t* out) {
  static EVP_MD_CTX* cx = EVP_MD_CTX_new();
  DigestOn(cx, algorithm, data, len, out);
}

void DigestNewContext(const char* algorithm, const uint8_t* data, size_t len, uint8_t* out) {
  unsigned int outLen = 0;
  if (EVP_Digest(data, len, out, &outLen, Fetched(algorithm), nullptr) != 1) std::abort();
}

HmacSha1::HmacSha1(const uint8_t* key, size_t keyLen) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
  // OpenSSL takes a non-const string here, and the length 0 below means up to the terminator.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(keyed, key, keyLen, params) != 1) std::abort();
  mac_ = mac;
  keyed_ = keyed;
  work_ = nullptr;
}

HmacSha1::~HmacSha1() {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(work_));
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(keyed_));
  EVP_MAC_free(static_cast<EVP_MAC*>(mac_));
}

// Works on a copy of the keyed context, so the key is not processed again and the original stays
// unused by data. The copy is kept until the next call or the destructor frees it.
void HmacSha1::Mac(const uint8_t* data, size_t len, uint8_t* out) {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(work_));
  auto* cx = EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX*>(keyed_));
  work_ = cx;
  size_t outLen = 0;
  if (EVP_MAC_update(cx, data, len) != 1 || EVP_MAC_final(cx, out, &outLen, 20) != 1) std::abort();
}

}  // namespace sechash_peer
