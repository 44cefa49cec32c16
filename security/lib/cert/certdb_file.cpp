// The permanent file of a certificate database handle as several processes
// use it (see certdb.h): a read-only view that no writer of this system
// changes under it, read without a lock and opened again when the path
// names another file (the view's file lost its name) or another program
// changed the file where it stands; and every change made on a copy of the
// file under its exclusive flock, moved over it when complete.
#include <fcntl.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/key/key_database.h"
#include "security/lib/util/errors.h"

namespace ks::cert {

std::atomic<ks::db185::NewFile::FaultHook> certDbFileFaultHook{nullptr};

// What a handle knows of its permanent file. Every field is used under the
// handle's monitor.
struct PermFile {
  std::string name;
  bool readOnly = false;
  // The file the view reads.
  ks::db185::FileWatch watch;
  // A state of the path whose file could not be opened (a process that has
  // since taken another user): not tried again until the path changes.
  ks::db185::FileState unopenable;
  // Nested FileAccess scopes; the change ends with the outermost.
  int depth = 0;
  // The exclusive lock, from the first write scope to the end of the
  // outermost scope.
  std::optional<ks::db185::FileLock> lock;
  bool failed = false;  // a write scope could not lock or follow the file
  // The change being made, once its first record is written: the copy is
  // then the handle's database, and the view waits here.
  std::unique_ptr<ks::db185::NewFile> copy;
  DB* view = nullptr;
  bool broken = false;  // a write into the copy failed: the change is dropped
  // The store holds what the view no longer shows (another process's
  // change, or a change of this handle that was dropped).
  bool storeStale = false;
};

namespace {

constexpr unsigned char kVersionKey[] = {DB_ENTRY_TYPE_VERSION, 'V', 'e', 'r', 's', 'i', 'o', 'n', 0};

void CloseDb(DB*& db) {
  if (db != nullptr) {
    certdb_Close(db);
    db = nullptr;
  }
}

// True when an open file is a version-7 certificate database.
bool IsVersion7(DB* db) {
  DBT key{const_cast<unsigned char*>(kVersionKey), sizeof kVersionKey};
  DBT value{};
  const auto* v = certdb_Get(db, &key, &value, 0) == 0 ? static_cast<const unsigned char*>(value.data) : nullptr;
  return v != nullptr && value.size >= 3 && v[0] == CERT_DB_FILE_VERSION && v[1] == DB_ENTRY_TYPE_VERSION;
}

// The file opened read-only when it is a version-7 certificate database,
// else null (a file that is not is never opened for writing).
DB* OpenView(const std::string& name) {
  DB* db = ks::db185::OpenHashFile(name, O_RDONLY);
  if (db != nullptr && !IsVersion7(db)) CloseDb(db);
  return db;
}

// Counts a change of the handle's records (under the monitor; read
// without it by CERT_CertDBGeneration).
void CountChange(CERTCertDBHandle* h) { std::atomic_ref<unsigned long long>(h->generation).fetch_add(1); }

// Makes `view` the handle's view (the old one closed) and counts it: before
// the new file is watched, so that a reader without the monitor that finds
// it watched (nothing due) reads the new count.
void UseView(CERTCertDBHandle* h, PermFile* pf, DB* view) {
  CloseDb(h->permCertDB);
  h->permCertDB = view;
  CountChange(h);
  (void)pf->watch.Watch(view->fd(view));
  pf->unopenable = ks::db185::FileState{};
}

// Opens the file the path names now when it is not the one the view reads:
// one fstat of the view's file when nothing changed it (and the path was
// looked at within a second), one stat of the path otherwise, or always
// with `look`. False when there is no view and none can be opened; a file
// that cannot be opened now (cut, and not yet whole again) leaves the view
// as it was, tried again once the file changes again.
bool FollowFile(CERTCertDBHandle* h, PermFile* pf, bool look = false) {
  if (h->permCertDB != nullptr && !look && !pf->watch.Due()) return true;
  ks::db185::FileState now;
  if (!pf->watch.Changed(pf->name, &now)) {
    // The same file; or removed, or this process may no longer look: the
    // view reads on.
    if (h->permCertDB != nullptr) return true;
    if (!ks::db185::StatFileState(pf->name, &now)) return false;
  }
  if (h->permCertDB != nullptr && now == pf->unopenable) return true;
  DB* view = OpenView(pf->name);
  if (view == nullptr) {
    pf->unopenable = now;
    return h->permCertDB != nullptr;
  }
  UseView(h, pf, view);
  pf->storeStale = true;
  return true;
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

[[maybe_unused]] bool InsideMonitor(CERTCertDBHandle* h) {
  return h->dbMon == nullptr || PR_GetMonitorEntryCount(h->dbMon) > 0;
}

// Drops the change being made: the view is the handle's database again,
// and the store, which may hold what the change did, follows the file.
void DropChange(CERTCertDBHandle* h, PermFile* pf) {
  pf->copy.reset();  // closes and removes the copy
  h->permCertDB = pf->view;
  pf->view = nullptr;
  pf->broken = false;
  pf->storeStale = true;
}

// Moves the change into place (the copy synced, flushed and renamed over
// the file); the new file becomes the view. False (the file as it was, the
// change dropped, the error set: SECERR_READ_ONLY where this process may
// not replace the file, else SECERR_BAD_DATABASE) when it cannot be.
bool InstallChange(CERTCertDBHandle* h, PermFile* pf) {
  if (!pf->copy) return true;
  DB* view = nullptr;
  const bool installed = !pf->broken && pf->copy->Install(true, &view);
  if (!installed) {
    if (pf->broken) {
      PORT_SetError(SECERR_BAD_DATABASE);
    } else {
      (void)ks::seckey::FailNewFile(*pf->copy);
    }
    DropChange(h, pf);
    return false;
  }
  pf->copy.reset();
  h->permCertDB = pf->view;  // closed by UseView
  pf->view = nullptr;
  if (view == nullptr) view = OpenView(pf->name);
  if (view != nullptr) {
    UseView(h, pf, view);
  } else {
    // Moved into place but not readable now: the next entry opens it.
    CloseDb(h->permCertDB);
    CountChange(h);
    pf->watch.Clear();
  }
  return true;
}

// What a stat shows of the locked file (a zero state when there is none).
ks::db185::FileState LockedState(const PermFile* pf) {
  ks::db185::FileState locked;
  if (!pf->lock || !pf->lock->held() || !ks::db185::StatFileState(pf->lock->fd(), &locked)) {
    return ks::db185::FileState{};
  }
  return locked;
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
  ++pf->depth;
  if (pf->failed) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  if (mode == kRead) {
    ok_ = handle_->permCertDB != nullptr || FollowFile(handle_, pf);
    if (!ok_) PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  if (pf->lock) {
    ok_ = true;  // a write scope of this change
    return;
  }
  // The first write scope of a change: no other writer of the system
  // until the outermost scope ends, and the view brought up to the file
  // as it is under the lock.
  if (!pf->readOnly) pf->lock.emplace(pf->name, ks::db185::FileLock::kExclusive);
  if (pf->readOnly || !pf->lock->held() || !FollowFile(handle_, pf, true) || pf->watch.state() != LockedState(pf)) {
    pf->lock.reset();
    pf->failed = true;
    PORT_SetError(SECERR_BAD_DATABASE);
    return;
  }
  // Whatever the change, copies of writers killed before theirs was in
  // place go now.
  ks::db185::NewFile::RemoveStaleFiles(pf->name);
  // A scope that is the first entry of the monitor may bring the store up
  // to the file: no caller of this thread holds parts of it.
  if (pf->storeStale && OutermostMonitorEntry(handle_)) {
    pf->storeStale = false;
    ResyncStore(handle_);
  }
  ok_ = true;
}

SECStatus FileAccess::Finish(SECStatus rv) {
  if (handle_ == nullptr) return rv;
  PermFile* pf = handle_->permFile;
  if (pf == nullptr || pf->depth != 1 || !pf->copy) return rv;
  if (!InstallChange(handle_, pf)) return SEC_FAILURE;
  return rv;
}

FileAccess::~FileAccess() {
  if (handle_ == nullptr) return;
  if (PermFile* pf = handle_->permFile; pf != nullptr && --pf->depth == 0) {
    (void)InstallChange(handle_, pf);
    pf->lock.reset();
    pf->failed = false;
  }
  CERT_UnlockDB(handle_);
}

namespace {

// The database a write goes to: the change's copy (made at its first
// record), or the handle's own file when it has no shared one.
DB* WritableDB(CERTCertDBHandle* handle) {
  PermFile* pf = handle->permFile;
  if (pf == nullptr) {
    if (handle->permCertDB != nullptr) CountChange(handle);  // a file of this handle alone
    return handle->permCertDB;
  }
  assert(InsideMonitor(handle));
  if (pf->depth == 0 || pf->failed || !pf->lock) {
    assert(false && "a write outside a write scope");
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  if (pf->copy) return pf->broken ? nullptr : handle->permCertDB;
  // The change's first record: the copy of the locked file is made.
  auto copy = std::make_unique<ks::db185::NewFile>(pf->name, certDbFileFaultHook.load());
  if (!copy->CreateCopy(pf->lock->fd())) {
    (void)ks::seckey::FailNewFile(*copy);
    return nullptr;
  }
  if (!IsVersion7(copy->db())) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  pf->copy = std::move(copy);
  pf->view = handle->permCertDB;
  handle->permCertDB = pf->copy->db();
  return handle->permCertDB;
}

}  // namespace

bool PutRecord(CERTCertDBHandle* handle, DBT* key, DBT* value) {
  DB* db = WritableDB(handle);
  if (db == nullptr) return false;
  if (certdb_Put(db, key, value, 0) == 0) return true;
  // The library may have left the copy half-written: the change goes.
  if (handle->permFile != nullptr) handle->permFile->broken = true;
  PORT_SetError(SECERR_BAD_DATABASE);
  return false;
}

int DeleteRecord(CERTCertDBHandle* handle, DBT* key) {
  DB* db = WritableDB(handle);
  if (db == nullptr) return -1;
  const int rc = certdb_Del(db, key, 0);
  if (rc < 0 && handle->permFile != nullptr) handle->permFile->broken = true;
  if (rc != 0) PORT_SetError(SECERR_BAD_DATABASE);
  return rc;
}

SECStatus AttachPermFile(CERTCertDBHandle* handle, const std::string& name, bool readOnly) {
  PlainMonitor mon(handle);
  DetachPermFile(handle);
  DB* view = OpenView(name);
  if (view == nullptr) return ks::sec::Fail(SECERR_BAD_DATABASE);
  auto* pf = new PermFile{};
  pf->name = name;
  pf->readOnly = readOnly;
  // The store follows the file at the next first entry of the monitor.
  UseView(handle, pf, view);
  pf->storeStale = true;
  // Published whole: CERT_CertDBGeneration reads it without the monitor.
  std::atomic_ref<PermFile*>(handle->permFile).store(pf, std::memory_order_release);
  return SEC_SUCCESS;
}

void DetachPermFile(CERTCertDBHandle* handle) {
  PermFile* pf;
  {
    PlainMonitor mon(handle);
    pf = handle->permFile;
    if (pf != nullptr && pf->copy) DropChange(handle, pf);
    CloseDb(handle->permCertDB);
    std::atomic_ref<PermFile*>(handle->permFile).store(nullptr, std::memory_order_release);
  }
  delete pf;
}

void SyncWithFile(CERTCertDBHandle* handle, bool look) {
  assert(OutermostMonitorEntry(handle));
  PermFile* pf = handle->permFile;
  if (pf == nullptr || pf->depth != 0) return;
  // One fstat when nothing changed (see FollowFile).
  if (look) (void)FollowFile(handle, pf);
  if (pf->storeStale) {
    pf->storeStale = false;
    ResyncStore(handle);
  }
}

}  // namespace ks::cert

unsigned long long CERT_CertDBGeneration(CERTCertDBHandle* handle) {
  if (handle == nullptr) return 0;
  std::atomic_ref<unsigned long long> generation(handle->generation);
  // The view's file as it was (and looked at within a second): the view is
  // the file, and the counter stands, read without the monitor.
  const ks::cert::PermFile* pf = std::atomic_ref<ks::cert::PermFile*>(handle->permFile).load(std::memory_order_acquire);
  if (pf != nullptr && !pf->watch.Due()) return generation.load(std::memory_order_acquire);
  CERT_LockDB(handle);  // brings the view up to the file
  const unsigned long long now = generation.load(std::memory_order_relaxed);
  CERT_UnlockDB(handle);
  return now;
}
