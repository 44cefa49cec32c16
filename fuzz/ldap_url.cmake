# LDAP URLs, also read from referrals that remote directories send.
ks_fuzzer(ldap_url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap_url_fuzz.cpp DEPS ks_ldap)
