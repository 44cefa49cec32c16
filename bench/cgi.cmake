# The CPU of one program start with few threads and with many, our
# child_spawn against a fork of the whole process followed by exec and
# against a start under the program keeper, in one process made big with
# parked threads:
#   build/release/bench/cgi_spawn_bench [STARTS]
# what a program lowered by CgiOpenNice costs to start, under this build's
# keeper and others given (run it as the server's account too, with setpriv):
#   build/release/bench/cgi_spawn_bench --lowered [STARTS] [ROUNDS] [NAME=KEEPER]...
# and the same question asked of ks-admin itself (its own CPU per front
# page, idle and with 500 threads parked):
#   cmake --build build/release --target cgi_start_bench
#   python3 bench/cgi_start_bench.py build/release
ks_benchmark(cgi_spawn_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_spawn_bench.cpp
  DEPS ks_servercore)
if(TARGET cgi_spawn_bench)
  target_compile_definitions(cgi_spawn_bench PRIVATE KS_CGI_KEEPER="$<TARGET_FILE:ks-cgi-keeper>")
  add_dependencies(cgi_spawn_bench ks-cgi-keeper)
endif()
if(KS_BENCH AND NOT KS_TSAN)
  add_custom_target(cgi_start_bench)
  add_dependencies(cgi_start_bench ks-admin cgi_spawn_bench)
endif()
