#!/usr/bin/env python3
"""A directory that answers every bind with success and the password-expiry
controls named on the command line ("expired", "expiring:<seconds>", in the
order given; none for "none"). Prints its port and process id, then serves
until it is killed."""
import os
import socket
import sys
import threading

EXPIRED = b"2.16.840.1.113730.3.4.4"
EXPIRING = b"2.16.840.1.113730.3.4.5"


def tlv(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    ln = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(ln)]) + ln + body


def read_tlv(f):
    head = f.read(2)
    if len(head) < 2:
        return None, None
    tag, n = head[0], head[1]
    if n & 0x80:
        n = int.from_bytes(f.read(n & 0x7F), "big")
    return tag, f.read(n)


def controls(spec):
    out = b""
    for item in spec:
        if item == "expired":
            out += tlv(0x30, tlv(0x04, EXPIRED) + tlv(0x04, b"0"))
        elif item.startswith("expiring:"):
            out += tlv(0x30, tlv(0x04, EXPIRING) + tlv(0x04, item.split(":", 1)[1].encode()))
    return tlv(0xA0, out) if out else b""


def serve(conn, spec):
    f = conn.makefile("rb")
    while True:
        tag, body = read_tlv(f)
        if tag != 0x30:
            break
        # messageID INTEGER, then the operation.
        n = body[1]
        msgid = body[2:2 + n]
        op = body[2 + n]
        if op == 0x42:  # unbind
            break
        if op == 0x60:  # bind
            resp = tlv(0x61, tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b""))
            conn.sendall(tlv(0x30, tlv(0x02, msgid) + resp + controls(spec)))
    conn.close()


def main():
    spec = sys.argv[1:]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], os.getpid(), flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, spec), daemon=True).start()


if __name__ == "__main__":
    main()
