// Sends to and reads from clients under the rules for slow clients (net.h):
// what is sent in timed pieces arrives whole, a reader that stops ends a
// send after ClientTimeout, a body that comes too slowly ends its read, and
// past the share of stalled waits the longest-stalled are ended.
#include "platform/servercore/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "tests/support/net.h"
#include "tests/support/serving.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until cond holds, at most `seconds`: whether it holds.
template <typename Cond>
bool WaitFor(Cond cond, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Settings for one test, back to their defaults at its end.
struct Settings {
  std::vector<std::string> names;
  Settings(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      conf_setGlobal(name, value);
      names.emplace_back(name);
    }
  }
  ~Settings() {
    for (const std::string& name : names) conf_setGlobal(name.c_str(), "");
  }
};

// A connected pair of runtime sockets; small buffers on request, so that a
// side that does not read stalls the other soon. A local pair, or with tcp
// a loopback TCP connection (fd[0] the accepted side), whose progress the
// kernel counts.
struct Pair {
  PRFileDesc* fd[2] = {nullptr, nullptr};
  explicit Pair(bool small_buffers = false, bool tcp = false) {
    if (tcp) {
      int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      EXPECT_EQ(::listen(listener, 1), 0);
      EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      EXPECT_GE(accepted, 0);
      fd[0] = PR_ImportTCPSocket(accepted);
      fd[1] = PR_ImportTCPSocket(client);
    } else {
      EXPECT_EQ(PR_NewTCPSocketPair(fd), PR_SUCCESS);
    }
    if (small_buffers) {
      int size = 4096;
      ::setsockopt(PR_FileDesc2NativeHandle(fd[0]), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(PR_FileDesc2NativeHandle(fd[1]), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  ~Pair() {
    for (PRFileDesc* f : fd) {
      if (f) PR_Close(f);
    }
  }
};

// Bytes that show where each came from.
std::string Pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(salt)) % 26);
  return s;
}

// A file holding the given bytes (removed at the end).
struct TempFile {
  std::string path;
  PRFileDesc* fd = nullptr;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/netioXXXXXX";
    int f = ::mkstemp(name);
    EXPECT_GE(f, 0);
    EXPECT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(f);
    path = name;
    fd = PR_Open(name, PR_RDONLY, 0);
  }
  ~TempFile() {
    if (fd) PR_Close(fd);
    ::unlink(path.c_str());
  }
};

enum class Way { kSend, kWritev, kSendFile };
const char* Name(Way w) { return w == Way::kSend ? "send" : w == Way::kWritev ? "writev" : "sendfile"; }

// Sends what `want` holds through one of the three calls: what it answered.
// The writev gets vectors whose bounds fall inside the pieces; the sendfile
// a header, the file from an offset to its end, and a trailer.
PRInt32 SendOneWay(Way way, PRFileDesc* sd, const std::string& want, TempFile* file, size_t file_offset) {
  switch (way) {
    case Way::kSend:
      return ks::core::client_send(sd, want.data(), static_cast<int>(want.size()));
    case Way::kWritev: {
      size_t cut[] = {0, 7, 100000, 100001, want.size()};
      PRIOVec iov[4];
      for (int i = 0; i < 4; ++i) {
        iov[i].iov_base = const_cast<char*>(want.data()) + cut[i];
        iov[i].iov_len = static_cast<int>(cut[i + 1] - cut[i]);
      }
      return ks::core::client_writev(sd, iov, 4);
    }
    case Way::kSendFile: {
      static const std::string header = "HEAD\r\n", trailer = "\r\nTAIL";
      PRSendFileData d{file->fd, static_cast<PRInt64>(file_offset), 0, header.data(),
                       static_cast<PRInt32>(header.size()), trailer.data(), static_cast<PRInt32>(trailer.size())};
      return ks::core::client_sendfile(sd, &d);
    }
  }
  return -1;
}

