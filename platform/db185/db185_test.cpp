#include "platform/db185/db185.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/db185/shared_file.h"
#include "tests/support/acl.h"
#include "tests/support/confined.h"
#include "tests/support/hash_file_pages.h"

namespace {

DBT Dbt(const std::string& s) { return DBT{const_cast<char*>(s.data()), s.size()}; }
std::string Str(const DBT& d) { return std::string(static_cast<const char*>(d.data), d.size); }

class Db185Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-db185-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::map<std::string, std::string> Walk(DB* db) {
    std::map<std::string, std::string> seen;
    DBT k, v;
    for (int rc = db->seq(db, &k, &v, R_FIRST); rc == 0; rc = db->seq(db, &k, &v, R_NEXT))
      seen.emplace(Str(k), Str(v));
    return seen;
  }
  std::string dir_, path_;
};

TEST_F(Db185Test, HashFileRoundTripAndDump) {
  HASHINFO info{};
  info.bsize = 4096;
  DB* db = dbopen(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, DB_HASH, &info);
  ASSERT_NE(db, nullptr);

  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; ++i) {
    std::string k = "key" + std::to_string(i), v = std::string(i % 50 + 1, 'a' + i % 26);
    DBT dk = Dbt(k), dv = Dbt(v);
    ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
    want[k] = v;
  }
  // R_NOOVERWRITE refuses an existing key.
  std::string k0 = "key0", other = "other";
  DBT dk0 = Dbt(k0), dother = Dbt(other);
  EXPECT_EQ(db->put(db, &dk0, &dother, R_NOOVERWRITE), 1);

  DBT got;
  ASSERT_EQ(db->get(db, &dk0, &got, 0), 0);
  EXPECT_EQ(Str(got), want["key0"]);

  for (int i = 0; i < 200; i += 3) {
    std::string k = "key" + std::to_string(i);
    DBT dk = Dbt(k);
    ASSERT_EQ(db->del(db, &dk, 0), 0);
    want.erase(k);
  }
  std::string missing = "key3";
  DBT dmissing = Dbt(missing);
  EXPECT_EQ(db->get(db, &dmissing, &got, 0), 1);
  EXPECT_EQ(db->del(db, &dmissing, 0), 1);

  EXPECT_EQ(Walk(db), want);
  ASSERT_EQ(db->sync(db, 0), 0);
  ASSERT_EQ(db->close(db), 0);

  db = dbopen(path_.c_str(), O_RDONLY, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Walk(db), want);
  db->close(db);

  // The independent dump tool reads exactly our records. Its default form
  // is a header ending in "HEADER=END", then alternating key and value
  // lines in hexadecimal.
  std::string cmd = "db_dump185 " + path_;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  size_t pos = out.find("HEADER=END\n");
  ASSERT_NE(pos, std::string::npos) << out;
  pos += 11;
  auto line = [&]() {
    size_t e = out.find('\n', pos);
    std::string hex = out.substr(pos, e - pos), bytes;
    pos = e == std::string::npos ? out.size() : e + 1;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  std::map<std::string, std::string> dumped;
  while (pos < out.size()) {
    std::string k = line();
    dumped[k] = line();
  }
  EXPECT_EQ(dumped, want);
}

TEST_F(Db185Test, InMemoryDatabase) {
  DB* db = dbopen(nullptr, O_RDWR | O_CREAT, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  std::string k = "tag", v = std::string("\x00\x01\x02", 3);
  DBT dk = Dbt(k), dv = Dbt(v);
  ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
  DBT got;
  ASSERT_EQ(db->get(db, &dk, &got, 0), 0);
  EXPECT_EQ(Str(got), v);
  EXPECT_EQ(Walk(db).size(), 1u);
  EXPECT_EQ(db->close(db), 0);
}

}  // namespace

// ------------------------------------------------------------ files several processes share

namespace {

using ks::db185::CloseHash;
using ks::db185::FileLock;
using ks::db185::FileState;
using ks::db185::FileWatch;
using ks::db185::NewFile;
using ks::db185::OpenHashFile;
using ks::testing::WaitChild;

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs `body` in a child; its exit status (128 + the signal that ended it).
int InChild(const std::function<int()>& body) { return WaitChild(ks::testing::ForkChild(body)); }

class SharedFileTest : public Db185Test {
 protected:
  // A database of 30 records as the databases' writers make it: values of
  // a few hundred bytes, and one of 6,000 (a record over a page).
  void MakeDb(const std::string& path) {
    DB* db = OpenHashFile(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 30; ++i) {
      std::string k = "key" + std::to_string(i), v(i == 7 ? 6000 : 200 + 10 * i, static_cast<char>('a' + i % 26));
      DBT dk = Dbt(k), dv = Dbt(v);
      ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
    }
    ASSERT_EQ(db->sync(db, 0), 0);
    ASSERT_EQ(CloseHash(db), 0);
  }
  // True when the file opens and holds key `k`.
  static bool Holds(const std::string& path, const std::string& k) {
    DB* db = OpenHashFile(path, O_RDONLY);
    if (db == nullptr) return false;
    DBT dk = Dbt(k), v{};
    const bool found = db->get(db, &dk, &v, 0) == 0;
    CloseHash(db);
    return found;
  }
  // A change of the file as the databases make one: a copy of the file the
  // path names with one record more, moved over it.
  static bool Change(const std::string& path, const std::string& k) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    NewFile file(path);
    const bool copied = file.CreateCopy(fd);
    close(fd);
    std::string key = k, value = "added";
    return copied && file.Put(Dbt(key), Dbt(value)) && file.Install(true);
  }
  // The files of the directory whose name a NewFile takes.
  int Copies() const {
    int n = 0;
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d)) n += std::strstr(e->d_name, ".new-") != nullptr;
      closedir(d);
    }
    return n;
  }
  void TearDown() override {
    (void)!system(("rm -rf " + dir_ + "/*").c_str());
    Db185Test::TearDown();
  }
};

