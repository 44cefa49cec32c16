#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "admserv/admserv.h"

// SSL for the connections to the configuration directory. There is no SSL
// engine in this build: without SSL there is nothing to do; with it the
// start-up fails, so that the directory is never reached in the clear.
int ADMSSL_Init(AdmldapInfo* info, const char*) {
  if (!info) return -1;
  if (admldapGetSecurity(info)) return -1;
  char* url = nullptr;
  char* binddn = nullptr;
  char* bindpw = nullptr;
  char* base = nullptr;
  int err = 0;
  int rv = 0;
  if (admldapGetLocalUserDirectory(info, &url, &binddn, &bindpw, &base, &err) == ADMLDAP_OK && url &&
      strncasecmp(url, "ldaps://", 8) == 0) {
    rv = -1;
  }
  if (bindpw) {
    std::memset(bindpw, 0, std::strlen(bindpw));
    std::free(bindpw);
  }
  std::free(url);
  std::free(binddn);
  std::free(base);
  return rv;
}
