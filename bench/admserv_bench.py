#!/usr/bin/env python3
"""HTTP serving: the daemon against nginx on the same small static file.

  python3 bench/admserv_bench.py [BUILD_DIR] [--seconds N] [--cores N] [--connections N] [--repeat N]
                                  [--large-mib N] [--crowds N,N,...] [--crowds-only]
                                  [--server-cpus LIST --client-cpus LIST]

BUILD_DIR is a release build (default build/daemon-release) holding
lib/httpdaemon/ks_daemon_testserver and admserv/ks-admin
(cmake --build BUILD_DIR --target admserv_bench).

Servers, each pinned to the same CPUs (--cores, default 2: CPUs 0 to N-1,
wrk on the others; or --server-cpus and --client-cpus, taskset lists) with
taskset:
  nginx            a private nginx (its own configuration, never the system
                   service) with that many worker processes, access log on
                   (buffered, like ours)
  ks fast path     ks_daemon_testserver: cacheable functions, so repeated GETs
                   are answered from the file cache
  ks full pipeline ks_daemon_testserver -x: every request runs the pipeline
  ks-admin         the administration server with its own object set (host
                   check, open area, URI map, file service, common log) against a
                   private slapd, serving a file of its "/java/" area; only when
                   that area answers 200 in this tree
  ks-admin login   ks-admin serving the same file from its HTML area
                   (/bin/user/admin/html/) behind its login,
                   with Basic credentials of the superuser file (admpw, made
                   with the directory administrator's password as an
                   installation does; the login cache is warm after the
                   first request)
  nginx auth_basic the private nginx serving it behind auth_basic with that
                   same file as its user file (a SHA-512 crypt hash made by
                   openssl passwd)

wrk (on the other CPUs) measures requests per second with keep-alive and
with "Connection: close"; the table shows each rate and its ratio to nginx
(the login row's to nginx auth_basic).

A second table serves a large file (--large-mib, default 10; 0 leaves it
out), above ks-admin's file cache limit for files held in memory, from
nginx (sendfile on) and ks-admin's open area, keep-alive with
LARGE_CONNECTIONS connections: requests per second and each server's CPU
time per request (user + system of its process group, from /proc), with
the ratio nginx / ks-admin (above 1: ks-admin spends less).

A third table (--crowds, default 150,250,400; "" leaves it out) serves the
small file from nginx and ks-admin (its default settings: room for 199
kept connections) to wrk with keep-alive and each of those numbers of
connections: requests per second and wrk's socket errors (connect, read,
write, timeout) for both servers. With more connections than ks-admin
keeps, the clients beyond its room are answered "Connection: close" and
connect again; none should meet a closed connection (a read error).
--crowds-only measures that table alone.
"""
import argparse
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import BODY, ROOT, cpu_seconds, free_port

# Kept connections of the large-file table: enough to keep both servers'
# CPUs busy, few enough that the loopback copies do not starve wrk.
LARGE_CONNECTIONS = 16


