// Signing the handshake hashes with an RSA key on the token, checked by
// libcrypto's RSA public operation, and the check of a signature.
#include <gtest/gtest.h>

#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_handshake_test_setup.h"

namespace ks::ssl3test {
namespace {

// What libcrypto recovers from an RSA PKCS #1 v1.5 signature.
Bytes Recover(const SECKEYPublicKey* pub, const SECItem& sig) {
  EVP_PKEY* pkey = ks::ssltest::EvpFromTokenKey(pub);
  Bytes out = ks::ssltest::RsaRecover(pkey, Bytes(sig.data, sig.data + sig.len));
  EVP_PKEY_free(pkey);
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
