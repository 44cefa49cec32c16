# LDAP client library: the message reader, ber_scanf and the response,
# entry, filter, DN and URL parsers.
ks_fuzzer(ldap_ber_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap_ber_fuzz.cpp DEPS ks_ldap)
