# The daemon's fast-path head scanner on arbitrary bytes.
ks_fuzzer(httpdaemon_head_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpdaemon_head_fuzz.cpp DEPS ks_httpdaemon)
# The fast path's and the pipeline's decisions on the same bytes.
ks_fuzzer(httpdaemon_parity_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpdaemon_parity_fuzz.cpp DEPS ks_httpdaemon)
