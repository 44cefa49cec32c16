/*
 * Looks up program texts in per-language property files. res_getstring turns the language list
 * into file suffixes, best first, and asks each file in turn, ending with the default one. Files
 * are read and parsed on first use and then kept in the bundle, under its mutex, so later changes
 * on disk are not seen by an open bundle.
 */
#include "platform/adminutil/resource.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/adminutil/admldap_internal.h"
#include "platform/base/ascii.h"

// mu guards files, which lookups fill as they go; dir and name do not change after
// res_init_resource.
struct AdmResource {
  std::string dir, name;
  std::mutex mu;
  // Files by suffix ("" for the default file); a file that cannot be read
  // is remembered as empty.
  std::map<std::string, std::map<std::string, std::string>> files;
};

namespace ks::adminutil {

namespace {

// 1,048,576 bytes; a larger file is treated like one that cannot be read.
constexpr std::size_t kMaxBundleFile = 1 << 20;

// Handles code points up to 0xFFFF, which is all that four hex digits can give. 0xE9 takes the
// two-byte form C3 A9, and 0x20AC the three-byte form E2 82 AC.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'u') {
      unsigned cp = 0;
      std::size_t n = 0;
      while (n < 4 && i + 1 < v.size() && ks::base::HexDigitValue(v[i + 1]) >= 0) cp = cp * 16 + static_cast<unsigned>(ks::base::HexDigitValue(v[++i])), ++n;
      if (n == 0 || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;  // nothing usable; a NUL would cut the text
      AppendUtf8(out, cp);
    } else {
      // Any other escaped character stands for itself, which is how a doubled backslash becomes
      // one.
      out += c;
    }
  }
  return out;
}

// The carriage return counts as blank so that files with "\r\n" line ends parse like the others.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A bundle or language name that is safe in a file name.
bool SafeName(std::string_view s) {
  // Dots and slashes are not in the set below, so a name that passes cannot lead out of the
  // bundle's directory.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Checked after each block, so at most one buffer beyond the limit is held before the read is
    // given up.
    if (text.size() > kMaxBundleFile) {
      std::fclose(f);
      return std::nullopt;
    }
  }
  // The error state has to be read before fclose, which ends the stream. A read that broke off
  // must not pass for a complete file.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return std::nullopt;
  return text;
}

// The caller must hold the bundle's mutex, since a miss inserts into files. The reference stays
// valid while other suffixes are added, because std::map does not move its elements.
const std::map<std::string, std::string>& File(AdmResource* b, const std::string& suffix) {
  auto it = b->files.find(suffix);
  if (it != b->files.end()) return it->second;
  std::string path = b->dir + "/" + b->name + (suffix.empty() ? "" : "_" + suffix) + ".properties";
  auto text = ReadSmallFile(path);
  // A failed read is stored as an empty map, so a missing language costs one attempt to open it
  // and not one per lookup.
  return b->files[suffix] = text ? ParseProperties(*text) : std::map<std::string, std::string>{};
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Trimming the whole line also removes blanks at the end of the value.
    line = TrimView(line);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    // The first '=' separates; later ones belong to the value, so "a=b=c" gives "b=c" for "a".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimView(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Unescaping comes after the blanks are removed, so a value that starts with \t keeps its tab.
    // A key given twice keeps its last value.
    out[std::string(key)] = Unescape(value);
  }
  return out;
}

std::vector<std::string> AcceptedLanguages(std::string_view accept) {
  struct Choice {
    std::string tag;
    double q;
    std::size_t order;
  };
  std::vector<Choice> choices;
  std::size_t pos = 0, order = 0;
  // order grows only with accepted tags, so the list stops at 32 of them. After the last item pos
  // is size() + 1, which ends the loop; an empty text gets one pass with an empty tag, which is
  // dropped.
  while (pos <= accept.size() && order < 32) {
    std::size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view item = accept.substr(pos, comma - pos);
    pos = comma + 1;
    std::size_t semi = item.find(';');
    std::string_view tag = TrimView(item.substr(0, semi));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view param = TrimView(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // Five characters are enough for a weight such as "0.125".
        std::string num(param.substr(2, 5));
        char* end = nullptr;
        q = std::strtod(num.c_str(), &end);
        if (end == num.c_str() || q < 0) q = 0;
      }
    }
    if (q <= 0 || tag == "*" || !SafeName(tag)) continue;
    // "fr-ca" -> "fr_CA": language in lower case, region in upper case.
    std::string norm;
    // Stays set after the first separator, so "zh-Hans-CN" becomes "zh_HANS_CN", and the file name
    // must use that spelling.
    bool region = false;
    for (char c : tag) {
      if (c == '-' || c == '_') {
        norm += '_';
        region = true;
      } else {
        norm += region ? Upper(c) : ks::base::ToLowerAscii(c);
      }
    }
    choices.push_back({norm, q, order++});
  }
  // The sort is stable so that languages of equal weight keep the order of the request.
  std::stable_sort(choices.begin(), choices.end(),
                   [](const Choice& a, const Choice& b) { return a.q > b.q; });
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    // The first mention of a suffix counts: in "fr-CA, fr;q=0.8" the fallback has already added
    // "fr", and the second one is ignored.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const Choice& c : choices) {
    add(c.tag);
    // A regional tag falls back to its language before the next choice.
    std::size_t us = c.tag.find('_');
    if (us != std::string::npos) add(c.tag.substr(0, us));
  }
  return out;
}

}  // namespace ks::adminutil

// Opens no file, so a bundle without files still gets a handle and then gives no texts. Only the
// bundle name is checked; dir is used as the program gives it.
AdmResource* res_init_resource(const char* dir, const char* bundle) {
  if (!bundle || !ks::adminutil::SafeName(bundle)) return nullptr;
  auto* b = new AdmResource;
  b->dir = dir && *dir ? dir : ".";
  b->name = bundle;
  return b;
}

char* res_getstring(AdmResource* bundle, const char* key, const char* lang) {
  if (!bundle || !key) return nullptr;
  std::vector<std::string> suffixes;
  if (lang) suffixes = ks::adminutil::AcceptedLanguages(lang);
  // The empty suffix names the default file and must come last, or it would win over the
  // languages.
  suffixes.push_back("");
  std::lock_guard<std::mutex> lock(bundle->mu);
  for (const std::string& s : suffixes) {
    const auto& file = ks::adminutil::File(bundle, s);
    auto it = file.find(key);
    // A key with an empty value counts as found and ends the search. The copy is made while the
    // lock is held.
    if (it != file.end()) return ks::adminutil::CopyText(it->second);
  }
  return nullptr;
}

// Must not run while another thread is still in res_getstring with this bundle.
void res_destroy_resource(AdmResource* bundle) { delete bundle; }
