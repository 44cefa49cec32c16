// Certificates held on tokens as certificate records, and the lookups and
// keys that go through them.
#include "security/lib/cert/token_certs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

using ks::cert::CertDeleter;
using CertRef = std::unique_ptr<CERTCertificate, CertDeleter>;
struct SlotDeleter {
  void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
using SlotRef = std::unique_ptr<PK11SlotInfo, SlotDeleter>;
// Fits only items allocated as a whole on the heap: PR_TRUE frees the SECItem structure together
// with its bytes. The SECItems built on the stack here, such as stripped or derItem, must not be
// put into an ItemRef.
struct ItemDeleter {
  void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); }
};
using ItemRef = std::unique_ptr<SECItem, ItemDeleter>;
struct ListDeleter {
  void operator()(PK11SlotList* l) const { PK11_FreeSlotList(l); }
};
using ListRef = std::unique_ptr<PK11SlotList, ListDeleter>;
struct PubKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};

// One attribute's bytes, empty when the token has none or refuses it.
bool ReadBytes(PK11SlotInfo* slot, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::string* out) {
  SECItem item{0, nullptr, 0};
  // On failure out is left as it was, so a caller that ignores the result must pass in an empty
  // string. PK11_MakeCertFromHandle does this for the ID and the label.
  if (PK11_ReadAttribute(slot, h, type, nullptr, &item) != SEC_SUCCESS) return false;
  // The copy goes by length, so zero bytes inside the attribute survive and TokenNickname can
  // still detect them.
  out->assign(reinterpret_cast<const char*>(item.data), item.len);
  PORT_Free(item.data);
  return true;
}

// Logs in unless the slot's certificates are readable without a login.
bool LoginUnlessFriendly(PK11SlotInfo* slot, void* wincx) {
  // A friendly slot returns true without a login attempt, so success here does not mean that
  // private objects are visible. The functions that go on to a private key call PK11_Authenticate
  // themselves.
  return PK11_IsFriendly(slot) || PK11_Authenticate(slot, PR_TRUE, wincx) == SEC_SUCCESS;
}

// The token nickname of a certificate object: "token label:" then the
// label (the fallback when it has none), else "Cert ID " and the hex of the
// ID's last four bytes. False when the object's label or ID is damaged or it
// has neither (-8191).
bool TokenNickname(PK11SlotInfo* slot, const std::string& label, const std::string& id, const char* fallback,
                   std::string* nickname) {
  std::string name = label;
  // A label stored with its terminating NUL is the same label.
  if (!name.empty() && name.back() == '\0') name.pop_back();
  // The size limits apply to the raw attributes, a terminating NUL included, and an oversized ID
  // is refused even when the label is good. Only one trailing NUL was removed above, so a second
  // one, or one in the middle, is refused here. It would otherwise cut the nickname short once it
  // is used as a C string.
  if (label.size() > kTokenCertMaxLabel || id.size() > kTokenCertMaxId ||
      name.find('\0') != std::string::npos) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return false;
  }
  // The fallback comes after the damage test and before the ID, so it replaces a missing label but
  // never rescues a damaged object.
  if (name.empty() && fallback != nullptr && *fallback != '\0') name = fallback;
  if (name.empty()) {
    if (id.empty()) {
      PORT_SetError(SECERR_LIBRARY_FAILURE);
      return false;
    }
    name = "Cert ID ";
    // An ID of four bytes or fewer is used whole. With the ID 01 02 03 04 0a ff, from is 2 and the
    // name becomes "Cert ID 03040aff".
    const size_t from = id.size() > 4 ? id.size() - 4 : 0;
    for (size_t i = from; i < id.size(); ++i) {
      char hex[3];
      // The cast matters where char is signed: a byte 0x80 would otherwise widen to ffffff80, and
      // the three-byte buffer would keep only "ff".
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(id[i]));
      name += hex;
    }
  }
  *nickname = std::string(PK11_GetTokenName(slot)) + ":" + name;
  return true;
}

// The certificate's public value with its leading zero bytes stripped.
ItemRef StrippedPublicValue(CERTCertificate* cert, KeyType* type) {
  std::unique_ptr<SECKEYPublicKey, PubKeyDeleter> key(CERT_ExtractPublicKey(cert));
  if (key == nullptr) return nullptr;
  *type = key->keyType;
  // Points into the key, which is destroyed on return. That is why the function hands back a
  // duplicate of the stripped bytes and not a view of them.
  const SECItem* value = nullptr;
  switch (key->keyType) {
    case rsaKey: value = &key->u.rsa.modulus; break;
    case dsaKey: value = &key->u.dsa.publicValue; break;
    case dhKey: value = &key->u.dh.publicValue; break;
    default: return nullptr;
  }
  // Certificates encode these integers as signed, with a zero byte in front when the top bit is
  // set, while token attributes hold unsigned big integers. The bytes 00 c1 23 become c1 23, and a
  // value of zeros alone ends up with length 0.
  unsigned skip = 0;
  while (skip < value->len && value->data[skip] == 0) ++skip;
  SECItem stripped{0, value->data + skip, value->len - skip};
  return ItemRef(SECITEM_DupItem(&stripped));
}

