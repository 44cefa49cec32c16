// The temporary certificate store, the lookups, the release of a
// certificate, and the permanent-database operations that work through the
// subject lists (see cert_store.h).
#include "security/lib/cert/cert_store.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/lib/cert/internal.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using Bytes = std::vector<unsigned char>;

using ks::cert::Entry;
using ks::cert::Fail;
using ks::cert::FileAccess;

// Drops a reference without entering the handle's monitor (the caller holds it).
struct UnlockedCertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificateNoLocking(c); }
};
using Cert = std::unique_ptr<CERTCertificate, UnlockedCertDeleter>;

// Holds a handle's monitor for a scope (nothing for a null handle). Its
// outermost entry follows the file (CERT_LockDB), unless the scope only
// lets go of what the store holds (kStay): that needs no look at the file,
// which costs a system call (the store is still brought up to the view).
class Monitor {
 public:
  enum Follow { kFollow, kStay };
  explicit Monitor(CERTCertDBHandle* h, bool lock = true, Follow follow = kFollow)
      : h_(lock ? h : nullptr) {
    if (follow == kFollow) {
      CERT_LockDB(h_);
    } else if (h_ != nullptr && h_->dbMon != nullptr) {
      PR_EnterMonitor(h_->dbMon);
      if (h_->permFile != nullptr && PR_GetMonitorEntryCount(h_->dbMon) == 1) ks::cert::SyncWithFile(h_, false);
    }
  }
  ~Monitor() { CERT_UnlockDB(h_); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  CERTCertDBHandle* h_;
};

// The kind byte followed by n bytes.
Bytes KeyOf(DBEntryType type, const void* data, size_t n) {
  Bytes k(n + 1);
  k[0] = static_cast<unsigned char>(type);
  if (n != 0) std::memcpy(k.data() + 1, data, n);
  return k;
}

Bytes KeyOf(DBEntryType type, const SECItem& data) { return KeyOf(type, data.data, data.len); }
Bytes KeyOf(DBEntryType type, const char* text) { return KeyOf(type, text, std::strlen(text) + 1); }

// A pointer stored under a key: 0 found, 1 absent, -1 store failure (also a
// value that is not a pointer).
template <class T>
int GetPointer(CERTCertDBHandle* h, Bytes key, T** out) {
  if (h == nullptr || h->tempCertDB == nullptr) return -1;
  DBT k{key.data(), key.size()};
  DBT v{};
  const int rc = certdb_Get(h->tempCertDB, &k, &v, 0);
  if (rc != 0) return rc < 0 ? -1 : 1;
  if (v.size != sizeof(T*)) return -1;
  std::memcpy(out, v.data, sizeof(T*));
  return 0;
}

bool PutPointer(CERTCertDBHandle* h, Bytes key, const void* p) {
  DBT k{key.data(), key.size()};
  DBT v{&p, sizeof p};
  return certdb_Put(h->tempCertDB, &k, &v, R_NOOVERWRITE) == 0;
}

void DelKey(CERTCertDBHandle* h, Bytes key) {
  DBT k{key.data(), key.size()};
  (void)certdb_Del(h->tempCertDB, &k, 0);
}

// ------------------------------------------------------------ subject lists

void FreeList(CERTSubjectList* list) {
  if (list == nullptr) return;
  if (list->entry != nullptr) DestroyDBEntry(&list->entry->common);
  PORT_FreeArena(list->arena, PR_FALSE);
}

CERTSubjectNode* NewNode(CERTSubjectList* list, const SECItem& key, const SECItem& keyID) {
  auto* node = static_cast<CERTSubjectNode*>(PORT_ArenaZAlloc(list->arena, sizeof(CERTSubjectNode)));
  if (node == nullptr || SECITEM_CopyItem(list->arena, &node->certKey, &key) != SEC_SUCCESS ||
      SECITEM_CopyItem(list->arena, &node->keyID, &keyID) != SEC_SUCCESS) {
    return nullptr;
  }
  return node;
}

void LinkBefore(CERTSubjectList* list, CERTSubjectNode* node, CERTSubjectNode* before) {
  if (before == nullptr) {  // append
    node->prev = list->tail;
    if (list->tail != nullptr) list->tail->next = node;
    list->tail = node;
    if (list->head == nullptr) list->head = node;
  } else {
    node->next = before;
    node->prev = before->prev;
    if (before->prev != nullptr) before->prev->next = node;
    before->prev = node;
    if (list->head == before) list->head = node;
  }
  ++list->ncerts;
}

void Unlink(CERTSubjectList* list, CERTSubjectNode* node) {
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (list->head == node) list->head = node->next;
  if (list->tail == node) list->tail = node->prev;
  --list->ncerts;
}

CERTSubjectNode* FindNode(CERTSubjectList* list, const SECItem& key) {
  for (CERTSubjectNode* n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
    if (SECITEM_CompareItem(&n->certKey, &key) == 0) return n;
  }
  return nullptr;
}

// The subject's list: from the store, else built from the permanent subject
// record (one node per listed certificate, in record order) when there is
// one or `create` is set. Null without a list, or on failure.
CERTSubjectList* FindSubjectList(CERTCertDBHandle* h, const SECItem& subject, bool create) {
  CERTSubjectList* list = nullptr;
  const int rc = GetPointer(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, subject), &list);
  if (rc == 0) return list;
  if (rc < 0) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  Entry<DBSubjectEntry> entry;
  if (ks::cert::HasPermDB(h)) {
    const ks::sec::SavedError err;
    entry.reset(ReadDBSubjectEntry(h, &subject));
    err.Restore();
  }
  if (!entry && !create) return nullptr;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  list = static_cast<CERTSubjectList*>(PORT_ArenaZAlloc(arena, sizeof(CERTSubjectList)));
  if (list == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  list->arena = arena;
  if (entry) {
    for (uint32_t i = 0; i < entry->ncerts; ++i) {
      CERTSubjectNode* node = NewNode(list, entry->certKeys[i], entry->keyIDs[i]);
      if (node == nullptr) {
        FreeList(list);
        return nullptr;
      }
      LinkBefore(list, node, nullptr);
    }
    list->entry = entry.release();
  }
  if (!PutPointer(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, subject), list)) {
    FreeList(list);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  return list;
}

// Replaces the list's copy of the permanent subject record by the file's.
void RefreshListEntry(CERTCertDBHandle* h, CERTSubjectList* list, const SECItem& subject) {
  if (list == nullptr) return;
  if (list->entry != nullptr) DestroyDBEntry(&list->entry->common);
  const ks::sec::SavedError err;
  list->entry = ReadDBSubjectEntry(h, &subject);
  err.Restore();
}

// A certificate of the store to compare with, without taking a reference
// (the caller holds the monitor), else decoded from the permanent record.
Cert ComparableCert(CERTCertDBHandle* h, const SECItem& key, CERTCertificate** inStore) {
  *inStore = nullptr;
  CERTCertificate* c = nullptr;
  if (GetPointer(h, KeyOf(DB_ENTRY_TYPE_CERT, key), &c) == 0) {
    *inStore = c;
    return nullptr;
  }
  if (!ks::cert::HasPermDB(h)) return nullptr;
  Entry<DBCertEntry> entry(ReadDBCertEntry(h, &key));
  if (!entry) return nullptr;
  return Cert(CERT_DecodeDERCertificate(&entry->derCert, PR_TRUE, nullptr));
}

// Links a node of the certificate before the first one it is newer than.
void LinkByAge(CERTCertDBHandle* h, CERTSubjectList* list, CERTSubjectNode* node, const CERTCertificate* cert) {
  CERTSubjectNode* before = nullptr;
  for (CERTSubjectNode* n = list->head; n != nullptr && before == nullptr; n = n->next) {
    CERTCertificate* stored = nullptr;
    Cert decoded = ComparableCert(h, n->certKey, &stored);
    CERTCertificate* other = stored != nullptr ? stored : decoded.get();
    if (other != nullptr && CERT_IsNewer(cert, other)) before = n;
  }
  LinkBefore(list, node, before);
}

// Adds a node for the certificate, before the first one it is newer than.
bool AddTempCertToSubjectList(CERTCertificate* cert) {
  CERTCertDBHandle* h = cert->dbhandle;
  CERTSubjectList* list = FindSubjectList(h, cert->derSubject, true);
  if (list == nullptr) return false;
  cert->subjectList = list;
  if (FindNode(list, cert->certKey) != nullptr) return true;
  CERTSubjectNode* node = NewNode(list, cert->certKey, cert->subjectKeyID);
  if (node == nullptr) return false;
  LinkByAge(h, list, node, cert);
  return true;
}

// Takes a certificate out of the store; the caller holds the monitor.
// Clears the token slot a certificate names, releasing the reference it
// holds on it (ownSlot); a slot's cache keeps certificates that name the
// slot without a reference.
void ReleaseTokenSlot(CERTCertificate* cert) {
  CERT_LockCertTrust(cert);
  PK11SlotInfo* slot = cert->ownSlot ? cert->slot : nullptr;
  cert->slot = nullptr;
  cert->pkcs11ID = 0;
  cert->ownSlot = 0;
  CERT_UnlockCertTrust(cert);
  if (slot != nullptr) PK11_FreeSlot(slot);
}

SECStatus DeleteTempLocked(CERTCertificate* cert) {
  CERTCertDBHandle* h = cert->dbhandle;
  if (!cert->istemp || h == nullptr) return Fail(SECERR_INVALID_ARGS);
  // A certificate held on a token gives up its slot first.
  ReleaseTokenSlot(cert);
  CERTSubjectList* list = cert->subjectList;
  bool lastOfSubject = list == nullptr;
  if (list != nullptr) {
    if (!cert->isperm) {
      if (CERTSubjectNode* node = FindNode(list, cert->certKey)) Unlink(list, node);
    }
    if (list->head == nullptr) {
      DelKey(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, cert->derSubject));
      FreeList(list);
      lastOfSubject = true;
    }
    cert->subjectList = nullptr;
  }
  // The nickname goes with the subject's last certificate (also one that
  // never had a list), so that it does not stay reserved for a subject
  // the store no longer holds.
  const char* nick = cert->dbnickname != nullptr ? cert->dbnickname : cert->nickname;
  if (lastOfSubject && nick != nullptr) {
    Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, nick);
    DBT k{key.data(), key.size()};
    DBT v{};
    if (certdb_Get(h->tempCertDB, &k, &v, 0) == 0 && v.size == cert->derSubject.len &&
        std::memcmp(v.data, cert->derSubject.data, v.size) == 0) {
      DelKey(h, key);
    }
  }
  DelKey(h, KeyOf(DB_ENTRY_TYPE_CERT, cert->certKey));
  cert->istemp = 0;
  return SEC_SUCCESS;
}

