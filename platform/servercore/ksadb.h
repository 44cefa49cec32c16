// The local user database (users with passwords and registered client
// certificates).
//
// Least form: this server keeps no local user database, so ksadbOpen always
// fails with an error text in the frame ("local user databases are not
// supported"), and the lookups find nothing. Nothing in the administration
// server's own configuration names one.
#ifndef PLATFORM_SERVERCORE_KSADB_H
#define PLATFORM_SERVERCORE_KSADB_H

#include "platform/servercore/acl.h"

// A user of the local database.
struct UserObj_s {
  char* name;
  char* password;   // encoded
  char* real_name;
  int uid;
  int flags;
};

constexpr int KSADB_KIND_USER = 2;
constexpr int KSADB_ERR_CERT_TAKEN = -7;   // the user already has a certificate

int ksadbCertInitialize(int a, int b);
// 0 with *db, or -1 (always here) with the reason in the frame.
int ksadbOpen(KSErr_s* errp, const char* dbname, int flags, void** db);
void ksadbClose(void* db, int flags);
// 0 with *obj (kind 2: a user), or -1.
int ksadbFindByName(KSErr_s* errp, void* db, const char* name, int kind, void** obj);
int ksadbGetUserByCert(KSErr_s* errp, void* db, void* cert, char** user);
int ksadbPutUserByCert(KSErr_s* errp, void* db, void* cert, const char* user);
// Releases a user object (its password zeroed first).
void userFree(UserObj_s* user);

#endif
