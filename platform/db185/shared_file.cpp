// Locks, states and new files of database files several processes share
// (see shared_file.h).
#include "platform/db185/shared_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <cstring>
#include <utility>
#include <vector>

namespace ks::db185 {

namespace {

int Flock(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void StateOf(const struct stat& st, FileState* out) {
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = static_cast<unsigned long long>(st.st_size);
  out->mtimeNs = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec);
}


std::string BaseOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The prefix of every name a NewFile of `target` takes: "<target>.new-".
std::string TmpPrefix(const std::string& target) { return BaseOf(target) + ".new-"; }

// Flushes a directory's entries (a rename or link in it) to disk.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// The 1.85 library's record of an open hash database, as far as CloseHash
// and RecordFits read it (Debian's libdb1: the header, then the fields
// below). Only what the library sets itself is trusted before a field is
// read: the descriptor it keeps for the handle.
struct HashHeader185 {
  int magic, version;
  unsigned lorder;
  int bsize, bshift, dsize, ssize, sshift, ovflPoint, lastFreed, maxBucket, highMask, lowMask, ffactor, nkeys,
      hdrpages, hCharkey;
  int spares[32];
  unsigned short bitmaps[32];
};
struct Hash185 {
  HashHeader185 hdr;
  int nsegs, exsegs;
  unsigned (*hash)(const void*, size_t);
  int flags;
  int fp;        // the file's descriptor (-1 for a database in memory)
  char* tmpBuf;  // the last big value handed out
  char* tmpKey;  // the last big key handed out
};

// The library's record of a hash database, when it holds the handle's
// descriptor where the library keeps it.
Hash185* LibraryRecord(DB* db) {
  if (db == nullptr || db->type != DB_HASH || db->internal == nullptr) return nullptr;
  auto* h = static_cast<Hash185*>(db->internal);
  return h->fp == db->fd(db) ? h : nullptr;
}

// ------------------------------------------------------------ the header

// The header as the library writes it: 17 words, 32 words of overflow
// counts, 32 half-words of bitmap addresses, big-endian whatever the host.
constexpr size_t kHeaderBytes = 17 * 4 + 32 * 4 + 32 * 2;
constexpr long kHashMagic = 0x061561;
// The bytes the library sets apart for the header however small its pages.
constexpr long kMinHeaderBytes = 512;

struct DiskHeader {
  long magic, version, lorder, bsize, bshift, dsize, ssize, sshift, ovflPoint, lastFreed, maxBucket, highMask,
      lowMask, ffactor, nkeys, hdrpages, hCharkey;
  long spares[32];
  unsigned bitmaps[32];
};

long Word(const unsigned char* p) {
  const uint32_t u = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return static_cast<int32_t>(u);
}

DiskHeader ParseHeader(const unsigned char* b) {
  DiskHeader h{};
  long* words[] = {&h.magic,  &h.version,   &h.lorder,    &h.bsize,    &h.bshift,   &h.dsize,
                   &h.ssize,  &h.sshift,    &h.ovflPoint, &h.lastFreed, &h.maxBucket, &h.highMask,
                   &h.lowMask, &h.ffactor,  &h.nkeys,     &h.hdrpages, &h.hCharkey};
  size_t at = 0;
  for (long* w : words) {
    *w = Word(b + at);
    at += 4;
  }
  for (long& s : h.spares) {
    s = Word(b + at);
    at += 4;
  }
  for (unsigned& m : h.bitmaps) {
    m = (unsigned{b[at]} << 8) | b[at + 1];
    at += 2;
  }
  return h;
}

bool PowerOfTwo(long v) { return v > 0 && (v & (v - 1)) == 0; }

// The library's __log2: the least i with 2^i >= n.
int CeilLog2(long n) {
  int i = 0;
  while (i < 62 && (1L << i) < n) ++i;
  return i;
}

// What the header says of a file of `size` bytes; empty when the library
// itself would have written it so.
std::string HeaderFault(const DiskHeader& h, long long size) {
  if (h.magic != kHashMagic) return "not a hash file (magic number)";
  if (h.version != 1 && h.version != 2) return "hash version " + std::to_string(h.version);
  if (h.lorder != 1234 && h.lorder != 4321) return "byte order " + std::to_string(h.lorder);
  if (!PowerOfTwo(h.bsize) || h.bsize < 256 || h.bsize > 65536) return "bucket size " + std::to_string(h.bsize);
  if (h.bshift < 8 || h.bshift > 16 || (1L << h.bshift) != h.bsize) return "bucket shift " + std::to_string(h.bshift);
  if (h.sshift < 0 || h.sshift > 16 || h.ssize != (1L << h.sshift)) return "segment size " + std::to_string(h.ssize);
  if (h.hdrpages != ((std::max<long>(static_cast<long>(kHeaderBytes), kMinHeaderBytes) - 1) >> h.bshift) + 1) {
    return "header pages " + std::to_string(h.hdrpages);
  }
  const long long pages = size >> h.bshift;
  if (h.hdrpages > pages) return "header pages beyond the file";
  if (h.maxBucket < 0 || !PowerOfTwo(h.highMask + 1) || h.lowMask != (h.highMask >> 1) || h.maxBucket < h.lowMask ||
      h.maxBucket > h.highMask) {
    return "buckets " + std::to_string(h.maxBucket) + " under masks " + std::to_string(h.highMask) + "/" +
           std::to_string(h.lowMask);
  }
  if (h.ovflPoint < CeilLog2(h.maxBucket + 1) || h.ovflPoint > 31) return "split point " + std::to_string(h.ovflPoint);
  for (int i = 1; i <= h.ovflPoint; ++i) {
    if (h.spares[i] < h.spares[i - 1] || h.spares[i - 1] < 0) return "overflow pages of split point " + std::to_string(i);
  }
  if (h.spares[h.ovflPoint] > pages) return "overflow pages beyond the file";
  // The page of a bucket, and of an overflow page's address (split point,
  // page), as the library computes them.
  auto bucketPage = [&](long b) -> long long {
    return b + h.hdrpages + (b != 0 ? h.spares[CeilLog2(b + 1) - 1] : 0);
  };
  if (bucketPage(h.maxBucket) >= pages) return "buckets beyond the file";
  const long nsegs = (h.maxBucket + h.ssize) >> h.sshift;
  if (!PowerOfTwo(h.dsize) || h.dsize < nsegs || h.dsize > std::max<long>(256, 64 * nsegs)) {
    return "directory size " + std::to_string(h.dsize);
  }
  const long long nmaps = (h.spares[h.ovflPoint] + (h.bsize << 3) - 1) >> (h.bshift + 3);
  if (nmaps > 32) return "bitmap pages";
  for (long long i = 0; i < nmaps; ++i) {
    const unsigned addr = h.bitmaps[i];
    const int split = static_cast<int>(addr >> 11);
    if (addr == 0 || split > h.ovflPoint) return "bitmap page " + std::to_string(i);
    if (bucketPage((1L << split) - 1) + (addr & 0x7ff) >= pages) return "bitmap pages beyond the file";
  }
  return {};
}

// The key's smallest offset marker: an entry pair whose second word is
// below it is no pair on the page (a record over a page, or the link).
constexpr unsigned kRealKey = 4;

// What the pages of the buckets' chains say in a file of `size` bytes
// whose header (h) is allowed; empty when each page a chain reaches (a
// bucket's page, then the page each one links to with the last pair of its
// index, [address][0]) lies within the file, holds an even count of
// entries whose index fits the page and, for the pairs on the page before
// any other entry, offsets that fall from the page's end to the end of its
// index; and when the chains meet no more pages than the file holds (a
// page linked back into its chain sends the library's walks and lookups
// round it for ever). A page's index: [n][n offsets][free space][data
// offset], in the file's byte order. The pages of a record over a page
// are read for their count and link only.
std::string PageFault(int fd, const DiskHeader& h, long long size) {
  const auto bsize = static_cast<size_t>(h.bsize);
  const long long pages = size >> h.bshift;
  const bool bigEndian = h.lorder == 4321;
  // A file of up to 8 MB (these databases) is read whole at its first
  // bucket page, in one read; a larger one a page at a time.
  const long long chunkPages = size <= (8LL << 20) ? pages : 1;
  std::unique_ptr<unsigned char[]> chunk;  // not zeroed: every byte is read into
  long long chunkFirst = 0, chunkCount = 0;
  const unsigned char* page = nullptr;
  const auto read = [&](long long p) {
    if (p < chunkFirst || p >= chunkFirst + chunkCount) {
      chunkFirst = p;
      chunkCount = std::min(chunkPages, pages - p);
      const size_t bytes = static_cast<size_t>(chunkCount) * bsize;
      chunk.reset(new unsigned char[bytes]);
      if (pread(fd, chunk.get(), bytes, static_cast<off_t>(p) << h.bshift) != static_cast<ssize_t>(bytes)) {
        chunkCount = 0;
        return false;
      }
    }
    page = chunk.get() + static_cast<size_t>(p - chunkFirst) * bsize;
    return true;
  };
  const auto word = [&](size_t i) {
    const unsigned a = page[2 * i], b = page[2 * i + 1];
    return bigEndian ? (a << 8) | b : (b << 8) | a;
  };
  const auto bucketPage = [&](long b) -> long long {
    return b + h.hdrpages + (b != 0 ? h.spares[CeilLog2(b + 1) - 1] : 0);
  };
  long long met = 0;
  for (long b = 0; b <= h.maxBucket; ++b) {
    for (long long p = bucketPage(b);;) {
      if (++met > pages) return "a chain of pages that meets a page again (bucket " + std::to_string(b) + ")";
      if (p >= pages) return "a page beyond the file (bucket " + std::to_string(b) + ")";
      if (!read(p)) return "page " + std::to_string(p) + " unreadable";
      const size_t n = word(0);
      if (n % 2 != 0 || 2 * (n + 3) > bsize) return "the entry count of page " + std::to_string(p);
      size_t above = bsize;
      for (size_t i = 1; i < n && word(i + 1) >= kRealKey; i += 2) {
        const size_t key = word(i), data = word(i + 1);
        if (key > above || data > key || data < 2 * (n + 3)) return "the offsets of page " + std::to_string(p);
        above = data;
      }
      if (n < 2 || word(n) != 0) break;
      const unsigned addr = word(n - 1);
      if (static_cast<long>(addr >> 11) > h.ovflPoint) return "the link of page " + std::to_string(p);
      p = bucketPage((1L << (addr >> 11)) - 1) + (addr & 0x7ff);
    }
  }
  return {};
}

// The groups of a user (its primary group and those the system's group
// lists give it); false for an unknown user, who is a member of nothing.
bool GroupsOf(uid_t uid, std::vector<gid_t>* out) {
  out->clear();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  if (std::find(groups.begin(), groups.end(), pw.pw_gid) == groups.end()) groups.push_back(pw.pw_gid);
  *out = std::move(groups);
  return true;
}

// ------------------------------------------------------------ access ACLs

// A file's access ACL as the kernel keeps it in the attribute below: a
// 32-bit version (2), then entries of a 16-bit tag, 16-bit permission bits
// (read 4, write 2, execute 1) and a 32-bit user or group ID, all
// little-endian; the file's owner, owning group and others have one entry
// each, named users and groups one each, and a mask bounds the named
// entries and the owning group's when there are named ones. A file
// without the attribute (or on a file system without ACLs) has the ACL
// its mode bits make.
constexpr char kAclAttribute[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint32_t kAclNoId = 0xffffffffu;
enum : uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};

struct Acl {
  unsigned owner = 0, group = 0, other = 0;  // the owner's, the owning group's, others' bits
  unsigned mask = 7;                          // bounds the group entries (7 without named ones)
  std::map<uint32_t, unsigned> users, groups;  // named entries: ID -> bits
  bool extended() const { return !users.empty() || !groups.empty(); }
  // What the mode's group bits show.
  unsigned groupClass() const { return extended() ? mask : group; }
};

Acl AclOfMode(mode_t mode) {
  Acl acl;
  acl.owner = (mode >> 6) & 7;
  acl.group = (mode >> 3) & 7;
  acl.other = mode & 7;
  return acl;
}

bool ParseAcl(const std::vector<unsigned char>& b, Acl* out) {
  auto u16 = [&](size_t at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  if (b.size() < 4 || (b.size() - 4) % 8 != 0 || u32(0) != kAclVersion) return false;
  Acl acl;
  unsigned seen = 0;
  bool hasMask = false;
  for (size_t at = 4; at < b.size(); at += 8) {
    const unsigned tag = u16(at), bits = u16(at + 2) & 7;
    const uint32_t id = u32(at + 4);
    switch (tag) {
      case kAclUserObj: acl.owner = bits; break;
      case kAclGroupObj: acl.group = bits; break;
      case kAclOther: acl.other = bits; break;
      case kAclMask: acl.mask = bits, hasMask = true; break;
      case kAclUser: if (!acl.users.emplace(id, bits).second) return false; break;
      case kAclGroup: if (!acl.groups.emplace(id, bits).second) return false; break;
      default: return false;
    }
    if (tag != kAclUser && tag != kAclGroup) {
      if ((seen & tag) != 0) return false;
      seen |= tag;
    }
  }
  if ((seen & (kAclUserObj | kAclGroupObj | kAclOther)) != (kAclUserObj | kAclGroupObj | kAclOther)) return false;
  if (acl.extended() && !hasMask) return false;
  if (!acl.extended()) {
    acl.group &= acl.mask;  // a mask without named entries only bounds the group
    acl.mask = 7;
  }
  *out = std::move(acl);
  return true;
}

std::vector<unsigned char> EncodeAcl(const Acl& acl) {
  std::vector<unsigned char> b;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto entry = [&](uint16_t tag, unsigned bits, uint32_t id) {
    put(tag, 2);
    put(bits, 2);
    put(id, 4);
  };
  put(kAclVersion, 4);
  entry(kAclUserObj, acl.owner, kAclNoId);
  for (const auto& [id, bits] : acl.users) entry(kAclUser, bits, id);
  entry(kAclGroupObj, acl.group, kAclNoId);
  for (const auto& [id, bits] : acl.groups) entry(kAclGroup, bits, id);
  entry(kAclMask, acl.mask, kAclNoId);
  entry(kAclOther, acl.other, kAclNoId);
  return b;
}

// The access ACL of the file open on fd, else of the one `path` names; the
// mode's when it has none. False (errno) when it cannot be read, or is no
// ACL of the form above (EINVAL).
bool ReadAcl(int fd, const std::string& path, mode_t mode, Acl* out) {
  *out = AclOfMode(mode);
  std::vector<unsigned char> b(256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = fd >= 0 ? fgetxattr(fd, kAclAttribute, b.data(), b.size())
                              : getxattr(path.c_str(), kAclAttribute, b.data(), b.size());
    if (n >= 0) {
      b.resize(static_cast<size_t>(n));
      if (ParseAcl(b, out)) return true;
      errno = EINVAL;
      return false;
    }
    if (errno == ENODATA || errno == ENOTSUP) return true;
    if (errno != ERANGE) return false;
    const ssize_t need = fd >= 0 ? fgetxattr(fd, kAclAttribute, nullptr, 0)
                                 : getxattr(path.c_str(), kAclAttribute, nullptr, 0);
    if (need < 0) return false;
    b.resize(static_cast<size_t>(need) + 64);
  }
  errno = ERANGE;
  return false;
}

// Gives the file open on fd exactly `acl`: the attribute for one with
// named entries, none (whatever a default ACL of the directory gave it)
// for one without.
bool WriteAcl(int fd, const Acl& acl) {
  if (acl.extended()) {
    const std::vector<unsigned char> b = EncodeAcl(acl);
    return fsetxattr(fd, kAclAttribute, b.data(), b.size(), 0) == 0;
  }
  return fremovexattr(fd, kAclAttribute) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// The requests (each a set of rwx bits, 0..7) that `bits` grant, as a
// set: bit r for request r.
unsigned Requests(unsigned bits) {
  unsigned out = 0;
  for (unsigned r = 0; r < 8; ++r) out |= (r & ~bits) == 0 ? 1u << r : 0;
  return out;
}

// The requests `acl` grants a user of `groups` who is not the file's
// owner, in a file of group `gid`, as the kernel decides them: its named
// entry, else the group entries it matches (one of which must hold the
// whole request), else the bits for others.
unsigned RequestsGranted(const Acl& acl, gid_t gid, uid_t uid, const std::vector<gid_t>& groups) {
  if (const auto u = acl.users.find(uid); u != acl.users.end()) return Requests(u->second & acl.mask);
  const auto member = [&](gid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  bool matched = false;
  unsigned out = 0;
  if (member(gid)) {
    matched = true;
    out |= Requests(acl.group & acl.mask);
  }
  for (const auto& [g, bits] : acl.groups) {
    if (member(g)) {
      matched = true;
      out |= Requests(bits & acl.mask);
    }
  }
  return matched ? out : Requests(acl.other);
}

// Gives the file open on fd (a new file of this process, mode 0600) the
// owner, group, mode and access ACL of `like`, whose ACL is `old`, as
// NewFile's contract says; false, with *why, where whoever could open
// `like` could not open it, or another could.
bool GiveAccess(int fd, const struct stat& like, const Acl& old, const std::string& file, std::string* why) {
  if (fchown(fd, like.st_uid, like.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  struct stat now {};
  if (fstat(fd, &now) != 0) {
    *why = file + ": " + std::strerror(errno);
    return false;
  }
  const std::string cannot = "this process (uid " + std::to_string(geteuid()) + ") cannot give a new " + file + " ";
  Acl acl = old;
  if (now.st_gid != like.st_gid && !old.extended()) {
    // A group of this process's: its members get what anyone gets, and the
    // file's own group must have had no more.
    if ((old.group & ~old.other) != 0) {
      *why = cannot + "its group " + std::to_string(like.st_gid) +
             ", whose members could then no longer open it; the change is refused";
      return false;
    }
    acl.group = old.other;
  } else if (now.st_gid != like.st_gid) {
    // The old group keeps its entry as a named one (one that holds the
    // other's requests, when the ACL named it as well).
    unsigned& kept = acl.groups.try_emplace(like.st_gid, old.group).first->second;
    if ((old.group & ~kept) == 0 || (kept & ~old.group) == 0) {
      kept |= old.group;
    } else {
      *why = cannot + "its group " + std::to_string(like.st_gid) + " with the ACL's own entry for that group";
      return false;
    }
    // The new group takes the ACL's entry for it, else what others get:
    // all of it through the mask, and nothing a group entry withholds (a
    // member of the new group in that group as well would gain it).
    if (const auto named = acl.groups.find(now.st_gid); named != acl.groups.end()) {
      acl.group = named->second;
      acl.groups.erase(named);
    } else {
      bool withheld = (old.other & ~acl.mask) != 0;
      for (const auto& [g, bits] : acl.groups) withheld = withheld || (old.other & ~(bits & acl.mask)) != 0;
      if (withheld) {
        *why = cannot + "a group of its own (" + std::to_string(now.st_gid) +
               ") under its ACL without letting that group's members in where the ACL keeps them out; the change "
               "is refused";
        return false;
      }
      acl.group = old.other;
    }
  }
  if (now.st_uid != like.st_uid && like.st_uid != 0) {
    // The old owner (root opens any file) keeps its requests through the
    // ACL or the bits for others; with an ACL, an entry of its own gives it
    // exactly them where the mask lets them through.
    std::vector<gid_t> groups;
    (void)GroupsOf(like.st_uid, &groups);
    const unsigned had = Requests(old.owner);
    const unsigned has = RequestsGranted(acl, now.st_gid, like.st_uid, groups);
    if (old.extended() && has != had && (old.owner & ~acl.mask) == 0) {
      acl.users[like.st_uid] = old.owner;
    } else if ((had & ~has) != 0 || (old.extended() && has != had)) {
      *why = cannot + "its owner uid " + std::to_string(like.st_uid) + ", who " +
             (old.extended() ? "could then no longer open it as before (the ACL's mask)"
                             : "is not in its group " + std::to_string(now.st_gid) + " and could then no longer open it") +
             "; the change is refused";
      return false;
    }
  }
  const mode_t mode = (like.st_mode & 07000) | (acl.owner << 6) | (acl.groupClass() << 3) | acl.other;
  if (!WriteAcl(fd, acl) || fchmod(fd, mode) != 0) {
    *why = file + ": " + std::strerror(errno) + ": a new file cannot be given its access ACL and mode; the change is refused";
    return false;
  }
  return true;
}

// Gives the new file open on fd what the file `target` (open on
// targetFd, or -1) lets in; false with *why as GiveAccess.
bool GiveAccessOf(int fd, int targetFd, const std::string& target, const struct stat& like, std::string* why) {
  Acl old;
  if (!ReadAcl(targetFd, target, like.st_mode, &old)) {
    *why = target + ": " + std::strerror(errno) + ": its access ACL cannot be read, so a new file cannot be given it; "
           "the change is refused";
    return false;
  }
  return GiveAccess(fd, like, old, target, why);
}

}  // namespace

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string ResolvedPath(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  free(real);
  return out;
}

// ------------------------------------------------------------ FileLock

FileLock::FileLock(const std::string& path, Mode mode) : mode_(mode) {
  // Lock, then check that the path still names the locked file: a file
  // replaced while this process waited (another writer's completed change)
  // is locked again, for as long as writers keep coming first.
  for (;;) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (Flock(fd, mode == kExclusive ? LOCK_EX : LOCK_SH) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return;
    }
    struct stat locked {}, named {};
    if (fstat(fd, &locked) != 0 || stat(path.c_str(), &named) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return;
    }
    if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    close(fd);  // releases the lock
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    // Released explicitly: a child forked meanwhile may still hold a copy
    // of the descriptor until it executes its program.
    (void)Flock(fd_, LOCK_UN);
    close(fd_);
  }
}

DirectoryLock::DirectoryLock(const std::string& file) {
  // The directory of the file the path names now; a link moved meanwhile
  // (rare: by hand) is followed to its new file's directory.
  std::string real = ResolvedPath(file);
  for (;;) {
    lock_.emplace(DirectoryOf(real), FileLock::kExclusive);
    if (!lock_->held()) return;
    std::string now = ResolvedPath(file);
    if (now == real) return;
    lock_.reset();
    real = std::move(now);
  }
}

// ------------------------------------------------------------ FileState

bool StatFileState(const std::string& path, FileState* out) {
  *out = FileState{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  StateOf(st, out);
  return true;
}

bool StatFileState(int fd, FileState* out) {
  *out = FileState{};
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  StateOf(st, out);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ------------------------------------------------------------ FileWatch

namespace {

// The cache of every file opened: a 64 KB record over its pages, with room
// for the bucket and overflow pages around it (and for files of 8 KB
// pages).
constexpr unsigned kHashCacheBytes = 256 * 1024;

long long CoarseNowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A digest of what an fstat shows of a file that changes when it is
// replaced (its link count drops), written or cut in place (size, times)
// or is another file; never 0 (nothing watched).
uint64_t SealOf(const struct stat& st) {
  const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                            static_cast<uint64_t>(st.st_nlink),       static_cast<uint64_t>(st.st_size),
                            static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
                            static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)};
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t p : parts) {
    h ^= p;
    h *= 0x100000001b3ULL;
    h ^= h >> 29;
  }
  return h | 1;
}

// The watches' numbers: one per FileWatch made, from 1.
std::atomic<std::uint64_t> nextWatchId{1};

// What a thread's CallScope keeps: its depth (0: outside any scope) and,
// for each watch it looked at (by number), what the look found. A trivial
// type, so that the thread-local needs no guard or destructor.
struct ScopeState {
  unsigned depth;
  unsigned count;  // entries of `looked` in use
  struct {
    std::uint64_t watch;
    bool due;
  } looked[CallScope::kWatches];
};
thread_local ScopeState scope;
thread_local unsigned long long looks;  // Due's fstats on this thread

}  // namespace

CallScope::CallScope() noexcept { ++scope.depth; }

CallScope::~CallScope() {
  assert(scope.depth > 0);
  if (--scope.depth == 0) scope.count = 0;
}

bool FileWatch::ScopeAnswer(bool* due) const {
  if (scope.depth == 0) return false;
  for (unsigned i = 0; i < scope.count; ++i) {
    if (scope.looked[i].watch == id_) {
      *due = scope.looked[i].due;
      return true;
    }
  }
  return false;
}

void FileWatch::ScopeKeep(bool due) const {
  if (scope.depth == 0) return;
  for (unsigned i = 0; i < scope.count; ++i) {
    if (scope.looked[i].watch == id_) {
      scope.looked[i].due = due;
      return;
    }
  }
  if (scope.count < CallScope::kWatches) scope.looked[scope.count++] = {id_, due};
}

unsigned long long FileWatch::LooksOnThisThread() { return looks; }

FileWatch::FileWatch() : id_(nextWatchId.fetch_add(1, std::memory_order_relaxed)) {}

bool FileWatch::Watch(int fd) {
  // The file on the watch's own number: a new one at the first watch, the
  // same one (replaced in one step) at every later one.
  int own = fd_.load(std::memory_order_relaxed);
  if (own < 0) {
    own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) fd_.store(own, std::memory_order_release);
  } else if (dup3(fd, own, O_CLOEXEC) < 0) {
    own = -1;
  }
  struct stat st {};
  if (own < 0 || fstat(own, &st) != 0) {
    Clear();
    return false;
  }
  StateOf(st, &state_);
  seal_.store(SealOf(st), std::memory_order_release);
  lookedNs_.store(CoarseNowNs(), std::memory_order_relaxed);
  // The file the owner just opened (or made) is the one this call reads.
  ScopeKeep(false);
  return true;
}

void FileWatch::Clear() {
  seal_.store(0, std::memory_order_release);
  state_ = FileState{};
  lookedNs_.store(0, std::memory_order_relaxed);
}

FileWatch::~FileWatch() {
  if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) close(fd);
}

bool FileWatch::Due() const {
  const uint64_t seal = seal_.load(std::memory_order_acquire);
  if (seal == 0) return true;
  bool due = false;
  if (ScopeAnswer(&due)) return due;
  ++looks;
  struct stat st {};
  // A file with no name left was replaced, also when it was so already as
  // it came to be watched (a writer's rename between the owner's open of
  // the path and its Watch): the path names another file.
  due = fstat(fd_.load(std::memory_order_acquire), &st) != 0 || SealOf(st) != seal || st.st_nlink == 0 ||
        CoarseNowNs() - lookedNs_.load(std::memory_order_relaxed) >= 1000000000LL;
  ScopeKeep(due);
  return due;
}

bool FileWatch::Changed(const std::string& path, FileState* now) {
  // Whatever the path shows, the owner follows it: this scope's look.
  ScopeKeep(false);
  if (!StatFileState(path, now)) return false;
  if (*now != state_) return true;
  // The same file as watched: what changed of it (a link added or taken,
  // its mode or owner) changes nothing of the view.
  struct stat st {};
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == state_.dev && st.st_ino == state_.ino) {
    seal_.store(SealOf(st), std::memory_order_release);
  }
  lookedNs_.store(CoarseNowNs(), std::memory_order_relaxed);
  return false;
}

// ------------------------------------------------------------ opening and closing

namespace {

// Opens `name` with a cache of `cache` bytes, unchecked: for a file this
// process has just made, or one it has just checked by a descriptor of its
// own and finds again by identity once open.
DB* OpenUnchecked(const std::string& name, int flags, unsigned cache) {
  HASHINFO info{};
  info.cachesize = cache;
  return dbopen(name.c_str(), flags, 0600, DB_HASH, &info);
}

// Opens `name` (an existing file only when its header and chains are
// allowed) with a cache of `cache` bytes.
DB* OpenChecked(const std::string& name, int flags, unsigned cache) {
  if ((flags & O_TRUNC) == 0) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const bool allowed = HashHeaderAllowed(fd);
      close(fd);
      if (!allowed) {
        errno = EINVAL;
        return nullptr;
      }
    }
  }
  return OpenUnchecked(name, flags, cache);
}

}  // namespace

