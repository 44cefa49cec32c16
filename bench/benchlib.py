"""What the benchmark scripts share: the tree's paths, the Java peer's
command line, free loopback ports, the small page they serve, stopping
a server started in its own process group, and the CPU time of such a
group."""
import os
import signal
import socket
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JAVA_HOME = "/usr/lib/jvm/java-17-openjdk-amd64"
JAVA_PEER = os.path.join(ROOT, "tests", "ssl", "java")

# The small file the HTTP benchmarks serve (about 1 KiB).
BODY = ("<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n" + "<p>" + "x" * 900 + "</p>\n"
        "</body></html>\n")


def java_command(classes, args):
    """The Java peer (tests/ssl/java/SslPeer.java, compiled into classes)
    with SSL 3.0 allowed."""
    return [os.path.join(JAVA_HOME, "bin", "java"),
            "-Djava.security.properties=" + os.path.join(JAVA_PEER, "sslv3.security"),
            "-Djdk.tls.useExtendedMasterSecret=false",
            "-cp", classes, "SslPeer"] + args


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop_group(proc):
    """Ends a server started with start_new_session=True and everything it
    started: SIGTERM to its group, SIGKILL after 20 s."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def cpu_seconds(pgid):
    """User and system time of every process of the group, in seconds."""
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:  # field 5, the process group
            ticks += int(fields[11]) + int(fields[12])  # fields 14 and 15
    return ticks / os.sysconf("SC_CLK_TCK")
