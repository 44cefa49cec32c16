/*
 * Turns byte strings into libcrypto objects, runs one operation on them and hands the result back
 * as byte strings. The arithmetic functions go in through From and out through To; the RSA, DSA
 * and DH functions first rebuild an EVP_PKEY from its numbers with MakeRsa or MakeFfc. Keys and
 * contexts are made afresh for a call and released with it, so the calls need no order among
 * themselves. The providers are the exception: LoadLegacyProvider keeps them for the life of the
 * process, and Cipher calls it before fetching an algorithm. Failure shows as an exception, a null
 * optional, false or an empty string, depending on the function.
 */
#include "security/lib/crypto/openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <memory>
#include <stdexcept>

namespace oracle {
namespace {

// Wipes the number before freeing it, because primes and private exponents pass through this type
// as well as public values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads an unsigned big-endian number. An empty string gives 0, and leading zero bytes make no
// difference.
Bn From(const Bytes& b) {
  Bn r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!r) throw std::runtime_error("BN_bin2bn");
  return r;
}

Bn New() { return Bn(BN_new()); }

// Writes the shortest form: 0 becomes an empty string and 00 05 read by From comes back as 05. The
// sign is not written, so Sub(3, 5) would come back as 2; hence the rule that a >= b there.
Bytes To(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Used as a temporary inside a call, the context lives until the end of that full expression and
// so outlasts the BN function using it. The same holds for the temporaries of From.
std::unique_ptr<BN_CTX, CtxFree> Ctx() { return std::unique_ptr<BN_CTX, CtxFree>(BN_CTX_new()); }

}  // namespace

Bytes Add(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_add(r.get(), From(a).get(), From(b).get());
  return To(r.get());
}

Bytes Sub(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_sub(r.get(), From(a).get(), From(b).get());
  return To(r.get());
}

Bytes Mul(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_mul(r.get(), From(a).get(), From(b).get(), Ctx().get());
  return To(r.get());
}

// Both results are complete before *q and *r are written, so an output may be the same object as
// an input. 17 by 5 gives 03 and 02; an exact division leaves r empty.
void DivMod(const Bytes& a, const Bytes& b, Bytes* q, Bytes* r) {
  auto bq = New(), br = New();
  BN_div(bq.get(), br.get(), From(a).get(), From(b).get(), Ctx().get());
  *q = To(bq.get());
  *r = To(br.get());
}

Bytes Gcd(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_gcd(r.get(), From(a).get(), From(b).get(), Ctx().get());
  return To(r.get());
}

// A null result means that a and n share a factor: 3 modulo 11 gives 4, as 3 * 4 = 12, while 2
// modulo 4 has no inverse.
std::optional<Bytes> ModInverse(const Bytes& a, const Bytes& n) {
  auto r = New();
  if (BN_mod_inverse(r.get(), From(a).get(), From(n).get(), Ctx().get()) == nullptr) {
    return std::nullopt;
  }
  return To(r.get());
}

Bytes ModExp(const Bytes& base, const Bytes& e, const Bytes& n) {
  auto r = New();
  BN_mod_exp(r.get(), From(base).get(), From(e).get(), From(n).get(), Ctx().get());
  return To(r.get());
}

Bytes ModMul(const Bytes& a, const Bytes& b, const Bytes& n) {
  auto r = New();
  BN_mod_mul(r.get(), From(a).get(), From(b).get(), From(n).get(), Ctx().get());
  return To(r.get());
}

// BN_check_prime answers 1, 0 or a negative error, so an error counts as "not prime" here.
bool IsPrime(const Bytes& n) {
  return BN_check_prime(From(n).get(), Ctx().get(), nullptr) == 1;
}

namespace {

// With bn null on entry the getter allocates the number, and this function has to free it. A key
// without the parameter throws, with the parameter's name as the message.
Bytes Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(name);
  Bytes out = To(bn);
  BN_clear_free(bn);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey MakeRsa(const RsaParts& k) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to the pushed numbers and reads them only in
  // OSSL_PARAM_BLD_to_param, so they must live until then. Growth of the vector moves the owning
  // pointers, not the BIGNUMs.
  std::vector<Bn> keep;
  auto push = [&](const char* name, const Bytes& v) {
    keep.push_back(From(v));
    OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
  };
  push(OSSL_PKEY_PARAM_RSA_N, k.n);
  push(OSSL_PKEY_PARAM_RSA_E, k.e);
  push(OSSL_PKEY_PARAM_RSA_D, k.d);
  push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
  push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
  push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  int ok = EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
  // Both are released before the result is tested, so that the throw below does not leak them.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (ok != 1) throw std::runtime_error("EVP_PKEY_fromdata");
  return Pkey(key);
}

// Every name other than "none" selects PKCS #1 v1.5 padding.
int Padding(const std::string& name) { return name == "none" ? RSA_NO_PADDING : RSA_PKCS1_PADDING; }

}  // namespace

