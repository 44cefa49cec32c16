// The private-key database: file handling, the password scheme, key
// encryption and the upgrade of version-2 files (see key_database.h).
#include "security/lib/key/key_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/pbe.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/random.h"
#include "security/lib/key/internal.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"

namespace ks::seckey {
std::atomic<KeyDbFaultHook> keyDbFaultHook{nullptr};

SECStatus FailNewFile(const ks::db185::NewFile& file) {
  if (file.failure() == ks::db185::NewFile::Failure::kAccess) return ks::sec::Fail(SECERR_READ_ONLY, file.failureText());
  return ks::sec::Fail(SECERR_BAD_DATABASE);
}
}  // namespace ks::seckey

namespace {

using ks::crypto::SecureBytes;
using ks::crypto::Wipe;
using ks::sec::Fail;
using ks::seckey::KeyDbStep;
using ks::seckey::kPoolChunk;
using ks::seckey::ScopedPool;

constexpr char kVersionKey[] = "Version";
constexpr char kSaltKey[] = "global-salt";
constexpr char kCheckKey[] = "password-check";
constexpr unsigned kGlobalSaltLen = 16;
constexpr unsigned kCheckSaltLen = 16;
constexpr unsigned kRc4SaltLen = 16;
constexpr unsigned kMaxNicknameLen = 254;
// The most PBE iterations a stored key may ask for.
constexpr int32_t kMaxPbeIterations = 10000;

std::atomic<KeyDbHandle*> g_defaultKeyDb{nullptr};
std::atomic<SECOidTag> g_defaultKeyDbAlg{OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC};

bool Inject(KeyDbStep step, unsigned index) {
  ks::seckey::KeyDbFaultHook hook = ks::seckey::keyDbFaultHook.load();
  return hook != nullptr && hook(step, index);
}

DBT Dbt(const char* text) { return DBT{const_cast<char*>(text), std::strlen(text)}; }
DBT Dbt(const SECItem* item) { return DBT{item->data, item->len}; }
DBT Dbt(const SecureBytes& b) { return DBT{const_cast<unsigned char*>(b.data()), b.size()}; }

bool KeyIs(const DBT& key, const char* text) {
  return key.size == std::strlen(text) && std::memcmp(key.data, text, key.size) == 0;
}

// A heap item (SECITEM_ZfreeItem) released at the end of its scope.
struct ItemDeleter {
  void operator()(SECItem* item) const { SECITEM_ZfreeItem(item, PR_TRUE); }
};
using ScopedItem = std::unique_ptr<SECItem, ItemDeleter>;

struct AlgIdDeleter {
  void operator()(SECAlgorithmID* aid) const { SECOID_DestroyAlgorithmID(aid, PR_TRUE); }
};
using ScopedAlgId = std::unique_ptr<SECAlgorithmID, AlgIdDeleter>;

struct RecordDeleter {
  void operator()(KeyDbRecord* r) const { seckey_DestroyKeyDbRecord(r); }
};
using ScopedRecord = std::unique_ptr<KeyDbRecord, RecordDeleter>;

struct LowKeyDeleter {
  void operator()(SECKEYLowPrivateKey* k) const { SECKEY_LowDestroyPrivateKey(k); }
};
using ScopedLowKey = std::unique_ptr<SECKEYLowPrivateKey, LowKeyDeleter>;


// ------------------------------------------------------------ the handle lock

// Held for every operation on a handle; functions that read or change the
// handle's file take a reference to it as proof.
class HandleLock {
 public:
  explicit HandleLock(KeyDbHandle* h) : h_(h) { PR_Lock(h_->lock); }
  ~HandleLock() { PR_Unlock(h_->lock); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;
  KeyDbHandle* handle() const {
    assert(PR_LockIsHeldByCurrentThread(h_->lock));
    return h_;
  }

 private:
  KeyDbHandle* h_;
};

// The exclusive flock on the directory of the database's file, held by
// every write so that no two processes (the server and a CGI) write at
// once: the directory rather than the file, because a change replaces the
// file, and the directory of the file the path names, however it names it
// (a link from another directory). Once it is held, copies that killed
// writers left go, whatever the change.
class DirLock : public ks::db185::DirectoryLock {
 public:
  explicit DirLock(const std::string& file) : DirectoryLock(file) {
    if (held()) ks::db185::NewFile::RemoveStaleFiles(file);
  }
};

// ------------------------------------------------------------ files

using ks::db185::FileState;
using ks::db185::SameFile;
using ks::db185::StatFileState;

void CloseDb(DB*& db) {
  if (db != nullptr) {
    ks::db185::CloseHash(db);
    db = nullptr;
  }
}

DB* OpenHash(const std::string& name, int flags) { return ks::db185::OpenHashFile(name, flags); }

// What a file under a name holds, found by opening it read-only (a file
// that is not ours is never opened for writing).
enum class Probe { kMissing, kUnusable, kVersioned };
struct ProbeResult {
  Probe state;
  int version;  // first byte of "Version" when kVersioned
};

ProbeResult ProbeFile(const std::string& name) {
  DB* db = OpenHash(name, O_RDONLY);
  if (db == nullptr) {
    return {errno == ENOENT ? Probe::kMissing : Probe::kUnusable, 0};
  }
  DBT key = Dbt(kVersionKey);
  DBT value{};
  const int rc = db->get(db, &key, &value, 0);
  ProbeResult r{Probe::kUnusable, 0};
  if (rc == 0 && value.size >= 1) r = {Probe::kVersioned, static_cast<const unsigned char*>(value.data)[0]};
  CloseDb(db);
  return r;
}

// A complete new database file, written beside the file it will become and
// moved into place only when synced; the tests' fault hook sees each step.
class NewFile : public ks::db185::NewFile {
 public:
  explicit NewFile(const std::string& target) : ks::db185::NewFile(target, Inject) {}
};

// ------------------------------------------------------------ passwords and keys

SecureBytes Md5SaltPassword(const SECItem& salt, const SECItem& pwitem) {
  SecureBytes key(MD5_LENGTH);
  MD5Context* cx = MD5_NewContext();
  if (cx == nullptr) return {};
  MD5_Begin(cx);
  if (salt.len) MD5_Update(cx, salt.data, salt.len);
  if (pwitem.len) MD5_Update(cx, pwitem.data, pwitem.len);
  unsigned len = 0;
  MD5_End(cx, key.data(), &len, MD5_LENGTH);
  MD5_DestroyContext(cx, PR_TRUE);
  return key;
}

// RC4 under MD5(salt || password item): the old form of keys and checks.
bool Rc4Crypt(const SECItem& salt, const SECItem& pwitem, const unsigned char* in, unsigned len, SecureBytes* out) {
  SecureBytes key = Md5SaltPassword(salt, pwitem);
  if (key.empty()) return false;
  RC4Context* cx = RC4_CreateContext(key.data(), static_cast<unsigned>(key.size()));
  if (cx == nullptr) return false;
  out->assign(len, 0);
  unsigned outLen = 0;
  const bool ok = len == 0 || RC4_Encrypt(cx, out->data(), &outLen, len, in, len) == SEC_SUCCESS;
  RC4_DestroyContext(cx, PR_TRUE);
  return ok;
}

// The payload of a key record (DER EncryptedPrivateKeyInfo) and its salt,
// for a key (with what the token keeps of it, or null) encrypted under the
// password item with the algorithm.
bool EncryptKey(const SECKEYLowPrivateKey* key, const SECKEYTokenAttributes* attrs, const SECItem& pwitem,
                SECOidTag alg, SecureBytes* salt, SecureBytes* payload) {
  ScopedItem der(seckey_EncodePrivateKeyInfoWithAttributes(key, attrs));
  if (!der) return false;
  ScopedPool pool(false);
  if (pool.get() == nullptr) return false;
  SECKEYEncryptedPrivateKeyInfo epki{};
  epki.arena = pool.get();
  ScopedItem data;
  if (alg == OIDTAG_RC4) {
    salt->assign(kRc4SaltLen, 0);
    RNGContext* rng = RNG_CreateContext();
    if (rng == nullptr) return false;
    const bool drawn = RNG_GenerateRandomBytes(rng, salt->data(), salt->size()) == SEC_SUCCESS;
    RNG_DestroyContext(rng, PR_TRUE);
    if (!drawn) return false;
    SECItem saltItem{0, salt->data(), static_cast<unsigned>(salt->size())};
    SecureBytes enc;
    if (!Rc4Crypt(saltItem, pwitem, der->data, der->len, &enc)) return false;
    SECItem encItem{0, enc.data(), static_cast<unsigned>(enc.size())};
    SECItem noParams{0, nullptr, 0};
    if (SECOID_SetAlgorithmID(pool.get(), &epki.algorithm, OIDTAG_RC4, &noParams) != SEC_SUCCESS ||
        SECITEM_CopyItem(pool.get(), &epki.encryptedData, &encItem) != SEC_SUCCESS) {
      return false;
    }
  } else {
    ScopedAlgId algid(SEC_PKCS5CreateAlgorithmID(alg, nullptr, 1));
    if (!algid) return Fail(SECERR_INVALID_ALGORITHM), false;
    ScopedItem s(SEC_PKCS5GetSalt(algid.get()));
    data.reset(SEC_PKCS5CipherData(algid.get(), &pwitem, der.get(), PR_TRUE, nullptr));
    if (!s || !data) return false;
    salt->assign(s->data, s->data + s->len);
    if (SECOID_CopyAlgorithmID(pool.get(), &epki.algorithm, algid.get()) != SEC_SUCCESS) return false;
    epki.encryptedData = *data;
  }
  SECItem* out = SEC_ASN1EncodeItem(pool.get(), nullptr, &epki, SECKEY_EncryptedPrivateKeyInfoTemplate);
  if (out == nullptr) return false;
  payload->assign(out->data, out->data + out->len);
  return true;
}

// The file value of a version-3 record.
bool EncodeRecordBytes(const SecureBytes& salt, const char* nickname, const SecureBytes& payload,
                       SecureBytes* out) {
  const size_t nick = nickname != nullptr ? std::strlen(nickname) : 0;
  if (salt.size() > 255 || nick > kMaxNicknameLen) return Fail(SECERR_INVALID_ARGS), false;
  out->clear();
  out->reserve(3 + salt.size() + nick + 1 + payload.size());
  out->push_back(SECKEY_DB_VERSION);
  out->push_back(static_cast<unsigned char>(salt.size()));
  out->push_back(static_cast<unsigned char>(nick + 1));
  out->insert(out->end(), salt.begin(), salt.end());
  if (nick) out->insert(out->end(), nickname, nickname + nick);
  out->push_back(0);
  out->insert(out->end(), payload.begin(), payload.end());
  return true;
}

// The public value a key is filed under: the RSA modulus, the DSA public
// value (both as the key holds them, the signed form).
const SECItem* PublicValueOf(const SECKEYLowPrivateKey* key) {
  switch (key->keyType) {
    case rsaKey:
      return &key->u.rsa.modulus;
    case dsaKey:
      return &key->u.dsa.publicValue;
    default:
      return nullptr;
  }
}

// The value of the password-check record for a password item.
bool MakeCheckRecord(const SECItem& pwitem, SECOidTag alg, SecureBytes* out) {
  const SECOidEntry* oid = SECOID_FindOIDByTag(alg);
  if (oid == nullptr || oid->oid.len > 255) return Fail(SECERR_INVALID_ALGORITHM), false;
  SecureBytes salt(kCheckSaltLen);
  if (RNG_GenerateGlobalRandomBytes(salt.data(), salt.size()) != SEC_SUCCESS) return false;
  SECItem saltItem{0, salt.data(), static_cast<unsigned>(salt.size())};
  const auto* text = reinterpret_cast<const unsigned char*>(SECKEY_PW_CHECK_STRING);
  SecureBytes cipher;
  if (alg == OIDTAG_RC4) {
    if (!Rc4Crypt(saltItem, pwitem, text, SECKEY_PW_CHECK_LEN, &cipher)) return false;
  } else {
    ScopedAlgId algid(SEC_PKCS5CreateAlgorithmID(alg, &saltItem, 1));
    if (!algid) return Fail(SECERR_INVALID_ALGORITHM), false;
    SECItem plain{0, const_cast<unsigned char*>(text), SECKEY_PW_CHECK_LEN};
    ScopedItem enc(SEC_PKCS5CipherData(algid.get(), &pwitem, &plain, PR_TRUE, nullptr));
    if (!enc) return false;
    cipher.assign(enc->data, enc->data + enc->len);
  }
  SecureBytes payload;
  payload.push_back(static_cast<unsigned char>(oid->oid.len));
  payload.insert(payload.end(), oid->oid.data, oid->oid.data + oid->oid.len);
  payload.insert(payload.end(), cipher.begin(), cipher.end());
  return EncodeRecordBytes(salt, nullptr, payload, out);
}

// ------------------------------------------------------------ locked operations
// Each takes the handle lock as proof that it is held.

// The global salt a file holds: *out a heap item, or null when it has
// none.
SECStatus ReadSalt(DB* db, SECItem** out) {
  *out = nullptr;
  DBT key = Dbt(kSaltKey);
  DBT value{};
  const int rc = db->get(db, &key, &value, 0);
  if (rc < 0) return Fail(SECERR_BAD_DATABASE);
  if (rc == 0) {
    SECItem s{0, static_cast<unsigned char*>(value.data), static_cast<unsigned>(value.size)};
    *out = SECITEM_DupItem(&s);
    if (*out == nullptr) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

bool HoldsVersion3(DB* db) {
  DBT key = Dbt(kVersionKey);
  DBT value{};
  return db->get(db, &key, &value, 0) == 0 && value.size >= 1 &&
         static_cast<const unsigned char*>(value.data)[0] == SECKEY_DB_VERSION;
}

// Makes `view` (a file opened read-only) the handle's view when it is a
// version-3 database: its salt read, its file remembered, the old view
// closed, the handle's generation counted. Otherwise `view` is closed and
// the handle keeps what it had. The file of a view is never written (every
// change replaces the file), so the view stays whole for as long as it is
// open.
SECStatus UseViewLocked(const HandleLock& lk, DB* view) {
  KeyDbHandle* h = lk.handle();
  if (view == nullptr) return Fail(SECERR_BAD_DATABASE);
  SECItem* salt = nullptr;
  if (!HoldsVersion3(view) || ReadSalt(view, &salt) != SEC_SUCCESS) {
    SECITEM_ZfreeItem(salt, PR_TRUE);
    CloseDb(view);
    return Fail(SECERR_BAD_DATABASE);
  }
  CloseDb(h->keydb);
  SECITEM_ZfreeItem(h->global_salt, PR_TRUE);
  h->keydb = view;
  h->global_salt = salt;
  // Counted before the new file is watched: a reader without the lock that
  // finds it watched (nothing due) reads the new count.
  ++h->generation;
  (void)h->watch.Watch(view->fd(view));
  return SEC_SUCCESS;
}

// Opens the handle's file (which must hold version 3) as its view. The
// handle keeps the file open read-only; writes make a copy (ChangeLocked).
SECStatus OpenFileLocked(const HandleLock& lk) {
  KeyDbHandle* h = lk.handle();
  return UseViewLocked(lk, OpenHash(h->filename, O_RDONLY));
}

// Opens the file again when it is not the one the view reads (another
// process or handle replaced it, another program wrote or cut it where it
// stands): one fstat of the view's file when nothing changed, a stat of the
// path once a second or always with `look` (writers look under the lock).
// A file that cannot be opened (a process that has since taken another
// user, a file cut and not yet whole again) leaves the view as it was: it
// reads on through it.
SECStatus RefreshLocked(const HandleLock& lk, bool look = false) {
  KeyDbHandle* h = lk.handle();
  if (h->keydb != nullptr && !look && !h->watch.Due()) return SEC_SUCCESS;
  FileState now;
  if (h->keydb != nullptr && !h->watch.Changed(h->filename, &now)) return SEC_SUCCESS;
  const SECStatus rv = OpenFileLocked(lk);
  return rv == SEC_SUCCESS || h->keydb != nullptr ? SEC_SUCCESS : rv;
}

// Moves a complete new file into place (over the file, or in place of a
// missing one) and makes it the handle's view.
SECStatus InstallLocked(const HandleLock& lk, NewFile* file, bool replace) {
  DB* view = nullptr;
  if (!file->Install(replace, &view)) return ks::seckey::FailNewFile(*file);
  if (view != nullptr && UseViewLocked(lk, view) == SEC_SUCCESS) return SEC_SUCCESS;
  return OpenFileLocked(lk);
}

// Makes one change (`change` on the file opened read-write) on a copy of
// the file, and moves the copy over the file when it is complete, synced
// and flushed; the handle's view becomes the new file. The caller holds the
// directory lock and has refreshed the handle. A failure at any step, or a
// process killed at any instant, leaves the file as it was.
template <class Change>
SECStatus ChangeLocked(const HandleLock& lk, const DirLock& dir, Change change) {
  KeyDbHandle* h = lk.handle();
  assert(dir.held());
  (void)dir;
  if (h->readOnly) return Fail(SECERR_READ_ONLY);
  // The copy is of the file as it is now, which must be the file the view
  // read (the caller's checks ran on the view).
  const int fd = open(h->filename.c_str(), O_RDONLY | O_CLOEXEC);
  FileState now;
  if (fd < 0 || !StatFileState(fd, &now) || now != h->watch.state()) {
    if (fd >= 0) close(fd);
    return Fail(SECERR_BAD_DATABASE);
  }
  NewFile file(h->filename);
  const bool copied = file.CreateCopy(fd);
  close(fd);
  if (!copied) return ks::seckey::FailNewFile(file);
  if (!HoldsVersion3(file.db())) return Fail(SECERR_BAD_DATABASE);
  if (!change(file.db())) {
    const int err = PORT_GetError();
    PORT_SetError(err == SECERR_NO_MEMORY ? err : SECERR_BAD_DATABASE);
    return SEC_FAILURE;
  }
  return InstallLocked(lk, &file, true);
}

struct RawRecord {
  SecureBytes key;
  SecureBytes value;
};

// Every key record of the file (not "Version", "global-salt",
// "password-check"), copied.
SECStatus CollectLocked(const HandleLock& lk, std::vector<RawRecord>* out) {
  KeyDbHandle* h = lk.handle();
  DBT key{}, value{};
  // A damaged page (a record, or a walk, past what the file holds) is
  // never copied.
  ks::db185::RecordWalk walk(h->keydb);
  int rc;
  while ((rc = walk.Next(&key, &value)) == 0) {
    if (value.size > 1 && !KeyIs(key, kSaltKey) && !KeyIs(key, kCheckKey)) {
      const auto* k = static_cast<const unsigned char*>(key.data);
      const auto* v = static_cast<const unsigned char*>(value.data);
      out->push_back(RawRecord{SecureBytes(k, k + key.size), SecureBytes(v, v + value.size)});
    }
  }
  return rc < 0 ? Fail(SECERR_BAD_DATABASE) : SEC_SUCCESS;
}

// Decrypts the check record with the password item. *oldForm tells whether
// the record asks for the file to be re-encrypted (RC4 form, or a triple-DES
// check that only opened in the compatibility form).
SECStatus CheckPasswordLocked(const HandleLock& lk, const SECItem& pwitem, bool* oldForm) {
  KeyDbHandle* h = lk.handle();
  *oldForm = false;
  DBT key = Dbt(kCheckKey);
  DBT value{};
  if (h->keydb->get(h->keydb, &key, &value, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  ScopedRecord rec(seckey_DecodeKeyDbRecord(&value, SECKEY_DB_VERSION));
  if (!rec) return SEC_FAILURE;
  const SECItem& p = rec->derPK;
  if (p.len < 1 || p.len < 1u + p.data[0] + SECKEY_PW_CHECK_LEN) return Fail(SECERR_BAD_DATABASE);
  SECItem oid{0, p.data + 1, p.data[0]};
  const SECOidTag tag = SECOID_FindOIDTag(&oid);
  SECItem cipher{0, p.data + 1 + p.data[0], p.len - 1u - p.data[0]};
  SecureBytes plain;
  PRBool update = PR_FALSE;
  if (tag == OIDTAG_RC4) {
    if (!Rc4Crypt(rec->salt, pwitem, cipher.data, cipher.len, &plain)) return SEC_FAILURE;
    *oldForm = true;
  } else {
    ScopedAlgId algid(SEC_PKCS5CreateAlgorithmID(tag, &rec->salt, 1));
    if (!algid) return Fail(SECERR_BAD_DATABASE);
    ScopedItem out(SEC_PKCS5CipherData(algid.get(), &pwitem, &cipher, PR_FALSE, &update));
    if (!out) return Fail(SECERR_BAD_PASSWORD);
    plain.assign(out->data, out->data + out->len);
    *oldForm = tag == OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC && update;
  }
  if (plain.size() != SECKEY_PW_CHECK_LEN || std::memcmp(plain.data(), SECKEY_PW_CHECK_STRING, SECKEY_PW_CHECK_LEN) != 0) {
    return Fail(SECERR_BAD_PASSWORD);
  }
  return SEC_SUCCESS;
}

// Whether a change may encrypt under the password item: it must open the
// password-check record of the file as it is under the writers' lock (the
// caller holds it and has refreshed the view under it, so the answer holds
// until the change is in place). A process logged in with a password that
// another process has since changed would otherwise go on storing keys
// that nobody can read with the file's password: such a change is refused
// with SECERR_BAD_PASSWORD and nothing is encrypted under that password. A
// file without a password-check record has no password to keep to. The
// check is one decryption of the 14-byte check text (iteration count 1),
// small beside the copy, sync and rename of the change it guards.
SECStatus PasswordIsTheFilesLocked(const HandleLock& lk, const DirLock& dir, const SECItem& pwitem) {
  KeyDbHandle* h = lk.handle();
  assert(dir.held());
  (void)dir;
  DBT key = Dbt(kCheckKey);
  DBT value{};
  const int rc = h->keydb->get(h->keydb, &key, &value, 0);
  if (rc == 1) return SEC_SUCCESS;
  if (rc != 0) return Fail(SECERR_BAD_DATABASE);
  bool oldForm = false;
  if (CheckPasswordLocked(lk, pwitem, &oldForm) == SEC_SUCCESS) return SEC_SUCCESS;
  const int err = PORT_GetError();
  return Fail(err == SECERR_BAD_DATABASE || err == SECERR_NO_MEMORY ? err : SECERR_BAD_PASSWORD);
}

// Tells the system log that a password change met keys it cannot decrypt:
// the caller gets SECERR_KEY_UNDER_OTHER_PASSWORD, which names no file;
// the administrator reads here which one, and in the README what to do.
void ReportKeysUnderOtherPassword(const std::string& file, size_t count) {
  syslog(LOG_ERR,
         "key database %s: %zu private key(s) open neither with the old nor with the new password; "
         "the password was not changed",
         file.c_str(), count);
}

// Writes every key under the new password into a complete new file that
// replaces the old one; the caller holds the directory lock. Nothing is
// changed unless every key decrypts and the new file is in place.
//
// A key that does not decrypt under the old password but does under the
// new one is already the new password's and goes over with the others: a
// database where a process went on storing keys under a password that had
// been changed (an earlier build did) is mended by changing the password
// back to that one, then on (security/lib/key/README.md). A key that opens
// with neither stops the change with SECERR_KEY_UNDER_OTHER_PASSWORD, never
// a wrong-password answer: the old password passed the check.
SECStatus RewriteLocked(const HandleLock& lk, const DirLock& dir, const SECItem& oldpw, const SECItem& newpw,
                        SECOidTag alg) {
  KeyDbHandle* h = lk.handle();
  assert(dir.held());
  (void)dir;
  if (h->readOnly) return Fail(SECERR_READ_ONLY);
  // The keys are read from the view, which must be the file as it is.
  FileState now;
  if (!StatFileState(h->filename, &now) || now != h->watch.state()) return Fail(SECERR_BAD_DATABASE);
  std::vector<RawRecord> raw;
  if (CollectLocked(lk, &raw) != SEC_SUCCESS) return SEC_FAILURE;

  // Every key first: one that does not decrypt stops the change.
  struct Plain {
    ScopedLowKey key;
    std::string nickname;
    SECKEYTokenAttributes attrs;  // what the record carries for the token
  };
  std::vector<Plain> keys;
  const bool samePassword = oldpw.len == newpw.len && PORT_SameBytes(oldpw.data, newpw.data, oldpw.len);
  size_t unreadable = 0;
  for (const RawRecord& r : raw) {
    DBT v = Dbt(r.value);
    ScopedRecord rec(seckey_DecodeKeyDbRecord(&v, SECKEY_DB_VERSION));
    SECKEYTokenAttributes attrs;
    ScopedLowKey key;
    if (rec) key.reset(seckey_DecryptKeyDbRecordWithAttributes(rec.get(), &oldpw, &attrs));
    if (rec && !key && !samePassword && PORT_GetError() != SECERR_NO_MEMORY) {
      key.reset(seckey_DecryptKeyDbRecordWithAttributes(rec.get(), &newpw, &attrs));
    }
    if (!key && PORT_GetError() == SECERR_NO_MEMORY) return SEC_FAILURE;
    if (!key || PublicValueOf(key.get()) == nullptr) {
      ++unreadable;
      continue;
    }
    keys.push_back(Plain{std::move(key), rec->nickname, std::move(attrs)});
  }
  if (unreadable != 0) {
    ReportKeysUnderOtherPassword(h->filename, unreadable);
    return Fail(SECERR_KEY_UNDER_OTHER_PASSWORD);
  }

  NewFile file(h->filename);
  if (!file.Create()) return ks::seckey::FailNewFile(file);
  const unsigned char version = SECKEY_DB_VERSION;
  DBT versionValue{const_cast<unsigned char*>(&version), 1};
  if (!file.Put(Dbt(kVersionKey), versionValue)) return Fail(SECERR_BAD_DATABASE);
  if (h->global_salt != nullptr && !file.Put(Dbt(kSaltKey), Dbt(h->global_salt))) return Fail(SECERR_BAD_DATABASE);
  for (const Plain& p : keys) {
    SecureBytes salt, payload, value;
    if (!EncryptKey(p.key.get(), &p.attrs, newpw, alg, &salt, &payload) ||
        !EncodeRecordBytes(salt, p.nickname.empty() ? nullptr : p.nickname.c_str(), payload, &value)) {
      return SEC_FAILURE;
    }
    if (!file.Put(Dbt(PublicValueOf(p.key.get())), Dbt(value))) return Fail(SECERR_BAD_DATABASE);
  }
  SecureBytes check;
  if (!MakeCheckRecord(newpw, alg, &check)) return SEC_FAILURE;
  if (!file.Put(Dbt(kCheckKey), Dbt(check))) return Fail(SECERR_BAD_DATABASE);
  return InstallLocked(lk, &file, true);
}

SECStatus ChangePasswordLocked(const HandleLock& lk, const DirLock& dir, const SECItem& oldpw, const SECItem& newpw,
                               SECOidTag alg) {
  KeyDbHandle* h = lk.handle();
  if (!h->updating) {
    bool oldForm = false;
    if (CheckPasswordLocked(lk, oldpw, &oldForm) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return RewriteLocked(lk, dir, oldpw, newpw, alg);
}

SECStatus Pass2Locked(const HandleLock& lk, const DirLock& dir, const SECItem& pwitem) {
  KeyDbHandle* h = lk.handle();
  h->updating = PR_TRUE;
  const SECStatus rv = ChangePasswordLocked(lk, dir, pwitem, pwitem, g_defaultKeyDbAlg.load());
  h->updating = PR_FALSE;
  return rv;
}

// Imports the open version-2 file (updatedb) into keydb (a new file).
SECStatus Pass1Locked(const HandleLock& lk) {
  KeyDbHandle* h = lk.handle();
  if (h->updatedb == nullptr || h->keydb == nullptr) return Fail(SECERR_BAD_DATABASE);
  DB* old = h->updatedb;
  DB* db = h->keydb;
  DBT key = Dbt(kVersionKey);
  DBT value{};
  if (old->get(old, &key, &value, 0) != 0 || value.size != 1 || static_cast<unsigned char*>(value.data)[0] != 2) {
    return Fail(SECERR_BAD_DATABASE);
  }
  DBT saltKey = Dbt(kSaltKey), salt{};
  DBT checkKey = Dbt(kCheckKey), check{};
  if (old->get(old, &saltKey, &salt, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  if (old->get(old, &checkKey, &check, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  ScopedRecord oldCheck(seckey_DecodeKeyDbRecord(&check, 2));
  if (!oldCheck) return SEC_FAILURE;

  if (db->put(db, &saltKey, &salt, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  // The old check value was RC4-encrypted: it keeps its salt and gains the
  // RC4 OID in front.
  const SECOidEntry* rc4 = SECOID_FindOIDByTag(OIDTAG_RC4);
  if (rc4 == nullptr) return Fail(SECERR_LIBRARY_FAILURE);
  SecureBytes payload;
  payload.push_back(static_cast<unsigned char>(rc4->oid.len));
  payload.insert(payload.end(), rc4->oid.data, rc4->oid.data + rc4->oid.len);
  payload.insert(payload.end(), oldCheck->derPK.data, oldCheck->derPK.data + oldCheck->derPK.len);
  SecureBytes checkSalt(oldCheck->salt.data, oldCheck->salt.data + oldCheck->salt.len);
  SecureBytes newCheck;
  if (!EncodeRecordBytes(checkSalt, nullptr, payload, &newCheck)) return SEC_FAILURE;
  DBT newCheckValue = Dbt(newCheck);
  if (db->put(db, &checkKey, &newCheckValue, 0) != 0) return Fail(SECERR_BAD_DATABASE);

  // Key records keep their nickname keys (NUL included) until pass 2.
  DBT k{}, v{};
  ks::db185::RecordWalk walk(old);
  int rc;
  while ((rc = walk.Next(&k, &v)) == 0) {
    const auto* kb = static_cast<const unsigned char*>(k.data);
    if (v.size > 1 && k.size > 0 && kb[k.size - 1] == 0 && !KeyIs(k, kSaltKey) && !KeyIs(k, kCheckKey)) {
      ScopedRecord rec(seckey_DecodeKeyDbRecord(&v, 2));
      if (!rec) return SEC_FAILURE;
      SecureBytes recSalt(rec->salt.data, rec->salt.data + rec->salt.len);
      SecureBytes recPayload(rec->derPK.data, rec->derPK.data + rec->derPK.len);
      SecureBytes out;
      if (!EncodeRecordBytes(recSalt, reinterpret_cast<const char*>(kb), recPayload, &out)) return SEC_FAILURE;
      SecureBytes keyCopy(kb, kb + k.size);
      DBT nk = Dbt(keyCopy);
      DBT nv = Dbt(out);
      if (db->put(db, &nk, &nv, R_NOOVERWRITE) != 0) return Fail(SECERR_BAD_DATABASE);
    }
  }
  if (rc < 0) return Fail(SECERR_BAD_DATABASE);
  if (db->sync(db, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  CloseDb(h->updatedb);
  return SEC_SUCCESS;
}

// Builds a new version-3 file for the handle's name: from the version-2
// file `oldName` when given (required when `replace`, the upgrade in place),
// else empty with a new global salt. The caller holds the directory lock.
SECStatus BuildFileLocked(const HandleLock& lk, const DirLock& dir, const std::string* oldName, bool replace) {
  KeyDbHandle* h = lk.handle();
  assert(dir.held());
  (void)dir;
  NewFile file(h->filename);
  if (!file.Create()) return ks::seckey::FailNewFile(file);
  const unsigned char version = SECKEY_DB_VERSION;
  DBT versionValue{const_cast<unsigned char*>(&version), 1};
  if (!file.Put(Dbt(kVersionKey), versionValue)) return Fail(SECERR_BAD_DATABASE);
  bool upgraded = false;
  if (oldName != nullptr) {
    h->updatedb = OpenHash(*oldName, O_RDONLY);
    if (h->updatedb != nullptr) {
      h->keydb = file.db();
      upgraded = Pass1Locked(lk) == SEC_SUCCESS;
      h->keydb = nullptr;
      CloseDb(h->updatedb);
    }
    if (replace && !upgraded) return Fail(SECERR_BAD_DATABASE);
  }
  if (!upgraded) {
    unsigned char salt[kGlobalSaltLen];
    if (RNG_GenerateGlobalRandomBytes(salt, sizeof salt) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
    DBT saltValue{salt, sizeof salt};
    if (!file.Put(Dbt(kSaltKey), saltValue)) return Fail(SECERR_BAD_DATABASE);
  }
  return InstallLocked(lk, &file, replace);
}

SECStatus OpenLocked(const HandleLock& lk, SECKEYDBNameCallback namecb, void* cbarg) {
  KeyDbHandle* h = lk.handle();
  auto askName = [&](int version, std::string* out) {
    char* name = namecb(cbarg, version);
    if (name == nullptr) return false;
    *out = name;
    PORT_Free(name);
    return true;
  };
  if (!askName(SECKEY_DB_VERSION, &h->filename) || h->filename.empty()) return Fail(SECERR_BAD_DATABASE);

  for (int round = 0; round < 2; ++round) {
    ProbeResult p = ProbeFile(h->filename);
    if (p.state == Probe::kVersioned && p.version == SECKEY_DB_VERSION) {
      // A read-write open needs a file it may write.
      if (!h->readOnly && access(h->filename.c_str(), W_OK) != 0) return Fail(SECERR_BAD_DATABASE);
      return OpenFileLocked(lk);
    }
    if (h->readOnly) return Fail(SECERR_BAD_DATABASE);
    if (p.state == Probe::kUnusable) return Fail(SECERR_BAD_DATABASE);
    std::string oldName;
    const bool haveOld = askName(2, &oldName);
    if (p.state == Probe::kVersioned && !(p.version == 2 && haveOld && SameFile(oldName, h->filename))) {
      return Fail(SECERR_BAD_DATABASE);
    }
    DirLock dir(h->filename);
    if (!dir.held()) return Fail(SECERR_BAD_DATABASE);
    // Look again under the lock: another process may have created or
    // upgraded the file meanwhile.
    const ProbeResult again = ProbeFile(h->filename);
    if (again.state != p.state || again.version != p.version) continue;
    if (p.state == Probe::kMissing) {
      const bool fromOld = haveOld && ProbeFile(oldName).state == Probe::kVersioned;
      if (BuildFileLocked(lk, dir, fromOld ? &oldName : nullptr, false) != SEC_SUCCESS) {
        // Created meanwhile by a process that did not take the lock: look
        // at what it made.
        if (ProbeFile(h->filename).state != Probe::kMissing) continue;
        return SEC_FAILURE;
      }
    } else {
      if (BuildFileLocked(lk, dir, &oldName, true) != SEC_SUCCESS) return SEC_FAILURE;
    }
    return SEC_SUCCESS;  // the new file is the handle's view
  }
  return Fail(SECERR_BAD_DATABASE);
}

char* CopyName(void* arg, int) {
  const char* name = static_cast<const char*>(arg);
  const size_t n = std::strlen(name) + 1;
  char* copy = static_cast<char*>(PORT_Alloc(n));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

void FreeHandle(KeyDbHandle* h) {
  CloseDb(h->keydb);
  CloseDb(h->updatedb);
  SECITEM_ZfreeItem(h->global_salt, PR_TRUE);
  if (h->lock != nullptr) PR_DestroyLock(h->lock);
  delete h;
}

// The caller's password item, taken outside the handle lock (the callback
// may call back into the database).
ScopedItem AskPassword(SECKEYGetPasswordKey f, void* arg, KeyDbHandle* h) {
  if (f == nullptr) return nullptr;
  return ScopedItem(f(arg, h));
}

}  // namespace

// ------------------------------------------------------------ record forms

KeyDbRecord* seckey_DecodeKeyDbRecord(const DBT* value, int version) {
  if (value == nullptr || value->data == nullptr || (version != 2 && version != SECKEY_DB_VERSION)) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  const auto* b = static_cast<const unsigned char*>(value->data);
  const size_t n = value->size;
  const size_t head = version == 2 ? 2 : 3;
  if (n < head || b[0] != version) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  const size_t saltLen = b[1];
  const size_t nickLen = version == 2 ? 0 : b[2];
  if (n < head + saltLen + nickLen) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  ScopedPool pool(true);
  if (pool.get() == nullptr) return nullptr;
  auto* rec = ks::seckey::NewRecord<KeyDbRecord>(pool.get());
  if (rec == nullptr) return nullptr;
  rec->arena = pool.get();
  // The nickname as stored (its NUL counted), terminated in any case.
  rec->nickname = static_cast<char*>(PORT_ArenaZAlloc(pool.get(), nickLen + 1));
  if (rec->nickname == nullptr) return nullptr;
  if (nickLen) std::memcpy(rec->nickname, b + head + saltLen, nickLen);
  SECItem salt{0, const_cast<unsigned char*>(b + head), static_cast<unsigned>(saltLen)};
  SECItem payload{0, const_cast<unsigned char*>(b + head + saltLen + nickLen),
                  static_cast<unsigned>(n - head - saltLen - nickLen)};
  if (SECITEM_CopyItem(pool.get(), &rec->salt, &salt) != SEC_SUCCESS ||
      SECITEM_CopyItem(pool.get(), &rec->derPK, &payload) != SEC_SUCCESS) {
    return nullptr;
  }
  pool.release();
  return rec;
}

SECStatus seckey_EncodeKeyDbRecord(const KeyDbRecord* record, DBT* out) {
  if (record == nullptr || out == nullptr) return Fail(SECERR_INVALID_ARGS);
  SecureBytes salt(record->salt.data, record->salt.data + record->salt.len);
  SecureBytes payload(record->derPK.data, record->derPK.data + record->derPK.len);
  SecureBytes bytes;
  if (!EncodeRecordBytes(salt, record->nickname, payload, &bytes)) return SEC_FAILURE;
  void* data = PORT_Alloc(bytes.size());
  if (data == nullptr) return SEC_FAILURE;
  std::memcpy(data, bytes.data(), bytes.size());
  out->data = data;
  out->size = bytes.size();
  return SEC_SUCCESS;
}

void seckey_DestroyKeyDbRecord(KeyDbRecord* record) {
  if (record != nullptr && record->arena != nullptr) PORT_FreeArena(record->arena, PR_TRUE);
}

namespace {

using TokenFlags = std::optional<std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>>;

// One entry of the flags attribute: SEQUENCE { type INTEGER, value BOOLEAN }.
struct FlagEntry {
  SECItem type;
  SECItem value;
};
const SEC_ASN1Template kFlagEntryTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(FlagEntry)},
    {ASN1T_INTEGER, offsetof(FlagEntry, type), nullptr, 0},
    {ASN1T_BOOLEAN, offsetof(FlagEntry, value), nullptr, 0},
    {0, 0, nullptr, 0}};
// Over a null-terminated FlagEntry* array.
const SEC_ASN1Template kFlagsTemplate[] = {{ASN1T_SEQUENCE_OF, 0, kFlagEntryTemplate, 0}};

bool IsFlagsOid(const SECItem& oid) {
  return oid.len == sizeof SECKEY_TOKEN_FLAGS_OID &&
         std::memcmp(oid.data, SECKEY_TOKEN_FLAGS_OID, sizeof SECKEY_TOKEN_FLAGS_OID) == 0;
}
bool IsSubjectOid(const SECItem& oid) {
  return oid.len == sizeof SECKEY_TOKEN_SUBJECT_OID &&
         std::memcmp(oid.data, SECKEY_TOKEN_SUBJECT_OID, sizeof SECKEY_TOKEN_SUBJECT_OID) == 0;
}

// The value of a flags attribute in the pool, or null.
SECItem* EncodeFlags(PLArenaPool* pool, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>& flags) {
  static unsigned char kTrue = 0xff, kFalse = 0x00;
  std::vector<FlagEntry> entries(flags.size());
  std::vector<FlagEntry*> list;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (SEC_ASN1EncodeUnsignedInteger(pool, &entries[i].type, flags[i].first) == nullptr) return nullptr;
    entries[i].value = SECItem{0, flags[i].second ? &kTrue : &kFalse, 1};
    list.push_back(&entries[i]);
  }
  list.push_back(nullptr);
  FlagEntry** head = list.data();
  return SEC_ASN1EncodeItem(pool, nullptr, &head, kFlagsTemplate);
}

// The flags of an attribute value; false on a value that does not decode
// as this database writes it (SECERR_BAD_DER).
bool DecodeFlags(PLArenaPool* pool, const SECItem* value, std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>* out) {
  FlagEntry** entries = nullptr;
  if (SEC_ASN1DecodeItem(pool, &entries, kFlagsTemplate, value) != SEC_SUCCESS) return Fail(SECERR_BAD_DER), false;
  for (FlagEntry** e = entries; e != nullptr && *e != nullptr; ++e) {
    const SECItem& t = (*e)->type;
    // A type is a non-negative CK_ULONG.
    size_t skip = 0;
    while (skip < t.len && t.data[skip] == 0) ++skip;
    if (t.len == 0 || (t.data[0] & 0x80) != 0 || t.len - skip > sizeof(CK_ATTRIBUTE_TYPE) || (*e)->value.len != 1) {
      return Fail(SECERR_BAD_DER), false;
    }
    CK_ATTRIBUTE_TYPE type = 0;
    for (size_t i = skip; i < t.len; ++i) type = (type << 8) | t.data[i];
    out->emplace_back(type, (*e)->value.data[0] != 0);
  }
  return true;
}

// Decodes a PrivateKeyInfo into a key in its own pool; the identifier, the
// flags and the subject the attributes carry into *id, *flags and *subject
// where wanted (null: passed over, as every other attribute is).
SECKEYLowPrivateKey* DecodeKeyInfo(const SECItem* der, std::vector<unsigned char>* id, TokenFlags* flags,
                                   std::vector<unsigned char>* subject = nullptr) {
  if (id != nullptr) id->clear();
  if (flags != nullptr) flags->reset();
  if (subject != nullptr) subject->clear();
  if (der == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool temp(true);
  ScopedPool pool(true);
  if (temp.get() == nullptr || pool.get() == nullptr) return nullptr;
  SECKEYPrivateKeyInfo info{};
  if (ks::seckey::DecodeInto(temp.get(), &info, SECKEY_PrivateKeyInfoTemplate, der) != SEC_SUCCESS) return nullptr;
  auto* key = ks::seckey::NewRecord<SECKEYLowPrivateKey>(pool.get());
  if (key == nullptr) return nullptr;
  SECKEYLowPrivateKey decoded{};
  switch (SECOID_GetAlgorithmTag(&info.algorithm)) {
    case OIDTAG_PKCS1_RSA_ENCRYPTION:
    case OIDTAG_X500_RSA_ENCRYPTION:
      decoded.keyType = rsaKey;
      if (SEC_ASN1DecodeItem(pool.get(), &decoded, SECKEY_RSAPrivateKeyTemplate, &info.privateKey) != SEC_SUCCESS) {
        return nullptr;
      }
      break;
    case OIDTAG_ANSIX9_DSA_SIGNATURE:
      decoded.keyType = dsaKey;
      if (SEC_ASN1DecodeItem(pool.get(), &decoded, SECKEY_DSAPrivateKeyTemplate, &info.privateKey) != SEC_SUCCESS ||
          ks::seckey::DecodeInto(pool.get(), &decoded.u.dsa.params, SECKEY_PQGParamsTemplate,
                                 &info.algorithm.parameters) != SEC_SUCCESS) {
        return nullptr;
      }
      decoded.u.dsa.params.arena = pool.get();
      break;
    default:
      PORT_SetError(SECERR_BAD_DER);
      return nullptr;
  }
  // The first localKeyID and the first subject with a non-empty OCTET
  // STRING and the first flags attribute; other attributes are not this
  // database's and are passed over.
  std::vector<unsigned char> gotId, gotSubject;
  TokenFlags gotFlags;
  auto octets = [&](const SECItem* value, std::vector<unsigned char>* out) {
    SECItem o{};
    if (SEC_ASN1DecodeItem(temp.get(), &o, SEC_OctetStringTemplate, value) != SEC_SUCCESS) {
      PORT_SetError(SECERR_BAD_DER);
      return false;
    }
    if (o.len != 0) out->assign(o.data, o.data + o.len);
    return true;
  };
  for (SECKEYAttribute** a = info.attributes; a != nullptr && *a != nullptr; ++a) {
    const SECItem* value = (*a)->attrValue != nullptr ? (*a)->attrValue[0] : nullptr;
    if (value == nullptr) continue;
    if (id != nullptr && gotId.empty() && SECOID_FindOIDTag(&(*a)->attrType) == OIDTAG_PKCS9_LOCAL_KEY_ID) {
      if (!octets(value, &gotId)) return nullptr;
    } else if (flags != nullptr && !gotFlags.has_value() && IsFlagsOid((*a)->attrType)) {
      gotFlags.emplace();
      if (!DecodeFlags(temp.get(), value, &*gotFlags)) return nullptr;
    } else if (subject != nullptr && gotSubject.empty() && IsSubjectOid((*a)->attrType)) {
      if (!octets(value, &gotSubject)) return nullptr;
    }
  }
  *key = decoded;
  key->arena = pool.release();
  if (id != nullptr) *id = std::move(gotId);
  if (flags != nullptr) *flags = std::move(gotFlags);
  if (subject != nullptr) *subject = std::move(gotSubject);
  return key;
}

// Decrypts a record's payload and decodes the key, as DecodeKeyInfo.
SECKEYLowPrivateKey* DecryptRecord(const KeyDbRecord* record, const SECItem* pwitem, std::vector<unsigned char>* id,
                                   TokenFlags* flags, std::vector<unsigned char>* subject = nullptr) {
  if (record == nullptr || pwitem == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(true);
  if (pool.get() == nullptr) return nullptr;
  SECKEYEncryptedPrivateKeyInfo epki{};
  if (ks::seckey::DecodeInto(pool.get(), &epki, SECKEY_EncryptedPrivateKeyInfoTemplate, &record->derPK) !=
      SEC_SUCCESS) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  const SECOidTag tag = SECOID_GetAlgorithmTag(&epki.algorithm);
  SecureBytes plain;
  if (tag == OIDTAG_RC4) {
    if (!Rc4Crypt(record->salt, *pwitem, epki.encryptedData.data, epki.encryptedData.len, &plain)) return nullptr;
  } else if (SEC_PKCS5IsAlgorithmPBEAlg(&epki.algorithm)) {
    // This database writes iteration count 1; a file asking for a huge count
    // would hold the caller (and the handle) for as long as it likes.
    SEC_PKCS5PBEParameter* param = SEC_PKCS5GetPBEParameter(&epki.algorithm);
    const bool sane = param != nullptr && param->iter >= 1 && param->iter <= kMaxPbeIterations;
    SEC_PKCS5DestroyPBEParameter(param);
    if (!sane) {
      PORT_SetError(SECERR_BAD_DATABASE);
      return nullptr;
    }
    PORT_SetError(SECERR_BAD_DATABASE);
    ScopedItem out(SEC_PKCS5CipherData(&epki.algorithm, pwitem, &epki.encryptedData, PR_FALSE, nullptr));
    if (!out) {
      const int err = PORT_GetError();
      if (err != SECERR_BAD_PASSWORD && err != SECERR_NO_MEMORY) PORT_SetError(SECERR_BAD_DATABASE);
      return nullptr;
    }
    plain.assign(out->data, out->data + out->len);
  } else {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  SECItem der{0, plain.data(), static_cast<unsigned>(plain.size())};
  SECKEYLowPrivateKey* key = DecodeKeyInfo(&der, id, flags, subject);
  if (key == nullptr && PORT_GetError() != SECERR_NO_MEMORY) PORT_SetError(SECERR_BAD_PASSWORD);
  return key;
}

// The identifier as the WithID forms hand it out: a heap item, or null when
// there is none. False when it cannot be had (SECERR_NO_MEMORY).
bool IdItem(const std::vector<unsigned char>& id, SECItem** out) {
  *out = nullptr;
  if (id.empty()) return true;
  SECItem from{0, const_cast<unsigned char*>(id.data()), static_cast<unsigned>(id.size())};
  *out = SECITEM_DupItem(&from);
  return *out != nullptr;
}

// The identifier of the WithID forms as attributes.
SECKEYTokenAttributes IdAttributes(const SECItem* keyID) {
  SECKEYTokenAttributes attrs;
  if (keyID != nullptr && keyID->len != 0) attrs.id.assign(keyID->data, keyID->data + keyID->len);
  return attrs;
}

}  // namespace

SECKEYLowPrivateKey* seckey_DecryptKeyDbRecord(const KeyDbRecord* record, const SECItem* pwitem) {
  return DecryptRecord(record, pwitem, nullptr, nullptr);
}

SECKEYLowPrivateKey* seckey_DecryptKeyDbRecordWithID(const KeyDbRecord* record, const SECItem* pwitem,
                                                     SECItem** keyID) {
  if (keyID != nullptr) *keyID = nullptr;
  std::vector<unsigned char> id;
  ScopedLowKey key(DecryptRecord(record, pwitem, keyID != nullptr ? &id : nullptr, nullptr));
  if (key && keyID != nullptr && !IdItem(id, keyID)) return nullptr;
  return key.release();
}

SECKEYLowPrivateKey* seckey_DecryptKeyDbRecordWithAttributes(const KeyDbRecord* record, const SECItem* pwitem,
                                                             SECKEYTokenAttributes* attrs) {
  return DecryptRecord(record, pwitem, attrs != nullptr ? &attrs->id : nullptr,
                       attrs != nullptr ? &attrs->flags : nullptr, attrs != nullptr ? &attrs->subject : nullptr);
}

SECItem* seckey_EncodePrivateKeyInfo(const SECKEYLowPrivateKey* key) {
  return seckey_EncodePrivateKeyInfoWithAttributes(key, nullptr);
}

SECItem* seckey_EncodePrivateKeyInfoWithID(const SECKEYLowPrivateKey* key, const SECItem* keyID) {
  const SECKEYTokenAttributes attrs = IdAttributes(keyID);
  return seckey_EncodePrivateKeyInfoWithAttributes(key, &attrs);
}

SECItem* seckey_EncodePrivateKeyInfoWithAttributes(const SECKEYLowPrivateKey* key,
                                                   const SECKEYTokenAttributes* attrs) {
  if (key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedPool pool(true);
  if (pool.get() == nullptr) return nullptr;
  SECKEYPrivateKeyInfo info{};
  info.arena = pool.get();
  if (SEC_ASN1EncodeInteger(pool.get(), &info.version, 0) == nullptr) return nullptr;
  // The attributes: localKeyID, SET { OCTET STRING }, the flags, SET {
  // SEQUENCE OF ... }, and the subject, SET { OCTET STRING }, each when
  // there is something to say.
  SECKEYAttribute idAttr{}, flagsAttr{}, subjectAttr{};
  SECItem* idValues[2] = {nullptr, nullptr};
  SECItem* flagsValues[2] = {nullptr, nullptr};
  SECItem* subjectValues[2] = {nullptr, nullptr};
  SECKEYAttribute* attrList[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t count = 0;
  if (attrs != nullptr && !attrs->id.empty()) {
    const SECOidEntry* oid = SECOID_FindOIDByTag(OIDTAG_PKCS9_LOCAL_KEY_ID);
    if (oid == nullptr) {
      PORT_SetError(SECERR_LIBRARY_FAILURE);
      return nullptr;
    }
    SECItem id{0, const_cast<unsigned char*>(attrs->id.data()), static_cast<unsigned>(attrs->id.size())};
    idAttr.attrType = oid->oid;
    idValues[0] = SEC_ASN1EncodeItem(pool.get(), nullptr, &id, SEC_OctetStringTemplate);
    if (idValues[0] == nullptr) return nullptr;
    idAttr.attrValue = idValues;
    attrList[count++] = &idAttr;
  }
  if (attrs != nullptr && attrs->flags.has_value()) {
    flagsAttr.attrType = SECItem{0, const_cast<unsigned char*>(SECKEY_TOKEN_FLAGS_OID), sizeof SECKEY_TOKEN_FLAGS_OID};
    flagsValues[0] = EncodeFlags(pool.get(), *attrs->flags);
    if (flagsValues[0] == nullptr) return nullptr;
    flagsAttr.attrValue = flagsValues;
    attrList[count++] = &flagsAttr;
  }
  if (attrs != nullptr && !attrs->subject.empty()) {
    subjectAttr.attrType =
        SECItem{0, const_cast<unsigned char*>(SECKEY_TOKEN_SUBJECT_OID), sizeof SECKEY_TOKEN_SUBJECT_OID};
    SECItem subject{0, const_cast<unsigned char*>(attrs->subject.data()),
                    static_cast<unsigned>(attrs->subject.size())};
    subjectValues[0] = SEC_ASN1EncodeItem(pool.get(), nullptr, &subject, SEC_OctetStringTemplate);
    if (subjectValues[0] == nullptr) return nullptr;
    subjectAttr.attrValue = subjectValues;
    attrList[count++] = &subjectAttr;
  }
  if (count != 0) info.attributes = attrList;
  SECKEYLowPrivateKey local = *key;
  static unsigned char zero = 0;
  switch (key->keyType) {
    case rsaKey:
      if (local.u.rsa.version.len == 0) local.u.rsa.version = SECItem{0, &zero, 1};
      if (SECOID_SetAlgorithmID(pool.get(), &info.algorithm, OIDTAG_PKCS1_RSA_ENCRYPTION, nullptr) != SEC_SUCCESS ||
          SEC_ASN1EncodeItem(pool.get(), &info.privateKey, &local, SECKEY_RSAPrivateKeyTemplate) == nullptr) {
        return nullptr;
      }
      break;
    case dsaKey: {
      SECItem params{};
      if (SEC_ASN1EncodeItem(pool.get(), &params, &key->u.dsa.params, SECKEY_PQGParamsTemplate) == nullptr ||
          SECOID_SetAlgorithmID(pool.get(), &info.algorithm, OIDTAG_ANSIX9_DSA_SIGNATURE, &params) != SEC_SUCCESS ||
          SEC_ASN1EncodeItem(pool.get(), &info.privateKey, &local, SECKEY_DSAPrivateKeyTemplate) == nullptr) {
        return nullptr;
      }
      break;
    }
    default:
      PORT_SetError(SECERR_INVALID_KEY);
      return nullptr;
  }
  return SEC_ASN1EncodeItem(nullptr, nullptr, &info, SECKEY_PrivateKeyInfoTemplate);
}

SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfo(const SECItem* der) { return DecodeKeyInfo(der, nullptr, nullptr); }

SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfoWithID(const SECItem* der, SECItem** keyID) {
  if (keyID != nullptr) *keyID = nullptr;
  std::vector<unsigned char> id;
  ScopedLowKey key(DecodeKeyInfo(der, keyID != nullptr ? &id : nullptr, nullptr));
  if (key && keyID != nullptr && !IdItem(id, keyID)) return nullptr;
  return key.release();
}

SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfoWithAttributes(const SECItem* der, SECKEYTokenAttributes* attrs) {
  return DecodeKeyInfo(der, attrs != nullptr ? &attrs->id : nullptr, attrs != nullptr ? &attrs->flags : nullptr,
                       attrs != nullptr ? &attrs->subject : nullptr);
}

// ------------------------------------------------------------ the interface

KeyDbHandle* SECKEY_OpenKeyDB(PRBool readOnly, SECKEYDBNameCallback namecb, void* cbarg) {
  if (namecb == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  auto* h = new (std::nothrow) KeyDbHandle{};
  if (h == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  h->version = SECKEY_DB_VERSION;
  h->readOnly = readOnly != PR_FALSE;
  h->lock = PR_NewLock();
  if (h->lock == nullptr) {
    delete h;
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  SECStatus rv;
  {
    HandleLock lk(h);
    rv = OpenLocked(lk, namecb, cbarg);
  }
  if (rv != SEC_SUCCESS) {
    FreeHandle(h);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  return h;
}

KeyDbHandle* SECKEY_OpenKeyDBFilename(const char* dbname, PRBool readOnly) {
  if (dbname == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  return SECKEY_OpenKeyDB(readOnly, CopyName, const_cast<char*>(dbname));
}

void SECKEY_CloseKeyDB(KeyDbHandle* handle) {
  if (handle == nullptr) return;
  KeyDbHandle* expected = handle;
  g_defaultKeyDb.compare_exchange_strong(expected, nullptr);
  FreeHandle(handle);
}

void SECKEY_SetDefaultKeyDB(KeyDbHandle* handle) { g_defaultKeyDb.store(handle); }
KeyDbHandle* SECKEY_GetDefaultKeyDB() { return g_defaultKeyDb.load(); }
void SECKEY_SetDefaultKeyDBAlg(SECOidTag alg) { g_defaultKeyDbAlg.store(alg); }
SECOidTag SECKEY_GetDefaultKeyDBAlg() { return g_defaultKeyDbAlg.load(); }

SECItem* SECKEY_HashPassword(const char* pw, const SECItem* salt) {
  auto* item = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (item == nullptr) return nullptr;
  item->data = static_cast<unsigned char*>(PORT_ZAlloc(SHA1_LENGTH));
  if (item->data == nullptr) {
    PORT_Free(item);
    return nullptr;
  }
  item->len = SHA1_LENGTH;
  if (pw == nullptr) return item;
  SHA1Context* cx = SHA1_NewContext();
  if (cx == nullptr) {
    SECITEM_ZfreeItem(item, PR_TRUE);
    return nullptr;
  }
  SHA1_Begin(cx);
  if (salt != nullptr && salt->len) SHA1_Update(cx, salt->data, salt->len);
  SHA1_Update(cx, reinterpret_cast<const unsigned char*>(pw), static_cast<unsigned>(std::strlen(pw)));
  unsigned len = 0;
  SHA1_End(cx, item->data, &len, SHA1_LENGTH);
  SHA1_DestroyContext(cx, PR_TRUE);
  return item;
}

SECStatus SECKEY_HasKeyDBPassword(KeyDbHandle* handle) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  HandleLock lk(handle);
  if (RefreshLocked(lk) != SEC_SUCCESS) return SEC_FAILURE;
  DBT key = Dbt(kCheckKey);
  DBT value{};
  return handle->keydb->get(handle->keydb, &key, &value, 0) == 0 ? SEC_SUCCESS : Fail(SECERR_BAD_DATABASE);
}

namespace {

// The state of the view's file: the password-check record, else a walk of
// every record (a new database holds "Version" and "global-salt" alone).
SECKEYDBPasswordState PasswordStateLocked(const HandleLock& lk) {
  KeyDbHandle* h = lk.handle();
  DBT key = Dbt(kCheckKey);
  DBT value{};
  const int rc = h->keydb->get(h->keydb, &key, &value, 0);
  if (rc == 0) return SECKEY_DB_PASSWORD_SET;
  if (rc < 0) return SECKEY_DB_PASSWORD_UNKNOWN;
  ks::db185::RecordWalk walk(h->keydb);
  int walked;
  while ((walked = walk.Next(&key, &value)) == 0) {
    if (!KeyIs(key, kVersionKey) && !KeyIs(key, kSaltKey)) return SECKEY_DB_PASSWORD_UNKNOWN;
  }
  return walked == 1 ? SECKEY_DB_PASSWORD_NONE : SECKEY_DB_PASSWORD_UNKNOWN;
}

}  // namespace

SECKEYDBPasswordState SECKEY_GetKeyDBPasswordState(KeyDbHandle* handle) {
  if (handle == nullptr) return SECKEY_DB_PASSWORD_UNKNOWN;
  HandleLock lk(handle);
  if (RefreshLocked(lk) != SEC_SUCCESS) return SECKEY_DB_PASSWORD_UNKNOWN;
  return PasswordStateLocked(lk);
}

SECStatus SECKEY_InitKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem, SECKEYDBPasswordState* found) {
  if (found != nullptr) *found = SECKEY_DB_PASSWORD_UNKNOWN;
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (pwitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  SecureBytes check;
  if (!MakeCheckRecord(*pwitem, g_defaultKeyDbAlg.load(), &check)) return SEC_FAILURE;
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  const SECKEYDBPasswordState state = PasswordStateLocked(lk);
  if (found != nullptr) *found = state;
  if (state != SECKEY_DB_PASSWORD_NONE) return Fail(SECERR_BAD_DATABASE);
  return ChangeLocked(lk, dir, [&](DB* db) {
    DBT key = Dbt(kCheckKey);
    DBT value = Dbt(check);
    return db->put(db, &key, &value, R_NOOVERWRITE) == 0;
  });
}

unsigned long long SECKEY_KeyDBGeneration(KeyDbHandle* handle) {
  if (handle == nullptr) return 0;
  // The view's file as it was (and looked at within a second): the view is
  // the file, and the counter stands.
  if (!handle->watch.Due()) return handle->generation.load(std::memory_order_acquire);
  HandleLock lk(handle);
  (void)RefreshLocked(lk);
  return handle->generation.load(std::memory_order_relaxed);
}

SECStatus SECKEY_SetKeyDBPasswordAlg(KeyDbHandle* handle, const SECItem* pwitem, SECOidTag algorithm) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (pwitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  SecureBytes check;
  if (!MakeCheckRecord(*pwitem, algorithm, &check)) return SEC_FAILURE;
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  return ChangeLocked(lk, dir, [&](DB* db) {
    DBT key = Dbt(kCheckKey);
    DBT value = Dbt(check);
    return db->put(db, &key, &value, 0) == 0;
  });
}

SECStatus SECKEY_SetKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem) {
  return SECKEY_SetKeyDBPasswordAlg(handle, pwitem, g_defaultKeyDbAlg.load());
}

SECStatus SECKEY_CheckKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (pwitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  HandleLock lk(handle);
  if (RefreshLocked(lk) != SEC_SUCCESS) return SEC_FAILURE;
  bool oldForm = false;
  if (CheckPasswordLocked(lk, *pwitem, &oldForm) != SEC_SUCCESS) return SEC_FAILURE;
  if (oldForm && !handle->readOnly) {
    // The check passed; a failed re-encryption leaves the file as it was
    // (still readable in its old form), so it does not fail the check.
    const int saved = PORT_GetError();
    DirLock dir(handle->filename);
    if (dir.held() && RefreshLocked(lk, true) == SEC_SUCCESS) (void)Pass2Locked(lk, dir, *pwitem);
    PORT_SetError(saved);
  }
  return SEC_SUCCESS;
}

SECStatus SECKEY_ChangeKeyDBPasswordAlg(KeyDbHandle* handle, const SECItem* oldpwitem, const SECItem* newpwitem,
                                        SECOidTag algorithm) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (oldpwitem == nullptr || newpwitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  return ChangePasswordLocked(lk, dir, *oldpwitem, *newpwitem, algorithm);
}

SECStatus SECKEY_ChangeKeyDBPassword(KeyDbHandle* handle, const SECItem* oldpwitem, const SECItem* newpwitem) {
  return SECKEY_ChangeKeyDBPasswordAlg(handle, oldpwitem, newpwitem, g_defaultKeyDbAlg.load());
}

SECStatus SECKEY_StoreKeyByPublicKey(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                     char* nickname, SECKEYGetPasswordKey f, void* arg) {
  return SECKEY_StoreKeyByPublicKeyWithID(handle, privkey, pubKeyData, nickname, nullptr, f, arg);
}

SECStatus SECKEY_StoreKeyByPublicKeyWithID(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                           const char* nickname, const SECItem* keyID, SECKEYGetPasswordKey f,
                                           void* arg) {
  const SECKEYTokenAttributes attrs = IdAttributes(keyID);
  return SECKEY_StoreKeyWithAttributes(handle, privkey, pubKeyData, nickname, &attrs, f, arg);
}

SECStatus SECKEY_StoreKeyWithAttributes(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                        const char* nickname, const SECKEYTokenAttributes* attrs,
                                        SECKEYGetPasswordKey f, void* arg) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (privkey == nullptr || pubKeyData == nullptr || pubKeyData->len == 0) return Fail(SECERR_INVALID_ARGS);
  if (privkey->keyType != rsaKey && privkey->keyType != dsaKey) return Fail(SECERR_INVALID_KEY);
  ScopedItem pw = AskPassword(f, arg, handle);
  if (!pw) return Fail(SECERR_BAD_PASSWORD);
  SecureBytes salt, payload, value;
  if (!EncryptKey(privkey, attrs, *pw, g_defaultKeyDbAlg.load(), &salt, &payload) ||
      !EncodeRecordBytes(salt, nickname, payload, &value)) {
    return SEC_FAILURE;
  }
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  // The view was refreshed under the directory lock: a record found in it is
  // in the file, and the caller learns that the key is there already.
  DBT existing = Dbt(pubKeyData);
  DBT found{};
  if (handle->keydb->get(handle->keydb, &existing, &found, 0) == 0) return Fail(SECERR_ALREADY_IN_DATABASE);
  if (PasswordIsTheFilesLocked(lk, dir, *pw) != SEC_SUCCESS) return SEC_FAILURE;
  return ChangeLocked(lk, dir, [&](DB* db) {
    DBT key = Dbt(pubKeyData);
    DBT data = Dbt(value);
    return db->put(db, &key, &data, R_NOOVERWRITE) == 0;
  });
}

SECKEYLowPrivateKey* SECKEY_DecryptKey(SECItem* key, SECItem* pwitem, KeyDbHandle* handle) {
  if (handle == nullptr || key == nullptr || pwitem == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  ScopedRecord rec;
  {
    HandleLock lk(handle);
    if (RefreshLocked(lk) != SEC_SUCCESS) return nullptr;
    DBT k = Dbt(key);
    DBT v{};
    if (handle->keydb->get(handle->keydb, &k, &v, 0) != 0) {
      PORT_SetError(SECERR_BAD_DATABASE);
      return nullptr;
    }
    rec.reset(seckey_DecodeKeyDbRecord(&v, SECKEY_DB_VERSION));
  }
  if (!rec) return nullptr;
  return seckey_DecryptKeyDbRecord(rec.get(), pwitem);
}

SECKEYLowPrivateKey* SECKEY_FindKeyByPublicKey(KeyDbHandle* handle, SECItem* modulus, SECKEYGetPasswordKey f,
                                               void* arg) {
  if (handle == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  ScopedItem pw = AskPassword(f, arg, handle);
  if (!pw) {
    PORT_SetError(SECERR_BAD_PASSWORD);
    return nullptr;
  }
  return SECKEY_DecryptKey(modulus, pw.get(), handle);
}

SECStatus SECKEY_DeleteKey(KeyDbHandle* handle, SECItem* pubkey) {
  if (handle == nullptr || pubkey == nullptr) return Fail(SECERR_BAD_DATABASE);
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  return ChangeLocked(lk, dir, [&](DB* db) {
    DBT key = Dbt(pubkey);
    return db->del(db, &key, 0) == 0;
  });
}

namespace {

// Replaces the record filed under pubKeyData by what `remake` makes of it
// (false: failure, error set), under the directory lock. The record must
// exist. A remake that encrypts under a password item (`pwitem`, else null)
// is made only when that password is the file's.
template <class Remake>
SECStatus RewriteRecord(KeyDbHandle* handle, const SECItem* pubKeyData, const SECItem* pwitem, Remake remake) {
  if (handle == nullptr || pubKeyData == nullptr || pubKeyData->len == 0) return Fail(SECERR_BAD_DATABASE);
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  if (pwitem != nullptr && PasswordIsTheFilesLocked(lk, dir, *pwitem) != SEC_SUCCESS) return SEC_FAILURE;
  DBT key = Dbt(pubKeyData);
  DBT old{};
  if (handle->keydb->get(handle->keydb, &key, &old, 0) != 0) return Fail(SECERR_BAD_DATABASE);
  ScopedRecord rec(seckey_DecodeKeyDbRecord(&old, SECKEY_DB_VERSION));
  if (!rec) return SEC_FAILURE;
  SecureBytes value;
  if (!remake(*rec, &value)) return SEC_FAILURE;
  return ChangeLocked(lk, dir, [&](DB* db) {
    DBT data = Dbt(value);
    return db->put(db, &key, &data, 0) == 0;
  });
}

}  // namespace

SECStatus SECKEY_SetKeyNickname(KeyDbHandle* handle, SECItem* pubKeyData, const char* nickname) {
  return RewriteRecord(handle, pubKeyData, nullptr, [&](const KeyDbRecord& rec, SecureBytes* out) {
    SecureBytes salt(rec.salt.data, rec.salt.data + rec.salt.len);
    SecureBytes payload(rec.derPK.data, rec.derPK.data + rec.derPK.len);
    return EncodeRecordBytes(salt, nickname != nullptr && *nickname != '\0' ? nickname : nullptr, payload, out);
  });
}

namespace {

// Re-encrypts the key filed under pubKeyData with what `change` makes of
// the attributes its record carries, keeping its nickname.
template <class Change>
SECStatus ReencryptRecord(KeyDbHandle* handle, SECItem* pubKeyData, SECKEYGetPasswordKey f, void* arg,
                          Change change) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  ScopedItem pw = AskPassword(f, arg, handle);
  if (!pw) return Fail(SECERR_BAD_PASSWORD);
  return RewriteRecord(handle, pubKeyData, pw.get(), [&](const KeyDbRecord& rec, SecureBytes* out) {
    SECKEYTokenAttributes attrs;
    ScopedLowKey key(seckey_DecryptKeyDbRecordWithAttributes(&rec, pw.get(), &attrs));
    if (!key) return false;
    change(&attrs);
    SecureBytes salt, payload;
    return EncryptKey(key.get(), &attrs, *pw, g_defaultKeyDbAlg.load(), &salt, &payload) &&
           EncodeRecordBytes(salt, rec.nickname[0] != '\0' ? rec.nickname : nullptr, payload, out);
  });
}

}  // namespace

SECStatus SECKEY_SetKeyID(KeyDbHandle* handle, SECItem* pubKeyData, const SECItem* keyID, SECKEYGetPasswordKey f,
                          void* arg) {
  return ReencryptRecord(handle, pubKeyData, f, arg,
                         [&](SECKEYTokenAttributes* attrs) { attrs->id = IdAttributes(keyID).id; });
}

SECStatus SECKEY_SetKeyFlags(KeyDbHandle* handle, SECItem* pubKeyData,
                             const std::optional<std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>>& flags,
                             SECKEYGetPasswordKey f, void* arg) {
  return ReencryptRecord(handle, pubKeyData, f, arg, [&](SECKEYTokenAttributes* attrs) { attrs->flags = flags; });
}

SECStatus SECKEY_SetKeySubject(KeyDbHandle* handle, SECItem* pubKeyData, const std::vector<unsigned char>& subject,
                               SECKEYGetPasswordKey f, void* arg) {
  return ReencryptRecord(handle, pubKeyData, f, arg,
                         [&](SECKEYTokenAttributes* attrs) { attrs->subject = subject; });
}

SECStatus SECKEY_TraverseKeys(KeyDbHandle* handle, SECKEYTraverseKeysFunc f, void* udata) {
  if (handle == nullptr || f == nullptr) return Fail(SECERR_BAD_DATABASE);
  std::vector<RawRecord> records;
  {
    HandleLock lk(handle);
    if (RefreshLocked(lk) != SEC_SUCCESS || CollectLocked(lk, &records) != SEC_SUCCESS) return SEC_FAILURE;
  }
  for (RawRecord& r : records) {
    DBT key = Dbt(r.key);
    DBT value = Dbt(r.value);
    const SECStatus rv = f(&key, &value, udata);
    if (rv != SEC_SUCCESS) return rv;
  }
  return SEC_SUCCESS;
}

SECItem* SECKEY_ReadKeyRecord(KeyDbHandle* handle, const SECItem* pubKeyData, unsigned long long* generation) {
  if (handle == nullptr || pubKeyData == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  HandleLock lk(handle);
  if (RefreshLocked(lk) != SEC_SUCCESS) return nullptr;
  if (generation != nullptr) *generation = handle->generation.load(std::memory_order_relaxed);
  DBT key = Dbt(pubKeyData);
  DBT value{};
  if (handle->keydb->get(handle->keydb, &key, &value, 0) != 0) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  SECItem found{0, static_cast<unsigned char*>(value.data), static_cast<unsigned>(value.size)};
  return SECITEM_DupItem(&found);
}

SECStatus SECKEY_UpdateKeyDBPass1(KeyDbHandle* handle) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  return ChangeLocked(lk, dir, [&](DB* db) {
    handle->keydb = db;  // the destination of the import, for its duration
    const bool ok = Pass1Locked(lk) == SEC_SUCCESS;
    handle->keydb = nullptr;
    return ok;
  });
}

SECStatus SECKEY_UpdateKeyDBPass2(KeyDbHandle* handle, const SECItem* pwitem) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  if (pwitem == nullptr) return Fail(SECERR_INVALID_ARGS);
  HandleLock lk(handle);
  if (handle->readOnly) return Fail(SECERR_READ_ONLY);
  DirLock dir(handle->filename);
  if (!dir.held() || RefreshLocked(lk, true) != SEC_SUCCESS) return Fail(SECERR_BAD_DATABASE);
  return Pass2Locked(lk, dir, *pwitem);
}
