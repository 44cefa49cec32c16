#!/usr/bin/env python3
"""A scripted LDAP server on loopback for responses slapd never sends.

  fake_server.py SCENARIO

Prints the port it listens on, serves one connection following SCENARIO,
and exits when the client goes away (or after 20 seconds). Requests are
read as BER; their message ids are decoded with pyasn1.

Scenarios:
  wrong-tag     answers the first request with a message whose outer tag is
                a SET instead of a SEQUENCE
  bad-msgid     answers with a message whose id is a five-byte INTEGER
  stall         answers with half a message and then says nothing
  eof           answers with half a message and closes the connection
  two-results   answers a search with an entry and two search results
  huge          claims a message of three gigabytes
  v2-referral   answers a search with code 9 and a "Referral:" text
                (the URLs come from the environment variable KS_FAKE_REFS)
  many-entries  answers each search with 300 entries "cn=eI" whose one
                attribute "v" holds value(I) (below: from empty to several
                KiB), then success
"""
import os
import select
import socket
import sys
import time

from pyasn1.codec.ber import decoder
from pyasn1.type import univ


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def integer(n):
    return tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))


def ostr(s):
    return tlv(0x04, s.encode())


def result(tag, msgid, code, matched="", text=""):
    body = tlv(0x0A, bytes([code])) + ostr(matched) + ostr(text)
    return tlv(0x30, integer(msgid) + tlv(tag, body))


def value(i):
    """The value of entry i in many-entries (the tests compute the same)."""
    size = (i * 997) % 6000
    return (("%d:" % i) * (size // 2 + 1))[:size]


def read_request(conn, buf):
    """Returns (message id, operation tag, rest of buffer) or None at EOF."""
    while True:
        if len(buf) >= 2:
            n = buf[1]
            hdr = 2
            if n & 0x80:
                k = n & 0x7F
                if len(buf) >= 2 + k:
                    n = int.from_bytes(buf[2:2 + k], "big")
                    hdr = 2 + k
                else:
                    n = None
            if n is not None and len(buf) >= hdr + n:
                body = buf[hdr:hdr + n]
                msgid, rest = decoder.decode(body, asn1Spec=univ.Integer())
                return int(msgid), rest[0], buf[hdr + n:]
        data = conn.recv(65536)
        if not data:
            return None
        buf += data


def main():
    scenario = sys.argv[1]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(20)
    conn, _ = srv.accept()
    conn.settimeout(20)
    buf = b""
    deadline = time.time() + 20
    while time.time() < deadline:
        req = read_request(conn, buf)
        if req is None:
            return
        msgid, op, buf = req
        if op == 0x42:  # unbind
            return
        if op == 0x50:  # abandon
            continue
        if op == 0x60:  # bind: always fine
            conn.sendall(result(0x61, msgid, 0))
            continue
        if scenario == "wrong-tag":
            msg = result(0x65, msgid, 0)
            conn.sendall(b"\x31" + msg[1:])
        elif scenario == "bad-msgid":
            conn.sendall(tlv(0x30, b"\x02\x05\x01\x02\x03\x04\x05" + tlv(0x65, b"\x0a\x01\x00\x04\x00\x04\x00")))
        elif scenario in ("stall", "eof"):
            msg = result(0x65, msgid, 0)
            conn.sendall(msg[: len(msg) // 2])
            if scenario == "eof":
                conn.close()
                return
            select.select([conn], [], [], 20)
            return
        elif scenario == "two-results":
            entry = tlv(0x30, integer(msgid) + tlv(0x64, ostr("cn=one") + tlv(0x30, b"")))
            conn.sendall(entry + result(0x65, msgid, 0) + result(0x65, msgid, 32, "", "second"))
        elif scenario == "huge":
            conn.sendall(b"\x30\x84\xc0\x00\x00\x00" + b"\x00" * 64)
        elif scenario == "many-entries":
            out = b""
            for i in range(300):
                attr = tlv(0x30, ostr("v") + tlv(0x31, ostr(value(i))))
                out += tlv(0x30, integer(msgid) + tlv(0x64, ostr("cn=e%d" % i) + tlv(0x30, attr)))
            conn.sendall(out + result(0x65, msgid, 0))
        elif scenario == "v2-referral":
            refs = os.environ.get("KS_FAKE_REFS", "")
            conn.sendall(result(0x65, msgid, 9, "", "Referral:\n" + refs))
        else:
            raise SystemExit("unknown scenario")


if __name__ == "__main__":
    main()
