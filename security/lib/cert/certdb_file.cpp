// The permanent file of a certificate database handle as several processes
// use it (see certdb.h): the file's flock around every read and write, the
// read-only view read again when another process changed the file, the
// read-write view opened for the length of a write only.
#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/errors.h"

namespace ks::cert {

// What a handle knows of its permanent file. Every field is used under the
// handle's monitor.
struct PermFile {
  std::string name;
  bool readOnly = false;
  // The file as the view last read or wrote it.
  ks::db185::FileState seen;
  // Nested FileAccess scopes; the outermost holds the lock.
  int depth = 0;
  std::optional<ks::db185::FileLock> lock;
  bool failed = false;    // the outermost scope could not lock or read the file
  bool writable = false;  // permCertDB is this write scope's read-write view
  ks::db185::FileState beforeWrite;
  // Another process changed the file since the store last followed it.
  bool storeStale = false;
  // The times the view was opened again for a change of the file (its own
  // writes and other processes'); see CERT_CertDBGeneration.
  unsigned long long generation = 0;
};

namespace {

constexpr unsigned char kVersionKey[] = {DB_ENTRY_TYPE_VERSION, 'V', 'e', 'r', 's', 'i', 'o', 'n', 0};

void CloseDb(DB*& db) {
  if (db != nullptr) {
    certdb_Close(db);
    db = nullptr;
  }
}

// The file opened as a hash database when it is a version-7 certificate
// database, else null (a file that is not is never opened for writing
// before this has been seen read-only).
DB* OpenView(const std::string& name, int flags) {
  DB* db = dbopen(name.c_str(), flags, 0600, DB_HASH, nullptr);
  if (db == nullptr) return nullptr;
  DBT key{const_cast<unsigned char*>(kVersionKey), sizeof kVersionKey};
  DBT value{};
  const auto* v = certdb_Get(db, &key, &value, 0) == 0 ? static_cast<const unsigned char*>(value.data) : nullptr;
  if (v == nullptr || value.size < 3 || v[0] != CERT_DB_FILE_VERSION || v[1] != DB_ENTRY_TYPE_VERSION) {
    certdb_Close(db);
    return nullptr;
  }
  return db;
}

// Under the lock: opens the view again when the file is not as the view
// last saw it. False when the file cannot be read (error set).
bool Refresh(CERTCertDBHandle* h, PermFile* pf) {
  ks::db185::FileState now;
  if (!ks::db185::ReadFileState(pf->lock->fd(), &now)) {
    if (h->permCertDB != nullptr) return true;
    PORT_SetError(SECERR_BAD_DATABASE);
    return false;
  }
  if (h->permCertDB != nullptr && now == pf->seen) return true;
  CloseDb(h->permCertDB);
  h->permCertDB = OpenView(pf->name, O_RDONLY);
  if (h->permCertDB == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return false;
  }
  pf->seen = now;
  pf->storeStale = true;
  ++pf->generation;
  return true;
}

// The end of a write: the read-write view synced and closed (the 1.85
// library writes its header then), the file marked changed, the read-only
// view opened again.
void FinishWrite(CERTCertDBHandle* h, PermFile* pf) {
  if (h->permCertDB != nullptr) {
    (void)certdb_Sync(h->permCertDB, 0);
    CloseDb(h->permCertDB);
  }
  pf->writable = false;
  ++pf->generation;
  (void)ks::db185::AdvanceModificationTime(pf->lock->fd(), pf->beforeWrite);
  h->permCertDB = OpenView(pf->name, O_RDONLY);
  if (h->permCertDB == nullptr || !ks::db185::ReadFileState(pf->lock->fd(), &pf->seen)) {
    pf->seen = ks::db185::FileState{};  // read again by the next scope
  }
}

// The handle's monitor for a scope, without following the file at its
// first entry (attaching and detaching the file).
class PlainMonitor {
 public:
  explicit PlainMonitor(CERTCertDBHandle* h) : mon_(h->dbMon) {
    if (mon_ != nullptr) PR_EnterMonitor(mon_);
  }
  ~PlainMonitor() {
    if (mon_ != nullptr) PR_ExitMonitor(mon_);
  }
  PlainMonitor(const PlainMonitor&) = delete;
  PlainMonitor& operator=(const PlainMonitor&) = delete;

