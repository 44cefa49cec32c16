# Parsers of outside input in the directory gateway: the posted form with
# its URL decoding, and the configuration file pelk.conf.
ks_fuzzer(gateway_form_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_form_fuzzer.cpp DEPS ks_gateway)
ks_fuzzer(gateway_config_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_config_fuzzer.cpp DEPS ks_gateway)
# Templates (reading with inclusion, directive parsing, conditionals) and
# LDIF lines (logical lines, type/value pairs, base64).
ks_fuzzer(gateway_template_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_template_fuzzer.cpp DEPS ks_gateway)
ks_fuzzer(gateway_ldif_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_ldif_fuzzer.cpp DEPS ks_gateway)
# The cookie database's records and the cookie value.
ks_fuzzer(gateway_cookie_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_cookie_fuzzer.cpp DEPS ks_gateway)
# Directory values the syntax handlers convert: times and multi-line values.
ks_fuzzer(gateway_values_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_values_fuzzer.cpp DEPS ks_gateway)
# The editor program's query string and directory URL.
ks_fuzzer(gateway_edit_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_edit_fuzzer.cpp DEPS ks_gateway)
