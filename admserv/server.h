// The record of the running administration server: where it lives, how it
// reaches its directories, and which servers are installed beside it.
//
// The start-up makes it (task_eval_init and admin_init each fill their
// part) and a second reading of the configuration replaces it whole; a
// request reads it through Server() and keeps the snapshot it got for as
// long as it needs it, so a reading in progress never shows half a record.
// The globals the configuration interface names (admroot, ksroot,
// admusers, installed, ...) are views set from the same reading.
#ifndef ADMSERV_SERVER_H
#define ADMSERV_SERVER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap.h"

namespace ks::admserv {

struct AdminServer {
  std::string server_root;            // the server root ("" until the server's entry gave it)
  std::string config_dir;             // <server root>/<server id>/config, where adm.conf lives
  std::string server_id = ks::adminutil::kAdminServerId;
  std::string local_superuser_file;   // the admpw file ("" when the superuser may not log in locally)
  // adm.conf as read at start-up or as the last runtime command wrote it;
  // never null once the directory part is loaded.
  std::shared_ptr<const ks::adminutil::AdmConf> adm_conf;
  // The configuration directory and the user directory adm.conf names.
  std::optional<ks::adminutil::DirectoryEndpoint> config_directory;
  std::optional<ks::adminutil::DirectoryEndpoint> user_directory;
  int program_groups = 0;             // program groups read from the servers' index.lst files
  std::vector<std::string> installed; // server ids of servers.lst, in file order
};

// The record in force; an empty record before the start-up made one.
// Never null.
std::shared_ptr<const AdminServer> Server();

// Replaces the record by change applied to a copy of the one in force.
// The changes of two callers never lose each other.
void UpdateServer(void (*change)(AdminServer& server, const void* arg), const void* arg);

// Reads <server root>/vevad-izav/config/adm.conf into the record (adm_conf
// and the two endpoints). False with *why when it cannot be used; the
// record then stays as it was.
bool LoadAdmConf(const std::string& server_root, std::string* why);

// Sets the instance password of the adm.conf snapshot after the runtime
// command wrote it to the file.
void SetSnapshotSiePassword(const std::string& password);

// Forgets the record (tests, restart).
void ResetServer();

}  // namespace ks::admserv

#endif  // ADMSERV_SERVER_H
