// The table of named server functions and the object set.
#ifndef PLATFORM_SERVERCORE_FUNC_H
#define PLATFORM_SERVERCORE_FUNC_H

#include "platform/servercore/records.h"

// One row of a function table: {name, function, 0, 0}; a null name ends
// the table.
struct FuncStruct {
  const char* name;
  FuncPtr func;
  void* reserved;
  int flags;
};

// Registers every row of the table (a later registration of a name
// replaces the earlier one); returns 0.
int func_init(const FuncStruct* table);
// The function registered under name, or null.
FuncPtr func_find(const char* name);
// Runs the function named by the block's "fn" with the block, session and
// request. An unknown or missing name is logged and gives -1. When rq is
// given the cacheability rule applies: directive_is_cacheable is cleared
// before the call, and request_is_cacheable is cleared when the function
// did not mark it.
int func_exec(pblock* pb, Session* sn, Request* rq);

// Stage number of "AuthTrans", "NameTrans", "PathCheck", "ObjectType",
// "Service", "AddLog" or "Error"; -1 for any other name.
int directive_name2num(const char* stage);

httpd_objset* objset_create();
// Adds an object with the given name block (the set takes the block) and
// returns it.
httpd_object* objset_new_object(pblock* name, httpd_objset* os);
// Appends a directive to one stage of an object; the object takes both
// blocks. 0, or -1 for an unknown stage.
int object_add_directive(int stage, pblock* param, pblock* client, httpd_object* obj);
// The object whose "name" is name (the second argument is unused), or null.
httpd_object* objset_findbyname(const char* name, httpd_objset* ign, httpd_objset* os);
// Frees the set, its objects and their blocks.
void objset_free(httpd_objset* os);

namespace ks::core {
// Runs one function with the cacheability rule (func_exec without the name
// lookup).
int run_function(FuncPtr fn, pblock* pb, Session* sn, Request* rq);
}  // namespace ks::core

#endif
