// The built-in token's objects: attribute tables, object handles and
// references, and the entry points that create, copy, destroy, read, change
// and find objects. What each class requires is in token_classes.cpp.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/internal.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/item.h"

namespace ks::pkcs11 {
namespace {

InternalTokenAttribute* NewAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  auto* a = new (std::nothrow) InternalTokenAttribute{};
  if (a == nullptr) return nullptr;
  a->attrib.type = type;
  a->attrib.ulValueLen = len;
  if (len != 0) {
    a->attrib.pValue = new (std::nothrow) unsigned char[len];
    if (a->attrib.pValue == nullptr) {
      delete a;
      return nullptr;
    }
    std::memcpy(a->attrib.pValue, value, len);
  }
  return a;
}

void FreeAttribute(InternalTokenAttribute* a) {
  if (a->attrib.pValue != nullptr) {
    explicit_bzero(a->attrib.pValue, a->attrib.ulValueLen);
    delete[] static_cast<unsigned char*>(a->attrib.pValue);
  }
  delete a;
}

// The last reference of an object: its label, attributes and decoded form.
void DestroyObjectRecord(InternalTokenObject* obj) {
  if (obj->label != nullptr) {
    explicit_bzero(obj->label, std::strlen(obj->label));
    delete[] obj->label;
  }
  for (InternalTokenAttribute*& chain : obj->head) {
    while (chain != nullptr) {
      InternalTokenAttribute* a = chain;
      chain = a->next;
      FreeAttribute(a);
    }
  }
  if (obj->objectInfo != nullptr && obj->infoFree != nullptr) obj->infoFree(obj->objectInfo);
  if ((obj->handle & kTokenKindMask) == kTokenPrivKey) pk11_DropCachedPrivKey(obj);
  PR_DestroyLock(obj->refLock);
  PR_DestroyLock(obj->attributeLock);
  delete obj;
}

InternalTokenObject* FindObjectLocked(InternalTokenSlot* slot, CK_OBJECT_HANDLE handle) {
  for (InternalTokenObject* o = slot->tokObjects[handle & (kObjectBuckets - 1)]; o != nullptr; o = o->next) {
    if (o->handle == handle) return o;
  }
  return nullptr;
}

// The index's key of a class and a public value (unsigned).
std::string IndexKey(CK_OBJECT_CLASS cls, const std::vector<unsigned char>& publicValue) {
  std::string key(1, static_cast<char>(cls));
  key.append(reinterpret_cast<const char*>(publicValue.data()), publicValue.size());
  return key;
}

// Whether an object is filed in the slot's index: a token certificate or
// key.
bool Indexable(const InternalTokenObject* obj) {
  return (obj->handle & kTokenBit) != 0 &&
         (obj->objclass == CKO_CERTIFICATE || obj->objclass == CKO_PUBLIC_KEY || obj->objclass == CKO_PRIVATE_KEY);
}

}  // namespace

// The slot's token objects by class and public value (InternalTokenSlot).
// Only objects linked into the table are filed; each holds no reference of
// its own (the table's keeps it alive while it is filed).
struct TokenObjectIndex {
  std::unordered_map<std::string, std::vector<InternalTokenObject*>> objects;
};

namespace {

// Takes a linked object out of the slot's index (its public value stays:
// holders of a reference may still read it).
void UnfileObjectLocked(InternalTokenObject* obj) {
  if (!obj->indexed) return;
  TokenObjectIndex* index = obj->slot->tokenIndex;
  auto it = index->objects.find(IndexKey(obj->objclass, obj->publicValue));
  if (it == index->objects.end()) return;
  std::erase(it->second, obj);
  if (it->second.empty()) index->objects.erase(it);
}

// Takes the object out of the slot's table and its session's list. Object
// lock held; true when it was linked (the caller then drops the table's
// reference).
bool UnlinkObjectLocked(InternalTokenObject* obj) {
  if (!obj->linked) return false;
  UnfileObjectLocked(obj);
  InternalTokenSlot* slot = obj->slot;
  if (obj->prev != nullptr) {
    obj->prev->next = obj->next;
  } else {
    slot->tokObjects[obj->handle & (kObjectBuckets - 1)] = obj->next;
  }
  if (obj->next != nullptr) obj->next->prev = obj->prev;
  obj->next = obj->prev = nullptr;
  if (obj->session != nullptr) {
    if (obj->sessPrev != nullptr) {
      obj->sessPrev->sessNext = obj->sessNext;
    } else {
      obj->session->objects = obj->sessNext;
    }
    if (obj->sessNext != nullptr) obj->sessNext->sessPrev = obj->sessPrev;
    obj->sessNext = obj->sessPrev = nullptr;
    obj->session = nullptr;
  }
  obj->linked = false;
  return true;
}

bool pk11_isSensitive(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    case CKA_VALUE:
      return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    default:
      return false;
  }
}

