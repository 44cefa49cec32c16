#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them one after
# the other through fuzz/run_target.sh: each with a time limit per input (a
# slow input is a finding, like a crash, and so is any sanitizer report),
# the flags of its fuzz/NAME.options, bounds on its wall time and output, no
# process or file of it left behind, a corpus of its own under
# build/fuzz/corpus/, findings under build/fuzz/artifacts/NAME/ and its
# output in build/fuzz/logs/NAME.log (the tail is shown when it fails).
#
#   tools/fuzz.sh                    list the targets
#   tools/fuzz.sh NAME [NAME...]     run these, 60 seconds each
#   KS_FUZZ_SECONDS=N                seconds per target (default 60)
#   KS_FUZZ_INPUT_TIMEOUT=S          seconds one input may take (default 2)
#   KS_FUZZ_JOBS=N                   parallel build jobs (default: half the
#                                    cores, at least 1), so a fuzz build
#                                    leaves room on a shared machine
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"
cores=$(nproc)
jobs=${KS_FUZZ_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}
case "$jobs" in
  ''|*[!0-9]*|0) echo "fuzz: KS_FUZZ_JOBS must be a whole number of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKS_FUZZ=ON -DKS_BENCH=OFF >/dev/null

if [ $# -eq 0 ]; then
  echo "fuzz targets (tools/fuzz.sh NAME...):"
  sed -n 's/^ks_fuzzer(\([A-Za-z0-9_]*\).*/  \1/p' "$root"/fuzz/*.cmake
  exit 0
fi

cmake --build "$build" -j "$jobs" --target ks_fuzz_reaper "$@"
program() { find "$build" -type f -name "$1" -perm -u+x | head -n 1; }
reaper=$(program ks_fuzz_reaper)
status=0
failed=()
for name in "$@"; do
  bin=$(program "$name")
  [ -n "$bin" ] || { echo "fuzz: no binary for $name" >&2; exit 1; }
  KS_FUZZ_RUNS='' "$root/fuzz/run_target.sh" "$name" "$bin" "$build" "$reaper" || { status=1; failed+=("$name"); }
done
[ "$status" -eq 0 ] || echo "fuzz: failed: ${failed[*]}" >&2
exit "$status"