// Several pieces' worth, sent each way to a reader that takes it all: every
// byte arrives, in order, and the count is the whole.
TEST(SlowClients, WhatIsSentInPiecesArrivesWhole) {
  Settings s{{"ClientTimeout", "5"}, {"ClientMinRate", "1024"}};  // 64 KiB pieces
  const std::string body = Pattern(300000, 3);
  for (Way way : {Way::kSend, Way::kWritev, Way::kSendFile}) {
    SCOPED_TRACE(Name(way));
    TempFile file(Pattern(12345, 9) + body);
    std::string want = way == Way::kSendFile ? "HEAD\r\n" + body + "\r\nTAIL" : body;
    Pair p;
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      for (PRInt32 n; (n = PR_Recv(p.fd[1], buf, sizeof buf, 0, PR_SecondsToInterval(10))) > 0;) got.append(buf, n);
    });
    EXPECT_EQ(SendOneWay(way, p.fd[0], body, &file, 12345), static_cast<PRInt32>(want.size()));
    PR_Shutdown(p.fd[0], PR_SHUTDOWN_SEND);
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// A reader that stops reading ends each kind of send once ClientTimeout has
// passed without progress, with a time-out.
TEST(SlowClients, AReaderThatStopsEndsTheSend) {
  Settings s{{"ClientTimeout", "1"}};
  const std::string body = Pattern(4 << 20, 5);
  for (Way way : {Way::kSend, Way::kWritev, Way::kSendFile}) {
    SCOPED_TRACE(Name(way));
    TempFile file(body);
    Pair p(true);
    auto start = Clock::now();
    EXPECT_EQ(SendOneWay(way, p.fd[0], body, &file, 0), -1);
    EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
    double took = SecondsSince(start);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 4.0);
  }
}

