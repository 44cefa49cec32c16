// The administration server's configuration: the connection data of the
// configuration directory (adm.conf), the attributes of the server's own
// entry, the installed servers and their program groups, and the object
// set of directives every request runs through.
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "admserv/admserv.h"
#include "admserv/directory.h"
#include "admserv/server.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/safs/clf.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/net.h"

// Turns the server's stored configuration into process globals, a shared server record and the
// object set that requests run through. admin_init drives it: adm.conf goes into the record first,
// SSL is started from that, and only then is the server's own entry opened. ReadSettings spreads
// the entry's attributes over conf_globals, the globals below and a temporary Settings, which
// CheckRequired then tests. The server list, program groups, access log, directives and runtime
// commands follow, and PublishServer copies the results into the record at the end. Values the
// server cannot start without end the process through Fatal instead of returning an error.
char* admroot = nullptr;
char* ksroot = nullptr;
char* admusers = nullptr;
// Created by admin_init before the first list reading. admin_readServersList takes it itself,
// while getProgramGroups takes no lock and relies on its callers here holding it.
PRLock* serverListLock = nullptr;
// Server ids, with a null pointer after the last one. Entries are only appended, so an id that
// disappears from servers.lst stays here for the life of the process.
char** installed = nullptr;
int num_installed = 0;
// Modification time of the servers.lst that was last read in full; zero lets the first reading
// through.
time_t slist_changed = 0;
int numProgramGroups = 0;

namespace {

using ks::adminutil::kAdminServerId;
constexpr int kLineMax = 16384;

// Texts handed to the core's records live as long as the process (a second
// reading of the configuration replaces the records' pointers).
char* Keep(const std::string& s) {
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid. A vector would move the strings, and with them the short texts stored inside the
  // string objects. The container is never deleted, so no text goes away during exit either.
  static auto* kept = new std::deque<std::string>;
  kept->push_back(s);
  return kept->back().data();
}

// Does not return, which is why OnOff needs no value after calling it. Callers holding
// serverListLock release it first.
[[noreturn]] void Fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputs("\nExit\n", stderr);
  std::fflush(stderr);
  server_exit(1);
}

// An attribute of the server's entry, or none.
bool Attr(psetHandle set, const char* name, std::string* value) {
  // The library's string is copied and freed here, so callers own nothing. On a missing attribute
  // *value keeps its old content, and the error code is dropped: a failed lookup reads the same as
  // an absent attribute.
  int err = 0;
  char* v = psetGetAttrSingleValue(set, name, &err);
  if (!v) return false;
  *value = v;
  std::free(v);
  return true;
}

// A path relative to the server root, made absolute.
std::string FullPath(const std::string& path) {
  // Depends on ksroot: with a root of "/opt/ks", "logs/error" becomes "/opt/ks/logs/error", but
  // while ksroot is null the path comes back unchanged.
  if (admin_is_full_path(path.c_str()) || !ksroot) return path;
  return std::string(ksroot) + "/" + path;
}

// "on"/"off" in any case; anything else is fatal with the message.
int OnOff(const std::string& value, const char* message) {
  if (strcasecmp(value.c_str(), "on") == 0) return 1;
  if (strcasecmp(value.c_str(), "off") == 0) return 0;
  Fatal(message);
}

// A null value leaves its parameter out, while an empty string adds it with an empty value.
// Callers use this to pass optional settings and bare flags in a single list.
pblock* Block(std::initializer_list<std::pair<const char*, const char*>> params) {
  pblock* pb = pblock_create(2);
  for (const auto& [name, value] : params) {
    if (value) pblock_nvinsert(name, value, pb);
  }
  return pb;
}

void AddDirective(httpd_object* obj, const char* stage, pblock* pb) {
  object_add_directive(directive_name2num(stage), pb, nullptr, obj);
}

