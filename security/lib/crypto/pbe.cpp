// Password-based encryption: the schemes, the two key derivations and the
// cipher front end.
#include "security/lib/crypto/pbe.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "security/lib/crypto/des.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/pool_record.h"
#include "security/lib/crypto/rc2.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/hash/random.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

using ks::crypto::SecureBytes;

// Describes SEQUENCE { salt OCTET STRING, iteration INTEGER }. The first entry gives the record's
// size, the others the offset of the member to fill, and the zero entry ends the list. The count
// stays in integer encoding here; SEC_PKCS5GetPBEParameter turns it into iter.
const SEC_ASN1Template SEC_PKCS5PBEParameterTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SEC_PKCS5PBEParameter)},
    {ASN1T_OCTET_STRING, offsetof(SEC_PKCS5PBEParameter, salt), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SEC_PKCS5PBEParameter, iteration), nullptr, 0},
    {0, 0, nullptr, 0},
};

// Same layout as the template above. Encoder and decoder both choose between the two by the
// scheme's derivation, so a change to one side must be made on the other.
const SEC_ASN1Template SEC_V2PKCS12PBEParameterTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SEC_PKCS5PBEParameter)},
    {ASN1T_OCTET_STRING, offsetof(SEC_PKCS5PBEParameter, salt), nullptr, 0},
    {ASN1T_INTEGER, offsetof(SEC_PKCS5PBEParameter, iteration), nullptr, 0},
    {0, 0, nullptr, 0},
};