// A file a view reads is cut and written again where it stands (`cp backup
// cert7.db` opens the file with O_TRUNC): nothing faults; the watch says it
// is worth a look while it is cut and once it is whole, and a view opened
// again reads it.
TEST_F(SharedFileTest, AWatchedFileCutAndWrittenAgainWhereItStandsFaultsNobody) {
  MakeDb(path_);
  const std::vector<unsigned char> backup = ReadAll(path_);
  EXPECT_EQ(InChild([&] {
              DB* view = OpenHashFile(path_, O_RDONLY);
              if (view == nullptr) return 10;
              FileWatch watch;
              if (!watch.Watch(view->fd(view)) || watch.Due()) return 11;
              const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
              if (fd < 0) return 12;
              if (!watch.Due()) return 13;  // the mapping of the cut file raised SIGBUS here
              FileState now;
              if (!watch.Changed(path_, &now)) return 14;
              const size_t half = backup.size() / 2;
              if (write(fd, backup.data(), half) != static_cast<ssize_t>(half) || !watch.Due()) return 15;
              if (write(fd, backup.data() + half, backup.size() - half) != static_cast<ssize_t>(backup.size() - half)) {
                return 16;
              }
              close(fd);
              if (!watch.Changed(path_, &now)) return 17;
              DB* again = OpenHashFile(path_, O_RDONLY);
              if (again == nullptr) return 18;
              CloseHash(view);
              if (!watch.Watch(again->fd(again)) || watch.Due()) return 19;
              std::string k = "key3";
              DBT dk = Dbt(k), v{};
              const int found = again->get(again, &dk, &v, 0);
              CloseHash(again);
              return found == 0 ? 0 : 20;
            }),
            0);
}

// What a watch tells of the file it watches: a file replaced by any
// program (renamed over, written where it stands) at once, a name added to
// it (a hard-linked backup) as worth one look, and nothing of a file that
// carries the replaced mark of an earlier change (a backup restored).
TEST_F(SharedFileTest, AWatchTellsAReplacedFileAtOnceAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> act;
    bool due;      // right after
    bool changed;  // a look at the path
  };
  const std::string other = dir_ + "/other.db";
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, false, false},
      {"read through another descriptor", [](const std::string& p) { (void)ReadAll(p); }, false, false},
      {"a name added (a hard-linked backup)",
       [&](const std::string& p) { ASSERT_EQ(link(p.c_str(), (dir_ + "/backup.db").c_str()), 0); }, true, false},
      {"renamed over by another program (mv)",
       [&](const std::string& p) { ASSERT_EQ(rename(other.c_str(), p.c_str()), 0); }, true, true},
      {"written where it stands (a writer of an earlier build)",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "x", 1), 1);
         close(fd);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDb(path_);
    MakeDb(other);
    unlink((dir_ + "/backup.db").c_str());
    DB* view = OpenHashFile(path_, O_RDONLY);
    ASSERT_NE(view, nullptr);
    FileWatch watch;
    ASSERT_TRUE(watch.Watch(view->fd(view)));
    c.act(path_);
    EXPECT_EQ(watch.Due(), c.due);
    FileState now;
    EXPECT_EQ(watch.Changed(path_, &now), c.changed);
    if (!c.changed) {
      EXPECT_FALSE(watch.Due()) << "still worth a look after one";
    }
    CloseHash(view);
  }
  // A file restored from a backup taken of a file an earlier change had
  // replaced carries the mark: it is read at full speed all the same.
  MakeDb(path_);
  {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const unsigned char mark = 1;
    ASSERT_EQ(pwrite(fd, &mark, 1, ks::db185::kReplacedMark), 1);
    close(fd);
  }
  DB* view = OpenHashFile(path_, O_RDONLY);
  ASSERT_NE(view, nullptr);
  FileWatch watch;
  ASSERT_TRUE(watch.Watch(view->fd(view)));
  EXPECT_FALSE(watch.Due()) << "a restored file is looked at at every call";
  CloseHash(view);
}

// A file replaced between a reader's open of the path and its watch (a
// writer's rename in that gap) is due at every look until the reader
// follows the path, not only once a second.
TEST_F(SharedFileTest, AFileReplacedBeforeItIsWatchedIsDue) {
  const std::string other = dir_ + "/other.db";
  MakeDb(path_);
  MakeDb(other);
  DB* view = OpenHashFile(path_, O_RDONLY);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
  FileWatch watch;
  ASSERT_TRUE(watch.Watch(view->fd(view)));
  EXPECT_TRUE(watch.Due());
  EXPECT_TRUE(watch.Due()) << "a second look";
  FileState now;
  EXPECT_TRUE(watch.Changed(path_, &now));
  CloseHash(view);
}