struct AttrLock {
  explicit AttrLock(InternalTokenObject* o) : o_(o) { PR_Lock(o_->attributeLock); }
  ~AttrLock() { PR_Unlock(o_->attributeLock); }
  AttrLock(const AttrLock&) = delete;
  AttrLock& operator=(const AttrLock&) = delete;
  InternalTokenObject* o_;
};

bool IsRwSession(InternalTokenSession* s) {
  PR_Lock(s->slot->sessionLock);
  const bool rw = (s->info.flags & CKF_RW_SESSION) != 0;
  PR_Unlock(s->slot->sessionLock);
  return rw;
}

// Under the object's attribute lock.
bool IsPrivateLocked(InternalTokenObject* o) { return IsTrue(o, CKA_PRIVATE); }
bool IsPrivate(InternalTokenObject* o) {
  AttrLock lock(o);
  return IsPrivateLocked(o);
}

}  // namespace

// The template entries a caller hands in: values present where lengths say
// so, and CK_ULONG values of their exact size.
CK_RV CheckTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) {
  if (t == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (t[i].pValue == nullptr && t[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    if (IsUlongAttribute(t[i].type) && t[i].ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// ------------------------------------------------------------- attributes

bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_VALUE_LEN:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VENDOR_TRUST_USAGE:
      return true;
    default:
      return false;
  }
}

InternalTokenAttribute* FindAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) {
  for (InternalTokenAttribute* a = obj->head[type & (kAttributeBuckets - 1)]; a != nullptr; a = a->next) {
    if (a->attrib.type == type) return a;
  }
  return nullptr;
}

bool HasAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) { return FindAttribute(obj, type) != nullptr; }

bool IsTrue(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) {
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  return a != nullptr && a->attrib.ulValueLen >= 1 && static_cast<const unsigned char*>(a->attrib.pValue)[0] != 0;
}

bool ReadUlong(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  if (a == nullptr || a->attrib.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(out, a->attrib.pValue, sizeof(CK_ULONG));
  return true;
}

CK_RV AddAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  InternalTokenAttribute* a = NewAttribute(type, value, len);
  if (a == nullptr) return CKR_HOST_MEMORY;
  InternalTokenAttribute*& bucket = obj->head[type & (kAttributeBuckets - 1)];
  a->next = bucket;
  bucket = a;
  return CKR_OK;
}

void DeleteAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) {
  InternalTokenAttribute** link = &obj->head[type & (kAttributeBuckets - 1)];
  while (*link != nullptr) {
    InternalTokenAttribute* a = *link;
    if (a->attrib.type == type) {
      *link = a->next;
      FreeAttribute(a);
    } else {
      link = &a->next;
    }
  }
}

CK_RV pk11_forceAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  // The new value is made first, so a failure leaves the old one.
  InternalTokenAttribute* a = NewAttribute(type, value, len);
  if (a == nullptr) return CKR_HOST_MEMORY;
  DeleteAttribute(obj, type);
  InternalTokenAttribute*& bucket = obj->head[type & (kAttributeBuckets - 1)];
  a->next = bucket;
  bucket = a;
  return CKR_OK;
}

CK_RV pk11_forceNumber(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const SECItem& number) {
  unsigned int skip = 0;
  while (skip + 1 < number.len && number.data[skip] == 0) ++skip;
  return pk11_forceAttribute(obj, type, number.len != 0 ? number.data + skip : nullptr, number.len - skip);
}

CK_RV pk11_defaultAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  if (HasAttribute(obj, type)) return CKR_OK;
  return AddAttribute(obj, type, value, len);
}

CK_RV DefaultBool(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return pk11_defaultAttribute(obj, type, &b, sizeof b);
}

CK_RV ForceBool(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return pk11_forceAttribute(obj, type, &b, sizeof b);
}

CK_RV ForceUlong(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return pk11_forceAttribute(obj, type, &value, sizeof value);
}

