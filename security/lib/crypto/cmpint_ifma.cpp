// The exponentiation on secret exponents for moduli of 16 and 32 limbs
// (1024 and 2048 bits: RSA-2048's halves, DH and DSA signing groups) on
// AVX-512 IFMA, where the processor has it.
//
// Numbers are held as L limbs of 52 bits, eight to a 512-bit register
// (NZ registers, at least one lane above the L limbs, all such lanes zero), so that vpmadd52luq/huq form and
// add the low and high halves of eight 52x52-bit products at once. The
// Montgomery radix is R' = 2^(52 L) with 52 L >= 64 m + 2, so the "almost"
// Montgomery product (inputs and output below 2n) needs no final
// subtraction: R' > 4n keeps its output below 2n. Every product runs the
// same instructions whatever the values, and its accumulator is brought
// back to 52-bit limbs by carries computed on lane masks, without branches.
//
// The exponentiation keeps the contract of ModExpMont: the base and the
// result are in the 64-bit Montgomery form (R = 2^(64 m)); the conversion
// in is one product by R'^2 / R = R 2^(2(52 L - 64 m)) mod n, and out one
// product by R mod n, then a masked subtraction of n.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "security/lib/crypto/cmpint_kernels.h"

#if defined(__x86_64__)
// GCC 12 takes the deliberately undefined pass-through operands of some
// AVX-512 intrinsics for uninitialised reads once they are inlined here.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace ks::crypto::detail {
namespace {

std::atomic<bool> g_withoutIfma{false};

#if defined(__x86_64__)

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

const bool kHasIfma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512ifma") != 0;
}();

// lanes limbs of 52 bits from the m 64-bit limbs of x (the lanes past x's
// bits are 0).
void To52(uint64_t* out, size_t lanes, const Limb* x, size_t m) {
  for (size_t i = 0; i < lanes; ++i) {
    const size_t bit = 52 * i, w = bit / 64, s = bit % 64;
    uint64_t v = 0;
    if (w < m) {
      v = x[w] >> s;
      if (s > 12 && w + 1 < m) v |= x[w + 1] << (64 - s);
    }
    out[i] = v & kMask52;
  }
}

// r = the value of the 52-bit limbs below 2n, reduced below n by a masked
// subtraction (m limbs).
void From52Reduced(Limb* r, const uint64_t* x, size_t lanes, const Limb* n, size_t m) {
  Limb t[33] = {};  // m + 1 limbs, m <= 32 (lanes past 52 (m + 1) bits are 0)
  for (size_t i = 0; i < lanes; ++i) {
    const size_t bit = 52 * i, w = bit / 64, s = bit % 64;
    if (w <= m) t[w] |= x[i] << s;
    if (s > 12 && w + 1 <= m) t[w + 1] |= x[i] >> (64 - s);
  }
  SubtractModulusIfNotBelow(r, t, t[m], n, m);
  Wipe(t, sizeof t);
}

// Lane 0 of v.
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline uint64_t Lane0(__m512i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(v)));
}

// Lane 1 of v.
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline uint64_t Lane1(__m512i v) {
  return static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(v), 1));
}

// Every lane of the NZ registers down by one, a zero into the top.
template <int NZ>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void Down(__m512i* v) {
  const __m512i zero = _mm512_setzero_si512();
  for (int z = 0; z < NZ; ++z) v[z] = _mm512_alignr_epi64(z + 1 < NZ ? v[z + 1] : zero, v[z], 1);
}

// One product's operands: r = a b / R' mod n with k0 = -n^-1 mod 2^52.
struct AmmArgs {
  uint64_t* r;
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* n;
  uint64_t k0;
};

// Brings the accumulator (lanes below 2^61) back to 52-bit limbs into r:
// one round of carries moved up a lane leaves every lane at most
// 2^52 + 2^12, then the single carries ripple through the lanes that are
// all ones, found by adding the lane masks as integers.
template <int NZ>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void Normalize(__m512i* acc, uint64_t* r) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  __m512i carries[NZ];
  for (int z = 0; z < NZ; ++z) {
    carries[z] = _mm512_srli_epi64(acc[z], 52);
    acc[z] = _mm512_and_si512(acc[z], mask);
  }
  for (int z = 0; z < NZ; ++z) {
    acc[z] = _mm512_add_epi64(acc[z], _mm512_alignr_epi64(carries[z], z == 0 ? zero : carries[z - 1], 7));
  }
  uint64_t generate = 0, propagate = 0;
  for (int z = 0; z < NZ; ++z) {
    generate |= static_cast<uint64_t>(_mm512_cmpgt_epu64_mask(acc[z], mask)) << (8 * z);
    propagate |= static_cast<uint64_t>(_mm512_cmpeq_epu64_mask(acc[z], mask)) << (8 * z);
  }
  const uint64_t carryIn = ((generate << 1) + propagate) ^ propagate;
  const __m512i one = _mm512_set1_epi64(1);
  for (int z = 0; z < NZ; ++z) {
    const __mmask8 k = static_cast<__mmask8>(carryIn >> (8 * z));
    acc[z] = _mm512_and_si512(_mm512_mask_add_epi64(acc[z], k, acc[z], one), mask);
    _mm512_storeu_si512(r + 8 * z, acc[z]);
  }
}

