// The Chinese and Korean converter set: Big5, GB 2312, CNS 11643 planes 1
// and 2 (EUC form) and KS C 5601, all table-driven.
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/tables.h"

namespace t = ks::nls::tables;
using ks::nls::kUCS2;

namespace {
// Each character set gets a pair of tables, one per direction. The To tables go into
// gCCKUnicodeToTableList and the From tables into gCCKUnicodeFromTableList, so a new set needs an
// entry in both lists.
const CodeMapTable kBig5To{nullptr, t::kBig5ToTbl, true}, kBig5From{nullptr, t::kBig5FromTbl, true};
const CodeMapTable kCNS1To{nullptr, t::kCNS11643_1ToTbl, true}, kCNS1From{nullptr, t::kCNS11643_1FromTbl, true};
const CodeMapTable kCNS2To{nullptr, t::kCNS11643_2ToTbl, true}, kCNS2From{nullptr, t::kCNS11643_2FromTbl, true};
const CodeMapTable kGBTo{nullptr, t::kGB2312ToTbl, true}, kGBFrom{nullptr, t::kGB2312FromTbl, true};
const CodeMapTable kKSCTo{nullptr, t::kKSC5601ToTbl, true}, kKSCFrom{nullptr, t::kKSC5601FromTbl, true};
}  // namespace

// Table 2 here is the ASCII part of ISO 8859-1 only: a Latin-1 byte above
// 0x7F would be a lead byte in these encodings.
const UnicodeTableList gCCKUnicodeToTableList[] = {{2, &gASCIITable}, {263, &kBig5To},
                                                   {280, &kCNS1To},   {281, &kCNS2To},
                                                   {287, &kGBTo},     {284, &kKSCTo},
                                                   {0, nullptr}};
// Keep the ids the same as in the To list, because every converter here is handed both lists and a
// single UnicodeTableSet that names its tables by id. The {0, nullptr} row ends the list.
const UnicodeTableList gCCKUnicodeFromTableList[] = {{2, &gASCIITable}, {263, &kBig5From},
                                                     {280, &kCNS1From}, {281, &kCNS2From},
                                                     {287, &kGBFrom},   {284, &kKSCFrom},
                                                     {0, nullptr}};
// This map is keyed by the same table ids as the two lists above and is likewise closed by a zero
// row.
const resourceMapTable resourceTableCCK[] = {
    {2, "L8859-1.UF", "L8859-1.UT"},  {263, "BIG5.UF", "BIG5.UT"},
    {280, "CNS_1.UF", "CNS_1.UT"},    {281, "CNS_2.UF", "CNS_2.UT"},
    {287, "GB2312.UF", "GB2312.UT"},  {284, "KSC5601.UF", "KSC5601.UT"},
    {0, nullptr, nullptr}};

// Each row is a table id with the range of first bytes it serves. The ranges must not overlap,
// since the first byte picks the table: 0xA4 falls in 0x81-0xFC and selects 263, while 0x41
// selects the ASCII table 2. All-zero rows are unused slots.
const UnicodeTableSet big5unicodetableset = {263, {{263, 0x81, 0xFC}, {2, 0x00, 0x7E}, {0, 0, 0}, {0, 0, 0}}};
// Plane 2 is reached through 0x8E, the EUC single-shift byte. It lies below 0xA1, so the first
// byte alone separates the two planes. The set id 265 belongs to the combination and differs from
// the table ids 280 and 281.
const UnicodeTableSet cnsunicodetableset = {
    265, {{280, 0xA1, 0xFE}, {281, 0x8E, 0x8E}, {2, 0x00, 0x7E}, {0, 0, 0}}};
const UnicodeTableSet gbunicodetableset = {264, {{287, 0xA1, 0xFE}, {2, 0x00, 0x7E}, {0, 0, 0}, {0, 0, 0}}};
// The lead range equals that of GB 2312, so 0xB0 0xA1 is a well-formed pair in both. Only the
// table id, 284 here against 287, makes the results differ.
const UnicodeTableSet ksc5061unicodetableset = {284, {{284, 0xA1, 0xFE}, {2, 0x00, 0x7E}, {0, 0, 0}, {0, 0, 0}}};

