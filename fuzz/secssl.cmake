# The SSL engine's wire parsers, each target playing a peer of any bytes.
# Add a target per protocol piece here.

# SSL 2.0 records: clear, stream and block records gathered from any bytes,
# and the SSL 3.0 record that arrives where a hello was expected.
ks_fuzzer(secssl_ssl2_records_fuzzer SOURCES secssl_ssl2_records_fuzzer.cpp DEPS ks_secssl)

# SSL 2.0 handshake messages of any bytes through every reader.
ks_fuzzer(secssl_ssl2_messages_fuzzer SOURCES secssl_ssl2_messages_fuzzer.cpp DEPS ks_secssl)

# The SOCKS routing file of any bytes, then routing decisions on the list
# it left.
ks_fuzzer(secssl_socks_conf_fuzzer SOURCES secssl_socks_conf_fuzzer.cpp DEPS ks_secssl)

# SSL 3.0 input of any bytes on a client and on a server connection, each
# with its side's real message handlers in any wait state: raw bytes
# through the record gatherer and the record handling, and record plaintext
# straight into the handshake framing (cut in two, so messages are
# reassembled).
ks_fuzzer(secssl_ssl3_input_fuzzer SOURCES secssl_ssl3_input_fuzzer.cpp DEPS ks_secssl)

# The peer of our SSL 2.0 server and of our SSL 2.0 client: any bytes from
# the first record on, through the hello handlers, the master key and the
# later messages, with the test PKI's fixed server key and client identity.
ks_fuzzer(secssl_ssl2_handshake_fuzzer SOURCES secssl_ssl2_handshake_fuzzer.cpp DEPS ks_secssl ks_ssl_identity)

# The Fortezza ClientKeyExchange reader on any bytes.
ks_fuzzer(secssl_ssl3_fortezza_cke_fuzzer SOURCES secssl_ssl3_fortezza_cke_fuzzer.cpp DEPS ks_secssl)
