# The SSL 3.0 server's RSA key exchange with a well-formed and a badly
# padded block taking turns: the token's unwrap and the server's whole
# ClientKeyExchange handling; prints the median time of each block and the
# good/bad ratio (wall clock and CPU), which must be 1.0 within noise (a
# server that takes longer on one block than on the other is a padding
# oracle):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target ssl3_kex_bench
#   build/release/bench/ssl3_kex_bench
find_package(OpenSSL REQUIRED)
ks_benchmark(ssl3_kex_bench SOURCES ssl3_kex_bench.cpp DEPS ks_secssl OpenSSL::Crypto)