// Inside a call scope a watch looks at its file once: later looks of the
// scope answer as the first did, with no system call, until the owner looks
// at the path or watches a file; an inner scope joins the outer one. A file
// replaced while a scope runs is seen at the next scope; one replaced
// before the scope's first look stays due through the scope until the
// owner follows the path. Outside a scope every look is one.
TEST_F(SharedFileTest, AScopeLooksAtEachWatchOnce) {
  using ks::db185::CallScope;
  const std::string other = dir_ + "/other.db", third = dir_ + "/third.db";
  MakeDb(path_);
  MakeDb(other);
  MakeDb(third);
  DB* view = OpenHashFile(path_, O_RDONLY);
  ASSERT_NE(view, nullptr);
  FileWatch watch, second;
  ASSERT_TRUE(watch.Watch(view->fd(view)));
  ASSERT_TRUE(second.Watch(view->fd(view)));
  auto looks = [] { return FileWatch::LooksOnThisThread(); };
  unsigned long long before = looks();
  EXPECT_FALSE(watch.Due());
  EXPECT_FALSE(watch.Due());
  EXPECT_EQ(looks() - before, 2u) << "outside a scope";
  {
    CallScope call;
    before = looks();
    EXPECT_FALSE(watch.Due());
    EXPECT_FALSE(second.Due());
    EXPECT_EQ(looks() - before, 2u) << "one look per watch";
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);  // another process's change, finished inside the call
    {
      CallScope inner;
      EXPECT_FALSE(watch.Due()) << "the answer of the scope's first look";
    }
    EXPECT_FALSE(watch.Due()) << "an inner scope's end forgets nothing";
    EXPECT_EQ(looks() - before, 2u);
  }
  {
    CallScope call;
    before = looks();
    EXPECT_TRUE(watch.Due()) << "seen at the next call";
    EXPECT_TRUE(watch.Due()) << "due until the owner follows";
    EXPECT_EQ(looks() - before, 1u);
    FileState now;
    EXPECT_TRUE(watch.Changed(path_, &now));
    EXPECT_FALSE(watch.Due()) << "the owner followed the path";
    DB* again = OpenHashFile(path_, O_RDONLY);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(watch.Watch(again->fd(again)));
    CloseHash(view);
    view = again;
    EXPECT_FALSE(watch.Due());
    EXPECT_EQ(looks() - before, 1u);
  }
  // A change made between the owner's open and its watch, inside one call:
  // the new view reads the file as it was opened, and the next call sees it.
  {
    CallScope call;
    DB* opened = OpenHashFile(path_, O_RDONLY);
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(rename(third.c_str(), path_.c_str()), 0);
    ASSERT_TRUE(watch.Watch(opened->fd(opened)));
    CloseHash(view);
    view = opened;
    EXPECT_FALSE(watch.Due());
  }
  {
    CallScope call;
    EXPECT_TRUE(watch.Due());
  }
  CloseHash(view);
}

// A change never writes the file it replaces under another of its names (a
// hard-linked backup keeps its bytes); a replaced file with no name left
// gets the mark that readers of earlier builds read.
TEST_F(SharedFileTest, AChangeNeverWritesAFileUnderAnotherName) {
  MakeDb(path_);
  const std::string backup = dir_ + "/backup.db";
  ASSERT_EQ(link(path_.c_str(), backup.c_str()), 0);
  const std::vector<unsigned char> before = ReadAll(backup);
  ASSERT_TRUE(Change(path_, "first change"));
  EXPECT_TRUE(ReadAll(backup) == before) << "the backup changed under its own name";
  EXPECT_TRUE(Holds(path_, "first change"));

  const int held = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(Change(path_, "second change"));
  unsigned char mark = 0;
  EXPECT_EQ(pread(held, &mark, 1, ks::db185::kReplacedMark), 1);
  EXPECT_EQ(mark, 1) << "a replaced file without a name is marked for earlier readers";
  close(held);
}

// True once a process waits for an flock of the file of inode `ino` (the
// kernel's list of locks); after two seconds without /proc/locks.
bool AwaitFlockWaiter(ino_t ino) {
  const std::string mark = ":" + std::to_string(ino) + " ";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream locks("/proc/locks");
    if (!locks) {
      usleep(2000);
      continue;
    }
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos) return true;
    }
    usleep(1000);
  }
  return false;
}

