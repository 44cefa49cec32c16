# Resource-file reader of the Unicode classes: any bytes, 8-bit or UCS-2.
ks_fuzzer(unicode_rbparse_fuzzer SOURCES unicode_rbparse_fuzzer.cpp DEPS ks_unicode)
