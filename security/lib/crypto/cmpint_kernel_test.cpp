// The Montgomery kernels and the exponentiation on them, with each kernel
// set: the portable one forced, and the one the processor selects (the
// x86-64 mulx/adcx/adox set where it has BMI2 and ADX). Results are checked
// against OpenSSL's BN on random and extreme operands.
#include "security/lib/crypto/cmpint_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"

namespace {

using Bytes = oracle::Bytes;
using crypto_test::Get;
using crypto_test::Set;
using crypto_test::StripZeros;
using ks::crypto::ScopedCMPInt;
using ks::crypto::detail::Limb;
using ks::crypto::detail::LimbVec;
using ks::crypto::detail::Montgomery;
namespace detail = ks::crypto::detail;


Bytes ToBytes(const Limb* v, size_t m) {
  Bytes b;
  for (size_t i = m; i-- > 0;) {
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<uint8_t>(v[i] >> (8 * k)));
  }
  return StripZeros(b);
}


// Operands of m limbs: random, all ones, a lone top bit, and values just
// below a modulus, where the final subtraction and the top carry decide.
class Operands {
 public:
  explicit Operands(uint64_t seed) : gen_(seed) {}
  LimbVec Modulus(size_t m) {
    LimbVec n(m);
    for (auto& x : n) x = gen_();
    switch (gen_() % 5) {
      case 0:
        std::fill(n.begin(), n.end(), ~Limb{0});  // 2^(64m) - 1
        break;
      case 1:
        std::fill(n.begin(), n.end(), 0);
        n[m - 1] = 1;  // a short top limb
        break;
      case 2:
        n[m - 1] |= Limb{1} << 63;
        break;
      default:
        break;
    }
    n[0] |= 1;
    if (n[m - 1] == 0) n[m - 1] = 1;
    return n;
  }
  // A value below n.
  LimbVec Below(const LimbVec& n) {
    const size_t m = n.size();
    LimbVec a(m);
    switch (gen_() % 4) {
      case 0:
        a = n;
        a[0] -= 1;  // n - 1 (n is odd)
        return a;
      case 1:
        std::fill(a.begin(), a.end(), 0);
        return a;
      default:
        for (auto& x : a) x = gen_();
        a[m - 1] %= n[m - 1];  // below n's top limb, so below n
        return a;
    }
  }
  Bytes Random(size_t bytes) {
    Bytes b(bytes);
    for (auto& x : b) x = static_cast<uint8_t>(gen_());
    if (bytes > 0 && gen_() % 4 == 0) std::fill(b.begin(), b.end(), 0xff);
    return b;
  }

 private:
  std::mt19937_64 gen_;
};

// Runs each test with each kernel set: the portable one forced, the mulx
// one (IFMA kept off), and the processor's choice (IFMA exponentiation for
// 16 and 32 limbs where it has AVX-512 IFMA).
enum class Kernels { kPortable, kMulx, kSelected };

class KernelSetTest : public testing::TestWithParam<Kernels> {
 protected:
  void SetUp() override {
    detail::ForcePortableKernels(GetParam() == Kernels::kPortable);
    detail::ForceWithoutIfma(GetParam() == Kernels::kMulx);
  }
  void TearDown() override {
    detail::ForcePortableKernels(false);
    detail::ForceWithoutIfma(false);
  }
  // A seed of its own for each set.
  uint64_t Seed(uint64_t base) const { return base * 3 + static_cast<uint64_t>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, KernelSetTest, testing::Values(Kernels::kPortable, Kernels::kMulx, Kernels::kSelected),
                         [](const testing::TestParamInfo<Kernels>& info) {
                           switch (info.param) {
                             case Kernels::kPortable: return std::string("Portable");
                             case Kernels::kMulx: return std::string("Mulx");
                             default: return std::string("Selected");
                           }
                         });

const size_t kLimbSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 24, 32, 33};