namespace {

bool AttributeItem(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out, bool sign) {
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  if (a == nullptr) return false;
  const auto* p = static_cast<const unsigned char*>(a->attrib.pValue);
  out->clear();
  if (sign && a->attrib.ulValueLen != 0 && (p[0] & 0x80) != 0) out->push_back(0);
  if (a->attrib.ulValueLen != 0) out->insert(out->end(), p, p + a->attrib.ulValueLen);
  return true;
}

}  // namespace

bool pk11_Attribute2SecItem(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out) {
  return AttributeItem(obj, type, out, false);
}

bool pk11_Attribute2SSecItem(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out) {
  return AttributeItem(obj, type, out, true);
}

Modify pk11_modifyType(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_VALUE_LEN:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_LOCAL:  // where the key was made is a fact, not a setting
    case CKA_VENDOR_KEYDB_INDEX:
      return Modify::kNever;
    case CKA_VALUE:
      return cls == CKO_DATA ? Modify::kAlways : Modify::kNever;
    case CKA_SUBJECT:
      return cls == CKO_CERTIFICATE ? Modify::kNever : Modify::kAlways;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
      return Modify::kOnCopy;
    case CKA_SENSITIVE:
      return Modify::kSensitive;
    case CKA_EXTRACTABLE:
      return Modify::kExtractable;
    default:
      return Modify::kAlways;
  }
}

