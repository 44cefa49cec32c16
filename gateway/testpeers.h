// Test support: the Python interpreter that has python3-ldap. The first
// "python3" on the path may be a private installation without the
// distribution's modules, so the system interpreter is tried after it.
#ifndef GATEWAY_TESTPEERS_H
#define GATEWAY_TESTPEERS_H

#include <string>

#include "tests/support/directory.h"

namespace ks::gateway::testing {

// The command that runs a Python with the "ldap" and "ldif" modules
// (quoted for the shell), or "" when there is none.
inline std::string PythonLdap() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    int status = -1;
    // From / so that a directory named "ldap" in the working directory
    // cannot stand in for the module.
    ks::testing::RunCommand(std::string("cd / && ") + python + " -c 'import ldap.dn, ldap.filter, ldif' 2>&1",
                            &status);
    if (status == 0) return python;
  }
  return "";
}

}  // namespace ks::gateway::testing

#endif  // GATEWAY_TESTPEERS_H
