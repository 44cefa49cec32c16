// Test access to private OpenLDAP slapd instances (tools/slapd.sh).
//
// The shared instance is started once per ctest run by the "slapd" fixture;
// a test binary registered with FIXTURES slapd reaches it through
// Directory::Shared(). Tests that need an instance of their own (a second
// server, one to stop or pause) start one with Directory::Start().
#ifndef TESTS_SUPPORT_DIRECTORY_H
#define TESTS_SUPPORT_DIRECTORY_H

#include <memory>
#include <string>
#include <vector>

namespace ks::testing {

struct Directory {
  std::string host;            // always 127.0.0.1
  int port = 0;
  std::string uri;             // ldap://127.0.0.1:port
  std::string suffix;          // o=KestraneRoot unless started otherwise
  std::string root_dn, root_password;
  std::string admin_dn, admin_password;  // the demo administrator
  std::string user_password;   // uid=jdoe, ou=People
  std::string sie_password;    // the administration server's instance entry (@SIE_PASSWORD@)
  std::string log_path;        // slapd's statistics log
  std::string dir;             // the instance's directory
  int ldaps_port = 0;          // the TLS listener (slapd.sh --ldaps), else 0
  std::string ldaps_uri;       // ldaps://localhost:port, else empty
  bool owned = false;          // stopped when the object goes away

  // The fixture instance; aborts the test with a clear message when the test
  // was not registered with the slapd fixture.
  static const Directory& Shared();

  // A private instance in a fresh temporary directory. args are passed to
  // "tools/slapd.sh start DIR" (options and LDIF files).
  static std::unique_ptr<Directory> Start(const std::vector<std::string>& args = {});

  // A private instance holding the administration configuration tree of
  // platform/adminutil/testdata (its access rules, the base tree and
  // config.ldif), for tests that change it; options come first (--ldaps ...).
  static std::unique_ptr<Directory> StartConfigTree(const std::vector<std::string>& options = {});

  // Reads DIR/env of an instance started by tools/slapd.sh.
  static Directory FromEnvFile(const std::string& env_path);

  ~Directory();
  void Stop();
  // Stops the server (SIGSTOP) and returns once every one of its threads
  // has stopped: from then on it holds connections, and the kernel still
  // completes new ones from the listen backlog, but nothing is answered. A
  // stop signal takes effect thread by thread when each next runs, so a
  // request sent as soon as kill() returns could still be answered; a
  // server that has not stopped within 10 seconds fails the test.
  void Pause() const;
  void Resume() const;  // SIGCONT; answers what came while stopped
  // Whether every thread of the server is stopped (true when it is gone).
  bool Stopped() const;
  int Pid() const;
  // The statistics log so far; from byte `from` on (a mark of LogMark).
  std::string Log(std::size_t from = 0) const;
  // Where the statistics log stands once a bind made now (as a DN that no
  // entry has; it fails) is in it: the log from there on holds only what
  // the server did afterwards. slapd writes an operation's line before it
  // answers and its lines reach the log in order, so the lines of what a
  // test did earlier come before the mark, but for the UNBIND and the close
  // of a connection: an UNBIND has no answer, and a program may end before
  // slapd has read its UNBIND (through a relay, well after); the mark's own
  // connection unbinds after it too. A failure, when the bind does not show
  // within 5 seconds, fails the test and gives std::string::npos.
  std::size_t LogMark() const;
  // The statistics log from byte `from` on (a mark) once every connection
  // that bound there has ended (its UNBIND or its close is in the log).
  // With `from` 0 the size returned is a mark after which no line of a
  // connection that bound so far can come. A connection that has not ended
  // within 5 seconds fails the test.
  std::string LogOnceUnbound(std::size_t from = 0) const;
};

// Runs a shell command; returns its standard output, sets *status to the
// exit status (-1 when it could not run or was killed).
std::string RunCommand(const std::string& command, int* status = nullptr);

// Quotes a text for the shell.
std::string ShellQuote(const std::string& s);

// A fresh directory under /tmp whose name begins with prefix (and carries
// the build tree's tag under CTest, see temp_dir.h); the caller removes it.
std::string MakeTempDir(const std::string& prefix);

// The repository root (KS_SOURCE_DIR).
std::string SourceDir();

// Whether the browser tests can run: Debian's chromium and chromedriver and
// python3's selenium (the one browser driver of the tests).
bool HaveSeleniumBrowser();

}  // namespace ks::testing

#endif  // TESTS_SUPPORT_DIRECTORY_H
