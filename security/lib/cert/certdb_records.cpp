// The records of the certificate database file: the hash-file wrappers and
// their process-wide lock, the generic read, write and delete, and the byte
// forms of the eight record kinds (see certdb.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace ks::cert {
// When set, WriteDBEntry calls this just before its put, and a true result makes the write fail
// with SECERR_BAD_DATABASE and leaves the record untouched. It is atomic because it is loaded
// without holding the database lock.
std::atomic<CertDbFaultHook> certDbFaultHook{nullptr};
}  // namespace ks::cert

namespace {

constexpr unsigned long kEntryPoolChunk = 2048;
// Each stored value starts with three bytes: version, record kind and flags. WriteDBEntry fills
// them and ReadDBEntry checks and strips them, so the encoders and decoders below deal with the
// body alone.
constexpr unsigned kHeaderLen = 3;
// The largest number a two-byte field can hold. It caps each stored length and, in certificate
// records, each trust flag word.
constexpr size_t kMax16 = 0xFFFF;
constexpr char kVersionKey[] = "Version";          // stored with its NUL: 8 bytes
constexpr char kContentVersionKey[] = "ContentVersion";  // 15 bytes with its NUL

using ks::cert::Fail;

// Two-byte numbers are stored high byte first, whatever the machine's own order: the bytes 0x01
// 0x2C read as 1 * 256 + 44 = 300.
unsigned Get16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
// Keeps only the low 16 bits of v, so callers must have checked it against kMax16 first: 65536
// would be stored as 0.
void Put16(unsigned char* p, size_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// ------------------------------------------------------------ the global lock

PRCallOnceType g_dbLockOnce{};
// One lock for every open database in the process, not one per handle. MakeDbLock creates it
// through g_dbLockOnce, so it must not be used before certdb_InitDBLock has run.
PRLock* g_dbLock = nullptr;

// The status goes back to PR_CallOnce, which runs this once however many threads arrive together.
PRStatus MakeDbLock() {
  g_dbLock = PR_NewLock();
  return g_dbLock != nullptr ? PR_SUCCESS : PR_FAILURE;
}

// Holds the process-wide lock for the life of the object. An NSPR PRLock is not re-entrant, so
// code that holds a DbLock must not call one of the certdb_ wrappers below: the thread would block
// on itself.
class DbLock {
 public:
  DbLock() {
    // Run on each construction so that a wrapper works even when nobody has initialised the lock
    // beforehand; after the first time it costs only the call-once check.
    certdb_InitDBLock();
    PR_Lock(g_dbLock);
  }
  ~DbLock() { PR_Unlock(g_dbLock); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
};

// ------------------------------------------------------------ records

// A new zeroed record of type T in a pool of its own, its common part filled.
template <class T>
T* NewEntry(DBEntryType type, unsigned flags) {
  // The record is allocated inside the pool it owns, so freeing the pool frees the record too.
  // Zeroed memory means that pointers start as null and lengths as 0, which lets a half-built
  // record go straight to Destroy.
  PLArenaPool* arena = PORT_NewArena(kEntryPoolChunk);
  if (arena == nullptr) return nullptr;
  auto* e = static_cast<T*>(PORT_ArenaZAlloc(arena, sizeof(T)));
  if (e == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  e->common.type = type;
  // New records carry the current file version, the one version ReadDBEntry accepts.
  // DecodeV4DBCertEntry changes it for a while to select the older body layout.
  e->common.version = CERT_DB_FILE_VERSION;
  e->common.flags = flags;
  e->common.arena = arena;
  return e;
}

// Accepts null. The pointer is dead afterwards, because the record lies in the pool that is freed.
template <class T>
void Destroy(T* e) {
  if (e != nullptr) DestroyDBEntry(&e->common);
}

// A NUL-terminated pool copy of n bytes (a NUL is added whether or not the
// bytes end in one).
char* PoolText(PLArenaPool* arena, const unsigned char* p, size_t n) {
  // The extra zeroed byte is the terminator. Three bytes "abc" take 4 bytes here; if the stored
  // text already ends in a NUL, n is 4 and the copy takes 5, which does no harm. With n = 0 the
  // result is an empty string, not null.
  auto* s = static_cast<char*>(PORT_ArenaZAlloc(arena, n + 1));
  if (s != nullptr && n != 0) std::memcpy(s, p, n);
  return s;
}

// Copies n bytes into the pool so that the item does not depend on the source buffer. An empty
// range gives a null pointer with length 0 and takes nothing from the pool.
SECStatus PoolBytes(PLArenaPool* arena, SECItem* to, const unsigned char* p, size_t n) {
  // The cast is needed because SECItem has no const form; `from` serves only as the source of the
  // copy.
  SECItem from{0, const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
  if (n == 0) {
    *to = SECItem{0, nullptr, 0};
    return SEC_SUCCESS;
  }
  return SECITEM_CopyItem(arena, to, &from);
}

// A value of header + body bytes in the pool; the header is filled by
// WriteDBEntry.
unsigned char* NewValue(PLArenaPool* arena, SECItem* out, size_t body) {
  // Returns the start of the body, while `out` covers header and body together: a body of 2 bytes
  // gives a value of 5 and a pointer to offset 3. The memory is zeroed, and EncodeDBCertEntry
  // relies on that for the NUL of an absent nickname.
  auto* p = static_cast<unsigned char*>(PORT_ArenaZAlloc(arena, kHeaderLen + body));
  if (p == nullptr) return nullptr;
  out->type = 0;
  out->data = p;
  out->len = static_cast<unsigned>(kHeaderLen + body);
  return p + kHeaderLen;
}

// The kind byte followed by n bytes, in the pool.
SECStatus KeyOf(PLArenaPool* arena, SECItem* out, DBEntryType type, const void* data, size_t n) {
  // Plain allocation is enough, since every byte is written below. The kind byte in front keeps
  // kinds apart in the one hash file, so a nickname and an e-mail address with the same text have
  // different keys.
  auto* p = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, n + 1));
  if (p == nullptr) return SEC_FAILURE;
  p[0] = static_cast<unsigned char>(type);
  if (n != 0) std::memcpy(p + 1, data, n);
  *out = SECItem{0, p, static_cast<unsigned>(n + 1)};
  return SEC_SUCCESS;
}

// The key of a text: the text and its NUL.
SECStatus TextKey(PLArenaPool* arena, SECItem* out, DBEntryType type, const char* text) {
  // The null check sits here so that callers can pass on a text unchecked. The NUL is part of the
  // key, and reads, writes and deletes must all include it to match: "Version" gives 1 + 7 + 1 = 9
  // bytes.
  if (text == nullptr) return Fail(SECERR_INVALID_ARGS);
  return KeyOf(arena, out, type, text, std::strlen(text) + 1);
}

// Lets 65535 through and refuses 65536. The encoders test each length with it before Put16, so a
// long field fails the call and is not cut short.
bool Fits16(size_t n) { return n <= kMax16; }

// Reads the record of `e`'s kind under the key and decodes its body.
template <class T, class Decode>
T* ReadEntry(CERTCertDBHandle* handle, T* e, SECItem* key, Decode decode) {
  // Takes over `e`: it is either returned filled or destroyed here, so callers must not touch it
  // after a null result. The body is copied into the record's own pool and stays there until the
  // record is destroyed. Decoding runs only if the read succeeded.
  SECItem body{};
  if (ReadDBEntry(handle, &e->common, key, &body, e->common.arena) != SEC_SUCCESS || decode(e, &body) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return e;
}

// A pool for keys and values that lives for one call.
class TempPool {
 public:
  // The allocation may fail, and a constructor cannot return that, so each user has to test get()
  // for null before working with the pool.
  TempPool() : arena_(PORT_NewArena(kEntryPoolChunk)) {}
  ~TempPool() {
    if (arena_ != nullptr) PORT_FreeArena(arena_, PR_FALSE);
  }
  // A copy would free the same pool twice.
  TempPool(const TempPool&) = delete;
  TempPool& operator=(const TempPool&) = delete;
  PLArenaPool* get() const { return arena_; }

 private:
  PLArenaPool* arena_;
};

}  // namespace

// ------------------------------------------------------------ hash wrappers

void certdb_InitDBLock() { (void)PR_CallOnce(&g_dbLockOnce, MakeDbLock); }

// A record the library handed out that its file cannot hold (a damaged
// page): the file is refused as damaged, its bytes never copied.
int certdb_Get(DB* db, DBT* key, DBT* data, unsigned flags) {
  DbLock lock;
  const int rc = db->get(db, key, data, flags);
  // Only a successful get has data to check. Other results pass through unchanged: by the db 1.85
  // convention 1 means not found and -1 an error.
  if (rc == 0 && !ks::db185::RecordFits(db, *data)) {
    errno = EINVAL;
    return -1;
  }
  return rc;
}

int certdb_Put(DB* db, DBT* key, DBT* data, unsigned flags) {
  DbLock lock;
  return db->put(db, key, data, flags);
}

int certdb_Del(DB* db, DBT* key, unsigned flags) {
  DbLock lock;
  return db->del(db, key, flags);
}

int certdb_Seq(DB* db, DBT* key, DBT* data, unsigned flags) {
  DbLock lock;
  const int rc = db->seq(db, key, data, flags);
  // A sequential read returns the key from the file as well, so both parts are checked, where
  // certdb_Get checks the data alone.
  if (rc == 0 && (!ks::db185::RecordFits(db, *key) || !ks::db185::RecordFits(db, *data))) {
    errno = EINVAL;
    return -1;
  }
  return rc;
}

int certdb_Walk(ks::db185::RecordWalk* walk, DBT* key, DBT* data) {
  DbLock lock;
  return walk->Next(key, data);
}

int certdb_Sync(DB* db, unsigned flags) {
  DbLock lock;
  return db->sync(db, flags);
}

int certdb_Close(DB* db) {
  DbLock lock;
  return ks::db185::CloseHash(db);
}

// ------------------------------------------------------------ generic records

SECStatus WriteDBEntry(CERTCertDBHandle* handle, DBEntryCommon* entry, SECItem* dbkey, SECItem* dbentry) {
  // The lengths are tested because the code below writes into both buffers: the kind byte at the
  // start of the key and three header bytes at the start of the value.
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || entry == nullptr || dbkey == nullptr ||
      dbkey->len < 1 || dbentry == nullptr || dbentry->len < kHeaderLen) {
    return Fail(SECERR_BAD_DATABASE);
  }
  // The caller's buffers are changed in place. The common part of the record decides the header,
  // whatever the encoder left there, and the flags keep only their low eight bits.
  dbentry->data[0] = static_cast<unsigned char>(entry->version);
  dbentry->data[1] = static_cast<unsigned char>(entry->type);
  dbentry->data[2] = static_cast<unsigned char>(entry->flags);
  // Taken from the entry again, so the kind in the key and the kind in the value cannot differ;
  // ReadDBEntry looks up by the first and checks the second.
  dbkey->data[0] = static_cast<unsigned char>(entry->type);
  // Access to the file is asked for only after the arguments have passed and the bytes are
  // complete, so a bad call never gets as far as the file.
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  ks::cert::CertDbFaultHook hook = ks::cert::certDbFaultHook.load();
  if (hook != nullptr && hook()) return Fail(SECERR_BAD_DATABASE);
  DBT key{dbkey->data, dbkey->len};
  DBT value{dbentry->data, dbentry->len};
  // PutRecord yields true on success, unlike DeleteRecord below, which yields 0. The outcome goes
  // through Finish, whose result is the one the caller sees.
  return file.Finish(ks::cert::PutRecord(handle, &key, &value) ? SEC_SUCCESS : SEC_FAILURE);
}

SECStatus ReadDBEntry(CERTCertDBHandle* handle, DBEntryCommon* entry, SECItem* dbkey, SECItem* dbentry,
                      PLArenaPool* arena) {
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || entry == nullptr || dbkey == nullptr ||
      dbkey->len < 1 || dbentry == nullptr || arena == nullptr) {
    return Fail(SECERR_BAD_DATABASE);
  }
  // Overwrites the first key byte with the kind of the record to be read, so the caller's key
  // buffer must be writable.
  dbkey->data[0] = static_cast<unsigned char>(entry->type);
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kRead);
  if (!file.ok() || handle->permCertDB == nullptr) return Fail(SECERR_BAD_DATABASE);
  DBT key{dbkey->data, dbkey->len};
  DBT value{};
  // A missing record and a failed read both end as SECERR_BAD_DATABASE, so callers cannot tell
  // them apart by the error code.
  if (certdb_Get(handle->permCertDB, &key, &value, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  const auto* v = static_cast<const unsigned char*>(value.data);
  // The size test must come first, as the other two read bytes 0 and 1. A value of exactly three
  // bytes is valid and has an empty body, as in a version record.
  if (value.size < kHeaderLen || v[0] != CERT_DB_FILE_VERSION || v[1] != static_cast<unsigned char>(entry->type)) {
    return Fail(SECERR_BAD_DATABASE);
  }
  entry->version = v[0];
  entry->flags = v[2];
  // Hands out the body without its header: a stored value of 517 bytes gives 514. It is copied
  // while `file` is still in scope, because `value` points at memory of the hash library and not
  // at memory of the caller.
  return PoolBytes(arena, dbentry, v + kHeaderLen, value.size - kHeaderLen);
}

SECStatus DeleteDBEntry(CERTCertDBHandle* handle, DBEntryType type, SECItem* dbkey) {
  if (handle == nullptr || !ks::cert::HasPermDB(handle) || dbkey == nullptr || dbkey->len < 1) {
    return Fail(SECERR_BAD_DATABASE);
  }
  // As in a read or write, the kind byte is set here, so the key needs room for it in front but
  // any content will do.
  dbkey->data[0] = static_cast<unsigned char>(type);
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return Fail(SECERR_BAD_DATABASE);
  DBT key{dbkey->data, dbkey->len};
  // DeleteRecord reports success as 0, so the test is the reverse of the one for PutRecord.
  return file.Finish(ks::cert::DeleteRecord(handle, &key) == 0 ? SEC_SUCCESS : SEC_FAILURE);
}

void DestroyDBEntry(DBEntryCommon* entry) {
  if (entry == nullptr) return;
  // Saved first, because the memset below wipes the field.
  PLArenaPool* arena = entry->arena;
  // S/MIME records are the one kind with a part outside the pool: their address comes from
  // PORT_Alloc and has to be freed separately. This depends on common.type still being right and
  // on the common part standing first in the record, as the cast assumes.
  if (entry->type == DB_ENTRY_TYPE_SMIME_PROFILE) {
    auto* s = reinterpret_cast<DBSMimeEntry*>(entry);
    PORT_Free(s->emailAddr);
    s->emailAddr = nullptr;
  }
  // Clears the common part only; the rest of the record goes away with the pool.
  std::memset(static_cast<void*>(entry), 0, sizeof *entry);
  if (arena != nullptr) PORT_FreeArena(arena, PR_FALSE);
}

// ------------------------------------------------------------ certificates

DBCertEntry* NewDBCertEntry(const SECItem* derCert, const char* nickname, const CERTCertTrust* trust, int flags) {
  if (derCert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBCertEntry>(DB_ENTRY_TYPE_CERT, static_cast<unsigned>(flags));
  if (e == nullptr) return nullptr;
  // Without a trust argument the flags stay at the zeros of the new record.
  if (trust != nullptr) e->trust = *trust;
  // Certificate and nickname are copied into the record's pool, so the caller keeps its own and
  // may free them at once.
  if (SECITEM_CopyItem(e->common.arena, &e->derCert, derCert) != SEC_SUCCESS ||
      (nickname != nullptr && (e->nickname = PORT_ArenaStrdup(e->common.arena, nickname)) == nullptr)) {
    Destroy(e);
    return nullptr;
  }
  return e;
}

SECStatus EncodeDBCertEntry(const DBCertEntry* entry, PLArenaPool* arena, SECItem* dbitem) {
  if (entry == nullptr || arena == nullptr || dbitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  const size_t c = entry->derCert.len;
  // A nickname counts with its NUL, and a missing one still takes one byte. "abc" gives 4, null
  // gives 1.
  const size_t n = entry->nickname != nullptr ? std::strlen(entry->nickname) + 1 : 1;
  const CERTCertTrust& t = entry->trust;
  if (!Fits16(c) || !Fits16(n) || t.sslFlags > kMax16 || t.emailFlags > kMax16 || t.objectSigningFlags > kMax16) {
    return Fail(SECERR_INVALID_ARGS);
  }
  // The body is three flag words, two lengths, the certificate and the nickname. A certificate of
  // 500 bytes with nickname "abc" takes 10 + 500 + 4 = 514 bytes, and the stored value 517 with
  // its header.
  unsigned char* b = NewValue(arena, dbitem, 10 + c + n);
  if (b == nullptr) return SEC_FAILURE;
  Put16(b, t.sslFlags);
  Put16(b + 2, t.emailFlags);
  Put16(b + 4, t.objectSigningFlags);
  Put16(b + 6, c);
  Put16(b + 8, n);
  if (c != 0) std::memcpy(b + 10, entry->derCert.data, c);
  if (entry->nickname != nullptr) std::memcpy(b + 10 + c, entry->nickname, n);  // NUL included; else the zero
  return SEC_SUCCESS;
}

SECStatus EncodeDBCertKey(const SECItem* certKey, PLArenaPool* arena, SECItem* dbkey) {
  if (certKey == nullptr || arena == nullptr || dbkey == nullptr) return Fail(SECERR_INVALID_ARGS);
  // The key is the kind byte followed by the bytes of certKey, with no length or terminator.
  return KeyOf(arena, dbkey, DB_ENTRY_TYPE_CERT, certKey->data, certKey->len);
}

SECStatus DecodeDBCertEntry(DBCertEntry* entry, const SECItem* dbentry) {
  if (entry == nullptr || dbentry == nullptr) return Fail(SECERR_BAD_DATABASE);
  const unsigned version = entry->common.version;
  // The version chooses the layout. The current one has two-byte trust flags and a 10-byte head;
  // older ones from 4 up have one-byte flags and a 7-byte head. ReadDBEntry lets only the current
  // version through, so within this code the narrow form is reached from DecodeV4DBCertEntry.
  if (version < 4 || version > CERT_DB_FILE_VERSION) return Fail(SECERR_BAD_DATABASE);
  const bool wide = version == CERT_DB_FILE_VERSION;
  const size_t head = wide ? 10 : 7;
  const size_t len = dbentry->len;
  const unsigned char* b = dbentry->data;
  if (len < head) return Fail(SECERR_BAD_DATABASE);
  // The two lengths are the last four bytes of the head in both layouts: offsets 6 and 8 when the
  // head is 10, offsets 3 and 5 when it is 7.
  const size_t c = Get16(b + head - 4);
  const size_t n = Get16(b + head - 2);
  // The parts must fill the body exactly. Too few bytes would make the copies below read past the
  // end, and left-over bytes count as damage too.
  if (head + c + n != len) return Fail(SECERR_BAD_DATABASE);
  CERTCertTrust trust{};
  if (wide) {
    trust = {Get16(b), Get16(b + 2), Get16(b + 4)};
  } else {
    trust = {b[0], b[1], b[2]};
  }
  PLArenaPool* arena = entry->common.arena;
  SECItem der{};
  char* nickname = nullptr;
  if (PoolBytes(arena, &der, b + head, c) != SEC_SUCCESS) return SEC_FAILURE;
  // A length of 1 is just the NUL that the encoder writes for no nickname, so it becomes null
  // again. An empty nickname is stored the same way and also comes back as null.
  if (n >= 2 && (nickname = PoolText(arena, b + head + c, n)) == nullptr) return SEC_FAILURE;
  // The entry is changed only now that all copies have succeeded; a failed decode leaves its
  // fields as they were.
  entry->trust = trust;
  entry->derCert = der;
  entry->nickname = nickname;
  return SEC_SUCCESS;
}

DBCertEntry* DecodeV4DBCertEntry(const unsigned char* buf, int len) {
  // `buf` must start at the trust flags, with no record header in front. The signed comparison
  // also turns away negative lengths before the cast to unsigned below.
  if (buf == nullptr || len < 7) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  auto* e = NewEntry<DBCertEntry>(DB_ENTRY_TYPE_CERT, 0);
  if (e == nullptr) return nullptr;
  // Selects the 7-byte head in DecodeDBCertEntry. It is set back after decoding, so the record
  // counts as a current one and would be written in the wide layout.
  e->common.version = 4;
  SECItem body{0, const_cast<unsigned char*>(buf), static_cast<unsigned>(len)};
  if (DecodeDBCertEntry(e, &body) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  e->common.version = CERT_DB_FILE_VERSION;
  return e;
}

DBCertEntry* ReadDBCertEntry(CERTCertDBHandle* handle, const SECItem* certKey) {
  auto* e = NewEntry<DBCertEntry>(DB_ENTRY_TYPE_CERT, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  // The key is built in the record's own pool, so it needs no cleanup of its own. A null certKey
  // is caught by the encoder.
  if (EncodeDBCertKey(certKey, e->common.arena, &key) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return ReadEntry(handle, e, &key, DecodeDBCertEntry);
}

SECStatus WriteDBCertEntry(CERTCertDBHandle* handle, DBCertEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  if (pool.get() == nullptr) return SEC_FAILURE;
  SECItem certKey{}, key{}, value{};
  // The key is worked out from the certificate itself and not taken from the caller, so a record
  // cannot be filed under the key of another certificate. The order matters: certKey is the input
  // of the second step.
  if (CERT_KeyFromDERCert(pool.get(), &entry->derCert, &certKey) != SEC_SUCCESS ||
      EncodeDBCertKey(&certKey, pool.get(), &key) != SEC_SUCCESS ||
      EncodeDBCertEntry(entry, pool.get(), &value) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBCertEntry(CERTCertDBHandle* handle, const SECItem* certKey) {
  TempPool pool;
  SECItem key{};
  // The pool is tested first, since the encoder needs it; a null certKey then fails inside the
  // encoder.
  if (pool.get() == nullptr || EncodeDBCertKey(certKey, pool.get(), &key) != SEC_SUCCESS) return SEC_FAILURE;
  return DeleteDBEntry(handle, DB_ENTRY_TYPE_CERT, &key);
}

// ------------------------------------------------------------ nicknames

DBNicknameEntry* NewDBNicknameEntry(const char* nickname, const SECItem* subjectName, unsigned flags) {
  if (nickname == nullptr || subjectName == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBNicknameEntry>(DB_ENTRY_TYPE_NICKNAME, flags);
  if (e == nullptr) return nullptr;
  if ((e->nickname = PORT_ArenaStrdup(e->common.arena, nickname)) == nullptr ||
      SECITEM_CopyItem(e->common.arena, &e->subjectName, subjectName) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return e;
}

SECStatus EncodeDBNicknameEntry(const DBNicknameEntry* entry, PLArenaPool* arena, SECItem* dbitem) {
  if (entry == nullptr || arena == nullptr || dbitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  // The value holds the subject name alone. The nickname is the key, and ReadDBNicknameEntry puts
  // it back into the record from its argument.
  const size_t s = entry->subjectName.len;
  if (!Fits16(s)) return Fail(SECERR_INVALID_ARGS);
  unsigned char* b = NewValue(arena, dbitem, 2 + s);
  if (b == nullptr) return SEC_FAILURE;
  Put16(b, s);
  if (s != 0) std::memcpy(b + 2, entry->subjectName.data, s);
  return SEC_SUCCESS;
}

SECStatus EncodeDBNicknameKey(const char* nickname, PLArenaPool* arena, SECItem* dbkey) {
  if (arena == nullptr || dbkey == nullptr) return Fail(SECERR_INVALID_ARGS);
  return TextKey(arena, dbkey, DB_ENTRY_TYPE_NICKNAME, nickname);
}

SECStatus DecodeDBNicknameEntry(DBNicknameEntry* entry, const SECItem* dbentry) {
  if (entry == nullptr || dbentry == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (dbentry->len < 2) return Fail(SECERR_BAD_DATABASE);
  const size_t s = Get16(dbentry->data);
  // The length must account for the whole body: a subject of 80 bytes needs a body of exactly 82.
  // A length of 0 is accepted and gives an empty subject.
  if (2 + s != dbentry->len) return Fail(SECERR_BAD_DATABASE);
  return PoolBytes(entry->common.arena, &entry->subjectName, dbentry->data + 2, s);
}

DBNicknameEntry* ReadDBNicknameEntry(CERTCertDBHandle* handle, const char* nickname) {
  auto* e = NewEntry<DBNicknameEntry>(DB_ENTRY_TYPE_NICKNAME, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  // The key comes first because TextKey refuses a null nickname, so PORT_ArenaStrdup is never
  // reached with one.
  if (EncodeDBNicknameKey(nickname, e->common.arena, &key) != SEC_SUCCESS ||
      (e->nickname = PORT_ArenaStrdup(e->common.arena, nickname)) == nullptr) {
    Destroy(e);
    return nullptr;
  }
  return ReadEntry(handle, e, &key, DecodeDBNicknameEntry);
}

SECStatus WriteDBNicknameEntry(CERTCertDBHandle* handle, DBNicknameEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{}, value{};
  if (pool.get() == nullptr || EncodeDBNicknameKey(entry->nickname, pool.get(), &key) != SEC_SUCCESS ||
      EncodeDBNicknameEntry(entry, pool.get(), &value) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBNicknameEntry(CERTCertDBHandle* handle, const char* nickname) {
  // No nickname means that there is nothing to delete, which counts as success. The other delete
  // functions treat a missing key as an error.
  if (nickname == nullptr) return SEC_SUCCESS;
  TempPool pool;
  SECItem key{};
  if (pool.get() == nullptr || EncodeDBNicknameKey(nickname, pool.get(), &key) != SEC_SUCCESS) return SEC_FAILURE;
  return DeleteDBEntry(handle, DB_ENTRY_TYPE_NICKNAME, &key);
}

// ------------------------------------------------------------ subjects

DBSubjectEntry* NewDBSubjectEntry(const SECItem* derSubject, const SECItem* certKey, const SECItem* keyID,
                                  const char* nickname, const char* emailAddr, unsigned flags) {
  if (derSubject == nullptr || certKey == nullptr || keyID == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBSubjectEntry>(DB_ENTRY_TYPE_SUBJECT, flags);
  if (e == nullptr) return nullptr;
  PLArenaPool* a = e->common.arena;
  // A new record describes one certificate. certKeys and keyIDs are parallel arrays of ncerts
  // items: the same index in both belongs to the same certificate, and code that changes one must
  // keep the other in step.
  e->ncerts = 1;
  e->certKeys = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem)));
  e->keyIDs = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem)));
  // The two arrays are tested first, as the copies after them write into element 0.
  if (e->certKeys == nullptr || e->keyIDs == nullptr || SECITEM_CopyItem(a, &e->derSubject, derSubject) != SEC_SUCCESS ||
      SECITEM_CopyItem(a, &e->certKeys[0], certKey) != SEC_SUCCESS ||
      SECITEM_CopyItem(a, &e->keyIDs[0], keyID) != SEC_SUCCESS ||
      (nickname != nullptr && (e->nickname = PORT_ArenaStrdup(a, nickname)) == nullptr) ||
      (emailAddr != nullptr && (e->emailAddr = PORT_ArenaStrdup(a, emailAddr)) == nullptr)) {
    Destroy(e);
    return nullptr;
  }
  return e;
}

SECStatus EncodeDBSubjectEntry(const DBSubjectEntry* entry, PLArenaPool* arena, SECItem* dbitem) {
  if (entry == nullptr || arena == nullptr || dbitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  const size_t n = entry->ncerts;
  // Unlike in certificate records, a missing text takes no bytes at all and has length 0; a
  // present one counts with its NUL.
  const size_t nn = entry->nickname != nullptr ? std::strlen(entry->nickname) + 1 : 0;
  const size_t en = entry->emailAddr != nullptr ? std::strlen(entry->emailAddr) + 1 : 0;
  if (!Fits16(n) || !Fits16(nn) || !Fits16(en)) return Fail(SECERR_INVALID_ARGS);
  // Six bytes of counts, the two texts, and two bytes of length for each certificate key and each
  // key ID, hence 4 * n. The loop adds the bytes of the items themselves and checks their lengths
  // before anything is allocated.
  size_t total = 6 + nn + en + 4 * n;
  for (size_t i = 0; i < n; ++i) {
    if (!Fits16(entry->certKeys[i].len) || !Fits16(entry->keyIDs[i].len)) return Fail(SECERR_INVALID_ARGS);
    total += entry->certKeys[i].len + entry->keyIDs[i].len;
  }
  unsigned char* b = NewValue(arena, dbitem, total);
  if (b == nullptr) return SEC_FAILURE;
  Put16(b, n);
  Put16(b + 2, nn);
  Put16(b + 4, en);
  unsigned char* p = b + 6;
  if (nn != 0) std::memcpy(p, entry->nickname, nn);
  p += nn;
  if (en != 0) std::memcpy(p, entry->emailAddr, en);
  p += en;
  // All certificate key lengths come first, then all key ID lengths, then the bytes in the same
  // order. With two certificates, a 4-byte nickname and no address, the lengths stand at 10, 12,
  // 14 and 16 and the first key starts at 18. DecodeDBSubjectEntry works out the same offsets, so
  // both must change together.
  for (size_t i = 0; i < n; ++i, p += 2) Put16(p, entry->certKeys[i].len);
  for (size_t i = 0; i < n; ++i, p += 2) Put16(p, entry->keyIDs[i].len);
  for (size_t i = 0; i < n; ++i) {
    if (entry->certKeys[i].len != 0) std::memcpy(p, entry->certKeys[i].data, entry->certKeys[i].len);
    p += entry->certKeys[i].len;
  }
  for (size_t i = 0; i < n; ++i) {
    if (entry->keyIDs[i].len != 0) std::memcpy(p, entry->keyIDs[i].data, entry->keyIDs[i].len);
    p += entry->keyIDs[i].len;
  }
  return SEC_SUCCESS;
}

SECStatus EncodeDBSubjectKey(const SECItem* derSubject, PLArenaPool* arena, SECItem* dbkey) {
  // The subject is the key and is not repeated in the value, so ReadDBSubjectEntry has to fill
  // derSubject itself.
  if (derSubject == nullptr || arena == nullptr || dbkey == nullptr) return Fail(SECERR_INVALID_ARGS);
  return KeyOf(arena, dbkey, DB_ENTRY_TYPE_SUBJECT, derSubject->data, derSubject->len);
}

SECStatus DecodeDBSubjectEntry(DBSubjectEntry* entry, const SECItem* dbentry) {
  if (entry == nullptr || dbentry == nullptr) return Fail(SECERR_BAD_DATABASE);
  const unsigned char* b = dbentry->data;
  const size_t len = dbentry->len;
  if (len < 6) return Fail(SECERR_BAD_DATABASE);
  const size_t n = Get16(b);
  const size_t nn = Get16(b + 2);
  const size_t en = Get16(b + 4);
  const size_t lens = 6 + nn + en;
  // Ensures that the whole length table lies inside the body before the loop below reads from it.
  if (len < lens + 4 * n) return Fail(SECERR_BAD_DATABASE);
  size_t total = lens + 4 * n;
  // Adds both lengths of certificate i, which stand 2 * n bytes apart. If lens is 10 and n is 2,
  // certificate 1 has its lengths at 12 and 16. The sum must then match the body exactly, so the
  // copies further down need no bounds checks.
  for (size_t i = 0; i < n; ++i) total += Get16(b + lens + 2 * i) + Get16(b + lens + 2 * n + 2 * i);
  if (total != len) return Fail(SECERR_BAD_DATABASE);
  PLArenaPool* a = entry->common.arena;
  ks::cert::PoolMark mark(a);
  char* nickname = nullptr;
  char* email = nullptr;
  // A length of 1 can only be the terminator, so it is read as no text, the same as 0.
  if (nn > 1 && (nickname = PoolText(a, b + 6, nn)) == nullptr) return SEC_FAILURE;
  if (en > 1 && (email = PoolText(a, b + 6 + nn, en)) == nullptr) return SEC_FAILURE;
  // At least one item is allocated even when n is 0, so both arrays are non-null in a decoded
  // record and null can stand for a failed allocation.
  auto* keys = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem) * (n == 0 ? 1 : n)));
  auto* ids = static_cast<SECItem*>(PORT_ArenaZAlloc(a, sizeof(SECItem) * (n == 0 ? 1 : n)));
  if (keys == nullptr || ids == nullptr) return SEC_FAILURE;
  // Item bytes start right after the length table. `p` runs through all certificate keys first and
  // then, without a reset, through all key IDs.
  const unsigned char* p = b + lens + 4 * n;
  for (size_t i = 0; i < n; ++i) {
    const size_t kl = Get16(b + lens + 2 * i);
    if (PoolBytes(a, &keys[i], p, kl) != SEC_SUCCESS) return SEC_FAILURE;
    p += kl;
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t il = Get16(b + lens + 2 * n + 2 * i);
    if (PoolBytes(a, &ids[i], p, il) != SEC_SUCCESS) return SEC_FAILURE;
    p += il;
  }
  // Set only when nothing can fail any more; the early returns above leave it unset. The entry's
  // fields are also assigned only from here on.
  mark.keep = true;
  entry->ncerts = static_cast<uint32_t>(n);
  entry->nickname = nickname;
  entry->emailAddr = email;
  entry->certKeys = keys;
  entry->keyIDs = ids;
  return SEC_SUCCESS;
}

DBSubjectEntry* ReadDBSubjectEntry(CERTCertDBHandle* handle, const SECItem* derSubject) {
  auto* e = NewEntry<DBSubjectEntry>(DB_ENTRY_TYPE_SUBJECT, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  // Building the key first also checks derSubject for null, before the copy uses it.
  if (EncodeDBSubjectKey(derSubject, e->common.arena, &key) != SEC_SUCCESS ||
      SECITEM_CopyItem(e->common.arena, &e->derSubject, derSubject) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return ReadEntry(handle, e, &key, DecodeDBSubjectEntry);
}

SECStatus WriteDBSubjectEntry(CERTCertDBHandle* handle, DBSubjectEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{}, value{};
  if (pool.get() == nullptr || EncodeDBSubjectKey(&entry->derSubject, pool.get(), &key) != SEC_SUCCESS ||
      EncodeDBSubjectEntry(entry, pool.get(), &value) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  // The put replaces the old record in one step: deleting it first would
  // lose it if the new one could not be written.
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBSubjectEntry(CERTCertDBHandle* handle, const SECItem* derSubject) {
  TempPool pool;
  SECItem key{};
  if (pool.get() == nullptr || EncodeDBSubjectKey(derSubject, pool.get(), &key) != SEC_SUCCESS) return SEC_FAILURE;
  return DeleteDBEntry(handle, DB_ENTRY_TYPE_SUBJECT, &key);
}

// ------------------------------------------------------------ revocation lists

namespace {

// The issuer's DER inside a TBSCertList (the version is optional, a plain
// INTEGER).
struct CrlKeyParts {
  // Decoded only so that the issuer is found whether or not a version stands before it;
  // CERT_KeyFromDERCrl does not use the value.
  SECItem version;
  SECItem derIssuer;
};

// Follows the order of a TBSCertList: the optional version, the signature algorithm, which is
// stepped over, and the issuer, taken as undecoded DER. Everything after the issuer is skipped, so
// dates and revoked entries are not parsed here. Reordering the lines would pick out the wrong
// element.
const SEC_ASN1Template kCrlTbsKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CrlKeyParts)},
    {ASN1T_INTEGER | ASN1T_OPTIONAL, offsetof(CrlKeyParts, version)},
    {ASN1T_SKIP | ASN1T_SEQUENCE},
    {ASN1T_ANY, offsetof(CrlKeyParts, derIssuer)},
    {ASN1T_SKIP_REST},
    {0}};

// Two kinds share the record layout of this section, and the functions that take a kind from
// outside use this to refuse all others.
bool IsCrlType(DBEntryType t) { return t == DB_ENTRY_TYPE_REVOCATION || t == DB_ENTRY_TYPE_KEY_REVOCATION; }

}  // namespace

SECStatus CERT_KeyFromDERCrl(PLArenaPool* arena, const SECItem* derCrl, SECItem* key) {
  if (arena == nullptr || derCrl == nullptr || key == nullptr) return Fail(SECERR_INVALID_ARGS);
  ks::cert::PoolMark mark(arena);
  CERTSignedData sd{};
  // Two passes: the first opens the signed wrapper and gives the signed part as sd.data, the
  // second finds the issuer inside it. No signature is checked in either.
  if (SEC_ASN1DecodeItem(arena, &sd, CERT_SignedDataTemplate, derCrl) != SEC_SUCCESS) return SEC_FAILURE;
  CrlKeyParts parts{};
  if (SEC_ASN1DecodeItem(arena, &parts, kCrlTbsKeyTemplate, &sd.data) != SEC_SUCCESS) return SEC_FAILURE;
  // Must come before the result is handed out, since the issuer may rest on what the decoder put
  // into the pool. `key` gets the pointer and not a copy of the bytes, so it must not outlive the
  // pool or the DER it came from.
  mark.keep = true;
  *key = parts.derIssuer;
  return SEC_SUCCESS;
}

DBCrlEntry* NewDBCrlEntry(const SECItem* derCrl, const char* url, DBEntryType type, int flags) {
  if (derCrl == nullptr || !IsCrlType(type)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBCrlEntry>(type, static_cast<unsigned>(flags));
  if (e == nullptr) return nullptr;
  if (SECITEM_CopyItem(e->common.arena, &e->derCrl, derCrl) != SEC_SUCCESS ||
      (url != nullptr && (e->url = PORT_ArenaStrdup(e->common.arena, url)) == nullptr)) {
    Destroy(e);
    return nullptr;
  }
  return e;
}

SECStatus EncodeDBCrlEntry(const DBCrlEntry* entry, PLArenaPool* arena, SECItem* dbitem) {
  if (entry == nullptr || arena == nullptr || dbitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  const size_t l = entry->derCrl.len;
  // A missing URL takes no bytes, while an empty one takes its NUL. The decoder can therefore tell
  // them apart.
  const size_t u = entry->url != nullptr ? std::strlen(entry->url) + 1 : 0;
  // The two-byte length limits a revocation list to 65535 bytes; a longer one is refused with
  // SECERR_INVALID_ARGS.
  if (!Fits16(l) || !Fits16(u)) return Fail(SECERR_INVALID_ARGS);
  unsigned char* b = NewValue(arena, dbitem, 4 + l + u);
  if (b == nullptr) return SEC_FAILURE;
  Put16(b, l);
  Put16(b + 2, u);
  if (l != 0) std::memcpy(b + 4, entry->derCrl.data, l);
  if (u != 0) std::memcpy(b + 4 + l, entry->url, u);
  return SEC_SUCCESS;
}

SECStatus EncodeDBGenericKey(const SECItem* certKey, PLArenaPool* arena, SECItem* dbkey, DBEntryType entryType) {
  if (arena == nullptr || dbkey == nullptr) return Fail(SECERR_INVALID_ARGS);
  // For this kind the key is the kind byte alone and certKey is ignored, even when null. All
  // records of the kind thus share one key, and a new one takes the place of the old.
  if (entryType == DB_ENTRY_TYPE_KEY_REVOCATION) return KeyOf(arena, dbkey, entryType, nullptr, 0);
  if (certKey == nullptr) return Fail(SECERR_INVALID_ARGS);
  return KeyOf(arena, dbkey, entryType, certKey->data, certKey->len);
}

SECStatus DecodeDBCrlEntry(DBCrlEntry* entry, const SECItem* dbentry) {
  if (entry == nullptr || dbentry == nullptr || dbentry->len < 4) return Fail(SECERR_BAD_DATABASE);
  const size_t l = Get16(dbentry->data);
  const size_t u = Get16(dbentry->data + 2);
  // The two lengths must add up to the body: a list of 300 bytes and a URL of 21 with its NUL need
  // 4 + 300 + 21 = 325.
  if (4 + l + u != dbentry->len) return Fail(SECERR_BAD_DATABASE);
  PLArenaPool* a = entry->common.arena;
  SECItem der{};
  char* url = nullptr;
  if (PoolBytes(a, &der, dbentry->data + 4, l) != SEC_SUCCESS) return SEC_FAILURE;
  // Here a length of 1 gives an empty string and only 0 gives null, unlike the nicknames of
  // certificates and subjects.
  if (u != 0 && (url = PoolText(a, dbentry->data + 4 + l, u)) == nullptr) return SEC_FAILURE;
  entry->derCrl = der;
  entry->url = url;
  return SEC_SUCCESS;
}

DBCrlEntry* ReadDBCrlEntry(CERTCertDBHandle* handle, const SECItem* certKey, DBEntryType crlType) {
  if (!IsCrlType(crlType)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBCrlEntry>(crlType, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  if (EncodeDBGenericKey(certKey, e->common.arena, &key, crlType) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return ReadEntry(handle, e, &key, DecodeDBCrlEntry);
}

SECStatus WriteDBCrlEntry(CERTCertDBHandle* handle, DBCrlEntry* entry) {
  // The kind is read from the record, which the caller could have altered, so it is checked again
  // before it goes into a key.
  if (entry == nullptr || !IsCrlType(entry->common.type)) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  if (pool.get() == nullptr) return SEC_FAILURE;
  SECItem issuer{}, key{}, value{};
  // The issuer is taken from the list itself, so the record lands under the right issuer. This
  // runs for both kinds, so a list that cannot be parsed is refused even where the key does not
  // use the issuer.
  if (CERT_KeyFromDERCrl(pool.get(), &entry->derCrl, &issuer) != SEC_SUCCESS ||
      EncodeDBGenericKey(&issuer, pool.get(), &key, entry->common.type) != SEC_SUCCESS ||
      EncodeDBCrlEntry(entry, pool.get(), &value) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBCrlEntry(CERTCertDBHandle* handle, const SECItem* certKey, DBEntryType crlType) {
  if (!IsCrlType(crlType)) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{};
  if (pool.get() == nullptr || EncodeDBGenericKey(certKey, pool.get(), &key, crlType) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return DeleteDBEntry(handle, crlType, &key);
}

// ------------------------------------------------------------ S/MIME profiles

DBSMimeEntry* NewDBSMimeEntry(const char* emailAddr, const SECItem* subjectName, const SECItem* smimeOptions,
                              const SECItem* optionsDate, unsigned flags) {
  if (emailAddr == nullptr || subjectName == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* e = NewEntry<DBSMimeEntry>(DB_ENTRY_TYPE_SMIME_PROFILE, flags);
  if (e == nullptr) return nullptr;
  PLArenaPool* a = e->common.arena;
  const size_t n = std::strlen(emailAddr) + 1;
  // Comes from the heap and not from the pool; DestroyDBEntry frees it by the record kind. The
  // bytes are copied only after the null check below.
  e->emailAddr = static_cast<char*>(PORT_Alloc(n));
  // Options and their date are kept only as a pair. If one is null or empty, both stay empty in
  // the record and the call still succeeds.
  const bool both = smimeOptions != nullptr && optionsDate != nullptr && smimeOptions->len != 0 &&
                    optionsDate->len != 0;
  if (e->emailAddr == nullptr || SECITEM_CopyItem(a, &e->subjectName, subjectName) != SEC_SUCCESS ||
      (both && (SECITEM_CopyItem(a, &e->smimeOptions, smimeOptions) != SEC_SUCCESS ||
                SECITEM_CopyItem(a, &e->optionsDate, optionsDate) != SEC_SUCCESS))) {
    Destroy(e);
    return nullptr;
  }
  std::memcpy(e->emailAddr, emailAddr, n);
  return e;
}

SECStatus EncodeDBSMimeEntry(const DBSMimeEntry* entry, PLArenaPool* arena, SECItem* dbitem) {
  if (entry == nullptr || arena == nullptr || dbitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  const size_t s = entry->subjectName.len;
  size_t o = entry->smimeOptions.len;
  size_t d = entry->optionsDate.len;
  // With options of 20 bytes and no date, both lengths become 0. DecodeDBSMimeEntry refuses a
  // record with only one of them, so writing just one would make the record unreadable.
  if (o == 0 || d == 0) o = d = 0;  // only together
  if (!Fits16(s) || !Fits16(o) || !Fits16(d)) return Fail(SECERR_INVALID_ARGS);
  unsigned char* b = NewValue(arena, dbitem, 6 + s + o + d);
  if (b == nullptr) return SEC_FAILURE;
  Put16(b, s);
  Put16(b + 2, o);
  Put16(b + 4, d);
  if (s != 0) std::memcpy(b + 6, entry->subjectName.data, s);
  if (o != 0) std::memcpy(b + 6 + s, entry->smimeOptions.data, o);
  if (d != 0) std::memcpy(b + 6 + s + o, entry->optionsDate.data, d);
  return SEC_SUCCESS;
}

SECStatus EncodeDBSMimeKey(const char* emailAddr, PLArenaPool* arena, SECItem* dbkey) {
  if (emailAddr == nullptr || arena == nullptr || dbkey == nullptr) return Fail(SECERR_INVALID_ARGS);
  if (TextKey(arena, dbkey, DB_ENTRY_TYPE_SMIME_PROFILE, emailAddr) != SEC_SUCCESS) return SEC_FAILURE;
  for (unsigned i = 1; i < dbkey->len; ++i) dbkey->data[i] = static_cast<unsigned char>(ks::cert::AsciiLower(static_cast<char>(dbkey->data[i])));
  return SEC_SUCCESS;
}

SECStatus DecodeDBSMimeEntry(DBSMimeEntry* entry, const SECItem* dbentry, const char* emailAddr) {
  if (entry == nullptr || dbentry == nullptr || emailAddr == nullptr || dbentry->len < 6) {
    return Fail(SECERR_BAD_DATABASE);
  }
  const unsigned char* b = dbentry->data;
  const size_t s = Get16(b);
  const size_t o = Get16(b + 2);
  const size_t d = Get16(b + 4);
  // Besides the exact total, options and date must be both present or both absent.
  if (6 + s + o + d != dbentry->len || (o == 0) != (d == 0)) return Fail(SECERR_BAD_DATABASE);
  PLArenaPool* a = entry->common.arena;
  SECItem subject{}, options{}, date{};
  if (PoolBytes(a, &subject, b + 6, s) != SEC_SUCCESS || PoolBytes(a, &options, b + 6 + s, o) != SEC_SUCCESS ||
      PoolBytes(a, &date, b + 6 + s + o, d) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  // The heap copy is made last, after every step that can fail on the pool, so no error return has
  // to free it.
  const size_t n = std::strlen(emailAddr) + 1;
  char* copy = static_cast<char*>(PORT_Alloc(n));
  if (copy == nullptr) return SEC_FAILURE;
  std::memcpy(copy, emailAddr, n);
  // The old address is released before it is replaced, so the entry must come in with either null
  // or a PORT_Alloc string there, never a pool string.
  PORT_Free(entry->emailAddr);
  entry->emailAddr = copy;
  entry->subjectName = subject;
  entry->smimeOptions = options;
  entry->optionsDate = date;
  return SEC_SUCCESS;
}

DBSMimeEntry* ReadDBSMimeEntry(CERTCertDBHandle* handle, const char* emailAddr) {
  auto* e = NewEntry<DBSMimeEntry>(DB_ENTRY_TYPE_SMIME_PROFILE, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  if (EncodeDBSMimeKey(emailAddr, e->common.arena, &key) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  // The address as the key holds it (lower-cased).
  const std::string address(reinterpret_cast<const char*>(key.data + 1));
  // The decoder needs the address, which the value does not hold, so a lambda passes it in to fit
  // the two-argument form ReadEntry expects. The reference to `address` is good because ReadEntry
  // calls the lambda before it returns.
  return ReadEntry(handle, e, &key, [&](DBSMimeEntry* entry, const SECItem* body) {
    return DecodeDBSMimeEntry(entry, body, address.c_str());
  });
}

SECStatus WriteDBSMimeEntry(CERTCertDBHandle* handle, DBSMimeEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{}, value{};
  // The key is lower-cased in the temporary pool; entry->emailAddr keeps the spelling it had.
  if (pool.get() == nullptr || EncodeDBSMimeKey(entry->emailAddr, pool.get(), &key) != SEC_SUCCESS ||
      EncodeDBSMimeEntry(entry, pool.get(), &value) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBSMimeEntry(CERTCertDBHandle* handle, const char* emailAddr) {
  TempPool pool;
  SECItem key{};
  if (pool.get() == nullptr || EncodeDBSMimeKey(emailAddr, pool.get(), &key) != SEC_SUCCESS) return SEC_FAILURE;
  return DeleteDBEntry(handle, DB_ENTRY_TYPE_SMIME_PROFILE, &key);
}

// ------------------------------------------------------------ versions

DBVersionEntry* NewDBVersionEntry(unsigned flags) { return NewEntry<DBVersionEntry>(DB_ENTRY_TYPE_VERSION, flags); }

DBVersionEntry* ReadDBVersionEntry(CERTCertDBHandle* handle) {
  auto* e = NewEntry<DBVersionEntry>(DB_ENTRY_TYPE_VERSION, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  if (TextKey(e->common.arena, &key, DB_ENTRY_TYPE_VERSION, kVersionKey) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  // There is nothing to decode: the version is in the record header, which ReadDBEntry has checked
  // and copied into the common part. Any body is ignored.
  return ReadEntry(handle, e, &key, [](DBVersionEntry*, const SECItem*) { return SEC_SUCCESS; });
}

SECStatus WriteDBVersionEntry(CERTCertDBHandle* handle, DBVersionEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{}, value{};
  // A body of 0 bytes gives a value that is header only, 3 bytes long. The pointer NewValue
  // returns then stands just past the end and serves only for the null test.
  if (pool.get() == nullptr || TextKey(pool.get(), &key, DB_ENTRY_TYPE_VERSION, kVersionKey) != SEC_SUCCESS ||
      NewValue(pool.get(), &value, 0) == nullptr) {
    return SEC_FAILURE;
  }
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

DBContentVersionEntry* NewDBContentVersionEntry(unsigned flags) {
  auto* e = NewEntry<DBContentVersionEntry>(DB_ENTRY_TYPE_CONTENT_VERSION, flags);
  if (e != nullptr) e->contentVersion = CERT_DB_CONTENT_VERSION;
  return e;
}

DBContentVersionEntry* ReadDBContentVersionEntry(CERTCertDBHandle* handle) {
  auto* e = NewEntry<DBContentVersionEntry>(DB_ENTRY_TYPE_CONTENT_VERSION, 0);
  if (e == nullptr) return nullptr;
  SECItem key{};
  if (TextKey(e->common.arena, &key, DB_ENTRY_TYPE_CONTENT_VERSION, kContentVersionKey) != SEC_SUCCESS) {
    Destroy(e);
    return nullptr;
  }
  return ReadEntry(handle, e, &key, [](DBContentVersionEntry* entry, const SECItem* body) {
    // The body is exactly one byte, the content version. Its number is not judged here, so a
    // caller has to compare it with CERT_DB_CONTENT_VERSION itself.
    if (body->len != 1) return Fail(SECERR_BAD_DATABASE);
    entry->contentVersion = body->data[0];
    return SEC_SUCCESS;
  });
}

SECStatus WriteDBContentVersionEntry(CERTCertDBHandle* handle, DBContentVersionEntry* entry) {
  if (entry == nullptr) return Fail(SECERR_INVALID_ARGS);
  TempPool pool;
  SECItem key{}, value{};
  unsigned char* b = nullptr;
  if (pool.get() == nullptr ||
      TextKey(pool.get(), &key, DB_ENTRY_TYPE_CONTENT_VERSION, kContentVersionKey) != SEC_SUCCESS ||
      (b = NewValue(pool.get(), &value, 1)) == nullptr) {
    return SEC_FAILURE;
  }
  // The byte comes from the record and not from the constant, so a caller can store another
  // content version than the one a new record starts with.
  b[0] = entry->contentVersion;
  return WriteDBEntry(handle, &entry->common, &key, &value);
}

SECStatus DeleteDBContentVersionEntry(CERTCertDBHandle* handle) {
  TempPool pool;
  SECItem key{};
  if (pool.get() == nullptr ||
      TextKey(pool.get(), &key, DB_ENTRY_TYPE_CONTENT_VERSION, kContentVersionKey) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return DeleteDBEntry(handle, DB_ENTRY_TYPE_CONTENT_VERSION, &key);
}
