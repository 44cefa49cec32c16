// The built-in token's certificate objects: user certificates of the
// certificate database shown beside their keys, the certificates a search
// before login brings in, certificates created as token objects (made
// permanent), and the certificate re-attached after a key is stored. The
// token sees certificates only through the table of cert_ops.h.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace ks::pkcs11 {
namespace {

using Bytes = std::vector<unsigned char>;

struct ItemDeleter {
  void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); }
};
using ItemRef = std::unique_ptr<SECItem, ItemDeleter>;

// A value without its leading zero bytes: the signed and unsigned forms of
// one number compare equal.
Bytes Stripped(const unsigned char* p, size_t n) { return pk11_Unsigned(p, n); }

CK_RV AddBoolAttr(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return AddAttribute(obj, type, &b, sizeof b);
}
CK_RV AddUlongAttr(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return AddAttribute(obj, type, &value, sizeof value);
}
CK_RV AddItemAttr(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const SECItem* item) {
  return AddAttribute(obj, type, item->data, item->len);
}

void ReleaseCert(void* p) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops != nullptr && ops->destroyCertificate != nullptr) ops->destroyCertificate(static_cast<CERTCertificateStr*>(p));
}

// A certificate reference, released when it goes.
struct CertRelease {
  void operator()(CERTCertificateStr* c) const { ReleaseCert(c); }
};
using CertRef = std::unique_ptr<CERTCertificateStr, CertRelease>;

// Whether an object's CKA_VALUE is these bytes. Attribute lock held.
bool HoldsDer(InternalTokenObject* o, const SECItem* der) {
  const InternalTokenAttribute* a = FindAttribute(o, CKA_VALUE);
  return a != nullptr && a->attrib.ulValueLen == der->len &&
         (der->len == 0 || std::memcmp(a->attrib.pValue, der->data, der->len) == 0);
}

// The slot's token certificate object with these DER bytes, whose key has
// this public value, referenced, or null. (A session object of the same
// certificate goes with its session: it never stands for the database's
// record.)
InternalTokenObject* FindCertObject(InternalTokenSlot* slot, const Bytes& publicValue, const SECItem* der) {
  InternalTokenObject* found = nullptr;
  for (InternalTokenObject* o : FindTokenObjects(slot, CKO_CERTIFICATE, publicValue)) {
    if (found == nullptr) {
      PR_Lock(o->attributeLock);
      const bool hit = HoldsDer(o, der);
      PR_Unlock(o->attributeLock);
      if (hit) {
        found = o;
        continue;
      }
    }
    FreeObject(o);
  }
  return found;
}

// The public value the certificate's key is filed under (signed form).
Bytes PublicValueOf(const PK11CertOps* ops, CERTCertificateStr* cert) {
  ItemRef v(ops->publicValue != nullptr ? ops->publicValue(cert) : nullptr);
  return v == nullptr ? Bytes{} : Bytes(v->data, v->data + v->len);
}

// What a new token certificate needs to know of the names it may take
// (PK11NameHolders): whether the slot's key database holds a key, and the
// certificates renamed to free a name.
struct NameHolders {
  InternalTokenSlot* slot;
  std::vector<CertRef> renamed;
};

PRBool KeyHeld(const SECItem* publicValue, void* arg) {
  auto* h = static_cast<NameHolders*>(arg);
  return pk11_KeyInDatabase(h->slot, publicValue->data, publicValue->len) ? PR_TRUE : PR_FALSE;
}

void NoteRenamed(CERTCertificateStr* cert, void* arg) {
  const PK11CertOps* ops = PK11_GetCertOps();
  static_cast<NameHolders*>(arg)->renamed.emplace_back(ops->dupCertificate(cert));
}

}  // namespace

std::vector<unsigned char> CertObjectPublicValue(InternalTokenObject* obj) {
  if (obj->indexed) return obj->publicValue;
  const PK11CertOps* ops = PK11_GetCertOps();
  if (obj->objclass != CKO_CERTIFICATE || obj->objectInfo == nullptr || ops == nullptr) return {};
  const Bytes pub = PublicValueOf(ops, static_cast<CERTCertificateStr*>(obj->objectInfo));
  return Stripped(pub.data(), pub.size());
}

