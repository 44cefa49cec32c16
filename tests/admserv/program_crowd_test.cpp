// ks-admin beside crowds at its programs, bounded and on loopback, with its
// default settings: 600 clients asking for the front page (a program of the
// open area, no login needed) again and again, and 600 clients that send a
// POST body to it a byte every 10 s. Beside each crowd a login, a static
// file and a logged-in task (a program) are asked for every second and
// answered 200 within 2 s; the front page is answered too (200, or 503 with
// Retry-After while the front-page crowd takes the open area's share of
// the programs), and 200 again at once when the crowd is gone; the server
// never runs more programs than its bound; and the slow bodies start no
// program at all. Then, with the server on one CPU, a front page that
// computes for a while and a crowd of 200 that asks again as soon as each
// answer comes (a second after a 503, or at once after it too, on new
// connections or on kept ones): a logged-in task that computes as long is
// answered within 2 s every second, since the open area's programs yield
// the CPU and the server's own work for the crowd (the refusals) runs on
// about as many threads as there are CPUs, in the order the clients came;
// and the front page runs again once the crowd is gone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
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
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/admserv/crowd_fixture.h"

namespace {

using ks::testing::ReadFile;
using ks::testing::crowd::Answer;
using ks::testing::crowd::Clock;
using ks::testing::crowd::CrowdFixture;
using ks::testing::crowd::Fetch;
using ks::testing::crowd::StartConnect;
using ks::testing::crowd::WaitUntil;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

constexpr int kCrowd = 600;          // clients at once
constexpr int kMaxPrograms = 32;     // CgiMaxPrograms's default
constexpr double kAttackSeconds = 12;
constexpr double kAnswerWithin = 2.0;
constexpr double kPause = 1.0;       // a front-page client's pause between its requests

// The child processes of a process (its programs running now).
int Children(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream kids(ReadFile(task + "/" + e->d_name + "/children"));
    for (std::string kid; kids >> kid;) ++n;
  }
  ::closedir(d);
  return n;
}

enum class Kind { kFrontPage, kSlowBodies };

struct Crowd {
  Kind kind;
  const char* name;
};
void PrintTo(const Crowd& c, std::ostream* os) { *os << c.name; }

// The crowd's clients, all driven by one thread. A front-page client asks,
// reads the answer to its end, pauses kPause and asks again; a slow-body
// client sends its head and then a body byte every 10 s, until the server
// ends the connection, and does not come back.
class CrowdRunner {
 public:
  // clients at once, each pausing `pause` seconds between its requests
  // (a second after a 503 when come_back_after_refusal, as Retry-After asks).
  // With keep_alive a front-page client asks in HTTP/1.1 and, without a
  // pause, asks again on the same connection while the server keeps it.
  CrowdRunner(Kind kind, int port, int clients = kCrowd, double pause = kPause, bool come_back_after_refusal = false,
              bool keep_alive = false)
      : kind_(kind),
        port_(port),
        clients_(clients),
        pause_(pause),
        come_back_after_refusal_(come_back_after_refusal),
        keep_alive_(keep_alive) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CrowdRunner() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Answers by status (0: the connection ended without one), and how many
  // 503 answers lacked Retry-After. Read after Stop.
  const std::map<int, int>& statuses() const { return statuses_; }
  int without_retry_after() const { return without_retry_after_; }

 private:
  struct Client {
    int fd = -1;
    std::string out;        // left to send
    std::string in;         // answer so far
    Clock::time_point next;  // when to connect again (fd -1), or to send a byte
    bool done = false;      // a slow body the server ended
  };

  std::string Head() const {
    if (kind_ == Kind::kFrontPage && keep_alive_) return "GET /dist/download HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (kind_ == Kind::kFrontPage) return "GET /dist/download HTTP/1.0\r\n\r\n";
    return "POST /dist/download HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 1000\r\n\r\n";
  }

