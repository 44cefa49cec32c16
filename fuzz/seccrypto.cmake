# The algorithms' readers of outside input: DER DSA signatures, recovered
# RSA blocks, and PBE algorithm identifiers with the data they decipher.
ks_fuzzer(seccrypto_dsa_sig_fuzzer SOURCES seccrypto_dsa_sig_fuzzer.cpp DEPS ks_seccrypto)
ks_fuzzer(seccrypto_rsa_block_fuzzer SOURCES seccrypto_rsa_block_fuzzer.cpp DEPS ks_seccrypto)
ks_fuzzer(seccrypto_pbe_fuzzer SOURCES seccrypto_pbe_fuzzer.cpp DEPS ks_seccrypto)
