#!/usr/bin/env python3
"""Runs the LDAP client benchmark and the libldap peer on one private slapd
holding the demo tree plus 10,000 entries under ou=Bulk and 10 of the same
shape under ou=Small, and prints the ratio of the peer's time to ours (above
1.0: we are faster).

Both sides: one process each, one connection, LDAPv3; the bulk searches are
one-level searches that read every value of every entry (first/next
attribute, get_values_len, free); BM_BulkSearchAfterThreads repeats the
10,000-entry search after the eight-thread benchmarks ran in the same
process.

  python3 bench/ldap_bench.py [BUILD_DIR]     (default build/release)

The binaries are BUILD_DIR/bench/ldap_bench and ldap_peer_bench (or directly
in BUILD_DIR).
"""
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find(build, name):
    for p in (os.path.join(build, "bench", name), os.path.join(build, name)):
        if os.path.exists(p):
            return p
    raise SystemExit("no %s under %s (configure with KS_BENCH=ON and build it)" % (name, build))


def run(binary, env):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            times[b["run_name"]] = (b["real_time"], b["time_unit"], b.get("items_per_second"), b["cpu_time"])
    return times


def peer_name(name):
    """Our variants of one workload (BM_X_HandOver, BM_X_TakingTurns) are
    measured against the peer's BM_X."""
    return re.sub(r"_(HandOver|TakingTurns)(?=/|$)", "", name)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    ours, peer = find(build, "ldap_bench"), find(build, "ldap_peer_bench")
    tmp = tempfile.mkdtemp(prefix="ks-ldap-bench-")
    try:
        bulk = os.path.join(tmp, "bulk.ldif")
        with open(bulk, "w") as f:
            f.write("dn: ou=Bulk, @SUFFIX@\nobjectClass: organizationalUnit\nou: Bulk\n\n")
            for i in range(10000):
                f.write("dn: uid=u%05d, ou=Bulk, @SUFFIX@\nobjectClass: inetOrgPerson\nuid: u%05d\n"
                        "cn: User %05d\nsn: Number%05d\nmail: u%05d@example.com\n"
                        "description: bulk entry for the client benchmark\n\n" % (i, i, i, i, i))
            f.write("dn: ou=Small, @SUFFIX@\nobjectClass: organizationalUnit\nou: Small\n\n")
            for i in range(10):
                f.write("dn: uid=s%05d, ou=Small, @SUFFIX@\nobjectClass: inetOrgPerson\nuid: s%05d\n"
                        "cn: User %05d\nsn: Number%05d\nmail: s%05d@example.com\n"
                        "description: bulk entry for the client benchmark\n\n" % (i, i, i, i, i))
        dirpath = os.path.join(tmp, "slapd")
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", dirpath,
                        os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif"), bulk],
                       check=True, capture_output=True)
        env = dict(os.environ)
        with open(os.path.join(dirpath, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v.strip("'")
        if os.environ.get("KS_BENCH_KEEP_SLAPD"):
            # For profiling: leave the directory running and say where it is.
            print("slapd left running; its environment is in %s/env" % dirpath)
            tmp = None
            return
        try:
            a = run(ours, env)
            b = run(peer, env)
        finally:
            subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", dirpath], check=False)
        # Wall time includes slapd's work; the client's own CPU time is what
        # the two libraries spend (per entry for the bulk searches).
        print("%-46s %12s %12s %6s %12s %12s %6s" % ("benchmark (wall, client CPU)", "ours", "libldap",
                                                   "peer/us", "CPU ours", "CPU libldap", "peer/us"))
        per_entry = []
        for name in sorted(a):
            ta, unit, ra, ca = a[name]
            tb, _, rb, cb = b.get(peer_name(name), (float("nan"), unit, None, float("nan")))
            print("%-46s %9.1f %-2s %9.1f %-2s %6.2f %9.1f %-2s %9.1f %-2s %6.2f" %
                  (name, ta, unit, tb, unit, tb / ta, ca, unit, cb, unit, cb / ca))
            m = re.search(r"Bulk\w*/(\d+)/", name)
            if m and unit == "us":
                n = int(m.group(1))
                per_entry.append((name, ta / n, tb / n, ca / n, cb / n))
        for name, wa, wb, ca, cb in per_entry:
            print("%-46s per entry: wall %6.2f us ours %6.2f us libldap; client CPU %6.2f us ours %6.2f us libldap" %
                  (name, wa, wb, ca, cb))
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
