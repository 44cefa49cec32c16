// Key records of the tests of this directory, built from big-endian
// numbers, and items, big numbers and random bytes as byte vectors.
#ifndef SECURITY_LIB_CRYPTO_TEST_KEYS_H
#define SECURITY_LIB_CRYPTO_TEST_KEYS_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/util/memory.h"
#include "tests/support/vectors.h"

namespace crypto_test {

using Bytes = ks::testing::Bytes;

// An item that views b's bytes (b must outlive it).
inline SECItem Item(const Bytes& b) { return {0, const_cast<uint8_t*>(b.data()), static_cast<unsigned>(b.size())}; }

// n pseudo-random bytes, the same for the same seed.
inline Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// The two records a key-pair generator hands out; released with the pair.
struct Pair {
  SECKEYLowPublicKey* pub = nullptr;
  SECKEYLowPrivateKey* priv = nullptr;
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (pub) PORT_FreeArena(pub->arena, PR_FALSE);
    if (priv) PORT_FreeArena(priv->arena, PR_TRUE);
  }
};

inline Bytes ItemBytes(const SECItem& item) {
  return item.len ? Bytes(item.data, item.data + item.len) : Bytes{};
}

inline Bytes StripZeros(Bytes b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// a = the big-endian number b (a test failure when it does not convert).
inline void Set(CMPInt* a, const Bytes& b) {
  ASSERT_EQ(CMP_OctetStringToCMPInt(b.data(), static_cast<unsigned>(b.size()), a), 0);
}

// The value as the oracle writes it: minimal big-endian, empty for 0.
inline Bytes Get(const CMPInt* a) {
  Bytes out(static_cast<size_t>(a->length) * 4 + 1);
  unsigned len = 0;
  EXPECT_EQ(CMP_CMPIntToOctetString(a, static_cast<unsigned>(out.size()), &len, out.data()), 0);
  out.resize(len);
  return StripZeros(out);
}

inline void SetItem(PLArenaPool* arena, SECItem* item, const Bytes& value) {
  item->type = 0;
  item->len = static_cast<unsigned>(value.size());
  item->data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, value.size() + 1));
  if (!value.empty()) std::memcpy(item->data, value.data(), value.size());
}

// An RSA private record from its eight numbers (modulus first, PKCS #1
// order after it), in a pool of its own.
inline SECKEYLowPrivateKey* RsaPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                                       const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* key = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPrivateKey)));
  key->arena = arena;
  key->keyType = rsaKey;
  SECKEYLowRSAPrivateKey& r = key->u.rsa;
  SetItem(arena, &r.modulus, n);
  SetItem(arena, &r.version, Bytes{0});
  SetItem(arena, &r.publicExponent, e);
  SetItem(arena, &r.privateExponent, d);
  SetItem(arena, &r.prime1, p);
  SetItem(arena, &r.prime2, q);
  SetItem(arena, &r.exponent1, dp);
  SetItem(arena, &r.exponent2, dq);
  SetItem(arena, &r.coefficient, qinv);
  return key;
}

inline SECKEYLowPublicKey* RsaPublic(const Bytes& n, const Bytes& e) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* key = static_cast<SECKEYLowPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPublicKey)));
  key->arena = arena;
  key->keyType = rsaKey;
  SetItem(arena, &key->u.rsa.modulus, n);
  SetItem(arena, &key->u.rsa.publicExponent, e);
  return key;
}

inline void FreeKey(SECKEYLowPrivateKey* key) {
  if (key) PORT_FreeArena(key->arena, PR_TRUE);
}
inline void FreeKey(SECKEYLowPublicKey* key) {
  if (key) PORT_FreeArena(key->arena, PR_FALSE);
}

}  // namespace crypto_test

#endif  // SECURITY_LIB_CRYPTO_TEST_KEYS_H
