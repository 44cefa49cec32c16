# SSL 3.0 input of any bytes on a client and on a server connection: raw
# bytes through the record gatherer and the record handling, and record
# plaintext straight into the handshake framing (cut in two, so messages
# are reassembled), with handlers that parse length-prefixed fields.
ks_fuzzer(secssl_ssl3_input_fuzzer SOURCES secssl_ssl3_input_fuzzer.cpp DEPS ks_secssl)
