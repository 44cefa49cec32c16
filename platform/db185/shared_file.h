// What processes that share a Berkeley DB 1.85 file (the certificate and
// key databases: the server, the CGIs it starts and outside tools over the
// token module) need around the library.
//
// The rule they share: a file is never written where it stands. Every
// change is made on a copy beside the file (or on a new file), which is
// synced and renamed over it when complete, under an exclusive lock every
// writer honours. So a writer killed at any instant leaves the file as it
// was or as the change made it, a reader's open view is always a whole file
// that no writer of this system changes under it (reads need no lock), and
// a reader sees that another process changed the file with one fstat of
// the file its view reads: a file replaced loses its name (its link count
// drops), one written or cut where it stands by another program changes
// its size or times.
//
// Other programs may still cut or rewrite a file where it stands (`cp
// backup cert7.db`, `: > key3.db`, a writer of an earlier build): nothing
// here maps a database file, so such a change never faults a process (a
// page of a mapping whose file was cut raises SIGBUS); the view reads what
// the file holds then, or fails the lookup, and the next operation opens
// the file again once it is whole.
//
//   FileLock       an flock on a file or a directory, shared or exclusive,
//                  held for a scope; every process of the system honours
//                  it. A lock of a file follows the file the path names.
//   DirectoryLock  the exclusive flock of the directory that holds the file
//                  a path names (symbolic links followed).
//   FileState      what a stat shows of a file (identity, size, modification
//                  time): a different state means another file, or one
//                  written in place by a writer that does not copy.
//   FileWatch      what a reader keeps of the file its view reads, to see
//                  cheaply when the path may name another file.
//   CallScope      one call of a library that reads these files: every
//                  look inside it at a watched file shares the first.
//   OpenHashFile   opens a database file, refusing a header the format does
//                  not allow before the library reads it.
//   RecordFits     whether a record the library handed out can be what its
//                  file holds.
//   RecordWalk     a walk of every record of a database that refuses what
//                  its file cannot hold; every walk of a database goes
//                  through one.
//   NewFile        a new database file beside the file it is to become:
//                  empty, or a copy of that file's current records; moved
//                  into place when complete, letting in whom the file it
//                  replaces let in (owner, group, mode, access ACL).
//   CloseHash      closes a database and frees what the 1.85 library keeps
//                  past its close.
//
// Locks here are advisory flocks: they bind processes, and also two handles
// of one process (each lock opens its own descriptor), so a thread must not
// take a lock while it holds another on the same file in the same process.
// Nothing here reads /proc: a process in a changed root without it makes
// changes as any other.
#ifndef PLATFORM_DB185_SHARED_FILE_H
#define PLATFORM_DB185_SHARED_FILE_H

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/db185/db185.h"

namespace ks::db185 {

// The directory a file name lives in ("." for a bare name).
std::string DirectoryOf(const std::string& file);

// The file a path names, symbolic links followed (a change replaces that
// file, not the link); the path itself when it names nothing.
std::string ResolvedPath(const std::string& path);

// An flock on a path held for the scope. A lock on a file is taken on the
// file the path names when the lock is granted: while the process waited,
// other writers may have replaced the file any number of times (each
// replacement a change they completed), and the lock is taken again on
// the file the path names then, until it holds that one.
class FileLock {
 public:
  enum Mode { kShared, kExclusive };
  // Waits for the lock; held() is false when the path cannot be opened or
  // locked (errno tells why), never because other writers came first.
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

// The exclusive lock of the directory that holds the file `file` names,
// symbolic links followed: the writers' lock of a database whose writers
// lock its directory (the key database). Writers that reach one file
// through links from other directories take the one lock of the directory
// the file is in, since a change replaces that file; a link moved to
// another file while this process waited is followed to that file's
// directory.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& file);
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return lock_.has_value() && lock_->held(); }

