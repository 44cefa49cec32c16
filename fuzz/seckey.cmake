# The key layer's readers of outside input: subject public key infos with the
# keys inside them (every key type, the MISSI card blob and the three PQG
# parameter forms), and PKCS #8 records with the private keys inside them.
ks_fuzzer(seckey_spki_fuzzer SOURCES seckey_spki_fuzzer.cpp DEPS ks_seckey)
ks_fuzzer(seckey_pkcs8_fuzzer SOURCES seckey_pkcs8_fuzzer.cpp DEPS ks_seckey)
