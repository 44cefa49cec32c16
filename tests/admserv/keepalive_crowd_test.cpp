// ks-admin with room for two kept connections (MaxKeepAliveConnections 3)
// beside a dozen clients that keep their connections busy, bounded and on
// loopback: each asks for files (each with a body of its own, so that the
// order of the answers shows) and a page behind the login, one request at a
// time or four in one write. Every request a client sends is answered, in
// order; a connection ends only after an answer that says
// "Connection: close", and then with its end, not a reset (the client sends
// what was not answered again, on a new connection). Beside them an
// administrator's client asks for a file, pauses 50 ms and runs a task on
// the same connection, again and again: every task is answered on that kept
// connection.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/admserv/crowd_fixture.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using ks::testing::crowd::Clock;
using ks::testing::crowd::CrowdFixture;

constexpr int kBusyClients = 12;  // against room for two kept connections
constexpr int kFiles = 8;         // /dist/k0.txt ... /dist/k7.txt
constexpr double kSeconds = 5;
constexpr auto kPause = std::chrono::milliseconds(50);

// A connection with what was read from it and not taken yet.
struct Conn {
  int fd = -1;
  std::string buf;
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
  }
};

struct Reply {
  int status = 0;
  std::string body;
  bool close = false;  // said "Connection: close"
};

bool HasLine(const std::string& head, const char* line) {
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (::strncasecmp(head.c_str() + at + 2, line, std::strlen(line)) == 0) return true;
  }
  return false;
}

// Reads one whole answer (its head carries its length); false when the
// connection ended or failed before one came.
bool ReadReply(Conn& c, Reply* r) {
  char tmp[16384];
  for (;;) {
    size_t end = c.buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = c.buf.substr(0, end);
      size_t length = 0;
      for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (::strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
      if (c.buf.size() >= end + 4 + length) {
        r->status = head.compare(0, 5, "HTTP/") == 0 && head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        r->body = c.buf.substr(end + 4, length);
        r->close = HasLine(head, "connection: close");
        c.buf.erase(0, end + 4 + length);
        return true;
      }
    }
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.buf.append(tmp, static_cast<size_t>(n));
  }
}

