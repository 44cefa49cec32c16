// The x86-64 Montgomery kernels: rows of mulx products summed on the two
// independent carry chains of adcx (CF) and adox (OF), unrolled by the
// assembler for each size. The product is formed in full (the square with
// its cross products once, doubled, and the squares on the diagonal), then
// reduced row by row, then brought below n by a masked subtraction. Their
// partial products stay on the stack, which the exponentiation overwrites
// when it is done.
#include <atomic>
#include <cstring>
#include <utility>

#include "security/lib/crypto/cmpint_kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ks::crypto::detail {
namespace {

#if defined(__x86_64__)

// t[0..L-1] += x * a[0..L-1]; returns the limb carried out (the value for
// t[L]). Limb j of x*a is lo_j + hi_(j-1): the high halves ride the OF chain
// into the low halves, and the sum with t rides the CF chain; both chains
// end in the returned limb, which cannot overflow (t + x*a < 2^(64(L+1))).
template <size_t L>
[[gnu::always_inline]] inline Limb AddMulRow(Limb* t, const Limb* a, Limb x) {
  Limb lo, hi, carry;
  asm("xorl %k[c], %k[c]\n\t"  // carry = 0; clears CF and OF
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[c], %[lo]\n\t"
      "adcxq ks_row_j(%[t]), %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"  // mov leaves the flags alone
      "adoxq %[lo], %[c]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), "+m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [a] "r"(a), [t] "r"(t), "d"(x), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(a))
      : "cc");
  return carry;
}

// t[0..L-1] = x * a[0..L-1]; returns the high limb. One carry chain.
template <size_t L>
[[gnu::always_inline]] inline Limb MulRow(Limb* t, const Limb* a, Limb x) {
  Limb lo, hi, carry;
  asm("xorl %k[c], %k[c]\n\t"
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[c], %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), "=m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [a] "r"(a), [t] "r"(t), "d"(x), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(a))
      : "cc");
  return carry;
}

// The reduction's row: t[0..L-1] += q * n[0..L-1] as AddMulRow, and *next
// is the new t[1] straight from the register, so that the next row's q need
// not wait for the store to reach the load.
template <size_t L>
[[gnu::always_inline]] inline Limb ReduceRow(Limb* t, const Limb* n, Limb q, Limb* next) {
  static_assert(L >= 2);
  Limb lo, hi, carry, t1;
  asm("xorl %k[c], %k[c]\n\t"
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[n]), %[lo], %[hi]\n\t"
      "adoxq %[c], %[lo]\n\t"
      "adcxq ks_row_j(%[t]), %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      ".if ks_row_j == 8\n\t"
      "movq %[lo], %[t1]\n\t"
      ".endif\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"
      "adoxq %[lo], %[c]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), [t1] "=&r"(t1),
        "+m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [n] "r"(n), [t] "r"(t), "d"(q), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(n))
      : "cc");
  *next = t1;
  return carry;
}

// r = t / 2^(64 M) mod n for the 2M-limb t < n 2^(64 M); t is overwritten.
template <size_t M>
[[gnu::always_inline]] inline void Reduce(Limb* r, Limb* t, const Limb* n, Limb n0) {
  Limb top = 0;
  Limb next = t[0];
  for (size_t i = 0; i < M; ++i) {
    Limb c = ReduceRow<M>(t + i, n, next * n0, &next);
    u128 s = static_cast<u128>(t[i + M]) + c + top;
    t[i + M] = static_cast<Limb>(s);
    top = static_cast<Limb>(s >> 64);
  }
  SubtractModulusFixed<M>(r, t + M, top, n);
}

template <size_t M>
void MulAdx(Limb* r, const Limb* a, const Limb* b, const Limb* n, Limb n0) {
  Limb t[2 * M];
  t[M] = MulRow<M>(t, a, b[0]);
  for (size_t i = 1; i < M; ++i) t[i + M] = AddMulRow<M>(t + i, a, b[i]);
  Reduce<M>(r, t, n, n0);
}

// Row I (from 1): a[I] times a[I+1..M-1] added into t from limb 2I+1, its
// carry written to t[I+M], which no earlier row reached.
template <size_t M, size_t... I>
[[gnu::always_inline]] inline void CrossProducts(Limb* t, const Limb* a, std::index_sequence<I...>) {
  ((t[I + 1 + M] = AddMulRow<M - 2 - I>(t + 2 * I + 3, a + I + 2, a[I + 1])), ...);
}

template <size_t M>
void SqrAdx(Limb* r, const Limb* a, const Limb* n, Limb n0) {
  Limb t[2 * M];
  t[0] = 0;
  t[2 * M - 1] = 0;
  if constexpr (M > 1) {
    t[M] = MulRow<M - 1>(t + 1, a + 1, a[0]);  // writes t[1..M]
    CrossProducts<M>(t, a, std::make_index_sequence<M - 2>{});
  }
  // t = 2 t + the squares a[i]^2 at limb 2i.
  Limb shiftIn = 0;
  u128 acc = 0;
  for (size_t i = 0; i < M; ++i) {
    const Limb lo = t[2 * i], hi = t[2 * i + 1];
    const Limb d0 = (lo << 1) | shiftIn;
    const Limb d1 = (hi << 1) | (lo >> 63);
    shiftIn = hi >> 63;
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    acc += static_cast<u128>(d0) + static_cast<Limb>(sq);
    t[2 * i] = static_cast<Limb>(acc);
    acc >>= 64;
    acc += static_cast<u128>(d1) + static_cast<Limb>(sq >> 64);
    t[2 * i + 1] = static_cast<Limb>(acc);
    acc >>= 64;
  }
  Reduce<M>(r, t, n, n0);
}

template <size_t M>
constexpr MontKernels AdxFor() {
  return {&MulAdx<M>, &SqrAdx<M>};
}

bool DetectAdx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool bmi2 = (ebx >> 8) & 1;
  const bool adx = (ebx >> 19) & 1;
  return bmi2 && adx;
}

#else

bool DetectAdx() { return false; }

#endif

// Asked once when the library is loaded; until then (static initialisers
// of other files) the portable kernels run.
const bool kHasAdx = DetectAdx();
std::atomic<bool> g_forcePortable{false};

}  // namespace

bool ProcessorHasAdx() { return kHasAdx; }

MontKernels AdxKernels(size_t m) {
#if defined(__x86_64__)
  if (!kHasAdx) return {};
  switch (m) {
    case 4: return AdxFor<4>();
    case 8: return AdxFor<8>();
    case 12: return AdxFor<12>();
    case 16: return AdxFor<16>();
    case 24: return AdxFor<24>();
    case 32: return AdxFor<32>();
    default: return {};
  }
#else
  (void)m;
  return {};
#endif
}

MontKernels SelectedKernels(size_t m) {
  if (kHasAdx && !g_forcePortable.load(std::memory_order_relaxed)) {
    MontKernels k = AdxKernels(m);
    if (k.mul != nullptr) return k;
  }
  return PortableKernels(m);
}

void ForcePortableKernels(bool force) { g_forcePortable.store(force, std::memory_order_relaxed); }

bool PortableKernelsForced() { return g_forcePortable.load(std::memory_order_relaxed); }

}  // namespace ks::crypto::detail
