// The table-driven conversion engine of TEncodingConverter, the byte-class
// tables, and the always-present ISO 8859-1 and MacRoman tables.
#include "i18n/converters/tables.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "i18n/converters/algorithmic.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"

using ks::nls::ReadUnit;
using ks::nls::WriteUnit;

namespace {

constexpr std::uint16_t kNoMapping = 0xFFFD;

// Type-2 items: class, length, first-byte low/high, code box
// (high-byte low, low-byte low, high-byte high, low-byte high).
constexpr std::uint8_t kSJISItems[4][8] = {
    {0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
    {0, 1, 0xA1, 0xDF, 0x00, 0xA1, 0x00, 0xDF},
    {1, 2, 0x81, 0x9F, 0x81, 0x40, 0x9F, 0xFC},
    {1, 2, 0xE0, 0xFC, 0xE0, 0x40, 0xFC, 0xFC},
};
constexpr std::uint8_t kBig5Items[2][8] = {
    {0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
    {1, 2, 0xA1, 0xFE, 0xA1, 0x40, 0xFE, 0xFE},
};
constexpr std::uint8_t kJIS0201Items[2][8] = {
    {0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
    {3, 2, 0x8E, 0x8E, 0x00, 0xA1, 0x00, 0xDF},
};
constexpr std::uint8_t kUTF8Items[3][8] = {
    {0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
    {4, 2, 0xC0, 0xDF, 0x00, 0x00, 0x07, 0xFF},
    {5, 3, 0xE0, 0xEF, 0x08, 0x00, 0xFF, 0xFF},
};

template <std::size_t N>
struct ItemIndex {
  std::uint8_t byLead[256];
  std::uint8_t byHigh[256];
};

template <std::size_t N>
constexpr ItemIndex<N> MakeIndex(const std::uint8_t (&items)[N][8]) {
  ItemIndex<N> x{};
  for (int b = 255; b >= 0; --b)
    for (int i = static_cast<int>(N) - 1; i >= 0; --i) {
      if (b >= items[i][2] && b <= items[i][3]) x.byLead[b] = static_cast<std::uint8_t>(i + 1);
      if (b >= items[i][4] && b <= items[i][6]) x.byHigh[b] = static_cast<std::uint8_t>(i + 1);
    }
  return x;
}

constexpr auto kSJISIndex = MakeIndex(kSJISItems);
constexpr auto kBig5Index = MakeIndex(kBig5Items);
constexpr auto kJIS0201Index = MakeIndex(kJIS0201Items);
constexpr auto kUTF8Index = MakeIndex(kUTF8Items);

const ByteClassTable kSingleByte = {0, 0, nullptr, nullptr, nullptr};
const ByteClassTable kEUCPlane = {0, 3, nullptr, nullptr, nullptr};
const ByteClassTable kEUC3Byte = {0, 4, nullptr, nullptr, nullptr};
const ByteClassTable kEUC4Byte = {0, 5, nullptr, nullptr, nullptr};
const ByteClassTable kSJISClass = {4, 2, kSJISItems, kSJISIndex.byLead, kSJISIndex.byHigh};
const ByteClassTable kBig5Class = {2, 2, kBig5Items, kBig5Index.byLead, kBig5Index.byHigh};
const ByteClassTable kJIS0201Class = {2, 2, kJIS0201Items, kJIS0201Index.byLead, kJIS0201Index.byHigh};
const ByteClassTable kUTF8Class = {3, 2, kUTF8Items, kUTF8Index.byLead, kUTF8Index.byHigh};

bool IsGR(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

// Decodes one character at s with a byte-class table.  Returns its length,
// 0 when the bytes are no character of this class, -1 when the input ends
// inside what is so far a valid character.  Bytes after a lead byte must be
// proper continuation bytes of their class: a GR byte pair is never made
// out of an ASCII byte (which would swallow the ASCII character).
[[gnu::always_inline]] inline int DecodeBytes(const ByteClassTable* bc, const unsigned char* s,
                                              unsigned avail, std::uint16_t* code) {
  switch (bc->type) {
    case 0:
      *code = s[0];
      return 1;
    case 1:
      if (avail < 2) return -1;
      *code = static_cast<std::uint16_t>((s[0] << 8) | s[1]);
      return 2;
    case 3:
      if (!IsGR(s[0])) return 0;
      if (avail < 2) return -1;
      if (!IsGR(s[1])) return 0;
      *code = static_cast<std::uint16_t>(((s[0] << 8) | s[1]) & 0x7F7F);
      return 2;
    case 4:
      if (s[0] != 0x8F) return 0;
      for (unsigned i = 1; i < 3; ++i) {
        if (avail <= i) return -1;
        if (!IsGR(s[i])) return 0;
      }
      *code = static_cast<std::uint16_t>(((s[1] << 8) | s[2]) & 0x7F7F);
      return 3;
    case 5:
      if (s[0] != 0x8E) return 0;
      if (avail < 2) return -1;
      if (s[1] != 0xA2) return 0;
      for (unsigned i = 2; i < 4; ++i) {
        if (avail <= i) return -1;
        if (!IsGR(s[i])) return 0;
      }
      *code = static_cast<std::uint16_t>(((s[2] << 8) | s[3]) & 0x7F7F);
      return 4;
    case 2: {
      unsigned index = bc->itemByLead[s[0]];
      if (index == 0) return 0;
      {
        const std::uint8_t* it = bc->items[index - 1];
        unsigned len = it[1];
        if (avail < len) return -1;
        std::uint16_t c;
        switch (it[0]) {
          case 0: c = s[0]; break;
          case 1: c = static_cast<std::uint16_t>((s[0] << 8) | s[1]); break;
          case 2: c = static_cast<std::uint16_t>(((s[0] << 8) | s[1]) & 0x7F7F); break;
          case 3: c = s[1]; break;
          case 4:
            if ((s[1] & 0xC0) != 0x80) return 0;
            c = static_cast<std::uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
            break;
          case 5:
            if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
            c = static_cast<std::uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) |
                                           (s[2] & 0x3F));
            break;
          default:
            KS_NLS_REPORT();
            return 0;
        }
        // The code must lie in the item's box, as the encoder would make it.
        unsigned hi = c >> 8, lo = c & 0xFF;
        if (hi < it[4] || hi > it[6] || lo < it[5] || lo > it[7]) return 0;
        *code = c;
        return static_cast<int>(len);
      }
    }
    default:
      KS_NLS_REPORT();
      return 0;
  }
}

// Encodes a code with a byte-class table into out (room bytes).  Returns the
// length, 0 when no class covers the code, -1 when it does not fit.
int EncodeBytes(const ByteClassTable* bc, std::uint16_t code, unsigned char* out, unsigned room) {
  unsigned hi = code >> 8, lo = code & 0xFF;
  unsigned cls;
  switch (bc->type) {
    case 0: cls = 0; break;
    case 1: cls = 1; break;
    case 3: cls = 2; break;
    case 4:
      if (room < 3) return -1;
      out[0] = 0x8F;
      out[1] = static_cast<unsigned char>(hi | 0x80);
      out[2] = static_cast<unsigned char>(lo | 0x80);
      return 3;
    case 5:
      if (room < 4) return -1;
      out[0] = 0x8E;
      out[1] = 0xA2;
      out[2] = static_cast<unsigned char>(hi | 0x80);
      out[3] = static_cast<unsigned char>(lo | 0x80);
      return 4;
    case 2: {
      unsigned i = bc->itemByHigh[hi];
      if (i == 0) return 0;
      const std::uint8_t* first = bc->items[i - 1];
      if (lo >= first[5] && lo <= first[7]) {
        cls = first[0];
        break;
      }
      for (i = 0; i < bc->count; ++i) {
        const std::uint8_t* it = bc->items[i];
        if (hi >= it[4] && hi <= it[6] && lo >= it[5] && lo <= it[7]) break;
      }
      if (i == bc->count) return 0;
      cls = bc->items[i][0];
      break;
    }
    default:
      KS_NLS_REPORT();
      return 0;
  }
  switch (cls) {
    case 0:
      if (room < 1) return -1;
      out[0] = static_cast<unsigned char>(lo);
      return 1;
    case 1:
      if (room < 2) return -1;
      out[0] = static_cast<unsigned char>(hi);
      out[1] = static_cast<unsigned char>(lo);
      return 2;
    case 2:
      if (room < 2) return -1;
      out[0] = static_cast<unsigned char>(hi | 0x80);
      out[1] = static_cast<unsigned char>(lo | 0x80);
      return 2;
    case 3:
      if (room < 2) return -1;
      out[0] = 0x8E;
      out[1] = static_cast<unsigned char>(lo);
      return 2;
    case 4:
      if (room < 2) return -1;
      out[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 2;
    case 5:
      if (room < 3) return -1;
      out[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 3;
    default:
      KS_NLS_REPORT();
      return 0;
  }
}

// ISO 8859-1 in either direction, in the cell form: two format-0 cells,
// 0x00-0x7E and 0xA0-0xFF to themselves.
const std::uint16_t kLatin1Cells[] = {2, 4, 5, 11, 0x0000, 0x00, 0x7E, 0x00, 0xA0, 0xFF, 0xA0};
const std::uint16_t kASCIICells[] = {1, 4, 5, 8, 0x0000, 0x00, 0x7E, 0x00};
const CodeMapTable kMacRomanTo = {nullptr, ks::nls::tables::kMacRomanToTbl, true};
const CodeMapTable kMacRomanFrom = {nullptr, ks::nls::tables::kMacRomanFromTbl, true};

}  // namespace

namespace {
[[gnu::always_inline]] inline std::uint16_t Lookup(const CodeMapTable* table, std::uint16_t x) {
  if (const std::uint16_t* t = table->direct) return t[256 + t[x >> 8] * 256 + (x & 0xFF)];
  return LookupCodeMap(table, x);
}
}  // namespace

std::uint16_t LookupCodeMap(const CodeMapTable* table, std::uint16_t x) {
  if (table->direct) {
    const std::uint16_t* t = table->direct;
    return t[256 + t[x >> 8] * 256 + (x & 0xFF)];
  }
  const std::uint16_t* w = table->cells;
  unsigned n = w[0];
  const std::uint16_t* formats = w + w[1];
  const std::uint16_t* cells = w + w[2];
  const std::uint16_t* array = w + w[3];
  for (unsigned i = 0; i < n; ++i) {
    unsigned format = (formats[i / 4] >> ((i % 4) * 4)) & 0xF;
    const std::uint16_t* c = cells + 3 * i;
    switch (format) {
      case 0:
        if (c[0] <= x && x <= c[1]) return static_cast<std::uint16_t>(x - c[0] + c[2]);
        break;
      case 1:
        if (c[0] <= x && x <= c[1]) return array[c[2] + x - c[0]];
        break;
      case 2:
        if (x == c[0]) return c[2];
        break;
      default:
        break;
    }
  }
  return kNoMapping;
}

const ByteClassTable* ByteClassForTableId(std::uint16_t id) {
  switch (id & 63) {
    case 0: case 1: case 2: case 6: case 10: case 11:
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case 29: case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
      return &kSingleByte;
    case 8: case 12: case 24: case 26: case 28: case 31:
      return &kEUCPlane;
    case 30: return &kEUC3Byte;
    case 25: return &kEUC4Byte;
    case 4: return &kSJISClass;
    case 7: case 37: return &kBig5Class;
    case 27: return &kJIS0201Class;
    case 34: return &kUTF8Class;
    default: return nullptr;
  }
}

const UnicodeTableList* FindUTable(std::uint16_t id, const UnicodeTableList* list) {
  for (; list && list->id != 0; ++list)
    if (list->id == id) return list;
  return nullptr;
}

const char* FindUTableName(std::uint16_t id, const resourceMapTable* map, int direction) {
  for (; map && map->id != 0; ++map)
    if (map->id == id) return direction ? map->fromUnicodeName : map->toUnicodeName;
  return nullptr;
}

const CodeMapTable gISO88591Table = {kLatin1Cells, nullptr, true};
const CodeMapTable gASCIITable = {kASCIICells, nullptr, true};

const UnicodeTableSet macromanunicodetableset = {6, {{6, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
const UnicodeTableList gStaticUnicodeToTableList[] = {{2, &gISO88591Table}, {6, &kMacRomanTo}, {0, nullptr}};
const UnicodeTableList gStaticUnicodeFromTableList[] = {{2, &gISO88591Table}, {6, &kMacRomanFrom}, {0, nullptr}};
const resourceMapTable resourceTableStatic[] = {
    {2, "L8859-1.UF", "L8859-1.UT"}, {6, "MACROMAN.UF", "MACROMAN.UT"}, {0, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Lookup plans
//
// What a table converter does with a byte or a unit depends only on its
// slots (tables, byte classes and lead-byte ranges).  For the compiled-in
// tables that never change, the slot walk is resolved once into a plan: by
// lead byte, the unit it decodes to on its own or the one table and byte
// class that decide the character; by unit, the bytes it encodes to.  The
// conversion loops then do one direct lookup per character and fall back
// to the slot walk only where the plan says so.  Plans give exactly what
// the slot walk gives.

namespace ks::nls {

namespace {

// Decodes one character at s (its first byte at least 0x20) by walking the
// slots.  Returns the bytes used with the unit, or 0 when the character is
// cut by the end of the input and waits for the next call.
[[gnu::always_inline]] inline unsigned DecodeSlots(const uTableSet& slots, int slotCount,
                                                   const unsigned char* s, unsigned avail,
                                                   std::uint16_t* unit) {
  unsigned char b = s[0];
  bool truncated = false;
  for (int i = 0; i < slotCount; ++i) {
    if (b < slots.low[i] || b > slots.high[i] || !slots.byteClass[i]) continue;
    std::uint16_t code;
    int n = DecodeBytes(slots.byteClass[i], s, avail, &code);
    if (n < 0) {
      truncated = true;
      continue;
    }
    if (n == 0) continue;
    std::uint16_t u = Lookup(slots.map[i], code);
    if (u != kNoMapping) {
      *unit = u;
      return static_cast<unsigned>(n);
    }
  }
  if (truncated) return 0;
  *unit = kNoMapping;
  return 1;
}

// Encodes one unit (no surrogate pair) by walking the slots into out, with
// room bytes left before the terminator's byte.  Returns the bytes written,
// or -1 when the character does not fit.
[[gnu::always_inline]] inline int EncodeSlots(const uTableSet& slots, int slotCount,
                                              std::uint16_t u, unsigned char* out, unsigned room) {
  int n = 0;
  for (int s = 0; s < slotCount; ++s) {
    std::uint16_t code = Lookup(slots.map[s], u);
    if (code == kNoMapping) continue;
    n = slots.byteClass[s] ? EncodeBytes(slots.byteClass[s], code, out, room) : 0;
    if (n == 0) {
      KS_NLS_REPORT();
      out[0] = '?';
      n = 1;
    }
    break;
  }
  if (n == 0) {
    out[0] = static_cast<unsigned char>(u < 33 ? u : '?');
    n = 1;
  }
  return n;
}

int CountSlots(const uTableSet& slots) {
  int n = 0;
  while (n < 4 && slots.map[n]) ++n;
  return n;
}

bool SameSlots(const uTableSet& a, const uTableSet& b, int count) {
  for (int i = 0; i < count; ++i)
    if (a.map[i] != b.map[i] || a.byteClass[i] != b.byteClass[i] || a.low[i] != b.low[i] ||
        a.high[i] != b.high[i])
      return false;
  return count == 4 || !b.map[count];
}

// Plans are made only over tables and byte classes that never change.
bool Plannable(const uTableSet& slots, int count) {
  static const ByteClassTable* const kClasses[] = {&kSingleByte, &kEUCPlane,    &kEUC3Byte,
                                                   &kEUC4Byte,   &kSJISClass,   &kBig5Class,
                                                   &kJIS0201Class, &kUTF8Class};
  if (count == 0) return false;
  for (int i = 0; i < count; ++i) {
    if (!slots.map[i]->shared) return false;
    if (!slots.byteClass[i]) continue;
    bool known = false;
    for (const ByteClassTable* c : kClasses) known = known || c == slots.byteClass[i];
    if (!known) return false;
  }
  return true;
}

std::uint16_t DirectLookup(const std::uint16_t* t, unsigned hi, unsigned lo) {
  return t[256 + t[hi] * 256 + lo];
}

// Big-endian unit stores of the decoders.
[[gnu::always_inline]] inline void StoreUnit(unsigned char* p, std::uint16_t u) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t v = static_cast<std::uint16_t>((u >> 8) | (u << 8));
    std::memcpy(p, &v, 2);
  } else {
    std::memcpy(p, &u, 2);
  }
}

// How one slot reads the bytes that begin with a given lead byte.
struct LeadUse {
  enum Kind { kNone, kSingle, kPair, kTriple, kOther } kind = kNone;
  std::uint16_t code = 0;  // kSingle
  std::uint8_t min2 = 0, max2 = 0, mask2 = 0xFF;  // kPair: trail bytes accepted, and their mask
  std::uint8_t hiKey = 0;  // kPair: high byte of the code
};

LeadUse ClassifyLead(const ByteClassTable* bc, unsigned b) {
  LeadUse r;
  switch (bc->type) {
    case 0:
      r.kind = LeadUse::kSingle;
      r.code = static_cast<std::uint16_t>(b);
      return r;
    case 1:
      r.kind = LeadUse::kPair;
      r.min2 = 0x00;
      r.max2 = 0xFF;
      r.hiKey = static_cast<std::uint8_t>(b);
      return r;
    case 3:
      if (!IsGR(static_cast<unsigned char>(b))) return r;
      r.kind = LeadUse::kPair;
      r.min2 = 0xA1;
      r.max2 = 0xFE;
      r.mask2 = 0x7F;
      r.hiKey = static_cast<std::uint8_t>(b & 0x7F);
      return r;
    case 4:
      if (b != 0x8F) return r;
      r.kind = LeadUse::kTriple;
      return r;
    case 5:
      if (b != 0x8E) return r;
      r.kind = LeadUse::kOther;
      return r;
    case 2: {
      unsigned index = bc->itemByLead[b];
      if (index == 0) return r;
      const std::uint8_t* it = bc->items[index - 1];
      if (it[0] == 0 && it[1] == 1) {  // the byte itself, high byte 0
        if (it[4] != 0 || b < it[5] || b > it[7]) return r;  // code high byte 0
        r.kind = LeadUse::kSingle;
        r.code = static_cast<std::uint16_t>(b);
        return r;
      }
      if (it[0] == 1 && it[1] == 2 && b >= it[4] && b <= it[6]) {  // lead and trail as they are
        r.kind = LeadUse::kPair;
        r.min2 = it[5];
        r.max2 = it[7];
        r.hiKey = static_cast<std::uint8_t>(b);
        return r;
      }
      if (it[0] == 3 && it[1] == 2 && it[4] == 0) {  // a prefix, then the code
        r.kind = LeadUse::kPair;
        r.min2 = it[5];
        r.max2 = it[7];
        r.hiKey = 0;
        return r;
      }
      r.kind = LeadUse::kOther;
      return r;
    }
    default:
      r.kind = LeadUse::kOther;
      return r;
  }
}

}  // namespace

struct ToUnicodePlan {
  static constexpr unsigned kWorthMaking = 0;  // made at once: 256 lead bytes
  enum Kind : std::uint8_t { kUnit, kPair, kStop, kTriple, kWalk };
  struct Lead {
    // kPair: the row of the direct index the lead selects, where the unit
    // is row[trail & mask2] for a trail byte in min2...min2 + span;
    // kTriple: the direct index.
    const std::uint16_t* row;
    // kUnit: the unit; kPair, kTriple: the unit written (one byte used)
    // when the bytes make no mapped character.
    std::uint16_t unit;
    std::uint8_t kind;
    std::uint8_t min2, span, mask2;
    // kPair, kTriple: a later slot maps the lead byte alone, so a
    // character cut by the end of the input does not wait.
    bool fallbackMapped;
  };
  uTableSet slots;
  int slotCount;
  bool asciiSame;  // 0x01-0x7E decode to themselves
  Lead lead[256];

  bool Build() {
    for (unsigned b = 0; b < 256; ++b) {
      Lead& e = lead[b];
      e = Lead{nullptr, kNoMapping, kUnit, 0, 0xFF, 0xFF, false};
      if (b == 0) {
        e.kind = kStop;
        continue;
      }
      if (b < 0x20) {
        e.unit = static_cast<std::uint16_t>(b);
        continue;
      }
      bool dynamic = false;
      for (int i = 0; i < slotCount; ++i) {
        if (b < slots.low[i] || b > slots.high[i] || !slots.byteClass[i]) continue;
        LeadUse use = ClassifyLead(slots.byteClass[i], b);
        if (use.kind == LeadUse::kNone) continue;
        if (use.kind == LeadUse::kSingle) {
          std::uint16_t u = LookupCodeMap(slots.map[i], use.code);
          if (u == kNoMapping) continue;
          e.unit = u;
          e.fallbackMapped = dynamic;
          break;
        }
        if (use.kind == LeadUse::kOther || dynamic || !slots.map[i]->direct ||
            (use.kind == LeadUse::kPair && use.min2 > use.max2)) {
          e.kind = kWalk;
          break;
        }
        dynamic = true;
        const std::uint16_t* t = slots.map[i]->direct;
        if (use.kind == LeadUse::kPair) {
          e.kind = kPair;
          e.row = t + 256 + t[use.hiKey] * 256;
          e.min2 = use.min2;
          e.span = static_cast<std::uint8_t>(use.max2 - use.min2);
          e.mask2 = use.mask2;
        } else {
          e.kind = kTriple;
          e.row = t;
        }
      }
    }
    asciiSame = true;
    for (unsigned b = 1; b < 0x7F; ++b)
      asciiSame = asciiSame && lead[b].kind == kUnit && lead[b].unit == b;
    return true;
  }
};

struct FromUnicodePlan {
  // What a unit encodes to: one byte (0x00-0xFF), two bytes (the high one
  // first, never 0), or kWalk: the slot walk decides (surrogates, units
  // whose encoding would be reported, longer encodings).
  static constexpr std::uint16_t kWalk = 0xFFFF;
  // Made once the walk has encoded about as many units as making the plan
  // costs (it looks at every mapping of the tables).
  static constexpr unsigned kWorthMaking = 32768;
  uTableSet slots;
  int slotCount;
  bool asciiSame;           // U+0001-U+007E encode to themselves
  std::uint32_t page[256];  // by high byte, where its 256 entries begin
  std::uint16_t* entries;   // never freed, as the plan itself

  std::uint16_t Get(std::uint16_t u) const { return entries[page[u >> 8] + (u & 0xFF)]; }

  bool Build() {
    std::unique_ptr<std::uint16_t[]> all(new (std::nothrow) std::uint16_t[256 * 256]);
    if (!all) return false;
    // What no table maps: a control as itself, anything else "?"; a
    // surrogate is left to the walk, which knows about pairs.
    for (unsigned u = 0; u < 0x10000; ++u)
      all[u] = u >= 0xD800 && u <= 0xDFFF ? kWalk : static_cast<std::uint16_t>(u < 33 ? u : '?');
    // Each table's mappings, the last slot first: where several map a
    // unit, the first slot's is written last, as the walk takes it.
    bool mapped[256] = {};
    for (int s = slotCount - 1; s >= 0; --s) {
      const CodeMapTable* m = slots.map[s];
      const ByteClassTable* bc = slots.byteClass[s];
      auto put = [&](unsigned u, std::uint16_t code) {
        if (u >= 0xD800 && u <= 0xDFFF) return;
        all[u] = EncodeCode(bc, code);
        mapped[u >> 8] = true;
      };
      if (const std::uint16_t* t = m->direct) {
        bool emptyFirstPage = true;
        for (unsigned lo = 0; lo < 256; ++lo) emptyFirstPage = emptyFirstPage && t[256 + lo] == kNoMapping;
        for (unsigned hi = 0; hi < 256; ++hi) {
          if (t[hi] == 0 && emptyFirstPage) continue;
          const std::uint16_t* page = t + 256 + t[hi] * 256;
          for (unsigned lo = 0; lo < 256; ++lo)
            if (page[lo] != kNoMapping) put(hi << 8 | lo, page[lo]);
        }
      } else {
        // The cell form: every unit some cell covers, looked up as the walk does.
        const std::uint16_t* w = m->cells;
        unsigned first = 0xFFFF, last = 0;
        for (unsigned i = 0; i < w[0]; ++i) {
          const std::uint16_t* c = w + w[2] + 3 * i;
          first = c[0] < first ? c[0] : first;
          unsigned format = (w[w[1] + i / 4] >> ((i % 4) * 4)) & 0xF;
          unsigned end = format == 2 ? c[0] : c[1];
          last = end > last ? end : last;
        }
        for (unsigned u = first; u <= last && w[0] > 0; ++u) {
          std::uint16_t code = LookupCodeMap(m, static_cast<std::uint16_t>(u));
          if (code != kNoMapping) put(u, code);
        }
      }
    }
    // Pages no table maps into are kept once: all "?", or all surrogates.
    unsigned pages = 2;
    for (unsigned hi = 0; hi < 256; ++hi) pages += mapped[hi] || hi == 0;
    entries = new (std::nothrow) std::uint16_t[pages * 256];
    if (!entries) return false;
    for (unsigned lo = 0; lo < 256; ++lo) {
      entries[lo] = '?';
      entries[256 + lo] = kWalk;
    }
    unsigned next = 2;
    for (unsigned hi = 0; hi < 256; ++hi) {
      if (mapped[hi] || hi == 0) {
        std::memcpy(entries + next * 256, all.get() + hi * 256, 512);
        page[hi] = next++ * 256;
      } else {
        page[hi] = hi >= 0xD8 && hi <= 0xDF ? 256 : 0;
      }
    }
    asciiSame = true;
    for (unsigned u = 1; u < 0x7F; ++u) asciiSame = asciiSame && Get(static_cast<std::uint16_t>(u)) == u;
    return true;
  }

  // What the walk makes of a code its first mapping slot gave: one byte,
  // two, or kWalk where it reports or writes more.
  static std::uint16_t EncodeCode(const ByteClassTable* bc, std::uint16_t code) {
    if (!bc || bc->type > 5 || (bc->type == 2 && ItemClass(bc, code) < 0)) return kWalk;
    unsigned char out[4];
    int n = EncodeBytes(bc, code, out, sizeof out);
    if (n == 1) return out[0];
    if (n == 2 && out[0] != 0 && (out[0] != 0xFF || out[1] != 0xFF))
      return static_cast<std::uint16_t>(out[0] << 8 | out[1]);
    return kWalk;
  }

  // The class of the first type-2 item whose box holds code, -1: none.
  static int ItemClass(const ByteClassTable* bc, std::uint16_t code) {
    unsigned hi = code >> 8, lo = code & 0xFF;
    for (unsigned i = 0; i < bc->count; ++i) {
      const std::uint8_t* it = bc->items[i];
      if (hi >= it[4] && hi <= it[6] && lo >= it[5] && lo <= it[7]) return it[0] <= 5 ? it[0] : -1;
    }
    return -1;
  }
};

namespace {

// Plans made so far, shared by every converter; never freed.
template <class Plan>
class PlanCache {
 public:
  // work: the units (bytes) of the conversion asking.  A plan that costs
  // more to make than a short text costs to walk is made only once the
  // work done without it, all converters over the same slots together,
  // reaches Plan::kWorthMaking.
  const Plan* Find(const uTableSet& slots, int count, unsigned work) {
    if (const Plan* p = Scan(slots, count, fCount.load(std::memory_order_acquire))) return p;
    if (!Plannable(slots, count)) return nullptr;
    if (work < Plan::kWorthMaking) {
      Pending* q = FindPending(slots, count);
      if (!q || q->work.fetch_add(work, std::memory_order_relaxed) + work < Plan::kWorthMaking)
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(fLock);
    unsigned n = fCount.load(std::memory_order_relaxed);
    if (const Plan* p = Scan(slots, count, n)) return p;
    if (n == kCapacity) return nullptr;  // the slot walk does without
    auto* p = new (std::nothrow) Plan;
    if (!p) return nullptr;
    p->slots = slots;
    p->slotCount = count;
    if (!p->Build()) {
      delete p;
      return nullptr;
    }
    fPlans[n].store(p, std::memory_order_relaxed);
    fCount.store(n + 1, std::memory_order_release);
    return p;
  }

 private:
  static constexpr unsigned kCapacity = 64;
  struct Pending {
    uTableSet slots;
    int slotCount;
    std::atomic<std::uint64_t> work{0};
  };

  const Plan* Scan(const uTableSet& slots, int count, unsigned n) const {
    for (unsigned i = 0; i < n; ++i) {
      const Plan* p = fPlans[i].load(std::memory_order_relaxed);
      if (p->slotCount == count && SameSlots(p->slots, slots, count)) return p;
    }
    return nullptr;
  }

  Pending* ScanPending(const uTableSet& slots, int count, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      Pending* q = fPending[i].load(std::memory_order_relaxed);
      if (q->slotCount == count && SameSlots(q->slots, slots, count)) return q;
    }
    return nullptr;
  }

  Pending* FindPending(const uTableSet& slots, int count) {
    if (Pending* q = ScanPending(slots, count, fPendingCount.load(std::memory_order_acquire))) return q;
    std::lock_guard<std::mutex> lock(fLock);
    unsigned n = fPendingCount.load(std::memory_order_relaxed);
    if (Pending* q = ScanPending(slots, count, n)) return q;
    if (n == kCapacity) return nullptr;
    auto* q = new (std::nothrow) Pending;
    if (!q) return nullptr;
    q->slots = slots;
    q->slotCount = count;
    fPending[n].store(q, std::memory_order_relaxed);
    fPendingCount.store(n + 1, std::memory_order_release);
    return q;
  }

  std::atomic<const Plan*> fPlans[kCapacity] = {};
  std::atomic<unsigned> fCount{0};
  std::atomic<Pending*> fPending[kCapacity] = {};
  std::atomic<unsigned> fPendingCount{0};
  std::mutex fLock;
};

template <class Plan>
const Plan* PlanFor(const Plan* current, const uTableSet& slots, int count, unsigned work) {
  if (current && current->slotCount == count && SameSlots(current->slots, slots, count))
    return current;
  static PlanCache<Plan> cache;
  return cache.Find(slots, count, work);
}

#if defined(__SSE2__)
// Widens 16 bytes of 0x01-0x7E to big-endian units; false (nothing written)
// when any byte is outside that range.
[[gnu::always_inline]] inline bool WidenASCII16(const unsigned char* s, unsigned char* o) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_setzero_si128()),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
  __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(zero, v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(zero, v));
  return true;
}

// Narrows 8 big-endian units of U+0001-U+007E to bytes; false (nothing
// written) when any unit is outside that range.
[[gnu::always_inline]] inline bool NarrowASCII8(const unsigned char* s, unsigned char* o) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i lo = _mm_srli_epi16(v, 8);  // the second byte of each unit
  __m128i hiZero = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
  __m128i ok = _mm_and_si128(hiZero, _mm_and_si128(_mm_cmpgt_epi16(lo, _mm_setzero_si128()),
                                                   _mm_cmplt_epi16(lo, _mm_set1_epi16(0x7F))));
  if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, lo));
  return true;
}
#endif

}  // namespace

}  // namespace ks::nls

// ---------------------------------------------------------------------------
// TEncodingConverter

namespace {
void ClearSlots(uTableSet* s) {
  for (int i = 0; i < 4; ++i) {
    s->map[i] = nullptr;
    s->byteClass[i] = nullptr;
    s->id[i] = 0;
    s->low[i] = 255;
    s->high[i] = 0;
  }
}
}  // namespace

TEncodingConverter::TEncodingConverter(const char* from, const char* to,
                                       const UnicodeTableSet* tableSet,
                                       const UnicodeTableList* fromUnicodeList,
                                       const UnicodeTableList* toUnicodeList,
                                       unsigned short charsetId, unsigned short sizeFactor,
                                       const resourceMapTable* resourceMap, unsigned flag,
                                       char direction)
    : fTableSet(tableSet),
      fToUnicodeList(toUnicodeList),
      fFromUnicodeList(fromUnicodeList),
      fCharsetId(charsetId),
      fFromName(from),
      fToName(to),
      fFlag(flag),
      fResourceMap(resourceMap),
      fSizeFactor(sizeFactor),
      fDirection(direction),
      fTableCount(0),
      fStatus(NLS_SUCCESS) {
  ClearSlots(&fFromUnicodeTables);
  ClearSlots(&fToUnicodeTables);
  if (resourceMap && tableSet) {
    fStatus = LoadUCS2TableSet(tableSet->setId,
                               direction ? &fFromUnicodeTables : &fToUnicodeTables, direction);
  }
}

TEncodingConverter::~TEncodingConverter() = default;
void TEncodingConverter::Reset() {}
void TEncodingConverter::ReleaseEncodingConverter() { delete this; }
std::int32_t TEncodingConverter::GetStatus() { return fStatus; }

std::int32_t TEncodingConverter::TargetBufferSize(const unsigned char*, unsigned length,
                                                  unsigned* size) {
  *size = length * fSizeFactor + 2;
  return NLS_SUCCESS;
}

std::int32_t TEncodingConverter::Convert(unsigned char* target, unsigned* written,
                                         unsigned capacity, const unsigned char* source,
                                         unsigned length, unsigned* consumed) {
  if (fDirection == 0) return ConvertToUnicode(target, written, capacity, source, length, consumed);
  return ConvertFromUnicode(target, written, capacity, source, length, consumed);
}

const CodeMapTable* TEncodingConverter::LoadFromUCS2Table(unsigned short id) {
  const UnicodeTableList* row = FindUTable(id, fFromUnicodeList);
  return row ? row->table : nullptr;
}

const CodeMapTable* TEncodingConverter::LoadToUCS2Table(unsigned short id) {
  const UnicodeTableList* row = FindUTable(id, fToUnicodeList);
  return row ? row->table : nullptr;
}

std::int32_t TEncodingConverter::LoadUCS2TableSet(unsigned short setId, uTableSet* slots,
                                                  int direction) {
  (void)setId;  // the converter's own set is the one to load
  fTableCount = 0;
  for (const UnicodeTableRecord& rec : fTableSet->records) {
    if (rec.tableId == 0) break;
    int n = fTableCount;
    slots->id[n] = rec.tableId;
    slots->low[n] = rec.low;
    slots->high[n] = rec.high;
    slots->map[n] = direction ? LoadFromUCS2Table(rec.tableId) : LoadToUCS2Table(rec.tableId);
    if (!slots->map[n]) {
      KS_NLS_REPORT();
      return NLS_TABLE_MISSING;
    }
    slots->byteClass[n] = ByteClassForTableId(rec.tableId);
    fTableCount = n + 1;
  }
  return NLS_SUCCESS;
}

void TEncodingConverter::UnloadUCS2TableSet(uTableSet* slots, int) { ClearSlots(slots); }

std::int32_t TEncodingConverter::ConvertToUnicode(unsigned char* target, unsigned* written,
                                                  unsigned capacity, const unsigned char* source,
                                                  unsigned length, unsigned* consumed) {
  using ks::nls::ToUnicodePlan;
  if (!target || !written || !source || !consumed || capacity == 0 || length == 0) {
    if (written) *written = 0;
    if (consumed) *consumed = 0;
    return NLS_PARAM_ERROR;
  }
  // Local copies: stores through the byte target could otherwise alias the
  // converter's fields and force them to be read again for every byte.
  const uTableSet slots = fToUnicodeTables;
  const int slotCount = ks::nls::CountSlots(slots);
  const ToUnicodePlan* plan = fToPlan = ks::nls::PlanFor(fToPlan, slots, slotCount, length);
  unsigned in = 0, out = 0;
  bool stoppedForRoom = false;
  while (in < length && source[in] != 0) {
    unsigned room = capacity - out;
    if (room < 3) {
      if (room == 2) WriteUnit(target + out, 0);
      stoppedForRoom = true;
      break;
    }
    if (!plan) {
      unsigned char b = source[in];
      std::uint16_t unit = b;
      unsigned used = 1;
      if (b >= 0x20) {
        used = ks::nls::DecodeSlots(slots, slotCount, source + in, length - in, &unit);
        if (used == 0) break;  // the rest arrives with the next call
      }
      WriteUnit(target + out, unit);
      out += 2;
      in += used;
      continue;
    }
    // Every character writes one unit: this many fit before the room must
    // be looked at again.
    const unsigned char* s = source + in;
    const unsigned char* const end = source + length;
    unsigned char* o = target + out;
    unsigned char* const oEnd = o + 2 * ((room - 1) / 2);
    bool wait = false;  // a character cut by the end of the input
    while (s < end && o < oEnd) {
#if defined(__SSE2__)
      if (*s < 0x7F && plan->asciiSame && end - s >= 16 && oEnd - o >= 32 &&
          ks::nls::WidenASCII16(s, o)) {
        s += 16;
        o += 32;
        continue;
      }
#endif
      const ToUnicodePlan::Lead& e = plan->lead[*s];
      if (e.kind == ToUnicodePlan::kUnit) {
        ks::nls::StoreUnit(o, e.unit);
        o += 2;
        ++s;
        continue;
      }
      if (e.kind == ToUnicodePlan::kPair) {
        if (end - s >= 2) {
          unsigned t = s[1];
          if (t - e.min2 <= unsigned{e.span}) {
            std::uint16_t u = e.row[t & e.mask2];
            if (u != kNoMapping) {
              ks::nls::StoreUnit(o, u);
              o += 2;
              s += 2;
              continue;
            }
          }
        } else if (!e.fallbackMapped) {
          wait = true;
          break;
        }
        ks::nls::StoreUnit(o, e.unit);
        o += 2;
        ++s;
        continue;
      }
      if (e.kind == ToUnicodePlan::kStop) break;
      if (e.kind == ToUnicodePlan::kTriple) {
        // Two GR bytes after the lead, through the direct index.
        std::ptrdiff_t avail = end - s;
        bool cut = false;
        if (avail < 2) {
          cut = true;
        } else if (!IsGR(s[1])) {
          // no character of this class: the fallback below
        } else if (avail < 3) {
          cut = true;
        } else if (IsGR(s[2])) {
          std::uint16_t u = ks::nls::DirectLookup(e.row, s[1] & 0x7F, s[2] & 0x7F);
          if (u != kNoMapping) {
            ks::nls::StoreUnit(o, u);
            o += 2;
            s += 3;
            continue;
          }
        }
        if (cut && !e.fallbackMapped) {
          wait = true;
          break;
        }
        ks::nls::StoreUnit(o, e.unit);
        o += 2;
        ++s;
        continue;
      }
      std::uint16_t unit;
      unsigned used = ks::nls::DecodeSlots(slots, slotCount, s, static_cast<unsigned>(end - s), &unit);
      if (used == 0) {
        wait = true;
        break;
      }
      ks::nls::StoreUnit(o, unit);
      o += 2;
      s += used;
    }
    in = static_cast<unsigned>(s - source);
    out = static_cast<unsigned>(o - target);
    if (wait) break;  // the rest arrives with the next call
  }
  if (!stoppedForRoom && capacity - out >= 2) WriteUnit(target + out, 0);
  *written = out;
  *consumed = in;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TEncodingConverter::ConvertFromUnicode(unsigned char* target, unsigned* written,
                                                    unsigned capacity,
                                                    const unsigned char* source, unsigned length,
                                                    unsigned* consumed) {
  using ks::nls::FromUnicodePlan;
  if (!target || !written || !source || !consumed || capacity == 0) {
    if (written) *written = 0;
    if (consumed) *consumed = 0;
    return NLS_PARAM_ERROR;
  }
  const uTableSet slots = fFromUnicodeTables;  // local copy, as above
  const int slotCount = ks::nls::CountSlots(slots);
  const FromUnicodePlan* plan = fFromPlan = ks::nls::PlanFor(fFromPlan, slots, slotCount, length / 2);
  const unsigned units = length / 2;
  unsigned i = 0;
  unsigned char* o = target;
  unsigned char* const oEnd = target + capacity;
  bool full = false, cut = false;
  while (i < units) {
    if (plan) {
      // While two bytes and the terminator fit, a unit is one lookup.
      while (i < units && oEnd - o >= 3) {
        const unsigned char* s = source + 2 * i;
#if defined(__SSE2__)
        // Eight units at once need nine bytes: the last one written must
        // still leave a byte for the terminator.
        if (s[0] == 0 && s[1] < 0x7F && plan->asciiSame && units - i >= 8 && oEnd - o >= 9 &&
            ks::nls::NarrowASCII8(s, o)) {
          o += 8;
          i += 8;
          continue;
        }
#endif
        std::uint16_t v = plan->Get(ReadUnit(s));
        if (v == FromUnicodePlan::kWalk) break;
        unsigned two = v > 0xFF;
        o[0] = static_cast<unsigned char>(two ? v >> 8 : v);
        o[1] = static_cast<unsigned char>(v);  // past the end of a single byte: overwritten next
        o += 1 + two;
        ++i;
      }
      if (i == units) break;
    }
    if (oEnd - o < 2) {
      full = true;
      break;
    }
    const unsigned char* s = source + 2 * i;
    std::uint16_t u = ReadUnit(s);
    unsigned room = static_cast<unsigned>(oEnd - o) - 1;  // the terminator's byte is kept
    int n;
    std::uint16_t v = plan ? plan->Get(u) : FromUnicodePlan::kWalk;
    if (v <= 0xFF) {
      o[0] = static_cast<unsigned char>(v);
      n = 1;
    } else if (v != FromUnicodePlan::kWalk) {
      n = -1;
      if (room >= 2) {
        o[0] = static_cast<unsigned char>(v >> 8);
        o[1] = static_cast<unsigned char>(v);
        n = 2;
      }
    } else {
      // A surrogate pair is one character that no table holds: one "?".
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        std::uint16_t next = ReadUnit(s + 2);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          *o++ = '?';
          i += 2;
          continue;
        }
      } else if (u >= 0xD800 && u <= 0xDBFF && !fTextEnds) {
        cut = true;  // the partner may come with the next piece of the text
        break;
      }
      n = ks::nls::EncodeSlots(slots, slotCount, u, o, room);
    }
    if (n < 0) {  // the character does not fit: leave it for the next call
      full = true;
      break;
    }
    o += n;
    ++i;
  }
  unsigned out = static_cast<unsigned>(o - target);
  if (capacity - out >= 1) target[out] = 0;
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = 2 * i;
  if (cut) return NLS_INCOMPLETE_INPUT;
  return 2 * i == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// Factories

TEncodingConverter* NewTableConverter(const char* from, const char* to, const UnicodeTableSet& set,
                                      const UnicodeTableList* fromList,
                                      const UnicodeTableList* toList, unsigned short sizeFactor,
                                      const resourceMapTable* map, char direction) {
  return new (std::nothrow) TEncodingConverter(from, to, &set, fromList, toList, set.setId,
                                               sizeFactor, map, 1, direction);
}

TEncodingConverter* NEWMACROMANTOUNICODEENCODINGCONVERTER() {
  return new (std::nothrow)
      TEncodingConverter("x-mac-roman", ks::nls::kUCS2, &macromanunicodetableset,
                         gStaticUnicodeFromTableList, gStaticUnicodeToTableList, 6, 2,
                         resourceTableStatic, 1, 0);
}

TEncodingConverter* NEWUNICODETOMACROMANENCODINGCONVERTER() {
  return new (std::nothrow)
      TEncodingConverter(ks::nls::kUCS2, "x-mac-roman", &macromanunicodetableset,
                         gStaticUnicodeFromTableList, gStaticUnicodeToTableList, 6, 1,
                         resourceTableStatic, 1, 1);
}
