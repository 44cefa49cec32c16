#include "admserv/admserv.h"

// The password change is not part of this build: the command fails.
int change_sie_password(const char*, const char*, void*, Request*) { return 0; }
