// What tests share that run outside programs (pkcs11-tool, Java) over a
// token module of this build, one process per step. A test that includes
// this defines KS_ASAN_RUNTIME: the sanitizer runtime of the build, or ""
// when the build has none.
#ifndef TESTS_PKCS11_MODULE_PROCESS_H
#define TESTS_PKCS11_MODULE_PROCESS_H

#include <cstring>
#include <string>

#include "security/lib/key/key_database_test_util.h"
#include "tests/support/directory.h"

namespace ks::tokentest {

// The environment, as "NAME=value ..." for the shell, under which an outside
// program loads the module: its database directory and, in a sanitizer
// build, the sanitizer runtime preloaded (the program is not built with it)
// with these options.
inline std::string ModuleEnv(const std::string& dbdir, const std::string& asan_options = "detect_leaks=0") {
  std::string env = "KS_TOKEN_DBDIR=" + ks::testing::ShellQuote(dbdir);
  if (std::strlen(KS_ASAN_RUNTIME) != 0) {
    env += " LD_PRELOAD=" + ks::testing::ShellQuote(KS_ASAN_RUNTIME) + " ASAN_OPTIONS=" + asan_options;
  }
  return env;
}

// pkcs11-tool's path, or "" when it is not installed.
inline std::string Pkcs11Tool() {
  const std::string path = ks::testing::RunCommand("command -v pkcs11-tool 2>/dev/null");
  return path.substr(0, path.find('\n'));
}

// A new key database at `path` with the user's PIN set, as the module's key
// slot logs in with it; false when it cannot be made.
inline bool MakeKeyDbWithPin(const std::string& path, const char* pin) {
  ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE));
  if (!db) return false;
  ks::keydbtest::Item pw(SECKEY_HashPassword(pin, db->global_salt));
  return pw && SECKEY_SetKeyDBPassword(db.get(), pw.get()) == SEC_SUCCESS;
}

}  // namespace ks::tokentest

#endif  // TESTS_PKCS11_MODULE_PROCESS_H
