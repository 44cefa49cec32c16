// ks-admin under load and slow clients, bounded and on loopback: wrk asks
// for a static file while 200 connections that send nothing and 20 task
// programs that hang hold on; 200 silent and 200 trickling clients leave
// room for a fresh one. Every request is answered, and once those clients
// are gone the hung programs are ended and the active session threads are
// back at their minimum. Under a lowered descriptor limit, twice as many
// silent connections as descriptors leave room for a fresh client too; with
// the directory frozen, 600 logins at once leave static files, cached
// logins and the local superuser answered at once. Stopped under load 50
// times, the server ends cleanly every time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::AdminServer;
using ks::testing::Directory;
using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

// The accepting threads the fixture's kscore.conf asks for
// (RqThrottleMinPerSocket).
constexpr int kMinimumThreads = 8;
// The size of /dist/two.bin.
constexpr size_t kTwoMegabytes = 2000000;

// Waits (at most the given seconds) until cond holds; whether it does.
template <typename Cond>
bool WaitUntil(Cond cond, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process's session threads that are not parked (the daemon names its
// session threads by their state).
int RunningSessionThreads(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (ReadFile(tasks + "/" + e->d_name + "/comm") == "ks-session\n") ++n;
  }
  ::closedir(d);
  return n;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A loopback connection that commands run from here do not inherit (wrk
// takes only descriptors below a bound of its own).
int Connect(int port, int receive_timeout_seconds = 0) {
  int fd = ks::testing::ConnectLoopback(port, receive_timeout_seconds);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("admserv-load");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string ldif = suite_ + "/admin-server.ldif";
    ks::testing::MakeServerRootLdif(root_, port_, ldif);
    std::string data = ks::testing::SourceDir() + "/admserv/testdata";
    dir_ = Directory::Start({"--access", data + "/access.conf",
                             ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                             data + "/functions.ldif"})
               .release();
    ASSERT_NE(dir_, nullptr);
    std::string out;
    ASSERT_EQ(ks::testing::MakeServerRoot(root_, port_, dir_->dir + "/env", "", "", &out), 0) << out;
    // A task program that answers at once and then hangs in a child of its
    // own; it notes both process ids.
    std::string bin = root_ + "/bin/admin/admin/bin";
    std::string run = suite_ + "/run";
    RunCommand("mkdir -p " + ShellQuote(bin) + " " + ShellQuote(run) + " && chmod 777 " + ShellQuote(run));
    std::string hang = bin + "/hang.cgi";
    std::ofstream(hang) << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nstart\\n'\nsleep 300 &\n"
                        << "echo $$ $! > " << run << "/hang.$QUERY_STRING\nwait\n";
    ::chmod(hang.c_str(), 0755);
    std::ofstream(root_ + "/dist/ten.txt") << "0123456789";
    // A task program that answers at once, and a file of 2 MB.
    std::ofstream(bin + "/quiet.cgi") << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nquiet'\n";
    ::chmod((bin + "/quiet.cgi").c_str(), 0755);
    std::ofstream(root_ + "/dist/two.bin") << std::string(kTwoMegabytes, 't');
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }

  // A server a failed test leaves running is killed, not stopped.
  void TearDown() override {
    if (!server_.running()) return;
    server_.Signal(SIGKILL);
    server_.Wait();
  }

  // ks-admin in the foreground from the server's directory; with a
  // descriptor limit (RLIMIT_NOFILE) when one is given. Ready once it
  // serves a static file.
  void StartServer(rlim_t descriptor_limit = 0) {
    std::string err = suite_ + "/stderr";
    AdminServer::Options options{root_, AdminServer::DefaultArgs(root_), "", err};
    options.descriptor_limit = descriptor_limit;
    server_.Start(options);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return RunCommand("curl -s -o /dev/null -w '%{http_code}' " + Url("/dist/ten.txt")) == "200" ||
                 server_.Wait(0) >= 0;
        },
        30))
        << ReadFile(err);
    ASSERT_TRUE(server_.running()) << "ks-admin ended at start-up:\n" << ReadFile(err);
  }
  // SIGTERM; the exit status, or -1 when it did not end in time.
  int StopServer() {
    server_.Signal(SIGTERM);
    return server_.Wait(30);
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Errors() { return ReadFile(root_ + "/vevad-izav/logs/errors"); }

  static inline std::string suite_, root_;
  static inline int port_ = 0;
  static inline Directory* dir_ = nullptr;
  AdminServer server_;
};

