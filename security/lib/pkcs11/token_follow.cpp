// Following the key and certificate databases (token_follow.h): what the
// slot keeps of the files, the walks that find what changed, and what the
// slot's objects take from it.
#include "security/lib/pkcs11/token_follow.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "security/lib/hash/digests.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/item.h"

namespace ks::pkcs11 {
namespace {

using Bytes = std::vector<unsigned char>;

// Bytes a walk hands out, looked up without a copy.
struct ByteSpan {
  const unsigned char* data;
  size_t size;
};

// Byte strings ordered by length, then bytes (std::less of vectors trips
// GCC 12's bounds warning at -O3); spans are looked up as they are.
struct BytesLess {
  using is_transparent = void;
  static bool Less(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
    if (an != bn) return an < bn;
    return an != 0 && std::memcmp(a, b, an) < 0;
  }
  bool operator()(const Bytes& a, const Bytes& b) const { return Less(a.data(), a.size(), b.data(), b.size()); }
  bool operator()(const Bytes& a, const ByteSpan& b) const { return Less(a.data(), a.size(), b.data, b.size); }
  bool operator()(const ByteSpan& a, const Bytes& b) const { return Less(a.data, a.size, b.data(), b.size()); }
};
using BytesSet = std::set<Bytes, BytesLess>;

// A number without its leading zero bytes, as a span over it.
ByteSpan UnsignedSpan(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && *p == 0) {
    ++p;
    --size;
  }
  return {p, size};
}

// The change counters of the key and certificate databases: equal counters,
// equal records (0 stands for a database the process has not).
struct Generations {
  unsigned long long keyDb = 0;
  unsigned long long certDb = 0;
  bool operator==(const Generations&) const = default;
};

Generations CurrentGenerations() {
  const PK11CertOps* ops = PK11_GetCertOps();
  return {SECKEY_KeyDBGeneration(SECKEY_GetDefaultKeyDB()),
          ops != nullptr && ops->generation != nullptr ? ops->generation() : 0};
}

// A reference to a certificate, released through the certificate table.
class CertRef {
 public:
  CertRef() = default;
  explicit CertRef(CERTCertificateStr* cert) : cert_(cert) {}
  ~CertRef() { Reset(); }
  CertRef(CertRef&& o) noexcept : cert_(std::exchange(o.cert_, nullptr)) {}
  CertRef& operator=(CertRef&& o) noexcept {
    if (this != &o) {
      Reset();
      cert_ = std::exchange(o.cert_, nullptr);
    }
    return *this;
  }
  CERTCertificateStr* get() const { return cert_; }