// P independent almost Montgomery products r = a b / R' mod n, each below
// 2n for a, b below 2n; every array holds 8 NZ lanes of 52 bits, r may
// alias a or b. Row i adds a b[i] and q n for the q that clears lane 0,
// then moves every lane down by one; the high halves of the products go in
// already one lane up (from copies of a and n moved up a lane), so they need
// no second move. The four kinds of half products gather in four
// accumulators, so that only the low halves of q n lie on the chain from
// one row's q to the next; lane 0's carry is kept as a scalar. Two products
// (P = 2, the halves of an RSA private operation) run their chains side by
// side.
template <int NZ, int P>
__attribute__((target("avx512f,avx512ifma"))) void Amm(const AmmArgs (&x)[P], size_t rows) {
  __m512i A[P][NZ], Aup[P][NZ], N[P][NZ], Nup[P][NZ], lo[P][NZ], hi[P][NZ], qlo[P][NZ], qhi[P][NZ];
  const __m512i zero = _mm512_setzero_si512();
  uint64_t a0[P], n0[P], n1[P], carry[P], t0[P];
  for (int p = 0; p < P; ++p) {
    for (int z = 0; z < NZ; ++z) {
      A[p][z] = _mm512_loadu_si512(x[p].a + 8 * z);
      N[p][z] = _mm512_loadu_si512(x[p].n + 8 * z);
      lo[p][z] = hi[p][z] = qlo[p][z] = qhi[p][z] = zero;
    }
    for (int z = 0; z < NZ; ++z) {
      Aup[p][z] = _mm512_alignr_epi64(A[p][z], z == 0 ? zero : A[p][z - 1], 7);
      Nup[p][z] = _mm512_alignr_epi64(N[p][z], z == 0 ? zero : N[p][z - 1], 7);
    }
    a0[p] = x[p].a[0];
    n0[p] = x[p].n[0];
    n1[p] = x[p].n[1];
    carry[p] = 0;
    t0[p] = (a0[p] * x[p].b[0]) & kMask52;
  }
  // t0 is lane 0's total for the row (all four accumulators, the carry and
  // the row's a0 b[i]). For one product it is kept as a scalar: the next
  // row's is made from the lanes 1 read before they depend on q and the
  // products of q done on scalars, so the chain from q to q is a few scalar
  // instructions. Two products read it from the lanes.
  for (size_t i = 0; i < rows; ++i) {
    for (int p = 0; p < P; ++p) {
      const __m512i bi = _mm512_set1_epi64(static_cast<long long>(x[p].b[i]));
      for (int z = 0; z < NZ; ++z) {
        lo[p][z] = _mm512_madd52lo_epu64(lo[p][z], A[p][z], bi);
        hi[p][z] = _mm512_madd52hi_epu64(hi[p][z], Aup[p][z], bi);
      }
    }
    for (int p = 0; p < P; ++p) {
      if constexpr (P > 1) {
        // Two chains hide each other's latency; fewer instructions win.
        t0[p] = Lane0(lo[p][0]) + Lane0(hi[p][0]) + Lane0(qhi[p][0]) + Lane0(qlo[p][0]) + carry[p];
      }
      const uint64_t qlo1 = P > 1 ? 0 : Lane1(qlo[p][0]), qhi1 = P > 1 ? 0 : Lane1(qhi[p][0]);
      const uint64_t q = (t0[p] * x[p].k0) & kMask52;
      const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
      for (int z = 0; z < NZ; ++z) {
        qlo[p][z] = _mm512_madd52lo_epu64(qlo[p][z], N[p][z], qv);
        qhi[p][z] = _mm512_madd52hi_epu64(qhi[p][z], Nup[p][z], qv);
      }
      // Lane 0 now totals t0 + the low half of n0 q, a multiple of 2^52.
      carry[p] = (t0[p] + ((n0[p] * q) & kMask52)) >> 52;
      if constexpr (P > 1) continue;
      const uint64_t next = i + 1 < rows ? (a0[p] * x[p].b[i + 1]) & kMask52 : 0;
      t0[p] = Lane1(lo[p][0]) + Lane1(hi[p][0]) + qlo1 + qhi1 + ((n1[p] * q) & kMask52) +
              static_cast<uint64_t>((static_cast<unsigned __int128>(n0[p]) * q) >> 52) + carry[p] + next;
    }
    for (int p = 0; p < P; ++p) {
      Down<NZ>(lo[p]);
      Down<NZ>(hi[p]);
      Down<NZ>(qlo[p]);
      Down<NZ>(qhi[p]);
    }
  }
  for (int p = 0; p < P; ++p) {
    __m512i acc[NZ];
    for (int z = 0; z < NZ; ++z) {
      acc[z] = _mm512_add_epi64(_mm512_add_epi64(lo[p][z], hi[p][z]), _mm512_add_epi64(qlo[p][z], qhi[p][z]));
    }
    acc[0] = _mm512_add_epi64(acc[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry[p])));
    Normalize<NZ>(acc, x[p].r);
  }
}

