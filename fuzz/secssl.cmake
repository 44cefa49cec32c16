# The SOCKS routing file of any bytes, then routing decisions on the list
# it left.
ks_fuzzer(secssl_socks_conf_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/secssl_socks_conf_fuzzer.cpp DEPS ks_secssl)
