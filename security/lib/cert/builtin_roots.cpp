// The built-in root list: seeding new databases, bringing older ones up to
// the current content version, and the refused certificate.
#include "security/lib/cert/builtin_roots.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/runtime/file.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/printable.h"

namespace {

#include "security/lib/cert/builtin_roots_data.inc"

constexpr unsigned kC = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_BUILTIN_CA;  // 56, "C"
constexpr unsigned kCG = kC | TRUST_STEP_UP_CA;                                // 568, "CG"
constexpr unsigned kG = TRUST_STEP_UP_CA;                                      // 512

// The list in table order. An entry with null text names a root whose
// public certificate we do not hold: it is kept for its place in the list
// but installs, deletes and re-trusts nothing.
constexpr BuiltinRootEntry kRoots[] = {
    // not available: CertiSign BR
    {nullptr, "CertiSign BR", {kC, kC, 0}, 1, ROOT_OP_ADD, {}},
    // not available: GTE CyberTrust Secure Server CA
    {nullptr, "GTE CyberTrust Secure Server CA", {kC, 0, 0}, 1, ROOT_OP_ADD, {}},
    // not available: GTIS/PWGSC, Canada Gov. Secure CA (both entries)
    {nullptr, "GTIS/PWGSC, Canada Gov. Secure CA", {kC, kC, kC}, 2, ROOT_OP_ADD, {}},
    {nullptr, "GTIS/PWGSC, Canada Gov. Secure CA", {kC, kC, kC}, 3, ROOT_OP_ADD_TRUST, {0, 0, kC}},
    // not available: GTIS/PWGSC, Canada Gov. Web CA
    {nullptr, "GTIS/PWGSC, Canada Gov. Web CA", {kC, kC, 0}, 1, ROOT_OP_ADD, {}},
    // not available: Uptime Group Plc. Class 1-4 CA (all six entries)
    {nullptr, "Uptime Group Plc. Class 1 CA", {kC, kC, 0}, 1, ROOT_OP_ADD, {}},
    {nullptr, "Uptime Group Plc. Class 1 CA", {kC, kC, 0}, 2, ROOT_OP_ADD_TRUST, {kC, 0, 0}},
    {nullptr, "Uptime Group Plc. Class 2 CA", {kC, kC, 0}, 1, ROOT_OP_ADD, {}},
    {nullptr, "Uptime Group Plc. Class 3 CA", {kC, kC, 0}, 1, ROOT_OP_ADD, {}},
    {nullptr, "Uptime Group Plc. Class 4 CA", {0, kC, 0}, 1, ROOT_OP_ADD, {}},
    {nullptr, "Uptime Group Plc. Class 4 CA", {0, kC, 0}, 2, ROOT_OP_REMOVE_TRUST, {kC, 0, 0}},
    {kRootRsaSecureServer, "Verisign/RSA Secure Server CA", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    // not available: MCI Mall CA
    {nullptr, "MCI Mall CA", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    {kRootRsaCommercial, "Verisign/RSA Commercial CA", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    {kRootClass1Primary, "VeriSign Class 1 Primary CA", {0, kC, 0}, 5, ROOT_OP_ADD, {}},
    {kRootClass2Primary, "VeriSign Class 2 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD, {}},
    {kRootClass2Primary, "VeriSign Class 2 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD_TRUST, {kG, 0, kC}},
    {kRootClass3Primary, "VeriSign Class 3 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD, {}},
    {kRootClass3Primary, "VeriSign Class 3 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD_TRUST, {kG, 0, kC}},
    {kRootClass4Primary, "VeriSign Class 4 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD, {}},
    {kRootClass4Primary, "VeriSign Class 4 Primary CA", {kCG, kC, kC}, 5, ROOT_OP_ADD_TRUST, {kG, 0, kC}},
    // not available: AT&T Certificate Services, AT&T Directory Services
    {nullptr, "AT&T Certificate Services", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    {nullptr, "AT&T Directory Services", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    // not available: BBN Certificate Services CA Root 1
    {nullptr, "BBN Certificate Services CA Root 1", {kC, kC, 0}, 5, ROOT_OP_ADD, {}},
    // not available: GTE CyberTrust Root CA
    {nullptr, "GTE CyberTrust Root CA", {kC, kC, 0}, 0, ROOT_OP_INITIAL, {}},
    // not available: KEYWITNESS, Canada CA
    {nullptr, "KEYWITNESS, Canada CA", {kC, kC, 0}, 5, ROOT_OP_ADD, {}},
    // not available: Canada Post Corporation CA
    {nullptr, "Canada Post Corporation CA", {kC, kC, 0}, 5, ROOT_OP_ADD, {}},
    // not available: Thawte Personal Basic, Premium and Freemail CA
    {nullptr, "Thawte Personal Basic CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    {nullptr, "Thawte Personal Premium CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    {nullptr, "Thawte Personal Freemail CA", {kC, kC, 0}, 4, ROOT_OP_ADD, {}},
    {kRootThawteServer, "Thawte Server CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    {kRootThawtePremiumServer, "Thawte Premium Server CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    // not available: Integrion CA, IBM World Registry CA
    {nullptr, "Integrion CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    {nullptr, "IBM World Registry CA", {kC, kC, kC}, 4, ROOT_OP_ADD, {}},
    // not available: BelSign Class 1-3, Secure Server and Object Publishing CA
    {nullptr, "BelSign Class 1 CA", {0, kC, 0}, 7, ROOT_OP_ADD, {}},
    {nullptr, "BelSign Class 2 CA", {0, kC, 0}, 7, ROOT_OP_ADD, {}},
    {nullptr, "BelSign Class 3 CA", {0, kC, 0}, 7, ROOT_OP_ADD, {}},
    {nullptr, "BelSign Secure Server CA", {kC, 0, 0}, 7, ROOT_OP_ADD, {}},
    {nullptr, "BelSign Object Publishing CA", {0, 0, kC}, 7, ROOT_OP_ADD, {}},
};
static_assert(std::size(kRoots) == 39);

bool BadHandle(CERTCertDBHandle* handle) {
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || handle->tempCertDB == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return true;
  }
  return false;
}

// The decoded bytes of a certificate text (heap, freed with the object).
struct DerText {
  SECItem item{};
  ~DerText() { SECITEM_FreeItem(&item, PR_FALSE); }
};

struct CertRef {
  CERTCertificate* cert;
  ~CertRef() {
    if (cert != nullptr) CERT_DestroyCertificate(cert);
  }
};

void WriteContentVersion(CERTCertDBHandle* handle) { CERT_SetDBContentVersion(CERT_DB_CONTENT_VERSION, handle); }

// The permanent certificate's trust with the change bits added or removed.
void ChangeTrust(CERTCertDBHandle* handle, const BuiltinRootEntry& entry) {
  CertRef ref{CertFromEntry(handle, entry.certText)};
  CERTCertificate* cert = ref.cert;
  if (cert == nullptr || !cert->isperm || cert->trust == nullptr) return;
  // Read and rewrite under the handle's monitor, which every trust change
  // holds, so that no other change falls between the two.
  CERT_LockDB(handle);
  CERTCertTrust trust = *cert->trust;
  if (entry.operation == ROOT_OP_ADD_TRUST) {
    trust.sslFlags |= entry.change.sslFlags;
    trust.emailFlags |= entry.change.emailFlags;
    trust.objectSigningFlags |= entry.change.objectSigningFlags;
  } else {
    trust.sslFlags &= ~entry.change.sslFlags;
    trust.emailFlags &= ~entry.change.emailFlags;
    trust.objectSigningFlags &= ~entry.change.objectSigningFlags;
  }
  (void)CERT_ChangeCertTrust(handle, cert, &trust);
  CERT_UnlockDB(handle);
}

void DeleteRoot(CERTCertDBHandle* handle, const BuiltinRootEntry& entry) {
  CertRef ref{CertFromEntry(handle, entry.certText)};
  if (ref.cert != nullptr && ref.cert->isperm) (void)SEC_DeletePermCertificate(ref.cert);
}

std::mutex g_evilLock;
std::vector<unsigned char> g_evilKey;  // empty: nothing refused

}  // namespace

namespace ks::cert {
// A link seam for the tests: a test binary may define this to put a table
// of its own in place of the product's (true and the table). The product
// defines it nowhere, so the weak reference stays null.
bool TestRootTableOverride(std::span<const BuiltinRootEntry>* table) __attribute__((weak));
}  // namespace ks::cert

std::span<const BuiltinRootEntry> CERT_BuiltinRootTable() { return kRoots; }

CERTCertificate* CertFromEntry(CERTCertDBHandle* handle, const char* certText) {
  if (handle == nullptr || certText == nullptr) return nullptr;
  DerText der;
  if (ATOB_ConvertAsciiToItem(&der.item, certText) != SEC_SUCCESS) return nullptr;
  return CERT_NewTempCertificate(handle, &der.item, nullptr, PR_FALSE, PR_TRUE);
}

SECStatus ConvertAndCheckCertificate(CERTCertDBHandle* handle, const char* certText, const char* nickname,
                                     const CERTCertTrust* trust) {
  if (BadHandle(handle)) return SEC_FAILURE;
  if (certText == nullptr || nickname == nullptr || trust == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  DerText der;
  if (ATOB_ConvertAsciiToItem(&der.item, certText) != SEC_SUCCESS) return SEC_FAILURE;
  // A text that is no certificate must fail here rather than pass as a
  // "known" one: the conflict test counts a key it cannot compute as taken.
  {
    PLArenaPool* pool = PORT_NewArena(2048);
    if (pool == nullptr) return SEC_FAILURE;
    SECItem key{};
    const SECStatus rv = CERT_KeyFromDERCert(pool, &der.item, &key);
    PORT_FreeArena(pool, PR_FALSE);
    if (rv != SEC_SUCCESS) {
      PORT_SetError(SECERR_BAD_DER);
      return SEC_FAILURE;
    }
  }
  if (SEC_CertDBKeyConflict(&der.item, handle)) return SEC_SUCCESS;
  SECItem subject{};
  if (CERT_NameFromDERCert(&der.item, &subject) != SEC_SUCCESS) return SEC_FAILURE;
  const bool nicknameTaken = SEC_CertNicknameConflict(nickname, &subject, handle);
  SECITEM_FreeItem(&subject, PR_FALSE);
  if (nicknameTaken) return SEC_SUCCESS;
  CertRef ref{CERT_NewTempCertificate(handle, &der.item, nullptr, PR_FALSE, PR_TRUE)};
  if (ref.cert == nullptr) return SEC_FAILURE;
  CERTCertTrust t = *trust;
  return CERT_AddTempCertToPerm(ref.cert, const_cast<char*>(nickname), &t);
}

SECStatus CERT_InitCertDBFromTable(CERTCertDBHandle* handle, std::span<const BuiltinRootEntry> table) {
  if (BadHandle(handle)) return SEC_FAILURE;
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  SECStatus rv = SEC_SUCCESS;
  for (const BuiltinRootEntry& entry : table) {
    if (entry.operation == ROOT_OP_DELETE || entry.certText == nullptr) continue;
    rv = ConvertAndCheckCertificate(handle, entry.certText, entry.nickname, &entry.trust);
    if (rv != SEC_SUCCESS) {
      PR_fprintf(PR_GetSpecialFD(PR_StandardError), "built-in root \"%s\" could not be installed (error %d)\n",
                 entry.nickname, PORT_GetError());
    }
  }
  WriteContentVersion(handle);
  return file.Finish(rv);
}

SECStatus CERT_AddNewCertsFromTable(CERTCertDBHandle* handle, std::span<const BuiltinRootEntry> table) {
  if (BadHandle(handle)) return SEC_FAILURE;
  // A file of this release needs no change (nor the writers' lock).
  if (CERT_GetDBContentVersion(handle) >= CERT_DB_CONTENT_VERSION) return SEC_SUCCESS;
  // Read and brought up to this release's list in one change, so that two
  // processes opening an older file apply the list once.
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  const int stored = CERT_GetDBContentVersion(handle);
  if (stored >= CERT_DB_CONTENT_VERSION) return SEC_SUCCESS;
  for (const BuiltinRootEntry& entry : table) {
    if (entry.certText == nullptr || static_cast<int64_t>(entry.contentVersion) <= stored) continue;
    switch (entry.operation) {
      case ROOT_OP_ADD:
        (void)ConvertAndCheckCertificate(handle, entry.certText, entry.nickname, &entry.trust);
        break;
      case ROOT_OP_DELETE:
        DeleteRoot(handle, entry);
        break;
      case ROOT_OP_ADD_TRUST:
      case ROOT_OP_REMOVE_TRUST:
        ChangeTrust(handle, entry);
        break;
      default:
        break;
    }
  }
  WriteContentVersion(handle);
  return file.Finish(SEC_SUCCESS);
}

namespace {
std::span<const BuiltinRootEntry> ActiveTable() {
  std::span<const BuiltinRootEntry> table = kRoots;
  if (ks::cert::TestRootTableOverride != nullptr && ks::cert::TestRootTableOverride(&table)) return table;
  return kRoots;
}
}  // namespace

SECStatus CERT_InitCertDB(CERTCertDBHandle* handle) { return CERT_InitCertDBFromTable(handle, ActiveTable()); }

SECStatus CERT_AddNewCerts(CERTCertDBHandle* handle) { return CERT_AddNewCertsFromTable(handle, ActiveTable()); }

SECStatus CERT_SetEvilCertKey(const SECItem* certKey) {
  if (certKey != nullptr && (certKey->data == nullptr || certKey->len != CERT_EVIL_CERT_KEY_LEN)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  std::lock_guard lock(g_evilLock);
  if (certKey == nullptr) {
    g_evilKey.clear();
  } else {
    g_evilKey.assign(certKey->data, certKey->data + certKey->len);
  }
  return SEC_SUCCESS;
}

PRBool CERT_CheckForEvilCert(CERTCertificate* cert) {
  if (cert == nullptr || cert->certKey.len != CERT_EVIL_CERT_KEY_LEN || cert->certKey.data == nullptr) return PR_FALSE;
  std::lock_guard lock(g_evilLock);
  return !g_evilKey.empty() && std::memcmp(g_evilKey.data(), cert->certKey.data, CERT_EVIL_CERT_KEY_LEN) == 0
             ? PR_TRUE
             : PR_FALSE;
}
