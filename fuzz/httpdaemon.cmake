# The daemon's fast-path head scanner on arbitrary bytes.
ks_fuzzer(httpdaemon_head_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpdaemon_head_fuzz.cpp DEPS ks_httpdaemon)