// The serial number as a DER INTEGER, the form standard tokens keep in
// CKA_SERIAL_NUMBER (the built-in token keeps the content bytes).
std::string DerInteger(const SECItem& content) {
  // Starts with the INTEGER tag, 0x02. The length and the content bytes follow, and the content is
  // taken as it stands with no sign byte added.
  std::string out(1, '\x02');
  const unsigned n = content.len;
  // Short form: lengths up to 127 fit in one byte. The content 01 02 03 gives 02 03 01 02 03.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Long form: each round puts the next higher byte in front, which leaves the length big-endian
    // without leading zeros. For 300 bytes (0x12c) len becomes 01 2c and the header is 02 82 01
    // 2c; for 200 bytes it is 02 81 c8.
    for (unsigned v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out.append(reinterpret_cast<const char*>(content.data), n);
  return out;
}

// The key identifiers a token may file the certificate's key pair under:
// SHA-1 of the public value without leading zero bytes (what
// PK11_MakeIDFromPubKey gives, and the built-in token too), then, for a
// value whose top bit is set, of its signed form (a zero byte in front),
// under which objects a caller made from the signed value may be filed.
std::vector<ItemRef> KeyIDCandidates(CERTCertificate* cert) {
  std::vector<ItemRef> ids;
  ItemRef index(PK11_GetPubIndexKeyID(cert));
  // An empty list means that the certificate has no usable key identifier, because its key could
  // not be extracted or is not RSA, DSA or DH. PK11_KeyForCertExists relies on this to stop early.
  if (index == nullptr) return ids;
  unsigned skip = 0;
  while (skip < index->len && index->data[skip] == 0) ++skip;
  SECItem value{0, index->data + skip, index->len - skip};
  // The usual form goes first, so FindKeyForCert tries it before the signed one. The entry may be
  // null if making the ID failed, which is checked at the end.
  ids.emplace_back(PK11_MakeIDFromPubKey(&value));
  // Only a value with its top bit set needs a zero byte in front when written as a signed integer.
  // A value starting with c1 therefore gets a second candidate, the hash of 00 c1 and so on, while
  // one starting with 5a has just the first.
  if (value.len != 0 && (value.data[0] & 0x80) != 0) {
    std::vector<unsigned char> signedForm(1, 0);
    signedForm.insert(signedForm.end(), value.data, value.data + value.len);
    unsigned char digest[20];
    SHA1_HashBuf(digest, signedForm.data(), static_cast<unsigned>(signedForm.size()));
    SECItem d{0, digest, sizeof digest};
    if (SECItem* id = SECITEM_DupItem(&d)) ids.emplace_back(id);
  }
  // Callers dereference each entry without a test, so a list whose first ID could not be made is
  // dropped whole.
  if (ids.front() == nullptr) ids.clear();
  return ids;
}

// The first private key with one of the certificate's key identifiers.
CK_OBJECT_HANDLE FindKeyForCert(PK11SlotInfo* slot, CERTCertificate* cert) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  // Each candidate is a separate search, and the first hit ends the loop. The caller must have
  // logged in to the slot already, since private key objects are normally hidden before that, and
  // 0 would then look like a missing key.
  for (const ItemRef& id : KeyIDCandidates(cert)) {
    CK_ATTRIBUTE tmpl[] = {{CKA_ID, id->data, id->len}, {CKA_CLASS, &keyClass, sizeof keyClass}};
    if (CK_OBJECT_HANDLE h = pk11_FindObjectByTemplate(slot, tmpl, 2)) return h;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- identity

SECItem* PK11_GetPubIndexKeyID(CERTCertificate* cert) {
  // Hands out a copy of the value that identifies the key: the modulus for RSA, the public value
  // for DSA and DH. Leading zero bytes are kept, and the caller frees the item. The copy is needed
  // because the extracted key dies on return.
  std::unique_ptr<SECKEYPublicKey, PubKeyDeleter> key(CERT_ExtractPublicKey(cert));
  if (key == nullptr) return nullptr;
  switch (key->keyType) {
    case rsaKey: return SECITEM_DupItem(&key->u.rsa.modulus);
    case dsaKey: return SECITEM_DupItem(&key->u.dsa.publicValue);
    case dhKey: return SECITEM_DupItem(&key->u.dh.publicValue);
    default: return nullptr;
  }
}

// Computes the CKA_ID for the certificate's key pair from its public value. It returns null for
// key types that PK11_GetPubIndexKeyID does not handle, which the import functions report as
// SECERR_ADDING_CERT. The caller frees the item.
SECItem* pk11_mkcertKeyID(CERTCertificate* cert) {
  ItemRef index(PK11_GetPubIndexKeyID(cert));
  if (index == nullptr) return nullptr;
  return PK11_MakeIDFromPubKey(index.get());
}

// ----------------------------------------------------- records from objects

PRBool PK11_IsUserCert(PK11SlotInfo* slot, CERTCertificate* cert, CK_OBJECT_HANDLE certID) {
  const ks::db185::CallScope call;
  const bool loggedIn = PK11_IsLoggedIn(slot) != 0;
  // The login state decides what counts as proof of a key pair: the private key itself once it can
  // be seen, otherwise a public key object. The state is read once so that both tests below agree.
  const CK_OBJECT_CLASS mate = loggedIn ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  if (PK11_MatchItem(slot, certID, mate) != 0) return PR_TRUE;
  // After a login the private key would have been found, so its absence is final and no weaker
  // evidence is considered.
  if (loggedIn) return PR_FALSE;
  // Before a login the private key cannot be seen: a public key object
  // with the certificate's public value stands for the pair.
  KeyType type = nullKey;
  ItemRef value(StrippedPublicValue(cert, &type));
  if (value == nullptr) return PR_FALSE;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  // RSA public keys are recognised by CKA_MODULUS, DSA and DH ones by CKA_VALUE. The class entry
  // is essential, because other kinds of object carry CKA_VALUE too.
  CK_ATTRIBUTE tmpl[] = {{type == rsaKey ? CKA_MODULUS : CKA_VALUE, value->data, value->len},
                         {CKA_CLASS, &pubClass, sizeof pubClass}};
  return pk11_FindObjectByTemplate(slot, tmpl, 2) != 0 ? PR_TRUE : PR_FALSE;
}

// Turns a token object into a certificate record: it reads the DER, ID and label, obtains the
// record from the default store, then fills in nickname, slot and trust under the trust lock.
// Since other threads may hold the same record, slot and trust are set only where absent. The
// caller owns the returned reference; null means that the object was unreadable or damaged, or
// that a step failed.
CERTCertificate* PK11_MakeCertFromHandle(PK11SlotInfo* slot, CK_OBJECT_HANDLE certID, const char* fallbackName) {
  const ks::db185::CallScope call;
  std::string der, label, id;
  if (!ReadBytes(slot, certID, CKA_VALUE, &der) || der.empty()) return nullptr;
  // The results are ignored on purpose: a missing ID or label stays empty, and TokenNickname
  // decides whether what is left is enough for a name.
  ReadBytes(slot, certID, CKA_ID, &id);
  ReadBytes(slot, certID, CKA_LABEL, &label);
  std::string tokenNickname;
  // Objects on the internal slot get no "token:" nickname, so the label and ID checks do not apply
  // to them either.
  const bool named = !PK11_IsInternal(slot);
  // A damaged label or ID, or neither, makes the object unusable: nothing
  // from it reaches the store.
  if (named && !TokenNickname(slot, label, id, fallbackName, &tokenNickname)) return nullptr;
  CERTCertDBHandle* handle = CERT_GetDefaultCertDB();
  if (handle == nullptr) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return nullptr;
  }
  SECItem derItem{0, reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  CertRef cert(CERT_NewTempCertificate(handle, &derItem, nullptr, PR_FALSE, PR_TRUE));
  if (cert == nullptr) return nullptr;

  // The CA test reads trust under the trust lock itself: ask it first.
  unsigned caTypes = 0;
  const bool isCA = CERT_IsCACert(cert.get(), &caTypes);
  CERT_LockCertTrust(cert.get());
  bool ok = true;
  // An equal nickname is left alone, so reading the same object again does not use more arena
  // memory. A new one is copied into the certificate's own arena and lives as long as the record
  // does.
  if (named && (cert->nickname == nullptr || tokenNickname != cert->nickname)) {
    char* copy = static_cast<char*>(PORT_ArenaAlloc(cert->arena, tokenNickname.size() + 1));
    ok = copy != nullptr;
    if (ok) {
      std::memcpy(copy, tokenNickname.c_str(), tokenNickname.size() + 1);
      // The name being replaced is kept in dbnickname, but only the first time. Later changes of
      // token nickname do not overwrite it.
      if (cert->dbnickname == nullptr) cert->dbnickname = cert->nickname;
      cert->nickname = copy;
    }
  }
  // The first slot to claim the record stays its home. A copy of the certificate found later on
  // another token leaves slot, pkcs11ID and ownSlot unchanged; ownSlot records that the
  // certificate holds the slot reference taken here.
  if (ok && cert->slot == nullptr) {
    cert->slot = PK11_ReferenceSlot(slot);
    cert->pkcs11ID = static_cast<uint32_t>(certID);
    cert->ownSlot = PR_TRUE;
  }
  // Existing trust is never replaced, so settings already on the record win over what a token
  // object would imply. A new record is zeroed, and a certificate that is not a CA starts without
  // any flags.
  if (ok && cert->trust == nullptr) {
    auto* trust = static_cast<CERTCertTrust*>(PORT_ArenaZAlloc(cert->arena, sizeof(CERTCertTrust)));
    ok = trust != nullptr;
    if (ok) {
      // A CA certificate is a valid CA for the purposes it names, never a
      // trusted one: a token cannot plant trusted roots, self-issued or
      // not. Trusting one is the administrator's explicit decision.
      if (isCA) {
        if (caTypes & CERT_TYPE_SSL_CA) trust->sslFlags |= TRUST_VALID_CA;
        if (caTypes & CERT_TYPE_EMAIL_CA) trust->emailFlags |= TRUST_VALID_CA;
        if (caTypes & CERT_TYPE_OBJECT_SIGNING_CA) trust->objectSigningFlags |= TRUST_VALID_CA;
      }
      cert->trust = trust;
    }
  }
  CERT_UnlockCertTrust(cert.get());
  if (!ok) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  // Asked after the lock is released, because the test searches the token and may take time.
  // Dereferencing cert->trust below is sound: when ok is still true, a trust record was either
  // there already or has just been attached.
  if (PK11_IsUserCert(slot, cert.get(), certID)) {
    CERT_LockCertTrust(cert.get());
    cert->trust->sslFlags |= TRUST_USER;
    cert->trust->emailFlags |= TRUST_USER;
    CERT_UnlockCertTrust(cert.get());
  }
  return cert.release();
}

// Looks first for a certificate object on the key's own token that matches the key. Failing that,
// it reads the key's CKA_SUBJECT and asks the default certificate database for a certificate with
// that name, so the result of this second route need not come from the token.
CERTCertificate* PK11_GetCertFromPrivateKey(SECKEYPrivateKey* privKey) {
  const ks::db185::CallScope call;
  PK11SlotInfo* slot = privKey->pkcs11Slot;
  const CK_OBJECT_HANDLE certID = PK11_MatchItem(slot, privKey->pkcs11ID, CKO_CERTIFICATE);
  if (certID != 0) return PK11_MakeCertFromHandle(slot, certID, nullptr);
  SECItem subject{0, nullptr, 0};
  if (PK11_ReadAttribute(slot, privKey->pkcs11ID, CKA_SUBJECT, nullptr, &subject) != SEC_SUCCESS) {
    PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
    return nullptr;
  }
  CERTCertificate* cert = CERT_FindCertByName(CERT_GetDefaultCertDB(), &subject);
  PORT_Free(subject.data);
  return cert;
}

// ------------------------------------------------------------------ lookups

CK_OBJECT_HANDLE PK11_FindObjectFromNickname(const char* nickname, PK11SlotInfo** slotp, CK_OBJECT_CLASS objclass,
                                             void* wincx) {
  const ks::db185::CallScope call;
  *slotp = nullptr;
  if (nickname == nullptr) return 0;
  // The split is at the first colon: "Card:mail" looks for the label "mail" on the token "Card",
  // and "Card:a:b" looks for "a:b". A plain "mail" searches the internal key slot, and ":mail"
  // finds nothing.
  const char* colon = std::strchr(nickname, ':');
  std::string label;
  SlotRef slot;
  if (colon != nullptr) {
    const std::string token(nickname, colon);
    label = colon + 1;
    // An empty token name would name the internal key slot.
    if (!token.empty()) slot.reset(PK11_FindSlotByName(token.c_str()));
  } else {
    label = nickname;
    slot.reset(PK11_GetInternalKeySlot());
  }
  if (slot == nullptr) return 0;
  if (!LoginUnlessFriendly(slot.get(), wincx)) return 0;
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label.data(), label.size()}, {CKA_CLASS, &objclass, sizeof objclass}};
  CK_OBJECT_HANDLE h = pk11_FindObjectByTemplate(slot.get(), tmpl, 2);
  if (h == 0) {
    // Some objects keep the terminating NUL as part of the label, and a template match compares
    // lengths too. Reading one byte more is valid because std::string::data() is followed by a
    // NUL.
    tmpl[0].ulValueLen = label.size() + 1;  // the label stored with its NUL
    h = pk11_FindObjectByTemplate(slot.get(), tmpl, 2);
  }
  if (h == 0) return 0;
  *slotp = slot.release();
  return h;
}

