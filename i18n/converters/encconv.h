// The converter facade (EncodingConverter), the base of every concrete
// converter (TEncodingConverter), the two-stage chain through UCS-2 and the
// enumeration of available converters.
//
// Every Convert follows one contract: it writes at most `capacity` bytes
// (a NUL terminator some converters append after the output counts against
// the capacity but not in `written`), sets `written` to the bytes of output
// and `consumed` to the bytes of input used, and returns 1 when all input
// was used, 2 when not, or a negative status.  UCS-2 ("ISO-10646-UCS-2") is
// big-endian 16-bit units; characters beyond U+FFFF travel as surrogate
// pairs.
//
// Streaming: a text may reach a converter in pieces.  The caller puts the
// input a call did not consume in front of the next piece, and tells the
// converter with SetTextEnds(true) before the call whose input ends the
// text (which may be empty).  Converting a text in any pieces then gives
// exactly the output and final status of converting it whole:
// - a character cut by the end of a piece is left unconsumed (UTF-8 and
//   table decoders; a high surrogate without its partner in the encoders
//   from UCS-2, status -1304 "more input needed") or, in a UTF-7 base-64
//   run, the part of the run since its last unit boundary (status 2);
// - state that outlives a call (an open UTF-7 run and its pending bits, an
//   ISO-2022-JP designation) is kept, and closed only at the end of the
//   text.
// Until told otherwise a converter takes its input as a piece of a longer
// text.  The facade EncodingConverter's convert and NLS_ConvertBuffer
// convert whole texts (every call ends the text); its convertPiece and
// NLS_ConvertStreamBuffer take a text in pieces this way.
#pragma once

#include <cstdint>

#include "i18n/converters/nlsenc.h"
#include "i18n/converters/tables.h"

class TEncodingRegistry;

namespace ks::nls {
struct ToUnicodePlan;
struct FromUnicodePlan;
}  // namespace ks::nls

class TEncodingConverter {
 public:
  TEncodingConverter(const char* from, const char* to, const UnicodeTableSet* tableSet,
                     const UnicodeTableList* fromUnicodeList, const UnicodeTableList* toUnicodeList,
                     unsigned short charsetId, unsigned short sizeFactor,
                     const resourceMapTable* resourceMap, unsigned flag, char direction);
  TEncodingConverter(const TEncodingConverter&) = delete;
  TEncodingConverter& operator=(const TEncodingConverter&) = delete;

  virtual void Reset();
  virtual ~TEncodingConverter();
  virtual void ReleaseEncodingConverter();
  virtual std::int32_t TargetBufferSize(const unsigned char* source, unsigned length,
                                        unsigned* size);
  virtual std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,
                               const unsigned char* source, unsigned length, unsigned* consumed);
  virtual std::int32_t GetStatus();
  virtual std::int32_t ConvertToUnicode(unsigned char* target, unsigned* written,
                                        unsigned capacity, const unsigned char* source,
                                        unsigned length, unsigned* consumed);
  virtual std::int32_t ConvertFromUnicode(unsigned char* target, unsigned* written,
                                          unsigned capacity, const unsigned char* source,
                                          unsigned length, unsigned* consumed);

  // Whether the input of the following calls ends the text (see the top of
  // this header); false after construction.  Reset leaves it as it is.
  void SetTextEnds(bool ends) { fTextEnds = ends; }
  bool TextEnds() const { return fTextEnds; }

  const char* FromName() const { return fFromName; }
  const char* ToName() const { return fToName; }
  unsigned short CharsetId() const { return fCharsetId; }

  std::int32_t LoadUCS2TableSet(unsigned short setId, uTableSet* slots, int direction);
  const CodeMapTable* LoadFromUCS2Table(unsigned short id);
  const CodeMapTable* LoadToUCS2Table(unsigned short id);
  void UnloadUCS2TableSet(uTableSet* slots, int direction);

 protected:
  const UnicodeTableSet* fTableSet;
  const UnicodeTableList* fToUnicodeList;
  const UnicodeTableList* fFromUnicodeList;
  unsigned short fCharsetId;
  const char* fFromName;
  const char* fToName;
  unsigned fFlag;
  const resourceMapTable* fResourceMap;
  unsigned short fSizeFactor;
  char fDirection;  // 0 to Unicode, 1 from Unicode
  uTableSet fFromUnicodeTables;
  uTableSet fToUnicodeTables;
  int fTableCount;
  std::int32_t fStatus;
  bool fTextEnds = false;  // the input of the next call ends the text

 private:
  // Lookup plans for the loaded tables, found on first use (tables.cpp);
  // each is checked against the slots it was made for before it is used.
  const ks::nls::ToUnicodePlan* fToPlan = nullptr;
  const ks::nls::FromUnicodePlan* fFromPlan = nullptr;
};

