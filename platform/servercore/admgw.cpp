/*
 * Looks up settings and paths from the environment and escapes text for scripts and shells. Each
 * lookup reads the environment again, and the settings lookup also reads adm.conf anew, so no
 * result is cached between calls. Some results are new strings the caller frees, while the
 * user-database path lives in a buffer of the calling thread.
 */
#include "platform/servercore/admgw.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/adminutil/admconf.h"

int ADM_Init() { return 0; }

char* get_ksadm_var(const char* name, int) {
  if (!name || !*name) return nullptr;
  std::string path;
  // A non-empty ADMSERV_ROOT decides alone: if its file cannot be read, HALCYTE_ROOT is not tried.
  if (const char* d = std::getenv("ADMSERV_ROOT"); d && *d) {
    path = std::string(d) + "/adm.conf";
  } else if (const char* r = std::getenv("HALCYTE_ROOT"); r && *r) {
    path = ks::adminutil::ServerConfigDir(r) + "/adm.conf";
  } else {
    return nullptr;
  }
  // The one reader of adm.conf, so the programs and the server agree on
  // every value (the last line of a name counts).
  ks::adminutil::AdmConf conf;
  if (!conf.ReadFile(path, nullptr)) return nullptr;
  std::optional<std::string> value = conf.Get(name);
  if (!value) return nullptr;
  char* found = strdup(value->c_str());
  ks::adminutil::Wipe(*value);
  return found;
}

const char* get_userdb_dir() {
  const char* root = std::getenv("HALCYTE_ROOT");
  if (!root || !*root) return nullptr;
  thread_local std::string value;
  value = std::string(root) + "/shared/config";
  return value.c_str();
}

char* helpJavaScriptForTopic(const char* topic) {
  if (!topic || !*topic) return nullptr;
  std::string enc;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(topic); *p; ++p) {
    if (std::isalnum(*p) || *p == '-' || *p == '_' || *p == '.') {
      enc += static_cast<char>(*p);
    } else {
      // Room for the percent sign, two hex digits and the terminator: a quote becomes %27.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", *p);
      enc += hex;
    }
  }
  std::string js = "window.open('/manual/help/help?helpdir=admin&token=" + enc +
                   "', 'infowin_help', 'resizable=1,width=500,height=500'); return false;";
  return strdup(js.c_str());
}

void escape_for_shell(const char* src, char* dst) {
  if (!dst) return;
  if (!src) {
    *dst = '\0';
    return;
  }
  char* w = dst;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    // A backslash before a line feed would make the shell drop both, so it goes between quotes.
    // These three bytes are the longest output for one character, hence the factor 3 in the buffer
    // size.
    if (*p == '\n') {
      *w++ = '\'';
      *w++ = '\n';
      *w++ = '\'';
    } else if (std::isalnum(*p) || std::strchr("-_./:@%+=,", *p)) {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '\\';
      *w++ = static_cast<char>(*p);
    }
  }
  *w = '\0';
}