RsaParts GenerateRsa(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw std::runtime_error("EVP_RSA_gen");
  // The values follow the declaration order of RsaParts; reordering its members would silently mix
  // up the key.
  return {Param(key.get(), OSSL_PKEY_PARAM_RSA_N),         Param(key.get(), OSSL_PKEY_PARAM_RSA_E),
          Param(key.get(), OSSL_PKEY_PARAM_RSA_D),         Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
          Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),   Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
          Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2), Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// With the small primes p = 11 and q = 7, n is 77 and the modulus for d is 10 * 6 = 60. 65537
// leaves 17 modulo 60, whose inverse is d = 53 (17 * 53 = 901 = 15 * 60 + 1). Then dp = 53 mod 10
// = 3, dq = 53 mod 6 = 5 and qinv = 8, since 7 * 8 = 56 = 5 * 11 + 1.
std::optional<RsaParts> RsaFromPrimes(const Bytes& p, const Bytes& q) {
  RsaParts k;
  k.p = p;
  k.q = q;
  k.n = Mul(p, q);
  k.e = {1, 0, 1};
  const Bytes p1 = Sub(p, {1}), q1 = Sub(q, {1});
  std::optional<Bytes> d = ModInverse(k.e, Mul(p1, q1));
  std::optional<Bytes> qinv = ModInverse(q, p);
  // Equal primes end here too, because q then has no inverse modulo p.
  if (!d || !qinv) return std::nullopt;
  k.d = *d;
  k.qinv = *qinv;
  Bytes quotient;
  DivMod(k.d, p1, &quotient, &k.dp);
  DivMod(k.d, q1, &quotient, &k.dq);
  return k;
}