 private:
  void Reset() {
    const PK11CertOps* ops = PK11_GetCertOps();
    if (cert_ != nullptr && ops != nullptr && ops->destroyCertificate != nullptr) ops->destroyCertificate(cert_);
    cert_ = nullptr;
  }
  CERTCertificateStr* cert_ = nullptr;
};

// A key record as the slot last saw it.
struct KeySeen {
  Bytes digest;          // SHA-1 of the record's bytes; empty: written by the token, not read since
  std::string nickname;  // its nickname, the key's label ("" when none)
  unsigned long long walk = 0;  // the last walk that met it
};

// A certificate record as the slot last saw it.
struct CertSeen {
  Bytes digest;      // SHA-1 of the record's whole value; empty: written by the token, not read since
  CertRef cert;      // a user certificate, decoded; none for any other record
  Bytes publicValue; // a user certificate's key's public value, unsigned
  unsigned long long walk = 0;  // the last walk that met it
};

// What a slot keeps of the files (token_follow.h). Under the slot's import
// lock, but the two atomics.
struct Followed {
  // A walk of the file filled the records below (the import lock's holder
  // may also have written records into them since: OwnWrite).
  bool keysKnown = false;
  bool certsKnown = false;
  // The counters the records stand for.
  Generations seen;
  // Key records by their public value (unsigned).
  std::map<Bytes, KeySeen, BytesLess> keys;
  // Records new or changed while they could not be decrypted (before
  // login): brought in by the first follow after login.
  BytesSet pendingKeys;
  // Certificate records by their key.
  std::map<Bytes, CertSeen, BytesLess> certs;
  // The keys of the user certificates' records, by their keys' public
  // values.
  std::map<Bytes, std::vector<Bytes>, BytesLess> userCerts;
  // Public values whose user certificates changed while keys could not be
  // brought in: their keys take them at the first follow after login.
  BytesSet pendingCerts;
  // The follows that went past the counters, counted: each stamps the
  // records its walks meet, and a record a walk did not meet is gone.
  unsigned long long walks = 0;
  // `seen`, for pk11_FollowFilesIfChanged to read without the lock (a pair
  // read while it is written only sends the reader to the lock).
  std::atomic<unsigned long long> seenKeyDb{0}, seenCertDb{0};
};

Followed& FollowedOf(const InternalTokenSlot* slot) {
  static auto* followed = new Followed[4];  // never destroyed, as the slots
  return followed[slot->slotID < 4 ? slot->slotID : 0];
}

void Publish(Followed& f) {
  f.seenKeyDb.store(f.seen.keyDb, std::memory_order_release);
  f.seenCertDb.store(f.seen.certDb, std::memory_order_release);
}

struct Counters {
  std::atomic<unsigned long long> keyWalks{0}, keyRecordsDecrypted{0}, certWalks{0}, certRecordsDecoded{0};
};
Counters& Counted() {
  static auto* counters = new Counters;  // never destroyed
  return *counters;
}

Bytes Sha1Of(const void* data, size_t len) {
  Bytes digest(SHA1_LENGTH);
  SHA1_HashBuf(digest.data(), static_cast<const unsigned char*>(data), static_cast<unsigned>(len));
  return digest;
}

Bytes ItemBytes(const SECItem* item) { return item == nullptr ? Bytes{} : Bytes(item->data, item->data + item->len); }

// The public value of a certificate's key, unsigned (empty when none).
Bytes CertPublicValue(const PK11CertOps* ops, CERTCertificateStr* cert) {
  if (ops->publicValue == nullptr) return {};
  SECItem* v = ops->publicValue(cert);
  if (v == nullptr) return {};
  Bytes value = pk11_Unsigned(v->data, v->len);
  SECITEM_FreeItem(v, PR_TRUE);
  return value;
}

// ------------------------------------------------------- user certificates

void FileUserCert(Followed& f, const Bytes& recordKey, const CertSeen& seen) {
  if (seen.cert.get() == nullptr || seen.publicValue.empty()) return;
  f.userCerts[seen.publicValue].push_back(recordKey);
}

void UnfileUserCert(Followed& f, const Bytes& recordKey, const CertSeen& seen) {
  if (seen.cert.get() == nullptr || seen.publicValue.empty()) return;
  auto it = f.userCerts.find(seen.publicValue);
  if (it == f.userCerts.end()) return;
  std::erase_if(it->second, [&](const Bytes& k) { return !BytesLess()(k, recordKey) && !BytesLess()(recordKey, k); });
  if (it->second.empty()) f.userCerts.erase(it);
}

// The user certificates of a public value with their record keys, in the
// order of their keys.
std::vector<std::pair<const Bytes*, CERTCertificateStr*>> UserCertsOf(const Followed& f, const Bytes& publicValue) {
  std::vector<std::pair<const Bytes*, CERTCertificateStr*>> out;
  auto it = f.userCerts.find(pk11_Unsigned(publicValue.data(), publicValue.size()));
  if (it == f.userCerts.end()) return out;
  for (const Bytes& key : it->second) {
    auto c = f.certs.find(key);
    if (c != f.certs.end() && c->second.cert.get() != nullptr) out.emplace_back(&c->first, c->second.cert.get());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return BytesLess()(*a.first, *b.first); });
  return out;
}

CERTCertificateStr* NewestOf(const Followed& f, const Bytes& publicValue) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr) return nullptr;
  CERTCertificateStr* best = nullptr;
  for (const auto& [key, cert] : UserCertsOf(f, publicValue)) {
    if (ops->nickname(cert) == nullptr) continue;
    if (best == nullptr || (ops->isNewer != nullptr && ops->isNewer(cert, best))) best = cert;
  }
  return best;
}

Bytes SubjectOf(CERTCertificateStr* cert) {
  return cert == nullptr ? Bytes{} : ItemBytes(PK11_GetCertOps()->derSubject(cert));
}

// ------------------------------------------------------------------ walks

// A key record decrypted, to be brought in.
struct ImportEntry {
  Bytes publicValue;  // the record's key in the file
  std::unique_ptr<SECKEYLowPrivateKey, void (*)(SECKEYLowPrivateKey*)> key{nullptr, SECKEY_LowDestroyPrivateKey};
  std::string nickname;            // the key's label
  Bytes id;                        // the identifier the record carries, else the default one
  std::optional<KeyLimits> limits; // the limits the record keeps; none for a record written before
  Bytes subject;                   // the subject the record carries; empty when none
};

