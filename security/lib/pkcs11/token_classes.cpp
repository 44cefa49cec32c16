// The rules of the built-in token's five object classes, the key records
// built from objects, token private keys in the private-key database, and
// the import of that database as token objects.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "security/lib/crypto/des.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

std::atomic<const PK11CertOps*> certOps{nullptr};

}  // namespace

void PK11_SetCertOps(const PK11CertOps* ops) { certOps.store(ops); }
const PK11CertOps* PK11_GetCertOps() { return certOps.load(); }

namespace ks::pkcs11 {

std::vector<unsigned char> pk11_Unsigned(const unsigned char* p, size_t n) {
  size_t skip = 0;
  while (skip < n && p[skip] == 0) ++skip;
  return std::vector<unsigned char>(p + skip, p + n);
}

std::vector<unsigned char> pk11_DefaultKeyID(const unsigned char* publicValue, size_t len) {
  const std::vector<unsigned char> value = pk11_Unsigned(publicValue, len);
  std::vector<unsigned char> id(SHA1_LENGTH);
  SHA1_HashBuf(id.data(), value.data(), static_cast<unsigned>(value.size()));
  return id;
}

std::vector<unsigned char> KeyObjectPublicValue(InternalTokenObject* obj) {
  if (obj->indexed) return obj->publicValue;
  CK_ATTRIBUTE_TYPE type = CKA_VENDOR_KEYDB_INDEX;
  if (obj->objclass == CKO_PUBLIC_KEY) {
    CK_ULONG keyType = 0;
    type = ReadUlong(obj, CKA_KEY_TYPE, &keyType) && keyType == CKK_RSA ? CKA_MODULUS : CKA_VALUE;
  } else if (obj->objclass != CKO_PRIVATE_KEY) {
    return {};
  }
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  if (a == nullptr || a->attrib.ulValueLen == 0) return {};
  return pk11_Unsigned(static_cast<const unsigned char*>(a->attrib.pValue), a->attrib.ulValueLen);
}

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned kPoolChunk = 2048;

struct ItemWiper {
  void operator()(SECItem* i) const { SECITEM_ZfreeItem(i, PR_TRUE); }
};
struct PrivKeyDeleter {
  void operator()(SECKEYLowPrivateKey* k) const { SECKEY_LowDestroyPrivateKey(k); }
};
using PrivKey = std::unique_ptr<SECKEYLowPrivateKey, PrivKeyDeleter>;

// The key database's password callback: a copy of the slot's hashed PIN.
SECItem* SlotPassword(void* arg, KeyDbHandle*) { return CopySlotPassword(static_cast<InternalTokenSlot*>(arg)); }

void FreePrivKeyInfo(void* p) { SECKEY_LowDestroyPrivateKey(static_cast<SECKEYLowPrivateKey*>(p)); }
void FreePubKeyInfo(void* p) { SECKEY_LowDestroyPublicKey(static_cast<SECKEYLowPublicKey*>(p)); }
void FreeCertInfo(void* p) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops != nullptr && ops->destroyCertificate != nullptr) ops->destroyCertificate(static_cast<CERTCertificateStr*>(p));
}

bool HasAll(InternalTokenObject* obj, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  for (CK_ATTRIBUTE_TYPE t : types) {
    if (!HasAttribute(obj, t)) return false;
  }
  return true;
}

// Copies an attribute into a pool item as a signed integer.
bool CopySigned(PLArenaPool* pool, SECItem* to, InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) {
  Bytes b;
  if (!pk11_Attribute2SSecItem(obj, type, &b)) return false;
  SECItem from{0, b.data(), static_cast<unsigned>(b.size())};
  const bool ok = SECITEM_CopyItem(pool, to, &from) == SEC_SUCCESS;
  if (!b.empty()) explicit_bzero(b.data(), b.size());
  return ok;
}

SECKEYLowPublicKey* BuildPubKey(InternalTokenObject* obj, CK_KEY_TYPE keyType) {
  PLArenaPool* pool = PORT_NewArena(kPoolChunk);
  if (pool == nullptr) return nullptr;
  auto* key = static_cast<SECKEYLowPublicKey*>(PORT_ArenaZAlloc(pool, sizeof(SECKEYLowPublicKey)));
  bool ok = key != nullptr;
  if (ok && keyType == CKK_RSA) {
    key->keyType = rsaKey;
    ok = CopySigned(pool, &key->u.rsa.modulus, obj, CKA_MODULUS) &&
         CopySigned(pool, &key->u.rsa.publicExponent, obj, CKA_PUBLIC_EXPONENT);
  } else if (ok && keyType == CKK_DH) {
    key->keyType = dhKey;
    ok = CopySigned(pool, &key->u.dh.params.prime, obj, CKA_PRIME) &&
         CopySigned(pool, &key->u.dh.params.base, obj, CKA_BASE) &&
         CopySigned(pool, &key->u.dh.publicValue, obj, CKA_VALUE);
  } else if (ok) {
    key->keyType = dsaKey;
    ok = CopySigned(pool, &key->u.dsa.params.prime, obj, CKA_PRIME) &&
         CopySigned(pool, &key->u.dsa.params.subPrime, obj, CKA_SUBPRIME) &&
         CopySigned(pool, &key->u.dsa.params.base, obj, CKA_BASE) &&
         CopySigned(pool, &key->u.dsa.publicValue, obj, CKA_VALUE);
  }
  if (!ok) {
    PORT_FreeArena(pool, PR_FALSE);
    return nullptr;
  }
  key->arena = pool;
  return key;
}

SECKEYLowPrivateKey* pk11_mkPrivKey(InternalTokenObject* obj, CK_KEY_TYPE keyType) {
  PLArenaPool* pool = PORT_NewArena(kPoolChunk);
  if (pool == nullptr) return nullptr;
  auto* key = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(pool, sizeof(SECKEYLowPrivateKey)));
  bool ok = key != nullptr;
  if (ok && keyType == CKK_RSA) {
    key->keyType = rsaKey;
    SECKEYLowRSAPrivateKey& r = key->u.rsa;
    static const unsigned char zero = 0;
    SECItem version{0, const_cast<unsigned char*>(&zero), 1};
    ok = SECITEM_CopyItem(pool, &r.version, &version) == SEC_SUCCESS &&
         CopySigned(pool, &r.modulus, obj, CKA_MODULUS) &&
         CopySigned(pool, &r.publicExponent, obj, CKA_PUBLIC_EXPONENT) &&
         CopySigned(pool, &r.privateExponent, obj, CKA_PRIVATE_EXPONENT) &&
         CopySigned(pool, &r.prime1, obj, CKA_PRIME_1) && CopySigned(pool, &r.prime2, obj, CKA_PRIME_2) &&
         CopySigned(pool, &r.exponent1, obj, CKA_EXPONENT_1) &&
         CopySigned(pool, &r.exponent2, obj, CKA_EXPONENT_2) &&
         CopySigned(pool, &r.coefficient, obj, CKA_COEFFICIENT);
  } else if (ok && keyType == CKK_DH) {
    // The public value is not kept with a Diffie-Hellman private key object.
    key->keyType = dhKey;
    SECKEYLowDHPrivateKey& d = key->u.dh;
    ok = CopySigned(pool, &d.params.prime, obj, CKA_PRIME) && CopySigned(pool, &d.params.base, obj, CKA_BASE) &&
         CopySigned(pool, &d.privateValue, obj, CKA_VALUE);
  } else if (ok) {
    key->keyType = dsaKey;
    SECKEYLowDSAPrivateKey& d = key->u.dsa;
    ok = CopySigned(pool, &d.params.prime, obj, CKA_PRIME) &&
         CopySigned(pool, &d.params.subPrime, obj, CKA_SUBPRIME) &&
         CopySigned(pool, &d.params.base, obj, CKA_BASE) && CopySigned(pool, &d.privateValue, obj, CKA_VALUE) &&
         CopySigned(pool, &d.publicValue, obj, CKA_VENDOR_KEYDB_INDEX);
  }
  if (!ok) {
    PORT_FreeArena(pool, PR_TRUE);
    return nullptr;
  }
  key->arena = pool;
  return key;
}

// A NUL-terminated heap copy of CKA_LABEL, or null.
char* LabelCopy(InternalTokenObject* obj) {
  const InternalTokenAttribute* a = FindAttribute(obj, CKA_LABEL);
  const CK_ULONG len = a != nullptr ? a->attrib.ulValueLen : 0;
  char* label = new (std::nothrow) char[len + 1];
  if (label == nullptr) return nullptr;
  if (len != 0) std::memcpy(label, a->attrib.pValue, len);
  label[len] = '\0';
  return label;
}

