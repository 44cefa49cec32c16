// The single-byte converter set: ISO 8859 parts 2 to 9 and the Apple Symbol
// and Dingbats character sets, all table-driven.
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/tables.h"

namespace t = ks::nls::tables;
using ks::nls::kUCS2;

namespace {
// One pair of map descriptors for each character set, To for bytes into UCS-2 and From for the way
// back, wrapping arrays that are defined elsewhere. The digit in a name is the ISO 8859 part
// number and not the number in the common Latin-N names: kL5To belongs to part 5, the Cyrillic
// set, while the set usually called Latin-5 is part 9 and so sits in kL9To.
const CodeMapTable kL2To{nullptr, t::kISO8859_2ToTbl, true}, kL2From{nullptr, t::kISO8859_2FromTbl, true};
const CodeMapTable kL3To{nullptr, t::kISO8859_3ToTbl, true}, kL3From{nullptr, t::kISO8859_3FromTbl, true};
const CodeMapTable kL4To{nullptr, t::kISO8859_4ToTbl, true}, kL4From{nullptr, t::kISO8859_4FromTbl, true};
const CodeMapTable kL5To{nullptr, t::kISO8859_5ToTbl, true}, kL5From{nullptr, t::kISO8859_5FromTbl, true};
const CodeMapTable kL6To{nullptr, t::kISO8859_6ToTbl, true}, kL6From{nullptr, t::kISO8859_6FromTbl, true};
const CodeMapTable kL7To{nullptr, t::kISO8859_7ToTbl, true}, kL7From{nullptr, t::kISO8859_7FromTbl, true};
const CodeMapTable kL8To{nullptr, t::kISO8859_8ToTbl, true}, kL8From{nullptr, t::kISO8859_8FromTbl, true};
const CodeMapTable kL9To{nullptr, t::kISO8859_9ToTbl, true}, kL9From{nullptr, t::kISO8859_9FromTbl, true};
const CodeMapTable kSymbolTo{nullptr, t::kSymbolToTbl, true}, kSymbolFrom{nullptr, t::kSymbolFromTbl, true};
const CodeMapTable kDingbatsTo{nullptr, t::kDingbatsToTbl, true}, kDingbatsFrom{nullptr, t::kDingbatsFromTbl, true};

// Builds a set that uses a single table for the whole byte range: the first of four slots covers
// 0x00 to 0xFF with the given id, and the other three stay zero. OneTable(10) gives {10, {{10,
// 0x00, 0xFF}, {0, 0, 0}, ...}}. Id 0 also marks the end of the lists below, so it cannot name a
// table.
constexpr UnicodeTableSet OneTable(std::uint16_t id) {
  return {id, {{id, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
}
}  // namespace

// Ties table ids to the maps into Unicode. The same id has to stand for the same character set
// here, in the From list, in the resource list and in the OneTable calls, because the id is their
// only link. Parts 3 to 9 use the part number plus 11, so part 3 is 14 and part 9 is 20; part 2
// breaks the pattern with 10. The zero row ends the list, since no length is passed along with it.
const UnicodeTableList gSBUnicodeToTableList[] = {
    {10, &kL2To}, {14, &kL3To}, {15, &kL4To}, {16, &kL5To}, {17, &kL6To}, {18, &kL7To},
    {19, &kL8To}, {20, &kL9To}, {21, &kSymbolTo}, {22, &kDingbatsTo}, {0, nullptr}};
const UnicodeTableList gSBUnicodeFromTableList[] = {
    {10, &kL2From}, {14, &kL3From}, {15, &kL4From}, {16, &kL5From}, {17, &kL6From},
    {18, &kL7From}, {19, &kL8From}, {20, &kL9From}, {21, &kSymbolFrom}, {22, &kDingbatsFrom},
    {0, nullptr}};
// Resource names for the same ids, the .UF name before the .UT name in each row, in the same order
// as the From and To lists are handed to NewTableConverter.
const resourceMapTable resourceTableSB[] = {
    {10, "L8859-2.UF", "L8859-2.UT"}, {14, "L8859-3.UF", "L8859-3.UT"},
    {15, "L8859-4.UF", "L8859-4.UT"}, {16, "L8859-5.UF", "L8859-5.UT"},
    {17, "L8859-6.UF", "L8859-6.UT"}, {18, "L8859-7.UF", "L8859-7.UT"},
    {19, "L8859-8.UF", "L8859-8.UT"}, {20, "L8859-9.UF", "L8859-9.UT"},
    {21, "MACSYMBO.UF", "MACSYMBO.UT"}, {22, "MACDINGB.UF", "MACDINGB.UT"},
    {0, nullptr, nullptr}};

// OneTable is constexpr and its arguments are constants, so these sets are filled in before any
// dynamic initialization runs. They last as long as the program, so a converter can refer to them
// at any time.
const UnicodeTableSet latin2tableset = OneTable(10);
const UnicodeTableSet latin3tableset = OneTable(14);
const UnicodeTableSet latin4tableset = OneTable(15);
const UnicodeTableSet latin5tableset = OneTable(16);
const UnicodeTableSet latin6tableset = OneTable(17);
const UnicodeTableSet latin7tableset = OneTable(18);
const UnicodeTableSet latin8tableset = OneTable(19);
const UnicodeTableSet latin9tableset = OneTable(20);
const UnicodeTableSet symbolunicodetableset = OneTable(21);
const UnicodeTableSet dingbatunicodetableset = OneTable(22);

namespace {
// The named set is the source and UCS-2 the target. Both lists are passed in either direction,
// From first; what tells this call from the one in FromUnicode is the order of the two names and
// the pair of numbers, 2 and 0 here against 1 and 1 there. Change these together or not at all.
TEncodingConverter* ToUnicode(const char* name, const UnicodeTableSet& set) {
  return NewTableConverter(name, kUCS2, set, gSBUnicodeFromTableList, gSBUnicodeToTableList, 2,
                           resourceTableSB, 0);
}
TEncodingConverter* FromUnicode(const char* name, const UnicodeTableSet& set) {
  return NewTableConverter(kUCS2, name, set, gSBUnicodeFromTableList, gSBUnicodeToTableList, 1,
                           resourceTableSB, 1);
}
}  // namespace

// Factories without arguments, so that their addresses fit the function column of the rows below.
// Each one binds a name to its table set: for ISO_8859-2:1987 that is id 10, which leads to kL2To,
// kL2From and the L8859-2 resources. A name paired with the wrong set would still compile and
// would convert with another set's tables.
TEncodingConverter* NEWLATIN2TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-2:1987", latin2tableset); }
TEncodingConverter* NEWUNICODETOLATIN2ENCODINGCONVERTER() { return FromUnicode("ISO_8859-2:1987", latin2tableset); }
TEncodingConverter* NEWLATIN3TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-3:1988", latin3tableset); }
TEncodingConverter* NEWUNICODETOLATIN3ENCODINGCONVERTER() { return FromUnicode("ISO_8859-3:1988", latin3tableset); }
TEncodingConverter* NEWLATIN4TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-4:1988", latin4tableset); }
TEncodingConverter* NEWUNICODETOLATIN4ENCODINGCONVERTER() { return FromUnicode("ISO_8859-4:1988", latin4tableset); }
TEncodingConverter* NEWLATIN5TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-5:1988", latin5tableset); }
TEncodingConverter* NEWUNICODETOLATIN5ENCODINGCONVERTER() { return FromUnicode("ISO_8859-5:1988", latin5tableset); }
TEncodingConverter* NEWLATIN6TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-6:1987", latin6tableset); }
TEncodingConverter* NEWUNICODETOLATIN6ENCODINGCONVERTER() { return FromUnicode("ISO_8859-6:1987", latin6tableset); }
TEncodingConverter* NEWLATIN7TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-7:1987", latin7tableset); }
TEncodingConverter* NEWUNICODETOLATIN7ENCODINGCONVERTER() { return FromUnicode("ISO_8859-7:1987", latin7tableset); }
TEncodingConverter* NEWLATIN8TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-8:1988", latin8tableset); }
TEncodingConverter* NEWUNICODETOLATIN8ENCODINGCONVERTER() { return FromUnicode("ISO_8859-8:1988", latin8tableset); }
TEncodingConverter* NEWLATIN9TOUNICODEENCODINGCONVERTER() { return ToUnicode("ISO_8859-9:1989", latin9tableset); }
TEncodingConverter* NEWUNICODETOLATIN9ENCODINGCONVERTER() { return FromUnicode("ISO_8859-9:1989", latin9tableset); }
TEncodingConverter* NEWSYMBOLTOUNICODEENCODINGCONVERTER() { return ToUnicode("x-mac-symbol", symbolunicodetableset); }
TEncodingConverter* NEWUNICODETOSYMBOLENCODINGCONVERTER() { return FromUnicode("x-mac-symbol", symbolunicodetableset); }
TEncodingConverter* NEWDINGBATTOUNICODEENCODINGCONVERTER() { return ToUnicode("x-mac-dingbats", dingbatunicodetableset); }
TEncodingConverter* NEWUNICODETODINGBATENCODINGCONVERTER() { return FromUnicode("x-mac-dingbats", dingbatunicodetableset); }

// One row for each direction of a set: source name, target name, entry name and factory. The two
// encoding names must be spelled as in the factory's own call and stand in the same order. UCS-2
// is on one side of every row, so going from one of these sets to another takes two converters
// with UCS-2 between them. The row of null pointers ends the array and has to stay last.
NLS_StaticConverterEntry _EXPORT_STATICLINK_KSSB_[] = {
    {"ISO_8859-2:1987", kUCS2, "NewLatin2ToUnicodeEncodingConverter", NEWLATIN2TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-2:1987", "NewUnicodeToLatin2EncodingConverter", NEWUNICODETOLATIN2ENCODINGCONVERTER},
    {"ISO_8859-3:1988", kUCS2, "NewLatin3ToUnicodeEncodingConverter", NEWLATIN3TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-3:1988", "NewUnicodeToLatin3EncodingConverter", NEWUNICODETOLATIN3ENCODINGCONVERTER},
    {"ISO_8859-4:1988", kUCS2, "NewLatin4ToUnicodeEncodingConverter", NEWLATIN4TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-4:1988", "NewUnicodeToLatin4EncodingConverter", NEWUNICODETOLATIN4ENCODINGCONVERTER},
    {"ISO_8859-5:1988", kUCS2, "NewLatin5ToUnicodeEncodingConverter", NEWLATIN5TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-5:1988", "NewUnicodeToLatin5EncodingConverter", NEWUNICODETOLATIN5ENCODINGCONVERTER},
    {"ISO_8859-6:1987", kUCS2, "NewLatin6ToUnicodeEncodingConverter", NEWLATIN6TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-6:1987", "NewUnicodeToLatin6EncodingConverter", NEWUNICODETOLATIN6ENCODINGCONVERTER},
    {"ISO_8859-7:1987", kUCS2, "NewLatin7ToUnicodeEncodingConverter", NEWLATIN7TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-7:1987", "NewUnicodeToLatin7EncodingConverter", NEWUNICODETOLATIN7ENCODINGCONVERTER},
    {"ISO_8859-8:1988", kUCS2, "NewLatin8ToUnicodeEncodingConverter", NEWLATIN8TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-8:1988", "NewUnicodeToLatin8EncodingConverter", NEWUNICODETOLATIN8ENCODINGCONVERTER},
    {"ISO_8859-9:1989", kUCS2, "NewLatin9ToUnicodeEncodingConverter", NEWLATIN9TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-9:1989", "NewUnicodeToLatin9EncodingConverter", NEWUNICODETOLATIN9ENCODINGCONVERTER},
    {"x-mac-dingbats", kUCS2, "NewDingbatToUnicodeEncodingConverter", NEWDINGBATTOUNICODEENCODINGCONVERTER},
    {"x-mac-symbol", kUCS2, "NewSymbolToUnicodeEncodingConverter", NEWSYMBOLTOUNICODEENCODINGCONVERTER},
    {kUCS2, "x-mac-dingbats", "NewUnicodeToDingbatEncodingConverter", NEWUNICODETODINGBATENCODINGCONVERTER},
    {kUCS2, "x-mac-symbol", "NewUnicodeToSymbolEncodingConverter", NEWUNICODETOSYMBOLENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};
// The handle by which other code can reach the rows, of the kind NLS_RegisterStaticLibrary takes.
// A plain pointer carries no row count, which is why the array needs its null row.
NLS_StaticConverterEntry* _STATICLINK_KSSB_ = _EXPORT_STATICLINK_KSSB_;