// A walk of the key file: the kept records take what the file holds now
// (a record met keeps its entry; a new one gets one; those not met are
// gone, found after the walk), and the records new or changed are listed.
struct KeyWalk {
  Followed* f;
  const SECItem* password;  // null: nothing is decrypted (before login)
  bool all;                 // every record is brought in (the first import)
  std::vector<Bytes> notDecrypted;   // new or changed records left for a login
  std::vector<ImportEntry> entries;  // records to bring in
};

SECStatus WalkKeyRecord(DBT* key, DBT* data, void* arg) {
  auto* walk = static_cast<KeyWalk*>(arg);
  Followed& f = *walk->f;
  const ByteSpan pub = UnsignedSpan(key->data, key->size);
  if (pub.size == 0) return SEC_SUCCESS;
  Bytes digest = Sha1Of(data->data, data->size);
  auto it = f.keys.find(pub);
  if (it == f.keys.end()) it = f.keys.emplace(Bytes(pub.data, pub.data + pub.size), KeySeen{}).first;
  KeySeen& seen = it->second;
  seen.walk = f.walks;
  if (seen.digest == digest && !walk->all && f.pendingKeys.count(it->first) == 0) return SEC_SUCCESS;
  // New, changed, or not brought in yet: its nickname (in the clear), and
  // after login the key.
  seen.digest = std::move(digest);
  KeyDbRecord* record = seckey_DecodeKeyDbRecord(data, SECKEY_DB_VERSION);
  if (record == nullptr) return SEC_SUCCESS;
  seen.nickname = record->nickname != nullptr ? record->nickname : "";
  if (walk->password == nullptr) {
    seckey_DestroyKeyDbRecord(record);
    walk->notDecrypted.push_back(it->first);
    return SEC_SUCCESS;
  }
  Counted().keyRecordsDecrypted.fetch_add(1, std::memory_order_relaxed);
  SECKEYTokenAttributes stored;
  SECKEYLowPrivateKey* decrypted = seckey_DecryptKeyDbRecordWithAttributes(record, walk->password, &stored);
  seckey_DestroyKeyDbRecord(record);
  if (decrypted != nullptr) {
    const auto* p = static_cast<const unsigned char*>(key->data);
    ImportEntry e;
    e.publicValue.assign(p, p + key->size);
    e.key.reset(decrypted);
    e.nickname = seen.nickname;
    e.id = !stored.id.empty() ? std::move(stored.id) : pk11_DefaultKeyID(e.publicValue.data(), e.publicValue.size());
    e.limits = std::move(stored.flags);
    e.subject = std::move(stored.subject);
    walk->entries.push_back(std::move(e));
  }
  return SEC_SUCCESS;
}

// A walk of the certificate file: a record met whose bytes are as the
// slot saw them keeps its entry; the others are decoded, their entries
// replaced, and what they were listed (the records not met are gone,
// found after the walk).
struct CertWalk {
  Followed* f;
  const PK11CertOps* ops;
  std::vector<std::pair<Bytes, CertSeen>> changed;  // record key, the entry it had (none for a new record)
};

SECStatus WalkCertRecord(const SECItem* key, const SECItem* value, void* arg) {
  auto* walk = static_cast<CertWalk*>(arg);
  Followed& f = *walk->f;
  Bytes digest = Sha1Of(value->data, value->len);
  auto it = f.certs.find(ByteSpan{key->data, key->len});
  if (it != f.certs.end() && it->second.digest == digest) {
    it->second.walk = f.walks;
    return SEC_SUCCESS;
  }
  Counted().certRecordsDecoded.fetch_add(1, std::memory_order_relaxed);
  CertSeen seen;
  seen.digest = std::move(digest);
  seen.cert = CertRef(walk->ops->userCertOfRecord(value));
  if (seen.cert.get() != nullptr) seen.publicValue = CertPublicValue(walk->ops, seen.cert.get());
  seen.walk = f.walks;
  if (it == f.certs.end()) {
    it = f.certs.emplace(ItemBytes(key), CertSeen{}).first;
    walk->changed.emplace_back(it->first, CertSeen{});
  } else {
    UnfileUserCert(f, it->first, it->second);
    walk->changed.emplace_back(it->first, std::move(it->second));
  }
  it->second = std::move(seen);
  FileUserCert(f, it->first, it->second);
  return SEC_SUCCESS;
}