// The number of bits of an unsigned big-endian number.
CK_ULONG BitLength(const Bytes& value) {
  if (value.empty()) return 0;
  CK_ULONG bits = 8 * (value.size() - 1);
  for (unsigned char b = value[0]; b != 0; b >>= 1) ++bits;
  return bits;
}

// CKA_MODULUS_BITS of an RSA key: the size tools show and ask for.
CK_RV SetModulusBits(InternalTokenObject* obj) {
  const InternalTokenAttribute* m = FindAttribute(obj, CKA_MODULUS);
  if (m == nullptr) return CKR_OK;
  const Bytes modulus = pk11_Unsigned(static_cast<const unsigned char*>(m->attrib.pValue), m->attrib.ulValueLen);
  return ForceUlong(obj, CKA_MODULUS_BITS, BitLength(modulus));
}

// The identifier a token key's record carries: its CKA_ID unless that is
// empty or the default one of its public value (then none).
Bytes RecordKeyID(InternalTokenObject* obj, const void* id, CK_ULONG len) {
  if (len == 0) return {};
  const Bytes pub = KeyObjectPublicValue(obj);
  const Bytes given(static_cast<const unsigned char*>(id), static_cast<const unsigned char*>(id) + len);
  if (!pub.empty() && given == pk11_DefaultKeyID(pub.data(), pub.size())) return {};
  return given;
}
Bytes RecordKeyID(InternalTokenObject* obj) {
  const InternalTokenAttribute* a = FindAttribute(obj, CKA_ID);
  return a == nullptr ? Bytes{} : RecordKeyID(obj, a->attrib.pValue, a->attrib.ulValueLen);
}

// The limits of a token private key that its key database record keeps
// (SECKEYTokenAttributes::flags), so that every process reads the key with
// the limits it was made with: its protection and its permitted uses. A
// record written before they were kept reads with the values the import
// gives every key (AddImportCommon, pk11_importPrivateKey).
constexpr CK_ATTRIBUTE_TYPE kRecordedLimits[] = {
    CKA_SENSITIVE, CKA_EXTRACTABLE,  CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_MODIFIABLE,
    CKA_SIGN,      CKA_SIGN_RECOVER, CKA_DECRYPT,          CKA_UNWRAP};
using Limits = KeyLimits;

bool IsRecordedLimit(CK_ATTRIBUTE_TYPE type) {
  return std::find(std::begin(kRecordedLimits), std::end(kRecordedLimits), type) != std::end(kRecordedLimits);
}

// A boolean template entry: present with a first byte other than 0.
bool EntryTruth(const CK_ATTRIBUTE& a) {
  return a.ulValueLen >= 1 && a.pValue != nullptr && static_cast<const unsigned char*>(a.pValue)[0] != 0;
}

// The object's recorded limits, with `change` (a new value of one of them)
// in place of its own when given.
Limits RecordLimits(InternalTokenObject* obj, const CK_ATTRIBUTE* change = nullptr) {
  Limits out;
  for (CK_ATTRIBUTE_TYPE t : kRecordedLimits) {
    out.emplace_back(t, change != nullptr && change->type == t ? EntryTruth(*change) : IsTrue(obj, t));
  }
  return out;
}

// The uses a public key brought in from the key database allows
// (pk11_importPublicKeyRecord), by key type.
struct ImportedPublicUse {
  CK_ATTRIBUTE_TYPE type;
  bool rsa, dsa;
};
constexpr ImportedPublicUse kImportedPublicUses[] = {
    {CKA_VERIFY, true, true}, {CKA_VERIFY_RECOVER, true, false}, {CKA_ENCRYPT, true, false}, {CKA_WRAP, true, false}};
// The attributes a token public key could be made with otherwise than a
// later process answers.
constexpr CK_ATTRIBUTE_TYPE kPublicLimits[] = {CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_ENCRYPT, CKA_WRAP, CKA_MODIFIABLE};

// Whether `value` of `type` on a token public key of the key type is one a
// later process would not keep: public keys have no record, and a later
// process brings one in beside its private key's record with the uses
// above, modifiable as every imported key (AddImportCommon). A limit (a use
// of its type made false, unmodifiable) and a use its type does not get (a
// DSA key made to encrypt, verify with recovery or wrap) alike.
bool PublicLimitLost(CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE type, bool value) {
  if (keyType != CKK_RSA && keyType != CKK_DSA) return false;
  if (type == CKA_MODIFIABLE) return !value;
  for (const ImportedPublicUse& u : kImportedPublicUses) {
    if (u.type == type) return value != (keyType == CKK_RSA ? u.rsa : u.dsa);
  }
  return false;
}

// Only a key generated on the token was never outside it: such a key made
// sensitive was always sensitive, one made unextractable never
// extractable. A copy has its source's history (which the object holds,
// copied with the source's attributes). Every other key starts with both
// false.
CK_RV SetBirthProtection(InternalTokenObject* obj) {
  const bool alwaysSensitive = obj->copied ? IsTrue(obj, CKA_ALWAYS_SENSITIVE) : obj->generated;
  const bool neverExtractable = obj->copied ? IsTrue(obj, CKA_NEVER_EXTRACTABLE) : obj->generated;
  CK_RV rv = ForceBool(obj, CKA_ALWAYS_SENSITIVE, alwaysSensitive && IsTrue(obj, CKA_SENSITIVE));
  if (rv == CKR_OK) rv = ForceBool(obj, CKA_NEVER_EXTRACTABLE, neverExtractable && !IsTrue(obj, CKA_EXTRACTABLE));
  return rv;
}

// A token RSA or DSA key lives in the key database, whose record keeps the
// key, its nickname, its identifier and its limits only: what it has no
// room for is answered in the making process as every later one answers
// it, reading the record (AddImportCommon): not known to be made on the
// token, no derivation.
CK_RV SetUnrecordedAttributes(InternalTokenObject* obj) {
  CK_RV rv = ForceBool(obj, CKA_LOCAL, false);
  if (rv == CKR_OK) rv = ForceBool(obj, CKA_DERIVE, false);
  return rv;
}

