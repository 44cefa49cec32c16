/*
 * Brings up SSL for a server process and keeps its security setting stored in both the directory
 * and adm.conf. servssl_init reads the encryption attributes, opens the certificate and key
 * databases, installs the PIN callback, applies the cipher strings, and then gives each active
 * family to ConfigureFamily before setting up the session cache. That order matters, because the
 * family step looks up certificates and keys through the databases and callback prepared earlier.
 * The opened handles stay in two globals until ShutdownServerSsl releases them. Fatal problems
 * leave through servssl_error, which does not return, so later code relies on earlier checks
 * having passed.
 */
#include "lib/libadmsslutil/servssl.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/libadmsslutil/error_texts.h"
#include "lib/libadmsslutil/password.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "ldap/libraries/libssldap/ldapssl.h"
#include "platform/adminutil/admconf.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/verify.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/util/memory.h"

namespace ks::admsslutil {

namespace {

// This table is also the full set that _conf_setallciphers touches, so a cipher without a row here
// is never switched by this code. Names are compared exactly, including case.
constexpr CipherName kCipherNames[] = {
    {"rc4", SSL_EN_RC4_128_WITH_MD5},
    {"rc4export", SSL_EN_RC4_128_EXPORT40_WITH_MD5},
    {"rc2", SSL_EN_RC2_128_CBC_WITH_MD5},
    {"rc2export", SSL_EN_RC2_128_CBC_EXPORT40_WITH_MD5},
    {"idea", SSL_EN_IDEA_128_CBC_WITH_MD5},
    {"des", SSL_EN_DES_64_CBC_WITH_MD5},
    {"desede3", SSL_EN_DES_192_EDE3_CBC_WITH_MD5},
    {"rsa_rc4_128_md5", SSL_RSA_WITH_RC4_128_MD5},
    {"rsa_3des_sha", SSL_RSA_WITH_3DES_EDE_CBC_SHA},
    {"rsa_des_sha", SSL_RSA_WITH_DES_CBC_SHA},
    {"rsa_rc4_40_md5", SSL_RSA_EXPORT_WITH_RC4_40_MD5},
    {"rsa_rc2_40_md5", SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5},
    {"rsa_null_md5", SSL_RSA_WITH_NULL_MD5},
    {"fortezza", SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA},
    {"fortezza_rc4_128_sha", SSL_FORTEZZA_KEA_WITH_RC4_128_SHA},
    {"fortezza_null", SSL_FORTEZZA_KEA_WITH_NULL_SHA},
    {"rsa_fips_des_sha", SSL_RSA_FIPS_WITH_DES_CBC_SHA},
    {"rsa_fips_3des_sha", SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA},
};

constexpr char kConfigPart[] = "vevad-izav/config";

// The databases the start-up opened, for ShutdownServerSsl.
CERTCertDBHandle* g_cert_db = nullptr;
KeyDbHandle* g_key_db = nullptr;

// The caller keeps ownership of args and must call va_end itself.
void VPrint(const char* fmt, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, args);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

// An attribute of the set, or nothing; *error gets the attribute error.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// *error is written only when the lookup fails. Several calls can therefore share one variable,
// which then holds the code of the last failed lookup, and a later success does not clear it.
Text Attr(psetHandle pset, const std::string& name, int* error) {
  int err = 0;
  Text value(psetGetAttrSingleValue(pset, name.c_str(), &err));
  if (!value && error) *error = err;
  return value;
}

// A database path beside the configuration directory: its part from
// "vevad-izav/config" on replaced by the file, relative to the server root.
// Empty when the directory is not a server's configuration directory.
std::string DatabasePath(const char* configdir, const char* file) {
  // With "/srv/vevad-izav/config" and "alias/c.db", the match is at 5, so "/srv/" is kept and the
  // result is "/srv/alias/c.db". The last match is used, so a root that itself contains the same
  // part still works.
  std::string dir = configdir;
  std::size_t at = dir.rfind(kConfigPart);
  if (at == std::string::npos) return {};
  return dir.substr(0, at) + file;
}

// Text that does not start with a number gives 0, and anything after the digits is ignored; no
// error is reported.
unsigned long Decimal(const char* text) { return std::strtoul(text, nullptr, 10); }

// These deleters let ConfigureFamily give back its slot, certificate and key references on a
// normal return. A fatal error ends the process through std::exit, which does not unwind them.
struct SlotDeleter {
  void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct KeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};

// Configures one cipher family (a child of "configuration.Encryption").
void ConfigureFamily(psetHandle pset, PRFileDesc* sock, const std::string& family) {
  Text activation = Attr(pset, family + ".ksSslActivation", nullptr);
  // A missing activation attribute counts as off, while any value other than exactly "off" makes
  // the family active.
  if (!activation || std::strcmp(activation.get(), "off") == 0) return;
  Text token = Attr(pset, family + ".ksSslToken", nullptr);
  Text personality = Attr(pset, family + ".ksSslPersonalityssl", nullptr);
  if (!token || !personality) servssl_error("Security Initialization: Failed to get cipher family information");

  std::string nickname;
  std::unique_ptr<PK11SlotInfo, SlotDeleter> slot;
  // A substring test, so "internal (software)" selects the internal key slot and the personality
  // alone is the nickname. For another token, such as "card" with "Server-Cert", the lookup name
  // becomes "card:Server-Cert".
  if (std::strstr(token.get(), "internal")) {
    nickname = personality.get();
    slot.reset(PK11_GetInternalKeySlot());
  } else {
    nickname = std::string(token.get()) + ":" + personality.get();
    slot.reset(PK11_FindSlotByName(token.get()));
  }
  // A token that is not found is not fatal here; the certificate lookup below decides whether the
  // family can be used.
  if (slot) {
    if (PK11_IsFIPS()) (void)PK11_Authenticate(slot.get(), PR_FALSE, nullptr);
    (void)PK11_SetSlotPWValues(slot.get(), 0, 0);
  }

  std::unique_ptr<CERTCertificate, CertDeleter> cert(PK11_FindCertFromNickname(nickname.c_str(), nullptr));
  if (!cert) servssl_error("Security Initialization: Can't find certificate (%s)", personality.get());
  // A certificate that fails verification only causes a warning, and start-up goes on with it. A
  // missing certificate or key is fatal.
  if (CERT_VerifyCertNow(CERT_GetDefaultCertDB(), cert.get(), PR_FALSE, CERT_USAGE_SSL_SERVER, nullptr) != SEC_SUCCESS) {
    const char* why = SSL_Strerror(PORT_GetError());
    servssl_warn("Security Initialization Warning: For certificate (%s) - %s", personality.get(), why ? why : "");
  }
  // A wrong or unavailable PIN shows up here as a failed key lookup, not as an error of its own.
  std::unique_ptr<SECKEYPrivateKey, KeyDeleter> key(PK11_FindKeyByAnyCert(cert.get(), nullptr));
  if (!key) servssl_error("Security Initialization: Unable to retrieve private key (%d)", PORT_GetError());
  // Without a socket, the certificate and key have still been looked up, so their errors are
  // reported even when there is nothing to configure.
  if (sock) {
    SSLKEAType kea = PK11_FortezzaHasKEA(cert.get()) == PR_TRUE ? SSL_KEA_FORTEZZA : SSL_KEA_RSA;
    if (SSL_ConfigSecureServer(sock, cert.get(), key.get(), kea) != 0)
      servssl_error("Security Initialization: Server key/certificate is bad (%d)", PORT_GetError());
  }
}

}  // namespace

std::span<const CipherName> CipherNames() { return kCipherNames; }

void ShutdownServerSsl() {
  // What holds certificates of the databases closed below lets go first.
  ks::ssldap::ReleaseDatabaseHolders();
  SECMOD_Shutdown();
  PORT_SetUCS4_UTF8ConversionFunction(nullptr);
  PORT_SetUCS2_UTF8ConversionFunction(nullptr);
  PK11_SetPasswordFunc(nullptr);
  SetPinCustomFile(nullptr);
  ResetRememberedToken();  // a later start-up's first request reads the PIN file again
  // The null checks and resets let this run when nothing was opened, or a second time, without
  // closing a handle twice. The default key database is cleared first so that the library is not
  // left pointing at a closed one.
  if (g_key_db) {
    SECKEY_SetDefaultKeyDB(nullptr);
    SECKEY_CloseKeyDB(g_key_db);
    g_key_db = nullptr;
  }
  if (g_cert_db) {
    cmgCloseCertDB(g_cert_db);
    g_cert_db = nullptr;
  }
}

std::string SessionCacheDir(const char* configdir) { return std::string(configdir) + "/sslcache"; }

}  // namespace ks::admsslutil

