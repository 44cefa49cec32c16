// Montgomery arithmetic, modular exponentiation over fixed windows with a
// lazily filled table of powers, the RSA private operation by the Chinese
// remainder theorem, and the extended Euclid behind the modular inverse.
//
// The public Montgomery operations work with the 32-bit radix of the CMPInt
// interface. The exponentiation and the inverse, which carry the cost of
// every public-key operation, run on 64-bit limbs with 128-bit products;
// their results are the same numbers.
#include <algorithm>
#include <array>
#include <cstring>

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/cmpint_kernels.h"
#include "security/lib/crypto/internal.h"

namespace ks::crypto::detail {
namespace {

using i128 = __int128;

size_t SignificantLimbs(const Limb* v, size_t n) {
  while (n > 1 && v[n - 1] == 0) --n;
  return n;
}

bool LimbsZero(const LimbVec& v) {
  for (Limb x : v) {
    if (x != 0) return false;
  }
  return true;
}

int LimbCompare(const Limb* a, const Limb* b, size_t n) {
  for (size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// r = a - b over n limbs; returns the borrow.
Limb SubLimbs(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    Limb ai = a[i];
    Limb d = ai - b[i];
    Limb b1 = ai < b[i];
    Limb d2 = d - borrow;
    Limb b2 = d < borrow;
    r[i] = d2;
    borrow = b1 | b2;
  }
  return borrow;
}

// Montgomery reduction of the 2m-limb t (with an extra top carry word) into
// r: r = t / R mod n, t < n R.
inline void Reduce(Limb* r, Limb* t, const Limb* n, Limb n0, size_t m) {
  Limb top = 0;
  for (size_t i = 0; i < m; ++i) {
    Limb mi = t[i] * n0;
    u128 c = 0;
    for (size_t j = 0; j < m; ++j) {
      c += static_cast<u128>(mi) * n[j] + t[i + j];
      t[i + j] = static_cast<Limb>(c);
      c >>= 64;
    }
    c += static_cast<u128>(t[i + m]) + top;
    t[i + m] = static_cast<Limb>(c);
    top = static_cast<Limb>(c >> 64);
  }
  SubtractModulusIfNotBelow(r, t + m, top, n, m);
}

// Three-limb column accumulator: (c2:c1:c0) += a * b, the low two limbs
// held as one 128-bit value so that the compiler emits add/adc/adc.
inline void MulAcc(Limb& c0, Limb& c1, Limb& c2, Limb a, Limb b) {
  u128 acc = (static_cast<u128>(c1) << 64) | c0;
  u128 p = static_cast<u128>(a) * b;
  acc += p;
  c2 += acc < p;
  c0 = static_cast<Limb>(acc);
  c1 = static_cast<Limb>(acc >> 64);
}

// Montgomery product in product-scanning form with the size as a
// compile-time constant, so that the column loops unroll for the common key
// sizes: each column of a*b and of q*n is summed in registers, and the
// quotient digit q[k] is chosen to clear column k.
template <size_t M>
void MulFixed(Limb* r, const Limb* a, const Limb* b, const Limb* n, Limb n0) {
  Limb q[M];
  Limb out[M];
  Limb c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
  for (size_t k = 0; k < M; ++k) {
#pragma GCC unroll 32
    for (size_t i = 0; i < k; ++i) {
      MulAcc(c0, c1, c2, a[i], b[k - i]);
      MulAcc(c0, c1, c2, q[i], n[k - i]);
    }
    MulAcc(c0, c1, c2, a[k], b[0]);
    q[k] = c0 * n0;
    MulAcc(c0, c1, c2, q[k], n[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
#pragma GCC unroll 32
  for (size_t k = M; k < 2 * M - 1; ++k) {
#pragma GCC unroll 32
    for (size_t i = k - M + 1; i < M; ++i) {
      MulAcc(c0, c1, c2, a[i], b[k - i]);
      MulAcc(c0, c1, c2, q[i], n[k - i]);
    }
    out[k - M] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  out[M - 1] = c0;
  SubtractModulusFixed<M>(r, out, c1, n);
}

// Montgomery square in product-scanning form: column k sums its cross
// products a[i] a[k-i] (i < k-i) once and doubles them, adds the square on
// the diagonal, then the reduction products as in the product.
template <size_t M>
void SqrFixed(Limb* r, const Limb* a, const Limb* n, Limb n0) {
  Limb q[M];
  Limb out[M];
  Limb c0 = 0, c1 = 0, c2 = 0;
  auto column = [&](size_t k, size_t lo, size_t hi) __attribute__((always_inline)) {
    Limb s0 = 0, s1 = 0, s2 = 0;
#pragma GCC unroll 32
    for (size_t i = lo; i < hi; ++i) {
      if (i < k - i) MulAcc(s0, s1, s2, a[i], a[k - i]);
    }
    // (c2:c1:c0) += 2 (s2:s1:s0)
    u128 low = (static_cast<u128>(c1) << 64) | c0;
    u128 add = (static_cast<u128>(s1) << 65) | (static_cast<u128>(s0) << 1);
    low += add;
    c2 += (low < add) + (s2 << 1) + (s1 >> 63);
    c0 = static_cast<Limb>(low);
    c1 = static_cast<Limb>(low >> 64);
    if (k % 2 == 0) MulAcc(c0, c1, c2, a[k / 2], a[k / 2]);
  };
#pragma GCC unroll 32
  for (size_t k = 0; k < M; ++k) {
    column(k, 0, k + 1);
#pragma GCC unroll 32
    for (size_t i = 0; i < k; ++i) MulAcc(c0, c1, c2, q[i], n[k - i]);
    q[k] = c0 * n0;
    MulAcc(c0, c1, c2, q[k], n[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
#pragma GCC unroll 32
  for (size_t k = M; k < 2 * M - 1; ++k) {
    column(k, k - M + 1, M);
#pragma GCC unroll 32
    for (size_t i = k - M + 1; i < M; ++i) MulAcc(c0, c1, c2, q[i], n[k - i]);
    out[k - M] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  out[M - 1] = c0;
  SubtractModulusFixed<M>(r, out, c1, n);
}

// Any size: scratch holds 2m limbs.
void MulAny(Limb* r, const Limb* a, const Limb* b, const Limb* n, Limb n0, size_t m,
            Limb* t) {
  std::memset(t, 0, 2 * m * sizeof(Limb));
  for (size_t i = 0; i < m; ++i) {
    u128 c = 0;
    const Limb bi = b[i];
    for (size_t j = 0; j < m; ++j) {
      c += static_cast<u128>(a[j]) * bi + t[i + j];
      t[i + j] = static_cast<Limb>(c);
      c >>= 64;
    }
    t[i + m] = static_cast<Limb>(c);
  }
  Reduce(r, t, n, n0, m);
}

}  // namespace

LimbVec ToLimbs(const CMPInt* a) {
  size_t words = a->length > 0 ? static_cast<size_t>(a->length) : 1;
  LimbVec out((words + 1) / 2, 0);
  for (size_t i = 0; i < static_cast<size_t>(a->length); ++i) {
    out[i / 2] |= static_cast<Limb>(a->value[i]) << (32 * (i % 2));
  }
  out.resize(SignificantLimbs(out.data(), out.size()));
  return out;
}

int FromLimbs(const Limb* v, size_t n, CMPInt* out) {
  n = SignificantLimbs(v, std::max<size_t>(n, 1));
  int words = static_cast<int>(2 * n);
  int st = CMP_reallocNoCopy(words, out);
  if (st != CMP_SUCCESS) return st;
  for (size_t i = 0; i < n; ++i) {
    out->value[2 * i] = static_cast<CMPWord>(v[i]);
    out->value[2 * i + 1] = static_cast<CMPWord>(v[i] >> 32);
  }
  out->length = words;
  while (out->length > 1 && out->value[out->length - 1] == 0) --out->length;
  return CMP_SUCCESS;
}

// The portable kernels are unrolled for the halves and wholes of 512- to
// 4096-bit moduli, and the small sizes of tests and parameters.
MontKernels PortableKernels(size_t m) {
  auto of = [](auto mul, auto sqr) { return MontKernels{mul, sqr}; };
  switch (m) {
    case 1: return of(&MulFixed<1>, &SqrFixed<1>);
    case 2: return of(&MulFixed<2>, &SqrFixed<2>);
    case 3: return of(&MulFixed<3>, &SqrFixed<3>);
    case 4: return of(&MulFixed<4>, &SqrFixed<4>);
    case 5: return of(&MulFixed<5>, &SqrFixed<5>);
    case 6: return of(&MulFixed<6>, &SqrFixed<6>);
    case 8: return of(&MulFixed<8>, &SqrFixed<8>);
    case 12: return of(&MulFixed<12>, &SqrFixed<12>);
    case 16: return of(&MulFixed<16>, &SqrFixed<16>);
    case 24: return of(&MulFixed<24>, &SqrFixed<24>);
    case 32: return of(&MulFixed<32>, &SqrFixed<32>);
    default: return {};
  }
}

int Montgomery::Init(const LimbVec& n) {
  if (n.empty() || (n[0] & 1) == 0) return CMP_MODULUS;
  m_ = SignificantLimbs(n.data(), n.size());
  const MontKernels kernels = SelectedKernels(m_);
  mul_ = kernels.mul;
  sqr_ = kernels.sqr;
  n_.assign(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(m_));
  Limb inv = n_[0];
  for (int i = 0; i < 5; ++i) inv *= 2 - n_[0] * inv;
  n0_ = ~inv + 1;
  if (m_ == 1 && n_[0] == 1) {  // everything is 0 modulo 1
    rr_.assign(1, 0);
    one_.assign(1, 0);
    return CMP_SUCCESS;
  }
  // R mod n and R^2 mod n without a division, by masks only (n may be a
  // secret prime). With b the bit length of n, 2^b - n < n is 2^b mod n;
  // 64m - b modular doublings make R mod n, the Montgomery form of 1. The
  // Montgomery form of 2^E for E = 64m is then R^2 mod n: from the top bit
  // of E, each Montgomery square doubles the power and each set bit adds a
  // modular doubling (a product by 2).
  const size_t top = m_ - 1;
  const int b = static_cast<int>(64 * top) + 64 - __builtin_clzll(n_[top]);
  one_.assign(m_, 0);
  if (b < static_cast<int>(64 * m_)) one_[static_cast<size_t>(b) / 64] = Limb{1} << (b % 64);
  SubLimbs(one_.data(), one_.data(), n_.data(), m_);  // 2^b - n, modulo 2^(64m) when b = 64m
  auto twice = [&](Limb* x) {
    Limb carry = 0;
    for (size_t i = 0; i < m_; ++i) {
      const Limb v = x[i];
      x[i] = (v << 1) | carry;
      carry = v >> 63;
    }
    SubtractModulusIfNotBelow(x, x, carry, n_.data(), m_);
  };
  for (int i = b; i < static_cast<int>(64 * m_); ++i) twice(one_.data());
  const unsigned e = static_cast<unsigned>(64 * m_);
  rr_ = one_;
  for (int bit = 31 - __builtin_clz(e); bit >= 0; --bit) {
    Sqr(rr_.data(), rr_.data());
    if ((e >> bit) & 1u) twice(rr_.data());
  }
  if (ProcessorHasIfma() && (m_ == 16 || m_ == 32)) {
    // R' = R 2^d: R'^2 = R^2 2^(2d) and R'^2 / R = R 2^(2d).
    const size_t d = 52 * IfmaRows(m_) - 64 * m_;
    wideRR_ = rr_;
    crossRR_ = one_;
    for (size_t i = 0; i < 2 * d; ++i) {
      twice(wideRR_.data());
      twice(crossRR_.data());
    }
  }
  return CMP_SUCCESS;
}

void Montgomery::Mul(Limb* r, const Limb* a, const Limb* b) const {
  if (mul_ != nullptr) {
    mul_(r, a, b, n_.data(), n0_);
    return;
  }
  LimbVec t(2 * m_);
  MulAny(r, a, b, n_.data(), n0_, m_, t.data());
}

void Montgomery::Sqr(Limb* r, const Limb* a) const {
  if (sqr_ != nullptr) {
    sqr_(r, a, n_.data(), n0_);
    return;
  }
  LimbVec t(2 * m_);
  MulAny(r, a, a, n_.data(), n0_, m_, t.data());
}

void Montgomery::FromMont(Limb* r, const Limb* a) const {
  LimbVec unit(m_, 0);
  unit[0] = 1;
  Mul(r, a, unit.data());
}

__attribute__((noinline)) void BurnStack() {
  unsigned char scratch[4096];
  Wipe(scratch, sizeof scratch);
  asm volatile("" : : "r"(scratch) : "memory");
}

// For public exponents: the window values are read from the top, table
// entry v holds base^v in Montgomery form and is made the first time a
// window needs it, and zero windows cost no product.
void ModExpPublic(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out) {
  const size_t m = mont.size();
  if (IfmaSelected(m) && mont.WideRR() != nullptr) {
    ModExpPublicIfma(mont, base, e, out);
    BurnStack();
    return;
  }
  const int bits = CMP_BitLengthOfCMPInt(e);
  const int w = CMP_ComputeLogOfTableSize(bits);
  const size_t entries = size_t{1} << w;
  LimbVec table(entries * m, 0);
  std::array<bool, 16> have{};
  auto entry = [&](size_t v) { return table.data() + v * m; };
  std::memcpy(entry(0), mont.One(), m * sizeof(Limb));
  have[0] = true;
  mont.ToMont(entry(1), base);
  have[1] = true;
  for (size_t k = 2; k < entries; k <<= 1) {
    mont.Sqr(entry(k), entry(k / 2));
    have[k] = true;
  }
  // Makes entry v from smaller ones: an even v as the square of v/2, an odd
  // one as v-1 times the base.
  auto make = [&](auto&& self, size_t v) -> void {
    if (have[v]) return;
    if (v % 2 == 0) {
      self(self, v / 2);
      mont.Sqr(entry(v), entry(v / 2));
    } else {
      self(self, v - 1);
      mont.Mul(entry(v), entry(v - 1), entry(1));
    }
    have[v] = true;
  };
  int pos = bits - 1;
  CMPWord v = CMP_GetBitsFromCMPInt(e, &pos, w);
  make(make, v);
  LimbVec acc(entry(v), entry(v) + m);
  while (pos >= 0) {
    int count = std::min(w, pos + 1);
    for (int i = 0; i < count; ++i) mont.Sqr(acc.data(), acc.data());
    v = CMP_GetBitsFromCMPInt(e, &pos, w);
    if (v != 0) {
      make(make, v);
      mont.Mul(acc.data(), acc.data(), entry(v));
    }
  }
  mont.FromMont(out, acc.data());
  BurnStack();
}

// The window width for a secret exponent of the given bit length and a
// modulus of m limbs: the one with the fewest products, counting the table
// (2^w - 2 products), one product per window, and the read of the whole
// table before each of them (an entry costs about 1/(4m) of a product).
int SecretWindowBits(int bits, size_t m) {
  int best = 1;
  double bestCost = 0;
  for (int w = 1; w <= 6; ++w) {
    const double entries = static_cast<double>(1 << w);
    const double cost = (entries - 2) + ((bits + w - 1) / w) * (1 + entries / (4.0 * static_cast<double>(m)));
    if (w == 1 || cost < bestCost) {
      best = w;
      bestCost = cost;
    }
  }
  return best;
}

// r = entry v of the table, gathered by masks from every entry so that the
// memory read does not depend on v. Four limbs at a time (one AVX2 register
// where the processor has it), each group summed over all the entries.
namespace {

[[gnu::always_inline]] inline void Gather(Limb* __restrict r, const Limb* __restrict table, size_t entries, size_t m,
                                          size_t v) {
  typedef Limb Quad __attribute__((vector_size(32), aligned(8)));
  Limb masks[64];
  for (size_t k = 0; k < entries; ++k) {
    Limb hit = static_cast<Limb>(((k ^ v) - 1) >> 63);  // 1 when k == v (both small)
    asm("" : "+r"(hit));  // keeps the compiler from turning the mask into a branch
    masks[k] = 0 - hit;
  }
  const size_t quads = m / 4;
  for (size_t q = 0; q < quads; ++q) {
    Quad acc = {0, 0, 0, 0};
    for (size_t k = 0; k < entries; ++k) {
      Quad x;
      std::memcpy(&x, table + k * m + 4 * q, sizeof x);
      acc |= x & masks[k];
    }
    std::memcpy(r + 4 * q, &acc, sizeof acc);
  }
  for (size_t i = 4 * quads; i < m; ++i) {
    Limb acc = 0;
    for (size_t k = 0; k < entries; ++k) acc |= table[k * m + i] & masks[k];
    r[i] = acc;
  }
}

__attribute__((target("avx2"))) void GatherAvx2(Limb* __restrict r, const Limb* __restrict table, size_t entries,
                                                size_t m, size_t v) {
  Gather(r, table, entries, m, v);
}

void GatherPortable(Limb* __restrict r, const Limb* __restrict table, size_t entries, size_t m, size_t v) {
  Gather(r, table, entries, m, v);
}

// Chosen once at start-up (a plain initialiser rather than an ifunc, which
// would run before the sanitizers' runtimes are up).
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool kHasAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();

// The same with eight limbs to a register, for m a multiple of 8 (an
// 8-limb entry, or a group of eight 52-bit lanes, is one register). Tests
// that force the portable kernels run the AVX2 gather instead, so both
// are checked.
__attribute__((target("avx512f"))) void GatherAvx512(Limb* __restrict r, const Limb* __restrict table,
                                                    size_t entries, size_t m, size_t v) {
  typedef Limb Oct __attribute__((vector_size(64), aligned(8)));
  for (size_t o = 0; o < m; o += 8) {
    Oct acc = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < entries; ++k) {
      Limb hit = static_cast<Limb>(((k ^ v) - 1) >> 63);  // 1 when k == v (both small)
      asm("" : "+r"(hit));  // keeps the compiler from turning the mask into a branch
      Oct x;
      std::memcpy(&x, table + k * m + o, sizeof x);
      acc |= x & (0 - hit);
    }
    std::memcpy(r + o, &acc, sizeof acc);
  }
}

}  // namespace

void SelectEntry(Limb* __restrict r, const Limb* __restrict table, size_t entries, size_t m, size_t v) {
  if (kHasAvx512 && m % 8 == 0 && !PortableKernelsForced()) {
    GatherAvx512(r, table, entries, m, v);
  } else if (kHasAvx2) {
    GatherAvx2(r, table, entries, m, v);
  } else {
    GatherPortable(r, table, entries, m, v);
  }
}

void ModExpMont(const Montgomery& mont, const Limb* baseMont, const CMPInt* e, Limb* acc) {
  const size_t m = mont.size();
  const int bits = CMP_BitLengthOfCMPInt(e);
  if (bits == 0) {
    std::memcpy(acc, mont.One(), m * sizeof(Limb));
    return;
  }
  if (IfmaSelected(m)) {
    ModExpMontIfma(mont, baseMont, e, acc);
    return;
  }
  const int w = SecretWindowBits(bits, m);
  const size_t entries = size_t{1} << w;
  LimbVec table(entries * m, 0);
  auto entry = [&](size_t v) { return table.data() + v * m; };
  std::memcpy(entry(0), mont.One(), m * sizeof(Limb));
  std::memcpy(entry(1), baseMont, m * sizeof(Limb));
  for (size_t k = 2; k < entries; ++k) {
    if (k % 2 == 0) {
      mont.Sqr(entry(k), entry(k / 2));
    } else {
      mont.Mul(entry(k), entry(k - 1), entry(1));
    }
  }
  // The top window takes what is left over, so that the others are whole.
  int pos = bits - 1;
  size_t v = CMP_GetBitsFromCMPInt(e, &pos, (bits - 1) % w + 1);
  SelectEntry(acc, table.data(), entries, m, v);
  LimbVec t(m, 0);
  while (pos >= 0) {
    for (int i = 0; i < w; ++i) mont.Sqr(acc, acc);
    v = CMP_GetBitsFromCMPInt(e, &pos, w);
    SelectEntry(t.data(), table.data(), entries, m, v);
    mont.Mul(acc, acc, t.data());
  }
}

void ModExp(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out) {
  const size_t m = mont.size();
  LimbVec b(m, 0), acc(m, 0);
  mont.ToMont(b.data(), base);
  ModExpMont(mont, b.data(), e, acc.data());
  mont.FromMont(out, acc.data());
  BurnStack();
}

namespace {

// This thread's recently used public moduli, the latest first. An entry
// made while the portable kernels were forced serves only while they still
// are, so that tests run the kernels they ask for.
struct CachedModulus {
  std::shared_ptr<const Montgomery> mont;
  bool portable = false;
};
constexpr size_t kCachedModuli = 4;
thread_local std::array<CachedModulus, kCachedModuli> t_moduli;

}  // namespace

int OddModulus::Init(const CMPInt* n) {
  if (n == nullptr || n->value == nullptr || n->length < 1) return CMP_INVALID_VALUE;
  const LimbVec nl = ToLimbs(n);
  const bool portable = PortableKernelsForced();
  for (size_t i = 0; i < kCachedModuli; ++i) {
    const CachedModulus& c = t_moduli[i];
    if (c.mont == nullptr || c.portable != portable || c.mont->size() != nl.size() ||
        LimbCompare(c.mont->modulus(), nl.data(), nl.size()) != 0) {
      continue;
    }
    mont_ = c.mont;
    std::rotate(t_moduli.begin(), t_moduli.begin() + static_cast<std::ptrdiff_t>(i),
                t_moduli.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return CMP_SUCCESS;
  }
  auto made = std::make_shared<Montgomery>();
  const int st = made->Init(nl);
  if (st != CMP_SUCCESS) return st;
  mont_ = made;
  std::rotate(t_moduli.begin(), t_moduli.end() - 1, t_moduli.end());
  t_moduli[0] = CachedModulus{mont_, portable};
  return CMP_SUCCESS;
}

int OddModulus::Exp(const CMPInt* base, const CMPInt* e, CMPInt* out) const {
  const size_t m = mont_->size();
  LimbVec b = ToLimbs(base);
  if (b.size() > m) return CMP_RANGE;
  b.resize(m, 0);
  if (LimbCompare(b.data(), mont_->modulus(), m) >= 0) return CMP_RANGE;
  LimbVec r(m, 0);
  ModExpPublic(*mont_, b.data(), e, r.data());
  return FromLimbs(r.data(), m, out);
}

int OddModulus::Exp2(const CMPInt* b1, const CMPInt* e1, const CMPInt* b2, const CMPInt* e2, CMPInt* out) const {
  const size_t m = mont_->size();
  LimbVec x = ToLimbs(b1), y = ToLimbs(b2);
  if (x.size() > m || y.size() > m) return CMP_RANGE;
  x.resize(m, 0);
  y.resize(m, 0);
  if (LimbCompare(x.data(), mont_->modulus(), m) >= 0 || LimbCompare(y.data(), mont_->modulus(), m) >= 0)
    return CMP_RANGE;
  if (IfmaSelected(m) && mont_->WideRR() != nullptr) {
    LimbVec r(m, 0);
    ModExp2PublicIfma(*mont_, x.data(), e1, y.data(), e2, r.data());
    BurnStack();
    return FromLimbs(r.data(), m, out);
  }
  // Entry 4j + i holds b1^i b2^j (i, j < 4) in Montgomery form; one pass
  // over both exponents from the top, two bits of each at a time.
  LimbVec table(16 * m, 0), acc(mont_->One(), mont_->One() + m);
  auto entry = [&](unsigned v) { return table.data() + v * m; };
  std::memcpy(entry(0), mont_->One(), m * sizeof(Limb));
  mont_->ToMont(entry(1), x.data());
  mont_->Sqr(entry(2), entry(1));
  mont_->Mul(entry(3), entry(2), entry(1));
  mont_->ToMont(entry(4), y.data());
  mont_->Sqr(entry(8), entry(4));
  mont_->Mul(entry(12), entry(8), entry(4));
  for (unsigned j = 4; j < 16; j += 4) {
    for (unsigned i = 1; i < 4; ++i) mont_->Mul(entry(j + i), entry(j), entry(i));
  }
  const int bits = std::max(CMP_BitLengthOfCMPInt(e1), CMP_BitLengthOfCMPInt(e2));
  int pos = bits - 1;
  bool first = true;
  while (pos >= 0) {
    const int width = first ? (bits - 1) % 2 + 1 : 2;
    int p1 = pos, p2 = pos;
    const unsigned v = CMP_GetBitsFromCMPInt(e1, &p1, width) | (CMP_GetBitsFromCMPInt(e2, &p2, width) << 2);
    pos = p1;
    if (first) {
      std::memcpy(acc.data(), entry(v), m * sizeof(Limb));
      first = false;
      continue;
    }
    for (int i = 0; i < width; ++i) mont_->Sqr(acc.data(), acc.data());
    if (v != 0) mont_->Mul(acc.data(), acc.data(), entry(v));
  }
  mont_->FromMont(acc.data(), acc.data());
  BurnStack();
  return FromLimbs(acc.data(), m, out);
}

int OddModulus::Mul(const CMPInt* a, const CMPInt* b, CMPInt* out) const {
  const size_t m = mont_->size();
  LimbVec x = ToLimbs(a), y = ToLimbs(b);
  if (x.size() > m || y.size() > m) return CMP_RANGE;
  x.resize(m, 0);
  y.resize(m, 0);
  if (LimbCompare(x.data(), mont_->modulus(), m) >= 0 || LimbCompare(y.data(), mont_->modulus(), m) >= 0)
    return CMP_RANGE;
  // (a b / R) R^2 / R = a b.
  mont_->Mul(x.data(), x.data(), y.data());
  mont_->ToMont(x.data(), x.data());
  return FromLimbs(x.data(), m, out);
}

namespace {

// out (n limbs) = x + q * y; returns the carry limb.
Limb AddMulLimb(Limb* out, const Limb* x, const Limb* y, Limb q, size_t n) {
  u128 c = 0;
  for (size_t i = 0; i < n; ++i) {
    c += static_cast<u128>(q) * y[i] + x[i];
    out[i] = static_cast<Limb>(c);
    c >>= 64;
  }
  return static_cast<Limb>(c);
}

// out = a * x + b * y for the magnitudes of two cofactors (a, b < 2^62).
Limb CombineUnsigned(Limb* out, const Limb* x, const Limb* y, Limb a, Limb b, size_t n) {
  u128 c = 0;
  for (size_t i = 0; i < n; ++i) {
    c += static_cast<u128>(a) * x[i];
    c += static_cast<u128>(b) * y[i];
    out[i] = static_cast<Limb>(c);
    c >>= 64;
  }
  return static_cast<Limb>(c);
}

// out = a * x + b * y for signed single-limb cofactors whose result is known
// to be nonnegative and to fit in n limbs.
void CombineSigned(Limb* out, const Limb* x, const Limb* y, int64_t a, int64_t b, size_t n) {
  i128 c = 0;
  for (size_t i = 0; i < n; ++i) {
    c += static_cast<i128>(a) * static_cast<i128>(x[i]);
    c += static_cast<i128>(b) * static_cast<i128>(y[i]);
    out[i] = static_cast<Limb>(c);
    c >>= 64;
  }
}

// n / d, by subtraction for the small quotients that most Euclid steps have.
inline uint64_t SmallQuotient(uint64_t n, uint64_t d) {
  if (n < d) return 0;
  uint64_t r = n - d;
  if (r < d) return 1;
  r -= d;
  if (r < d) return 2;
  r -= d;
  if (r < d) return 3;
  return n / d;
}

int BitLength(const LimbVec& v) {
  size_t n = SignificantLimbs(v.data(), v.size());
  if (v[n - 1] == 0) return 0;
  return static_cast<int>(64 * (n - 1)) + 64 - __builtin_clzll(v[n - 1]);
}

// floor(v / 2^s) as a limb; the caller guarantees it fits.
Limb TopBits(const LimbVec& v, int s) {
  size_t word = static_cast<size_t>(s) / 64;
  int bit = s % 64;
  Limb lo = word < v.size() ? v[word] : 0;
  Limb hi = word + 1 < v.size() ? v[word + 1] : 0;
  return bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
}

// One Euclid step with a quotient of any size, through the word division:
// (u, v) = (v, u mod v), (tu, tv) = (tv, tu + q tv).
void FullStep(LimbVec& u, LimbVec& v, LimbVec& tu, LimbVec& tv) {
  ScopedCMPInt cu, cv, q, r, ctv, ctu, prod;
  FromLimbs(u.data(), u.size(), cu);
  FromLimbs(v.data(), v.size(), cv);
  CMP_Divide(cu, cv, q, r);
  FromLimbs(tv.data(), tv.size(), ctv);
  FromLimbs(tu.data(), tu.size(), ctu);
  CMP_Multiply(q, ctv, prod);
  CMP_Add(prod, ctu, ctu);
  const size_t size = u.size();
  const size_t tsize = tu.size();
  u.swap(v);
  v = ToLimbs(r);
  v.resize(size, 0);
  tu.swap(tv);
  tv = ToLimbs(ctu);
  tv.resize(tsize, 0);  // cofactors never exceed the modulus
}

}  // namespace

// Lehmer's extended Euclid: the leading 62 bits of u and v decide as many
// quotient steps as they can, which are then applied to the full numbers as
// one 2x2 matrix; the cofactor of a is kept as a magnitude whose sign
// alternates with the index of the remainder.
void ExtendedGcd(const LimbVec& n, const LimbVec& a, LimbVec* gcd, LimbVec* coefficient) {
  const size_t size = std::max<size_t>(n.size(), 1);
  LimbVec u(n);
  u.resize(size, 0);
  LimbVec v(a);
  v.resize(size, 0);
  LimbVec tu(size + 1, 0), tv(size + 1, 0);
  tv[0] = 1;
  bool uIndexOdd = false;  // u is remainder number 0 (n), v number 1 (a)
  const bool track = coefficient != nullptr;
  LimbVec nu(size), nv(size), ntu(size + 1), ntv(size + 1);

  while (!LimbsZero(v)) {
    const int ubits = BitLength(u);
    if (ubits <= 64) {
      Limb x = u[0], y = v[0];
      while (y != 0) {
        Limb q = x / y, r = x % y;
        x = y;
        y = r;
        if (track) {
          AddMulLimb(ntv.data(), tu.data(), tv.data(), q, tu.size());
          tu.swap(tv);
          tv.swap(ntv);
        }
        uIndexOdd = !uIndexOdd;
      }
      std::fill(u.begin(), u.end(), 0);
      std::fill(v.begin(), v.end(), 0);
      u[0] = x;
      break;
    }
    const int s = ubits - 62;
    int64_t uh = static_cast<int64_t>(TopBits(u, s));
    int64_t vh = static_cast<int64_t>(TopBits(v, s));
    int64_t A = 1, B = 0, C = 0, D = 1;
    int steps = 0;
    for (;;) {
      // The bracketing numerators and denominators are never negative
      // while the quotients agree, and stay below 2^63.
      int64_t d1 = vh + C;
      int64_t d2 = vh + D;
      if (d1 <= 0 || d2 <= 0) break;
      const uint64_t n1 = static_cast<uint64_t>(uh + A), n2 = static_cast<uint64_t>(uh + B);
      const uint64_t q = SmallQuotient(n1, static_cast<uint64_t>(d1));
      // Same quotient for the other bracket: q d2 <= n2 < (q + 1) d2.
      const u128 lo = static_cast<u128>(q) * static_cast<uint64_t>(d2);
      if (lo > n2 || lo + static_cast<uint64_t>(d2) <= n2) break;
      int64_t qq = static_cast<int64_t>(q);
      int64_t t = A - qq * C;
      A = C;
      C = t;
      t = B - qq * D;
      B = D;
      D = t;
      t = uh - qq * vh;
      uh = vh;
      vh = t;
      ++steps;
    }
    if (B == 0) {
      FullStep(u, v, tu, tv);
      uIndexOdd = !uIndexOdd;
      continue;
    }
    const size_t len = SignificantLimbs(u.data(), u.size());
    std::fill(nu.begin(), nu.end(), 0);
    std::fill(nv.begin(), nv.end(), 0);
    CombineSigned(nu.data(), u.data(), v.data(), A, B, len);
    CombineSigned(nv.data(), u.data(), v.data(), C, D, len);
    u.swap(nu);
    v.swap(nv);
    if (track) {
      auto mag = [](int64_t x) { return static_cast<Limb>(x < 0 ? -x : x); };
      const size_t tlen = tu.size();
      // Cofactors never exceed n, so the top limb takes any carry.
      CombineUnsigned(ntu.data(), tu.data(), tv.data(), mag(A), mag(B), tlen);
      CombineUnsigned(ntv.data(), tu.data(), tv.data(), mag(C), mag(D), tlen);
      tu.swap(ntu);
      tv.swap(ntv);
    }
    if (steps % 2 != 0) uIndexOdd = !uIndexOdd;
  }

  u.resize(SignificantLimbs(u.data(), u.size()));
  *gcd = u;
  if (!track) return;
  // Cofactor of remainder i has the sign (-1)^(i+1).
  LimbVec x(tu);
  x.resize(size + 1, 0);
  LimbVec nn(n);
  nn.resize(size + 1, 0);
  while (LimbCompare(x.data(), nn.data(), size + 1) >= 0) {
    SubLimbs(x.data(), x.data(), nn.data(), size + 1);
  }
  bool zero = LimbsZero(x);
  if (!uIndexOdd && !zero) SubLimbs(x.data(), nn.data(), x.data(), size + 1);
  x.resize(SignificantLimbs(x.data(), x.size()));
  *coefficient = x;
}

}  // namespace ks::crypto::detail

using ks::crypto::ScopedCMPInt;
using ks::crypto::detail::Limb;
using ks::crypto::detail::LimbVec;

namespace {

bool Valid(const CMPInt* a) {
  return a != nullptr && a->value != nullptr && a->length >= 1 && a->length <= a->space &&
         (a->length == 1 || a->value[a->length - 1] != 0);
}

bool IsZero(const CMPInt* a) { return a->length == 1 && a->value[0] == 0; }

}  // namespace

// ------------------------------------------------ 32-bit Montgomery radix

int CMP_ComputeMontCoeff(const CMPInt* n, CMPWord* c) {
  if (!Valid(n)) return CMP_INVALID_VALUE;
  CMPWord n0 = n->value[0];
  if ((n0 & 1) == 0) return CMP_MODULUS;
  // Bit by bit: find x with n0 * x = -1 mod 2^32.
  CMPWord x = 0;
  CMPWord acc = 0;  // n0 * x so far
  for (int i = 0; i < 32; ++i) {
    if (((acc >> i) & 1u) == 0) {  // bit i of n0*x must become 1
      x |= 1u << i;
      acc += n0 << i;
    }
  }
  *c = x;
  return CMP_SUCCESS;
}

int CMP_ConvertToMont(const CMPInt* a, const CMPInt* n, CMPInt* out) {
  if (!Valid(a) || !Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  if (CMP_Compare(a, n) >= 0) return CMP_RANGE;
  ScopedCMPInt shifted;
  int st = CMP_Move(a, shifted);
  if (st == CMP_SUCCESS) st = CMP_ShiftLeftByCMPWords(n->length, shifted);
  if (st == CMP_SUCCESS) st = CMP_ModularReduce(shifted, n, out);
  return st;
}

int CMP_MontProduct(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPWord c, CMPInt* out) {
  if (!Valid(a) || !Valid(b) || !Valid(n)) return CMP_INVALID_VALUE;
  if ((n->value[0] & 1) == 0) return CMP_MODULUS;
  const int len = n->length;
  ScopedCMPInt acc;
  int st = CMP_reallocNoCopy(2 * len + 3, acc);
  if (st != CMP_SUCCESS) return st;
  std::memset(acc.get()->value, 0, static_cast<size_t>(2 * len + 3) * sizeof(CMPWord));
  acc.get()->length = 1;
  for (int i = 0; i < len; ++i) {
    CMPWord ai = i < a->length ? a->value[i] : 0;
    st = CMP_VectorMultiply(ai, b, 0, b->length, acc, i);
    if (st != CMP_SUCCESS) return st;
    CMPWord low = i < acc.get()->length ? acc.get()->value[i] : 0;
    st = CMP_VectorMultiply(low * c, n, 0, len, acc, i);
    if (st != CMP_SUCCESS) return st;
  }
  st = CMP_ShiftRightByCMPWords(len, acc);
  if (st != CMP_SUCCESS) return st;
  if (CMP_Compare(acc, n) >= 0) st = CMP_Subtract(acc, n, acc);
  if (st != CMP_SUCCESS) return st;
  return CMP_Move(acc, out);
}

int CMP_MontSquare(const CMPInt* a, const CMPInt* n, CMPWord c, CMPInt* out) {
  if (!Valid(a) || !Valid(n)) return CMP_INVALID_VALUE;
  if ((n->value[0] & 1) == 0) return CMP_MODULUS;
  const int len = n->length;
  ScopedCMPInt acc;
  int st = CMP_reallocNoCopy(2 * len + 3, acc);
  if (st != CMP_SUCCESS) return st;
  std::memset(acc.get()->value, 0, static_cast<size_t>(2 * len + 3) * sizeof(CMPWord));
  acc.get()->length = 1;
  // Cross products once, doubled, then the squares on the diagonal.
  for (int i = 0; i + 1 < a->length; ++i) {
    st = CMP_VectorMultiply(a->value[i], a, i + 1, a->length - i - 1, acc, 2 * i + 1);
    if (st != CMP_SUCCESS) return st;
  }
  if (st == CMP_SUCCESS) st = CMP_ShiftLeftByBits(1, acc);
  if (st == CMP_SUCCESS) st = CMP_realloc(2 * len + 3, acc);
  if (st == CMP_SUCCESS) st = CMP_AddInTrace(a, acc);
  if (st != CMP_SUCCESS) return st;
  for (int i = 0; i < len; ++i) {
    CMPWord low = i < acc.get()->length ? acc.get()->value[i] : 0;
    st = CMP_VectorMultiply(low * c, n, 0, len, acc, i);
    if (st != CMP_SUCCESS) return st;
  }
  st = CMP_ShiftRightByCMPWords(len, acc);
  if (st != CMP_SUCCESS) return st;
  if (CMP_Compare(acc, n) >= 0) st = CMP_Subtract(acc, n, acc);
  if (st != CMP_SUCCESS) return st;
  return CMP_Move(acc, out);
}

int CMP_ConvertFromMont(const CMPInt* a, const CMPInt* n, CMPWord c, CMPInt* out) {
  ScopedCMPInt one;
  int st = CMP_CMPWordToCMPInt(1, one);
  if (st != CMP_SUCCESS) return st;
  return CMP_MontProduct(a, one, n, c, out);
}

// -------------------------------------------------------- exponentiation

int CMP_ComputeLogOfTableSize(int bitLength) {
  if (bitLength >= 64) return 4;
  if (bitLength >= 16) return 3;
  if (bitLength >= 4) return 2;
  return 1;
}

CMPWord CMP_GetBitsFromWord(CMPWord w, int top, int count) {
  if (count <= 0) return 0;
  int low = top - count + 1;
  CMPWord v = low >= 0 ? w >> low : w << -low;
  return count >= 32 ? v : v & ((1u << count) - 1u);
}

CMPWord CMP_GetBitsFromCMPInt(const CMPInt* a, int* pos, int count) {
  if (*pos < 0 || count <= 0) return 0;
  int take = std::min(count, *pos + 1);
  int low = *pos - take + 1;
  if (take <= 32) {
    // The two words holding bits low..pos, as one 64-bit value.
    const int word = low / 32;
    const uint64_t lo = word < a->length ? a->value[word] : 0;
    const uint64_t hi = word + 1 < a->length ? a->value[word + 1] : 0;
    *pos -= take;
    return static_cast<CMPWord>((((hi << 32) | lo) >> (low % 32)) & ((uint64_t{1} << take) - 1));
  }
  CMPWord v = 0;
  for (int b = *pos; b >= low; --b) {
    int word = b / 32;
    CMPWord bit = word < a->length ? (a->value[word] >> (b % 32)) & 1u : 0;
    v = (v << 1) | bit;
  }
  *pos -= take;
  return v;
}

CMPWord CMP_GetMSBitFromWord(CMPWord w) {
  return w == 0 ? 0 : CMPWord{1} << (31 - __builtin_clz(w));
}

int CMP_ModExp(const CMPInt* base, const CMPInt* exponent, const CMPInt* n, CMPInt* out) {
  if (!Valid(base) || !Valid(exponent) || !Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n) || (n->value[0] & 1) == 0) return CMP_MODULUS;
  if (CMP_Compare(base, n) >= 0) return CMP_RANGE;
  ks::crypto::detail::Montgomery mont;
  int st = mont.Init(ks::crypto::detail::ToLimbs(n));
  if (st != CMP_SUCCESS) return st;
  const size_t m = mont.size();
  LimbVec b = ks::crypto::detail::ToLimbs(base);
  b.resize(m, 0);
  LimbVec result(m, 0);
  ks::crypto::detail::ModExp(mont, b.data(), exponent, result.data());
  return ks::crypto::detail::FromLimbs(result.data(), m, out);
}

namespace {

using ks::crypto::detail::Montgomery;

// r = a - b mod n for a, b < n (m limbs), by masks.
void ModSubtractLimbs(Limb* r, const Limb* a, const Limb* b, const Limb* n, size_t m) {
  Limb borrow = 0;
  for (size_t i = 0; i < m; ++i) {
    const ks::crypto::detail::u128 d = static_cast<ks::crypto::detail::u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> 64) & 1;
  }
  const Limb mask = 0 - borrow;
  Limb carry = 0;
  for (size_t i = 0; i < m; ++i) {
    const ks::crypto::detail::u128 t = static_cast<ks::crypto::detail::u128>(r[i]) + (n[i] & mask) + carry;
    r[i] = static_cast<Limb>(t);
    carry = static_cast<Limb>(t >> 64);
  }
}

// r = x R mod n, the Montgomery form of x, for an x of up to 2m limbs
// (false for a longer one). With x = hi R + lo, both halves below R:
// lo R^2 / R + hi R^3 / R, so no division is needed.
bool ToMontWide(const Montgomery& mont, const LimbVec& x, Limb* r) {
  const size_t m = mont.size();
  if (x.size() > 2 * m) return false;
  LimbVec lo(m, 0), hi(m, 0), r2(m, 0), r3(m, 0);
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min(m, x.size())), lo.begin());
  if (x.size() > m) std::copy(x.begin() + static_cast<std::ptrdiff_t>(m), x.end(), hi.begin());
  mont.ToMont(r, lo.data());
  mont.ToMont(r2.data(), mont.One());  // R^2 mod n
  mont.ToMont(r3.data(), r2.data());   // R^3 mod n
  mont.Mul(hi.data(), hi.data(), r3.data());
  // r + hi, both below n.
  Limb carry = 0;
  for (size_t i = 0; i < m; ++i) {
    const ks::crypto::detail::u128 t = static_cast<ks::crypto::detail::u128>(r[i]) + hi[i] + carry;
    r[i] = static_cast<Limb>(t);
    carry = static_cast<Limb>(t >> 64);
  }
  ks::crypto::detail::SubtractModulusIfNotBelow(r, r, carry, mont.modulus(), m);
  return true;
}

// The Montgomery form of x modulo mont's n, for any x.
int ToMontAny(const Montgomery& mont, const LimbVec& x, Limb* r) {
  if (ToMontWide(mont, x, r)) return CMP_SUCCESS;
  ScopedCMPInt n, wide, reduced;
  int st = ks::crypto::detail::FromLimbs(mont.modulus(), mont.size(), n);
  if (st == CMP_SUCCESS) st = ks::crypto::detail::FromLimbs(x.data(), x.size(), wide);
  if (st == CMP_SUCCESS) st = CMP_ModularReduce(wide, n, reduced);
  if (st != CMP_SUCCESS) return st;
  LimbVec v = ks::crypto::detail::ToLimbs(reduced);
  v.resize(mont.size(), 0);
  mont.ToMont(r, v.data());
  return CMP_SUCCESS;
}

}  // namespace

// The halves run in Montgomery form from the reduction of c to the
// recombination: m1 stays in Montgomery form, so that the product with
// qInv leaves h = (m1 - m2) qInv mod p in ordinary form, and
// m2 + h q < p q needs no reduction.
int CMP_ModExpCRT(const CMPInt* c, const CMPInt* p, const CMPInt* q, const CMPInt* dP,
                  const CMPInt* dQ, const CMPInt* qInv, CMPInt* out) {
  if (!Valid(c) || !Valid(p) || !Valid(q) || !Valid(dP) || !Valid(dQ) || !Valid(qInv))
    return CMP_INVALID_VALUE;
  Montgomery mp, mq;
  int st = mp.Init(ks::crypto::detail::ToLimbs(p));
  if (st == CMP_SUCCESS) st = mq.Init(ks::crypto::detail::ToLimbs(q));
  if (st != CMP_SUCCESS) return st;
  const size_t np = mp.size(), nq = mq.size();
  const LimbVec cl = ks::crypto::detail::ToLimbs(c);
  LimbVec base(std::max(np, nq), 0), m1(np, 0), m2(nq, 0), m2p(np, 0), h(np, 0), qi(np, 0);
  if (np == nq && ks::crypto::detail::IfmaSelected(np) && CMP_BitLengthOfCMPInt(dP) > 0 &&
      CMP_BitLengthOfCMPInt(dQ) > 0) {
    // Both halves at once on the IFMA kernels.
    LimbVec base2(nq, 0);
    st = ToMontAny(mp, cl, base.data());
    if (st == CMP_SUCCESS) st = ToMontAny(mq, cl, base2.data());
    if (st != CMP_SUCCESS) return st;
    ks::crypto::detail::ModExpMontIfmaPair(mp, base.data(), dP, m1.data(), mq, base2.data(), dQ, m2.data());
  } else {
    st = ToMontAny(mp, cl, base.data());
    if (st != CMP_SUCCESS) return st;
    ks::crypto::detail::ModExpMont(mp, base.data(), dP, m1.data());
    st = ToMontAny(mq, cl, base.data());
    if (st != CMP_SUCCESS) return st;
    ks::crypto::detail::ModExpMont(mq, base.data(), dQ, m2.data());
  }
  mq.FromMont(m2.data(), m2.data());
  // qInv below p, as a well-formed key has it.
  LimbVec qinv = ks::crypto::detail::ToLimbs(qInv);
  if (CMP_Compare(qInv, p) >= 0) {
    ScopedCMPInt reduced;
    st = CMP_ModularReduce(qInv, p, reduced);
    if (st != CMP_SUCCESS) return st;
    qinv = ks::crypto::detail::ToLimbs(reduced);
  }
  std::copy(qinv.begin(), qinv.begin() + static_cast<std::ptrdiff_t>(std::min(np, qinv.size())), qi.begin());
  // h = (m1 R - m2 R) qInv / R mod p.
  st = ToMontAny(mp, m2, m2p.data());
  if (st != CMP_SUCCESS) return st;
  ModSubtractLimbs(h.data(), m1.data(), m2p.data(), mp.modulus(), np);
  mp.Mul(h.data(), h.data(), qi.data());
  // out = m2 + h q.
  const LimbVec ql = ks::crypto::detail::ToLimbs(q);
  LimbVec r(np + nq + 1, 0);
  for (size_t i = 0; i < np; ++i) {
    ks::crypto::detail::u128 carry = 0;
    for (size_t j = 0; j < nq; ++j) {
      carry += static_cast<ks::crypto::detail::u128>(h[i]) * ql[j] + r[i + j];
      r[i + j] = static_cast<Limb>(carry);
      carry >>= 64;
    }
    r[i + nq] = static_cast<Limb>(carry);
  }
  ks::crypto::detail::u128 carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    carry += static_cast<ks::crypto::detail::u128>(r[i]) + (i < nq ? m2[i] : 0);
    r[i] = static_cast<Limb>(carry);
    carry >>= 64;
  }
  ks::crypto::detail::BurnStack();
  return ks::crypto::detail::FromLimbs(r.data(), r.size(), out);
}
