// String-keyed tables over the server core's property lists: the tables of
// the task-access check (servers, task grants and the users of each grant,
// runtime commands).
//
// Keys are copied; values are the caller's. Entries are never removed.
#ifndef ADMSERV_HASHTABLE_H
#define ADMSERV_HASHTABLE_H

#include "platform/servercore/plist.h"

struct HashTable {
  PList_t plist;
};
HashTable* HashTableCreate();
// Replaces the value of an existing key or adds the key: 1, or 0.
int HashTableInsert(HashTable* table, const char* key, void* value);
void* HashTableFind(HashTable* table, const char* key);
void HashTableEnumerate(HashTable* table, void (*fn)(char* key, const void* value, void* arg), void* arg);
// Frees the table, each value through free_value (null: values are not
// pointers to release). Null is accepted.
void HashTableDestroy(HashTable* table, void (*free_value)(void* value));

#endif  // ADMSERV_HASHTABLE_H
