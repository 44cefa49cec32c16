"""The run command as a newcomer first meets it, without building anything.

--help prints the usage and starts nothing; a KS_ADMIN_PORT that is already
taken is refused before the install step and the build (a stand-in for the
package query notes any use of the install step).

Environment: KS_SOURCE_DIR (the repository).
"""
import os
import socket
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("KS_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(SOURCE, "tools", "run.sh")
failures = []


def check(ok, what, detail=""):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)
        if detail:
            print("   ", str(detail)[:3000].replace("\n", "\n    "))


with tempfile.TemporaryDirectory() as work:
    env = {k: v for k, v in os.environ.items() if k not in ("KS_BUILD_DIR", "KS_ADMIN_PORT", "CI")}
    fake = os.path.join(work, "fakebin")
    os.mkdir(fake)
    marker = os.path.join(work, "install-step-ran")
    with open(os.path.join(fake, "dpkg-query"), "w") as f:
        f.write("#!/bin/sh\ntouch '%s'\nprintf installed\n" % marker)
    os.chmod(os.path.join(fake, "dpkg-query"), 0o755)
    env["PATH"] = fake + os.pathsep + env.get("PATH", "/usr/bin:/bin")

    # --help: the usage, exit 0, no run directory made, nothing installed.
    for flag in ("--help", "-h"):
        rundir = os.path.join(work, "run" + flag)
        r = subprocess.run([RUN, flag], env=dict(env, KS_RUN_DIR=rundir), capture_output=True, text=True,
                           timeout=60)
        check(r.returncode == 0 and r.stdout.startswith("usage: tools/run.sh") and "KS_ADMIN_PORT" in r.stdout,
              flag + " prints the usage", r.stdout + r.stderr)
        check(not os.path.exists(rundir) and not os.path.exists(marker), flag + " starts nothing",
              r.stdout + r.stderr)

    # An unknown argument is refused with the usage, before anything starts.
    r = subprocess.run([RUN, "--frobnicate"], env=dict(env, KS_RUN_DIR=os.path.join(work, "run-bad")),
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 2 and "usage:" in r.stderr and "--frobnicate" in r.stderr,
          "an unknown argument is refused with the usage", r.stdout + r.stderr)

    # A taken port is said before the install step and the build.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        r = subprocess.run([RUN], env=dict(env, KS_RUN_DIR=os.path.join(work, "run-port"), KS_ADMIN_PORT=str(port)),
                           capture_output=True, text=True, timeout=60)
    check(r.returncode != 0 and ("port %d" % port) in r.stderr and "is taken" in r.stderr,
          "a taken KS_ADMIN_PORT is refused", r.stdout + r.stderr)
    check(not os.path.exists(marker) and "building" not in r.stdout,
          "it is refused before installing or building anything", r.stdout + r.stderr)

sys.exit(1 if failures else 0)
