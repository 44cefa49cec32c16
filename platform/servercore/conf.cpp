/*
 * Keeps the process-wide settings: a block of globals with fixed defaults, and named text values
 * read from kscore.conf on first use. Lookups go through a small memory in each thread, which a
 * generation counter invalidates whenever the shared map changes. The map is guarded by one lock,
 * and replaced values are kept so that pointers handed out stay good. Functions registered for a
 * restart are held in a separate list with its own lock.
 */
#include "platform/servercore/conf.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/base/version.h"
#include "platform/servercore/ereport.h"

conf_global_vars_s conf_globals;
int port = 80;
char* addr = nullptr;
char* pidfn = nullptr;
char* secure_keyfn = nullptr;
char* secure_certfn = nullptr;
int secure_auth = 0;
ProgramGroup* ADM_programGroups = nullptr;

namespace {

// Consulted only for names missing from the map, so a line in the file or conf_setGlobal overrides
// an entry.
const char* const kDefaults[][2] = {
    {"AcceptTimeout", "30"},
    {"RequestHeadTimeout", "30"},
    {"KeepAliveTimeout", "30"},
    {"MaxKeepAliveConnections", "200"},
    {"HeaderBufferSize", "2048"},
    {"LogFlushInterval", "30"},
    {"TerminateTimeout", "3"},
    {"DaemonStats", "on"},
    {"AdminLanguage", "en"},
    {"DefaultLanguage", "en"},
    {"FileCacheEnable", "on"},
    {"FileCacheMaxEntries", "512"},
    {"FileCacheMaxFileSize", "131072"},
    {"FileCacheMaxSize", "16777216"},
};

struct Settings {
  ks::base::Mutex lock;
  // False makes the next lookup or conf_setGlobal read the file from dir.
  bool loaded GUARDED_BY(lock) = false;
  std::string dir GUARDED_BY(lock) = ".";
  // Values are never freed while the process runs: callers keep the
  // pointers conf_findGlobal handed out.
  std::map<std::string, const std::string*> values GUARDED_BY(lock);
  // Holds each string through a pointer, so growth of the vector does not move the text.
  std::vector<std::unique_ptr<std::string>> storage GUARDED_BY(lock);
};

// Never destroyed, so threads still running while the process exits can use it.
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

// Changes with every change of the settings: the answers a thread kept
// (conf_findGlobal) are good while it stays the same.
std::atomic<unsigned long> g_generation{0};

// Called with the settings lock held, so a thread that sees the new number and then takes the lock
// finds the finished change.
void changed() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// A thread's answers of conf_findGlobal, by name. Settings are read on
// every request (time-outs, keep-alive); the lock and the map are only
// visited when the settings changed.
struct Remembered {
  // Differs from the counter's starting value 0, so a thread's first call takes the path that
  // stamps its memory.
  unsigned long generation = ~0UL;
  std::vector<std::pair<std::string, const char*>> answers;
};
// Names beyond the first 64 in a generation are still answered, but through the lock each time.
constexpr size_t kRemembered = 64;

void set(Settings& s, const std::string& name, const std::string& value) REQUIRES(s.lock) {
  s.storage.push_back(std::make_unique<std::string>(value));
  s.values[name] = s.storage.back().get();
}

int load(Settings& s) REQUIRES(s.lock) {
  // Set before the file is opened, so a missing file is not tried again on every lookup.
  s.loaded = true;
  changed();
  std::string path = s.dir + "/kscore.conf";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return 0;
  int rv = 0;
  char line[1024];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f)) {
    ++lineno;
    size_t n = std::strlen(line);
    // fgets stores at most 1023 characters here; a full buffer without a line feed means the line
    // goes on. The rest is skipped below, or its tail would be taken for another setting.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      ereport(DEGREE_CONFIG, "%s line %d: line too long, ignored", path.c_str(), lineno);
      rv = -1;
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    while (n > 0 && std::isspace(static_cast<unsigned char>(line[n - 1]))) line[--n] = '\0';
    char* p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p || *p == '#') continue;
    char* name = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Trailing blanks are already gone, so a name followed only by blanks also ends here. Blanks
    // inside a value are kept: "Name a b" gives "a b".
    if (!*p) {
      ereport(DEGREE_CONFIG, "%s line %d: %s has no value, ignored", path.c_str(), lineno, name);
      rv = -1;
      continue;
    }
    *p++ = '\0';
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    set(s, name, p);
  }
  std::fclose(f);
  return rv;
}

