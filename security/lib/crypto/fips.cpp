// The power-up known-answer tests. The inputs are printable text; the
// expected values are what the library's algorithms compute from them (and
// what independent implementations compute).
#include "security/lib/crypto/fips.h"

#include <cstring>
#include <vector>

#include "security/lib/crypto/des.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/keypair.h"
#include "security/lib/crypto/rc2.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"
#include "platform/base/ascii.h"

namespace ks::crypto::fips {

namespace {

using Bytes = std::vector<unsigned char>;

// The terminating NUL is left out, so the size is the character count: "fipsk" gives a 5-byte key.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes Hex(const char* h) {
  Bytes out;
  // Takes two digits at a time, high nibble first: "bf" becomes 0xb << 4 | 0xf = 0xbf. Testing h[i
  // + 1] keeps the loop from stepping past the terminator, so a last unpaired digit is dropped.
  for (size_t i = 0; h[i] != 0 && h[i + 1] != 0; i += 2) {
    out.push_back(static_cast<unsigned char>(ks::base::HexDigitValue(h[i]) << 4 | ks::base::HexDigitValue(h[i + 1])));
  }
  return out;
}

}  // namespace

// Built once, on first use, then shared by all the tests in the process. The reference is to that
// one mutable copy, so a changed byte stays changed for later callers until it is put back.
KnownAnswers& Answers() {
  static KnownAnswers answers = [] {
    KnownAnswers a;
    a.key5 = Text("fipsk");
    a.iv = Text("fipsIV!!");
    a.plaintext8 = Text("KnownAns");
    a.desKey = Text("DESkey8b");
    // 24 characters, the three 8-byte keys of triple DES. DES_CreateContext receives no key
    // length, so the mode passed with a key has to match its size.
    a.des3Key = Text("TripleDESkeyTwentyFour24");
    // 64 bytes fill one MD5 or SHA-1 block exactly, so the padding falls in a second block.
    a.message64 = Text("Digest known-answer message: sixty-four bytes of printable text.");
    a.rc2Ecb = Hex("bf48f377be6e8304");
    a.rc2Cbc = Hex("be7dde69506cde11");
    a.rc4 = Hex("f32528e6c47d058f");
    a.desEcb = Hex("fc9dace099df4002");
    a.desCbc = Hex("1c36cce2fbe8b282");
    a.des3Ecb = Hex("eac0d71d4540d575");
    a.des3Cbc = Hex("5c6982c7a94ae491");
    a.md2 = Hex("872af1059fec8b8b3f4b2fdbe29304ca");
    a.md5 = Hex("241bcda71f2b409b3661a6fa32d5d6d6");
    a.sha1 = Hex("a230523af5704e2a306b28e275601a2f8a4c483f");
    // 65 bytes: the top byte 0xaa has its high bit set, so a leading 00 keeps the number positive
    // in signed form. The primes and the two CRT exponents have it for the same reason; the
    // private exponent (0x71) and the coefficient (0x1f) need none.
    a.rsaModulus = Hex(
        "00aaefa40ec7a89d72b89cefc83eb434415785800b4b05c2b33d59f553d484bc7d70b87f438c0a86a5bff998b8446b428fff04"
        "3a1ff23f6e49eddf2418a975d865");
    a.rsaPublicExponent = Hex("03");
    a.rsaVersion = Hex("00");
    a.rsaPrivateExponent = Hex(
        "71f51809da7068f725bdf53029cd782b8fae555cdcae81ccd3914e37e3032852891a48abbd59931e6eeac06ac593161293f563"
        "48b32228ed6fab07a2112d8833");
    a.rsaPrime1 = Hex("00dd8eb95390dbe1b0f4cc683888e0658966a7dfd39109269d4e2a6ba23d2d4f3b");
    a.rsaPrime2 = Hex("00c58258ee5f28484724cd0fdf932e3beaba6c455f54830a4878342d0352843cdf");
    a.rsaExponent1 = Hex("0093b47b8d0b3d4120a332f025b0959906446fea8d0b5b6f1389719d16d3738a27");
    a.rsaExponent2 = Hex("0083ac3b4994c58584c3335fea621ed29c7c482e3f8dacb185a5781e023702d33f");
    a.rsaCoefficient = Hex("1f5c805ea73340721dd9576deeef4803b118986cc2406ca04bb0ba85cb5d4fa5");
    // Read as a big-endian number this starts with 'R', 0x52, below the modulus's 0xaa. Raw RSA
    // gives back only values less than the modulus, so a replacement text must keep to that.
    a.rsaPlaintext = Text("RSA known-answer plaintext: the sixty-four bytes of this string.");
    a.rsaCiphertext = Hex(
        "447a46371a1f4b222d8c210c710741bc526ca0cd47c3a715341a1dd6837b6a53774da0b26858391f6624be384297d53576b3f2"
        "20929f1db1339506949eada772");
    a.rsaMessage = Text("RSA sign: 16 B!!");
    a.rsaSignature = Hex(
        "75fd1ceca0095f373de3c977c4666dd673b69a17de9272a8554a9cd3aaec617594d84bf9fa3050d03999beca5cbcae849535fa"
        "137db432fef84985d249ff4de3");
    a.dsaP = Hex(
        "8df2a494492276aa3d25759bb06869cbeac0d83afb8d0cf7cbb8324f0d7882e5d0762fc5b7210eafc2e9adac32ab7aac49693d"
        "fbf83724c2ec0736ee31c80291");
    a.dsaQ = Hex("c773218c737ec8ee993b4f2ded30f48edace915f");
    a.dsaG = Hex(
        "626d027839ea0a13413163a55b4cb500299d5522956cefcb3bff10f399ce2c2e71cb9de5fa24babf58e5b79521925c9cc42e9f"
        "6f464b088cc572af53e6d78802");
    // The seed, k and digest are 20 bytes each, the size of the 160-bit q. Seed and k begin with
    // 'D', 0x44, below q's 0xc7, so both are less than q.
    a.dsaSeed = Text("DSA key seed: 20 B!!");
    a.dsaK = Text("DSA per-signature k.");
    a.dsaDigest = Text("DSA digest: 20 bytes");
    a.dsaSignature = Hex(
        "7a290835f237ae9d74f54c788f00151075d5e8b7b111167f0be9d0c9b0468312b2a72b9cdc6d8b2d");
    return a;
  }();
  return answers;
}

}  // namespace ks::crypto::fips

