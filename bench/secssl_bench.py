#!/usr/bin/env python3
"""SSL 3.0 serving: our server against Java 17's, under the same load.

    python3 bench/secssl_bench.py BUILD_DIR [HANDSHAKES] [MEBIBYTES] [--cores N] [--workers N]

Makes the test PKI (tests/ssl/make_pki.sh: RSA 1024, SHA-1), starts our
server (ks_sslpeer server, forked workers sharing the session-ID file cache)
and Java's (SslPeer server, a pool of threads, its in-memory cache) on
loopback with the same certificate. Both servers run pinned with taskset to
the same CPUs (0 to N-1, --cores, default 2) with the same number of
workers (--workers, default 4: our forked processes, Java's pool threads;
each serves one connection at a time), and the clients run pinned to the
other CPUs. Java's load generator (SslPeer client, 4 connections at a time)
drives both: full handshakes per second, resumed handshakes per second
(suite 0x0004), and echo throughput in MB/s with 16 KiB writes for 0x0004
and 0x000A. Each server is warmed up first. Every line prints our figure,
Java's and the ratio (ours / Java's; 1.0 or more is the goal). The clients
send at once (--no-delay, TCP_NODELAY, as browsers do): otherwise a
client's first data after a resumed handshake waits for the acknowledgement
of its Finished message, and the handshake rows measure that wait rather
than either server. Java's server sends at once too (its own records of a
flight leave apart otherwise); ours needs no such switch.

A second table pairs each stack with itself under the same load: our
client (ks_sslpeer client --bench-handshakes / --bench-bytes, 4 threads,
checking the server against the test CA) driving our server, beside Java's
client driving Java's server.

Nothing runs as a system service; everything stops at the end.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import JAVA_HOME, JAVA_PEER, ROOT, java_command, stop_group


def start(command, log):
    """A server printing port=N first; its own process group. Its lines go
    to a file, so a long run never fills a pipe nobody reads."""
    out = open(log, "w")
    proc = subprocess.Popen(command, stdout=out, text=True, start_new_session=True)
    out.close()
    deadline = time.time() + 60
    while time.time() < deadline and proc.poll() is None:
        with open(log) as f:
            m = re.match(r"port=(\d+)", f.readline())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.1)
    stop_group(proc)
    sys.exit("server did not start: %s" % open(log).read())


# The CPUs the clients run on (set by main).
CLIENT_CPUS = []


def load(classes, port, args):
    out = subprocess.run(CLIENT_CPUS + java_command(classes, ["client", "--connect", "127.0.0.1:%d" % port,
                                                              "--no-delay"] + args),
                         capture_output=True, text=True, timeout=1800)
    m = re.search(r"rate=([\d.]+)", out.stdout)
    if out.returncode != 0 or not m:
        sys.exit("load failed on port %d: %s %s" % (port, out.stdout, out.stderr))
    return float(m.group(1))


def our_load(peer, port, pki, args):
    """Our client's load mode against a server: the rate it prints."""
    out = subprocess.run(CLIENT_CPUS + [peer, "client", "--connect", "127.0.0.1:%d" % port, "--url", "localhost",
                                        "--ca", os.path.join(pki, "ca.pem"), "--protocols", "ssl3", "--no-delay",
                                        "1"] + args,
                         capture_output=True, text=True, timeout=1800)
    m = re.search(r"rate=([\d.]+)", out.stdout)
    if out.returncode != 0 or not m:
        sys.exit("our load failed on port %d: %s %s" % (port, out.stdout, out.stderr))
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("build")
    ap.add_argument("handshakes", nargs="?", type=int, default=2000)
    ap.add_argument("mebibytes", nargs="?", type=int, default=256)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    build, handshakes, mebibytes = args.build, args.handshakes, args.mebibytes
    ncpu = os.cpu_count() or 2
    if ncpu < args.cores + 1:
        sys.exit("need more than %d processors" % args.cores)
    server_cpus = ["taskset", "-c", "0-%d" % (args.cores - 1)]
    CLIENT_CPUS[:] = ["taskset", "-c", "%d-%d" % (args.cores, ncpu - 1)]
    peer = os.path.join(build, "tests", "ssl", "ks_sslpeer")
    tmp = tempfile.mkdtemp(prefix="secsslbench")
    procs = []
    try:
        pki = os.path.join(tmp, "pki")
        subprocess.run(["bash", os.path.join(ROOT, "tests", "ssl", "make_pki.sh"), pki], check=True,
                       capture_output=True)
        classes = os.path.join(tmp, "classes")
        os.mkdir(classes)
        subprocess.run([os.path.join(JAVA_HOME, "bin", "javac"), "-d", classes,
                        os.path.join(JAVA_PEER, "SslPeer.java")], check=True)
        identity = ["--cert", os.path.join(pki, "localhost.pem"), "--key", os.path.join(pki, "localhost.key")]
        ours, our_port = start(server_cpus + [peer, "server", "--port", "0", "--count", "0", "--workers",
                                              str(args.workers), "--protocols", "ssl3"] + identity,
                               os.path.join(tmp, "ours.log"))
        procs.append(ours)
        java, java_port = start(server_cpus + java_command(classes, ["server", "--port", "0", "--threads",
                                                                     str(args.workers), "--protocols", "SSLv3",
                                                                     "--no-delay"] + identity),
                                os.path.join(tmp, "java.log"))
        procs.append(java)
        print("Both servers on CPUs %s with %d workers each (ours: forked processes sharing the session-ID file"
              " cache; Java 17: a pool of threads and its in-memory cache), each worker serving one connection at"
              " a time; the clients on CPUs %s." % (server_cpus[-1], args.workers, CLIENT_CPUS[-1]))
        print("Measured: handshakes per second (4 connections at a time, RSA-1024 key exchange, suite 0x0004),"
              " and echo MB/s with 16 KiB writes over one connection.")
        print()

        def both(args, warm, scale=1.0):
            for port in (our_port, java_port):
                load(classes, port, warm)
            return load(classes, our_port, args) * scale, load(classes, java_port, args) * scale

        rows = []
        def hs(n):
            return ["--bench-handshakes", str(n), "--concurrency", "4", "--suites", "0x0004"]

        warm_hs = hs(max(50, handshakes // 10))
        rows.append(("full handshakes/s (0x0004)",) + both(hs(handshakes), warm_hs))
        rows.append(("resumed handshakes/s (0x0004)",) + both(hs(handshakes) + ["--resume"], warm_hs + ["--resume"]))
        for suite in ("0x0004", "0x000a"):
            run = ["--bench-bytes", str(mebibytes << 20), "--suites", suite]
            warm = ["--bench-bytes", str(16 << 20), "--suites", suite]
            rows.append(("echo MB/s %s, 16 KiB writes" % suite,) + both(run, warm, 1.0 / 1e6))
        print("%-34s %12s %12s %7s" % ("SSL 3.0, Java 17 client load", "ours", "Java", "ratio"))
        for name, ours_rate, java_rate in rows:
            ratio = ours_rate / java_rate if java_rate > 0 else 0.0
            print("%-34s %12.1f %12.1f %7.2f" % (name, ours_rate, java_rate, ratio))

        # Each stack with itself: our client and server, Java's client and
        # server; the same load as above, each pair warmed up first.
        def paired(ours_args, java_args, warm_ours, warm_java, scale=1.0):
            our_load(peer, our_port, pki, warm_ours)
            load(classes, java_port, warm_java)
            return (our_load(peer, our_port, pki, ours_args) * scale, load(classes, java_port, java_args) * scale)

        def our_hs(n, resume):
            return ["--bench-handshakes", str(n), "--concurrency", "4", "--suites", "0x0004", "--resume",
                    "1" if resume else "0"]

        pairs = []
        for resume in (False, True):
            name = "%s handshakes/s (0x0004)" % ("resumed" if resume else "full")
            extra = ["--resume"] if resume else []
            pairs.append((name,) + paired(our_hs(handshakes, resume), hs(handshakes) + extra,
                                          our_hs(max(50, handshakes // 10), resume), warm_hs + extra))
        for suite in ("0x0004", "0x000a"):
            run = ["--bench-bytes", str(mebibytes << 20), "--suites", suite]
            warm = ["--bench-bytes", str(16 << 20), "--suites", suite]
            pairs.append(("echo MB/s %s, 16 KiB writes" % suite,) + paired(run, run, warm, warm, 1.0 / 1e6))
        print()
        print("%-34s %12s %12s %7s" % ("SSL 3.0, each stack with itself", "ours-ours", "Java-Java", "ratio"))
        for name, ours_rate, java_rate in pairs:
            ratio = ours_rate / java_rate if java_rate > 0 else 0.0
            print("%-34s %12.1f %12.1f %7.2f" % (name, ours_rate, java_rate, ratio))
    finally:
        for p in procs:
            stop_group(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
