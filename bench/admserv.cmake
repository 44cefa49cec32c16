# HTTP serving against nginx on the same static file, measured with wrk.
# The servers are the daemon's test server (lib/httpdaemon) on its fast path
# and on the full pipeline, and ks-admin itself; bench/admserv_bench.py starts
# them and a private nginx and prints requests per second and the ratios:
#   cmake -S . -B build/daemon-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/daemon-release --target admserv_bench
#   python3 bench/admserv_bench.py build/daemon-release
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(admserv_bench)
  add_dependencies(admserv_bench ks_daemon_testserver ks-admin)
endif()

# HTTPS serving against Java 17's HTTPS server (SSL 3.0) on the same small
# file: ks-admin with security on (its secure server root, a private slapd)
# through its full pipeline, one connection per request as over SSL it
# closes after each answer, and the Java peer's HTTPS mode
# (tests/ssl/java/SslPeer.java --serve-file); the Java client's load mode
# makes the requests, 1 and 16 at a time, resuming sessions and with full
# handshakes. bench/admserv_https_bench.py prints both rates and the ratio:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
#   cmake --build build/release --target admserv_https_bench
#   python3 bench/admserv_https_bench.py build/release [--requests N] [--rounds N]
# Suite 0x0003: ks-admin's export policy leaves Java its 40-bit suites. A run
# on the shared 8-core machine, busy with other builds and tests (--requests
# 1600, 3 rounds, medians; servers on 2 CPUs), ks-admin / Java in requests
# per second, then CPU milliseconds per request:
#   1 client, resumed           263 / 270 (0.97),  0.70 / 3.18 ms (4.54)
#   1 client, full handshakes    97 / 103 (0.94),  1.90 / 5.00 ms (2.63)
#   16 clients, resumed         948 / 839 (1.13),  0.47 / 1.01 ms (2.16)
#   16 clients, full handshakes 361 / 353 (1.02),  0.83 / 1.95 ms (2.36)
# With one client both servers wait on the Java client (ks-admin is idle
# between its flights; a profile under 16 clients shows no hot spot: kernel
# TCP, locks and allocation). Before our records of a flight left in one
# send, a full handshake waited some 40 ms for a delayed acknowledgement
# (16 per s with one client).
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(admserv_https_bench)
  add_dependencies(admserv_https_bench ks-admin ks_ssl_mkdb)
endif()
