# SSL 3.0 against Java 17's stack on loopback, with the same RSA-1024
# certificate, suite and load (4 client connections at a time, Java's load
# generator tests/ssl/java/SslPeer.java): full and resumed handshakes per
# second, and echo throughput for 0x0004 and 0x000A. bench/secssl_bench.py
# starts our server (ks_sslpeer, forked workers sharing the session cache)
# and Java's, warms both up, and prints both figures and our ratio:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target secssl_bench
#   python3 bench/secssl_bench.py build/release
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(secssl_bench)
  add_dependencies(secssl_bench ks_sslpeer)
endif()
