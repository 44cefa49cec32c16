// The signed-data template, signing and verification contexts over the
// client-layer seam, and the signed public key and challenge.
#include "security/lib/key/signatures.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "security/lib/crypto/digest_info.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/hash/pk11_ops.h"
#include "security/lib/key/internal.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

// Maps a SEQUENCE of three fields onto CERTSignedData. ANY keeps the signed bytes in encoded form,
// which is what the signature covers. The BIT STRING length counts bits, so SEC_DerSignData
// multiplies by 8 and SECKEY_ConvertAndDecodePublicKeyAndChallenge divides. The {0} row ends the
// table.
const SEC_ASN1Template CERT_SignedDataTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTSignedData)},
    {ASN1T_ANY, offsetof(CERTSignedData, data)},
    {ASN1T_INLINE, offsetof(CERTSignedData, signatureAlgorithm), SECOID_AlgorithmIDTemplate},
    {ASN1T_BIT_STRING, offsetof(CERTSignedData, signature)},
    {0}};

namespace {

// Holds a borrowed pointer: the hook table must live as long as it is installed. Null means no
// hook.
std::atomic<const SECKEYVerifyHook*> g_verifyHook{nullptr};

// Longest digest a hash here gives.
constexpr unsigned int kMaxDigest = 32;
// Pieces a file is read in.
constexpr int kFileChunk = 1024;

// The table, or null with SECERR_NO_MODULE.
const PK11Ops* Ops() {
  // Tests the entries that signing and verification use, so callers can call through the table
  // without checking the pointers again.
  const PK11Ops* ops = SEC_GetPK11Ops();
  if (ops == nullptr || ops->sign == nullptr || ops->signatureLen == nullptr || ops->verify == nullptr ||
      ops->verifyRecover == nullptr || ops->destroyPublicKey == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  return ops;
}

// What a signature algorithm tag means: the key algorithm the signature
// belongs to and its hash; signature 0 for a tag that is no signature here.
struct SignatureKind {
  SECOidTag signature;
  SECOidTag hash;
};

// The signature member later decides whether SGN_End wraps the result in DER:
// OIDTAG_ANSIX9_DSA_SIGNATURE does, OIDTAG_MISSI_DSS does not. Bare tags such as
// OIDTAG_ANSIX9_DSA_SIGNATURE or OIDTAG_SHA1 fall to the zero default.
SignatureKind KindOf(SECOidTag tag) {
  switch (tag) {
    case OIDTAG_PKCS1_MD2_WITH_RSA_ENCRYPTION: return {OIDTAG_PKCS1_RSA_ENCRYPTION, OIDTAG_MD2};
    case OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION: return {OIDTAG_PKCS1_RSA_ENCRYPTION, OIDTAG_MD5};
    case OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION:
    case OIDTAG_ISO_SHA_WITH_RSA_SIGNATURE: return {OIDTAG_PKCS1_RSA_ENCRYPTION, OIDTAG_SHA1};
    case OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST:
    case OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST: return {OIDTAG_ANSIX9_DSA_SIGNATURE, OIDTAG_SHA1};
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS: return {OIDTAG_MISSI_DSS, OIDTAG_SHA1};
    default: return {static_cast<SECOidTag>(0), static_cast<SECOidTag>(0)};
  }
}

// The SECHashObjects row of a hash OID tag, or null.
const SECHashObject* HashObjectOf(SECOidTag hash) {
  // Callers turn null into SECERR_INVALID_ALGORITHM. A new hash needs a case here and, if its
  // digest is longer than 32 bytes, a larger kMaxDigest.
  switch (hash) {
    case OIDTAG_MD2: return &SECHashObjects[SEC_HASH_MD2];
    case OIDTAG_MD5: return &SECHashObjects[SEC_HASH_MD5];
    case OIDTAG_SHA1: return &SECHashObjects[SEC_HASH_SHA1];
    default: return nullptr;
  }
}

bool IsDsaLike(KeyType type) { return type == dsaKey || type == fortezzaKey; }

// A heap buffer holding a secret-free but sizeable value, freed on every
// path unless taken.
struct HeapItem {
  SECItem item{};
  ~HeapItem() { SECITEM_FreeItem(&item, PR_FALSE); }
  // Hands the buffer to the caller and empties item, so the destructor has nothing left to free.
  SECItem take() {
    SECItem out = item;
    item = SECItem{};
    return out;
  }
};

// The DER DigestInfo (NULL parameters) of a digest, from the heap.
bool EncodeDigestInfo(SECOidTag hash, const unsigned char* digest, unsigned int len, SECItem* der) {
  SGNDigestInfo* info = SGN_CreateDigestInfo(hash, digest, len);
  if (info == nullptr) return false;
  *der = SECItem{};
  // A null pool makes the encoder allocate on the heap, which lets a HeapItem free the result.
  // info is destroyed whether or not the encoding worked.
  const bool ok = SGN_EncodeDigestInfo(nullptr, der, info) != nullptr;
  SGN_DestroyDigestInfo(info);
  return ok;
}

// Signs `data` (a DigestInfo or a bare digest) into a new heap buffer.
SECStatus SignBytes(const PK11Ops* ops, SECKEYPrivateKey* key, SECItem* data, SECItem* result) {
  const int sigLen = ops->signatureLen(key);
  if (sigLen <= 0) return SEC_FAILURE;
  HeapItem sig;
  sig.item.data = static_cast<unsigned char*>(PORT_Alloc(static_cast<size_t>(sigLen)));
  if (sig.item.data == nullptr) return SEC_FAILURE;
  sig.item.len = static_cast<unsigned int>(sigLen);
  if (ops->sign(key, &sig.item, data) != SEC_SUCCESS) return SEC_FAILURE;
  *result = sig.take();
  return SEC_SUCCESS;
}

// The bytes to sign for a digest: its DigestInfo for RSA, else the digest.
SECStatus SignDigest(const PK11Ops* ops, SECKEYPrivateKey* key, SECOidTag hash, const unsigned char* digest,
                     unsigned int len, SECItem* result) {
  // An RSA signature carries the name of the hash inside the signed block. A DSA signature has no
  // place for it, so hash goes unused on the other path.
  if (key->keyType == rsaKey) {
    HeapItem der;
    if (!EncodeDigestInfo(hash, digest, len, &der.item)) return SEC_FAILURE;
    return SignBytes(ops, key, &der.item, result);
  }
  SECItem data{0, const_cast<unsigned char*>(digest), len};
  return SignBytes(ops, key, &data, result);
}

// The modulus length of an RSA key without leading zero bytes.
unsigned int ModulusLen(const SECKEYPublicKey* key) {
  const SECItem& n = key->u.rsa.modulus;
  // All leading zeros go, not just one: 257 bytes starting with a single zero give 256. An empty
  // or all-zero modulus gives 0, which DecryptSigBlock refuses.
  unsigned int i = 0;
  while (i < n.len && n.data[i] == 0) ++i;
  return n.len - i;
}

// Opens an RSA signature: the digest of the recovered block, which must be
// exactly the DER DigestInfo of the hash the tag names (or, for a tag that
// names no hash, of the DigestInfo's own MD2, MD5 or SHA-1).
SECStatus DecryptSigBlock(const PK11Ops* ops, SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx,
                          VFYContext* cx) {
  const unsigned int modulusLen = ModulusLen(key);
  if (modulusLen == 0 || sig->len == 0 || sig->len > modulusLen) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  HeapItem block;
  block.item.data = static_cast<unsigned char*>(PORT_Alloc(modulusLen));
  if (block.item.data == nullptr) return SEC_FAILURE;
  block.item.len = modulusLen;
  if (ops->verifyRecover(key, sig, &block.item, wincx) != SEC_SUCCESS) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  SGNDigestInfo* info = SGN_DecodeDigestInfo(&block.item);
  if (info == nullptr) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  SECStatus rv = SEC_FAILURE;
  // The digest is encoded afresh and compared with the whole recovered block, so extra bytes,
  // another algorithm or other parameters fail even though the block decoded. For SHA-1 that is a
  // 20-byte digest in a 35-byte DigestInfo.
  HeapItem expected;
  // Picks the hash in up to three steps. OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION gives SHA-1 through
  // KindOf; a bare OIDTAG_SHA1 is taken as it is; OIDTAG_PKCS1_RSA_ENCRYPTION names no hash, so
  // the one named in the recovered block is used.
  SECOidTag hash = KindOf(algid).hash;
  if (hash == 0 && (algid == OIDTAG_MD2 || algid == OIDTAG_MD5 || algid == OIDTAG_SHA1)) hash = algid;
  if (KindOf(algid).signature == 0 && hash == 0) hash = SECOID_GetAlgorithmTag(&info->digestAlgorithm);
  // The order matters: the digest length is bounded before the copy into cx->bytes, and the row
  // must exist before its length is read. The branches do not return, so that info is destroyed
  // below on each of them.
  if (info->digest.len > kMaxDigest) {
    PORT_SetError(SECERR_OUTPUT_LEN);
  } else if (HashObjectOf(hash) == nullptr) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
  } else if (info->digest.len != HashObjectOf(hash)->length ||
             !EncodeDigestInfo(hash, info->digest.data, info->digest.len, &expected.item) ||
             SECITEM_CompareItem(&expected.item, &block.item) != 0) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
  } else {
    // The context keeps the digest and its hash. VFY_Begin hashes the data with that hash and
    // VFY_End compares, so the RSA key is not needed again.
    cx->hashAlgorithm = hash;
    cx->digestLen = info->digest.len;
    std::memcpy(cx->bytes, info->digest.data, info->digest.len);
    rv = SEC_SUCCESS;
  }
  SGN_DestroyDigestInfo(info);
  return rv;
}