using ks::crypto::fips::Answers;
using Bytes = std::vector<unsigned char>;

namespace {

// The length is compared first, so memcmp reads no more than expected holds, and an answer of the
// wrong length fails even when its leading bytes agree.
bool Same(const unsigned char* got, unsigned int gotLen, const Bytes& expected) {
  return gotLen == expected.size() && std::memcmp(got, expected.data(), gotLen) == 0;
}

// Runs one operation of a symmetric context into an 8-byte block.
template <class Op>
bool Check8(Op op, const Bytes& in, const Bytes& expected) {
  unsigned char out[8];
  // Starts at 0 so that an operation reporting success without setting a length fails against the
  // 8 expected bytes.
  unsigned int len = 0;
  return op(out, &len, in.data()) == SEC_SUCCESS && Same(out, len, expected);
}

// One operation on a fresh DES context; 0, CKR_HOST_MEMORY or CKR_DEVICE_ERROR.
CK_RV DesStep(const Bytes& key, int mode, bool encrypt, const Bytes& in, const Bytes& expected) {
  // The IV matters only to the CBC modes. For a single block, CBC encryption is the block cipher
  // applied to plaintext XOR IV, hence the separate answers for ECB and CBC.
  const Bytes& iv = Answers().iv;
  DESContext* cx = DES_CreateContext(key.data(), iv.data(), mode, encrypt ? PR_TRUE : PR_FALSE);
  if (cx == nullptr) return CKR_HOST_MEMORY;
  bool ok = Check8(
      [&](unsigned char* out, unsigned int* len, const unsigned char* data) {
        return encrypt ? DES_Encrypt(cx, out, len, 8, data, 8) : DES_Decrypt(cx, out, len, 8, data, 8);
      },
      in, expected);
  DES_DestroyContext(cx, PR_TRUE);
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Rc2Step(int mode, bool encrypt, const Bytes& in, const Bytes& expected) {
  const auto& a = Answers();
  // Both 5s are byte counts, the key's length and RC2's effective key length. A new context per
  // step makes CBC start from the IV each time, not from the previous block.
  RC2Context* cx = RC2_CreateContext(a.key5.data(), 5, a.iv.data(), mode, 5);
  if (cx == nullptr) return CKR_HOST_MEMORY;
  bool ok = Check8(
      [&](unsigned char* out, unsigned int* len, const unsigned char* data) {
        return encrypt ? RC2_Encrypt(cx, out, len, 8, data, 8) : RC2_Decrypt(cx, out, len, 8, data, 8);
      },
      in, expected);
  RC2_DestroyContext(cx, PR_TRUE);
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

// RC4 XORs the data with a keystream, so encrypting the ciphertext under the same key gives the
// plaintext, and one operation serves both directions. That holds only from the same keystream
// position, which is why each call makes a new context.
CK_RV Rc4Step(const Bytes& in, const Bytes& expected) {
  const auto& a = Answers();
  RC4Context* cx = RC4_CreateContext(a.key5.data(), 5);
  if (cx == nullptr) return CKR_HOST_MEMORY;
  bool ok = Check8(
      [&](unsigned char* out, unsigned int* len, const unsigned char* data) {
        return RC4_Encrypt(cx, out, len, 8, data, 8);
      },
      in, expected);
  RC4_DestroyContext(cx, PR_TRUE);
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

// Copies a value into a record's pool.
bool Put(PLArenaPool* arena, SECItem* item, const Bytes& value) {
  // The pool owns these bytes, so they are released with the record and not singly. On failure the
  // length is left as it was.
  item->data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, value.size()));
  if (item->data == nullptr) return false;
  std::memcpy(item->data, value.data(), value.size());
  item->len = static_cast<unsigned int>(value.size());
  return true;
}

}  // namespace

// Each decryption starts from the stored ciphertext, not from the output of the step before, so
// the two directions are checked independently. The first code other than CKR_OK skips the
// remaining steps.
CK_RV pk11_fips_RC2_PowerUpSelfTest() {
  const auto& a = Answers();
  CK_RV rv = Rc2Step(RC2_ECB, true, a.plaintext8, a.rc2Ecb);
  if (rv == CKR_OK) rv = Rc2Step(RC2_ECB, false, a.rc2Ecb, a.plaintext8);
  if (rv == CKR_OK) rv = Rc2Step(RC2_CBC, true, a.plaintext8, a.rc2Cbc);
  if (rv == CKR_OK) rv = Rc2Step(RC2_CBC, false, a.rc2Cbc, a.plaintext8);
  return rv;
}

CK_RV pk11_fips_RC4_PowerUpSelfTest() {
  const auto& a = Answers();
  CK_RV rv = Rc4Step(a.plaintext8, a.rc4);
  if (rv == CKR_OK) rv = Rc4Step(a.rc4, a.plaintext8);
  return rv;
}

CK_RV pk11_fips_DES_PowerUpSelfTest() {
  const auto& a = Answers();
  CK_RV rv = DesStep(a.desKey, DES_ECB, true, a.plaintext8, a.desEcb);
  if (rv == CKR_OK) rv = DesStep(a.desKey, DES_ECB, false, a.desEcb, a.plaintext8);
  if (rv == CKR_OK) rv = DesStep(a.desKey, DES_CBC, true, a.plaintext8, a.desCbc);
  if (rv == CKR_OK) rv = DesStep(a.desKey, DES_CBC, false, a.desCbc, a.plaintext8);
  return rv;
}

CK_RV pk11_fips_DES3_PowerUpSelfTest() {
  const auto& a = Answers();
  CK_RV rv = DesStep(a.des3Key, DES_EDE3_ECB, true, a.plaintext8, a.des3Ecb);
  if (rv == CKR_OK) rv = DesStep(a.des3Key, DES_EDE3_ECB, false, a.des3Ecb, a.plaintext8);
  if (rv == CKR_OK) rv = DesStep(a.des3Key, DES_EDE3_CBC, true, a.plaintext8, a.des3Cbc);
  if (rv == CKR_OK) rv = DesStep(a.des3Key, DES_EDE3_CBC, false, a.des3Cbc, a.plaintext8);
  return rv;
}

CK_RV pk11_fips_MD2_PowerUpSelfTest() {
  const auto& a = Answers();
  MD2Context* cx = MD2_NewContext();
  if (cx == nullptr) return CKR_HOST_MEMORY;
  unsigned char out[MD2_LENGTH];
  unsigned int len = 0;
  // Begin, Update and End must run in this order on the one context. End writes to local storage,
  // so the context can go before the comparison.
  MD2_Begin(cx);
  MD2_Update(cx, a.message64.data(), static_cast<unsigned int>(a.message64.size()));
  SECStatus st = MD2_End(cx, out, &len, sizeof out);
  MD2_DestroyContext(cx, PR_TRUE);
  return st == SEC_SUCCESS && Same(out, len, a.md2) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pk11_fips_MD5_PowerUpSelfTest() {
  const auto& a = Answers();
  unsigned char out[MD5_LENGTH];
  if (MD5_HashBuf(out, a.message64.data(), static_cast<unsigned int>(a.message64.size())) != SEC_SUCCESS)
    return CKR_DEVICE_ERROR;
  return Same(out, MD5_LENGTH, a.md5) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pk11_fips_SHA1_PowerUpSelfTest() {
  const auto& a = Answers();
  unsigned char out[SHA1_LENGTH];
  if (SHA1_HashBuf(out, a.message64.data(), static_cast<unsigned int>(a.message64.size())) != SEC_SUCCESS)
    return CKR_DEVICE_ERROR;
  return Same(out, SHA1_LENGTH, a.sha1) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pk11_fips_RSA_PowerUpSelfTest() {
  const auto& a = Answers();
  ks::crypto::LowKeyPair pair;
  if (!ks::crypto::NewLowKeyPair(rsaKey, &pair)) return CKR_HOST_MEMORY;
  // LowKeyPair has no destructor, so each return after this point has to call release.
  auto release = [&] { ks::crypto::FreeLowKeyPair(&pair); };
  SECKEYLowPublicKey* pub = pair.pub;
  SECKEYLowPrivateKey* priv = pair.priv;
  PLArenaPool* pubArena = pub->arena;
  PLArenaPool* privArena = priv->arena;
  SECKEYLowRSAPrivateKey& r = priv->u.rsa;
  // The modulus and public exponent are copied into both pools, as the two records are freed
  // separately. The && chain stops at the first failed allocation, and release then frees whatever
  // was already copied.
  bool built = Put(pubArena, &pub->u.rsa.modulus, a.rsaModulus) &&
               Put(pubArena, &pub->u.rsa.publicExponent, a.rsaPublicExponent) &&
               Put(privArena, &r.modulus, a.rsaModulus) && Put(privArena, &r.version, a.rsaVersion) &&
               Put(privArena, &r.publicExponent, a.rsaPublicExponent) &&
               Put(privArena, &r.privateExponent, a.rsaPrivateExponent) && Put(privArena, &r.prime1, a.rsaPrime1) &&
               Put(privArena, &r.prime2, a.rsaPrime2) && Put(privArena, &r.exponent1, a.rsaExponent1) &&
               Put(privArena, &r.exponent2, a.rsaExponent2) && Put(privArena, &r.coefficient, a.rsaCoefficient);
  if (!built) {
    PORT_SetError(SECERR_NO_MEMORY);
    release();
    return CKR_HOST_MEMORY;
  }
  // The modulus without its leading 00: 65 - 1 = 64 bytes, the size of a raw RSA input and output.
  const unsigned int k = 64;
  unsigned char out[64];
  unsigned int len = 0;
  // The operations run in turn until one fails. Their inputs come from the stored vectors, never
  // from out, so each may overwrite the result before it.
  bool ok = RSA_PublicKeyOp(pub, out, a.rsaPlaintext.data(), k) == SEC_SUCCESS && Same(out, k, a.rsaCiphertext) &&
            RSA_PrivateKeyOp(priv, out, a.rsaCiphertext.data(), k) == SEC_SUCCESS && Same(out, k, a.rsaPlaintext) &&
            RSA_Sign(priv, out, &len, sizeof out, a.rsaMessage.data(),
                     static_cast<unsigned int>(a.rsaMessage.size())) == SEC_SUCCESS &&
            Same(out, len, a.rsaSignature) &&
            RSA_CheckSign(pub, a.rsaSignature.data(), static_cast<unsigned int>(a.rsaSignature.size()),
                          a.rsaMessage.data(), static_cast<unsigned int>(a.rsaMessage.size())) == SEC_SUCCESS;
  ks::crypto::Wipe(out, sizeof out);
  release();
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pk11_fips_DSA_PowerUpSelfTest() {
  const auto& a = Answers();
  auto* params = static_cast<SECKEYPQGParams*>(PORT_ZAlloc(sizeof(SECKEYPQGParams)));
  if (params == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return CKR_HOST_MEMORY;
  }
  // The items point straight into the shared vectors; const_cast is there because SECItem holds a
  // non-const pointer. PORT_ZFree at the end therefore clears only the structure, and the vectors
  // stay whole for later runs.
  params->prime = {0, const_cast<unsigned char*>(a.dsaP.data()), static_cast<unsigned int>(a.dsaP.size())};
  params->subPrime = {0, const_cast<unsigned char*>(a.dsaQ.data()), static_cast<unsigned int>(a.dsaQ.size())};
  params->base = {0, const_cast<unsigned char*>(a.dsaG.data()), static_cast<unsigned int>(a.dsaG.size())};
  CK_RV rv = CKR_OK;
  SECKEYLowPublicKey* pub = nullptr;
  SECKEYLowPrivateKey* priv = nullptr;
  DSASignContext* sign = nullptr;
  DSAVerifyContext* verify = nullptr;
  unsigned char sig[DSA_SIGNATURE_LEN];
  unsigned int len = 0;
  DSAKeyGenContext* gen = DSA_CreateKeyGenContext(params);
  // The fixed seed makes the key pair the same on each run. A failure here counts as
  // CKR_HOST_MEMORY, even when the cause is parameters the generator rejects.
  if (gen == nullptr || DSA_KeyGen(gen, &pub, &priv, a.dsaSeed.data()) != SEC_SUCCESS) {
    rv = CKR_HOST_MEMORY;
  } else if ((sign = DSA_CreateSignContext(priv)) == nullptr) {
    rv = CKR_HOST_MEMORY;
  } else if (DSA_Presign(sign, a.dsaK.data()) != SEC_SUCCESS ||
             DSA_Sign(sign, sig, &len, sizeof sig, a.dsaDigest.data(),
                      static_cast<unsigned int>(a.dsaDigest.size())) != SEC_SUCCESS ||
             !Same(sig, len, a.dsaSignature)) {
    rv = CKR_DEVICE_ERROR;
  } else if ((verify = DSA_CreateVerifyContext(pub)) == nullptr) {
    rv = CKR_DEVICE_ERROR;
  } else if (DSA_Verify(verify, a.dsaSignature.data(), static_cast<unsigned int>(a.dsaSignature.size()),
                        a.dsaDigest.data(), static_cast<unsigned int>(a.dsaDigest.size())) != SEC_SUCCESS) {
    rv = CKR_DEVICE_ERROR;
  }
  // Every path past the allocation of params ends here, with null for a context the chain did not
  // reach. The key records are tested first because their arena is read through the pointer.
  DSA_DestroyVerifyContext(verify, PR_TRUE);
  DSA_DestroySignContext(sign, PR_TRUE);
  DSA_DestroyKeyGenContext(gen);
  if (pub != nullptr) PORT_FreeArena(pub->arena, PR_FALSE);
  if (priv != nullptr) PORT_FreeArena(priv->arena, PR_TRUE);
  PORT_ZFree(params, sizeof *params);
  return rv;
}

CK_RV pk11_fipsPowerUpSelfTest() {
  // With a wrong SHA-1 answer the first six tests pass, the seventh returns CKR_DEVICE_ERROR, and
  // RSA and DSA are not run. A new algorithm's test takes part at power-up only once it is in this
  // table.
  CK_RV (*const tests[])() = {
      pk11_fips_RC2_PowerUpSelfTest, pk11_fips_RC4_PowerUpSelfTest,  pk11_fips_DES_PowerUpSelfTest,
      pk11_fips_DES3_PowerUpSelfTest, pk11_fips_MD2_PowerUpSelfTest, pk11_fips_MD5_PowerUpSelfTest,
      pk11_fips_SHA1_PowerUpSelfTest, pk11_fips_RSA_PowerUpSelfTest, pk11_fips_DSA_PowerUpSelfTest,
  };
  for (auto* test : tests) {
    CK_RV rv = test();
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}