// After an answer that said Connection: close: whether the server ended the
// connection (its end, not a reset, and nothing more).
bool EndsCleanly(Conn& c) {
  char x;
  ssize_t n;
  do {
    n = ::recv(c.fd, &x, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0 && c.buf.empty();
}

bool SendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

struct Tally {
  std::mutex lock;
  long answered = 0;
  long told_to_close = 0;
  long unanswered = 0;     // sent, and the connection ended without its answer
  long not_ended = 0;      // told to close, and the connection did not end cleanly
  long wrong = 0;          // answered, but not what was asked, or not in order
  std::vector<std::string> notes;
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    if (notes.size() < 10) notes.push_back(what);
  }
};

class KeepAliveCrowdTest : public CrowdFixture {
 protected:
  static void SetUpTestSuite() {
    SetUpServerRoot("admserv-keepalive", "MaxKeepAliveConnections 3\n", "");
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(root_ + "/dist/k" + std::to_string(i) + ".txt") << "file " << i << "\n";
    }
    // A task that answers at once, with its length (so that the connection
    // may stay).
    std::string bin = root_ + "/bin/admin/admin/bin";
    RunCommand("mkdir -p " + ShellQuote(bin) + " && chmod -R a+rX " + ShellQuote(root_ + "/dist"));
    std::ofstream(bin + "/quiet.cgi") << "#!/bin/sh\nprintf 'Content-type: text/plain\\nContent-length: 5\\n\\nquiet'\n";
    ::chmod((bin + "/quiet.cgi").c_str(), 0755);
  }

  static std::string Request(const std::string& path, const std::string& credentials = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
           (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n";
  }
};

// The n-th request of a busy client and the body of its answer: files, and
// every fifth the page behind the login (the full pipeline).
std::string Nth(long n, const std::string& credentials, std::string* body) {
  if (n % 5 == 4) {
    *body = "page";
    return "GET /bin/user/admin/html/page.html HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " + credentials +
           "\r\n\r\n";
  }
  int file = static_cast<int>(n % kFiles);
  *body = "file " + std::to_string(file) + "\n";
  return "GET /dist/k" + std::to_string(file) + ".txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST_F(KeepAliveCrowdTest, EveryRequestSentIsAnsweredInOrderAndATaskAfterAPauseOnAKeptConnection) {
  StartServer();
  const std::string credentials = AdminCredentials();
  const auto end = Clock::now() + std::chrono::duration<double>(kSeconds);

  // The administrator's client is kept before the crowd comes.
  Conn admin;
  admin.fd = ks::testing::ConnectLoopback(port_, 10);
  ASSERT_GE(admin.fd, 0);
  ASSERT_TRUE(SendAll(admin.fd, Request("/dist/ten.txt")));
  Reply first;
  ASSERT_TRUE(ReadReply(admin, &first));
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(first.close);

  Tally crowd;
  std::vector<std::thread> clients;
  for (int id = 0; id < kBusyClients; ++id) {
    clients.emplace_back([&, id] {
      const int batch = id % 2 ? 4 : 1;  // requests in one write
      long next = id;                    // the first request not answered yet
      Conn c;
      while (Clock::now() < end) {
        if (c.fd < 0 && (c.fd = ks::testing::ConnectLoopback(port_, 10)) < 0) {
          crowd.Note("cannot connect");
          return;
        }
        std::string out;
        std::vector<std::string> bodies(static_cast<size_t>(batch));
        for (int i = 0; i < batch; ++i) out += Nth(next + i, credentials, &bodies[static_cast<size_t>(i)]);
        if (!SendAll(c.fd, out)) {
          std::lock_guard<std::mutex> g(crowd.lock);
          ++crowd.unanswered;
          crowd.notes.push_back("a send failed on a kept connection");
          c.Close();
          continue;
        }
        for (int i = 0; i < batch; ++i) {
          Reply r;
          if (!ReadReply(c, &r)) {
            std::lock_guard<std::mutex> g(crowd.lock);
            crowd.unanswered += batch - i;
            if (crowd.notes.size() < 10) {
              crowd.notes.push_back("request " + std::to_string(next) + " of client " + std::to_string(id) +
                                    " (" + std::to_string(i + 1) + " of " + std::to_string(batch) +
                                    " in its write) unanswered: " + std::strerror(errno));
            }
            c.Close();
            break;
          }
          std::lock_guard<std::mutex> g(crowd.lock);
          ++crowd.answered;
          if (r.status != 200 || r.body != bodies[static_cast<size_t>(i)]) {
            ++crowd.wrong;
            if (crowd.notes.size() < 10) {
              crowd.notes.push_back("request " + std::to_string(next) + " answered " + std::to_string(r.status) +
                                    " \"" + r.body + "\", not \"" + bodies[static_cast<size_t>(i)] + "\"");
            }
          }
          ++next;
          if (r.close) {
            // What followed it in the write is sent again.
            ++crowd.told_to_close;
            if (!EndsCleanly(c)) ++crowd.not_ended;
            c.Close();
            break;
          }
        }
      }
      c.Close();
    });
  }

  // Meanwhile: a file, a pause, a task on the same connection.
  int rounds = 0, tasks = 0, admin_told_to_close = 0;
  std::vector<std::string> admin_notes;
  while (Clock::now() < end) {
    ++rounds;
    Reply r;
    if (!SendAll(admin.fd, Request("/dist/ten.txt")) || !ReadReply(admin, &r) || r.status != 200) {
      admin_notes.push_back("round " + std::to_string(rounds) + ": the file was not answered");
      break;
    }
    std::this_thread::sleep_for(kPause);
    if (!SendAll(admin.fd, Request("/vevad-izav/tasks/operation/Quiet", credentials)) || !ReadReply(admin, &r)) {
      admin_notes.push_back("round " + std::to_string(rounds) + ": the task after the pause was not answered");
      break;
    }
    EXPECT_EQ(r.status, 200) << "round " << rounds;
    EXPECT_EQ(r.body, "quiet") << "round " << rounds;
    ++tasks;
    if (r.close) {
      ++admin_told_to_close;
      break;
    }
  }
  for (auto& t : clients) t.join();
  admin.Close();

  std::string admin_failures;
  for (const std::string& n : admin_notes) admin_failures += n + "\n";
  EXPECT_EQ(admin_failures, "") << Errors();
  EXPECT_EQ(admin_told_to_close, 0);
  EXPECT_EQ(tasks, rounds);
  EXPECT_GE(tasks, 10);
  std::string notes;
  for (const std::string& n : crowd.notes) notes += n + "\n";
  EXPECT_EQ(crowd.unanswered, 0) << notes;
  EXPECT_EQ(crowd.wrong, 0) << notes;
  EXPECT_EQ(crowd.not_ended, 0) << notes;
  // The list was full: clients were told to come again.
  EXPECT_GT(crowd.told_to_close, 0);
  EXPECT_GE(crowd.answered, 300) << notes;
  std::cout << "crowd: " << crowd.answered << " answered, " << crowd.told_to_close
            << " told to close; administrator: " << tasks << " tasks in " << rounds << " rounds\n";
}

}  // namespace
