# The built-in token's operations through its function table against
# OpenSSL's EVP on the same data in one run (the legacy provider for RC4 and
# DES): bulk ciphers, digests and HMAC on 16 KiB, and RSA signatures with
# session keys; prints our speed relative to the peer's.
find_package(OpenSSL REQUIRED)
ks_benchmark(pkcs11_bench SOURCES pkcs11_bench.cpp DEPS ks_pkcs11 OpenSSL::Crypto)
