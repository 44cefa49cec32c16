// The client start-up for LDAP over SSL: database names, opening the
// databases, modules and export policy, once per process.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ldap/libraries/libssldap/ldapssl.h"
#include "platform/adminutil/pset.h"
#include "platform/runtime/process.h"
#include "platform/runtime/thread.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/hash/random.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/memory.h"

namespace {

// The client export policy: {suite, allowed}; a suite not allowed is
// restricted unless every suite is allowed.
struct PolicyRow {
  long cipher;
  bool allowed;
};
constexpr PolicyRow policy_table[] = {
    {0xFF01, false}, {0xFF02, true},  {0xFF03, false}, {0xFF04, true},  {0xFF05, false}, {0xFF06, false},
    {0xFF07, false}, {0x0001, true},  {0x0003, true},  {0x0004, false}, {0x0006, true},  {0x0009, false},
    {0x000A, false}, {0x001C, true},  {0x001D, false}, {0x001E, false},
};
constexpr int kPolicyAllowed = 1;
constexpr int kPolicyRestricted = 2;

constexpr char kCert7[] = "cert7.db";
constexpr char kCert5[] = "cert5.db";
constexpr char kKey3[] = "key3.db";
constexpr char kSecmod[] = "secmod.db";

char* PortCopy(const std::string& s) {
  char* c = static_cast<char*>(PORT_Alloc(s.size() + 1));
  if (c) std::memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

std::string Take(char* s) {
  std::string r = s ? s : "";
  PORT_Free(s);
  return r;
}

bool EndsInDb(const std::string& s) { return s.size() >= 3 && strcasecmp(s.c_str() + s.size() - 3, ".db") == 0; }

// The path rule: a path of more than 3 characters ending in ".db" names
// the database file; any other path is a directory holding `file`.
bool IsDatabaseFile(const std::string& path) { return path.size() > 3 && EndsInDb(path); }

std::string InPath(const char* path, const char* file) {
  if (!path || !*path) return file;
  if (IsDatabaseFile(path)) return path;
  return Take(GetDBName(file, path));
}

// What a successful start-up opened and now owns.
struct State {
  bool inited = false;
  CERTCertDBHandle* cert_db = nullptr;
  bool cert_db_ours = false;  // allocated here (else the caller's area)
  KeyDbHandle* key_db = nullptr;
  bool modules_ours = false;  // the module list was built here
  std::string cert_name, module_name;
};
std::mutex init_lock;
State state;

// Undoes `s` (a failed attempt or the finished start-up). What holds
// certificates of the databases lets go first: a certificate released
// after its database was freed would reach into freed memory.
void Close(State& s) {
  if (s.cert_db) ks::ssldap::ReleaseDatabaseHolders();
  if (s.modules_ours) SECMOD_Shutdown();
  if (s.key_db) SECKEY_CloseKeyDB(s.key_db);  // also clears the default
  if (s.cert_db) {
    CERT_CloseCertDB(s.cert_db);  // also clears the default
    if (s.cert_db_ours) PORT_Free(s.cert_db);
  }
  s = State{};
}

int SecurityError() {
  int e = PORT_GetError();
  return e < 0 ? e : -1;
}

struct Options {
  const char* certdbpath;
  void* certdbhandle;
  bool needkeydb;
  const char* keydbpath;
  void* keydbhandle;
  bool advanced;
  bool needsecmoddb;
  const char* secmodpath;
  int strength;
};

int Init(const Options& o) {
  std::lock_guard<std::mutex> g(init_lock);
  if (state.inited) return 0;
  State s;
  auto fail = [&](int rv) {
    Close(s);
    return rv;
  };

  PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, o.advanced ? 8 : 0);
  if (RNG_RNGInit() != SEC_SUCCESS) return fail(SecurityError());
  RNG_SystemInfoForRNG();

  if (o.certdbhandle) {
    std::memset(o.certdbhandle, 0, sizeof(CERTCertDBHandle));
    s.cert_db = static_cast<CERTCertDBHandle*>(o.certdbhandle);
  } else {
    s.cert_db = static_cast<CERTCertDBHandle*>(PORT_ZAlloc(sizeof(CERTCertDBHandle)));
    if (!s.cert_db) return fail(SecurityError());
    s.cert_db_ours = true;
  }
  CERTCertDBHandle* db = s.cert_db;
  std::string certname;
  bool opened = false;
  if (o.advanced) {
    certname = Take(GetCertDBName(const_cast<char*>(o.certdbpath), 7));
    std::string dir = o.certdbpath ? o.certdbpath : "";
    opened = CERT_OpenCertDB(db, PR_TRUE, GetCertDBName, dir.data()) == SEC_SUCCESS;
    if (!opened) {
      s.cert_db = nullptr;  // nothing of it is open
      if (s.cert_db_ours) PORT_Free(db);
      return fail(-1);
    }
  } else {
    certname = InPath(o.certdbpath, kCert7);
    opened = CERT_OpenCertDBFilename(db, certname.data(), PR_TRUE) == SEC_SUCCESS;
    if (!opened && o.certdbpath && *o.certdbpath && !IsDatabaseFile(o.certdbpath)) {
      certname = InPath(o.certdbpath, kCert5);
      opened = CERT_OpenCertDBFilename(db, certname.data(), PR_TRUE) == SEC_SUCCESS;
    }
    if (!opened) {
      int rv = SecurityError();
      s.cert_db = nullptr;
      if (s.cert_db_ours) PORT_Free(db);
      return fail(rv);
    }
  }
  CERT_SetDefaultCertDB(db);
  s.cert_name = certname;

  if (SSL_EnableDefault(SSL_OPT_ENABLE_SSL2, PR_FALSE) != 0) return fail(SecurityError());
  if (SSL_EnableDefault(SSL_OPT_ENABLE_SSL3, PR_TRUE) != 0) return fail(SecurityError());

  if (o.needkeydb) {
    if (o.keydbhandle) std::memset(o.keydbhandle, 0, sizeof(KeyDbHandle));
    std::string keyname = InPath(o.keydbpath, kKey3);
    s.key_db = SECKEY_OpenKeyDBFilename(keyname.c_str(), PR_TRUE);
    if (!s.key_db) return fail(SecurityError());
    SECKEY_SetDefaultKeyDB(s.key_db);
  }

  std::string modname;
  if (o.advanced && o.needsecmoddb) {
    modname = o.secmodpath ? Take(buildDBName(o.secmodpath, kSecmod)) : kSecmod;
  } else {
    modname = ks::ssldap::ModuleDbNameFor(certname);
  }
  // A module list built before (by another start-up of this process) is
  // kept, and not ended when this attempt fails.
  s.modules_ours = SECMOD_GetInternalModule() == nullptr;
  if (SECMOD_init(modname.c_str()) != SEC_SUCCESS) {
    s.modules_ours = false;
    return fail(SecurityError());
  }
  s.module_name = modname;

  if (local_SSLPLCY_Install(PR_FALSE) != 0) return fail(-1);

  s.inited = true;
  state = s;
  if (o.advanced) set_ssl_strength(o.strength);  // an invalid value leaves the strength as it was
  ks::adminutil::SetSecureLdapOpener(ks::ssldap::OpenSecureLdap);
  return 0;
}

}  // namespace