// The 40 bytes r || s of a DSA signature: DER under the DSA tags, raw under
// the others.
SECStatus DsaSignatureBytes(const SECItem* sig, SECOidTag algid, unsigned char* out) {
  if (algid == OIDTAG_ANSIX9_DSA_SIGNATURE || algid == OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST ||
      algid == OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST) {
    // Turns the DER pair into fixed-width r || s, 20 bytes each. PR_TRUE frees the returned item
    // along with its data.
    SECItem* raw = DSAU_DecodeDerSig(sig);
    if (raw == nullptr || raw->len != VFY_MAX_SIG_BYTES) {
      SECITEM_FreeItem(raw, PR_TRUE);
      PORT_SetError(SECERR_BAD_SIGNATURE);
      return SEC_FAILURE;
    }
    std::memcpy(out, raw->data, VFY_MAX_SIG_BYTES);
    SECITEM_FreeItem(raw, PR_TRUE);
    return SEC_SUCCESS;
  }
  if (sig->len != VFY_MAX_SIG_BYTES) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  std::memcpy(out, sig->data, VFY_MAX_SIG_BYTES);
  return SEC_SUCCESS;
}

// Starts a hash of a row in *context (a running one released first).
SECStatus BeginHash(SECOidTag hash, const SECHashObject** object, void** context) {
  // Looked up before anything is released, so an unsupported hash leaves a running one untouched.
  const SECHashObject* row = HashObjectOf(hash);
  if (row == nullptr) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return SEC_FAILURE;
  }
  // Beginning again on the same context restarts it. The old state is destroyed through *object,
  // so this must come before *object is set to the new row.
  if (*context != nullptr) {
    (*object)->destroy(*context, PR_TRUE);
    *context = nullptr;
  }
  *object = row;
  *context = row->create();
  if (*context == nullptr) return SEC_FAILURE;
  row->begin(*context);
  return SEC_SUCCESS;
}

