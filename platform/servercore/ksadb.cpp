// The local user database (see ksadb.h).
#include "platform/servercore/ksadb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/db185/db185.h"
#include "platform/servercore/pwenc.h"

namespace {

// Both encoders write this as the first byte and both decoders refuse a record that starts with
// anything else, so a changed layout needs a new number.
constexpr unsigned char kFormat = 1;
constexpr char kUserKey = 'U';
constexpr char kCertKey = 'C';
// No text or certificate of a record is larger.
constexpr std::uint32_t kMaxField = 1 << 20;

// What callers hold as void*: ksadbOpen makes it and ksadbClose deletes it. lock_fd is a
// descriptor apart from the library's own and carries the flock, so it has to outlive db.
struct Handle {
  DB* db = nullptr;
  int lock_fd = -1;
  bool writer = false;
  std::string path;
};

// Takes the bytes from the top down: 1000 (0x3e8) goes out as 00 00 03 e8. A negative uid or flags
// arrives here cast to unsigned, and the decoder's cast back to int restores it.
void PutU32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutField(std::string* out, std::string_view field) {
  PutU32(out, static_cast<std::uint32_t>(field.size()));
  out->append(field);
}

// Reads a record front to back; any read past the end sets failed.
struct Reader {
  // p and left move together: left is the number of bytes that may still be read from p. failed is
  // never cleared, so a decoder can read all its fields and test it once at the end; values read
  // after a failure mean nothing.
  const unsigned char* p;
  std::size_t left;
  bool failed = false;

