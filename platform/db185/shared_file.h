// What processes that share a Berkeley DB 1.85 file (the certificate and
// key databases: the server, the CGIs it starts and outside tools over the
// token module) need around the library.
//
// The rule they share: a file is never written where it stands. Every
// change is made on a copy beside the file (or on a new file), which is
// synced and renamed over it when complete, under an exclusive lock every
// writer honours. So a writer killed at any instant leaves the file as it
// was or as the change made it, a reader's open view is always a whole file
// that nobody changes under it (reads need no lock), and a reader sees that
// another process changed the file with one stat: the file the path names
// is another one (device and inode) after every change.
//
//   FileLock   an flock on a file or a directory, shared or exclusive, held
//              for a scope; every process of the system honours it.
//   FileState  what a stat shows of a file (identity, size, modification
//              time): a different state means another file, or one
//              written in place by a writer that does not copy.
//   FileWatch  what a reader keeps of the file its view reads, to see
//              cheaply when the path may name another file.
//   NewFile    a new database file beside the file it is to become: empty,
//              or a copy of that file's current bytes; moved into place
//              when complete.
//   CloseHash  closes a database and frees what the 1.85 library keeps
//              past its close.
//
// Locks here are advisory flocks: they bind processes, and also two handles
// of one process (each lock opens its own descriptor), so a thread must not
// take a lock while it holds another on the same file in the same process.
#ifndef PLATFORM_DB185_SHARED_FILE_H
#define PLATFORM_DB185_SHARED_FILE_H

#include <atomic>
#include <string>

#include "platform/db185/db185.h"

namespace ks::db185 {

// The directory a file name lives in ("." for a bare name).
std::string DirectoryOf(const std::string& file);

// The file a path names, symbolic links followed (a change replaces that
// file, not the link); the path itself when it names nothing.
std::string ResolvedPath(const std::string& path);

// An flock on a path held for the scope. A lock on a file is taken on the
// file the path names when the lock is granted: one replaced meanwhile is
// locked again under its new identity.
class FileLock {
 public:
  enum Mode { kShared, kExclusive };
  // Waits for the lock; held() is false when the path cannot be opened or
  // locked (errno tells why).
  FileLock(const std::string& path, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  Mode mode() const { return mode_; }
  // The locked file or directory itself (valid while held).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Mode mode_;
};

// What a stat shows of a file. Equal states: the same file, not changed in
// place (writers that copy never change a file in place; one that writes
// in place changes its size or modification time).
struct FileState {
  unsigned long long dev = 0, ino = 0, size = 0, mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};
// The state of the file a path names, or of an open descriptor; false (and
// a zero state) when it cannot be had. One stat.
bool StatFileState(const std::string& path, FileState* out);
bool StatFileState(int fd, FileState* out);
// True when both paths name one file.
bool SameFile(const std::string& a, const std::string& b);

// The byte a writer sets in the file its change replaced: "this file is no
// longer the database". It lies in the header pages of a 1.85 hash file,
// past the 260 bytes of the header the library reads and writes and within
// the 512 bytes it always sets apart for them, so no reader of the format
// (earlier builds, db_dump185) ever looks at it, and a file nobody replaced
// has a zero there.
inline constexpr long kReplacedMark = 511;

// What a reader keeps of the file its view reads: the file's state, and a
// read-only shared mapping of its first bytes, where the writer that
// replaces it sets kReplacedMark. The owner serialises Watch, Clear and
// Changed (its handle's lock); Due may also be called without that lock,
// from any thread, while they run: the mapping stays at one address for
// the watch's life (a file watched later is mapped over it), so a reader
// that finds nothing changed takes no lock.
class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches the file open on fd; false (nothing watched) when it cannot be
  // looked at.
  bool Watch(int fd);
  void Clear();
  // The state of the watched file (a zero state when none).
  const FileState& state() const { return state_; }
  // True when the path may name another file now, and is worth a look
  // (Changed): the watched file was marked replaced, nothing is watched,
  // or a second has passed since the last look (a writer of an earlier
  // build writes in place and marks nothing, nor does a file replaced by
  // hand). One memory read and one read of the coarse clock; safe without
  // the owner's lock (a call that races a Watch reads the mark of the old
  // file or of the new one).
  bool Due() const;
  // Looks at the path (one stat): true when it names a file that is not
  // the watched one as watched; *now its state. A path that cannot be
  // looked at is no change.
  bool Changed(const std::string& path, FileState* now);

