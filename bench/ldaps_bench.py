#!/usr/bin/env python3
"""Searches per second over SSL 3.0: our LDAP client through the Java relay
(tests/ssl/java/SslPeer.java, relay mode) in front of a private slapd, with
1 and 16 sessions, against a Java JNDI client (bench/LdapsJndiBench.java) on
the same relay; our plain-LDAP rate is printed beside. A ratio above 1.0
means we are faster.

  python3 bench/ldaps_bench.py [BUILD_DIR]     (default build/release)

BUILD_DIR must hold bench/ldaps_bench (KS_BENCH=ON) and tests/ssl/ks_ssl_mkdb.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JDK = "/usr/lib/jvm/java-17-openjdk-amd64"
SECONDS = 5
JAVA_FLAGS = ["-Djava.security.properties=" + os.path.join(ROOT, "tests", "ssl", "java", "sslv3.security"),
              "-Djdk.tls.useExtendedMasterSecret=false"]


def find(build, *parts):
    p = os.path.join(build, *parts)
    if not os.path.exists(p):
        raise SystemExit("no %s (configure with KS_BENCH=ON and build it)" % p)
    return p


def ours(binary, env):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=%d" % SECONDS],
                         env=env, check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if "error_occurred" in b and b["error_occurred"]:
            raise SystemExit("%s: %s" % (b["name"], b.get("error_message")))
        rates[b["name"]] = b["items_per_second"]
    return rates


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    bench = find(build, "bench", "ldaps_bench")
    mkdb = find(build, "tests", "ssl", "ks_ssl_mkdb")
    tmp = tempfile.mkdtemp(prefix="ks-ldaps-bench-")
    relay = None
    dirpath = os.path.join(tmp, "slapd")
    try:
        pki = os.path.join(tmp, "pki")
        subprocess.run([os.path.join(ROOT, "tests", "ssl", "make_pki.sh"), pki], check=True, capture_output=True)
        dbdir = os.path.join(tmp, "db")
        os.mkdir(dbdir)
        pwfile = os.path.join(tmp, "pw")
        with open(pwfile, "w") as f:
            f.write("bench-password\n")
        subprocess.run([mkdb, dbdir, "--password", pwfile, "--ca", os.path.join(pki, "ca.pem")], check=True,
                       capture_output=True)
        classes = os.path.join(tmp, "classes")
        subprocess.run([os.path.join(JDK, "bin", "javac"), "-d", classes,
                        os.path.join(ROOT, "tests", "ssl", "java", "SslPeer.java"),
                        os.path.join(ROOT, "bench", "LdapsJndiBench.java")], check=True)
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "start", dirpath,
                        os.path.join(ROOT, "tests", "fixtures", "directory", "base.ldif")],
                       check=True, capture_output=True)
        env = dict(os.environ)
        with open(os.path.join(dirpath, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v.strip("'")
        relay = subprocess.Popen([os.path.join(JDK, "bin", "java")] + JAVA_FLAGS +
                                 ["-cp", classes, "SslPeer", "relay", "--port", "0", "--to",
                                  "127.0.0.1:" + env["KS_LDAP_PORT"],
                                  "--cert", os.path.join(pki, "localhost.pem"),
                                  "--key", os.path.join(pki, "localhost.key")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = relay.stdout.readline().strip()
        if not line.startswith("port="):
            raise SystemExit("the relay did not start: %r" % line)
        port = line.split("=", 1)[1]
        # The relay logs a line per connection (protocol and suite).
        relay_log = open(os.path.join(tmp, "relay.log"), "w")
        drain = subprocess.Popen(["cat"], stdin=relay.stdout, stdout=relay_log)
        env["KS_LDAPS_RELAY_PORT"] = port
        env["KS_LDAPS_DBDIR"] = dbdir
        a = ours(bench, env)
        java = {}
        for threads in (1, 16):
            out = subprocess.run([os.path.join(JDK, "bin", "java")] + JAVA_FLAGS +
                                 ["-Dldaps.bench.ca=" + os.path.join(pki, "ca.pem"),
                                  "-Dldaps.bench.suites=SSL_RSA_WITH_RC4_128_MD5,SSL_RSA_WITH_RC4_128_SHA",
                                  "-cp", classes,
                                  "LdapsJndiBench", "localhost", port, str(threads), str(SECONDS),
                                  env["KS_LDAP_ADMIN_DN"], env["KS_LDAP_ADMIN_PASSWORD"], env["KS_LDAP_ADMIN_DN"]],
                                 check=True, capture_output=True, text=True).stdout
            java[threads] = float(out.strip().split("=", 1)[1])
        drain.terminate()
        relay_log.close()
        suites = {}
        with open(os.path.join(tmp, "relay.log")) as f:
            for line in f:
                for field in line.split():
                    if field.startswith("suite="):
                        suites[field] = suites.get(field, 0) + 1
        print("relay connections by suite: %s" % ", ".join("%s x%d" % kv for kv in sorted(suites.items())))
        print("%-12s %14s %14s %8s %14s" % ("sessions", "ours ssl/s", "java ssl/s", "ratio", "ours plain/s"))
        for threads in (1, 16):
            ssl = a["BM_SearchOverSsl/real_time/threads:%d" % threads]
            plain = a["BM_SearchPlain/real_time/threads:%d" % threads]
            print("%-12d %14.0f %14.0f %8.2f %14.0f" % (threads, ssl, java[threads], ssl / java[threads], plain))
    finally:
        if relay:
            relay.terminate()
        subprocess.run([os.path.join(ROOT, "tools", "slapd.sh"), "stop", dirpath], check=False, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
