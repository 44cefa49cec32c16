# The built-in token's operations through its function table against
# OpenSSL's EVP on the same data in one run (the legacy provider for RC4 and
# DES): bulk ciphers, digests and HMAC on 16 KiB, and RSA signatures with
# session keys; prints our speed relative to the peer's.
find_package(OpenSSL REQUIRED)
ks_benchmark(pkcs11_bench SOURCES pkcs11_bench.cpp DEPS ks_pkcs11 OpenSSL::Crypto)

# The client layer's PK11_Sign and PK11_Verify on our token (session and
# token keys) and on SoftHSM2 against OpenSSL's EVP_PKEY_sign and
# EVP_PKEY_verify on the same keys; prints the ratios.
ks_benchmark(pkcs11_keys_bench SOURCES pkcs11_keys_bench.cpp DEPS ks_pkcs11 OpenSSL::Crypto)

# Contexts of the client layer (own sessions on our token) against OpenSSL's
# EVP on the same buffers: cipher and digest calls on 1 KiB and 16 KiB and
# context clones; the shared-session digest for information.
ks_benchmark(pkcs11_contexts_bench SOURCES pkcs11_contexts_bench.cpp DEPS ks_pkcs11 OpenSSL::Crypto)
if(TARGET pkcs11_contexts_bench AND TARGET ks_fake_module)
  add_dependencies(pkcs11_contexts_bench ks_fake_module)
  target_compile_definitions(pkcs11_contexts_bench PRIVATE KS_FAKE_MODULE="$<TARGET_FILE:ks_fake_module>")
endif()

# Bulk imports and kept sessions through PKCS #11 function lists loaded by
# path: this build's token module with a certificate database, modules of
# other builds given with --module NAME=PATH, and SoftHSM2 (README).
ks_benchmark(pkcs11_import_bench SOURCES pkcs11_import_bench.cpp DEPS ks_pkcs11_types OpenSSL::Crypto)
if(TARGET pkcs11_import_bench AND TARGET ks_token_cert_module)
  add_dependencies(pkcs11_import_bench ks_token_cert_module)
  target_compile_definitions(pkcs11_import_bench PRIVATE KS_TOKEN_CERT_MODULE="$<TARGET_FILE:ks_token_cert_module>")
endif()
