// The record of the running server (see server.h).
#include "admserv/server.h"

#include <cassert>
#include <utility>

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

}  // namespace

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

bool LoadAdmConf(const std::string& server_root, std::string* why) {
  struct Loaded {
    std::string config_dir;
    std::shared_ptr<const ks::adminutil::AdmConf> conf;
    std::optional<ks::adminutil::DirectoryEndpoint> config_directory, user_directory;
  } loaded;
  loaded.config_dir = ks::adminutil::ServerConfigDir(server_root);
  auto conf = std::make_shared<ks::adminutil::AdmConf>();
  if (!conf->ReadFile(loaded.config_dir + "/adm.conf", why)) return false;
  int err = 0;
  std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(
      ks::adminutil::BuildAdmldapInfo(*conf, loaded.config_dir, &err), destroyAdmldap);
  if (!info) {
    *why = ks::adminutil::LastAdmldapError();
    return false;
  }
  loaded.config_directory = ks::adminutil::ConfigDirectoryEndpoint(info.get());
  loaded.user_directory = ks::adminutil::UserDirectoryEndpoint(info.get());
  loaded.conf = std::move(conf);
  UpdateServer(
      [](AdminServer& s, const void* arg) {
        const auto& l = *static_cast<const Loaded*>(arg);
        s.config_dir = l.config_dir;
        s.adm_conf = l.conf;
        s.config_directory = l.config_directory;
        s.user_directory = l.user_directory;
      },
      &loaded);
  return true;
}

void SetSnapshotSiePassword(const std::string& password) {
  UpdateServer(
      [](AdminServer& s, const void* arg) {
        assert(s.adm_conf && "the password changes only after adm.conf was loaded");
        if (!s.adm_conf) return;
        auto conf = std::make_shared<ks::adminutil::AdmConf>(*s.adm_conf);
        conf->Set("siepid", *static_cast<const std::string*>(arg));
        s.adm_conf = std::move(conf);
      },
      &password);
}

void ResetServer() {
  ks::base::MutexLock u(g_update_lock);
  ks::base::MutexLock g(g_server_lock);
  g_server = std::make_shared<const AdminServer>();
}

}  // namespace ks::admserv
