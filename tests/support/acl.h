// POSIX access and default ACLs of files for tests, written as the kernel
// keeps them in the system.posix_acl_access (and _default) attributes: a
// 32-bit version (2), then entries of a 16-bit tag, 16-bit permission bits
// and a 32-bit ID, little-endian. No ACL library needed.
#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ks::testing {

inline constexpr char kAccessAcl[] = "system.posix_acl_access";
inline constexpr char kDefaultAcl[] = "system.posix_acl_default";

// The attribute's bytes of an ACL in the short text form: entries "u::rw",
// "u:<uid>:r", "g::", "g:<gid>:rw", "m::rw", "o::" joined by commas, in the
// order the kernel wants them (owner, users, group, groups, mask, others).
inline std::vector<unsigned char> AclBytes(const std::string& text) {
  std::vector<unsigned char> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(2, 4);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string e = text.substr(at, end - at);
    const size_t c1 = e.find(':'), c2 = e.find(':', c1 + 1);
    const std::string id = e.substr(c1 + 1, c2 - c1 - 1), perm = e.substr(c2 + 1);
    uint16_t tag = 0x20;
    if (e[0] == 'u') tag = id.empty() ? 0x01 : 0x02;
    if (e[0] == 'g') tag = id.empty() ? 0x04 : 0x08;
    if (e[0] == 'm') tag = 0x10;
    unsigned bits = 0;
    for (char ch : perm) bits |= ch == 'r' ? 4 : ch == 'w' ? 2 : ch == 'x' ? 1 : 0;
    put(tag, 2);
    put(bits, 2);
    put(id.empty() ? 0xffffffffu : static_cast<uint32_t>(std::stoul(id)), 4);
    at = end + 1;
  }
  return b;
}

// Gives the file the ACL (kAccessAcl or kDefaultAcl); false (errno) when
// its file system keeps none.
inline bool SetAcl(const std::string& path, const char* which, const std::string& text) {
  const std::vector<unsigned char> b = AclBytes(text);
  return setxattr(path.c_str(), which, b.data(), b.size(), 0) == 0;
}

// The file's access ACL attribute; empty when it has none.
inline std::vector<unsigned char> AccessAclOf(const std::string& path) {
  std::vector<unsigned char> b(1024);
  const ssize_t n = getxattr(path.c_str(), kAccessAcl, b.data(), b.size());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

}  // namespace ks::testing