// Finds the object by its "token:label" name and builds the record from it. The slot reference
// from the lookup is held until the record is made, then dropped; the certificate has its own if
// it took the slot as its home.
CERTCertificate* PK11_FindCertFromNickname(const char* nickname, void* wincx) {
  const ks::db185::CallScope call;
  PK11SlotInfo* slot = nullptr;
  const CK_OBJECT_HANDLE h = PK11_FindObjectFromNickname(nickname, &slot, CKO_CERTIFICATE, wincx);
  if (h == 0) return nullptr;
  SlotRef hold(slot);
  return PK11_MakeCertFromHandle(slot, h, nullptr);
}

namespace {

// The certificate's object on the slot: its stored handle on its own slot,
// else a search (whose result its own slot then keeps).
CK_OBJECT_HANDLE pk11_getcerthandle(PK11SlotInfo* slot, CERTCertificate* cert, CK_ATTRIBUTE* tmpl, int count) {
  // The stored handle belongs to the certificate's own slot and means nothing on another one, so
  // any other slot is searched with the template. On its own slot a known handle is returned
  // straight away and the template is not consulted.
  if (cert->slot != slot) return pk11_FindObjectByTemplate(slot, tmpl, count);
  if (cert->pkcs11ID != 0) return cert->pkcs11ID;
  const CK_OBJECT_HANDLE h = pk11_FindObjectByTemplate(slot, tmpl, count);
  if (h != 0) cert->pkcs11ID = static_cast<uint32_t>(h);
  return h;
}

// The first token (in PK11_GetAllTokens order, logged in unless friendly;
// a failed login skips it) holding a match: the handle and the slot.
CK_OBJECT_HANDLE pk11_FindCertObjectByTemplate(PK11SlotInfo** slotp, CK_ATTRIBUTE* tmpl, int count, void* wincx) {
  *slotp = nullptr;
  ListRef list(PK11_GetAllTokens(0xffffffff, PR_FALSE, PR_TRUE));
  if (list == nullptr) return 0;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
       le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
    if (!LoginUnlessFriendly(le->slot, wincx)) continue;
    const CK_OBJECT_HANDLE h = pk11_FindObjectByTemplate(le->slot, tmpl, count);
    if (h != 0) {
      *slotp = PK11_ReferenceSlot(le->slot);
      // Leaving the loop early means that PK11_GetNextSafe will not release the current element,
      // so it has to be released by hand.
      PK11_FreeSlotListElement(list.get(), le);
      return h;
    }
  }
  PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
  return 0;
}