// False when the handle's view of its file surely holds no certificate
// record under the key (a read that fails says nothing). Under the
// monitor.
bool PermRecordExists(CERTCertDBHandle* h, const SECItem& certKey) {
  if (h->permCertDB == nullptr) return true;
  Bytes key = KeyOf(DB_ENTRY_TYPE_CERT, certKey);
  DBT k{key.data(), key.size()};
  DBT v{};
  return certdb_Get(h->permCertDB, &k, &v, 0) != 1;
}

// A certificate whose record the file no longer holds: not permanent any
// more, and out of the store unless a token holds it (the token's object
// still shows it, and its holders' references stay good). The caller holds
// the monitor.
void ForgetPermanence(CERTCertificate* cert) {
  cert->isperm = 0;
  CERT_LockCertTrust(cert);
  cert->trust = nullptr;
  CERT_UnlockCertTrust(cert);
  if (cert->dbEntry != nullptr) DestroyDBEntry(&cert->dbEntry->common);
  cert->dbEntry = nullptr;
  if (cert->istemp && cert->slot == nullptr) (void)DeleteTempLocked(cert);
}

// A permanent certificate of the store takes the nickname its record holds
// (null: none), when it holds another: the certificate (or, for one a token
// names, the database's name kept beside the token's) and its record. The
// old texts stay in their pools, so a reader that took one keeps a good
// one. The caller holds the monitor.
void TakeRecordNickname(CERTCertificate* cert, const char* name) {
  const char* held = cert->dbnickname != nullptr ? cert->dbnickname : cert->nickname;
  if (name == nullptr ? held == nullptr : held != nullptr && std::strcmp(held, name) == 0) return;
  char* certName = name != nullptr ? PORT_ArenaStrdup(cert->arena, name) : nullptr;
  char* entryName =
      name != nullptr && cert->dbEntry != nullptr ? PORT_ArenaStrdup(cert->dbEntry->common.arena, name) : nullptr;
  if (name != nullptr && (certName == nullptr || (cert->dbEntry != nullptr && entryName == nullptr))) return;
  CERT_LockCertTrust(cert);
  if (cert->dbnickname != nullptr) {
    cert->dbnickname = certName;
  } else {
    cert->nickname = certName;
  }
  if (cert->dbEntry != nullptr) cert->dbEntry->nickname = entryName;
  CERT_UnlockCertTrust(cert);
}

