// Programs that end with the server, however it ends.
//
// A program the server starts runs under a keeper: a small program of this
// system (ks-cgi-keeper, keeper_main.cpp) that child_spawn starts in place
// of the program, freshly exec'd (never a copy of the server), and that
// starts the program itself and waits for it. The server makes one "life
// pipe" at start-up; its write end is close-on-exec and never given to any
// child, so it closes only when the server process is gone, whether it
// stopped, crashed or was killed with SIGKILL. Every keeper holds the read
// end and sees the hang-up: it then sends SIGTERM to the program's process
// group, waits kKeeperGraceMs, and sends SIGKILL to the group. (A parent
// death signal would not do: it fires when the thread that started the
// child ends, not the process.)
//
// What the server sees of a run:
//   - the keeper is its child, set up as child_spawn sets up a program (a
//     session of its own, signals at their defaults, the directory,
//     descriptors 0-2, the environment), with the life pipe's read end, the
//     write end of the run's report pipe and the descriptors the program
//     keeps;
//   - the keeper lowers its priority by the increment asked for (the
//     program inherits it; see KeptSpawn) and starts the program with
//     child_spawn: the same directory, descriptors 0-2, environment, the
//     program's kept descriptors and no other, a session and process group
//     of its own, every signal unblocked and at its default action;
//   - where the kernel weighs sessions against each other (autogroup), a
//     program started at a lowered priority is first a start stage of the
//     keeper's own (the keeper's executable, freshly exec'd as the leader
//     of the program's new session) that asks once for the session to be
//     lowered and then replaces itself with the program: where the kernel
//     takes the change at once (always from a privileged process), no
//     instruction of the program runs at the weight of a session not
//     lowered. The kernel takes about ten such changes a second from
//     unprivileged processes, machine-wide; a start never waits for its
//     turn: refused, the program starts all the same at its own nice
//     value, and the keeper asks again every 100 ms until the session is
//     lowered or the program has ended;
//   - it writes the report (KeeperReport: the program's pid, or the error
//     number of the failed start) and keeps the pipe open;
//   - it does not reap the program before the server closes the report
//     pipe's read end (KeptRelease), so the program's number, and the
//     number of its process group, name the program for as long as the
//     server holds the run: signals sent to them meanwhile never reach
//     another process;
//   - once the program has ended and the server released the run, the
//     keeper reaps it and ends the same way (its exit status, or the same
//     signal), and the server reaps the keeper.
// The keeper is in a process group and a session of its own: signals for
// the program's group, and a terminal's, do not reach it.
#ifndef PLATFORM_SERVERCORE_KEEPER_H
#define PLATFORM_SERVERCORE_KEEPER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/servercore/spawn.h"

namespace ks::core {

// The keeper's file name, looked for beside the server's executable.
inline constexpr char kKeeperName[] = "ks-cgi-keeper";
// How long the program's process group has after SIGTERM, when the server
// is gone, before it gets SIGKILL.
inline constexpr int kKeeperGraceMs = 2000;

// What the keeper writes on the report pipe, once: pid > 0 and error 0 for
// a program that runs, pid 0 and the error number for one that could not
// be started.
struct KeeperReport {
  int32_t pid;
  int32_t error;
};

// The keeper's command line:
//   ks-cgi-keeper LIFE REPORT NICE KEEP PATH ARGV0 [ARG...]
// LIFE and REPORT are the descriptors of the life pipe's read end and the
// report pipe's write end, NICE the priority increment (0 to 39), KEEP the
// descriptors the program keeps ("-", or numbers joined by ','), PATH the
// program and ARGV0... its argument vector.
inline constexpr int kKeeperArgv0 = 6;  // where ARGV0 is in the keeper's argv

// Makes the life pipe, once (both ends close-on-exec); the start-up calls
// it before any thread exists. 0, or the error number.
int KeeperLifeInit();

// The keeper to run: the setting CgiKeeper (kscore.conf; a relative path is
// taken from the current directory), else ks-cgi-keeper in the directory of
// the running executable. Always an absolute path ("" when neither can be
// found out).
std::string KeeperPath();
// Whether the keeper at path can be run by this process: 0, or the error
// number (ENOENT, EACCES; EACCES also for what is not a regular file).
int KeeperUsable(const std::string& path);

// A program started under a keeper.
struct KeptChild {
  pid_t keeper = -1;   // the server's child: reaped by the caller (waitpid)
  pid_t program = -1;  // the program, leader of its own session and process group
  int report_fd = -1;  // the report pipe's read end, until KeptRelease
};

// Which side a failed start failed on.
enum class KeptFailure {
  kNone,
  kResources,  // no pipe or process could be made (the error: EMFILE, EAGAIN, ENOMEM, ...)
  kKeeper,     // the keeper could not be started (the exec's error), or ended or
               // said nothing within the time (ECHILD, ETIMEDOUT): it has been killed
  kProgram,    // the program could not be started (the exec's error: ENOENT, EACCES, ...)
};

// Starts spec's program under the keeper at `keeper` (KeeperPath), at a
// priority lowered by nice (0 to 39; the kernel stops at its lowest
// priority), and waits at most timeout_ms for the keeper's report. 0 with
// *out filled; or the error number with *why set: for kProgram and kKeeper
// out->keeper is the keeper to reap (it ends by itself, or was killed), for
// kResources nothing was started. spec.keep may hold at most kMaxKeep - 2
// descriptors.
int KeptSpawn(const ChildSpec& spec, const char* keeper, int nice, int timeout_ms, KeptChild* out,
              KeptFailure* why);

// Closes the report pipe: from here on the keeper may reap the program
// (once it has ended), and the program's number may be given to another
// process. Nothing when already released.
void KeptRelease(KeptChild* child);

}  // namespace ks::core

#endif
