// ks-admin beside a crowd that posts bodies to the front page (a program of
// the open area, no login needed), bounded and on loopback, with its default
// settings. 200 clients announce a body of 16,000,000 bytes and send all of
// it but the last 100 bytes at once, then a byte every 20 s (under
// ClientTimeout); 300 more do the same with a body of 64 KiB, the most a
// request without a login may send a program: together more than the share
// of the bytes of bodies held that requests without a login may take
// (16 MiB). The large bodies are refused (413) before they are read, the
// bodies past the share are refused (503 with Retry-After) before they are
// read, none of them reaches the disk, and beside the crowd a login, a static
// file, the front page and a logged-in upload of 1 MB to a task are answered
// every second within 2 s. When the crowd is gone the share is free again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/admserv/crowd_fixture.h"

namespace {

using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using ks::testing::crowd::Answer;
using ks::testing::crowd::Clock;
using ks::testing::crowd::CrowdFixture;
using ks::testing::crowd::Fetch;
using ks::testing::crowd::StartConnect;
using ks::testing::crowd::WaitUntil;

constexpr int kLargeClients = 200;
constexpr long long kLargeBody = 16000000;
constexpr int kBoundClients = 300;
constexpr long long kBoundBody = 65536;               // CgiOpenMaxBody's default
constexpr long long kOpenShare = 16LL << 20;          // CgiOpenShare (25%) of CgiBodyBytes (64 MiB)
constexpr int kHeldAtMost = kOpenShare / kBoundBody;  // bodies at the bound held at once
constexpr long long kUpload = 1000000;                // the logged-in upload
constexpr double kAttackSeconds = 12;
constexpr double kAnswerWithin = 2.0;

// The bytes of the files a process holds open that have no name (its
// temporary files: the bodies it keeps on disk), by the first byte of each:
// the crowd's bodies are made of 'a', the logged-in upload of 'u'. A look
// at a process's descriptors is no snapshot (each is looked at in turn), so
// that a look that takes a while (the test's thread not run meanwhile) may
// see the file of one upload and then that of the next.
struct OnDisk {
  long long crowd = 0;   // bytes of files that begin with 'a'
  long long upload = 0;  // bytes of files that begin with 'u'
  long long other = 0;   // bytes of any other file without a name
  std::string others;    // what those other files were: descriptor, size, first byte
};
// Each file is looked at through one open of it (its size, links and first
// byte from that open), so that a descriptor closed or given to another
// file during the look is passed over, not counted with another's bytes.
OnDisk UnnamedFileBytes(pid_t pid) {
  OnDisk seen;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return seen;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    std::string path = fds + "/" + e->d_name;
    // Only regular files are opened (a pipe's open could wait for a writer).
    if (e->d_name[0] == '.' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) continue;
    char first = 0;
    bool counted = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_size > 0 &&
                   ::pread(f, &first, 1, 0) == 1;
    ::close(f);
    if (!counted) continue;
    if (first == 'a') {
      seen.crowd += st.st_size;
    } else if (first == 'u') {
      seen.upload += st.st_size;
    } else {
      seen.other += st.st_size;
      seen.others += "descriptor " + std::string(e->d_name) + ": " + std::to_string(st.st_size) +
                     " bytes, the first " + std::to_string(static_cast<unsigned char>(first)) + "\n";
    }
  }
  ::closedir(d);
  return seen;
}
// The resident memory of a process, bytes.
long long Resident(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

std::string Post(const std::string& path, long long length, const std::string& credentials = "") {
  return "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The crowd, driven by one thread. Each client sends its head and all of
// its body but the last 100 bytes as fast as the server takes them, then a
// byte every 20 s; it stops sending once an answer comes, and does not come
// back after the server ends its connection.
class BodyCrowd {
 public:
  explicit BodyCrowd(int port) : port_(port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~BodyCrowd() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read after Stop: answers by status (0: the connection ended without
  // one), of the large bodies or of those at the bound; the clients at the
  // bound still under way; the 503 answers without Retry-After.
  const std::map<int, int>& statuses(bool large) const { return statuses_[large]; }
  int under_way() const { return under_way_; }
  int without_retry_after() const { return without_retry_after_; }

 private:
  struct Client {
    bool large = false;
    int fd = -1;
    std::string head;         // left to send
    long long at_once = 0;    // body bytes left to send at once
    Clock::time_point trickle;  // when the next single byte goes
    std::string in;
    bool done = false;
  };

  void Finish(Client& c) {
    int status = 0;
    if (c.in.size() >= 12 && c.in.compare(0, 5, "HTTP/") == 0) status = std::atoi(c.in.c_str() + 9);
    ++statuses_[c.large][status];
    if (status == 503 && c.in.find("\r\nRetry-After: ") == std::string::npos) ++without_retry_after_;
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }

  void Run() {
    static const std::string kFill(65536, 'a');
    std::vector<Client> clients(kLargeClients + kBoundClients);
    for (size_t i = 0; i < clients.size(); ++i) clients[i].large = i < kLargeClients;
    while (!stop_) {
      auto now = Clock::now();
      std::vector<pollfd> fds;
      std::vector<Client*> owners;
      for (Client& c : clients) {
        if (c.done) continue;
        if (c.fd < 0) {
          c.fd = StartConnect(port_);
          if (c.fd < 0) continue;
          long long length = c.large ? kLargeBody : kBoundBody;
          c.head = Post("/dist/download", length);
          c.at_once = length - 100;
          c.trickle = now + std::chrono::seconds(20);
        }
        bool sending = c.in.empty() && (!c.head.empty() || c.at_once > 0);
        if (c.in.empty() && !sending && now >= c.trickle) {
          ::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          c.trickle = now + std::chrono::seconds(20);
        }
        fds.push_back({c.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
        owners.push_back(&c);
      }
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *owners[i];
        if ((fds[i].revents & POLLOUT) && c.in.empty()) {
          ssize_t n;
          if (!c.head.empty()) {
            n = ::send(c.fd, c.head.data(), c.head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) c.head.erase(0, static_cast<size_t>(n));
          } else {
            n = ::send(c.fd, kFill.data(), static_cast<size_t>(std::min<long long>(c.at_once, 65536)),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) c.at_once -= n;
          }
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            if (c.in.size() < 4096) c.in.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Finish(c);
          }
        }
      }
    }
    for (Client& c : clients) {
      if (c.fd < 0) continue;
      if (!c.large && c.in.empty()) ++under_way_;
      ::close(c.fd);
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::map<int, int> statuses_[2];
  int under_way_ = 0;
  int without_retry_after_ = 0;
  std::thread thread_;
};

class BodyCrowdTest : public CrowdFixture {
 protected:
  static void SetUpTestSuite() {
    SetUpServerRoot("admserv-bodies", "", "");
    // The logged-in task ("Quiet"): a program that answers at once.
    std::string bin = root_ + "/bin/admin/admin/bin";
    RunCommand("mkdir -p " + ShellQuote(bin));
    std::ofstream(bin + "/quiet.cgi") << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nquiet'\n";
    ::chmod((bin + "/quiet.cgi").c_str(), 0755);
  }
};

TEST_F(BodyCrowdTest, BodiesWithoutALoginStayFewAndOffTheDiskWhileUploadsComplete) {
  StartServer();
  std::string credentials = AdminCredentials();
  struct Probe {
    const char* what;
    std::string request;
  };
  const std::vector<Probe> probes = {
      {"login", Get("/bin/user/admin/html/page.html", credentials)},
      {"static file", Get("/dist/ten.txt")},
      {"front page", Get("/dist/download")},
      {"logged-in upload", Post("/vevad-izav/tasks/operation/Quiet", kUpload, credentials) +
                               std::string(static_cast<size_t>(kUpload), 'u')},
  };
  for (const Probe& p : probes) ASSERT_EQ(Fetch(port_, p.request).status, 200) << p.what << "\n" << Errors();
  const long long idle_memory = Resident(server_.pid());

  BodyCrowd crowd(port_);
  std::atomic<bool> sampling{true};
  std::atomic<long long> most_crowd_on_disk{0}, most_uploads_on_disk{0}, most_other_on_disk{0}, most_memory{0};
  std::mutex others_lock;
  std::string others;  // the files of the look with the most other bytes
  std::thread sampler([&] {
    while (sampling) {
      OnDisk seen = UnnamedFileBytes(server_.pid());
      most_crowd_on_disk = std::max(most_crowd_on_disk.load(), seen.crowd);
      most_uploads_on_disk = std::max(most_uploads_on_disk.load(), seen.upload);
      if (seen.other > most_other_on_disk.load()) {
        most_other_on_disk = seen.other;
        std::lock_guard<std::mutex> hold(others_lock);
        others = seen.others;
      }
      most_memory = std::max(most_memory.load(), Resident(server_.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  crowd.Stop();
  sampling = false;
  sampler.join();
  RecordProperty("slowest_answer_ms", static_cast<int>(slowest * 1000));
  RecordProperty("most_uploads_on_disk_bytes", std::to_string(most_uploads_on_disk.load()));
  RecordProperty("memory_growth_mib", static_cast<int>((most_memory.load() - idle_memory) >> 20));

  // No body of the crowd reached the disk: what was seen there was the
  // logged-in uploads' (one's, or in a look that took a while the file of
  // one and that of the next).
  EXPECT_EQ(most_crowd_on_disk.load(), 0);
  EXPECT_EQ(most_other_on_disk.load(), 0) << others;
  EXPECT_LE(most_uploads_on_disk.load(), 2 * kUpload);
  auto seen = [&](bool large) {
    std::ostringstream out;
    for (const auto& [status, count] : crowd.statuses(large)) out << status << ": " << count << "  ";
    return out.str();
  };
  RecordProperty("large_answers", seen(true));
  RecordProperty("bound_answers", seen(false));
  // Every large body was refused from its Content-Length.
  const std::map<int, int>& large = crowd.statuses(true);
  EXPECT_EQ(large.count(413) ? large.at(413) : 0, kLargeClients) << seen(true);
  // Of the bodies at the bound, no more than the share were held at the
  // end; the others were told to come back (a held one may also have been
  // ended among too many stalled waits); none came whole.
  const std::map<int, int>& bound = crowd.statuses(false);
  int answered = 0;
  for (const auto& [status, count] : bound) answered += count;
  EXPECT_EQ(answered + crowd.under_way(), kBoundClients) << seen(false);
  EXPECT_LE(crowd.under_way(), kHeldAtMost) << seen(false);
  EXPECT_GT(bound.count(503) ? bound.at(503) : 0, 0) << seen(false);
  EXPECT_EQ(bound.count(200), 0u) << seen(false);
  EXPECT_EQ(crowd.without_retry_after(), 0);

  // The crowd gone, its share comes free: a body at the bound is taken.
  const std::string at_bound = Post("/dist/download", kBoundBody) + std::string(static_cast<size_t>(kBoundBody), 'a');
  EXPECT_TRUE(WaitUntil([&] { return Fetch(port_, at_bound).status != 503; }, 5)) << Errors();
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30), 0) << ReadFile(suite_ + "/stderr") << Errors();
}

}  // namespace
