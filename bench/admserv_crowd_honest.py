#!/usr/bin/env python3
"""An administrator's task every second beside a crowd: Basic login,
Connection: close, its time counted from before its connect (a wait in the
listen queue counts). Prints one JSON line: the times, statuses, median and
slowest. Also samples the listen queue (ss) each second."""
import base64, json, socket, subprocess, sys, threading, time

port, user, password, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
uri = "/vevad-izav/tasks/configuration/ServerSetup"
large = sys.argv[5] if len(sys.argv) > 5 else None  # PATH:SIZE of a large file, fetched with a request pipelined 100 ms later
cred = base64.b64encode(f"{user}:{password}".encode()).decode()
req = (f"GET {uri} HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: Basic {cred}\r\n"
       "Connection: close\r\n\r\n").encode()

results = []
lock = threading.Lock()


def task():
    t0 = time.monotonic()
    status = 0
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.settimeout(max(0.1, 30 - (time.monotonic() - t0)))
        s.sendall(req)
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
        s.close()
        if data.startswith(b"HTTP/"):
            status = int(data.split(b" ", 2)[1])
    except Exception as e:
        status = -1
    with lock:
        results.append((round(time.monotonic() - t0, 3), status))


large_results = []


def large_fetch():
    path, size = large.split(":")
    size = int(size)
    t0 = time.monotonic()
    got = -2
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.settimeout(30)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        time.sleep(0.1)
        s.sendall(f"GET /dist/ten.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            b = s.recv(65536)
            if not b:
                break
            data += b
        head, _, body = data.partition(b"\r\n\r\n")
        got = len(body)
        while got < size:
            b = s.recv(1 << 20)
            if not b:
                break
            got += len(b)
        s.close()
    except Exception:
        pass
    with lock:
        large_results.append((round(time.monotonic() - t0, 3), got >= size))


queue = []


def sample_queue(stop):
    while not stop.is_set():
        out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True).stdout.split()
        if len(out) >= 2:
            queue.append(int(out[1]))
        stop.wait(0.5)


stop = threading.Event()
sampler = threading.Thread(target=sample_queue, args=(stop,))
sampler.start()
threads = []
start = time.monotonic()
k = 0
while time.monotonic() < start + seconds:
    t = threading.Thread(target=task)
    t.start()
    threads.append(t)
    k += 1
    if large and k % 3 == 0:
        t = threading.Thread(target=large_fetch)
        t.start()
        threads.append(t)
    time.sleep(max(0, start + k - time.monotonic()))
for t in threads:
    t.join()
stop.set()
sampler.join()
times = sorted(r[0] for r in results)
ok = [r for r in results if r[1] == 200]
print(json.dumps({
    "tasks": len(results), "ok": len(ok),
    "statuses": sorted(set(r[1] for r in results)),
    "median": times[len(times) // 2] if times else None,
    "slowest": times[-1] if times else None,
    "times": [r[0] for r in results],
    "bad": [r for r in results if r[1] != 200],
    "queue_mean": round(sum(queue) / len(queue)) if queue else None,
    "queue_max": max(queue) if queue else None,
    "large": len(large_results), "large_cut": sum(1 for r in large_results if not r[1]),
    "large_slowest": max((r[0] for r in large_results), default=None),
}))
