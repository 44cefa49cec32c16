// The algorithms share only the global random generator and the sieve's
// table of small primes, made on first use; several threads generating
// primes and using one key at once must not race.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/prime.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/util/errors.h"

namespace {

TEST(CryptoThreadsTest, ConcurrentPrimesAndPrivateOperations) {
  // A fixed 512-bit key (the self-test key of the library).
  const auto& a = ks::crypto::fips::Answers();
  SECKEYLowPrivateKey* key = crypto_test::RsaPrivate(a.rsaModulus, a.rsaPublicExponent, a.rsaPrivateExponent,
                                                     a.rsaPrime1, a.rsaPrime2, a.rsaExponent1, a.rsaExponent2,
                                                     a.rsaCoefficient);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 gen(static_cast<uint32_t>(t));
      std::vector<unsigned char> bytes(32);
      for (auto& b : bytes) b = static_cast<unsigned char>(gen());
      ks::crypto::ScopedCMPInt p;
      SECStatus rv = prm_PrimeFind(bytes.data(), 256, nullptr, p);
      if (rv != SEC_SUCCESS && PORT_GetError() != SECERR_NEED_RANDOM) ++failures[static_cast<size_t>(t)];
      for (int i = 0; i < 3; ++i) {
        unsigned char out[64];
        if (RSA_PrivateKeyOp(key, out, a.rsaCiphertext.data(), 64) != SEC_SUCCESS ||
            std::vector<unsigned char>(out, out + 64) != a.rsaPlaintext)
          ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  crypto_test::FreeKey(key);
}

}  // namespace
