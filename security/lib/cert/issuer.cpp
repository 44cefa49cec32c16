// Issuers looked up in the certificate store: the issuer of a certificate,
// the first expired certificate up its chain, extensions of the issuer, and
// the key parameters a DSA or card key inherits from its issuers (see
// cert_store.h).
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

// The most levels the issuer walks climb.
constexpr int kMaxChainLevels = 20;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;

bool SelfIssued(const CERTCertificate* cert) {
  return SECITEM_CompareItem(&cert->derIssuer, &cert->derSubject) == 0;
}

std::string KeyText(const SECItem& key) { return std::string(reinterpret_cast<const char*>(key.data), key.len); }

// Key algorithms whose parameters may be left to the issuer: the card
// (MISSI) keys and DSA.
bool InheritsParameters(SECOidTag tag) {
  switch (tag) {
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS:
    case OIDTAG_ANSIX9_DSA_SIGNATURE:
    case OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST:
    case OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST:
      return true;
    default:
      return false;
  }
}

// Parameters present: not absent, not an empty item, not a NULL.
bool HasParameters(const CERTCertificate* cert) {
  const SECItem& p = cert->subjectPublicKeyInfo.algorithm.parameters;
  return p.len != 0 && !(p.len == 2 && p.data[0] == 0x05 && p.data[1] == 0x00);
}

// One level of the inheritance; `seen` holds the certificate keys of the
// levels below, so that a cross-signed cycle ends.
SECStatus UpdatePQG(CERTCertificate* cert, int level, std::set<std::string>* seen) {
  if (level >= kMaxChainLevels) return SEC_FAILURE;
  const SECOidTag tag = SECOID_GetAlgorithmTag(&cert->subjectPublicKeyInfo.algorithm);
  if (tag == OIDTAG_UNKNOWN) return SEC_FAILURE;
  if (!InheritsParameters(tag) || HasParameters(cert)) return SEC_SUCCESS;
  if (SelfIssued(cert)) return SEC_FAILURE;
  if (!seen->insert(KeyText(cert->certKey)).second) return SEC_FAILURE;
  Cert issuer(CERT_FindCertIssuer(cert));
  if (!issuer) return SEC_FAILURE;
  const SECOidTag issuerTag = SECOID_GetAlgorithmTag(&issuer->subjectPublicKeyInfo.algorithm);
  if (issuerTag == OIDTAG_UNKNOWN || !InheritsParameters(issuerTag)) return SEC_FAILURE;
  if (UpdatePQG(issuer.get(), level + 1, seen) != SEC_SUCCESS) return SEC_FAILURE;
  if (!HasParameters(issuer.get())) return SEC_FAILURE;
  return SECITEM_CopyItem(cert->arena, &cert->subjectPublicKeyInfo.algorithm.parameters,
                          &issuer->subjectPublicKeyInfo.algorithm.parameters);
}

}  // namespace

CERTCertificate* CERT_FindCertIssuer(CERTCertificate* cert) {
  if (cert == nullptr || cert->dbhandle == nullptr) {
    PORT_SetError(SECERR_UNKNOWN_ISSUER);
    return nullptr;
  }
  CERTCertDBHandle* h = cert->dbhandle;
  // The authority key identifier is decoded into a pool of this call's own:
  // the certificate's pool is shared by every thread that holds it.
  Pool pool(PORT_NewArena(2048));
  if (!pool) return nullptr;
  SECItem value{};
  CERTAuthKeyID* aki = nullptr;
  const int err = PORT_GetError();
  if (CERT_FindCertExtension(cert, OIDTAG_X509_AUTH_KEY_ID, &value) == SEC_SUCCESS) {
    SECItem copy{};
    if (SECITEM_CopyItem(pool.get(), &copy, &value) == SEC_SUCCESS) aki = CERT_DecodeAuthKeyID(pool.get(), &copy);
    SECITEM_FreeItem(&value, PR_FALSE);
  }
  PORT_SetError(err);
  CERTCertificate* issuer = nullptr;
  if (aki != nullptr && aki->keyID.len != 0) {
    issuer = CERT_FindCertByKeyID(h, &cert->derIssuer, &aki->keyID);
  } else if (aki != nullptr && aki->authCertIssuer != nullptr && aki->authCertSerialNumber.len != 0) {
    const SECItem* dirName = nullptr;
    CERTGeneralName* n = aki->authCertIssuer;
    do {
      if (n->type == certDirectoryName) {
        dirName = &n->derDirectoryName;
        break;
      }
      n = n->l.next;
    } while (n != nullptr && n != aki->authCertIssuer);
    if (dirName != nullptr && dirName->len != 0) {
      SECItem key{};
      if (CERT_KeyFromIssuerAndSN(pool.get(), dirName, &aki->authCertSerialNumber, &key) == SEC_SUCCESS) {
        issuer = CERT_FindCertByKey(h, &key);
      }
    } else {
      issuer = CERT_FindCertByName(h, &cert->derIssuer);
    }
  } else {
    issuer = CERT_FindCertByName(h, &cert->derIssuer);
  }
  if (issuer == nullptr) PORT_SetError(SECERR_UNKNOWN_ISSUER);
  return issuer;
}

CERTCertificate* CERT_FindExpiredIssuer(CERTCertDBHandle* handle, CERTCertificate* cert) {
  const ks::db185::CallScope call;
  if (handle == nullptr || cert == nullptr) return nullptr;
  Cert current(CERT_DupCertificate(cert));
  std::set<std::string> seen{KeyText(cert->certKey)};
  for (int level = 0; level < kMaxChainLevels; ++level) {
    Cert issuer(CERT_FindCertByName(handle, &current->derIssuer));
    if (!issuer) return nullptr;
    if (CERT_CertTimesValid(issuer.get()) != SEC_SUCCESS) return issuer.release();
    // A self-issued certificate ends the chain, and so does one seen
    // already (certificates that cross-sign each other).
    if (SelfIssued(issuer.get()) || !seen.insert(KeyText(issuer->certKey)).second) return nullptr;
    current = std::move(issuer);
  }
  return nullptr;
}

SECStatus CERT_FindIssuerCertExtension(CERTCertificate* cert, int tag, SECItem* value) {
  if (cert == nullptr || cert->dbhandle == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  Cert issuer(CERT_FindCertByName(cert->dbhandle, &cert->derIssuer));
  if (!issuer) return SEC_FAILURE;
  return CERT_FindCertExtension(issuer.get(), tag, value);
}

SECStatus SECKEY_UpdateCertPQG(CERTCertificate* subject) {
  if (subject == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The parameters are written into the certificate: under its handle's
  // monitor, so that threads sharing the record do not write at once.
  CERT_LockDB(subject->dbhandle);
  std::set<std::string> seen;
  const SECStatus rv = UpdatePQG(subject, 0, &seen);
  CERT_UnlockDB(subject->dbhandle);
  return rv;
}
