// Parameter blocks: ordered lists of name/value texts.
//
// Directive parameters and every per-request and per-client variable block
// of the server core are parameter blocks. Insertion appends copies of both
// texts and never replaces an existing entry, so a name may appear more than
// once; lookups return the first entry of a name. A parameter and its texts
// belong to the block (or, once removed, to whoever frees it with
// param_free); its texts are not freed on their own. Every value is wiped
// before its memory is released (freed or replaced), as blocks carry
// credentials.
#ifndef PLATFORM_SERVERCORE_PBLOCK_H
#define PLATFORM_SERVERCORE_PBLOCK_H

#include <memory>
#include <vector>

struct pb_param {
  char* name;
  char* value;
};

struct pblock {
  std::vector<pb_param*> params;  // in insertion order
};

// A new empty block. hint is the expected number of entries (a sizing hint).
pblock* pblock_create(int hint);
// Frees the block and every parameter still in it. Null is accepted.
void pblock_free(pblock* pb);

// Appends copies of name and value; returns the new parameter (null for a
// null name or value).
pb_param* pblock_nvinsert(const char* name, const char* value, pblock* pb);
// Appends name with the decimal text of value.
pb_param* pblock_nninsert(const char* name, int value, pblock* pb);
// Appends an existing parameter; the block takes ownership.
void pblock_pinsert(pb_param* pp, pblock* pb);

// First parameter of that name, or null.
pb_param* pblock_find(const char* name, const pblock* pb);
// Value of the first parameter of that name, or null.
char* pblock_findval(const char* name, const pblock* pb);
// Unlinks the first parameter of that name and returns it (the caller frees
// it with param_free), or null.
pb_param* pblock_remove(const char* name, pblock* pb);
// Replaces the value of the first parameter of that name, or appends one.
pb_param* pblock_replace(const char* name, const char* value, pblock* pb);

// Appends copies of every parameter of src to dst; returns 0.
int pblock_copy(const pblock* src, pblock* dst);
// Number of parameters.
int pblock_count(const pblock* pb);

// Appends "name=value" for every parameter to the environment array env
// (null or built by util_env_create) and returns the grown, null-terminated
// array.
char** pblock_pb2env(const pblock* pb, char** env);

namespace ks::core {
// A block freed (and its values wiped) when the handle goes.
struct PblockFree {
  void operator()(pblock* pb) const { pblock_free(pb); }
};
using PblockPtr = std::unique_ptr<pblock, PblockFree>;
}  // namespace ks::core

// One parameter with copies of both texts.
pb_param* param_create(const char* name, const char* value);
// Frees a parameter and its texts; returns 0 (1 for null).
int param_free(pb_param* pp);

#endif
