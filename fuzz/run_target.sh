#!/usr/bin/env bash
# Runs one built fuzz target the way every run of it is made (tools/fuzz.sh
# and the fuzz_* checks of the fuzz build): with its own flags, its own
# temporary and working directory, a bound on its wall time and on its
# output, and no process of it left behind. Fails when the target finds
# something (crash, leak, slow input, any report of a sanitizer), outlives
# the bound (it is killed), leaves a process running (it is killed), leaves
# files in its temporary or working directory or in /dev/shm, writes more
# than a few lines or bytes of its own (a target's output drowns
# libFuzzer's), or writes more than the log may hold.
#
#   fuzz/run_target.sh NAME BINARY STATE_DIR REAPER
#   REAPER                   the fuzz build's ks_fuzz_reaper (fuzz/reaper.cpp)
#   KS_FUZZ_SECONDS=N        seconds to run (default 60)
#   KS_FUZZ_RUNS=N           instead: N inputs from an empty corpus of its own
#   KS_FUZZ_INPUT_TIMEOUT=S  seconds one input may take (default 2)
#
# STATE_DIR keeps, per target: corpus/NAME (grown across runs), artifacts/
# NAME/ (the inputs of findings), logs/NAME.log (libFuzzer's output of the
# last run, cut at 16 MiB and 8 KiB for each second of its bound on wall
# time) and tmp/NAME ($TMPDIR and the working directory of the run, removed
# when it is left empty).
#
# A target's own flags are in fuzz/NAME.options beside its source: libFuzzer
# flags, one a line, '#' starting a comment. They follow the flags given
# here, so a target can override them.
#
# The sanitizers' options are set here (after any the caller exported, so
# these win): undefined behaviour halts the run as an address error does,
# and leaks are looked for.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 NAME BINARY STATE_DIR REAPER" >&2; exit 2; }
name=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(realpath "$2")
mkdir -p "$3"
state=$(cd "$3" && pwd)
reaper=$(realpath "$4")
[ -x "$bin" ] || { echo "fuzz: $name: no program $bin" >&2; exit 2; }
[ -x "$reaper" ] || { echo "fuzz: no reaper $reaper (build ks_fuzz_reaper)" >&2; exit 2; }
seconds=${KS_FUZZ_SECONDS:-60}
runs=${KS_FUZZ_RUNS:-}
input_timeout=${KS_FUZZ_INPUT_TIMEOUT:-2}
for v in "$seconds" "$input_timeout" ${runs:+"$runs"}; do
  case "$v" in
    ''|*[!0-9]*) echo "fuzz: '$v' is not a whole number of seconds or inputs" >&2; exit 2 ;;
  esac
done
# Lines and bytes of the target's own that a run may write (a warning at
# start-up).
own_lines_allowed=20
own_bytes_allowed=4096
# The reaper's status when the target ended well but left processes.
reaper_left_status=3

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
shm_left="$state/tmp/$name.shm"
rm -rf "$tmp" "$shm_left"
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
# The size of the whole log: libFuzzer's own output is at most some hundreds
# of kilobytes in a run's first minute and less in each after it. A run that
# writes more is stopped (its output pipe closes) and fails.
log_bytes_allowed=$(( (16 << 20) + 8192 * budget ))
mkdir -p "$corpus"