bool HashHeaderAllowed(int fd, std::string* why) {
  unsigned char b[kHeaderBytes];
  struct stat st {};
  std::string fault;
  if (fstat(fd, &st) != 0) {
    fault = std::strerror(errno);
  } else if (pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    fault = "shorter than a header";
  } else {
    const DiskHeader h = ParseHeader(b);
    fault = HeaderFault(h, st.st_size);
    if (fault.empty()) fault = PageFault(fd, h, st.st_size);
  }
  if (why != nullptr) *why = fault;
  return fault.empty();
}

DB* OpenHashFile(const std::string& name, int flags) { return OpenChecked(name, flags, kHashCacheBytes); }

bool RecordFits(DB* db, const DBT& record) {
  if (record.size == 0) return true;
  if (const Hash185* h = LibraryRecord(db); h != nullptr && record.data != h->tmpBuf && record.data != h->tmpKey) {
    // A pair on a page.
    return PowerOfTwo(h->hdr.bsize) && record.size <= static_cast<size_t>(h->hdr.bsize);
  }
  struct stat st {};
  if (db == nullptr || fstat(db->fd(db), &st) != 0) return true;  // a database in memory
  return record.size <= static_cast<unsigned long long>(st.st_size);
}

RecordWalk::RecordWalk(DB* db) : db_(db) {
  struct stat st {};
  const int fd = db != nullptr ? db->fd(db) : -1;
  if (fd >= 0 && fstat(fd, &st) == 0) fileSize_ = st.st_size;
}

