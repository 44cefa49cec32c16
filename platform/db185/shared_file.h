// What processes that share a Berkeley DB 1.85 file (the certificate and
// key databases: the server, the CGIs it starts and outside tools over the
// token module) need around the library. The library caches pages and its
// header in each process and writes the header back when a read-write
// handle closes, so a process must see when another one has changed the
// file, must never write from a view older than the file, and no two may
// write at once.
//
//   FileLock   an flock on a file or a directory, shared or exclusive, held
//              for a scope; every process of the system honours it.
//   FileState  what a process saw of a file (identity, size, modification
//              time, the first bytes, where the 1.85 header counts the
//              records): a different state means the file changed.
//   NewFile    a complete new database file, written beside the file it is
//              to become and moved into place when synced, so that nobody
//              ever opens a half-made database.
//
// Locks here are advisory flocks: they bind processes, and also two handles
// of one process (each lock opens its own descriptor), so a thread must not
// take a lock while it holds another on the same file in the same process.
#ifndef PLATFORM_DB185_SHARED_FILE_H
#define PLATFORM_DB185_SHARED_FILE_H

#include <array>
#include <string>

#include "platform/db185/db185.h"

namespace ks::db185 {

// The directory a file name lives in ("." for a bare name).
std::string DirectoryOf(const std::string& file);

// An flock on a path held for the scope. A lock on a file is taken on the
// file the path names when the lock is granted: one replaced meanwhile is
// locked again under its new identity.
class FileLock {
 public:
  enum Mode { kShared, kExclusive };
  // Waits for the lock; held() is false when the path cannot be opened or
  // locked.
  FileLock(const std::string& path, Mode mode);
  // The lock on the file an open descriptor of this process reads (a
  // database view opened earlier): for a process that may no longer open
  // the path (a server that has since taken another user). The descriptor
  // is duplicated, so the lock belongs to its open file, and it stays open
  // meanwhile. held() is false when it cannot be locked.
  struct OnDescriptor {
    int fd;
  };
  FileLock(OnDescriptor open, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  Mode mode() const { return mode_; }
  // A shared lock made exclusive (not atomically: another process may take
  // the exclusive lock in between, so what was read under the shared lock
  // must be read again). False when it cannot be had; the lock is then no
  // longer held.
  bool MakeExclusive();
  // The locked file or directory itself (valid while held).
  int fd() const { return fd_; }
  // Makes a rename or link in a locked directory durable.
  bool SyncDir() const;

 private:
  int fd_ = -1;
  Mode mode_;
};

// What a process saw of a file. Equal states: nothing changed that the
// process would have to read again.
struct FileState {
  unsigned long long dev = 0, ino = 0, size = 0, mtimeNs = 0;
  std::array<unsigned char, 256> header{};  // zero-filled past the end
  bool operator==(const FileState&) const = default;
};
// The state of the file a path names, or of an open descriptor; false (and
// a zero state) when it cannot be had. The header is read through the
// descriptor, or by opening the path.
bool ReadFileState(const std::string& path, FileState* out);
bool ReadFileState(int fd, FileState* out);
// The identity, size and modification time of the file a path names, into
// *out (its header left as it is): one stat, to see whether a file may have
// changed since a state was read. False when the path cannot be looked at.
bool StatFileState(const std::string& path, FileState* out);
// True when both paths name one file.
bool SameFile(const std::string& a, const std::string& b);

// Sets the modification time of the file open on fd past `before` (the
// state read when a write began, under the exclusive lock): the time now,
// or one nanosecond after before's when the clock has not moved on, so that
// every write leaves a state no process saw before, even two writes within
// one tick of the file system's clock. False when the time cannot be set
// (a file of another user): the time the write gave it stays.
bool AdvanceModificationTime(int fd, const FileState& before);

// A new database file for `target`, made under a unique name beside it
// (O_CREAT | O_EXCL, mode 0600) and moved into place only when complete.
class NewFile {
 public:
  // Steps a test may make fail (the fault hook: step, and for kPut the
  // index of the record from 0).
  enum class Step { kPut, kSync, kRename };
  using FaultHook = bool (*)(Step step, unsigned index);

  explicit NewFile(std::string target, FaultHook fault = nullptr);
  ~NewFile();  // abandons a file not installed
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates the file (hash access method, read-write); false on failure.
  bool Create();
  // The open new file: the caller may write it directly.
  DB* db() const { return db_; }
  // A record of the new file; no record is ever overwritten.
  bool Put(const DBT& key, const DBT& value);
  // Syncs and closes the new file, then renames it over the target
  // (replace) or links it in place of a missing target (a target made
  // meanwhile is not replaced: false). The caller holds the exclusive lock
  // of the target's directory.
  bool Install(bool replace, const FileLock& dir);
  // Closes and removes the new file.
  void Abandon();

 private:
  bool Fault(Step step, unsigned index) const { return fault_ != nullptr && fault_(step, index); }

  std::string target_;
  std::string tmp_;
  DB* db_ = nullptr;
  unsigned puts_ = 0;
  FaultHook fault_;
};

}  // namespace ks::db185

#endif  // PLATFORM_DB185_SHARED_FILE_H
