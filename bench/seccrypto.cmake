# The security library's algorithms against OpenSSL's libcrypto (the legacy
# provider for RC2, RC4 and DES), printing our speed relative to the peer's.
find_package(OpenSSL REQUIRED)
ks_benchmark(seccrypto_bench
  SOURCES seccrypto_bench.cpp seccrypto_peer.cpp
  DEPS ks_seccrypto OpenSSL::Crypto)
