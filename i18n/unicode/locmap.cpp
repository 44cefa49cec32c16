/*
 * Translates between locale numbers and identifier texts through a map built from constant tables
 * on first use. builtMap fetches the map and has initializeMapRegions build it under the mutex
 * when it is absent. Both conversions first pick the language's ILcidPosixMap and then let that
 * object find the region. A number picks its language by its low byte in a linear scan, while a
 * text picks it by its first two letters in a binary search, so the tables must stay sorted by
 * text. After terminateLibrary the next lookup builds the map again.
 */
#include "i18n/unicode/locmap.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Answered when no language matches or a map object was not initialized. It is a literal outside
// the built map, so terminateLibrary does not affect it.
const char* const ILcidPosixMap::fgWildCard = "??_??";

ILcidPosixElement::ILcidPosixElement(unsigned id, const char* text) : hostID(id) {
  setId(text);
}

// Null text is stored as an empty identifier and gives 0. The limit of 8 leaves room for the
// terminator in posixID[9]; "no_NO_NY" fills it exactly.
int ILcidPosixElement::setId(const char* text) {
  int n = 0;
  if (text != nullptr) {
    while (n < 8 && text[n] != 0) {
      posixID[n] = text[n];
      ++n;
    }
  }
  if (n == 2) {
    std::memcpy(posixID + 2, "_??", 3);
    n = 5;
  }
  posixID[n] = 0;
  return n;
}

ILcidPosixMap::ILcidPosixMap() = default;

ILcidPosixMap::ILcidPosixMap(const ILcidPosixMap& that)
    : fLanguageID(that.fLanguageID) {
  std::memcpy(fPosixID, that.fPosixID, sizeof fPosixID);
}

// The region elements held so far are freed and not replaced, so the target needs initialize
// before it can look up regions again.
ILcidPosixMap& ILcidPosixMap::operator=(const ILcidPosixMap& that) {
  // Without this test, assigning an object to itself would throw away its own regions.
  if (this == &that) return *this;
  delete[] fRegionMaps;
  fRegionMaps = nullptr;
  fNumRegions = 0;
  fNumRegionsUsed = 0;
  fLanguageID = that.fLanguageID;
  std::memcpy(fPosixID, that.fPosixID, sizeof fPosixID);
  return *this;
}

ILcidPosixMap::~ILcidPosixMap() { delete[] fRegionMaps; }

void ILcidPosixMap::initialize(unsigned id, const char* text, unsigned total) {
  fLanguageID = static_cast<unsigned short>(IGlobalLocales::languageLCID(id));
  fPosixID[0] = text[0];
  fPosixID[1] = text[0] != 0 ? text[1] : 0;
  fPosixID[2] = 0;
  fNumRegionsUsed = 0;
  delete[] fRegionMaps;
  fNumRegions = total + 1;
  fRegionMaps = new ILcidPosixElement[fNumRegions];
  fRegionMaps[0] = ILcidPosixElement(fLanguageID, fPosixID);
  // A language with a single region comes with its full identifier, so its region is stored at
  // once and needs no addRegion call.
  if (total == 1 && std::strlen(text) >= 5) {
    fNumRegionsUsed = 1;
    fRegionMaps[1] = ILcidPosixElement(id, text);
  }
}

// Regions must be added in ascending strcmp order, because hostID searches them by halving. A call
// before initialize, or one beyond the announced total, is ignored.
void ILcidPosixMap::addRegion(unsigned id, const char* text) {
  if (fRegionMaps == nullptr || fNumRegionsUsed >= fNumRegions - 1) return;
  ++fNumRegionsUsed;
  fRegionMaps[fNumRegionsUsed] = ILcidPosixElement(id, text);
}

