#include "platform/servercore/ksadb.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

int ksadbCertInitialize(int, int) { return 0; }

int ksadbOpen(KSErr_s* errp, const char* dbname, int, void** db) {
  if (db) *db = nullptr;
  kserr_add(errp, "cannot open user database %s: local user databases are not supported",
            dbname ? dbname : "(none)");
  return -1;
}

void ksadbClose(void*, int) {}

int ksadbFindByName(KSErr_s* errp, void*, const char* name, int, void** obj) {
  if (obj) *obj = nullptr;
  kserr_add(errp, "no local user database to look %s up in", name ? name : "(none)");
  return -1;
}

int ksadbGetUserByCert(KSErr_s* errp, void*, void*, char** user) {
  if (user) *user = nullptr;
  kserr_add(errp, "no local user database to map a certificate");
  return -1;
}

int ksadbPutUserByCert(KSErr_s* errp, void*, void*, const char* user) {
  kserr_add(errp, "no local user database to register a certificate for %s", user ? user : "(none)");
  return -1;
}

void userFree(UserObj_s* user) {
  if (!user) return;
  if (user->password) explicit_bzero(user->password, std::strlen(user->password));
  std::free(user->name);
  std::free(user->password);
  std::free(user->real_name);
  std::free(user);
}
