// The exponentiations for moduli of 16 and 32 limbs (1024 and 2048 bits:
// RSA-2048's halves, DH and DSA signing groups, RSA-2048 and -4096 public
// operations) on AVX-512 IFMA, where the processor has it.
//
// Numbers are held as L limbs of 52 bits, eight to a 512-bit register
// (kOut registers, at least one lane above the L limbs, all such lanes
// zero), so that vpmadd52luq/huq form and add the low and high halves of
// eight 52x52-bit products at once. The Montgomery radix is R' = 2^(52 L)
// with 52 L >= 64 m + 2, so the "almost" Montgomery product (inputs and
// output below 2n) needs no final subtraction: R' > 4n keeps its output
// below 2n. Every product runs the same instructions whatever the values,
// and its result is brought back to 52-bit limbs by carries computed on
// lane masks, without branches.
//
// The secret-exponent exponentiation keeps the contract of ModExpMont: the
// base and the result are in the 64-bit Montgomery form (R = 2^(64 m)); the
// conversion in is one product by R'^2 / R = R 2^(2(52 L - 64 m)) mod n,
// and out one product by R mod n, then a masked subtraction of n.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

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
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512ifma") != 0 &&
         __builtin_cpu_supports("avx512vl") != 0;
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

// The products, in two passes, for L limbs (L = IfmaRows(m)): first the
// double-width product T = a b (or a^2) in 2L lanes, then the Montgomery
// reduction of T row by row. Neither pass moves its accumulator from lane
// to lane: row i's products belong i lanes up, and instead of moving the
// accumulator down a lane per row, the operand is used in copies moved up
// by i mod 8 lanes (nine copies of a, made once per product, and eight of
// n, made once per exponentiation), the other i - i mod 8 lanes being a
// choice of register. A square forms each cross product a_i a_j (i < j)
// once, doubles their sum and adds the squares a_i^2, about half the
// multiplications of a product; the masks that keep j > i are constants,
// like every lane position here (rows and registers are unrolled at
// compile time).
//
// The reduction's digit q_i = t_i k0 mod 2^52 comes from t_i, the total at
// lane i. Lane i + 2 is read before row i's products land (it then holds
// every row up to i - 1), and q_i's shares of lanes i + 1 and i + 2
// (lo(q n_1) + hi(q n_0), lo(q n_2) + hi(q n_1)) and the carry out of lane
// i are added on scalars: the chain from one digit to the next is a few
// scalar instructions, and a lane read has two rows' time to come back
// from the vector unit. P reductions (the halves of an RSA private
// operation) run side by side. Each register of T is formed just before the
// first row of the reduction that needs it, so that the two passes overlap.
//
// The operands' copies stay in memory (on the stack): with T alone in
// registers the unrolled code needs no spills.
template <int L>
struct TwoPassShape {
  static constexpr int kA = (L + 7) / 8;          // registers of an operand (L lanes)
  static constexpr int kT = (2 * L + 7) / 8;      // registers of the double-width product
  static constexpr int kMoved = (L + 8 + 7) / 8;  // registers of an operand moved up by up to 8 lanes
  static constexpr int kMovedLanes = 8 * kMoved;  // lanes of one moved copy
  static constexpr int kOut = (L + 1 + 7) / 8;    // registers of a number (L lanes and one more)
};

// p, hidden from the optimiser, so that loads through it are not merged
// with loads of the same operand made elsewhere (which would keep them in
// registers, and spill them).
template <class T>
[[gnu::always_inline]] inline const T* Opaque(const T* p) {
  asm("" : "+r"(p));
  return p;
}

// Register k of x (KA registers) moved up by SH lanes (0 <= SH <= 8).
template <int KA, int SH>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512i MovedUp(const __m512i (&x)[KA], int k) {
  constexpr int whole = SH / 8, part = SH % 8;
  const __m512i zero = _mm512_setzero_si512();
  const int hiIndex = k - whole, loIndex = k - whole - 1;
  const __m512i hiReg = hiIndex >= 0 && hiIndex < KA ? x[hiIndex] : zero;
  if constexpr (part == 0) {
    return hiReg;
  } else {
    const __m512i loReg = loIndex >= 0 && loIndex < KA ? x[loIndex] : zero;
    return _mm512_alignr_epi64(hiReg, loReg, 8 - part);
  }
}

