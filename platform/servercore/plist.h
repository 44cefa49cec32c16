// Property lists: small tables of named values with fixed indexes, used by
// the access-control engine (subject, resource and authentication lists)
// and by string-keyed tables of the administration functions.
//
// Indexes 1..resvprop are reserved for properties with fixed meanings (the
// engine's lists reserve 44); PListInitProp with index 0 gives a property
// the next free index above them. Names are copied; values are the caller's
// pointers.
#ifndef PLATFORM_SERVERCORE_PLIST_H
#define PLATFORM_SERVERCORE_PLIST_H

#include "platform/servercore/system.h"

struct PListStruct_s;
typedef PListStruct_s* PList_t;

// Errors (negative results).
constexpr int ERRPLINVPI = -1;    // invalid index
constexpr int ERRPLEXIST = -2;    // the index or name is in use
constexpr int ERRPLFULL = -3;     // maxprop reached
constexpr int ERRPLNOMEM = -4;    // out of memory
constexpr int ERRPLUNDEF = -5;    // no such property

// A list in pool (null: the heap) with resvprop reserved indexes and at
// most maxprop properties (0: no limit). flags is unused.
PList_t PListCreate(pool_handle_t* pool, int resvprop, int maxprop, int flags);
// A list without reserved indexes.
PList_t PListNew(pool_handle_t* pool);
void PListDestroy(PList_t plist);
// Defines property pindex (0: the next free index) with a name (copied) and
// a value; returns the index or an error.
int PListInitProp(PList_t plist, int pindex, const char* pname, const void* pvalue, PList_t ptype);
// Sets the value of a defined property; returns the index or an error.
int PListSetValue(PList_t plist, int pindex, const void* pvalue, PList_t ptype);
// Index of the property name (value and type through the out arguments,
// which may be null), or ERRPLUNDEF.
int PListFindValue(PList_t plist, const char* pname, void** pvalue, PList_t* ptype);
// Value of property pindex; its index or an error.
int PListGetValue(PList_t plist, int pindex, void** pvalue, PList_t* ptype);
// Removes property pindex (or, with pindex 0, the one named pname); its
// index or an error.
int PListDeleteProp(PList_t plist, int pindex, const char* pname);
// Calls fn(name, value, arg) for every property in index order.
void PListEnumerate(PList_t plist, void (*fn)(char* name, const void* value, void* arg), void* arg);
// The pool the list lives in (null: the heap).
pool_handle_t* PListGetPool(PList_t plist);

#endif