TEST_P(KernelSetTest, ProductAndSquareAgreeWithOracle) {
  Operands ops(Seed(1));
  for (size_t m : kLimbSizes) {
    for (int round = 0; round < 12; ++round) {
      const LimbVec n = ops.Modulus(m);
      Montgomery mont;
      ASSERT_EQ(mont.Init(n), CMP_SUCCESS);
      const LimbVec a = ops.Below(n), b = ops.Below(n);
      const Bytes nb = ToBytes(n.data(), m);
      SCOPED_TRACE(testing::Message() << m << " limbs, n = " << testing::PrintToString(nb));
      LimbVec am(m), bm(m), r(m);
      mont.ToMont(am.data(), a.data());
      mont.ToMont(bm.data(), b.data());
      mont.Mul(r.data(), am.data(), bm.data());
      mont.FromMont(r.data(), r.data());
      EXPECT_EQ(ToBytes(r.data(), m), oracle::ModMul(ToBytes(a.data(), m), ToBytes(b.data(), m), nb));
      mont.Sqr(r.data(), am.data());  // in place below, apart here
      mont.FromMont(r.data(), r.data());
      EXPECT_EQ(ToBytes(r.data(), m), oracle::ModMul(ToBytes(a.data(), m), ToBytes(a.data(), m), nb));
      mont.Sqr(am.data(), am.data());
      mont.FromMont(am.data(), am.data());
      EXPECT_EQ(ToBytes(am.data(), m), ToBytes(r.data(), m));
    }
  }
}

