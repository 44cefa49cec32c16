/*
 * Compiles the build's default administrator id and password into the two arrays that the header
 * declares as extern.
 */
#include "setup/setupdefs.h"

// Set by the build configuration (setup/CMakeLists.txt).
#ifndef KS_SETUP_DEFAULT_ADMINUSER
#error "KS_SETUP_DEFAULT_ADMINUSER is set by the build"
#endif
#ifndef KS_SETUP_DEFAULT_ADMINPWD
#error "KS_SETUP_DEFAULT_ADMINPWD is set by the build"
#endif

const char DEFAULT_ADMINUSER[] = KS_SETUP_DEFAULT_ADMINUSER;
const char DEFAULT_ADMINPWD[] = KS_SETUP_DEFAULT_ADMINPWD;