SECItem* DerCertOf(CERTCertificate* cert) { return &cert->derCert; }

}  // namespace

// Finds the object holding exactly this DER certificate on the given slot and builds a record from
// it. Null covers a failed login, no match and an unusable object alike.
CERTCertificate* PK11_FindCertFromDERCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, DerCertOf(cert)->data, DerCertOf(cert)->len},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  if (!LoginUnlessFriendly(slot, wincx)) return nullptr;
  const CK_OBJECT_HANDLE h = pk11_getcerthandle(slot, cert, tmpl, 2);
  return h == 0 ? nullptr : PK11_MakeCertFromHandle(slot, h, nullptr);
}

CERTCertificate* PK11_FindCertFromDERSubjectAndNickname(PK11SlotInfo* slot, CERTCertificate* cert,
                                                        const char* nickname, void* wincx) {
  const ks::db185::CallScope call;
  if (nickname == nullptr) return nullptr;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_SUBJECT, cert->derSubject.data, cert->derSubject.len},
                         {CKA_LABEL, const_cast<char*>(nickname), std::strlen(nickname)},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  if (!LoginUnlessFriendly(slot, wincx)) return nullptr;
  const CK_OBJECT_HANDLE h = pk11_getcerthandle(slot, cert, tmpl, 3);
  return h == 0 ? nullptr : PK11_MakeCertFromHandle(slot, h, nullptr);
}

// Gives only the object handle, with 0 for failure. Unlike the lookups that return a certificate,
// it requires a login even on a friendly slot.
CK_OBJECT_HANDLE PK11_FindCertInSlot(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, cert->derCert.data, cert->derCert.len},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS) return 0;
  return pk11_getcerthandle(slot, cert, tmpl, 2);
}

// Searches the tokens by issuer and serial number. On success *slotp carries a slot reference that
// the caller must free in addition to the certificate; in every other case it is null.
CERTCertificate* PK11_FindCertByIssuerAndSN(PK11SlotInfo** slotp, CERTIssuerAndSN* issuerSN, void* wincx) {
  const ks::db185::CallScope call;
  *slotp = nullptr;
  // The template points into this string, so it has to stay alive and unchanged for the whole
  // first search.
  std::string serial = DerInteger(issuerSN->serialNumber);
  CK_ATTRIBUTE tmpl[] = {{CKA_ISSUER, issuerSN->derIssuer.data, issuerSN->derIssuer.len},
                         {CKA_SERIAL_NUMBER, serial.data(), serial.size()}};
  PK11SlotInfo* slot = nullptr;
  CK_OBJECT_HANDLE h = pk11_FindCertObjectByTemplate(&slot, tmpl, 2, wincx);
  // The second pass covers tokens that store the bare content bytes. It starts only after every
  // token has missed the DER form, so a DER match on a later token wins over a bare match on an
  // earlier one.
  if (h == 0) {
    tmpl[1] = {CKA_SERIAL_NUMBER, issuerSN->serialNumber.data, issuerSN->serialNumber.len};
    h = pk11_FindCertObjectByTemplate(&slot, tmpl, 2, wincx);
  }
  if (h == 0) return nullptr;
  CERTCertificate* cert = PK11_MakeCertFromHandle(slot, h, nullptr);
  if (cert == nullptr) {
    // The object was found but no record could be made from it. The reference that came with the
    // search is returned here, as *slotp stays null.
    PK11_FreeSlot(slot);
    return nullptr;
  }
  *slotp = slot;
  return cert;
}

CK_OBJECT_HANDLE PK11_FindObjectForCert(CERTCertificate* cert, void* wincx, PK11SlotInfo** slotp) {
  const ks::db185::CallScope call;
  *slotp = nullptr;
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, cert->derCert.data, cert->derCert.len}};
  // The certificate's own slot is tried first and without a login; only when it has no object do
  // the other tokens get searched. Either way the caller receives a slot reference of its own and
  // must free it.
  if (cert->slot != nullptr) {
    const CK_OBJECT_HANDLE h = pk11_getcerthandle(cert->slot, cert, tmpl, 1);
    if (h != 0) {
      *slotp = PK11_ReferenceSlot(cert->slot);
      return h;
    }
  }
  PK11SlotInfo* slot = nullptr;
  const CK_OBJECT_HANDLE h = pk11_FindCertObjectByTemplate(&slot, tmpl, 1, wincx);
  if (h == 0) return 0;
  CERT_LockCertTrust(cert);
  if (cert->slot == nullptr) {
    cert->slot = PK11_ReferenceSlot(slot);
    cert->pkcs11ID = static_cast<uint32_t>(h);
    cert->ownSlot = PR_FALSE;
  }
  CERT_UnlockCertTrust(cert);
  *slotp = slot;
  return h;
}

// --------------------------------------------------------------------- keys

SECKEYPrivateKey* PK11_FindPrivateKeyFromCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  // The login comes before everything else because the last step looks for a private key, which an
  // unauthenticated session normally cannot see.
  if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS) return nullptr;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, cert->derCert.data, cert->derCert.len},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  const CK_OBJECT_HANDLE certh = pk11_getcerthandle(slot, cert, tmpl, 2);
  if (certh == 0) return nullptr;
  // The key is reached through the certificate object: PK11_MatchItem looks for the private key
  // that goes with it. A key whose certificate is not on this slot is therefore not found here,
  // whereas PK11_FindKeyByDERCert searches by key identifier and needs no certificate object.
  const CK_OBJECT_HANDLE keyh = PK11_MatchItem(slot, certh, CKO_PRIVATE_KEY);
  return keyh == 0 ? nullptr : PK11_MakePrivKey(slot, nullKey, PR_TRUE, keyh, wincx);
}

