// Task access and runtime commands (see admtask.h).
#include "admserv/admtask.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "admserv/admserv.h"
#include "admserv/login_cache.h"
#include "ldap/ldap.h"
#include "platform/adminutil/admconf.h"
#include "platform/base/ascii.h"
#include "platform/base/thread_annotations.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/strdb.h"

namespace {

// Bounds a task DN with its terminating NUL: the checks compare size() + 1, so 1023 characters
// pass and 1024 do not.
constexpr size_t kLineLength = 1024;
// Serves both as the ADM_UserLevel value and as the user name the start-up grants are stored
// under. task_eval_init spells the same text out, so the two must change together.
constexpr char kLocalSuper[] = "LocalSuper";

// Guards the three tables; held only while a table is read or changed,
// never across a directory operation, never together with another lock.
ks::base::Mutex g_task_lock;
// A server may be registered with a null DN, so a null value does not mean an unknown id.
HashTable* servers GUARDED_BY(g_task_lock) = nullptr;     // server id -> DN (owned text)
HashTable* auth_tasks GUARDED_BY(g_task_lock) = nullptr;  // task key -> TaskCacheEntry
HashTable* commands GUARDED_BY(g_task_lock) = nullptr;    // command name -> RuntimeCommand
void free_text(void* value) { std::free(value); }

void free_task(void* value) {
  auto* e = static_cast<TaskCacheEntry*>(value);
  std::free(e->execRef);
  std::free(e->execRefArgs);
  HashTableDestroy(e->users, nullptr);  // grant times, not pointers
  delete e;
}

void free_command(void* value) { delete static_cast<RuntimeCommand*>(value); }

// Tables replaced by a later start-up are freed at once: every reader takes
// the lock and copies out what it needs, and the caller holds the lock.
void drop(HashTable** t, void (*free_value)(void*)) {
  // The pointer is cleared as well because the readers take a null table as "not set up".
  HashTableDestroy(*t, free_value);
  *t = nullptr;
}

const char* text(int n) { return XP_GetStringFromDatabase("admserv", GetClientLanguage(), n); }

// A part of a URI that is to become an RDN value as it stands.
bool fit_for_dn(const std::string& part) {
  // A leading '#' or space and a trailing space have a meaning of their own in a DN string, so a
  // part that would need escaping is refused rather than escaped.
  if (!part.empty() && (part[0] == '#' || part[0] == ' ' || part.back() == ' ')) return false;
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7f || std::strchr(",+\"\\<>;=", c)) return false;
  }
  return true;
}

// The first value of an attribute of an entry, or "".
bool first_value(LDAP* ld, LDAPMessage* e, const char* attr, std::string* out) {
  char** vals = ldap_get_values(ld, e, attr);
  bool found = vals && vals[0];
  // Copied before the array is freed, since the text belongs to it. With no value, out keeps what
  // it held; the callers here pass fresh strings.
  if (found) *out = vals[0];
  if (vals) ldap_value_free(vals);
  return found;
}

// Cuts at the first '?' only: "bin/x?a?b" gives "bin/x" and "a?b". "bin/x?" has arguments that are
// empty, while "bin/x" has none; has_args keeps the two apart.
void split_exec_ref(const std::string& value, std::string* ref, std::string* args, bool* has_args) {
  size_t q = value.find('?');
  *has_args = q != std::string::npos;
  *ref = value.substr(0, q);
  *args = *has_args ? value.substr(q + 1) : std::string();
}

// Records a grant of one task for user.
void GrantLocked(const std::string& key, const std::string& ref, const std::string& args, bool has_args,
                 bool suppress, const char* user, time_t now) REQUIRES(g_task_lock) {
  // One entry serves all users of a task: its reference, arguments and log flag are those of the
  // latest reading, while each user has a grant time of their own.
  auto* e = static_cast<TaskCacheEntry*>(HashTableFind(auth_tasks, key.c_str()));
  if (!e) {
    e = new TaskCacheEntry{};
    e->users = HashTableCreate();
    HashTableInsert(auth_tasks, key.c_str(), e);
  }
  std::free(e->execRef);
  std::free(e->execRefArgs);
  e->execRef = system_strdup(ref.c_str());
  // Null, not "", when the value had no '?', so that a cache hit leaves execRefArgs unset.
  e->execRefArgs = has_args ? system_strdup(args.c_str()) : nullptr;
  e->logSuppress = suppress ? 1 : 0;
  HashTableInsert(e->users, user, reinterpret_cast<void*>(static_cast<intptr_t>(now)));
}

