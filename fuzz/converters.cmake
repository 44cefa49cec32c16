# Converter framework: the registry files ("encreg.txt", "aliasreg.txt",
# "javareg.txt") and every decoder on arbitrary bytes.
ks_fuzzer(converters_registry_fuzzer SOURCES converters_registry.cpp DEPS ks_converters)
ks_fuzzer(converters_decode_fuzzer SOURCES converters_decode.cpp DEPS ks_converters)