// After the file lost a certificate that no instance in the store stands
// for any more: its node leaves the subject's list, which goes with its last
// node. (An instance released while it was permanent left its node there
// for the record; an instance still in the store takes its node along when
// it leaves.) The caller holds the monitor.
void DropNodeOfGone(CERTCertDBHandle* h, const CERTCertificate* cert) {
  CERTCertificate* inStore = nullptr;
  if (GetPointer(h, KeyOf(DB_ENTRY_TYPE_CERT, cert->certKey), &inStore) == 0) return;
  CERTSubjectList* list = nullptr;
  if (GetPointer(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, cert->derSubject), &list) != 0) return;
  if (CERTSubjectNode* node = FindNode(list, cert->certKey)) Unlink(list, node);
  if (list->head == nullptr) {
    DelKey(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, cert->derSubject));
    FreeList(list);
  }
}

void DestroyCert(CERTCertificate* cert, bool lockit) {
  if (cert == nullptr) return;
  CERTCertDBHandle* h = cert->dbhandle;
  Monitor mon(h, lockit, Monitor::kStay);
  CERT_LockCertRefCount(cert);
  const bool last = --cert->referenceCount <= 0 && cert->keepSession == 0;
  CERT_UnlockCertRefCount(cert);
  if (!last) return;
  if (cert->istemp && h != nullptr) (void)DeleteTempLocked(cert);
  ReleaseTokenSlot(cert);
  PLArenaPool* arena = cert->arena;
  DBCertEntry* entry = cert->dbEntry;  // the permanent record goes with it
  std::memset(static_cast<void*>(cert), 0, sizeof *cert);
  if (entry != nullptr) DestroyDBEntry(&entry->common);
  PORT_FreeArena(arena, PR_FALSE);
}

CERTCertificate* FindByKey(CERTCertDBHandle* h, const SECItem& key, bool lockit) {
  if (h == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  Monitor mon(h, lockit);
  CERTCertificate* cert = nullptr;
  const int rc = GetPointer(h, KeyOf(DB_ENTRY_TYPE_CERT, key), &cert);
  if (rc == 0) {
    CERT_LockCertRefCount(cert);
    ++cert->referenceCount;
    CERT_UnlockCertRefCount(cert);
    return cert;
  }
  if (rc < 0) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  if (!ks::cert::HasPermDB(h)) return nullptr;
  DBCertEntry* entry = SEC_FindPermCertByKey(h, &key);
  if (entry == nullptr) return nullptr;
  return SEC_AddPermCertToTemp(h, entry);
}

}  // namespace

namespace ks::cert {

void FreeSubjectLists(CERTCertDBHandle* handle) {
  std::vector<CERTSubjectList*> lists;
  DBT k{}, v{};
  ks::db185::RecordWalk walk(handle->tempCertDB);
  while (certdb_Walk(&walk, &k, &v) == 0) {
    if (k.size >= 1 && static_cast<unsigned char*>(k.data)[0] == DB_ENTRY_TYPE_SUBJECT && v.size == sizeof(void*)) {
      CERTSubjectList* list = nullptr;
      std::memcpy(&list, v.data, sizeof list);
      lists.push_back(list);
    }
  }
  for (CERTSubjectList* list : lists) FreeList(list);
}

namespace {

bool Listed(const DBSubjectEntry* entry, const SECItem& key) {
  for (uint32_t i = 0; entry != nullptr && i < entry->ncerts; ++i) {
    if (SECITEM_CompareItem(&entry->certKeys[i], &key) == 0) return true;
  }
  return false;
}

// One subject list brought up to its subject's record in the file.
void ResyncList(CERTCertDBHandle* h, const Bytes& storeKey, CERTSubjectList* list,
                const std::vector<CERTCertificate*>& inStore) {
  const SECItem subject{0, const_cast<unsigned char*>(storeKey.data()) + 1, static_cast<unsigned>(storeKey.size() - 1)};
  const ks::sec::SavedError err;
  Entry<DBSubjectEntry> record(ReadDBSubjectEntry(h, &subject));
  err.Restore();
  // Certificates neither the file nor the store holds any more.
  for (CERTSubjectNode* n = list->head; n != nullptr;) {
    CERTSubjectNode* next = n->next;
    CERTCertificate* stored = nullptr;
    if (!Listed(record.get(), n->certKey) && GetPointer(h, KeyOf(DB_ENTRY_TYPE_CERT, n->certKey), &stored) != 0) {
      Unlink(list, n);
    }
    n = next;
  }
  // Certificates the file lists now.
  for (uint32_t i = 0; record && i < record->ncerts; ++i) {
    if (FindNode(list, record->certKeys[i]) != nullptr) continue;
    CERTCertificate* stored = nullptr;
    Cert decoded = ComparableCert(h, record->certKeys[i], &stored);
    const CERTCertificate* cert = stored != nullptr ? stored : decoded.get();
    if (cert == nullptr) continue;
    CERTSubjectNode* node = NewNode(list, record->certKeys[i], record->keyIDs[i]);
    if (node == nullptr) return;
    LinkByAge(h, list, node, cert);
  }
  if (list->entry != nullptr) DestroyDBEntry(&list->entry->common);
  list->entry = record.release();
  if (list->head != nullptr) return;
  for (const CERTCertificate* c : inStore) {
    if (c->subjectList == list) return;  // still a certificate's list
  }
  DelKey(h, storeKey);
  FreeList(list);
}

// The nickname index keeps only what the file's nickname records say: a
// nickname another process deleted (or gave to another subject) no longer
// finds the subject it named.
void ResyncNicknames(CERTCertDBHandle* h) {
  std::vector<std::pair<std::string, Bytes>> index;
  DBT k{}, v{};
  ks::db185::RecordWalk walk(h->tempCertDB);
  while (certdb_Walk(&walk, &k, &v) == 0) {
    const auto* kb = static_cast<const unsigned char*>(k.data);
    if (k.size < 2 || kb[0] != DB_ENTRY_TYPE_NICKNAME || kb[k.size - 1] != 0) continue;
    const auto* vb = static_cast<const unsigned char*>(v.data);
    index.emplace_back(std::string(reinterpret_cast<const char*>(kb + 1)), Bytes(vb, vb + v.size));
  }
  for (auto& [nickname, subject] : index) {
    const ks::sec::SavedError err;
    Entry<DBNicknameEntry> record(ReadDBNicknameEntry(h, nickname.c_str()));
    err.Restore();
    const bool same = record && record->subjectName.len == subject.size() &&
                      (subject.empty() || std::memcmp(record->subjectName.data, subject.data(), subject.size()) == 0);
    if (!same) DelKey(h, KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname.c_str()));
  }
}

}  // namespace

