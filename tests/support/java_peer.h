// The Java SSL peer (tests/ssl/java/SslPeer.java) for interoperability
// tests and benchmarks: the Java 17 JDK found in its own directory (never
// whichever java comes first on the PATH: a newer JDK may be installed that
// cannot speak SSL 3.0), the peer compiled once per process into a private
// directory, and started with the security properties that allow SSL 3.0
// (tests/ssl/java/sslv3.security) and without the extended master secret
// (without that Java 17 neither offers nor accepts resuming an SSL 3.0
// session).
//
// SslPeer.java documents its modes, options and output lines. Waits here
// are guarded by deadlines so that a peer that never answers fails a test
// instead of hanging it; nothing is timed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::testing {

// The Java 17 JDK's home (the openjdk-17-jdk-headless package's directory)
// when its java and javac are there, else empty.
std::string Java17Home();

// The directory holding SslPeer's compiled classes; compiled on the first
// call of the process and removed when the process ends normally. Empty
// with *error (when given) on failure: no JDK 17, or javac's messages.
const std::string& SslPeerClasses(std::string* error = nullptr);

// The program and arguments that run SslPeer with `args` (SslPeerClasses
// must have succeeded).
std::vector<std::string> SslPeerCommand(const std::vector<std::string>& args);

// The fields of a status line: "protocol=SSL3 suite=0x0004 resumed=1
// bytes=5 echo=ok peer=CN=A B,O=C" gives protocol, suite, resumed, bytes,
// echo and peer ("CN=A B,O=C": peer= runs to the end of the line).
std::map<std::string, std::string> ParseStatusLine(const std::string& line);

// One running SslPeer process, its standard output and error collected by a
// thread of its own.
class JavaPeer {
 public:
  // Starts SslPeer with `args`. Null with *error when the peer cannot be
  // compiled or started.
  static std::unique_ptr<JavaPeer> Start(const std::vector<std::string>& args, std::string* error);
  // Stops the process (SIGTERM) when it still runs.
  ~JavaPeer();
  JavaPeer(const JavaPeer&) = delete;
  JavaPeer& operator=(const JavaPeer&) = delete;

  // The port a server or relay listens on, from its "port=N" line; 0 when
  // the process ended or printed nothing within a minute (*error then holds
  // its output).
  int WaitForPort(std::string* error = nullptr);
  // Waits until standard output holds n lines other than "port=N", or the
  // process ended, or a minute passed; returns those lines.
  std::vector<std::string> WaitForLines(size_t n);
  // The lines of standard output so far, "port=N" left out.
  std::vector<std::string> Lines() const;
  // Everything written so far on standard output / standard error.
  std::string Output() const;
  std::string Errors() const;

  // Waits for the process to end (after two minutes it is killed): its exit
  // status, or -1 when it was killed or did not end normally.
  int Wait();
  // Ends the process (SIGTERM, then SIGKILL when it lingers) and collects it.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  JavaPeer() = default;
  void Collect(int out_fd, int err_fd);
  bool WaitUntil(const std::function<bool()>& done);
  void Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool closed_ = false;  // both pipes reached their end
};

// Runs SslPeer to its end (the client modes) and returns what it printed.
struct JavaRun {
  int status = -1;                 // exit status; -1 when it could not run
  std::string output;              // standard output
  std::string errors;              // standard error, or why it could not run
  std::vector<std::string> lines;  // standard output's lines
};
JavaRun RunJavaPeer(const std::vector<std::string>& args);

}  // namespace ks::testing
