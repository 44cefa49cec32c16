// The permanent certificate database: opening and creating the file,
// upgrading older files, adding certificates with their nickname and
// subject records, finding and walking records, trust and the content
// version (see certdb.h).
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/token_certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/internal.h"
#include "security/lib/key/key_database.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::atomic<CERTCertDBHandle*> g_defaultCertDb{nullptr};

using ks::cert::CertDeleter;
using ks::cert::Entry;
using ks::cert::Fail;
using ks::cert::FileAccess;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;

// Holds the handle's monitor for a scope.
class Monitor {
 public:
  explicit Monitor(CERTCertDBHandle* h) : h_(h) { CERT_LockDB(h_); }
  ~Monitor() { CERT_UnlockDB(h_); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  CERTCertDBHandle* h_;
};

Bytes BytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return n != 0 ? Bytes(b, b + n) : Bytes{};
}

SECItem ItemOf(Bytes& b) { return SECItem{0, b.data(), static_cast<unsigned>(b.size())}; }

// The key of a kind byte and data.
Bytes KeyBytes(DBEntryType type, const SECItem& data) {
  Bytes k(data.len + 1);
  k[0] = static_cast<unsigned char>(type);
  if (data.len != 0) std::memcpy(k.data() + 1, data.data, data.len);
  return k;
}

// The raw value under a key: 0 found, 1 absent, -1 error.
int RawGet(DB* db, const Bytes& key, Bytes* value) {
  Bytes k = key;
  DBT dk{k.data(), k.size()};
  DBT dv{};
  const int rc = certdb_Get(db, &dk, &dv, 0);
  if (rc == 0 && value != nullptr) *value = BytesOf(dv.data, dv.size);
  return rc;
}

// The same from the permanent file, read under its lock.
int PermGet(CERTCertDBHandle* h, const Bytes& key, Bytes* value) {
  FileAccess file(h, FileAccess::kRead);
  if (!file.ok() || h->permCertDB == nullptr) return -1;
  return RawGet(h->permCertDB, key, value);
}

// A file (or, without a name, an in-memory database) with the hash access
// method.
DB* OpenHash(const char* name, int flags) {
  return name != nullptr ? ks::db185::OpenHashFile(name, flags) : dbopen(nullptr, flags, 0600, DB_HASH, nullptr);
}

void CloseDb(DB*& db) {
  if (db != nullptr) {
    certdb_Close(db);
    db = nullptr;
  }
}

// A name from the callback as a string; false when it gives none.
bool AskName(CERTDBNameCallback cb, void* arg, int version, std::string* out) {
  char* name = cb(arg, version);
  if (name == nullptr) return false;
  *out = name;
  PORT_Free(name);
  return !out->empty();
}

using ks::db185::SameFile;