namespace {

// DeriveKeyAndIV branches on kPkcs12 alone. Between the two hash-chain kinds the lengths decide:
// HMAC extension runs when key and IV together exceed the digest, which agrees with the kinds
// given in the table.
enum class Derivation { kNone, kHashChain, kHashChainHmac, kPkcs12 };

// One row of the table that drives this code: the identifier, the digest for the derivation, the
// bytes to derive and the cipher to run. An ivBytes of 0 marks a stream cipher.
struct Scheme {
  SECOidTag tag;
  SECOidTag hash;
  int keyBytes;
  int ivBytes;
  SECOidTag cipher;
  Derivation derivation;
};

// The lengths explain the derivation column. SHA-1 gives 20 bytes: 40-bit RC2 needs 5 + 8 = 13 and
// takes them from the digest, while 128-bit RC2 needs 16 + 8 = 24 and triple DES 24 + 8 = 32, so
// those two are extended. FindScheme returns the first match, so a tag may have one row only, and
// its hash must be known to HashParamsOf.
constexpr Scheme kSchemes[] = {
    {OIDTAG_PKCS5_PBE_MD2_DES_CBC, OIDTAG_MD2, 8, 8, OIDTAG_DES_CBC, Derivation::kHashChain},
    {OIDTAG_PKCS5_PBE_MD5_DES_CBC, OIDTAG_MD5, 8, 8, OIDTAG_DES_CBC, Derivation::kHashChain},
    {OIDTAG_PKCS5_PBE_SHA1_DES_CBC, OIDTAG_SHA1, 8, 8, OIDTAG_DES_CBC, Derivation::kHashChain},
    {OIDTAG_PKCS12_PBE_SHA1_128_BIT_RC4, OIDTAG_SHA1, 16, 0, OIDTAG_RC4, Derivation::kHashChain},
    {OIDTAG_PKCS12_PBE_SHA1_40_BIT_RC4, OIDTAG_SHA1, 5, 0, OIDTAG_RC4, Derivation::kHashChain},
    {OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC, OIDTAG_SHA1, 24, 8, OIDTAG_DES_EDE3_CBC, Derivation::kHashChainHmac},
    {OIDTAG_PKCS12_PBE_SHA1_128_BIT_RC2_CBC, OIDTAG_SHA1, 16, 8, OIDTAG_RC2_CBC, Derivation::kHashChainHmac},
    {OIDTAG_PKCS12_PBE_SHA1_40_BIT_RC2_CBC, OIDTAG_SHA1, 5, 8, OIDTAG_RC2_CBC, Derivation::kHashChain},
    {OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4, OIDTAG_SHA1, 16, 0, OIDTAG_RC4, Derivation::kPkcs12},
    {OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC4, OIDTAG_SHA1, 5, 0, OIDTAG_RC4, Derivation::kPkcs12},
    {OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC, OIDTAG_SHA1, 24, 8, OIDTAG_DES_EDE3_CBC, Derivation::kPkcs12},
    {OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC, OIDTAG_SHA1, 24, 8, OIDTAG_DES_EDE3_CBC, Derivation::kPkcs12},
    {OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC2_CBC, OIDTAG_SHA1, 16, 8, OIDTAG_RC2_CBC, Derivation::kPkcs12},
    {OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC2_CBC, OIDTAG_SHA1, 5, 8, OIDTAG_RC2_CBC, Derivation::kPkcs12},
};

const Scheme* FindScheme(SECOidTag tag) {
  for (const Scheme& s : kSchemes) {
    if (s.tag == tag) return &s;
  }
  return nullptr;
}

// A null identifier and an unknown algorithm both give null; the public functions rely on this as
// their check of algid.
const Scheme* SchemeOf(const SECAlgorithmID* algid) {
  return algid != nullptr ? FindScheme(SECOID_GetAlgorithmTag(algid)) : nullptr;
}

// {output bits, block bits, hash} of the digests the derivations use.
struct HashParams {
  // Both counts are in bits: u is the digest's output and v the block that the PKCS #12 derivation
  // pads to. Users divide by 8.
  unsigned int u, v;
  SECHashType type;
};

bool HashParamsOf(SECOidTag tag, HashParams* out) {
  switch (tag) {
    case OIDTAG_MD2:
      *out = {128, 512, SEC_HASH_MD2};
      return true;
    case OIDTAG_MD5:
      *out = {128, 512, SEC_HASH_MD5};
      return true;
    case OIDTAG_SHA1:
      *out = {160, 512, SEC_HASH_SHA1};
      return true;
    default:
      return false;
  }
}

// One digest of data with a raw hash object; false on failure.
bool Digest(const SECHashObject* h, const unsigned char* data, size_t len, unsigned char* out) {
  // The input is absorbed before anything is written, so out may be the same buffer as data.
  // HashChain and PBE_GenerateBits use this to iterate in place.
  void* cx = h->create();
  if (cx == nullptr) return false;
  h->begin(cx);
  if (len) h->update(cx, data, static_cast<unsigned int>(len));
  unsigned int outLen = 0;
  SECStatus rv = h->end(cx, out, &outLen, h->length);
  h->destroy(cx, PR_TRUE);
  // A digest of unexpected length counts as a failure, because callers use the full h->length
  // bytes of out.
  return rv == SEC_SUCCESS && outLen == h->length;
}

// Hashes a followed by b without joining them in a buffer first; an empty item is skipped.
bool Digest2(const SECHashObject* h, const SECItem& a, const SECItem& b, unsigned char* out) {
  void* cx = h->create();
  if (cx == nullptr) return false;
  h->begin(cx);
  if (a.len) h->update(cx, a.data, a.len);
  if (b.len) h->update(cx, b.data, b.len);
  unsigned int outLen = 0;
  SECStatus rv = h->end(cx, out, &outLen, h->length);
  h->destroy(cx, PR_TRUE);
  return rv == SEC_SUCCESS && outLen == h->length;
}

// The PKCS #5 v1.5 hash chain: c rounds over password || salt.
bool HashChain(const Scheme& s, const SECItem& pw, const SECItem& salt, int c, bool faulty3DES, SecureBytes* out) {
  HashParams hp{};
  if (!HashParamsOf(s.hash, &hp) || c < 0) return false;
  const SECHashObject* h = &SECRawHashObjects[hp.type];
  const size_t dlen = h->length;
  const size_t plen = pw.len + salt.len;
  // Zero-filled and at least one digest long, so that the longer first round chosen below reads
  // zeros after the salt and stays inside the buffer.
  SecureBytes buf(std::max(plen, dlen), 0);
  if (pw.len) std::memcpy(buf.data(), pw.data, pw.len);
  if (salt.len) std::memcpy(buf.data() + pw.len, salt.data, salt.len);
  out->assign(dlen, 0);
  if (c == 0) return true;
  // The faulty form hashes at least 20 bytes in the first round. A 6-byte password with an 8-byte
  // salt makes 14 bytes, hashed with six zeros behind them; from 20 bytes on both forms agree.
  // Despite the flag's name, the test is for SHA-1 and not for the cipher.
  const size_t first = (faulty3DES && hp.type == SEC_HASH_SHA1) ? std::max<size_t>(20, plen) : plen;
  if (!Digest(h, buf.data(), first, out->data())) return false;
  // The round above counts as the first, so c = 3 means two more here, each hashing the previous
  // digest.
  for (int i = 1; i < c; ++i) {
    if (!Digest(h, out->data(), dlen, out->data())) return false;
  }
  return true;
}

// Extends the hash-chain digest T to `wanted` bytes with HMAC keyed by T.
bool HmacExtend(const Scheme& s, const SecureBytes& t, const SECItem& salt, size_t wanted, SecureBytes* out) {
  const size_t dlen = t.size();
  // Rounds up to whole digests: 32 wanted bytes with a 20-byte digest make (32 + 19) / 20 = 2
  // blocks. The caller gets all 40 bytes, not 32, and its choice of IV depends on that.
  const size_t blocks = (wanted + dlen - 1) / dlen;
  // The state starts as the salt, zero-filled to a digest's length. A longer salt keeps its full
  // length: later rounds overwrite the first dlen bytes and the salt's tail stays in the state.
  SecureBytes state(std::max(dlen, static_cast<size_t>(salt.len)), 0);
  if (salt.len) std::memcpy(state.data(), salt.data, salt.len);
  out->assign(blocks * dlen, 0);
  HMACContext* cx = HMAC_Create(s.hash, t.data(), static_cast<unsigned int>(dlen));
  if (cx == nullptr) return false;
  bool ok = true;
  for (size_t b = 0; b < blocks && ok; ++b) {
    unsigned int len = 0;
    // Each block is HMAC(T, state || salt). The state then advances to HMAC(T, state), without the
    // salt, so the next block differs. HMAC_Begin restarts the same context under the same key.
    HMAC_Begin(cx);
    HMAC_Update(cx, state.data(), static_cast<unsigned int>(state.size()));
    if (salt.len) HMAC_Update(cx, salt.data, salt.len);
    ok = HMAC_Finish(cx, out->data() + b * dlen, &len, static_cast<unsigned int>(dlen)) == SEC_SUCCESS &&
         len == dlen;
    if (!ok) break;
    HMAC_Begin(cx);
    HMAC_Update(cx, state.data(), static_cast<unsigned int>(state.size()));
    ok = HMAC_Finish(cx, state.data(), &len, static_cast<unsigned int>(dlen)) == SEC_SUCCESS;
  }
  HMAC_Destroy(cx);
  return ok;
}

// The key bytes followed by the IV bytes of a scheme.
bool DeriveKeyAndIV(const Scheme& s, const SEC_PKCS5PBEParameter& p, const SECItem& pw, bool faulty3DES,
                    SecureBytes* key, SecureBytes* iv) {
  const size_t keyBytes = static_cast<size_t>(s.keyBytes), ivBytes = static_cast<size_t>(s.ivBytes);
  if (s.derivation == Derivation::kPkcs12) {
    // Derives one value with a PKCS #12 context of its own. Zero bytes, the IV of an RC4 scheme,
    // is a success with an empty result and makes no context.
    auto run = [&](unsigned char id, size_t bytes, SecureBytes* out) {
      if (bytes == 0) {
        out->clear();
        return true;
      }
      PBEBitGenContext* cx = PBE_CreateContext(s.hash, id, &pw, &p.salt, static_cast<unsigned>(bytes * 8), p.iter);
      if (cx == nullptr) return false;
      SECItem* bits = PBE_GenerateBits(cx);
      PBE_DestroyContext(cx);
      if (bits == nullptr) return false;
      out->assign(bits->data, bits->data + bits->len);
      // The bits are key material, so the item is wiped as it is freed.
      SECITEM_ZfreeItem(bits, PR_TRUE);
      return true;
    };
    // Purpose 1 yields the key and purpose 2 the IV. The number is hashed in ahead of salt and
    // password, so the two values differ although their other inputs are the same.
    if (!run(1, keyBytes, key) || !run(2, ivBytes, iv)) return false;
    // The full 24 bytes are derived and the last 8 replaced. The first 16 do not depend on the
    // length asked for, so K1 and K2 are what a 16-byte derivation would give, while the cipher
    // still gets its 24-byte key.
    if (s.tag == OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC) {
      std::memcpy(key->data() + 16, key->data(), 8);  // two keys: K3 = K1
    }
    return true;
  }
  SecureBytes t;
  if (!HashChain(s, pw, p.salt, p.iter, faulty3DES, &t)) return false;
  const size_t wanted = keyBytes + ivBytes;
  SecureBytes all;
  // A digest that covers key and IV is used whole, not cut to the wanted length, because the IV is
  // taken from its end.
  if (wanted <= t.size()) {
    all = t;
  } else if (!HmacExtend(s, t, p.salt, wanted, &all)) {
    return false;
  }
  key->assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keyBytes));
  // The IV is the tail of the material and need not follow the key directly. For DES with SHA-1
  // the key is bytes 0-7 of 20 and the IV bytes 12-19; with MD5 it is bytes 8-15 of 16. For triple
  // DES the key is bytes 0-23 of the 40 extended ones and the IV bytes 32-39. Cutting the material
  // to the wanted length first would change the IV.
  iv->assign(all.end() - static_cast<std::ptrdiff_t>(ivBytes), all.end());
  return true;
}