  // Counts the answer that begins c.in: its status.
  int Count(const Client& c) {
    int status = 0;
    if (c.in.size() >= 12 && c.in.compare(0, 5, "HTTP/") == 0) status = std::atoi(c.in.c_str() + 9);
    ++statuses_[status];
    size_t end = c.in.find("\r\n\r\n");
    if (status == 503 && c.in.find("\r\nRetry-After: ") >= end) ++without_retry_after_;
    return status;
  }

  // The length of the complete answer at the start of c.in on a connection
  // the server keeps, or 0 (none yet, or the connection ends with it).
  static size_t KeptAnswer(const Client& c) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = c.in.substr(0, end);
    size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string::npos || head.find("\r\nConnection: close") != std::string::npos) return 0;
    size_t length = end + 4 + std::strtoul(head.c_str() + cl + 18, nullptr, 10);
    return c.in.size() >= length ? length : 0;
  }

  // The connection ended with an answer (counted).
  void Finish(Client& c) { Close(c, Count(c)); }

  // Closes the client's connection after an answer of that status; it asks
  // again after its pause.
  void Close(Client& c, int status) {
    ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    double pause = status == 503 && come_back_after_refusal_ ? 1.0 : pause_;
    c.next = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause));
    if (kind_ == Kind::kSlowBodies) c.done = true;
  }

  void Run() {
    std::vector<Client> clients(static_cast<size_t>(clients_));
    auto start = Clock::now();
    for (Client& c : clients) c.next = start;
    while (!stop_) {
      auto now = Clock::now();
      std::vector<pollfd> fds;
      std::vector<Client*> owners;
      for (Client& c : clients) {
        if (c.done) continue;
        if (c.fd < 0) {
          if (now < c.next) continue;
          c.fd = StartConnect(port_);
          if (c.fd < 0) continue;
          c.out = Head();
          c.next = now + std::chrono::seconds(10);
        }
        if (kind_ == Kind::kSlowBodies && c.out.empty() && now >= c.next) {
          c.out = "a";
          c.next = now + std::chrono::seconds(10);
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
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            if (c.in.size() < 4096) c.in.append(buf, static_cast<size_t>(n));
            size_t length = keep_alive_ ? KeptAnswer(c) : 0;
            if (length > 0) {
              // Kept: the next request on the same connection, at once.
              int status = Count(c);
              c.in.erase(0, length);
              if (status == 503 && come_back_after_refusal_) {
                Close(c, status);
              } else {
                c.out = Head();
              }
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Finish(c);
          }
        }
      }
    }
    for (Client& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const Kind kind_;
  const int port_;
  const int clients_;
  const double pause_;
  const bool come_back_after_refusal_;
  const bool keep_alive_;
  std::atomic<bool> stop_{false};
  std::map<int, int> statuses_;
  int without_retry_after_ = 0;
  std::thread thread_;
};

// A suite's server root with a logged-in task ("Quiet", quiet.cgi): the
// program given.
class TaskCrowdFixture : public CrowdFixture {
 protected:
  static void SetUpRootWithTask(const std::string& name, const std::string& task) {
    SetUpServerRoot(name, "", "");
    std::string bin = root_ + "/bin/admin/admin/bin";
    RunCommand("mkdir -p " + ShellQuote(bin));
    std::ofstream(bin + "/quiet.cgi") << task;
    ::chmod((bin + "/quiet.cgi").c_str(), 0755);
  }
};

class ProgramCrowdTest : public TaskCrowdFixture, public ::testing::WithParamInterface<Crowd> {
 protected:
  // The logged-in task answers at once.
  static void SetUpTestSuite() {
    SetUpRootWithTask("admserv-crowd", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nquiet'\n");
  }
};

TEST_P(ProgramCrowdTest, LoginsFilesAndTasksAreAnsweredAndProgramsStayBounded) {
  const Crowd& crowd = GetParam();
  StartServer();
  std::string credentials = AdminCredentials();
  struct Probe {
    const char* what;
    std::string request;
  };
  const std::vector<Probe> probes = {
      {"login", Get("/bin/user/admin/html/page.html", credentials)},
      {"static file", Get("/dist/ten.txt")},
      {"logged-in task", Get("/vevad-izav/tasks/operation/Quiet", credentials)},
  };
  const std::string front_page = Get("/dist/download");
  for (const Probe& p : probes) ASSERT_EQ(Fetch(port_, p.request).status, 200) << p.what << "\n" << Errors();
  ASSERT_EQ(Fetch(port_, front_page).status, 200) << Errors();

  CrowdRunner runner(crowd.kind, port_);
  std::atomic<bool> sampling{true};
  std::atomic<int> most_programs{0};
  std::thread sampler([&] {
    while (sampling) {
      most_programs = std::max(most_programs.load(), Children(server_.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto end = Clock::now() + std::chrono::duration<double>(kAttackSeconds);
  int rounds = 0;
  double slowest = 0;
  std::map<int, int> front_page_statuses;
  while (Clock::now() < end) {
    auto round_start = Clock::now();
    for (const Probe& p : probes) {
      Answer a = Fetch(port_, p.request);
      EXPECT_EQ(a.status, 200) << p.what << " in round " << rounds;
      EXPECT_LT(a.seconds, kAnswerWithin) << p.what << " in round " << rounds;
      slowest = std::max(slowest, a.seconds);
    }
    // The front page: its program runs, or the open area's share is taken
    // by the crowd and the client is told to come back.
    Answer a = Fetch(port_, front_page);
    ++front_page_statuses[a.status];
    EXPECT_LT(a.seconds, kAnswerWithin + 5) << "front page in round " << rounds;  // CgiWaitTimeout at most
    if (crowd.kind == Kind::kSlowBodies) {
      EXPECT_EQ(a.status, 200) << "front page in round " << rounds;
    } else {
      EXPECT_TRUE(a.status == 200 || (a.status == 503 && a.head.find("\r\nRetry-After: ") != std::string::npos))
          << "front page in round " << rounds << ": " << a.head;
    }
    ++rounds;
    std::this_thread::sleep_until(round_start + std::chrono::seconds(1));
  }
  runner.Stop();
  sampling = false;
  sampler.join();
  RecordProperty("slowest_answer_ms", static_cast<int>(slowest * 1000));
  RecordProperty("most_programs", most_programs.load());

  // Never more programs than the bound.
  EXPECT_LE(most_programs.load(), kMaxPrograms);
  const std::map<int, int>& got = runner.statuses();
  std::ostringstream seen;
  for (const auto& [status, count] : got) {
    seen << status << ": " << count << "  ";
    RecordProperty("crowd_answers_" + std::to_string(status), count);
  }
  if (crowd.kind == Kind::kFrontPage) {
    // Both: the crowd's share ran, the rest was told to come back.
    EXPECT_GT(got.count(200) ? got.at(200) : 0, 0) << seen.str();
    EXPECT_GT(got.count(503) ? got.at(503) : 0, 0) << seen.str();
    EXPECT_EQ(runner.without_retry_after(), 0);
  } else {
    // No slow body started its program: the programs seen were the probes'
    // (one at a time), and no body came to an answer from its program.
    EXPECT_LE(most_programs.load(), 2);
    EXPECT_EQ(got.count(200), 0u) << seen.str();
  }
  // The crowd gone, the front page runs again at once.
  Answer after = Fetch(port_, front_page);
  EXPECT_EQ(after.status, 200) << Errors();
  EXPECT_LT(after.seconds, kAnswerWithin);
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

INSTANTIATE_TEST_SUITE_P(Crowds, ProgramCrowdTest,
                         ::testing::Values(Crowd{Kind::kFrontPage, "FrontPage"},
                                           Crowd{Kind::kSlowBodies, "SlowBodies"}),
                         [](const ::testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The first CPU this test may run on.
int FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// How many rounds of the shell's counting loop take `seconds` of CPU time
// on this machine: the CPU time a shell spends on a probe run (its own, so
// other work on the machine does not change it), the best of three.
long LoopsFor(double seconds) {
  constexpr long kProbe = 100000;
  const std::string loop = "i=0; while [ $i -lt " + std::to_string(kProbe) + " ]; do i=$((i+1)); done";
  double best = 0;
  for (int probe = 0; probe < 3; ++probe) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage used{};
    if (pid < 0 || ::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) continue;
    double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                 static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    if (cpu > 0 && (best == 0 || cpu < best)) best = cpu;
  }
  return best > 0 ? static_cast<long>(static_cast<double>(kProbe) * seconds / best) : 250000;
}

// A program that computes for half a second of CPU time on this machine,
// then answers.
std::string Busy(const std::string& answer) {
  static const long loops = LoopsFor(0.5);
  return "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(loops) +
         " ]; do i=$((i+1)); done\nprintf 'Content-type: text/plain\\n\\n" + answer + "'\n";
}

// How the crowd asks: it comes back after a 503 when Retry-After says (a
// second later), or asks again at once after every answer, on a new
// connection each time or on the same one while the server keeps it.
struct Manners {
  bool honours_retry_after;
  bool keep_alive;
  const char* name;
};
void PrintTo(const Manners& m, std::ostream* os) { *os << m.name; }

class OneCpuCrowdTest : public TaskCrowdFixture, public ::testing::WithParamInterface<Manners> {
 protected:
  static void SetUpTestSuite() {
    SetUpRootWithTask("admserv-cpu-crowd", Busy("quiet"));
    std::ofstream(root_ + "/dist/download") << Busy("front page");
  }
};

TEST_P(OneCpuCrowdTest, ALoginToATaskStaysAheadOfTheOpenArea) {
  constexpr int kClients = 200;
  StartServer({FirstCpu()});
  const std::string task = Get("/vevad-izav/tasks/operation/Quiet", AdminCredentials());
  ASSERT_EQ(Fetch(port_, task).status, 200) << Errors();

  // The open area's share of programs runs all the while, one after the
  // other.
  CrowdRunner runner(Kind::kFrontPage, port_, kClients, 0, GetParam().honours_retry_after, GetParam().keep_alive);
  auto end = Clock::now() + std::chrono::duration<double>(kAttackSeconds);
  // The server runs as an account without privilege, whose programs' new
  // sessions the kernel lowers one per 100 ms, machine-wide; a program
  // starts without waiting for that turn. So the open area's first
  // programs, started together as the crowd comes, share the CPU with the
  // task as equals until their turns have come: the first round may take
  // that much longer (the open area's quarter of the programs, a turn
  // each).
  constexpr double kFirstTurns = kMaxPrograms / 4 * 0.1;
  int rounds = 0;
  double slowest = 0;
  while (Clock::now() < end) {
    auto round_start = Clock::now();
    Answer a = Fetch(port_, task);
    EXPECT_EQ(a.status, 200) << "round " << rounds;
    EXPECT_LT(a.seconds, kAnswerWithin + (rounds == 0 ? kFirstTurns : 0)) << "round " << rounds;
    slowest = std::max(slowest, a.seconds);
    ++rounds;
    std::this_thread::sleep_until(round_start + std::chrono::seconds(1));
  }
  runner.Stop();
  RecordProperty("slowest_login_ms", static_cast<int>(slowest * 1000));
  // The open area has what the rest leaves of the CPU (nothing, while the
  // task and the machine's other work take it all); the crowd gone, the
  // front page runs again once the programs started for the crowd's last
  // requests are over.
  EXPECT_TRUE(WaitUntil([&] { return Fetch(port_, Get("/dist/download")).status == 200; }, 30)) << Errors();
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

INSTANTIATE_TEST_SUITE_P(Crowds, OneCpuCrowdTest,
                         ::testing::Values(Manners{true, false, "HonoursRetryAfter"},
                                           Manners{false, false, "IgnoresRetryAfter"},
                                           Manners{false, true, "IgnoresRetryAfterOnKeptConnections"}),
                         [](const ::testing::TestParamInfo<Manners>& info) { return std::string(info.param.name); });

}  // namespace