char* CopyName(void* arg, int) {
  const char* name = static_cast<const char*>(arg);
  const size_t n = std::strlen(name) + 1;
  char* copy = static_cast<char*>(PORT_Alloc(n));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

// A certificate of a certificate record, decoded afresh, with the record,
// its trust and the handle attached; null when the DER does not decode.
CERTCertificate* CertOfEntry(CERTCertDBHandle* handle, DBCertEntry* entry) {
  CERTCertificate* cert = CERT_DecodeDERCertificate(&entry->derCert, PR_TRUE, entry->nickname);
  if (cert == nullptr) return nullptr;
  cert->dbEntry = entry;
  cert->trust = &entry->trust;
  cert->dbhandle = handle;
  cert->isperm = 1;
  return cert;
}

// The certificate stored under a key, decoded; null when absent or damaged.
Cert StoredCert(CERTCertDBHandle* handle, const SECItem& certKey) {
  Entry<DBCertEntry> entry(ReadDBCertEntry(handle, &certKey));
  if (!entry) return nullptr;
  return Cert(CERT_DecodeDERCertificate(&entry->derCert, PR_TRUE, nullptr));
}

// ------------------------------------------------------------ upgrades

// One record of a file, copied.
struct RawRecord {
  Bytes key;
  Bytes value;
};

// Every record of a file (copied, so callbacks may change the file);
// -1 when it cannot be read.
int CollectRecords(DB* db, std::vector<RawRecord>* out) {
  DBT k{}, v{};
  ks::db185::RecordWalk walk(db);
  int rc;
  while ((rc = certdb_Walk(&walk, &k, &v)) == 0) {
    out->push_back(RawRecord{BytesOf(k.data, k.size), BytesOf(v.data, v.size)});
  }
  return rc < 0 ? -1 : 0;
}

// The text of a key after its kind byte, up to its NUL.
std::string KeyText(const Bytes& key) {
  std::string s(key.begin() + 1, key.end());
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// A nickname the new file can take for the subject: null when none was
// given or another subject holds it already.
const char* UsableNickname(CERTCertDBHandle* handle, const char* nickname, const SECItem* derSubject) {
  if (nickname == nullptr || SEC_CertNicknameConflict(nickname, derSubject, handle)) return nullptr;
  return nickname;
}

struct V5Context {
  CERTCertDBHandle* target;
  bool failed;
};

SECStatus AddV5Cert(CERTCertificate* cert, SECItem*, void* arg) {
  auto* cx = static_cast<V5Context*>(arg);
  CERTCertTrust trust = *cert->trust;
  if (cert->emailAddr != nullptr && trust.emailFlags == 0 && (trust.sslFlags & TRUST_USER) != 0) {
    trust.emailFlags = TRUST_USER;
  }
  if (SEC_CertDBKeyConflict(&cert->derCert, cx->target)) return SEC_SUCCESS;
  const char* nickname = UsableNickname(cx->target, cert->dbEntry->nickname, &cert->derSubject);
  Entry<DBCertEntry> added(AddCertToPermDB(cx->target, cert, nickname, &trust));
  if (!added) {
    cx->failed = true;
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Builds the version-7 file for `name` (which must not exist) under another
// name beside it and links it into place: filled from an older file when
// the callback names one, else with the built-in roots. The caller holds
// the exclusive lock of the directory, so no other process of the system
// builds it at the same time, and opens wait for it. A failure leaves no
// file (nor one half made).
SECStatus CreatePermDB(CERTCertDBHandle* handle, const std::string& name, CERTDBNameCallback namecb, void* cbarg,
                       const ks::db185::FileLock& dir) {
  // A creator killed before its file was in place left its copy: gone now.
  ks::db185::NewFile::RemoveStaleFiles(name);
  ks::db185::NewFile file(name);
  if (!file.Create()) return ks::seckey::FailNewFile(file);
  // The handle fills the new file directly: nobody else sees it yet.
  handle->permCertDB = file.db();
  bool ok = true;
  {
    Entry<DBVersionEntry> version(NewDBVersionEntry(0));
    ok = version && WriteDBVersionEntry(handle, version.get()) == SEC_SUCCESS;
  }
  int upgradedFrom = 0;
  for (int v = 6; ok && v >= 4 && upgradedFrom == 0; --v) {
    std::string oldName;
    if (!AskName(namecb, cbarg, v, &oldName) || SameFile(oldName, name)) continue;
    DB* old = OpenHash(oldName.c_str(), O_RDONLY);
    if (old == nullptr) continue;
    SECStatus rv = v == 6 ? UpdateV6DB(handle, old) : v == 5 ? UpdateV5DB(handle, old) : UpdateV4DB(handle, old);
    CloseDb(old);
    ok = rv == SEC_SUCCESS;
    upgradedFrom = v;
  }
  if (ok && (upgradedFrom == 0 || upgradedFrom == 4)) ok = CERT_InitCertDB(handle) == SEC_SUCCESS;
  if (ok) ok = CERT_AddNewCerts(handle) == SEC_SUCCESS;
  handle->permCertDB = nullptr;  // the new file's until installed
  if (!ok || !dir.held()) return Fail(SECERR_BAD_DATABASE);
  return file.Install(false) ? SEC_SUCCESS : ks::seckey::FailNewFile(file);
}

// Opens an existing file: a version-7 database, read-only or (when it may
// be written) read-write, brought to this release's root list.
SECStatus OpenExistingPermDB(CERTCertDBHandle* handle, const std::string& name, bool readOnly) {
  if (!readOnly && access(name.c_str(), W_OK) != 0) return Fail(SECERR_BAD_DATABASE);
  if (ks::cert::AttachPermFile(handle, name, readOnly) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  if (!readOnly) (void)CERT_AddNewCerts(handle);
  return SEC_SUCCESS;
}

}  // namespace

namespace ks::cert {

Journal::~Journal() {
  if (!committed_) Rollback();
}

bool Journal::Before(const std::vector<unsigned char>& key) {
  Saved s{key, {}, false};
  const int rc = PermGet(h_, key, &s.value);
  if (rc < 0) return false;
  s.existed = rc == 0;
  saved_.push_back(std::move(s));
  return true;
}

void Journal::Rollback() {
  if (saved_.empty()) return;
  const ks::sec::SavedError why;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    DBT k{it->key.data(), it->key.size()};
    if (it->existed) {
      DBT v{it->value.data(), it->value.size()};
      (void)PutRecord(h_, &k, &v);
    } else {
      (void)DeleteRecord(h_, &k);
    }
  }
  why.Restore();
}

// Puts a certificate's key and key ID into its subject record, before the
// first listed certificate it is newer than (else last). False on memory
// failure; a key listed already is left where it is.
bool InsertIntoSubject(CERTCertDBHandle* handle, DBSubjectEntry* subject, CERTCertificate* cert) {
  const uint32_t n = subject->ncerts;
  for (uint32_t i = 0; i < n; ++i) {
    if (SECITEM_CompareItem(&subject->certKeys[i], &cert->certKey) == 0) return true;
  }
  uint32_t at = n;
  for (uint32_t i = 0; i < n; ++i) {
    Cert other = StoredCert(handle, subject->certKeys[i]);
    if (other && CERT_IsNewer(cert, other.get())) {
      at = i;
      break;
    }
  }
  PLArenaPool* a = subject->common.arena;
  auto* keys = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem) * (n + 1)));
  auto* ids = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem) * (n + 1)));
  if (keys == nullptr || ids == nullptr) return false;
  for (uint32_t i = 0, j = 0; i <= n; ++i) {
    if (i == at) {
      if (SECITEM_CopyItem(a, &keys[i], &cert->certKey) != SEC_SUCCESS ||
          SECITEM_CopyItem(a, &ids[i], &cert->subjectKeyID) != SEC_SUCCESS) {
        return false;
      }
    } else {
      keys[i] = subject->certKeys[j];
      ids[i] = subject->keyIDs[j];
      ++j;
    }
  }
  subject->certKeys = keys;
  subject->keyIDs = ids;
  subject->ncerts = n + 1;
  return true;
}

}  // namespace ks::cert