// out + sh * KM * 8 = x moved up sh lanes (KM registers), for SH <= sh < END
// (out 64-byte aligned).
template <int KA, int KM, int SH, int END>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void StoreMoved(const __m512i (&x)[KA],
                                                                                uint64_t* out) {
  if constexpr (SH < END) {
    for (int k = 0; k < KM; ++k) _mm512_store_si512(out + (SH * KM + k) * 8, MovedUp<KA, SH>(x, k));
    StoreMoved<KA, KM, SH + 1, END>(x, out);
  }
}

// Register k of an operand moved up sh lanes (0 <= sh <= 8), from its
// copies moved up 0 to 7 lanes (kMoved registers each).
template <int L>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512i LoadMoved(const uint64_t* copies, int sh,
                                                                                  int k) {
  constexpr int kMoved = TwoPassShape<L>::kMoved;
  return _mm512_load_si512(copies + ((sh % 8) * kMoved + (k - sh / 8)) * 8);
}

// The lanes u of register k of an operand moved up sh lanes that hold
// limb j = 8k + u - sh with lowJ < j < L.
constexpr unsigned LaneMask(int L, int sh, int k, int lowJ) {
  unsigned mask = 0;
  for (int u = 0; u < 8; ++u) {
    const int j = 8 * k + u - sh;
    if (j > lowJ && j < L) mask |= 1u << u;
  }
  return mask;
}

// Lane U of v, as a scalar.
template <int U>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline uint64_t LaneOf(__m512i v) {
  __m128i pair;
  if constexpr (U < 2) {
    pair = _mm512_castsi512_si128(v);
  } else {
    pair = _mm512_extracti32x4_epi32(v, U / 2);
  }
  if constexpr (U % 2 == 0) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(pair));
  } else {
    return static_cast<uint64_t>(_mm_extract_epi64(pair, 1));
  }
}

// acc += lo (or hi) of the products of b with op, in the lanes of MASK
// (op last: the operand an instruction may read from memory).
template <bool HI, unsigned MASK>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512ifma"))) inline void MulAdd(__m512i& acc, __m512i b,
                                                                                        __m512i op) {
  if constexpr (MASK == 0xff) {
    acc = HI ? _mm512_madd52hi_epu64(acc, b, op) : _mm512_madd52lo_epu64(acc, b, op);
  } else if constexpr (MASK != 0) {
    acc = HI ? _mm512_mask_madd52hi_epu64(acc, static_cast<__mmask8>(MASK), b, op)
             : _mm512_mask_madd52lo_epu64(acc, static_cast<__mmask8>(MASK), b, op);
  }
}

// Register Z of T = a b (or of the cross products of a^2) from row I on:
// row I's products of b_I with the limbs j of a (j > I for a square) go to
// lanes I + j (low halves) and I + j + 1 (high halves). Four partial sums
// (low and high halves of even and odd rows) keep the chains of dependent
// additions short.
template <int L, bool SQUARE, int Z, int I = 0>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512ifma"))) inline void ProductRegister(
    __m512i (&acc)[4], const uint64_t* copies, const uint64_t* b) {
  using S = TwoPassShape<L>;
  if constexpr (I < (SQUARE ? L - 1 : L)) {
    constexpr int c = I / 8, s = I % 8, k = Z - c, lowJ = SQUARE ? I : -1;
    if constexpr (k >= 0 && k < S::kMoved) {
      constexpr unsigned loMask = LaneMask(L, s, k, lowJ), hiMask = LaneMask(L, s + 1, k, lowJ);
      if constexpr ((loMask | hiMask) != 0) {
        const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[I]));
        // A product needs no mask: the lanes outside a's limbs are zero.
        if constexpr (loMask != 0) {
          MulAdd<false, SQUARE ? loMask : 0xffu>(acc[2 * (I % 2)], bi, LoadMoved<L>(copies, s, k));
        }
        if constexpr (hiMask != 0) {
          MulAdd<true, SQUARE ? hiMask : 0xffu>(acc[2 * (I % 2) + 1], bi, LoadMoved<L>(copies, s + 1, k));
        }
      }
    }
    ProductRegister<L, SQUARE, Z, I + 1>(acc, copies, b);
  }
}

