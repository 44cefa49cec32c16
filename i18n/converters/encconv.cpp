// The converter facade, the two-stage chain and the enumeration, with the
// process-wide registry and converter directory they share.
#include "i18n/converters/encconv.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <typeinfo>

#include "i18n/converters/algorithmic.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/japanese.h"
#include "i18n/converters/registry.h"
#include "security/lib/util/memory.h"

#ifndef KS_NLS_INSTALL_DATADIR
#define KS_NLS_INSTALL_DATADIR "/usr/share/kestrane/nls"
#endif

using ks::nls::kUCS2;

namespace {

std::atomic<TEncodingRegistry*> gRegistry{nullptr};
std::mutex gStartMutex;      // start-up, termination and the directory string
std::string gConverterPath;  // "<data directory>/conv30/"

std::string ConverterPathFor(const std::string& dataDirectory) {
  std::string p = dataDirectory;
  if (p.empty() || p.back() != '/') p += '/';
  return p + EncodingConverter::kDefaultConverterPath;
}

// The data directory: the argument, else KS_NLS_DATADIRECTORY, each only
// when absolute; otherwise the installation's own directory.
std::string ResolveDataDirectory(const char* argument) {
  const char* chosen = nullptr;
  if (argument && *argument) {
    chosen = argument;
  } else if (const char* env = std::getenv("KS_NLS_DATADIRECTORY"); env && *env) {
    chosen = env;
  }
  if (chosen && chosen[0] == '/') return chosen;
  if (chosen) KS_NLS_REPORT();  // a relative directory is never used
  return KS_NLS_INSTALL_DATADIR;
}

// Builds and publishes a registry; called with gStartMutex held.
void StartLocked(const char* dataDirectory) {
  gConverterPath = ConverterPathFor(ResolveDataDirectory(dataDirectory));
  auto* reg = new (std::nothrow) TEncodingRegistry();
  if (!reg || reg->GetStatus() != NLS_SUCCESS) {
    // Out of memory: no registry; the next use tries again.
    KS_NLS_REPORT();
    delete reg;
    return;
  }
  reg->Initialize(gConverterPath.c_str());
  gRegistry.store(reg, std::memory_order_release);
}

// The registry, started once with the defaults when nobody started it.
TEncodingRegistry* EnsureRegistry() {
  if (TEncodingRegistry* r = gRegistry.load(std::memory_order_acquire)) return r;
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (TEncodingRegistry* r = gRegistry.load(std::memory_order_acquire)) return r;
  StartLocked(nullptr);
  return gRegistry.load(std::memory_order_acquire);
}

}  // namespace

namespace ks::nls {

void StartFramework(const char* dataDirectory) {
  std::lock_guard<std::mutex> lock(gStartMutex);
  TEncodingRegistry* old = gRegistry.exchange(nullptr, std::memory_order_acq_rel);
  RegistryChanged();
  delete old;
  StartLocked(dataDirectory);
}

void StopFramework() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  TEncodingRegistry* old = gRegistry.exchange(nullptr, std::memory_order_acq_rel);
  RegistryChanged();
  delete old;
}

}  // namespace ks::nls

// ---------------------------------------------------------------------------
// Static services of the facade

TEncodingRegistry* EncodingConverter::getEncodingRegistry() {
  return gRegistry.load(std::memory_order_acquire);
}

std::int32_t EncodingConverter::initializeEncodingRegistry() {
  return EnsureRegistry() ? NLS_SUCCESS : NLS_NO_MEMORY;
}

void EncodingConverter::deleteEncodingRegistry() { ks::nls::StopFramework(); }

const char* EncodingConverter::getDataDirectory() {
  // Called with gStartMutex held during start-up, or after it by readers
  // that run while nothing restarts the framework.
  if (gConverterPath.empty()) gConverterPath = ConverterPathFor(ResolveDataDirectory(nullptr));
  return gConverterPath.c_str();
}

void EncodingConverter::setDataDirectory(const char* directory) {
  std::lock_guard<std::mutex> lock(gStartMutex);
  gConverterPath = ConverterPathFor(ResolveDataDirectory(directory));
}

std::int32_t EncodingConverter::registerStaticLibrary(const NLS_StaticConverterEntry* list) {
  if (!list) return NLS_PARAM_ERROR;
  TEncodingRegistry* reg = EnsureRegistry();
  if (!reg) return NLS_NO_MEMORY;
  return reg->RegisterStaticConverters(list);
}

