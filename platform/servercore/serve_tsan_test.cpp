// Several serving threads, several clients on kept connections, and a file
// replaced while it is served and cached (also run under ThreadSanitizer).
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/servercore/conf.h"
#include "platform/servercore/serve_fixture.h"
#include "tests/support/net.h"

namespace {

using namespace serve_fixture;

class ConcurrentServe : public ServeTest {
 protected:
  int ServerThreads() override { return 4; }
};

// Reads one response of a kept connection: status, body; false when the
// connection ended. *close is set when the server said it closes.
bool ReadResponse(int fd, std::string* pending, int* status, std::string* body, bool* close) {
  auto fill = [&]() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = pending->substr(0, end + 2);
  pending->erase(0, end + 4);
  *status = std::atoi(head.c_str() + 9);
  *close = head.find("Connection: close\r\n") != std::string::npos;
  size_t cl = head.find("Content-Length: ");
  size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
  while (pending->size() < len) {
    if (!fill()) return false;
  }
  *body = pending->substr(0, len);
  pending->erase(0, len);
  return true;
}

int Connect(int port) { return ks::testing::ConnectLoopback(port, 10); }

TEST_F(ConcurrentServe, ClientsOnKeptConnectionsWhileTheFileIsReplaced) {
  const std::string a = "<p>hello</p>\n", b = "<p>HELLO</p>\n";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int i = 0;
    while (!done) {
      std::string tmp = g_root + "/index.tmp";
      std::ofstream(tmp) << (i++ % 2 ? b : a);
      std::rename(tmp.c_str(), (g_root + "/index.html").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::atomic<int> good{0}, bad{0}, connects{0};
  std::vector<std::thread> clients;
  sockaddr_in la = ListenAddr();
  std::string host = HostHeader();
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      int fd = -1;
      std::string pending;
      for (int r = 0; r < 40; ++r) {
        if (fd < 0) {
          fd = Connect(port_);
          pending.clear();
          ++connects;
        }
        std::string req = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        int status = 0;
        std::string body;
        bool close = false;
        if (!ReadResponse(fd, &pending, &status, &body, &close)) {
          ++bad;
          ::close(fd);
          fd = -1;
          continue;
        }
        if (status == 200 && (body == a || body == b)) {
          ++good;
        } else {
          ++bad;
        }
        if (close) {
          ::close(fd);
          fd = -1;
        }
        // The cache never hands out bytes that are not one of the versions.
        if (accel_file_cache_entry_t* e = accel_file_cache_lookup_uri("/index.html", host.c_str(), &la)) {
          if (e->content->mapped) {
            std::string held(e->content->mapped, static_cast<size_t>(e->content->length));
            if (held != a && held != b) ++bad;
          }
          accel_file_cache_use_decrement(e);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), 160);
  EXPECT_LT(connects.load(), 160);  // connections were kept
}

// Request heads that stop coming, more than the share of stalled waits
// (RqThrottle 4: two), while another client is served on the thread left:
// the core's sweeping thread ends the longest-stalled head (answered 408)
// while the waits come and go on the serving threads.
TEST_F(ConcurrentServe, StalledHeadsPastTheShareAreEndedWhileAnotherClientIsServed) {
  const char* const settings[][2] = {{"RqThrottle", "4"}, {"ClientWaitShare", "50"}, {"ClientBusyTimeout", "1"}};
  for (const auto& [name, value] : settings) conf_setGlobal(name, value);
  std::vector<int> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(Connect(port_));
    ASSERT_GE(heads.back(), 0);
    const std::string part = "GET /index.html HTTP/1.1\r\nHost: a\r\n";
    ::send(heads.back(), part.data(), part.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int served = 0;
  std::string first;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
    if (Curl("-o /dev/null -w '%{http_code}' " + Url("/index.html")) == "200") ++served;
    char buf[4096];
    ssize_t n = ::recv(heads[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) first.append(buf, static_cast<size_t>(n));
    if (first.find("\r\n") != std::string::npos) break;
  }
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 408") << first;
  EXPECT_GT(served, 0);
  for (int fd : heads) ::close(fd);
  for (const auto& [name, value] : settings) conf_setGlobal(name, "");
}

}  // namespace
