// admin-preuninstall with a short grace period for tests:
//   preuninstall_driver <grace in ms> [-f <answer cache>]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "setup/preuninstall.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ks::setup::PreUninstallOptions options;
  options.grace = std::chrono::milliseconds(std::atol(argv[1]));
  argv[1] = argv[0];
  return ks::setup::PreUninstallMain(argc - 1, argv + 1, stdout, stderr, options);
}
