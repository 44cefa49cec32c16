# MD5, SHA-1 and HMAC-SHA1 throughput of the security library against
# OpenSSL's libcrypto on the same buffers, printing the ratios.
find_package(OpenSSL REQUIRED)
ks_benchmark(sechash_bench
  SOURCES sechash_bench.cpp sechash_peer.cpp
  DEPS ks_sechash OpenSSL::Crypto)
