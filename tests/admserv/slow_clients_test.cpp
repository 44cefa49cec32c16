// ks-admin beside clients that are slow on purpose, bounded and on
// loopback. The server's kscore.conf lowers RqThrottle to 64, so that 80
// such clients are more than it has threads for, and shortens ClientTimeout
// (4 s), RequestHeadTimeout (8 s) and IdleThreadTimeout (3 s) so that the
// test stays short. Three crowds of 80: readers that ask for an 8 MiB file
// and never read, POST bodies to the front page sent a byte every 10 s,
// request heads sent a line a second. Beside each, a login, a static file
// and the front page are asked for every second and answered within 2 s;
// every slow connection is ended by the server; a lone stalled reader is
// ended within its deadline; and the threads made for the crowd are given
// back.
//
// Then honest transfers beside a crowd of stalled readers larger than the
// share of threads that may wait on stalled clients (32 of 64): a download
// and an upload at a modest rate complete, and the crowd is still cut down
// to the share.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/admserv/crowd_fixture.h"
#include "tests/support/net.h"

namespace {

using ks::testing::crowd::Answer;
using ks::testing::crowd::Clock;
using ks::testing::crowd::CrowdFixture;
using ks::testing::crowd::Fetch;
using ks::testing::crowd::WaitUntil;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

constexpr int kThreads = 64;         // RqThrottle of the server under test
constexpr int kMinimumThreads = 8;   // RqThrottleMinPerSocket of the fixture's kscore.conf
constexpr int kCrowd = 80;           // slow clients at once: more than kThreads
constexpr int kClientTimeout = 4;    // ClientTimeout of the server under test
constexpr int kIdleThreadTimeout = 3;
constexpr int kHeadTimeout = 8;      // RequestHeadTimeout: the heads left end within the attack
constexpr long kBigFile = 8L << 20;  // the file the stalled readers ask for
constexpr double kAttackSeconds = 12;
constexpr double kAnswerWithin = 2.0;

// All threads of the process, parked ones included.
int Threads(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The session threads that are not parked.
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

// A loopback connection not inherited by commands run from here; a small
// receive buffer, when asked, makes a reader that does not read stall the
// server's sending soon.
int Connect(int port, int receive_timeout_seconds = 0, bool small_buffer = false) {
  int fd = small_buffer ? ks::testing::ConnectLoopback(port, 0, 4096)
                        : ks::testing::ConnectLoopback(port, receive_timeout_seconds);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the server has ended the connection: reading what it sent, the
// end (or a reset) comes within the seconds given and before `most` bytes.
// A server that had not ended it would go on sending once it is read.
bool EndedByServer(int fd, long most, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  long got = 0;
  char buf[65536];
  while (got < most) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // reset
    }
    got += n;
  }
  return false;
}

enum class Kind { kStalledReader, kSlowBody, kTricklingHead };

struct Attack {
  Kind kind;
  const char* name;
  const char* first;  // sent at once
  const char* each;   // then again and again (null: nothing more)
  int every;          // seconds between them
};
// Test names and listings show the attack's name, not its bytes.
void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// The suite's server root also holds the file the stalled readers ask for.
class SlowClientsFixture : public CrowdFixture {
 protected:
  static void SetUpServerRoot(const std::string& settings, const std::string& environment) {
    CrowdFixture::SetUpServerRoot("admserv-slow", settings, environment);
    RunCommand("head -c " + std::to_string(kBigFile) + " /dev/zero > " + ShellQuote(root_ + "/dist/big.bin"));
  }
};

class SlowClientsTest : public SlowClientsFixture, public ::testing::WithParamInterface<Attack> {
 protected:
  static void SetUpTestSuite() {
    SetUpServerRoot("RqThrottle " + std::to_string(kThreads) + "\nClientTimeout " + std::to_string(kClientTimeout) +
                        "\nIdleThreadTimeout " + std::to_string(kIdleThreadTimeout) + "\nRequestHeadTimeout " +
                        std::to_string(kHeadTimeout) + "\n",
                    "");
  }
};

TEST_P(SlowClientsTest, CrowdLeavesRoomAndIsShedAndThreadsAreGivenBack) {
  const Attack& attack = GetParam();
  StartServer();
  std::string credentials = AdminCredentials();
  struct Probe {
    const char* what;
    std::string request;
  };
  // The front page is a program of the open area ("/" leads to it).
  const std::vector<Probe> probes = {{"login", Get("/bin/user/admin/html/page.html", credentials)},
                                     {"static file", Get("/dist/ten.txt")},
                                     {"front page", Get("/dist/download")}};
  for (const Probe& p : probes) ASSERT_EQ(Fetch(port_, p.request).status, 200) << p.what << "\n" << Errors();
  // Idle: the accepting threads at their minimum.
  ASSERT_TRUE(WaitUntil([&] { return RunningSessionThreads(server_.pid()) == kMinimumThreads; }, 20));
  int idle_threads = Threads(server_.pid());

  std::vector<int> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    int fd = Connect(port_, 0, attack.kind == Kind::kStalledReader);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, attack.first));
    crowd.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (attack.each && !stop.load()) {
      for (int i = 0; i < 10 * attack.every && !stop.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int fd : crowd) ::send(fd, attack.each, std::strlen(attack.each), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  auto end = Clock::now() + std::chrono::duration<double>(kAttackSeconds);
  int rounds = 0;
  double slowest = 0;
  while (Clock::now() < end) {
    auto round_start = Clock::now();
    for (const Probe& p : probes) {
      Answer a = Fetch(port_, p.request);
      EXPECT_EQ(a.status, 200) << p.what << " in round " << rounds;
      EXPECT_LT(a.seconds, kAnswerWithin) << p.what << " in round " << rounds;
      slowest = std::max(slowest, a.seconds);
    }
    ++rounds;
    std::this_thread::sleep_until(round_start + std::chrono::seconds(1));
  }
  stop = true;
  trickle.join();
  RecordProperty("slowest_answer_ms", static_cast<int>(slowest * 1000));

  // Every slow connection was ended by the server.
  int open = 0;
  for (int fd : crowd) {
    if (!EndedByServer(fd, kBigFile, 5)) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0) << "of " << kCrowd << " slow connections";

  // A lone reader that stops reading is ended within its deadline.
  if (attack.kind == Kind::kStalledReader) {
    int fd = Connect(port_, 0, true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, attack.first));
    std::this_thread::sleep_for(std::chrono::seconds(kClientTimeout + 3));
    EXPECT_TRUE(EndedByServer(fd, kBigFile, 5)) << "a lone stalled reader";
    ::close(fd);
  }

  // The threads made for the crowd are given back.
  EXPECT_TRUE(WaitUntil([&] { return Threads(server_.pid()) <= idle_threads + 2; }, kIdleThreadTimeout + 15))
      << Threads(server_.pid()) << " threads, " << idle_threads << " when idle";
  EXPECT_EQ(Fetch(port_, probes[1].request).status, 200);
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, SlowClientsTest,
    ::testing::Values(
        // Asks for a large file of the open area and never reads.
        Attack{Kind::kStalledReader, "StalledReaders", "GET /dist/big.bin HTTP/1.0\r\n\r\n", nullptr, 0},
        // A body to the front page (a program, run for each), a byte every
        // 10 s.
        Attack{Kind::kSlowBody, "SlowBodies",
               "POST /dist/download HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 1000\r\n\r\n",
               "a", 10},
        // A request line, then a header line a second.
        Attack{Kind::kTricklingHead, "TricklingHeads", "GET /dist/ten.txt HTTP/1.1\r\n", "X-Slow: 1\r\n", 1}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// The server's connections on its port that are still established (not
// ended by the server, nor by the client), from the kernel's table.
int EstablishedOnPort(int port) {
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the titles
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && state == "01") ++n;
  }
  return n;
}

