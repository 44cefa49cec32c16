#!/usr/bin/env python3
"""Generates the compiled-in character-property tables of the Unicode classes.

The library answers the properties of the Unicode 2.0 repertoire. No data file
of that version is at hand, so the tables are derived from:

  * Python's frozen Unicode 3.2 database (unicodedata.ucd_3_2_0) for the
    general category and the bidirectional class;
  * the system's UnicodeData.txt (Debian unicode-data) for the simple case
    mappings;
  * the system's DerivedAge.txt, which keeps only the characters assigned by
    version 2.0; everything assigned later counts as unassigned.

The few places where 2.0 differs from those sources, as far as the library's
documented behaviour depends on them, are overridden below, each with its
reason.

Outputs (written next to this script's parent directory):
  unicode_tables.cpp             the three compacted two-level tables
  testdata/unicode_reference.txt run-length list of every BMP value, read by
                                 the unit test that checks the compacted tables

  gen_unicode_tables.py           write both files
  gen_unicode_tables.py --check   exit 1 when the committed files differ
"""
import os
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0
AGE_FILE = "/usr/share/unicode/DerivedAge.txt"
DATA_FILE = "/usr/share/unicode/UnicodeData.txt"

CATEGORIES = {
    "Cn": 0, "Lu": 1, "Ll": 2, "Lt": 3, "Lm": 4, "Lo": 5, "Mn": 6, "Me": 7,
    "Mc": 8, "Nd": 9, "Nl": 10, "No": 11, "Zs": 12, "Zl": 13, "Zp": 14,
    "Cc": 15, "Cf": 16, "Co": 17, "Cs": 18, "Pd": 19, "Ps": 20, "Pe": 21,
    "Pc": 22, "Po": 23, "Sm": 24, "Sc": 25, "Sk": 26, "So": 27,
    # Initial and final quotation marks became categories of their own after
    # 2.0; before that they were opening and closing punctuation.
    "Pi": 20, "Pf": 21,
}

BIDI = {
    "L": 0, "R": 1, "EN": 2, "ES": 3, "ET": 4, "AN": 5, "CS": 6, "B": 7,
    "S": 8, "WS": 9, "ON": 10,
    # Classes introduced after 2.0, folded into the eleven classes of 2.0:
    "AL": 1,    # Arabic letters were plain right-to-left
    "NSM": 10,  # non-spacing marks were other neutrals
    "BN": 10,   # boundary neutrals (NUL, format controls) were other neutrals
    "LRE": 0, "LRO": 0,  # left-to-right embedding/override: strong left
    "RLE": 1, "RLO": 1,  # right-to-left embedding/override: strong right
    "PDF": 10,  # pop directional format: neutral
    "": 0,      # unassigned code points default to left-to-right
}

# Bidirectional classes in which 2.0 differs from 3.2.
BIDI_OVERRIDES = {
    0x000A: "ON",  # line feed was an other neutral, not a paragraph separator
    0x002E: "ES",  # full stop was a European number separator
    0x00A0: "WS",  # no-break space was whitespace, not a common separator
    0x2028: "B",   # line separator was a block separator
}

# General categories in which 2.0 differs from 3.2: none is needed; the
# checks of the unit tests (soft hyphen a dash, U+0378 and U+20AC unassigned,
# Hangul syllables and Tibetan assigned) all hold with the filtered 3.2 data.
CATEGORY_OVERRIDES = {}