void ResyncStore(CERTCertDBHandle* handle) {
  if (handle->tempCertDB == nullptr) return;
  ForgetCachedCrls(handle);
  // What the store holds: its certificates, and (when asked) its subject
  // lists.
  auto collect = [handle](std::vector<CERTCertificate*>* certs,
                          std::vector<std::pair<Bytes, CERTSubjectList*>>* lists) {
    DBT k{}, v{};
    ks::db185::RecordWalk walk(handle->tempCertDB);
    while (certdb_Walk(&walk, &k, &v) == 0) {
      const auto* kb = static_cast<const unsigned char*>(k.data);
      if (k.size < 1 || v.size != sizeof(void*)) continue;
      if (kb[0] == DB_ENTRY_TYPE_SUBJECT && lists != nullptr) {
        CERTSubjectList* list = nullptr;
        std::memcpy(&list, v.data, sizeof list);
        lists->emplace_back(Bytes(kb, kb + k.size), list);
      } else if (kb[0] == DB_ENTRY_TYPE_CERT) {
        CERTCertificate* cert = nullptr;
        std::memcpy(&cert, v.data, sizeof cert);
        certs->push_back(cert);
      }
    }
  };
  // A permanent certificate whose record the file no longer holds (another
  // process deleted it, or a change of this handle that stored it was not
  // taken) is permanent no more, and leaves the store unless a token holds
  // it (its subject's list may go with it).
  std::vector<CERTCertificate*> certs;
  collect(&certs, nullptr);
  for (CERTCertificate* cert : certs) {
    if (cert->isperm && cert->dbEntry != nullptr && !PermRecordExists(handle, cert->certKey)) {
      ForgetPermanence(cert);
    }
  }
  certs.clear();
  std::vector<std::pair<Bytes, CERTSubjectList*>> lists;
  collect(&certs, &lists);
  // The trust and nickname of the permanent certificates in use, as the
  // file holds them (another process may have named a certificate, or
  // renamed its subject).
  for (CERTCertificate* cert : certs) {
    if (!cert->isperm || cert->dbEntry == nullptr) continue;
    const ks::sec::SavedError err;
    Entry<DBCertEntry> record(ReadDBCertEntry(handle, &cert->certKey));
    err.Restore();
    if (!record) continue;
    CERT_LockCertTrust(cert);
    cert->dbEntry->trust = record->trust;
    CERT_UnlockCertTrust(cert);
    TakeRecordNickname(cert, record->nickname);
  }
  for (auto& [key, list] : lists) ResyncList(handle, key, list, certs);
  ResyncNicknames(handle);
}

}  // namespace ks::cert

// ------------------------------------------------------------ the store