// The settings read from the server's entry.
struct Settings {
  // The have_ flags tell an absent attribute from one that is present but empty. pelk and enduser
  // have no flag: they are empty unless the attribute is exactly "off".
  bool have_root = false, have_port = false, have_errorlog = false, have_pidlog = false, have_host = false;
  std::string user, errorlog, pidlog, accesslog, admdns, admip, pelk, enduser, lifetime;
  bool have_user = false, have_accesslog = false, have_admdns = false, have_admip = false;
  bool have_lifetime = false;
};

// The order of reading matters. serverRoot comes first because FullPath resolves the later
// relative paths against ksroot, and the security switch must be known before client
// authentication is settled. Single-valued texts the core needs are passed through Keep, since v
// is reused for each attribute.
void ReadSettings(psetHandle set, Settings* s) {
  std::string v;
  if (Attr(set, "serverRoot", &v)) {
    ksroot = Keep(v);
    conf_globals.server_root = Keep(v);
    s->have_root = true;
  }
  if (Attr(set, "ksAdminCGIWaitPid", &v)) conf_globals.cgi_waitpid = v == "on" ? 1 : 0;
  if (Attr(set, "configuration.ksServerPort", &v)) {
    int p;
    if (strcasecmp(v.c_str(), "random") == 0) {
      p = _getport();
    } else {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The whole text must be a number: "8080x" stops at the 'x' and is refused, and an empty
      // value is refused because strtol consumed nothing. The range test runs on the long, before
      // the narrowing to int.
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 65535) Fatal("AdmInit: invalid bind port " + v);
      p = static_cast<int>(n);
    }
    port = p;
    conf_globals.port = p;
    s->have_port = true;
  }
  if (Attr(set, "configuration.ksServerAddress", &v)) {
    conf_globals.address = Keep(v);
    addr = Keep(v);
  }
  if ((s->have_user = Attr(set, "configuration.ksHarborwayUser", &v))) s->user = v;
  if (Attr(set, "configuration.ksAdminUsers", &v)) admusers = Keep(FullPath(v));
  if ((s->have_errorlog = Attr(set, "configuration.ksErrorLog", &v))) s->errorlog = FullPath(v);
  if ((s->have_pidlog = Attr(set, "configuration.ksPidLog", &v))) {
    s->pidlog = FullPath(v);
    conf_globals.pidfile = Keep(s->pidlog);
  }
  if ((s->have_accesslog = Attr(set, "configuration.ksAccessLog", &v))) s->accesslog = FullPath(v);
  if (Attr(set, "serverHostName", &v)) {
    conf_globals.host_name = Keep(v);
    s->have_host = true;
  }
  if ((s->have_admdns = Attr(set, "configuration.ksAdminAccessHosts", &v))) s->admdns = v;
  if ((s->have_admip = Attr(set, "configuration.ksAdminAccessAddresses", &v))) s->admip = v;
  if (Attr(set, "configuration.ksServerSecurity", &v)) conf_globals.security = v == "on" ? 1 : 0;
  if (Attr(set, "configuration.Encryption.ksKeyfile", &v)) {
    secure_keyfn = Keep(FullPath(v));
    conf_globals.keyfile = Keep(FullPath(v));
  }
  if (Attr(set, "configuration.Encryption.ksCertfile", &v)) {
    secure_certfn = Keep(FullPath(v));
    conf_globals.certfile = Keep(FullPath(v));
  }
  // An absent attribute means SSL3 on, SSL2 off and no client authentication. A present one must
  // be "on" or "off" in any case, or the start ends here.
  conf_globals.ssl3 = Attr(set, "configuration.Encryption.ksSSL3", &v) ? OnOff(v, "SSL3 must be on or off.") : 1;
  conf_globals.ssl2 = Attr(set, "configuration.Encryption.ksSSL2", &v) ? OnOff(v, "SSL2 must be on or off.") : 0;
  secure_auth = Attr(set, "configuration.Encryption.ksSSLClientAuth", &v)
                    ? OnOff(v, "SSLClientAuth must be on or off.")
                    : 0;
  // client_auth follows the attribute only when the server itself runs with security; otherwise it
  // is forced to 0. Clearing admusers also removes the admpwfile parameter from the
  // admin-check-admpw directive, because Block drops null values.
  if (conf_globals.security) {
    conf_globals.client_auth = secure_auth;
    // Client certificates replace the local superuser file.
    if (secure_auth == 1) admusers = nullptr;
  } else {
    conf_globals.client_auth = 0;
  }
  if (Attr(set, "configuration.Encryption.ksSSLSessionTimeout", &v)) conf_globals.ssl2_timeout = std::atoi(v.c_str());
  if (Attr(set, "configuration.Encryption.ksSSL3SessionTimeout", &v)) conf_globals.ssl3_timeout = std::atoi(v.c_str());
  if ((s->have_lifetime = Attr(set, "configuration.ksAdminCacheLifetime", &v))) s->lifetime = v;
  if (Attr(set, "configuration.ksAdminEnablePELK", &v) && v == "off") s->pelk = "off";
  if (Attr(set, "configuration.ksAdminEnableEnduser", &v) && v == "off") s->enduser = "off";
}