bool EncodingConverter::exists(const char* from, const char* to) {
  TEncodingRegistry* reg = EnsureRegistry();
  if (!reg) {
    KS_NLS_REPORT();
    return false;
  }
  const char* f = from ? reg->NormalizeEncodingName(from) : "*";
  const char* t = to ? reg->NormalizeEncodingName(to) : "*";
  return reg->EnumerateEncodingConverters(f, t) > 0;
}

unsigned EncodingConverter::resultBufferSize(const unsigned char* source, unsigned length,
                                             const char* from, const char* to) {
  if (!EnsureRegistry()) return 0;
  auto* conv = new (std::nothrow) EncodingConverter(from, to);
  if (!conv) {
    KS_NLS_REPORT();
    return 0;
  }
  unsigned size = 0;
  if (conv->fConverter) conv->fConverter->TargetBufferSize(source, length, &size);
  delete conv;
  return size;
}

const char* EncodingConverter::normalizedEncodingName(const char* name) {
  TEncodingRegistry* reg = EnsureRegistry();
  if (!reg) return "";
  return reg->NormalizeEncodingName(name ? name : "*");
}

const char* EncodingConverter::normalizedJavaName(const char* javaName) {
  TEncodingRegistry* reg = EnsureRegistry();
  if (!reg) return nullptr;
  return reg->JavaToEncodingName(javaName);
}

const char* EncodingConverter::javaEncodingName(const char* name) {
  TEncodingRegistry* reg = EnsureRegistry();
  if (!reg) return nullptr;
  if (const char* j = reg->EncodingToJavaName(name)) return j;
  return reg->EncodingToJavaName(reg->NormalizeEncodingName(name));
}

short EncodingConverter::intermidiateCSIDForUnicodeConversion(short id) {
  if (id == 515) return 260;
  if (id == 525) return 1292;
  return 0;
}

