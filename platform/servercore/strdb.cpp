/*
 * Looks up numbered texts in per-language files, and picks the current language and
 * language-specific files. A text request turns the language list into candidates and asks the
 * table of each in turn under the database lock, reading a table from disk when it is first
 * needed. Callers use the returned pointers after the lock is dropped, so loaded tables and
 * generated texts are neither changed nor freed. XP_InitStringDatabase has to run first: until
 * then no directory is set and lookups give the bracketed texts. The language settings are
 * thread-local and take no lock.
 */
#include "platform/servercore/strdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/system.h"

namespace {

using Table = std::unordered_map<int, std::string>;

struct Database {
  ks::base::Mutex lock;
  std::string dir GUARDED_BY(lock);
  // (libkey, language) -> table; a missing file is cached as an empty table.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Table>> tables GUARDED_BY(lock);
  // Fixed fall-back texts, kept so that their storage stays valid.
  std::map<std::pair<std::string, int>, std::unique_ptr<std::string>> fixed GUARDED_BY(lock);
  // Tables of an earlier database, kept alive for texts already handed out.
  std::vector<std::unique_ptr<Table>> retired GUARDED_BY(lock);
};

Database& db() {
  static Database* d = new Database;  // never destroyed: texts outlive exit handlers
  return *d;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key becomes part of a file name; without '/' and '.' it stays a plain name in the database
// directory.
bool valid_key(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string decode(const char* p, const char* end) {
  std::string out;
  for (; p < end; ++p) {
    if (*p == '\\' && p + 1 < end) {
      char n = p[1];
      if (n == 'n' || n == 't' || n == '\\') {
        out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
        ++p;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// A file that cannot be opened gives an empty table, not null, so lookup caches the miss and does
// not try the disk again. When a number occurs twice, the later line wins.
std::unique_ptr<Table> load(const std::string& path) {
  auto t = std::make_unique<Table>();
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return t;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, f)) > 0) {
    const char* s = line;
    const char* end = line + n;
    while (end > s && (end[-1] == '\n' || end[-1] == '\r')) --end;
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    if (s == end || *s == '#') continue;
    // The first '=' splits the line, so the text may hold more of them; blanks after it belong to
    // the text.
    const char* eq = static_cast<const char*>(std::memchr(s, '=', static_cast<size_t>(end - s)));
    if (!eq) continue;
    char* num_end = nullptr;
    long num = std::strtol(s, &num_end, 10);
    while (num_end < eq && (*num_end == ' ' || *num_end == '\t')) ++num_end;
    // The number must run up to the '=' apart from blanks: "12 =x" is taken, "12a=x" is dropped.
    // The upper bound also catches values that strtol clamped on overflow.
    if (num_end != eq || num < 0 || num > 1000000) continue;
    (*t)[static_cast<int>(num)] = decode(eq + 1, end);
  }
  std::free(line);
  std::fclose(f);
  return t;
}

// Looks one (libkey, language) up under the database lock.
const std::string* lookup(Database& d, const std::string& libkey, const std::string& lang, int n)
    REQUIRES(d.lock) {
  auto key = std::make_pair(libkey, lang);
  auto it = d.tables.find(key);
  if (it == d.tables.end()) {
    std::string path = d.dir + "/" + libkey + "_" + lang + ".txt";
    // Reading happens under the lock, so threads asking for the same table load it once. A later
    // edit of the file goes unseen until XP_InitStringDatabase empties the map.
    it = d.tables.emplace(key, load(path)).first;
  }
  auto hit = it->second->find(n);
  return hit == it->second->end() ? nullptr : &hit->second;
}

// Indexed by the LANG_ constants. The separate flag lets an empty language count as set.
struct ThreadLanguages {
  std::string value[3];
  bool set[3] = {false, false, false};
};
thread_local ThreadLanguages t_lang;

// An empty variable counts as unset. The result may point into the environment, so a later setenv
// of that name can invalidate it.
const char* env_or(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

}  // namespace

namespace ks::core {

std::vector<std::string> language_candidates(const char* accept_language) {
  struct Item {
    std::string tag;
    double q;
    size_t order;
  };
  std::vector<Item> items;
  if (accept_language) {
    const char* p = accept_language;
    size_t order = 0;
    while (*p) {
      const char* start = p;
      while (*p && *p != ',') ++p;
      std::string part(start, p);
      if (*p == ',') ++p;
      std::string tag = part.substr(0, part.find(';'));
      double q = 1.0;
      size_t qpos = part.find(";q=");
      if (qpos == std::string::npos) qpos = part.find("; q=");
      // The search for '=' starts at the match, so it serves both spellings. A value strtod cannot
      // read gives 0, which drops the tag below.
      if (qpos != std::string::npos) q = std::strtod(part.c_str() + part.find('=', qpos) + 1, nullptr);
      auto trim = [](std::string& s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        size_t b = 0;
        while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        s.erase(0, b);
      };
      trim(tag);
      bool ok = !tag.empty() && tag.size() <= 16 && q > 0;
      for (char& c : tag) {
        if (c == '_') c = '-';
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') ok = false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (ok) items.push_back({tag, q, order++});
    }
  }
  // Stability keeps tags of equal weight in the order they were listed.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.q > b.q; });
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const Item& i : items) {
    add(i.tag);
    size_t dash = i.tag.find('-');
    // The primary tag comes directly after its regional form, ahead of less preferred languages:
    // "en-US, fr" gives en-us, en, fr.
    if (dash != std::string::npos) add(i.tag.substr(0, dash));
  }
  return out;
}

}  // namespace ks::core

int XP_InitStringDatabase(const char* dir, const char* dbname) {
  Database& d = db();
  ks::base::MutexLock g(d.lock);
  std::string base = dir ? dir : ".";
  std::string name = dbname ? dbname : "";
  // A name with a slash is dropped, which leaves the base directory itself as the first choice.
  if (name.find('/') != std::string::npos) name.clear();
  std::string first = base + "/" + name;
  std::string second = base + "/property/" + name;
  int result = 0;
  if (is_dir(first)) {
    d.dir = first;
  } else if (is_dir(second)) {
    d.dir = second;
  } else {
    d.dir = first;
    result = -1;
  }
  for (auto& [key, table] : d.tables) d.retired.push_back(std::move(table));
  d.tables.clear();
  return result;
}

const char* XP_GetStringFromDatabase(const char* libkey, const char* lang, int n) {
  Database& d = db();
  std::string key = libkey ? libkey : "";
  ks::base::MutexLock g(d.lock);
  if (valid_key(key) && !d.dir.empty()) {
    std::vector<std::string> langs;
    if (key != "httpdaemon") langs = ks::core::language_candidates(lang);
    // English goes last unless the list names it already, in which case it keeps its place there.
    if (std::find(langs.begin(), langs.end(), "en") == langs.end()) langs.push_back("en");
    for (const std::string& l : langs) {
      if (const std::string* s = lookup(d, key, l, n)) return s->c_str();
    }
  }
  auto fk = std::make_pair(key, n);
  auto it = d.fixed.find(fk);
  if (it == d.fixed.end()) {
    // Made once per key and number and then reused, so repeating the same miss costs no further
    // memory.
    std::string text = "[" + key + " " + std::to_string(n) + "]";
    it = d.fixed.emplace(fk, std::make_unique<std::string>(text)).first;
  }
  return it->second->c_str();
}

const char* GetDefaultLanguage() {
  if (t_lang.set[LANG_DEFAULT]) return t_lang.value[LANG_DEFAULT].c_str();
  return env_or("DefaultLanguage", "en");
}

const char* GetAdminLanguage() {
  if (t_lang.set[LANG_ADMIN]) return t_lang.value[LANG_ADMIN].c_str();
  return env_or("AdminLanguage", GetDefaultLanguage());
}

const char* GetClientLanguage() {
  if (t_lang.set[LANG_CLIENT]) return t_lang.value[LANG_CLIENT].c_str();
  return env_or("ClientLanguage", GetDefaultLanguage());
}

void SetLanguage(int type, const char* lang) {
  if (type < 0 || type > 2) return;
  t_lang.set[type] = lang != nullptr;
  t_lang.value[type] = lang ? lang : "";
}

int GetFileForLanguage(const char* pattern, const char* lang, char* out) {
  static const char kMark[] = "$$LANGDIR";
  if (!pattern || !out) return -1;
  const char* at = std::strstr(pattern, kMark);
  if (!at) return -1;
  std::string before(pattern, at), after(at + sizeof kMark - 1);
  for (const std::string& l : ks::core::language_candidates(lang)) {
    // The result must fit where "$$LANGDIR" stood.
    if (l.size() > sizeof kMark - 1) continue;
    std::string path = before + l + after;
    struct stat st;
    // Any kind of file will do here, also a directory; lang_acceptlang_file insists on a regular
    // one.
    if (::stat(path.c_str(), &st) == 0) {
      std::memcpy(out, path.c_str(), path.size() + 1);
      return 0;
    }
  }
  return -1;
}

// Unlike the text lookup, this adds no "en" of its own and tries just the client list. The result
// comes from system_strdup and belongs to the caller.
char* lang_acceptlang_file(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash ? std::string(path, slash) : std::string(".");
  std::string name = slash ? std::string(slash + 1) : std::string(path);
  if (name.empty()) return nullptr;
  for (const std::string& l : ks::core::language_candidates(GetClientLanguage())) {
    std::string variant = dir + "/" + l + "/" + name;
    struct stat st;
    if (::stat(variant.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return system_strdup(variant.c_str());
  }
  return nullptr;
}