TEST_F(LoadTest, WrkBesideIdleConnectionsAndHungTasks) {
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) == kMinimumThreads; }, 20))
      << RunningSessionThreads(server_.pid());

  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }

  // 20 task programs that hang, each with its client waiting for the rest.
  std::string credentials =
      RunCommand("printf '%s' " + ShellQuote("admin:" + dir_->admin_password) + " | base64 -w0");
  std::vector<int> hung;
  for (int i = 0; i < 20; ++i) {
    int fd = Connect(port_, 30);
    ASSERT_GE(fd, 0);
    std::string req = "GET /vevad-izav/tasks/operation/Hang?h" + std::to_string(i) +
                      " HTTP/1.0\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    hung.push_back(fd);
  }
  std::vector<std::pair<pid_t, pid_t>> programs;
  for (int i = 0; i < 20; ++i) {
    std::string note = suite_ + "/run/hang.h" + std::to_string(i);
    std::pair<pid_t, pid_t> p{0, 0};
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::istringstream(ReadFile(note)) >> p.first >> p.second;
          return p.second > 0;
        },
        30))
        << "task " << i << " did not start\n"
        << Errors();
    programs.push_back(p);
  }

  // The idle connections hold no thread: only the hung tasks' threads run
  // beside the accepting ones.
  EXPECT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) == kMinimumThreads + 20; }, 20))
      << RunningSessionThreads(server_.pid()) << " session threads running";

  // wrk meanwhile: every request answered, no error of any kind.
  int status = -1;
  std::string report =
      RunCommand("wrk -t2 -c40 -d3s --timeout 10s " + Url("/dist/ten.txt") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find(" requests in "), std::string::npos) << report;
  EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
  EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
  long requests = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" requests in ") != std::string::npos) requests = std::strtol(line.c_str(), nullptr, 10);
  }
  EXPECT_GT(requests, 100) << report;

  // The hung programs' clients leave: the programs and their children end.
  for (int fd : hung) ::close(fd);
  for (const auto& [program, child] : programs) {
    if (program <= 0) continue;
    EXPECT_TRUE(WaitUntil([&] { return Gone(program) && Gone(child); }, 15))
        << "task program " << program << " or its child " << child << " still runs";
  }
  for (int fd : idle) ::close(fd);

  // The threads added for the load park again.
  EXPECT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) == kMinimumThreads; }, 20))
      << RunningSessionThreads(server_.pid()) << " session threads running";
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

// 200 clients that send nothing and 200 that send their request head a
// line at a time leave room for others: a fresh client is answered within
// a second, again and again, and once they are gone the running session
// threads are back at their minimum.
TEST_F(LoadTest, IdleAndTricklingClientsLeaveRoomForAFreshOne) {
  StartServer();
  std::vector<int> idle, trickling;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::string line = "GET /dist/ten.txt HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    trickling.push_back(fd);
  }
  // Each trickling head holds a thread; the idle connections hold none.
  EXPECT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) >= 200 + kMinimumThreads; }, 30))
      << RunningSessionThreads(server_.pid());
  for (int round = 0; round < 5; ++round) {
    std::string header = "X-Round: " + std::to_string(round) + "\r\n";
    for (int fd : trickling) ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    auto start = Clock::now();
    std::string code = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url("/dist/ten.txt"));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(code, "200") << "round " << round;
    EXPECT_LT(took, 1.0) << "round " << round;
  }
  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) == kMinimumThreads; }, 30))
      << RunningSessionThreads(server_.pid()) << " session threads running";
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

// Lines of text that hold a phrase.
int CountLines(const std::string& text, const std::string& phrase) {
  int n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.find(phrase) != std::string::npos;
  return n;
}