unsigned EncodingConverter::unicodeStringLength(const unsigned short* text) {
  unsigned n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The facade

namespace {

// What a pair of names as given resolved to: the canonical names and the
// factories of the direct converter or of the two stages.  Each thread
// keeps the last few, valid while the registry generation stays the same;
// a conversion per call (certificate names, setup texts) then does no
// registry lookups.
struct Resolution {
  std::uint64_t generation;  // 0: unused (generations start at 1)
  char from[64];
  char to[64];
  const char* fromName;
  const char* toName;
  NLS_ConverterFactory direct;
  NLS_ConverterFactory first;
  NLS_ConverterFactory second;
  TTwoStageConverter::DirectPath path;  // of the chain of first and second
};

constexpr unsigned kResolutions = 8;
thread_local Resolution tResolutions[kResolutions];
thread_local unsigned tNextResolution = 0;

const Resolution* FindResolution(const char* from, const char* to) {
  if (!from || !to) return nullptr;
  std::uint64_t generation = ks::nls::RegistryGeneration();
  for (const Resolution& r : tResolutions)
    if (r.generation == generation && std::strcmp(r.from, from) == 0 && std::strcmp(r.to, to) == 0)
      return &r;
  return nullptr;
}

void RememberResolution(std::uint64_t generation, const char* from, const char* to,
                        const char* fromName, const char* toName, NLS_ConverterFactory direct,
                        NLS_ConverterFactory first, NLS_ConverterFactory second,
                        TTwoStageConverter::DirectPath path) {
  if (!from || !to || std::strlen(from) > 63 || std::strlen(to) > 63) return;
  Resolution& r = tResolutions[tNextResolution++ % kResolutions];
  r.generation = generation;
  std::strcpy(r.from, from);
  std::strcpy(r.to, to);
  r.fromName = fromName;
  r.toName = toName;
  r.direct = direct;
  r.first = first;
  r.second = second;
  r.path = path;
}

}  // namespace

namespace ks::nls {

bool ConvertRemembered(const char* from, const char* to, const unsigned char* source,
                       unsigned length, unsigned char* target, unsigned capacity,
                       unsigned* written) {
  // Short texts only, where making the converter is what costs: a text the
  // direct path stops in is converted again from the start by the chain.
  if (length > 1024) return false;
  const Resolution* r = FindResolution(from, to);
  if (!r || r->direct) return false;
  return TTwoStageConverter::ConvertDirect(r->path, target, written, capacity, source, length);
}

}  // namespace ks::nls

EncodingConverter::EncodingConverter(const char* from, const char* to) : fStatus(NLS_SUCCESS) {
  const Resolution* r = FindResolution(from, to);
  if (r && !r->direct) {
    fFromName = r->fromName;
    fToName = r->toName;
    TEncodingConverter* a = r->first();
    if (!a) {
      KS_NLS_REPORT();
      fStatus = NLS_NEW_FIRST_STAGE_FAILED;
      return;
    }
    MakeChain(a, r->second());
    return;
  }
  if (r) {
    fFromName = r->fromName;
    fToName = r->toName;
    fConverter = r->direct();
    if (fConverter) {
      TakeConverterStatus();
      return;
    }
    // Out of memory: on through UCS-2, as without the remembered names.
  }
  const std::uint64_t generation = ks::nls::RegistryGeneration();
  if (!r) {
    fFromName = normalizedEncodingName(from);
    fToName = normalizedEncodingName(to);
  }
  TEncodingRegistry* reg = getEncodingRegistry();
  if (!reg) {
    KS_NLS_REPORT();
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  // The names are canonical already: look the pair up directly.
  bool hasDirect = false;
  if (!r) {
    if (const TEncodingEntry* direct = reg->FindEntry(fFromName, fToName)) {
      hasDirect = true;
      if (NLS_ConverterFactory make = reg->FindFactory(direct)) {
        fConverter = make();
        if (fConverter) {
          RememberResolution(generation, from, to, fFromName, fToName, make, nullptr, nullptr,
                             TTwoStageConverter::kNoDirectPath);
          TakeConverterStatus();
          return;
        }
      }
    }
  }
  const TEncodingEntry* first = reg->FindEntry(fFromName, kUCS2);
  const TEncodingEntry* second = reg->FindEntry(kUCS2, fToName);
  if (!first || !second) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  NLS_ConverterFactory makeFirst = reg->FindFactory(first);
  TEncodingConverter* a = makeFirst ? makeFirst() : nullptr;
  if (!a) {
    KS_NLS_REPORT();
    fStatus = NLS_NEW_FIRST_STAGE_FAILED;
    return;
  }
  NLS_ConverterFactory makeSecond = reg->FindFactory(second);
  MakeChain(a, makeSecond ? makeSecond() : nullptr);
  if (fConverter && !r && !hasDirect)
    RememberResolution(generation, from, to, fFromName, fToName, nullptr, makeFirst, makeSecond,
                       static_cast<TTwoStageConverter*>(fConverter)->Direct());
}

// Chains two new stages through UCS-2 (b null: the second could not be
// made); on failure releases them and sets the status.
void EncodingConverter::MakeChain(TEncodingConverter* a, TEncodingConverter* b) {
  if (!b) {
    KS_NLS_REPORT();
    a->ReleaseEncodingConverter();
    fStatus = NLS_NEW_SECOND_STAGE_FAILED;
    return;
  }
  fConverter = new (std::nothrow) TTwoStageConverter(fFromName, fToName, a, b);
  if (!fConverter) {
    KS_NLS_REPORT();
    a->ReleaseEncodingConverter();
    b->ReleaseEncodingConverter();
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  TakeConverterStatus();
}

void EncodingConverter::TakeConverterStatus() {
  std::int32_t s = fConverter->GetStatus();
  fStatus = s == NLS_SUCCESS ? NLS_SUCCESS : s;
}

EncodingConverter::~EncodingConverter() {
  if (fConverter) fConverter->ReleaseEncodingConverter();
  delete[] fLeftover;
  // The remainder is a piece of the caller's text, which may be a password.
  PORT_ZFree(fRemainder, fRemainderCapacity);
}

unsigned EncodingConverter::convert(const unsigned char* source, unsigned length,
                                    unsigned char* target, unsigned capacity) {
  // Each call is a whole text (what it leaves unconsumed included).
  fStreamOpen = false;
  return ConvertText(source, length, target, capacity, true);
}

unsigned EncodingConverter::ConvertText(const unsigned char* source, unsigned length,
                                        unsigned char* target, unsigned capacity, bool ends) {
  if (!fConverter) {
    fStatus = NLS_NO_CONVERTER;
    return 0;
  }
  unsigned written = 0, consumed = 0;
  fConverter->SetTextEnds(ends);
  fStatus = fConverter->Convert(target, &written, capacity, source, length, &consumed);
  if (consumed > length) consumed = length;
  unsigned rest = length - consumed;
  if (rest == 0) {
    fRemainderSize = 0;
    return written;
  }
  const unsigned char* tail = source + consumed;
  if (fRemainderCapacity <= rest) {
    auto* buffer = static_cast<unsigned char*>(PORT_Alloc(rest));
    if (!buffer) {
      KS_NLS_REPORT();
      fRemainderSize = 0;
      fStatus = NLS_NO_MEMORY;
      return written;
    }
    std::memcpy(buffer, tail, rest);
    PORT_ZFree(fRemainder, fRemainderCapacity);
    fRemainder = buffer;
    fRemainderCapacity = rest;
  } else {
    std::memmove(fRemainder, tail, rest);  // the tail may lie in the remainder itself
  }
  fRemainderSize = rest;
  return written;
}

unsigned EncodingConverter::nextBuffer(unsigned char* target, unsigned capacity) {
  if (!target || capacity == 0) {
    KS_NLS_REPORT();
    fStatus = NLS_PARAM_ERROR;
    return 0;
  }
  static const unsigned char kNothing[1] = {0};
  // Inside a streamed text the remainder is still part of it.
  return ConvertText(fRemainderSize ? fRemainder : kNothing, fRemainderSize, target, capacity,
                     !fStreamOpen);
}

unsigned EncodingConverter::convertPiece(const unsigned char* source, unsigned length,
                                         unsigned char* target, unsigned capacity, bool ends) {
  static const unsigned char kNothing[1] = {0};
  fStreamOpen = !ends;
  if (fRemainderSize == 0)
    return ConvertText(length ? source : kNothing, length, target, capacity, ends);
  if (length == 0) return ConvertText(fRemainder, fRemainderSize, target, capacity, ends);
  const unsigned total = fRemainderSize + length;
  auto* joined = total < length ? nullptr : static_cast<unsigned char*>(PORT_Alloc(total));
  if (!joined) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return 0;
  }
  std::memcpy(joined, fRemainder, fRemainderSize);
  std::memcpy(joined + fRemainderSize, source, length);
  unsigned written = ConvertText(joined, total, target, capacity, ends);
  PORT_ZFree(joined, total);
  return written;
}

void EncodingConverter::reset() {
  fLeftoverSize = 0;
  fRemainderSize = 0;
  fStreamOpen = false;
  if (fConverter) fConverter->Reset();
  fStatus = NLS_SUCCESS;
}

unsigned EncodingConverter::remainderSize() {
  fStatus = NLS_SUCCESS;
  return fRemainderSize;
}

unsigned EncodingConverter::leftoverSize() {
  fStatus = NLS_SUCCESS;
  return fLeftoverSize;
}

unsigned EncodingConverter::leftover(unsigned char* buffer, unsigned capacity) {
  unsigned n = std::min(capacity, fLeftoverSize);
  if (n && buffer) std::memcpy(buffer, fLeftover, n);
  if (n == fLeftoverSize) {
    fLeftoverSize = 0;
    fStatus = NLS_SUCCESS;
    return n;
  }
  std::memmove(fLeftover, fLeftover + n, fLeftoverSize - n);
  fLeftoverSize -= n;
  fStatus = NLS_RESULT_TRUNCATED;
  return capacity;
}

// ---------------------------------------------------------------------------
// Two-stage chain

TTwoStageConverter::TTwoStageConverter(const char* from, const char* to, TEncodingConverter* first,
                                       TEncodingConverter* second)
    : TEncodingConverter(from, to, nullptr, nullptr, nullptr, 0, 2, nullptr, 0, 0),
      fSecond(second),
      fFirst(first) {
  // Stages that leave a character cut by the end of the input unconsumed
  // can be fed block by block.
  const std::type_info& t = typeid(*first);
  if (t == typeid(TUTF8ToUnicodeConverter) && typeid(*second) == typeid(TUnicodeToUCS4Converter))
    fDirect = kUTF8ToUCS4;
  if (t == typeid(TUCS4ToUnicodeConverter) && typeid(*second) == typeid(TUnicodeToUTF8Converter))
    fDirect = kUCS4ToUTF8;
  fBlockSafe = t == typeid(TEncodingConverter) || t == typeid(TUTF8ToUnicodeConverter) ||
               t == typeid(TUCS4ToUnicodeConverter) || t == typeid(TLatin1EncodingConverter) ||
               t == typeid(TISO2022JPToUnicodeEncodingConverter);
}

TTwoStageConverter::~TTwoStageConverter() {
  if (fFirst) fFirst->ReleaseEncodingConverter();
  if (fSecond) fSecond->ReleaseEncodingConverter();
  delete[] fIntermediate;
}

void TTwoStageConverter::Reset() {
  delete[] fIntermediate;
  fIntermediate = nullptr;
  fIntermediateLength = 0;
  fSecondOpen = false;
  fFirst->Reset();
  fSecond->Reset();
}

std::int32_t TTwoStageConverter::TargetBufferSize(const unsigned char* source, unsigned length,
                                                  unsigned* size) {
  unsigned middle = 0;
  fFirst->TargetBufferSize(source, length, &middle);
  return fSecond->TargetBufferSize(nullptr, middle, size);
}

namespace {

std::uint32_t ReadValue(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void WriteValue(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The length of the UTF-8 sequence a byte leads, 0: no lead byte.
struct UTF8Leads {
  std::uint8_t length[256];
};
constexpr UTF8Leads MakeUTF8Leads() {
  UTF8Leads t{};
  for (int b = 0; b < 256; ++b)
    t.length[b] = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
  return t;
}
constexpr UTF8Leads kUTF8Leads = MakeUTF8Leads();

// UTF-8 straight to UCS-4 for as long as the room left cannot run out and
// the text holds only well-formed sequences, which gives exactly what the
// two stages give; the chain takes over at anything else.
unsigned FusedUTF8ToUCS4(unsigned char* target, unsigned* out, unsigned capacity,
                         const unsigned char* source, unsigned length) {
  unsigned in = 0, o = *out;
  // With four bytes per input byte left, the room cannot run out before the
  // end: a character takes at least one byte and makes four.
  if (capacity - o <= 4 * length) return 0;
  static constexpr std::uint32_t kTrailMask[5] = {0, 0, 0x00C00000, 0x00C0C000, 0x00C0C0C0};
  static constexpr std::uint32_t kTrailBits[5] = {0, 0, 0x00800000, 0x00808000, 0x00808080};
  static constexpr std::uint32_t kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Text in runs of one sequence length (most text: words of one script)
  // goes fastest with a branch per length; text that changes length all the
  // time, without.  Each stretch of 64 characters counts the changes and
  // picks the way for the next.
  bool runs = true;
  bool stopped = false;  // at something only the careful loop below judges
  while (in + 4 <= length && !stopped) {
    unsigned changes = 0, previous = 1;
    for (unsigned k = 0; k < 64 && in + 4 <= length; ++k) {
      std::uint32_t w = ReadValue(source + in);
      std::uint32_t cp;
      unsigned n;
      if (runs) {
        unsigned b0 = w >> 24, b1 = (w >> 16) & 0xFF, b2 = (w >> 8) & 0xFF, b3 = w & 0xFF;
        if (b0 < 0x80) {
          if ((w & 0x80808080) == 0) {  // four ASCII bytes
            WriteValue(target + o, b0);
            WriteValue(target + o + 4, b1);
            WriteValue(target + o + 8, b2);
            WriteValue(target + o + 12, b3);
            o += 16;
            in += 4;
            changes += previous != 1;
            previous = 1;
            continue;
          }
          cp = b0;
          n = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
          cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
          n = 3;
          if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) stopped = true;
        } else if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
          cp = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
          n = 2;
        } else if (b0 >= 0xF0 && b0 <= 0xF4 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 &&
                   (b3 & 0xC0) == 0x80) {
          cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
          n = 4;
          if (cp < 0x10000 || cp > 0x10FFFF) stopped = true;
        } else {
          stopped = true;
          n = 0;
          cp = 0;
        }
      } else {
        // The next place depends on the lead byte only.
        n = kUTF8Leads.length[w >> 24];
        if (n == 0 || (w & kTrailMask[n]) != kTrailBits[n]) {
          stopped = true;
          break;
        }
        std::uint32_t all = (((w >> 24) & kLeadBits[n]) << 18) | (((w >> 16) & 0x3F) << 12) |
                            (((w >> 8) & 0x3F) << 6) | (w & 0x3F);
        cp = all >> (6 * (4 - n));
        // No overlong form, no surrogate, nothing beyond U+10FFFF.
        stopped = cp < kLeast[n] || cp - 0xD800 < 0x800 || cp > 0x10FFFF;
      }
      if (stopped) break;
      WriteValue(target + o, cp);
      o += 4;
      in += n;
      changes += n != previous;
      previous = n;
    }
    runs = changes < 24;
  }
  // The last bytes, and what stopped the loop above, one sequence at a time.
  while (in < length) {
    unsigned b0 = source[in], cp, n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else {
      // Bytes past the end of the text read as 0, which no sequence takes.
      unsigned left = length - in;
      unsigned b1 = left > 1 ? source[in + 1] : 0, b2 = left > 2 ? source[in + 2] : 0,
               b3 = left > 3 ? source[in + 3] : 0;
      if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
        cp = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        n = 2;
      } else if (b0 >= 0xE0 && b0 <= 0xEF && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        n = 3;
      } else if (b0 >= 0xF0 && b0 <= 0xF4 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 &&
                 (b3 & 0xC0) == 0x80) {
        cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) break;
        n = 4;
      } else {
        break;
      }
    }
    WriteValue(target + o, cp);
    o += 4;
    in += n;
  }
  *out = o;
  return in;
}

// What the UCS-4 stage makes of a value: what is no character (a
// surrogate, beyond U+10FFFF) is U+FFFD.
std::uint32_t CharacterOf(std::uint32_t c) {
  bool none = (c > 0x10FFFF) | (c - 0xD800 < 0x800);
  return none ? 0xFFFD : c;
}

unsigned UTF8Length(std::uint32_t c) {
  return 1u + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
}

// The UTF-8 bytes of a character of n bytes, the first in the lowest byte,
// made without branches: the four-byte form, its last n bytes, and the
// lead byte's marker completed (0x80 | x to 0xC0 | x or 0xE0 | x).
std::uint32_t UTF8Bytes(std::uint32_t c, unsigned n) {
  std::uint32_t four = (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 |
                       (0x80 | ((c >> 6) & 0x3F)) << 16 | (0x80 | (c & 0x3F)) << 24;
  std::uint32_t w = (four >> (8 * (4 - n))) | static_cast<std::uint32_t>((0x0060400000ull >> (8 * n)) & 0xFF);
  std::uint32_t single = 0u - (n == 1);
  return (w & ~single) | (c & single);
}

// UCS-4 straight to UTF-8 when the room left cannot run out (a value never
// makes more than four bytes), which gives exactly what the two stages
// give: U+FFFD for what is no character, and a character beyond U+FFFF, a
// surrogate pair in between, written whole.  Every whole value goes.
unsigned FusedUCS4ToUTF8(unsigned char* target, unsigned* out, unsigned capacity,
                         const unsigned char* source, unsigned length) {
  const unsigned values = length / 4;
  if (values == 0 || capacity - *out <= length) return 0;
  unsigned char* p = target + *out;
  unsigned i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes written for each value, of which the bytes past the
    // character are written over by the next ones: while three values
    // follow, nothing is left past the end of the text.
    for (; i + 3 < values; ++i) {
      std::uint32_t c = CharacterOf(ReadValue(source + 4 * i));
      unsigned n = UTF8Length(c);
      std::uint32_t bytes = UTF8Bytes(c, n);
      std::memcpy(p, &bytes, 4);
      p += n;
    }
  }
  for (; i < values; ++i) {
    std::uint32_t c = CharacterOf(ReadValue(source + 4 * i));
    unsigned n = UTF8Length(c);
    std::uint32_t bytes = UTF8Bytes(c, n);
    for (unsigned k = 0; k < n; ++k) *p++ = static_cast<unsigned char>(bytes >> (8 * k));
  }
  *out = static_cast<unsigned>(p - target);
  return 4 * values;
}

}  // namespace