// A copy of one registration, so that the directory can be searched after the lock is released.
struct ServerRow {
  std::string id, dn;
};

// Called for each row while the caller holds the lock. A null DN becomes "", which
// populate_task_cache_entries skips.
void collect_server(char* key, const void* value, void* arg) {
  static_cast<std::vector<ServerRow>*>(arg)->push_back({key, value ? static_cast<const char*>(value) : ""});
}

// Searches everything below the server's DN over a connection already bound by the caller.
// Whatever task entries the directory returns to that identity are recorded as grants for user, so
// ld must be bound on behalf of the same user.
void populate_tasks_from_server(const ServerRow& server, LDAP* ld, const char* user, time_t now) {
  char a1[] = "ksExecRef";
  char a2[] = "ksLogSuppress";
  char* attrs[] = {a1, a2, nullptr};
  LDAPMessage* res = nullptr;
  struct timeval tv {ks::admserv::LdapTimeout(), 0};
  int rc = ldap_search_st(ld, server.dn.c_str(), LDAP_SCOPE_SUBTREE, "(ksExecRef=*)", attrs, 0, &tv, &res);
  if (rc != LDAP_SUCCESS) {
    ldap_perror(ld, "populate_tasks_from_server():task search error");
    // A search that fails, by running out of time for instance, can still have handed back a
    // partial result.
    if (res) ldap_msgfree(res);
    return;
  }
  struct Found {
    std::string key, ref, args;
    bool has_args, suppress;
  };
  // Results are gathered here first, since g_task_lock may not be held during directory calls; one
  // short locked pass then stores them.
  std::vector<Found> found;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    std::string value;
    if (dn && first_value(ld, e, "ksExecRef", &value)) {
      Found f;
      split_exec_ref(value, &f.ref, &f.args, &f.has_args);
      std::string suppress;
      f.suppress = first_value(ld, e, "ksLogSuppress", &suppress) && strcasecmp(suppress.c_str(), "true") == 0;
      f.key = ks::admserv::TaskKey(dn);
      found.push_back(std::move(f));
    }
    if (dn) ldap_memfree(dn);
  }
  ldap_msgfree(res);
  ks::base::MutexLock g(g_task_lock);
  // The table may have been dropped while the search ran without the lock; the results are then
  // discarded.
  if (!auth_tasks) return;
  for (const Found& f : found) GrantLocked(f.key, f.ref, f.args, f.has_args, f.suppress, user, now);
}

}  // namespace

namespace ks::admserv {

std::string TaskKey(const std::string& dn) {
  // Normalising only takes characters out, so the length of the input plus a NUL is enough room.
  // The string is then cut back to the text written.
  std::string out(dn.size() + 1, '\0');
  adm_normalize_dn(dn.c_str(), out.data());
  out.resize(std::strlen(out.c_str()));
  out = ks::base::LowerCopy(out);
  return out;
}

// Turns the path round, as a DN names the innermost entry first: "tasks/operation/Stop" under
// "cn=srv, o=x" becomes "cn=stop, cn=operation, cn=tasks, cn=srv, o=x". On failure *dn is left
// alone.
bool BuildTaskDn(const std::string& rest, const std::string& server_dn, std::string* dn) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t slash = rest.find('/', at);
    parts.push_back(rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!fit_for_dn(*it)) {
      ereport(DEGREE_FAILURE, "reverse_uri(): task path holds characters not allowed in a DN\n");
      return false;
    }
    out += "cn=" + *it + ", ";
    // Checked on every round so a long path stops early, and once more below when the server's DN
    // has been added.
    if (out.size() + 1 > kLineLength) {
      ereport(DEGREE_FAILURE, "reverse_uri():taskDN exceeds LINE_LENGTH, taskDN truncated...\n");
      return false;
    }
  }
  out += server_dn;
  if (out.size() + 1 > kLineLength) {
    ereport(DEGREE_FAILURE, "build_full_DN():taskDN exceeds LINE_LENGTH, taskDN truncated...\n");
    return false;
  }
  out = ks::base::LowerCopy(out);
  *dn = out;
  return true;
}

