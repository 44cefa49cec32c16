// What the revocation-list installation task (dunsaple) decides before it
// touches a database: whether a server id may name a database file, and
// reading the list file the administrator names.
#ifndef CGI_CRL_INSTALL_H
#define CGI_CRL_INSTALL_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ks::cgi {

// The largest list file the task reads. Lists of real CAs are far smaller;
// the limit keeps a wrong path (a huge file) from filling memory.
inline constexpr std::size_t kMaxListFileBytes = std::size_t{64} << 20;

// True when `sie` can be pasted into "<root>/alias/<sie>-cert7.db" without
// leaving that directory: not empty, no '/', no "..", no control character
// (below 0x20, or 0x7f).
bool IsPlainServerId(std::string_view sie);

enum class ListFileResult {
  kRead,        // the whole file is in the buffer
  kNotOpened,   // missing, unreadable, or not a regular file
  kTooLarge,    // longer than the limit
};

// Reads the regular file at `path` whole into *bytes, at most `limit`
// bytes. A directory, device, FIFO or socket is not opened for reading
// (the open does not wait on a FIFO); a file that grows past the limit
// while it is read counts as too large.
ListFileResult ReadListFile(const std::string& path, std::size_t limit, std::vector<unsigned char>* bytes);

}  // namespace ks::cgi

#endif  // CGI_CRL_INSTALL_H
