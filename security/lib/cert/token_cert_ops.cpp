// The table of certificate operations the built-in token and the client
// layer reach certificate code through (security/lib/pkcs11/cert_ops.h).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/trust.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

void pk11_ReadSlotCertsThroughTable(PK11SlotInfo* slot);

namespace {

using ks::cert::Entry;

struct ItemDeleter {
  void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); }
};

CERTCertificateStr* NewTemp(const SECItem* der, const char* nickname) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return nullptr;
  return CERT_NewTempCertificate(h, const_cast<SECItem*>(der), const_cast<char*>(nickname), PR_FALSE, PR_TRUE);
}

void Destroy(CERTCertificateStr* cert) { CERT_DestroyCertificate(cert); }

CERTCertificateStr* FindByDer(const SECItem* der) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  return h == nullptr ? nullptr : CERT_FindCertByDERCert(h, const_cast<SECItem*>(der));
}

SECStatus DeletePerm(CERTCertificateStr* cert) { return SEC_DeletePermCertificate(cert); }

struct PermWalk {
  PK11CertCallback f;
  void* arg;
};

SECStatus PermVisit(CERTCertificate* cert, SECItem*, void* arg) {
  auto* walk = static_cast<PermWalk*>(arg);
  return walk->f(cert, walk->arg);
}

SECStatus TraversePerm(PK11CertCallback f, void* arg) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return SEC_FAILURE;
  PermWalk walk{f, arg};
  return SEC_TraversePermCerts(h, PermVisit, &walk);
}

const SECItem* DerCert(const CERTCertificateStr* c) { return &c->derCert; }
const SECItem* DerIssuer(const CERTCertificateStr* c) { return &c->derIssuer; }
const SECItem* DerSubject(const CERTCertificateStr* c) { return &c->derSubject; }
const SECItem* Serial(const CERTCertificateStr* c) { return &c->serialNumber; }
const char* Nickname(const CERTCertificateStr* c) { return c->nickname; }

// The key database files an RSA key under its modulus as a signed integer
// (a zero byte in front when the top bit is set), a DSA key under its
// public value.
SECItem* PublicValue(const CERTCertificateStr* cert) {
  SECItem* value = PK11_GetPubIndexKeyID(const_cast<CERTCertificate*>(cert));
  if (value == nullptr) return nullptr;
  unsigned skip = 0;
  while (skip + 1 < value->len && value->data[skip] == 0) ++skip;
  const bool pad = value->len > skip && (value->data[skip] & 0x80) != 0;
  std::vector<unsigned char> bytes;
  if (pad) bytes.push_back(0);
  bytes.insert(bytes.end(), value->data + skip, value->data + value->len);
  SECITEM_FreeItem(value, PR_TRUE);
  SECItem tmp{0, bytes.data(), static_cast<unsigned>(bytes.size())};
  return SECITEM_DupItem(&tmp);
}

PRBool IsUser(const CERTCertificateStr* cert) {
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(const_cast<CERTCertificateStr*>(cert), &trust) != SEC_SUCCESS) return PR_FALSE;
  return ((trust.sslFlags | trust.emailFlags | trust.objectSigningFlags) & TRUST_USER) != 0 ? PR_TRUE : PR_FALSE;
}

// The nickname the certificate has, else its subject's record's; empty when
// neither has one. Under the database's monitor.
std::string StoredName(CERTCertificateStr* cert) {
  if (cert->nickname != nullptr) return cert->nickname;
  std::string name;
  if (DBSubjectEntry* subject = ReadDBSubjectEntry(cert->dbhandle, &cert->derSubject)) {
    if (subject->ncerts >= 1 && subject->nickname != nullptr) name = subject->nickname;
    DestroyDBEntry(&subject->common);
  }
  return name;
}

// Whether the name a subject holds may go to another certificate: every
// certificate of its permanent record is a user certificate whose key the
// key database does not hold, so no token shows any of them. A subject
// that holds a CA certificate, or one whose key is there, keeps its name.
// Under the monitor.
bool ShownByNoToken(CERTCertDBHandle* h, const SECItem& derSubject, const PK11NameHolders& holders) {
  const int err = PORT_GetError();
  Entry<DBSubjectEntry> subject(ReadDBSubjectEntry(h, &derSubject));
  PORT_SetError(err);
  if (!subject) return false;
  for (uint32_t i = 0; i < subject->ncerts; ++i) {
    Entry<DBCertEntry> record(ReadDBCertEntry(h, &subject->certKeys[i]));
    if (!record) return false;
    const CERTCertTrust& t = record->trust;
    if (((t.sslFlags | t.emailFlags | t.objectSigningFlags) & TRUST_USER) == 0) return false;
    std::unique_ptr<CERTCertificate, ks::cert::CertDeleter> decoded(
        CERT_DecodeDERCertificate(&record->derCert, PR_TRUE, nullptr));
    if (decoded == nullptr) return false;
    std::unique_ptr<SECItem, ItemDeleter> pub(PublicValue(decoded.get()));
    if (pub == nullptr || holders.keyHeld(pub.get(), holders.arg)) return false;
  }
  PORT_SetError(err);
  return true;
}

