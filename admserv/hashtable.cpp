// String-keyed tables over the server core's property lists (see
// hashtable.h).
#include "admserv/hashtable.h"

#include <vector>

// Keeps each table as a property list behind a small heap-allocated handle, which HashTableDestroy
// must release. Insertion looks the key up first, so a repeated key takes a new value instead of a
// second entry.
HashTable* HashTableCreate() {
  PList_t pl = PListNew(nullptr);
  if (!pl) return nullptr;
  return new HashTable{pl};
}

int HashTableInsert(HashTable* t, const char* key, void* value) {
  if (!t || !key) return 0;
  int idx = PListFindValue(t->plist, key, nullptr, nullptr);
  // The former value is not released here; its owner must do that.
  if (idx >= 0) return PListSetValue(t->plist, idx, value, nullptr) >= 0 ? 1 : 0;
  return PListInitProp(t->plist, 0, key, value, nullptr) >= 0 ? 1 : 0;
}

void* HashTableFind(HashTable* t, const char* key) {
  void* v = nullptr;
  // Null means a missing key or a stored null.
  if (!t || !key || PListFindValue(t->plist, key, &v, nullptr) < 0) return nullptr;
  return v;
}

void HashTableEnumerate(HashTable* t, void (*fn)(char* key, const void* value, void* arg), void* arg) {
  if (t) PListEnumerate(t->plist, fn, arg);
}

void HashTableDestroy(HashTable* t, void (*free_value)(void* value)) {
  if (!t) return;
  if (free_value) {
    // Values are collected first, so free_value never runs during the enumeration.
    std::vector<void*> values;
    PListEnumerate(
        t->plist,
        [](char*, const void* value, void* arg) {
          if (value) static_cast<std::vector<void*>*>(arg)->push_back(const_cast<void*>(value));
        },
        &values);
    for (void* v : values) free_value(v);
  }
  PListDestroy(t->plist);
  delete t;
}