 private:
  PRMonitor* mon_;
};

bool OutermostMonitorEntry(CERTCertDBHandle* h) {
  return h->dbMon == nullptr || PR_GetMonitorEntryCount(h->dbMon) == 1;
}

}  // namespace

FileAccess::FileAccess(CERTCertDBHandle* handle, Mode mode) : handle_(handle) {
  if (handle_ == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  CERT_LockDB(handle_);
  PermFile* pf = handle_->permFile;
  if (pf == nullptr) {
    ok_ = true;
    return;
  }
  if (pf->depth++ > 0) {
    // Inside a scope of this thread: its lock serves, made exclusive for a
    // write inside a read (the file is then read again).
    ok_ = !pf->failed;
    if (ok_ && mode == kWrite && pf->lock->mode() != ks::db185::FileLock::kExclusive) {
      if (pf->readOnly) {
        ok_ = false;
      } else if (!pf->lock->MakeExclusive() || !Refresh(handle_, pf)) {
        pf->failed = true;
        ok_ = false;
      }
    }
    if (!ok_) PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  if (mode == kWrite && pf->readOnly) {
    pf->failed = true;
    PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  pf->lock.emplace(pf->name, mode == kWrite ? ks::db185::FileLock::kExclusive : ks::db185::FileLock::kShared);
  if (!pf->lock->held() && mode == kRead && errno == ENOENT && handle_->permCertDB != nullptr) {
    // The file was removed: the view still reads what it held, and no
    // process can change that any more (nothing is written to it).
    ok_ = true;
    return;
  }
  if (!pf->lock->held() && mode == kRead && (errno == EACCES || errno == EPERM) && handle_->permCertDB != nullptr) {
    // This process may no longer open the file (a server that has taken
    // another user since it opened its databases): it reads through the
    // view it has, under a lock on that view's own descriptor, and cannot
    // open a newer view of the file.
    DB* view = handle_->permCertDB;
    pf->lock.emplace(ks::db185::FileLock::OnDescriptor{view->fd(view)}, ks::db185::FileLock::kShared);
    ok_ = pf->lock->held();
    if (!ok_) {
      pf->failed = true;
      PORT_SetError(SECERR_BAD_DATABASE);
    }
    return;
  }
  if (!pf->lock->held() || !Refresh(handle_, pf)) {
    pf->failed = true;
    PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  // A scope that is the first entry of the monitor may bring the store up
  // to the file: no caller of this thread holds parts of it.
  if (pf->storeStale && OutermostMonitorEntry(handle_)) {
    pf->storeStale = false;
    ResyncStore(handle_);
  }
  ok_ = true;
}

FileAccess::~FileAccess() {
  if (handle_ == nullptr) return;
  if (PermFile* pf = handle_->permFile; pf != nullptr && --pf->depth == 0) {
    if (pf->writable) FinishWrite(handle_, pf);
    pf->lock.reset();
    pf->failed = false;
  }
  CERT_UnlockDB(handle_);
}

bool BeginWrite(CERTCertDBHandle* handle) {
  PermFile* pf = handle->permFile;
  if (pf == nullptr) return true;
  assert(handle->dbMon == nullptr || PR_GetMonitorEntryCount(handle->dbMon) > 0);
  if (pf->depth == 0 || pf->failed || pf->lock->mode() != ks::db185::FileLock::kExclusive) {
    assert(false && "a write outside a write scope");
    PORT_SetError(SECERR_BAD_DATABASE);
    return false;
  }
  if (pf->writable) return true;
  if (!ks::db185::ReadFileState(pf->lock->fd(), &pf->beforeWrite)) pf->beforeWrite = pf->seen;
  CloseDb(handle->permCertDB);
  handle->permCertDB = OpenView(pf->name, O_RDWR);
  if (handle->permCertDB == nullptr) {
    handle->permCertDB = OpenView(pf->name, O_RDONLY);
    PORT_SetError(SECERR_BAD_DATABASE);
    return false;
  }
  pf->writable = true;
  return true;
}

SECStatus AttachPermFile(CERTCertDBHandle* handle, const std::string& name, bool readOnly) {
  PlainMonitor mon(handle);
  DetachPermFile(handle);
  handle->permFile = new PermFile{};
  handle->permFile->name = name;
  handle->permFile->readOnly = readOnly;
  bool ok;
  {
    // Opens the view; the store follows the file at the next first entry
    // of the monitor.
    FileAccess view(handle, FileAccess::kRead);
    ok = view.ok();
  }
  if (!ok) {
    DetachPermFile(handle);
    return ks::sec::Fail(SECERR_BAD_DATABASE);
  }
  return SEC_SUCCESS;
}

void DetachPermFile(CERTCertDBHandle* handle) {
  PermFile* pf;
  {
    PlainMonitor mon(handle);
    CloseDb(handle->permCertDB);
    pf = handle->permFile;
    handle->permFile = nullptr;
  }
  delete pf;
}

void SyncWithFile(CERTCertDBHandle* handle) {
  assert(handle->dbMon == nullptr || PR_GetMonitorEntryCount(handle->dbMon) == 1);
  PermFile* pf = handle->permFile;
  if (pf == nullptr || pf->depth != 0) return;
  // The common case costs one stat: every write leaves a modification time
  // no process saw before.
  if (!pf->storeStale && handle->permCertDB != nullptr) {
    ks::db185::FileState quick = pf->seen;
    if (ks::db185::StatFileState(pf->name, &quick) && quick == pf->seen) return;
  }
  FileAccess view(handle, FileAccess::kRead);
  if (view.ok() && pf->storeStale) {
    pf->storeStale = false;
    ResyncStore(handle);
  }
}

}  // namespace ks::cert

unsigned long long CERT_CertDBGeneration(CERTCertDBHandle* handle) {
  if (handle == nullptr) return 0;
  // The outermost entry of the monitor brings the view up to the file.
  CERT_LockDB(handle);
  const unsigned long long generation = handle->permFile != nullptr ? handle->permFile->generation : 1;
  CERT_UnlockDB(handle);
  return generation;
}