# Run as root, the target gets a mount namespace of its own: an empty
# /dev/shm (a memory file system, like the real one) whose entries left at
# its end are listed in $shm_left, and its temporary directory mounted over
# /tmp, so what it leaves under a /tmp path written into it is found too
# (not when the binary or the state directory are under /tmp themselves:
# only $TMPDIR leads there then). Otherwise the entries of /dev/shm owned by
# the user that appear during the run are taken for the target's (a run of
# the same user beside it may leave some too).
isolate=()
shm_before=
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  bind_tmp=yes
  for p in "$bin" "$state"; do
    case "$p/" in /tmp/*) bind_tmp=no ;; esac
  done
  # shellcheck disable=SC2016  # expanded by the inner shell
  isolate=(unshare -m sh -c '
    tmp=$1 bind_tmp=$2 left=$3
    shift 3
    mount -t tmpfs -o mode=1777 ks-fuzz-shm /dev/shm || exit 125
    if [ "$bind_tmp" = yes ]; then mount --bind "$tmp" /tmp || exit 125; fi
    status=0
    "$@" || status=$?
    ls -A /dev/shm >"$left"
    exit "$status"' sh "$tmp" "$bind_tmp" "$shm_left")
else
  shm_entries() { find /dev/shm -mindepth 1 -maxdepth 1 -user "$(id -u)" -printf '%f\n' 2>/dev/null | sort; }
  shm_before=$(shm_entries)
fi

echo "== $name: $what, at most $input_timeout s per input"
export TMPDIR="$tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
set +e
(
  cd "$tmp" &&
    exec "$reaper" timeout -k 10 "$budget" "${isolate[@]}" "$bin" -timeout="$input_timeout" "$bound_flag" \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$state/artifacts/$name/" "${flags[@]}" "$corpus"
) 2>&1 | head -c $(( log_bytes_allowed + 1 )) >"$log"
statuses=("${PIPESTATUS[@]}")
set -e
status=${statuses[0]}

fail() {
  echo "fuzz: $name: $1 (log: $log)" >&2
  tail -n 30 "$log" | cut -c 1-300 | sed 's/^/  | /' >&2
  exit 1
}

log_bytes=$(stat -c %s "$log")
[ "$log_bytes" -le "$log_bytes_allowed" ] || fail "wrote more than $log_bytes_allowed bytes; stopped"
case "$status" in
  0) ;;
  124|137) fail "still running after $budget s; killed" ;;
  "$reaper_left_status") fail "left processes running (killed, named in the log)" ;;
  *) fail "ended with status $status: a finding (its input is in $state/artifacts/$name/) or a failed start" ;;
esac
# A report from a process of the target's own (a child it started) ends
# that process only.
if grep -q -E '^==[0-9]+==ERROR: [A-Za-z]+Sanitizer|^SUMMARY: [A-Za-z]+Sanitizer|: runtime error: ' "$log"; then
  fail "a sanitizer reported an error"
fi
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | head -n 5)
[ -z "$left" ] || fail "left files in its temporary or working directory: ${left//$'\n'/ }"
rmdir "$tmp"
if [ ${#isolate[@]} -gt 0 ]; then
  [ -f "$shm_left" ] || fail "did not say what it left in /dev/shm"
  left=$(head -n 5 "$shm_left")
  rm -f "$shm_left"
else
  left=$(comm -13 <(echo "$shm_before") <(shm_entries) | head -n 5)
fi
[ -z "$left" ] || fail "left files in /dev/shm: ${left//$'\n'/ }"
# What is not libFuzzer's (progress, new functions reached, the dictionary
# it recommends, final statistics, its few INFO lines) is the target's.
libfuzzer='^(#[0-9]+[[:space:]]|[[:space:]]NEW_FUNC|###### |".*" # Uses: [0-9]+$|Done [0-9]+ runs|stat::|WARNING: |MS: |'
libfuzzer+='Loaded [0-9]|Running: |Executed |==[0-9]+== ?(NOTE|libFuzzer)|'
libfuzzer+='INFO: (Running with entropic power schedule|Seed: [0-9]+$|Loaded [0-9]+ (modules|PC tables)|'
libfuzzer+='-max_len is not provided|A corpus is not provided|seed corpus: files: | *[0-9]+ files found in |'
libfuzzer+='fuzzed for [0-9]+ (seconds|iterations), wrapping up soon$|exiting: [0-9]+ time: [0-9]+s$|'
libfuzzer+='libFuzzer disabled leak detection after every mutation))'
own_lines=$(grep -c -v -E "$libfuzzer" "$log" || true)
own_bytes=$({ grep -v -E "$libfuzzer" "$log" || true; } | wc -c)
if [ "$own_lines" -gt "$own_lines_allowed" ] || [ "$own_bytes" -gt "$own_bytes_allowed" ]; then
  fail "wrote $own_lines lines ($own_bytes bytes) of its own; quiet it or close its standard error in $name.options (-close_fd_mask=2)"
fi
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
echo "   ${execs:-?} inputs, ${rate:-?} exec/s"
