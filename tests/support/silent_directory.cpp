/*
 * Accepts LDAP connections on loopback, answers a bind request with success and leaves other
 * requests without a reply, only counting them. The constructor opens the listener and a pipe,
 * then starts one thread. That thread polls the pipe, the listener and the open connections, and
 * cuts the bytes it reads into BER messages. The counters are atomic because they are raised on
 * that thread and read from others. The destructor writes to the pipe to end the loop, and joins
 * the thread before it closes the descriptors.
 */
#include "tests/support/silent_directory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks::testing {

namespace {

// The length of a BER element at the start of buf: header plus content, or
// 0 while it is incomplete, -1 when it is not one this server reads.
long ElementLength(const std::string& buf, size_t* header) {
  if (buf.size() < 2) return 0;
  unsigned char first = static_cast<unsigned char>(buf[1]);
  if (first < 0x80) {
    *header = 2;
    return 2 + static_cast<long>(first);
  }
  size_t n = first & 0x7f;
  if (n == 0 || n > 4) return -1;
  if (buf.size() < 2 + n) return 0;
  // The long form gives the length in n big-endian bytes: 30 82 01 0a has n = 2, len = 1 * 256 +
  // 10 = 266, header 4 and a total of 270.
  long len = 0;
  for (size_t i = 0; i < n; ++i) len = len * 256 + static_cast<unsigned char>(buf[2 + i]);
  *header = 2 + n;
  return static_cast<long>(2 + n) + len;
}

}  // namespace

SilentDirectory::SilentDirectory() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An early return leaves port_ at 0 and no thread running; the destructor closes whatever was
  // opened.
  if (listen_fd_ < 0 || ::pipe(wake_) != 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Run(); });
}

SilentDirectory::~SilentDirectory() {
  if (thread_.joinable()) {
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void SilentDirectory::Run() {
  std::map<int, std::string> conns;  // descriptor -> bytes not yet read as a message
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto& [fd, buf] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // The pipe carries no data of interest: whatever event it shows means stop.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns[fd];
    }
    // The first two entries are the pipe and the listener. A connection accepted in this round is
    // not in fds yet and is first polled in the next one.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      std::string& buf = conns[fd];
      buf.append(chunk, static_cast<size_t>(n));
      // One read may bring several messages or only part of one, so whole elements are taken off
      // the front and the remainder waits in buf.
      for (;;) {
        size_t header = 0;
        long total = ElementLength(buf, &header);
        if (total <= 0 || buf.size() < static_cast<size_t>(total)) break;
        // LDAPMessage: SEQUENCE { messageID INTEGER, protocolOp [APPLICATION n] ... }
        std::string msg = buf.substr(0, static_cast<size_t>(total));
        buf.erase(0, static_cast<size_t>(total));
        if (msg.size() < header + 3 || msg[header] != 0x02) continue;
        size_t id_len = 2 + static_cast<unsigned char>(msg[header + 1]);
        if (msg.size() <= header + id_len) continue;
        // The id keeps its tag and length bytes, so it can be copied into the reply unchanged.
        std::string id = msg.substr(header, id_len);
        unsigned char op = static_cast<unsigned char>(msg[header + id_len]);
        if (op == 0x60) {  // bindRequest: success
          std::string body = id + std::string("\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
          // A one-byte message ID makes id 3 bytes and body 3 + 9 = 12, so the reply is 30 0c
          // followed by those 12 bytes.
          std::string out = std::string(1, '\x30') + static_cast<char>(body.size()) + body;
          (void)!::write(fd, out.data(), out.size());
          ++binds_;
        } else if (op != 0x42 && op != 0x50) {  // not unbind or abandon: never answered
          ++unanswered_;
        }
      }
    }
  }
  for (auto& [fd, buf] : conns) ::close(fd);
}

}  // namespace ks::testing
