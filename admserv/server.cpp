// The record of the running server (see server.h).
#include "admserv/server.h"

#include <cassert>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/thread_annotations.h"

namespace ks::admserv {

namespace {

// Guards only the pointer: a record, once published, is never changed.
ks::base::Mutex g_server_lock;
std::shared_ptr<const AdminServer> g_server GUARDED_BY(g_server_lock);
// Serialises the read-copy-replace of UpdateServer so that two changes
// never lose each other; never held while g_server_lock is wanted by a
// reader for long (the copy is small).
ks::base::Mutex g_update_lock ACQUIRED_BEFORE(g_server_lock);

// The directory at endpoint, bound as the DN of adm.conf's dn_key (blanks
// around it dropped) with the password of pw_key (taken exactly as written).
Directory WithIdentity(const ks::adminutil::DirectoryEndpoint& endpoint, const ks::adminutil::AdmConf& conf,
                       const char* dn_key, const char* pw_key) {
  Directory d;
  static_cast<ks::adminutil::DirectoryEndpoint&>(d) = endpoint;
  if (std::optional<std::string> dn = conf.Get(dn_key)) d.bind_dn = std::string(ks::base::TrimBlanks(*dn));
  if (std::optional<std::string> pw = conf.Get(pw_key)) {
    d.SetBindPassword(*pw);
    ks::adminutil::Wipe(*pw);
  }
  return d;
}

}  // namespace

void Directory::SetBindPassword(std::string_view pw) {
  bind_pw.clear();
  if (pw.empty()) return;
  bind_pw.reserve(pw.size() + 1);
  bind_pw.assign(pw.begin(), pw.end());
  bind_pw.push_back('\0');
}

std::shared_ptr<const AdminServer> Server() {
  ks::base::MutexLock g(g_server_lock);
  if (!g_server) g_server = std::make_shared<const AdminServer>();
  return g_server;
}

void UpdateServer(void (*change)(AdminServer& server, const void* arg), const void* arg) {
  ks::base::MutexLock u(g_update_lock);
  auto next = std::make_shared<AdminServer>(*Server());
  change(*next, arg);
  ks::base::MutexLock g(g_server_lock);
  g_server = std::move(next);
}

bool LoadAdmConf(const std::string& config_dir, std::string* why) {
  struct Loaded {
    std::string config_dir;
    std::shared_ptr<const ks::adminutil::AdmConf> conf;
    std::optional<Directory> config_directory, user_directory;
  } loaded;
  loaded.config_dir = config_dir;
  auto conf = std::make_shared<ks::adminutil::AdmConf>();
  if (!conf->ReadFile(loaded.config_dir + "/adm.conf", why)) return false;
  int err = 0;
  std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(
      ks::adminutil::BuildAdmldapInfo(*conf, loaded.config_dir, &err), destroyAdmldap);
  if (!info) {
    *why = ks::adminutil::LastAdmldapError();
    return false;
  }
  if (auto endpoint = ks::adminutil::ConfigDirectoryEndpoint(info.get())) {
    loaded.config_directory = WithIdentity(*endpoint, *conf, "sie", "siepid");
  }
  if (auto endpoint = ks::adminutil::UserDirectoryEndpoint(info.get())) {
    loaded.user_directory =
        WithIdentity(*endpoint, *conf, "userDirectoryBindDN", "userDirectoryBindPassword");
  }
  loaded.conf = std::move(conf);
  UpdateServer(
      [](AdminServer& s, const void* arg) {
        const auto& l = *static_cast<const Loaded*>(arg);
        s.config_dir = l.config_dir;
        s.adm_conf = l.conf;
        s.config_directory = l.config_directory;
        s.user_directory = l.user_directory;
        s.user_directory_in_use = false;
      },
      &loaded);
  return true;
}

void SetSnapshotSiePassword(const std::string& password) {
  UpdateServer(
      [](AdminServer& s, const void* arg) {
        assert(s.adm_conf && "the password changes only after adm.conf was loaded");
        if (!s.adm_conf) return;
        const auto& pw = *static_cast<const std::string*>(arg);
        auto conf = std::make_shared<ks::adminutil::AdmConf>(*s.adm_conf);
        conf->Set("siepid", pw);
        s.adm_conf = std::move(conf);
        if (s.config_directory) s.config_directory->SetBindPassword(pw);
      },
      &password);
}

void ResetServer() {
  ks::base::MutexLock u(g_update_lock);
  ks::base::MutexLock g(g_server_lock);
  g_server = std::make_shared<const AdminServer>();
}

}  // namespace ks::admserv
