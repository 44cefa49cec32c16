// Key derivation by the built-in token: the simple derivations
// (concatenation, XOR, extraction, digests) and the SSL 3.0 and TLS master
// secret and key block. A derived key is never less protected than its
// base: a sensitive base makes it sensitive, an unextractable one makes it
// unextractable, and a template asking for less is refused.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "security/lib/crypto/dh.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/pkcs11/internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace ks::pkcs11 {
namespace {

// Bytes of keys, randoms and the seeds made of them: wiped when released.
using Bytes = ks::crypto::SecureBytes;

// Also three rounds of the 16-byte SSL 3.0 expansion, which is why the master secret case asks
// Ssl3Expand for exactly 3.
constexpr size_t kMasterLen = 48;
constexpr size_t kRandomLen = 32;
// Seven expansion rounds of 16 bytes. Ssl3Expand is called with 7 rounds on a buffer of this size,
// so the round count and this constant must change together.
constexpr size_t kKeyBlockLen = 112;

// What a derivation reads of a key, under its attribute lock.
struct KeyState {
  bool isPrivate = false;
  // The has flags keep an absent attribute apart from one that is false, since IsTrue alone gives
  // false for both. KSC_DeriveKey refuses a base key that lacks either protection attribute.
  bool hasSensitive = false, sensitive = false;
  bool hasExtractable = false, extractable = false;
  bool derive = false;
  bool hasKeyType = false;
  CK_KEY_TYPE keyType = 0;
  bool hasValue = false;
  // A private copy of the key's bytes, so the derivation can go on after the attribute lock is
  // released.
  Wiped value;
};

// A peer's Diffie-Hellman value must lie in [2, p - 2]: 0, 1 and p - 1 force
// a secret anyone can name, and values of p or more are not in the group.
bool PeerValueInRange(const unsigned char* y, size_t yLen, const std::vector<unsigned char>& prime) {
  while (yLen > 0 && y[0] == 0) ++y, --yLen;
  // Both numbers are big-endian and lose their leading zero bytes first, so a longer one is a
  // larger one and equal lengths can be compared byte by byte.
  const unsigned char* p = prime.data();
  size_t pLen = prime.size();
  while (pLen > 0 && p[0] == 0) ++p, --pLen;
  if (pLen == 0 || (p[pLen - 1] & 1) == 0) return false;  // no odd prime to compare with
  // After stripping, an empty value is 0 and a single byte 1 is 1, however many zero bytes the
  // peer put in front.
  if (yLen == 0 || (yLen == 1 && y[0] == 1)) return false;
  // With fewer significant bytes the value is below p - 1 as well: for p = 0x0101 the largest
  // one-byte value, 0xff, is p - 2.
  if (yLen != pLen) return yLen < pLen;
  // y < p - 1, where p - 1 is p with its last bit cleared (p is odd).
  if (int c = std::memcmp(y, p, pLen - 1); c != 0) return c < 0;
  // All bytes but the last are equal here, so the last decides. For p = 23 (0x17) the limit is
  // 0x16: 21 passes and 22, which is p - 1, is refused.
  return y[pLen - 1] < (p[pLen - 1] & 0xfe);
}

// Takes the whole snapshot under one hold of the attribute lock, so the flags and the value belong
// to the same moment. It refuses nothing itself; the callers judge the result.
void ReadState(InternalTokenObject* obj, KeyState* st) {
  PR_Lock(obj->attributeLock);
  st->isPrivate = IsTrue(obj, CKA_PRIVATE);
  st->hasSensitive = HasAttribute(obj, CKA_SENSITIVE);
  st->sensitive = IsTrue(obj, CKA_SENSITIVE);
  st->hasExtractable = HasAttribute(obj, CKA_EXTRACTABLE);
  st->extractable = IsTrue(obj, CKA_EXTRACTABLE);
  // A key without CKA_DERIVE counts as allowed to derive; an attribute that is present and false
  // forbids it.
  st->derive = !HasAttribute(obj, CKA_DERIVE) || IsTrue(obj, CKA_DERIVE);
  st->hasKeyType = ReadUlong(obj, CKA_KEY_TYPE, &st->keyType);
  if (InternalTokenAttribute* a = FindAttribute(obj, CKA_VALUE); a != nullptr) {
    st->hasValue = true;
    const auto* p = static_cast<const unsigned char*>(a->attrib.pValue);
    st->value.v.assign(p, p + a->attrib.ulValueLen);
  }
  PR_Unlock(obj->attributeLock);
}

// The new key's attributes: the caller's template with the protection the
// base keys demand. Null pValue entries of zero length are kept as given.
struct Template {
  // Shallow copies of the caller's entries: each pValue still points at the caller's memory, so a
  // Template must not outlive the call that filled it.
  std::vector<CK_ATTRIBUTE> attrs;
  // Storage for the attributes Protect adds, which point into this object. Copying or moving a
  // Template after Protect would leave the copy's entries pointing at the old one, so it is passed
  // on by reference.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
};

// The protection a derived key inherits.
struct Protection {
  bool sensitive;
  bool extractable;
};

// Applies the base keys' protection to the template: CKR_TEMPLATE_INCONSISTENT
// when it asks for a readable or extractable copy of a key that is not.
CK_RV Protect(Template* t, const Protection& base) {
  // An entry of the template that is as strict as the base or stricter is kept. Asking for a
  // sensitive key from a base that is not sensitive is fine; the reverse is refused.
  bool sensitiveSet = false, extractableSet = false;
  for (CK_ATTRIBUTE& a : t->attrs) {
    // A zero-length value reads as false, so an empty CKA_SENSITIVE is refused under a sensitive
    // base, while an empty CKA_EXTRACTABLE passes.
    const bool truth = a.ulValueLen >= 1 && static_cast<const unsigned char*>(a.pValue)[0] != 0;
    if (a.type == CKA_SENSITIVE) {
      if (base.sensitive && !truth) return CKR_TEMPLATE_INCONSISTENT;
      sensitiveSet = true;
    }
    if (a.type == CKA_EXTRACTABLE) {
      if (!base.extractable && truth) return CKR_TEMPLATE_INCONSISTENT;
      extractableSet = true;
    }
  }
  // Added after the loop because push_back may reallocate the vector being walked. Stating the
  // inherited values outright means BuildKey gets both attributes even when the caller named
  // neither.
  if (!sensitiveSet) t->attrs.push_back({CKA_SENSITIVE, base.sensitive ? &t->yes : &t->no, 1});
  if (!extractableSet) t->attrs.push_back({CKA_EXTRACTABLE, base.extractable ? &t->yes : &t->no, 1});
  return CKR_OK;
}

// Makes one derived secret key from the template, the overrides and the
// value; its handle lands in *out.
CK_RV BuildKey(InternalTokenSession* s, const Template& t, const std::vector<CK_ATTRIBUTE>& overrides,
               const unsigned char* value, size_t len, CK_OBJECT_HANDLE* out) {
  // The order below settles conflicts: the caller's template goes in first, the overrides are
  // forced over it, and class and value are forced last, so a template cannot choose them.
  InternalTokenObject* obj = NewObject(s->slot);
  if (obj == nullptr) return CKR_HOST_MEMORY;
  const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  const CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_RV rv = CKR_OK;
  for (const CK_ATTRIBUTE& a : t.attrs) {
    // The length has already been settled by the caller of this function and the bytes come from
    // the derivation, so neither may come from the template.
    if (a.type == CKA_VALUE_LEN || a.type == CKA_VALUE) continue;
    if (rv == CKR_OK) rv = AddAttribute(obj, a.type, a.pValue, a.ulValueLen);
  }
  for (const CK_ATTRIBUTE& a : overrides) {
    if (rv == CKR_OK) rv = pk11_forceAttribute(obj, a.type, a.pValue, a.ulValueLen);
  }
  if (rv == CKR_OK) rv = pk11_forceAttribute(obj, CKA_CLASS, &cls, sizeof cls);
  if (rv == CKR_OK) rv = pk11_defaultAttribute(obj, CKA_KEY_TYPE, &generic, sizeof generic);
  if (rv == CKR_OK) rv = pk11_forceAttribute(obj, CKA_VALUE, value, len);
  // Once one step fails the later ones are skipped, and the half-built object is freed here. Any
  // failure to set an attribute is reported as lack of memory, whatever its own code was.
  if (rv != CKR_OK) {
    FreeObject(obj);
    return CKR_HOST_MEMORY;
  }
  obj->wasDerived = true;
  // The object gets its handle only through this step, so it must be complete by now. On failure
  // it is freed and *out stays untouched.
  rv = pk11_handleObject(s, obj, nullptr);
  if (rv != CKR_OK) {
    FreeObject(obj);
    return rv;
  }
  *out = obj->handle;
  return CKR_OK;
}

void Md5(const Bytes& in, unsigned char out[16]) { MD5_HashBuf(out, in.data(), static_cast<unsigned>(in.size())); }

// The SSL 3.0 expansion: for each mixer "A", "BB", ... the MD5 of the
// secret and of SHA-1(mixer || secret || r1 || r2).
void Ssl3Expand(const Bytes& secret, const unsigned char* r1, const unsigned char* r2, size_t rounds,
                unsigned char* out) {
  // Each round writes 16 bytes, so out must hold 16 * rounds. The order of r1 and r2 is the
  // caller's: client first for the master secret, server first for the key block.
  Wiped buf;
  unsigned char sha[20];
  for (size_t i = 0; i < rounds; ++i) {
    // Round 0 gives "A", round 1 "BB", round 2 "CCC": the letter and the repeat count both follow
    // i.
    buf.v.assign(i + 1, static_cast<unsigned char>('A' + i));
    buf.v.insert(buf.v.end(), secret.begin(), secret.end());
    buf.v.insert(buf.v.end(), r1, r1 + kRandomLen);
    buf.v.insert(buf.v.end(), r2, r2 + kRandomLen);
    SHA1_HashBuf(sha, buf.v.data(), static_cast<unsigned>(buf.v.size()));
    // The second input is shorter than the first, 68 bytes against 113 or more for a 48-byte
    // secret, so without this wipe the tail of the first would linger in the buffer's spare
    // capacity.
    explicit_bzero(buf.v.data(), buf.v.size());
    buf.v.assign(secret.begin(), secret.end());
    buf.v.insert(buf.v.end(), sha, sha + 20);
    Md5(buf.v, out + 16 * i);
    explicit_bzero(buf.v.data(), buf.v.size());
  }
  explicit_bzero(sha, sizeof sha);
}

// P_hash of RFC 2246, XORed into out.
bool PHashXor(SECOidTag hash, unsigned int hashLen, const unsigned char* secret, unsigned int secretLen,
              const Bytes& seed, unsigned char* out, size_t outLen) {
  HMACContext* cx = HMAC_Create(hash, secret, secretLen);
  if (cx == nullptr) return false;
  // Sized for SHA-1, the longer of the two digests TlsPrf uses. A hashLen above 20 would overrun
  // both arrays.
  unsigned char a[20], block[20];
  unsigned int n = 0;
  bool ok = true;
  HMAC_Begin(cx);
  HMAC_Update(cx, seed.data(), static_cast<unsigned>(seed.size()));
  ok = HMAC_Finish(cx, a, &n, sizeof a) == SEC_SUCCESS;  // A(1)
  // Each turn turns A(i) into one output block, HMAC(A(i) || seed), then steps to A(i+1) =
  // HMAC(A(i)). The last block is cut to fit: 48 bytes from SHA-1 take three blocks, with 8 bytes
  // used of the third.
  for (size_t done = 0; ok && done < outLen; done += hashLen) {
    HMAC_Begin(cx);
    HMAC_Update(cx, a, hashLen);
    HMAC_Update(cx, seed.data(), static_cast<unsigned>(seed.size()));
    ok = HMAC_Finish(cx, block, &n, sizeof block) == SEC_SUCCESS;
    for (size_t i = 0; ok && i < hashLen && done + i < outLen; ++i) out[done + i] ^= block[i];
    if (ok) {
      HMAC_Begin(cx);
      HMAC_Update(cx, a, hashLen);
      ok = HMAC_Finish(cx, a, &n, sizeof a) == SEC_SUCCESS;
    }
  }
  explicit_bzero(a, sizeof a);
  explicit_bzero(block, sizeof block);
  HMAC_Destroy(cx);
  return ok;
}

// The TLS pseudo-random function: PRF(secret, label, r1 || r2).
bool TlsPrf(const Bytes& secret, const char* label, const unsigned char* r1, const unsigned char* r2,
            unsigned char* out, size_t outLen) {
  Bytes seed(label, label + std::strlen(label));
  seed.insert(seed.end(), r1, r1 + kRandomLen);
  seed.insert(seed.end(), r2, r2 + kRandomLen);
  // Both PHashXor passes XOR into out, so it must start as zeros; the result is then the MD5
  // stream XOR the SHA-1 stream.
  std::memset(out, 0, outLen);
  // Rounded up, so the halves of an odd-length secret share the middle byte: 5 bytes give s1 bytes
  // 0 to 2 and s2 bytes 2 to 4. A 48-byte secret splits into two separate halves of 24.
  const size_t half = (secret.size() + 1) / 2;
  const unsigned char* s1 = secret.data();
  const unsigned char* s2 = secret.data() + secret.size() - half;
  return PHashXor(OIDTAG_MD5, 16, s1, static_cast<unsigned>(half), seed, out, outLen) &&
         PHashXor(OIDTAG_SHA1, 20, s2, static_cast<unsigned>(half), seed, out, outLen);
}

// The derivations read kRandomLen bytes from each pointer without looking at the length again, so
// any other length has to be refused here.
bool RandomsOk(const CK_SSL3_RANDOM_DATA& r) {
  return r.pClientRandom != nullptr && r.pServerRandom != nullptr && r.ulClientRandomLen == kRandomLen &&
         r.ulServerRandomLen == kRandomLen;
}

// The key-and-MAC derivation: four keys into the parameter's output record,
// IVs into its buffers.
CK_RV KeyAndMac(CK_SESSION_HANDLE h, InternalTokenSession* s, const CK_MECHANISM& m, const KeyState& base,
                const Template& t, CK_ULONG keyLen) {
  // The template must have been through Protect already, since all the keys made here take their
  // protection from it. A keyLen of 0 asks for the two MAC secrets alone.
  if (m.pParameter == nullptr || m.ulParameterLen < sizeof(CK_SSL3_KEY_MAT_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto* p = static_cast<const CK_SSL3_KEY_MAT_PARAMS*>(m.pParameter);
  CK_SSL3_KEY_MAT_OUT* out = p->pReturnedKeyMaterial;
  // The base must be a master secret as the master key derivation makes it: 48 bytes, generic
  // type.
  if (base.value.v.size() != kMasterLen || base.keyType != CKK_GENERIC_SECRET) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (out == nullptr || !RandomsOk(p->RandomInfo)) return CKR_MECHANISM_PARAM_INVALID;
  if (p->ulMacSizeInBits % 8 != 0 || p->ulKeySizeInBits % 8 != 0 || p->ulIVSizeInBits % 8 != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const size_t mac = p->ulMacSizeInBits / 8, k = p->ulKeySizeInBits / 8, iv = p->ulIVSizeInBits / 8;
  const bool exportKeys = p->bIsExport != CK_FALSE;
  // What the key block must hold.
  if (mac > kKeyBlockLen || k > kKeyBlockLen || iv > kKeyBlockLen || keyLen > kKeyBlockLen) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Each term was bounded by 112 above, so these sums cannot wrap. With mac 20, keyLen 24 and iv
  // 8, the plain layout needs 40 + 48 + 16 = 104 of the 112 bytes.
  const size_t used = exportKeys ? 2 * mac + 2 * k : 2 * mac + (keyLen > 0 ? 2 * keyLen + 2 * iv : 0);
  // Export keys and IVs are each cut from one 16-byte MD5 digest, so neither can be longer than
  // that.
  if (used > kKeyBlockLen || (exportKeys && (iv > 16 || keyLen > 16))) return CKR_MECHANISM_PARAM_INVALID;
  if (iv > 0 && keyLen > 0 && (out->pIVClient == nullptr || out->pIVServer == nullptr)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const unsigned char* cr = p->RandomInfo.pClientRandom;
  const unsigned char* sr = p->RandomInfo.pServerRandom;
  Wiped block(kKeyBlockLen);
  if (m.mechanism == CKM_SSL3_KEY_AND_MAC_DERIVE) {
    // The server random goes first here, the reverse of the master secret derivation. Both sides
    // must use the same order or their keys will differ.
    Ssl3Expand(base.value.v, sr, cr, 7, block.v.data());
  } else if (!TlsPrf(base.value.v, "key expansion", sr, cr, block.v.data(), kKeyBlockLen)) {
    return CKR_DEVICE_ERROR;
  }
  // Cleared before the first key is made, so the output record never shows stale handles beside
  // new ones.
  out->hClientMacSecret = out->hServerMacSecret = out->hClientKey = out->hServerKey = 0;
  std::vector<CK_OBJECT_HANDLE> made;
  // Makes the four keys all or nothing: a failure part way destroys those already made and clears
  // their handles. Each new handle must therefore be pushed to made before the next BuildKey.
  auto undo = [&](CK_RV rv) {
    for (CK_OBJECT_HANDLE o : made) KSC_DestroyObject(h, o);
    out->hClientMacSecret = out->hServerMacSecret = out->hClientKey = out->hServerKey = 0;
    return rv;
  };
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  // Forced over the template, which describes the cipher keys: the MAC secrets become generic
  // secrets that sign and verify but do not encrypt or wrap, whatever type the caller asked for.
  const std::vector<CK_ATTRIBUTE> macAttrs = {
      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&generic), sizeof generic},
      {CKA_DERIVE, &yes, 1}, {CKA_ENCRYPT, &no, 1}, {CKA_DECRYPT, &no, 1}, {CKA_SIGN, &yes, 1},
      {CKA_VERIFY, &yes, 1}, {CKA_WRAP, &no, 1},    {CKA_UNWRAP, &no, 1}};
  CK_OBJECT_HANDLE handle = 0;
  // The block is consumed in order: client MAC, server MAC, client key, server key, then the two
  // IVs. With mac 20, keyLen 24 and iv 8 these start at 0, 20, 40, 64, 88 and 96.
  const unsigned char* b = block.v.data();
  if (CK_RV rv = BuildKey(s, t, macAttrs, b, mac, &handle); rv != CKR_OK) return undo(rv);
  made.push_back(handle);
  out->hClientMacSecret = handle;
  if (CK_RV rv = BuildKey(s, t, macAttrs, b + mac, mac, &handle); rv != CKR_OK) return undo(rv);
  made.push_back(handle);
  out->hServerMacSecret = handle;
  if (keyLen > 0) {
    Wiped ck(16), sk(16);
    const unsigned char *clientKey, *serverKey;
    if (exportKeys) {
      // An export key starts from just k bytes of the block and is stretched by MD5 with both
      // randoms. The client key hashes the client random first, the server key the server random
      // first. The final key is the first keyLen bytes of the digest.
      Bytes in(b + 2 * mac, b + 2 * mac + k);
      in.insert(in.end(), cr, cr + kRandomLen);
      in.insert(in.end(), sr, sr + kRandomLen);
      Md5(in, ck.v.data());
      explicit_bzero(in.data(), in.size());
      in.assign(b + 2 * mac + k, b + 2 * mac + 2 * k);
      in.insert(in.end(), sr, sr + kRandomLen);
      in.insert(in.end(), cr, cr + kRandomLen);
      Md5(in, sk.v.data());
      explicit_bzero(in.data(), in.size());
      if (iv > 0) {
        unsigned char d[16];
        // Export IVs come from the public randoms alone, with no key bytes in the digest.
        Bytes r(cr, cr + kRandomLen);
        r.insert(r.end(), sr, sr + kRandomLen);
        Md5(r, d);
        std::memcpy(out->pIVClient, d, iv);
        r.assign(sr, sr + kRandomLen);
        r.insert(r.end(), cr, cr + kRandomLen);
        Md5(r, d);
        std::memcpy(out->pIVServer, d, iv);
      }
      clientKey = ck.v.data();
      serverKey = sk.v.data();
    } else {
      clientKey = b + 2 * mac;
      serverKey = clientKey + keyLen;
      if (iv > 0) {
        std::memcpy(out->pIVClient, serverKey + keyLen, iv);
        std::memcpy(out->pIVServer, serverKey + keyLen + iv, iv);
      }
    }
    // No overrides here: the cipher keys take their type and usage from the caller's template.
    if (CK_RV rv = BuildKey(s, t, {}, clientKey, keyLen, &handle); rv != CKR_OK) return undo(rv);
    made.push_back(handle);
    out->hClientKey = handle;
    if (CK_RV rv = BuildKey(s, t, {}, serverKey, keyLen, &handle); rv != CKR_OK) return undo(rv);
    made.push_back(handle);
    out->hServerKey = handle;
  }
  return CKR_OK;
}

}  // namespace
}  // namespace ks::pkcs11

using namespace ks::pkcs11;

// Runs in three stages: read the template and base key, compute the derived bytes into out
// according to the mechanism, then apply the protection and build one key from them. The
// key-and-MAC mechanisms leave early through KeyAndMac, as they make several keys.
extern "C" CK_RV KSC_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  // Cleared before any check, so a failed call leaves no old handle behind. It also stays 0 after
  // a key-and-MAC derivation, whose handles go into the parameter's output record.
  if (phKey != nullptr) *phKey = 0;
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM& m = *pMechanism;
  const bool keyAndMac = m.mechanism == CKM_SSL3_KEY_AND_MAC_DERIVE || m.mechanism == CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE;
  if (phKey == nullptr && !keyAndMac) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTemplate(pTemplate, ulAttributeCount); rv != CKR_OK) return rv;

  Template t;
  CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
  CK_ULONG keyLen = 0;
  for (CK_ULONG i = 0; i < ulAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (a.type == CKA_VALUE_LEN) std::memcpy(&keyLen, a.pValue, sizeof keyLen);
    if (a.type == CKA_KEY_TYPE) std::memcpy(&keyType, a.pValue, sizeof keyType);
    if (a.type == CKA_CLASS) continue;  // always a secret key
    t.attrs.push_back(a);
  }
  // Fixed-size key types supply the length a template leaves out. For others it stays 0, which DH
  // and extraction refuse, while the remaining single-key derivations take their full output.
  if (keyLen == 0) {
    switch (keyType) {
      case CKK_DES:
      case CKK_CDMF:
        keyLen = 8;
        break;
      case CKK_DES2:
        keyLen = 16;
        break;
      case CKK_DES3:
        keyLen = 24;
        break;
      default:
        break;
    }
  }

  ObjRef base(s->slot, hBaseKey);
  if (!base) return CKR_KEY_HANDLE_INVALID;
  KeyState bs;
  ReadState(base.get(), &bs);
  if (bs.isPrivate && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  // Diffie-Hellman agrees from a private key; every other derivation works
  // on a secret key's value.
  const bool dh = m.mechanism == CKM_DH_PKCS_DERIVE;
  if (dh ? base->objclass != CKO_PRIVATE_KEY || !bs.hasKeyType || bs.keyType != CKK_DH
         : base->objclass != CKO_SECRET_KEY) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Without both attributes there is no telling what protection the derived key must inherit.
  if (!bs.hasSensitive || !bs.hasExtractable) return CKR_KEY_TYPE_INCONSISTENT;
  if (!bs.derive) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (!bs.hasValue) return CKR_KEY_HANDLE_INVALID;
  const Bytes& v = bs.value.v;
  // Starts as the base key's protection; concatenation with a second key can tighten it further,
  // never loosen it.
  Protection prot{bs.sensitive, bs.extractable};

  Wiped out;
  switch (m.mechanism) {
    case CKM_DH_PKCS_DERIVE: {
      if (m.pParameter == nullptr || m.ulParameterLen == 0) return CKR_MECHANISM_PARAM_INVALID;
      // The secret is written right-aligned into the key's length: with no
      // length known there is nothing to write it into.
      if (keyLen == 0) return CKR_TEMPLATE_INCOMPLETE;
      std::vector<unsigned char> prime;
      // ReadState does not copy the prime, so it is fetched here under a second hold of the same
      // lock.
      PR_Lock(base->attributeLock);
      const bool hasPrime = pk11_Attribute2SecItem(base.get(), CKA_PRIME, &prime);
      PR_Unlock(base->attributeLock);
      if (!hasPrime) return CKR_TEMPLATE_INCOMPLETE;
      const auto* peer = static_cast<const unsigned char*>(m.pParameter);
      if (!PeerValueInRange(peer, m.ulParameterLen, prime)) return CKR_MECHANISM_PARAM_INVALID;
      SECItem peerItem{0, const_cast<unsigned char*>(peer), static_cast<unsigned>(m.ulParameterLen)};
      SECItem primeItem{0, prime.data(), static_cast<unsigned>(prime.size())};
      SECItem x{0, const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
      unsigned char* secret = DH_CalcKey(&peerItem, &primeItem, &x, static_cast<unsigned>(keyLen));
      // Valid inputs fail only when the secret does not fit the length asked.
      if (secret == nullptr) return CKR_TEMPLATE_INCONSISTENT;
      out.v.assign(secret, secret + keyLen);
      // The library's buffer holds the raw shared secret, so it is wiped as it is freed; out keeps
      // the copy that wipes itself.
      PORT_ZFree(secret, keyLen);
      break;
    }
    case CKM_CONCATENATE_BASE_AND_KEY: {
      if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_OBJECT_HANDLE)) return CKR_MECHANISM_PARAM_INVALID;
      CK_OBJECT_HANDLE other;
      std::memcpy(&other, m.pParameter, sizeof other);
      ObjRef second(s->slot, other);
      if (!second) return CKR_KEY_HANDLE_INVALID;
      KeyState ss;
      ReadState(second.get(), &ss);
      if (ss.isPrivate && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
      if (!ss.hasValue || second->objclass != CKO_SECRET_KEY) return CKR_KEY_HANDLE_INVALID;
      // The second key's protection counts as much as the base's.
      prot.sensitive = prot.sensitive || ss.sensitive;
      // A sensitive key joined to an ordinary one gives a sensitive result, and one unextractable
      // part makes the whole unextractable; otherwise the joined value would expose the protected
      // part.
      prot.extractable = prot.extractable && (!ss.hasExtractable || ss.extractable);
      out.v = v;
      out.v.insert(out.v.end(), ss.value.v.begin(), ss.value.v.end());
      break;
    }
    case CKM_CONCATENATE_BASE_AND_DATA:
    case CKM_CONCATENATE_DATA_AND_BASE:
    case CKM_XOR_BASE_AND_DATA: {
      if (m.pParameter == nullptr || m.ulParameterLen < sizeof(CK_KEY_DERIVATION_STRING_DATA)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      const auto* d = static_cast<const CK_KEY_DERIVATION_STRING_DATA*>(m.pParameter);
      if (d->pData == nullptr && d->ulLen != 0) return CKR_MECHANISM_PARAM_INVALID;
      const Bytes data(d->pData, d->pData + d->ulLen);
      if (m.mechanism == CKM_CONCATENATE_BASE_AND_DATA) {
        out.v = v;
        out.v.insert(out.v.end(), data.begin(), data.end());
      } else if (m.mechanism == CKM_CONCATENATE_DATA_AND_BASE) {
        out.v = data;
        out.v.insert(out.v.end(), v.begin(), v.end());
      } else {
        // The result is as long as the shorter input: a 16-byte key XORed with 10 bytes of data
        // gives 10 bytes, and asking for more is refused at the end.
        out.v.resize(std::min(v.size(), data.size()));
        for (size_t i = 0; i < out.v.size(); ++i) out.v[i] = v[i] ^ data[i];
      }
      break;
    }
    case CKM_EXTRACT_KEY_FROM_KEY: {
      if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_EXTRACT_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      CK_EXTRACT_PARAMS bit;
      std::memcpy(&bit, m.pParameter, sizeof bit);
      if (keyLen == 0) return CKR_TEMPLATE_INCOMPLETE;
      // The parameter counts bits from the top of the first byte. For bit 12 and keyLen 2, first
      // is 1 and shift is 4, so the output spans bytes 1 to 3 and need is 4.
      const size_t first = bit / 8, shift = bit % 8;
      const size_t need = first + keyLen + (shift != 0 ? 1 : 0);
      // The first two tests look redundant but guard the sum: a huge bit position or keyLen could
      // wrap need round to a small number.
      if (bit / 8 > v.size() || keyLen > v.size() || need > v.size()) return CKR_MECHANISM_PARAM_INVALID;
      out.v.resize(keyLen);
      for (size_t i = 0; i < keyLen; ++i) {
        // An unaligned byte joins the low bits of one source byte to the high bits of the next.
        // The aligned case is separate because it must not read v[first + i + 1], which may lie
        // past the end.
        out.v[i] = shift == 0 ? v[first + i]
                              : static_cast<unsigned char>((v[first + i] << shift) | (v[first + i + 1] >> (8 - shift)));
      }
      break;
    }
    case CKM_MD5_KEY_DERIVATION:
    case CKM_MD2_KEY_DERIVATION:
    case CKM_SHA1_KEY_DERIVATION: {
      out.v.resize(m.mechanism == CKM_SHA1_KEY_DERIVATION ? 20 : 16);
      if (m.mechanism == CKM_SHA1_KEY_DERIVATION) {
        SHA1_HashBuf(out.v.data(), v.data(), static_cast<unsigned>(v.size()));
      } else if (m.mechanism == CKM_MD5_KEY_DERIVATION) {
        MD5_HashBuf(out.v.data(), v.data(), static_cast<unsigned>(v.size()));
      } else {
        MD2Context* cx = MD2_NewContext();
        if (cx == nullptr) return CKR_HOST_MEMORY;
        MD2_Begin(cx);
        MD2_Update(cx, v.data(), static_cast<unsigned>(v.size()));
        unsigned int n = 0;
        MD2_End(cx, out.v.data(), &n, 16);
        MD2_DestroyContext(cx, PR_TRUE);
      }
      break;
    }
    case CKM_SSL3_MASTER_KEY_DERIVE:
    case CKM_VENDOR_TLS_MASTER_KEY_DERIVE: {
      if (v.size() != kMasterLen) return CKR_KEY_TYPE_INCONSISTENT;
      if (!bs.hasKeyType || bs.keyType != CKK_GENERIC_SECRET) return CKR_KEY_FUNCTION_NOT_PERMITTED;
      // A master secret has a fixed type and size, so the template may leave the length out or say
      // 48, nothing else.
      if (keyType != CKK_GENERIC_SECRET || (keyLen != 0 && keyLen != kMasterLen)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
      }
      if (m.pParameter == nullptr || m.ulParameterLen < sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      const auto* p = static_cast<const CK_SSL3_MASTER_KEY_DERIVE_PARAMS*>(m.pParameter);
      // The first two bytes of the pre-master secret are the protocol version, handed back so the
      // caller can compare it with the one negotiated. A null pVersion skips this.
      if (p->pVersion != nullptr) {
        p->pVersion->major = v[0];
        p->pVersion->minor = v[1];
      }
      if (!RandomsOk(p->RandomInfo)) return CKR_MECHANISM_PARAM_INVALID;
      out.v.resize(kMasterLen);
      if (m.mechanism == CKM_SSL3_MASTER_KEY_DERIVE) {
        Ssl3Expand(v, p->RandomInfo.pClientRandom, p->RandomInfo.pServerRandom, 3, out.v.data());
      } else if (!TlsPrf(v, "master secret", p->RandomInfo.pClientRandom, p->RandomInfo.pServerRandom,
                         out.v.data(), kMasterLen)) {
        return CKR_DEVICE_ERROR;
      }
      keyLen = kMasterLen;
      break;
    }
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
    case CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE:
      // KeyAndMac compares keyType alone, so a base without the attribute has to be turned away
      // here.
      if (!bs.hasKeyType) return CKR_KEY_FUNCTION_NOT_PERMITTED;
      // This path returns before the common ending, so the protection is applied here, ahead of
      // the first key.
      if (CK_RV rv = Protect(&t, prot); rv != CKR_OK) return rv;
      return KeyAndMac(hSession, s.get(), m, bs, t, keyLen);
    default:
      return CKR_MECHANISM_INVALID;
  }

  // Left until after the switch because the second key of a concatenation may have tightened prot.
  if (CK_RV rv = Protect(&t, prot); rv != CKR_OK) return rv;
  if (keyLen == 0) keyLen = out.v.size();
  // A shorter key takes the leading bytes: 16 asked of a SHA-1 derivation keeps the first 16 of
  // 20. A longer one is refused, not padded, so a 24-byte DES3 key cannot come from a 16-byte MD5
  // digest.
  if (keyLen > out.v.size()) return CKR_TEMPLATE_INCONSISTENT;
  return BuildKey(s.get(), t, {}, out.v.data(), keyLen, phKey);
}