InternalTokenObject* pk11_importCertificate(InternalTokenSlot* slot, CERTCertificateStr* cert,
                                           const std::vector<unsigned char>* publicValue,
                                           const std::vector<unsigned char>* keyID, bool wantRef) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->derCert == nullptr || ops->dupCertificate == nullptr) return nullptr;
  const SECItem* der = ops->derCert(cert);
  const Bytes pub = publicValue != nullptr ? *publicValue : PublicValueOf(ops, cert);
  if (pub.empty()) return nullptr;
  if (InternalTokenObject* existing = FindCertObject(slot, pub, der)) {
    // A token certificate shows its key's identifier: one brought in or
    // made before login takes it once the key's record is read.
    if (keyID != nullptr) {
      PR_Lock(existing->attributeLock);
      (void)pk11_forceAttribute(existing, CKA_ID, keyID->data(), keyID->size());
      PR_Unlock(existing->attributeLock);
    }
    if (!wantRef) FreeObject(existing);
    return wantRef ? existing : nullptr;
  }
  const Bytes id = keyID != nullptr ? *keyID : pk11_DefaultKeyID(pub.data(), pub.size());
  InternalTokenObject* obj = NewObject(slot);
  if (obj == nullptr) return nullptr;
  const char* nickname = ops->nickname(cert);
  CK_RV rv = AddUlongAttr(obj, CKA_CLASS, CKO_CERTIFICATE);
  if (rv == CKR_OK) rv = AddAttribute(obj, CKA_ID, id.data(), id.size());
  if (rv == CKR_OK) rv = AddBoolAttr(obj, CKA_TOKEN, true);
  if (rv == CKR_OK) rv = AddBoolAttr(obj, CKA_PRIVATE, false);
  if (rv == CKR_OK) rv = AddAttribute(obj, CKA_LABEL, nickname, nickname != nullptr ? std::strlen(nickname) : 0);
  if (rv == CKR_OK) rv = AddBoolAttr(obj, CKA_MODIFIABLE, true);
  if (rv == CKR_OK) rv = AddUlongAttr(obj, CKA_CERTIFICATE_TYPE, CKC_X_509);
  if (rv == CKR_OK) rv = AddItemAttr(obj, CKA_VALUE, der);
  if (rv == CKR_OK) rv = AddItemAttr(obj, CKA_ISSUER, ops->derIssuer(cert));
  if (rv == CKR_OK) rv = AddItemAttr(obj, CKA_SUBJECT, ops->derSubject(cert));
  if (rv == CKR_OK) rv = AddItemAttr(obj, CKA_SERIAL_NUMBER, ops->serialNumber(cert));
  const CK_OBJECT_HANDLE n = rv == CKR_OK ? NextObjectHandle(slot) : 0;
  if (n == 0) {
    FreeObject(obj);
    return nullptr;
  }
  obj->objectInfo = ops->dupCertificate(cert);
  obj->infoFree = ReleaseCert;
  obj->handle = n | kTokenCert;
  obj->objclass = CKO_CERTIFICATE;
  obj->inDB = true;
  obj->imported = true;
  if (wantRef) {
    PR_Lock(obj->refLock);
    obj->refCount++;
    PR_Unlock(obj->refLock);
  }
  AddObject(slot, nullptr, obj);
  return wantRef ? obj : nullptr;
}

// ------------------------------------------------------ user certificates

void AttachUserCert(InternalTokenSlot* slot, CERTCertificateStr* cert, const std::vector<unsigned char>& publicValue,
                    const std::vector<unsigned char>& id) {
  pk11_importCertificate(slot, cert, &publicValue, &id, false);
}

// --------------------------------------------------- search before login

namespace {

struct Candidates {
  const PK11CertOps* ops;
  std::vector<CERTCertificateStr*> certs;
};

SECStatus Gather(CERTCertificateStr* cert, void* arg) {
  auto* c = static_cast<Candidates*>(arg);
  c->certs.push_back(c->ops->dupCertificate(cert));
  return SEC_SUCCESS;
}

// A DER INTEGER's content bytes (the form the certificate layer keeps), or
// the value as it is when it is not one.
SECItem SerialContent(const CK_ATTRIBUTE& a) {
  auto* p = static_cast<unsigned char*>(a.pValue);
  const CK_ULONG n = a.ulValueLen;
  if (n >= 2 && p[0] == 0x02) {
    if (p[1] < 0x80 && p[1] + 2u == n) return SECItem{0, p + 2, static_cast<unsigned>(p[1])};
    const unsigned lenBytes = p[1] & 0x7f;
    if (p[1] > 0x80 && lenBytes <= 4 && n > 2 + lenBytes) {
      CK_ULONG len = 0;
      for (unsigned i = 0; i < lenBytes; ++i) len = (len << 8) | p[2 + i];
      if (len == n - 2 - lenBytes) return SECItem{0, p + 2 + lenBytes, static_cast<unsigned>(len)};
    }
  }
  return SECItem{0, p, static_cast<unsigned>(n)};
}

}  // namespace