char* GetDBName(const char* dbname, const char* path) {
  if (!dbname) return nullptr;
  if (!path || !*path) return PortCopy(dbname);
  std::string r = path;
  if (r.back() != '/') r += '/';
  return PortCopy(r + dbname);
}

char* buildDBName(const char* dir, const char* dbname) {
  if (!dir || !dbname) return nullptr;
  std::string d = dir;
  if (IsDatabaseFile(d)) return PortCopy(d);
  if (d.empty() || (d.back() != '/' && d.back() != '\\')) d += '/';
  return PortCopy(d + dbname);
}

char* GetCertDBName(void* arg, int dbVersion) {
  std::string file = "cert" + std::to_string(dbVersion) + ".db";
  const char* dir = static_cast<const char*>(arg);
  if (!dir || !*dir) return PortCopy(file);
  return buildDBName(dir, file.c_str());
}

int local_SSLPLCY_Install(PRBool all) { return ks::ssldap::InstallPolicyWith(all, SSL_SetPolicy); }

int ldapssl_client_init(const char* certdbpath, void* certdbhandle) {
  return ldapssl_clientauth_init(certdbpath, certdbhandle, 0, nullptr, nullptr);
}

int ldapssl_clientauth_init(const char* certdbpath, void* certdbhandle, int needkeydb, const char* keydbpath,
                            void* keydbhandle) {
  return Init(Options{certdbpath, certdbhandle, needkeydb != 0, keydbpath, keydbhandle, false, false, nullptr, 0});
}

int ldapssl_advclientauth_init(const char* certdbpath, void* certdbhandle, int needkeydb, const char* keydbpath,
                               void* keydbhandle, int needsecmoddb, const char* secmodpath, int sslstrength) {
  return Init(Options{certdbpath, certdbhandle, needkeydb != 0, keydbpath, keydbhandle, true, needsecmoddb != 0,
                      secmodpath, sslstrength});
}

namespace ks::ssldap {

int InstallPolicyWith(PRBool all, int (*set)(long which, int policy)) {
  for (const PolicyRow& row : policy_table) {
    int policy = (all || row.allowed) ? kPolicyAllowed : kPolicyRestricted;
    if (set(row.cipher, policy) != 0) return -1;
  }
  return 0;
}

std::string ModuleDbNameFor(const std::string& certdb_file) {
  if (!EndsInDb(certdb_file)) return Take(buildDBName(certdb_file.c_str(), kSecmod));
  size_t slash = certdb_file.rfind('/');
  if (slash == std::string::npos) return kSecmod;
  return certdb_file.substr(0, slash + 1) + kSecmod;
}

void ReleaseDatabaseHolders() {
  // The client sessions kept for later connections hold the peers'
  // certificates; the built-in token its certificate objects (and the keys
  // beside them).
  SSL_ClearSessionCache();
  (void)ks::pkcs11::ReleaseDatabaseObjects();
}

void ResetClientInit() {
  std::lock_guard<std::mutex> g(init_lock);
  if (!state.inited) return;
  Close(state);
  if (ks::adminutil::GetSecureLdapOpener() == OpenSecureLdap) ks::adminutil::SetSecureLdapOpener(nullptr);
}

std::string OpenedCertDbName() {
  std::lock_guard<std::mutex> g(init_lock);
  return state.cert_name;
}

std::string OpenedModuleDbName() {
  std::lock_guard<std::mutex> g(init_lock);
  return state.module_name;
}

}  // namespace ks::ssldap
