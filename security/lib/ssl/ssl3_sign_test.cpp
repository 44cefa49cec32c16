// Signing the handshake hashes with an RSA key on the token, checked by
// libcrypto's RSA public operation, and the check of a signature.
#include <openssl/bn.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/ssl/ssl3_test_util.h"

namespace ks::ssl3test {
namespace {

// What libcrypto recovers from an RSA PKCS #1 v1.5 signature.
Bytes Recover(const SECKEYPublicKey* pub, const SECItem& sig) {
  const SECItem& n = pub->u.rsa.modulus;
  const SECItem& e = pub->u.rsa.publicExponent;
  BIGNUM* bn = BN_bin2bn(n.data, static_cast<int>(n.len), nullptr);
  BIGNUM* be = BN_bin2bn(e.data, static_cast<int>(e.len), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, "n", bn);
  OSSL_PARAM_BLD_push_BN(bld, "e", be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromCx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(fromCx);
  EVP_PKEY_fromdata(fromCx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  Bytes out(512);
  size_t outLen = out.size();
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(pkey, nullptr);
  const bool ok = cx != nullptr && EVP_PKEY_verify_recover_init(cx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(cx, out.data(), &outLen, sig.data, sig.len) == 1;
  out.resize(ok ? outLen : 0);
  EVP_PKEY_CTX_free(cx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fromCx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return out;
}

class SignTest : public TokenTest {};

TEST_F(SignTest, RsaSignsAllThirtySixBytes) {
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv = SECKEY_CreateRSAPrivateKey(512, &pub, nullptr);
  ASSERT_NE(priv, nullptr);
  const Bytes hashes = Seq(36, 0x21);
  SECItem sig{0, nullptr, 0};
  ASSERT_EQ(ssl3_SignHashes(hashes.data(), priv, &sig), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(sig.len, 64u);
  EXPECT_EQ(Recover(pub, sig), hashes);
  EXPECT_EQ(ssl3_CheckSignedHashesWithKey(hashes.data(), pub, &sig, nullptr), SEC_SUCCESS);
  sig.data[5] ^= 1;
  EXPECT_EQ(ssl3_CheckSignedHashesWithKey(hashes.data(), pub, &sig, nullptr), SEC_FAILURE);
  // The token's own error is specific, so the mapping keeps it.
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
  SECITEM_FreeItem(&sig, PR_FALSE);
  // No certificate: no public key.
  EXPECT_EQ(ssl3_CheckSignedHashes(hashes.data(), nullptr, &sig, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_EXTRACT_PUBLIC_KEY_FAILURE);
  // A key type that signs nothing.
  const KeyType type = priv->keyType;
  priv->keyType = dhKey;
  EXPECT_EQ(ssl3_SignHashes(hashes.data(), priv, &sig), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_KEY);
  priv->keyType = type;
  SECKEY_DestroyPrivateKey(priv);
  SECKEY_DestroyPublicKey(pub);
}

}  // namespace
}  // namespace ks::ssl3test
