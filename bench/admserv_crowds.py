#!/usr/bin/env python3
"""Crowds that make no progress beside an administrator's task, against two
(or more) builds of ks-admin in turn.

Each build runs as the run command's demo (tools/run.sh of its source tree
with KS_BUILD_DIR, under `ulimit -n LIMIT`), one CPU for the server, one for
the crowd (admserv_crowd.c, built here with cc, or wrk for the kept crowds),
one for the honest clients (admserv_crowd_honest.py: an administrator's task
every second, Basic login, Connection: close, its time counted from before
its connect; a 10 MiB download with a request pipelined 100 ms later every
third second). Each case runs SECONDS (26) with every crowd connection
reopened as soon as it ends; the builds take turns, case by case.

  admserv_crowds.py --build NAME=SOURCE:BUILD_DIR [--build ...] --limit N
                    --cases CASE[,CASE...] [--rounds N] [--out FILE.jsonl]
                    [--cpus SERVER,CROWD,HONEST] [--table FILE.jsonl]

Cases: silent4000, silent8000, silent5000, trickle300, trickle1200,
noread300, noread1200, mix (3,000 silent, 400 trickling, 300 never
reading), wrk600, wrk1000. Prints a line of JSON per run, then the table
of the administrator's task (median, slowest) by case and build.
"""
import argparse, json, os, re, shutil, subprocess, sys, tempfile, time

from benchlib import stop_group

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 26
CASES = {
    "silent4000": ["silent:4000"],
    "silent8000": ["silent:8000"],
    "silent5000": ["silent:5000"],
    "trickle300": ["trickle:300"],
    "trickle1200": ["trickle:1200"],
    "noread300": ["noread:300:/dist/ten-mib.bin"],
    "noread1200": ["noread:1200:/dist/ten-mib.bin"],
    "mix": ["silent:3000", "trickle:400", "noread:300:/dist/ten-mib.bin"],
    "wrk600": "wrk:600",
    "wrk1000": "wrk:1000",
}


