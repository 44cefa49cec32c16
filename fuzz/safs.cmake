# The server functions: what they read from requests (ranges, Basic
# credentials, task URIs), from task programs (CGI header blocks) and from
# image-map files.
ks_fuzzer(safs_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/safs_request_fuzz.cpp
  DEPS ks_safs ks_admserv)
ks_fuzzer(safs_output_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/safs_output_fuzz.cpp
  DEPS ks_safs)
# Flexible access-log formats with arbitrary request values.
ks_fuzzer(safs_flexlog_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/safs_flexlog_fuzz.cpp
  DEPS ks_safs)
