#!/usr/bin/env python3
"""Static files over HTTP: the server core's pipeline against nginx.

    python3 bench/servercore_bench.py BUILD_DIR [SECONDS] [--cores N] [--workers N] [--repeat N]

Serves a 1 KiB, a 64 KiB and a 10 MiB file from the same directory with
servercore_bench_server and with a private nginx (its own configuration,
never the system service), both pinned with taskset to the same CPUs
(0 to N-1, --cores, default 2) and given the same number of workers
(--workers, default 16): our server's serving threads (each serves one
connection at a time, its kept requests in turn) and nginx's worker
processes. wrk (2 threads, as many kept connections as workers, so that
every connection has a worker on both sides) runs pinned to the other CPUs
and measures requests per second; every request of ours runs the full
pipeline, nothing enters the accelerator cache. Each rate is the median of
--repeat rounds (default 3); the ratio is ours / nginx's. Both sides send
file bodies with sendfile(2) (nginx: "sendfile on"; ours: PR_SendFile for
bodies over 16 KiB, smaller ones read and written in one piece). The CPU
columns are the servers' CPU time (user + system, all threads and worker
processes, from /proc) per request, and their ratio nginx / ours (above 1:
we spend less). Nothing runs as a system service; everything stops by itself.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import cpu_seconds, free_port


def wrk(url, seconds, connections, cpus, pgid=None):
    """Requests per second, and the CPU seconds the process group pgid (a
    server) spent per request meanwhile."""
    before = cpu_seconds(pgid) if pgid else 0
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds,
                          "--timeout", "10s", url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    spent = cpu_seconds(pgid) - before if pgid else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    n = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit("wrk saw errors from %s:\n%s" % (url, out))
    requests = int(n.group(1)) if n else 0
    return (float(m.group(1)) if m else 0.0), (spent / requests if requests else float("nan"))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("build")
    ap.add_argument("seconds", nargs="?", type=int, default=5)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    ncpu = os.cpu_count() or 2
    if ncpu < args.cores + 1:
        sys.exit("need more than %d processors" % args.cores)
    server_cpus = "0-%d" % (args.cores - 1)
    client_cpus = "%d-%d" % (args.cores, ncpu - 1)
    server_bin = os.path.join(args.build, "bench", "servercore_bench_server")
    if not os.path.exists(server_bin):
        server_bin = os.path.join(args.build, "servercore_bench_server")
    tmp = tempfile.mkdtemp(prefix="scbench")
    os.chmod(tmp, 0o755)
    root = os.path.join(tmp, "www")
    os.mkdir(root)
    os.chmod(root, 0o755)
    for name, size in (("small.html", 1024), ("large.html", 65536), ("huge.bin", 10 * 1024 * 1024)):
        with open(os.path.join(root, name), "w") as f:
            f.write("x" * size)
        os.chmod(os.path.join(root, name), 0o644)
    # Each server in a process group of its own, whose CPU time is measured.
    ours = subprocess.Popen(["taskset", "-c", server_cpus, server_bin, root, str(args.workers)],
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    nginx = None
    try:
        port = int(ours.stdout.readline().split()[1])
        nport = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes %(workers)d;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path %(tmp)s/body;
  proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi;
  uwsgi_temp_path %(tmp)s/uwsgi;
  scgi_temp_path %(tmp)s/scgi;
  server { listen 127.0.0.1:%(port)d; root %(root)s; }
}
""" % {"tmp": tmp, "port": nport, "root": root, "workers": args.workers})
        nginx = subprocess.Popen(["taskset", "-c", server_cpus, "nginx", "-c", conf, "-p", tmp, "-g", "daemon off;"],
                                 start_new_session=True)
        time.sleep(0.5)
        print("Both servers on CPUs %s with %d workers (ours: serving threads running the full pipeline, one"
              " connection each at a time; nginx: worker processes, access log off); both send file bodies with"
              " sendfile; wrk on CPUs %s, 2 threads, %d kept connections, %d s per round, median of %d rounds;"
              " ratio = ours / nginx (rates), nginx / ours (CPU per request)" %
              (server_cpus, args.workers, client_cpus, args.workers, args.seconds, args.repeat))
        print("%-12s %12s %12s %6s %14s %14s %6s" % ("file", "ours req/s", "nginx req/s", "ratio",
                                                  "ours CPU/req", "nginx CPU/req", "ratio"))
        for name in ("small.html", "large.html", "huge.bin"):
            for url in ("http://127.0.0.1:%d/%s" % (port, name), "http://127.0.0.1:%d/%s" % (nport, name)):
                wrk(url, 1, args.workers, client_cpus)  # warm-up
            rates = {"ours": [], "nginx": [], "ratio": [], "cpu_ours": [], "cpu_nginx": [], "cpu_ratio": []}
            for _ in range(args.repeat):
                a, ca = wrk("http://127.0.0.1:%d/%s" % (port, name), args.seconds, args.workers, client_cpus,
                            ours.pid)
                b, cb = wrk("http://127.0.0.1:%d/%s" % (nport, name), args.seconds, args.workers, client_cpus,
                            nginx.pid)
                rates["ours"].append(a)
                rates["nginx"].append(b)
                rates["ratio"].append(a / b if b else 0.0)
                rates["cpu_ours"].append(ca)
                rates["cpu_nginx"].append(cb)
                rates["cpu_ratio"].append(cb / ca if ca else 0.0)
            med = {k: statistics.median(v) for k, v in rates.items()}
            print("%-12s %12.0f %12.0f %6.2f %11.1f us %11.1f us %6.2f" %
                  (name, med["ours"], med["nginx"], med["ratio"], med["cpu_ours"] * 1e6, med["cpu_nginx"] * 1e6,
                   med["cpu_ratio"]))
    finally:
        ours.kill()
        ours.wait()
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