// Works without a given slot: PK11_FindObjectForCert picks the token that holds the certificate,
// and the key is then sought on that same token only.
SECKEYPrivateKey* PK11_FindKeyByAnyCert(CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  PK11SlotInfo* found = nullptr;
  const CK_OBJECT_HANDLE certh = PK11_FindObjectForCert(cert, wincx, &found);
  if (certh == 0) return nullptr;
  SlotRef slot(found);
  // Needed even though the search may have logged in already: the certificate may come from a
  // friendly slot or from its own slot, and neither route asks for a login.
  if (PK11_Authenticate(slot.get(), PR_TRUE, wincx) != SEC_SUCCESS) return nullptr;
  const CK_OBJECT_HANDLE keyh = PK11_MatchItem(slot.get(), certh, CKO_PRIVATE_KEY);
  return keyh == 0 ? nullptr : PK11_MakePrivKey(slot.get(), nullKey, PR_TRUE, keyh, wincx);
}

// Matches CKA_ID byte for byte against the ID it is given. No other form of the ID is tried,
// unlike in FindKeyForCert.
SECKEYPrivateKey* PK11_FindKeyByKeyID(PK11SlotInfo* slot, SECItem* keyID, void* wincx) {
  const ks::db185::CallScope call;
  if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS) return nullptr;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, keyID->data, keyID->len}, {CKA_CLASS, &keyClass, sizeof keyClass}};
  const CK_OBJECT_HANDLE keyh = pk11_FindObjectByTemplate(slot, tmpl, 2);
  return keyh == 0 ? nullptr : PK11_MakePrivKey(slot, nullKey, PR_TRUE, keyh, wincx);
}

SECKEYPrivateKey* PK11_FindKeyByDERCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS) return nullptr;
  const CK_OBJECT_HANDLE keyh = FindKeyForCert(slot, cert);
  return keyh == 0 ? nullptr : PK11_MakePrivKey(slot, nullKey, PR_TRUE, keyh, wincx);
}

PK11SlotInfo* PK11_KeyForCertExists(CERTCertificate* cert, CK_OBJECT_HANDLE* keyPtr, void* wincx) {
  const ks::db185::CallScope call;
  if (keyPtr != nullptr) *keyPtr = 0;
  // Checked before any token is touched, so a certificate with an unsupported key type does not
  // cause login prompts on every token.
  if (KeyIDCandidates(cert).empty()) return nullptr;
  ListRef list(PK11_GetAllTokens(0xffffffff, PR_FALSE, PR_TRUE));
  if (list == nullptr) return nullptr;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
       le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
    // A token whose login fails is skipped, and the search goes on with the rest.
    if (PK11_Authenticate(le->slot, PR_TRUE, wincx) != SEC_SUCCESS) continue;
    const CK_OBJECT_HANDLE keyh = FindKeyForCert(le->slot, cert);
    if (keyh != 0) {
      if (keyPtr != nullptr) *keyPtr = keyh;
      // The result carries its own slot reference, taken before the list element goes.
      // PK11_ImportCertForKey passes that reference on to its caller.
      PK11SlotInfo* slot = PK11_ReferenceSlot(le->slot);
      PK11_FreeSlotListElement(list.get(), le);
      return slot;
    }
  }
  return nullptr;
}

CERTCertificate* PK11_FindCertAndKeyByRecipientList(PK11SlotInfo** slotPtr, SEC_PKCS7RecipientInfo** array,
                                                    SEC_PKCS7RecipientInfo** rip, SECKEYPrivateKey** privKey,
                                                    void* wincx) {
  const ks::db185::CallScope call;
  *slotPtr = nullptr;
  *rip = nullptr;
  *privKey = nullptr;
  if (array == nullptr) return nullptr;
  ListRef list(PK11_GetAllTokens(0xffffffff, PR_FALSE, PR_TRUE));
  if (list == nullptr) return nullptr;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  // Tokens form the outer loop and recipients the inner one, so token order decides: a match for
  // the last recipient on the first token beats a match for the first recipient on the second
  // token.
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
       le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
    PK11SlotInfo* slot = le->slot;
    // The logged-in test first, so that an idle time-out takes effect.
    PK11_IsLoggedIn(slot);
    if (!LoginUnlessFriendly(slot, wincx)) continue;
    for (SEC_PKCS7RecipientInfo** ri = array; *ri != nullptr; ++ri) {
      CERTIssuerAndSN* isn = (*ri)->issuerAndSN;
      if (isn == nullptr) continue;
      std::string serial = DerInteger(isn->serialNumber);
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_ISSUER, isn->derIssuer.data, isn->derIssuer.len},
                             {CKA_SERIAL_NUMBER, serial.data(), serial.size()}};
      CK_OBJECT_HANDLE certh = pk11_FindObjectByTemplate(slot, tmpl, 3);
      if (certh == 0) {
        // The same two serial number forms as in PK11_FindCertByIssuerAndSN, but both are tried on
        // this slot before moving on.
        tmpl[2] = {CKA_SERIAL_NUMBER, isn->serialNumber.data, isn->serialNumber.len};
        certh = pk11_FindObjectByTemplate(slot, tmpl, 3);
      }
      if (certh == 0) continue;
      CertRef cert(PK11_MakeCertFromHandle(slot, certh, nullptr));
      // A matching certificate without signs of a key pair cannot decrypt anything, so the search
      // continues with the next recipient.
      if (cert == nullptr || !PK11_IsUserCert(slot, cert.get(), certh)) continue;
      // From here on the function always returns. The slot gets a reference of its own because the
      // list element that kept it alive is released next.
      SlotRef held(PK11_ReferenceSlot(slot));
      PK11_FreeSlotListElement(list.get(), le);
      // A friendly slot may have got this far without a login. A failure now, or a missing key
      // below, ends the whole search without trying further tokens; the outputs are then still
      // null, since they are set only once everything has succeeded.
      if (PK11_Authenticate(held.get(), PR_TRUE, wincx) != SEC_SUCCESS) return nullptr;
      const CK_OBJECT_HANDLE keyh = PK11_MatchItem(held.get(), certh, CKO_PRIVATE_KEY);
      if (keyh == 0) return nullptr;
      SECKEYPrivateKey* key = PK11_MakePrivKey(held.get(), nullKey, PR_TRUE, keyh, wincx);
      if (key == nullptr) return nullptr;
      *privKey = key;
      *rip = *ri;
      *slotPtr = held.release();
      return cert.release();
    }
  }
  PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
  return nullptr;
}

