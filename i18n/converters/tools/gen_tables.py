#!/usr/bin/env python3
"""Generates the compiled-in conversion tables of the table-driven converters.

Sources are public data found on a Debian machine: the glibc charmaps of the
`locales` package (/usr/share/i18n/charmaps) and, for the two Apple sets glibc
does not carry, perl's Encode module.  The output is committed beside the
converters (tables/*.cpp); run this script again only to change a table:

    python3 i18n/converters/tools/gen_tables.py i18n/converters/tables

Every table is written as a direct two-level index over 16-bit codes:
    t[0..255]                 page number for each high byte (0 = empty page)
    t[256 + page*256 + low]   the mapped value, 0xFFFD where nothing maps
Page 0 is the empty page, so a lookup is two loads and no branch.

Choices where sources and eras disagree are made here, once:
  * Bytes 0x00-0x1F never reach a table (the engine copies them), so the
    tables start at 0x20.  DEL (0x7F) and the C1 range 0x80-0x9F are left
    unmapped in the ISO 8859 sets and in MacRoman, as in the character sets'
    own code charts (C1 controls are not graphic characters of these sets).
  * Shift_JIS and EUC-JP map 0x5C and 0x7E to REVERSE SOLIDUS and TILDE
    (ASCII), not to YEN SIGN and OVERLINE as glibc's SHIFT_JIS charmap does:
    files and programs on Unix hosts use the ASCII meaning.  YEN SIGN and
    OVERLINE still encode to 0x5C and 0x7E (one way only).
  * MacRoman follows glibc's MACINTOSH charmap, which has the EURO SIGN at
    0xDB (the 1998 revision of the set) and the Apple logo at 0xF0 in the
    private-use area (U+E01E).
  * ISO 8859-7 and 8859-8 follow the editions their names carry (1987 and
    1988): the later additions 0xA4, 0xA5, 0xAA (8859-7, 2003) and 0xFD,
    0xFE (8859-8, 1999) stay unmapped.
  * Mac Symbol characters that Apple maps to a base character plus a
    private-use presentation hint (0xE2-0xE4, 0xF6-0xFE and similar) map to
    the base character alone; characters outside the BMP are left out.
  * KS C 5601 Hangul syllables map to the Hangul Syllables block (U+AC00...),
    as every current mapping does; the old Unicode 1.1 Hangul area is now CJK
    Extension A.
  * Where several codes decode to one character, the encoder uses the code
    that comes first in the source.
"""
import gzip
import os
import re
import subprocess
import sys

CHARMAPS = "/usr/share/i18n/charmaps"
LINE = re.compile(r"^(%IRREVERSIBLE%)?<U([0-9A-Fa-f]+)>\s+((?:/x[0-9a-fA-F]{2})+)")


def read_charmap(name, irreversible=False):
    """Returns [(bytes, codepoint)] in file order; with irreversible, the
    one-way (decode only) rows marked %IRREVERSIBLE% instead."""
    out = []
    with gzip.open(os.path.join(CHARMAPS, name + ".gz"), "rt", encoding="latin-1") as f:
        in_map = False
        for line in f:
            if line.startswith("CHARMAP"):
                in_map = True
                continue
            if line.startswith("END CHARMAP"):
                break
            if not in_map:
                continue
            m = LINE.match(line)
            if not m or bool(m.group(1)) != irreversible:
                continue
            cp = int(m.group(2), 16)
            bs = bytes(int(x, 16) for x in m.group(3).split("/x")[1:])
            out.append((bs, cp))
    return out


def read_perl(encoding):
    """Returns [(byte, codepoint)] for bytes 0x20-0xFF from perl's Encode."""
    script = (
        'use Encode; binmode STDOUT; for my $b (0x20..0xFF) {'
        ' my $s = decode("%s", chr($b), Encode::FB_DEFAULT);'
        ' print join(" ", $b, map { ord } split //, $s), "\\n"; }' % encoding
    )
    res = subprocess.run(["perl", "-e", script], check=True, capture_output=True, text=True)
    out = []
    for line in res.stdout.splitlines():
        nums = [int(x) for x in line.split()]
        b, cps = nums[0], nums[1:]
        if not cps or cps[0] == 0xFFFD or cps[0] > 0xFFFF:
            continue
        out.append((b, cps[0]))
    return out


class Table:
    def __init__(self, name):
        self.name = name
        self.map = {}

    def add(self, key, value, override=False):
        if key > 0xFFFF or value > 0xFFFF:
            return
        if override or key not in self.map:
            self.map[key] = value

    def emit(self, out):
        pages = {}
        for k, v in self.map.items():
            pages.setdefault(k >> 8, [0xFFFD] * 256)[k & 0xFF] = v
        order = sorted(pages)
        index = [0] * 256
        for n, hi in enumerate(order, start=1):
            index[hi] = n
        words = index + [0xFFFD] * 256
        for hi in order:
            words += pages[hi]
        out.write("// %d mappings\nextern const std::uint16_t %s[] = {\n" % (len(self.map), self.name))
        for i in range(0, len(words), 16):
            out.write("".join("0x%X," % w for w in words[i:i + 16]) + "\n")
        out.write("};\n\n")


def pair(to_name, from_name):
    return Table(to_name), Table(from_name)


def ascii_identity(to, frm):
    for c in range(0x20, 0x7F):
        to.add(c, c)
        frm.add(c, c)


def single_byte(charmap, to_name, from_name, drop=()):
    to, frm = pair(to_name, from_name)
    ascii_identity(to, frm)
    for bs, cp in read_charmap(charmap):
        if len(bs) != 1 or bs[0] < 0xA0 or bs[0] in drop:
            continue
        to.add(bs[0], cp)
        frm.add(cp, bs[0])
    return [to, frm]