CERTCertificate* NewTempCertificate(CERTCertDBHandle* handle, SECItem* derCert, char* nickname, PRBool isperm,
                                    PRBool copyDER, PRBool lockit) {
  if (handle == nullptr || derCert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  Monitor mon(handle, lockit != PR_FALSE);
  if (!isperm) {
    const int err = PORT_GetError();
    if (CERTCertificate* known = CERT_FindCertByDERCert(handle, derCert)) return known;
    PORT_SetError(err);
    nickname = nullptr;
  }
  CERTCertificate* cert = CERT_DecodeDERCertificate(derCert, copyDER, nickname);
  if (cert == nullptr) return nullptr;
  cert->dbhandle = handle;
  // A nickname another subject holds is refused before anything is entered.
  if (nickname != nullptr) {
    Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname);
    DBT k{key.data(), key.size()};
    DBT v{};
    if (certdb_Get(handle->tempCertDB, &k, &v, 0) == 0 &&
        (v.size != cert->derSubject.len || std::memcmp(v.data, cert->derSubject.data, v.size) != 0)) {
      DestroyCert(cert, false);
      PORT_SetError(SECERR_BAD_DATABASE);
      return nullptr;
    }
  }
  bool ok = true;
  bool addedNode = false;
  if (isperm) {
    cert->subjectList = FindSubjectList(handle, cert->derSubject, false);
  } else {
    addedNode = FindNode(FindSubjectList(handle, cert->derSubject, false), cert->certKey) == nullptr;
    ok = AddTempCertToSubjectList(cert);
  }
  if (ok) ok = PutPointer(handle, KeyOf(DB_ENTRY_TYPE_CERT, cert->certKey), cert);
  if (!ok) {
    // Take back the node this call added; the list goes when it is empty.
    CERTSubjectList* list = cert->subjectList;
    if (list != nullptr && addedNode) {
      if (CERTSubjectNode* node = FindNode(list, cert->certKey)) Unlink(list, node);
    }
    if (list != nullptr && list->head == nullptr) {
      DelKey(handle, KeyOf(DB_ENTRY_TYPE_SUBJECT, cert->derSubject));
      FreeList(list);
    }
    cert->subjectList = nullptr;
    DestroyCert(cert, false);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  cert->isperm = isperm;
  cert->istemp = 1;
  if (nickname != nullptr && SEC_AddTempNickname(handle, nickname, &cert->derSubject) != SEC_SUCCESS) {
    DestroyCert(cert, false);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  return cert;
}

CERTCertificate* CERT_NewTempCertificate(CERTCertDBHandle* handle, SECItem* derCert, char* nickname, PRBool isperm,
                                         PRBool copyDER) {
  return NewTempCertificate(handle, derCert, nickname, isperm, copyDER, PR_TRUE);
}

CERTCertificate* SEC_AddPermCertToTemp(CERTCertDBHandle* handle, DBCertEntry* entry) {
  if (entry == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  CERTCertificate* cert = NewTempCertificate(handle, &entry->derCert, entry->nickname, PR_TRUE, PR_TRUE, PR_FALSE);
  if (cert == nullptr) {
    DestroyDBEntry(&entry->common);
    PORT_SetError(SECERR_BAD_DATABASE);
    return nullptr;
  }
  cert->dbEntry = entry;
  cert->trust = &entry->trust;
  cert->isperm = 1;
  return cert;
}

SECStatus CERT_DeleteTempCertificate(CERTCertificate* cert) {
  if (cert == nullptr) return Fail(SECERR_INVALID_ARGS);
  Monitor mon(cert->dbhandle);
  return DeleteTempLocked(cert);
}

void CERT_DestroyCertificate(CERTCertificate* cert) { DestroyCert(cert, true); }
void CERT_DestroyCertificateNoLocking(CERTCertificate* cert) { DestroyCert(cert, false); }

CERTCertificate* CERT_FindCertByKey(CERTCertDBHandle* handle, SECItem* key) {
  if (key == nullptr) return nullptr;
  return FindByKey(handle, *key, true);
}

CERTCertificate* CERT_FindCertByKeyNoLocking(CERTCertDBHandle* handle, SECItem* key) {
  if (key == nullptr) return nullptr;
  return FindByKey(handle, *key, false);
}

CERTCertificate* CERT_FindCertByIssuerAndSN(CERTCertDBHandle* handle, CERTIssuerAndSN* issuerAndSN) {
  if (issuerAndSN == nullptr) return nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  SECItem key{};
  CERTCertificate* cert = nullptr;
  if (CERT_KeyFromIssuerAndSN(pool, &issuerAndSN->derIssuer, &issuerAndSN->serialNumber, &key) == SEC_SUCCESS) {
    cert = FindByKey(handle, key, true);
  }
  PORT_FreeArena(pool, PR_FALSE);
  return cert;
}

CERTCertificate* CERT_FindCertByDERCert(CERTCertDBHandle* handle, SECItem* derCert) {
  if (derCert == nullptr) return nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  SECItem key{};
  CERTCertificate* cert = nullptr;
  if (CERT_KeyFromDERCert(pool, derCert, &key) == SEC_SUCCESS) cert = FindByKey(handle, key, true);
  PORT_FreeArena(pool, PR_FALSE);
  return cert;
}

CERTCertificate* CERT_FindCertByName(CERTCertDBHandle* handle, SECItem* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  Monitor mon(handle);
  CERTSubjectList* list = FindSubjectList(handle, *name, false);
  if (list == nullptr || list->head == nullptr) return nullptr;
  return FindByKey(handle, list->head->certKey, false);
}

CERTCertificate* CERT_FindCertByNameString(CERTCertDBHandle* handle, char* nameStr) {
  if (nameStr == nullptr) return nullptr;
  CERTName* name = CERT_AsciiToName(nameStr);
  if (name == nullptr) return nullptr;
  CERTCertificate* cert = nullptr;
  SECItem* der = SEC_ASN1EncodeItem(name->arena, nullptr, name, CERT_NameTemplate);
  if (der != nullptr) cert = CERT_FindCertByName(handle, der);
  CERT_DestroyName(name);
  return cert;
}

CERTCertificate* CERT_FindCertByKeyID(CERTCertDBHandle* handle, SECItem* name, SECItem* keyID) {
  if (handle == nullptr || name == nullptr || keyID == nullptr) return nullptr;
  Monitor mon(handle);
  CERTSubjectList* list = FindSubjectList(handle, *name, false);
  if (list == nullptr) return nullptr;
  CERTCertificate* found = nullptr;
  for (CERTSubjectNode* n = list->head; n != nullptr; n = n->next) {
    if (SECITEM_CompareItem(&n->keyID, keyID) != 0) continue;
    CERTCertificate* c = FindByKey(handle, n->certKey, false);
    if (c == nullptr) continue;
    CERT_DestroyCertificateNoLocking(found);
    found = c;
  }
  return found;
}

CERTCertificate* CERT_FindCertByNickname(CERTCertDBHandle* handle, char* nickname) {
  if (handle == nullptr || nickname == nullptr) return nullptr;
  Monitor mon(handle);
  Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname);
  DBT k{key.data(), key.size()};
  DBT v{};
  if (certdb_Get(handle->tempCertDB, &k, &v, 0) == 0) {
    Bytes subject(static_cast<unsigned char*>(v.data), static_cast<unsigned char*>(v.data) + v.size);
    SECItem s{0, subject.data(), static_cast<unsigned>(subject.size())};
    return CERT_FindCertByName(handle, &s);
  }
  if (!ks::cert::HasPermDB(handle)) return nullptr;
  Entry<DBCertEntry> entry(SEC_FindPermCertByNickname(handle, nickname));
  if (!entry) return nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  SECItem certKey{};
  CERTCertificate* cert = nullptr;
  if (CERT_KeyFromDERCert(pool, &entry->derCert, &certKey) == SEC_SUCCESS) cert = FindByKey(handle, certKey, false);
  PORT_FreeArena(pool, PR_FALSE);
  return cert;
}

CERTCertificate* CERT_FindCertByUsage(CERTCertificate* cert, unsigned int requiredUsage) {
  if (cert == nullptr) return nullptr;
  if ((cert->keyUsage & requiredUsage) == requiredUsage) return CERT_DupCertificate(cert);
  CERTCertDBHandle* h = cert->dbhandle;
  if (h == nullptr) return nullptr;
  Monitor mon(h);
  for (CERTSubjectNode* n = cert->subjectList != nullptr ? cert->subjectList->head : nullptr; n != nullptr;
       n = n->next) {
    CERTCertificate* c = FindByKey(h, n->certKey, false);
    if (c == nullptr) continue;
    if ((c->keyUsage & requiredUsage) == requiredUsage) return c;
    CERT_DestroyCertificateNoLocking(c);
  }
  return nullptr;
}

namespace {

CERTCertificate* Neighbour(CERTCertificate* cert, bool next) {
  if (cert == nullptr || cert->dbhandle == nullptr) return nullptr;
  Monitor mon(cert->dbhandle);
  CERTSubjectNode* node = FindNode(cert->subjectList, cert->certKey);
  if (node == nullptr) return nullptr;
  CERTSubjectNode* other = next ? node->next : node->prev;
  return other != nullptr ? FindByKey(cert->dbhandle, other->certKey, false) : nullptr;
}

}  // namespace

CERTCertificate* CERT_NextSubjectCert(CERTCertificate* cert) { return Neighbour(cert, true); }
CERTCertificate* CERT_PrevSubjectCert(CERTCertificate* cert) { return Neighbour(cert, false); }
int CERT_IsCertRevoked(CERTCertificate*) { return 0; }

SECStatus SEC_AddTempNickname(CERTCertDBHandle* handle, char* nickname, SECItem* subjectName) {
  if (handle == nullptr || handle->tempCertDB == nullptr || nickname == nullptr || subjectName == nullptr) {
    return Fail(SECERR_INVALID_ARGS);
  }
  Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname);
  DBT k{key.data(), key.size()};
  DBT v{};
  const int rc = certdb_Get(handle->tempCertDB, &k, &v, 0);
  if (rc == 0) {
    const bool same = v.size == subjectName->len && std::memcmp(v.data, subjectName->data, v.size) == 0;
    return same ? SEC_SUCCESS : Fail(SECERR_BAD_DATABASE);
  }
  DBT s{subjectName->data, subjectName->len};
  if (rc < 0 || certdb_Put(handle->tempCertDB, &k, &s, R_NOOVERWRITE) != 0) return Fail(SECERR_BAD_DATABASE);
  return SEC_SUCCESS;
}

SECStatus SEC_DeleteTempNickname(CERTCertDBHandle* handle, char* nickname) {
  if (nickname == nullptr) return SEC_SUCCESS;
  if (handle == nullptr || handle->tempCertDB == nullptr) return Fail(SECERR_INVALID_ARGS);
  Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname);
  DBT k{key.data(), key.size()};
  return certdb_Del(handle->tempCertDB, &k, 0) == 0 ? SEC_SUCCESS : Fail(SECERR_BAD_DATABASE);
}

