/*
 * Computes reference digests and HMACs through libcrypto: both functions look the algorithm up by
 * name, write into a buffer of the largest digest size and trim it to the real length. An unknown
 * name or a failed call gives an empty result.
 */
#include "security/lib/hash/openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ks::sec::testing {

Bytes OracleDigest(const std::string& algorithm, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) return {};
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

Bytes OracleHmac(const std::string& algorithm, const Bytes& key, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) return {};
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr)
    return {};
  out.resize(len);
  return out;
}

}  // namespace ks::sec::testing
