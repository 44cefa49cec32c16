// What tests share that run outside programs (pkcs11-tool, Java) over a
// token module of this build, one process per step. A test that includes
// this defines KS_ASAN_RUNTIME: the sanitizer runtime of the build, or ""
// when the build has none.
#ifndef TESTS_PKCS11_MODULE_PROCESS_H
#define TESTS_PKCS11_MODULE_PROCESS_H

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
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

// The token module at `module` loaded in this process (a child of the
// test) over the databases of `dbdir`: its function list after
// C_Initialize, or null.
inline CK_FUNCTION_LIST_PTR LoadModule(const char* module, const std::string& dbdir) {
  setenv("KS_TOKEN_DBDIR", dbdir.c_str(), 1);
  void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  auto get = lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST_PTR fl = nullptr;
  if (get == nullptr || get(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) return nullptr;
  return fl;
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

// A key database at `path` as a process of an earlier build could leave
// it: logged in with `strayPin`, it went on storing keys after another
// process had changed the PIN to `pin`. Its password is `pin`; the key of
// the PKCS #8 file `strayP8` is stored under `strayPin` as "stray", the key
// of `keptP8` under `pin` as "kept". False when it cannot be made.
inline bool MakeKeyDbWithAStrayKey(const std::string& path, const char* strayPin, const char* pin,
                                   const std::string& strayP8, const std::string& keptP8) {
  if (!MakeKeyDbWithPin(path, strayPin)) return false;
  ks::keydbtest::Handle db(SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE));
  if (!db) return false;
  auto store = [&db](const std::string& p8, const SECItem* pw, const char* nickname) {
    ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(p8);
    if (!key) return false;
    ks::keydbtest::Bytes pub = ks::keydbtest::PublicValue(key.get());
    SECItem pubItem = ks::keydbtest::AsItem(pub);
    return SECKEY_StoreKeyByPublicKey(db.get(), key.get(), &pubItem, const_cast<char*>(nickname),
                                      ks::keydbtest::CopyPassword, const_cast<SECItem*>(pw)) == SEC_SUCCESS;
  };
  ks::keydbtest::Item stray(SECKEY_HashPassword(strayPin, db->global_salt));
  ks::keydbtest::Item current(SECKEY_HashPassword(pin, db->global_salt));
  // The password-check record is written over, as the change of the other
  // process did, but the stray key stays under the PIN before it.
  return stray && current && store(strayP8, stray.get(), "stray") &&
         SECKEY_SetKeyDBPassword(db.get(), current.get()) == SEC_SUCCESS && store(keptP8, current.get(), "kept");
}

}  // namespace ks::tokentest

#endif  // TESTS_PKCS11_MODULE_PROCESS_H
