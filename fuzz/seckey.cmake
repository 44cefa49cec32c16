# The key layer's readers of outside input: subject public key infos with the
# keys inside them (every key type, the MISSI card blob and the three PQG
# parameter forms), PKCS #8 records with the private keys inside them, and
# the records of the private-key database.
ks_fuzzer(seckey_spki_fuzzer SOURCES seckey_spki_fuzzer.cpp DEPS ks_seckey)
ks_fuzzer(seckey_pkcs8_fuzzer SOURCES seckey_pkcs8_fuzzer.cpp DEPS ks_seckey)
# Key database records (both versions), their payloads decrypted under a
# fixed password item, and the PrivateKeyInfo form of stored keys.
ks_fuzzer(seckey_keydb_fuzzer SOURCES seckey_keydb_fuzzer.cpp DEPS ks_seckey)
# Signed public keys and challenges (base64 text, and the DER inside it),
# decoded and their signatures checked on the built-in token.
ks_fuzzer(seckey_pkac_fuzzer SOURCES seckey_pkac_fuzzer.cpp DEPS ks_pkcs11)