// The two sets give the same limbs for the same Montgomery product, straight
// from the kernels (no conversion around them).
TEST(KernelSets, AdxKernelsMatchPortableOnes) {
  if (!detail::ProcessorHasAdx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  Operands ops(3);
  for (size_t m : {4, 8, 12, 16, 24, 32}) {
    const detail::MontKernels adx = detail::AdxKernels(m), portable = detail::PortableKernels(m);
    ASSERT_NE(adx.mul, nullptr) << m;
    ASSERT_NE(portable.mul, nullptr) << m;
    for (int round = 0; round < 200; ++round) {
      const LimbVec n = ops.Modulus(m);
      Montgomery mont;
      ASSERT_EQ(mont.Init(n), CMP_SUCCESS);
      Limb n0 = 0;
      {
        Limb inv = n[0];
        for (int i = 0; i < 5; ++i) inv *= 2 - n[0] * inv;
        n0 = ~inv + 1;
      }
      const LimbVec a = ops.Below(n), b = ops.Below(n);
      LimbVec r1(m), r2(m);
      adx.mul(r1.data(), a.data(), b.data(), n.data(), n0);
      portable.mul(r2.data(), a.data(), b.data(), n.data(), n0);
      ASSERT_EQ(r1, r2) << m << " limbs, round " << round;
      adx.sqr(r1.data(), a.data(), n.data(), n0);
      portable.sqr(r2.data(), a.data(), n.data(), n0);
      ASSERT_EQ(r1, r2) << m << " limbs, round " << round;
    }
  }
}

TEST(KernelSets, ForcingThePortableSetSwitchesKernels) {
  const detail::MontKernels portable = detail::PortableKernels(16);
  detail::ForcePortableKernels(true);
  EXPECT_TRUE(detail::PortableKernelsForced());
  EXPECT_EQ(detail::SelectedKernels(16).mul, portable.mul);
  detail::ForcePortableKernels(false);
  EXPECT_FALSE(detail::PortableKernelsForced());
  if (detail::ProcessorHasAdx()) {
    EXPECT_EQ(detail::SelectedKernels(16).mul, detail::AdxKernels(16).mul);
  } else {
    EXPECT_EQ(detail::SelectedKernels(16).mul, portable.mul);
  }
}

// The IFMA exponentiation runs for 16 and 32 limbs only, where the
// processor has it and neither other set is forced.
TEST(KernelSets, IfmaIsChosenOnlyWhereItRuns) {
  EXPECT_FALSE(detail::IfmaSelected(8));
  EXPECT_FALSE(detail::IfmaSelected(24));
  EXPECT_EQ(detail::IfmaSelected(16), detail::ProcessorHasIfma());
  EXPECT_EQ(detail::IfmaSelected(32), detail::ProcessorHasIfma());
  detail::ForceWithoutIfma(true);
  EXPECT_FALSE(detail::IfmaSelected(16));
  detail::ForceWithoutIfma(false);
  detail::ForcePortableKernels(true);
  EXPECT_FALSE(detail::IfmaSelected(32));
  detail::ForcePortableKernels(false);
}

// Two exponentiations at once on the IFMA kernels equal each one alone on
// the mulx kernels, for both sizes, with exponents of unequal lengths (the
// shorter one reads zero windows) and extreme moduli.
TEST(KernelSets, PairedIfmaExponentiationsMatchSingleOnes) {
  if (!detail::ProcessorHasIfma()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  Operands ops(21);
  const std::pair<size_t, size_t> lengths[] = {{1, 1}, {64, 64}, {128, 3}, {2, 128}, {256, 255}};
  for (size_t m : {16, 32}) {
    for (auto [l1, l2] : lengths) {
      const LimbVec n1 = ops.Modulus(m), n2 = ops.Modulus(m);
      Montgomery mont1, mont2;
      ASSERT_EQ(mont1.Init(n1), CMP_SUCCESS);
      ASSERT_EQ(mont2.Init(n2), CMP_SUCCESS);
      const LimbVec b1 = ops.Below(n1), b2 = ops.Below(n2);
      ScopedCMPInt e1, e2;
      Set(e1, ops.Random(l1));
      Set(e2, ops.Random(l2));
      LimbVec r1(m), r2(m), want1(m), want2(m);
      detail::ModExpMontIfmaPair(mont1, b1.data(), e1, r1.data(), mont2, b2.data(), e2, r2.data());
      detail::ForceWithoutIfma(true);
      detail::ModExpMont(mont1, b1.data(), e1, want1.data());
      detail::ModExpMont(mont2, b2.data(), e2, want2.data());
      detail::ForceWithoutIfma(false);
      EXPECT_EQ(r1, want1) << m << " limbs, exponents of " << l1 << " and " << l2 << " bytes";
      EXPECT_EQ(r2, want2) << m << " limbs, exponents of " << l1 << " and " << l2 << " bytes";
    }
  }
}

// Exponent lengths across every window width (1 to 6 bits) and the
// leftover top window, on the unrolled and the any-size moduli.
TEST_P(KernelSetTest, ModExpAgreesWithOracle) {
  Operands ops(Seed(4));
  ScopedCMPInt base, e, n, out;
  const size_t expBytes[] = {0, 1, 2, 3, 5, 8, 13, 20, 40, 64, 65, 128, 200, 256};
  for (size_t m : {1, 2, 3, 4, 7, 8, 12, 16, 24, 32}) {
    for (size_t eb : expBytes) {
      if (m == 32 && eb > 64) continue;  // slow enough already
      const LimbVec nl = ops.Modulus(m);
      const Bytes nb = ToBytes(nl.data(), m), xb = ToBytes(ops.Below(nl).data(), m), ebytes = ops.Random(eb);
      Set(n, nb);
      Set(base, xb);
      Set(e, ebytes);
      SCOPED_TRACE(testing::Message() << m << " limbs, exponent " << eb << " bytes");
      ASSERT_EQ(CMP_ModExp(base, e, n, out), CMP_SUCCESS);
      EXPECT_EQ(Get(out), oracle::ModExp(xb, ebytes, nb));
      detail::OddModulus mod;
      ASSERT_EQ(mod.Init(n), CMP_SUCCESS);
      ASSERT_EQ(mod.Exp(base, e, out), CMP_SUCCESS);
      EXPECT_EQ(Get(out), oracle::ModExp(xb, ebytes, nb));
    }
  }
}

// b1^e1 b2^e2 in one pass: exponents of odd and even bit lengths, of
// different lengths, and zero.
TEST_P(KernelSetTest, DoubleExponentiationAgreesWithOracle) {
  Operands ops(Seed(8));
  ScopedCMPInt n, b1, e1, b2, e2, out;
  const std::pair<size_t, size_t> lengths[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 1}, {20, 20}, {20, 3}, {3, 20}, {33, 64}};
  for (size_t m : {1, 3, 8, 16, 32}) {
    for (auto [l1, l2] : lengths) {
      const LimbVec nl = ops.Modulus(m);
      const Bytes nb = ToBytes(nl.data(), m);
      const Bytes x = ToBytes(ops.Below(nl).data(), m), y = ToBytes(ops.Below(nl).data(), m);
      Bytes f1 = ops.Random(l1), f2 = ops.Random(l2);
      if (!f1.empty()) f1[0] >>= (l1 + m) % 8;  // odd and even bit lengths
      if (!f2.empty()) f2[0] >>= (l2 + 2 * m) % 8;
      Set(n, nb);
      Set(b1, x);
      Set(b2, y);
      Set(e1, f1);
      Set(e2, f2);
      detail::OddModulus mod;
      ASSERT_EQ(mod.Init(n), CMP_SUCCESS);
      ASSERT_EQ(mod.Exp2(b1, e1, b2, e2, out), CMP_SUCCESS);
      EXPECT_EQ(Get(out), oracle::ModMul(oracle::ModExp(x, f1, nb), oracle::ModExp(y, f2, nb), nb))
          << m << " limbs, exponents of " << l1 << " and " << l2 << " bytes";
    }
  }
}

// The private operation by the Chinese remainder theorem on real keys of
// the common sizes, with inputs reaching past p R (the wide reduction's
// fallback) and q longer than p.
TEST_P(KernelSetTest, CrtAgreesWithOracle) {
  Operands ops(Seed(6));
  for (int bits : {512, 1024, 2048}) {
    const oracle::RsaParts k = oracle::GenerateRsa(bits);
    ScopedCMPInt c, P, Q, DP, DQ, QI, out;
    Set(P, k.p);
    Set(Q, k.q);
    Set(DP, k.dp);
    Set(DQ, k.dq);
    Set(QI, k.qinv);
    for (int round = 0; round < 4; ++round) {
      Bytes t, m;
      oracle::DivMod(ops.Random(k.n.size()), k.n, &t, &m);
      if (round == 0) m = {};
      if (round == 1) m = oracle::Sub(k.n, {1});
      Set(c, m);
      SCOPED_TRACE(testing::Message() << bits << " bits, round " << round);
      ASSERT_EQ(CMP_ModExpCRT(c, P, Q, DP, DQ, QI, out), CMP_SUCCESS);
      EXPECT_EQ(Get(out), oracle::ModExp(m, k.d, k.n));
      // The primes the other way round: q^-1 mod p becomes p^-1 mod q.
      auto pinv = oracle::ModInverse(k.p, k.q);
      ASSERT_TRUE(pinv);
      ScopedCMPInt PI;
      Set(PI, *pinv);
      ASSERT_EQ(CMP_ModExpCRT(c, Q, P, DQ, DP, PI, out), CMP_SUCCESS);
      EXPECT_EQ(Get(out), oracle::ModExp(m, k.d, k.n));
    }
  }
  // An unbalanced pair: p of one limb, q of four, c up to p q.
  const Bytes p = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc5};  // 2^64 - 59, prime
  Bytes q = ops.Random(32);
  q[0] |= 0x80;
  q.back() |= 1;
  while (!oracle::IsPrime(q)) q = oracle::Add(q, {2});
  const std::optional<oracle::RsaParts> key = oracle::RsaFromPrimes(p, q);
  if (!key) GTEST_SKIP() << "e not invertible for this q";
  const Bytes& n = key->n;
  Bytes t;
  ScopedCMPInt c, P, Q, DP, DQ, QI, out;
  Set(P, p);
  Set(Q, q);
  Set(DP, key->dp);
  Set(DQ, key->dq);
  Set(QI, key->qinv);
  for (int round = 0; round < 8; ++round) {
    Bytes m;
    oracle::DivMod(ops.Random(n.size()), n, &t, &m);
    Set(c, m);
    ASSERT_EQ(CMP_ModExpCRT(c, P, Q, DP, DQ, QI, out), CMP_SUCCESS);
    EXPECT_EQ(Get(out), oracle::ModExp(m, key->d, n)) << round;
  }
}

}  // namespace