// A chain of two converters through UCS-2.  The intermediate UCS-2 that the
// second stage could not place (its target was full) is kept and written
// first by the next call, so nothing is lost between calls.
class TTwoStageConverter : public TEncodingConverter {
 public:
  TTwoStageConverter(const char* from, const char* to, TEncodingConverter* first,
                     TEncodingConverter* second);
  void Reset() override;
  ~TTwoStageConverter() override;
  std::int32_t TargetBufferSize(const unsigned char* source, unsigned length,
                                unsigned* size) override;
  std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,
                       const unsigned char* source, unsigned length, unsigned* consumed) override;

  // Bytes of intermediate UCS-2 waiting for room in a target.
  unsigned PendingSize() const { return fIntermediateLength; }

  // Chains with a direct path that gives what the two stages give, for as
  // long as the text is well-formed and the room cannot run out.
  enum DirectPath : unsigned char { kNoDirectPath, kUTF8ToUCS4, kUCS4ToUTF8 };
  DirectPath Direct() const { return fDirect; }
  // A whole text through a new chain of that kind, when the direct path
  // takes all of it (the output and status are the chain's; status 1);
  // false otherwise, with part of the output perhaps in the target, which
  // the chain writes again alike.
  static bool ConvertDirect(DirectPath path, unsigned char* target, unsigned* written,
                            unsigned capacity, const unsigned char* source, unsigned length);

 private:
  static constexpr unsigned kBlockInput = 8192;
  // The most intermediate bytes a second stage may leave for the next piece
  // as a cut character (a high surrogate takes 2).
  static constexpr unsigned kCarryMax = 16;
  static unsigned RunDirect(DirectPath path, unsigned char* target, unsigned* out,
                            unsigned capacity, const unsigned char* source, unsigned length);
  static void TerminateDirect(DirectPath path, unsigned char* target, unsigned out,
                              unsigned capacity);

  unsigned char* fIntermediate = nullptr;
  unsigned fIntermediateLength = 0;
  bool fBlockSafe = false;
  bool fSecondOpen = false;  // the second stage has had text not yet ended
  DirectPath fDirect = kNoDirectPath;
  TEncodingConverter* fSecond;
  TEncodingConverter* fFirst;
};

class EncodingConverter {
 public:
  EncodingConverter(const char* from, const char* to);
  ~EncodingConverter();
  EncodingConverter(const EncodingConverter&) = delete;
  EncodingConverter& operator=(const EncodingConverter&) = delete;

  std::int32_t status() const { return fStatus; }
  const char* fromName() const { return fFromName; }
  const char* toName() const { return fToName; }
  TEncodingConverter* converter() const { return fConverter; }

  // Converts source, a whole text, into target and returns the bytes
  // written; the input the converter did not consume is kept as the
  // remainder.
  unsigned convert(const unsigned char* source, unsigned length, unsigned char* target,
                   unsigned capacity);
  // Converts the kept remainder (and any output a chain still holds): as a
  // whole text, or inside a text streamed by convertPiece that has not
  // ended yet, as part of that text.
  unsigned nextBuffer(unsigned char* target, unsigned capacity);
  // The next piece of a text that arrives in pieces (see the top of this
  // header): the kept remainder followed by source, converted with the
  // converter's state from the previous piece; `ends` when this call ends
  // the text (source may then be empty).  What is not consumed is kept as
  // the remainder.  The output of all pieces is that of the whole text.
  unsigned convertPiece(const unsigned char* source, unsigned length, unsigned char* target,
                        unsigned capacity, bool ends);
  void reset();
  unsigned remainderSize();
  unsigned leftoverSize();
  unsigned leftover(unsigned char* buffer, unsigned capacity);

  static bool exists(const char* from, const char* to);
  static unsigned resultBufferSize(const unsigned char* source, unsigned length, const char* from,
                                   const char* to);
  static const char* normalizedEncodingName(const char* name);
  static const char* normalizedJavaName(const char* javaName);
  static const char* javaEncodingName(const char* name);
  static const char* getDataDirectory();
  static void setDataDirectory(const char* directory);
  static std::int32_t initializeEncodingRegistry();
  static TEncodingRegistry* getEncodingRegistry();
  static void deleteEncodingRegistry();
  static std::int32_t registerStaticLibrary(const NLS_StaticConverterEntry* list);
  static short intermidiateCSIDForUnicodeConversion(short id);
  static unsigned unicodeStringLength(const unsigned short* text);

  static constexpr const char* kDefaultConverterPath = "conv30/";

 private:
  void MakeChain(TEncodingConverter* a, TEncodingConverter* b);
  void TakeConverterStatus();
  unsigned ConvertText(const unsigned char* source, unsigned length, unsigned char* target,
                       unsigned capacity, bool ends);

  std::int32_t fStatus;
  const char* fFromName;
  const char* fToName;
  unsigned fLeftoverSize = 0;
  unsigned fLeftoverCapacity = 0;
  unsigned char* fLeftover = nullptr;
  unsigned fRemainderSize = 0;
  unsigned fRemainderCapacity = 0;
  unsigned char* fRemainder = nullptr;  // the security library's heap, wiped when freed
  TEncodingConverter* fConverter = nullptr;
  bool fStreamOpen = false;  // convertPiece has begun a text it has not ended
};

class EncondingConverterList {
 public:
  EncondingConverterList(const char* from, const char* to);
  ~EncondingConverterList();
  EncondingConverterList(const EncondingConverterList&) = delete;
  EncondingConverterList& operator=(const EncondingConverterList&) = delete;

  std::int32_t status() const { return fStatus; }
  unsigned count() const { return fCount; }
  // Copies the names of item i (64 bytes each suffice); empty names and
  // -1009 when i is out of range.
  std::int32_t index(unsigned i, char* from, char* to);

 private:
  std::int32_t fStatus;
  const char* fFrom;
  const char* fTo;
  unsigned fCount = 0;
  const char** fFromNames = nullptr;
  const char** fToNames = nullptr;
  TEncodingRegistry* fRegistry;
};