 private:
  // Reads the mark byte of the mapping (see Due).
  bool Marked() const;

  FileState state_;
  // The first kReplacedMark + 1 bytes of the watched file, made at the
  // first Watch and kept at that address until the watch goes: a later
  // Watch maps its file there, Clear an anonymous page of zeros.
  std::atomic<const volatile unsigned char*> map_{nullptr};
  std::atomic<bool> watching_{false};   // a file is mapped there now
  std::atomic<long long> lookedNs_{0};  // the coarse clock at the last look
};

// Opens a database file with the hash access method (dbopen, mode 0600
// when created), its page cache sized to hold the largest record of these
// databases (a 64 KB revocation list) at once: with the library's default
// of 16 pages, reading a record that spans more than about 13 pages fails
// (EINVAL) whenever the pages around it take the rest. The cache is memory
// only; the file is as the default makes it.
DB* OpenHashFile(const std::string& name, int flags);

// Closes a hash database (db->close) and frees the buffers in which the
// 1.85 library handed out the last key and value too big for a page: its
// close does not free them, so every database opened and closed again
// would lose one (a certificate over about 4 KB, a revocation list). The
// library's own record of the handle is checked before its buffers are
// taken; one that does not look like it is closed as it is. The close's
// result.
int CloseHash(DB* db);

// A new database file for `target`, made under a unique name beside the
// file the target names (mode 0600 until complete) and moved into place
// only when complete. The name holds the process ID: a copy left by a
// writer that was killed is removed by the next one (RemoveStaleFiles).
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

  // Creates an empty file (hash access method, read-write); false on
  // failure.
  bool Create();
  // Creates the file with every record of the file open on `source` (the
  // target as it is, under the writers' lock), its mode and owner (where
  // the process may give it; group and other bits are dropped when its
  // group cannot be kept), and keeps it open read-write; false on failure,
  // also when the source cannot be read whole. The records are written
  // afresh rather than the pages copied: the 1.85 library never takes back
  // the pages of a big record it replaced, so a file changed where it
  // stands grows with every such change and scatters its records, until
  // reading one fails; a file rebuilt at every change stays compact.
  bool CreateCopy(int source);
  // The open new file: the caller may write it directly.
  DB* db() const { return db_; }
  // A record of the new file; no record is ever overwritten.
  bool Put(const DBT& key, const DBT& value);
  // Syncs and closes the new file, flushes it to disk, then renames it
  // over the target (replace) or links it in place of a missing target (a
  // target made meanwhile is not replaced: false), and flushes the
  // directory. A replacing file made by Create takes the mode and owner of
  // the file it replaces, and the file replaced gets kReplacedMark (when
  // this process may write it). With `view`, *view is the new file opened
  // read-only before it was moved into place: the file this change made,
  // whatever another writer does next (null when it cannot be opened;
  // the install still counts). The caller holds the writers' lock.
  bool Install(bool replace, DB** view = nullptr);
  // Closes and removes the new file.
  void Abandon();

  // Removes the files a NewFile of `target` left beside it in a process
  // that no longer runs (a writer killed before it installed its file).
  // The caller holds the writers' lock.
  static void RemoveStaleFiles(const std::string& target);

 private:
  bool Fault(Step step, unsigned index) const { return fault_ != nullptr && fault_(step, index); }
  // Creates the file under a unique name (O_EXCL, mode 0600): its
  // descriptor, or -1.
  int CreateUnique();

  std::string target_;  // the file moved over, symbolic links followed
  std::string tmp_;
  DB* db_ = nullptr;
  bool copied_ = false;  // made by CreateCopy: its mode and owner are set
  unsigned puts_ = 0;
  FaultHook fault_;
};

}  // namespace ks::db185

#endif  // PLATFORM_DB185_SHARED_FILE_H