// ---------------------------------------------------------- the objects

// Drops the slot's token objects of a key record that is gone: its private
// key, its public keys (but a generated one whose private key is not
// stored yet) and its certificates. Their handles name nothing from then
// on; an operation already started keeps its own reference.
void DropObjectsOf(InternalTokenSlot* slot, const Bytes& publicValue) {
  std::vector<InternalTokenObject*> drop;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    for (InternalTokenObject* o : FindTokenObjects(slot, cls, publicValue)) {
      PR_Lock(o->attributeLock);
      const bool stays = cls == CKO_PUBLIC_KEY ? o->awaitingPair : !o->inDB;
      PR_Unlock(o->attributeLock);
      if (stays) {
        FreeObject(o);
      } else {
        drop.push_back(o);
      }
    }
  }
  for (InternalTokenObject* o : drop) {
    UnlinkObject(o);
    FreeObject(o);
  }
}

// The slot's token certificate objects of a certificate's DER bytes, whose
// key has this public value, each referenced.
std::vector<InternalTokenObject*> CertObjectsOf(InternalTokenSlot* slot, const Bytes& publicValue,
                                                const SECItem* der) {
  std::vector<InternalTokenObject*> out;
  for (InternalTokenObject* o : FindTokenObjects(slot, CKO_CERTIFICATE, publicValue)) {
    PR_Lock(o->attributeLock);
    const InternalTokenAttribute* a = FindAttribute(o, CKA_VALUE);
    const bool same = o->inDB && a != nullptr && a->attrib.ulValueLen == der->len &&
                      (der->len == 0 || std::memcmp(a->attrib.pValue, der->data, der->len) == 0);
    PR_Unlock(o->attributeLock);
    if (same) {
      out.push_back(o);
    } else {
      FreeObject(o);
    }
  }
  return out;
}

// The objects of a certificate record that changed or went (`now` null):
// they leave the slot unless the record is still a user certificate with a
// nickname of the same key, and then show its nickname.
void FollowCertRecord(InternalTokenSlot* slot, const CertSeen& was, const CertSeen* now) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (was.cert.get() == nullptr || ops == nullptr) return;
  const SECItem* der = ops->derCert(was.cert.get());
  const SECItem* nowDer = now != nullptr && now->cert.get() != nullptr ? ops->derCert(now->cert.get()) : nullptr;
  const bool same = nowDer != nullptr && nowDer->len == der->len &&
                    (der->len == 0 || std::memcmp(nowDer->data, der->data, der->len) == 0);
  const char* nickname = same ? ops->nickname(now->cert.get()) : nullptr;
  for (InternalTokenObject* o : CertObjectsOf(slot, was.publicValue, der)) {
    if (nickname == nullptr) {
      UnlinkObject(o);
    } else {
      PR_Lock(o->attributeLock);
      const InternalTokenAttribute* a = FindAttribute(o, CKA_LABEL);
      const size_t len = std::strlen(nickname);
      if (a == nullptr || a->attrib.ulValueLen != len || std::memcmp(a->attrib.pValue, nickname, len) != 0) {
        (void)pk11_forceAttribute(o, CKA_LABEL, nickname, len);
      }
      PR_Unlock(o->attributeLock);
    }
    FreeObject(o);
  }
}

// Brings one record in as a new key pair, beside its newest user
// certificate.
void ImportEntryLocked(InternalTokenSlot* slot, const Followed& f, const ImportEntry& e) {
  InternalTokenObject* pub = FindTokenObject(slot, CKO_PUBLIC_KEY, e.publicValue);
  const bool newPub = pub == nullptr;
  InternalTokenObject* priv =
      pk11_importPrivateKey(slot, e.key.get(), e.publicValue, e.id, e.nickname.c_str(), e.limits);
  if (priv == nullptr) {
    if (pub != nullptr) FreeObject(pub);
    return;
  }
  // The pair's subject: the one its record keeps, else its newest user
  // certificate's.
  CERTCertificateStr* cert = NewestOf(f, e.publicValue);
  const Bytes subject = !e.subject.empty() ? e.subject : SubjectOf(cert);
  if (newPub) {
    pub = pk11_importPublicKey(slot, e.key.get(), e.publicValue, e.id, e.nickname.c_str());
  } else {
    pk11_RelabelImportedPublicKey(pub, e.id, e.nickname, subject);  // brought in before login, from a certificate
  }
  // Keys brought in now show it; a key a caller made keeps its own.
  for (InternalTokenObject* key : {priv, newPub ? pub : nullptr}) {
    if (key != nullptr) (void)pk11_forceAttribute(key, CKA_SUBJECT, subject.data(), subject.size());
  }
  priv->subjectOfCert = e.subject.empty();
  if (cert != nullptr) AttachUserCert(slot, cert, e.publicValue, e.id);
  if (pub != nullptr) {
    if (newPub) {
      AddObject(slot, nullptr, pub);
    } else {
      FreeObject(pub);
    }
  }
  AddObject(slot, nullptr, priv);
}

