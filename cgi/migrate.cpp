/*
 * Turns lines of an old configuration file into attribute settings, gathers settings in a list of
 * fixed capacity, sets a port in a URL or connection file, and copies a file into place.
 * ReadOldSettings drives the parsing: a line goes through ParseOldSetting, which asks
 * MigrationAttribute for the target, and known settings reach the caller's visitor. The list and
 * the file helpers share no state with that path, so the caller joins them.
 */
#include "cgi/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>


namespace ks::cgi {
namespace {

struct KeywordMapping {
  const char* keyword;
  const char* attribute;
};

// The settings of an old administration server that this one still has.
// "CGIWaitPid" is read by the server from its instance entry itself, not
// from the configuration entry below it.
constexpr KeywordMapping kKeywords[] = {
    {"port", kPortAttribute},
    {"user", "configuration.ksHarborwayUser"},
    {"servername", "serverhostname"},
    {"hosts", "configuration.ksAdminAccesshosts"},
    {"addresses", "configuration.ksAdminAccessaddresses"},
    {"CGIWaitPid", "ksAdminCGIWaitPid"},
    {"DefaultLanguage", "configuration.ksdefaultacceptlanguage"},
};

// Reads errno, so it has to run before another call, such as close, can change it.
std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

const char* MigrationAttribute(std::string_view keyword) {
  for (const KeywordMapping& m : kKeywords) {
    if (ks::adminutil::EqualsIgnoreCase(keyword, m.keyword)) return m.attribute;
  }
  return nullptr;
}

std::optional<OldSetting> ParseOldSetting(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // Only a space ends the keyword, not a tab: "Hosts a b" gives "Hosts" and "a b".
  const char* attribute = MigrationAttribute(line.substr(0, blank));
  if (!attribute) return std::nullopt;
  return OldSetting{std::string(line.substr(0, blank)), std::string(line.substr(blank + 1)), attribute};
}

int ReadOldSettings(std::FILE* file, const std::function<bool(const OldSetting&)>& visit, std::string* error) {
  std::vector<char> buf(kOldConfMaxLine);
  for (int lineno = 1;; ++lineno) {
    // buf receives either the line or, when the result is neither 0 nor 1, the error message.
    int rc = ks::adminutil::getline(file, kOldConfMaxLine, lineno, buf.data());
    if (rc == 1) return 0;
    if (rc != 0) {
      if (error) *error = buf.data();
      return -1;
    }
    std::optional<OldSetting> setting = ParseOldSetting(buf.data());
    // A stop by visit also returns 0, so a visitor that stops on a failure must record that
    // itself.
    if (setting && !visit(*setting)) return 0;
  }
}

SingleValueList::SingleValueList(int capacity) : list_(createAttributeList(capacity)), capacity_(capacity) {}

SingleValueList::~SingleValueList() {
  if (list_) deleteAttributeList(list_);
}

bool SingleValueList::Put(const char* name, const char* value) {
  if (!list_ || !name || !value) return false;
  // Starts at the next unused place; a match moves it back. With both of two places used, a new
  // name keeps index 2 and is refused, while a known name is still replaced.
  int index = used_;
  for (int i = 0; i < used_; ++i) {
    if (list_[i] && list_[i]->attrName && ks::adminutil::EqualsIgnoreCase(list_[i]->attrName, name)) {
      index = i;
      break;
    }
  }
  if (index >= capacity_) return false;
  if (addSingleValueAttribute(list_, index, name, value) != 0) return false;
  // Counted only after the add succeeded, so list() has an entry for every index below size().
  if (index == used_) ++used_;
  return true;
}

std::optional<std::string> ReplaceUrlPort(std::string_view url, std::string_view port) {
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(0, colon + 1)) + std::string(port);
}

std::optional<ks::adminutil::AdmConf> AdmConfWithPort(const std::string& path, std::string_view port,
                                                      std::string* error) {
  ks::adminutil::AdmConf conf;
  if (!conf.ReadFile(path, error)) return std::nullopt;
  bool had_port = conf.Get("port").has_value();
  // A new line is written with the name as this server has always written it.
  if (!conf.Set(had_port ? "port" : "Port", port)) {
    if (error) *error = "the port value cannot stand in " + path;
    return std::nullopt;
  }
  return conf;
}

bool RewriteAdmConfPort(const std::string& path, std::string_view port, std::string* error) {
  std::optional<ks::adminutil::AdmConf> conf = AdmConfWithPort(path, port, error);
  return conf && conf->WriteFile(path, error);
}

CopyResult CopyCertmap(const std::string& source, const std::string& target, std::string* error) {
  // O_NONBLOCK: a FIFO put in the old file's place must not hang the task.
  int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return CopyResult::kNoSource;
  struct stat st;
  // Checks the open descriptor rather than the path, so the file tested is the file read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return CopyResult::kNoSource;
  }
  mode_t mode = 0644;
  struct stat old;
  // lstat does not follow a link, so a link at target leaves the mode at 0644. The mask drops the
  // file type bits.
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  // The temporary file sits beside target because rename cannot cross file systems. mkostemp
  // writes the final name into the buffer, which must be writable and end in a NUL.
  std::string temp = target + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    if (error) *error = Errno("cannot create a file beside", target);
    ::close(in);
    return CopyResult::kFailed;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Errno("cannot read", source);
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked; the loop goes on from done until the whole block is
    // out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (error) *error = Errno("cannot write", target);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits regardless of the umask.
  if (ok && ::fchmod(out, mode) != 0) {
    if (error) *error = Errno("cannot set the mode of", target);
    ok = false;
  }
  // Flushed before the rename, so that target's name is not given to data that has yet to reach
  // the disk.
  if (ok && ::fsync(out) != 0) {
    if (error) *error = Errno("cannot write", target);
    ok = false;
  }
  // close may report a late write error. It runs even after a failure, and the test of ok then
  // keeps the first reason.
  if (::close(out) != 0 && ok) {
    if (error) *error = Errno("cannot write", target);
    ok = false;
  }
  if (ok && ::rename(name.data(), target.c_str()) != 0) {
    if (error) *error = Errno("cannot replace", target);
    ok = false;
  }
  if (!ok) {
    ::unlink(name.data());
    return CopyResult::kFailed;
  }
  return CopyResult::kCopied;
}

}  // namespace ks::cgi