// Values of a token key its record has no room for, so that a later process
// would answer otherwise: they are refused as a token secret key is, rather
// than kept for one process. A key's dates (every later process answers
// them empty), for a public key, which stands beside its private key's
// record alone, CKA_PRIVATE true, and for a private key, which every later
// process reads as private, CKA_PRIVATE false.
CK_RV RefuseUnrecordable(InternalTokenObject* obj) {
  for (CK_ATTRIBUTE_TYPE t : {CKA_START_DATE, CKA_END_DATE}) {
    const InternalTokenAttribute* a = FindAttribute(obj, t);
    if (a != nullptr && a->attrib.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (IsTrue(obj, CKA_PRIVATE) != (obj->objclass == CKO_PRIVATE_KEY)) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// An attribute's bytes (none when absent).
Bytes AttributeBytes(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type) {
  const InternalTokenAttribute* a = FindAttribute(obj, type);
  if (a == nullptr || a->attrib.ulValueLen == 0) return {};
  const auto* p = static_cast<const unsigned char*>(a->attrib.pValue);
  return Bytes(p, p + a->attrib.ulValueLen);
}

// The names a token key pair shares: its private key's record keeps one
// label (the nickname), one identifier and one subject, and every later
// process shows them on both keys.
constexpr CK_ATTRIBUTE_TYPE kPairNames[] = {CKA_LABEL, CKA_ID, CKA_SUBJECT};

// The label, identifier and subject (in the order of kPairNames) of the
// token private key the key database holds for a public value, as the slot
// shows them, the database imported first when the login allows it:
// CKR_ATTRIBUTE_VALUE_INVALID when the database holds no such key,
// CKR_USER_NOT_LOGGED_IN while it cannot be read. Import lock held.
CK_RV StoredKeyNames(InternalTokenSlot* slot, const Bytes& pub, std::vector<Bytes>* names) {
  const bool stored = !pub.empty() && pk11_KeyInDatabase(slot, pub.data(), pub.size());
  InternalTokenObject* priv = nullptr;
  if (stored && SlotAllowsPrivate(slot)) {
    if (CK_RV rv = pk11_FollowFilesLocked(slot); rv != CKR_OK) return rv;
    priv = FindTokenObject(slot, CKO_PRIVATE_KEY, pub);
  }
  if (priv == nullptr) return stored ? CKR_USER_NOT_LOGGED_IN : CKR_ATTRIBUTE_VALUE_INVALID;
  names->clear();
  PR_Lock(priv->attributeLock);
  for (CK_ATTRIBUTE_TYPE t : kPairNames) names->push_back(AttributeBytes(priv, t));
  PR_Unlock(priv->attributeLock);
  FreeObject(priv);
  return CKR_OK;
}

// A token public key made by a caller (not generated with its private key)
// is kept as the public half of a private key the key database holds, the
// only thing a later process has of it: without such a key it is refused
// as a token secret key is; with one it takes that key's label and
// identifier where it has none and is refused where it has others. Import
// lock held.
CK_RV BindToStoredKey(InternalTokenObject* obj) {
  std::vector<Bytes> names;
  if (CK_RV rv = StoredKeyNames(obj->slot, KeyObjectPublicValue(obj), &names); rv != CKR_OK) return rv;
  for (size_t i = 0; i < names.size(); ++i) {
    const Bytes own = AttributeBytes(obj, kPairNames[i]);
    if (!own.empty() && own != names[i]) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (own.empty() && pk11_forceAttribute(obj, kPairNames[i], names[i].data(), names[i].size()) != CKR_OK) {
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

// A key the token cannot compute with is refused as it enters, whatever
// the way (created, copied, unwrapped, generated), rather than held and
// failing at its first use (pk11_CheckKeySize).
CK_RV CheckKeyObjectSize(InternalTokenObject* obj, CK_KEY_TYPE keyType) {
  const InternalTokenAttribute* value = FindAttribute(obj, keyType == CKK_RSA ? CKA_MODULUS : CKA_PRIME);
  const InternalTokenAttribute* subprime = keyType == CKK_DSA ? FindAttribute(obj, CKA_SUBPRIME) : nullptr;
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return pk11_CheckKeySize(keyType, static_cast<const unsigned char*>(value->attrib.pValue), value->attrib.ulValueLen,
                           subprime != nullptr ? static_cast<const unsigned char*>(subprime->attrib.pValue) : nullptr,
                           subprime != nullptr ? subprime->attrib.ulValueLen : 0);
}

// A DSA private key given without its public value (no standard client
// sends this token's CKA_VENDOR_KEYDB_INDEX: Java's keytool stores p, q, g
// and x alone) takes y = g^x mod p, the value the database files it
// under. A private value of 0 or not below q is no key of these
// parameters: CKR_ATTRIBUTE_VALUE_INVALID. The sizes are checked first.
CK_RV DerivePublicValue(InternalTokenObject* obj) {
  Bytes p, q, g;
  pk11_Attribute2SSecItem(obj, CKA_PRIME, &p);
  pk11_Attribute2SSecItem(obj, CKA_SUBPRIME, &q);
  pk11_Attribute2SSecItem(obj, CKA_BASE, &g);
  const InternalTokenAttribute* x = FindAttribute(obj, CKA_VALUE);
  const Bytes qu = pk11_Unsigned(q.data(), q.size());
  ks::crypto::SecureBytes seed(DSA_SUBPRIME_LEN, 0);
  {
    const auto* v = static_cast<const unsigned char*>(x->attrib.pValue);
    size_t skip = 0;
    while (skip < x->attrib.ulValueLen && v[skip] == 0) ++skip;
    const size_t n = x->attrib.ulValueLen - skip;
    // 0 < x < q, as 20 big-endian bytes (q has 160 bits).
    if (n == 0 || n > seed.size() || qu.size() != seed.size()) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(seed.data() + seed.size() - n, v + skip, n);
    if (!std::lexicographical_compare(seed.begin(), seed.end(), qu.begin(), qu.end())) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  SECKEYPQGParams pqg{nullptr, SECItem{0, p.data(), static_cast<unsigned>(p.size())},
                      SECItem{0, q.data(), static_cast<unsigned>(q.size())},
                      SECItem{0, g.data(), static_cast<unsigned>(g.size())}};
  DSAKeyGenContext* cx = DSA_CreateKeyGenContext(&pqg);
  if (cx == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  SECKEYLowPublicKey* pubRaw = nullptr;
  SECKEYLowPrivateKey* privRaw = nullptr;
  const SECStatus made = DSA_KeyGen(cx, &pubRaw, &privRaw, seed.data());
  DSA_DestroyKeyGenContext(cx);
  PrivKey priv(privRaw);
  if (pubRaw != nullptr) SECKEY_LowDestroyPublicKey(pubRaw);
  if (made != SEC_SUCCESS || priv == nullptr) return CKR_HOST_MEMORY;
  const SECItem& y = priv->u.dsa.publicValue;
  return AddAttribute(obj, CKA_VENDOR_KEYDB_INDEX, y.data, y.len);
}

CK_RV HandlePublicKey(InternalTokenObject* obj, CK_KEY_TYPE keyType) {
  if (keyType != CKK_RSA && keyType != CKK_DSA && keyType != CKK_DH) return CKR_ATTRIBUTE_VALUE_INVALID;
  const bool rsa = keyType == CKK_RSA, dh = keyType == CKK_DH;
  if (rsa  ? !HasAll(obj, {CKA_MODULUS, CKA_PUBLIC_EXPONENT})
      : dh ? !HasAll(obj, {CKA_PRIME, CKA_BASE, CKA_VALUE})
           : !HasAll(obj, {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE})) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (CK_RV rv = CheckKeyObjectSize(obj, keyType); rv != CKR_OK) return rv;
  CK_RV rv = pk11_defaultAttribute(obj, CKA_SUBJECT, nullptr, 0);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_ENCRYPT, rsa);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_VERIFY_RECOVER, rsa);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_WRAP, rsa);
  // A Diffie-Hellman value only agrees keys.
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_VERIFY, !dh);
  if (rv == CKR_OK && dh) rv = DefaultBool(obj, CKA_DERIVE, true);
  if (rv == CKR_OK && rsa) rv = SetModulusBits(obj);
  if (rv == CKR_OK && IsTrue(obj, CKA_TOKEN)) {
    // The key database has no record form for Diffie-Hellman keys.
    if (dh) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A token public key has no record: a limit the next process would not
    // answer is refused rather than kept for this process alone.
    for (CK_ATTRIBUTE_TYPE t : kPublicLimits) {
      if (PublicLimitLost(keyType, t, IsTrue(obj, t))) return CKR_TEMPLATE_INCONSISTENT;
    }
    rv = SetUnrecordedAttributes(obj);
    if (rv == CKR_OK) rv = RefuseUnrecordable(obj);
    // A generated pair's public key goes with the private key made beside
    // it (pk11_PairTokenKeys).
    if (rv == CKR_OK && !obj->generated) rv = BindToStoredKey(obj);
    // Written again while the slot shows one (the one the database brings in
    // beside its key, which shows what this one would): that object, no
    // second one.
    if (rv == CKR_OK && !obj->generated) {
      if (InternalTokenObject* existing = FindTokenObject(obj->slot, CKO_PUBLIC_KEY, KeyObjectPublicValue(obj))) {
        obj->existing = existing->handle;
        FreeObject(existing);
      }
    }
  }
  if (rv != CKR_OK) return rv;
  SECKEYLowPublicKey* key = BuildPubKey(obj, keyType);
  if (key == nullptr) return CKR_HOST_MEMORY;
  obj->objectInfo = key;
  obj->infoFree = FreePubKeyInfo;
  if (IsTrue(obj, CKA_TOKEN)) obj->handle |= kTokenPubKey;
  return CKR_OK;
}

CK_RV HandlePrivateKey(InternalTokenSession* session, InternalTokenObject* obj, CK_KEY_TYPE keyType,
                       SECKEYLowPrivateKey* preset) {
  if (keyType != CKK_RSA && keyType != CKK_DSA && keyType != CKK_DH) return CKR_ATTRIBUTE_VALUE_INVALID;
  const bool rsa = keyType == CKK_RSA, dh = keyType == CKK_DH;
  if (dh) {
    if (!HasAll(obj, {CKA_PRIME, CKA_BASE, CKA_VALUE})) return CKR_TEMPLATE_INCOMPLETE;
    // The key database has no record form for Diffie-Hellman keys: they live
    // in sessions only, like secret keys.
    if (IsTrue(obj, CKA_TOKEN)) return CKR_ATTRIBUTE_VALUE_INVALID;
  } else if (rsa) {
    if (!HasAll(obj, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                      CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
    // The database files an RSA key under its modulus as a signed integer.
    Bytes index;
    pk11_Attribute2SSecItem(obj, CKA_MODULUS, &index);
    if (pk11_forceAttribute(obj, CKA_VENDOR_KEYDB_INDEX, index.data(), index.size()) != CKR_OK) return CKR_HOST_MEMORY;
  } else if (!HasAll(obj, {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE})) {
    return CKR_TEMPLATE_INCOMPLETE;
  } else {
    if (!HasAttribute(obj, CKA_VENDOR_KEYDB_INDEX)) {
      if (CK_RV rv = CheckKeyObjectSize(obj, keyType); rv != CKR_OK) return rv;
      if (CK_RV rv = DerivePublicValue(obj); rv != CKR_OK) return rv;
    }
    // A DSA key is filed under its public value in the signed form too, as
    // the database itself files it when it rewrites its records.
    Bytes index;
    pk11_Attribute2SSecItem(obj, CKA_VENDOR_KEYDB_INDEX, &index);
    if (pk11_forceAttribute(obj, CKA_VENDOR_KEYDB_INDEX, index.data(), index.size()) != CKR_OK) return CKR_HOST_MEMORY;
  }
  if (CK_RV rv = CheckKeyObjectSize(obj, keyType); rv != CKR_OK) return rv;
  CK_RV rv = pk11_defaultAttribute(obj, CKA_SUBJECT, nullptr, 0);
  if (rv == CKR_OK && dh && !HasAttribute(obj, CKA_VALUE_BITS)) {
    // The size of the private value, as the standard's Diffie-Hellman
    // private keys state it.
    const InternalTokenAttribute* x = FindAttribute(obj, CKA_VALUE);
    rv = ForceUlong(obj, CKA_VALUE_BITS,
                    BitLength(pk11_Unsigned(static_cast<const unsigned char*>(x->attrib.pValue), x->attrib.ulValueLen)));
  }
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_SENSITIVE, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_EXTRACTABLE, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_SIGN, !dh);
  if (rv == CKR_OK && dh) rv = DefaultBool(obj, CKA_DERIVE, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_DECRYPT, rsa);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_SIGN_RECOVER, rsa);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_UNWRAP, rsa);
  if (rv == CKR_OK) rv = SetBirthProtection(obj);
  if (rv != CKR_OK) return rv;

  PrivKey key(preset != nullptr ? SECKEY_CopyLowPrivateKey(preset) : pk11_mkPrivKey(obj, keyType));
  if (key == nullptr) return CKR_HOST_MEMORY;
  if (IsTrue(obj, CKA_TOKEN)) {
    if (CK_RV unrecorded = SetUnrecordedAttributes(obj); unrecorded != CKR_OK) return unrecorded;
    if (CK_RV unrecordable = RefuseUnrecordable(obj); unrecordable != CKR_OK) return unrecordable;
    // A key filed without an identifier shows the default one in every
    // later process (its record carries none): it shows it here too.
    if (const InternalTokenAttribute* id = FindAttribute(obj, CKA_ID); id == nullptr || id->attrib.ulValueLen == 0) {
      const Bytes pub = KeyObjectPublicValue(obj);
      const Bytes def = pk11_DefaultKeyID(pub.data(), pub.size());
      if (pk11_forceAttribute(obj, CKA_ID, def.data(), def.size()) != CKR_OK) return CKR_HOST_MEMORY;
    }
    obj->label = LabelCopy(obj);
    if (obj->label == nullptr) return CKR_HOST_MEMORY;
    KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
    Bytes index;
    pk11_Attribute2SecItem(obj, CKA_VENDOR_KEYDB_INDEX, &index);
    SECItem indexItem{0, index.data(), static_cast<unsigned>(index.size())};
    // The label is the record's nickname; an identifier of the caller's
    // travels with the key, so later sessions find the key by both, and its
    // limits and its subject, so later sessions keep them.
    SECKEYTokenAttributes attrs;
    attrs.id = RecordKeyID(obj);
    attrs.flags = RecordLimits(obj);
    attrs.subject = AttributeBytes(obj, CKA_SUBJECT);
    // Storing never replaces a record: the same key twice is refused as a
    // key value the token cannot take, since it holds that key already.
    if (db == nullptr) return CKR_DEVICE_ERROR;
    {
      OwnWrite write(session->slot, OwnWrite::kKeys);
      if (SECKEY_StoreKeyWithAttributes(db, key.get(), &indexItem, obj->label, &attrs, SlotPassword, session->slot) !=
          SEC_SUCCESS) {
        return PORT_GetError() == SECERR_ALREADY_IN_DATABASE ? CKR_ATTRIBUTE_VALUE_INVALID
                                                             : pk11_KeyWriteFailure(session->slot);
      }
      write.KeyWritten(index, obj->label);
    }
    obj->handle |= kTokenPrivKey;
    obj->inDB = true;
    // A user certificate waiting for this key comes in with it, under the
    // key's identifier.
    const InternalTokenAttribute* given = FindAttribute(obj, CKA_ID);
    const Bytes keyID = given != nullptr && given->attrib.ulValueLen != 0
                            ? Bytes(static_cast<const unsigned char*>(given->attrib.pValue),
                                    static_cast<const unsigned char*>(given->attrib.pValue) + given->attrib.ulValueLen)
                            : pk11_DefaultKeyID(index.data(), index.size());
    reload_existing_certificate(session->slot, index, keyID, obj->label);
    // A record without a subject: the key shows its user certificate's, as
    // every later process does. (The key is stored: a failure from here on
    // would leave a record no object stands for.)
    obj->subjectOfCert = attrs.subject.empty();
    if (obj->subjectOfCert) {
      const Bytes subject = pk11_NewestUserCertSubject(obj->slot, KeyObjectPublicValue(obj));
      (void)pk11_forceAttribute(obj, CKA_SUBJECT, subject.data(), subject.size());
    }
    // Its public key, as every process brings one in beside the record: a
    // private key created alone shows one from now on (a generated pair's
    // is in the slot already).
    if (InternalTokenObject* pub = FindTokenObject(obj->slot, CKO_PUBLIC_KEY, index)) {
      FreeObject(pub);
    } else if (InternalTokenObject* made = pk11_importPublicKey(obj->slot, key.get(), index, keyID, obj->label)) {
      const Bytes subject = AttributeBytes(obj, CKA_SUBJECT);
      (void)pk11_forceAttribute(made, CKA_SUBJECT, subject.data(), subject.size());
      AddObject(obj->slot, nullptr, made);
    }
  } else {
    obj->objectInfo = key.release();
    obj->infoFree = FreePrivKeyInfo;
  }
  if (IsTrue(obj, CKA_SENSITIVE)) {
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                CKA_COEFFICIENT}) {
      if (HasAttribute(obj, t) && pk11_forceAttribute(obj, t, nullptr, 0) != CKR_OK) return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

CK_RV HandleSecretKey(InternalTokenSession* session, InternalTokenObject* obj, CK_KEY_TYPE keyType) {
  const bool fips = session->slot->slotID == kFipsSlotID;
  CK_RV rv = DefaultBool(obj, CKA_SENSITIVE, fips);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_EXTRACTABLE, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_ENCRYPT, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_DECRYPT, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_SIGN, false);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_VERIFY, false);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_WRAP, true);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_UNWRAP, true);
  if (rv != CKR_OK) return rv;
  InternalTokenAttribute* value = FindAttribute(obj, CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (rv = SetBirthProtection(obj); rv != CKR_OK) return rv;
  switch (keyType) {
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
    case CKK_RC4:
    case CKK_CAST:
    case CKK_CAST3:
    case CKK_CAST5:
    case CKK_RC5:
      return ForceUlong(obj, CKA_VALUE_LEN, value->attrib.ulValueLen);
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
    case CKK_CDMF: {
      // A value of another size would be refused only when first used.
      const std::vector<CK_ULONG> sizes = pk11_FixedKeyLengths(keyType);
      if (std::find(sizes.begin(), sizes.end(), value->attrib.ulValueLen) == sizes.end()) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      pk11_FormatDESKey(static_cast<unsigned char*>(value->attrib.pValue), value->attrib.ulValueLen);
      return CKR_OK;
    }
    default:
      return CKR_OK;
  }
}

CK_RV AddBool(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return AddAttribute(obj, type, &b, sizeof b);
}
CK_RV AddUlong(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return AddAttribute(obj, type, &value, sizeof value);
}

// The attributes every imported key object carries.
CK_RV AddImportCommon(InternalTokenObject* obj, CK_OBJECT_CLASS cls, bool priv, const Bytes& id, const char* label,
                      KeyType type) {
  CK_RV rv = AddUlong(obj, CKA_CLASS, cls);
  if (rv == CKR_OK) rv = AddAttribute(obj, CKA_ID, id.data(), id.size());
  if (rv == CKR_OK) rv = AddBool(obj, CKA_TOKEN, true);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_PRIVATE, priv);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_MODIFIABLE, true);
  if (rv == CKR_OK) rv = AddAttribute(obj, CKA_LABEL, label, label != nullptr ? std::strlen(label) : 0);
  for (CK_ATTRIBUTE_TYPE t : {CKA_START_DATE, CKA_END_DATE, CKA_SUBJECT}) {
    if (rv == CKR_OK) rv = AddAttribute(obj, t, nullptr, 0);
  }
  // The record does not say where the key was made (SetUnrecordedAttributes).
  if (rv == CKR_OK) rv = AddBool(obj, CKA_LOCAL, false);
  if (priv) {
    // A public key has no protection attributes. A private key's come from
    // its record's limits when it keeps them; without them its history is
    // unknown, so it claims neither to have always been sensitive nor never
    // to have been extractable.
    if (rv == CKR_OK) rv = AddBool(obj, CKA_SENSITIVE, true);
    if (rv == CKR_OK) rv = AddBool(obj, CKA_EXTRACTABLE, true);
    if (rv == CKR_OK) rv = AddBool(obj, CKA_ALWAYS_SENSITIVE, false);
    if (rv == CKR_OK) rv = AddBool(obj, CKA_NEVER_EXTRACTABLE, false);
  }
  if (rv == CKR_OK) rv = AddUlong(obj, CKA_KEY_TYPE, type == rsaKey ? CKK_RSA : CKK_DSA);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_DERIVE, false);
  return rv;
}

}  // namespace

