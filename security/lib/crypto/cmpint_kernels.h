// The Montgomery product and square kernels behind the 64-bit exponentiation
// engine (internal.h), and how one set of them is chosen.
//
// Two sets exist. The portable one (C++ with 128-bit products) runs on every
// processor. The x86-64 one uses mulx with the two carry chains of adcx and
// adox; it is taken when cpuid, asked once at start-up, reports BMI2 and ADX.
// Both give the same numbers; tests run each set by forcing the portable one.
//
// Every kernel takes a, b < n of m limbs and n odd with n0 = -n^-1 mod 2^64,
// and writes r = a b / 2^(64 m) mod n (fully reduced); r may alias a or b.
// Their time depends only on m, never on the values (no branch or memory
// access on data), so that they may run on secret exponents.
#ifndef SECURITY_LIB_CRYPTO_CMPINT_KERNELS_H
#define SECURITY_LIB_CRYPTO_CMPINT_KERNELS_H

#include <cstddef>

#include "security/lib/crypto/internal.h"

namespace ks::crypto::detail {

using MontMulFn = void (*)(Limb* r, const Limb* a, const Limb* b, const Limb* n, Limb n0);
using MontSqrFn = void (*)(Limb* r, const Limb* a, const Limb* n, Limb n0);

// A product and a square for one size; both null where the set has no
// kernel for that size.
struct MontKernels {
  MontMulFn mul = nullptr;
  MontSqrFn sqr = nullptr;
};

// The portable kernels unrolled for m limbs (the common sizes only).
MontKernels PortableKernels(size_t m);
// The mulx/adcx/adox kernels for m limbs (multiples of 4 up to 32); null
// where the processor or the build has none.
MontKernels AdxKernels(size_t m);
// Whether the processor has BMI2 and ADX (cpuid, asked once).
bool ProcessorHasAdx();

// The set the exponentiation uses for m limbs: the x86-64 one when the
// processor has it and the portable set is not forced, else the portable
// one; null pointers send the caller to its any-size loop.
MontKernels SelectedKernels(size_t m);

// r = t - n when the (m+1)-limb value top:t is not below n, else t; by
// masks, whatever the values (top is 0 or 1). r may alias t.
inline void SubtractModulusIfNotBelow(Limb* r, const Limb* t, Limb top, const Limb* n, size_t m) {
  Limb borrow = 0;
  for (size_t i = 0; i < m; ++i) borrow = static_cast<Limb>((static_cast<u128>(t[i]) - n[i] - borrow) >> 64) & 1;
  // Subtract unless nothing was above the m limbs and t - n went negative.
  const Limb mask = ((top | (borrow ^ 1)) & 1) * ~Limb{0};
  borrow = 0;
  for (size_t i = 0; i < m; ++i) {
    const u128 s = static_cast<u128>(t[i]) - (n[i] & mask) - borrow;
    r[i] = static_cast<Limb>(s);
    borrow = static_cast<Limb>(s >> 64) & 1;
  }
}

// acc = baseMont^e in Montgomery form (baseMont in Montgomery form, m
// limbs, not aliasing acc) over fixed windows sized to e's bit length.
// Every window costs the same squarings and one product with a table entry
// read by masks from the whole table, so the time and the memory touched
// depend on e's bit length only. For secret exponents.
void ModExpMont(const Montgomery& mont, const Limb* baseMont, const CMPInt* e, Limb* acc);
// r (m limbs) = entry v of a table of entries x m limbs, read by masks from
// every entry.
void SelectEntry(Limb* __restrict r, const Limb* __restrict table, size_t entries, size_t m, size_t v);
// out = base^e mod n for a public e: the table is filled as windows need it
// and zero windows are skipped, so the time depends on e.
void ModExpPublic(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out);
// Overwrites the stack below the caller, where the kernels left partial
// products; called once an operation on secrets is done.
void BurnStack();

// The same for the unrolled kernels: one subtraction into a buffer, then a
// masked choice.
template <size_t M>
inline void SubtractModulusFixed(Limb* r, const Limb* t, Limb top, const Limb* n) {
  Limb d[M];
  Limb borrow = 0;
  for (size_t i = 0; i < M; ++i) {
    const u128 s = static_cast<u128>(t[i]) - n[i] - borrow;
    d[i] = static_cast<Limb>(s);
    borrow = static_cast<Limb>(s >> 64) & 1;
  }
  const Limb keep = 0 - (~top & borrow & 1);
  for (size_t i = 0; i < M; ++i) r[i] = (t[i] & keep) | (d[i] & ~keep);
}

// The exponentiation on AVX-512 IFMA (cmpint_ifma.cpp): 52-bit limbs, eight
// to a register, for moduli of 16 and 32 limbs. Whether the processor has
// it (cpuid, asked once), and whether it runs for m limbs now (neither the
// portable set nor the mulx one forced).
bool ProcessorHasIfma();
bool IfmaSelected(size_t m);
// The IFMA radix is R' = 2^(52 rows) for rows = IfmaRows(m), the fewest
// 52-bit limbs with R' > 4n for any n of m limbs.
constexpr size_t IfmaRows(size_t m) { return (64 * m + 2 + 51) / 52; }
// out = base^e mod n for base < n and a public e (plain numbers of m
// limbs, m as for the exponentiation): bit by bit from the top, the time
// depends on e.
void ModExpPublicIfma(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out);
// out = b1^e1 b2^e2 mod n the same way, two bits of both exponents at a
// time (b1, b2 < n).
void ModExp2PublicIfma(const Montgomery& mont, const Limb* b1, const CMPInt* e1, const Limb* b2, const CMPInt* e2,
                       Limb* out);
// acc = baseMont^e as ModExpMont does (same contract, same constant-time
// rules), on the IFMA kernels; only where IfmaSelected(mont.size()).
void ModExpMontIfma(const Montgomery& mont, const Limb* baseMont, const CMPInt* e, Limb* acc);
// Two such exponentiations at once (their product chains side by side), for
// two moduli of one size (the halves of an RSA private operation); both
// exponents nonzero or not, the time follows the longer one's bit length.
void ModExpMontIfmaPair(const Montgomery& mont1, const Limb* base1, const CMPInt* e1, Limb* acc1,
                        const Montgomery& mont2, const Limb* base2, const CMPInt* e2, Limb* acc2);
// The window width ModExpMont weighs for e's bit length and m limbs.
int SecretWindowBits(int bits, size_t m);

// Tests: keeps the exponentiation off the IFMA kernels (true) so that the
// mulx ones run, or lets it choose again (false). Process-wide, as below.
void ForceWithoutIfma(bool force);

// Tests: forces the portable kernels on (true) or returns to the
// processor's choice (false) for the Montgomery contexts made afterwards.
// Process-wide; not for use while other threads compute.
void ForcePortableKernels(bool force);
bool PortableKernelsForced();

}  // namespace ks::crypto::detail

#endif  // SECURITY_LIB_CRYPTO_CMPINT_KERNELS_H