// Reports only the first missing item, in the order of the chain. The key and certificate files
// are required only when security is on, so this must run after ReadSettings has filled
// conf_globals.
void CheckRequired(const Settings& s) {
  const char* missing = nullptr;
  if (!s.have_port) missing = "bind port";
  else if (!s.have_root) missing = "halcyte root";
  else if (!s.have_errorlog) missing = "error log";
  else if (!s.have_pidlog) missing = "pid log";
  else if (!s.have_host) missing = "server hostname";
  else if (conf_globals.security && !conf_globals.keyfile) missing = "security keyfile";
  else if (conf_globals.security && !conf_globals.certfile) missing = "security certificate";
  if (missing) Fatal(std::string("AdmInit: no ") + missing + " specified");
}

// Program lists: appends a name to a comma-separated list.
void AppendProgram(std::string* list, const std::string& name) {
  if (!list->empty()) *list += ',';
  *list += name;
}

char** KeepList(const std::vector<std::string>& items) {
  // One slot more than there are items, and zero-filled, so the array ends in a null pointer
  // without a separate store.
  auto** out = static_cast<char**>(system_calloc_perm(sizeof(char*) * (items.size() + 1)));
  for (size_t i = 0; i < items.size(); ++i) out[i] = Keep(items[i]);
  return out;
}

}  // namespace

int admin_is_full_path(const char* path) { return path && path[0] == '/' ? 1 : 0; }

void admin_getadmroot(char** dir) {
  if (dir) *dir = admroot;
}

void admin_setadmroot(const char* dir) { admroot = dir ? Keep(dir) : nullptr; }

// Looks for a free port by binding a socket to random numbers, up to 15000 times. The same socket
// serves for each try, since a failed bind leaves it unbound. The port is found free but not held:
// the socket is closed before the number is returned. 29876 is the answer whenever no probe
// succeeds or the socket cannot be set up.
int _getport() {
  int fd = net_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return 29876;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return 29876;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int i = 0; i < 15000; ++i) {
    // The remainder runs from 0 to 64510, giving ports 1024 to 65534, above the privileged range.
    int p = std::rand() % 64511 + 1024;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ::close(fd);
      return p;
    }
  }
  ::close(fd);
  return 29876;
}

