// The record of the running administration server: where it lives, how it
// reaches its directories, and which servers are installed beside it.
//
// The start-up makes it (task_eval_init and admin_init each fill their
// part) and a second reading of the configuration replaces it whole; a
// request reads it through Server() and keeps the snapshot it got for as
// long as it needs it, so a reading in progress never shows half a record.
// The globals the configuration interface names (admroot, ksroot,
// admusers, installed, ...) are views set from the same reading; the
// directories live only here.
#ifndef ADMSERV_SERVER_H
#define ADMSERV_SERVER_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap.h"
#include "security/lib/crypto/internal.h"

namespace ks::admserv {

// A directory the server reaches: where it is, and the identity the server
// binds as there. A copy is a whole value; the password is wiped whenever a
// copy goes.
struct Directory : ks::adminutil::DirectoryEndpoint {
  std::string bind_dn;             // "" when the server binds as nobody there
  ks::crypto::SecureBytes bind_pw; // the password and its NUL; empty when none

  // The identity as the LDAP calls take it: null when there is none.
  const char* BindDn() const { return bind_dn.empty() ? nullptr : bind_dn.c_str(); }
  const char* BindPassword() const {
    return bind_pw.empty() ? nullptr : reinterpret_cast<const char*>(bind_pw.data());
  }
  // Replaces the password ("" is none).
  void SetBindPassword(std::string_view pw);
};

struct AdminServer {
  std::string server_root;            // the server root ("" until the server's entry gave it)
  std::string config_dir;             // <server root>/<server id>/config, where adm.conf lives
  std::string server_id = ks::adminutil::kAdminServerId;
  std::string local_superuser_file;   // the admpw file ("" when the superuser may not log in locally)
  // adm.conf as read at start-up or as the last runtime command wrote it;
  // never null once the directory part is loaded.
  std::shared_ptr<const ks::adminutil::AdmConf> adm_conf;
  // The configuration directory adm.conf names, bound as the server's own
  // instance entry ("sie", "siepid"); none without a host.
  std::optional<Directory> config_directory;
  // The user directory adm.conf names ("userDirectory", else the
  // configuration directory; bound as "userDirectoryBindDN" with
  // "userDirectoryBindPassword"). Logins are proved there only once
  // buildUGInfo accepted it (user_directory_in_use).
  std::optional<Directory> user_directory;
  bool user_directory_in_use = false;
  int program_groups = 0;             // program groups read from the servers' index.lst files
  std::vector<std::string> installed; // server ids of servers.lst, in file order
};

// The record in force; an empty record before the start-up made one.
// Never null.
std::shared_ptr<const AdminServer> Server();

// Replaces the record by change applied to a copy of the one in force.
// The changes of two callers never lose each other.
void UpdateServer(void (*change)(AdminServer& server, const void* arg), const void* arg);

// Reads <config dir>/adm.conf into the record (config_dir, adm_conf and
// the two directories, the user directory not yet in use). False with
// *why when it cannot be used; the record then stays as it was.
bool LoadAdmConf(const std::string& config_dir, std::string* why);

// Sets the instance password of the record (the adm.conf snapshot's
// "siepid" and the configuration directory's bind password) after the
// runtime command wrote it to the file.
void SetSnapshotSiePassword(const std::string& password);

// Forgets the record (tests, restart).
void ResetServer();

}  // namespace ks::admserv

#endif  // ADMSERV_SERVER_H
