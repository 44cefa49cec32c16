// Sends to and reads from clients under the rules for slow clients (net.h):
// what is sent in timed pieces arrives whole, a reader that stops ends a
// send after ClientTimeout, a body that comes too slowly ends its read, and
// past the share of threads that may wait on clients a wait is cut short.
#include "platform/servercore/net.h"

#include <gtest/gtest.h>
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

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
// side that does not read stalls the other soon.
struct Pair {
  PRFileDesc* fd[2] = {nullptr, nullptr};
  explicit Pair(bool small_buffers = false) {
    EXPECT_EQ(PR_NewTCPSocketPair(fd), PR_SUCCESS);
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
// ClientTimeout ends it at once.
TEST(SlowClients, ABodyTooSlowEndsItsRead) {
  Settings s{{"ClientTimeout", "1"}, {"ClientMinRate", "1024"}};
  struct Case {
    const char* what;
    int chunk;        // bytes sent each time
    int every_ms;     // how often
    bool ends;        // the reads end with a time-out (else they go on for 2.5 s)
  } cases[] = {
      {"a byte every 100 ms", 1, 100, true},
      {"2 KiB every 100 ms", 2048, 100, false},
      {"everything, then a pause of 2 s", 4096, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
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

// RqThrottle 4 and ClientWaitShare 50: two threads may wait on clients for
// the full ClientTimeout; a third wait is cut short after ClientBusyTimeout,
// while the two go on waiting.
TEST(SlowClients, PastTheShareAWaitIsCutShort) {
  Settings s{{"RqThrottle", "4"}, {"ClientWaitShare", "50"}, {"ClientTimeout", "30"}, {"ClientBusyTimeout", "1"},
             {"ClientMinRate", "0"}};
  Pair first, second, third;
  std::atomic<int> waiting_answers[2] = {0, 0};
  auto wait_on = [&](Pair* p, std::atomic<int>* answer) {
    ks::core::ClientClock clock;
    clock.BodyBegins(p->fd[0]);
    char c;
    answer->store(ks::core::io_recv(p->fd[0], &c, 1, 0) + 100);
  };
  std::thread a(wait_on, &first, &waiting_answers[0]);
  std::thread b(wait_on, &second, &waiting_answers[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both waiting
  {
    ks::core::ClientClock clock;
    clock.BodyBegins(third.fd[0]);
    char c;
    auto start = Clock::now();
    EXPECT_EQ(ks::core::io_recv(third.fd[0], &c, 1, 0), -2);
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
  }
  // The two are still waiting, and get their byte.
  EXPECT_EQ(waiting_answers[0].load(), 0);
  EXPECT_EQ(waiting_answers[1].load(), 0);
  PR_Send(first.fd[1], "x", 1, 0, PR_SecondsToInterval(5));
  PR_Send(second.fd[1], "y", 1, 0, PR_SecondsToInterval(5));
  a.join();
  b.join();
  EXPECT_EQ(waiting_answers[0].load(), 101);
  EXPECT_EQ(waiting_answers[1].load(), 101);
}

}  // namespace