// out[p] = base[p]^e[p] for P moduli of one size, in the contract of
// ModExpMont, over one schedule of windows (the longest exponent's; the
// others read zero windows above their top bit).
template <int NZ, int P>
__attribute__((target("avx512f,avx512ifma"))) void ExpIfma(const Montgomery* const (&mont)[P],
                                                           const Limb* const (&base)[P],
                                                           const CMPInt* const (&e)[P], Limb* const (&out)[P]) {
  constexpr size_t kLanes = 8 * NZ;
  const size_t m = mont[0]->size();
  // The high halves of the top row's products need one lane more.
  const size_t rows = IfmaRows(m);
  if (rows + 1 > kLanes) __builtin_trap();
  alignas(64) uint64_t n52[P][kLanes], one52[P][kLanes], c52[P][kLanes], x[P][kLanes], t[P][kLanes];
  uint64_t k0[P];
  int bits = 0;
  for (int p = 0; p < P; ++p) {
    const Limb* n = mont[p]->modulus();
    k0[p] = mont[p]->n0() & kMask52;
    To52(n52[p], kLanes, n, m);
    To52(one52[p], kLanes, mont[p]->One(), m);
    To52(c52[p], kLanes, mont[p]->CrossRR(), m);  // R'^2 / R: from radix R to R'
    To52(x[p], kLanes, base[p], m);
    bits = std::max(bits, CMP_BitLengthOfCMPInt(e[p]));
  }
  // Runs one product on every modulus: r[p] = a(p) b(p).
  auto amm = [&](auto r, auto a, auto b) {
    AmmArgs args[P];
    for (int p = 0; p < P; ++p) args[p] = AmmArgs{r(p), a(p), b(p), n52[p], k0[p]};
    Amm<NZ, P>(args, rows);
  };
  const int w = SecretWindowBits(bits, m);
  const size_t entries = size_t{1} << w;
  LimbVec tables(P * entries * kLanes, 0);
  auto entry = [&](int p, size_t v) { return tables.data() + (static_cast<size_t>(p) * entries + v) * kLanes; };
  auto xs = [&](int p) { return x[p]; };
  auto ts = [&](int p) { return t[p]; };
  auto c52s = [&](int p) -> const uint64_t* { return c52[p]; };
  auto ones = [&](int p) -> const uint64_t* { return one52[p]; };
  amm([&](int p) { return entry(p, 0); }, ones, c52s);  // R' mod n (below 2n)
  amm([&](int p) { return entry(p, 1); }, xs, c52s);    // base R'
  for (size_t k = 2; k < entries; ++k) {
    if (k % 2 == 0) {
      amm([&](int p) { return entry(p, k); }, [&](int p) { return entry(p, k / 2); },
          [&](int p) { return entry(p, k / 2); });
    } else {
      amm([&](int p) { return entry(p, k); }, [&](int p) { return entry(p, k - 1); },
          [&](int p) { return entry(p, 1); });
    }
  }
  int pos[P];
  for (int p = 0; p < P; ++p) {
    pos[p] = bits - 1;
    const size_t v = CMP_GetBitsFromCMPInt(e[p], &pos[p], (bits - 1) % w + 1);
    SelectEntry(x[p], entry(p, 0), entries, kLanes, v);
  }
  while (pos[0] >= 0) {
    for (int i = 0; i < w; ++i) amm(xs, xs, xs);
    for (int p = 0; p < P; ++p) {
      const size_t v = CMP_GetBitsFromCMPInt(e[p], &pos[p], w);
      SelectEntry(t[p], entry(p, 0), entries, kLanes, v);
    }
    amm(xs, xs, ts);
  }
  amm(xs, xs, ones);  // back to the radix R
  for (int p = 0; p < P; ++p) From52Reduced(out[p], x[p], kLanes, mont[p]->modulus(), m);
  Wipe(x, sizeof x);
  Wipe(t, sizeof t);
  Wipe(n52, sizeof n52);  // the moduli may be secret primes
  Wipe(one52, sizeof one52);
  Wipe(c52, sizeof c52);
  _mm256_zeroupper();
}

