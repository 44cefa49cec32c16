// The cache file of property sets and the DN splitting they need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset_internal.h"
#include "platform/base/ascii.h"
#include "platform/base/percent.h"

namespace ks::adminutil {

namespace {

// 16 MiB; ReadCacheFile gives up on anything larger, so a wrong file cannot fill the memory.
constexpr std::size_t kMaxCacheFile = 16 << 20;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four digits; a rest of one or two bytes is padded with '='. The
// single byte "A" (0x41) gives the digits 16 and 16, so "QQ==".
std::string Base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts only whole groups of four, with '=' in the last two places of the last group. "QQ=="
// gathers 0x410000 with pad 2, so just the top byte 0x41 is written. A digit after a pad is
// refused. On failure out may hold part of the data.
bool Unbase64(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      const int d = ks::base::Base64DigitValue(c);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (d < 0 || pad) return false;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

// A name part of a dotted name, with the characters that would change the
// meaning of a cache line written as %XX: '#' too where it begins the part
// (a line that begins with it is a comment).
std::string EncodePart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto u = static_cast<unsigned char>(c);
    // Without this a dot in a name would read as a level and a colon as the end of the name:
    // "a.b:1" is written "a%2Eb%3A1". '%' is encoded too, so that decoding is exact.
    if (c == '%' || c == '.' || c == ':' || c == ' ' || u < 0x20 || u == 0x7F || (c == '#' && i == 0)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes EncodePart. A malformed escape or an empty part is refused, and ParseCacheText then
// rejects the whole file; %00 is decoded, since EncodePart can write it.
bool DecodePart(std::string_view s, std::string* out) {
  constexpr ks::base::PercentOptions kExact{false, ks::base::PercentBad::kRefuse, ks::base::PercentNul::kDecode};
  return ks::base::PercentDecode(s, out, kExact) == ks::base::PercentStatus::kOk && !out->empty();
}

// Tells whether v may stand in the file as it is. A leading blank would be lost, as ParseCacheText
// drops blanks after the colon, and a line feed would end the line early. Bytes from 0x80 up count
// as plain, and an empty value reads back as empty.
bool PlainValue(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.front() == ':' || v.front() == '<' || v.back() == ' ') return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Writes the attributes of the node, then its children with a longer prefix. An entry with nothing
// to write in it or below it leaves no line, so it is absent from a tree read back from the cache.
void Emit(const PsetNode& node, const std::string& prefix, std::string* out) {
  for (const auto& [key, attr] : node.attrs) {
    if (IsSecretAttribute(attr.name)) continue;
    std::string name = prefix + EncodePart(attr.name);
    for (const std::string& v : attr.values) {
      if (PlainValue(v)) {
        *out += name + ": " + v + "\n";
      } else {
        *out += name + ":: " + Base64(v) + "\n";
      }
    }
  }
  for (const auto& [key, child] : node.children) Emit(*child, prefix + EncodePart(child->name) + ".", out);
}

// Escapes a value for use in an RDN.
std::string EscapeRdnValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // "a,b" becomes "a\,b", which RdnValue turns back. '#' matters only at the start, a blank only
    // at either end.
    char c = v[i];
    if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=' ||
        (c == '#' && i == 0) || (c == ' ' && (i == 0 || i + 1 == v.size())))
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Overwrites secret values before the strings free their memory. Children are destroyed along with
// their parent, so dropping the root covers the whole tree.
PsetNode::~PsetNode() {
  for (auto& [key, attr] : attrs)
    if (IsSecretAttribute(attr.name))
      for (std::string& v : attr.values) Wipe(v);
}

// Decides both what stays out of the cache file and what is wiped from memory. "userPassword" and
// "adminPwd" match, "pwdPolicy" does not, as "pwd" counts only at the end. The size test keeps the
// subtraction from wrapping for names under three characters.
bool IsSecretAttribute(std::string_view name) {
  std::string n = ks::base::LowerCopy(name);
  return n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
         (n.size() >= 3 && n.compare(n.size() - 3, 3, "pwd") == 0);
}

bool SplitDn(const std::string& dn, std::vector<std::string>* rdns) {
  rdns->clear();
  std::string cur;
  bool quoted = false;
  auto finish = [&]() {
    std::size_t b = 0, e = cur.size();
    while (b < e && cur[b] == ' ') ++b;
    while (e > b && cur[e - 1] == ' ' && !(e >= 2 && cur[e - 2] == '\\')) --e;
    std::string rdn = cur.substr(b, e - b);
    cur.clear();
    // An RDN needs a type before its '='. An empty piece fails too, so "cn=a,,o=x" and a trailing
    // comma are refused.
    if (rdn.empty() || rdn.find('=') == std::string::npos || rdn.front() == '=') return false;
    rdns->push_back(std::move(rdn));
    return true;
  };
  for (std::size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    // Escapes are kept as written, for RdnValue to resolve: "cn=a\,b,o=x" gives "cn=a\,b" and
    // "o=x". A backslash at the very end has nothing to escape and is an error.
    if (c == '\\') {
      if (i + 1 >= dn.size()) return false;
      cur += c;
      cur += dn[++i];
    } else if (c == '"') {
      quoted = !quoted;
      cur += c;
    } else if ((c == ',' || c == ';') && !quoted) {
      if (!finish()) return false;
    } else {
      cur += c;
    }
  }
  if (quoted) return false;
  if (dn.empty()) return true;
  return finish();
}

std::string RdnValue(const std::string& rdn) {
  std::size_t eq = rdn.find('=');
  std::string v = eq == std::string::npos ? rdn : rdn.substr(eq + 1);
  std::size_t b = 0;
  while (b < v.size() && v[b] == ' ') ++b;
  v.erase(0, b);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      int hi = ks::base::HexDigitValue(v[i + 1]);
      int lo = i + 2 < v.size() ? ks::base::HexDigitValue(v[i + 2]) : -1;
      // Two hex digits stand for one byte, so "a\2Cb" gives "a,b"; otherwise the backslash just
      // protects the next character.
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        out.push_back(v[++i]);
      }
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::string CacheText(const PsetNode& root) {
  std::string out = "# Local copy of a directory entry and the entries below it; rewritten by the\n"
                    "# server, which reads it when the directory cannot be reached.\n";
  Emit(root, "", &out);
  return out;
}

bool ParseCacheText(std::string_view text, PsetNode* root) {
  // Lines go into a separate tree first, so a malformed line returns false and leaves root as it
  // was. The caller must have set root->dn beforehand.
  PsetNode fresh;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // EncodePart leaves no raw colon in a name, so the first one ends it; a second right behind it
    // marks a base64 value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    bool b64 = !rest.empty() && rest.front() == ':';
    if (b64) rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string value;
    if (b64) {
      if (!Unbase64(rest, &value)) return false;
    } else {
      value = std::string(rest);
    }
    // Walk the dotted name.
    std::vector<std::string> parts;
    std::size_t p = 0;
    for (;;) {
      std::size_t dot = name.find('.', p);
      std::string part;
      if (!DecodePart(name.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p), &part))
        return false;
      parts.push_back(std::move(part));
      if (dot == std::string_view::npos) break;
      p = dot + 1;
    }
    PsetNode* node = &fresh;
    // The last part is the attribute; the parts before it are entries, made when first named.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto& child = node->children[ks::base::LowerCopy(parts[i])];
      if (!child) {
        child = std::make_unique<PsetNode>();
        child->name = parts[i];
        // The file does not hold RDN types, so "cn" is used. Load turns to the cache only when
        // usable is false, and Change then refuses to write, so it sends none of these DNs to the
        // directory.
        child->dn = "cn=" + EscapeRdnValue(parts[i]) + "," + node->dn;
      }
      node = child.get();
    }
    PsetAttr& attr = node->attrs[ks::base::LowerCopy(parts.back())];
    if (attr.name.empty()) attr.name = parts.back();
    // Repeated lines with the same name add up to a multi-valued attribute, in file order.
    attr.values.push_back(std::move(value));
  }
  // The tree hangs below the root's DN, which the caller set.
  root->attrs = std::move(fresh.attrs);
  root->children.clear();
  for (auto& [key, child] : fresh.children) {
    // Children were named relative to an empty DN: put the root's DN behind.
    std::vector<PsetNode*> stack{child.get()};
    // Visits each node below the root once. With root DN "o=x", the relative "cn=b,cn=a," becomes
    // "cn=b,cn=a,o=x".
    while (!stack.empty()) {
      PsetNode* n = stack.back();
      stack.pop_back();
      n->dn += root->dn;
      for (auto& [k, c] : n->children) stack.push_back(c.get());
    }
    root->children[key] = std::move(child);
  }
  return true;
}

// Fills root only if the whole file was read and parsed. The size is checked after each block, so
// at most one block beyond the limit is held.
bool ReadCacheFile(const std::string& path, PsetNode* root) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    if (text.size() > kMaxCacheFile) {
      std::fclose(f);
      return false;
    }
  }
  bool bad = std::ferror(f);
  std::fclose(f);
  return !bad && ParseCacheText(text, root);
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old or the new text, and a failure leaves the old file. Each write makes a new file
// owned by the writing process, so an owner set by GiveCacheFile does not carry over.
bool WriteCacheFile(const std::string& path, const PsetNode& root) {
  std::string text = CacheText(root);
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only on close, so the rename waits for its result.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

bool GiveCacheFile(const std::string& path, uid_t uid, gid_t gid) {
  // Opening without following links makes a symbolic link fail, and O_NONBLOCK keeps a FIFO from
  // blocking the call. Type check and owner change then use the descriptor, so both concern the
  // same file even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // With the right owner already in place no change is attempted, so this also succeeds for a
  // process without the right to change owners.
  if (ok && (st.st_uid != uid || st.st_gid != gid)) ok = ::fchown(fd, uid, gid) == 0;
  ::close(fd);
  return ok;
}

}  // namespace ks::adminutil
