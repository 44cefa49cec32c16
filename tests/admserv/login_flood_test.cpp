// ks-admin's logins under a flood, bounded and on loopback, against a
// private slapd that answers normally: thirty clients sending bogus logins
// as fast as they are answered leave a real user's logins, static files and
// cached logins served and the error log small; hundreds of real users
// logging in at once are all let in; and the local superuser is answered
// within two seconds of the directory freezing, before any time-out has
// marked it down.
//
// "A real user" is a directory user who has never logged in, so that every
// probe login is proved by the directory, not by the login cache: the
// directory holds kPeople users of ou=People (uid=person-N) besides the
// demo ones, and each probe takes a user no login has used before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

// Directory users that have never logged in, one for each probe login.
constexpr int kPeople = 600;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Cond>
bool WaitUntil(Cond cond, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string PersonUid(int n) { return "person-" + std::to_string(n); }
std::string PersonPassword(int n) { return "person-secret-" + std::to_string(n); }

// Base64 of "user:password" (RFC 4648 alphabet).
std::string BasicCredentials(const std::string& user, const std::string& password) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = user + ":" + password, out;
  for (size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string Request(const std::string& path, const std::string& credentials = "") {
  return "GET " + path + " HTTP/1.0\r\n" + (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") +
         "\r\n";
}

int Connect(int port, int receive_timeout_seconds = 0) {
  int fd = ks::testing::ConnectLoopback(port, receive_timeout_seconds);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// The status of an HTTP answer's first bytes, or 0.
int StatusOf(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

// The status line of an answer and the reason its page gives, if any.
std::string Gist(const std::string& answer) {
  std::string gist = answer.substr(0, answer.find('\r'));
  size_t reason = answer.find("Reason: ");
  if (reason != std::string::npos) gist += " " + answer.substr(reason, answer.find('\n', reason) - reason);
  return gist;
}

// An answer to one request over its own connection.
struct Answer {
  int status = 0;  // 0: none came
  double seconds = 0;
  std::string text;
};

Answer Fetch(int port, const std::string& request) {
  Answer a;
  auto start = Clock::now();
  int fd = Connect(port, 10);
  if (fd < 0) return a;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) a.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  a.seconds = SecondsSince(start);
  a.status = StatusOf(a.text);
  return a;
}

// Resumes a paused directory when the test ends, however it ends.
struct ResumeAtEnd {
  const Directory* dir;
  ~ResumeAtEnd() { dir->Resume(); }
};

class LoginFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = ks::testing::MakeTempDir("admserv-flood");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    port_ = FreePort();
    std::string ldif = suite_ + "/admin-server.ldif";
    ks::testing::MakeServerRootLdif(root_, port_, ldif);
    std::string people = suite_ + "/people.ldif";
    {
      std::ofstream out(people);
      for (int n = 0; n < kPeople; ++n) {
        out << "dn: uid=" << PersonUid(n) << ", ou=People, @SUFFIX@\nobjectClass: top\nobjectClass: person\n"
            << "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\nuid: " << PersonUid(n)
            << "\ncn: Person " << n << "\nsn: Person\nuserPassword: " << PersonPassword(n) << "\n\n";
      }
    }
    std::string data = ks::testing::SourceDir() + "/admserv/testdata";
    dir_ = Directory::Start({"--access", data + "/access.conf",
                             ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif,
                             data + "/functions.ldif", people})
               .release();
    ASSERT_NE(dir_, nullptr);
    std::string out;
    ASSERT_EQ(ks::testing::MakeServerRoot(root_, port_, dir_->dir + "/env", "", "", &out), 0) << out;
    std::ofstream(root_ + "/dist/ten.txt") << "0123456789";
    std::string pages = root_ + "/bin/user/admin/html";
    RunCommand("mkdir -p " + ShellQuote(pages) + " && printf page > " + ShellQuote(pages + "/page.html") +
               " && chmod -R a+rX " + ShellQuote(root_ + "/bin/user"));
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

  void StartServer() {
    std::string err = suite_ + "/stderr";
    server_.Start({root_, AdminServer::DefaultArgs(root_), "", err});
    ASSERT_TRUE(WaitUntil([&] { return Fetch(port_, Request("/dist/ten.txt")).status == 200 || server_.Wait(0) >= 0; },
                          30))
        << ReadFile(err);
    ASSERT_TRUE(server_.running()) << "ks-admin ended at start-up:\n" << ReadFile(err);
  }
  int StopServer() {
    server_.Signal(SIGTERM);
    return server_.Wait(30);
  }

  // A login of the next directory user who has never logged in.
  std::string FreshLogin() {
    EXPECT_LT(next_person_, kPeople) << "the directory has too few users for the test";
    int n = next_person_++ % kPeople;
    return Request(kPage, BasicCredentials(PersonUid(n), PersonPassword(n)));
  }

  std::string Errors() { return ReadFile(root_ + "/vevad-izav/logs/errors"); }

  static constexpr char kPage[] = "/bin/user/admin/html/page.html";
  static inline std::string suite_, root_;
  static inline int port_ = 0;
  static inline Directory* dir_ = nullptr;
  static inline int next_person_ = 0;
  AdminServer server_;
};

// Thirty clients send bogus logins as fast as they are answered, for a
// bounded time, while the directory answers normally. Meanwhile a real user
// logs in every quarter second: each of those logins is let in (1% may
// fail on a loaded machine, rounded up), static files and a cached login
// are answered within a second, the bogus logins are refused as wrong
// credentials (401), hardly ever as a busy server, and the error log grows
// by a few lines, not by one for each refusal.
TEST_F(LoginFloodTest, BogusLoginsLockNoRealUserOut) {
  constexpr int kFlooders = 30;
  constexpr double kFloodSeconds = 15;
  StartServer();
  const std::string cached = Request(kPage, BasicCredentials("admin", dir_->admin_password));
  ASSERT_EQ(Fetch(port_, cached).status, 200) << Errors();
  const std::string fixed = Request("/dist/ten.txt");
  const size_t log_before = Errors().size();

  std::atomic<bool> stop{false};
  std::atomic<long> flood_answers{0}, flood_refused{0}, flood_busy{0}, flood_other{0};
  std::vector<std::thread> flooders;
  for (int c = 0; c < kFlooders; ++c) {
    flooders.emplace_back([&, c] {
      for (long i = 0; !stop.load(); ++i) {
        // Every third client guesses the local superuser's password (its
        // name is "admin" here, the directory administrator's too).
        std::string name = c % 3 == 0 ? "admin" : "bogus-" + std::to_string(c) + "-" + std::to_string(i);
        Answer a = Fetch(port_, Request(kPage, BasicCredentials(name, "wrong-" + std::to_string(i))));
        ++flood_answers;
        if (a.status == 401) {
          ++flood_refused;
        } else if (a.status == 503) {
          ++flood_busy;
        } else {
          ++flood_other;
        }
      }
    });
  }
  struct StopAtEnd {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopAtEnd() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } stop_at_end{stop, flooders};

  int logins = 0, let_in = 0;
  std::string refusals;
  auto start = Clock::now();
  while (SecondsSince(start) < kFloodSeconds) {
    auto round = Clock::now();
    Answer login = Fetch(port_, FreshLogin());
    ++logins;
    if (login.status == 200) {
      ++let_in;
    } else if (refusals.size() < 4096) {
      refusals += "login " + std::to_string(logins) + ": " + Gist(login.text) + "\n";
    }
    for (const std::string* other : {&fixed, &cached}) {
      Answer a = Fetch(port_, *other);
      EXPECT_EQ(a.status, 200) << (other == &fixed ? "static file" : "cached login") << " in round " << logins;
      EXPECT_LT(a.seconds, 1.0) << (other == &fixed ? "static file" : "cached login") << " in round " << logins;
    }
    std::this_thread::sleep_until(round + std::chrono::milliseconds(250));
  }
  stop = true;
  for (std::thread& t : flooders) t.join();
  flooders.clear();

  EXPECT_GE(logins, 20);
  EXPECT_LE(logins - let_in, (logins + 99) / 100) << let_in << " of " << logins << " real logins let in\n" << refusals;
  EXPECT_GT(flood_answers.load(), 1000) << "the flood was too thin to test anything";
  EXPECT_LE(flood_busy.load() * 100, flood_answers.load())
      << flood_busy.load() << " of " << flood_answers.load() << " bogus logins answered 503";
  EXPECT_EQ(flood_other.load(), 0);
  // The failed logins are logged once per interval (ten seconds) with the
  // number of the others.
  const std::string added = Errors().substr(log_before);
  EXPECT_LT(added.size(), 8u * 1024) << added.substr(0, 4096);
  int failed_lines = 0, counted_lines = 0;
  for (size_t at = added.find("a login failed"); at != std::string::npos; at = added.find("a login failed", at + 1)) {
    ++failed_lines;
    size_t eol = added.find('\n', at);
    counted_lines += added.substr(at, eol - at).find("more since the last such line") != std::string::npos;
  }
  EXPECT_GE(failed_lines, 1) << added;
  EXPECT_LE(failed_lines, static_cast<int>(kFloodSeconds / 10) + 2) << added;
  EXPECT_GE(counted_lines, 1) << added;
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

// Hundreds of real users log in at once, each for the first time, with the
// directory up: every one is let in, none is told the directory cannot be
// reached.
TEST_F(LoginFloodTest, ManyRealUsersAtOnceAreAllLetIn) {
  constexpr int kLogins = 300;
  StartServer();
  std::vector<int> fds;
  for (int i = 0; i < kLogins; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string req = FreshLogin();
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  std::vector<std::string> got(kLogins);
  int open = kLogins;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> polled;
    std::vector<int> which;
    for (int i = 0; i < kLogins; ++i) {
      if (fds[i] < 0) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
    for (size_t j = 0; j < polled.size(); ++j) {
      if (!polled[j].revents) continue;
      int i = which[j];
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        got[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      ::close(fds[i]);
      fds[i] = -1;
      --open;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int let_in = 0;
  std::string first_refusal;
  for (const std::string& answer : got) {
    if (StatusOf(answer) == 200) {
      ++let_in;
    } else if (first_refusal.empty()) {
      first_refusal = Gist(answer);
    }
  }
  EXPECT_EQ(let_in, kLogins) << first_refusal;
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

// The directory freezes before any of its time-outs has marked it down:
// the local superuser is answered within two seconds all the same, again
// and again, and a directory user is still checked by the directory once
// it answers again.
TEST_F(LoginFloodTest, TheSuperuserIsAnsweredAtOnceWhenTheDirectoryFreezes) {
  StartServer();
  std::string superuser_password = ReadFile(root_ + "/admpw.password");
  while (!superuser_password.empty() && superuser_password.back() == '\n') superuser_password.pop_back();
  ASSERT_FALSE(superuser_password.empty());
  const std::string superuser = Request(kPage, BasicCredentials("admin", superuser_password));
  ASSERT_EQ(Fetch(port_, superuser).status, 200) << Errors();

  dir_->Pause();
  ResumeAtEnd resume{dir_};
  for (int round = 0; round < 3; ++round) {
    Answer a = Fetch(port_, superuser);
    EXPECT_EQ(a.status, 200) << "round " << round << ": " << Gist(a.text);
    EXPECT_LT(a.seconds, 2.0) << "round " << round;
  }
  dir_->Resume();
  EXPECT_EQ(Fetch(port_, FreshLogin()).status, 200) << Errors();
  EXPECT_EQ(StopServer(), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

}  // namespace
