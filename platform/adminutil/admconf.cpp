/*
 * Reads, edits and rewrites text made of "name: value" lines, comments and blank lines, held as
 * one ordered vector. ReadFile collects the bytes and hands them to Parse, which replaces the
 * vector only when the whole text is well formed. Get, Set and Remove work on that vector, and
 * WriteFile saves what Serialize builds from it. Names match without regard to case, and the last
 * line of a name is the one that counts. Values may be secrets, which is why Wipe runs on the file
 * text and on values before they are dropped.
 */
#include "platform/adminutil/admconf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/ascii.h"

namespace ks::adminutil {

namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.';
}

// Parse and Set share this rule, so a name that Set accepts can be read back: it holds no colon,
// blank or '#' that would split the line elsewhere or turn it into a comment.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

std::string LineError(std::size_t lineno, const std::string& what) {
  return "line " + std::to_string(lineno) + ": " + what;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return ks::base::EqualsIgnoreCaseAscii(a, b); }

void Wipe(std::string& s) {
  // The writes go through a volatile pointer so that the compiler may not drop them as stores to
  // memory nobody reads again. clear() comes last because the loop needs the old size.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::string ServerConfigDir(std::string_view server_root, std::string_view server_id) {
  std::string dir(server_root);
  dir += '/';
  dir += server_id;
  dir += "/config";
  return dir;
}

AdmConf::~AdmConf() {
  for (Line& l : lines_) Wipe(l.value);
}

bool AdmConf::Parse(std::string_view text, std::string* error) {
  // Lines gather in a local vector, so a fault halfway leaves the lines already held by the object
  // untouched.
  std::vector<Line> lines;
  if (text.size() > kAdmConfMaxBytes) {
    if (error) *error = "file larger than " + std::to_string(kAdmConfMaxBytes) + " bytes";
    return false;
  }
  std::size_t lineno = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++lineno;
    // A last line without a line end runs to the end of the text, while a line end at the very end
    // starts no further line: "a: b" gives one entry with or without it.
    std::size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = (end == std::string_view::npos) ? text.size() : end + 1;
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kAdmConfMaxLine) {
      if (error) *error = LineError(lineno, "line longer than " + std::to_string(kAdmConfMaxLine) + " characters");
      return false;
    }
    if (raw.find('\0') != std::string_view::npos) {
      if (error) *error = LineError(lineno, "NUL byte in line");
      return false;
    }
    std::size_t first = 0;
    while (first < raw.size() && ks::base::IsBlank(raw[first])) ++first;
    Line line;
    if (first == raw.size() || raw[first] == '#') {
      line.text = std::string(raw);
      lines.push_back(std::move(line));
      continue;
    }
    std::size_t colon = raw.find(':');
    if (colon == std::string_view::npos) {
      if (error) *error = LineError(lineno, "expected \"name: value\"");
      return false;
    }
    std::string_view name = raw.substr(first, colon - first);
    while (!name.empty() && ks::base::IsBlank(name.back())) name.remove_suffix(1);
    if (!ValidName(name)) {
      if (error) *error = LineError(lineno, "invalid name \"" + std::string(name) + "\"");
      return false;
    }
    std::size_t v = colon + 1;
    while (v < raw.size() && ks::base::IsBlank(raw[v])) ++v;
    line.entry = true;
    line.name = std::string(name);
    line.value = std::string(raw.substr(v));
    lines.push_back(std::move(line));
  }
  for (Line& l : lines_) Wipe(l.value);
  lines_ = std::move(lines);
  return true;
}

bool AdmConf::ReadFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = path + ": " + std::strerror(errno);
      ::close(fd);
      Wipe(text);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kAdmConfMaxBytes) break;  // Parse reports it
  }
  ::close(fd);
  std::memset(buf, 0, sizeof buf);
  std::string why;
  bool ok = Parse(text, &why);
  Wipe(text);
  if (!ok && error) *error = path + ": " + why;
  return ok;
}

std::string AdmConf::Serialize() const {
  std::string out;
  for (const Line& l : lines_) {
    if (l.entry) {
      out += l.name;
      out += ": ";
      out += l.value;
    } else {
      out += l.text;
    }
    out += '\n';
  }
  return out;
}

bool AdmConf::WriteFile(const std::string& path, std::string* error) const {
  // The temporary file lies in the same directory because rename replaces a file in one step only
  // within one file system.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // created with mode 0600
  if (fd < 0) {
    if (error) *error = path + ": cannot create a new file: " + std::strerror(errno);
    return false;
  }
  std::string text = Serialize();
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Wipe, close and unlink may change errno, so the reason for the failure is kept before they
  // run.
  int saved = errno;
  Wipe(text);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    if (error) *error = path + ": cannot write: " + std::strerror(saved);
  }
  return ok;
}

std::optional<std::string> AdmConf::Get(std::string_view name) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    if (it->entry && EqualsIgnoreCase(it->name, name)) return it->value;
  return std::nullopt;
}

bool AdmConf::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return false;
  for (char c : value)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  bool done = false;
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->entry && EqualsIgnoreCase(it->name, name)) {
      Wipe(it->value);
      // The first match keeps its place and spelling and takes the value. Later ones must go,
      // since Get searches from the end and would still answer with an old value.
      if (!done) {
        it->value = std::string(value);
        done = true;
        ++it;
      } else {
        it = lines_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) {
    Line line;
    line.entry = true;
    line.name = std::string(name);
    line.value = std::string(value);
    lines_.push_back(std::move(line));
  }
  return true;
}

void AdmConf::Remove(std::string_view name) {
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->entry && EqualsIgnoreCase(it->name, name)) {
      Wipe(it->value);
      it = lines_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ks::adminutil
