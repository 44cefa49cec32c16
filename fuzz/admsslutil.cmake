# The line readers of the administration SSL utilities ("custom.conf" and
# PIN files).
ks_fuzzer(admsslutil_pin_files_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/admsslutil_pin_files.cpp DEPS ks_admsslutil)
# The certificate and revocation-list listings on certificates and lists
# decoded from arbitrary DER.
ks_fuzzer(admsslutil_listings_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/admsslutil_listings_fuzzer.cpp DEPS ks_admsslutil)

# Cipher strings of the administration server's SSL configuration.
ks_fuzzer(admsslutil_cipher_strings_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/admsslutil_cipher_strings.cpp DEPS ks_admsslutil)