// A record another process changed, or that was not brought in as it is:
// the key the slot shows for it takes what it says, and shows a public key
// beside it, as every process brings one in beside the record.
void TakeEntryLocked(InternalTokenSlot* slot, const Followed& f, InternalTokenObject* priv, const ImportEntry& e) {
  const Bytes certSubject = SubjectOf(NewestOf(f, e.publicValue));
  if (pk11_TakeKeyRecord(priv, e.nickname, e.id, e.limits, e.subject, &certSubject)) {
    pk11_FollowPairNamesWith(priv, &certSubject);
  }
  if (InternalTokenObject* pub = FindTokenObject(slot, CKO_PUBLIC_KEY, e.publicValue)) {
    FreeObject(pub);
  } else if (InternalTokenObject* made =
                 pk11_importPublicKey(slot, e.key.get(), e.publicValue, e.id, e.nickname.c_str())) {
    PR_Lock(priv->attributeLock);
    const InternalTokenAttribute* s = FindAttribute(priv, CKA_SUBJECT);
    const Bytes subject = s != nullptr && s->attrib.ulValueLen != 0
                              ? Bytes(static_cast<const unsigned char*>(s->attrib.pValue),
                                      static_cast<const unsigned char*>(s->attrib.pValue) + s->attrib.ulValueLen)
                              : Bytes{};
    PR_Unlock(priv->attributeLock);
    (void)pk11_forceAttribute(made, CKA_SUBJECT, subject.data(), subject.size());
    AddObject(slot, nullptr, made);
  }
}

// The stored key of a public value shown beside its newest user
// certificate, and, where its record keeps no subject, with that
// certificate's.
void FollowUserCertsLocked(InternalTokenSlot* slot, const Followed& f, const Bytes& publicValue) {
  InternalTokenObject* priv = FindTokenObject(slot, CKO_PRIVATE_KEY, publicValue);
  if (priv == nullptr) return;
  PR_Lock(priv->attributeLock);
  const bool stored = priv->inDB;
  const bool subjectOfCert = priv->subjectOfCert;
  const Bytes pub = KeyObjectPublicValue(priv);
  const InternalTokenAttribute* a = FindAttribute(priv, CKA_ID);
  const Bytes id = a != nullptr && a->attrib.ulValueLen != 0
                       ? Bytes(static_cast<const unsigned char*>(a->attrib.pValue),
                               static_cast<const unsigned char*>(a->attrib.pValue) + a->attrib.ulValueLen)
                       : Bytes{};
  PR_Unlock(priv->attributeLock);
  if (stored) {
    CERTCertificateStr* cert = NewestOf(f, pub);
    if (cert != nullptr) AttachUserCert(slot, cert, pub, id);
    if (subjectOfCert) {
      const Bytes subject = SubjectOf(cert);
      pk11_FollowPairNamesWith(priv, &subject);
    }
  }
  FreeObject(priv);
}

// ------------------------------------------------------------ the follow

