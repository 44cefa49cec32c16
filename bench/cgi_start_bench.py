#!/usr/bin/env python3
"""The CPU ks-admin spends to run one program, with its threads at their
idle number and with hundreds more parked, in one run.

  python3 bench/cgi_start_bench.py BUILD_DIR [--starts N] [--threads N] [--cores N] [--rounds N]

BUILD_DIR is a release build holding admserv/ks-admin
(cmake --build BUILD_DIR --target cgi_start_bench). A private slapd and a
server root are made as for the tests; ks-admin runs pinned to CPUs 0 to
N-1 (--cores, default 2) with IdleThreadTimeout 20, so that the threads it
makes for a crowd stay, parked, while they are measured, and are gone
before the next round.

Each round: the front page (/dist/download, a shell program of the open
area) asked for STARTS times one after the other with the threads the
idle server has; then connections that send half a request head make it
start THREADS threads (default 500; the connections are closed and the
threads park) and the front page is asked for STARTS times again. The CPU
of a start is the time the ks-admin process's threads ran (the scheduler's
figures; its programs are not counted: what their start costs the server
is the question) over the starts. The ratio is the CPU with many threads
over the CPU with few (1.0: a start costs a bigger server no more); the
rounds alternate the two, so that the machine's load moves both alike.

The harness in the same spirit, without a server: cgi_spawn_bench
(bench/cgi.cmake), which also shows fork + exec for comparison.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import ROOT, free_port, stop_group

# IdleThreadTimeout of the server: long enough for a row with many threads,
# short enough that they are gone before the next round's row with few.
IDLE_SECONDS = 20


def wait_ready(port, proc, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("ks-admin ended with status %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("ks-admin on port %d did not answer" % port)


def get(port, path):
    """The status of a GET, or 0."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return int(got[9:12]) if got.startswith(b"HTTP/") else 0


def own_cpu(pid):
    """The time the process's threads have run, in seconds (the scheduler's
    nanoseconds: the clock ticks of /proc/PID/stat are too coarse for a
    start); its threads stay for the measurement."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def grow(port, pid, target):
    """Makes ks-admin start threads until it has target of them, then lets
    them park: their number."""
    # Half a request head on each connection holds a session thread (for a
    # second or so once half the threads wait on clients: more connections
    # follow until the threads are there).
    held = []
    deadline = time.time() + 60
    while threads(pid) < target and len(held) < 4 * target and time.time() < deadline:
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /dist/download HTTP/1.1\r\n")
            held.append(s)
        time.sleep(0.05)
    for s in held:
        s.close()
    time.sleep(3)  # the threads park
    return threads(pid)


def measure(port, pid, starts):
    """CPU milliseconds of ks-admin per front page."""
    if get(port, "/dist/download") != 200:  # its pages in the cache
        raise SystemExit("the front page does not answer 200")
    before = own_cpu(pid)
    for _ in range(starts):
        status = get(port, "/dist/download")
        if status != 200:
            raise SystemExit("the front page answered %d" % status)
    return (own_cpu(pid) - before) * 1000 / starts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--starts", type=int, default=300)
    ap.add_argument("--threads", type=int, default=500)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    admin = os.path.join(os.path.abspath(args.build), "admserv", "ks-admin")
    if not os.path.exists(admin):
        raise SystemExit("no %s (cmake --build %s --target cgi_start_bench)" % (admin, args.build))
    cpus = "0-%d" % (args.cores - 1)

    tmp = tempfile.mkdtemp(prefix="ks-cgi-bench-")
    os.chmod(tmp, 0o755)
    sroot = os.path.join(tmp, "serverroot")
    slapd_dir = os.path.join(tmp, "slapd")
    proc = None
    try:
        port = free_port()
        script = os.path.join(ROOT, "tests", "fixtures", "serverroot", "make-serverroot.sh")
        ldif = os.path.join(tmp, "admin-server.ldif")
        subprocess.run([script, "ldif", sroot, str(port), ldif], check=True)
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", slapd_dir,
                        os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif"), ldif],
                       check=True, capture_output=True)
        subprocess.run([script, "root", sroot, str(port), os.path.join(slapd_dir, "env")], check=True)
        with open(os.path.join(sroot, "vevad-izav", "config", "kscore.conf"), "a") as f:
            f.write("# benchmark: threads made for a crowd stay parked while measured\nIdleThreadTimeout %d\n"
                    % IDLE_SECONDS)
            # The front page at the server's priority: at the open area's
            # own it waits for whatever else runs on the CPUs, and a row
            # that lasts past IdleThreadTimeout loses the parked threads.
            f.write("CgiOpenNice 0\n")
        proc = subprocess.Popen(["taskset", "-c", cpus, admin, "-n", "-d", os.path.join(sroot, "vevad-izav", "config")],
                                cwd=os.path.join(sroot, "vevad-izav"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        wait_ready(port, proc)
        pid = proc.pid
        time.sleep(1)

        print("ks-admin (%s) on CPUs %s: the front page %d times, one after the other, per row;"
              % (admin, cpus, args.starts))
        print("CPU = the time the ks-admin process's threads ran, per front page.\n")
        print("%-6s %10s %12s %10s %12s %8s" % ("round", "threads", "CPU ms", "threads", "CPU ms", "ratio"))
        idle = threads(pid)
        ratios = []
        for r in range(args.rounds):
            # The threads of the round before have ended.
            deadline = time.time() + IDLE_SECONDS + 30
            while threads(pid) > idle and time.time() < deadline:
                time.sleep(0.5)
            few_threads = threads(pid)
            few = measure(port, pid, args.starts)
            many_threads = grow(port, pid, args.threads)
            many = measure(port, pid, args.starts)
            ratios.append(many / few)
            print("%-6d %10d %12.3f %10d %12.3f %8.2f" % (r + 1, few_threads, few, many_threads, many, many / few))
        ratios.sort()
        print("\nCPU with many threads / with few, median of %d rounds: %.2f" % (len(ratios), ratios[len(ratios) // 2]))
    finally:
        if proc is not None:
            stop_group(proc)
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", slapd_dir], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