// Reads the categories and their programs from one server's index.lst and stores them as that
// server's entry in ADM_programGroups. The result is 0 in every case, so callers learn nothing
// from it; a file that is missing or has no category leaves the table as it was.
int getProgramGroups(const char* server_id) {
  if (!server_id || !ksroot) return 0;
  std::string path = std::string(ksroot) + "/bin/" + server_id + "/admin/html/index.lst";
  SYS_FILE fd = system_fopenRO(path.c_str());
  if (fd == SYS_ERROR_FD) return 0;
  filebuf* fb = filebuf_open(fd, 4096);
  if (!fb) {
    system_fclose(fd);
    return 0;
  }
  // The two vectors grow together: lists[i] holds the programs of the category names[i].
  std::vector<std::string> names, lists;
  std::vector<char> line(kLineMax);
  for (int lineno = 1;; ++lineno) {
    int rv = util_getline(fb, lineno, kLineMax, line.data());
    if (rv != 0) break;  // end of file, or a line too long to be a list line
    std::string l = line.data();
    // Passing this test also guarantees at least two characters, so the compare calls at offset 2
    // below cannot throw.
    if (l.compare(0, 2, "--") != 0) continue;
    std::string rest;
    if (l.compare(2, 9, "Category:") == 0) {
      rest = l.substr(11);
      // Only the text after the first comma is kept as the name: "tools,Server Tools" gives
      // "Server Tools". Without a comma the whole rest is the name.
      size_t comma = rest.find(',');
      names.push_back(comma == std::string::npos ? rest : rest.substr(comma + 1));
      lists.emplace_back();
    } else if (l.compare(2, 7, "Option:") == 0) {
      rest = l.substr(9);
      // An option before the first category has no list to join and is dropped.
      if (rest.empty() || lists.empty()) continue;
      std::string program = rest.substr(0, rest.find(','));
      // Each leading "../" is counted and removed, then the same number of leading directories is
      // taken off. "../../srv/bin/restart?op=1" counts two, loses "srv/" and "bin/", and becomes
      // "restart?op=1"; the cut below leaves "restart".
      if (!program.empty() && program[0] == '.') {
        int ups = 0;
        while (program.compare(0, 3, "../") == 0) {
          program.erase(0, 3);
          ++ups;
        }
        for (; ups > 0; --ups) {
          size_t slash = program.find('/');
          if (slash == std::string::npos) break;
          program.erase(0, slash + 1);
        }
      }
      // A '?' takes precedence over a '/': "view/log" is cut to "view", but "view/log?x" becomes
      // "view/log".
      size_t cut = program.find('?');
      if (cut == std::string::npos) cut = program.find('/');
      if (cut != std::string::npos) program.resize(cut);
      AppendProgram(&lists.back(), program);
    } else if (l.compare(2, 9, "Programs:") == 0) {
      rest = l.substr(11);
      if (rest.empty() || lists.empty()) continue;
      // The rest is already a comma-separated list, so it is appended whole, without the trimming
      // that options get.
      AppendProgram(&lists.back(), rest);
    }
  }
  filebuf_close(fb);
  if (names.empty()) return 0;
  // A server has one group: a second reading of the configuration (the
  // restart) replaces the group it read before, so that a changed
  // index.lst takes effect and the table does not grow with each reading.
  for (int i = 0; i < numProgramGroups; ++i) {
    ProgramGroup& g = ADM_programGroups[i];
    if (std::strcmp(g.server_id, server_id) != 0) continue;
    system_free_perm(g.category_names);  // the arrays; their texts are kept
    system_free_perm(g.program_lists);
    g.category_names = KeepList(names);
    g.program_lists = KeepList(lists);
    return 0;
  }
  int count = numProgramGroups;
  // Room for the new entry and the all-null entry that ends the table: with 3 groups, 5 slots are
  // needed, the new group going to index 3 and the end mark to index 4.
  size_t slots = static_cast<size_t>(count) + 2;
  void* grown = ADM_programGroups ? system_realloc_perm(ADM_programGroups, sizeof(ProgramGroup) * slots)
                                  : system_calloc_perm(sizeof(ProgramGroup) * slots);
  if (!grown) return 0;
  ADM_programGroups = static_cast<ProgramGroup*>(grown);
  ADM_programGroups[count] = ProgramGroup{Keep(server_id), KeepList(names), KeepList(lists)};
  ADM_programGroups[count + 1] = ProgramGroup{nullptr, nullptr, nullptr};
  numProgramGroups = count + 1;
  return 0;
}