void ResetAuthState() {
  {
    // The lock covers the tables alone and is released before the login cache and directories are
    // reset, in keeping with the rule that it is not held together with another lock.
    ks::base::MutexLock g(g_task_lock);
    drop(&servers, free_text);
    drop(&auth_tasks, free_task);
    drop(&commands, free_command);
  }
  ForgetLoginCache();
  ResetDirectories();
}

}  // namespace ks::admserv

// Drops the spaces that follow a comma: "cn=a,  o=b" becomes "cn=a,o=b". Other spaces and letter
// case stay as they are. out needs room for strlen(dn) + 1 bytes.
char* adm_normalize_dn(const char* dn, char* out) {
  char* o = out;
  for (const char* p = dn; *p; ++p) {
    *o++ = *p;
    if (*p == ',') {
      while (p[1] == ' ') ++p;
    }
  }
  *o = '\0';
  return out;
}

void convert_to_lower_case(char* s) {
  for (; s && *s; ++s) *s = ks::base::ToLowerAscii(*s);
}

int task_register_server(const char* server_id, const char* server_dn) {
  if (!server_id) return 1;
  ks::base::MutexLock g(g_task_lock);
  if (!servers) servers = HashTableCreate();
  auto* old = static_cast<char*>(HashTableFind(servers, server_id));
  HashTableInsert(servers, server_id, server_dn ? system_strdup(server_dn) : nullptr);
  // Freed only after the new text is in the table, so the row does not point at freed memory. A
  // null old value is harmless to free.
  std::free(old);
  return 1;
}

// Returns 0 for a standing grant and -1 otherwise; out and reqpb are changed only on a hit. A now
// of 0 switches the age check off.
int check_auth_tasks_cache(const char* dn, const char* user, pblock* out, pblock* reqpb, time_t now) {
  if (!dn || !user) return -1;
  std::string key = ks::admserv::TaskKey(dn);
  ks::base::MutexLock g(g_task_lock);
  if (!auth_tasks) return -1;
  auto* e = static_cast<TaskCacheEntry*>(HashTableFind(auth_tasks, key.c_str()));
  if (!e) return -1;
  void* v = nullptr;
  // Looks the user up by presence, as the stored value is a time held in the pointer itself and
  // not an address.
  if (PListFindValue(e->users->plist, user, &v, nullptr) < 0) return -1;
  time_t granted = static_cast<time_t>(reinterpret_cast<intptr_t>(v));
  // With a lifetime of 600, a grant made at 1000 still holds at 1600 and is refused at 1601.
  if (now != 0 && now - granted > ks::admserv::CacheLifetime()) return -1;
  pblock_replace("execRef", e->execRef ? e->execRef : "", out);
  if (e->execRefArgs) pblock_replace("execRefArgs", e->execRefArgs, out);
  if (e->logSuppress) pblock_replace("logSuppress", "true", reqpb);
  return 0;
}

void populate_task_cache_entries(const char* user, LDAP* ld) {
  // Taken once before the searches, so all grants of this pass age from the same moment however
  // long the directory takes.
  time_t now = ::time(nullptr);
  std::vector<ServerRow> rows;
  {
    ks::base::MutexLock g(g_task_lock);
    HashTableEnumerate(servers, collect_server, &rows);
  }
  for (const ServerRow& r : rows) {
    if (!r.dn.empty()) populate_tasks_from_server(r, ld, user, now);
  }
}

int admin40_error(Session* sn, Request* rq, int status, const char* reason) {
  http_status(sn, rq, status, reason);
  return -1;
}

int admin40_error_std(Session* sn, Request* rq, const char* reason) { return admin40_error(sn, rq, 500, reason); }

