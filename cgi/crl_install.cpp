/*
 * Checks that a server identifier is a plain name without path parts, and reads a regular file
 * whole under a byte limit, leaving the caller's buffer empty unless the read succeeds.
 */
#include "cgi/crl_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ks::cgi {

bool IsPlainServerId(std::string_view sie) {
  if (sie.empty() || sie.find('/') != std::string_view::npos || sie.find("..") != std::string_view::npos) {
    return false;
  }
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't turn negative and fail the
  // control-character test.
  for (unsigned char c : sie) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ListFileResult ReadListFile(const std::string& path, std::size_t limit, std::vector<unsigned char>* bytes) {
  bytes->clear();
  // Non-blocking, so that naming a FIFO does not wait for a writer; the
  // type is checked on the open descriptor, not on the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ListFileResult::kNotOpened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ListFileResult::kNotOpened;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return ListFileResult::kTooLarge;
  }
  bytes->reserve(static_cast<std::size_t>(st.st_size));
  unsigned char block[2048];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      bytes->clear();
      return ListFileResult::kNotOpened;
    }
    if (n == 0) break;
    // Counted again because the file can grow after fstat: with a limit of 5000, two full blocks
    // make 4096 and a further 1000 bytes are refused.
    if (bytes->size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      bytes->clear();
      return ListFileResult::kTooLarge;
    }
    bytes->insert(bytes->end(), block, block + n);
  }
  ::close(fd);
  return ListFileResult::kRead;
}

}  // namespace ks::cgi