// Register Z of a b, or of a^2: twice the cross products plus a_i^2 at
// lanes 2i (low half) and 2i + 1 (high half).
template <int L, bool SQUARE, int Z>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512ifma"))) inline __m512i ProductRegisterOf(
    const uint64_t* copies, const uint64_t* b) {
  using S = TwoPassShape<L>;
  copies = Opaque(copies);
  b = Opaque(b);
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc[4] = {zero, zero, zero, zero};
  ProductRegister<L, SQUARE, Z>(acc, copies, b);
  __m512i t = _mm512_add_epi64(_mm512_add_epi64(acc[0], acc[1]), _mm512_add_epi64(acc[2], acc[3]));
  if constexpr (SQUARE) {
    t = _mm512_add_epi64(t, t);
    if constexpr (Z / 2 < S::kA) {
      const __m512i x = LoadMoved<L>(copies, 0, Z / 2);
      const __m512i lo = _mm512_madd52lo_epu64(zero, x, x);
      const __m512i hi = _mm512_madd52hi_epu64(zero, x, x);
      const __m512i idx = Z % 2 == 0 ? _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0)
                                     : _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
      t = _mm512_add_epi64(t, _mm512_permutex2var_epi64(lo, idx, hi));
    }
  }
  return t;
}

// The constants of one reduction's digit chain.
struct ReduceConstants {
  uint64_t k0;          // -n^-1 mod 2^52
  uint64_t n0, n1, n2;  // limbs 0 to 2 of n
};

// One modulus of the two-pass products, made once per exponentiation: n's
// copies moved up 0 to 7 lanes and the constants of the digit chain. The
// moduli may be secret primes: wiped when it goes.
template <int L>
struct ReduceArgs {
  alignas(64) uint64_t moved[8 * TwoPassShape<L>::kMovedLanes];
  ReduceConstants k;

  // From n in L limbs of 52 bits (kA registers' worth) and k0.
  __attribute__((target("avx512f"))) void Init(const uint64_t* n52, uint64_t k0) {
    using S = TwoPassShape<L>;
    __m512i x[S::kA];
    for (int z = 0; z < S::kA; ++z) x[z] = _mm512_loadu_si512(n52 + 8 * z);
    StoreMoved<S::kA, S::kMoved, 0, 8>(x, moved);
    k = ReduceConstants{k0, n52[0], n52[1], n52[2]};
  }
  ~ReduceArgs() { Wipe(this, sizeof *this); }
};

// The products of row I's digit (in qv) with n, into register K on of
// those the row reaches.
template <int L, int I, int K>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512ifma"))) inline void ReduceRowRegisters(
    __m512i (&t)[TwoPassShape<L>::kT], const uint64_t* moved, __m512i qv) {
  using S = TwoPassShape<L>;
  constexpr int c = I / 8, s = I % 8;
  if constexpr (K < S::kMoved && c + K < S::kT) {
    // Low halves: n_j q to lane I + j; the lanes up to I are spent.
    if constexpr ((LaneMask(L, s, K, -1) & (K == 0 ? 0xffu << (s + 1) : 0xffu)) != 0) {
      t[c + K] = _mm512_madd52lo_epu64(t[c + K], qv, LoadMoved<L>(moved, s, K));
    }
    // High halves: to lane I + j + 1.
    if constexpr (LaneMask(L, s + 1, K, -1) != 0) {
      t[c + K] = _mm512_madd52hi_epu64(t[c + K], qv, LoadMoved<L>(moved, s + 1, K));
    }
    ReduceRowRegisters<L, I, K + 1>(t, moved, qv);
  }
}

// Lane U of register Z of each of the P products' T, in lane p of the
// result.
template <int U, int Z, int P, int KT>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m128i GatherLane(const __m512i (&t)[P][KT]) {
  if constexpr (P == 1) {
    return _mm512_castsi512_si128(_mm512_permutexvar_epi64(_mm512_set1_epi64(U), t[0][Z]));
  } else {
    return _mm512_castsi512_si128(_mm512_permutex2var_epi64(t[0][Z], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 8 + U, U), t[1][Z]));
  }
}

// Lane p of v in every lane.
template <int p>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512i Broadcast(__m128i v) {
  if constexpr (p == 0) {
    return _mm512_broadcastq_epi64(v);
  } else {
    return _mm512_permutexvar_epi64(_mm512_set1_epi64(p), _mm512_castsi128_si512(v));
  }
}

