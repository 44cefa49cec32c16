// CGI/1.1 programs: "send-cgi" runs the program named by the request's
// "path" and relays its answer.
//
// One run:
//   1. The program is checked (exists, regular file, executable by the
//      server's effective user). The request body, when there is one, is
//      then received whole (cgibody.h): a body the client cuts short (400),
//      stops sending (408), announces above CgiMaxBody (CgiOpenMaxBody
//      without a login: 413) or past the bytes of the bodies held at once
//      (503 with Retry-After, before it is read) starts no program, so a
//      program never runs on a body that did not arrive.
//      The request then waits for its turn among the programs running at
//      once (cgiturn.h: CgiMaxPrograms, the share of requests without a
//      login; 503 with Retry-After when none comes), held until the run
//      ends. The program is started as the leader of a process session of
//      its own, with the CGI/1.1 environment (the request headers as
//      HTTP_* variables, never Authorization or a Proxy header; the hook's
//      variables; the server and request variables), in its own directory.
//   2. Every descriptor of the run (two socket pairs and the credential
//      pipe) is created close-on-exec. The program is started under the
//      program keeper (platform/servercore/keeper.h: the server's child,
//      which starts the program, and ends it when the server process is
//      gone) through the core's child_spawn (spawn.h: posix_spawn, whose
//      cost does not grow with the server's threads and memory as a fork's
//      does): its socket ends become descriptors 0, 1 and 2, the read end of
//      the credential pipe stays open at its number, and no other
//      descriptor of the server reaches it. A request without a login runs
//      its program at a lowered priority (cgiturn.h: CgiOpenNice). A
//      directory the program cannot be run in is logged ("could not
//      chdir") and the program runs where the server is; an exec that
//      fails is logged ("can't exec") and answered 500, and so is a keeper
//      that cannot be run ("the program keeper ...").
//   3. The credential block ("User: ", "Password: ", "Authorization: ",
//      "UserDN: " lines, "KS-value-is-null" for missing values, ended by a
//      NUL byte) is written on the credential pipe; then the body received
//      is relayed to the program's standard input (CONTENT_LENGTH bytes,
//      then its end) while whatever the program writes meanwhile is kept,
//      so a program that writes before it reads never deadlocks against the
//      server.
//   4. The program's header block is parsed ("status", "location" and any
//      other header; at most 200 lines of at most 4096 characters), and the
//      rest of its output is copied to the client. A program whose name
//      begins with "nph-" answers the client itself, unparsed.
//   5. When the server waits for its programs (conf_globals.cgi_waitpid),
//      a failed run's program still running gets SIGTERM, with its process
//      group, and SIGKILL after three seconds; then the run is released
//      and the keeper reaped once the program has ended.
//
// A query is never turned into program arguments (a client could pass
// options to a task program); programs read it from QUERY_STRING.
#ifndef LIB_SAFS_CGI_H
#define LIB_SAFS_CGI_H

#include <string>

#include "platform/servercore/records.h"

struct PRFileDesc;

// Start-up, before any thread exists: keeps PATH, TZ and LANG of the
// server's environment for the programs, makes sure descriptors 0, 1 and 2
// exist (on /dev/null) and makes the program keepers' life pipe
// (platform/servercore/keeper.h). Ends the process with status 1 when that
// fails.
void cgi_grabstds();

// Init-stage function: "timeout" sets the read time-out on the program's
// output (seconds, default 300); every other parameter except "fn" and
// "server-version" becomes an extra environment variable of every run.
// 0, or -1 with "error" in pb (nothing changed) for a timeout of 0 or below.
int cgi_init(pblock* pb, Session* sn, Request* rq);
// Forgets what cgi_init set.
void cgi_terminate(void* unused);

// "send-cgi" (Service): 0 done, -1 failure (status set where one applies),
// -4 internal redirect to a program's local Location.
int cgi_send(pblock* pb, Session* sn, Request* rq);
// Query handler: runs the program named by the parameter "path" (with
// path-info = the URI when none is set); -2 for a content-management query.
int cgi_query(pblock* pb, Session* sn, Request* rq);

// Parses the program's header block into the response headers. 0 at the
// end of the block, -1 on error (logged). reader null: the session's input.
int cgi_scan_headers(Session* sn, Request* rq, netbuf* reader);
// Interprets the header block: -1 error, 0 send the output, 1 restart the
// request internally at the program's local Location.
int cgi_parse_output(netbuf* reader, Session* sn, Request* rq);

// The environment builders (each extends env and returns it).
char** cgi_common_vars(Session* sn, Request* rq, char** env);
char** cgi_specific_vars(Session* sn, Request* rq, char** env);
char** cgi_ssi_vars(Session* sn, Request* rq, char** env);

// Writes the credential block on fd (the pipe's write end): 0, or -1
// (logged). A reader that has gone counts as success.
int adm_cgi_send_password(Session* sn, Request* rq, int fd);

namespace ks::safs {

// Adds the administration variables to a program's environment: (session,
// request, the server's parent process id, the credential pipe's read end,
// environment) -> the extended environment. Installed by the administration
// server; without one no such variables are added.
using CgiVarsHook = char** (*)(Session* sn, Request* rq, int ppid, PRFileDesc* credential_pipe,
                               char** env);
void SetCgiVarsHook(CgiVarsHook hook);

// The credential block for the four values (null: missing), NUL included.
std::string CredentialBlock(const char* user, const char* password, const char* authorization,
                            const char* userdn);

// The CGI read time-out now in force (seconds).
int CgiReadTimeout();

// Request variable "send-cgi" sets when the program to run does not exist
// (answered 404): the program's file name, for an error page that says so.
// The whole path goes to the error log only.
inline constexpr char kCgiMissingProgram[] = "cgi-missing-program";

}  // namespace ks::safs

#endif
