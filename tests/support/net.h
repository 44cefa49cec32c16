// Small helpers for tests that read files and talk to servers on loopback.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace ks::testing {

// The whole content of a file (bytes as they stand), or "" when it cannot be
// read.
std::string ReadFile(const std::string& path);

// A loopback TCP port that was free a moment ago.
int FreePort();

// A TCP connection to 127.0.0.1:port, or -1. With a receive time-out (in
// seconds), a read that waits longer fails instead of holding the test.
// With a receive buffer (in bytes), the buffer is set before the connect,
// so that the window the connection offers stays that small.
int ConnectLoopback(int port, int receive_timeout_seconds = 0, int receive_buffer = 0);

// A non-blocking TCP connection to 127.0.0.1:port under way (close-on-exec,
// so that commands run from the test do not inherit it), or -1: for one
// thread that drives a crowd of clients with poll.
int StartConnectLoopback(int port);

// Waits (at most the given seconds, looking every 20 ms) until cond holds;
// whether it does.
template <typename Cond>
bool WaitUntil(Cond cond, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Connections waiting in the accept queue of the listening TCP socket on
// this port (IPv4, from /proc/net/tcp), or -1 when no socket listens there.
int ListenBacklog(int port);

}  // namespace ks::testing