 private:
  std::optional<FileLock> lock_;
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

// The byte a writer sets in the file its change replaced once that file
// has no name left: "this file is no longer the database", for readers of
// earlier builds, which read it through a mapping. It lies in the header
// pages of a 1.85 hash file, past the 260 bytes of the header the library
// reads and writes and within the 512 bytes it always sets apart for them,
// so no reader of the format (earlier builds, db_dump185) reads it as data.
// A file that still has another name (a hard-linked backup) is never
// written: a write never changes a file under another of its names. Readers
// of this build do not read the byte (see FileWatch): a backup restored
// with the byte set reads as any other file.
inline constexpr long kReplacedMark = 511;

// What a reader keeps of the file its view reads: the path's state of it,
// a descriptor of its own on the file and a digest of what an fstat of
// that descriptor shows (identity, link count, size, modification and
// change times). A writer's change renames a new file over the watched
// one, whose link count drops; another program that writes, cuts or
// renames over it in place changes its size or times: either changes the
// digest.
//
// Inside a CallScope of the calling thread, Due looks at the file once
// per watch (see CallScope); outside one, at every call.
//
// The owner serialises Watch, Clear and Changed (its handle's lock); Due
// may also be called without that lock, from any thread, while they run:
// the descriptor stays one number for the watch's life (a file watched
// later is put on that number in one step, dup3), so Due never looks at a
// descriptor closed under it, and it reads the digest from an atomic (a
// call that races a Watch looks at the old file or at the new one, and
// compares it with either digest: due, or the file as it was). The
// watched file stays open until another is watched or the watch ends.
class FileWatch {
 public:
  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches the file open on fd (the caller keeps its descriptor); false
  // (nothing watched) when it cannot be looked at.
  bool Watch(int fd);
  void Clear();
  // The path's state of the watched file (a zero state when none).
  const FileState& state() const { return state_; }
  // True when the path may name another file now, and is worth a look
  // (Changed): nothing is watched, the watched file's link count, size or
  // times changed, it has no name left (also when it had none as it came
  // to be watched), or a second has passed since the last look (a path
  // that is a link moved to another file). One fstat and one read of the
  // coarse clock; safe without the owner's lock (a call that races a Watch
  // looks at the old file or at the new one). Inside a CallScope that
  // already looked at this watch: no system call, the answer of that look
  // (see CallScope).
  bool Due() const;
  // Looks at the path (one stat): true when it names a file that is not
  // the watched one as watched; *now its state. A path that cannot be
  // looked at is no change. The same file as watched (a link added to it,
  // its mode changed) is watched as it is now. Whatever it finds, the
  // owner follows it: inside a CallScope, Due answers "not due" after it
  // (and after a Watch).
  bool Changed(const std::string& path, FileState* now);

  // Tests only: how many times Due looked at a watched file (an fstat) on
  // the calling thread, every watch together, since the thread began. What
  // a lookup pays in system calls when nothing changed.
  static unsigned long long LooksOnThisThread();

 private:
  // Whether this thread's scope already looked at this watch, and what it
  // found (the answer of every later Due of the scope).
  bool ScopeAnswer(bool* due) const;
  // Keeps what this thread's scope found of this watch.
  void ScopeKeep(bool due) const;