bool RecordWalk::WithinFile() {
  if (fileSize_ < 0) return true;
  const auto within = [&] {
    const auto size = static_cast<unsigned long long>(fileSize_);
    return records_ <= size / 4 && bytes_ <= size;
  };
  if (within()) return true;
  struct stat st {};
  if (fstat(db_->fd(db_), &st) == 0) fileSize_ = std::max<long long>(fileSize_, st.st_size);
  return within();
}

int RecordWalk::Next(DBT* key, DBT* value) {
  if (damaged_) {
    errno = EINVAL;
    return -1;
  }
  const int rc = db_->seq(db_, key, value, started_ ? R_NEXT : R_FIRST);
  started_ = true;
  if (rc != 0) return rc;
  ++records_;
  // Each size fits the file (no sum of near 2^64) before it is counted.
  const bool fits = RecordFits(db_, *key) && RecordFits(db_, *value);
  if (fits) bytes_ += key->size + value->size;
  if (!fits || !WithinFile()) {
    damaged_ = true;
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int CloseHash(DB* db) {
  if (db == nullptr) return 0;
  // The buffers are taken from the library before it closes: a library
  // that frees them itself then finds none.
  char* buf = nullptr;
  char* key = nullptr;
  if (Hash185* h = LibraryRecord(db)) {
    std::swap(buf, h->tmpBuf);
    std::swap(key, h->tmpKey);
  }
  const int rc = db->close(db);
  free(buf);
  free(key);
  return rc;
}

// ------------------------------------------------------------ NewFile

NewFile::NewFile(std::string target, FaultHook fault) : target_(ResolvedPath(target)), fault_(fault) {}

NewFile::~NewFile() { Abandon(); }

bool NewFile::Failed(Failure failure, std::string text) {
  failure_ = failure;
  failureText_ = std::move(text);
  return false;
}

int NewFile::CreateUnique() {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = target_ + ".new-" + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      // No random bytes: the process and a counter still make the name
      // unique, and O_EXCL refuses a name taken.
      const unsigned v = counter.fetch_add(1);
      for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(v >> (8 * (i % 4)));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = prefix;
    for (unsigned char c : r) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp_ = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  const std::string dir = DirectoryOf(target_);
  if (err == EACCES || err == EPERM || err == EROFS) {
    (void)Failed(Failure::kAccess, dir + ": " + std::strerror(err) + ": a change of " + target_ +
                                       " makes its new file in this directory, which must be writable by every "
                                       "process that changes the database (this one runs as uid " +
                                       std::to_string(geteuid()) + ")");
  } else {
    (void)Failed(Failure::kOther, dir + ": " + std::strerror(err) + ": no new file for " + target_);
  }
  errno = err;
  return -1;
}

bool NewFile::Create() {
  Abandon();
  // The name is taken first (O_EXCL), then the database made in it.
  const int fd = CreateUnique();
  if (fd < 0) return false;
  close(fd);
  db_ = OpenUnchecked(tmp_, O_RDWR | O_CREAT | O_TRUNC, kHashCacheBytes);
  if (db_ == nullptr) {
    const int err = errno;
    Abandon();
    return Failed(Failure::kOther, tmp_ + ": " + std::strerror(err));
  }
  return true;
}

namespace {

// Every record of the file `path` names, which must be the file `source`
// describes (the writers' lock keeps it so), put into `to`, read with a
// cache of `cache` bytes; the file is checked at its open unless the
// caller has just checked it by its descriptor (`checked`). 1: done; 0:
// the file could not be read whole, is not allowed, or holds a record it
// cannot hold; -1: `to` failed; -2: the path names another file.
int CopyRecords(const std::string& path, const struct stat& source, unsigned cache, bool checked, DB* to) {
  DB* from = checked ? OpenUnchecked(path, O_RDONLY, cache) : OpenChecked(path, O_RDONLY, cache);
  if (from == nullptr) return 0;
  struct stat st {};
  if (fstat(from->fd(from), &st) != 0 || st.st_dev != source.st_dev || st.st_ino != source.st_ino) {
    CloseHash(from);
    return -2;
  }
  DBT key{}, value{};
  int rc = -1, put = 0;
  RecordWalk walk(from);
  while (put == 0 && (rc = walk.Next(&key, &value)) == 0) put = to->put(to, &key, &value, 0);
  CloseHash(from);
  if (put != 0) return -1;
  return rc == 1 ? 1 : 0;
}

}  // namespace

bool NewFile::CreateCopy(int source) {
  Abandon();
  struct stat st {};
  std::string why;
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return Failed(Failure::kOther, target_ + ": not a file");
  if (!HashHeaderAllowed(source, &why)) return Failed(Failure::kDamaged, target_ + ": " + why);
  // A file made by this build reads with the usual cache. One the library
  // let grow with the pages of replaced records can scatter a record over
  // more pages than that holds: it is read again with a cache for all of
  // it.
  int copied = -1;
  // The first read follows the check at once; one after a whole walk is
  // checked again.
  if (Create()) copied = CopyRecords(target_, st, kHashCacheBytes, true, db_);
  if (copied == 0 && Create()) {
    copied = CopyRecords(target_, st,
                         static_cast<unsigned>(std::min<off_t>(st.st_size, off_t{1} << 30)) + kHashCacheBytes, false,
                         db_);
  }
  if (copied != 1) {
    const bool made = !tmp_.empty();
    Abandon();
    if (!made) return false;  // Create said why
    if (copied == 0) return Failed(Failure::kDamaged, target_ + ": a record the file cannot hold, or unreadable");
    if (copied == -2) return Failed(Failure::kOther, target_ + ": replaced by another program during the change");
    return Failed(Failure::kOther, tmp_ + ": " + std::strerror(errno));
  }
  const int fd = open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool given = fd >= 0 && GiveAccessOf(fd, source, target_, st, &why);
  if (fd >= 0) close(fd);
  if (!given) {
    Abandon();
    return Failed(fd >= 0 ? Failure::kAccess : Failure::kOther, fd >= 0 ? why : target_ + ": new file unreadable");
  }
  copied_ = true;
  return true;
}

bool NewFile::Put(const DBT& key, const DBT& value) {
  if (db_ == nullptr || Fault(Step::kPut, puts_++)) return false;
  DBT k = key;
  return db_->put(db_, &k, &value, R_NOOVERWRITE) == 0;
}

bool NewFile::Install(bool replace, DB** view) {
  if (view != nullptr) *view = nullptr;
  if (db_ == nullptr) return Failed(Failure::kOther, target_ + ": no new file");
  if (Fault(Step::kSync, 0) || db_->sync(db_, 0) != 0) return Failed(Failure::kOther, tmp_ + ": not synced");
  const int closed = CloseHash(db_);
  db_ = nullptr;
  if (closed != 0) return Failed(Failure::kOther, tmp_ + ": not closed");
  const int fd = open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failed(Failure::kOther, tmp_ + ": " + std::strerror(errno));
  struct stat like {};
  std::string why;
  if (replace && !copied_ && stat(target_.c_str(), &like) == 0 && !GiveAccessOf(fd, -1, target_, like, &why)) {
    close(fd);
    return Failed(Failure::kAccess, why);
  }
  const int synced = fsync(fd);
  close(fd);
  if (synced != 0) return Failed(Failure::kOther, tmp_ + ": not flushed to disk");
  // The file as this process wrote it under the writers' lock: nothing to
  // check (its copy's source was checked, and the library writes only
  // what the check allows).
  DB* opened = view != nullptr ? OpenUnchecked(tmp_, O_RDONLY, kHashCacheBytes) : nullptr;
  // The file replaced, to be marked once it has no name left (readers of
  // earlier builds have it mapped).
  const int replaced = replace ? open(target_.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  bool moved;
  if (Fault(Step::kRename, 0)) {
    moved = false;
    errno = EIO;
  } else if (replace) {
    moved = rename(tmp_.c_str(), target_.c_str()) == 0;
  } else if (link(tmp_.c_str(), target_.c_str()) == 0) {
    // link() refuses to replace a file another process created meanwhile.
    unlink(tmp_.c_str());
    moved = true;
  } else {
    // A file system without hard links gets a rename, the target checked
    // missing under the writers' lock.
    moved = errno != EEXIST && access(target_.c_str(), F_OK) != 0 && errno == ENOENT &&
            rename(tmp_.c_str(), target_.c_str()) == 0;
  }
  if (!moved) {
    const int err = errno;
    if (replaced >= 0) close(replaced);
    if (opened != nullptr) CloseHash(opened);
    if (err == EBUSY) {
      // A file mounted on its own (a bind mount of one file) is a mount
      // point: nothing can be renamed over it.
      return Failed(Failure::kAccess, target_ + ": " + std::strerror(err) +
                                          ": the file is a mount point of its own (a bind mount of the file), which "
                                          "a change cannot replace: every change writes a new file beside it and "
                                          "renames it into place, so mount the directory that holds the file "
                                          "instead");
    }
    if (err == EACCES || err == EPERM || err == EROFS) {
      return Failed(Failure::kAccess, target_ + ": " + std::strerror(err) + ": this process (uid " +
                                          std::to_string(geteuid()) + ") may not replace the file in its directory");
    }
    return Failed(Failure::kOther, target_ + ": " + std::strerror(err) + ": not moved into place");
  }
  tmp_.clear();
  if (replaced >= 0) {
    // A file that still has a name (a hard-linked backup) is never written.
    struct stat old {};
    static const unsigned char kMark = 1;
    if (fstat(replaced, &old) == 0 && old.st_nlink == 0 && old.st_size >= kReplacedMark + 1) {
      (void)pwrite(replaced, &kMark, 1, kReplacedMark);
    }
    close(replaced);
  }
  SyncDirectory(DirectoryOf(target_));
  if (view != nullptr) *view = opened;
  return true;
}

void NewFile::Abandon() {
  if (db_ != nullptr) {
    CloseHash(db_);
    db_ = nullptr;
  }
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  copied_ = false;
  puts_ = 0;
}

void NewFile::RemoveStaleFiles(const std::string& target) {
  const std::string real = ResolvedPath(target);
  const std::string dirName = DirectoryOf(real);
  const std::string prefix = TmpPrefix(real);
  DIR* dir = opendir(dirName.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<prefix><pid>-<random>": only names of this form, and only when
    // that process is gone (a writer of another build names its files
    // otherwise, and may be making one now).
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || errno != 0 || pid <= 0 || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(dirName + "/" + name);
  }
  closedir(dir);
  for (const std::string& path : stale) unlink(path.c_str());
}

}  // namespace ks::db185
