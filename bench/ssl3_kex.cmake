# The SSL 3.0 server's RSA key exchange with a well-formed and a badly
# padded block taking turns: the token's unwrap and the server's whole
# ClientKeyExchange handling; prints the median time of each block and the
# good/bad ratio (wall clock and CPU), which must be 1.0 within noise (a
# server that takes longer on one block than on the other is a padding
# oracle):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target ssl3_kex_bench
#   build/release/bench/ssl3_kex_bench
# A run on the shared 8-core machine (load about 40), good/bad wall-clock
# ratio: PK11_PubUnwrapSymKey 1.01 (RSA-1024) and 1.01 (RSA-2048), the whole
# ClientKeyExchange 1.02 and 1.02 (CPU: 1.01 and 1.01; medians of 500 to
# 2600 pairs, 127 / 416 us per unwrap). The small lean is the token's new
# key object for a good block. When a refused block was decrypted again by
# hand, the unwrap's ratio was 0.51 and 0.50: a bad block took twice as long.
# Since the key exchange no longer unwraps but makes and frees the same key
# objects for every block (load about 30, medians of 4500 to 6000 and 700
# pairs): the ClientKeyExchange 1.005 to 1.007 (RSA-1024) and 1.002
# (RSA-2048), where the code before it gave 1.017 to 1.12
# and 1.004 to 1.05, and two good blocks taking turns give 1.004 to 1.012
# and 0.995 to 1.07: the first of each pair leans a little, whatever it is.
find_package(OpenSSL REQUIRED)
ks_benchmark(ssl3_kex_bench SOURCES ssl3_kex_bench.cpp DEPS ks_secssl OpenSSL::Crypto)