CK_RV FollowLocked(InternalTokenSlot* slot, bool allowPrivate) {
  if (slot->slotID == kGenericSlotID) return CKR_OK;
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  std::unique_ptr<SECItem, void (*)(SECItem*)> password(allowPrivate ? CopySlotPassword(slot) : nullptr,
                                                       [](SECItem* i) { SECITEM_ZfreeItem(i, PR_TRUE); });
  // Without a database, or before there is a PIN to decrypt with (the
  // security officer is logged in before there is one), nothing is brought
  // in: a later call does it.
  const bool import = allowPrivate && db != nullptr && password != nullptr;
  Followed& f = FollowedOf(slot);
  const bool first = import && !slot->DB_loaded;
  const Generations now = CurrentGenerations();
  const bool keysMoved = !f.keysKnown || now.keyDb != f.seen.keyDb;
  const bool certsMoved = !f.certsKnown || now.certDb != f.seen.certDb;
  const bool keysDue = import && !f.pendingKeys.empty();
  const bool certsDue = import && !f.pendingCerts.empty();
  if (!keysMoved && !certsMoved && !first && !keysDue && !certsDue) return CKR_OK;

  // The key file: a walk when it changed, or when records wait to be
  // brought in. (A walk reads the whole file before it hands out a record:
  // one that fails has changed nothing.)
  ++f.walks;
  std::optional<KeyWalk> keys;
  if (keysMoved || first || keysDue) {
    keys.emplace();
    keys->f = &f;
    keys->password = import ? password.get() : nullptr;
    keys->all = first;
    Counted().keyWalks.fetch_add(1, std::memory_order_relaxed);
    if (db != nullptr && SECKEY_TraverseKeys(db, WalkKeyRecord, &*keys) != SEC_SUCCESS) {
      // A file that cannot be read now: a first import fails; otherwise the
      // objects stay as they were and the next call looks again.
      return first ? CKR_HOST_MEMORY : CKR_OK;
    }
  }
  // The certificate file: a walk when it changed.
  const PK11CertOps* ops = PK11_GetCertOps();
  const bool canWalkCerts = ops != nullptr && ops->traverseCertRecords != nullptr &&
                            ops->userCertOfRecord != nullptr && ops->derCert != nullptr &&
                            ops->nickname != nullptr;
  std::optional<CertWalk> certs;
  bool certsRead = false;
  if (certsMoved && canWalkCerts) {
    certs.emplace();
    certs->f = &f;
    certs->ops = ops;
    Counted().certWalks.fetch_add(1, std::memory_order_relaxed);
    certsRead = ops->traverseCertRecords(WalkCertRecord, &*certs) == SEC_SUCCESS;
    if (!certsRead && first) return CKR_HOST_MEMORY;
  }

  // Key records that went, with the objects that stood for them.
  if (keys) {
    for (auto it = f.keys.begin(); it != f.keys.end();) {
      if (it->second.walk == f.walks) {
        ++it;
        continue;
      }
      DropObjectsOf(slot, it->first);
      f.pendingKeys.erase(it->first);
      it = f.keys.erase(it);
    }
    f.keysKnown = true;
    f.seen.keyDb = now.keyDb;
    if (import) {
      f.pendingKeys.clear();
    } else {
      for (Bytes& pub : keys->notDecrypted) f.pendingKeys.insert(std::move(pub));
    }
  }
  // Certificate records that changed or went, with the objects of those
  // that were user certificates; the keys whose user certificates changed.
  BytesSet certKeys;
  if (certs) {
    for (const auto& [key, was] : certs->changed) {
      const CertSeen& is = f.certs.at(key);
      FollowCertRecord(slot, was, &is);
      if (!was.publicValue.empty()) certKeys.insert(was.publicValue);
      if (!is.publicValue.empty()) certKeys.insert(is.publicValue);
    }
    if (certsRead) {
      for (auto it = f.certs.begin(); it != f.certs.end();) {  // gone
        if (it->second.walk == f.walks) {
          ++it;
          continue;
        }
        FollowCertRecord(slot, it->second, nullptr);
        if (!it->second.publicValue.empty()) certKeys.insert(it->second.publicValue);
        UnfileUserCert(f, it->first, it->second);
        it = f.certs.erase(it);
      }
      f.certsKnown = true;
      f.seen.certDb = now.certDb;
    }
  } else if (certsMoved && !canWalkCerts) {
    // No certificate code: no certificates.
    f.certsKnown = true;
    f.seen.certDb = now.certDb;
  }

  if (import) {
    // Records brought in or taken anew, then every key whose user
    // certificates changed beside its newest one.
    if (keys) {
      for (const ImportEntry& e : keys->entries) {
        const Bytes pub = pk11_Unsigned(e.publicValue.data(), e.publicValue.size());
        // A key already made (or brought in) as a token object stays the
        // only object that stands for its record, and takes what it says.
        if (InternalTokenObject* priv = FindTokenObject(slot, CKO_PRIVATE_KEY, pub)) {
          TakeEntryLocked(slot, f, priv, e);
          FreeObject(priv);
        } else {
          ImportEntryLocked(slot, f, e);
        }
        certKeys.insert(pub);
      }
    }
    for (const Bytes& pub : f.pendingCerts) certKeys.insert(pub);
    f.pendingCerts.clear();
    for (const Bytes& pub : certKeys) FollowUserCertsLocked(slot, f, pub);
    slot->DB_loaded = true;
  } else {
    for (const Bytes& pub : certKeys) f.pendingCerts.insert(pub);
  }
  Publish(f);
  return CKR_OK;
}

}  // namespace