// Splits "/srv/tasks/x" into server "srv" and task path "tasks/x", then tries the cache and,
// failing that, asks the directory as the user. Returns 0 with execRef set in out, or -1.
int admin40_task_access_eval(pblock* out, Session* sn, Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  std::string u = uri ? uri : "";
  size_t slash = u.size() > 1 ? u.find('/', 1) : std::string::npos;
  if (u.empty() || slash == std::string::npos) {
    pblock_replace("admin-error", text(2), rq->vars);
    return -1;
  }
  std::string id = u.substr(1, slash - 1);
  std::string rest = u.substr(slash + 1);
  // Copies the DN out under the lock and tells an unregistered server (false) from one registered
  // without a DN (true, "").
  auto lookup = [&](std::string* dn) {
    ks::base::MutexLock g(g_task_lock);
    void* v = servers ? HashTableFind(servers, id.c_str()) : nullptr;
    if (!servers || PListFindValue(servers->plist, id.c_str(), nullptr, nullptr) < 0) return false;
    *dn = v ? static_cast<const char*>(v) : "";
    return true;
  };
  std::string server_dn;
  if (!lookup(&server_dn)) {
    // An unknown server may have been added since the last reading, so the registrations are
    // refreshed once before giving up. The lock must be free here, as running a command takes it.
    admin40_runtime_command_exec("sync-task-sie-data", nullptr, nullptr);
    if (!lookup(&server_dn)) {
      log_error(DEGREE_FAILURE, "admin40_task_access_eval", sn, rq,
                "admin40_task_access_eval(): unable to find registered server (%s)\n", id.c_str());
      return admin40_error(sn, rq, 400, "server not registered");
    }
  }
  std::string dn;
  if (!ks::admserv::BuildTaskDn(rest, server_dn, &dn)) {
    pblock_replace("admin-error", text(2), rq->vars);
    return -1;
  }
  const char* level = pblock_findval("ADM_UserLevel", rq->vars);
  if (level && std::strcmp(level, kLocalSuper) == 0) {
    // The local superuser is judged by the start-up grants alone, without a directory call; the 0
    // keeps those grants from expiring.
    return check_auth_tasks_cache(dn.c_str(), kLocalSuper, out, rq->reqpb, 0);
  }
  const char* userdn_v = pblock_findval("userdn", rq->vars);
  const char* pw_v = pblock_findval("auth-password", rq->vars);
  if (!userdn_v || !pw_v) {
    log_error(DEGREE_FAILURE, "admin40_task_access_eval", sn, rq, "admin40_task_access_eval(): invalid userdn/pw\n");
    return -1;
  }
  std::string userdn = userdn_v, pw = pw_v;
  time_t now = ::time(nullptr);
  if (check_auth_tasks_cache(dn.c_str(), userdn.c_str(), out, rq->reqpb, now) == 0) return 0;

  // Held until the function returns, so the directory settings used by the session outlive a
  // configuration replaced meanwhile.
  std::shared_ptr<const ks::admserv::AdminServer> server = ks::admserv::Server();
  ks::admserv::LdapSession session(server->config_directory ? openLDAPConnection(&*server->config_directory)
                                                            : nullptr);
  LDAP* ld = session.get();
  if (!ld) return admin40_error_std(sn, rq, "unable to open LDAPConnection");
  int expire;
  int rc = admin40_ldap_auth_userdn_password(ld, userdn.c_str(), pw.c_str(), &expire);
  std::fill(pw.begin(), pw.end(), '\0');
  if (rc != LDAP_SUCCESS) {
    session.reset();
    // The directory went away: a grant within the lifetime stands.
    if (ks::admserv::Unreachable(rc)) return check_auth_tasks_cache(dn.c_str(), userdn.c_str(), out, rq->reqpb, now);
    return admin40_error(sn, rq, 401, "invalid user credentials");
  }
  char a1[] = "ksExecRef";
  char a2[] = "ksLogSuppress";
  char* attrs[] = {a1, a2, nullptr};
  LDAPMessage* raw = nullptr;
  struct timeval tv {ks::admserv::LdapTimeout(), 0};
  // Reads just the task's own entry, bound as the user, so the directory's access rules decide.
  // The search reports a missing entry as an error too, which ends in the 403 below.
  rc = ldap_search_st(ld, dn.c_str(), LDAP_SCOPE_BASE, "(ksExecRef=*)", attrs, 0, &tv, &raw);
  ks::admserv::LdapResult res(raw);
  if (rc != LDAP_SUCCESS) {
    return admin40_error(sn, rq, 403, "task invocation denied");
  }
  LDAPMessage* e = ldap_first_entry(ld, res.get());
  // A successful search can still be empty, when the entry does not match the filter for this
  // user.
  if (!e) {
    log_error(DEGREE_FAILURE, "admin40_task_access_eval", sn, rq, "admin40_task_access_eval(): task search error\n");
    return -1;
  }
  std::string value;
  if (!first_value(ld, e, "ksExecRef", &value)) {
    log_error(DEGREE_FAILURE, "admin40_task_access_eval", sn, rq, "admin40_task_access_eval(): unable to find %s\n",
              "ksExecRef");
    return -1;
  }
  std::string ref, args, suppress;
  bool has_args;
  split_exec_ref(value, &ref, &args, &has_args);
  pblock_replace("execRef", ref.c_str(), out);
  if (has_args) pblock_replace("execRefArgs", args.c_str(), out);
  if (first_value(ld, e, "ksLogSuppress", &suppress) && strcasecmp(suppress.c_str(), "true") == 0) {
    pblock_replace("logSuppress", "true", rq->reqpb);
  }
  res.reset();
  // Still bound as the user, so this one pass caches the tasks visible to them on every registered
  // server, and later requests can skip the directory.
  populate_task_cache_entries(userdn.c_str(), ld);
  return 0;
}