  std::uint32_t U32() {
    if (left < 4) {
      failed = true;
      return 0;
    }
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 does not
    // fit a signed int. 00 00 03 e8 gives 3 * 256 + 232 = 1000.
    std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    p += 4;
    left -= 4;
    return v;
  }
  // A length-prefixed field; a text (no_nul) may not hold a NUL byte.
  std::string Field(bool no_nul) {
    std::uint32_t n = U32();
    // failed comes first because U32 returns 0 when it runs out of bytes, which would otherwise
    // pass for an empty field. The test against left must come before the copy below, or a bad
    // length would read past the record.
    if (failed || n > kMaxField || n > left) {
      failed = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    if (no_nul && s.find('\0') != std::string::npos) failed = true;
    return s;
  }
};

// Turns the caller's void* back into a Handle, or adds the reason and gives null. It can only tell
// null from non-null, so the pointer must come from ksadbOpen and not have been closed.
Handle* AsHandle(KSErr_s* errp, void* db) {
  auto* h = static_cast<Handle*>(db);
  if (!h || !h->db) kserr_add(errp, "no user database is open");
  return h && h->db ? h : nullptr;
}

std::string Key(char kind, std::string_view body) {
  std::string key(1, kind);
  key.append(body);
  return key;
}

// 0 with *value, 1 when the key is not there, -1 on a read error.
int Get(const Handle* h, const std::string& key, std::string* value) {
  DBT k{const_cast<char*>(key.data()), key.size()};
  DBT v{nullptr, 0};
  int rc = h->db->get(h->db, &k, &v, 0);
  // The bytes v points to belong to the library and last only until a later call on the database,
  // so they are copied out here.
  if (rc == 0) value->assign(static_cast<const char*>(v.data), v.size);
  return rc;
}

// With flags 0 the library replaces the value of a key that exists; ksadbAddUser relies on this to
// change a password.
bool Put(const Handle* h, const std::string& key, const std::string& value) {
  DBT k{const_cast<char*>(key.data()), key.size()};
  DBT v{const_cast<char*>(value.data()), value.size()};
  return h->db->put(h->db, &k, &v, 0) == 0;
}

bool Del(const Handle* h, const std::string& key) {
  DBT k{const_cast<char*>(key.data()), key.size()};
  // The library returns 1 for a key that is not there, and that counts as success: the record is
  // gone either way. Only -1 is a failure.
  return h->db->del(h->db, &k, 0) >= 0;
}

// The user's record: 0 with *user, 1 when there is none, -1 (reason in the
// frame) for a read error or a damaged record.
int ReadUser(KSErr_s* errp, const Handle* h, const char* name, ks::servercore::KsadbUserRecord* user) {
  std::string value;
  int rc = Get(h, Key(kUserKey, name), &value);
  if (rc < 0) {
    kserr_add(errp, "cannot read user %s from database %s: %s", name, h->path.c_str(), std::strerror(errno));
    return -1;
  }
  // No reason is added for a missing user, because ksadbAddUser takes it as the normal case;
  // callers that need the user add their own text. *user is untouched unless 0 is returned.
  if (rc == 1) return 1;
  auto decoded = ks::servercore::DecodeUserRecord(value.data(), value.size());
  std::memset(value.data(), 0, value.size());
  if (!decoded) {
    kserr_add(errp, "damaged record of user %s in database %s", name, h->path.c_str());
    return -1;
  }
  *user = std::move(*decoded);
  return 0;
}

// Replaces the whole record, so a caller changing one field must start from what ReadUser gave, or
// the other fields are lost.
bool WriteUser(KSErr_s* errp, const Handle* h, const char* name, const ks::servercore::KsadbUserRecord& user) {
  std::string value = ks::servercore::EncodeUserRecord(user);
  bool ok = Put(h, Key(kUserKey, name), value);
  std::memset(value.data(), 0, value.size());
  if (!ok) kserr_add(errp, "cannot write user %s to database %s: %s", name, h->path.c_str(), std::strerror(errno));
  return ok;
}

Handle* Writer(KSErr_s* errp, void* db) {
  Handle* h = AsHandle(errp, db);
  if (h && !h->writer) {
    kserr_add(errp, "user database %s is open for reading only", h->path.c_str());
    return nullptr;
  }
  return h;
}

bool ValidName(KSErr_s* errp, const char* name) {
  if (name && *name) return true;
  kserr_add(errp, "no user name given");
  return false;
}

const KsadbCert* ValidCert(KSErr_s* errp, void* cert) {
  auto* c = static_cast<const KsadbCert*>(cert);
  // The upper limit matches the one in Reader::Field: a longer certificate could be stored, but
  // its user record would then be refused as damaged on the next read.
  if (c && c->der && c->len > 0 && c->len <= kMaxField) return c;
  kserr_add(errp, "no certificate given");
  return nullptr;
}

// Uses malloc because the result goes to callers who release it with free or userFree. The extra
// byte is the closing NUL; null means out of memory.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// explicit_bzero is used because the compiler may drop a plain memset on a string that is not read
// again. Call it before assigning a new value, since assignment may free the old buffer with its
// contents.
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

namespace ks::servercore {

std::string EncodeUserRecord(const KsadbUserRecord& user) {
  std::string out(1, static_cast<char>(kFormat));
  PutField(&out, user.password);
  PutField(&out, user.real_name);
  PutU32(&out, static_cast<std::uint32_t>(user.uid));
  PutU32(&out, static_cast<std::uint32_t>(user.flags));
  PutField(&out, user.cert_der);
  return out;
}

std::optional<KsadbUserRecord> DecodeUserRecord(const void* data, std::size_t size) {
  Reader r{static_cast<const unsigned char*>(data), size};
  // The size test must stay first, as an empty record has no byte to compare.
  if (size < 1 || r.p[0] != kFormat) return std::nullopt;
  ++r.p;
  --r.left;
  KsadbUserRecord user;
  // The reads must follow the order in which EncodeUserRecord writes, since nothing in the record
  // names its fields. The certificate alone may hold NUL bytes, being binary.
  user.password = r.Field(true);
  user.real_name = r.Field(true);
  user.uid = static_cast<int>(r.U32());
  user.flags = static_cast<int>(r.U32());
  user.cert_der = r.Field(false);
  // Bytes left over mean the layout was misread, and a user without a password is refused too. A
  // failure can come after the password was read, hence the wipe.
  if (r.failed || r.left != 0 || user.password.empty()) {
    Wipe(user.password);
    return std::nullopt;
  }
  return user;
}

// For "alice" this is 1 format byte, 4 length bytes and 5 of text, 10 in all.
std::string EncodeCertRecord(const std::string& user) {
  std::string out(1, static_cast<char>(kFormat));
  PutField(&out, user);
  return out;
}

std::optional<std::string> DecodeCertRecord(const void* data, std::size_t size) {
  Reader r{static_cast<const unsigned char*>(data), size};
  if (size < 1 || r.p[0] != kFormat) return std::nullopt;
  ++r.p;
  --r.left;
  std::string user = r.Field(true);
  if (r.failed || r.left != 0 || user.empty()) return std::nullopt;
  return user;
}

}  // namespace ks::servercore

int ksadbCertInitialize(int, int) { return 0; }

int ksadbOpen(KSErr_s* errp, const char* dbname, int flags, void** db) {
  if (db) *db = nullptr;
  if (!db || !dbname || !*dbname) {
    kserr_add(errp, "no user database named");
    return -1;
  }
  bool writer = (flags & KSADB_OPEN_CREATE) != 0;
  // Shared way out for the failures below: adds the reason and closes fd, which also drops the
  // lock if it was taken. Pass -1 while there is no descriptor.
  auto fail = [&](int fd, const char* what) {
    kserr_add(errp, "cannot open user database %s: %s", dbname, what);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  // The lock is taken on a descriptor of our own before the library opens
  // the file, and kept until the library has closed it.
  int fd = ::open(dbname, (writer ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
  if (fd < 0) return fail(-1, std::strerror(errno));
  // Waits until the lock is free. The lock belongs to this open of the file and not to the
  // process, so opening a database again while the same process still holds it for writing waits
  // for ever.
  if (::flock(fd, writer ? LOCK_EX : LOCK_SH) != 0) return fail(fd, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fd, std::strerror(errno));
  // A directory can be opened for reading and gets as far as this test.
  if (!S_ISREG(st.st_mode)) return fail(fd, "not a regular file");
  int dbflags = writer ? O_RDWR : O_RDONLY;
  // The size is read under the lock, so an empty file is not one that another writer is still
  // filling. O_TRUNC makes the library lay out a new table instead of looking for a header, and is
  // set for an empty file only, as it would wipe a filled one.
  if (st.st_size == 0) {
    // Only a writer that has just made the file finds it empty; a reader
    // finds no database there.
    if (!writer) return fail(fd, "not a database (empty file)");
    ::fchmod(fd, 0600);
    dbflags |= O_TRUNC;
  }
  // Cleared so that a value left by an earlier call is not taken for the library's reason below.
  errno = 0;
  DB* d = dbopen(dbname, dbflags, 0600, DB_HASH, nullptr);
  if (!d) {
    // The library reports a file of another format in several ways.
    bool system = errno == EACCES || errno == ENOENT || errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    return fail(fd, system ? std::strerror(errno) : "not a database");
  }
  // The handle now owns both the library's database and the locked descriptor; ksadbClose releases
  // them.
  auto* h = new Handle{d, fd, writer, dbname};
  *db = h;
  return 0;
}

void ksadbClose(void* db, int) {
  auto* h = static_cast<Handle*>(db);
  if (!h) return;
  if (h->db) {
    // The order matters: sync and close hand the library's cached pages to the system, fsync
    // through our descriptor puts the file on disk, and only then does closing lock_fd let others
    // in.
    if (h->writer) h->db->sync(h->db, 0);
    h->db->close(h->db);
  }
  if (h->lock_fd >= 0) {
    if (h->writer) ::fsync(h->lock_fd);
    ::close(h->lock_fd);  // releases the lock
  }
  delete h;
}

int ksadbFindByName(KSErr_s* errp, void* db, const char* name, int kind, void** obj) {
  if (obj) *obj = nullptr;
  Handle* h = AsHandle(errp, db);
  if (!h || !obj || !ValidName(errp, name)) return -1;
  if (kind != KSADB_KIND_USER) {
    kserr_add(errp, "user database %s holds no objects of kind %d", h->path.c_str(), kind);
    return -1;
  }
  ks::servercore::KsadbUserRecord rec;
  int rc = ReadUser(errp, h, name, &rec);
  if (rc == 1) kserr_add(errp, "no user %s in database %s", name, h->path.c_str());
  if (rc != 0) return -1;
  // calloc leaves the pointers null, so userFree can take the object half built when a copy fails.
  auto* u = static_cast<UserObj_s*>(std::calloc(1, sizeof(UserObj_s)));
  if (u) {
    u->name = Dup(name);
    u->password = Dup(rec.password);
    u->real_name = rec.real_name.empty() ? nullptr : Dup(rec.real_name);
    u->uid = rec.uid;
    u->flags = rec.flags;
  }
  Wipe(rec.password);
  // A null real_name is a failure only if the record has a real name; otherwise null is the right
  // value.
  if (!u || !u->name || !u->password || (!rec.real_name.empty() && !u->real_name)) {
    userFree(u);
    kserr_add(errp, "out of memory");
    return -1;
  }
  *obj = u;
  return 0;
}

int ksadbGetUserByCert(KSErr_s* errp, void* db, void* cert, char** user) {
  if (user) *user = nullptr;
  Handle* h = AsHandle(errp, db);
  const KsadbCert* c = h ? ValidCert(errp, cert) : nullptr;
  if (!c || !user) return -1;
  std::string value;
  int rc = Get(h, Key(kCertKey, std::string_view(reinterpret_cast<const char*>(c->der), c->len)), &value);
  if (rc != 0) {
    kserr_add(errp, rc == 1 ? "certificate not registered in database %s" : "cannot read database %s",
              h->path.c_str());
    return -1;
  }
  auto name = ks::servercore::DecodeCertRecord(value.data(), value.size());
  if (!name) {
    kserr_add(errp, "damaged certificate record in database %s", h->path.c_str());
    return -1;
  }
  *user = Dup(*name);
  return *user ? 0 : -1;
}

// Keeps the two records of a pair in step: the certificate record names the user and the user
// record holds the DER. Both are read and checked before either is written, so a refusal changes
// nothing.
int ksadbPutUserByCert(KSErr_s* errp, void* db, void* cert, const char* user) {
  Handle* h = Writer(errp, db);
  const KsadbCert* c = h ? ValidCert(errp, cert) : nullptr;
  if (!c || !ValidName(errp, user)) return -1;
  std::string der(reinterpret_cast<const char*>(c->der), c->len);
  ks::servercore::KsadbUserRecord rec;
  int rc = ReadUser(errp, h, user, &rec);
  if (rc == 1) kserr_add(errp, "no user %s in database %s", user, h->path.c_str());
  if (rc != 0) return -1;
  std::string key = Key(kCertKey, der), value;
  rc = Get(h, key, &value);
  if (rc < 0) {
    kserr_add(errp, "cannot read database %s", h->path.c_str());
    Wipe(rec.password);
    return -1;
  }
  // Empty means that the certificate is not registered yet.
  std::optional<std::string> owner;
  if (rc == 0) {
    owner = ks::servercore::DecodeCertRecord(value.data(), value.size());
    if (!owner) {
      kserr_add(errp, "damaged certificate record in database %s", h->path.c_str());
      Wipe(rec.password);
      return -1;
    }
  }
  // Refuses when either side is already tied elsewhere. If alice holds A, then A for bob fails on
  // the owner and B for alice fails on her record; A for alice passes and needs no write.
  if ((owner && *owner != user) || (!rec.cert_der.empty() && rec.cert_der != der)) {
    if (owner && *owner != user) {
      kserr_add(errp, "certificate already registered to another user");
    } else {
      kserr_add(errp, "user %s already has another certificate", user);
    }
    Wipe(rec.password);
    return KSADB_ERR_CERT_TAKEN;
  }
  bool ok = true;
  // Each record is written only if it is missing. If the second write fails, the certificate
  // already names this user, so the same call made again passes the check above and writes just
  // the user record.
  if (!owner) {
    ok = Put(h, key, ks::servercore::EncodeCertRecord(user));
    if (!ok) kserr_add(errp, "cannot write database %s: %s", h->path.c_str(), std::strerror(errno));
  }
  if (ok && rec.cert_der != der) {
    rec.cert_der = der;
    ok = WriteUser(errp, h, user, rec);
  }
  Wipe(rec.password);
  return ok ? 0 : -1;
}

int ksadbAddUser(KSErr_s* errp, void* db, const char* name, const char* clear_password) {
  Handle* h = Writer(errp, db);
  if (!h || !ValidName(errp, name)) return -1;
  if (!clear_password) {
    kserr_add(errp, "no password given for user %s", name);
    return -1;
  }
  ks::servercore::KsadbUserRecord rec;
  // A missing user is fine and leaves rec at its defaults: no real name, uid and flags 0, no
  // certificate. A damaged record stops the call instead of being overwritten.
  if (ReadUser(errp, h, name, &rec) < 0) return -1;
  char* encoded = pw_enc(clear_password);
  if (!encoded) {
    Wipe(rec.password);
    kserr_add(errp, "cannot encode the password of user %s", name);
    return -1;
  }
  // The old password is wiped before the assignment, which may free its buffer. The text from
  // pw_enc is ours to clear and free.
  Wipe(rec.password);
  rec.password = encoded;
  explicit_bzero(encoded, std::strlen(encoded));
  std::free(encoded);
  bool ok = WriteUser(errp, h, name, rec);
  Wipe(rec.password);
  return ok ? 0 : -1;
}

int ksadbRemoveUser(KSErr_s* errp, void* db, const char* name) {
  Handle* h = Writer(errp, db);
  if (!h || !ValidName(errp, name)) return -1;
  ks::servercore::KsadbUserRecord rec;
  int rc = ReadUser(errp, h, name, &rec);
  Wipe(rec.password);
  if (rc == 1) kserr_add(errp, "no user %s in database %s", name, h->path.c_str());
  if (rc != 0) return -1;
  bool ok = true;
  // The user record holds the only link to the certificate's key, so it goes last. If its removal
  // fails, the call can be repeated, since Del accepts a certificate record that is already gone.
  if (!rec.cert_der.empty()) ok = Del(h, Key(kCertKey, rec.cert_der));
  ok = ok && Del(h, Key(kUserKey, name));
  if (!ok) kserr_add(errp, "cannot write database %s: %s", h->path.c_str(), std::strerror(errno));
  return ok ? 0 : -1;
}

void userFree(UserObj_s* user) {
  if (!user) return;
  // Must run before the free. The length is that of the text, so a caller must not have shortened
  // the password in place.
  if (user->password) explicit_bzero(user->password, std::strlen(user->password));
  std::free(user->name);
  std::free(user->password);
  std::free(user->real_name);
  std::free(user);
}
