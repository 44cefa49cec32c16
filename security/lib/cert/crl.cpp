// Revocation lists and the compromised-key list: templates, decoding with
// the version rules, times, the cache in the temporary store, the permanent
// records, importing, listing, and the revocation checks (see crl.h).
#include "security/lib/cert/crl.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

// Decodes signed revocation lists, keeps them as permanent records and as decoded lists in the
// handle's temporary store, and tells whether a certificate or a key is revoked. CERT_ImportCRL
// decodes a list and verifies its issuer's signature, then cert_DBInsertCRL compares it with the
// stored one and writes the record before the cached list is exchanged. Lookups try the temporary
// store first, then read the record and enter the decoded list. Cached lists are shared by
// reference count and outlive a count of zero while their keep flag is set.
constexpr uint32_t kContext = ASN1T_CONTEXT_SPECIFIC;
constexpr uint32_t kConstructed = ASN1T_CONSTRUCTED;

}  // namespace

const SEC_ASN1Template cert_CrlEntryTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCrlEntry)},
    {ASN1T_INTEGER, offsetof(CERTCrlEntry, serialNumber)},
    // Either time form; the whole element is kept and its tag read after decoding.
    {ASN1T_ANY, offsetof(CERTCrlEntry, revocationDate)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(CERTCrlEntry, extensions), CERT_CertExtensionTemplate},
    {0}};

// The version item stays empty when the field is absent, which CrlVersion reads as 0. The issuer
// is kept twice: derName holds its raw encoding, used for store keys and comparisons, and name
// holds the decoded form.
const SEC_ASN1Template CERT_CrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCrl)},
    {ASN1T_OPTIONAL | ASN1T_INTEGER, offsetof(CERTCrl, version)},
    {ASN1T_INLINE, offsetof(CERTCrl, signatureAlg), SECOID_AlgorithmIDTemplate},
    {ASN1T_SAVE, offsetof(CERTCrl, derName)},
    {ASN1T_INLINE, offsetof(CERTCrl, name), CERT_NameTemplate},
    // thisUpdate is always there, so it is kept whole with its tag; the
    // optional nextUpdate is the choice as two optional rows (an optional ANY
    // would take the entries when it is absent).
    {ASN1T_ANY, offsetof(CERTCrl, lastUpdate)},
    {ASN1T_OPTIONAL | ASN1T_UTC_TIME, offsetof(CERTCrl, nextUpdate)},
    {ASN1T_OPTIONAL | ASN1T_GENERALIZED_TIME, offsetof(CERTCrl, nextUpdateGeneralized)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(CERTCrl, entries), cert_CrlEntryTemplate},
    {ASN1T_EXPLICIT | ASN1T_OPTIONAL | kConstructed | kContext | 0, offsetof(CERTCrl, extensions),
     CERT_SequenceOfCertExtensionTemplate},
    {0}};

// The saved body bytes go into signatureWrap.data, because the signature is verified over the
// encoding and not over the decoded fields.
const SEC_ASN1Template cert_SignedCrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTSignedCrl)},
    {ASN1T_SAVE, offsetof(CERTSignedCrl, signatureWrap.data)},
    {ASN1T_INLINE, offsetof(CERTSignedCrl, crl), CERT_CrlTemplate},
    {ASN1T_INLINE, offsetof(CERTSignedCrl, signatureWrap.signatureAlgorithm), SECOID_AlgorithmIDTemplate},
    {ASN1T_BIT_STRING, offsetof(CERTSignedCrl, signatureWrap.signature)},
    {0}};

// The key identifier is an octet string but lands in serialNumber, so both kinds of list share one
// entry type.
const SEC_ASN1Template cert_KrlEntryTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCrlEntry)},
    {ASN1T_OCTET_STRING, offsetof(CERTCrlEntry, serialNumber)},
    {ASN1T_UTC_TIME, offsetof(CERTCrlEntry, revocationDate)},
    {0}};

// Unlike a CRL, this body has no version and no extensions, nextUpdate is mandatory and times have
// the UTC form only. That is why CERT_DecodeDERCrl runs its time and version steps for CRLs alone.
const SEC_ASN1Template cert_KrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCrl)},
    {ASN1T_INLINE, offsetof(CERTCrl, signatureAlg), SECOID_AlgorithmIDTemplate},
    {ASN1T_SAVE, offsetof(CERTCrl, derName)},
    {ASN1T_INLINE, offsetof(CERTCrl, name), CERT_NameTemplate},
    {ASN1T_UTC_TIME, offsetof(CERTCrl, lastUpdate)},
    {ASN1T_UTC_TIME, offsetof(CERTCrl, nextUpdate)},
    {ASN1T_OPTIONAL | ASN1T_SEQUENCE_OF, offsetof(CERTCrl, entries), cert_KrlEntryTemplate},
    {0}};

const SEC_ASN1Template cert_SignedKrlTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTSignedCrl)},
    {ASN1T_SAVE, offsetof(CERTSignedCrl, signatureWrap.data)},
    {ASN1T_INLINE, offsetof(CERTSignedCrl, crl), cert_KrlTemplate},
    {ASN1T_INLINE, offsetof(CERTSignedCrl, signatureWrap.signatureAlgorithm), SECOID_AlgorithmIDTemplate},
    {ASN1T_BIT_STRING, offsetof(CERTSignedCrl, signatureWrap.signature)},
    {0}};