int admin40_runtime_command_init() {
  ks::base::MutexLock g(g_task_lock);
  // Earlier registrations are lost here, so this has to run before commands are registered.
  drop(&commands, free_command);
  commands = HashTableCreate();
  return 1;
}

int admin40_register_runtime_command(const char* name, RuntimeCommandFn fn, void* data) {
  if (!name) return 0;
  ks::base::MutexLock g(g_task_lock);
  if (!commands) commands = HashTableCreate();
  // The first registration of a name wins; a second is logged and refused with 0.
  if (HashTableFind(commands, name)) {
    ereport(DEGREE_FAILURE, "admin40_register_runtime_command(): attempt to register duplicate command (%s)\n", name);
    return 0;
  }
  HashTableInsert(commands, name, new RuntimeCommand{fn, data});
  return 1;
}

int admin40_runtime_command_exec(const char* name, const char* query, Request* rq) {
  RuntimeCommand cmd{};
  {
    ks::base::MutexLock g(g_task_lock);
    auto* c = name && commands ? static_cast<RuntimeCommand*>(HashTableFind(commands, name)) : nullptr;
    if (!c || !c->fn) return 0;
    // Copied so the command runs without the lock: commands may call functions such as
    // task_register_server, which take it themselves.
    cmd = *c;
  }
  return cmd.fn(name, query, cmd.data, rq) ? 1 : 0;
}

// Empties the server and task tables, then loads the registry settings before anything that reads
// them. Returns 0 if those or the user directory settings fail. Registered commands are kept.
int task_eval_init(const char* server_root, long cache_lifetime) {
  {
    ks::base::MutexLock g(g_task_lock);
    drop(&servers, free_text);
    drop(&auth_tasks, free_task);
    servers = HashTableCreate();
    auth_tasks = HashTableCreate();
  }
  ks::admserv::ResetLoginCache(cache_lifetime);
  // Said once, at start-up; the configuration read again at shutdown says
  // nothing of it.
  static std::atomic<bool> said{false};
  // exchange returns the earlier value, so only the first caller prints.
  if (!said.exchange(true)) {
    std::printf("Info: Cache expiration set to %ld seconds\n", cache_lifetime);
    std::fflush(stdout);
  }
  std::string why;
  if (!ks::admserv::LoadRegistryServer(server_root, &why)) {
    std::fprintf(stderr, "task_eval_init(): %s\n", why.c_str());
    return 0;
  }
  const char* ugwhy = nullptr;
  if (!buildUGInfo(&ugwhy)) {
    std::fprintf(stderr, "Warning! task_eval_init(): %s\n", ugwhy ? ugwhy : "");
    return 0;
  }
  std::shared_ptr<const ks::admserv::AdminServer> server = ks::admserv::Server();
  const LdapServerInfo* registry = server->config_directory ? &*server->config_directory : nullptr;
  task_register_server(ks::adminutil::kAdminServerId, registry ? registry->BindDn() : nullptr);
  ks::admserv::LdapSession session(openLDAPConnection(registry));
  // From here on a failure still returns 1: start-up goes on, but without the LocalSuper grants
  // the local superuser's tasks are refused.
  if (!session) {
    std::fprintf(stderr, "Unable to open LDAPConnection to populate LocalAdmin tasks into cache.\n");
    return 1;
  }
  if (admin40_ldap_auth_server(session.get(), registry) != 0) {
    std::fprintf(stderr, "Unable to bind as LocalAdmin to populate LocalAdmin tasks into cache.\n");
    return 1;
  }
  // Bound with the server's own identity, this stores the grants that admin40_task_access_eval
  // later looks up for the local superuser.
  populate_task_cache_entries("LocalSuper", session.get());
  return 1;
}
