#!/usr/bin/env python3
"""A loopback TCP port that was free a moment ago, for the scripts that start
private servers (slapd.sh, danted.sh, run.sh) and the tests that drive them.

The port is taken below the kernel's ephemeral range: a port from that range
can be given to another program's outgoing connection before the server
meant to listen on it has started. The tests' FreePort follows the same rule.
Prints the port; as a module, free_port() returns it.
"""
import random
import socket


def free_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low <= 20000:
        low = 32768
    for port in [random.randint(20000, low - 1) for _ in range(100)] + [0]:
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return s.getsockname()[1]
        except OSError:
            pass
        finally:
            s.close()
    return 0


if __name__ == "__main__":
    print(free_port())