// The digit chain of P reductions side by side, lane p for product p: the
// state before row I (t_I, the total at lane I, and a1, lane I + 1 without
// q_I's share; both hold every earlier digit's share) and the constants.
struct ReduceChain {
  __m128i ti, a1;
  __m128i k0, n0, n1, n2;  // k0 = -n^-1 mod 2^52 and n's limbs 0 to 2
};

// Row I of the reduction of P products side by side. The digits and their
// shares are 52-bit products too, made on the IFMA unit in the lanes of
// 128-bit registers (which read only the low 52 bits of t_I): q_I =
// lo(t_I k0); t_{I+1} = a1 + carry out of lane I + lo(q n_1) + hi(q n_0),
// where the carry is (t_I + 2^52 - 1) >> 52 since t_I + lo(q n_0) is a
// multiple of 2^52; a1 for row I + 1 = lane I + 2 (read before this row's
// products land) + lo(q n_2) + hi(q n_1). The chain from one t to the next
// is two dependent multiplications and an addition, without leaving the
// vector unit.
template <int L, int P, int I>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512vl,avx512ifma"))) inline void ReduceRow(
    __m512i (&t)[P][TwoPassShape<L>::kT], ReduceChain& ch, __m128i& lastCarry,
    const std::array<const ReduceArgs<L>*, P>& n) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (I == 0) {
    ch.ti = GatherLane<0, 0>(t);
    ch.a1 = GatherLane<1, 0>(t);
  }
  __m128i lane2 = zero;
  if constexpr (I + 2 < L) lane2 = GatherLane<(I + 2) % 8, (I + 2) / 8>(t);
  const __m128i carry = _mm_srli_epi64(_mm_add_epi64(ch.ti, _mm_set1_epi64x(static_cast<long long>(kMask52))), 52);
  const __m128i q = _mm_madd52lo_epu64(zero, ch.ti, ch.k0);
  if constexpr (I + 1 < L) {
    ch.ti = _mm_add_epi64(_mm_madd52lo_epu64(_mm_add_epi64(ch.a1, carry), q, ch.n1), _mm_madd52hi_epu64(zero, q, ch.n0));
  } else {
    lastCarry = carry;
  }
  if constexpr (I + 2 < L) ch.a1 = _mm_madd52hi_epu64(_mm_madd52lo_epu64(lane2, q, ch.n2), q, ch.n1);
  ReduceRowRegisters<L, I, 0>(t[0], Opaque(n[0]->moved), Broadcast<0>(q));
  if constexpr (P > 1) ReduceRowRegisters<L, I, 0>(t[1], Opaque(n[1]->moved), Broadcast<1>(q));
}

// The first reduction row that reads or adds to register z of T (0 for
// registers none touches), so that each register's product is made just
// before it is needed.
constexpr int FirstTouch(int L, int z, int kMoved) {
  for (int i = 0; i < L; ++i) {
    const int c = i / 8, s = i % 8;
    if (i == 0 && z == 0) return 0;
    if (i + 2 < L && (i + 2) / 8 == z) return i;
    const int k = z - c;
    if (k < 0 || k >= kMoved) continue;
    if ((LaneMask(L, s, k, -1) & (k == 0 ? 0xffu << (s + 1) : 0xffu)) != 0) return i;
    if (LaneMask(L, s + 1, k, -1) != 0) return i;
  }
  return 0;
}

// The product registers first touched at row I, for P operands.
template <int L, int P, bool SQUARE, int I, int Z = 0>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512ifma"))) inline void ProductsFor(
    __m512i (&t)[P][TwoPassShape<L>::kT], const uint64_t* const (&copies)[P], const std::array<const uint64_t*, P>& b) {
  using S = TwoPassShape<L>;
  if constexpr (Z < S::kT) {
    if constexpr (FirstTouch(L, Z, S::kMoved) == I) {
      for (int p = 0; p < P; ++p) t[p][Z] = ProductRegisterOf<L, SQUARE, Z>(copies[p], b[p]);
    }
    ProductsFor<L, P, SQUARE, I, Z + 1>(t, copies, b);
  }
}