// A download read at `rate` bytes per second through a receive buffer of
// 64 KiB, so that the server's sends wait on it as they would on a slow
// network (on loopback the kernel would otherwise take most of the file
// at once): the status, or 0, and the body bytes against the
// Content-Length.
struct Download {
  int status = 0;
  long long body = 0;
  long long length = -1;
};
Download PacedDownload(int port, const std::string& request, long long rate) {
  Download d;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 65536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !SendAll(fd, request)) {
    ::close(fd);
    return d;
  }
  auto start = Clock::now();
  std::string head;
  long long got = 0;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    got += n;
    if (d.length < 0) {
      head.append(buf, static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (head.compare(0, 5, "HTTP/") == 0) d.status = std::atoi(head.c_str() + 9);
        size_t cl = head.find("Content-Length: ");
        d.length = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
        d.body = static_cast<long long>(head.size() - end - 4);
      }
    } else {
      d.body += n;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1000000 / rate));
  }
  ::close(fd);
  return d;
}

constexpr int kHonestCrowd = 48;          // stalled readers at once: past the share (32), fewer than the threads
constexpr int kHonestClientTimeout = 10;  // longer than the transfers: only the share rule ends the crowd
constexpr double kCrowdLifetime = 3;      // seconds each stalled reader lives before it is replaced