namespace {

using Bytes = std::vector<unsigned char>;

using ks::cert::Fail;

bool IsListType(int type) { return type == SEC_CRL_TYPE || type == SEC_KRL_TYPE; }
// Every type other than SEC_CRL_TYPE maps to the key list, so a type from outside has to pass
// IsListType first.
DBEntryType KindOf(int type) { return type == SEC_CRL_TYPE ? DB_ENTRY_TYPE_REVOCATION : DB_ENTRY_TYPE_KEY_REVOCATION; }

// Holds a handle's monitor for a scope (nothing for a null handle).
class Monitor {
 public:
  explicit Monitor(CERTCertDBHandle* h) : h_(h) { CERT_LockDB(h_); }
  ~Monitor() { CERT_UnlockDB(h_); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  // A copy of the handle pointer, needed because SEC_DestroyCrl may free the list before the
  // monitor is released.
  CERTCertDBHandle* h_;
};

// Gives back one reference; the list itself may live on in the store or with other holders.
struct CrlDeleter {
  void operator()(CERTSignedCrl* c) const { SEC_DestroyCrl(c); }
};
using Crl = std::unique_ptr<CERTSignedCrl, CrlDeleter>;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

using CrlRecord = ks::cert::Entry<DBCrlEntry>;

// The store key of a list: the kind byte, then the DER issuer for a CRL.
Bytes StoreKey(int type, const SECItem* derIssuer) {
  // A key list gets the kind byte alone, so a store has room for just one. A CRL whose issuer
  // takes 30 bytes gets a key of 31.
  const size_t n = (type == SEC_CRL_TYPE && derIssuer != nullptr) ? derIssuer->len : 0;
  Bytes k(1 + n);
  k[0] = static_cast<unsigned char>(KindOf(type));
  if (n != 0) std::memcpy(k.data() + 1, derIssuer->data, n);
  return k;
}

// The type of a stored list (every stored list has its record).
int ListType(const CERTSignedCrl* crl) {
  // A list without a record counts as a CRL, so the answer holds only while dbEntry is still
  // attached.
  const bool krl = crl->dbEntry != nullptr && crl->dbEntry->common.type == DB_ENTRY_TYPE_KEY_REVOCATION;
  return krl ? SEC_KRL_TYPE : SEC_CRL_TYPE;
}

// The list stored under a key: 0 found, 1 absent, -1 store failure (also a
// value that is not a pointer).
int GetStored(CERTCertDBHandle* h, Bytes key, CERTSignedCrl** out) {
  if (h == nullptr || h->tempCertDB == nullptr) return -1;
  DBT k{key.data(), key.size()};
  DBT v{};
  const int rc = certdb_Get(h->tempCertDB, &k, &v, 0);
  if (rc != 0) return rc < 0 ? -1 : 1;
  // Checked before the copy, so that a value of another size is never taken for a pointer.
  if (v.size != sizeof(CERTSignedCrl*)) return -1;
  // No reference is added here, and out is written only on success. A caller that hands the list
  // on must call AddRef while it still holds the monitor.
  std::memcpy(out, v.data, sizeof(CERTSignedCrl*));
  return 0;
}

// True when the file holds a record under the list's key.
bool HasRecord(CERTCertDBHandle* h, const SECItem* crlKey, int type) {
  Bytes key = StoreKey(type, crlKey);
  DBT k{key.data(), key.size()};
  DBT v{};
  // Lets SEC_FindCrlByKey tell a record that is missing from one that is there but cannot be read.
  ks::cert::FileAccess file(h, ks::cert::FileAccess::kRead);
  return file.ok() && h->permCertDB != nullptr && certdb_Get(h->permCertDB, &k, &v, 0) == 0;
}

void AddRef(CERTSignedCrl* crl) {
  // The count is shared by all holders, so it changes only under the reference lock.
  CERT_LockCertRefCount(nullptr);
  ++crl->referenceCount;
  CERT_UnlockCertRefCount(nullptr);
}

// Takes a stored list out of the store (the caller holds the monitor).
void RemoveFromStore(CERTSignedCrl* crl) {
  // A list already out of the store has istemp cleared, so a second call does nothing.
  if (!crl->istemp || crl->dbhandle == nullptr || crl->dbhandle->tempCertDB == nullptr) return;
  // The key is rebuilt from the record's type and the issuer's encoding, so this has to run before
  // FreeCrl drops the record.
  Bytes key = StoreKey(ListType(crl), &crl->crl.derName);
  CERTSignedCrl* stored = nullptr;
  // Only the entry that is this list (a replacement may already stand there).
  if (GetStored(crl->dbhandle, key, &stored) == 0 && stored == crl) {
    DBT k{key.data(), key.size()};
    (void)certdb_Del(crl->dbhandle->tempCertDB, &k, 0);
  }
  crl->istemp = PR_FALSE;
}

void FreeCrl(CERTSignedCrl* crl) {
  // The record is released first, because the list that points to it may lie in the arena freed
  // below.
  if (crl->dbEntry != nullptr) DestroyDBEntry(&crl->dbEntry->common);
  crl->dbEntry = nullptr;
  // A list decoded into a caller's arena is left there and goes when that arena does.
  if (crl->ownsArena) PORT_FreeArena(crl->arena, PR_FALSE);
}

// The version of a CRL: 0 when absent; -1 for a value that is not 0 or 1.
int CrlVersion(const SECItem& v) {
  if (v.len == 0) return 0;
  // Only a single byte of 0 or 1 is accepted: a lone 2 gives -1, and so does 1 written with a
  // leading zero byte.
  if (v.len != 1 || v.data[0] > 1) return -1;
  return v.data[0];
}

bool EntriesHaveCritical(CERTCrlEntry** entries, bool unknownOnly) {
  for (CERTCrlEntry** e = entries; e != nullptr && *e != nullptr; ++e) {
    // With unknownOnly, critical extensions that are recognized pass; without it any critical
    // extension counts.
    if (unknownOnly ? cert_HasUnknownCriticalExten((*e)->extensions) : cert_HasCriticalExtension((*e)->extensions)) {
      return true;
    }
  }
  return false;
}

// Version rules of a CRL body; sets the error on failure.
// Settles the form of each date of a freshly decoded list: the whole
// encodings kept by the decoder become texts whose type names the form.
bool ReadCrlTimeForms(CERTCrl* crl) {
  if (DER_TimeChoiceFromEncoding(&crl->lastUpdate) != SEC_SUCCESS) return false;
  // A generalized nextUpdate is moved into the common field and its own slot cleared, so later
  // code reads one field and looks at its type.
  if (crl->nextUpdateGeneralized.len != 0) {
    crl->nextUpdate = crl->nextUpdateGeneralized;
    crl->nextUpdate.type = ASN1T_GENERALIZED_TIME;
    crl->nextUpdateGeneralized = SECItem{};
  } else if (crl->nextUpdate.len != 0) {
    crl->nextUpdate.type = ASN1T_UTC_TIME;
  }
  if (crl->entries == nullptr) return true;
  for (CERTCrlEntry** e = crl->entries; *e != nullptr; ++e) {
    if (DER_TimeChoiceFromEncoding(&(*e)->revocationDate) != SEC_SUCCESS) return false;
  }
  return true;
}

bool CrlFormatOk(const CERTCrl& crl) {
  switch (CrlVersion(crl.version)) {
    case 0:
      // Version 1 knows no critical extensions, of the list or of an entry.
      if (cert_HasCriticalExtension(crl.extensions) || EntriesHaveCritical(crl.entries, false)) {
        PORT_SetError(SECERR_CRL_INVALID);
        return false;
      }
      return true;
    case 1:
      // Here critical extensions are allowed, but one that is not recognized makes the list
      // unusable, and the separate error code lets CERT_ImportCRL report that.
      if (cert_HasUnknownCriticalExten(crl.extensions) || EntriesHaveCritical(crl.entries, true)) {
        PORT_SetError(SECERR_UNKNOWN_CRITICAL_EXTENSION);
        return false;
      }
      return true;
    default:
      PORT_SetError(SECERR_BAD_DER);
      return false;
  }
}

// Writes a list's record (replacing the stored one of its key in one put).
SECStatus WriteRecord(CERTCertDBHandle* handle, const SECItem* der, const char* url, int type, CrlRecord* out) {
  CrlRecord record(NewDBCrlEntry(der, url, KindOf(type), 0));
  if (!record) return SEC_FAILURE;
  // The record is handed out only after the write succeeded; on failure it is released here and
  // out keeps its old value.
  if (WriteDBCrlEntry(handle, record.get()) != SEC_SUCCESS) return SEC_FAILURE;
  *out = std::move(record);
  return SEC_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------ decoding

CERTSignedCrl* CERT_DecodeDERCrl(PLArenaPool* arena, const SECItem* derSignedCrl, int type) {
  if (derSignedCrl == nullptr || derSignedCrl->data == nullptr || derSignedCrl->len == 0 || !IsListType(type)) {
    PORT_SetError(SECERR_BAD_DER);
    return nullptr;
  }
  // Without an arena the list gets a pool of its own and must free it. With one, the list is only
  // a guest, which ownsArena records for FreeCrl.
  const bool own = arena == nullptr;
  PLArenaPool* pool = own ? PORT_NewArena(2048) : arena;
  if (pool == nullptr) return nullptr;
  ks::cert::PoolMark mark(own ? nullptr : pool);
  auto fail = [&]() -> CERTSignedCrl* {
    if (own) PORT_FreeArena(pool, PR_FALSE);
    return nullptr;
  };
  auto* crl = static_cast<CERTSignedCrl*>(PORT_ArenaZAlloc(pool, sizeof(CERTSignedCrl)));
  SECItem der{};
  // Decoding works on a copy in the list's pool, so the list does not depend on the caller's
  // buffer.
  if (crl == nullptr || SECITEM_CopyItem(pool, &der, derSignedCrl) != SEC_SUCCESS) return fail();
  const SEC_ASN1Template* t = type == SEC_CRL_TYPE ? cert_SignedCrlTemplate : cert_SignedKrlTemplate;
  if (SEC_ASN1DecodeItem(pool, crl, t, &der) != SEC_SUCCESS) {
    // Fills in a general error only if the decoder left none, so a more exact code survives.
    if (PORT_GetError() == 0) PORT_SetError(SECERR_BAD_DER);
    return fail();
  }
  if (type == SEC_CRL_TYPE && (!ReadCrlTimeForms(&crl->crl) || !CrlFormatOk(crl->crl))) return fail();
  crl->arena = pool;
  crl->crl.arena = pool;
  crl->crl.name.arena = nullptr;  // the name lives in the list's pool
  // The caller starts with the one reference and gives it back through SEC_DestroyCrl.
  crl->referenceCount = 1;
  crl->ownsArena = own ? PR_TRUE : PR_FALSE;
  mark.keep = true;
  return crl;
}

SECStatus SEC_GetCrlTimes(const CERTCrl* crl, PRTime* thisUpdate, PRTime* nextUpdate) {
  if (crl == nullptr || thisUpdate == nullptr || nextUpdate == nullptr) return Fail(SECERR_INVALID_ARGS);
  if (DER_DecodeTimeChoice(thisUpdate, &crl->lastUpdate) != SEC_SUCCESS) return SEC_FAILURE;
  *nextUpdate = 0;
  // A missing nextUpdate is reported as 0 with success, so callers must look at nextUpdate.len
  // before comparing with it.
  if (crl->nextUpdate.len != 0 && DER_DecodeTimeChoice(nextUpdate, &crl->nextUpdate) != SEC_SUCCESS) return SEC_FAILURE;
  return SEC_SUCCESS;
}

CERTTimeValidity SEC_CheckCrlTimes(const CERTCrl* crl, PRTime t) {
  // The answer is the return value, so the error code is put back as it was. Times that cannot be
  // read make the list count as expired.
  const int err = PORT_GetError();
  PRTime thisUpdate = 0, nextUpdate = 0;
  const SECStatus rv = SEC_GetCrlTimes(crl, &thisUpdate, &nextUpdate);
  PORT_SetError(err);
  if (rv != SEC_SUCCESS) return CERT_TIME_EXPIRED;
  // The grace period lets a list pass slightly before its thisUpdate, which allows for clocks that
  // differ.
  if (t < thisUpdate - CERT_NOT_BEFORE_GRACE) return CERT_TIME_NOT_VALID_YET;
  // Must come before the comparison below: a missing nextUpdate reads as 0, and any current time
  // would look expired.
  if (crl->nextUpdate.len == 0) return CERT_TIME_VALID;
  // A time equal to nextUpdate is still valid.
  return t > nextUpdate ? CERT_TIME_EXPIRED : CERT_TIME_VALID;
}

PRBool SEC_CrlIsNewer(const CERTCrl* a, const CERTCrl* b) {
  const int err = PORT_GetError();
  PRTime aThis = 0, aNext = 0, bThis = 0, bNext = 0;
  const bool aOk = SEC_GetCrlTimes(a, &aThis, &aNext) == SEC_SUCCESS;
  const bool bOk = SEC_GetCrlTimes(b, &bThis, &bNext) == SEC_SUCCESS;
  PORT_SetError(err);
  // An unreadable new list never wins, while a readable one beats an unreadable old one.
  if (!aOk) return PR_FALSE;
  if (!bOk) return PR_TRUE;
  // Strictly later, so importing the very same list again is reported as old and not written a
  // second time.
  return aThis > bThis ? PR_TRUE : PR_FALSE;
}

// ------------------------------------------------------------ the store

namespace {

// Enters a permanent record (taken over) in the store. A list read under a
// key (`readUnder`, a CRL's DER issuer) must be filed under its own issuer:
// one that is not comes from a damaged or foreign file and is refused. A
// list already stored for the issuer is never replaced here.
CERTSignedCrl* AddRecordToStore(CERTCertDBHandle* handle, DBCrlEntry* entry, const SECItem* readUnder) {
  // Taken over before any check, so that every early return also releases the record.
  CrlRecord record(entry);
  if (handle == nullptr || handle->tempCertDB == nullptr || !record) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  const int type = record->common.type == DB_ENTRY_TYPE_REVOCATION ? SEC_CRL_TYPE : SEC_KRL_TYPE;
  CERTSignedCrl* crl = CERT_DecodeDERCrl(nullptr, &record->derCrl, type);
  // The address is copied into the list's arena and so lives exactly as long as the list.
  if (crl == nullptr || (record->url != nullptr && (crl->url = PORT_ArenaStrdup(crl->arena, record->url)) == nullptr)) {
    // The list has no dbhandle yet and keep is unset, so dropping its only reference frees it
    // without touching the store.
    SEC_DestroyCrl(crl);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  if (type == SEC_CRL_TYPE && readUnder != nullptr && SECITEM_CompareItem(readUnder, &crl->crl.derName) != 0) {
    SEC_DestroyCrl(crl);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  Bytes key = StoreKey(type, &crl->crl.derName);
  DBT k{key.data(), key.size()};
  // The store's value is the pointer itself, not the encoding; GetStored copies the same bytes
  // back.
  const void* p = crl;
  DBT v{&p, sizeof p};
  if (certdb_Put(handle->tempCertDB, &k, &v, R_NOOVERWRITE) != 0) {
    SEC_DestroyCrl(crl);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  // Ownership of the record passes to the list only once the store has accepted it.
  crl->dbEntry = record.release();
  // Keeps the list cached after its last holder lets go; the reference from decoding goes to the
  // caller.
  crl->keep = PR_TRUE;
  crl->isperm = PR_TRUE;
  crl->istemp = PR_TRUE;
  crl->dbhandle = handle;
  return crl;
}

}  // namespace

CERTSignedCrl* SEC_AddPermCrlToTemp(CERTCertDBHandle* handle, DBCrlEntry* entry) {
  return AddRecordToStore(handle, entry, nullptr);
}

CERTSignedCrl* SEC_FindCrlByKey(CERTCertDBHandle* handle, const SECItem* crlKey, int type) {
  if (handle == nullptr || !IsListType(type) || (type == SEC_CRL_TYPE && crlKey == nullptr)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Held from the lookup until AddRef is done; otherwise another thread's last release could free
  // the list in between.
  Monitor mon(handle);
  CERTSignedCrl* crl = nullptr;
  const int rc = GetStored(handle, StoreKey(type, crlKey), &crl);
  if (rc == 0) {
    AddRef(crl);
    return crl;
  }
  if (rc < 0) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  // Without a permanent database, absence from the store is the final answer and no error is set.
  if (!ks::cert::HasPermDB(handle)) return nullptr;
  const int err = PORT_GetError();
  DBCrlEntry* record = ReadDBCrlEntry(handle, crlKey, KindOf(type));
  if (record == nullptr) {
    // None stored is no error; a record that is there but cannot be read is.
    if (HasRecord(handle, crlKey, type)) {
      PORT_SetError(SECERR_BAD_DATABASE);
    } else {
      PORT_SetError(err);
    }
    return nullptr;
  }
  // Passing the key along lets a CRL record filed under the wrong issuer be refused.
  return AddRecordToStore(handle, record, crlKey);
}

CERTSignedCrl* SEC_FindCrlByName(CERTCertDBHandle* handle, const SECItem* derName, int type) {
  return SEC_FindCrlByKey(handle, derName, type);
}

CERTSignedCrl* SEC_FindCrlByDERCert(CERTCertDBHandle* handle, const SECItem* derCrl, int type) {
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  SECItem issuer{};
  CERTSignedCrl* crl = nullptr;
  // The issuer key lies in the temporary pool, so the lookup has to finish before the pool is
  // freed.
  if (CERT_KeyFromDERCrl(pool, derCrl, &issuer) == SEC_SUCCESS) crl = SEC_FindCrlByKey(handle, &issuer, type);
  PORT_FreeArena(pool, PR_FALSE);
  return crl;
}

SECStatus SEC_DeleteTempCrl(CERTSignedCrl* crl) {
  if (crl == nullptr) return Fail(SECERR_INVALID_ARGS);
  Monitor mon(crl->dbhandle);
  // Only the store's entry goes; the caller still holds its reference and must release it.
  RemoveFromStore(crl);
  return SEC_SUCCESS;
}

void SEC_DestroyCrl(CERTSignedCrl* crl) {
  if (crl == nullptr) return;
  Monitor mon(crl->dbhandle);
  CERT_LockCertRefCount(nullptr);
  const int32_t left = --crl->referenceCount;
  // Decided under the reference lock together with the decrement, so that just one holder can see
  // the count run out.
  const bool release = left <= 0 && !crl->keep;
  CERT_UnlockCertRefCount(nullptr);
  if (!release) return;
  // Unlinked before it is freed, so the store never holds a pointer to released memory.
  RemoveFromStore(crl);
  FreeCrl(crl);
}

void CERT_DestroyCrl(CERTSignedCrl* crl) { SEC_DestroyCrl(crl); }

namespace {

// Takes every list out of the handle's store: those nobody holds are freed,
// the others by their last release. Closing the handle also makes them
// forget it.
void ReleaseCachedCrls(CERTCertDBHandle* handle, bool closing) {
  // The lists are collected first and handled after the walk, since deleting entries during it
  // would change the store being walked.
  std::vector<std::pair<Bytes, CERTSignedCrl*>> lists;
  DBT k{}, v{};
  ks::db185::RecordWalk walk(handle->tempCertDB);
  while (certdb_Walk(&walk, &k, &v) == 0) {
    const auto* kb = static_cast<const unsigned char*>(k.data);
    const unsigned char kind = k.size >= 1 ? kb[0] : 0;
    // The store holds other kinds of entries too; only a revocation kind byte with a pointer-sized
    // value is taken for a list.
    if ((kind == DB_ENTRY_TYPE_REVOCATION || kind == DB_ENTRY_TYPE_KEY_REVOCATION) && v.size == sizeof(void*)) {
      CERTSignedCrl* crl = nullptr;
      std::memcpy(&crl, v.data, sizeof crl);
      lists.emplace_back(Bytes(kb, kb + k.size), crl);
    }
  }
  for (auto& [key, crl] : lists) {
    // When closing, the entries stay in the store although their lists may be freed, so the store
    // must not be searched for them afterwards.
    if (!closing) {
      DBT dk{key.data(), key.size()};
      (void)certdb_Del(handle->tempCertDB, &dk, 0);
    }
    CERT_LockCertRefCount(nullptr);
    const bool unused = crl->referenceCount <= 0;
    // A list still referenced is freed by its last release.
    crl->keep = PR_FALSE;
    // Makes a later RemoveFromStore return at once, since this loop has already settled the list's
    // place in the store.
    crl->istemp = PR_FALSE;
    // A holder may release the list after the handle is closed; with a null dbhandle that release
    // no longer reaches for it.
    if (closing) crl->dbhandle = nullptr;
    CERT_UnlockCertRefCount(nullptr);
    if (unused) FreeCrl(crl);
  }
}

}  // namespace

namespace ks::cert {

void FreeCachedCrls(CERTCertDBHandle* handle) { ReleaseCachedCrls(handle, true); }
// The handle stays open: entries are deleted, lists in use keep their dbhandle, and the next
// lookup reads the record afresh.
void ForgetCachedCrls(CERTCertDBHandle* handle) { ReleaseCachedCrls(handle, false); }

}  // namespace ks::cert

// ------------------------------------------------------------ importing

CERTSignedCrl* cert_DBInsertCRL(CERTCertDBHandle* handle, const char* url, CERTSignedCrl* newCrl,
                                const SECItem* derCrl, int type) {
  if (handle == nullptr || newCrl == nullptr || derCrl == nullptr || !IsListType(type)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Refused before anything is looked up: no record can hold it.
  if (derCrl->len > SEC_MAX_STORED_LIST_LEN) {
    PORT_SetError(SECERR_TOO_LARGE_FOR_DATABASE);
    return nullptr;
  }
  const bool isCrl = type == SEC_CRL_TYPE;
  switch (SEC_CheckCrlTimes(&newCrl->crl, PR_Now())) {
    case CERT_TIME_EXPIRED:
      PORT_SetError(isCrl ? SECERR_CRL_EXPIRED : SECERR_KRL_EXPIRED);
      return nullptr;
    case CERT_TIME_NOT_VALID_YET:
      PORT_SetError(isCrl ? SECERR_CRL_NOT_YET_VALID : SECERR_KRL_NOT_YET_VALID);
      return nullptr;
    case CERT_TIME_VALID:
      break;
  }
  // The stored list is compared and replaced in one change.
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return nullptr;
  // The reference is held to the end of the function, because url may come to point into this
  // list's arena.
  Crl old(SEC_FindCrlByKey(handle, &newCrl->crl.derName, type));
  if (old) {
    // All key lists share one store key, so a list of another issuer can turn up here. A CRL's key
    // already contains the issuer.
    if (!isCrl && SECITEM_CompareItem(&old->crl.derName, &newCrl->crl.derName) != 0) {
      PORT_SetError(SECERR_KRL_ISSUER_MISMATCH);
      return nullptr;
    }
    if (!SEC_CrlIsNewer(&newCrl->crl, &old->crl)) {
      PORT_SetError(isCrl ? SECERR_OLD_CRL : SECERR_OLD_KRL);
      return nullptr;
    }
    if (old->url != nullptr) url = old->url;  // the stored list's address is kept
  }
  // The new record replaces the old one under the same key in one put: a
  // failed write leaves the stored list as it was.
  CrlRecord record;
  if (WriteRecord(handle, derCrl, url, type, &record) != SEC_SUCCESS) return nullptr;
  // The cache is touched only after the file change is finished, so a failure leaves the old list
  // in both places.
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) return nullptr;  // the stored list stays
  if (old) {
    // With keep cleared, the old list is freed by its last release, which may be the one at the
    // end of this function.
    old->keep = PR_FALSE;
    old->isperm = PR_FALSE;
    // The new list is entered without overwriting, so the old entry must be gone first or the put
    // would fail.
    RemoveFromStore(old.get());
  }
  // What gets cached is a new list decoded from the record; newCrl stays with the caller, who
  // still has to release it.
  CERTSignedCrl* stored = SEC_AddPermCrlToTemp(handle, record.release());
  if (stored == nullptr) return nullptr;
  return stored;
}

// Decodes and inserts without looking up the issuer; CERT_ImportCRL does that and verifies the
// signature first. The decoded list is released on return, because the inserted one is separate.
CERTSignedCrl* SEC_NewCrl(CERTCertDBHandle* handle, const char* url, const SECItem* derCrl, int type) {
  Crl decoded(CERT_DecodeDERCrl(nullptr, derCrl, type));
  if (!decoded) {
    PORT_SetError(type == SEC_KRL_TYPE ? SECERR_KRL_INVALID : SECERR_CRL_INVALID);
    return nullptr;
  }
  return cert_DBInsertCRL(handle, url, decoded.get(), derCrl, type);
}

CERTSignedCrl* CERT_ImportCRL(CERTCertDBHandle* handle, const SECItem* derCrl, const char* url, int type,
                              void* wincx) {
  const ks::db185::CallScope call;
  if (handle == nullptr || !IsListType(type)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  const bool isCrl = type == SEC_CRL_TYPE;
  Crl decoded(CERT_DecodeDERCrl(nullptr, derCrl, type));
  if (!decoded) {
    // For a CRL an unknown critical extension keeps its own error code; all other decoding
    // failures become the general code for the kind of list.
    if (!isCrl) {
      PORT_SetError(SECERR_KRL_INVALID);
    } else if (PORT_GetError() != SECERR_UNKNOWN_CRITICAL_EXTENSION) {
      PORT_SetError(SECERR_CRL_INVALID);
    }
    return nullptr;
  }
  // The issuer must be known, allowed to sign lists and match the signature before the stored list
  // is looked at.
  Cert issuer(CERT_FindCertByName(handle, &decoded->crl.derName));
  if (!issuer) {
    PORT_SetError(SECERR_UNKNOWN_ISSUER);
    return nullptr;
  }
  if (CERT_CheckCertUsage(issuer.get(), KEY_USAGE_CRL_SIGN) != SEC_SUCCESS) {
    PORT_SetError(SECERR_CERT_USAGES_INVALID);
    return nullptr;
  }
  if (CERT_VerifySignedData(&decoded->signatureWrap, issuer.get(), PR_Now(), wincx) != SEC_SUCCESS) {
    PORT_SetError(isCrl ? SECERR_CRL_BAD_SIGNATURE : SECERR_KRL_BAD_SIGNATURE);
    return nullptr;
  }
  return cert_DBInsertCRL(handle, url, decoded.get(), derCrl, type);
}

SECStatus SEC_CrlReplaceUrl(CERTSignedCrl* crl, const char* url) {
  if (crl == nullptr || crl->dbEntry == nullptr || crl->dbhandle == nullptr) return Fail(SECERR_INVALID_ARGS);
  ks::cert::FileAccess file(crl->dbhandle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  char* copy = nullptr;
  // The copy is made before the write, so that nothing can fail once the new record is in the
  // file. A null url removes the address.
  if (url != nullptr && (copy = PORT_ArenaStrdup(crl->arena, url)) == nullptr) return SEC_FAILURE;
  CrlRecord record;
  if (file.Finish(WriteRecord(crl->dbhandle, &crl->dbEntry->derCrl, url, ListType(crl), &record)) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  // The new record is built from the old one's encoding, so the old one can be released only now.
  DestroyDBEntry(&crl->dbEntry->common);
  crl->dbEntry = record.release();
  crl->url = copy;
  return SEC_SUCCESS;
}

SECStatus SEC_DeletePermCRL(CERTSignedCrl* crl) {
  if (crl == nullptr || crl->dbEntry == nullptr || crl->dbhandle == nullptr) return Fail(SECERR_INVALID_ARGS);
  ks::cert::FileAccess file(crl->dbhandle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  // The file comes first: if the deletion fails, the cached list keeps its flags and its place in
  // the store.
  if (file.Finish(DeleteDBCrlEntry(crl->dbhandle, &crl->crl.derName, crl->dbEntry->common.type)) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  crl->isperm = PR_FALSE;
  // The list stays usable for the caller and is freed with the last reference.
  crl->keep = PR_FALSE;
  RemoveFromStore(crl);
  return SEC_SUCCESS;
}

namespace {

// Carries the result list and the wanted type through the traversal's untyped argument.
struct LookupWalk {
  CERTCrlList* list;
  int type;
};

SECStatus AppendRecord(const SECItem* data, const SECItem*, DBEntryType kind, void* arg) {
  auto* walk = static_cast<LookupWalk*>(arg);
  CERTCrlList* list = walk->list;
  // A record opens with the version byte, the kind byte and a third byte that is not examined
  // here. The body starts at offset 3, so 40 bytes of data leave a body of 37.
  if (data->len < 3 || data->data[0] != CERT_DB_FILE_VERSION || data->data[1] != kind) {
    return Fail(SECERR_BAD_DATABASE);
  }
  CrlRecord record(NewDBCrlEntry(data, nullptr, kind, 0));
  if (!record) return SEC_FAILURE;
  SECItem body{0, data->data + 3, data->len - 3};
  if (DecodeDBCrlEntry(record.get(), &body) != SEC_SUCCESS) return SEC_FAILURE;
  // Decoded into the result's arena, so all lists and nodes are freed together with it.
  CERTSignedCrl* crl = CERT_DecodeDERCrl(list->arena, &record->derCrl, walk->type);
  auto* node = static_cast<CERTCrlListNode*>(PORT_ArenaZAlloc(list->arena, sizeof(CERTCrlListNode)));
  if (crl == nullptr || node == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (record->url != nullptr && (crl->url = PORT_ArenaStrdup(list->arena, record->url)) == nullptr) {
    return SEC_FAILURE;
  }
  node->type = walk->type;
  // This is a separate decoding with no record or handle attached, so SEC_DeletePermCRL and
  // SEC_CrlReplaceUrl refuse it as an invalid argument.
  node->crl = crl;
  // Added at the end, which keeps the order of the traversal.
  if (list->last != nullptr) list->last->next = node;
  list->last = node;
  if (list->first == nullptr) list->first = node;
  return SEC_SUCCESS;
}

}  // namespace

SECStatus SEC_LookupCrls(CERTCertDBHandle* handle, CERTCrlList** out, int type) {
  if (out == nullptr) return Fail(SECERR_INVALID_ARGS);
  *out = nullptr;
  // A type of -1 asks for both kinds.
  if (handle == nullptr || (type != -1 && !IsListType(type))) return Fail(SECERR_INVALID_ARGS);
  Monitor mon(handle);
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return SEC_FAILURE;
  auto* list = static_cast<CERTCrlList*>(PORT_ArenaZAlloc(pool, sizeof(CERTCrlList)));
  if (list == nullptr) {
    PORT_FreeArena(pool, PR_FALSE);
    return SEC_FAILURE;
  }
  list->arena = pool;
  list->handle = handle;
  // Key lists are collected first, so they stand before the CRLs in the result.
  for (int t : {SEC_KRL_TYPE, SEC_CRL_TYPE}) {
    if (type != -1 && type != t) continue;
    LookupWalk walk{list, t};
    if (SEC_TraverseDBEntries(handle, KindOf(t), AppendRecord, &walk) != SEC_SUCCESS) {
      // One bad record drops everything collected so far, and the caller's pointer stays null.
      PORT_FreeArena(pool, PR_FALSE);
      return SEC_FAILURE;
    }
  }
  *out = list;
  return SEC_SUCCESS;
}

// ------------------------------------------------------------ the checks

int SEC_CheckCRL(CERTCertDBHandle* handle, CERTCertificate* cert, CERTCertificate* caCert, PRTime t, void* wincx) {
  // The result is 0 when no list speaks against the certificate, -1 when it is revoked and -2 when
  // that cannot be settled.
  if (handle == nullptr || cert == nullptr || caCert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -2;
  }
  // Cleared because the error code is what separates a missing list from an unreadable one after
  // the lookup.
  PORT_SetError(0);
  Crl crl(SEC_FindCrlByName(handle, &caCert->derSubject, SEC_CRL_TYPE));
  if (!crl) {
    // A stored list that cannot be read revokes nothing it can show, but
    // the certificate has not passed it either.
    return PORT_GetError() == SECERR_BAD_DATABASE ? -2 : 0;
  }
  if (CERT_VerifySignedData(&crl->signatureWrap, caCert, t, wincx) != SEC_SUCCESS) {
    PORT_SetError(SECERR_CRL_BAD_SIGNATURE);
    return -2;
  }
  // A list outside its time is noted but still searched: a serial number found in an expired list
  // gives -1, and only an unlisted one gives -2.
  int rv = 0;
  switch (SEC_CheckCrlTimes(&crl->crl, t)) {
    case CERT_TIME_EXPIRED:
      PORT_SetError(SECERR_CRL_EXPIRED);
      rv = -2;
      break;
    case CERT_TIME_NOT_VALID_YET:
      PORT_SetError(SECERR_CRL_NOT_YET_VALID);
      rv = -2;
      break;
    case CERT_TIME_VALID:
      break;
  }
  for (CERTCrlEntry** e = crl->crl.entries; e != nullptr && *e != nullptr; ++e) {
    if (SECITEM_CompareItem(&(*e)->serialNumber, &cert->serialNumber) == 0) {
      PORT_SetError(SECERR_REVOKED_CERTIFICATE);
      return -1;
    }
  }
  return rv;
}

SECStatus SEC_CheckKRL(CERTCertDBHandle* handle, const SECKEYPublicKey* key, CERTCertificate*, PRTime t,
                       void* wincx) {
  const ks::db185::CallScope call;
  if (handle == nullptr || key == nullptr) return Fail(SECERR_INVALID_ARGS);
  // No issuer is needed, because the key list is stored under its kind byte alone.
  Crl krl(SEC_FindCrlByKey(handle, nullptr, SEC_KRL_TYPE));
  if (!krl) return Fail(SECERR_KRL_NOT_FOUND);
  Cert issuer(CERT_FindCertByName(handle, &krl->crl.derName));
  if (!issuer || CERT_VerifySignedData(&krl->signatureWrap, issuer.get(), t, wincx) != SEC_SUCCESS) {
    return Fail(SECERR_KRL_BAD_SIGNATURE);
  }
  if (SEC_CheckCrlTimes(&krl->crl, t) == CERT_TIME_EXPIRED) return Fail(SECERR_KRL_EXPIRED);
  // The list holds card key identifiers, so other key types cannot be looked up; they get their
  // own error code, which callers can tell from a revocation.
  if (key->keyType != fortezzaKey) return Fail(CERT_KRL_NOT_CARD_KEY);
  SECItem kmid{};
  // Borrows the key's bytes for the comparison; the cast is needed only because SECItem has a
  // pointer to non-const data, and nothing is written.
  kmid.data = const_cast<unsigned char*>(key->u.fortezza.kmid);
  kmid.len = sizeof key->u.fortezza.kmid;
  for (CERTCrlEntry** e = krl->crl.entries; e != nullptr && *e != nullptr; ++e) {
    // The whole identifier must be the KMID: a shorter one is no match.
    if (SECITEM_CompareItem(&(*e)->serialNumber, &kmid) == 0) return Fail(SECERR_REVOKED_KEY);
  }
  return SEC_SUCCESS;
}
