# The servers' RSA key exchange with well-formed blocks and bad ones (block
# type 0x17): the token's unwrap, the SSL 3.0 server's whole ClientKeyExchange
# handling and the SSL 2.0 server's CLIENT-MASTER-KEY. A block is made afresh
# for every call; calls go in rounds of a good block, another good block and
# a bad one, their order turning from round to round. Each prints the median
# time of a good and of a bad block and their ratio, wall clock and CPU
# (good/bad, good/bad_cpu), and beside it the ratio of the two good streams
# (good/good, good/good_cpu): what noise alone gives. A server that is no
# padding oracle keeps good/bad as close to 1 as good/good:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target ssl3_kex_bench
#   taskset -c 6 build/release/bench/ssl3_kex_bench --benchmark_min_time=2
# Release build as above, on CPU 6 of a shared 8-core AMD EPYC (family 25,
# no AVX-512; load average 15 to 20); three runs of the library before the
# SSL 2.0 server took the SSL 3.0 server's steps and three after, taking
# turns; medians of 6,100 to 8,400 rounds (RSA-1024) and 1,050 to 1,240
# (RSA-2048). Wall-clock good/bad, then good/good:
#   SSL 2.0 CLIENT-MASTER-KEY, RSA-1024: before 0.9965, 0.9963, 0.9960 (a bad
#     block 0.36 to 0.42 us slower, with 103 to 105 us a call), good/good
#     0.9998 to 1.0001; after 0.9999, 0.9998, 0.9994, good/good 1.0001 to
#     1.0002. RSA-2048: before 0.9998, 0.9979, 0.9977; after 1.0003, 1.0001,
#     1.0005; good/good 0.9991 to 1.0005 in both.
#   SSL 3.0 ClientKeyExchange, RSA-1024 and RSA-2048, both libraries:
#     0.9995 to 1.0015, good/good 0.9998 to 1.0016.
#   PK11_PubUnwrapSymKey (the token's unwrap, which neither server uses
#     now): 1.0047 to 1.0052 at RSA-1024 in every run, good/good 0.9996 to
#     1.0006 (a good block is slower: the token makes a key object for it and
#     refuses a bad one early); 1.0006 to 1.0018 at RSA-2048.
# CPU-time ratios follow the wall-clock ones within 0.0005. The bench before
# timed one fixed good and one fixed bad block, the good one always first,
# and printed no null: its ratios (1.002 to 1.026 in its runs) measured
# neither the blocks nor the order alone.
find_package(OpenSSL REQUIRED)
ks_benchmark(ssl3_kex_bench SOURCES ssl3_kex_bench.cpp DEPS ks_secssl OpenSSL::Crypto)