template <int L, int P, bool SQUARE, size_t... I>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512vl,avx512ifma"))) inline void ProductAndReduce(
    __m512i (&t)[P][TwoPassShape<L>::kT], const uint64_t* const (&copies)[P], const std::array<const uint64_t*, P>& b,
    ReduceChain& ch, __m128i& lastCarry, const std::array<const ReduceArgs<L>*, P>& n, std::index_sequence<I...>) {
  ((ProductsFor<L, P, SQUARE, static_cast<int>(I)>(t, copies, b),
    ReduceRow<L, P, static_cast<int>(I)>(t, ch, lastCarry, n)),
   ...);
}

// P almost Montgomery products r = a b / R' mod n (a^2 when SQUARE; b is
// then not read), each below 2n for a, b below 2n, every array holding kOut
// registers of lanes; r may alias a or b.
template <int L, int P, bool SQUARE>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void Amm(const std::array<uint64_t*, P>& r,
                                                            const std::array<const uint64_t*, P>& a,
                                                            const std::array<const uint64_t*, P>& b,
                                                            const std::array<const ReduceArgs<L>*, P>& n) {
  using S = TwoPassShape<L>;
  alignas(64) uint64_t copies[P][9 * S::kMovedLanes];
  const uint64_t* copy[P];
  for (int p = 0; p < P; ++p) {
    __m512i v[S::kA];
    for (int z = 0; z < S::kA; ++z) v[z] = _mm512_loadu_si512(a[p] + 8 * z);
    StoreMoved<S::kA, S::kMoved, 0, 9>(v, copies[p]);
    copy[p] = copies[p];
  }
  const std::array<const uint64_t*, P>& rowFactor = SQUARE ? a : b;
  __m512i t[P][S::kT];
  ReduceChain ch;
  ch.k0 = _mm_set_epi64x(static_cast<long long>(n[P - 1]->k.k0), static_cast<long long>(n[0]->k.k0));
  ch.n0 = _mm_set_epi64x(static_cast<long long>(n[P - 1]->k.n0), static_cast<long long>(n[0]->k.n0));
  ch.n1 = _mm_set_epi64x(static_cast<long long>(n[P - 1]->k.n1), static_cast<long long>(n[0]->k.n1));
  ch.n2 = _mm_set_epi64x(static_cast<long long>(n[P - 1]->k.n2), static_cast<long long>(n[0]->k.n2));
  __m128i lastCarry;
  ProductAndReduce<L, P, SQUARE>(t, copy, rowFactor, ch, lastCarry, n, std::make_index_sequence<L>{});
  alignas(16) uint64_t carry[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(carry), lastCarry);
  // The result is lanes L to 2L - 1, plus the carry out of lane L - 1. (The
  // copies of secret operands are overwritten by BurnIfmaStack once the
  // exponentiation is done.)
  const __m512i zero = _mm512_setzero_si512();
  for (int p = 0; p < P; ++p) {
    __m512i out[S::kOut];
    constexpr int base = L / 8, part = L % 8;
    for (int k = 0; k < S::kOut; ++k) {
      const __m512i lo = base + k < S::kT ? t[p][base + k] : zero;
      if constexpr (part == 0) {
        out[k] = lo;
      } else {
        const __m512i hi = base + k + 1 < S::kT ? t[p][base + k + 1] : zero;
        out[k] = _mm512_alignr_epi64(hi, lo, part);
      }
    }
    out[0] = _mm512_add_epi64(out[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry[p])));
    Normalize<S::kOut>(out, r[p]);
  }
}

// The shape of the numbers for moduli of M 64-bit limbs.
template <size_t M>
struct IfmaShape {
  static constexpr int kRows = static_cast<int>(IfmaRows(M));  // L
  static constexpr size_t kLanes = 8 * TwoPassShape<kRows>::kOut;
};

