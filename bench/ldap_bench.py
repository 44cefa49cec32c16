#!/usr/bin/env python3
"""Runs the LDAP client benchmark and the libldap peer on one private slapd
holding the demo tree plus 10,000 entries, and prints ours/peer ratios
(below 1.0 means we are faster).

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
            times[b["run_name"]] = (b["real_time"], b["time_unit"], b.get("items_per_second"))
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
        dirpath = os.path.join(tmp, "slapd")
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", dirpath,
                        os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif"), bulk],
                       check=True, capture_output=True)
        env = dict(os.environ)
        with open(os.path.join(dirpath, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v.strip("'")
        try:
            a = run(ours, env)
            b = run(peer, env)
        finally:
            subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", dirpath], check=False)
        print("%-50s %14s %14s %8s" % ("benchmark", "ours", "libldap", "ratio"))
        rates = []
        for name in sorted(a):
            ta, unit, ra = a[name]
            tb, _, rb = b.get(peer_name(name), (float("nan"), unit, None))
            print("%-50s %11.1f %-2s %11.1f %-2s %8.2f" % (name, ta, unit, tb, unit, ta / tb))
            if ra and rb:
                rates.append((name, ra, rb))
        for name, ra, rb in rates:
            print("%-50s %9.0f/s ours %9.0f/s libldap" % (name, ra, rb))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
