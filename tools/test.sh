#!/usr/bin/env bash
# The test command: installs what is missing, builds everything with
# AddressSanitizer, UndefinedBehaviorSanitizer and -Werror, runs every CTest
# test, checks the lock rules with clang (tools/lockcheck.sh), compiles every
# library and program as the run command's release build does with warnings
# as errors (tools/releasecheck.sh), then builds the ThreadSanitizer tests
# and runs the "tsan" label.
# Exits non-zero on any failure.
#
#   tools/test.sh              everything
#   KS_BUILD_JOBS=N            parallel compile jobs (default: nproc)
#   KS_TEST_JOBS=N             tests run at once (default: 2 x nproc + 2)
#   KS_SKIP_TSAN=1             leave out the ThreadSanitizer pass
set -euo pipefail

# The system's own programs first: the tests and the demo drive Debian's
# python3 (with its python3-ldap and selenium), slapd and java, not a
# python or java of the user's own that happens to come first on the PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${KS_BUILD_JOBS:-$(nproc)}
# Most tests wait on servers (slapd, ks-admin, a Java or browser peer), so
# more of them run at once than there are cores; those that measure a
# server under load run alone (RUN_SERIAL).
test_jobs=${KS_TEST_JOBS:-$((jobs * 2 + 2))}

"$root/tools/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# ccache (installed with the other packages) keeps compiled objects between
# runs, also between clones of the repository: paths below the root are
# hashed relative to it.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The test binaries' precompiled header (KS_PCH): ccache caches the units
  # that use it only when told that macro and time differences are harmless.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "== build: address and undefined-behaviour sanitizers"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKS_SANITIZE=ON -DKS_WERROR=ON -DKS_BENCH=OFF "${launcher[@]}"
cmake --build "$root/build/asan" -j "$jobs" -- -k 0

echo "== test: every test"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$test_jobs" --timeout 900

echo "== lock check: clang -Wthread-safety, compile only"
KS_BUILD_JOBS=$jobs "$root/tools/lockcheck.sh" "$root/build/lockcheck"

echo "== release check: every library and program as the run command builds them, warnings as errors"
KS_BUILD_JOBS=$jobs "$root/tools/releasecheck.sh" "$root/build/release-werror"

if [ "${KS_SKIP_TSAN:-0}" != 1 ]; then
  echo "== build: thread sanitizer (tests labelled tsan)"
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKS_TSAN=ON -DKS_WERROR=ON -DKS_BENCH=OFF "${launcher[@]}"
  cmake --build "$root/build/tsan" -j "$jobs" --target ks_tsan_tests -- -k 0
  echo "== test: tsan label"
  ctest --test-dir "$root/build/tsan" -L tsan --output-on-failure -j "$test_jobs" --timeout 900
fi
echo "== all tests passed"