// Counts the certificate objects with the same subject on the certificate's own token. A
// certificate without a slot, or with the internal one, counts as 0.
int PK11_NumberCertsForCertSubject(CERTCertificate* cert) {
  const ks::db185::CallScope call;
  PK11SlotInfo* slot = cert->slot;
  if (slot == nullptr || PK11_IsInternal(slot)) return 0;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_SUBJECT, cert->derSubject.data, cert->derSubject.len},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  return PK11_NumberObjectsFor(slot, tmpl, 2);
}

// --------------------------------------------------------------- traversals

namespace {

// Carries the caller's callback and argument through the single void pointer that a slot traversal
// passes to its visitor.
struct CertWalk {
  PK11CertTraverseCallback callback;
  void* arg;
};

SECStatus MakeAndCall(PK11SlotInfo* slot, CK_OBJECT_HANDLE h, void* arg) {
  auto* walk = static_cast<CertWalk*>(arg);
  // This reference ends when the visitor returns, so a callback that wants to keep the certificate
  // must duplicate it.
  CertRef cert(PK11_MakeCertFromHandle(slot, h, nullptr));
  // A damaged object is passed over; the others are still visited.
  if (cert == nullptr) return SEC_SUCCESS;
  return walk->callback != nullptr ? walk->callback(cert.get(), walk->arg) : SEC_SUCCESS;
}

SECStatus TraverseCerts(PK11SlotInfo* slot, CK_ATTRIBUTE* tmpl, int count, PK11CertTraverseCallback callback,
                        void* arg) {
  CertWalk walk{callback, arg};
  // Both structures live on this stack frame and are used only while PK11_TraverseSlot runs.
  pk11TraverseSlot search{MakeAndCall, &walk, tmpl, count};
  return PK11_TraverseSlot(slot, &search);
}

}  // namespace

SECStatus PK11_TraverseCertsInSlot(PK11SlotInfo* slot, PK11CertTraverseCallback callback, void* arg) {
  const ks::db185::CallScope call;
  if (slot == nullptr) return SEC_SUCCESS;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  return TraverseCerts(slot, tmpl, 1, callback, arg);
}

// Covers only the certificate's own slot. A null certificate is a failure, but a certificate
// without a slot is a success with no callbacks.
SECStatus PK11_TraverseCertsForSubject(CERTCertificate* cert, PK11CertTraverseCallback callback, void* arg) {
  const ks::db185::CallScope call;
  if (cert == nullptr) return SEC_FAILURE;
  return PK11_TraverseCertsForSubjectInSlot(cert, cert->slot, callback, arg);
}

SECStatus PK11_TraverseCertsForSubjectInSlot(CERTCertificate* cert, PK11SlotInfo* slot,
                                             PK11CertTraverseCallback callback, void* arg) {
  const ks::db185::CallScope call;
  if (slot == nullptr || PK11_IsInternal(slot)) return SEC_SUCCESS;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_SUBJECT, cert->derSubject.data, cert->derSubject.len},
                         {CKA_CLASS, &certClass, sizeof certClass}};
  return TraverseCerts(slot, tmpl, 2, callback, arg);
}

SECStatus PK11_TraverseCertsForNicknameInSlot(SECItem* nickname, PK11SlotInfo* slot,
                                              PK11CertTraverseCallback callback, void* arg) {
  const ks::db185::CallScope call;
  if (nickname == nullptr || nickname->data == nullptr || slot == nullptr || PK11_IsInternal(slot)) {
    return SEC_SUCCESS;
  }
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  // The nickname here is the bare label without a token prefix, matched at exactly the given
  // length. The form with a stored NUL is not tried, unlike in PK11_FindObjectFromNickname.
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, nickname->data, nickname->len}, {CKA_CLASS, &certClass, sizeof certClass}};
  return TraverseCerts(slot, tmpl, 2, callback, arg);
}

// -------------------------------------------------------------------- cache

namespace {

// Rebuilds the slot's cache; calls back (cert, null, arg) for each one.
SECStatus ExtractCertsFromSlot(PK11SlotInfo* slot, PK11SlotCertCallback callback, void* arg) {
  // The old cache goes first, so a slot that has no certificates, or fails further down, is left
  // with an empty cache and not with stale entries.
  PK11_FreeSlotCerts(slot);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  const int count = PK11_NumberObjectsFor(slot, tmpl, 1);
  if (count <= 0) return SEC_SUCCESS;
  struct Fill {
    PK11SlotInfo* slot;
    std::vector<CERTCertificate*> certs;
    size_t limit;
    PK11SlotCertCallback callback;
    void* arg;
  } fill{slot, {}, static_cast<size_t>(count), callback, arg};
  // The lambda captures nothing, which lets it be passed as a plain function pointer; its state
  // travels through the void pointer as a Fill.
  auto visit = [](PK11SlotInfo* s, CK_OBJECT_HANDLE h, void* a) -> SECStatus {
    auto* f = static_cast<Fill*>(a);
    CertRef cert(PK11_MakeCertFromHandle(s, h, nullptr));
    if (cert == nullptr) return SEC_SUCCESS;  // a damaged object is left out
    // Objects beyond the earlier count, such as ones added meanwhile, are not cached but still
    // reach the callback. The duplicate gives the list its own reference, since cert drops its one
    // at the end of the visit.
    if (f->certs.size() < f->limit) f->certs.push_back(CERT_DupCertificate(cert.get()));
    // The cache keeps the certificate, not the certificate the slot.
    CERT_LockCertTrust(cert.get());
    // The certificate gives up its slot reference only if it holds one on this very slot. Without
    // this, the slot would hold its cached certificates and they would hold the slot, so neither
    // would ever be freed. Clearing ownSlot under the lock ensures that the reference is released
    // just once, and the release itself waits until the lock is gone.
    const bool release = cert->slot == s && cert->ownSlot;
    if (release) cert->ownSlot = PR_FALSE;
    CERT_UnlockCertTrust(cert.get());
    if (release) PK11_FreeSlot(s);
    // The callback's result is not looked at, so it cannot stop the walk.
    if (f->callback != nullptr) f->callback(cert.get(), nullptr, f->arg);
    return SEC_SUCCESS;
  };
  pk11TraverseSlot search{visit, &fill, tmpl, 1};
  SECStatus rv = PK11_TraverseSlot(slot, &search);
  // The card parameters are settled before the cache is shown to others.
  for (CERTCertificate* c : fill.certs) {
    switch (SECOID_GetAlgorithmTag(&c->subjectPublicKeyInfo.algorithm)) {
      case OIDTAG_MISSI_KEA_DSS_OLD:
      case OIDTAG_MISSI_DSS_OLD:
      case OIDTAG_MISSI_KEA_DSS:
      case OIDTAG_MISSI_DSS:
      case OIDTAG_ANSIX9_DSA_SIGNATURE:
      case OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST:
      case OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST:
        // A failed update is remembered in rv, but the certificate stays in the list and the cache
        // is still installed.
        if (SECKEY_UpdateCertPQG(c) != SEC_SUCCESS) rv = SEC_FAILURE;
        break;
      default:
        break;
    }
  }
  // One extra zeroed entry leaves a null after the last certificate and keeps the size above zero
  // when every object was damaged.
  auto** cache = static_cast<CERTCertificate**>(PORT_ZAlloc(sizeof(CERTCertificate*) * (fill.certs.size() + 1)));
  if (cache == nullptr) {
    for (CERTCertificate* c : fill.certs) CERT_DestroyCertificate(c);
    return SEC_FAILURE;
  }
  for (size_t i = 0; i < fill.certs.size(); ++i) cache[i] = fill.certs[i];
  // The array and the references in it pass to the slot here, so nothing is released afterwards.
  // The failure branch above has to destroy them itself.
  PK11_ReplaceSlotCerts(slot, cache, static_cast<int>(fill.certs.size()));
  return rv;
}

}  // namespace