CK_RV pk11_FollowFiles(InternalTokenSlot* slot) {
  if (slot->slotID == kGenericSlotID) return CKR_OK;
  ImportLock importing(slot);
  return FollowLocked(slot, SlotAllowsPrivate(slot));
}

CK_RV pk11_FollowFilesLocked(InternalTokenSlot* slot) { return FollowLocked(slot, SlotAllowsPrivate(slot)); }

void pk11_FollowFilesIfChanged(InternalTokenSlot* slot) {
  if (slot->slotID == kGenericSlotID) return;
  const Followed& f = FollowedOf(slot);
  const Generations now = CurrentGenerations();
  if (now.keyDb == f.seenKeyDb.load(std::memory_order_acquire) &&
      now.certDb == f.seenCertDb.load(std::memory_order_acquire)) {
    return;
  }
  (void)pk11_FollowFiles(slot);
}

void pk11_ForgetFollowed(InternalTokenSlot* slot) {
  ImportLock importing(slot);
  Followed& f = FollowedOf(slot);
  f.keysKnown = f.certsKnown = false;
  f.seen = Generations{};
  f.keys.clear();
  f.pendingKeys.clear();
  f.certs.clear();
  f.userCerts.clear();
  f.pendingCerts.clear();
  Publish(f);
}

// ------------------------------------------------------------- own writes

namespace {

unsigned long long GenerationOf(OwnWrite::Database db) {
  if (db == OwnWrite::kKeys) return SECKEY_KeyDBGeneration(SECKEY_GetDefaultKeyDB());
  const PK11CertOps* ops = PK11_GetCertOps();
  return ops != nullptr && ops->generation != nullptr ? ops->generation() : 0;
}

}  // namespace

OwnWrite::OwnWrite(InternalTokenSlot* slot, Database db) : slot_(slot), db_(db), before_(GenerationOf(db)) {}

OwnWrite::~OwnWrite() {
  if (writes_ == 0) return;
  Followed& f = FollowedOf(slot_);
  const bool known = db_ == kKeys ? f.keysKnown : f.certsKnown;
  unsigned long long& seen = db_ == kKeys ? f.seen.keyDb : f.seen.certDb;
  // The file as the slot followed it, and then this write alone: what the
  // slot keeps is the file as it is now.
  if (known && seen == before_ && GenerationOf(db_) == before_ + writes_) {
    seen = before_ + writes_;
    Publish(f);
  }
}

void OwnWrite::KeyWritten(const std::vector<unsigned char>& publicValue, const char* nickname) {
  Followed& f = FollowedOf(slot_);
  const Bytes pub = pk11_Unsigned(publicValue.data(), publicValue.size());
  // The record as this write made it: read from the file this write made
  // (its view counts one more than before), else left to the next walk.
  KeySeen seen{{}, nickname != nullptr ? nickname : ""};
  SECItem key{0, const_cast<unsigned char*>(publicValue.data()), static_cast<unsigned>(publicValue.size())};
  unsigned long long generation = 0;
  if (SECItem* record = SECKEY_ReadKeyRecord(SECKEY_GetDefaultKeyDB(), &key, &generation)) {
    if (generation == before_ + writes_ + 1) seen.digest = Sha1Of(record->data, record->len);
    SECITEM_ZfreeItem(record, PR_TRUE);
  }
  f.keys[pub] = std::move(seen);
  f.pendingKeys.erase(pub);
  ++writes_;
}

void OwnWrite::KeyDeleted(const std::vector<unsigned char>& publicValue) {
  Followed& f = FollowedOf(slot_);
  const Bytes pub = pk11_Unsigned(publicValue.data(), publicValue.size());
  f.keys.erase(pub);
  f.pendingKeys.erase(pub);
  ++writes_;
}

