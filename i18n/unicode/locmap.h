// The built-in map between Windows-style locale numbers (LCIDs: the low
// byte names the language, the upper bits the region) and POSIX-style locale
// identifiers (language "_" COUNTRY, sometimes with a variant).
#ifndef KS_I18N_UNICODE_LOCMAP_H
#define KS_I18N_UNICODE_LOCMAP_H

// One number/identifier pair.
class ILcidPosixElement {
 public:
  ILcidPosixElement() = default;
  // A two-letter identifier becomes that language followed by "_??".
  ILcidPosixElement(unsigned hostID, const char* posixID);
  ILcidPosixElement(const ILcidPosixElement&) = default;
  ILcidPosixElement& operator=(const ILcidPosixElement&) = default;
  // Copies at most 8 characters; answers the number stored.
  int setId(const char* posixID);

  unsigned hostID = 0;
  char posixID[9] = {0};
};

// The part of the map for one language: element 0 is the language's own
// pair, elements 1 ... numRegionsUsed its regions in ascending order of
// their identifier text.
class ILcidPosixMap {
 public:
  ILcidPosixMap();
  // Copies language number and code only; the copy has no elements.
  ILcidPosixMap(const ILcidPosixMap& that);
  ILcidPosixMap& operator=(const ILcidPosixMap& that);
  ~ILcidPosixMap();

  void initialize(unsigned hostID, const char* posixID, unsigned totalNumberOfRegions);
  void addRegion(unsigned hostID, const char* posixID);
  // LCID of an identifier within the language (the language number when the
  // region is not listed or the identifier is short).
  unsigned hostID(const char* posixID) const;
  // Identifier of an LCID within the language (element 0's text when none).
  const char* posixID(unsigned hostID) const;
  const char* languageCode() const { return fPosixID; }
  unsigned short languageID() const { return fLanguageID; }

  static const char* const fgWildCard;  // "??_??"

 private:
  unsigned short fLanguageID = 0;
  char fPosixID[3] = {'?', '?', 0};
  ILcidPosixElement* fRegionMaps = nullptr;
  unsigned fNumRegions = 0;
  unsigned fNumRegionsUsed = 0;
};

class IGlobalLocales {
 public:
  static constexpr int kMapSize = 40;

  // Builds the map once (thread-safe); later calls do nothing.
  static void initializeMapRegions();
  // Frees the map; the next initializeMapRegions builds it again.
  static void terminateLibrary();
  // The texts answered point into the map and stay valid until
  // terminateLibrary.
  static const char* convertToPosix(unsigned hostID);
  static unsigned convertToLCID(const char* posixID);
  static unsigned languageLCID(unsigned hostID) { return hostID & 0xFF; }
  static int localeCount();  // 105 once built
};

#endif
