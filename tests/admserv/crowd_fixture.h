// What the tests of ks-admin beside crowds share: a private directory with
// the administration server's entries and a server root for the suite, the
// server started from it, and plain requests answered or not within a time.
//
// The suite's server root holds a static file (/dist/ten.txt) and a page
// behind the login (/bin/user/admin/html/page.html); a suite adds what its
// crowds need after SetUpServerRoot. A server a failed test leaves running
// is killed, not stopped.
#ifndef TESTS_ADMSERV_CROWD_FIXTURE_H
#define TESTS_ADMSERV_CROWD_FIXTURE_H

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::testing::crowd {

using Clock = std::chrono::steady_clock;

using ks::testing::WaitUntil;

struct Answer {
  int status = 0;  // 0: none came
  double seconds = 0;
  std::string head;  // the answer's head, without its blank line
};

// One request on a connection of its own (a 10 s receive time-out), the
// answer read to its end.
inline Answer Fetch(int port, const std::string& request) {
  Answer a;
  auto start = Clock::now();
  int fd = ConnectLoopback(port, 10);
  if (fd < 0) return a;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not inherited by commands run from here
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got.size() >= 12 && got.compare(0, 5, "HTTP/") == 0) a.status = std::atoi(got.c_str() + 9);
  a.head = got.substr(0, got.find("\r\n\r\n"));
  return a;
}

inline int StartConnect(int port) { return ks::testing::StartConnectLoopback(port); }

class CrowdFixture : public ::testing::Test {
 protected:
  // The directory and the server root, in a temporary directory named after
  // `name`; `settings` go into the server's kscore.conf, `environment`
  // before make-serverroot.sh.
  static void SetUpServerRoot(const std::string& name, const std::string& settings,
                              const std::string& environment) {
    suite_ = MakeTempDir(name);
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string ldif = suite_ + "/admin-server.ldif";
    MakeServerRootLdif(root_, port_, ldif);
    std::string data = SourceDir() + "/admserv/testdata";
    dir_ = Directory::Start({"--access", data + "/access.conf", SourceDir() + "/tests/fixtures/directory/base.ldif",
                             ldif, data + "/functions.ldif"})
               .release();
    ASSERT_NE(dir_, nullptr);
    std::string out;
    ASSERT_EQ(MakeServerRoot(root_, port_, dir_->dir + "/env", "", environment, &out), 0) << out;
    std::ofstream(root_ + "/dist/ten.txt") << "0123456789";
    std::string pages = root_ + "/bin/user/admin/html";
    RunCommand("mkdir -p " + ShellQuote(pages) + " && printf page > " + ShellQuote(pages + "/page.html") +
               " && chmod -R a+rX " + ShellQuote(root_ + "/bin/user"));
    std::ofstream(root_ + "/vevad-izav/config/kscore.conf", std::ios::app) << settings;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_));
  }
  void TearDown() override {
    if (!server_.running()) return;
    server_.Signal(SIGKILL);
    server_.Wait();
  }

  // ks-admin in the foreground from the server's directory (on the CPUs
  // given, or on the test's), ready once it serves the static file.
  void StartServer(const std::vector<int>& cpus = {}) {
    std::string err = suite_ + "/stderr";
    AdminServer::Options options{root_, AdminServer::DefaultArgs(root_), "", err};
    options.cpus = cpus;
    server_.Start(options);
    ASSERT_TRUE(WaitUntil([&] { return Fetch(port_, Get("/dist/ten.txt")).status == 200 || server_.Wait(0) >= 0; },
                          30))
        << ReadFile(err);
    ASSERT_TRUE(server_.running()) << ReadFile(err);
  }

  static std::string Get(const std::string& path, const std::string& credentials = "") {
    return "GET " + path + " HTTP/1.0\r\n" +
           (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n";
  }
  // The directory administrator's Basic credentials.
  static std::string AdminCredentials() {
    return RunCommand("printf '%s' " + ShellQuote("admin:" + dir_->admin_password) + " | base64 -w0");
  }
  std::string Errors() { return ReadFile(root_ + "/vevad-izav/logs/errors"); }

  static inline std::string suite_, root_;
  static inline int port_ = 0;
  static inline Directory* dir_ = nullptr;
  AdminServer server_;
};

}  // namespace ks::testing::crowd

#endif
