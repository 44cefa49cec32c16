# HTTP serving through the server core's pipeline against nginx on the same
# files, both measured with wrk on loopback:
#   python3 bench/servercore_bench.py BUILD_DIR
# (the daemon's cached-file fast path is not part of this measurement: every
# request runs the pipeline).
ks_benchmark(servercore_bench_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servercore_bench_server.cpp
  DEPS ks_servercore ks_testserving)
