// The daemon as a process: ks_daemon_testserver (a document root behind the
// daemon, with the common log) driven by raw sockets, curl and signals.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

int Connect(int port) { return ks::testing::ConnectLoopback(port, 10); }

// Reads one response whose head carries Content-Length (or until the end).
std::string ReadResponse(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      size_t want = cl == std::string::npos ? std::string::npos
                                            : end + 4 + std::strtoul(out.c_str() + cl + 16, nullptr, 10);
      if (out.compare(0, 12, "HTTP/1.0 304") == 0) want = end + 4;
      if (want != std::string::npos && out.size() >= want) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads n responses sent one after the other (pipelined: they may come in
// one read), each with a Content-Length; fewer when the connection ends
// first.
std::vector<std::string> ReadResponses(int fd, size_t n) {
  std::vector<std::string> out;
  std::string in;
  char buf[4096];
  while (out.size() < n) {
    size_t end = in.find("\r\n\r\n");
    size_t cl = in.find("Content-Length: ");
    if (end != std::string::npos && cl != std::string::npos && cl < end) {
      size_t want = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= want) {
        out.push_back(in.substr(0, want));
        in.erase(0, want);
        continue;
      }
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Seconds until the server closes the connection (or -1 after limit).
double SecondsUntilClosed(int fd, double limit) {
  auto start = Clock::now();
  timeval tv{static_cast<long>(limit) + 1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return n == 0 ? s : -1;
}

class ServerProcess {
 public:
  ServerProcess() {
    dir_ = ks::testing::MakeTempDir("httpdaemon");
    RunCommand("mkdir -p " + dir_ + "/root/nocache " + dir_ + "/logs");
    std::ofstream(dir_ + "/root/index.html") << "<p>hello</p>\n";
    std::ofstream(dir_ + "/root/nocache/page.html") << "not for the cache\n";
    std::ofstream(dir_ + "/root/big.txt") << std::string(300000, 'z');
    // As the superuser the server serves as "nobody", which must reach
    // these files and write the logs.
    ::chmod(dir_.c_str(), 0755);
    RunCommand("chmod -R a+rX " + dir_ + "/root; chmod 0777 " + dir_ + "/logs");
    port_ = FreePort();
  }
  ~ServerProcess() {
    Stop();
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  void Settings(const std::string& text) { std::ofstream(dir_ + "/kscore.conf") << text; }

  // A cached file too large to go into a socket at once: /large.txt.
  void AddLargeCachedFile() {
    Settings("FileCacheMaxFileSize 16000000\n");
    std::ofstream(dir_ + "/root/large.txt") << std::string(12000000, 'l');
    RunCommand("chmod a+r " + dir_ + "/root/large.txt");
  }

  // Starts the server; foreground unless detach; on the first processor
  // only when one_cpu (so that requests pile up while a thread works).
  void Start(std::vector<std::string> extra = {}, bool detach = false, int nofile = 0, bool one_cpu = false) {
    std::vector<std::string> args = {std::string(KS_BINARY_DIR) + "/lib/httpdaemon/ks_daemon_testserver",
                                     "-p", std::to_string(port_), "-r", dir_ + "/root", "-l", dir_ + "/logs",
                                     "-s", std::string(KS_SOURCE_DIR) + "/lib/httpdaemon", "-c", dir_};
    if (!detach) args.push_back("-n");
    if (::geteuid() == 0) {
      args.push_back("-u");
      args.push_back("nobody");
    }
    for (auto& a : extra) args.push_back(a);
    std::string out = dir_ + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (nofile > 0) {
        rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (one_cpu) {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
          for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
            break;
          }
        }
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  bool WaitReady(double seconds = 20) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (pid_ > 0 && !detached_) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          pid_ = -1;
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the foreground process to end; its exit status, or -1.
  int Wait(double seconds = 20) {
    if (pid_ <= 0) return status_;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (Wait(15) < 0) {
        ::kill(pid_, SIGKILL);
        Wait(5);
      }
    }
  }

  std::string Curl(const std::string& args, int* status = nullptr) {
    return RunCommand("curl -s --max-time 15 " + args, status);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Stderr() { return ReadFile(dir_ + "/stderr"); }
  std::string ErrorLog() { return ReadFile(dir_ + "/logs/errors"); }
  std::string AccessLog() { return ReadFile(dir_ + "/logs/access"); }
  std::string PidFile() { return dir_ + "/logs/pid"; }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  bool detached_ = false;
};

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(DaemonProcess, ServesKeepsConnectionsAndLogsUntilSigterm) {
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The start-up lines may be written a moment after the first answer.
  for (int i = 0; i < 200 && s.Stderr().find("listening on http://") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(s.Stderr().find("listening on http://"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("Kestrane-Administrator/4.0 B98.323.0402"), std::string::npos);
  // The pid file of a foreground server holds its own id (it is written just
  // after the listen sockets open, so a quick client can be first).
  std::string pid;
  for (int i = 0; i < 200 && (pid = ReadFile(s.PidFile())).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pid, std::to_string(s.pid_) + "\n");

  // Three requests on one connection: the first through the pipeline, the
  // next from the cache on the fast path, whose head says keep-alive.
  std::string urls = s.Url("/index.html") + " " + s.Url("/index.html") + " " + s.Url("/big.txt");
  std::string out = s.Curl("-D - -o /dev/null -o /dev/null -o /dev/null " + urls);
  EXPECT_EQ(CountLines(out, "HTTP/1.1 200 OK"), 3) << out;
  EXPECT_EQ(CountLines(out, "Connection: keep-alive"), 1) << out;  // /big.txt was not cached yet
  EXPECT_EQ(s.Curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + urls), "1 0 0 ");

  // 304 from the fast path keeps the connection too.
  int fd = Connect(s.port_);
  ASSERT_GE(fd, 0);
  std::string first = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, first.data(), first.size(), 0);
  std::string r1 = ReadResponse(fd);
  size_t lm = r1.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << r1;
  std::string date = r1.substr(lm + 15, r1.find("\r\n", lm) - lm - 15);
  std::string again = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, again.data(), again.size(), 0);
  EXPECT_NE(ReadResponse(fd).find("Connection: keep-alive"), std::string::npos);
  std::string cond = "GET /index.html HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: " + date + "\r\n\r\n";
  ::send(fd, cond.data(), cond.size(), 0);
  EXPECT_EQ(ReadResponse(fd).rfind("HTTP/1.0 304 Use local copy\r\n", 0), 0u);
  ::send(fd, again.data(), again.size(), 0);
  EXPECT_NE(ReadResponse(fd).find("<p>hello</p>"), std::string::npos);
  ::close(fd);

  s.Signal(SIGHUP);  // ignored
  EXPECT_EQ(s.Curl("-o /dev/null -w '%{http_code}' " + s.Url("/index.html")), "200");
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_NE(::access(s.PidFile().c_str(), F_OK), 0);
  std::string log = s.AccessLog();
  EXPECT_EQ(CountLines(log, "\"GET /index.html HTTP/1.1\" 200 13 - { - }\n"), 8) << log;
  EXPECT_EQ(CountLines(log, "\"GET /index.html HTTP/1.1\" 304 13 - { - }\n"), 1) << log;
  EXPECT_EQ(CountLines(log, "\"GET /big.txt HTTP/1.1\" 200 300000 - { - }\n"), 2) << log;
  std::string errors = s.ErrorLog();
  size_t shut = errors.find("Received SHUTDOWN command!");
  size_t hook = errors.find("test restart hook ran");
  EXPECT_NE(shut, std::string::npos) << errors;
  EXPECT_NE(hook, std::string::npos) << errors;
  EXPECT_LT(shut, hook);
}

TEST(DaemonProcess, TheStatisticsPageShowsTheListenSocketsAndTheKeepAliveList) {
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // A kept connection first, so that the list has something to count.
  s.Curl("-o /dev/null -o /dev/null " + s.Url("/index.html") + " " + s.Url("/index.html"));
  std::string page = s.Curl(s.Url("/stats"));
  EXPECT_EQ(page.rfind("ListenSocket #0:\n------------------\nAddress           https:\\\\127.0.0.1:" +
                           std::to_string(s.port_) + "\n",
                       0),
            0u)
      << page;
  EXPECT_NE(page.find("\nThread limits     "), std::string::npos) << page;
  EXPECT_NE(page.find("\nKeepAliveInfo:\n------------------\nKeepAliveCount        "), std::string::npos) << page;
  EXPECT_NE(page.find("/200\nKeepAliveHits         "), std::string::npos) << page;
  EXPECT_NE(page.find("\nKeepAliveFlushes      0\n"), std::string::npos) << page;
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

TEST(DaemonProcess, KeptConnectionsAreAnsweredWhileOneWaitsForASlowRequestOrReader) {
  ServerProcess s;
  s.AddLargeCachedFile();
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) {
    s.Curl("-o /dev/null " + s.Url("/index.html"));
    s.Curl("-o /dev/null " + s.Url("/large.txt"));
  }
  std::string get = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  constexpr int kClients = 16;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(s.port_));
    ASSERT_GE(fds.back(), 0);
    ::send(fds.back(), get.data(), get.size(), 0);
    ASSERT_NE(ReadResponse(fds.back()).find("<p>hello</p>"), std::string::npos);
  }
  // One client asks for the large file and does not read; another asks for
  // a page that takes two seconds. The others are answered meanwhile.
  int stalled = Connect(s.port_);
  std::string large = "GET /large.txt HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(stalled, large.data(), large.size(), 0);
  int slow = Connect(s.port_);
  std::string slow_get = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(slow, slow_get.data(), slow_get.size(), 0);
  for (int round = 0; round < 10; ++round) {
    for (int fd : fds) ::send(fd, get.data(), get.size(), 0);
    for (int fd : fds) ASSERT_NE(ReadResponse(fd).find("<p>hello</p>"), std::string::npos) << "round " << round;
  }
  char c;
  EXPECT_EQ(::recv(slow, &c, 1, MSG_DONTWAIT), -1) << "the slow page came before the others";
  EXPECT_NE(ReadResponse(slow).find("slow\n"), std::string::npos);
  std::string big = ReadResponse(stalled);
  EXPECT_EQ(big.size() - big.find("\r\n\r\n") - 4, 12000000u);

  // The same from kept connections whose requests arrive together, so that
  // one thread may take the slow ones along with the others.
  int kept_stalled = fds[0];
  int kept_slow = fds[1];
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 2; i < fds.size(); ++i) {
      ::send(fds[i], get.data(), get.size(), 0);
      if (round == 0 && i == 5) {
        ::send(kept_slow, slow_get.data(), slow_get.size(), 0);
        ::send(kept_stalled, large.data(), large.size(), 0);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      ASSERT_NE(ReadResponse(fds[i]).find("<p>hello</p>"), std::string::npos) << "kept, round " << round;
    }
  }
  EXPECT_EQ(::recv(kept_slow, &c, 1, MSG_DONTWAIT), -1) << "the slow page came before the others";
  EXPECT_NE(ReadResponse(kept_slow).find("slow\n"), std::string::npos);
  big = ReadResponse(kept_stalled);
  EXPECT_EQ(big.size() - big.find("\r\n\r\n") - 4, 12000000u);
  for (int fd : fds) ::close(fd);
  ::close(stalled);
  ::close(slow);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

TEST(DaemonProcess, RequestsTakenTogetherWithASlowOneAreLeftToOtherThreads) {
  ServerProcess s;
  s.AddLargeCachedFile();
  s.Start({"-I"}, false, 0, true);  // no name lookups for the log, as in a busy server
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) {
    s.Curl("-o /dev/null " + s.Url("/index.html"));
    s.Curl("-o /dev/null " + s.Url("/large.txt"));
  }
  std::string get = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string slow_get = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string large = "GET /large.txt HTTP/1.1\r\nHost: a\r\n\r\n";
  constexpr int kClients = 12;  // the slow page, the reader that does not read, ten quick ones
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(s.port_));
    ASSERT_GE(fds.back(), 0);
    ::send(fds.back(), get.data(), get.size(), 0);
    ASSERT_NE(ReadResponse(fds.back()).find("<p>hello</p>"), std::string::npos) << i;
  }
  int slow = fds[0];
  int stalled = fds[1];
  // The next requests all arrive while the server is stopped, so that the
  // first thread to run takes several at once, the slow ones among them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Signal(SIGSTOP);
  for (int i = 2; i < kClients; ++i) {
    ::send(fds[i], get.data(), get.size(), 0);
    if (i == 3) ::send(slow, slow_get.data(), slow_get.size(), 0);
    if (i == 6) ::send(stalled, large.data(), large.size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Signal(SIGCONT);
  for (int i = 2; i < kClients; ++i) {
    ASSERT_NE(ReadResponse(fds[i]).find("<p>hello</p>"), std::string::npos) << i;
  }
  char c;
  EXPECT_EQ(::recv(slow, &c, 1, MSG_DONTWAIT), -1) << "the slow page came before the others";
  EXPECT_NE(ReadResponse(slow).find("slow\n"), std::string::npos);
  std::string big = ReadResponse(stalled);
  EXPECT_EQ(big.size() - big.find("\r\n\r\n") - 4, 12000000u);
  for (int fd : fds) ::close(fd);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

TEST(DaemonProcess, AConnectionAcceptedAfterTheClosingOfAKeptOneIsKeptToo) {
  ServerProcess s;
  // Few threads: the connection accepted after a kept one was closed by the
  // pipeline is likely answered and kept by the same session, which must
  // not take the closed connection's record for it.
  s.Settings("RqThrottle 2\nRqThrottleMinPerSocket 1\nKeepAliveTimeout 30\n");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  s.Curl("-o /dev/null " + s.Url("/index.html"));
  std::string get = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  int first = Connect(s.port_);
  ASSERT_GE(first, 0);
  ::send(first, get.data(), get.size(), 0);
  ASSERT_NE(ReadResponse(first).find("<p>hello</p>"), std::string::npos);
  std::string closing = "GET /nocache/page.html HTTP/1.0\r\n\r\n";
  ::send(first, closing.data(), closing.size(), 0);
  EXPECT_NE(ReadResponse(first).find("not for the cache"), std::string::npos);
  EXPECT_GE(SecondsUntilClosed(first, 5), 0);
  ::close(first);
  int second = Connect(s.port_);
  ASSERT_GE(second, 0);
  for (int i = 0; i < 3; ++i) {
    ::send(second, get.data(), get.size(), 0);
    ASSERT_NE(ReadResponse(second).find("<p>hello</p>"), std::string::npos) << "request " << i;
  }
  ::close(second);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

TEST(DaemonProcess, ALimitOfOneThreadStillServes) {
  for (const char* settings : {"RqThrottle 1\n", "RqThrottleMaxPerSocket 1\nRqThrottleMinPerSocket 1\n"}) {
    ServerProcess s;
    s.Settings(settings);
    s.Start();
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    std::string urls = s.Url("/index.html") + " " + s.Url("/index.html") + " " + s.Url("/nocache/page.html");
    std::string out = s.Curl("-m 10 -o /dev/null -o /dev/null -o /dev/null -w '%{http_code} ' " + urls);
    EXPECT_EQ(out, "200 200 200 ") << settings;
    EXPECT_EQ(s.Curl("-m 10 -o /dev/null -w '%{http_code}' " + s.Url("/index.html")), "200") << settings;
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0);
  }
}

TEST(DaemonProcess, TheFastPathNeverAnswersWhatTheFullPathMustJudge) {
  ServerProcess s;
  s.Start({"-x"});
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  std::string out = s.Curl("-D - -o /dev/null -o /dev/null " + s.Url("/index.html") + " " + s.Url("/index.html"));
  EXPECT_EQ(CountLines(out, "HTTP/1.1 200 OK"), 2) << out;
  EXPECT_EQ(CountLines(out, "Connection: keep-alive"), 0) << out;
  s.Stop();

  ServerProcess t;
  t.Start();
  ASSERT_TRUE(t.WaitReady()) << t.Stderr();
  // A page whose request ran a function that did not mark itself
  // cacheable is never cached.
  out = t.Curl("-D - -o /dev/null -o /dev/null " + t.Url("/nocache/page.html") + " " + t.Url("/nocache/page.html"));
  EXPECT_EQ(CountLines(out, "HTTP/1.1 200 OK"), 2) << out;
  EXPECT_EQ(CountLines(out, "Connection: keep-alive"), 0) << out;
  // Requests the core must judge are handed over even for a cached URI.
  t.Curl("-o /dev/null " + t.Url("/index.html"));
  EXPECT_EQ(t.Curl("-D - -o /dev/null -r 0-3 " + t.Url("/index.html")).find("Connection: keep-alive"), std::string::npos)
      << "a Range request answered from the cache";
  EXPECT_EQ(t.Curl("-D - -o /dev/null -I " + t.Url("/index.html")).find("Connection: keep-alive"), std::string::npos);
}

// Reads count responses (each with Content-Length, or a 304) from fd; their
// bodies in order, "HEAD:<status line>" for each, until the server stops.
std::vector<std::string> ReadResponses(int fd, int count, std::string* heads) {
  std::vector<std::string> bodies;
  std::string in;
  char buf[8192];
  while (static_cast<int>(bodies.size()) < count) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in.substr(0, end + 4);
      size_t cl = head.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) {
        heads->append(head);
        bodies.push_back(in.substr(end + 4, length));
        in.erase(0, end + 4 + length);
        continue;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return bodies;
}

TEST(DaemonProcess, PipelinedRequestsAreAllAnsweredInOrderOnTheSameConnection) {
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string cached = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string full = "GET /nocache/page.html HTTP/1.1\r\nHost: a\r\n\r\n";
  // Two and ten in one write, mixing the fast path (once /index.html is in
  // the cache) and the pipeline, with a bare line end between two of them.
  for (int n : {2, 10}) {
    int fd = Connect(s.port_);
    ASSERT_GE(fd, 0);
    std::string batch;
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
      batch += i % 3 == 1 ? full : cached;
      if (i == 4) batch += "\r\n";
      expected.push_back(i % 3 == 1 ? "not for the cache\n" : "<p>hello</p>\n");
    }
    ASSERT_EQ(::send(fd, batch.data(), batch.size(), 0), static_cast<ssize_t>(batch.size()));
    std::string heads;
    EXPECT_EQ(ReadResponses(fd, n, &heads), expected) << heads;
    EXPECT_EQ(CountLines(heads, "Connection: close"), 0) << heads;
    // The connection is still there for one more.
    ASSERT_EQ(::send(fd, cached.data(), cached.size(), 0), static_cast<ssize_t>(cached.size()));
    EXPECT_EQ(ReadResponses(fd, 1, &heads), std::vector<std::string>{"<p>hello</p>\n"}) << heads;
    ::close(fd);
  }
  // A request after one with a body is refused cleanly: the first is
  // answered with "Connection: close" and the connection ends.
  for (const char* first : {"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
                            "GET /nocache/page.html HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"}) {
    int fd = Connect(s.port_);
    ASSERT_GE(fd, 0);
    std::string batch = std::string(first) + cached;
    ASSERT_EQ(::send(fd, batch.data(), batch.size(), 0), static_cast<ssize_t>(batch.size()));
    std::string heads;
    EXPECT_EQ(ReadResponses(fd, 2, &heads).size(), 1u) << first << heads;
    EXPECT_EQ(CountLines(heads, "Connection: close"), 1) << heads;
    ::close(fd);
  }
}

// A connection closed after its answer while the client's input is still
// unread (a request body nobody reads, requests sent after a closing one)
// must not be reset: the reset would destroy what the client has not read
// yet of a large answer. The client reads slowly (a small receive buffer).
TEST(DaemonProcess, AnAnswerSurvivesAClosingConnectionWithInputUnread) {
  ServerProcess s;
  s.AddLargeCachedFile();
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) s.Curl("-o /dev/null " + s.Url("/large.txt"));  // cached
  std::string after;
  for (int i = 0; i < 1000; ++i) after += "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a body the pipeline does not read",
       "GET /large.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'b')},
      {"requests after an HTTP/1.0 one", "GET /large.txt HTTP/1.0\r\n\r\n" + after},
      {"requests after a closing one", "GET /large.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + after},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()))
        << c.what;
    std::string answer = ReadResponse(fd);
    size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.what;
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.what << ": " << answer.substr(0, end);
    EXPECT_EQ(answer.size() - end - 4, 12000000u) << c.what;
    ::close(fd);
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

TEST(DaemonProcess, IdleAndSilentConnectionsAreClosed) {
  ServerProcess s;
  s.Settings("AcceptTimeout 1\nKeepAliveTimeout 2\nMaxKeepAliveConnections 3\n");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();

  // A kept connection idle for KeepAliveTimeout is closed.
  int fd = Connect(s.port_);
  std::string req = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  EXPECT_NE(ReadResponse(fd).find("200 OK"), std::string::npos);
  double idle = SecondsUntilClosed(fd, 10);
  EXPECT_GT(idle, 1.5);
  EXPECT_LT(idle, 5);
  ::close(fd);

  // A client that sends nothing is closed after AcceptTimeout; one that
  // closes at once gets nothing; neither is an error.
  fd = Connect(s.port_);
  double silent = SecondsUntilClosed(fd, 10);
  EXPECT_GT(silent, 0.5);
  EXPECT_LT(silent, 4);
  ::close(fd);
  fd = Connect(s.port_);
  ::close(fd);

  // With room for three, the third connection to wait flushes the oldest.
  int c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = Connect(s.port_);
    ::send(c[i], req.data(), req.size(), 0);
    ReadResponse(c[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double flushed = SecondsUntilClosed(c[0], 1);
  EXPECT_GE(flushed, 0) << "the oldest waiting connection was not flushed";
  EXPECT_LT(flushed, 0.9);
  ::send(c[2], req.data(), req.size(), 0);
  EXPECT_NE(ReadResponse(c[2]).find("200 OK"), std::string::npos);
  for (int f : c) ::close(f);
  s.Stop();
  EXPECT_EQ(s.status_, 0);
  EXPECT_EQ(s.ErrorLog().find("Error receiving"), std::string::npos) << s.ErrorLog();
  EXPECT_EQ(s.ErrorLog().find("failure"), std::string::npos) << s.ErrorLog();
}

// With room for two kept connections and one thread, two connections are
// kept and a third asks for /slow; while it is answered, the kept ones send
// their next requests (or not). When /slow's answer would keep a third, the
// full list closes no connection whose request has come, nor one that has
// waited briefly: it closes one that has waited long (a twentieth of
// KeepAliveTimeout) and sent nothing, or else /slow's answer says
// "Connection: close" and its connection ends after it (requests pipelined
// behind it are the client's to send again). Every request that came is
// answered, in order; each of these counts as one flush.
TEST(DaemonProcess, AFullKeepAliveListClosesNoConnectionWhoseRequestHasCome) {
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; };
  struct Case {
    const char* what;
    double wait_before;             // how long both kept connections wait before /slow is asked
    std::string first_sends;        // sent on the first kept connection while /slow is answered
    std::vector<std::string> first_gets;  // the bodies it is answered, in order
    std::string second_sends;       // the same on the second
    std::vector<std::string> second_gets;
    std::string slow_after;         // pipelined after /slow in the same write
    bool slow_closes;               // /slow's answer says Connection: close and its connection ends
    bool second_flushed;            // the second kept connection is closed unanswered (it sent nothing)
  };
  const Case cases[] = {
      {"the idle one goes, the busy one is answered", 2.5, get("/a.txt"), {"a\n"}, "", {}, "", false, true},
      // The second waited briefly: it is between two requests of its client.
      {"a brief wait is spared", 0, get("/a.txt"), {"a\n"}, "", {}, "", true, false},
      {"every one busy, pipelined", 0, get("/a.txt") + get("/b.txt") + get("/index.html"),
       {"a\n", "b\n", "<p>hello</p>\n"}, get("/b.txt"), {"b\n"}, get("/index.html"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess s;
    // A kept connection is idle after 4 s (a twentieth of KeepAliveTimeout).
    s.Settings("RqThrottle 1\nMaxKeepAliveConnections 3\nKeepAliveTimeout 80\n");
    std::ofstream(s.dir_ + "/root/a.txt") << "a\n";
    std::ofstream(s.dir_ + "/root/b.txt") << "b\n";
    RunCommand("chmod a+r " + s.dir_ + "/root/a.txt " + s.dir_ + "/root/b.txt");
    s.Start();
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    int kept[2];
    for (int& fd : kept) {
      fd = Connect(s.port_);
      ASSERT_GE(fd, 0);
      std::string req = get("/index.html");
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string answer = ReadResponse(fd);
      ASSERT_NE(answer.find("<p>hello</p>"), std::string::npos) << answer;
      ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(c.wait_before));
    int slow = Connect(s.port_);
    ASSERT_GE(slow, 0);
    std::string req = get("/slow") + c.slow_after;
    ::send(slow, req.data(), req.size(), MSG_NOSIGNAL);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (s.ErrorLog().find("slow request begun") == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(s.ErrorLog().find("slow request begun"), std::string::npos) << s.ErrorLog();
    // The only thread is busy for two seconds: these wait for it.
    ::send(kept[0], c.first_sends.data(), c.first_sends.size(), MSG_NOSIGNAL);
    ::send(kept[1], c.second_sends.data(), c.second_sends.size(), MSG_NOSIGNAL);

    std::string answer = ReadResponse(slow);
    EXPECT_NE(answer.find("\r\n\r\nslow\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.slow_closes) << answer;
    if (c.slow_closes) {
      // Closed after its answer, not reset: what was pipelined behind it
      // is not answered.
      EXPECT_GE(SecondsUntilClosed(slow, 5), 0);
    }
    std::vector<std::pair<int, const std::vector<std::string>*>> expected = {{kept[0], &c.first_gets},
                                                                             {kept[1], &c.second_gets}};
    for (auto [fd, bodies] : expected) {
      std::vector<std::string> answers = ReadResponses(fd, bodies->size());
      for (size_t i = 0; i < bodies->size(); ++i) {
        if (i >= answers.size()) {
          ADD_FAILURE() << "a request that came was not answered: " << (*bodies)[i];
          break;
        }
        const std::string& got = answers[i];
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), (*bodies)[i]);
        EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
      }
    }
    if (c.second_flushed) {
      EXPECT_GE(SecondsUntilClosed(kept[1], 2), 0) << "the idle kept connection was not closed";
    } else {
      // Still kept: its next request is answered.
      std::string next = get("/b.txt");
      ::send(kept[1], next.data(), next.size(), MSG_NOSIGNAL);
      EXPECT_NE(ReadResponse(kept[1]).find("\r\n\r\nb\n"), std::string::npos);
    }
    std::string page = s.Curl("--http1.0 " + s.Url("/stats"));
    EXPECT_NE(page.find("\nKeepAliveFlushes      1\n"), std::string::npos) << page;
    for (int fd : kept) ::close(fd);
    ::close(slow);
    s.Stop();
    EXPECT_EQ(s.status_, 0);
  }
}

TEST(DaemonProcess, DetachesWritesThePidFileAndRemovesItOnSigterm) {
  ServerProcess s;
  s.Start({}, /*detach=*/true);
  // The started process ends at once with 0; the detached child serves.
  EXPECT_EQ(s.Wait(), 0);
  s.detached_ = true;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (ReadFile(s.PidFile()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t child = std::atoi(ReadFile(s.PidFile()).c_str());
  ASSERT_GT(child, 0);
  EXPECT_NE(child, s.pid_);
  // The child leads a session of its own.
  EXPECT_EQ(::getsid(child), child);
  EXPECT_EQ(s.Curl("-o /dev/null -w '%{http_code}' " + s.Url("/index.html")), "200");
  ::kill(child, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.Curl("-o /dev/null -w '%{http_code}' " + s.Url("/index.html")), "200");
  ::kill(child, SIGTERM);
  deadline = Clock::now() + std::chrono::seconds(15);
  while (::kill(child, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_NE(::access(s.PidFile().c_str(), F_OK), 0);
  EXPECT_EQ(CountLines(s.AccessLog(), "\"GET /index.html HTTP/1.1\" 200 13"), 2) << s.AccessLog();
}

TEST(DaemonProcess, APortInUseEndsTheStartWithItsMessage) {
  ServerProcess s;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  s.Start();
  EXPECT_EQ(s.Wait(), 255);
  std::string text = "cannot listen on port " + std::to_string(s.port_) + " of address 127.0.0.1 (Address already in use)";
  EXPECT_NE(s.Stderr().find(text), std::string::npos) << s.Stderr();
  EXPECT_NE(s.ErrorLog().find(text), std::string::npos) << s.ErrorLog();
  EXPECT_NE(s.ErrorLog().find("Failure initializing Listen Sockets"), std::string::npos);
  ::close(holder);
}

TEST(DaemonProcess, ABusyRequestFinishesBeforeTheShutdown) {
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  std::string body;
  std::thread client([&] { body = s.Curl(s.Url("/slow")); });
  // The stop must come while the request is being served, however slow the
  // machine is to start curl.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (s.ErrorLog().find("slow request begun") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(s.ErrorLog().find("slow request begun"), std::string::npos) << s.ErrorLog();
  s.Signal(SIGTERM);
  client.join();
  EXPECT_EQ(body, "slow\n");
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_NE(s.AccessLog().find("\"GET /slow HTTP/1.1\" 200 5"), std::string::npos) << s.AccessLog();
}

// The processor time a process has used (user and system), seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  // After the name: state (3) ... utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(DaemonProcess, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
  ServerProcess s;
  // More waiting threads than descriptors, so that the descriptors run
  // out. The connections send the start of a request: each is held by a
  // thread reading its head (silent ones would be closed to make room).
  // Those past the descriptors wait in the listen queue (accepts pause; a
  // line in the error log says so), or, when an accept finds no descriptor
  // all the same, the threads back off: the server does not spin.
  s.Settings("AcceptTimeout 30\nRqThrottleMinPerSocket 64\n");
  s.Start({}, false, /*nofile=*/40);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  std::vector<int> held;
  const std::string start = "GET /index.html HTTP/1.1\r\n";
  for (int i = 0; i < 60; ++i) {
    int fd = Connect(s.port_);
    if (fd < 0) continue;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu = CpuSeconds(s.pid_);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(CpuSeconds(s.pid_) - cpu, 0.5) << "the server spins";
  std::string errors = s.ErrorLog();
  int reports = CountLines(errors, "Error accepting connection");
  EXPECT_GE(reports + CountLines(errors, "new clients wait in the listen queue"), 1) << errors;
  EXPECT_LE(reports, 2) << errors;
  for (int fd : held) ::close(fd);
  // Serving again once descriptors are free.
  std::string code;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (code != "200" && Clock::now() < deadline) {
    code = s.Curl("--max-time 3 -o /dev/null -w '%{http_code}' " + s.Url("/index.html"));
  }
  EXPECT_EQ(code, "200");
  s.Stop();
  EXPECT_EQ(s.status_, 0);
}

TEST(DaemonProcess, TheSuperuserServesAsTheRunAsAccountOrNotAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The rights change just after the listen sockets open, so a quick client
  // can be answered a moment before it.
  std::string uid = std::to_string(nobody->pw_uid);
  const std::string wanted = "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid;
  std::string status;
  for (int i = 0; i < 200; ++i) {
    status = ReadFile("/proc/" + std::to_string(s.pid_) + "/status");
    if (status.find(wanted) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(wanted), std::string::npos) << status;
  EXPECT_NE(s.Stderr().find(" as nobody"), std::string::npos) << s.Stderr();
  s.Stop();
  EXPECT_EQ(s.status_, 0);
  // The logs belong to the account.
  struct stat st;
  ASSERT_EQ(::stat((s.dir_ + "/logs/errors").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);

  // Asked to run as root, it refuses to serve.
  ServerProcess r;
  r.Start({"-u", "root"});
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_NE(r.Stderr().find("will not serve as the superuser"), std::string::npos) << r.Stderr();
}

TEST(DaemonProcess, UnderAWatchdogTheListenSocketIsInheritedAndNoPidFileWritten) {
  ServerProcess s;
  std::string harness = std::string(KS_SOURCE_DIR) + "/lib/httpdaemon/testdata/watchdog.py";
  std::vector<std::string> cmd = {std::string(KS_BINARY_DIR) + "/lib/httpdaemon/ks_daemon_testserver",
                                  "-p", std::to_string(s.port_), "-r", s.dir_ + "/root", "-l", s.dir_ + "/logs",
                                  "-s", std::string(KS_SOURCE_DIR) + "/lib/httpdaemon", "-c", s.dir_};
  if (::geteuid() == 0) {
    cmd.push_back("-u");
    cmd.push_back("nobody");
  }
  std::string line = "python3 " + ShellQuote(harness) + " " + std::to_string(s.port_);
  for (auto& a : cmd) line += " " + ShellQuote(a);
  int status = -1;
  std::string out = RunCommand(line + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ready signal received"), std::string::npos) << out;
  EXPECT_NE(out.find("answer 200"), std::string::npos) << out;
  EXPECT_NE(out.find("server exit 0"), std::string::npos) << out;
  EXPECT_NE(out.find("pid file absent"), std::string::npos) << out;
}


// --- Crowds ------------------------------------------------------------------------

using ks::testing::WaitUntil;

int StartConnect(int port) { return ks::testing::StartConnectLoopback(port); }

// Clients that send `request` again as soon as each answer has come, all
// driven by one thread: on the same connection while the server keeps it
// (answers with Content-Length), otherwise on a new one.
class Crowd {
 public:
  Crowd(int port, int clients, std::string request) : port_(port), clients_(clients), request_(std::move(request)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answers() const { return answers_.load(); }

 private:
  struct Client {
    int fd = -1;
    std::string out;
    std::string in;
  };

  // Takes a complete answer off c.in: whether there was one; *close when
  // the connection ends after it (or its length is not given).
  static bool TakeAnswer(Client& c, bool* close) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = c.in.substr(0, end);
    *close = head.find("Connection: close") != std::string::npos;
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return false;  // to the end
    size_t want = end + 4 + std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (c.in.size() < want) return false;
    c.in.erase(0, want);
    return true;
  }

  void Run() {
    std::vector<Client> clients(static_cast<size_t>(clients_));
    while (!stop_) {
      std::vector<pollfd> fds;
      std::vector<Client*> owners;
      for (Client& c : clients) {
        if (c.fd < 0) {
          c.fd = StartConnect(port_);
          if (c.fd < 0) continue;
          c.out = request_;
          c.in.clear();
        }
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        owners.push_back(&c);
      }
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *owners[i];
        if (fds[i].revents & POLLOUT) {
          ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.out.erase(0, static_cast<size_t>(n));
        }
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          bool close = false;
          if (TakeAnswer(c, &close)) {
            ++answers_;
            if (!close) {
              c.out = request_;
              continue;
            }
          } else {
            continue;
          }
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          continue;
        } else if (c.in.compare(0, 5, "HTTP/") == 0) {
          ++answers_;  // an answer that ended with the connection
        }
        ::close(c.fd);
        c.fd = -1;
      }
    }
    for (Client& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const int port_;
  const int clients_;
  const std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

// The session threads of a process that run or wait for a processor now
// (state R), not those that wait for anything else.
int RunnableSessionThreads(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = ReadFile(task + "/" + e->d_name + "/stat");
    // "pid (comm) S ...": the state follows the name's closing parenthesis.
    size_t close = stat.rfind(')');
    if (stat.find("(ks-session)") != std::string::npos && close != std::string::npos && close + 2 < stat.size() &&
        stat[close + 2] == 'R') {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

// Seconds a curl of the URL took, or 100 when it got no 200.
double SecondsFor(ServerProcess& s, const std::string& path) {
  auto start = Clock::now();
  std::string code = s.Curl("-o /dev/null -w '%{http_code}' " + s.Url(path));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return code == "200" ? seconds : 100;
}

// An error answer to a complete request without a body, on a connection
// that ends with it, is followed by the close at once, not by a wait until
// the client closes too: with one thread, the next client is answered at
// once while the first keeps its end open. (A client that may still be
// sending is waited for: ErrorAnswersAreFollowedByAnOrderlyClose in
// tests/admserv.)
TEST(DaemonProcess, AnErrorAnswerToACompleteRequestHoldsNoThreadUntilTheClientCloses) {
  ServerProcess s;
  s.Settings("RqThrottle 1\n");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const struct {
    const char* what;
    const char* request;
  } cases[] = {
      {"HTTP/1.0", "GET /missing.html HTTP/1.0\r\n\r\n"},
      {"HTTP/1.1 asking to close", "GET /missing.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request, std::strlen(c.request), 0), static_cast<ssize_t>(std::strlen(c.request)));
    std::string answer = ReadResponse(fd);
    EXPECT_NE(answer.find(" 404 "), std::string::npos) << c.what << ": " << answer;
    EXPECT_LT(SecondsFor(s, "/nocache/page.html"), 1.0) << c.what;
    ::close(fd);
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// A crowd of new connections larger than a small listen queue, made while
// the server cannot accept (stopped), waits in the queue: every one is
// connected at once, none is dropped for its client to try again a second
// later, and each is answered once the server runs again.
TEST(DaemonProcess, ACrowdOfNewConnectionsWaitsInTheListenQueue) {
  constexpr int kClients = 300;
  if (std::atoi(ReadFile("/proc/sys/net/core/somaxconn").c_str()) < kClients) {
    GTEST_SKIP() << "net.core.somaxconn is below " << kClients;
  }
  ServerProcess s;
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  ASSERT_EQ(s.Curl("-o /dev/null -w '%{http_code}' " + s.Url("/index.html")), "200");
  s.Signal(SIGSTOP);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = StartConnect(s.port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Loopback handshakes end at once, unless the queue is full.
  int connected = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::vector<bool> done(fds.size(), false);
  while (connected < kClients && Clock::now() < deadline) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pollfd p{fds[i], POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 0) == 1 && ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        done[i] = true;
        ++connected;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(connected, kClients);
  const std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
  for (int fd : fds) ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  s.Signal(SIGCONT);
  int answered = 0;
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (ReadResponse(fd).find("<p>hello</p>") != std::string::npos) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// While a crowd on kept connections sends request after request, new
// connections are answered too: the server takes new connections and the
// kept ones' requests in turn (one processor, so that one thread accepts).
TEST(DaemonProcess, NewConnectionsAreAnsweredBesideACrowdOnKeptConnections) {
  ServerProcess s;
  s.Start({"-I"}, false, 0, true);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) ASSERT_LT(SecondsFor(s, "/index.html"), 5);  // cached
  for (const char* path : {"/index.html", "/nocache/page.html"}) {
    Crowd crowd(s.port_, 200, std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return crowd.answers() > 1000; }, 20)) << path;
    for (int round = 0; round < 3; ++round) {
      EXPECT_LT(SecondsFor(s, "/index.html"), 2.0) << "beside a crowd at " << path << ", round " << round;
    }
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// Requests the pipeline answers without waiting are answered by the threads
// that accept: beside a crowd of them (one processor), on new connections
// or on kept ones, about one thread runs or waits for the processor at a
// time, not one per client (which took the processor from every other
// process on a small machine, and answered the clients in no order).
TEST(DaemonProcess, RequestsAnsweredWithoutWaitingRunNoThreadPerClient) {
  ServerProcess s;
  s.Settings("RqThrottleMinPerSocket 4\n");
  s.Start({"-I"}, false, 0, true);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  ASSERT_LT(SecondsFor(s, "/nocache/page.html"), 5);
  const struct {
    const char* what;
    const char* request;
  } crowds[] = {
      {"new connections", "GET /nocache/page.html HTTP/1.0\r\n\r\n"},
      {"kept connections", "GET /nocache/page.html HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& c : crowds) {
    Crowd crowd(s.port_, 100, c.request);
    // Requests that wait come first, among the crowd's: the threads that
    // answered them go back to the threads that accept afterwards, and do
    // not go on answering the crowd on their own.
    std::vector<int> slow;
    for (int i = 0; i < 10; ++i) {
      slow.push_back(Connect(s.port_));
      ASSERT_GE(slow.back(), 0);
      const std::string get = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
      ::send(slow.back(), get.data(), get.size(), 0);
    }
    for (int fd : slow) EXPECT_NE(ReadResponse(fd).find("slow\n"), std::string::npos) << c.what;
    int most = 0;
    auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      most = std::max(most, RunnableSessionThreads(s.pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    crowd.Stop();
    for (int fd : slow) ::close(fd);
    RecordProperty(std::string("most_runnable_session_threads, ") + c.what, most);
    EXPECT_GT(crowd.answers(), 100) << c.what;
    EXPECT_LE(most, 8) << c.what << ": runnable session threads at once beside " << crowd.answers() << " answers";
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// A request that stays away from its accept place without saying that it
// waits (here it waits where no wait hook runs; it could be computing)
// keeps the place only briefly: on one processor the others are answered
// meanwhile, and then it is answered too.
TEST(DaemonProcess, ARequestThatWaitsUntoldHoldsUpNoOtherClient) {
  ServerProcess s;
  s.Start({"-I"}, false, 0, true);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  ASSERT_LT(SecondsFor(s, "/index.html"), 5);
  int stall = Connect(s.port_);
  ASSERT_GE(stall, 0);
  const std::string get = "GET /stall HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(stall, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(WaitUntil([&] { return s.ErrorLog().find("stall request begun") != std::string::npos; }, 10));
  for (const char* path : {"/index.html", "/nocache/page.html", "/index.html"}) {
    EXPECT_LT(SecondsFor(s, path), 1.5) << path;
  }
  EXPECT_NE(ReadResponse(stall).find("stall\n"), std::string::npos);
  ::close(stall);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// Descriptors a process holds open now (-1 when they cannot be read).
int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// An answer that ends its connection (the keep-alive list has no room for
// it) reaches its client whole when the client sends its next request
// after the answer has left the server, before reading it (as a pipelining
// client may): the server closes in stages, shutting its sending side and
// reading what comes until the client closes. The client reads only after
// its late request, so the kernel still holds part of the answer when that
// request arrives, where a plain close resets the connection and destroys
// that part. From the file cache's memory, through the kernel's file copy,
// and from the full pipeline.
TEST(DaemonProcess, AnAnswerThatEndsItsConnectionSurvivesALateRequest) {
  ServerProcess s;
  s.Settings("MaxKeepAliveConnections 1\nFileCacheMaxFileSize 200000\n");
  std::ofstream(s.dir_ + "/root/held.txt") << std::string(180000, 'h');
  std::ofstream(s.dir_ + "/root/nocache/big.txt") << std::string(300000, 'n');
  RunCommand("chmod -R a+rX " + s.dir_ + "/root");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const struct {
    const char* what;
    const char* path;
    size_t length;
  } cases[] = {
      {"a file held in memory", "/held.txt", 180000},
      {"a file the kernel copies", "/big.txt", 300000},
      {"the full pipeline", "/nocache/big.txt", 300000},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) s.Curl("-o /dev/null " + s.Url(c.path));  // cached
    for (int round = 0; round < 5; ++round) {
      int fd = Connect(s.port_);
      ASSERT_GE(fd, 0);
      std::string get = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n";
      ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
      // The answer leaves the server meanwhile (the kernel holds what the
      // client has not taken).
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::string late = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
      ::send(fd, late.data(), late.size(), MSG_NOSIGNAL);
      std::string answer = ReadResponse(fd);
      size_t end = answer.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << c.what << ", round " << round;
      EXPECT_NE(answer.substr(0, end).find("Connection: close"), std::string::npos) << c.what;
      EXPECT_EQ(answer.size() - end - 4, c.length) << c.what << ", round " << round;
      // Then the end, not a reset (nor an answer to the late request).
      char x;
      EXPECT_EQ(::recv(fd, &x, 1, 0), 0) << c.what << ", round " << round << ": " << std::strerror(errno);
      ::close(fd);
    }
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// Connections closed in stages hold no thread: with one thread, clients
// whose answers ended their connections and that keep their end open
// (they neither close nor send) leave the next clients answered at once,
// and their connections end LingerTimeout after their answers (the server
// holds its descriptors again as before).
TEST(DaemonProcess, ConnectionsClosedInStagesHoldNoThreadAndEndOnTime) {
  ServerProcess s;
  s.Settings("RqThrottle 1\nMaxKeepAliveConnections 1\nLingerTimeout 1\n");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) ASSERT_LT(SecondsFor(s, "/index.html"), 5);  // cached
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(s.pid_) > 0; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = OpenDescriptors(s.pid_);
  std::vector<int> lingering;
  for (const char* path : {"/index.html", "/nocache/page.html"}) {
    for (int i = 0; i < 10; ++i) {
      int fd = Connect(s.port_);
      ASSERT_GE(fd, 0);
      std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
      ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      std::string answer = ReadResponse(fd);
      ASSERT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      lingering.push_back(fd);
    }
  }
  EXPECT_GE(OpenDescriptors(s.pid_), before + 10);
  EXPECT_LT(SecondsFor(s, "/nocache/page.html"), 1.0);
  EXPECT_LT(SecondsFor(s, "/index.html"), 1.0);
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(s.pid_) <= before; }, 5))
      << OpenDescriptors(s.pid_) << " descriptors open, " << before << " before";
  for (int fd : lingering) ::close(fd);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// A connection to the server on loopback whose receive buffer is set to
// `bytes` before it connects (so that the window it offers stays that
// small), or -1.
int ConnectWithReceiveBuffer(int port, int bytes) {
  int fd = ks::testing::ConnectLoopback(port, 0, bytes);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// A client that asks to keep its connection, is told to close it, and never
// reads an answer larger than its receive buffer: its connection, closed in
// stages, ends LingerTimeout after the answer, as the client takes nothing
// of what the kernel holds (not twice LingerTimeout, as when the first look
// took what the kernel held for the client's progress).
TEST(DaemonProcess, AClientThatNeverReadsItsAnswerHoldsItsClosingConnectionForLingerTimeout) {
  ServerProcess s;
  // Room for no kept connection; the whole answer fits in the send buffer.
  s.Settings("MaxKeepAliveConnections 1\nLingerTimeout 2\nSndBufSize 1048576\nFileCacheMaxFileSize 400000\n");
  std::ofstream(s.dir_ + "/root/held.txt") << std::string(300000, 'h');
  RunCommand("chmod a+r " + s.dir_ + "/root/held.txt");
  s.Start();
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) s.Curl("-o /dev/null " + s.Url("/held.txt"));  // cached
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = OpenDescriptors(s.pid_);
  int fd = ConnectWithReceiveBuffer(s.port_, 4096);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /held.txt HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  auto sent = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(s.pid_) > before; }, 2));
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(s.pid_) <= before; }, 8))
      << "the closing connection was not closed";
  double held = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_GT(held, 1.5);
  EXPECT_LT(held, 3.0) << s.ErrorLog();
  ::close(fd);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// With few descriptors free because many connections wait for their
// clients' close after their answers (clients that never read nor close),
// an answer that ends its connection is still closed in stages, the
// descriptor taken from one of those whose answer is out: a large answer
// whose client sends its next request after the answer has left the server
// comes whole, then its connection ends (not a reset).
TEST(DaemonProcess, AnAnswerThatEndsItsConnectionIsClosedInStagesWhenDescriptorsRunShort) {
  ServerProcess s;
  s.Settings("MaxKeepAliveConnections 1\nLingerTimeout 20\nFileCacheMaxFileSize 200000\n");
  std::ofstream(s.dir_ + "/root/held.txt") << std::string(180000, 'h');
  RunCommand("chmod a+r " + s.dir_ + "/root/held.txt");
  // 128 descriptors, 32 of them kept for the requests' own work.
  s.Start({}, false, /*nofile=*/128);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  for (int i = 0; i < 2; ++i) s.Curl("-o /dev/null " + s.Url("/held.txt"));  // cached
  const std::string small = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<int> lingering;
  for (int i = 0; i < 85; ++i) {
    int fd = Connect(s.port_);
    ASSERT_GE(fd, 0);
    ::send(fd, small.data(), small.size(), MSG_NOSIGNAL);
    lingering.push_back(fd);
  }
  // Every one answered (and left closing).
  for (int fd : lingering) ASSERT_NE(ReadResponse(fd).find("Connection: close"), std::string::npos);
  for (int round = 0; round < 3; ++round) {
    int fd = ConnectWithReceiveBuffer(s.port_, 4096);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /held.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::send(fd, small.data(), small.size(), MSG_NOSIGNAL);
    std::string answer = ReadResponse(fd);
    size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << "round " << round;
    EXPECT_EQ(answer.size() - end - 4, 180000u) << "round " << round;
    char x;
    EXPECT_EQ(::recv(fd, &x, 1, 0), 0) << "round " << round << ": " << std::strerror(errno);
    ::close(fd);
  }
  for (int fd : lingering) ::close(fd);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
