// Adds an external security module to a module database, as the server's
// security pages do: add_module DATABASE NAME LIBRARY. Prints the result
// of the addition (0 on success) and exits with 0 when the module is listed
// in the database afterwards.
#include <cstdio>

#include "lib/libadmsslutil/ssl_init.h"
#include "security/lib/pkcs11/modules.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE NAME LIBRARY\n", argv[0]);
    return 2;
  }
  LQ_sslSecmodInit(argv[1]);
  int rc = SECMOD_AddNewModule(argv[2], argv[3], 0, 0);
  std::printf("%d\n", rc);
  // A library that loads but cannot be used still counts once it is listed.
  SECMODModule* m = SECMOD_FindModule(argv[2]);
  if (m) SECMOD_DestroyModule(m);
  // Modules are finalised before their libraries' exit handlers run.
  SECMOD_Shutdown();
  return m ? 0 : 1;
}