namespace {

// Whether a template entry may change the object (attribute lock held), as
// C_SetAttributeValue may: a type the object holds, on a modifiable object,
// that may change at all (CKA_SENSITIVE only to true, CKA_EXTRACTABLE only
// to false). A copy's template may besides make the copy a token or a
// session object, private (never public again), or unmodifiable (never
// modifiable again); an entry equal to the source's value changes nothing.
// So a copy never allows a use, a way out or a change its source does not.
CK_RV CheckChange(InternalTokenObject* obj, const CK_ATTRIBUTE& t, bool copy) {
  const InternalTokenAttribute* a = FindAttribute(obj, t.type);
  if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  const auto* value = static_cast<const unsigned char*>(t.pValue);
  if (copy && a->attrib.ulValueLen == t.ulValueLen &&
      (t.ulValueLen == 0 || std::memcmp(a->attrib.pValue, value, t.ulValueLen) == 0)) {
    return CKR_OK;
  }
  const bool truth = t.ulValueLen >= 1 && value[0] != 0;
  if (copy) {
    switch (t.type) {
      case CKA_TOKEN:
        return CKR_OK;
      case CKA_PRIVATE:
        return truth || !IsTrue(obj, CKA_PRIVATE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
      case CKA_MODIFIABLE:
        return !truth || IsTrue(obj, CKA_MODIFIABLE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
      default:
        break;
    }
  }
  if (HasAttribute(obj, CKA_MODIFIABLE) && !IsTrue(obj, CKA_MODIFIABLE)) return CKR_ATTRIBUTE_READ_ONLY;
  const unsigned char first = t.ulValueLen >= 1 ? value[0] : 0xff;
  switch (pk11_modifyType(t.type, obj->objclass)) {
    case Modify::kAlways:
      return CKR_OK;
    case Modify::kSensitive:
      return first == 1 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case Modify::kExtractable:
      return first == 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    default:
      return CKR_ATTRIBUTE_READ_ONLY;
  }
}

}  // namespace

// --------------------------------------------------------------- objects

InternalTokenObject* NewObject(InternalTokenSlot* slot) {
  auto* o = new (std::nothrow) InternalTokenObject{};
  if (o == nullptr) return nullptr;
  o->refLock = PR_NewLock();
  o->attributeLock = PR_NewLock();
  if (o->refLock == nullptr || o->attributeLock == nullptr) {
    if (o->refLock != nullptr) PR_DestroyLock(o->refLock);
    if (o->attributeLock != nullptr) PR_DestroyLock(o->attributeLock);
    delete o;
    return nullptr;
  }
  o->refCount = 1;
  o->slot = slot;
  o->objclass = kClassUnknown;
  return o;
}

void FreeObject(InternalTokenObject* obj) {
  PR_Lock(obj->refLock);
  const bool last = --obj->refCount == 0;
  PR_Unlock(obj->refLock);
  if (last) DestroyObjectRecord(obj);
}

InternalTokenObject* ObjectFromHandle(InternalTokenSlot* slot, CK_OBJECT_HANDLE handle) {
  PR_Lock(slot->objectLock);
  InternalTokenObject* o = FindObjectLocked(slot, handle);
  if (o != nullptr) {
    PR_Lock(o->refLock);
    o->refCount++;
    PR_Unlock(o->refLock);
  }
  PR_Unlock(slot->objectLock);
  return o;
}

CK_OBJECT_HANDLE NextObjectHandle(InternalTokenSlot* slot) {
  PR_Lock(slot->objectLock);
  CK_OBJECT_HANDLE h = 0;
  for (CK_OBJECT_HANDLE tries = 0; tries <= kObjectCounterMask; ++tries) {
    CK_OBJECT_HANDLE n = slot->tokenIDCount & kObjectCounterMask;
    if (n == 0) n = 1;
    slot->tokenIDCount = (n + 1) & kObjectCounterMask;
    // A counter value is used by one object of whatever kind.
    if (FindObjectLocked(slot, n) == nullptr && FindObjectLocked(slot, n | kTokenCert) == nullptr &&
        FindObjectLocked(slot, n | kTokenPrivKey) == nullptr && FindObjectLocked(slot, n | kTokenPubKey) == nullptr) {
      h = n;
      break;
    }
  }
  PR_Unlock(slot->objectLock);
  return h;
}

void AddObject(InternalTokenSlot* slot, InternalTokenSession* session, InternalTokenObject* obj) {
  obj->slot = slot;
  // The public value it stands for, read before the object is reachable
  // (no other thread reads it until then).
  std::vector<unsigned char> publicValue;
  const bool indexable = Indexable(obj);
  if (indexable) {
    PR_Lock(obj->attributeLock);
    publicValue = obj->objclass == CKO_CERTIFICATE ? CertObjectPublicValue(obj) : KeyObjectPublicValue(obj);
    PR_Unlock(obj->attributeLock);
  }
  PR_Lock(slot->objectLock);
  if (indexable) {
    if (slot->tokenIndex == nullptr) slot->tokenIndex = new TokenObjectIndex;
    obj->publicValue = std::move(publicValue);
    obj->indexed = true;
    slot->tokenIndex->objects[IndexKey(obj->objclass, obj->publicValue)].push_back(obj);
  }
  if ((obj->handle & kTokenBit) == 0 && session != nullptr) {
    obj->session = session;
    obj->sessNext = session->objects;
    obj->sessPrev = nullptr;
    if (session->objects != nullptr) session->objects->sessPrev = obj;
    session->objects = obj;
  }
  InternalTokenObject*& bucket = slot->tokObjects[obj->handle & (kObjectBuckets - 1)];
  obj->next = bucket;
  obj->prev = nullptr;
  if (bucket != nullptr) bucket->prev = obj;
  bucket = obj;
  obj->linked = true;
  PR_Unlock(slot->objectLock);
}

std::vector<InternalTokenObject*> FindTokenObjects(InternalTokenSlot* slot, CK_OBJECT_CLASS cls,
                                                   const std::vector<unsigned char>& publicValue) {
  std::vector<InternalTokenObject*> found;
  const std::vector<unsigned char> value = pk11_Unsigned(publicValue.data(), publicValue.size());
  if (value.empty()) return found;
  const std::string key = IndexKey(cls, value);
  PR_Lock(slot->objectLock);
  if (slot->tokenIndex != nullptr) {
    if (auto it = slot->tokenIndex->objects.find(key); it != slot->tokenIndex->objects.end()) {
      for (InternalTokenObject* o : it->second) {
        PR_Lock(o->refLock);
        o->refCount++;
        PR_Unlock(o->refLock);
        found.push_back(o);
      }
    }
  }
  PR_Unlock(slot->objectLock);
  return found;
}

InternalTokenObject* FindTokenObject(InternalTokenSlot* slot, CK_OBJECT_CLASS cls,
                                     const std::vector<unsigned char>& publicValue) {
  std::vector<InternalTokenObject*> found = FindTokenObjects(slot, cls, publicValue);
  if (found.empty()) return nullptr;
  for (size_t i = 1; i < found.size(); ++i) FreeObject(found[i]);
  return found.front();
}

void UnlinkObject(InternalTokenObject* obj) {
  InternalTokenSlot* slot = obj->slot;
  PR_Lock(slot->objectLock);
  const bool dropped = UnlinkObjectLocked(obj);
  PR_Unlock(slot->objectLock);
  if (dropped) FreeObject(obj);
}

void DeleteSessionObjects(InternalTokenSession* session) {
  InternalTokenSlot* slot = session->slot;
  if (slot == nullptr) return;
  for (;;) {
    PR_Lock(slot->objectLock);
    InternalTokenObject* o = session->objects;
    const bool dropped = o != nullptr && UnlinkObjectLocked(o);
    PR_Unlock(slot->objectLock);
    if (o == nullptr) break;
    if (dropped) FreeObject(o);
  }
}

void DropSlotObjects(InternalTokenSlot* slot) {
  std::vector<InternalTokenObject*> all;
  PR_Lock(slot->objectLock);
  for (InternalTokenObject*& chain : slot->tokObjects) {
    while (chain != nullptr) {
      InternalTokenObject* o = chain;
      UnlinkObjectLocked(o);
      all.push_back(o);
    }
  }
  PR_Unlock(slot->objectLock);
  for (InternalTokenObject* o : all) FreeObject(o);
}

void FreeSearch(InternalTokenSearch* search) {
  if (search == nullptr) return;
  delete[] search->handles;
  delete search;
}

// The rules every new object passes (created, copied, imported from
// outside): defaults, login and session checks, its handle, its class's
// rules. On success the object is in the slot; on failure the caller frees
// it.
CK_RV pk11_handleObject(InternalTokenSession* session, InternalTokenObject* obj, SECKEYLowPrivateKey* presetPrivKey) {
  InternalTokenSlot* slot = session->slot;
  CK_RV rv = DefaultBool(obj, CKA_TOKEN, false);
  // A token private key is private unless its template says otherwise (and
  // then its class rules refuse it): every later process reads it so.
  CK_ULONG givenClass = 0;
  const bool tokenPrivateKey =
      IsTrue(obj, CKA_TOKEN) && ReadUlong(obj, CKA_CLASS, &givenClass) && givenClass == CKO_PRIVATE_KEY;
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_PRIVATE, tokenPrivateKey);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_LABEL, nullptr, 0);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_MODIFIABLE, true);
  if (rv != CKR_OK) return rv;
  if (IsTrue(obj, CKA_PRIVATE) && !SlotAllowsPrivate(slot)) return CKR_USER_NOT_LOGGED_IN;
  if (IsTrue(obj, CKA_TOKEN) && !IsRwSession(session)) return CKR_SESSION_READ_ONLY;
  // A token object may write a database record and stands for it from
  // then on: an import of the key database waits until it is in the table.
  // It follows the files first, so that an object of a record another
  // process deleted is not doubled by one written again.
  std::optional<ImportLock> importing;
  if (IsTrue(obj, CKA_TOKEN)) {
    importing.emplace(slot);
    if (slot->slotID != kGenericSlotID) (void)pk11_FollowFilesLocked(slot);
  }
  obj->handle = NextObjectHandle(slot);
  if (obj->handle == 0) return CKR_HOST_MEMORY;
  CK_ULONG cls = 0;
  if (!HasAttribute(obj, CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
  if (!ReadUlong(obj, CKA_CLASS, &cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
  obj->objclass = cls;
  if (rv = pk11_CheckAttributeTypes(obj); rv != CKR_OK) return rv;
  switch (cls) {
    case CKO_DATA:
      rv = HandleDataObject(obj);
      break;
    case CKO_CERTIFICATE:
      rv = HandleCertObject(session, obj);
      break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY:
      rv = HandleKeyObject(session, obj, presetPrivKey);
      break;
    default:
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (rv != CKR_OK) return rv;
  if (obj->existing == 0) AddObject(slot, session, obj);
  return CKR_OK;
}

}  // namespace ks::pkcs11

using namespace ks::pkcs11;

extern "C" CK_RV KSC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE_PTR phObject) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
  InternalTokenObject* obj = NewObject(s->slot);
  if (obj == nullptr) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (AddAttribute(obj, pTemplate[i].type, pTemplate[i].pValue, pTemplate[i].ulValueLen) != CKR_OK) {
      FreeObject(obj);
      return CKR_HOST_MEMORY;
    }
  }
  const CK_RV rv = pk11_handleObject(s.get(), obj, nullptr);
  if (rv != CKR_OK) {
    FreeObject(obj);
    return rv;
  }
  *phObject = obj->handle;
  // A record the slot shows already: its object, not a second one.
  if (obj->existing != 0) {
    *phObject = obj->existing;
    FreeObject(obj);
  }
  return CKR_OK;
}

