#!/usr/bin/env bash
# The release check: every library and program (the CMake target
# ks_libraries_and_programs; no test binary) compiled with the settings of
# the run command's release build (cmake/release.cmake: -O3), warnings as
# errors. GCC reports some things only when it optimises that far (inlining
# across the standard library), which the sanitizer builds of the test
# command never see, while the run command's first build would print them.
# Any warning fails it, the linker's too (-Werror does not reach those).
#
#   tools/releasecheck.sh [build-dir]    default: build/release-werror
#   KS_BUILD_JOBS=N                      parallel compiles (default: nproc)
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release-werror}
jobs=${KS_BUILD_JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/release.cmake" -DKS_WERROR=ON "${launcher[@]}" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }

echo "releasecheck: every library and program at -O3, warnings as errors, $jobs at a time"
log="$build/releasecheck.log"
status=0
cmake --build "$build" -j "$jobs" --target ks_libraries_and_programs -- -k 0 >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q "warning:" "$log"; then
  cat "$log"
  echo "releasecheck: FAILED (see above)"
  exit 1
fi
echo "releasecheck: clean"