void WriteRsaPem(const RsaParts& k, const std::string& path) {
  // The key is built before the file is opened, so numbers that libcrypto refuses throw without
  // truncating an existing file.
  Pkey key = MakeRsa(k);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error(path);
  // The mode is narrowed while the file is still empty, before the key is written; the PEM itself
  // is not encrypted (null cipher).
  chmod(path.c_str(), 0600);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

namespace {

// One RSA operation of the peer's with the given padding; init and run are
// the operation's pair of EVP calls. Null when it fails.
std::optional<Bytes> RsaOperation(const RsaParts& k, const Bytes& data, const std::string& padding,
                                  int (*init)(EVP_PKEY_CTX*),
                                  int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t)) {
  Pkey key = MakeRsa(k);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  init(ctx.get());
  // The padding belongs to an operation, so it can be set only after init has chosen one.
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), Padding(padding));
  Bytes out(k.n.size());
  // On entry len is the room in out, on return the bytes written. No RSA result is longer than the
  // modulus, but a decryption that strips padding is shorter, hence the resize.
  size_t len = out.size();
  if (run(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// No digest is named to libcrypto, so the data are padded as they stand, without hashing and
// without a DigestInfo prefix. A failure comes back as an empty string.
Bytes RsaSign(const RsaParts& k, const Bytes& data, const std::string& padding) {
  return RsaOperation(k, data, padding, EVP_PKEY_sign_init, EVP_PKEY_sign).value_or(Bytes{});
}

Bytes RsaEncrypt(const RsaParts& k, const Bytes& data, const std::string& padding) {
  return RsaOperation(k, data, padding, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt).value_or(Bytes{});
}

// Keeps the null on failure, since an empty plaintext is a valid result under PKCS #1 padding.
std::optional<Bytes> RsaDecrypt(const RsaParts& k, const Bytes& data, const std::string& padding) {
  return RsaOperation(k, data, padding, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

void LoadLegacyProvider() {
  // Loaded once and unloaded at exit, so that the leak checker sees nothing.
  // Loading one provider by name ends the default one's implicit loading:
  // both are loaded.
  static struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      OSSL_PROVIDER_unload(legacy);
      OSSL_PROVIDER_unload(standard);
    }
  } providers;
  // Runs on every call, so a failed load is reported to later callers too, although the load
  // itself is not repeated.
  if (providers.legacy == nullptr || providers.standard == nullptr) throw std::runtime_error("OpenSSL providers");
}

Bytes Cipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
             int rc2Bits) {
  LoadLegacyProvider();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (cipher == nullptr) throw std::runtime_error(name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The first init sets the cipher alone. Key length and RC2 effective bits must be in place
  // before the second init supplies the key, because the key schedule is computed from them.
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  if (rc2Bits != 0) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
  // Without padding the output is as long as the input, which has to be whole blocks for a block
  // cipher.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 16);
  int len = 0, fin = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
  out.resize(static_cast<size_t>(len + fin));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

namespace {

// Builds a DSA or DH key from its numbers, type being libcrypto's name for the algorithm. Without
// withPrivate the private value is left out even when k holds one, and the selection passed to
// fromdata changes to match.
Pkey MakeFfc(const char* type, const FfcKey& k, bool withPrivate) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<Bn> keep;
  auto push = [&](const char* name, const Bytes& v) {
    // An absent q must be left out; pushed as an empty string it would declare a subgroup order of
    // 0.
    if (v.empty()) return;
    keep.push_back(From(v));
    OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
  };
  push(OSSL_PKEY_PARAM_FFC_P, k.p);
  push(OSSL_PKEY_PARAM_FFC_Q, k.q);
  push(OSSL_PKEY_PARAM_FFC_G, k.g);
  push(OSSL_PKEY_PARAM_PUB_KEY, k.pub);
  if (withPrivate) push(OSSL_PKEY_PARAM_PRIV_KEY, k.priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  int ok = EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (ok != 1) throw std::runtime_error("EVP_PKEY_fromdata");
  return Pkey(key);
}

}  // namespace

void WriteFfcPem(const char* type, const FfcKey& k, const std::string& privPath, const std::string& pubPath) {
  Pkey key = MakeFfc(type, k, true);
  FILE* f = std::fopen(privPath.c_str(), "w");
  if (f == nullptr) throw std::runtime_error(privPath);
  chmod(privPath.c_str(), 0600);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(pubPath.c_str(), "w");
  if (f == nullptr) throw std::runtime_error(pubPath);
  PEM_write_PUBKEY(f, key.get());
  std::fclose(f);
}

Bytes DhDerive(const FfcKey& mine, const Bytes& peerPublic) {
  Pkey key = MakeFfc("DH", mine, true);
  // The peer shares our domain, so its key is our record with the public value exchanged. Our
  // private value is still in the copy, but MakeFfc drops it for a public key.
  FfcKey peer = mine;
  peer.pub = peerPublic;
  Pkey other = MakeFfc("DH", peer, false);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_derive_init(ctx.get());
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1) throw std::runtime_error("set_peer");
  size_t len = 0;
  // The call with a null buffer only asks for the size needed; the second one writes the secret.
  EVP_PKEY_derive(ctx.get(), nullptr, &len);
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) throw std::runtime_error("derive");
  // DH derivation drops leading zero bytes unless told to pad, so the secret can be shorter than
  // the size first reported.
  out.resize(len);
  return out;
}

FfcKey GenerateDsa(int bits) {
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* params = nullptr;
  if (EVP_PKEY_paramgen_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) != 1 || EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
    throw std::runtime_error("DSA paramgen");
  }
  // A key is generated in two steps: the domain comes first, and the context made from it then
  // generates the pair inside that domain.
  Pkey domain(params);
  PkeyCtx kctx(EVP_PKEY_CTX_new(domain.get(), nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1) {
    throw std::runtime_error("DSA keygen");
  }
  Pkey pair(key);
  return {Param(key, OSSL_PKEY_PARAM_FFC_P), Param(key, OSSL_PKEY_PARAM_FFC_Q), Param(key, OSSL_PKEY_PARAM_FFC_G),
          Param(key, OSSL_PKEY_PARAM_PUB_KEY), Param(key, OSSL_PKEY_PARAM_PRIV_KEY)};
}

// EVP takes a DSA signature as the DER form of (r, s), so the two 20-byte halves are re-encoded
// before the check.
bool DsaVerifyDigest(const FfcKey& k, const Bytes& digest, const Bytes& rs) {
  if (rs.size() != 40) return false;
  DSA_SIG* sig = DSA_SIG_new();
  // The signature object takes over both numbers, and DSA_SIG_free below releases them with it.
  DSA_SIG_set0(sig, BN_bin2bn(rs.data(), 20, nullptr), BN_bin2bn(rs.data() + 20, 20, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_DSA_SIG(sig, &der);
  DSA_SIG_free(sig);
  if (derLen <= 0) return false;
  FfcKey pub = k;
  pub.priv.clear();
  Pkey key = MakeFfc("DSA", pub, false);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Only 1 means a valid signature; 0 for a mismatch and negative values for errors both become
  // false.
  const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

Bytes HmacSha1(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the command cannot be blocked on a full pipe
  // while pclose waits for it. A command ended by a signal has no exit status and gives -1.
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace oracle