def assigned_in_2_0():
    ranges = []
    with open(AGE_FILE, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, age = [x.strip() for x in line.split(";")]
            if age not in ("1.1", "2.0"):
                continue
            if ".." in cps:
                lo, hi = [int(x, 16) for x in cps.split("..")]
            else:
                lo = hi = int(cps, 16)
            if lo > 0xFFFF:
                continue
            ranges.append((lo, min(hi, 0xFFFF)))
    assigned = bytearray(0x10000)
    for lo, hi in ranges:
        for c in range(lo, hi + 1):
            assigned[c] = 1
    return assigned


def case_mappings():
    upper, lower = {}, {}
    with open(DATA_FILE, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            c = int(fields[0], 16)
            if c > 0xFFFF:
                continue
            if fields[12]:
                upper[c] = int(fields[12], 16)
            if fields[13]:
                lower[c] = int(fields[13], 16)
    return upper, lower


def compute():
    assigned = assigned_in_2_0()
    upper, lower = case_mappings()
    cat = [0] * 0x10000
    bidi = [0] * 0x10000
    case = [0xFFFF] * 0x10000
    for c in range(0x10000):
        if not assigned[c]:
            cat[c] = 0
            bidi[c] = 0
            continue
        ch = chr(c)
        cat[c] = CATEGORIES[CATEGORY_OVERRIDES.get(c, UCD.category(ch))]
        bidi[c] = BIDI[BIDI_OVERRIDES.get(c, UCD.bidirectional(ch))]
    for c in range(0x10000):
        if not assigned[c]:
            continue
        # One partner per character: the lower-case letter where the database
        # gives one (this also settles upper-case letters that have a
        # title-case form too), else the upper-case letter. A partner outside
        # the 2.0 repertoire does not count.
        partner = lower.get(c, upper.get(c))
        if partner is not None and partner <= 0xFFFF and assigned[partner]:
            case[c] = partner
    return cat, bidi, case


def compact(values, width):
    """Two-level compaction: blocks of 128 values share storage, and a block
    may overlap the end of what is stored already. Answers (index, data)."""
    def enc(seq):
        if width == 1:
            return bytes(v & 0xFF for v in seq)
        return b"".join(bytes(((v >> 8) & 0xFF, v & 0xFF)) for v in seq)

    data = []
    blob = b""
    index = []
    for b in range(512):
        block = values[b * 128:(b + 1) * 128]
        key = enc(block)
        pos = -1
        start = 0
        while True:
            p = blob.find(key, start)
            if p < 0:
                break
            if p % width == 0:
                pos = p // width
                break
            start = p + 1
        if pos < 0:
            # Largest overlap of the block's head with the stored tail.
            overlap = 0
            for k in range(min(127, len(data)), 0, -1):
                if data[len(data) - k:] == block[:k]:
                    overlap = k
                    break
            pos = len(data) - overlap
            data.extend(block[overlap:])
            blob = enc(data)
        index.append(pos)
    assert len(data) <= 0xFFFF + 1
    for b in range(512):
        assert data[index[b]:index[b] + 128] == values[b * 128:(b + 1) * 128]
    return index, data


def c_array(ctype, name, seq, fmt):
    out = ["const %s %s[%d] = {" % (ctype, name, len(seq))]
    for i in range(0, len(seq), 12):
        out.append("    " + ", ".join(fmt(v) for v in seq[i:i + 12]) + ",")
    out.append("};")
    return "\n".join(out)


def runs(values):
    out = []
    start = 0
    for c in range(1, 0x10001):
        if c == 0x10000 or values[c] != values[start]:
            out.append((start, c - 1, values[start]))
            start = c
    return out


def render():
    cat, bidi, case = compute()
    ci, cv = compact(cat, 1)
    ui, uv = compact(case, 2)
    di, dv = compact(bidi, 1)
    src = []
    src.append("// Generated by i18n/unicode/tools/gen_unicode_tables.py; do not edit.")
    src.append("// Character properties of the Unicode 2.0 repertoire as compacted")
    src.append("// two-level tables: value = values[index[c >> 7] + (c & 0x7F)].")
    src.append('#include "i18n/unicode/unicode.h"')
    src.append("")
    src.append("const int Unicode::offsetCount = %d;" % len(cv))
    src.append("const int Unicode::caseCount = %d;" % len(uv))
    src.append("const int Unicode::fCharDirCount = %d;" % len(dv))
    src.append("")
    src.append(c_array("unsigned short", "Unicode::indicies", ci, str))
    src.append(c_array("signed char", "Unicode::values", cv, str))
    src.append(c_array("unsigned short", "Unicode::caseIndex", ui, str))
    src.append(c_array("short", "Unicode::caseValues", uv,
                       lambda v: "static_cast<short>(0x%04X)" % v if v >= 0x8000 else "0x%04X" % v))
    src.append(c_array("unsigned short", "Unicode::fCharDirIndices", di, str))
    src.append(c_array("signed char", "Unicode::fCharDirValues", dv, str))
    src.append("")
    ref = ["# Generated by i18n/unicode/tools/gen_unicode_tables.py; do not edit.",
           "# <property> <first> <last> <value>, hexadecimal code units"]
    for name, vals in (("category", cat), ("direction", bidi)):
        for lo, hi, v in runs(vals):
            ref.append("%s %04X %04X %d" % (name, lo, hi, v))
    for lo, hi, v in runs(case):
        if v != 0xFFFF:
            for c in range(lo, hi + 1):
                ref.append("case %04X %04X %04X" % (c, c, v))
    return "\n".join(src) + "\n", "\n".join(ref) + "\n"


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    targets = {
        os.path.join(here, "unicode_tables.cpp"): None,
        os.path.join(here, "testdata", "unicode_reference.txt"): None,
    }
    src, ref = render()
    files = dict(zip(targets, (src, ref)))
    if "--check" in sys.argv[1:]:
        bad = False
        for path, text in files.items():
            with open(path, encoding="ascii") as f:
                if f.read() != text:
                    print("out of date: %s" % path)
                    bad = True
        sys.exit(1 if bad else 0)
    for path, text in files.items():
        with open(path, "w", encoding="ascii") as f:
            f.write(text)


if __name__ == "__main__":
    main()
