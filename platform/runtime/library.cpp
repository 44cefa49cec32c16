/*
 * Wraps the POSIX loader (dlopen, dlsym, dlclose) behind a heap-allocated record that owns one
 * loader handle. A load creates the record, symbol lookups borrow its handle, and unloading closes
 * the handle and frees the record, after which the pointer must not be used. Failures reported by
 * the loader go through one helper that stores the error code first and then the loader's message
 * as its text.
 */
#include "platform/runtime/library.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

#include "platform/runtime/errors.h"

struct PRLibrary {
  void* handle;
};

namespace {

void LoaderError(PRErrorCode code) {
  const char* message = dlerror();
  PR_SetError(code, 0);
  if (message != nullptr) PR_SetErrorText(static_cast<PRIntn>(std::strlen(message)), message);
}

}  // namespace

PRLibrary* PR_LoadLibrary(const char* name) {
  if (name == nullptr || *name == '\0') {
    PR_SetError(PR_LOAD_LIBRARY_ERROR, 0);
    return nullptr;
  }
  void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    LoaderError(PR_LOAD_LIBRARY_ERROR);
    return nullptr;
  }
  PRLibrary* lib = new (std::nothrow) PRLibrary{handle};
  if (lib == nullptr) {
    dlclose(handle);
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
  }
  return lib;
}

void* PR_FindSymbol(PRLibrary* lib, const char* name) {
  if (name == nullptr) {
    PR_SetError(PR_FIND_SYMBOL_ERROR, 0);
    return nullptr;
  }
  // Clears an older loader message, so that a failure below does not report a stale one.
  dlerror();
  void* sym = dlsym(lib == nullptr ? RTLD_DEFAULT : lib->handle, name);
  if (sym == nullptr) LoaderError(PR_FIND_SYMBOL_ERROR);
  return sym;
}

PRFuncPtr PR_FindFunctionSymbol(PRLibrary* lib, const char* name) {
  return reinterpret_cast<PRFuncPtr>(PR_FindSymbol(lib, name));
}

PRStatus PR_UnloadLibrary(PRLibrary* lib) {
  if (lib == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  int rc = dlclose(lib->handle);
  delete lib;
  if (rc != 0) {
    LoaderError(PR_UNLOAD_LIBRARY_ERROR);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}
