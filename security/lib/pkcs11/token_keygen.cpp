// The built-in token's entry points that make keys from nothing: random
// numbers, secret keys (random, the SSL 3.0 pre-master secret and
// password-based keys) and RSA and DSA key pairs. New keys are ordinary
// objects: the template is copied into a new record, the token sets the
// class, type and value, and the general object rules run as for C_CreateObject.
#include <cstring>
#include <memory>
#include <vector>

#include "security/lib/crypto/dh.h"
#include "security/lib/util/errors.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/pbe.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/random.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace ks::pkcs11 {
namespace {

// The longest secret key the token makes.
constexpr CK_ULONG kMaxSecretKeyLen = 256;

// An object being built: released unless handed to the slot.
struct NewObjectDeleter {
  void operator()(InternalTokenObject* o) const { FreeObject(o); }
};
using ObjectPtr = std::unique_ptr<InternalTokenObject, NewObjectDeleter>;

struct PrivKeyDeleter {
  void operator()(SECKEYLowPrivateKey* k) const { SECKEY_LowDestroyPrivateKey(k); }
};
struct PubKeyDeleter {
  void operator()(SECKEYLowPublicKey* k) const { SECKEY_LowDestroyPublicKey(k); }
};
using PrivKey = std::unique_ptr<SECKEYLowPrivateKey, PrivKeyDeleter>;
using PubKey = std::unique_ptr<SECKEYLowPublicKey, PubKeyDeleter>;

template <typename List>
bool OneOf(CK_ATTRIBUTE_TYPE t, const List& types) {
  for (CK_ATTRIBUTE_TYPE u : types) {
    if (t == u) return true;
  }
  return false;
}

// What the token sets on every key it makes, whatever the template says.
constexpr CK_ATTRIBUTE_TYPE kTokenSets[] = {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE};

// A new object of the slot holding every template entry except the types
// the token sets itself (`skip`) and the length entry `lenType`, whose
// CK_ULONG value lands in *len (0 when absent). The template has passed
// CheckTemplate.
CK_RV ObjectFromTemplate(InternalTokenSlot* slot, const CK_ATTRIBUTE* t, CK_ULONG count, CK_ATTRIBUTE_TYPE lenType,
                         const std::vector<CK_ATTRIBUTE_TYPE>& skip, CK_ULONG* len, ObjectPtr* out) {
  ObjectPtr obj(NewObject(slot));
  if (!obj) return CKR_HOST_MEMORY;
  *len = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (t[i].type == lenType) {
      std::memcpy(len, t[i].pValue, sizeof(CK_ULONG));
      continue;
    }
    if (OneOf(t[i].type, kTokenSets) || OneOf(t[i].type, skip)) continue;
    if (AddAttribute(obj.get(), t[i].type, t[i].pValue, t[i].ulValueLen) != CKR_OK) return CKR_HOST_MEMORY;
  }
  *out = std::move(obj);
  return CKR_OK;
}

// After the object rules (which set CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE of a generated key, see InternalTokenObject): a
// session key was made here (CKA_LOCAL); a token key keeps the answer every
// process gives from its database record, which does not say so.
CK_RV MarkGenerated(InternalTokenObject* obj) {
  PR_Lock(obj->attributeLock);
  CK_RV rv = CKR_OK;
  if (!IsTrue(obj, CKA_TOKEN)) rv = ForceBool(obj, CKA_LOCAL, true);
  PR_Unlock(obj->attributeLock);
  return rv;
}

enum class GenMethod { kRandom, kDes, kPreMaster, kPbe };

struct KeyGenRow {
  CK_MECHANISM_TYPE mech;
  CK_KEY_TYPE keyType;
  CK_ULONG length;  // 0: CKA_VALUE_LEN of the template, or from the PBE
  GenMethod method;
  SECOidTag pbeTag;
  bool faulty3DES;  // the older triple-DES key form of the password-based keys
};

