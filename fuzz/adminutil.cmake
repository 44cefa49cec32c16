# Parsers of outside input in the administration utility library.
ks_fuzzer(adminutil_cgi_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adminutil_cgi.cpp DEPS ks_adminutil)
ks_fuzzer(adminutil_credentials_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adminutil_credentials.cpp DEPS ks_adminutil)
ks_fuzzer(adminutil_admconf_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adminutil_admconf.cpp DEPS ks_adminutil)
ks_fuzzer(adminutil_files_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adminutil_files.cpp DEPS ks_adminutil)