// out[p] = base[p]^e[p] for P moduli of M limbs, in the contract of
// ModExpMont, over one schedule of windows (the longest exponent's; the
// others read zero windows above their top bit).
template <size_t M, int P>
__attribute__((target("avx512f,avx512ifma"))) void ExpIfma(const Montgomery* const (&mont)[P],
                                                           const Limb* const (&base)[P],
                                                           const CMPInt* const (&e)[P], Limb* const (&out)[P]) {
  constexpr int L = IfmaShape<M>::kRows;
  constexpr size_t kLanes = IfmaShape<M>::kLanes;
  alignas(64) uint64_t n52[kLanes], one52[P][kLanes], c52[P][kLanes], x[P][kLanes], t[P][kLanes];
  ReduceArgs<L> moduli[P];
  std::array<const ReduceArgs<L>*, P> n;
  int bits = 0;
  for (int p = 0; p < P; ++p) {
    To52(n52, kLanes, mont[p]->modulus(), M);
    moduli[p].Init(n52, mont[p]->n0() & kMask52);
    n[p] = &moduli[p];
    To52(one52[p], kLanes, mont[p]->One(), M);
    To52(c52[p], kLanes, mont[p]->CrossRR(), M);  // R'^2 / R: from radix R to R'
    To52(x[p], kLanes, base[p], M);
    bits = std::max(bits, CMP_BitLengthOfCMPInt(e[p]));
  }
  Wipe(n52, sizeof n52);  // the moduli may be secret primes
  // One product, or one square, on every modulus: r[p] = a(p) b(p).
  auto mul = [&](auto r, auto a, auto b) {
    std::array<uint64_t*, P> rs;
    std::array<const uint64_t*, P> as, bs;
    for (int p = 0; p < P; ++p) {
      rs[p] = r(p);
      as[p] = a(p);
      bs[p] = b(p);
    }
    Amm<L, P, false>(rs, as, bs, n);
  };
  auto sqr = [&](auto r, auto a) {
    std::array<uint64_t*, P> rs;
    std::array<const uint64_t*, P> as;
    for (int p = 0; p < P; ++p) {
      rs[p] = r(p);
      as[p] = a(p);
    }
    Amm<L, P, true>(rs, as, as, n);
  };
  const int w = SecretWindowBits(bits, M);
  const size_t entries = size_t{1} << w;
  LimbVec tables(P * entries * kLanes, 0);
  auto entry = [&](int p, size_t v) { return tables.data() + (static_cast<size_t>(p) * entries + v) * kLanes; };
  auto xs = [&](int p) { return x[p]; };
  auto ts = [&](int p) { return t[p]; };
  auto c52s = [&](int p) -> const uint64_t* { return c52[p]; };
  auto ones = [&](int p) -> const uint64_t* { return one52[p]; };
  mul([&](int p) { return entry(p, 0); }, ones, c52s);  // R' mod n (below 2n)
  mul([&](int p) { return entry(p, 1); }, xs, c52s);    // base R'
  for (size_t k = 2; k < entries; ++k) {
    if (k % 2 == 0) {
      sqr([&](int p) { return entry(p, k); }, [&](int p) { return entry(p, k / 2); });
    } else {
      mul([&](int p) { return entry(p, k); }, [&](int p) { return entry(p, k - 1); },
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
    for (int i = 0; i < w; ++i) sqr(xs, xs);
    for (int p = 0; p < P; ++p) {
      const size_t v = CMP_GetBitsFromCMPInt(e[p], &pos[p], w);
      SelectEntry(t[p], entry(p, 0), entries, kLanes, v);
    }
    mul(xs, xs, ts);
  }
  mul(xs, xs, ones);  // back to the radix R
  for (int p = 0; p < P; ++p) From52Reduced(out[p], x[p], kLanes, mont[p]->modulus(), M);
  Wipe(x, sizeof x);
  Wipe(t, sizeof t);
  Wipe(one52, sizeof one52);
  Wipe(c52, sizeof c52);
  _mm256_zeroupper();
}

// out = base^e mod n for a public e, bit by bit from the top.
template <size_t M>
__attribute__((target("avx512f,avx512ifma"))) void ExpIfmaPublic(const Montgomery& mont, const Limb* base,
                                                                 const CMPInt* e, Limb* out) {
  constexpr int L = IfmaShape<M>::kRows;
  constexpr size_t kLanes = IfmaShape<M>::kLanes;
  alignas(64) uint64_t n52[kLanes], rr52[kLanes], unit[kLanes] = {1}, b[kLanes], acc[kLanes];
  ReduceArgs<L> modulus;
  To52(n52, kLanes, mont.modulus(), M);
  modulus.Init(n52, mont.n0() & kMask52);
  const std::array<const ReduceArgs<L>*, 1> n = {&modulus};
  To52(rr52, kLanes, mont.WideRR(), M);
  To52(b, kLanes, base, M);
  auto mul = [&](uint64_t* r, const uint64_t* x, const uint64_t* y) { Amm<L, 1, false>({r}, {x}, {y}, n); };
  auto sqr = [&](uint64_t* r, const uint64_t* x) { Amm<L, 1, true>({r}, {x}, {x}, n); };
  const int bits = CMP_BitLengthOfCMPInt(e);
  if (bits == 0 || (e->length == 1 && e->value[0] == 0)) {
    std::memcpy(acc, unit, sizeof acc);  // e = 0: 1 (n > 1 at these sizes)
  } else {
    mul(b, b, rr52);  // base R'
    std::memcpy(acc, b, sizeof acc);
    for (int i = bits - 2; i >= 0; --i) {
      sqr(acc, acc);
      if ((e->value[i / 32] >> (i % 32)) & 1u) mul(acc, acc, b);
    }
    mul(acc, acc, unit);  // out of the radix
  }
  From52Reduced(out, acc, kLanes, mont.modulus(), M);
  Wipe(b, sizeof b);
  Wipe(acc, sizeof acc);
  _mm256_zeroupper();
}

// out = b1^e1 b2^e2 mod n for public exponents, two bits of each at a
// time from the top over a table of the 16 products b1^i b2^j (i, j < 4).
template <size_t M>
__attribute__((target("avx512f,avx512ifma"))) void Exp2IfmaPublic(const Montgomery& mont, const Limb* b1,
                                                                  const CMPInt* e1, const Limb* b2,
                                                                  const CMPInt* e2, Limb* out) {
  constexpr int L = IfmaShape<M>::kRows;
  constexpr size_t kLanes = IfmaShape<M>::kLanes;
  alignas(64) uint64_t n52[kLanes], rr52[kLanes], unit[kLanes] = {1}, acc[kLanes];
  alignas(64) uint64_t table[16][kLanes];
  ReduceArgs<L> modulus;
  To52(n52, kLanes, mont.modulus(), M);
  modulus.Init(n52, mont.n0() & kMask52);
  const std::array<const ReduceArgs<L>*, 1> n = {&modulus};
  To52(rr52, kLanes, mont.WideRR(), M);
  auto mul = [&](uint64_t* r, const uint64_t* x, const uint64_t* y) { Amm<L, 1, false>({r}, {x}, {y}, n); };
  auto sqr = [&](uint64_t* r, const uint64_t* x) { Amm<L, 1, true>({r}, {x}, {x}, n); };
  To52(table[1], kLanes, b1, M);
  To52(table[4], kLanes, b2, M);
  mul(table[0], unit, rr52);  // R'
  mul(table[1], table[1], rr52);
  mul(table[4], table[4], rr52);
  sqr(table[2], table[1]);
  mul(table[3], table[2], table[1]);
  sqr(table[8], table[4]);
  mul(table[12], table[8], table[4]);
  for (unsigned j = 4; j < 16; j += 4) {
    for (unsigned i = 1; i < 4; ++i) mul(table[j + i], table[j], table[i]);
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
    for (int i = 0; i < width; ++i) sqr(acc, acc);
    if (v != 0) mul(acc, acc, table[v]);
  }
  mul(acc, acc, unit);  // out of the radix
  From52Reduced(out, acc, kLanes, mont.modulus(), M);
  Wipe(acc, sizeof acc);
  Wipe(table, sizeof table);
  _mm256_zeroupper();
}

// Overwrites the stack below the caller as deep as the secret-exponent
// products reach (the exponentiation's frame and the products' copies of
// their operands, some 20 kilobytes for 32 limbs).
__attribute__((noinline)) void BurnIfmaStack() {
  unsigned char scratch[32768];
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
    ExpIfma<16, 1>(monts, bases, exps, outs);
  } else {
    ExpIfma<32, 1>(monts, bases, exps, outs);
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
    ExpIfma<16, 2>(monts, bases, exps, outs);
  } else {
    ExpIfma<32, 2>(monts, bases, exps, outs);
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
    ExpIfmaPublic<16>(mont, base, e, out);
  } else {
    ExpIfmaPublic<32>(mont, base, e, out);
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
    Exp2IfmaPublic<16>(mont, b1, e1, b2, e2, out);
  } else {
    Exp2IfmaPublic<32>(mont, b1, e1, b2, e2, out);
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