// ------------------------------------------------------------ opening

SECStatus SEC_OpenPermCertDB(CERTCertDBHandle* handle, PRBool readOnly, CERTDBNameCallback namecb, void* cbarg) {
  if (handle == nullptr || namecb == nullptr) return Fail(SECERR_BAD_DATABASE);
  certdb_InitDBLock();
  std::string name;
  if (!AskName(namecb, cbarg, CERT_DB_FILE_VERSION, &name)) return Fail(SECERR_BAD_DATABASE);
  for (int round = 0; round < 3; ++round) {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) return OpenExistingPermDB(handle, name, readOnly != PR_FALSE);
    if (errno != ENOENT) return Fail(SECERR_BAD_DATABASE);
    // A process building the file holds its directory's lock: wait for it
    // and look again.
    ks::db185::FileLock dir(ks::db185::DirectoryOf(name),
                            readOnly ? ks::db185::FileLock::kShared : ks::db185::FileLock::kExclusive);
    if (!dir.held()) return Fail(SECERR_BAD_DATABASE);
    if (access(name.c_str(), F_OK) == 0) continue;
    if (readOnly) return Fail(SECERR_BAD_DATABASE);
    if (CreatePermDB(handle, name, namecb, cbarg, dir) != SEC_SUCCESS &&
        access(name.c_str(), F_OK) != 0) {  // else made meanwhile by a process that did not wait
      return SEC_FAILURE;
    }
  }
  return Fail(SECERR_BAD_DATABASE);
}

