// admin-preuninstall: see setup/preuninstall.h.
#include <cstdio>

#include "setup/preuninstall.h"

// Passes the arguments and standard streams on; PreUninstallMain's result becomes the exit status.
int main(int argc, char** argv) { return ks::setup::PreUninstallMain(argc, argv, stdout, stderr); }