// Finishes a running hash into digest (kMaxDigest bytes).
SECStatus EndHash(const SECHashObject* object, void* context, unsigned char* digest, unsigned int* len) {
  if (context == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The hash state is finished but not released; SGN_DestroyContext, VFY_DestroyContext or another
  // Begin does that.
  return object->end(context, digest, len, kMaxDigest);
}

// Compares a digest with an RSA context's recovered one (lengths too).
SECStatus CompareRecovered(const VFYContext* cx, const unsigned char* digest, unsigned int len) {
  if (len != cx->digestLen || std::memcmp(digest, cx->bytes, len) != 0) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus VerifyDsa(const VFYContext* cx, const unsigned char* digest, unsigned int len) {
  const PK11Ops* ops = Ops();
  if (ops == nullptr) return SEC_FAILURE;
  // cx->bytes holds the raw r || s that VFY_CreateContext stored, and cx->publicKey is the
  // context's own copy of the key.
  SECItem sig{0, const_cast<unsigned char*>(cx->bytes), VFY_MAX_SIG_BYTES};
  SECItem hash{0, const_cast<unsigned char*>(digest), len};
  if (ops->verify(cx->publicKey, &sig, &hash, cx->pinArg) != SEC_SUCCESS) {
    PORT_SetError(SECERR_BAD_SIGNATURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Reads a file to its end in pieces, feeding each to `feed`.
template <class Feed>
SECStatus ReadFile(PRFileDesc* fd, Feed feed) {
  unsigned char buffer[kFileChunk];
  for (;;) {
    // PR_Read gives 0 at the end of the file and a negative number on error, so a short read just
    // continues the loop: 2500 bytes may come as 1024, 1024, 452 and then 0.
    const PRInt32 n = PR_Read(fd, buffer, kFileChunk);
    if (n < 0) {
      PORT_SetError(SECERR_IO);
      return SEC_FAILURE;
    }
    if (n == 0) return SEC_SUCCESS;
    if (feed(buffer, static_cast<unsigned int>(n)) != SEC_SUCCESS) return SEC_FAILURE;
  }
}

}  // namespace

// The release store pairs with the acquire load in VFY_VerifyData, so a thread that sees the hook
// also sees the table contents written before this call. Null restores the built-in path. The
// contexts and the file functions here do not consult the hook.
void SECKEY_SetVerifyHook(const SECKEYVerifyHook* hook) { g_verifyHook.store(hook, std::memory_order_release); }

// ------------------------------------------------------------- signing

SGNContext* SGN_NewContext(SECOidTag alg, SECKEYPrivateKey* privKey) {
  const SignatureKind kind = KindOf(alg);
  if (kind.signature == 0 || privKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // An RSA tag needs an RSA key, while the DSA and MISSI tags accept either a dsaKey or a
  // fortezzaKey.
  const bool keyFits = kind.signature == OIDTAG_PKCS1_RSA_ENCRYPTION ? privKey->keyType == rsaKey
                                                                      : IsDsaLike(privKey->keyType);
  if (!keyFits) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return nullptr;
  }
  if (Ops() == nullptr) return nullptr;
  // Zeroed memory leaves hashContext null, which marks a context on which SGN_Begin has not run.
  auto* cx = static_cast<SGNContext*>(PORT_ZAlloc(sizeof(SGNContext)));
  if (cx == nullptr) return nullptr;
  cx->signatureAlgorithm = kind.signature;
  cx->hashAlgorithm = kind.hash;
  // Borrowed: the private key must outlive the context, and SGN_DestroyContext does not free it.
  cx->privateKey = privKey;
  return cx;
}

void SGN_DestroyContext(SGNContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  if (cx->hashContext != nullptr) cx->hashObject->destroy(cx->hashContext, PR_TRUE);
  // Nulled so that, with freeit false, a further Begin or destroy does not touch the released
  // state.
  cx->hashContext = nullptr;
  if (freeit) PORT_ZFree(cx, sizeof(SGNContext));
}

SECStatus SGN_Begin(SGNContext* cx) {
  if (cx == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return BeginHash(cx->hashAlgorithm, &cx->hashObject, &cx->hashContext);
}

SECStatus SGN_Update(SGNContext* cx, const unsigned char* input, unsigned int inputLen) {
  if (cx == nullptr || cx->hashContext == nullptr || (input == nullptr && inputLen != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  cx->hashObject->update(cx->hashContext, input, inputLen);
  return SEC_SUCCESS;
}

SECStatus SGN_End(SGNContext* cx, SECItem* result) {
  // Cleared before the checks, so a caller who frees result after a failure finds null and not a
  // stale pointer.
  if (result != nullptr) result->data = nullptr;
  if (cx == nullptr || result == nullptr || cx->hashContext == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  result->len = 0;
  const PK11Ops* ops = Ops();
  if (ops == nullptr) return SEC_FAILURE;
  unsigned char digest[kMaxDigest];
  unsigned int len = 0;
  if (EndHash(cx->hashObject, cx->hashContext, digest, &len) != SEC_SUCCESS) return SEC_FAILURE;
  SECItem sig{};
  if (SignDigest(ops, cx->privateKey, cx->hashAlgorithm, digest, len, &sig) != SEC_SUCCESS) return SEC_FAILURE;
  // The sign operation gives r || s raw. Under the X9 DSA kind the caller gets a DER encoding of
  // it, so the raw buffer is freed here; otherwise the buffer itself passes to the caller.
  if (cx->signatureAlgorithm == OIDTAG_ANSIX9_DSA_SIGNATURE) {
    const SECStatus rv = DSAU_EncodeDerSig(result, &sig);
    SECITEM_FreeItem(&sig, PR_FALSE);
    if (rv != SEC_SUCCESS) *result = SECItem{};
    return rv;
  }
  *result = sig;
  return SEC_SUCCESS;
}

// Signs a digest the caller has already made. algtag is the hash tag that goes into the DigestInfo
// for RSA. A DSA signature comes back raw, since the DER step belongs to SGN_End.
SECStatus SGN_Digest(SECKEYPrivateKey* privKey, SECOidTag algtag, SECItem* result, const SECItem* digest) {
  if (result != nullptr) *result = SECItem{};
  if (privKey == nullptr || result == nullptr || digest == nullptr || (digest->data == nullptr && digest->len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const PK11Ops* ops = Ops();
  if (ops == nullptr) return SEC_FAILURE;
  return SignDigest(ops, privKey, algtag, digest->data, digest->len, result);
}

SECStatus SEC_SignData(SECItem* result, const unsigned char* buf, int len, SECKEYPrivateKey* pk, SECOidTag algid) {
  if (result != nullptr) *result = SECItem{};
  if (result == nullptr || len < 0 || (buf == nullptr && len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SGNContext* cx = SGN_NewContext(algid, pk);
  if (cx == nullptr) return SEC_FAILURE;
  // Each step runs just when the one before succeeded, and the context is destroyed on either
  // outcome. The signature left in result is heap memory for the caller to free.
  SECStatus rv = SGN_Begin(cx);
  if (rv == SEC_SUCCESS) rv = SGN_Update(cx, buf, static_cast<unsigned int>(len));
  if (rv == SEC_SUCCESS) rv = SGN_End(cx, result);
  SGN_DestroyContext(cx, PR_TRUE);
  return rv;
}

SECStatus SEC_SignFile(SECItem* result, PRFileDesc* fd, SECKEYPrivateKey* pk, SECOidTag algid) {
  if (result != nullptr) *result = SECItem{};
  if (result == nullptr || fd == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SGNContext* cx = SGN_NewContext(algid, pk);
  if (cx == nullptr) return SEC_FAILURE;
  SECStatus rv = SGN_Begin(cx);
  if (rv == SEC_SUCCESS) {
    rv = ReadFile(fd, [cx](const unsigned char* data, unsigned int n) { return SGN_Update(cx, data, n); });
  }
  if (rv == SEC_SUCCESS) rv = SGN_End(cx, result);
  SGN_DestroyContext(cx, PR_TRUE);
  return rv;
}

SECStatus SEC_DerSignData(PLArenaPool* arena, SECItem* result, const unsigned char* buf, int len,
                          SECKEYPrivateKey* pk, SECOidTag algid) {
  if (result == nullptr || pk == nullptr || len < 0 || (buf == nullptr && len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // A zero tag selects SHA-1 with the key's own algorithm. A fortezzaKey has no default here, so
  // its caller must name the tag.
  if (algid == 0) {
    if (pk->keyType == rsaKey) {
      algid = OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION;
    } else if (pk->keyType == dsaKey) {
      algid = OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST;
    } else {
      PORT_SetError(SECERR_INVALID_KEY);
      return SEC_FAILURE;
    }
  }
  HeapItem sig;
  if (SEC_SignData(&sig.item, buf, len, pk, algid) != SEC_SUCCESS) return SEC_FAILURE;
  // The length is turned into bits below, and this bound keeps the product within 32 bits. A
  // 256-byte signature becomes 2048.
  if (sig.item.len > UINT32_MAX / 8) {
    PORT_SetError(SECERR_INPUT_LEN);
    return SEC_FAILURE;
  }
  ks::seckey::ScopedPool scratch(false);
  if (scratch.get() == nullptr) return SEC_FAILURE;
  CERTSignedData sd{};
  // buf goes into the encoding unchanged as the ANY field, so it must already be a complete DER
  // value.
  sd.data = SECItem{0, const_cast<unsigned char*>(buf), static_cast<unsigned int>(len)};
  if (SECOID_SetAlgorithmID(scratch.get(), &sd.signatureAlgorithm, algid, nullptr) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  sd.signature = sig.item;
  sd.signature.len = sig.item.len * 8;
  return SEC_ASN1EncodeItem(arena, result, &sd, CERT_SignedDataTemplate) != nullptr ? SEC_SUCCESS : SEC_FAILURE;
}

// ------------------------------------------------------------ verification

VFYContext* VFY_CreateContext(SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx) {
  if (key == nullptr || sig == nullptr || (sig->data == nullptr && sig->len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  const PK11Ops* ops = Ops();
  if (ops == nullptr) return nullptr;
  auto* cx = static_cast<VFYContext*>(PORT_ZAlloc(sizeof(VFYContext)));
  if (cx == nullptr) return nullptr;
  cx->pinArg = wincx;
  SECStatus rv = SEC_FAILURE;
  // RSA does its public-key work here: the digest is recovered now and compared later. A DSA
  // signature cannot be checked before the digest of the data is known, so its bytes and a copy of
  // the key are stored for VFY_End.
  if (key->keyType == rsaKey) {
    cx->kind = 0;
    rv = DecryptSigBlock(ops, key, sig, algid, wincx, cx);
  } else if (IsDsaLike(key->keyType)) {
    cx->kind = 1;
    cx->hashAlgorithm = OIDTAG_SHA1;
    rv = DsaSignatureBytes(sig, algid, cx->bytes);
    if (rv == SEC_SUCCESS) {
      cx->publicKey = SECKEY_CopyPublicKey(key);
      if (cx->publicKey == nullptr) rv = SEC_FAILURE;
    }
  } else {
    PORT_SetError(SECERR_INVALID_KEY);
  }
  if (rv == SEC_SUCCESS && HashObjectOf(cx->hashAlgorithm) == nullptr) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    rv = SEC_FAILURE;
  }
  if (rv != SEC_SUCCESS) {
    // Works on a half-built context, because zeroed memory leaves the unset pointers null.
    VFY_DestroyContext(cx, PR_TRUE);
    return nullptr;
  }
  return cx;
}

void VFY_DestroyContext(VFYContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  if (cx->hashContext != nullptr) cx->hashObject->destroy(cx->hashContext, PR_TRUE);
  cx->hashContext = nullptr;
  if (cx->publicKey != nullptr) {
    // Calls SEC_GetPK11Ops directly, as Ops would set SECERR_NO_MODULE over an earlier error when
    // the table is missing.
    const PK11Ops* ops = SEC_GetPK11Ops();
    // The copy may have been put on a token by the verification: the client
    // layer releases it with its object.
    if (ops != nullptr && ops->destroyPublicKey != nullptr) {
      ops->destroyPublicKey(cx->publicKey);
    } else if (cx->publicKey->arena != nullptr) {
      PORT_FreeArena(cx->publicKey->arena, PR_FALSE);
    }
    cx->publicKey = nullptr;
  }
  if (freeit) PORT_ZFree(cx, sizeof(VFYContext));
}

SECStatus VFY_Begin(VFYContext* cx) {
  if (cx == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  return BeginHash(cx->hashAlgorithm, &cx->hashObject, &cx->hashContext);
}

SECStatus VFY_Update(VFYContext* cx, const unsigned char* input, unsigned int inputLen) {
  if (cx == nullptr || cx->hashContext == nullptr || (input == nullptr && inputLen != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  cx->hashObject->update(cx->hashContext, input, inputLen);
  return SEC_SUCCESS;
}

SECStatus VFY_End(VFYContext* cx) {
  if (cx == nullptr || cx->hashContext == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  unsigned char digest[kMaxDigest];
  unsigned int len = 0;
  if (EndHash(cx->hashObject, cx->hashContext, digest, &len) != SEC_SUCCESS) return SEC_FAILURE;
  if (cx->kind == 0) return CompareRecovered(cx, digest, len);
  if (cx->kind == 1) return VerifyDsa(cx, digest, len);
  PORT_SetError(SECERR_BAD_SIGNATURE);
  return SEC_FAILURE;
}

SECStatus VFY_VerifyDigest(SECItem* digest, SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx) {
  if (digest == nullptr || (digest->data == nullptr && digest->len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  VFYContext* cx = VFY_CreateContext(key, sig, algid, wincx);
  if (cx == nullptr) return SEC_FAILURE;
  // No hash is run here: the digest is taken as given and goes straight to the step that VFY_End
  // would reach.
  const SECStatus rv = cx->kind == 0 ? CompareRecovered(cx, digest->data, digest->len)
                                     : VerifyDsa(cx, digest->data, digest->len);
  VFY_DestroyContext(cx, PR_TRUE);
  return rv;
}

SECStatus VFY_VerifyData(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                         SECOidTag algid, void* wincx) {
  if ((buf == nullptr && len != 0) || len < 0 || key == nullptr || sig == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // Loaded once, so the null test and the call use the same table even if another thread changes
  // the hook meanwhile. An installed hook takes over the whole check.
  const SECKEYVerifyHook* hook = g_verifyHook.load(std::memory_order_acquire);
  if (hook != nullptr && hook->verifyData != nullptr) return hook->verifyData(buf, len, key, sig, algid, wincx);
  // The token layer may bind the key to a session object: verify through a
  // private copy so that the caller's record stays as it was.
  SECKEYPublicKey* copy = SECKEY_CopyPublicKey(key);
  if (copy == nullptr) return SEC_FAILURE;
  SECItem sigCopy = *sig;
  SECStatus rv = SEC_FAILURE;
  VFYContext* cx = VFY_CreateContext(copy, &sigCopy, algid, wincx);
  if (cx != nullptr) {
    rv = VFY_Begin(cx);
    if (rv == SEC_SUCCESS) rv = VFY_Update(cx, buf, static_cast<unsigned int>(len));
    if (rv == SEC_SUCCESS) rv = VFY_End(cx);
    VFY_DestroyContext(cx, PR_TRUE);
  }
  // The copy is released whether or not a context was made. For a DSA key the context held a
  // further copy of its own, which VFY_DestroyContext has already released.
  const PK11Ops* ops = SEC_GetPK11Ops();
  if (ops != nullptr && ops->destroyPublicKey != nullptr) {
    ops->destroyPublicKey(copy);
  } else if (copy->arena != nullptr) {
    PORT_FreeArena(copy->arena, PR_FALSE);
  }
  return rv;
}

SECStatus SEC_VerifyFile(PRFileDesc* fd, SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx) {
  if (fd == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The form of the signature is checked, and an RSA one opened, before the file is read, so a
  // malformed one fails without any reading.
  VFYContext* cx = VFY_CreateContext(key, sig, algid, wincx);
  if (cx == nullptr) return SEC_FAILURE;
  SECStatus rv = VFY_Begin(cx);
  if (rv == SEC_SUCCESS) {
    rv = ReadFile(fd, [cx](const unsigned char* data, unsigned int n) { return VFY_Update(cx, data, n); });
  }
  if (rv == SEC_SUCCESS) rv = VFY_End(cx);
  VFY_DestroyContext(cx, PR_TRUE);
  return rv;
}

// ------------------------------------------------ signed public key and challenge

CERTSubjectPublicKeyInfo* SECKEY_ConvertAndDecodePublicKeyAndChallenge(const char* pkacstr, const char* challenge,
                                                                       void* wincx) {
  if (pkacstr == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  SECItem der{};
  if (ATOB_ConvertAsciiToItem(&der, pkacstr) != SEC_SUCCESS) return nullptr;
  ks::seckey::ScopedPool pool(false);
  CERTSubjectPublicKeyInfo* spki = nullptr;
  SECKEYPublicKey* key = nullptr;
  bool ok = false;
  CERTSignedData sd{};
  CERTPublicKeyAndChallenge pkac{};
  // The conditions run in order and each needs the result of the one before: the outer signed
  // data, the key and challenge inside it, the key info, then the key. A failure skips the rest
  // and leaves ok false.
  if (pool.get() != nullptr &&
      ks::seckey::DecodeInto(pool.get(), &sd, CERT_SignedDataTemplate, &der) == SEC_SUCCESS &&
      ks::seckey::DecodeInto(pool.get(), &pkac, CERT_PublicKeyAndChallengeTemplate, &sd.data) == SEC_SUCCESS &&
      (spki = SECKEY_DecodeDERSubjectPublicKeyInfo(&pkac.spki)) != nullptr &&
      (key = seckey_ExtractPublicKey(spki)) != nullptr) {
    SECItem sig = sd.signature;
    // Bits to bytes, rounded up: 1024 bits give 128. The change is made on a copy of the item, so
    // sd keeps its bit count.
    sig.len = (sig.len + 7) / 8;
    // The signature is checked with the key carried in the same message, so success shows that the
    // signer held the matching private key.
    ok = VFY_VerifyData(sd.data.data, static_cast<int>(sd.data.len), key, &sig,
                        SECOID_GetAlgorithmTag(&sd.signatureAlgorithm), wincx) == SEC_SUCCESS;
    // A null challenge skips the comparison. Otherwise the lengths must match, the terminating
    // zero not counted, before the bytes are compared.
    if (ok && challenge != nullptr) {
      const size_t n = std::strlen(challenge);
      ok = pkac.challenge.len == n && std::memcmp(pkac.challenge.data, challenge, n) == 0;
      if (!ok) PORT_SetError(SECERR_BAD_SIGNATURE);
    }
  }
  if (key != nullptr && key->arena != nullptr) PORT_FreeArena(key->arena, PR_FALSE);
  PORT_Free(der.data);
  if (!ok) {
    SECKEY_DestroySubjectPublicKeyInfo(spki);
    return nullptr;
  }
  // Ownership passes to the caller, who releases the key info with
  // SECKEY_DestroySubjectPublicKeyInfo.
  return spki;
}