// Refreshes the cache without reporting the certificates to anyone.
void pk11_ReadSlotCertsThroughTable(PK11SlotInfo* slot) { ExtractCertsFromSlot(slot, nullptr, nullptr); }

// Rebuilds the cache of each external token that is present and accessible, reporting every
// certificate to the callback on the way. A slot that is skipped or fails does not change the
// result; only a missing token list does.
SECStatus PK11_TraverseSlotCerts(PK11SlotCertCallback callback, void* arg, void* wincx) {
  const ks::db185::CallScope call;
  ListRef list(PK11_GetAllTokens(0xffffffff, PR_FALSE, PR_FALSE));
  if (list == nullptr) return SEC_FAILURE;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
       le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
    PK11SlotInfo* slot = le->slot;
    if (PK11_IsInternal(slot) || !PK11_IsPresent(slot)) continue;
    if (!LoginUnlessFriendly(slot, wincx)) continue;
    ExtractCertsFromSlot(slot, callback, arg);
  }
  return SEC_SUCCESS;
}

// ------------------------------------------------------------------- import

SECStatus PK11_ImportCert(PK11SlotInfo* slot, CERTCertificate* cert, CK_OBJECT_HANDLE key, const char* nickname,
                          PRBool includeTrust) {
  const ks::db185::CallScope call;
  // Computed even if the key turns out to have its own ID, because this item is the container that
  // the key's ID is moved into. Without it the import ends with SECERR_ADDING_CERT.
  ItemRef id(pk11_mkcertKeyID(cert));
  // The certificate pairs with its key by CKA_ID: the key's own ID is
  // taken when it has one, whatever form its token computed it in.
  SECItem keyId{0, nullptr, 0};
  if (id != nullptr && PK11_ReadAttribute(slot, key, CKA_ID, nullptr, &keyId) == SEC_SUCCESS) {
    if (keyId.len != 0) {
      // PR_FALSE frees only the old bytes and keeps the structure, which then takes over the
      // buffer read from the key. ItemRef frees both later, so keyId.data must not be freed
      // separately on this path.
      SECITEM_FreeItem(id.get(), PR_FALSE);
      *id = keyId;
    } else {
      PORT_Free(keyId.data);
    }
  }
  if (id == nullptr) {
    PORT_SetError(SECERR_ADDING_CERT);
    return SEC_FAILURE;
  }
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  if (rw == 0) return SEC_FAILURE;
  const CK_ULONG labelLen = nickname != nullptr ? std::strlen(nickname) : 0;
  std::vector<CK_ATTRIBUTE> keyAttrs;
  // Without a nickname the key's label is left as it is and the new certificate gets none. The
  // attribute lists point at the caller's certificate and nickname and at locals, which must all
  // outlive the token calls.
  if (nickname != nullptr) keyAttrs.push_back({CKA_LABEL, const_cast<char*>(nickname), labelLen});
  keyAttrs.push_back({CKA_SUBJECT, cert->derSubject.data, cert->derSubject.len});
  // The key is given the certificate's subject first, and the certificate object is created only
  // if that worked. PK11_GetCertFromPrivateKey reads this subject when it finds no matching
  // certificate object.
  CK_RV crv = slot->cryptoki->C_SetAttributeValue(rw, key, keyAttrs.data(), keyAttrs.size());
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ULONG usage = 7;
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_ID, id->data, id->len}};
  if (nickname != nullptr) tmpl.push_back({CKA_LABEL, const_cast<char*>(nickname), labelLen});
  tmpl.insert(tmpl.end(), {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                           {CKA_SUBJECT, cert->derSubject.data, cert->derSubject.len},
                           {CKA_ISSUER, cert->derIssuer.data, cert->derIssuer.len},
                           {CKA_SERIAL_NUMBER, cert->serialNumber.data, cert->serialNumber.len},
                           {CKA_VALUE, cert->derCert.data, cert->derCert.len}});
  // The vendor-defined trust attribute is sent to the internal slot alone; for any other token
  // includeTrust has no effect.
  if (includeTrust && PK11_IsInternal(slot)) tmpl.push_back({CKA_VENDOR_TRUST_USAGE, &usage, sizeof usage});
  CK_OBJECT_HANDLE certh = 0;
  if (crv == CKR_OK) crv = slot->cryptoki->C_CreateObject(rw, tmpl.data(), tmpl.size(), &certh);
  // Runs before the result is checked, so the read/write session is given back on failure too.
  PK11_RestoreROSession(slot, rw);
  if (crv != CKR_OK) {
    PORT_SetError(PK11_MapError(crv));
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Lets the key choose the token: the certificate goes to the first one that holds its private key.
// The returned slot carries a reference for the caller to free, and null means that no key was
// found or the import failed.
PK11SlotInfo* PK11_ImportCertForKey(CERTCertificate* cert, const char* nickname, void* wincx) {
  const ks::db185::CallScope call;
  CK_OBJECT_HANDLE key = 0;
  PK11SlotInfo* slot = PK11_KeyForCertExists(cert, &key, wincx);
  if (slot == nullptr) {
    PORT_SetError(SECERR_ADDING_CERT);
    return nullptr;
  }
  if (PK11_ImportCert(slot, cert, key, nickname, PR_FALSE) != SEC_SUCCESS) {
    PK11_FreeSlot(slot);
    return nullptr;
  }
  return slot;
}

SECStatus PK11_ImportCertForKeyToSlot(PK11SlotInfo* slot, CERTCertificate* cert, const char* nickname,
                                      PRBool includeTrust, void* wincx) {
  const ks::db185::CallScope call;
  ItemRef id(pk11_mkcertKeyID(cert));
  // An early test that spares the user a login when the certificate can have no key identifier at
  // all.
  if (id == nullptr) {
    PORT_SetError(SECERR_ADDING_CERT);
    return SEC_FAILURE;
  }
  if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS) return SEC_FAILURE;
  // Also finds keys filed under the signed form of the ID. PK11_ImportCert then copies the key's
  // actual ID, so the pair matches whichever form it was.
  const CK_OBJECT_HANDLE key = FindKeyForCert(slot, cert);
  if (key == 0) {
    PORT_SetError(SECERR_ADDING_CERT);
    return SEC_FAILURE;
  }
  return PK11_ImportCert(slot, cert, key, nickname, includeTrust);
}

