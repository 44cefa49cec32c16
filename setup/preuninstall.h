// admin-preuninstall: run by the installer before it deletes the
// administration server's files.
//
//   admin-preuninstall -f <answer cache>
//
// It removes the server's instance entry, its product entry and every
// ancestor left empty from the configuration directory (setup/removal.h),
// then stops the processes named by "vevad-izav/logs/pid" and
// "vevad-izav/logs/pid_masteragt" below the server root and deletes those
// files (setup/procstop.h).
//
// Standard output carries the program's four messages, exactly:
//   "[Admin] Answer cache not found"
//   "[Admin] LDAP information not found"
//   "[Admin] Ldap authentication failed (<code>:<message>)"
//   "[Admin] Cannot remove Admin server instance (<code>)"
// A process that is not stopped (refused or failed) is reported in one line
// on standard error. The exit status is 0 in every case: installers rely on
// it.
//
// The answer cache's values are converted to UTF-8 for the directory; the
// server root is used as read, since it names a path on this host.
#pragma once

#include <chrono>
#include <cstdio>

namespace ks::setup {

struct PreUninstallOptions {
  // How long a server has to end after SIGTERM before it gets SIGKILL.
  std::chrono::milliseconds grace{10000};
};

// The whole program; argv as main receives it. Messages go to out, the
// stop reports to err. Always returns 0. Uses getopt (and resets it), so
// it is not reentrant.
int PreUninstallMain(int argc, char** argv, std::FILE* out, std::FILE* err,
                     const PreUninstallOptions& options = {});

}  // namespace ks::setup
