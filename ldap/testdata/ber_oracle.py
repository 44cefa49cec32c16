#!/usr/bin/env python3
"""Independent BER/DER oracle for the BER tests (pyasn1).

  ber_oracle.py reencode HEX     decode HEX with pyasn1's BER decoder and
                                 print the DER re-encoding as hex
  ber_oracle.py ints N...        print the DER encoding of each INTEGER
  ber_oracle.py sample           print the DER encoding of a fixed SEQUENCE
  ber_oracle.py utf8 SEED COUNT  print random texts: hex of UTF-8 bytes and
                                 the code points (hex) of each character
"""
import random
import sys

from pyasn1.codec.ber import decoder
from pyasn1.codec.der import encoder
from pyasn1.type import univ


def main():
    mode = sys.argv[1]
    if mode == "reencode":
        value, rest = decoder.decode(bytes.fromhex(sys.argv[2]))
        if rest:
            raise SystemExit("trailing bytes")
        print(encoder.encode(value).hex())
    elif mode == "ints":
        for n in sys.argv[2:]:
            print(encoder.encode(univ.Integer(int(n))).hex())
    elif mode == "sample":
        seq = univ.Sequence()
        seq.setComponentByPosition(0, univ.Integer(300))
        seq.setComponentByPosition(1, univ.OctetString(b"hello"))
        seq.setComponentByPosition(2, univ.Boolean(True))
        seq.setComponentByPosition(3, univ.Null(""))
        seq.setComponentByPosition(4, univ.Integer(-5))
        inner = univ.SequenceOf(componentType=univ.OctetString())
        inner.extend([univ.OctetString(b"a"), univ.OctetString(b"bc")])
        seq.setComponentByPosition(5, inner)
        print(encoder.encode(seq).hex())
    elif mode == "utf8":
        rnd = random.Random(int(sys.argv[2]))
        pools = [(0x20, 0x7E), (0xA0, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFD), (0x10000, 0x10FFFF)]
        for _ in range(int(sys.argv[3])):
            chars = []
            for _ in range(rnd.randint(0, 12)):
                lo, hi = rnd.choice(pools)
                chars.append(chr(rnd.randint(lo, hi)))
            text = "".join(chars)
            print(text.encode("utf-8").hex() + " " + ",".join("%x" % ord(c) for c in text))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
