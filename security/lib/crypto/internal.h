// What the algorithms of this directory share inside themselves: secure
// wiping, the 64-bit word engine under the modular exponentiation and the
// modular inverse, and small helpers for CMPInt temporaries.
#ifndef SECURITY_LIB_CRYPTO_INTERNAL_H
#define SECURITY_LIB_CRYPTO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "security/lib/crypto/cmpint.h"
#include "security/lib/util/types.h"

namespace ks::crypto {

// Overwrites memory with zeros in a way the compiler may not drop.
void Wipe(void* p, size_t n);

// An allocator that zero-fills every block before releasing it, so that
// vectors may hold key material and intermediate values.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// The modulus length of an RSA modulus item: its length less one leading 00.
unsigned int ItemModulusLen(const SECItem& modulus);
// A SECItem's big-endian number into a CMPInt (an empty item is 0).
int ItemToCMPInt(const SECItem& item, CMPInt* out);
// A CMPInt in the signed octet form into new heap bytes (out->data); CMP
// status.
int CMPIntToSignedItem(const CMPInt* value, SECItem* out);
// Zeroes and frees the heap data of an item and clears it.
void ZeroFreeItemData(SECItem* item);

// A CMPInt that destroys (and so zeroes) itself at the end of its scope.
class ScopedCMPInt {
 public:
  ScopedCMPInt() { CMP_Constructor(&v_); }
  ~ScopedCMPInt() { CMP_Destructor(&v_); }
  ScopedCMPInt(const ScopedCMPInt&) = delete;
  ScopedCMPInt& operator=(const ScopedCMPInt&) = delete;
  CMPInt* get() { return &v_; }
  const CMPInt* get() const { return &v_; }
  operator CMPInt*() { return &v_; }
  operator const CMPInt*() const { return &v_; }

 private:
  CMPInt v_;
};

namespace detail {

using Limb = uint64_t;
using u128 = unsigned __int128;
using LimbVec = std::vector<Limb, WipingAllocator<Limb>>;

// Value of a well-formed CMPInt as 64-bit limbs (least significant first,
// at least one limb, top limb nonzero unless the value is 0).
LimbVec ToLimbs(const CMPInt* a);
// Stores limbs into a CMPInt (stripped); CMP status.
int FromLimbs(const Limb* v, size_t n, CMPInt* out);

// Montgomery arithmetic over an odd modulus of m 64-bit limbs, R = 2^(64 m).
class Montgomery {
 public:
  // CMP status: CMP_MODULUS for an even or zero modulus.
  int Init(const LimbVec& n);
  size_t size() const { return m_; }
  const Limb* modulus() const { return n_.data(); }
  // r = a * b / R mod n for a, b < n; r may alias a or b.
  void Mul(Limb* r, const Limb* a, const Limb* b) const;
  void Sqr(Limb* r, const Limb* a) const;
  // r = a * R mod n for a < n.
  void ToMont(Limb* r, const Limb* a) const { Mul(r, a, rr_.data()); }
  void FromMont(Limb* r, const Limb* a) const;
  // R mod n, the Montgomery form of 1.
  const Limb* One() const { return one_.data(); }
  // -n^-1 mod 2^64.
  Limb n0() const { return n0_; }
  // For the IFMA exponentiation's radix R' (cmpint_kernels.h), made for
  // the sizes it runs on where the processor has it, else null: R'^2 mod n
  // and R'^2 / R mod n.
  const Limb* WideRR() const { return wideRR_.empty() ? nullptr : wideRR_.data(); }
  const Limb* CrossRR() const { return crossRR_.empty() ? nullptr : crossRR_.data(); }

 private:
  size_t m_ = 0;
  LimbVec n_;
  Limb n0_ = 0;   // -n^-1 mod 2^64
  LimbVec rr_;    // R^2 mod n
  LimbVec one_;   // R mod n
  LimbVec wideRR_, crossRR_;  // see WideRR, CrossRR
  // The kernels for m_ limbs, chosen by Init (null: the any-size loop).
  void (*mul_)(Limb*, const Limb*, const Limb*, const Limb*, Limb) = nullptr;
  void (*sqr_)(Limb*, const Limb*, const Limb*, Limb) = nullptr;
};

// Arithmetic modulo one odd public modulus (an RSA modulus, a DSA prime)
// whose Montgomery constants are made once and kept: each thread keeps
// those of the few moduli it used last, so that repeated operations with one
// key skip the set-up. Never for secret moduli (the cache holds a copy of n).
class OddModulus {
 public:
  int Init(const CMPInt* n);  // CMP_MODULUS for an even or zero n
  // out = base^e mod n for a public e, base < n (CMP_RANGE otherwise); the
  // time depends on e.
  int Exp(const CMPInt* base, const CMPInt* e, CMPInt* out) const;
  // out = b1^e1 b2^e2 mod n for b1, b2 < n, in one pass over the exponents.
  int Exp2(const CMPInt* b1, const CMPInt* e1, const CMPInt* b2, const CMPInt* e2, CMPInt* out) const;
  // out = a b mod n for a, b < n.
  int Mul(const CMPInt* a, const CMPInt* b, CMPInt* out) const;
  // The constants, for products on limbs (valid after a successful Init).
  const Montgomery& mont() const { return *mont_; }

 private:
  std::shared_ptr<const Montgomery> mont_;
};

// out = base^e mod n with base < n (m limbs each), e given as 32-bit words
// of a CMPInt; the constant-time fixed windows of CMP_ModExp
// (cmpint_kernels.h).
void ModExp(const Montgomery& mont, const Limb* base, const CMPInt* e, Limb* out);

// Extended Euclid on n > a >= 0 (limb vectors). gcd = gcd(n, a); when
// wantCoefficient, coefficient = x with x * a = gcd (mod n), 0 <= x < n.
void ExtendedGcd(const LimbVec& n, const LimbVec& a, LimbVec* gcd, LimbVec* coefficient);

}  // namespace detail
namespace fips {

// The vectors of the power-up self tests; tests may change a byte to see
// the failure.
struct KnownAnswers {
  std::vector<unsigned char> key5, iv, plaintext8, desKey, des3Key, message64;
  std::vector<unsigned char> rc2Ecb, rc2Cbc, rc4, desEcb, desCbc, des3Ecb, des3Cbc, md2, md5, sha1;
  std::vector<unsigned char> rsaModulus, rsaPublicExponent, rsaVersion, rsaPrivateExponent, rsaPrime1, rsaPrime2,
      rsaExponent1, rsaExponent2, rsaCoefficient, rsaPlaintext, rsaCiphertext, rsaMessage, rsaSignature;
  std::vector<unsigned char> dsaP, dsaQ, dsaG, dsaSeed, dsaK, dsaDigest, dsaSignature;
};
KnownAnswers& Answers();

}  // namespace fips
}  // namespace ks::crypto

#endif  // SECURITY_LIB_CRYPTO_INTERNAL_H
