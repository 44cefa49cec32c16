// Flexible access-log lines of the daemon's answers, the fast path's
// included: the test server with a flexible log beside its common log,
// driven by curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Whether text matches the pattern, in which '#' stands for a digit, '@'
// for a letter, '~' for a sign and '*' for a run of non-blank characters.
bool Matches(const char* p, const char* t) {
  for (; *p; ++p, ++t) {
    switch (*p) {
      case '#':
        if (!std::isdigit(static_cast<unsigned char>(*t))) return false;
        break;
      case '@':
        if (!std::isalpha(static_cast<unsigned char>(*t))) return false;
        break;
      case '~':
        if (*t != '+' && *t != '-') return false;
        break;
      case '*':
        if (!*t || *t == ' ' || *t == '\n') return false;
        while (t[1] && t[1] != ' ' && t[1] != '\n') ++t;
        break;
      default:
        if (*p != *t) return false;
    }
  }
  return *t == '\0';
}

// One server in the foreground; its flexible log's format is the given
// text (null: the default format).
class FlexServer {
 public:
  explicit FlexServer(const char* format) {
    dir_ = ks::testing::MakeTempDir("flexlogd");
    RunCommand("mkdir -p " + dir_ + "/root " + dir_ + "/logs");
    std::ofstream(dir_ + "/root/index.html") << "<p>hello</p>\n";
    ::chmod(dir_.c_str(), 0755);
    RunCommand("chmod -R a+rX " + dir_ + "/root; chmod 0777 " + dir_ + "/logs");
    port_ = ks::testing::FreePort();
    std::vector<std::string> args = {std::string(KS_BINARY_DIR) + "/lib/httpdaemon/ks_daemon_testserver",
                                     "-p", std::to_string(port_), "-r", dir_ + "/root", "-l", dir_ + "/logs",
                                     "-c", dir_, "-n", "-F"};
    if (::geteuid() == 0) {
      args.push_back("-u");
      args.push_back("nobody");
    }
    // The server's environment is made before the fork: the child only
    // redirects its output and runs the program.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KS_TEST_FLEX_FORMAT=", 20) != 0) env.emplace_back(*e);
    }
    if (format) env.push_back(std::string("KS_TEST_FLEX_FORMAT=") + format);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errfile = dir_ + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~FlexServer() {
    Stop();
    RunCommand("rm -rf " + ShellQuote(dir_));
  }
  bool WaitReady() {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int fd = ks::testing::ConnectLoopback(port_, 5);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Stops the server (which writes its buffered logs on the way out); its
  // exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Two GETs of /index.html on one connection (the second may come from
  // the fast path), extra curl arguments first; the response heads.
  std::string GetTwice(const std::string& extra) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/index.html";
    return RunCommand("curl -s --max-time 15 " + extra + " -D - -o /dev/null -o /dev/null " + url + " " + url);
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(FlexLogDaemon, FastPathAnswersGetTheirLinesInTheDefaultFormat) {
  FlexServer s(nullptr);
  ASSERT_TRUE(s.WaitReady()) << ReadFile(s.dir_ + "/stderr");
  std::string heads = s.GetTwice("");
  EXPECT_EQ(Count(heads, "HTTP/1.1 200 OK"), 2) << heads;
  // Only an answer of the fast path says keep-alive here.
  EXPECT_EQ(Count(heads, "Connection: keep-alive"), 1) << heads;
  EXPECT_EQ(s.Stop(), 0);

  std::string flex = ReadFile(s.dir_ + "/logs/flex");
  // The header, an empty line (the default format ends with its own line
  // feed), then per answer a line and an empty line.
  const std::string header =
      "format=%Ses->client.ip% - %Req->vars.auth-user% [%SYSDATE%] \"%Req->reqpb.clf-request%\" "
      "%Req->srvhdrs.clf-status% %Req->srvhdrs.content-length%\n\n";
  ASSERT_EQ(flex.rfind(header, 0), 0u) << flex;
  // Every answer's line in the default format.
  const char* line = "* - - [##/@@@/####:##:##:## ~####] \"GET /index.html HTTP/1.1\" 200 13\n\n";
  std::string records = flex.substr(header.size());
  size_t half = records.size() / 2;
  EXPECT_TRUE(Matches(line, records.substr(0, half).c_str())) << records;
  EXPECT_TRUE(Matches(line, records.substr(half).c_str())) << records;
  // The common log has its lines as before.
  EXPECT_EQ(Count(ReadFile(s.dir_ + "/logs/access"), "\"GET /index.html HTTP/1.1\" 200 13"), 2);
}

TEST(FlexLogDaemon, FastPathLinesShowHeadersButNoCredentials) {
  FlexServer s("%Req->headers.referer% %Req->headers.authorization% %Req->headers.user-agent% "
               "\"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status%");
  ASSERT_TRUE(s.WaitReady()) << ReadFile(s.dir_ + "/stderr");
  std::string heads = s.GetTwice("-A agent/1 -H 'Authorization: Basic dXNlcjpzZWNyZXQ='");
  EXPECT_EQ(Count(heads, "Connection: keep-alive"), 1) << heads;
  heads = s.GetTwice("-A agent/2 -e http://ref.example/ ");
  EXPECT_EQ(Count(heads, "Connection: keep-alive"), 2) << heads;
  EXPECT_EQ(s.Stop(), 0);
  std::string flex = ReadFile(s.dir_ + "/logs/flex");
  EXPECT_EQ(Count(flex, "- Basic agent/1 \"GET /index.html HTTP/1.1\" 200\n"), 2) << flex;
  EXPECT_EQ(Count(flex, "http://ref.example/ - agent/2 \"GET /index.html HTTP/1.1\" 200\n"), 2) << flex;
  EXPECT_EQ(flex.find("dXNlcjpzZWNyZXQ="), std::string::npos) << flex;
}

TEST(FlexLogDaemon, AFormatWithoutFastIdsSendsTheRequestsToThePipeline) {
  FlexServer s("%pblock.tag% %Req->reqpb.uri% %Req->srvhdrs.clf-status%");
  ASSERT_TRUE(s.WaitReady()) << ReadFile(s.dir_ + "/stderr");
  std::string heads = s.GetTwice("");
  EXPECT_EQ(Count(heads, "HTTP/1.1 200 OK"), 2) << heads;
  EXPECT_EQ(Count(heads, "Connection: keep-alive"), 0) << heads;
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_EQ(ReadFile(s.dir_ + "/logs/flex"),
            "format=%pblock.tag% %Req->reqpb.uri% %Req->srvhdrs.clf-status%\n- /index.html 200\n- /index.html 200\n");
}

}  // namespace