SECStatus CERT_TraverseCertsForSubject(CERTCertDBHandle* handle, CERTSubjectList* subjectList,
                                       CERTSubjectCertCallback cb, void* cbarg) {
  if (handle == nullptr || subjectList == nullptr || cb == nullptr) return Fail(SECERR_INVALID_ARGS);
  // The keys first: a callback may change the list.
  std::vector<Bytes> keys;
  {
    Monitor mon(handle);
    for (CERTSubjectNode* n = subjectList->head; n != nullptr; n = n->next) {
      keys.emplace_back(n->certKey.data, n->certKey.data + n->certKey.len);
    }
  }
  SECStatus rv = SEC_SUCCESS;
  for (Bytes& k : keys) {
    SECItem key{0, k.data(), static_cast<unsigned>(k.size())};
    CERTCertificate* c = CERT_FindCertByKey(handle, &key);
    if (c == nullptr) continue;
    rv = cb(c, cbarg);
    CERT_DestroyCertificate(c);
    if (rv == SEC_FAILURE) break;
  }
  return rv;
}

int CERT_NumCertsForCertSubject(CERTCertificate* cert) {
  if (cert == nullptr || cert->subjectList == nullptr) return 0;
  Monitor mon(cert->dbhandle);
  return cert->subjectList->ncerts;
}

// ------------------------------------------------------------ permanent side

SECStatus AddPermSubjectNode(CERTCertificate* cert, char* nickname) {
  if (cert == nullptr || cert->dbhandle == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &cert->derSubject));
  if (!subject) {
    subject.reset(NewDBSubjectEntry(&cert->derSubject, &cert->certKey, &cert->subjectKeyID, nickname, nullptr, 0));
    if (!subject) return SEC_FAILURE;
  } else {
    if (subject->nickname == nullptr && nickname != nullptr &&
        (subject->nickname = PORT_ArenaStrdup(subject->common.arena, nickname)) == nullptr) {
      return SEC_FAILURE;
    }
    if (!ks::cert::InsertIntoSubject(h, subject.get(), cert)) return SEC_FAILURE;
  }
  if (file.Finish(WriteDBSubjectEntry(h, subject.get())) != SEC_SUCCESS) return SEC_FAILURE;
  RefreshListEntry(h, cert->subjectList, cert->derSubject);
  return SEC_SUCCESS;
}

SECStatus RemovePermSubjectNode(CERTCertificate* cert) {
  if (cert == nullptr || cert->dbhandle == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &cert->derSubject));
  if (!subject) return SEC_FAILURE;
  SECStatus rv = SEC_SUCCESS;
  if (subject->ncerts < 2) {
    rv = DeleteDBSubjectEntry(h, &cert->derSubject);
    if (subject->emailAddr != nullptr) (void)DeleteDBSMimeEntry(h, subject->emailAddr);
  } else {
    uint32_t j = 0;
    for (uint32_t i = 0; i < subject->ncerts; ++i) {
      if (SECITEM_CompareItem(&subject->certKeys[i], &cert->certKey) == 0) continue;
      subject->certKeys[j] = subject->certKeys[i];
      subject->keyIDs[j] = subject->keyIDs[i];
      ++j;
    }
    subject->ncerts = j;
    rv = WriteDBSubjectEntry(h, subject.get());
  }
  rv = file.Finish(rv);
  // The store's list of the subject (a record a walk decoded has none of
  // its own) takes the record as the file holds it now.
  CERTSubjectList* list = cert->subjectList;
  if (list == nullptr) (void)GetPointer(h, KeyOf(DB_ENTRY_TYPE_SUBJECT, cert->derSubject), &list);
  RefreshListEntry(h, list, cert->derSubject);
  return rv;
}

SECStatus SEC_DeletePermCertificate(CERTCertificate* cert) {
  if (cert == nullptr) return Fail(SECERR_INVALID_ARGS);
  if (!cert->isperm) return SEC_SUCCESS;
  CERTCertDBHandle* h = cert->dbhandle;
  if (h == nullptr) return Fail(SECERR_INVALID_ARGS);
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  const SECStatus rv = DeleteDBCertEntry(h, &cert->certKey);
  // The nickname record names the subject, which keeps it while it has
  // other certificates.
  const int left = CERT_NumPermCertsForSubject(h, &cert->derSubject);
  if (cert->nickname != nullptr && left <= 1) (void)DeleteDBNicknameEntry(h, cert->nickname);
  (void)RemovePermSubjectNode(cert);
  // Nothing of the certificate leaves the store unless the file lost it.
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) return SEC_FAILURE;
  // The store's own instance, when the caller deleted through another (a
  // record SEC_TraversePermCerts decoded, which the store does not hold),
  // is no longer permanent either: it would still be found, and, released,
  // would leave its node, and its subject's list, in the store.
  CERTCertificate* own = nullptr;
  if (GetPointer(h, KeyOf(DB_ENTRY_TYPE_CERT, cert->certKey), &own) != 0 || own == cert) own = nullptr;
  for (CERTCertificate* c : {cert, own}) {
    if (c != nullptr) ForgetPermanence(c);
  }
  DropNodeOfGone(h, cert);
  return rv;
}

