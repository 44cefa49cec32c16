// Reads the log of a private slapd paused by a test (Directory::Pause) once
// it has caught up after the resume.
#ifndef LDAP_TEST_PAUSE_H
#define LDAP_TEST_PAUSE_H

#include <unistd.h>

#include <string>

#include "tests/support/directory.h"

namespace ks::ldaptest {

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
