# The built-in token's entry points fed with caller bytes: PINs of any
# length and content, session handles, slot IDs, user types and buffer
# counts, in any order.
ks_fuzzer(pkcs11_token_calls_fuzzer SOURCES pkcs11_token_calls_fuzzer.cpp DEPS ks_pkcs11)
# Caller templates for the object entry points: every class, attribute type,
# length and value, copies, reads into short buffers, changes and searches.
ks_fuzzer(pkcs11_token_objects_fuzzer SOURCES pkcs11_token_objects_fuzzer.cpp DEPS ks_pkcs11)
# Saved digest states of any bytes restored, continued and finished.
ks_fuzzer(pkcs11_token_state_fuzzer SOURCES pkcs11_token_state_fuzzer.cpp DEPS ks_pkcs11)
# Module-database records of any bytes: decoded (or rejected), re-encoded
# and decoded again to the same fields.
ks_fuzzer(pkcs11_secmod_record_fuzzer SOURCES pkcs11_secmod_record_fuzzer.cpp DEPS ks_pkcs11)
# Algorithm identifiers of any bytes turned into mechanism parameters and,
# when that works, back into an identifier.
ks_fuzzer(pkcs11_algid_params_fuzzer SOURCES pkcs11_algid_params_fuzzer.cpp DEPS ks_pkcs11)
# PKCS #8 PrivateKeyInfo of any bytes imported, up to the token's refusal
# of the permanent object.
ks_fuzzer(pkcs11_pkcs8_import_fuzzer SOURCES pkcs11_pkcs8_import_fuzzer.cpp DEPS ks_pkcs11)
