# The security library's parsers of outside input: the ASN.1 decoder (whole
# buffers and streamed input), the printable encoding and shell expressions.
ks_fuzzer(secutil_asn1_fuzzer SOURCES secutil_asn1_fuzzer.cpp DEPS ks_secutil)
ks_fuzzer(secutil_printable_fuzzer SOURCES secutil_printable_fuzzer.cpp DEPS ks_secutil)
ks_fuzzer(secutil_wildcard_fuzzer SOURCES secutil_wildcard_fuzzer.cpp DEPS ks_secutil)
