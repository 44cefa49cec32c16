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