// Makes a heap item outside any pool, which the caller owns and frees together with its data.
SECItem* NewItem(const SecureBytes& bytes) {
  auto* item = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (item == nullptr) return nullptr;
  // One byte is allocated for an empty value, so that a null pointer means failure and nothing
  // else.
  item->data = static_cast<unsigned char*>(PORT_Alloc(bytes.empty() ? 1 : bytes.size()));
  if (item->data == nullptr) {
    PORT_Free(item);
    return nullptr;
  }
  if (!bytes.empty()) std::memcpy(item->data, bytes.data(), bytes.size());
  item->len = static_cast<unsigned int>(bytes.size());
  return item;
}

// Derives both values and returns the one wanted. The decoded parameters are released only after
// the derivation, which reads the salt from their pool.
SECItem* KeyOrIV(const SECAlgorithmID* algid, const SECItem* pwitem, PRBool faulty3DES, bool wantKey) {
  const Scheme* s = SchemeOf(algid);
  if (s == nullptr || pwitem == nullptr) return nullptr;
  SEC_PKCS5PBEParameter* p = SEC_PKCS5GetPBEParameter(algid);
  if (p == nullptr) return nullptr;
  SecureBytes key, iv;
  SECItem* out = nullptr;
  if (DeriveKeyAndIV(*s, *p, *pwitem, faulty3DES != PR_FALSE, &key, &iv)) out = NewItem(wantKey ? key : iv);
  SEC_PKCS5DestroyPBEParameter(p);
  return out;
}

}  // namespace