void pk11_searchCerts(InternalTokenSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->dupCertificate == nullptr || ops->isUserCert == nullptr || ops->lowPublicKey == nullptr) {
    return;
  }
  ImportLock importing(slot);
  const CK_ATTRIBUTE *label = nullptr, *value = nullptr, *issuer = nullptr, *serial = nullptr, *subject = nullptr;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    switch (a.type) {
      case CKA_CLASS: {
        CK_ULONG cls = 0;
        if (a.ulValueLen != sizeof cls) return;
        std::memcpy(&cls, a.pValue, sizeof cls);
        if (cls != CKO_CERTIFICATE) return;
        break;
      }
      case CKA_TOKEN:
      case CKA_PRIVATE: {
        if (a.ulValueLen != sizeof(CK_BBOOL)) return;
        const bool v = *static_cast<const CK_BBOOL*>(a.pValue) != 0;
        if (v != (a.type == CKA_TOKEN)) return;  // token true, private false
        break;
      }
      case CKA_LABEL: label = &a; break;
      case CKA_VALUE: value = &a; break;
      case CKA_ISSUER: issuer = &a; break;
      case CKA_SERIAL_NUMBER: serial = &a; break;
      case CKA_SUBJECT: subject = &a; break;
      case CKA_CERTIFICATE_TYPE:
      case CKA_ID:
      case CKA_MODIFIABLE:
        break;
      default:
        return;  // a search for something else brings nothing in
    }
  }
  Candidates found{ops, {}};
  if (value != nullptr) {
    SECItem der{0, static_cast<unsigned char*>(value->pValue), static_cast<unsigned>(value->ulValueLen)};
    if (CERTCertificateStr* c = ops->findCertByDERCert(&der)) found.certs.push_back(c);
  } else if (label != nullptr) {
    // The label as a text: its bytes up to a terminating NUL.
    std::string nick(static_cast<const char*>(label->pValue), label->ulValueLen);
    if (!nick.empty() && nick.back() == '\0') nick.pop_back();
    if (!nick.empty() && nick.find('\0') == std::string::npos && ops->traversePermCertsForNickname != nullptr) {
      (void)ops->traversePermCertsForNickname(nick.c_str(), Gather, &found);
    }
  } else if (subject != nullptr) {
    SECItem s{0, static_cast<unsigned char*>(subject->pValue), static_cast<unsigned>(subject->ulValueLen)};
    if (ops->traversePermCertsForSubject != nullptr) (void)ops->traversePermCertsForSubject(&s, Gather, &found);
  } else if (issuer != nullptr && serial != nullptr && ops->findCertByIssuerAndSN != nullptr) {
    SECItem i{0, static_cast<unsigned char*>(issuer->pValue), static_cast<unsigned>(issuer->ulValueLen)};
    const SECItem sn = SerialContent(*serial);
    if (CERTCertificateStr* c = ops->findCertByIssuerAndSN(&i, &sn)) found.certs.push_back(c);
  }
  for (CERTCertificateStr* cert : found.certs) {
    const Bytes pub = PublicValueOf(ops, cert);
    if (ops->isUserCert(cert) && ops->nickname(cert) != nullptr && !pub.empty() &&
        pk11_KeyInDatabase(slot, pub.data(), pub.size())) {
      // Before login the key's record cannot be read: the objects take the
      // default identifier until the import after login gives them the
      // record's.
      pk11_importCertificate(slot, cert, &pub, nullptr, false);
      if (SECKEYLowPublicKey* key = ops->lowPublicKey(cert)) {
        if (InternalTokenObject* pubObj = pk11_importPublicKeyRecord(slot, key, pub, nullptr, nullptr)) {
          AddObject(slot, nullptr, pubObj);
        } else {
          SECKEY_LowDestroyPublicKey(key);
        }
      }
    }
    ReleaseCert(cert);
  }
}