SECStatus CERT_OpenCertDB(CERTCertDBHandle* handle, PRBool readOnly, CERTDBNameCallback namecb, void* cbarg) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  certdb_InitDBLock();
  handle->permCertDB = nullptr;
  handle->permFile = nullptr;
  handle->generation = 0;
  handle->dbMon = PR_NewMonitor();
  handle->tempCertDB = OpenHash(nullptr, O_RDWR | O_CREAT);
  if (handle->dbMon == nullptr || handle->tempCertDB == nullptr ||
      SEC_OpenPermCertDB(handle, readOnly, namecb, cbarg) != SEC_SUCCESS) {
    // Seeding may have left subject lists in the store before it failed.
    if (handle->tempCertDB != nullptr) ks::cert::FreeSubjectLists(handle);
    ks::cert::DetachPermFile(handle);
    CloseDb(handle->tempCertDB);
    if (handle->dbMon != nullptr) PR_DestroyMonitor(handle->dbMon);
    handle->dbMon = nullptr;
    return Fail(SECERR_BAD_DATABASE);
  }
  return SEC_SUCCESS;
}

SECStatus CERT_OpenCertDBFilename(CERTCertDBHandle* handle, char* certdbname, PRBool readOnly) {
  if (certdbname == nullptr) return Fail(SECERR_BAD_DATABASE);
  return CERT_OpenCertDB(handle, readOnly, CopyName, certdbname);
}

void CERT_ClosePermCertDB(CERTCertDBHandle* handle) {
  if (handle == nullptr) return;
  ks::cert::DetachPermFile(handle);
}

void CERT_CloseCertDB(CERTCertDBHandle* handle) {
  if (handle == nullptr) return;
  CERTCertDBHandle* expected = handle;
  g_defaultCertDb.compare_exchange_strong(expected, nullptr);
  ks::cert::DetachPermFile(handle);
  if (handle->tempCertDB != nullptr) ks::cert::FreeSubjectLists(handle);
  if (handle->tempCertDB != nullptr) ks::cert::FreeCachedCrls(handle);
  CloseDb(handle->tempCertDB);
  if (handle->dbMon != nullptr) PR_DestroyMonitor(handle->dbMon);
  handle->dbMon = nullptr;
}

// Tokens see certificates of the default database through the table of
// certificate operations, installed with it.
void CERT_SetDefaultCertDB(CERTCertDBHandle* handle) {
  g_defaultCertDb.store(handle);
  CERT_InstallTokenCertOps(handle != nullptr);
}
CERTCertDBHandle* CERT_GetDefaultCertDB() { return g_defaultCertDb.load(); }

// The first entry of the monitor is where the handle follows what other
// processes wrote: nothing of the store is in use then.
void CERT_LockDB(CERTCertDBHandle* handle) {
  if (handle == nullptr || handle->dbMon == nullptr) return;
  PR_EnterMonitor(handle->dbMon);
  if (handle->permFile != nullptr && PR_GetMonitorEntryCount(handle->dbMon) == 1) ks::cert::SyncWithFile(handle);
}

void CERT_UnlockDB(CERTCertDBHandle* handle) {
  if (handle != nullptr && handle->dbMon != nullptr) PR_ExitMonitor(handle->dbMon);
}

// ------------------------------------------------------------ upgrades