unsigned TTwoStageConverter::RunDirect(DirectPath path, unsigned char* target, unsigned* out,
                                       unsigned capacity, const unsigned char* source,
                                       unsigned length) {
  if (path == kUTF8ToUCS4) return FusedUTF8ToUCS4(target, out, capacity, source, length);
  if (path == kUCS4ToUTF8) return FusedUCS4ToUTF8(target, out, capacity, source, length);
  return 0;
}

// The terminator the second stage writes after a text it took whole.
void TTwoStageConverter::TerminateDirect(DirectPath path, unsigned char* target, unsigned out,
                                         unsigned capacity) {
  if (path == kUTF8ToUCS4 && capacity - out >= 4) std::memset(target + out, 0, 4);
  if (path == kUCS4ToUTF8 && out < capacity) target[out] = 0;
}

bool TTwoStageConverter::ConvertDirect(DirectPath path, unsigned char* target, unsigned* written,
                                       unsigned capacity, const unsigned char* source,
                                       unsigned length) {
  if (path == kNoDirectPath || length == 0 || !target || !source || capacity == 0) return false;
  unsigned out = 0;
  if (RunDirect(path, target, &out, capacity, source, length) != length) return false;
  TerminateDirect(path, target, out, capacity);
  *written = out;
  return true;
}

