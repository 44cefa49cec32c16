// What the SSL engine's tests share: a recording layer slipped between the
// socket and the "SSL" layer, socket pairs with the layer on one end, and
// loopback listeners.
#ifndef SECURITY_LIB_SSL_SSL_TEST_SUPPORT_H
#define SECURITY_LIB_SSL_SSL_TEST_SUPPORT_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/descriptor.h"

namespace ks::ssltest {

// Stands below the "SSL" layer and takes what is sent, without passing it
// on: it records each send's size and the bytes. It can take at most
// maxPerSend bytes a call (a short send) and fail with would-block once
// blockAfter bytes in all were taken (-1: never).
struct Recorder {
  std::vector<int> sends;
  std::string data;
  int maxPerSend = INT_MAX;
  long blockAfter = -1;
};

// Pushes a recording layer on top of fd (fd keeps naming the top).
bool PushRecorder(PRFileDesc* fd, Recorder* rec);

// A connected pair of local sockets; both closed by the destructor unless
// released. `a` may be given an "SSL" layer by the test.
struct SocketPair {
  PRFileDesc* a = nullptr;
  PRFileDesc* b = nullptr;
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// An IPv4 loopback listener on a free port; port 0 on failure.
PRFileDesc* ListenLoopback(PRUint16* port);
// A blocking IPv4 socket connected to 127.0.0.1:port, or null.
PRFileDesc* ConnectLoopback(PRUint16 port);

// A peer that keeps a reader waiting: from a thread of its own it sends
// `bytes` through fd one at a time, `gap` apart, until all are out, a send
// fails or the trickler is stopped (by Stop or its destructor). fd is a
// plain descriptor nobody else uses meanwhile.
class Trickler {
 public:
  Trickler(PRFileDesc* fd, std::vector<unsigned char> bytes, PRIntervalTime gap);
  ~Trickler();
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  void Stop();
  // How many bytes went out; whether all of them did.
  size_t sent() const { return sent_.load(); }
  bool finished() const { return sent_.load() == bytes_.size(); }

 private:
  void Run();

  PRFileDesc* fd_;
  const std::vector<unsigned char> bytes_;
  const PRIntervalTime gap_;
  std::atomic<size_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs a shell command and returns its standard output; *status gets the
// exit status.
std::string Shell(const std::string& command, int* status);

}  // namespace ks::ssltest

#endif  // SECURITY_LIB_SSL_SSL_TEST_SUPPORT_H