// --------------------------------------------------- identifiers, params

SECAlgorithmID* SEC_PKCS5CreateAlgorithmID(SECOidTag algorithm, const SECItem* salt, int iteration) {
  // Everything is built in a scratch pool and the finished identifier is then copied to the heap,
  // so the pool can go on success and failure alike. The caller destroys the result with
  // SECOID_DestroyAlgorithmID.
  const Scheme* s = FindScheme(algorithm);
  if (s == nullptr || iteration < 1) return nullptr;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  SECAlgorithmID* result = nullptr;
  SEC_PKCS5PBEParameter param{};
  SECAlgorithmID algid{};
  SECItem der{0, nullptr, 0};
  bool ok = true;
  if (salt != nullptr && salt->data != nullptr && salt->len != 0) {
    ok = SECITEM_CopyItem(arena, &param.salt, salt) == SEC_SUCCESS;
  } else {
    // A missing or empty salt is replaced by 8 random bytes. The caller finds them in the returned
    // identifier, for instance through SEC_PKCS5GetSalt.
    param.salt.data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, 8));
    param.salt.len = 8;
    ok = param.salt.data != nullptr && RNG_GenerateGlobalRandomBytes(param.salt.data, 8) == SEC_SUCCESS;
  }
  // From here each step runs only if those before it succeeded, so the first failure falls through
  // to the common clean-up.
  ok = ok && SEC_ASN1EncodeInteger(arena, &param.iteration, iteration) != nullptr;
  const SEC_ASN1Template* t = s->derivation == Derivation::kPkcs12 ? SEC_V2PKCS12PBEParameterTemplate
                                                                    : SEC_PKCS5PBEParameterTemplate;
  ok = ok && SEC_ASN1EncodeItem(arena, &der, &param, t) != nullptr;
  ok = ok && SECOID_SetAlgorithmID(arena, &algid, algorithm, &der) == SEC_SUCCESS;
  if (ok) {
    result = static_cast<SECAlgorithmID*>(PORT_ZAlloc(sizeof(SECAlgorithmID)));
    if (result != nullptr && SECOID_CopyAlgorithmID(nullptr, result, &algid) != SEC_SUCCESS) {
      SECOID_DestroyAlgorithmID(result, PR_TRUE);
      result = nullptr;
    }
  }
  PORT_FreeArena(arena, PR_TRUE);
  return result;
}