// out = base^e mod n for a public e, bit by bit from the top.
template <int NZ>
__attribute__((target("avx512f,avx512ifma"))) void ExpIfmaPublic(const Montgomery& mont, const Limb* base,
                                                                 const CMPInt* e, Limb* out) {
  constexpr size_t kLanes = 8 * NZ;
  const size_t m = mont.size();
  const size_t rows = IfmaRows(m);
  if (rows + 1 > kLanes) __builtin_trap();
  alignas(64) uint64_t n52[kLanes], rr52[kLanes], unit[kLanes] = {1}, b[kLanes], acc[kLanes];
  const uint64_t k0 = mont.n0() & kMask52;
  To52(n52, kLanes, mont.modulus(), m);
  To52(rr52, kLanes, mont.WideRR(), m);
  To52(b, kLanes, base, m);
  auto amm = [&](uint64_t* r, const uint64_t* x, const uint64_t* y) {
    const AmmArgs args[1] = {AmmArgs{r, x, y, n52, k0}};
    Amm<NZ, 1>(args, rows);
  };
  const int bits = CMP_BitLengthOfCMPInt(e);
  if (bits == 0 || (e->length == 1 && e->value[0] == 0)) {
    std::memcpy(acc, unit, sizeof acc);  // e = 0: 1 (n > 1 at these sizes)
  } else {
    amm(b, b, rr52);  // base R'
    std::memcpy(acc, b, sizeof acc);
    for (int i = bits - 2; i >= 0; --i) {
      amm(acc, acc, acc);
      if ((e->value[i / 32] >> (i % 32)) & 1u) amm(acc, acc, b);
    }
    amm(acc, acc, unit);  // out of the radix
  }
  From52Reduced(out, acc, kLanes, mont.modulus(), m);
  Wipe(b, sizeof b);
  Wipe(acc, sizeof acc);
  _mm256_zeroupper();
}

// out = b1^e1 b2^e2 mod n for public exponents, two bits of each at a
// time from the top over a table of the 16 products b1^i b2^j (i, j < 4).
template <int NZ>
__attribute__((target("avx512f,avx512ifma"))) void Exp2IfmaPublic(const Montgomery& mont, const Limb* b1,
                                                                  const CMPInt* e1, const Limb* b2,
                                                                  const CMPInt* e2, Limb* out) {
  constexpr size_t kLanes = 8 * NZ;
  const size_t m = mont.size();
  const size_t rows = IfmaRows(m);
  if (rows + 1 > kLanes) __builtin_trap();
  alignas(64) uint64_t n52[kLanes], rr52[kLanes], unit[kLanes] = {1}, acc[kLanes];
  alignas(64) uint64_t table[16][kLanes];
  const uint64_t k0 = mont.n0() & kMask52;
  To52(n52, kLanes, mont.modulus(), m);
  To52(rr52, kLanes, mont.WideRR(), m);
  auto amm = [&](uint64_t* r, const uint64_t* x, const uint64_t* y) {
    const AmmArgs args[1] = {AmmArgs{r, x, y, n52, k0}};
    Amm<NZ, 1>(args, rows);
  };
  To52(table[1], kLanes, b1, m);
  To52(table[4], kLanes, b2, m);
  amm(table[0], unit, rr52);  // R'
  amm(table[1], table[1], rr52);
  amm(table[4], table[4], rr52);
  amm(table[2], table[1], table[1]);
  amm(table[3], table[2], table[1]);
  amm(table[8], table[4], table[4]);
  amm(table[12], table[8], table[4]);
  for (unsigned j = 4; j < 16; j += 4) {
    for (unsigned i = 1; i < 4; ++i) amm(table[j + i], table[j], table[i]);
  }
  const int bits = std::max(CMP_BitLengthOfCMPInt(e1), CMP_BitLengthOfCMPInt(e2));
  int pos = bits - 1;
  bool first = true;
  std::memcpy(acc, table[0], sizeof acc);
  while (pos >= 0) {
    const int width = first ? (bits - 1) % 2 + 1 : 2;
    int p1 = pos, p2 = pos;
    const unsigned v = CMP_GetBitsFromCMPInt(e1, &p1, width) | (CMP_GetBitsFromCMPInt(e2, &p2, width) << 2);
    pos = p1;
    if (first) {
      std::memcpy(acc, table[v], sizeof acc);
      first = false;
      continue;
    }
    for (int i = 0; i < width; ++i) amm(acc, acc, acc);
    if (v != 0) amm(acc, acc, table[v]);
  }
  amm(acc, acc, unit);  // out of the radix
  From52Reduced(out, acc, kLanes, mont.modulus(), m);
  Wipe(acc, sizeof acc);
  Wipe(table, sizeof table);
  _mm256_zeroupper();
}

