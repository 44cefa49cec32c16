# The server core's request parser and the helpers that read request data.
ks_fuzzer(servercore_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servercore_request_fuzz.cpp
  DEPS ks_servercore)