SECStatus AddUserToPerm(CERTCertificateStr* cert, const char* nickname, const char* fallback, const unsigned* usage,
                        const PK11NameHolders* holders) {
  CERTCertDBHandle* h = cert->dbhandle;
  if (h == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The name is chosen and written in one step: no other subject takes it,
  // nor does this one get another, in between (in this process or another).
  ks::cert::FileAccess file(h, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  // What a subject renamed on the way wrote, put back when the change fails.
  ks::cert::Journal journal(h);
  std::vector<std::vector<unsigned char>> renamed;  // the subjects renamed
  auto collision = [] {
    PORT_SetError(SECERR_CERT_NICKNAME_COLLISION);
    return SEC_FAILURE;
  };
  auto rename = [&](const SECItem& subject, const char* name) {
    if (CERT_RenamePermSubject(h, &subject, name, &journal) != SEC_SUCCESS) return false;
    renamed.emplace_back(subject.data, subject.data + subject.len);
    return true;
  };
  // Whether a name another subject holds is free, or is made free: its
  // holder gives it up when no token shows any of its certificates (their
  // keys are gone). kFailed: the file did not take the change (the error
  // set).
  enum Freed { kFree, kHeld, kFailed };
  auto freeName = [&](const char* wanted) {
    if (!SEC_CertNicknameConflict(wanted, &cert->derSubject, h)) return kFree;
    if (holders == nullptr) return kHeld;
    Entry<DBNicknameEntry> holder(ReadDBNicknameEntry(h, wanted));
    if (!holder || !ShownByNoToken(h, holder->subjectName, *holders)) return kHeld;
    return rename(holder->subjectName, nullptr) ? kFree : kFailed;
  };
  const int err = PORT_GetError();  // a subject without a record is no failure
  std::string name = StoredName(cert);
  if (nickname != nullptr && !name.empty() && name != nickname) {
    // The certificate's subject is known by another name: it takes the one
    // given when no token shows any of its certificates.
    if (holders == nullptr || !ShownByNoToken(h, cert->derSubject, *holders)) return collision();
    switch (freeName(nickname)) {
      case kHeld: return collision();
      case kFailed: return SEC_FAILURE;
      case kFree: break;
    }
    if (!rename(cert->derSubject, nickname)) return SEC_FAILURE;
    name = nickname;
  }
  if (name.empty()) {
    const char* wanted = nickname != nullptr ? nickname : fallback;
    if (wanted == nullptr || *wanted == '\0') return collision();
    switch (freeName(wanted)) {
      case kHeld: return collision();
      case kFailed: return SEC_FAILURE;
      case kFree: break;
    }
    name = wanted;
  }
  PORT_SetError(err);
  CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
  if (cert->isperm) {
    // Already stored: it becomes a user certificate where it stands, named
    // first so that a refused name changes nothing.
    if (cert->nickname == nullptr && CERT_AddPermNickname(cert, name.data()) != SEC_SUCCESS) return SEC_FAILURE;
    CERTCertTrust now{};
    if (CERT_GetCertTrust(cert, &now) != SEC_SUCCESS) return SEC_FAILURE;
    trust = {now.sslFlags | TRUST_USER, now.emailFlags | TRUST_USER, now.objectSigningFlags | TRUST_USER};
    if (CERT_ChangeCertTrust(cert->dbhandle, cert, &trust) != SEC_SUCCESS) return SEC_FAILURE;
  } else if (CERT_AddTempCertToPerm(cert, name.data(), &trust) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (usage != nullptr &&
      CERT_ChangeCertTrustByUsage(cert->dbhandle, cert, static_cast<int>(*usage)) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  journal.Commit();
  // This scope is the change's outermost: the change counts once the file
  // holds it (the store follows the file when it does not).
  if (file.Finish(SEC_SUCCESS) != SEC_SUCCESS) return SEC_FAILURE;
  // The store's certificates of a renamed subject take its name as the
  // file holds it; the caller hears of each one renamed (the certificate
  // itself, when it is one of them, it knows of already).
  for (std::vector<unsigned char>& s : renamed) {
    const SECItem subject{0, s.data(), static_cast<unsigned>(s.size())};
    CERT_FollowPermSubjectName(h, &subject);
    if (holders->renamed == nullptr) continue;
    Entry<DBSubjectEntry> record(ReadDBSubjectEntry(h, &subject));
    for (uint32_t i = 0; record && i < record->ncerts; ++i) {
      if (SECITEM_CompareItem(&record->certKeys[i], &cert->certKey) == 0) continue;
      if (CERTCertificate* c = CERT_FindCertByKey(h, &record->certKeys[i])) {
        holders->renamed(c, holders->arg);
        CERT_DestroyCertificate(c);
      }
    }
  }
  PORT_SetError(err);
  return SEC_SUCCESS;
}

SECStatus AddNickname(CERTCertificateStr* cert, const char* nickname) {
  return CERT_AddPermNickname(cert, const_cast<char*>(nickname));
}

SECStatus ForNickname(const char* nickname, PK11CertCallback f, void* arg) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return SEC_FAILURE;
  return CERT_TraversePermCertsForNickname(h, const_cast<char*>(nickname), f, arg);
}

SECStatus ForSubject(const SECItem* subject, PK11CertCallback f, void* arg) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return SEC_FAILURE;
  return CERT_TraversePermCertsForSubject(h, const_cast<SECItem*>(subject), f, arg);
}

CERTCertificateStr* ByIssuerAndSN(const SECItem* issuer, const SECItem* serial) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return nullptr;
  CERTIssuerAndSN isn{};
  isn.derIssuer = *issuer;
  isn.serialNumber = *serial;
  return CERT_FindCertByIssuerAndSN(h, &isn);
}

CERTCertificateStr* Dup(CERTCertificateStr* cert) { return CERT_DupCertificate(cert); }
PRBool Newer(const CERTCertificateStr* a, const CERTCertificateStr* b) { return CERT_IsNewer(a, b); }

void ForgetSlot(CERTCertificateStr* cert, PK11SlotInfo* slot) {
  CERT_LockCertTrust(cert);
  if (cert->slot == slot && !cert->ownSlot) {
    cert->slot = nullptr;
    cert->pkcs11ID = 0;
  }
  CERT_UnlockCertTrust(cert);
}

SECKEYLowPublicKey* LowPublicKey(const CERTCertificateStr* cert) {
  SECKEYPublicKey* key = CERT_ExtractPublicKey(cert);
  if (key == nullptr) return nullptr;
  SECKEYLowPublicKey* low = nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool != nullptr && (key->keyType == rsaKey || key->keyType == dsaKey)) {
    low = static_cast<SECKEYLowPublicKey*>(PORT_ArenaZAlloc(pool, sizeof(SECKEYLowPublicKey)));
    bool ok = low != nullptr;
    if (ok && key->keyType == rsaKey) {
      low->keyType = rsaKey;
      ok = SECITEM_CopyItem(pool, &low->u.rsa.modulus, &key->u.rsa.modulus) == SEC_SUCCESS &&
           SECITEM_CopyItem(pool, &low->u.rsa.publicExponent, &key->u.rsa.publicExponent) == SEC_SUCCESS;
    } else if (ok) {
      low->keyType = dsaKey;
      ok = SECITEM_CopyItem(pool, &low->u.dsa.params.prime, &key->u.dsa.params.prime) == SEC_SUCCESS &&
           SECITEM_CopyItem(pool, &low->u.dsa.params.subPrime, &key->u.dsa.params.subPrime) == SEC_SUCCESS &&
           SECITEM_CopyItem(pool, &low->u.dsa.params.base, &key->u.dsa.params.base) == SEC_SUCCESS &&
           SECITEM_CopyItem(pool, &low->u.dsa.publicValue, &key->u.dsa.publicValue) == SEC_SUCCESS;
    }
    if (ok) {
      low->arena = pool;
      pool = nullptr;
    } else {
      low = nullptr;
    }
  }
  if (pool != nullptr) PORT_FreeArena(pool, PR_FALSE);
  SECKEY_DestroyPublicKey(key);
  return low;
}