// A writer waiting for the file's lock while other writers replace the
// file again and again (each time a change they completed) gets the lock
// of the file the path names in the end, however many races it lost.
TEST_F(SharedFileTest, AWaitingWriterLosesAnyNumberOfRacesAndStillLocks) {
  int previous = open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(previous, 0);
  ASSERT_EQ(flock(previous, LOCK_EX), 0);
  bool held = false, onTheFile = false;
  int err = 0;
  std::thread waiter([&] {
    FileLock lock(path_, FileLock::kExclusive);
    held = lock.held();
    err = errno;
    struct stat locked {}, named {};
    onTheFile = held && fstat(lock.fd(), &locked) == 0 && stat(path_.c_str(), &named) == 0 &&
                locked.st_ino == named.st_ino;
  });
  // Each round, once the waiter waits for the file: a new file, locked,
  // moved into place; then the lock of the one before goes, and the waiter
  // finds it replaced (a race lost).
  const std::string next = dir_ + "/next.db";
  for (int round = 0; round < 100; ++round) {
    struct stat st {};
    ASSERT_EQ(fstat(previous, &st), 0);
    if (!AwaitFlockWaiter(st.st_ino)) break;  // the waiter is done
    const int fd = open(next.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
    close(previous);
    previous = fd;
  }
  close(previous);
  waiter.join();
  EXPECT_TRUE(held) << "gave up: " << std::strerror(err);
  EXPECT_TRUE(onTheFile);
}

// A change copies the file and moves the copy into place in a changed root
// without /proc (the daemon's own chroot setting).
TEST_F(SharedFileTest, AChangeNeedsNoProc) {
  MakeDb(path_);
  std::string why;
  const int status = ks::testing::RunWithoutProc([&] { return Change(path_, "made without /proc") ? 0 : 1; }, &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << why;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Holds(path_, "made without /proc"));
  EXPECT_TRUE(Holds(path_, "key3"));
}

// The file a change makes keeps what others need to open it: the owner,
// group and mode where the writer may give them (root), the group and mode
// where it may give only those (a member of the group), and is refused,
// the file as it was, where the owner would lose its way in.
TEST_F(SharedFileTest, ANewFileKeepsWhatOthersNeedToOpenIt) {
  ks::testing::FileUsers users;
  if (const std::string why = ks::testing::FindFileUsers(&users); !why.empty()) GTEST_SKIP() << why;
  const ks::testing::SystemUser &daemonUser = users.owner, &binUser = users.writer, &nobody = users.outsider;
  // The database's group: daemon's. The directory is the group's to write.
  const gid_t group = daemonUser.gid;
  ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
  ASSERT_EQ(chown(dir_.c_str(), 0, group), 0);
  struct Case {
    const char* what;
    ks::testing::SystemUser owner;
    bool asRoot;      // the writer is root, else bin with the group as a supplementary one
    bool refused;     // the owner could not open the new file
    bool keepsOwner;  // the new file is the owner's
  };
  const Case cases[] = {
      {"root writes", daemonUser, true, false, true},
      {"a member of the group writes; the owner is one too", daemonUser, false, false, false},
      {"a member of the group writes; the owner is not", nobody, false, true, true},
      // Root opens any file whatever its bits: it loses nothing (files a
      // set-up script run as root laid out for the group).
      {"a member of the group writes files of root's", ks::testing::SystemUser{"root", 0, 0}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDb(path_);
    ASSERT_EQ(chown(path_.c_str(), c.owner.uid, group), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0660), 0);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const int status = c.asRoot ? InChild([&] { return Change(path_, "changed") ? 0 : 1; })
                                : ks::testing::RunAs(binUser.uid, binUser.gid, {group},
                                                     [&] { return Change(path_, "changed") ? 0 : 1; });
    ASSERT_NE(status, ks::testing::kNotConfined);
    EXPECT_EQ(status, c.refused ? 1 : 0);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(after.st_uid, c.keepsOwner ? c.owner.uid : binUser.uid);
    EXPECT_EQ(after.st_ino == before.st_ino, c.refused) << "the file was replaced: " << !c.refused;
    // The owner opens the database as it is now, to read and write.
    EXPECT_EQ(ks::testing::RunAs(c.owner.uid, c.owner.gid, {}, [&] {
                const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) return 1;
                close(fd);
                return 0;
              }),
              0)
        << "the owner is locked out";
    EXPECT_EQ(Holds(path_, "changed"), !c.refused);
    EXPECT_EQ(Copies(), 0) << "a copy was left";
  }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// CloseHash frees the buffer of the last big record the library handed out
// whatever the library's record of the file's header says: a file whose
// bucket shift does not match its size (no longer opened at all) leaked
// it at every close.
TEST_F(SharedFileTest, CloseHashFreesTheLastBigRecordWhateverTheHeaderSaid) {
#if defined(__SANITIZE_ADDRESS__)
  MakeDb(path_);
  auto cycle = [&] {
    DB* db = OpenHashFile(path_, O_RDONLY);
    ASSERT_NE(db, nullptr);
    std::string k = "key7";
    DBT dk = Dbt(k), v{};
    ASSERT_EQ(db->get(db, &dk, &v, 0), 0);
    ASSERT_EQ(v.size, 6000u);  // handed out in the library's own buffer
    // The library's record of the handle as such a file leaves it: its
    // header (first in the record) with a bucket shift one too large.
    static_cast<int*>(db->internal)[4] += 1;
    CloseHash(db);
  };
  cycle();
  const size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + 20000);
#else
  GTEST_SKIP() << "needs the sanitizer's heap count";
#endif
}