SECStatus CERT_AddTempCertToPerm(CERTCertificate* cert, char* nickname, CERTCertTrust* trust) {
  if (cert == nullptr || cert->dbhandle == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  if (cert->isperm) return Fail(SECERR_INVALID_ARGS);
  if (SEC_CertNicknameConflict(nickname, &cert->derSubject, h)) return Fail(SECERR_INVALID_ARGS);
  DBCertEntry* entry = AddCertToPermDB(h, cert, nickname, trust);
  if (entry == nullptr) return SEC_FAILURE;
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) {
    DestroyDBEntry(&entry->common);
    return SEC_FAILURE;
  }
  char* oldNickname = cert->nickname;
  char* newNickname = nullptr;
  if (entry->nickname != nullptr && (newNickname = PORT_ArenaStrdup(cert->arena, entry->nickname)) == nullptr) {
    DestroyDBEntry(&entry->common);
    return SEC_FAILURE;
  }
  CERT_LockCertTrust(cert);
  cert->nickname = newNickname;
  cert->dbEntry = entry;
  cert->trust = &entry->trust;
  cert->isperm = 1;
  CERT_UnlockCertTrust(cert);
  RefreshListEntry(h, cert->subjectList, cert->derSubject);
  if (oldNickname != nullptr && (newNickname == nullptr || std::strcmp(oldNickname, newNickname) != 0)) {
    (void)SEC_DeleteTempNickname(h, oldNickname);
  }
  if (cert->nickname != nullptr) return SEC_AddTempNickname(h, cert->nickname, &cert->derSubject);
  return SEC_SUCCESS;
}

SECStatus AddNicknameToPermCert(CERTCertificate* cert, char* nickname) {
  if (cert == nullptr || cert->dbhandle == nullptr || cert->dbEntry == nullptr || nickname == nullptr) {
    return Fail(SECERR_INVALID_ARGS);
  }
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  // The record as the file holds it now (its trust may have been changed
  // by another process), with the nickname.
  Entry<DBCertEntry> stored(ReadDBCertEntry(h, &cert->certKey));
  if (!stored) return SEC_FAILURE;
  char* storedName = PORT_ArenaStrdup(stored->common.arena, nickname);
  char* entryName = PORT_ArenaStrdup(cert->dbEntry->common.arena, nickname);
  char* certName = PORT_ArenaStrdup(cert->arena, nickname);
  if (storedName == nullptr || entryName == nullptr || certName == nullptr) return SEC_FAILURE;
  stored->nickname = storedName;
  if (file.Finish(WriteDBCertEntry(h, stored.get())) != SEC_SUCCESS) return SEC_FAILURE;
  cert->dbEntry->nickname = entryName;
  cert->nickname = certName;
  return SEC_SUCCESS;
}

SECStatus AddNicknameToSubject(CERTCertificate* cert, char* nickname) {
  if (cert == nullptr || cert->dbhandle == nullptr || nickname == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &cert->derSubject));
  if (!subject) return SEC_FAILURE;
  // A nickname of a permanent certificate needs its nickname record too,
  // or it would not be found again once the file is reopened.
  if (SEC_CertNicknameConflict(nickname, &cert->derSubject, h)) return Fail(SECERR_INVALID_ARGS);
  Entry<DBNicknameEntry> nick(NewDBNicknameEntry(nickname, &cert->derSubject, 0));
  subject->nickname = PORT_ArenaStrdup(subject->common.arena, nickname);
  if (!nick || subject->nickname == nullptr || WriteDBNicknameEntry(h, nick.get()) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (WriteDBSubjectEntry(h, subject.get()) != SEC_SUCCESS) {
    (void)DeleteDBNicknameEntry(h, nickname);
    return SEC_FAILURE;
  }
  const SECStatus rv = file.Finish(SEC_SUCCESS);
  RefreshListEntry(h, cert->subjectList, cert->derSubject);
  return rv;
}

SECStatus UpdateSubjectWithEmailAddr(CERTCertificate* cert, char* emailAddr) {
  if (cert == nullptr || cert->dbhandle == nullptr || emailAddr == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &cert->derSubject));
  if (!subject) return SEC_FAILURE;
  char* lower = PORT_ArenaStrdup(subject->common.arena, emailAddr);
  if (lower == nullptr) return SEC_FAILURE;
  for (char* p = lower; *p != '\0'; ++p) *p = ks::cert::AsciiLower(*p);
  subject->emailAddr = lower;
  const SECStatus rv = file.Finish(WriteDBSubjectEntry(h, subject.get()));
  RefreshListEntry(h, cert->subjectList, cert->derSubject);
  return rv;
}

SECStatus CERT_AddPermNickname(CERTCertificate* cert, char* nickname) {
  if (cert == nullptr || cert->dbhandle == nullptr || nickname == nullptr) return Fail(SECERR_INVALID_ARGS);
  CERTCertDBHandle* h = cert->dbhandle;
  FileAccess file(h, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  if (cert->nickname != nullptr) return SEC_SUCCESS;
  if (!cert->isperm || cert->dbEntry == nullptr) return Fail(SECERR_INVALID_ARGS);
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &cert->derSubject));
  if (!subject) return SEC_FAILURE;
  if (subject->nickname != nullptr) return file.Finish(AddNicknameToPermCert(cert, subject->nickname));
  if (AddNicknameToSubject(cert, nickname) != SEC_SUCCESS) return SEC_FAILURE;
  if (AddNicknameToPermCert(cert, nickname) != SEC_SUCCESS) return SEC_FAILURE;
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) return SEC_FAILURE;
  return SEC_AddTempNickname(h, cert->nickname, &cert->derSubject);
}

SECStatus CERT_TraversePermCertsForSubject(CERTCertDBHandle* handle, SECItem* derSubject,
                                           CERTSubjectCertCallback cb, void* cbarg) {
  const ks::db185::CallScope call;
  if (handle == nullptr || derSubject == nullptr || cb == nullptr) return Fail(SECERR_INVALID_ARGS);
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, derSubject));
  if (!subject) return SEC_FAILURE;
  SECStatus rv = SEC_SUCCESS;
  for (uint32_t i = 0; i < subject->ncerts; ++i) {
    CERTCertificate* c = CERT_FindCertByKey(handle, &subject->certKeys[i]);
    if (c == nullptr) continue;
    rv = cb(c, cbarg);
    CERT_DestroyCertificate(c);
    if (rv == SEC_FAILURE) break;
  }
  return rv;
}

