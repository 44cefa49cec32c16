// Records of the table-driven converter: code-map tables, byte-class tables,
// table sets and table lists.
//
// A code-map table maps a character-set code to a UCS-2 unit or back.  It is
// kept in one of two forms: the cell form (an item count, offsets, 4-bit
// formats and three-word cells; see LookupCodeMap) or a direct two-level
// index built when the tables are generated (value = t[256 + t[hi]*256 + lo],
// page 0 being all 0xFFFD).  0xFFFD means "no mapping" in both forms.
#pragma once

#include <cstdint>

struct CodeMapTable {
  const std::uint16_t* cells;   // cell form, or null
  const std::uint16_t* direct;  // direct index, or null
  // Set on the compiled-in tables: they and the arrays they point to never
  // change, so the converters may derive lookup plans from them once and
  // share the plans between all converters built on the same tables.
  bool shared = false;
};

// How bytes make one code.  Types 0-5; type 2 uses `items`, eight bytes
// each: class, length, first-byte low, first-byte high, code high-byte low,
// code low-byte low, code high-byte high, code low-byte high.
struct ByteClassTable {
  std::uint16_t count;
  std::uint16_t type;
  const std::uint8_t (*items)[8];
  // Type 2, derived from the items: by first byte, 1 + the decoding item
  // (0: none); by code high byte, 1 + the first item whose box row holds it.
  const std::uint8_t* itemByLead;
  const std::uint8_t* itemByHigh;
};

struct UnicodeTableRecord {
  std::uint16_t tableId;  // 0: unused
  std::uint8_t low;       // first-byte range the table is tried for
  std::uint8_t high;
};

struct UnicodeTableSet {
  std::uint16_t setId;
  UnicodeTableRecord records[4];
};

// One row of a table list; a list ends with id 0.
struct UnicodeTableList {
  std::uint16_t id;
  const CodeMapTable* table;
};

// Names under which a table was once kept in files; compiled-in tables need
// no files, but a non-null map tells the converter to load its table set.
struct resourceMapTable {
  std::uint16_t id;
  const char* fromUnicodeName;
  const char* toUnicodeName;
};

// The loaded tables of one direction inside a converter.
struct uTableSet {
  const CodeMapTable* map[4];
  const ByteClassTable* byteClass[4];
  std::uint16_t id[4];
  std::uint8_t low[4];
  std::uint8_t high[4];
};

// Looks x up; returns the mapped value, 0xFFFD when nothing maps.
std::uint16_t LookupCodeMap(const CodeMapTable* table, std::uint16_t x);

// The byte-class table chosen by the low 6 bits of a table id (null: none).
const ByteClassTable* ByteClassForTableId(std::uint16_t id);

const UnicodeTableList* FindUTable(std::uint16_t id, const UnicodeTableList* list);
const char* FindUTableName(std::uint16_t id, const resourceMapTable* map, int direction);

// Table-driven converter over a table set (factory helper of the sets).
class TEncodingConverter;
TEncodingConverter* NewTableConverter(const char* from, const char* to, const UnicodeTableSet& set,
                                      const UnicodeTableList* fromList,
                                      const UnicodeTableList* toList, unsigned short sizeFactor,
                                      const resourceMapTable* map, char direction);

// ISO 8859-1 (cell form, 0x00-0x7E and 0xA0-0xFF) and its ASCII part alone.
extern const CodeMapTable gISO88591Table;
extern const CodeMapTable gASCIITable;

// The always-present tables: ISO 8859-1 (id 2) and MacRoman (id 6).
extern const UnicodeTableSet macromanunicodetableset;
extern const UnicodeTableList gStaticUnicodeToTableList[];
extern const UnicodeTableList gStaticUnicodeFromTableList[];
extern const resourceMapTable resourceTableStatic[];

// The compiled-in table lists and sets of the Japanese, Chinese and Korean,
// and single-byte converter sets.
extern const UnicodeTableList gJPNUnicodeToTableList[], gJPNUnicodeFromTableList[];
extern const UnicodeTableList gCCKUnicodeToTableList[], gCCKUnicodeFromTableList[];
extern const UnicodeTableList gSBUnicodeToTableList[], gSBUnicodeFromTableList[];
extern const resourceMapTable resourceTableJPN[], resourceTableCCK[], resourceTableSB[];
extern const UnicodeTableSet eucunicodetableset, sjisunicodetableset, jisunicodetableset;
extern const UnicodeTableSet big5unicodetableset, cnsunicodetableset, gbunicodetableset,
    ksc5061unicodetableset;
extern const UnicodeTableSet latin2tableset, latin3tableset, latin4tableset, latin5tableset,
    latin6tableset, latin7tableset, latin8tableset, latin9tableset, symbolunicodetableset,
    dingbatunicodetableset;

namespace ks::nls::tables {
// Generated direct-index tables (tables/*.cpp).
extern const std::uint16_t kMacRomanToTbl[], kMacRomanFromTbl[];
extern const std::uint16_t kISO8859_2ToTbl[], kISO8859_2FromTbl[], kISO8859_3ToTbl[],
    kISO8859_3FromTbl[], kISO8859_4ToTbl[], kISO8859_4FromTbl[], kISO8859_5ToTbl[],
    kISO8859_5FromTbl[], kISO8859_6ToTbl[], kISO8859_6FromTbl[], kISO8859_7ToTbl[],
    kISO8859_7FromTbl[], kISO8859_8ToTbl[], kISO8859_8FromTbl[], kISO8859_9ToTbl[],
    kISO8859_9FromTbl[], kSymbolToTbl[], kSymbolFromTbl[], kDingbatsToTbl[], kDingbatsFromTbl[];
extern const std::uint16_t kJIS0208ToTbl[], kJIS0208FromTbl[], kJIS0212ToTbl[],
    kJIS0212FromTbl[], kJIS0201ToTbl[], kJIS0201FromTbl[], kSJISToTbl[], kSJISFromTbl[];
extern const std::uint16_t kBig5ToTbl[], kBig5FromTbl[], kCNS11643_1ToTbl[],
    kCNS11643_1FromTbl[], kCNS11643_2ToTbl[], kCNS11643_2FromTbl[], kGB2312ToTbl[],
    kGB2312FromTbl[], kKSC5601ToTbl[], kKSC5601FromTbl[];
}  // namespace ks::nls::tables