SECStatus UpdateV6DB(CERTCertDBHandle* handle, DB* updatedb) {
  if (handle == nullptr || handle->permCertDB == nullptr || updatedb == nullptr) return Fail(SECERR_BAD_DATABASE);
  std::vector<RawRecord> records;
  if (CollectRecords(updatedb, &records) != 0) return Fail(SECERR_BAD_DATABASE);
  // Pass 1: every version-6 record in its version-7 form.
  for (RawRecord& r : records) {
    if (r.value.size() < 3 || r.value[0] != 6 || r.key.empty()) continue;
    Bytes v = r.value;
    v[0] = CERT_DB_FILE_VERSION;
    if (v[1] == DB_ENTRY_TYPE_SUBJECT) {
      if (v.size() < 5) continue;  // no count: not a subject record
      v.insert(v.begin() + 5, 4, 0);
    } else if (v[1] == DB_ENTRY_TYPE_CERT) {
      if (v.size() < 6) continue;
      Bytes w(v.begin(), v.begin() + 3);
      for (int i = 0; i < 3; ++i) {
        w.push_back(0);
        w.push_back(v[3 + i]);
      }
      w.insert(w.end(), v.begin() + 6, v.end());
      v = std::move(w);
    }
    DBT k{r.key.data(), r.key.size()};
    DBT d{v.data(), v.size()};
    if (certdb_Put(handle->permCertDB, &k, &d, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  }
  if (certdb_Sync(handle->permCertDB, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  // Pass 2: nicknames and e-mail addresses into the subject records.
  for (RawRecord& r : records) {
    if (r.value.size() < 3 || r.value[0] != 6 || r.key.size() < 2) continue;
    const std::string text = KeyText(r.key);
    if (r.key[0] == DB_ENTRY_TYPE_NICKNAME) {
      Entry<DBNicknameEntry> nick(ReadDBNicknameEntry(handle, text.c_str()));
      if (!nick) continue;
      Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, &nick->subjectName));
      if (!subject) continue;
      subject->nickname = PORT_ArenaStrdup(subject->common.arena, text.c_str());
      if (subject->nickname == nullptr || WriteDBSubjectEntry(handle, subject.get()) != SEC_SUCCESS) {
        return Fail(SECERR_BAD_DATABASE);
      }
    } else if (r.key[0] == DB_ENTRY_TYPE_SMIME_PROFILE) {
      Entry<DBSMimeEntry> smime(ReadDBSMimeEntry(handle, text.c_str()));
      if (!smime) continue;
      Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, &smime->subjectName));
      if (!subject) continue;
      subject->emailAddr = PORT_ArenaStrdup(subject->common.arena, smime->emailAddr);
      if (subject->emailAddr == nullptr || WriteDBSubjectEntry(handle, subject.get()) != SEC_SUCCESS) {
        return Fail(SECERR_BAD_DATABASE);
      }
    }
  }
  return certdb_Sync(handle->permCertDB, 0) == 0 ? SEC_SUCCESS : Fail(SECERR_BAD_DATABASE);
}

SECStatus UpdateV5DB(CERTCertDBHandle* handle, DB* updatedb) {
  if (handle == nullptr || handle->permCertDB == nullptr || updatedb == nullptr) return Fail(SECERR_BAD_DATABASE);
  CERTCertDBHandle old{};
  old.permCertDB = updatedb;
  old.dbMon = PR_NewMonitor();
  if (old.dbMon == nullptr) return Fail(SECERR_NO_MEMORY);
  V5Context cx{handle, false};
  const SECStatus rv = SEC_TraversePermCerts(&old, AddV5Cert, &cx);
  PR_DestroyMonitor(old.dbMon);
  // An old file without certificates upgrades to an empty one.
  if (cx.failed || (rv != SEC_SUCCESS && CERT_NumPermCerts(&old) > 0)) return Fail(SECERR_BAD_DATABASE);
  return SEC_SUCCESS;
}

SECStatus UpdateV4DB(CERTCertDBHandle* handle, DB* updatedb) {
  if (handle == nullptr || handle->permCertDB == nullptr || updatedb == nullptr) return Fail(SECERR_BAD_DATABASE);
  std::vector<RawRecord> records;
  if (CollectRecords(updatedb, &records) != 0) return Fail(SECERR_BAD_DATABASE);
  for (RawRecord& r : records) {
    if (r.value.size() == 1) continue;
    Entry<DBCertEntry> entry(DecodeV4DBCertEntry(r.value.data(), static_cast<int>(r.value.size())));
    if (!entry) continue;
    Cert cert(CERT_DecodeDERCertificate(&entry->derCert, PR_TRUE, entry->nickname));
    if (!cert || SEC_CertDBKeyConflict(&cert->derCert, handle)) continue;
    const char* nickname = UsableNickname(handle, entry->nickname, &cert->derSubject);
    Entry<DBCertEntry> added(AddCertToPermDB(handle, cert.get(), nickname, &entry->trust));
    if (!added) return Fail(SECERR_BAD_DATABASE);
  }
  return SEC_SUCCESS;
}

// ------------------------------------------------------------ adding

