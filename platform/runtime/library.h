// Shared libraries loaded at run time (PKCS #11 modules, converter
// libraries).
#pragma once

#include "platform/runtime/types.h"

struct PRLibrary;
using PRFuncPtr = void (*)();

// Loads a library by path or by the name the dynamic loader searches for.
// Null with PR_LOAD_LIBRARY_ERROR (and the loader's message as the error
// text) on failure.
PRLibrary* PR_LoadLibrary(const char* name);
// Null with PR_FIND_SYMBOL_ERROR when absent. A null library searches the
// program and every library already loaded.
void* PR_FindSymbol(PRLibrary* lib, const char* name);
PRFuncPtr PR_FindFunctionSymbol(PRLibrary* lib, const char* name);
PRStatus PR_UnloadLibrary(PRLibrary* lib);
