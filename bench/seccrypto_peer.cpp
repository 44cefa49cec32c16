/*
 * Wraps OpenSSL's RSA, modular exponentiation, symmetric ciphers and DSA as small objects for
 * timing. Constructors do the costly work of making or importing keys, fetching algorithms and
 * preparing contexts, so that the operations called in a loop reuse them. Byte vectors holding
 * big-endian numbers are the only form in which key material crosses the interface. Setup failures
 * that are checked throw, and the Impl destructors then release what had already been stored.
 */
#include "bench/seccrypto_peer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace peer {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Exports one number of a key as big-endian bytes of minimal length. Leading zeros are not kept,
// so 65537 gives the three bytes 01 00 01 and a component may come out shorter than its nominal
// size.
Bytes Param(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free; it is
  // cleared because it may be a private component.
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// The caller owns the returned number and must free it.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// The legacy ciphers (RC2, RC4, DES) live in the legacy provider.
void LoadProviders() {
  // The static initialiser makes this run once per process. Loading a provider explicitly turns
  // off the automatic loading of the default one, so that one is loaded by name as well.
  static bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return true;
  }();
  (void)loaded;
}

}  // namespace

struct Rsa::Impl {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* priv = nullptr;
  EVP_PKEY_CTX* pub = nullptr;
  ~Impl() {
    EVP_PKEY_CTX_free(priv);
    EVP_PKEY_CTX_free(pub);
    EVP_PKEY_free(key);
  }
};