// Adds ids that are new in servers.lst and returns 1 after a reading, or 0 when the file cannot be
// examined or is no newer than the last one read. With read_groups set, only newly added ids have
// their program groups loaded. Read errors and an empty result are fatal.
int admin_readServersList(int read_groups) {
  std::string path = std::string(admroot ? admroot : ".") + "/servers.lst";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtime <= slist_changed) return 0;
  PR_Lock(serverListLock);
  SYS_FILE fd = system_fopenRO(path.c_str());
  filebuf* fb = fd == SYS_ERROR_FD ? nullptr : filebuf_open(fd, 4096);
  if (!fb) {
    // The message is taken before the close and the unlock, which could replace the error it
    // describes.
    std::string err = system_errmsg();
    if (fd != SYS_ERROR_FD) system_fclose(fd);
    PR_Unlock(serverListLock);
    Fatal("error reading servers.lst: " + err);
  }
  std::vector<char> line(kLineMax);
  for (int lineno = 1;; ++lineno) {
    int rv = util_getline(fb, lineno, kLineMax, line.data());
    if (rv == 1) break;
    if (rv < 0) {
      std::string err = line.data();
      filebuf_close(fb);
      PR_Unlock(serverListLock);
      Fatal("error reading servers.lst: " + err);
    }
    std::string l = line.data();
    // The id is the text before the first ':' without trailing blanks, so "admin : Main" gives
    // "admin". A line without a colon is an id as a whole.
    std::string id = l.substr(0, l.find(':'));
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    if (id.empty()) continue;
    bool known = false;
    for (int i = 0; i < num_installed && !known; ++i) known = id == installed[i];
    if (known) continue;
    // Two slots beyond the current count: one for the new id and one for the closing null.
    auto** grown = static_cast<char**>(system_realloc_perm(installed, sizeof(char*) * (num_installed + 2)));
    if (!grown) break;
    installed = grown;
    installed[num_installed++] = Keep(id);
    installed[num_installed] = nullptr;
    if (read_groups) getProgramGroups(id.c_str());
  }
  filebuf_close(fb);
  if (num_installed == 0) {
    PR_Unlock(serverListLock);
    Fatal("error reading servers.lst: no servers found");
  }
  // This is the time seen before the file was opened. If the file is rewritten during the reading,
  // its newer time makes the next call read it again.
  slist_changed = st.st_mtime;
  PR_Unlock(serverListLock);
  return 1;
}

// Fills the task table with the DNs of the known servers, in three steps: this server from
// adm.conf, the servers whose entries can be opened and carry ksServerID, then the list of
// installed servers. task_register_server replaces existing ids, so a later step wins over an
// earlier one. A server that cannot be read is reported and skipped, and the command still returns
// 1; 0 means the connection data itself was unusable.
int sync_task_sie_data(const char*, const char*, void*, Request*) {
  // adm.conf as the start-up read it: this runs for a request that names
  // an unknown server, which must not make the server read its files.
  std::shared_ptr<const ks::admserv::AdminServer> server = ks::admserv::Server();
  if (!server->adm_conf) return 0;
  int err = 0;
  AdmldapInfo* info = ks::adminutil::BuildAdmldapInfo(*server->adm_conf, server->config_dir, &err);
  if (!info) return 0;
  char* sie = admldapGetSIEDN(info);
  task_register_server(kAdminServerId, sie);
  char* host = admldapGetHost(info);
  int ldap_port = admldapGetPort(info);
  int security = admldapGetSecurity(info);
  char* pwd = admldapGetSIEPWD(info);
  ldap_port = ks::adminutil::LdapPortOrDefault(ldap_port, security != 0);
  if (char** dns = getServerDNListSSL(info)) {
    for (char** dn = dns; *dn; ++dn) {
      int perr = 0;
      psetHandle set = psetRealCreateSSL(host ? host : "localhost", ldap_port, security, *dn, sie, pwd, nullptr, &perr);
      if (!set) {
        std::fprintf(stderr, "AdmInit: Failed to create psetHandle for %s (error code = %d)\n", *dn, perr);
        continue;
      }
      int aerr = 0;
      char* id = psetGetAttrSingleValue(set, "ksServerID", &aerr);
      if (!id) {
        std::fprintf(stderr, "AdmInit: Unable to find serverid for dn=\"%s\" (error code = %d)\n", *dn, aerr);
      } else {
        task_register_server(id, *dn);
        std::free(id);
      }
      psetDelete(set);
    }
    ks::adminutil::FreeStringList(dns);
  }
  if (AttributeList list = getInstalledServerDNListSSL(info)) {
    for (AttributeList p = list; *p; ++p) {
      // Here the attribute name is the server id and its first value is the DN; incomplete pairs
      // are passed over.
      if ((*p)->attrName && (*p)->attrVal && (*p)->attrVal[0]) task_register_server((*p)->attrName, (*p)->attrVal[0]);
    }
    deleteAttributeList(list);
  }
  if (pwd) {
    std::memset(pwd, 0, std::strlen(pwd));
    std::free(pwd);
  }
  std::free(host);
  std::free(sie);
  destroyAdmldap(info);
  return 1;
}

