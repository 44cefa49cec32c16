# LDAP client against OpenLDAP's libldap on the same slapd. The two sides
# are separate binaries because both define the ldap_* names;
# bench/ldap_bench.py starts a slapd with 10,000 extra entries, runs both and
# prints the ratios:
#   python3 bench/ldap_bench.py BUILD_DIR
ks_benchmark(ldap_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap_bench.cpp DEPS ks_ldap)
ks_benchmark(ldap_peer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap_peer_bench.cpp DEPS ldap lber)