def macroman():
    to, frm = pair("kMacRomanToTbl", "kMacRomanFromTbl")
    ascii_identity(to, frm)
    for bs, cp in read_charmap("MACINTOSH"):
        if len(bs) == 1 and bs[0] >= 0x80:
            to.add(bs[0], cp)
            frm.add(cp, bs[0])
    return [to, frm]


def perl_set(encoding, to_name, from_name):
    to, frm = pair(to_name, from_name)
    for b, cp in read_perl(encoding):
        if b == 0x7F:
            continue
        to.add(b, cp)
        frm.add(cp, b)
    return [to, frm]


def euc_plane(charmap, to_name, from_name, prefix=b"", nbytes=2):
    """Two GR bytes after an optional prefix; the code is the GL form."""
    to, frm = pair(to_name, from_name)
    for bs, cp in read_charmap(charmap):
        if len(bs) != len(prefix) + nbytes or not bs.startswith(prefix):
            continue
        tail = bs[len(prefix):]
        if not all(0xA1 <= b <= 0xFE for b in tail):
            continue
        code = ((tail[0] << 8) | tail[1]) & 0x7F7F
        to.add(code, cp)
        frm.add(cp, code)
    return [to, frm]


def jis0201():
    to, frm = pair("kJIS0201ToTbl", "kJIS0201FromTbl")
    ascii_identity(to, frm)
    for b in range(0xA1, 0xE0):
        to.add(b, 0xFF61 + b - 0xA1)
        frm.add(0xFF61 + b - 0xA1, b)
    frm.add(0x00A5, 0x5C)
    frm.add(0x203E, 0x7E)
    return [to, frm]


def sjis():
    to, frm = pair("kSJISToTbl", "kSJISFromTbl")
    ascii_identity(to, frm)
    for bs, cp in read_charmap("SHIFT_JIS"):
        if len(bs) == 1:
            if bs[0] < 0x80:
                continue
            code = bs[0]
        else:
            code = (bs[0] << 8) | bs[1]
        to.add(code, cp)
        frm.add(cp, code)
    frm.add(0x00A5, 0x5C)
    frm.add(0x203E, 0x7E)
    return [to, frm]


def big5():
    to, frm = pair("kBig5ToTbl", "kBig5FromTbl")
    for bs, cp in read_charmap("BIG5"):
        if len(bs) != 2:
            continue
        code = (bs[0] << 8) | bs[1]
        to.add(code, cp)
        frm.add(cp, code)
    # Duplicate codes of the set decode too, but nothing encodes to them.
    for bs, cp in read_charmap("BIG5", irreversible=True):
        if len(bs) == 2:
            to.add((bs[0] << 8) | bs[1], cp)
    return [to, frm]


SETS = {
    "tables_static.cpp": lambda: macroman(),
    "tables_sb.cpp": lambda: (
        single_byte("ISO-8859-2", "kISO8859_2ToTbl", "kISO8859_2FromTbl")
        + single_byte("ISO-8859-3", "kISO8859_3ToTbl", "kISO8859_3FromTbl")
        + single_byte("ISO-8859-4", "kISO8859_4ToTbl", "kISO8859_4FromTbl")
        + single_byte("ISO-8859-5", "kISO8859_5ToTbl", "kISO8859_5FromTbl")
        + single_byte("ISO-8859-6", "kISO8859_6ToTbl", "kISO8859_6FromTbl")
        + single_byte("ISO-8859-7", "kISO8859_7ToTbl", "kISO8859_7FromTbl", drop=(0xA4, 0xA5, 0xAA))
        + single_byte("ISO-8859-8", "kISO8859_8ToTbl", "kISO8859_8FromTbl", drop=(0xFD, 0xFE))
        + single_byte("ISO-8859-9", "kISO8859_9ToTbl", "kISO8859_9FromTbl")
        + perl_set("MacSymbol", "kSymbolToTbl", "kSymbolFromTbl")
        + perl_set("MacDingbats", "kDingbatsToTbl", "kDingbatsFromTbl")),
    "tables_jpn.cpp": lambda: (
        euc_plane("EUC-JP", "kJIS0208ToTbl", "kJIS0208FromTbl")
        + euc_plane("EUC-JP", "kJIS0212ToTbl", "kJIS0212FromTbl", prefix=b"\x8f")
        + jis0201() + sjis()),
    "tables_cck.cpp": lambda: (
        big5()
        + euc_plane("EUC-TW", "kCNS11643_1ToTbl", "kCNS11643_1FromTbl")
        + euc_plane("EUC-TW", "kCNS11643_2ToTbl", "kCNS11643_2FromTbl", prefix=b"\x8e\xa2")
        + euc_plane("GB2312", "kGB2312ToTbl", "kGB2312FromTbl")
        + euc_plane("EUC-KR", "kKSC5601ToTbl", "kKSC5601FromTbl")),
}


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tables")
    only = set(sys.argv[2:])
    for fname, make in SETS.items():
        if only and fname not in only:
            continue
        tables = make()
        with open(os.path.join(outdir, fname), "w") as out:
            out.write("// Conversion tables generated by i18n/converters/tools/gen_tables.py.\n"
                      "// Do not edit: change the generator and run it again.\n"
                      "#include <cstdint>\n\nnamespace ks::nls::tables {\n\n")
            for t in tables:
                t.emit(out)
            out.write("}  // namespace ks::nls::tables\n")


if __name__ == "__main__":
    main()