std::int32_t TTwoStageConverter::Convert(unsigned char* target, unsigned* written,
                                         unsigned capacity, const unsigned char* source,
                                         unsigned length, unsigned* consumed) {
  if (!written || !consumed) return NLS_PARAM_ERROR;
  *written = 0;
  *consumed = 0;
  if (!target || capacity == 0 || (!source && length)) return NLS_PARAM_ERROR;

  // Intermediate text held back by the previous call goes first: what did
  // not fit then, or a character the second stage left for its partner
  // (a high surrogate at the end of a piece), which goes in front of the
  // new intermediate text.
  const bool ends = fTextEnds;
  unsigned out = 0;
  bool flushed = false;  // the second stage was told the text ends
  if (fIntermediateLength) {
    unsigned w = 0, used = 0;
    fSecond->SetTextEnds(ends && length == 0);
    flushed = ends && length == 0;
    fSecondOpen = !flushed;
    std::int32_t s =
        fSecond->Convert(target, &w, capacity, fIntermediate, fIntermediateLength, &used);
    used = std::min(used, fIntermediateLength);
    std::memmove(fIntermediate, fIntermediate + used, fIntermediateLength - used);
    fIntermediateLength -= used;
    out = w;
    if (fIntermediateLength && (s != NLS_INCOMPLETE_INPUT || fIntermediateLength > kCarryMax)) {
      *written = out;
      return NLS_RESULT_TRUNCATED;
    }
  }
  if (length == 0) {
    // The end of the text closes what the second stage keeps open (a
    // UTF-7 run, an ISO-2022-JP designation).
    if (ends && !flushed && fSecondOpen && capacity > out) {
      unsigned w = 0, used = 0;
      static const unsigned char kNothing[1] = {0};
      fSecond->SetTextEnds(true);
      std::int32_t s = fSecond->Convert(target + out, &w, capacity - out, kNothing, 0, &used);
      fSecondOpen = s != NLS_SUCCESS;
      out += w;
      *written = out;
      return s == NLS_SUCCESS ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
    }
    *written = out;
    return NLS_SUCCESS;
  }
  unsigned carry = fIntermediateLength;  // bytes of a cut character
  fIntermediateLength = 0;

  // The input goes through in blocks that keep the intermediate text in
  // the cache, when the first stage leaves a character cut by the end of a
  // block for the next block (the stateful UTF-7 and escape decoders do
  // not, and get the whole input at once).
  unsigned done = carry ? 0 : RunDirect(fDirect, target, &out, capacity, source, length);
  if (done == length) {
    TerminateDirect(fDirect, target, out, capacity);
    *written = out;
    *consumed = done;
    return NLS_SUCCESS;
  }
  const unsigned blockInput = fBlockSafe ? kBlockInput : length;
  unsigned size = 0;
  fFirst->TargetBufferSize(source, std::min(length, blockInput), &size);
  size = std::max(size, 2 * std::min(length, blockInput) + 2);
  // Short texts (a name, a line) keep their intermediate text on the stack;
  // a cut character carried over goes in front.
  unsigned char local[1024];
  const unsigned middleSize = size + kCarryMax;
  unsigned char* middle =
      middleSize <= sizeof local ? local : new (std::nothrow) unsigned char[middleSize];
  if (!middle) {
    KS_NLS_REPORT();
    *written = out;
    return NLS_NO_MEMORY;
  }
  if (carry) std::memcpy(middle, fIntermediate, carry);
  std::int32_t result = NLS_SUCCESS;
  while (done < length) {
    unsigned n = std::min(length - done, blockInput);
    // Blocks of one call are pieces of one text; the last block ends it when
    // the call does.
    const bool lastBlock = done + n == length;
    unsigned middleLength = 0, firstConsumed = 0;
    fFirst->SetTextEnds(ends && lastBlock);
    std::int32_t firstStatus =
        fFirst->Convert(middle + carry, &middleLength, size, source + done, n, &firstConsumed);
    middleLength = std::min(middleLength, size) + carry;
    carry = 0;
    firstConsumed = std::min(firstConsumed, n);
    unsigned w = 0, used = 0;
    std::int32_t secondStatus = NLS_TARGET_FULL;
    if (capacity > out) {
      fSecond->SetTextEnds(ends && lastBlock);
      fSecondOpen = !(ends && lastBlock);
      secondStatus = fSecond->Convert(target + out, &w, capacity - out, middle, middleLength, &used);
      used = std::min(used, middleLength);
    }
    out += w;
    done += firstConsumed;
    if (used < middleLength && secondStatus == NLS_INCOMPLETE_INPUT &&
        middleLength - used <= kCarryMax) {
      // A character cut by the end of the block: in front of the next
      // block, or kept for the next call after the last.
      carry = middleLength - used;
      std::memmove(middle, middle + used, carry);
      used = middleLength;
    }
    if (used < middleLength) {
      // The target is full: keep what the second stage did not take.
      unsigned rest = middleLength - used;
      unsigned char* kept = middle;
      if (middle == local) {
        kept = new (std::nothrow) unsigned char[rest];
        if (!kept) {
          KS_NLS_REPORT();
          *written = out;
          *consumed = done;
          return NLS_NO_MEMORY;
        }
      }
      std::memmove(kept, middle + used, rest);
      delete[] fIntermediate;
      fIntermediate = kept;
      fIntermediateLength = rest;
      *written = out;
      *consumed = done;
      return NLS_RESULT_TRUNCATED;
    }
    if (firstStatus == NLS_SUCCESS) continue;
    const bool waits = firstStatus == NLS_INCOMPLETE_INPUT || firstStatus == NLS_RESULT_TRUNCATED;
    bool cutByBlock = waits && firstConsumed > 0 && done < length && n < length - (done - firstConsumed);
    if (cutByBlock) continue;
    if (!waits || ends) KS_NLS_REPORT();  // a piece of a text may end in a cut character
    result = firstStatus;
    break;
  }
  if (carry) {
    // Kept for the next call, in front of its intermediate text.
    unsigned char* kept = new (std::nothrow) unsigned char[carry];
    if (!kept) {
      KS_NLS_REPORT();
      if (middle != local) delete[] middle;
      *written = out;
      *consumed = done;
      return NLS_NO_MEMORY;
    }
    std::memcpy(kept, middle, carry);
    delete[] fIntermediate;
    fIntermediate = kept;
    fIntermediateLength = carry;
  }
  if (middle != local) delete[] middle;
  *written = out;
  *consumed = done;
  return result;
}