void OwnWrite::CertWritten(CERTCertificateStr* cert) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->recordKey == nullptr || ops->dupCertificate == nullptr) return;
  Followed& f = FollowedOf(slot_);
  const Bytes key = ItemBytes(ops->recordKey(cert));
  if (auto old = f.certs.find(key); old != f.certs.end()) {
    UnfileUserCert(f, old->first, old->second);
    f.certs.erase(old);
  }
  CertSeen seen;
  unsigned long long generation = 0;
  if (SECItem* record = ops->readCertRecord != nullptr ? ops->readCertRecord(cert, &generation) : nullptr) {
    if (generation == before_ + writes_ + 1) seen.digest = Sha1Of(record->data, record->len);
    SECITEM_FreeItem(record, PR_TRUE);
  }
  if (ops->isUserCert != nullptr && ops->isUserCert(cert)) {
    seen.cert = CertRef(ops->dupCertificate(cert));
    seen.publicValue = CertPublicValue(ops, cert);
  }
  FileUserCert(f, key, seen);
  f.certs.emplace(key, std::move(seen));
  ++writes_;
}

void OwnWrite::CertDeleted(CERTCertificateStr* cert) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->recordKey == nullptr) return;
  Followed& f = FollowedOf(slot_);
  const Bytes key = ItemBytes(ops->recordKey(cert));
  if (auto old = f.certs.find(key); old != f.certs.end()) {
    UnfileUserCert(f, old->first, old->second);
    f.certs.erase(old);
  }
  ++writes_;
}

// ------------------------------------------------------------- look-ups

namespace {

struct KeyLookup {
  Bytes wanted;
  bool found = false;
  std::string* nickname;  // the record's, when asked for
};

SECStatus MatchKeyRecord(DBT* key, DBT* data, void* arg) {
  auto* look = static_cast<KeyLookup*>(arg);
  if (!look->found && pk11_Unsigned(static_cast<const unsigned char*>(key->data), key->size) == look->wanted) {
    look->found = true;
    // The nickname is kept in the clear beside the encrypted key.
    if (look->nickname != nullptr) {
      if (KeyDbRecord* record = seckey_DecodeKeyDbRecord(data, SECKEY_DB_VERSION)) {
        if (record->nickname != nullptr) *look->nickname = record->nickname;
        seckey_DestroyKeyDbRecord(record);
      }
    }
  }
  return SEC_SUCCESS;
}

}  // namespace

bool KeyInDatabase(const unsigned char* publicValue, size_t len, std::string* nickname) {
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  if (db == nullptr || len == 0) return false;
  KeyLookup look{pk11_Unsigned(publicValue, len), false, nickname};
  if (look.wanted.empty()) return false;
  if (SECKEY_TraverseKeys(db, MatchKeyRecord, &look) != SEC_SUCCESS) return false;
  return look.found;
}

bool pk11_KeyInDatabase(InternalTokenSlot* slot, const unsigned char* publicValue, size_t len,
                        std::string* nickname) {
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  if (db == nullptr || len == 0) return false;
  const Followed& f = FollowedOf(slot);
  if (slot->slotID == kGenericSlotID || !f.keysKnown || f.seen.keyDb != SECKEY_KeyDBGeneration(db)) {
    return KeyInDatabase(publicValue, len, nickname);
  }
  auto it = f.keys.find(pk11_Unsigned(publicValue, len));
  if (it == f.keys.end()) return false;
  if (nickname != nullptr) *nickname = it->second.nickname;
  return true;
}

CERTCertificateStr* pk11_NewestUserCert(InternalTokenSlot* slot, const std::vector<unsigned char>& publicValue) {
  return NewestOf(FollowedOf(slot), publicValue);
}

std::vector<unsigned char> pk11_NewestUserCertSubject(InternalTokenSlot* slot,
                                                      const std::vector<unsigned char>& publicValue) {
  return SubjectOf(NewestOf(FollowedOf(slot), publicValue));
}

CERTCertificateStr* pk11_AnyUserCert(InternalTokenSlot* slot, const std::vector<unsigned char>& publicValue) {
  const auto certs = UserCertsOf(FollowedOf(slot), publicValue);
  return certs.empty() ? nullptr : certs.front().second;
}

FollowCounts pk11_FollowCountsForTesting() {
  const Counters& c = Counted();
  return {c.keyWalks.load(), c.keyRecordsDecrypted.load(), c.certWalks.load(), c.certRecordsDecoded.load()};
}

}  // namespace ks::pkcs11