  const std::uint64_t id_;  // this watch among every watch of the process, never reused
  FileState state_;
  std::atomic<int> fd_{-1};             // the watch's own descriptor (-1 before the first Watch)
  std::atomic<std::uint64_t> seal_{0};  // the digest of its fstat; 0: nothing watched
  std::atomic<long long> lookedNs_{0};  // the coarse clock at the last look
};

// One call of a library that reads watched files, held for the call by its
// outermost public entry points (a function of the certificate library, a
// PKCS #11 call of the built-in token, ...): the lookups inside one call
// share one look at each file, and a finished change of another process is
// seen at the next call.
//
// The first Due of a watch inside a thread's scope looks at the file (one
// fstat); every later Due of that watch in the scope answers as the first
// did, without a system call, until the owner looks at the path or opens
// a file: after Changed (the owner follows what it found) and Watch (the
// file it opened or made is the one this call reads) Due answers "not
// due" for the rest of the scope. A watch that watches nothing (Clear) is
// due at every call. Writers are not bound by it: they look at the path
// under their lock (Changed) whatever the scope. So a change another
// process finishes while a call runs is seen at the thread's next call.
//
// Scopes nest: an inner one (a library call made inside another) joins the
// outermost, whose end forgets every answer, so the thread's next call
// looks again. A scope is the calling thread's alone (thread-local: no
// lock, nothing another thread sees); it remembers up to kWatches watches,
// and a watch past those looks at every Due. Hold one for one call: a
// thread that held one while it waited for another process, or for ever,
// would not see that process's change until its scope ended.
class CallScope {
 public:
  static constexpr unsigned kWatches = 8;

  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Opens a database file with the hash access method (dbopen, mode 0600
// when created), its page cache sized to hold the largest record of these
// databases (a 64 KB revocation list) at once: with the library's default
// of 16 pages, reading a record that spans more than about 13 pages fails
// (EINVAL) whenever the pages around it take the rest. The cache is memory
// only; the file is as the default makes it.
//
// An existing file is opened only when its header and the pages of its
// buckets' chains are ones the format allows (HashHeaderAllowed): the 1.85
// library trusts every field of them, and crashes, allocates without bound
// or goes round a chain for ever on many damaged ones. Null, errno EINVAL
// (what the library sets for a file that is not of its format), for one it
// does not allow.
DB* OpenHashFile(const std::string& name, int flags);

// True when the header of the hash file open on fd is one the 1.85 library
// itself writes for a file of its size: the magic number and a version the
// library reads (1 or 2), a byte order of its two, a bucket size that is a
// power of two within 256..65536 and the power its shift says, a segment
// size its shift says, a directory of a power of two that holds every
// segment, bucket masks that fit the highest bucket, a split point within
// the 32 the header has with counts of overflow pages that never fall, and
// header pages, buckets, overflow pages and bitmap pages that lie within
// the file; and when the pages of the buckets' chains are what it reads:
// each page a chain reaches (a bucket's page, then each overflow page the
// last pair of a page's index links to) lies within the file and holds an
// even count of entries whose index fits the page, the pairs on a page
// have offsets that fall from the page's end to the end of its index, and
// the chains meet no more pages than the file holds (a page linked back
// into its chain sends every walk, and every lookup of a key the page does
// not hold, round it for ever). The pages of a record over a page are read
// for their count and link only. A file of up to 8 MB is read whole, in
// one read, a larger one a page at a time. *why (when given) names the
// first field or page that does not.
//
// Every open of an existing file (OpenHashFile) asks it, and a change asks
// it once, of the file it copies (NewFile::CreateCopy, by the writers'
// descriptor): the open of that file for the copy right after it (which
// finds the same file again by its identity) and the view of the new file
// (NewFile::Install), a file this process has just written, are not
// checked again.
bool HashHeaderAllowed(int fd, std::string* why = nullptr);

// True when a key or value the library handed out (get, seq) can be what
// its file holds: a pair on a page is no larger than a page, and a big
// one, which the library gathers into a buffer of its own, no larger than
// the file. A damaged page makes the library hand out records of
// impossible sizes (an offset that gives a negative size, read as almost
// 2^64): the caller refuses the file as damaged rather than copy them.
// What it cannot tell: an offset within the page's bounds that is still
// wrong (the library then hands out other bytes of the page).
bool RecordFits(DB* db, const DBT& record);

// A walk of every record of a database (seq: the first, then the next
// until the end), refusing a damaged file: a record that does not fit it
// (RecordFits), or more records or more bytes than the file holds. A
// damaged page can send the library's walk round a loop of pages (a page
// linked back into its chain), handing out the same records for ever: the
// open refuses such a file (HashHeaderAllowed), but a view opened before
// another program wrote the file where it stands reads what it holds then.
// Every pair takes the two 16-bit offsets of its page's index besides its
// bytes, so a walk past a quarter of the file's size in records, or past
// its size in bytes, has met one. The bound is the file's size as the walk
// starts, looked at again before a walk past it is refused (a file another
// program wrote meanwhile). A database in memory has no file and no bound.
class RecordWalk {
 public:
  explicit RecordWalk(DB* db);
  RecordWalk(const RecordWalk&) = delete;
  RecordWalk& operator=(const RecordWalk&) = delete;

  // The next record (the first at the first call) in *key and *value: 0;
  // 1 at the end; -1 when the library failed or the file is damaged
  // (damaged() then true; errno EINVAL).
  int Next(DBT* key, DBT* value);
  bool damaged() const { return damaged_; }

 private:
  // True when the walk has handed out no more than the file holds.
  bool WithinFile();

  DB* db_;
  bool started_ = false;
  bool damaged_ = false;
  unsigned long long records_ = 0, bytes_ = 0;
  long long fileSize_ = -1;  // -1: a database in memory
};

// Closes a hash database (db->close) and frees the buffers in which the
// 1.85 library handed out the last key and value too big for a page: its
// close does not free them, so every database opened and closed again
// would lose one (a certificate over about 4 KB, a revocation list). The
// buffers are taken from the library's record of the handle only when that
// record holds the handle's descriptor where the library keeps it: what
// the library set itself, never a field read from the file. The close's
// result.
int CloseHash(DB* db);

// A new database file for `target`, made under a unique name beside the
// file the target names (mode 0600 until complete) and moved into place
// only when complete. The name holds the process ID: a copy left by a
// writer that was killed is removed by the next writer (RemoveStaleFiles).
//
// Owner, group, mode and access ACL: a file that replaces another takes
// its owner, group, mode and ACL where this process may give them (root),
// its group, mode and ACL where it may give only those (a member of the
// group), and otherwise a group of its own. Whoever could open the old
// file must be able to open the new one, and nobody else (but the writer,
// which owns it): the new file is made 0600, which keeps a default ACL of
// the directory from giving it anything, then given exactly what is
// worked out here before it is moved into place.
//   - A new owner: the old owner keeps its rights through the new file's
//     ACL (its entry, its groups' entries) or the bits for others; in a
//     file with an ACL it is given an entry of its own with its bits
//     where the ACL's mask lets them through. An old owner of uid 0 loses
//     nothing (root opens any file).
//   - A new group, in a file without an ACL: its bits are the file's bits
//     for others, and the old group's may be no more than those.
//   - A new group, in a file with an ACL: the old group keeps its entry as
//     an entry of its own; the new group takes the entry the ACL had for
//     it, else the bits for others, which then must pass the mask and be
//     no more than any group entry gives (a member of the new group who
//     is also in one of those groups would gain them).
// Where that cannot be (or the ACL cannot be read or given), the change is
// refused (failure() kAccess) and the file stays as it was.
class NewFile {
 public:
  // Steps a test may make fail (the fault hook: step, and for kPut the
  // index of the record from 0).
  enum class Step { kPut, kSync, kRename };
  using FaultHook = bool (*)(Step step, unsigned index);
  // Why the last Create, CreateCopy or Install failed. kAccess: this
  // process may not make a file in the target's directory (which must be
  // writable by every process that changes the database), may not replace
  // the file there, or cannot give the new file what others need to open
  // it; or the file is a mount point of its own (a file bind-mounted in
  // place cannot be replaced: its directory must be mounted instead). The
  // file stays as it was, and nothing is wrong with it. kDamaged: the file to copy is not one the
  // format allows, or holds a record it cannot hold. kOther: any other
  // failure. failureText() says it in words, naming the directory or the
  // file and what it needs.
  enum class Failure { kNone, kAccess, kDamaged, kOther };

  explicit NewFile(std::string target, FaultHook fault = nullptr);
  ~NewFile();  // abandons a file not installed
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates an empty file (hash access method, read-write); false on
  // failure.
  bool Create();
  // Creates the file with every record of the file open on `source` (the
  // target as it is, under the writers' lock: the path the target names
  // must name that file), its owner, group, mode and ACL (see the class), and
  // keeps it open read-write; false on failure, also when the source cannot
  // be read whole. The records are written afresh rather than the pages
  // copied: the 1.85 library never takes back the pages of a big record it
  // replaced, so a file changed where it stands grows with every such
  // change and scatters its records, until reading one fails; a file
  // rebuilt at every change stays compact.
  bool CreateCopy(int source);
  // The open new file: the caller may write it directly.
  DB* db() const { return db_; }
  // A record of the new file; no record is ever overwritten.
  bool Put(const DBT& key, const DBT& value);
  // Syncs and closes the new file, flushes it to disk, then renames it
  // over the target (replace) or links it in place of a missing target (a
  // target made meanwhile is not replaced: false), and flushes the
  // directory. A replacing file made by Create takes the owner, group,
  // mode and ACL of the file it replaces (see the class), and the file replaced
  // gets kReplacedMark when it has no name left (and this process may
  // write it). With `view`, *view is the new file opened read-only before
  // it was moved into place: the file this change made, whatever another
  // writer does next (null when it cannot be opened; the install still
  // counts). The caller holds the writers' lock.
  bool Install(bool replace, DB** view = nullptr);
  // Closes and removes the new file.
  void Abandon();

  Failure failure() const { return failure_; }
  const std::string& failureText() const { return failureText_; }

  // Removes the files a NewFile of `target` left beside it in a process
  // that no longer runs (a writer killed before it installed its file).
  // The caller holds the writers' lock; every writer calls it once it has
  // the lock, whatever its change.
  static void RemoveStaleFiles(const std::string& target);

 private:
  bool Fault(Step step, unsigned index) const { return fault_ != nullptr && fault_(step, index); }
  // Creates the file under a unique name (O_EXCL, mode 0600): its
  // descriptor, or -1.
  int CreateUnique();
  // Records why a step failed (false, for returning).
  bool Failed(Failure failure, std::string text);

  std::string target_;  // the file moved over, symbolic links followed
  std::string tmp_;
  DB* db_ = nullptr;
  bool copied_ = false;  // made by CreateCopy: its owner, group, mode and ACL are set
  unsigned puts_ = 0;
  FaultHook fault_;
  Failure failure_ = Failure::kNone;
  std::string failureText_;
};

}  // namespace ks::db185

#endif  // PLATFORM_DB185_SHARED_FILE_H
