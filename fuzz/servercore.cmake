# The server core's request parser and the helpers that read request data.
ks_fuzzer(servercore_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servercore_request_fuzz.cpp
  DEPS ks_servercore)
# The records of the local user database.
ks_fuzzer(servercore_ksadb_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servercore_ksadb_fuzz.cpp
  DEPS ks_servercore)
# ACL definitions from arbitrary rules and their evaluation.
ks_fuzzer(servercore_acl_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servercore_acl_fuzz.cpp
  DEPS ks_servercore)