// Overwrites the stack below the caller as deep as the secret-exponent
// products reach (their registers spill several kilobytes of partial sums).
__attribute__((noinline)) void BurnIfmaStack() {
  unsigned char scratch[16384];
  Wipe(scratch, sizeof scratch);
  asm volatile("" : : "r"(scratch) : "memory");
}

#else

const bool kHasIfma = false;

#endif

}  // namespace

bool ProcessorHasIfma() { return kHasIfma; }

bool IfmaSelected(size_t m) {
  return kHasIfma && (m == 16 || m == 32) && !g_withoutIfma.load(std::memory_order_relaxed) &&
         !PortableKernelsForced();
}

void ModExpMontIfma(const Montgomery& mont, const Limb* baseMont, const CMPInt* e, Limb* acc) {
#if defined(__x86_64__)
  const Montgomery* monts[1] = {&mont};
  const Limb* bases[1] = {baseMont};
  const CMPInt* exps[1] = {e};
  Limb* outs[1] = {acc};
  if (mont.size() == 16) {
    ExpIfma<3, 1>(monts, bases, exps, outs);
  } else {
    ExpIfma<6, 1>(monts, bases, exps, outs);
  }
  BurnIfmaStack();
#else
  (void)mont;
  (void)baseMont;
  (void)e;
  (void)acc;
#endif
}

void ModExpMontIfmaPair(const Montgomery& mont1, const Limb* base1, const CMPInt* e1, Limb* acc1,
                        const Montgomery& mont2, const Limb* base2, const CMPInt* e2, Limb* acc2) {
#if defined(__x86_64__)
  const Montgomery* monts[2] = {&mont1, &mont2};
  const Limb* bases[2] = {base1, base2};
  const CMPInt* exps[2] = {e1, e2};
  Limb* outs[2] = {acc1, acc2};
  if (mont1.size() == 16) {
    ExpIfma<3, 2>(monts, bases, exps, outs);
  } else {
    ExpIfma<6, 2>(monts, bases, exps, outs);
  }
  BurnIfmaStack();
#else
  (void)mont1;
  (void)base1;
  (void)e1;
  (void)acc1;
  (void)mont2;
  (void)base2;
  (void)e2;
  (void)acc2;
#endif
}

void ModExpPublicIfma(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out) {
#if defined(__x86_64__)
  if (mont.size() == 16) {
    ExpIfmaPublic<3>(mont, base, e, out);
  } else {
    ExpIfmaPublic<6>(mont, base, e, out);
  }
#else
  (void)mont;
  (void)base;
  (void)e;
  (void)out;
#endif
}

void ModExp2PublicIfma(const Montgomery& mont, const Limb* b1, const CMPInt* e1, const Limb* b2, const CMPInt* e2,
                       Limb* out) {
#if defined(__x86_64__)
  if (mont.size() == 16) {
    Exp2IfmaPublic<3>(mont, b1, e1, b2, e2, out);
  } else {
    Exp2IfmaPublic<6>(mont, b1, e1, b2, e2, out);
  }
#else
  (void)mont;
  (void)b1;
  (void)e1;
  (void)b2;
  (void)e2;
  (void)out;
#endif
}

void ForceWithoutIfma(bool force) { g_withoutIfma.store(force, std::memory_order_relaxed); }

}  // namespace ks::crypto::detail
