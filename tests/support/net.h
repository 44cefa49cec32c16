// Small helpers for tests that read files and talk to servers on loopback.
#pragma once

#include <string>

namespace ks::testing {

// The whole content of a file (bytes as they stand), or "" when it cannot be
// read.
std::string ReadFile(const std::string& path);

// A loopback TCP port that was free a moment ago.
int FreePort();

// A TCP connection to 127.0.0.1:port, or -1. With a receive time-out (in
// seconds), a read that waits longer fails instead of holding the test.
int ConnectLoopback(int port, int receive_timeout_seconds = 0);

// Connections waiting in the accept queue of the listening TCP socket on
// this port (IPv4, from /proc/net/tcp), or -1 when no socket listens there.
int ListenBacklog(int port);

}  // namespace ks::testing