constexpr KeyGenRow kKeyGen[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 0, GenMethod::kRandom, SECOidTag{}, false},
    {CKM_RC4_KEY_GEN, CKK_RC4, 0, GenMethod::kRandom, SECOidTag{}, false},
    {CKM_RC5_KEY_GEN, CKK_RC5, 0, GenMethod::kRandom, SECOidTag{}, false},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0, GenMethod::kRandom, SECOidTag{}, false},
    {CKM_DES_KEY_GEN, CKK_DES, 8, GenMethod::kDes, SECOidTag{}, false},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16, GenMethod::kDes, SECOidTag{}, false},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24, GenMethod::kDes, SECOidTag{}, false},
    {CKM_CDMF_KEY_GEN, CKK_CDMF, 8, GenMethod::kDes, SECOidTag{}, false},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, 48, GenMethod::kPreMaster, SECOidTag{}, false},
    {CKM_PBE_MD2_DES_CBC, CKK_DES, 0, GenMethod::kPbe, OIDTAG_PKCS5_PBE_MD2_DES_CBC, false},
    {CKM_PBE_MD5_DES_CBC, CKK_DES, 0, GenMethod::kPbe, OIDTAG_PKCS5_PBE_MD5_DES_CBC, false},
    {CKM_PBE_SHA1_RC4_128, CKK_RC4, 16, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4, false},
    {CKM_PBE_SHA1_RC4_40, CKK_RC4, 5, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC4, false},
    {CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, 24, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC, false},
    {CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, 16, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC, false},
    {CKM_PBE_SHA1_RC2_128_CBC, CKK_RC2, 16, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC2_CBC, false},
    {CKM_PBE_SHA1_RC2_40_CBC, CKK_RC2, 5, GenMethod::kPbe, OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC2_CBC, false},
    {CKM_VENDOR_PBE_SHA1_DES_CBC, CKK_DES, 0, GenMethod::kPbe, OIDTAG_PKCS5_PBE_SHA1_DES_CBC, false},
    {CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC, CKK_DES3, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC, false},
    {CKM_VENDOR_PBE_SHA1_40_BIT_RC2_CBC, CKK_RC2, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_40_BIT_RC2_CBC, false},
    {CKM_VENDOR_PBE_SHA1_128_BIT_RC2_CBC, CKK_RC2, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_128_BIT_RC2_CBC, false},
    {CKM_VENDOR_PBE_SHA1_40_BIT_RC4, CKK_RC4, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_40_BIT_RC4, false},
    {CKM_VENDOR_PBE_SHA1_128_BIT_RC4, CKK_RC4, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_128_BIT_RC4, false},
    {CKM_VENDOR_PBE_SHA1_LEGACY_TRIPLE_DES_CBC, CKK_DES3, 0, GenMethod::kPbe, OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC,
     true},
};

const KeyGenRow* KeyGenRowOf(CK_MECHANISM_TYPE mech) {
  for (const KeyGenRow& r : kKeyGen) {
    if (r.mech == mech) return &r;
  }
  return nullptr;
}

