# OID look-ups of the security library against OpenSSL's object table, with
# one and eight threads, printing look-ups per second and the thread scaling.
find_package(OpenSSL REQUIRED)
ks_benchmark(secoid_bench
  SOURCES secoid_bench.cpp
  DEPS ks_secutil OpenSSL::Crypto)
