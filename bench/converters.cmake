# Converter framework against glibc iconv on the same buffers: UTF-8 and
# UCS-4 on short strings (per call) and on 1 MiB, and the Japanese, Chinese
# and Korean sets on 1 MiB of mixed text; prints our speed relative to
# iconv's.
ks_benchmark(converters_bench SOURCES converters_bench.cpp DEPS ks_converters)
