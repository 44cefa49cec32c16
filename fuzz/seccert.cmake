# The certificate layer's readers of outside input: the RFC 1485 text of
# names (administrators' forms), and the DER of names, general names and
# name constraints (peers' certificates).
ks_fuzzer(seccert_names_fuzzer SOURCES seccert_names_fuzzer.cpp DEPS ks_seccert)
