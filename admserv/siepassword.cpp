// The server-instance password change (see siepassword.h).
#include "admserv/siepassword.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admserv/admserv.h"
#include "admserv/server.h"
#include "lib/safs/auth.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/pwenc.h"

namespace {

constexpr int kLineMax = 1023;  // of the admpw file
constexpr size_t kMaxLines = 50;
constexpr size_t kMaxPassword = 70;  // "siepid: " + password + "\n" in 79 characters

std::mutex g_change_lock;

// adm.conf through its one reader, when it can take a new instance
// password: it has a "siepid" line and at most kMaxLines lines.
bool read_adm_conf(const char* confdir, ks::adminutil::AdmConf* conf) {
  if (!conf->ReadFile(std::string(confdir) + "/adm.conf", nullptr)) return false;
  std::optional<std::string> pid = conf->Get("siepid");
  bool has_siepid = pid.has_value();
  if (pid) ks::adminutil::Wipe(*pid);
  return has_siepid && conf->lines().size() <= kMaxLines;
}

// Every message goes to standard error (a server in the foreground) and to
// the error log under the command's name; none holds a password.
void Say(int degree, Request* rq, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Say(int degree, Request* rq, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", text);
  log_error(degree, "change-sie-password", nullptr, rq, "%s", text);
}

// Writes the temporary beside path that holds its next content: a new
// file of mode 0600, synced. False (nothing left behind) on failure.
bool write_temporary(const std::string& path, const std::string& content) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == content.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool install_temporary(const std::string& path) { return ::rename((path + ".new").c_str(), path.c_str()) == 0; }

void remove_temporary(const std::string& path) { ::unlink((path + ".new").c_str()); }

// Writes a file holding a secret: a new file of mode 0600 renamed over path.
bool write_secret_file(const std::string& path, const std::string& content) {
  if (!write_temporary(path, content)) return false;
  if (!install_temporary(path)) {
    remove_temporary(path);
    return false;
  }
  return true;
}

}  // namespace

int update_ds(const char* confdir, const char* password, Request* rq) {
  // The SSL start-up ran once, at start-up (admin_init): a secure
  // configuration directory is reached through the opener it installed.
  int err = 0;
  // As the administrator who asked; a local superuser has no directory
  // identity, so the set binds as the instance entry itself.
  const char* userdn = rq ? pblock_findval("userdn", rq->vars) : nullptr;
  const char* pw = rq ? pblock_findval("auth-password", rq->vars) : nullptr;
  psetHandle set = psetCreateSSL(ks::adminutil::kAdminServerId, confdir, userdn, pw, &err);
  if (!set) {
    Say(DEGREE_FAILURE, rq, "PSET Creation Failed, err=%d", err);
    return 0;
  }
  int rc = psetSetSingleValueAttr(set, "userpassword", password);
  psetDelete(set);
  if (rc != 0) {
    Say(DEGREE_FAILURE, rq, "PSET SET Failed, err=%d", rc);
    return 0;
  }
  return 1;
}

int update_adm_conf(const char* confdir, const char* password) {
  ks::adminutil::AdmConf conf;
  if (!read_adm_conf(confdir, &conf) || !conf.Set("siepid", password)) return 0;
  return conf.WriteFile(std::string(confdir) + "/adm.conf", nullptr) ? 1 : 0;
}

int update_admpwd(const char* confdir, const char* user, const char* encoded) {
  std::string path = std::string(confdir) + "/admpw";
  if (!write_secret_file(path, std::string(user) + ":" + encoded)) {
    Say(DEGREE_FAILURE, nullptr, "Can not open admpw file for writing");
    return 0;
  }
  return 1;
}

int change_sie_password(const char*, const char* query, void* data, Request* rq) {
  const char* confdir = static_cast<const char*>(data);
  std::lock_guard<std::mutex> g(g_change_lock);
  if (!query || !*query || !confdir) {
    Say(DEGREE_FAILURE, rq, "Wrong usage, password param missing");
    return 0;
  }
  const std::string admpw = std::string(confdir) + "/admpw";
  const std::string adm_conf = std::string(confdir) + "/adm.conf";
  FILE* f = std::fopen(admpw.c_str(), "re");
  if (!f) {
    Say(DEGREE_FAILURE, rq, "Can not open admpw file");
    return 0;
  }
  char line[kLineMax + 1];
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) {
    Say(DEGREE_FAILURE, rq, "Can not read admpw file");
    return 0;
  }
  char* colon = std::strchr(line, ':');
  if (!colon) {
    std::memset(line, 0, sizeof line);
    Say(DEGREE_FAILURE, rq, "admpw file corrupted");
    return 0;
  }
  std::string user(line, static_cast<size_t>(colon - line));
  std::memset(line, 0, sizeof line);

  // What would stop the local files from taking the new password is checked
  // before the directory changes.
  if (std::strlen(query) > kMaxPassword || std::strchr(query, '\n')) {
    Say(DEGREE_FAILURE, rq, "New password refused: at most %zu characters on one line", kMaxPassword);
    return 0;
  }
  ks::adminutil::AdmConf conf;
  if (!read_adm_conf(confdir, &conf) || !conf.Set("siepid", query)) {
    Say(DEGREE_FAILURE, rq, "adm.conf cannot take the new password (no siepid line, or more than %zu lines)",
        kMaxLines);
    return 0;
  }
  char* encoded = pw_enc(query);
  if (!encoded) {
    Say(DEGREE_FAILURE, rq, "Can not encode the new password");
    return 0;
  }
  std::string admpw_text = user + ":" + encoded;
  std::free(encoded);
  std::string conf_text = conf.Serialize();

  // Both local files wait beside the old ones before the directory
  // changes: a full disk or a bad directory stops the command while all
  // three places still hold the old password.
  bool staged = write_temporary(adm_conf, conf_text);
  if (staged && !write_temporary(admpw, admpw_text)) {
    remove_temporary(adm_conf);
    staged = false;
  }
  ks::adminutil::Wipe(conf_text);
  ks::adminutil::Wipe(admpw_text);
  if (!staged) {
    Say(DEGREE_FAILURE, rq, "Can not write the new adm.conf and admpw beside the old ones (%s); nothing changed",
        std::strerror(errno));
    return 0;
  }
  if (!update_ds(confdir, query, rq)) {
    remove_temporary(adm_conf);
    remove_temporary(admpw);
    Say(DEGREE_FAILURE, rq, "The directory entry was not changed; nothing changed");
    return 0;
  }
  bool conf_in = install_temporary(adm_conf);
  bool admpw_in = install_temporary(admpw);
  if (!conf_in || !admpw_in) {
    if (!conf_in) remove_temporary(adm_conf);
    if (!admpw_in) remove_temporary(admpw);
    Say(DEGREE_CONFIG, rq,
        "The password change is incomplete: the directory entry holds the new password, adm.conf holds the %s "
        "one, admpw holds the %s one",
        conf_in ? "new" : "old", admpw_in ? "new" : "old");
    if (conf_in) ks::admserv::SetSnapshotSiePassword(query);
    return 0;
  }
  ks::admserv::SetSnapshotSiePassword(query);
  return 1;
}
