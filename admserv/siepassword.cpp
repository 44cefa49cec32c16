// The server-instance password change (see siepassword.h).
#include "admserv/siepassword.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admserv/directory.h"
#include "admserv/admserv.h"
#include "admserv/server.h"
#include "lib/safs/auth.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset.h"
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

// Writes a file holding a secret: a new file of mode 0600 renamed over path.
bool write_secret_file(const std::string& path, const std::string& content) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int update_ds(const char* confdir, const char* password, Request* rq) {
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir, &err);
  if (!info) {
    std::fprintf(stderr, "AdmInit: Failed to read data from adm.conf\nExit\n");
    return 0;
  }
  if (ADMSSL_Init(info, confdir) != 0) {
    destroyAdmldap(info);
    std::fprintf(stderr, "Security Initialization Failed\n");
    return 0;
  }
  destroyAdmldap(info);
  // As the administrator who asked; a local superuser has no directory
  // identity, so the set binds as the instance entry itself.
  const char* userdn = rq ? pblock_findval("userdn", rq->vars) : nullptr;
  const char* pw = rq ? pblock_findval("auth-password", rq->vars) : nullptr;
  psetHandle set = psetCreateSSL(ks::adminutil::kAdminServerId, confdir, userdn, pw, &err);
  if (!set) {
    std::fprintf(stderr, "PSET Creation Failed, err=%d\n", err);
    return 0;
  }
  int rc = psetSetSingleValueAttr(set, "userpassword", password);
  psetDelete(set);
  if (rc != 0) {
    std::fprintf(stderr, "PSET SET Failed, err=%d\n", rc);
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
    std::fprintf(stderr, "Can not open admpw file for writing\n");
    return 0;
  }
  return 1;
}

int change_sie_password(const char*, const char* query, void* data, Request* rq) {
  const char* confdir = static_cast<const char*>(data);
  std::lock_guard<std::mutex> g(g_change_lock);
  if (!query || !*query || !confdir) {
    std::fprintf(stderr, "Wrong usage, password param missing\n");
    return 0;
  }
  std::string admpw = std::string(confdir) + "/admpw";
  FILE* f = std::fopen(admpw.c_str(), "re");
  if (!f) {
    std::fprintf(stderr, "Can not open admpw file\n");
    return 0;
  }
  char line[kLineMax + 1];
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) {
    std::fprintf(stderr, "Can not read admpw file\n");
    return 0;
  }
  char* colon = std::strchr(line, ':');
  if (!colon) {
    std::fprintf(stderr, "admpw file corrupted\n");
    return 0;
  }
  std::string user(line, static_cast<size_t>(colon - line));
  std::memset(line, 0, sizeof line);

  // What would stop the local files from taking the new password is checked
  // before the directory changes.
  if (std::strlen(query) > kMaxPassword || std::strchr(query, '\n')) {
    std::fprintf(stderr, "New password refused: at most %zu characters on one line\n", kMaxPassword);
    return 0;
  }
  if (ks::adminutil::AdmConf conf; !read_adm_conf(confdir, &conf)) {
    std::fprintf(stderr, "adm.conf cannot take the new password (no siepid line, or more than %zu lines)\n",
                 kMaxLines);
    return 0;
  }

  if (!update_ds(confdir, query, rq)) return 0;
  if (!update_adm_conf(confdir, query)) {
    std::fprintf(stderr, "Can not update adm.conf\n");
    return 0;
  }
  ks::admserv::SetSnapshotSiePassword(query);
  char* encoded = pw_enc(query);
  if (!encoded) {
    std::fprintf(stderr, "Can not encode the new password\n");
    return 0;
  }
  int ok = update_admpwd(confdir, user.c_str(), encoded);
  std::free(encoded);
  if (!ok) return 0;
  task_update_registry_server_bindpw(system_strdup(query));
  return 1;
}