namespace {

// Copies what the reading found into the record of the running server; the
// globals above stay its views for the code that names them.
void PublishServer() {
  ks::admserv::UpdateServer(
      [](ks::admserv::AdminServer& s, const void*) {
        s.server_root = ksroot ? ksroot : "";
        s.local_superuser_file = admusers ? admusers : "";
        s.program_groups = numProgramGroups;
        s.installed.assign(installed, installed + num_installed);
      },
      nullptr);
}

// Set by the first reading of the configuration: the start-up lines on
// standard output are the first reading's. The reading again at shutdown
// (tessel_restart) prints none of them, so a stop never looks like a
// start.
std::atomic<bool> g_read_once{false};

}  // namespace

void admin_init(const char* confdir) {
  // exchange hands back the old value, so only the first call sees false and counts as the start.
  const bool starting = !g_read_once.exchange(true);
  pool_internal_init();
  accel_file_cache_internal_init();
  dns_cache_admin_init();
  http_set_allowed_methods();
  _conf_setdefaults();
  conf_globals.security = 0;
  admroot = Keep(confdir ? confdir : ".");

  // adm.conf is read once, into the record; the SSL start-up and every
  // later use of the directories take it from there.
  std::string why;
  if (!ks::admserv::LoadAdmConf(admroot, &why)) Fatal("AdmInit: Failed to read data from adm.conf");
  std::shared_ptr<const ks::admserv::AdminServer> loaded = ks::admserv::Server();
  int err = 0;
  AdmldapInfo* info = ks::adminutil::BuildAdmldapInfo(*loaded->adm_conf, loaded->config_dir, &err);
  if (!info) Fatal("AdmInit: Failed to read data from adm.conf");
  // Must precede psetCreateSSL below, which may need SSL to reach the directory. info is needed
  // only for this call and is released before the result is tested.
  int ssl = ADMSSL_Init(info, admroot);
  destroyAdmldap(info);
  if (ssl != 0) {
    Fatal("AdmInit: Failed to perform security initialization for communicate with LDAP in SSL mode (error code = " +
          std::to_string(ssl) + ")");
  }
  // With SSL ready, the server's own directory connections (administrator
  // authentication, task access) and the "ldaps" databases of the
  // access-control getters open through the opener the SSL start-up
  // installed. Without one, secure directories are refused, never reached
  // in the clear.
  if (ks::adminutil::SecureLdapOpener open = ks::adminutil::GetSecureLdapOpener()) {
    ks::admserv::SetSecureLdapOpener(open);
    ks::core::set_secure_ldap_opener(open);
  }

  psetHandle set = psetCreateSSL(kAdminServerId, admroot, nullptr, nullptr, &err);
  if (!set) {
    Fatal(std::string("AdmInit: Failed to get configuration parameters (pset error  = ") + psetErrorString(err, nullptr) +
          ")");
  }
  Settings s;
  ReadSettings(set, &s);
  // The handle can go now, because Attr copied each value into Settings or through Keep.
  psetDelete(set);
  CheckRequired(s);

  // Made once and reused by a later reading of the configuration.
  if (!serverListLock) serverListLock = PR_NewLock();
  admin_readServersList(1);
  if (starting) {
    for (int i = 0; i < num_installed; ++i) std::printf("installed[%d] = %s\n", i, installed[i]);
    std::fflush(stdout);
  }
  // The "admin" group is loaded by name, whether or not servers.lst contains that id.
  PR_Lock(serverListLock);
  getProgramGroups("admin");
  PR_Unlock(serverListLock);

  conf_globals.errorlog = Keep(s.errorlog);
  pidfn = conf_globals.pidfile;
  conf_globals.default_objname = Keep("default");
  conf_globals.tunable = 32;

  // The account is looked up only when the process runs as root; otherwise the configured user is
  // ignored and conf_globals.userpw is not set here.
  if (s.have_user && ::geteuid() == 0) {
    ::setpwent();
    struct passwd* pw = ::getpwnam(s.user.c_str());
    if (!pw) Fatal("error: can't find user " + s.user + " in passwd file");
    // getpwnam returns storage that later lookups may overwrite, so the account is copied into a
    // deque whose elements keep their address. Only the name, uid and gid are carried over; the
    // other fields stay zero or null.
    static auto* accounts = new std::deque<struct passwd>;
    struct passwd* account = &accounts->emplace_back();
    account->pw_name = Keep(pw->pw_name);
    account->pw_uid = pw->pw_uid;
    account->pw_gid = pw->pw_gid;
    ::endpwent();
    conf_globals.userpw = account;
    // The cache file was just written by the superuser; the reading at
    // shutdown runs as the account and falls back on it when the directory
    // is down.
    std::string cache = ks::adminutil::LocalCacheFile(admroot ? admroot : ".");
    if (!ks::adminutil::GiveCacheFile(cache, account->pw_uid, account->pw_gid)) {
      std::fprintf(stderr, "AdmInit: cannot give %s to %s (%s)\n", cache.c_str(), account->pw_name,
                   std::strerror(errno));
    }
  }

  if (s.have_accesslog) {
    pblock* pb = Block({{"global", s.accesslog.c_str()}});
    if (clf_init(pb, nullptr, nullptr) == -1) {
      const char* why = pblock_findval("error", pb);
      // The error text belongs to pb, so the message is built before the block is freed.
      std::string message = std::string("AdmInit: ") + (why ? why : "cannot open the access log");
      pblock_free(pb);
      Fatal(message);
    }
    pblock_free(pb);
  }

  httpd_objset* os = objset_create();
  conf_globals.objset = os;
  httpd_object* obj = objset_new_object(Block({{"name", "default"}}), os);
  AddDirective(obj, "AuthTrans",
               Block({{"fn", "admin40-host-ip-check"},
                      {"admdns", s.have_admdns ? s.admdns.c_str() : nullptr},
                      {"admip", s.have_admip ? s.admip.c_str() : nullptr}}));
  AddDirective(obj, "AuthTrans", Block({{"fn", "admin40-isdiropen"}}));
  AddDirective(obj, "AuthTrans", Block({{"fn", "admin40-authenticate"}}));
  AddDirective(obj, "AuthTrans", Block({{"fn", "admin-check-admpw"}, {"admpwfile", admusers}}));

  long lifetime = 0;
  // An absent lifetime leaves 0, and so does text that does not begin with a number.
  if (s.have_lifetime) lifetime = std::strtol(s.lifetime.c_str(), nullptr, 10);
  if (lifetime < 0) Fatal("ksAdminCacheLifetime must be >= 0 (in seconds)");
  // Sets up new task tables, so it has to come before the sync-task-sie-data command below
  // registers servers in them.
  task_eval_init(ksroot, lifetime);
  admin40_runtime_command_init();
  // The first registration of a name stays, so on a second reading these calls change nothing and
  // the commands keep the first admroot pointer. That pointer remains good because Keep does not
  // release its texts.
  admin40_register_runtime_command("sync-task-sie-data", sync_task_sie_data, admroot);
  admin40_register_runtime_command("change-sie-password", change_sie_password, admroot);
  // Run once directly, without a request, so the servers are registered before any request names
  // them.
  admin40_runtime_command_exec("sync-task-sie-data", nullptr, nullptr);

  // pelk and enduser work by presence: switched off, the parameter is added with an empty value;
  // otherwise the null leaves it out.
  AddDirective(obj, "NameTrans",
               Block({{"fn", "admin-uri2path"},
                      {"root", admroot},
                      {"pelk", s.pelk.empty() ? nullptr : ""},
                      {"enduser", s.enduser.empty() ? nullptr : ""}}));
  AddDirective(obj, "PathCheck", Block({{"fn", "uri-clean"}}));
  AddDirective(obj, "PathCheck", Block({{"fn", "find-index"}, {"index-names", "index.html"}}));
  AddDirective(obj, "ObjectType", Block({{"fn", "admin-ftype"}}));
  AddDirective(obj, "Service", Block({{"fn", "admin40-runtime-commands"}, {"type", "admin-internal/command"}}));
  AddDirective(obj, "Service", Block({{"fn", "send-cgi"}, {"type", "tessel-internal/cgi"}}));
  AddDirective(obj, "Service",
               Block({{"fn", "imagemap"}, {"method", "GET"}, {"type", "tessel-internal/imagemap"}}));
  AddDirective(obj, "Service", Block({{"fn", "send-file"}, {"method", "GET"}}));
  AddDirective(obj, "AddLog", Block({{"fn", "common-log"}}));
  // The fast path writes the same lines: what it answers (files of the
  // open area) has no query the access log must hide.
  accel_register_log_values_writer(admin40_log_record, clf_record_accel_values, nullptr);
  AddDirective(obj, "Error", Block({{"fn", "admin-error"}, {"reason", "server error"}}));
  // Refused addresses, paths that name nothing and logins the directory
  // could not check get the same page, with their own status.
  AddDirective(obj, "Error", Block({{"fn", "admin-error"}, {"code", "403"}}));
  AddDirective(obj, "Error", Block({{"fn", "admin-error"}, {"code", "404"}}));
  AddDirective(obj, "Error", Block({{"fn", "admin-error"}, {"code", "503"}}));

  MultihomeInit();
  // Comes last so that the record receives the final root, superuser file, group count and server
  // list.
  PublishServer();
}

namespace ks::admserv {

// Writes one line per directive: object name, stage, then its parameters as name=value, for
// example "default PathCheck fn=uri-clean". An object without a name shows as "-", and a null set
// gives an empty string.
std::string DumpObjectSet(const httpd_objset* os) {
  // Indexed by stage number, so the order must match the core's numbering of the stages.
  static const char* const kStages[NUM_STAGES] = {"AuthTrans", "NameTrans", "PathCheck", "ObjectType",
                                                  "Service",   "AddLog",    "Error"};
  std::string out;
  if (!os) return out;
  for (const httpd_object* obj : os->obj) {
    const char* name = pblock_findval("name", obj->name);
    for (int st = 0; st < NUM_STAGES; ++st) {
      for (const directive& d : obj->dt[st]) {
        out += name ? name : "-";
        out += ' ';
        out += kStages[st];
        for (const pb_param* pp : d.param->params) {
          out += ' ';
          out += pp->name;
          out += '=';
          out += pp->value;
        }
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace ks::admserv