SECStatus KeaMatchedKeys(PK11SlotInfo* slot1, PK11SlotInfo* slot2, void* wincx, SECKEYPublicKey** pub1,
                         SECKEYPrivateKey** priv1, SECKEYPublicKey** pub2, SECKEYPrivateKey** priv2) {
  *pub1 = *pub2 = nullptr;
  *priv1 = *priv2 = nullptr;
  // The private keys need the logins anyway; a card that needs one shows
  // its certificates only after it.
  if (PK11_Authenticate(slot1, PR_TRUE, wincx) != SEC_SUCCESS ||
      PK11_Authenticate(slot2, PR_TRUE, wincx) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  CERTCertificate* cert1 = nullptr;
  CERTCertificate* cert2 = nullptr;
  if (PK11_GetKEAMatchedCerts(slot1, slot2, &cert1, &cert2) != SEC_SUCCESS) return SEC_FAILURE;
  SECKEYPublicKey* p1 = CERT_ExtractPublicKey(cert1);
  SECKEYPublicKey* p2 = CERT_ExtractPublicKey(cert2);
  SECKEYPrivateKey* k1 = PK11_FindPrivateKeyFromCert(slot1, cert1, wincx);
  SECKEYPrivateKey* k2 = PK11_FindPrivateKeyFromCert(slot2, cert2, wincx);
  CERT_DestroyCertificate(cert1);
  CERT_DestroyCertificate(cert2);
  if (p1 == nullptr || p2 == nullptr || k1 == nullptr || k2 == nullptr) {
    SECKEY_DestroyPublicKey(p1);
    SECKEY_DestroyPublicKey(p2);
    SECKEY_DestroyPrivateKey(k1);
    SECKEY_DestroyPrivateKey(k2);
    if (PORT_GetError() == 0) PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
    return SEC_FAILURE;
  }
  *pub1 = p1;
  *pub2 = p2;
  *priv1 = k1;
  *priv2 = k2;
  return SEC_SUCCESS;
}

unsigned long long Generation() { return CERT_CertDBGeneration(CERT_GetDefaultCertDB()); }

struct RecordWalk {
  PK11CertRecordCallback f;
  void* arg;
};

SECStatus RecordVisit(const SECItem* data, const SECItem* key, DBEntryType, void* arg) {
  auto* walk = static_cast<RecordWalk*>(arg);
  return walk->f(key, data, walk->arg);
}

SECStatus TraverseCertRecords(PK11CertRecordCallback f, void* arg) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return SEC_FAILURE;
  RecordWalk walk{f, arg};
  return SEC_TraverseDBEntries(h, DB_ENTRY_TYPE_CERT, RecordVisit, &walk);
}