// A password-based key: its bytes into *key. With a null IV pointer in the
// parameter, the IV is written to a new zeroed buffer of at least 8 bytes
// (PORT_ZAlloc'd; the
// caller frees it with PORT_Free) whose address lands in the parameter.
CK_RV PbeKeyGen(const KeyGenRow& row, const CK_MECHANISM& mech, std::unique_ptr<Wiped>* key) {
  if (mech.pParameter == nullptr || mech.ulParameterLen < sizeof(CK_PBE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
  auto* params = static_cast<CK_PBE_PARAMS*>(mech.pParameter);
  if (params->pPassword == nullptr && params->ulPasswordLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return CKR_HOST_MEMORY;
  struct ArenaFree {
    PLArenaPool* a;
    ~ArenaFree() { PORT_FreeArena(a, PR_TRUE); }
  } arenaFree{arena};
  SECItem paramItem{0, static_cast<unsigned char*>(mech.pParameter),
                    static_cast<unsigned>(mech.ulParameterLen)};
  SECAlgorithmID algid{};
  if (PBE_PK11ParamToAlgid(row.pbeTag, &paramItem, arena, &algid) != SEC_SUCCESS) return CKR_DATA_INVALID;
  // The password is the parameter's bytes as given.
  SECItem pw{0, params->pPassword, static_cast<unsigned>(params->ulPasswordLen)};
  const PRBool faulty = row.faulty3DES ? PR_TRUE : PR_FALSE;
  SECItem* k = SEC_PKCS5GetKey(&algid, &pw, faulty);
  if (k == nullptr) return CKR_HOST_MEMORY;
  auto out = std::make_unique<Wiped>(k->len);
  if (k->len != 0) std::memcpy(out->v.data(), k->data, k->len);
  SECITEM_ZfreeItem(k, PR_TRUE);
  if (params->pInitVector == nullptr) {
    SECItem* iv = SEC_PKCS5GetIV(&algid, &pw, faulty);
    if (iv == nullptr) return CKR_HOST_MEMORY;
    // Callers read the IV as 8 bytes: never hand out less (zeros for a
    // stream cipher).
    auto* buf = static_cast<CK_CHAR_PTR>(PORT_ZAlloc(iv->len < 8 ? 8 : iv->len));
    if (buf == nullptr) {
      SECITEM_ZfreeItem(iv, PR_TRUE);
      return CKR_HOST_MEMORY;
    }
    if (iv->len != 0) std::memcpy(buf, iv->data, iv->len);
    SECITEM_ZfreeItem(iv, PR_TRUE);
    params->pInitVector = buf;
  }
  *key = std::move(out);
  return CKR_OK;
}

// Fills a buffer from the global generator.
CK_RV Random(unsigned char* p, size_t n) {
  if (n == 0) return CKR_OK;
  return RNG_GenerateGlobalRandomBytes(p, n) == SEC_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
}

// A template value as an integer item over the vector's bytes.
SECItem ItemOver(std::vector<unsigned char>& v) { return SECItem{0, v.data(), static_cast<unsigned>(v.size())}; }

// A number of a new key, as the standard states it.
CK_RV AddNumber(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const SECItem& item) {
  return pk11_forceNumber(obj, type, item);
}

// RSA values of a new pair into both objects.
CK_RV GenerateRsa(InternalTokenObject* pub, InternalTokenObject* priv, CK_ULONG modulusBits) {
  std::vector<unsigned char> e;
  if (modulusBits == 0 || !pk11_Attribute2SSecItem(pub, CKA_PUBLIC_EXPONENT, &e)) return CKR_TEMPLATE_INCOMPLETE;
  // The sizes the mechanism table offers (bits for this row).
  CK_MECHANISM_INFO sizes{};
  if (KSC_GetMechanismInfo(kGenericSlotID, CKM_RSA_PKCS_KEY_PAIR_GEN, &sizes) != CKR_OK) return CKR_GENERAL_ERROR;
  if (modulusBits < sizes.ulMinKeySize || modulusBits > sizes.ulMaxKeySize) return CKR_KEY_SIZE_RANGE;
  if (AddAttribute(priv, CKA_PUBLIC_EXPONENT, e.data(), e.size()) != CKR_OK) return CKR_HOST_MEMORY;
  RNGContext* rng = RNG_CreateContext();
  if (rng == nullptr) return CKR_HOST_MEMORY;
  SECItem eItem = ItemOver(e);
  PrivKey key(RSA_NewKey(rng, static_cast<int32_t>(modulusBits), &eItem));
  RNG_DestroyContext(rng, PR_TRUE);
  if (!key) return CKR_HOST_MEMORY;
  const SECKEYLowRSAPrivateKey& r = key->u.rsa;
  if (AddNumber(pub, CKA_MODULUS, r.modulus) != CKR_OK || AddNumber(priv, CKA_MODULUS, r.modulus) != CKR_OK ||
      AddNumber(priv, CKA_PRIVATE_EXPONENT, r.privateExponent) != CKR_OK ||
      AddNumber(priv, CKA_PRIME_1, r.prime1) != CKR_OK || AddNumber(priv, CKA_PRIME_2, r.prime2) != CKR_OK ||
      AddNumber(priv, CKA_EXPONENT_1, r.exponent1) != CKR_OK ||
      AddNumber(priv, CKA_EXPONENT_2, r.exponent2) != CKR_OK ||
      AddNumber(priv, CKA_COEFFICIENT, r.coefficient) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  // The private-key rules file the key under its modulus.
  return CKR_OK;
}

// DSA values of a new pair on the public template's domain parameters.
// Both keys show the parameters in one form, the unsigned one of the
// standard; the arithmetic reads them signed.
CK_RV GenerateDsa(InternalTokenObject* pub, InternalTokenObject* priv) {
  for (CK_ATTRIBUTE_TYPE t : {CKA_PRIME, CKA_SUBPRIME, CKA_BASE}) {
    const InternalTokenAttribute* a = FindAttribute(pub, t);
    if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const std::vector<unsigned char> value =
        pk11_Unsigned(static_cast<const unsigned char*>(a->attrib.pValue), a->attrib.ulValueLen);
    if (pk11_forceAttribute(pub, t, value.data(), value.size()) != CKR_OK ||
        AddAttribute(priv, t, value.data(), value.size()) != CKR_OK) {
      return CKR_HOST_MEMORY;
    }
  }
  std::vector<unsigned char> p, q, g;
  pk11_Attribute2SSecItem(pub, CKA_PRIME, &p);
  pk11_Attribute2SSecItem(pub, CKA_SUBPRIME, &q);
  pk11_Attribute2SSecItem(pub, CKA_BASE, &g);
  // Sizes its DSA does not compute (a 2048-bit prime, a 224- or 256-bit
  // subprime) are a size the token does not offer, not a memory failure.
  if (CK_RV rv = pk11_CheckKeySize(CKK_DSA, p.data(), p.size(), q.data(), q.size()); rv != CKR_OK) return rv;
  SECKEYPQGParams pqg{nullptr, ItemOver(p), ItemOver(q), ItemOver(g)};
  DSAKeyGenContext* cx = DSA_CreateKeyGenContext(&pqg);
  if (cx == nullptr) return CKR_HOST_MEMORY;
  // x drawn evenly below q, not reduced from 160 random bits.
  Wiped seed(DSA_SUBPRIME_LEN);
  CK_RV rv = DSA_GenerateSecret(&cx->qInt, seed.v.data()) == SEC_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
  SECKEYLowPublicKey* pubRaw = nullptr;
  SECKEYLowPrivateKey* privRaw = nullptr;
  if (rv == CKR_OK && DSA_KeyGen(cx, &pubRaw, &privRaw, seed.v.data()) != SEC_SUCCESS) rv = CKR_HOST_MEMORY;
  DSA_DestroyKeyGenContext(cx);
  PubKey pubKey(pubRaw);
  PrivKey privKey(privRaw);
  if (rv != CKR_OK) return rv;
  if (!pubKey || !privKey) return CKR_HOST_MEMORY;
  const SECItem& y = privKey->u.dsa.publicValue;
  // The private-key rules file the key under y in the signed form.
  if (AddNumber(pub, CKA_VALUE, y) != CKR_OK || AddAttribute(priv, CKA_VENDOR_KEYDB_INDEX, y.data, y.len) != CKR_OK ||
      AddNumber(priv, CKA_VALUE, privKey->u.dsa.privateValue) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// A Diffie-Hellman pair on the public template's prime and base, which the
// private key carries as well. Parameters the arithmetic refuses (prime size
// out of range, base not below the prime) are the caller's template at fault.
CK_RV GenerateDh(InternalTokenObject* pub, InternalTokenObject* priv) {
  std::vector<unsigned char> p, g;
  // Taken as the caller gave them, so both keys show the same parameters.
  if (!pk11_Attribute2SecItem(pub, CKA_PRIME, &p) || !pk11_Attribute2SecItem(pub, CKA_BASE, &g)) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (AddAttribute(priv, CKA_PRIME, p.data(), p.size()) != CKR_OK ||
      AddAttribute(priv, CKA_BASE, g.data(), g.size()) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  if (CK_RV rv = pk11_CheckKeySize(CKK_DH, p.data(), p.size()); rv != CKR_OK) return rv;
  SECKEYDHParams params{nullptr, ItemOver(g), ItemOver(p)};
  DHKeyGenContext* cx = DH_CreateKeyGenContext(&params);
  if (cx == nullptr) return PORT_GetError() == SECERR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_ATTRIBUTE_VALUE_INVALID;
  SECKEYLowPublicKey* pubRaw = nullptr;
  SECKEYLowPrivateKey* privRaw = nullptr;
  const SECStatus st = DH_KeyGen(cx, &pubRaw, &privRaw);
  DH_DestroyKeyGenContext(cx);
  PubKey pubKey(pubRaw);
  PrivKey privKey(privRaw);
  if (st != SEC_SUCCESS || !pubKey || !privKey) return CKR_HOST_MEMORY;
  // The private key states the size of its private value, as the standard's
  // Diffie-Hellman private keys do.
  const SECItem& x = privKey->u.dh.privateValue;
  CK_ULONG bits = 0;
  for (unsigned i = 0; i < x.len; ++i) {
    if (x.data[i] == 0) continue;
    bits = 8 * (x.len - i - 1);
    for (unsigned char b = x.data[i]; b != 0; b >>= 1) ++bits;
    break;
  }
  if (AddNumber(pub, CKA_VALUE, pubKey->u.dh.publicValue) != CKR_OK || AddNumber(priv, CKA_VALUE, x) != CKR_OK ||
      AddAttribute(priv, CKA_VALUE_BITS, &bits, sizeof bits) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

}  // namespace
}  // namespace ks::pkcs11

using namespace ks::pkcs11;

extern "C" CK_RV KSC_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
  if (ulSeedLen == 0) return CKR_OK;
  return RNG_RandomUpdate(pSeed, ulSeedLen) == SEC_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
}

extern "C" CK_RV KSC_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
  return Random(pRandomData, ulRandomLen);
}

extern "C" CK_RV KSC_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
  ObjectPtr obj;
  CK_ULONG requested = 0;
  if (CK_RV rv = ObjectFromTemplate(s->slot, pTemplate, ulCount, CKA_VALUE_LEN, {}, &requested, &obj); rv != CKR_OK) {
    return rv;
  }
  const KeyGenRow* row = KeyGenRowOf(pMechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  if (requested > kMaxSecretKeyLen) return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG length = row->length;
  if (row->method == GenMethod::kRandom) {
    if (requested == 0) return CKR_TEMPLATE_INCOMPLETE;
    length = requested;
  }

  std::unique_ptr<Wiped> key;
  switch (row->method) {
    case GenMethod::kRandom:
      key = std::make_unique<Wiped>(length);
      if (CK_RV rv = Random(key->v.data(), key->v.size()); rv != CKR_OK) return rv;
      break;
    case GenMethod::kDes:
      key = std::make_unique<Wiped>(length);
      // Drawn again until no part of it is a weak key; the object rules
      // then set odd parity.
      do {
        if (CK_RV rv = Random(key->v.data(), key->v.size()); rv != CKR_OK) return rv;
      } while (pk11_IsWeakKey(key->v.data(), row->keyType));
      break;
    case GenMethod::kPreMaster: {
      if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen < sizeof(CK_VERSION)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      const auto* version = static_cast<const CK_VERSION*>(pMechanism->pParameter);
      key = std::make_unique<Wiped>(length);
      key->v.data()[0] = version->major;
      key->v.data()[1] = version->minor;
      if (CK_RV rv = Random(key->v.data() + 2, key->v.size() - 2); rv != CKR_OK) return rv;
      break;
    }
    case GenMethod::kPbe:
      if (CK_RV rv = PbeKeyGen(*row, *pMechanism, &key); rv != CKR_OK) return rv;
      // A two-key triple-DES key comes back as K1 K2 K1: the token keeps
      // the length of its type.
      if (row->length != 0 && key->v.size() > row->length) key->v.resize(row->length);
      break;
  }

  const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  const CK_KEY_TYPE keyType = row->keyType;
  if (AddAttribute(obj.get(), CKA_CLASS, &cls, sizeof cls) != CKR_OK ||
      AddAttribute(obj.get(), CKA_KEY_TYPE, &keyType, sizeof keyType) != CKR_OK ||
      AddAttribute(obj.get(), CKA_VALUE, key->v.data(), key->v.size()) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  obj->generated = true;
  if (CK_RV rv = pk11_handleObject(s.get(), obj.get(), nullptr); rv != CKR_OK) return rv;
  InternalTokenObject* made = obj.release();  // the slot's table holds it now
  const CK_OBJECT_HANDLE handle = made->handle;
  if (CK_RV rv = MarkGenerated(made); rv != CKR_OK) {
    KSC_DestroyObject(hSession, handle);
    return rv;
  }
  *phKey = handle;
  return CKR_OK;
}

extern "C" CK_RV KSC_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                     CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount); rv != CKR_OK) return rv;

  CK_KEY_TYPE keyType;
  std::vector<CK_ATTRIBUTE_TYPE> pubSkip, privSkip;
  switch (pMechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      keyType = CKK_RSA;
      pubSkip = {CKA_MODULUS};
      privSkip = {CKA_VENDOR_KEYDB_INDEX, CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                  CKA_PRIME_2,            CKA_EXPONENT_1, CKA_EXPONENT_2,     CKA_COEFFICIENT};
      break;
    case CKM_DSA_KEY_PAIR_GEN:
      keyType = CKK_DSA;
      pubSkip = {};
      privSkip = {CKA_VENDOR_KEYDB_INDEX, CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
      break;
    case CKM_DH_PKCS_KEY_PAIR_GEN:
      keyType = CKK_DH;
      pubSkip = {};
      privSkip = {CKA_PRIME, CKA_BASE};
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  ObjectPtr pub, priv;
  CK_ULONG modulusBits = 0, unused = 0;
  if (CK_RV rv = ObjectFromTemplate(s->slot, pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_MODULUS_BITS, pubSkip,
                                    &modulusBits, &pub);
      rv != CKR_OK) {
    return rv;
  }
  if (CK_RV rv = ObjectFromTemplate(s->slot, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKA_VALUE_BITS,
                                    privSkip, &unused, &priv);
      rv != CKR_OK) {
    return rv;
  }
  CK_RV rv = keyType == CKK_RSA   ? GenerateRsa(pub.get(), priv.get(), modulusBits)
             : keyType == CKK_DSA ? GenerateDsa(pub.get(), priv.get())
                                  : GenerateDh(pub.get(), priv.get());
  if (rv != CKR_OK) return rv;

  const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  if (AddAttribute(pub.get(), CKA_CLASS, &pubClass, sizeof pubClass) != CKR_OK ||
      AddAttribute(pub.get(), CKA_KEY_TYPE, &keyType, sizeof keyType) != CKR_OK ||
      AddAttribute(priv.get(), CKA_CLASS, &privClass, sizeof privClass) != CKR_OK ||
      AddAttribute(priv.get(), CKA_KEY_TYPE, &keyType, sizeof keyType) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  pub->generated = true;
  priv->generated = true;
  if (rv = pk11_PairTokenKeys(pub.get(), priv.get()); rv != CKR_OK) return rv;
  // Until its private key is stored, a token public key has no record the
  // files hold: a search in between (of this session or another) leaves it.
  pub->awaitingPair = IsTrue(pub.get(), CKA_TOKEN);
  if (rv = pk11_handleObject(s.get(), pub.get(), nullptr); rv != CKR_OK) return rv;
  InternalTokenObject* pubMade = pub.release();
  const CK_OBJECT_HANDLE pubHandle = pubMade->handle;
  // A failed pair leaves neither key.
  if (rv = pk11_handleObject(s.get(), priv.get(), nullptr); rv != CKR_OK) {
    KSC_DestroyObject(hSession, pubHandle);
    return rv;
  }
  PR_Lock(pubMade->attributeLock);
  pubMade->awaitingPair = false;
  PR_Unlock(pubMade->attributeLock);
  InternalTokenObject* privMade = priv.release();
  const CK_OBJECT_HANDLE privHandle = privMade->handle;
  rv = MarkGenerated(pubMade);
  if (rv == CKR_OK) rv = MarkGenerated(privMade);
  if (rv != CKR_OK) {
    KSC_DestroyObject(hSession, privHandle);
    KSC_DestroyObject(hSession, pubHandle);
    return rv;
  }
  *phPublicKey = pubHandle;
  *phPrivateKey = privHandle;
  return CKR_OK;
}
