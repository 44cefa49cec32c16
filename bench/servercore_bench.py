#!/usr/bin/env python3
"""Static files over HTTP: the server core's pipeline against nginx.

    python3 bench/servercore_bench.py BUILD_DIR [SECONDS]

Serves a 1 KiB and a 64 KiB file from the same directory with
servercore_bench_server (16 threads) and with a private nginx (2 workers),
measures both with wrk (2 threads, 32 kept connections) on loopback, and
prints requests per second and our ratio to nginx. Nothing runs as a
system service; everything stops by itself.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import free_port


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % seconds, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit("wrk saw errors from %s:\n%s" % (url, out))
    return float(m.group(1)) if m else 0.0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server_bin = os.path.join(build, "bench", "servercore_bench_server")
    if not os.path.exists(server_bin):
        server_bin = os.path.join(build, "servercore_bench_server")
    tmp = tempfile.mkdtemp(prefix="scbench")
    os.chmod(tmp, 0o755)
    root = os.path.join(tmp, "www")
    os.mkdir(root)
    os.chmod(root, 0o755)
    for name, size in (("small.html", 1024), ("large.html", 65536)):
        with open(os.path.join(root, name), "w") as f:
            f.write("x" * size)
        os.chmod(os.path.join(root, name), 0o644)
    ours = subprocess.Popen([server_bin, root, "16"], stdout=subprocess.PIPE, text=True)
    nginx = None
    try:
        port = int(ours.stdout.readline().split()[1])
        nport = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes 2;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(tmp)s/body;
  proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi;
  uwsgi_temp_path %(tmp)s/uwsgi;
  scgi_temp_path %(tmp)s/scgi;
  server { listen 127.0.0.1:%(port)d; root %(root)s; }
}
""" % {"tmp": tmp, "port": nport, "root": root})
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", tmp, "-g", "daemon off;"])
        time.sleep(0.5)
        print("%-12s %14s %14s %8s" % ("file", "ours req/s", "nginx req/s", "ratio"))
        for name in ("small.html", "large.html"):
            a = wrk("http://127.0.0.1:%d/%s" % (port, name), seconds)
            b = wrk("http://127.0.0.1:%d/%s" % (nport, name), seconds)
            print("%-12s %14.0f %14.0f %8.2f" % (name, a, b, a / b if b else 0.0))
    finally:
        ours.kill()
        ours.wait()
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