// Decodes the identifier's parameters into a record with a pool of its own, which the caller
// releases with SEC_PKCS5DestroyPBEParameter. Null when the algorithm is not in the table or the
// parameters do not decode.
SEC_PKCS5PBEParameter* SEC_PKCS5GetPBEParameter(const SECAlgorithmID* algid) {
  const Scheme* s = SchemeOf(algid);
  if (s == nullptr) return nullptr;
  PLArenaPool* arena = nullptr;
  auto* p = ks::crypto::NewPoolRecord<SEC_PKCS5PBEParameter>(&arena);
  if (p == nullptr) return nullptr;
  const SEC_ASN1Template* t = s->derivation == Derivation::kPkcs12 ? SEC_V2PKCS12PBEParameterTemplate
                                                                    : SEC_PKCS5PBEParameterTemplate;
  if (SEC_ASN1DecodeItem(arena, p, t, &algid->parameters) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  // The record lies inside this pool, and keeping the pointer lets the destroy function release
  // record, salt and count together.
  p->poolp = arena;
  p->algorithm = s->tag;
  p->iter = DER_GetInteger(&p->iteration);
  return p;
}

void SEC_PKCS5DestroyPBEParameter(SEC_PKCS5PBEParameter* param) {
  if (param != nullptr && param->poolp != nullptr) PORT_FreeArena(param->poolp, PR_TRUE);
}

SECItem* SEC_PKCS5GetKey(const SECAlgorithmID* algid, const SECItem* pwitem, PRBool faulty3DES) {
  return KeyOrIV(algid, pwitem, faulty3DES, true);
}

// For an RC4 scheme this returns an item of length 0, not null; null means failure.
SECItem* SEC_PKCS5GetIV(const SECAlgorithmID* algid, const SECItem* pwitem, PRBool faulty3DES) {
  return KeyOrIV(algid, pwitem, faulty3DES, false);
}

SECItem* SEC_PKCS5GetSalt(const SECAlgorithmID* algid) {
  SEC_PKCS5PBEParameter* p = SEC_PKCS5GetPBEParameter(algid);
  if (p == nullptr) return nullptr;
  // Copied because the original lies in the pool released on the next line.
  SECItem* salt = SECITEM_DupItem(&p->salt);
  SEC_PKCS5DestroyPBEParameter(p);
  return salt;
}

PRBool SEC_PKCS5IsAlgorithmPBEAlg(const SECAlgorithmID* algid) { return SchemeOf(algid) != nullptr; }

// The length is in bytes, or -1 for an algorithm outside the table. Two-key triple DES reports 24,
// the length of the key as it is handed to the cipher.
int SEC_PKCS5GetKeyLength(const SECAlgorithmID* algid) {
  const Scheme* s = SchemeOf(algid);
  return s != nullptr ? s->keyBytes : -1;
}

SECOidTag SEC_PKCS5GetCryptoAlgorithm(const SECAlgorithmID* algid) {
  const Scheme* s = SchemeOf(algid);
  return s != nullptr ? s->cipher : OIDTAG_UNKNOWN;
}

// Chooses a password-based scheme for a plain cipher: PKCS #5 with SHA-1 for DES, whatever keyBits
// says, and the PKCS #12 v2 schemes for the others. A key size not listed gives OIDTAG_UNKNOWN.
SECOidTag SEC_PKCS5GetPBEAlgorithm(SECOidTag cipherTag, int keyBits) {
  switch (cipherTag) {
    case OIDTAG_DES_CBC:
      return OIDTAG_PKCS5_PBE_SHA1_DES_CBC;
    case OIDTAG_DES_EDE3_CBC:
      // Three DES keys count 3 * 56 = 168 bits without parity and 3 * 64 = 192 with it.
      if (keyBits == 168 || keyBits == 192) return OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC;
      // Two-key triple DES: 112 effective bits (128 with parity); 92 is
      // accepted too for callers that asked with it.
      if (keyBits == 112 || keyBits == 128 || keyBits == 92) return OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC;
      return OIDTAG_UNKNOWN;
    case OIDTAG_RC4:
      if (keyBits == 40) return OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC4;
      if (keyBits == 128) return OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4;
      return OIDTAG_UNKNOWN;
    case OIDTAG_RC2_CBC:
      if (keyBits == 40) return OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC2_CBC;
      if (keyBits == 128) return OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC2_CBC;
      return OIDTAG_UNKNOWN;
    default:
      return OIDTAG_UNKNOWN;
  }
}

// ------------------------------------------------------------- ciphers

namespace {

// Strips PKCS #5 padding: every one of the last n bytes must hold n (1-8).
bool Unpad(SecureBytes* data) {
  if (data->empty()) return false;
  unsigned int n = data->back();
  // The limit of 8 is the block size shared by DES and RC2. A final block of eight 08 bytes is
  // valid and unpads to nothing; data is left unchanged when the check fails.
  if (n < 1 || n > 8 || n > data->size()) return false;
  for (size_t i = data->size() - n; i < data->size(); ++i) {
    if ((*data)[i] != n) return false;
  }
  data->resize(data->size() - n);
  return true;
}

SecureBytes Pad(const SECItem& src) {
  // Gives 1 to 8 and never 0: 5 bytes get three bytes of 03, and 8 bytes get a whole block of 08.
  // Unpad therefore finds padding to remove even after a full last block.
  const size_t n = 8 - src.len % 8;
  SecureBytes out(src.data, src.data + src.len);
  out.insert(out.end(), n, static_cast<unsigned char>(n));
  return out;
}

// DES or triple DES in CBC mode over whole blocks.
bool DesCbc(const SecureBytes& key, const SecureBytes& iv, bool triple, bool encrypt, const SecureBytes& in,
            SecureBytes* out) {
  // The key may be longer than the mode needs. The single-DES retry in SEC_PKCS5CipherData relies
  // on this when it passes the 24-byte triple-DES key, of which DES uses the first 8 bytes.
  if (iv.size() != 8 || key.size() < (triple ? 24u : 8u) || in.size() % 8 != 0) return false;
  DESContext* cx = DES_CreateContext(key.data(), iv.data(), triple ? DES_EDE3_CBC : DES_CBC, encrypt);
  if (cx == nullptr) return false;
  out->assign(in.size(), 0);
  unsigned int len = 0;
  SECStatus rv = encrypt ? DES_Encrypt(cx, out->data(), &len, static_cast<unsigned>(out->size()), in.data(),
                                       static_cast<unsigned>(in.size()))
                         : DES_Decrypt(cx, out->data(), &len, static_cast<unsigned>(out->size()), in.data(),
                                       static_cast<unsigned>(in.size()));
  DES_DestroyContext(cx, PR_TRUE);
  return rv == SEC_SUCCESS;
}

bool Rc2Cbc(const SecureBytes& key, const SecureBytes& iv, bool encrypt, const SecureBytes& in, SecureBytes* out) {
  if (iv.size() != 8 || key.empty() || in.size() % 8 != 0) return false;
  // The last argument is the effective key length, given as the key's own length in bytes: a
  // 5-byte key works as 40-bit RC2.
  RC2Context* cx = RC2_CreateContext(key.data(), static_cast<unsigned>(key.size()), iv.data(), RC2_CBC,
                                     static_cast<unsigned>(key.size()));
  if (cx == nullptr) return false;
  out->assign(in.size(), 0);
  unsigned int len = 0;
  SECStatus rv = encrypt ? RC2_Encrypt(cx, out->data(), &len, static_cast<unsigned>(out->size()), in.data(),
                                       static_cast<unsigned>(in.size()))
                         : RC2_Decrypt(cx, out->data(), &len, static_cast<unsigned>(out->size()), in.data(),
                                       static_cast<unsigned>(in.size()));
  RC2_DestroyContext(cx, PR_TRUE);
  return rv == SEC_SUCCESS;
}

}  // namespace

SECItem* SEC_PKCS5CipherData(const SECAlgorithmID* algid, const SECItem* pwitem, const SECItem* src,
                             PRBool encrypt, PRBool* update) {
  // Cleared before any check, so the caller reads a defined value on every failure path too.
  if (update != nullptr) *update = PR_FALSE;
  const Scheme* s = SchemeOf(algid);
  if (s == nullptr || pwitem == nullptr || src == nullptr || (src->len != 0 && src->data == nullptr)) return nullptr;
  SEC_PKCS5PBEParameter* p = SEC_PKCS5GetPBEParameter(algid);
  if (p == nullptr) return nullptr;
  SecureBytes key, iv;
  // The faulty derivation is not tried here; a caller that needs it has to use SEC_PKCS5GetKey and
  // SEC_PKCS5GetIV with the flag set.
  bool derived = DeriveKeyAndIV(*s, *p, *pwitem, false, &key, &iv);
  SEC_PKCS5DestroyPBEParameter(p);
  if (!derived || (s->ivBytes != 0 && iv.empty())) return nullptr;

  SecureBytes result;
  bool ok = false;
  if (s->cipher == OIDTAG_RC4) {
    RC4Context* cx = RC4_CreateContext(key.data(), static_cast<unsigned>(key.size()));
    if (cx != nullptr) {
      result.assign(src->len, 0);
      unsigned int len = 0;
      // RC4 combines the data with a key stream by XOR, so one call serves both directions and the
      // length stays the same, without padding. Empty input succeeds without touching the cipher.
      ok = src->len == 0 || RC4_Encrypt(cx, result.data(), &len, src->len, src->data, src->len) == SEC_SUCCESS;
      RC4_DestroyContext(cx, PR_TRUE);
    }
  } else {
    const bool des = s->cipher == OIDTAG_DES_CBC || s->cipher == OIDTAG_DES_EDE3_CBC;
    const bool triple = s->cipher == OIDTAG_DES_EDE3_CBC;
    // Key and IV are fixed by the derivation; only the DES mode varies between calls. For RC2
    // useTriple has no effect.
    auto run = [&](bool useTriple, const SecureBytes& in, SecureBytes* out) {
      return des ? DesCbc(key, iv, useTriple, encrypt != PR_FALSE, in, out)
                 : Rc2Cbc(key, iv, encrypt != PR_FALSE, in, out);
    };
    if (encrypt) {
      ok = run(triple, Pad(*src), &result);
    } else {
      SecureBytes in(src->data, src->data + src->len);
      // Running out of memory says nothing about the password: that failure
      // is passed on as it is, without trying the single-DES form.
      const auto outOfMemory = [] { return PORT_GetError() == SECERR_NO_MEMORY; };
      // Clears an error left by earlier work, which outOfMemory would otherwise take for a failure
      // of this decryption.
      PORT_SetError(0);
      ok = run(triple, in, &result) && Unpad(&result);
      // The padding check is what reveals a failed decryption, so both attempts end in Unpad. The
      // second one applies only to triple-DES schemes, and *update tells the caller that it was
      // the one that worked.
      if (!ok && triple && !outOfMemory()) {
        // Data enciphered with single DES under a triple-DES identifier.
        ok = run(false, in, &result) && Unpad(&result);
        if (ok && update != nullptr) *update = PR_TRUE;
      }
      // Reached after the last attempt failed; a memory error is kept so that the user is not told
      // the password is wrong.
      if (!ok && !outOfMemory()) PORT_SetError(SECERR_BAD_PASSWORD);
    }
  }
  if (!ok) return nullptr;
  return NewItem(result);
}

// ----------------------------------------------- the PKCS #12 derivation

PBEBitGenContext* PBE_CreateContext(SECOidTag hashAlgorithm, unsigned char id, const SECItem* pwitem,
                                    const SECItem* salt, unsigned int bitsNeeded, int iterations) {
  HashParams hp{};
  // The password is taken as the bytes given. No character conversion or terminator is added here,
  // so the caller must pass it in the form the scheme expects.
  if (!HashParamsOf(hashAlgorithm, &hp) || iterations < 1 || pwitem == nullptr || salt == nullptr) return nullptr;
  PLArenaPool* arena = nullptr;
  auto* cx = ks::crypto::NewPoolRecord<PBEBitGenContext>(&arena);
  if (cx == nullptr) return nullptr;
  cx->arena = arena;
  cx->u = hp.u;
  cx->v = hp.v;
  cx->hashAlgorithm = hashAlgorithm;
  cx->hashObject = &SECRawHashObjects[hp.type];
  cx->n = bitsNeeded;
  // The number of digests needed, rounded up: 192 key bits with a 160-bit digest give (192 + 159)
  // / 160 = 2, and 64 IV bits give 1.
  cx->c = (bitsNeeded + hp.u - 1) / hp.u;
  cx->iterations = static_cast<unsigned int>(iterations);
  const unsigned int vb = hp.v / 8;
  // Fills an item with `source` repeated to a multiple of v/8 bytes.
  auto repeat = [&](SECItem* to, const SECItem& source) {
    // With 64-byte blocks an 8-byte salt becomes 64 bytes, eight copies, and a 65-byte password
    // 128, the second copy cut short. An empty source stays empty and never reaches the modulo
    // below.
    unsigned int len = source.len == 0 ? 0 : vb * ((source.len + vb - 1) / vb);
    to->len = len;
    to->data = static_cast<unsigned char*>(PORT_ArenaZAlloc(arena, len ? len : 1));
    if (to->data == nullptr) return false;
    for (unsigned int i = 0; i < len; ++i) to->data[i] = source.data[i % source.len];
    return true;
  };
  auto alloc = [&](SECItem* to, unsigned int len) {
    to->len = len;
    to->data = static_cast<unsigned char*>(PORT_ArenaZAlloc(arena, len ? len : 1));
    return to->data != nullptr;
  };
  bool ok = alloc(&cx->D, vb) && repeat(&cx->S, *salt) && repeat(&cx->P, *pwitem) &&
            alloc(&cx->I, cx->S.len + cx->P.len) && alloc(&cx->A, cx->c * (hp.u / 8)) && alloc(&cx->B, vb);
  if (!ok) {
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  std::memset(cx->D.data, id, vb);
  if (cx->S.len) std::memcpy(cx->I.data, cx->S.data, cx->S.len);
  if (cx->P.len) std::memcpy(cx->I.data + cx->S.len, cx->P.data, cx->P.len);
  return cx;
}

SECItem* PBE_GenerateBits(PBEBitGenContext* cx) {
  if (cx == nullptr) return nullptr;
  const SECHashObject* h = cx->hashObject;
  const unsigned int ub = cx->u / 8, vb = cx->v / 8;
  // The buffer below holds u/8 bytes while the digest writes h->length, so the two must agree.
  if (h->length != ub) return nullptr;
  SecureBytes ai(ub);
  for (unsigned int i = 0; i < cx->c; ++i) {
    if (!Digest2(h, cx->D, cx->I, ai.data())) return nullptr;
    for (unsigned int r = 1; r < cx->iterations; ++r) {
      if (!Digest(h, ai.data(), ub, ai.data())) return nullptr;
    }
    std::memcpy(cx->A.data + i * ub, ai.data(), ub);
    // B is the digest repeated to fill a block: for SHA-1 three copies of 20 bytes and the first 4
    // bytes again make 64.
    for (unsigned int k = 0; k < vb; ++k) cx->B.data[k] = ai[k % ub];
    // Each v-bit block of I becomes (block + B + 1) mod 2^v.
    for (unsigned int off = 0; off < cx->I.len; off += vb) {
      // Starting the carry at 1 supplies the "+ 1". The addition runs from the last byte to the
      // first, as the numbers are big-endian: ff + 00 + 1 stores 00 and carries 1 to the byte on
      // its left. A sum is at most 255 + 255 + 1 = 511, so the carry stays 0 or 1, and the one
      // leaving the top byte is dropped, which is the reduction modulo 2^v.
      unsigned int carry = 1;
      for (int k = static_cast<int>(vb) - 1; k >= 0; --k) {
        unsigned int sum = cx->I.data[off + static_cast<unsigned>(k)] + cx->B.data[k] + carry;
        cx->I.data[off + static_cast<unsigned>(k)] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
      }
    }
  }
  // Whole digests were produced, so the surplus is left behind: a 24-byte key takes 24 of 40
  // bytes. The result is a copy outside the pool, and the context may be destroyed right after.
  SecureBytes out(cx->A.data, cx->A.data + cx->n / 8);
  return NewItem(out);
}

// The context is itself allocated in the pool it points to, so releasing the pool releases
// everything and the pointer is dead afterwards.
void PBE_DestroyContext(PBEBitGenContext* cx) {
  if (cx != nullptr) PORT_FreeArena(cx->arena, PR_TRUE);
}

// Converts the parameter block of a PKCS #11 mechanism, a raw CK_PBE_PARAMS structure, into an
// algorithm identifier placed in the caller's arena.
SECStatus PBE_PK11ParamToAlgid(SECOidTag algTag, const SECItem* param, PLArenaPool* arena, SECAlgorithmID* algId) {
  if (param == nullptr || param->data == nullptr || param->len < sizeof(CK_PBE_PARAMS) || algId == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  CK_PBE_PARAMS pbe;
  // Copied out rather than cast, because the item's bytes need not be aligned for the structure.
  std::memcpy(&pbe, param->data, sizeof pbe);
  // The count must fit the int passed on below. A count of 0 passes here and is refused by
  // SEC_PKCS5CreateAlgorithmID.
  if (pbe.ulIteration > 0x7fffffffUL) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // Only borrows the caller's salt. If it is null or empty, the identifier gets a random one.
  SECItem salt{0, pbe.pSalt, static_cast<unsigned int>(pbe.ulSaltLen)};
  SECAlgorithmID* made = SEC_PKCS5CreateAlgorithmID(algTag, &salt, static_cast<int>(pbe.ulIteration));
  if (made == nullptr) return SEC_FAILURE;
  SECStatus rv = SECOID_CopyAlgorithmID(arena, algId, made);
  SECOID_DestroyAlgorithmID(made, PR_TRUE);
  return rv;
}