// The limits its record keeps (none for a record written before they were
// kept) replace the values every key gets; a key made non-sensitive shows
// its private values, as where it was made, but on the FIPS slot, which
// shows no key in the clear (the FIPS mode makes none).
InternalTokenObject* pk11_importPrivateKey(InternalTokenSlot* slot, const SECKEYLowPrivateKey* key, const Bytes& pub,
                                           const Bytes& id, const char* label, const std::optional<Limits>& limits) {
  if (key->keyType != rsaKey && key->keyType != dsaKey) return nullptr;
  const bool rsa = key->keyType == rsaKey;
  InternalTokenObject* obj = NewObject(slot);
  if (obj == nullptr) return nullptr;
  CK_RV rv = AddImportCommon(obj, CKO_PRIVATE_KEY, true, id, label, key->keyType);
  if (rv == CKR_OK) rv = AddAttribute(obj, CKA_VENDOR_KEYDB_INDEX, pub.data(), pub.size());
  if (rv == CKR_OK) rv = AddBool(obj, CKA_SIGN, true);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_SIGN_RECOVER, rsa);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_DECRYPT, rsa);
  if (rv == CKR_OK) rv = AddBool(obj, CKA_UNWRAP, rsa);
  for (const auto& [type, value] : limits.value_or(Limits{})) {
    // Only the types this token records; anything else a record says is
    // not taken.
    if (rv == CKR_OK && IsRecordedLimit(type)) rv = ForceBool(obj, type, value);
  }
  if (rv == CKR_OK && slot->slotID == kFipsSlotID) rv = ForceBool(obj, CKA_SENSITIVE, true);
  const bool sensitive = IsTrue(obj, CKA_SENSITIVE);
  auto secret = [&](CK_ATTRIBUTE_TYPE type, const SECItem& item) {
    return sensitive ? AddAttribute(obj, type, nullptr, 0) : pk11_forceNumber(obj, type, item);
  };
  if (rsa) {
    const SECKEYLowRSAPrivateKey& r = key->u.rsa;
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_MODULUS, r.modulus);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PUBLIC_EXPONENT, r.publicExponent);
    if (rv == CKR_OK) rv = secret(CKA_PRIVATE_EXPONENT, r.privateExponent);
    if (rv == CKR_OK) rv = secret(CKA_PRIME_1, r.prime1);
    if (rv == CKR_OK) rv = secret(CKA_PRIME_2, r.prime2);
    if (rv == CKR_OK) rv = secret(CKA_EXPONENT_1, r.exponent1);
    if (rv == CKR_OK) rv = secret(CKA_EXPONENT_2, r.exponent2);
    if (rv == CKR_OK) rv = secret(CKA_COEFFICIENT, r.coefficient);
  } else {
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIME, key->u.dsa.params.prime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_SUBPRIME, key->u.dsa.params.subPrime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_BASE, key->u.dsa.params.base);
    if (rv == CKR_OK) rv = secret(CKA_VALUE, key->u.dsa.privateValue);
  }
  const CK_OBJECT_HANDLE n = NextObjectHandle(slot);
  if (rv != CKR_OK || n == 0) {
    FreeObject(obj);
    return nullptr;
  }
  obj->handle = n | kTokenPrivKey;
  obj->objclass = CKO_PRIVATE_KEY;
  obj->inDB = true;
  obj->imported = true;
  return obj;
}