DBCertEntry* AddCertToPermDB(CERTCertDBHandle* handle, CERTCertificate* cert, const char* nickname,
                             const CERTCertTrust* trust) {
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || cert == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  // One change as a whole: no other process writes between the reads and
  // the writes below.
  FileAccess file(handle, FileAccess::kWrite);
  if (!file.ok()) return nullptr;
  const Bytes certKey = KeyBytes(DB_ENTRY_TYPE_CERT, cert->certKey);
  const Bytes subjectKey = KeyBytes(DB_ENTRY_TYPE_SUBJECT, cert->derSubject);
  int rc = PermGet(handle, certKey, nullptr);
  if (rc < 0) return PORT_SetError(SECERR_BAD_DATABASE), nullptr;
  if (rc == 0) return PORT_SetError(SECERR_INVALID_ARGS), nullptr;  // never replace a stored certificate

  // The subject record in the file, when there is one; one that exists but
  // does not decode is not overwritten.
  rc = PermGet(handle, subjectKey, nullptr);
  if (rc < 0) return PORT_SetError(SECERR_BAD_DATABASE), nullptr;
  Entry<DBSubjectEntry> subject;
  if (rc == 0) {
    subject.reset(ReadDBSubjectEntry(handle, &cert->derSubject));
    if (!subject) return nullptr;
  }
  // A subject with a nickname keeps it for all its certificates.
  const bool subjectNamed = subject && subject->ncerts >= 1 && subject->nickname != nullptr;
  const char* useName = subjectNamed ? subject->nickname : nickname;
  const bool writeNickname = !subjectNamed && nickname != nullptr;
  if (writeNickname && SEC_CertNicknameConflict(nickname, &cert->derSubject, handle)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }

  ks::cert::Journal journal(handle);
  Entry<DBCertEntry> certEntry(NewDBCertEntry(&cert->derCert, useName, trust, 0));
  if (!certEntry || !journal.Before(certKey) || WriteDBCertEntry(handle, certEntry.get()) != SEC_SUCCESS) {
    return nullptr;
  }
  if (writeNickname) {
    Entry<DBNicknameEntry> nick(NewDBNicknameEntry(nickname, &cert->derSubject, 0));
    SECItem nickItem{0, reinterpret_cast<unsigned char*>(const_cast<char*>(nickname)),
                     static_cast<unsigned>(std::strlen(nickname) + 1)};
    if (!nick || !journal.Before(KeyBytes(DB_ENTRY_TYPE_NICKNAME, nickItem)) ||
        WriteDBNicknameEntry(handle, nick.get()) != SEC_SUCCESS) {
      return nullptr;
    }
  }
  if (subject) {
    if (subject->nickname == nullptr && nickname != nullptr &&
        (subject->nickname = PORT_ArenaStrdup(subject->common.arena, nickname)) == nullptr) {
      return nullptr;
    }
    if (!ks::cert::InsertIntoSubject(handle, subject.get(), cert)) return nullptr;
  } else {
    subject.reset(NewDBSubjectEntry(&cert->derSubject, &cert->certKey, &cert->subjectKeyID, nickname, nullptr, 0));
    if (!subject) return nullptr;
  }
  if (!journal.Before(subjectKey) || WriteDBSubjectEntry(handle, subject.get()) != SEC_SUCCESS) return nullptr;
  journal.Commit();
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) return nullptr;
  return certEntry.release();
}

PRBool SEC_CertDBKeyConflict(const SECItem* derCert, CERTCertDBHandle* handle) {
  if (derCert == nullptr || handle == nullptr) return PR_TRUE;
  Pool pool(PORT_NewArena(2048));
  SECItem certKey{};
  if (!pool || CERT_KeyFromDERCert(pool.get(), derCert, &certKey) != SEC_SUCCESS) return PR_TRUE;
  const Bytes key = KeyBytes(DB_ENTRY_TYPE_CERT, certKey);
  if (handle->tempCertDB != nullptr && RawGet(handle->tempCertDB, key, nullptr) != 1) return PR_TRUE;
  // Found, or cannot tell.
  if (ks::cert::HasPermDB(handle) && PermGet(handle, key, nullptr) != 1) return PR_TRUE;
  return PR_FALSE;
}

PRBool SEC_CertNicknameConflict(const char* nickname, const SECItem* derSubject, CERTCertDBHandle* handle) {
  if (nickname == nullptr || handle == nullptr || !ks::cert::HasPermDB(handle)) return PR_FALSE;
  Entry<DBNicknameEntry> entry(ReadDBNicknameEntry(handle, nickname));
  if (!entry) return PR_FALSE;
  return derSubject == nullptr || SECITEM_CompareItem(&entry->subjectName, derSubject) != 0 ? PR_TRUE : PR_FALSE;
}

