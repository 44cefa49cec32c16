#!/usr/bin/env bash
# The lock check: the sources of every target (libraries, programs, tests,
# benchmarks) that can hold a lock rule, compiled by clang with
# -fsyntax-only, so that the lock rules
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

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKS_WERROR=ON -DKS_BENCH=ON -DKS_PCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }

# The translation units that can hold a lock rule: those that include the
# annotations header, directly or through the project's own headers (found
# by following the quoted includes, which name files from the root or from
# the including file's directory). A unit that never sees the header has no
# attribute for the analysis to check. One line per unit:
# "directory<TAB>command", the build's own command with its output dropped
# and -fsyntax-only added.
python3 - "$root" "$build/compile_commands.json" >"$build/units.txt" <<'PY'
import json, os, re, shlex, sys
root, db = sys.argv[1], sys.argv[2]
target = os.path.join(root, "platform/base/thread_annotations.h")
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
memo = {}
def sees(path, stack=()):
    if path == target:
        return True
    if path in memo:
        return memo[path]
    if path in stack:
        return False
    memo_value = False
    try:
        text = open(path, errors="replace").read()
    except OSError:
        text = ""
    for name in include.findall(text):
        for base in (root, os.path.dirname(path)):
            cand = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(cand):
                if sees(cand, stack + (path,)):
                    memo_value = True
                break
        if memo_value:
            break
    memo[path] = memo_value
    return memo_value
for unit in json.load(open(db)):
    src = os.path.normpath(os.path.join(unit["directory"], unit["file"]))
    if not sees(src):
        continue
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
# shellcheck disable=SC2016  # expanded by the inner sh
tr '\n' '\0' <"$build/units.txt" | xargs -0 -P "$jobs" -n 1 sh -c '
  dir=${1%%	*}; cmd=${1#*	}
  cd "$dir" && eval "$cmd"' sh >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q "warning:\|error:" "$log"; then
  cat "$log"
  echo "lockcheck: FAILED (see above)"
  exit 1
fi
echo "lockcheck: clean"