// Generates a new key, exports its components for our library, then prepares one context for each
// direction. Without padding, decrypt is the bare private operation and encrypt the bare public
// one.
Rsa::Rsa(int bits) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(impl_->key != nullptr, "EVP_RSA_gen");
  parts_.n = Param(impl_->key, OSSL_PKEY_PARAM_RSA_N);
  parts_.e = Param(impl_->key, OSSL_PKEY_PARAM_RSA_E);
  parts_.d = Param(impl_->key, OSSL_PKEY_PARAM_RSA_D);
  parts_.p = Param(impl_->key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  parts_.q = Param(impl_->key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  parts_.dp = Param(impl_->key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  parts_.dq = Param(impl_->key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  parts_.qinv = Param(impl_->key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  impl_->priv = EVP_PKEY_CTX_new(impl_->key, nullptr);
  Check(EVP_PKEY_decrypt_init(impl_->priv) == 1, "decrypt_init");
  // Padding can be set only after the init call has chosen the operation.
  Check(EVP_PKEY_CTX_set_rsa_padding(impl_->priv, RSA_NO_PADDING) == 1, "padding");
  impl_->pub = EVP_PKEY_CTX_new(impl_->key, nullptr);
  Check(EVP_PKEY_encrypt_init(impl_->pub) == 1, "encrypt_init");
  Check(EVP_PKEY_CTX_set_rsa_padding(impl_->pub, RSA_NO_PADDING) == 1, "padding");
}

Rsa::~Rsa() = default;

// Without padding the input must be exactly as long as the modulus, 128 bytes for 1024 bits, and
// its value must be below it; otherwise the call fails and returns false. The output needs the
// same room.
bool Rsa::Private(const uint8_t* in, uint8_t* out, size_t len) {
  size_t outLen = len;
  return EVP_PKEY_decrypt(impl_->priv, out, &outLen, in, len) == 1;
}

bool Rsa::Public(const uint8_t* in, uint8_t* out, size_t len) {
  size_t outLen = len;
  return EVP_PKEY_encrypt(impl_->pub, out, &outLen, in, len) == 1;
}

struct ModExp::Impl {
  BIGNUM *base = nullptr, *e = nullptr, *n = nullptr, *r = nullptr;
  BN_CTX* ctx = nullptr;
  ~Impl() {
    BN_free(base);
    BN_free(e);
    BN_free(n);
    BN_free(r);
    BN_CTX_free(ctx);
  }
};

ModExp::ModExp(const Bytes& base, const Bytes& e, const Bytes& n) : impl_(std::make_unique<Impl>()) {
  impl_->base = Bn(base);
  impl_->e = Bn(e);
  impl_->n = Bn(n);
  impl_->r = BN_new();
  impl_->ctx = BN_CTX_new();
}

ModExp::~ModExp() = default;

// Overwrites the same result number on each call; the BN_CTX supplies temporaries, so they are not
// allocated afresh each time.
void ModExp::Run() { BN_mod_exp(impl_->r, impl_->base, impl_->e, impl_->n, impl_->ctx); }

struct Cipher::Impl {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

// Initialises in two steps, because the key length must be set after the cipher is chosen and
// before the key is read. RC2 and RC4 accept varying lengths, while DES takes only its own.
Cipher::Cipher(const char* name, const Bytes& key, const Bytes& iv) : impl_(std::make_unique<Impl>()) {
  LoadProviders();
  impl_->cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  Check(impl_->cipher != nullptr, name);
  impl_->ctx = EVP_CIPHER_CTX_new();
  Check(EVP_EncryptInit_ex2(impl_->ctx, impl_->cipher, nullptr, nullptr, nullptr) == 1, "init");
  Check(EVP_CIPHER_CTX_set_key_length(impl_->ctx, static_cast<int>(key.size())) == 1, "key length");
  Check(EVP_EncryptInit_ex2(impl_->ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) == 1,
        "key");
  // With padding off, whole blocks go in and come out and no final call is needed.
  EVP_CIPHER_CTX_set_padding(impl_->ctx, 0);
}

Cipher::~Cipher() = default;

// The context is not reset between calls, so a CBC record is chained to the last block of the one
// before. For block ciphers len must be a multiple of the block size.
void Cipher::Encrypt(const uint8_t* in, uint8_t* out, size_t len) {
  int outLen = 0;
  EVP_EncryptUpdate(impl_->ctx, out, &outLen, in, static_cast<int>(len));
}

struct Dsa::Impl {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* sign = nullptr;
  EVP_PKEY_CTX* verify = nullptr;
  ~Impl() {
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(key);
  }
};

Dsa::Dsa(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y, const Bytes& x)
    : impl_(std::make_unique<Impl>()) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM *bp = Bn(p), *bq = Bn(q), *bg = Bn(g), *by = Bn(y), *bx = Bn(x);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bq);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, by);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bx);
  // The builder only refers to the numbers until this call copies them, so they may be freed only
  // afterwards.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  Check(EVP_PKEY_fromdata_init(ctx) == 1, "fromdata_init");
  Check(EVP_PKEY_fromdata(ctx, &impl_->key, EVP_PKEY_KEYPAIR, params) == 1, "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bp);
  BN_free(bq);
  BN_free(bg);
  BN_free(by);
  BN_clear_free(bx);
  impl_->sign = EVP_PKEY_CTX_new(impl_->key, nullptr);
  Check(EVP_PKEY_sign_init(impl_->sign) == 1, "sign_init");
  impl_->verify = EVP_PKEY_CTX_new(impl_->key, nullptr);
  Check(EVP_PKEY_verify_init(impl_->verify) == 1, "verify_init");
}

Dsa::~Dsa() = default;

Bytes Dsa::Sign(const Bytes& digest) {
  // Ample for a 160-bit subprime: two DER integers of at most 23 bytes plus a 2-byte header make
  // 48. The call replaces len, the capacity, with the real length, and the vector is cut to it.
  Bytes sig(128);
  size_t len = sig.size();
  Check(EVP_PKEY_sign(impl_->sign, sig.data(), &len, digest.data(), digest.size()) == 1, "sign");
  sig.resize(len);
  return sig;
}

bool Dsa::Verify(const Bytes& digest, const Bytes& der) {
  // A wrong signature gives 0 and an error may give a negative value; both come back as false.
  return EVP_PKEY_verify(impl_->verify, der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace peer
