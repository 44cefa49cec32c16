#!/usr/bin/env bash
# Checks one bound of the fuzz runner: runs a probe target
# (fuzz/probes/probe.cpp) through fuzz/run_target.sh for 300 inputs and
# checks the verdict. Passes when the runner passes a probe that must pass,
# or fails one that must fail saying so; for a finding, when the log holds
# the report and the input was kept. Whatever the verdict, no process of
# the run may hold the probe's lock afterwards (those found are killed).
# STATE_DIR is made afresh and removed at the end, with what the probe may
# have left outside it.
#
#   fuzz/probes/check.sh NAME BINARY REAPER STATE_DIR VERDICT [REPORT]
#   VERDICT  'pass', or an extended regular expression the runner's
#            complaint must match
#   REPORT   an extended regular expression the run's log must match
set -euo pipefail

if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "usage: $0 NAME BINARY REAPER STATE_DIR VERDICT [REPORT]" >&2
  exit 2
fi
name=$1 bin=$2 reaper=$3 state=$4 verdict=$5 report=${6:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rm -rf "$state"
mkdir -p "$state/probe"
export KS_PROBE_DIR="$state/probe" KS_PROBE_TAG="$$" KS_FUZZ_RUNS=300
lock="$KS_PROBE_DIR/lock"
shm="/dev/shm/ks-fuzz-probe-$KS_PROBE_TAG"

errors=0
bad() { echo "check $name: $1" >&2; errors=1; }
# A process of the run that still holds the lock outlived it.
lingering() { [ -f "$lock" ] && ! flock -n "$lock" true; }
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if lingering; then kill -KILL "$(head -n 1 "$lock")" 2>/dev/null || true; fi
  rm -f "$shm"
  rm -rf "$state"
}
trap cleanup EXIT

set +e
complaint=$("$here/../run_target.sh" "$name" "$bin" "$state" "$reaper" 2>&1 >/dev/null)
status=$?
set -e
log="$state/logs/$name.log"

if [ "$verdict" = pass ]; then
  [ "$status" -eq 0 ] || bad "the runner failed a good target (status $status): $complaint"
elif [ "$status" -ne 1 ]; then
  bad "the runner passed the probe or did not run it (status $status): $complaint"
elif ! grep -q -E -- "$verdict" <<<"$complaint"; then
  bad "the runner's complaint does not match '$verdict': $complaint"
fi
if [ -n "$report" ]; then
  grep -q -E -- "$report" "$log" || bad "no '$report' in the log"
  [ -n "$(find "$state/artifacts/$name" -type f)" ] || bad "no input kept in $state/artifacts/$name"
fi
if lingering; then bad "process $(head -n 1 "$lock") of the run still runs after it"; fi
exit "$errors"