// ------------------------------------------------- after a key is stored

void reload_existing_certificate(InternalTokenSlot* slot, const std::vector<unsigned char>& keyIndex,
                                 const std::vector<unsigned char>& id, const char* label) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->findCertByDERCert == nullptr || ops->nickname == nullptr) return;
  // A user certificate of the key, as the slot followed the certificate
  // file, and then the store's instance of it.
  CERTCertificateStr* user = pk11_AnyUserCert(slot, keyIndex);
  if (user == nullptr) return;
  CERTCertificateStr* cert = ops->findCertByDERCert(ops->derCert(user));
  if (cert == nullptr) return;
  bool ok = true;
  if (ops->nickname(cert) == nullptr) {
    ok = label != nullptr && *label != '\0' && ops->addPermNickname != nullptr;
    if (ok) {
      OwnWrite write(slot, OwnWrite::kCerts);
      ok = ops->addPermNickname(cert, label) == SEC_SUCCESS;
      if (ok) write.CertWritten(cert);
    }
  }
  if (ok && ops->nickname(cert) != nullptr) {
    const Bytes pub(keyIndex.begin(), keyIndex.end());
    pk11_importCertificate(slot, cert, &pub, &id, false);
  }
  ReleaseCert(cert);
}

// ---------------------------------------------- certificates as token objects

