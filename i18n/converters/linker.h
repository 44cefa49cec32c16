// The linker: turns a (library, entry point) pair into a factory address,
// from the compiled-in converters or from a converter library loaded from
// the converter directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "i18n/converters/nlsenc.h"
#include "i18n/converters/registry.h"

class TEntryPoint : public TRegistryEntry {
 public:
  TEntryPoint(void* address, const char* symbol);
  const char* FirstKey() const override { return fSymbol.c_str(); }
  void* Address() const { return fAddress; }

 private:
  void* fAddress;
  std::string fSymbol;
};

struct NLS_Library {
  char name[64];
  int refCount;
  NLS_Library* next;
  void* handle;  // the loaded shared object; null for the pseudo-library
  std::vector<std::pair<std::string, void*>> staticEntries;
  TRegistry symbols{7};
};

class TDLLLinker {
 public:
  TDLLLinker(const NLS_StaticConverterEntry* rows, unsigned count, const char* path);
  virtual ~TDLLLinker();
  TDLLLinker(const TDLLLinker&) = delete;
  TDLLLinker& operator=(const TDLLLinker&) = delete;

  NLS_Library* NLS_FindLibrary(const char* name);
  std::int32_t NLS_LoadLibrary(const char* name);
  std::int32_t NLS_UnloadLibrary(const char* name);
  void* NLS_FindSymbolInLibrary(const char* library, const char* symbol);
  void RegisterStaticConverters(const NLS_StaticConverterEntry* list);
  void SetDefaultLibraryPath(const char* path);
  const char* GetDefaultLibraryPath();
  std::int32_t GetStatus() const { return fStatus; }

  // The file a library name is loaded from, or "" when the name is not a
  // plain file name or the converter directory is not absolute.
  std::string LibraryFileName(const char* name) const;

 private:
  std::int32_t Platform_LoadDynamicLibrary(NLS_Library* library);
  void Platform_UnloadDynamicLibrary(NLS_Library* library);
  void* Platform_FindSymbolInLibrary(NLS_Library* library, const char* symbol);
  NLS_Library* FindLocked(const char* name);
  std::int32_t LoadLocked(const char* name);
  std::int32_t UnloadLocked(const char* name);
  void SetStatus(std::int32_t status);

  std::int32_t fStatus;
  std::string fDefaultPath;
  NLS_Library* fFirst = nullptr;
  std::recursive_mutex fLock;
};