// Big-endian words of the header, as the library writes it.
void PutWord(std::vector<unsigned char>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<unsigned char>(v >> 24);
  (*b)[at + 1] = static_cast<unsigned char>(v >> 16);
  (*b)[at + 2] = static_cast<unsigned char>(v >> 8);
  (*b)[at + 3] = static_cast<unsigned char>(v);
}
uint32_t GetWord(const std::vector<unsigned char>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A header the format does not allow (one word of a good file's changed)
// is refused before the library reads it, where the library crashed,
// allocated without bound or read on; neither opened nor copied.
TEST_F(SharedFileTest, AHeaderTheFormatDoesNotAllowIsRefusedBeforeTheLibraryReadsIt) {
  MakeDb(path_);
  const std::vector<unsigned char> good = ReadAll(path_);
  const uint32_t ovflPoint = GetWord(good, 32);
  struct Case {
    const char* field;
    size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"magic", 0, 0x061562},
      {"version", 4, 3},
      {"byte order (the library aborts)", 8, 1000},
      {"bucket size not a power of two", 12, 4097},
      {"bucket size under 256", 12, 128},
      {"bucket size over 65536", 12, 131072},
      {"bucket shift not the size's", 16, 13},
      {"directory size (a calloc of 8 GB)", 20, 1u << 30},
      {"segment size not its shift's", 24, 255},
      {"segment shift", 28, 9},
      {"split point past the 32 the header has", 32, 40},
      {"highest bucket far past the file", 40, 1u << 28},
      {"bucket masks that do not fit", 44, 1},
      {"header pages beyond the file", 60, 1000},
      {"overflow pages at the split point (bitmap pages past the library's table)", 68 + 4 * ovflPoint, 1u << 22},
      {"bitmap page beyond the file", 196, 0x07ff0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<unsigned char> bad = good;
    PutWord(&bad, c.at, c.value);
    WriteAll(path_, bad);
    EXPECT_EQ(InChild([&] {
                DB* db = OpenHashFile(path_, O_RDONLY);
                if (db != nullptr) {
                  CloseHash(db);
                  return 1;
                }
                const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                NewFile copy(path_);
                return copy.CreateCopy(fd) ? 2 : 0;
              }),
              0);
  }
  WriteAll(path_, good);
  EXPECT_TRUE(Holds(path_, "key3"));
}

// The pages of the buckets' chains are read at the open (each page a chain
// reaches: its entry count, the offsets of its pairs, its link): a page
// the library would read past, or a chain that meets a page again, is
// refused before the library reads it, where the library faulted (a count
// or offset past the page) or went round the chain for ever (every walk,
// and every lookup of a key the page does not hold). Files the library
// writes are opened, whatever their records and byte order.
TEST_F(SharedFileTest, APageTheLibraryWouldReadPastIsRefusedAtTheOpen) {
  // Files as the library writes them: records over a page (the pages of a
  // big record chained), several pages to a bucket, and the other byte
  // order.
  struct Good {
    const char* what;
    int records;
    size_t valueSize;
    int lorder;
  };
  for (const Good& g : {Good{"small records", 30, 200, 0}, Good{"records over a page", 12, 20000, 0},
                        Good{"one bucket over several pages", 2000, 100, 0},
                        Good{"the other byte order", 300, 700, 4321}, Good{"a record of 64 KB", 3, 65536, 1234}}) {
    SCOPED_TRACE(g.what);
    unlink(path_.c_str());
    HASHINFO info{};
    info.lorder = g.lorder;
    info.cachesize = 1 << 20;
    DB* db = dbopen(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, DB_HASH, &info);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < g.records; ++i) {
      std::string k = "key" + std::to_string(i), v(g.valueSize + static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
      DBT dk = Dbt(k), dv = Dbt(v);
      ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
    }
    ASSERT_EQ(CloseHash(db), 0);
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    EXPECT_TRUE(ks::db185::HashHeaderAllowed(fd, &why)) << why;
    close(fd);
    EXPECT_TRUE(Holds(path_, "key1"));
  }
  MakeDb(path_);
  const std::vector<unsigned char> good = ReadAll(path_);
  const std::vector<size_t> buckets = ks::testing::HashBucketPages(good);
  ASSERT_GE(buckets.size(), 2u);
  auto set16 = [](std::vector<unsigned char>* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); };
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>*)> damage;
  };
  const Case cases[] = {
      {"an entry count past the page (the library read on)", [&](auto* b) { set16(b, buckets[1], 4000); }},
      {"an odd entry count", [&](auto* b) { set16(b, buckets[1], 3); }},
      {"the first key's offset past the page", [&](auto* b) { set16(b, buckets[1] + 2, 0xfff0); }},
      {"a value's offset inside the page's index", [&](auto* b) { set16(b, buckets[1] + 4, 8); }},
      {"a page linked to itself", [&](auto* b) { ASSERT_TRUE(ks::testing::LinkABucketPageToItself(b)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bad = good;
    c.damage(&bad);
    WriteAll(path_, bad);
    EXPECT_EQ(InChild([&] {
                alarm(20);
                if (DB* db = OpenHashFile(path_, O_RDONLY)) {
                  CloseHash(db);
                  return 1;
                }
                return 0;
              }),
              0)
        << "1: opened; over 128: killed by a signal";
  }
  WriteAll(path_, good);
  EXPECT_TRUE(Holds(path_, "key3"));
}

// A page whose offsets make the library hand out a record of an impossible
// size (a negative one, read as almost 2^64): the file is refused at its
// open; a view opened before another program wrote the page where it
// stands meets the record, RecordFits says so, and a change does not copy
// the file. What every good record is, fits.
TEST_F(SharedFileTest, ARecordOfAnImpossibleSizeDoesNotFit) {
  MakeDb(path_);
  auto fitting = [&](int* n) {
    DB* db = OpenHashFile(path_, O_RDONLY);
    if (db == nullptr) return false;
    DBT k{}, v{};
    bool all = true;
    *n = 0;
    for (int rc = db->seq(db, &k, &v, R_FIRST); rc == 0; rc = db->seq(db, &k, &v, R_NEXT)) {
      ++*n;
      all = all && ks::db185::RecordFits(db, k) && ks::db185::RecordFits(db, v);
      if (!all) break;
    }
    CloseHash(db);
    return all;
  };
  int records = 0;
  EXPECT_TRUE(fitting(&records));
  EXPECT_EQ(records, 30);
  std::vector<unsigned char> bytes = ReadAll(path_);
  const uint32_t bsize = GetWord(bytes, 12), hdrpages = GetWord(bytes, 60);
  // A bucket page whose first entry is a pair on the page: [entries][key
  // offset][value offset]... in the host's order (a value offset under 4
  // marks a link to an overflow page); its key's offset past the page.
  // Buckets 0 and 1 lie right after the header.
  size_t page = size_t{hdrpages} * bsize;
  uint16_t entry[3] = {0, 0, 0};
  std::memcpy(entry, bytes.data() + page, sizeof entry);
  if (entry[0] < 2 || entry[2] < 4) page += bsize;
  bytes[page + 2] = 0xff;
  bytes[page + 3] = 0xff;
  // Refused at the open; a view opened before another program wrote the
  // page where it stands meets it.
  DB* view = OpenHashFile(path_, O_RDONLY);
  ASSERT_NE(view, nullptr);
  WriteAll(path_, bytes);
  EXPECT_EQ(OpenHashFile(path_, O_RDONLY), nullptr);
  DBT k{}, v{};
  bool fits = true;
  for (int rc = view->seq(view, &k, &v, R_FIRST); rc == 0 && fits; rc = view->seq(view, &k, &v, R_NEXT)) {
    fits = ks::db185::RecordFits(view, k) && ks::db185::RecordFits(view, v);
  }
  CloseHash(view);
  EXPECT_FALSE(fits);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  NewFile copy(path_);
  EXPECT_FALSE(copy.CreateCopy(fd));
  EXPECT_EQ(copy.failure(), NewFile::Failure::kDamaged);
  close(fd);
}

// Someone who may open a file, or not: a user with its groups.
struct Opener {
  const char* who;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
// What each may do with the file: bit 1 open it to read, bit 2 to write;
// as they are listed.
std::vector<int> WhatEachMayDo(const std::string& path, const std::vector<Opener>& openers) {
  std::vector<int> out;
  for (const Opener& o : openers) {
    out.push_back(ks::testing::RunAs(o.uid, o.gid, o.groups, [&] {
      int may = 0;
      for (const auto& [flags, bit] : {std::pair{O_RDONLY, 1}, std::pair{O_WRONLY, 2}}) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) {
          may |= bit;
          close(fd);
        }
      }
      return may;
    }));
  }
  return out;
}

// A change lets in exactly whom the file let in, whatever its access ACL:
// an ACL's users and groups keep their way in, the file's group gains
// nothing the ACL's mask kept from it, and a default ACL of the directory
// gives the new file nothing. Root gives the file its ACL as it was; a
// writer that may give only some of it gives the old owner and group
// entries of their own where that lets in the same people, and is refused,
// the file as it was, where it would not (those who could open the file
// are tried before and after, as users with the groups they have).
TEST_F(SharedFileTest, AChangeLetsInExactlyWhomTheFileDid) {
  ks::testing::FileUsers users;
  if (const std::string why = ks::testing::FindFileUsers(&users); !why.empty()) GTEST_SKIP() << why;
  ks::testing::SystemUser sys;
  if (!ks::testing::FindUser("sys", &sys)) GTEST_SKIP() << "needs the user sys";
  // The files are bin's (group bin); daemon and the group sys are named in
  // their ACLs. The directory lets every writer make its file.
  const ks::testing::SystemUser &daemonUser = users.owner, &binUser = users.writer;
  const std::string daemon = std::to_string(daemonUser.uid), sysGroup = std::to_string(sys.gid);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::vector<Opener> openers = {
      {"bin, the owner", binUser.uid, binUser.gid, {}},
      {"daemon", daemonUser.uid, daemonUser.gid, {}},
      {"a member of the group bin", 40001, 40001, {binUser.gid}},
      {"a member of the group sys", 40002, 40002, {sys.gid}},
      {"a member of daemon's group", 40003, 40003, {daemonUser.gid}},
      {"a member of daemon's group and bin", 40004, 40004, {daemonUser.gid, binUser.gid}},
      {"nobody", users.outsider.uid, users.outsider.gid, {}},
  };
  struct Case {
    const char* what;
    std::string acl;           // the file's (empty: none; its mode 0640)
    std::string directoryAcl;  // the directory's default ACL (empty: none)
    const Opener* writer;      // null: root
    bool refused;
  };
  const Opener daemonWriter{"daemon", daemonUser.uid, daemonUser.gid, {}};
  const Opener sysInBin{"sys, in the group bin", sys.uid, sys.gid, {binUser.gid}};
  const std::string userEntry = "u::rw,u:" + daemon + ":rw,g::,m::rw,o::";
  const Case cases[] = {
      {"root writes; the ACL names a user", userEntry, "", nullptr, false},
      {"root writes; the ACL names a group", "u::rw,g::,g:" + sysGroup + ":rw,m::rw,o::", "", nullptr, false},
      {"root writes a file without an ACL in a directory with a default one", "",
       "u::rw,u:" + std::to_string(users.outsider.uid) + ":rw,g::r,m::rw,o::", nullptr, false},
      // bin gets an entry of its own, the group bin one; daemon's group
      // gets what others get.
      {"the ACL's user writes (not in the files' group)", userEntry, "", &daemonWriter, false},
      // bin gets an entry of its own: the group's entry gives it less.
      {"a member of the files' group writes", "u::rw,u:" + daemon + ":r,g::r,m::rw,o::", "", &sysInBin, false},
      {"the ACL's user writes; others may read, the group bin may not", "u::rw,u:" + daemon + ":rw,g::,m::rw,o::r", "",
       &daemonWriter, true},
      {"the ACL's user writes; the mask keeps bin's entry from writing", "u::rw,u:" + daemon + ":r,g::,m::r,o::", "",
       &daemonWriter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    (void)removexattr(dir_.c_str(), ks::testing::kDefaultAcl);
    MakeDb(path_);
    ASSERT_EQ(chown(path_.c_str(), binUser.uid, binUser.gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    if (!c.acl.empty() && !ks::testing::SetAcl(path_, ks::testing::kAccessAcl, c.acl)) {
      GTEST_SKIP() << "the file system of " << dir_ << " keeps no ACLs: " << std::strerror(errno);
    }
    if (!c.directoryAcl.empty()) {
      ASSERT_TRUE(ks::testing::SetAcl(dir_, ks::testing::kDefaultAcl, c.directoryAcl));
    }
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const std::vector<unsigned char> aclBefore = ks::testing::AccessAclOf(path_);
    const std::vector<int> mayBefore = WhatEachMayDo(path_, openers);
    const int status = c.writer == nullptr
                           ? InChild([&] { return Change(path_, "changed") ? 0 : 1; })
                           : ks::testing::RunAs(c.writer->uid, c.writer->gid, c.writer->groups,
                                                [&] { return Change(path_, "changed") ? 0 : 1; });
    ASSERT_NE(status, ks::testing::kNotConfined);
    EXPECT_EQ(status, c.refused ? 1 : 0);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.refused) << "the file was replaced: " << !c.refused;
    EXPECT_EQ(Holds(path_, "changed"), !c.refused);
    EXPECT_EQ(Copies(), 0) << "a copy was left";
    if (c.writer == nullptr || c.refused) {
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_TRUE(ks::testing::AccessAclOf(path_) == aclBefore) << "the ACL is not the file's as it was";
    }
    const std::vector<int> mayAfter = WhatEachMayDo(path_, openers);
    for (size_t i = 0; i < openers.size(); ++i) {
      if (c.writer != nullptr && openers[i].uid == c.writer->uid) continue;  // the new file's owner
      EXPECT_EQ(mayAfter[i], mayBefore[i]) << openers[i].who << " (1: read, 2: write)";
    }
  }
  (void)removexattr(dir_.c_str(), ks::testing::kDefaultAcl);
}

// A database file that is itself a mount point (`mount --bind` of one file,
// the usual way to give a container one file) cannot be replaced: the
// change is refused as one this process may not make (kAccess), with a text
// that names the file and says to mount its directory, never as a failure
// of the file; the file stays as it was and no copy is left. In a mount
// namespace of the test's own.
TEST_F(SharedFileTest, AFileMountedOnItsOwnIsRefusedNamingWhatToMountInstead) {
  const std::string source = dir_ + "/source.db";
  MakeDb(source);
  ASSERT_TRUE(std::ofstream(path_).good());
  const std::vector<unsigned char> before = ReadAll(source);
  std::string why;
  const int status = ks::testing::RunInOwnMounts(
      [&] {
        if (mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) return ks::testing::kNotConfined;
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        NewFile file(path_);
        std::string key = "refused", value = "value";
        const bool made = fd >= 0 && file.CreateCopy(fd) && file.Put(Dbt(key), Dbt(value));
        if (fd >= 0) close(fd);
        if (!made) return 10;
        if (file.Install(true)) return 11;
        if (file.failure() != NewFile::Failure::kAccess) return 12;
        const std::string& text = file.failureText();
        if (text.find(path_) == std::string::npos || text.find("mount the directory") == std::string::npos) {
          std::fprintf(stderr, "said: %s\n", text.c_str());
          return 13;
        }
        return Holds(path_, "refused") ? 14 : 0;
      },
      &why);
  if (status == ks::testing::kNotConfined) GTEST_SKIP() << "no mount namespace with a file mounted on a file: " << why;
  EXPECT_EQ(status, 0) << "10: no copy made; 11: installed; 12: another failure; 13: the text; 14: the change is seen";
  EXPECT_TRUE(ReadAll(source) == before);
  EXPECT_EQ(Copies(), 0) << "a copy was left";
}

// A page linked to itself as its overflow page sends the library's walk
// round it for ever, handing out the same records again and again (a
// listing copied them until the process died), and a lookup of a key the
// page does not hold round it too. Such a file is refused at its open, and
// a view opened before another program wrote it so where it stands stops
// its walk as damaged once it has handed out more than the file holds; a
// change does not copy the file. In a child with an alarm, so that a walk
// without end fails the test rather than hold it.
TEST_F(SharedFileTest, AWalkRoundALoopOfPagesIsRefusedAsDamaged) {
  MakeDb(path_);
  std::vector<unsigned char> looped = ReadAll(path_);
  ASSERT_TRUE(ks::testing::LinkABucketPageToItself(&looped)) << "no bucket page with room for a link";
  EXPECT_EQ(InChild([&] {
              alarm(20);
              DB* view = OpenHashFile(path_, O_RDONLY);
              if (view == nullptr) return 10;
              WriteAll(path_, looped);
              ks::db185::RecordWalk walk(view);
              DBT k{}, v{};
              unsigned long long records = 0;
              int rc;
              while ((rc = walk.Next(&k, &v)) == 0) ++records;
              CloseHash(view);
              if (rc != -1 || !walk.damaged()) return 11;
              if (records > looped.size() / 4) return 12;
              if (DB* again = OpenHashFile(path_, O_RDONLY)) {
                CloseHash(again);
                return 13;
              }
              const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
              NewFile copy(path_);
              if (copy.CreateCopy(fd)) return 14;
              close(fd);
              return copy.failure() == NewFile::Failure::kDamaged ? 0 : 15;
            }),
            0)
      << "10: not opened; 11: the walk ended; 12: it handed out more than the file holds; 13: opened again; 14: "
         "copied; 15: another failure; 142: the alarm (a walk without end)";
  EXPECT_EQ(Copies(), 0) << "a copy was left";
}

// A change checks the file it copies once, by the writers' descriptor, and
// not again at the copy's open nor at the view of the file it made: the
// view reads what the change wrote; and a file this process made itself
// and then another program damaged where it stands (the same file, the
// same size) is refused by the next change as damaged, copied by nobody.
// In a child with an alarm: the library reads past a page or goes round
// a loop of pages for ever where a copy is opened unchecked.
TEST_F(SharedFileTest, AChangeRefusesAFileDamagedWhereItStandsAfterThisProcessMadeIt) {
  auto set16 = [](std::vector<unsigned char>* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); };
  struct Case {
    const char* what;
    std::function<bool(std::vector<unsigned char>*)> damage;
  };
  // A word of the second bucket's page.
  auto onPage = [&](size_t at, uint16_t v) {
    return [=](std::vector<unsigned char>* b) {
      const std::vector<size_t> buckets = ks::testing::HashBucketPages(*b);
      if (buckets.size() < 2) return false;
      set16(b, buckets[1] + at, v);
      return true;
    };
  };
  const Case cases[] = {
      {"an entry count past the page", onPage(0, 4000)},
      {"an odd entry count", onPage(0, 3)},
      {"the first key's offset past the page", onPage(2, 0xfff0)},
      {"a value's offset inside the page's index", onPage(4, 8)},
      {"a page linked to itself", [](auto* b) { return ks::testing::LinkABucketPageToItself(b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDb(path_);
    EXPECT_EQ(InChild([&] {
                alarm(20);
                int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                NewFile first(path_);
                std::string k = "made here", v = "by this process";
                DB* view = nullptr;
                if (!first.CreateCopy(fd) || !first.Put(Dbt(k), Dbt(v)) || !first.Install(true, &view)) return 10;
                close(fd);
                if (view == nullptr) return 11;
                DBT dk = Dbt(k), got{};
                if (view->get(view, &dk, &got, 0) != 0 || Str(got) != v) return 12;
                struct stat made {}, damaged {};
                std::vector<unsigned char> bytes = ReadAll(path_);
                if (stat(path_.c_str(), &made) != 0 || !c.damage(&bytes)) return 13;
                WriteAll(path_, bytes);
                if (stat(path_.c_str(), &damaged) != 0 || damaged.st_ino != made.st_ino ||
                    damaged.st_size != made.st_size) {
                  return 14;
                }
                fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                NewFile next(path_);
                if (next.CreateCopy(fd)) return 15;
                close(fd);
                CloseHash(view);
                return next.failure() == NewFile::Failure::kDamaged ? 0 : 16;
              }),
              0)
        << "10: the first change failed; 11: no view; 12: the view lacks the record; 13: no damage; 14: not "
           "written where it stands; 15: copied; 16: another failure; over 128: killed by a signal (142: the alarm)";
    EXPECT_EQ(Copies(), 0) << "a copy was left";
  }
}

}  // namespace