def cpu_set(text):
    """The CPUs of a taskset list ("0-1,4")."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def wait_ready(port, proc, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise SystemExit("server %s ended with status %s" % (proc.args, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server on port %d did not answer" % port)


def status_of(url, headers=()):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True)
    return out.stdout.strip()


def wrk(url, seconds, connections, threads, cpus, close, headers=()):
    cmd = ["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
           "--timeout", "10s", url]
    if close:
        cmd[4:4] = ["-H", "Connection: close"]
    for h in headers:
        cmd[4:4] = ["-H", h]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    n = re.search(r"(\d+) requests in", out)
    return (float(m.group(1)) if m else 0.0, errors.group(1) if errors else "", non2xx.group(1) if non2xx else "",
            int(n.group(1)) if n else 0)


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "daemon-release"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3, help="rounds; each rate is the median of the rounds")
    ap.add_argument("--large-mib", type=int, default=10, help="the large file's size (0: no large-file table)")
    ap.add_argument("--crowds", default="150,250,400",
                    help="connection counts of the crowd table (keep-alive), comma-separated; empty: no table")
    ap.add_argument("--crowds-only", action="store_true", help="only the crowd table")
    ap.add_argument("--server-cpus", help="taskset CPU list of the servers (instead of --cores)")
    ap.add_argument("--client-cpus", help="taskset CPU list of wrk (with --server-cpus)")
    args = ap.parse_args()
    crowds = [int(n) for n in args.crowds.split(",") if n.strip()]

    args.build = os.path.abspath(args.build)
    testserver = os.path.join(args.build, "lib", "httpdaemon", "ks_daemon_testserver")
    admin = os.path.join(args.build, "admserv", "ks-admin")
    for p in (testserver,):
        if not os.path.exists(p):
            raise SystemExit("no %s (cmake --build %s --target admserv_bench)" % (p, args.build))
    ncpu = os.cpu_count() or 2
    if ncpu < args.cores + 1:
        raise SystemExit("need more than %d processors" % args.cores)
    server_cpus = "0-%d" % (args.cores - 1)
    client_cpus = "%d-%d" % (args.cores, ncpu - 1)
    client_threads = max(1, min(4, ncpu - args.cores))
    if args.server_cpus or args.client_cpus:
        if not (args.server_cpus and args.client_cpus):
            raise SystemExit("--server-cpus and --client-cpus go together")
        server_cpus, client_cpus = args.server_cpus, args.client_cpus
        client_threads = max(1, min(4, len(os.sched_getaffinity(0) & cpu_set(client_cpus))))
        # Both servers get as many workers as they have CPUs.
        args.cores = len(cpu_set(server_cpus))
    root_uid = os.geteuid() == 0

    tmp = tempfile.mkdtemp(prefix="ks-http-bench-")
    os.chmod(tmp, 0o755)
    procs = []
    results = {}
    crowd_runs = {}
    large = {}
    large_name = "large.html"
    try:
        docroot = os.path.join(tmp, "docroot")
        os.makedirs(docroot)
        with open(os.path.join(docroot, "bench.html"), "w") as f:
            f.write(BODY)
        subprocess.run(["chmod", "-R", "a+rX", docroot], check=True)
        if args.large_mib > 0:
            block = bytes(range(256)) * 4096  # 1 MiB
            with open(os.path.join(docroot, large_name), "wb") as f:
                for _ in range(args.large_mib):
                    f.write(block)

        # The file behind a login, for nginx; its user file is ks-admin's
        # superuser file, made below with the server root.
        os.makedirs(os.path.join(docroot, "login"))
        shutil.copy(os.path.join(docroot, "bench.html"), os.path.join(docroot, "login", "bench.html"))
        subprocess.run(["chmod", "-R", "a+rX", docroot], check=True)
        sroot = os.path.join(tmp, "serverroot")
        admpw_file = os.path.join(sroot, "vevad-izav", "config", "admpw")

        # nginx, private configuration.
        nport = free_port()
        ndir = os.path.join(tmp, "nginx")
        os.makedirs(ndir)
        conf = os.path.join(ndir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
%s
events { worker_connections 4096; }
http {
  access_log %s/access.log combined buffer=64k flush=30s;
  client_body_temp_path %s/body; proxy_temp_path %s/proxy; fastcgi_temp_path %s/fastcgi;
  uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;
  keepalive_timeout 30; keepalive_requests 1000000;
  sendfile on; tcp_nopush on;
  default_type text/html;
  server {
    listen 127.0.0.1:%d; root %s;
    location /login/ { auth_basic "bench"; auth_basic_user_file %s; }
  }
}
""" % (args.cores, ndir, ndir, "user root;" if root_uid else "", ndir, ndir, ndir, ndir, ndir, ndir, nport, docroot,
       admpw_file))
        # Each server measured for CPU in a process group of its own.
        nginx = subprocess.Popen(["taskset", "-c", server_cpus, "nginx", "-c", conf, "-p", ndir],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(nginx)
        wait_ready(nport, nginx)

        def testserver_run(name, extra):
            port = free_port()
            logdir = os.path.join(tmp, name.replace(" ", "-"))
            os.makedirs(logdir)
            os.chmod(logdir, 0o777)
            cmd = ["taskset", "-c", server_cpus, testserver, "-p", str(port), "-r", docroot, "-l", logdir, "-n",
                   "-I", "-s", os.path.join(ROOT, "lib", "httpdaemon"), "-c", logdir] + extra
            if root_uid:
                cmd += ["-u", "nobody"]
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(proc)
            wait_ready(port, proc)
            return proc, "http://127.0.0.1:%d/bench.html" % port

        # (name, process, URL, request headers, the row its ratio is to)
        servers = [("nginx", None, "http://127.0.0.1:%d/bench.html" % nport, (), "nginx")]
        p, url = testserver_run("ks fast path", [])
        servers.append(("ks fast path", p, url, (), "nginx"))
        p, url = testserver_run("ks full pipeline", ["-x"])
        servers.append(("ks full pipeline", p, url, (), "nginx"))

        # ks-admin with its own object set, when its open "/java/" area
        # serves files in this tree.
        slapd_dir = os.path.join(tmp, "slapd")
        if os.path.exists(admin):
            aport = free_port()
            script = os.path.join(ROOT, "tests", "fixtures", "serverroot", "make-serverroot.sh")
            ldif = os.path.join(tmp, "admin-server.ldif")
            subprocess.run([script, "ldif", sroot, str(aport), ldif], check=True)
            subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", slapd_dir,
                            os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif"), ldif],
                           check=True, capture_output=True)
            # As an installation makes it, the superuser file holds the
            # password of the directory's administrator "admin": a superuser
            # login is then proved by the directory once and answered from
            # the login cache after that.
            env = {}
            with open(os.path.join(slapd_dir, "env")) as f:
                for line in f:
                    k, _, v = line.strip().partition("=")
                    env[k] = v.strip("'")
            secret = env["KS_LDAP_ADMIN_PASSWORD"]
            subprocess.run([script, "root", sroot, str(aport), os.path.join(slapd_dir, "env"), secret], check=True)
            os.makedirs(os.path.join(sroot, "java"))
            shutil.copy(os.path.join(docroot, "bench.html"), os.path.join(sroot, "java", "bench.html"))
            if args.large_mib > 0:
                shutil.copy(os.path.join(docroot, large_name), os.path.join(sroot, "java", large_name))
            subprocess.run(["chmod", "-R", "a+rX", os.path.join(sroot, "java")], check=True)
            # A page of the server's own HTML area: only after a login.
            pages = os.path.join(sroot, "bin", "user", "admin", "html")
            os.makedirs(pages, exist_ok=True)  # the server root may have made it
            shutil.copy(os.path.join(docroot, "bench.html"), os.path.join(pages, "bench.html"))
            subprocess.run(["chmod", "-R", "a+rX", os.path.join(sroot, "bin", "user")], check=True)
            with open(os.path.join(sroot, "vevad-izav", "config", "kscore.conf"), "w") as f:
                f.write("# benchmark: the defaults\n")
            proc = subprocess.Popen(["taskset", "-c", server_cpus, admin, "-n", "-d",
                                     os.path.join(sroot, "vevad-izav", "config")],
                                    cwd=os.path.join(sroot, "vevad-izav"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            procs.append(proc)
            wait_ready(aport, proc)
            url = "http://127.0.0.1:%d/java/bench.html" % aport
            code = status_of(url)
            if code == "200":
                servers.append(("ks-admin", proc, url, (), "nginx"))
            else:
                print("ks-admin: /java/bench.html answers %s in this tree; its row is left out" % code)
            if args.large_mib > 0:
                lurl = "http://127.0.0.1:%d/java/%s" % (aport, large_name)
                code = status_of(lurl)
                if code == "200":
                    large["nginx"] = (nginx.pid, "http://127.0.0.1:%d/%s" % (nport, large_name))
                    large["ks-admin"] = (proc.pid, lurl)
                else:
                    print("ks-admin: /java/%s answers %s in this tree; the large-file table is left out" %
                          (large_name, code))

            login = ("Authorization: Basic " + base64.b64encode(("admin:" + secret).encode()).decode(),)
            nurl = "http://127.0.0.1:%d/login/bench.html" % nport
            aurl = "http://127.0.0.1:%d/bin/user/admin/html/bench.html" % aport
            codes = (status_of(nurl, login), status_of(aurl, login), status_of(aurl))
            if codes == ("200", "200", "401"):
                servers.append(("nginx auth_basic", None, nurl, login, "nginx auth_basic"))
                servers.append(("ks-admin login", proc, aurl, login, "nginx auth_basic"))
            else:
                print("login rows left out: nginx, ks-admin with credentials and ks-admin without answer %s" %
                      " ".join(codes))

        # The crowd table: nginx and ks-admin, keep-alive, the same rounds.
        crowd_urls = {name: url for name, _, url, headers, _ in servers if name in ("nginx", "ks-admin")}
        if len(crowd_urls) < 2:
            crowds = []
        if args.crowds_only:
            servers = []
            large = {}
        for n in crowds:
            for name, url in crowd_urls.items():
                crowd_runs[(n, name)] = []
        for _ in range(args.repeat if crowds else 0):
            for n in crowds:
                for name, url in crowd_urls.items():
                    crowd_runs[(n, name)].append(wrk(url, args.seconds, n, client_threads, client_cpus, False))

        bases = {}
        for name, _, url, headers, base in servers:
            status_of(url, headers)
            wrk(url, 2, args.connections, client_threads, client_cpus, False, headers)  # warm-up
            results[name] = {"keep-alive": [], "close": []}
            bases[name] = base
        # Rounds interleave the servers, so that a burst of load from
        # elsewhere on the machine does not favour one of them.
        for _ in range(args.repeat):
            for name, _, url, headers, _ in servers:
                for mode in ("keep-alive", "close"):
                    results[name][mode].append(
                        wrk(url, args.seconds, args.connections, client_threads, client_cpus, mode == "close",
                            headers))
        # The large file: the same rounds, keep-alive, the CPU each server
        # spent meanwhile per request.
        large_runs = {name: [] for name in large}
        for name, (_, url) in large.items():
            status_of(url)  # enters the file cache
            wrk(url, 2, LARGE_CONNECTIONS, client_threads, client_cpus, False)  # warm-up
        for _ in range(args.repeat):
            for name, (pgid, url) in large.items():
                before = cpu_seconds(pgid)
                rate, errors, non2xx, requests = wrk(url, args.seconds, LARGE_CONNECTIONS, client_threads,
                                                     client_cpus, False)
                spent = cpu_seconds(pgid) - before
                large_runs[name].append((rate, spent / requests if requests else float("nan"), errors, non2xx))
    finally:
        for p in procs:
            stop(p)
        if os.path.exists(os.path.join(tmp, "slapd", "env")):
            subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", os.path.join(tmp, "slapd")],
                           capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)

    def median(runs):
        rates = sorted(r[0] for r in runs)
        return rates[len(rates) // 2] if rates else 0.0

    if results:
        print("HTTP, %d-byte file, %d connections, %d s per run, median of %d rounds, servers on CPUs %s, wrk on %s" %
              (len(BODY), args.connections, args.seconds, args.repeat, server_cpus, client_cpus))
        print("%-18s %14s %9s %14s %9s" % ("server", "keep-alive r/s", "ratio", "close r/s", "ratio"))
    for name, r in results.items():
        base_ka = median(results[bases[name]]["keep-alive"])
        base_cl = median(results[bases[name]]["close"])
        ka, cl = median(r["keep-alive"]), median(r["close"])
        print("%-18s %14.0f %9.2f %14.0f %9.2f" % (name, ka, ka / base_ka if base_ka else 0, cl,
                                                   cl / base_cl if base_cl else 0))
        for mode in ("keep-alive", "close"):
            for _, errors, non2xx, _ in r[mode]:
                if errors or non2xx:
                    print("  %s %s: socket errors %s; non-2xx %s" % (name, mode, errors or "none", non2xx or "0"))
    if results:
        print("(ratio: requests per second against nginx, the login row against nginx auth_basic; above 1.0 means "
              "faster than nginx)")
    if large:
        print()
        print("%d MiB file, keep-alive, %d connections, %d s per run, median of %d rounds" %
              (args.large_mib, LARGE_CONNECTIONS, args.seconds, args.repeat))
        print("%-18s %10s %16s %22s" % ("server", "r/s", "CPU ms/request", "ratio nginx / ks-admin"))
        cpu = {}
        for name, runs in large_runs.items():
            rate = sorted(r[0] for r in runs)[len(runs) // 2]
            cpu[name] = sorted(r[1] for r in runs)[len(runs) // 2]
            ratio = ""
            if name == "ks-admin" and cpu[name]:
                ratio = "%.2f" % (cpu["nginx"] / cpu[name])
            print("%-18s %10.1f %16.3f %22s" % (name, rate, cpu[name] * 1000, ratio))
            for _, _, errors, non2xx in runs:
                if errors or non2xx:
                    print("  %s: socket errors %s; non-2xx %s" % (name, errors or "none", non2xx or "0"))
        print("(per round, nginx / ks-admin CPU per request: %s)" % ", ".join(
            "%.2f" % (n[1] / k[1]) if k[1] else "-" for n, k in zip(large_runs["nginx"], large_runs["ks-admin"])))
    if crowd_runs:
        print()
        print("Crowds: %d-byte file, keep-alive, %d s per run, median of %d rounds, servers on CPUs %s, wrk on %s "
              "(%d threads)" % (len(BODY), args.seconds, args.repeat, server_cpus, client_cpus, client_threads))
        print("%-12s %10s %10s %9s  %s" % ("connections", "server", "r/s", "ratio", "socket errors per round"))
        for n in crowds:
            base = median(crowd_runs[(n, "nginx")])
            for name in ("nginx", "ks-admin"):
                runs = crowd_runs[(n, name)]
                rate = median(runs)
                errors = "; ".join("%s%s" % (r[1] or "none", ", non-2xx %s" % r[2] if r[2] else "") for r in runs)
                print("%-12d %10s %10.0f %9.2f  %s" % (n, name, rate, rate / base if base else 0, errors))


if __name__ == "__main__":
    sys.exit(main())
