# LDAP over SSL 3.0: searches per second of our client through the Java
# relay (1 and 16 sessions) against a Java JNDI client on the same relay,
# with our plain-LDAP rate beside. bench/ldaps_bench.py starts slapd, the
# relay and the Java client and prints the ratios:
#   python3 bench/ldaps_bench.py BUILD_DIR
ks_benchmark(ldaps_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldaps_bench.cpp DEPS ks_ssldap)