class HonestTransfersTest : public SlowClientsFixture {
 protected:
  static void SetUpTestSuite() {
    // The task programs, for one that reads a request body whole.
    SetUpServerRoot("RqThrottle " + std::to_string(kThreads) + "\nClientTimeout " +
                        std::to_string(kHonestClientTimeout) + "\nIdleThreadTimeout " +
                        std::to_string(kIdleThreadTimeout) + "\n",
                    "KS_CGI_DIR=" + ShellQuote(KS_CGI_DIR));
  }
};

// Beside a crowd of stalled readers past the share, each replaced every few
// seconds as an attacker would: a download of the 8 MiB file at 1 MiB/s and
// an upload (curl) of a 1 MB form to the security-module task (a program
// that reads the body whole) at 256 KiB/s both complete. When the crowd is no longer
// replaced, the stalled readers are cut down to the share within a few
// seconds, long before their ClientTimeout.
TEST_F(HonestTransfersTest, CompleteBesideAStalledCrowdThatIsStillShed) {
  StartServer();
  const std::string get_big = Get("/dist/big.bin");
  // The form: the instance the task asks for, and padding up to 1 MB.
  const std::string form_prefix = "sie=admin-serv-localhost&pad=";
  const std::string form = suite_ + "/form";
  std::ofstream(form) << form_prefix << std::string(1000000 - form_prefix.size(), 'a');

  // The crowd, each reader replaced kCrowdLifetime seconds after it came
  // (closing it resets the connection), until the transfers are done.
  struct Reader {
    int fd = -1;
    Clock::time_point born;
  };
  std::array<Reader, kHonestCrowd> crowd;
  auto open_reader = [&](Reader* r) {
    r->fd = Connect(port_, 0, true);
    if (r->fd >= 0) SendAll(r->fd, get_big);
    r->born = Clock::now();
  };
  for (Reader& r : crowd) {
    open_reader(&r);
    ASSERT_GE(r.fd, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(kCrowdLifetime / kHonestCrowd));
  }
  std::atomic<bool> transfers_done{false};
  std::thread replacer([&] {
    while (!transfers_done.load()) {
      for (Reader& r : crowd) {
        if (Clock::now() - r.born < std::chrono::duration<double>(kCrowdLifetime)) continue;
        ::close(r.fd);
        open_reader(&r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string credentials = "admin:" + dir_->admin_password;
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  int upload_status = -1;
  std::string upload;
  Download download;
  std::thread downloader([&] { download = PacedDownload(port_, get_big, 1 << 20); });
  std::thread uploader([&] {
    upload = RunCommand("curl -s --max-time 60 --limit-rate 256K -u " + ShellQuote(credentials) +
                            " -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @" +
                            ShellQuote(form) + " -w '%{http_code} %{size_upload}' " +
                            ShellQuote(url + "/vevad-izav/tasks/configuration/SecurityModules"),
                        &upload_status);
  });
  downloader.join();
  uploader.join();
  transfers_done = true;
  replacer.join();
  auto replaced_last = Clock::now();

  EXPECT_EQ(download.status, 200) << Errors();
  EXPECT_EQ(download.length, kBigFile);
  EXPECT_EQ(download.body, kBigFile) << "of the download's body";
  EXPECT_EQ(upload_status, 0) << upload << "\n" << Errors();
  EXPECT_EQ(upload, "modules=Kestrane Internal PKCS #11 Module\n200 1000000") << Errors();

  // The stalled readers left are cut down to the share (the server's other
  // connections are gone), within 5 s: the oldest of them came
  // kCrowdLifetime before, so ClientTimeout has ended none yet.
  const int share = kThreads / 2;
  int established = EstablishedOnPort(port_);
  EXPECT_TRUE(WaitUntil([&] { return (established = EstablishedOnPort(port_)) <= share; }, 5))
      << established << " connections still established";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - replaced_last).count() + kCrowdLifetime,
            kHonestClientTimeout);
  for (Reader& r : crowd) ::close(r.fd);
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

}  // namespace