// -------------------------------------------------------------------- cards

PRBool PK11_FortezzaHasKEA(CERTCertificate* cert) {
  if (cert == nullptr) return PR_FALSE;
  // The trust record is shared: another thread reading the same token
  // object may be marking it a user certificate right now.
  CERT_LockCertTrust(cert);
  // Flags and pointer are read together under the lock, and only the result is used after it.
  // TRUST_USER is what PK11_MakeCertFromHandle sets on finding a key pair, so a certificate that
  // merely names a KEA key does not pass.
  const bool user = cert->trust != nullptr && (cert->trust->sslFlags & TRUST_USER) != 0;
  CERT_UnlockCertTrust(cert);
  if (!user) return PR_FALSE;
  switch (SECOID_GetAlgorithmTag(&cert->subjectPublicKeyInfo.algorithm)) {
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
      return PR_TRUE;
    default:
      return PR_FALSE;
  }
}

// Folds the card-specific key and signature tags into the general DSA signature tag. Any other tag
// comes back unchanged, so callers need not test it first.
SECOidTag PK11_FortezzaMapSig(SECOidTag algTag) {
  switch (algTag) {
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS:
    case OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST:
      return OIDTAG_ANSIX9_DSA_SIGNATURE;
    default:
      return algTag;
  }
}

namespace {

// A snapshot of a slot's certificate cache: its own references, so that the
// cache may be rebuilt meanwhile.
class CachedCerts {
 public:
  explicit CachedCerts(PK11SlotInfo* slot) : certs_(PK11_GetSlotCerts(slot, &count_)) {}
  ~CachedCerts() {
    // With an empty cache count_ is 0 and the loop does nothing; only the array itself is freed.
    for (int i = 0; i < count_; ++i) CERT_DestroyCertificate(certs_[i]);
    PORT_Free(certs_);
  }
  CachedCerts(const CachedCerts&) = delete;
  CachedCerts& operator=(const CachedCerts&) = delete;
  int size() const { return count_; }
  CERTCertificate* operator[](int i) const { return certs_[i]; }

 private:
  // Must stay declared before certs_. Members are initialised in declaration order, so the zero is
  // written first and PK11_GetSlotCerts then stores the real count; the other way round the count
  // would be reset to 0.
  int count_ = 0;
  CERTCertificate** certs_;
};

}  // namespace

// Returns the first cached user certificate on the slot that has a KEA key and the same KEA
// parameters as cert. It sees only what the cache holds, so the cache has to be current
// beforehand.
CERTCertificate* pk11_GetKEAMate(PK11SlotInfo* slot, CERTCertificate* cert) {
  if (slot == nullptr || cert == nullptr) return nullptr;
  CachedCerts cached(slot);
  for (int i = 0; i < cached.size(); ++i) {
    CERTCertificate* candidate = cached[i];
    if (candidate != nullptr && PK11_FortezzaHasKEA(candidate) && SECKEY_KEAParamCompare(cert, candidate) == 0) {
      // A new reference for the caller, because the snapshot releases its own when the function
      // returns.
      return CERT_DupCertificate(candidate);
    }
  }
  return nullptr;
}

// The first token in list order with a mate wins; candidates are not ranked against each other.
// The caller owns the returned certificate.
CERTCertificate* PK11_FindBestKEAMatch(CERTCertificate* cert, void* wincx) {
  const ks::db185::CallScope call;
  if (cert == nullptr) return nullptr;
  ListRef list(PK11_GetAllTokens(CKM_KEA_KEY_DERIVE, PR_FALSE, PR_TRUE));
  if (list == nullptr) return nullptr;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list.get()); le != nullptr;
       le = PK11_GetNextSafe(list.get(), le, PR_TRUE)) {
    PK11SlotInfo* slot = le->slot;
    // A slot without an open session is skipped as well, even if its login succeeded.
    if (PK11_Authenticate(slot, PR_TRUE, wincx) != SEC_SUCCESS || slot->session == 0) continue;
    if (CERTCertificate* mate = pk11_GetKEAMate(slot, cert)) {
      PK11_FreeSlotListElement(list.get(), le);
      return mate;
    }
  }
  return nullptr;
}

SECStatus PK11_GetKEAMatchedCerts(PK11SlotInfo* slot1, PK11SlotInfo* slot2, CERTCertificate** cert1,
                                  CERTCertificate** cert2) {
  const ks::db185::CallScope call;
  // The outputs are cleared before the arguments are checked, so a caller that passed them sees
  // null after any failure.
  if (cert1 != nullptr) *cert1 = nullptr;
  if (cert2 != nullptr) *cert2 = nullptr;
  if (slot1 == nullptr || slot2 == nullptr || cert1 == nullptr || cert2 == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // Makes the KEA tokens' presence and certificate caches current.
  ListRef refreshed(PK11_GetAllTokens(CKM_KEA_KEY_DERIVE, PR_FALSE, PR_TRUE));
  CachedCerts cached(slot1);
  for (int i = 0; i < cached.size(); ++i) {
    CERTCertificate* candidate = cached[i];
    if (candidate == nullptr || !PK11_FortezzaHasKEA(candidate)) continue;
    // For each KEA certificate on the first slot, in cache order, a mate is sought on the second.
    // The first pair ends the search, and the caller must destroy both certificates.
    if (CERTCertificate* mate = pk11_GetKEAMate(slot2, candidate)) {
      *cert1 = CERT_DupCertificate(candidate);
      *cert2 = mate;
      return SEC_SUCCESS;
    }
  }
  PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
  return SEC_FAILURE;
}