// ------------------------------------------------------------ finding

DBCertEntry* SEC_FindPermCertByKey(CERTCertDBHandle* handle, const SECItem* certKey) {
  return ReadDBCertEntry(handle, certKey);
}

DBCertEntry* SEC_FindPermCertByName(CERTCertDBHandle* handle, const SECItem* derSubject) {
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, derSubject));
  if (!subject || subject->ncerts == 0) return nullptr;
  return ReadDBCertEntry(handle, &subject->certKeys[0]);
}

DBCertEntry* SEC_FindPermCertByNickname(CERTCertDBHandle* handle, const char* nickname) {
  if (nickname == nullptr) return nullptr;
  Entry<DBNicknameEntry> nick(ReadDBNicknameEntry(handle, nickname));
  if (!nick) return nullptr;
  return SEC_FindPermCertByName(handle, &nick->subjectName);
}

// ------------------------------------------------------------ walking

SECStatus SEC_TraverseDBEntries(CERTCertDBHandle* handle, DBEntryType type, PermCertCallback callback,
                                void* udata) {
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || callback == nullptr) return Fail(SECERR_BAD_DATABASE);
  std::vector<RawRecord> records;
  {
    FileAccess file(handle, FileAccess::kRead);
    if (!file.ok() || handle->permCertDB == nullptr || CollectRecords(handle->permCertDB, &records) != 0 ||
        records.empty()) {
      return Fail(SECERR_BAD_DATABASE);
    }
  }
  for (RawRecord& r : records) {
    if (r.key.empty() || r.key[0] != static_cast<unsigned char>(type)) continue;
    SECItem data = ItemOf(r.value);
    SECItem key{0, r.key.data() + 1, static_cast<unsigned>(r.key.size() - 1)};
    const SECStatus rv = callback(&data, &key, type, udata);
    if (rv != SEC_SUCCESS) return rv;
  }
  return SEC_SUCCESS;
}

namespace {

struct PermCertWalk {
  CERTCertDBHandle* handle;
  CERTPermCertCallback func;
  void* arg;
};

// The certificate record of a record's whole value: records of this
// version and of the older ones kept with a header (5 and 6, read while
// upgrading). Null when the value is no such record or is damaged, and
// then *memory tells whether memory ran out.
Entry<DBCertEntry> CertRecordOfValue(const SECItem* data, bool* memory) {
  *memory = false;
  if (data->len < 3 || data->data[1] != DB_ENTRY_TYPE_CERT || data->data[0] < 5 ||
      data->data[0] > CERT_DB_FILE_VERSION) {
    return nullptr;
  }
  Entry<DBCertEntry> entry(NewDBCertEntry(data, nullptr, nullptr, data->data[2]));
  if (!entry) {
    *memory = true;
    return nullptr;
  }
  entry->common.version = data->data[0];
  SECItem body{0, data->data + 3, data->len - 3};
  if (DecodeDBCertEntry(entry.get(), &body) != SEC_SUCCESS) return nullptr;
  entry->common.version = CERT_DB_FILE_VERSION;
  return entry;
}

SECStatus VisitCertRecord(const SECItem* data, const SECItem* key, DBEntryType, void* arg) {
  auto* walk = static_cast<PermCertWalk*>(arg);
  bool memory = false;
  Entry<DBCertEntry> entry = CertRecordOfValue(data, &memory);
  if (!entry) return memory ? SEC_FAILURE : SEC_SUCCESS;  // damaged: passed over
  CERTCertificate* cert = CertOfEntry(walk->handle, entry.get());
  if (cert == nullptr) return SEC_SUCCESS;
  entry.release();  // now the certificate's
  SECItem k = *key;
  const SECStatus rv = walk->func(cert, &k, walk->arg);
  CERT_DestroyCertificate(cert);
  return rv;
}

SECStatus CountRecord(const SECItem*, const SECItem*, DBEntryType, void* arg) {
  ++*static_cast<int*>(arg);
  return SEC_SUCCESS;
}

}  // namespace