namespace {
TEncodingConverter* ToUnicode(const char* name, const UnicodeTableSet& set) {
  return NewTableConverter(name, kUCS2, set, gCCKUnicodeFromTableList, gCCKUnicodeToTableList, 2,
                           resourceTableCCK, 0);
}
TEncodingConverter* FromUnicode(const char* name, const UnicodeTableSet& set) {
  // Mirrors ToUnicode: the two names swap places and the last argument becomes 1 instead of 0,
  // while the lists keep their order. Change both helpers together.
  return NewTableConverter(kUCS2, name, set, gCCKUnicodeFromTableList, gCCKUnicodeToTableList, 2,
                           resourceTableCCK, 1);
}
}  // namespace

TEncodingConverter* NEWBIG5TOUNICODEENCODINGCONVERTER() { return ToUnicode("Big5", big5unicodetableset); }
TEncodingConverter* NEWUNICODETOBIG5ENCODINGCONVERTER() { return FromUnicode("Big5", big5unicodetableset); }
TEncodingConverter* NEWGB23121TOUNICODEENCODINGCONVERTER() { return ToUnicode("GB2312", gbunicodetableset); }
TEncodingConverter* NEWUNICODETOGB23121ENCODINGCONVERTER() { return FromUnicode("GB2312", gbunicodetableset); }
// Despite the plane 1 name, this pair of converters covers both planes, because cnsunicodetableset
// lists tables 280 and 281.
TEncodingConverter* NEWCNS116431TOUNICODEENCODINGCONVERTER() { return ToUnicode("cns11643_1", cnsunicodetableset); }
TEncodingConverter* NEWUNICODETOCNS116431ENCODINGCONVERTER() { return FromUnicode("cns11643_1", cnsunicodetableset); }
TEncodingConverter* NEWKSC5601TOUNICODEENCODINGCONVERTER() { return ToUnicode("KS_C_5601-1987", ksc5061unicodetableset); }
TEncodingConverter* NEWUNICODETOKSC5601ENCODINGCONVERTER() { return FromUnicode("KS_C_5601-1987", ksc5061unicodetableset); }

// Each row holds source name, target name, factory name and factory. The two encoding names must
// agree with the direction of the factory beside them, and the row of nulls must stay last as the
// end mark.
NLS_StaticConverterEntry _EXPORT_STATICLINK_KSCCK_[] = {
    {"Big5", kUCS2, "NewBIG5ToUnicodeEncodingConverter", NEWBIG5TOUNICODEENCODINGCONVERTER},
    {"GB2312", kUCS2, "NewGB2312ToUnicodeEncodingConverter", NEWGB23121TOUNICODEENCODINGCONVERTER},
    {"cns11643_1", kUCS2, "NewCNS116431ToUnicodeEncodingConverter", NEWCNS116431TOUNICODEENCODINGCONVERTER},
    {kUCS2, "Big5", "NewUnicodeToBIG5EncodingConverter", NEWUNICODETOBIG5ENCODINGCONVERTER},
    {kUCS2, "GB2312", "NewUnicodeToGB2312EncodingConverter", NEWUNICODETOGB23121ENCODINGCONVERTER},
    {kUCS2, "cns11643_1", "NewUnicodeToCNS116431EncodingConverter", NEWUNICODETOCNS116431ENCODINGCONVERTER},
    {"KS_C_5601-1987", kUCS2, "NewKSC5601ToUnicodeEncodingConverter", NEWKSC5601TOUNICODEENCODINGCONVERTER},
    {kUCS2, "KS_C_5601-1987", "NewUnicodeToKSC5601EncodingConverter", NEWUNICODETOKSC5601ENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};
NLS_StaticConverterEntry* _STATICLINK_KSCCK_ = _EXPORT_STATICLINK_KSCCK_;
