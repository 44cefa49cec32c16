# Per client-authenticated handshake: decoding the client's certificate and
# its intermediate, the store lookups and CERT_VerifyCert with signatures on
# a three-level RSA-1024 chain (one call of the database's readers, as the
# SSL layer makes it; and the same calls apart), against OpenSSL's
# X509_verify_cert on the same chain (libcrypto in process), printing the
# ratio.
find_package(OpenSSL REQUIRED)
ks_benchmark(seccert_bench
  SOURCES seccert_bench.cpp seccert_peer.cpp
  DEPS ks_seccert ks_seccrypto ks_sechash OpenSSL::Crypto)
if(TARGET seccert_bench)
  target_compile_definitions(seccert_bench PRIVATE
    KS_SECCERT_TESTDATA="${CMAKE_SOURCE_DIR}/security/lib/cert/testdata")
endif()

# The certificate database file under a long-lived handle: lookups (a held
# certificate by DER, an issuer, a subject, a missing nickname) and one
# trust change in files of 200 and 2,000 certificates. The same loop builds
# against earlier trees, to compare builds side by side.
ks_benchmark(certdb_bench
  SOURCES certdb_bench.cpp
  DEPS ks_seccert ks_seccrypto ks_sechash OpenSSL::Crypto)