// Twice as many silent connections as ks-admin has descriptors: the oldest
// silent ones are closed to make room, so a fresh client is answered within
// a second, again and again, and the error log says so once, not once per
// connection (nor "Too many open files" for every accept).
TEST_F(LoadTest, SilentConnectionsBeyondTheDescriptorLimitLeaveRoom) {
  constexpr int kLimit = 512;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2 * kLimit + 256) GTEST_SKIP() << "too few descriptors here";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4 * kLimit : std::min<rlim_t>(own.rlim_max, 4 * kLimit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const size_t mark = Errors().size();  // the suite's servers share the error log
  StartServer(kLimit);

  // Connected without waiting: a server out of descriptors leaves its
  // backlog full, and a connect would then wait for the kernel's retries.
  std::vector<int> silent;
  for (int i = 0; i < 2 * kLimit; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    silent.push_back(fd);
  }
  // Every one established (in or through the server's accept queue), and
  // the server has accepted them all: the queue is empty. (Bounded well
  // below AcceptTimeout, which would end the silent ones anyway.)
  auto established = [&] {
    std::vector<pollfd> fds;
    for (int fd : silent) fds.push_back({fd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 0);
    int n = 0;
    for (const pollfd& p : fds) n += (p.revents & POLLOUT) != 0;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return established() == 2 * kLimit; }, 8)) << established() << " established";
  // The kernel hands them over after a second without bytes; the server
  // then closes the oldest to make room.
  EXPECT_TRUE(WaitUntil([&] { return CountLines(Errors().substr(mark), "closing the oldest") > 0; }, 8))
      << Errors().substr(mark);
  EXPECT_TRUE(WaitUntil([&] { return ks::testing::ListenBacklog(port_) == 0; }, 4))
      << ks::testing::ListenBacklog(port_) << " connections not accepted";

  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    std::string code = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url("/dist/ten.txt"));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(code, "200") << "round " << round;
    EXPECT_LT(took, 1.0) << "round " << round;
  }
  for (int fd : silent) ::close(fd);
  std::string errors = Errors().substr(mark);
  EXPECT_EQ(CountLines(errors, "closing the oldest"), 1) << errors;
  EXPECT_LE(CountLines(errors, "Too many open files"), 1) << errors;
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// Connects `count` clients at once (without waiting); false unless all are
// established within a few seconds.
bool ConnectAtOnce(int port, int count, std::vector<int>* fds) {
  for (int i = 0; i < count; ++i) {
    int fd = ks::testing::StartConnectLoopback(port);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds->push_back(fd);
  }
  return WaitUntil(
      [&] {
        std::vector<pollfd> p;
        for (int fd : *fds) p.push_back({fd, POLLOUT, 0});
        ::poll(p.data(), p.size(), 0);
        return std::all_of(p.begin(), p.end(), [](const pollfd& q) { return (q.revents & POLLOUT) != 0; });
      },
      8);
}

// Sends `request` on every connection, then reads every answer to its end
// (at most 15 s in all): how many were answered 200 with `body`.
int SendAndCountAnswers(const std::vector<int>& fds, const std::string& request, const std::string& body) {
  std::vector<std::string> got(fds.size());
  std::vector<pollfd> open;
  for (int fd : fds) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      open.push_back({fd, POLLIN, 0});
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!open.empty() && Clock::now() < deadline) {
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t i = 0; i < open.size();) {
      if (open[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        size_t at = static_cast<size_t>(std::find(fds.begin(), fds.end(), open[i].fd) - fds.begin());
        got[at].append(buf, static_cast<size_t>(n));
        open[i].revents = 0;
        ++i;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++i;
        continue;
      }
      open.erase(open.begin() + static_cast<long>(i));  // the end, or a reset
    }
  }
  int answered = 0;
  for (const std::string& g : got) {
    answered += g.compare(0, 12, "HTTP/1.1 200") == 0 && g.size() > body.size() &&
                g.compare(g.size() - body.size(), body.size(), body) == 0;
  }
  return answered;
}

