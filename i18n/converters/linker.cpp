// The linker of converter factories: the compiled-in pseudo-library and
// converter libraries loaded from the converter directory.
#include "i18n/converters/linker.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

#include "i18n/converters/internal.h"

using ks::nls::CopyName;
using ks::nls::kStaticLibraryName;

// Finds converter factories by library and symbol name. Libraries sit in a linked list headed by a
// pseudo-library for the compiled-in converters; others are loaded on demand from the converter
// directory and counted by reference. A lookup finds or loads the library, then tries its symbol
// cache before its static entries or dlsym. The public methods that use the list take fLock, and
// the methods ending in Locked expect it held. Loads, final unloads, path changes and recorded
// failures call RegistryChanged, so that results remembered elsewhere expire.
TEntryPoint::TEntryPoint(void* address, const char* symbol) : fAddress(address), fSymbol(symbol) {}

// A constructor cannot return a status, so failure shows in fStatus and leaves the list empty. An
// empty path means that no library can be loaded from disk.
TDLLLinker::TDLLLinker(const NLS_StaticConverterEntry* rows, unsigned count, const char* path)
    : fStatus(NLS_NOT_INITIALIZED), fDefaultPath(path ? path : "") {
  auto* lib = new (std::nothrow) NLS_Library{};
  if (!lib) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return;
  }
  CopyName(lib->name, kStaticLibraryName);
  lib->refCount = 1;
  lib->next = nullptr;
  lib->handle = nullptr;
  lib->staticEntries.reserve(count);
  for (unsigned i = 0; i < count; ++i)
    lib->staticEntries.emplace_back(rows[i].entryPoint, reinterpret_cast<void*>(rows[i].factory));
  fFirst = lib;
  fStatus = NLS_SUCCESS;
}

TDLLLinker::~TDLLLinker() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  while (fFirst) {
    NLS_Library* lib = fFirst;
    int refs = lib->refCount;
    // Drops every reference in turn. The count is copied first because the last unload frees the
    // record.
    for (int i = 0; i < refs && fFirst == lib; ++i) UnloadLocked(lib->name);
    if (fFirst == lib) {  // never happens: the last reference unlinks it
      fFirst = lib->next;
      delete lib;
    }
  }
}

NLS_Library* TDLLLinker::FindLocked(const char* name) {
  for (NLS_Library* l = fFirst; l; l = l->next)
    if (std::strcmp(l->name, name) == 0) return l;
  return nullptr;
}

// Does not load the library or take a reference, so the pointer holds just until the library is
// unloaded.
NLS_Library* TDLLLinker::NLS_FindLibrary(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return FindLocked(name);
}

// Gives "" for a refused name. Directory "/conv" and name "KSJPN" give "/conv/libKSJPN30.so". The
// limit of 63 matches the name field of the record.
std::string TDLLLinker::LibraryFileName(const char* name) const {
  // Only a plain name, resolved in an absolute converter directory: a
  // registry row can never make the process load code from elsewhere.
  if (!name || !*name || std::strlen(name) > 63 || std::strchr(name, '/') ||
      std::strcmp(name, "..") == 0 || fDefaultPath.empty() || fDefaultPath[0] != '/')
    return "";
  std::string path = fDefaultPath;
  if (path.back() != '/') path += '/';
  return path + "lib" + name + "30" + ".so";
}

std::int32_t TDLLLinker::Platform_LoadDynamicLibrary(NLS_Library* library) {
  std::string file = LibraryFileName(library->name);
  if (file.empty()) {
    KS_NLS_REPORT();
    return NLS_LIBRARY_NOT_LOADED;
  }
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later, so
  // equal names in two converter libraries do not clash.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  dlerror();
  if (!handle) {
    KS_NLS_REPORT();
    return NLS_LIBRARY_NOT_LOADED;
  }
  library->handle = handle;
  return NLS_SUCCESS;
}

void TDLLLinker::Platform_UnloadDynamicLibrary(NLS_Library* library) {
  if (library->handle) dlclose(library->handle);
  library->handle = nullptr;
}

// Loading a library already in the list just adds a reference, which needs its own unload. A new
// record is linked in after dlopen has succeeded, so a failed load leaves the list as it was.
std::int32_t TDLLLinker::LoadLocked(const char* name) {
  if (NLS_Library* l = FindLocked(name)) {
    ++l->refCount;
    return NLS_SUCCESS;
  }
  auto* lib = new (std::nothrow) NLS_Library{};
  if (!lib) {
    KS_NLS_REPORT();
    return NLS_NO_MEMORY;
  }
  if (!CopyName(lib->name, name)) {
    KS_NLS_REPORT();
    delete lib;
    return NLS_LIBRARY_NOT_LOADED;
  }
  std::int32_t status = Platform_LoadDynamicLibrary(lib);
  if (status != NLS_SUCCESS) {
    delete lib;
    return status;
  }
  lib->refCount = 1;
  // Right after the pseudo-library, which always heads the list.
  lib->next = fFirst ? fFirst->next : nullptr;
  if (fFirst)
    fFirst->next = lib;
  else
    fFirst = lib;
  ks::nls::RegistryChanged();
  return NLS_SUCCESS;
}

