# SSL 3.0 against Java 17's stack on loopback, with the same RSA-1024
# certificate, suite and load (4 client connections at a time): full and
# resumed handshakes per second, and echo throughput for 0x0004 and 0x000A.
# bench/secssl_bench.py starts our server (ks_sslpeer, forked workers sharing
# the session cache) and Java's, warms both up, and prints two tables, each
# line with both figures and our ratio: Java's load generator
# (tests/ssl/java/SslPeer.java) driving either server, then each stack with
# itself: our client (ks_sslpeer client --bench-handshakes / --bench-bytes)
# driving our server beside Java's client driving Java's server. The clients
# and Java's server set TCP_NODELAY (--no-delay):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target secssl_bench
#   python3 bench/secssl_bench.py build/release [HANDSHAKES] [MEBIBYTES]
# A run on the shared 8-core machine (1000 handshakes, 64 MiB), busy with
# other builds and tests, so single figures vary by some 20%:
#   Java's client load, ours / Java: full handshakes 572 / 113 per s (5.06),
#   resumed 451 / 138 (3.27), 0x0004 65.6 / 49.8 MB/s (1.32), 0x000A 9.1 /
#   5.3 MB/s (1.72).
#   Each stack with itself, ours-ours / Java-Java: full handshakes 1318 /
#   84.8 per s (15.5), resumed 2377 / 152 (15.7), 0x0004 64.1 / 51.5 MB/s
#   (1.24), 0x000A 8.8 / 6.0 MB/s (1.48).
# Before our records of a flight left in one send, each of our handshakes
# waited some 40 ms for a delayed acknowledgement (42 full handshakes per
# s then); Java's own handshakes still cost it most of its time. Our byte
# mode reads and writes on one thread (a few writes in flight), Java's on
# two, and Java's client bounds the first table's throughput.
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(secssl_bench)
  add_dependencies(secssl_bench ks_sslpeer)
endif()
