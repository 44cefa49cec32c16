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
#   python3 bench/admserv_https_bench.py build/release
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(admserv_https_bench)
  add_dependencies(admserv_https_bench ks-admin ks_ssl_mkdb)
endif()
