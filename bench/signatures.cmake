# Signature verification (VFY_VerifyData, RSA-1024, SHA-1, 1 KiB) against
# OpenSSL's EVP_DigestVerify, and SHA-1 and MD5 through the token-backed
# hash objects against the raw ones and OpenSSL; prints the ratios.
find_package(OpenSSL REQUIRED)
ks_benchmark(signatures_bench
  SOURCES signatures_bench.cpp sechash_peer.cpp
  DEPS ks_pkcs11 OpenSSL::Crypto)
