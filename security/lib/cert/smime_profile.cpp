// S/MIME profiles: the options a correspondent's mail program announced,
// stored per e-mail address, and the lookups by address (see cert_store.h).
#include <cstring>
#include <memory>
#include <string>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using ks::cert::CertDeleter;
using ks::cert::Entry;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

std::string Lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = ks::cert::AsciiLower(c);
  return out;
}

// The time of a stored or given date: a DER UTCTime (tag and length), or
// its text alone. False when it cannot be read.
bool DateOf(const SECItem& date, PRTime* out) {
  SECItem text = date;
  if (date.len >= 2 && date.data[0] == 0x17 && date.data[1] == date.len - 2) {
    text = SECItem{0, date.data + 2, date.len - 2};
  }
  return text.len != 0 && DER_UTCTimeToTime(out, &text) == SEC_SUCCESS;
}

}  // namespace

SECStatus CERT_SaveSMimeProfile(CERTCertificate* cert, SECItem* emailProfile, SECItem* profileTime) {
  const ks::db185::CallScope call;
  if (cert == nullptr || cert->dbhandle == nullptr || cert->emailAddr == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  CERTCertDBHandle* h = cert->dbhandle;
  // Options and date only together.
  if (emailProfile == nullptr || emailProfile->len == 0 || profileTime == nullptr || profileTime->len == 0) {
    emailProfile = nullptr;
    profileTime = nullptr;
  }
  const std::string address = Lower(cert->emailAddr);
  // The stored profile is compared and replaced in one change.
  ks::cert::FileAccess file(h, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;

  const int err = PORT_GetError();
  Entry<DBSMimeEntry> stored(ReadDBSMimeEntry(h, address.c_str()));
  PORT_SetError(err);
  Cert registered;
  if (stored) registered.reset(CERT_FindCertByName(h, &stored->subjectName));
  if (stored) {
    PRTime storedTime = 0;
    const bool storedDated = stored->optionsDate.len != 0 && DateOf(stored->optionsDate, &storedTime);
    if (profileTime != nullptr) {
      PRTime newTime = 0;
      if (!DateOf(*profileTime, &newTime)) {
        PORT_SetError(SECERR_INVALID_ARGS);
        return SEC_FAILURE;
      }
      if (storedDated && newTime <= storedTime) return SEC_SUCCESS;  // the stored one is as new
    } else {
      if (stored->optionsDate.len != 0) return SEC_SUCCESS;  // a dated profile is kept
      if (!registered) {
        PORT_SetError(SECERR_BAD_DATABASE);
        return SEC_FAILURE;
      }
      if (!CERT_IsNewer(cert, registered.get())) return SEC_SUCCESS;
    }
  }
  // Another certificate displaced for the address keeps its entry and only
  // loses the e-mail valid-peer trust.
  if (registered && registered.get() != cert && registered->trust != nullptr &&
      (registered->trust->emailFlags & TRUST_VALID_PEER) != 0) {
    CERTCertTrust trust = *registered->trust;
    trust.emailFlags &= ~TRUST_VALID_PEER;
    if (CERT_ChangeCertTrust(h, registered.get(), &trust) != SEC_SUCCESS) return SEC_FAILURE;
  }
  Entry<DBSMimeEntry> entry(NewDBSMimeEntry(address.c_str(), &cert->derSubject, emailProfile, profileTime, 0));
  if (!entry) return SEC_FAILURE;
  // The new profile replaces the old in one put; the subject then records
  // the address (certificates without a permanent subject have none).
  if (WriteDBSMimeEntry(h, entry.get()) != SEC_SUCCESS) return SEC_FAILURE;
  if (cert->isperm) {
    std::string a = address;
    return file.Finish(UpdateSubjectWithEmailAddr(cert, a.data()));
  }
  return file.Finish(SEC_SUCCESS);
}

SECItem* CERT_FindSMimeProfile(CERTCertificate* cert) {
  if (cert == nullptr || cert->dbhandle == nullptr || cert->emailAddr == nullptr) return nullptr;
  Entry<DBSMimeEntry> stored(ReadDBSMimeEntry(cert->dbhandle, cert->emailAddr));
  if (!stored || stored->smimeOptions.len == 0) return nullptr;
  return SECITEM_DupItem(&stored->smimeOptions);
}

CERTCertificate* CERT_FindCertByEmailAddr(CERTCertDBHandle* handle, char* emailAddr) {
  const ks::db185::CallScope call;
  if (handle == nullptr || emailAddr == nullptr) return nullptr;
  const std::string address = Lower(emailAddr);
  Entry<DBSMimeEntry> stored(ReadDBSMimeEntry(handle, address.c_str()));
  if (!stored) return nullptr;
  return CERT_FindCertByName(handle, &stored->subjectName);
}

CERTCertificate* CERT_FindCertByNicknameOrEmailAddr(CERTCertDBHandle* handle, char* name) {
  const ks::db185::CallScope call;
  if (handle == nullptr || name == nullptr) return nullptr;
  if (CERTCertificate* cert = CERT_FindCertByNickname(handle, name)) return cert;
  return CERT_FindCertByEmailAddr(handle, name);
}