extern "C" CK_RV KSC_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  ObjRef src(s->slot, hObject);
  if (!src) return CKR_OBJECT_HANDLE_INVALID;
  if (phNewObject == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
  // A private object is not copied (into a public one, say) by whoever may
  // not see it.
  if (IsPrivate(src.get()) && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  const CK_OBJECT_CLASS cls = src->objclass;

  InternalTokenObject* obj = NewObject(s->slot);
  if (obj == nullptr) return CKR_HOST_MEMORY;
  auto fail = [&](CK_RV rv) {
    FreeObject(obj);
    return rv;
  };
  {
    AttrLock lock(src.get());
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& t = pTemplate[i];
      if (CK_RV rv = CheckChange(src.get(), t, true); rv != CKR_OK) return fail(rv);
      if (AddAttribute(obj, t.type, t.pValue, t.ulValueLen) != CKR_OK) return fail(CKR_HOST_MEMORY);
    }
    for (InternalTokenAttribute* chain : src->head) {
      for (InternalTokenAttribute* a = chain; a != nullptr; a = a->next) {
        if (HasAttribute(obj, a->attrib.type)) continue;
        if (AddAttribute(obj, a->attrib.type, a->attrib.pValue, a->attrib.ulValueLen) != CKR_OK) {
          return fail(CKR_HOST_MEMORY);
        }
      }
    }
  }
  obj->copied = true;
  // A token copy of a private key is private unless the copy's template says
  // otherwise, as a created token private key is: the source's "public"
  // (a session key made without CKA_PRIVATE, as Java's provider makes its
  // pairs before it stores one) is not the copy's choice, and every later
  // process reads the stored key as private. A template's CKA_PRIVATE false
  // is still refused by the class rules.
  if (cls == CKO_PRIVATE_KEY && IsTrue(obj, CKA_TOKEN) &&
      std::none_of(pTemplate, pTemplate + ulCount, [](const CK_ATTRIBUTE& t) { return t.type == CKA_PRIVATE; })) {
    if (ForceBool(obj, CKA_PRIVATE, true) != CKR_OK) return fail(CKR_HOST_MEMORY);
  }
  // A private key is copied from the source's own record: a sensitive
  // source no longer holds its private values as attributes.
  SECKEYLowPrivateKey* preset = nullptr;
  if (cls == CKO_PRIVATE_KEY) {
    const std::shared_ptr<SECKEYLowPrivateKey> key = pk11_GetPrivKey(src.get());
    if (key == nullptr) return fail(CKR_DEVICE_ERROR);
    preset = SECKEY_CopyLowPrivateKey(key.get());
    if (preset == nullptr) return fail(CKR_HOST_MEMORY);
  }
  const CK_RV rv = pk11_handleObject(s.get(), obj, preset);
  SECKEY_LowDestroyPrivateKey(preset);
  if (rv != CKR_OK) return fail(rv);
  *phNewObject = obj->handle;
  // A record the slot shows already: its object, not a second one.
  if (obj->existing != 0) {
    *phNewObject = obj->existing;
    FreeObject(obj);
  }
  return CKR_OK;
}