InternalTokenObject* pk11_importPublicKeyRecord(InternalTokenSlot* slot, SECKEYLowPublicKey* key, const Bytes& pub,
                                               const Bytes* id, const char* label) {
  if (key == nullptr || (key->keyType != rsaKey && key->keyType != dsaKey)) return nullptr;
  const bool rsa = key->keyType == rsaKey;
  if (InternalTokenObject* existing = FindTokenObject(slot, CKO_PUBLIC_KEY, pub)) {
    FreeObject(existing);
    return nullptr;
  }
  InternalTokenObject* obj = NewObject(slot);
  if (obj == nullptr) return nullptr;
  CK_RV rv = AddImportCommon(obj, CKO_PUBLIC_KEY, false, id != nullptr ? *id : pk11_DefaultKeyID(pub.data(), pub.size()),
                             label, key->keyType);
  for (const ImportedPublicUse& u : kImportedPublicUses) {
    if (rv == CKR_OK) rv = AddBool(obj, u.type, rsa ? u.rsa : u.dsa);
  }
  if (rsa) {
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_MODULUS, key->u.rsa.modulus);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PUBLIC_EXPONENT, key->u.rsa.publicExponent);
    if (rv == CKR_OK) rv = SetModulusBits(obj);
  } else {
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_PRIME, key->u.dsa.params.prime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_SUBPRIME, key->u.dsa.params.subPrime);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_BASE, key->u.dsa.params.base);
    if (rv == CKR_OK) rv = pk11_forceNumber(obj, CKA_VALUE, key->u.dsa.publicValue);
  }
  const CK_OBJECT_HANDLE n = rv == CKR_OK ? NextObjectHandle(slot) : 0;
  if (n == 0) {
    FreeObject(obj);
    return nullptr;
  }
  // The object owns the record from here on.
  obj->objectInfo = key;
  obj->infoFree = FreePubKeyInfo;
  obj->handle = n | kTokenPubKey;
  obj->objclass = CKO_PUBLIC_KEY;
  obj->imported = true;
  return obj;
}

InternalTokenObject* pk11_importPublicKey(InternalTokenSlot* slot, const SECKEYLowPrivateKey* key, const Bytes& pub,
                                          const Bytes& id, const char* label) {
  if (key->keyType != rsaKey && key->keyType != dsaKey) return nullptr;
  SECKEYLowPublicKey* record = SECKEY_LowConvertToPublicKey(key);
  InternalTokenObject* obj = pk11_importPublicKeyRecord(slot, record, pub, &id, label);
  if (obj == nullptr && record != nullptr) SECKEY_LowDestroyPublicKey(record);
  return obj;
}

void pk11_RelabelImportedPublicKey(InternalTokenObject* pub, const Bytes& id, const std::string& label,
                                   const Bytes& subject) {
  if (pub == nullptr || !pub->imported) return;
  PR_Lock(pub->attributeLock);
  (void)pk11_forceAttribute(pub, CKA_ID, id.data(), id.size());
  if (!label.empty()) (void)pk11_forceAttribute(pub, CKA_LABEL, label.data(), label.size());
  (void)pk11_forceAttribute(pub, CKA_SUBJECT, subject.data(), subject.size());
  PR_Unlock(pub->attributeLock);
}

void pk11_FormatDESKey(unsigned char* key, unsigned len) { SetDESParity(key, len); }

std::vector<CK_ULONG> pk11_FixedKeyLengths(CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_DES:
    case CKK_CDMF:
      return {8};
    case CKK_DES2:
      return {16};
    case CKK_DES3:
      return {24, 16};  // a 16-byte value is K1 K2 K1
    default:
      return {};
  }
}