CK_RV pk11_CheckCertFacts(InternalTokenObject* obj, CERTCertificateStr* cert) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->derSubject == nullptr || ops->derIssuer == nullptr || ops->serialNumber == nullptr) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  auto same = [](const InternalTokenAttribute* a, const SECItem* item) {
    return a->attrib.ulValueLen == item->len &&
           (item->len == 0 || std::memcmp(a->attrib.pValue, item->data, item->len) == 0);
  };
  const SECItem* subject = ops->derSubject(cert);
  const SECItem* issuer = ops->derIssuer(cert);
  const SECItem* serial = ops->serialNumber(cert);
  if (const InternalTokenAttribute* a = FindAttribute(obj, CKA_SUBJECT); a != nullptr && !same(a, subject)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (const InternalTokenAttribute* a = FindAttribute(obj, CKA_ISSUER); a != nullptr && !same(a, issuer)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (const InternalTokenAttribute* a = FindAttribute(obj, CKA_SERIAL_NUMBER); a != nullptr && !same(a, serial)) {
    // The standard's form, a DER INTEGER, names the same number.
    const SECItem content = SerialContent(a->attrib);
    if (content.len != serial->len || (serial->len != 0 && std::memcmp(content.data, serial->data, serial->len) != 0)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // A token certificate shows the form every later process reads from
    // the database, its content bytes; a session one keeps what it was given.
    if (IsTrue(obj, CKA_TOKEN) && pk11_forceAttribute(obj, CKA_SERIAL_NUMBER, serial->data, serial->len) != CKR_OK) {
      return CKR_HOST_MEMORY;
    }
  }
  CK_RV rv = pk11_defaultAttribute(obj, CKA_ISSUER, issuer->data, issuer->len);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_SERIAL_NUMBER, serial->data, serial->len);
  return rv;
}

CK_RV HandleTokenCertificate(InternalTokenObject* obj, CERTCertificateStr* cert) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->addUserCertToPerm == nullptr || ops->publicValue == nullptr || ops->nickname == nullptr) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Only user certificates become token objects: the key must be here.
  const Bytes pub = PublicValueOf(ops, cert);
  std::string keyNickname;
  if (pub.empty() || !pk11_KeyInDatabase(obj->slot, pub.data(), pub.size(), &keyNickname)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Its identifier is its key's, as every later process shows it.
  if (CK_RV rv = pk11_BindCertToKey(obj, pub); rv != CKR_OK) return rv;
  // Its label is the nickname the database keeps: a text, without a NUL
  // inside (a terminating one is not part of it).
  std::string label;
  if (const InternalTokenAttribute* a = FindAttribute(obj, CKA_LABEL); a != nullptr && a->attrib.ulValueLen != 0) {
    label.assign(static_cast<const char*>(a->attrib.pValue), a->attrib.ulValueLen);
    if (label.back() == '\0') label.pop_back();
    if (label.find('\0') != std::string::npos) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG usage = 0;
  const bool hasUsage = ReadUlong(obj, CKA_VENDOR_TRUST_USAGE, &usage);
  const unsigned mask = static_cast<unsigned>(usage);
  // A label names the certificate unless it or its subject is named
  // otherwise already (refused: no later process would show the label);
  // without one the certificate keeps its name, else takes its key's, as
  // one waiting for a key takes the key's label when the key is stored. A
  // name that only certificates no token shows hold (their keys are gone)
  // gives way to it.
  NameHolders holders{obj->slot, {}};
  const PK11NameHolders given{KeyHeld, NoteRenamed, &holders};
  PORT_SetError(0);
  {
    OwnWrite write(obj->slot, OwnWrite::kCerts);
    if (ops->addUserCertToPerm(cert, label.empty() ? nullptr : label.c_str(),
                               keyNickname.empty() ? nullptr : keyNickname.c_str(), hasUsage ? &mask : nullptr,
                               &given) != SEC_SUCCESS) {
      switch (PORT_GetError()) {
        case SECERR_CERT_NICKNAME_COLLISION:
          return CKR_ATTRIBUTE_VALUE_INVALID;
        case SECERR_BAD_DATABASE:  // the file did not take the change
          return CKR_DEVICE_ERROR;
        case SECERR_READ_ONLY:  // nor may this process change it (its directory)
          return CKR_TOKEN_WRITE_PROTECTED;
        default:
          return CKR_HOST_MEMORY;
      }
    }
    write.CertWritten(cert);
    // The records of certificates that gave their name up changed in the
    // same file: told as writes of their own, they leave that file to the
    // next follow's walk, which reads what changed (a rare change).
    for (CertRef& renamed : holders.renamed) write.CertWritten(renamed.get());
  }
  // What every later process shows: the database's nickname, and no usage
  // mask (it was an instruction for the trust, which the database keeps).
  const char* nickname = ops->nickname(cert);
  CK_RV rv = pk11_forceAttribute(obj, CKA_LABEL, nickname, nickname != nullptr ? std::strlen(nickname) : 0);
  DeleteAttribute(obj, CKA_VENDOR_TRUST_USAGE);
  obj->handle |= kTokenCert;
  obj->inDB = true;
  // Written again while the slot shows it: that object stands for the
  // record (the trust and name are the record's), no second one does.
  if (InternalTokenObject* existing =
          FindCertObject(obj->slot, pk11_Unsigned(pub.data(), pub.size()), ops->derCert(cert))) {
    obj->existing = existing->handle;
    FreeObject(existing);
  }
  return rv;
}

CK_RV pk11_CheckTokenCertChange(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  if ((obj->handle & kTokenKindMask) != kTokenCert) return CKR_OK;
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  const bool same = a != nullptr && a->attrib.ulValueLen == len &&
                    (len == 0 || std::memcmp(a->attrib.pValue, value, len) == 0);
  if (same) return CKR_OK;
  switch (type) {
    case CKA_LABEL:          // the database's nickname, which is never renamed
    case CKA_ISSUER:         // facts of the DER certificate
    case CKA_SERIAL_NUMBER:
      return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_ID:  // its key's, which a change of the key's own changes
      return CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return CKR_OK;
  }
}

std::vector<InternalTokenObject*> pk11_CertTwins(InternalTokenObject* cert) {
  Bytes der;
  PR_Lock(cert->attributeLock);
  (void)pk11_Attribute2SecItem(cert, CKA_VALUE, &der);
  PR_Unlock(cert->attributeLock);
  const SECItem derItem{0, der.data(), static_cast<unsigned>(der.size())};
  std::vector<InternalTokenObject*> twins;
  for (InternalTokenObject* o : FindTokenObjects(cert->slot, CKO_CERTIFICATE, CertObjectPublicValue(cert))) {
    PR_Lock(o->attributeLock);
    const bool twin = o != cert && HoldsDer(o, &derItem);
    PR_Unlock(o->attributeLock);
    if (twin) {
      twins.push_back(o);
    } else {
      FreeObject(o);
    }
  }
  return twins;
}

}  // namespace ks::pkcs11
