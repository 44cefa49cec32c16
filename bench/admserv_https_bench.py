#!/usr/bin/env python3
"""HTTPS serving: ks-admin against Java 17's HTTPS server on the same small file.

    python3 bench/admserv_https_bench.py BUILD_DIR [--requests N] [--rounds N] [--suite CODE] [--cores N]

BUILD_DIR is a release build holding admserv/ks-admin and
tests/ssl/ks_ssl_mkdb (cmake --build BUILD_DIR --target admserv_https_bench).

ks-admin runs as an installation runs it with security on: a private slapd
(tools/slapd.sh) holding its configuration, a server root made by
tests/fixtures/serverroot/make-serverroot.sh, "ksServerSecurity" on, the
"cn=Encryption" entry naming the databases of "alias/" (the test PKI's
"localhost" certificate as "Server-Cert", made with ks_ssl_mkdb), the RSA
family switched on, and the key database's PIN in the file that custom.conf
names (mode 0600). It serves the file from its open "/java/" area through
its full pipeline (host check, URI map, file service, access log); over SSL
it closes the connection after each answer.

Java's server is tests/ssl/java/SslPeer.java's HTTPS mode (--serve-file, as
many threads as clients), SSL 3.0 only, with the same certificate and file;
its sockets send at once (--no-delay, TCP_NODELAY), which spares it a wait
for a delayed acknowledgement in each full handshake (ks-admin runs as it
is, without the switch).
Both servers are pinned to the same CPUs (--cores, default 2) and the Java
client (SslPeer client --bench-http: HTTP/1.0 GETs, one connection each) to
the others. The client runs 1 and 16 connections at a time, once resuming
sessions as a client without keep-alive does (the servers' session caches
answer after the first handshake) and once with a full handshake per
request. The suite is 0x0003 unless --suite says otherwise: ks-admin
installs the export policy, which leaves the Java client its 40-bit RSA
suites, with the 1024-bit certificate's key stepped down to a 512-bit
exchange key on both servers. Each server is warmed up first; the rounds
interleave the servers, so that a burst of load from elsewhere on the
machine does not favour one of them, and each figure is the median of the
rounds. Every line prints ks-admin's requests per second, Java's, and the
ratio (1.0 or more is the goal), then each server's CPU time per request
(all its threads, user and system) and that ratio (Java's / ks-admin's:
above 1.0 means ks-admin spends less): with 16 clients the Java client
itself can be what bounds the rate.
Nothing runs as a system service; everything stops at the end.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import BODY, JAVA_HOME, JAVA_PEER, ROOT, cpu_seconds, free_port, java_command, stop_group

SCRIPT = os.path.join(ROOT, "tests", "fixtures", "serverroot", "make-serverroot.sh")


def wait_accepts(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("server %s ended with status %s" % (proc.args, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("server on port %d did not answer" % port)


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v.strip("'")
    return env


def ldapmodify(env, ldif, work):
    path = os.path.join(work, "change.ldif")
    with open(path, "w") as f:
        f.write(ldif)
    out = subprocess.run(["ldapmodify", "-x", "-H", env["KS_LDAP_URI"], "-D", env["KS_LDAP_ROOTDN"], "-y",
                          os.path.join(work, "rootpw"), "-f", path], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("ldapmodify failed: %s%s" % (out.stdout, out.stderr))


def make_secure(sroot, env, pki, mkdb, work):
    """Security on for the server root, as an administrator sets it up."""
    conf = os.path.join(sroot, "vevad-izav", "config")
    alias = os.path.join(sroot, "alias")
    os.makedirs(alias, mode=0o700, exist_ok=True)
    pin = os.urandom(12).hex()
    pwfile = os.path.join(work, "dbpw")
    fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (pin + "\n").encode())
    os.close(fd)
    subprocess.run([mkdb, alias, "--prefix", "admin-serv-localhost", "--password", pwfile, "--ca",
                    os.path.join(pki, "ca.pem"), "--cert", "Server-Cert", os.path.join(pki, "localhost.pem"),
                    os.path.join(pki, "localhost.key")], check=True, stdout=subprocess.DEVNULL)
    os.unlink(pwfile)
    pinfile = os.path.join(conf, "pin.txt")
    fd = os.open(pinfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, ("internal (software):%s\n" % pin).encode())
    os.close(fd)
    with open(os.path.join(conf, "custom.conf"), "a") as f:
        f.write("pinFile: %s\n" % pinfile)
    # The directory's root password, for ldapmodify -y (no newline, 0600).
    fd = os.open(os.path.join(work, "rootpw"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, env["KS_LDAP_ROOTPW"].encode())
    os.close(fd)
    sie = ("cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, "
           "ou=kestrane.test, " + env["KS_LDAP_SUFFIX"])
    config = "cn=configuration, " + sie
    encryption = "cn=Encryption, " + config
    ldapmodify(env, "dn: %s\nchangetype: modify\nreplace: ksServerSecurity\nksServerSecurity: on\n\n"
               "dn: %s\nchangetype: modify\nadd: ksKeyfile\nksKeyfile: alias/admin-serv-localhost-key3.db\n-\n"
               "add: ksCertfile\nksCertfile: alias/admin-serv-localhost-cert7.db\n-\n"
               "add: ksSslSessionTimeout\nksSslSessionTimeout: 100\n-\n"
               "add: ksSsl3SessionTimeout\nksSsl3SessionTimeout: 86400\n-\n"
               "add: ksSsl2Ciphers\nksSsl2Ciphers: blank\n-\n"
               "add: ksSsl3Ciphers\nksSsl3Ciphers: blank\n\n"
               "dn: cn=RSA, %s\nchangetype: add\nobjectClass: top\nobjectClass: ksContainer\ncn: RSA\n"
               "ksSslActivation: on\nksSslToken: internal (software)\nksSslPersonalityssl: Server-Cert\n"
               % (config, encryption, encryption), work)


def bench_http(classes, port, cpus, path, args):
    cmd = ["taskset", "-c", cpus] + java_command(classes, ["client", "--connect", "127.0.0.1:%d" % port,
                                                           "--bench-http", path] + args)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    m = re.search(r"requests=(\d+) resumed=(\d+) bytes=(\d+) seconds=[\d.]+ rate=([\d.]+)", out.stdout)
    if out.returncode != 0 or not m:
        sys.exit("load failed on port %d: %s %s" % (port, out.stdout, out.stderr))
    return float(m.group(4)), int(m.group(2)), int(m.group(3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--requests", type=int, default=2000,
                    help="requests of a run with 16 clients resuming; a quarter with 1 client or full handshakes")
    ap.add_argument("--rounds", type=int, default=3, help="rounds; each figure is the median of the rounds")
    ap.add_argument("--suite", default="0x0003",
                    help="the SSL 3.0 suite (ks-admin's export policy leaves Java 0x0003, 0x0006 and 0x0008)")
    ap.add_argument("--cores", type=int, default=2)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    admin = os.path.join(build, "admserv", "ks-admin")
    mkdb = os.path.join(build, "tests", "ssl", "ks_ssl_mkdb")
    for p in (admin, mkdb):
        if not os.path.exists(p):
            sys.exit("no %s (cmake --build %s --target admserv_https_bench)" % (p, build))
    ncpu = os.cpu_count() or 2
    if ncpu < args.cores + 1:
        sys.exit("need more than %d processors" % args.cores)
    server_cpus = "0-%d" % (args.cores - 1)
    client_cpus = "%d-%d" % (args.cores, ncpu - 1)

    tmp = tempfile.mkdtemp(prefix="ks-https-bench-")
    os.chmod(tmp, 0o755)
    work = os.path.join(tmp, "work")
    os.mkdir(work, 0o700)
    procs = []
    slapd_dir = os.path.join(tmp, "slapd")
    rows = []
    try:
        pki = os.path.join(tmp, "pki")
        subprocess.run(["bash", os.path.join(ROOT, "tests", "ssl", "make_pki.sh"), pki], check=True,
                       capture_output=True)
        classes = os.path.join(tmp, "classes")
        os.mkdir(classes)
        subprocess.run([os.path.join(JAVA_HOME, "bin", "javac"), "-d", classes,
                        os.path.join(JAVA_PEER, "SslPeer.java")], check=True)

        # The directory and the server root, security on.
        sroot = os.path.join(tmp, "serverroot")
        aport = free_port()
        ldif = os.path.join(tmp, "admin-server.ldif")
        subprocess.run([SCRIPT, "ldif", sroot, str(aport), ldif], check=True)
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", slapd_dir,
                        os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif"), ldif],
                       check=True, capture_output=True)
        env = read_env(os.path.join(slapd_dir, "env"))
        subprocess.run([SCRIPT, "root", sroot, str(aport), os.path.join(slapd_dir, "env")], check=True)
        make_secure(sroot, env, pki, mkdb, work)
        os.makedirs(os.path.join(sroot, "java"), exist_ok=True)
        page = os.path.join(sroot, "java", "bench.html")
        with open(page, "w") as f:
            f.write(BODY)
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(sroot, "java")], check=True)
        with open(os.path.join(sroot, "vevad-izav", "config", "kscore.conf"), "w") as f:
            f.write("# benchmark: the defaults\n")

        errors = os.path.join(tmp, "ks-admin.stderr")
        with open(errors, "w") as err:
            ours = subprocess.Popen(["taskset", "-c", server_cpus, admin, "-n", "-d",
                                     os.path.join(sroot, "vevad-izav", "config")],
                                    cwd=os.path.join(sroot, "vevad-izav"), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        procs.append(ours)
        wait_accepts(aport, ours)
        deadline = time.time() + 30
        while "listening on https://" not in open(errors).read():
            if time.time() > deadline or ours.poll() is not None:
                sys.exit("ks-admin did not listen on https: %s" % open(errors).read())
            time.sleep(0.1)

        java_log = os.path.join(tmp, "java.log")
        with open(java_log, "w") as out:
            java = subprocess.Popen(["taskset", "-c", server_cpus] + java_command(
                classes, ["server", "--port", "0", "--protocols", "SSLv3", "--serve-file", page, "--threads", "16", "--no-delay",
                          "--cert", os.path.join(pki, "localhost.pem"), "--key", os.path.join(pki, "localhost.key")]),
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(java)
        deadline = time.time() + 60
        jport = 0
        while not jport:
            m = re.match(r"port=(\d+)", open(java_log).readline())
            if m:
                jport = int(m.group(1))
            elif time.time() > deadline or java.poll() is not None:
                sys.exit("the Java server did not start: %s" % open(java_log).read())
            else:
                time.sleep(0.1)

        servers = (("ks-admin", aport, "/java/bench.html", ours.pid), ("Java", jport, "/bench.html", java.pid))
        suite = ["--suites", args.suite]
        for _, port, path, _ in servers:
            # Warm-up: the JIT of both Java sides, ks-admin's file cache.
            bench_http(classes, port, client_cpus, path, suite + ["--count", "400", "--concurrency", "16"])
            bench_http(classes, port, client_cpus, path, suite + ["--count", "200", "--concurrency", "4", "--resume"])
        loads = []
        for clients in (1, 16):
            for resume in (True, False):
                n = args.requests // (1 if clients > 1 else 4) // (1 if resume else 4)
                n = max(20, n)
                loads.append(("%2d client%s, %s" % (clients, "s" if clients > 1 else " ",
                                                    "resumed" if resume else "full handshakes"), n,
                              suite + ["--count", str(n), "--concurrency", str(clients)] +
                              (["--resume"] if resume else [])))
        runs = {(name, server[0]): [] for name, _, _ in loads for server in servers}
        for _ in range(args.rounds):
            for name, n, load in loads:
                for server, port, path, pgid in servers:
                    before = cpu_seconds(pgid)
                    rate, resumed, body = bench_http(classes, port, client_cpus, path, load)
                    cpu = cpu_seconds(pgid) - before
                    if body != n * len(BODY):
                        sys.exit("%s answered %d body bytes for %d requests" % (server, body, n))
                    runs[(name, server)].append((rate, cpu * 1000.0 / n))

        def median(values):
            values = sorted(values)
            return values[len(values) // 2]

        for name, n, _ in loads:
            ours_runs, java_runs = runs[(name, "ks-admin")], runs[(name, "Java")]
            rows.append((name, n, median(r for r, _ in ours_runs), median(r for r, _ in java_runs),
                         median(c for _, c in ours_runs), median(c for _, c in java_runs)))
    finally:
        for p in procs:
            stop_group(p)
        if os.path.exists(os.path.join(slapd_dir, "env")):
            subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", slapd_dir], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)

    print("HTTPS GET of a %d-byte file, SSL 3.0 suite %s, one connection per request; servers on CPUs %s, "
          "Java client on %s; median of %d rounds" % (len(BODY), args.suite, server_cpus, client_cpus, args.rounds))
    print("%-26s %8s %12s %10s %6s %15s %11s %6s" % ("load", "requests", "ks-admin r/s", "Java r/s", "ratio",
                                                     "ks-admin ms CPU", "Java ms CPU", "ratio"))
    for name, n, ours_rate, java_rate, ours_cpu, java_cpu in rows:
        print("%-26s %8d %12.1f %10.1f %6.2f %15.3f %11.3f %6.2f" % (
            name, n, ours_rate, java_rate, ours_rate / java_rate if java_rate else 0.0, ours_cpu, java_cpu,
            java_cpu / ours_cpu if ours_cpu else 0.0))
    print("(ratios: ks-admin's requests per second against Java's, and Java's CPU time per request against "
          "ks-admin's; 1.0 or more is the goal)")


if __name__ == "__main__":
    sys.exit(main())
