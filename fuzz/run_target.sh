#!/usr/bin/env bash
# Runs one built fuzz target the way every run of it is made (tools/fuzz.sh
# and the fuzz_* checks of the fuzz build): with its own flags, its own
# temporary directory and a bound on its wall time. Fails when the target
# finds something (crash, leak, slow input), outlives the bound (it is
# killed), leaves files in its temporary directory, or writes more than a
# few lines of its own (a target's output drowns libFuzzer's).
#
#   fuzz/run_target.sh NAME BINARY STATE_DIR
#   KS_FUZZ_SECONDS=N        seconds to run (default 60)
#   KS_FUZZ_RUNS=N           instead: N inputs from an empty corpus of its own
#   KS_FUZZ_INPUT_TIMEOUT=S  seconds one input may take (default 2)
#
# STATE_DIR keeps, per target: corpus/NAME (grown across runs), artifacts/
# NAME/ (the inputs of findings), logs/NAME.log (libFuzzer's output of the
# last run) and tmp/NAME ($TMPDIR of the run, removed when it is left empty).
#
# A target's own flags are in fuzz/NAME.options beside its source: libFuzzer
# flags, one a line, '#' starting a comment. They follow the flags given
# here, so a target can override them.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 NAME BINARY STATE_DIR" >&2; exit 2; }
name=$1 bin=$2 state=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${KS_FUZZ_SECONDS:-60}
runs=${KS_FUZZ_RUNS:-}
input_timeout=${KS_FUZZ_INPUT_TIMEOUT:-2}
for v in "$seconds" "$input_timeout" ${runs:+"$runs"}; do
  case "$v" in
    ''|*[!0-9]*) echo "fuzz: '$v' is not a whole number of seconds or inputs" >&2; exit 2 ;;
  esac
done
# Lines of the target's own that a run may write (a warning at start-up).
own_lines_allowed=20

flags=()
if [ -f "$here/$name.options" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -z "$line" ] || flags+=("$line")
  done <"$here/$name.options"
fi

mkdir -p "$state/corpus" "$state/logs" "$state/tmp" "$state/artifacts/$name"
log="$state/logs/$name.log"
tmp="$state/tmp/$name"
rm -rf "$tmp"
mkdir -p "$tmp"
if [ -n "$runs" ]; then
  corpus="$state/corpus/$name.runs"
  rm -rf "$corpus"
  bound_flag=-runs="$runs"
  # At most every input at its time limit, rarely near it.
  budget=$(( runs * input_timeout / 4 + 60 ))
  what="$runs inputs"
else
  corpus="$state/corpus/$name"
  bound_flag=-max_total_time="$seconds"
  # libFuzzer stops itself at -max_total_time between inputs; the margin
  # covers the set-up before the clock starts, the last input and its report.
  budget=$(( seconds + 4 * input_timeout + 60 ))
  what="$seconds s"
fi
mkdir -p "$corpus"

# Run as root, the target gets a /tmp of its own (that same directory,
# mounted over /tmp for it alone), so what it leaves under a /tmp path
# written into it is found too; otherwise (or when the binary or the state
# directory are under /tmp themselves) only $TMPDIR leads there.
isolate=()
under_tmp=no
for p in "$(realpath "$bin")" "$(realpath "$state")"; do
  case "$p/" in /tmp/*) under_tmp=yes ;; esac
done
if [ "$under_tmp" = no ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  isolate=(unshare -m sh -c 'mount --bind "$0" /tmp && exec "$@"' "$tmp")
fi

echo "== $name: $what, at most $input_timeout s per input"
status=0
TMPDIR="$tmp" timeout -k 10 "$budget" "${isolate[@]}" "$bin" -timeout="$input_timeout" "$bound_flag" -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$state/artifacts/$name/" "${flags[@]}" "$corpus" >"$log" 2>&1 || status=$?

fail() {
  echo "fuzz: $name: $1 (log: $log)" >&2
  tail -n 30 "$log" | sed 's/^/  | /' >&2
  exit 1
}

case "$status" in
  0) ;;
  124|137) fail "still running after $budget s; killed" ;;
  *) fail "ended with status $status: a finding (its input is in $state/artifacts/$name/) or a failed start" ;;
esac
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | head -n 5)
[ -z "$left" ] || fail "left files in its temporary directory: $(echo $left)"
rmdir "$tmp"
# What is not libFuzzer's (progress, new functions reached, the dictionary
# it recommends, final statistics) is the target's.
libfuzzer='^(INFO: |#[0-9]+[[:space:]]|[[:space:]]NEW_FUNC|###### |".*" # Uses: [0-9]+$|Done [0-9]+ runs|stat::|WARNING: |MS: |'
libfuzzer+='Loaded [0-9]|Running: |Executed |==[0-9]+== ?(NOTE|libFuzzer)|[[:space:]]*$)'
own=$(grep -c -v -E "$libfuzzer" "$log" || true)
if [ "$own" -gt "$own_lines_allowed" ]; then
  fail "wrote $own lines of its own; quiet it or close its standard error in $name.options (-close_fd_mask=2)"
fi
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
echo "   ${execs:-?} inputs, ${rate:-?} exec/s"
