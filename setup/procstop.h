// Stopping the administration server's processes named by its pid files
// when it is uninstalled.
//
// The server writes its pid files under its unprivileged run-as account,
// while the uninstaller runs as root: a pid file is outside input. A
// process is therefore signalled only when
//   - the file holds exactly one decimal number (an optional line end after
//     it, nothing else) from 2 to the system's pid_max;
//   - the file is a regular file reached below the server root without
//     following a symbolic link;
//   - the process (opened with pidfd_open, so the checks and the signals
//     name the same process) runs as the account that owns the file, real
//     and effective user id both;
//   - it is this installation's server: its executable lies below the
//     server root, or it is a "ks-admin" whose -d value (default ".")
//     resolved against its working directory is
//     "<server root>/vevad-izav/config".
// The process gets SIGTERM (the server's own shutdown flushes its logs and
// removes its pid file), then SIGKILL when it has not ended after the grace
// period. The file is deleted whenever it could be opened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace ks::setup {

// The process id a pid file's text names, or -1 when the text is anything
// but one decimal number from 2 to pidMax with an optional "\n" (or
// "\r\n") after it.
pid_t ParsePidText(std::string_view text, long pidMax);

// /proc/sys/kernel/pid_max, or the largest pid Linux allows when it cannot
// be read.
long SystemPidMax();

enum class StopOutcome {
  kNoFile,    // the pid file could not be opened: nothing done
  kNoProcess, // the file named a process that no longer runs
  kStopped,   // the process ended after SIGTERM
  kKilled,    // the process ended after SIGKILL
  kRefused,   // nothing was signalled (see message)
  kFailed,    // a signal could not be sent, or the process did not end
};

struct StopResult {
  StopOutcome outcome = StopOutcome::kNoFile;
  pid_t pid = -1;       // the process named, -1 when none
  std::string message;  // one line (no line end) for kRefused and kFailed, else empty
};

// Stops the process named by the file relativePath ("vevad-izav/logs/pid")
// below serverRoot and deletes the file, as described above.
StopResult StopServerFromPidFile(const std::string& serverRoot, const std::string& relativePath,
                                 std::chrono::milliseconds grace);

}  // namespace ks::setup
