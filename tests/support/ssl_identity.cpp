/*
 * Builds test certificates with a script, and opens certificate, key and module databases that can
 * trust a CA, import a certificate with its key and look the pair up by nickname. Open has to come
 * first: it makes its databases the process defaults, resets the built-in token over them, starts
 * the module list and logs in. The import and lookup methods then work through that token. The
 * defaults, the password callback and the stored password are shared by the whole process, so one
 * set of databases is meant to be open at a time. Closing undoes the steps in roughly the opposite
 * order.
 */
#include "tests/support/ssl_identity.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"

namespace ks::testing {
namespace {

// The key database password the built-in token's logins are answered
// with while an SslDatabases is open. Wiped when it is replaced.
std::mutex password_mutex;
std::string token_password;

// The old bytes are wiped before the assignment, which might otherwise free them or leave a tail
// of them behind a shorter password. Passing an empty string therefore just erases the password.
void SetTokenPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(password_mutex);
  if (!token_password.empty()) explicit_bzero(token_password.data(), token_password.size());
  token_password = password;
}

// Answers once per login: a retry means the password was wrong, and
// asking again would loop.
char* GiveTokenPassword(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  std::lock_guard<std::mutex> lock(password_mutex);
  // The copy comes from PORT_Alloc because the library frees the returned string itself, and the
  // extra byte holds the terminator.
  char* copy = static_cast<char*>(PORT_Alloc(token_password.size() + 1));
  if (copy != nullptr) std::memcpy(copy, token_password.c_str(), token_password.size() + 1);
  return copy;
}

// Reads the library's current error code, so call it directly after the failing call, before
// another library call can replace the code.
std::string ErrorText(const std::string& what) { return what + " (error " + std::to_string(PORT_GetError()) + ")"; }

// The item only borrows the vector's storage: the vector must outlive it and must not be resized
// meanwhile.
SECItem ItemOf(std::vector<uint8_t>& bytes) {
  return SECItem{0, bytes.data(), static_cast<unsigned int>(bytes.size())};
}

// The first block of the label in a PEM file.
bool FirstPemBlock(const std::string& path, const std::string& label, std::vector<uint8_t>* der,
                   std::string* error) {
  auto blocks = ReadPemBlocks(path, label);
  if (blocks.empty()) {
    *error = path + ": no \"" + label + "\" block";
    return false;
  }
  *der = std::move(blocks.front());
  // The blocks not handed out may be private keys too, so they are wiped before their memory is
  // freed. Block 0 has been moved into *der, which the caller now owns.
  for (size_t i = 1; i < blocks.size(); ++i) explicit_bzero(blocks[i].data(), blocks[i].size());
  return true;
}

// Releases one certificate reference at the end of the scope, on early returns as well. Keep it a
// local that is not copied, since a copy would release the same reference twice.
struct CertRef {
  CERTCertificate* cert;
  ~CertRef() {
    if (cert != nullptr) CERT_DestroyCertificate(cert);
  }
};

// The same for a slot reference.
struct SlotRef {
  PK11SlotInfo* slot;
  ~SlotRef() {
    if (slot != nullptr) PK11_FreeSlot(slot);
  }
};

// The token of the key database: a password set when it has none, then
// logged in with it.
bool LogInKeyToken(const std::string& password, std::string* error) {
  SlotRef key_slot{PK11_GetInternalKeySlot()};
  if (key_slot.slot == nullptr) {
    *error = ErrorText("no built-in key token");
    return false;
  }
  // The token's login outlives an earlier set of databases of this process.
  PK11_Logout(key_slot.slot);
  if (PK11_NeedPWInit()) {
    // A fresh database; or one whose password is empty already, which
    // takes the empty password at login.
    if (PK11_InitPin(key_slot.slot, "", "") == SEC_SUCCESS && !password.empty() &&
        PK11_ChangePW(key_slot.slot, "", password.c_str()) != SEC_SUCCESS) {
      *error = ErrorText("cannot set the key database password");
      return false;
    }
  }
  // This login also covers a database that already had a password. The result -2 means the token
  // refused the password, while other failures are reported with the library's error code.
  const SECStatus rv = PK11_CheckUserPassword(key_slot.slot, password.c_str());
  if (rv != SEC_SUCCESS) {
    *error = rv == static_cast<SECStatus>(-2) ? "the key database has another password"
                                              : ErrorText("cannot log in to the key database");
    return false;
  }
  return true;
}

// True when the certificate's RSA key has this modulus (leading zero
// bytes aside).
bool SameRsaModulus(CERTCertificate* cert, const SECItem& modulus) {
  // For an RSA certificate the index is the public modulus itself, returned as an item the caller
  // must free.
  SECItem* index = PK11_GetPubIndexKeyID(cert);
  if (index == nullptr) return false;
  // A DER integer gets a leading zero byte when its top bit is set, so 00 c1 05 and c1 05 must
  // compare equal.
  auto trim = [](const SECItem& item) {
    std::string_view bytes(reinterpret_cast<const char*>(item.data), item.len);
    while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
    return bytes;
  };
  const bool same = trim(*index) == trim(modulus);
  // The trimmed views point into index, so it can be freed only after the comparison.
  SECITEM_FreeItem(index, PR_TRUE);
  return same;
}

// Removes the shared PKI at normal process exit.
struct SharedPki {
  // Set only for a directory made by this process. It stays empty when the fixture's directory is
  // used, so that one is not removed at exit.
  std::string dir;
  std::string error;
  ~SharedPki() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

}  // namespace

// Runs the script on dir with its error output merged into the captured text, which becomes the
// message when the exit status is not zero. A null error is allowed.
bool MakeTestPki(const std::string& dir, std::string* error) {
  int status = -1;
  const std::string script = std::string(KS_SOURCE_DIR) + "/tests/ssl/make_pki.sh";
  const std::string out = RunCommand(ShellQuote(script) + " " + ShellQuote(dir) + " 2>&1", &status);
  if (status != 0) {
    if (error != nullptr) *error = "make_pki.sh failed: " + out;
    return false;
  }
  return true;
}

// The choice of directory is made once per process, under call_once, and later calls get the same
// result. A failure is kept as well: each call then returns an empty string and copies the stored
// reason into *error if given.
const std::string& SharedTestPki(std::string* error) {
  static SharedPki pki;
  static std::once_flag once;
  static std::string fixture;
  std::call_once(once, [] {
    // The ssl_pki fixture's directory, when it holds what the current
    // script makes.
    const char* env = std::getenv("KS_TESTENV");
    const std::string dir = std::string(env != nullptr ? env : KS_BINARY_DIR "/testenv") + "/pki";
    int status = -1;
    const std::string stamp =
        RunCommand("cksum < " + ShellQuote(std::string(KS_SOURCE_DIR) + "/tests/ssl/make_pki.sh"), &status);
    std::ifstream done(dir + "/.done");
    std::string made;
    std::getline(done, made);
    // The marker file holds the checksum line of the script that made the directory. getline drops
    // the line end, so it is put back before comparing with the command's output. A missing marker
    // gives an empty line and leads to a new PKI.
    if (status == 0 && !made.empty() && made + "\n" == stamp) {
      fixture = dir;
      return;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array, and afterwards
    // it holds the directory's name.
    char pattern[] = "/tmp/ks-pki-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      pki.error = "cannot make a directory under /tmp";
      return;
    }
    if (!MakeTestPki(pattern, &pki.error)) {
      // pki.dir is not set yet, so the exit clean-up would not find a half-made directory; it is
      // removed here.
      std::error_code ec;
      std::filesystem::remove_all(pattern, ec);
      return;
    }
    pki.dir = pattern;
  });
  if (!fixture.empty()) return fixture;
  if (error != nullptr) *error = pki.error;
  return pki.dir;
}

// ---------------------------------------------------------------- identity

SslIdentity::~SslIdentity() {
  // Both members are null in an empty or moved-from identity, which then releases nothing.
  if (key_ != nullptr) SECKEY_DestroyPrivateKey(key_);
  if (cert_ != nullptr) CERT_DestroyCertificate(cert_);
}

SslIdentity::SslIdentity(SslIdentity&& other) noexcept
    : cert_(std::exchange(other.cert_, nullptr)), key_(std::exchange(other.key_, nullptr)) {}

// The current handles move into old, which releases them at the end of the block, after the new
// ones are in place. The self-assignment test keeps the object from emptying itself.
SslIdentity& SslIdentity::operator=(SslIdentity&& other) noexcept {
  if (this != &other) {
    SslIdentity old(std::move(*this));
    cert_ = std::exchange(other.cert_, nullptr);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

// ---------------------------------------------------------------- databases

SslDatabasePaths SslDatabasePaths::In(const std::string& dir, const std::string& prefix) {
  // In("/d", "a") gives /d/a-cert7.db and /d/a-key3.db, and an empty prefix gives /d/cert7.db and
  // /d/key3.db. The module database takes no prefix, so sets in one directory share it.
  const std::string lead = dir + "/" + (prefix.empty() ? "" : prefix + "-");
  return {lead + "cert7.db", lead + "key3.db", dir + "/secmod.db"};
}

// Each finished step is recorded in a member of dbs, so an early return lets the destructor undo
// just the steps that were taken. The result is null on failure, and error must not be null.
std::unique_ptr<SslDatabases> SslDatabases::Open(const SslDatabasePaths& paths, const std::string& password,
                                                 std::string* error) {
  std::unique_ptr<SslDatabases> dbs(new SslDatabases);
  // The open call takes a writable char pointer, hence the copy of the path.
  std::string cert_path = paths.cert_db;
  if (CERT_OpenCertDBFilename(&dbs->cert_db_, cert_path.data(), PR_FALSE) != SEC_SUCCESS) {
    *error = ErrorText("cannot open the certificate database " + paths.cert_db);
    return nullptr;
  }
  dbs->cert_db_open_ = true;
  CERT_SetDefaultCertDB(&dbs->cert_db_);
  dbs->key_db_ = SECKEY_OpenKeyDBFilename(paths.key_db.c_str(), PR_FALSE);
  if (dbs->key_db_ == nullptr) {
    *error = ErrorText("cannot open the key database " + paths.key_db);
    return nullptr;
  }
  SECKEY_SetDefaultKeyDB(dbs->key_db_);
  // The built-in token sets its slots up once per process, from the default
  // key database of that moment: set them up again over this one, so that
  // nothing of an earlier set of databases (logins, objects) is left.
  CK_FUNCTION_LIST_PTR token = nullptr;
  CK_RV crv = KSC_GetFunctionList(&token);
  if (crv == CKR_OK) {
    crv = token->C_Initialize(nullptr);
    // An earlier Open in this process may have initialised the token already. That counts as
    // success, since the slots are reset next anyway.
    if (crv == CKR_CRYPTOKI_ALREADY_INITIALIZED) crv = CKR_OK;
  }
  if (crv == CKR_OK) crv = ks::pkcs11::ResetSlotsForTesting();
  if (crv != CKR_OK) {
    *error = "cannot start the built-in token (" + std::to_string(crv) + ")";
    return nullptr;
  }
  dbs->token_started_ = true;
  // The password and its callback are in place before the module list starts, so a login the
  // library asks for from here on can be answered.
  SetTokenPassword(password);
  PK11_SetPasswordFunc(GiveTokenPassword);
  if (SECMOD_init(paths.secmod_db.c_str()) != SEC_SUCCESS) {
    *error = ErrorText("cannot start the module list on " + paths.secmod_db);
    return nullptr;
  }
  dbs->modules_started_ = true;
  if (!LogInKeyToken(password, error)) return nullptr;
  return dbs;
}

// Also runs on a partly opened object, where the flags and the null check skip steps that never
// happened. Logging out needs the module list, so it comes before the shutdown.
SslDatabases::~SslDatabases() {
  if (modules_started_) {
    PK11_LogoutAll();
    SECMOD_Shutdown();
  }
  // The client sessions kept for later connections (their peers'
  // certificates) and the token's objects hold certificates of these
  // databases: drop them while the databases are still open.
  SSL_ClearSessionCache();
  if (token_started_) ks::pkcs11::ResetSlotsForTesting();
  PK11_SetPasswordFunc(nullptr);
  // Setting an empty password wipes the stored one.
  SetTokenPassword("");
  if (key_db_ != nullptr) {
    SECKEY_SetDefaultKeyDB(nullptr);
    SECKEY_CloseKeyDB(key_db_);
  }
  if (cert_db_open_) {
    // The default is cleared before the close so that the library is not left pointing at a closed
    // database. The key database above is treated the same way.
    CERT_SetDefaultCertDB(nullptr);
    CERT_CloseCertDB(&cert_db_);
  }
}

// Stores the first certificate of the PEM file in the permanent database with CA trust, or updates
// the trust of one already there, so repeating the call is fine.
bool SslDatabases::TrustCa(const std::string& pem_path, const std::string& nickname, std::string* error) {
  std::vector<uint8_t> der;
  if (!FirstPemBlock(pem_path, "CERTIFICATE", &der, error)) return false;
  SECItem item = ItemOf(der);
  // The last argument makes the library copy the DER bytes, so the certificate does not depend on
  // the local vector.
  CertRef ca{CERT_NewTempCertificate(&cert_db_, &item, nullptr, PR_FALSE, PR_TRUE)};
  if (ca.cert == nullptr) {
    *error = ErrorText(pem_path + ": not a certificate we can read");
    return false;
  }
  // The three fields are trust for SSL, e-mail and object signing. Only SSL is granted, for
  // issuers of server certificates and of client certificates.
  CERTCertTrust trust{TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA, 0, 0};
  std::string name = nickname;
  if (name.empty()) {
    char* common_name = CERT_GetCommonName(&ca.cert->subject);
    // Without a nickname the subject's common name is used, and failing that the file name:
    // /d/ca.pem gives ca.pem. For a path without a slash, find_last_of returns npos, npos + 1
    // wraps to 0 and the whole path is taken.
    name = common_name != nullptr ? common_name : pem_path.substr(pem_path.find_last_of('/') + 1);
    PORT_Free(common_name);
  }
  // A certificate already in the permanent database only has its trust changed; the name chosen
  // above is not applied to it.
  const SECStatus rv = ca.cert->isperm ? CERT_ChangeCertTrust(&cert_db_, ca.cert, &trust)
                                       : CERT_AddTempCertToPerm(ca.cert, name.data(), &trust);
  if (rv != SEC_SUCCESS) {
    *error = ErrorText("cannot store " + pem_path + " as a trusted CA");
    return false;
  }
  return true;
}

// Stores the key first and then the certificate beside it in the key token, after checking that an
// RSA key belongs to the certificate. The key file must hold an unencrypted PKCS #8 block,
// labelled PRIVATE KEY.
bool SslDatabases::ImportIdentity(const std::string& nickname, const std::string& cert_pem,
                                  const std::string& key_pem, std::string* error) {
  std::vector<uint8_t> cert_der, key_der;
  if (!FirstPemBlock(cert_pem, "CERTIFICATE", &cert_der, error)) return false;
  if (!FirstPemBlock(key_pem, "PRIVATE KEY", &key_der, error)) return false;
  // Declared after key_der, so it is destroyed first and wipes the key bytes while the vector
  // still owns them, on each return from here on.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
  } wipe{key_der};

  SECItem cert_item = ItemOf(cert_der);
  CertRef cert{CERT_NewTempCertificate(&cert_db_, &cert_item, nullptr, PR_FALSE, PR_TRUE)};
  if (cert.cert == nullptr) {
    *error = ErrorText(cert_pem + ": not a certificate we can read");
    return false;
  }
  SECItem key_item = ItemOf(key_der);
  SECKEYLowPrivateKey* low = seckey_DecodePrivateKeyInfo(&key_item);
  if (low == nullptr) {
    *error = ErrorText(key_pem + ": not a PKCS #8 private key");
    return false;
  }
  // Only RSA keys are compared with the certificate; other key types are accepted without a
  // comparison. The modulus belongs to low, so the result is worked out before low is destroyed.
  const bool matches = low->keyType != rsaKey || SameRsaModulus(cert.cert, low->u.rsa.modulus);
  SECKEY_LowDestroyPrivateKey(low);
  if (!matches) {
    *error = cert_pem + ": the key of " + key_pem + " is not its key";
    return false;
  }

  SlotRef slot{PK11_GetInternalKeySlot()};
  if (slot.slot == nullptr) {
    *error = ErrorText("no built-in key token");
    return false;
  }
  // A second run over the same databases finds the key stored already.
  PK11SlotInfo* holder = PK11_KeyForCertExists(cert.cert, nullptr, nullptr);
  // The slot returned is a reference of its own, needed only as a yes or no, so it is released at
  // once.
  if (holder != nullptr) {
    PK11_FreeSlot(holder);
  } else {
    PLArenaPool* arena = PORT_NewArena(2048);
    if (arena == nullptr) {
      *error = "out of memory";
      return false;
    }
    // The decoded key information lives in the arena, and PR_TRUE below zeroes that memory as it
    // is freed.
    SECKEYPrivateKeyInfo pki{};
    bool ok = SEC_ASN1DecodeItem(arena, &pki, SECKEY_PrivateKeyInfoTemplate, &key_item) == SEC_SUCCESS;
    if (ok) {
      std::string label = nickname;
      SECItem label_item{0, reinterpret_cast<unsigned char*>(label.data()), static_cast<unsigned int>(label.size())};
      ok = PK11_ImportPrivateKeyInfo(slot.slot, &pki, &label_item, nullptr) == SEC_SUCCESS;
    }
    PORT_FreeArena(arena, PR_TRUE);
    if (!ok) {
      *error = ErrorText("cannot store the key of " + key_pem);
      return false;
    }
  }
  // Reached whether the key was just imported or already present, so the certificate is stored
  // under the nickname in both cases. Find relies on that name.
  if (PK11_ImportCertForKeyToSlot(slot.slot, cert.cert, nickname.c_str(), PR_TRUE, nullptr) != SEC_SUCCESS) {
    *error = ErrorText("cannot store " + cert_pem + " beside its key");
    return false;
  }
  return true;
}

// Looks up the certificate by nickname and then its private key through the certificate. On
// success the returned identity owns both references and releases them itself. When either is
// missing the result is an empty identity with the reason in *error.
SslIdentity SslDatabases::Find(const std::string& nickname, std::string* error) const {
  CERTCertificate* cert = PK11_FindCertFromNickname(nickname.c_str(), nullptr);
  if (cert == nullptr) {
    *error = "no certificate \"" + nickname + "\"";
    return {};
  }
  SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, nullptr);
  if (key == nullptr) {
    *error = ErrorText("no private key for \"" + nickname + "\"");
    // No identity has taken over the certificate yet, so its reference is released by hand.
    CERT_DestroyCertificate(cert);
    return {};
  }
  return SslIdentity(cert, key);
}

}  // namespace ks::testing