extern "C" CK_RV KSC_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenSlot* slot = s->slot;
  // A token object is looked up after the slot followed the files: one
  // whose record another process deleted is no object any more
  // (CKR_OBJECT_HANDLE_INVALID), where deleting its record again failed.
  // The backing record goes first: when the database refuses, the object
  // stays, so the slot never shows less than the file holds. An import does
  // not run in between (it would bring the key back).
  std::optional<ImportLock> importing;
  if ((hObject & kTokenBit) != 0 && slot->slotID != kGenericSlotID) {
    importing.emplace(slot);
    (void)pk11_FollowFilesLocked(slot);
  }
  ObjRef obj(slot, hObject, ObjRef::kFollowed);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (IsPrivate(obj.get()) && !SlotAllowsPrivate(slot)) return CKR_USER_NOT_LOGGED_IN;
  if ((obj->handle & kTokenBit) != 0 && !IsRwSession(s.get())) return CKR_SESSION_READ_ONLY;
  const bool tokenPub = (obj->handle & kTokenKindMask) == kTokenPubKey;
  if ((obj->inDB || tokenPub) && !importing) importing.emplace(slot);
  // A token public key stands beside its stored private key in every later
  // process: it is refused rather than gone for this process alone.
  if (tokenPub) {
    if (CK_RV rv = pk11_PublicKeyMayGo(obj.get()); rv != CKR_OK) return rv;
  }
  std::vector<InternalTokenObject*> twins;
  if (obj->inDB && obj->objclass == CKO_CERTIFICATE) twins = pk11_CertTwins(obj.get());
  if (obj->inDB) {
    if (CK_RV rv = DeleteFromDatabase(obj.get()); rv != CKR_OK) {
      for (InternalTokenObject* t : twins) FreeObject(t);
      return rv;
    }
  }
  UnlinkObject(obj.get());
  // What a later process shows of the key's pair goes with its record.
  if (obj->inDB && obj->objclass == CKO_PRIVATE_KEY) pk11_DropPairOf(obj.get());
  if (obj->inDB && obj->objclass == CKO_CERTIFICATE) {
    // Other objects of the certificate stood for the same record; and its
    // key's pair shows what every later process shows without it.
    for (InternalTokenObject* t : twins) {
      UnlinkObject(t);
      FreeObject(t);
    }
    pk11_UserCertsChanged(slot, CertObjectPublicValue(obj.get()));
  }
  return CKR_OK;
}

