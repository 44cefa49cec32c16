# Server session-cache slots of any bytes (a damaged file, another process's
# torn write): looked up through the real cache files, never read beyond
# their fields.
ks_fuzzer(ssl_sidcache_slot_fuzzer SOURCES ssl_sidcache_slot_fuzzer.cpp DEPS ks_secssl)