unsigned ILcidPosixMap::hostID(const char* text) const {
  if (fRegionMaps != nullptr && text != nullptr && std::strlen(text) >= 5) {
    // Element 0 is left out of the search since it holds the language itself. For "de_CH" among
    // five German regions the probes are 3 (de_DE), 1 (de_AT) and 2, which gives 2055. For "ko_KR"
    // element 1 is probed first, so the answer is 2066.
    int low = 1;
    int high = static_cast<int>(fNumRegionsUsed);
    while (low <= high) {
      int middle = (low + high) / 2;
      int c = std::strcmp(text, fRegionMaps[middle].posixID);
      if (c == 0) return fRegionMaps[middle].hostID;
      if (c < 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
  }
  return fLanguageID;
}

const char* ILcidPosixMap::posixID(unsigned id) const {
  if (fRegionMaps == nullptr) return fgWildCard;
  for (unsigned i = 0; i <= fNumRegionsUsed; ++i) {
    if (fRegionMaps[i].hostID == id) return fRegionMaps[i].posixID;
  }
  return fRegionMaps[0].posixID;
}

namespace {

struct Region {
  const char* id;
  unsigned lcid;
};

// One row of the source table. The low byte of lcid has to be the language number, which
// initialize takes from it.
struct Language {
  const char* id;          // what initialize is given
  unsigned lcid;
  unsigned regionCount;
  const Region* regions;   // null for the languages given with one full identifier
};

// Region tables are passed to addRegion in the order written, so each must ascend by text. A
// shorter identifier comes before one that extends it, as es_ES before es_ES_T.
const Region kArabic[] = {
    {"ar_AE", 14337}, {"ar_BH", 15361}, {"ar_DZ", 5121},  {"ar_EG", 3073},
    {"ar_IQ", 2049},  {"ar_JO", 11265}, {"ar_KW", 13313}, {"ar_LB", 12289},
    {"ar_LY", 4097},  {"ar_MA", 6145},  {"ar_OM", 8193},  {"ar_QA", 16385},
    {"ar_SA", 1025},  {"ar_SY", 10241}, {"ar_TN", 7169},  {"ar_YE", 9217}};
const Region kGerman[] = {
    {"de_AT", 3079}, {"de_CH", 2055}, {"de_DE", 1031}, {"de_LI", 5127}, {"de_LU", 4103}};
const Region kEnglish[] = {
    {"en_AU", 3081}, {"en_CA", 4105}, {"en_GB", 2057}, {"en_IE", 6153}, {"en_JM", 8201},
    {"en_NZ", 5129}, {"en_US", 1033}, {"en_VI", 9225}, {"en_ZA", 7177}};
const Region kSpanish[] = {
    {"es_AR", 11274}, {"es_BO", 16394}, {"es_CL", 13322}, {"es_CO", 9226},
    {"es_CR", 5130},  {"es_DO", 7178},  {"es_EC", 12298}, {"es_ES", 3082},
    {"es_ES_T", 1034}, {"es_GT", 4106}, {"es_MX", 2058},  {"es_PA", 6154},
    {"es_PE", 10250}, {"es_PY", 15370}, {"es_UY", 14346}, {"es_VE", 8202}};
const Region kFrench[] = {
    {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"fr_FR", 1036}, {"fr_LU", 5132}};
const Region kItalian[] = {{"it_CH", 2064}, {"it_IT", 1040}};
// Both Korean regions carry the same identifier; both are kept.
const Region kKorean[] = {{"ko_KR", 2066}, {"ko_KR", 1042}};
const Region kDutch[] = {{"nl_BE", 2067}, {"nl_NL", 1043}};
const Region kNorwegian[] = {{"no_NO", 1044}, {"no_NO_NY", 2068}};
const Region kPortuguese[] = {{"pt_BR", 1046}, {"pt_PT", 2070}};
const Region kChinese[] = {{"zh_CN", 2052}, {"zh_HK", 3076}, {"zh_SG", 4100}, {"zh_TW", 1028}};

// In ascending order of the language code: convertToLCID searches it.
const Language kLanguages[IGlobalLocales::kMapSize] = {
    {"af_ZA", 1078, 1, nullptr}, {"ar", 1, 16, kArabic},      {"be_BY", 1059, 1, nullptr},
    {"bg_BG", 1026, 1, nullptr}, {"ca_ES", 1027, 1, nullptr}, {"cs_CS", 1029, 1, nullptr},
    {"da_DK", 1030, 1, nullptr}, {"de", 7, 5, kGerman},       {"el_GR", 1032, 1, nullptr},
    {"en", 9, 9, kEnglish},      {"es", 10, 16, kSpanish},    {"et_EE", 1061, 1, nullptr},
    {"eu_ES", 1069, 1, nullptr}, {"fa_IR", 1065, 1, nullptr}, {"fi_FI", 1035, 1, nullptr},
    {"fr", 12, 5, kFrench},      {"hr_HR", 1050, 1, nullptr}, {"hu_HU", 1038, 1, nullptr},
    {"in_ID", 1057, 1, nullptr}, {"is_IS", 1039, 1, nullptr}, {"it", 16, 2, kItalian},
    {"iw_IL", 1037, 1, nullptr}, {"ja_JP", 1041, 1, nullptr}, {"ko", 18, 2, kKorean},
    {"lt_LT", 1063, 1, nullptr}, {"lv_LV", 1062, 1, nullptr}, {"nl", 19, 2, kDutch},
    {"no", 20, 2, kNorwegian},   {"pl_PL", 1045, 1, nullptr}, {"pt", 22, 2, kPortuguese},
    {"ro_RO", 1048, 1, nullptr}, {"ru_RU", 1049, 1, nullptr}, {"sk_SK", 1051, 1, nullptr},
    {"sl_SI", 1060, 1, nullptr}, {"sq_AL", 1052, 1, nullptr}, {"sv_SE", 1053, 1, nullptr},
    {"th_TH", 1054, 1, nullptr}, {"tr_TR", 1055, 1, nullptr}, {"uk_UA", 1058, 1, nullptr},
    {"zh", 4, 4, kChinese},
};

// Allocated and not deleted, so the mutex can still be locked while other static objects are being
// destroyed at exit.
std::mutex& mapMutex() {
  static auto* const m = new std::mutex;
  return *m;
}

// The built map; null when not built. Read without the lock once built (the
// map is only read until terminateLibrary).
std::atomic<ILcidPosixMap*> fgPosixIDmap{nullptr};
std::atomic<int> fgLocaleCount{0};

// The acquire load pairs with the release store in initializeMapRegions, so a thread that sees the
// pointer also sees the finished map.
ILcidPosixMap* builtMap() {
  ILcidPosixMap* maps = fgPosixIDmap.load(std::memory_order_acquire);
  if (maps == nullptr) {
    IGlobalLocales::initializeMapRegions();
    maps = fgPosixIDmap.load(std::memory_order_acquire);
  }
  return maps;
}

}  // namespace

void IGlobalLocales::initializeMapRegions() {
  std::lock_guard<std::mutex> lock(mapMutex());
  // Another thread may have built the map while this one waited for the lock. A relaxed load is
  // enough because the pointer changes only under this mutex.
  if (fgPosixIDmap.load(std::memory_order_relaxed) != nullptr) return;
  auto* maps = new ILcidPosixMap[kMapSize];
  int count = 0;
  for (int i = 0; i < kMapSize; ++i) {
    const Language& l = kLanguages[i];
    maps[i].initialize(l.lcid, l.id, l.regionCount);
    if (l.regions != nullptr) {
      for (unsigned r = 0; r < l.regionCount; ++r) maps[i].addRegion(l.regions[r].lcid, l.regions[r].id);
    }
    // Every region, and the language itself where it has several.
    count += static_cast<int>(l.regionCount) + (l.regions != nullptr ? 1 : 0);
  }
  // The count is stored before the map is published, so localeCount finds it ready once builtMap
  // has returned. It adds 65 listed regions, the 11 languages that have region tables, and 29
  // single-region languages: 105.
  fgLocaleCount.store(count);
  fgPosixIDmap.store(maps, std::memory_order_release);
}

// Does not wait for lookups in progress, so callers must have finished with the map and with the
// texts taken from it.
void IGlobalLocales::terminateLibrary() {
  std::lock_guard<std::mutex> lock(mapMutex());
  delete[] fgPosixIDmap.exchange(nullptr);
  fgLocaleCount.store(0);
}

int IGlobalLocales::localeCount() {
  builtMap();
  return fgLocaleCount.load();
}

const char* IGlobalLocales::convertToPosix(unsigned hostID) {
  ILcidPosixMap* maps = builtMap();
  unsigned language = languageLCID(hostID);
  for (int i = 0; i < kMapSize; ++i) {
    if (maps[i].languageID() == language) return maps[i].posixID(hostID);
  }
  return ILcidPosixMap::fgWildCard;
}

// Answers 0 for null, for fewer than two characters and for an unknown language. A known language
// with an unlisted region gives the language number, so "de_XX" gives 7. Letter case matters.
unsigned IGlobalLocales::convertToLCID(const char* posixID) {
  if (posixID == nullptr || posixID[0] == 0 || posixID[1] == 0) return 0;
  ILcidPosixMap* maps = builtMap();
  char language[3] = {posixID[0], posixID[1], 0};
  // An ordinary binary search: it also finds the first language of the map.
  int low = 0;
  int high = kMapSize - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int c = std::strcmp(language, maps[middle].languageCode());
    if (c == 0) return maps[middle].hostID(posixID);
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return 0;
}