extern "C" CK_RV KSC_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR pulSize) {
  if (pulSize != nullptr) *pulSize = 0;
  return CKR_OK;
}

extern "C" CK_RV KSC_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  ObjRef obj(s->slot, hObject);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  if (IsPrivate(obj.get()) && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  AttrLock lock(obj.get());
  const bool sensitive = IsTrue(obj.get(), CKA_SENSITIVE);
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& t = pTemplate[i];
    if (sensitive && pk11_isSensitive(t.type, obj->objclass)) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_ATTRIBUTE_SENSITIVE;
    }
    const InternalTokenAttribute* a = FindAttribute(obj.get(), t.type);
    if (a == nullptr) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (t.pValue == nullptr) {
      t.ulValueLen = a->attrib.ulValueLen;
    } else if (t.ulValueLen < a->attrib.ulValueLen) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (a->attrib.ulValueLen != 0) std::memcpy(t.pValue, a->attrib.pValue, a->attrib.ulValueLen);
      t.ulValueLen = a->attrib.ulValueLen;
    }
  }
  return rv;
}

extern "C" CK_RV KSC_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  // A token object changes after the slot followed the files (a record
  // another process deleted has no object to change any more); a stored
  // key's new label, identifier or subject is its pair's, and its token
  // public key follows with no other change of the pair in between.
  std::optional<ImportLock> importing;
  if ((hObject & kTokenBit) != 0 && s->slot->slotID != kGenericSlotID) {
    importing.emplace(s->slot);
    (void)pk11_FollowFilesLocked(s->slot);
  }
  ObjRef obj(s->slot, hObject, ObjRef::kFollowed);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
  if (IsPrivate(obj.get()) && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  if ((obj->handle & kTokenBit) != 0 && !IsRwSession(s.get())) return CKR_SESSION_READ_ONLY;
  const bool storedKey = obj->inDB && obj->objclass == CKO_PRIVATE_KEY;
  const bool renamed = storedKey && std::any_of(pTemplate, pTemplate + ulCount, [](const CK_ATTRIBUTE& t) {
                         return t.type == CKA_LABEL || t.type == CKA_ID || t.type == CKA_SUBJECT;
                       });
  if (renamed && !importing) importing.emplace(s->slot);
  // A token key's new identifier, subject or limits are encrypted into its
  // record under the slot's hashed PIN, taken before the attribute lock.
  std::unique_ptr<SECItem, void (*)(SECItem*)> password(nullptr, [](SECItem* i) { SECITEM_ZfreeItem(i, PR_TRUE); });
  if (storedKey && std::any_of(pTemplate, pTemplate + ulCount,
                               [](const CK_ATTRIBUTE& t) { return pk11_KeyRecordNeedsPassword(t.type); })) {
    password.reset(CopySlotPassword(s->slot));
  }
  CK_RV rv = CKR_OK;
  {
    AttrLock lock(obj.get());
    if (HasAttribute(obj.get(), CKA_MODIFIABLE) && !IsTrue(obj.get(), CKA_MODIFIABLE)) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    for (CK_ULONG i = 0; i < ulCount && rv == CKR_OK; ++i) {
      const CK_ATTRIBUTE& t = pTemplate[i];
      rv = CheckChange(obj.get(), t, false);
      if (rv == CKR_OK) rv = pk11_CheckTokenCertChange(obj.get(), t.type, t.pValue, t.ulValueLen);
      if (rv == CKR_OK) rv = pk11_UpdateKeyRecord(obj.get(), t.type, t.pValue, t.ulValueLen, password.get());
      if (rv == CKR_OK && pk11_forceAttribute(obj.get(), t.type, t.pValue, t.ulValueLen) != CKR_OK) {
        rv = CKR_HOST_MEMORY;
      }
    }
  }
  // Entries before a refused one stay changed, on both keys.
  if (renamed) pk11_FollowPairNames(obj.get());
  return rv;
}

