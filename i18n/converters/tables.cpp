// The table-driven conversion engine of TEncodingConverter, the byte-class
// tables, and the always-present ISO 8859-1 and MacRoman tables.
#include "i18n/converters/tables.h"

#include <new>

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
const CodeMapTable kMacRomanTo = {nullptr, ks::nls::tables::kMacRomanToTbl};
const CodeMapTable kMacRomanFrom = {nullptr, ks::nls::tables::kMacRomanFromTbl};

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

const CodeMapTable gISO88591Table = {kLatin1Cells, nullptr};
const CodeMapTable gASCIITable = {kASCIICells, nullptr};

const UnicodeTableSet macromanunicodetableset = {6, {{6, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
const UnicodeTableList gStaticUnicodeToTableList[] = {{2, &gISO88591Table}, {6, &kMacRomanTo}, {0, nullptr}};
const UnicodeTableList gStaticUnicodeFromTableList[] = {{2, &gISO88591Table}, {6, &kMacRomanFrom}, {0, nullptr}};
const resourceMapTable resourceTableStatic[] = {
    {2, "L8859-1.UF", "L8859-1.UT"}, {6, "MACROMAN.UF", "MACROMAN.UT"}, {0, nullptr, nullptr}};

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
  if (!target || !written || !source || !consumed || capacity == 0 || length == 0) {
    if (written) *written = 0;
    if (consumed) *consumed = 0;
    return NLS_PARAM_ERROR;
  }
  // Local copies: stores through the byte target could otherwise alias the
  // converter's fields and force them to be read again for every byte.
  const uTableSet slots = fToUnicodeTables;
  int slotCount = 0;
  while (slotCount < 4 && slots.map[slotCount]) ++slotCount;
  unsigned in = 0, out = 0;
  bool stoppedForRoom = false;
  while (in < length && source[in] != 0) {
    unsigned room = capacity - out;
    if (room < 3) {
      if (room == 2) WriteUnit(target + out, 0);
      stoppedForRoom = true;
      break;
    }
    unsigned char b = source[in];
    if (b < 0x20) {
      WriteUnit(target + out, b);
      out += 2;
      ++in;
      continue;
    }
    bool truncated = false;
    int used = 0;
    std::uint16_t unit = kNoMapping;
    for (int i = 0; i < slotCount; ++i) {
      if (b < slots.low[i] || b > slots.high[i] || !slots.byteClass[i]) continue;
      std::uint16_t code;
      int n = DecodeBytes(slots.byteClass[i], source + in, length - in, &code);
      if (n < 0) {
        truncated = true;
        continue;
      }
      if (n == 0) continue;
      std::uint16_t u = Lookup(slots.map[i], code);
      if (u != kNoMapping) {
        unit = u;
        used = n;
        break;
      }
    }
    if (used == 0 && truncated) break;  // the rest arrives with the next call
    WriteUnit(target + out, unit);
    out += 2;
    in += used ? used : 1;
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
  if (!target || !written || !source || !consumed || capacity == 0) {
    if (written) *written = 0;
    if (consumed) *consumed = 0;
    return NLS_PARAM_ERROR;
  }
  const uTableSet slots = fFromUnicodeTables;  // local copy, as above
  int slotCount = 0;
  while (slotCount < 4 && slots.map[slotCount]) ++slotCount;
  unsigned units = length / 2;
  unsigned in = 0, out = 0;
  bool full = false;
  for (unsigned i = 0; i < units; ++i) {
    if (capacity - out < 2) {
      full = true;
      break;
    }
    std::uint16_t u = ReadUnit(source + 2 * i);
    unsigned step = 2;
    // A surrogate pair is one character that no table holds: one "?".
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      std::uint16_t low = ReadUnit(source + 2 * i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) step = 4;
    }
    int n = 0;
    if (step == 2) {
      for (int s = 0; s < slotCount; ++s) {
        std::uint16_t code = Lookup(slots.map[s], u);
        if (code == kNoMapping) continue;
        n = slots.byteClass[s] ? EncodeBytes(slots.byteClass[s], code, target + out,
                                             capacity - out - 1)
                               : 0;
        if (n == 0) {
          KS_NLS_REPORT();
          target[out] = '?';
          n = 1;
        }
        break;
      }
    }
    if (n < 0) {  // the character does not fit: leave it for the next call
      full = true;
      break;
    }
    if (n == 0) {
      target[out] = static_cast<unsigned char>(u < 33 ? u : '?');
      n = 1;
    }
    out += static_cast<unsigned>(n);
    in += step;
    if (step == 4) ++i;
  }
  if (capacity - out >= 1) target[out] = 0;
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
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
