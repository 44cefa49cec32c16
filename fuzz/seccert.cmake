# The certificate layer's readers of outside input: the RFC 1485 text of
# names (administrators' forms), and the DER of names, general names and
# name constraints (peers' certificates).
ks_fuzzer(seccert_names_fuzzer SOURCES seccert_names_fuzzer.cpp DEPS ks_seccert)
# Certificates from peers and files: decoding with every derived field, the
# text of both names, and every extension decoder on the values found.
ks_fuzzer(seccert_cert_fuzzer SOURCES seccert_cert_fuzzer.cpp DEPS ks_seccert)
# Certificate database records from the database file: every record body,
# the version-4 value and the issuer of a revocation list.
ks_fuzzer(seccert_certdb_fuzzer SOURCES seccert_certdb_fuzzer.cpp DEPS ks_seccert)
# Revocation lists and compromised-key lists (administrators' files and
# database records): both list types with the version rules, dates, issuer.
ks_fuzzer(seccert_crl_fuzzer SOURCES seccert_crl_fuzzer.cpp DEPS ks_seccert)
# Trust texts (administrators' input): decoding, and encoding back.
ks_fuzzer(seccert_trust_fuzzer SOURCES seccert_trust_fuzzer.cpp DEPS ks_seccert)
# Certificate objects of a token that answers with any bytes: the slot's
# certificate cache, the walk over its certificates and the card KEA
# matching over what the token holds (damaged objects passed over).
ks_fuzzer(seccert_token_objects_fuzzer SOURCES seccert_token_objects_fuzzer.cpp DEPS ks_seccert)
