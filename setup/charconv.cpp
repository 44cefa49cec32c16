/*
 * Converts texts between the host's character set and UTF-8, with a UnicodeString as the middle
 * form. The locale name comes from the query hook, setlocale or the environment, the table turns
 * it into a character-set name, and the converter framework then decodes and re-encodes the text.
 * Null and pure ASCII texts return before any of these steps. Intermediate buffers are zeroed
 * before they are released, because a text may hold a secret. The query hook and the framework's
 * start state are shared by the whole process.
 */
#include "setup/charconv.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "i18n/converters/nlsenc.h"
#include "i18n/unicode/unistring.h"
#include "setup/internal.h"

using ks::setup::AsciiLower;
using ks::setup::DupText;

namespace {

// Host locale names and the converter framework's character-set names.
const char kCharsetTable[] =
    "! Host locale names and the character sets of their texts.\n"
    "! locale: charset\n"
    "C:\tISO_8859-1:1987\n"
    "de:\tISO_8859-1:1987\n"
    "en_US:\tISO_8859-1:1987\n"
    "es:\tISO_8859-1:1987\n"
    "fr:\tISO_8859-1:1987\n"
    "iso_8859_1:\tISO_8859-1:1987\n"
    "it:\tISO_8859-1:1987\n"
    "ja:\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ja_JP.EUC:\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ja_JP.PCK:\tShift_JIS\n"
    "japanese:\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ko:\tEUC-KR\n"
    "sv:\tISO_8859-1:1987\n"
    "zh:\tGB2312\n"
    "zh_TW:\tcns11643_1\n";

const char kDefaultCharset[] = "ISO_8859-1:1987";
const char kUTF8[] = "UTF-8";

LocaleQuery gLocaleQuery = nullptr;

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The table's character set for exactly this name, or an empty view.
std::string_view LookUp(std::string_view locale) {
  std::string_view table = kCharsetTable;
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    if (line.empty() || line[0] == '!') continue;
    // Only the first colon separates name from value, since values such as "ISO_8859-1:1987"
    // contain one themselves.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    if (!EqualIgnoreCase(line.substr(0, colon), locale)) continue;
    std::size_t p = colon + 1;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    // The view points into the static table, so it stays valid after the return, but a newline
    // follows it there, not a NUL: callers must use its length.
    if (p < line.size() && IsAsciiLetter(line[p])) return line.substr(p);
    return {};
  }
  return {};
}

// Is the locale's codeset (after ".", before any "@") UTF-8?
bool HasUTF8Codeset(std::string_view locale) {
  std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  // Without an "@", find gives npos and substr keeps the whole rest; "de_DE.Utf8@euro" leaves
  // "Utf8".
  codeset = codeset.substr(0, codeset.find('@'));
  return EqualIgnoreCase(codeset, "UTF-8") || EqualIgnoreCase(codeset, "utf8");
}

std::atomic<bool> gFrameworkStarted{false};

// The framework, started once per process; false when it could not start.
bool StartFramework() {
  static std::once_flag once;
  static bool started = false;
  // The outcome of the single attempt is kept: after a failure every later call returns false
  // without trying again. The && chain stops at the first step that fails, so no converter set is
  // registered unless initialization succeeded.
  std::call_once(once, [] {
    gFrameworkStarted = true;
    started = NLS_EncInitialize(nullptr, nullptr) == NLS_SUCCESS &&
              NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_) == NLS_SUCCESS &&
              NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_) == NLS_SUCCESS &&
              NLS_RegisterStaticLibrary(_STATICLINK_KSSB_) == NLS_SUCCESS;
  });
  return started;
}


// Releases a UnicodeString's units after zeroing them.
void WipeUnicode(UnicodeString& s) {
  // Read before orphanStorage hands the buffer over. The whole capacity is wiped, not just the
  // current length, and it counts 16-bit units, hence the multiplication below.
  const int capacity = s.capacity();
  unsigned short* units = s.orphanStorage();
  if (units != nullptr) {
    ks::setup::Wipe(units, static_cast<std::size_t>(capacity) * sizeof(unsigned short));
    delete[] units;
  }
}

