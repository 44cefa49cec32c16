// A scripted directory on loopback that accepts every bind and then never
// answers anything else: the directory that hangs a client without a time
// limit. Tests point a client at it to prove that every operation gives up.
#ifndef TESTS_SUPPORT_SILENT_DIRECTORY_H
#define TESTS_SUPPORT_SILENT_DIRECTORY_H

#include <atomic>
#include <thread>

namespace ks::testing {

class SilentDirectory {
 public:
  // Listens on a free loopback port; port() is 0 when that failed.
  SilentDirectory();
  // Closes every connection and the listener.
  ~SilentDirectory();
  SilentDirectory(const SilentDirectory&) = delete;
  SilentDirectory& operator=(const SilentDirectory&) = delete;

  int port() const { return port_; }
  // Bind requests answered so far, and other requests left unanswered.
  int binds() const { return binds_.load(); }
  int unanswered() const { return unanswered_.load(); }

 private:
  void Run();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> binds_{0};
  std::atomic<int> unanswered_{0};
  std::thread thread_;
};

}  // namespace ks::testing

#endif  // TESTS_SUPPORT_SILENT_DIRECTORY_H
