// OpenSSL's libcrypto as the oracle of the digest and HMAC tests. Kept in a
// translation unit of its own: OpenSSL declares some of the same names as
// this library.
#ifndef SECURITY_LIB_HASH_OPENSSL_ORACLE_H
#define SECURITY_LIB_HASH_OPENSSL_ORACLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ks::sec::testing {

using Bytes = std::vector<uint8_t>;

// Digest of data by the named algorithm ("MD5", "SHA1"); empty when OpenSSL
// does not offer it.
Bytes OracleDigest(const std::string& algorithm, const Bytes& data);
// HMAC of data under key with the named digest.
Bytes OracleHmac(const std::string& algorithm, const Bytes& key, const Bytes& data);

}  // namespace ks::sec::testing

#endif  // SECURITY_LIB_HASH_OPENSSL_ORACLE_H
