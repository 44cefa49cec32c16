// What the SSL 3.0 tests share: the token set-up, the independent
// computations of the SSL 3.0 and TLS-style derivations with libcrypto,
// and connection records with an SSL 3.0 state on both ends of a local
// socket pair.
#ifndef SECURITY_LIB_SSL_SSL3_TEST_UTIL_H
#define SECURITY_LIB_SSL_SSL3_TEST_UTIL_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/interval.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/util/item.h"
#include "tests/support/temp_dir.h"

namespace ks::ssl3test {

using Bytes = std::vector<unsigned char>;

inline Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}
inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
inline Bytes Seq(size_t n, unsigned char start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + i * 7);
  return b;
}
inline Bytes Md5(const Bytes& in) {
  Bytes out(16);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_md5(), nullptr);
  return out;
}
inline Bytes Sha1(const Bytes& in) {
  Bytes out(20);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

// The SSL 3.0 expansion: MD5(secret + SHA1("A" + secret + a + b)),
// MD5(secret + SHA1("BB" + ...)), ... cut to n bytes.
inline Bytes Ssl3Expand(const Bytes& secret, const Bytes& a, const Bytes& b, size_t n) {
  Bytes out;
  for (int i = 0; out.size() < n; ++i) {
    Bytes label(static_cast<size_t>(i + 1), static_cast<unsigned char>('A' + i));
    out = Cat(out, Md5(Cat(secret, Sha1(Cat(Cat(Cat(label, secret), a), b)))));
  }
  out.resize(n);
  return out;
}

// The TLS 1.0 pseudo-random function (MD5 and SHA-1 halves) from libcrypto.
inline Bytes TlsPrf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  Bytes out(n);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* cx = EVP_KDF_CTX_new(kdf);
  Bytes fullSeed = Cat(Bytes(label.begin(), label.end()), seed);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<unsigned char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(cx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(cx);
  EVP_KDF_free(kdf);
  return out;
}

// The SSL 3.0 record MAC with the given digest (MD5: pad 48, SHA-1: 40).
inline Bytes RecordMac(bool md5, const Bytes& secret, uint64_t seq, int type, const Bytes& data) {
  const size_t pad = md5 ? 48 : 40;
  Bytes hdr(11);
  for (int i = 0; i < 8; ++i) hdr[static_cast<size_t>(i)] = static_cast<unsigned char>(seq >> (56 - 8 * i));
  hdr[8] = static_cast<unsigned char>(type);
  hdr[9] = static_cast<unsigned char>(data.size() >> 8);
  hdr[10] = static_cast<unsigned char>(data.size());
  auto h = [&](const Bytes& in) { return md5 ? Md5(in) : Sha1(in); };
  Bytes inner = h(Cat(Cat(Cat(secret, Bytes(pad, 0x36)), hdr), data));
  return h(Cat(Cat(secret, Bytes(pad, 0x5c)), inner));
}

// The SSL 3.0 Finished (sender non-empty) or CertificateVerify hashes over
// the handshake messages.
inline Bytes HandshakeHashes(const Bytes& messages, const Bytes& sender, const Bytes& master) {
  Bytes md5In = Cat(Cat(Cat(messages, sender), master), Bytes(48, 0x36));
  Bytes shaIn = Cat(Cat(Cat(messages, sender), master), Bytes(40, 0x36));
  Bytes m = Md5(Cat(Cat(master, Bytes(48, 0x5c)), Md5(md5In)));
  Bytes s = Sha1(Cat(Cat(master, Bytes(40, 0x5c)), Sha1(shaIn)));
  return Cat(m, s);
}

// The raw value of a token key.
inline Bytes KeyValue(PK11SymKey* key) {
  if (key == nullptr || PK11_ExtractKeyValue(key) != SEC_SUCCESS) return {};
  SECItem* v = PK11_GetKeyData(key);
  return Bytes(v->data, v->data + v->len);
}

// A session key on the internal token for derivation.
inline PK11SymKey* ImportDeriveKey(const Bytes& value) {
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  SECItem item{0, const_cast<unsigned char*>(value.data()), static_cast<unsigned int>(value.size())};
  PK11SymKey* key = PK11_ImportSymKey(slot, CKM_SSL3_MASTER_KEY_DERIVE, 0, CKA_DERIVE, &item, nullptr);
  PK11_FreeSlot(slot);
  return key;
}

// Loads the token modules once for the test binary.
class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ks::testing::TempDir* dir = new ks::testing::TempDir;
    static bool loaded = SECMOD_init(dir->File("secmod.db").c_str()) == SEC_SUCCESS;
    ASSERT_TRUE(loaded);
  }
};

}  // namespace ks::ssl3test

#endif  // SECURITY_LIB_SSL_SSL3_TEST_UTIL_H
