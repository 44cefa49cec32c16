# Outside input of the administration task programs in cgi/.
ks_fuzzer(cgi_oldconf_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cgi_oldconf_fuzzer.cpp DEPS ks_cgi_migrate)