using ks::admsslutil::CipherName;
using ks::admsslutil::kCipherNames;

void servssl_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ks::admsslutil::VPrint(fmt, args);
  va_end(args);
  std::exit(1);
}

void servssl_warn(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ks::admsslutil::VPrint(fmt, args);
  va_end(args);
}

void _conf_setallciphers(int on) {
  for (const CipherName& row : kCipherNames) {
    // Switching on skips this cipher, which encrypts nothing, while switching off includes it.
    // After the initial switch-off in _conf_setciphers, "+all" therefore leaves it off, and only
    // naming it as "+rsa_null_md5" enables it.
    if (on && row.cipher == SSL_RSA_WITH_NULL_MD5) continue;
    (void)SSL_EnableCipher(row.cipher, on ? PR_TRUE : PR_FALSE);
  }
}

// Items apply from left to right, so later ones override earlier ones: "+all,-rsa_rc4_40_md5"
// enables the set and then removes one cipher.
char* _conf_setciphers(const char* ciphers) {
  if (!ciphers) {
    _conf_setallciphers(1);
    return nullptr;
  }
  _conf_setallciphers(0);
  const char* p = ciphers;
  for (;;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // An empty string or a trailing comma fails here too, because the end of the text is neither
    // sign. Callers wanting the defaults must pass null.
    if (*p != '+' && *p != '-') return strdup("invalid ciphers: format is +cipher1,-cipher2...");
    const bool on = *p++ == '+';
    const char* end = std::strchr(p, ',');
    // The name runs up to the comma with nothing trimmed, so "+rc4 ,-des" looks for "rc4 " with
    // its space and reports an unknown cipher.
    const std::string name(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
    if (name == "all") {
      _conf_setallciphers(on ? 1 : 0);
    } else {
      const CipherName* found = nullptr;
      for (const CipherName& row : kCipherNames)
        if (name == row.name) found = &row;
      if (!found) {
        std::string text = "unknown cipher " + name;
        return strdup(text.c_str());
      }
      (void)SSL_EnableCipher(found->cipher, on ? PR_TRUE : PR_FALSE);
    }
    if (!end) return nullptr;
    p = end + 1;
  }
}

void servssl_init(psetHandle pset, PRFileDesc* sock, const char* configdir) {
  using ks::admsslutil::Attr;
  using ks::admsslutil::Text;
  PORT_SetUCS4_UTF8ConversionFunction(LQ_nlsConvertUCS4UTF8);
  PORT_SetUCS2_UTF8ConversionFunction(LQ_nlsConvertUCS2UTF8);
  if (!pset) servssl_error("Security Initialization: Failed to retrieve SSL cipher family information\n");

  int err = 0;
  Text keyfile = Attr(pset, "configuration.encryption.ksKeyfile", &err);
  Text certfile = Attr(pset, "configuration.encryption.ksCertfile", &err);
  Text timeout2 = Attr(pset, "configuration.encryption.ksSslSessionTimeout", &err);
  Text timeout3 = Attr(pset, "configuration.encryption.ksSsl3SessionTimeout", &err);
  if (!keyfile || !certfile || !timeout2 || !timeout3)
    servssl_error("Security Initialization: Failed to retrieve SSL cipher family information (error code = %d)\n", err);
  const unsigned long ssl2Timeout = ks::admsslutil::Decimal(timeout2.get());
  const unsigned long ssl3Timeout = ks::admsslutil::Decimal(timeout3.get());

  // The databases sit under the server root, named relative to it.
  const std::string certPath = configdir ? ks::admsslutil::DatabasePath(configdir, certfile.get()) : std::string();
  CERTCertDBHandle* certdb = nullptr;
  // A null configdir or one outside a server root gives an empty path and ends the process here,
  // before any open is tried. The uses of configdir below therefore need no null check.
  if (certPath.empty() || cmgOpenCertDB(certPath.c_str(), &certdb) != 0)
    servssl_error("Security Initialization: Open of server certificate file failed (%d).", PORT_GetError());
  const std::string keyPath = ks::admsslutil::DatabasePath(configdir, keyfile.get());
  KeyDbHandle* keydb = SECKEY_OpenKeyDBFilename(keyPath.c_str(), PR_FALSE);
  if (!keydb) servssl_error("Security Initialization: Unable to read key file (%d)", PORT_GetError());
  SECKEY_SetDefaultKeyDB(keydb);
  ks::admsslutil::g_cert_db = certdb;
  ks::admsslutil::g_key_db = keydb;

  const std::string dir = configdir;
  // The PIN file name and callback must be in place before the family loop, whose key lookups may
  // ask for the PIN.
  ks::admsslutil::SetPinCustomFile((dir + "/custom.conf").c_str());
  PK11_SetPasswordFunc(getPassword_cb);
  (void)LQ_sslSecmodInit((dir + "/secmod.db").c_str());
  if (SSLPLCY_Install() != 0) servssl_error("Security Initialization: Unable to set SSL export policy");

  // Ciphers: the SSL 2.0 string, then the SSL 3.0 one; "blank" means none.
  Text ciphers2 = Attr(pset, "configuration.encryption.ksSsl2Ciphers", nullptr);
  Text ciphers3 = Attr(pset, "configuration.encryption.ksSsl3Ciphers", nullptr);
  std::string ciphers;
  for (const Text* part : {&ciphers2, &ciphers3}) {
    // A missing attribute is treated like "blank". "+rc4" and "+rsa_3des_sha" join as
    // "+rc4,+rsa_3des_sha", while "blank" and "+rc4" give just "+rc4" with no stray comma.
    if (!*part || std::strcmp(part->get(), "blank") == 0) continue;
    if (!ciphers.empty()) ciphers += ",";
    ciphers += part->get();
  }
  // When both strings are blank, null is passed to select the default set, since an empty string
  // would be rejected as badly formed.
  char* cipherError = _conf_setciphers(ciphers.empty() ? nullptr : ciphers.c_str());
  // A bad string does not stop start-up. Everything was switched off before parsing, so only the
  // items ahead of the fault are enabled; "rsa_rc4_40_md5" without a sign leaves every named
  // cipher off.
  if (cipherError) {
    std::free(cipherError);
    servssl_warn("Security Initialization Warning: Failed to set SSL cipher preference information!");
  }

  // One certificate and key per active cipher family.
  char** families = psetGetChildren(pset, "configuration.Encryption", &err);
  // The list ends with a null pointer. Each name and the array itself are separate allocations
  // that must be freed here.
  if (families) {
    for (char** f = families; *f; ++f) {
      const std::string family = *f;
      ks::admsslutil::ConfigureFamily(pset, sock, family);
    }
    for (char** f = families; *f; ++f) std::free(*f);
    std::free(families);
  }

  // The server session cache, in a directory of its own.
  const std::string cacheDir = ks::admsslutil::SessionCacheDir(configdir);
  // Cleared first so that a disk-full value left by an earlier call cannot be mistaken for the
  // cause of this failure.
  errno = 0;
  if (SSL_ConfigServerSessionIDCache(0, static_cast<PRUint32>(ssl2Timeout), static_cast<PRUint32>(ssl3Timeout),
                                     cacheDir.c_str()) != 0) {
    // The engine leaves the system's reason in errno: 28 is a full disk.
    const int sysError = errno;
    const int code = PORT_GetError();
    if (sysError == ENOSPC)
      servssl_error(
          "Security Initialization: Config of server nonce cache failed, out of disk space! Make more room in %s and "
          "try again.",
          cacheDir.c_str());
    servssl_error("Security Initialization: Config of server nonce cache failed (%d)", code);
  }
}

void set_security(psetHandle pset, const char* sroot, const char* security, const char* certfile,
                  const char* keyfile) {
  const bool haveSecurity = security && *security;
  if (pset && haveSecurity) {
    // A result of 1 selects adding the attribute; any other result selects replacing its value.
    // The directory is changed before adm.conf is read, so a refused change ends the process with
    // the file untouched.
    if (psetCheckAttribute(pset, "configuration.ksServerSecurity") == 1) {
      if (psetAddSingleValueAttribute(pset, "configuration.ksServerSecurity", security) != 0)
        servssl_error("PSET attribute creation failed!");
    } else if (psetSetSingleValueAttr(pset, "configuration.ksServerSecurity", security) != 0) {
      servssl_error("PSET attribute modification failed!");
    }
  }
  const std::string root = sroot ? sroot : "";
  const std::string path = ks::adminutil::ServerConfigDir(root) + "/adm.conf";
  ks::adminutil::AdmConf conf;
  if (!conf.ReadFile(path, nullptr)) servssl_error("Can not open adm.conf for reading");
  // Set stands to the left of && so that it runs even after an earlier failure. One failed Set is
  // enough to prevent the write below, so a partly updated configuration is not saved.
  bool ok = true;
  if (haveSecurity) ok = conf.Set("security", security) && ok;
  if (certfile && *certfile) ok = conf.Set("certDBFile", root + "/" + certfile) && ok;
  if (keyfile && *keyfile) ok = conf.Set("keyDBFile", root + "/" + keyfile) && ok;
  if (!ok || !conf.WriteFile(path, nullptr)) servssl_error("Can not open adm.conf for writing");
}