SECStatus CERT_RenamePermSubject(CERTCertDBHandle* handle, const SECItem* derSubject, const char* nickname,
                                 ks::cert::Journal* journal) {
  if (handle == nullptr || derSubject == nullptr || journal == nullptr) return Fail(SECERR_INVALID_ARGS);
  FileAccess file(handle, FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, derSubject));
  if (!subject) return SEC_FAILURE;
  const std::string old = subject->nickname != nullptr ? subject->nickname : "";
  if (nickname != nullptr ? old == nickname : old.empty()) return SEC_SUCCESS;
  if (nickname != nullptr && SEC_CertNicknameConflict(nickname, derSubject, handle)) {
    return Fail(SECERR_CERT_NICKNAME_COLLISION);
  }
  auto copy = [nickname](DBEntryCommon& e) {
    return nickname != nullptr ? PORT_ArenaStrdup(e.arena, nickname) : nullptr;
  };
  for (uint32_t i = 0; i < subject->ncerts; ++i) {
    Entry<DBCertEntry> record(ReadDBCertEntry(handle, &subject->certKeys[i]));
    if (!record) return SEC_FAILURE;
    record->nickname = copy(record->common);
    if ((nickname != nullptr && record->nickname == nullptr) ||
        !journal->Before(KeyOf(DB_ENTRY_TYPE_CERT, subject->certKeys[i])) ||
        WriteDBCertEntry(handle, record.get()) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  if (!old.empty()) {
    const int err = PORT_GetError();
    Entry<DBNicknameEntry> record(ReadDBNicknameEntry(handle, old.c_str()));
    PORT_SetError(err);
    if (record && SECITEM_CompareItem(&record->subjectName, derSubject) == 0 &&
        (!journal->Before(KeyOf(DB_ENTRY_TYPE_NICKNAME, old.c_str())) ||
         DeleteDBNicknameEntry(handle, old.c_str()) != SEC_SUCCESS)) {
      return SEC_FAILURE;
    }
    // The index finds the subject under its old name no more (a name
    // missing there is looked up in the file).
    Bytes key = KeyOf(DB_ENTRY_TYPE_NICKNAME, old.c_str());
    DBT k{key.data(), key.size()};
    DBT v{};
    if (certdb_Get(handle->tempCertDB, &k, &v, 0) == 0 && v.size == derSubject->len &&
        std::memcmp(v.data, derSubject->data, v.size) == 0) {
      DelKey(handle, key);
    }
  }
  if (nickname != nullptr) {
    Entry<DBNicknameEntry> record(NewDBNicknameEntry(nickname, derSubject, 0));
    if (!record || !journal->Before(KeyOf(DB_ENTRY_TYPE_NICKNAME, nickname)) ||
        WriteDBNicknameEntry(handle, record.get()) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  subject->nickname = copy(subject->common);
  if ((nickname != nullptr && subject->nickname == nullptr) ||
      !journal->Before(KeyOf(DB_ENTRY_TYPE_SUBJECT, *derSubject)) ||
      WriteDBSubjectEntry(handle, subject.get()) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return file.Finish(SEC_SUCCESS);
}

void CERT_FollowPermSubjectName(CERTCertDBHandle* handle, const SECItem* derSubject) {
  if (handle == nullptr || derSubject == nullptr) return;
  Monitor mon(handle);
  const int err = PORT_GetError();
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(handle, derSubject));
  PORT_SetError(err);
  if (!subject) return;
  const char* name = subject->nickname;
  for (uint32_t i = 0; i < subject->ncerts; ++i) {
    CERTCertificate* c = nullptr;
    if (GetPointer(handle, KeyOf(DB_ENTRY_TYPE_CERT, subject->certKeys[i]), &c) == 0 && c->isperm) {
      TakeRecordNickname(c, name);
    }
  }
  CERTSubjectList* list = nullptr;
  if (GetPointer(handle, KeyOf(DB_ENTRY_TYPE_SUBJECT, *derSubject), &list) == 0) {
    RefreshListEntry(handle, list, *derSubject);
  }
  if (name != nullptr) {
    (void)SEC_AddTempNickname(handle, const_cast<char*>(name), const_cast<SECItem*>(derSubject));
    PORT_SetError(err);
  }
}

SECStatus CERT_TraversePermCertsForNickname(CERTCertDBHandle* handle, char* nickname, CERTSubjectCertCallback cb,
                                            void* cbarg) {
  const ks::db185::CallScope call;
  if (handle == nullptr || nickname == nullptr) return Fail(SECERR_INVALID_ARGS);
  Entry<DBNicknameEntry> nick(ReadDBNicknameEntry(handle, nickname));
  if (nick) return CERT_TraversePermCertsForSubject(handle, &nick->subjectName, cb, cbarg);
  Entry<DBSMimeEntry> smime(ReadDBSMimeEntry(handle, nickname));
  if (smime) return CERT_TraversePermCertsForSubject(handle, &smime->subjectName, cb, cbarg);
  return SEC_FAILURE;
}

SECStatus CERT_OpenVolatileCertDB(CERTCertDBHandle* handle) {
  if (handle == nullptr) return Fail(SECERR_BAD_DATABASE);
  certdb_InitDBLock();
  *handle = CERTCertDBHandle{};
  handle->dbMon = PR_NewMonitor();
  handle->tempCertDB = dbopen(nullptr, O_RDWR | O_CREAT, 0600, DB_HASH, nullptr);
  handle->permCertDB = dbopen(nullptr, O_RDWR | O_CREAT, 0600, DB_HASH, nullptr);
  bool ok = handle->dbMon != nullptr && handle->tempCertDB != nullptr && handle->permCertDB != nullptr;
  if (ok) {
    Entry<DBVersionEntry> version(NewDBVersionEntry(0));
    ok = version && WriteDBVersionEntry(handle, version.get()) == SEC_SUCCESS &&
         CERT_InitCertDB(handle) == SEC_SUCCESS && CERT_AddNewCerts(handle) == SEC_SUCCESS;
  }
  if (!ok) {
    CERT_CloseCertDB(handle);
    return Fail(SECERR_BAD_DATABASE);
  }
  return SEC_SUCCESS;
}