// Under a common descriptor limit, new connections wait for their first
// request as long as descriptors are free: 800 clients that connect at
// once and send their request 0.2 s later are all answered at 1024
// descriptors. At 256, 100 such clients come after 150 that have sent
// nothing for a second and a half (the kernel hands such a connection over
// after a second), more than the descriptors allow: every late sender's
// request is answered (the oldest silent ones are closed when room is
// needed, and the error log says so once). 300 late senders alone at 256,
// more than the descriptors allow, are all answered too: none of them is
// closed while its request is on its way (the kernel hands each over with
// its request).
TEST_F(LoadTest, LateSendersAreAnsweredWhileDescriptorsAreFree) {
  const struct {
    rlim_t limit;
    int silent;  // connections that send nothing, made first, a second before the others
    int late;    // clients that send their request 0.2 s after connecting
  } cases[] = {{1024, 0, 800}, {256, 150, 100}, {256, 0, 300}};
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) GTEST_SKIP() << "too few descriptors here";
  if (std::atoi(ReadFile("/proc/sys/net/core/somaxconn").c_str()) < 1024) {
    GTEST_SKIP() << "net.core.somaxconn is below 1024";
  }
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("descriptor limit " + std::to_string(c.limit));
    const size_t mark = Errors().size();  // the suite's servers share the error log
    StartServer(c.limit);
    if (HasFatalFailure()) break;
    std::vector<int> silent, late;
    ASSERT_TRUE(ConnectAtOnce(port_, c.silent, &silent));
    // The kernel hands a connection without bytes over after a second.
    if (c.silent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto start = Clock::now();
    ASSERT_TRUE(ConnectAtOnce(port_, c.late, &late));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(200));
    int answered = SendAndCountAnswers(late, "GET /dist/ten.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                       "0123456789");
    EXPECT_EQ(answered, c.late) << Errors();
    for (int fd : late) ::close(fd);
    for (int fd : silent) ::close(fd);
    std::string errors = Errors().substr(mark);
    // Once per burst at most (late senders take no descriptor before their
    // request comes, so they may not need the silent ones' at all).
    EXPECT_LE(CountLines(errors, "closing the oldest connections that have sent no request"), c.silent > 0 ? 1 : 0)
        << errors;
    EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// An answer to one request over its own connection (HTTP/1.0).
struct Answer {
  int status = 0;  // 0: none came
  double seconds = 0;
};

std::string BasicCredentials(const std::string& user, const std::string& password) {
  return RunCommand("printf '%s' " + ShellQuote(user + ":" + password) + " | base64 -w0");
}

std::string LoginRequest(const std::string& path, const std::string& credentials) {
  return "GET " + path + " HTTP/1.0\r\n" + (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") +
         "\r\n";
}

// The status of an HTTP answer's first bytes, or 0.
int StatusOf(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

Answer Fetch(int port, const std::string& request) {
  Answer a;
  auto start = Clock::now();
  int fd = Connect(port, 10);
  if (fd < 0) return a;
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  a.status = StatusOf(got);
  return a;
}

// Resumes a paused directory when the test ends, however it ends.
struct ResumeAtEnd {
  const Directory* dir;
  ~ResumeAtEnd() { dir->Resume(); }
};

// With the directory frozen, 600 logins at once: at most a few threads wait
// on it, the others are answered at once (503: nothing could check them),
// and once a directory request has timed out every login that needs the
// directory is; static files, a cached login and the local superuser are
// answered within a second throughout. When the directory is back, logins
// are checked by it again.
TEST_F(LoadTest, AFrozenDirectoryStallsNeitherStaticFilesNorCachedLoginsNorTheSuperuser) {
  constexpr int kLogins = 600;
  // The server waits this long for the directory (its default time-out).
  constexpr double kDirectoryTimeout = 30;
  std::string pages = root_ + "/bin/user/admin/html";
  RunCommand("mkdir -p " + ShellQuote(pages) + " && printf page > " + ShellQuote(pages + "/page.html") +
             " && chmod -R a+rX " + ShellQuote(root_ + "/bin/user"));
  StartServer();
  const std::string page = "/bin/user/admin/html/page.html";
  const std::string cached = LoginRequest(page, BasicCredentials("admin", dir_->admin_password));
  std::string superuser_password = ReadFile(root_ + "/admpw.password");
  while (!superuser_password.empty() && superuser_password.back() == '\n') superuser_password.pop_back();
  const std::string superuser = LoginRequest(page, BasicCredentials("admin", superuser_password));
  const std::string fixed = LoginRequest("/dist/ten.txt", "");
  // The directory proves the login once; the cache answers after that.
  ASSERT_EQ(Fetch(port_, cached).status, 200) << Errors();
  ASSERT_EQ(Fetch(port_, LoginRequest(page, BasicCredentials("nobody-here", "wrong"))).status, 401);

  dir_->Pause();
  ResumeAtEnd resume{dir_};
  std::vector<int> logins;
  for (int i = 0; i < kLogins; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string req = LoginRequest(page, BasicCredentials("bogus" + std::to_string(i), "wrong"));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    logins.push_back(fd);
  }
  auto sent = Clock::now();
  // The logins' answers, as they come.
  std::vector<Answer> answers(kLogins);  // the reader's until it ends
  std::atomic<int> answered{0};
  std::thread reader([&] {
    std::vector<std::string> got(kLogins);
    int open = kLogins;
    auto deadline = sent + std::chrono::duration<double>(kDirectoryTimeout * 2 + 20);
    while (open > 0 && Clock::now() < deadline) {
      std::vector<pollfd> fds;
      std::vector<int> which;
      for (int i = 0; i < kLogins; ++i) {
        if (logins[i] < 0) continue;
        fds.push_back({logins[i], POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      for (size_t j = 0; j < fds.size(); ++j) {
        if (!fds[j].revents) continue;
        int i = which[j];
        char buf[4096];
        ssize_t n = ::recv(logins[i], buf, sizeof buf, 0);
        if (n > 0) {
          if (got[i].empty()) {
            answers[i].seconds = std::chrono::duration<double>(Clock::now() - sent).count();
            ++answered;
          }
          got[i].append(buf, static_cast<size_t>(n));
          continue;
        }
        answers[i].status = StatusOf(got[i]);
        ::close(logins[i]);
        logins[i] = -1;
        --open;
      }
    }
  });
  // Until every login is answered (and a while after): the other requests.
  struct Probe {
    const char* what;
    const std::string* request;
  };
  const Probe probes[] = {{"static file", &fixed}, {"cached login", &cached}, {"superuser", &superuser}};
  auto all_answered = [&] { return answered.load() == kLogins; };
  int rounds = 0;
  auto end = sent + std::chrono::duration<double>(kDirectoryTimeout * 2 + 20);
  while (Clock::now() < end && (!all_answered() || rounds < 10)) {
    for (const Probe& p : probes) {
      Answer a = Fetch(port_, *p.request);
      EXPECT_EQ(a.status, 200) << p.what << " in round " << rounds;
      EXPECT_LT(a.seconds, 1.0) << p.what << " in round " << rounds;
    }
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  reader.join();
  for (int fd : logins) {
    if (fd >= 0) ::close(fd);
  }
  int late = 0, unanswered = 0;
  for (const Answer& a : answers) {
    if (a.seconds == 0) {
      ++unanswered;
      continue;
    }
    if (a.seconds > 2) ++late;
    EXPECT_EQ(a.status, 503);
  }
  EXPECT_EQ(unanswered, 0);
  // Only the logins that were waiting on the directory when it timed out.
  EXPECT_LE(late, 16);
  // Once marked down, a login that needs the directory is answered at once.
  Answer marked = Fetch(port_, LoginRequest(page, BasicCredentials("bogus-after", "wrong")));
  EXPECT_EQ(marked.status, 503);
  EXPECT_LT(marked.seconds, 1.0);

  // The directory back: after the short interval the next login is checked
  // by it again (a wrong one is refused, not answered 503).
  dir_->Resume();
  EXPECT_TRUE(WaitUntil(
      [&] { return Fetch(port_, LoginRequest(page, BasicCredentials("bogus-again", "wrong"))).status == 401; }, 30));
  EXPECT_EQ(CountLines(Errors(), "marked down"), 1) << Errors();
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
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

// A 2 MB file asked for on a connection of its own, with a second request
// sent 100 ms later on the same connection before the answer is read (as a
// pipelining client may): whether the file came whole, and then either the
// second answer or the connection's end (not a reset).
bool LargeAnswerWithALateRequestComesWhole(int port, std::string* why) {
  int fd = Connect(port, 10);
  if (fd < 0) {
    *why = "cannot connect";
    return false;
  }
  const std::string get = "GET /dist/two.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string late = "GET /dist/ten.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool sent = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sent = sent && ::send(fd, late.data(), late.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(late.size());
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  int err = n < 0 ? errno : 0;
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  size_t body = end == std::string::npos ? 0 : std::min(got.size() - end - 4, kTwoMegabytes);
  if (sent && err == 0 && StatusOf(got) == 200 && body == kTwoMegabytes &&
      got.compare(end + 4, kTwoMegabytes, std::string(kTwoMegabytes, 't')) == 0) {
    return true;
  }
  *why = "status " + std::to_string(StatusOf(got)) + ", " + std::to_string(body) + " bytes of the file" +
         (err ? std::string(", then ") + std::strerror(err) : std::string());
  return false;
}

// wrk's count of one kind of socket error ("read", "write", ...) in its
// report; 0 when it reports none.
long WrkSocketErrors(const std::string& report, const std::string& kind) {
  size_t at = report.find("Socket errors:");
  if (at == std::string::npos) return 0;
  at = report.find(kind + " ", at);
  return at == std::string::npos ? 0 : std::atol(report.c_str() + at + kind.size() + 1);
}

// Under 256 descriptors, a crowd of 600 clients that keep their connections
// and ask again at once (wrk), more than the descriptors: the connections
// never take the descriptors the requests' own work needs. Beside the
// crowd, a logged-in task and a static file on new connections are
// answered within 2 s again and again, a 2 MB answer followed by a late
// request comes whole, the server never holds all its descriptors, and the
// error log says what happens once per burst, not once per request. None
// of the crowd's connections is closed under its request: the clients the
// descriptors leave no room for wait in the listen queue (before, each new
// connection past the reserve closed the oldest one that had not sent its
// request yet, a moment after its connect: wrk counted them as read
// errors).
TEST_F(LoadTest, AKeptCrowdBeyondTheDescriptorsLeavesThemForTheRequestsWork) {
  constexpr int kLimit = 256;
  constexpr int kCrowd = 600;
  constexpr int kSeconds = 6;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2 * kCrowd) GTEST_SKIP() << "too few descriptors here";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4 * kCrowd : std::min<rlim_t>(own.rlim_max, 4 * kCrowd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const size_t mark = Errors().size();  // the suite's servers share the error log
  StartServer(kLimit);
  const std::string task = LoginRequest("/vevad-izav/tasks/operation/Quiet",
                                        BasicCredentials("admin", dir_->admin_password));
  const std::string file = LoginRequest("/dist/ten.txt", "");
  ASSERT_EQ(Fetch(port_, task).status, 200) << Errors();  // the login is cached from now on
  std::string whole_why;
  ASSERT_TRUE(LargeAnswerWithALateRequestComesWhole(port_, &whole_why)) << whole_why;

  std::atomic<bool> sampling{true};
  std::atomic<int> most_open{0};
  std::thread sampler([&] {
    while (sampling) {
      most_open = std::max(most_open.load(), OpenDescriptors(server_.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string report;
  std::thread crowd([&] {
    report = RunCommand("wrk -t1 -c" + std::to_string(kCrowd) + " -d" + std::to_string(kSeconds) +
                        "s --timeout 10s " + Url("/dist/ten.txt") + " 2>&1");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the crowd is there
  const auto end = Clock::now() + std::chrono::seconds(kSeconds - 1);
  int rounds = 0, cut = 0;
  double slowest = 0;
  std::vector<std::string> notes;
  while (Clock::now() < end) {
    for (const std::string* request : {&task, &file}) {
      Answer a = Fetch(port_, *request);
      slowest = std::max(slowest, a.seconds);
      if (a.status != 200 || a.seconds >= 2.0) {
        notes.push_back((request == &task ? "task" : "file") + std::string(" in round ") + std::to_string(rounds) +
                        ": " + std::to_string(a.status) + " after " + std::to_string(a.seconds) + " s");
      }
    }
    if (rounds % 2 == 0 && !LargeAnswerWithALateRequestComesWhole(port_, &whole_why)) {
      ++cut;
      notes.push_back("2 MB answer in round " + std::to_string(rounds) + ": " + whole_why);
    }
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  crowd.join();
  sampling = false;
  sampler.join();
  RecordProperty("slowest_answer_ms", static_cast<int>(slowest * 1000));
  RecordProperty("most_open_descriptors", most_open.load());
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  EXPECT_EQ(all, "") << report;
  EXPECT_EQ(cut, 0);
  EXPECT_GE(rounds, 3);
  EXPECT_NE(report.find(" requests in "), std::string::npos) << report;
  EXPECT_EQ(WrkSocketErrors(report, "read"), 0) << report;
  EXPECT_EQ(WrkSocketErrors(report, "write"), 0) << report;
  std::cout << rounds << " rounds, slowest answer " << slowest << " s, at most " << most_open.load()
            << " descriptors open; the crowd:\n" << report;
  EXPECT_LT(most_open.load(), kLimit) << report;
  std::string errors = Errors().substr(mark);
  EXPECT_LE(CountLines(errors, "Too many open files"), 1) << errors;
  // A line when descriptors run short, one for each other kind of measure
  // taken in the burst at most.
  EXPECT_LE(CountLines(errors, "descriptors run short"), 1) << errors;
  EXPECT_LE(CountLines(errors, "descriptors still short"), 6) << errors;
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// The crowds that make no progress, each run by the test on a thread of
// its own, every connection opened again as soon as the server ends it:
// silent ones send nothing; trickling ones send a request head that never
// ends, a byte every 0.4 s from 0.4 s after their connect; never-reading
// ones ask for a large file on a kept connection with a 2 KiB receive
// buffer and never read (reopened, too, 3 s after their connect: a
// connection the server ended while its answer waited for the window
// shows its client nothing).
enum class CrowdKind { kSilent, kTrickling, kNeverReading };

struct CrowdCase {
  const char* name;
  CrowdKind kind;
  int count;        // at 256 descriptors
  int threads = 0;  // RqThrottle of the server (0: the fixture's, 512)
};

// The case's name, for the test's name in the listings.
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

// Keeps the crowd's `count` connections open until `stop`; how many it
// opened in all.
long RunCrowd(const CrowdCase& c, int port, const std::string& large_path, const std::atomic<bool>& stop) {
  struct Member {
    int fd = -1;
    Clock::time_point opened, next_byte;
    bool asked = false;  // never-reading: its request is sent
    size_t sent = 0;     // trickling: the bytes of its head sent
  };
  const std::string ask = "GET " + large_path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head = "GET /dist/ten.txt?";
  long opened = 0;
  auto open = [&](Member& m) {
    m = Member{};
    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.fd < 0) return;
    if (c.kind == CrowdKind::kNeverReading) {
      int small = 2048;
      ::setsockopt(m.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      ::close(m.fd);
      m.fd = -1;
      return;
    }
    m.opened = Clock::now();
    m.next_byte = m.opened + std::chrono::milliseconds(400);
    ++opened;
  };
  std::vector<Member> members(static_cast<size_t>(c.count));
  for (Member& m : members) open(m);
  std::vector<pollfd> fds(members.size());
  while (!stop) {
    for (size_t i = 0; i < members.size(); ++i) {
      short events = POLLRDHUP;
      if (c.kind != CrowdKind::kNeverReading) events |= POLLIN;
      if (c.kind == CrowdKind::kNeverReading && !members[i].asked) events |= POLLOUT;
      fds[i] = {members[i].fd, events, 0};
    }
    ::poll(fds.data(), fds.size(), 20);
    const auto now = Clock::now();
    for (size_t i = 0; i < members.size(); ++i) {
      Member& m = members[i];
      bool ended = m.fd < 0 || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!ended && (fds[i].revents & POLLIN)) {
        char buf[4096];
        ended = ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
      }
      if (!ended && c.kind == CrowdKind::kNeverReading) {
        if (!m.asked && (fds[i].revents & POLLOUT)) {
          m.asked = ::send(m.fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());
          ended = !m.asked;
        }
        ended = ended || now - m.opened >= std::chrono::seconds(3);
      }
      if (!ended && c.kind == CrowdKind::kTrickling && now >= m.next_byte) {
        // The head a byte at a time, then a target that never ends.
        char byte = m.sent < head.size() ? head[m.sent] : 'a';
        ssize_t n = ::send(m.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ended = n < 0 && errno != EAGAIN;
        ++m.sent;
        m.next_byte += std::chrono::milliseconds(400);
      }
      if (ended) {
        if (m.fd >= 0) ::close(m.fd);
        open(m);
      }
    }
  }
  for (Member& m : members) {
    if (m.fd >= 0) ::close(m.fd);
  }
  return opened;
}

// Under 256 descriptors, beside each crowd that makes no progress (1,500
// silent connections, 300 trickling heads, 300 clients that never read
// their answer), more than the descriptors and each connection reopened
// as soon as it ends: an administrator's task, its time counted from
// before its connect, is answered within 2 s again and again. The
// connections that make no progress are closed to make room, the oldest
// first whatever their age, and their threads given up; clients that
// send their request with their connect never wait behind them in the
// listen queue. (Before, accepts paused while descriptors were short and a
// new connection was closed only after half a second of silence: the
// crowd filled the listen queue and each task waited seconds behind it; a
// trickling head counted as one whose bytes had come, never closed, and
// held its thread until RequestHeadTimeout; a client that never read held
// its thread, its connection and its file for ClientTimeout.)
//
// With RqThrottle 32, 100 trickling heads run the threads short before the
// descriptors: the threads of those a quarter second behind ClientMinRate
// are given up as soon as they are (before, only once a ClientBusyTimeout
// behind and as another thread went busy: with every thread taken by
// heads too young to be judged, none went busy, and the crowd was given
// up by the share rule alone, in bursts a second apart, the task waiting
// seconds in the listen queue). The never-reading crowd comes in bursts
// (all its connections are reopened together): however many come at
// once, the reserve of descriptors is kept for the requests' own work, and
// no file or pipe fails (before, the first of each burst were accepted on
// a count of descriptors up to a second old, and their files took the
// reserve: the task's program found no descriptor for its pipes, 500).
//
// KS_CROWD_DESCRIPTORS=1024 runs the same with crowds four times as
// large, and KS_CROWD_MIX=1 adds the three crowds at once (750 silent, 100
// trickling and 75 never-reading connections at 256 descriptors).
class CrowdBesideTask : public LoadTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdBesideTask, TheTaskIsAnsweredWithinTwoSeconds) {
  const CrowdCase& c = GetParam();
  const char* limit_setting = std::getenv("KS_CROWD_DESCRIPTORS");
  const int kLimit = limit_setting && std::atoi(limit_setting) > 0 ? std::atoi(limit_setting) : 256;
  const int scale = std::max(1, kLimit / 256);
  std::vector<CrowdCase> crowds;
  if (std::string(c.name) == "mix") {
    if (!std::getenv("KS_CROWD_MIX")) GTEST_SKIP() << "for the figures only (KS_CROWD_MIX)";
    crowds = {{"silent", CrowdKind::kSilent, 750 * scale},
              {"trickling", CrowdKind::kTrickling, 100 * scale},
              {"never_reading", CrowdKind::kNeverReading, 75 * scale}};
  } else {
    crowds = {{c.name, c.kind, c.count * scale}};
  }
  constexpr int kSeconds = 5;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t wanted = 4096 * static_cast<rlim_t>(scale);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < wanted) GTEST_SKIP() << "too few descriptors here";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(own.rlim_max, wanted);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::string large = "/dist/ten-mib.bin";
  std::ofstream(root_ + large) << std::string(10 * 1024 * 1024, 'm');
  // The fixture's settings come back however the test ends.
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path, std::ios::trunc) << text; }
  } settings{root_ + "/vevad-izav/config/kscore.conf", ""};
  settings.text = ReadFile(settings.path);
  if (c.threads > 0) std::ofstream(settings.path, std::ios::app) << "RqThrottle " << c.threads << "\n";
  const size_t mark = Errors().size();  // the suite's servers share the error log
  StartServer(kLimit);
  const std::string task = LoginRequest("/vevad-izav/tasks/operation/Quiet",
                                        BasicCredentials("admin", dir_->admin_password));
  ASSERT_EQ(Fetch(port_, task).status, 200) << Errors();  // the login is cached from now on

  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> crowd;
  for (const CrowdCase& each : crowds) {
    crowd.emplace_back([&, each] { opened += RunCrowd(each, port_, large, stop); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the crowd is there, and past a second old
  const auto end = Clock::now() + std::chrono::seconds(kSeconds);
  std::vector<double> took;
  std::string notes;
  while (Clock::now() < end) {
    Answer a = Fetch(port_, task);
    took.push_back(a.seconds);
    if (a.status != 200 || a.seconds >= 2.0) {
      notes += "task " + std::to_string(took.size()) + ": " + std::to_string(a.status) + " after " +
               std::to_string(a.seconds) + " s\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (std::thread& t : crowd) t.join();
  std::sort(took.begin(), took.end());
  const double median = took.empty() ? 0 : took[took.size() / 2];
  const double slowest = took.empty() ? 0 : took.back();
  RecordProperty("median_task_ms", static_cast<int>(median * 1000));
  RecordProperty("slowest_task_ms", static_cast<int>(slowest * 1000));
  std::cout << c.name << " at " << kLimit << " descriptors: " << took.size() << " tasks, median " << median
            << " s, slowest " << slowest << " s; the crowd opened " << opened.load() << " connections\n";
  EXPECT_EQ(notes, "") << Errors().substr(mark);
  EXPECT_GE(took.size(), 3u);
  std::string errors = Errors().substr(mark);
  EXPECT_EQ(CountLines(errors, "Too many open files"), 0) << errors;
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
  ::unlink((root_ + large).c_str());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdBesideTask,
                         ::testing::Values(CrowdCase{"silent", CrowdKind::kSilent, 1500},
                                           CrowdCase{"trickling", CrowdKind::kTrickling, 300},
                                           CrowdCase{"trickling_few_threads", CrowdKind::kTrickling, 100, 32},
                                           CrowdCase{"never_reading", CrowdKind::kNeverReading, 300},
                                           CrowdCase{"mix", CrowdKind::kSilent, 0}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.name; });

// Stopped while clients ask for static files and logins and others hold
// silent and kept connections, 50 times: every stop ends with status 0, and
// the sanitizers report nothing (no thread of the server outlives the state
// it uses).
TEST_F(LoadTest, StopsCleanlyUnderLoadFiftyTimes) {
  std::string pages = root_ + "/bin/user/admin/html";
  RunCommand("mkdir -p " + ShellQuote(pages) + " && printf page > " + ShellQuote(pages + "/page.html") +
             " && chmod -R a+rX " + ShellQuote(root_ + "/bin/user"));
  const std::string login =
      LoginRequest("/bin/user/admin/html/page.html", BasicCredentials("admin", dir_->admin_password));
  const std::string fixed = LoginRequest("/dist/ten.txt", "");
  // The exit waits this long for busy sessions (3 s by default), under
  // load every time.
  std::string kscore = root_ + "/vevad-izav/config/kscore.conf";
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path, std::ios::trunc) << text; }
  } restore{kscore, ReadFile(kscore)};
  std::ofstream(kscore, std::ios::app) << "TerminateTimeout 1\n";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartServer();
    if (HasFatalFailure()) break;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&, c] {
        while (!stop.load()) {
          if (Fetch(port_, c % 2 ? login : fixed).status != 0) ++answered;
        }
      });
    }
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) idle.push_back(fd);
    }
    // Kept connections: a request answered, the connection left open.
    std::string kept_request = "GET /dist/ten.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
      int fd = Connect(port_);
      if (fd < 0) continue;
      ::send(fd, kept_request.data(), kept_request.size(), MSG_NOSIGNAL);
      idle.push_back(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 20; }, 20)) << answered.load();
    int status = StopServer();
    stop = true;
    for (std::thread& t : clients) t.join();
    for (int fd : idle) ::close(fd);
    std::string err = ReadFile(suite_ + "/stderr");
    ASSERT_EQ(status, 0) << err << Errors();
    ASSERT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    ASSERT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
}

}  // namespace