CERTCertificateStr* UserCertOfRecord(const SECItem* value) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  return h == nullptr ? nullptr : SEC_DecodePermCertRecord(h, value, PR_TRUE);
}

const SECItem* RecordKey(const CERTCertificateStr* cert) { return &cert->certKey; }

SECItem* ReadCertRecord(const CERTCertificateStr* cert, unsigned long long* generation) {
  CERTCertDBHandle* h = CERT_GetDefaultCertDB();
  if (h == nullptr) return nullptr;
  // Inside the scope the view is the file as it is now, and the counter
  // the view's.
  ks::cert::FileAccess file(h, ks::cert::FileAccess::kRead);
  if (!file.ok() || h->permCertDB == nullptr) return nullptr;
  *generation = CERT_CertDBGeneration(h);
  PLArenaPool* pool = PORT_NewArena(512);
  if (pool == nullptr) return nullptr;
  SECItem dbkey{};
  SECItem* out = nullptr;
  if (EncodeDBCertKey(&cert->certKey, pool, &dbkey) == SEC_SUCCESS) {
    DBT key{dbkey.data, dbkey.len};
    DBT value{};
    if (certdb_Get(h->permCertDB, &key, &value, 0) == 0) {
      SECItem found{0, static_cast<unsigned char*>(value.data), static_cast<unsigned>(value.size)};
      out = SECITEM_DupItem(&found);
    }
  }
  PORT_FreeArena(pool, PR_FALSE);
  return out;
}

const PK11CertOps kTokenCertOps = {
    NewTemp,        Destroy,     FindByDer,   DeletePerm,   TraversePerm,  DerCert,
    DerIssuer,      DerSubject,  Serial,      Nickname,     PublicValue,   IsUser,
    pk11_ReadSlotCertsThroughTable, AddUserToPerm, AddNickname, ForNickname, ForSubject, ByIssuerAndSN,
    Dup,            Newer,       ForgetSlot,  LowPublicKey,  KeaMatchedKeys, Generation,
    TraverseCertRecords, UserCertOfRecord, RecordKey, ReadCertRecord,
};

}  // namespace

void CERT_InstallTokenCertOps(bool install) { PK11_SetCertOps(install ? &kTokenCertOps : nullptr); }
