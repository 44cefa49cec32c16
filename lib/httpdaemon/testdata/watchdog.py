#!/usr/bin/env python3
"""A minimal watchdog parent for the daemon's tests.

  watchdog.py PORT SERVER-COMMAND...

Opens the listen socket on 127.0.0.1:PORT itself and hands it to the server
as descriptor 10, with WD_PIPE_FD set; waits for the server's SIGUSR1 (its
sockets are ready), asks for /index.html, checks that no pid file was
written, stops the server with SIGTERM and reports each step on standard
output.
"""
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request


def main():
    port = int(sys.argv[1])
    cmd = sys.argv[2:]
    logdir = cmd[cmd.index("-l") + 1]
    ready = []
    signal.signal(signal.SIGUSR1, lambda *_: ready.append(True))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    os.dup2(listener.fileno(), 10)
    os.set_inheritable(10, True)
    listener.close()
    r, w = os.pipe()
    env = dict(os.environ, WD_PIPE_FD=str(w))
    server = subprocess.Popen(cmd, env=env, pass_fds=(10, w))
    os.close(10)

    deadline = time.time() + 30
    while not ready and time.time() < deadline and server.poll() is None:
        time.sleep(0.02)
    if not ready:
        print("no ready signal; server status %s" % server.poll())
        server.kill()
        return 1
    print("ready signal received")
    with urllib.request.urlopen("http://127.0.0.1:%d/index.html" % port, timeout=10) as resp:
        print("answer %d" % resp.status)
    pidfile = os.path.join(logdir, "pid")
    present = os.path.exists(pidfile)
    server.send_signal(signal.SIGTERM)
    try:
        code = server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
        code = server.wait()
    print("server exit %d" % code)
    print("pid file %s" % ("present" if present or os.path.exists(pidfile) else "absent"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
