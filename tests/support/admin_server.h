// ks-admin as a child process, for the tests that drive the administration
// server end to end.
//
// A test makes a server root with make-serverroot.sh ("ldif" before the
// directory starts, "root" after it: MakeServerRootLdif, MakeServerRoot),
// then starts ks-admin from the root's "vevad-izav" directory with its
// output in files and ROOT/tmp (writable by every user) as its $TMPDIR, waits until it answers and stops it with SIGTERM. The
// process is stopped (SIGTERM, then SIGKILL) when the object goes.
#ifndef TESTS_SUPPORT_ADMIN_SERVER_H
#define TESTS_SUPPORT_ADMIN_SERVER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ks::testing {

// The path of the server-root script, quoted for the shell.
std::string ServerRootScript();
// make-serverroot.sh ldif ROOT PORT LDIF: the administration server's
// directory entries for a root at `root` listening on `port`.
void MakeServerRootLdif(const std::string& root, int port, const std::string& ldif);
// make-serverroot.sh root ROOT PORT ENV [ADMPW]: the server root itself,
// against the directory whose env file is `env` (and a superuser password
// when `admpw` is given). `environment` is put before the command
// ("NAME=value ..."). The script's status; its output in *output.
int MakeServerRoot(const std::string& root, int port, const std::string& env, const std::string& admpw = "",
                   const std::string& environment = "", std::string* output = nullptr);

class AdminServer {
 public:
  struct Options {
    std::string root;                // the server root
    std::vector<std::string> args;   // ks-admin's arguments (DefaultArgs: in the foreground)
    std::string stdout_path;         // "" : /dev/null
    std::string stderr_path;         // "" : /dev/null
    bool detect_leaks = false;       // leak reports at exit change the exit status
    rlim_t descriptor_limit = 0;     // RLIMIT_NOFILE of the process (0: as the test's)
    std::vector<int> cpus;           // the CPUs it (its threads, its programs) may run on; empty: the test's
  };

  AdminServer() = default;
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;
  ~AdminServer() { Stop(); }

  // The built ks-admin, and the program keeper built beside it (the
  // setting CgiKeeper of in-process tests that run programs).
  static std::string Binary();
  static std::string KeeperBinary();
  // -n -d ROOT/vevad-izav/config: in the foreground with the root's
  // configuration.
  static std::vector<std::string> DefaultArgs(const std::string& root);

  // Starts ks-admin (an earlier process is stopped first); does not wait.
  void Start(const Options& options);
  // Waits until a GET of `path` on `port` gets any HTTP status: true, or
  // false when the process ended or `seconds` passed.
  bool WaitAnswers(int port, const std::string& path, double seconds = 30);
  // Waits until `port` accepts a connection: true, or false when the
  // process ended or `seconds` passed.
  bool WaitAccepts(int port, double seconds = 30);
  // Waits for the end: the exit status (128 + signal for a signal), or -1
  // when it is still running after `seconds`. After the end, the same
  // status again.
  int Wait(double seconds = 30);
  // Sends a signal to the process while it runs (never to another one).
  void Signal(int sig);
  // SIGTERM, then after `grace` seconds SIGKILL; the status as Wait's.
  int Stop(double grace = 30);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace ks::testing

#endif  // TESTS_SUPPORT_ADMIN_SERVER_H