std::int32_t TDLLLinker::NLS_LoadLibrary(const char* name) {
  if (!name) return NLS_PARAM_ERROR;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  SetStatus(LoadLocked(name));
  return fStatus;
}

// With a count of 2, the first call returns success and the library stays; the second one unlinks
// and frees it.
std::int32_t TDLLLinker::UnloadLocked(const char* name) {
  NLS_Library* prev = nullptr;
  NLS_Library* lib = fFirst;
  while (lib && std::strcmp(lib->name, name) != 0) {
    prev = lib;
    lib = lib->next;
  }
  if (!lib) {
    KS_NLS_REPORT();
    return NLS_LIBRARY_NOT_LOADED;
  }
  if (--lib->refCount > 0) return NLS_SUCCESS;
  // Comes before dlclose, so addresses remembered under the old number are already out of date
  // when the code is unmapped.
  ks::nls::RegistryChanged();
  Platform_UnloadDynamicLibrary(lib);
  if (prev)
    prev->next = lib->next;
  else
    fFirst = lib->next;
  delete lib;
  return NLS_SUCCESS;
}

std::int32_t TDLLLinker::NLS_UnloadLibrary(const char* name) {
  if (!name) return NLS_PARAM_ERROR;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return UnloadLocked(name);
}

void* TDLLLinker::Platform_FindSymbolInLibrary(NLS_Library* library, const char* symbol) {
  // More than a shortcut: entries added by RegisterStaticConverters exist in this cache alone, not
  // in staticEntries.
  if (auto* e = static_cast<TEntryPoint*>(library->symbols.lookup(symbol, nullptr))) {
    fStatus = NLS_SUCCESS;
    return e->Address();
  }
  void* address = nullptr;
  // The pseudo-library has no handle and must not reach dlsym, which in glibc takes a null handle
  // as a search of the whole process.
  if (!library->staticEntries.empty() || !library->handle) {
    for (const auto& [name, fn] : library->staticEntries) {
      if (name == symbol) {
        address = fn;
        break;
      }
    }
  } else {
    address = dlsym(library->handle, symbol);
  }
  if (!address) {
    KS_NLS_REPORT();
    SetStatus(NLS_SYMBOL_NOT_FOUND);
    return nullptr;
  }
  auto* entry = new (std::nothrow) TEntryPoint(address, symbol);
  // Without memory for the entry the address is still good; the next lookup just searches again.
  if (entry) library->symbols.addEntry(entry);
  fStatus = NLS_SUCCESS;
  return address;
}

void* TDLLLinker::NLS_FindSymbolInLibrary(const char* library, const char* symbol) {
  if (!library || !symbol) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  NLS_Library* lib = FindLocked(library);
  if (!lib) {
    // This implicit load takes one reference, which stays until an unload or the destructor drops
    // it. Later lookups find the library in the list and add none.
    std::int32_t status = LoadLocked(library);
    if (status != NLS_SUCCESS) {
      KS_NLS_REPORT();
      SetStatus(status);
      return nullptr;
    }
    lib = FindLocked(library);
  }
  return Platform_FindSymbolInLibrary(lib, symbol);
}

// Stops at the first row without an entry point. If memory runs out, the rows before that stay
// registered.
void TDLLLinker::RegisterStaticConverters(const NLS_StaticConverterEntry* list) {
  if (!list) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  NLS_Library* pseudo = FindLocked(kStaticLibraryName);
  if (!pseudo) return;
  for (const NLS_StaticConverterEntry* row = list; row->entryPoint; ++row) {
    auto* entry = new (std::nothrow) TEntryPoint(reinterpret_cast<void*>(row->factory), row->entryPoint);
    if (!entry) {
      KS_NLS_REPORT();
      return;
    }
    pseudo->symbols.addEntry(entry);
  }
}

// Affects later loads; libraries already in the list stay as they are.
void TDLLLinker::SetDefaultLibraryPath(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  fDefaultPath = path ? path : "";
  ks::nls::RegistryChanged();
}

// Callers hold fLock.
void TDLLLinker::SetStatus(std::int32_t status) {
  fStatus = status;
  // A failure stays in the status until a later lookup succeeds: lookups
  // remembered elsewhere must not skip that.
  if (status != NLS_SUCCESS) ks::nls::RegistryChanged();
}

// The result points into the linker's own string and holds until SetDefaultLibraryPath replaces
// it. An empty path is reported and gives null.
const char* TDLLLinker::GetDefaultLibraryPath() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (fDefaultPath.empty()) {
    KS_NLS_REPORT();
    return nullptr;
  }
  return fDefaultPath.c_str();
}