CERTCertificate* SEC_DecodePermCertRecord(CERTCertDBHandle* handle, const SECItem* value, PRBool userOnly) {
  bool memory = false;
  Entry<DBCertEntry> entry = CertRecordOfValue(value, &memory);
  if (!entry) return nullptr;
  const CERTCertTrust& t = entry->trust;
  if (userOnly && ((t.sslFlags | t.emailFlags | t.objectSigningFlags) & TRUST_USER) == 0) return nullptr;
  CERTCertificate* cert = CertOfEntry(handle, entry.get());
  if (cert != nullptr) entry.release();  // now the certificate's
  return cert;
}

SECStatus SEC_TraversePermCerts(CERTCertDBHandle* handle, CERTPermCertCallback certfunc, void* udata) {
  if (handle == nullptr || certfunc == nullptr) return Fail(SECERR_BAD_DATABASE);
  Monitor mon(handle);
  PermCertWalk walk{handle, certfunc, udata};
  return SEC_TraverseDBEntries(handle, DB_ENTRY_TYPE_CERT, VisitCertRecord, &walk);
}

int CERT_NumPermCerts(CERTCertDBHandle* handle) {
  int n = 0;
  if (SEC_TraverseDBEntries(handle, DB_ENTRY_TYPE_CERT, CountRecord, &n) != SEC_SUCCESS) return 0;
  return n;
}

int CERT_NumPermCertsForSubject(CERTCertDBHandle* handle, const SECItem* derSubject) {
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, derSubject));
  return subject ? static_cast<int>(subject->ncerts) : -1;
}

int CERT_NumPermCertsForNickname(CERTCertDBHandle* handle, const char* nickname) {
  if (nickname == nullptr) return 0;
  Entry<DBNicknameEntry> nick(ReadDBNicknameEntry(handle, nickname));
  if (!nick) return 0;
  const int n = CERT_NumPermCertsForSubject(handle, &nick->subjectName);
  return n < 0 ? 0 : n;
}

int CERT_NumPermCertsForCertSubject(CERTCertificate* cert) {
  if (cert == nullptr || cert->dbhandle == nullptr) return 0;
  const int n = CERT_NumPermCertsForSubject(cert->dbhandle, &cert->derSubject);
  return n < 0 ? 0 : n;
}

// ------------------------------------------------------------ trust and content version

SECStatus CERT_ChangeCertTrust(CERTCertDBHandle* handle, CERTCertificate* cert, const CERTCertTrust* trust) {
  if (handle == nullptr || cert == nullptr || trust == nullptr) return Fail(SECERR_INVALID_ARGS);
  FileAccess file(handle, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  // The record as the file holds it now, so that what another process
  // changed in it (a nickname) stays; one deleted meanwhile is not written
  // back without its subject.
  Entry<DBCertEntry> stored;
  if (cert->dbEntry != nullptr && !(stored = Entry<DBCertEntry>(ReadDBCertEntry(handle, &cert->certKey)))) {
    return SEC_FAILURE;
  }
  CERT_LockCertTrust(cert);
  const bool hasTrust = cert->trust != nullptr;
  CERT_UnlockCertTrust(cert);
  if (!hasTrust) return Fail(SECERR_INVALID_ARGS);
  if (stored) {
    stored->trust = *trust;
    if (file.Finish(WriteDBCertEntry(handle, stored.get())) != SEC_SUCCESS) return SEC_FAILURE;
  }
  // The certificate takes the trust once the file holds it.
  CERT_LockCertTrust(cert);
  SECStatus rv = SEC_SUCCESS;
  if (cert->trust == nullptr) {
    rv = Fail(SECERR_INVALID_ARGS);
  } else {
    *cert->trust = *trust;
  }
  CERT_UnlockCertTrust(cert);
  return rv;
}

int CERT_GetDBContentVersion(CERTCertDBHandle* handle) {
  Entry<DBContentVersionEntry> entry(ReadDBContentVersionEntry(handle));
  return entry ? entry->contentVersion : 0;
}

void CERT_SetDBContentVersion(int, CERTCertDBHandle* handle) {
  Entry<DBContentVersionEntry> entry(NewDBContentVersionEntry(0));
  if (entry) (void)WriteDBContentVersionEntry(handle, entry.get());
}