// ---------------------------------------------------------------------------
// Enumeration

EncondingConverterList::EncondingConverterList(const char* from, const char* to)
    : fStatus(NLS_SUCCESS) {
  fFrom = EncodingConverter::normalizedEncodingName(from);
  fTo = EncodingConverter::normalizedEncodingName(to);
  fRegistry = EncodingConverter::getEncodingRegistry();
  if (!fRegistry) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  unsigned capacity = fRegistry->EncodingCount();
  fFromNames = new (std::nothrow) const char*[capacity + 1];
  fToNames = new (std::nothrow) const char*[capacity + 1];
  if (!fFromNames || !fToNames) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return;
  }
  fRegistry->ListEncodingConverters(fFrom, fTo, fFromNames, fToNames, capacity, &fCount);
  if (fCount == 0 && fFrom[0] != '*' && fTo[0] != '*') {
    const TEncodingEntry* a = fRegistry->FindEntry(fFrom, kUCS2);
    const TEncodingEntry* b = fRegistry->FindEntry(kUCS2, fTo);
    if (a && b) {
      fFromNames[0] = a->fFrom;
      fToNames[0] = b->fTo;
      fCount = 1;
    }
  }
}

EncondingConverterList::~EncondingConverterList() {
  delete[] fFromNames;
  delete[] fToNames;
}

std::int32_t EncondingConverterList::index(unsigned i, char* from, char* to) {
  if (i >= fCount) {
    if (from) from[0] = '\0';
    if (to) to[0] = '\0';
    fStatus = NLS_PARAM_ERROR;
    return fStatus;
  }
  if (from) std::snprintf(from, 64, "%s", fFromNames[i]);
  if (to) std::snprintf(to, 64, "%s", fToNames[i]);
  fStatus = NLS_SUCCESS;
  return fStatus;
}