void reset_globals() {
  conf_globals = conf_global_vars_s{};
  conf_globals.port = 80;
  conf_globals.ssl3 = 1;
  conf_globals.ssl2 = 0;
  conf_globals.ssl2_timeout = 100;
  conf_globals.ssl3_timeout = 86400;
  conf_globals.cgi_watch_timeout = 0;
  // Points at a constant, so it must be neither written to nor freed.
  conf_globals.server_id = const_cast<char*>(ks::base::kServerVersion);
  port = 80;
  addr = nullptr;
  pidfn = nullptr;
  secure_keyfn = nullptr;
  secure_certfn = nullptr;
  secure_auth = 0;
}

struct Restart {
  void (*fn)(void*);
  void* data;
};
ks::base::Mutex g_restart_lock;
std::vector<Restart> g_restarts GUARDED_BY(g_restart_lock);

// Sets the defaults during static initialisation, before main runs.
const bool g_initialised = (reset_globals(), true);

}  // namespace

conf_global_vars_s* conf_getglobals() { return &conf_globals; }

void _conf_setdefaults() {
  (void)g_initialised;
  reset_globals();
  Settings& s = settings();
  ks::base::MutexLock g(s.lock);
  s.values.clear();
  s.loaded = false;
  changed();
}

void conf_terminate() {
  Settings& s = settings();
  ks::base::MutexLock g(s.lock);
  // Only the map is emptied; the strings stay in storage for callers that still hold pointers. A
  // later lookup reads the file again.
  s.values.clear();
  s.loaded = false;
  changed();
}

int conf_read_settings(const char* dir) {
  Settings& s = settings();
  ks::base::MutexLock g(s.lock);
  s.dir = dir && *dir ? dir : ".";
  // Values set through conf_setGlobal are forgotten too.
  s.values.clear();
  changed();
  return load(s);
}

const char* conf_findGlobal(const char* name) {
  if (!name) return nullptr;
  thread_local Remembered t;
  // Read before the lookup, so a change in between leaves the answer under an old number. On a
  // first call the stamp is 0 and load moves the counter to 1; the second call clears the memory
  // and looks again, and the third is served from it.
  unsigned long generation = g_generation.load(std::memory_order_acquire);
  if (t.generation == generation) {
    for (const auto& [n, v] : t.answers) {
      if (n == name) return v;
    }
  } else {
    t.answers.clear();
    t.generation = generation;
  }
  // A null answer is remembered as well, so unknown names do not take the lock each time.
  const char* answer = nullptr;
  bool found = false;
  {
    Settings& s = settings();
    ks::base::MutexLock g(s.lock);
    if (!s.loaded) load(s);
    auto it = s.values.find(name);
    if (it != s.values.end()) {
      answer = it->second->c_str();
      found = true;
    }
  }
  if (!found) {
    for (const auto& d : kDefaults) {
      if (std::strcmp(d[0], name) == 0) {
        answer = d[1];
        break;
      }
    }
  }
  // Values are never freed, so the pointer stays good; a change of the
  // settings meanwhile shows in the generation at the next call.
  if (t.answers.size() < kRemembered) t.answers.emplace_back(name, answer);
  return answer;
}

int conf_setGlobal(const char* name, const char* value) {
  if (!name || !value) return -1;
  Settings& s = settings();
  ks::base::MutexLock g(s.lock);
  // Without this, the first lookup would load the file later and could replace the value set here.
  if (!s.loaded) load(s);
  set(s, name, value);
  changed();
  return 0;
}

int conf_getint(const char* name, int dflt) {
  const char* v = conf_findGlobal(name);
  if (!v || !*v) return dflt;
  char* end;
  long n = std::strtol(v, &end, 10);
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Text after the number gives dflt, so "30s" is refused while "30 " is 30. -2147483648 is
  // outside the accepted range too.
  if (*end || n < -2147483647L || n > 2147483647L) return dflt;
  return static_cast<int>(n);
}

void conf_vars2daemon(daemon_s* ds) {
  if (!ds) return;
  *ds = daemon_s{};
  ds->address = conf_globals.address;
  ds->port = conf_globals.port;
  ds->runas = conf_globals.userpw;
  ds->security = conf_globals.security;
  ds->ssl3 = conf_globals.ssl3;
  ds->ssl2 = conf_globals.ssl2;
  ds->single_accept = -1;
  ds->detach = 1;
}

void daemon_atrestart(void (*fn)(void*), void* data) {
  if (!fn) return;
  ks::base::MutexLock g(g_restart_lock);
  g_restarts.push_back({fn, data});
}

void daemon_dorestart() {
  std::vector<Restart> todo;
  {
    ks::base::MutexLock g(g_restart_lock);
    // The functions run without the lock, so they may call daemon_atrestart themselves; what they
    // add waits for the next restart.
    todo.swap(g_restarts);
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) it->fn(it->data);
}