// A malloc'ed copy of a converter result, which is wiped and deleted.
char* TakeResult(char* bytes) {
  if (bytes == nullptr) return nullptr;
  char* copy = nullptr;
  // An exception from DupText is swallowed so that the wipe and delete below still run; the caller
  // then gets null.
  try {
    copy = DupText(bytes);
  } catch (...) {
  }
  ks::setup::Wipe(bytes, std::strlen(bytes));
  delete[] bytes;
  return copy;
}

char* Convert(const char* text, const char* from, const char* to) {
  if (!StartFramework()) return nullptr;
  int status = 0;
  UnicodeString unicode(text, from, status);
  char* result = nullptr;
  if (status == 0 && !unicode.isBogus()) {
    char* bytes = unicode.toCString(to, status);
    if (status == 0) {
      result = TakeResult(bytes);
    } else if (bytes != nullptr) {
      // Even a failed conversion may hand back a buffer, which can hold part of the text.
      ks::setup::Wipe(bytes, std::strlen(bytes));
      delete[] bytes;
    }
  }
  WipeUnicode(unicode);
  return result;
}

// The locale name the environment gives for character classification, as
// the C library reads it: the first non-empty of LC_ALL, LC_CTYPE, LANG.
const char* EnvironmentLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

char* HostCharset() {
  char* locale = GetNormalizedLocaleName();
  char* charset = GetCharsetFromLocale(locale);
  std::free(locale);
  return charset;
}

}  // namespace

char* GetNormalizedLocaleName() {
  std::string name;
  if (gLocaleQuery != nullptr) {
    const char* answer = gLocaleQuery();
    if (answer != nullptr) name = answer;
  } else {
    // Ask for the environment's locale, then put the process's back.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    // Copied into a string because a later setlocale call may overwrite the storage the returned
    // pointer refers to. For the same reason the answer is copied into name before the old locale
    // is put back.
    std::string saved = current != nullptr ? current : "C";
    const char* answer = std::setlocale(LC_CTYPE, "");
    if (answer != nullptr) {
      name = answer;
    } else if (const char* named = EnvironmentLocaleName()) {
      // A locale that was never generated on this host: its name still
      // tells the character set of the texts (en_US.UTF-8 on a machine
      // without that locale).
      name = named;
    }
    std::setlocale(LC_CTYPE, saved.c_str());
  }
  return DupText(name.empty() ? "C" : name.c_str());
}

char* GetCharsetFromLocale(const char* locale) {
  std::string_view name = locale != nullptr ? locale : "";
  // Must come before the table search: "ja_JP.UTF-8" would otherwise be cut to "ja" and come out
  // as the Japanese EUC set.
  if (HasUTF8Codeset(name)) return DupText(kUTF8);
  // Runs at most twice, as the cut at the first "_" leaves no underscore. "de_CH" misses, becomes
  // "de" and is found; "pt_BR" becomes "pt", misses again and gets the default. A null locale
  // counts as an empty name, which matches no row and also ends at the default.
  while (true) {
    std::string_view charset = LookUp(name);
    if (!charset.empty()) return DupText(charset.data(), charset.size());
    std::size_t underscore = name.find('_');
    if (underscore == std::string_view::npos) return DupText(kDefaultCharset);
    name = name.substr(0, underscore);
  }
}

char* localToUTF8(const char* text) {
  if (text == nullptr) return nullptr;
  if (isAsciiBuffer(text)) return DupText(text);
  char* charset = HostCharset();
  // In a UTF-8 locale both names are "UTF-8", yet the text still goes through the converter, so
  // malformed bytes give null instead of being copied through.
  char* result = Convert(text, charset, kUTF8);
  std::free(charset);
  return result;
}

char* UTF8ToLocal(const char* text) {
  if (text == nullptr) return nullptr;
  if (isAsciiBuffer(text)) return DupText(text);
  char* charset = HostCharset();
  char* result = Convert(text, kUTF8, charset);
  std::free(charset);
  return result;
}

int isAsciiBuffer(const char* text) {
  if (text == nullptr) return 1;
  // Read as unsigned because plain char may be signed, and bytes from 0x80 up would then compare
  // as negative.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x80) return 0;
  }
  return 1;
}

void SetLocaleQuery(LocaleQuery query) { gLocaleQuery = query; }

bool ConverterFrameworkStarted() { return gFrameworkStarted; }