// A request body read while its clock runs: bytes that come often but too
// few end the read once ClientTimeout has passed (the minimum rate); a
// body at a fair rate is read for longer than that; a pause longer than
// ClientTimeout ends it at once. The rate is judged on the recent bytes: a
// body that came fast at first and then trickles is ended as soon as one
// that trickled from the start.
TEST(SlowClients, ABodyTooSlowEndsItsRead) {
  Settings s{{"ClientTimeout", "1"}, {"ClientMinRate", "1024"}};
  struct Case {
    const char* what;
    int first;        // bytes sent at once first
    int chunk;        // then bytes sent each time
    int every_ms;     // how often
    bool ends;        // the reads end with a time-out (else they go on for 2.5 s)
  } cases[] = {
      {"a byte every 100 ms", 0, 1, 100, true},
      {"2 KiB every 100 ms", 0, 2048, 100, false},
      {"everything, then a pause of 2 s", 0, 4096, 2000, true},
      // 512 KiB would be the average rate's due for 512 s.
      {"512 KiB at once, then a byte every 600 ms", 512 * 1024, 1, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::string first(static_cast<size_t>(c.first), 'f');
      if (c.first > 0 && PR_Send(p.fd[1], first.data(), c.first, 0, PR_SecondsToInterval(5)) != c.first) return;
      std::string chunk(static_cast<size_t>(c.chunk), 'x');
      while (!stop.load()) {
        if (PR_Send(p.fd[1], chunk.data(), c.chunk, 0, PR_SecondsToInterval(5)) != c.chunk) break;
        for (int slept = 0; slept < c.every_ms && !stop.load(); slept += 10) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
    ks::core::ClientClock clock;
    clock.BodyBegins(p.fd[0]);
    auto start = Clock::now();
    int last = 0;
    char buf[65536];
    while (SecondsSince(start) < 2.5) {
      last = ks::core::io_recv(p.fd[0], buf, sizeof buf, 30);
      if (last <= 0) break;
    }
    stop = true;
    sender.join();
    if (c.ends) {
      EXPECT_EQ(last, -2);
      EXPECT_LT(SecondsSince(start), 2.5);
    } else {
      EXPECT_GT(last, 0);
    }
  }
}

// RqThrottle 4 and ClientWaitShare 50: two stalled waits may go on. Beside
// a send to a reader that keeps up (one piece that takes seconds), three
// body reads wait: one gets nothing, one a byte every 100 ms (far below
// ClientMinRate), one nothing, started in that order. Once the three are
// ClientBusyTimeout behind, the longest-stalled (the first) is ended with a
// time-out; the trickling one counts among the stalled (else no wait would
// be past the share), the send does not (it began first and would be the
// longest-stalled), and the other two go on until they are answered.
TEST(SlowClients, PastTheShareTheLongestStalledWaitIsEnded) {
  // 960 KiB pieces (ClientMinRate times ClientTimeout): the answer is one
  // piece, its buffers hold a tenth of it.
  Settings s{{"RqThrottle", "4"}, {"ClientWaitShare", "50"}, {"ClientTimeout", "30"}, {"ClientBusyTimeout", "1"},
             {"ClientMinRate", "32768"}};
  const std::string answer = Pattern(960 * 1024, 1);
  Pair sent(false, true), first(false, true), trickled(false, true), last(false, true);
  int buffer = 32768;
  ::setsockopt(PR_FileDesc2NativeHandle(sent.fd[0]), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(PR_FileDesc2NativeHandle(sent.fd[1]), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::atomic<bool> stop{false};

  // The reader that keeps up: 200 KiB/s, the send a wait of about 4 s.
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    auto began = Clock::now();
    while (got.size() < answer.size()) {
      PRInt32 n = PR_Recv(sent.fd[1], buf, sizeof buf, 0, PR_SecondsToInterval(10));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_until(began + std::chrono::microseconds(got.size() * 1000000 / (200 * 1024)));
    }
  });
  PRInt32 sent_answer = 0;
  std::thread sender([&] {
    sent_answer = ks::core::client_send(sent.fd[0], answer.data(), static_cast<int>(answer.size()));
  });

  // Each body read, a byte at a time until one other than the trickle's:
  // the last answer of io_recv and when it came.
  struct Waiter {
    Pair* pair;
    std::atomic<int> last{1};
    std::atomic<bool> done{false};
    Clock::time_point start, end;
    std::thread thread;
  };
  Waiter waiters[3];
  Pair* pairs[3] = {&first, &trickled, &last};
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Waiter& w = waiters[i];
    w.pair = pairs[i];
    w.start = Clock::now();
    w.thread = std::thread([&w] {
      ks::core::ClientClock clock;
      clock.BodyBegins(w.pair->fd[0]);
      char c = 0;
      int n;
      do {
        n = ks::core::io_recv(w.pair->fd[0], &c, 1, 0);
      } while (n == 1 && c == 't');
      w.last = n;
      w.end = Clock::now();
      w.done = true;
    });
  }
  std::thread trickle([&] {
    while (!stop.load()) {
      PR_Send(trickled.fd[1], "t", 1, 0, PR_SecondsToInterval(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The first is ended, in time; the others are not.
  EXPECT_TRUE(WaitFor([&] { return waiters[0].done.load(); }, 6.0));
  EXPECT_EQ(waiters[0].last.load(), -2);
  double first_took = std::chrono::duration<double>(waiters[0].end - waiters[0].start).count();
  EXPECT_GE(first_took, 1.2);  // not before the last one has been behind for ClientBusyTimeout
  EXPECT_LT(first_took, 4.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(waiters[1].done.load());
  EXPECT_FALSE(waiters[2].done.load());

  // The send completes whole; the trickled read and the last get theirs.
  sender.join();
  reader.join();
  EXPECT_EQ(sent_answer, static_cast<PRInt32>(answer.size()));
  EXPECT_TRUE(got == answer);
  stop = true;
  trickle.join();
  PR_Send(trickled.fd[1], "x", 1, 0, PR_SecondsToInterval(5));
  PR_Send(last.fd[1], "x", 1, 0, PR_SecondsToInterval(5));
  for (Waiter& w : waiters) w.thread.join();
  EXPECT_EQ(waiters[1].last.load(), 1);
  EXPECT_EQ(waiters[2].last.load(), 1);
}

// A server short of descriptors or threads ends, whatever the share, the
// wait of the client furthest behind among those that make no progress:
// one a quarter second behind ClientMinRate, or that has taken nothing of
// its answer for as long; never one that keeps the rate. Four waits begin
// together: a body read that gets nothing, a send to a client that never
// reads, a body read that gets 2 KiB every 100 ms and a send to a client
// that reads 256 KiB/s. Before a quarter second none is ended; at 0.6 s
// the first two are, one for each call (before, a read was ended only once
// it was ClientBusyTimeout behind, and a send's client was judged from
// when a look first saw that it had taken nothing, not from when it last
// took some), and a third call ends nothing. The other two complete.
TEST(SlowClients, ShortOfThreadsTheClientsThatMakeNoProgressAreEnded) {
  Settings s{{"RqThrottle", "100"}, {"ClientWaitShare", "50"}, {"ClientTimeout", "30"}, {"ClientBusyTimeout", "1"},
             {"ClientMinRate", "1024"}};
  Pair silent(false, true), stopped(true, true), steady(false, true), reading(false, true);
  int buffer = 32768;
  ::setsockopt(PR_FileDesc2NativeHandle(reading.fd[0]), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(PR_FileDesc2NativeHandle(reading.fd[1]), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const std::string answer = Pattern(512 * 1024, 4);  // about 2 s for the reader
  std::atomic<bool> stop{false};

  struct Result {
    std::atomic<int> last{1};
    std::atomic<bool> done{false};
  };
  Result silent_read, stopped_send, steady_read, reading_send;
  auto body_read = [](Pair* p, Result* r) {
    ks::core::ClientClock clock;
    clock.BodyBegins(p->fd[0]);
    char buf[4096];
    int n;
    do {
      n = ks::core::io_recv(p->fd[0], buf, sizeof buf, 0);
    } while (n > 0);
    r->last = n;
    r->done = true;
  };
  auto send_all = [&answer](Pair* p, Result* r) {
    r->last = ks::core::client_send(p->fd[0], answer.data(), static_cast<int>(answer.size()));
    r->done = true;
  };
  const auto start = Clock::now();
  std::thread threads[] = {std::thread(body_read, &silent, &silent_read), std::thread(send_all, &stopped, &stopped_send),
                           std::thread(body_read, &steady, &steady_read),
                           std::thread(send_all, &reading, &reading_send)};
  std::thread feeder([&] {
    const std::string chunk(2048, 'x');
    while (!stop.load()) {
      PR_Send(steady.fd[1], chunk.data(), static_cast<PRInt32>(chunk.size()), 0, PR_SecondsToInterval(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    auto began = Clock::now();
    while (got.size() < answer.size()) {
      PRInt32 n = PR_Recv(reading.fd[1], buf, sizeof buf, 0, PR_SecondsToInterval(10));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_until(began + std::chrono::microseconds(got.size() * 1000000 / (256 * 1024)));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool early = ks::core::client_wait_end_stalled();
  // Only a look that came in time says anything (a loaded machine may
  // delay this thread).
  if (SecondsSince(start) < 0.2) {
    EXPECT_FALSE(early);
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(600));
  EXPECT_TRUE(ks::core::client_wait_end_stalled());
  EXPECT_TRUE(ks::core::client_wait_end_stalled());
  EXPECT_FALSE(ks::core::client_wait_end_stalled());
  EXPECT_TRUE(WaitFor([&] { return silent_read.done.load() && stopped_send.done.load(); }, 5.0));
  EXPECT_EQ(silent_read.last.load(), -2);
  EXPECT_EQ(stopped_send.last.load(), -1);
  EXPECT_FALSE(steady_read.done.load());

  threads[3].join();
  reader.join();
  EXPECT_EQ(reading_send.last.load(), static_cast<int>(answer.size()));
  EXPECT_TRUE(got == answer);
  stop = true;
  feeder.join();
  PR_Shutdown(steady.fd[1], PR_SHUTDOWN_SEND);
  for (int i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(steady_read.last.load(), 0);  // the client's end, not a cut
}

// The server's count of waits it wants ended (client_wait_set_wanted): a
// wait that makes no progress is ended as soon as it is one, with no call
// asking for it then. A call that found none too young starts the looks.
std::atomic<int> g_wanted{0};
int Wanted() { return g_wanted.load(); }

TEST(SlowClients, TheWaitsTheServerWantsEndedAreEndedWhenTheyComeToMakeNoProgress) {
  Settings s{{"RqThrottle", "100"}, {"ClientWaitShare", "50"}, {"ClientTimeout", "30"}, {"ClientBusyTimeout", "1"},
             {"ClientMinRate", "1024"}};
  ks::core::client_wait_set_wanted(&Wanted);
  g_wanted = 1;
  Pair silent(false, true);
  std::atomic<int> last{1};
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread waiter([&] {
    ks::core::ClientClock clock;
    clock.BodyBegins(silent.fd[0]);
    char c;
    last = ks::core::io_recv(silent.fd[0], &c, 1, 0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ks::core::client_wait_end_stalled());
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 3.0));
  EXPECT_EQ(last.load(), -2);
  EXPECT_GE(SecondsSince(start), 0.25);
  g_wanted = 0;
  ks::core::client_wait_set_wanted(nullptr);
  waiter.join();
}

// Request heads that stop coming, past the share: the longest-stalled is
// answered as a late head (408), not as a broken one, while the others go
// on waiting.
TEST(SlowClients, AHeadEndedAmongStalledOnesIsLate) {
  ks::testing::ServingThreads server;
  ks::testing::ServingThreads::Options options;
  options.threads = 4;
  options.accept_timeout = 30;
  options.build = [](httpd_object* obj) {
    ks::testing::AddDirective(obj, "AuthTrans", {"fn", "t-open"});
    ks::testing::AddDirective(obj, "Service", {"fn", "t-send", "method", "GET"});
  };
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  Settings s{{"RqThrottle", "4"}, {"ClientWaitShare", "50"}, {"ClientBusyTimeout", "1"},
             {"RequestHeadTimeout", "30"}, {"ClientTimeout", "30"}};
  int fds[3];
  for (int& fd : fds) {
    fd = ks::testing::ConnectLoopback(server.port(), 10);
    ASSERT_GE(fd, 0);
    const std::string part = "GET /index.html HTTP/1.1\r\nHost: a\r\n";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto start = Clock::now();
  std::string answer;
  char buf[4096];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_LT(SecondsSince(start), 5.0);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT), -1) << "connection " << i << " was answered";
  }
  for (int fd : fds) ::close(fd);
  server.Stop();
}

}  // namespace
