// Stops a private slapd and waits until every one of its threads is
// stopped, so that no request sent afterwards can still be answered; reads
// its log once it has caught up after a resume.
#ifndef LDAP_TEST_PAUSE_H
#define LDAP_TEST_PAUSE_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/directory.h"

namespace ks::ldaptest {

inline bool AllThreadsStopped(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return true;
  bool stopped = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'T' && line[paren + 2] != 't') {
      stopped = false;
    }
  }
  closedir(d);
  return stopped;
}

inline void Pause(const ks::testing::Directory& d) {
  d.Pause();
  for (int i = 0; i < 500 && !AllThreadsStopped(d.Pid()); ++i) usleep(2000);
}

// The server's statistics log once it holds `text` (a resumed server logs
// what it received while stopped a moment later), or after five seconds.
inline std::string LogOnceItHolds(const ks::testing::Directory& d, const std::string& text) {
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = d.Log();
    if (log.find(text) != std::string::npos) break;
    usleep(100000);
  }
  return log;
}

}  // namespace ks::ldaptest

#endif  // LDAP_TEST_PAUSE_H
