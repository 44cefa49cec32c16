#include "lib/libadmsslutil/ssl_init.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "i18n/converters/nlsenc.h"
#include "lib/libadmsslutil/password.h"
#include "ldap/ldap.h"
#include "ldap/timed_bind.h"
#include "ldap/libraries/libssldap/ldapssl.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/util/memory.h"

namespace {

// The key-storage token's label: the word, then blanks to 33 characters
// (the token takes the first 32).
constexpr char kKeyTokenDescription[] = "internal (software)              ";
static_assert(sizeof kKeyTokenDescription == 34);

constexpr ks::admsslutil::PolicyRow kPolicyTable[] = {
    {0xFF01, 0}, {0xFF02, 1}, {0xFF03, 0}, {0xFF04, 1}, {0xFF05, 0}, {0xFF06, 0},
    {0xFF07, 0}, {0x0001, 1}, {0x0003, 1}, {0x0004, 2}, {0x0006, 1}, {0x0009, 0},
    {0x000A, 2}, {0x001C, 1}, {0x001D, 0}, {0x001E, 0}, {0xFFE0, 2}, {0xFFE1, 0},
};

// The table SSLPLCY_Install applies.
std::span<const ks::admsslutil::PolicyRow> policy_rows = kPolicyTable;

// What a successful ADMSSL_Init opened, for ShutdownSsl.
struct StartedState {
  bool done = false;
  CERTCertDBHandle* cert_db = nullptr;
  KeyDbHandle* key_db = nullptr;
};
StartedState started;

char* PortCopy(const std::string& text) {
  char* copy = static_cast<char*>(PORT_Alloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// "<root>/alias/<name>-<kind><version>.db".
std::string DatabasePath(const char* root, const char* name, const char* kind, int version) {
  return std::string(root) + "/alias/" + name + "-" + kind + std::to_string(version) + ".db";
}

// The server root short database names are resolved against: $HALCYTE_ROOT,
// else the root above the configuration directory
// ("<root>/vevad-izav/config"), as ks-admin finds its other files there
// without the variable. Empty when neither names one.
std::string ServerRootFor(const char* confdir) {
  if (const char* root = std::getenv("HALCYTE_ROOT"); root && *root) return root;
  std::string dir = confdir ? confdir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string tail = std::string("/") + ks::adminutil::kAdminServerId + "/config";
  if (dir.size() <= tail.size() || dir.compare(dir.size() - tail.size(), tail.size(), tail) != 0) return {};
  return dir.substr(0, dir.size() - tail.size());
}

// A certificate database name with the root it is resolved against.
struct CertDBName {
  const char* name;
  std::string root;
};

// The name callback of the start-up: getCertDBName's rule with the root
// found by ServerRootFor.
char* ResolvedCertDBName(void* arg, int version) {
  const auto* n = static_cast<const CertDBName*>(arg);
  if (n->root.empty() || n->name[0] == '/') return PortCopy(n->name);
  return PortCopy(DatabasePath(n->root.c_str(), n->name, "cert", version));
}

// A new default certificate database handle opened read-write through the
// name callback, or null (the default is then cleared).
CERTCertDBHandle* OpenCertDB(CERTDBNameCallback namecb, void* arg) {
  auto* db = static_cast<CERTCertDBHandle*>(PORT_ZAlloc(sizeof(CERTCertDBHandle)));
  if (db && CERT_OpenCertDB(db, PR_FALSE, namecb, arg) != SEC_SUCCESS) {
    PORT_Free(db);
    db = nullptr;
  }
  CERT_SetDefaultCertDB(db);
  return db;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The start-up opens databases an installation made: a name that leads
// nowhere is a mistake to report, never a reason to make a new, empty
// database (one without the server's certificates or keys). The message
// names the file looked for.
void ReportMissing(const char* what, const std::string& path) {
  std::fprintf(stderr, "Security Initialization: the %s database %s does not exist\n", what, path.c_str());
  std::fflush(stderr);
}

// Whether the certificate database the callback names is there: the file
// of the current version, or one of an older version it would be made
// from. *path gets the current version's name.
bool CertDBExists(CERTDBNameCallback namecb, void* arg, std::string* path) {
  bool found = false;
  for (int version = CERT_DB_FILE_VERSION; version >= 4 && !found; --version) {
    char* name = namecb(arg, version);
    if (!name) continue;
    if (version == CERT_DB_FILE_VERSION) *path = name;
    found = FileExists(name);
    PORT_Free(name);
  }
  return found;
}

// The user directory is reached over SSL: its URL is an "ldaps://" one (the
// scheme in any case, as the URL parser reads it).
bool UserDirectoryIsSecure(AdmldapInfo* info) {
  auto endpoint = ks::adminutil::UserDirectoryEndpoint(info);
  return endpoint && endpoint->secure;
}

// The secure LDAP opener of the administration utility layer is installed
// here once SSL is ready; before, every secure property set is refused, so
// that no directory is ever reached in the clear. The server copies it for
// its authentication connections from there.
void InstallSecureLdapOpeners() { ks::adminutil::SetSecureLdapOpener(ks::ssldap::OpenSecureLdap); }

}  // namespace

char* getKeyDBName(void* arg, int version) {
  const char* name = static_cast<const char*>(arg);
  const char* root = std::getenv("HALCYTE_ROOT");
  if (!name || !root) return nullptr;
  return PortCopy(DatabasePath(root, name, "key", version));
}

char* getCertDBName(void* arg, int version) {
  const char* name = static_cast<const char*>(arg);
  if (!name) return nullptr;
  const char* root = std::getenv("HALCYTE_ROOT");
  // A full path (under the root or not) is used as it stands.
  if (!root || name[0] == '/') return PortCopy(name);
  return PortCopy(DatabasePath(root, name, "cert", version));
}

int cmgOpenKeyDB(const char* name, KeyDbHandle** handle) {
  KeyDbHandle* db = name ? SECKEY_OpenKeyDB(PR_FALSE, getKeyDBName, const_cast<char*>(name)) : nullptr;
  SECKEY_SetDefaultKeyDB(db);
  if (handle) *handle = db;
  return db ? 0 : -1;
}

int cmgOpenCertDB(const char* name, CERTCertDBHandle** handle) {
  CERTCertDBHandle* db = name ? OpenCertDB(getCertDBName, const_cast<char*>(name)) : nullptr;
  if (!name) CERT_SetDefaultCertDB(nullptr);
  if (handle) *handle = db;
  return db ? 0 : -1;
}

void cmgCloseCertDB(CERTCertDBHandle* handle) {
  if (!handle) return;
  // Closes the file, the temporary database and the monitor, and clears the
  // default when it is this handle.
  CERT_CloseCertDB(handle);
  CERT_SetDefaultCertDB(nullptr);
  PORT_Free(handle);
}

int LQ_sslSecmodInit(const char* path) {
  if (!path) return -1;
  PK11_ConfigurePKCS11(nullptr, nullptr, nullptr, kKeyTokenDescription, nullptr, nullptr, nullptr, nullptr, 8, 1);
  const SECStatus rv = SECMOD_init(path);
  ::chmod(path, 0644);
  return rv == SEC_SUCCESS ? 0 : -1;
}

int SSLPLCY_Install() { return ks::admsslutil::InstallPolicy(policy_rows, SSL_SetPolicy); }

int ADMSSL_Init(AdmldapInfo* info, const char* confdir) {
  if (!info) return -1;
  if (!admldapGetSecurity(info) && !UserDirectoryIsSecure(info)) return 0;
  if (started.done) return 0;

  char* cert_file = admldapGetCertDBFile(info);
  char* key_file = admldapGetKeyDBFile(info);
  const bool known = cert_file && key_file && confdir;
  CERTCertDBHandle* cert_db = nullptr;
  KeyDbHandle* key_db = nullptr;
  bool pin_installed = false;
  int rv = -1;
  do {
    if (!known) break;
    CertDBName cert_name{cert_file, ServerRootFor(confdir)};
    std::string cert_path;
    if (!CertDBExists(ResolvedCertDBName, &cert_name, &cert_path)) {
      ReportMissing("certificate", cert_path);
      break;
    }
    if (!FileExists(key_file)) {
      ReportMissing("key", key_file);
      break;
    }
    cert_db = OpenCertDB(ResolvedCertDBName, &cert_name);
    if (!cert_db) break;
    key_db = SECKEY_OpenKeyDBFilename(key_file, PR_FALSE);
    if (!key_db) break;
    SECKEY_SetDefaultKeyDB(key_db);

    const std::string dir(confdir);
    ks::admsslutil::SetPinCustomFile((dir + "/custom.conf").c_str());
    PK11_SetPasswordFunc(getPassword_cb);
    pin_installed = true;

    if (SSL_EnableDefault(SSL_OPT_ENABLE_SSL2, PR_FALSE) != 0) break;
    if (SSL_EnableDefault(SSL_OPT_ENABLE_SSL3, PR_TRUE) != 0) break;
    PORT_SetUCS4_UTF8ConversionFunction(LQ_nlsConvertUCS4UTF8);
    PORT_SetUCS2_UTF8ConversionFunction(LQ_nlsConvertUCS2UTF8);
    if (LQ_sslSecmodInit((dir + "/secmod.db").c_str()) != 0) break;
    if (SSLPLCY_Install() != 0) {
      SECMOD_Shutdown();
      break;
    }
    rv = 0;
  } while (false);
  std::free(cert_file);
  std::free(key_file);

  if (rv != 0) {
    if (pin_installed) {
      PORT_SetUCS4_UTF8ConversionFunction(nullptr);
      PORT_SetUCS2_UTF8ConversionFunction(nullptr);
      PK11_SetPasswordFunc(nullptr);
      ks::admsslutil::SetPinCustomFile(nullptr);
    }
    if (key_db) SECKEY_CloseKeyDB(key_db);  // also clears the default
    if (cert_db) cmgCloseCertDB(cert_db);
    return -1;
  }
  started = {true, cert_db, key_db};
  InstallSecureLdapOpeners();
  return 0;
}

int ADMSSL_InitSimple() {
  const char* root = std::getenv("HALCYTE_ROOT");
  if (!root) return -1;
  const std::string confdir = std::string(root) + "/" + ks::adminutil::kAdminServerId + "/config";
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(confdir.c_str(), &err);
  if (!info) return -1;
  int rv = 0;
  if (admldapGetSecurity(info)) rv = ADMSSL_Init(info, confdir.c_str());
  destroyAdmldap(info);
  return rv;
}

int admldapBuildInfoSSL(AdmldapInfo* info, int* error) {
  constexpr int kUnreachable = 4;  // the directory cannot be reached or refused the bind
  constexpr int kTimeoutSeconds = 30;
  if (error) *error = 0;
  auto fail = [&]() {
    if (error) *error = kUnreachable;
    return 0;
  };
  auto endpoint = ks::adminutil::ConfigDirectoryEndpoint(info);
  if (!endpoint) return fail();
  LDAP* ld = nullptr;
  if (endpoint->secure) {
    auto open = ks::adminutil::GetSecureLdapOpener();
    if (!open) return fail();
    ld = open(endpoint->host.c_str(), endpoint->port);
  } else {
    ld = ldap_init(endpoint->host.c_str(), endpoint->port);
  }
  if (!ld) return fail();
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int connect_ms = kTimeoutSeconds * 1000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);

  char* dn = admldapGetSIEDN(info);
  char* pw = admldapGetSIEPWD(info);
  int rc = LDAP_OTHER;
  // No instance entry or no password would be an anonymous bind: refused.
  if (dn && *dn && pw && *pw) rc = ks::ldap::SimpleBindWithTimeout(ld, dn, pw, kTimeoutSeconds);
  if (pw) {
    explicit_bzero(pw, std::strlen(pw));
    std::free(pw);
  }
  std::free(dn);
  if (rc != LDAP_SUCCESS) {
    ldap_unbind(ld);
    return fail();
  }
  admldapSetLDAPHndl(info, ld);
  return 1;
}

namespace {

// UTF-8 to or from `unicode` through the converters; see LQ_nlsConvertUCS4UTF8.
PRBool ConvertUnicode(const char* unicode, PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                      unsigned char* outBuf, unsigned int maxOutBufLen, unsigned int* outBufLen) {
  if (!outBufLen) return PR_FALSE;
  *outBufLen = 0;
  // An empty text (an empty UniversalString, say) converts to an empty one.
  if (inBufLen == 0) return PR_TRUE;
  const char* from = toUnicode ? "UTF-8" : unicode;
  const char* to = toUnicode ? unicode : "UTF-8";
  unsigned written = 0;
  const std::int32_t status = NLS_ConvertBuffer(from, to, inBuf, inBufLen, outBuf, maxOutBufLen, &written);
  if (status != NLS_SUCCESS) return PR_FALSE;
  *outBufLen = written;
  return PR_TRUE;
}

}  // namespace

PRBool LQ_nlsConvertUCS4UTF8(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                             unsigned int maxOutBufLen, unsigned int* outBufLen) {
  return ConvertUnicode("ISO-10646-UCS-4", toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

PRBool LQ_nlsConvertUCS2UTF8(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                             unsigned int maxOutBufLen, unsigned int* outBufLen) {
  return ConvertUnicode("ISO-10646-UCS-2", toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

namespace ks::admsslutil {

std::span<const PolicyRow> PolicyTable() { return kPolicyTable; }

void UsePolicyTable(std::span<const PolicyRow> rows) {
  policy_rows = rows.empty() ? std::span<const PolicyRow>(kPolicyTable) : rows;
}

int InstallPolicy(std::span<const PolicyRow> rows, int (*set)(long which, int policy)) {
  for (const PolicyRow& row : rows) {
    if (set(row.cipher, row.policy) != 0) return -1;
  }
  return 0;
}

void ShutdownSsl() {
  if (!started.done) return;
  ks::ssldap::ReleaseDatabaseHolders();
  SECMOD_Shutdown();
  PORT_SetUCS4_UTF8ConversionFunction(nullptr);
  PORT_SetUCS2_UTF8ConversionFunction(nullptr);
  PK11_SetPasswordFunc(nullptr);
  SetPinCustomFile(nullptr);
  ResetRememberedToken();  // a later start-up's first request reads the PIN file again
  if (started.key_db) SECKEY_CloseKeyDB(started.key_db);
  if (started.cert_db) cmgCloseCertDB(started.cert_db);
  if (ks::adminutil::GetSecureLdapOpener() == ks::ssldap::OpenSecureLdap) {
    ks::adminutil::SetSecureLdapOpener(nullptr);
  }
  started = {};
}

}  // namespace ks::admsslutil