namespace {

// Whether the object holds every template entry with exactly its bytes.
// Attribute lock held.
bool MatchesLocked(InternalTokenObject* o, const CK_ATTRIBUTE* t, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const InternalTokenAttribute* a = FindAttribute(o, t[i].type);
    if (a == nullptr || a->attrib.ulValueLen != t[i].ulValueLen) return false;
    if (t[i].ulValueLen != 0 && std::memcmp(a->attrib.pValue, t[i].pValue, t[i].ulValueLen) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" CK_RV KSC_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (CK_RV rv = CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
  InternalTokenSlot* slot = s->slot;
  const bool allowPrivate = SlotAllowsPrivate(slot);
  if (slot->slotID != kGenericSlotID) {
    // A search reflects the files as they are when it starts, whichever
    // process changed them.
    if (CK_RV rv = pk11_FollowFiles(slot); rv != CKR_OK) return rv;
    // Before login: the user certificates the template names (none until
    // the certificate library is installed).
    if (!allowPrivate) pk11_searchCerts(slot, pTemplate, ulCount);
  }

  std::vector<InternalTokenObject*> listed;
  PR_Lock(slot->objectLock);
  for (InternalTokenObject* chain : slot->tokObjects) {
    for (InternalTokenObject* o = chain; o != nullptr; o = o->next) {
      PR_Lock(o->refLock);
      o->refCount++;
      PR_Unlock(o->refLock);
      listed.push_back(o);
    }
  }
  PR_Unlock(slot->objectLock);
  std::vector<CK_OBJECT_HANDLE> found;
  for (InternalTokenObject* o : listed) {
    {
      AttrLock lock(o);
      if ((allowPrivate || !IsPrivateLocked(o)) && MatchesLocked(o, pTemplate, ulCount)) found.push_back(o->handle);
    }
    FreeObject(o);
  }

  auto* search = new (std::nothrow) InternalTokenSearch{};
  if (search == nullptr) return CKR_HOST_MEMORY;
  search->handles = new (std::nothrow) CK_OBJECT_HANDLE[found.empty() ? 1 : found.size()];
  if (search->handles == nullptr) {
    delete search;
    return CKR_HOST_MEMORY;
  }
  std::copy(found.begin(), found.end(), search->handles);
  search->size = found.size();
  search->index = 0;
  PR_Lock(slot->sessionLock);
  InternalTokenSearch* old = s->search;
  s->search = search;
  PR_Unlock(slot->sessionLock);
  FreeSearch(old);
  return CKR_OK;
}

extern "C" CK_RV KSC_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                 CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount != nullptr) *pulObjectCount = 0;
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0)) return CKR_ARGUMENTS_BAD;
  InternalTokenSlot* slot = s->slot;
  InternalTokenSearch* done = nullptr;
  PR_Lock(slot->sessionLock);
  InternalTokenSearch* search = s->search;
  if (search != nullptr) {
    const CK_ULONG n = std::min(ulMaxObjectCount, search->size - search->index);
    std::copy(search->handles + search->index, search->handles + search->index + n, phObject);
    search->index += n;
    *pulObjectCount = n;
    if (search->index == search->size) {
      done = search;
      s->search = nullptr;
    }
  }
  PR_Unlock(slot->sessionLock);
  FreeSearch(done);
  return CKR_OK;
}

extern "C" CK_RV KSC_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  PR_Lock(s->slot->sessionLock);
  InternalTokenSearch* search = s->search;
  s->search = nullptr;
  PR_Unlock(s->slot->sessionLock);
  FreeSearch(search);
  return CKR_OK;
}
