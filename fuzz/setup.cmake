# Install-information reader of the setup library: arbitrary bytes read in
# each of the three formats, converted, written back and read again.
ks_fuzzer(setup_installinfo_fuzzer SOURCES setup_installinfo_fuzzer.cpp DEPS ks_setup)
# LDIF reader of the setup library: arbitrary bytes read entry by entry.
ks_fuzzer(setup_ldif_fuzzer SOURCES setup_ldif_fuzzer.cpp DEPS ks_setup)
# Pid files of admin-preuninstall: arbitrary bytes give a pid in range or
# none.
ks_fuzzer(setup_pidfile_fuzzer SOURCES setup_pidfile_fuzzer.cpp DEPS ks_setup)
# URL and DN helpers of the setup library and the first line of dbswitch.conf.
ks_fuzzer(setup_urls_fuzzer SOURCES setup_urls_fuzzer.cpp DEPS ks_setup)
