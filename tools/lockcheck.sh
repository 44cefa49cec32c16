#!/usr/bin/env bash
# The lock check: every source of every target (libraries, programs, tests,
# benchmarks) compiled by clang with -fsyntax-only, so that the lock rules
# written as attributes (GUARDED_BY, REQUIRES, EXCLUDES, ACQUIRE, RELEASE in
# platform/base/thread_annotations.h) are checked even where the builds use
# GCC. Only compiles: nothing is linked or run. Any warning fails it (the
# project's warnings are errors; -Wthread-safety is on under clang).
#
#   tools/lockcheck.sh [build-dir]    default: build/lockcheck
#   KS_BUILD_JOBS=N                   parallel compiles (default: nproc)
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/lockcheck}
jobs=${KS_BUILD_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKS_WERROR=ON -DKS_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }

# One line per translation unit: "directory<TAB>command". Each command is the
# build's own, with its output dropped and -fsyntax-only added.
python3 - "$build/compile_commands.json" >"$build/units.txt" <<'PY'
import json, shlex, sys
for unit in json.load(open(sys.argv[1])):
    args = unit.get("arguments") or shlex.split(unit["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        if a in ("-MF", "-MT", "-MQ"):
            skip = True
            continue
        out.append(a)
    out.append("-fsyntax-only")
    print(unit["directory"] + "\t" + shlex.join(out))
PY

count=$(wc -l <"$build/units.txt")
echo "lockcheck: $count translation units, clang -fsyntax-only, $jobs at a time"
log="$build/lockcheck.log"
# xargs exits non-zero if any compile failed; every unit is still compiled,
# so the log shows every failure at once.
status=0
tr '\n' '\0' <"$build/units.txt" | xargs -0 -P "$jobs" -n 1 sh -c '
  dir=${1%%	*}; cmd=${1#*	}
  cd "$dir" && eval "$cmd"' sh >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q "warning:\|error:" "$log"; then
  cat "$log"
  echo "lockcheck: FAILED (see above)"
  exit 1
fi
echo "lockcheck: clean"