namespace {

// The weak and semi-weak DES keys (FIPS 74), with odd parity.
constexpr unsigned char pk11_desWeakTable[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
    {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e}, {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1},
    {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe}, {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
    {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1}, {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e},
    {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1}, {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01},
    {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe}, {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
    {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e}, {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
    {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
};

}  // namespace

bool pk11_CheckDESKey(const unsigned char* key) {
  unsigned char k[8];
  std::memcpy(k, key, 8);
  pk11_FormatDESKey(k, 8);
  bool weak = false;
  for (const auto& w : pk11_desWeakTable) weak = weak || std::memcmp(k, w, 8) == 0;
  explicit_bzero(k, sizeof k);
  return weak;
}

bool pk11_IsWeakKey(const unsigned char* key, CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_DES:
      return pk11_CheckDESKey(key);
    case CKK_DES2:
      return pk11_CheckDESKey(key) || pk11_CheckDESKey(key + 8);
    case CKK_DES3:
      return pk11_CheckDESKey(key) || pk11_CheckDESKey(key + 8) || pk11_CheckDESKey(key + 16);
    default:
      return false;
  }
}

namespace {

using Types = std::initializer_list<CK_ATTRIBUTE_TYPE>;

bool In(Types types, CK_ATTRIBUTE_TYPE t) { return std::find(types.begin(), types.end(), t) != types.end(); }

// Whether an object of the class (and, for public and private keys, the
// key type) has attributes of the type: the standard's lists, with the
// vendor types this token sets itself. Key types the token does not take
// are let through here; their class rules refuse them.
bool TypeBelongs(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE t) {
  if (In({CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL}, t)) return true;
  if (cls == CKO_DATA) return In({CKA_APPLICATION, CKA_VALUE}, t);
  if (cls == CKO_CERTIFICATE) {
    return In({CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,
               CKA_VENDOR_TRUST_USAGE},
              t);
  }
  if (In({CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL}, t)) return true;
  const bool rsa = keyType == CKK_RSA, dsa = keyType == CKK_DSA, dh = keyType == CKK_DH;
  switch (cls) {
    case CKO_PUBLIC_KEY:
      if (In({CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}, t)) return true;
      if (rsa) return In({CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}, t);
      if (dsa) return In({CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE}, t);
      if (dh) return In({CKA_PRIME, CKA_BASE, CKA_VALUE}, t);
      return true;
    case CKO_PRIVATE_KEY:
      if (In({CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
              CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE},
             t)) {
        return true;
      }
      if (rsa) {
        return In({CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                   CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_VENDOR_KEYDB_INDEX},
                  t);
      }
      if (dsa) return In({CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE, CKA_VENDOR_KEYDB_INDEX}, t);
      if (dh) return In({CKA_PRIME, CKA_BASE, CKA_VALUE, CKA_VALUE_BITS}, t);
      return true;
    case CKO_SECRET_KEY:
      // CKA_VALUE_LEN of every type: generation, unwrapping and derivation
      // take it for any (the value's length is checked by the type's rules).
      return In({CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
                 CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE, CKA_VALUE_LEN},
                t);
    default:
      return true;  // the class is refused by its rules
  }
}

}  // namespace

CK_RV pk11_CheckAttributeTypes(InternalTokenObject* obj) {
  CK_ULONG keyType = ~CK_ULONG{0};
  (void)ReadUlong(obj, CKA_KEY_TYPE, &keyType);
  for (InternalTokenAttribute* chain : obj->head) {
    for (InternalTokenAttribute* a = chain; a != nullptr; a = a->next) {
      if (!TypeBelongs(obj->objclass, keyType, a->attrib.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV HandleDataObject(InternalTokenObject* obj) {
  if (IsTrue(obj, CKA_TOKEN) || IsTrue(obj, CKA_PRIVATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = pk11_defaultAttribute(obj, CKA_APPLICATION, nullptr, 0);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_VALUE, nullptr, 0);
  return rv;
}

CK_RV HandleCertObject(InternalTokenSession*, InternalTokenObject* obj) {
  CK_ULONG type = 0;
  if (!HasAttribute(obj, CKA_CERTIFICATE_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
  if (!ReadUlong(obj, CKA_CERTIFICATE_TYPE, &type) || type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (IsTrue(obj, CKA_PRIVATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!HasAll(obj, {CKA_VALUE, CKA_SUBJECT})) return CKR_TEMPLATE_INCOMPLETE;
  const bool token = IsTrue(obj, CKA_TOKEN);
  // A token certificate is the certificate database's record, which keeps
  // no such limit: every later process reads it modifiable.
  if (token && !IsTrue(obj, CKA_MODIFIABLE)) return CKR_TEMPLATE_INCONSISTENT;
  std::unique_ptr<char[]> label(LabelCopy(obj));
  if (label == nullptr) return CKR_HOST_MEMORY;
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->newTempCertificate == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  const InternalTokenAttribute* value = FindAttribute(obj, CKA_VALUE);
  SECItem der{0, static_cast<unsigned char*>(value->attrib.pValue), static_cast<unsigned>(value->attrib.ulValueLen)};
  // An empty label names nothing: the certificate keeps its own nickname.
  CERTCertificateStr* cert = ops->newTempCertificate(&der, label[0] != '\0' ? label.get() : nullptr);
  if (cert == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  obj->objectInfo = cert;
  obj->infoFree = FreeCertInfo;
  // Its subject, issuer and serial number are the DER certificate's.
  CK_RV rv = pk11_CheckCertFacts(obj, cert);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_ID, nullptr, 0);
  if (rv == CKR_OK && token) rv = HandleTokenCertificate(obj, cert);
  if (rv == CKR_OK && token) {
    // Its key's pair shows the subject every later process shows.
    const Bytes pub = CertObjectPublicValue(obj);
    pk11_UserCertsChanged(obj->slot, pub);
  }
  return rv;
}

CK_RV HandleKeyObject(InternalTokenSession* session, InternalTokenObject* obj, SECKEYLowPrivateKey* preset) {
  const CK_OBJECT_CLASS cls = obj->objclass;
  if (cls == CKO_SECRET_KEY && (IsTrue(obj, CKA_PRIVATE) || IsTrue(obj, CKA_TOKEN))) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG keyType = 0;
  if (!HasAttribute(obj, CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
  if (!ReadUlong(obj, CKA_KEY_TYPE, &keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = pk11_defaultAttribute(obj, CKA_ID, nullptr, 0);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_START_DATE, nullptr, 0);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_END_DATE, nullptr, 0);
  if (rv == CKR_OK) rv = DefaultBool(obj, CKA_DERIVE, true);
  // Whether the key was generated on the token is not the caller's to say:
  // a key made from a template (created, unwrapped, derived) was not, a
  // copy was where its source was, and generation marks its keys after
  // (a template's CKA_LOCAL, which the client layer hands on when it moves
  // a key between tokens, is passed over as CKA_ALWAYS_SENSITIVE is).
  if (rv == CKR_OK) rv = ForceBool(obj, CKA_LOCAL, obj->copied && IsTrue(obj, CKA_LOCAL));
  if (rv != CKR_OK) return rv;
  switch (cls) {
    case CKO_PUBLIC_KEY:
      return HandlePublicKey(obj, keyType);
    case CKO_PRIVATE_KEY:
      return HandlePrivateKey(session, obj, keyType, preset);
    default:
      return HandleSecretKey(session, obj, keyType);
  }
}

CK_RV DeleteFromDatabase(InternalTokenObject* obj) {
  if (obj->objclass == CKO_PRIVATE_KEY) {
    Bytes index;
    PR_Lock(obj->attributeLock);
    const bool has = pk11_Attribute2SecItem(obj, CKA_VENDOR_KEYDB_INDEX, &index);
    PR_Unlock(obj->attributeLock);
    KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
    SECItem item{0, index.data(), static_cast<unsigned>(index.size())};
    if (!has || db == nullptr) return CKR_DEVICE_ERROR;
    OwnWrite write(obj->slot, OwnWrite::kKeys);
    if (SECKEY_DeleteKey(db, &item) != SEC_SUCCESS) return CKR_DEVICE_ERROR;
    write.KeyDeleted(index);
    return CKR_OK;
  }
  if (obj->objclass == CKO_CERTIFICATE) {
    const PK11CertOps* ops = PK11_GetCertOps();
    if (ops == nullptr || ops->deletePermCertificate == nullptr) return CKR_DEVICE_ERROR;
    // The object may hold a record read from the file beside the store's
    // own instance: the library takes that one along.
    auto* cert = static_cast<CERTCertificateStr*>(obj->objectInfo);
    OwnWrite write(obj->slot, OwnWrite::kCerts);
    if (ops->deletePermCertificate(cert) != SEC_SUCCESS) return CKR_DEVICE_ERROR;
    write.CertDeleted(cert);
  }
  return CKR_OK;
}

namespace {

// The decrypted token private keys, by object, with a generation per slot
// that every change of a slot's hashed PIN advances: a key read under an
// older generation is not kept. Objects are keys (not their handles) since a
// handle may come back after its object went; an object leaves the table in
// its last release, before its memory can be reused. A leaf lock: nothing
// is called under it, keys are destroyed after it is released.
class PrivKeyCache {
 public:
  std::shared_ptr<SECKEYLowPrivateKey> Find(const InternalTokenObject* obj, uint64_t* generation) {
    ks::base::MutexLock hold(mu_);
    *generation = generation_[SlotIndex(obj->slot)];
    auto it = keys_.find(obj);
    return it != keys_.end() ? it->second : nullptr;
  }
  // Keeps `key` for `obj` unless the slot's PIN changed since `generation`.
  void Put(const InternalTokenObject* obj, uint64_t generation, const std::shared_ptr<SECKEYLowPrivateKey>& key) {
    ks::base::MutexLock hold(mu_);
    if (generation_[SlotIndex(obj->slot)] != generation) return;
    keys_.emplace(obj, key);
  }
  void DropObject(const InternalTokenObject* obj) {
    std::shared_ptr<SECKEYLowPrivateKey> gone;
    ks::base::MutexLock hold(mu_);
    auto it = keys_.find(obj);
    if (it == keys_.end()) return;
    gone = std::move(it->second);
    keys_.erase(it);
  }
  void DropSlot(const InternalTokenSlot* slot) {
    std::vector<std::shared_ptr<SECKEYLowPrivateKey>> gone;
    ks::base::MutexLock hold(mu_);
    ++generation_[SlotIndex(slot)];
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->first->slot == slot) {
        gone.push_back(std::move(it->second));
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t Count() {
    ks::base::MutexLock hold(mu_);
    return keys_.size();
  }

 private:
  static size_t SlotIndex(const InternalTokenSlot* slot) { return slot->slotID < 4 ? slot->slotID : 0; }

  ks::base::Mutex mu_;
  std::unordered_map<const InternalTokenObject*, std::shared_ptr<SECKEYLowPrivateKey>> keys_ GUARDED_BY(mu_);
  uint64_t generation_[4] GUARDED_BY(mu_) = {};
};

PrivKeyCache& KeptKeys() {
  static auto* cache = new PrivKeyCache;  // never destroyed: objects may outlive static destruction
  return *cache;
}

}  // namespace

std::shared_ptr<SECKEYLowPrivateKey> pk11_GetPrivKey(InternalTokenObject* obj) {
  if (obj->objclass != CKO_PRIVATE_KEY) return nullptr;
  if (obj->objectInfo != nullptr) {
    // The object's own record: an alias that owns nothing.
    return std::shared_ptr<SECKEYLowPrivateKey>(std::shared_ptr<void>(),
                                                static_cast<SECKEYLowPrivateKey*>(obj->objectInfo));
  }
  if ((obj->handle & kTokenKindMask) != kTokenPrivKey) return nullptr;
  uint64_t generation = 0;
  if (auto kept = KeptKeys().Find(obj, &generation)) return kept;
  Bytes index;
  PR_Lock(obj->attributeLock);
  const bool has = pk11_Attribute2SecItem(obj, CKA_VENDOR_KEYDB_INDEX, &index);
  PR_Unlock(obj->attributeLock);
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  if (!has || db == nullptr) return nullptr;
  SECItem item{0, index.data(), static_cast<unsigned>(index.size())};
  SECKEYLowPrivateKey* key = SECKEY_FindKeyByPublicKey(db, &item, SlotPassword, obj->slot);
  if (key == nullptr) return nullptr;
  std::shared_ptr<SECKEYLowPrivateKey> shared(key, PrivKeyDeleter());
  KeptKeys().Put(obj, generation, shared);
  return shared;
}

void pk11_DropCachedPrivKey(const InternalTokenObject* obj) { KeptKeys().DropObject(obj); }
void pk11_DropCachedPrivKeys(const InternalTokenSlot* slot) { KeptKeys().DropSlot(slot); }
size_t pk11_CachedPrivKeyCountForTesting() { return KeptKeys().Count(); }

SECKEYLowPublicKey* pk11_GetPubKey(InternalTokenObject* obj) {
  if (obj->objclass != CKO_PUBLIC_KEY) return nullptr;
  return static_cast<SECKEYLowPublicKey*>(obj->objectInfo);
}

bool pk11_TakeKeyRecord(InternalTokenObject* priv, const std::string& nickname, const Bytes& id,
                        const std::optional<Limits>& limits, const Bytes& subject, const Bytes* certSubject) {
  bool changed = false;
  PR_Lock(priv->attributeLock);
  auto set = [&](CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    if (AttributeBytes(priv, type) == value) return;
    if (pk11_forceAttribute(priv, type, value.data(), value.size()) == CKR_OK) changed = true;
  };
  set(CKA_LABEL, Bytes(nickname.begin(), nickname.end()));
  if (priv->label == nullptr || nickname != priv->label) {
    if (char* label = LabelCopy(priv)) {
      if (priv->label != nullptr) {
        explicit_bzero(priv->label, std::strlen(priv->label));
        delete[] priv->label;
      }
      priv->label = label;
    }
  }
  set(CKA_ID, id);
  if (!subject.empty() || certSubject != nullptr) {
    priv->subjectOfCert = subject.empty();
    set(CKA_SUBJECT, subject.empty() ? *certSubject : subject);
  }
  for (const auto& [type, value] : limits.value_or(Limits{})) {
    if (!IsRecordedLimit(type)) continue;
    // The FIPS slot shows no key in the clear.
    const bool now = type == CKA_SENSITIVE && priv->slot->slotID == kFipsSlotID ? true : value;
    if (IsTrue(priv, type) != now && ForceBool(priv, type, now) == CKR_OK) changed = true;
    if (type == CKA_SENSITIVE && now) {
      for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                  CKA_COEFFICIENT, CKA_VALUE}) {
        const InternalTokenAttribute* a = FindAttribute(priv, t);
        if (a != nullptr && a->attrib.ulValueLen != 0) (void)pk11_forceAttribute(priv, t, nullptr, 0);
      }
    }
  }
  PR_Unlock(priv->attributeLock);
  return changed;
}

CK_RV pk11_PairTokenKeys(InternalTokenObject* pub, InternalTokenObject* priv) {
  if (!IsTrue(pub, CKA_TOKEN)) return CKR_OK;
  if (!IsTrue(priv, CKA_TOKEN)) return CKR_TEMPLATE_INCONSISTENT;
  for (CK_ATTRIBUTE_TYPE t : kPairNames) {
    const Bytes a = AttributeBytes(pub, t), b = AttributeBytes(priv, t);
    if (!a.empty() && !b.empty() && a != b) return CKR_TEMPLATE_INCONSISTENT;
    Bytes name = !a.empty() ? a : b;
    if (name.empty() && t == CKA_ID) {
      CK_ULONG keyType = 0;
      (void)ReadUlong(pub, CKA_KEY_TYPE, &keyType);
      const Bytes value = AttributeBytes(pub, keyType == CKK_RSA ? CKA_MODULUS : CKA_VALUE);
      const Bytes unsignedValue = pk11_Unsigned(value.data(), value.size());
      if (!unsignedValue.empty()) name = pk11_DefaultKeyID(unsignedValue.data(), unsignedValue.size());
    }
    if (pk11_forceAttribute(pub, t, name.data(), name.size()) != CKR_OK ||
        pk11_forceAttribute(priv, t, name.data(), name.size()) != CKR_OK) {
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

void pk11_FollowPairNames(InternalTokenObject* priv) { pk11_FollowPairNamesWith(priv, nullptr); }

void pk11_FollowPairNamesWith(InternalTokenObject* priv, const Bytes* newestCertSubject) {
  PR_Lock(priv->attributeLock);
  const Bytes pubValue = KeyObjectPublicValue(priv);
  const bool subjectOfCert = priv->subjectOfCert;
  PR_Unlock(priv->attributeLock);
  const Bytes certSubject = !subjectOfCert                 ? Bytes{}
                            : newestCertSubject != nullptr ? *newestCertSubject
                                                           : pk11_NewestUserCertSubject(priv->slot, pubValue);
  std::vector<Bytes> names;
  PR_Lock(priv->attributeLock);
  if (subjectOfCert && priv->subjectOfCert) {
    (void)pk11_forceAttribute(priv, CKA_SUBJECT, certSubject.data(), certSubject.size());
  }
  for (CK_ATTRIBUTE_TYPE t : kPairNames) names.push_back(AttributeBytes(priv, t));
  PR_Unlock(priv->attributeLock);
  // Every one of them: the one brought in and any a caller made beside it.
  for (InternalTokenObject* pub : FindTokenObjects(priv->slot, CKO_PUBLIC_KEY, pubValue)) {
    PR_Lock(pub->attributeLock);
    for (size_t i = 0; i < names.size(); ++i) {
      (void)pk11_forceAttribute(pub, kPairNames[i], names[i].data(), names[i].size());
    }
    PR_Unlock(pub->attributeLock);
    FreeObject(pub);
  }
  // A token certificate shows its key's identifier.
  const Bytes& id = names[1];
  for (InternalTokenObject* cert : FindTokenObjects(priv->slot, CKO_CERTIFICATE, pubValue)) {
    PR_Lock(cert->attributeLock);
    (void)pk11_forceAttribute(cert, CKA_ID, id.data(), id.size());
    PR_Unlock(cert->attributeLock);
    FreeObject(cert);
  }
}

void pk11_UserCertsChanged(InternalTokenSlot* slot, const Bytes& publicValue) {
  if (InternalTokenObject* priv = FindTokenObject(slot, CKO_PRIVATE_KEY, publicValue)) {
    pk11_FollowPairNames(priv);
    FreeObject(priv);
  }
}

CK_RV pk11_BindCertToKey(InternalTokenObject* cert, const Bytes& publicValue) {
  Bytes id;
  if (!SlotAllowsPrivate(cert->slot)) {
    // The record's identifier is encrypted: the import after login gives
    // it (pk11_importCertificate); until then the default one.
    id = pk11_DefaultKeyID(publicValue.data(), publicValue.size());
  } else {
    std::vector<Bytes> names;
    if (CK_RV rv = StoredKeyNames(cert->slot, publicValue, &names); rv != CKR_OK) return rv;
    id = names[1];
  }
  // The identifier given, whatever it is, gives way to the key's: the
  // certificate database keeps none of its own, so the key's is what every
  // later process shows (Java gives a certificate it stores its alias, and
  // then gives the key the same one, which the certificate follows).
  return pk11_forceAttribute(cert, CKA_ID, id.data(), id.size());
}

CK_RV pk11_PublicKeyMayGo(InternalTokenObject* pub) {
  PR_Lock(pub->attributeLock);
  const Bytes value = KeyObjectPublicValue(pub);
  PR_Unlock(pub->attributeLock);
  if (value.empty() || !pk11_KeyInDatabase(pub->slot, value.data(), value.size())) return CKR_OK;
  bool another = false;
  for (InternalTokenObject* o : FindTokenObjects(pub->slot, CKO_PUBLIC_KEY, value)) {
    another = another || o != pub;
    FreeObject(o);
  }
  return another ? CKR_OK : CKR_ACTION_PROHIBITED;
}

void pk11_DropPairOf(InternalTokenObject* priv) {
  PR_Lock(priv->attributeLock);
  const Bytes pubValue = KeyObjectPublicValue(priv);
  PR_Unlock(priv->attributeLock);
  if (pubValue.empty()) return;
  std::vector<InternalTokenObject*> gone = FindTokenObjects(priv->slot, CKO_PUBLIC_KEY, pubValue);
  for (InternalTokenObject* cert : FindTokenObjects(priv->slot, CKO_CERTIFICATE, pubValue)) gone.push_back(cert);
  for (InternalTokenObject* o : gone) {
    UnlinkObject(o);
    FreeObject(o);
  }
}

bool pk11_KeyRecordNeedsPassword(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_ID || type == CKA_SUBJECT || IsRecordedLimit(type);
}

CK_RV pk11_UpdateKeyRecord(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len,
                           const SECItem* password) {
  const CK_ATTRIBUTE change{type, const_cast<void*>(value), len};
  const bool tokenPub = (obj->handle & kTokenKindMask) == kTokenPubKey;
  // No record keeps a token key's dates, nor derivation (every later
  // process reads the key as one that does not derive).
  if ((tokenPub || (obj->inDB && obj->objclass == CKO_PRIVATE_KEY)) &&
      (((type == CKA_START_DATE || type == CKA_END_DATE) && len != 0) || (type == CKA_DERIVE && EntryTruth(change)))) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (tokenPub) {
    // Its label, identifier and subject are its private key's
    // (pk11_FollowPairNames).
    if (std::find(std::begin(kPairNames), std::end(kPairNames), type) != std::end(kPairNames)) {
      const auto* p = static_cast<const unsigned char*>(value);
      return AttributeBytes(obj, type) == Bytes(p, p + len) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_ULONG keyType = 0;
    return ReadUlong(obj, CKA_KEY_TYPE, &keyType) && PublicLimitLost(keyType, type, EntryTruth(change))
               ? CKR_TEMPLATE_INCONSISTENT
               : CKR_OK;
  }
  if (!obj->inDB || obj->objclass != CKO_PRIVATE_KEY || (type != CKA_LABEL && !pk11_KeyRecordNeedsPassword(type))) {
    return CKR_OK;
  }
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  Bytes index;
  if (db == nullptr || !pk11_Attribute2SecItem(obj, CKA_VENDOR_KEYDB_INDEX, &index)) return CKR_DEVICE_ERROR;
  SECItem indexItem{0, index.data(), static_cast<unsigned>(index.size())};
  auto copy = [](void* arg, KeyDbHandle*) { return SECITEM_DupItem(static_cast<const SECItem*>(arg)); };
  if (IsRecordedLimit(type)) {
    const Limits next = RecordLimits(obj, &change);
    if (next == RecordLimits(obj)) return CKR_OK;
    if (password == nullptr) return CKR_DEVICE_ERROR;  // no PIN to encrypt the key under
    OwnWrite write(obj->slot, OwnWrite::kKeys);
    if (SECKEY_SetKeyFlags(db, &indexItem, next, copy, const_cast<SECItem*>(password)) != SEC_SUCCESS) {
      return pk11_KeyWriteFailure(obj->slot);
    }
    write.KeyWritten(index, obj->label);
    return CKR_OK;
  }
  if (type == CKA_SUBJECT) {
    const auto* p = static_cast<const unsigned char*>(value);
    const Bytes next(p, p + len);
    // A key that shows its certificate's subject keeps none in its record:
    // the subject given is written, so that it stays when newer
    // certificates come.
    const Bytes recorded = obj->subjectOfCert ? Bytes{} : AttributeBytes(obj, CKA_SUBJECT);
    if (next == recorded) return CKR_OK;
    if (password == nullptr) return CKR_DEVICE_ERROR;  // no PIN to encrypt the key under
    OwnWrite write(obj->slot, OwnWrite::kKeys);
    if (SECKEY_SetKeySubject(db, &indexItem, next, copy, const_cast<SECItem*>(password)) != SEC_SUCCESS) {
      return pk11_KeyWriteFailure(obj->slot);
    }
    write.KeyWritten(index, obj->label);
    obj->subjectOfCert = next.empty();
    return CKR_OK;
  }
  if (type == CKA_LABEL) {
    const InternalTokenAttribute* old = FindAttribute(obj, CKA_LABEL);
    if (old != nullptr && old->attrib.ulValueLen == len &&
        (len == 0 || std::memcmp(old->attrib.pValue, value, len) == 0)) {
      return CKR_OK;
    }
    // The nickname is a text: its bytes up to a NUL.
    const char* text = static_cast<const char*>(value);
    std::unique_ptr<char[]> nickname(new (std::nothrow) char[len + 1]);
    if (nickname == nullptr) return CKR_HOST_MEMORY;
    if (len != 0) std::memcpy(nickname.get(), text, len);
    nickname[len] = '\0';
    {
      OwnWrite write(obj->slot, OwnWrite::kKeys);
      if (SECKEY_SetKeyNickname(db, &indexItem, nickname.get()) != SEC_SUCCESS) return CKR_DEVICE_ERROR;
      write.KeyWritten(index, nickname.get());
    }
    if (obj->label != nullptr) {
      explicit_bzero(obj->label, std::strlen(obj->label));
      delete[] obj->label;
    }
    obj->label = nickname.release();
    return CKR_OK;
  }
  Bytes now = RecordKeyID(obj);
  Bytes next = RecordKeyID(obj, value, len);
  if (now == next) return CKR_OK;
  if (password == nullptr) return CKR_DEVICE_ERROR;  // no PIN to encrypt the key under
  SECItem idItem{0, next.data(), static_cast<unsigned>(next.size())};
  OwnWrite write(obj->slot, OwnWrite::kKeys);
  if (SECKEY_SetKeyID(db, &indexItem, &idItem, copy, const_cast<SECItem*>(password)) != SEC_SUCCESS) {
    return pk11_KeyWriteFailure(obj->slot);
  }
  write.KeyWritten(index, obj->label);
  return CKR_OK;
}

}  // namespace ks::pkcs11