def start_server(args, work, name, limit):
    src, bdir = args.builds[name]
    rundir = f"{work}/{name}"
    out_path = f"{work}/{name}.out"
    env = dict(os.environ, KS_BUILD_DIR=bdir, KS_RUN_DIR=rundir)
    out = open(out_path, "w")
    p = subprocess.Popen(["bash", "-c", f"ulimit -n {limit}; exec taskset -c {args.server_cpu} tools/run.sh"],
                         cwd=src, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    port = None
    for _ in range(900):
        time.sleep(0.1)
        text = open(out_path).read()
        m = re.search(r"ks-admin:  http://localhost:(\d+)/", text)
        if m and "Press Ctrl-C" in text:
            port = int(m.group(1))
            break
        if p.poll() is not None:
            break
    if not port:
        raise SystemExit(f"{name} did not start: {open(out_path).read()}")
    password = re.search(r"^\s*admin\s+(\S+)", open(out_path).read(), re.M).group(1)
    root = f"{rundir}/serverroot"
    with open(f"{root}/dist/ten-mib.bin", "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    with open(f"{root}/dist/ten.txt", "w") as f:
        f.write("0123456789")
    pid = int(open(f"{root}/vevad-izav/logs/pid").read())
    return p, port, password, pid, root


def run_case(args, work, crowd_bin, name, limit, case):
    p, port, password, pid, root = start_server(args, work, name, limit)
    errors_path = f"{root}/vevad-izav/logs/errors"
    mark = os.path.getsize(errors_path)
    honest_cmd = ["python3", f"{HERE}/admserv_crowd_honest.py", str(port), "admin", password]
    subprocess.run(honest_cmd + ["1"], capture_output=True)  # the login is cached from now on
    spec = CASES[case]
    load = os.getloadavg()[0]
    if isinstance(spec, str):
        crowd = subprocess.Popen(["taskset", "-c", args.crowd_cpu, "wrk", "-t1", f"-c{spec.split(':')[1]}",
                                  f"-d{SECONDS + 4}s", f"http://127.0.0.1:{port}/dist/ten.txt"],
                                 stdout=subprocess.PIPE, text=True)
    else:
        crowd = subprocess.Popen(["bash", "-c", f"ulimit -n 20000; exec taskset -c {args.crowd_cpu} {crowd_bin} "
                                  f"{port} {SECONDS + 4} {' '.join(spec)}"], stdout=subprocess.PIPE, text=True)
    time.sleep(2)
    honest = subprocess.Popen(["taskset", "-c", args.honest_cpu] + honest_cmd +
                              [str(SECONDS), "/dist/ten-mib.bin:10485760"], stdout=subprocess.PIPE, text=True)
    fds, threads = [], []
    while honest.poll() is None:
        try:
            fds.append(len(os.listdir(f"/proc/{pid}/fd")))
            threads.append(len(os.listdir(f"/proc/{pid}/task")))
        except OSError:
            pass
        time.sleep(0.5)
    result = json.loads(honest.stdout.read())
    crowd_out = crowd.communicate()[0]
    with open(errors_path, errors="replace") as f:
        f.seek(mark)
        errors = f.read()
    stop_group(p)  # the run command stops its directory as the server ends
    result.update(build=name, limit=limit, case=case, load=round(load, 1), fds_max=max(fds, default=0),
                  threads_max=max(threads, default=0), error_lines=errors.count("\n"),
                  too_many=errors.count("Too many open files"), crowd=crowd_out.strip()[-600:],
                  when=time.strftime("%H:%M:%S"))
    result["times"] = sorted(result["times"])
    return result


def table(path):
    rows = {}
    for line in open(path):
        d = json.loads(line)
        rows.setdefault((d["limit"], d["case"]), {}).setdefault(d["build"], []).append(d)
    builds = sorted({b for v in rows.values() for b in v})
    print("| descriptors: crowd | " + " | ".join(f"{b}: median, slowest" for b in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for (limit, case), v in rows.items():
        cells = []
        for b in builds:
            runs = []
            for d in v.get(b, []):
                s = f"{d['median']:.2f} s, {d['slowest']:.2f} s"
                bad = [x for x in d["bad"] if x[1] != 200]
                if bad:
                    kinds = sorted({"no answer in 30 s" if x[1] == -1 else str(x[1]) for x in bad})
                    s += f" ({len(bad)} of {d['tasks']}: {', '.join(kinds)})"
                runs.append(s)
            cells.append("; ".join(runs))
        print(f"| {limit}: {case} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", default=[], help="NAME=SOURCE:BUILD_DIR")
    ap.add_argument("--limit", type=int, default=256)
    ap.add_argument("--cases", default="silent4000,silent8000,trickle300,noread300,wrk600,wrk1000")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--out", default="crowds.jsonl")
    ap.add_argument("--cpus", default="6,7,5")
    ap.add_argument("--table", help="only print the table of an earlier output")
    args = ap.parse_args()
    if args.table:
        table(args.table)
        return
    args.builds = {}
    for b in args.build:
        name, _, rest = b.partition("=")
        src, _, bdir = rest.partition(":")
        args.builds[name] = (os.path.abspath(src), os.path.abspath(bdir))
    if not args.builds:
        ap.error("give at least one --build")
    args.server_cpu, args.crowd_cpu, args.honest_cpu = args.cpus.split(",")
    work = tempfile.mkdtemp(prefix="ks-crowds-")
    os.chmod(work, 0o755)  # the demo server runs as nobody
    crowd_bin = f"{work}/crowd"
    subprocess.run(["cc", "-O2", "-o", crowd_bin, f"{HERE}/admserv_crowd.c"], check=True)
    order = list(args.builds)
    for _ in range(args.rounds):
        for case in args.cases.split(","):
            for name in order:
                res = run_case(args, work, crowd_bin, name, args.limit, case)
                print(json.dumps(res), flush=True)
                with open(args.out, "a") as f:
                    f.write(json.dumps(res) + "\n")
                time.sleep(3)
            order.reverse()
    shutil.rmtree(work, ignore_errors=True)
    table(args.out)


main()
